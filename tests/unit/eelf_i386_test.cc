// The i386 emulation: choice of the built-in script, the scripts' contents,
// and the emulation table.

#include "kest/kest.h"
#include "vek/vekemul.h"
#include "vek/vekfile.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kest/elf.h"
#include "kest/elflink.h"
#include "support/alloc.h"
#include "support/digest.h"

namespace {

// The settings of a plain executable link, which select script 12. The selection cases start from
// this and change only what their options would change.
builtin_script_request executable() {
  builtin_script_request r{};
  r.build_ctor_tables = true;
  r.text_readonly = true;
  r.demand_paged = true;
  r.combine_dyn_relocs = true;
  return r;
}

TEST(BuiltinScript, Selection) {
  // `adjust` turns the baseline into the request that the named options make. Relro and immediate
  // binding matter only together: either one alone stays at 12, and both give 11.
  struct {
    const char *what;
    void (*adjust)(builtin_script_request &);
    int expected;
  } cases[] = {
      {"default executable", [](builtin_script_request &) {}, 12},
      {"-z nocombreloc", [](auto &r) { r.combine_dyn_relocs = false; }, 13},
      {"-z relro -z now", [](auto &r) { r.relro = r.bind_now = true; }, 11},
      {"-z relro alone", [](auto &r) { r.relro = true; }, 12},
      {"-z now alone", [](auto &r) { r.bind_now = true; }, 12},
      {"-Ur",
       [](auto &r) {
         r.relocatable = true;
         r.text_readonly = r.demand_paged = false;
       },
       1},
      {"-r",
       [](auto &r) {
         r.relocatable = true;
         r.build_ctor_tables = r.text_readonly = r.demand_paged = false;
       },
       2},
      {"-N --shared",
       [](auto &r) {
         r.shared = true;
         r.text_readonly = r.demand_paged = false;
       },
       3},
      {"-n", [](auto &r) { r.demand_paged = false; }, 4},
      {"-pie -z relro -z now", [](auto &r) { r.pie = r.shared = r.relro = r.bind_now = true; }, 5},
      {"-pie", [](auto &r) { r.pie = r.shared = true; }, 6},
      {"-pie -z nocombreloc",
       [](auto &r) {
         r.pie = r.shared = true;
         r.combine_dyn_relocs = false;
       },
       7},
      {"--shared -z relro -z now", [](auto &r) { r.shared = r.relro = r.bind_now = true; }, 8},
      {"--shared", [](auto &r) { r.shared = true; }, 9},
      {"--shared -z nocombreloc",
       [](auto &r) {
         r.shared = true;
         r.combine_dyn_relocs = false;
       },
       10},
  };
  for (const auto &c : cases) {
    // A fresh baseline for each case, so the changes of one do not reach the next.
    builtin_script_request r = executable();
    c.adjust(r);
    EXPECT_EQ(elf_i386_script_number(r), c.expected) << c.what;
  }
}

bool has(const std::string &text, const char *piece) {
  return text.find(piece) != std::string::npos;
}

TEST(BuiltinScript, TitlesAreFirstLines) {
  const char *titles[13] = {
      "/* Script for vek -Ur: link w/out relocation, do create constructors */",
      "/* Script for vek -r: link without relocation */",
      "/* Script for -N: mix text and data on same page; don't align data */",
      "/* Script for -n: mix text and data on same page */",
      "/* Script for -pie -z combreloc -z now -z relro: position independent "
      "executable, combine & sort relocs */",
      "/* Script for -pie -z combreloc: position independent executable, "
      "combine & sort relocs */",
      "/* Script for vek -pie: link position independent executable */",
      "/* Script for --shared -z combreloc -z now -z relro: shared library, "
      "combine & sort relocs */",
      "/* Script for --shared -z combreloc: shared library, combine & sort "
      "relocs */",
      "/* Script for vek --shared: link shared library */",
      "/* Script for -z combreloc -z now -z relro: combine and sort reloc "
      "sections */",
      "/* Script for -z combreloc: combine and sort reloc sections */",
      "/* Default linker script, for normal executables */",
  };
  // Scripts are numbered from 1 but the array from 0, hence `titles[n - 1]`. The first line is cut
  // before its newline, so the whole title must match.
  for (int n = 1; n <= 13; ++n) {
    std::string text = elf_i386_script_text(n);
    EXPECT_EQ(text.substr(0, text.find('\n')), titles[n - 1]) << n;
  }
  // Numbers just outside 1 to 13 give a null pointer and not a neighbouring script.
  EXPECT_EQ(elf_i386_script_text(0), nullptr);
  EXPECT_EQ(elf_i386_script_text(14), nullptr);
}

// With separate code, the loaded images' code starts on a page of its own
// (unless only the headers precede it) and the read-only data after it
// starts on the next page; the -r, -N and -n scripts have no pages to
// separate.
TEST(BuiltinScript, SeparateCodeBreaksPagesAroundTheCode) {
  for (int n = 1; n <= 13; ++n) {
    std::string plain = elf_i386_script_text(n), separate = elf_i386_script_text(n, true);
    if (n <= 4) {
      EXPECT_EQ(separate, plain) << n;
      continue;
    }
    std::string headers = n >= 5 && n <= 10 ? "0" : "0x08048000";
    std::string before = "  . = . != SEGMENT_START(\"text-segment\", " + headers +
                         ") + SIZEOF_HEADERS ? ALIGN(CONSTANT (MAXPAGESIZE)) : .;\n  .init";
    std::string after = "PROVIDE (etext = .);\n  . = ALIGN(CONSTANT (MAXPAGESIZE));\n  .rodata";
    EXPECT_NE(separate.find(before), std::string::npos) << n << separate;
    EXPECT_NE(separate.find(after), std::string::npos) << n;
    EXPECT_EQ(plain.find("ALIGN(CONSTANT (MAXPAGESIZE))"), std::string::npos) << n;
  }
}

TEST(BuiltinScript, NIsNormalScriptUnderAnotherTitle) {
  // Both texts are compared from their first newline on, which leaves out the title, the one place
  // where they may differ.
  std::string n = elf_i386_script_text(4), normal = elf_i386_script_text(13);
  EXPECT_EQ(n.substr(n.find('\n')), normal.substr(normal.find('\n')));
}

// Features that tell the variants apart, and which scripts have them.
TEST(BuiltinScript, VariantFeatures) {
  // Read each pattern by position: ".rel.dyn :" has 'y' at 5, 6, 8, 9, 11 and 12, the scripts that
  // combine relocations, while ".rel.init :" has it at 3, 4, 7, 10 and 13, which keep them apart.
  // A new script needs one more character in every row.
  struct {
    const char *piece;
    const char *in; // one character per script 1..13: 'y' present, '.' absent
  } cases[] = {
      {"ENTRY(_start)", "..yyyyyyyyyyy"},
      {"SEARCH_DIR(\"/usr/lib32\");\nSEARCH_DIR(\"/usr/lib/i386-linux-gnu\");", "..yyyyyyyyyyy"},
      {"PROVIDE (__executable_start", "..yy......yyy"},
      {"SEGMENT_START(\"text-segment\", 0) + SIZEOF_HEADERS", "....yyyyyy..."},
      {".interp 0 :", "yy..........."},
      {".interp :", "..yyyyy...yyy"},
      {".rel.dyn :", "....yy.yy.yy."},
      {".rel.init :", "..yy..y..y..y"},
      {"PROVIDE_HIDDEN (__rel_iplt_start = .);", "..yyyyy...yyy"},
      {"PROVIDE_HIDDEN (__init_array_start = .);", "..yyyyy...yyy"},
      {"KEEP (*(SORT(.init_array.*)))", "..yyyyyyyyyyy"},
      {". = .;", "..y.........."},
      {"DATA_SEGMENT_ALIGN", "...yyyyyyyyyy"},
      {"DATA_SEGMENT_RELRO_END (12, .);", "...y.yy.yy.yy"},
      {"DATA_SEGMENT_RELRO_END (0, .);", "....y..y..y.."},
      {"DATA_SEGMENT_END (.);", "...yyyyyyyyyy"},
      {".got.plt :", "..yy.yy.yy.yy"},
      {"SORT(CONSTRUCTORS)", "y.yyyyyyyyyyy"},
      {".note.kiv.build-id :", "yyyyyyyyyyyyy"},
      {".eh_frame_hdr :", "yyyyyyyyyyyyy"},
      {".text 0 :", "yy..........."},
      {"*(.text.unlikely .text.*_unlikely)", "..yyyyyyyyyyy"},
      {"*(.pcx_except_table .pcx_except_table.* .gcc_except_table .gcc_except_table.*)",
       "yyyyyyyyyyyyy"},
      {".ctors :", "..yyyyyyyyyyy"},
      {".data.rel.ro :", "..yyyyyyyyyyy"},
      {"*(.tcommon)", "..yyyyyyyyyyy"},
      {"/DISCARD/", "..yyyyyyyyyyy"},
      {"_end = .; PROVIDE (end = .);", "..yyyyyyyyyyy"},
      {".debug_info 0 : { *(.debug_info .kiv.linkonce.wi.*) }", "yyyyyyyyyyyyy"},
      {".kiv.attributes 0 : { KEEP (*(.kiv.attributes)) }", "yyyyyyyyyyyyy"},
  };
  for (const auto &c : cases)
    for (int n = 1; n <= 13; ++n)
      EXPECT_EQ(has(elf_i386_script_text(n), c.piece), c.in[n - 1] == 'y')
          << "script " << n << ": " << c.piece;
}

TEST(BuiltinScript, RelocatablePatternsAreCutToPlainNames) {
  // Script 2 is the one for -r. Its input patterns name just the plain sections, so .text.foo or
  // .rodata.str are not gathered into .text or .rodata.
  std::string r = elf_i386_script_text(2);
  for (const char *piece : {"*(.rel.text)", "*(.rel.data.rel.ro)", "*(.text .stub)", "*(.rodata)",
                            "*(.data)", "*(.dynbss)", "*(.bss)", "*(COMMON)", "*(.tbss)",
                            "KEEP (*(.preinit_array))", "} =0x90909090"})
    EXPECT_TRUE(has(r, piece)) << piece;
  // Besides the wildcard names, symbol definitions and assignments from the location counter must
  // be missing as well.
  for (const char *piece : {".rodata.*", ".kiv.linkonce.t.", "PROVIDE", " = .", ".init_array",
                            ".fini_array", "  .dtors"})
    EXPECT_FALSE(has(r, piece)) << piece;
}

TEST(BuiltinScript, CombrelocKeepsPatternOrderAndRelPlt) {
  // Script 12 combines relocations: the patterns listed here belong to .rel.dyn, and .rel.plt must
  // follow as an output section of its own.
  std::string s = elf_i386_script_text(12);
  const char *order[] = {"*(.rel.init)", "*(.rel.text .rel.text.* .rel.kiv.linkonce.t.*)",
                         "*(.rel.fini)", "*(.rel.data.rel.ro* .rel.kiv.linkonce.d.rel.ro.*)",
                         "*(.rel.got)",  "*(.rel.ifunc)",
                         ".rel.plt :"};
  size_t at = s.find(".rel.dyn :");
  ASSERT_NE(at, std::string::npos);
  for (const char *piece : order) {
    // Each search starts where the last piece was found, so a piece that exists only earlier in
    // the text fails. Once one is missing, `at` is npos and the later ones fail too.
    size_t next = s.find(piece, at);
    EXPECT_NE(next, std::string::npos) << piece;
    at = next;
  }
}

TEST(BuiltinScript, RelroNowFoldsGotPlt) {
  // With relro and immediate binding the .got.plt inputs move into .got, ahead of the .got inputs.
  // All four searches start at ".got :", so an earlier mention does not count.
  std::string s = elf_i386_script_text(11);
  size_t got = s.find(".got :");
  ASSERT_NE(got, std::string::npos);
  size_t a = s.find("*(.got.plt)", got), b = s.find("*(.igot.plt)", got),
         c = s.find("*(.got)", got), d = s.find("*(.igot)", got);
  EXPECT_TRUE(a < b && b < c && c < d);
}

// Every built-in script is read by the grammar into the statement tree.
TEST(BuiltinScript, EachParses) {
  for (int n = 1; n <= 13; ++n) {
    // Statements, search directories and scanner state are global, so all three are reset before
    // each script; otherwise the sections of one script would still be found after the next.
    lang_init();
    reset_search_state();
    reset_scanner();
    // The grammar reads several kinds of input and is told through this mode that a linker script
    // follows.
    config.parser_mode = PARSE_LINKER_SCRIPT;
    redirect_to_string(elf_i386_script_text(n));
    parse_script();
    bool relocatable = n <= 2;
    EXPECT_NE(output_section_find(".text"), nullptr) << n;
    EXPECT_NE(output_section_find(".debug_info"), nullptr) << n;
    // The same six scripts that have ".rel.dyn :" in the feature table, here seen as a parsed
    // statement.
    EXPECT_EQ(output_section_find(".rel.dyn") != nullptr,
              n == 5 || n == 6 || n == 8 || n == 9 || n == 11 || n == 12)
        << n;
    // Scripts 8 to 10 are the shared library ones and have no .interp; the relocatable scripts 1
    // and 2 do name it.
    EXPECT_EQ(output_section_find(".interp") != nullptr, n < 8 || n > 10) << n;
    if (relocatable) {
      // A relocatable link has no start address and no library search of its own, so neither ENTRY
      // nor SEARCH_DIR may have left anything.
      EXPECT_EQ(lang.entry_symbol, nullptr) << n;
      EXPECT_EQ(search_dirs, nullptr) << n;
    } else {
      ASSERT_NE(lang.entry_symbol, nullptr) << n;
      EXPECT_STREQ(lang.entry_symbol, "_start") << n;
      std::string dirs;
      // Joins the list in its own order, so the expected string also fixes the order in which the
      // directories are searched.
      for (search_dir *d = search_dirs; d; d = d->next)
        dirs += std::string(d->name) + " ";
      EXPECT_EQ(dirs, "/usr/local/i686-unknown-kiv0.3/lib /usr/lib32 /usr/lib/i386-linux-gnu "
                      "/usr/local/lib /lib /usr/lib ")
          << n;
    }
  }
  // Leaves no statements or directories of script 13 behind for the tests that follow.
  lang_init();
  reset_search_state();
}

TEST(EmulationTable, OneI386Entry) {
  ASSERT_EQ(emulation_count, 1);
  // Compared by address: the table and the name lookup must both give the one emulation object,
  // not a copy of it.
  EXPECT_EQ(emulation_table[0], &elf_i386_emulation);
  EXPECT_EQ(find_emulation("elf_i386"), &elf_i386_emulation);
  EXPECT_EQ(find_emulation("elf_x86_64"), nullptr);
  EXPECT_STREQ(elf_i386_emulation.target_vector_name, "elf32-i386");
  // This emulation does not supply these three hooks and leaves the pointers null.
  EXPECT_EQ(elf_i386_emulation.make_output_statements, nullptr);
  EXPECT_EQ(elf_i386_emulation.unclaimed_file, nullptr);
  EXPECT_EQ(elf_i386_emulation.version_pattern_hook, nullptr);
}

TEST(EmulationTable, Options) {
  // Starts with text already in place to show that the emulation appends its letters and keeps
  // what was there. "z:P:" means that both take an argument.
  std::string shorts = "-ab:";
  std::vector<struct option> longs;
  elf_i386_emulation.extend_options(shorts, longs);
  EXPECT_EQ(shorts, "-ab:z:P:");
  ASSERT_EQ(longs.size(), 9u);
  EXPECT_STREQ(longs[0].name, "build-id");
  // The argument of --build-id may be left out; LongOptions shows that it then means sha1.
  EXPECT_EQ(longs[0].has_arg, optional_argument);

  char *buffer = nullptr;
  size_t size = 0;
  // The stream writes to memory that it allocates itself. `buffer` and `size` are reliable only
  // after the fclose(), and the buffer has to be freed here.
  FILE *stream = open_memstream(&buffer, &size);
  elf_i386_emulation.option_help(stream);
  fclose(stream);
  std::string help(buffer, size);
  free(buffer);
  // The + 1 keeps the newline, so a longer first line would not pass.
  EXPECT_EQ(help.substr(0, help.find('\n') + 1),
            "  --build-id[=STYLE]          Generate build ID note\n");
  EXPECT_TRUE(has(help, "  -z origin                   Mark object requiring "
                        "immediate $ORIGIN\n                                "
                        "processing at runtime\n"));
  EXPECT_FALSE(has(help, "exclude-libs"));
  EXPECT_EQ(help.back(), '\n');
}

} // namespace

