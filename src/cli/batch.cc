#include "cli/batch.h"

#include <cstdio>

#include "cli/output_name.h"
#include "convert/convert.h"
#include "disk/disk.h"
#include "pcx/pcx.h"

namespace {
// True when writing `out` would replace the picture or the palette itself,
// under whatever spelling or link.
bool replacesInput(const std::string& out, const std::string& in, bool havePalette,
                   const FileId& palette) {
  FileId outId, inId;
  if (fileIdentity(out.c_str(), outId) != 0) return false;
  if (havePalette && sameFile(outId, palette)) return true;
  return fileIdentity(in.c_str(), inId) == 0 && sameFile(outId, inId);
}
}  // namespace

int runBatch(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    std::fputs("Must be in format: quilter <.kcf file> <.cel to convert> ...\n", stderr);
    std::fputs("The .kcf and .cel suffixes must be included.\n", stderr);
    return 0;
  }
  const std::string& KCFFile = args[0];
  if (readKCF(KCFFile.c_str()) != 0) return 0;
  headerInit();
  FileId palette;
  bool havePalette = fileIdentity(KCFFile.c_str(), palette) == 0;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& filein = args[i];
    std::string fileout = outputName(filein);
    int status;
    if (replacesInput(fileout, filein, havePalette, palette)) {
      std::fprintf(stderr, "%s: output would replace an input file.\n", fileout.c_str());
      status = 1;
    } else {
      status = convertCELPic(filein.c_str(), fileout.c_str());
    }
    std::fprintf(stderr, status == 0 ? "%s converted \n" : "%s not converted.\n", filein.c_str());
  }
  std::fputs("Done.\n", stderr);
  return 0;
}
