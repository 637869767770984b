// Arbitrary bytes as a cel file, through the real conversion. Either the
// conversion succeeds and the file is exactly right (header, `height` scan
// lines of the cel's pixels with missing ones 0, palette trailer), or it
// fails because the header is unusable and leaves no file behind: no output,
// no temporary.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "pcx_check.h"
#include "scratch.h"

namespace {
// Bigger pictures are skipped: they cost time, not coverage. Inputs of up
// to 20000 bytes (scripts/fuzz) hold some 40000 pixels; the rest of a
// picture this size is missing data, zeros over several read chunks, and
// the widest rows (32767) still fit four times.
constexpr long long kMaxPixels = 1 << 17;

byte palette[kPalblockSize];
std::string celPath, pcxPath;

std::string listed(const std::vector<std::string>& leaves) {
  std::string all;
  for (const std::string& leaf : leaves) all += " " + leaf;
  return all;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratchInit();
  celPath = scratchPath("in.cel");
  pcxPath = scratchPath("in.pcx");
  // A palette whose every entry differs, so a wrong index shows as a wrong colour.
  byte raw[kKCFTableSize];
  for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<byte>(i * 37 + 11);
  const std::string kcf = scratchPath("pal.kcf");
  writeFile(kcf, raw, sizeof raw);
  {
    InFile held;
    if (readKCF(kcf.c_str(), held) != 0) fuzzFailed("readKCF refused the palette");
  }
  headerInit();
  expectedPalblock(raw, sizeof raw, palette);
  std::remove(kcf.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool whole = size >= kCelHeaderSize;
  const int width = whole ? static_cast<std::int16_t>(data[0] | data[1] << 8) : 0;
  const int height = whole ? static_cast<std::int16_t>(data[2] | data[3] << 8) : 0;
  const bool valid = width >= 1 && height >= 1;
  if (valid && static_cast<long long>(width + width % 2) * height > kMaxPixels) return 0;
  const std::string what = "cel of width " + std::to_string(width) + ", height " +
                           std::to_string(height) + ", " + std::to_string(size) + " bytes: ";

  writeFile(celPath, data, size);
  FileId written;
  const int rc = convertCELPic(celPath.c_str(), pcxPath.c_str(), nullptr, written);
  const std::vector<std::string> leaves = scratchLeaves();
  if (!valid) {
    if (rc != 1) fuzzFailed(what + "converted, but its header is unusable");
    if (leaves != std::vector<std::string>{"in.cel"})
      fuzzFailed(what + "failed conversion left" + listed(leaves));
    return 0;
  }
  if (rc != 0) fuzzFailed(what + "not converted");
  if (leaves != std::vector<std::string>{"in.cel", "in.pcx"})
    fuzzFailed(what + "conversion left" + listed(leaves));
  const std::vector<byte> pcx = readFile(pcxPath);
  const std::string fault = checkPCX(pcx.data(), pcx.size(), width, height,
                                     data + kCelHeaderSize, size - kCelHeaderSize, palette);
  if (!fault.empty()) fuzzFailed(what + fault);
  std::remove(pcxPath.c_str());
  return 0;
}
