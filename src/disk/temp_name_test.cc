// The keyed hash against its published test vector, and the names it makes.
#include "disk/temp_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

TEST(TempName, HashIsSipHash24) {
  // The reference vector: key 00 01 .. 0f, message 00 01 .. 07.
  const std::uint64_t key[2] = {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(sipHash(key, 0x0706050403020100ULL), 0x93f5f5799a932462ULL);
}

TEST(TempName, NamesAreHiddenDistinctAndDependOnTheKey) {
  const std::uint64_t key[2] = {1, 2}, other[2] = {1, 3};
  std::set<std::string> seen;
  char name[kTempNameSize];
  for (std::uint64_t serial = 0; serial < 1000; ++serial) {
    tempName(key, serial, name);
    ASSERT_EQ(std::strlen(name), kTempNameSize - 1);
    EXPECT_EQ(std::string(name, 9), ".quilter-");
    EXPECT_EQ(std::string(name + 25), ".tmp");
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  // Another run's key gives none of those names.
  for (std::uint64_t serial = 0; serial < 1000; ++serial) {
    tempName(other, serial, name);
    EXPECT_EQ(seen.count(name), 0u) << name;
  }
}
