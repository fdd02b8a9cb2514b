// Expression trees of the script language: construction, folding in the
// four evaluation stages, the accessors that turn a tree into an address,
// integer or fill pattern, and printing into the map file.

#include "vek/vekexp.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Builds expression nodes, folds them against one shared record, expr_eval, and prints them back
// as text. The constructors fold a new operator or name node at once and keep just a number where
// they can; later the fold_expr and eval_ functions set the location and context section and hand
// the tree to fold_top. A fold leaves its answer in expr_eval.result, where the next fold
// overwrites it, so callers must copy what they still need. The stage decides which operands have
// a value yet and which failures are reported. A separate table remembers in which pass the script
// defined a name, for the sake of DEFINED.
eval_state expr_eval;
// Newest entry first; add_segment_start keeps the names unique.
segment_start_entry *segment_start_list;
// Compared with the pass stored for a script definition, so DEFINED can tell a definition already
// made in this pass from one left by an earlier pass.
int pass_counter;

#define EXPR_INTERNAL_ERROR() internal_abort("vek/vekexp", __LINE__, __func__)

namespace {

kest_section *abs_section() {
  return &kest_abs_section;
}

// Start address of a result's section (0 for a plain number).
uint32_t section_start(const kest_section *section) {
  return section ? section->address : 0;
}

// A valid value.  The digits of a literal are kept: name folds start from
// a cleared result, and operators leave them as their last operand did.
void new_result(uint32_t value, kest_section *section) {
  expr_eval.result.value = value;
  expr_eval.result.section = section;
  expr_eval.result.valid = true;
  expr_eval.result.address = section != nullptr;
}

// Also clears the section and the literal's digits, which new_result leaves alone.
void invalid_result() {
  expr_eval.result = eval_result{};
}

// A value expressed relative to the section whose statements are evaluated.
void new_relative_to_context(uint32_t address) {
  // Location 0x1040 inside a section at 0x1000 becomes the value 0x40 with that section attached.
  kest_section *context = expr_eval.context_section;
  new_result(address - section_start(context), context);
}

// Folds the section's start into the value: 0x40 in a section at 0x1000 becomes 0x1040. A plain
// number keeps its value but now counts as absolute.
void make_absolute() {
  eval_result &r = expr_eval.result;
  r.value += section_start(r.section);
  r.section = abs_section();
}

// Rounds `value` up to a multiple of `alignment` (any alignment above 1).
uint32_t align_up(uint32_t value, uint32_t alignment) {
  // This return also keeps a zero alignment away from the modulo below. The modulo works for
  // alignments that are no power of two: 10 aligned to 6 leaves a rest of 4 and gives 12.
  if (alignment <= 1) return value;
  uint32_t rest = value % alignment;
  return rest ? value + (alignment - rest) : value;
}

link_hash_table *symbol_table() {
  return link_info.symbol_table;
}

// The output target's size of the file and program headers.
uint32_t headers_size() {
  kest *output = link_info.output_file;
  if (!output) return 0;
  return uint32_t(output->target->header_size(output, &link_info));
}

uint32_t octets_per_byte() {
  uint32_t octets = link_info.output_file ? kest_octets_per_byte(link_info.output_file) : 1;
  // Never answers 0, because SIZEOF divides by it.
  return octets ? octets : 1;
}

bool is_defined_type(int type) {
  return type == LH_DEFINED || type == LH_DEFWEAK;
}

void fold_tree(expr_node *tree);
void fold_top(expr_node *tree);

// --- Data segment builtins -------------------------------------------------

void fold_data_segment_align(uint32_t max_page, uint32_t common_page) {
  // Works out the start of the data segment and, in the sizing stage, opens the record that the
  // two other data segment builtins depend on. It has a value only outside output sections; before
  // the final stage the record must also be unused or in one of the two adjusting states.
  data_segment_record &ds = expr_eval.data_segment;
  ds.relro_mark = 1;
  if (expr_eval.context_section != abs_section()) {
    invalid_result();
    return;
  }
  if (!(ds.state == DSEG_NONE || ds.state == DSEG_RELRO_ADJUST || ds.state == DSEG_ADJUST ||
        expr_eval.stage == EVAL_FINAL)) {
    invalid_result();
    return;
  }
  uint32_t location = expr_eval.location;
  uint32_t aligned = max_page > 1 ? align_up(location, max_page) : location;
  uint32_t value;
  // In this state the base already in the record is the answer, whatever the location is now.
  if (ds.state == DSEG_RELRO_ADJUST) {
    value = ds.base;
  } else if (ds.state == DSEG_ADJUST) {
    // With a maximum page of 0x10000, a common page of 0x1000 and location 0x12345, aligned is
    // 0x20000 and the mask 0xf000 picks 0x3000 out of 0x13344, giving 0x23000. The masks need page
    // sizes that are powers of two.
    value = common_page < max_page
                ? aligned + ((max_page - common_page) & (location + common_page - 1))
                : aligned;
  } else {
    // Moves to a later page but keeps the offset within it: with a maximum page of 0x10000,
    // location 0x12345 gives 0x20000 + 0x2345 = 0x22345.
    value = aligned + ((max_page - 1) & location);
    // Only sizing opens the record. The location is kept as the lowest base, and the page sizes
    // are kept because DATA_SEGMENT_RELRO_END does not receive them.
    if (expr_eval.stage == EVAL_SIZE) {
      ds.state = DSEG_ALIGNED;
      ds.protected_end = 0;
      ds.base = value;
      ds.lowest_base = location;
      ds.common_page = common_page;
      ds.max_page = max_page;
    }
  }
  // The section is left as the operands set it; only the value and its validity are decided here.
  expr_eval.result.value = value;
  expr_eval.result.valid = true;
}

// `end` is where the protected part stops and `offset` is how far past it the page boundary should
// lie. Only the relro adjusting state moves the end; the other accepted states answer it
// unchanged.
void fold_data_segment_relro_end(uint32_t end, uint32_t offset) {
  data_segment_record &ds = expr_eval.data_segment;
  ds.relro_mark = 2;
  switch (ds.state) {
  case DSEG_ALIGNED:
  case DSEG_RELRO_ADJUST:
    ds.protected_end = end + offset;
    // With end 0x2f10, offset 0xc and a common page of 0x1000, the sum 0x2f1c is rounded up to
    // 0x3000 and the end becomes 0x2ff4, so that end plus offset falls on the page boundary.
    if (ds.state == DSEG_RELRO_ADJUST && ds.common_page > 1 && ds.protected_end % ds.common_page) {
      ds.protected_end = align_up(ds.protected_end, ds.common_page);
      end = ds.protected_end - offset;
    }
    // Moves on only from the first sizing; the relro adjusting state has to survive so that later
    // folds round again.
    if (ds.state == DSEG_ALIGNED) ds.state = DSEG_RELRO_MARKED;
    break;
  case DSEG_ADJUST:
    break;
  default:
    // In any other state there is no open segment to mark. That gives no value until the final
    // stage, where the end passes through as it is.
    if (expr_eval.stage != EVAL_FINAL) {
      invalid_result();
      return;
    }
    break;
  }
  expr_eval.result.value = end;
  expr_eval.result.valid = true;
}

void fold_data_segment_end(uint32_t end) {
  data_segment_record &ds = expr_eval.data_segment;
  if (expr_eval.context_section != abs_section()) {
    invalid_result();
    return;
  }
  // The first fold after DATA_SEGMENT_ALIGN records the end and closes the segment. From then on
  // both builtins have no value before the final stage, unless the state is changed to one of the
  // adjusting ones.
  if (ds.state == DSEG_ALIGNED || ds.state == DSEG_RELRO_MARKED) {
    ds.segment_end = end;
    ds.state = DSEG_ENDED;
  } else if (!(ds.state == DSEG_ADJUST || ds.state == DSEG_RELRO_ADJUST ||
               expr_eval.stage == EVAL_FINAL)) {
    invalid_result();
    return;
  }
  expr_eval.result.value = end;
}

// --- Operators -------------------------------------------------------------

void fold_unary(expr_node *tree) {
  fold_tree(tree->unary.operand);
  // An operand without a value makes the whole node invalid, with nothing more to do.
  if (!expr_eval.result.valid) return;
  eval_result &r = expr_eval.result;
  switch (tree->op) {
  case '-':
    r.value = 0u - r.value;
    break;
  case '~':
    r.value = ~r.value;
    break;
  case '!':
    r.value = r.value == 0;
    break;
  case ALIGN_K:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    // The operand is only the alignment; what gets rounded is the location counter. At 0x1006 in a
    // section at 0x1000, ALIGN(4) reaches 0x1008 and yields 8 relative to that section.
    new_relative_to_context(align_up(expr_eval.location, r.value));
    break;
  case NEXT:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    // The operand is made absolute first so that its section start counts towards the alignment.
    // Unlike ALIGN, the answer stays absolute even inside an output section.
    make_absolute();
    new_result(align_up(expr_eval.location, r.value), abs_section());
    break;
  case ABSOLUTE:
    make_absolute();
    break;
  case DATA_SEGMENT_END:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    fold_data_segment_end(r.value);
    break;
  default:
    EXPR_INTERNAL_ERROR();
  }
}

// Signed 32-bit division and remainder.  The one quotient that does not
// fit (the most negative value divided by -1) is defined as itself, with
// remainder 0, so that no script can make the program trap.
uint32_t signed_divide(uint32_t left, uint32_t right) {
  // The caller has already excluded a zero divisor. The operands are read as signed, so 0xfffffff8
  // / 2 is -8 / 2 and yields 0xfffffffc.
  int32_t l = static_cast<int32_t>(left), r = static_cast<int32_t>(right);
  if (r == -1) return 0u - left;
  return static_cast<uint32_t>(l / r);
}

uint32_t signed_remainder(uint32_t left, uint32_t right) {
  // The remainder takes the sign of the left operand: -7 % 2 is -1, that is 0xffffffff.
  int32_t l = static_cast<int32_t>(left), r = static_cast<int32_t>(right);
  if (r == -1) return 0;
  return static_cast<uint32_t>(l % r);
}

// When no entry matches, the default stays in expr_eval.result untouched and becomes the answer.
void fold_segment_start(expr_node *tree) {
  // `left` (the default) has folded valid; `right` names the segment.
  const char *name = tree->binary.right->name.name;
  for (segment_start_entry *seg = segment_start_list; seg; seg = seg->next) {
    if (std::strcmp(seg->name, name) != 0) continue;
    // Expressions are folded many times, so the warning is given only before the first use of an
    // entry.
    if (!seg->used && config.demand_paged_output && config.max_page_size > 1 &&
        seg->value % config.max_page_size != 0)
      report_error(vek_text("%P: warning: address of `%s' isn't multiple of maximum page size\n"),
                   name);
    seg->used = true;
    new_relative_to_context(seg->value);
    return;
  }
}

// Binary nodes on a left spine, shared by nested folds and prints: each
// use pushes above what it found and pops back to it.
std::vector<const expr_node *> spine_stack;

// Pushes `tree` and the binary nodes down its left spine; answers the
// first node below the spine.
const expr_node *push_left_spine(const expr_node *tree) {
  while (tree && tree->kind == EXPR_BINARY) {
    spine_stack.push_back(tree);
    tree = tree->binary.left;
  }
  // The spine may end in null, which fold_tree turns into an invalid result and print_tree prints
  // as a message.
  return tree;
}

void combine_binary(expr_node *tree);

// Operators associate to the left, so long chains nest down the left
// operand: walk that spine with a loop, and recurse only into right
// operands, whose depth the grammar bounds.
void fold_binary(expr_node *tree) {
  size_t base = spine_stack.size();
  fold_tree(const_cast<expr_node *>(push_left_spine(tree)));
  // The deepest node was pushed last, so this runs from the inside out: for a - b - c, a is folded
  // first, then a - b, then the rest. Use an index rather than an iterator, since folding a right
  // operand may push onto the same vector and reallocate it.
  for (size_t i = spine_stack.size(); i-- > base;)
    combine_binary(const_cast<expr_node *>(spine_stack[i]));
  spine_stack.resize(base);
}

// Folds one binary node whose left operand has just been folded.
void combine_binary(expr_node *tree) {
  if (!expr_eval.result.valid) {
    fold_tree(tree->binary.right);
    expr_eval.result.valid = false;
    return;
  }
  if (tree->op == SEGMENT_START) {
    fold_segment_start(tree);
    return;
  }
  eval_result lhs = expr_eval.result;
  fold_tree(tree->binary.right);
  if (!expr_eval.result.valid) return;
  eval_result &r = expr_eval.result;

  // Combine the sections of the two operands.
  if (lhs.section != r.section) {
    if (!lhs.section) {
      // The right side's section stays.
    } else if (!r.section) {
      r.section = lhs.section;
    } else {
      lhs.value += section_start(lhs.section);
      r.value += section_start(r.section);
      r.section = abs_section();
    }
  }
  uint32_t left = lhs.value, right = r.value;
  r.address = tree->op == '-' ? lhs.address != r.address : lhs.address || r.address;
  switch (tree->op) {
  case '+':
    r.value = left + right;
    break;
  case '-':
    r.value = left - right;
    break;
  case '*':
    r.value = left * right;
    break;
  case '/':
  case '%':
    if (right == 0) {
      if (expr_eval.stage != EVAL_MARK) {
        if (tree->op == '/')
          report_error(vek_text("%P%F:%S / by zero\n"));
        else
          report_error(vek_text("%P%F:%S %% by zero\n"));
      }
      r.value = 0;
    } else {
      r.value = tree->op == '/' ? signed_divide(left, right) : signed_remainder(left, right);
    }
    break;
  case '&':
    r.value = left & right;
    break;
  case '|':
    r.value = left | right;
    break;
  case '^':
    r.value = left ^ right;
    break;
  case LSHIFT:
    r.value = left << (right & 31);
    break;
  case RSHIFT:
    r.value = left >> (right & 31);
    break;
  case '<':
  case '>':
  case LE:
  case GE:
  case EQ:
  case NE:
  case ANDAND:
  case OROR: {
    bool truth = false;
    switch (tree->op) {
    case '<':
      truth = left < right;
      break;
    case '>':
      truth = left > right;
      break;
    case LE:
      truth = left <= right;
      break;
    case GE:
      truth = left >= right;
      break;
    case EQ:
      truth = left == right;
      break;
    case NE:
      truth = left != right;
      break;
    case ANDAND:
      truth = left && right;
      break;
    default:
      truth = left || right;
      break;
    }
    r.value = truth;
    r.section = nullptr;
    r.address = false;
    break;
  }
  case MAX_K:
    r.value = left > right ? left : right;
    break;
  case MIN_K:
    r.value = left < right ? left : right;
    break;
  case ALIGN_K:
    r.value = align_up(left, right);
    break;
  case DATA_SEGMENT_ALIGN:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    fold_data_segment_align(left, right);
    break;
  case DATA_SEGMENT_RELRO_END:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    fold_data_segment_relro_end(left, right);
    break;
  default:
    EXPR_INTERNAL_ERROR();
  }
}

void fold_trinary(expr_node *tree) {
  fold_tree(tree->trinary.test);
  if (!expr_eval.result.valid) return;
  // Only the chosen branch is folded, so an undefined symbol in the other branch goes unreported
  // and is not entered in the symbol table.
  fold_tree(expr_eval.result.value ? tree->trinary.if_true : tree->trinary.if_false);
}

// --- Names -----------------------------------------------------------------

void fold_symbol(const char *name) {
  // A missing name gets a new entry, which the end of this method turns into an undefined symbol.
  link_hash_entry *h = link_hash_lookup(symbol_table(), name, true, false, true);
  if (!h) report_error(vek_text("%P%F: kest_link_hash_lookup failed: %E\n"));
  if (is_defined_type(h->type)) {
    kest_section *section = h->def_section;
    kest_section *output = section->output_section;
    // A symbol a script defined inside an output section lives in that
    // section of the output file, which is its own output section.
    if (!output && section->owner && section->owner == link_info.output_file) output = section;
    // A symbol at 0x8 of an input section placed 0x40 into its output section yields 0x48 relative
    // to that output section. An absolute symbol yields a plain number instead, so it mixes with
    // any section.
    if (output) {
      new_result(h->def_value + section->output_offset, output == abs_section() ? nullptr : output);
    } else if (expr_eval.stage != EVAL_MARK) {
      // The result was cleared by fold_name, so a symbol whose section has no output section has
      // no value.
      report_error(vek_text("%X%S: unresolvable symbol `%s' referenced in expression\n"), name);
    }
    return;
  }
  // Elsewhere an undefined name may still get its definition later; the location counter needs its
  // value at once.
  if (expr_eval.stage == EVAL_FINAL || expr_eval.dot_assignment_active)
    report_error(vek_text("%F%S: undefined symbol `%s' referenced in expression\n"), name);
  if (h->type == LH_NEW) {
    h->type = LH_UNDEFINED;
    h->undef_owner = nullptr;
    h->weak_owner = nullptr;
    link_hash_table *table = symbol_table();
    // The last entry on the list has no successor either, so the tail is tested as well, to avoid
    // linking the same entry twice.
    if (!h->next_undef && table->undefs_tail != h) link_add_undef(table, h);
  }
}

// The output section statement an accessor names; missing sections are
// fatal only in the final stage.
output_section_statement *accessor_section(const char *name, bool *missing) {
  output_section_statement *os = output_section_find(name);
  *missing = os == nullptr;
  if (!os && expr_eval.stage == EVAL_FINAL)
    report_error(vek_text("%F%S: undefined section `%s' referenced in expression\n"), name);
  return os;
}

void fold_name(expr_node *tree) {
  const char *name = tree->name.name;
  // Starting from a cleared result makes each early return below mean that there is no value yet.
  invalid_result();
  bool missing = false;
  switch (tree->op) {
  case NAME:
    if (expr_eval.stage == EVAL_PARSE) return;
    if (std::strcmp(name, ".") == 0)
      new_relative_to_context(expr_eval.location);
    else
      fold_symbol(name);
    break;
  case DEFINED:
    if (expr_eval.stage == EVAL_PARSE) {
      // The name has to be entered while parsing: record_script_definition stores passes only for
      // names in this table, and definition_pass_of aborts on a name that is not there.
      note_defined_test(name);
      return;
    }
    {
      link_hash_entry *h = link_hash_lookup(symbol_table(), name, false, false, true);
      bool defined = h && (is_defined_type(h->type) || h->type == LH_COMMON);
      if (defined) {
        // An input's definition (-1) counts from the start, but a script's counts only once it has
        // been made in the current pass. In pass 2, a symbol last defined in pass 1 is not defined
        // yet, so the answer depends on statement order in every pass alike.
        int pass = definition_pass_of(name);
        defined = pass == -1 || pass == pass_counter;
      }
      new_result(defined, nullptr);
    }
    break;
  case SIZEOF_HEADERS:
    if (expr_eval.stage == EVAL_PARSE) return;
    // The mark stage uses 0 instead of asking the target for the header size.
    new_result(expr_eval.stage == EVAL_MARK ? 0 : headers_size(), nullptr);
    break;
  case SIZEOF:
  case ALIGNOF: {
    if (expr_eval.stage == EVAL_PARSE) return;
    output_section_statement *os = accessor_section(name, &missing);
    if (missing) {
      // A section that does not exist has size and alignment 0 before the final stage. One that
      // exists but has no address yet gives no value instead.
      new_result(0, nullptr);
      return;
    }
    if (!os->address_done || !os->out_section) return;
    kest_section *out = os->out_section;
    // The size is held in octets and the alignment as a power of two, so a power of 4 answers 16.
    // The mask keeps the shift within 32 bits.
    new_result(tree->op == SIZEOF ? out->size / octets_per_byte()
                                  : uint32_t(1) << (out->align_power & 31),
               nullptr);
    break;
  }
  case ADDR: {
    if (expr_eval.stage == EVAL_PARSE) return;
    output_section_statement *os = accessor_section(name, &missing);
    if (missing || !os->address_done || !os->out_section) return;
    // Offset 0 in the section itself rather than a number, so the answer follows the section when
    // it is moved.
    new_result(0, os->out_section);
    break;
  }
  case LOADADDR: {
    if (expr_eval.stage == EVAL_PARSE) return;
    output_section_statement *os = accessor_section(name, &missing);
    if (missing || !os->load_address_done || !os->out_section) return;
    if (os->load_address_exp) {
      // An AT() that asks for its own section's LOADADDR has no value.
      if (os->load_address_busy) {
        invalid_result();
        return;
      }
      // The expression may reach this same section again through LOADADDR. The flag has to be
      // cleared right after the fold, or later folds would find no value.
      os->load_address_busy = true;
      fold_tree(os->load_address_exp);
      os->load_address_busy = false;
      if (!expr_eval.result.valid) return;
      make_absolute();
    } else {
      new_result(os->out_section->load_address, abs_section());
    }
    break;
  }
  case ORIGIN:
  case LENGTH: {
    // LENGTH has no such test and can be folded while parsing, in which case it collapses to the
    // region's length at that moment.
    if (tree->op == ORIGIN && expr_eval.stage == EVAL_PARSE) return;
    memory_region *region = region_lookup(name, false);
    if (!region)
      report_error(vek_text("%F%S: undefined MEMORY region `%s' referenced in expression\n"), name);
    if (tree->op == ORIGIN)
      new_relative_to_context(region->origin);
    else
      new_result(region->length, nullptr);
    break;
  }
  case CONSTANT:
    // There is no stage test here, so make_name_ref replaces the node with the page size in force
    // when it is built; a later change to config does not reach it.
    if (std::strcmp(name, "MAXPAGESIZE") == 0)
      new_result(config.max_page_size, nullptr);
    else if (std::strcmp(name, "COMMONPAGESIZE") == 0)
      new_result(config.common_page_size, nullptr);
    else
      report_error(vek_text("%F%S: unknown constant `%s' referenced in expression\n"), name);
    break;
  default:
    EXPR_INTERNAL_ERROR();
  }
}

// --- Assignments -----------------------------------------------------------

void fold_dot_assignment(expr_node *tree) {
  if (tree->kind != EXPR_ASSIGN)
    report_error(vek_text("%F%S can not PROVIDE assignment to location counter\n"));
  kest_section *context = expr_eval.context_section;
  // In the final stage the location moves only for assignments outside output sections. In the
  // stages not listed the source is not even folded.
  bool perform = expr_eval.stage == EVAL_MARK || expr_eval.stage == EVAL_SIZE ||
                 (expr_eval.stage == EVAL_FINAL && context == abs_section());
  if (!perform) {
    invalid_result();
    return;
  }
  // While this is set, fold_symbol reports an undefined name in any stage.
  expr_eval.dot_assignment_active = true;
  fold_top(tree->assign.source);
  expr_eval.dot_assignment_active = false;
  eval_result &r = expr_eval.result;
  if (!r.valid) {
    // Only the mark stage tolerates a missing value, and the location then stays where it was.
    if (expr_eval.stage != EVAL_MARK)
      report_error(vek_text("%F%S invalid assignment to location counter\n"));
    return;
  }
  if (!expr_eval.dot_target)
    report_error(vek_text("%F%S assignment to location counter invalid outside of SECTION\n"));
  // Inside an output section a plain number is an offset from its start: `. = 0x40` in a section
  // at 0x1000 moves to 0x1040.
  uint32_t next = r.value + section_start(r.section ? r.section : context);
  // Going backwards is allowed only outside output sections.
  if (next < expr_eval.location && context != abs_section())
    report_error(vek_text("%F%S cannot move location counter backwards (from %V to %V)\n"),
                 expr_eval.location, next);
  // Both copies must move: expr_eval.location serves the rest of this fold, and the caller's
  // variable seeds the next one.
  expr_eval.location = next;
  *expr_eval.dot_target = next;
}

// An address made absolute (`.` outside output sections, ABSOLUTE(.))
// still names a place in the output, which in a position-independent
// output moves with the load address: the symbol is defined relative to
// the allocated output section that holds it, else the last one starting
// before it, else the first one, so that it moves with the sections when
// the output is loaded elsewhere.  Plain numbers stay absolute.
void place_in_output_section(link_hash_entry *h) {
  kest *output = link_info.output_file;
  if (!output) return;
  uint32_t address = h->def_value;
  kest_section *context = expr_eval.context_section;
  kest_section *chosen = nullptr;
  if (context != abs_section() && (context->flags & SF_ALLOC) && address >= context->address &&
      address - context->address <= context->size) {
    chosen = context;
  } else {
    for (kest_section *s = output->sections; s; s = s->next) {
      if (!(s->flags & SF_ALLOC) || (s->flags & SF_EXCLUDE)) continue;
      if (!chosen)
        chosen = s;
      else if (s->address <= address &&
               (chosen->address > address || s->address >= chosen->address))
        chosen = s;
    }
  }
  if (!chosen) return;
  h->def_section = chosen;
  h->def_value = address - chosen->address;
}

void fold_symbol_assignment(expr_node *tree) {
  const char *target = tree->assign.target;
  link_hash_entry *h = nullptr;
  if (tree->kind == EXPR_PROVIDE) {
    h = link_hash_lookup(symbol_table(), target, false, false, false);
    if (!h || !(h->type == LH_NEW || h->type == LH_UNDEFINED || h->type == LH_COMMON)) return;
  }
  expr_node *source = tree->assign.source;
  fold_tree(source);
  // Outside output sections values are made absolute; but in an output
  // loaded at any address (position-independent) an address relative to
  // an output section keeps it, so that the symbol moves with it.
  kest_section *relative = expr_eval.result.section;
  bool keep_section = link_info.build_shared && !link_info.emit_relocatable &&
                      expr_eval.result.address && relative && relative != abs_section();
  if (expr_eval.result.valid && expr_eval.context_section == abs_section() && !keep_section)
    make_absolute();
  if (!expr_eval.result.valid) {
    if (expr_eval.stage == EVAL_FINAL) {
      link_hash_entry *existing = link_hash_lookup(symbol_table(), target, false, false, false);
      if (existing && existing->type == LH_NEW) existing->type = LH_UNDEFINED;
    }
    return;
  }
  if (!h) {
    h = link_hash_lookup(symbol_table(), target, true, false, false);
    if (!h) report_error(vek_text("%P%F:%s: hash creation failed\n"), target);
  }
  record_script_definition(target, h);
  h->type = LH_DEFINED;
  h->def_value = expr_eval.result.value;
  h->def_section = expr_eval.result.section ? expr_eval.result.section : expr_eval.context_section;
  if (expr_eval.result.address && h->def_section == abs_section() && link_info.build_shared &&
      !link_info.emit_relocatable)
    place_in_output_section(h);
  if (tree->kind == EXPR_PROVIDE) tree->kind = EXPR_PROVIDED;
  if (source->kind == EXPR_NAME && source->op == NAME && link_info.output_file) {
    link_hash_entry *from =
        link_hash_lookup(symbol_table(), source->name.name, false, false, false);
    kest *output = link_info.output_file;
    if (from) output->target->copy_symbol_type(output, from, h);
  }
}

void fold_assignment(expr_node *tree) {
  if (std::strcmp(tree->assign.target, ".") == 0)
    fold_dot_assignment(tree);
  else
    fold_symbol_assignment(tree);
}

void fold_tree(expr_node *tree) {
  if (!tree) {
    invalid_result();
    return;
  }
  switch (tree->kind) {
  case EXPR_VALUE:
    new_result(tree->value.value, nullptr);
    // The digits survive so that eval_fill can see how wide the literal was written.
    expr_eval.result.digits = tree->value.digits;
    break;
  case EXPR_RELATIVE:
    if (expr_eval.stage == EVAL_PARSE) {
      invalid_result();
      return;
    }
    invalid_result();
    // Offset 8 in an input section placed 0x40 into its output section gives 0x48 relative to the
    // output section.
    new_result(tree->relative.section->output_offset + tree->relative.offset,
               tree->relative.section->output_section);
    break;
  case EXPR_ASSERT:
    fold_tree(tree->unary.operand);
    // Earlier stages work with provisional addresses, so the condition is judged only in the final
    // one.
    if (expr_eval.stage == EVAL_FINAL && expr_eval.result.value == 0)
      report_error(vek_text("%X%P: %s\n"), tree->unary.message);
    break;
  case EXPR_UNARY:
    fold_unary(tree);
    break;
  case EXPR_BINARY:
    fold_binary(tree);
    break;
  case EXPR_TRINARY:
    fold_trinary(tree);
    break;
  case EXPR_NAME:
    fold_name(tree);
    break;
  case EXPR_ASSIGN:
  case EXPR_PROVIDE:
  case EXPR_PROVIDED:
    fold_assignment(tree);
    break;
  default:
    EXPR_INTERNAL_ERROR();
  }
}

// Outside output sections every valid value is absolute; inside one, plain
// numbers stay plain and section-relative values stay relative.
void fold_top(expr_node *tree) {
  fold_tree(tree);
  if (expr_eval.result.valid && expr_eval.context_section == abs_section()) make_absolute();
}

// `depth` counts the nested folds a tree needs.  A binary node's left
// operand, when binary itself, is folded by the same loop (see
// fold_binary), so a long operator chain stays shallow.
expr_node *new_node(expr_kind kind, int op, int line,
                    std::initializer_list<const expr_node *> children = {}) {
  uint32_t depth = 1;
  bool first = true;
  for (const expr_node *child : children) {
    // In a + b + c + d each left operand continues the spine, so the depth stays 2. In a + (b + (c
    // + d)) each level adds one and the depth is 4.
    bool on_spine = first && kind == EXPR_BINARY && child && child->kind == EXPR_BINARY;
    first = false;
    if (!child) continue;
    uint32_t needed = on_spine ? child->depth : child->depth + 1;
    if (needed > depth) depth = needed;
  }
  // Bounds the recursion of both fold_tree and print_tree.
  if (depth > expr_depth_limit)
    report_error(vek_text("%F%P:%S: expression nested more than %u levels deep\n"),
                 expr_depth_limit);
  expr_node *node = static_cast<expr_node *>(stat_alloc(sizeof(expr_node)));
  node->kind = kind;
  node->op = op;
  node->line = line;
  node->depth = depth;
  return node;
}

bool known_invalid(const expr_node *node) {
  return node && node->parse_invalid;
}

// While parsing, validity depends only on the tree's shape (symbols,
// sections and the location counter are all unknown), so a node built on
// a child that was not constant is not constant either.  Skipping the
// refold keeps construction of long operator chains linear.
bool invalid_by_children(const expr_node *node) {
  switch (node->kind) {
  case EXPR_BINARY:
    // The right side names the segment and is never folded, so its own lack of a value does not
    // matter.
    if (node->op == SEGMENT_START) return known_invalid(node->binary.left);
    return known_invalid(node->binary.left) || known_invalid(node->binary.right);
  case EXPR_TRINARY:
    // Only the test counts, because an invalid branch may turn out not to be chosen.
    return known_invalid(node->trinary.test);
  case EXPR_UNARY:
    return known_invalid(node->unary.operand);
  default:
    return false;
  }
}

// Constructors fold what they can at once: constants collapse to numbers.
// Only plain numbers collapse: a constant that carries a section (through
// ABSOLUTE or SEGMENT_START) keeps its tree, so that `x = ABSOLUTE(4);`
// inside an output section still defines an absolute symbol.
expr_node *fold_or_keep(expr_node *node) {
  bool parsing = expr_eval.stage == EVAL_PARSE;
  // Nothing is lost by skipping the fold: the children had their parse-time effects, such as
  // noting a DEFINED name, when they were built themselves.
  if (parsing && invalid_by_children(node)) {
    node->parse_invalid = true;
    return node;
  }
  // These writes overwrite the shared evaluation state, so a node must not be built in the middle
  // of a fold that still needs its location or context.
  expr_eval.location = 0;
  expr_eval.dot_target = nullptr;
  expr_eval.context_section = abs_section();
  fold_tree(node);
  // ALIGN(4) or "." built after parsing does fold here, but to a value in the absolute section, so
  // its tree is kept and folded again at the real location. A collapsed number loses its literal
  // digits, which matters to eval_fill.
  if (expr_eval.result.valid && !expr_eval.result.section)
    return make_number(expr_eval.result.value);
  node->parse_invalid = parsing && !expr_eval.result.valid;
  return node;
}

} // namespace

