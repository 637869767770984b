/*
 * Checks the access list rules through a short text form, so that each case reads as one line.
 * acl() turns such text into entries and text() turns entries back, which lets a whole list be
 * compared as one string. The first test runs parseAcl and aclBytes over bytes as the kernel lays
 * them out, then over damaged copies. The other two are tables whose rows go through newFileAcl or
 * narrowToPicture, and a row's description or input is printed when it fails.
 */
#include "disk/access_list.h"

#include <gtest/gtest.h>

#include <string>

namespace {
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// An ACL from setfacl's short text: "u::6,u:4321:6,g::5,m::7,o::0".
Acl acl(const std::string& text) {
  Acl out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(at, end - at);
    // The search starts past the first colon, at index 1. In "u:4321:6" it finds index 6 and `who`
    // is "4321"; in "u::6" it finds index 2 and `who` is empty, which marks the file's own owner
    // or group.
    const std::size_t colon = item.find(':', 2);
    const std::string who = item.substr(2, colon - 2);
    AclEntry e;
    e.perm = static_cast<std::uint16_t>(std::stoi(item.substr(colon + 1)));
    e.id = who.empty() ? kNone : static_cast<std::uint32_t>(std::stoul(who));
    switch (item[0]) {
      case 'u': e.tag = who.empty() ? kAclUserObj : kAclUser; break;
      case 'g': e.tag = who.empty() ? kAclGroupObj : kAclGroup; break;
      case 'm': e.tag = kAclMask; break;
      default: e.tag = kAclOther;
    }
    out.push_back(e);
    // For the last item `end` is the text's size, so `at` passes it and the loop stops.
    at = end + 1;
  }
  return out;
}

// The inverse of acl(): an id is written only for named users and groups, so every other entry
// keeps an empty middle, as in "g::5".
std::string text(const Acl& a) {
  std::string out;
  for (const AclEntry& e : a) {
    if (!out.empty()) out += ',';
    out += e.tag == kAclUserObj || e.tag == kAclUser ? 'u' : e.tag == kAclMask ? 'm'
           : e.tag == kAclOther ? 'o' : 'g';
    out += ':';
    if (e.tag == kAclUser || e.tag == kAclGroup) out += std::to_string(e.id);
    out += ':' + std::to_string(e.perm);
  }
  return out;
}
}  // namespace

TEST(AccessList, AttributeBytesReadBackAsWritten) {
  // The kernel's own bytes for u::rwx,u:4321:rw-,g::r-x,m::rwx,o::rwx.
  const std::string kernel(
      "\x02\x00\x00\x00\x01\x00\x07\x00\xff\xff\xff\xff\x02\x00\x06\x00\xe1\x10\x00\x00"
      "\x04\x00\x05\x00\xff\xff\xff\xff\x10\x00\x07\x00\xff\xff\xff\xff\x20\x00\x07\x00"
      "\xff\xff\xff\xff", 44);
  Acl a;
  ASSERT_TRUE(parseAcl(kernel, a));
  EXPECT_EQ(text(a), "u::7,u:4321:6,g::5,m::7,o::7");
  EXPECT_EQ(aclBytes(a), kernel);
  // The middle digit is the mask's 7; the group's own 5 would give 0757.
  EXPECT_EQ(modeOfAcl(a), 0777u);
  EXPECT_FALSE(isMinimal(a));
  // Not an ACL: cut short, another version, an unknown kind, a missing
  // entry, a permission past rwx.
  std::string version = kernel, kind = kernel, perm = kernel;
  version[0] = 1;
  // Byte 4 is the low byte of the first entry's kind, after the four of the version; byte 6 is the
  // low byte of its permissions.
  kind[4] = 0x40;
  perm[6] = 8;
  // Cutting at 36 removes exactly the last entry, so the length is still valid and only the count
  // of the three required entries fails. At 3 bytes not even the version fits.
  for (const std::string& bad :
       {kernel.substr(0, 43), kernel.substr(0, 3), version, kind, kernel.substr(0, 36), perm})
    EXPECT_FALSE(parseAcl(bad, a)) << bad.size();
  EXPECT_EQ(text(aclOfMode(0640)), "u::6,g::4,o::0");
  EXPECT_TRUE(isMinimal(aclOfMode(0640)));
  EXPECT_EQ(modeOfAcl(aclOfMode(0751)), 0751u);
}

