// The statement tree: building operations, lookups, regions, overlays,
// INSERT processing and the debug dump.  Statements are built with the
// operations the grammar and the options call.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/vekexp.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekopts.h"

namespace {

struct LangTest : testing::Test {
  void SetUp() override {
    config = vek_config{}; // as a fresh process has it, whatever ran before
    config.program_name = "vek";
    config.link_ok = 1;
    config.has_input_files = 0;
    config.input_endian = ENDIAN_ANY;
    config.output_file_name = "a.out";
    config.search_shared_libs = 1;
    expr_eval = eval_state{};
    script_file_name = "test.t";
    script_line = 7;
    lang_init();
  }

  // Renders the whole tree as text, so one string comparison checks order, nesting and attributes
  // together. buffer and size are only dependable once the stream is closed, so the fclose must
  // come before the copy; the memory belongs to the caller and is freed here.
  static std::string dump() {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    lang_dump_statements(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }

  // Returns what run writes to stderr. googletest allows one stderr capture at a time, so calls
  // must not be nested.
  static std::string capture(const std::function<void()> &run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }

  // Opens and closes an output section with nothing in it. The load address expression is given on
  // opening but the region names on closing, so region checks and inheritance happen in
  // leave_output_section(). The statement stays valid after the close, and tests go on to read or
  // change it.
  static output_section_statement *section(const char *name, expr_node *address = nullptr,
                                           const char *region = nullptr,
                                           const char *lma_region = nullptr,
                                           expr_node *lma = nullptr) {
    output_section_statement *os =
        enter_output_section(name, address, SECTYPE_NORMAL, nullptr, nullptr, lma, 0);
    leave_output_section(nullptr, region, nullptr, lma_region);
    return os;
  }

  static section_pattern *patterns(std::initializer_list<const char *> names) {
    // The grammar hands the list over last-first.
    section_pattern *list = nullptr;
    // Each node is pushed on the front, so {".text", ".text.*"} yields .text.* followed by .text.
    // The dumps show the written order again, which means add_wild_statement() reverses the list
    // it gets.
    for (const char *name : names) {
      auto *p = static_cast<section_pattern *>(stat_alloc(sizeof(section_pattern)));
      p->name = name;
      p->next = list;
      list = p;
    }
    return list;
  }
};

// A new tree already holds two statements: the *ABS* section, tied to kest_abs_section, and a
// marker that reserves the place of a STARTUP file. The marker heads the input file chain but is
// no file, so has_input_files stays 0. Nearly every expected dump below starts with these two
// lines.
TEST_F(LangTest, InitialTree) {
  EXPECT_EQ(statement_list.head, &abs_output_section->header);
  EXPECT_EQ(output_section_list, abs_output_section);
  EXPECT_EQ(abs_output_section->out_section, &kest_abs_section);
  ASSERT_NE(startup_statement, nullptr);
  EXPECT_FALSE(startup_statement->is_file);
  EXPECT_EQ(input_file_chain.head, startup_statement);
  EXPECT_EQ(config.has_input_files, 0);
  EXPECT_EQ(dump(), "output_section *ABS*\ninput (marker) not_file\n");
}

TEST_F(LangTest, RepeatedOutputSectionIsOneStatement) {
  output_section_statement *first = enter_output_section(
      ".text", make_number(0x1000), SECTYPE_NORMAL, nullptr, nullptr, nullptr, 0);
  add_wild_statement(nullptr, patterns({".text"}), false);
  leave_output_section(nullptr, nullptr, nullptr, nullptr);
  // Naming .text again reopens the first statement: the new wild statement joins the existing
  // children, and the address stays 0x1000, so 0x2000 has no effect.
  output_section_statement *second = enter_output_section(
      ".text", make_number(0x2000), SECTYPE_NORMAL, nullptr, nullptr, nullptr, 0);
  add_wild_statement(nullptr, patterns({".text.*"}), false);
  leave_output_section(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "input (marker) not_file\n"
                    "output_section .text address=0x1000\n"
                    "  wild *(.text)\n"
                    "  wild *(.text.*)\n");
}

// The constraint is part of a statement's identity: .data exists once for ONLY_IF_RO and once for
// ONLY_IF_RW, while each creating lookup with SPECIAL makes another statement. A plain find
// returns the first one of the name that is not hidden.
TEST_F(LangTest, ConstraintsSelectStatements) {
  output_section_statement *ro = output_section_lookup(".data", ONLY_IF_RO, true);
  output_section_statement *rw = output_section_lookup(".data", ONLY_IF_RW, true);
  output_section_statement *special1 = output_section_lookup(".sp", SPECIAL, true);
  output_section_statement *special2 = output_section_lookup(".sp", SPECIAL, true);
  EXPECT_NE(ro, rw);
  EXPECT_NE(special1, special2);
  EXPECT_EQ(output_section_lookup(".data", ONLY_IF_RW, false), rw);
  EXPECT_EQ(output_section_find(".data"), ro);
  // A failed only-if condition hides the statement from plain lookups.
  ro->condition = -1;
  EXPECT_EQ(output_section_find(".data"), rw);
  rw->condition = -1;
  // Both statements still exist, but with each condition negative the find reports nothing, just
  // as it does for an unknown name.
  EXPECT_EQ(output_section_find(".data"), nullptr);
  // Walking all statements of a name sees the hidden ones too, in order.
  EXPECT_EQ(output_section_first_of_name(".data"), ro);
  EXPECT_EQ(output_section_next_of_name(ro), rw);
  EXPECT_EQ(output_section_next_of_name(rw), nullptr);
  EXPECT_EQ(output_section_next_of_name(special1), special2);
  EXPECT_EQ(output_section_first_of_name(".nosuch"), nullptr);
  EXPECT_EQ(output_section_find(".nosuch"), nullptr);
}

TEST_F(LangTest, InputFileKinds) {
  // A library name that starts with a colon is searched for under the exact name after it, so
  // :libfoo.a is shown as libfoo.a with no -l. A lone colon has nothing after it and is treated as
  // an ordinary library, -l:.
  struct {
    const char *name;
    input_kind kind;
    const char *dump;
  } cases[] = {
      {"c", INPUT_LIBRARY, "input -lc library search\n"},
      {":libfoo.a", INPUT_LIBRARY, "input libfoo.a search\n"},
      {":", INPUT_LIBRARY, "input -l: library search\n"},
      {"syms.o", INPUT_SYMBOLS_ONLY, "input syms.o symbols_only\n"},
      {"crt0.o", INPUT_SEARCH_FILE, "input crt0.o search\n"},
      {"main.o", INPUT_FILE, "input main.o\n"},
      {"m", INPUT_MARKER, "input m not_file\n"},
      {"f", INPUT_FAKE, "input f not_file\n"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each case puts the new statement on the third line of the dump, right
    // behind the two initial ones.
    lang_init();
    config.has_input_files = 0;
    input_statement *s = add_input_file(c.name, c.kind, nullptr);
    std::string text = dump();
    // The inner find stops at the end of the *ABS* line and the outer one at the end of the marker
    // line. Comparing all the text that remains also proves that exactly one statement was added.
    EXPECT_EQ(text.substr(text.find('\n', text.find('\n') + 1) + 1), c.dump);
    EXPECT_EQ(input_file_chain.head->next_created, s);
    // Markers and fake entries must not count as input, or a link without any real file would look
    // as if it had one.
    EXPECT_EQ(config.has_input_files, s->is_file ? 1 : 0);
  }
  // Options in force when the statement is made are recorded with it.
  config.needed_only_if_used = 1;
  config.include_whole_archives = 1;
  config.search_shared_libs = 0;
  input_statement *s = add_input_file("z", INPUT_LIBRARY, "binary");
  EXPECT_TRUE(s->only_if_needed && s->all_members && !s->allow_shared);
  EXPECT_STREQ(s->format, "binary");
  // SetUp does not assign these two options, so they are cleared by hand to keep them from
  // affecting later tests.
  config.needed_only_if_used = config.include_whole_archives = 0;
  config.search_shared_libs = 1;
}

TEST_F(LangTest, WildStatements) {
  // The third member asks for sorting, which the dump shows as SORT. A file pattern of * is stored
  // as a null file_name, the same as passing no pattern at all, and both print as *.
  wildcard_spec any = {"*", nullptr, 0};
  wildcard_spec sorted = {"crt*.o", nullptr, 1};
  wildcard_spec file = {"main.o", nullptr, 0};
  enter_output_section(".text", nullptr, SECTYPE_NORMAL, nullptr, nullptr, nullptr, 0);
  wild_statement *w =
      add_wild_statement(&any, patterns({".text", ".text.*", ".gnu.linkonce.t*"}), true);
  add_wild_statement(&sorted, patterns({".init"}), false);
  // Patterns such as * and crt*.o name no particular file, so they don't count as input. The plain
  // name main.o in the next statement does, even with an empty section list.
  EXPECT_EQ(config.has_input_files, 0);
  add_wild_statement(&file, nullptr, false);
  EXPECT_EQ(config.has_input_files, 1);
  leave_output_section(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(w->file_name, nullptr);
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "input (marker) not_file\n"
                    "output_section .text\n"
                    "  wild KEEP *(.text .text.* .gnu.linkonce.t*)\n"
                    "  wild SORT crt*.o(.init)\n"
                    "  wild main.o()\n");
}

// ALIGN values are stored as powers of two: 16 becomes 4 and 0x80000000 becomes 31. Zero is
// accepted as power 0, while a value with more than one bit set, such as 3, is an error that
// stores -1 and fails the link without ending the program.
TEST_F(LangTest, SectionAlignment) {
  struct {
    uint32_t n;
    int power;
    bool error;
  } cases[] = {{0, 0, false},           {1, 0, false}, {16, 4, false},
               {0x80000000, 31, false}, {3, -1, true}, {0x80000001, -1, true},
               {0xffffffff, -1, true}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.n);
    // An error clears link_ok and nothing sets it again, so it is restored before each case.
    config.link_ok = 1;
    output_section_statement *os = nullptr;
    std::string err = capture([&] {
      // Every pass reopens the same .a statement. Its alignment is replaced each time, unlike an
      // address, which keeps its first value. The same number is passed for both the section and
      // the input alignment.
      os = enter_output_section(".a", nullptr, SECTYPE_NORMAL, make_number(c.n), make_number(c.n),
                                nullptr, 0);
      leave_output_section(nullptr, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(os->alignment, c.power);
    EXPECT_EQ(os->input_alignment, c.power);
    EXPECT_EQ(config.link_ok, c.error ? 0 : 1);
    if (c.error) {
      EXPECT_NE(err.find("test.t:7: section alignment"), std::string::npos) << err;
      EXPECT_NE(err.find("is not a power of two"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // No ALIGN at all.
  output_section_statement *plain = section(".b");
  // -1 therefore stands for an absent alignment as well as for a rejected one; link_ok tells the
  // two apart.
  EXPECT_EQ(plain->alignment, -1);
}

TEST_F(LangTest, RegionsAndLoadRegions) {
  memory_region *rom = region_lookup("rom", true);
  set_region_origin(rom, make_number(0x08000000));
  set_region_length(rom, make_number(0x10000));
  memory_region *ram = region_lookup("ram", true);
  set_region_attributes(ram, "rwx", false);
  // The flag inverts the meaning of the letters, so A lands in not_attributes and the flags set by
  // the call before are kept. Upper and lower case letters are equivalent.
  set_region_attributes(ram, "A", true);
  EXPECT_EQ(ram->flags, uint32_t(REGION_READONLY | REGION_DATA | REGION_CODE));
  EXPECT_EQ(ram->not_attributes, uint32_t(REGION_ALLOC));
  memory_region *flash = region_lookup("flash", true);
  // An exclamation mark inverts the letters after it: r and x go to flags, w and a to
  // not_attributes.
  set_region_attributes(flash, "rx!wa", false);
  EXPECT_EQ(flash->flags, uint32_t(REGION_READONLY | REGION_CODE));
  EXPECT_EQ(flash->not_attributes, uint32_t(REGION_DATA | REGION_ALLOC));
  // An alias is a second name for the same region object, so a section placed in rom2 compares
  // equal to rom. The dump lists the region once, under its first name.
  add_region_alias("rom2", "rom");

  output_section_statement *text = section(".text", nullptr, "rom2");
  EXPECT_EQ(text->region, rom);
  // AT> without an address or region: runs in the load region.
  output_section_statement *rodata = section(".rodata", nullptr, nullptr, "rom");
  EXPECT_EQ(rodata->region, rom);
  EXPECT_EQ(rodata->load_region, rom);
  output_section_statement *data = section(".data", nullptr, "ram", "rom");
  EXPECT_EQ(data->region, ram);
  EXPECT_EQ(data->load_region, rom);
  // Same region as the previous section and no AT: inherits its load region.
  output_section_statement *data2 = section(".data2", nullptr, "ram");
  EXPECT_EQ(data2->load_region, rom);
  // .bss follows a section in the same region, but its own load address stops it from inheriting
  // rom as load region.
  output_section_statement *bss = section(".bss", nullptr, "ram", nullptr, make_number(0x100));
  EXPECT_EQ(bss->load_region, nullptr);

  // Both AT() and AT> fail the link.
  std::string err = capture([] { section(".both", nullptr, "ram", "rom", make_number(4)); });
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_NE(err.find("vek:test.t:7: section has both a load address and a load region"),
            std::string::npos)
      << err;

  std::string text_dump = dump();
  EXPECT_NE(text_dump.find("region rom alias=rom2 origin=0x8000000 length=0x10000\n"),
            std::string::npos)
      << text_dump;
  EXPECT_NE(text_dump.find("output_section .data region=ram lma_region=rom\n"), std::string::npos)
      << text_dump;
}

TEST_F(LangTest, RegionWarnings) {
  std::string err = capture([] {
    // Looking up an undeclared region still creates it, with a length of 0xffffffff, and gives a
    // warning. Asking to declare it afterwards warns again and returns the same object. *default*
    // may be used undeclared without a warning, and a null name gives a null region.
    memory_region *r = region_lookup("flash", false);
    EXPECT_EQ(r->length, 0xffffffffu);
    EXPECT_EQ(region_lookup("flash", true), r);
    region_lookup("*default*", false);
  });
  EXPECT_EQ(err, "vek:test.t:7: warning: memory region `flash' not declared\n"
                 "vek:test.t:7: warning: redeclaration of memory region `flash'\n");
  EXPECT_EQ(region_lookup(nullptr, false), nullptr);
}

using LangDeathTest = LangTest;

// Each case runs in a child process that must exit with status 1, so a region or group made by one
// case is not there for the next. The message is a regular expression searched for in the child's
// stderr. googletest runs suites named DeathTest ahead of the others.
TEST_F(LangDeathTest, FatalErrors) {
  struct {
    const char *text;
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {"alias of *default*", [] { add_region_alias("*default*", "rom"); },
       "vek:test.t:7: error: alias for default memory region"},
      {"alias redefined",
       [] {
         region_lookup("rom", true);
         add_region_alias("rom", "rom");
       },
       "redefinition of memory region alias `rom'"},
      {"alias of a missing region", [] { add_region_alias("x", "nowhere"); },
       "memory region `nowhere' for alias `x' does not exist"},
      {"bad attribute", [] { set_region_attributes(region_lookup("r", true), "rq", false); },
       "vek: invalid syntax in flags"},
      {"second STARTUP",
       [] {
         set_startup("crt0.o");
         set_startup("crt1.o");
       },
       "vek: multiple STARTUP files"},
      {"eleven nested groups",
       [] {
         // Ten levels are allowed, as the next test shows, so the eleventh enter_group() is the
         // one that exits.
         for (int i = 0; i < 11; ++i)
           enter_group();
       },
       "vek:test.t:7: statements nested more than 10 deep"},
      {"INSERT naming nothing",
       [] {
         // A missing target is reported when the inserts are processed and not by add_insert(),
         // because the target may come from a script read later.
         section(".foo");
         add_insert(".nosuch", false);
         process_insert_statements();
       },
       "vek: .nosuch not found for insert"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(LangTest, NestingUpToTheLimitWorks) {
  for (int i = 0; i < 10; ++i)
    enter_group();
  for (int i = 0; i < 10; ++i)
    leave_group();
  // Every leave_group() restores the list that was current before its group, so ten of them lead
  // back to the top level.
  EXPECT_EQ(current_list, &statement_list);
}

TEST_F(LangTest, ProgramHeaders) {
  // This loadable header carries neither FILEHDR nor PHDRS, which makes both later headers wrong.
  // The link fails with a single message, yet all three headers are kept and dumped.
  add_program_header("text", make_number(1), false, false, nullptr, nullptr);
  std::string err = capture([] {
    add_program_header("data", make_number(1), true, false, nullptr, make_number(6));
    add_program_header("more", make_number(1), false, true, nullptr, nullptr);
  });
  EXPECT_EQ(config.link_ok, 0);
  std::string message = "PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them";
  size_t at = err.find(message);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(message, at + 1), std::string::npos) << "reported once: " << err;
  std::string text = dump();
  EXPECT_NE(text.find("phdr text type=0x1\nphdr data type=0x1 FILEHDR flags=0x6\n"
                      "phdr more type=0x1 PHDRS\n"),
            std::string::npos)
      << text;
}

// Overlay sections share one run address: the first takes 0x1000 and the second ADDR (.ov1). The
// last one moves the location counter past the largest, so sizes of 0x200 and 0x300 would leave it
// at 0x1300. The load symbols drop characters that don't fit in a C name, which turns .ov.a-b into
// ovab.
TEST_F(LangTest, Overlays) {
  enter_overlay(make_number(0x1000), nullptr);
  enter_overlay_section(".ov1");
  leave_overlay_section(nullptr, nullptr);
  enter_overlay_section(".ov.a-b");
  leave_overlay_section(nullptr, nullptr);
  leave_overlay(make_number(0x8000), true, nullptr, nullptr, nullptr, nullptr);

  output_section_statement *ov1 = output_section_find(".ov1");
  output_section_statement *ov2 = output_section_find(".ov.a-b");
  EXPECT_EQ(ov1->sectype, SECTYPE_NORMAL);
  EXPECT_EQ(ov2->sectype, SECTYPE_OVERLAY);
  EXPECT_EQ(ov2->load_address_exp, nullptr);
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "input (marker) not_file\n"
                    "output_section .ov1 address=0x1000 at=0x8000\n"
                    "assignment PROVIDE (__load_start_ov1, LOADADDR (.ov1))\n"
                    "assignment PROVIDE (__load_stop_ov1, (LOADADDR (.ov1) + SIZEOF (.ov1)))\n"
                    "output_section .ov.a-b address=ADDR (.ov1) type=OVERLAY "
                    "after=[. = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.ov.a-b)))]\n"
                    "assignment PROVIDE (__load_start_ovab, LOADADDR (.ov.a-b))\n"
                    "assignment PROVIDE (__load_stop_ovab, (LOADADDR (.ov.a-b) + SIZEOF "
                    "(.ov.a-b)))\n"
                    "nocrossrefs .ov1 .ov.a-b\n");
  // Forbidding cross references between the overlay sections turns on this flag in the global
  // link_info, so it is cleared again for the tests that follow.
  EXPECT_EQ(link_info.report_all_notices, 1u);
  link_info.report_all_notices = 0;
}

// A command line setting wins over a script's whichever kind it is, entry symbol or output file.
// The boolean marks the source, but with opposite senses: true means command line for add_entry()
// and script for set_output_file().
TEST_F(LangTest, SettingsPrecedence) {
  add_entry("cmdline_start", true);
  add_entry("script_start", false);
  EXPECT_STREQ(lang.entry_symbol, "cmdline_start");
  set_output_file("cmd.out", false);
  set_output_file("script.out", true);
  EXPECT_STREQ(config.output_file_name, "cmd.out");
  config.input_endian = ENDIAN_BIG;
  // With big endian chosen, the second of the three names is used. The later script format,
  // binary, does not replace a target that is already set.
  add_output_format("elf32-i386", "elf32-big", "elf32-little", true);
  EXPECT_STREQ(lang.output_target, "elf32-big");
  add_output_format("binary", nullptr, nullptr, true);
  EXPECT_STREQ(lang.output_target, "elf32-big");
  add_map("aFb");
  EXPECT_TRUE(lang.map_option_f);
  add_unique(".text.*");
  add_unique(".text.*");
  EXPECT_EQ(unique_list->next, nullptr);
  add_undef("u1");
  add_undef("u2");
  set_startup("crt0.o");
  // set_startup() turns the initial marker into a real input file in place, which keeps it ahead
  // of all other input.
  EXPECT_TRUE(startup_statement->is_file);
  EXPECT_EQ(config.has_input_files, 1);
  std::string text = dump();
  EXPECT_NE(text.find("input crt0.o search\n"), std::string::npos) << text;
  EXPECT_NE(text.find("entry cmdline_start (command line)\nundef u1\nundef u2\n"),
            std::string::npos)
      << text;
}

TEST_F(LangTest, UndefinedSymbolsOnceTheOutputExists) {
  add_undef("early");
  link_hash_table table{};
  ASSERT_TRUE(link_hash_table_init(&table, nullptr, generic_link_hash_new_entry,
                                   sizeof(generic_link_entry)));
  kest output{};
  link_info.symbol_table = &table;
  link_info.output_file = &output;
  // With an output file present, the symbol goes straight into the hash table as well as onto
  // undef_list. The earlier one stays on the list alone, since adding late does not enter it.
  add_undef("late");
  // Both pointers refer to locals of this test, so they are cleared before any assertion that
  // could return early.
  link_info.output_file = nullptr;
  link_info.symbol_table = nullptr;
  EXPECT_EQ(link_hash_lookup(&table, "early", false, false, false), nullptr);
  link_hash_entry *late = link_hash_lookup(&table, "late", false, false, false);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->type, LH_UNDEFINED);
  EXPECT_EQ(table.undefs, late);
  EXPECT_STREQ(undef_list->name, "early");
  EXPECT_STREQ(undef_list->next->name, "late");
  hash_table_free(&table.table);
}

TEST_F(LangTest, CommandLineRequests) {
  auto request = [](statement_request_kind kind, const char *name, const char *segment = nullptr,
                    uint32_t value = 0, const char *target = nullptr) {
    // Zeroing the request first leaves the fields a kind doesn't use null or 0.
    statement_request r = {};
    r.kind = kind;
    r.name = name;
    r.segment = segment;
    r.value = value;
    r.state.input_target = target;
    return r;
  };
  const statement_request requests[] = {
      request(REQ_INPUT_FILE, "crt1.o"),
      request(REQ_START_GROUP, nullptr),
      request(REQ_LIBRARY, "c"),
      request(REQ_SYMBOLS_ONLY, "syms.o", nullptr, 0, "binary"),
      request(REQ_END_GROUP, nullptr),
      request(REQ_ENTRY, "begin"),
      request(REQ_UNDEFINED, "needed"),
      request(REQ_OUTPUT, "prog"),
      request(REQ_OUTPUT_FORMAT, "srec"),
      request(REQ_SECTION_START, ".vectors", nullptr, 0x100),
      request(REQ_SEGMENT_START, ".text", "text", 0x400000),
      request(REQ_SEGMENT_START, ".text", "text", 0x500000),
      request(REQ_UNIQUE_SECTION, ".text.*"),
  };
  for (const statement_request &r : requests)
    EXPECT_TRUE(lang_apply_statement_request(r));
  // A false return tells the caller that this kind of request is not handled here.
  EXPECT_FALSE(lang_apply_statement_request(request(REQ_LINKER_SCRIPT, "x.t")));
  EXPECT_FALSE(lang_apply_statement_request(request(REQ_SEARCH_DIR, "/lib")));
  // A repeated segment start only updates the value.
  ASSERT_NE(segment_start_list, nullptr);
  EXPECT_EQ(segment_start_list->next, nullptr);
  EXPECT_EQ(segment_start_list->value, 0x500000u);
  EXPECT_STREQ(unique_list->name, ".text.*");
  // Files and addresses appear in request order, with the group holding what came between its
  // start and end. The entry, undefined symbols, format and output name follow the tree, whatever
  // their place among the requests.
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "input (marker) not_file\n"
                    "input crt1.o\n"
                    "group\n"
                    "  input -lc library search\n"
                    "  input syms.o symbols_only format=binary\n"
                    "address .vectors 0x100\n"
                    "address .text 0x500000\n"
                    "entry begin (command line)\n"
                    "undef needed\n"
                    "output_format srec\n"
                    "output_file prog\n");
}

TEST_F(LangTest, InsertAfterMovesScriptSectionsBehindTarget) {
  kest_section bss_out{};
  bss_out.name = ".bss";
  bss_out.flags = SF_ALLOC;
  // The user's script, read first.
  section(".foo");
  add_assignment(make_assignment('=', "foo_end", make_number(1)));
  add_insert(".bss", false);
  // The default script.
  section(".text");
  output_section_statement *bss = section(".bss");
  bss->out_section = &bss_out;
  add_assignment(make_assignment('=', ".", make_number(0x100)));
  section(".comment");

  process_insert_statements();
  // Everything from after *ABS* through the INSERT moves, the STARTUP
  // marker included.
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "output_section .text\n"
                    "output_section .bss\n"
                    "input (marker) not_file\n"
                    "output_section .foo\n"
                    "assignment foo_end = 0x1\n"
                    "insert after .bss\n"
                    "assignment . = 0x100\n"
                    "output_section .comment\n");
  std::string order;
  // The sections are linked through next separately from the statement tree, so a move has to
  // update both; the dump alone would not reveal a stale chain.
  for (output_section_statement *os = output_section_list; os; os = os->next)
    order += std::string(os->name) + " ";
  EXPECT_EQ(order, "*ABS* .text .bss .foo .comment ");
  // A negative condition hides a section from lookups, so none may be left that way once the
  // inserts are done.
  for (output_section_statement *os = output_section_list; os; os = os->next)
    EXPECT_GE(os->condition, 0) << os->name;
}

TEST_F(LangTest, InsertMovesTheOutputFileSections) {
  // The output file's sections were made in statement order.
  kest output{};
  kest_section sections[4] = {};
  const char *names[4] = {".foo", ".text", ".bss", ".comment"};
  // Builds a consistent doubly linked list by hand, with null at both ends, because relinking a
  // section touches its neighbours as well as the head and tail of the output file.
  for (int i = 0; i < 4; ++i) {
    sections[i].name = names[i];
    sections[i].owner = &output;
    sections[i].prev = i ? &sections[i - 1] : nullptr;
    sections[i].next = i < 3 ? &sections[i + 1] : nullptr;
  }
  output.sections = &sections[0];
  output.last_section = &sections[3];
  link_info.output_file = &output;

  section(".foo")->out_section = &sections[0];
  add_insert(".bss", false);
  section(".text")->out_section = &sections[1];
  section(".bss")->out_section = &sections[2];
  section(".comment")->out_section = &sections[3];
  process_insert_statements();
  link_info.output_file = nullptr;

  std::string order, backwards;
  for (kest_section *sec = output.sections; sec; sec = sec->next)
    order += std::string(sec->name) + " ";
  // The backward walk checks prev and last_section, which a forward walk would not show to be
  // wrong.
  for (kest_section *sec = output.last_section; sec; sec = sec->prev)
    backwards += std::string(sec->name) + " ";
  EXPECT_EQ(order, ".text .bss .foo .comment ");
  EXPECT_EQ(backwards, ".comment .foo .bss .text ");
}

TEST_F(LangTest, InsertAfterASectionOfAnEarlierInsert) {
  // Two scripts with INSERT, the second placing its section after the
  // first one's, then the default script.
  section(".a");
  add_insert(".d1", false);
  section(".b");
  // The target .a is itself moved by the first INSERT. The order goes from .a .b .d1 .d2 to .b .d1
  // .a .d2, and then to .d1 .a .b .d2.
  add_insert(".a", false);
  section(".d1");
  section(".d2");
  process_insert_statements();
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "output_section .d1\n"
                    "input (marker) not_file\n"
                    "output_section .a\n"
                    "insert after .d1\n"
                    "output_section .b\n"
                    "insert after .a\n"
                    "output_section .d2\n");
  std::string order;
  for (output_section_statement *os = output_section_list; os; os = os->next)
    order += std::string(os->name) + " ";
  EXPECT_EQ(order, "*ABS* .d1 .a .b .d2 ");
  // The list's tail is still right: appending lands at the end.
  section(".after");
  EXPECT_NE(dump().find("output_section .d2\noutput_section .after\n"), std::string::npos);
}

TEST_F(LangTest, InsertBeforeSkipsHiddenStatements) {
  section(".foo");
  // true asks for placement before the target, so .foo goes directly ahead of .data and not to the
  // front of the list.
  add_insert(".data", true);
  section(".text");
  section(".data");
  process_insert_statements();
  std::string order;
  for (output_section_statement *os = output_section_list; os; os = os->next)
    order += std::string(os->name) + " ";
  EXPECT_EQ(order, "*ABS* .text .foo .data ");
}

TEST_F(LangTest, WalkVisitsTheTreeInOrder) {
  enter_group();
  add_input_file("a.o", INPUT_FILE, nullptr);
  leave_group();
  enter_output_section(".text", nullptr, SECTYPE_NORMAL, nullptr, nullptr, nullptr, 0);
  add_wild_statement(nullptr, patterns({".text"}), false);
  add_assignment(make_assignment('=', "x", make_number(1)));
  leave_output_section(nullptr, nullptr, nullptr, nullptr);
  add_target("binary");
  std::string kinds;
  lang_for_each_statement(
      [](statement *s, void *data) { *static_cast<std::string *>(data) += char('a' + s->kind); },
      &kinds);
  // *ABS*, marker, group, a.o, .text, wild, assignment, target.
  EXPECT_EQ(kinds, "acncaebk");
}

TEST_F(LangTest, DataFillAndMarkers) {
  enter_output_section(".data", nullptr, SECTYPE_NOLOAD, nullptr, nullptr, nullptr, 0);
  add_data(LONG, make_number(0x12345678));
  // A literal keeps its written digits, so 90 fills with the single byte 0x90, while the plain
  // number 1 further down becomes the four-byte pattern 0x00000001.
  add_fill(eval_fill(make_literal_number(0x90, "90"), nullptr, "fill value"));
  add_marker_statement(STMT_CONSTRUCTORS);
  add_marker_statement(STMT_OBJECT_SYMBOLS);
  leave_output_section(eval_fill(make_number(1), nullptr, "fill value"), nullptr, nullptr, nullptr);
  add_target("elf32-i386");
  add_output_statement();
  set_section_address(".text", make_number(0x400000), nullptr);
  EXPECT_EQ(output_section_find(".data")->flags, uint32_t(SF_NEVER_LOAD));
  EXPECT_EQ(dump(), "output_section *ABS*\n"
                    "input (marker) not_file\n"
                    "output_section .data type=NOLOAD fill=0x00000001\n"
                    "  data LONG 0x12345678\n"
                    "  fill 0x90\n"
                    "  constructors\n"
                    "  object_symbols\n"
                    "target elf32-i386\n"
                    "output a.out\n"
                    "address .text 0x400000\n");
}

} // namespace
