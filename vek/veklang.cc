// The statement tree: building it from scripts and options, the lookups of
// output sections and memory regions, overlays, INSERT processing and a
// debug dump.

#include "vek/veklang.h"

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "vek/vekexp.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekopts.h"
#include "vek/vekpipe.h"

stmt_list statement_list;
stmt_list *current_list;
input_chain input_file_chain;
input_chain file_chain;
input_statement *input_script_being_read = nullptr;
// Linked both ways through next and prev. *ABS* is created first by lang_init, so it heads this
// list, and INSERT moves runs of entries within it.
output_section_statement *output_section_list;
output_section_statement *output_section_list_tail;
memory_region *region_list;
phdr_record *phdr_list;
name_list *undef_list;
name_list *unique_list;
nocrossref_list *nocrossrefs;
output_section_statement *abs_output_section;
input_statement *startup_statement;
lang_settings lang;
// Called by add_insert, when set, once the INSERT statement is in the tree and filled in.
void (*insert_hook)();

#define LANG_INTERNAL_ERROR() internal_abort("vek/veklang", __LINE__, __func__)

namespace {

// Created by the first stat_alloc. Blocks come back zeroed, and the constructors here count on
// that for null links, false flags and string terminators.
block_arena *stat_arena;

// Saved lists of push_stat_ptr.  Scripts decide how deep lists nest, so
// running out is reported against the script, not as a program fault.
constexpr int stat_stack_limit = 10;
// Holds the values current_list had before each push, innermost last.
stmt_list *stat_stack[stat_stack_limit];
int stat_stack_depth;

// Output section statements by name; entries of one name sit next to each
// other in their bucket and differ by constraint.
struct section_table_entry {
  // Must stay the first member: the lookups cast between a pointer to this root and a pointer to
  // the whole entry.
  kest_hash_entry root;
  output_section_statement os;
};
kest_hash_table output_section_table;
// Tells a repeated lang_init that an earlier table exists and has to be freed before a new one is
// set up.
bool output_section_table_ready;

output_section_statement *open_output_section; // between enter and leave

// State of the OVERLAY being read.
struct overlay_member {
  overlay_member *next;
  output_section_statement *os;
};
struct {
  bool active;
  // The address given for the overlay until the first member is entered, then a reference to that
  // member's ADDR.
  expr_node *vma;
  expr_node *subalign;
  // Nested MAX of the members' SIZEOF references, null while there are no members.
  expr_node *max;
  // These nodes are malloc'd, not taken from the arena, so whoever drops the list has to free
  // them.
  overlay_member *members; // most recent first
} overlay;

// The statement is linked into current_list before the caller has filled it in, so its place in
// the tree is fixed by the moment of this call. T needs a member called header, and fields the
// caller leaves alone stay zero.
template <typename T> T *new_statement(statement_kind kind) {
  T *s = static_cast<T *>(stat_alloc(sizeof(T)));
  s->header.kind = kind;
  stmt_list_append(current_list, &s->header);
  return s;
}

// The tail is the address of the null link to fill next, so an empty chain needs no special case.
// The member pointer selects which link of the statement this chain runs through.
void chain_append(input_chain *chain, input_statement *s, input_statement *input_statement::*link) {
  *chain->tail = s;
  chain->tail = &(s->*link);
}

bool is_wildcard(const char *pattern) {
  return std::strpbrk(pattern, "*?[") != nullptr;
}

// Exponent of the smallest power of two that is at least `n`.
int alignment_power(uint32_t n) {
  // For n = 5 the loop passes 1, 2 and 4 and stops at 8, giving 3; n = 0 and n = 1 both give 0. A
  // value above 2^31 runs the count to 32, which is returned as 0.
  int power = 0;
  while (power < 32 && (uint64_t(1) << power) < n)
    ++power;
  return power == 32 ? 0 : power;
}

// ALIGN(n) and SUBALIGN(n) of an output section; -1 when absent.  An n that
// is not a power of two cannot be honoured and is reported rather than
// quietly rounded.
int section_alignment(expr_node *tree, const char *what) {
  if (!tree) return -1;
  uint32_t n = eval_integer(tree, uint32_t(-1), what);
  // Clearing the lowest set bit leaves zero for a power of two: 16 & 15 is 0, so 16 gives exponent
  // 4, while 12 & 11 is 8 and is reported. Zero passes this test too and yields exponent 0.
  if (n & (n - 1)) {
    report_error(vek_text("%X%P:%S: %s 0x%v is not a power of two\n"), what, n);
    return -1;
  }
  return alignment_power(n);
}

void init_output_section_table() {
  if (output_section_table_ready) hash_table_free(&output_section_table);
  if (!hash_table_init_n(&output_section_table, nullptr, sizeof(section_table_entry), 61))
    report_error(vek_text("%P%F: can not create hash table: %E\n"));
  output_section_table_ready = true;
}

// Makes a statement and links it into output_section_list and current_list, but not into a hash
// bucket. The caller still has to set the condition, chain the entry and raise the table's count.
section_table_entry *new_section_entry(const char *name, uint32_t hash) {
  auto *entry = static_cast<section_table_entry *>(
      hash_allocate(&output_section_table, sizeof(section_table_entry)));
  if (!entry) report_error(vek_text("%P%F: failed creating section `%s': %E\n"), name);
  std::memset(entry, 0, sizeof(*entry));
  // The pointer is stored, not the text, so the name must outlive the table entry.
  entry->root.string = name;
  entry->root.hash = hash;
  entry->root.check = hash_key_check(name, std::strlen(name));
  output_section_statement *os = &entry->os;
  os->header.kind = STMT_OUTPUT_SECTION;
  stmt_list_init(&os->body);
  os->name = name;
  os->block_unit = 1;
  // Zero would mean an alignment of 2^0, so "not given" needs -1 and the memset alone is not
  // enough.
  os->input_alignment = -1;
  os->alignment = -1;
  os->prev = output_section_list_tail;
  if (output_section_list_tail)
    output_section_list_tail->next = os;
  else
    output_section_list = os;
  output_section_list_tail = os;
  // A section therefore takes its place in the tree where it is first looked up with create set,
  // and stays there when it is entered again later.
  stmt_list_append(current_list, &os->header);
  return entry;
}

// Ends the walk over a run of equal names: a null link, a different hash or a different string all
// mean the run is over. Comparing hashes first avoids most string comparisons.
bool same_name(const kest_hash_entry *entry, const char *name, uint32_t hash) {
  return entry && entry->hash == hash && std::strcmp(entry->string, name) == 0;
}

// Finds a region by any of its names.
memory_region *find_region(const char *name) {
  for (memory_region *r = region_list; r; r = r->next)
    for (region_name *n = r->names; n; n = n->next)
      if (std::strcmp(n->name, name) == 0) return r;
  return nullptr;
}

// The region starts at origin 0 with the largest length, so it is usable even if no ORIGIN or
// LENGTH ever follows. It goes to the end of the list, which keeps regions in order of creation.
memory_region *new_region(const char *name) {
  auto *r = static_cast<memory_region *>(stat_alloc(sizeof(memory_region)));
  r->names = static_cast<region_name *>(stat_alloc(sizeof(region_name)));
  r->names->name = stat_strdup(name);
  r->length = 0xffffffff;
  // Walking the address of each link rather than the node makes appending to an empty list the
  // same as any other append.
  memory_region **link = &region_list;
  while (*link)
    link = &(*link)->next;
  *link = r;
  return r;
}

// Run-time and load regions of an output section or overlay.
void resolve_regions(memory_region **region, memory_region **load_region, const char *memspec,
                     const char *lma_memspec, bool has_load_address, bool has_address) {
  // A section without a region of its own goes to *default*, which region_lookup creates on demand
  // without a warning.
  if (!memspec) memspec = "*default*";
  *load_region = lma_memspec ? region_lookup(lma_memspec, false) : nullptr;
  // With only a load region and no address, as in `AT> ROM`, the section also runs in ROM. An
  // explicit address prevents this and leaves it in *default*.
  if (*load_region && !has_address && std::strcmp(memspec, "*default*") == 0)
    *region = *load_region;
  else
    *region = region_lookup(memspec, false);
  // The conflict is reported, but both regions have been stored by then, so the caller continues
  // with valid pointers.
  if (has_load_address && lma_memspec)
    report_error(vek_text("%X%P:%S: section has both a load address and a load region\n"));
}

} // namespace

