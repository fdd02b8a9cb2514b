// Script grammar: scripts against the statement tree they build (through
// the tree's dump), version scripts against the version list, and syntax
// errors by their full message.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "tests/unit/test_support.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekver.h"

namespace {

void prepare(int mode, const char *text) {
  // As a fresh process has them, whatever ran before.
  config = vek_config{};
  expr_eval = eval_state{};
  lang_init();
  reset_version_state();
  reset_scanner();
  sort_constructors = false;
  script_is_assumed = false;
  config.program_name = "vek";
  config.parsing_defsym = 0;
  config.parser_mode = mode;
  // As the emulation leaves it before any script is read.
  config.search_shared_libs = 1;
  redirect_to_string(text);
}

// Takes over f: rewinds it, because the writer left the position at the end, reads it whole and
// closes it. The caller must not use the stream again.
std::string read_all(FILE *f) {
  std::string out;
  rewind(f);
  for (int c; (c = fgetc(f)) != EOF;)
    out += char(c);
  fclose(f);
  return out;
}

// The statement dump after the two statements every tree starts with.
std::string tree_dump() {
  FILE *f = tmpfile();
  lang_dump_statements(f);
  std::string out = read_all(f);
  // Each pass cuts one line off the front. With no newline left, find() gives npos, adding 1 wraps
  // to 0, and erase() removes nothing.
  for (int skip = 0; skip < 2; ++skip)
    out.erase(0, out.find('\n') + 1);
  return out;
}

// The tree stays in the globals after the dump is taken, so a caller can go on to inspect
// statement_list, lang or config.
std::string parse_and_dump(const char *script) {
  prepare(PARSE_LINKER_SCRIPT, script);
  parse_script();
  return tree_dump();
}

struct tree_case {
  const char *script;
  const char *dump;
};

class ScriptTree : public testing::TestWithParam<tree_case> {};

// Stderr is checked too, because some errors are reported without stopping the parse. A fatal
// syntax error exits with status 1, so a broken script in the table ends the whole run instead of
// failing one case.
TEST_P(ScriptTree, BuildsStatements) {
  const tree_case &c = GetParam();
  testing::internal::CaptureStderr();
  std::string dump = parse_and_dump(c.script);
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump, c.dump) << "script: " << c.script;
  EXPECT_EQ(messages, "") << "script: " << c.script;
  // Every construct gave back the scanner state it took.
  EXPECT_EQ(current_lex_state(), initial_state) << "script: " << c.script;
}

