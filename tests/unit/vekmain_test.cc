#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/hash.h"
#include "kest/kest.h"
#include "support/replace.h"
#include "tests/unit/test_support.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekopts.h"

namespace {

// Uses EXPECT and not ASSERT because a fatal assertion returns without a value, which a function
// returning a string cannot do.
std::string temp_dir() {
  std::string dir = make_temp_dir("vekmain-");
  EXPECT_FALSE(dir.empty());
  return dir;
}

// Looks at the name itself without following a symbolic link, so a link counts as present whatever
// its target is.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in `dir`, sorted, without "." and "..".
std::vector<std::string> directory_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *entry = readdir(d))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Puts the global settings back to their defaults, among them link_ok at 1 and the strip mode at
// STRIP_NONE, and sets the program name used in messages.
void fresh_settings() {
  set_default_settings();
  config.program_name = "vek";
}

TEST(ExeSuffixCopy, CopiesEveryByte) {
  fresh_settings();
  std::string dir = temp_dir();
  // As 7 is odd, i * 7 runs through all 256 byte values every 256 positions: 0, 7, 14 and so on,
  // with 255 at i = 73. A copy that stopped at a zero byte or took 255 for the end of the file
  // would therefore differ.
  std::string data(10000, 'a');
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>(i * 7);
  write_file(dir + "/prog", data);
  EXPECT_TRUE(copy_output_file((dir + "/prog").c_str(), (dir + "/prog.exe").c_str()));
  EXPECT_EQ(file_bytes(dir + "/prog.exe"), data);
  EXPECT_EQ(config.link_ok, 1);
}

