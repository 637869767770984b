#include "cli/output_name.h"

std::string outputName(const std::string& in, bool windowsSeparators) {
  std::size_t leaf = dirPartLength(in, windowsSeparators);
  std::size_t dot = in.find('.', leaf);
  return in.substr(0, dot) + ".pcx";
}
