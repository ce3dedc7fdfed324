# The Windows build (cross-compiled with cmake/mingw-w64-x86_64-posix.cmake):
# the server, the administration tool, tav-client (its scripted commands;
# with OpenSSL) and the unit tests. The test kit is a POSIX program and
# stays out; the end-to-end tests run on the build machine against the
# Windows server under wine (tests/windows).
#
# MariaDB Connector/C, MySQL++, libsodium and OpenSSL come from
# TAV_WINDOWS_PREFIX (scripts/build-windows-deps.sh). Without the first three
# only the layers below the database are built, with their unit tests;
# without OpenSSL the server has no TLS port.

# The C and C++ runtimes and winpthreads go into each program, so that it
# needs no DLL of the compiler's.
add_link_options(-static-libgcc -static-libstdc++ -Wl,-Bstatic,--whole-archive -lwinpthread
                 -Wl,--no-whole-archive,-Bdynamic)

set(TAV_WINDOWS_PREFIX "" CACHE PATH "Windows builds of MariaDB Connector/C, MySQL++ and libsodium")
if(TAV_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TAV_WINDOWS_PREFIX})
  set(ENV{PKG_CONFIG_LIBDIR} "${TAV_WINDOWS_PREFIX}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/nonexistent")  # no host .pc file may answer for Windows
endif()
set(ENV{PKG_CONFIG_PATH} "")
find_package(PkgConfig)
set(TAV_WINDOWS_DATABASE OFF)
if(PKG_CONFIG_FOUND AND TAV_WINDOWS_PREFIX)
  pkg_check_modules(MARIADB IMPORTED_TARGET libmariadb)
  pkg_check_modules(SODIUM IMPORTED_TARGET libsodium)
  find_path(MYSQLPP_INCLUDE_DIR mysql++/mysql++.h)
  find_library(MYSQLPP_LIBRARY NAMES mysqlpp)
  if(MARIADB_FOUND AND SODIUM_FOUND AND MYSQLPP_INCLUDE_DIR AND MYSQLPP_LIBRARY)
    set(TAV_WINDOWS_DATABASE ON)
    add_library(mysqlpp::mysqlpp UNKNOWN IMPORTED)
    set_target_properties(mysqlpp::mysqlpp PROPERTIES
      IMPORTED_LOCATION "${MYSQLPP_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${MYSQLPP_INCLUDE_DIR}")
    target_link_libraries(mysqlpp::mysqlpp INTERFACE PkgConfig::MARIADB)
  endif()
endif()
# OpenSSL, linked in (static), for the TLS port.
set(TAV_WINDOWS_TLS OFF)
if(TAV_WINDOWS_DATABASE)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(OPENSSL_ROOT_DIR ${TAV_WINDOWS_PREFIX})
  find_package(OpenSSL)
  if(OPENSSL_FOUND)
    set(TAV_WINDOWS_TLS ON)
    # What a static libcrypto needs from Windows itself.
    foreach(target OpenSSL::Crypto OpenSSL::SSL)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)
    endforeach()
  else()
    message(STATUS "Windows: no OpenSSL in TAV_WINDOWS_PREFIX: the server has no TLS port")
  endif()
endif()
if(NOT TAV_WINDOWS_DATABASE)
  message(STATUS "Windows: no MariaDB Connector/C, MySQL++ and libsodium in "
                 "TAV_WINDOWS_PREFIX='${TAV_WINDOWS_PREFIX}': only the layers below "
                 "the database and their unit tests are built")
endif()

add_subdirectory(platform)
add_subdirectory(protocol)
add_subdirectory(metrics)  # events only: no prometheus-cpp for Windows
add_subdirectory(session)
add_subdirectory(cluster)  # the no-cluster stand-in: no NATS library for Windows
add_subdirectory(proxy)
if(TAV_WINDOWS_DATABASE)
  add_subdirectory(db)
  add_subdirectory(requests)
  if(TAV_WINDOWS_TLS)
    add_subdirectory(tls)
    add_subdirectory(client)  # its scripted commands, with --tls
  endif()
  add_subdirectory(server)
  add_subdirectory(tools)
endif()

if(TAV_TESTS)
  # GoogleTest from Debian's source package, built with this compiler.
  set(TAV_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian: googletest)")
  if(EXISTS ${TAV_GOOGLETEST_SOURCE}/googletest/CMakeLists.txt)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${TAV_GOOGLETEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest
                     EXCLUDE_FROM_ALL)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    enable_testing()
    include(${PROJECT_SOURCE_DIR}/cmake/TavTest.cmake)
    add_subdirectory(tests/windows)
  else()
    message(STATUS "GoogleTest sources not found (Debian: googletest): the tests are not built")
  endif()
endif()

# The libraries' DLLs beside the programs, where Windows (and wine) look first.
if(TAV_WINDOWS_DATABASE)
  file(GLOB tav_windows_dlls ${TAV_WINDOWS_PREFIX}/bin/*.dll)
  file(COPY ${tav_windows_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
endif()

# cmake --build <dir> --target windows-zip: tav-<version>-windows-x64.zip with
# the programs, their DLLs, the schema, the settings example and a README.
if(TAV_WINDOWS_DATABASE)
  set(tav_zip_name tav-${PROJECT_VERSION}-windows-x64)
  set(tav_zip_dir ${CMAKE_BINARY_DIR}/${tav_zip_name})
  set(tav_zip_programs $<TARGET_FILE:tav-server> $<TARGET_FILE:tav-admin>)
  set(tav_zip_targets tav-server tav-admin)
  if(TARGET tav-client)
    list(APPEND tav_zip_programs $<TARGET_FILE:tav-client>)
    list(APPEND tav_zip_targets tav-client)
  endif()
  add_custom_target(windows-zip
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${tav_zip_dir}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tav_zip_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${tav_zip_programs} ${tav_windows_dlls} ${PROJECT_SOURCE_DIR}/db/schema.sql
            ${PROJECT_SOURCE_DIR}/packaging/tav.conf.example ${tav_zip_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/README-Windows.txt
            ${tav_zip_dir}/README.txt
    COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/${tav_zip_name}.zip --format=zip
            ${tav_zip_name}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DEPENDS ${tav_zip_targets}
    COMMENT "Packing ${tav_zip_name}.zip"
    VERBATIM)
endif()
