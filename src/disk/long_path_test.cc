#include "disk/long_path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "disk/disk.h"

namespace {

// D: has a current directory of its own, E: has none.
std::string driveDirs(char drive) { return drive == 'D' ? "D:\\ddir\\sub\\" : ""; }

TEST(LongPathForm, ResolvesAsWindowsDoesAndKeepsNamesExactly) {
  struct Case {
    const char* name;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"a.cel", "C:\\work", "\\\\?\\C:\\work\\a.cel"},
      {"pics\\a.cel", "C:\\work\\", "\\\\?\\C:\\work\\pics\\a.cel"},
      {"pics/sub\\\\a.cel", "C:\\work", "\\\\?\\C:\\work\\pics\\sub\\a.cel"},
      {"C:/x//y/", "Z:\\", "\\\\?\\C:\\x\\y\\"},
      {"C:\\x\\a.cel", "C:\\work", "\\\\?\\C:\\x\\a.cel"},
      // Dot folders, and ".." that cannot climb above the root.
      {"..\\a.cel", "C:\\work\\dir", "\\\\?\\C:\\work\\a.cel"},
      {"./pics/../a.cel", "C:\\work", "\\\\?\\C:\\work\\a.cel"},
      {"..\\..\\..\\..\\a.cel", "C:\\work", "\\\\?\\C:\\a.cel"},
      {".", "C:\\work", "\\\\?\\C:\\work"},
      {"..", "C:\\work", "\\\\?\\C:\\"},
      {"C:\\..", "Z:\\", "\\\\?\\C:\\"},
      // Drive-relative names: the current directory when it is on that
      // drive, that drive's own one, else its root.
      {"C:a.cel", "C:\\work", "\\\\?\\C:\\work\\a.cel"},
      {"c:a.cel", "C:\\work", "\\\\?\\C:\\work\\a.cel"},
      {"z:a.cel", "Z:\\w", "\\\\?\\Z:\\w\\a.cel"},
      {"D:a.cel", "C:\\work", "\\\\?\\D:\\ddir\\sub\\a.cel"},
      {"d:..\\a.cel", "C:\\work", "\\\\?\\D:\\ddir\\a.cel"},
      {"E:a.cel", "C:\\work", "\\\\?\\E:\\a.cel"},
      {"C:", "C:\\work", "\\\\?\\C:\\work"},
      {"E:", "C:\\work", "\\\\?\\E:\\"},
      // Rooted: the root of the current directory's drive or share.
      {"\\x\\a.cel", "C:\\work", "\\\\?\\C:\\x\\a.cel"},
      {"/a.cel", "\\\\srv\\share\\dir", "\\\\?\\UNC\\srv\\share\\a.cel"},
      // UNC names: ".." stops at the share.
      {"\\\\server\\share\\x", "C:\\work", "\\\\?\\UNC\\server\\share\\x"},
      {"//server/share/x/../y", "C:\\work", "\\\\?\\UNC\\server\\share\\y"},
      {"\\\\server\\share\\..\\..\\x", "C:\\work", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\s\\share\\x", "C:\\work", "\\\\?\\UNC\\s\\share\\x"},
      {"\\\\-\\share\\x", "C:\\work", "\\\\?\\UNC\\-\\share\\x"},
      {"a.cel", "\\\\srv\\share\\dir", "\\\\?\\UNC\\srv\\share\\dir\\a.cel"},
      // Names already prefixed stay as they are; "\\.\" ones are resolved.
      {"\\\\?\\C:\\a\\..\\b. ", "Z:\\", "\\\\?\\C:\\a\\..\\b. "},
      {"\\\\?\\UNC\\srv\\share\\x", "Z:\\", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\.\\C:\\a\\..\\b", "Z:\\", "\\\\?\\C:\\b"},
      {"//?/C:/a/../b", "Z:\\", "\\\\?\\C:\\b"},
      {"\\\\.\\pipe\\x", "Z:\\", "\\\\?\\pipe\\x"},
      {"a.cel", "\\\\?\\C:\\long", "\\\\?\\C:\\long\\a.cel"},
      {"..\\a.cel", "\\\\?\\UNC\\srv\\share\\d", "\\\\?\\UNC\\srv\\share\\a.cel"},
      {"..\\..\\a.cel", "\\\\?\\C:\\long", "\\\\?\\C:\\a.cel"},
      {"..\\..\\..\\a.cel", "\\\\?\\UNC\\srv\\share\\d", "\\\\?\\UNC\\srv\\share\\a.cel"},
      {"a.cel", "\\\\.\\C:\\dir", "\\\\?\\C:\\dir\\a.cel"},
      {"a.cel", "\\\\?\\Volume{1}\\dir", "\\\\?\\Volume{1}\\dir\\a.cel"},
      {"\\\\.", "Z:\\", "\\\\?\\"},
      // Trailing dots and spaces are part of the name (a listing returns
      // them), as are names of three dots.
      {"d.cel.", "C:\\w", "\\\\?\\C:\\w\\d.cel."},
      {"c.cel ", "C:\\w", "\\\\?\\C:\\w\\c.cel "},
      {"a.\\b", "C:\\w", "\\\\?\\C:\\w\\a.\\b"},
      {"...\\b", "C:\\w", "\\\\?\\C:\\w\\...\\b"},
      // DOS device names in any folder, with any extension, stay devices.
      {"nul", "C:\\w", "\\\\.\\nul"},
      {"pics\\CON.cel", "C:\\w", "\\\\.\\CON"},
      {"C:\\dir\\com1", "C:\\w", "\\\\.\\com1"},
      {"C:lpt9.x", "C:\\w", "\\\\.\\lpt9"},
      {"nul .cel", "C:\\w", "\\\\.\\nul"},
      {"conin$", "C:\\w", "\\\\.\\conin$"},
      {"com0", "C:\\w", "\\\\?\\C:\\w\\com0"},
      {"auxx.cel", "C:\\w", "\\\\?\\C:\\w\\auxx.cel"},
      {"mul.cel", "C:\\w", "\\\\?\\C:\\w\\mul.cel"},
      {"lpt", "C:\\w", "\\\\?\\C:\\w\\lpt"},
      {"nul\\a.cel", "C:\\w", "\\\\?\\C:\\w\\nul\\a.cel"},
      {"\\\\srv\\share\\nul", "C:\\w", "\\\\?\\UNC\\srv\\share\\nul"},
      // Names beyond ASCII pass through byte for byte.
      {"été\\łódź.cel", "C:\\работа", "\\\\?\\C:\\работа\\été\\łódź.cel"},
      {"", "C:\\w", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(longPathForm(c.name, c.cwd, driveDirs), c.want) << c.name << " in " << c.cwd;
  }
}

TEST(LongPathForm, EveryDosDeviceNameStaysADevice) {
  const char* devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",   "COM3",   "COM4",
                           "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1",   "LPT2",   "LPT3",
                           "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",   "CONIN$", "CONOUT$"};
  for (std::string device : devices) {
    EXPECT_EQ(longPathForm("pics\\" + device + ".cel", "C:\\w", driveDirs), "\\\\.\\" + device);
    std::string lower = device;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    EXPECT_EQ(longPathForm(lower, "C:\\w", driveDirs), "\\\\.\\" + lower);
    // One letter more or less is an ordinary name.
    EXPECT_EQ(longPathForm(device + "0", "C:\\w", driveDirs), "\\\\?\\C:\\w\\" + device + "0");
  }
}

#ifdef _WIN32
std::wstring utf16(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

// The system's own resolution, in the long form: what longPathForm must
// give for every name whose components keep their trailing characters.
std::string systemForm(const std::string& name) {
  std::wstring w = utf16(name);
  wchar_t out[2048];
  DWORD n = GetFullPathNameW(w.c_str(), 2048, out, nullptr);
  std::string full = n == 0 || n >= 2048 ? std::string("(fails)") : narrow(std::wstring(out, n).c_str());
  if (full.rfind("\\\\?\\", 0) == 0) return full;
  if (full.rfind("\\\\.\\", 0) == 0) {
    // A typed "\\.\" name is resolved into the long form; a device stays one.
    bool typedDevice = name.size() >= 3 && (name[2] == '.' || name[2] == '?');
    return typedDevice ? "\\\\?\\" + full.substr(4) : full;
  }
  if (full.rfind("\\\\", 0) == 0) return "\\\\?\\UNC\\" + full.substr(2);
  return "\\\\?\\" + full;
}

TEST(LongPathForm, MatchesTheSystemsFullPath) {
  // The "=D:" variable is where the system keeps D:'s current directory.
  ASSERT_TRUE(SetEnvironmentVariableW(L"=D:", L"D:\\ddir\\sub"));
  const char* names[] = {
      "a.cel", "pics\\a.cel", "pics/sub\\\\a.cel", "..\\a.cel", "./pics/../a.cel",
      "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\a.cel", ".", "..", "C:\\x\\..\\..\\y", "C:a.cel",
      "D:a.cel", "d:..\\a.cel", "\\x\\a.cel", "/a.cel", "\\\\server\\share\\x",
      "//server/share/x/../y", "\\\\server\\share\\..\\..\\x", "\\\\.\\C:\\a\\..\\b",
      "//?/C:/a/../b", "\\\\.\\pipe\\x", "nul", "pics\\CON.cel", "C:\\dir\\com1", "nul .cel",
      "com0", "auxx.cel", "nul\\a.cel", "a\\", "C:/x//y/", "été\\łódź.cel", "\\\\.",
      "mul.cel", "lpt", "CONOUT$", "prn.x", "com9", "lpt1", "\\\\s\\share\\x",
  };
  for (const char* name : names) {
    EXPECT_EQ(longPathForm(name), systemForm(name)) << name;
  }
  SetEnvironmentVariableW(L"=D:", nullptr);
}
#endif

}  // namespace
