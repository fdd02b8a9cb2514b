// Generic symbol resolution: the action table through sequences of symbol
// additions and the reports they make, indirect and warning chains, the
// archive-member search on real archives, link-once sections, moving
// symbols out of removed output sections, and data link orders.

#include "kest/linker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/archive.h"
#include "kest/reloc.h"
#include "kest_capture.h"
#include "tests/unit/test_support.h"

namespace {

// ---------------------------------------------------------------------------
// A callback table that writes every report as one line.

std::vector<std::string> &reports() {
  // One list serves all the tests in the process, so SetUp clears it. A test that checks several
  // stages clears it between them as well.
  static std::vector<std::string> lines;
  return lines;
}

std::string file_name(const kest *file) {
  // A null file becomes "-". The standard sections have no owner, which is why a definition in the
  // absolute section is written "-:*ABS*:10".
  return file != nullptr ? file->file_name : "-";
}

std::string section_name(const kest_section *section) {
  return section != nullptr ? section->name : "-";
}

// What the callbacks answer; a test sets it to false to see the addition stop.
bool &answer() {
  // Returned by reference so a test can assign to it. SetUp sets it back to true, because a false
  // left over from one test would stop the additions of the next.
  static bool value = true;
  return value;
}

std::string hex(uint32_t v) {
  char buffer[16];
  // Prints without a prefix. The specs read by add() are hexadecimal too, so "a com 10" means 16
  // bytes and comes back as 10.
  snprintf(buffer, sizeof buffer, "%x", v);
  return buffer;
}

bool record_add_archive_element(link_context *, kest *member, const char *name, kest **) {
  reports().push_back("member " + file_name(member) + " " + name);
  return answer();
}
// Writes the old definition before the new one, each as file:section:value, as in "mdef s
// a.o:.text:4 b.o:.text:8".
bool record_multiple_definition(link_context *, const char *name, kest *old_file,
                                kest_section *old_section, uint32_t old_value, kest *new_file,
                                kest_section *new_section, uint32_t new_value) {
  reports().push_back("mdef " + std::string(name) + " " + file_name(old_file) + ":" +
                      section_name(old_section) + ":" + hex(old_value) + " " + file_name(new_file) +
                      ":" + section_name(new_section) + ":" + hex(new_value));
  return answer();
}
bool record_multiple_common(link_context *, const char *name, kest *old_file, int old_type,
                            uint32_t old_size, kest *new_file, int new_type, uint32_t new_size) {
  reports().push_back("mcom " + std::string(name) + " " + file_name(old_file) + ":" +
                      std::to_string(old_type) + ":" + hex(old_size) + " " + file_name(new_file) +
                      ":" + std::to_string(new_type) + ":" + hex(new_size));
  return answer();
}
bool record_add_to_set(link_context *, link_hash_entry *set, int code, kest *file,
                       kest_section *section, uint32_t value) {
  reports().push_back("set " + std::string(set->root.string) + " " + std::to_string(code) + " " +
                      file_name(file) + ":" + section_name(section) + ":" + hex(value));
  return answer();
}
bool record_constructor(link_context *, bool is_constructor, const char *name, kest *file,
                        kest_section *section, uint32_t value) {
  reports().push_back(std::string(is_constructor ? "ctor " : "dtor ") + name + " " +
                      file_name(file) + ":" + section_name(section) + ":" + hex(value));
  return answer();
}
bool record_warning(link_context *, const char *text, const char *name, kest *file,
                    kest_section *section, uint32_t) {
  // The name can be null and is then written as "-". The address is left out, so the expected
  // lines say nothing about it.
  reports().push_back("warn \"" + std::string(text) + "\" " + (name ? name : "-") + " " +
                      file_name(file) + " " + section_name(section));
  return answer();
}
bool record_undefined(link_context *, const char *name, kest *, kest_section *, uint32_t, bool) {
  reports().push_back("undef " + std::string(name));
  return answer();
}
bool record_reloc_overflow(link_context *, link_hash_entry *, const char *name,
                           const char *reloc_name, uint32_t addend, kest *, kest_section *,
                           uint32_t) {
  reports().push_back("overflow " + std::string(name) + " " + reloc_name + " " + hex(addend));
  return answer();
}
bool record_reloc_dangerous(link_context *, const char *message, kest *, kest_section *, uint32_t) {
  reports().push_back("dangerous " + std::string(message));
  return answer();
}
bool record_unattached(link_context *, const char *name, kest *, kest_section *, uint32_t) {
  reports().push_back("unattached " + std::string(name));
  return answer();
}
bool record_notice(link_context *, const char *name, kest *file, kest_section *section,
                   uint32_t value) {
  reports().push_back("notice " + std::string(name ? name : "-") + " " + file_name(file) + ":" +
                      section_name(section) + ":" + hex(value));
  return answer();
}
// Records only the format string. The arguments are never read, so a report line shows the
// conversion marks instead of their values.
void record_report(const char *format, ...) {
  reports().push_back(std::string("report ") + format);
}
// Passes the new_segment argument straight back and adds no break of its own. It makes no report.
bool no_break(kest *, kest_section *, kest_section *, bool new_segment) {
  return new_segment;
}

// The entries are matched to the members by position, so they must stay in the order in which
// link_callbacks declares them. The three variadic report slots share one function.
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

std::string joined() {
  std::string out;
  for (const std::string &line : reports()) {
    if (!out.empty()) out += "; ";
    out += line;
  }
  return out;
}

// ---------------------------------------------------------------------------
// A link with three inputs a.o, b.o and c.o, each with a ".text" section.

class resolve_fixture : public ::testing::Test {
protected:
  // The reports and the answer are static, so they are reset first. The callbacks, table and
  // output are then put into a zeroed context, which leaves every option off until a test sets it.
  void SetUp() override {
    reports().clear();
    answer() = true;
    output_ = kest_create("out", nullptr);
    ASSERT_NE(output_, nullptr);
    table_ = generic_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    context_ = {};
    context_.callback_table = &recording_callbacks;
    context_.symbol_table = table_;
    context_.output_file = output_;
    for (const char *name : {"a.o", "b.o", "c.o"}) {
      kest *input = kest_create(name, nullptr);
      ASSERT_NE(input, nullptr);
      // The section has no flags. Link-once and output tests therefore make sections of their own
      // or set the fields they need.
      ASSERT_NE(kest_make_section(input, ".text"), nullptr);
      inputs_[name[0]] = input;
    }
  }
  void TearDown() override {
    // The table was created from output_, so it is freed while that handle is still open. The
    // inputs follow and the output goes last.
    generic_link_table_free(table_);
    for (auto &[letter, input] : inputs_)
      kest_close(input);
    kest_close(output_);
  }

  kest *input(char letter) { return inputs_.at(letter); }

  // One addition: "<file> <kind> [value] [string]" where kind is one of
  // und, undweak, def, defweak, abs, com, ind, warn, set.
  bool add(const char *name, const std::string &spec, bool collect = false) {
    char file = spec[0];
    char kind[16] = {};
    unsigned value = 0;
    char string[64] = {};
    // Parsing starts after the file letter and the space. The value is hexadecimal, and a string
    // can follow only after a value, which is why indirect symbols are written "ind 0 t". The
    // widths 15 and 63 leave room for the terminator in each buffer.
    sscanf(spec.c_str() + 2, "%15s %x %63s", kind, &value, string);
    kest *in = input(file);
    kest_section *text = kest_section_by_name(in, ".text");
    // The default is a global in the file's own ".text", which is exactly the kind "def". The
    // branches below change only what differs from that.
    uint32_t flags = SYM_GLOBAL;
    kest_section *section = text;
    const std::string k = kind;
    if (k == "und") {
      // A reference is recognised by its section, not by a flag, so the flags are 0.
      flags = 0, section = &kest_und_section;
    } else if (k == "undweak") {
      flags = SYM_WEAK, section = &kest_und_section;
    } else if (k == "defweak") {
      flags = SYM_WEAK;
    } else if (k == "abs") {
      section = &kest_abs_section;
    } else if (k == "com") {
      section = &kest_com_section;
    } else if (k == "ind") {
      flags = SYM_INDIRECT, section = &kest_ind_section;
    } else if (k == "warn") {
      flags = SYM_WARNING;
    } else if (k == "set") {
      flags = SYM_CONSTRUCTOR;
    } else {
      // An unknown kind fails the test but does not stop it: the symbol is still added, as a plain
      // definition.
      EXPECT_EQ(k, "def");
    }
    link_hash_entry *entry = nullptr;
    return _kest_generic_link_add_one_symbol(&context_, in, name, flags, section, value,
                                             string[0] ? string : nullptr, true, collect, &entry);
  }

