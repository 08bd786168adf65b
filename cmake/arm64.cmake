# Toolchain for arm64 boards (Raspberry Pi 4 and 5 with a 64-bit system, most Arm boards).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LENTORA_CROSS_TRIPLET aarch64-linux-gnu)
set(LENTORA_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
