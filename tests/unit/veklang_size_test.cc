// Sizing and address assignment: addresses, load addresses, regions and
// their messages, padding, stripping, overlays, data statements, the
// relro and page-saving adjustments and the final checks.

#include "tests/unit/test_support.h"
#include "tests/unit/veklang_layout_fixture.h"

namespace {

using namespace layout_test;

struct SizeTest : LayoutTest {
  // Uses EXPECT and not ASSERT, because the fatal form can only be used in functions returning
  // void. A missing section is therefore reported here and null is still returned.
  kest_section *out(const char *name) {
    kest_section *s = output_section(name);
    EXPECT_NE(s, nullptr) << name;
    return s;
  }
};

using SizeDeathTest = SizeTest;

struct placement {
  const char *name;
  uint32_t address;
  // Where the contents are loaded, which differs from the run address when a script uses AT or a
  // separate load region.
  uint32_t load_address;
  uint32_t size;
};

struct layout_case {
  const char *title;
  const char *script;
  // Only the sections named here are checked. Other inputs that a script does not mention are
  // placed as well, without being compared.
  std::vector<placement> expected;
};

class Layouts : public LayoutTest, public testing::WithParamInterface<layout_case> {};

// Inputs shared by the table: code, data, bss and a thread-local bss.
TEST_P(Layouts, PlaceSections) {
  const layout_case &c = GetParam();
  parse(c.script);
  input("a.o", {{".text", CODE, 0x104, 2},
                {".data", DATA, 0x20, 2},
                {".bss", BSS, 0x40, 3},
                {".tbss", BSS | SF_TLS, 0x10, 2},
                {".after", DATA, 4, 2}});
  // The layout runs while its messages are collected, so a script that gives the right addresses
  // but also a warning still fails.
  std::string messages = capture(layout);
  EXPECT_EQ(messages, "") << c.title;
  for (const placement &p : c.expected) {
    kest_section *s = output_section(p.name);
    // The assertion names the case and the section, and stops before the null pointer would be
    // used below.
    ASSERT_NE(s, nullptr) << c.title << ": " << p.name;
    EXPECT_EQ(s->address, p.address) << c.title << ": " << p.name;
    EXPECT_EQ(s->load_address, p.load_address) << c.title << ": " << p.name;
    EXPECT_EQ(s->size, p.size) << c.title << ": " << p.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, Layouts,
    testing::Values(
        layout_case{"at-keeps-offset",
                    "SECTIONS { . = 0x1000; .text : { *(.text) } "
                    ".data 0x8000 : AT(ADDR(.text) + SIZEOF(.text)) { *(.data) } "
                    ".bss : { *(.bss) } }",
                    {{".text", 0x1000, 0x1000, 0x104},
                     {".data", 0x8000, 0x1104, 0x20},
                     {".bss", 0x8020, 0x1124, 0x40}}},
        layout_case{"memory-regions",
                    "MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 64K "
                    "ram (w) : ORIGIN = 0x20000000, LENGTH = 4K } "
                    "SECTIONS { .text : { *(.text) } >rom "
                    ".data : { *(.data) } >ram AT>rom .bss : { *(.bss) } >ram }",
                    {{".text", 0x10000, 0x10000, 0x104},
                     {".data", 0x20000000, 0x10104, 0x20},
                     {".bss", 0x20000020, 0x10124, 0x40}}},
        layout_case{"regions-by-attributes",
                    "MEMORY { ram (w!x) : ORIGIN = 0x4000, LENGTH = 4K "
                    "rom (rx) : ORIGIN = 0x100, LENGTH = 4K } "
                    "SECTIONS { .text : { *(.text) } .data : { *(.data) } }",
                    {{".text", 0x100, 0x100, 0x104},
                     {".data", 0x4000, 0x4000, 0x20},
                     {".bss", 0x4020, 0x4020, 0x40}}},
        layout_case{"tbss-takes-no-space",
                    "SECTIONS { . = 0x2000; .tbss : { *(.tbss) } .after : { *(.after) } }",
                    {{".tbss", 0x2000, 0x2000, 0x10}, {".after", 0x2000, 0x2000, 4}}},
        layout_case{"subalign-and-align",
                    "SECTIONS { . = 0x1001; .data : ALIGN(32) SUBALIGN(4) { *(.data) } }",
                    {{".data", 0x1020, 0x1020, 0x20}}},
        layout_case{"overlay",
                    "SECTIONS { . = 0x1000; OVERLAY 0x4000 : AT (0x9000) "
                    "{ .ov1 { *(.data) } .ov2 { *(.bss) } } .after : { *(.after) } }",
                    {{".ov1", 0x4000, 0x9000, 0x20},
                     {".ov2", 0x4000, 0x9020, 0x40},
                     {".after", 0x4040, 0x9060, 4}}}),
    [](const auto &info) { return case_name(info.index, {info.param.title}); });

TEST_F(SizeTest, AlignedExplicitAddressWarns) {
  // Here ALIGN(16) stands before the colon and is the address itself. After .text the location is
  // 0x1004, which the expression rounds up to 0x1010. The input's alignment of 16 is then already
  // met, so nothing moves and there is no warning.
  parse("SECTIONS { . = 0x1000; .text : { *(.text) } .data ALIGN(16) : { *(.data) } }");
  input("a.o", {{".text", CODE, 4, 2}, {".data", DATA, 4, 4}});
  std::string messages = capture(layout);
  EXPECT_EQ(out(".data")->address, 0x1010u);
  EXPECT_EQ(messages, "");
  // The section's own alignment moving an explicit address is reported.
  lang_init();
  reset_scanner();
  // Now the address is a plain 0x1004 and ALIGN(16) after the colon is a demand on the section.
  // Meeting it moves the start to 0x1010, which is the 12 bytes in the message.
  parse("SECTIONS { .data 0x1004 : ALIGN(16) { *(.data) } }");
  kest template_handle{};
  template_handle.target = &test_target;
  // The second script gets a new output, so the .data section of the first layout is not found
  // again.
  output = kest_create("out2", &template_handle);
  link_info.output_file = output;
  input("a.o", {{".data", DATA, 4, 4}});
  messages = capture(layout);
  EXPECT_EQ(out(".data")->address, 0x1010u);
  EXPECT_EQ(messages, "vek: warning: changing start of section .data by 12 bytes\n");
}

TEST_F(SizeTest, InputAlignmentMakesPaddingAndOffsets) {
  parse("SECTIONS { . = 0x100; .data : { *(.d1) . = . + 0x10; *(.d2) LONG(0x11) BYTE(1) "
        "*(.d3) } }");
  input("a.o", {{".d1", DATA, 3, 0}, {".d2", DATA, 8, 3}, {".d3", DATA, 4, 2}});
  layout();
  kest_section *d1 = section_of(file_chain.head, ".d1");
  kest_section *d2 = section_of(file_chain.head, ".d2");
  kest_section *d3 = section_of(file_chain.head, ".d3");
  EXPECT_EQ(d1->output_offset, 0u);
  EXPECT_EQ(d2->output_offset, 0x18u); // 3 + 0x10 = 0x13, aligned to 8
  EXPECT_EQ(d3->output_offset, 0x28u); // 0x20 + 4 + 1, aligned to 4
  // The last input starts at 0x28 and has 4 bytes. LONG and BYTE add 4 and 1 to the location as
  // well, although they come from no input section.
  EXPECT_EQ(out(".data")->size, 0x2cu);
  // The padding statements: 0x10 after the assignment, 5 before .d2, 3
  // before .d3.
  std::vector<uint32_t> pads;
  lang_for_each_statement(
      [](statement *s, void *data) {
        if (s->kind == STMT_PADDING)
          static_cast<std::vector<uint32_t> *>(data)->push_back(
              stmt_as<padding_statement>(s)->size);
      },
      &pads);
  // The gaps are 0x13 to 0x18 before .d2 and 0x25 to 0x28 before .d3. They appear in statement
  // order, so the assignment's padding comes first.
  EXPECT_EQ(pads, (std::vector<uint32_t>{0x10, 5, 3}));
}

TEST_F(SizeTest, PaddingIsFoundAgainInLaterPasses) {
  parse("SECTIONS { . = 0x100; .data : { *(.d1) *(.d2) } }");
  input("a.o", {{".d1", DATA, 3, 0}, {".d2", DATA, 8, 3}});
  layout();
  // Sizing is repeated on the same statement list. The gap from 3 to 8 needs one padding
  // statement, which later passes must reuse; inserting another each time would leave several and
  // could enlarge the section.
  for (int pass = 0; pass < 3; ++pass) {
    reset_layout_state();
    sizing_driver(nullptr, true);
  }
  int pads = 0;
  lang_for_each_statement(
      [](statement *s, void *data) { *static_cast<int *>(data) += s->kind == STMT_PADDING; },
      &pads);
  EXPECT_EQ(pads, 1);
  EXPECT_EQ(out(".data")->size, 0x10u);
}

TEST_F(SizeTest, DotAdvanceAllocatesAnEmptySection) {
  parse("SECTIONS { . = 0x100; .stack : { . = . + 0x10; } .data : { *(.data) } }");
  input("a.o", {{".data", DATA, 4, 0}});
  layout();
  kest_section *stack = out(".stack");
  // No input section supplies flags here. Moving the location inside the section is enough to make
  // it allocated, so .data starts behind it at 0x110.
  EXPECT_TRUE(stack->flags & SF_ALLOC);
  EXPECT_EQ(stack->size, 0x10u);
  EXPECT_EQ(out(".data")->address, 0x110u);
}

TEST_F(SizeTest, ScriptSymbolsAndDataValues) {
  // The LONG refers to _etext, which is known only once .text has been sized. The numbers run
  // 0x1000 plus 0x20 for _etext, then 4 and 2 bytes of data, which puts _end at 0x1026 and
  // satisfies the ASSERT.
  parse("SECTIONS { . = 0x1000; .text : { _stext = .; *(.text) _etext = .; } "
        ".data : { LONG(_etext) SHORT(SIZEOF(.text)) } _end = .; "
        "ASSERT(_end < 0x2000, \"too big\") }");
  input("a.o", {{".text", CODE, 0x20, 2}});
  std::string messages = capture(layout);
  EXPECT_EQ(messages, "");
  EXPECT_EQ(symbol_value("_stext"), 0x1000u);
  EXPECT_EQ(symbol_value("_etext"), 0x1020u);
  EXPECT_EQ(symbol_value("_end"), 0x1026u);
  std::vector<uint32_t> values;
  lang_for_each_statement(
      [](statement *s, void *data) {
        if (s->kind == STMT_DATA)
          static_cast<std::vector<uint32_t> *>(data)->push_back(stmt_as<data_statement>(s)->value);
      },
      &values);
  // The evaluated values are stored in the data statements themselves during layout, so they can
  // be read without writing an output file.
  EXPECT_EQ(values, (std::vector<uint32_t>{0x1020, 0x20}));
  EXPECT_EQ(out(".data")->size, 6u);
}

TEST_F(SizeTest, EmptySectionsAreStrippedUnlessReferenced) {
  parse("SECTIONS { . = 0x1000; .text : { *(.text) } .data : { *(.data) } "
        ".marked : { _marker = .; } .moved : { *(.nothing) } . = . + 4; "
        ".kept : { KEEP(*(.kept)) } .got : { *(.got) } .bss : { *(.bss) } }");
  // Three of the inputs have size 0 and differ only in their flags: .data has nothing special and
  // goes, while .kept stays for its keep flag and .got because the linker created it.
  input("a.o", {{".text", CODE, 4, 0},
                {".data", DATA, 0, 0},
                {".bss", BSS, 4, 0},
                {".kept", DATA | SF_KEEP, 0, 0},
                {".got", DATA | SF_LINKER_CREATED, 0, 0}});
  layout();
  // Linker-created inputs are sized later: their section stays.
  EXPECT_EQ(output_sections(), ".text .kept .got .bss");
  EXPECT_TRUE(output_section_find(".data")->dropped);
  // A symbol defined relative to an empty section keeps its statement
  // sized, though the section leaves the output.
  EXPECT_FALSE(output_section_find(".marked")->dropped);
  EXPECT_TRUE(output_section_find(".marked")->out_section->flags & SF_EXCLUDE);
  EXPECT_EQ(symbol_value("_marker"), 0x1004u);
  // The stripped sections also leave the output's own count, which must agree with the four names
  // listed above.
  EXPECT_EQ(output->section_count, 4u);
  // After stripping the map-list fields belong to the link orders.
  EXPECT_EQ(out(".text")->map_head.map_section_head, nullptr);
}

TEST_F(SizeTest, RegionOverflowIsReportedOncePerRegion) {
  parse("MEMORY { rom : ORIGIN = 0x1000, LENGTH = 0x100 } "
        "SECTIONS { .text : { *(.text) } >rom .data : { *(.data) } >rom }");
  input("a.o", {{".text", CODE, 0xf0, 0}, {".data", DATA, 0x20, 0}});
  // Layout and the final check run under one capture, so their messages are compared together and
  // in order. The sections need 0xf0 + 0x20 = 0x110 bytes of the 0x100 available, which is the
  // overflow of 16.
  std::string messages = capture([] {
    layout();
    check_load_overlaps();
  });
  EXPECT_EQ(messages, "vek: out section `.data' will not fit in region `rom'\n"
                      "vek: region `rom' overflowed by 16 bytes\n");
  // An overflow marks the link as failed but does not exit, so the remaining messages can still be
  // given.
  EXPECT_EQ(config.link_ok, 0);
}

TEST_F(SizeTest, ExplicitAddressOutsideItsRegion) {
  parse("MEMORY { rom : ORIGIN = 0x1000, LENGTH = 0x100 } "
        "SECTIONS { .text 0x800 : { *(.text) } >rom }");
  input("a.o", {{".text", CODE, 0x10, 0}});
  std::string messages = capture(layout);
  // The address in the message is the end of the section, 0x800 + 0x10, and not the address
  // written in the script.
  EXPECT_EQ(messages, "vek: address 0x810 of out section `.text' is not within region `rom'\n");
}

TEST_F(SizeTest, FillingARegionExactlyIsFine) {
  parse("MEMORY { rom : ORIGIN = 0x1000, LENGTH = 0x100 } "
        "SECTIONS { .text : { *(.text) } >rom }");
  // The section ends at 0x1100, exactly the origin plus the length. The end is exclusive, so this
  // is not an overflow.
  input("a.o", {{".text", CODE, 0x100, 0}});
  EXPECT_EQ(capture(layout), "");
}

TEST_F(SizeTest, LoadedSectionWithoutARegion) {
  // With overlap checking off the missing region is only a warning. The next test leaves the
  // setting alone and the same script is fatal. The writable .data is the section in question, as
  // it does not fit the region's rx attributes.
  config.check_overlaps = 0;
  parse("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x100 } "
        "SECTIONS { .text : { *(.text) } }");
  input("a.o", {{".text", CODE, 0x10, 0}, {".data", DATA, 0x10, 0}});
  std::string messages = capture(layout);
  EXPECT_EQ(messages, "vek: warning: no memory region specified for loadable section `.data'\n");
}

TEST_F(SizeDeathTest, LoadedSectionWithoutARegionIsFatalWhenChecking) {
  parse("MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x100 } "
        "SECTIONS { .text : { *(.text) } }");
  input("a.o", {{".text", CODE, 0x10, 0}, {".data", DATA, 0x10, 0}});
  EXPECT_EXIT(layout(), testing::ExitedWithCode(1),
              "vek: error: no memory region specified for loadable section `.data'");
}

TEST_F(SizeDeathTest, AddressThatCannotBeComputed) {
  // The address depends on a symbol that nothing defines, so no later pass can settle it.
  parse("SECTIONS { .text undefined_symbol : { *(.text) } }");
  input("a.o", {{".text", CODE, 0x10, 0}});
  EXPECT_EXIT(layout(), testing::ExitedWithCode(1),
              "non constant or forward reference address expression for section .text");
}

TEST_F(SizeTest, OverlappingLoadAddresses) {
  // The run addresses are far apart, so only the load addresses can collide: .b is loaded at
  // 0x1008, inside the 0x10 bytes of .a. The ranges in the message include their last byte, hence
  // 0x100f and 0x1017.
  parse("SECTIONS { .a 0x1000 : { *(.a) } .b 0x2000 : AT(0x1008) { *(.b) } "
        ".c 0x3000 : AT(0x5000) { *(.c) } }");
  input("a.o", {{".a", DATA, 0x10, 0}, {".b", DATA, 0x10, 0}, {".c", DATA, 0x10, 0}});
  std::string messages = capture([] {
    layout();
    check_load_overlaps();
  });
  EXPECT_EQ(messages, "vek: section .b loaded at [00001008,00001017] overlaps section .a "
                      "loaded at [00001000,0000100f]\n");
}

TEST_F(SizeTest, StartofAndSizeofSymbols) {
  parse("SECTIONS { . = 0x400; .text : { *(.text) } x = .startof..text; y = .sizeof..text; }");
  input("a.o", {{".text", CODE, 0x24, 0}});
  // The symbols are entered as undefined, as a reference from an input would leave them, and the
  // layout gives them their values. The name is the prefix .startof. followed by .text, which
  // explains the two dots.
  link_hash_entry *h = link_hash_lookup(&table, ".startof..text", true, false, false);
  h->type = LH_UNDEFINED;
  h = link_hash_lookup(&table, ".sizeof..text", true, false, false);
  h->type = LH_UNDEFINED;
  layout();
  EXPECT_EQ(symbol_value(".startof..text"), 0x400u);
  EXPECT_EQ(symbol_value(".sizeof..text"), 0x24u);
}

// The data segment of the built-in scripts: with relro, the relro end
// lands on a common-page boundary.
TEST_F(SizeTest, RelroEndMovesToAPageBoundary) {
  config.max_page_size = 0x1000;
  config.common_page_size = 0x1000;
  link_info.make_relro = 1;
  parse("SECTIONS { . = 0x8048000 + SIZEOF_HEADERS; .text : { *(.text) } "
        ". = DATA_SEGMENT_ALIGN (0x1000, 0x1000); .got : { *(.got) } "
        ". = DATA_SEGMENT_RELRO_END (0, .); .data : { *(.data) } "
        ". = DATA_SEGMENT_END (.); }");
  input("a.o", {{".text", CODE, 0x234, 2}, {".got", DATA, 0x10, 2}, {".data", DATA, 0x40, 2}});
  // The steps are called one by one in a fixed order: empty sections are removed before the relro
  // range is examined, and symbols are assigned after the final sizing.
  std::string messages = capture([] {
    map();
    strip_empty_output_sections();
    check_relro_range();
    sizing_driver(nullptr, true);
    assignment_pass();
  });
  EXPECT_EQ(messages, "");
  EXPECT_EQ(link_info.make_relro, 1u);
  uint32_t got_end = out(".got")->address + out(".got")->size;
  // The start of .got is not fixed in advance. It is pushed forward so that its 0x10 bytes end on
  // the page boundary.
  EXPECT_EQ(got_end % 0x1000, 0u) << std::hex << got_end;
  EXPECT_EQ(link_info.relro_end_addr, got_end);
  EXPECT_EQ(link_info.relro_begin_addr, out(".got")->address);
  // The writable data begins exactly at the boundary, so it shares no page with the relro part.
  EXPECT_EQ(out(".data")->address, got_end);
}

TEST_F(SizeTest, RelroWithoutSectionsIsSwitchedOff) {
  config.max_page_size = 0x1000;
  config.common_page_size = 0x1000;
  link_info.make_relro = 1;
  parse("SECTIONS { .text 0x1000 : { *(.text) } "
        ". = DATA_SEGMENT_ALIGN (0x1000, 0x1000); .got : { *(.got) } "
        ". = DATA_SEGMENT_RELRO_END (0, .); .data : { *(.data) } "
        ". = DATA_SEGMENT_END (.); }");
  // No file supplies a .got, so the section is stripped and nothing is left between the segment
  // start and the relro end.
  input("a.o", {{".text", CODE, 0x10, 2}, {".data", DATA, 0x40, 2}});
  map();
  strip_empty_output_sections();
  // Has to come after the stripping, since the empty .got would otherwise still appear to be part
  // of the range.
  check_relro_range();
  EXPECT_EQ(link_info.make_relro, 0u);
}

TEST_F(SizeTest, RelaxationRepeatsWhileSectionsChange) {
  // The relaxation hook is a lambda without captures, so its counters need static storage. They
  // are set again at the start so that a repeated run of the test begins afresh.
  static int relax_calls;
  static int shrink_left;
  relax_calls = 0;
  shrink_left = 2;
  static const kest_target relaxing = [] {
    kest_target t = test_target;
    t.relax_section = [](kest *, kest_section *s, link_context *, bool *again) {
      ++relax_calls;
      *again = false;
      // Only .text is larger than 4 bytes, so the two reductions of 4 take it from 0x20 to 0x18.
      // In those passes .data answers that it needs no repeat, and this must not cancel the
      // request made by .text.
      if (shrink_left > 0 && s->size > 4) {
        --shrink_left;
        s->size -= 4;
        *again = true;
      }
      return true;
    };
    return t;
  }();
  config.relax_state = 0;
  parse("SECTIONS { . = 0x1000; .text : { *(.text) } .data : { *(.data) } }");
  input("a.o", {{".text", CODE, 0x20, 0}, {".data", DATA, 4, 0}}, &relaxing);
  layout();
  EXPECT_EQ(out(".text")->size, 0x18u);
  EXPECT_EQ(out(".data")->address, 0x1018u);
  // Two passes that changed something and one that did not.
  EXPECT_EQ(relax_calls, 2 * 3);
}

TEST_F(SizeDeathTest, RelaxationFailureIsFatal) {
  static const kest_target failing = [] {
    kest_target t = test_target;
    t.relax_section = [](kest *, kest_section *, link_context *, bool *) {
      // The error is set before returning false because the message ends with its text. The
      // expectation below stops at the colon and does not depend on the wording.
      kest_set_error(KERR_INVALID_OPERATION);
      return false;
    };
    return t;
  }();
  config.relax_state = 0;
  parse("SECTIONS { .text : { *(.text) } }");
  input("a.o", {{".text", CODE, 0x20, 0}}, &failing);
  EXPECT_EXIT(layout(), testing::ExitedWithCode(1), "vek: can't relax section: ");
}

TEST_F(SizeTest, OctetShiftMustBeAPowerOfTwo) {
  set_octets_shift(1);
  // The stored value is a shift, so one octet per unit gives 0. A count of 3 has no exact shift
  // and ends the program.
  EXPECT_EQ(octets_shift, 0u);
  EXPECT_EXIT(set_octets_shift(3), testing::ExitedWithCode(1), "internal error");
}

} // namespace
