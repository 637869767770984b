# Cross-build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu; the
# tests run under qemu-user (qemu-aarch64), with the cross libraries as its
# root:
#   cmake -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUILTER_TRIPLET aarch64-linux-gnu)
# The package's architecture, as Debian names it.
set(QUILTER_DEBIAN_ARCH arm64)

find_program(CMAKE_CXX_COMPILER NAMES ${QUILTER_TRIPLET}-g++ REQUIRED)
find_program(QUILTER_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILTER_QEMU} -L /usr/${QUILTER_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${QUILTER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