// --- Lists and allocation ------------------------------------------------------

void stmt_list_init(stmt_list *list) {
  // The tail points into the list object itself, so an initialised list must not be copied or
  // moved by value. A merely zeroed list cannot be appended to, since its tail is null.
  list->head = nullptr;
  list->tail = &list->head;
}

// s->next has to be null already, as it is in a freshly allocated statement; nothing here
// terminates the list.
void stmt_list_append(stmt_list *list, statement *s) {
  *list->tail = s;
  list->tail = &s->next;
}

// Callers use the result without a null check, so running out of memory has to end in
// out_of_memory. There is no matching free: single blocks are not released.
void *stat_alloc(uint32_t size) {
  if (!stat_arena) {
    stat_arena = arena_create();
    if (!stat_arena) out_of_memory(sizeof(block_arena));
  }
  void *block = arena_zalloc(stat_arena, size);
  if (!block) out_of_memory(size);
  return block;
}

const char *stat_strdup(const char *text) {
  size_t length = std::strlen(text);
  // One byte more than is copied; the zeroed arena supplies the terminator.
  char *copy = static_cast<char *>(stat_alloc(uint32_t(length + 1)));
  std::memcpy(copy, text, length);
  return copy;
}

// Each push needs one pop_stat_ptr. The bound is checked before the write, and a caller must not
// go on after the fatal report, as the slot below would lie past the array.
void push_stat_ptr(stmt_list *list) {
  if (stat_stack_depth >= stat_stack_limit)
    report_error(vek_text("%F%P:%S: statements nested more than %d deep\n"), stat_stack_limit);
  stat_stack[stat_stack_depth++] = current_list;
  current_list = list;
}

void pop_stat_ptr() {
  // An empty stack means a leave call without its enter call, for example leave_group with no open
  // group.
  if (stat_stack_depth <= 0) LANG_INTERNAL_ERROR();
  current_list = stat_stack[--stat_stack_depth];
}

void lang_release() {
  release_mapping_indexes();
  if (stat_arena) arena_delete(stat_arena);
  stat_arena = nullptr;
  if (output_section_table_ready) hash_table_free(&output_section_table);
  output_section_table_ready = false;
  release_script_definitions();
}

void lang_init() {
  // The arena is kept: whatever was allocated before (option handling may
  // build expressions early) lives until exit like everything else.
  release_mapping_indexes();
  stmt_list_init(&statement_list);
  current_list = &statement_list;
  stat_stack_depth = 0;
  input_file_chain = {nullptr, &input_file_chain.head};
  file_chain = {nullptr, &file_chain.head};
  output_section_list = output_section_list_tail = nullptr;
  region_list = nullptr;
  phdr_list = nullptr;
  undef_list = unique_list = nullptr;
  nocrossrefs = nullptr;
  open_output_section = nullptr;
  // Members of an overlay that a fatal error left open (only a process
  // that carries on after such an error, like a fuzzer, gets here with one).
  for (overlay_member *m = overlay.members, *next; m; m = next) {
    next = m->next;
    std::free(m);
  }
  overlay = {};
  lang = lang_settings{};
  // A fresh tree is read in the parse stage, whatever a link before it
  // (a test or fuzzer running on in the same process) left behind.
  expr_eval = eval_state{};
  segment_start_list = nullptr;
  init_output_section_table();
  init_script_definitions();
  input_script_being_read = nullptr;
  forget_input_scripts();

  abs_output_section = output_section_lookup("*ABS*", 0, true);
  abs_output_section->out_section = &kest_abs_section;
  startup_statement = add_input_file(nullptr, INPUT_MARKER, nullptr);
}

// --- Output sections -----------------------------------------------------------

output_section_statement *output_section_lookup(const char *name, int constraint, bool create) {
  // Constraint 0 matches the first statement of that name whose condition is not negative; another
  // constraint needs an exact match. So `.data` can exist once for ONLY_IF_RO and once for
  // ONLY_IF_RW, and a plain lookup finds whichever comes first in the chain. Negative conditions
  // hide a statement from plain lookups, which process_insert_statements uses on purpose.
  size_t length;
  uint32_t hash = hash_string(name, &length);
  auto *first = reinterpret_cast<section_table_entry *>(
      hash_lookup_hashed(&output_section_table, name, hash, length, false, false));
  if (!first) {
    if (!create) return nullptr;
    section_table_entry *entry = new_section_entry(name, hash);
    entry->os.condition = constraint;
    // The name is new, so the front of the bucket cannot split a run of equal names.
    uint32_t bucket = hash % output_section_table.size;
    entry->root.chain = output_section_table.buckets[bucket];
    output_section_table.buckets[bucket] = &entry->root;
    output_section_table.count++;
    hash_grow_if_full(&output_section_table);
    return &entry->os;
  }
  // Creating with SPECIAL skips the search, so each such call makes a separate statement even if
  // one of that name and constraint exists.
  if (!(create && constraint == SPECIAL)) {
    for (kest_hash_entry *e = &first->root; same_name(e, name, hash); e = e->chain) {
      output_section_statement *os = &reinterpret_cast<section_table_entry *>(e)->os;
      if (os->condition == constraint || (constraint == 0 && os->condition >= 0)) return os;
    }
    if (!create) return nullptr;
  }
  // A new statement of the same name, chained directly behind the first.
  section_table_entry *entry = new_section_entry(first->os.name, hash);
  entry->os.condition = constraint;
  // Keeps equal names adjacent, which the walks rely on. The first entry stays first and later
  // ones go right behind it: adding A1, A2, A3 gives the chain A1, A3, A2.
  entry->root.chain = first->root.chain;
  first->root.chain = &entry->root;
  output_section_table.count++;
  hash_grow_if_full(&output_section_table);
  return &entry->os;
}

output_section_statement *output_section_find(const char *name) {
  return output_section_lookup(name, 0, false);
}

// Ignores the constraint, so unlike output_section_find it also returns statements with a negative
// condition. Continue with output_section_next_of_name to see the others.
output_section_statement *output_section_first_of_name(const char *name) {
  auto *entry = reinterpret_cast<section_table_entry *>(
      hash_lookup(&output_section_table, name, false, false));
  return entry ? &entry->os : nullptr;
}

output_section_statement *output_section_next_of_name(const output_section_statement *os) {
  // Steps back from the embedded statement to its table entry. This holds only for statements
  // created by output_section_lookup; a free-standing one has no entry around it.
  const auto *entry = reinterpret_cast<const section_table_entry *>(
      reinterpret_cast<const char *>(os) - offsetof(section_table_entry, os));
  kest_hash_entry *next = entry->root.chain;
  if (!same_name(next, os->name, entry->root.hash)) return nullptr;
  return &reinterpret_cast<section_table_entry *>(next)->os;
}

// Entering a name again with the same constraint reopens the existing statement, and new content
// is added to the end of its body. Pair each call with leave_output_section, which closes the
// section and restores current_list.
output_section_statement *enter_output_section(const char *name, expr_node *address, int sectype,
                                               expr_node *align, expr_node *subalign,
                                               expr_node *load_base, int constraint) {
  output_section_statement *os = output_section_lookup(name, constraint, true);
  // The first address given is kept on re-entry, whereas type, flags, alignments and load address
  // are replaced by the latest values, even by absent ones.
  if (!os->address_exp) os->address_exp = address;
  os->sectype = static_cast<section_type>(sectype);
  os->flags = sectype == SECTYPE_NOLOAD ? SF_NEVER_LOAD : 0;
  os->block_unit = 1;
  os->input_alignment = section_alignment(subalign, "subsection alignment");
  os->alignment = section_alignment(align, "section alignment");
  os->load_address_exp = load_base;
  // There is one slot, not a stack, so output sections cannot be nested.
  open_output_section = os;
  push_stat_ptr(&os->body);
  return os;
}

