// Sections and symbols: creation and lookup, the standard sections, the
// contents rules, and symbol classes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kest/kest.h"

namespace {

// A private format that records what is written to it.
std::string written;
// Turns one write into "offset:bytes", so "abcd" written at offset 2 leaves "2:abcd". The length
// comes from count, not from a terminator, so the data may hold zero bytes. Each call replaces the
// previous record, which means a test can check only the last write.
bool record_write(kest *, kest_section *, const void *data, uint64_t offset, uint64_t count) {
  written = std::to_string(offset) + ":" + std::string(static_cast<const char *>(data), count);
  return true;
}

// Copies the filler target and then overrides a few slots before the result becomes const. Slots
// not set here behave as kest_filler_target() supplies them. The write slot is what lets a test
// see exactly what kest_set_section_contents passes on to the format.
const kest_target section_test_target = [] {
  kest_target t = kest_filler_target();
  t.name = "section-test";
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  t.write_section_contents = record_write;
  return t;
}();

// Gives each test a fresh handle, so indexes start at 0 and section counts can be compared with
// exact numbers. Section ids do not get the same treatment: tests compare them only with each
// other or with a lower bound.
class KestSections : public testing::Test {
protected:
  void SetUp() override {
    // The template is zeroed apart from its target and lives only until SetUp returns. The target
    // it points at has static storage, so the new handle can go on using it.
    kest template_handle{};
    template_handle.target = &section_test_target;
    handle = kest_create("sections.o", &template_handle);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override { kest_close_all_done(handle); }

  kest *handle = nullptr;
};

// Refuses every section it is shown, which forces a search to walk all its candidates. The
// visiting order ends up in the vector behind data, so data must point to a std::vector of section
// pointers and must not be null.
bool never(kest *, kest_section *section, void *data) {
  static_cast<std::vector<kest_section *> *>(data)->push_back(section);
  return false;
}

// Indexes count from 0 within a handle, so 1 is the second section made. The data argument is
// unused, and callers here pass null for it.
bool is_second(kest *, kest_section *section, void *) {
  return section->index == 1;
}

TEST_F(KestSections, SameNameTwiceWithAnyway) {
  kest_section *first = kest_make_section_anyway(handle, ".text");
  kest_section *second = kest_make_section_anyway_with_flags(handle, ".text", SF_CODE);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first, second);
  // With two sections of one name, the plain lookup answers the one made first. The later one can
  // be reached only by a search with a predicate or by walking the section list.
  EXPECT_EQ(kest_section_by_name(handle, ".text"), first);
  std::vector<kest_section *> visited;
  // The predicate rejects both sections, so the search ends with null. The vector then shows that
  // duplicates are offered in creation order.
  EXPECT_EQ(kest_section_by_name_if(handle, ".text", never, &visited), nullptr);
  EXPECT_EQ(visited, (std::vector<kest_section *>{first, second}));
  EXPECT_EQ(kest_section_by_name_if(handle, ".text", is_second, nullptr), second);
  EXPECT_EQ(second->flags, SF_CODE);
  EXPECT_EQ(first->index, 0);
  EXPECT_EQ(second->index, 1);
  // Ids are consecutive, but their exact start is left open. The lower bound of 16 keeps them
  // clear of the ids 0 to 3 that the standard sections use.
  EXPECT_EQ(second->id, first->id + 1);
  EXPECT_GE(first->id, 16);
  EXPECT_EQ(first->owner, handle);
  // The handle's list is checked from both ends and in both directions, because a new section has
  // to update the list tail and its own prev link as well as the old tail's next.
  EXPECT_EQ(handle->sections, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->prev, first);
  EXPECT_EQ(handle->last_section, second);
  EXPECT_EQ(handle->section_count, 2u);
  // Each section got its section symbol from the generic hook.
  ASSERT_NE(first->symbol, nullptr);
  EXPECT_EQ(first->symbol->flags, SYM_SECTION);
  EXPECT_EQ(first->symbol->section, first);
  EXPECT_STREQ(first->symbol->name, ".text");
  EXPECT_EQ(*first->symbol_slot, first->symbol);
}

TEST_F(KestSections, MakeSectionRefusesTakenAndStandardNames) {
  ASSERT_NE(kest_make_section(handle, ".data"), nullptr);
  // An error is planted first so the check after the loop can show that refusing a name leaves the
  // error alone. For these refusals the null result is the only sign; the error code says nothing
  // about the cause.
  kest_set_error(KERR_BAD_VALUE);
  for (const char *name : {".data", "*ABS*", "*UND*", "*COM*", "*IND*"}) {
    EXPECT_EQ(kest_make_section(handle, name), nullptr) << name;
    EXPECT_EQ(kest_make_section_with_flags(handle, name, SF_ALLOC), nullptr) << name;
  }
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  // Ten requests were refused, five names in two forms each, and only the first ".data" is
  // counted.
  EXPECT_EQ(handle->section_count, 1u);
  // The anyway forms take even the standard names.
  kest_section *own_abs = kest_make_section_anyway(handle, "*ABS*");
  ASSERT_NE(own_abs, nullptr);
  // A section can carry the name "*ABS*" without being the standard one. Code that needs to know
  // must compare addresses rather than names.
  EXPECT_NE(own_abs, &kest_abs_section);
}

// The old way finds or creates: a standard name gives the shared section, an existing name gives
// the section already there, and only a new name adds one. The count of 1 at the end shows that
// the standard sections are not entered in the handle.
TEST_F(KestSections, OldWayAnswersStandardAndExistingSections) {
  EXPECT_EQ(kest_make_section_old_way(handle, "*ABS*"), &kest_abs_section);
  EXPECT_EQ(kest_make_section_old_way(handle, "*UND*"), &kest_und_section);
  kest_section *bss = kest_make_section_old_way(handle, ".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(kest_make_section_old_way(handle, ".bss"), bss);
  EXPECT_EQ(handle->section_count, 1u);
  // The standard sections keep their own symbols.
  EXPECT_EQ(kest_abs_section.symbol->owner, nullptr);
  // The standard sections are shared by all handles, so asking for one through this handle must
  // not tie its symbol to the handle. Its owner stays null.
  EXPECT_EQ(kest_abs_section.symbol->section, &kest_abs_section);
}

TEST_F(KestSections, StandardSections) {
  struct {
    kest_section *section;
    const char *name;
    int32_t id;
    uint32_t flags;
  } const cases[] = {
      {&kest_com_section, "*COM*", 0, SF_COMMON},
      {&kest_und_section, "*UND*", 1, 0},
      {&kest_abs_section, "*ABS*", 2, 0},
      {&kest_ind_section, "*IND*", 3, 0},
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(c.section->name, c.name);
    EXPECT_EQ(c.section->id, c.id);
    EXPECT_EQ(c.section->flags, c.flags);
    EXPECT_TRUE(c.section->gc_mark);
    // Each standard section is its own output section, so code that follows output_section from
    // one of them stays on the same section instead of meeting null.
    EXPECT_EQ(c.section->output_section, c.section);
    EXPECT_EQ(c.section->owner, nullptr);
    ASSERT_NE(c.section->symbol, nullptr);
    EXPECT_EQ(c.section->symbol->flags, SYM_SECTION);
    EXPECT_EQ(c.section->symbol->value, 0u);
    EXPECT_EQ(*c.section->symbol_slot, c.section->symbol);
    EXPECT_TRUE(kest_is_standard_section(c.section));
  }
  EXPECT_TRUE(kest_is_com_section(&kest_com_section));
  EXPECT_TRUE(kest_is_und_section(&kest_und_section));
  EXPECT_FALSE(kest_is_und_section(&kest_abs_section));
}

TEST_F(KestSections, UniqueNames) {
  ASSERT_NE(kest_make_section(handle, ".text.1"), nullptr);
  // The counter is both input and output. It starts at 1, ".text.1" is taken, ".text.2" is free,
  // and 3 is stored as the place for the next search to start.
  int32_t counter = 1;
  char *name = kest_unique_section_name(handle, ".text", &counter);
  EXPECT_STREQ(name, ".text.2");
  EXPECT_EQ(counter, 3);
  std::free(name);
  // Without a counter the search starts afresh. It finds ".text.2" again because the earlier call
  // only built a name and made no section. Both names are heap strings that the caller frees.
  name = kest_unique_section_name(handle, ".text", nullptr);
  EXPECT_STREQ(name, ".text.2");
  std::free(name);
  counter = 999999;
  ASSERT_NE(kest_make_section(handle, ".data.999999"), nullptr);
  // The last six-digit suffix is taken, and the search ends the process with status 1 instead of
  // going on to 1000000. EXPECT_EXIT runs the call in a child process, so the handle of this test
  // is not affected.
  EXPECT_EXIT(kest_unique_section_name(handle, ".data", &counter), testing::ExitedWithCode(1),
              "internal error");
}

TEST_F(KestSections, FrozenAfterOutputBegins) {
  kest_section *text = kest_make_section_with_flags(handle, ".text", SF_CONTENTS);
  ASSERT_NE(text, nullptr);
  // The size has to be set before the first write, because that write freezes the layout. The
  // write below covers bytes 2 to 5, which fits in these 8.
  ASSERT_TRUE(kest_set_section_size(handle, text, 8));
  // The handle was created rather than opened for writing, so the direction is set by hand.
  // Without it the write is refused, as ContentsRules shows.
  handle->direction = DIR_WRITE;
  ASSERT_TRUE(kest_set_section_contents(handle, text, "abcd", 2, 4));
  EXPECT_EQ(written, "2:abcd");
  EXPECT_TRUE(handle->output_begun);
  EXPECT_FALSE(kest_set_section_size(handle, text, 16));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_EQ(text->size, 8u);
  // The error is cleared so that the next KERR_INVALID_OPERATION can only come from
  // kest_make_section and is not left over from the refused size change.
  kest_set_error(KERR_NONE);
  EXPECT_EQ(kest_make_section(handle, ".data"), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  // The anyway form normally accepts a name that exists, and the old way normally creates a
  // missing one. Once output has begun, both answer null.
  EXPECT_EQ(kest_make_section_anyway(handle, ".text"), nullptr);
  EXPECT_EQ(kest_make_section_old_way(handle, ".new"), nullptr);
  // Flags, unlike the size and the set of sections, may still change after output has begun.
  EXPECT_TRUE(kest_set_section_flags(handle, text, SF_CONTENTS | SF_CODE));
  handle->direction = DIR_NONE;
}

TEST_F(KestSections, ContentsRules) {
  kest_section *bss = kest_make_section_with_flags(handle, ".bss", SF_ALLOC);
  kest_section *ctor = kest_make_section_with_flags(handle, ".ctor", SF_CONSTRUCTOR | SF_CONTENTS);
  kest_section *mem = kest_make_section_with_flags(handle, ".mem", SF_CONTENTS | SF_IN_MEMORY);
  ASSERT_TRUE(bss && ctor && mem);
  // The sizes are stored straight into the fields, without kest_set_section_size. The section
  // bytes are a local array, so mem->contents has to be cleared again before the handle is closed.
  bss->size = 4;
  ctor->size = 4;
  mem->size = 6;
  uint8_t contents[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  mem->contents = contents;

  uint8_t buffer[8];
  // The buffer is filled with 0xff so that zeros found afterwards must have been written by the
  // read. A section without SF_CONTENTS reads as zeros.
  std::memset(buffer, 0xff, sizeof buffer);
  ASSERT_TRUE(kest_get_section_contents(handle, bss, buffer, 0, 4));
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(kest_get_section_contents(handle, bss, buffer, 4, 1));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_STREQ(kest_error_message(kest_get_error()), "Bad value");
  // Offset 4 is the end of a 4-byte section. Reading one byte there fails, but reading none is
  // allowed.
  EXPECT_TRUE(kest_get_section_contents(handle, bss, buffer, 4, 0));
  // The sum of UINT64_MAX and 2 wraps to 1, which would pass a simple comparison of offset plus
  // count with the size 4. The range check has to hold up without that sum.
  EXPECT_FALSE(kest_get_section_contents(handle, bss, buffer, UINT64_MAX, 2));
  std::memset(buffer, 0xff, sizeof buffer);
  // A constructor section reads as zeros even though it has SF_CONTENTS.
  ASSERT_TRUE(kest_get_section_contents(handle, ctor, buffer, 0, 3));
  EXPECT_EQ(buffer[2], 0);
  ASSERT_TRUE(kest_get_section_contents(handle, mem, buffer, 2, 3));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), 3), "cde");
  // raw_size, when set, is the limit for reading.
  mem->raw_size = 3;
  // Bytes 2 to 4 lie inside the size of 6, and the same read worked before, but they end past the
  // raw_size of 3. Setting raw_size back to 0 makes size the limit again for the full copy below.
  EXPECT_FALSE(kest_get_section_contents(handle, mem, buffer, 2, 3));
  mem->raw_size = 0;

  uint8_t *copy = nullptr;
  ASSERT_TRUE(kest_malloc_and_get_section(handle, mem, &copy));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(copy), 6), "abcdef");
  std::free(copy);
  kest_section *empty = kest_make_section_with_flags(handle, ".empty", SF_CONTENTS);
  // An empty section succeeds with a null pointer. The variable still held the freed copy, so this
  // also shows that the call stores a result when there is nothing to allocate.
  ASSERT_TRUE(kest_malloc_and_get_section(handle, empty, &copy));
  EXPECT_EQ(copy, nullptr);

  // In-memory contents that went missing.
  mem->contents = nullptr;
  // SF_IN_MEMORY with null contents is an error, and the failed read also drops the flag. The
  // section is then no longer taken to be in memory.
  EXPECT_FALSE(kest_get_section_contents(handle, mem, buffer, 0, 1));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_FALSE(mem->flags & SF_IN_MEMORY);

  // Writing: no contents, out of range, not open for writing.
  EXPECT_FALSE(kest_set_section_contents(handle, bss, "x", 0, 1));
  EXPECT_EQ(kest_get_error(), KERR_NO_CONTENTS);
  EXPECT_STREQ(kest_error_message(kest_get_error()), "Section has no contents");
  // Offset 5 plus 2 bytes passes the end at 6. The handle is not open for writing either, so
  // KERR_BAD_VALUE shows that the range is checked before the direction.
  EXPECT_FALSE(kest_set_section_contents(handle, mem, "xy", 5, 2));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_FALSE(kest_set_section_contents(handle, mem, "xy", 0, 2));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  // Refused writes do not count as the start of output, so the section layout can still be
  // changed.
  EXPECT_FALSE(handle->output_begun);
}

