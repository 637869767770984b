// The portable build of the fast encoder: the shared body (rle_strips.h)
// over the plain C++ back end, for any host.
#define QUILTER_STRIP_TARGET
#include "rle/rle_backend_portable.h"
#include "rle/rle_builds.h"
#include "rle/rle_strips.h"

long encodeRowsPortable(const byte* in, int linesize, long rows, byte* out) {
  return fastEncode<PortableBackend>(in, linesize, rows, out);
}
