# The web page's build with Debian's emscripten (the emscripten package):
#   cmake -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/emscripten.cmake
# or `cmake --preset web`, or scripts/build-web, which also runs `npm ci`.
# Its JavaScript tools need acorn, which Debian puts in /usr/share/nodejs:
# every compile and link is started with NODE_PATH naming it (unless the
# environment names a place already), so that `cmake --build build-web`
# works as it is, whatever the shell it is run from.
find_file(QUILTER_EMSCRIPTEN_PLATFORM Emscripten.cmake
          PATHS /usr/share/emscripten/cmake/Modules/Platform $ENV{EMSDK}/upstream/emscripten/cmake/Modules/Platform
          NO_DEFAULT_PATH REQUIRED)
include(${QUILTER_EMSCRIPTEN_PLATFORM})
# Debian's hardening flags are for ELF programs, and the suite's tests are
# the host's: here only the encoder's tests are built, from GoogleTest's
# sources (web/web.cmake), and the page has its own test, run in a browser.
set(QUILTER_HARDEN OFF CACHE BOOL "" FORCE)
set(QUILTER_TESTS OFF CACHE BOOL "" FORCE)
# The page runs on any machine; nothing from this build is packaged as a .deb.
set(QUILTER_DEBIAN_ARCH all CACHE STRING "" FORCE)

set(QUILTER_NODE_PATH "$ENV{NODE_PATH}")
if(NOT QUILTER_NODE_PATH)
  set(QUILTER_NODE_PATH /usr/share/nodejs)
endif()
set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${QUILTER_NODE_PATH})
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${QUILTER_NODE_PATH})
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=${QUILTER_NODE_PATH})