const tree_case tree_cases[] = {
    // Precedence and associativity.
    {"a = 1 + 2 * b;", "assignment a = (0x1 + (0x2 * b))\n"},
    {"a = b - c - d;", "assignment a = ((b - c) - d)\n"},
    {"a = b == c < d;", "assignment a = (b == (c < d))\n"},
    {"a = b || c && d | e ^ f & g == h < i << j + k * l;",
     "assignment a = (b || (c && (d | (e ^ (f & (g == (h < (i << (j + (k * l))))))))))\n"},
    {"a = b >= c && b <= d || b != e; y = b >> 2 << c % 4 / e;",
     "assignment a = (((b >= c) && (b <= d)) || (b != e))\n"
     "assignment y = ((b >> 0x2) << ((c % 0x4) / e))\n"},
    {"a = -b * ~c + !d - +e;", "assignment a = (((- (b) * ~c) + ! (d)) - e)\n"},
    {"a = 2 * (4 + 1) - 1;", "assignment a = 0x9\n"},
    // Compound assignments become plain ones.
    {"x += 4; x -= 1; x *= 2; x /= 2; x <<= 1; x >>= 1; x &= 3; x |= 4;",
     "assignment x = (x + 0x4)\nassignment x = (x - 0x1)\nassignment x = (x * 0x2)\n"
     "assignment x = (x / 0x2)\nassignment x = (x << 0x1)\nassignment x = (x >> 0x1)\n"
     "assignment x = (x & 0x3)\nassignment x = (x | 0x4)\n"},
    // Builtins.
    {"a = ALIGN(4); b = ALIGN(., 8); c = MAX(a, b) + MIN(1, c); i = BLOCK(8);",
     "assignment a = ALIGN (0x4)\nassignment b = ALIGN (., 0x8)\n"
     "assignment c = (MAX (a, b) + MIN (0x1, c))\nassignment i = ALIGN (0x8)\n"},
    {"d = DEFINED(x) ? SIZEOF(.text) : ADDR(.data); f = DATA_SEGMENT_RELRO_END(12, .);",
     "assignment d = DEFINED (x)?SIZEOF (.text):ADDR (.data)\n"
     "assignment f = DATA_SEGMENT_RELRO_END (., 0xc)\n"},
    {"h = SIZEOF_HEADERS; j = ABSOLUTE(.); k = NEXT(4); q = LOADADDR(.x) + ALIGNOF(.x);",
     "assignment h = SIZEOF_HEADERS\nassignment j = ABSOLUTE (.)\nassignment k = NEXT (0x4)\n"
     "assignment q = (LOADADDR (.x) + ALIGNOF (.x))\n"},
    {"m = DATA_SEGMENT_ALIGN(0x1000, 0x100); n = DATA_SEGMENT_END(.);",
     "assignment m = DATA_SEGMENT_ALIGN (0x1000, 0x100)\nassignment n = DATA_SEGMENT_END (.)\n"},
    {"PROVIDE(foo = .); PROVIDE_HIDDEN(bar = 1); ASSERT(x, \"msg\") ;",
     "assignment PROVIDE (foo, .)\nassignment PROVIDE (bar, 0x1) hidden\nassignment ASSERT (x, "
     "msg)\n"},
    {"v = ASSERT(x, m) + 1, w = 2;", "assignment v = (ASSERT (x, m) + 0x1)\nassignment w = 0x2\n"},
    // Input files.
    {"INPUT(-lc foo.o)", "input -lc library search\ninput foo.o search\n"},
    {"GROUP(a.o AS_NEEDED(b.o -lm) c.o)",
     "group\n  input a.o search\n  input b.o search as_needed\n"
     "  input -lm library search as_needed\n  input c.o search\n"},
    // MEMORY.
    {"MEMORY { ram (rwx) : ORIGIN = 0x1000, LENGTH = 64K rom (!w) : o = 0, l = 1M }",
     "region ram origin=0x1000 length=0x10000 flags=0x38\n"
     "region rom origin=0x0 length=0x100000 not=0x20\n"},
    {"MEMORY { , r : org = 2 + 2, len = 4 , s : ORIGIN = 1 LENGTH = 1 }",
     "region r origin=0x4 length=0x4\nregion s origin=0x1 length=0x1\n"},
    // Output sections.
    {"SECTIONS { .text : { *(.text .text.*) } }",
     "output_section .text\n  wild *(.text .text.*)\n"},
    {"SECTIONS { . = 0x1000; .text 0x100 (NOLOAD) : AT(0x200) ALIGN(4) SUBALIGN(8) { "
     "KEEP(*(.init)) foo.o } =0x90 , }",
     "assignment . = 0x1000\noutput_section .text address=0x100 type=NOLOAD align=2^2 "
     "subalign=2^3 at=0x200 fill=0x90\n  wild KEEP *(.init)\n  wild foo.o()\n"},
    {"MEMORY { ram : o = 0, l = 1K rom : o = 0x100, l = 1K } SECTIONS { .d : { } > ram AT> rom "
     ":a :b }",
     "output_section .d region=ram lma_region=rom phdrs=b,a\n"
     "region ram origin=0x0 length=0x400\nregion rom origin=0x100 length=0x400\n"},
    {"SECTIONS { .d BIND(0x10) BLOCK(4) (COPY) : { BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(5) "
     "FILL(0x90) CONSTRUCTORS CREATE_OBJECT_SYMBOLS ; . = . + 4; x = 1, } .e (DSECT) : {} "
     ".f () : ONLY_IF_RO {} .g : SPECIAL {} }",
     "output_section .d address=0x10 type=NOALLOC\n  data BYTE 0x1\n  data SHORT 0x2\n"
     "  data LONG 0x3\n  data QUAD 0x4\n  data SQUAD 0x5\n  fill 0x90\n  constructors\n"
     "  object_symbols\n  assignment . = (. + 0x4)\n  assignment x = 0x1\n"
     "output_section .e type=NOALLOC\noutput_section .f constraint=ONLY_IF_RO\n"
     "output_section .g constraint=SPECIAL\n"},
    // Input-section patterns and sort kinds.
    {"SECTIONS { .d : { [ .x .y ] EXCLUDE_FILE(*crtend.o) *(.ctors) *(EXCLUDE_FILE(a.o b.o) "
     ".dtors SORT(SORT_BY_ALIGNMENT(.data*)) SORT_BY_ALIGNMENT(SORT(.z*)), SORT(SORT(.q)) "
     "SORT_BY_ALIGNMENT(SORT_BY_ALIGNMENT(.p)) SORT_BY_NAME(EXCLUDE_FILE(c.o) .r) ? ) "
     "SORT(*)(.s) } }",
     "output_section .d\n  wild *(.x .y)\n  wild *(.ctors)\n"
     "  wild *(EXCLUDE_FILE(a.o b.o) .dtors sort3:.data* sort4:.z* sort1:.q sort2:.p "
     "EXCLUDE_FILE(c.o) sort1:.r ?)\n  wild SORT *(.s)\n"},
    // OVERLAY and GROUP inside SECTIONS.
    {"SECTIONS { OVERLAY 0x1000 : NOCROSSREFS AT(0x4000) { .a { a.o(.text) } .b { *(.b) } :p "
     "=0x11 } :q }",
     "output_section .a address=0x1000 at=0x4000 phdrs=q\n  wild a.o(.text)\n"
     "assignment PROVIDE (__load_start_a, LOADADDR (.a))\n"
     "assignment PROVIDE (__load_stop_a, (LOADADDR (.a) + SIZEOF (.a)))\n"
     "output_section .b address=ADDR (.a) type=OVERLAY phdrs=p fill=0x11 after=[. = (ADDR (.a) "
     "+ MAX (SIZEOF (.a), SIZEOF (.b)))]\n  wild *(.b)\n"
     "assignment PROVIDE (__load_start_b, LOADADDR (.b))\n"
     "assignment PROVIDE (__load_stop_b, (LOADADDR (.b) + SIZEOF (.b)))\n"
     "nocrossrefs .a .b\n"},
    {"SECTIONS { GROUP 0x100 : { .g : { *(.g) } } GROUP : { x = 1; } ; ENTRY(s) }",
     "assignment . = 0x100\noutput_section .g\n  wild *(.g)\nassignment x = 0x1\n"
     "entry s\n"},
    // Other commands.
    {"INSERT AFTER .text INSERT BEFORE .data TARGET(binary) FLOAT NOFLOAT ;",
     "insert after .text\ninsert before .data\ntarget binary\n"},
    {"PHDRS { text PT_LOAD FILEHDR PHDRS ; data PT_LOAD FLAGS(6) AT(0x100); n 4 ; t PT_TLS; }",
     "phdr text type=0x1 FILEHDR PHDRS\nphdr data type=0x1 at=0x100 flags=0x6\n"
     "phdr n type=0x4\nphdr t type=0x7\n"},
    // In a script a comma is a name character unless blanks separate it.
    {"NOCROSSREFS(.a , .b .c) NOCROSSREFS(x,)", "nocrossrefs x,\nnocrossrefs .a .b .c\n"},
};

