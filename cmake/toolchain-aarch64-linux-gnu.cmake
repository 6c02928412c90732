# Cross-builds the Linux program for 64-bit ARM (arm64) with Debian's
# g++-aarch64-linux-gnu; ctest runs the test programs and the end-to-end
# suite under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CROSS_TRIPLET aarch64-linux-gnu)
set(CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