void count_section(kest *, kest_section *, void *data) {
  ++*static_cast<int *>(data);
}

TEST_F(KestSections, ForEachAndClear) {
  for (const char *name : {".a", ".b", ".c"})
    ASSERT_NE(kest_make_section(handle, name), nullptr);
  int visited = 0;
  kest_for_each_section(handle, count_section, &visited);
  EXPECT_EQ(visited, 3);
  // Clearing has to empty the name table as well as the list. Otherwise ".a" would still be found,
  // or making it again would be refused as a taken name.
  kest_clear_section_list(handle);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(kest_section_by_name(handle, ".a"), nullptr);
  kest_section *again = kest_make_section(handle, ".a");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->index, 0);
  visited = 0;
  kest_for_each_section(handle, count_section, &visited);
  EXPECT_EQ(visited, 1);
  // Only index 0 exists after the clear, so a predicate that wants index 1 matches nothing and the
  // search answers null.
  EXPECT_EQ(kest_find_section_if(handle, is_second, nullptr), nullptr);
}

// Many sections: the name table grows and lookups still find each one.
TEST_F(KestSections, ManySectionsStayFindable) {
  // All the names are built before the first section is made. The vector no longer grows after
  // that, so the character pointers given to the handle stay valid for the whole test.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++)
    names.push_back(".text.f" + std::to_string(i));
  std::vector<kest_section *> made;
  for (const std::string &name : names)
    made.push_back(kest_make_section_anyway(handle, name.c_str()));
  // This duplicate is made after the table has grown to 3000 names. The plain lookup must still
  // answer made[7], and a full walk must give the old section before the new one.
  kest_section *dup = kest_make_section_anyway(handle, names[7].c_str());
  for (size_t i = 0; i < names.size(); i++)
    ASSERT_EQ(kest_section_by_name(handle, names[i].c_str()), made[i]) << names[i];
  std::vector<kest_section *> visited;
  kest_section_by_name_if(handle, names[7].c_str(), never, &visited);
  EXPECT_EQ(visited, (std::vector<kest_section *>{made[7], dup}));
}

