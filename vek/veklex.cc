// Script scanner.  A hand-written longest-match scanner over whole input
// buffers: a file is read completely when it is pushed, text is copied, so a
// token never straddles a buffer boundary and tokens can be matched by
// looking ahead freely.

#include "vek/veklex.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kest/kest.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Describes the token last returned. `scan_token` fills `name` or `integer` for tokens that carry
// a value, then `simple` stores the code; the next token overwrites them, so a caller must pick up
// the value first.
token_value scanned_value;
// Null while text from memory is being read. When the outermost input ends, this and `script_line`
// keep their last values, so later messages can still refer to that input.
const char *script_file_name;
unsigned script_line;
// While set, the first invalid character ends the run with "file not recognized" instead of being
// skipped with a message.
bool script_is_assumed;

namespace {

// `push_input` does not test this limit itself; its callers go through `check_input_room` first.
constexpr int MAX_INPUT_NESTING = 10;
constexpr int MAX_STATE_NESTING = 20;
constexpr size_t FILE_BLOCK_SIZE = 16384;

// The scanner moves `pos` from `text` up to `end`. A NUL byte before `end` is ordinary input and
// is reported as an invalid character.
struct input_buffer {
  char *text; // owned; NUL-terminated, but `end` decides where input stops
  const char *pos;
  const char *end;
};

// One saved input: the buffer that was current when the entry was pushed,
// the name of the input the entry stands for, and the line to go back to.
struct input_entry {
  // Null in the outermost entry, because nothing was being read when it was pushed.
  input_buffer *saved;
  const char *name;
  unsigned saved_line;
};

input_buffer *current_input;
input_entry input_stack[MAX_INPUT_NESTING];
int input_depth;

// Until one of the enter functions is called, `scan_token` copies input to standard output and
// yields no tokens.
lex_state state = initial_state;
lex_state state_stack[MAX_STATE_NESTING];
int state_depth;

// Depth of braces inside the version node being read.
int version_nesting;

// Token texts are kept until exit: the statement tree points at them.
block_arena *token_texts;

// Copies text out of the input buffer, which is freed as soon as its input ends. The arena is made
// on first use, and `reset_scanner` leaves it alone, so names handed out earlier stay valid.
char *keep_text(const char *text, size_t length) {
  if (!token_texts && !(token_texts = arena_create())) out_of_memory(ARENA_CHUNK_SIZE);
  char *copy = arena_strndup(token_texts, text, length);
  if (!copy) out_of_memory(length + 1);
  return copy;
}

// Character classes of the name rules, one bit pair per state.
enum : uint16_t {
  // Each REST bit must sit directly above its FIRST bit, because `scan_name` finds it with a shift
  // by one: SCRIPT_FIRST is 1 and SCRIPT_REST is 2.
  SCRIPT_FIRST = 1 << 0,
  SCRIPT_REST = 1 << 1,
  EXPR_FIRST = 1 << 2, // also mri_state
  EXPR_REST = 1 << 3,
  BOTH_FIRST = 1 << 4,
  BOTH_REST = 1 << 5,
  DEFSYM_FIRST = 1 << 6,
  DEFSYM_REST = 1 << 7,
  VTAG_FIRST = 1 << 8,
  VTAG_REST = 1 << 9,
  VNODE_FIRST = 1 << 10,
  VNODE_REST = 1 << 11,
};

// One entry per byte value, filled at compile time. No set reaches beyond '~', so bytes from 0x80
// up belong to no class and cannot be part of an unquoted name.
struct char_classes {
  uint16_t bits[256] = {};

  constexpr void add(const char *set, uint16_t bit) {
    // "a-z" inside a set is a range; a '-' elsewhere is itself.
    for (const char *s = set; *s; ++s) {
      // In the script set, ",-." is read as a range too, from ',' (0x2c) to '.' (0x2e). That
      // covers exactly the three characters written, so the result is the same.
      if (s[1] == '-' && s[2]) {
        for (int c = (unsigned char)s[0]; c <= (unsigned char)s[2]; ++c)
          bits[c] |= bit;
        // Leaves `s` on the end of the range; the loop's own increment then steps past it.
        s += 2;
      } else {
        bits[(unsigned char)*s] |= bit;
      }
    }
  }

