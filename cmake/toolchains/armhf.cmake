# Cross build for 32-bit ARM with hardware floating point (Debian's armhf:
# Raspberry Pi 2 and later on a 32-bit system, many older boards) with
# Debian's cross toolchain (crossbuild-essential-armhf) and the :armhf
# development packages installed beside the machine's own; scripts/cross
# installs both. The tests run under qemu-user (qemu-user-static).
set(HAM_TARGET_TRIPLE arm-linux-gnueabihf)
set(HAM_TARGET_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