// --- Construction ------------------------------------------------------------

expr_node *make_number(uint32_t value) {
  return make_literal_number(value, nullptr);
}

// Not folded, so the digits stay. The pointer is stored as it is and must outlive the node.
expr_node *make_literal_number(uint32_t value, const char *digits) {
  expr_node *node = new_node(EXPR_VALUE, INT, script_line);
  node->value.value = value;
  node->value.digits = digits;
  return node;
}

expr_node *make_binary(int op, expr_node *left, expr_node *right) {
  expr_node *node = new_node(EXPR_BINARY, op, left->line, {left, right});
  node->binary.left = left;
  node->binary.right = right;
  return fold_or_keep(node);
}

expr_node *make_conditional(int op, expr_node *test, expr_node *if_true, expr_node *if_false) {
  expr_node *node = new_node(EXPR_TRINARY, op, if_true->line, {test, if_true, if_false});
  node->trinary.test = test;
  node->trinary.if_true = if_true;
  node->trinary.if_false = if_false;
  return fold_or_keep(node);
}

expr_node *make_unary(int op, expr_node *operand) {
  expr_node *node = new_node(EXPR_UNARY, op, operand->line, {operand});
  node->unary.operand = operand;
  return fold_or_keep(node);
}

namespace {
std::vector<const char *> symbol_references;
} // namespace

