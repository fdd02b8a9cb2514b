// The section match index against the per-file walkers: every script places
// the same sections in the same order either way, and the index notices
// when the files it classified have changed.

#include "tests/unit/veklang_layout_fixture.h"

#include "tests/unit/test_support.h"
#include "vek/veklang-match.h"

namespace {

using namespace layout_test;

// Every output section statement with the inputs it holds, in order.
std::string all_bodies() {
  std::string out;
  for (output_section_statement *os = output_section_list; os; os = os->next)
    out += std::string("\n") + os->name + (os->condition < 0 ? " (dropped)" : "") + ": " +
           LayoutTest::input_sections_in(
               &os->body, [](const kest_section *s) { return "/" + std::to_string(s->size); });
  return out;
}

struct IndexTest : LayoutTest {
  ~IndexTest() override { use_section_match_index(true); }

  // Loads the inputs that every case maps: members of an archive, files
  // named like crt objects, duplicate names in one file, names that are
  // prefixes of patterns and of each other, and a symbols-only file.
  void load_inputs() {
    kest *libc = archive("libc.a");
    input("crtbegin.o", {{".ctors", DATA, 4, 2}, {".text", CODE, 1, 0}});
    input("a.o", {{".text", CODE, 3, 0},
                  {".text.f1", CODE, 5, 4},
                  {".text.f2_unlikely", CODE, 7, 0},
                  {".text.unlikely", CODE, 2, 0},
                  {".data", DATA, 4, 2},
                  {".data.rel.ro.local.x", DATA, 4, 2},
                  {".data.rel.ro.y", DATA, 4, 2},
                  {".rodata", RODATA, 8, 3},
                  {".rodata.str1.1", RODATA, 6, 0},
                  {".init_array.00100", DATA, 4, 2},
                  {".init_array", DATA, 4, 2},
                  {".init_array.00050", DATA, 4, 2},
                  {".ctors", DATA, 4, 2},
                  {".debug_info", NOTE, 9, 0},
                  {".text.f1", CODE, 11, 1},
                  {".bss", BSS, 12, 2},
                  {"", CODE, 1, 0},
                  {".t", CODE, 1, 0}});
    input("printf.o", {{".text", CODE, 13, 0}, {".data", DATA, 2, 0}}, &test_target, libc);
    input("puts.o", {{".text.puts", CODE, 14, 0}, {".rodata", RODATA, 2, 0}}, &test_target, libc);
    input("syms.o", {{".text", CODE, 15, 0}})->symbols_only = true;
    input("b.o", {{".text.hot.", CODE, 16, 0},
                  {".data1", DATA, 2, 0},
                  {".tdata", DATA, 2, 0},
                  {".text", CODE, 17, 0},
                  {".data.rel.ro", DATA, 2, 0}});
    input("crtend.o", {{".ctors", DATA, 4, 2}, {".text.f1", CODE, 18, 0}});
    // Loaded already: a literal file name finds them without opening them.
    for (input_statement *f = file_chain.head; f; f = f->next)
      f->symbols_read = true;
  }

  // Maps `script` over fresh inputs and returns what every output section got.
  std::string map_with(const char *script, bool indexed) {
    lang_init();
    reset_scanner();
    common_home = nullptr;
    map_lists_closed = false;
    if (output) kest_close(output);
    kest template_handle{};
    template_handle.target = &test_target;
    output = kest_create("out", &template_handle);
    link_info.output_file = output;
    use_section_match_index(indexed);
    parse(script);
    load_inputs();
    std::string visits;
    lang_for_each_statement(record_visits, &visits);
    mark_keep_sections();
    map();
    return visits + all_bodies();
  }

