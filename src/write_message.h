// How a message reaches standard error: whole, in one system call, and
// unbuffered, so that lines are never split or held back.
#pragma once

#include <cstddef>

// Writes the `n` UTF-8 bytes at `bytes` to standard error in one call: on
// POSIX systems as they are; on Windows, to a console as UTF-16 in one
// WriteConsoleW (so every console code page shows the names), else the same
// bytes as elsewhere in one WriteFile. A message that cannot be written (a
// closed pipe, no standard error) is lost; that fails nothing.
void writeMessage(const char* bytes, std::size_t n);

// Says that a picture's report is complete, its last line written: in a
// browser the page takes it as the picture's end and result (converted or
// not), rather than reading them from the words; elsewhere nothing.
void endPictureReport(bool converted);