INSTANTIATE_TEST_SUITE_P(Grammar, ScriptTree, testing::ValuesIn(tree_cases), [](const auto &info) {
  return case_name(info.index, {info.param.script});
});

TEST(Grammar, EveryBuiltinScriptParses) {
  for (int number = 1; number <= 13; ++number) {
    const char *text = elf_i386_script_text(number);
    // The null check comes before the capture starts, because a failing ASSERT returns at once and
    // would leave stderr captured.
    ASSERT_NE(text, nullptr);
    testing::internal::CaptureStderr();
    prepare(PARSE_LINKER_SCRIPT, text);
    parse_script();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "built-in script " << number;
    int sections = 0;
    // prepare() starts a new tree each round, so this counts the current script alone. The floor
    // of 20 catches a script that parses quietly but builds almost nothing.
    for (output_section_statement *os = output_section_list; os; os = os->next)
      ++sections;
    EXPECT_GT(sections, 20) << "built-in script " << number;
  }
  config.output_file_name = "a.out";
}

// Reads the nodes directly because the dump prints a conditional without parentheses, so a ? b :
// (c ? d : e) and (a ? b : c) ? d : e could not be told apart there.
TEST(Grammar, ConditionalNestsToTheRight) {
  parse_and_dump("v = a ? b : c ? d : e;");
  statement *s = statement_list.head;
  while (s->kind != STMT_ASSIGNMENT)
    s = s->next;
  expr_node *e = stmt_as<assignment_statement>(s)->exp->assign.source;
  // The kind is asserted before the trinary fields are read, as they have meaning only on a node
  // of that kind.
  ASSERT_EQ(e->kind, EXPR_TRINARY);
  EXPECT_EQ(e->trinary.test->kind, EXPR_NAME);
  ASSERT_EQ(e->trinary.if_false->kind, EXPR_TRINARY);
  EXPECT_STREQ(e->trinary.if_false->trinary.test->name.name, "c");
}