const std::vector<const char *> &script_symbol_references() {
  return symbol_references;
}

expr_node *make_name_ref(int op, const char *name) {
  if (op == NAME && name && std::strcmp(name, ".") != 0) symbol_references.push_back(name);
  expr_node *node = new_node(EXPR_NAME, op, script_line);
  node->name.name = name;
  return fold_or_keep(node);
}

// Not folded here, because folding an assignment would define the symbol or move the location at
// once.
expr_node *make_assignment(int op, const char *target, expr_node *source) {
  expr_node *node = new_node(EXPR_ASSIGN, op, source->line, {source});
  node->assign.target = target;
  node->assign.source = source;
  node->assign.hidden = false;
  return node;
}

expr_node *make_provide(const char *target, expr_node *source, bool hidden) {
  expr_node *node = new_node(EXPR_PROVIDE, '=', source->line, {source});
  node->assign.target = target;
  node->assign.source = source;
  node->assign.hidden = hidden;
  return node;
}

// Kept unfolded for the final stage, like an assignment.
expr_node *make_assertion(expr_node *operand, const char *message) {
  expr_node *node = new_node(EXPR_ASSERT, '!', operand->line, {operand});
  node->unary.operand = operand;
  node->unary.message = message;
  return node;
}

expr_node *make_section_offset(kest_section *section, uint32_t offset) {
  expr_node *node = new_node(EXPR_RELATIVE, REL, script_line);
  node->relative.section = section;
  node->relative.offset = offset;
  return node;
}

