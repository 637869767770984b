# Cross-build for IBM Z Linux (s390x), the big-endian target, with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-user (qemu-s390x), with the
# cross libraries as its root:
#   cmake -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUILTER_TRIPLET s390x-linux-gnu)
# The package's architecture, as Debian names it.
set(QUILTER_DEBIAN_ARCH s390x)

find_program(CMAKE_CXX_COMPILER NAMES ${QUILTER_TRIPLET}-g++ REQUIRED)
find_program(QUILTER_QEMU NAMES qemu-s390x qemu-s390x-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILTER_QEMU} -L /usr/${QUILTER_TRIPLET})

set(CMAKE_FIND_ROOT_PATH /usr/${QUILTER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