namespace {

// Runs each case on fresh copies of the two settings records.
class EmulationHookTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_config = config;
    saved_link = link_info;
    // The settings of a fresh process, whatever the tests before left.
    config = vek_config{};
    link_info = link_context{};
    link_info.combine_dyn_relocs = 1;
    elf_i386_audit_list.clear();
    elf_i386_depaudit_list.clear();
    lang_init();
  }
  void TearDown() override {
    config = saved_config;
    link_info = saved_link;
    lang_init();
  }
  static bool option(int code, const char *argument = nullptr) {
    return elf_i386_emulation.handle_emulation_option(code, argument);
  }
  vek_config saved_config;
  link_context saved_link;
};

TEST_F(EmulationHookTest, ZKeywords) {
  struct {
    const char *keyword;
    // "now" and "origin" set a bit in both flag words, the other listed keywords only in
    // `dt_flags_1_value`. An unknown keyword is still accepted but changes neither.
    uint32_t flags, flags_1;
  } cases[] = {
      {"now", 0x8, 0x1},         {"origin", 0x1, 0x80}, {"initfirst", 0, 0x20},
      {"interpose", 0, 0x400},   {"loadfltr", 0, 0x10}, {"nodefaultlib", 0, 0x800},
      {"nodelete", 0, 0x8},      {"nodlopen", 0, 0x40}, {"nodump", 0, 0x1000},
      {"no-such-keyword", 0, 0},
  };
  for (const auto &c : cases) {
    // The keywords add bits to what is already set, so both words are cleared to see just the bits
    // of this one.
    link_info.dt_flags_value = link_info.dt_flags_1_value = 0;
    EXPECT_TRUE(option('z', c.keyword)) << c.keyword;
    EXPECT_EQ(link_info.dt_flags_value, c.flags) << c.keyword;
    EXPECT_EQ(link_info.dt_flags_1_value, c.flags_1) << c.keyword;
  }
  option('z', "now");
  option('z', "nodelete");
  // "lazy" takes back both bits of "now", 0x8 in one word and 0x1 in the other. The 0x8 of
  // "nodelete" is in the second word and must survive.
  option('z', "lazy");
  EXPECT_EQ(link_info.dt_flags_value, 0u);
  EXPECT_EQ(link_info.dt_flags_1_value, 0x8u);

  option('z', "relro");
  EXPECT_EQ(link_info.make_relro, 1u);
  option('z', "norelro");
  EXPECT_EQ(link_info.make_relro, 0u);
  option('z', "nocombreloc");
  EXPECT_EQ(link_info.combine_dyn_relocs, 0u);
  // The two keywords exclude each other and the later one wins: it sets its own field and clears
  // the other.
  option('z', "execstack");
  option('z', "noexecstack");
  EXPECT_EQ(link_info.stack_exec_required, 0u);
  EXPECT_EQ(link_info.stack_noexec_required, 1u);
  option('z', "defs");
  EXPECT_EQ(link_info.undefined_in_objects, REPORT_ERROR);
  option('z', "muldefs");
  EXPECT_EQ(link_info.permit_multiple_defs, 1u);
  option('z', "nocopyreloc");
  EXPECT_EQ(link_info.suppress_copy_relocs, 1u);
}