void leave_output_section(fill_pattern *fill, const char *memspec, phdr_name_list *phdrs,
                          const char *lma_memspec) {
  output_section_statement *os = open_output_section;
  if (!os) LANG_INTERNAL_ERROR();
  // Done on leaving because the regions follow the closing brace in a script, while the address
  // and load address were stored on entry.
  resolve_regions(&os->region, &os->load_region, memspec, lma_memspec,
                  os->load_address_exp != nullptr, os->address_exp != nullptr);
  // A section that says nothing about its load place continues in that of its predecessor, if both
  // run in the same region. After `.text > RAM AT> ROM`, a plain `.data > RAM` also loads into
  // ROM.
  if (!os->load_region && !os->load_address_exp && os->prev && os->region == os->prev->region)
    os->load_region = os->prev->load_region;
  os->fill = fill;
  os->phdr_names = phdrs;
  open_output_section = nullptr;
  pop_stat_ptr();
}

// --- Simple statements ---------------------------------------------------------

input_statement *new_input_statement(const char *name, input_kind kind, const char *target) {
  if (kind == INPUT_LIBRARY && name && name[0] == ':' && name[1]) {
    kind = INPUT_SEARCH_FILE;
    ++name;
  }
  auto *s = static_cast<input_statement *>(stat_alloc(sizeof(input_statement)));
  s->header.kind = STMT_INPUT;
  if (input_script_being_read) {
    s->named_by = input_script_being_read;
    s->script_depth = input_script_being_read->script_depth + 1;
  }
  s->file_name = name;
  s->display_name = name;
  s->format = target;
  switch (kind) {
  case INPUT_LIBRARY: {
    s->library_request = s->is_file = s->use_search_path = true;
    size_t length = std::strlen(name);
    char *display = static_cast<char *>(stat_alloc(uint32_t(length + 3)));
    std::memcpy(display, "-l", 2);
    std::memcpy(display + 2, name, length);
    s->display_name = display;
    break;
  }
  case INPUT_SYMBOLS_ONLY:
    s->is_file = s->symbols_only = true;
    break;
  case INPUT_MARKER:
    s->use_search_path = true;
    break;
  case INPUT_FAKE:
    break;
  case INPUT_SEARCH_FILE:
    s->is_file = s->use_search_path = true;
    s->under_sysroot = lang.script_sysrooted;
    break;
  case INPUT_FILE:
    s->is_file = true;
    break;
  default:
    LANG_INTERNAL_ERROR();
  }
  s->allow_shared = config.search_shared_libs != 0;
  s->copy_needed = config.copy_needed_entries != 0;
  s->only_if_needed = config.needed_only_if_used != 0;
  s->all_members = config.include_whole_archives != 0;
  s->lazy = config.lazy_objects != 0 && kind == INPUT_FILE;
  chain_append(&input_file_chain, s, &input_statement::next_created);
  // Markers and fake statements name no file: they alone do not make a link.
  if (s->is_file) config.has_input_files = 1;
  return s;
}

input_statement *add_input_file(const char *name, input_kind kind, const char *target) {
  input_statement *s = new_input_statement(name, kind, target);
  stmt_list_append(current_list, &s->header);
  return s;
}

wild_statement *add_wild_statement(const wildcard_spec *file_spec, section_pattern *section_list,
                                   bool keep) {
  auto *s = new_statement<wild_statement>(STMT_WILD);
  // "*" is stored as a null file_name, the same as no file pattern at all, and both are dumped as
  // "*".
  if (file_spec && file_spec->name && std::strcmp(file_spec->name, "*") != 0) {
    s->file_name = file_spec->name;
    // A literal file name in a script names an input of its own, so it counts as input for the
    // link; a pattern does not.
    if (!is_wildcard(file_spec->name)) config.has_input_files = 1;
  }
  s->files_in_name_order = file_spec && file_spec->sort_kind != 0;
  section_pattern *ordered = nullptr;
  // Reverses the list in place by moving each node to the front of ordered: c, b, a becomes a, b,
  // c. The caller's pointer ends up at the last node and should not be used as the list any more.
  while (section_list) {
    section_pattern *next = section_list->next;
    section_list->next = ordered;
    ordered = section_list;
    section_list = next;
  }
  if (file_spec) s->excluded_files = file_spec->excluded_files;
  s->patterns = ordered;
  s->keep = keep;
  stmt_list_init(&s->body);
  // Comes last so that it is handed a statement whose file name, exclusions and patterns are
  // already set.
  choose_match_strategy(s);
  return s;
}

assignment_statement *add_assignment(expr_node *exp) {
  auto *s = new_statement<assignment_statement>(STMT_ASSIGNMENT);
  s->exp = exp;
  return s;
}

data_statement *add_data(int type, expr_node *exp) {
  auto *s = new_statement<data_statement>(STMT_DATA);
  s->type = type;
  s->exp = exp;
  return s;
}

// Either name or section identifies the target; the dump prints the section's name when name is
// null, so one of the two has to be given.
reloc_statement *add_reloc(int reloc, const reloc_howto *howto, kest_section *section,
                           const char *name, expr_node *addend_exp) {
  auto *s = new_statement<reloc_statement>(STMT_RELOC);
  s->code = reloc;
  s->howto = howto;
  s->section = section;
  s->name = name;
  s->addend = addend_exp;
  return s;
}

fill_statement *add_fill(fill_pattern *fill) {
  auto *s = new_statement<fill_statement>(STMT_FILL);
  s->fill = fill;
  return s;
}

target_statement *add_target(const char *name) {
  auto *s = new_statement<target_statement>(STMT_TARGET);
  s->format = name;
  // Besides leaving a statement in the tree, this records the format as the current one straight
  // away.
  lang.current_target = name;
  return s;
}

output_statement *add_output_statement() {
  auto *s = new_statement<output_statement>(STMT_OUTPUT);
  // Takes the name as it is now; a later set_output_file does not change this statement.
  s->name = config.output_file_name;
  return s;
}

statement *add_marker_statement(statement_kind kind) {
  // These two kinds need nothing beyond the common header, so a bare statement is allocated.
  // Another kind would later be cast to its larger type and read past the block.
  if (kind != STMT_OBJECT_SYMBOLS && kind != STMT_CONSTRUCTORS) LANG_INTERNAL_ERROR();
  auto *s = static_cast<statement *>(stat_alloc(sizeof(statement)));
  s->kind = kind;
  stmt_list_append(current_list, s);
  return s;
}

// A segment entry ties the address to a segment start option, so that a repeated option can find
// and update it. It is null for a plain section address.
address_statement *set_section_address(const char *name, expr_node *address,
                                       segment_start_entry *segment) {
  auto *s = new_statement<address_statement>(STMT_ADDRESS);
  s->section_name = name;
  s->address = address;
  s->segment = segment;
  return s;
}

// Statements added from here on go into the group's body until leave_group. Groups share the
// nesting limit of push_stat_ptr with output sections.
group_statement *enter_group() {
  auto *s = new_statement<group_statement>(STMT_GROUP);
  stmt_list_init(&s->body);
  push_stat_ptr(&s->body);
  return s;
}

void leave_group() {
  pop_stat_ptr();
}

insert_statement *add_insert(const char *where, bool is_before) {
  auto *s = new_statement<insert_statement>(STMT_INSERT);
  s->where = where;
  s->before = is_before;
  // Runs after the fields are set, so the hook sees a complete statement.
  if (insert_hook) insert_hook();
  return s;
}