  link_hash_entry *lookup(const char *name, bool follow = false) {
    // Never creates an entry, so null means the name has not entered the table. Without follow,
    // the caller sees the indirect or warning entry itself and not the symbol behind it.
    return link_hash_lookup(table_, name, false, false, follow);
  }

  bool listed(const link_hash_entry *entry) {
    // Walks the list from its head. Looking at next_undef of the entry alone would not do, because
    // an entry that is referenced but not listed points to itself there.
    for (link_hash_entry *e = table_->undefs; e != nullptr; e = e->next_undef)
      if (e == entry) return true;
    return false;
  }

  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_context context_{};
  std::map<char, kest *> inputs_;
};

// A short description of an entry: its type and what matters of it.
std::string describe(const link_hash_entry *e) {
  // An indirect entry is described by the name of its target only, so this also ends for entries
  // in a loop. A warning entry is followed and described together with the symbol it covers.
  switch (e->type) {
  case LH_NEW:
    return "new";
  case LH_UNDEFINED:
    return "undefined by " + file_name(e->undef_owner);
  case LH_UNDEFWEAK:
    return "undefweak by " + file_name(e->undef_owner);
  case LH_DEFINED:
  case LH_DEFWEAK:
    return std::string(e->type == LH_DEFINED ? "defined " : "defweak ") +
           file_name(e->def_section->owner) + ":" + e->def_section->name + ":" + hex(e->def_value);
  case LH_COMMON:
    return "common " + hex(e->common_size) + " align " +
           std::to_string(e->common_info->align_power) + " in " +
           file_name(e->common_info->common_section->owner) + ":" +
           e->common_info->common_section->name;
  case LH_INDIRECT:
    return std::string("indirect to ") + e->link->root.string;
  case LH_WARNING:
    // Once issued, a warning no longer has its text while its entry remains, and the result then
    // begins with an empty pair of quotes.
    return std::string("warning \"") + (e->warning ? e->warning : "") + "\" on " +
           describe(e->link);
  }
  return "?";
}

struct resolution_case {
  std::vector<const char *> steps; // additions of the symbol "s"
  const char *state;               // describe() of the entry "s" afterwards
  const char *reports;             // the reports of the last step
};

// The common rows show the size rule: the larger size wins, and the new file becomes the owner
// only if its symbol is larger. The alignment power is taken from the size, rounded down and at
// most 4: size 8 gives 3, size 6 gives 2, and both 0x10 and 0x40 give 4. The warning rows show
// that a symbol already referenced is warned about at once and gets no warning entry, while an
// unreferenced one keeps the text for later.
const resolution_case resolution_cases[] = {
    // References.
    {{"a und"}, "undefined by a.o", ""},
    {{"a undweak"}, "undefweak by a.o", ""},
    {{"a und", "b und"}, "undefined by a.o", ""},
    {{"a undweak", "b und"}, "undefined by b.o", ""},
    {{"a und", "b undweak"}, "undefined by a.o", ""},
    {{"a def 4", "b und"}, "defined a.o:.text:4", ""},
    // Definitions.
    {{"a und", "b def 8"}, "defined b.o:.text:8", ""},
    {{"a undweak", "b defweak 8"}, "defweak b.o:.text:8", ""},
    {{"a def 4", "b def 8"}, "defined a.o:.text:4", "mdef s a.o:.text:4 b.o:.text:8"},
    {{"a abs 10", "b abs 10"}, "defined -:*ABS*:10", ""},
    {{"a abs 10", "b abs 11"}, "defined -:*ABS*:10", "mdef s -:*ABS*:10 b.o:*ABS*:11"},
    {{"a defweak 4", "b def 8"}, "defined b.o:.text:8", ""},
    {{"a def 4", "b defweak 8"}, "defined a.o:.text:4", ""},
    {{"a defweak 4", "b defweak 8"}, "defweak a.o:.text:4", ""},
    // Common symbols.
    {{"a com 4"}, "common 4 align 2 in a.o:COMMON", ""},
    {{"a com 4", "b com 8"}, "common 8 align 3 in b.o:COMMON", "mcom s a.o:5:4 b.o:5:8"},
    {{"a com 8", "b com 4"}, "common 8 align 3 in a.o:COMMON", "mcom s a.o:5:8 b.o:5:4"},
    {{"a com 10", "b com 40"}, "common 40 align 4 in b.o:COMMON", "mcom s a.o:5:10 b.o:5:40"},
    {{"a com 4", "b def 8"}, "defined b.o:.text:8", "mcom s a.o:5:4 b.o:3:0"},
    {{"a def 8", "b com 4"}, "defined a.o:.text:8", "mcom s a.o:3:0 b.o:5:4"},
    {{"a defweak 8", "b com 4"}, "common 4 align 2 in b.o:COMMON", ""},
    {{"a und", "b com 6"}, "common 6 align 2 in b.o:COMMON", ""},
    {{"a com 4", "b und"}, "common 4 align 2 in a.o:COMMON", ""},
    // Indirect symbols.
    {{"a ind 0 t"}, "indirect to t", ""},
    {{"a def 4", "b ind 0 t"}, "defined a.o:.text:4", "mdef s a.o:.text:4 b.o:*IND*:0"},
    {{"a defweak 4", "b ind 0 t"}, "indirect to t", ""},
    {{"a ind 0 t", "b ind 0 t"}, "indirect to t", ""},
    {{"a ind 0 t", "b ind 0 u"}, "indirect to t", "mdef s -:*IND*:0 b.o:*IND*:0"},
    {{"a com 4", "b ind 0 t"}, "indirect to t", "mcom s a.o:5:4 b.o:6:0"},
    // Warnings.
    {{"a warn 0 careful"}, "warning \"careful\" on new", ""},
    {{"a und", "b warn 0 careful"}, "undefined by a.o", "warn \"careful\" s a.o -"},
    {{"a def 4", "b warn 0 careful"}, "warning \"careful\" on defined a.o:.text:4", ""},
    {{"a def 4", "c und", "b warn 0 careful"}, "defined a.o:.text:4", "warn \"careful\" s a.o -"},
    {{"a warn 0 careful", "b def 4"}, "warning \"careful\" on defined b.o:.text:4", ""},
    {{"a warn 0 careful", "b und"}, "warning \"\" on undefined by b.o", "warn \"careful\" s b.o -"},
    {{"a warn 0 careful", "b und", "c und"}, "warning \"\" on undefined by b.o", ""},
    // Set elements.
    {{"a set 4"}, "new", "set s 455 a.o:.text:4"},
    {{"a def 4", "b set 8"}, "defined a.o:.text:4", "set s 455 b.o:.text:8"},
};

class resolution_test : public resolve_fixture,
                        public ::testing::WithParamInterface<resolution_case> {};

TEST_P(resolution_test, state_and_reports) {
  const resolution_case &c = GetParam();
  for (const char *step : c.steps) {
    // Clearing before each step leaves only the reports of the last step to compare, as the table
    // expects.
    reports().clear();
    ASSERT_TRUE(add("s", step)) << step;
  }
  // Looked up without follow, so an indirect or warning entry is described as such and not as its
  // target.
  link_hash_entry *entry = lookup("s");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(describe(entry), c.state);
  EXPECT_EQ(joined(), c.reports);
}

INSTANTIATE_TEST_SUITE_P(action_table, resolution_test, ::testing::ValuesIn(resolution_cases),
                         [](const auto &info) {
                           std::string steps;
                           for (const char *step : info.param.steps)
                             steps += std::string(step) + " then ";
                           return case_name(info.index, {steps});
                         });

TEST_F(resolve_fixture, permitted_multiple_definitions_keep_the_first_silently) {
  // With this option the second definition is dropped without a call to the multiple-definition
  // callback, and the first keeps its section and value.
  context_.permit_multiple_defs = 1;
  ASSERT_TRUE(add("s", "a def 4"));
  ASSERT_TRUE(add("s", "b def 8"));
  EXPECT_EQ(describe(lookup("s")), "defined a.o:.text:4");
  EXPECT_EQ(joined(), "");
}

TEST_F(resolve_fixture, a_callback_that_answers_false_stops_the_addition) {
  ASSERT_TRUE(add("s", "a def 4"));
  answer() = false;
  // The report is still made, because it is the callback itself that answers false. The addition
  // then fails without any retry.
  EXPECT_FALSE(add("s", "b def 8"));
  EXPECT_EQ(joined(), "mdef s a.o:.text:4 b.o:.text:8");
}

TEST_F(resolve_fixture, undefined_list_holds_references_and_commons) {
  ASSERT_TRUE(add("u", "a und"));
  ASSERT_TRUE(add("w", "a undweak"));
  ASSERT_TRUE(add("c", "a com 4"));
  ASSERT_TRUE(add("d", "a def 4"));
  EXPECT_TRUE(listed(lookup("u")));
  // Weak references stay off the list, and the archive search works from that list, so they pull
  // in no members. Common symbols are on it because a member may still define them or hold a
  // larger size.
  EXPECT_FALSE(listed(lookup("w")));
  EXPECT_TRUE(listed(lookup("c")));
  EXPECT_FALSE(listed(lookup("d")));
  // A reference to a definition marks it referenced without listing it.
  ASSERT_TRUE(add("d", "b und"));
  // An entry whose next_undef points to itself is marked as referenced without being on the list.
  // A loop that followed next_undef from such an entry would not end, so walks must begin at
  // undefs.
  EXPECT_EQ(lookup("d")->next_undef, lookup("d"));
  EXPECT_FALSE(listed(lookup("d")));
}

TEST_F(resolve_fixture, indirect_target_is_referenced_and_definitions_pass_through) {
  ASSERT_TRUE(add("s", "a und"));
  ASSERT_TRUE(add("s", "b ind 0 t"));
  // Making s indirect passes its reference on to t, so t enters the table as undefined and is
  // listed for the archive search. The file that made the link, b.o, is named as the one that
  // needs it.
  EXPECT_EQ(describe(lookup("t")), "undefined by b.o");
  EXPECT_TRUE(listed(lookup("t")));
  // A later reference to s reaches t; a definition of t resolves both.
  ASSERT_TRUE(add("t", "c def 4"));
  EXPECT_EQ(describe(lookup("s", true)), "defined c.o:.text:4");
}

TEST_F(resolve_fixture, indirect_symbol_to_itself_through_another_is_a_loop) {
  CaptureErrors errors;
  ASSERT_TRUE(add("b", "a ind 0 a"));
  // The first link runs from b to a. This one would run from a back to b, so it is refused before
  // either name can be followed in a circle.
  EXPECT_FALSE(add("a", "b ind 0 b"));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_EQ(errors.text(), "b.o: indirect symbol `a' to `b' is a loop\n");
}

TEST_F(resolve_fixture, indirect_symbol_to_itself_is_a_loop) {
  CaptureErrors errors;
  EXPECT_FALSE(add("me", "a ind 0 me"));
  EXPECT_EQ(errors.text(), "a.o: indirect symbol `me' to `me' is a loop\n");
  // The entry exists because the name was entered before the loop was noticed, but its type is
  // still LH_NEW: the failed addition changed nothing else.
  EXPECT_EQ(lookup("me")->type, LH_NEW);
}

TEST_F(resolve_fixture, longer_indirect_loops_are_refused_when_made) {
  CaptureErrors errors;
  ASSERT_TRUE(add("x", "a ind 0 y"));
  ASSERT_TRUE(add("y", "a ind 0 z"));
  // The chain already runs from x through y to z. Comparing z only with its direct target x would
  // miss this loop; the whole chain has to be followed.
  EXPECT_FALSE(add("z", "b ind 0 x"));
  EXPECT_EQ(errors.text(), "b.o: indirect symbol `z' to `x' is a loop\n");
  // The refused link left z as it was: a reference still ends.
  ASSERT_TRUE(add("x", "c und"));
  // A reference to x ends at z, which became undefined when a.o made y indirect to it. The later
  // reference from c.o does not replace a.o as its owner.
  EXPECT_EQ(describe(lookup("x", true)), "undefined by a.o");
}

TEST_F(resolve_fixture, a_loop_made_outside_is_reported_not_followed) {
  CaptureErrors errors;
  ASSERT_TRUE(add("p", "a und"));
  ASSERT_TRUE(add("q", "a und"));
  // Another part of the object layer linked the two entries both ways.
  link_hash_entry *p = lookup("p");
  link_hash_entry *q = lookup("q");
  // The fields are written by hand because adding these links in the normal way would be refused.
  // The undefined-list links of both entries are left as they are.
  p->type = LH_INDIRECT, p->link = q, p->warning = nullptr;
  q->type = LH_INDIRECT, q->link = p, q->warning = nullptr;
  EXPECT_FALSE(add("p", "b und"));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_NE(errors.text().find("is a loop"), std::string::npos);
  // A following lookup answers null for a loop, the same as for an unknown name. Callers that
  // follow links must therefore be ready for null even when the name exists. The next line shows
  // that a new link into the loop is refused as well.
  EXPECT_EQ(link_hash_lookup(table_, "p", false, false, true), nullptr);
  EXPECT_FALSE(add("r", "b ind 0 p"));
}

TEST_F(resolve_fixture, warning_is_issued_once_at_the_first_later_reference) {
  ASSERT_TRUE(add("s", "a def 4"));
  // Nothing has referred to s yet, so the warning is stored in front of the definition and not
  // issued. The next reference issues it and uses up the text, which keeps the one after it
  // silent.
  ASSERT_TRUE(add("s", "b warn 0 careful"));
  EXPECT_EQ(joined(), "");
  ASSERT_TRUE(add("s", "c und"));
  EXPECT_EQ(joined(), "warn \"careful\" s c.o -");
  reports().clear();
  ASSERT_TRUE(add("s", "a und"));
  EXPECT_EQ(joined(), "");
  // Lookups with follow pass the warning entry.
  EXPECT_EQ(describe(lookup("s", true)), "defined a.o:.text:4");
}

TEST_F(resolve_fixture, constructors_are_recognised_by_name_when_collecting) {
  ASSERT_TRUE(add("_GLOBAL_$I$foo", "a def 4", true));
  ASSERT_TRUE(add("__GLOBAL_.D.bar", "a def 8", true));
  ASSERT_TRUE(add("_GLOBAL_$I.baz", "a def 8", true));
  ASSERT_TRUE(add("GLOBAL_$I$plain", "a def 8", true));
  ASSERT_TRUE(add("_GLOBAL_$I$quiet", "a def 8", false));
  EXPECT_EQ(joined(), "ctor _GLOBAL_$I$foo a.o:.text:4; dtor __GLOBAL_.D.bar a.o:.text:8");
}

TEST_F(resolve_fixture, notices_for_traced_names_and_all_names) {
  kest_hash_table traced;
  ASSERT_TRUE(hash_table_init(&traced, hash_new_entry, sizeof(kest_hash_entry)));
  // Being present in the table is all that counts, so the entry is created and its contents are
  // not touched.
  ASSERT_NE(hash_lookup(&traced, "t", true, false), nullptr);
  context_.traced_symbols = &traced;
  ASSERT_TRUE(add("t", "a def 4"));
  ASSERT_TRUE(add("s", "a def 4"));
  EXPECT_EQ(joined(), "notice t a.o:.text:4");
  reports().clear();
  context_.report_all_notices = 1;
  ASSERT_TRUE(add("s", "b und"));
  EXPECT_EQ(joined(), "notice s b.o:*UND*:0");
  // The table is a local variable while the context belongs to the fixture, so the pointer is
  // removed before the table is freed.
  context_.traced_symbols = nullptr;
  hash_table_free(&traced);
}

TEST_F(resolve_fixture, wrapped_references_go_to_the_wrapper) {
  kest_hash_table wrapped;
  ASSERT_TRUE(hash_table_init(&wrapped, hash_new_entry, sizeof(kest_hash_entry)));
  ASSERT_NE(hash_lookup(&wrapped, "f", true, false), nullptr);
  context_.wrapped_symbols = &wrapped;
  // With f wrapped, a reference to f becomes one to __wrap_f, and a reference to __real_f becomes
  // one to f. Definitions are not redirected, so the f from b.o satisfies what a.o asked for as
  // __real_f, and __wrap_f stays undefined.
  ASSERT_TRUE(add("f", "a und"));
  ASSERT_TRUE(add("__real_f", "a und"));
  ASSERT_TRUE(add("f", "b def 4"));
  EXPECT_EQ(describe(lookup("__wrap_f")), "undefined by a.o");
  EXPECT_EQ(describe(lookup("f")), "defined b.o:.text:4");
  context_.wrapped_symbols = nullptr;
  hash_table_free(&wrapped);
}

TEST_F(resolve_fixture, symbol_lists_pair_indirect_and_warning_symbols_with_the_next) {
  kest *in = input('c');
  kest_section *text = kest_section_by_name(in, ".text");
  // The order matters here. An indirect symbol takes the next symbol as its target, and a warning
  // symbol takes the next one as its subject, its own name being the text. Moving an entry
  // therefore changes what the one before it means.
  kest_symbol symbols[] = {
      {in, "local", 0, SYM_LOCAL, text, {}},
      {in, "alias", 0, SYM_INDIRECT | SYM_GLOBAL, &kest_ind_section, {}},
      {in, "real", 0, 0, &kest_und_section, {}},
      {in, "do not call", 0, SYM_WARNING, text, {}},
      {in, "risky", 0, 0, &kest_und_section, {}},
      {in, "buffer", 8, SYM_GLOBAL, &kest_com_section, {}},
      {in, "table", 0, SYM_CONSTRUCTOR, text, {}},
      {in, "dangling", 0, SYM_INDIRECT, &kest_ind_section, {}},
  };
  // One slot more than there are symbols, so the list ends with a null.
  kest_symbol *table[std::size(symbols) + 1] = {};
  for (size_t i = 0; i < std::size(symbols); i++)
    table[i] = &symbols[i];
  in->output_symbols = table;
  in->symbol_count = uint32_t(std::size(symbols)) - 1; // without "dangling"
  context_.output_file = in;                           // same target: input symbols recorded
  ASSERT_TRUE(generic_add_symbols(in, &context_));

  EXPECT_EQ(lookup("local"), nullptr);
  // Locals get no table entry, and a null user_data says so. For a global the same field leads
  // from the input symbol to its entry.
  EXPECT_EQ(symbols[0].user_data.pointer, nullptr);
  EXPECT_EQ(describe(lookup("alias")), "indirect to real");
  EXPECT_EQ(describe(lookup("real")), "undefined by c.o");
  EXPECT_EQ(symbols[1].user_data.pointer, lookup("alias"));
  // The name after a warning symbol only says what the warning is about.
  EXPECT_EQ(describe(lookup("risky")), "warning \"do not call\" on new");
  EXPECT_EQ(lookup("do not call"), nullptr);
  EXPECT_EQ(describe(lookup("buffer")), "common 8 align 3 in c.o:COMMON");
  EXPECT_TRUE(symbols[5].flags & SYM_OLD_COMMON);
  // The cast relies on this table's entries being generic_link_entry objects that begin with a
  // link_hash_entry. That holds because the table was made by generic_link_table_create.
  EXPECT_EQ(reinterpret_cast<generic_link_entry *>(lookup("buffer"))->input_symbol, &symbols[5]);
  // The set element made no entry of its own.
  EXPECT_EQ(symbols[6].user_data.pointer, nullptr);
  EXPECT_EQ(joined(), "set table 455 c.o:.text:0");

  // An indirect symbol with nothing after it names no target.
  reports().clear();
  // Slot 7 is "dangling" and the slot after it is the null at the end. With a count of 1 there is
  // no following symbol to name a target, so the whole call fails.
  in->output_symbols = table + 7;
  in->symbol_count = 1;
  EXPECT_FALSE(generic_add_symbols(in, &context_));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  // The symbols and their table are local to this test, so they are detached before TearDown
  // closes the input.
  in->output_symbols = nullptr;
  in->symbol_count = 0;
}

// ---------------------------------------------------------------------------
// The archive-member search on archives made by llvm-ar from llvm-mc
// objects.

class archive_search : public resolve_fixture {
protected:
  void SetUp() override {
    resolve_fixture::SetUp();
    // The process id and the test name are part of the path, so test processes running at the same
    // time do not overwrite each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("linker_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The archives are closed before the directory that holds their files is removed.
    for (kest *archive : archives_)
      kest_close(archive);
    resolve_fixture::TearDown();
    std::filesystem::remove_all(dir_);
  }