TEST_F(EmulationHookTest, PageSizes) {
  // Sizes are accepted in hexadecimal and in decimal.
  option('z', "max-page-size=0x2000");
  EXPECT_EQ(config.max_page_size, 0x2000u);
  option('z', "common-page-size=4096");
  EXPECT_EQ(config.common_page_size, 4096u);
  // The call ends the process, so it runs in a child and the settings here are untouched. 0x3000
  // has two bits set and is thus no power of two, while 12k has a letter after the number.
  EXPECT_EXIT(option('z', "max-page-size=0x3000"), ::testing::ExitedWithCode(1),
              "invalid maxium page size `0x3000'");
  EXPECT_EXIT(option('z', "common-page-size=12k"), ::testing::ExitedWithCode(1),
              "invalid common page size `12k'");
}

TEST_F(EmulationHookTest, LongOptions) {
  // Without an argument the style falls back to sha1; "none" further down takes the request back
  // entirely.
  option(EMUL_OPTION_BUILD_ID);
  EXPECT_STREQ(link_info.build_id_style, "sha1");
  option(EMUL_OPTION_BUILD_ID, "0x01:23");
  EXPECT_STREQ(link_info.build_id_style, "0x01:23");
  option(EMUL_OPTION_BUILD_ID, "none");
  EXPECT_EQ(link_info.build_id_style, nullptr);

  // A name is added only if the list does not hold it yet. Whole names are compared, so "libA"
  // still goes in although "libA.so" begins with it.
  for (const char *name : {"libA.so", "libB.so", "libA.so", "libA"})
    option(EMUL_OPTION_AUDIT, name);
  EXPECT_EQ(elf_i386_audit_list, "libA.so:libB.so:libA");
  // The short and the long form feed the same list, and so the second x.so is a duplicate.
  option('P', "x.so");
  option(EMUL_OPTION_DEPAUDIT, "x.so");
  EXPECT_EQ(elf_i386_depaudit_list, "x.so");

  option(EMUL_OPTION_ENABLE_NEW_DTAGS);
  EXPECT_EQ(link_info.use_new_dtags, 1u);
  option(EMUL_OPTION_DISABLE_NEW_DTAGS);
  EXPECT_EQ(link_info.use_new_dtags, 0u);
  option(EMUL_OPTION_EH_FRAME_HDR);
  EXPECT_EQ(link_info.make_eh_frame_hdr, 1u);

  struct {
    const char *style;
    unsigned sysv, kiv;
  } styles[] = {{"sysv", 1, 0}, {"kiv", 0, 1}, {"gnu", 0, 1}, {"both", 1, 1}};
  // The styles follow one another without a reset, so each must also clear the table it does not
  // want: "kiv" after "sysv" has to switch the first one off.
  for (const auto &s : styles) {
    option(EMUL_OPTION_HASH_STYLE, s.style);
    EXPECT_EQ(link_info.want_sysv_hash, s.sysv) << s.style;
    EXPECT_EQ(link_info.want_kiv_hash, s.kiv) << s.style;
  }
  EXPECT_EXIT(option(EMUL_OPTION_HASH_STYLE, "md5"), ::testing::ExitedWithCode(1),
              "invalid hash style `md5'");

  option(EMUL_OPTION_BGROUP);
  // Only this one bit is checked, since other options may put bits in the same word.
  EXPECT_EQ(link_info.dt_flags_1_value & 0x4, 0x4u);
  EXPECT_EQ(link_info.undefined_in_shared_libs, REPORT_ERROR);

  // Left to the generic option handling.
  EXPECT_FALSE(option(EMUL_OPTION_EXCLUDE_LIBS, "libx.a"));
  EXPECT_FALSE(option('o', "out"));
}

TEST_F(EmulationHookTest, BuiltinScriptFollowsTheSettings) {
  // Starts out non-zero to show that the hook clears it: the text returned is the script itself,
  // not the name of a file.
  int names_file = 7;
  const char *text = elf_i386_emulation.builtin_script(&names_file);
  EXPECT_EQ(names_file, 0);
  EXPECT_EQ(text, elf_i386_script_text(12));
  link_info.make_relro = 1;
  // The bit that "-z now" sets in this word. Together with relro it moves the choice from script
  // 12 to 11.
  link_info.dt_flags_value = 0x8;
  EXPECT_EQ(elf_i386_emulation.builtin_script(&names_file), elf_i386_script_text(11));
  // The settings add up from here: relro and immediate binding are still on, so this is script 5
  // and not 6.
  link_info.build_pie = link_info.build_shared = 1;
  EXPECT_EQ(elf_i386_emulation.builtin_script(&names_file), elf_i386_script_text(5));
  // Relocatable output is decided first: pie and shared are still set but no longer count.
  link_info.emit_relocatable = 1;
  EXPECT_EQ(elf_i386_emulation.builtin_script(&names_file), elf_i386_script_text(1));
}

TEST_F(EmulationHookTest, PrepareParse) {
  // Both are cleared beforehand so that the ones found afterwards must come from the hook.
  config.search_shared_libs = config.shared_libs_supported = 0;
  elf_i386_emulation.prepare_parse();
  EXPECT_EQ(config.search_shared_libs, 1);
  EXPECT_EQ(config.shared_libs_supported, 1);
  EXPECT_EQ(output_arch.arch, ARCH_I386);
}

TEST_F(EmulationHookTest, EntrySymbolBecomesUndefined) {
  // An entry given on the command line becomes an undefined symbol in any kind of link, one from a
  // script only in an executable. "0x1000" is an address and needs no symbol, but "12abc" is not
  // wholly a number and is taken as a name.
  struct {
    const char *entry;
    bool from_cmdline, executable, undefined;
  } cases[] = {
      {"main", true, false, true},   {"0x1000", true, true, false},   {"12abc", true, true, true},
      {"_start", false, true, true}, {"_start", false, false, false},
  };
  for (const auto &c : cases) {
    // Starts each case from a clean state: the second case expects no undefined symbol right after
    // the first has added one.
    lang_init();
    lang.entry_symbol = c.entry;
    lang.entry_from_cmdline = c.from_cmdline;
    link_info.build_executable = c.executable;
    elf_i386_emulation.finish_parse();
    EXPECT_EQ(undef_list != nullptr, c.undefined) << c.entry;
    if (undef_list) EXPECT_STREQ(undef_list->name, c.entry);
  }
}

TEST_F(EmulationHookTest, IgnoredScriptCommands) {
  testing::internal::CaptureStdout();
  elf_i386_emulation.syslib_command("lib");
  // The hook is given no argument list at all here and must cope with that.
  elf_i386_emulation.hll_command(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("SYSLIB ignored\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HLL ignored\n"), std::string::npos) << out;
}

} // namespace