// Checks commands through the globals they set. FORCE_COMMON_ALLOCATION and
// INHIBIT_COMMON_ALLOCATION appear together to show that each raises its own flag and neither
// clears the other.
TEST(Grammar, TopLevelSettings) {
  parse_and_dump("ENTRY(start) OUTPUT(out.x) OUTPUT_FORMAT(\"elf32-i386\", \"big\", \"little\") "
                 "FORCE_COMMON_ALLOCATION INHIBIT_COMMON_ALLOCATION EXTERN(u1 u2, u3) "
                 "SECTIONS { .c : { SORT(CONSTRUCTORS) } }");
  EXPECT_STREQ(lang.entry_symbol, "start");
  EXPECT_FALSE(lang.entry_from_cmdline);
  EXPECT_STREQ(config.output_file_name, "out.x");
  EXPECT_STREQ(lang.output_target, "elf32-i386");
  EXPECT_EQ(config.define_commons, 1);
  EXPECT_EQ(config.no_define_commons, 1);
  EXPECT_TRUE(sort_constructors);
  std::string undefs;
  for (name_list *n = undef_list; n; n = n->next)
    undefs += std::string(n->name) + " ";
  // Three names of two characters, each followed by a blank, make 3 * 3 = 9. A comma kept as part
  // of u2 would give 10, so the size also shows that the comma separated the names.
  EXPECT_EQ(undefs.size(), 9u);
  EXPECT_NE(undefs.find("u1"), std::string::npos);
  EXPECT_NE(undefs.find("u3"), std::string::npos);
  // prepare() leaves these settings alone, so they are put back for later tests.
  config.define_commons = config.no_define_commons = 0;
  config.output_file_name = "a.out";
}

TEST(Grammar, MriCommandSet) {
  prepare(PARSE_MRI_SCRIPT, "* an MRI script\nCHIP 68000\nLIST\nORDER .text, .data .bss\n"
                            "load a.o, b.o\nPUBLIC x = 0x10\nPUBLIC y, 2\nSECT .text 0x100\n"
                            "FORMAT S\nALIGN .data = 4\nALIGNMOD .bss, 2\nABSOLUTE a.o\n"
                            "NAME out.x\nALIAS .t, .text\nALIAS .u, 3\nBASE 0x1000\n"
                            "TRUNCATE 8\nCASE a, b\nEXTERN u1 u2\nSTART main\n\nEND\n");
  parse_script();
  EXPECT_EQ(tree_dump(), "input a.o\ninput b.o\nassignment x = 0x10\n"
                         "assignment y = 0x2\naddress .text 0x100\nentry main\nundef u1\n"
                         "undef u2\noutput_file out.x\n");
  EXPECT_STREQ(lang.entry_symbol, "main");
  EXPECT_STREQ(config.output_file_name, "out.x");
  config.output_file_name = "a.out";
  config.map_file_name = nullptr;
}

