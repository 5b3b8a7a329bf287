# 32-bit Windows programs (the PPP link service) with Debian's mingw-w64 cross compiler.
set(VESSOR_MINGW_TRIPLE i686-w64-mingw32)
set(VESSOR_MINGW_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
