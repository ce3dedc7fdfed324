# tav_layer_headers(TARGET [FOLDER DIR])
#
# Makes the headers of one folder (DIR, by default the folder of the calling
# CMakeLists.txt) the include folder TARGET exports, spelled as everywhere in
# the tree: "platform/console.h". TARGET, and whatever links it, finds those
# headers and no other folder's: a header of a layer it does not link does not
# resolve, so an include that reaches up a layer fails to compile.
#
# Each target gets an include root of its own in the build tree,
# <build>/include/<TARGET>/, holding one symbolic link named after the
# folder that points at the folder in the sources.
function(tav_layer_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tav_layer_headers: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  set(folder ${CMAKE_CURRENT_SOURCE_DIR})
  if(arg_FOLDER)
    get_filename_component(folder ${arg_FOLDER} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(name ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(MAKE_DIRECTORY ${root})
  # Made again at each configure, so that it follows the sources if they move.
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()
