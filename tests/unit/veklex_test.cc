// Script scanner: tokens per state, numbers, comments, line counting, the
// input stack and the limits on nesting.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/unit/test_support.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

namespace {

// Spelling of each token code from INT up, indexed by the code minus INT, so the order has to
// follow the enum exactly. A missing or extra entry would shift the names after it. END, for
// example, sits at index 20, which fits its code 278 because INT is 258.
const char *const named_tokens[] = {
    "INT",
    "NAME",
    "LNAME",
    "OREQ",
    "ANDEQ",
    "RSHIFTEQ",
    "LSHIFTEQ",
    "DIVEQ",
    "MULTEQ",
    "MINUSEQ",
    "PLUSEQ",
    "OROR",
    "ANDAND",
    "NE",
    "EQ",
    "GE",
    "LE",
    "RSHIFT",
    "LSHIFT",
    "UNARY",
    "END",
    "ALIGN_K",
    "BLOCK",
    "BIND",
    "QUAD",
    "SQUAD",
    "LONG",
    "SHORT",
    "BYTE",
    "SECTIONS",
    "PHDRS",
    "INSERT_K",
    "AFTER",
    "BEFORE",
    "DATA_SEGMENT_ALIGN",
    "DATA_SEGMENT_RELRO_END",
    "DATA_SEGMENT_END",
    "SORT_BY_NAME",
    "SORT_BY_ALIGNMENT",
    "SIZEOF_HEADERS",
    "OUTPUT_FORMAT",
    "FORCE_COMMON_ALLOCATION",
    "OUTPUT_ARCH",
    "INHIBIT_COMMON_ALLOCATION",
    "SEGMENT_START",
    "INCLUDE",
    "MEMORY",
    "REGION_ALIAS",
    "NOLOAD",
    "DSECT",
    "COPY",
    "INFO",
    "OVERLAY",
    "DEFINED",
    "TARGET_K",
    "SEARCH_DIR",
    "MAP",
    "ENTRY",
    "NEXT",
    "SIZEOF",
    "ALIGNOF",
    "ADDR",
    "LOADADDR",
    "MAX_K",
    "MIN_K",
    "STARTUP",
    "HLL",
    "SYSLIB",
    "FLOAT",
    "NOFLOAT",
    "NOCROSSREFS",
    "ORIGIN",
    "FILL",
    "LENGTH",
    "CREATE_OBJECT_SYMBOLS",
    "INPUT",
    "GROUP",
    "OUTPUT",
    "CONSTRUCTORS",
    "ALIGNMOD",
    "AT",
    "SUBALIGN",
    "PROVIDE",
    "PROVIDE_HIDDEN",
    "AS_NEEDED",
    "CHIP",
    "LIST",
    "SECT",
    "ABSOLUTE",
    "LOAD",
    "NEWLINE",
    "ENDWORD",
    "ORDER",
    "NAMEWORD",
    "ASSERT_K",
    "FORMAT",
    "PUBLIC",
    "DEFSYMEND",
    "BASE",
    "ALIAS",
    "TRUNCATE",
    "REL",
    "INPUT_SCRIPT",
    "INPUT_MRI_SCRIPT",
    "INPUT_DEFSYM",
    "CASE",
    "EXTERN",
    "START",
    "VERS_TAG",
    "VERS_IDENTIFIER",
    "GLOBAL",
    "LOCAL",
    "VERSIONK",
    "INPUT_VERSION_SCRIPT",
    "KEEP",
    "ONLY_IF_RO",
    "ONLY_IF_RW",
    "SPECIAL",
    "EXCLUDE_FILE",
    "CONSTANT",
    "INPUT_DYNAMIC_LIST",
};
// Catches an entry added or dropped on one side only; two swapped names would still compile. With
// INT at 258 and INPUT_DYNAMIC_LIST at 378 the table must hold 121 entries.
static_assert(sizeof named_tokens / sizeof *named_tokens == INPUT_DYNAMIC_LIST - INT + 1);
// Pins the codes at several points of the range, so a token inserted in the middle of the enum
// stops the build even if the table has grown with it.
static_assert(END == 278 && SEGMENT_START == 302 && MIN_K == 322 && AS_NEEDED == 342 &&
              INPUT_SCRIPT == 360 && INPUT_VERSION_SCRIPT == 371 && INPUT_DYNAMIC_LIST == 378);

// Renders the latest token as text. It reads the global scanned_value, so it has to run before the
// next call of next_token. An integer shows its digits only when that pointer is set: 0x1f gives
// INT:31/1f, while 0x10K gives just INT:16384.
std::string describe(int token) {
  // Codes below INT are single characters that stand for themselves and come out quoted, such as
  // '+'. The test has to come first, since such a code would give a negative table index.
  if (token < INT) return std::string("'") + char(token) + "'";
  std::string text = named_tokens[token - INT];
  switch (token) {
  case INT:
    text += ":" + std::to_string(scanned_value.integer.value);
    if (scanned_value.integer.digits) text += std::string("/") + scanned_value.integer.digits;
    break;
  case NAME:
  case LNAME:
  case VERS_TAG:
  case VERS_IDENTIFIER:
    text += std::string(":") + scanned_value.name;
    break;
  }
  return text;
}

// Turns a state value into the scanner call that enters it. A state without a case falls to
// default and enters nothing, leaving the scan in the state reset_scanner set, so a table row
// using a new state needs a case here.
void enter(lex_state state) {
  switch (state) {
  case script_state:
    enter_script_state();
    break;
  case expression_state:
    enter_expression_state();
    break;
  case both_state:
    enter_both_state();
    break;
  case defsym_state:
    enter_defsym_state();
    break;
  case mri_state:
    enter_mri_state();
    break;
  case version_start_state:
    enter_version_start_state();
    break;
  case version_script_state:
    enter_version_script_state();
    break;
  default:
    break;
  }
}

// Brings the scanner and the globals it consults to a known point. With parser_mode at 0 the first
// token comes from the text, and with script_is_assumed off an invalid character is reported
// instead of ending the program. A test that wants other values must set them after this call, or
// they are overwritten.
void start(lex_state state, const char *text) {
  reset_scanner();
  config.parser_mode = 0;
  config.parsing_defsym = 0;
  config.program_name = "vek";
  script_is_assumed = false;
  redirect_to_string(text);
  enter(state);
}

// Every token up to the end of input, blank-separated.
std::string scan(lex_state state, const char *text) {
  start(state, text);
  std::string out;
  // Zero marks the end of the outermost input. The end of a nested input is the token END, which
  // does not stop the loop.
  for (int token; (token = next_token()) != 0;) {
    if (!out.empty()) out += ' ';
    out += describe(token);
  }
  return out;
}

// One row of the table: the state to enter, the input, and the expected tokens in the notation of
// describe, joined by single blanks.
struct scan_case {
  lex_state state;
  const char *text;
  const char *tokens;
};

class ScanTable : public testing::TestWithParam<scan_case> {};

TEST_P(ScanTable, Tokens) {
  const scan_case &c = GetParam();
  EXPECT_EQ(scan(c.state, c.text), c.tokens) << "input: " << c.text;
}

// The number rows in figures: 0x10K is 16 * 1024 = 16384, 4M is 4 * 1048576 = 4194304 and 101b is
// 5 in base two. In 09 the leading zero selects octal and 9 is no octal digit, so the value is 0,
// while 010 gives 8. 0x100000000 keeps only its low 32 bits, hence 0, but its digits survive after
// the slash. State matters too: 10h is a number in an expression and a name in a script.
const scan_case scan_cases[] = {
    // A file name is one word in a script; in an expression '-' joins names
    // unless blanks separate them.
    {script_state, "a-b.o", "NAME:a-b.o"},
    {expression_state, "a-b", "NAME:a-b"},
    {expression_state, "a - b", "NAME:a '-' NAME:b"},
    {both_state, "INPUT(a-b.o)", "INPUT '(' NAME:a-b.o ')'"},
    // Numbers.
    {expression_state, "0x10K", "INT:16384"},
    {expression_state, "0x1f", "INT:31/1f"},
    {expression_state, "$10", "INT:16"},
    {expression_state, "$10K", "INT:16384"},
    {expression_state, "10h 101b 1bd 17o 12d", "INT:16 INT:5 INT:1 INT:15 INT:12"},
    {expression_state, "09 010 4M 2k", "INT:0 INT:8 INT:4194304 INT:2048"},
    {expression_state, "0x100000000", "INT:0/100000000"},
    {script_state, "10h", "NAME:10h"},
    {script_state, "0x10 1K", "INT:16/10 INT:1024"},
    {script_state, "0x10.o", "NAME:0x10.o"},
    {mri_state, "10h", "INT:16"},
    // --defsym: only + - = are tokens.
    {defsym_state, "sym=0x1000+4", "NAME:sym '=' INT:4096/1000 '+' INT:4"},
    {defsym_state, "a=b-1", "NAME:a '=' NAME:b '-' INT:1"},
    {defsym_state, "$x=$10", "NAME:$x '=' INT:16"},
    // -l names.
    {both_state, "-lc -lfoo.so", "LNAME:c LNAME:foo.so"},
    {expression_state, "-lm", "LNAME:m"},
    {script_state, "-lc", "NAME:-lc"},
    // Keywords are whole words of their state, and case-sensitive.
    {script_state, "SECTIONS SECTIONSX sections", "SECTIONS NAME:SECTIONSX NAME:sections"},
    {script_state, "SORT SORT_BY_NAME SORT_BY_ALIGNMENT",
     "SORT_BY_NAME SORT_BY_NAME SORT_BY_ALIGNMENT"},
    {both_state, "o org l len ORIGIN LENGTH", "ORIGIN ORIGIN LENGTH LENGTH ORIGIN LENGTH"},
    {expression_state, "o l MEMORY", "NAME:o NAME:l NAME:MEMORY"},
    {script_state, "MAX MIN", "NAME:MAX NAME:MIN"},
    {expression_state, "MAX MIN OVERLAY", "MAX_K MIN_K OVERLAY"},
    {both_state, "OVERLAY VERSION", "OVERLAY VERSIONK"},
    {expression_state, "sizeof_headers SIZEOF_HEADERS absolute",
     "SIZEOF_HEADERS SIZEOF_HEADERS ABSOLUTE"},
    {script_state, "EXTERN", "EXTERN"},
    {expression_state, "EXTERN", "NAME:EXTERN"},
    // Operators, longest first.
    {expression_state, "a<<=1>>=2", "NAME:a LSHIFTEQ INT:1 RSHIFTEQ INT:2"},
    {expression_state, "a||b&&c==d!=e", "NAME:a OROR NAME:b ANDAND NAME:c EQ NAME:d NE NAME:e"},
    {expression_state, "a<=b>=c<<d>>e", "NAME:a LE NAME:b GE NAME:c LSHIFT NAME:d RSHIFT NAME:e"},
    {expression_state, "x += 1 x -= 1 x*=1 x /= 1 x&=1 x|=1",
     "NAME:x PLUSEQ INT:1 NAME:x MINUSEQ INT:1 NAME:x MULTEQ INT:1 NAME:x DIVEQ INT:1 "
     "NAME:x ANDEQ INT:1 NAME:x OREQ INT:1"},
    {expression_state, "a?b :c%d^e", "NAME:a '?' NAME:b ':' NAME:c '%' NAME:d '^' NAME:e"},
    // Name characters of an expression include + - : /, so those need blanks.
    {expression_state, "x+=1 b:c a/*c*/", "NAME:x+ '=' INT:1 NAME:b:c NAME:a/ '*' NAME:c '*' '/'"},
    {expression_state, "~!(a)", "'~' '!' '(' NAME:a ')'"},
    // A lone '*' is the operator; a longer word is a name.
    {script_state, "*(.text .text.*)", "'*' '(' NAME:.text NAME:.text.* ')'"},
    {script_state, "*crt0.o(.data)", "NAME:*crt0.o '(' NAME:.data ')'"},
    {script_state, ". = ALIGN(4);", "NAME:. '=' ALIGN_K '(' INT:4 ')' ';'"},
    // Comments and quoted names.
    {script_state, "/**/foo", "NAME:foo"},
    {script_state, "a /* x * / y */ b", "NAME:a NAME:b"},
    {expression_state, "a /*c*/ + b", "NAME:a '+' NAME:b"},
    {script_state, "\"a b\" \"\"", "NAME:a b NAME:"},
    {expression_state, "\"x-y\"+1", "NAME:x-y '+' INT:1"},
    // Version scripts: braces switch between tags and patterns.
    {version_script_state, "VERS_1.0 { global: foo*; local: *; } VERS_0;",
     "VERS_TAG:VERS_1.0 '{' GLOBAL ':' VERS_IDENTIFIER:foo* ';' LOCAL ':' VERS_IDENTIFIER:* ';' "
     "'}' VERS_TAG:VERS_0 ';'"},
    {version_script_state, "{ extern \"C++\" { ns::f; }; x; }; V2",
     "'{' EXTERN NAME:C++ '{' VERS_IDENTIFIER:ns::f ';' '}' ';' "
     "VERS_IDENTIFIER:x ';' '}' ';' VERS_TAG:V2"},
    {version_script_state, "# comment\nV1 { a-b?[c]; } ;",
     "VERS_TAG:V1 '{' VERS_IDENTIFIER:a-b?[c] ';' '}' ';'"},
    {version_start_state, "{ V1 { global : extern ; } ; }",
     "'{' VERS_TAG:V1 '{' GLOBAL ':' EXTERN ';' '}' ';' '}'"},
    // MRI: line breaks are tokens; '*', ';' and '#' start comments.
    {mri_state, "LOAD a.o, b.o\nend\n", "LOAD NAME:a.o ',' NAME:b.o NEWLINE ENDWORD NEWLINE"},
    {mri_state, "* comment\nPUBLIC x = 1 ; c\n# c\nSTART s",
     "NEWLINE PUBLIC NAME:x '=' INT:1 NEWLINE START NAME:s"},
    {mri_state, "Load", "NAME:Load"},
};

INSTANTIATE_TEST_SUITE_P(Scanner, ScanTable, testing::ValuesIn(scan_cases),
                         [](const auto &info) { return case_name(info.index, {info.param.text}); });

// A nonzero parser_mode makes next_token hand out that start token first, before reading any
// input, and then clear the mode so that it appears once. The mode is set after start, which
// zeroes it.
TEST(Scanner, StartTokenFromParserMode) {
  start(script_state, "x");
  config.parser_mode = PARSE_DYNAMIC_LIST;
  EXPECT_EQ(next_token(), INPUT_DYNAMIC_LIST);
  EXPECT_EQ(config.parser_mode, 0);
  EXPECT_EQ(next_token(), NAME);
}

TEST(Scanner, LineCounting) {
  // Line breaks in comments count; those in quoted names do not.
  start(script_state, "a\n/* x\ny */ \"q\nq\"\nb");
  EXPECT_EQ(next_token(), NAME);
  // The break after the first name has not been read yet, so the count is still 1.
  EXPECT_EQ(script_line, 1u);
  EXPECT_EQ(next_token(), NAME);
  EXPECT_STREQ(scanned_value.name, "q\nq");
  // One break after the first name and one inside the comment make 1 + 2 = 3; the break inside the
  // quotes adds nothing.
  EXPECT_EQ(script_line, 3u);
  EXPECT_EQ(next_token(), NAME);
  // Only the break after the closing quote is added, giving 4, although the last name stands on
  // the fifth physical line.
  EXPECT_EQ(script_line, 4u);
}

// Gives a temporary file holding the text, positioned at its start so the scanner reads from the
// first byte. The caller closes it, and closing also deletes it.
FILE *file_with(const char *text) {
  FILE *f = tmpfile();
  fputs(text, f);
  rewind(f);
  return f;
}

// Pushes a file while a string is half read, then checks that the string resumes exactly where it
// stopped, with its own name and line number.
TEST(Scanner, IncludedFileEndsWithEndAndRestoresPosition) {
  start(script_state, "x\n\ny");
  EXPECT_EQ(next_token(), NAME);
  FILE *f = file_with("b\nc");
  push_input_file(f, "inc.t");
  fclose(f); // the scanner has read it whole
  EXPECT_EQ(next_token(), NAME);
  EXPECT_STREQ(scanned_value.name, "b");
  EXPECT_EQ(next_token(), NAME);
  EXPECT_STREQ(script_file_name, "inc.t");
  EXPECT_EQ(script_line, 2u);
  // The end of a nested input is a token of its own, and by the time it is returned the outer
  // position is back in place. The name is null because the outer input is a string, and the line
  // is 1 because its breaks were still unread at the push.
  EXPECT_EQ(next_token(), END);
  EXPECT_EQ(script_file_name, nullptr);
  EXPECT_EQ(script_line, 1u);
  EXPECT_EQ(next_token(), NAME);
  EXPECT_STREQ(scanned_value.name, "y");
  EXPECT_EQ(script_line, 3u);
  EXPECT_EQ(next_token(), 0);
  // Asking again after the end is allowed and gives zero again.
  EXPECT_EQ(next_token(), 0);
}

TEST(Scanner, FileReadInManyBlocks) {
  // Longer than one read block, with a token across the block boundary.
  std::string text(16380, ' ');
  // The name starts at offset 16380, so its first four characters lie before offset 16384 and the
  // rest after it.
  text += "longname_across_the_boundary end";
  FILE *f = file_with(text.c_str());
  // The helper start is not used because it would push a string first. Here the file is the
  // outermost input, so its end yields 0 and not END.
  reset_scanner();
  push_input_file(f, "big.t");
  fclose(f);
  enter_script_state();
  EXPECT_EQ(next_token(), NAME);
  EXPECT_STREQ(scanned_value.name, "longname_across_the_boundary");
  EXPECT_EQ(next_token(), NAME);
  EXPECT_EQ(next_token(), 0);
}

// Returns the tokens and the diagnostics in one string, so a single comparison shows both what was
// reported and that scanning went on afterwards.
std::string scan_stderr(lex_state state, const char *text) {
  testing::internal::CaptureStderr();
  std::string tokens = scan(state, text);
  return tokens + " | " + testing::internal::GetCapturedStderr();
}

TEST(Scanner, InvalidCharactersAreReportedAndSkipped) {
  EXPECT_EQ(scan_stderr(expression_state, "a @ b"),
            "NAME:a NAME:b | vek:built in linker script:1: ignoring invalid character `@' in "
            "expression\n");
  EXPECT_EQ(scan_stderr(script_state, "\n\001x"),
            "NAME:x | vek:built in linker script:2: ignoring invalid character `\\001' in "
            "script\n");
  // With no closing quote only the quote itself is rejected, and the text after it is scanned as
  // an ordinary name. The both state is reported as an expression.
  EXPECT_EQ(scan_stderr(both_state, "\"open"),
            "NAME:open | vek:built in linker script:1: ignoring invalid character `\"' in "
            "expression\n");
  EXPECT_EQ(scan_stderr(version_script_state, "V1 @"),
            "VERS_TAG:V1 | vek:built in linker script:1: ignoring invalid character `@' in "
            "script\n");
}

TEST(Scanner, NulInAFileIsAnInvalidCharacter) {
  FILE *f = file_with("");
  // The length is passed explicitly because fputs would stop at the zero byte. The semicolon
  // behind it must still come out as a token, which shows that the zero byte does not end the
  // input.
  fwrite("a = 1\0;", 1, 7, f);
  rewind(f);
  reset_scanner();
  push_input_file(f, "nul.t");
  fclose(f);
  enter_expression_state();
  testing::internal::CaptureStderr();
  std::string tokens;
  for (int token; (token = next_token()) != 0;)
    tokens += describe(token) + " ";
  EXPECT_EQ(tokens, "NAME:a '=' INT:1 ';' ");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vek:nul.t:1: ignoring invalid character `\\000' in expression\n");
}

TEST(Scanner, DefsymBlankIsInvalid) {
  config.parsing_defsym = 1;
  // The diagnostic quotes this string after --defsym in place of a script name and line.
  config.lex_string = "a= 1";
  testing::internal::CaptureStderr();
  start(defsym_state, "a= 1");
  // Set again because start has just cleared it; it must be on when the blank is reached for the
  // message to take its --defsym form.
  config.parsing_defsym = 1;
  std::string tokens;
  for (int token; (token = next_token()) != 0;)
    tokens += describe(token) + " ";
  std::string err = testing::internal::GetCapturedStderr();
  // The flag is global and would otherwise carry over into later tests.
  config.parsing_defsym = 0;
  EXPECT_EQ(tokens, "NAME:a '=' INT:1 ");
  EXPECT_EQ(err, "vek:--defsym a= 1: ignoring invalid character ` ' in expression\n");
}

using ScannerDeathTest = testing::Test;

// The scan runs in a child process, since reaching the end of input inside a comment ends the
// program. The anchored pattern also fixes that the message carries no script name or line.
TEST_F(ScannerDeathTest, EndOfInputInComment) {
  EXPECT_EXIT(scan(script_state, "a /* never\nclosed"), testing::ExitedWithCode(1),
              "^vek: EOF in comment\n$");
}

TEST_F(ScannerDeathTest, ElevenNestedFilesStop) {
  auto nest = [] {
    start(script_state, "x");
    for (int i = 0; i < 10; ++i) {
      FILE *f = file_with("x");
      push_input_file(f, "inc.t");
      fclose(f);
    }
  };
  EXPECT_EXIT(nest(), testing::ExitedWithCode(1), "^vek:inc.t:1: includes nested too deeply\n$");
}

TEST_F(ScannerDeathTest, ElevenNestedTextsStop) {
  auto nest = [] {
    start(script_state, "x");
    for (int i = 0; i < 10; ++i)
      redirect_to_string("x");
  };
  EXPECT_EXIT(nest(), testing::ExitedWithCode(1),
              "^vek:built in linker script:1: macros nested too deeply\n$");
}

// The accepted side of the limit: one string from start and nine more make ten. The innermost is
// read first; each nested one ends with END and the outermost with 0, hence nine ends for ten
// names.
TEST(Scanner, TenNestedInputsAreFine) {
  start(script_state, "x");
  for (int i = 0; i < 9; ++i)
    redirect_to_string("y");
  int ends = 0, names = 0;
  for (int token; (token = next_token()) != 0;)
    (token == END ? ends : names)++;
  EXPECT_EQ(ends, 9);
  EXPECT_EQ(names, 10);
}

TEST_F(ScannerDeathTest, StateStackOverflowIsAnOrdinaryError) {
  auto deep = [] {
    start(script_state, "x\ny");
    next_token();
    next_token();
    for (int i = 0; i < 25; ++i)
      enter_expression_state();
  };
  EXPECT_EXIT(deep(), testing::ExitedWithCode(1),
              "^vek:built in linker script:2: script constructs nested too deeply\n$");
}

TEST_F(ScannerDeathTest, InvalidCharacterInAssumedScript) {
  auto probe = [] {
    reset_scanner();
    // An octal escape takes at most three digits, so the letters after \177 remain plain text.
    FILE *f = file_with("GROUP ( \177ELF");
    push_input_file(f, "libx.so");
    enter_both_state();
    // Set once the input is in place. While it is on, an invalid character means the file was no
    // script at all, so the program stops with the file's name instead of skipping the character.
    script_is_assumed = true;
    while (next_token() != 0) {
    }
  };
  EXPECT_EXIT(probe(), testing::ExitedWithCode(1), "^libx.so: file not recognized: ");
}

} // namespace
