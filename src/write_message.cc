#include "write_message.h"

#ifdef _WIN32
#include <windows.h>

#include <string>

void endPictureReport(bool) {}

void writeMessage(const char* bytes, std::size_t n) {
  if (n == 0) return;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(err, &mode)) {
    // A malformed byte becomes U+FFFD, as the console would show it anyway.
    const int len = static_cast<int>(n);
    const int units = MultiByteToWideChar(CP_UTF8, 0, bytes, len, nullptr, 0);
    if (units > 0) {
      std::wstring text(static_cast<std::size_t>(units), L'\0');
      MultiByteToWideChar(CP_UTF8, 0, bytes, len, text.data(), units);
      DWORD written;
      WriteConsoleW(err, text.data(), static_cast<DWORD>(units), &written, nullptr);
      return;
    }
  }
  DWORD written;
  WriteFile(err, bytes, static_cast<DWORD>(n), &written, nullptr);
}
#elif defined(__EMSCRIPTEN__)
#include <emscripten.h>

// In a browser the worker shows the line on the page (web/worker.js).
EM_JS(void, webMessage, (const char* bytes, std::size_t n), { Module.files.message(HEAPU8, bytes, n); });

void writeMessage(const char* bytes, std::size_t n) { webMessage(bytes, n); }

EM_JS(void, webEndPicture, (int converted), { Module.files.endPicture(converted !== 0); });
void endPictureReport(bool converted) { webEndPicture(converted ? 1 : 0); }
#else
#include <cstdio>

// Standard error is unbuffered: one write.
void writeMessage(const char* bytes, std::size_t n) { std::fwrite(bytes, 1, n, stderr); }

void endPictureReport(bool) {}
#endif
