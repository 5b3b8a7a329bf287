# Shared part of the mingw-w64 toolchain files. The caller sets VESSOR_MINGW_TRIPLE
# and VESSOR_MINGW_PROCESSOR first. Debian's "-posix" compilers are required: the
# "-win32" ones have no std::mutex or std::thread.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VESSOR_MINGW_PROCESSOR})

set(CMAKE_C_COMPILER ${VESSOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESSOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VESSOR_MINGW_TRIPLE}-windres)

# Look for libraries and headers only in the cross sysroot; programs on the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VESSOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static C, C++ and winpthreads runtimes: the programs run without mingw DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# The build's host headers that the programs also use (header-only libraries).
# cmake/vessor_helpers.cmake exposes only these, each through a folder of its own
# in the build tree, never the whole /usr/include.
set(VESSOR_HOST_HEADER_ROOT /usr/include CACHE PATH "Where the header-only libraries live on the build host")
set(VESSOR_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
