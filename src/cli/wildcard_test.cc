#include "cli/wildcard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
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
      // Quotes around a folder part leave a wildcard after them free; one
      // inside quotes, or beside an escaped quote, is never expanded.
      {"q \"my pics\"\\*.cel", {{"my pics\\*.cel", false}}},
      {"q C:\\space\\\\\"my pics\"\\*.cel", {{"C:\\space\\my pics\\*.cel", false}}},
      // A single backslash before a quote that a later one closes is a
      // folder separator there (no name holds a quote); otherwise it
      // escapes the quote, as the C runtime reads it.
      {"q C:\\space\\\"my pics\"\\*.cel", {{"C:\\space\\my pics\\*.cel", false}}},
      {"q \\\"my pics\"", {{"\\my pics", false}}},
      {"q a\\\"b c\" d", {{"a\\b c", false}, {"d", false}}},
      {"q a\\\"b\\\" c", {{"a\"b\"", true}, {"c", false}}},
      {"q a\\\"b \"c\\\"", {{"a\\b c\"", true}}},
      {"q \"a\"*\"b\"", {{"a*b", false}}},
      {"q \"my pics\\*\".cel", {{"my pics\\*.cel", true}}},
      {"q \"my pics\"\\\\\"?\".cel", {{"my pics\\?.cel", true}}},
      {"q a\\\"b*.cel", {{"a\"b*.cel", true}}},
      {"q \"a b\" c", {{"a b", false}, {"c", false}}},
      {"q ab\"c d\"e", {{"abc de", false}}},
      {"q pics\\\\\"*\".cel", {{"pics\\*.cel", true}}},
      {"q pics\\\"*\".cel", {{"pics\\*.cel", true}}},
      // Backslashes: literal unless they precede a quote.
      {"q a\\\\b c:\\dir\\", {{"a\\\\b", false}, {"c:\\dir\\", false}}},
      {"q a\\\"b", {{"a\"b", true}}},
      {"q a\\\\\\\"b", {{"a\\\"b", true}}},
      {"q a\\\\\"b c\"", {{"a\\b c", false}}},
      {"q \"c:\\dir\\\\\" next", {{"c:\\dir\\", false}, {"next", false}}},
      {"q \\\\\\\\\"x y\"", {{"\\\\x y", false}}},
      // Doubled quotes inside quoting give one quote and stay quoted.
      {"q \"a\"\"b\"", {{"a\"b", false}}},
      {"q \"a\"\" b\" c", {{"a\" b", false}, {"c", false}}},
      {"q \"\"\"\"", {{"\"", false}}},
      // Empty and unterminated quoting.
      {"q \"\" x", {{"", false}, {"x", false}}},
      {"q x \"", {{"x", false}, {"", false}}},
      {"q \"open to the end  ", {{"open to the end  ", false}}},
      // A line that ends in a quote, however it is escaped, ends the split.
      {"q a\"", {{"a", false}}},
      {"q a\\\"", {{"a\"", true}}},
      {"q a\\\\\"", {{"a\\", false}}},
      {"q \"a\"\"", {{"a\"", false}}},
      {"q \\\"", {{"\"", true}}},
      {"\"q", {}},
      {"\"q\"", {}},
      // UTF-8 passes through byte for byte.
      {"q été\\*.cel", {{"été\\*.cel", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.line), c.want) << c.line;
}

// A pattern, a name, and whether the one should match the other.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool want;
};

void expectMatches(std::initializer_list<MatchCase> cases, CaseFold fold = portableUpcase) {
  for (const MatchCase& c : cases)
    EXPECT_EQ(matchWildcard(c.pattern, c.name, fold), c.want) << c.pattern << " / " << c.name;
}

TEST(MatchWildcard, StarQuestionMarkAndCase) {
  expectMatches({
      {"*.cel", "a.cel", true},
      {"*.cel", "A.CEL", true},
      {"*.cel", ".cel", true},
      {"*.cel", "a.celx", false},
      {"*.cel", "a.cel.bak", false},
      {"*.cel", "a.b.cel", true},
      {"*.cel", "cel", false},
      {"?.cel", "a.cel", true},
      {"?.cel", "ab.cel", false},
      {"?.cel", ".cel", true},  // '?' matches nothing just before a dot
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
      {"?x.cel", "éx.cel", true},
      {"??x.cel", "éx.cel", false},
      // ... but a character outside the Basic Multilingual Plane is two
      // UTF-16 units, as the file search counts them.
      {"?.cel", "🎨.cel", false},
      {"??.cel", "🎨.cel", true},
      {"a??.cel", "a😀.cel", true},
      {"a?.cel", "a😀.cel", false},
      {"*😀*", "x😀y", true},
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
  });
}