// The text needs no closing semicolon. Operators group to the left, so 0x1000+4 folds to 0x1004
// first and the unknown base stays as the right operand.
TEST(Grammar, DefsymExpression) {
  prepare(PARSE_DEFSYM, "sym=0x1000+4-base");
  parse_script();
  EXPECT_EQ(tree_dump(), "assignment sym = (0x1004 - base)\n");
}

// Writes each version node as a bracketed group: name, number, globals, locals, dependencies. A
// trailing ~ marks a pattern that is not exact and @C++ one with C++ language, so ns::f* prints as
// ns::f*~@C++. The language is shown for globals only.
std::string version_list_text() {
  std::string out;
  for (version_node *v = version_list; v; v = v->next) {
    out += std::string("[") + v->name + " " + std::to_string(v->number) + " g:";
    for (version_pattern *p = v->globals.list; p; p = p->next)
      out += std::string(" ") + p->text + (p->is_exact ? "" : "~") +
             (p->language == LANG_CXX ? "@C++" : "");
    out += " l:";
    for (version_pattern *p = v->locals.list; p; p = p->next)
      out += std::string(" ") + p->text + (p->is_exact ? "" : "~");
    // A dependency without a node prints as ?, so it shows up as a text difference instead of a
    // null dereference.
    for (version_dependency *d = v->dependencies; d; d = d->next)
      out += std::string(" dep:") + (d->node ? d->node->name : "?");
    out += "]";
  }
  return out;
}

struct version_case {
  int mode; // version script, or a linker script with VERSION { }
  const char *text;
  const char *nodes;
};

class VersionScripts : public testing::TestWithParam<version_case> {};

TEST_P(VersionScripts, Nodes) {
  const version_case &c = GetParam();
  prepare(c.mode, c.text);
  testing::internal::CaptureStderr();
  parse_script();
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(version_list_text(), c.nodes) << c.text;
  EXPECT_EQ(messages, "") << c.text;
  EXPECT_EQ(current_lex_state(), initial_state) << c.text;
}

// An unnamed node has number 0 and an empty name; named ones count from 1. Exact patterns come
// newest first with wildcards behind them: global; local; extern; lists as extern local global,
// while a; b*; stays a b*~. Dependencies are newest first too, so V1 V2 gives dep:V2 dep:V1.
// Quotes or a backslash make the star an ordinary character, and the pattern is then exact.
const version_case version_cases[] = {
    {PARSE_VERSION_SCRIPT, "{ global: foo; local: *; };", "[ 0 g: foo l: *~]"},
    {PARSE_VERSION_SCRIPT, "V1 { a; b*; }; V2 { global: c; } V1;",
     "[V1 1 g: a b*~ l:][V2 2 g: c l: dep:V1]"},
    {PARSE_VERSION_SCRIPT, "V1 { }; V2 { local: x; }; V3 {} V1 V2;",
     "[V1 1 g: l:][V2 2 g: l: x][V3 3 g: l: dep:V2 dep:V1]"},
    // global, local and extern where a pattern is expected are patterns.
    {PARSE_VERSION_SCRIPT, "V { global: global; local; extern; };",
     "[V 1 g: extern local global l:]"},
    {PARSE_VERSION_SCRIPT, "V { global: extern \"C++\" { ns::f*; \"A::g()\" }; plain; local: *; };",
     "[V 1 g: plain A::g()@C++ ns::f*~@C++ l: *~]"},
    {PARSE_VERSION_SCRIPT, "# comment\nV { \"quoted*\"; esc\\*aped; };",
     "[V 1 g: esc*aped quoted* l:]"},
    {PARSE_LINKER_SCRIPT, "VERSION { V1 { a; }; V2 { b; } V1; } ENTRY(x)",
     "[V1 1 g: a l:][V2 2 g: b l: dep:V1]"},
};

