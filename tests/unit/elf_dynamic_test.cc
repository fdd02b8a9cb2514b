// The hash function and bucket counts of the loader's symbol hash table.
#include "kest/elf-dynamic.h"

#include <gtest/gtest.h>

#include <cstdint>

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

} // namespace
