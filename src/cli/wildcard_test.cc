#include "cli/wildcard.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct Want {
  std::string text;
  bool literal;
  bool operator==(const Want&) const = default;
};

std::vector<Want> split(std::string_view line) {
  std::vector<Want> out;
  for (const CommandArg& a : splitCommandLine(line)) out.push_back({a.text, a.literal});
  return out;
}

void PrintTo(const Want& w, std::ostream* os) { *os << "[" << w.text << "]" << (w.literal ? "L" : ""); }

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<Want> want;
  } cases[] = {
      {"q", {}},
      {"q   ", {}},
      {"q a b", {{"a", false}, {"b", false}}},
      {"q  a\t\tb  ", {{"a", false}, {"b", false}}},
      // The program name: quotes group, backslashes are only separators.
      {"\"C:\\Program Files\\q.exe\" pal.kcf *.cel", {{"pal.kcf", false}, {"*.cel", false}}},
      {"C:\\dir\\q.exe\\\" x\" y", {{"y", false}}},
      {"\"q x.exe\"a b", {{"b", false}}},
      {"q pics\\*.cel", {{"pics\\*.cel", false}}},
      {"q \"pics\\*.cel\"", {{"pics\\*.cel", true}}},
      {"q \"a b\" c", {{"a b", true}, {"c", false}}},
      {"q ab\"c d\"e", {{"abc de", true}}},
      {"q pics\\\\\"*\".cel", {{"pics\\*.cel", true}}},
      {"q pics\\\"*\".cel", {{"pics\"*.cel", true}}},
      // Backslashes: literal unless they precede a quote.
      {"q a\\\\b c:\\dir\\", {{"a\\\\b", false}, {"c:\\dir\\", false}}},
      {"q a\\\"b", {{"a\"b", true}}},
      {"q a\\\\\\\"b", {{"a\\\"b", true}}},
      {"q a\\\\\"b c\"", {{"a\\b c", true}}},
      {"q \"c:\\dir\\\\\" next", {{"c:\\dir\\", true}, {"next", false}}},
      {"q \\\\\\\\\"x y\"", {{"\\\\x y", true}}},
      // Doubled quotes inside quoting give one quote and stay quoted.
      {"q \"a\"\"b\"", {{"a\"b", true}}},
      {"q \"a\"\" b\" c", {{"a\" b", true}, {"c", false}}},
      {"q \"\"\"\"", {{"\"", true}}},
      // Empty and unterminated quoting.
      {"q \"\" x", {{"", true}, {"x", false}}},
      {"q x \"", {{"x", false}, {"", true}}},
      {"q \"open to the end  ", {{"open to the end  ", true}}},
      // UTF-8 passes through byte for byte.
      {"q été\\*.cel", {{"été\\*.cel", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.want) << c.line;
}

TEST(MatchWildcard, StarQuestionMarkAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  } cases[] = {
      {"*.cel", "a.cel", true},
      {"*.cel", "A.CEL", true},
      {"*.cel", ".cel", true},
      {"*.cel", "a.celx", false},
      {"*.cel", "a.cel.bak", false},
      {"*.cel", "a.b.cel", true},
      {"*.cel", "cel", false},
      {"?.cel", "a.cel", true},
      {"?.cel", "ab.cel", false},
      {"?.cel", ".cel", false},
      {"*", "anything at all", true},
      {"**", "x", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "acb", false},
      {"a*b*c", "aXbYcZ", false},
      {"*ab", "aab", true},
      {"*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"p?l.kcf", "PAL.KCF", true},
      {"pal.kcf", "pal.kcfx", false},
      {"pal.kcf", "pal.kc", false},
      // Brackets and other shell syntax mean nothing here.
      {"[a].cel", "a.cel", false},
      {"[a].cel", "[A].CEL", true},
      // A '?' is one character, however many bytes it takes (source is UTF-8).
      {"?t?.cel", "été.cel", true},
      {"??.cel", "é.cel", false},
      {"?.cel", "🎨.cel", true},
      // Letters beyond ASCII compare ignoring case too.
      {"ÉTÉ*.cel", "été 2.cel", true},
      {"łódź.cel", "ŁÓDŹ.CEL", true},
      {"λόγος", "ΛΌΓΟΣ", true},
      {"ёлка*", "ЁЛКА.cel", true},
      {"ÿ", "Ÿ", true},
      {"straße", "STRASSE", false},  // ß has no one-letter capital
      {"é", "e", false},
      // Malformed bytes are characters of their own, equal only to themselves.
      {"?.cel", "\xE9.cel", true},
      {"\xE9.cel", "\xC9.cel", false},
      {"\xE9.cel", "\xE9.cel", true},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchWildcard(c.pattern, c.name), c.want) << c.pattern << " / " << c.name;
  }
}

// A pretend file system: what each directory part lists, in listing order,
// and which directory parts were asked for.
std::map<std::string, std::vector<DirEntry>> fakeDirs;
std::vector<std::string> listed;

int fakeList(const std::string& dir, std::vector<DirEntry>& entries) {
  listed.push_back(dir);
  auto it = fakeDirs.find(dir);
  if (it == fakeDirs.end()) return 1;
  entries = it->second;
  return 0;
}

DirEntry file(const char* name) { return {name, false, false, false}; }

class ExpandWildcards : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<DirEntry> pics = {
        file("b.cel"),
        file("a.CEL"),
        {"h.cel", true, false, false},
        {"s.cel", false, true, false},
        {"d.cel", false, false, true},
        {"hs.cel", true, true, false},
        file("c.txt"),
        file("long.celx"),
    };
    fakeDirs = {
        {"", {{".", false, false, true}, {"..", false, false, true}, file("pal.kcf"),
              {"old.kcf", true, false, false}, file("top.cel")}},
        {"pics\\", pics},
        {"pics/", pics},
        {"C:", {file("x.cel")}},
        {"empty\\", {}},
    };
    listed.clear();
  }
};

