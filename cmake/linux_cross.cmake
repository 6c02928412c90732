# What the Linux cross toolchains share: Debian's cross compiler and sysroot
# for CROSS_TRIPLET, and ctest running every test program and the
# end-to-end suite under the qemu-user program CROSS_EMULATOR. Included by
# each toolchain file, which sets the two and CMAKE_SYSTEM_PROCESSOR.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L /: the dynamic loader and the libraries of the machine's own packages
# for that architecture (Debian's multiarch libc6:arm64 and the like, which
# .ci/run installs). The cross sysroot's older C library hangs in
# pthread_create under qemu-user; the programs are linked against it all
# the same.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CROSS_EMULATOR} -L /)
