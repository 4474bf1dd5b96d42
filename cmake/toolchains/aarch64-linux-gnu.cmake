# 64-bit Arm (Debian's arm64: Raspberry Pi OS 64-bit, most Arm NAS boxes) with
# Debian's multiarch cross compiler. The libraries come from the :arm64 -dev
# packages beside the native ones (scripts/setup --cross).
set(SOLVIK_CROSS_TRIPLET aarch64-linux-gnu)
set(SOLVIK_CROSS_QEMU qemu-aarch64-static)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-multiarch.cmake)
