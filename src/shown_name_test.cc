#include "shown_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using namespace std::string_view_literals;

TEST(ShownName, ControlCharactersAreEscapedAndEveryOtherNameKept) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  } cases[] = {
      // Shown as given: printable ASCII, backslashes (Windows folders, or a
      // name that spells an escape), quotes, "$'" past the start, UTF-8 of
      // every length, U+00A0 just past the C1 range, the neighbours of the
      // hiding characters, and the last character there is.
      {""sv, ""sv},
      {"a.cel"sv, "a.cel"sv},
      {"pics\\a b.cel"sv, "pics\\a b.cel"sv},
      {"a\\nb\\033.cel"sv, "a\\nb\\033.cel"sv},
      {"it's \"x\".cel"sv, "it's \"x\".cel"sv},
      {"a$'b'.cel"sv, "a$'b'.cel"sv},
      {"$a.cel"sv, "$a.cel"sv},
      {"\\\\?\\C:\\x.cel"sv, "\\\\?\\C:\\x.cel"sv},
      {"caf\xc3\xa9 \xe6\x97\xa5.cel"sv, "caf\xc3\xa9 \xe6\x97\xa5.cel"sv},
      {"\xc2\xa0"sv, "\xc2\xa0"sv},
      {"\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf"sv,
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x80\xa7\xe2\x80\xaf"sv},  // U+200A U+2010 U+2027 U+202F
      {"\xe2\x81\x9f\xe2\x81\xaa\xef\xbb\xbe\xef\xbc\x80"sv,
       "\xe2\x81\x9f\xe2\x81\xaa\xef\xbb\xbe\xef\xbc\x80"sv},  // U+205F U+206A U+FEFE U+FF00
      {"\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"sv,
       "\xed\x9f\xbf\xee\x80\x80\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"sv},  // U+D7FF U+E000 U+1F600 U+10FFFF
      // C0 controls, by name where the shell has one, else in octal.
      {"a\nb"sv, "$'a\\nb'"sv},
      {"\a\b\t\n\v\f\r"sv, "$'\\a\\b\\t\\n\\v\\f\\r'"sv},
      {"\x00"sv, "$'\\000'"sv},
      {"\x01\x06\x0e\x1b\x1f"sv, "$'\\001\\006\\016\\033\\037'"sv},
      // A digit after an escape stays outside it.
      {"\x1b" "7"sv, "$'\\0337'"sv},
      {"del\x7f"sv, "$'del\\177'"sv},
      // C1 controls, as the two bytes of their UTF-8.
      {"\xc2\x80"sv, "$'\\302\\200'"sv},
      {"x\xc2\x9bz"sv, "$'x\\302\\233z'"sv},
      {"\xc2\x9f\xc2\xa0"sv, "$'\\302\\237\xc2\xa0'"sv},
      {"\xc2\xc2\x85"sv, "$'\\302\\302\\205'"sv},
      // Bytes that are not UTF-8, each on its own: a lone 8-bit CSI, other
      // lone continuation bytes, bytes that never start a character, a
      // character cut short (at the end, and by another byte), overlong
      // forms (of a line end, a slash, U+0800 and U+10000), surrogates, and
      // past U+10FFFF. The character after a broken one is kept.
      {"\x9b"sv, "$'\\233'"sv},
      {"\x9b[2Jsecret.cel"sv, "$'\\233[2Jsecret.cel'"sv},
      {"a\x80\xbf"sv, "$'a\\200\\277'"sv},
      {"\xc0\xc1\xf5\xff\xfe"sv, "$'\\300\\301\\365\\377\\376'"sv},
      {"\xc2"sv, "$'\\302'"sv},
      {"\xe6\x97"sv, "$'\\346\\227'"sv},
      {"\xf0\x9f\x98"sv, "$'\\360\\237\\230'"sv},
      {"\xc2\x7e"sv, "$'\\302~'"sv},
      {"\xe6\x97\xc3\xa9"sv, "$'\\346\\227\xc3\xa9'"sv},
      {"\xc0\x8a"sv, "$'\\300\\212'"sv},
      {"\xc0\xaf"sv, "$'\\300\\257'"sv},
      {"\xe0\x9f\xbf\xe0\xa0\x80"sv, "$'\\340\\237\\277\xe0\xa0\x80'"sv},
      {"\xf0\x8f\xbf\xbf"sv, "$'\\360\\217\\277\\277'"sv},
      {"\xed\xa0\x80\xed\xbf\xbf"sv, "$'\\355\\240\\200\\355\\277\\277'"sv},
      {"\xf4\x90\x80\x80"sv, "$'\\364\\220\\200\\200'"sv},
      // Characters that show nothing or turn the text around them, each
      // as the bytes of its UTF-8: zero-width ones and direction marks,
      // the line and paragraph separators, bidirectional embeddings,
      // overrides and isolates, the byte order mark.
      {"b\xe2\x80\x8b\xe2\x80\x8d.cel"sv, "$'b\\342\\200\\213\\342\\200\\215.cel'"sv},
      {"\xe2\x80\x8c\xe2\x80\x8e\xe2\x80\x8f"sv,
       "$'\\342\\200\\214\\342\\200\\216\\342\\200\\217'"sv},
      {"\xe2\x80\xa8\xe2\x80\xa9"sv, "$'\\342\\200\\250\\342\\200\\251'"sv},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"sv,
       "$'\\342\\200\\252\\342\\200\\253\\342\\200\\254\\342\\200\\255\\342\\200\\256'"sv},
      {"gpj.\xe2\x80\xae" "lec"sv, "$'gpj.\\342\\200\\256lec'"sv},
      {"\xe2\x81\xa0\xe2\x81\xa4\xe2\x81\xa5"sv,
       "$'\\342\\201\\240\\342\\201\\244\\342\\201\\245'"sv},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9"sv,
       "$'\\342\\201\\246\\342\\201\\247\\342\\201\\250\\342\\201\\251'"sv},
      {"\xef\xbb\xbf" "a.cel"sv, "$'\\357\\273\\277a.cel'"sv},
      // In an escaped name backslashes and quotes are escaped too, and the
      // bytes around the controls kept.
      {"a\\n\n"sv, "$'a\\\\n\\n'"sv},
      {"it's\t\xe6\x97\xa5\xff"sv, "$'it\\'s\\t\xe6\x97\xa5\\377'"sv},
      {"it's\xe2\x80\x8b"sv, "$'it\\'s\\342\\200\\213'"sv},
      // A name that starts as an escaped one does is escaped, so the mark
      // is never a name's own.
      {"$'a\\nb'"sv, "$'$\\'a\\\\nb\\''"sv},
      {"$'"sv, "$'$\\''"sv},
      {"a\npayroll.cel converted \nDone.\n\x1b]0;pwned\az.cel"sv,
       "$'a\\npayroll.cel converted \\nDone.\\n\\033]0;pwned\\az.cel'"sv},
  };
  for (const Case& c : cases) {
    const std::string shown = shownName(c.name);
    EXPECT_EQ(shown, c.shown) << c.name;
    // Nothing a terminal acts on is left.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const unsigned char b = static_cast<unsigned char>(shown[i]);
      const unsigned char next =
          i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
      EXPECT_FALSE(b < 0x20 || b == 0x7F || (b == 0xC2 && next >= 0x80 && next <= 0x9F))
          << c.name << " at " << i;
    }
  }
}

