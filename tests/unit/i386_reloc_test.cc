// The i386 back end on objects made by llvm-mc and yaml2obj: the relocation
// scan, sizing of the static GOT, and relocation processing of final and
// relocatable links. Each test adds its inputs to an i386 link table (which
// runs the scan), sizes the GOT, places the sections at chosen addresses and
// relocates them.

#include "kest/elf32-i386.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/elflink.h"
#include "kest_capture.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Callbacks that record the reports a relocation can make.

std::vector<std::string> &reports() {
  static std::vector<std::string> lines;
  return lines;
}

std::string hex(uint32_t value) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%x", value);
  return buffer;
}

bool &undefined_answer() {
  static bool answer = true;
  return answer;
}

bool cb_undefined(link_context *, const char *name, kest *file, kest_section *section,
                  uint32_t address, bool is_error) {
  reports().push_back(std::string(is_error ? "undefined error " : "undefined warning ") + name +
                      " " + base_file_name(file) + " " + section->name + "+" + hex(address));
  return undefined_answer();
}
bool cb_overflow(link_context *, link_hash_entry *, const char *name, const char *reloc_name,
                 uint32_t addend, kest *file, kest_section *section, uint32_t address) {
  reports().push_back(std::string("overflow ") + name + " " + reloc_name + " " + hex(addend) + " " +
                      base_file_name(file) + " " + section->name + "+" + hex(address));
  return true;
}

const link_callbacks recording_callbacks = [] {
  link_callbacks table = quiet_link_callbacks();
  table.undefined_symbol = cb_undefined;
  table.reloc_overflow = cb_overflow;
  return table;
}();

// ---------------------------------------------------------------------------
// A static link into an i386 output.

class i386_link : public ::testing::Test {
protected:
  void SetUp() override {
    reports().clear();
    undefined_answer() = true;
    dir_ = std::filesystem::temp_directory_path() /
           ("i386_reloc_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    for (uint8_t *buffer : buffers_)
      free(buffer);
    if (table_) i386_link_table_free(table_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
      kest_close(*it);
    if (output_) kest_close(output_);
    std::filesystem::remove_all(dir_);
  }

  std::string path(const std::string &name) { return (dir_ / name).string(); }

  kest *open(const std::string &name) {
    const std::string &kept = names_.emplace_back(path(name));
    kest *handle = kest_open_read(kept.c_str(), nullptr);
    EXPECT_NE(handle, nullptr) << name;
    if (!handle) return nullptr;
    EXPECT_TRUE(kest_check_format(handle, FORMAT_OBJECT)) << name;
    handles_.push_back(handle);
    if (!output_) start(handle);
    return handle;
  }

  kest *assemble(const std::string &name, const std::string &source) {
    EXPECT_TRUE(assemble_object(path(name), source)) << source;
    return open(name);
  }

  kest *from_yaml(const std::string &name, const std::string &yaml) {
    EXPECT_TRUE(yaml_to_object(path(name), yaml)) << yaml;
    return open(name);
  }

  void start(kest *model) {
    output_ = kest_create("out", model);
    ASSERT_NE(output_, nullptr);
    table_ = i386_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    start_executable_link(context_, &recording_callbacks, table_, output_);
    context_.undefined_in_objects = REPORT_ERROR;
  }

  // Forgets the output and table, so that the next input starts a new link.
  void new_link() {
    if (table_) i386_link_table_free(table_);
    table_ = nullptr;
    if (output_) kest_close(output_);
    output_ = nullptr;
  }

  bool add(kest *input) { return input && input->target->add_symbols(input, &context_); }

  i386_link_table *htab() { return reinterpret_cast<i386_link_table *>(table_); }

  elf_link_entry *lookup(const char *name) {
    return elf_entry(link_hash_lookup(table_, name, false, false, false));
  }

  // Gives `section` of `input` (if it exists) an output section at
  // `address` + `offset`.
  void place(kest *input, const char *name, uint32_t address, uint32_t offset = 0) {
    kest_section *section = kest_section_by_name(input, name);
    if (!section) return;
    std::string out_name = std::string(name) + "@" + std::to_string(address);
    const char *kept = names_.emplace_back(out_name).c_str();
    kest_section *out = kest_make_section_anyway(output_, kept);
    ASSERT_NE(out, nullptr);
    out->address = address;
    section->output_section = out;
    section->output_offset = offset;
  }

  // Places the GOT sections the scan made.
  void place_got(uint32_t got, uint32_t gotplt) {
    ASSERT_NE(htab()->elf.got_section, nullptr);
    kest *dynobj = htab()->elf.dynobj;
    place(dynobj, ".got", got);
    place(dynobj, ".got.plt", gotplt);
  }

  // Relocates `name` of `input`; the contents come back in *contents.
  int relocate(kest *input, const char *name, std::vector<uint8_t> *contents) {
    kest_section *section = kest_section_by_name(input, name);
    EXPECT_NE(section, nullptr) << name;
    if (!section) return -1;
    uint8_t *buffer = nullptr;
    EXPECT_TRUE(kest_malloc_and_get_section(input, section, &buffer));
    buffers_.push_back(buffer);
    elf_internal_rela *relocs = elf_read_link_relocs(input, section, true);
    EXPECT_NE(relocs, nullptr);
    if (!relocs) return -1;
    relocs_ = relocs;
    int result = elf_i386_relocate_section(output_, &context_, input, section, buffer, relocs,
                                           nullptr, nullptr);
    contents->assign(buffer, buffer + section->size);
    return result;
  }

  std::filesystem::path dir_;
  std::deque<std::string> names_;
  std::vector<kest *> handles_;
  std::vector<uint8_t *> buffers_;
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_context context_{};
  elf_internal_rela *relocs_ = nullptr;
};

uint32_t word_at(const std::vector<uint8_t> &bytes, uint32_t offset) {
  if (offset + 4 > bytes.size()) return 0xdeadbeef;
  return (uint32_t)bytes[offset] | (uint32_t)bytes[offset + 1] << 8 |
         (uint32_t)bytes[offset + 2] << 16 | (uint32_t)bytes[offset + 3] << 24;
}

std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines)
    out += (out.empty() ? "" : "; ") + line;
  return out;
}

