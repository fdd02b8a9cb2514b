// Script grammar: a recursive-descent parser with operator-precedence
// expressions.  It builds nothing of its own; every construct calls the
// statement-tree, expression and version-script operations in source order.
//
// Lookahead is fetched lazily, and the scanner state is switched exactly
// where a construct begins or ends, so that each token is scanned in the
// state its construct needs: a token already looked at keeps the state it
// was scanned in, the next one is scanned in the new state.

#include "vek/vekgram.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "support/alloc.h"
#include "vek/mri.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekfile.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekver.h"

// Reads one input from the scanner and turns it into calls on the statement tree and its
// neighbours. parse_script takes the first token as the kind of input, enters the matching scanner
// state and runs that grammar until token 0. The parse functions look at up to three queued tokens
// through peek, peek2 and peek3 and remove them with consume, accept or expect. Errors end the
// process in parse_error, so no function has to report failure to its caller. The queue, the
// nesting depth and the current modes are file-level variables, which allows one parse at a time.
bool sort_constructors;

namespace {

// Constructs nest by recursion (parentheses, unary operators, GROUP inside
// SECTIONS, AS_NEEDED, extern blocks of version scripts); beyond this depth
// the parse fails as a parser whose stack is exhausted would.
constexpr int MAX_NESTING = 1000;

constexpr int MAX_ERROR_CONTEXTS = 20;

// The value is stored with the token because scanned_value is a single global that belongs to the
// latest token scanned.
struct lookahead_token {
  int token;
  token_value value;
};

// Slot 0 is the current token. Slots at or beyond lookahead_count hold stale data.
lookahead_token lookahead[3];
int lookahead_count;
int nesting;

// Names of the kinds of script being read, innermost last.
const char *error_contexts[MAX_ERROR_CONTEXTS];
int error_context_count;

// Set while the inside of KEEP( ) is parsed, and passed on with the wild statement made there.
bool keep_mode;
// A second result of parse_address_and_type, which resets it on entry; a caller that needs it
// should copy it before parsing further.
int pending_section_type;
// The language of the innermost extern block, or null outside such blocks.
const char *pattern_language;

// The depth is counted even when the name no longer fits, so pushes and pops stay paired.
// parse_error leaves the context out once the count reaches the limit.
void push_error_context(const char *name) {
  if (error_context_count < MAX_ERROR_CONTEXTS) error_contexts[error_context_count] = name;
  ++error_context_count;
}

void pop_error_context() {
  if (error_context_count > 0) --error_context_count;
}

[[noreturn]] void parse_error(const char *message) {
  if (script_is_assumed)
    report_error(vek_text("%P:%s: file format not recognized; treating as linker script\n"),
                 script_file_name ? script_file_name : "");
  if (error_context_count >= 1 && error_context_count < MAX_ERROR_CONTEXTS)
    report_error(vek_text("%P%F:%S: %s in %s\n"), vek_text(message),
                 error_contexts[error_context_count - 1]);
  else
    report_error(vek_text("%P%F:%S: %s\n"), vek_text(message));
  // This call makes the function end the process whatever the reports above do, as its noreturn
  // mark requires.
  exit_with_hooks(1);
}

[[noreturn]] void syntax_error() {
  parse_error("syntax error");
}

// Bounds the recursion of nested constructs.
struct nesting_guard {
  nesting_guard() {
    // The count goes up before the test, so 1000 nested guards pass and the next one ends the
    // parse.
    if (++nesting > MAX_NESTING) parse_error("memory exhausted");
  }
  ~nesting_guard() { --nesting; }
  nesting_guard(const nesting_guard &) = delete;
  nesting_guard &operator=(const nesting_guard &) = delete;
};

// Callers make sure that fewer than three tokens are queued. The value is copied at once, before
// another scan can replace it.
void fetch() {
  int token = next_token();
  lookahead[lookahead_count++] = {token, scanned_value};
}

// May scan a token, and does so in the scanner state of that moment. A state switch therefore has
// to come before the first look at the token it is meant for.
int peek() {
  if (lookahead_count == 0) fetch();
  return lookahead[0].token;
}

// Both tokens are scanned in the current state, so this suits only places where the second one
// does not need a new state.
int peek2() {
  peek();
  if (lookahead_count < 2) fetch();
  return lookahead[1].token;
}

int peek3() {
  peek2();
  if (lookahead_count < 3) fetch();
  return lookahead[2].token;
}

// The reference points into slot 0, which consume overwrites. Whatever is needed from it has to be
// read before the token is consumed.
const token_value &value() {
  peek();
  return lookahead[0].value;
}

// Scans a token first if none is queued, so the call removes one token in either case. Stale slots
// may be shifted along, but lookahead_count keeps them out of use.
void consume() {
  peek();
  lookahead[0] = lookahead[1];
  lookahead[1] = lookahead[2];
  --lookahead_count;
}

// A token that does not match stays queued, so alternatives can be tried one after another.
bool accept(int token) {
  if (peek() != token) return false;
  consume();
  return true;
}

void expect(int token) {
  if (!accept(token)) syntax_error();
}

// The pointer is passed on without a copy and callers hold it while more tokens are scanned, so
// the scanner's name storage has to outlast them.
const char *take_name() {
  if (peek() != NAME) syntax_error();
  const char *name = value().name;
  consume();
  return name;
}

// ---------------------------------------------------------------------------
// Expressions.

expr_node *parse_expression();

// A higher number binds tighter, and 0 means the token is no binary operator. parse_program_header
// also uses the 0 to see whether a name stands alone.
int binary_precedence(int token) {
  switch (token) {
  case OROR:
    return 2;
  case ANDAND:
    return 3;
  case '|':
    return 4;
  case '^':
    return 5;
  case '&':
    return 6;
  case EQ:
  case NE:
    return 7;
  case '<':
  case '>':
  case LE:
  case GE:
    return 8;
  case LSHIFT:
  case RSHIFT:
    return 9;
  case '+':
  case '-':
    return 10;
  case '*':
  case '/':
  case '%':
    return 11;
  default:
    return 0;
  }
}

// '(' expr ')' after a keyword.
expr_node *parenthesized() {
  expect('(');
  expr_node *e = parse_expression();
  expect(')');
  return e;
}

// '(' expr ',' expr ')' after a keyword.
void parenthesized_pair(expr_node **first, expr_node **second) {
  expect('(');
  *first = parse_expression();
  expect(',');
  *second = parse_expression();
  expect(')');
}

// '(' NAME ')' after a keyword.
const char *parenthesized_name() {
  expect('(');
  const char *name = take_name();
  expect(')');
  return name;
}

expr_node *parse_primary() {
  int token = peek();
  switch (token) {
  case INT: {
    // The reference is read in full before consume, which would replace what it refers to.
    const token_value &v = value();
    expr_node *e = make_literal_number(v.integer.value, v.integer.digits);
    consume();
    return e;
  }
  case NAME: {
    const char *name = take_name();
    return make_name_ref(NAME, name);
  }
  case '(': {
    consume();
    expr_node *e = parse_expression();
    expect(')');
    return e;
  }
  case NEXT:
  case ABSOLUTE:
  case ALIGN_K:
  case BLOCK:
  case DATA_SEGMENT_END: {
    consume();
    // ALIGN takes one or two arguments: ALIGN(8) becomes a unary node, while ALIGN(x, 8) becomes a
    // binary one with the alignment on the right.
    if (token == ALIGN_K) {
      expect('(');
      expr_node *e = parse_expression();
      if (accept(',')) {
        expr_node *alignment = parse_expression();
        expect(')');
        return make_binary(ALIGN_K, e, alignment);
      }
      expect(')');
      return make_unary(ALIGN_K, e);
    }
    expr_node *e = parenthesized();
    // BLOCK(e) yields the same node as ALIGN(e), so the evaluator has no separate case to handle
    // for it.
    return make_unary(token == BLOCK ? ALIGN_K : token, e);
  }
  case DATA_SEGMENT_ALIGN:
  case MAX_K:
  case MIN_K: {
    consume();
    expr_node *first, *second;
    parenthesized_pair(&first, &second);
    return make_binary(token, first, second);
  }
  case DATA_SEGMENT_RELRO_END: {
    // The evaluator takes the expression on the left, the offset on the right.
    consume();
    expr_node *offset, *e;
    parenthesized_pair(&offset, &e);
    return make_binary(DATA_SEGMENT_RELRO_END, e, offset);
  }
  case DEFINED:
  case ALIGNOF:
  case SIZEOF:
  case ADDR:
  case LOADADDR:
  case CONSTANT:
  case ORIGIN:
  case LENGTH: {
    consume();
    return make_name_ref(token, parenthesized_name());
  }
  case SIZEOF_HEADERS:
    consume();
    return make_name_ref(SIZEOF_HEADERS, nullptr);
  case SEGMENT_START: {
    // The default value goes on the left, the segment name on the right.
    consume();
    expect('(');
    const char *segment = take_name();
    expect(',');
    expr_node *default_value = parse_expression();
    expect(')');
    return make_binary(SEGMENT_START, default_value, make_name_ref(NAME, segment));
  }
  case ASSERT_K: {
    consume();
    expect('(');
    expr_node *e = parse_expression();
    expect(',');
    const char *message = take_name();
    expect(')');
    return make_assertion(e, message);
  }
  default:
    syntax_error();
  }
}

// Unary operators nest to the right and bind tighter than binary ones: -a * b is (-a) * b. A unary
// '+' leaves no node.
expr_node *parse_unary() {
  nesting_guard guard;
  int token = peek();
  if (token == '-' || token == '!' || token == '~') {
    consume();
    return make_unary(token, parse_unary());
  }
  if (token == '+') {
    consume();
    return parse_unary();
  }
  return parse_primary();
}

// Precedence climbing over the left-associative binary operators.
expr_node *parse_binary(int min_precedence) {
  expr_node *left = parse_unary();
  for (;;) {
    int op = peek();
    int precedence = binary_precedence(op);
    if (precedence == 0 || precedence < min_precedence) return left;
    consume();
    // The right operand takes only tighter operators, which makes equal ones group to the left. In
    // a - b - c the right side is parsed with minimum 11, so it stops at the second '-' (10) and
    // the result is (a - b) - c. In a + b * c the '*' has 11 and goes into the right side.
    expr_node *right = parse_binary(precedence + 1);
    left = make_binary(op, left, right);
  }
}

expr_node *parse_expression() {
  nesting_guard guard;
  expr_node *test = parse_binary(1);
  if (!accept('?')) return test;
  expr_node *if_true = parse_expression();
  expect(':');
  // Parsing a full expression here makes '?' group to the right: a ? b : c ? d : e is a ? b : (c ?
  // d : e).
  expr_node *if_false = parse_expression();
  return make_conditional('?', test, if_true, if_false);
}

// An expression outside an expression context: scanned in expression_state.
expr_node *parse_expression_in_state() {
  enter_expression_state();
  expr_node *e = parse_expression();
  // The token that ended the expression has been looked at already and keeps its expression_state
  // form. Popping affects the one after it.
  pop_lex_state();
  return e;
}

// ---------------------------------------------------------------------------
// Assignments.

int compound_operator(int token) {
  switch (token) {
  case PLUSEQ:
    return '+';
  case MINUSEQ:
    return '-';
  case MULTEQ:
    return '*';
  case DIVEQ:
    return '/';
  case LSHIFTEQ:
    return LSHIFT;
  case RSHIFTEQ:
    return RSHIFT;
  case ANDEQ:
    return '&';
  case OREQ:
    return '|';
  default:
    return 0;
  }
}

bool is_assignment_operator(int token) {
  return token == '=' || compound_operator(token);
}

// NAME op expr, the NAME already taken.
void parse_assignment_after_name(const char *name) {
  // The caller has checked that this is an assignment operator. Consuming it empties the queue, so
  // the right side starts in expression_state.
  int op = peek();
  consume();
  expr_node *source = parse_expression_in_state();
  // The right side is already a complete tree, so x *= 1 + 2 becomes x = x * (1 + 2).
  if (op != '=') source = make_binary(compound_operator(op), make_name_ref(NAME, name), source);
  add_assignment(make_assignment('=', name, source));
}

// PROVIDE or PROVIDE_HIDDEN '(' NAME '=' expr ')'.
void parse_provide() {
  // Read before consume, since the keyword is the only thing that tells the two forms apart.
  bool hidden = peek() == PROVIDE_HIDDEN;
  consume();
  expect('(');
  const char *name = take_name();
  expect('=');
  expr_node *source = parse_expression_in_state();
  expect(')');
  add_assignment(make_provide(name, source, hidden));
}

// A comma ends a statement as well as a semicolon does.
void expect_statement_end() {
  if (!accept(';') && !accept(',')) syntax_error();
}

// ASSERT '(' expr ',' NAME ')' as a statement.
void parse_assert_statement() {
  consume();
  enter_expression_state();
  expect('(');
  expr_node *e = parse_expression();
  expect(',');
  const char *message = take_name();
  // take_name has emptied the queue, so the closing parenthesis is scanned in the outer state
  // again.
  pop_lex_state();
  expect(')');
  add_assignment(make_assertion(e, message));
}

// INCLUDE NAME body END: the body is read from the named file, in
// script_state; the scanner returns END where the file ends.
template <typename Body> void parse_include(Body body) {
  consume();
  const char *name = take_name();
  enter_script_state();
  // The queue must be empty here, as take_name leaves it: the next token then comes from the new
  // file. A peek before this call would scan a token of the including file first.
  open_command_file(name);
  while (peek() != END)
    body();
  consume();
  // END was consumed without looking further, so the including file goes on in its own state.
  pop_lex_state();
}

// ---------------------------------------------------------------------------
// Input-section descriptions.

bool is_pattern_token(int token) {
  return token == NAME || token == '*' || token == '?';
}

// A lone '*' or '?' arrives as an operator token with no name, so a constant string stands in for
// it.
const char *take_pattern() {
  int token = peek();
  if (token == NAME) return take_name();
  if (token == '*' || token == '?') {
    consume();
    return token == '*' ? "*" : "?";
  }
  syntax_error();
}

bool starts_wildcard_spec(int token) {
  return is_pattern_token(token) || token == EXCLUDE_FILE || token == SORT_BY_NAME ||
         token == SORT_BY_ALIGNMENT;
}

// EXCLUDE_FILE '(' patterns ')', the keyword already seen; source order.
name_list *parse_exclude_list() {
  consume();
  expect('(');
  name_list *head = nullptr;
  name_list **tail = &head;
  // At least one pattern is required. Unlike section patterns, these are not separated by commas.
  do {
    auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
    n->name = take_pattern();
    *tail = n;
    tail = &n->next;
  } while (peek() != ')');
  consume();
  return head;
}

// pattern, EXCLUDE_FILE(...) pattern, or a pattern inside one or two sort
// keywords.
wildcard_spec parse_wildcard_spec() {
  wildcard_spec spec = {};
  int outer = peek();
  if (outer == EXCLUDE_FILE) {
    spec.excluded_files = parse_exclude_list();
    spec.name = take_pattern();
    return spec;
  }
  if (outer != SORT_BY_NAME && outer != SORT_BY_ALIGNMENT) {
    spec.name = take_pattern();
    return spec;
  }
  consume();
  expect('(');
  int inner = peek();
  // Two nested keywords make one sort_kind: NAME in NAME gives 1, ALIGNMENT in ALIGNMENT 2,
  // ALIGNMENT inside NAME 3 and NAME inside ALIGNMENT 4. A third level is a syntax error, because
  // take_pattern comes next.
  if (inner == SORT_BY_NAME || inner == SORT_BY_ALIGNMENT) {
    consume();
    expect('(');
    spec.name = take_pattern();
    expect(')');
    if (outer == inner)
      spec.sort_kind = outer == SORT_BY_NAME ? 1 : 2;
    else
      spec.sort_kind = outer == SORT_BY_NAME ? 3 : 4;
  } else if (inner == EXCLUDE_FILE && outer == SORT_BY_NAME) {
    // Only SORT_BY_NAME may hold an EXCLUDE_FILE. Under SORT_BY_ALIGNMENT it reaches take_pattern
    // and is a syntax error.
    spec.excluded_files = parse_exclude_list();
    spec.name = take_pattern();
    spec.sort_kind = 1;
  } else {
    spec.name = take_pattern();
    spec.sort_kind = outer == SORT_BY_NAME ? 1 : 2;
  }
  expect(')');
  return spec;
}

// Section patterns up to `close`, separated by blanks or commas; the list is
// built last-first, as the statement tree expects.
section_pattern *parse_section_patterns(int close) {
  section_pattern *list = nullptr;
  do {
    wildcard_spec spec = parse_wildcard_spec();
    auto *p = static_cast<section_pattern *>(stat_alloc(sizeof(section_pattern)));
    p->name = spec.name;
    p->excluded_files = spec.excluded_files;
    p->sort_kind = spec.sort_kind;
    p->next = list;
    list = p;
    // The comma is optional and may also stand before the closing token, but the list needs at
    // least one pattern.
    accept(',');
  } while (peek() != close);
  consume();
  return list;
}

// NAME, '[' patterns ']' or file-pattern '(' patterns ')'.
void parse_input_section_spec() {
  // The bracket form names sections without a file, so the file spec passed on is null.
  if (accept('[')) {
    add_wild_statement(nullptr, parse_section_patterns(']'), keep_mode);
    return;
  }
  // A name is a file on its own unless '(' follows, which takes a second token to find out. Other
  // patterns, such as '*', must be followed by a section list.
  if (peek() == NAME && peek2() != '(') {
    wildcard_spec spec = {};
    spec.name = take_name();
    add_wild_statement(&spec, nullptr, keep_mode);
    return;
  }
  wildcard_spec file = parse_wildcard_spec();
  expect('(');
  add_wild_statement(&file, parse_section_patterns(')'), keep_mode);
}

// ---------------------------------------------------------------------------
// Output sections.

fill_pattern *parse_fill_expression() {
  // The expression is turned into a fill pattern at once instead of being kept as a tree. The
  // caller must already be in expression_state.
  return eval_fill(parse_expression(), nullptr, "fill value");
}

void parse_section_statement() {
  nesting_guard guard;
  int token = peek();
  switch (token) {
  case ';':
    consume();
    return;
  case NAME:
    // Both an assignment and an input-section description can start with a name; the token after
    // it decides.
    if (is_assignment_operator(peek2())) {
      const char *name = take_name();
      parse_assignment_after_name(name);
      expect_statement_end();
      return;
    }
    parse_input_section_spec();
    return;
  case PROVIDE:
  case PROVIDE_HIDDEN:
    parse_provide();
    expect_statement_end();
    return;
  case KEEP:
    consume();
    expect('(');
    // The flag reaches add_wild_statement through parse_input_section_spec and must be cleared
    // afterwards, or later descriptions would be kept too.
    keep_mode = true;
    parse_input_section_spec();
    keep_mode = false;
    expect(')');
    return;
  case CREATE_OBJECT_SYMBOLS:
    consume();
    add_marker_statement(STMT_OBJECT_SYMBOLS);
    return;
  case CONSTRUCTORS:
    consume();
    add_marker_statement(STMT_CONSTRUCTORS);
    return;
  case SORT_BY_NAME:
    // SORT(CONSTRUCTORS) needs a third token to tell from SORT(pattern).
    if (peek2() == '(' && peek3() == CONSTRUCTORS) {
      // The three calls remove SORT, '(' and CONSTRUCTORS, which the lookahead has already
      // identified.
      consume();
      consume();
      consume();
      expect(')');
      sort_constructors = true;
      add_marker_statement(STMT_CONSTRUCTORS);
      return;
    }
    parse_input_section_spec();
    return;
  case QUAD:
  case SQUAD:
  case LONG:
  case SHORT:
  case BYTE: {
    consume();
    expect('(');
    expr_node *e = parse_expression_in_state();
    expect(')');
    add_data(token, e);
    return;
  }
  case FILL: {
    consume();
    expect('(');
    enter_expression_state();
    fill_pattern *fill = parse_fill_expression();
    pop_lex_state();
    expect(')');
    add_fill(fill);
    return;
  }
  case ASSERT_K:
    parse_assert_statement();
    // Inside an output section ASSERT needs a terminator. In SECTIONS and at the top level it does
    // not, and a ';' there is read as an empty item.
    expect_statement_end();
    return;
  case INCLUDE:
    // The included file may hold what is allowed at this point, including another INCLUDE, since
    // the same function parses its body.
    parse_include(parse_section_statement);
    return;
  default:
    // Covers the descriptions that do not start with a name: '[', '*', '?', EXCLUDE_FILE and
    // SORT_BY_ALIGNMENT.
    if (token == '[' || starts_wildcard_spec(token)) {
      parse_input_section_spec();
      return;
    }
    syntax_error();
  }
}

// Items up to the closing brace, which is consumed.
void parse_items_to_brace(void (*parse_item)()) {
  // If the input ends early, token 0 is handed to the item parser, and the ones used here all
  // answer it with a syntax error, so the loop cannot run on.
  while (peek() != '}')
    parse_item();
  consume();
}

// A command keyword, then '{' items '}'.
void parse_braced_command(void (*parse_item)()) {
  consume();
  expect('{');
  parse_items_to_brace(parse_item);
}

// Statements up to the closing brace, which is consumed.
void parse_section_body() {
  parse_items_to_brace(parse_section_statement);
}

// '(' [type] ')' when the next two tokens make a section type.
bool at_section_type() {
  // An address may start with '(' too, so the second token is needed: (NOLOAD) is a type, (0x1000
  // + 4) an address. Nothing is consumed here.
  if (peek() != '(') return false;
  int t = peek2();
  return t == ')' || t == NOLOAD || t == DSECT || t == COPY || t == INFO || t == OVERLAY;
}

void parse_section_type() {
  consume();
  int t = peek();
  if (t == ')') {
    pending_section_type = SECTYPE_NORMAL;
  } else {
    consume();
    // DSECT, COPY, INFO and OVERLAY are all treated alike as SECTYPE_NOALLOC.
    pending_section_type = t == NOLOAD ? SECTYPE_NOLOAD : SECTYPE_NOALLOC;
  }
  expect(')');
}

// Address and type up to and including the ':'.
expr_node *parse_address_and_type() {
  expr_node *address = nullptr;
  // Reset first, so that the type of an earlier section does not carry over to one that gives
  // none.
  pending_section_type = SECTYPE_NORMAL;
  if (peek() == ':') {
    // No address, no type.
  } else if (at_section_type()) {
    parse_section_type();
  } else {
    if (accept(BIND)) {
      address = parenthesized();
      // The BLOCK argument is parsed to get past it, and its value is dropped.
      if (accept(BLOCK)) parenthesized();
    } else {
      address = parse_expression();
    }
    // A '(' cannot continue an expression, so in "0x1000 (NOLOAD) :" the address ends before the
    // type.
    if (at_section_type()) parse_section_type();
  }
  expect(':');
  return address;
}

// ':' NAME ... after an output section or overlay: prepended.
phdr_name_list *parse_phdr_names() {
  phdr_name_list *list = nullptr;
  while (accept(':')) {
    auto *p = static_cast<phdr_name_list *>(stat_alloc(sizeof(phdr_name_list)));
    p->name = take_name();
    p->used = false;
    p->next = list;
    list = p;
  }
  return list;
}

// The initial values stand for parts the script leaves out; the region then goes to the statement
// tree as "*default*".
struct section_trailer {
  const char *region = "*default*";
  const char *load_region = nullptr;
  phdr_name_list *phdrs = nullptr;
  fill_pattern *fill = nullptr;
};

// '>' region, AT '>' region, ':' phdrs, '=' fill: read in expression_state.
section_trailer parse_section_trailer() {
  section_trailer t;
  if (accept('>')) t.region = take_name();
  // AT is taken only together with the '>' after it, so both tokens are checked before either is
  // consumed.
  if (peek() == AT && peek2() == '>') {
    consume();
    consume();
    t.load_region = take_name();
  }
  t.phdrs = parse_phdr_names();
  if (accept('=')) t.fill = parse_fill_expression();
  return t;
}

void parse_output_section(const char *name) {
  // parse_sections_item has already looked at the token after the name, so this state starts to
  // count with the token behind that one.
  enter_expression_state();
  expr_node *address = parse_address_and_type();
  // Copied right away, because the type is returned through a shared variable.
  int section_type = pending_section_type;
  expr_node *load_address = nullptr, *align = nullptr, *subalign = nullptr;
  if (accept(AT)) load_address = parenthesized();
  if (accept(ALIGN_K)) align = parenthesized();
  if (accept(SUBALIGN)) subalign = parenthesized();
  pop_lex_state();
  // Without a SUBALIGN, the test for it has already scanned the next token in expression_state.
  // script_state then applies from the token after that.
  enter_script_state();
  int constraint = 0;
  int token = peek();
  if (token == ONLY_IF_RO || token == ONLY_IF_RW || token == SPECIAL) {
    constraint = token;
    consume();
  }
  expect('{');
  // Called before the body is parsed, so that the statements of the body are added after the
  // section has been entered.
  enter_output_section(name, address, section_type, align, subalign, load_address, constraint);
  parse_section_body();
  pop_lex_state();
  // The closing brace was consumed and nothing behind it scanned, so the '>', ':' or '=' of the
  // trailer is read in expression_state from its first token.
  enter_expression_state();
  section_trailer t = parse_section_trailer();
  // Looking for the end of the trailer has scanned the token behind the section as well. It stays
  // queued as it was read and starts the next item.
  pop_lex_state();
  leave_output_section(t.fill, t.region, t.phdrs, t.load_region);
  accept(',');
}

void parse_overlay() {
  consume();
  enter_expression_state();
  expr_node *address = nullptr;
  if (peek() != ':') address = parse_expression();
  expect(':');
  bool nocrossrefs = accept(NOCROSSREFS);
  expr_node *load_address = nullptr, *subalign = nullptr;
  if (accept(AT)) load_address = parenthesized();
  if (accept(SUBALIGN)) subalign = parenthesized();
  pop_lex_state();
  enter_script_state();
  expect('{');
  enter_overlay(address, subalign);
  // Members must start with a name; any other token ends the loop and has to be the closing brace.
  while (peek() == NAME) {
    const char *name = take_name();
    enter_script_state();
    enter_overlay_section(name);
    expect('{');
    parse_section_body();
    pop_lex_state();
    enter_expression_state();
    // A member has its own program headers and fill, while the regions and the load address belong
    // to the overlay as a whole.
    phdr_name_list *phdrs = parse_phdr_names();
    fill_pattern *fill = nullptr;
    if (accept('=')) fill = parse_fill_expression();
    pop_lex_state();
    leave_overlay_section(fill, phdrs);
    accept(',');
  }
  expect('}');
  pop_lex_state();
  enter_expression_state();
  section_trailer t = parse_section_trailer();
  pop_lex_state();
  leave_overlay(load_address, nocrossrefs, t.fill, t.region, t.phdrs, t.load_region);
  accept(',');
}

void parse_sections_item();

// GROUP [address and type] '{' items '}' inside SECTIONS.
void parse_sections_group() {
  consume();
  enter_expression_state();
  expr_node *address = parse_address_and_type();
  pop_lex_state();
  // The address of a group turns into an assignment to the location counter: GROUP 0x1000 : { ...
  // } acts like ". = 0x1000" in front of the items.
  if (address) add_assignment(make_assignment('=', ".", address));
  expect('{');
  parse_items_to_brace(parse_sections_item);
}

void parse_entry() {
  consume();
  add_entry(parenthesized_name(), false);
}

void parse_sections_item() {
  nesting_guard guard;
  int token = peek();
  switch (token) {
  case NAME: {
    // A name without an assignment operator behind it starts an output section.
    if (is_assignment_operator(peek2())) {
      const char *name = take_name();
      parse_assignment_after_name(name);
      expect_statement_end();
      return;
    }
    const char *name = take_name();
    parse_output_section(name);
    return;
  }
  case PROVIDE:
  case PROVIDE_HIDDEN:
    parse_provide();
    expect_statement_end();
    return;
  case OVERLAY:
    parse_overlay();
    return;
  case GROUP:
    parse_sections_group();
    return;
  case INCLUDE:
    parse_include(parse_sections_item);
    return;
  case ENTRY:
    parse_entry();
    return;
  case ASSERT_K:
    parse_assert_statement();
    return;
  case ';':
    consume();
    return;
  default:
    syntax_error();
  }
}

// ---------------------------------------------------------------------------
// MEMORY and PHDRS.

// One attribute word.  Where '!' is a name character (an INCLUDEd file is
// read in script_state) "rw!x" arrives as one word; it means what the
// separate tokens rw ! x mean elsewhere.
void add_region_attribute_word(memory_region *region, const char *word, bool inverted) {
  // "rw!x" is split at the '!': "rw" is set as given, then "x" inverted. Once a '!' has been met,
  // the rest of the word stays inverted. Empty pieces, as before a leading '!', are skipped.
  for (;;) {
    const char *bang = strchr(word, '!');
    std::string letters(word, bang ? bang - word : strlen(word));
    // letters is gone after this round, so the region is given a lasting copy.
    if (!letters.empty()) set_region_attributes(region, stat_strdup(letters.c_str()), inverted);
    if (!bang) return;
    word = bang + 1;
    inverted = true;
  }
}

void parse_region_declaration() {
  memory_region *region = region_lookup(take_name(), true);
  if (accept('(')) {
    do {
      // A separate '!' applies to the next word alone and is looked for again before the one after
      // it.
      bool inverted = accept('!');
      add_region_attribute_word(region, take_name(), inverted);
    } while (peek() != ')');
    consume();
  }
  expect(':');
  expect(ORIGIN);
  expect('=');
  set_region_origin(region, parse_expression_in_state());
  // The comma between the two values is optional, but ORIGIN has to come before LENGTH.
  accept(',');
  expect(LENGTH);
  expect('=');
  set_region_length(region, parse_expression_in_state());
}

// Commas between regions are items of their own, so they may be left out or repeated.
void parse_memory_item() {
  if (peek() == INCLUDE)
    parse_include(parse_memory_item);
  else if (!accept(','))
    parse_region_declaration();
}

struct phdr_type_name {
  const char *name;
  uint32_t value;
};

// Looked up by parse_program_header for a type written as a bare name. Other types have to be
// given as an expression.
const phdr_type_name phdr_types[] = {
    {"PT_NULL", 0},
    {"PT_LOAD", 1},
    {"PT_DYNAMIC", 2},
    {"PT_INTERP", 3},
    {"PT_NOTE", 4},
    {"PT_SHLIB", 5},
    {"PT_PHDR", 6},
    {"PT_TLS", 7},
    {"PT_KIV_EH_FRAME", 0x6474e550},
    {"PT_KIV_STACK", 0x6474e551},
};

void parse_program_header() {
  const char *name = take_name();
  enter_expression_state();
  // A type written as a bare name is one of the known PT_ names.
  const char *type_name =
      peek() == NAME && binary_precedence(peek2()) == 0 && peek2() != '?' ? value().name : nullptr;
  // A bare name is parsed as an expression too, which removes it from the queue. The resulting
  // node is then replaced by the number from the table.
  expr_node *type = parse_expression();
  if (type_name) {
    type = nullptr;
    for (const phdr_type_name &t : phdr_types)
      if (!strcmp(t.name, type_name)) type = make_number(t.value);
    if (!type) {
      report_error(vek_text("%X%P:%S: unknown phdr type `%s' (try integer literal)\n"), type_name);
      // Parsing goes on with type 0, so further mistakes in the script can still be reported.
      type = make_number(0);
    }
  }
  bool filehdr = false, phdrs = false;
  expr_node *at = nullptr, *flags = nullptr;
  while (peek() != ';') {
    if (accept(AT)) {
      at = parenthesized();
      continue;
    }
    const char *word = take_name();
    // The argument is read before the word is judged. FLAGS without an argument and FILEHDR or
    // PHDRS with one therefore both reach the error below.
    expr_node *argument = peek() == '(' ? parenthesized() : nullptr;
    if (!strcmp(word, "FILEHDR") && !argument)
      filehdr = true;
    else if (!strcmp(word, "PHDRS") && !argument)
      phdrs = true;
    else if (!strcmp(word, "FLAGS") && argument)
      flags = argument;
    else
      report_error(vek_text("%X%P:%S: PHDRS syntax error at `%s'\n"), word);
  }
  // The ';' is already queued, so popping before it is consumed lets the next token be scanned in
  // the outer state.
  pop_lex_state();
  consume();
  add_program_header(name, type, filehdr, phdrs, at, flags);
}

// ---------------------------------------------------------------------------
// Version scripts and dynamic lists.

// One pattern, or an extern "language" { ... } block, prepended to `list`.
version_pattern *parse_version_pattern(version_pattern *list);

// pattern (';' pattern)* [';'] up to the '}' of an extern block.
version_pattern *parse_extern_block(version_pattern *list) {
  nesting_guard guard;
  consume();
  const char *language = take_name();
  expect('{');
  // Saved and put back after the block, so that an extern block inside another one does not change
  // the language of the patterns that follow it.
  const char *saved = pattern_language;
  pattern_language = language;
  do {
    list = parse_version_pattern(list);
    accept(';');
  } while (peek() != '}');
  consume();
  pattern_language = saved;
  return list;
}

version_pattern *parse_version_pattern(version_pattern *list) {
  int token = peek();
  switch (token) {
  case VERS_IDENTIFIER:
  case NAME: {
    // Taken before consume, which overwrites the current value.
    const char *text = value().name;
    consume();
    return new_version_pattern(list, text, pattern_language, token == NAME);
  }
  case GLOBAL:
    // Where no section label is recognized, the keyword is an ordinary symbol name; the callers
    // check for the ':' first.
    consume();
    return new_version_pattern(list, "global", pattern_language, false);
  case LOCAL:
    consume();
    return new_version_pattern(list, "local", pattern_language, false);
  case EXTERN:
    // A name after extern is the language of a block. Without one, extern itself is the symbol.
    if (peek2() == NAME) return parse_extern_block(list);
    consume();
    return new_version_pattern(list, "extern", pattern_language, false);
  default:
    syntax_error();
  }
}

// Patterns, each ended by ';', up to the '}' of the node or, when
// `stop_at_local` is set, up to a "local:" section.
version_pattern *parse_version_patterns(bool stop_at_local) {
  // At least one pattern is needed. The word local ends the list only when ':' follows; in
  // "local;" it is a pattern.
  version_pattern *list = nullptr;
  do {
    list = parse_version_pattern(list);
    expect(';');
  } while (peek() != '}' && !(stop_at_local && peek() == LOCAL && peek2() == ':'));
  return list;
}

// The body of a version node up to (not including) its closing brace.
version_node *parse_version_tag() {
  version_pattern *globals = nullptr, *locals = nullptr;
  if (peek() == '}') return new_version_node(nullptr, nullptr);
  if (peek() == GLOBAL && peek2() == ':') {
    consume();
    consume();
    globals = parse_version_patterns(true);
    // The list above stops at '}' or at "local:", so a LOCAL found here is certain to have its ':'
    // behind it, and both can be consumed unchecked.
    if (peek() == LOCAL) {
      consume();
      consume();
      locals = parse_version_patterns(false);
    }
  } else if (peek() == LOCAL && peek2() == ':') {
    consume();
    consume();
    locals = parse_version_patterns(false);
  } else {
    globals = parse_version_patterns(false);
  }
  return new_version_node(globals, locals);
}

void parse_version_node() {
  const char *name = nullptr;
  if (peek() == VERS_TAG) {
    name = value().name;
    consume();
  }
  expect('{');
  version_node *node = parse_version_tag();
  expect('}');
  version_dependency *dependencies = nullptr;
  while (peek() == VERS_TAG) {
    // Only a named node may list the nodes it depends on, as in "V2 { ... } V1;".
    if (!name) syntax_error();
    dependencies = add_version_dependency(dependencies, value().name);
    consume();
  }
  expect(';');
  register_version_node(name, node, dependencies);
}

// Version nodes up to `close` (0 for a version script file, '}' inside
// VERSION { }).
void parse_version_nodes(int close) {
  // The test comes after the first node, so an empty version script and an empty VERSION { } are
  // syntax errors.
  do
    parse_version_node();
  while (peek() != close);
}

void parse_dynamic_list() {
  // Needs at least one braced list, and each one at least one pattern and a ';' after its closing
  // brace.
  do {
    expect('{');
    version_pattern *list = nullptr;
    do {
      list = parse_version_pattern(list);
      expect(';');
    } while (peek() != '}');
    consume();
    expect(';');
    append_dynamic_list(list);
  } while (peek() != 0);
}

// ---------------------------------------------------------------------------
// Linker script commands.

// INPUT and GROUP file lists: NAME, -lNAME and AS_NEEDED(...), separated by
// blanks or commas.
void parse_input_list() {
  // The caller has consumed the '(' and this function consumes the ')', also for the nested
  // AS_NEEDED lists.
  nesting_guard guard;
  do {
    int token = peek();
    if (token == NAME) {
      add_input_file(take_name(), INPUT_SEARCH_FILE, nullptr);
    } else if (token == LNAME) {
      add_input_file(value().name, INPUT_LIBRARY, nullptr);
      consume();
    } else if (token == AS_NEEDED) {
      consume();
      expect('(');
      // The files added inside AS_NEEDED see the flag as 1. Restoring the saved value, not 0,
      // keeps it set when the list ends within another AS_NEEDED.
      int saved = config.needed_only_if_used;
      config.needed_only_if_used = 1;
      parse_input_list();
      config.needed_only_if_used = saved;
    } else {
      syntax_error();
    }
    accept(',');
  } while (peek() != ')');
  consume();
}

// Names separated by blanks or commas up to ')', in source order.
name_list *parse_name_list() {
  name_list *head = nullptr;
  name_list **tail = &head;
  // Unlike the INPUT list, this one may be empty, and the result is then null.
  while (peek() != ')') {
    auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
    n->name = take_name();
    *tail = n;
    tail = &n->next;
    accept(',');
  }
  consume();
  return head;
}

void parse_script_command() {
  int token = peek();
  switch (token) {
  case ';':
    consume();
    return;
  case NAME: {
    const char *name = take_name();
    if (!is_assignment_operator(peek())) syntax_error();
    parse_assignment_after_name(name);
    expect_statement_end();
    return;
  }
  case PROVIDE:
  case PROVIDE_HIDDEN:
    parse_provide();
    expect_statement_end();
    return;
  case MEMORY:
    parse_braced_command(parse_memory_item);
    return;
  case SECTIONS:
    lang.sections_commands++;
    parse_braced_command(parse_sections_item);
    return;
  case PHDRS:
    parse_braced_command(parse_program_header);
    return;
  case STARTUP:
    consume();
    set_startup(parenthesized_name());
    return;
  case HLL:
  case SYSLIB: {
    consume();
    expect('(');
    void (*hook)(const char *) =
        token == HLL ? current_emulation->hll_command : current_emulation->syslib_command;
    if (token == HLL && accept(')')) {
      if (hook) hook(nullptr);
      return;
    }
    do {
      const char *name = take_name();
      if (hook) hook(name);
      accept(',');
    } while (peek() != ')');
    consume();
    return;
  }
  case FLOAT:
  case NOFLOAT:
    consume();
    lang.float_support = token == FLOAT;
    return;
  case ENTRY:
    parse_entry();
    return;
  case ASSERT_K:
    parse_assert_statement();
    return;
  case VERSIONK:
    consume();
    enter_version_start_state();
    expect('{');
    parse_version_nodes('}');
    pop_lex_state();
    consume();
    return;
  case TARGET_K:
    consume();
    add_target(parenthesized_name());
    return;
  case SEARCH_DIR:
    consume();
    add_search_dir(parenthesized_name(), false);
    return;
  case OUTPUT:
    consume();
    set_output_file(parenthesized_name(), true);
    return;
  case OUTPUT_FORMAT: {
    consume();
    expect('(');
    const char *default_format = take_name();
    if (accept(',')) {
      const char *big = take_name();
      expect(',');
      const char *little = take_name();
      expect(')');
      add_output_format(default_format, big, little, true);
      return;
    }
    expect(')');
    add_output_format(default_format, nullptr, nullptr, true);
    return;
  }
  case OUTPUT_ARCH:
    consume();
    set_output_arch(parenthesized_name(), "unknown");
    return;
  case FORCE_COMMON_ALLOCATION:
    consume();
    config.define_commons = 1;
    return;
  case INHIBIT_COMMON_ALLOCATION:
    consume();
    config.no_define_commons = 1;
    return;
  case INPUT:
    consume();
    expect('(');
    parse_input_list();
    return;
  case GROUP:
    consume();
    enter_group();
    expect('(');
    parse_input_list();
    leave_group();
    return;
  case MAP:
    consume();
    add_map(parenthesized_name());
    return;
  case INCLUDE:
    parse_include(parse_script_command);
    return;
  case NOCROSSREFS:
    consume();
    expect('(');
    add_nocrossref(parse_name_list());
    return;
  case EXTERN: {
    consume();
    expect('(');
    enter_expression_state();
    while (peek() != ')') {
      add_undef(take_name());
      accept(',');
    }
    pop_lex_state();
    consume();
    return;
  }
  case INSERT_K: {
    consume();
    bool before = accept(BEFORE);
    if (!before) expect(AFTER);
    add_insert(take_name(), before);
    return;
  }
  case REGION_ALIAS: {
    consume();
    expect('(');
    const char *alias = take_name();
    expect(',');
    const char *region = take_name();
    expect(')');
    add_region_alias(alias, region);
    return;
  }
  default:
    syntax_error();
  }
}

// ---------------------------------------------------------------------------
// MRI scripts: one command a line.  The commands that have a counterpart in
// the statement tree are mapped onto it; the others are accepted and have no
// effect on a link of this target.

// NAME [=|,] expr
expr_node *parse_mri_value() {
  // The separator is optional: "NAME = 4", "NAME , 4" and "NAME 4" all give the value 4.
  if (!accept('=')) accept(',');
  return parse_expression();
}

// Names separated by commas or blanks.
void parse_mri_names(void (*action)(const char *)) {
  do {
    const char *name = take_name();
    if (action) action(name);
    accept(',');
  } while (peek() == NAME);
}

void mri_load(const char *name) {
  add_input_file(name, INPUT_FILE, nullptr);
}
void parse_mri_command();

void parse_mri_line() {
  parse_mri_command();
  if (peek() != 0 && peek() != END) expect(NEWLINE);
}

// INCLUDE NAME: the named file's lines, up to its end.
void parse_mri_include() {
  consume();
  const char *name = take_name();
  enter_mri_state();
  open_command_file(name);
  while (peek() != END && peek() != 0)
    parse_mri_line();
  if (peek() == END) consume();
  pop_lex_state();
}

// A section name, or a section number written as an integer.
const char *take_section_name() {
  if (peek() != INT) return take_name();
  char text[16];
  std::snprintf(text, sizeof text, "%u", unsigned(value().integer.value));
  consume();
  return stat_strdup(text);
}

void parse_mri_command() {
  int token = peek();
  switch (token) {
  case NEWLINE:
  case END:
  case 0:
    return;
  case NAME:
    report_error(vek_text("%P%F: unrecognised keyword in MRI style script '%s'\n"), value().name);
    exit_with_hooks(1);
  case CHIP:
    consume();
    if (peek() != NEWLINE && peek() != 0) {
      parse_expression();
      if (accept(',')) parse_expression();
    }
    return;
  case LIST:
    consume();
    if (!config.map_file_name) config.map_file_name = "-";
    return;
  case ORDER:
    consume();
    while (peek() == NAME) {
      mri_order(take_name());
      accept(',');
    }
    return;
  case ENDWORD:
    consume();
    return;
  case PUBLIC: {
    consume();
    const char *name = take_name();
    add_assignment(make_assignment('=', name, parse_mri_value()));
    return;
  }
  case FORMAT:
    consume();
    mri_format(take_name());
    return;
  case SECT: {
    consume();
    const char *name = take_name();
    mri_section_address(name, parse_mri_value());
    return;
  }
  case ALIGN_K:
  case ALIGNMOD: {
    consume();
    const char *name = take_name();
    unsigned line = script_line;
    expr_node *alignment = parse_mri_value();
    // Messages name the command's line, not the next one that the
    // lookahead has reached.
    unsigned after = script_line;
    script_line = line;
    (token == ALIGN_K ? mri_align : mri_alignmod)(name, alignment);
    script_line = after;
    return;
  }
  case ABSOLUTE:
    consume();
    parse_mri_names(mri_absolute);
    return;
  case LOAD:
    consume();
    parse_mri_names(mri_load);
    return;
  case NAMEWORD:
    consume();
    set_output_file(take_name(), true);
    return;
  case ALIAS: {
    consume();
    const char *output_name = take_name();
    expect(',');
    mri_alias(output_name, take_section_name());
    return;
  }
  case BASE:
    consume();
    mri_base(parse_expression());
    return;
  case TRUNCATE:
    consume();
    if (peek() != INT) syntax_error();
    mri_truncate(value().integer.value);
    consume();
    return;
  case CASE:
    consume();
    if (peek() == NAME) parse_mri_names(nullptr);
    return;
  case EXTERN:
    consume();
    while (peek() == NAME) {
      add_undef(take_name());
      accept(',');
    }
    return;
  case START:
    consume();
    add_entry(take_name(), false);
    return;
  case INCLUDE:
    parse_mri_include();
    return;
  default:
    syntax_error();
  }
}

} // namespace

