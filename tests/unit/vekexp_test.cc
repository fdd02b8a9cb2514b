// Expression folding in every evaluation stage, assignments, fill patterns
// and printing.  Trees are built with the constructors the grammar uses.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

namespace {

expr_node *num(uint32_t v) {
  return make_number(v);
}
// Keeps the digits as written beside the value, because a fill pattern takes its length from them:
// "0001" makes two bytes, while the plain number 258 makes four.
expr_node *hex(uint32_t v, const char *digits) {
  return make_literal_number(v, digits);
}
expr_node *sym(const char *name) {
  return make_name_ref(NAME, name);
}
// The location counter is an ordinary name reference to "."; folding it reads the location passed
// to fold_expr, and assigning to it writes there.
expr_node *dot() {
  return make_name_ref(NAME, ".");
}
// The constructor may fold at once: two plain numbers come back as a single EXPR_VALUE, and a
// constant division by zero ends the process before a tree exists.
expr_node *bin(int op, expr_node *l, expr_node *r) {
  return make_binary(op, l, r);
}
expr_node *un(int op, expr_node *e) {
  return make_unary(op, e);
}
// What `name` means depends on `op`: a section for ADDR or SIZEOF, a symbol for DEFINED, a region
// for LENGTH, a segment for NAME under SEGMENT_START, and null for SIZEOF_HEADERS.
expr_node *fn(int op, const char *name) {
  return make_name_ref(op, name);
}

// Output sections .text at 0x1000 (size 0x234, aligned 16, loaded at
// 0x9000) and .data at 0x3000; an input section of .text at offset 0x20.
struct ExprTest : testing::Test {
  // These sections belong to the fixture, and the output section statements and symbols made in
  // SetUp point into them. `unplaced_input` never gets an output section, so a symbol defined in
  // it has no address.
  kest_section text{}, data{}, text_input{}, unplaced_input{};
  link_hash_table table{};
  output_section_statement *text_os = nullptr, *data_os = nullptr;
  uint32_t location = 0;

  void SetUp() override {
    lang_init();
    pass_counter = 0;
    // The evaluator's state is global. Without this, a data segment state or a result from an
    // earlier test would still be there.
    expr_eval = eval_state{};
    config.max_page_size = 0x1000;
    config.common_page_size = 0x1000;
    // Errors that do not stop the process clear this flag, and tests check it, so it has to start
    // out set.
    config.link_ok = 1;
    config.map_stream = nullptr;
    ASSERT_TRUE(link_hash_table_init(&table, nullptr, generic_link_hash_new_entry,
                                     sizeof(generic_link_entry)));
    link_info.symbol_table = &table;
    link_info.output_file = nullptr;

    init_section(text, ".text", 0x1000, 0x234);
    // The alignment is stored as a power of two: 1 << 4 is the 16 that ALIGNOF(.text) gives.
    text.align_power = 4;
    text.load_address = 0x9000;
    init_section(data, ".data", 0x3000, 0x10);
    text_input.name = ".text";
    text_input.output_section = &text;
    text_input.output_offset = 0x20;
    unplaced_input.name = ".text.cold";

    text_os = output_section_lookup(".text", 0, true);
    text_os->out_section = &text;
    // ADDR and LOADADDR need sections whose addresses are settled. LoadAddressExpressions clears
    // the load address flag again and then gets no valid value.
    text_os->address_done = text_os->load_address_done = true;
    data_os = output_section_lookup(".data", 0, true);
    data_os->out_section = &data;
    data_os->address_done = data_os->load_address_done = true;

    // foo is 0x10 into an input section that sits 0x20 into .text at 0x1000, so it is 0x30
    // relative to .text and 0x1030 as an address. Many expected values below rest on these three
    // numbers.
    define("foo", &text_input, 0x10);
    define("abs_sym", &kest_abs_section, 0x42);
    define("unplaced", &unplaced_input, 0);
  }

  void TearDown() override {
    // `table` is a member of the fixture and goes away with it, so the global pointer is cleared
    // before the table is freed.
    link_info.symbol_table = nullptr;
    hash_table_free(&table.table);
  }

  static void init_section(kest_section &s, const char *name, uint32_t address, uint32_t size) {
    s.name = name;
    s.address = address;
    s.size = size;
    // The section is its own output section, with no output offset, so a value relative to it
    // becomes an address by adding `address` alone.
    s.output_section = &s;
  }

  // Pointers to the sections, so that a case table can choose one through a pointer to member of
  // type `kest_section *ExprTest::*`; the section members themselves have a different type.
  kest_section *text_ptr = &text, *data_ptr = &data;

  // Without `create` this gives null for a name the table has never seen, which lets a test show
  // that an expression did not add a symbol.
  link_hash_entry *entry(const char *name, bool create = false) {
    return link_hash_lookup(&table, name, create, false, false);
  }

  // Creates the symbol when it is new and otherwise overwrites its definition. `value` is an
  // offset from the start of `section`, not an address.
  void define(const char *name, kest_section *section, uint32_t value) {
    link_hash_entry *h = entry(name, true);
    h->type = LH_DEFINED;
    h->def_section = section;
    h->def_value = value;
  }