// ---------------------------------------------------------------------------
// The values of every relocation that static non-PIC and PIC code uses.
//
// Each row is one 4-byte slot of .text at 0x1000 + 4 * row: the directive
// makes the relocation, the rest of the slot is filled with 0xaa so that a
// field that spills over shows. The row's symbol is an absolute global of
// another input with the given value. .got is at 0x4000, .got.plt (the GOT
// base) at 0x4100.

struct value_case {
  const char *directive; // "%s" stands for the row's symbol
  uint32_t field_bytes;
  uint32_t symbol_value;
  uint32_t expected_slot; // the slot's four bytes, little-endian
  const char *overflow;   // the record named by the overflow report, or none
};

const value_case value_cases[] = {
    // R_386_32: S + A.
    {".long %s+4", 4, 0x12345678, 0x1234567c, nullptr},
    {".long %s-8", 4, 0x100, 0xf8, nullptr},
    // R_386_PC32: S + A - P.
    {".long %s-.", 4, 0x2000, 0x2000 - 0x1008, nullptr},
    {".long %s+8-.", 4, 0x800, 0xfffff7fc, nullptr},
    // R_386_16: a bitfield, -0x10000 ... 0xffff.
    {".word %s", 2, 0xffff, 0xaaaaffff, nullptr},
    {".word %s", 2, 0xffff8000, 0xaaaa8000, nullptr},
    {".word %s+2", 2, 0xfffe, 0, "R_386_16"},
    // R_386_PC16.
    {".word %s-.", 2, 0x9000, 0xaaaa0000 | (0x9000 - 0x101c), nullptr},
    {".word %s-.", 2, 0x19000, 0, "R_386_PC16"},
    // R_386_8: -0x100 ... 0xff.
    {".byte %s", 1, 0xff, 0xaaaaaaff, nullptr},
    {".byte %s", 1, 0xffffff80, 0xaaaaaa80, nullptr},
    {".byte %s", 1, 0x100, 0, "R_386_8"},
    // R_386_PC8: signed, -128 ... 127 from the field.
    {".byte %s-.", 1, 0x1030 + 127, 0xaaaaaa7f, nullptr},
    {".byte %s-.", 1, 0x1034 + 128, 0, "R_386_PC8"},
    {".byte %s-.", 1, 0x1038 - 128, 0xaaaaaa80, nullptr},
    {".byte %s-.", 1, 0x103c - 129, 0, "R_386_PC8"},
    // R_386_GOTOFF: S + A - GOT.
    {".long %s@GOTOFF", 4, 0x5000, 0x5000 - 0x4100, nullptr},
    {".long %s@GOTOFF+4", 4, 0x4000, 0xffffff04, nullptr},
    // R_386_PLT32 to a definition of the link: a plain PC-relative value.
    {".long %s@PLT", 4, 0x5000, 0x5000 - 0x1048, nullptr},
    // R_386_GOT32: the entry's address - GOT (the only GOT entry: 0x4000).
    {".long %s@GOT", 4, 0x7777, 0xffffff00, nullptr},
};

