# 64-bit ARM Linux (arm64), run under qemu-aarch64.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VESK_CROSS_TRIPLET aarch64-linux-gnu)
set(VESK_QEMU qemu-aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/LinuxCrossToolchain.cmake")