// Long runs of one name, interleaved with another run and with unique
// names that make the table grow: every run keeps its creation order.
TEST_F(KestSections, RunsOfDuplicatesKeepCreationOrder) {
  std::vector<kest_section *> groups, texts;
  std::vector<std::string> unique;
  for (int i = 0; i < 400; i++)
    unique.push_back(".data.u" + std::to_string(i));
  // Each round adds one section to both runs and one unique name, 1200 sections in all. Growth
  // therefore happens while the runs are partly built, which is when moving entries could reverse
  // or mix them.
  for (int i = 0; i < 400; i++) {
    groups.push_back(kest_make_section_anyway(handle, ".group"));
    texts.push_back(kest_make_section_anyway(handle, ".text.x"));
    ASSERT_NE(kest_make_section_anyway(handle, unique[size_t(i)].c_str()), nullptr);
  }
  for (const auto &[name, made] : {std::pair{".group", &groups}, std::pair{".text.x", &texts}}) {
    std::vector<kest_section *> visited;
    kest_section_by_name_if(handle, name, never, &visited);
    EXPECT_EQ(visited, *made) << name;
  }
}

TEST_F(KestSections, SymbolTableOnlyForObjectOutputs) {
  kest_symbol *symbols[1] = {nullptr};
  EXPECT_TRUE(kest_set_symbol_table(handle, symbols, 0));
  // Only the direction differs between the two calls, so the refusal is due to DIR_READ. An empty
  // table is accepted as long as the handle is not an input.
  handle->direction = DIR_READ;
  EXPECT_FALSE(kest_set_symbol_table(handle, symbols, 0));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  handle->direction = DIR_NONE;
}