segment_start_entry *add_segment_start(const char *name, uint32_t value) {
  for (segment_start_entry *seg = segment_start_list; seg; seg = seg->next)
    if (std::strcmp(seg->name, name) == 0) {
      // A repeated name replaces the value in place, and `used` keeps its state, so the page size
      // warning is not given again.
      seg->value = value;
      return seg;
    }
  auto *seg = static_cast<segment_start_entry *>(stat_alloc(sizeof(segment_start_entry)));
  seg->name = stat_strdup(name);
  seg->value = value;
  seg->next = segment_start_list;
  segment_start_list = seg;
  return seg;
}

// --- Evaluation ------------------------------------------------------------

void fold_expr(expr_node *tree, kest_section *context_section, uint32_t *dot_target) {
  // The location starts from the caller's variable. With a null target it starts at 0, and an
  // assignment to "." that yields a value is reported as an error.
  expr_eval.location = dot_target ? *dot_target : 0;
  expr_eval.dot_target = dot_target;
  expr_eval.context_section = context_section;
  fold_top(tree);
}

void fold_expr_absolute(expr_node *tree) {
  expr_eval.location = 0;
  expr_eval.dot_target = nullptr;
  expr_eval.context_section = abs_section();
  fold_top(tree);
}

uint32_t eval_absolute_integer(expr_node *tree, uint32_t default_value, const char *what) {
  // The default serves both a missing tree and one without a value. Passing a null `what` makes
  // the second case silent.
  if (!tree) return default_value;
  fold_expr_absolute(tree);
  if (expr_eval.result.valid)
    return expr_eval.result.value + section_start(expr_eval.result.section);
  if (what && expr_eval.stage != EVAL_MARK) {
    // Moves the current script line to the expression, which may have been parsed long before, so
    // that the report refers to it.
    script_line = tree->line;
    report_error(vek_text("%F%S: nonconstant expression for %s\n"), what);
  }
  return default_value;
}

