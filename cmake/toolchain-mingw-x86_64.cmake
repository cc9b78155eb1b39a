# Cross build of the 64-bit x64 Windows DLLs (build/win64).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VELLIX_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
