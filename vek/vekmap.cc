// The map listing: what went where. The archive-member, common-symbol and
// constructor-set parts are written while the link runs; this unit writes
// the discarded input sections, the memory regions and the statement tree
// at its final addresses, and closes the map stream.

#include "vek/vekmap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "support/replace.h"
#include "vek/vekcref.h"
#include "vek/vekctor.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

namespace {

// The running address of the listing.
uint32_t print_dot;

// The global symbols defined in one input section, in ascending address
// order; an input section's user_pointer points at its run while the
// listing is written.
struct symbol_run {
  // Compared again in print_section_symbols before the run is used, so a user_pointer belonging to
  // another section's run prints nothing.
  kest_section *section;
  uint32_t first; // index into map_symbols
  // Number of consecutive map_symbols entries from `first` on that are defined in `section`.
  uint32_t count;
};
// build_symbol_lists fills both vectors and drop_symbol_lists empties them. The runs hold indexes
// into map_symbols, so its order must not change once the runs exist.
std::vector<link_hash_entry *> map_symbols;
std::vector<symbol_run> symbol_runs;

// A count of zero or less writes nothing.
void print_blanks(int count) {
  for (int i = 0; i < count; ++i)
    map_space();
}

bool is_defined(const link_hash_entry *h) {
  return h->type == LH_DEFINED || h->type == LH_DEFWEAK;
}

// Whether the section lands in the output file (a stripped empty output
// section does not).
bool in_output(const kest_section *section) {
  const kest_section *out = section->output_section;
  return out && out->owner == link_info.output_file && !(out->flags & SF_EXCLUDE);
}

// Files without a handle are passed over. The next pointer is read after the call, so `fn` must
// not unlink the section it is given. A plain function pointer is taken, so a lambda passed here
// cannot capture.
void for_each_input_section(void (*fn)(kest_section *)) {
  for (input_statement *f = file_chain.head; f; f = f->next)
    if (f->handle)
      for (kest_section *s = f->handle->sections; s; s = s->next)
        fn(s);
}

// Collects the symbols, sorts them, then cuts the sorted vector into one run per section. With
// symbols at 0x10 and 0x0 in section id 3 and one at 0x4 in id 5, the order becomes 0x0, 0x10, 0x4
// and the runs are {3, first 0, count 2} and {5, first 2, count 1}.
void build_symbol_lists() {
  // print_section_symbols reads a null pointer as "no symbols" and any other value as a
  // symbol_run, so values left by another use of the field must go before the early return below.
  for_each_input_section([](kest_section *s) { s->user_pointer = nullptr; });
  map_symbols.clear();
  symbol_runs.clear();
  if (!link_info.symbol_table) return;
  link_hash_traverse(
      link_info.symbol_table,
      [](link_hash_entry *h, void *) {
        // A symbol whose section belongs to the output file, or to no file, has no input-section
        // line to be listed under.
        if (is_defined(h) && h->def_section && h->def_section->owner &&
            h->def_section->owner != link_info.output_file)
          map_symbols.push_back(h);
        return true;
      },
      nullptr);
  // Grouped by section, ascending unsigned value inside a section; equal
  // values keep their table order.
  std::stable_sort(map_symbols.begin(), map_symbols.end(),
                   [](const link_hash_entry *a, const link_hash_entry *b) {
                     // Distinct sections that share an id are told apart by address. Without that
                     // their symbols could interleave, and the loop below would open several runs
                     // for one section and keep only the last.
                     if (a->def_section != b->def_section)
                       return a->def_section->id != b->def_section->id
                                  ? a->def_section->id < b->def_section->id
                                  : a->def_section < b->def_section;
                     return a->def_value < b->def_value;
                   });
  // Reserved up front: the sections point into the vector.
  symbol_runs.reserve(map_symbols.size());
  for (uint32_t i = 0; i < map_symbols.size(); ++i) {
    kest_section *s = map_symbols[i]->def_section;
    // The vector is grouped by section, so a change of section is the only place a new run can
    // start. There are at most as many runs as symbols, so the reservation is enough and no push
    // moves earlier runs.
    if (symbol_runs.empty() || symbol_runs.back().section != s) {
      // Starts at zero because the increment below also counts the symbol that opens the run.
      symbol_runs.push_back({s, i, 0});
      s->user_pointer = &symbol_runs.back();
    }
    ++symbol_runs.back().count;
  }
}

// The section pointers are cleared first because they point into symbol_runs. When no lists were
// built, as in low-memory mode, this does nothing.
void drop_symbol_lists() {
  for (symbol_run &run : symbol_runs)
    run.section->user_pointer = nullptr;
  symbol_runs.clear();
  map_symbols.clear();
}

// Needs a section with an output section; print_input_section guarantees that by asking in_output
// first. A value of 0x10 in a section at offset 0x200 of an output section at 0x8048000 prints as
// 0x8048210.
void print_symbol(const link_hash_entry *h, const kest_section *section) {
  uint32_t address = h->def_value + section->output_offset + section->output_section->address;
  print_blanks(16);
  report_map("0x%V   ", address);
  report_map("             %T\n", h->root.string);
}

// In low-memory mode there are no runs, so the whole symbol table is walked again for each
// section; that costs time and lists the symbols in table order instead of address order.
// Otherwise the section's run gives its symbols directly.
void print_section_symbols(kest_section *section) {
  if (link_info.low_memory_mode) {
    struct walk {
      kest_section *section;
    } data{section};
    link_hash_traverse(
        link_info.symbol_table,
        [](link_hash_entry *h, void *p) {
          kest_section *s = static_cast<walk *>(p)->section;
          if (is_defined(h) && h->def_section == s) print_symbol(h, s);
          return true;
        },
        &data);
    return;
  }
  auto *run = static_cast<const symbol_run *>(section->user_pointer);
  if (!run || run->section != section) return;
  for (uint32_t i = 0; i < run->count; ++i)
    print_symbol(map_symbols[run->first + i], section);
}

// Section names longer than this push the address onto the next line.
constexpr size_t name_column_limit = 14;
// A 14-character name still leaves two blanks before the address.
constexpr int address_column = 16;

// Writes to config.map_stream directly, so the stream must be open; print_map returns early when
// it is not.
void print_memory_configuration() {
  report_map(vek_text("\nMemory Configuration\n\n"));
  FILE *map = config.map_stream;
  std::fprintf(map, "%-16s %-18s %-18s %s\n", vek_text("Name"), vek_text("Origin"),
               vek_text("Length"), vek_text("Attributes"));
  for (memory_region *r = region_list; r; r = r->next) {
    // Only the first name of a region is shown.
    std::fprintf(map, "%-16s ", r->names ? r->names->name : "");
    int digits = std::fprintf(map, "0x%08x", r->origin) - 2;
    std::fputc(' ', map);
    for (int column = digits + 1; column < 16; ++column)
      std::fputc(' ', map);
    report_map("0x%V", r->length);
    if (r->flags || r->not_attributes) {
      std::fputs("        ", map);
      // The table order is the order of the printed letters, whatever the flag values are. A
      // region that takes REGION_ALLOC and REGION_CODE and refuses REGION_DATA ends in "ax !w".
      static const struct {
        uint32_t flag;
        char letter;
      } letters[] = {{REGION_ALLOC, 'a'},
                     {REGION_CODE, 'x'},
                     {REGION_READONLY, 'r'},
                     {REGION_DATA, 'w'},
                     {REGION_LOAD, 'l'}};
      if (r->flags) {
        std::fputc(' ', map);
        for (const auto &l : letters)
          if (r->flags & l.flag) std::fputc(l.letter, map);
      }
      if (r->not_attributes) {
        std::fputs(" !", map);
        for (const auto &l : letters)
          if (r->not_attributes & l.flag) std::fputc(l.letter, map);
      }
    }
    std::fputc('\n', map);
  }
}

void print_discarded_sections() {
  bool heading = false;
  for (input_statement *f = file_chain.head; f; f = f->next) {
    kest *file = f->handle;
    if (!file || f->symbols_only || (file->file_flags & (FILE_DYNAMIC | FILE_LINKER_CREATED)))
      continue;
    for (kest_section *s = file->sections; s; s = s->next) {
      kest_section *out = s->output_section;
      // Looser than in_output on purpose of the listing: a section assigned to an output section
      // that carries SF_EXCLUDE is not listed here, and print_input_section shows it with size 0
      // when the statement tree reaches it.
      if (out && out->owner == link_info.output_file) continue;
      if (s->flags & (SF_LINKER_CREATED | SF_KEEP)) continue;
      // The heading waits for the first discarded section, so a link that drops nothing gets no
      // empty part.
      if (!heading) {
        report_map(vek_text("\nDiscarded input sections\n\n"));
        heading = true;
      }
      print_input_section(s, true);
    }
  }
}

// Whether `name` is read anywhere in `tree`.
bool expression_uses(const expr_node *tree, const char *name) {
  if (!tree) return false;
  switch (tree->kind) {
  case EXPR_BINARY:
    return expression_uses(tree->binary.left, name) || expression_uses(tree->binary.right, name);
  case EXPR_TRINARY:
    return expression_uses(tree->trinary.test, name) ||
           expression_uses(tree->trinary.if_true, name) ||
           expression_uses(tree->trinary.if_false, name);
  case EXPR_UNARY:
  case EXPR_ASSERT:
    return expression_uses(tree->unary.operand, name);
  case EXPR_NAME:
    return tree->name.name && std::strcmp(tree->name.name, name) == 0;
  case EXPR_ASSIGN:
  case EXPR_PROVIDE:
  case EXPR_PROVIDED:
    // Only the source counts as a read; the assigned target does not.
    return expression_uses(tree->assign.source, name);
  default:
    return false;
  }
}

// Outside an output section, or when the statement has no section built, expressions are folded
// against the absolute section.
kest_section *context_of(const output_section_statement *os) {
  return os && os->out_section ? os->out_section : &kest_abs_section;
}

// Fold results are relative to their section, and a result without one counts as absolute. This
// reads the shared expr_eval.result, so call it before anything else is folded.
uint32_t result_base() {
  return expr_eval.result.section ? expr_eval.result.section->address : 0;
}

// Prints the value, then the expression. Only an assignment to "." sets the listing's location
// from its value.
void print_assignment(assignment_statement *a, output_section_statement *os) {
  print_blanks(16);
  expr_node *exp = a->exp;
  kest_section *context = context_of(os);
  if (exp->kind == EXPR_ASSERT) {
    fold_expr(exp->unary.operand, context, &print_dot);
    if (expr_eval.result.valid)
      report_map("0x%V", expr_eval.result.value + result_base());
    else
      report_map("*undef*   ");
  } else if (exp->kind == EXPR_PROVIDE) {
    // Never needed, so never folded: its expression may name symbols that
    // do not exist.
    report_map("*undef*   ");
  } else {
    const char *target = exp->assign.target;
    bool is_dot = target && std::strcmp(target, ".") == 0;
    // The value alone, folded against the listing's location: folding the
    // assignment itself would define the symbol once more.
    uint32_t dot = print_dot;
    // `dot` is a copy, so nothing the fold does to it moves print_dot; the "." case below does
    // that explicitly.
    fold_expr(exp->assign.source, context, &dot);
    if (!expr_eval.result.valid) {
      report_map("*undef*   ");
    } else if (is_dot) {
      // A result of 0x20 relative to a section at 0x1000 moves the location to 0x1020, while an
      // absolute 0x20 stays 0x20. A result without a section is taken as relative to `context`.
      kest_section *base = expr_eval.result.section ? expr_eval.result.section : context;
      uint32_t value = expr_eval.result.value + base->address;
      if (kest_is_abs_section(base)) value = expr_eval.result.value;
      report_map("0x%V", value);
      print_dot = value;
    } else if (!expression_uses(exp->assign.source, target)) {
      report_map("0x%V", expr_eval.result.value + result_base());
    } else {
      // An expression that reads its own target cannot be folded again, since the symbol already
      // holds its final value. For x = x + 1 with x once 4, the table holds 5 and a new fold would
      // give 6. The table's value is printed instead, in brackets to mark the difference.
      link_hash_entry *h = link_info.symbol_table ? link_hash_lookup(link_info.symbol_table, target,
                                                                     false, false, true)
                                                  : nullptr;
      if (h && is_defined(h))
        report_map("[0x%V]", h->def_value + result_base());
      else
        report_map("[unresolved]");
    }
  }
  print_blanks(16);
  print_expression(exp);
  map_newline();
}

void print_output_section(output_section_statement *os) {
  if (os == abs_output_section) return;
  report_map("\n%s", os->name);
  kest_section *out = os->out_section;
  // A section that was never built or is excluded gets its name alone and leaves print_dot where
  // it was; its statements are still listed.
  if (out && !(out->flags & SF_EXCLUDE)) {
    // The statements in the body take their location from here, so this must come before they are
    // printed.
    print_dot = out->address;
    size_t length = std::strlen(os->name);
    if (length > name_column_limit) {
      map_newline();
      length = 0;
    }
    print_blanks(address_column - static_cast<int>(length));
    report_map("0x%V %W", out->address, out->size);
    if (out->load_address != out->address) report_map(" load address 0x%V", out->load_address);
    // Folded for its effect on the location, which is why print_dot itself is passed; the result
    // is not printed.
    if (os->dot_after_exp) fold_expr(os->dot_after_exp, &kest_abs_section, &print_dot);
  }
  map_newline();
  for (statement *s = os->body.head; s; s = s->next)
    print_statement(s, os);
}

uint32_t data_size(int type) {
  switch (type) {
  case QUAD:
  case SQUAD:
    return 8;
  case LONG:
    return 4;
  case SHORT:
    return 2;
  default:
    return 1;
  }
}

// Without an output section the base is 0, so the statement's offset is printed alone.
uint32_t section_address(const kest_section *out) {
  return out ? out->address : 0;
}

// Prints the pattern as written in a script, then the statements it collected. A missing file or
// section name prints as "*".
void print_wild(wild_statement *w, output_section_statement *os) {
  map_space();
  if (w->files_in_name_order) report_map("SORT(");
  report_map("%s", w->file_name ? w->file_name : "*");
  if (w->files_in_name_order) report_map(")");
  report_map("(");
  // Sorting wraps the exclusion list: a sorted .ctors.* that excludes a.o prints as
  // SORT(EXCLUDE_FILE(a.o) .ctors.*). Every sort kind other than SORT_NONE prints the same SORT.
  for (section_pattern *p = w->patterns; p; p = p->next) {
    if (p->sort_kind != SORT_NONE) report_map("SORT(");
    if (p->excluded_files) {
      report_map("EXCLUDE_FILE(%s", p->excluded_files->name);
      for (name_list *n = p->excluded_files->next; n; n = n->next)
        report_map(" %s", n->name);
      report_map(") ");
    }
    report_map("%s", p->name ? p->name : "*");
    if (p->sort_kind != SORT_NONE) report_map(")");
    if (p->next) map_space();
  }
  report_map(")");
  map_newline();
  for (statement *s = w->body.head; s; s = s->next)
    print_statement(s, os);
}

void print_padding(padding_statement *p) {
  report_map(" *fill*");
  // The label with its leading blank is seven characters wide, so nine blanks bring the address to
  // the common column.
  print_blanks(address_column - 7);
  uint32_t address = p->out_offset + section_address(p->out_section);
  report_map("0x%V %W ", address, p->size);
  if (p->fill)
    for (uint32_t i = 0; i < p->fill->size; ++i)
      std::fprintf(config.map_stream, "%02x", p->fill->bytes[i]);
  map_newline();
  // Sizes are in octets and addresses may not be: with octets_shift 1, a size of 8 advances the
  // location by 4.
  print_dot = address + (p->size >> octets_shift);
}

} // namespace

