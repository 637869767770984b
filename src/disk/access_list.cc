#include "disk/access_list.h"

namespace {
// The id the kernel writes for entries that name nobody.
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr std::uint32_t kAclVersion = 2;

// Little-endian on every system: the attribute's byte order.
std::uint32_t readLe(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int k = width - 1; k >= 0; --k)
    v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
  return v;
}
void putLe(std::string& out, std::uint32_t v, int width) {
  for (int k = 0; k < width; ++k) out += static_cast<char>((v >> (8 * k)) & 0xFF);
}

const AclEntry* find(const Acl& acl, std::uint16_t tag) {
  for (const AclEntry& e : acl)
    if (e.tag == tag) return &e;
  return nullptr;
}
AclEntry* find(Acl& acl, std::uint16_t tag) {
  for (AclEntry& e : acl)
    if (e.tag == tag) return &e;
  return nullptr;
}

bool isGroupClass(std::uint16_t tag) {
  return tag == kAclUser || tag == kAclGroupObj || tag == kAclGroup;
}
}  // namespace

bool parseAcl(std::string_view bytes, Acl& acl) {
  if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0 || readLe(bytes, 0, 4) != kAclVersion)
    return false;
  acl.clear();
  int base = 0;
  for (std::size_t at = 4; at < bytes.size(); at += 8) {
    AclEntry e;
    e.tag = static_cast<std::uint16_t>(readLe(bytes, at, 2));
    e.perm = static_cast<std::uint16_t>(readLe(bytes, at + 2, 2));
    e.id = readLe(bytes, at + 4, 4);
    switch (e.tag) {
      case kAclUserObj:
      case kAclGroupObj:
      case kAclOther:
        ++base;
        break;
      case kAclUser:
      case kAclGroup:
      case kAclMask:
        break;
      default:
        return false;
    }
    if (e.perm > 7) return false;
    acl.push_back(e);
  }
  return base == 3;
}

std::string aclBytes(const Acl& acl) {
  std::string out;
  putLe(out, kAclVersion, 4);
  for (const AclEntry& e : acl) {
    putLe(out, e.tag, 2);
    putLe(out, e.perm, 2);
    putLe(out, e.id, 4);
  }
  return out;
}

Acl aclOfMode(unsigned mode) {
  return {{kAclUserObj, static_cast<std::uint16_t>((mode >> 6) & 7), kNoId},
          {kAclGroupObj, static_cast<std::uint16_t>((mode >> 3) & 7), kNoId},
          {kAclOther, static_cast<std::uint16_t>(mode & 7), kNoId}};
}

unsigned modeOfAcl(const Acl& acl) {
  const AclEntry* owner = find(acl, kAclUserObj);
  const AclEntry* group = find(acl, kAclMask);
  if (group == nullptr) group = find(acl, kAclGroupObj);
  const AclEntry* other = find(acl, kAclOther);
  return (owner ? owner->perm : 0u) << 6 | (group ? group->perm : 0u) << 3 |
         (other ? other->perm : 0u);
}

bool isMinimal(const Acl& acl) {
  for (const AclEntry& e : acl)
    if (e.tag == kAclUser || e.tag == kAclGroup || e.tag == kAclMask) return false;
  return true;
}

Acl newFileAcl(const Acl& folderDefault, unsigned mode) {
  Acl acl = folderDefault;
  // Where there is a mask, it stands for the group's bits: the group's own
  // entry is left as it is.
  AclEntry* group = find(acl, kAclMask);
  if (group == nullptr) group = find(acl, kAclGroupObj);
  for (AclEntry& e : acl) {
    if (e.tag == kAclUserObj) e.perm &= static_cast<std::uint16_t>((mode >> 6) & 7);
    if (&e == group) e.perm &= static_cast<std::uint16_t>((mode >> 3) & 7);
    if (e.tag == kAclOther) e.perm &= static_cast<std::uint16_t>(mode & 7);
  }
  return acl;
}

void narrowToPicture(FileAccess& out, const FileAccess& picture) {
  // What the picture gives, entry by entry: a named user's and a group's
  // entries give at most what its mask lets through.
  const AclEntry* mask = find(picture.acl, kAclMask);
  struct Given {
    std::uint32_t id;
    unsigned perm;
  };
  std::vector<Given> users, groups;
  unsigned owner = 0, other = 0;
  for (const AclEntry& e : picture.acl) {
    const unsigned perm = isGroupClass(e.tag) && mask ? e.perm & mask->perm : e.perm;
    if (e.tag == kAclUserObj) owner = perm;
    if (e.tag == kAclUser) users.push_back({e.id, perm});
    if (e.tag == kAclGroupObj) groups.push_back({picture.group, perm});
    if (e.tag == kAclGroup) groups.push_back({e.id, perm});
    if (e.tag == kAclOther) other = perm;
  }
  // The output's owner and the users it names are matched before any of
  // its groups or everyone else: only the other users may be among those.
  auto matchedFirst = [&out](std::uint32_t user) {
    if (user == out.owner) return true;
    for (const AclEntry& e : out.acl)
      if (e.tag == kAclUser && e.id == user) return true;
    return false;
  };
  // The least the picture gives any one user who may be in a group of the
  // output or among everyone else: its owner and its named users by their
  // own entries...
  unsigned persons = 7;
  if (!matchedFirst(picture.owner)) persons &= owner;
  for (const Given& u : users)
    if (!matchedFirst(u.id)) persons &= u.perm;
  // ...and any other user what the picture's groups give, which they may
  // be in or not: the least of those and everyone else's.
  unsigned unnamed = other;
  for (const Given& g : groups) unnamed &= g.perm;
  auto userGets = [&](std::uint32_t user) {
    if (user == picture.owner) return owner;
    for (const Given& u : users)
      if (u.id == user) return u.perm;
    return unnamed;
  };
  // A group's members all have every picture entry for that group, and
  // are given at least what they give together.
  auto groupGets = [&](std::uint32_t group) {
    unsigned perm = 0;
    bool named = false;
    for (const Given& g : groups) {
      if (g.id != group) continue;
      perm |= g.perm;
      named = true;
    }
    return persons & (named ? perm : unnamed);
  };
  // Everyone else is in none of the output's groups.
  auto inOutputGroup = [&out](std::uint32_t group) {
    if (group == out.group) return true;
    for (const AclEntry& e : out.acl)
      if (e.tag == kAclGroup && e.id == group) return true;
    return false;
  };
  unsigned others = persons & other;
  for (const Given& g : groups)
    if (!inOutputGroup(g.id)) others &= g.perm;

  unsigned under = 0;
  for (AclEntry& e : out.acl) {
    if (e.tag == kAclUser) e.perm &= static_cast<std::uint16_t>(userGets(e.id));
    if (e.tag == kAclGroupObj) e.perm &= static_cast<std::uint16_t>(groupGets(out.group));
    if (e.tag == kAclGroup) e.perm &= static_cast<std::uint16_t>(groupGets(e.id));
    if (e.tag == kAclOther) e.perm &= static_cast<std::uint16_t>(others);
    if (isGroupClass(e.tag)) under |= e.perm;
  }
  if (AclEntry* m = find(out.acl, kAclMask)) m->perm &= static_cast<std::uint16_t>(under);
}