// --- Memory regions ------------------------------------------------------------

memory_region *region_lookup(const char *name, bool declare) {
  // Returns a region for any non-null name. An undeclared one is created after the warning, so
  // later uses of the name find it and the warning appears once. A redeclaration returns the
  // existing region, whose attributes, origin and length can then be changed.
  if (!name) return nullptr;
  if (memory_region *r = find_region(name)) {
    if (declare)
      report_error(vek_text("%P:%S: warning: redeclaration of memory region `%s'\n"), name);
    return r;
  }
  if (!declare && std::strcmp(name, "*default*") != 0)
    report_error(vek_text("%P:%S: warning: memory region `%s' not declared\n"), name);
  return new_region(name);
}

// The letters of `(attr)`.  A word such as `rx!w` scans as one name in
// scripts, so a '!' inside it turns the letters after it into excluded
// attributes, as a separate `!w` word would.
void set_region_attributes(memory_region *region, const char *letters, bool inverted) {
  // For "rx!w" with inverted false, r and x set READONLY and CODE in flags, then w sets DATA in
  // not_attributes. A second '!' would switch back. Bits are added to what the region already has,
  // so several words accumulate.
  for (const char *p = letters; *p; ++p) {
    uint32_t bit = 0;
    // The cast matters because toupper is undefined for negative char values.
    switch (std::toupper(static_cast<unsigned char>(*p))) {
    case '!':
      inverted = !inverted;
      continue;
    case 'A':
      bit = REGION_ALLOC;
      break;
    case 'I':
    case 'L':
      bit = REGION_LOAD;
      break;
    case 'R':
      bit = REGION_READONLY;
      break;
    case 'X':
      bit = REGION_CODE;
      break;
    case 'W':
      bit = REGION_DATA;
      break;
    default:
      report_error(vek_text("%P%F: invalid syntax in flags\n"));
    }
    (inverted ? region->not_attributes : region->flags) |= bit;
  }
}

void set_region_origin(memory_region *region, expr_node *origin) {
  region->origin = eval_address(origin, 0, "origin");
  // The cursor has to start at the origin too, or it would keep its earlier value.
  region->cursor = region->origin;
}

void set_region_length(memory_region *region, expr_node *length) {
  // Passes the same 0xffffffff that a new region starts with.
  region->length = eval_address(length, 0xffffffff, "length");
}

void add_region_alias(const char *alias, const char *target_name) {
  if (std::strcmp(alias, "*default*") == 0 || std::strcmp(target_name, "*default*") == 0)
    report_error(vek_text("%F%P:%S: error: alias for default memory region\n"));
  // One pass does both jobs: it looks for the target and checks that no region uses the alias yet.
  // That is why it continues after the target is found.
  memory_region *target = nullptr;
  for (memory_region *r = region_list; r; r = r->next)
    for (region_name *n = r->names; n; n = n->next) {
      if (std::strcmp(n->name, alias) == 0)
        report_error(vek_text("%F%P:%S: error: redefinition of memory region alias `%s'\n"), alias);
      if (!target && std::strcmp(n->name, target_name) == 0) target = r;
    }
  if (!target)
    report_error(vek_text("%F%P:%S: error: memory region `%s' for alias `%s' does not exist\n"),
                 target_name, alias);
  auto *n = static_cast<region_name *>(stat_alloc(sizeof(region_name)));
  n->name = stat_strdup(alias);
  // The alias goes behind the first name, because names->name has to remain the region's own name
  // for the dump and for the *default* comparisons. Aliases A and then B of RAM give RAM, B, A.
  n->next = target->names->next;
  target->names->next = n;
}

// --- Program headers -------------------------------------------------------------

phdr_record *add_program_header(const char *name, expr_node *type_exp, bool filehdr, bool phdrs,
                                expr_node *at, expr_node *flags) {
  constexpr uint32_t pt_load = 1;
  auto *p = static_cast<phdr_record *>(stat_alloc(sizeof(phdr_record)));
  p->name = name;
  p->type = eval_integer(type_exp, 0, "program header type");
  p->with_file_header = filehdr;
  p->phdr_names = phdrs;
  p->load_address = at;
  p->flags = flags;
  // Looks only at headers already in the list, since p is linked after the loop; the same loop
  // finds the end of the list. A PT_LOAD without either keyword followed by one with FILEHDR
  // triggers the report, the opposite order does not.
  bool prior_plain_load = false;
  phdr_record **link = &phdr_list;
  for (; *link; link = &(*link)->next)
    if ((*link)->type == pt_load && !(*link)->with_file_header && !(*link)->phdr_names)
      prior_plain_load = true;
  *link = p;
  if (p->type == pt_load && (filehdr || phdrs) && prior_plain_load &&
      !lang.phdr_load_mix_reported) {
    // Set first so that further headers of the same kind do not repeat the message.
    lang.phdr_load_mix_reported = true;
    report_error(vek_text(
        "%X%P:%S: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them\n"));
  }
  return p;
}

// --- Overlays ------------------------------------------------------------------

void enter_overlay(expr_node *vma, expr_node *subalign) {
  // There is one overlay state, so overlays cannot be nested and each needs its leave_overlay.
  if (overlay.active) LANG_INTERNAL_ERROR();
  overlay.active = true;
  overlay.vma = vma;
  overlay.subalign = subalign;
  overlay.max = nullptr;
  overlay.members = nullptr;
}

void enter_overlay_section(const char *name) {
  if (!overlay.active) LANG_INTERNAL_ERROR();
  // The first member receives the overlay's own address, later ones the ADDR reference set below.
  // Like any section, a member that already has an address keeps it.
  output_section_statement *os = enter_output_section(name, overlay.vma, SECTYPE_OVERLAY, nullptr,
                                                      overlay.subalign, nullptr, 0);
  // Every member starts where the first one does.
  if (!overlay.members) overlay.vma = make_name_ref(ADDR, name);
  // An unevaluated reference, because the size is not known while the script is being read. For
  // members .a, .b and .c the result is MAX(MAX(SIZEOF(.a), SIZEOF(.b)), SIZEOF(.c)).
  expr_node *size = make_name_ref(SIZEOF, name);
  overlay.max = overlay.max ? make_binary(MAX_K, overlay.max, size) : size;
  auto *member = static_cast<overlay_member *>(malloc_or_die(sizeof(overlay_member)));
  member->os = os;
  member->next = overlay.members;
  overlay.members = member;
}

