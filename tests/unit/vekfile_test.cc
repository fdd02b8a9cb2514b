// Library and script search: search-directory order, the choice between
// shared and static libraries, skipping incompatible candidates, scripts
// found on the search path, and --verbose traces.

#include "vek/vekfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/kest.h"
#include "tests/unit/test_support.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

namespace {

std::string temp_root;
// The fixture files that could not be made. The suite's set-up only records
// them: a failed assertion there would skip every test, which CTest counts
// as a pass, so each test's own set-up fails instead.
std::string fixture_errors;

void make(bool ok, const std::string &path) {
  if (!ok) fixture_errors += " " + path;
}

// ASSERT_EQ needs a void function and only returns from this one. A failed command is recorded,
// but the caller carries on with its next step.
void run(const std::string &command) {
  ASSERT_EQ(system(command.c_str()), 0) << command;
}

// A shared object header is all the search looks at.
const char SCRIPT_TEXT[] = "SECTIONS { }\n";

// A printf template: %d takes the word size and %s the machine name, in that order. ET_DYN is what
// makes the result a shared object. A literal percent sign added here would have to be doubled.
const char shared_yaml[] = R"(--- !ELF
FileHeader:
  Class: ELFCLASS%d
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: %s
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
)";

bool make_shared(const std::string &path, bool i386) {
  char yaml[512];
  snprintf(yaml, sizeof yaml, shared_yaml, i386 ? 32 : 64, i386 ? "EM_386" : "EM_X86_64");
  return yaml_to_object(path, yaml);
}

bool make_object(const std::string &path, bool i386) {
  return run_command(std::string("echo 'f: ret' | llvm-mc -filetype=obj -triple=") +
                     (i386 ? "i386" : "x86_64") + " -o " + path + " -");
}

bool make_archive(const std::string &path, bool i386) {
  return make_object(path + ".o", i386) && run_command("llvm-ar rcs " + path + " " + path + ".o");
}

// The search judges a candidate by its contents, not by its name, so most
// cases use plain objects named like archives; libreal.a is a real one.
bool archives_recognised() {
  // Needs the tree from SetUpTestSuite. A file that cannot be opened counts as not recognised, and
  // a handle that was opened is closed whichever way the format check goes.
  kest *handle = kest_open_read((temp_root + "/real/libreal.a").c_str(), nullptr);
  bool yes = handle && kest_check_format(handle, FORMAT_ARCHIVE);
  if (handle) kest_close(handle);
  return yes;
}

class SearchTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    fixture_errors.clear();
    temp_root = make_temp_dir("vekfile_test.");
    make(!temp_root.empty(), "the temporary directory");
    for (const char *dir :
         {"a", "b", "both", "wide", "narrow", "scripts", "arch", "real", "real64"})
      make(mkdir((temp_root + "/" + dir).c_str(), 0755) == 0, dir);
    const struct {
      const char *path;
      bool (*maker)(const std::string &, bool);
      bool i386;
    } files[] = {
        {"a/libfoo.a", make_object, true},       {"b/libfoo.so", make_shared, true},
        {"both/libfoo.a", make_object, true},    {"both/libfoo.so", make_shared, true},
        {"wide/libwide.a", make_object, false},  {"wide/libwide.so", make_shared, false},
        {"narrow/libwide.a", make_object, true}, {"real64/libreal.a", make_archive, false},
        {"real/libreal.a", make_archive, true},  {"arch/libbarfoo.a", make_object, true},
        {"arch/libbar.a", make_object, true},
    };
    for (const auto &f : files)
      make(f.maker(temp_root + "/" + f.path, f.i386), f.path);
    const struct {
      const char *path, *text;
    } texts[] = {
        {"wide/libscript.so", "OUTPUT_FORMAT(elf64-x86-64)\nGROUP ( x )\n"},
        {"narrow/libscript.so", "/* plain */ OUTPUT_FORMAT(\"elf32-i386\")\nGROUP ( y )\n"},
        {"scripts/libnoformat.so", "INPUT ( z )\n"},
        {"scripts/my.ld", "SECTIONS { }\n"},
    };
    for (const auto &t : texts)
      make(write_file(temp_root + "/" + t.path, t.text), t.path);
  }
  static void TearDownTestSuite() { ASSERT_TRUE(remove_tree(temp_root)); }

  void SetUp() override {
    ASSERT_EQ(fixture_errors, "") << "fixture files not made";
    reset_search_state();
    lang_init();
    reset_scanner();
    add_arch("");
    config.search_shared_libs = 1;
    config.only_command_line_dirs = 0;
    config.trace_search = 0;
    config.default_target_name = "elf32-i386";
    output.arch = kest_arch_lookup("i386");
    ASSERT_NE(output.arch, nullptr);
    link_info.output_file = &output;
    link_info.emit_relocatable = 0;
  }
  void TearDown() override {
    link_info.output_file = nullptr;
    reset_search_state();
  }

  // Adds the directories in the order given and marks them as coming from the command line, which
  // places them ahead of directories named by scripts.
  void dirs(std::initializer_list<const char *> names) {
    for (const char *name : names)
      add_search_dir((temp_root + "/" + name).c_str(), true);
  }

  // Searches for -lNAME and answers the file found (relative to the temp
  // directory), or "" when none was found; `messages` gets standard error.
  std::string find_library(const char *name, std::string *messages = nullptr) {
    input_statement *s = new_input_statement(name, INPUT_LIBRARY, nullptr);
    // gtest allows one stderr capture at a time, so a case must not hold its own while calling
    // this helper. A stdout capture is separate and may surround the call.
    testing::internal::CaptureStderr();
    open_input_file(s);
    std::string err = testing::internal::GetCapturedStderr();
    if (messages) *messages = err;
    if (!s->handle) return "";
    std::string found = s->file_name;
    kest_close(s->handle);
    // rfind with position 0 tests for a prefix. A file in the tree loses the root and the slash,
    // giving a/libfoo.a, while one outside it, such as /usr/lib32/libc.so, comes back whole.
    return found.rfind(temp_root + "/", 0) == 0 ? found.substr(temp_root.size() + 1) : found;
  }

  kest output{};
};

