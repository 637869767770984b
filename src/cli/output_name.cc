#include "cli/output_name.h"

std::size_t dirPartLength(const std::string& path, bool windowsSeparators) {
  std::size_t cut = path.find_last_of(windowsSeparators ? "/\\:" : "/");
  return cut == std::string::npos ? 0 : cut + 1;
}

std::string outputName(const std::string& in, bool windowsSeparators) {
  std::size_t leaf = dirPartLength(in, windowsSeparators);
  // Leading dots belong to the stem: ".one.cel" and ".two.cel" must not
  // both become ".pcx".
  std::size_t stem = in.find_first_not_of('.', leaf);
  std::size_t dot = stem == std::string::npos ? stem : in.find('.', stem);
  return in.substr(0, dot) + ".pcx";
}