void parse_script() {
  // Cleared at the start so that nothing queued or set by an earlier parse reaches this one.
  // sort_constructors is left alone and keeps its value from script to script.
  lookahead_count = 0;
  nesting = 0;
  error_context_count = 0;
  keep_mode = false;
  pattern_language = nullptr;
  int start = peek();
  // The marker is removed before a state is entered, so that the first real token is scanned in
  // the state the branch chooses.
  consume();
  switch (start) {
  case INPUT_SCRIPT:
    enter_both_state();
    while (peek() != 0)
      parse_script_command();
    pop_lex_state();
    break;
  case INPUT_MRI_SCRIPT:
    enter_mri_state();
    // Named so that a syntax error tells which kind of script it was found in. Ordinary linker
    // scripts have no such context.
    push_error_context(vek_text("MRI style script"));
    while (peek() != 0)
      parse_mri_line();
    pop_lex_state();
    pop_error_context();
    break;
  case INPUT_VERSION_SCRIPT:
    enter_version_script_state();
    push_error_context(vek_text("VERSION script"));
    parse_version_nodes(0);
    pop_lex_state();
    pop_error_context();
    break;
  case INPUT_DYNAMIC_LIST:
    enter_version_script_state();
    push_error_context(vek_text("dynamic list"));
    parse_dynamic_list();
    pop_lex_state();
    pop_error_context();
    break;
  case INPUT_DEFSYM: {
    enter_defsym_state();
    const char *name = take_name();
    // Takes one plain assignment. Compound operators are refused here, and anything behind the
    // expression fails the check at the end.
    expect('=');
    expr_node *e = parse_expression();
    pop_lex_state();
    add_assignment(make_assignment('=', name, e));
    break;
  }
  default:
    syntax_error();
  }
  // The loops above already stop at 0, so this mainly catches tokens left over after a single
  // assignment.
  if (peek() != 0) syntax_error();
  consume();
}