TEST_F(SearchTest, DirectoryOrderDecides) {
  // Directory a has only the static file and b only the shared one. Finding a/libfoo.a shows that
  // both names are tried in one directory before the next is looked at, so directory order
  // outweighs the preference for shared libraries.
  dirs({"a", "b"});
  EXPECT_EQ(find_library("foo"), "a/libfoo.a");
  // Without the reset, a and b would still stand ahead of the new pair and the first answer would
  // come back.
  reset_search_state();
  add_arch("");
  dirs({"b", "a"});
  EXPECT_EQ(find_library("foo"), "b/libfoo.so");
}

TEST_F(SearchTest, SharedBeforeStaticUnlessStatic) {
  dirs({"both"});
  EXPECT_EQ(find_library("foo"), "both/libfoo.so");
  config.search_shared_libs = 0; // -Bstatic
  EXPECT_EQ(find_library("foo"), "both/libfoo.a");
  // Turned on again so that only emit_relocatable can be what rules out the shared library.
  config.search_shared_libs = 1;
  link_info.emit_relocatable = 1; // a relocatable link takes no shared library
  EXPECT_EQ(find_library("foo"), "both/libfoo.a");
}

TEST_F(SearchTest, IncompatibleCandidatesAreSkipped) {
  // Both files in wide are x86-64, so the search has to reject the .so, then the .a, and still go
  // on to narrow, which has only an i386 .a.
  dirs({"wide", "narrow"});
  std::string messages;
  EXPECT_EQ(find_library("wide", &messages), "narrow/libwide.a");
  for (const char *skipped : {"wide/libwide.so", "wide/libwide.a"})
    EXPECT_NE(messages.find("skipping incompatible " + temp_root + "/" + skipped +
                            " when searching for -lwide\n"),
              std::string::npos)
        << messages;

  // The flag silences the message only: the same two candidates are still skipped and the same
  // file is found.
  config.warn_incompatible_lib = 0;
  EXPECT_EQ(find_library("wide", &messages), "narrow/libwide.a");
  EXPECT_EQ(messages, "");
  // SetUp does not assign this flag, so it is put back here for the later cases.
  config.warn_incompatible_lib = 1;
}

TEST_F(SearchTest, ArchiveOfAnotherWordSizeIsSkipped) {
  ASSERT_TRUE(archives_recognised());
  dirs({"real64", "real"});
  std::string messages;
  EXPECT_EQ(find_library("real", &messages), "real/libreal.a");
  EXPECT_NE(messages.find("skipping incompatible " + temp_root + "/real64/libreal.a"),
            std::string::npos)
      << messages;
}