  // Assembles each (name, source) pair and packs the objects into `archive`
  // in the order given.
  kest *make_archive(const std::string &archive,
                     const std::vector<std::pair<std::string, std::string>> &members,
                     const char *ar_flags = "rcs") {
    std::string objects;
    for (const auto &[name, source] : members) {
      // The stream is a temporary that is closed at the end of this statement, so the assembler
      // sees the complete source. Both llvm-mc and llvm-ar must be on the path, or the checks of
      // the command status fail.
      std::ofstream(dir_ / (name + ".s")) << source;
      std::string command = "cd '" + dir_.string() + "' && llvm-mc -triple=i386 -filetype=obj " +
                            name + ".s -o " + name;
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
      objects += " " + name;
    }
    std::string command =
        "cd '" + dir_.string() + "' && llvm-ar " + ar_flags + " " + archive + objects;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    kest *handle = kest_open_read((dir_ / archive).c_str(), nullptr);
    EXPECT_NE(handle, nullptr);
    if (handle == nullptr) return nullptr;
    // The format has to be recognised before the handle can be used as an archive. A failure here
    // is recorded, but the handle is still kept in the list so that TearDown closes it.
    EXPECT_TRUE(kest_check_format(handle, FORMAT_ARCHIVE));
    archives_.push_back(handle);
    return handle;
  }

