// Generic relocation (overflow rules, merging values into fields, the
// range check) and the i386 relocation table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kest/elf.h"
#include "kest/elf32-i386.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "tests/unit/kest_capture.h"

namespace {

// A handle good enough for the byte-order and address-size questions.
struct FakeHandle {
  // Value-initialised, so whatever the constructor doesn't set is zero or null. Code under test
  // that starts to read another field of the handle will need that field set here.
  kest handle{};
  // The architecture stays i386 whichever target is passed, so a test can change the byte order
  // alone, as the big-endian one does.
  explicit FakeHandle(const kest_target *target = &elf32_i386_vec) {
    handle.target = target;
    handle.arch = kest_arch_by_machine(ARCH_I386, 0);
    handle.file_name = "fake.o";
  }
};

// Values are unsigned 32-bit words, so a negative input is written in two's complement: -129 is
// 0xffffff7f.
struct OverflowCase {
  overflow_rule rule;
  uint32_t bits;
  uint32_t value;
  reloc_status expected;
};

// The cases sit on both sides of each limit. For a signed 16-bit field 0x7fff passes and 0x8000
// fails, and 0xffff8000 (-32768) passes while 0xffff7fff (-32769) fails. The bitfield rule takes
// both readings of the same bits, so 0xffff and -32768 both fit in 16 bits.
TEST(RelocOverflow, RulesAcceptAndRejectAtTheFieldEdges) {
  // A bitfield as wide as the 32-bit value has nothing left to overflow into, which is why
  // 0x80000000 and 0xffffffff pass at 32 bits. OVF_NONE accepts a value far wider than its 8-bit
  // field.
  const OverflowCase cases[] = {
      {OVF_BITFIELD, 16, 0xffff8000, RS_OK}, // -32768
      {OVF_BITFIELD, 16, 0x00018000, RS_OVERFLOW},
      {OVF_BITFIELD, 16, 0xffff, RS_OK},
      {OVF_BITFIELD, 16, 0xfffe7fff, RS_OVERFLOW},
      {OVF_SIGNED, 16, 0x7fff, RS_OK},
      {OVF_SIGNED, 16, 0x8000, RS_OVERFLOW},
      {OVF_SIGNED, 16, 0xffff8000, RS_OK},
      {OVF_SIGNED, 16, 0xffff7fff, RS_OVERFLOW},
      {OVF_UNSIGNED, 8, 0xff, RS_OK},
      {OVF_UNSIGNED, 8, 0x100, RS_OVERFLOW},
      {OVF_BITFIELD, 32, 0x80000000, RS_OK},
      {OVF_BITFIELD, 32, 0xffffffff, RS_OK},
      {OVF_NONE, 8, 0x12345678, RS_OK},
      // R_386_PC8 is signed: -128 ... 127; R_386_8 is a bitfield: -128 ... 255.
      {OVF_SIGNED, 8, 127, RS_OK},
      {OVF_SIGNED, 8, 128, RS_OVERFLOW},
      {OVF_SIGNED, 8, (uint32_t)-128, RS_OK},
      {OVF_SIGNED, 8, (uint32_t)-129, RS_OVERFLOW},
      {OVF_BITFIELD, 8, 255, RS_OK},
      {OVF_BITFIELD, 8, 256, RS_OVERFLOW},
      {OVF_BITFIELD, 8, (uint32_t)-128, RS_OK},
      // A bitfield of n bits takes -2^n ... 2^n - 1.
      {OVF_BITFIELD, 8, (uint32_t)-256, RS_OK},
      {OVF_BITFIELD, 8, (uint32_t)-257, RS_OVERFLOW},
  };
  for (const OverflowCase &c : cases)
    EXPECT_EQ(kest_check_overflow(c.rule, c.bits, 0, 32, c.value), c.expected)
        << "rule " << c.rule << " bits " << c.bits << " value 0x" << std::hex << c.value;
}

// The addend lives in the field itself: the old content is read, the value added and the sum
// stored back. Here -4 + 0x1000 gives 0xffc.
TEST(RelocContents, InPlaceAddendIsAddedAndOtherBitsKept) {
  FakeHandle fake;
  const reloc_howto *r32 = i386_howto_lookup(R_386_32);
  uint8_t field[4];
  kest_putl32((uint32_t)-4, field);
  EXPECT_EQ(kest_relocate_contents(r32, &fake.handle, 0x1000, field), RS_OK);
  EXPECT_EQ(kest_getl32(field), 0xffcu);

  // A 16-bit field: the addend 2 plus 0x7ffe overflows the signed range of
  // neither rule (bitfield allows up to 0xffff) and keeps no other bits.
  const reloc_howto *r16 = i386_howto_lookup(R_386_16);
  // The third byte lies just past the 16-bit field and must survive. 0x0002 + 0x7ffe is 0x8000,
  // stored low byte first as 00 80; a signed 16-bit rule would have rejected that sum.
  uint8_t half[3] = {0x02, 0x00, 0xaa};
  EXPECT_EQ(kest_relocate_contents(r16, &fake.handle, 0x7ffe, half), RS_OK);
  EXPECT_EQ(half[0], 0x00);
  EXPECT_EQ(half[1], 0x80);
  EXPECT_EQ(half[2], 0xaa);

  // An overflowing value is still written.
  const reloc_howto *pc8 = i386_howto_lookup(R_386_PC8);
  // 200 is above 127, the signed 8-bit limit, so the status is RS_OVERFLOW although the byte now
  // holds 200. A caller can't take an unchanged field as the sign of failure; it has to look at
  // the status.
  uint8_t byte = 0;
  EXPECT_EQ(kest_relocate_contents(pc8, &fake.handle, 200, &byte), RS_OVERFLOW);
  EXPECT_EQ(byte, 200);
}

// The howto is the same i386 record as in the test above, so the byte order must come from the
// handle's target. Read big-endian the field holds 1, giving 0x01020301; read little-endian it
// would hold 0x01000000 and the sum would differ.
TEST(RelocContents, BigEndianTargetWritesBigEndianFields) {
  FakeHandle fake(&elf32_big_vec);
  const reloc_howto *r32 = i386_howto_lookup(R_386_32);
  uint8_t field[4] = {0, 0, 0, 1};
  EXPECT_EQ(kest_relocate_contents(r32, &fake.handle, 0x01020300, field), RS_OK);
  EXPECT_EQ(kest_getb32(field), 0x01020301u);
}

// With 8 bytes of contents and a 4-byte field, 4 is the last address that fits.
TEST(RelocApply, FieldOutsideTheSectionIsRefusedAndUntouched) {
  FakeHandle fake;
  kest_section section{};
  section.size = 8;
  // The section serves as its own output section. Its address and output offset are zero, so
  // placement adds nothing to the results.
  section.output_section = &section;
  uint8_t contents[8];
  memset(contents, 0x5a, sizeof contents);
  const reloc_howto *r32 = i386_howto_lookup(R_386_32);
  // Address 5 runs one byte over and 8 starts at the end. 0xfffffffe is there for wraparound:
  // adding the field size in 32 bits gives 2, which a check of the form address + size <= limit
  // would accept.
  const uint32_t addresses[] = {5, 8, 0xfffffffe};
  for (uint32_t address : addresses)
    EXPECT_EQ(kest_final_link_relocate(r32, &fake.handle, &section, contents, address, 1, 0),
              RS_OUT_OF_RANGE)
        << address;
  // This has to run before the accepted relocation below, which changes the last four bytes.
  for (uint8_t b : contents)
    EXPECT_EQ(b, 0x5a);
  // The field at 4 ends exactly at the section's end. Its old content 0x5a5a5a5a counts as the
  // addend, so adding 1 changes just the lowest byte to 0x5b.
  EXPECT_EQ(kest_final_link_relocate(r32, &fake.handle, &section, contents, 4, 1, 0), RS_OK);
  EXPECT_EQ(kest_getl32(contents + 4), 0x5a5a5a5bu);
}

// The place subtracted is the output section's address plus the section's offset in it plus the
// field's offset: 0x1000 + 0x10 + 4 = 0x1014. With the stored addend of -4, the result is 0x2000 -
// 4 - 0x1014 = 0xfe8.
TEST(RelocApply, PcRelativeValueIsRelativeToTheField) {
  FakeHandle fake;
  kest_section output{};
  output.address = 0x1000;
  kest_section section{};
  section.size = 16;
  section.output_section = &output;
  section.output_offset = 0x10;
  uint8_t contents[16] = {};
  kest_putl32((uint32_t)-4, contents + 4);
  const reloc_howto *pc32 = i386_howto_lookup(R_386_PC32);
  EXPECT_EQ(kest_final_link_relocate(pc32, &fake.handle, &section, contents, 4, 0x2000, 0), RS_OK);
  // 0x2000 - 4 - (0x1000 + 0x10 + 4)
  EXPECT_EQ(kest_getl32(contents + 4), 0x2000u - 4 - 0x1014);
}

// The field starts at 7 and ends at 7 in both cases, the stored addend plus zero. Weak and global
// undefined symbols differ in the status alone.
TEST(RelocApply, UndefinedSymbolsApplyZero) {
  FakeHandle fake;
  kest_section output{};
  kest_section section{};
  section.size = 4;
  section.output_section = &output;
  struct {
    uint32_t flags;
    reloc_status expected;
  } cases[] = {{SYM_WEAK, RS_OK}, {SYM_GLOBAL, RS_UNDEFINED}};
  for (const auto &c : cases) {
    kest_symbol symbol{};
    symbol.name = "u";
    symbol.flags = c.flags;
    symbol.section = &kest_und_section;
    // The entry refers to its symbol through a pointer to a pointer, so this slot has to stay
    // alive as long as the entry is used.
    kest_symbol *slot = &symbol;
    kest_reloc_entry entry{&slot, 0, 0, i386_howto_lookup(R_386_32)};
    uint8_t contents[4] = {7, 0, 0, 0};
    const char *message = nullptr;
    EXPECT_EQ(kest_perform_relocation(&fake.handle, &entry, contents, &section, nullptr, &message),
              c.expected);
    EXPECT_EQ(kest_getl32(contents), 7u);
  }
}

// The low two bytes are the 16-bit field and become zero. The bytes 78 56 above it stay, which
// read as a 32-bit little-endian word give 0x56780000.
TEST(RelocApply, ClearContentsZeroesOnlyDestinationBits) {
  FakeHandle fake;
  const reloc_howto *r16 = i386_howto_lookup(R_386_16);
  uint8_t field[4] = {0x34, 0x12, 0x78, 0x56};
  kest_clear_contents(r16, &fake.handle, field);
  EXPECT_EQ(kest_getl32(field), 0x56780000u);
}

std::string relax_reports;

// Keeps the format string and ignores the arguments, so expectations are written with directives
// such as %P%F unexpanded.
void record_report(const char *format, ...) {
  relax_reports += format;
}

TEST(RelocRelax, NothingToRelaxAndRefusedWithRelocatableOutput) {
  link_callbacks callbacks{};
  callbacks.report_error = record_report;
  link_context context{};
  context.callback_table = &callbacks;
  // Starts true so that the check for false proves the call wrote it.
  bool again = true;
  EXPECT_TRUE(kest_generic_relax_section(nullptr, nullptr, &context, &again));
  EXPECT_FALSE(again);
  EXPECT_EQ(relax_reports, "");
  // The same context is used again with this one flag changed, and the text expected below is
  // complete because the first call added nothing.
  context.emit_relocatable = 1;
  kest_generic_relax_section(nullptr, nullptr, &context, &again);
  EXPECT_EQ(relax_reports, "%P%F: --relax and -r may not be used together\n");
}

// Code 0 and KEST_RELOC_UNUSED bound the list and have marker names of their own. One past the
// upper bound gives null, so a caller printing a name has to allow for that.
TEST(RelocCodes, NamesOfKnownCodes) {
  EXPECT_STREQ(kest_reloc_code_name(0), "@@uninitialized@@");
  EXPECT_STREQ(kest_reloc_code_name(KEST_RELOC_32), "KEST_RELOC_32");
  EXPECT_STREQ(kest_reloc_code_name(KEST_RELOC_386_TLS_DESC), "KEST_RELOC_386_TLS_DESC");
  EXPECT_STREQ(kest_reloc_code_name(KEST_RELOC_UNUSED), "@@overflow: KEST_RELOC_UNUSED@@");
  EXPECT_EQ(kest_reloc_code_name(KEST_RELOC_UNUSED + 1), nullptr);
}

// The valid types form the ranges 0-10, 14-23 and 32-43 plus 250 and 251, which is 11 + 10 + 12 +
// 2 = 35 records. Comparing each record's own type with the one asked for catches a range that is
// shifted by a row.
TEST(I386Howto, EveryRecordCarriesItsTypeAndRangesAreDense) {
  CaptureErrors errors;
  uint32_t found = 0;
  for (uint32_t type = 0; type < 256; type++) {
    const reloc_howto *howto = i386_howto_lookup(type);
    bool expected = type <= 10 || (type >= 14 && type <= 23) || (type >= 32 && type <= 43) ||
                    type == 250 || type == 251;
    EXPECT_EQ(howto != nullptr, expected) << type;
    if (!howto) continue;
    EXPECT_EQ(howto->type, type);
    found++;
  }
  EXPECT_EQ(found, I386_HOWTO_COUNT);
  // i386_howto_lookup answers null for a gap without reporting it; the message comes from
  // i386_howto_for_type, tested next.
  EXPECT_EQ(errors.text(), "");
}

TEST(I386Howto, InvalidTypesReportAndActAsNone) {
  CaptureErrors errors;
  FakeHandle fake;
  // These are the edges of the gaps between the valid ranges, where an off-by-one in a range check
  // would show.
  const uint32_t invalid[] = {11, 12, 13, 24, 31, 44, 249, 252};
  for (uint32_t type : invalid) {
    const reloc_howto *howto = i386_howto_for_type(&fake.handle, type);
    ASSERT_NE(howto, nullptr);
    EXPECT_STREQ(howto->name, "R_386_NONE");
  }
  // One message per bad type, in the order asked, each starting with the handle's file_name.
  EXPECT_EQ(errors.text(),
            "fake.o: invalid relocation type 11\nfake.o: invalid relocation type 12\n"
            "fake.o: invalid relocation type 13\nfake.o: invalid relocation type 24\n"
            "fake.o: invalid relocation type 31\nfake.o: invalid relocation type 44\n"
            "fake.o: invalid relocation type 249\n"
            "fake.o: invalid relocation type 252\n");
}

// R_386_PC8 is the one PC-relative record here with the signed rule; PC16 and PC32 use the
// bitfield rule. Records that change no field, such as R_386_NONE, still answer a width of one
// byte.
TEST(I386Howto, RecordsMatchThePsAbiShapes) {
  struct {
    uint32_t type;
    const char *name;
    uint32_t bytes;
    bool pc_relative;
    overflow_rule rule;
  } cases[] = {
      {R_386_NONE, "R_386_NONE", 1, false, OVF_BITFIELD},
      {R_386_PC32, "R_386_PC32", 4, true, OVF_BITFIELD},
      {R_386_GOT32X, "R_386_GOT32X", 4, false, OVF_BITFIELD},
      {R_386_PC16, "R_386_PC16", 2, true, OVF_BITFIELD},
      {R_386_PC8, "R_386_PC8", 1, true, OVF_SIGNED},
      {R_386_TLS_DESC_CALL, "R_386_TLS_DESC_CALL", 1, false, OVF_NONE},
      {251, "R_386_KIV_VTENTRY", 4, false, OVF_NONE},
  };
  for (const auto &c : cases) {
    const reloc_howto *howto = i386_howto_lookup(c.type);
    ASSERT_NE(howto, nullptr) << c.type;
    EXPECT_STREQ(howto->name, c.name);
    EXPECT_EQ(kest_reloc_field_bytes(howto), c.bytes) << c.name;
    EXPECT_EQ(howto->is_pc_relative, c.pc_relative) << c.name;
    EXPECT_EQ(howto->overflow, c.rule) << c.name;
  }
  // The GOT load a linker may relax is otherwise R_386_GOT32.
  const reloc_howto *got32 = i386_howto_lookup(R_386_GOT32);
  const reloc_howto *got32x = i386_howto_lookup(R_386_GOT32X);
  EXPECT_EQ(got32x->size_code, got32->size_code);
  EXPECT_EQ(got32x->dest_mask, got32->dest_mask);
  EXPECT_EQ(got32x->in_place_addend, got32->in_place_addend);
  // Type 38 has an empty record.
  EXPECT_EQ(i386_howto_lookup(38)->name, nullptr);
}

// A constructor code shares the record of R_386_32, so codes and records are not one to one. Names
// match without regard to case.
TEST(I386Howto, LookupByCodeAndByName) {
  FakeHandle fake;
  EXPECT_EQ(i386_howto_for_code(&fake.handle, KEST_RELOC_CTOR), i386_howto_lookup(R_386_32));
  EXPECT_EQ(i386_howto_for_code(&fake.handle, KEST_RELOC_8_PCREL), i386_howto_lookup(R_386_PC8));
  EXPECT_EQ(i386_howto_for_code(&fake.handle, KEST_RELOC_VTABLE_ENTRY), i386_howto_lookup(251));
  EXPECT_EQ(i386_howto_for_code(&fake.handle, 100), nullptr); // another processor's code
  EXPECT_EQ(i386_howto_for_name(&fake.handle, "r_386_pc32"), i386_howto_lookup(R_386_PC32));
  EXPECT_EQ(i386_howto_for_name(&fake.handle, "R_386_GOT32X"), i386_howto_lookup(R_386_GOT32X));
  // A search by name must cope with record 38, whose name is null.
  EXPECT_EQ(i386_howto_for_name(&fake.handle, "R_386_BOGUS"), nullptr);
  // The target vector's own hook has to give the same record as the direct call.
  EXPECT_EQ(elf32_i386_vec.howto_by_code(&fake.handle, KEST_RELOC_32_PCREL),
            i386_howto_lookup(R_386_PC32));
}

TEST(I386Howto, SpecialFunctions) {
  FakeHandle fake;
  kest_section section{};
  section.size = 8;
  section.output_offset = 0x40;
  kest_symbol symbol{};
  symbol.section = &section;
  kest_symbol *slot = &symbol;
  const char *message = nullptr;
  // Relocatable output, non-section symbol: only the address moves.
  kest_reloc_entry entry{&slot, 4, 0, i386_howto_lookup(R_386_32)};
  // The section lies at 0x40 in its output section, so the entry's address goes from 4 to 0x44.
  // RS_OK tells the caller that the relocation is finished and the generic computation is to be
  // skipped.
  EXPECT_EQ(entry.howto->apply_hook(&fake.handle, &entry, &symbol, nullptr, &section, &fake.handle,
                                    &message),
            RS_OK);
  EXPECT_EQ(entry.address, 0x44u);
  // A section symbol goes on with the generic computation.
  symbol.flags = SYM_SECTION;
  EXPECT_EQ(entry.howto->apply_hook(&fake.handle, &entry, &symbol, nullptr, &section, &fake.handle,
                                    &message),
            RS_CONTINUE);
  // Final output always continues.
  symbol.flags = 0;
  // The null in place of the output handle is what marks a final link.
  EXPECT_EQ(
      entry.howto->apply_hook(&fake.handle, &entry, &symbol, nullptr, &section, nullptr, &message),
      RS_CONTINUE);
  const reloc_howto *vtentry = i386_howto_lookup(251);
  // Given the same arguments that made R_386_32 continue, this record's hook answers RS_OK, so
  // nothing is computed for it.
  EXPECT_EQ(
      vtentry->apply_hook(&fake.handle, &entry, &symbol, nullptr, &section, nullptr, &message),
      RS_OK);
}

} // namespace