namespace {

// Sixteen bytes are the note's header and name; the rest is the descriptor. So md5 gives 16 + 16 =
// 32 and sha1 gives 16 + 20 = 36, while "0x0123-45:67" holds four byte pairs and gives 20.
TEST(BuildId, NoteSizeByStyle) {
  struct {
    const char *style;
    // After "0x" the digits must come in pairs, with '-' and ':' allowed as separators. "0x123"
    // leaves a digit over and is refused. "0x:" has no pairs but is accepted as an empty
    // descriptor, unlike the bare "0x". Names and prefix are case-sensitive.
    uint32_t size; // 0: refused
  } cases[] = {
      {"md5", 32},  {"uuid", 32},  {"sha1", 36}, {"0x0123-45:67", 20}, {"0xABcd", 18}, {"0x:", 16},
      {"0x-:", 16}, {"0x01:", 17}, {"0x", 0},    {"0x123", 0},         {"0xzz", 0},    {"0x01 ", 0},
      {"MD5", 0},   {"", 0},       {"none", 0},  {"sha", 0},           {"0X01", 0},    {"0x0", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(elf_i386_build_id_note_size(c.style), c.size) << c.style;
  EXPECT_EQ(elf_i386_build_id_note_size(nullptr), 0u);
}

TEST(BuildId, ReadHex) {
  const char *digits = "0123456789abcdefABCDEF";
  // Runs parallel to `digits`: the letters appear twice, in lower and upper case, with the same
  // values.
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (int i = 0; digits[i]; i++)
    EXPECT_EQ(read_hex(digits[i]), values[i]) << digits[i];
  // Anything but a hex digit ends the program as an internal error, so callers have to check their
  // text first.
  EXPECT_EXIT(read_hex('g'), testing::ExitedWithCode(1), "internal error");
}

// The write hook on a real output file: a stream of known bytes with room
// for the note in its middle.
constexpr int64_t section_pos = 96;
// The note does not start its output section, so a hook that forgot to add the offset would write
// to the wrong place.
constexpr uint32_t note_offset = 8;
// 96 + 8 = 104. The longest note, sha1 with 36 bytes, ends at 140, well inside the 400 bytes of an
// image, so there are bytes on both sides of it to check.
constexpr size_t note_pos = section_pos + note_offset;

class BuildIdWriteTest : public ::testing::Test {
protected:
  void SetUp() override {
    // An array and not a literal, because mkdtemp() writes the chosen name over the X's.
    char templ[] = "/tmp/vek-buildid-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // stamp() overwrites this global request with a pointer to a local section, so TearDown() has
    // to put the old one back.
    saved = elf_i386_build_id;
  }
  void TearDown() override {
    elf_i386_build_id = saved;
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Writes `image` as the output file and runs the hook for a note of the
  // style's size at section_pos + note_offset; answers the file afterwards.
  std::string stamp(const std::string &image, const char *style, bool *ok,
                    uint8_t *in_memory = nullptr) {
    std::string path = dir + "/out";
    kest *output = kest_open_write(path.c_str(), "elf32-i386");
    // EXPECT and an early return are used because the ASSERT macros work only in functions that
    // return void.
    EXPECT_NE(output, nullptr);
    if (!output) return "";
    // The image has to be in the file before the hook runs, as the digest styles cover the bytes
    // of the whole file.
    EXPECT_EQ(kest_write(image.data(), int64_t(image.size()), output), int64_t(image.size()));
    kest_section out{};
    out.name = ".note.kiv.build-id";
    out.flags = SF_ALLOC | SF_LOAD | SF_READONLY;
    out.file_pos = section_pos;
    // An output section kept in memory has to receive the note in its contents as well as in the
    // file.
    if (in_memory) {
      out.flags |= SF_IN_MEMORY;
      out.contents = in_memory;
    }
    kest_section note{};
    note.name = ".note.kiv.build-id";
    note.owner = output;
    note.size = elf_i386_build_id_note_size(style);
    // A note section sent to the absolute section stands for one that the script discarded.
    note.output_section = discard ? &kest_abs_section : &out;
    note.output_offset = note_offset;
    elf_i386_build_id = {style, &note};
    *ok = kvekelf_i386_write_build_id_section(output);
    // The handle is closed before the file is read back, so that everything written through it has
    // arrived.
    kest_close_all_done(output);
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::string image(char fill, size_t size = 400) {
    std::string bytes(size, fill);
    // Every seventh byte depends on its position, so that bytes moved or written over show up,
    // which a constant fill would hide.
    for (size_t i = 0; i < size; i += 7)
      bytes[i] = char(i * 13);
    return bytes;
  }

  // The md5 or sha1 digest of `file` with its note's descriptor as zeros.
  static std::string digest_with_zero_id(std::string file, const char *style) {
    uint32_t size = elf_i386_build_id_note_size(style);
    file.replace(note_pos + 16, size - 16, std::string(size - 16, '\0'));
    unsigned char digest[20];
    if (style[0] == 'm') {
      md5_context context;
      md5_init(&context);
      md5_process_bytes(&context, file.data(), file.size());
      md5_finish(&context, digest);
    } else {
      sha1_context context;
      sha1_init(&context);
      sha1_process_bytes(&context, file.data(), file.size());
      sha1_finish(&context, digest);
    }
    return std::string(reinterpret_cast<char *>(digest), size - 16);
  }

  static std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The characters are taken as unsigned, or bytes from 0x80 on would give a negative index into
    // `digits`.
    for (unsigned char c : bytes) {
      text += digits[c >> 4];
      text += digits[c & 15];
    }
    return text;
  }

  std::string dir;
  build_id_request saved;
  // Set by a test before stamp() to send the note to the absolute section.
  bool discard = false;
};

TEST_F(BuildIdWriteTest, NoteHeaderAndDescriptorByStyle) {
  struct {
    const char *style;
    std::string descriptor; // empty: a digest, checked below
  } cases[] = {
      {"0x0123-45:67", std::string("\x01\x23\x45\x67", 4)},
      {"0xDEADbeef", std::string("\xde\xad\xbe\xef", 4)},
      {"0x:", ""},
  };
  for (const auto &c : cases) {
    bool ok = false;
    std::string file = stamp(image('a'), c.style, &ok);
    ASSERT_TRUE(ok) << c.style;
    uint32_t size = elf_i386_build_id_note_size(c.style);
    std::string header("\x04\0\0\0", 4);
    header += char(size - 16);
    header += std::string("\0\0\0\x03\0\0\0GNU\0", 11);
    EXPECT_EQ(hex(file.substr(note_pos, 16)), hex(header)) << c.style;
    EXPECT_EQ(hex(file.substr(note_pos + 16, size - 16)), hex(c.descriptor)) << c.style;
    // Nothing outside the note changes.
    std::string expected = image('a');
    expected.replace(note_pos, size, file.substr(note_pos, size));
    EXPECT_EQ(file, expected) << c.style;
  }
}

// md5 and sha1 cover every byte of the file with the descriptor as zeros.
TEST_F(BuildIdWriteTest, DigestsCoverTheWholeFile) {
  for (const char *style : {"md5", "sha1"}) {
    bool ok = false;
    std::string file = stamp(image('b'), style, &ok);
    ASSERT_TRUE(ok) << style;
    uint32_t size = elf_i386_build_id_note_size(style);
    EXPECT_EQ(hex(file.substr(note_pos + 16, size - 16)), hex(digest_with_zero_id(file, style)))
        << style;
  }
}

// The output section's contents may hold anything where the descriptor goes
// (another note's bytes, a fill pattern); the digest still sees zeros there.
TEST_F(BuildIdWriteTest, DigestOfAnInMemorySectionIgnoresWhatTheDescriptorHeld) {
  for (const char *style : {"md5", "sha1"}) {
    uint8_t contents[64];
    memset(contents, 0xee, sizeof contents);
    bool ok = false;
    std::string file = stamp(image('b'), style, &ok, contents);
    ASSERT_TRUE(ok) << style;
    uint32_t size = elf_i386_build_id_note_size(style);
    std::string id = digest_with_zero_id(file, style);
    EXPECT_EQ(hex(file.substr(note_pos + 16, size - 16)), hex(id)) << style;
    EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(contents + note_offset + 16), size - 16)),
              hex(id))
        << style;
  }
}

// Two outputs that differ only outside the note (another program of the
// same layout) must not share an id.
TEST_F(BuildIdWriteTest, DifferentFilesGetDifferentIds) {
  for (const char *style : {"md5", "sha1"}) {
    bool ok1 = false, ok2 = false;
    std::string one = stamp(image('c'), style, &ok1);
    std::string changed = image('c');
    // The byte at 399 is far behind the note; a digest of the note's neighbourhood alone would
    // miss the change.
    changed[changed.size() - 1] ^= 1; // past the note, e.g. the symbol table
    std::string two = stamp(changed, style, &ok2);
    ASSERT_TRUE(ok1 && ok2);
    uint32_t size = elf_i386_build_id_note_size(style);
    EXPECT_NE(one.substr(note_pos + 16, size - 16), two.substr(note_pos + 16, size - 16)) << style;
    // The same bytes give the same id.
    std::string again = stamp(image('c'), style, &ok1);
    // The whole files are compared, so a repeated link must give the same bytes and not just the
    // same id.
    EXPECT_EQ(one, again) << style;
  }
}

TEST_F(BuildIdWriteTest, UuidFillsTheDescriptor) {
  // Unlike the digests, the id does not depend on the content: the same image stamped twice must
  // give two different ids, and neither may be left as zeros.
  bool ok = false;
  std::string one = stamp(image('d'), "uuid", &ok);
  ASSERT_TRUE(ok);
  std::string two = stamp(image('d'), "uuid", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(one.size(), image('d').size());
  EXPECT_NE(one.substr(note_pos + 16, 16), two.substr(note_pos + 16, 16));
  EXPECT_NE(one.substr(note_pos + 16, 16), std::string(16, '\0'));
}

TEST_F(BuildIdWriteTest, InMemorySectionContentsGetTheNote) {
  // Starts as zeros and has room for the note, which with two descriptor bytes is 18 long and ends
  // at 8 + 18 = 26.
  uint8_t contents[64] = {};
  bool ok = false;
  std::string file = stamp(image('e'), "0x0a0b", &ok, contents);
  ASSERT_TRUE(ok);
  // In memory the note is counted from the start of the output section and in the file from the
  // start of the file, hence two different offsets for the same bytes.
  EXPECT_EQ(hex(std::string(reinterpret_cast<char *>(contents + note_offset), 18)),
            hex(file.substr(note_pos, 18)));
  EXPECT_EQ(contents[note_offset + 16], 0x0a);
  EXPECT_EQ(contents[note_offset + 17], 0x0b);
}

TEST_F(BuildIdWriteTest, DiscardedNoteWarnsAndWritesNothing) {
  // A discarded note is no failure: the hook answers true and warns, and the file must come back
  // unchanged.
  discard = true;
  bool ok = false;
  testing::internal::CaptureStderr();
  std::string file = stamp(image('f'), "sha1", &ok);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  EXPECT_EQ(file, image('f'));
  EXPECT_NE(err.find("warning: .note.kiv.build-id section discarded, --build-id ignored.\n"),
            std::string::npos)
      << err;
}

} // namespace

namespace {

// The flag sets that separate code, read-only data and writable data in the placement tests below.
constexpr uint32_t TEXT = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE;
constexpr uint32_t RODATA = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA;
constexpr uint32_t DATA = SF_CONTENTS | SF_ALLOC | SF_LOAD | SF_DATA;

TEST(OrphanDestination, ByFlagsAndType) {
  // The checks have an order, which the mixed cases pin down: a writable .rel.x goes with the
  // data, but a read-only one marked as code goes with the relocations. The name is used to tell
  // notes and relocations only if there is no ELF type, so ".rel.foo" of type SHT_PROGBITS is
  // plain read-only data.
  struct {
    uint32_t flags;
    int64_t type; // -1: not an ELF section
    const char *name;
    orphan_destination expected;
  } cases[] = {
      {SF_CONTENTS, SHT_PROGBITS, ".comment.x", ORPHAN_NONALLOC},
      {0, -1, ".x", ORPHAN_NONALLOC},
      {SF_CONTENTS | SF_DEBUG, SHT_PROGBITS, ".debug_x", ORPHAN_NONE},
      {RODATA, SHT_NOTE, ".note.ABI-tag", ORPHAN_INTERP},
      {RODATA, -1, ".note.x", ORPHAN_INTERP},
      {RODATA, SHT_PROGBITS, ".note.x", ORPHAN_RODATA}, // the ELF type decides
      {SF_ALLOC | SF_CONTENTS | SF_READONLY, SHT_NOTE, ".note.x", ORPHAN_RODATA}, // not loaded
      {SF_ALLOC, SHT_NOBITS, ".bss.x", ORPHAN_BSS},
      {SF_ALLOC | SF_TLS, SHT_NOBITS, ".tbss.x", ORPHAN_BSS},
      {DATA | SF_SMALL_DATA, SHT_PROGBITS, ".sdata.x", ORPHAN_SDATA},
      {DATA, SHT_PROGBITS, ".data.x", ORPHAN_DATA},
      {DATA, SHT_REL, ".rel.x", ORPHAN_DATA}, // writable comes first
      {RODATA, SHT_REL, ".rel.foo", ORPHAN_REL},
      {RODATA, SHT_RELA, ".rela.foo", ORPHAN_REL},
      {RODATA, -1, ".rel.foo", ORPHAN_REL},
      {RODATA, SHT_PROGBITS, ".rel.foo", ORPHAN_RODATA},
      {RODATA, SHT_PROGBITS, ".rodata.x", ORPHAN_RODATA},
      {TEXT, SHT_PROGBITS, ".text.x", ORPHAN_TEXT},
      {TEXT, SHT_REL, ".rel.x", ORPHAN_REL},
  };
  for (const auto &c : cases)
    EXPECT_EQ(elf_i386_orphan_destination(c.flags, c.type, c.name), c.expected)
        << c.name << " flags " << std::hex << c.flags;
}

// Statements with hand-made output sections of a fake ELF output.
class OrphanTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The tests point the global link at a handle inside this fixture, so the old record has to
    // return before the fixture goes away.
    saved_link = link_info;
    lang_init();
    // Orphan placement remembers places among the statements, and lang_init() has just discarded
    // those; the two resets belong together.
    elf_i386_reset_orphan_places();
    file.target = &elf32_i386_vec;
    file.format = FORMAT_OBJECT;
    file.file_name = "fake.o";
    // Placing an input section consults the output's target.
    link_info.output_file = &file;
  }
  void TearDown() override {
    link_info = saved_link;
    elf_i386_reset_orphan_places();
    lang_init();
  }

