// The SSE2 build of the fast encoder: the shared body (rle_strips.h) over
// the SSE2 back end, for every x86-64 host.
#define QUILTER_STRIP_TARGET
#include "rle/rle_builds.h"

#ifdef QUILTER_SSE2
#include "rle/rle_backend_sse2.h"
#include "rle/rle_strips.h"

long encodeRowsSse2(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<Sse2Backend>(in, linesize, rows, out);
}
#endif