  // Folds in a stage and context, with `.` at `location`.  The stage goes
  // back to parsing afterwards, so that trees built next are built as the
  // grammar would build them.
  const eval_result &fold(expr_node *tree, eval_phase stage, kest_section *context) {
    expr_eval.stage = stage;
    // The address of `location` is passed, so an assignment to `.` in the tree moves the fixture's
    // own counter and tests can read it afterwards.
    fold_expr(tree, context, &location);
    expr_eval.stage = EVAL_PARSE;
    // This is a reference to the evaluator's one global result. The next fold overwrites it, so a
    // result must be checked before another tree is folded.
    return expr_eval.result;
  }
};

struct FoldCase {
  const char *text; // what the tree stands for, for failure messages
  // A function rather than a finished tree, so that the tree is built inside the loop, after the
  // stage has been set to parsing. The constructors fold what they can, and the stage affects what
  // that is.
  std::function<expr_node *()> build;
  eval_phase stage;
  bool in_text; // evaluated inside .text (else at top level)
  uint32_t dot;
  bool valid;
  uint32_t value;
  // The section the value is relative to. ABS is the absolute section, while NONE is a null
  // section, which an absolute symbol gives inside .text. It is not looked at when `valid` is
  // false.
  enum { NONE, ABS, TEXT, DATA } section;
};

TEST_F(ExprTest, FoldTable) {
  const FoldCase cases[] = {
      // Operators on plain numbers.
      {"2*4+1", [] { return bin('+', bin('*', num(2), num(4)), num(1)); }, EVAL_SIZE, false, 0,
       true, 9, FoldCase::ABS},
      {"7-9 wraps", [] { return bin('-', num(7), num(9)); }, EVAL_SIZE, false, 0, true, 0xfffffffe,
       FoldCase::ABS},
      {"-7/2 signed", [] { return bin('/', un('-', num(7)), num(2)); }, EVAL_SIZE, false, 0, true,
       uint32_t(-3), FoldCase::ABS},
      {"-7%2 signed", [] { return bin('%', un('-', num(7)), num(2)); }, EVAL_SIZE, false, 0, true,
       uint32_t(-1), FoldCase::ABS},
      {"0x80000000/-1", [] { return bin('/', num(0x80000000), un('-', num(1))); }, EVAL_SIZE, false,
       0, true, 0x80000000, FoldCase::ABS},
      {"0x80000000%-1", [] { return bin('%', num(0x80000000), un('-', num(1))); }, EVAL_SIZE, false,
       0, true, 0, FoldCase::ABS},
      {"5/0 while marking", [] { return bin('/', num(5), bin('*', sym("abs_sym"), num(0))); },
       EVAL_MARK, false, 0, true, 0x0, FoldCase::ABS},
      {"1<<33", [] { return bin(LSHIFT, num(1), num(33)); }, EVAL_SIZE, false, 0, true, 2,
       FoldCase::ABS},
      {"0x80000000>>31 logical", [] { return bin(RSHIFT, num(0x80000000), num(31)); }, EVAL_SIZE,
       false, 0, true, 1, FoldCase::ABS},
      {"6&3|8^1", [] { return bin('|', bin('&', num(6), num(3)), bin('^', num(8), num(1))); },
       EVAL_SIZE, false, 0, true, 11, FoldCase::ABS},
      // Overlapping bits tell exclusive from inclusive or.
      {"0xc^0xa", [] { return bin('^', num(0xc), num(0xa)); }, EVAL_SIZE, false, 0, true, 6,
       FoldCase::ABS},
      {"-1>0 unsigned", [] { return bin('>', un('-', num(1)), num(0)); }, EVAL_SIZE, false, 0, true,
       1, FoldCase::ABS},
      {"3<2", [] { return bin('<', num(3), num(2)); }, EVAL_SIZE, false, 0, true, 0, FoldCase::ABS},
      {"2<=2", [] { return bin(LE, num(2), num(2)); }, EVAL_SIZE, false, 0, true, 1, FoldCase::ABS},
      {"1>=2", [] { return bin(GE, num(1), num(2)); }, EVAL_SIZE, false, 0, true, 0, FoldCase::ABS},
      {"4==4", [] { return bin(EQ, num(4), num(4)); }, EVAL_SIZE, false, 0, true, 1, FoldCase::ABS},
      {"4!=4", [] { return bin(NE, num(4), num(4)); }, EVAL_SIZE, false, 0, true, 0, FoldCase::ABS},
      {"2&&0", [] { return bin(ANDAND, num(2), num(0)); }, EVAL_SIZE, false, 0, true, 0,
       FoldCase::ABS},
      {"0||3", [] { return bin(OROR, num(0), num(3)); }, EVAL_SIZE, false, 0, true, 1,
       FoldCase::ABS},
      {"!0", [] { return un('!', num(0)); }, EVAL_SIZE, false, 0, true, 1, FoldCase::ABS},
      {"~0", [] { return un('~', num(0)); }, EVAL_SIZE, false, 0, true, 0xffffffff, FoldCase::ABS},
      {"MAX(-1,1) unsigned", [] { return bin(MAX_K, un('-', num(1)), num(1)); }, EVAL_SIZE, false,
       0, true, 0xffffffff, FoldCase::ABS},
      {"MIN(-1,1) unsigned", [] { return bin(MIN_K, un('-', num(1)), num(1)); }, EVAL_SIZE, false,
       0, true, 1, FoldCase::ABS},
      {"ALIGN(0x1001,0x10)", [] { return bin(ALIGN_K, num(0x1001), num(0x10)); }, EVAL_SIZE, false,
       0, true, 0x1010, FoldCase::ABS},
      {"ALIGN(10,3)", [] { return bin(ALIGN_K, num(10), num(3)); }, EVAL_SIZE, false, 0, true, 12,
       FoldCase::ABS},
      {"ALIGN(5,1)", [] { return bin(ALIGN_K, num(5), num(1)); }, EVAL_SIZE, false, 0, true, 5,
       FoldCase::ABS},
      {"1?2:3", [] { return make_conditional('?', num(1), num(2), num(3)); }, EVAL_SIZE, false, 0,
       true, 2, FoldCase::ABS},
      {"0?2:0?4:5",
       [] {
         return make_conditional('?', num(0), num(2),
                                 make_conditional('?', num(0), num(4), num(5)));
       },
       EVAL_SIZE, false, 0, true, 5, FoldCase::ABS},
      {"undef?1:2 invalid test", [] { return make_conditional('?', sym("undef"), num(1), num(2)); },
       EVAL_SIZE, false, 0, false, 0, FoldCase::NONE},

      // The location counter, symbols and sections.
      {". at top level", [] { return dot(); }, EVAL_SIZE, false, 0x500, true, 0x500, FoldCase::ABS},
      {". inside .text", [] { return dot(); }, EVAL_SIZE, true, 0x1100, true, 0x100,
       FoldCase::TEXT},
      {". while parsing", [] { return dot(); }, EVAL_PARSE, false, 0x500, false, 0, FoldCase::NONE},
      {"foo at top level", [] { return sym("foo"); }, EVAL_SIZE, false, 0, true, 0x1030,
       FoldCase::ABS},
      {"foo inside .text", [] { return sym("foo"); }, EVAL_SIZE, true, 0x1000, true, 0x30,
       FoldCase::TEXT},
      {"foo+4 inside .text", [] { return bin('+', sym("foo"), num(4)); }, EVAL_SIZE, true, 0x1000,
       true, 0x34, FoldCase::TEXT},
      {"absolute symbol is a number", [] { return sym("abs_sym"); }, EVAL_SIZE, true, 0x1000, true,
       0x42, FoldCase::NONE},
      {"ADDR(.text)-ADDR(.text)", [] { return bin('-', fn(ADDR, ".text"), fn(ADDR, ".text")); },
       EVAL_SIZE, false, 0, true, 0x1000, FoldCase::ABS},
      {"ADDR(.data)-ADDR(.text)", [] { return bin('-', fn(ADDR, ".data"), fn(ADDR, ".text")); },
       EVAL_SIZE, false, 0, true, 0x2000, FoldCase::ABS},
      {"ADDR(.data) inside .text", [] { return fn(ADDR, ".data"); }, EVAL_SIZE, true, 0x1000, true,
       0, FoldCase::DATA},
      {"ADDR while parsing", [] { return fn(ADDR, ".text"); }, EVAL_PARSE, false, 0, false, 0,
       FoldCase::NONE},
      {"ADDR(.nosuch) while sizing", [] { return fn(ADDR, ".nosuch"); }, EVAL_SIZE, false, 0, false,
       0, FoldCase::NONE},
      {"SIZEOF(.text)", [] { return fn(SIZEOF, ".text"); }, EVAL_SIZE, false, 0, true, 0x234,
       FoldCase::ABS},
      {"SIZEOF(.nosuch) while sizing", [] { return fn(SIZEOF, ".nosuch"); }, EVAL_SIZE, false, 0,
       true, 0, FoldCase::ABS},
      {"ALIGNOF(.text)", [] { return fn(ALIGNOF, ".text"); }, EVAL_SIZE, false, 0, true, 16,
       FoldCase::ABS},
      {"LOADADDR(.text)", [] { return fn(LOADADDR, ".text"); }, EVAL_SIZE, false, 0, true, 0x9000,
       FoldCase::ABS},
      {"NEXT(0x1000)", [] { return un(NEXT, num(0x1000)); }, EVAL_SIZE, false, 0x1234, true, 0x2000,
       FoldCase::ABS},
      {"ALIGN(0x100) inside .text", [] { return un(ALIGN_K, num(0x100)); }, EVAL_SIZE, true, 0x1234,
       true, 0x300, FoldCase::TEXT},
      {"ALIGN(0x100) while parsing", [] { return un(ALIGN_K, num(0x100)); }, EVAL_PARSE, false,
       0x1234, false, 0, FoldCase::NONE},
      {"ABSOLUTE(.) inside .text", [] { return un(ABSOLUTE, dot()); }, EVAL_SIZE, true, 0x1100,
       true, 0x1100, FoldCase::ABS},
      {"DEFINED(foo)", [] { return fn(DEFINED, "foo"); }, EVAL_SIZE, false, 0, true, 1,
       FoldCase::ABS},
      {"DEFINED(nothing)", [] { return fn(DEFINED, "nothing"); }, EVAL_SIZE, false, 0, true, 0,
       FoldCase::ABS},
      {"CONSTANT(MAXPAGESIZE)", [] { return fn(CONSTANT, "MAXPAGESIZE"); }, EVAL_SIZE, false, 0,
       true, 0x1000, FoldCase::ABS},
      {"CONSTANT(COMMONPAGESIZE)", [] { return fn(CONSTANT, "COMMONPAGESIZE"); }, EVAL_PARSE, false,
       0, true, 0x1000, FoldCase::ABS},
      {"SIZEOF_HEADERS while marking", [] { return fn(SIZEOF_HEADERS, nullptr); }, EVAL_MARK, false,
       0, true, 0, FoldCase::ABS},
      {"SEGMENT_START default",
       [] { return bin(SEGMENT_START, num(0x08048000), fn(NAME, "text-segment")); }, EVAL_SIZE,
       false, 0, true, 0x08048000, FoldCase::ABS},
      {"undefined symbol while sizing", [] { return bin('+', sym("undef"), num(1)); }, EVAL_SIZE,
       false, 0, false, 0, FoldCase::NONE},
      {"DATA_SEGMENT_END while parsing", [] { return un(DATA_SEGMENT_END, num(4)); }, EVAL_PARSE,
       false, 0, false, 0, FoldCase::NONE},
      {"section offset", [this] { return make_section_offset(&text_input, 8); }, EVAL_SIZE, true,
       0x1000, true, 0x28, FoldCase::TEXT},
      {"section offset while parsing", [this] { return make_section_offset(&text_input, 8); },
       EVAL_PARSE, true, 0x1000, false, 0, FoldCase::NONE},
  };
  for (const FoldCase &c : cases) {
    SCOPED_TRACE(c.text);
    expr_eval.stage = EVAL_PARSE;
    expr_node *tree = c.build();
    location = c.dot;
    const eval_result &r = fold(tree, c.stage, c.in_text ? &text : &kest_abs_section);
    EXPECT_EQ(r.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r.value, c.value);
    kest_section *want = nullptr;
    switch (c.section) {
    case FoldCase::NONE:
      want = nullptr;
      break;
    case FoldCase::ABS:
      want = &kest_abs_section;
      break;
    case FoldCase::TEXT:
      want = &text;
      break;
    case FoldCase::DATA:
      want = &data;
      break;
    }
    EXPECT_EQ(r.section, want);
  }
}

TEST_F(ExprTest, ConstructorsFoldConstants) {
  expr_node *folded = bin('+', bin('*', num(2), num(4)), num(1));
  EXPECT_EQ(folded->kind, EXPR_VALUE);
  EXPECT_EQ(folded->value.value, 9u);
  // Anything that needs the symbol table or sizing stays a tree.
  EXPECT_EQ(bin('+', sym("foo"), num(1))->kind, EXPR_BINARY);
  // The size is not known while parsing, so this must stay a name node and be looked up at each
  // evaluation.
  EXPECT_EQ(fn(SIZEOF, ".text")->kind, EXPR_NAME);
  // LENGTH and CONSTANT fold while parsing.
  EXPECT_EQ(fn(CONSTANT, "MAXPAGESIZE")->kind, EXPR_VALUE);
  // A constant condition picks its branch even when the other one is not
  // constant; SEGMENT_START depends on its default only.
  EXPECT_EQ(make_conditional('?', num(0), sym("foo"), num(2))->kind, EXPR_VALUE);
  // The condition is constant here too, but it picks `foo`, which is not, so the whole conditional
  // stays a tree.
  EXPECT_EQ(make_conditional('?', num(1), sym("foo"), num(2))->kind, EXPR_TRINARY);
  // No start address has been given for "seg", so the default 5 is the value. SegmentStart shows
  // the other case, where a given address keeps the tree unfolded.
  EXPECT_EQ(bin(SEGMENT_START, num(5), fn(NAME, "seg"))->kind, EXPR_VALUE);
  // Multiplying by a constant zero is not a shortcut: the left operand still needs the symbol
  // table, so the node is not folded away.
  EXPECT_EQ(bin('*', bin('+', sym("foo"), num(1)), num(0))->kind, EXPR_BINARY);
}

TEST_F(ExprTest, LongChainsAndDeepTrees) {
  // A long left-associative chain folds and prints without deep recursion.
  expr_node *chain = sym("foo");
  // The steps alternate between -1 for even `i` and +1 for odd `i`, starting with -1. An even
  // number of them cancels out, so the chain is worth foo itself, 0x1030.
  for (int i = 0; i < 100000; ++i)
    chain = bin(i % 2 ? '+' : '-', chain, num(1));
  EXPECT_EQ(fold(chain, EVAL_SIZE, &kest_abs_section).value, 0x1030u);
  // The inner MIN of 0x42 and 0x2000 is 0x42, and the outer MAX with 0x10 leaves it unchanged.
  EXPECT_EQ(fold(bin(MAX_K, bin(MIN_K, sym("abs_sym"), num(0x2000)), num(0x10)), EVAL_SIZE,
                 &kest_abs_section)
                .value,
            0x42u);
  char *buffer = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buffer, &size);
  print_expression_to(out, bin('*', bin(MAX_K, sym("a"), sym("b")), bin('-', sym("c"), num(1))));
  print_expression_to(out, chain);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  std::string head = "(MAX (a, b) * (c - 0x1))";
  EXPECT_EQ(text.substr(0, head.size()), head);
  // Each of the 100000 binary nodes opens one parenthesis, and since the chain leans left they all
  // come before "foo".
  EXPECT_EQ(text.substr(head.size(), 100000), std::string(100000, '('));
  EXPECT_EQ(text.substr(head.size() + 100000, 24), "foo - 0x1) + 0x1) - 0x1)");
  EXPECT_EQ(text.substr(text.size() - 13), "- 0x1) + 0x1)");

