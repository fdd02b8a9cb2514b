// Error codes and the error handler, target lookup, architectures, format
// recognition and the byte-order routines of the object layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/kest.h"
#include "support/demangle.h"
#include "tests/unit/test_support.h"

namespace {

// The body needs the `::` prefix because this function hides the shared helper of the same name
// inside the namespace, and a plain call would not reach it. A failed write is reported without
// ending the test, so the path comes back either way.
std::string write_file(const std::string &dir, const char *name, const std::string &bytes) {
  std::string path = dir + "/" + name;
  EXPECT_TRUE(::write_file(path, bytes)) << path;
  return path;
}

// --------------------------------------------------------------------------
// Errors.

TEST(KestErrors, MessagesOfTheCodes) {
  struct {
    kest_error code;
    const char *message;
  } const cases[] = {
      {KERR_NONE, "No error"},
      {KERR_INVALID_TARGET, "Invalid kest target"},
      {KERR_WRONG_FORMAT, "File in wrong format"},
      {KERR_NO_ARCHIVE_INDEX, "Archive has no index; run ranlib to add one"},
      {KERR_NOT_RECOGNIZED, "File format not recognized"},
      {KERR_AMBIGUOUS, "File format is ambiguous"},
      {KERR_NO_CONTENTS, "Section has no contents"},
      {KERR_BAD_VALUE, "Bad value"},
      {KERR_TRUNCATED, "File truncated"},
      {KERR_TOO_BIG, "File too big"},
      {KERR_UNKNOWN_TYPE, "unknown file type"},
      {KERR_INVALID_CODE, "#<Invalid error code>"},
      {kest_error(57), "#<Invalid error code>"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(kest_error_message(c.code), c.message) << c.code;
}

TEST(KestErrors, SystemErrorUsesErrno) {
  // The text for KERR_SYSCALL comes from errno as it stands when the message is asked for, so
  // nothing that could change errno may come between these two lines.
  errno = ENOENT;
  EXPECT_STREQ(kest_error_message(KERR_SYSCALL), "No such file or directory");
}

TEST(KestErrors, InputErrorNamesTheFile) {
  kest *handle = kest_create("in.o", nullptr);
  ASSERT_NE(handle, nullptr);
  // One call records two things: the current error becomes KERR_ON_INPUT, while the handle and the
  // inner code are kept for the message. The text is then built from the file name "in.o" and the
  // ordinary message of KERR_TRUNCATED.
  kest_set_input_error(handle, KERR_TRUNCATED);
  EXPECT_EQ(kest_get_error(), KERR_ON_INPUT);
  EXPECT_STREQ(kest_error_message(KERR_ON_INPUT), "Error reading in.o: File truncated");
  EXPECT_TRUE(kest_close_all_done(handle));
}

TEST(KestErrorsDeathTest, InnerInputErrorOfOnInputIsInternal) {
  // The call ends the process, so EXPECT_EXIT runs it in a child. The pattern accepts any source
  // line number but pins the file path and the function name, so moving or renaming
  // kest_set_input_error means changing it here too.
  EXPECT_EXIT(kest_set_input_error(nullptr, KERR_ON_INPUT), testing::ExitedWithCode(1),
              "internal error, aborting at kest/libkest.cc line [0-9]+ in "
              "kest_set_input_error\n.*Please report this bug.");
}

TEST(KestErrors, PrintErrorWithAndWithoutPrefix) {
  kest_set_error(KERR_BAD_VALUE);
  testing::internal::CaptureStderr();
  kest_print_error("vek");
  kest_print_error("");
  kest_print_error(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "vek: Bad value\nBad value\nBad value\n");
}

// A handler is a plain function pointer with no room for state, so the format goes into a global.
// The arguments are ignored, which is why the test below expects the raw "%s" and "%d" rather than
// finished text.
std::string seen_format;
void capture(const char *format, ...) {
  seen_format = format;
}

TEST(KestErrors, HandlerCanBeReplacedAndRestored) {
  // The setter returns the handler it replaces. The next check therefore also demands that every
  // earlier test in the process put the default handler back, and the last line of this test
  // restores it and checks the replaced one in a single call.
  kest_error_handler_fn previous = kest_set_error_handler(capture);
  EXPECT_EQ(previous, kest_default_error_handler);
  EXPECT_EQ(kest_get_error_handler(), capture);
  _kest_report_assertion(__FILE__, 12);
  EXPECT_EQ(seen_format, "KEST %s assertion fail %s:%d");
  EXPECT_EQ(kest_set_error_handler(previous), capture);
}

// The default handler's "%A"/"%B" conversions.
class KestHandler : public testing::Test {
protected:
  // The program name is process-wide and becomes the prefix of each report. Clearing it in
  // TearDown brings back the "KEST" prefix for later tests.
  void SetUp() override { kest_set_program_name("prog"); }
  void TearDown() override { kest_set_program_name(nullptr); }
};

TEST_F(KestHandler, FileAndSectionConversions) {
  // The percent sign in the archive name is deliberate: names are merged into a format string that
  // is expanded afterwards, so "%1" must come out literally and must not consume an argument such
  // as 42.
  kest *archive = kest_create("lib%1.a", nullptr);
  kest *member = kest_create("m.o", nullptr);
  ASSERT_TRUE(archive && member);
  member->containing_archive = archive;
  kest_section *text = kest_make_section(member, ".text");
  ASSERT_NE(text, nullptr);

  testing::internal::CaptureStderr();
  kest_default_error_handler("%B: %A: value %d %s", archive, text, 42, "x");
  // Since the member's containing_archive is set, its name is printed as archive(member). The
  // doubled percent sign must still collapse to one after the name has been substituted.
  kest_default_error_handler("%B: 100%% sure", member);
  kest_default_error_handler("plain %d", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: lib%1.a: .text: value 42 x\n"
                                                    "prog: lib%1.a(m.o): 100% sure\n"
                                                    "prog: plain 7\n");
  member->containing_archive = nullptr;
  kest_close_all_done(member);
  kest_close_all_done(archive);
}

TEST_F(KestHandler, WithoutProgramNameSaysKest) {
  kest_set_program_name(nullptr);
  testing::internal::CaptureStderr();
  kest_default_error_handler("hello");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "KEST: hello\n");
}

TEST_F(KestHandler, LongSubstitutionIsCutToFit) {
  std::string name(2000, 'n');
  kest *handle = kest_create(name.c_str(), nullptr);
  // The two characters of "%B" are replaced, so they do not count against the room. With 990
  // characters of fixed text, 999 - 990 = 9 characters remain for the 2000-character name.
  std::string format = "%B" + std::string(990, 'f');
  testing::internal::CaptureStderr();
  kest_default_error_handler(format.c_str(), handle);
  std::string out = testing::internal::GetCapturedStderr();
  // 999 bytes of format room: 990 of the caller's text, the rest the name.
  EXPECT_EQ(out, "prog: " + std::string(9, 'n') + std::string(990, 'f') + "\n");
  kest_close_all_done(handle);
}

TEST_F(KestHandler, FormatOf999IsAcceptedAndOf1000EndsTheProcess) {
  // These two lengths sit on either side of the limit: 999 characters are printed whole, 1000 end
  // the process with status 1. The empty pattern in EXPECT_EXIT leaves the child's stderr
  // unchecked.
  std::string ok(999, 'a');
  testing::internal::CaptureStderr();
  kest_default_error_handler(ok.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: " + ok + "\n");
  std::string too_long(1000, 'a');
  EXPECT_EXIT(kest_default_error_handler(too_long.c_str()), testing::ExitedWithCode(1), "");
}

TEST_F(KestHandler, NullFileIsInternalError) {
  // The argument travels through an ellipsis, so the cast gives it the kest pointer type that "%B"
  // reads back.
  EXPECT_EXIT(kest_default_error_handler("%B", static_cast<kest *>(nullptr)),
              testing::ExitedWithCode(1), "internal error");
}

// --------------------------------------------------------------------------
// Targets.

TEST(KestTargets, ListInOrder) {
  const char **names = kest_target_list();
  ASSERT_NE(names, nullptr);
  const char *expected[] = {"elf32-i386", "elf32-little", "elf32-big", "srec", "symbolsrec",
                            "verilog",    "tekhex",       "binary",    "ihex"};
  size_t n = 0;
  for (; names[n]; n++) {
    // Checked before expected[n] is read, so a list longer than the array stops the test instead
    // of indexing past its end. The equality check after the loop catches a list that is too
    // short.
    ASSERT_LT(n, std::size(expected));
    EXPECT_STREQ(names[n], expected[n]);
  }
  EXPECT_EQ(n, std::size(expected));
  // The caller owns the array and releases it with free; the name strings in it are not freed.
  std::free(names);
}

TEST(KestTargets, FindByNameAndAlias) {
  struct {
    const char *name;
    const char *target; // none: not found
  } const cases[] = {
      {"elf32-i386", "elf32-i386"},
      {"elf32-big", "elf32-big"},
      {"srec", "srec"},
      {"binary", "binary"},
      {"i686-unknown-kiv0.3", "elf32-i386"},
      {"i386-pc-linux-gnu", "elf32-i386"},
      {"i486-any-elf", "elf32-i386"},
      {"i886-pc-linux-gnu", nullptr},
      {"ELF32-I386", nullptr},
      {"x86_64-pc-linux-gnu", nullptr},
  };
  // Configuration triplets are matched as patterns: i386, i486 and i686 lead to elf32-i386, but
  // i886 does not. Plain target names are case-sensitive, so "ELF32-I386" is not found.
  for (const auto &c : cases) {
    // Cleared on each round so that KERR_INVALID_TARGET must come from this lookup and cannot be
    // left over from the row before.
    kest_set_error(KERR_NONE);
    const kest_target *t = kest_find_target(c.name, nullptr);
    if (c.target) {
      ASSERT_NE(t, nullptr) << c.name;
      EXPECT_STREQ(t->name, c.target) << c.name;
    } else {
      EXPECT_EQ(t, nullptr) << c.name;
      EXPECT_EQ(kest_get_error(), KERR_INVALID_TARGET) << c.name;
    }
  }
}

TEST(KestTargets, DefaultAndEnvironment) {
  // A value inherited from the caller's environment would otherwise decide the target of the
  // handle created next.
  unsetenv("KIVTARGET");
  kest *handle = kest_create("x", nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->target->name, "elf32-i386");
  EXPECT_TRUE(handle->target_defaulted);
  // Given a handle, the lookup also updates its target_defaulted flag: an explicit name clears it,
  // while the word "default" sets it again. The checks after each call follow that switch.
  EXPECT_EQ(kest_find_target("srec", handle), &srec_vec);
  EXPECT_FALSE(handle->target_defaulted);
  EXPECT_EQ(kest_find_target("default", handle), &elf32_i386_vec);
  EXPECT_TRUE(handle->target_defaulted);

  setenv("KIVTARGET", "default", 1);
  EXPECT_EQ(kest_find_target(nullptr, handle), &elf32_i386_vec);
  setenv("KIVTARGET", "tekhex", 1);
  EXPECT_EQ(kest_find_target(nullptr, handle), &tekhex_vec);
  // With no target named, opening a file consults the variable as well. /dev/null can be opened,
  // so the failure is due to the target name, as the error code confirms.
  setenv("KIVTARGET", "no-such-target", 1);
  EXPECT_EQ(kest_open_read("/dev/null", nullptr), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_TARGET);
  unsetenv("KIVTARGET");
  kest_close_all_done(handle);

  EXPECT_TRUE(kest_set_default_target("elf32-i386"));
  EXPECT_FALSE(kest_set_default_target("no-such-target"));
  EXPECT_TRUE(kest_set_default_target("srec"));
  EXPECT_EQ(kest_default_target(), &srec_vec);
  // The default target is process-wide, and other tests count on elf32-i386 when they create a
  // handle without a target. This call shows that an alias is accepted and also undoes the "srec"
  // setting above, so it must stay last.
  EXPECT_TRUE(kest_set_default_target("i686-unknown-kiv0.3"));
  EXPECT_EQ(kest_default_target(), &elf32_i386_vec);
}

TEST(KestTargets, FormatNames) {
  EXPECT_STREQ(kest_format_name(FORMAT_UNKNOWN), "unknown");
  EXPECT_STREQ(kest_format_name(FORMAT_OBJECT), "object");
  EXPECT_STREQ(kest_format_name(FORMAT_ARCHIVE), "archive");
  EXPECT_STREQ(kest_format_name(FORMAT_CORE), "core");
  EXPECT_STREQ(kest_format_name(kest_format(4)), "invalid");
}

// --------------------------------------------------------------------------
// Recognition.

class KestRecognition : public testing::Test {
protected:
  void SetUp() override {
    dir = make_temp_dir("kest_core_");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { remove_tree(dir); }

  // Opens the file with the named target and checks it as `kind`; answers
  // the target name or the error message.
  std::string recognize(const std::string &bytes, const char *target = nullptr,
                        kest_format kind = FORMAT_OBJECT) {
    // Each call rewrites the same file, which works because the previous handle was closed before
    // its call returned.
    std::string path = write_file(dir, "input", bytes);
    kest *handle = kest_open_read(path.c_str(), target);
    if (!handle) return kest_error_message(kest_get_error());
    std::string answer = kest_check_format(handle, kind) ? handle->target->name
                                                         : kest_error_message(kest_get_error());
    // The answer is either a target name or an error message, so a difference from the handle's
    // target name means that recognition failed. This relies on no error message being equal to a
    // target name.
    if (answer != handle->target->name) {
      // A failed recognition leaves the handle as it was.
      EXPECT_EQ(handle->format, FORMAT_UNKNOWN);
      EXPECT_EQ(handle->section_count, 0u);
    }
    kest_close(handle);
    return answer;
  }

  std::string dir;
};

TEST_F(KestRecognition, EachFormatByItsMarks) {
  struct {
    std::string bytes;
    const char *target; // named target, or none
    kest_format kind;
    const char *answer;
  } const cases[] = {
      {"S00F000068656C6C6F202020202000003C\r\n", nullptr, FORMAT_OBJECT, "srec"},
      {"S1x", nullptr, FORMAT_OBJECT, "File format not recognized"},
      {"$$ a\r\n", nullptr, FORMAT_OBJECT, "symbolsrec"},
      {":0100000000FF\r\n", nullptr, FORMAT_OBJECT, "ihex"},
      {":01000006", nullptr, FORMAT_OBJECT, "File format not recognized"},
      {"%0781010\n", nullptr, FORMAT_OBJECT, "tekhex"},
      {"hello world\n", nullptr, FORMAT_OBJECT, "File format not recognized"},
      {"", nullptr, FORMAT_OBJECT, "File format not recognized"},
      {"S", nullptr, FORMAT_OBJECT, "File format not recognized"},
      // A named target that does not match does not stop recognition.
      {":0100000000FF\r\n", "srec", FORMAT_OBJECT, "ihex"},
      {"hello world\n", "srec", FORMAT_OBJECT, "File format not recognized"},
      // "binary" is only used when named, and never for archives.
      {"hello world\n", "binary", FORMAT_OBJECT, "binary"},
      {"S00F000068656C6C6F202020202000003C\r\n", "binary", FORMAT_OBJECT, "binary"},
      {"hello world\n", "binary", FORMAT_ARCHIVE, "File format not recognized"},
      {"S00F000068656C6C6F202020202000003C\r\n", nullptr, FORMAT_ARCHIVE,
       "File format not recognized"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(recognize(c.bytes, c.target, c.kind), c.answer)
        << c.bytes << " as " << (c.target ? c.target : "default");
}

TEST_F(KestRecognition, KnownFormatOnlyAnswersWhetherKindAgrees) {
  std::string path = write_file(dir, "a.srec", "S00F000068656C6C6F202020202000003C\r\n");
  kest *handle = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  // The file is gone, so a second check cannot have read it.
  unlink(path.c_str());
  // Once a format is settled, the check compares the requested kind with the stored one. A
  // different kind gets false, and after the kind outside the enumeration the error is
  // KERR_INVALID_OPERATION.
  EXPECT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_FALSE(kest_check_format(handle, FORMAT_ARCHIVE));
  EXPECT_FALSE(kest_check_format(handle, kest_format(4)));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  kest_close(handle);
}

TEST_F(KestRecognition, OutputHandleCannotBeRecognized) {
  kest *handle = kest_open_write((dir + "/out").c_str(), "srec");
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  kest_close_all_done(handle);
}

// A recogniser that makes a section, private data and an architecture and
// then gives up: nothing of it may survive into the next target's trial.
int leftover_data;
const kest_target *make_mess_and_fail(kest *handle) {
  // Each change made here has its counterpart among the checks in FailedTrialLeavesNoTrace:
  // section, private data, architecture and file flags. KERR_WRONG_FORMAT marks an ordinary
  // mismatch, so the search goes on to other targets. Add a check there when adding a change here.
  kest_make_section(handle, ".mess");
  handle->format_data = &leftover_data;
  handle->target->set_arch_mach(handle, ARCH_I386, 0);
  handle->file_flags |= FILE_EXECUTABLE;
  kest_set_error(KERR_WRONG_FORMAT);
  return nullptr;
}

// Starts from the filler target so that every other operation has a usable entry, then replaces
// the name and the object recogniser. The tests put the result straight into handle->target.
const kest_target messy_target = [] {
  kest_target t = kest_filler_target();
  t.name = "messy";
  t.recognize[FORMAT_OBJECT] = make_mess_and_fail;
  return t;
}();

const kest_target *answer_ihex(kest *) {
  return &ihex_vec;
}

const kest_target redirecting_target = [] {
  kest_target t = kest_filler_target();
  t.name = "redirecting";
  t.recognize[FORMAT_OBJECT] = answer_ihex;
  return t;
}();

TEST_F(KestRecognition, FailedTrialLeavesNoTrace) {
  std::string path = write_file(dir, "a.srec", "S00F000068656C6C6F202020202000003C\r\n");
  kest *handle = kest_open_read(path.c_str(), "srec");
  ASSERT_NE(handle, nullptr);
  // Opening by name leaves target_defaulted false; replacing the target afterwards makes the messy
  // one the named target. Its recogniser fails, and the file is then recognised as srec with none
  // of the leftovers.
  handle->target = &messy_target;
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(handle->target, &srec_vec);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(kest_section_by_name(handle, ".mess"), nullptr);
  EXPECT_EQ(handle->format_data, nullptr);
  EXPECT_EQ(handle->arch, &kest_unknown_arch);
  EXPECT_EQ(handle->file_flags, 0u);
  kest_close(handle);

  // Nothing recognises the file: the handle is as it was, named target and
  // all, and can be tried again as another kind.
  path = write_file(dir, "notes", "nothing to see");
  handle = kest_open_read(path.c_str(), "srec");
  ASSERT_NE(handle, nullptr);
  handle->target = &messy_target;
  EXPECT_FALSE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(kest_get_error(), KERR_NOT_RECOGNIZED);
  EXPECT_EQ(handle->target, &messy_target);
  EXPECT_FALSE(handle->target_defaulted);
  EXPECT_EQ(handle->format, FORMAT_UNKNOWN);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(handle->format_data, nullptr);
  EXPECT_EQ(handle->file_flags, 0u);
  EXPECT_FALSE(kest_check_format(handle, FORMAT_ARCHIVE));
  EXPECT_EQ(handle->format, FORMAT_UNKNOWN);
  kest_close(handle);
}

TEST_F(KestRecognition, RecogniserMayAnswerAnotherTarget) {
  // The contents match no format, so the ihex target checked below can only come from the
  // recogniser's answer.
  std::string path = write_file(dir, "x", "anything");
  kest *handle = kest_open_read(path.c_str(), "srec");
  ASSERT_NE(handle, nullptr);
  handle->target = &redirecting_target;
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(handle->target, &ihex_vec);
  kest_close(handle);
}

TEST_F(KestRecognition, BinaryInputHasDataAndSymbols) {
  std::string path = write_file(dir, "my-file.bin", std::string(37, 'x'));
  kest *handle = kest_open_read(path.c_str(), "binary");
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  kest_section *data = kest_section_by_name(handle, ".data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size, 37u);
  EXPECT_EQ(data->flags, SF_ALLOC | SF_LOAD | SF_DATA | SF_CONTENTS);
  char bytes[4];
  // Reads the tail of the section: 33 + 4 = 37, exactly its size, so the range touches the end
  // without crossing it.
  ASSERT_TRUE(kest_get_section_contents(handle, data, bytes, 33, 4));
  EXPECT_EQ(std::string(bytes, 4), "xxxx");

  int64_t bound = handle->target->symtab_size_bound(handle);
  ASSERT_GT(bound, 0);
  // The bound is in bytes, hence the division. It has to cover the closing null pointer besides
  // the three symbols, because table[3] is read below.
  std::vector<kest_symbol *> table(size_t(bound) / sizeof(kest_symbol *));
  ASSERT_EQ(handle->target->read_symbols(handle, table.data()), 3);
  std::string prefix = "_binary_" + dir + "/my-file.bin";
  // Symbol names use the path as it was given to open, with each character that is not a letter or
  // digit turned into an underscore. The first eight characters, "_binary_", are skipped. For a
  // directory /tmp/a the prefix becomes _binary__tmp_a_my_file_bin.
  for (char &c : prefix)
    if (!isalnum(static_cast<unsigned char>(c)) && &c - prefix.data() >= 8) c = '_';
  EXPECT_EQ(table[0]->name, prefix + "_start");
  EXPECT_EQ(table[0]->section, data);
  EXPECT_EQ(table[0]->value, 0u);
  EXPECT_EQ(table[1]->name, prefix + "_end");
  EXPECT_EQ(table[1]->value, 37u);
  EXPECT_EQ(table[2]->name, prefix + "_size");
  // The size is a plain number, not an address, so it belongs to the absolute section and has
  // class 'A'. The end symbol has the same value, 37, but counts from the start of .data.
  EXPECT_EQ(table[2]->section, &kest_abs_section);
  EXPECT_EQ(table[2]->value, 37u);
  EXPECT_EQ(kest_symbol_class(table[0]), 'D');
  EXPECT_EQ(kest_symbol_class(table[2]), 'A');
  EXPECT_EQ(table[3], nullptr);
  kest_close(handle);
}

TEST_F(KestRecognition, UpdateModeAcceptedFormatFreezesOutput) {
  std::string path = write_file(dir, "a.srec", "S00F000068656C6C6F202020202000003C\r\n");
  // The access mode of the descriptor decides the handle's direction: O_RDWR gives DIR_BOTH.
  // Accepting a format on such a handle also sets output_begun, after which no section can be
  // added.
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  kest *handle = kest_open_read_fd(path.c_str(), nullptr, fd);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->direction, DIR_BOTH);
  EXPECT_FALSE(handle->cacheable);
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_TRUE(handle->output_begun);
  EXPECT_EQ(kest_make_section(handle, ".text"), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  kest_close_all_done(handle);
}

// --------------------------------------------------------------------------
// Architectures.

TEST(KestArch, LookupByName) {
  struct {
    const char *name;
    const char *printable; // none: no record
  } const cases[] = {
      {"i386", "i386"},
      {"I386", "i386"},
      {"i386:x86-64", "i386:x86-64"},
      {"i386x86-64", "i386:x86-64"},
      {"i386:intel", "i386:intel"},
      {"i386:x86-64:intel", "i386:x86-64:intel"},
      {"i8086", "i8086"},
      {"i386:i386", "i386"},
      {"i3", "i386"},
      {"i386:foo", nullptr},
      {"i386486", nullptr},
      {"m68k", nullptr},
      {"", nullptr},
  };
  // Unlike target names, architecture names ignore case. The colon may be left out, and the short
  // form "i3" is enough for i386, but an unknown machine after a valid architecture, as in
  // "i386:foo", fails as a whole.
  for (const auto &c : cases) {
    const arch_record *r = kest_arch_lookup(c.name);
    if (c.printable) {
      ASSERT_NE(r, nullptr) << c.name;
      EXPECT_STREQ(r->printable_name, c.printable) << c.name;
    } else {
      EXPECT_EQ(r, nullptr) << c.name;
    }
  }
}

TEST(KestArch, ByMachineAndCompatibility) {
  EXPECT_STREQ(kest_arch_printable(ARCH_I386, 0), "i386");
  EXPECT_STREQ(kest_arch_printable(ARCH_I386, MACH_X86_64), "i386:x86-64");
  EXPECT_STREQ(kest_arch_printable(ARCH_I386, 77), "UNKNOWN!");
  const arch_record *i386 = kest_arch_by_machine(ARCH_I386, MACH_I386_I386);
  const arch_record *intel = kest_arch_by_machine(ARCH_I386, MACH_I386_INTEL_SYNTAX);
  const arch_record *x86_64 = kest_arch_by_machine(ARCH_I386, MACH_X86_64);
  // The result is a record, not a yes or no: i386 with its Intel-syntax variant gives the variant,
  // and a pair that cannot be mixed gives null.
  EXPECT_EQ(i386->compatible(i386, intel), intel);
  EXPECT_EQ(i386->compatible(i386, i386), i386);
  EXPECT_EQ(i386->compatible(i386, x86_64), nullptr);

  kest *a = kest_create("a", nullptr);
  kest *b = kest_create("b", nullptr);
  // Both handles still have the unknown architecture. The third argument decides whether that is
  // tolerated, so the same pair gives null first and a record second.
  EXPECT_EQ(kest_arch_compatible(a, b, false), nullptr);
  EXPECT_EQ(kest_arch_compatible(a, b, true), &kest_unknown_arch);
  ASSERT_TRUE(a->target->set_arch_mach(a, ARCH_I386, 0));
  EXPECT_EQ(a->arch, i386);
  // A refused machine number must leave the handle's architecture untouched, which the check two
  // lines down confirms.
  EXPECT_FALSE(b->target->set_arch_mach(b, ARCH_I386, 99));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_EQ(b->arch, &kest_unknown_arch);
  ASSERT_TRUE(b->target->set_arch_mach(b, ARCH_I386, MACH_I386_INTEL_SYNTAX));
  EXPECT_EQ(kest_arch_compatible(a, b, false), intel);
  EXPECT_EQ(kest_octets_per_byte(a), 1u);
  kest_close_all_done(a);
  kest_close_all_done(b);

  const char **list = kest_arch_list();
  size_t n = 0;
  while (list[n])
    n++;
  // The five entries are the distinct printable names that the lookup test above expects.
  EXPECT_EQ(n, 5u);
  std::free(list);
}

// --------------------------------------------------------------------------
// Byte order.

TEST(KestBytes, GetAndPut) {
  // The first and last bytes both have their top bit set, so sign extension is exercised in either
  // byte order: the big-endian reads start with 0x81, and the little-endian 64-bit read has 0x88
  // on top.
  const uint8_t bytes[8] = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(kest_getb16(bytes), 0x8102u);
  EXPECT_EQ(kest_getl16(bytes), 0x0281u);
  EXPECT_EQ(kest_getb_signed_16(bytes), int16_t(0x8102));
  EXPECT_EQ(kest_getl_signed_16(bytes), 0x0281);
  EXPECT_EQ(kest_getb32(bytes), 0x81020304u);
  EXPECT_EQ(kest_getl32(bytes), 0x04030281u);
  EXPECT_EQ(kest_getb_signed_32(bytes), int32_t(0x81020304));
  EXPECT_EQ(kest_getb64(bytes), 0x8102030405060788ull);
  EXPECT_EQ(kest_getl64(bytes), 0x8807060504030281ull);
  EXPECT_EQ(kest_getl_signed_64(bytes), int64_t(0x8807060504030281ull));

  uint8_t out[8] = {};
  // Only the low 32 bits are stored; the upper half, 0x11223344, is dropped without an error.
  kest_putb32(0x11223344aabbccddull, out);
  EXPECT_EQ(kest_getb32(out), 0xaabbccddu);
  kest_putl16(0x1234, out);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x12);
  kest_putl64(0x0102030405060708ull, out);
  EXPECT_EQ(kest_getl64(out), 0x0102030405060708ull);

  EXPECT_EQ(kest_get_bits(bytes, 24, true), 0x810203u);
  EXPECT_EQ(kest_get_bits(bytes, 24, false), 0x030281u);
  kest_put_bits(0xa1b2c3, out, 24, true);
  EXPECT_EQ(kest_get_bits(out, 24, true), 0xa1b2c3u);
  kest_put_bits(0xa1b2c3, out, 24, false);
  EXPECT_EQ(out[0], 0xc3);
  // Widths that are not a whole number of bytes are treated as a programming error and end the
  // process, so 12 bits needs a child process.
  EXPECT_EXIT(kest_get_bits(bytes, 12, true), testing::ExitedWithCode(1), "internal error");
}

TEST(KestBytes, Leb128AndLog2) {
  // `length` is what the readers consume: an unterminated number stops at
  // the end of the bytes given, and bits beyond 64 are dropped.
  struct {
    // Each byte carries seven bits, lowest group first. For 624485: 0x65 + (0x0e << 7) + (0x26 <<
    // 14) = 101 + 1792 + 622592. The signed reader extends bit 6 of the last byte: 0x1e1dc0 is
    // 1973696, and 1973696 - 2^21 = -123456.
    std::vector<uint8_t> bytes;
    uint64_t unsigned_value;
    int64_t signed_value;
    uint32_t length;
  } const cases[] = {
      {{0x02}, 2, 2, 1},
      {{0x7f}, 127, -1, 1},
      {{0x80, 0x01}, 128, 128, 2},
      {{0xe5, 0x8e, 0x26}, 624485, 624485, 3},
      {{0xc0, 0xbb, 0x78}, 0x1e1dc0, -123456, 3},
      {{0x02, 0x99}, 2, 2, 1},
      {{}, 0, 0, 0},
      {{0xff, 0xff, 0xff}, 0x1fffff, -1, 3},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x7f}, 0x7fULL << 35, -(1LL << 35), 6},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~0ULL, -1, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const uint8_t *begin = c.bytes.data(), *end = begin + c.bytes.size();
    // No row expects 99, so a reader that forgets to store the length is caught, even for the
    // empty input where the right length is 0. It is reset before the second reader for the same
    // reason.
    uint32_t length = 99;
    EXPECT_EQ(kest_read_uleb128(begin, end, &length), c.unsigned_value);
    EXPECT_EQ(length, c.length);
    length = 99;
    EXPECT_EQ(kest_read_sleb128(begin, end, &length), c.signed_value);
    EXPECT_EQ(length, c.length);
  }
  // The logarithm rounds down, so 4097 still gives 12, and zero is defined to give 0.
  EXPECT_EQ(kest_log2(0), 0u);
  EXPECT_EQ(kest_log2(1), 0u);
  EXPECT_EQ(kest_log2(2), 1u);
  EXPECT_EQ(kest_log2(4096), 12u);
  EXPECT_EQ(kest_log2(4097), 12u);
}

TEST(KestBytes, ByteOrderMismatchIsReported) {
  kest_set_program_name("prog");
  kest *little = kest_create("le.o", nullptr);
  kest *big = kest_create("be.o", nullptr);
  big->target = &elf32_big_vec;
  kest *hex = kest_create("x.hex", nullptr);
  hex->target = &ihex_vec;
  // Intel hex has no byte order of its own, so it matches either side. The check concerns two
  // targets with known and different orders; the report names the first handle as the file and
  // describes the second as the target.
  EXPECT_TRUE(kest_verify_byte_order_match(little, hex));
  EXPECT_TRUE(kest_verify_byte_order_match(little, little));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kest_verify_byte_order_match(little, big));
  EXPECT_FALSE(kest_verify_byte_order_match(big, little));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "prog: le.o: compiled for a little endian system and target is big endian\n"
            "prog: be.o: compiled for a big endian system and target is little endian\n");
  EXPECT_EQ(kest_get_error(), KERR_WRONG_FORMAT);
  kest_set_program_name(nullptr);
  for (kest *h : {little, big, hex})
    kest_close_all_done(h);
}

TEST(KestDemangle, PrefixesAndVersionsAreKept) {
  struct {
    const char *name;
    const char *demangled; // none: not mangled
  } const cases[] = {
      {"_Z1fv", "f()"},   {"_Z1fi@@VERS_1", "f(int)@@VERS_1"},
      {"._Z1fv", ".f()"}, {"$._Z1gv@x", "$.g()@x"},
      {"main", nullptr},  {"main@VERS", nullptr},
  };
  // The decoration around a mangled name, a leading "." or "$" and everything from the "@" on, is
  // set aside and put back around the result. A name that is not mangled yields null even if it
  // carries a version.
  for (const auto &c : cases) {
    char *out = kest_demangle(nullptr, c.name, DEMANGLE_CXX);
    if (c.demangled)
      EXPECT_STREQ(out, c.demangled) << c.name;
    else
      EXPECT_EQ(out, nullptr) << c.name;
    std::free(out);
  }
}

TEST(KestAlloc, OverflowingProductsAreRefused) {
  kest *handle = kest_create("x", nullptr);
  kest_set_error(KERR_NONE);
  // The product is 2^32, which is refused with KERR_NO_MEMORY even though it would fit a 64-bit
  // size. The heap variant below refuses 2^40 in the same way.
  EXPECT_EQ(kest_alloc2(handle, 0x10000, 0x10000), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_NO_MEMORY);
  EXPECT_EQ(kest_heap_alloc2(0x100000, 0x100000), nullptr);
  void *block = kest_zalloc2(handle, 100, 8);
  ASSERT_NE(block, nullptr);
  // 100 * 8 = 800 bytes, so index 799 is the last one and shows that zeroing reaches the end of
  // the block.
  EXPECT_EQ(static_cast<uint8_t *>(block)[799], 0);
  // A request for zero bytes still returns a pointer, so callers can read null as failure.
  EXPECT_NE(kest_alloc(handle, 0), nullptr);
  kest_close_all_done(handle);
}

} // namespace
