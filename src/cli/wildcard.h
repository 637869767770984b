// Wildcard arguments as Windows programs expand them: the shell there passes
// the command line on as one string, so splitting it and expanding '*' and
// '?' is the program's own job. Portable, so that it is tested everywhere;
// only the command-line source and the directory listing are per system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "disk/disk.h"

// One argument of a split command line.
struct CommandArg {
  std::string text;      // as the program sees it: quotes and escapes resolved
  // Never expanded: it held a backslash-escaped quote, or a '*' or '?'
  // inside double quotes (no Windows name holds one, so such a pattern
  // could match nothing). Quotes around a folder part alone leave a
  // wildcard after them free.
  bool literal = false;
};

// Splits a raw Windows command line, program name first, into the arguments
// after the program name, by the rules of the Microsoft C runtime: blanks
// separate arguments outside double quotes; 2n backslashes and a quote give
// n backslashes and open or close quoting; 2n+1 backslashes and a quote give
// n backslashes and a literal quote; two quotes inside quoting give one
// literal quote; other backslashes are literal. One exception, because no
// file name holds a quote: outside quoting, a single backslash before a
// quote that a later unescaped quote closes is a folder separator, and the
// quote opens quoting (C:\space\"my pics"\*.cel is C:\space\my pics\*.cel
// with the '*' unquoted). Never fails.
std::vector<CommandArg> splitCommandLine(std::string_view line);

// The upper-case form a name compares by, one character at a time (a value
// past Unicode, which stands for a malformed byte, maps to itself).
using CaseFold = char32_t (*)(char32_t c);

// The Latin, Greek and basic Cyrillic upper-casing of a hand table; any
// other character is its own. Never fails.
char32_t portableUpcase(char32_t c);

#ifdef _WIN32
// The simple upper-casing the file system compares names by, from the
// system's invariant locale. It works on UTF-16 units, so a character
// outside the Basic Multilingual Plane is its own. Never fails.
char32_t systemUpcase(char32_t c);
#endif

// True when the UTF-8 `name` matches `pattern` as the Windows file search
// matches it, UTF-16 unit by unit, letters compared after `fold`: '*'
// stands for any run of units, but before a dot ("*.") only for a run up to
// the name's last dot; '?' stands for one unit other than a dot (so a
// character outside the Basic Multilingual Plane takes two), or for nothing just
// before a dot or at the end ("a?.cel" matches "a.cel"); a dot before a
// wildcard or at the end also matches the end of the name. So "*.*"
// matches every name and "*." every name without an extension. Never fails.
bool matchWildcard(std::string_view pattern, std::string_view name, CaseFold fold);

// Lists a directory part as listDirectory does. Returns 1 when it cannot.
using DirectoryLister = int (*)(const std::string& dir, std::vector<DirEntry>& entries);

// Told each name a listing put into the argument list. Never fails.
using ListedNote = void (*)(const std::string& name);

// The argument list with each pattern replaced by the files it matches: an
// argument that is not literal and holds '*' or '?' in its file-name part
// becomes its directory part followed by each matching name `list` returns
// for that directory part, in listing order, ordinary files only (not
// hidden, system or directories). A "\\?\" or "\\.\" prefix is part of
// the directory, not a wildcard. Never fails: a pattern that matches
// nothing, or whose directory cannot be listed, stays as typed. Each name
// a listing put in is also given to `noteListed`, when there is one.
std::vector<std::string> expandWildcards(const std::vector<CommandArg>& args,
                                         DirectoryLister list, CaseFold fold,
                                         ListedNote noteListed = nullptr);