  // Nesting through right operands is what costs stack: limited.
  expr_node *deep = sym("abs_sym");
  // A lone symbol already has depth 1, so starting at 1 ends at exactly the limit. The tree then
  // holds one abs_sym per level, which gives the sum of 0x42 times the limit below.
  for (uint32_t i = 1; i < expr_depth_limit; ++i)
    deep = bin('+', sym("abs_sym"), deep);
  EXPECT_EQ(deep->depth, expr_depth_limit);
  EXPECT_EQ(fold(deep, EVAL_SIZE, &kest_abs_section).value, 0x42u * expr_depth_limit);
  script_file_name = "deep.t";
  script_line = 4;
  // One more level goes over the limit, and the constructor itself ends the process, before any
  // fold. The file name and line set above lead the message.
  EXPECT_EXIT(bin('+', sym("foo"), deep), testing::ExitedWithCode(1),
              "deep.t:4: expression nested more than 2000 levels deep");
}

using ExprDeathTest = ExprTest;

// gtest runs suites whose names end in DeathTest before the others. Each case runs in a child
// process, so the globals a case changes, such as `script_line`, stay as they were for the next
// one.
TEST_F(ExprDeathTest, FatalFolds) {
  struct {
    const char *text;
    std::function<void(ExprTest &)> run;
    const char *message;
  } cases[] = {
      {"5/0 while parsing", [](ExprTest &) { bin('/', num(5), num(0)); }, "/ by zero"},
      {"5%0 while sizing",
       [](ExprTest &t) {
         // The zero divisor is written as abs_sym * 0 because a plain 0 would already stop the
         // process in the constructor. FoldTable divides by the same zero in the marking stage and
         // gets 0 instead of an error.
         t.fold(bin('%', num(5), bin('*', sym("abs_sym"), num(0))), EVAL_SIZE, &kest_abs_section);
       },
       "% by zero"},
      {"undefined symbol in the final stage",
       [](ExprTest &t) { t.fold(sym("undef"), EVAL_FINAL, &kest_abs_section); },
       "undefined symbol `undef' referenced in expression"},
      {"SIZEOF(.nosuch) in the final stage",
       [](ExprTest &t) { t.fold(fn(SIZEOF, ".nosuch"), EVAL_FINAL, &kest_abs_section); },
       "undefined section `.nosuch' referenced in expression"},
      {"CONSTANT(FOO)", [](ExprTest &) { fn(CONSTANT, "FOO"); },
       "unknown constant `FOO' referenced in expression"},
      {". moving backwards inside a section",
       [](ExprTest &t) {
         // 0x1100 less 4 is 0x10fc, still after the start of .text: any step back inside a section
         // is fatal, not just one that leaves it.
         t.location = 0x1100;
         t.fold(make_assignment('=', ".", bin('-', dot(), num(4))), EVAL_SIZE, &t.text);
       },
       "cannot move location counter backwards \\(from 00001100 to 000010fc\\)"},
      {"PROVIDE(. = 1)",
       [](ExprTest &t) { t.fold(make_provide(".", num(1), false), EVAL_SIZE, &kest_abs_section); },
       "can not PROVIDE assignment to location counter"},
      {". = undefined symbol",
       [](ExprTest &t) {
         // Folding an undefined symbol by itself while sizing only gives an invalid result. As the
         // source of an assignment to `.` it is fatal already in this stage.
         t.fold(make_assignment('=', ".", sym("undef")), EVAL_SIZE, &kest_abs_section);
       },
       "undefined symbol `undef' referenced in expression"},
      {". = ADDR(.nosuch)",
       [](ExprTest &t) {
         // There is no symbol to blame here, so the general message appears. While marking, the
         // same assignment does nothing, as DotAssignments checks.
         t.fold(make_assignment('=', ".", fn(ADDR, ".nosuch")), EVAL_SIZE, &kest_abs_section);
       },
       "invalid assignment to location counter"},
      {". assigned without a location counter",
       [](ExprTest &) {
         expr_eval.stage = EVAL_SIZE;
         // This way of folding is given no location counter, so there is nothing for the
         // assignment to move.
         fold_expr_absolute(make_assignment('=', ".", num(1)));
       },
       "assignment to location counter invalid outside of SECTION"},
      {"nonconstant absolute integer names the tree's line",
       [](ExprTest &) {
         script_file_name = "lines.t";
         script_line = 3;
         expr_node *tree = bin('+', sym("undef"), num(1));
         script_line = 9;
         expr_eval.stage = EVAL_SIZE;
         eval_absolute_integer(tree, 0, "origin");
       },
       "lines.t:3: nonconstant expression for origin"},
      {"nonconstant expression",
       [](ExprTest &) {
         expr_eval.stage = EVAL_SIZE;
         eval_integer(sym("undef"), 0, "fill value");
       },
       "nonconstant expression for fill value"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    // The third argument is a regular expression searched for in the child's standard error, which
    // is why the message with parentheses escapes them.
    EXPECT_EXIT(c.run(*this), testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(ExprTest, DotAssignments) {
  // At top level the location counter may move backwards.
  location = 0x2000;
  // 0x2000 less 0x10 is 0x1ff0. The same kind of step inside .text is fatal, as FatalFolds checks.
  fold(make_assignment('=', ".", bin('-', dot(), num(0x10))), EVAL_SIZE, &kest_abs_section);
  EXPECT_EQ(location, 0x1ff0u);
  // Inside .text a plain number is an offset from the section start.
  location = 0x1010;
  // 0x20 counts from the start of .text at 0x1000, so the counter goes forward from 0x1010 to
  // 0x1020. Read as an address, 0x20 would have been a move backwards.
  fold(make_assignment('=', ".", num(0x20)), EVAL_SIZE, &text);
  EXPECT_EQ(location, 0x1020u);
  // An assignment inside a section is not redone in the final stage.
  fold(make_assignment('=', ".", num(0x40)), EVAL_FINAL, &text);
  // The fold gives no valid result and leaves the counter alone; had it been redone, the counter
  // would be at 0x1040.
  EXPECT_FALSE(expr_eval.result.valid);
  EXPECT_EQ(location, 0x1020u);
  // While marking, an invalid source is silently nothing.
  fold(make_assignment('=', ".", fn(ADDR, ".nosuch")), EVAL_MARK, &kest_abs_section);
  EXPECT_EQ(location, 0x1020u);
}

TEST_F(ExprTest, SymbolAssignments) {
  struct {
    const char *text;
    bool in_data;
    std::function<expr_node *()> source;
    kest_section *ExprTest::*section; // null member: the absolute section
    uint32_t value;
  } cases[] = {
      {"x = 4 at top level", false, [] { return num(4); }, nullptr, 4},
      {"x = 4 inside .data", true, [] { return num(4); }, &ExprTest::data_ptr, 4},
      {"x = ABSOLUTE(4) inside .data", true, [] { return un(ABSOLUTE, num(4)); }, nullptr, 4},
      {"x = foo inside .data", true, [] { return sym("foo"); }, &ExprTest::text_ptr, 0x30},
      {"x = ADDR(.text)-ADDR(.text) at top level", false,
       [] { return bin('-', fn(ADDR, ".text"), fn(ADDR, ".text")); }, nullptr, 0x1000},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    location = 0x3000;
    // Each case assigns the same `x` again, so this also covers replacing an earlier definition. A
    // plain number takes the section of the context, ABSOLUTE takes it out of any section, and foo
    // keeps .text even when it is assigned inside .data.
    fold(make_assignment('=', "x", c.source()), EVAL_SIZE, c.in_data ? &data : &kest_abs_section);
    link_hash_entry *h = entry("x");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, LH_DEFINED);
    // The member pointer is applied to this fixture to get the section; a null one stands for the
    // absolute section.
    EXPECT_EQ(h->def_section, c.section ? this->*c.section : &kest_abs_section);
    EXPECT_EQ(h->def_value, c.value);
  }
}

TEST_F(ExprTest, ScriptSymbolsInOutputSectionsReadBack) {
  // Output sections made in the output file need not point at themselves.
  kest output{};
  kest_section bss{};
  bss.name = ".bss";
  // `bss` has no output section set. Its owner being the link's output file, set below, is what
  // shows that it is an output section itself.
  bss.owner = &output;
  bss.address = 0x5000;
  link_info.output_file = &output;
  location = 0x5010;
  // `.` is 0x5010 in a section at 0x5000, so the symbol is stored as 0x10 into .bss. Reading it at
  // top level has to add the address again to give 0x5010.
  fold(make_assignment('=', "bss_mark", dot()), EVAL_SIZE, &bss);
  EXPECT_EQ(entry("bss_mark")->def_section, &bss);
  EXPECT_EQ(fold(sym("bss_mark"), EVAL_SIZE, &kest_abs_section).value, 0x5010u);
  // `output` is local to this test while `link_info` outlives it, so the pointer is cleared before
  // the test returns.
  link_info.output_file = nullptr;
}

TEST_F(ExprTest, ProvideDefinesOnlyWhatIsNeeded) {
  // The entries stand for the states a symbol can be in when PROVIDE is folded: undefined, common
  // and weakly undefined. `foo` is already defined by SetUp, and "nobody" has no entry at all.
  entry("wanted", true)->type = LH_UNDEFINED;
  entry("common", true)->type = LH_COMMON;
  entry("weak", true)->type = LH_UNDEFWEAK;
  expr_eval.stage = EVAL_PARSE;
  expr_node *unreferenced = make_provide("nobody", num(1), false);
  expr_node *wanted = make_provide("wanted", num(2), false);
  expr_node *weak = make_provide("weak", num(3), false);
  expr_node *defined = make_provide("foo", num(4), false);
  expr_node *common = make_provide("common", num(5), false);
  for (expr_node *p : {unreferenced, wanted, weak, defined, common})
    fold(p, EVAL_SIZE, &kest_abs_section);
  // Folding the PROVIDE must not create an entry either, or the name would look mentioned to
  // whatever reads the table next.
  EXPECT_EQ(entry("nobody"), nullptr);
  EXPECT_EQ(entry("wanted")->type, LH_DEFINED);
  EXPECT_EQ(entry("wanted")->def_value, 2u);
  // A PROVIDE that took effect changes its own node kind, so the tree records that the script
  // defined the symbol. The one for foo keeps EXPR_PROVIDE, because the existing definition at
  // 0x10 wins.
  EXPECT_EQ(wanted->kind, EXPR_PROVIDED);
  // A weak undefined reference does not count as a need, so the symbol stays undefined.
  EXPECT_EQ(entry("weak")->type, LH_UNDEFWEAK);
  EXPECT_EQ(entry("foo")->def_value, 0x10u);
  EXPECT_EQ(defined->kind, EXPR_PROVIDE);
  EXPECT_EQ(entry("common")->type, LH_DEFINED);
  EXPECT_EQ(common->kind, EXPR_PROVIDED);
}

TEST_F(ExprTest, DefinedSeesScriptAssignmentsInOrder) {
  expr_eval.stage = EVAL_PARSE;
  expr_node *test = fn(DEFINED, "later");
  expr_node *assign = make_assignment('=', "later", num(1));
  // DEFINED on a script symbol depends on the pass as well as on the table, so the counter is
  // moved by hand here as sizing passes would move it.
  pass_counter = 1;
  EXPECT_EQ(fold(test, EVAL_SIZE, &kest_abs_section).value, 0u);
  fold(assign, EVAL_SIZE, &kest_abs_section);
  EXPECT_EQ(fold(test, EVAL_SIZE, &kest_abs_section).value, 1u);
  // In the next pass the test again comes before the assignment.
  pass_counter = 2;
  // "later" is still defined in the table from pass 1, yet the answer is 0, since its assignment
  // has not been reached in pass 2. This keeps the answer the same from pass to pass.
  EXPECT_EQ(fold(test, EVAL_SIZE, &kest_abs_section).value, 0u);
  // A symbol an object defines is defined throughout.
  expr_eval.stage = EVAL_PARSE;
  expr_node *object = fn(DEFINED, "foo");
  // The script assigns foo after an object has defined it. That must not turn foo into a symbol
  // that only counts from its assignment onwards.
  fold(make_assignment('=', "foo", fn(DEFINED, "foo")), EVAL_SIZE, &kest_abs_section);
  EXPECT_EQ(fold(object, EVAL_SIZE, &kest_abs_section).value, 1u);
}

TEST_F(ExprTest, UndefinedSymbolsJoinTheUndefinedList) {
  // The name is not in the table yet. Folding it adds an undefined entry and puts it on the list
  // of undefined symbols, besides giving an invalid result.
  fold(sym("later_from_archive"), EVAL_SIZE, &kest_abs_section);
  EXPECT_FALSE(expr_eval.result.valid);
  link_hash_entry *h = entry("later_from_archive");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, LH_UNDEFINED);
  EXPECT_EQ(table.undefs, h);
  fold(sym("later_from_archive"), EVAL_SIZE, &kest_abs_section);
  // The second fold must not append the entry again: it is still the tail and has no successor.
  // Adding it twice would link it to itself and make the list endless.
  EXPECT_EQ(table.undefs_tail, h);
  EXPECT_EQ(h->next_undef, nullptr);
}

TEST_F(ExprTest, UnplacedSymbolFailsTheLink) {
  testing::internal::CaptureStderr();
  // While marking, a symbol without an output section is tolerated. Only the sizing fold below
  // reports it, and it clears `link_ok` instead of ending the process.
  fold(sym("unplaced"), EVAL_MARK, &kest_abs_section);
  EXPECT_EQ(config.link_ok, 1);
  fold(sym("unplaced"), EVAL_SIZE, &kest_abs_section);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(expr_eval.result.valid);
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_NE(err.find("unresolvable symbol `unplaced' referenced in expression"), std::string::npos)
      << err;
}

TEST_F(ExprTest, AssertReportsOnlyInTheFinalStage) {
  // foo is 0x1030, so the condition is false in both folds and only the stage decides whether it
  // is reported.
  expr_node *check = make_assertion(bin(EQ, sym("foo"), num(0)), "foo must be zero");
  testing::internal::CaptureStderr();
  fold(check, EVAL_SIZE, &kest_abs_section);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(config.link_ok, 1);
  testing::internal::CaptureStderr();
  fold(check, EVAL_FINAL, &kest_abs_section);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("foo must be zero\n"), std::string::npos);
  EXPECT_EQ(config.link_ok, 0);
}

TEST_F(ExprTest, SegmentStart) {
  // 0x400123 lies 0x123 past a multiple of the maximum page size 0x1000 from SetUp, which is what
  // the warning is about.
  segment_start_entry *seg = add_segment_start("text-segment", 0x400123);
  config.demand_paged_output = 1;
  // The capture starts before the tree is built, because construction already folds it and could
  // be the moment the single warning is printed.
  testing::internal::CaptureStderr();
  // Construction folds it already; the tree stays because the value is
  // tied to a section.
  expr_node *tree = bin(SEGMENT_START, num(0x08048000), fn(NAME, "text-segment"));
  EXPECT_EQ(tree->kind, EXPR_BINARY);
  EXPECT_EQ(fold(tree, EVAL_SIZE, &kest_abs_section).value, 0x400123u);
  fold(tree, EVAL_SIZE, &kest_abs_section);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seg->used);
  // The warning comes once.
  const char *warning = "address of `text-segment' isn't multiple of maximum page size";
  size_t first = err.find(warning);
  ASSERT_NE(first, std::string::npos) << err;
  // Searching from one character after the first match finds any second copy, although the tree
  // has been folded several times by now.
  EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  // Inside a section the address is relative to it.
  const eval_result &r = fold(tree, EVAL_SIZE, &text);
  EXPECT_EQ(r.section, &text);
  // The address of .text, 0x1000, is taken off, leaving 0x3ff123.
  EXPECT_EQ(r.value, 0x400123u - 0x1000);
}

