# Cross-builds the Linux program for 32-bit ARM with hardware floating
# point (armhf) with Debian's g++-arm-linux-gnueabihf; ctest runs the test
# programs and the end-to-end suite under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CROSS_TRIPLET arm-linux-gnueabihf)
set(CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
