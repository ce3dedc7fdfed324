# Cross build for 64-bit Windows with Debian's mingw-w64 compilers, the
# "posix" flavour (std::thread and friends over winpthreads):
#
#   cmake -S . -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64-posix.cmake
#
# Debian: g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix. Test programs
# run under wine (wine64) through CMAKE_CROSSCOMPILING_EMULATOR, so ctest works
# as in a native build. -DTAV_WINDOWS_PREFIX names the folder with the Windows
# builds of the libraries (scripts/build-windows-deps.sh prints it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(tav_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${tav_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${tav_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${tav_mingw}-windres)
set(CMAKE_AR ${tav_mingw}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${tav_mingw}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${tav_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TAV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(TAV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAV_WINE})
endif()