TEST_F(ExprTest, LoadAddressExpressions) {
  // With an expression set, LOADADDR(.data) evaluates it instead of reading the section: 0x9000 +
  // 0x234 is 0x9234.
  data_os->load_address_exp = bin('+', fn(LOADADDR, ".text"), fn(SIZEOF, ".text"));
  EXPECT_EQ(fold(fn(LOADADDR, ".data"), EVAL_SIZE, &kest_abs_section).value, 0x9234u);
  data_os->load_address_done = false;
  EXPECT_FALSE(fold(fn(LOADADDR, ".data"), EVAL_SIZE, &kest_abs_section).valid);
  // A load address defined through itself has no value (and no endless
  // recursion).
  data_os->load_address_done = true;
  data_os->load_address_exp = bin('+', fn(LOADADDR, ".data"), num(4));
  EXPECT_FALSE(fold(fn(LOADADDR, ".data"), EVAL_SIZE, &kest_abs_section).valid);
  // The busy mark that stops the recursion has to be cleared on the way out, or later uses of this
  // load address would look circular too.
  EXPECT_FALSE(data_os->load_address_busy);
}

TEST_F(ExprTest, MemoryRegions) {
  testing::internal::CaptureStderr();
  // LENGTH folds at once, so a region declared later is not yet known.
  expr_node *early = fn(LENGTH, "ram");
  EXPECT_EQ(early->kind, EXPR_VALUE);
  // An unknown region has the largest 32-bit length. The node is already a plain value, so
  // declaring the region afterwards does not change it.
  EXPECT_EQ(early->value.value, 0xffffffffu);
  // The LENGTH above has already made the region, so this declaration is reported as a repeated
  // one. Both warnings are expected in the captured text.
  memory_region *ram = region_lookup("ram", true);
  set_region_origin(ram, num(0x20000000));
  set_region_length(ram, num(0x8000));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: memory region `ram' not declared"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: redeclaration of memory region `ram'"), std::string::npos) << err;
  EXPECT_EQ(fn(LENGTH, "ram")->value.value, 0x8000u);
  EXPECT_EQ(fold(fn(ORIGIN, "ram"), EVAL_SIZE, &kest_abs_section).value, 0x20000000u);
  const eval_result &r = fold(fn(ORIGIN, "ram"), EVAL_SIZE, &text);
  EXPECT_EQ(r.section, &text);
  // Unlike LENGTH, the origin is an address, so inside .text the section's 0x1000 is taken off.
  EXPECT_EQ(r.value, 0x20000000u - 0x1000);
}

