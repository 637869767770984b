// The WebAssembly SIMD operations (128-bit vectors, -msimd128) of the
// vector back end (rle_backend_vector.h), 16 bytes a vector, for the web page's build.
#pragma once

#include "rle/rle_backend_vector.h"
#include "rle/rle_builds.h"

#ifndef QUILTER_WASM_SIMD
#error "the WebAssembly SIMD back end builds only where QUILTER_WASM_SIMD is set (rle_builds.h)"
#endif

#include <wasm_simd128.h>

namespace {
struct WasmSimdOps {
  using Vec = v128_t;
  // i64.ctz is defined at 0 (64), one instruction with no branch.
  static constexpr bool kBranchFreeCountrZero = true;
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec load(const byte* p) {
    return wasm_v128_load(p);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static void put(byte* p, Vec v) {
    wasm_v128_store(p, v);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec highNibbles(Vec v) {
    return wasm_u8x16_shr(v, 4);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec lowNibbles(Vec v) {
    return wasm_v128_and(v, wasm_i8x16_splat(kLowNibble));
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec equal(Vec a, Vec b) {
    return wasm_i8x16_eq(a, b);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipLow(Vec a, Vec b) {
    return wasm_i8x16_shuffle(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  }
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec zipHigh(Vec a, Vec b) {
    return wasm_i8x16_shuffle(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15,
                              31);
  }
  // The larger of the pixel and its mark (rle_backend.h).
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static Vec markPairs(Vec px, Vec same) {
    return wasm_u8x16_max(px, wasm_v128_and(same, wasm_i8x16_splat(static_cast<char>(kPairCode))));
  }
  // i8x16.bitmask is SSE2's movemask: the top bit of each byte.
  QUILTER_STRIP_TARGET [[gnu::always_inline]] static std::uint64_t bits(const Vec v[4]) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k)
      mask |= std::uint64_t{static_cast<std::uint32_t>(wasm_i8x16_bitmask(v[k]))} << (16 * k);
    return mask;
  }
};
using WasmSimdBackend = VectorBackend<WasmSimdOps>;
static_assert(StripBackend<WasmSimdBackend>);
}  // namespace