  std::filesystem::path dir_;
  std::vector<kest *> archives_;
};

// The call makes m1 need two, so taking m1 creates work for the same search.
const char member_one[] = ".globl one\none:\n call two\n";
const char member_two[] = ".globl two\ntwo:\n ret\n";
const char member_three[] = ".globl three\nthree:\n ret\n";
// The size of 32 bytes is written as 20 in descriptions. The power 4 shown there comes from the
// size, as in the common rows of the resolution table; the alignment in this directive is 4 bytes,
// which would be power 2.
const char member_common[] = ".comm shared_buffer,32,4\n.globl other\nother:\n ret\n";

TEST_F(archive_search, members_that_define_undefined_symbols_are_pulled_in) {
  kest *archive =
      make_archive("lib.a", {{"m1.o", member_one}, {"m2.o", member_two}, {"m3.o", member_three}});
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("one", "a und"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  // m1 brings a reference to two, which the same search satisfies from m2.
  EXPECT_EQ(joined(), "member m1.o one; member m2.o two");
  link_hash_entry *one = lookup("one");
  ASSERT_EQ(one->type, LH_DEFINED);
  EXPECT_EQ(file_name(one->def_section->owner), "m1.o");
  EXPECT_EQ(lookup("two")->type, LH_DEFINED);
  EXPECT_EQ(lookup("three"), nullptr);
  // A second search of the same archive takes nothing twice.
  reports().clear();
  // Only three is new, so only m3 is reported. If m1 or m2 were added again, their symbols would
  // also be reported as multiple definitions.
  ASSERT_TRUE(add("three", "a und"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  EXPECT_EQ(joined(), "member m3.o three");
  // The walk dropped the entries resolved before it from the undefined list;
  // they stay referenced, so a warning for one of them is issued at once.
  for (link_hash_entry *e = table_->undefs; e != nullptr; e = e->next_undef)
    EXPECT_TRUE(e->type == LH_UNDEFINED || e == table_->undefs_tail) << e->root.string;
  // Resolved entries leave the list during the walk, except that the tail may stay, since
  // undefs_tail still refers to it. This is why the loop above accepts a resolved entry only at
  // the tail.
  EXPECT_FALSE(listed(lookup("one")));
  reports().clear();
  ASSERT_TRUE(add("one", "b warn 0 obsolete"));
  EXPECT_EQ(joined(), "warn \"obsolete\" one m1.o -");
}

TEST_F(archive_search, a_later_member_needed_by_an_earlier_one_is_taken_in_the_same_search) {
  // m2 stands first in the archive and in its index; m1 needs it.
  kest *archive = make_archive("lib.a", {{"m2.o", member_two}, {"m1.o", member_one}});
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("one", "a und"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  // One pass in index order would go by two before anything needs it. The member m2 is found only
  // because the search goes on after m1 has added its reference.
  EXPECT_EQ(joined(), "member m1.o one; member m2.o two");
}

TEST_F(archive_search, a_member_passed_over_is_examined_again_after_another_is_taken) {
  // M is examined for the common y and not needed; N then brings a
  // reference to x, which only M defines.
  kest *archive = make_archive(
      "lib.a", {{"M.o", ".comm y,8,4\n.globl x\nx:\n ret\n"}, {"N.o", ".globl n\nn:\n call x\n"}});
  ASSERT_NE(archive, nullptr);
  // A common symbol is on the undefined list, so M is examined for y. M has only a common y too,
  // which is no reason to take the member, but its size of 8 replaces the 4 in the entry.
  ASSERT_TRUE(add("y", "a com 4"));
  ASSERT_TRUE(add("n", "a und"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  // The element test grew y to M's size before M was taken.
  EXPECT_EQ(joined(), "member N.o n; member M.o x; mcom y a.o:5:8 M.o:5:8");
  EXPECT_EQ(lookup("x")->type, LH_DEFINED);
}

TEST_F(archive_search, a_common_symbol_turns_a_reference_into_common_without_the_member) {
  kest *archive = make_archive("lib.a", {{"c.o", member_common}});
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("shared_buffer", "a und"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  EXPECT_EQ(joined(), "");
  // The reference has an owner, a.o, and the common symbol is placed in that file. The member is
  // not taken, so its other symbols never reach the table.
  EXPECT_EQ(describe(lookup("shared_buffer")), "common 20 align 4 in a.o:COMMON");
  EXPECT_EQ(lookup("other"), nullptr);
}

TEST_F(archive_search, a_common_symbol_satisfies_a_name_asked_for_from_outside) {
  kest *archive = make_archive("lib.a", {{"c.o", member_common}});
  ASSERT_NE(archive, nullptr);
  // As -u does: undefined, no owner.
  link_hash_entry *entry = link_hash_lookup(table_, "shared_buffer", true, false, false);
  ASSERT_NE(entry, nullptr);
  entry->type = LH_UNDEFINED;
  // Without an owner there is no file in which the common symbol could be placed, so the search
  // takes the member instead. In the previous test the owner a.o made that unnecessary.
  entry->undef_owner = nullptr;
  // Setting the type is not enough: the archive search works from the undefined list, so the entry
  // has to be put on it.
  link_add_undef(table_, entry);
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  EXPECT_EQ(joined(), "member c.o shared_buffer");
  // The member's symbols are part of the link.
  EXPECT_EQ(describe(lookup("shared_buffer")), "common 20 align 4 in c.o:COMMON");
  EXPECT_EQ(lookup("other")->type, LH_DEFINED);
}

TEST_F(archive_search, weak_references_pull_nothing) {
  kest *archive = make_archive("lib.a", {{"m3.o", member_three}});
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("three", "a undweak"));
  ASSERT_TRUE(generic_add_symbols(archive, &context_));
  EXPECT_EQ(joined(), "");
  EXPECT_EQ(lookup("three")->type, LH_UNDEFWEAK);
}

TEST_F(archive_search, an_archive_without_index_fails_unless_empty) {
  // The capital S tells the archiver to leave out the index that "rcs" would write. The search
  // needs the index to find members by symbol, so it fails even though m3.o defines the name.
  kest *archive = make_archive("noindex.a", {{"m3.o", member_three}}, "rcS");
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("three", "a und"));
  EXPECT_FALSE(generic_add_symbols(archive, &context_));
  EXPECT_EQ(kest_get_error(), KERR_NO_ARCHIVE_INDEX);
  EXPECT_STREQ(kest_error_message(kest_get_error()), "Archive has no index; run ranlib to add one");

  // The eight magic bytes alone form a valid archive without members. It has no index either, but
  // there is nothing to find, so adding it succeeds while three stays undefined.
  std::ofstream(dir_ / "empty.a") << "!<arch>\n";
  kest *empty = kest_open_read((dir_ / "empty.a").c_str(), nullptr);
  ASSERT_NE(empty, nullptr);
  archives_.push_back(empty);
  ASSERT_TRUE(kest_check_format(empty, FORMAT_ARCHIVE));
  EXPECT_TRUE(generic_add_symbols(empty, &context_));
}

TEST_F(archive_search, a_false_answer_from_the_archive_callback_stops_the_search) {
  kest *archive = make_archive("lib.a", {{"m3.o", member_three}});
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(add("three", "a und"));
  // Set only after the reference has been added, so the archive callback is the one that gives the
  // false answer.
  answer() = false;
  EXPECT_FALSE(generic_add_symbols(archive, &context_));
}

// ---------------------------------------------------------------------------
// Link-once sections.

struct link_once_case {
  uint32_t duplicates; // SF_DUP_* of the later sections
  uint32_t second_size;
  const char *reports;
};

// The first copy has size 4. The same-contents row differs in size already, so it gives the size
// message. One-only reports a duplicate even when the sizes are equal, and discard stays silent
// even when they differ.
const link_once_case link_once_cases[] = {
    {SF_DUP_SAME_SIZE, 8, "b.o: warning: duplicate section `.linkonce.t.f' has different size\n"},
    {SF_DUP_SAME_SIZE, 4, ""},
    {SF_DUP_SAME_CONTENTS, 8,
     "b.o: warning: duplicate section `.linkonce.t.f' has different size\n"},
    {SF_DUP_ONE_ONLY, 4, "b.o: warning: ignoring duplicate section `.linkonce.t.f'\n"},
    {SF_DUP_DISCARD, 8, ""},
};

class link_once_test : public resolve_fixture,
                       public ::testing::WithParamInterface<link_once_case> {
protected:
  void SetUp() override {
    resolve_fixture::SetUp();
    // The table takes no handle or context, so it is shared by the process. Each test creates and
    // frees it, or sections of closed inputs would still be remembered in the next one.
    ASSERT_TRUE(kest_section_already_linked_table_init());
  }
  void TearDown() override {
    kest_section_already_linked_table_free();
    resolve_fixture::TearDown();
  }
  kest_section *make(char file, uint32_t flags, uint32_t size) {
    kest_section *section = kest_make_section(input(file), ".linkonce.t.f");
    // The flags are assigned, not added, so each section has exactly the link-once set plus what
    // the caller passes.
    section->flags = SF_ALLOC | SF_CODE | SF_LINK_ONCE | flags;
    section->size = size;
    return section;
  }
};

TEST_P(link_once_test, later_copies_are_discarded_with_their_report) {
  const link_once_case &c = GetParam();
  CaptureErrors errors;
  kest_section *first = make('a', c.duplicates, 4);
  kest_section *second = make('b', c.duplicates, c.second_size);
  // False means that the section is kept, true that an earlier copy stands for it. The order of
  // the two calls therefore decides which one survives.
  EXPECT_FALSE(generic_section_already_linked(input('a'), first, &context_));
  EXPECT_TRUE(generic_section_already_linked(input('b'), second, &context_));
  EXPECT_EQ(errors.text(), c.reports);
  EXPECT_EQ(first->output_section, nullptr);
  // A dropped copy is marked by having the absolute section as its output section. The kept one
  // still has none, since it has yet to be placed. kept_section leads from the dropped copy to the
  // one that replaces it.
  EXPECT_EQ(second->output_section, &kest_abs_section);
  EXPECT_EQ(second->kept_section, first);
}

INSTANTIATE_TEST_SUITE_P(duplicates, link_once_test, ::testing::ValuesIn(link_once_cases),
                         [](const auto &info) {
                           return case_name(info.index,
                                            {"dup", std::to_string(info.param.duplicates), "size",
                                             std::to_string(info.param.second_size)});
                         });

TEST_F(link_once_test, ordinary_and_group_sections_are_not_matched) {
  kest_section *plain = kest_make_section(input('a'), ".text.f");
  kest_section *again = kest_make_section(input('b'), ".text.f");
  // Without SF_LINK_ONCE an equal name means nothing, and both sections stay in the link.
  EXPECT_FALSE(generic_section_already_linked(input('a'), plain, &context_));
  EXPECT_FALSE(generic_section_already_linked(input('b'), again, &context_));
  EXPECT_EQ(again->output_section, nullptr);
  // A kept group of the same name does not stand for a link-once section.
  kest_section *group = make('a', SF_GROUP, 4);
  kest_section *once = make('b', 0, 4);
  EXPECT_FALSE(generic_section_already_linked(input('a'), group, &context_));
  EXPECT_FALSE(generic_section_already_linked(input('b'), once, &context_));
  EXPECT_EQ(once->output_section, nullptr);
}

// ---------------------------------------------------------------------------
// Symbols of output sections removed from the output.

struct removed_case {
  uint32_t removed_flags;
  bool text_kept, data_kept;
  const char *section; // where the symbol ends
  uint32_t new_value;
};

constexpr uint32_t TEXT_FLAGS = SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_CONTENTS;
constexpr uint32_t DATA_FLAGS = SF_ALLOC | SF_LOAD | SF_DATA | SF_CONTENTS;

// The symbol's address is 0x1200 + 0 + 0x10 = 0x1210, and it must not change when the section
// does. Relative to .text at 0x1000 the value is 0x210. Relative to .data at 0x2000 it wraps to
// 0xfffff210, which gives 0x1210 again when the section address is added. The absolute section
// keeps the address itself.
const removed_case removed_cases[] = {
    // Between .text (0x1000-0x1100) and .data (0x2000): the flags decide.
    {SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE, true, true, ".text", 0x210},
    {SF_ALLOC | SF_LOAD | SF_DATA, true, true, ".data", uint32_t(0x1210 - 0x2000)},
    {SF_ALLOC | SF_LOAD | SF_READONLY, true, true, ".text", 0x210},
    // Only one neighbour left, or none.
    {SF_ALLOC | SF_LOAD | SF_DATA, true, false, ".text", 0x210},
    {SF_ALLOC | SF_LOAD | SF_CODE, false, true, ".data", uint32_t(0x1210 - 0x2000)},
    {SF_ALLOC, false, false, "*ABS*", 0x1210},
};

class removed_section_test : public resolve_fixture,
                             public ::testing::WithParamInterface<removed_case> {};

TEST_P(removed_section_test, symbols_move_to_a_kept_neighbour) {
  const removed_case &c = GetParam();
  kest_section *text = kest_make_section_with_flags(output_, ".text", TEXT_FLAGS);
  kest_section *gap = kest_make_section_with_flags(output_, ".gap", c.removed_flags);
  kest_section *data = kest_make_section_with_flags(output_, ".data", DATA_FLAGS);
  text->address = 0x1000, text->size = 0x100;
  gap->address = 0x1200;
  data->address = 0x2000, data->size = 0x100;
  text->output_section = text, gap->output_section = gap, data->output_section = data;
  // The empty section left the output.
  gap->flags |= SF_EXCLUDE;
  // Only the neighbours are joined to each other. The removed section keeps its own prev and next,
  // which still show where it stood.
  text->next = data, data->prev = text;
  // A neighbour that is excluded stays in the list, so the flag alone must rule it out as a new
  // home for the symbol.
  if (!c.text_kept) text->flags |= SF_EXCLUDE;
  if (!c.data_kept) data->flags |= SF_EXCLUDE;
  // An input section at offset 0 of the removed section defines s.
  kest_section *in = kest_section_by_name(input('a'), ".text");
  in->output_section = gap;
  in->output_offset = 0;
  ASSERT_TRUE(add("s", "a def 10"));
  ASSERT_TRUE(add("t", "b def 10")); // b.o's .text has no output section
  // The symbol s sits in an input section placed in the removed output section, so it is moved.
  // The symbol t has no output section to judge by and must come through unchanged.
  fix_excluded_section_symbols(output_, &context_);
  link_hash_entry *entry = lookup("s");
  EXPECT_STREQ(entry->def_section->name, c.section);
  EXPECT_EQ(entry->def_value, c.new_value);
  EXPECT_EQ(describe(lookup("t")), "defined b.o:.text:10");
}

INSTANTIATE_TEST_SUITE_P(neighbours, removed_section_test, ::testing::ValuesIn(removed_cases),
                         [](const auto &info) {
                           return case_name(info.index, {info.param.text_kept ? "text" : "",
                                                         info.param.data_kept ? "data" : "", "to",
                                                         info.param.section});
                         });

// ---------------------------------------------------------------------------
// Link orders and the generic final link into a "binary" output.

const reloc_howto test_byte_howto = {1,       0,          0,    8,    false, 0,    OVF_UNSIGNED,
                                     nullptr, "R_TEST_8", true, 0xff, 0xff,  false};

const reloc_howto *test_howto_by_code(kest *, uint32_t code) {
  // Just one code is known. The null for any other gives the relocation test its unknown-code
  // failure.
  return code == KEST_RELOC_8 ? &test_byte_howto : nullptr;
}

// Copies the binary target and replaces only its name and howto lookup, so contents are still
// written the way the binary target writes them.
constexpr kest_target make_order_target() {
  kest_target t = binary_vec;
  t.name = "order-test";
  t.howto_by_code = test_howto_by_code;
  return t;
}
const kest_target order_target = make_order_target();

class link_order_test : public resolve_fixture {
protected:
  void SetUp() override {
    resolve_fixture::SetUp();
    out_ = kest_create("image", nullptr);
    ASSERT_NE(out_, nullptr);
    // The target is replaced before the handle is made writable, so that step already works with
    // the target the tests use.
    out_->target = &order_target;
    ASSERT_TRUE(kest_make_writable(out_));
    section_ = kest_make_section_with_flags(out_, ".data", SF_ALLOC | SF_LOAD | SF_CONTENTS);
    section_->size = 8;
    memset(bytes_, '.', sizeof bytes_);
    // The section's contents are the fixture's own array, so a test can read back what an order
    // wrote. TearDown detaches the array before closing the handle that does not own it.
    section_->contents = bytes_;
  }
  void TearDown() override {
    section_->contents = nullptr;
    kest_close(out_);
    resolve_fixture::TearDown();
  }
  std::string contents() const { return std::string(reinterpret_cast<const char *>(bytes_), 8); }

  kest *out_ = nullptr;
  kest_section *section_ = nullptr;
  uint8_t bytes_[8];
};

struct data_order_case {
  const char *pattern;
  uint32_t offset, size;
  const char *contents;
};

// The pattern repeats until the order is filled and is cut wherever the order ends: "ab" over 5
// bytes from offset 1 gives "ababa". Bytes outside the order keep their dots, and a size of 0
// writes nothing.
const data_order_case data_order_cases[] = {
    {"ab", 1, 5, ".ababa.."},
    {"x", 0, 3, "xxx....."},
    {"abcdef", 2, 4, "..abcd.."},
    {"ab", 0, 0, "........"},
};

TEST_F(link_order_test, data_orders_repeat_their_pattern) {
  for (const data_order_case &c : data_order_cases) {
    memset(bytes_, '.', sizeof bytes_);
    link_order order{};
    order.kind = LINK_ORDER_DATA;
    order.offset = c.offset;
    order.size = c.size;
    // The field is not const, so the cast is needed, but the patterns are string literals and must
    // not be written through it.
    order.u.data.contents = reinterpret_cast<uint8_t *>(const_cast<char *>(c.pattern));
    order.u.data.size = uint32_t(strlen(c.pattern));
    ASSERT_TRUE(default_link_order(out_, &context_, section_, &order)) << c.pattern;
    EXPECT_EQ(contents(), c.contents) << c.pattern;
  }
}

TEST_F(link_order_test, new_orders_are_appended_in_order) {
  link_order *first = kest_new_link_order(out_, section_);
  link_order *second = kest_new_link_order(out_, section_);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(section_->map_head.link_order_head, first);
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(section_->map_tail.link_order_tail, second);
  // A new order is linked into the section before it has a kind. The caller has to set one before
  // the link runs.
  EXPECT_EQ(second->kind, LINK_ORDER_UNDEFINED);
}

TEST_F(link_order_test, relocation_orders_store_in_place_addends) {
  context_.emit_relocatable = 1;
  kest_reloc_entry *slots[3] = {};
  // Room for three relocations. The section's reloc_count serves as the next free slot, so it must
  // not pass the size of this array.
  section_->out_relocs = slots;
  section_->symbol_slot = &section_->symbol;
  link_order_reloc request{KEST_RELOC_8, {section_}, 0x12};
  link_order order{};
  order.kind = LINK_ORDER_SECTION_RELOC;
  order.offset = 3;
  order.size = 1;
  order.u.reloc.p = &request;
  ASSERT_TRUE(reloc_link_order(out_, &context_, section_, &order));
  // This relocation type keeps its addend in the section, so 0x12 is stored at offset 3 and the
  // record gets addend 0. Keeping it in both places would apply it twice.
  EXPECT_EQ(contents(), "...\x12....");
  ASSERT_EQ(section_->reloc_count, 1u);
  EXPECT_EQ(slots[0]->address, 3u);
  EXPECT_EQ(slots[0]->addend, 0u);
  EXPECT_EQ(slots[0]->howto, &test_byte_howto);

  // Too large for the field: reported, and the order still succeeds.
  request.addend = 0x1ff;
  // The field holds one byte, at most 0xff, so 0x1ff overflows. The callback answers true, so the
  // order goes on and its relocation is counted.
  ASSERT_TRUE(reloc_link_order(out_, &context_, section_, &order));
  EXPECT_EQ(joined(), "overflow .data R_TEST_8 1ff");

  // Unknown codes and unknown symbols fail.
  request.code = KEST_RELOC_32;
  EXPECT_FALSE(reloc_link_order(out_, &context_, section_, &order));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  reports().clear();
  request.code = KEST_RELOC_8;
  // The target now holds a name instead of a section, so the order's kind has to change with it.
  request.target.name = "nowhere";
  order.kind = LINK_ORDER_SYMBOL_RELOC;
  EXPECT_FALSE(reloc_link_order(out_, &context_, section_, &order));
  EXPECT_EQ(joined(), "unattached nowhere");
  // Two orders succeeded and added a relocation each, the overflowing one included. The two failed
  // orders left the count alone.
  EXPECT_EQ(section_->reloc_count, 2u);
  section_->out_relocs = nullptr;
}

class final_link_test : public archive_search {};

TEST_F(final_link_test, binary_input_is_copied_and_its_symbols_written) {
  std::ofstream(dir_ / "blob") << "HELLO!";
  std::string path = (dir_ / "blob").string();
  // The target is named because any bytes at all are valid binary input; there is nothing in the
  // file to recognise.
  kest *blob = kest_open_read(path.c_str(), "binary");
  ASSERT_NE(blob, nullptr);
  ASSERT_TRUE(kest_check_format(blob, FORMAT_OBJECT));
  ASSERT_TRUE(generic_add_symbols(blob, &context_));

  kest *image = kest_create("image", nullptr);
  ASSERT_NE(image, nullptr);
  image->target = &binary_vec;
  ASSERT_TRUE(kest_make_writable(image));
  kest_section *out =
      kest_make_section_with_flags(image, ".data", SF_ALLOC | SF_LOAD | SF_CONTENTS);
  out->size = 8;
  uint8_t bytes[8];
  memset(bytes, '.', sizeof bytes);
  out->contents = bytes;
  kest_section *in = kest_section_by_name(blob, ".data");
  in->output_section = out;
  // The place of the input is given twice, here and in the order's offset, and the two must agree.
  // Six bytes from offset 1 into eight dots give ".HELLO!.".
  in->output_offset = 1;
  link_order *order = kest_new_link_order(image, out);
  ASSERT_NE(order, nullptr);
  order->kind = LINK_ORDER_INDIRECT;
  order->offset = 1;
  order->size = in->size;
  order->u.indirect.section = in;
  context_.output_file = image;
  context_.input_files = blob;

  ASSERT_TRUE(generic_final_link(image, &context_)) << kest_error_message(kest_get_error());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 8), ".HELLO!.");
  EXPECT_TRUE(in->linker_mark);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < image->symbol_count; i++) {
    kest_symbol *symbol = image->output_symbols[i];
    EXPECT_TRUE(symbol->flags & SYM_GLOBAL);
    names.push_back(symbol->name + (" " + hex(symbol->value)));
  }
  // The output table ends with a null that is not part of symbol_count.
  EXPECT_EQ(image->output_symbols[image->symbol_count], nullptr);
  // The test does not depend on the order in which globals are written, so the names are sorted
  // before they are compared.
  std::sort(names.begin(), names.end());
  std::string stem = "_binary_" + path;
  // Characters of the path that are not letters or digits become underscores, as in the symbol
  // names the binary target makes. The values 0 and 6 do not include the output offset of 1.
  for (char &ch : stem)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  stem.replace(0, 8, "_binary_");
  EXPECT_EQ(names,
            (std::vector<std::string>{stem + "_end 6", stem + "_size 6", stem + "_start 0"}));
  // The array is local, so it is detached before the image is closed.
  out->contents = nullptr;
  context_.input_files = nullptr;
  kest_close(image);
  kest_close(blob);
}

// Which symbols the generic final link writes, by strip and discard mode.
struct output_symbols_case {
  int strip_mode;
  int discard_mode;
  bool relocatable;
  bool object_symbols;
  const char *written; // sorted, space-separated
};

// Merge-section discarding drops .Lmerged but not .Llabel, and not in a relocatable link.
// Temporary discarding drops both, and discarding all drops file_local too, while dbg goes only
// when stripping removes it. STRIP_SOME leaves just the names in the keep table. The symbol gone
// is missing from every row, even with nothing stripped, because its output section was removed.
const output_symbols_case output_symbols_cases[] = {
    {STRIP_NONE, DISCARD_SEC_MERGE, false, false, ".Llabel dbg file_local gl gl_now und"},
    {STRIP_NONE, DISCARD_SEC_MERGE, true, false, ".Llabel .Lmerged dbg file_local gl gl_now und"},
    {STRIP_NONE, DISCARD_NONE, false, false, ".Llabel .Lmerged dbg file_local gl gl_now und"},
    {STRIP_NONE, DISCARD_TEMPORARY, false, false, "dbg file_local gl gl_now und"},
    {STRIP_NONE, DISCARD_ALL, false, false, "dbg gl gl_now und"},
    {STRIP_DEBUGGER, DISCARD_SEC_MERGE, false, false, ".Llabel file_local gl gl_now und"},
    {STRIP_SOME, DISCARD_SEC_MERGE, false, false, "file_local gl"},
    {STRIP_ALL, DISCARD_SEC_MERGE, false, false, ""},
    {STRIP_NONE, DISCARD_ALL, false, true, "dbg gl gl_now syms.o und"},
};

class output_symbols_test : public resolve_fixture,
                            public ::testing::WithParamInterface<output_symbols_case> {};

TEST_P(output_symbols_test, written_symbols) {
  const output_symbols_case &c = GetParam();
  kest *image = kest_create("image", nullptr);
  ASSERT_NE(image, nullptr);
  image->target = &binary_vec;
  kest_section *out = kest_make_section_with_flags(image, ".data", SF_ALLOC | SF_CONTENTS);
  kest_section *removed = kest_make_section_with_flags(image, ".gone", SF_ALLOC | SF_EXCLUDE);
  // The section is unlinked by hand: both the list and last_section have to forget it. The object
  // itself still exists, so lost can go on pointing to it.
  out->next = nullptr; // .gone left the output
  image->last_section = out;

  kest *in = kest_create("syms.o", nullptr);
  ASSERT_NE(in, nullptr);
  in->target = &binary_vec;
  kest_section *text = kest_make_section_with_flags(in, ".text", SF_ALLOC | SF_CONTENTS);
  kest_section *strings = kest_make_section_with_flags(in, ".str", SF_ALLOC | SF_MERGE);
  kest_section *lost = kest_make_section_with_flags(in, ".lost", SF_ALLOC);
  text->output_section = strings->output_section = out;
  lost->output_section = removed;
  // Each symbol is there for one rule: a plain local, a temporary label, a label in a merge
  // section, a debugging symbol, two globals, a reference and a local whose output section has
  // gone.
  kest_symbol symbols[] = {
      {in, "file_local", 1, SYM_LOCAL, text, {}},
      {in, ".Llabel", 2, SYM_LOCAL, text, {}},
      {in, ".Lmerged", 3, SYM_LOCAL, strings, {}},
      {in, "dbg", 4, SYM_DEBUGGING, text, {}},
      {in, "gl", 5, SYM_GLOBAL, text, {}},
      {in, "gl_now", 6, SYM_GLOBAL | SYM_NOT_AT_END, text, {}},
      {in, "und", 0, 0, &kest_und_section, {}},
      {in, "gone", 7, SYM_LOCAL, lost, {}},
  };
  kest_symbol *table[std::size(symbols) + 1] = {};
  for (size_t i = 0; i < std::size(symbols); i++)
    table[i] = &symbols[i];
  in->output_symbols = table;
  in->symbol_count = uint32_t(std::size(symbols));

  kest_hash_table keep;
  ASSERT_TRUE(hash_table_init(&keep, hash_new_entry, sizeof(kest_hash_entry)));
  // Only these two names are entered. The table matters to the STRIP_SOME row and makes no
  // difference to the others.
  hash_lookup(&keep, "gl", true, false);
  hash_lookup(&keep, "file_local", true, false);
  context_.keep_symbols = &keep;
  context_.output_file = image;
  context_.input_files = in;
  context_.strip_mode = c.strip_mode;
  context_.discard_mode = c.discard_mode;
  context_.emit_relocatable = c.relocatable;
  // With this section set, a symbol named after the input file is written too, which is where
  // "syms.o" in the last row comes from. The input qualifies because its sections are placed in
  // this output section.
  context_.object_symbols_section = c.object_symbols ? out : nullptr;

  // The input's symbols must be in the table before the final link, which writes the globals from
  // their table entries.
  ASSERT_TRUE(generic_add_symbols(in, &context_));
  ASSERT_TRUE(generic_final_link(image, &context_)) << kest_error_message(kest_get_error());
  std::vector<std::string> names;
  for (uint32_t i = 0; i < image->symbol_count; i++)
    names.push_back(image->output_symbols[i]->name);
  EXPECT_EQ(image->output_symbols[image->symbol_count], nullptr);
  std::sort(names.begin(), names.end());
  std::string written;
  for (const std::string &name : names)
    written += (written.empty() ? "" : " ") + name;
  EXPECT_EQ(written, c.written);
  // Globals take their final state from their entries.
  EXPECT_TRUE(symbols[4].flags & SYM_GLOBAL);
  EXPECT_EQ(symbols[4].section, text);

  // The keep table, the symbols and both handles end with this test, while the context lives on
  // until TearDown, so the references to them are removed first.
  context_.keep_symbols = nullptr;
  context_.input_files = nullptr;
  context_.object_symbols_section = nullptr;
  hash_table_free(&keep);
  in->output_symbols = nullptr;
  in->symbol_count = 0;
  kest_close(in);
  kest_close(image);
}

INSTANTIATE_TEST_SUITE_P(modes, output_symbols_test, ::testing::ValuesIn(output_symbols_cases),
                         [](const auto &info) {
                           const output_symbols_case &c = info.param;
                           return case_name(info.index, {"strip", std::to_string(c.strip_mode),
                                                         "discard", std::to_string(c.discard_mode),
                                                         c.relocatable ? "relocatable" : "",
                                                         c.object_symbols ? "object_symbols" : ""});
                         });

TEST_F(final_link_test, relocatable_link_needs_relocations_in_the_output) {
  CaptureErrors errors;
  kest *image = kest_create("image", nullptr);
  ASSERT_NE(image, nullptr);
  image->target = &binary_vec;
  kest_section *out = kest_make_section_with_flags(image, ".data", SF_ALLOC | SF_CONTENTS);
  kest *in = kest_create("rel.o", nullptr);
  ASSERT_NE(in, nullptr);
  in->target = &binary_vec;
  kest_section *text = kest_make_section_with_flags(in, ".text", SF_ALLOC | SF_CONTENTS);
  text->output_section = out;
  // The count alone is enough to cause the refusal; no relocation records exist behind it.
  text->reloc_count = 1; // relocations that this output cannot carry
  link_order order{};
  order.kind = LINK_ORDER_INDIRECT;
  order.u.indirect.section = text;
  // An empty symbol list that is already in place, holding only its terminating null.
  kest_symbol *no_symbols[1] = {};
  in->output_symbols = no_symbols;
  context_.emit_relocatable = 1;
  context_.output_file = image;
  // The order is a local variable hooked in as both head and tail of the list, which makes it the
  // only one. It is unhooked again before the image is closed.
  out->map_head.link_order_head = out->map_tail.link_order_tail = &order;
  EXPECT_FALSE(generic_final_link(image, &context_));
  EXPECT_EQ(kest_get_error(), KERR_WRONG_FORMAT);
  EXPECT_NE(
      errors.text().find("Attempt to do relocatable link with binary input and binary output"),
      std::string::npos)
      << errors.text();
  out->map_head.link_order_head = out->map_tail.link_order_tail = nullptr;
  in->output_symbols = nullptr;
  kest_close(in);
  kest_close(image);
}

} // namespace
