// SHF_COMPRESSED input sections: the reader shows them with their inflated
// size and alignment, serves any range of the inflated bytes, and reports a
// damaged header when the file is read or a damaged stream once, on first
// use.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "kest/elf.h"
#include "kest/kest.h"
#include "tests/unit/kest_capture.h"
#include "tests/unit/test_support.h"

namespace {

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  // Two hex digits plus the terminating NUL that snprintf writes; 0x0a becomes "0a", so each byte
  // keeps a fixed width in the YAML Content string.
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// An Elf32_Chdr followed by `stream`.
std::vector<uint8_t> compressed(uint32_t type, uint32_t size, uint32_t align,
                                const std::vector<uint8_t> &stream) {
  std::vector<uint8_t> out;
  // The three header words go out least significant byte first, matching the ELFDATA2LSB file that
  // object() describes. A size of 300 (0x12c) becomes 2c 01 00 00, and the stream starts at byte
  // 12.
  for (uint32_t word : {type, size, align})
    for (int i = 0; i < 4; i++)
      out.push_back((uint8_t)(word >> (8 * i)));
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

std::vector<uint8_t> deflated(const std::vector<uint8_t> &data) {
  // compressBound gives a worst-case capacity. compress then overwrites size with the length
  // actually used, and the resize below drops the unused tail.
  uLongf size = compressBound(data.size());
  std::vector<uint8_t> out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), data.size()), Z_OK);
  out.resize(size);
  return out;
}

class ElfCompressed : public ::testing::Test {
protected:
  std::string dir;
  // A deque leaves existing strings in place when one is appended, so c_str() pointers handed to
  // kest_open_read stay valid as more objects are made.
  std::deque<std::string> names;
  std::vector<kest *> opened;
  std::vector<uint8_t> plain;

  void SetUp() override {
    dir = make_temp_dir("vek-compressed-test-");
    ASSERT_FALSE(dir.empty());
    // The cast wraps modulo 256, and the i / 13 term keeps the pattern from repeating there: byte
    // 0 is 0 but byte 256 is 19. A read from the wrong offset is therefore likely to show.
    for (int i = 0; i < 300; i++)
      plain.push_back((uint8_t)(i * 7 + i / 13));
  }
  void TearDown() override {
    // Handles are closed before the directory that holds their files is removed.
    for (kest *abfd : opened)
      kest_close(abfd);
    remove_tree(dir);
  }

  // An object whose .debug_info holds `content`; none when it is not read.
  kest *object(const std::vector<uint8_t> &content) {
    // The name is recorded even if the read later fails, so names.back() is the file of the latest
    // call.
    names.push_back(dir + "/c" + std::to_string(names.size()) + ".o");
    std::string yaml = "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2LSB\n"
                       "  Type: ET_REL\n  Machine: EM_386\nSections:\n"
                       "  - Name: .debug_info\n    Type: SHT_PROGBITS\n"
                       "    Flags: [ SHF_COMPRESSED ]\n    AddressAlign: 4\n"
                       "    Content: \"" +
                       hex(content) + "\"\n";
    EXPECT_TRUE(yaml_to_object(names.back(), yaml));
    kest *abfd = kest_open_read(names.back().c_str(), nullptr);
    if (!abfd) return nullptr;
    // A rejected file is closed here and never enters opened, so TearDown does not close it again.
    if (!kest_check_format(abfd, FORMAT_OBJECT)) {
      kest_close(abfd);
      return nullptr;
    }
    opened.push_back(abfd);
    return abfd;
  }
};

TEST_F(ElfCompressed, ShowsTheInflatedSection) {
  kest *abfd = object(compressed(ELFCOMPRESS_ZLIB, 300, 8, deflated(plain)));
  ASSERT_NE(abfd, nullptr);
  kest_section *s = kest_section_by_name(abfd, ".debug_info");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->size, 300u);
  EXPECT_EQ(s->align_power, 3u);
  EXPECT_EQ(elf_section_data_of(s)->this_hdr.sh_flags & SHF_COMPRESSED, 0u);
  EXPECT_EQ(elf_section_data_of(s)->this_hdr.sh_size, 300u);

  // Any range, in any order, comes from the one inflation.
  uint8_t part[50];
  ASSERT_TRUE(kest_get_section_contents(abfd, s, part, 250, 50));
  EXPECT_EQ(std::vector<uint8_t>(part, part + 50),
            std::vector<uint8_t>(plain.begin() + 250, plain.end()));
  std::vector<uint8_t> all(300);
  ASSERT_TRUE(kest_get_section_contents(abfd, s, all.data(), 0, 300));
  EXPECT_EQ(all, plain);
  const uint8_t *inflated = elf_section_data_of(s)->compressed->inflated;
  ASSERT_TRUE(kest_get_section_contents(abfd, s, part, 0, 10));
  EXPECT_EQ(elf_section_data_of(s)->compressed->inflated, inflated);
  EXPECT_FALSE(kest_get_section_contents(abfd, s, part, 290, 11));
}

TEST_F(ElfCompressed, DamagedStreamIsReportedOnceOnFirstRead) {
  CaptureErrors errors;
  std::vector<uint8_t> stream = deflated(plain);
  // Only a byte in the middle of the stream is inverted. The compression header stays valid, so
  // the object still opens and the damage surfaces when contents are requested.
  stream[stream.size() / 2] ^= 0xff;
  kest *abfd = object(compressed(ELFCOMPRESS_ZLIB, 300, 1, stream));
  ASSERT_NE(abfd, nullptr);
  EXPECT_EQ(errors.text(), "");
  kest_section *s = kest_section_by_name(abfd, ".debug_info");
  ASSERT_NE(s, nullptr);
  uint8_t byte;
  EXPECT_FALSE(kest_get_section_contents(abfd, s, &byte, 0, 1));
  // The second read must fail too but add no message; the exact comparison below would catch a
  // duplicate.
  EXPECT_FALSE(kest_get_section_contents(abfd, s, &byte, 5, 1));
  EXPECT_EQ(errors.text(), names.back() + ": cannot decompress section `.debug_info'\n");
}

TEST_F(ElfCompressed, DamagedHeadersFailTheRead) {
  // In order: an unknown method number; 11 bytes, one short of the 12-byte header; an alignment of
  // 3, not a power of two; and a claimed size of 0xffffffff for a stream that inflates to 300
  // bytes.
  struct Case {
    std::vector<uint8_t> content;
    const char *message;
  } cases[] = {
      {compressed(2, 300, 1, deflated(plain)), "is compressed with an unknown method"},
      {std::vector<uint8_t>(11, 1), "has a truncated compression header"},
      {compressed(ELFCOMPRESS_ZLIB, 300, 3, deflated(plain)), "cannot decompress section"},
      {compressed(ELFCOMPRESS_ZLIB, 0xffffffffu, 1, deflated(plain)), "cannot decompress section"},
  };
  for (const Case &c : cases) {
    // A fresh capture for each case keeps an earlier case's message from satisfying this one,
    // which matters as the last two expect the same text.
    CaptureErrors errors;
    EXPECT_EQ(object(c.content), nullptr) << c.message;
    EXPECT_NE(errors.text().find(c.message), std::string::npos) << errors.text();
  }
}

} // namespace
