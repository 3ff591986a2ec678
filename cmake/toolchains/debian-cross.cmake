# What the Debian cross toolchains share; arm64.cmake and armhf.cmake set the
# target's triple and its qemu-user emulator, then include this file.
set(CMAKE_SYSTEM_NAME Linux)
if(HAM_TARGET_TRIPLE MATCHES "^aarch64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
else()
  set(CMAKE_SYSTEM_PROCESSOR arm)
endif()

set(CMAKE_C_COMPILER ${HAM_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${HAM_TARGET_TRIPLE}-g++)

# Headers and libraries come from the target's multiarch directories
# (/usr/lib/<triple>, /usr/include/<triple>), with the architecture-free
# headers of /usr/include; programs are the build machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE ${HAM_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${HAM_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config must read the target's .pc files, not the build machine's: the
# machine's own would hand the cross linker amd64 libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${HAM_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# Test programs run through qemu-user: ctest and GoogleTest's discovery use
# it. No -L: the target's loader and C library are the multiarch ones under
# /usr/lib/<triple>, found by their usual paths. Pointing -L at the cross
# toolchain's older copies under /usr/<triple> makes every program that
# starts a thread hang.
find_program(HAM_QEMU ${HAM_TARGET_EMULATOR})
if(HAM_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HAM_QEMU})
endif()