TEST_F(SearchTest, ScriptsForAnotherFormatAreSkipped) {
  dirs({"wide", "narrow", "scripts"});
  std::string messages;
  EXPECT_EQ(find_library("script", &messages), "narrow/libscript.so");
  EXPECT_NE(messages.find("skipping incompatible " + temp_root + "/wide/libscript.so"),
            std::string::npos)
      << messages;
  // A script that names no output format cannot conflict with the target, so it is accepted.
  EXPECT_EQ(find_library("noformat"), "scripts/libnoformat.so");
}

TEST_F(SearchTest, SystemCLibraryScriptIsAccepted) {
  if (access("/usr/lib32/libc.so", R_OK) != 0) GTEST_SKIP() << "no i386 C library";
  add_search_dir("/usr/lib32", true);
  ASSERT_EQ(find_library("c"), "/usr/lib32/libc.so");

  // What the link then does with it: read it as a script, whose GROUP names
  // the real libraries, the loader as needed only.
  open_command_file("/usr/lib32/libc.so");
  // The mode is set after the script is opened and before parse_script, which is told by it to
  // read linker script syntax.
  config.parser_mode = PARSE_LINKER_SCRIPT;
  parse_script();
  std::string inputs;
  // Only inputs directly inside a GROUP are collected, in script order. Each entry ends with a
  // space, hence the one at the end of the expected text.
  for (statement *st = statement_list.head; st; st = st->next) {
    if (st->kind != STMT_GROUP) continue;
    for (statement *m = stmt_as<group_statement>(st)->body.head; m; m = m->next) {
      if (m->kind != STMT_INPUT) continue;
      input_statement *in = stmt_as<input_statement>(m);
      inputs += std::string(in->file_name) + (in->only_if_needed ? "[as-needed]" : "") + " ";
    }
  }
  EXPECT_EQ(inputs, "/lib32/libc.so.6 /usr/lib32/libc_nonshared.a /lib/ld-linux.so.2[as-needed] ");
  reset_scanner();
}

TEST_F(SearchTest, ArchitectureSuffixesAfterTheEmptyName) {
  dirs({"arch"});
  add_arch("FOO");
  // The name is stored in lower case and comes after the empty suffix from SetUp, so libbar.a is
  // tried before libbarfoo.a.
  EXPECT_STREQ(arch_suffixes->next->name, "foo");
  EXPECT_EQ(find_library("bar"), "arch/libbar.a");
  // Only the suffixed name exists for this one.
  rename((temp_root + "/arch/libbar.a").c_str(), (temp_root + "/arch/libbar.a.hidden").c_str());
  EXPECT_EQ(find_library("bar"), "arch/libbarfoo.a");
  // The tree is shared by the whole suite, so the file gets its name back.
  rename((temp_root + "/arch/libbar.a.hidden").c_str(), (temp_root + "/arch/libbar.a").c_str());
}

TEST_F(SearchTest, MissingLibraryIsReportedNotFatal) {
  dirs({"a"});
  std::string messages;
  EXPECT_EQ(find_library("nope", &messages), "");
  EXPECT_NE(messages.find(": cannot find -lnope\n"), std::string::npos) << messages;
  // The search returns normally after the message, and this flag is what records that an input was
  // missing.
  EXPECT_TRUE(input_file_missing);
}

TEST_F(SearchTest, VerboseTracesEveryAttempt) {
  dirs({"a"});
  config.trace_search = 1;
  testing::internal::CaptureStdout();
  find_library("foo");
  std::string out = testing::internal::GetCapturedStdout();
  config.trace_search = 0;
  // The comparison is exact: the shared name is tried first and fails, the static name succeeds,
  // and nothing is tried after the hit.
  EXPECT_EQ(out, "attempt to open " + temp_root + "/a/libfoo.so failed\n" + "attempt to open " +
                     temp_root + "/a/libfoo.a succeeded\n");
}

