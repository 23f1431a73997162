# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix thread
# model: std::thread and the rest of the C++ threading library need it).
# TESSALINE_WINDOWS_PREFIXES lists the static dependency prefixes
# scripts/windows-deps.sh built; scripts/build-windows.sh passes them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSALINE_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TESSALINE_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TESSALINE_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TESSALINE_MINGW_HOST}-windres)
set(CMAKE_AR ${TESSALINE_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TESSALINE_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_STRIP ${TESSALINE_MINGW_HOST}-strip CACHE FILEPATH "")

# Libraries, headers and packages come from the prefixes and the MinGW
# sysroot only, never from the build machine's own /usr.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSALINE_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH /usr/${TESSALINE_MINGW_HOST} ${TESSALINE_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
