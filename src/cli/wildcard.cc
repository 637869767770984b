#include "cli/wildcard.h"

#include <algorithm>

#include "cli/output_name.h"
#include "disk/long_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

constexpr char32_t kNotUnicode = 0x110000;  // plus the byte, for a malformed one

// The code points of a UTF-8 string; a malformed byte becomes a value of its
// own beyond Unicode, so that it only ever equals itself.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3
                                   : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      ok = (t & 0xC0) == 0x80;
      c = (c << 6) | (t & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    if (ok && ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
               (c >= 0xD800 && c <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(kNotUnicode + b);
      ++i;
    } else {
      out.push_back(c);
      i += len;
    }
  }
  return out;
}

// The file search counts UTF-16 units: a character outside the Basic
// Multilingual Plane is its two surrogates, and a '?' takes one of them.
std::u32string utf16Units(const std::u32string& s) {
  std::u32string out;
  for (char32_t c : s) {
    if (c >= 0x10000 && c <= 0x10FFFF) {
      out.push_back(0xD800 + ((c - 0x10000) >> 10));
      out.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when a quote after the one at `open` in `line` can close the quoting
// it would open: one that no backslash escapes.
bool closedLater(std::string_view line, std::size_t open) {
  for (std::size_t k = line.find('"', open + 1); k != std::string_view::npos;
       k = line.find('"', k + 1)) {
    if (line[k - 1] != '\\') return true;
  }
  return false;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// A pattern's characters as the file search reads them: letters folded,
// and the wildcards as the kinds below, all values past Unicode and past
// the malformed bytes, so that no name character equals them.
constexpr char32_t kAnyRun = 0x200000;   // '*'
constexpr char32_t kToLastDot = 0x200001;  // '*' before '.': any run up to the name's last dot
constexpr char32_t kOneOrNone = 0x200002;  // '?': one character, or none before a dot or the end
constexpr char32_t kDotOrEnd = 0x200003;   // '.' before a wildcard or at the end: a dot, or the end

// The pattern as the system's file search rewrites it before matching,
// letters folded: "*.c?l" -> kToLastDot '.' 'C' kOneOrNone 'L', and
// "*.*" -> kToLastDot kDotOrEnd kAnyRun, which every name matches.
std::u32string searchPattern(const std::u32string& p, CaseFold fold) {
  std::u32string t;
  for (std::size_t i = 0; i < p.size(); ++i) {
    bool last = i + 1 == p.size();
    char32_t next = last ? 0 : p[i + 1];
    if (p[i] == U'*') {
      t += next == U'.' ? kToLastDot : kAnyRun;
    } else if (p[i] == U'?') {
      t += kOneOrNone;
    } else if (p[i] == U'.' && (last || next == U'*' || next == U'?')) {
      t += kDotOrEnd;
    } else {
      t += fold(p[i]);
    }
  }
  return t;
}

}  // namespace

char32_t portableUpcase(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Latin Extended-A pairs each capital with the small letter after it; the
  // dotted and dotless i and the letters without a pair are left alone.
  if (((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) &&
      c % 2 == 1) {
    return c - 1;
  }
  if (((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) && c % 2 == 0) return c - 1;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3CB) return c - 0x20;
  switch (c) {
    case 0x3AC: return 0x386;
    case 0x3AD: return 0x388;
    case 0x3AE: return 0x389;
    case 0x3AF: return 0x38A;
    case 0x3CC: return 0x38C;
    case 0x3CD: return 0x38E;
    case 0x3CE: return 0x38F;
    default: break;
  }
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::vector<CommandArg> splitCommandLine(std::string_view line) {
  std::size_t i = 0, n = line.size();
  auto blank = [&](std::size_t k) { return line[k] == ' ' || line[k] == '\t'; };
  // The program name ends at the first blank outside quotes; backslashes
  // there are path separators, never escapes.
  for (bool quoted = false; i < n && (quoted || !blank(i)); ++i) {
    if (line[i] == '"') quoted = !quoted;
  }
  std::vector<CommandArg> args;
  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i == n) break;
    CommandArg arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      std::size_t slashes = 0;
      while (i < n && line[i] == '\\') ++slashes, ++i;
      if (i < n && line[i] == '"') {
        arg.text.append(slashes / 2, '\\');
        if (slashes == 1 && !quoted && closedLater(line, i)) {
          // C:\space\"my pics"\*.cel: the backslash ends a folder and the
          // quote opens the next one's name, as cmd users write it.
          arg.text += '\\';
          quoted = true;
        } else if (slashes % 2 == 1) {
          arg.literal = true;
          arg.text += '"';
        } else if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.text += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.text.append(slashes, '\\');
        if (i < n && (quoted || !blank(i))) {
          if (quoted && (line[i] == '*' || line[i] == '?')) arg.literal = true;
          arg.text += line[i++];
        }
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

bool matchWildcard(std::string_view pattern, std::string_view name, CaseFold fold) {
  std::u32string t = searchPattern(utf16Units(decode(pattern)), fold);
  std::u32string s = utf16Units(decode(name));
  for (char32_t& c : s) c = fold(c);
  std::size_t lastDot = s.rfind(U'.');
  // The set of pattern positions the name so far can have reached, one
  // flag each (position t.size() is the whole pattern): each name
  // character moves every position at most one ahead, so the work is
  // pattern length times name length, whatever the pattern.
  std::vector<char> at(t.size() + 1, 0), next(t.size() + 1, 0);
  at[0] = 1;
  for (std::size_t si = 0;; ++si) {
    bool end = si == s.size();
    // Positions reached without taking a character; they only lead ahead,
    // so one pass in order finds them all.
    for (std::size_t pi = 0; pi < t.size(); ++pi) {
      if (!at[pi]) continue;
      if (t[pi] == kAnyRun || t[pi] == kToLastDot || (t[pi] == kDotOrEnd && end)) {
        at[pi + 1] = 1;
      } else if (t[pi] == kOneOrNone && (end || s[si] == U'.')) {
        std::size_t j = pi;
        while (j < t.size() && t[j] == kOneOrNone) ++j;  // all of a run of '?' match nothing
        at[j] = 1;
      }
    }
    if (end) return at[t.size()] != 0;
    char32_t c = s[si];
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t pi = 0; pi < t.size(); ++pi) {
      if (!at[pi]) continue;
      char32_t k = t[pi];
      if (k == kAnyRun || (k == kToLastDot && (c != U'.' || si < lastDot))) {
        next[pi] = 1;
      } else if ((k == kOneOrNone && c != U'.') || (k == kDotOrEnd && c == U'.') || k == c) {
        next[pi + 1] = 1;
      }
    }
    at.swap(next);
  }
}

#ifdef _WIN32
char32_t systemUpcase(char32_t c) {
  // The file system upper-cases UTF-16 units one at a time, so the two
  // surrogates of a character outside the Basic Multilingual Plane stay.
  if (c >= 0x10000 || (c >= 0xD800 && c <= 0xDFFF)) return c;
  wchar_t in = static_cast<wchar_t>(c), out = 0;
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr,
                    0) != 1) {
    return c;
  }
  return out;
}
#endif

std::vector<std::string> expandWildcards(const std::vector<CommandArg>& args,
                                         DirectoryLister list, CaseFold fold,
                                         ListedNote noteListed) {
  std::vector<std::string> out;
  std::vector<DirEntry> entries;
  for (const CommandArg& arg : args) {
    std::size_t cut = dirPartLength(arg.text, true);
    std::string_view dir(arg.text.data(), cut), pattern = std::string_view(arg.text).substr(cut);
    // Only the last component is a pattern; a wildcard in the directory part
    // names no directory that could be searched. The '?' of a "\\?\"
    // prefix is no wildcard.
    std::size_t prefix = cut > 0 ? devicePrefixLength(dir) : 0;
    if (arg.literal || !hasWildcard(pattern) || hasWildcard(dir.substr(prefix)) ||
        list(std::string(dir), entries) != 0) {
      out.push_back(arg.text);
      continue;
    }
    std::size_t before = out.size();
    for (const DirEntry& e : entries) {
      if (e.hidden || e.system || e.directory || !matchWildcard(pattern, e.name, fold)) continue;
      out.push_back(std::string(dir) + e.name);
      if (noteListed != nullptr) noteListed(out.back());
    }
    if (out.size() == before) out.push_back(arg.text);
  }
  return out;
}
