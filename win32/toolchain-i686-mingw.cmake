# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain
# (package g++-mingw-w64-i686). The posix thread model is used because the
# stand-in kernel and the tests use std::mutex; the module itself uses no
# threads and no C runtime, so the choice does not reach it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when it is installed (ctest uses this).
find_program(FLT_WINE NAMES wine NO_CMAKE_FIND_ROOT_PATH)
if(FLT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FLT_WINE})
endif()