TEST_F(ExprTest, DataSegmentBuiltins) {
  // A reference into the evaluator's state. The record carries over from one fold to the next, so
  // the order of the folds below matters, and the test sets `state` by hand to enter the later
  // phases.
  data_segment_record &ds = expr_eval.data_segment;
  expr_eval.stage = EVAL_PARSE;
  expr_node *align = bin(DATA_SEGMENT_ALIGN, num(0x1000), num(0x1000));
  expr_node *relro = bin(DATA_SEGMENT_RELRO_END, bin('+', dot(), num(0x200)), num(0xc));
  expr_node *end = un(DATA_SEGMENT_END, dot());
  EXPECT_EQ(align->kind, EXPR_BINARY);

  // Sizing records the segment.
  location = 0x08049123;
  // The address moves to the next page but keeps its offset within the page: 0x08049123 rounds up
  // to 0x0804a000, and adding 0x123 gives 0x0804a123. The unrounded address is kept as
  // `lowest_base`.
  EXPECT_EQ(fold(align, EVAL_SIZE, &kest_abs_section).value, 0x0804a123u);
  EXPECT_EQ(ds.state, DSEG_ALIGNED);
  EXPECT_EQ(ds.base, 0x0804a123u);
  EXPECT_EQ(ds.lowest_base, 0x08049123u);
  EXPECT_EQ(ds.relro_mark, 1);
  location = 0x0804a300;
  // The value is `.` plus 0x200, that is 0x0804a500. The second operand does not show in it; it
  // only moves `protected_end` on to 0x0804a50c.
  EXPECT_EQ(fold(relro, EVAL_SIZE, &kest_abs_section).value, 0x0804a500u);
  EXPECT_EQ(ds.state, DSEG_RELRO_MARKED);
  EXPECT_EQ(ds.protected_end, 0x0804a50cu);
  EXPECT_EQ(ds.relro_mark, 2);
  location = 0x0804b000;
  EXPECT_EQ(fold(end, EVAL_SIZE, &kest_abs_section).value, 0x0804b000u);
  EXPECT_EQ(ds.state, DSEG_ENDED);
  EXPECT_EQ(ds.segment_end, 0x0804b000u);
  // A second DATA_SEGMENT_ALIGN in the same pass is not valid.
  EXPECT_FALSE(fold(align, EVAL_SIZE, &kest_abs_section).valid);

  // Re-sizing with the relro end moved to a page boundary.
  ds.state = DSEG_RELRO_ADJUST;
  location = 0x08049123;
  // In this state the recorded base is handed back and nothing is computed from `.`.
  EXPECT_EQ(fold(align, EVAL_SIZE, &kest_abs_section).value, ds.base);
  location = 0x0804a300;
  // The protected end 0x0804a50c is rounded up to the page boundary 0x0804b000, and the value is
  // that less the operand 0xc, 0x0804aff4.
  EXPECT_EQ(fold(relro, EVAL_SIZE, &kest_abs_section).value, 0x0804aff4u);
  EXPECT_EQ(ds.protected_end, 0x0804b000u);

  // The plain adjustment.
  ds.state = DSEG_ADJUST;
  location = 0x08049123;
  // With equal page sizes no offset is kept, so the result is just the next page boundary.
  EXPECT_EQ(fold(align, EVAL_SIZE, &kest_abs_section).value, 0x0804a000u);
  expr_eval.stage = EVAL_PARSE;
  expr_node *small_page = bin(DATA_SEGMENT_ALIGN, num(0x10000), num(0x1000));
  // With a larger maximum page the result rounds up to 0x08050000 and keeps the common-page part
  // of the old address: 0x08049123 + 0xfff is 0x0804a122, masked with 0xf000 it is 0xa000, giving
  // 0x0805a000.
  EXPECT_EQ(fold(small_page, EVAL_SIZE, &kest_abs_section).value,
            0x08050000u + (0xf000u & (0x08049123u + 0xfff)));

  // Only outside output sections.
  ds.state = DSEG_NONE;
  location = 0x1100;
  // The state was put back first, so the context alone makes this invalid and not an earlier
  // DATA_SEGMENT_ALIGN.
  EXPECT_FALSE(fold(align, EVAL_SIZE, &text).valid);
  EXPECT_FALSE(fold(end, EVAL_SIZE, &text).valid);
}

