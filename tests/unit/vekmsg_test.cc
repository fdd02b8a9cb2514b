/*
 * Runs format strings through the message code and compares the text that reaches a stream.
 * report_to_stream gets arguments with their C++ types, so a code can reject a wrong one, while
 * vformat_message reads a va_list and takes the type from the code. The fixture builds files and
 * sections by hand and puts fake symbol and line lookups behind them, so source positions follow
 * from the offset. Settings and the memory of the last function named are global and are restored
 * or cleared around each test. Calls that end the program run in a child process.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

namespace {

// Captures what one call writes to a stream.
class capture {
public:
  capture() : stream_(std::tmpfile()) {}
  ~capture() { std::fclose(stream_); }
  FILE *stream() { return stream_; }
  // Returns everything written since construction, not just the newest part. Reading runs to end
  // of file, so a later write may follow and is appended.
  std::string text() {
    std::fflush(stream_);
    std::string result;
    std::rewind(stream_);
    for (int c; (c = std::fgetc(stream_)) != EOF;)
      result += static_cast<char>(c);
    return result;
  }

private:
  FILE *stream_;
};

template <typename... Args> std::string format(const char *fmt, const Args &...args) {
  capture out;
  report_to_stream(out.stream(), fmt, args...);
  return out.text();
}

std::string c_format(const char *fmt, ...) {
  capture out;
  va_list args;
  va_start(args, fmt);
  vformat_message(out.stream(), fmt, args, false);
  va_end(args);
  return out.text();
}

// Positions come from a fake line table: offsets below 0x100 lie in main()
// of a.c, offsets below 0x200 in helper(), above that no function is known;
// the line is the offset divided by 16 (0 for offset 0); offset 0xdead
// fails the lookup.
bool fake_nearest_line(kest *, kest_section *, kest_symbol **, uint32_t offset, const char **file,
                       const char **function, uint32_t *line) {
  // A failed lookup leaves the three results unset. From 0x300 on it succeeds but names no file,
  // which is a separate case for the caller. helper's name is mangled so that tests can tell
  // whether it was demangled.
  if (offset == 0xdead) return false;
  *file = offset < 0x300 ? "a.c" : nullptr;
  *function = offset < 0x100 ? "main" : offset < 0x200 ? "_Z6helperi" : nullptr;
  *line = offset / 16;
  return true;
}

// A non-null table, even with nothing but its terminator, stands for symbols already read; tests
// that want a read set the pointer to null.
kest_symbol *no_symbols[] = {nullptr};
int64_t fake_size_bound(kest *) {
  return sizeof(kest_symbol *);
}
int64_t fake_read_symbols(kest *, kest_symbol **table) {
  table[0] = nullptr;
  return 0;
}
int64_t failing_size_bound(kest *) {
  kest_set_error(KERR_NO_SYMBOLS);
  return -1;
}

class Formatter : public ::testing::Test {
protected:
  void SetUp() override {
    saved_config = config;
    saved_output = link_info.output_file;
    config.program_name = "vek";
    config.demangle_names = 0;
    config.link_ok = 1;
    config.warnings_are_errors = 0;
    config.parsing_defsym = 0;
    config.map_stream = nullptr;
    link_info.output_file = nullptr;
    // %C prints its heading only when the function changes, so one remembered from an earlier test
    // could suppress a heading expected here.
    forget_last_function();

    elf_target.name = "elf32-i386";
    elf_target.family = FAMILY_ELF;
    elf_target.symtab_size_bound = fake_size_bound;
    elf_target.read_symbols = fake_read_symbols;
    elf_target.find_nearest_line = fake_nearest_line;

    object.file_name = "main.o";
    object.target = &elf_target;
    object.serial = 1;
    object.output_symbols = no_symbols;
    archive.file_name = "libx.a";
    member.file_name = "m.o";
    member.containing_archive = &archive;
    member.target = &elf_target;
    member.serial = 2;
    member.output_symbols = no_symbols;

    text.name = ".text";
    text.owner = &object;
    grouped.name = ".text.f";
    grouped.owner = &object;
    grouped.format_data = &grouped_data;
    grouped_data.group_name = "f";
    grouped_data.next_in_group = &grouped;
  }
  void TearDown() override {
    config = saved_config;
    link_info.output_file = saved_output;
    forget_last_function();
  }

  vek_config saved_config;
  kest *saved_output = nullptr;
  kest_target elf_target{};
  kest object{}, archive{}, member{};
  kest_section text{}, grouped{};
  elf_section_data grouped_data{};
};

// got is filled while a test builds its table, so settings a case depends on must be changed
// before the table, not before the loop.
struct Case {
  std::string got;
  const char *expected;
};

// A mismatched argument is not offered to the next code: with "oops", %d prints %d? and %s still
// prints %s?, though a string would suit it.
TEST_F(Formatter, PlainCodes) {
  const Case cases[] = {
      {format("100%% sure"), "100% sure"},
      {format("%P: hello\n"), "vek: hello\n"},
      {format("%s-%s", "a", static_cast<const char *>(nullptr)), "a-(null)"},
      {format("%Q%d", 5), "%Q5"}, // an unknown code prints itself, consumes nothing
      {format("%lx", 5), "%lx"},  // "%l" then ordinary text
      {format("50%"), "50%"},     // a '%' at the very end
      {format("%l"), "%l"},
      {format("%p", nullptr), "(nil)"},
      {format("%d %s", "oops"), "%d? %s?"}, // wrong type and missing arguments
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

// Width and sign come from the argument's own type. Under %u, -1 gives 4294967295 as an int,
// 18446744073709551615 as int64_t and 255 as signed char, so it is not widened to int first; an
// unsigned 3000000000 stays positive under %ld.
TEST_F(Formatter, IntegerCodesTakeAnyIntegerType) {
  const Case cases[] = {
      {format("%d", -5), "-5"},
      {format("%d", int64_t{-5000000000}), "-5000000000"},
      {format("%d", uint32_t{4294967295u}), "4294967295"},
      {format("%ld", -7L), "-7"},
      {format("%ld", uint32_t{3000000000u}), "3000000000"},
      {format("%ld", int64_t{-1}), "-1"},
      {format("%u", 7u), "7"},
      {format("%u", -1), "4294967295"},
      {format("%u", int64_t{-1}), "18446744073709551615"},
      {format("%u", static_cast<signed char>(-1)), "255"},
      {format("%u", uint8_t{200}), "200"},
      {format("%u", true), "1"},
      {format("%lu", 123456789012UL), "123456789012"},
      {format("%lu", int64_t{42}), "42"},
      {format("%lu", uint32_t{42}), "42"},
      {format("%d|%u|%ld|%lu", short{-3}, uint16_t{3}, 4, uint64_t{5}), "-3|3|4|5"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

// %v prints bare hex, %V pads with zeros to 8 digits and %W right-aligns the number with its 0x in
// 10 columns. These are minimum widths: 0x123456789 takes 11 columns and is not cut.
TEST_F(Formatter, AddressCodes) {
  const Case cases[] = {
      {format("%v", 0), "0"},
      {format("%v", uint32_t{0xdeadbeef}), "deadbeef"},
      {format("%v", int64_t{0x123456789}), "123456789"},
      {format("%v", -1), "ffffffff"},
      {format("%V", 0x1f), "0000001f"},
      {format("%V", uint32_t{0x12345678}), "12345678"},
      {format("%W", 0), "       0x0"},
      {format("%W", 0x1234), "    0x1234"},
      {format("%W", uint32_t{0x12345678}), "0x12345678"},
      {format("%W", uint64_t{0x123456789}), "0x123456789"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

TEST_F(Formatter, FilesSectionsAndInputs) {
  input_statement plain{};
  plain.file_name = "/lib/crt1.o";
  plain.display_name = "crt1.o";
  plain.handle = &object;
  input_statement same{};
  same.file_name = "main.o";
  same.display_name = "main.o";
  same.handle = &object;
  input_statement in_archive{};
  in_archive.file_name = "m.o";
  in_archive.display_name = "m.o";
  in_archive.handle = &member;
  // The copy shares its group data with the member section, but SF_GROUP must keep the bracketed
  // name from being added.
  kest_section group_itself = grouped;
  group_itself.flags = SF_GROUP;
  kest binary_file{};
  kest_target binary_target{};
  binary_target.family = FAMILY_UNKNOWN;
  binary_file.target = &binary_target;
  // format_data still points at ELF data, yet the owner is not an ELF file, so %A must not use it
  // and prints the bare name.
  kest_section raw = grouped;
  raw.owner = &binary_file;

  const Case cases[] = {
      {format("%B", &object), "main.o"},
      {format("%B", &member), "libx.a(m.o)"},
      {format("%B", nullptr), "vek generated"},
      {format("%B", static_cast<kest *>(nullptr)), "vek generated"},
      {format("%A", &text), ".text"},
      {format("%A", &grouped), ".text.f[f]"},
      {format("%A", &group_itself), ".text.f"},
      {format("%A", &raw), ".text.f"},
      {format("%I", &plain), "crt1.o (/lib/crt1.o)"},
      {format("%I", &same), "main.o"},
      {format("%I", &in_archive), "(libx.a)m.o"},
      {format("%B: %A", &text), "%B?: %A?"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

TEST_F(Formatter, Relocations) {
  kest_symbol symbol{};
  symbol.name = "target";
  // A relocation points at a slot holding the symbol pointer, hence the extra level. Of the two
  // numbers below only the second, 0x1c, is printed.
  kest_symbol *slot = &symbol;
  reloc_howto howto{};
  howto.name = "R_386_PC32";
  kest_reloc_entry reloc{&slot, 0x10, 0x1c, &howto};
  kest_reloc_entry bare{nullptr, 0, 0, nullptr};
  EXPECT_EQ(format("%R", &reloc), "target+0x1c (type R_386_PC32)");
  EXPECT_EQ(format("%R", &bare), "*unknown*+0x0 (type *unknown*)");
}

TEST_F(Formatter, SymbolNames) {
  const Case plain[] = {
      {format("%T", "_Z3fooi"), "_Z3fooi"},
      {format("%T", ""), "no symbol"},
      {format("%T", nullptr), "no symbol"},
      {format("%T", static_cast<const char *>(nullptr)), "no symbol"},
  };
  for (const Case &c : plain)
    EXPECT_EQ(c.got, c.expected);
  config.demangle_names = 1;
  const Case demangled[] = {
      {format("%T", "_Z3fooi"), "foo(int)"},
      {format("%T", "main"), "main"},
      {format("%T", "_Zbogus"), "_Zbogus"},
  };
  for (const Case &c : demangled)
    EXPECT_EQ(c.got, c.expected);
}

TEST_F(Formatter, ObjectLayerError) {
  kest_set_error(KERR_NO_MEMORY);
  EXPECT_EQ(format("%E"), kest_error_message(KERR_NO_MEMORY));
  kest_set_error(KERR_NONE);
}

TEST_F(Formatter, ScriptPosition) {
  // The fixture restores config but not these two globals, so the test saves them itself.
  const char *saved_name = script_file_name;
  unsigned saved_line = script_line;
  script_file_name = "x.ld";
  script_line = 12;
  EXPECT_EQ(format("%S: bad"), "x.ld:12: bad");
  script_file_name = nullptr;
  EXPECT_EQ(format("%S"), "built in linker script:12");
  // During a --defsym expression the text being read takes the place of script name and line, even
  // though script_line is still 12.
  config.parsing_defsym = 1;
  config.lex_string = "sym=1+";
  EXPECT_EQ(format("%S"), "--defsym sym=1+");
  script_file_name = saved_name;
  script_line = saved_line;
}

TEST_F(Formatter, SourcePositions) {
  const Case cases[] = {
      {format("%D", &object, &text, 0x40), "main.o:a.c:4"},
      {format("%G", &object, &text, 0x40), "main.o:a.c:main"},
      {format("%D", &object, &text, 0x300), "main.o:(.text+0x300)"},
      {format("%D", &object, &text, 0), "main.o:a.c:(.text+0x0)"},
      {format("%D", &object, &text, 0xdead), "main.o:(.text+0xdead)"},
      {format("%D", nullptr, &text, 0x8), "vek generated:(.text+0x8)"},
      {format("%D", &member, &grouped, 0x40), "libx.a(m.o):a.c:4"},
      {format("%D", &object, 0x40), "%D?"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

TEST_F(Formatter, FunctionHeadingPrintedOncePerFunction) {
  config.demangle_names = 1;
  capture out;
  const char *msg = "%C: undefined reference to `%T'\n";
  report_to_stream(out.stream(), msg, &object, &text, 0x10, "a");
  report_to_stream(out.stream(), msg, &object, &text, 0x20, "b");
  report_to_stream(out.stream(), msg, &object, &text, 0x110, "c");
  report_to_stream(out.stream(), msg, &member, &text, 0x120, "d");
  // %D prints the full position and makes the formatter forget the function, so the heading
  // returns for e although file and function are those of d.
  report_to_stream(out.stream(), "%D: first defined here\n", &member, &text, 0x120);
  report_to_stream(out.stream(), msg, &member, &text, 0x130, "e");
  EXPECT_EQ(out.text(), "main.o: In function `main':\n"
                        "a.c:1: undefined reference to `a'\n"
                        "a.c:2: undefined reference to `b'\n"
                        "main.o: In function `helper(int)':\n"
                        "a.c:17: undefined reference to `c'\n"
                        "libx.a(m.o): In function `helper(int)':\n"
                        "a.c:18: undefined reference to `d'\n"
                        "libx.a(m.o):a.c:18: first defined here\n"
                        "libx.a(m.o): In function `helper(int)':\n"
                        "a.c:19: undefined reference to `e'\n");
}

TEST_F(Formatter, SymbolsAreReadOnce) {
  block_arena *arena = arena_create();
  object.arena = arena;
  // Without a table the first position lookup has to read the symbols through the target. Zero
  // symbols still give a non-null table, which marks the read as done.
  object.output_symbols = nullptr;
  EXPECT_EQ(format("%D", &object, &text, 0x40), "main.o:a.c:4");
  EXPECT_NE(object.output_symbols, nullptr);
  EXPECT_EQ(object.symbol_count, 0u);
  object.output_symbols = no_symbols;
  arena_delete(arena);
}

void announce_exit() {
  std::fputs("[exit hook]", stderr);
}

TEST_F(Formatter, UnreadableSymbolsAreFatal) {
  elf_target.symtab_size_bound = failing_size_bound;
  object.output_symbols = nullptr;
  // format() writes to a temporary file, so what is matched on stderr is the fatal report and not
  // the message being formatted.
  EXPECT_EXIT(format("%C", &object, &text, 4), ::testing::ExitedWithCode(1),
              "^main.o: could not read symbols: ");
}

TEST_F(Formatter, LinkFailsOnX) {
  capture out;
  format_message(out.stream(), "%X%P: error\n", {}, true);
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_EQ(out.text(), "vek: error\n");
}

TEST_F(Formatter, FatalWarningsFailTheLinkOnlyOnTheErrorChannel) {
  config.warnings_are_errors = 1;
  capture out;
  format_message(out.stream(), "%P: warning: w\n", {}, false);
  EXPECT_EQ(config.link_ok, 1);
  format_message(out.stream(), "%P: warning: w\n", {}, true);
  EXPECT_EQ(config.link_ok, 0);
  // The previous call cleared link_ok, so it must be set again for the last check to mean
  // anything.
  config.link_ok = 1;
  config.warnings_are_errors = 0;
  format_message(out.stream(), "%P: warning: w\n", {}, true);
  EXPECT_EQ(config.link_ok, 1);
}

TEST_F(Formatter, FatalEndsWithStatusOneThroughTheExitHook) {
  // %F stands first, yet the whole message is printed before the program ends, and the hook's text
  // follows it. Registering the hook inside the statement keeps it in the child process.
  EXPECT_EXIT(
      {
        register_exit_hook(announce_exit);
        report_error("%F%P: cannot go on: %s\n", "reason");
      },
      ::testing::ExitedWithCode(1), "^vek: cannot go on: reason\n\\[exit hook\\]$");
}

TEST_F(Formatter, InternalErrorsEndThroughTheExitHook) {
  EXPECT_EXIT(
      {
        register_exit_hook(announce_exit);
        internal_abort("vek/veklang", 42, "lang_size_sections_1");
      },
      ::testing::ExitedWithCode(1),
      "^vek: internal error: aborting at vek/veklang line 42 in lang_size_sections_1\n"
      "vek: please report this bug\n\\[exit hook\\]$");
  // Without a function name the "in" part is dropped, and no hook text follows because this child
  // registered none.
  EXPECT_EXIT(
      internal_abort("vek/vekexp", 7, nullptr), ::testing::ExitedWithCode(1),
      "^vek: internal error: aborting at vek/vekexp line 7\nvek: please report this bug\n$");
  EXPECT_EXIT(
      {
        register_exit_hook(announce_exit);
        internal_assert_failed("vek/vekwrite", 9);
      },
      ::testing::ExitedWithCode(1), "^vek: internal error vek/vekwrite 9\n\\[exit hook\\]$");
}

TEST_F(Formatter, Channels) {
  report_map("nothing without a map %d\n", 1);
  map_newline();
  capture map;
  config.map_stream = map.stream();
  report_map("%s %u", "map", 2u);
  map_space();
  map_newline();
  report_map_va("%s", "va");
  EXPECT_EQ(map.text(), "map 2 \nva");
  config.map_stream = nullptr;
}

// A va_list carries no types, so the caller must pass what each code reads, such as 0x40u for the
// offset of %D. In the last row y reaches %s only if %lx and %Q took nothing from the list.
TEST_F(Formatter, CVariadicArgumentsAreReadByCode) {
  const Case cases[] = {
      {c_format("%d %u %ld %lu", -1, 2u, -3L, 4UL), "-1 2 -3 4"},
      {c_format("%v %V %W", 0x1fu, 0x1fu, 0x1fu), "1f 0000001f       0x1f"},
      {c_format("%s %T %B %A", "s", "t", &object, &grouped), "s t main.o .text.f[f]"},
      {c_format("%D: %s", &object, &text, 0x40u, "x"), "main.o:a.c:4: x"},
      {c_format("%lx %Q%s%%", "y"), "%lx %Qy%"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.expected);
}

} // namespace