INSTANTIATE_TEST_SUITE_P(Grammar, VersionScripts, testing::ValuesIn(version_cases),
                         [](const auto &info) { return case_name(info.index, {info.param.text}); });

// Both brace groups land in one list, newest first, so foo, bar*, baz come back as baz bar* foo.
// Unlike in a version node's globals, the wildcard is not moved behind the exact names.
TEST(Grammar, DynamicListGroups) {
  prepare(PARSE_DYNAMIC_LIST, "{ foo; bar*; }; { extern \"C++\" { baz; }; };");
  parse_script();
  dynamic_list *list = current_dynamic_list();
  ASSERT_NE(list, nullptr);
  std::string texts;
  for (version_pattern *p = list->head.list; p; p = p->next)
    texts += std::string(p->text) + " ";
  EXPECT_EQ(texts, "baz bar* foo ");
}

// One script can collect several PHDRS errors, each with its line. The unknown PT_FOO leaves x
// with type 0. Entry y keeps its numeric type, while FILEHDR with an argument, FLAGS without one
// and the unknown word BAD are refused and leave nothing in the dump.
TEST(Grammar, PhdrsErrorsAreReportedAndParsingContinues) {
  testing::internal::CaptureStderr();
  std::string dump = parse_and_dump("PHDRS {\n x PT_FOO ;\n y 0x70000000 FILEHDR(1) FLAGS BAD; }");
  std::string messages = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump, "phdr x type=0x0\nphdr y type=0x70000000\n");
  EXPECT_EQ(messages, "vek:built in linker script:2: unknown phdr type `PT_FOO' (try integer "
                      "literal)\n"
                      "vek:built in linker script:3: PHDRS syntax error at `FILEHDR'\n"
                      "vek:built in linker script:3: PHDRS syntax error at `FLAGS'\n"
                      "vek:built in linker script:3: PHDRS syntax error at `BAD'\n");
  // prepare() does not touch link_ok, so it is set to 1 again after a run that reported errors.
  config.link_ok = 1;
}

// Long but flat input must pass where deep nesting is refused, so the parser has to finish one
// list element before the next instead of stacking them all.
TEST(Grammar, LongInputsNeedNoDeepRecursion) {
  std::string script = "SECTIONS { .t : {";
  for (int i = 0; i < 20000; ++i)
    script += " a" + std::to_string(i) + ".o(.text)";
  script += " } }";
  std::string sums = "x = 0";
  // Grouping to the left makes this (((0 + y) + y) + y) and so on, a tree about 5000 levels deep
  // that the dump must also walk. The unknown y keeps it from folding.
  for (int i = 0; i < 5000; ++i)
    sums += " + y";
  sums += ";";
  script += sums;
  std::string dump = parse_and_dump(script.c_str());
  EXPECT_NE(dump.find("wild a19999.o(.text)"), std::string::npos);
}

// Fatal errors, by their full text.
std::string regex_quote(const std::string &text) {
  // EXPECT_EXIT accepts a match anywhere in stderr, so ^ and $ are added to tie the pattern to the
  // whole output. Special characters are escaped to stand for themselves: inc.t becomes inc\.t.
  std::string out = "^";
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out + "$";
}

struct error_case {
  int mode;
  const char *text;
  const char *message;
};

class ScriptErrors : public testing::TestWithParam<error_case> {};

TEST_P(ScriptErrors, FatalWithPosition) {
  const error_case &c = GetParam();
  // The block runs in a child process, so its changes to the globals do not reach later tests.
  // Reaching exit(0) means that the script was accepted, which fails the case because status 1 is
  // required.
  EXPECT_EXIT(
      {
        prepare(c.mode, c.text);
        parse_script();
        std::exit(0);
      },
      testing::ExitedWithCode(1), regex_quote(c.message));
}

