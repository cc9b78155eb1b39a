# What both Windows toolchains share: Debian's mingw-w64 cross compilers for
# the triple the including file sets (VELLIX_MINGW_TRIPLE). The -posix
# variants, so that std::thread and std::mutex exist.
if(NOT VELLIX_MINGW_TRIPLE)
  message(FATAL_ERROR "use cmake/toolchain-mingw-i686.cmake or cmake/toolchain-mingw-x86_64.cmake")
endif()
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VELLIX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLIX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLIX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VELLIX_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VELLIX_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Look for headers and libraries in the cross compiler's own tree only, never
# in the build machine's /usr/include or /usr/lib; programs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VELLIX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (and winpthread, which the -posix compilers pull
# in) are linked statically, so that what we build imports only DLLs that
# every Windows system has.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
