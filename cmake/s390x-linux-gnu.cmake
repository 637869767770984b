# Cross-build for IBM Z Linux (s390x), the big-endian target, with Debian's
# g++-s390x-linux-gnu; the tests run under qemu-user (qemu-s390x):
#   cmake -B build-s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(QUILTER_TRIPLET s390x-linux-gnu)
# The package's architecture, as Debian names it.
set(QUILTER_DEBIAN_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