TEST_F(ExpandWildcards, PatternsBecomeOrdinaryFilesInListingOrder) {
  using Args = std::vector<std::string>;
  struct Case {
    std::vector<CommandArg> in;
    Args want;
  } cases[] = {
      {{{"pal.kcf"}, {"pics\\*.cel"}}, {"pal.kcf", "pics\\b.cel", "pics\\a.CEL"}},
      {{{"*.kcf"}, {"pics\\a.cel"}}, {"pal.kcf", "pics\\a.cel"}},
      {{{"pics/*.cel"}}, {"pics/b.cel", "pics/a.CEL"}},
      {{{"pics\\?.cel"}}, {"pics\\b.cel", "pics\\a.CEL"}},
      {{{"pics\\*"}}, {"pics\\b.cel", "pics\\a.CEL", "pics\\c.txt", "pics\\long.celx"}},
      {{{"*"}}, {"pal.kcf", "top.cel"}},
      {{{"C:*.cel"}}, {"C:x.cel"}},
      {{{"pics\\*.cel"}, {"pics\\*.cel"}}, {"pics\\b.cel", "pics\\a.CEL", "pics\\b.cel", "pics\\a.CEL"}},
      // Left as typed: no match, an empty or missing directory, quoting.
      {{{"pics\\*.zzz"}, {"pics\\h.cel"}}, {"pics\\*.zzz", "pics\\h.cel"}},
      {{{"pics\\h*"}}, {"pics\\h*"}},
      {{{"pics\\d.ce?"}}, {"pics\\d.ce?"}},
      {{{"empty\\*.cel"}, {"nowhere\\*.cel"}}, {"empty\\*.cel", "nowhere\\*.cel"}},
      {{{"pics\\*.cel", true}, {"*.kcf", true}}, {"pics\\*.cel", "*.kcf"}},
      {{{"", true}}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandWildcards(c.in, fakeList), c.want) << c.in[0].text;
  }
}

TEST_F(ExpandWildcards, ListsOnlyForUnquotedPatternsInTheLastComponent) {
  std::vector<CommandArg> args = {{"pal.kcf"}, {"a?.cel", true}, {"p*\\a.cel"}, {"pics\\a.cel"},
                                  {"C:*.cel"}, {"pics\\*.c?l"}};
  EXPECT_EQ(expandWildcards(args, fakeList),
            (std::vector<std::string>{"pal.kcf", "a?.cel", "p*\\a.cel", "pics\\a.cel", "C:x.cel",
                                      "pics\\b.cel", "pics\\a.CEL"}));
  EXPECT_EQ(listed, (std::vector<std::string>{"C:", "pics\\"}));
}

TEST_F(ExpandWildcards, FromARawCommandLine) {
  EXPECT_EQ(expandWildcards(splitCommandLine("\"C:\\q\\quilter.exe\" p?l.kcf \"pics\\*.cel\" "
                                             "pics\\*.cel pics\\\\\\\"*.cel top.cel"),
                            fakeList),
            (std::vector<std::string>{"pal.kcf", "pics\\*.cel", "pics\\b.cel", "pics\\a.CEL",
                                      "pics\\\"*.cel", "top.cel"}));
}

}  // namespace