void print_input_section(kest_section *section, bool listing_discarded) {
  map_space();
  report_map("%s", section->name);
  size_t column = 1 + std::strlen(section->name);
  // The leading blank counts, so a 13-character name shares the line with its address and a
  // 14-character one does not.
  if (column > name_column_limit) {
    map_newline();
    column = 0;
  }
  print_blanks(address_column - static_cast<int>(column));
  bool output = in_output(section);
  uint32_t address, size;
  if (output) {
    address = section->output_section->address + section->output_offset;
    size = section->size;
  } else {
    // A section outside the output has no address of its own, so the current location stands in
    // for it.
    address = print_dot;
    size = listing_discarded ? section->size : 0;
  }
  report_map("0x%V %W %B\n", address, size, section->owner);
  if (section->raw_size && section->raw_size != section->size) {
    print_blanks(27);
    report_map(vek_text("%W (size before relaxing)\n"), section->raw_size);
  }
  if (output) print_section_symbols(section);
  // Never moves the location backwards: at 0x1100, a section at 0x1000 with size 0x40 leaves it at
  // 0x1100.
  print_dot = std::max(print_dot, address + (size >> octets_shift));
}

// Statements nested in wildcards, groups and the constructor list are printed with the same `os`;
// an output section passes itself on to its body.
void print_statement(statement *s, output_section_statement *os) {
  switch (s->kind) {
  case STMT_OUTPUT_SECTION:
    print_output_section(stmt_as<output_section_statement>(s));
    break;
  case STMT_ASSIGNMENT:
    print_assignment(stmt_as<assignment_statement>(s), os);
    break;
  case STMT_INPUT: {
    auto *in = stmt_as<input_statement>(s);
    // Inputs without a file name and those made by the linker print nothing.
    if (in->file_name && !(in->handle && (in->handle->file_flags & FILE_LINKER_CREATED)))
      report_map("LOAD %s\n", in->file_name);
    break;
  }
  case STMT_ADDRESS: {
    auto *a = stmt_as<address_statement>(s);
    report_map("Address of section %s set to ", a->section_name);
    print_expression(a->address);
    map_newline();
    break;
  }
  case STMT_WILD:
    print_wild(stmt_as<wild_statement>(s), os);
    break;
  case STMT_INPUT_SECTION:
    print_input_section(stmt_as<input_section_statement>(s)->section, false);
    break;
  case STMT_OBJECT_SYMBOLS:
    report_map(" CREATE_OBJECT_SYMBOLS\n");
    break;
  case STMT_FILL: {
    auto *f = stmt_as<fill_statement>(s);
    report_map(" FILL mask 0x");
    if (f->fill)
      for (uint32_t i = 0; i < f->fill->size; ++i)
        std::fprintf(config.map_stream, "%02x", f->fill->bytes[i]);
    map_newline();
    break;
  }
  case STMT_DATA: {
    auto *d = stmt_as<data_statement>(s);
    uint32_t address = d->out_offset + section_address(d->out_section);
    uint32_t size = data_size(d->type);
    print_blanks(16);
    report_map("0x%V %W %s 0x%v", address, size, data_type_name(d->type), d->value);
    // A plain constant has already been shown as the value; anything computed is followed by its
    // expression.
    if (d->exp && d->exp->kind != EXPR_VALUE) {
      map_space();
      print_expression(d->exp);
    }
    map_newline();
    print_dot = address + (size >> octets_shift);
    break;
  }
  case STMT_RELOC: {
    auto *r = stmt_as<reloc_statement>(s);
    uint32_t address = r->out_offset + section_address(r->out_section);
    // Without a howto the size is 0 and the location ends at the relocation's own address.
    uint32_t size = (r->howto ? kest_reloc_field_bytes(r->howto) : 0);
    print_blanks(16);
    report_map("0x%V %W RELOC %s ", address, size, r->howto ? r->howto->name : "");
    if (r->name)
      report_map("%s+", r->name);
    else
      report_map("%s+", r->section ? r->section->name : "");
    print_expression(r->addend);
    map_newline();
    print_dot = address + (size >> octets_shift);
    break;
  }
  case STMT_TARGET:
    report_map("TARGET(%s)\n", stmt_as<target_statement>(s)->format);
    break;
  case STMT_OUTPUT: {
    auto *o = stmt_as<output_statement>(s);
    report_map("OUTPUT(%s", o->name ? o->name : config.output_file_name);
    if (lang.output_target) report_map(" %s", lang.output_target);
    report_map(")\n");
    break;
  }
  case STMT_PADDING:
    print_padding(stmt_as<padding_statement>(s));
    break;
  case STMT_GROUP:
    report_map("START GROUP\n");
    for (statement *c = stmt_as<group_statement>(s)->body.head; c; c = c->next)
      print_statement(c, os);
    report_map("END GROUP\n");
    break;
  case STMT_INSERT: {
    auto *i = stmt_as<insert_statement>(s);
    report_map("INSERT %s %s\n", i->before ? "BEFORE" : "AFTER", i->where);
    break;
  }
  case STMT_CONSTRUCTORS:
    // The entries come from the shared constructor_list, not from this statement, and an empty
    // list prints nothing at all.
    if (constructor_list.head) {
      report_map(sort_constructors ? " SORT (CONSTRUCTORS)\n" : " CONSTRUCTORS\n");
      for (statement *c = constructor_list.head; c; c = c->next)
        print_statement(c, os);
    }
    break;
  default:
    // The unknown kind is written to the map before the abort.
    report_map("Fail with %d\n", static_cast<int>(s->kind));
    internal_abort("vek/vekmap", __LINE__, __func__);
  }
}

