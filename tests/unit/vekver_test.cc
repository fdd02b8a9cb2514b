// Version-script records: pattern creation, finishing a head, registering
// nodes and matching symbol names.

#include "vek/vekver.h"

#include "kest/kest.h"
#include "support/hashtab.h"
#include "tests/unit/test_support.h"
#include "vek/vekgram.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One pattern as a script would give it. A quoted pattern is taken literally, so its wildcard
// characters lose their meaning.
struct pattern_spec {
  const char *text;
  const char *language; // null for C
  bool quoted;
};

// Builds a list the way the grammar does: each pattern prepended.
version_pattern *build_list(const std::vector<pattern_spec> &specs) {
  // Starting from null means that an empty spec list gives a null list, which the tests use for a
  // node without globals or locals.
  version_pattern *list = nullptr;
  for (const pattern_spec &s : specs)
    list = new_version_pattern(list, s.text, s.language, s.quoted);
  return list;
}

// A finished head that frees its table of exact names (the patterns
// themselves live in the version arena).
struct finished_head : pattern_head {
  explicit finished_head(const std::vector<pattern_spec> &specs) : pattern_head{} {
    list = build_list(specs);
    finish_pattern_head(this);
  }
  finished_head(const finished_head &) = delete;
  ~finished_head() {
    if (exact_table) prime_table_delete(exact_table);
  }
};

// All patterns that match `name`, following the caller protocol of the ELF
// linker (start with null, continue with the previous result).
std::vector<std::string> all_matches(pattern_head *head, const char *name) {
  // Each match is recorded as text/language, where the language is a bit value: 1 for C, 2 for C++
  // and 4 for Java. The order of the results is kept, so comparisons also check which pattern is
  // tried first.
  std::vector<std::string> result;
  // The previous result is the place to resume from. Passing null again would restart the search
  // and return the first match for ever.
  for (version_pattern *p = match_version_pattern(head, nullptr, name); p;
       p = match_version_pattern(head, p, name))
    result.push_back(std::string(p->text) + "/" + std::to_string(p->language));
  return result;
}

// Registered nodes and their count are global. They are cleared before each test so that numbering
// starts afresh, and after it so that nothing is left for other tests in the same program.
class VersionTest : public ::testing::Test {
protected:
  void SetUp() override { reset_version_state(); }
  void TearDown() override { reset_version_state(); }
};

TEST_F(VersionTest, PatternTextAndKind) {
  // Unquoted text is exact when it has no active wildcard. Escapes are then removed, so foo\*bar
  // becomes foo*bar, while a lone backslash at the end stays because there is nothing for it to
  // escape. Quoting makes foo* exact without changing its text.
  struct {
    const char *text;
    bool quoted;
    const char *expected_text;
    bool exact;
  } cases[] = {
      {"foo", false, "foo", true},        {"foo\\*bar", false, "foo*bar", true},
      {"foo*", false, "foo*", false},     {"foo*", true, "foo*", true},
      {"a\\?b*", false, "a\\?b*", false}, // wildcard keeps its escapes
      {"x[ab]", false, "x[ab]", false},   {"", false, "", true},
      {"tail\\", false, "tail\\", true},
  };
  for (const auto &c : cases) {
    version_pattern *p = new_version_pattern(nullptr, c.text, nullptr, c.quoted);
    EXPECT_STREQ(p->text, c.expected_text) << c.text;
    EXPECT_EQ(p->is_exact, c.exact) << c.text;
    EXPECT_EQ(p->language, LANG_C) << c.text;
  }
}