TEST_F(SearchTest, SearchDirectoryList) {
  // The leading = in =/lib is replaced by the sysroot when the directory is added. The sysroot is
  // cleared before the list is read below, and the entry still reads /sys/root/lib.
  config.sysroot = "/sys/root";
  add_search_dir("/script/one", false);
  add_search_dir("/cmd/one", true);
  add_search_dir("=/lib", false);
  add_search_dir("/cmd/two", true);
  // While this is set, directories from scripts are dropped and those from the command line are
  // still taken: /script/ignored is absent from the result and /cmd/three is present.
  config.only_command_line_dirs = 1; // -nostdlib
  add_search_dir("/script/ignored", false);
  add_search_dir("/cmd/three", true);
  config.only_command_line_dirs = 0;
  config.sysroot = "";

  std::string order;
  for (search_dir *d = search_dirs; d; d = d->next)
    order += std::string(d->name) + (d->from_command_line ? "[cmd]" : "") +
             (d->under_sysroot ? "[sysroot]" : "") + " ";
  // Command-line directories come first, in their own order.
  EXPECT_EQ(order,
            "/cmd/one[cmd] /cmd/two[cmd] /cmd/three[cmd] /script/one /sys/root/lib[sysroot] ");
}

TEST_F(SearchTest, ScriptFilesAlongTheSearchPath) {
  dirs({"scripts"});
  config.trace_search = 1;
  testing::internal::CaptureStdout();
  // The name is first tried as given, which fails as long as the working directory has no my.ld,
  // and then in the search directories. Both attempts show in the trace.
  open_command_file("my.ld");
  std::string out = testing::internal::GetCapturedStdout();
  config.trace_search = 0;
  EXPECT_NE(out.find("cannot find script file my.ld\n"), std::string::npos) << out;
  EXPECT_NE(out.find("opened script file " + temp_root + "/scripts/my.ld\n"), std::string::npos)
      << out;
  EXPECT_NE(config.script_stream, nullptr);
  // The recorded name is the one asked for, not the path where the script was found.
  EXPECT_STREQ(script_file_name, "my.ld");
  reset_scanner();
}

TEST_F(SearchTest, UnfindableScriptIsFatal) {
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run and
  // changes to globals there are not seen here. The text is a regular expression matched against
  // stderr.
  EXPECT_EXIT(open_command_file("no-such-script.ld"), ::testing::ExitedWithCode(1),
              "cannot open linker script file no-such-script.ld: .*No such file");
}

TEST_F(SearchTest, OutputArchitecture) {
  // The second name is a fallback. It goes unused when the first is known, decides when the first
  // is not, and if both are unknown the call is fatal and names the first.
  set_output_arch("i386", "unknown");
  EXPECT_EQ(output_arch.arch, ARCH_I386);
  set_output_arch("no-such-machine", "i386");
  EXPECT_EQ(output_arch.arch, ARCH_I386);
  EXPECT_EXIT(set_output_arch("no-such-machine", "unknown"), ::testing::ExitedWithCode(1),
              "cannot represent machine `no-such-machine'");
}

TEST_F(SearchTest, PlainFiles) {
  std::string shared = temp_root + "/b/libfoo.so";
  // INPUT_FILE takes the name as a path, so no search directory is needed.
  input_statement *s = new_input_statement(shared.c_str(), INPUT_FILE, nullptr);
  open_input_file(s);
  ASSERT_NE(s->handle, nullptr);
  kest_close(s->handle);

  std::string messages;
  input_statement *missing = new_input_statement("no-such.o", INPUT_FILE, nullptr);
  testing::internal::CaptureStderr();
  open_input_file(missing);
  messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(missing->handle, nullptr);
  EXPECT_NE(messages.find(": cannot find no-such.o: No such file or directory\n"),
            std::string::npos)
      << messages;
  EXPECT_TRUE(input_file_missing);
}

TEST_F(SearchTest, DirectoriesAreNoCandidates) {
  // Opening a directory for reading can succeed on Linux, with only the later read failing, so a
  // successful open alone does not make a candidate.
  mkdir((temp_root + "/dironly").c_str(), 0755);
  mkdir((temp_root + "/dironly/libfoo.so").c_str(), 0755);
  mkdir((temp_root + "/dironly/libfoo.a").c_str(), 0755);
  dirs({"dironly", "a"});
  EXPECT_EQ(find_library("foo"), "a/libfoo.a");

  std::string directory = temp_root + "/dironly";
  // Named directly, the directory is reported and leaves the handle null, but the call still
  // returns.
  input_statement *s = new_input_statement(directory.c_str(), INPUT_FILE, nullptr);
  testing::internal::CaptureStderr();
  open_input_file(s);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s->handle, nullptr);
  EXPECT_NE(messages.find("dironly: Is a directory\n"), std::string::npos) << messages;
}

