# Shared by the Windows toolchain files, which set CMAKE_SYSTEM_PROCESSOR, VESK_MINGW_PREFIX and
# VESK_WINE_ARCH first. The posix thread model gives std::thread and std::mutex; everything of
# the compiler's runtime is linked in statically, so the DLL and the test programs need nothing
# but Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${VESK_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VESK_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VESK_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${VESK_MINGW_PREFIX}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${VESK_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs and DLLs side by side, where Windows looks for a program's DLLs first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")

# ctest runs the test programs under Wine of the DLL's width, in a private prefix inside the
# build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR env "VESK_WINE_ARCH=${VESK_WINE_ARCH}"
  "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh"
  "${CMAKE_BINARY_DIR}/wineprefix" "${CMAKE_BINARY_DIR}/bin/wine_session.exe")