// A copy that cannot be written completely fails the link and never takes
// the name: an older copy stays whole and no temporary file is left.  A
// device named as destination (here through a link) is written itself.
TEST(ExeSuffixCopy, ShortWriteFailsAndLeavesTheOlderCopy) {
  fresh_settings();
  std::string dir = temp_dir();
  write_file(dir + "/prog", std::string(5000, 'x'));
  ASSERT_EQ(symlink("/dev/full", (dir + "/full.exe").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(copy_output_file((dir + "/prog").c_str(), (dir + "/full.exe").c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error writing file `" + dir + "/full.exe'"), std::string::npos) << err;
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_TRUE(exists("/dev/full"));

  // A file-size limit stands in for a full disk.
  fresh_settings();
  write_file(dir + "/prog.exe", "older copy");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  bool copied = copy_output_file((dir + "/prog").c_str(), (dir + "/prog.exe").c_str());
  err = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, saved_handler);
  EXPECT_FALSE(copied);
  EXPECT_NE(err.find("Error writing file `" + dir + "/prog.exe'"), std::string::npos) << err;
  EXPECT_EQ(file_bytes(dir + "/prog.exe"), "older copy");
  EXPECT_EQ(directory_entries(dir), (std::vector<std::string>{"full.exe", "prog", "prog.exe"}));
  EXPECT_TRUE(exists(dir + "/prog"));
}

// The source is missing, so the copy must give up before it creates a destination, and the link
// still counts as failed.
TEST(ExeSuffixCopy, UnopenableSourceMakesNoCopy) {
  fresh_settings();
  std::string dir = temp_dir();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(copy_output_file((dir + "/none").c_str(), (dir + "/none.exe").c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unable to open for source of copy"), std::string::npos) << err;
  EXPECT_FALSE(exists(dir + "/none.exe"));
  EXPECT_EQ(config.link_ok, 0);
}

// What a failed run leaves unfinished exists only under a temporary name:
// the exit hook removes that and never the older file of the real name.
TEST(ExitHook, RemovesOnlyTheUnfinishedTemporary) {
  fresh_settings();
  std::string dir = temp_dir();
  std::string out = dir + "/out";
  write_file(out, "older output");
  config.output_file_name = out.c_str();
  int slot = 0;
  int fd = replacement_open(out.c_str(), 0666, &slot);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "part", 4), 4);
  close(fd);
  std::string temporary = replacement_temporary(slot);
  EXPECT_TRUE(exists(temporary));
  remove_output_on_exit();
  EXPECT_FALSE(exists(temporary));
  EXPECT_EQ(file_bytes(out), "older output");
  EXPECT_EQ(directory_entries(dir), std::vector<std::string>{"out"});
  // A finished output (name cleared) is kept.
  config.output_file_name = nullptr;
  remove_output_on_exit();
  EXPECT_EQ(file_bytes(out), "older output");
}

TEST(OutputIdentity, RefusesAnInputUnderAnotherName) {
  std::string dir = temp_dir();
  write_file(dir + "/a.o", "x");
  ASSERT_EQ(link((dir + "/a.o").c_str(), (dir + "/b.o").c_str()), 0);
  fresh_settings();
  statement_requests.requests.clear();
  std::string input = dir + "/a.o";
  statement_requests.requests.push_back(
      statement_request{REQ_INPUT_FILE, {}, input.data(), nullptr, 0});
  EXPECT_EXIT(check_output_not_input((dir + "/b.o").c_str()), testing::ExitedWithCode(1),
              "is also the input file");
  // A different file, or an output that does not exist yet, is fine.
  write_file(dir + "/c.o", "x");
  check_output_not_input((dir + "/c.o").c_str());
  check_output_not_input((dir + "/new").c_str());
  EXPECT_TRUE(exists(dir + "/a.o"));
  statement_requests.requests.clear(); // `input` goes now
}

TEST(Emulation, UnknownNameListsTheSupportedOnes) {
  fresh_settings();
  EXPECT_EXIT(choose_emulation("elf_x86_64"), testing::ExitedWithCode(1),
              "unrecognised emulation mode: elf_x86_64\nSupported emulations: elf_i386\n");
  // A leading kvek is dropped from the name, so kvekelf_i386 selects elf_i386.
  choose_emulation("kvekelf_i386");
  EXPECT_STREQ(config.emulation_name, "elf_i386");
}

// Repeated references to one symbol print five reports and one "more
// follow" line; a different symbol in between restarts the count.
TEST(Callbacks, UndefinedReferencesAreSummarised) {
  fresh_settings();
  const link_callbacks *cb = link_info.callback_table;
  ASSERT_EQ(cb, &vek_link_callbacks);
  testing::internal::CaptureStderr();
  // Of the seven calls, the first five print in full, the sixth prints the summary line and the
  // seventh prints nothing. The last argument makes the report an error when true and a warning
  // when false.
  for (int i = 0; i < 7; ++i)
    cb->undefined_symbol(&link_info, "foo", nullptr, nullptr, 0, true);
  cb->undefined_symbol(&link_info, "bar", nullptr, nullptr, 0, false);
  cb->undefined_symbol(&link_info, "foo", nullptr, nullptr, 0, true);
  std::string err = testing::internal::GetCapturedStderr();
  auto count = [&err](const std::string &what) {
    size_t n = 0;
    // Moves on by one character after each hit. The summary line does not match the first search
    // text, because it says references and not reference.
    for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1))
      ++n;
    return n;
  };
  // Five reports from the first run and one more after bar, where the count has started afresh.
  EXPECT_EQ(count("undefined reference to `foo'"), 6u) << err;
  EXPECT_EQ(count("more undefined references to `foo' follow"), 1u) << err;
  EXPECT_EQ(count("warning: undefined reference to `bar'"), 1u) << err;
  EXPECT_EQ(config.link_ok, 0);
}

// The names alternate so that a check against the previous symbol alone would not be enough; the
// callback has to remember every name it has reported.
TEST(Callbacks, WarnOnceReportsEachSymbolOnce) {
  fresh_settings();
  config.warn_undefined_once = 1;
  testing::internal::CaptureStderr();
  for (const char *name : {"foo", "bar", "foo", "bar", "foo"})
    vek_link_callbacks.undefined_symbol(&link_info, name, nullptr, nullptr, 0, false);
  std::string err = testing::internal::GetCapturedStderr();
  // Each report is one line, so two line breaks mean two reports for five calls.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_EQ(config.link_ok, 1);
}

// Sends twelve overflows under two limits. With 10, ten are printed in full, the eleventh becomes
// the one line about omitted reports and the twelfth is silent. With -2 all twelve are printed and
// nothing is omitted.
TEST(Callbacks, OverflowReportsAreLimited) {
  struct limit_case {
    int limit;
    size_t full, omitted;
  };
  for (const limit_case &c : {limit_case{10, 10, 1}, limit_case{-2, 12, 0}}) {
    // Reset in each round so that link_ok is 1 again and its check covers this round's reports
    // only.
    fresh_settings();
    config.overflow_report_limit = c.limit;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 12; ++i)
      vek_link_callbacks.reloc_overflow(&link_info, nullptr, "sym", "R_386_16", 0, nullptr, nullptr,
                                        0);
    std::string err = testing::internal::GetCapturedStderr();
    size_t full = 0, omitted = 0;
    for (size_t at = 0; (at = err.find("relocation truncated to fit", at)) != std::string::npos;
         ++at)
      ++full;
    for (size_t at = 0;
         (at = err.find("additional relocation overflows omitted", at)) != std::string::npos; ++at)
      ++omitted;
    EXPECT_EQ(full, c.full) << c.limit;
    EXPECT_EQ(omitted, c.omitted) << c.limit;
    EXPECT_EQ(config.link_ok, 0);
  }
}

TEST(Callbacks, MultipleDefinitionTurnsRelaxationOff) {
  fresh_settings();
  // Starts from 0 so that the -1 found afterwards must come from the callback.
  config.relax_state = 0;
  testing::internal::CaptureStderr();
  vek_link_callbacks.multiple_definition(&link_info, "dup", nullptr, nullptr, 0, nullptr, nullptr,
                                         4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("multiple definition of `dup'"), std::string::npos) << err;
  EXPECT_NE(err.find("Disabling relaxation"), std::string::npos) << err;
  EXPECT_EQ(config.relax_state, -1);
  EXPECT_EQ(config.link_ok, 0);
}

// The section decides the wording: the undefined section makes the event a reference, the absolute
// one a definition. A symbol never passed to add_traced_symbol stays silent.
TEST(Callbacks, TracedSymbolsAreReported) {
  fresh_settings();
  add_traced_symbol("foo");
  testing::internal::CaptureStderr();
  vek_link_callbacks.notice(&link_info, "foo", nullptr, &kest_und_section, 0);
  vek_link_callbacks.notice(&link_info, "foo", nullptr, &kest_abs_section, 0);
  vek_link_callbacks.notice(&link_info, "other", nullptr, &kest_abs_section, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("reference to foo\n"), std::string::npos) << err;
  EXPECT_NE(err.find("definition of foo\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("other"), std::string::npos) << err;
}

TEST(KeepFile, WordsOfAnyLengthAndTheOverrideNotice) {
  std::string dir = temp_dir();
  std::string long_name(300, 'n');
  // Every kind of white space serves as a separator, and the last word is ended by the end of the
  // file. The name of 300 characters makes sure that words are not cut to a small fixed size.
  write_file(dir + "/keep", "  alpha\tbeta\r\n" + long_name + "\f\vgamma");
  fresh_settings();
  link_info.strip_mode = STRIP_ALL;
  testing::internal::CaptureStderr();
  // The first read replaces STRIP_ALL with STRIP_SOME and says so. The second gives the duplicate
  // notice, and the names must still be found after it.
  read_keep_file((dir + "/keep").c_str());
  read_keep_file((dir + "/keep").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(link_info.strip_mode, STRIP_SOME);
  EXPECT_NE(err.find("`-retain-symbols-file' overrides `-s' and `-S'"), std::string::npos);
  EXPECT_NE(err.find("duplicate retain-symbols-file"), std::string::npos);
  ASSERT_NE(link_info.keep_symbols, nullptr);
  for (const char *name : {"alpha", "beta", "gamma", long_name.c_str()})
    EXPECT_NE(hash_lookup(link_info.keep_symbols, name, false, false), nullptr) << name;
  // A name not in the file gives null, so these lookups only search and do not add entries.
  EXPECT_EQ(hash_lookup(link_info.keep_symbols, "delta", false, false), nullptr);
}

// An unreadable file is reported and fails the link, but the call returns. The strip mode must not
// change, or symbols would be stripped against a list that was never read.
TEST(KeepFile, MissingFileFailsTheLinkAndKeepsTheStripMode) {
  fresh_settings();
  testing::internal::CaptureStderr();
  read_keep_file("/nonexistent/keep");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("/nonexistent/keep: "), std::string::npos) << err;
  EXPECT_EQ(link_info.strip_mode, STRIP_NONE);
  EXPECT_EQ(config.link_ok, 0);
}

} // namespace

namespace {

// A warning about a symbol lands on the file's first reference to it.
TEST(Callbacks, SymbolWarningPointsAtFirstReference) {
  std::string dir = temp_dir();
  // Each nop takes one byte and each call five, an opcode and a four-byte operand. The call to foo
  // thus starts at 2 and the call to bar at 7, which puts the relocation for bar at 8, the offset
  // expected below.
  write_file(dir + "/w.s", ".text\nnop\nnop\ncall foo\ncall bar\n");
  std::string cmd = "llvm-mc -triple=i386 -filetype=obj " + dir + "/w.s -o " + dir + "/w.o";
  // Needs llvm-mc on the search path; without it the test stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fresh_settings();
  std::string path = dir + "/w.o"; // the handle keeps the name, not a copy
  kest *file = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(kest_check_format(file, FORMAT_OBJECT));
  testing::internal::CaptureStderr();
  vek_link_callbacks.warning(&link_info, "bar is deprecated", "bar", file, nullptr, 0);
  // The file has no reference to baz, so the warning can name only the file, without section and
  // offset.
  vek_link_callbacks.warning(&link_info, "nobody uses baz", "baz", file, nullptr, 0);
  // This particular text is dropped altogether, as the last check confirms.
  vek_link_callbacks.warning(&link_info, "using multiple gp values", nullptr, nullptr, nullptr, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("(.text+0x8): warning: bar is deprecated\n"), std::string::npos) << err;
  EXPECT_NE(err.find("w.o: warning: nobody uses baz\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("gp values"), std::string::npos) << err;
  kest_close(file);
}

} // namespace

namespace {

// Without a back end that knows constructor relocations the link cannot
// build constructor tables.
TEST(Callbacks, ConstructorWithoutCtorRelocationIsFatal) {
  fresh_settings();
  // The exit happens in the child, so the parent goes on with unchanged settings and can try the
  // other case.
  EXPECT_EXIT(vek_link_callbacks.constructor(&link_info, true, "f", nullptr, nullptr, 0),
              testing::ExitedWithCode(1), "KEST backend error: KEST_RELOC_CTOR unsupported");
  config.build_ctor_tables = 0; // -r: nothing to build
  EXPECT_TRUE(vek_link_callbacks.constructor(&link_info, true, "f", nullptr, nullptr, 0));
}

} // namespace

namespace {

// Collects what the reports write to the link map. The stream is detached before it is closed, so
// no later callback can write to a closed file.
std::string map_of(const std::function<void()> &reports) {
  FILE *map = std::tmpfile();
  config.map_stream = map;
  reports();
  config.map_stream = nullptr;
  std::rewind(map);
  std::string text;
  // The character is kept in an int so that EOF stays distinct from the byte 255.
  for (int c; (c = std::fgetc(map)) != EOF;)
    text += static_cast<char>(c);
  std::fclose(map);
  return text;
}

// Archive members pulled into the link are listed once under a heading,
// the reason in column 30 (on the next line after a long member name).
TEST(Callbacks, ArchiveMembersInTheMap) {
  fresh_settings();
  lang_init();
  // Zeroed structures with just the names and the archive link filled in. A member with an archive
  // is printed as archive(member), one without by its own name.
  kest archive{}, member{}, long_member{}, plain{};
  archive.file_name = "libx.a";
  member.file_name = "m.o";
  member.containing_archive = &archive;
  long_member.file_name = "a_rather_long_member_name.o";
  long_member.containing_archive = &archive;
  plain.file_name = "loose.o";
  // The first entry takes 11 characters and is padded with 19 blanks to reach column 30. The
  // second takes 35, more than the column allows, so its reason moves to a line of its own.
  std::string map = map_of([&] {
    kest *replacement = nullptr;
    EXPECT_TRUE(vek_link_callbacks.add_archive_element(&link_info, &member, "foo", &replacement));
    vek_link_callbacks.add_archive_element(&link_info, &long_member, "bar", &replacement);
    vek_link_callbacks.add_archive_element(&link_info, &plain, "baz", &replacement);
    // The callback takes each member as it is and never offers another file in its place.
    EXPECT_EQ(replacement, nullptr);
  });
  // A member is loaded once; tracing is checked with a second member of
  // the same name.
  kest traced{};
  traced.file_name = "m.o";
  traced.containing_archive = &archive;
  // Tracing goes to standard output, separate from the map, and writes the archive in parentheses
  // before the member.
  config.trace_inputs = 1;
  testing::internal::CaptureStdout();
  kest *replacement = nullptr;
  vek_link_callbacks.add_archive_element(&link_info, &traced, "foo", &replacement);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "(libx.a)m.o\n");
  EXPECT_EQ(map, "Archive member included because of file (symbol)\n\n"
                 "libx.a(m.o)                   (foo)\n"
                 "libx.a(a_rather_long_member_name.o)\n"
                 "                              (bar)\n"
                 "loose.o                       (baz)\n");
}

} // namespace

namespace {

// Consecutive output sections share a segment unless they live in
// different memory regions (or the segment builder already broke).
TEST(Callbacks, SegmentBreakFollowsMemoryRegions) {
  fresh_settings();
  lang_init();
  // Regions hang on the output section statements created here, while the sections handed to the
  // hook carry only a name. The hook has to find the statement by that name.
  memory_region *rom = region_lookup("rom", true);
  memory_region *ram = region_lookup("ram", true);
  output_section_lookup(".text", 0, true)->region = rom;
  output_section_lookup(".rodata", 0, true)->region = rom;
  output_section_lookup(".data", 0, true)->region = ram;
  kest_section text{}, rodata{}, data{}, orphan{};
  text.name = ".text";
  rodata.name = ".rodata";
  data.name = ".data";
  orphan.name = ".orphan";
  auto brk = vek_link_callbacks.segment_break_hook;
  EXPECT_FALSE(brk(nullptr, &rodata, &text, false));
  // Going from rom to ram needs a new segment, whereas .text and .rodata share rom and stay
  // together.
  EXPECT_TRUE(brk(nullptr, &data, &rodata, false));
  // A break already decided is kept even though both sections lie in the same region.
  EXPECT_TRUE(brk(nullptr, &rodata, &text, true));
  // No statement exists for the orphan, so there is no region to compare and no break is forced; a
  // null section is treated alike.
  EXPECT_FALSE(brk(nullptr, &orphan, &data, false));
  EXPECT_FALSE(brk(nullptr, nullptr, &data, false));
}

} // namespace

namespace {

// Checks how the message picks its symbol. Without an entry the name passed in is used; an
// indirect entry is followed to its target, so i is reported as d.
TEST(Callbacks, OverflowNamesTheRealSymbol) {
  fresh_settings();
  kest owner{};
  owner.file_name = "def.o";
  kest_section data{};
  data.name = ".data";
  data.owner = &owner;
  link_hash_entry undefined{}, defined{}, absolute{}, indirect{};
  undefined.root.string = "u";
  undefined.type = LH_UNDEFWEAK;
  defined.root.string = "d";
  defined.type = LH_DEFINED;
  defined.def_section = &data;
  absolute.root.string = "a";
  absolute.type = LH_DEFINED;
  absolute.def_section = &kest_abs_section;
  indirect.root.string = "i";
  indirect.type = LH_INDIRECT;
  indirect.link = &defined;
  struct overflow_case {
    link_hash_entry *entry;
    uint32_t addend;
    const char *expected;
  };
  // The addend is printed in hexadecimal without a prefix, so 0x10 appears as +10, and zero is
  // left out. The absolute section has no owning file, so the message names the linker itself as
  // the origin.
  const overflow_case cases[] = {
      {nullptr, 0, " relocation truncated to fit: R_386_8 against `n'\n"},
      {&undefined, 0, " relocation truncated to fit: R_386_8 against undefined symbol `u'\n"},
      {&defined, 0x10,
       " relocation truncated to fit: R_386_8 against symbol `d' defined in .data section in "
       "def.o+10\n"},
      {&indirect, 0,
       " relocation truncated to fit: R_386_8 against symbol `d' defined in .data section in "
       "def.o\n"},
      {&absolute, 0,
       " relocation truncated to fit: R_386_8 against symbol `a' defined in *ABS* section in vek "
       "generated\n"},
  };
  for (const overflow_case &c : cases) {
    testing::internal::CaptureStderr();
    vek_link_callbacks.reloc_overflow(&link_info, c.entry, "n", "R_386_8", c.addend, nullptr,
                                      nullptr, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the end of the output is compared, since the location printed before it is not under
    // test. The length check comes first because the subtraction is unsigned and would wrap on a
    // shorter output.
    EXPECT_TRUE(err.size() >= std::strlen(c.expected) &&
                err.compare(err.size() - std::strlen(c.expected), std::string::npos, c.expected) ==
                    0)
        << err;
  }
}

} // namespace

namespace {

// Each meeting of a common symbol with another one gives two lines, the first for the new file and
// the second for the old.
TEST(Callbacks, CommonSymbolWarnings) {
  kest old_file{}, new_file{};
  old_file.file_name = "old.o";
  new_file.file_name = "new.o";
  struct common_case {
    int old_type, new_type;
    uint32_t old_size, new_size;
    const char *expected;
  };
  // Larger and smaller describe the old symbol: with old size 8 and new size 4 the new common is
  // overridden by a larger one, with 4 and 8 it overrides a smaller one. Equal sizes get a wording
  // of their own.
  const common_case cases[] = {
      {LH_COMMON, LH_DEFINED, 4, 0,
       "new.o: warning: definition of `c' overriding common\nold.o: warning: common is here\n"},
      {LH_DEFWEAK, LH_COMMON, 0, 4,
       "new.o: warning: common of `c' overridden by definition\nold.o: warning: defined here\n"},
      {LH_COMMON, LH_COMMON, 8, 4,
       "new.o: warning: common of `c' overridden by larger common\n"
       "old.o: warning: larger common is here\n"},
      {LH_COMMON, LH_COMMON, 4, 8,
       "new.o: warning: common of `c' overriding smaller common\n"
       "old.o: warning: smaller common is here\n"},
      {LH_COMMON, LH_COMMON, 4, 4,
       "new.o: warning: multiple common of `c'\nold.o: warning: previous common is here\n"},
  };
  for (const common_case &c : cases) {
    // Comes before the warning flag is set, because it turns that flag off.
    fresh_settings();
    config.warn_on_common = 1;
    testing::internal::CaptureStderr();
    vek_link_callbacks.multiple_common(&link_info, "c", &old_file, c.old_type, c.old_size,
                                       &new_file, c.new_type, c.new_size);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
  // Without --warn-common nothing is said.
  fresh_settings();
  testing::internal::CaptureStderr();
  vek_link_callbacks.multiple_common(&link_info, "c", &old_file, LH_COMMON, 4, &new_file, LH_COMMON,
                                     4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Two definitions are not a common-symbol situation.
  config.warn_on_common = 1;
  // At least one side must be a common symbol. Two definitions break that precondition and end in
  // an internal error; the pattern stops after the start of the source name, so the exact line is
  // left open.
  EXPECT_EXIT(vek_link_callbacks.multiple_common(&link_info, "c", &old_file, LH_DEFINED, 0,
                                                 &new_file, LH_DEFINED, 0),
              testing::ExitedWithCode(1), "internal error vek/vekmain");
}

} // namespace
