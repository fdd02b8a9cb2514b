// Pieces of the call-frame editor that need no link: the widths of encoded
// pointers and the translation of input offsets into the edited section.
// Parsing and editing of whole sections are covered by
// tests/e2e/cases/eh_frame.py.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "kest/elf-eh-frame.h"

namespace {

TEST(EncodedWidth, ByFormat) {
  struct row {
    uint8_t encoding;
    int width;
  } rows[] = {
      {DW_EH_PE_absptr, 4},
      {DW_EH_PE_omit, 0},
      {DW_EH_PE_uleb128, 0},
      {DW_EH_PE_sleb128, 0},
      {DW_EH_PE_udata2, 2},
      {DW_EH_PE_sdata2, 2},
      {DW_EH_PE_udata4, 4},
      {DW_EH_PE_pcrel | DW_EH_PE_sdata4, 4},
      {DW_EH_PE_indirect | DW_EH_PE_pcrel | DW_EH_PE_sdata4, 4},
      {DW_EH_PE_udata8, 8},
      {DW_EH_PE_datarel | DW_EH_PE_sdata8, 8},
      // Formats the unwinder does not define.
      {0x05, -1},
      {0x0d, -1},
      {DW_EH_PE_pcrel | 0x0f, -1},
  };
  for (const row &r : rows)
    EXPECT_EQ(eh_encoded_width(r.encoding), r.width) << "encoding " << (int)r.encoding;
}

// A section of 0x44 bytes: a CIE (0x18 bytes), an FDE of a removed
// function (0x14), a kept FDE (0x14) and the terminator, edited down to
// 0x30 bytes.
class SectionOffset : public testing::Test {
protected:
  void SetUp() override {
    std::memset(&section, 0, sizeof section);
    info = (eh_section_info *)std::calloc(1, sizeof(eh_section_info) + 4 * sizeof(eh_entry));
    info->count = 4;
    info->old_size = 0x44;
    const struct {
      uint32_t offset, size, new_offset;
      bool removed;
    } layout[] = {{0, 0x18, 0, false},
                  {0x18, 0x14, 0, true},
                  {0x2c, 0x14, 0x18, false},
                  {0x40, 4, 0x2c, false}};
    for (uint32_t i = 0; i < 4; i++) {
      eh_entry &e = info->entries[i];
      e.offset = layout[i].offset;
      e.size = e.out_size = layout[i].size;
      e.new_offset = layout[i].new_offset;
      e.removed = layout[i].removed;
    }
    section.raw_size = 0x44;
    section.size = 0x30;
    section.info_kind = SEC_INFO_EH_FRAME;
    section.section_info = info;
  }
  void TearDown() override { std::free(info); }
  kest_section section;
  eh_section_info *info = nullptr;
};

TEST_F(SectionOffset, KeptEntriesMoveRemovedOnesVanish) {
  const struct {
    uint32_t in;
    int64_t out;
  } rows[] = {
      {0, 0},       {0x17, 0x17}, // inside the CIE, which stays in place
      {0x18, -1},   {0x20, -1},   // the removed FDE, its initial location
      {0x2b, -1},   {0x2c, 0x18}, // the kept FDE moves down over it
      {0x34, 0x20}, {0x40, 0x2c}, // ... and so does the terminator
      {0x44, 0x30}, {0x50, 0x3c}, // past the old end: shifted by the change
  };
  for (const auto &r : rows)
    EXPECT_EQ(eh_frame_section_offset(&section, r.in), r.out) << r.in;
}

TEST_F(SectionOffset, UneditedSectionIsUnchanged) {
  section.info_kind = SEC_INFO_NONE;
  for (uint32_t offset : {0u, 0x20u, 0x43u, 0x100u})
    EXPECT_EQ(eh_frame_section_offset(&section, offset), offset);
}

// Entries that gain bytes in a shared object, as the editor lays them out:
//   0x00 CIE, empty augmentation (0x10 bytes): "zR" goes in front of the
//        augmentation's terminator at 9, the size and the encoding in front
//        of the instructions at 0xc; 0x14 bytes out;
//   0x10 FDE of it (0x14 bytes): made relative, a zero augmentation size at
//        0x10, a DW_CFA_set_loc operand at 0x11 (0x12 after the size); 0x18 out;
//   0x24 CIE "zPLR" (0x1c bytes): 'R' after the 'z' at 0xa, its encoding at
//        0xd, an absolute personality at 0xe made relative; 0x20 out;
//   0x40 FDE of it (0x18 bytes): an LSDA pointer at 0x11 made relative.
class InsertedBytes : public testing::Test {
protected:
  void SetUp() override {
    std::memset(&section, 0, sizeof section);
    info = (eh_section_info *)std::calloc(1, sizeof(eh_section_info) + 4 * sizeof(eh_entry));
    info->count = 4;
    info->old_size = 0x58;
    info->set_locs = set_locs;
    eh_entry *e = info->entries;
    e[0] = {};
    e[0].is_cie = 1;
    e[0].offset = 0;
    e[0].size = 0x10;
    e[0].new_offset = 0;
    e[0].out_size = 0x14;
    e[0].make_relative = e[0].add_fde_encoding = e[0].add_augmentation_size = 1;
    e[0].letters_at = 9;
    e[0].data_at = 0xc;
    e[0].cie = &e[0];
    e[1] = {};
    e[1].cie = &e[0];
    e[1].offset = 0x10;
    e[1].size = 0x14;
    e[1].new_offset = 0x14;
    e[1].out_size = 0x18;
    e[1].make_relative = e[1].add_augmentation_size = 1;
    e[1].data_at = 0x10;
    e[1].set_loc_first = 0;
    e[1].set_loc_count = 1;
    e[2] = {};
    e[2].is_cie = 1;
    e[2].offset = 0x24;
    e[2].size = 0x1c;
    e[2].new_offset = 0x2c;
    e[2].out_size = 0x20;
    e[2].make_relative = e[2].add_fde_encoding = e[2].make_lsda_relative = 1;
    e[2].per_encoding_relative = 1;
    e[2].personality_offset = 0xe;
    e[2].letters_at = 0xa;
    e[2].data_at = 0xd;
    e[2].cie = &e[2];
    e[3] = {};
    e[3].cie = &e[2];
    e[3].offset = 0x40;
    e[3].size = 0x18;
    e[3].new_offset = 0x4c;
    e[3].out_size = 0x18;
    e[3].make_relative = 1;
    e[3].lsda_offset = 0x11;
    section.raw_size = 0x58;
    section.size = 0x64;
    section.info_kind = SEC_INFO_EH_FRAME;
    section.section_info = info;
  }
  void TearDown() override { std::free(info); }
  kest_section section;
  eh_section_info *info = nullptr;
  uint32_t set_locs[1] = {0x11};
};

TEST_F(InsertedBytes, CountedBeforeEachPoint) {
  const eh_entry *e = info->entries;
  const struct {
    const eh_entry *entry;
    uint32_t at, inserted;
  } rows[] = {
      {&e[0], 8, 0},    {&e[0], 9, 2},    {&e[0], 0xb, 2},  // the letters
      {&e[0], 0xc, 4},  {&e[0], 0x10, 4},                   // the size and encoding
      {&e[1], 0xf, 0},  {&e[1], 0x10, 1}, {&e[1], 0x14, 1}, // the FDE's size
      {&e[2], 9, 0},    {&e[2], 0xa, 1},  {&e[2], 0xc, 1},  // 'R'
      {&e[2], 0xd, 2},  {&e[2], 0x1c, 2},                   // its encoding
      {&e[3], 0x11, 0}, {&e[3], 0x18, 0},                   // a 'z' CIE's FDE
  };
  for (const auto &r : rows)
    EXPECT_EQ(eh_inserted_before(r.entry, r.at), r.inserted)
        << "entry at " << r.entry->offset << ", byte " << r.at;
}

TEST_F(InsertedBytes, OffsetsShiftAndRewrittenFieldsAreMarked) {
  const struct {
    uint32_t in;
    int64_t out;
  } rows[] = {
      {0x04, 0x04},               // the first CIE's id stays
      {0x10 + 4, 0x14 + 4},       // the FDE's CIE pointer moves with it
      {0x10 + 8, -2},             // its initial location becomes pc-relative
      {0x10 + 0xc, 0x14 + 0xc},   // the address range moves with it
      {0x10 + 0x11, -2},          // so does the DW_CFA_set_loc operand
      {0x10 + 0x12, 0x14 + 0x13}, // later bytes follow the inserted size
      {0x24 + 0xe, -2},           // the personality pointer
      {0x24 + 0x12, 0x2c + 0x14}, // after the 'R' and its encoding byte
      {0x40 + 8, -2},             // the FDE of "zPLR"
      {0x40 + 0x11, -2},          // and its LSDA pointer
      {0x40 + 0x15, 0x4c + 0x15},
      {0x58, 0x64}, // past the old end
  };
  for (const auto &r : rows)
    EXPECT_EQ(eh_frame_section_offset(&section, r.in), r.out) << std::hex << r.in;
}

TEST_F(InsertedBytes, FieldsKeptAbsoluteKeepTheirRecords) {
  // Without the edits that make them pc-relative, the same fields move
  // and their relocations stay.
  for (uint32_t i = 0; i < 4; i++) {
    eh_entry &e = info->entries[i];
    e.make_relative = e.make_lsda_relative = e.per_encoding_relative = 0;
  }
  EXPECT_EQ(eh_frame_section_offset(&section, 0x10 + 8), 0x14 + 8);
  EXPECT_EQ(eh_frame_section_offset(&section, 0x10 + 0x11), 0x14 + 0x12);
  EXPECT_EQ(eh_frame_section_offset(&section, 0x24 + 0xe), 0x2c + 0x10);
  EXPECT_EQ(eh_frame_section_offset(&section, 0x40 + 0x11), 0x4c + 0x11);
}

} // namespace
