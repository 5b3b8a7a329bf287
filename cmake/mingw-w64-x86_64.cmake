# 64-bit Windows programs (the device server) with Debian's mingw-w64 cross compiler.
set(VESSOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(VESSOR_MINGW_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
