#include "disk/long_path.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

#include "disk/disk.h"

namespace {

TEST(LongFormOf, PrefixesTheSystemsFullPath) {
  struct Case {
    const char* full;
    bool typedAsDevice;
    const char* want;
  } cases[] = {
      {"C:\\work\\a.cel", false, "\\\\?\\C:\\work\\a.cel"},
      {"C:\\", false, "\\\\?\\C:\\"},
      {"\\\\server\\share\\x", false, "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\.\\nul", false, "\\\\.\\nul"},
      {"\\\\.\\C:\\b", true, "\\\\?\\C:\\b"},
      {"\\\\.\\pipe\\x", true, "\\\\?\\pipe\\x"},
      {"\\\\.\\", true, "\\\\?\\"},
      {"\\\\?\\C:\\a\\..\\b. ", false, "\\\\?\\C:\\a\\..\\b. "},
      {"C:\\работа\\łódź.cel", false, "\\\\?\\C:\\работа\\łódź.cel"},
      {"", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(longFormOf(c.full, c.typedAsDevice), c.want) << c.full;
}

TEST(WithLeaf, OneSeparatorAndTheNameAsItIs) {
  EXPECT_EQ(withLeaf("\\\\?\\C:\\w", "c.cel "), "\\\\?\\C:\\w\\c.cel ");
  EXPECT_EQ(withLeaf("\\\\?\\C:\\w\\", "CON.cel"), "\\\\?\\C:\\w\\CON.cel");
  EXPECT_EQ(withLeaf("\\\\?\\C:\\", "d.cel."), "\\\\?\\C:\\d.cel.");
}

TEST(DevicePrefixLength, TwoSeparatorsADotOrQuestionMarkAndASeparator) {
  EXPECT_EQ(devicePrefixLength("\\\\?\\C:\\x"), 4u);
  EXPECT_EQ(devicePrefixLength("//./pipe"), 4u);
  EXPECT_EQ(devicePrefixLength("\\\\.\\"), 4u);
  EXPECT_EQ(devicePrefixLength("\\\\."), 0u);
  EXPECT_EQ(devicePrefixLength("\\\\server\\x"), 0u);
  EXPECT_EQ(devicePrefixLength("C:\\x"), 0u);
}

TEST(OnDisk, DrivesVolumesAndSharesButNoDevice) {
  struct Case {
    const char* longForm;
    bool want;
  } cases[] = {
      {"\\\\?\\C:\\work\\a.cel", true},
      {"\\\\?\\z:\\", true},
      {"\\\\?\\C:\\dir\\nul", true},  // a file, not the device, in this form
      {"\\\\?\\Volume{0c3f1a2b-9d4e-11ee-8c90-0242ac120002}\\pics\\a.cel", true},
      {"\\\\?\\UNC\\server\\share\\a.cel", true},
      {"\\\\?\\unc\\server\\share", true},
      {"\\\\?\\UNC\\server\\pipes\\x", true},
      // Devices, as the system named them or as they were typed.
      {"\\\\.\\COM1", false},
      {"\\\\.\\nul", false},
      {"\\\\.\\CONIN$", false},
      {"\\\\?\\COM1", false},
      {"\\\\?\\pipe\\qtest", false},
      {"\\\\?\\MAILSLOT\\x", false},
      {"\\\\?\\GLOBALROOT\\Device\\Serial0", false},
      {"\\\\?\\PhysicalDrive0", false},
      {"\\\\?\\", false},
      // A drive or volume alone is the volume itself, not a file on it.
      {"\\\\?\\C:", false},
      {"\\\\?\\C:x", false},
      {"\\\\?\\Volume{0c3f1a2b-9d4e-11ee-8c90-0242ac120002}", false},
      {"\\\\?\\Volume{0c3f1a2b-9d4e-11ee-8c90-0242ac12000}\\a", false},
      // A server's pipes and mailslots are named as a share.
      {"\\\\?\\UNC\\server\\pipe\\qtest", false},
      {"\\\\?\\UNC\\localhost\\PIPE\\qtest", false},
      {"\\\\?\\UNC\\server\\mailslot\\x", false},
      {"\\\\?\\UNC\\server", false},
      {"\\\\?\\UNC\\server\\", false},
      {"\\\\?\\UNC\\", false},
      // Not a long form at all.
      {"C:\\a.cel", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(onDisk(c.longForm), c.want) << c.longForm;
}

#ifdef _WIN32
// Under wine: names resolved against a real current folder, as the system
// resolves them, and listed names kept as listed.
class LongPathForm : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    root = std::string(temp) + "quilter-long-" + std::to_string(GetCurrentProcessId());
    work = root + "\\work";
    cwd = work + "\\dir";
    ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(work.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(cwd.c_str(), nullptr));
    GetCurrentDirectoryA(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryA(cwd.c_str()));
    // The case tables take the current folder to be on C:.
    ASSERT_EQ(cwd.substr(0, 3), "C:\\");
    // The "=D:" variable is where the system keeps D:'s current directory.
    ASSERT_TRUE(SetEnvironmentVariableW(L"=D:", L"D:\\ddir\\sub"));
  }
  void TearDown() override {
    SetEnvironmentVariableW(L"=D:", nullptr);
    SetCurrentDirectoryA(saved);
    RemoveDirectoryA(cwd.c_str());
    RemoveDirectoryA(work.c_str());
    RemoveDirectoryA(root.c_str());
  }
  std::string root, work, cwd;
  char saved[MAX_PATH];
};

// `want` with "@" for the current folder and "^" for the one above it.
std::string expand(const std::string& want, const std::string& cwd, const std::string& up) {
  std::string out;
  for (char c : want) out += c == '@' ? cwd : c == '^' ? up : std::string(1, c);
  return out;
}

TEST_F(LongPathForm, TypedNamesAsTheSystemResolvesThem) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.cel", "\\\\?\\@\\a.cel"},
      {"pics\\a.cel", "\\\\?\\@\\pics\\a.cel"},
      {"pics/sub\\\\a.cel", "\\\\?\\@\\pics\\sub\\a.cel"},
      {"C:/x//y/", "\\\\?\\C:\\x\\y\\"},
      {"C:\\x\\a.cel", "\\\\?\\C:\\x\\a.cel"},
      // Dot folders, and ".." that cannot climb above the root.
      {"..\\a.cel", "\\\\?\\^\\a.cel"},
      {"./pics/../a.cel", "\\\\?\\@\\a.cel"},
      {"..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\a.cel", "\\\\?\\C:\\a.cel"},
      {".", "\\\\?\\@"},
      {"..", "\\\\?\\^"},
      {"C:\\..", "\\\\?\\C:\\"},
      // Drive-relative names: the current folder when it is on that drive,
      // that drive's own one, else its root.
      {"C:a.cel", "\\\\?\\@\\a.cel"},
      {"c:a.cel", "\\\\?\\@\\a.cel"},
      {"D:a.cel", "\\\\?\\D:\\ddir\\sub\\a.cel"},
      {"d:..\\a.cel", "\\\\?\\D:\\ddir\\a.cel"},
      {"E:a.cel", "\\\\?\\E:\\a.cel"},
      {"E:", "\\\\?\\E:\\"},
      // Rooted: the root of the current folder's drive.
      {"\\x\\a.cel", "\\\\?\\C:\\x\\a.cel"},
      // UNC names: ".." stops at the share.
      {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"//server/share/x/../y", "\\\\?\\UNC\\server\\share\\y"},
      {"\\\\server\\share\\..\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
      {"\\\\s\\share\\x", "\\\\?\\UNC\\s\\share\\x"},
      // Names already prefixed stay as they are; "\\.\" ones are resolved.
      {"\\\\?\\C:\\a\\..\\b. ", "\\\\?\\C:\\a\\..\\b. "},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\.\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"//?/C:/a/../b", "\\\\?\\C:\\b"},
      {"\\\\.\\pipe\\x", "\\\\?\\pipe\\x"},
      {"\\\\.", "\\\\?\\"},
      // Typed, a trailing dot or space goes, as everywhere on Windows.
      {"d.cel.", "\\\\?\\@\\d.cel"},
      {"c.cel ", "\\\\?\\@\\c.cel"},
      // DOS device names as wine reads them, as Windows 10 does: in any
      // folder, with any extension (Windows 11 reads fewer as devices, and
      // this asks the system, so follows it there).
      {"nul", "\\\\.\\nul"},
      {"pics\\CON.cel", "\\\\.\\CON"},
      {"C:\\dir\\com1", "\\\\.\\com1"},
      {"C:lpt9.x", "\\\\.\\lpt9"},
      {"nul .cel", "\\\\.\\nul"},
      {"conin$", "\\\\.\\conin$"},
      {"auxx.cel", "\\\\?\\@\\auxx.cel"},
      {"mul.cel", "\\\\?\\@\\mul.cel"},
      {"lpt", "\\\\?\\@\\lpt"},
      {"nul\\a.cel", "\\\\?\\@\\nul\\a.cel"},
      {"\\\\srv\\share\\nul", "\\\\?\\UNC\\srv\\share\\nul"},
      // Names beyond ASCII pass through byte for byte.
      {"été\\łódź.cel", "\\\\?\\@\\été\\łódź.cel"},
      {"", ""},
  };
  const std::string up = work;
  for (const Case& c : cases)
    EXPECT_EQ(longPathForm(c.name), expand(c.want, cwd, up)) << c.name;
}

TEST_F(LongPathForm, ListedNamesKeepTheirLastComponent) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"d.cel.", "\\\\?\\@\\d.cel."},
      {"c.cel ", "\\\\?\\@\\c.cel "},
      {"pics\\b. .", "\\\\?\\@\\pics\\b. ."},
      {"..\\x.cel.", "\\\\?\\^\\x.cel."},
      {"C:a.cel ", "\\\\?\\@\\a.cel "},
      {"D:x.", "\\\\?\\D:\\ddir\\sub\\x."},
      {"\\\\?\\C:\\p\\e.cel.", "\\\\?\\C:\\p\\e.cel."},
      {"\\\\.\\C:\\p\\..\\e.cel.", "\\\\?\\C:\\e.cel."},
      {"\\\\server\\share\\f.cel ", "\\\\?\\UNC\\server\\share\\f.cel "},
      // The folder part is typed, and resolved as typed names are.
      {"pics.\\g.cel.", "\\\\?\\@\\pics\\g.cel."},
      // A listed name is a file, never a device.
      {"nul.cel", "\\\\?\\@\\nul.cel"},
      {"pics\\CON", "\\\\?\\@\\pics\\CON"},
      {"aux.x.cel", "\\\\?\\@\\aux.x.cel"},
      {"C:\\dir\\COM1.cel", "\\\\?\\C:\\dir\\COM1.cel"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(longPathForm(c.name, true), expand(c.want, cwd, work)) << c.name;
}

