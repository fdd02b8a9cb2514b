// ELF symbol addition on objects made by llvm-mc: how regular symbols of
// each kind combine, visibility, versions, warning sections, archives that
// pull members only when referenced, the relocation scan hook, shared
// objects, script assignments and the local-binding predicate.

#include "kest/elflink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/archive.h"
#include "kest/elf-strtab.h"
#include "kest/linker.h"
#include "kest_capture.h"
#include "support/hashtab.h"
#include "test_support.h"
#include "vek/vekver.h"

namespace {

// ---------------------------------------------------------------------------
// Callbacks that record each report as one line.

std::vector<std::string> &reports() {
  // Function-local static because the callbacks below are plain functions with no fixture to write
  // to. SetUp empties it, and some tests clear it again midway to look at a single add on its own.
  static std::vector<std::string> lines;
  return lines;
}

// Removes each occurrence of the directory and its slash, so expected texts hold bare names such
// as a.o whatever the temporary path is. The search starts again from the beginning after each
// erase and ends because the text gets shorter every time; the added slash keeps the prefix from
// being empty.
std::string without_directory(std::string text, const std::string &directory) {
  std::string prefix = directory + "/";
  for (size_t at; (at = text.find(prefix)) != std::string::npos;)
    text.erase(at, prefix.size());
  return text;
}

// Records the member and the symbol that caused it to be taken, for example "member f.o s".
// Returning true lets the link go on, and the last parameter, through which another input could be
// handed back, is left untouched.
bool record_add_archive_element(link_context *, kest *member, const char *name, kest **) {
  reports().push_back("member " + base_file_name(member) + " " + name);
  return true;
}
// Keeps the name and the two files, old one first, and drops sections and values. It returns true,
// so a duplicate definition is a report here and not a failed add, which the resolution tests
// depend on.
bool record_multiple_definition(link_context *, const char *name, kest *old_file, kest_section *,
                                uint32_t, kest *new_file, kest_section *, uint32_t) {
  reports().push_back("mdef " + std::string(name) + " " + base_file_name(old_file) + " " +
                      base_file_name(new_file));
  return true;
}
// Each side is written as file:type:size, with the entry type as a plain number. In the expected
// texts 5 goes with a common symbol and 3 with a definition, whose size is given as 0, so "mcom s
// a.o:5:4 b.o:3:0" is a 4-byte common in a.o meeting a definition in b.o.
bool record_multiple_common(link_context *, const char *name, kest *old_file, int old_type,
                            uint32_t old_size, kest *new_file, int new_type, uint32_t new_size) {
  reports().push_back("mcom " + std::string(name) + " " + base_file_name(old_file) + ":" +
                      std::to_string(old_type) + ":" + std::to_string(old_size) + " " +
                      base_file_name(new_file) + ":" + std::to_string(new_type) + ":" +
                      std::to_string(new_size));
  return true;
}
bool record_add_to_set(link_context *, link_hash_entry *, int, kest *, kest_section *, uint32_t) {
  return true;
}
bool record_constructor(link_context *, bool, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
// The symbol name may be null, and a dash stands in for it because building a std::string from a
// null pointer is undefined.
bool record_warning(link_context *, const char *text, const char *name, kest *file, kest_section *,
                    uint32_t) {
  reports().push_back("warn \"" + std::string(text) + "\" " + (name ? name : "-") + " " +
                      base_file_name(file));
  return true;
}
bool record_undefined(link_context *, const char *, kest *, kest_section *, uint32_t, bool) {
  return true;
}
bool record_reloc_overflow(link_context *, link_hash_entry *, const char *, const char *, uint32_t,
                           kest *, kest_section *, uint32_t) {
  return true;
}
bool record_reloc_dangerous(link_context *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
bool record_unattached(link_context *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
// Only notices without a name are recorded; they mark the stages of adding an as-needed library.
// The tests below expect 0 when such an add begins, then 1 if the library was not needed or 2 if
// it was. Notices about a named symbol are dropped.
bool record_notice(link_context *, const char *name, kest *file, kest_section *, uint32_t value) {
  if (!name) reports().push_back("as-needed " + std::to_string(value) + " " + base_file_name(file));
  return true;
}
// Stores the bare format string and does not expand the arguments, so it needs no va_list. Any
// unexpected report still shows up in the recorded lines and makes an exact comparison fail.
void record_report(const char *format, ...) {
  reports().push_back(std::string("report ") + format);
}
bool no_break(kest *, kest_section *, kest_section *, bool new_segment) {
  return new_segment;
}

// The initializers are matched to the members of link_callbacks by position, so their order must
// follow that struct. The compiler cannot catch every swap: record_reloc_dangerous and
// record_unattached have the same signature, and record_report fills three slots in a row.
const link_callbacks recording_callbacks = {
    record_add_archive_element,
    record_multiple_definition,
    record_multiple_common,
    record_add_to_set,
    record_constructor,
    record_warning,
    record_undefined,
    record_reloc_overflow,
    record_reloc_dangerous,
    record_unattached,
    record_notice,
    record_report,
    record_report,
    record_report,
    no_break,
};

// Flattens the lines into one string, such as "member d.o s; mcom s main.o:5:4 d.o:3:0", so a
// single comparison checks content, order and count together. No lines give an empty string, which
// is how the tests state that nothing was reported.
std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &line : lines) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// Lower-case digits without a prefix. A 32-bit value needs at most eight digits and the
// terminator, so the buffer has room to spare.
std::string hex(uint32_t v) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

// The state of an entry in a few words.
std::string describe(const elf_link_entry *e) {
  // The type decides which of the other root fields mean anything, so each case reads only those
  // that belong to its state: the owner of a reference, the section and value of a definition, or
  // the size and alignment of a common.
  const link_hash_entry *r = &e->root;
  switch (r->type) {
  case LH_NEW:
    return "new";
  case LH_UNDEFINED:
    return "undefined by " + base_file_name(r->undef_owner);
  case LH_UNDEFWEAK:
    return "undefweak by " + base_file_name(r->undef_owner);
  case LH_DEFINED:
  case LH_DEFWEAK:
    // Gives file, section and offset, as in "defined b.o:.text:1". The offset often tells two
    // candidates apart, because the test sources put a nop or a byte in front of one of them.
    return std::string(r->type == LH_DEFINED ? "defined " : "defweak ") +
           base_file_name(r->def_section->owner) + ":" + r->def_section->name + ":" +
           hex(r->def_value);
  // The alignment is printed as a power of two, so .comm s,16,16 reads "common 16 align 4" and
  // .comm s,8,8 reads "common 8 align 3".
  case LH_COMMON:
    return "common " + std::to_string(r->common_size) + " align " +
           std::to_string(r->common_info->align_power);
  // Names the target but does not follow it, so a test sees the link itself and describes the
  // target in a separate check.
  case LH_INDIRECT:
    return std::string("indirect to ") + r->link->root.string;
  case LH_WARNING:
    return "warning";
  }
  return "?";
}

// The ELF facts of an entry that the tables below check.
std::string facts(const elf_link_entry *e) {
  // Type and visibility are the raw ELF numbers. Types seen in the tables are 0 for none, 1 for
  // object and 2 for function; visibilities are 0 default, 1 internal, 2 hidden and 3 protected.
  std::string out = "size " + std::to_string(e->size) + " type " + std::to_string(e->elf_type) +
                    " vis " + std::to_string(elf_visibility(e));
  // Flags are appended in this fixed order and only when set, so an expected string must list them
  // in the same order, and a flag that is set unexpectedly breaks the match just as a missing one
  // does.
  if (e->ref_by_regular) out += " ref";
  if (e->ref_by_regular_strong) out += " strong";
  if (e->def_by_regular) out += " def";
  if (e->ref_by_shared) out += " ref_shared";
  if (e->def_by_shared) out += " def_shared";
  if (e->made_local) out += " local";
  // An index of -1 means the entry has no place in the dynamic symbol table.
  if (e->dynamic_index != -1) out += " dyn";
  return out;
}

// ---------------------------------------------------------------------------
// A link into an i386 output, with inputs assembled on demand.

class elflink_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    reports().clear();
    // The process id and the test name keep tests that run at the same time in separate processes
    // out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("elflink_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    // The name of a parameterized test contains a slash, for example
    // entry_state_facts_and_reports/weak_then_strong, so the path can be two new levels deep. That
    // is why the plural form, which also makes the parent, is needed.
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The table goes first because its entries point at sections and files of the inputs. The
    // inputs are then closed in reverse order of opening, and the output last. The null checks
    // cover tests that stop before a link was started.
    if (table_) elf_link_table_free(table_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
      kest_close(*it);
    if (output_) kest_close(output_);
    std::filesystem::remove_all(dir_);
  }

  // Makes the output (an elf32-i386 object like `model`) and its table.
  void start(kest *model) {
    // The model supplies the format of the output, so the first input of a test decides it. The
    // assertions here leave only this function; the caller carries on, and the test is marked as
    // failed.
    output_ = kest_create("out", model);
    ASSERT_NE(output_, nullptr);
    table_ = elf_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    // Every link begins as an executable one with the recording callbacks. Tests of shared or
    // relocatable output therefore change the flags in context_ after the first input has been
    // made and before the first add.
    start_executable_link(context_, &recording_callbacks, table_, output_);
  }

  // True only if the shell command ended with status 0, so a tool that is not installed counts as
  // a failure as well.
  bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

  std::string path(const std::string &name) { return (dir_ / name).string(); }

  // Assembles `source` into `name`.
  void assemble(const std::string &name, const std::string &source) {
    // The assertion needs a void function, which is why this returns nothing. It ends only this
    // helper, so object() still tries to open the file and reports that failure too.
    ASSERT_TRUE(assemble_object(path(name), source)) << name;
  }

  kest *open(const std::string &name, kest_format kind = FORMAT_OBJECT) {
    // Handles keep the name they were opened with.
    const std::string &kept = names_.emplace_back(path(name));
    // The pointer handed over here must outlive the handle, so it points into names_ and not into
    // a temporary string.
    kest *handle = kest_open_read(kept.c_str(), nullptr);
    EXPECT_NE(handle, nullptr) << name;
    if (!handle) return nullptr;
    // The format check identifies the file and has to come before add(), which goes through the
    // target of the handle. A failed check marks the test as failed but still returns the handle,
    // so that TearDown can close it.
    EXPECT_TRUE(kest_check_format(handle, kind)) << name;
    handles_.push_back(handle);
    return handle;
  }

  // Assembles and opens an object; the first one made also starts the link.
  kest *object(const std::string &name, const std::string &source) {
    assemble(name, source);
    kest *handle = open(name);
    // Only the first handle starts a link; once output_ is set, later objects are simply further
    // inputs. Nothing is added to the table here, so a test can open several inputs and then add
    // them in whatever order it wants.
    if (handle && !output_) start(handle);
    return handle;
  }

  // Goes through the target of the input, so the same call serves relocatable objects, archives
  // and shared objects. False means the add failed, with the reason in kest_get_error().
  bool add(kest *input) { return input->target->add_symbols(input, &context_); }

  elf_link_entry *lookup(const char *name) {
    // The first flag is false, so asking for an unknown name yields null and does not create it.
    // The last is false too, so an indirect entry is returned as it stands; that is what lets
    // tests see "indirect to foo@@V1" for the name foo.
    return elf_entry(link_hash_lookup(table_, name, false, false, false));
  }

  std::filesystem::path dir_;
  // A deque does not move its elements when more are added at the end, so the c_str() pointers
  // given to open handles stay valid. In a vector, growth would move short strings along with the
  // characters stored inside them.
  std::deque<std::string> names_;
  std::vector<kest *> handles_;
  // Null until a link has been started, which is the condition object() and its counterparts test.
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_context context_{};
};

// ---------------------------------------------------------------------------
// Regular objects, one after another, all about the symbol "s".

struct resolution_case {
  const char *title;
  // At most three sources, because the test takes the file names from the letters a, b and c.
  std::vector<const char *> sources; // a.o, b.o, c.o in order
  const char *state;                 // describe() of "s"
  const char *facts;                 // facts() of "s"
  // Callback lines come first and error-handler lines after them, joined by "; ". How the two
  // kinds were interleaved in time is therefore not checked.
  const char *reports;               // callbacks and error-handler lines
};

// Sources are shaped so that the winner can be seen. In weak_then_strong a nop moves the strong s
// to offset 1, so "b.o:.text:1" proves that the second definition won. In
// definition_less_aligned_than_the_common one byte stands before s in .data, so its offset 1 gives
// alignment 1 against the 16 asked for by the common. A common counts as a strong regular
// reference but not as a definition, hence "ref strong" without "def" as long as no definition
// follows.
const resolution_case resolution_cases[] = {
    {"weak_then_strong",
     {".weak s\n.text\ns: ret\n", ".globl s\n.text\nnop\ns: ret\n"},
     "defined b.o:.text:1",
     "size 0 type 0 vis 0 def",
     ""},
    {"strong_then_weak_keeps_strong",
     {".globl s\n.text\ns: ret\n", ".weak s\n.text\nnop\ns: ret\n"},
     "defined a.o:.text:0",
     "size 0 type 0 vis 0 def",
     ""},
    {"two_strong_definitions",
     {".globl s\n.text\ns: ret\n", ".globl s\n.text\ns: ret\n"},
     "defined a.o:.text:0",
     "size 0 type 0 vis 0 def",
     "mdef s a.o b.o"},
    {"undefined_weak_reference",
     {".weak s\n.text\ncall s\n"},
     "undefweak by a.o",
     "size 0 type 0 vis 0 ref",
     ""},
    {"strong_reference_after_weak_one",
     {".weak s\n.text\ncall s\n", ".text\ncall s\n"},
     "undefined by b.o",
     "size 0 type 0 vis 0 ref strong",
     ""},
    {"reference_then_typed_definition",
     {".text\ncall s\n", ".globl s\n.type s,@function\n.size s,1\n.text\ns: ret\n"},
     "defined b.o:.text:0",
     "size 1 type 2 vis 0 ref strong def",
     ""},
    {"common_grows_and_takes_the_larger_alignment",
     {".comm s,4,4\n", ".comm s,16,16\n"},
     "common 16 align 4",
     "size 16 type 1 vis 0 ref strong",
     "mcom s a.o:5:4 b.o:5:16"},
    {"common_keeps_its_alignment_against_a_smaller_one",
     {".comm s,8,8\n", ".comm s,8,2\n"},
     "common 8 align 3",
     "size 8 type 1 vis 0 ref strong",
     "mcom s a.o:5:8 b.o:5:8"},
    {"definition_replaces_common",
     {".comm s,4,4\n", ".globl s\n.type s,@object\n.size s,4\n.data\n.p2align 2\ns: .long 1\n"},
     "defined b.o:.data:0",
     "size 4 type 1 vis 0 ref strong def",
     "mcom s a.o:5:4 b.o:3:0"},
    {"definition_less_aligned_than_the_common",
     {".comm s,4,16\n", ".globl s\n.type s,@object\n.size s,4\n.data\n.byte 0\ns: .long 1\n"},
     "defined b.o:.data:1",
     "size 4 type 1 vis 0 ref strong def",
     "mcom s a.o:5:4 b.o:3:0; Warning: alignment 1 of symbol `s' in b.o is smaller than 16 in "
     "a.o"},
    {"common_after_definition_stays_defined",
     {".globl s\n.type s,@object\n.size s,8\n.data\n.p2align 3\ns: .long 1, 2\n", ".comm s,4,4\n"},
     "defined a.o:.data:0",
     "size 8 type 1 vis 0 ref strong def",
     "mcom s a.o:3:0 b.o:5:4"},
    {"hidden_definition_and_protected_reference_stay_hidden",
     {".globl s\n.hidden s\n.text\ns: ret\n", ".protected s\n.text\ncall s\n"},
     "defined a.o:.text:0",
     "size 0 type 0 vis 2 ref strong def",
     ""},
    {"protected_then_internal_becomes_internal",
     {".globl s\n.protected s\n.text\ns: ret\n", ".internal s\n.text\ncall s\n"},
     "defined a.o:.text:0",
     "size 0 type 0 vis 1 ref strong def",
     ""},
    {"default_reference_keeps_protected",
     {".globl s\n.protected s\n.text\ns: ret\n", ".text\ncall s\n"},
     "defined a.o:.text:0",
     "size 0 type 0 vis 3 ref strong def",
     ""},
    {"size_change_of_a_definition_is_reported",
     {".globl s\n.type s,@object\n.size s,4\n.data\ns: .long 1\n",
      ".weak s\n.type s,@object\n.size s,8\n.data\ns: .long 1, 2\n",
      ".globl s\n.type s,@object\n.size s,2\n.data\ns: .short 1\n"},
     "defined a.o:.data:0",
     "size 2 type 1 vis 0 def",
     "mdef s a.o c.o; Warning: size of symbol `s' changed from 4 in a.o to 2 in c.o"},
    {"type_change_of_a_definition_is_reported",
     {".globl s\n.type s,@object\n.data\ns: .long 1\n",
      ".globl s\n.type s,@function\n.text\ns: ret\n"},
     "defined a.o:.data:0",
     "size 0 type 2 vis 0 def",
     "mdef s a.o b.o; Warning: type of symbol `s' changed from 1 to 2 in b.o"},
};

class elf_resolution_test : public elflink_fixture,
                            public ::testing::WithParamInterface<resolution_case> {};

TEST_P(elf_resolution_test, entry_state_facts_and_reports) {
  const resolution_case &c = GetParam();
  // Has to exist before the first add, since size, type and alignment warnings arrive through the
  // error handler and not through the callbacks.
  CaptureErrors capture;
  std::string names = "abc";
  for (size_t i = 0; i < c.sources.size(); i++) {
    kest *input = object(std::string(1, names[i]) + ".o", c.sources[i]);
    ASSERT_NE(input, nullptr);
    // The add must succeed even for the cases with duplicate definitions, because the callbacks
    // return true.
    ASSERT_TRUE(add(input)) << i;
  }
  elf_link_entry *s = lookup("s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(describe(s), c.state);
  // State and facts can come from different inputs. In size_change_of_a_definition_is_reported the
  // entry stays defined in a.o, but its size ends as 2 from the strong definition in c.o, while
  // the 8 of the weak one in b.o leaves no trace. In the type change case the type likewise ends
  // as 2 from b.o.
  EXPECT_EQ(facts(s), c.facts);
  std::vector<std::string> lines = reports();
  std::string handler_text = without_directory(capture.text(), dir_.string());
  // Cuts the captured text at its newlines, so each warning becomes one entry without its line
  // end. With nothing captured the loop does not run, and the callback lines stand alone.
  for (size_t start = 0; start < handler_text.size();) {
    size_t end = handler_text.find('\n', start);
    lines.push_back(handler_text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(joined(lines), c.reports);
}

INSTANTIATE_TEST_SUITE_P(regular_objects, elf_resolution_test,
                         ::testing::ValuesIn(resolution_cases),
                         [](const ::testing::TestParamInfo<resolution_case> &info) {
                           // Becomes the last part of the test name. GoogleTest wants these unique
                           // and made of letters, digits and underscores, which limits what a
                           // title may contain.
                           return std::string(info.param.title);
                         });

TEST_F(elflink_fixture, symbol_vector_maps_global_indexes_to_entries) {
  kest *a = object("a.o", ".globl f, g\n.text\nf: call g\nret\n");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(add(a));
  elf_input_link_data *data = elf_link_data(a);
  ASSERT_NE(data, nullptr);
  // Locals come first (.text's section symbol, maybe more), globals after.
  ASSERT_EQ(data->sym_hash_count, 2u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < data->sym_hash_count; i++) {
    ASSERT_NE(data->sym_hashes[i], nullptr);
    names.push_back(data->sym_hashes[i]->root.root.string);
    // Slot i of the vector belongs to ELF symbol index first_global + i, and elf_global_entry has
    // to undo exactly that shift.
    EXPECT_EQ(elf_global_entry(a, data->first_global + i), data->sym_hashes[i]);
  }
  EXPECT_EQ(joined(names), "f; g");
  // Index 0 is the reserved null symbol of every ELF table and lies below first_global, so it has
  // no entry. The next check takes the other end: with two globals, first_global + 2 is one past
  // the last.
  EXPECT_EQ(elf_global_entry(a, 0), nullptr);
  EXPECT_EQ(elf_global_entry(a, data->first_global + 2), nullptr);
  // Every ELF input is remembered, newest first.
  elf_link_table *htab = elf_hash_table(&context_);
  ASSERT_NE(htab->loaded_list, nullptr);
  EXPECT_EQ(htab->loaded_list->input, a);
}

TEST_F(elflink_fixture, tls_and_plain_definitions_of_one_name_fail) {
  CaptureErrors capture;
  kest *a = object("a.o", ".globl s\n.type s,@tls_object\n.section .tbss,\"awT\",@nobits\ns: "
                          ".zero 4\n");
  // Both inputs define s, one in thread-local storage and one in ordinary data. The two kinds of
  // address cannot stand for each other, so the second add has to fail and not merely report a
  // duplicate.
  kest *b = object("b.o", ".globl s\n.type s,@object\n.data\ns: .long 0\n");
  ASSERT_TRUE(add(a));
  EXPECT_FALSE(add(b));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_EQ(without_directory(capture.text(), dir_.string()),
            "s: TLS definition in a.o section .tbss mismatches non-TLS definition in b.o section "
            ".data\n");
}

TEST_F(elflink_fixture, tls_reference_against_plain_definition_fails) {
  CaptureErrors capture;
  kest *a = object("a.o", ".globl s\n.type s,@object\n.data\ns: .long 0\n");
  // Here s is undefined but typed as TLS, so the mismatch is between a reference and a definition.
  // The expected message names a section only for a.o, since an undefined symbol has none.
  kest *b = object("b.o", ".type s,@tls_object\n.text\nmovl %gs:s@ntpoff, %eax\n");
  ASSERT_TRUE(add(a));
  EXPECT_FALSE(add(b));
  EXPECT_EQ(without_directory(capture.text(), dir_.string()),
            "s: TLS reference in b.o mismatches non-TLS definition in a.o section .data\n");
}

TEST_F(elflink_fixture, warning_section_warns_at_a_reference_and_leaves_the_output) {
  // The part of the section name after ".kiv.warning." is the symbol, and the section contents are
  // the text to show when something refers to it.
  kest *a = object("a.o", ".section .kiv.warning.s,\"\",@progbits\n.ascii \"s is obsolete\"\n"
                          ".globl s\n.text\ns: ret\n");
  kest *b = object("b.o", ".text\ncall s\n");
  ASSERT_TRUE(add(a));
  kest_section *warning = kest_section_by_name(a, ".kiv.warning.s");
  ASSERT_NE(warning, nullptr);
  // The text has been taken over by the time the add returns. Size 0 together with the exclude
  // flag keeps the section out of the output.
  EXPECT_EQ(warning->size, 0u);
  EXPECT_NE(warning->flags & SF_EXCLUDE, 0u);
  ASSERT_TRUE(add(b));
  // Exactly one line, naming b.o: the definition in a.o does not set off the warning, only the
  // later reference does.
  EXPECT_EQ(joined(reports()), "warn \"s is obsolete\" s b.o");
}

TEST_F(elflink_fixture, symver_alias_at_the_same_place_becomes_a_local_link) {
  // The directive gives the same address a second name, so the object holds both foo and foo@V1 at
  // .text offset 0. Being one place under two names is what lets the plain one turn into a link to
  // the versioned one.
  kest *a = object("a.o", ".globl foo\n.text\nfoo: ret\n.symver foo, foo@V1\n");
  ASSERT_TRUE(add(a));
  elf_link_entry *versioned = lookup("foo@V1");
  elf_link_entry *plain = lookup("foo");
  ASSERT_NE(versioned, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(describe(versioned), "defined a.o:.text:0");
  EXPECT_EQ(describe(plain), "indirect to foo@V1");
  EXPECT_TRUE(plain->made_local);
  // Relocations against the plain name reach the versioned entry.
  elf_input_link_data *data = elf_link_data(a);
  // Every global of a.o must reach the versioned entry, including the slot of the plain name. A
  // relocation looks up its symbol through this vector, so a slot still holding the indirect entry
  // would miss the definition.
  for (uint32_t i = 0; i < data->sym_hash_count; i++)
    EXPECT_EQ(data->sym_hashes[i], versioned);
}

TEST_F(elflink_fixture, default_version_defines_the_plain_and_hidden_names) {
  // Two at signs mark the default version. One definition then answers to three names: foo@@V1
  // holds it, while foo and foo@V1 are indirect entries pointing to it.
  kest *a = object("a.o", ".globl impl\n.text\nimpl: ret\n.symver impl, foo@@V1\n");
  kest *b = object("b.o", ".text\ncall foo\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(b));
  elf_link_entry *def = lookup("foo@@V1");
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(describe(def), "defined a.o:.text:0");
  EXPECT_EQ(describe(lookup("foo")), "indirect to foo@@V1");
  EXPECT_EQ(describe(lookup("foo@V1")), "indirect to foo@@V1");
  // b's reference went through the link.
  EXPECT_TRUE(def->ref_by_regular);
  // foo is the only global of b.o, so its slot is the first one. It must hold the target of the
  // link and not the indirect entry.
  EXPECT_EQ(elf_global_entry(b, elf_link_data(b)->first_global), def);
}

// ---------------------------------------------------------------------------
// Archives.

class elf_archive_fixture : public elflink_fixture {
protected:
  // Assembles the members in the order given, which is also their order in the archive, and packs
  // them with llvm-ar. In the flags r inserts, c creates without a message and s writes the symbol
  // map; a capital S leaves the map out.
  kest *archive(const std::string &name,
                const std::vector<std::pair<std::string, std::string>> &members,
                const char *flags = "rcs") {
    std::string objects;
    for (const auto &[member, source] : members) {
      assemble(member, source);
      objects += " '" + path(member) + "'";
    }
    // The archive name is relative to the directory entered first, while the members are given by
    // full path. The single quotes guard the paths against the shell.
    EXPECT_TRUE(
        run("cd '" + dir_.string() + "' && llvm-ar " + flags + " '" + name + "'" + objects));
    return open(name, FORMAT_ARCHIVE);
  }
};

struct archive_case {
  const char *title;
  const char *main_source;
  const char *pulled; // add-archive-element reports
  // An empty string means that s has no entry at all, as opposed to an undefined one.
  const char *result; // describe() of "s"
};

const char member_function[] = ".globl s\n.type s,@function\n.text\ns: ret\n";
// The size of 32 differs on purpose from the 4-byte common it is used against, so pulling this
// member also brings out the size warning.
const char member_data[] =
    ".globl s\n.type s,@object\n.size s,32\n.data\n.p2align 2\ns: .zero 32\n";

// Only a strong undefined reference pulls f.o. A weak one leaves s as "undefweak by main.o", and a
// common stays as it is because the member offers a function and not data. The data case is in
// common_reference_pulls_a_real_data_definition.
const archive_case archive_cases[] = {
    {"strong_reference_pulls", ".text\ncall s\n", "member f.o s", "defined f.o:.text:0"},
    {"no_reference_pulls_nothing", ".text\nnop\n", "", ""},
    {"weak_reference_pulls_nothing", ".weak s\n.text\ncall s\n", "", "undefweak by main.o"},
    {"definition_pulls_nothing", ".globl s\n.text\ns: ret\n", "", "defined main.o:.text:0"},
    {"common_is_not_replaced_by_a_function", ".comm s,4,4\n", "", "common 4 align 2"},
};

class elf_archive_test : public elf_archive_fixture,
                         public ::testing::WithParamInterface<archive_case> {};

TEST_P(elf_archive_test, members_are_pulled_only_for_undefined_references) {
  const archive_case &c = GetParam();
  kest *main_input = object("main.o", c.main_source);
  // other.o defines t, which nothing refers to, so t having no entry at the end proves that
  // members are chosen one by one.
  kest *lib = archive("lib.a", {{"f.o", member_function}, {"other.o", ".globl t\nt: ret\n"}});
  ASSERT_NE(lib, nullptr);
  ASSERT_TRUE(add(main_input));
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(joined(reports()), c.pulled);
  elf_link_entry *s = lookup("s");
  EXPECT_EQ(s ? describe(s) : "", c.result);
  EXPECT_EQ(lookup("t"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(elf_archives, elf_archive_test, ::testing::ValuesIn(archive_cases),
                         [](const ::testing::TestParamInfo<archive_case> &info) {
                           return std::string(info.param.title);
                         });

TEST_F(elf_archive_fixture, common_reference_pulls_a_real_data_definition) {
  CaptureErrors capture;
  kest *main_input = object("main.o", ".comm s,4,4\n");
  kest *lib = archive("lib.a", {{"d.o", member_data}});
  ASSERT_TRUE(add(main_input));
  ASSERT_TRUE(add(lib));
  // The order shows the steps: the common in main.o first causes d.o to be taken, and adding d.o
  // then lets its data definition meet the common.
  EXPECT_EQ(joined(reports()), "member d.o s; mcom s main.o:5:4 d.o:3:0");
  EXPECT_EQ(without_directory(capture.text(), dir_.string()),
            "Warning: size of symbol `s' changed from 4 in main.o to 32 in d.o\n");
  EXPECT_EQ(describe(lookup("s")), "defined d.o:.data:0");
}

TEST_F(elf_archive_fixture, member_needed_by_a_pulled_member_is_taken_in_the_same_search) {
  kest *main_input = object("main.o", ".text\ncall one\n");
  // two stands before one in the archive and its map.
  kest *lib = archive(
      "lib.a", {{"two.o", ".globl two\ntwo: ret\n"}, {"one.o", ".globl one\none: call two\n"}});
  ASSERT_TRUE(add(main_input));
  ASSERT_TRUE(add(lib));
  // The first walk over the map passes two, which nobody has asked for yet, and takes one.o. That
  // member brings a reference to two, so the map has to be walked again within the same add before
  // two.o is found.
  EXPECT_EQ(joined(reports()), "member one.o one; member two.o two");
  // A second search of the same archive takes nothing again.
  reports().clear();
  // one.o and two.o are already in the link, and taking either again would define its symbol
  // twice.
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(joined(reports()), "");
}

TEST_F(elf_archive_fixture, archive_without_map_fails_unless_empty) {
  kest *main_input = object("main.o", ".text\ncall s\n");
  ASSERT_TRUE(add(main_input));
  // The capital S makes an archive with a member but no symbol map, so there is no way to look up
  // which member defines s.
  kest *lib = archive("nomap.a", {{"f.o", member_function}}, "rcS");
  ASSERT_NE(lib, nullptr);
  EXPECT_FALSE(add(lib));
  EXPECT_EQ(kest_get_error(), KERR_NO_ARCHIVE_INDEX);
  // The magic line alone is a valid archive with no members. The absence of a map is accepted
  // there because there is nothing it could list.
  std::ofstream(path("empty.a")) << "!<arch>\n";
  kest *empty = open("empty.a", FORMAT_ARCHIVE);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(add(empty));
}

TEST_F(elf_archive_fixture, archive_lookup_finds_default_versions_by_shorter_names) {
  kest *main_input = object("main.o", ".text\ncall foo\ncall \"bar@V2\"\n");
  ASSERT_TRUE(add(main_input));
  elf_link_entry *foo = lookup("foo");
  elf_link_entry *bar = lookup("bar@V2");
  // The map lists a default version as foo@@V1, but references may be written in shorter forms.
  // The lookup tries these too: foo@@V1 finds the plain foo, and bar@@V2 finds bar@V2. A single at
  // sign, as in foo@V1, is not a default version and must not fall back to foo.
  EXPECT_EQ(elf_archive_lookup(main_input, &context_, "foo@@V1"), foo);
  EXPECT_EQ(elf_archive_lookup(main_input, &context_, "bar@@V2"), bar);
  EXPECT_EQ(elf_archive_lookup(main_input, &context_, "baz@@V1"), nullptr);
  EXPECT_EQ(elf_archive_lookup(main_input, &context_, "foo@V1"), nullptr);
}

// ---------------------------------------------------------------------------
// The relocation scan hook.

struct scan_record {
  std::vector<std::string> sections;
  uint32_t relocations = 0;
};
// Shared state in the manner of reports(), since the hook is a plain function. It is reset by
// use_scanning_table() and not by SetUp.
scan_record &scans() {
  static scan_record record;
  return record;
}

bool record_check_relocs(kest *, link_context *, kest_section *section,
                         const elf_internal_rela *relocs) {
  scans().sections.push_back(section->name);
  scans().relocations += section->reloc_count;
  EXPECT_NE(relocs, nullptr);
  // Pretends that the scan of one specially named section fails, so a test picks the failure
  // through a section name in its source.
  return std::string(section->name) != ".text.fail";
}

// Filled by position, so the order must match elf_link_backend. The relocation scan is the only
// operation supplied and the other operations are null.
const elf_link_backend scanning_backend = {
    record_check_relocs,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    8,
    true,
    false,
};

class scan_fixture : public elflink_fixture {
protected:
  // Replaces the table by one whose back end scans relocations.
  void use_scanning_table() {
    // Call this after the first object, which creates the output and the table replaced here, and
    // before the first add, since entries in the old table are lost with it.
    elf_link_table_free(table_);
    auto *htab = static_cast<elf_link_table *>(calloc(1, sizeof(elf_link_table)));
    // Takes the target id from the back end of the output, so the table still counts as one of the
    // same target and only the operations differ.
    ASSERT_TRUE(elf_link_table_init(htab, output_, elf_new_entry, sizeof(elf_link_entry),
                                    elf_backend_of(output_)->target_id, &scanning_backend));
    table_ = &htab->root;
    // The fixture and the link context each hold a pointer to the table. Both have to be switched,
    // or the context would go on using freed memory.
    context_.symbol_table = table_;
    scans() = {};
  }
};

TEST_F(scan_fixture, sections_with_relocations_are_scanned_once_each) {
  kest *a = object("a.o", ".text\ncall f\ncall g\n.data\n.long f\n.section .rodata\n.long 0\n");
  use_scanning_table();
  ASSERT_TRUE(add(a));
  EXPECT_EQ(joined(scans().sections), ".text; .data");
  // Two calls in .text and one word in .data make 3. .rodata has contents but no relocations, so
  // the hook is not called for it.
  EXPECT_EQ(scans().relocations, 3u);
  // Counting back ends start their references at 0.
  EXPECT_EQ(lookup("f")->got_ref, 0);
  // Kept in memory for the final link.
  kest_section *text = kest_section_by_name(a, ".text");
  EXPECT_NE(elf_section_data_of(text)->relocs, nullptr);
}

TEST_F(scan_fixture, a_failing_scan_fails_the_add) {
  kest *a = object("a.o", ".section .text.fail,\"ax\"\ncall f\n");
  use_scanning_table();
  EXPECT_FALSE(add(a));
}

TEST_F(elflink_fixture, tables_without_a_scan_operation_skip_the_scan) {
  kest *a = object("a.o", ".text\ncall f\n");
  ASSERT_TRUE(add(a));
  EXPECT_EQ(elf_section_data_of(kest_section_by_name(a, ".text"))->relocs, nullptr);
  // Without a back end that counts references the field starts at -1, in contrast to the 0 seen
  // with the scanning table.
  EXPECT_EQ(lookup("f")->got_ref, -1);
}

// ---------------------------------------------------------------------------
// Malformed inputs.

class malformed_fixture : public elflink_fixture {
protected:
  // Counterpart of object() for files described in YAML, which allows contents an assembler would
  // not write, such as an index that points nowhere. The first handle starts the link here as
  // well.
  kest *from_yaml(const std::string &name, const std::string &yaml) {
    EXPECT_TRUE(yaml_to_object(path(name), yaml));
    kest *handle = open(name);
    if (handle && !output_) start(handle);
    return handle;
  }
};

// Ends with a newline so that a Sections or Symbols block can be appended directly.
const char yaml_header[] = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
)";

TEST_F(malformed_fixture, relocation_symbol_index_beyond_the_table_is_refused) {
  kest *a = from_yaml("a.o", std::string(yaml_header) + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 1
        Symbol: 9
        Type: R_386_PC32
Symbols:
  - Name: f
    Binding: STB_GLOBAL
)");
  ASSERT_NE(a, nullptr);
  CaptureErrors capture;
  kest_section *text = kest_section_by_name(a, ".text");
  ASSERT_NE(text, nullptr);
  // Calls the reader directly, without adding the input. The file has two symbols, the null one
  // and f, so the valid indexes are 0 and 1 and the relocation's index 9 is refused as "0x9 >=
  // 0x2".
  EXPECT_EQ(elf_read_link_relocs(a, text, false), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_EQ(without_directory(capture.text(), dir_.string()),
            "a.o: bad reloc symbol index (0x9 >= 0x2) for offset 0x1 in section `.text'\n");
}

TEST_F(malformed_fixture, symbol_name_outside_the_string_table_fails_the_add) {
  kest *a = from_yaml("a.o", std::string(yaml_header) + R"(Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 4
Symbols:
  - Name: f
    StName: 4000
    Section: .text
    Binding: STB_GLOBAL
)");
  ASSERT_NE(a, nullptr);
  CaptureErrors capture;
  EXPECT_FALSE(add(a));
  // Looks for the part of the message that carries the bad offset, so the wording around it may
  // change without breaking the test.
  EXPECT_NE(without_directory(capture.text(), dir_.string()).find("invalid string offset 4000"),
            std::string::npos)
      << without_directory(capture.text(), dir_.string());
}

TEST_F(malformed_fixture, tls_common_goes_to_the_inputs_tcommon) {
  kest *a = from_yaml("a.o", std::string(yaml_header) + R"(Symbols:
  - Name: t
    Type: STT_TLS
    Index: SHN_COMMON
    Value: 4
    Size: 8
    Binding: STB_GLOBAL
)");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(add(a));
  elf_link_entry *t = lookup("t");
  // Must hold before common_info is read, because that field has a meaning only while the entry is
  // common.
  ASSERT_EQ(t->root.type, LH_COMMON);
  kest_section *tcommon = t->root.common_info->common_section;
  EXPECT_EQ(tcommon->owner, a);
  EXPECT_STREQ(tcommon->name, ".tcommon");
  EXPECT_NE(tcommon->flags & SF_TLS, 0u);
  // For a common symbol the ELF value is its alignment, not an address: Value 4 becomes power 2,
  // while Size 8 is kept as the size.
  EXPECT_EQ(t->root.common_info->align_power, 2u);
  EXPECT_EQ(t->size, 8u);
}

struct bad_version_case {
  const char *title;
  // Appended to the end of the YAML, within the entry of f. A section line makes f a definition;
  // with an empty string f has no section and so is a reference, which takes a different check and
  // message.
  const char *symbol; // the dynamic symbol's section line
  const char *message;
};

const bad_version_case bad_version_cases[] = {
    {"definition", "    Section: .text\n", "libv.so: f: invalid version 5 (max 0)\n"},
    {"reference", "", "libv.so: f: invalid needed version 5\n"},
};

class bad_version_test : public malformed_fixture,
                         public ::testing::WithParamInterface<bad_version_case> {};

TEST_P(bad_version_test, version_index_without_a_version_record_is_refused) {
  const bad_version_case &c = GetParam();
  // The version table has one entry per dynamic symbol: 0 for the null symbol and 5 for f. No
  // section defines or requires any version, so 5 refers to nothing, and the message for a
  // definition gives 0 as the maximum.
  kest *lib = from_yaml("libv.so", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_DYN
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Size: 4
  - Name: .gnu.version
    Type: SHT_GNU_versym
    Flags: [ SHF_ALLOC ]
    Entries: [ 0, 5 ]
DynamicSymbols:
  - Name: f
    Type: STT_FUNC
    Binding: STB_GLOBAL
)" + std::string(c.symbol));
  ASSERT_NE(lib, nullptr);
  CaptureErrors capture;
  EXPECT_FALSE(add(lib));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_EQ(without_directory(capture.text(), dir_.string()), c.message);
}

INSTANTIATE_TEST_SUITE_P(shared_versions, bad_version_test, ::testing::ValuesIn(bad_version_cases),
                         [](const ::testing::TestParamInfo<bad_version_case> &info) {
                           return std::string(info.param.title);
                         });

TEST_F(malformed_fixture, symbol_in_a_missing_section_is_absolute) {
  kest *a = from_yaml("a.o", std::string(yaml_header) + R"(Symbols:
  - Name: f
    Index: 77
    Value: 5
    Binding: STB_GLOBAL
)");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(add(a));
  // The file has no section 77. The value 5 is kept and the symbol goes to the absolute section,
  // whose owner is printed as a dash.
  EXPECT_EQ(describe(lookup("f")), "defined -:*ABS*:5");
}

TEST_F(elflink_fixture, non_object_inputs_are_refused) {
  kest *a = object("a.o", ".text\nret\n");
  ASSERT_NE(a, nullptr);
  // Works on a copy so that the real handle keeps its format and can be closed normally in
  // TearDown. The copy is not put in handles_, so nothing is closed twice.
  kest probe = *a;
  probe.format = FORMAT_CORE;
  EXPECT_FALSE(elf_link_add_symbols(&probe, &context_));
  EXPECT_EQ(kest_get_error(), KERR_WRONG_FORMAT);
}

// ---------------------------------------------------------------------------
// Shared objects, made by ld.lld from llvm-mc objects.

class shared_fixture : public elflink_fixture {
protected:
  // Assembles the source and links it with ld.lld under the given soname, which may differ from
  // the file name. When this is the first input, the shared object itself serves as the model for
  // the output.
  kest *shared(const std::string &name, const std::string &source, const std::string &soname) {
    assemble(name + ".o", source);
    EXPECT_TRUE(run("ld.lld -shared -soname " + soname + " '" + path(name + ".o") + "' -o '" +
                    path(name) + "'"));
    kest *handle = open(name);
    if (handle && !output_) start(handle);
    return handle;
  }
};

const char library_source[] = ".globl s, f\n.type s,@object\n.size s,4\n.type f,@function\n"
                              ".data\ns: .long 1\n.text\nf: ret\n";

TEST_F(shared_fixture, regular_definition_beats_an_earlier_shared_one) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  kest *a = object("a.o", ".globl s\n.type s,@object\n.size s,4\n.data\ns: .long 2\n");
  ASSERT_TRUE(add(lib));
  // The entry found here is used again after the second add, so the test also shows that the
  // definition is replaced in place and not by a new entry.
  elf_link_entry *s = lookup("s");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->def_by_shared);
  ASSERT_TRUE(add(a));
  EXPECT_EQ(describe(s), "defined a.o:.data:0");
  // The roles change: the library no longer provides the definition and counts as a reference to
  // s. shared_definition_seen stays set as a record that a library once defined it.
  EXPECT_FALSE(s->def_by_shared);
  EXPECT_TRUE(s->ref_by_shared);
  EXPECT_TRUE(s->shared_definition_seen);
  // Visible to the shared object, so dynamic.
  EXPECT_NE(s->dynamic_index, -1);
  EXPECT_EQ(joined(reports()), "");
}

TEST_F(shared_fixture, shared_definition_does_not_replace_a_regular_one) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  kest *a = object("a.o", ".globl f\n.type f,@function\n.text\nf: ret\ncall s\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(describe(lookup("f")), "defined a.o:.text:0");
  // A name defined both in an object and in a library is not a duplicate definition, so no report
  // may appear.
  EXPECT_EQ(joined(reports()), "");
  // The reference to s is now satisfied by the library and s is dynamic.
  elf_link_entry *s = lookup("s");
  EXPECT_EQ(s->root.type, LH_DEFINED);
  EXPECT_TRUE(s->def_by_shared);
  EXPECT_NE(s->dynamic_index, -1);
  // The library's sections never reach the output.
  EXPECT_EQ(lib->sections, nullptr);
}

TEST_F(shared_fixture, same_soname_twice_is_added_once) {
  kest *first = shared("libx.so", library_source, "libx.so.1");
  // Builds a second file with other names but the same soname, so only the soname can reveal that
  // the library is already in the link.
  assemble("copy.o", library_source);
  ASSERT_TRUE(run("ld.lld -shared -soname libx.so.1 '" + path("copy.o") + "' -o '" +
                  path("libcopy.so") + "'"));
  kest *second = open("libcopy.so");
  ASSERT_TRUE(add(first));
  // Counted between the two adds; an unchanged count shows that the second file entered no names
  // at all. The list of needed libraries must likewise stay at one element.
  uint32_t entries = table_->table.count;
  ASSERT_TRUE(add(second));
  EXPECT_EQ(table_->table.count, entries);
  elf_link_table *htab = elf_hash_table(&context_);
  ASSERT_NE(htab->dt_needed_list, nullptr);
  EXPECT_STREQ(htab->dt_needed_list->name, "libx.so.1");
  EXPECT_EQ(htab->dt_needed_list->next, nullptr);
  EXPECT_STREQ(elf_link_data(first)->needed_name, "libx.so.1");
  EXPECT_EQ(joined(reports()), "");
}

TEST_F(shared_fixture, needed_and_run_path_entries_are_recorded) {
  assemble("dep.o", ".globl d\nd: ret\n");
  ASSERT_TRUE(run("ld.lld -shared -soname libdep.so '" + path("dep.o") + "' -o '" +
                  path("libdep.so") + "'"));
  assemble("top.o", ".globl t\nt: call d@PLT\n");
  // Linking against libdep.so records it as needed by libtop.so. The new-dtags option stores the
  // path as DT_RUNPATH and not as the older DT_RPATH, which is why the test looks in runpath_list.
  ASSERT_TRUE(run("ld.lld -shared -soname libtop.so -rpath /opt/lib --enable-new-dtags '" +
                  path("top.o") + "' '" + path("libdep.so") + "' -o '" + path("libtop.so") + "'"));
  kest *top = open("libtop.so");
  // open() alone does not start a link, so this has to be done by hand before the first add.
  start(top);
  ASSERT_TRUE(add(top));
  elf_link_table *htab = elf_hash_table(&context_);
  ASSERT_NE(htab->needed_list, nullptr);
  EXPECT_STREQ(htab->needed_list->name, "libdep.so");
  EXPECT_EQ(htab->needed_list->by, top);
  ASSERT_NE(htab->runpath_list, nullptr);
  EXPECT_STREQ(htab->runpath_list->name, "/opt/lib");

  // The same names, read without adding the object.
  needed_entry *list = nullptr;
  ASSERT_TRUE(kest_elf_get_kest_needed_list(top, &list));
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->name, "libdep.so");
  EXPECT_EQ(list->next, nullptr);
  kest *dep = open("libdep.so");
  // A library without dependencies is a success with an empty list. The variable still points at
  // the previous result, so the check also proves that it gets overwritten.
  ASSERT_TRUE(kest_elf_get_kest_needed_list(dep, &list));
  EXPECT_EQ(list, nullptr);
}

TEST_F(shared_fixture, shared_input_in_a_relocatable_link_is_refused) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  // Set after the library is made, because that step starts the link. A relocatable output cannot
  // take in a shared object, so the add is refused as an invalid operation.
  context_.emit_relocatable = 1;
  EXPECT_FALSE(add(lib));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
}

TEST_F(shared_fixture, hidden_regular_definition_removes_the_shared_one) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  kest *a = object("a.o", ".globl s\n.hidden s\n.data\ns: .long 3\n");
  ASSERT_TRUE(add(lib));
  ASSERT_TRUE(add(a));
  elf_link_entry *s = lookup("s");
  EXPECT_EQ(describe(s), "defined a.o:.data:0");
  EXPECT_EQ(elf_visibility(s), (uint32_t)STV_HIDDEN);
  EXPECT_FALSE(s->def_by_shared);
  EXPECT_TRUE(s->shared_definition_seen);
  // With default visibility the same meeting makes s dynamic, as in
  // regular_definition_beats_an_earlier_shared_one. Hidden visibility forbids that, so no dynamic
  // index may remain from the library's definition.
  EXPECT_EQ(s->dynamic_index, -1);
}

// Every entry of the table in a few words, in name order.
std::string table_dump(link_hash_table *table) {
  // A sorted map makes the text independent of bucket order, so two dumps are equal exactly when
  // the described entries are.
  std::map<std::string, std::string> lines;
  for (uint32_t b = 0; b < table->table.size; b++)
    for (kest_hash_entry *e = table->table.buckets[b]; e; e = e->chain) {
      // The cast relies on the generic hash entry being the first member, at each level, of the
      // structure that holds it.
      elf_link_entry *entry = reinterpret_cast<elf_link_entry *>(e);
      std::string line = describe(entry) + " " + facts(entry);
      if (entry->root.type == LH_COMMON)
        line += " in " + base_file_name(entry->root.common_info->common_section->owner);
      lines[e->string] = line;
    }
  std::string out;
  for (const auto &[name, line] : lines)
    out += name + ": " + line + "\n";
  // Records only whether the list of undefined symbols is empty, not what is on it.
  return out + "undefs " + std::to_string(table->undefs != nullptr);
}

TEST_F(shared_fixture, unneeded_as_needed_object_leaves_no_trace) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  // Neither g, c nor z is defined by the library, so nothing here needs it. The two commons are in
  // the dump with size, alignment and owner, which shows that these are restored as well.
  kest *a = object("a.o", ".text\ncall g\n.comm c,4,4\n.comm z,2,2\n");
  ASSERT_TRUE(add(a));
  std::string before = table_dump(table_);
  uint32_t entries = table_->table.count;
  // Has to be set between opening the library and adding it, since the add consults it.
  elf_link_data(lib)->needed_class = LIB_AS_NEEDED;
  reports().clear();
  ASSERT_TRUE(add(lib));
  EXPECT_EQ(table_dump(table_), before);
  EXPECT_EQ(table_->table.count, entries);
  EXPECT_EQ(lookup("f"), nullptr);
  elf_link_table *htab = elf_hash_table(&context_);
  EXPECT_EQ(htab->dt_needed_list, nullptr);
  EXPECT_EQ(htab->loaded_list->input, a);
  // The one entry counted is the reserved null symbol at index 0, so no symbol of the library kept
  // a place.
  EXPECT_EQ(htab->dynsym_count, 1u);
  EXPECT_EQ(joined(reports()), "as-needed 0 libx.so; as-needed 1 libx.so");
  // The table still works after the restore.
  kest *b = object("b.o", ".globl f\n.text\nf: ret\n");
  ASSERT_TRUE(add(b));
  // The library's own f is gone without a trace, so this definition meets no earlier one.
  EXPECT_EQ(describe(lookup("f")), "defined b.o:.text:0");
}

TEST_F(shared_fixture, one_reference_makes_an_as_needed_object_needed) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  kest *a = object("a.o", ".text\ncall f\n");
  ASSERT_TRUE(add(a));
  elf_link_data(lib)->needed_class = LIB_AS_NEEDED;
  reports().clear();
  ASSERT_TRUE(add(lib));
  // The final 2 in place of 1 is the whole difference from the unneeded case: the reference to f
  // in a.o was answered by the library, so its symbols are kept.
  EXPECT_EQ(joined(reports()), "as-needed 0 libx.so; as-needed 2 libx.so");
  elf_link_table *htab = elf_hash_table(&context_);
  ASSERT_NE(htab->dt_needed_list, nullptr);
  EXPECT_STREQ(htab->dt_needed_list->name, "libx.so.1");
  EXPECT_EQ(htab->loaded_list->input, lib);
  elf_link_entry *f = lookup("f");
  EXPECT_TRUE(f->def_by_shared);
  EXPECT_NE(f->dynamic_index, -1);
  // Once the library has proved to be needed, the mark is dropped and it counts as an ordinary
  // one.
  EXPECT_EQ(elf_link_data(lib)->needed_class & LIB_AS_NEEDED, 0u);
}

TEST_F(shared_fixture, weak_data_alias_gets_its_strong_definition) {
  kest *lib = shared("libw.so",
                     ".globl s\n.weak w\n.type s,@object\n.type w,@object\n.size s,4\n.size w,4\n"
                     ".data\ns:\nw: .long 1\n.globl other\n.type other,@object\nother: .long 2\n",
                     "libw.so");
  kest *a = object("a.o", ".text\nmovl w, %eax\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  elf_link_entry *w = lookup("w"), *s = lookup("s");
  ASSERT_NE(w, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(w->strong_alias, s);
  // Both become dynamic together.
  EXPECT_NE(w->dynamic_index, -1);
  // a.o refers only to w. s has to follow it into the dynamic table because both names stand for
  // the same data, and a copy made for one must serve the other.
  EXPECT_NE(s->dynamic_index, -1);
  EXPECT_EQ(lookup("other")->dynamic_index, -1);
}

TEST_F(shared_fixture, default_version_of_a_shared_object_answers_plain_references) {
  // Exports f under version V1 and hides everything else, so the library offers f@@V1 as its
  // default version.
  std::ofstream(path("v.map")) << "V1 { global: f; local: *; };\n";
  assemble("v.o", ".globl f\n.type f,@function\n.text\nf: ret\n");
  ASSERT_TRUE(run("ld.lld -shared -soname libv.so --version-script '" + path("v.map") + "' '" +
                  path("v.o") + "' -o '" + path("libv.so") + "'"));
  kest *lib = open("libv.so");
  start(lib);
  kest *a = object("a.o", ".text\ncall f\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  elf_link_entry *versioned = lookup("f@@V1");
  ASSERT_NE(versioned, nullptr);
  // The address is chosen by ld.lld and so is read back from the entry; what this line really
  // checks is the state, the file and the section.
  EXPECT_EQ(describe(versioned), "defined libv.so:.text:" + hex(versioned->root.def_value));
  EXPECT_TRUE(versioned->def_by_shared);
  EXPECT_NE(versioned->version_ref.def, nullptr);
  EXPECT_EQ(describe(lookup("f")), "indirect to f@@V1");
  // The regular reference reached the versioned definition.
  EXPECT_TRUE(versioned->ref_by_regular);
  EXPECT_NE(versioned->dynamic_index, -1);
}

TEST_F(shared_fixture, common_meeting_larger_shared_data_grows_and_takes_its_alignment) {
  kest *lib =
      shared("libc16.so", ".globl s\n.type s,@object\n.size s,16\n.bss\n.p2align 4\ns: .zero 16\n",
             "libc16.so");
  kest *a = object("a.o", ".comm s,4,4\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  elf_link_entry *s = lookup("s");
  ASSERT_EQ(s->root.type, LH_COMMON);
  // The common of 4 bytes aligned to 4 meets 16 bytes aligned to 16. It stays common but takes the
  // larger size and alignment, giving 16 and power 4. The report shows the library's side with
  // type 5 as well, so its definition is treated as a common here.
  EXPECT_EQ(s->root.common_size, 16u);
  EXPECT_EQ(s->size, 16u);
  EXPECT_EQ(s->root.common_info->align_power, 4u);
  EXPECT_EQ(joined(reports()), "mcom s a.o:5:4 libc16.so:5:16");
}

TEST_F(shared_fixture, indirect_function_of_a_shared_object_is_a_function) {
  kest *lib =
      shared("libi.so", ".globl f\n.type f,@gnu_indirect_function\n.text\nf: ret\n", "libi.so");
  kest *a = object("a.o", ".text\ncall f\n");
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  // The resolver of such a symbol is run by the dynamic linker, so for a link against the library
  // it is an ordinary function.
  EXPECT_EQ(lookup("f")->elf_type, STT_FUNC);
}

TEST_F(shared_fixture, hidden_common_after_a_referenced_shared_definition) {
  kest *lib = shared("libx.so", library_source, "libx.so.1");
  kest *a = object("a.o", ".text\nmovl s, %eax\n");
  // The order of adds matters: s is first undefined, then defined by the library, and last a
  // hidden common that the library may not satisfy. The entry therefore leaves the defined state
  // again.
  kest *b = object("b.o", ".hidden s\n.comm s,4,4\n");
  CaptureErrors capture;
  ASSERT_TRUE(add(a));
  ASSERT_TRUE(add(lib));
  ASSERT_TRUE(add(b));
  elf_link_entry *s = lookup("s");
  EXPECT_EQ(describe(s), "common 4 align 2");
  EXPECT_EQ(elf_visibility(s), (uint32_t)STV_HIDDEN);
  EXPECT_FALSE(s->def_by_shared);
  // The undefined list is still a list.
  uint32_t length = 0;
  // The limit makes a list that has become circular fail the check below and not hang the test. It
  // can happen if an entry is put on the list a second time while it is still there.
  for (link_hash_entry *e = table_->undefs; e && length < 100; e = e->next_undef)
    length++;
  EXPECT_LT(length, 100u);
  EXPECT_EQ(capture.text(), "");
}

// The host's i386 C library, when it is installed: real version tables,
// weak aliases and a large archive map.
class host_library_fixture : public elflink_fixture {
protected:
  // Returns null when the file is not installed, and the caller skips its test. The format is left
  // to the caller, since one test opens a shared object and the other an archive. The names passed
  // in are string literals, so they need no place in names_.
  kest *open_host(const char *file) {
    if (!std::filesystem::exists(file)) return nullptr;
    kest *handle = kest_open_read(file, nullptr);
    EXPECT_NE(handle, nullptr);
    if (handle) handles_.push_back(handle);
    return handle;
  }
};

TEST_F(host_library_fixture, shared_c_library_answers_versioned_references) {
  // Made before the library is looked for, so the output is modelled on an i386 object and not on
  // whatever the host provides.
  kest *main_input = object("main.o", ".text\ncall printf\nmovl environ, %eax\n");
  kest *libc = open_host("/usr/lib32/libc.so.6");
  if (!libc) GTEST_SKIP() << "no i386 C library";
  ASSERT_TRUE(kest_check_format(libc, FORMAT_OBJECT));
  CaptureErrors capture;
  ASSERT_TRUE(add(main_input));
  ASSERT_TRUE(add(libc));
  EXPECT_EQ(capture.text(), "");
  elf_link_entry *printf_entry = lookup("printf@@GLIBC_2.0");
  ASSERT_NE(printf_entry, nullptr);
  EXPECT_TRUE(printf_entry->def_by_shared);
  EXPECT_TRUE(printf_entry->ref_by_regular);
  EXPECT_NE(printf_entry->dynamic_index, -1);
  EXPECT_EQ(describe(lookup("printf")), "indirect to printf@@GLIBC_2.0");
  // environ is a weak alias of __environ: both become dynamic.
  elf_link_entry *environ_entry = lookup("environ@@GLIBC_2.0");
  ASSERT_NE(environ_entry, nullptr);
  ASSERT_NE(environ_entry->strong_alias, nullptr);
  EXPECT_NE(environ_entry->dynamic_index, -1);
  EXPECT_NE(environ_entry->strong_alias->dynamic_index, -1);
  EXPECT_STREQ(elf_link_data(libc)->needed_name, "libc.so.6");
}

TEST_F(host_library_fixture, static_c_library_pulls_what_printf_needs) {
  kest *main_input = object("main.o", ".text\ncall printf\n");
  kest *libc = open_host("/usr/lib32/libc.a");
  if (!libc) GTEST_SKIP() << "no i386 C library";
  ASSERT_TRUE(kest_check_format(libc, FORMAT_ARCHIVE));
  CaptureErrors capture;
  ASSERT_TRUE(add(main_input));
  ASSERT_TRUE(add(libc));
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(lookup("printf")->root.type, LH_DEFINED);
  // Only a lower bound, since the exact set of members depends on the installed library. The first
  // one is fixed, because printf is the only reference at the start.
  EXPECT_GT(reports().size(), 10u);
  EXPECT_EQ(reports().front(), "member printf.o printf");
}

// ---------------------------------------------------------------------------
// Script assignments.

TEST_F(elflink_fixture, script_assignments) {
  kest *a = object("a.o", ".text\ncall end_of_text\ncall hidden_mark\n");
  ASSERT_TRUE(add(a));
  // A provided symbol nobody mentions is not created.
  EXPECT_TRUE(kest_elf_record_link_assignment(output_, &context_, "unused", true, false));
  EXPECT_EQ(lookup("unused"), nullptr);
  // A plain assignment creates its symbol.
  EXPECT_TRUE(kest_elf_record_link_assignment(output_, &context_, "fresh", false, false));
  ASSERT_NE(lookup("fresh"), nullptr);
  EXPECT_TRUE(lookup("fresh")->def_by_regular);
  // A referenced one stops being undefined.
  EXPECT_TRUE(kest_elf_record_link_assignment(output_, &context_, "end_of_text", true, false));
  elf_link_entry *end = lookup("end_of_text");
  // The entry leaves the undefined state for the new one, and def_by_regular is what marks it as
  // defined. Its place on the list of undefined symbols has to go too, which the loop below
  // checks.
  EXPECT_EQ(end->root.type, LH_NEW);
  EXPECT_TRUE(end->def_by_regular);
  for (link_hash_entry *e = table_->undefs; e; e = e->next_undef)
    EXPECT_NE(e, &end->root);
  // PROVIDE_HIDDEN hides it.
  EXPECT_TRUE(kest_elf_record_link_assignment(output_, &context_, "hidden_mark", true, true));
  elf_link_entry *mark = lookup("hidden_mark");
  EXPECT_EQ(elf_visibility(mark), (uint32_t)STV_HIDDEN);
  // Hiding makes the symbol local to the output, so it gets no dynamic index even though a.o
  // refers to it.
  EXPECT_TRUE(mark->made_local);
  EXPECT_EQ(mark->dynamic_index, -1);
}

TEST_F(elflink_fixture, shared_output_exports_definitions_but_never_hidden_ones) {
  kest *a = object("a.o", ".globl g, h, u\n.hidden h\n.text\ng: ret\nh: ret\ncall u\n");
  // The first object has already started an executable link, so the flags are turned round here,
  // before the add that reads them.
  context_.build_shared = 1;
  context_.build_executable = 0;
  ASSERT_TRUE(add(a));
  EXPECT_NE(lookup("g")->dynamic_index, -1);
  // u is undefined, yet a shared output needs it in the dynamic table so that another module can
  // supply it at run time.
  EXPECT_NE(lookup("u")->dynamic_index, -1);
  elf_link_entry *h = lookup("h");
  EXPECT_EQ(h->dynamic_index, -1);
  EXPECT_TRUE(h->made_local);
  EXPECT_TRUE(elf_symbol_binds_locally(h, &context_, false));
  EXPECT_FALSE(elf_symbol_binds_locally(lookup("g"), &context_, false));
}

TEST_F(elflink_fixture, script_assignment_in_a_shared_link_is_exported) {
  kest *a = object("a.o", ".text\nret\n");
  ASSERT_NE(a, nullptr);
  context_.build_shared = 1;
  context_.build_executable = 0;
  ASSERT_TRUE(kest_elf_record_link_assignment(output_, &context_, "__start_x", false, false));
  elf_link_entry *e = lookup("__start_x");
  // Index 0 is reserved for the null symbol, so the first exported name gets 1 and the count
  // becomes 2.
  EXPECT_EQ(e->dynamic_index, 1);
  EXPECT_EQ(elf_hash_table(&context_)->dynsym_count, 2u);
}

// ---------------------------------------------------------------------------
// Dynamic export, hiding and copying references.

TEST_F(elflink_fixture, export_hide_and_copy_refs) {
  kest *a = object("a.o", ".text\ncall x\ncall y\ncall \"p@V1\"\n");
  ASSERT_TRUE(add(a));
  elf_link_table *htab = elf_hash_table(&context_);
  elf_link_entry *x = lookup("x"), *y = lookup("y"), *p = lookup("p@V1");
  ASSERT_TRUE(elf_export_dynamic_symbol(&context_, x));
  ASSERT_TRUE(elf_export_dynamic_symbol(&context_, p));
  EXPECT_EQ(x->dynamic_index, 1);
  EXPECT_EQ(p->dynamic_index, 2);
  // The null symbol, x and p make three.
  EXPECT_EQ(htab->dynsym_count, 3u);
  // The version suffix never reaches .dynstr: "p" shares the index of a
  // plain "p".
  EXPECT_EQ(strtab_add(htab->dynstr, "p", false), (int64_t)p->dynstr_offset);
  // Exporting twice changes nothing.
  ASSERT_TRUE(elf_export_dynamic_symbol(&context_, x));
  EXPECT_EQ(htab->dynsym_count, 3u);

  // An indirect source hands its dynamic index and references over.
  y->root.type = LH_INDIRECT;
  y->root.link = &x->root;
  // The state is set by hand: 7 is an arbitrary number that is easy to recognize, and x is reset
  // to -1 so that it has no index of its own when the copy is made.
  y->dynamic_index = 7;
  y->direct_ref = 1;
  x->dynamic_index = -1;
  elf_copy_entry_refs(&context_, x, y);
  EXPECT_EQ(x->dynamic_index, 7);
  // The index is moved and not duplicated, so two entries do not claim the same place in the
  // dynamic table.
  EXPECT_EQ(y->dynamic_index, -1);
  EXPECT_TRUE(x->direct_ref);

  x->plt_needed = 1;
  x->plt_ref = 3;
  // With the last argument true the entry is forced local: it loses its dynamic index, and the PLT
  // request and its count of 3 are dropped, since a local call needs no PLT slot.
  elf_hide_entry(&context_, x, true);
  EXPECT_EQ(x->dynamic_index, -1);
  EXPECT_TRUE(x->made_local);
  EXPECT_FALSE(x->plt_needed);
  EXPECT_EQ(x->plt_ref, -1);

  // Hidden definitions stay local.
  elf_link_entry *h = elf_entry(link_hash_lookup(table_, "h", true, true, false));
  h->root.type = LH_DEFINED;
  h->root.def_section = &kest_abs_section;
  h->st_other = STV_HIDDEN;
  // Exporting a hidden definition counts as a success. The call makes the symbol local and assigns
  // no index, so callers need not test the visibility first.
  ASSERT_TRUE(elf_export_dynamic_symbol(&context_, h));
  EXPECT_EQ(h->dynamic_index, -1);
  EXPECT_TRUE(h->made_local);
}

TEST_F(elflink_fixture, dynamic_list_names_the_symbols_that_stay_preemptible) {
  kest *a = object("a.o", ".globl foo, bar, obj\n.type obj,@object\n.text\nfoo: ret\nbar: ret\n"
                          ".data\nobj: .long 0\n");
  ASSERT_NE(a, nullptr);
  dynamic_list list{};
  list.head.list = new_version_pattern(nullptr, "foo", nullptr, false);
  finish_pattern_head(&list.head);
  list.match = match_version_pattern;
  context_.dynamic_list_tree = &list;
  context_.dynamic_list_in_use = 1;
  context_.dynamic_list_data_syms = 1;
  context_.build_shared = 1;
  context_.build_executable = 0;
  ASSERT_TRUE(add(a));
  elf_link_entry *foo = lookup("foo"), *bar = lookup("bar"), *obj = lookup("obj");
  EXPECT_TRUE(foo->listed_dynamic);
  EXPECT_FALSE(bar->listed_dynamic);
  EXPECT_TRUE(obj->listed_dynamic);
  context_.dynamic_list_tree = nullptr;
  prime_table_delete(list.head.exact_table);
  // Everything a shared output defines is dynamic, but only listed
  // symbols may be preempted.
  EXPECT_NE(foo->dynamic_index, -1);
  EXPECT_NE(bar->dynamic_index, -1);
  EXPECT_FALSE(elf_symbol_binds_locally(foo, &context_, false));
  EXPECT_TRUE(elf_symbol_binds_locally(bar, &context_, false));
  EXPECT_FALSE(elf_symbol_binds_locally(obj, &context_, false));
}

TEST_F(elflink_fixture, following_links_ends_even_on_a_loop) {
  kest *a = object("a.o", ".text\nret\n");
  ASSERT_NE(a, nullptr);
  elf_link_entry *x = elf_entry(link_hash_lookup(table_, "x", true, true, false));
  elf_link_entry *y = elf_entry(link_hash_lookup(table_, "y", true, true, false));
  elf_link_entry *z = elf_entry(link_hash_lookup(table_, "z", true, true, false));
  z->root.type = LH_DEFINED;
  z->root.def_section = &kest_abs_section;
  x->root.type = LH_INDIRECT;
  x->root.link = &y->root;
  y->root.type = LH_WARNING;
  y->root.link = &z->root;
  // The chain passes through both kinds of link: x is indirect to y, y is a warning entry for z,
  // and z is a real definition.
  EXPECT_EQ(elf_real_entry(x), z);
  y->root.type = LH_INDIRECT;
  y->root.link = &x->root;
  elf_link_entry *end = elf_real_entry(x);
  // On a loop there is no right answer, so either entry will do. What the test demands is that the
  // call returns.
  EXPECT_TRUE(end == x || end == y);
}

// ---------------------------------------------------------------------------
// Local binding.

struct binding_case {
  const char *title;
  uint8_t visibility;
  uint8_t type;
  bool def_by_regular;
  bool has_dynamic_index;
  bool build_executable;
  bool bind_locally;
  // Passed straight to the predicate. It separates a call to a protected function, which may bind
  // locally, from taking its address, which may not.
  bool protected_functions_local;
  bool expected;
};

// Rows come in near pairs that differ in one condition. The two protected function rows differ
// only in the last flag: an executable may use its own PLT entry as the address of the function,
// so an address cannot be settled locally, while a call can go straight to the definition.
const binding_case binding_cases[] = {
    {"hidden_binds_locally", STV_HIDDEN, STT_OBJECT, false, true, false, false, false, true},
    {"undefined_default_does_not", STV_DEFAULT, STT_OBJECT, false, true, false, false, false,
     false},
    {"defined_in_executable", STV_DEFAULT, STT_OBJECT, true, true, true, false, false, true},
    {"defined_not_dynamic", STV_DEFAULT, STT_OBJECT, true, false, false, false, false, true},
    {"dynamic_default_in_shared", STV_DEFAULT, STT_OBJECT, true, true, false, false, false, false},
    {"symbolic_shared", STV_DEFAULT, STT_OBJECT, true, true, false, true, false, true},
    {"protected_data", STV_PROTECTED, STT_OBJECT, true, true, false, false, false, true},
    {"protected_function_address", STV_PROTECTED, STT_FUNC, true, true, false, false, false, false},
    {"protected_function_call", STV_PROTECTED, STT_FUNC, true, true, false, false, true, true},
};

class elf_binding_test : public elflink_fixture,
                         public ::testing::WithParamInterface<binding_case> {};

TEST_P(elf_binding_test, binds_locally) {
  const binding_case &c = GetParam();
  // The object is there only to start the link and to lend its .text section; it is not added. The
  // entry under test is then built by hand, so each row controls exactly the fields that the
  // predicate reads.
  kest *a = object("a.o", ".text\nret\n");
  ASSERT_NE(a, nullptr);
  context_.build_executable = c.build_executable;
  context_.build_shared = !c.build_executable;
  context_.bind_locally = c.bind_locally;
  elf_link_entry *e = elf_entry(link_hash_lookup(table_, "e", true, true, false));
  e->root.type = c.def_by_regular ? LH_DEFINED : LH_UNDEFINED;
  // A defined entry needs a section, and using one that belongs to a real input keeps it in the
  // form a link would have produced.
  if (c.def_by_regular) e->root.def_section = kest_section_by_name(a, ".text");
  e->def_by_regular = c.def_by_regular;
  e->st_other = c.visibility;
  e->elf_type = c.type;
  e->dynamic_index = c.has_dynamic_index ? 1 : -1;
  EXPECT_EQ(elf_symbol_binds_locally(e, &context_, c.protected_functions_local), c.expected);
}

INSTANTIATE_TEST_SUITE_P(predicate, elf_binding_test, ::testing::ValuesIn(binding_cases),
                         [](const ::testing::TestParamInfo<binding_case> &info) {
                           return std::string(info.param.title);
                         });

TEST_F(elflink_fixture, local_symbols_and_unique_bindings) {
  kest *a = object("a.o", ".text\nret\n");
  ASSERT_NE(a, nullptr);
  // A null entry stands for a local symbol of an input, which has no place in the table and
  // therefore binds locally.
  EXPECT_TRUE(elf_symbol_binds_locally(nullptr, &context_, false));
  elf_link_entry *e = elf_entry(link_hash_lookup(table_, "e", true, true, false));
  context_.bind_locally = 1;
  EXPECT_TRUE(elf_symbolic_binding(e, &context_));
  e->unique_binding = 1;
  // A unique binding overrides the request to bind locally, because such a symbol must be one and
  // the same across the whole process.
  EXPECT_FALSE(elf_symbolic_binding(e, &context_));
  context_.bind_locally = 0;
  context_.dynamic_list_in_use = 1;
  e->unique_binding = 0;
  // With a dynamic list in use, symbols that are not on it bind within the output. Being listed
  // turns that around, as the last check shows.
  EXPECT_TRUE(elf_symbolic_binding(e, &context_));
  e->listed_dynamic = 1;
  EXPECT_FALSE(elf_symbolic_binding(e, &context_));
}

} // namespace
