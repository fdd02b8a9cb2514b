// The packed form of relative relocations: exact words for known address
// sets, and a decoder (the loader's reading) that gives back every set.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kest/elf-relr.h"

namespace {

std::vector<uint32_t> decode(const std::vector<uint32_t> &words) {
  std::vector<uint32_t> addresses;
  uint32_t where = 0;
  for (uint32_t w : words) {
    if (!(w & 1)) {
      addresses.push_back(w);
      where = w + 4;
      continue;
    }
    for (uint32_t bit = 0; bit < 31; bit++)
      if (w >> (bit + 1) & 1) addresses.push_back(where + 4 * bit);
    where += 31 * 4;
  }
  return addresses;
}

TEST(RelrEncode, KnownWords) {
  struct {
    std::vector<uint32_t> addresses, words;
  } cases[] = {
      {{}, {}},
      {{0x1000}, {0x1000}},
      // The two after the address in one bitmap; the rest too far.
      {{0x1000, 0x1004, 0x1008, 0x1100, 0x2000}, {0x1000, 0x7, 0x1100, 0x2000}},
      // The last word one bitmap reaches, then the first of the next.
      {{0x1000, 0x1000 + 4 * 31, 0x1000 + 4 * 32}, {0x1000, 0x80000001u, 0x3}},
      // A gap of a whole bitmap's reach inside a run starts a new address.
      {{0x100, 0x104, 0x104 + 4 * 62}, {0x100, 0x3, 0x104 + 4 * 62}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(elf_encode_relr(c.addresses), c.words);
}

TEST(RelrEncode, DecodesToTheSameAddresses) {
  std::vector<uint32_t> addresses;
  uint32_t a = 0x3000;
  for (uint32_t i = 0; i < 2000; i++) {
    a += 4 * (1 + (i * 7919u) % 45); // gaps from 1 to 45 words
    addresses.push_back(a);
  }
  std::vector<uint32_t> words = elf_encode_relr(addresses);
  EXPECT_EQ(decode(words), addresses);
  EXPECT_LT(words.size(), addresses.size());
}

} // namespace
