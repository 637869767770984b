#include "disk/file_id_set.h"

#include <cstdint>

namespace {
// splitmix64's finaliser: a bijection on 64 bits in which every input bit
// moves about half of the output bits.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9u;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

constexpr FileId kFree{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
constexpr std::size_t kFewestSlots = 16;

bool isFree(const FileId& id) { return sameFile(id, kFree); }
}  // namespace

std::size_t FileIdHash::operator()(const FileId& id) const {
  // File numbers mostly run in sequence, and on Windows their high bits are
  // a reuse count: both halves are mixed so that neighbours spread out.
  // With any two of the three fields fixed, this is a bijection of the
  // third.
  return static_cast<std::size_t>(mix(id.number ^ mix(id.device ^ mix(id.numberHigh))));
}

std::size_t FileIdSet::find(const FileId& id) const {
  const std::size_t mask = slots.size() - 1;
  std::size_t at = FileIdHash()(id) & mask;
  // Ends: the array always has a free slot.
  while (!isFree(slots[at]) && !sameFile(slots[at], id)) at = (at + 1) & mask;
  return at;
}

void FileIdSet::grow(std::size_t slotCount) {
  std::vector<FileId> old(slotCount, kFree);
  old.swap(slots);
  for (const FileId& id : old)
    if (!isFree(id)) slots[find(id)] = id;
}

void FileIdSet::reserve(std::size_t n) {
  std::size_t want = kFewestSlots;
  while (want / 2 < n) want *= 2;
  if (want > slots.size()) grow(want);
}

bool FileIdSet::insert(const FileId& id) {
  if (isFree(id)) {
    if (hasFreeId) return false;
    hasFreeId = true;
    ++count;
    return true;
  }
  // Half full at most, counting the one to come.
  if (2 * (count + 1) > slots.size()) grow(slots.empty() ? kFewestSlots : 2 * slots.size());
  const std::size_t at = find(id);
  if (!isFree(slots[at])) return false;
  slots[at] = id;
  ++count;
  return true;
}

bool FileIdSet::contains(const FileId& id) const {
  if (isFree(id)) return hasFreeId;
  return !slots.empty() && !isFree(slots[find(id)]);
}

bool FileIdSet::erase(const FileId& id) {
  if (isFree(id)) {
    if (!hasFreeId) return false;
    hasFreeId = false;
    --count;
    return true;
  }
  if (slots.empty()) return false;
  const std::size_t mask = slots.size() - 1;
  std::size_t hole = find(id);
  if (isFree(slots[hole])) return false;
  // Every id sits where its search, from its home slot on, meets it before
  // any free slot. Freeing `hole` would end the search of an id further on
  // whose home is at or before the hole; each such id moves into the hole,
  // and the hole to where it was. The run of taken slots ends the shifting.
  // Slots 4..7 holding a(home 4) b(4) c(6) d(5), a erased: b and d move up
  // (their homes are not past the hole), c stays (home 6 is past hole 5);
  // then hole 7 is freed: 4:b 5:d 6:c.
  for (std::size_t next = (hole + 1) & mask; !isFree(slots[next]); next = (next + 1) & mask) {
    const std::size_t home = FileIdHash()(slots[next]) & mask;
    // How far `next` is from its home, and from the hole, going forward.
    if (((next - home) & mask) >= ((next - hole) & mask)) {
      slots[hole] = slots[next];
      hole = next;
    }
  }
  slots[hole] = kFree;
  --count;
  return true;
}