static uint32_t eval_value(expr_node *tree, uint32_t default_value, const char *what) {
  if (!tree) return default_value;
  fold_expr_absolute(tree);
  if (expr_eval.result.valid) return expr_eval.result.value;
  if (what && expr_eval.stage != EVAL_MARK)
    report_error(vek_text("%F%S: nonconstant expression for %s\n"), what);
  return default_value;
}

uint32_t eval_address(expr_node *tree, uint32_t default_value, const char *what) {
  return eval_value(tree, default_value, what);
}

uint32_t eval_integer(expr_node *tree, uint32_t default_value, const char *what) {
  return eval_value(tree, default_value, what);
}

static int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Any other character counts as 0, unlike read_hex, which treats it as an internal error.
  return 0;
}

// A literal sets its own width, while any other number fills four bytes: the digits "90" give the
// single byte 90, but a computed 0x90 gives 00 00 00 90.
fill_pattern *eval_fill(expr_node *tree, fill_pattern *default_value, const char *what) {
  if (!tree) return default_value;
  fold_expr_absolute(tree);
  if (!expr_eval.result.valid) {
    if (what && expr_eval.stage != EVAL_MARK)
      report_error(vek_text("%F%S: nonconstant expression for %s\n"), what);
    return default_value;
  }
  const char *digits = expr_eval.result.digits;
  if (digits && *digits) {
    size_t length = std::strlen(digits);
    // Rounds up to whole bytes: "123" needs two, and the loop below sets 23 in the last and 01 in
    // the first.
    uint32_t size = uint32_t((length + 1) / 2);
    auto *fill = static_cast<fill_pattern *>(stat_alloc(sizeof(fill_pattern) + size));
    fill->size = size;
    // Pair the digits from the end: an odd count gets a leading zero nibble.
    const char *p = digits + length;
    for (uint32_t i = size; i-- > 0;) {
      int low = hex_digit_value(*--p);
      int high = p > digits ? hex_digit_value(*--p) : 0;
      fill->bytes[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return fill;
  }
  auto *fill = static_cast<fill_pattern *>(stat_alloc(sizeof(fill_pattern) + 4));
  uint32_t value = expr_eval.result.value;
  fill->size = 4;
  // Highest byte first, whatever the byte order of the host or the output.
  fill->bytes[0] = static_cast<unsigned char>(value >> 24);
  fill->bytes[1] = static_cast<unsigned char>(value >> 16);
  fill->bytes[2] = static_cast<unsigned char>(value >> 8);
  fill->bytes[3] = static_cast<unsigned char>(value);
  return fill;
}

// --- Script definitions ------------------------------------------------------

namespace {

struct definition_entry {
  kest_hash_entry root;
  int iteration; // pass_counter of the last script definition, -1 never
};

// Holds only names that a DEFINED test has mentioned; other script symbols are not tracked.
kest_hash_table script_definitions;
bool script_definitions_ready;

kest_hash_entry *new_definition_entry(kest_hash_entry *block, kest_hash_table *table,
                                      const char *key) {
  // A null block means this is the outermost layer, which must reserve the full derived size
  // before the base part is set up.
  if (!block)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(definition_entry)));
  if (!block) return nullptr;
  block = hash_new_entry(block, table, key);
  if (block) reinterpret_cast<definition_entry *>(block)->iteration = -1;
  return block;
}

definition_entry *find_definition(const char *name, bool create) {
  if (!script_definitions_ready) init_script_definitions();
  return reinterpret_cast<definition_entry *>(
      hash_lookup(&script_definitions, name, create, false));
}

} // namespace

