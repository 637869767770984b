// Every text the program prints, all on standard error. They are fixed:
// users' scripts and other programs read them, so a change here is a change
// of the program's interface, and the manual lists each one.
#pragma once

#include <cstring>
#include <string>

#include "shown_name.h"
#include "write_message.h"

namespace msg {

constexpr char kUsage[] =
    "Must be in format: quilter <.kcf file> <.cel to convert> ...\n"
    "The .kcf and .cel suffixes must be included.\n";
constexpr char kDone[] = "Done.\n";

// Each of these follows the name it is about: the file name as given, or
// the output name derived from it.
constexpr char kCannotOpen[] = ": Cannot open input file\n";
constexpr char kCannotRead[] = ": Cannot read input file\n";
constexpr char kShortPalette[] = ": shorter than 320 bytes; the colours it lacks are black.\n";
constexpr char kLongPalette[] =
    ": longer than 320 bytes; only its first 320 bytes are read as colours.\n";
constexpr char kNotACel[] = ": not a valid cel picture.\n";
constexpr char kCannotWrite[] = ": not able to write file.\n";
constexpr char kReplacesInput[] = ": output would replace an input file.\n";
constexpr char kEndsEarly[] = ": picture data ends early; missing pixels set to colour 0.\n";
constexpr char kSurplus[] = ": data after the last row ignored.\n";
constexpr char kWrittenTwice[] = ": already written in this run; replaced.\n";
constexpr char kConverted[] = " converted \n";
constexpr char kNotConverted[] = " not converted.\n";

}  // namespace msg

// Prints `name`, as shownName shows it, followed by `text` in one write. A
// message that cannot be written (a closed pipe) is lost; that fails nothing.
inline void say(const char* name, const char* text) {
  const std::string line = shownName(name) + text;
  writeMessage(line.data(), line.size());
}

// Prints `text` alone, as say does.
inline void say(const char* text) { writeMessage(text, std::strlen(text)); }
