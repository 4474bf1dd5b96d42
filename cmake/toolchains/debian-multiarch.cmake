# What the Arm toolchain files share: Debian's cross compiler for
# SOLVIK_CROSS_TRIPLET, the target's libraries and pkg-config files from the
# multiarch folders (/usr/lib/<triplet>), the build machine's own programs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${SOLVIK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SOLVIK_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SOLVIK_CROSS_TRIPLET})

# Libraries and packages of the target only; programs (node, clang-format,
# nginx) are the build machine's.
set(CMAKE_FIND_ROOT_PATH /usr/${SOLVIK_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SOLVIK_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Tests run under qemu's user mode emulator: ctest starts every test binary
# through it, and the tests start the program and its tools through it
# (SOLVIK_TEST_EMULATOR, see cmake/solvik.cmake). The presets name it too.
#
# Its sysroot is the root itself ("-L /"): the target's dynamic loader and C
# library are those of the multiarch libc6:<arch> package in /lib, which the
# -dev packages were built against. The cross compiler's own copy under
# /usr/<triplet>/lib is an older release of the same library; the loader from
# there with the C library from /lib makes every thread start spin for ever.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SOLVIK_CROSS_QEMU} -L /)
endif()
