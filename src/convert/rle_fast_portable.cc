// The portable build of the fast encoder: the shared body (rle_strips.h)
// over the plain C++ back end, for any host.
#define QUILTER_STRIP_TARGET
#include "convert/rle_backend_portable.h"
#include "convert/rle_builds.h"
#include "convert/rle_strips.h"

long encodeRowsPortable(const byte* in, int linesize, long rows, byte* out) {
  return encodeRowsWith<PortableBackend>(in, linesize, rows, out);
}
