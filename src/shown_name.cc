#include "shown_name.h"

#include <cstddef>
#include <cstdint>

namespace {
// True for the characters a terminal shows as nothing, or that change how
// the text around them is shown, beyond the C0 and C1 controls.
bool hides(std::uint32_t c) {
  return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// The character (or lone byte) at `name[i]`: how many bytes it takes, and
// whether it is escaped. A control or a hiding character is escaped whole;
// a byte that starts no valid UTF-8 character is escaped alone, and the
// bytes after it are looked at one by one.
struct Piece {
  std::size_t length;
  bool escaped;
};

Piece pieceAt(std::string_view name, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(name[i]);
  if (c < 0x80) return {1, c < 0x20 || c == 0x7F};
  // The length a first byte announces, and the least character of that
  // length: a smaller one is an overlong form.
  std::size_t n;
  std::uint32_t least, cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, least = 0x80, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, least = 0x800, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, least = 0x10000, cp = c & 0x07;
  } else {
    return {1, true};  // a continuation byte, 0xC0, 0xC1 or 0xF5-0xFF
  }
  if (name.size() - i < n) return {1, true};
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(name[i + k]);
    if ((next & 0xC0) != 0x80) return {1, true};
    cp = cp << 6 | (next & 0x3F);
  }
  if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return {1, true};
  return {n, cp <= 0x9F || hides(cp)};
}

// The escape a shell's $'...' reads back as the byte `c`.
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
  for (std::size_t i = 0; plain && i < name.size();) {
    const Piece piece = pieceAt(name, i);
    plain = !piece.escaped;
    i += piece.length;
  }
  if (plain) return std::string(name);

  std::string out = "$'";
  for (std::size_t i = 0; i < name.size();) {
    const Piece piece = pieceAt(name, i);
    if (!piece.escaped) {
      for (std::size_t k = i; k < i + piece.length; ++k) {
        if (name[k] == '\\' || name[k] == '\'') out += '\\';
        out += name[k];
      }
    } else {
      for (std::size_t k = i; k < i + piece.length; ++k)
        appendEscape(out, static_cast<unsigned char>(name[k]));
    }
    i += piece.length;
  }
  out += '\'';
  return out;
}