  kest_section *section(const char *name, uint32_t flags, uint32_t type, bool elf = true) {
    // The containers are deques because adding at the end leaves earlier elements where they are;
    // statements and cases keep pointers to these sections.
    kest_section &s = sections.emplace_back();
    elf_section_data &data = section_data.emplace_back();
    s.name = name;
    s.flags = flags;
    data.this_hdr.sh_type = type;
    // The section header data is attached together with the owner, so the section's type can be
    // read back through the ELF target's own data.
    if (elf) {
      s.owner = &file;
      s.format_data = &data;
    }
    return &s;
  }

  // A statement with an output section of these flags (none when
  // `flags` is ~0u).
  output_section_statement *statement(const char *name, uint32_t flags, uint32_t type = 1) {
    output_section_statement *os = output_section_lookup(name, 0, true);
    // Without an output section the statement exists by name only, as one does in a script before
    // any input has reached it.
    if (flags != ~0u) os->out_section = section(name, flags, type);
    return os;
  }

  kest file{};
  std::deque<kest_section> sections;
  std::deque<elf_section_data> section_data;
  link_context saved_link;
};

TEST_F(OrphanTest, ClosestStatementByFlags) {
  statement(".interp", RODATA);
  output_section_statement *text = statement(".text", TEXT);
  output_section_statement *rodata = statement(".rodata", RODATA);
  output_section_statement *note = statement(".note.x", RODATA, SHT_NOTE);
  statement(".data", DATA);
  output_section_statement *data1 = statement(".data1", DATA);
  output_section_statement *bss = statement(".bss", SF_ALLOC, SHT_NOBITS);
  // A statement that has flags of its own but no output section yet.
  output_section_statement *plain = statement(".plain", ~0u); // no output section yet
  plain->flags = SF_CONTENTS;
  output_section_statement *debug = statement(".debug_info", SF_CONTENTS | SF_DEBUG);

  // Statement order matters, since the last exact match wins: .data1 is chosen over .data, and
  // .debug_info over .plain, which also shows that the debug flag does not spoil a match.
  struct {
    const char *what;
    kest_section *orphan;
    // Whether the ELF type test is handed to the search. With it, sections of unequal type do not
    // match even if their flags do.
    bool match;
    output_section_statement *expected;
    // A result found by relaxed flags is returned but not stored as an exact match: writable code
    // lands on .text, yet `exact` must stay null.
    bool exact;
  } cases[] = {
      {"writable data: the last exact match", section(".d", DATA, 1), true, data1, true},
      {"code", section(".t", TEXT, 1), true, text, true},
      {"a note skips .rodata of another type", section(".n", RODATA, SHT_NOTE), true, note, true},
      {"read-only data of another type than all", section(".r", RODATA, SHT_INIT_ARRAY), true,
       nullptr, false},
      {"without the type test", section(".r", RODATA, SHT_INIT_ARRAY), false, note, true},
      {"writable code: relaxed to code", section(".wt", TEXT & ~SF_READONLY, 1), true, text, false},
      {"thread-local bss: relaxed to plain allocation", section(".tb", SF_ALLOC | SF_TLS, 8), true,
       bss, false},
      {"non-allocated: the statement's own flags count", section(".c", SF_CONTENTS, 1), true, debug,
       true},
  };
  (void)rodata;
  for (const auto &c : cases) {
    // Null before each search, so that anything found in it afterwards was stored by this one.
    output_section_statement *exact = nullptr;
    output_section_statement *got =
        closest_statement_by_flags(c.orphan, &exact, c.match ? elf_i386_same_elf_type : nullptr);
    if (std::string(c.what) == "read-only data of another type than all") {
      // Nothing of that type: the search is repeated without the type
      // test, and the exact match it finds is not stored.
      EXPECT_EQ(got, note) << c.what;
      EXPECT_EQ(exact, nullptr) << c.what;
      continue;
    }
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(exact, c.exact ? c.expected : nullptr) << c.what;
  }
}

TEST_F(OrphanTest, RelocationSectionRule) {
  statement(".interp", RODATA);
  output_section_statement *hash = statement(".hash", RODATA, SHT_HASH);
  output_section_statement *rel_text = statement(".rel.text", RODATA, SHT_REL);
  output_section_statement *rela_data = statement(".rela.data", RODATA, SHT_RELA);
  output_section_statement *rel_got = statement(".rel.got", ~0u);
  statement(".rel.plt", RODATA, SHT_REL);
  // Shares its type with .rel.text and is the last such statement, so it would win if the search
  // did not stop at .rel.plt.
  statement(".rel.late", RODATA, SHT_REL); // after .rel.plt: never reached
  statement(".text", TEXT);
  (void)rel_got;
  // The prefix decides: .rel.foo goes after the last SHT_REL section ahead of .rel.plt and
  // .rela.foo after the last SHT_RELA one. .rel.got has no output section and does not compete
  // with them.
  EXPECT_EQ(elf_i386_rel_statement(".rel.foo", false), rel_text);
  EXPECT_EQ(elf_i386_rel_statement(".rela.foo", false), rela_data);
  // A combined .rel.dyn goes before every relocation output section.
  EXPECT_EQ(elf_i386_rel_statement(".rel.dyn", true), hash);
}

// Walks down the fallbacks by taking away the winner each time: first the named statement is
// killed, then the read-only one is made writable.
TEST_F(OrphanTest, RelocationRuleWithoutAllocatedRelocationSections) {
  output_section_statement *interp = statement(".interp", RODATA);
  output_section_statement *rel_x = statement(".rel.x", ~0u);
  output_section_statement *data = statement(".data", DATA);
  EXPECT_EQ(elf_i386_rel_statement(".rela.foo", false), rel_x); // the first one, of any kind
  EXPECT_EQ(elf_i386_rel_statement(".rel.dyn", true), interp);  // read-only allocated
  rel_x->condition = -1;                                        // a dead statement is passed
  EXPECT_EQ(elf_i386_rel_statement(".rela.foo", false), interp);
  interp->out_section->flags = DATA;
  // No read-only allocated statement: the last allocated one.
  EXPECT_EQ(elf_i386_rel_statement(".rel.dyn", true), data);
}

TEST_F(OrphanTest, AddressSignificanceTablesAreDropped) {
  statement(".text", TEXT);
  kest_section *addrsig = section(".llvm_addrsig", SF_EXCLUDE, SHT_LLVM_ADDRSIG_TYPE);
  // The flag given at creation is cleared, so the exclusion checked at the end must come from the
  // placement.
  addrsig->flags = 0;
  // The section goes to the absolute output section and does not get a statement of its own.
  EXPECT_EQ(emul_orphan_placement(addrsig, addrsig->name, 0), abs_output_section);
  EXPECT_EQ(addrsig->output_section, &kest_abs_section);
  EXPECT_TRUE(addrsig->flags & SF_EXCLUDE);
}

TEST_F(OrphanTest, JoinsSameNamedStatementWithCompatibleFlags) {
  output_section_statement *data = statement(".mine", DATA);
  // The statement counts as already in use, so this is the case of joining a filled section and
  // not of filling an empty one.
  data->out_section->linker_has_input = 1; // it has inputs already
  link_info.output_file = &file;
  // Same name and same flags as the statement, so no second .mine is needed.
  kest_section *orphan = section(".mine", DATA, SHT_PROGBITS);
  EXPECT_EQ(emul_orphan_placement(orphan, orphan->name, 0), data);
  EXPECT_EQ(orphan->output_section, data->out_section);
}

} // namespace

