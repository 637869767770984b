// The WebAssembly SIMD build of the fast encoder: the shared body
// (rle_strips.h) over the 128-bit back end, for the web page, whose every
// browser runs -msimd128 code.
#define QUILTER_STRIP_TARGET
#include "rle/rle_builds.h"

#ifdef QUILTER_WASM_SIMD
#include "rle/rle_backend_wasm.h"
#include "rle/rle_strips.h"

long encodeRowsWasmSimd(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<WasmSimdBackend>(in, linesize, rows, out);
}
#endif
