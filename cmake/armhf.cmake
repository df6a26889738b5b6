# Cross build for the control board: 32-bit ARM Linux (Debian armhf), with Debian's cross
# tool-chain and the multiarch libraries (`scripts/install-deps.sh armhf` installs both).
#
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
#
# Tests built this way run under qemu: CTest puts the emulator before every test program,
# and the tests that start another of the project's programs put it before that one too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BASALT_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BASALT_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BASALT_ARMHF_TRIPLET}-g++)

# The multiarch run-time under / (not the tool-chain's own copy under /usr/arm-linux-gnueabihf:
# mixing its C library with the multiarch libraries crashes at the first thread start).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L / CACHE STRING "runs the board's programs here")

# Libraries and headers come from the multiarch folders; programs from the build machine.
set(CMAKE_LIBRARY_ARCHITECTURE ${BASALT_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${BASALT_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${BASALT_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The board's C library keeps 32-bit time_t and file offsets by default: times past January
# 2038 would wrap. Every interface the daemon uses with a time in it is the C library's own
# (the other libraries take none), so the whole program can move to the 64-bit forms.
# -Wno-psabi: g++ notes at every 64-bit member passed by value that its ABI changed in
# release 7, which concerns only code mixed with objects of compilers older than that.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
