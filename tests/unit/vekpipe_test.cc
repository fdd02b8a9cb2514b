#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "vek/vekctor.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekpipe.h"
#include "vek/vekwrite.h"

// Declared outside the unnamed namespace so that it has external linkage; inside, it would name a
// different function local to this file.
int target_name_similarity(const char *a, const char *b);

namespace {

struct data_case {
  int type;
  uint32_t value;
  bool big_endian;
  std::string bytes; // expected bytes as hex pairs
};

// Gives two lowercase digits per byte in memory order, so the text also shows the byte order. A
// count of zero gives an empty string.
std::string hex(const uint8_t *bytes, uint32_t count) {
  std::string text;
  char pair[3];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// Data statements: 8-byte forms carry a sign or zero high word in the
// output's word order; smaller forms are plain stores of the low bytes.
TEST(DataStatements, BytesInEitherOrder) {
  // SQUAD copies bit 31 into the high word: 0x80000000 gets ffffffff, 0x7fffffff gets zeros.
  // Big-endian output puts that high word first, little-endian output puts it last.
  const data_case cases[] = {
      {SQUAD, 0xffffffffu, false, "ffffffffffffffff"},
      {QUAD, 0xffffffffu, false, "ffffffff00000000"},
      {SQUAD, 0x7fffffffu, false, "ffffff7f00000000"},
      {SQUAD, 0x80000000u, true, "ffffffff80000000"},
      {QUAD, 0x01020304u, true, "0000000001020304"},
      {LONG, 0x01020304u, false, "04030201"},
      {LONG, 0x01020304u, true, "01020304"},
      {SHORT, 0x12345678u, false, "7856"},
      {SHORT, 0x12345678u, true, "5678"},
      {BYTE, 0x1ffu, false, "ff"},
  };
  for (const data_case &c : cases) {
    uint8_t out[8];
    // The returned count limits what is compared, so a wrong length fails as well as a wrong byte.
    // Eight bytes hold the widest form.
    uint32_t n = data_statement_bytes(c.type, c.value, c.big_endian, out);
    EXPECT_EQ(hex(out, n), c.bytes) << "type " << c.type << " value " << c.value;
  }
}

TEST(DataStatements, UnknownTypeIsAnInternalError) {
  uint8_t out[8];
  // The call ends the process, so gtest runs it in a child and matches the message there. The
  // pattern accepts any line number, so edits to the source do not break it.
  EXPECT_EXIT(data_statement_bytes(12345, 0, false, out), testing::ExitedWithCode(1),
              "internal error: aborting at vek/vekwrite line [0-9]+ in build_link_order");
}

TEST(ConstructorPriority, ReadFromTheName) {
  const struct {
    const char *name;
    int priority;
  } cases[] = {
      {"_GLOBAL_.I.00100foo", 100},
      {"_GLOBAL_.I.00050bar", 50},
      {"__GLOBAL_$D$7x", 7},
      {"GLOBAL_.I.1", 1},
      {"_GLOBAL_.X.00100foo", -1},
      {"_GLOBAL_.I$00100", -1},
      {"_GLOBAL_.I.foo", -1},
      {"_GLOBAL_.I.", -1},
      {"ctor", -1},
      {"", -1},
      {nullptr, -1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(constructor_priority(c.name), c.priority) << (c.name ? c.name : "(null)");
}

TEST(EntryNumber, WholeNumbersOnly) {
  // The prefix picks the base as in C, so 010 is 8 and 089 fails because 8 is no octal digit. Text
  // left over after the digits, or no digits at all, makes the call fail.
  const struct {
    const char *text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0x8048100", true, 0x8048100},
      {"134513920", true, 134513920},
      {"010", true, 8},
      {"0", true, 0},
      {"_start", false, 0},
      {"0x", false, 0},
      {"12abc", false, 0},
      {"", false, 0},
      {"-1", false, 0},
      {"089", false, 0},
  };
  for (const auto &c : cases) {
    uint32_t value = 0;
    EXPECT_EQ(parse_entry_number(c.text, &value), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST(OutputFormatChoice, NameSimilarityIgnoresByteOrderWords) {
  EXPECT_EQ(target_name_similarity("elf32-i386", "elf32-i386"), 100);
  EXPECT_EQ(target_name_similarity("elf32-littlemips", "elf32-bigmips"),
            10 * static_cast<int>(std::strlen("elf32-mips")));
  // Without the byte-order words and with case ignored, both names are "elf32-": six characters at
  // ten points each.
  EXPECT_EQ(target_name_similarity("ELF32-Big", "elf32-little"), 60);
  // Names that differ score far lower: these two share only their first letter.
  EXPECT_EQ(target_name_similarity("srec", "symbolsrec"), 1);
  EXPECT_EQ(target_name_similarity("binary", "ihex"), 0);
}

// A fresh front end with an i386 ELF output handle that is never created
// on disk.
struct SetFixture : testing::Test {
  kest *output = nullptr;
  kest *input = nullptr;
  kest_section *text = nullptr;
  kest_section *data = nullptr;

  void SetUp() override {
    set_default_settings();
    config.program_name = "vek";
    lang_init();
    reset_constructor_sets();
    vek_callbacks::reset_callback_state();
    sort_constructors = false;
    output = kest_open_write_deferred("/nonexistent-dir/out", "elf32-i386");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
    link_info.output_file = output;
    input = kest_open_write_deferred("/nonexistent-dir/in.o", "elf32-i386");
    ASSERT_NE(input, nullptr);
    text = kest_make_section(input, ".text");
    data = kest_make_section(input, ".data");
    link_info.symbol_table = generic_link_table_create(output);
    ASSERT_NE(link_info.symbol_table, nullptr);
  }
  void TearDown() override {
    reset_constructor_sets();
    link_info.output_file = nullptr;
    if (link_info.symbol_table) generic_link_table_free(link_info.symbol_table);
    link_info.symbol_table = nullptr;
    // Neither file was ever written: release them without writing.
    for (kest *handle : {input, output})
      if (handle) kest_close_all_done(handle);
  }

  // Creates the symbol on first use; a later call with the same name returns the same entry.
  link_hash_entry *entry(const char *name) {
    return link_hash_lookup(link_info.symbol_table, name, true, true, false);
  }

  std::string constructor_statements() {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    lang_dump_list(stream, &constructor_list, 0);
    // The buffer pointer and size are only settled once the stream is flushed or closed, so the
    // close comes before the copy. The buffer belongs to the caller and is freed after it.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
};

TEST_F(SetFixture, TableIsCountedAndZeroTerminated) {
  link_hash_entry *set = entry("__CTOR_LIST__");
  add_constructor_entry(set, KEST_RELOC_CTOR, "a", text, 4);
  add_constructor_entry(set, KEST_RELOC_CTOR, "b", data, 8);
  make_constructor_sets();
  std::string dump = constructor_statements();
  // Alignment, the set symbol, the count, one entry per element, the end.
  EXPECT_NE(dump.find("ALIGN"), std::string::npos) << dump;
  EXPECT_NE(dump.find("__CTOR_LIST__ = ."), std::string::npos) << dump;
  EXPECT_NE(dump.find("data LONG 0x2"), std::string::npos) << dump;
  size_t first = dump.find(".text+0x4");
  size_t second = dump.find(".data+0x8");
  ASSERT_NE(first, std::string::npos) << dump;
  ASSERT_NE(second, std::string::npos) << dump;
  // Elements appear in the order they were added.
  EXPECT_LT(first, second);
  EXPECT_NE(dump.rfind("data LONG 0x0"), std::string::npos) << dump;
  EXPECT_TRUE(text->flags & SF_KEEP);
  EXPECT_TRUE(data->flags & SF_KEEP);
  // A second call builds nothing more.
  make_constructor_sets();
  EXPECT_EQ(constructor_statements(), dump);
}

TEST_F(SetFixture, DefinedSetSymbolMakesNoTable) {
  link_hash_entry *set = entry("__DTOR_LIST__");
  add_constructor_entry(set, KEST_RELOC_CTOR, "a", text, 0);
  // The definition arrives after the element was recorded, so the choice to build no table falls
  // in make_constructor_sets.
  set->type = LH_DEFINED;
  set->def_section = text;
  make_constructor_sets();
  EXPECT_EQ(constructor_statements(), "");
}

TEST_F(SetFixture, SortedByDescendingPriority) {
  sort_constructors = true;
  link_hash_entry *set = entry("__CTOR_LIST__");
  // The offsets 1 to 4 serve as tags for finding each element in the dump. The expected order is
  // 3, 2, 1, 4: priorities 100 and 50 first, then the two names without a priority.
  add_constructor_entry(set, KEST_RELOC_CTOR, "plain", text, 1);
  add_constructor_entry(set, KEST_RELOC_CTOR, "_GLOBAL_.I.00050bar", text, 2);
  add_constructor_entry(set, KEST_RELOC_CTOR, "_GLOBAL_.I.00100foo", text, 3);
  add_constructor_entry(set, KEST_RELOC_CTOR, "other", text, 4);
  make_constructor_sets();
  std::string dump = constructor_statements();
  size_t p100 = dump.find(".text+0x3"), p50 = dump.find(".text+0x2"),
         plain = dump.find(".text+0x1"), other = dump.find(".text+0x4");
  ASSERT_NE(p100, std::string::npos) << dump;
  EXPECT_LT(p100, p50);
  EXPECT_LT(p50, plain);
  EXPECT_LT(plain, other); // equal priorities keep their order
}

TEST_F(SetFixture, MixedRelocationsAreRefused) {
  link_hash_entry *set = entry("my_set");
  // The first element fixes the relocation type of the set; a later one of another type is
  // reported and clears link_ok.
  add_constructor_entry(set, KEST_RELOC_32, nullptr, text, 0);
  testing::internal::CaptureStderr();
  add_constructor_entry(set, KEST_RELOC_16, nullptr, text, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek: Different relocs used in set my_set\n");
  EXPECT_EQ(config.link_ok, 0);
}

// The set callbacks record elements and make the set symbol undefined.
TEST_F(SetFixture, SetCallbackRecordsTheElement) {
  link_hash_entry *set = entry("my_set");
  ASSERT_TRUE(vek_link_callbacks.add_to_set(&link_info, set, KEST_RELOC_32, input, data, 12));
  EXPECT_EQ(set->type, LH_UNDEFINED);
  EXPECT_EQ(set->undef_owner, input);
  make_constructor_sets();
  std::string dump = constructor_statements();
  EXPECT_NE(dump.find("my_set = ."), std::string::npos) << dump;
  EXPECT_NE(dump.find(".data+0xc"), std::string::npos) << dump;
}

TEST_F(SetFixture, NoTablesWithoutConstructorBuilding) {
  config.build_ctor_tables = 0;
  link_hash_entry *set = entry("my_set");
  // The callback still reports success, so leaving out the tables does not stop the link.
  ASSERT_TRUE(vek_link_callbacks.add_to_set(&link_info, set, KEST_RELOC_32, input, data, 12));
  make_constructor_sets();
  EXPECT_EQ(constructor_statements(), "");
}

// A loaded file enters both chains once; loading it twice is a fault of
// the caller.
TEST_F(SetFixture, LoadedFileJoinsBothChains) {
  input_statement *s = new_input_statement("in.o", INPUT_FAKE, nullptr);
  s->handle = input;
  add_loaded_file(s);
  EXPECT_EQ(file_chain.head, s);
  EXPECT_EQ(link_info.input_files, input);
  EXPECT_EQ(input->user_data, s);
  // The second load runs in a child process, so the chains of this process stay as they were.
  EXPECT_EXIT(add_loaded_file(s), testing::ExitedWithCode(1),
              "internal error: aborting at vek/veklang line [0-9]+ in add_loaded_file");
}

} // namespace

namespace {

// Common allocation: each common symbol is placed at the end of its common
// section, aligned as asked; the section turns into storage.
TEST_F(SetFixture, CommonSymbolsBecomeDefinitions) {
  kest_section *common = kest_make_section(input, "COMMON");
  ASSERT_NE(common, nullptr);
  // Only SF_COMMON is set here, so the SF_ALLOC seen at the end must come from the allocation.
  common->flags = SF_COMMON;
  // Each offset depends on the symbols before it. c1 fills byte 0, c8 rounds 1 up to 8 and ends at
  // 16, c2 takes 16 to 18, and c4 rounds 18 up to 20 and ends at 24.
  const struct {
    const char *name;
    uint32_t size;
    uint32_t align_power;
    uint32_t value;
  } cases[] = {{"c1", 1, 0, 0}, {"c8", 8, 3, 8}, {"c2", 2, 1, 16}, {"c4", 4, 2, 20}};
  for (const auto &c : cases) {
    link_hash_entry *h = entry(c.name);
    auto *info = static_cast<link_common_info *>(kest_zalloc(input, sizeof(link_common_info)));
    info->align_power = c.align_power;
    info->common_section = common;
    h->type = LH_COMMON;
    h->common_info = info;
    h->common_size = c.size;
    ASSERT_TRUE(output->target->define_common_symbol(output, &link_info, h)) << c.name;
    EXPECT_EQ(h->type, LH_DEFINED) << c.name;
    EXPECT_EQ(h->def_section, common) << c.name;
    EXPECT_EQ(h->def_value, c.value) << c.name;
  }
  EXPECT_EQ(common->size, 24u);
  // The section keeps the strictest alignment asked for, 3 from c8, although c2 and c4 come later
  // with less.
  EXPECT_EQ(common->align_power, 3u);
  EXPECT_TRUE(common->flags & SF_ALLOC);
  EXPECT_FALSE(common->flags & SF_COMMON);
  // An entry that is no longer common is left as it is.
  link_hash_entry *done = entry("c8");
  ASSERT_TRUE(output->target->define_common_symbol(output, &link_info, done));
  EXPECT_EQ(done->def_value, 8u);
  EXPECT_EQ(common->size, 24u);
}

} // namespace