  // Every (file, section, pattern) a wild statement is offered, in order.
  static void record_visits(statement *s, void *data) {
    if (s->kind != STMT_WILD) return;
    auto *out = static_cast<std::string *>(data);
    *out += "\nvisit:";
    visit_matches(
        stmt_as<wild_statement>(s),
        [](wild_statement *, section_pattern *pattern, kest_section *section, input_statement *file,
           void *data) {
          *static_cast<std::string *>(data) += std::string(" ") + file->file_name + ":" +
                                               section->name + "/" +
                                               (pattern && pattern->name ? pattern->name : "-");
        },
        out);
  }
};

class IndexAgreement : public IndexTest, public testing::WithParamInterface<const char *> {};

TEST_P(IndexAgreement, PlacesWhatTheWalkersPlace) {
  const char *script = GetParam();
  std::string walked = map_with(script, false);
  std::string indexed = map_with(script, true);
  EXPECT_EQ(indexed, walked) << script;
  EXPECT_NE(walked.find(".o:"), std::string::npos) << script;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, IndexAgreement,
    testing::Values(
        // The built-in layout's shapes: overlapping statements, first one wins.
        "SECTIONS { .text : { *(.text.unlikely .text.*_unlikely) *(.text .stub .text.*) }"
        " .data.rel.ro : { *(.data.rel.ro.local* .kiv.linkonce.d.rel.ro.local.*)"
        " *(.data.rel.ro* .kiv.linkonce.d.rel.ro.*) } .data : { *(.data .data.*) } }",
        // Constructors by file, exclusions, sorting and KEEP.
        "SECTIONS { .ctors : { KEEP(*crtbegin.o(.ctors)) KEEP(*crtbegin?.o(.ctors))"
        " KEEP(*(EXCLUDE_FILE(*crtend.o *crtend?.o) .ctors)) KEEP(*(SORT(.ctors.*)))"
        " KEEP(*(.ctors)) } .init_array : { KEEP(*(SORT(.init_array.*)))"
        " KEEP(*(.init_array)) } }",
        // One section matching several patterns of one statement.
        "SECTIONS { .out : { *(.text* .text.f1 *1 .t*) } .rest : { *(*) } }",
        // Wildcard classes and patterns with no literal part.
        "SECTIONS { .a : { *(.te?t .da[st]a* [.]rodata) } .b : { *(*.1 *) } }",
        // Statements without section patterns and file wildcards.
        "SECTIONS { .first : { crt*.o } .rest : { *(.text .data) } }",
        // Archive paths and literal file names.
        "SECTIONS { .lib : { :puts.o(.text*) libc.a:printf.o(.data) libc.a:(.rodata) }"
        " .a : { a.o(.text .data) b.o } .x : { *(.data .text) } }",
        // Exclusions before the file name and per pattern.
        "SECTIONS { .x : { EXCLUDE_FILE(libc.a: a.o) *(.text EXCLUDE_FILE(b.o) .data*) }"
        " .y : { *(EXCLUDE_FILE(*.o) .rodata .rodata*) } }",
        // Only-if conditions walk the statements twice.
        "SECTIONS { .ro : ONLY_IF_RO { *(.rodata .text*) } .rw : ONLY_IF_RW { *(.rodata .data*) }"
        " .ro2 : ONLY_IF_RO { *(.rodata*) } .tail : { *(*) } }",
        // Escapes are left to the walkers.
        "SECTIONS { .e : { *(.te\\xt.* .d\\ata) } .f : { *(.text.* .data) } }",
        // Discarded inputs and an empty name.
        "SECTIONS { /DISCARD/ : { *(.debug_*) *(.t) } .out : { *(.text.f1 .bss) } }"),
    [](const auto &info) { return case_name(info.index, {"script"}); });

// A section added to a file after a visit (as when the link makes sections
// late) is found by the next visit: the index is made again.
TEST_F(IndexTest, NoticesSectionsAddedAfterAVisit) {
  parse("SECTIONS { .keep : { KEEP(*(.keep)) } .text : { *(.text .text.*) } }");
  input_statement *a = input("a.o", {{".text", CODE, 4, 0}, {".keep", DATA, 4, 0}});
  mark_keep_sections();
  ASSERT_NE(kest_make_section_anyway_with_flags(a->handle, ".text.late", CODE), nullptr);
  input("b.o", {{".text.b", CODE, 4, 0}});
  map();
  std::string bodies = all_bodies();
  EXPECT_NE(bodies.find(".text: a.o:.text/4 a.o:.text.late/0 b.o:.text.b/4"), std::string::npos)
      << bodies;
}

} // namespace
