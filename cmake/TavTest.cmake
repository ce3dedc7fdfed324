# tav_add_test: one test program, built and registered with CTest.
#
#   tav_add_test(NAME <target> SOURCES <file>...
#                [LIBRARIES <library>...]      linked with GTest::gtest_main
#                [LABELS <label>...]           ctest -L picks them
#                [TIMEOUT <seconds>]           default 300
#                [ENVIRONMENT <NAME=value>...]
#                [NEEDS <target>...]           programs under test, built first
#                [DEFINITIONS <NAME=value>...] compile definitions
#                [EACH_CASE])                  one ctest test per gtest case
#
# Without EACH_CASE the program is one ctest test, so that its cases share
# what it starts once (a private database, a server).
function(tav_add_test)
  cmake_parse_arguments(T "EACH_CASE" "NAME;TIMEOUT"
    "SOURCES;LIBRARIES;LABELS;ENVIRONMENT;NEEDS;DEFINITIONS" ${ARGN})
  if(NOT T_NAME OR NOT T_SOURCES)
    message(FATAL_ERROR "tav_add_test needs NAME and SOURCES")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Tests stand outside the layers: they may include any header of the tree.
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBRARIES} GTest::gtest_main)
  if(T_DEFINITIONS)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINITIONS})
  endif()
  foreach(needed IN LISTS T_NEEDS)
    if(TARGET ${needed})
      add_dependencies(${T_NAME} ${needed})
    endif()
  endforeach()
  if(T_EACH_CASE)
    if(T_ENVIRONMENT)
      gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENVIRONMENT}")
    else()
      gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST
        PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    endif()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
    if(T_ENVIRONMENT)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    endif()
  endif()
endfunction()