namespace {

// The after-open hook's build-id step over real input files.
class BuildIdSectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_link = link_info;
    saved_request = elf_i386_build_id;
    char templ[] = "/tmp/vek-buildid-open-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    // The kind alone marks this as an ELF link; the table is otherwise empty.
    table.root.table_kind = LINK_TABLE_ELF;
    link_info = link_context{};
    link_info.symbol_table = &table.root;
    // An empty list: the tail points at the head pointer, so input() can append without a special
    // case for the first file. Both must be reset together.
    link_info.input_files_tail = &link_info.input_files;
  }
  void TearDown() override {
    // The handles are closed while their files still exist, before the directory is removed.
    for (kest *file : opened)
      kest_close(file);
    link_info = saved_link;
    elf_i386_build_id = saved_request;
    std::system(("rm -rf '" + dir + "'").c_str());
  }

  // An input file: an i386 object, or raw bytes read as "binary".
  kest *input(const std::string &name, bool elf, const char *extra_section = nullptr) {
    std::string path = dir + "/" + name;
    std::string source = ".text\nnop\n";
    // The optional section is marked as allocated and holds one word. The source travels through
    // the shell as a printf format, so a name with a percent sign or a quote would not arrive
    // intact.
    if (extra_section) source += std::string(".section ") + extra_section + ",\"a\"\n.long 1\n";
    std::string command =
        elf ? "printf '" + source + "' | llvm-mc -triple=i386 -filetype=obj -o " + path
            : "printf 'raw' > " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    // Kept in a deque, so the text behind c_str() stays at its address however many files are
    // added later.
    names.push_back(path);
    // An object is recognised by its content, but raw bytes would not be, so the "binary" target
    // is named for them.
    kest *file = kest_open_read(names.back().c_str(), elf ? nullptr : "binary");
    EXPECT_NE(file, nullptr);
    EXPECT_TRUE(kest_check_format(file, FORMAT_OBJECT)) << name;
    opened.push_back(file);
    *link_info.input_files_tail = file;
    link_info.input_files_tail = &file->next_input;
    return file;
  }

  std::string run(const char *style) {
    link_info.build_id_style = style;
    // The request of an earlier run is wiped, so a section found in it afterwards was made by this
    // call.
    elf_i386_build_id = {};
    testing::internal::CaptureStderr();
    elf_i386_emulation.inputs_opened();
    return testing::internal::GetCapturedStderr();
  }

  std::string dir;
  std::deque<std::string> names;
  std::vector<kest *> opened;
  elf_link_table table{};
  link_context saved_link;
  build_id_request saved_request;
};

TEST_F(BuildIdSectionTest, NoteSectionByStyle) {
  int n = 0;
  for (const char *style : {"md5", "sha1", "uuid", "0x0123-45:67", "0x:"}) {
    // Empties the input list so that the new file is the first one and must receive the note. The
    // earlier files stay open until TearDown() closes them.
    link_info.input_files = nullptr;
    link_info.input_files_tail = &link_info.input_files;
    kest *file = input("s" + std::to_string(n++) + ".o", true);
    EXPECT_EQ(run(style), "") << style;
    kest_section *note = kest_section_by_name(file, ".note.kiv.build-id");
    ASSERT_NE(note, nullptr) << style;
    EXPECT_EQ(note->size, elf_i386_build_id_note_size(style)) << style;
    // A power of two: the note is aligned to 4 bytes.
    EXPECT_EQ(note->align_power, 2u);
    EXPECT_EQ(note->flags, 0x10402bu);
    EXPECT_EQ(elf_section_data_of(note)->this_hdr.sh_type, uint32_t(SHT_NOTE));
    // The request remembers the section and the style; the write hook later relies on both to fill
    // in the note.
    EXPECT_EQ(elf_i386_build_id.section, note);
    EXPECT_STREQ(elf_i386_build_id.style, style);
    EXPECT_STREQ(link_info.build_id_style, style);
  }
}

TEST_F(BuildIdSectionTest, SkipsNonElfInputs) {
  // The raw file comes first in the list, so the hook has to pass over it to reach an ELF file
  // that can own the note.
  input("raw.bin", false);
  kest *elf = input("a.o", true);
  EXPECT_EQ(run("md5"), "");
  ASSERT_NE(elf_i386_build_id.section, nullptr);
  EXPECT_EQ(elf_i386_build_id.section->owner, elf);
}

// In each refusal the style is reset and no section is recorded, so nothing later tries to write a
// note. Only having no ELF input is silent; the other cases warn.
TEST_F(BuildIdSectionTest, RefusedAndImpossibleNotes) {
  struct {
    const char *what;
    bool elf_input;
    const char *existing; // a section the input already has
    const char *style;
    const char *message; // empty: silent
  } cases[] = {
      {"no ELF input", false, nullptr, "md5", ""},
      {"bare 0x", true, nullptr, "0x", "warning: unrecognized --build-id style ignored.\n"},
      {"odd digits", true, nullptr, "0x123", "warning: unrecognized --build-id style ignored.\n"},
      {"unknown", true, nullptr, "sha256", "warning: unrecognized --build-id style ignored.\n"},
      {"name taken", true, ".note.kiv.build-id", "sha1",
       "warning: Cannot create .note.kiv.build-id section, --build-id ignored.\n"},
  };
  int n = 0;
  for (const auto &c : cases) {
    link_info.input_files = nullptr;
    link_info.input_files_tail = &link_info.input_files;
    kest *file = input("f" + std::to_string(n++), c.elf_input, c.existing);
    std::string err = run(c.style);
    // A silent case is held to no output at all, while the others only have to contain their
    // message.
    if (*c.message)
      EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
    else
      EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(link_info.build_id_style, nullptr) << c.what;
    EXPECT_EQ(elf_i386_build_id.section, nullptr) << c.what;
    // Left out where the input had such a section from the start, since finding that one would
    // prove nothing.
    if (!c.existing) EXPECT_EQ(kest_section_by_name(file, ".note.kiv.build-id"), nullptr) << c.what;
  }
}

} // namespace

namespace {

// One call of the warning callback. The arguments that should be empty for a section's warning are
// reduced to a single flag.
struct warning_call {
  std::string text;
  kest *file;
  bool other_arguments_empty;
};
// A global, because the callback is a plain function and has no fixture to store into; SetUp()
// empties it for each test.
std::vector<warning_call> warning_calls;

bool record_warning(link_context *, const char *text, const char *symbol, kest *file,
                    kest_section *section, uint32_t address) {
  warning_calls.push_back({text, file, !symbol && !section && address == 0});
  return true;
}

// The before-allocation hook over assembled inputs.
class PrepareAllocationTest : public BuildIdSectionTest {
protected:
  // The base goes first: it replaces the whole link record, which would wipe the callbacks and the
  // relocatable setting made below.
  void SetUp() override {
    BuildIdSectionTest::SetUp();
    saved_config = config;
    lang_init();
    callbacks.warning = record_warning;
    link_info.callback_table = &callbacks;
    link_info.emit_relocatable = 1; // keeps the layout engine's stripping out
    warning_calls.clear();
  }
  // In reverse order of SetUp(), so the base closes the input files last.
  void TearDown() override {
    config = saved_config;
    lang_init();
    BuildIdSectionTest::TearDown();
  }

  kest *assembled(const std::string &name, const std::string &source) {
    std::string path = dir + "/" + name;
    // The source goes through a file and not through the shell, so it may hold quotes and other
    // special characters. Unlike input(), this does not add the result to the link's input list.
    std::ofstream(path + ".s") << source;
    std::string command = "llvm-mc -triple=i386 -filetype=obj " + path + ".s -o " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    names.push_back(path);
    kest *file = kest_open_read(names.back().c_str(), nullptr);
    EXPECT_TRUE(file && kest_check_format(file, FORMAT_OBJECT)) << name;
    opened.push_back(file);
    return file;
  }

  input_statement *statement_for(kest *file) {
    // Appends the statement to the file chain through its tail pointer, as the hook finds its
    // inputs there.
    input_statement *s = new_input_statement(file->file_name, INPUT_FILE, nullptr);
    s->handle = file;
    *file_chain.tail = s;
    file_chain.tail = &s->next;
    return s;
  }

  link_callbacks callbacks{};
  vek_config saved_config;
};

TEST_F(PrepareAllocationTest, WarningSectionsPrintOnceAndTakeNoRoom) {
  kest *warned = assembled("w.o", R"(.text
nop
.section .kiv.warning,"",@progbits
.ascii "use the other one"
)");
  kest *quiet = assembled("q.o", R"(.section .kiv.warning,"",@progbits
.ascii "not read"
)");
  kest *output = assembled("out.o", ".text\nnop\n");
  link_info.output_file = output;
  statement_for(warned);
  // A file used for its symbols only gives no warning, and its section keeps its size, as the last
  // check of this test shows.
  statement_for(quiet)->symbols_only = true;
  kest_section *warning = kest_section_by_name(warned, ".kiv.warning");
  ASSERT_NE(warning, nullptr);
  kest_section out{};
  // The output section already counted this input when it got its size. The message is 17 bytes
  // long, so 20 - 17 = 3 must remain.
  out.raw_size = 20;
  warning->output_section = &out;

  elf_i386_emulation.prepare_allocation();
  ASSERT_EQ(warning_calls.size(), 1u);
  // The section holds the text without a closing zero, so the hook has to end the string itself
  // and print no stray bytes.
  EXPECT_EQ(warning_calls[0].text, "use the other one");
  EXPECT_EQ(warning_calls[0].file, warned);
  EXPECT_TRUE(warning_calls[0].other_arguments_empty);
  EXPECT_EQ(warning->size, 0u);
  // The section is excluded from the output and yet marked as kept.
  EXPECT_EQ(warning->flags & (SF_EXCLUDE | SF_KEEP), SF_EXCLUDE | SF_KEEP);
  EXPECT_EQ(out.raw_size, 3u);
  EXPECT_NE(kest_section_by_name(quiet, ".kiv.warning")->size, 0u);
}

TEST_F(PrepareAllocationTest, FirstThreadLocalSectionTakesTheRunsAlignment) {
  kest *output = assembled("tls.o", R"(.text
nop
.section .tdata,"awT",@progbits
.p2align 2
.long 1
.section .tbss,"awT",@nobits
.p2align 4
.zero 4
.data
.p2align 5
.long 2
)");
  // An assembled object plays the output file here, since the hook looks at the output's sections
  // for the thread-local run.
  link_info.output_file = output;
  elf_i386_emulation.prepare_allocation();
  kest_section *tdata = kest_section_by_name(output, ".tdata");
  EXPECT_EQ(table.tls_section, tdata);
  // .tdata itself asks only for 2^2. The first section of the run takes the largest alignment in
  // it, 2^4 from .tbss; the 2^5 of .data does not count because .data is not thread-local.
  EXPECT_EQ(tdata->align_power, 4u); // .tbss's, not .data's
}

} // namespace

