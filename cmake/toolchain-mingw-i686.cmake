# Cross build of the 32-bit x86 Windows DLLs (build/win).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VELLIX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