void print_map() {
  if (!config.map_stream) return;
  print_dot = 0;
  print_discarded_sections();
  print_memory_configuration();
  report_map(vek_text("\nLinker script and memory map\n\n"));
  // Needed only from here on: discarded sections are never in the output, so the listing above
  // does not reach print_section_symbols.
  if (!link_info.low_memory_mode) build_symbol_lists();
  for (statement *s = statement_list.head; s; s = s->next)
    print_statement(s, abs_output_section);
  drop_symbol_lists();
}

// Whether everything written to `stream` reached its file. When an earlier
// buffered write failed, only the stream's error mark is left; the reason is
// then the last one the system gave, which is that write's unless something
// else failed since.
bool flush_stream(FILE *stream, int *error) {
  int earlier = errno;
  errno = 0;
  if (std::fflush(stream) != 0) {
    *error = errno ? errno : EIO;
    return false;
  }
  if (std::ferror(stream)) {
    *error = earlier ? earlier : EIO;
    return false;
  }
  return true;
}

bool finish_map_file() {
  FILE *map = config.map_stream;
  if (!map) return true;
  config.map_stream = nullptr;
  int error = 0;
  bool ok = flush_stream(map, &error);
  if (map != stdout) {
    errno = 0;
    if (std::fclose(map) != 0 && ok) {
      ok = false;
      error = errno ? errno : EIO;
    }
  }
  if (int slot = config.map_replacement_slot) {
    config.map_replacement_slot = 0;
    if (!ok) {
      replacement_abandon(slot);
    } else if (!replacement_commit(slot)) {
      ok = false;
      error = errno;
    }
  }
  if (!ok) {
    errno = error;
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%X%P: cannot write map file %s: %E\n"),
                 config.map_file_name ? config.map_file_name : "-");
  }
  return ok;
}

// The cross reference table may go into the map, so the map stream is closed last.
void print_link_listings() {
  if (config.map_stream) print_map();
  if (config.want_cref) {
    FILE *stream = config.map_stream ? config.map_stream : stdout;
    print_cref(stream);
    int error = 0;
    // A table written to a map file has its write errors caught by finish_map_file; standard
    // output has to be checked here, because without a map nothing later flushes it.
    if (stream == stdout && !flush_stream(stdout, &error)) {
      errno = error;
      kest_set_error(KERR_SYSCALL);
      report_error(vek_text("%X%P: cannot write cross reference table: %E\n"));
    }
  }
  if (nocrossrefs) check_nocrossrefs();
  // The answer can be dropped because a failure has already been reported inside.
  finish_map_file();
}