TEST(MatchWildcard, AsTheWindowsFileSearchReadsDotsAndQuestionMarks) {
  expectMatches({
      // "*.*" is every name, extension or not.
      {"*.*", "noext", true},
      {"*.*", "a.cel", true},
      {"*.*", "a.b.cel", true},
      {"*.*", ".cel", true},
      {"*.*", "a.", true},
      // "*." is every name without an extension: '*' before a dot stops at
      // the name's last dot, and a final dot also matches the end.
      {"*.", "noext", true},
      {"*.", "a.", true},
      {"*.", "a.cel", false},
      {"*.", ".cel", false},
      {"*.", "a.b.", true},
      {"a*.", "abc", true},
      {"a*.", "bc", false},
      {"a.", "a", true},
      {"a.", "ab", false},
      {"a.*", "a", true},
      {"a.*", "a.cel", true},
      {"a.*", "ab", false},
      {"*.b*", "a.b.c", true},
      {"*x.c", "ax.bx.c", true},
      // No short 8.3 names: an extension of four letters is not one of three.
      {"*.cel", "a.cell", false},
      {"*.cel", "picture.celx", false},
      {"*.cel", "a.cel.", false},
      // '?' is one character other than a dot, or nothing before a dot or
      // at the end; so is each '?' of a run there.
      {"a?.cel", "a.cel", true},
      {"a??.cel", "a.cel", true},
      {"a??.cel", "ab.cel", true},
      {"a?.cel", "abc.cel", false},
      {"a?", "a", true},
      {"a?b", "a.b", false},
      {"a?b", "ab", false},
      {"a?-b", "a-b", false},  // only a dot lets '?' match nothing inside a name
      {"a? b", "a b", false},
      {"a.?", "a", true},
      {"a.?", "a.b", true},
      {"a.?", "a.bc", false},
      {"*.?", "x.tx", false},
      {"*.c?l", "a.cl", false},
      {"*.c?l", "a.cxl", true},
      {"x.?*", "x", true},
  });
}

TEST(MatchWildcard, LettersAndCharactersBeyondAscii) {
  expectMatches({
      // Latin-1, Latin Extended-A and Greek pairs, either side typed.
      {"ø*.cel", "Ø1.cel", true},
      {"Ø*.cel", "ø1.cel", true},
      {"ą.cel", "Ą.CEL", true},
      {"Ą.cel", "ą.cel", true},
      {"ĵ*", "Ĵ2.cel", true},
      {"Ĵ*", "ĵ2.cel", true},
      {"έ*", "Έ.cel", true},
      {"Έ*", "έ.cel", true},
      {"ί?", "Ίx", true},
      {"Ί?", "ίx", true},
      {"άέήίόύώ", "ΆΈΉΊΌΎΏ", true},
      // Basic Cyrillic at both ends of both ranges.
      {"аяѐџ", "АЯЀЏ", true},
      {"АЯЀЏ", "аяѐџ", true},
      {"ΆΈΉΊΌΎΏ", "άέήίόύώ", true},
      // Letters that only look alike or differ by an accent.
      {"ø", "o", false},
      {"ą", "a", false},
      {"ĵ", "j", false},
      {"ί", "ι", false},
      {"έ", "ε", false},
      // A '?' takes a three-byte character whole.
      {"?x", "€x", true},
      {"??x", "€x", false},
      {"€?x", "€कx", true},
      {"?क", "€क", true},
      {"x?y", "x€€y", false},
      {"x??y", "x€कy", true},
      // The last characters before the surrogates, after them and of the
      // Basic Multilingual Plane are one unit each; the first and the last
      // beyond it two.
      {"?", "\xED\x9F\xBF", true},
      {"?", "\xEE\x80\x80", true},
      {"?", "\xEF\xBF\xBF", true},
      {"?", "\xF0\x90\x80\x80", false},
      {"??", "\xF0\x90\x80\x80", true},
      {"?", "\xF4\x8F\xBF\xBF", false},
      {"??", "\xF4\x8F\xBF\xBF", true},
  });
}