const error_case error_cases[] = {
    {PARSE_LINKER_SCRIPT, "SECTIONS {\n .text : { *(.text) }\n",
     "vek:built in linker script:3: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "FOO(bar)", "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "a = 1 +;", "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "a = (1;", "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "a = 1", "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "SECTIONS { .t : { * } }",
     "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "MEMORY { ram : LENGTH = 1 }",
     "vek:built in linker script:1: syntax error\n"},
    {PARSE_LINKER_SCRIPT, "/* open\n\n", "vek: EOF in comment\n"},
    {PARSE_VERSION_SCRIPT, "V1 {\n global: foo\n};",
     "vek:built in linker script:3: syntax error in VERSION script\n"},
    {PARSE_VERSION_SCRIPT, "{ foo; } V0;",
     "vek:built in linker script:1: syntax error in VERSION script\n"},
    {PARSE_VERSION_SCRIPT, "V { a; local: b; };",
     "vek:built in linker script:1: syntax error in VERSION script\n"},
    {PARSE_DYNAMIC_LIST, "{ foo };",
     "vek:built in linker script:1: syntax error in dynamic list\n"},
    {PARSE_MRI_SCRIPT, "LOAD a.o\nfrobnicate x\n",
     "vek: unrecognised keyword in MRI style script 'frobnicate'\n"},
    {PARSE_MRI_SCRIPT, "PUBLIC = 1\n",
     "vek:built in linker script:1: syntax error in MRI style script\n"},
    {PARSE_LINKER_SCRIPT, "INCLUDE /nonexistent/inc.t",
     "vek: cannot open linker script file /nonexistent/inc.t: No such file or directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Grammar, ScriptErrors, testing::ValuesIn(error_cases),
                         [](const auto &info) { return case_name(info.index, {info.param.text}); });

// nested("(", "1", ")", 2) gives ((1)). An empty close suits prefix operators and the else arm of
// a conditional, which need no closing text.
std::string nested(const char *open, const char *middle, const char *close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += open;
  text += middle;
  for (int i = 0; i < depth; ++i)
    text += close;
  return text;
}

// Each text opens 100000 levels that the parser must hold at the same time, so it has to stop at a
// limit of its own. gtest runs suites whose names end in DeathTest ahead of the others.
TEST(GrammarDeathTest, DeepNestingIsAnErrorNotAStackOverflow) {
  const std::string deep[] = {
      "a = " + nested("(", "1", ")", 100000) + ";",
      "a = " + nested("-", "1", "", 100000) + ";",
      "a = " + nested("b ? c : ", "1", "", 100000) + ";",
      "SECTIONS { " + nested("GROUP : { ", "", "} ", 100000) + "}",
      "INPUT(" + nested("AS_NEEDED(", "a.o", ")", 100000) + ")",
  };
  for (const std::string &script : deep)
    EXPECT_EXIT(
        {
          prepare(PARSE_LINKER_SCRIPT, script.c_str());
          parse_script();
          std::exit(0);
        },
        testing::ExitedWithCode(1), "^vek:built in linker script:1: memory exhausted\n$");
  // Moderate nesting is fine.
  EXPECT_EQ(parse_and_dump(("a = " + nested("(", "b", ")", 200) + ";").c_str()),
            "assignment a = b\n");
}

TEST(GrammarDeathTest, DeepVersionNestingIsAnError) {
  std::string script = "V { " + nested("extern \"C\" { ", "a;", "}; ", 100000) + "};";
  EXPECT_EXIT(
      {
        prepare(PARSE_VERSION_SCRIPT, script.c_str());
        parse_script();
        std::exit(0);
      },
      testing::ExitedWithCode(1),
      "^vek:built in linker script:1: memory exhausted in VERSION script\n$");
}

// INCLUDE reads files; their statements land where the INCLUDE stood.
class Includes : public testing::Test {
protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so no test writes files under an
  // empty directory name.
  void SetUp() override {
    dir = make_temp_dir("vekgram_");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
  std::string write(const char *name, const char *text) {
    std::string path = dir + "/" + name;
    write_file(path, text);
    return path;
  }
  std::string dir;
};

// Covers INCLUDE at top level, inside MEMORY, inside SECTIONS and inside an output section. The
// closing c = 3 shows that the outer text resumes after the included files end.
TEST_F(Includes, AtEveryLevel) {
  std::string top = write("top.t", "a = 1;\nb = 2;\n");
  std::string mem = write("mem.t", "ram : ORIGIN = 0, LENGTH = 16\n");
  std::string sec = write("sec.t", ".x : { *(.x) }\n");
  // body.t pulls in top.t again, which tests an include within an include and a second reading of
  // one file.
  std::string body = write("body.t", ("*(.y)\nINCLUDE " + top + "\n").c_str());
  // Letters after the ! go to the second mask: rx gives flags=0x18 and w gives not=0x20.
  std::string rom = write("rom.t", "rom (rx!w) : ORIGIN = 0x100, LENGTH = 16\n");
  std::string script = "INCLUDE " + top + "\nMEMORY { INCLUDE " + mem + " INCLUDE " + rom +
                       " }\nSECTIONS { INCLUDE " + sec + " .z : { INCLUDE " + body + " } }\nc = 3;";
  EXPECT_EQ(parse_and_dump(script.c_str()),
            "assignment a = 0x1\nassignment b = 0x2\noutput_section .x\n  wild *(.x)\n"
            "output_section .z\n  wild *(.y)\n  assignment a = 0x1\n  assignment b = 0x2\n"
            "assignment c = 0x3\nregion ram origin=0x0 length=0x10\n"
            "region rom origin=0x100 length=0x10 flags=0x18 not=0x20\n");
  EXPECT_EQ(current_lex_state(), initial_state);
}

TEST_F(Includes, ErrorsNameTheIncludedFile) {
  std::string bad = write("bad.t", "a = 1;\n\nb = ;\n");
  std::string script = "\nINCLUDE " + bad + "\n";
  std::string expected = "vek:" + bad + ":3: syntax error\n";
  EXPECT_EXIT(
      {
        prepare(PARSE_LINKER_SCRIPT, script.c_str());
        parse_script();
        std::exit(0);
      },
      testing::ExitedWithCode(1), regex_quote(expected));
}

TEST_F(Includes, SyntaxErrorInAFileTriedAsAScript) {
  std::string path = write("libodd.so", "GROUP ( a.o\n");
  std::string expected = "vek:" + path +
                         ": file format not recognized; treating as linker script\n"
                         "vek:" +
                         path + ":2: syntax error\n";
  // prepare() is called with empty text for its resets, and reset_scanner() then clears the
  // scanner so that the file is the input. f is closed before parse_script() runs, so
  // push_input_file() has to take in what it needs beforehand.
  EXPECT_EXIT(
      {
        prepare(PARSE_LINKER_SCRIPT, "");
        reset_scanner();
        FILE *f = fopen(path.c_str(), "r");
        push_input_file(f, path.c_str());
        fclose(f);
        config.parser_mode = PARSE_LINKER_SCRIPT;
        script_is_assumed = true;
        parse_script();
        std::exit(0);
      },
      testing::ExitedWithCode(1), regex_quote(expected));
}

TEST_F(Includes, SelfInclusionStopsAtTheNestingLimit) {
  std::string path = dir + "/loop.t";
  write("loop.t", ("INCLUDE " + path + "\n").c_str());
  std::string script = "INCLUDE " + path;
  EXPECT_EXIT(
      {
        prepare(PARSE_LINKER_SCRIPT, script.c_str());
        parse_script();
        std::exit(0);
      },
      testing::ExitedWithCode(1), regex_quote("vek:" + path + ":1: includes nested too deeply\n"));
}

} // namespace
