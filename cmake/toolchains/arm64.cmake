# Cross build for 64-bit ARM (Debian's arm64: Raspberry Pi 3 and later on a
# 64-bit system, most ARM boards and servers) with Debian's cross toolchain
# (crossbuild-essential-arm64) and the :arm64 development packages installed
# beside the machine's own; scripts/cross installs both. The tests run under
# qemu-user (qemu-user-static).
set(HAM_TARGET_TRIPLE aarch64-linux-gnu)
set(HAM_TARGET_EMULATOR qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