TEST(MatchWildcard, MalformedBytesAreCharactersOfTheirOwn) {
  expectMatches({
      // A stray continuation byte: one character, equal only to itself.
      {"a?b", "a\x80" "b", true},
      {"a?b", "a\x80\x80" "b", false},
      {"a??b", "a\x80\x80" "b", true},
      {"a\x80" "b", "a\x80" "b", true},
      {"a\x80" "b", "a\x81" "b", false},
      // Overlong forms of 'A' (two, three and four bytes): each byte is a
      // character, and none is the letter.
      {"?x", "\xC1\x81x", false},
      {"??x", "\xC1\x81x", true},
      {"?x", "\xE0\x81\x81x", false},
      {"???x", "\xE0\x81\x81x", true},
      {"?x", "\xF0\x80\x81\x81x", false},
      {"????x", "\xF0\x80\x81\x81x", true},
      {"A", "\xC1\x81", false},
      {"a*", "\xE0\x81\x81", false},
      // Surrogates (U+D800, U+DFFF) are not characters either.
      {"?x", "\xED\xA0\x80x", false},
      {"???x", "\xED\xA0\x80x", true},
      {"?x", "\xED\xBF\xBFx", false},
      // Nor values past U+10FFFF, from a lead byte of F4 or above.
      {"?x", "\xF4\x90\x80\x80x", false},
      {"????x", "\xF4\x90\x80\x80x", true},
      {"?x", "\xF5\x80\x80\x80x", false},
      {"?x", "\xF8\x90\x80\x80x", false},
      {"?x", "\xFF\x90\x80\x80x", false},
      // A sequence cut short, inside the name or at its end.
      {"?x", "\xE2\x82x", false},
      {"??x", "\xE2\x82x", true},
      {"x?", "x\xE2\x82", false},
      {"x*", "x\xE2\x82", true},
      // A malformed byte never folds: 0xE9 alone is not 'é', nor 0xC9.
      {"\xE9", "\xC9", false},
      {"é", "\xE9", false},
  });
}

// Every character its own: matching that honours case.
char32_t noFold(char32_t c) { return c; }

TEST(MatchWildcard, FoldsWithTheGivenCaseMapping) {
  EXPECT_TRUE(matchWildcard("*.cel", "A.CEL", portableUpcase));
  EXPECT_FALSE(matchWildcard("*.cel", "A.CEL", noFold));
  EXPECT_TRUE(matchWildcard("a*.cel", "ab.cel", noFold));
  EXPECT_FALSE(matchWildcard("Ѣ*", "ѣ2", portableUpcase));  // the table has no Old Cyrillic
}

#ifdef _WIN32
TEST(SystemUpcase, TheFileSystemsSimpleUpperCasing) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'a', U'A'}, {U'A', U'A'}, {U'1', U'1'}, {U'ø', U'Ø'}, {U'ÿ', U'Ÿ'},
      {U'ѣ', U'Ѣ'},  // Old Cyrillic yat
      {U'ա', U'Ա'},  // Armenian
      {U'ａ', U'Ａ'},  // full-width Latin
      {U'ǆ', U'Ǆ'},  // a digraph: the capital, not the title-case ǅ
      {U'ǅ', U'ǅ'},
      {U'Ѣ', U'Ѣ'},
      // Simple mappings only: ß, the dotless ı and final ς stay.
      {U'ß', U'ß'}, {U'ı', U'ı'}, {U'ς', U'ς'},
      // Outside the Basic Multilingual Plane the file system compares
      // UTF-16 units, which have no case: Deseret 𐐨 stays.
      {U'𐐨', U'𐐨'},
      {0x1100E9, 0x1100E9},  // a malformed byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(systemUpcase(c.in)), static_cast<std::uint32_t>(c.want))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
  expectMatches({{"Ѣ*.cel", "ѣ2.cel", true}, {"ѣ*.cel", "Ѣ2.cel", true},
                 {"Ա*.cel", "ա2.cel", true}, {"Ａ*.cel", "ａ2.cel", true},
                 {"Ǆ*.cel", "ǆ2.cel", true}, {"ǅ*.cel", "ǆ2.cel", false},
                 {"𐐀*.cel", "𐐨2.cel", false}, {"𐐀*.cel", "𐐀2.cel", true}},
                systemUpcase);
}
#endif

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
        {"mixed\\", {file("a.cel"), file("noext"), file("a.cell"), file("b.c.cel"), file("dot."),
                      file("y.txt")}},
        {"\\\\?\\C:\\pics\\", {file("x.cel"), file("y.txt")}},
        {"\\\\.\\C:\\pics\\", {file("x.cel"), file("y.txt")}},
        {"//?/C:/pics/", {file("x.cel"), file("y.txt")}},
        {"\\\\?\\UNC\\srv\\share\\", {file("x.cel")}},
        {"my pics\\", {file("m.cel"), file("n.txt")}},
        {"C:\\space\\my pics\\", {file("s.cel")}},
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
      // As the Windows file search reads "*.*", "*." and "?".
      {{{"mixed\\*.*"}},
       {"mixed\\a.cel", "mixed\\noext", "mixed\\a.cell", "mixed\\b.c.cel", "mixed\\dot.",
        "mixed\\y.txt"}},
      {{{"mixed\\*."}}, {"mixed\\noext", "mixed\\dot."}},
      {{{"mixed\\*.cel"}}, {"mixed\\a.cel", "mixed\\b.c.cel"}},
      {{{"mixed\\a?.cel"}}, {"mixed\\a.cel"}},
      {{{"mixed\\noext?"}, {"mixed\\noext.*"}}, {"mixed\\noext", "mixed\\noext"}},
      // A "\\?\" or "\\.\" prefix is part of the folder, in either slash.
      {{{"\\\\?\\C:\\pics\\*.cel"}}, {"\\\\?\\C:\\pics\\x.cel"}},
      {{{"\\\\.\\C:\\pics\\*.*"}}, {"\\\\.\\C:\\pics\\x.cel", "\\\\.\\C:\\pics\\y.txt"}},
      {{{"//?/C:/pics/?.cel"}}, {"//?/C:/pics/x.cel"}},
      {{{"\\\\?\\UNC\\srv\\share\\*"}}, {"\\\\?\\UNC\\srv\\share\\x.cel"}},
      // Left as typed: no match, an empty or missing directory, quoting.
      {{{"pics\\*.zzz"}, {"pics\\h.cel"}}, {"pics\\*.zzz", "pics\\h.cel"}},
      {{{"pics\\h*"}}, {"pics\\h*"}},
      {{{"pics\\d.ce?"}}, {"pics\\d.ce?"}},
      {{{"empty\\*.cel"}, {"nowhere\\*.cel"}}, {"empty\\*.cel", "nowhere\\*.cel"}},
      {{{"pics\\*.cel", true}, {"*.kcf", true}}, {"pics\\*.cel", "*.kcf"}},
      {{{"", true}}, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandWildcards(c.in, fakeList, portableUpcase), c.want) << c.in[0].text;
  }
}

