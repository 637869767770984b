#include "shown_name.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_view_literals;

TEST(ShownName, ControlCharactersAreEscapedAndEveryOtherNameKept) {
  struct Case {
    std::string_view name;
    std::string_view shown;
  } cases[] = {
      // Shown as given: printable ASCII, backslashes (Windows folders, or a
      // name that spells an escape), quotes, "$'" past the start, UTF-8,
      // U+00A0 just past the C1 range, and bytes that are not UTF-8.
      {""sv, ""sv},
      {"a.cel"sv, "a.cel"sv},
      {"pics\\a b.cel"sv, "pics\\a b.cel"sv},
      {"a\\nb\\033.cel"sv, "a\\nb\\033.cel"sv},
      {"it's \"x\".cel"sv, "it's \"x\".cel"sv},
      {"a$'b'.cel"sv, "a$'b'.cel"sv},
      {"$a.cel"sv, "$a.cel"sv},
      {"\\\\?\\C:\\x.cel"sv, "\\\\?\\C:\\x.cel"sv},
      {"caf\xc3\xa9 \xe6\x97\xa5.cel"sv, "caf\xc3\xa9 \xe6\x97\xa5.cel"sv},
      {"\xc2\xa0\xc2\x7e"sv, "\xc2\xa0\xc2\x7e"sv},
      {"\x9b\x9d\xff\xfe\xc2"sv, "\x9b\x9d\xff\xfe\xc2"sv},
      {"\xc0\x8a"sv, "\xc0\x8a"sv},  // an overlong line end is no line end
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
      {"\xc2\xc2\x85"sv, "$'\xc2\\302\\205'"sv},
      // In an escaped name backslashes and quotes are escaped too, and the
      // bytes around the controls kept.
      {"a\\n\n"sv, "$'a\\\\n\\n'"sv},
      {"it's\t\xe6\x97\xa5\xff"sv, "$'it\\'s\\t\xe6\x97\xa5\xff'"sv},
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
