# 32-bit ARM Linux with the hardware floating-point ABI (armhf), run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VESK_CROSS_TRIPLET arm-linux-gnueabihf)
set(VESK_QEMU qemu-arm)
include("${CMAKE_CURRENT_LIST_DIR}/LinuxCrossToolchain.cmake")