TEST_F(VersionTest, LanguageNames) {
  struct {
    const char *name;
    unsigned language;
  } cases[] = {{nullptr, LANG_C}, {"C", LANG_C},       {"c", LANG_C},
               {"C++", LANG_CXX}, {"java", LANG_JAVA}, {"Java", LANG_JAVA}};
  for (const auto &c : cases)
    EXPECT_EQ(new_version_pattern(nullptr, "x", c.name, false)->language, c.language)
        << (c.name ? c.name : "null");

  testing::internal::CaptureStderr();
  // An unknown language is reported but does not stop the run; the pattern falls back to C.
  version_pattern *p = new_version_pattern(nullptr, "x", "Fortran", false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(p->language, LANG_C);
  EXPECT_NE(err.find("unknown language `Fortran' in version information"), std::string::npos)
      << err;
}

TEST_F(VersionTest, FinishSplitsExactAndWildcards) {
  // Source order: foo, b*, foo (C++), bar, foo (again C), a*.
  finished_head head({{"foo", nullptr, false},
                      {"b*", nullptr, false},
                      {"foo", "C++", false},
                      {"bar", nullptr, false},
                      {"foo", nullptr, false},
                      {"a*", nullptr, false}});
  std::vector<std::string> order;
  for (version_pattern *p = head.list; p; p = p->next)
    order.push_back(std::string(p->text) + "/" + std::to_string(p->language));
  // The list arrives reversed; exact names first with each run of one
  // text kept together, the duplicate C foo dropped, wildcards after.
  EXPECT_EQ(order, (std::vector<std::string>{"foo/1", "foo/2", "bar/1", "a*/1", "b*/1"}));
  ASSERT_NE(head.wildcards, nullptr);
  EXPECT_STREQ(head.wildcards->text, "a*");
  EXPECT_NE(head.exact_table, nullptr);
  EXPECT_EQ(head.language_mask, LANG_C | LANG_CXX);
}

TEST_F(VersionTest, FinishWithoutExactPatterns) {
  finished_head head({{"a*", nullptr, false}});
  EXPECT_EQ(head.exact_table, nullptr);
  EXPECT_EQ(head.wildcards, head.list);
  finished_head empty({});
  EXPECT_EQ(empty.list, nullptr);
  EXPECT_EQ(match_version_pattern(&empty, nullptr, "x"), nullptr);
}

TEST_F(VersionTest, MatchTable) {
  // _ZN1A3fooEv demangles to A::foo(); _ZN4java4lang6Object4waitEv to
  // java::lang::Object::wait(), which Java style writes with dots.
  finished_head head({
      {"exact_c", nullptr, false},
      {"A::foo()", "C++", true},
      {"java.lang.Object.wait()", "Java", true},
      {"lib_*", nullptr, false},
      {"A::*", "C++", false},
      {"_ZN1A*", nullptr, false},
  });
  struct {
    const char *symbol;
    std::vector<std::string> expected;
  } cases[] = {
      {"exact_c", {"exact_c/1"}},
      {"exact_cx", {}},
      {"lib_one", {"lib_*/1"}},
      // Wildcards are tried in list order, which is reverse source order.
      {"_ZN1A3fooEv", {"A::foo()/2", "_ZN1A*/1", "A::*/2"}},
      {"_ZN1A3barEi", {"_ZN1A*/1", "A::*/2"}},
      {"_ZN4java4lang6Object4waitEv", {"java.lang.Object.wait()/4"}},
      // A name that does not demangle stands for itself in every language.
      {"A::foo()", {"A::foo()/2", "A::*/2"}},
      {"_Zbroken", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(all_matches(&head, c.symbol), c.expected) << c.symbol;
}

TEST_F(VersionTest, CxxNameGivenForCDoesNotMatchMangledSymbol) {
  finished_head head({{"A::foo()", nullptr, true}});
  EXPECT_EQ(match_version_pattern(&head, nullptr, "_ZN1A3fooEv"), nullptr);
  EXPECT_NE(match_version_pattern(&head, nullptr, "A::foo()"), nullptr);
}

TEST_F(VersionTest, StarMatchesEvenWhenDemanglingFails) {
  finished_head head({{"*", "C++", false}});
  for (const char *name : {"plain", "_Zbroken", "_ZN1A3fooEv", ""})
    EXPECT_NE(match_version_pattern(&head, nullptr, name), nullptr) << name;
}

TEST_F(VersionTest, AnonymousNodeAlone) {
  version_node *node =
      new_version_node(build_list({{"foo", nullptr, false}}), build_list({{"*", nullptr, false}}));
  EXPECT_EQ(node->dynstr_index, -1);
  EXPECT_EQ(node->match, match_version_pattern);
  // A null tag makes the node anonymous: it gets an empty name and number 0, while named nodes
  // count from 1.
  register_version_node(nullptr, node, nullptr);
  ASSERT_EQ(version_list, node);
  EXPECT_STREQ(node->name, "");
  EXPECT_EQ(node->number, 0u);
  EXPECT_NE(match_version_pattern(&node->locals, nullptr, "anything"), nullptr);

  testing::internal::CaptureStderr();
  // An anonymous node must stand alone, so this later named node is reported and kept off the
  // list.
  register_version_node("VERS_1", new_version_node(nullptr, nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("anonymous version tag cannot be combined with other "
                     "version tags"),
            std::string::npos);
  EXPECT_EQ(version_list->next, nullptr);
}

TEST_F(VersionTest, AnonymousAfterNamedIsDropped) {
  register_version_node("VERS_1", new_version_node(nullptr, nullptr), nullptr);
  testing::internal::CaptureStderr();
  // The same rule in the other order: the named node stays and the anonymous one is left out.
  register_version_node(nullptr, new_version_node(nullptr, nullptr), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("anonymous version tag cannot be combined"), std::string::npos);
  EXPECT_EQ(version_list->next, nullptr);
}

TEST_F(VersionTest, DuplicateTagsAreRegisteredAndNumbered) {
  register_version_node("VERS_1", new_version_node(build_list({{"foo", nullptr, false}}), nullptr),
                        nullptr);
  testing::internal::CaptureStderr();
  // A repeated tag is reported, yet the node still joins the list and takes the next number, so
  // both nodes count as named versions.
  register_version_node("VERS_1", new_version_node(build_list({{"bar", nullptr, false}}), nullptr),
                        nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("duplicate version tag `VERS_1'"), std::string::npos);
  ASSERT_NE(version_list->next, nullptr);
  EXPECT_EQ(version_list->number, 1u);
  EXPECT_EQ(version_list->next->number, 2u);
  EXPECT_EQ(named_version_count, 2u);
}

TEST_F(VersionTest, GlobalInOneLocalInAnotherIsReported) {
  // A clash needs the same text as global in one node and local in another; global in both is
  // accepted. Texts are compared as written, so f* against foo is not reported although the
  // wildcard would match that name.
  struct {
    const char *first_global;
    const char *second_global;
    const char *second_local;
    bool reported;
  } cases[] = {
      {"foo", nullptr, "foo", true},
      {"foo", "foo", nullptr, false},
      {"f*", nullptr, "f*", true},
      {"f*", nullptr, "foo", false},
  };
  for (const auto &c : cases) {
    // Each case registers its own VERS_1, so the nodes of the previous case have to go first or
    // the tag would be a duplicate.
    reset_version_state();
    register_version_node("VERS_1",
                          new_version_node(build_list({{c.first_global, nullptr, false}}), nullptr),
                          nullptr);
    // A null column leaves its list empty, and build_list then passes a null list to the node.
    std::vector<pattern_spec> globals, locals;
    if (c.second_global) globals.push_back({c.second_global, nullptr, false});
    if (c.second_local) locals.push_back({c.second_local, nullptr, false});
    testing::internal::CaptureStderr();
    register_version_node("VERS_2", new_version_node(build_list(globals), build_list(locals)),
                          nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    // Only the presence of the message is compared with the flag, so the rest of the output may
    // vary.
    EXPECT_EQ(err.find("duplicate expression") != std::string::npos, c.reported)
        << c.first_global << " / " << err;
    EXPECT_NE(version_list->next, nullptr); // registered either way
  }
}

TEST_F(VersionTest, Dependencies) {
  // The name is looked up when the dependency is added, so VERS_1 has to be registered by then.
  register_version_node("VERS_1", new_version_node(nullptr, nullptr), nullptr);
  testing::internal::CaptureStderr();
  version_dependency *deps = add_version_dependency(nullptr, "VERS_1");
  // A name that is not found still gives a record, with a null node. New records go in front, so
  // deps now holds VERS_0 and deps->next holds VERS_1.
  deps = add_version_dependency(deps, "VERS_0");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unable to find version dependency `VERS_0'"), std::string::npos);
  ASSERT_NE(deps, nullptr);
  EXPECT_EQ(deps->node, nullptr);
  ASSERT_NE(deps->next, nullptr);
  EXPECT_EQ(deps->next->node, version_list);
  register_version_node("VERS_2", new_version_node(nullptr, nullptr), deps);
  EXPECT_EQ(version_list->next->dependencies, deps);
}

TEST_F(VersionTest, DynamicListPutsLaterPatternsFirst) {
  add_cxx_new_dynamic_list();
  append_dynamic_list(build_list({{"from_file", nullptr, false}}));
  dynamic_list *list = current_dynamic_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->match, match_version_pattern);
  // The built-in patterns are added first and so end up last. The order is read before
  // finish_pattern_head, which may rearrange the list.
  std::vector<std::string> texts;
  for (version_pattern *p = list->head.list; p; p = p->next)
    texts.push_back(p->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"from_file", "operator delete*", "operator new*"}));
  // Done once both sources have added their patterns, so that the exact name from_file and the two
  // operator wildcards are all prepared for matching.
  finish_pattern_head(&list->head);
  // _Znwj is operator new(unsigned int); _ZdlPv operator delete(void*).
  EXPECT_NE(match_version_pattern(&list->head, nullptr, "_Znwj"), nullptr);
  EXPECT_NE(match_version_pattern(&list->head, nullptr, "_ZdlPv"), nullptr);
  EXPECT_NE(match_version_pattern(&list->head, nullptr, "from_file"), nullptr);
  EXPECT_EQ(match_version_pattern(&list->head, nullptr, "malloc"), nullptr);
}

TEST_F(VersionTest, TypeinfoDynamicList) {
  add_cxx_typeinfo_dynamic_list();
  dynamic_list *list = current_dynamic_list();
  finish_pattern_head(&list->head);
  // _ZTI1A is "typeinfo for A", _ZTS1A "typeinfo name for A".
  EXPECT_STREQ(match_version_pattern(&list->head, nullptr, "_ZTI1A")->text, "typeinfo for*");
  EXPECT_STREQ(match_version_pattern(&list->head, nullptr, "_ZTS1A")->text, "typeinfo name for*");
  // _ZTV1A is "vtable for A", which neither typeinfo pattern covers.
  EXPECT_EQ(match_version_pattern(&list->head, nullptr, "_ZTV1A"), nullptr);
}

TEST_F(VersionTest, ExportsSectionsMakeAVersion) {
  std::string dir = make_temp_dir("vekver_test.");
  ASSERT_FALSE(dir.empty());
  // The object without the section goes first in the chain, which shows that the search passes
  // over such a file and goes on to the next.
  std::string with = dir + "/with.o", without = dir + "/without.o";
  // The last name has no NUL: it ends with the section.
  std::string make = std::string("printf '.section .exports,\"\",@progbits\\n.asciz \"foo\"\\n"
                                 ".byte 0\\n.ascii \"bar\"\\n' | llvm-mc -filetype=obj "
                                 "-triple=i386 -o ") +
                     with + " - && echo 'ret' | llvm-mc -filetype=obj -triple=i386 -o " + without +
                     " -";
  // The section holds "foo", a NUL, another NUL and "bar". The extra NUL makes an empty name
  // between the two, which must not become a pattern.
  ASSERT_EQ(system(make.c_str()), 0);
  kest *first = kest_open_read(without.c_str(), nullptr);
  kest *second = kest_open_read(with.c_str(), nullptr);
  ASSERT_TRUE(first && second);
  // The format has to be recognised before the sections of a handle can be looked up.
  ASSERT_TRUE(kest_check_format(first, FORMAT_OBJECT));
  ASSERT_TRUE(kest_check_format(second, FORMAT_OBJECT));
  // The input chain is global, so it is saved here and put back before the handles are closed;
  // otherwise it would be left pointing at closed files.
  kest *saved = link_info.input_files;
  link_info.input_files = first;
  first->next_input = second;

  make_exports_version("EXPORTS");

  link_info.input_files = saved;
  ASSERT_NE(version_list, nullptr);
  EXPECT_STREQ(version_list->name, "EXPORTS");
  EXPECT_EQ(version_list->number, 1u);
  EXPECT_EQ(all_matches(&version_list->globals, "foo"), (std::vector<std::string>{"foo/1"}));
  EXPECT_EQ(all_matches(&version_list->globals, "bar"), (std::vector<std::string>{"bar/1"}));
  EXPECT_EQ(all_matches(&version_list->globals, ""), (std::vector<std::string>{}));
  // Names that are not exported become local through a single star.
  EXPECT_EQ(all_matches(&version_list->locals, "other"), (std::vector<std::string>{"*/1"}));
  kest_section *exports = kest_section_by_name(second, ".exports");
  ASSERT_NE(exports, nullptr);
  // SF_EXCLUDE leaves the section out of the output, since its contents only served to make the
  // version.
  EXPECT_EQ(exports->flags & (SF_EXCLUDE | SF_KEEP), SF_EXCLUDE | SF_KEEP);
  // Closed only after the last look at the exports section, which belongs to the second handle.
  kest_close(first);
  kest_close(second);
  ASSERT_TRUE(remove_tree(dir));
}

// The grammar builds the records through the operations above.
TEST_F(VersionTest, ParsedVersionScript) {
  // Scanner state is global too, so it is reset before the text is pushed and again at the end of
  // the test.
  reset_scanner();
  // The mode tells the parser which grammar to apply, so it is set before parse_script runs.
  config.parser_mode = PARSE_VERSION_SCRIPT;
  redirect_to_string("VERS_1 {\n"
                     "  global: foo; lib_*; \"quoted*\"; esc\\*aped;\n"
                     "    extern \"C++\" { \"A::foo()\"; *ba*; };\n"
                     "  local: *;\n"
                     "};\n"
                     "VERS_2 { global: bar; } VERS_1;\n");
  parse_script();
  ASSERT_NE(version_list, nullptr);
  // Nodes are listed in script order, unlike patterns, which are prepended.
  version_node *v1 = version_list, *v2 = v1->next;
  ASSERT_NE(v2, nullptr);
  EXPECT_STREQ(v1->name, "VERS_1");
  EXPECT_STREQ(v2->name, "VERS_2");
  EXPECT_EQ(v2->number, 2u);
  ASSERT_NE(v2->dependencies, nullptr);
  // The name after the closing brace of VERS_2 resolves to the first node, which was registered
  // earlier in the same script.
  EXPECT_EQ(v2->dependencies->node, v1);

  // Inside the C++ block, *ba* matches A::bar(int) from _ZN1A3barEi but not B::foo() from
  // _ZN1B3fooEv. The quoted star and the escaped star are plain characters, so quotedx finds
  // nothing.
  struct {
    const char *symbol;
    std::vector<std::string> globals;
  } cases[] = {
      {"foo", {"foo/1"}},           {"lib_x", {"lib_*/1"}},
      {"quoted*", {"quoted*/1"}},   {"quotedx", {}},
      {"esc*aped", {"esc*aped/1"}}, {"_ZN1A3fooEv", {"A::foo()/2"}},
      {"_ZN1A3barEv", {"*ba*/2"}},  {"_ZN1B3fooEv", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(all_matches(&v1->globals, c.symbol), c.globals) << c.symbol;
  EXPECT_NE(match_version_pattern(&v1->locals, nullptr, "anything"), nullptr);
  EXPECT_NE(match_version_pattern(&v2->globals, nullptr, "bar"), nullptr);
  reset_scanner();
}

TEST_F(VersionTest, ParsedDynamicList) {
  reset_scanner();
  config.parser_mode = PARSE_DYNAMIC_LIST;
  redirect_to_string("{ first; extern \"C++\" { \"A::foo()\"; }; };");
  parse_script();
  dynamic_list *list = current_dynamic_list();
  ASSERT_NE(list, nullptr);
  // The list comes from the parser unfinished, so the test finishes it before matching, unlike the
  // version nodes above, which are matched as registered.
  finish_pattern_head(&list->head);
  EXPECT_NE(match_version_pattern(&list->head, nullptr, "first"), nullptr);
  EXPECT_NE(match_version_pattern(&list->head, nullptr, "_ZN1A3fooEv"), nullptr);
  EXPECT_EQ(match_version_pattern(&list->head, nullptr, "second"), nullptr);
  reset_scanner();
}

} // namespace