// --------------------------------------------------------------------------
// Symbols.

TEST_F(KestSections, SymbolClasses) {
  // These four sections have no flags, so their class letters can come only from the names. The
  // match is by prefix: ".bssx" counts as bss and ".text.hot" as text.
  kest_section *rodata = kest_make_section(handle, ".rodata.str1.1");
  kest_section *debug = kest_make_section(handle, ".debug_info");
  kest_section *bssx = kest_make_section(handle, ".bssx");
  kest_section *text = kest_make_section(handle, ".text.hot");
  // These names carry no meaning, so the flags have to decide. SF_READONLY turns data into 'r' and
  // SF_SMALL_DATA turns it into 'g', while a section with neither contents nor small data becomes
  // 'b'.
  kest_section *code = kest_make_section_with_flags(handle, "mycode", SF_CODE | SF_CONTENTS);
  kest_section *rdata =
      kest_make_section_with_flags(handle, "ro", SF_DATA | SF_READONLY | SF_CONTENTS);
  kest_section *sdata =
      kest_make_section_with_flags(handle, "sd", SF_DATA | SF_SMALL_DATA | SF_CONTENTS);
  kest_section *data = kest_make_section_with_flags(handle, "dat", SF_DATA | SF_CONTENTS);
  kest_section *sbss = kest_make_section_with_flags(handle, "sb", SF_SMALL_DATA);
  kest_section *zero = kest_make_section_with_flags(handle, "zz", SF_ALLOC);
  kest_section *dbg = kest_make_section_with_flags(handle, "dbg", SF_DEBUG | SF_CONTENTS);
  kest_section *note = kest_make_section_with_flags(handle, "nt", SF_READONLY | SF_CONTENTS);
  kest_section *other = kest_make_section_with_flags(handle, "oth", SF_CONTENTS);
  // This section is a plain local object that no handle owns. It shows that SF_COMMON decides the
  // letter 'C', not the address of kest_com_section.
  kest_section common{};
  common.name = "COMMON";
  common.flags = SF_COMMON;

  // The rows show which rule wins. Undefined, weak, unique and indirect-function symbols get their
  // letters before the section is considered. A symbol in ".text.hot" that is neither local nor
  // global gives '?'. Otherwise a global gets the capital of the local letter, but debug sections
  // give 'N' even for locals.
  struct {
    kest_section *section;
    uint32_t flags;
    char letter;
  } const cases[] = {
      {&common, SYM_GLOBAL, 'C'},
      {&kest_com_section, SYM_GLOBAL, 'C'},
      {&kest_und_section, 0, 'U'},
      {&kest_und_section, SYM_WEAK, 'w'},
      {&kest_und_section, SYM_WEAK | SYM_OBJECT, 'v'},
      {&kest_ind_section, SYM_GLOBAL, 'I'},
      {text, SYM_GLOBAL | SYM_INDIRECT_FUNCTION, 'i'},
      {text, SYM_WEAK, 'W'},
      {text, SYM_WEAK | SYM_OBJECT, 'V'},
      {text, SYM_GLOBAL | SYM_UNIQUE, 'u'},
      {text, 0, '?'},
      {&kest_abs_section, SYM_LOCAL, 'a'},
      {&kest_abs_section, SYM_GLOBAL, 'A'},
      {rodata, SYM_GLOBAL, 'R'},
      {debug, SYM_LOCAL, 'N'},
      {bssx, SYM_LOCAL, 'b'},
      {text, SYM_LOCAL, 't'},
      {text, SYM_GLOBAL, 'T'},
      {code, SYM_LOCAL, 't'},
      {rdata, SYM_LOCAL, 'r'},
      {sdata, SYM_LOCAL, 'g'},
      {data, SYM_GLOBAL, 'D'},
      {sbss, SYM_LOCAL, 's'},
      {zero, SYM_LOCAL, 'b'},
      {dbg, SYM_LOCAL, 'N'},
      {note, SYM_LOCAL, 'n'},
      {other, SYM_LOCAL, '?'},
  };
  for (const auto &c : cases) {
    kest_symbol symbol{handle, "s", 0x10, c.flags, c.section, {nullptr}};
    EXPECT_EQ(kest_symbol_class(&symbol), c.letter) << c.section->name << " " << c.flags;
  }
}

