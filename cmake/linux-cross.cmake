# The part every Linux cross-build shares, included by a toolchain file that
# has set CMAKE_SYSTEM_PROCESSOR, QUILTER_TRIPLET (the GNU triplet) and
# QUILTER_DEBIAN_ARCH: Debian's cross compiler, and qemu-user as the
# emulator the tests run under, with the cross libraries as its root. Only
# the tests need the emulator; tests/CMakeLists.txt asks for it.
set(CMAKE_SYSTEM_NAME Linux)

find_program(CMAKE_CXX_COMPILER NAMES ${QUILTER_TRIPLET}-g++)
if(NOT CMAKE_CXX_COMPILER)
  message(FATAL_ERROR "No ${QUILTER_TRIPLET}-g++: install g++-${QUILTER_TRIPLET} "
                      "(as root: apt-get install g++-${QUILTER_TRIPLET})")
endif()
# One found when the build was configured and removed since is looked for
# again, so that configuring says it is missing (tests/CMakeLists.txt).
if(QUILTER_QEMU AND NOT EXISTS "${QUILTER_QEMU}")
  unset(QUILTER_QEMU CACHE)
endif()
find_program(QUILTER_QEMU NAMES qemu-${CMAKE_SYSTEM_PROCESSOR} qemu-${CMAKE_SYSTEM_PROCESSOR}-static)
if(QUILTER_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUILTER_QEMU} -L /usr/${QUILTER_TRIPLET})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${QUILTER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
