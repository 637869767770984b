/*
 * Each name is computed from the key and serial alone: tempName hashes the serial through sipHash
 * and spells out the result in hex. No state is kept, so a new name needs a new serial.
 */
#include "disk/temp_name.h"

#include <cstring>

namespace {

// Needs b from 1 to 63: a 0 would shift right by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // Two compression rounds on one 8-byte block.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t sipHash(const std::uint64_t key[2], std::uint64_t word) {
  SipState s = {key[0] ^ 0x736f6d6570736575ULL, key[1] ^ 0x646f72616e646f6dULL,
                key[0] ^ 0x6c7967656e657261ULL, key[1] ^ 0x7465646279746573ULL};
  s.absorb(word);
  // The last block holds only the message's length, 8, in its top byte.
  s.absorb(std::uint64_t{8} << 56);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void tempName(const std::uint64_t key[2], std::uint64_t serial, char* name) {
  static const char kHex[] = "0123456789abcdef";
  std::uint64_t h = sipHash(key, serial);
  std::memcpy(name, ".quilter-", 9);
  // Highest four bits first, leading zeros kept: a hash of 0x1f gives fourteen zeros, then "1f".
  for (int i = 0; i < 16; ++i) name[9 + i] = kHex[(h >> (60 - 4 * i)) & 0xf];
  // The sizeof counts the ending zero, so these 5 bytes fill 25 to 29 and terminate the name.
  std::memcpy(name + 25, ".tmp", sizeof ".tmp");
}
