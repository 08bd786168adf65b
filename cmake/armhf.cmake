# Toolchain for armhf boards (32-bit Raspberry Pi OS: ARMv7 with hardware floating point).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LENTORA_CROSS_TRIPLET arm-linux-gnueabihf)
set(LENTORA_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
