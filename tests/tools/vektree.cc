// Reads linker scripts through the grammar into the statement tree and
// prints the tree.  For tests of the grammar and the statement tree.
//
//   vektree [--defsym SYM=EXPR] [--builtin N] [--segment NAME=ADDR] [--eval] SCRIPT...
//
// Scripts, --defsym texts and built-in scripts of the i386 emulation
// (numbered 1 to 13) are parsed in command-line order; --segment gives a
// segment start as -Ttext-segment would.  With
// --eval, the top-level assignments are then folded once in the sizing
// stage (outside any output section, with `.` starting at 0) and every
// symbol they define is printed as "NAME = 0xVALUE" instead of the tree.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"

namespace {

void parse_file(const char *name) {
  FILE *stream = std::fopen(name, "r");
  if (!stream) {
    std::fprintf(stderr, "vektree: cannot open %s\n", name);
    std::exit(2);
  }
  config.parser_mode = PARSE_LINKER_SCRIPT;
  push_input_file(stream, name);
  parse_script();
  reset_scanner();
}

void parse_defsym(const char *text) {
  config.parser_mode = PARSE_DEFSYM;
  config.parsing_defsym = 1;
  config.lex_string = text;
  redirect_to_string(text);
  parse_script();
  reset_scanner();
  config.parsing_defsym = 0;
  config.lex_string = nullptr;
}

void parse_builtin(const char *number) {
  const char *text = elf_i386_script_text(std::atoi(number));
  if (!text) {
    std::fprintf(stderr, "vektree: no built-in script %s\n", number);
    std::exit(2);
  }
  config.parser_mode = PARSE_LINKER_SCRIPT;
  redirect_to_string(text);
  parse_script();
  reset_scanner();
}

void evaluate_assignments() {
  static link_hash_table table;
  if (!link_hash_table_init(&table, nullptr, generic_link_hash_new_entry,
                            sizeof(generic_link_entry))) {
    std::fprintf(stderr, "vektree: cannot create the symbol table\n");
    std::exit(2);
  }
  link_info.symbol_table = &table;
  expr_eval.stage = EVAL_SIZE;
  uint32_t dot = 0;
  for (statement *s = statement_list.head; s; s = s->next) {
    if (s->kind != STMT_ASSIGNMENT) continue;
    expr_node *exp = stmt_as<assignment_statement>(s)->exp;
    fold_expr(exp, &kest_abs_section, &dot);
    if (exp->kind == EXPR_ASSERT) continue;
    const char *name = exp->assign.target;
    if (std::strcmp(name, ".") == 0) {
      std::printf(". = 0x%x\n", unsigned(dot));
      continue;
    }
    link_hash_entry *h = link_hash_lookup(&table, name, false, false, false);
    if (h && h->type == LH_DEFINED)
      std::printf("%s = 0x%x\n", name, unsigned(h->def_value + h->def_section->address));
    else
      std::printf("%s undefined\n", name);
  }
}

} // namespace

int main(int argc, char **argv) {
  config.program_name = "vek";
  config.max_page_size = config.common_page_size = 0x1000;
  config.search_shared_libs = 1;
  lang_init();
  bool eval = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--eval") == 0)
      eval = true;
    else if (std::strcmp(argv[i], "--defsym") == 0 && i + 1 < argc)
      parse_defsym(argv[++i]);
    else if (std::strcmp(argv[i], "--segment") == 0 && i + 1 < argc) {
      char *text = argv[++i];
      char *equals = std::strchr(text, '=');
      if (!equals) return 2;
      *equals = 0;
      add_segment_start(text, uint32_t(std::strtoul(equals + 1, nullptr, 0)));
    } else if (std::strcmp(argv[i], "--builtin") == 0 && i + 1 < argc)
      parse_builtin(argv[++i]);
    else
      parse_file(argv[i]);
  }
  if (eval)
    evaluate_assignments();
  else
    lang_dump_statements(stdout);
  return config.link_ok ? 0 : 1;
}
