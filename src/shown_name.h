// How a message shows the name it is about, so that every message stays one
// line and a name cannot write lines or terminal commands of its own, nor
// hide or reorder what it shows.
#pragma once

#include <string>
#include <string_view>

// The name as messages show it. A name that is valid UTF-8 and holds none
// of the characters below is shown exactly as given:
//   - controls: C0 (U+0000-U+001F), DEL (U+007F), C1 (U+0080-U+009F);
//   - characters that show nothing or move the text around them:
//     zero-width ones and direction marks (U+200B-U+200F, U+2060-U+2065,
//     U+FEFF), line and paragraph separators (U+2028, U+2029), and
//     bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//     U+2066-U+2069).
// A name with any of them, or with any byte that is not part of valid UTF-8
// (a lone 0x9B, an overlong or cut-short sequence, a surrogate), or one
// that starts with "$'", is shown as a shell's $'...' string that stands for
// exactly its bytes: each such character or byte is \a \b \t \n \v \f \r or
// a backslash and three octal digits for each of its bytes, a backslash is
// \\ and a single quote \'; every other character is kept. So a shown name
// starting with "$'" is always an escaped one, and any other is the name
// itself. Never fails.
std::string shownName(std::string_view name);