TEST_F(SearchTest, FatalCandidates) {
  std::string shared = temp_root + "/b/libfoo.so";
  // With -l this setting merely leaves shared libraries out of the search. A shared object named
  // by its path has no alternative, so it is fatal.
  config.search_shared_libs = 0; // -Bstatic before a shared object named directly
  input_statement *s = new_input_statement(shared.c_str(), INPUT_FILE, nullptr);
  EXPECT_EXIT(open_input_file(s), ::testing::ExitedWithCode(1),
              "attempted static link of dynamic object `" + shared + "'");
  // Shared objects are allowed again so that the unknown target name, the third argument below, is
  // what stops the second file.
  config.search_shared_libs = 1;
  input_statement *t = new_input_statement(shared.c_str(), INPUT_FILE, "no-such-target");
  EXPECT_EXIT(open_input_file(t), ::testing::ExitedWithCode(1),
              "invalid KEST target `no-such-target'");
}

TEST_F(SearchTest, SearchedFileName) {
  // -l:NAME and INPUT names are looked for unchanged in each directory.
  dirs({"a", "scripts"});
  // The leading colon turns off the lib prefix and the suffixes. Directory a has no file of this
  // name, so the search goes on to scripts.
  input_statement *s = new_input_statement(":libnoformat.so", INPUT_LIBRARY, nullptr);
  open_input_file(s);
  ASSERT_NE(s->handle, nullptr);
  EXPECT_EQ(std::string(s->file_name), temp_root + "/scripts/libnoformat.so");
  // Once found, the statement holds the full path, and the flag is cleared because no search is
  // needed any more.
  EXPECT_FALSE(s->use_search_path);
  kest_close(s->handle);
}

TEST_F(SearchTest, ScriptProbeReadsOutputFormat) {
  // With three names, ENDIAN_ANY takes the first, ENDIAN_BIG the second and ENDIAN_LITTLE the
  // third. For i386, x86-64, i386 the default is accepted and big is rejected. Reading goes on
  // after a good group, so i386 followed by a separate x86-64 group is rejected.
  struct {
    const char *text;
    int endian;
    bool accepted;
  } cases[] = {
      {"OUTPUT_FORMAT(elf64-x86-64)", ENDIAN_ANY, false},
      {"OUTPUT_FORMAT(\"elf64-x86-64\")", ENDIAN_ANY, false},
      {"OUTPUT_FORMAT(elf32-i386)", ENDIAN_ANY, true},
      {"INPUT(a.o)", ENDIAN_ANY, true},
      // A comma right after an unquoted name belongs to the name, so the
      // three-name form is written with quotes.
      {"OUTPUT_FORMAT(\"elf32-i386\", \"elf64-x86-64\", \"elf32-i386\")", ENDIAN_ANY, true},
      {"OUTPUT_FORMAT(\"elf32-i386\", \"elf64-x86-64\", \"elf32-i386\")", ENDIAN_BIG, false},
      {"OUTPUT_FORMAT(\"elf32-i386\", \"elf32-i386\", \"elf64-x86-64\")", ENDIAN_BIG, true},
      {"OUTPUT_FORMAT(\"elf32-i386\", \"elf32-i386\", \"elf64-x86-64\")", ENDIAN_LITTLE, false},
      // Malformed groups are passed over.
      {"OUTPUT_FORMAT(\"elf64-x86-64\", \"elf32-i386\")", ENDIAN_ANY, true},
      {"OUTPUT_FORMAT(\"elf64-x86-64\",) OUTPUT_FORMAT(elf32-i386)", ENDIAN_ANY, true},
      {"OUTPUT_FORMAT(elf32-i386) OUTPUT_FORMAT(elf64-x86-64)", ENDIAN_ANY, false},
      {"OUTPUT_FORMAT OUTPUT_FORMAT(elf64-x86-64)", ENDIAN_ANY, false},
  };
  mkdir((temp_root + "/probe").c_str(), 0755);
  dirs({"probe"});
  for (const auto &c : cases) {
    // Each round overwrites the same file, the only candidate in the only directory, so a rejected
    // script makes find_library answer an empty string.
    write_file(temp_root + "/probe/libprobe.so", c.text);
    config.input_endian = c.endian;
    std::string messages;
    EXPECT_EQ(find_library("probe", &messages) == "probe/libprobe.so", c.accepted)
        << c.text << " / " << c.endian << "\n"
        << messages;
  }
  // SetUp does not assign the byte order, so it is put back here.
  config.input_endian = ENDIAN_ANY;
}

