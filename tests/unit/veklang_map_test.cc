// Input section mapping: walkers against each other, file and archive
// patterns, sorting, flags, discarding, ONLY_IF_RO/RW, orphans, KEEP and
// common symbols.

#include "tests/unit/veklang_layout_fixture.h"

#include "kest/elf.h"
#include "tests/unit/test_support.h"
#include "vek/veklang-match.h"

#include <fnmatch.h>

namespace {

using namespace layout_test;

// The input sections a statement holds, "file:section" in order.
std::string body_of(const char *os_name) {
  output_section_statement *os = output_section_find(os_name);
  return os ? LayoutTest::input_sections_in(&os->body) : "(none)";
}

// Looks only at the top level of the body and returns nullptr when no wild statement stands there.
// The named output section must already have been parsed, because the lookup result is used
// without a check.
wild_statement *first_wild(const char *os_name) {
  for (statement *s = output_section_find(os_name)->body.head; s; s = s->next)
    if (s->kind == STMT_WILD) return stmt_as<wild_statement>(s);
  return nullptr;
}

struct MapTest : LayoutTest {};

// --- Walkers -------------------------------------------------------------------

struct strategy_case {
  const char *patterns; // the inside of *( )
  // The value fast_walk must have once the script is parsed, before any mapping.
  bool fast;
};

class MatchStrategy : public LayoutTest, public testing::WithParamInterface<strategy_case> {};

// Whichever walker a statement gets, it places exactly what the general
// walker places, in the same order.
TEST_P(MatchStrategy, FastWalkersAgreeWithTheGeneralWalker) {
  const strategy_case &c = GetParam();
  // The walkers themselves, not the match index that serves most statements.
  use_section_match_index(false);
  struct index_back_on {
    ~index_back_on() { use_section_match_index(true); }
  } restore;
  std::string script = std::string("SECTIONS { .out : { *(") + c.patterns + ") } }";
  auto sections = {section_spec{".text", CODE, 4, 0},
                   {".text.foo", CODE, 4, 0},
                   {".textual", CODE, 4, 0},
                   {".tex", CODE, 4, 0},
                   {".data", DATA, 4, 0},
                   {".data.rel.ro", DATA, 4, 0},
                   {".rodata.str", RODATA, 4, 0},
                   {".text.hot.x", CODE, 4, 0}};

  parse(script.c_str());
  input("a.o", sections);
  input("b.o", sections);
  EXPECT_EQ(first_wild(".out")->fast_walk, c.fast) << c.patterns;
  map_input_sections(&statement_list, nullptr);
  std::string fast = body_of(".out");

  // The same statement walked the general way.
  lang_init();
  reset_scanner();
  common_home = nullptr;
  parse(script.c_str());
  first_wild(".out")->fast_walk = false;
  input("a.o", sections);
  input("b.o", sections);
  kest template_handle{};
  template_handle.target = &test_target;
  output = kest_create("out2", &template_handle);
  link_info.output_file = output;
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(fast, body_of(".out")) << c.patterns;
  EXPECT_NE(fast, "") << c.patterns;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MatchStrategy,
    testing::Values(strategy_case{".text", true}, strategy_case{".text.*", true},
                    strategy_case{".text .text.*", true}, strategy_case{".text.* .text", true},
                    strategy_case{".data .text.*", true},
                    strategy_case{".text .text.* .data.*", true},
                    strategy_case{".text .data .text.* .rodata.*", true},
                    // Too short a prefix, not a trailing star, overlapping
                    // prefixes, or a shape without a walker.
                    strategy_case{".t*", false}, strategy_case{".tex?", false},
                    strategy_case{".text.* .text.hot.*", false},
                    strategy_case{".text .data", false}, strategy_case{"*", false}),
    [](const auto &info) {
      return case_name(info.index, {info.param.patterns, info.param.fast ? "fast" : "general"});
    });

// A section matching several patterns is offered once per pattern, in
// pattern order; sections come in their files' order, whatever their names
// (the walkers look names up in a sorted index).
TEST_F(MapTest, GeneralWalkerVisitsEveryMatchInListOrder) {
  // After the C++ escape the last pattern reads .te\xt.*, where the backslash merely quotes the x,
  // so it matches the same names as .text.*. The pattern ?data matches both .data and xdata, and
  // .text.a* lies wholly inside .text.*.
  parse("SECTIONS { .out : { *(.text.* .text.a* ?data .zz .text.b1 .te\\xt.*) } }");
  input("a.o", {{".text.b1", CODE, 4, 0},
                {".data", DATA, 4, 0},
                {".text.a1", CODE, 4, 0},
                {".zz", DATA, 4, 0},
                {".text", CODE, 4, 0},
                {"xdata", DATA, 4, 0},
                {".text.a1", CODE, 4, 0},
                {".t", CODE, 4, 0}});
  wild_statement *wild = first_wild(".out");
  // The order checked below is the general walker's, so the test stops here if the statement was
  // given a fast one.
  ASSERT_FALSE(wild->fast_walk);
  std::string seen;
  // This calls the visitor directly instead of mapping. Mapping would show where a section ended
  // up, while the visitor shows each offer, including the repeated ones for a section that an
  // earlier pattern already matched.
  visit_matches(
      wild,
      [](wild_statement *, section_pattern *pattern, kest_section *section, input_statement *,
         void *data) {
        // The callback captures nothing; the string it appends to arrives through the opaque data
        // pointer, which is the last argument of visit_matches.
        auto *out = static_cast<std::string *>(data);
        *out += std::string(section->name) + "/" + pattern->name + " ";
      },
      &seen);
  // The first section, .text.b1, matches the first, fifth and sixth patterns and is listed three
  // times in that order before .data follows. Both sections named .text.a1 appear, each at its own
  // place in the file. The sections .text and .t match no pattern and are absent.
  EXPECT_EQ(seen,
            ".text.b1/.text.* .text.b1/.text.b1 .text.b1/.te\\xt.* "
            ".data/?data .text.a1/.text.* .text.a1/.text.a* .text.a1/.te\\xt.* .zz/.zz xdata/?data "
            ".text.a1/.text.* .text.a1/.text.a* .text.a1/.te\\xt.* ");
}

TEST_F(MapTest, LiteralNeverMatchesTheWildcardOfItsOwnName) {
  // The wildcard statement comes first on purpose. If .text.* also accepted .text, statement .a
  // would take that section before .b was reached, and both expectations below would fail.
  parse("SECTIONS { .a : { *(.text.*) } .b : { *(.text) } }");
  input("a.o", {{".text", CODE, 4, 0}, {".text.x", CODE, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(body_of(".a"), "a.o:.text.x");
  EXPECT_EQ(body_of(".b"), "a.o:.text");
}

TEST_F(MapTest, DuplicateNamesInOneFileAreAllPlaced) {
  parse("SECTIONS { .text : { *(.text .text.*) } }");
  // The two .text sections surround .text.a, so a lookup that stopped at the first section of a
  // name would lose the last one, and one that gathered equal names together would put .text.a at
  // the end.
  input("a.o", {{".text", CODE, 4, 0}, {".text.a", CODE, 4, 0}, {".text", CODE, 8, 0}});
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(body_of(".text"), "a.o:.text a.o:.text.a a.o:.text");
}

// Names shorter than a pattern's literal prefix are compared only up to
// their end (the sanitizer build checks the reads).
TEST_F(MapTest, ShortNamesAgainstLongPrefixes) {
  // Each numbered family has a sorted pattern. The plain .init_array is named by a second wild
  // statement, so it lands after all the numbered sections whatever its place in the file.
  parse("SECTIONS { .init_array : { KEEP(*(SORT(.init_array.*))) KEEP(*(.init_array)) }"
        " .ctors : { KEEP(*(SORT(.ctors.*))) } }");
  // The names .i and .init are true beginnings of the prefix ".init_array.", and .init_array ends
  // just before its last dot. A comparison running for the full prefix length would read past the
  // end of each of them.
  input("a.o", {{".i", DATA, 4, 0},
                {".init", CODE, 4, 0},
                {".init_array", DATA, 4, 0},
                {".init_array.00200", DATA, 4, 0},
                {".init_array.00050", DATA, 4, 0},
                {".ctors", DATA, 4, 0},
                {".ctors.65535", DATA, 4, 0},
                {".ctors.00001", DATA, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  // SORT turns the input order 00200, 00050 around. The short names .i and .init match neither
  // pattern and are not in the list.
  EXPECT_EQ(body_of(".init_array"), "a.o:.init_array.00050 a.o:.init_array.00200 a.o:.init_array");
  // The script names only .ctors.* here, so the plain .ctors section does not join this output
  // section.
  EXPECT_EQ(body_of(".ctors"), "a.o:.ctors.00001 a.o:.ctors.65535");
}

// Patterns made only of literals and `*` are matched without fnmatch; the
// answers must be the library's, backtracking included.  Patterns with
// other wildcards or non-ASCII bytes still go to fnmatch.
TEST(PatternMatch, AgreesWithFnmatch) {
  // "*a*a*a" is a backtracking case: it matches "aaa" but not "aa". In "\\*x" the star is quoted,
  // so of the names below it matches just "*x". ".text.*_unlikely" must accept an empty middle, as
  // in ".text._unlikely", yet refuse ".text.a_unlikely.b", where more text follows.
  const char *patterns[] = {"*",        "**",     ".text.*",      ".text.*_unlikely",
                            "*.o",      "a*b*c",  "*abc*",        "*a*a*a",
                            ".data",    "*c",     "a**b",         "*[ab]*",
                            ".t?xt*",   "\\*x",   "f\xc3\xa9*",   ".text.*.*",
                            "*.text.*", "lib*.a", ".rel*.text.*", "*_*_*"};
  // The empty name is matched only by the patterns made of nothing but stars. "aXbYbZc" makes
  // "a*b*c" pass over a second b before it finds its c, while "aXbYc_" fails because of the
  // character left at the end.
  const char *names[] = {"",
                         ".text",
                         ".text.",
                         ".text.f_1_2",
                         ".text._unlikely",
                         ".text.a_unlikely",
                         ".text.a_unlikely.b",
                         "abc",
                         "aXbYbZc",
                         "aXbYc_",
                         "aaa",
                         "aa",
                         "main.o",
                         "main.o.x",
                         "*x",
                         "f\xc3\xa9x",
                         ".rel.text.f",
                         ".rela.text.f",
                         "libc.a",
                         "x_y_z"};
  // All 20 patterns are tried against all 20 names. Only the match or no-match answer is compared,
  // since the nonzero values need not be equal. With flags of 0, fnmatch lets a star match a
  // leading dot, which section names need.
  for (const char *p : patterns)
    for (const char *n : names)
      EXPECT_EQ(pattern_match(p, n) == 0, fnmatch(p, n, 0) == 0) << p << " against " << n;
}

// --- Files and archives ------------------------------------------------------------

struct file_case {
  const char *script;
  const char *placed;
};

class FilePatterns : public LayoutTest, public testing::WithParamInterface<file_case> {};

TEST_P(FilePatterns, SelectFilesAndMembers) {
  const file_case &c = GetParam();
  parse(c.script);
  // Inputs given this handle are members of libc.a, the others are plain files. There are two
  // objects called printf.o, one of each sort, and they separate patterns that look at the archive
  // from patterns that look only at the file name.
  kest *libc = archive("libc.a");
  input("crtbegin.o", {{".text", CODE, 4, 0}});
  input("printf.o", {{".text", CODE, 4, 0}}, &test_target, libc);
  input("puts.o", {{".text", CODE, 4, 0}}, &test_target, libc);
  input("printf.o", {{".text", CODE, 4, 0}});
  input("crtend.o", {{".text", CODE, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(body_of(".out"), c.placed) << c.script;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilePatterns,
    testing::Values(
        file_case{"SECTIONS { .out : { EXCLUDE_FILE(*crtend.o) *(.text) } }",
                  "crtbegin.o:.text printf.o:.text puts.o:.text printf.o:.text"},
        file_case{"SECTIONS { .out : { EXCLUDE_FILE(libc.a:) *(.text) } }",
                  "crtbegin.o:.text printf.o:.text crtend.o:.text"},
        file_case{"SECTIONS { .out : { libc.a:printf.o(.text) } }", "printf.o:.text"},
        file_case{"SECTIONS { .out : { :printf.o(.text) } }", "printf.o:.text"},
        file_case{"SECTIONS { .out : { libc.a:(.text) } }", "printf.o:.text puts.o:.text"},
        file_case{"SECTIONS { .out : { crt*.o(.text) } }", "crtbegin.o:.text crtend.o:.text"},
        file_case{"SECTIONS { .out : { SORT(*)(.text) } }",
                  "crtbegin.o:.text crtend.o:.text printf.o:.text puts.o:.text "
                  "printf.o:.text"}),
    [](const auto &info) { return case_name(info.index, {info.param.script}); });

// A plain archive name walks the archive's members that are in the link,
// in the order they sit in the archive.
TEST_F(MapTest, ArchiveByNameWalksItsMembersInArchiveOrder) {
  parse("SECTIONS { .out : { libx.a(.text) } }");
  kest *libx = archive("libx.a");
  // No archive is opened in this test. The format, the handle of the input statement and its
  // symbols_read flag are set by hand, so that the statement for libx.a looks like an archive that
  // has been read.
  libx->format = FORMAT_ARCHIVE;
  input_statement *lib = new_input_statement("libx.a", INPUT_FILE, nullptr);
  lib->handle = libx;
  lib->symbols_read = true;
  // The member with the higher origin is added first. Link order would give late.o before early.o,
  // while the order of the origins, 100 before 200, gives the reverse, so the result shows which
  // of the two was used.
  input("late.o", {{".text", CODE, 4, 0}}, &test_target, libx)->handle->origin = 200;
  // A plain file with a matching section, which must stay out because it does not belong to
  // libx.a.
  input("other.o", {{".text", CODE, 4, 0}});
  input("early.o", {{".text", CODE, 4, 0}}, &test_target, libx)->handle->origin = 100;
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(body_of(".out"), "early.o:.text late.o:.text");
}

TEST_F(MapTest, SortedFilesOrderArchiveThenMember) {
  parse("SECTIONS { .out : { SORT(*)(.text) } }");
  kest *libz = archive("libz.a");
  kest *liba = archive("liba.a");
  input("zz.o", {{".text", CODE, 4, 0}}, &test_target, libz);
  input("mm.o", {{".text", CODE, 4, 0}}, &test_target, liba);
  input("aa.o", {{".text", CODE, 4, 0}}, &test_target, libz);
  input("b.o", {{".text", CODE, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  // The plain file compares by its own name against the archive names: b.o, liba.a, libz.a. Inside
  // libz.a the members are then ordered by name, so aa.o precedes zz.o although it was added
  // later, and mm.o comes before both because of its archive.
  EXPECT_EQ(body_of(".out"), "b.o:.text mm.o:.text aa.o:.text zz.o:.text");
}

// --- Sorting ---------------------------------------------------------------------

struct sort_case {
  const char *script;
  int option; // --sort-section
  const char *placed;
};

class SectionSorting : public LayoutTest, public testing::WithParamInterface<sort_case> {};

TEST_P(SectionSorting, OrdersAndKeepsTiesInFileOrder) {
  const sort_case &c = GetParam();
  // The option is only stored here. It reaches the parsed patterns through apply_sort_option,
  // which therefore has to run after the parse and before the mapping.
  config.section_sort_order = c.option;
  parse(c.script);
  // The last number is the alignment power. Sections .data.a and .data.d tie at 4, .data.c and
  // .data.b tie at 2, and the name .data.a occurs twice with powers 4 and 3. Both kinds of tie are
  // thus present, and c standing before b tells file order from name order.
  input("a.o", {{".data.c", DATA, 4, 2},
                {".data.a", DATA, 4, 4},
                {".data.b", DATA, 4, 2},
                {".data.d", DATA, 4, 4},
                {".data.a", DATA, 4, 3}});
  apply_sort_option();
  map_input_sections(&statement_list, nullptr);
  EXPECT_EQ(body_of(".out"), c.placed) << c.script;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SectionSorting,
    testing::Values(
        sort_case{"SECTIONS { .out : { *(.data.*) } }", SORT_SECTION_NONE,
                  "a.o:.data.c a.o:.data.a a.o:.data.b a.o:.data.d a.o:.data.a"},
        sort_case{"SECTIONS { .out : { *(SORT_BY_ALIGNMENT(.data.*)) } }", SORT_SECTION_NONE,
                  "a.o:.data.a a.o:.data.d a.o:.data.a a.o:.data.c a.o:.data.b"},
        sort_case{"SECTIONS { .out : { *(SORT(.data.*)) } }", SORT_SECTION_NONE,
                  "a.o:.data.a a.o:.data.a a.o:.data.b a.o:.data.c a.o:.data.d"},
        sort_case{"SECTIONS { .out : { *(SORT_BY_NAME(SORT_BY_ALIGNMENT(.data.*))) } }",
                  SORT_SECTION_NONE, "a.o:.data.a a.o:.data.a a.o:.data.b a.o:.data.c a.o:.data.d"},
        sort_case{"SECTIONS { .out : { *(SORT_BY_ALIGNMENT(SORT_BY_NAME(.data.*))) } }",
                  SORT_SECTION_NONE, "a.o:.data.a a.o:.data.d a.o:.data.a a.o:.data.b a.o:.data.c"},
        // --sort-section fills in or combines.
        sort_case{"SECTIONS { .out : { *(.data.*) } }", SORT_SECTION_ALIGNMENT,
                  "a.o:.data.a a.o:.data.d a.o:.data.a a.o:.data.c a.o:.data.b"},
        sort_case{"SECTIONS { .out : { *(SORT(.data.*)) } }", SORT_SECTION_ALIGNMENT,
                  "a.o:.data.a a.o:.data.a a.o:.data.b a.o:.data.c a.o:.data.d"},
        sort_case{"SECTIONS { .out : { *(SORT_BY_ALIGNMENT(.data.*)) } }", SORT_SECTION_NAME,
                  "a.o:.data.a a.o:.data.d a.o:.data.a a.o:.data.b a.o:.data.c"}),
    [](const auto &info) {
      return case_name(info.index, {info.param.script, "sort", std::to_string(info.param.option)});
    });

TEST_F(MapTest, SortOptionCombinesKinds) {
  // One wild statement for each starting point: no sorting, sorting by name and sorting by
  // alignment. No input is needed, because the test reads the sort kinds and maps nothing.
  parse("SECTIONS { .out : { *(.a) *(SORT(.b)) *(SORT_BY_ALIGNMENT(.c)) } }");
  config.section_sort_order = SORT_SECTION_ALIGNMENT;
  apply_sort_option();
  std::vector<int> kinds;
  // The cast is applied to each statement without looking at its kind, so the body may hold wild
  // statements only. Each of them has a single pattern, the head of its list.
  for (statement *s = output_section_find(".out")->body.head; s; s = s->next)
    kinds.push_back(stmt_as<wild_statement>(s)->patterns->sort_kind);
  // The alignment option fills in the unsorted pattern, becomes the second key of the one sorted
  // by name, and leaves the one already sorted by alignment as it was.
  EXPECT_EQ(kinds, (std::vector<int>{SORT_ALIGNMENT, SORT_NAME_ALIGNMENT, SORT_ALIGNMENT}));
}

// --- Flags, discarding and conditions -----------------------------------------------

TEST_F(MapTest, FlagsMergeIntoTheOutputSection) {
  parse("SECTIONS { .ro : { *(.ro*) } .str : { *(.str*) } .nl (NOLOAD) : { *(.nl) } }");
  input("a.o", {{".ro1", RODATA, 4, 2},
                {".ro2", DATA | SF_LINK_ONCE, 4, 4},
                {".str1", RODATA | SF_MERGE | SF_STRINGS, 4, 0},
                {".str2", RODATA | SF_MERGE | SF_STRINGS, 4, 0},
                {".nl", DATA, 16, 0}});
  // The entry sizes are written into the sections after they are created and before mapping, which
  // is when they are compared with the output section.
  section_of(file_chain.head, ".str1")->entry_size = 1;
  section_of(file_chain.head, ".str2")->entry_size = 2;
  map_input_sections(&statement_list, nullptr);

  kest_section *ro = output_section(".ro");
  EXPECT_FALSE(ro->flags & SF_READONLY) << "a writable input makes the output writable";
  // Link-once describes how duplicate inputs are treated, so it does not pass from .ro2 to the
  // output section.
  EXPECT_FALSE(ro->flags & SF_LINK_ONCE);
  // The larger of the two input powers, 2 and 4.
  EXPECT_EQ(ro->align_power, 4u);
  kest_section *str = output_section(".str");
  EXPECT_FALSE(str->flags & (SF_MERGE | SF_STRINGS)) << "different entry sizes cannot merge";
  // The output keeps the entry size taken from the first input; only the merge and string flags
  // are withdrawn when the second one differs.
  EXPECT_EQ(str->entry_size, 1u);
  kest_section *nl = output_section(".nl");
  // Masking with the three flags and comparing with one of them checks two things at once: the
  // never-load flag is set, and both the load and the contents flags that came with the DATA input
  // are gone.
  EXPECT_EQ(nl->flags & (SF_LOAD | SF_CONTENTS | SF_NEVER_LOAD), uint32_t(SF_NEVER_LOAD));
  EXPECT_EQ(map_list(".ro"), "a.o:.ro1 a.o:.ro2");
}

TEST_F(MapTest, DiscardAndStripping) {
  // This setting removes debug sections even though the script below gives .debug_info a statement
  // of its own.
  link_info.strip_mode = STRIP_DEBUGGER;
  parse("SECTIONS { /DISCARD/ : { *(.comment) } .debug_info 0 : { *(.debug_info) } }");
  input("a.o", {{".comment", NOTE, 4, 0}, {".debug_info", NOTE | SF_DEBUG, 4, 0}});
  map();
  // A discarded section is not left without an output section; it is attached to the absolute
  // section. Both ways of dropping a section, by script and by stripping, end in the same mark.
  EXPECT_EQ(section_of(file_chain.head, ".comment")->output_section, &kest_abs_section);
  EXPECT_EQ(section_of(file_chain.head, ".debug_info")->output_section, &kest_abs_section);
  EXPECT_EQ(output_sections(), "");
}

TEST_F(MapTest, AddressSignificanceTablesNeverReachTheOutput) {
  // The pattern accepts every name, so .llvm_addrsig would be placed in .all if it were not taken
  // out for another reason.
  parse("SECTIONS { .all : { *(*) } }");
  input("a.o", {{".text", CODE, 4, 0}, {".llvm_addrsig", 0, 2, 0}}, &elf_test_target);
  kest_section *addrsig = section_of(file_chain.head, ".llvm_addrsig");
  // The section type lives in ELF-specific data, so the test attaches a local record and uses the
  // ELF target for the file.
  elf_section_data data{};
  data.this_hdr.sh_type = 0x6fff4c03;
  addrsig->format_data = &data;
  map();
  EXPECT_EQ(addrsig->output_section, &kest_abs_section);
  EXPECT_EQ(body_of(".all"), "a.o:.text");
  // The record is a local variable, so the pointer is removed before it goes out of scope and the
  // section is left without a dangling reference.
  addrsig->format_data = nullptr;
}

TEST_F(MapTest, OnlyIfReadOnlyFallsToTheWritableStatement) {
  // Both names have a read-only and a writable statement. The inputs of .x include the writable
  // .x.2, so its first statement must give way, and the second takes even the read-only .x.1. The
  // only .y input is read-only, so there the first statement holds.
  parse("SECTIONS { .x : ONLY_IF_RO { *(.x.*) } .x : ONLY_IF_RW { *(.x.*) } "
        ".y : ONLY_IF_RO { *(.y) } .y : ONLY_IF_RW { *(.y) } }");
  input("a.o", {{".x.1", RODATA, 4, 0}, {".x.2", DATA, 4, 0}, {".y", RODATA, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  // The two statements share a name, so they are reached by stepping from the first one to the
  // next; a lookup by name alone yields a single statement.
  output_section_statement *ro_x = output_section_first_of_name(".x");
  output_section_statement *rw_x = output_section_next_of_name(ro_x);
  // A condition of -1 marks the statement of the pair that was ruled out. The one in use keeps the
  // condition it was parsed with.
  EXPECT_EQ(ro_x->condition, -1);
  EXPECT_EQ(rw_x->condition, ONLY_IF_RW);
  EXPECT_EQ(body_of(".x"), "a.o:.x.1 a.o:.x.2");
  output_section_statement *ro_y = output_section_first_of_name(".y");
  output_section_statement *rw_y = output_section_next_of_name(ro_y);
  EXPECT_EQ(ro_y->condition, ONLY_IF_RO);
  EXPECT_EQ(rw_y->condition, -1);
  EXPECT_EQ(section_of(file_chain.head, ".y")->output_section, ro_y->out_section);
}

using MapDeathTest = MapTest;

TEST_F(MapDeathTest, DiscardCannotHoldAssignments) {
  parse("SECTIONS { /DISCARD/ : { x = .; *(.comment) } }");
  input("a.o", {{".comment", NOTE, 4, 0}});
  // EXPECT_EXIT runs the mapping in a child process, so the exit with status 1 does not end the
  // test program and nothing mapped there reaches this process.
  EXPECT_EXIT(map_input_sections(&statement_list, nullptr), testing::ExitedWithCode(1),
              "vek: Illegal use of `/DISCARD/' section");
}

// --- Orphans, KEEP, commons -----------------------------------------------------------

TEST_F(MapTest, OrphansWithoutAnEmulationGetTheirOwnStatements) {
  parse("SECTIONS { .text : { *(.text) } }");
  input("a.o", {{".text", CODE, 4, 0}, {".extra", DATA, 4, 0}, {".note.x", NOTE, 4, 0}});
  input("b.o", {{".extra", DATA, 8, 0}});
  map();
  // The orphan from b.o joins the statement made for the one from a.o instead of getting a second
  // statement of the same name.
  EXPECT_EQ(body_of(".extra"), "a.o:.extra b.o:.extra");
  EXPECT_EQ(output_sections(), ".text .extra .note.x");
  // A section that is not loaded sits at address 0.
  EXPECT_EQ(output_section_find(".extra")->address_exp, nullptr);
  ASSERT_NE(output_section_find(".note.x")->address_exp, nullptr);
}

TEST_F(MapTest, AddOrphanSectionFollowsItsPlaceInArrivalOrder) {
  parse("SECTIONS { .text : { *(.text) } .data : { *(.data) } .bss : { *(.bss) } }");
  input("a.o", {{".text", CODE, 4, 0},
                {".data", DATA, 4, 0},
                {".bss", BSS, 4, 0},
                {"first", DATA, 4, 2},
                {"second", DATA, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  output_section_statement *after = output_section_find(".data");
  // One place object serves both calls. Its pointers start out null, and what the first call
  // records in it lets the second orphan go behind the first one instead of directly behind .data.
  orphan_place place{".data", DATA, nullptr, nullptr, nullptr, nullptr};
  for (const char *name : {"first", "second"})
    add_orphan_section(section_of(file_chain.head, name), name, 0, after, &place, nullptr, nullptr);
  EXPECT_EQ(output_sections(), ".text .data first second .bss");
  std::string order;
  // The output's own sections, the list of output section statements and the main statement list
  // are separate chains, and an inserted orphan must take the same position in each. The last two
  // begin with the *ABS* entry, which has no counterpart among the output's sections.
  for (output_section_statement *os = output_section_list; os; os = os->next)
    order += std::string(os->name) + " ";
  EXPECT_EQ(order, "*ABS* .text .data first second .bss ");
  // Orphans named like C identifiers get __start_/__stop_ symbols.
  std::string statements;
  for (statement *s = statement_list.head; s; s = s->next)
    if (s->kind == STMT_OUTPUT_SECTION)
      statements += std::string(stmt_as<output_section_statement>(s)->name) + " ";
    else if (s->kind == STMT_ASSIGNMENT)
      statements += std::string(stmt_as<assignment_statement>(s)->exp->assign.target) + " ";
  // The stop assignments follow their section in the main list. The start symbols are missing here
  // because they stand inside the section's body, as the next check shows. Names that begin with a
  // dot are not C identifiers and get no symbols.
  EXPECT_EQ(statements, "*ABS* .text .data first __stop_first second __stop_second .bss ");
  EXPECT_EQ(output_section_find("first")->body.head->kind, STMT_ASSIGNMENT);
}

TEST_F(MapTest, OrphanJoiningAStatementKeepsWhatTheScriptGaveIt) {
  parse("MEMORY { ram : ORIGIN = 0x1000, LENGTH = 4K } "
        "SECTIONS { .text : { *(.text) } .data : { *(.data) } >ram =0x90 }");
  input("a.o", {{".text", CODE, 4, 0}, {".data", DATA, 4, 0}, {".data1", DATA, 4, 0}});
  map_input_sections(&statement_list, nullptr);
  output_section_statement *data = output_section_find(".data");
  fill_pattern *fill = data->fill;
  orphan_place place{".data", DATA, nullptr, nullptr, nullptr, nullptr};
  // The section is called .data1 but is handed over under the name .data, which already has a
  // statement. That statement is returned, and passing .text as the place to follow does not move
  // it or create another.
  EXPECT_EQ(add_orphan_section(section_of(file_chain.head, ".data1"), ".data", 0,
                               output_section_find(".text"), &place, nullptr, nullptr),
            data);
  EXPECT_EQ(body_of(".data"), "a.o:.data a.o:.data1");
  // The pointer is compared with the one saved before the call, so even an equal pattern newly
  // made for the orphan would be noticed.
  EXPECT_EQ(data->fill, fill);
  EXPECT_STREQ(data->region->names->name, "ram");
}

TEST_F(MapTest, KeepMarksMatchedSections) {
  parse("SECTIONS { .init : { KEEP(*(.init)) *(.fini) } }");
  input("a.o", {{".init", CODE, 4, 0}, {".fini", CODE, 4, 0}});
  // KEEP is applied from the parsed patterns, and no mapping has happened at this point. The .fini
  // section shares the output section with .init but stays unmarked, so the mark depends on the
  // pattern and not on the statement around it.
  mark_keep_sections();
  EXPECT_TRUE(section_of(file_chain.head, ".init")->flags & SF_KEEP);
  EXPECT_FALSE(section_of(file_chain.head, ".fini")->flags & SF_KEEP);
}

struct common_case {
  int order;
  bool relocatable;
  bool force;
  // The expected names, each followed by a space. For the unsorted cases only its emptiness
  // counts: any text stands for all five symbols, and an empty string for none.
  const char *defined;
};

class CommonAllocation : public LayoutTest, public testing::WithParamInterface<common_case> {};

TEST_P(CommonAllocation, DefinesInAlignmentOrder) {
  const common_case &c = GetParam();
  config.common_sort_order = c.order;
  link_info.emit_relocatable = c.relocatable;
  config.define_commons = c.force;
  // The hash entries point into this array, so it has to stay alive until allocate_commons has
  // run.
  link_common_info info[5];
  const char *names[] = {"c4", "c16", "c1", "c8", "c2"};
  // Alignment powers that match the names: c16 has power 4 for 16 bytes and c1 has power 0. The
  // symbols are entered out of order in either direction, so neither sorted result can come from
  // the order of entry.
  const uint32_t powers[] = {2, 4, 0, 3, 1};
  for (int i = 0; i < 5; ++i) {
    link_hash_entry *h = link_hash_lookup(&table, names[i], true, false, false);
    h->type = LH_COMMON;
    info[i] = {powers[i], nullptr};
    h->common_info = &info[i];
    h->common_size = 4;
  }
  allocate_commons();
  std::string got;
  for (const std::string &n : defined_commons)
    got += n + " ";
  // Without sorting the order is that of the hash table, which the test does not rely on, so only
  // the number of defined symbols is compared.
  if (c.order == SORT_COMMON_NONE) {
    EXPECT_EQ(defined_commons.size(), c.defined[0] ? 5u : 0u);
  } else {
    EXPECT_EQ(got, c.defined);
  }
  // Set back so that the relocatable cases do not affect the tests that run after them.
  link_info.emit_relocatable = 0;
}

INSTANTIATE_TEST_SUITE_P(
    Orders, CommonAllocation,
    testing::Values(common_case{SORT_COMMON_DESCENDING, false, false, "c16 c8 c4 c2 c1 "},
                    common_case{SORT_COMMON_ASCENDING, false, false, "c1 c2 c4 c8 c16 "},
                    common_case{SORT_COMMON_NONE, false, false, "all"},
                    common_case{SORT_COMMON_NONE, true, false, ""},
                    common_case{SORT_COMMON_NONE, true, true, "all"}),
    [](const auto &info) {
      return case_name(info.index, {"order", std::to_string(info.param.order),
                                    info.param.relocatable ? "relocatable" : "",
                                    info.param.force ? "force" : ""});
    });

TEST_F(MapTest, CommonAllocationIsListedInTheMap) {
  char *text = nullptr;
  size_t length = 0;
  // The map is written to memory. The buffer and its length are updated when the stream is flushed
  // or closed, so they are read only after the fclose below.
  config.map_stream = open_memstream(&text, &length);
  input("a.o", {{".bss", BSS, 0, 0}});
  // Both symbols name the .bss of a.o as their section, which is where the file name in the
  // listing comes from. The powers 2 and 3 make the second symbol come first in descending order.
  link_common_info info[2] = {{2, section_of(file_chain.head, ".bss")},
                              {3, section_of(file_chain.head, ".bss")}};
  const char *names[] = {"short", "a_rather_long_common_name"};
  for (int i = 0; i < 2; ++i) {
    link_hash_entry *h = link_hash_lookup(&table, names[i], true, false, false);
    h->type = LH_COMMON;
    h->common_info = &info[i];
    // Gives sizes 0x10 and 0x20, so the two rows can be told apart.
    h->common_size = 0x10 << i;
  }
  config.common_sort_order = SORT_COMMON_DESCENDING;
  allocate_commons();
  std::fclose(config.map_stream);
  config.map_stream = nullptr;
  // The size column starts after 20 characters. The name "short" is padded up to it, while the
  // long name does not fit and takes a line of its own, with 20 spaces leading to the size on the
  // next line.
  EXPECT_EQ(std::string(text, length), "\nAllocating common symbols\n"
                                       "Common symbol       size              file\n\n"
                                       "a_rather_long_common_name\n"
                                       "                    0x20              a.o\n"
                                       "short               0x10              a.o\n");
  // open_memstream allocates the buffer and leaves it to the caller to release.
  std::free(text);
}

TEST_F(MapTest, UniqueSections) {
  // This pattern covers .text.keep1, which the script's .text.* would otherwise take. The section
  // has to bypass the script and end up in an output section carrying its own name.
  add_unique(".text.keep*");
  parse("SECTIONS { .text : { *(.text .text.*) } }");
  input("a.o", {{".text", CODE, 4, 0}, {".text.keep1", CODE, 4, 0}, {".text.x", CODE, 4, 0}});
  map();
  EXPECT_EQ(body_of(".text"), "a.o:.text a.o:.text.x");
  kest_section *unique = section_of(file_chain.head, ".text.keep1");
  // The assertion ends the test on a null pointer, since the next line reads the output section's
  // name.
  ASSERT_NE(unique->output_section, nullptr);
  EXPECT_STREQ(unique->output_section->name, ".text.keep1");
}

// In -r, members of section groups stay apart (unless discarded).
TEST_F(MapTest, GroupMembersAreUniqueInRelocatableLinks) {
  // A copy of the test target in which one hook is replaced, so that a name decides what counts as
  // a group member. It is static because the input file is created with its address, which must
  // stay valid after the test body has returned.
  static const kest_target grouping = [] {
    kest_target t = test_target;
    t.is_group_section = [](kest *, const kest_section *s) {
      return std::strcmp(s->name, ".text.grouped") == 0;
    };
    return t;
  }();
  input("a.o", {{".text.grouped", CODE, 4, 0}, {".text.plain", CODE, 4, 0}}, &grouping);
  kest_section *grouped = section_of(file_chain.head, ".text.grouped");
  kest_section *plain = section_of(file_chain.head, ".text.plain");
  parse("SECTIONS { .text : { *(.text.*) } /DISCARD/ : { *(.x) } }");
  output_section_statement *text = output_section_find(".text");
  output_section_statement *discard = output_section_find("/DISCARD/");
  // The same call is made before and after emit_relocatable is set, which shows that being a group
  // member is not enough in a final link.
  EXPECT_FALSE(is_unique_section(grouped, text));
  link_info.emit_relocatable = 1;
  EXPECT_TRUE(is_unique_section(grouped, text));
  // A null statement is accepted too and does not prevent the section from being unique.
  EXPECT_TRUE(is_unique_section(grouped, nullptr));
  EXPECT_FALSE(is_unique_section(grouped, discard));
  EXPECT_FALSE(is_unique_section(plain, text));
  link_info.emit_relocatable = 0;
}

TEST(PatternMatch, WildcardsAndLiterals) {
  // The result follows fnmatch: 0 means a match. A literal has to cover the whole name, so .text
  // does not match .text.x, and the bracket in .te[sx]t stands for a single character.
  EXPECT_EQ(pattern_match(".text*", ".text.x"), 0);
  EXPECT_NE(pattern_match(".text", ".text.x"), 0);
  EXPECT_EQ(pattern_match(".te[sx]t", ".text"), 0);
}

} // namespace
