// How a message shows the name it is about, so that every message stays one
// line and a name cannot write lines or terminal commands of its own.
#pragma once

#include <string>
#include <string_view>

// The name as messages show it. A name without control characters (C0
// 0x00-0x1F, DEL 0x7F, or U+0080-U+009F, whose UTF-8 is 0xC2 0x80-0x9F)
// is shown exactly as given, every other byte kept, valid UTF-8 or not.
// A name with any of them, or one that starts with "$'", is shown as a
// shell's $'...' string that stands for exactly its bytes: each control
// character is \a \b \t \n \v \f \r or a backslash and three octal digits
// (each byte of a U+0080-U+009F on its own), a backslash is \\ and a single
// quote \'. So a shown name starting with "$'" is always an escaped one,
// and any other is the name itself. Never fails.
std::string shownName(std::string_view name);