TEST_F(LongPathForm, EveryDosDeviceNameIsTheSystemsWhenTypedAndAFileWhenListed) {
  const char* devices[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",   "COM3",   "COM4",
                           "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1",   "LPT2",   "LPT3",
                           "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",   "CONIN$", "CONOUT$"};
  for (std::string device : devices) {
    const std::string name = "pics\\" + device + ".cel";
    EXPECT_EQ(longPathForm(name.c_str()), "\\\\.\\" + device);
    EXPECT_EQ(longPathForm(name.c_str(), true), "\\\\?\\" + cwd + "\\" + name);
    // One letter more is an ordinary name.
    const std::string longer = device + "0";
    EXPECT_EQ(longPathForm(longer.c_str()), "\\\\?\\" + cwd + "\\" + longer);
  }
}

TEST_F(LongPathForm, PastMaxPath) {
  // The system's answer for a drive's folder (and for a name in it) is
  // longer than MAX_PATH, the first buffer tried.
  std::string deep = cwd;
  std::vector<std::string> made;
  while (deep.size() < 400) {
    deep += "\\" + std::string(100, 'x');
    ASSERT_TRUE(CreateDirectoryW(std::wstring(L"\\\\?\\").append(deep.begin(), deep.end()).c_str(),
                                 nullptr));
    made.push_back(deep);
  }
  ASSERT_TRUE(SetCurrentDirectoryW(std::wstring(deep.begin(), deep.end()).c_str()));
  EXPECT_EQ(longPathForm("C:a.cel ", true), "\\\\?\\" + deep + "\\a.cel ");
  EXPECT_EQ(longPathForm("C:a.cel"), "\\\\?\\" + deep + "\\a.cel");
  SetCurrentDirectoryA(cwd.c_str());
  for (auto it = made.rbegin(); it != made.rend(); ++it)
    RemoveDirectoryW(std::wstring(L"\\\\?\\").append(it->begin(), it->end()).c_str());
}
#endif

}  // namespace
