// The hash function and bucket counts of the loader's symbol hash table.
#include "kest/elf-dynamic.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(ElfDynamic, HashMatchesTheValuesLoadersCompare) {
  struct Case {
    const char *name;
    uint32_t hash;
  };
  // Version-need hashes as the C library's own version definitions carry
  // them, and symbol names long enough to fold the high nibble back in.
  const Case cases[] = {
      {"", 0},
      {"main", 0x000737fe},
      {"printf", 0x077905a6},
      {"GLIBC_2.0", 0x0d696910},
      {"__libc_start_main", 0x0177ff8e},
      {"_ZNSt8ios_base4InitC1Ev", 0x0c0d71d6},
  };
  for (const Case &c : cases)
    EXPECT_EQ(elf_hash(c.name), c.hash) << c.name;
}

TEST(ElfDynamic, HashReadsBytesAsUnsigned) {
  // A byte above 0x7f must not sign-extend into the high bits.
  EXPECT_EQ(elf_hash("\xff"), 0xffu);
  EXPECT_EQ(elf_hash("\x80\x80"), 0x880u);
}

TEST(ElfDynamic, SysvBucketCountIsTheLargestListedSizeNotAboveTheCount) {
  struct Case {
    uint32_t symbols;
    uint32_t buckets;
  };
  const Case cases[] = {
      {0, 1},         {1, 1},         {2, 1},           {3, 3},      {16, 3},
      {17, 17},       {36, 17},       {37, 37},         {1030, 521}, {1031, 1031},
      {32770, 16411}, {32771, 32771}, {1000000, 32771},
  };
  for (const Case &c : cases)
    EXPECT_EQ(elf_sysv_bucket_count(c.symbols), c.buckets) << c.symbols;
}

TEST(ElfDynamic, KivHashIsTheMultiplyBy33Hash) {
  EXPECT_EQ(elf_kiv_hash(""), 5381u);
  EXPECT_EQ(elf_kiv_hash("a"), 5381u * 33 + 'a');
  // Wraps modulo 2^32 and reads bytes as unsigned.
  EXPECT_EQ(elf_kiv_hash("\xff"), 5381u * 33 + 0xff);
  uint32_t h = 5381;
  for (const char *p = "__libc_start_main"; *p; p++)
    h = h * 33 + (uint8_t)*p;
  EXPECT_EQ(elf_kiv_hash("__libc_start_main"), h);
}

TEST(ElfDynamic, BucketCountWithoutOptimisationFollowsTheList) {
  const uint32_t hashes[] = {1, 2, 3};
  EXPECT_EQ(elf_choose_bucket_count(hashes, 3, 4, false, false), 3u);
  // The second table never has fewer than two buckets.
  EXPECT_EQ(elf_choose_bucket_count(hashes, 1, 2, true, false), 2u);
  EXPECT_EQ(elf_choose_bucket_count(hashes, 1, 2, false, false), 1u);
  EXPECT_EQ(elf_choose_bucket_count(nullptr, 0, 1, false, true), 1u);
}

TEST(ElfDynamic, OptimisedBucketCountMinimisesChains) {
  struct Case {
    std::vector<uint32_t> hashes;
    bool kiv;
    uint32_t buckets;
  };
  const Case cases[] = {
      // 3 buckets give chains of one; larger counts are no better.
      {{0, 1, 2}, false, 3},
      {{0, 1, 2}, true, 3},
      // Multiples of 4: 5 buckets are the first to separate all four.
      {{0, 4, 8, 12}, false, 5},
      // No count separates equal hashes: the smallest candidate stays.
      {{7, 7, 7}, false, 1},
      {{7, 7, 7}, true, 2},
      {std::vector<uint32_t>(400, 9), false, 100},
      // One symbol in the second table: no candidate below 2n, which is
      // the answer.
      {{5}, true, 2},
      {{5}, false, 1},
  };
  for (const Case &c : cases) {
    uint32_t n = (uint32_t)c.hashes.size();
    EXPECT_EQ(elf_choose_bucket_count(c.hashes.data(), n, n + 1, c.kiv, true), c.buckets)
        << n << " symbols, kiv " << c.kiv;
  }
}

} // namespace
