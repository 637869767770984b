// POSIX access control lists as Linux keeps them in the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default", and the rule
// that settles what a new output may give whom: no more than an ordinary
// new file made in its folder would (the folder's default ACL, or the
// umask), and no more than its picture gives. Plain data in, plain data
// out; the file layer reads and writes the attributes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Entry kinds, as the kernel numbers them.
constexpr std::uint16_t kAclUserObj = 0x01;  // the file's owner
constexpr std::uint16_t kAclUser = 0x02;     // a named user
constexpr std::uint16_t kAclGroupObj = 0x04; // the file's group
constexpr std::uint16_t kAclGroup = 0x08;    // a named group
constexpr std::uint16_t kAclMask = 0x10;     // the most any of the four before gives
constexpr std::uint16_t kAclOther = 0x20;    // everyone else

struct AclEntry {
  std::uint16_t tag = 0;
  std::uint16_t perm = 0;  // read 4, write 2, execute 1
  std::uint32_t id = 0;    // the user or group of kAclUser and kAclGroup
  bool operator==(const AclEntry&) const = default;
};

// A file's access: the entries of its ACL in the kernel's order (by kind,
// then id), or, for a file without one, the three its mode bits stand for.
using Acl = std::vector<AclEntry>;

// Reads the attribute's bytes. Returns false, leaving `acl` unspecified,
// when they are not a well-formed ACL of the kernel's version 2.
bool parseAcl(std::string_view bytes, Acl& acl);

// The attribute's bytes for `acl`. Never fails.
std::string aclBytes(const Acl& acl);

// The three entries mode bits `mode` stand for. Never fails.
Acl aclOfMode(unsigned mode);

// The permission bits the system shows for `acl`: the owner's, the mask's
// (or the group's, without a mask) and everyone else's. Never fails.
unsigned modeOfAcl(const Acl& acl);

// True when `acl` says no more than mode bits: no named entry, no mask.
bool isMinimal(const Acl& acl);

// The access of a new file made with mode `mode` in a folder whose default
// ACL is `folderDefault`, as the kernel gives it: the owner's, the mask's
// (or the group's, without a mask) and the others' entries narrowed to the
// mode's bits. Never fails.
Acl newFileAcl(const Acl& folderDefault, unsigned mode);

// Who owns a file and what its access is.
struct FileAccess {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  Acl acl;
};

// Narrows `out`, a new output's access, so that nobody it gives anything
// gets more than the picture surely gives them, whoever they are: a named
// user what the picture gives that user; a group, and everyone else, what
// the picture gives the least of those who may be among them. The
// output's owner, the one who made it, keeps what it has; the mask becomes
// no more than the entries under it need. Never fails.
void narrowToPicture(FileAccess& out, const FileAccess& picture);