void release_script_definitions() {
  if (script_definitions_ready) hash_table_free(&script_definitions);
  script_definitions_ready = false;
}

void init_script_definitions() {
  // Calling this again drops all recorded names, including those noted while parsing.
  if (script_definitions_ready) hash_table_free(&script_definitions);
  if (!hash_table_init_n(&script_definitions, new_definition_entry, sizeof(definition_entry), 3))
    report_error(vek_text("%P%F: can not create hash table: %E\n"));
  script_definitions_ready = true;
}

void note_defined_test(const char *name) {
  if (!find_definition(name, true))
    report_error(vek_text("%P%F: kest_hash_lookup failed creating symbol %s\n"), name);
}

int definition_pass_of(const char *name) {
  definition_entry *entry = find_definition(name, false);
  // Precondition: note_defined_test has seen the name. An unknown name is an internal error, not
  // an answer of -1.
  if (!entry) EXPR_INTERNAL_ERROR();
  return entry->iteration;
}

void record_script_definition(const char *name, link_hash_entry *h) {
  definition_entry *entry = find_definition(name, false);
  if (!entry) return;
  // A symbol that an input had already defined keeps -1, so DEFINED stays true for it from the
  // start of each pass. Once a script definition has been stamped, it is stamped again in every
  // pass that repeats it.
  if (h->type == LH_NEW || h->type == LH_UNDEFINED || h->type == LH_COMMON ||
      entry->iteration != -1)
    entry->iteration = pass_counter;
}

