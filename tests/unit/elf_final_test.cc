// The parts of the ELF final link that can be driven without a whole link:
// complex-relocation expressions, the local-label test, the discarded
// reference actions, and the rewriting of output relocation records.  Whole
// links are covered by tests/e2e/cases/elf_final.py.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kest/elf-final.h"
#include "tests/unit/kest_capture.h"
#include "tests/unit/test_support.h"

namespace {

// One expression in prefix notation with the 32-bit value it must yield. is_signed chooses whether
// the same text is evaluated with signed or unsigned arithmetic.
struct complex_case {
  const char *name;
  bool is_signed;
  uint32_t expected;
};

class ComplexSymbols : public testing::TestWithParam<complex_case> {};

TEST_P(ComplexSymbols, Evaluate) {
  const complex_case &c = GetParam();
  CaptureErrors errors;
  // No row expects 0xdeadbeef, so a call that reports success without storing a result fails the
  // comparison below.
  uint32_t value = 0xdeadbeef;
  // These rows name no symbol or section, which is why null tables and a zero count are enough.
  // 0x1000 is the address that "." evaluates to.
  ASSERT_TRUE(elf_evaluate_complex_symbol(&value, c.name, nullptr, nullptr, 0x1000, nullptr, 0,
                                          c.is_signed))
      << c.name << ": " << errors.text();
  EXPECT_EQ(value, c.expected) << c.name;
  EXPECT_EQ(errors.text(), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Expressions, ComplexSymbols,
    testing::Values(complex_case{"#1f", false, 0x1f}, complex_case{"#ABCdef", false, 0xabcdef},
                    complex_case{".", false, 0x1000}, complex_case{"+#1:#2", false, 3},
                    complex_case{"+:#1:#2", false, 3}, complex_case{"-#1:#2", false, 0xffffffff},
                    complex_case{"*#3:#5", false, 15}, complex_case{"0-#8", false, 0xfffffff8},
                    complex_case{"~#0", false, 0xffffffff}, complex_case{"!#0", false, 1},
                    complex_case{"!#5", false, 0},
                    // Division, remainder, shifts and comparisons follow the
                    // symbol's signedness.
                    complex_case{"/0-#8:#2", false, 0x7ffffffc},
                    complex_case{"/0-#8:#2", true, 0xfffffffc},
                    complex_case{"%0-#7:#2", true, 0xffffffff}, complex_case{"%#7:#2", false, 1},
                    complex_case{">>0-#8:#1", true, 0xfffffffc},
                    complex_case{">>0-#8:#1", false, 0x7ffffffc},
                    complex_case{"<<#1:#4", false, 16}, complex_case{"<<#1:#20", false, 0},
                    complex_case{"<0-#1:#1", true, 1}, complex_case{"<0-#1:#1", false, 0},
                    complex_case{">=#2:#2", false, 1}, complex_case{"<=#3:#2", false, 0},
                    complex_case{"==#2:#2", false, 1}, complex_case{"!=#2:#2", false, 0},
                    complex_case{"&&#2:#0", false, 0}, complex_case{"||#0:#4", false, 1},
                    complex_case{"&#6:#3", false, 2}, complex_case{"|#6:#3", false, 7},
                    complex_case{"^#6:#3", false, 5},
                    // The most negative value divided by -1 does not trap.
                    complex_case{"/#80000000:0-#1", true, 0x80000000},
                    // Nested operands: (. - 0x10) + (2 * 3).
                    complex_case{"+-.:#10:*#2:#3", false, 0x1000 - 0x10 + 6}),
    [](const auto &info) { return case_name(info.index, {info.param.name}); });

// One expression that must fail, with the exact error code and a fragment of the report it must
// produce.
struct bad_complex_case {
  const char *name;
  kest_error code;
  const char *message; // empty: no message
};

class BadComplexSymbols : public testing::TestWithParam<bad_complex_case> {};

TEST_P(BadComplexSymbols, AreRefused) {
  const bad_complex_case &c = GetParam();
  CaptureErrors errors;
  // The error code is global state. Clearing it first means the code read below can only have been
  // set by this call.
  kest_set_error(KERR_NONE);
  // A refused expression must leave the caller's value alone, so the 7 has to survive even when an
  // operand was evaluated before the failure, as in "+#1:s3:xyz".
  uint32_t value = 7;
  EXPECT_FALSE(elf_evaluate_complex_symbol(&value, c.name, nullptr, nullptr, 0, nullptr, 0, false))
      << c.name;
  EXPECT_EQ(kest_get_error(), c.code) << c.name;
  EXPECT_EQ(value, 7u) << c.name;
  // A message is matched as a substring, so a row may give only its start. An empty message is the
  // stricter case: the refusal has to be silent and visible through the error code alone.
  if (*c.message)
    EXPECT_NE(errors.text().find(c.message), std::string::npos) << c.name << ": " << errors.text();
  else
    EXPECT_EQ(errors.text(), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, BadComplexSymbols,
    testing::Values(
        bad_complex_case{"", KERR_INVALID_OPERATION, ""},
        bad_complex_case{"?#1", KERR_INVALID_OPERATION, "unknown operator '?' in complex symbol"},
        bad_complex_case{"/#8:#0", KERR_BAD_VALUE, "division by zero in complex symbol: /#8:#0"},
        bad_complex_case{"%#8:#0", KERR_BAD_VALUE, "division by zero in complex symbol"},
        // The length of a name must fit what follows it.
        bad_complex_case{"S10:abc", KERR_BAD_VALUE, "malformed length in complex symbol: S10:abc"},
        bad_complex_case{"s4:ab", KERR_BAD_VALUE, "malformed length"},
        bad_complex_case{"S:abc", KERR_BAD_VALUE, "malformed length"},
        bad_complex_case{"S3", KERR_BAD_VALUE, "malformed length"},
        bad_complex_case{"S99999999999999999999:x", KERR_BAD_VALUE, "malformed length"},
        bad_complex_case{"S3:abc", KERR_BAD_VALUE,
                         "undefined section reference in complex symbol: abc"},
        bad_complex_case{"+#1:s3:xyz", KERR_BAD_VALUE,
                         "undefined symbol reference in complex symbol: xyz"},
        // Operands that run out.
        bad_complex_case{"+#1", KERR_BAD_VALUE, ""}, bad_complex_case{"+#1:", KERR_BAD_VALUE, ""},
        bad_complex_case{"#", KERR_BAD_VALUE, ""}, bad_complex_case{"0-", KERR_BAD_VALUE, ""}),
    [](const auto &info) { return case_name(info.index, {info.param.name}); });

// Pins the length limit from both sides: 4095 characters pass and 4096 are refused, with a
// different code from the one a malformed operand gives.
TEST(ComplexSymbolLength, LongestNameIsAcceptedAndLongerRefused) {
  CaptureErrors errors;
  uint32_t value = 0;
  // "#" and 4094 zeros: the longest accepted name.
  std::string name = "#" + std::string(4094, '0');
  EXPECT_TRUE(
      elf_evaluate_complex_symbol(&value, name.c_str(), nullptr, nullptr, 0, nullptr, 0, false));
  // The extra zero would not change the number, so length is the only reason left for the refusal.
  name += "0";
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(
      elf_evaluate_complex_symbol(&value, name.c_str(), nullptr, nullptr, 0, nullptr, 0, false));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
}

// The near misses fix where each prefix ends: ".L" counts with nothing after it, "_.L" needs the
// second underscore that "_.L_z" has, and ".l" shows that case matters.
TEST(LocalLabels, I386Prefixes) {
  struct {
    const char *name;
    bool local;
  } cases[] = {{".Lfoo", true}, {".L", true},   {"..x", true},  {".Xy", true},
               {"_.L_z", true}, {"_.L", false}, {".l", false},  {"L1", false},
               {".", false},    {"", false},    {"foo", false}, {"_Lx", false}};
  // A null handle is passed, so the answer has to come from the name alone.
  for (const auto &c : cases)
    EXPECT_EQ(i386_is_local_label(nullptr, c.name), c.local) << c.name;
}

// An action is a set of bits. Debug sections are pointed at the kept copy without a report,
// ordinary code and data get both the report and the kept copy, and 0 for the two unwind tables
// means neither.
TEST(DiscardedReferences, ActionBySection) {
  struct {
    const char *name;
    uint32_t flags;
    uint32_t action;
  } cases[] = {
      {".debug_info", SF_DEBUG, USE_KEPT_SECTION},
      {".eh_frame", SF_ALLOC, 0},
      {".pcx_except_table", SF_ALLOC, 0},
      {".text", SF_ALLOC | SF_CODE, REPORT_DISCARDED | USE_KEPT_SECTION},
      {".data.rel", SF_ALLOC, REPORT_DISCARDED | USE_KEPT_SECTION},
  };
  for (const auto &c : cases) {
    // A fresh zeroed section for each row leaves the name and the flags as the only inputs to the
    // decision.
    kest_section section{};
    section.name = c.name;
    section.flags = c.flags;
    EXPECT_EQ(elf_discarded_reference_action(&section), c.action) << c.name;
  }
}

// An output section with one REL side of `capacity` records, as the final
// link sets it up after the layout.
struct RelocFixture : testing::Test {
  // Sizes both arrays below and sh_size, which have to agree: a test may append at most four
  // records through this fixture.
  static constexpr uint32_t capacity = 4;
  kest output{};
  kest input{};
  kest_section output_section{};
  kest_section input_section{};
  elf_section_data output_data{};
  elf_shdr output_rel{};
  elf_shdr input_rel{};
  uint8_t records[capacity * ELF32_SIZEOF_REL]{};
  // Runs parallel to records: slot i holds the global symbol entry that record i waits for, or
  // null when its symbol index is already final. It is declared void * and cast back to
  // elf_link_entry ** when handed to the adjusting step.
  void *slots[capacity]{};

  // Builds the chain the writer follows: input section, output section, its format data, the REL
  // header, then the records buffer. A link missing from this chain would leave the writer nowhere
  // to append.
  void SetUp() override {
    output.file_name = "out";
    output.target = &elf32_i386_vec;
    input.file_name = "in.o";
    input.target = &elf32_i386_vec;
    output_section.name = ".text";
    output_section.owner = &output;
    output_section.format_data = &output_data;
    input_section.name = ".text";
    input_section.owner = &input;
    input_section.output_section = &output_section;
    output_rel.sh_type = SHT_REL;
    output_rel.sh_entsize = ELF32_SIZEOF_REL;
    output_rel.sh_size = capacity * ELF32_SIZEOF_REL;
    output_rel.contents = records;
    output_data.rel.hdr = &output_rel;
    output_data.rel.hashes = slots;
    input_rel.sh_type = SHT_REL;
    // Equal to the output's entry size, because the writer refuses an input whose record size
    // differs from that of the output side.
    input_rel.sh_entsize = ELF32_SIZEOF_REL;
  }
  // A REL record is eight bytes, little-endian: the offset in the first four and the symbol index
  // with the type in the last four. Record 2 therefore has its info word at byte 20.
  uint32_t info_at(uint32_t i) { return (uint32_t)kest_getl32(records + i * 8 + 4); }
  uint32_t offset_at(uint32_t i) { return (uint32_t)kest_getl32(records + i * 8); }
};

// Follows records through both steps: two writes append them and remember the globals, then the
// adjusting step fills in the symbol indexes that were unknown at write time.
TEST_F(RelocFixture, RecordsAppendAndGetFinalSymbolIndexes) {
  elf_link_entry global{};
  // -2 stands for a global without a place in the symbol table yet. Its record is written with
  // symbol 0 for the time being.
  global.output_index = -2;
  elf_internal_rela first[2] = {{0x10, ELF32_R_INFO(3, R_386_32), 0},
                                {0x20, ELF32_R_INFO(0, R_386_PC32), 0}};
  // Entries match the records by position. Null marks record 0 as complete, with symbol 3 already
  // final.
  elf_link_entry *first_entries[2] = {nullptr, &global};
  elf_internal_rela second[1] = {{0x30, ELF32_R_INFO(5, R_386_32), 0}};
  ASSERT_TRUE(elf_write_input_relocs(&output, &input_section, &input_rel, first, 2, first_entries));
  // Appends after the two records of the first call, so its offset 0x30 must turn up in record 2
  // and the count must reach 3. A null entry array means that no record of this batch waits for a
  // global.
  ASSERT_TRUE(elf_write_input_relocs(&output, &input_section, &input_rel, second, 1, nullptr));
  EXPECT_EQ(output_data.rel.count, 3u);
  EXPECT_EQ(offset_at(0), 0x10u);
  EXPECT_EQ(offset_at(2), 0x30u);

  // Once the global has its place in .symtab, only its record changes.
  global.output_index = 9;
  ASSERT_TRUE(elf_link_adjust_relocs(&output, &output_rel, output_data.rel.count, records,
                                     reinterpret_cast<elf_link_entry **>(slots)));
  EXPECT_EQ(info_at(0), ELF32_R_INFO(3, R_386_32));
  // Only the symbol part is replaced; the relocation type stored at write time has to survive the
  // change from index 0 to 9.
  EXPECT_EQ(info_at(1), ELF32_R_INFO(9, R_386_PC32));
  EXPECT_EQ(info_at(2), ELF32_R_INFO(5, R_386_32));
}

TEST_F(RelocFixture, GlobalWithoutIndexIsRefused) {
  CaptureErrors errors;
  elf_link_entry global{};
  global.output_index = -2;
  elf_internal_rela rel = {0x4, ELF32_R_INFO(0, R_386_32), 0};
  elf_link_entry *entries[1] = {&global};
  // Writing succeeds although the symbol has no index, since one may still be assigned later. The
  // refusal belongs to the adjusting step.
  ASSERT_TRUE(elf_write_input_relocs(&output, &input_section, &input_rel, &rel, 1, entries));
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(elf_link_adjust_relocs(&output, &output_rel, 1, records,
                                      reinterpret_cast<elf_link_entry **>(slots)));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
}

// A RELA record takes 12 bytes and a REL record 8, so copying between the two sides would misplace
// every following record. The mismatch is found before anything is appended, hence the count of 0.
TEST_F(RelocFixture, InputHeaderOfAnotherEntrySizeIsRefused) {
  CaptureErrors errors;
  input_rel.sh_type = SHT_RELA;
  input_rel.sh_entsize = ELF32_SIZEOF_RELA;
  elf_internal_rela rel = {0x4, ELF32_R_INFO(1, R_386_32), 0};
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(elf_write_input_relocs(&output, &input_section, &input_rel, &rel, 1, nullptr));
  EXPECT_EQ(kest_get_error(), KERR_WRONG_FORMAT);
  EXPECT_EQ(errors.text(), "out: relocation size mismatch in in.o section .text\n");
  EXPECT_EQ(output_data.rel.count, 0u);
}

// Section indexes from 0xff00 up are reserved in ELF, so 0xfeff is the last one a 16-bit symbol
// field can carry. The report quotes the output's section count, 70000, and not the index that was
// tested.
TEST(DynamicSectionIndex, TooLargeForDynsym) {
  CaptureErrors errors;
  kest output{};
  output.file_name = "out";
  output.section_count = 70000;
  EXPECT_TRUE(elf_check_dynsym_section_index(&output, 0xfeff));
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(elf_check_dynsym_section_index(&output, 0xff00));
  EXPECT_EQ(kest_get_error(), KERR_NONREPRESENTABLE);
  EXPECT_EQ(errors.text(), "out: Too many sections: 70000 (>= 65280)\n");
}

// Dynamic relocations: relative ones first, then grouped by symbol, the
// groups ordered by their first offset, across the input sections that make
// up the output section.
TEST(DynamicRelocs, SortedRelativeFirstThenBySymbol) {
  kest *output = kest_open_write_deferred("/nonexistent/vek-sort-test", "elf32-i386");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
  kest_section *os = kest_make_section(output, ".rel.dyn");
  kest_section *first = kest_make_section(output, "first");
  kest_section *second = kest_make_section(output, "second");
  ASSERT_TRUE(os && first && second);
  const uint32_t records[][2] = {
      {0x300, ELF32_R_INFO(2, R_386_32)},       {0x100, ELF32_R_INFO(0, R_386_RELATIVE)},
      {0x200, ELF32_R_INFO(1, R_386_32)},       {0x050, ELF32_R_INFO(2, R_386_GLOB_DAT)},
      {0x080, ELF32_R_INFO(0, R_386_RELATIVE)},
  };
  uint8_t bytes[5 * 8];
  for (uint32_t i = 0; i < 5; i++) {
    kest_putl32(records[i][0], bytes + i * 8);
    kest_putl32(records[i][1], bytes + i * 8 + 4);
  }
  first->contents = bytes;
  first->size = 24;
  second->contents = bytes + 24;
  second->size = 16;
  for (kest_section *in : {first, second}) {
    link_order *order = kest_new_link_order(output, os);
    ASSERT_NE(order, nullptr);
    order->kind = LINK_ORDER_INDIRECT;
    order->u.indirect.section = in;
  }
  os->size = 40;

  kest_section *sorted = nullptr;
  EXPECT_EQ(elf_sort_dynamic_relocs(output, nullptr, &sorted), 2u);
  EXPECT_EQ(sorted, os);
  const uint32_t expected[][2] = {
      {0x080, ELF32_R_INFO(0, R_386_RELATIVE)}, {0x100, ELF32_R_INFO(0, R_386_RELATIVE)},
      {0x050, ELF32_R_INFO(2, R_386_GLOB_DAT)}, {0x300, ELF32_R_INFO(2, R_386_32)},
      {0x200, ELF32_R_INFO(1, R_386_32)},
  };
  for (uint32_t i = 0; i < 5; i++) {
    EXPECT_EQ(kest_getl32(bytes + i * 8), expected[i][0]) << i;
    EXPECT_EQ(kest_getl32(bytes + i * 8 + 4), expected[i][1]) << i;
  }

  // Input sizes that do not add up to the output's leave it unsorted.
  os->size = 48;
  EXPECT_EQ(elf_sort_dynamic_relocs(output, nullptr, &sorted), 0u);
  EXPECT_EQ(sorted, nullptr);
  first->contents = second->contents = nullptr; // the test's own bytes
  kest_close_all_done(output);                  // never written
}

} // namespace