TEST_F(i386_link, every_static_relocation_gets_its_value_or_an_overflow_report) {
  std::string text = ".text\n";
  std::string defs;
  uint32_t row = 0;
  for (const value_case &c : value_cases) {
    std::string symbol = "s" + std::to_string(row);
    char line[96];
    snprintf(line, sizeof line, c.directive, symbol.c_str());
    text += std::string(line) + "\n";
    if (c.field_bytes < 4) text += ".fill " + std::to_string(4 - c.field_bytes) + ",1,0xaa\n";
    defs += ".globl " + symbol + "\n" + symbol + " = " + hex(c.symbol_value) + "\n";
    row++;
  }
  kest *a = assemble("a.o", text);
  kest *b = assemble("b.o", defs);
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  place(a, ".text", 0x1000);
  place_got(0x4000, 0x4100);

  std::vector<uint8_t> contents;
  ASSERT_EQ(relocate(a, ".text", &contents), 1) << joined(reports());
  std::vector<std::string> expected_reports;
  row = 0;
  for (const value_case &c : value_cases) {
    uint32_t offset = 4 * row;
    std::string symbol = "s" + std::to_string(row);
    if (c.overflow)
      expected_reports.push_back("overflow " + symbol + " " + c.overflow + " 0x0 a.o .text+" +
                                 hex(offset));
    else
      EXPECT_EQ(hex(word_at(contents, offset)), hex(c.expected_slot)) << c.directive;
    row++;
  }
  EXPECT_EQ(joined(reports()), joined(expected_reports));
  // The GOT entry of the GOT32 row holds the symbol's link-time value.
  EXPECT_EQ(word_at(std::vector<uint8_t>(htab()->elf.got_section->contents,
                                         htab()->elf.got_section->contents + 4),
                    0),
            0x7777u);
}

// ---------------------------------------------------------------------------
// PIC code in a static link.