namespace {

// Script assignments reach the ELF linker before allocation: plain ones
// define their symbol, PROVIDEs only when something refers to the name, and
// the location counter never.
TEST_F(PrepareAllocationTest, ScriptAssignmentsReachTheElfLinker) {
  kest *output = assembled("o.o", ".text\nnop\n");
  // A real table is needed here, as symbols are entered and looked up, so the empty one of the
  // base fixture is replaced.
  link_hash_table *elf_table = elf_link_table_create(output);
  ASSERT_NE(elf_table, nullptr);
  link_info.symbol_table = elf_table;
  link_info.output_file = output;
  // Looked up with creation on, so the name exists as though an input had referred to it. That
  // alone separates PROVIDE(wanted) from PROVIDE(unused).
  ASSERT_NE(link_hash_lookup(elf_table, "wanted", true, true, false), nullptr);
  reset_scanner();
  config.parser_mode = PARSE_LINKER_SCRIPT;
  // Covers assignments at the top level and inside an output section; both kinds have to be found
  // by walking the statements.
  redirect_to_string("plain = 1; PROVIDE(unused = 2); PROVIDE(wanted = 3); . = 0x100;\n"
                     "SECTIONS { .text : { inner = ABSOLUTE(.); PROVIDE_HIDDEN(hidden = 1); } }\n");
  parse_script();
  elf_i386_emulation.prepare_allocation();
  for (const char *name : {"plain", "wanted", "inner"}) {
    link_hash_entry *entry = link_hash_lookup(elf_table, name, false, false, false);
    ASSERT_NE(entry, nullptr) << name;
    // A symbol that only a script defines still has to count as known to the ELF linker.
    EXPECT_FALSE(elf_entry(entry)->not_from_elf) << name;
  }
  // Looked up with creation off: a PROVIDE that is not needed must not even leave an entry, and
  // neither must the location counter.
  for (const char *name : {"unused", "hidden", "."})
    EXPECT_EQ(link_hash_lookup(elf_table, name, false, false, false), nullptr) << name;
  // The link is pointed back at the fixture's table before the real one is freed, so TearDown()
  // does not run with a dangling pointer.
  link_info.symbol_table = &table.root;
  elf_link_table_free(elf_table);
}

} // namespace

namespace {

// Shared libraries made with yaml2obj: a soname and the names they need.
class NeededLibraryTest : public PrepareAllocationTest {
protected:
  void SetUp() override {
    PrepareAllocationTest::SetUp();
    link_info.emit_relocatable = 0;
    link_info.build_executable = 1;
    output = assembled("main.o", ".text\nnop\n");
    elf_table = elf_link_table_create(output);
    ASSERT_NE(elf_table, nullptr);
    link_info.symbol_table = elf_table;
    link_info.output_file = output;
    config.trace_search = 1;
    forget_paths();
    reset_search_state();
    for (const char *name : {"VEK_LIBRARY_PATH", "VEK_RUN_PATH"})
      unsetenv(name);
  }
  void TearDown() override {
    forget_paths();
    link_info.symbol_table = &table.root;
    elf_link_table_free(elf_table);
    for (const char *name : {"VEK_LIBRARY_PATH", "VEK_RUN_PATH"})
      unsetenv(name);
    reset_search_state();
    PrepareAllocationTest::TearDown();
  }

  // -rpath and -rpath-link lists (when set, the run path variable is not
  // consulted).
  static void forget_paths() {
    std::free(config.run_path);
    std::free(config.link_path);
    config.run_path = config.link_path = nullptr;
  }

  // Writes `subdir/file` as a shared object.
  std::string dso(const std::string &subdir, const std::string &file, const std::string &soname,
                  std::vector<std::string> needs = {}) {
    // The string table opens with a zero byte, as offset 0 means the empty name. Each entry stores
    // the size of the table before its name is added: with one need "libbar.so" that is at 1, and
    // the soname follows at 1 + 10 = 11.
    std::string strings(1, '\0'), entries;
    for (const std::string &need : needs) {
      entries += "      - Tag: DT_NEEDED\n        Value: " + std::to_string(strings.size()) + "\n";
      strings += need + '\0';
    }
    entries += "      - Tag: DT_SONAME\n        Value: " + std::to_string(strings.size()) + "\n";
    strings += soname + '\0';
    // yaml2obj takes section contents as hex digits, two per byte.
    std::string hex;
    for (unsigned char c : strings) {
      static const char digits[] = "0123456789abcdef";
      hex += digits[c >> 4];
      hex += digits[c & 15];
    }
    std::string where = subdir.empty() ? dir : dir + "/" + subdir;
    std::system(("mkdir -p " + where).c_str());
    std::string path = where + "/" + file;
    // The 32 zeros are 16 bytes, a single null symbol. No DT_STRTAB entry is written; the section
    // links lead from .dynamic to .dynstr and thus to the names.
    std::ofstream(path + ".yaml") << "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n"
                                     "  Data: ELFDATA2LSB\n  Type: ET_DYN\n  Machine: EM_386\n"
                                     "Sections:\n"
                                     "  - Name: .dynsym\n    Type: SHT_DYNSYM\n"
                                     "    Flags: [ SHF_ALLOC ]\n    Link: .dynstr\n"
                                     "    EntSize: 16\n    Content: \""
                                  << std::string(32, '0')
                                  << "\"\n"
                                     "  - Name: .dynstr\n    Type: SHT_STRTAB\n"
                                     "    Flags: [ SHF_ALLOC ]\n    Content: \""
                                  << hex
                                  << "\"\n"
                                     "  - Name: .dynamic\n    Type: SHT_DYNAMIC\n"
                                     "    Flags: [ SHF_ALLOC, SHF_WRITE ]\n    Link: .dynstr\n"
                                     "    EntSize: 8\n    Entries:\n"
                                  << entries << "      - Tag: DT_NULL\n        Value: 0\n";
    std::string command = "yaml2obj " + path + ".yaml -o " + path;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }

  // Loads a shared object as a command-line input.
  void link(const std::string &path) {
    // The name is stored first so that the handle and the statement can both refer to text that
    // lasts as long as the test.
    names.push_back(path);
    kest *file = kest_open_read(names.back().c_str(), nullptr);
    ASSERT_TRUE(file && kest_check_format(file, FORMAT_OBJECT)) << path;
    opened.push_back(file);
    input_statement *s = new_input_statement(names.back().c_str(), INPUT_FILE, nullptr);
    s->handle = file;
    // Loading the symbols is what brings the soname and the needed names into the link table,
    // where the search finds them.
    ASSERT_TRUE(file->target->add_symbols(file, &link_info)) << path;
  }

  // Runs the after-open hook; answers what it printed on both channels.
  std::string search() {
    // Trace lines and warnings may go to different channels. They are joined with standard output
    // first, so the order between the two is lost and the tests only look for pieces.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    elf_i386_emulation.inputs_opened();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
  }

