#include "shown_name.h"

#include <cstddef>

namespace {
// The length of the control character at `name[i]`: 1 for C0 and DEL, 2
// for U+0080-U+009F; 0 when there is none there.
std::size_t controlAt(std::string_view name, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(name[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  // 0xC2 always starts a character of its own in UTF-8, so the pair is a
  // C1 control wherever it stands.
  if (c == 0xC2 && i + 1 < name.size()) {
    const unsigned char next = static_cast<unsigned char>(name[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

// The escape a shell's $'...' reads back as the byte `c`, a control
// character's byte.
void appendEscape(std::string& out, unsigned char c) {
  static constexpr char kNamed[] = "abtnvfr";  // 0x07 to 0x0D
  out += '\\';
  if (c >= 0x07 && c <= 0x0D) {
    out += kNamed[c - 0x07];
    return;
  }
  // Three digits always: a digit after the escape is then never read as
  // part of it.
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}
}  // namespace

std::string shownName(std::string_view name) {
  // A name that itself starts like an escaped one is escaped too, so that
  // the mark means one thing.
  bool plain = !name.starts_with("$'");
  for (std::size_t i = 0; plain && i < name.size(); ++i) plain = controlAt(name, i) == 0;
  if (plain) return std::string(name);

  std::string out = "$'";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = controlAt(name, i);
    if (n == 0) {
      const char c = name[i++];
      if (c == '\\' || c == '\'') out += '\\';
      out += c;
      continue;
    }
    for (std::size_t k = 0; k < n; ++k) appendEscape(out, static_cast<unsigned char>(name[i + k]));
    i += n;
  }
  out += '\'';
  return out;
}
