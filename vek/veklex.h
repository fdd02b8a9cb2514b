#pragma once
// Script scanner: splits linker scripts, MRI scripts, version scripts,
// dynamic lists and --defsym expressions into tokens for the grammar.
//
// The same text means different things in different constructs (a-b.o is one
// file name in a script, a - b three tokens in an expression), so the scanner
// has a current state that the grammar switches with the enter_*_state and
// pop_lex_state operations.  Input comes from a stack of files (the script
// named by the driver, INCLUDE) and text held in memory (built-in scripts,
// --defsym arguments).

#include <cstdint>
#include <cstdio>

// Token codes.  Single-character tokens use the character's own code; the
// named tokens are numbered from 258 in this fixed order.  End of input is 0.
enum token_code : int {
  INT = 258,
  NAME,
  LNAME,
  OREQ,
  ANDEQ,
  RSHIFTEQ,
  LSHIFTEQ,
  DIVEQ,
  MULTEQ,
  MINUSEQ,
  PLUSEQ,
  OROR,
  ANDAND,
  NE,
  EQ,
  GE,
  LE,
  RSHIFT,
  LSHIFT,
  UNARY,
  END,
  ALIGN_K,
  BLOCK,
  BIND,
  QUAD,
  SQUAD,
  LONG,
  SHORT,
  BYTE,
  SECTIONS,
  PHDRS,
  INSERT_K,
  AFTER,
  BEFORE,
  DATA_SEGMENT_ALIGN,
  DATA_SEGMENT_RELRO_END,
  DATA_SEGMENT_END,
  SORT_BY_NAME,
  SORT_BY_ALIGNMENT,
  SIZEOF_HEADERS,
  OUTPUT_FORMAT,
  FORCE_COMMON_ALLOCATION,
  OUTPUT_ARCH,
  INHIBIT_COMMON_ALLOCATION,
  SEGMENT_START,
  INCLUDE,
  MEMORY,
  REGION_ALIAS,
  NOLOAD,
  DSECT,
  COPY,
  INFO,
  OVERLAY,
  DEFINED,
  TARGET_K,
  SEARCH_DIR,
  MAP,
  ENTRY,
  NEXT,
  SIZEOF,
  ALIGNOF,
  ADDR,
  LOADADDR,
  MAX_K,
  MIN_K,
  STARTUP,
  HLL,
  SYSLIB,
  FLOAT,
  NOFLOAT,
  NOCROSSREFS,
  ORIGIN,
  FILL,
  LENGTH,
  CREATE_OBJECT_SYMBOLS,
  INPUT,
  GROUP,
  OUTPUT,
  CONSTRUCTORS,
  ALIGNMOD,
  AT,
  SUBALIGN,
  PROVIDE,
  PROVIDE_HIDDEN,
  AS_NEEDED,
  CHIP,
  LIST,
  SECT,
  ABSOLUTE,
  LOAD,
  NEWLINE,
  ENDWORD,
  ORDER,
  NAMEWORD,
  ASSERT_K,
  FORMAT,
  PUBLIC,
  DEFSYMEND,
  BASE,
  ALIAS,
  TRUNCATE,
  REL,
  INPUT_SCRIPT,
  INPUT_MRI_SCRIPT,
  INPUT_DEFSYM,
  CASE,
  EXTERN,
  START,
  VERS_TAG,
  VERS_IDENTIFIER,
  GLOBAL,
  LOCAL,
  VERSIONK,
  INPUT_VERSION_SCRIPT,
  KEEP,
  ONLY_IF_RO,
  ONLY_IF_RW,
  SPECIAL,
  EXCLUDE_FILE,
  CONSTANT,
  INPUT_DYNAMIC_LIST,
};

// The value of the last token returned by next_token.  For INT, `integer`
// holds the value and, for a "0x" literal without a K/M suffix, an owned copy
// of the hexadecimal digits after "0x" (null otherwise).  For NAME, LNAME,
// VERS_TAG and VERS_IDENTIFIER, `name` is an owned copy of the text.  For
// every other token, `token` is the token's own code.  Owned strings live
// until the program exits (the statement tree keeps pointers to them).
struct token_value {
  struct {
    uint32_t value;
    char *digits;
  } integer;
  char *name;
  int token;
};

extern token_value scanned_value;

// Scanner states.  The grammar switches them around each construct.
enum lex_state : int {
  initial_state,
  script_state,
  expression_state,
  both_state,
  defsym_state,
  mri_state,
  version_start_state,
  version_script_state,
  version_node_state,
};

// Current script position, read by the %S message code.  `script_file_name`
// is the name of the file being read, or null for text held in memory.
extern const char *script_file_name;
extern unsigned script_line;

// True while a file that was not recognised as an object is being read as a
// linker script: the first invalid character then means "not a script".
extern bool script_is_assumed;

// Returns the next token code and fills scanned_value.  When
// vek_config.parser_mode is non-zero, the first call returns the start token
// of that mode instead and resets the mode.
int next_token();

// Makes `stream` the current input (line 1, current file name `file_name`),
// saving the previous input; the end of the stream returns END and restores
// it.  The whole stream is read at once.
void push_input_file(FILE *stream, const char *file_name);

// The same for text in memory (copied).
void redirect_to_string(const char *text);

void enter_script_state();
void enter_expression_state();
void enter_both_state();
void enter_defsym_state();
void enter_mri_state();
void enter_version_start_state();
void enter_version_script_state();
void pop_lex_state();

// The state the scanner is in now (for the grammar's own checks and tests).
lex_state current_lex_state();

// Discards every input and saved state and returns to initial_state.
void reset_scanner();

// Frees the texts of every name and number scanned so far. Only a process
// that parses again after dropping its statement tree (a fuzzer) needs it.
void release_token_texts();
