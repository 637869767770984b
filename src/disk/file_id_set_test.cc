#include "disk/file_id_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <unordered_set>
#include <utility>

namespace {

TEST(FileIdSet, FindsEachFileByIdentityAndSpreadsNeighbours) {
  // File numbers in sequence on two devices, as a batch's outputs get them.
  FileIdSet set;
  std::unordered_set<std::size_t> hashes;
  for (std::uint64_t device : {2049u, 2050u})
    for (std::uint64_t number = 1000; number < 6000; ++number) {
      EXPECT_TRUE(set.insert(FileId{device, number}));
      hashes.insert(FileIdHash()(FileId{device, number}));
    }
  EXPECT_EQ(set.size(), 10000u);
  EXPECT_FALSE(set.insert(FileId{2049, 1000}));
  EXPECT_EQ(set.size(), 10000u);
  // No two of them share a hash: a weak one would make look-ups linear.
  EXPECT_EQ(hashes.size(), 10000u);
  EXPECT_TRUE(set.contains(FileId{2049, 1000}));
  EXPECT_TRUE(set.contains(FileId{2050, 5999}));
  EXPECT_FALSE(set.contains(FileId{2049, 6000}));
  EXPECT_FALSE(set.contains(FileId{2051, 1000}));
  // The same file number on the devices nearby is another file each time.
  hashes.clear();
  for (std::uint64_t device = 0; device < 1000; ++device)
    hashes.insert(FileIdHash()(FileId{device, 7}));
  EXPECT_EQ(hashes.size(), 1000u);
}

TEST(FileIdSet, TellsApartNumbersThatDifferOnlyInTheirHighHalf) {
  // ReFS numbers of 128 bits: the low half alone repeats from folder to
  // folder.
  FileIdSet set;
  std::unordered_set<std::size_t> hashes;
  for (std::uint64_t high = 0; high < 1000; ++high) {
    const FileId id{0x5a00000012345678u, 42, high};
    EXPECT_TRUE(set.insert(id));
    hashes.insert(FileIdHash()(id));
    EXPECT_FALSE(sameFile(id, FileId{0x5a00000012345678u, 42, high + 1000}));
  }
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_EQ(hashes.size(), 1000u);
  EXPECT_TRUE(set.contains(FileId{0x5a00000012345678u, 42, 999}));
  EXPECT_FALSE(set.contains(FileId{0x5a00000012345678u, 42, 1000}));
  EXPECT_TRUE(set.erase(FileId{0x5a00000012345678u, 42, 0}));
  EXPECT_TRUE(set.contains(FileId{0x5a00000012345678u, 42, 1}));
  EXPECT_FALSE(set.contains(FileId{0x5a00000012345678u, 42, 0}));
}

// Random additions and removals among few ids, so that the small array
// fills, wraps around its end and shifts ids back on removal, checked
// against an ordered set after every step.
TEST(FileIdSet, AgreesWithAnOrderedSetThroughAddingAndTakingOut) {
  auto key = [](const FileId& id) { return std::make_pair(id.device, id.number); };
  for (bool reserved : {false, true}) {
    FileIdSet set;
    if (reserved) set.reserve(40);
    std::set<std::pair<std::uint64_t, std::uint64_t>> model;
    std::mt19937 random(reserved ? 7 : 3);
    for (int step = 0; step < 200000; ++step) {
      const FileId id{random() % 2, random() % 60};
      const bool had = model.count(key(id)) != 0;
      switch (random() % 3) {
        case 0:
          ASSERT_EQ(set.insert(id), !had) << step;
          model.insert(key(id));
          break;
        case 1:
          ASSERT_EQ(set.erase(id), had) << step;
          model.erase(key(id));
          break;
        default:
          ASSERT_EQ(set.contains(id), had) << step;
      }
      ASSERT_EQ(set.size(), model.size()) << step;
    }
    // Every id the model holds is found, and none it lacks.
    for (std::uint64_t device = 0; device < 2; ++device)
      for (std::uint64_t number = 0; number < 60; ++number)
        EXPECT_EQ(set.contains(FileId{device, number}), model.count({device, number}) != 0);
  }
}

TEST(FileIdSet, KeepsTheIdsThatMarkFreeSlotsToo) {
  const FileId allOnes{~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
  FileIdSet set;
  EXPECT_FALSE(set.contains(allOnes));
  EXPECT_FALSE(set.erase(allOnes));
  EXPECT_TRUE(set.insert(allOnes));
  EXPECT_FALSE(set.insert(allOnes));
  EXPECT_TRUE(set.insert(FileId{1, 2}));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(allOnes));
  EXPECT_TRUE(set.erase(allOnes));
  EXPECT_FALSE(set.contains(allOnes));
  EXPECT_TRUE(set.contains(FileId{1, 2}));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
