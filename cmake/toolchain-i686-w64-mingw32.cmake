# 32-bit Windows cross build with mingw-w64, tested under 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(VESK_MINGW_PREFIX i686-w64-mingw32)
set(VESK_WINE_ARCH win32)
include("${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake")
