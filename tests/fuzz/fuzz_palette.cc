// Arbitrary bytes as a palette file, through readKCF and headerInit: the
// palette block must be exactly what the bytes say (the first 160 entries
// scaled by 16, bytes the file does not hold counted as zero), the header
// must carry its first 16 colours, and both must reach a converted file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "pcx_check.h"
#include "scratch.h"

namespace {
// A small cel with all 16 pixel values and an odd width (a padding pixel).
const byte kCel[] = {7, 0, 2, 0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr int kCelWidth = 7, kCelHeight = 2;

std::string kcfPath, celPath, pcxPath;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratchInit();
  kcfPath = scratchPath("in.kcf");
  celPath = scratchPath("in.cel");
  pcxPath = scratchPath("in.pcx");
  writeFile(celPath, kCel, sizeof kCel);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string what = "palette of " + std::to_string(size) + " bytes: ";
  byte want[kPalblockSize];
  expectedPalblock(data, size, want);

  // Whatever an earlier palette left must not survive.
  std::memset(Palblock, 0xA5, sizeof Palblock);
  std::memset(&PcxH, 0x5A, sizeof PcxH);
  writeFile(kcfPath, data, size);
  {
    InFile held;
    if (readKCF(kcfPath.c_str(), held) != 0) fuzzFailed(what + "refused");
  }
  for (std::size_t i = 0; i < kPalblockSize; ++i)
    if (Palblock[i] != want[i])
      fuzzFailed(what + "Palblock byte " + std::to_string(i) + " is " + std::to_string(Palblock[i]) +
                 ", want " + std::to_string(want[i]));

  headerInit();
  const int width = 1 + static_cast<int>(size % 32767), height = 1 + static_cast<int>(size % 7);
  headerSetPicture(width, height);
  byte got[kHeaderSize], header[kHeaderSize];
  packHeader(PcxH, got);
  expectedHeader(width, height, want, header);
  for (std::size_t i = 0; i < kHeaderSize; ++i)
    if (got[i] != header[i])
      fuzzFailed(what + "header byte " + std::to_string(i) + " is " + std::to_string(got[i]) +
                 ", want " + std::to_string(header[i]));

  FileId written;
  if (convertCELPic(celPath.c_str(), pcxPath.c_str(), nullptr, written) != 0)
    fuzzFailed(what + "cel not converted");
  const std::vector<byte> pcx = readFile(pcxPath);
  const std::string fault = checkPCX(pcx.data(), pcx.size(), kCelWidth, kCelHeight,
                                     kCel + kCelHeaderSize, sizeof kCel - kCelHeaderSize, want);
  if (!fault.empty()) fuzzFailed(what + fault);
  std::remove(pcxPath.c_str());
  return 0;
}