// --- Printing ----------------------------------------------------------------

namespace {

struct token_text {
  int code;
  const char *text;
};

// Used for printing only. A code of 127 or more without a row here comes out as <code N>; the
// single-character operators need no row.
constexpr token_text token_table[] = {
    {INT, "int"},
    {NAME, "NAME"},
    {PLUSEQ, "+="},
    {MINUSEQ, "-="},
    {MULTEQ, "*="},
    {DIVEQ, "/="},
    {LSHIFTEQ, "<<="},
    {RSHIFTEQ, ">>="},
    {ANDEQ, "&="},
    {OREQ, "|="},
    {OROR, "||"},
    {ANDAND, "&&"},
    {EQ, "=="},
    {NE, "!="},
    {LE, "<="},
    {GE, ">="},
    {LSHIFT, "<<"},
    {RSHIFT, ">>"},
    {ALIGN_K, "ALIGN"},
    {BLOCK, "BLOCK"},
    {QUAD, "QUAD"},
    {SQUAD, "SQUAD"},
    {LONG, "LONG"},
    {SHORT, "SHORT"},
    {BYTE, "BYTE"},
    {SECTIONS, "SECTIONS"},
    {SIZEOF_HEADERS, "SIZEOF_HEADERS"},
    {MEMORY, "MEMORY"},
    {DEFINED, "DEFINED"},
    {TARGET_K, "TARGET"},
    {SEARCH_DIR, "SEARCH_DIR"},
    {MAP, "MAP"},
    {ENTRY, "ENTRY"},
    {NEXT, "NEXT"},
    {ALIGNOF, "ALIGNOF"},
    {SIZEOF, "SIZEOF"},
    {ADDR, "ADDR"},
    {LOADADDR, "LOADADDR"},
    {CONSTANT, "CONSTANT"},
    {ABSOLUTE, "ABSOLUTE"},
    {MAX_K, "MAX"},
    {MIN_K, "MIN"},
    {ASSERT_K, "ASSERT"},
    {REL, "relocatable"},
    {DATA_SEGMENT_ALIGN, "DATA_SEGMENT_ALIGN"},
    {DATA_SEGMENT_RELRO_END, "DATA_SEGMENT_RELRO_END"},
    {DATA_SEGMENT_END, "DATA_SEGMENT_END"},
    {ORIGIN, "ORIGIN"},
    {LENGTH, "LENGTH"},
    {SEGMENT_START, "SEGMENT_START"},
};
// Has to be changed together with the table.
static_assert(sizeof token_table / sizeof token_table[0] == 50);

void print_token(FILE *out, int code, bool spaced) {
  if (spaced) std::fputc(' ', out);
  const char *text = nullptr;
  for (const token_text &t : token_table)
    if (t.code == code) text = t.text;
  if (text)
    std::fputs(text, out);
  else if (code < 127)
    std::fputc(code, out);
  else
    std::fprintf(out, "<code %d>", code);
  if (spaced) std::fputc(' ', out);
}

// Binary operators printed as a call: ALIGN (a, b).
bool function_style(int op) {
  return op == ALIGN_K || op == MAX_K || op == MIN_K || op == DATA_SEGMENT_ALIGN ||
         op == DATA_SEGMENT_RELRO_END;
}

void print_tree(FILE *out, const expr_node *tree) {
  if (!tree) {
    std::fputs("NULL TREE\n", out);
    return;
  }
  switch (tree->kind) {
  case EXPR_VALUE:
    std::fprintf(out, "0x%x", unsigned(tree->value.value));
    break;
  case EXPR_RELATIVE: {
    const kest_section *section = tree->relative.section;
    if (section->owner) report_to_stream(out, "%B:", section->owner);
    std::fprintf(out, "%s+0x%x", section->name, unsigned(tree->relative.offset));
    break;
  }
  case EXPR_ASSIGN:
    std::fputs(tree->assign.target, out);
    print_token(out, tree->op, true);
    print_tree(out, tree->assign.source);
    break;
  case EXPR_PROVIDE:
  case EXPR_PROVIDED:
    std::fprintf(out, "PROVIDE (%s, ", tree->assign.target);
    print_tree(out, tree->assign.source);
    std::fputc(')', out);
    break;
  case EXPR_BINARY: {
    // The left spine is printed with a loop, as it is folded.
    size_t base = spine_stack.size();
    const expr_node *bottom = push_left_spine(tree);
    // The opening brackets come first, outermost operator first, since text must run from left to
    // right. For a + b + c this writes "((", then the loop below adds " + b)" and " + c)" after
    // the a, giving ((a + b) + c).
    for (size_t i = base; i < spine_stack.size(); ++i) {
      const expr_node *node = spine_stack[i];
      if (function_style(node->op)) {
        print_token(out, node->op, false);
        std::fputs(" (", out);
      } else {
        std::fputc('(', out);
      }
    }
    print_tree(out, bottom);
    // Backwards, because the innermost operator belongs directly after the bottom operand. The
    // index is needed here too: printing a right operand can grow the stack.
    for (size_t i = spine_stack.size(); i-- > base;) {
      const expr_node *node = spine_stack[i];
      if (function_style(node->op))
        std::fputs(", ", out);
      else
        print_token(out, node->op, true);
      print_tree(out, node->binary.right);
      std::fputc(')', out);
    }
    spine_stack.resize(base);
    break;
  }
  case EXPR_TRINARY:
    print_tree(out, tree->trinary.test);
    std::fputc('?', out);
    print_tree(out, tree->trinary.if_true);
    std::fputc(':', out);
    print_tree(out, tree->trinary.if_false);
    break;
  case EXPR_UNARY:
    print_token(out, tree->op, false);
    if (tree->unary.operand) {
      std::fputs(" (", out);
      print_tree(out, tree->unary.operand);
      std::fputc(')', out);
    }
    break;
  case EXPR_NAME:
    if (tree->op == NAME) {
      std::fputs(tree->name.name, out);
    } else {
      print_token(out, tree->op, false);
      // An operator without a name, such as SIZEOF_HEADERS, may carry null and is then printed
      // alone.
      if (tree->name.name) std::fprintf(out, " (%s)", tree->name.name);
    }
    break;
  case EXPR_ASSERT:
    std::fputs("ASSERT (", out);
    print_tree(out, tree->unary.operand);
    std::fprintf(out, ", %s)", tree->unary.message);
    break;
  default:
    EXPR_INTERNAL_ERROR();
  }
}

FILE *print_stream() {
  // Without a map file the text goes to stderr.
  return config.map_stream ? config.map_stream : stderr;
}

} // namespace

void print_expression(const expr_node *tree) {
  print_tree(print_stream(), tree);
}

void print_expression_token(int code, bool spaced) {
  print_token(print_stream(), code, spaced);
}

void print_expression_to(FILE *stream, const expr_node *tree) {
  print_tree(stream, tree);
}