namespace {
// The bytes a shell reads a $'...' string as, for the escapes shownName
// writes; "" with `ok` false for anything else.
std::string unquote(const std::string& shown, bool& ok) {
  ok = shown.size() >= 3 && shown.starts_with("$'") && shown.back() == '\'';
  std::string bytes;
  for (std::size_t i = 2; ok && i + 1 < shown.size(); ++i) {
    if (shown[i] == '\'') ok = false;  // an unescaped quote ends the string early
    if (shown[i] != '\\') {
      bytes += shown[i];
      continue;
    }
    const char e = shown[++i];
    const std::string_view named = "abtnvfr";
    if (named.find(e) != std::string_view::npos) {
      bytes += static_cast<char>(0x07 + named.find(e));
    } else if (e == '\\' || e == '\'') {
      bytes += e;
    } else if (i + 2 < shown.size() && e >= '0' && e <= '3') {
      bytes += static_cast<char>((e - '0') << 6 | (shown[i + 1] - '0') << 3 | (shown[i + 2] - '0'));
      i += 2;
    } else {
      ok = false;
    }
  }
  return bytes;
}
}  // namespace

TEST(ShownName, EveryShownNameStandsForExactlyItsBytes) {
  // Names of bytes drawn mostly from the edges of what is escaped: lead
  // and continuation bytes, controls, quotes, backslashes.
  const unsigned char pool[] = {'a', '.', '$', '\'', '\\', 0x00, 0x0A, 0x1B, 0x7F, 0x80, 0x85,
                                0x8B, 0x9B, 0xA0, 0xA8, 0xAE, 0xBB, 0xBF, 0xC0, 0xC2, 0xE0,
                                0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  std::uint32_t seed = 12345;
  for (int round = 0; round < 200000; ++round) {
    std::string name;
    seed = seed * 1103515245 + 12345;
    const int length = static_cast<int>(seed >> 16) % 7;
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245 + 12345;
      name += static_cast<char>(pool[(seed >> 16) % sizeof pool]);
    }
    const std::string shown = shownName(name);
    if (shown == name && !name.starts_with("$'")) continue;
    bool ok;
    EXPECT_EQ(unquote(shown, ok), name) << shown;
    EXPECT_TRUE(ok) << shown;
  }
}