TEST_F(ExprTest, FillPatterns) {
  // A literal fills one byte per two digits, with an odd count padded in front: "abc" becomes 0a
  // bc. A number without digits or a computed one takes four bytes, highest first: 258 is 0x102
  // and becomes 00 00 01 02.
  struct {
    const char *text;
    std::function<expr_node *()> build;
    std::string bytes;
  } cases[] = {
      {"=0x1", [] { return hex(1, "1"); }, std::string("\x01", 1)},
      {"=0x0001", [] { return hex(1, "0001"); }, std::string("\x00\x01", 2)},
      {"=0xabc", [] { return hex(0xabc, "abc"); }, std::string("\x0a\xbc", 2)},
      {"=0x90909090", [] { return hex(0x90909090, "90909090"); },
       std::string("\x90\x90\x90\x90", 4)},
      {"=258", [] { return num(258); }, std::string("\x00\x00\x01\x02", 4)},
      {"=0x1+1 is computed", [] { return bin('+', hex(1, "1"), num(1)); },
       std::string("\x00\x00\x00\x02", 4)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.text);
    fill_pattern *fill = eval_fill(c.build(), nullptr, "fill value");
    ASSERT_NE(fill, nullptr);
    // The length is given explicitly because patterns may contain zero bytes, which would end a C
    // string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(fill->bytes), fill->size), c.bytes);
  }
  EXPECT_EQ(eval_fill(nullptr, nullptr, "fill value"), nullptr);
}