TEST_F(i386_link, pic_code_resolves_against_the_static_got) {
  kest *a = assemble("a.o", R"(
.text
.globl _start
_start:
.L1: addl $_GLOBAL_OFFSET_TABLE_+(.-.L1), %ebx
  movl var@GOT(%ebx), %eax
  call *fn@GOT(%ebx)
  movl weak@GOT(%ebx), %ecx
  leal var@GOTOFF(%ebx), %edx
  call fn@PLT
  movl .Llocal@GOT(%ebx), %esi
  pushl .Llocal@GOT(%ebx)
  pushl .Llocal@GOT(%ebx)
.weak weak
.data
.Llocal: .long 7
)");
  kest *b = assemble("b.o", ".data\n.globl var\nvar: .long 1\n.text\n.globl fn\nfn: ret\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  // Three global entries and one local one, each a word, given once.
  EXPECT_EQ(htab()->elf.got_section->size, 16u);
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  EXPECT_EQ(htab()->elf.got_section->size, 16u);
  EXPECT_EQ(htab()->elf.gotplt_section->size, 12u);
  place(a, ".text", 0x1000);
  place(a, ".data", 0x3000);
  place(b, ".data", 0x3010);
  place(b, ".text", 0x2000);
  place_got(0x4000, 0x4100);

  std::vector<uint8_t> text;
  ASSERT_EQ(relocate(a, ".text", &text), 1) << joined(reports());
  EXPECT_TRUE(reports().empty()) << joined(reports());
  // addl $GOT + 2 - P, at 0x1002: the in-place addend 2 makes %ebx the GOT.
  EXPECT_EQ(hex(word_at(text, 2)), hex(0x4100 + 2 - 0x1002));
  // movl var@GOT(%ebx) became leal var@GOTOFF(%ebx): var binds locally.
  EXPECT_EQ(text[6], 0x8d);
  EXPECT_EQ(hex(word_at(text, 8)), hex(0x3010 - 0x4100));
  // call *fn@GOT(%ebx) keeps its GOT load.
  EXPECT_EQ(text[12], 0xff);
  uint32_t fn_slot = word_at(text, 14);
  // A weak undefined symbol has no address to load: its GOT entry is 0.
  EXPECT_EQ(text[18], 0x8b);
  uint32_t weak_slot = word_at(text, 20);
  EXPECT_EQ(hex(word_at(text, 26)), hex(0x3010 - 0x4100));
  // call fn@PLT at 0x101e: fn - (0x101f + 4).
  EXPECT_EQ(hex(word_at(text, 0x1f)), hex(0x2000 - 0x1023));
  // A local symbol binds locally too: its load becomes a leal.
  EXPECT_EQ(text[0x23], 0x8d);
  EXPECT_EQ(hex(word_at(text, 0x25)), hex(0x3000 - 0x4100));
  // Both pushes of the local symbol use its one entry.
  EXPECT_EQ(word_at(text, 0x2b), word_at(text, 0x31));

  const uint8_t *got = htab()->elf.got_section->contents;
  auto got_word = [&](uint32_t value) {
    uint32_t offset = value + 0x4100 - 0x4000;
    return offset + 4 <= 16 ? (uint32_t)kest_getl32(got + offset) : 0xdeadbeef;
  };
  EXPECT_EQ(hex(got_word(fn_slot)), hex(0x2000));
  EXPECT_EQ(hex(got_word(weak_slot)), hex(0));
  EXPECT_EQ(hex(got_word(word_at(text, 0x2b))), hex(0x3000));
}

TEST_F(i386_link, got32x_without_base_register_is_the_entry_address) {
  // mov foo@GOT, %ecx (ModRM 0x0d: no base) and mov foo@GOT(%ebx), %ecx.
  kest *a = assemble("a.o", R"(
.text
.globl s
.byte 0x8b, 0x0d
.reloc ., R_386_GOT32X, s
.long 0
.byte 0x8b, 0x8b
.reloc ., R_386_GOT32X, s
.long 0
)");
  kest *b = assemble("b.o", ".globl s\ns = 0x1234\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  place(a, ".text", 0x1000);
  place_got(0x4000, 0x4100);
  std::vector<uint8_t> text;
  ASSERT_EQ(relocate(a, ".text", &text), 1) << joined(reports());
  EXPECT_EQ(hex(word_at(text, 2)), hex(0x4000));
  // An absolute symbol is still loaded from the GOT.
  EXPECT_EQ(text[6], 0x8b);
  EXPECT_EQ(hex(word_at(text, 8)), hex(0x4000 - 0x4100));
  EXPECT_EQ(hex(kest_getl32(htab()->elf.got_section->contents)), hex(0x1234));
}

TEST_F(i386_link, got_relocations_before_the_got_is_sized_fail_clearly) {
  kest *a = assemble("a.o", ".text\npushl v@GOT(%ebx)\n.data\n.globl v\nv: .long 0\n");
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  place(a, ".data", 0x2000);
  place_got(0x4000, 0x4100);
  CaptureErrors errors;
  std::vector<uint8_t> text;
  EXPECT_EQ(relocate(a, ".text", &text), 0);
  EXPECT_EQ(errors.text(), path("a.o") + "(.text+0x2): R_386_GOT32 relocation against `v' needs a "
                                         "GOT, which the link did not set up\n");
}

TEST_F(i386_link, got_header_stays_only_when_something_uses_the_got) {
  kest *a = assemble("a.o", ".text\nleal x@GOTOFF(%ebx), %eax\n.data\n.globl x\nx: .long 0\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  // GOTOFF alone needs the GOT base but no entry and no header.
  EXPECT_EQ(htab()->elf.gotplt_section->size, 0u);
  EXPECT_TRUE(htab()->elf.gotplt_section->flags & SF_EXCLUDE);
  EXPECT_TRUE(htab()->elf.got_section->flags & SF_EXCLUDE);
  EXPECT_NE(lookup("_GLOBAL_OFFSET_TABLE_"), nullptr);
}

TEST_F(i386_link, referencing_the_got_symbol_keeps_its_header) {
  kest *a = assemble("a.o", ".text\n.L1: addl $_GLOBAL_OFFSET_TABLE_+(.-.L1), %ebx\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  EXPECT_EQ(htab()->elf.gotplt_section->size, 12u);
  ASSERT_NE(htab()->elf.gotplt_section->contents, nullptr);
  elf_link_entry *got = lookup("_GLOBAL_OFFSET_TABLE_");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->root.type, LH_DEFINED);
  EXPECT_EQ(got->root.def_section, htab()->elf.gotplt_section);
  EXPECT_EQ(got->root.def_value, 0u);
  // A linkage symbol: the link's own, kept out of the dynamic symbols.
  EXPECT_TRUE(got->def_by_regular);
  EXPECT_TRUE(got->made_local);
  EXPECT_EQ(elf_visibility(got), (uint32_t)STV_HIDDEN);
  EXPECT_TRUE(got->ref_by_regular_strong);
}

// ---------------------------------------------------------------------------
// Symbols that do not resolve, references to discarded sections.

TEST_F(i386_link, undefined_symbols_reach_the_callback_with_their_place) {
  kest *a = assemble("a.o", ".text\nnop\ncall missing\n.long other\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  place(a, ".text", 0x1000);
  std::vector<uint8_t> text;
  EXPECT_EQ(relocate(a, ".text", &text), 1);
  EXPECT_EQ(joined(reports()), "undefined error missing a.o .text+0x2; "
                               "undefined error other a.o .text+0x6");
  // A callback that answers false stops the relocation.
  reports().clear();
  undefined_answer() = false;
  EXPECT_EQ(relocate(a, ".text", &text), 0);
  EXPECT_EQ(joined(reports()), "undefined error missing a.o .text+0x2");
}

TEST_F(i386_link, ignored_undefined_symbols_resolve_to_zero_silently) {
  kest *a = assemble("a.o", ".text\n.long missing+5\n");
  context_.undefined_in_objects = REPORT_IGNORE;
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  std::vector<uint8_t> text;
  EXPECT_EQ(relocate(a, ".text", &text), 1);
  EXPECT_TRUE(reports().empty()) << joined(reports());
  EXPECT_EQ(word_at(text, 0), 5u);
}

TEST_F(i386_link, references_to_a_discarded_section_become_zero_and_type_none) {
  kest *a = assemble("a.o", ".text\n.long .Lgone+4\n.long .Lkept\n"
                            ".section .gone,\"a\"\n.Lgone: .long 0\n"
                            ".section .kept,\"a\"\n.long 0\n.Lkept: .long 0\n");
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  place(a, ".kept", 0x2000);
  kest_section_by_name(a, ".gone")->output_section = &kest_abs_section;
  std::vector<uint8_t> text;
  ASSERT_EQ(relocate(a, ".text", &text), 1) << joined(reports());
  EXPECT_EQ(word_at(text, 0), 0u);
  EXPECT_EQ(relocs_[0].r_info, 0u);
  EXPECT_EQ(hex(word_at(text, 4)), hex(0x2004));
}

// ---------------------------------------------------------------------------
// Relocatable links.

TEST_F(i386_link, relocatable_link_moves_section_symbol_addends_by_the_output_offset) {
  kest *a = assemble("a.o", ".text\n.long .Ld+4\n.long .Ld-.\n.word .Ld+2\n.byte .Ld-.\n"
                            ".long global\n"
                            ".data\n.long 0\n.Ld: .long 0\n");
  context_.emit_relocatable = 1;
  context_.build_executable = 0;
  ASSERT_TRUE(add(a));
  place(a, ".text", 0, 0x20);
  place(a, ".data", 0, 0x30);
  std::vector<uint8_t> before;
  kest_section *text = kest_section_by_name(a, ".text");
  before.resize(text->size);
  ASSERT_TRUE(kest_get_section_contents(a, text, before.data(), 0, text->size));
  std::vector<uint8_t> after;
  ASSERT_EQ(relocate(a, ".text", &after), 1) << joined(reports());
  EXPECT_EQ(word_at(after, 0), word_at(before, 0) + 0x30);
  EXPECT_EQ(word_at(after, 4), word_at(before, 4) + 0x30);
  EXPECT_EQ(after[8] | after[9] << 8, (before[8] | before[9] << 8) + 0x30);
  EXPECT_EQ(after[10], (uint8_t)(before[10] + 0x30));
  // A relocation against a named symbol is left for the output.
  EXPECT_EQ(word_at(after, 11), word_at(before, 11));
  EXPECT_EQ(text->reloc_count, 5u);
}

TEST_F(i386_link, relocatable_link_drops_debug_references_to_discarded_sections) {
  kest *a = assemble("a.o", ".section .debug_info,\"\",@progbits\n.long .Lgone\n.long .Lkept\n"
                            ".long .Lgone+8\n"
                            ".section .gone,\"a\"\n.Lgone: .long 0\n"
                            ".section .kept,\"a\"\n.Lkept: .long 0\n");
  context_.emit_relocatable = 1;
  context_.build_executable = 0;
  ASSERT_TRUE(add(a));
  place(a, ".debug_info", 0);
  place(a, ".kept", 0);
  kest_section_by_name(a, ".gone")->output_section = &kest_abs_section;
  kest_section *debug = kest_section_by_name(a, ".debug_info");
  debug->output_section->reloc_count = 3;
  std::vector<uint8_t> contents;
  ASSERT_EQ(relocate(a, ".debug_info", &contents), 1) << joined(reports());
  // Both references to .gone are gone; the one to .kept moved down.
  ASSERT_EQ(debug->reloc_count, 1u);
  EXPECT_EQ(relocs_[0].r_offset, 4u);
  EXPECT_EQ(ELF32_R_TYPE(relocs_[0].r_info), R_386_32);
}

// ---------------------------------------------------------------------------
// Malformed and not yet supported inputs.

constexpr const char *yaml_head = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "0000000000000000"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
)";

constexpr const char *yaml_tail = R"(Symbols:
  - Name: s
    Binding: STB_GLOBAL
    Index: SHN_ABS
    Value: 0x10
)";

struct malformed_case {
  const char *title;
  const char *relocations; // yaml lines
  const char *message;     // the report, "" for none
};

const malformed_case malformed_cases[] = {
    {"offset past the end", "      - { Offset: 0x6, Symbol: s, Type: R_386_32 }\n",
     ": relocation at offset 0x6 lies outside section `.text'\n"},
    {"offset that wraps around", "      - { Offset: 0xfffffffe, Symbol: s, Type: R_386_PC32 }\n",
     ": relocation at offset 0xfffffffe lies outside section `.text'\n"},
    {"16-bit field one byte short", "      - { Offset: 0x7, Symbol: s, Type: R_386_16 }\n",
     ": relocation at offset 0x7 lies outside section `.text'\n"},
    {"type without a record", "      - { Offset: 0x0, Symbol: s, Type: 0xb }\n",
     ": unrecognized relocation (0xb) in section `.text'\n"},
    {"type 38", "      - { Offset: 0x0, Symbol: s, Type: 0x26 }\n",
     ": unrecognized relocation (0x26) in section `.text'\n"},
};

TEST_F(i386_link, malformed_relocations_fail_with_a_message_and_leave_the_contents) {
  int n = 0;
  for (const malformed_case &c : malformed_cases) {
    SCOPED_TRACE(c.title);
    // Each case is its own link.
    new_link();
    std::string name = "m" + std::to_string(n++) + ".o";
    kest *a = from_yaml(name, std::string(yaml_head) + c.relocations + yaml_tail);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(add(a));
    place(a, ".text", 0x1000);
    CaptureErrors errors;
    std::vector<uint8_t> text;
    EXPECT_EQ(relocate(a, ".text", &text), 0);
    EXPECT_EQ(errors.text(), path(name) + c.message);
    EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
    EXPECT_EQ(text, std::vector<uint8_t>(8, 0));
  }
}

TEST_F(i386_link, relocation_without_field_at_the_section_end_changes_nothing) {
  kest *a = from_yaml("a.o", std::string(yaml_head) +
                                 "      - { Offset: 0x8, Symbol: s, Type: R_386_NONE }\n"
                                 "      - { Offset: 0x4, Symbol: s, Type: R_386_32 }\n" +
                                 yaml_tail);
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  std::vector<uint8_t> text;
  EXPECT_EQ(relocate(a, ".text", &text), 1) << joined(reports());
  EXPECT_EQ(text, std::vector<uint8_t>({0, 0, 0, 0, 0x10, 0, 0, 0}));
}

TEST_F(i386_link, a_relocation_section_named_for_another_section_fails_the_scan) {
  // In a shared library a reference to a symbol needs a dynamic
  // relocation, whose section is named after the input's relocation
  // section.
  std::string yaml = yaml_head;
  yaml.replace(yaml.find("Name: .rel.text"), strlen("Name: .rel.text"), "Name: .rel.other");
  kest *a = from_yaml("a.o", yaml + "      - { Offset: 0x0, Symbol: u, Type: R_386_32 }\n" +
                                 "Symbols:\n  - Name: u\n    Binding: STB_GLOBAL\n");
  ASSERT_NE(a, nullptr);
  context_.build_shared = 1;
  context_.build_executable = 0;
  CaptureErrors errors;
  EXPECT_FALSE(add(a));
  EXPECT_EQ(errors.text(), path("a.o") + ": bad relocation section name `.rel.other'\n");
}

TEST_F(i386_link, a_symbol_index_past_the_symbol_table_is_refused) {
  // The reader refuses such indexes already; relocations handed over by
  // other paths get the same answer from the scan and the processing.
  kest *a = assemble("a.o", ".text\n.long 0\n");
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  kest_section *text = kest_section_by_name(a, ".text");
  elf_internal_rela bad = {0, 9 << 8 | R_386_32, 0};
  text->reloc_count = 1;
  uint8_t contents[4] = {1, 2, 3, 4};
  CaptureErrors errors;
  EXPECT_FALSE(elf_i386_check_relocs(a, &context_, text, &bad));
  EXPECT_EQ(
      elf_i386_relocate_section(output_, &context_, a, text, contents, &bad, nullptr, nullptr), 0);
  text->reloc_count = 0;
  EXPECT_EQ(errors.text(),
            path("a.o") + ": bad symbol index: 9\n" + path("a.o") + ": bad symbol index: 9\n");
  EXPECT_EQ(contents[0], 1);
}

TEST_F(i386_link, a_plain_elf_table_serves_links_without_a_got) {
  kest *a = assemble("a.o", ".text\n.long s+1\nleal s@GOTOFF(%ebx), %eax\n"
                            ".data\n.globl s\ns: .long 0\n");
  // The generic ELF table of an i386 output carries the i386 target_id but
  // none of the i386 fields, and its back end scans nothing.
  link_hash_table *plain = elf_link_table_create(output_);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(reinterpret_cast<elf_link_table *>(plain)->target_id, I386_ELF_DATA);
  context_.symbol_table = plain;
  EXPECT_EQ(i386_hash_table(&context_), nullptr);
  EXPECT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  ASSERT_TRUE(add(a));
  place(a, ".text", 0x1000);
  place(a, ".data", 0x2000);
  kest_section *text = kest_section_by_name(a, ".text");
  elf_internal_rela rel = {0, 0, 0};
  EXPECT_FALSE(elf_i386_check_relocs(a, &context_, text, &rel));
  CaptureErrors errors;
  std::vector<uint8_t> contents;
  EXPECT_EQ(relocate(a, ".text", &contents), 0);
  EXPECT_EQ(hex(word_at(contents, 0)), hex(0x2001));
  EXPECT_EQ(errors.text(), path("a.o") + "(.text+0x6): R_386_GOTOFF relocation against `s' needs "
                                         "a GOT, which the link did not set up\n");
  context_.symbol_table = table_;
  elf_link_table_free(plain);
}

TEST_F(i386_link, copying_references_adds_up_the_tallies_of_one_section) {
  kest *a = assemble("a.o", ".text\n.long 0\n.data\n.long 0\n.section .rodata,\"a\"\n.long 0\n");
  kest_section *text = kest_section_by_name(a, ".text");
  kest_section *data = kest_section_by_name(a, ".data");
  kest_section *rodata = kest_section_by_name(a, ".rodata");
  i386_link_entry *to = i386_entry(elf_entry(link_hash_lookup(table_, "to", true, false, false)));
  i386_link_entry *from =
      i386_entry(elf_entry(link_hash_lookup(table_, "from", true, false, false)));
  ASSERT_TRUE(to && from);
  dynreloc_tally t_text = {nullptr, text, 2, 1};
  dynreloc_tally t_data = {&t_text, data, 1, 0};
  dynreloc_tally f_text = {nullptr, text, 3, 3};
  dynreloc_tally f_rodata = {&f_text, rodata, 4, 0};
  to->dyn_relocs = &t_data;
  from->dyn_relocs = &f_rodata;
  from->elf.root.type = LH_INDIRECT;
  from->tls_kind = GOTUSE_ADDRESS;
  from->elf.got_ref = 1;
  i386_copy_entry_refs(&context_, &to->elf, &from->elf);
  EXPECT_EQ(from->dyn_relocs, nullptr);
  std::string tallies;
  for (dynreloc_tally *t = to->dyn_relocs; t; t = t->next)
    tallies += std::string(t->section->name) + " " + std::to_string(t->count) + "/" +
               std::to_string(t->pc_count) + "; ";
  EXPECT_EQ(tallies, ".rodata 4/0; .data 1/0; .text 5/4; ");
  // The GOT use goes with the indirect link, and so does its count.
  EXPECT_EQ(to->tls_kind, GOTUSE_ADDRESS);
  EXPECT_EQ(from->tls_kind, GOTUSE_NONE);
  EXPECT_GT(to->elf.got_ref, 0);
}

TEST_F(i386_link, table_and_entries_start_empty) {
  kest *a = assemble("a.o", ".text\ncall f\n");
  ASSERT_TRUE(add(a));
  EXPECT_EQ(htab()->elf.target_id, I386_ELF_DATA);
  i386_link_entry *f = i386_entry(lookup("f"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->tls_kind, GOTUSE_NONE);
  EXPECT_EQ(f->tlsdesc_got, -1);
  // The PC32 call counted a possible PLT use; the GOT was not needed.
  EXPECT_EQ(f->elf.plt_ref, 1);
  EXPECT_EQ(f->elf.got_ref, 0);
  EXPECT_EQ(htab()->elf.got_section, nullptr);
  // Until f turns out to be defined by the link, the call may need a
  // dynamic relocation: it is counted against .text, as a PC-relative one.
  ASSERT_NE(f->dyn_relocs, nullptr);
  EXPECT_EQ(f->dyn_relocs->section, kest_section_by_name(a, ".text"));
  EXPECT_EQ(f->dyn_relocs->count, 1u);
  EXPECT_EQ(f->dyn_relocs->pc_count, 1u);
  EXPECT_EQ(f->dyn_relocs->next, nullptr);
  // A static link makes no section for it, and drops the count.
  EXPECT_EQ(kest_section_by_name(a, ".rel.text"), nullptr);
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  EXPECT_EQ(f->dyn_relocs, nullptr);
  EXPECT_EQ(f->elf.plt_ref, -1);
  EXPECT_EQ(f->elf.got_ref, -1);
}

} // namespace
