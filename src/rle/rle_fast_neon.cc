// The NEON build of the fast encoder: the shared body (rle_strips.h) over
// the NEON back end, for every AArch64 host.
#define QUILTER_STRIP_TARGET
#include "rle/rle_builds.h"

#ifdef QUILTER_NEON
#include "rle/rle_backend_neon.h"
#include "rle/rle_strips.h"

long encodeRowsNeon(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<NeonBackend>(in, linesize, rows, out);
}
#endif
