# 64-bit Windows cross build with mingw-w64, tested under 64-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(VESK_MINGW_PREFIX x86_64-w64-mingw32)
set(VESK_WINE_ARCH win64)
include("${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake")