TEST_F(KestSections, SymbolInfoAndLocalLabels) {
  kest_section *text = kest_make_section(handle, ".text");
  text->address = 0x1000;
  kest_symbol defined{handle, "f", 0x20, SYM_GLOBAL, text, {nullptr}};
  kest_symbol undefined{handle, "g", 0x20, 0, &kest_und_section, {nullptr}};
  kest_symbol_info_record info;
  kest_symbol_info(&defined, &info);
  EXPECT_EQ(info.type, 'T');
  // A defined symbol reports its section address plus its value, 0x1000 + 0x20. The undefined one
  // reports 0 even though it also holds 0x20.
  EXPECT_EQ(info.value, 0x1020u);
  EXPECT_STREQ(info.name, "f");
  kest_symbol_info(&undefined, &info);
  EXPECT_EQ(info.type, 'U');
  EXPECT_EQ(info.value, 0u);
  EXPECT_TRUE(kest_is_undefined_class('U'));
  EXPECT_TRUE(kest_is_undefined_class('w'));
  EXPECT_TRUE(kest_is_undefined_class('v'));
  EXPECT_FALSE(kest_is_undefined_class('T'));

  // A local label needs both the ".L" prefix and flags that do not make the symbol global, weak, a
  // section or a file. A symbol without a name is answered with false.
  struct {
    const char *name;
    uint32_t flags;
    bool local_label;
  } const labels[] = {
      {".L1", SYM_LOCAL, true}, {".L1", SYM_GLOBAL, false},  {".L1", SYM_SECTION, false},
      {".L1", SYM_WEAK, false}, {".L1", SYM_FILE, false},    {"L1", SYM_LOCAL, false},
      {"x", SYM_LOCAL, false},  {nullptr, SYM_LOCAL, false},
  };
  for (const auto &l : labels) {
    kest_symbol symbol{handle, l.name, 0, l.flags, text, {nullptr}};
    EXPECT_EQ(kest_is_local_label_name(handle, &symbol), l.local_label)
        << (l.name ? l.name : "(none)") << " " << l.flags;
  }
}

