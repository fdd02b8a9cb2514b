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

} // namespace
