// The NEON build of the fast encoder: the shared body (rle_strips.h) over
// the NEON back end, for every AArch64 host.
#define QUILTER_STRIP_TARGET
#include "convert/rle_builds.h"

#ifdef QUILTER_NEON
#include "convert/rle_backend_neon.h"
#include "convert/rle_strips.h"

long encodeRowsNeon(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<NeonBackend>(in, linesize, rows, out);
}
#endif