void leave_overlay_section(fill_pattern *fill, phdr_name_list *phdrs) {
  // Fetched before leaving, since leave_output_section clears open_output_section.
  output_section_statement *os = open_output_section;
  if (!os) LANG_INTERNAL_ERROR();
  // The regions are provisional: leave_overlay overwrites them for all members. Leaving first also
  // puts the two assignments below behind the section instead of inside its body.
  leave_output_section(fill, "*default*", phdrs, nullptr);

  // __load_start_X and __load_stop_X, X being the name without the
  // characters a symbol cannot carry.
  const char *name = os->name;
  size_t length = std::strlen(name);
  char *clean = static_cast<char *>(stat_alloc(uint32_t(length + 1)));
  // Keeps letters, digits and '_', so ".text1" becomes "text1" and the symbols are
  // __load_start_text1 and __load_stop_text1. The zeroed buffer ends the shorter string.
  char *out = clean;
  for (const char *p = name; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') *out++ = *p;
  auto symbol = [&](const char *prefix) {
    size_t prefix_length = std::strlen(prefix), clean_length = std::strlen(clean);
    char *text = static_cast<char *>(stat_alloc(uint32_t(prefix_length + clean_length + 1)));
    std::memcpy(text, prefix, prefix_length);
    std::memcpy(text + prefix_length, clean, clean_length);
    return text;
  };
  // Both are PROVIDE assignments built from LOADADDR and SIZEOF references, so the load address
  // that leave_overlay sets later still counts.
  add_assignment(make_provide(symbol("__load_start_"), make_name_ref(LOADADDR, name), false));
  add_assignment(make_provide(
      symbol("__load_stop_"),
      make_binary('+', make_name_ref(LOADADDR, name), make_name_ref(SIZEOF, name)), false));
}

void leave_overlay(expr_node *lma, bool nocrossrefs_flag, fill_pattern *fill, const char *memspec,
                   phdr_name_list *phdrs, const char *lma_memspec) {
  // Finishes what the members could not know while being read: the regions, the load address and
  // the defaults for fill and program headers. The last member also gets the assignment `. = start
  // + largest size`.
  if (!overlay.active) LANG_INTERNAL_ERROR();
  memory_region *region, *load_region;
  resolve_regions(&region, &load_region, memspec, lma_memspec, lma != nullptr, false);

  // After the overlay, `.` moves past its largest member.
  if (overlay.members)
    overlay.members->os->dot_after_exp =
        make_assignment('=', ".", make_binary('+', overlay.vma, overlay.max));

  name_list *names = nullptr;
  // Walks from the last member back to the first, freeing each node after reading its link.
  for (overlay_member *m = overlay.members; m;) {
    output_section_statement *os = m->os;
    // A fill or program header list of the member's own takes precedence over the overlay's; the
    // regions do not have that choice.
    if (!os->fill) os->fill = fill;
    os->region = region;
    os->load_region = load_region;
    if (!os->phdr_names) os->phdr_names = phdrs;
    // The node without a successor is the first member in the script. It carries the overlay's
    // load address and becomes a normal section, while the others keep SECTYPE_OVERLAY.
    if (!m->next) {
      os->sectype = SECTYPE_NORMAL;
      os->load_address_exp = lma;
    }
    if (nocrossrefs_flag) {
      // Prepending during a backward walk restores script order: members visited as c, b, a give
      // the list a, b, c.
      auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
      n->name = os->name;
      n->next = names;
      names = n;
    }
    overlay_member *next = m->next;
    std::free(m);
    m = next;
  }
  if (nocrossrefs_flag) add_nocrossref(names);
  overlay = {};
}

// --- Settings ------------------------------------------------------------------

void add_entry(const char *name, bool from_cmdline) {
  // An entry from the command line beats one from a script, whichever comes first. Between two of
  // the same origin the later one wins.
  if (!from_cmdline && lang.entry_from_cmdline && lang.entry_symbol) return;
  lang.entry_symbol = name;
  lang.entry_from_cmdline = from_cmdline;
}

void set_default_entry(const char *name) {
  lang.default_entry = name;
}

void add_undef(const char *name) {
  auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
  n->name = name;
  // Appends, so symbols stay in the order requested.
  name_list **link = &undef_list;
  while (*link)
    link = &(*link)->next;
  *link = n;
  // Once the output exists the symbol table does too: make the symbol now.
  if (link_info.output_file && link_info.symbol_table) {
    link_hash_entry *h = link_hash_lookup(link_info.symbol_table, name, true, false, true);
    if (!h) report_error(vek_text("%P%F: kest_link_hash_lookup failed: %E\n"));
    // Only an entry that the lookup has just made is turned into an undefined symbol; one that is
    // already defined or referenced keeps its state. No input file asked for it, hence the null
    // owner.
    if (h->type == LH_NEW) {
      h->type = LH_UNDEFINED;
      h->undef_owner = nullptr;
      link_add_undef(link_info.symbol_table, h);
    }
  }
}

void add_unique(const char *pattern) {
  // A repeated pattern is ignored. New ones are copied and put at the front, so the list runs from
  // newest to oldest.
  for (name_list *n = unique_list; n; n = n->next)
    if (std::strcmp(n->name, pattern) == 0) return;
  auto *n = static_cast<name_list *>(stat_alloc(sizeof(name_list)));
  n->name = stat_strdup(pattern);
  n->next = unique_list;
  unique_list = n;
}

// Takes over the list without copying it, so the names must stay allocated. The newest list comes
// first.
void add_nocrossref(name_list *list) {
  auto *n = static_cast<nocrossref_list *>(stat_alloc(sizeof(nocrossref_list)));
  n->names = list;
  n->next = nocrossrefs;
  nocrossrefs = n;
  link_info.report_all_notices = 1;
}

void add_output_format(const char *default_format, const char *big, const char *little,
                       bool from_script) {
  if (from_script && lang.output_target) return;
  if (!from_script) lang.output_target_from_cmdline = true;
  const char *format = default_format;
  if (config.input_endian == ENDIAN_BIG && big)
    format = big;
  else if (config.input_endian == ENDIAN_LITTLE && little)
    format = little;
  lang.output_target = format;
}

void set_output_file(const char *name, bool from_script) {
  // Tests a flag instead of the name, so a name placed in config by other means does not block the
  // script.
  if (from_script && lang.output_filename_set) return;
  config.output_file_name = name;
  lang.output_filename_set = true;
}

void set_startup(const char *name) {
  if (lang.startup_set) report_error(vek_text("%P%F: multiple STARTUP files\n"));
  lang.startup_set = true;
  // Turns the placeholder made by lang_init into a real input. It was created as a marker, so
  // is_file and has_input_files have to be set by hand here.
  startup_statement->file_name = name;
  startup_statement->display_name = name;
  startup_statement->is_file = true;
  config.has_input_files = 1;
}

void add_map(const char *letters) {
  // Acts on 'F' and passes over other letters without an error.
  for (const char *p = letters; *p; ++p)
    if (*p == 'F') lang.map_option_f = true;
}

// --- Walking ------------------------------------------------------------------

void lang_for_each_statement_in(stmt_list *list, statement_fn fn, void *data) {
  // Visits a statement before its body, and reads s->next only after both, so statements that fn
  // appends behind s are visited as well.
  for (statement *s = list->head; s; s = s->next) {
    if (s->kind < STMT_OUTPUT_SECTION || s->kind > STMT_CONSTRUCTORS) LANG_INTERNAL_ERROR();
    fn(s, data);
    switch (s->kind) {
    case STMT_OUTPUT_SECTION:
      lang_for_each_statement_in(&stmt_as<output_section_statement>(s)->body, fn, data);
      break;
    case STMT_WILD:
      lang_for_each_statement_in(&stmt_as<wild_statement>(s)->body, fn, data);
      break;
    case STMT_GROUP:
      lang_for_each_statement_in(&stmt_as<group_statement>(s)->body, fn, data);
      break;
    default:
      break;
    }
  }
}

void lang_for_each_statement(statement_fn fn, void *data) {
  lang_for_each_statement_in(&statement_list, fn, data);
}

// --- Command-line requests ------------------------------------------------------

namespace {

// The address statement a segment start made follows the latest value
// given for that segment.
void update_segment_address(statement *s, void *data) {
  // Matches by the entry's address, not by name, so addresses set without a segment are left
  // alone. The value becomes a new number node in place of the old expression.
  auto *seg = static_cast<const segment_start_entry *>(data);
  if (s->kind != STMT_ADDRESS) return;
  auto *a = stmt_as<address_statement>(s);
  if (a->segment == seg) a->address = make_number(seg->value);
}

} // namespace

// Returns false for a kind it does not handle and changes nothing then.
bool lang_apply_statement_request(const statement_request &request) {
  const char *target = request.state.input_target;
  switch (request.kind) {
  case REQ_INPUT_FILE:
    add_input_file(request.name, INPUT_FILE, target);
    return true;
  case REQ_LIBRARY:
    add_input_file(request.name, INPUT_LIBRARY, target);
    return true;
  case REQ_SYMBOLS_ONLY:
    add_input_file(request.name, INPUT_SYMBOLS_ONLY, target);
    return true;
  case REQ_START_GROUP:
    enter_group();
    return true;
  case REQ_END_GROUP:
    leave_group();
    return true;
  case REQ_ENTRY:
    add_entry(request.name, true);
    return true;
  case REQ_UNDEFINED:
    add_undef(request.name);
    return true;
  case REQ_OUTPUT:
    set_output_file(request.name, false);
    return true;
  case REQ_OUTPUT_FORMAT:
    add_output_format(request.name, nullptr, nullptr, false);
    return true;
  case REQ_SECTION_START:
    set_section_address(request.name, make_number(request.value), nullptr);
    return true;
  case REQ_SEGMENT_START: {
    // A repeated option only updates the value; a new segment also fixes
    // the start of its section, tied to the entry so that a script using
    // SEGMENT_START can tell.
    for (segment_start_entry *seg = segment_start_list; seg; seg = seg->next)
      if (std::strcmp(seg->name, request.segment) == 0) {
        // Has to be stored before the walk, because the callback reads the new value from the
        // entry.
        seg->value = request.value;
        lang_for_each_statement(update_segment_address, seg);
        return true;
      }
    // request.segment names the segment and request.name the section whose address it fixes.
    segment_start_entry *seg = add_segment_start(request.segment, request.value);
    set_section_address(request.name, make_number(request.value), seg);
    return true;
  }
  case REQ_UNIQUE_SECTION:
    add_unique(request.name);
    return true;
  default:
    return false;
  }
}

// --- Placement rules -------------------------------------------------------------

const char *section_alias_target(const char *name) {
  for (const section_alias *a = lang.aliases; a; a = a->next)
    if (std::strcmp(a->input_name, name) == 0) return a->output_name;
  return nullptr;
}

void apply_alignment_rules(output_section_statement *os) {
  for (const section_alignment_rule *r = lang.alignment_rules; r; r = r->next) {
    if (std::strcmp(r->name, os->name) != 0) continue;
    if (r->alignment) os->alignment = section_alignment(r->alignment, "section alignment");
    if (r->input_alignment)
      os->input_alignment = section_alignment(r->input_alignment, "subsection alignment");
  }
}

namespace {

// The link field of statement_list that points at `s`, or null when `s`
// is not a top-level statement.
statement **top_level_link(const statement *s) {
  for (statement **link = &statement_list.head; *link; link = &(*link)->next)
    if (*link == s) return link;
  return nullptr;
}

// Unlinks the run [first, last] from output_section_list.
void cut_output_sections(output_section_statement *first, output_section_statement *last) {
  if (first->prev)
    first->prev->next = last->next;
  else
    output_section_list = last->next;
  if (last->next)
    last->next->prev = first->prev;
  else
    output_section_list_tail = first->prev;
  first->prev = last->next = nullptr;
}

// Links the run [first, last] in after `where`, or first for none.
void paste_output_sections(output_section_statement *first, output_section_statement *last,
                           output_section_statement *where) {
  first->prev = where;
  last->next = where ? where->next : output_section_list;
  if (last->next)
    last->next->prev = last;
  else
    output_section_list_tail = last;
  if (where)
    where->next = first;
  else
    output_section_list = first;
}

} // namespace

void order_output_sections(const name_list *names) {
  std::vector<output_section_statement *> listed;
  for (const name_list *n = names; n; n = n->next) {
    output_section_statement *os = output_section_find(n->name);
    if (!os || !top_level_link(&os->header)) continue;
    bool seen = false;
    for (output_section_statement *o : listed)
      seen |= o == os;
    if (!seen) listed.push_back(os);
  }
  if (listed.size() < 2) return;
  auto is_listed = [&listed](const statement *s) {
    for (output_section_statement *o : listed)
      if (&o->header == s) return true;
    return false;
  };
  // Where the earliest of them stands, in both lists.
  statement **anchor = &statement_list.head;
  while (!is_listed(*anchor))
    anchor = &(*anchor)->next;
  output_section_statement *earliest = stmt_as<output_section_statement>(*anchor);
  output_section_statement *before = earliest->prev;
  while (before && is_listed(&before->header))
    before = before->prev;

  for (output_section_statement *os : listed) {
    statement **link = top_level_link(&os->header);
    *link = os->header.next;
    if (statement_list.tail == &os->header.next) statement_list.tail = link;
    os->header.next = nullptr;
    cut_output_sections(os, os);
  }
  statement *rest = *anchor;
  for (output_section_statement *os : listed) {
    *anchor = &os->header;
    anchor = &os->header.next;
    paste_output_sections(os, os, before);
    before = os;
  }
  *anchor = rest;
  if (!rest) statement_list.tail = anchor;
}

// --- INSERT ----------------------------------------------------------------------

namespace {

// Only a plain assignment to "." counts. PROVIDE and its relatives have other expression kinds and
// are not matched.
bool is_dot_assignment(const statement *s) {
  if (s->kind != STMT_ASSIGNMENT) return false;
  const expr_node *exp = reinterpret_cast<const assignment_statement *>(s)->exp;
  return exp->kind == EXPR_ASSIGN && std::strcmp(exp->assign.target, ".") == 0;
}

// Unlinks the run [first, last] from output_section_list and links it in
// after `where`.
void move_output_sections(output_section_statement *first, output_section_statement *last,
                          output_section_statement *where) {
  if (where == last) return;
  cut_output_sections(first, last);
  paste_output_sections(first, last, where);
}

// The output file's sections of the run [first, last] follow those of
// `where` (or of the nearest statement before it that has one), so that
// the file's section order matches the statements'.
void move_run_sections(output_section_statement *first, output_section_statement *last,
                       output_section_statement *where) {
  // Before the output file exists there are no sections to reorder, and statement order alone is
  // enough.
  kest *output = link_info.output_file;
  if (!output) return;
  // Skips statements without a section and those whose section belongs elsewhere, such as *ABS*.
  auto owned = [output](const output_section_statement *os) {
    return os->out_section && os->out_section->owner == output;
  };
  kest_section *first_section = nullptr, *last_section = nullptr;
  // Finds the outermost sections of the run. The pieces between them in the file's list are moved
  // along as one block.
  for (output_section_statement *os = first;; os = os->next) {
    if (owned(os)) {
      if (!first_section) first_section = os->out_section;
      last_section = os->out_section;
    }
    if (os == last) break;
  }
  if (!first_section) return;
  output_section_statement *anchor = where;
  while (anchor && !owned(anchor))
    anchor = anchor->prev;
  if (!anchor) return;
  kest_section *after = anchor->out_section;
  // The block cannot be placed after its own last section.
  if (after == last_section) return;
  // Unlinking a block that contains its own anchor would cut the list loose, so this is checked
  // before the first link changes.
  for (kest_section *sec = first_section; sec; sec = sec->next) {
    if (sec == after) return; // the anchor lies inside the run: nothing sensible to move
    if (sec == last_section) break;
  }
  // Cut.
  if (first_section->prev)
    first_section->prev->next = last_section->next;
  else
    output->sections = last_section->next;
  if (last_section->next)
    last_section->next->prev = first_section->prev;
  else
    output->last_section = first_section->prev;
  // Paste.
  last_section->next = after->next;
  if (after->next)
    after->next->prev = last_section;
  else
    output->last_section = last_section;
  after->next = first_section;
  first_section->prev = after;
}

} // namespace

// Finds the statement behind which inserted text belongs: past what trails section s, but before a
// `. =` that sets up the next section. In `.text, a = 1, . = 0x1000, .data` that is `a = 1`, so
// the dot assignment stays with .data. It does not return null; with nothing after s it returns s.
statement *insert_point_after(statement *s) {
  statement *candidate = nullptr;
  bool from_abs = s == &abs_output_section->header;
  bool first_dot = true;
  statement *previous = s;
  for (statement *t = s->next; t; previous = t, t = t->next) {
    switch (t->kind) {
    case STMT_ASSIGNMENT:
      if (is_dot_assignment(t)) {
        // Remembers the statement before the first dot assignment. Starting from *ABS*, the first
        // dot assignment is passed over, since it usually sets the start address of the whole
        // image and should stay ahead of inserted sections.
        if (!candidate && !(from_abs && first_dot)) candidate = previous;
        first_dot = false;
      }
      break;
    case STMT_INPUT:
    case STMT_ADDRESS:
    case STMT_TARGET:
    case STMT_OUTPUT:
    case STMT_GROUP:
    case STMT_INSERT:
      break;
    case STMT_OUTPUT_SECTION: {
      auto *os = reinterpret_cast<output_section_statement *>(t);
      kest_section *out = os->out_section;
      // The dot assignment is left to the next section if that is allocated, has no output section
      // yet or has nothing mapped to it. Before a section with content but without SF_ALLOC, the
      // insertion point is directly in front of the section instead.
      if (candidate && (!out || !out->map_head.map_section_head || (out->flags & SF_ALLOC)))
        return candidate;
      return previous;
    }
    default:
      // Content such as data or wild statements separates an earlier dot assignment from what
      // follows, so the candidate is dropped.
      candidate = nullptr;
      break;
    }
  }
  return previous;
}

void process_insert_statements() {
  statement *abs = &abs_output_section->header;
  output_section_statement *run_first = nullptr, *run_last = nullptr;
  auto restore_run = [&]() {
    for (output_section_statement *os = run_first; os; os = os->next) {
      // The mapping -2 - c is its own inverse: 0 becomes -2 and returns to 0, and -1 stays -1. So
      // the same step hides a section and restores it without storing the old value.
      os->condition = -2 - os->condition;
      if (os == run_last) break;
    }
    run_first = run_last = nullptr;
  };
  // The statements that an INSERT moves start after *ABS*, or after the
  // last INSERT already carried out (those before it were moved already).
  statement **cut_from = &abs->next;
  for (statement *s = abs->next; s; s = s->next) {
    if (s->kind == STMT_OUTPUT_SECTION) {
      auto *os = reinterpret_cast<output_section_statement *>(s);
      // Hides sections still waiting for their INSERT, so that the lookup of its target name finds
      // a statement outside the run, even if the run has a section of the same name.
      os->condition = -2 - os->condition;
      if (!run_first) run_first = os;
      run_last = os;
      continue;
    }
    if (s->kind != STMT_INSERT) continue;
    auto *ins = reinterpret_cast<insert_statement *>(s);
    // Sections up to an INSERT already carried out stay put and must become visible again; the
    // next run starts behind it.
    if (ins->processed) {
      if (run_first) restore_run();
      cut_from = &s->next;
      continue;
    }
    // Marked before the move because the walk starts over afterwards and would otherwise handle it
    // again.
    ins->processed = true;
    output_section_statement *where = output_section_find(ins->where);
    // "Before X" is treated as "after the nearest visible section ahead of X", so one insertion
    // path serves both forms. Hidden sections are skipped as they are about to move or are not in
    // use.
    if (where && ins->before) {
      where = where->prev;
      while (where && where->condition < 0)
        where = where->prev;
    }
    if (!where) report_error(vek_text("%F%P: %s not found for insert\n"), ins->where);
    if (run_first) {
      // Copied because restore_run clears run_first and run_last.
      output_section_statement *first = run_first, *last = run_last;
      restore_run();
      move_output_sections(first, last, where);
      move_run_sections(first, last, where);
    }
    // Move the statements through the INSERT behind the insertion point,
    // then start over.  A point inside the moved run itself leaves the
    // run where it is.
    statement *point = insert_point_after(&where->header);
    // Splicing a run behind one of its own statements would detach it from the list, so the run is
    // checked for the insertion point first.
    bool point_in_run = false;
    for (statement *t = *cut_from; t; t = t->next) {
      if (t == point) point_in_run = true;
      if (t == s) break;
    }
    if (point_in_run) {
      cut_from = &s->next;
      continue;
    }
    statement *first = *cut_from;
    *cut_from = s->next;
    // The tail is the address of the last link. If the INSERT ended the list, that link is now the
    // one the run was cut from.
    if (statement_list.tail == &s->next) statement_list.tail = cut_from;
    s->next = point->next;
    point->next = first;
    // If the run was placed at the very end, the tail has to move from the insertion point to the
    // INSERT, which now comes last.
    if (statement_list.tail == &point->next) statement_list.tail = &s->next;
    // The loop step moves on to abs->next. Starting over is needed because the moved run may lie
    // before or after this point, and each later INSERT must see the new order with its own
    // sections hidden again.
    s = abs;
    cut_from = &abs->next;
  }
  // Sections behind the last INSERT are not moved, but they were hidden during the walk and have
  // to be restored.
  if (run_first) restore_run();
}

// --- Debug dump ------------------------------------------------------------------

const char *data_type_name(int type) {
  switch (type) {
  case QUAD:
    return "QUAD";
  case SQUAD:
    return "SQUAD";
  case LONG:
    return "LONG";
  case SHORT:
    return "SHORT";
  case BYTE:
    return "BYTE";
  default:
    return "?";
  }
}

namespace {

// Indexed by statement kind, so the order must match the enumeration; a new kind needs its name at
// the same position.
const char *const kind_names[] = {
    "output_section", "assignment", "input",  "address",      "wild",   "input_section",
    "object_symbols", "fill",       "data",   "reloc",        "target", "output",
    "padding",        "group",      "insert", "constructors",
};

void dump_fill(FILE *out, const fill_pattern *fill) {
  std::fputs("0x", out);
  for (uint32_t i = 0; i < fill->size; ++i)
    std::fprintf(out, "%02x", fill->bytes[i]);
}

void dump_region(FILE *out, const char *label, const memory_region *region) {
  if (region) std::fprintf(out, " %s=%s", label, region->names->name);
}

const char *constraint_name(int condition) {
  if (condition == ONLY_IF_RO) return "ONLY_IF_RO";
  if (condition == ONLY_IF_RW) return "ONLY_IF_RW";
  if (condition == SPECIAL) return "SPECIAL";
  return nullptr;
}

void dump_output_section(FILE *out, const output_section_statement *os, int depth) {
  std::fprintf(out, "output_section %s", os->name);
  if (os->address_exp) {
    std::fputs(" address=", out);
    print_expression_to(out, os->address_exp);
  }
  // Indexed by section type; a normal section has no name, and the range check below keeps index 0
  // from being printed.
  static const char *const types[] = {nullptr, "OVERLAY", "NOLOAD", "NOALLOC"};
  if (os->sectype > 0 && os->sectype <= 3) std::fprintf(out, " type=%s", types[os->sectype]);
  // Zero is printed as 2^0 because it was requested; -1 means no alignment was given.
  if (os->alignment >= 0) std::fprintf(out, " align=2^%d", os->alignment);
  if (os->input_alignment >= 0) std::fprintf(out, " subalign=2^%d", os->input_alignment);
  if (os->load_address_exp) {
    std::fputs(" at=", out);
    print_expression_to(out, os->load_address_exp);
  }
  if (const char *c = constraint_name(os->condition)) std::fprintf(out, " constraint=%s", c);
  if (os->region && std::strcmp(os->region->names->name, "*default*") != 0)
    dump_region(out, "region", os->region);
  dump_region(out, "lma_region", os->load_region);
  if (os->phdr_names) {
    std::fputs(" phdrs=", out);
    for (const phdr_name_list *p = os->phdr_names; p; p = p->next)
      std::fprintf(out, "%s%s", p->name, p->next ? "," : "");
  }
  if (os->fill) {
    std::fputs(" fill=", out);
    dump_fill(out, os->fill);
  }
  if (os->dot_after_exp) {
    std::fputs(" after=[", out);
    print_expression_to(out, os->dot_after_exp);
    std::fputc(']', out);
  }
  std::fputc('\n', out);
  // The header line has to end first, as the body prints its own lines one level deeper.
  lang_dump_list(out, &os->body, depth + 1);
}

void dump_input(FILE *out, const input_statement *s) {
  std::fprintf(out, "input %s", s->display_name ? s->display_name : "(marker)");
  if (s->library_request) std::fputs(" library", out);
  // Markers also have use_search_path set, so is_file is tested to keep "search" off their line.
  if (s->use_search_path && s->is_file) std::fputs(" search", out);
  if (s->under_sysroot) std::fputs(" sysroot", out);
  if (s->symbols_only) std::fputs(" symbols_only", out);
  if (!s->is_file) std::fputs(" not_file", out);
  if (s->format) std::fprintf(out, " format=%s", s->format);
  if (s->only_if_needed) std::fputs(" as_needed", out);
  if (s->all_members) std::fputs(" whole_archive", out);
  if (s->is_file && !s->allow_shared) std::fputs(" static", out);
  std::fputc('\n', out);
}

void dump_wild(FILE *out, const wild_statement *s) {
  std::fputs("wild ", out);
  if (s->keep) std::fputs("KEEP ", out);
  if (s->files_in_name_order) std::fputs("SORT ", out);
  std::fputs(s->file_name ? s->file_name : "*", out);
  std::fputc('(', out);
  // Prints the patterns in the stored order, that is, after the reversal in add_wild_statement.
  for (const section_pattern *p = s->patterns; p; p = p->next) {
    if (p != s->patterns) std::fputc(' ', out);
    if (p->excluded_files) {
      std::fputs("EXCLUDE_FILE(", out);
      for (const name_list *n = p->excluded_files; n; n = n->next)
        std::fprintf(out, "%s%s", n->name, n->next ? " " : "");
      std::fputs(") ", out);
    }
    if (p->sort_kind) std::fprintf(out, "sort%d:", p->sort_kind);
    std::fputs(p->name ? p->name : "*", out);
  }
  std::fputs(")\n", out);
}

void dump_statement(FILE *out, const statement *s, int depth) {
  for (int i = 0; i < depth; ++i)
    std::fputs("  ", out);
  if (s->kind < 0 || s->kind > STMT_CONSTRUCTORS) LANG_INTERNAL_ERROR();
  // Cases that print a complete line or a nested body return; those that break share the newline
  // at the end.
  switch (s->kind) {
  case STMT_OUTPUT_SECTION:
    dump_output_section(out, reinterpret_cast<const output_section_statement *>(s), depth);
    return;
  case STMT_ASSIGNMENT: {
    const expr_node *exp = reinterpret_cast<const assignment_statement *>(s)->exp;
    std::fputs("assignment ", out);
    print_expression_to(out, exp);
    if ((exp->kind == EXPR_PROVIDE || exp->kind == EXPR_PROVIDED) && exp->assign.hidden)
      std::fputs(" hidden", out);
    break;
  }
  case STMT_INPUT:
    dump_input(out, reinterpret_cast<const input_statement *>(s));
    return;
  case STMT_ADDRESS: {
    auto *a = reinterpret_cast<const address_statement *>(s);
    std::fprintf(out, "address %s ", a->section_name);
    print_expression_to(out, a->address);
    break;
  }
  case STMT_WILD:
    dump_wild(out, reinterpret_cast<const wild_statement *>(s));
    lang_dump_list(out, &reinterpret_cast<const wild_statement *>(s)->body, depth + 1);
    return;
  case STMT_INPUT_SECTION:
    std::fprintf(out, "input_section %s",
                 reinterpret_cast<const input_section_statement *>(s)->section->name);
    break;
  case STMT_FILL:
    std::fputs("fill ", out);
    dump_fill(out, reinterpret_cast<const fill_statement *>(s)->fill);
    break;
  case STMT_DATA: {
    auto *d = reinterpret_cast<const data_statement *>(s);
    std::fprintf(out, "data %s ", data_type_name(d->type));
    print_expression_to(out, d->exp);
    break;
  }
  case STMT_RELOC: {
    auto *r = reinterpret_cast<const reloc_statement *>(s);
    std::fprintf(out, "reloc %d %s ", r->code, r->name ? r->name : r->section->name);
    print_expression_to(out, r->addend);
    break;
  }
  case STMT_TARGET:
    std::fprintf(out, "target %s", reinterpret_cast<const target_statement *>(s)->format);
    break;
  case STMT_OUTPUT:
    std::fprintf(out, "output %s", reinterpret_cast<const output_statement *>(s)->name);
    break;
  case STMT_PADDING: {
    auto *p = reinterpret_cast<const padding_statement *>(s);
    std::fprintf(out, "padding 0x%x+0x%x", unsigned(p->out_offset), unsigned(p->size));
    break;
  }
  case STMT_GROUP:
    std::fputs("group\n", out);
    lang_dump_list(out, &reinterpret_cast<const group_statement *>(s)->body, depth + 1);
    return;
  case STMT_INSERT: {
    auto *i = reinterpret_cast<const insert_statement *>(s);
    std::fprintf(out, "insert %s %s", i->before ? "before" : "after", i->where);
    break;
  }
  default:
    // Reached by the kinds without data of their own, for which the name says everything.
    std::fputs(kind_names[s->kind], out);
    break;
  }
  std::fputc('\n', out);
}

} // namespace

void lang_dump_list(FILE *out, const stmt_list *list, int depth) {
  for (const statement *s = list->head; s; s = s->next)
    dump_statement(out, s, depth);
}

void lang_dump_statements(FILE *out) {
  lang_dump_list(out, &statement_list, 0);
  for (const memory_region *r = region_list; r; r = r->next) {
    // The default region springs into existence on first use; it says nothing.
    if (std::strcmp(r->names->name, "*default*") == 0) continue;
    std::fprintf(out, "region %s", r->names->name);
    // Starts at the second name, since the first is the region's own and has just been printed.
    for (const region_name *n = r->names->next; n; n = n->next)
      std::fprintf(out, " alias=%s", n->name);
    std::fprintf(out, " origin=0x%x length=0x%x", unsigned(r->origin), unsigned(r->length));
    if (r->flags) std::fprintf(out, " flags=0x%x", unsigned(r->flags));
    if (r->not_attributes) std::fprintf(out, " not=0x%x", unsigned(r->not_attributes));
    std::fputc('\n', out);
  }
  for (const phdr_record *p = phdr_list; p; p = p->next) {
    std::fprintf(out, "phdr %s type=0x%x", p->name, unsigned(p->type));
    if (p->with_file_header) std::fputs(" FILEHDR", out);
    if (p->phdr_names) std::fputs(" PHDRS", out);
    if (p->load_address) {
      std::fputs(" at=", out);
      print_expression_to(out, p->load_address);
    }
    if (p->flags) {
      std::fputs(" flags=", out);
      print_expression_to(out, p->flags);
    }
    std::fputc('\n', out);
  }
  if (lang.entry_symbol)
    std::fprintf(out, "entry %s%s\n", lang.entry_symbol,
                 lang.entry_from_cmdline ? " (command line)" : "");
  for (const name_list *n = undef_list; n; n = n->next)
    std::fprintf(out, "undef %s\n", n->name);
  for (const nocrossref_list *l = nocrossrefs; l; l = l->next) {
    std::fputs("nocrossrefs", out);
    for (const name_list *n = l->names; n; n = n->next)
      std::fprintf(out, " %s", n->name);
    std::fputc('\n', out);
  }
  if (lang.output_target) std::fprintf(out, "output_format %s\n", lang.output_target);
  // Prints the name only when set_output_file supplied it, not when config merely holds one.
  if (lang.output_filename_set) std::fprintf(out, "output_file %s\n", config.output_file_name);
}
