#pragma once
// Expression trees of the script language and their evaluation.
//
// The grammar builds trees of expr_node; the layout engine folds them again
// and again while sections are placed, because most values depend on
// addresses that exist only once sizing is done.  One global eval_state
// holds the result of the last fold: callers read it before folding
// anything else.

#include <cstdint>
#include <cstdio>
#include <vector>

#include "vek/veklex.h"

struct kest_section;
struct link_hash_entry;
struct kest_hash_table;

enum expr_kind : int {
  EXPR_BINARY,
  EXPR_TRINARY,
  EXPR_UNARY,
  EXPR_NAME,
  EXPR_ASSIGN,
  EXPR_PROVIDE,
  EXPR_PROVIDED,
  EXPR_VALUE,
  EXPR_ASSERT,
  EXPR_RELATIVE,
};

// One node of an expression tree.  The operands used depend on `kind`;
// nodes live in the statement arena for the whole run.
struct expr_node {
  int op;         // operator: grammar token or the character itself
  int line;       // script line the node came from
  expr_kind kind; //
  // How deeply folding and printing this tree nest; construction refuses
  // trees that would exhaust the stack.
  uint32_t depth;
  // Built while parsing and not constant then: folding it again while
  // parsing gives the same answer, so constructors need not refold it.
  bool parse_invalid;
  union {
    struct { // EXPR_BINARY
      expr_node *left;
      expr_node *right;
    } binary;
    struct { // EXPR_TRINARY
      expr_node *test;
      expr_node *if_true;
      expr_node *if_false;
    } trinary;
    struct { // EXPR_UNARY, EXPR_ASSERT
      expr_node *operand;
      const char *message;
    } unary;
    struct { // EXPR_NAME (name may be null for SIZEOF_HEADERS)
      const char *name;
    } name;
    struct { // EXPR_ASSIGN, EXPR_PROVIDE, EXPR_PROVIDED
      const char *target;
      expr_node *source;
      bool hidden;
    } assign;
    struct { // EXPR_VALUE
      uint32_t value;
      const char *digits; // hex digits of a 0x literal, or null
    } value;
    struct { // EXPR_RELATIVE
      kest_section *section;
      uint32_t offset;
    } relative;
  };
};

// What a fold produces.
struct eval_result {
  uint32_t value;
  const char *digits;
  // null: plain number; the absolute section; or an output section, in
  // which case `value` is an offset from that section's start.
  kest_section *section;
  bool valid;
  // The value derives from an address (the location counter, a section
  // or a symbol in one) rather than from plain numbers only; such a value
  // moves with the load address of a position-independent output even
  // when it has been made absolute.  The difference of two addresses and
  // a comparison are plain numbers.
  bool address;
};

enum eval_phase : int {
  EVAL_PARSE = 0,
  EVAL_MARK = 1,
  EVAL_SIZE = 2,
  EVAL_FINAL = 3,
};

enum data_segment_state : int {
  DSEG_NONE = 0,
  DSEG_ALIGNED = 1,
  DSEG_RELRO_MARKED = 2,
  DSEG_ENDED = 3,
  DSEG_RELRO_ADJUST = 4,
  DSEG_ADJUST = 5,
};

struct data_segment_record {
  data_segment_state state;
  uint32_t base;
  uint32_t lowest_base;
  uint32_t protected_end;
  uint32_t segment_end;
  uint32_t common_page;
  uint32_t max_page;
  int relro_mark; // 0 none, 1 after DATA_SEGMENT_ALIGN, 2 after _RELRO_END
};

struct eval_state {
  eval_phase stage;
  bool dot_assignment_active;
  eval_result result;
  uint32_t location;
  uint32_t *dot_target;
  kest_section *context_section;
  data_segment_record data_segment;
};

extern eval_state expr_eval;

// -T<segment>-style address options; consulted by SEGMENT_START.
struct segment_start_entry {
  segment_start_entry *next;
  const char *name;
  uint32_t value;
  bool used;
};

extern segment_start_entry *segment_start_list;

// Adds (or replaces the value of) a segment start given on the command line.
segment_start_entry *add_segment_start(const char *name, uint32_t value);

// Counter of sizing and assignment passes, advanced by the layout engine;
// script assignments record the pass in which they last defined a symbol.
extern int pass_counter;

struct fill_pattern {
  uint32_t size;
  unsigned char bytes[1]; // `size` bytes follow
};

// Deepest expression tree the constructors accept. Folding recurses into
// nested operands, so the bound keeps the stack small even in sanitizer
// builds; the grammar already refuses nesting deeper than 1000.
constexpr uint32_t expr_depth_limit = 2000;

// Constructors.  The first four fold the new node at once and return a
// plain number when the fold is valid.
expr_node *make_binary(int op, expr_node *left, expr_node *right);
expr_node *make_conditional(int op, expr_node *test, expr_node *if_true, expr_node *if_false);
expr_node *make_unary(int op, expr_node *operand);
expr_node *make_name_ref(int op, const char *name);
// Every symbol name that a script expression refers to, in parse order
// (repeats included).
const std::vector<const char *> &script_symbol_references();
expr_node *make_number(uint32_t value);
expr_node *make_literal_number(uint32_t value, const char *digits);
expr_node *make_assignment(int op, const char *target, expr_node *source);
expr_node *make_provide(const char *target, expr_node *source, bool hidden);
expr_node *make_assertion(expr_node *operand, const char *message);
expr_node *make_section_offset(kest_section *section, uint32_t offset);

// Evaluation.  Results are left in expr_eval.result.
void fold_expr(expr_node *tree, kest_section *context_section, uint32_t *dot_target);
void fold_expr_absolute(expr_node *tree);
uint32_t eval_absolute_integer(expr_node *tree, uint32_t default_value, const char *what);
uint32_t eval_address(expr_node *tree, uint32_t default_value, const char *what);
uint32_t eval_integer(expr_node *tree, uint32_t default_value, const char *what);
fill_pattern *eval_fill(expr_node *tree, fill_pattern *default_value, const char *what);

// Definedness bookkeeping for DEFINED() against script assignments.
void note_defined_test(const char *name);
int definition_pass_of(const char *name);
void record_script_definition(const char *name, link_hash_entry *h);
void init_script_definitions();
// Frees the table (lang_release).
void release_script_definitions();

// Printing into the map file (standard error when no map is open).
void print_expression(const expr_node *tree);
void print_expression_token(int code, bool spaced);
// Same, into an explicit stream; used by the statement dump.
void print_expression_to(FILE *stream, const expr_node *tree);