TEST_F(ExprTest, Printing) {
  struct {
    std::function<expr_node *()> build;
    const char *text;
  } cases[] = {
      {[] { return bin('+', sym("foo"), num(4)); }, "(foo + 0x4)"},
      {[] { return bin(LSHIFT, sym("foo"), num(4)); }, "(foo << 0x4)"},
      {[] { return bin(ALIGN_K, dot(), num(0x10)); }, "ALIGN (., 0x10)"},
      {[] { return bin(MAX_K, sym("a"), sym("b")); }, "MAX (a, b)"},
      {[] { return bin(DATA_SEGMENT_RELRO_END, dot(), num(0xc)); },
       "DATA_SEGMENT_RELRO_END (., 0xc)"},
      {[] { return make_conditional('?', sym("a"), num(1), num(2)); }, "a?0x1:0x2"},
      {[] { return un('-', sym("a")); }, "- (a)"},
      {[] { return un(NEXT, sym("a")); }, "NEXT (a)"},
      {[] { return fn(SIZEOF, ".text"); }, "SIZEOF (.text)"},
      {[] { return fn(SIZEOF_HEADERS, nullptr); }, "SIZEOF_HEADERS"},
      {[] { return make_assignment('=', "x", num(1)); }, "x = 0x1"},
      {[] { return make_provide("x", sym("y"), true); }, "PROVIDE (x, y)"},
      {[] { return make_assertion(sym("a"), "bad"); }, "ASSERT (a, bad)"},
      {[] { return bin(SEGMENT_START, sym("a"), fn(NAME, "text-segment")); },
       "(a SEGMENT_START text-segment)"},
      {[this] { return make_section_offset(&text_input, 8); }, ".text+0x8"},
      {[] { return static_cast<expr_node *>(nullptr); }, "NULL TREE\n"},
  };
  for (auto &c : cases) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *map = open_memstream(&buffer, &size);
    // print_expression writes to the configured map stream, so the memory stream takes its place.
    // It is unset again before the stream is closed.
    config.map_stream = map;
    print_expression(c.build());
    // 400 has no printable operator name and comes out as a code; `true` puts spaces around the
    // token. The tokens follow each tree so that one comparison covers all three calls.
    print_expression_token(400, true);
    print_expression_token('x', false);
    config.map_stream = nullptr;
    std::fclose(map);
    EXPECT_EQ(std::string(buffer, size), std::string(c.text) + " <code 400> x");
    std::free(buffer);
  }
}