  constexpr char_classes() {
    const char *script = "!*+,-./0-9:=?A-Z[\\]^_a-z~";
    // Script names may hold digits, wildcards and operator characters, so "a=b" without spaces is
    // one name here, and "*.o" is a file pattern rather than an operator followed by a name.
    add(script, SCRIPT_FIRST);
    add(script, SCRIPT_REST);
    add("$", SCRIPT_REST);
    const char *expr = "./A-Z\\_a-z~";
    add(expr, EXPR_FIRST | EXPR_REST | BOTH_FIRST | BOTH_REST);
    // These may continue a name in an expression but not begin one. Digits are left out of the
    // first set so that "10" is a number, and "a+b" without spaces is a single name.
    add("$+0-9:[]", EXPR_REST | BOTH_REST);
    // Added on its own because between two other characters '-' would be taken as a range.
    add("-", EXPR_REST | BOTH_REST);
    add(",=", BOTH_REST);
    // '+', '-' and '=' are left out so that they end a name: "sym=end+4" gives the name sym, '=',
    // the name end, '+' and the number 4 without any spaces.
    add("$./A-Z\\_a-z~", DEFSYM_FIRST | DEFSYM_REST);
    add("0-9", DEFSYM_REST);
    add("$.A-Z_a-z", VTAG_FIRST);
    add(".0-9A-Z_a-z", VTAG_REST);
    // Holds the wildcard characters for symbol patterns. ':' is absent because a single one is
    // punctuation here; `scan_name` accepts "::" by itself.
    add("!$*.?A-Z[\\]^_a-z", VNODE_FIRST | VNODE_REST);
    add("-", VNODE_FIRST | VNODE_REST);
    add("0-9", VNODE_REST);
  }
};

constexpr char_classes classes;

// The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
bool has_class(char c, uint16_t bit) {
  return classes.bits[(unsigned char)c] & bit;
}

// Keywords, each valid in a set of states.
enum : uint16_t {
  // `find_keyword` builds the same bit from the current state. States without a bit here, such as
  // defsym_state and version_script_state, have no keywords, so every word in them is a plain name
  // or tag.
  IN_SCRIPT = 1 << script_state,
  IN_EXPRESSION = 1 << expression_state,
  IN_BOTH = 1 << both_state,
  IN_MRI = 1 << mri_state,
  IN_VNODE = 1 << version_node_state,
};

// A spelling may appear in several rows as long as their state sets do not overlap, as ALIGN does;
// with an overlap the earlier row would win.
struct keyword {
  std::string_view text;
  int token;
  uint16_t states;
};

constexpr uint16_t SCRIPT_BOTH = IN_SCRIPT | IN_BOTH;
constexpr uint16_t SCRIPT_EXPR_BOTH = IN_SCRIPT | IN_EXPRESSION | IN_BOTH;

const keyword keywords[] = {
    {"MEMORY", MEMORY, SCRIPT_BOTH},
    {"REGION_ALIAS", REGION_ALIAS, SCRIPT_BOTH},
    {"VERSION", VERSIONK, SCRIPT_BOTH},
    {"ENTRY", ENTRY, SCRIPT_BOTH},
    {"MAP", MAP, SCRIPT_BOTH},
    {"TARGET", TARGET_K, SCRIPT_BOTH},
    {"SEARCH_DIR", SEARCH_DIR, SCRIPT_BOTH},
    {"OUTPUT", OUTPUT, SCRIPT_BOTH},
    {"INPUT", INPUT, SCRIPT_BOTH},
    {"CREATE_OBJECT_SYMBOLS", CREATE_OBJECT_SYMBOLS, SCRIPT_BOTH},
    {"CONSTRUCTORS", CONSTRUCTORS, SCRIPT_BOTH},
    {"FORCE_COMMON_ALLOCATION", FORCE_COMMON_ALLOCATION, SCRIPT_BOTH},
    {"INHIBIT_COMMON_ALLOCATION", INHIBIT_COMMON_ALLOCATION, SCRIPT_BOTH},
    {"SECTIONS", SECTIONS, SCRIPT_BOTH},
    {"INSERT", INSERT_K, SCRIPT_BOTH},
    {"AFTER", AFTER, SCRIPT_BOTH},
    {"BEFORE", BEFORE, SCRIPT_BOTH},
    {"FILL", FILL, SCRIPT_BOTH},
    {"STARTUP", STARTUP, SCRIPT_BOTH},
    {"OUTPUT_FORMAT", OUTPUT_FORMAT, SCRIPT_BOTH},
    {"OUTPUT_ARCH", OUTPUT_ARCH, SCRIPT_BOTH},
    {"HLL", HLL, SCRIPT_BOTH},
    {"SYSLIB", SYSLIB, SCRIPT_BOTH},
    {"FLOAT", FLOAT, SCRIPT_BOTH},
    {"QUAD", QUAD, SCRIPT_BOTH},
    {"SQUAD", SQUAD, SCRIPT_BOTH},
    {"LONG", LONG, SCRIPT_BOTH},
    {"SHORT", SHORT, SCRIPT_BOTH},
    {"BYTE", BYTE, SCRIPT_BOTH},
    {"NOFLOAT", NOFLOAT, SCRIPT_BOTH},
    {"OVERLAY", OVERLAY, SCRIPT_BOTH | IN_EXPRESSION},
    {"SORT_BY_NAME", SORT_BY_NAME, SCRIPT_BOTH},
    {"SORT_BY_ALIGNMENT", SORT_BY_ALIGNMENT, SCRIPT_BOTH},
    {"SORT", SORT_BY_NAME, SCRIPT_BOTH},
    {"PHDRS", PHDRS, SCRIPT_BOTH},
    {"o", ORIGIN, SCRIPT_BOTH},
    {"org", ORIGIN, SCRIPT_BOTH},
    {"l", LENGTH, SCRIPT_BOTH},
    {"len", LENGTH, SCRIPT_BOTH},
    {"ORIGIN", ORIGIN, SCRIPT_EXPR_BOTH},
    {"BLOCK", BLOCK, SCRIPT_EXPR_BOTH},
    {"BIND", BIND, SCRIPT_EXPR_BOTH},
    {"LENGTH", LENGTH, SCRIPT_EXPR_BOTH},
    {"ALIGN", ALIGN_K, SCRIPT_EXPR_BOTH},
    {"DATA_SEGMENT_ALIGN", DATA_SEGMENT_ALIGN, SCRIPT_EXPR_BOTH},
    {"DATA_SEGMENT_RELRO_END", DATA_SEGMENT_RELRO_END, SCRIPT_EXPR_BOTH},
    {"DATA_SEGMENT_END", DATA_SEGMENT_END, SCRIPT_EXPR_BOTH},
    {"ADDR", ADDR, SCRIPT_EXPR_BOTH},
    {"LOADADDR", LOADADDR, SCRIPT_EXPR_BOTH},
    {"ALIGNOF", ALIGNOF, SCRIPT_EXPR_BOTH},
    {"ASSERT", ASSERT_K, SCRIPT_EXPR_BOTH},
    {"NEXT", NEXT, SCRIPT_EXPR_BOTH},
    {"sizeof_headers", SIZEOF_HEADERS, SCRIPT_EXPR_BOTH},
    {"SIZEOF_HEADERS", SIZEOF_HEADERS, SCRIPT_EXPR_BOTH},
    {"SEGMENT_START", SEGMENT_START, SCRIPT_EXPR_BOTH},
    {"SIZEOF", SIZEOF, SCRIPT_EXPR_BOTH},
    {"GROUP", GROUP, SCRIPT_EXPR_BOTH},
    {"AS_NEEDED", AS_NEEDED, SCRIPT_EXPR_BOTH},
    {"DEFINED", DEFINED, SCRIPT_EXPR_BOTH},
    {"NOCROSSREFS", NOCROSSREFS, SCRIPT_EXPR_BOTH},
    {"NOLOAD", NOLOAD, SCRIPT_EXPR_BOTH},
    {"DSECT", DSECT, SCRIPT_EXPR_BOTH},
    {"COPY", COPY, SCRIPT_EXPR_BOTH},
    {"INFO", INFO, SCRIPT_EXPR_BOTH},
    {"ONLY_IF_RO", ONLY_IF_RO, SCRIPT_EXPR_BOTH},
    {"ONLY_IF_RW", ONLY_IF_RW, SCRIPT_EXPR_BOTH},
    {"SPECIAL", SPECIAL, SCRIPT_EXPR_BOTH},
    {"INCLUDE", INCLUDE, SCRIPT_EXPR_BOTH | IN_MRI},
    {"include", INCLUDE, IN_MRI},
    {"AT", AT, SCRIPT_EXPR_BOTH},
    {"SUBALIGN", SUBALIGN, SCRIPT_EXPR_BOTH},
    {"PROVIDE", PROVIDE, SCRIPT_EXPR_BOTH},
    {"PROVIDE_HIDDEN", PROVIDE_HIDDEN, SCRIPT_EXPR_BOTH},
    {"KEEP", KEEP, SCRIPT_EXPR_BOTH},
    {"EXCLUDE_FILE", EXCLUDE_FILE, SCRIPT_EXPR_BOTH},
    {"CONSTANT", CONSTANT, SCRIPT_EXPR_BOTH},
    {"ABSOLUTE", ABSOLUTE, SCRIPT_EXPR_BOTH},
    {"absolute", ABSOLUTE, SCRIPT_EXPR_BOTH},
    {"MAX", MAX_K, IN_EXPRESSION | IN_BOTH},
    {"MIN", MIN_K, IN_EXPRESSION | IN_BOTH},
    {"EXTERN", EXTERN, SCRIPT_BOTH | IN_MRI},
    {"END", ENDWORD, IN_MRI},
    {"end", ENDWORD, IN_MRI},
    {"ALIGNMOD", ALIGNMOD, IN_MRI},
    {"alignmod", ALIGNMOD, IN_MRI},
    {"ALIGN", ALIGN_K, IN_MRI},
    {"align", ALIGN_K, IN_MRI},
    {"CHIP", CHIP, IN_MRI},
    {"chip", CHIP, IN_MRI},
    {"BASE", BASE, IN_MRI},
    {"base", BASE, IN_MRI},
    {"ALIAS", ALIAS, IN_MRI},
    {"alias", ALIAS, IN_MRI},
    {"TRUNCATE", TRUNCATE, IN_MRI},
    {"truncate", TRUNCATE, IN_MRI},
    {"LOAD", LOAD, IN_MRI},
    {"load", LOAD, IN_MRI},
    {"PUBLIC", PUBLIC, IN_MRI},
    {"public", PUBLIC, IN_MRI},
    {"ORDER", ORDER, IN_MRI},
    {"order", ORDER, IN_MRI},
    {"NAME", NAMEWORD, IN_MRI},
    {"name", NAMEWORD, IN_MRI},
    {"FORMAT", FORMAT, IN_MRI},
    {"format", FORMAT, IN_MRI},
    {"CASE", CASE, IN_MRI},
    {"case", CASE, IN_MRI},
    {"extern", EXTERN, IN_MRI | IN_VNODE},
    {"START", START, IN_MRI},
    {"start", START, IN_MRI},
    {"LIST", LIST, IN_MRI},
    {"list", LIST, IN_MRI},
    {"SECT", SECT, IN_MRI},
    {"sect", SECT, IN_MRI},
    {"ABSOLUTE", ABSOLUTE, IN_MRI},
    {"absolute", ABSOLUTE, IN_MRI},
    {"global", GLOBAL, IN_VNODE},
    {"local", LOCAL, IN_VNODE},
};

// Compares the whole word, so a longer name that merely starts with a keyword does not match. The
// answer 0 means no keyword, which is why no token in the table may have the code 0.
int find_keyword(const char *text, size_t length) {
  std::string_view word(text, length);
  for (const keyword &k : keywords)
    if ((k.states & (1u << state)) && k.text == word) return k.token;
  return 0;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Letters go on past 'f', up to 35 for 'z', and 99 stands for no digit. Both fail the comparison
// with the base in `convert_digits`, which is what stops the conversion.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Converts digits in `base` up to the first character that is not a digit
// of the base.  Values wrap at 32 bits, as all script arithmetic does.
uint32_t convert_digits(const char *s, const char *end, unsigned base) {
  uint32_t value = 0;
  for (; s < end && digit_value(*s) < (int)base; ++s)
    value = value * base + digit_value(*s);
  return value;
}

// Automatic base: "0x"/"0X" hexadecimal, another leading '0' octal, else
// decimal.
uint32_t convert_auto(const char *s, const char *end) {
  if (end - s >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return convert_digits(s + 2, end, 16);
  // The leading '0' is itself an octal digit, so it needs no skipping: "017" gives 15, and a lone
  // "0" gives 0.
  if (s < end && s[0] == '0') return convert_digits(s, end, 8);
  return convert_digits(s, end, 10);
}

// A length of 0 means no match. `digits` points into the input buffer, so it must be copied before
// that buffer is freed. It keeps what the 32-bit value loses: "0x123456789" has the value
// 0x23456789 but all nine digits.
struct number_match {
  size_t length = 0;
  uint32_t value = 0;
  const char *digits = nullptr; // hexadecimal digits of a "0x" form
  size_t digit_count = 0;
};

// Scales `*value` in place and returns how many characters the suffix takes, so "4K" becomes 4096.
// The product wraps at 32 bits like the digits do: "4096M" is 2^32 and becomes 0.
size_t suffix_length(const char *s, const char *end, uint32_t *value) {
  if (s >= end) return 0;
  if (*s == 'K' || *s == 'k') {
    *value *= 1024u;
    return 1;
  }
  if (*s == 'M' || *s == 'm') {
    *value *= 1048576u;
    return 1;
  }
  return 0;
}

// Only a strictly longer candidate replaces the best one, so among forms of equal length the one
// tried first is kept.
void consider(number_match *best, const number_match &candidate) {
  if (candidate.length > best->length) *best = candidate;
}

// The longest number at `s`; `base_forms` adds the "10h"/"101b" forms of
// expressions and MRI scripts.
number_match scan_number(const char *s, const char *end, bool base_forms) {
  // The caller must ensure that `s` is before `end`, since the first character is read without a
  // check.
  number_match best;
  // "$ff" is 255. At least one hexadecimal digit must follow; a '$' alone is not a number.
  if (*s == '$') {
    const char *p = s + 1;
    while (p < end && is_hex_digit(*p))
      ++p;
    if (p > s + 1) {
      number_match m;
      m.value = convert_digits(s + 1, p, 16);
      m.length = (p - s) + suffix_length(p, end, &m.value);
      consider(&best, m);
    }
  }
  // Without a hexadecimal digit after the 'x' this form does not apply, and the decimal rule below
  // still matches the "0".
  if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && is_hex_digit(s[2])) {
    const char *p = s + 2;
    while (p < end && is_hex_digit(*p))
      ++p;
    number_match m;
    m.value = convert_digits(s + 2, p, 16);
    size_t suffix = suffix_length(p, end, &m.value);
    // With a suffix the digits no longer spell the scaled value, so `digits` stays null for
    // "0x10K".
    if (!suffix) {
      m.digits = s + 2;
      m.digit_count = p - (s + 2);
    }
    m.length = (p - s) + suffix;
    consider(&best, m);
  }
  if (*s >= '0' && *s <= '9') {
    const char *p = s;
    while (p < end && *p >= '0' && *p <= '9')
      ++p;
    number_match m;
    m.value = convert_auto(s, p);
    m.length = (p - s) + suffix_length(p, end, &m.value);
    consider(&best, m);
    if (base_forms) {
      // A digit, hexadecimal digits, then a base letter.  'b' and 'd' are
      // hexadecimal digits too, so the base letter may be the last of them.
      const char *run = s + 1;
      while (run < end && is_hex_digit(*run))
        ++run;
      const char *letter = nullptr;
      // The test of `*run` is needed because strchr also finds the terminating NUL of its string,
      // so a NUL byte in the input would pass as a base letter.
      if (run < end && *run && strchr("hHxXoObBdD", *run)) {
        letter = run;
      } else {
        // Searches backwards so that the longest form is taken. For "101b" the run swallows the
        // 'b'; the search finds it again, and "101" in base 2 gives 5. In "10h" the run stops
        // before the 'h' and the branch above applies, giving 16.
        for (const char *q = run - 1; q > s; --q)
          if (strchr("bBdD", *q)) {
            letter = q;
            break;
          }
      }
      if (letter) {
        unsigned base = 16;
        switch (*letter) {
        case 'o':
        case 'O':
          base = 8;
          break;
        case 'b':
        case 'B':
          base = 2;
          break;
        case 'd':
        case 'D':
          base = 10;
          break;
        }
        number_match b;
        b.value = convert_digits(s, letter, base);
        b.length = letter + 1 - s;
        consider(&best, b);
      }
    }
  }
  return best;
}

// Operators of the script, expression, both and MRI states.
size_t scan_operator(const char *s, const char *end, int *token) {
  struct op {
    const char *text;
    int token;
  };
  // The first entry that matches is returned, so an operator must come before any shorter one it
  // begins with: "<<=" before "<<", and "<=" before the single '<' below.
  static const op two_and_three[] = {
      {"<<=", LSHIFTEQ}, {">>=", RSHIFTEQ}, {"||", OROR},    {"==", EQ},
      {"!=", NE},        {">=", GE},        {"<=", LE},      {"<<", LSHIFT},
      {">>", RSHIFT},    {"+=", PLUSEQ},    {"-=", MINUSEQ}, {"*=", MULTEQ},
      {"/=", DIVEQ},     {"&=", ANDEQ},     {"|=", OREQ},    {"&&", ANDAND},
  };
  for (const op &o : two_and_three) {
    size_t n = strlen(o.text);
    if ((size_t)(end - s) >= n && !memcmp(s, o.text, n)) {
      *token = o.token;
      return n;
    }
  }
  // A one-character operator is its own token code. The test of `*s` rejects a NUL byte, which
  // strchr would otherwise report as found.
  if (strchr(">,&|~!?*+-/%<=}{)(:;[]^", *s) && *s) {
    *token = (unsigned char)*s;
    return 1;
  }
  return 0;
}

// Answers 0 for initial_state and version_start_state, where `scan_name` then matches nothing.
uint16_t name_first_class() {
  switch (state) {
  case script_state:
    return SCRIPT_FIRST;
  case expression_state:
  case mri_state:
    return EXPR_FIRST;
  case both_state:
    return BOTH_FIRST;
  case defsym_state:
    return DEFSYM_FIRST;
  case version_script_state:
    return VTAG_FIRST;
  case version_node_state:
    return VNODE_FIRST;
  default:
    return 0;
  }
}

// Returns the length of the name at `s`, or 0, without consuming anything; `scan_token` decides
// whether the name wins. Like `scan_number` it reads the first character unchecked, so `s` must be
// before `end`.
size_t scan_name(const char *s, const char *end) {
  uint16_t first = name_first_class();
  if (!first || !has_class(*s, first)) return 0;
  uint16_t rest = first << 1;
  const char *p = s + 1;
  for (;;) {
    if (p < end && has_class(*p, rest)) {
      // With "std::foo:" the scan takes eight characters, "std::foo", and leaves the last ':' as
      // punctuation.
      ++p;
    } else if (first == VNODE_FIRST && end - p >= 2 && p[0] == ':' && p[1] == ':') {
      // C++ names in version scripts (std::*) keep their scope operators;
      // a single ':' still ends the word ("global:").
      p += 2;
    } else {
      return p - s;
    }
  }
}

[[noreturn]] void nested_too_deeply() {
  report_error(vek_text("%P%F:%S: script constructs nested too deeply\n"));
  exit_with_hooks(1);
}

// The depth is tested before the write, so entering one state too many ends the run instead of
// writing past the stack.
void push_state(lex_state next) {
  if (state_depth == MAX_STATE_NESTING) nested_too_deeply();
  state_stack[state_depth++] = state;
  state = next;
}

// Null is accepted because the outermost stack entry has no saved buffer.
void free_buffer(input_buffer *buffer) {
  if (!buffer) return;
  free(buffer->text);
  free(buffer);
}

// Takes over `text`, which must come from malloc because `free_buffer` releases it with free.
input_buffer *make_buffer(char *text, size_t length) {
  auto *buffer = static_cast<input_buffer *>(malloc_or_die(sizeof(input_buffer)));
  buffer->text = text;
  buffer->pos = text;
  buffer->end = text + length;
  return buffer;
}

input_buffer *read_stream(FILE *stream) {
  size_t capacity = FILE_BLOCK_SIZE;
  size_t length = 0;
  char *text = static_cast<char *>(malloc_or_die(capacity + 1));
  for (;;) {
    // Keeps room for a full block before each read. After the first full block, length and
    // capacity are both 16384, so the capacity doubles to 32768. The extra byte in each allocation
    // is for the final NUL.
    if (capacity - length < FILE_BLOCK_SIZE) {
      capacity *= 2;
      text = static_cast<char *>(realloc_or_die(text, capacity + 1));
    }
    size_t got = fread(text + length, 1, FILE_BLOCK_SIZE, stream);
    length += got;
    // A short count means either end of file or a read error; ferror tells the two apart. The
    // stream is left open for the caller.
    if (got < FILE_BLOCK_SIZE) {
      if (ferror(stream)) {
        free(text);
        report_error(vek_text("%F%P: read in flex scanner failed\n"));
        exit_with_hooks(1);
      }
      break;
    }
  }
  text[length] = 0;
  return make_buffer(text, length);
}

// Refuses an eleventh nested input before anything is read for it.
void check_input_room(const char *too_deep) {
  if (input_depth < MAX_INPUT_NESTING) return;
  report_error(vek_text(too_deep));
  exit_with_hooks(1);
}

void push_input(input_buffer *buffer, const char *name) {
  // Must run before the assignments below, as it saves the outer buffer and line that they
  // overwrite. The name stored is that of the new input, not the outer one.
  input_stack[input_depth++] = {current_input, name, script_line};
  current_input = buffer;
  script_file_name = name;
  script_line = 1;
}

// End of the current input: back to the one below, or the end of all input.
int end_of_input() {
  free_buffer(current_input);
  current_input = nullptr;
  if (input_depth == 0) return 0;
  input_entry entry = input_stack[--input_depth];
  current_input = entry.saved;
  if (input_depth == 0) return 0;
  // The name comes from the entry now on top, since each entry holds its own input's name, while
  // the line comes from the entry just removed, which recorded where the outer input was left.
  script_file_name = input_stack[input_depth - 1].name;
  script_line = entry.saved_line;
  return END;
}

bool is_printable(char c) {
  return c >= 0x20 && c < 0x7f;
}

void report_invalid_character(char c) {
  if (script_is_assumed) {
    kest_set_error(KERR_NOT_RECOGNIZED);
    report_error(vek_text("%F%s: file not recognized: %E\n"),
                 script_file_name ? script_file_name : "");
    exit_with_hooks(1);
  }
  char shown[8];
  if (is_printable(c)) {
    shown[0] = c;
    shown[1] = 0;
  } else {
    // Going through unsigned char keeps the number to three octal digits: byte 0xff prints as
    // \377, which fits in `shown`. Without it a negative char would be widened to a much longer
    // number.
    snprintf(shown, sizeof shown, "\\%03o", (unsigned)(unsigned char)c);
  }
  bool in_expression = state == expression_state || state == both_state || state == defsym_state;
  report_error(vek_text("%P:%S: ignoring invalid character `%s'%s\n"), shown,
               vek_text(in_expression ? " in expression" : " in script"));
}

// Skips a "/*" comment starting at `p`; returns the position after it.
const char *skip_comment(const char *p, const char *end) {
  for (p += 2; p + 1 < end; ++p) {
    if (*p == '\n') ++script_line;
    if (p[0] == '*' && p[1] == '/') return p + 2;
  }
  report_error(vek_text("%F%P: EOF in comment\n"));
  exit_with_hooks(1);
}

// MRI scripts are left out because '*', '#' and ';' start their comments, and defsym text because
// '/' can begin a name there.
bool is_comment_state() {
  return state == script_state || state == expression_state || state == both_state ||
         state == version_start_state || state == version_script_state ||
         state == version_node_state;
}

bool is_version_state() {
  return state == version_start_state || state == version_script_state ||
         state == version_node_state;
}

int start_token() {
  int mode = config.parser_mode;
  // Cleared before the token is returned so that the parser gets the start token once; the next
  // call of `next_token` reads real input.
  config.parser_mode = 0;
  switch (mode) {
  case PARSE_LINKER_SCRIPT:
    return INPUT_SCRIPT;
  case PARSE_MRI_SCRIPT:
    return INPUT_MRI_SCRIPT;
  case PARSE_VERSION_SCRIPT:
    return INPUT_VERSION_SCRIPT;
  case PARSE_DYNAMIC_LIST:
    return INPUT_DYNAMIC_LIST;
  case PARSE_DEFSYM:
    return INPUT_DEFSYM;
  default:
    internal_abort("vek/veklex", __LINE__, __func__);
  }
}

// Keeps `scanned_value.token` equal to the returned code. The 0 at the end of all input does not
// pass through here and leaves the previous value in place.
int simple(int token) {
  scanned_value.token = token;
  return token;
}

// Version states: braces switch between the node and script states.
int scan_version_punctuation(const char *&p) {
  char c = *p;
  if (c == '{') {
    ++p;
    // These changes replace `state` directly and do not touch the state stack, so a later
    // `pop_lex_state` still returns to the state that was current before the version text was
    // entered.
    if (state == version_start_state) {
      state = version_script_state;
    } else if (state == version_script_state) {
      state = version_node_state;
      version_nesting = 0;
    } else {
      ++version_nesting;
    }
    return simple('{');
  }
  // In version_start_state only '{' is a token. Apart from blanks and comments, any other
  // character is reported as invalid.
  if (state == version_start_state) return 0;
  if (c == '}') {
    ++p;
    // Inner braces are counted so that only the node's own '}' leaves the node. After the node
    // opens, the count is 0; an inner '{' makes it 1, its '}' brings it back to 0, and the next
    // '}' takes it to -1 and returns to version_script_state.
    if (state == version_node_state && --version_nesting < 0) state = version_script_state;
    return simple('}');
  }
  if (c == ':' || c == ',' || c == ';') {
    ++p;
    return simple((unsigned char)c);
  }
  return 0;
}

// Returns the next token, or 0 at the end of all input. Each pass of the loop either returns or
// consumes something ignored, so text between tokens never reaches the caller.
int scan_token() {
  for (;;) {
    if (!current_input) return 0;
    // A reference, so advancing `p` consumes input. It is taken again on each pass because the
    // current buffer may have changed.
    const char *&p = current_input->pos;
    const char *end = current_input->end;
    if (p >= end) {
      int token = end_of_input();
      if (token) return simple(token);
      if (!current_input) return 0;
      continue;
    }
    char c = *p;
    if (state == initial_state) {
      putchar(c);
      ++p;
      continue;
    }
    // Ignored text.
    if (state != defsym_state) {
      if (c == '\n') {
        ++script_line;
        ++p;
        // A line end is a token of its own in MRI scripts. The line is counted first, so a message
        // about that token shows the following line.
        if (state == mri_state) return simple(NEWLINE);
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r') {
        ++p;
        continue;
      }
    }
    if (is_comment_state() && c == '/' && p + 1 < end && p[1] == '*') {
      p = skip_comment(p, end);
      continue;
    }
    if (is_version_state() && c == '#') {
      // Stops at the newline and leaves it for the branch above, which counts the line.
      while (p < end && *p != '\n')
        ++p;
      continue;
    }
    if (state == mri_state && (c == '#' || c == '*' || c == ';')) {
      while (p < end && *p != '\n')
        ++p;
      // A '#' comment takes its newline with it, so no NEWLINE token follows. After '*' or ';' the
      // newline is left and still gives one.
      if (c == '#' && p < end) {
        ++p;
        ++script_line;
      }
      continue;
    }

    if (is_version_state()) {
      if (int token = scan_version_punctuation(p)) return token;
    }

    // Quoted names.
    if (c == '"' && (state == script_state || state == expression_state || state == both_state ||
                     state == version_node_state)) {
      // There are no escapes; the next quote ends the name. Quoted text skips the keyword lookup,
      // so "MEMORY" in quotes is a NAME. Without a closing quote, the opening one falls through
      // and is reported as an invalid character.
      const char *close = static_cast<const char *>(memchr(p + 1, '"', end - (p + 1)));
      if (close) {
        scanned_value.name = keep_text(p + 1, close - (p + 1));
        p = close + 1;
        return simple(NAME);
      }
    }

    // Longest match among numbers, operators, -l names and names; at equal
    // length the earlier of these wins, and a name that spells a keyword of
    // the state is that keyword.
    number_match number;
    if (state == script_state || state == expression_state || state == both_state ||
        state == defsym_state || state == mri_state)
      number = scan_number(p, end, state == expression_state || state == mri_state);
    int op_token = 0;
    size_t op_length = 0;
    if (state == defsym_state) {
      if (c == '-' || c == '+' || c == '=') {
        op_token = (unsigned char)c;
        op_length = 1;
      }
    } else if (state == script_state || state == expression_state || state == both_state ||
               state == mri_state) {
      op_length = scan_operator(p, end, &op_token);
    }
    size_t lname_length = 0;
    // An "-l" name has to beat the '-' operator by length: "-lm" gives LNAME "m", while "- lm"
    // gives '-' and then a name. In script state this rule is off, and "-lm" is an ordinary NAME.
    if ((state == expression_state || state == both_state) && end - p > 2 && c == '-' &&
        p[1] == 'l') {
      uint16_t rest = state == both_state ? BOTH_REST : EXPR_REST;
      const char *q = p + 2;
      while (q < end && has_class(*q, rest))
        ++q;
      if (q > p + 2) lname_length = q - p;
    }
    size_t name_length = scan_name(p, end);

    // Examples in script state: "100" ties between number and name and is an INT, "100.o" is
    // longer as a name and is a NAME, and a lone "*" ties between operator and name and is the
    // operator.
    size_t best = number.length;
    if (op_length > best) best = op_length;
    if (lname_length > best) best = lname_length;
    if (name_length > best) best = name_length;
    if (best == 0) {
      // Steps over the character before reporting it, so scanning goes on with the next one and
      // cannot stop at the same place.
      ++p;
      report_invalid_character(c);
      continue;
    }
    // The order of these tests is what settles ties, so they cannot be rearranged freely.
    if (best == number.length) {
      p += best;
      scanned_value.integer.value = number.value;
      scanned_value.integer.digits =
          number.digits ? keep_text(number.digits, number.digit_count) : nullptr;
      return simple(INT);
    }
    if (best == op_length) {
      p += best;
      return simple(op_token);
    }
    if (best == lname_length) {
      scanned_value.name = keep_text(p + 2, best - 2);
      p += best;
      return simple(LNAME);
    }
    if (int token = find_keyword(p, best)) {
      p += best;
      return simple(token);
    }
    scanned_value.name = keep_text(p, best);
    p += best;
    // The same scan gives a different token in each version state, and a keyword such as "global"
    // has already been returned above.
    if (state == version_script_state) return simple(VERS_TAG);
    if (state == version_node_state) return simple(VERS_IDENTIFIER);
    return simple(NAME);
  }
}

} // namespace

int next_token() {
  if (config.parser_mode) return simple(start_token());
  return scan_token();
}

void push_input_file(FILE *stream, const char *file_name) {
  check_input_room("%P%F:%S: includes nested too deeply\n");
  const char *name = file_name ? keep_text(file_name, strlen(file_name)) : nullptr;
  push_input(read_stream(stream), name);
}

void redirect_to_string(const char *text) {
  check_input_room("%P%F:%S: macros nested too deeply\n");
  size_t length = strlen(text);
  char *copy = static_cast<char *>(malloc_or_die(length + 1));
  memcpy(copy, text, length + 1);
  // Text in memory has no file name: %S then names the built-in script.
  push_input(make_buffer(copy, length), nullptr);
}

// Each enter function saves the current state and needs a matching `pop_lex_state`. The change
// affects only tokens scanned afterwards; one already returned keeps the reading it had in the old
// state.
void enter_script_state() {
  push_state(script_state);
}
void enter_expression_state() {
  push_state(expression_state);
}
void enter_both_state() {
  push_state(both_state);
}
void enter_defsym_state() {
  push_state(defsym_state);
}
void enter_mri_state() {
  push_state(mri_state);
}
void enter_version_start_state() {
  push_state(version_start_state);
}
void enter_version_script_state() {
  push_state(version_script_state);
}

void pop_lex_state() {
  // A pop without a matching enter is an internal error and does not fall back to a default state.
  if (state_depth == 0) internal_abort("vek/veklex", __LINE__, __func__);
  state = state_stack[--state_depth];
}

lex_state current_lex_state() {
  return state;
}

void release_token_texts() {
  if (token_texts) arena_delete(token_texts);
  token_texts = nullptr;
}

// Frees every open buffer, the current one and those saved on the stack, and returns to
// initial_state, so a state must be entered again before tokens can be read. Token texts,
// `script_file_name`, `script_line` and a pending `config.parser_mode` are left as they are.
void reset_scanner() {
  free_buffer(current_input);
  current_input = nullptr;
  while (input_depth > 0)
    free_buffer(input_stack[--input_depth].saved);
  state_depth = 0;
  state = initial_state;
  version_nesting = 0;
}