  kest *output = nullptr;
  link_hash_table *elf_table = nullptr;
};

bool contains(const std::string &text, const std::string &piece) {
  return text.find(piece) != std::string::npos;
}

TEST_F(NeededLibraryTest, FoundAlongRpathLinkAndTheirOwnNeedsToo) {
  // Only libfoo.so is on the command line. The other two are just files on disk, to be found
  // through the list of directories.
  link(dso("", "libfoo.so", "libfoo.so", {"libbar.so"}));
  dso("deps", "libbar.so", "libbar.so", {"libbaz.so"});
  dso("deps", "libbaz.so", "libbaz.so");
  std::string deps = dir + "/deps";
  // The list is split at colons. The first directory does not exist, and the search must go on to
  // the second.
  config.link_path = strdup_or_die(("/nonexistent:" + deps).c_str());
  std::string out = search();
  EXPECT_TRUE(contains(out, "libbar.so needed by " + dir + "/libfoo.so\n")) << out;
  EXPECT_TRUE(contains(out, "found libbar.so at " + deps + "/libbar.so\n")) << out;
  // libbar.so's own need is searched as well.
  EXPECT_TRUE(contains(out, "found libbaz.so at " + deps + "/libbaz.so\n")) << out;
  EXPECT_FALSE(contains(out, "warning")) << out;
}

TEST_F(NeededLibraryTest, NotFoundWarns) {
  link(dso("", "libfoo.so", "libfoo.so", {"libbar.so"}));
  // The library exists, but only in a directory given as by -L, so it has to be reported as
  // missing.
  dso("elsewhere", "libbar.so", "libbar.so");
  add_search_dir((dir + "/elsewhere").c_str(), true); // -L is never searched
  std::string out = search();
  EXPECT_TRUE(contains(out, "warning: libbar.so, needed by " + dir +
                                "/libfoo.so, not found (try using -rpath or -rpath-link)\n"))
      << out;
}

TEST_F(NeededLibraryTest, SearchPlaces) {
  struct {
    const char *what;
    void (*arrange)(const std::string &deps);
  } cases[] = {
      {"-rpath", [](const std::string &deps) { config.run_path = strdup_or_die(deps.c_str()); }},
      {"VEK_RUN_PATH", [](const std::string &deps) { setenv("VEK_RUN_PATH", deps.c_str(), 1); }},
      {"VEK_LIBRARY_PATH",
       [](const std::string &deps) { setenv("VEK_LIBRARY_PATH", deps.c_str(), 1); }},
      {"a script's SEARCH_DIR",
       [](const std::string &deps) { add_search_dir(stat_strdup(deps.c_str()), false); }},
  };
  int n = 0;
  for (const auto &c : cases) {
    std::string sub = "case" + std::to_string(n++);
    // A fresh link each time.
    elf_link_table_free(elf_table);
    elf_table = elf_link_table_create(output);
    link_info.symbol_table = elf_table;
    link(dso(sub, "libfoo.so", "libfoo" + sub + ".so", {"libbar" + sub + ".so"}));
    dso(sub + "/deps", "libbar" + sub + ".so", "libbar" + sub + ".so");
    c.arrange(dir + "/" + sub + "/deps");
    std::string out = search();
    EXPECT_TRUE(contains(out, "found libbar" + sub + ".so at " + dir + "/" + sub + "/deps/"))
        << c.what << "\n"
        << out;
    EXPECT_FALSE(contains(out, "not found")) << c.what << "\n" << out;
    forget_paths();
    unsetenv("VEK_RUN_PATH");
    unsetenv("VEK_LIBRARY_PATH");
    reset_search_state();
  }
}

TEST_F(NeededLibraryTest, LibrariesAlreadyLinkedAreNotSearched) {
  // The same need twice in one library and once more in another: none of the three may start a
  // search once the library is linked.
  link(dso("", "libfoo.so", "libfoo.so", {"libbar.so", "libbar.so"}));
  link(dso("", "libqux.so", "libqux.so", {"libbar.so"}));
  // The file has another name on purpose: the match has to go by the soname, not by the file name.
  link(dso("", "libbar-file.so", "libbar.so")); // on the command line under its soname
  std::string out = search();
  EXPECT_FALSE(contains(out, "needed by")) << out;
  EXPECT_FALSE(contains(out, "warning")) << out;
}

TEST_F(NeededLibraryTest, AnotherVersionOfALinkedLibraryMayConflict) {
  // The file name carries no version in the usual place, so the "libc.so.5" in the warning can
  // only come from the soname.
  link(dso("", "libc5.so", "libc.so.5"));
  link(dso("", "libfoo.so", "libfoo.so", {"libc.so.6"}));
  dso("deps", "libc.so.6", "libc.so.6");
  config.link_path = strdup_or_die((dir + "/deps").c_str());
  std::string out = search();
  // The conflict does not stop the search: the library is found and used, and the warning comes in
  // addition.
  EXPECT_TRUE(contains(out, "found libc.so.6 at " + dir + "/deps/libc.so.6\n")) << out;
  EXPECT_TRUE(contains(out, "warning: libc.so.6, needed by " + dir +
                                "/libfoo.so, may conflict with libc.so.5\n"))
      << out;
}

} // namespace

namespace {

TEST_F(NeededLibraryTest, AsNeededLibraryThatStayedUnneededBringsNothing) {
  link(dso("", "libfoo.so", "libfoo.so", {"libmissing.so"}));
  // opened.back() is the handle of libfoo.so, the file linked last. Marking it as needed and still
  // unneeded must silence even the trace line.
  elf_link_data(opened.back())->needed_class = LIB_AS_NEEDED;
  EXPECT_EQ(search(), "");
  // With the mark gone, the same link reports the missing library, which shows that it was the
  // mark that kept the first search quiet.
  elf_link_data(opened.back())->needed_class = 0;
  EXPECT_TRUE(contains(search(), "libmissing.so, needed by"));
}

} // namespace

namespace {

// Orphans of a real object placed against the normal executable script.
class OrphanPlacementTest : public PrepareAllocationTest {
protected:
  void SetUp() override {
    PrepareAllocationTest::SetUp();
    link_info.emit_relocatable = 0;
    link_info.build_executable = 1;
    link_info.combine_dyn_relocs = 1;
    elf_i386_reset_orphan_places();
    std::string path = dir + "/out";
    names.push_back(path);
    output = kest_open_write(names.back().c_str(), "elf32-i386");
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
    link_info.output_file = output;
    // The built-in script names symbols, which the parser folds through a
    // real table; the placeholder table of the fixture has no buckets.
    elf_table = elf_link_table_create(output);
    ASSERT_NE(elf_table, nullptr);
    link_info.symbol_table = elf_table;
    reset_search_state();
    reset_scanner();
    config.parser_mode = PARSE_LINKER_SCRIPT;
    redirect_to_string(elf_i386_script_text(12));
    parse_script();
  }
  void TearDown() override {
    link_info.symbol_table = &table.root;
    if (elf_table) elf_link_table_free(elf_table);
    kest_close_all_done(output);
    elf_i386_reset_orphan_places();
    PrepareAllocationTest::TearDown();
  }

  // Names of the output section statements, in list order, from `from`
  // (inclusive) for `count` statements.
  static std::string order(const char *from, int count) {
    std::string names;
    output_section_statement *os = output_section_find(from);
    // The list pointer is tested first, so the walk ends quietly when there are fewer statements
    // than asked for.
    for (; os && count--; os = os->next)
      names += std::string(os->name) + " ";
    return names;
  }

  output_section_statement *place(kest *file, const char *name) {
    kest_section *section = kest_section_by_name(file, name);
    EXPECT_NE(section, nullptr) << name;
    // A missing section is reported once above and then gives a null result, so the placement is
    // not called with a null pointer.
    return section ? emul_orphan_placement(section, section->name, 0) : nullptr;
  }

  kest *output = nullptr;
  link_hash_table *elf_table = nullptr;
};

TEST_F(OrphanPlacementTest, EachKindFollowsItsDestination) {
  kest *file = assembled("o.o", R"(.text
nop
.section .mytext,"ax",@progbits
ret
.section .note.mine,"a",@note
.long 4, 0, 1
.section .mydata,"aw",@progbits
.long 2
.section .mydata2,"aw",@progbits
.long 3
.section .myinfo,"",@progbits
.ascii "info"
.section .myro,"a",@progbits
.long 5
.section .kiv.warning.bar,"",@progbits
.ascii "w"
.section .rodata1,"a",@progbits
.long 6
)");
  place(file, ".note.mine");
  EXPECT_EQ(order(".interp", 2), ".interp .note.mine ");
  place(file, ".mydata");
  // The second data orphan goes behind the first and not directly behind .data, so orphans of one
  // kind keep the order in which they came.
  place(file, ".mydata2");
  EXPECT_EQ(order(".data", 3), ".data .mydata .mydata2 ");
  place(file, ".mytext");
  EXPECT_EQ(order(".text", 2), ".text .mytext ");
  place(file, ".myinfo");
  // The section is not allocated, so it belongs behind the stabs sections, ahead of .comment.
  EXPECT_EQ(order(".stab.indexstr", 3), ".stab.indexstr .myinfo .comment ");
  // Warning sections of an executable always join .text.
  EXPECT_EQ(place(file, ".kiv.warning.bar"), output_section_find(".text"));
  // An orphan named like a statement without an output section joins it.
  EXPECT_EQ(place(file, ".rodata1"), output_section_find(".rodata1"));
  // A read-only orphan goes after .rodata.
  place(file, ".myro");
  // .rodata1 stands in the script as well, but the new statement is put between the two, right
  // behind .rodata.
  EXPECT_EQ(order(".rodata", 2), ".rodata .myro ");
}

// Three inputs share one name, and the middle one is not code and not allocated, so its contents
// cannot go into the same output section.
TEST_F(OrphanPlacementTest, IncompatibleFlagsMakeASecondStatement) {
  kest *code = assembled("a.o", ".section .mine,\"ax\",@progbits\nret\n");
  kest *info = assembled("b.o", ".section .mine,\"\",@progbits\n.long 1\n");
  kest *more = assembled("c.o", ".section .mine,\"ax\",@progbits\nnop\n");
  output_section_statement *first = place(code, ".mine");
  ASSERT_NE(first, nullptr);
  output_section_statement *second = place(info, ".mine");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  // The second statement has the same name; this condition sets it apart from the first, so that a
  // lookup by name does not mix the two.
  EXPECT_EQ(second->condition, SPECIAL);
  EXPECT_NE(first->out_section, second->out_section);
  EXPECT_EQ(place(more, ".mine"), first); // compatible: joins the first
}

} // namespace

namespace {

// A statement made outside orphan placement between two placements (as an
// assignment naming a section does) is seen by the next orphans of its
// name: the first joins it, an incompatible one gets a statement of its own.
TEST_F(OrphanPlacementTest, StatementsMadeBetweenPlacementsAreFound) {
  kest *data = assembled("a.o", ".section .first,\"aw\",@progbits\n.long 1\n");
  kest *code = assembled("b.o", ".section .later,\"ax\",@progbits\nret\n");
  kest *info = assembled("c.o", ".section .later,\"\",@progbits\n.long 2\n");
  // Placed first, so that orphan placement has already run once before the new statement appears.
  ASSERT_NE(place(data, ".first"), nullptr);
  // Creates the statement by name only. It has no output section yet, so the first orphan can join
  // it and decides its flags.
  output_section_statement *made = output_section_lookup(".later", 0, true);
  EXPECT_EQ(place(code, ".later"), made);
  output_section_statement *other = place(info, ".later");
  ASSERT_NE(other, nullptr);
  // By now the statement holds code, and this orphan is not even allocated, so joining it is no
  // longer possible.
  EXPECT_NE(other, made);
  EXPECT_EQ(other->condition, SPECIAL);
}

} // namespace