// Scripts through the grammar: the trees it builds fold as the table
// above says.  Assignments are folded in script order, those inside an
// output section with that section as context.
struct ParsedExprTest : ExprTest {
  void parse(const char *text) {
    reset_scanner(); // whatever an earlier test left
    config.parser_mode = PARSE_LINKER_SCRIPT;
    config.parsing_defsym = 0;
    redirect_to_string(text);
    parse_script();
    reset_scanner();
  }

  void fold_list(stmt_list *list, kest_section *context) {
    for (statement *s = list->head; s; s = s->next) {
      if (s->kind == STMT_ASSIGNMENT) {
        fold(stmt_as<assignment_statement>(s)->exp, EVAL_SIZE, context);
      } else if (s->kind == STMT_OUTPUT_SECTION) {
        auto *os = stmt_as<output_section_statement>(s);
        if (os == abs_output_section) continue;
        ASSERT_NE(os->out_section, nullptr) << os->name;
        // Each output section starts its body at its own address. The counter is not put back
        // afterwards, so a top-level statement that follows sees where the section left it.
        location = os->out_section->address;
        fold_list(&os->body, os->out_section);
      }
    }
  }

  uint32_t value_of(const char *name) {
    link_hash_entry *h = entry(name);
    EXPECT_TRUE(h && h->type == LH_DEFINED) << name;
    // Adds only the address of the defining section. That suits symbols the script assigns, which
    // lie in output sections or the absolute section; foo would lack the 0x20 its input section is
    // offset by.
    return h && h->type == LH_DEFINED ? h->def_value + h->def_section->address : 0;
  }
};

TEST_F(ParsedExprTest, ScriptAssignments) {
  // .text and .data exist already (set up as output sections above).
  parse("a = 1 + 2 * 3;\n"
        "b = 1 - 2 - 3;\n"
        "c = 0 ? 1 : 0 ? 2 : 3;\n"
        "d = 4; d += 4; d <<= 2; d |= 1;\n"
        "e = DEFINED(f) ? 1 : 2;\n"
        "f = 5;\n"
        "g = DEFINED(f) ? 1 : 2;\n"
        "h = 0x80000000 / -1 + 0x80000000 % -1;\n"
        "SECTIONS {\n"
        "  .text : { t = .; }\n"
        "  .data : { x = 4; y = ABSOLUTE(4); z = foo - ADDR(.text); }\n"
        "}\n");
  // DEFINED compares against the current pass, so one is started: `e` is tested before `f` is
  // assigned and gets 2, `g` after it and gets 1.
  pass_counter = 1;
  location = 0;
  fold_list(&statement_list, &kest_abs_section);
  EXPECT_EQ(value_of("a"), 7u);
  // Subtraction groups to the left: (1 - 2) - 3 is -4, where grouping to the right would give 2.
  EXPECT_EQ(value_of("b"), uint32_t(-4));
  EXPECT_EQ(value_of("c"), 3u);
  // The compound assignments build on one another: 4 + 4 is 8, shifted left by 2 is 32, and or-ing
  // in 1 gives 33.
  EXPECT_EQ(value_of("d"), 33u);
  EXPECT_EQ(value_of("e"), 2u);
  EXPECT_EQ(value_of("g"), 1u);
  EXPECT_EQ(value_of("h"), 0x80000000u);
  EXPECT_EQ(value_of("t"), 0x1000u);
  // The plain 4 counts from the start of .data at 0x3000, while ABSOLUTE(4) below stays 4.
  EXPECT_EQ(value_of("x"), 0x3004u);
  EXPECT_EQ(entry("x")->def_section, &data);
  EXPECT_EQ(value_of("y"), 4u);
  EXPECT_EQ(entry("y")->def_section, &kest_abs_section);
  // Same section on both sides: the offset stays relative to .text.
  EXPECT_EQ(entry("z")->def_section, &text);
  // 0x1030 less 0x1000 is 0x30, and it belongs to .text although the assignment stands in .data.
  EXPECT_EQ(entry("z")->def_value, 0x30u);
}

TEST_F(ParsedExprTest, DivisionByZeroStopsAtParse) {
  // LongChainsAndDeepTrees leaves its own file name in this global.
  script_file_name = nullptr;
  // The parse runs in a child process, so the statement list here does not receive anything from
  // it.
  EXPECT_EXIT(parse("x = 5 / 0;\n"), testing::ExitedWithCode(1), "/ by zero");
  // With a symbol the division waits for evaluation.
  parse("y = 5 / undefined_yet;\n");
  // SetUp has already put the output sections on the list, so the new assignment is looked for at
  // its end.
  statement *last = statement_list.head;
  while (last->next)
    last = last->next;
  ASSERT_EQ(last->kind, STMT_ASSIGNMENT);
  EXPECT_EQ(stmt_as<assignment_statement>(last)->exp->assign.source->kind, EXPR_BINARY);
}

} // namespace
