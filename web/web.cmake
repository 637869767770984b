# The web page: the program's own sources with the browser's file layer
# (src/disk/disk_web.cc) in place of the POSIX and Windows ones (src/disk/*_posix.cc, *_windows.cc), and the
# WebAssembly SIMD build of the encoder, linked into a module for a worker
# and assembled with the front end here into one quilter.html.
get_target_property(sources quilter_core SOURCES)
list(FILTER sources EXCLUDE REGEX "src/disk/([a-z_]*_(posix|windows)|(posix|windows)_calls|long_path)\\.cc$")
list(APPEND sources src/disk/disk_web.cc src/rle/rle_fast_wasm.cc)
set_target_properties(quilter_core PROPERTIES SOURCES "${sources}")
# Every browser the page is for runs 128-bit vectors.
target_compile_options(quilter_core PUBLIC -msimd128)

string(JOIN " " link_flags
  -sMODULARIZE=1 -sEXPORT_NAME=createQuilter -sENVIRONMENT=worker
  # No eval: the page allows no string compiled as script. The WebAssembly
  # is handed over as bytes (build_page.py puts it in the worker's script),
  # since fetching even a data: URL is a request the page forbids.
  -sDYNAMIC_EXECUTION=0 -sFILESYSTEM=0
  -sINVOKE_RUN=0 -sEXIT_RUNTIME=0 -sALLOW_MEMORY_GROWTH=1
  # The run waits for the worker's events (src/disk/disk_web.cc says
  # where), and every function on the way there is rewritten to return and
  # come back (Asyncify). The file layer is reached through indirect calls
  # (the `disk` table), so all that any indirect call may reach is
  # rewritten: leaving them out (ASYNCIFY_IGNORE_INDIRECT) would trap at a
  # wait, and tests/web/test_waits.py makes every such call wait.
  -sASYNCIFY=1
  -sEXPORTED_FUNCTIONS=_main,_malloc
  # Everything web/worker.js takes from the module (emscripten 4 and later
  # put nothing on it that is not listed here).
  -sEXPORTED_RUNTIME_METHODS=ccall,stringToUTF8,lengthBytesUTF8,HEAPU32)
set_target_properties(quilter PROPERTIES LINK_FLAGS "${link_flags}")

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(web ${PROJECT_SOURCE_DIR}/web)
set(fflate ${web}/node_modules/fflate/umd/index.js)
if(NOT EXISTS ${fflate})
  message(FATAL_ERROR "The page's zip library is not installed: run `npm ci` in ${web} "
                      "(scripts/build-web does)")
endif()
set(parts ${web}/page.html ${web}/page.css ${web}/page.js ${web}/worker.js ${web}/reader.js
          ${web}/decode.js ${web}/build_page.py ${fflate})
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/quilter.html
  COMMAND ${Python3_EXECUTABLE} ${web}/build_page.py --program $<TARGET_FILE:quilter>
          --wasm $<TARGET_FILE_DIR:quilter>/quilter.wasm
          --fflate ${fflate} --out ${PROJECT_BINARY_DIR}/quilter.html
  DEPENDS quilter ${parts} VERBATIM)
add_custom_target(quilter_page ALL DEPENDS ${PROJECT_BINARY_DIR}/quilter.html)

# The encoder's own tests, every build against the general encoder, run
# under node on this build's WebAssembly (tests/web/test_wasm_encoder.py):
# the SIMD128 build must give the general encoder's bytes. GoogleTest is
# built here from Debian's sources (the googletest package).
set(GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH
    "googletest sources (Debian's googletest package), built here for WebAssembly")
if(EXISTS ${GTEST_SOURCE_DIR}/src/gtest-all.cc)
  add_executable(quilter_wasm_encoder_tests
    ${GTEST_SOURCE_DIR}/src/gtest-all.cc ${GTEST_SOURCE_DIR}/src/gtest_main.cc
    src/rle/rle_fast_test.cc src/rle/rle_test.cc src/rle/rle_runs_test.cc)
  target_include_directories(quilter_wasm_encoder_tests SYSTEM PRIVATE
    ${GTEST_SOURCE_DIR}/include ${GTEST_SOURCE_DIR})
  target_link_libraries(quilter_wasm_encoder_tests PRIVATE quilter_core)
  # The build the dispatch must pick, told to the test as under qemu.
  set_target_properties(quilter_wasm_encoder_tests PROPERTIES LINK_FLAGS
    "-sALLOW_MEMORY_GROWTH=1 -sENVIRONMENT=node --pre-js ${PROJECT_SOURCE_DIR}/web/expect_simd128.js")
else()
  message(NOTICE "The WebAssembly encoder tests are not built: no GoogleTest sources in "
                 "${GTEST_SOURCE_DIR} (as root: apt-get install googletest)")
endif()
