# 32-bit Arm with hardware floating point (Debian's armhf: the 32-bit
# Raspberry Pi OS, older Pis and NAS boxes) with Debian's multiarch cross
# compiler. The libraries come from the :armhf -dev packages beside the native
# ones (scripts/setup --cross).
set(SOLVIK_CROSS_TRIPLET arm-linux-gnueabihf)
set(SOLVIK_CROSS_QEMU qemu-arm-static)
set(CMAKE_SYSTEM_PROCESSOR arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
# GCC's note that the passing of some arguments changed in GCC 7.1 concerns
# code built with GCC 6 or older, which nothing here links.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