TEST_F(SearchTest, DefaultScriptsComeFromTheProgramsScriptDirectory) {
  std::string bin = temp_root + "/bin";
  mkdir(bin.c_str(), 0755);
  mkdir((bin + "/vekscripts").c_str(), 0755);
  write_file(bin + "/vekscripts/elf_i386.x", SCRIPT_TEXT);
  mkdir((temp_root + "/a/vekscripts").c_str(), 0755);
  write_file(temp_root + "/a/vekscripts/elf_i386.x", SCRIPT_TEXT);
  dirs({"a"});
  const char *saved = config.program_name;
  std::string program = bin + "/vek";
  config.program_name = program.c_str();
  config.trace_search = 1;
  testing::internal::CaptureStdout();
  open_default_command_file("vekscripts/elf_i386.x");
  std::string out = testing::internal::GetCapturedStdout();
  config.trace_search = 0;
  config.program_name = saved;
  // Only the built-in script directory is searched.
  EXPECT_EQ(out, "opened script file " + bin + "/vekscripts/elf_i386.x\n");
  reset_scanner();
  reset_search_state();
}

} // namespace

// The run-time loader's configuration, read under a root directory: include
// lines with glob patterns (absolute ones under the root, relative ones
// beside the including file), comments, the loader's other line kinds,
// missing files and include loops.
TEST(LoaderConfigTest, DirectoriesInOrderUnderTheRoot) {
  std::string root = make_temp_dir("vekfile_ldconf.");
  ASSERT_FALSE(root.empty());
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/ld.so.conf.d").c_str(), 0755);
  mkdir((root + "/etc/more").c_str(), 0755);
  // The result follows the reading order, with each include expanded where it stands. A repeated
  // directory such as /first is kept once, and a file already read adds nothing, which ends the
  // loops. The trailing slash of /usr/lib32/ and the =libc5 part are dropped, while hwcap and
  // relative/dir give no entry. The last line counts without a newline.
  struct {
    const char *file, *text;
  } files[] = {
      {"/etc/ld.so.conf", "# the first line is a comment\n"
                          "/first   # trailing comment\n"
                          "\n"
                          "   include /etc/ld.so.conf.d/*.conf  more/extra.conf\n"
                          "/usr/lib32/\n"
                          "include /etc/no-such-file.conf /etc/none/*.conf\n"
                          "hwcap 1 nosegneg\n"
                          "relative/dir\n"
                          "/old/style=libc5\n"
                          "/first\n"
                          "include\t/etc/ld.so.conf\n"
                          "/last"},
      // Glob matches are read in name order.
      {"/etc/ld.so.conf.d/b.conf", "/from/b\n"},
      {"/etc/ld.so.conf.d/a.conf", "/from/a\ninclude ../ld.so.conf\n"},
      {"/etc/ld.so.conf.d/skipped.txt", "/not/read\n"},
      // Includes itself and, relatively, its including file's sibling.
      {"/etc/more/extra.conf", "include extra.conf\ninclude ../ld.so.conf.d/a.conf\n/extra\n"},
  };
  for (const auto &file : files)
    ASSERT_TRUE(write_file(root + file.file, file.text));

  // The directories named in the files get the root put in front of them too, not just the
  // included files.
  std::vector<std::string> expected;
  for (const char *dir :
       {"/first", "/from/a", "/from/b", "/extra", "/usr/lib32", "/old/style", "/last"})
    expected.push_back(root + dir);
  EXPECT_EQ(read_loader_config(root.c_str(), "/etc/ld.so.conf"), expected);

  // Without a root the names are used as they are; relative includes
  // still start from the including file.
  ASSERT_TRUE(write_file(root + "/etc/alone.conf", "include ld.so.conf.d/b*\n/alone\n"));
  // The pattern b* matches b.conf but not a.conf, and with an empty root /from/b stays as written.
  EXPECT_EQ(read_loader_config("", (root + "/etc/alone.conf").c_str()),
            (std::vector<std::string>{"/from/b", "/alone"}));

  // A missing file and a directory in place of a file both give an empty list rather than an
  // error.
  EXPECT_TRUE(read_loader_config(root.c_str(), "/etc/missing.conf").empty());
  EXPECT_TRUE(read_loader_config(root.c_str(), "/etc").empty());
  run("rm -rf " + root);
}