TEST_F(ExpandWildcards, ListsOnlyForUnquotedPatternsInTheLastComponent) {
  std::vector<CommandArg> args = {{"pal.kcf"}, {"a?.cel", true}, {"p*\\a.cel"}, {"pics\\a.cel"},
                                  {"C:*.cel"}, {"pics\\*.c?l"}, {"\\\\?\\C:\\p?cs\\*.cel"},
                                  {"\\\\?\\C:\\pics\\x.cel"}, {"\\\\?\\C:\\pics\\*.cel"}};
  EXPECT_EQ(expandWildcards(args, fakeList, portableUpcase),
            (std::vector<std::string>{"pal.kcf", "a?.cel", "p*\\a.cel", "pics\\a.cel", "C:x.cel",
                                      "pics\\b.cel", "pics\\a.CEL", "\\\\?\\C:\\p?cs\\*.cel",
                                      "\\\\?\\C:\\pics\\x.cel", "\\\\?\\C:\\pics\\x.cel"}));
  EXPECT_EQ(listed, (std::vector<std::string>{"C:", "pics\\", "\\\\?\\C:\\pics\\"}));
}

TEST_F(ExpandWildcards, FromARawCommandLine) {
  EXPECT_EQ(expandWildcards(splitCommandLine("\"C:\\q\\quilter.exe\" p?l.kcf \"pics\\*.cel\" "
                                             "pics\\*.cel pics\\\\\\\"*.cel top.cel"),
                            fakeList, portableUpcase),
            (std::vector<std::string>{"pal.kcf", "pics\\*.cel", "pics\\b.cel", "pics\\a.CEL",
                                      "pics\\\"*.cel", "top.cel"}));
}

TEST_F(ExpandWildcards, AQuotedFolderPartLeavesTheWildcardAfterItFree) {
  EXPECT_EQ(expandWildcards(splitCommandLine("q \"my pics\"\\*.cel C:\\space\\\\\"my pics\"\\*.cel "
                                             "\"my pics\\*\".cel \"my pics\\*.cel\""),
                            fakeList, portableUpcase),
            (std::vector<std::string>{"my pics\\m.cel", "C:\\space\\my pics\\s.cel",
                                      "my pics\\*.cel", "my pics\\*.cel"}));
}

std::vector<std::string> noted;
void note(const std::string& name) { noted.push_back(name); }

TEST_F(ExpandWildcards, TellsEachNameAListingPutIn) {
  noted.clear();
  EXPECT_EQ(expandWildcards({{"pal.kcf"}, {"pics\\?.cel"}, {"top.cel"}, {"*.zzz"}}, fakeList,
                            portableUpcase, note),
            (std::vector<std::string>{"pal.kcf", "pics\\b.cel", "pics\\a.CEL", "top.cel", "*.zzz"}));
  EXPECT_EQ(noted, (std::vector<std::string>{"pics\\b.cel", "pics\\a.CEL"}));
}

TEST_F(ExpandWildcards, MatchesWithTheGivenCaseFolding) {
  EXPECT_EQ(expandWildcards({{"pics\\*.cel"}}, fakeList, noFold),
            (std::vector<std::string>{"pics\\b.cel"}));
  EXPECT_EQ(expandWildcards({{"pics\\*.CEL"}}, fakeList, noFold),
            (std::vector<std::string>{"pics\\a.CEL"}));
}

}  // namespace
