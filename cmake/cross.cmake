# Cross compilation for the boards' processors, included by arm64.cmake and armhf.cmake, which set
# LENTORA_CROSS_TRIPLET and CMAKE_SYSTEM_PROCESSOR. Debian's cross compilers build against a
# sysroot of the target's Debian packages (scripts/cross makes one); CMake and pkg-config look
# for libraries only there, and programs built for the target run under qemu.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake -DLENTORA_SYSROOT=/path/to/sysroot ...
set(CMAKE_SYSTEM_NAME Linux)

if(NOT LENTORA_SYSROOT AND DEFINED ENV{LENTORA_SYSROOT})
  set(LENTORA_SYSROOT $ENV{LENTORA_SYSROOT})
endif()
if(NOT LENTORA_SYSROOT OR NOT EXISTS ${LENTORA_SYSROOT}/usr/include)
  message(FATAL_ERROR "LENTORA_SYSROOT must name a sysroot for ${LENTORA_CROSS_TRIPLET} (scripts/cross makes one)")
endif()
# try_compile projects read this file again: they get the sysroot through the environment.
set(ENV{LENTORA_SYSROOT} ${LENTORA_SYSROOT})

set(CMAKE_C_COMPILER ${LENTORA_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LENTORA_CROSS_TRIPLET}-g++)
set(CMAKE_SYSROOT ${LENTORA_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${LENTORA_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH ${LENTORA_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the target's .pc files and puts the sysroot before their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${LENTORA_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
  "${LENTORA_SYSROOT}/usr/lib/${LENTORA_CROSS_TRIPLET}/pkgconfig:${LENTORA_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Test discovery and ctest run the target's programs with qemu, which finds the target's dynamic
# loader and libraries in the sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR ${LENTORA_QEMU} -L ${LENTORA_SYSROOT})