TEST_F(KestSections, GenericSymbolSlots) {
  kest_symbol *symbol = handle->target->new_symbol(handle);
  ASSERT_NE(symbol, nullptr);
  EXPECT_EQ(symbol->owner, handle);
  EXPECT_EQ(symbol->name, nullptr);
  // No symbols: the mini-symbol reader answers an empty table.
  void *mini = nullptr;
  uint32_t element_size = 0;
  // No symbols is a success with count 0 for the ordinary table but a failure with -1 for the
  // dynamic one. The element size is still reported, since callers step through the table by it.
  EXPECT_EQ(handle->target->read_mini_symbols(handle, false, &mini, &element_size), 0);
  EXPECT_EQ(element_size, sizeof(kest_symbol *));
  std::free(mini);
  EXPECT_EQ(handle->target->read_mini_symbols(handle, true, &mini, &element_size), -1);
  EXPECT_EQ(kest_get_error(), KERR_NO_SYMBOLS);
  // The table from the first call was freed above, so the failing call must have set the pointer
  // to null itself. A caller can then free it without checking.
  EXPECT_EQ(mini, nullptr);
  kest_symbol *one = symbol;
  // An element of the generic mini-symbol table is a symbol pointer, so the address of one such
  // pointer stands for an element. Converting it gives back the same symbol, not a copy.
  EXPECT_EQ(handle->target->mini_symbol_to_symbol(handle, false, &one, nullptr), symbol);
  // No relocations: room for the terminator, an empty list.
  kest_reloc_entry *relocs[1];
  int64_t bound = handle->target->reloc_size_bound(handle, nullptr);
  // The bound is in bytes and includes the null that ends the list, so it is one pointer even when
  // there are no relocations. The read then stores that null in relocs[0].
  EXPECT_EQ(bound, int64_t(sizeof(kest_reloc_entry *)));
  EXPECT_EQ(handle->target->read_relocs(handle, nullptr, relocs, nullptr), 0);
  EXPECT_EQ(relocs[0], nullptr);
}

} // namespace
