# Shared by the ARM Linux toolchain files, which set VESK_CROSS_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR first. Debian's cross compiler builds for the target, and the target's
# libraries come from Debian's multiarch folders (/usr/lib/<triplet>), where
# scripts/install-cross-deps puts them. The test programs run under qemu's user-mode emulator;
# the emulated programs find the target's loader and libraries in the same places.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VESK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VESK_CROSS_TRIPLET})

# The machine's own libraries are never the target's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)

# pkg-config reads the target's .pc files, not the machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${VESK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")

set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU})