TEST(AccessList, ANewFileTakesTheFoldersDefaultNarrowedToItsMode) {
  struct Case {
    const char* folderDefault;
    unsigned mode;
    const char* got;
  } cases[] = {
      // The mask stands for the group: the group's own entry stays.
      {"u::7,u:4321:6,g::5,m::7,o::0", 0644, "u::6,u:4321:6,g::5,m::4,o::0"},
      {"u::7,u:4321:6,g::5,m::7,o::7", 0600, "u::6,u:4321:6,g::5,m::0,o::0"},
      // Without a mask the group's entry is narrowed.
      {"u::7,g::7,o::5", 0664, "u::6,g::6,o::4"},
      {"u::5,g::0,o::7", 0666, "u::4,g::0,o::6"},
  };
  // In the first row 0644 turns the owner's 7 into 6 and the mask's 7 into 4, while the named
  // user's 6 stays.
  for (const Case& c : cases)
    EXPECT_EQ(text(newFileAcl(acl(c.folderDefault), c.mode)), c.got) << c.folderDefault;
}

TEST(AccessList, ANewOutputGivesNobodyMoreThanItsPictureDoes) {
  // The runner is user 1010, in group 100; the picture's group is 5000.
  struct Case {
    const char* what;
    std::uint32_t picOwner, picGroup;
    const char* picture;
    // Whether this equals `picGroup` matters: a picture group that denies reading also limits
    // everyone else, unless it is one of the output's own groups.
    std::uint32_t outGroup;
    const char* output;  // before
    const char* narrowed;
  } cases[] = {
      {"the picture's own group, and others who may read it", 1010, 100, "u::6,g::4,o::4", 100,
       "u::6,g::4,o::4", "u::6,g::4,o::4"},
      {"a group the picture does not give to reads nothing", 1010, 5000, "u::6,g::4,o::0", 100,
       "u::6,g::4,o::0", "u::6,g::0,o::0"},
      {"another group gets what everyone gets, if the picture's group has it too", 1010, 5000,
       "u::6,g::4,o::4", 100, "u::6,g::6,o::6", "u::6,g::4,o::4"},
      {"an ACL'd picture's mask is not its group's rights", 1010, 100,
       "u::6,u:1012:4,g::0,m::4,o::0", 100, "u::6,g::4,o::0", "u::6,g::0,o::0"},
      {"nor, when the group is denied, may everyone else read", 1010, 100, "u::6,g::0,o::4",
       5000, "u::6,g::0,o::4", "u::6,g::0,o::0"},
      {"the group denied is the output's own: everyone else is not in it", 1010, 100,
       "u::6,g::0,o::4", 100, "u::6,g::4,o::4", "u::6,g::0,o::4"},
      {"a user the picture denies keeps others out", 1010, 100,
       "u::6,u:1012:0,g::4,m::4,o::4", 100, "u::6,g::4,o::4", "u::6,g::0,o::0"},
      {"unless the output names that user itself", 1010, 100, "u::6,u:1012:0,g::4,m::4,o::4",
       100, "u::6,u:1012:6,g::4,m::6,o::4", "u::6,u:1012:0,g::4,m::4,o::4"},
      {"a named user gets what the picture names it for, through the mask", 1010, 100,
       "u::6,u:4321:6,g::0,m::4,o::0", 100, "u::6,u:4321:6,g::4,m::6,o::0",
       "u::6,u:4321:4,g::0,m::4,o::0"},
      {"a user the picture does not name gets the least of groups and others", 1010, 100,
       "u::6,g::4,o::4", 100, "u::6,u:4321:6,g::5,m::4,o::0", "u::6,u:4321:4,g::4,m::4,o::0"},
      {"the picture's owner, not the runner, is kept to its own entry", 2000, 100,
       "u::4,g::6,o::6", 100, "u::6,g::6,o::6", "u::6,g::4,o::4"},
      {"a named group of the picture", 1010, 100, "u::6,g::0,g:300:4,m::4,o::0", 300,
       "u::6,g::6,o::0", "u::6,g::4,o::0"},
      {"the owner of the output keeps what it has", 1010, 100, "u::0,g::0,o::0", 100,
       "u::6,g::4,o::4", "u::6,g::0,o::0"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since narrowToPicture changes it in place. The owner is always
    // 1010, so a picture owned by 2000 has an owner who falls under the output's group or others,
    // and that owner's 4 limits both.
    FileAccess out{1010, c.outGroup, acl(c.output)};
    narrowToPicture(out, FileAccess{c.picOwner, c.picGroup, acl(c.picture)});
    EXPECT_EQ(text(out.acl), c.narrowed) << c.what;
  }
}
