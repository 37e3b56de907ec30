# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# variant, needed for std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the MinGW sysroot and from the prefixes the
# build names (OpenSSL, GoogleTest); programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Test programs run under Wine.
# Debian's wine64 package keeps its loader out of PATH.
find_program(BRINDLEPORT_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(BRINDLEPORT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BRINDLEPORT_WINE})
endif()
