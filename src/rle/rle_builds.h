// The build table of the fast encoder (rle_fast.h): which instruction-set
// builds this compiler makes for this target, and the entry point of each.
// A new build adds its selection macro and entry here, its line to kBuilds
// in rle_fast.cc, its file (rle_fast_<name>.cc, defining the entry with the
// shared body rle_strips.h) and that file to the source list.
#pragma once

#include "types.h"

// SSE2 is part of every x86-64 processor.
#if defined(__SSE2__) || defined(_M_X64)
#define QUILTER_SSE2 1
#endif
// GCC and Clang can build functions for AVX2 in one file and pick them at
// run time.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILTER_AVX2 1
#endif
// Advanced SIMD (NEON) is part of every AArch64 processor; its back end
// reads vector lanes in little-endian order.
#if defined(__aarch64__) && defined(__ARM_NEON) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define QUILTER_NEON 1
#endif
// WebAssembly's 128-bit vectors, where the build asks for them (-msimd128).
#if defined(__wasm_simd128__)
#define QUILTER_WASM_SIMD 1
#endif

// Each entry has the contract of encodeRows (rle_fast.h).
long encodeRowsPortable(const byte* in, int linesize, long rows, byte* out);
#ifdef QUILTER_SSE2
long encodeRowsSse2(const byte* in, int linesize, long rows, byte* out);
#endif
#ifdef QUILTER_AVX2
long encodeRowsAvx2(const byte* in, int linesize, long rows, byte* out);
// Whether this host has AVX2 and the bit instructions (BMI1, BMI2) that
// come with it; false when it cannot tell.
bool hostRunsAvx2();
#endif
#ifdef QUILTER_NEON
long encodeRowsNeon(const byte* in, int linesize, long rows, byte* out);
#endif
#ifdef QUILTER_WASM_SIMD
long encodeRowsWasmSimd(const byte* in, int linesize, long rows, byte* out);
#endif
