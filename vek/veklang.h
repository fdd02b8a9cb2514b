#pragma once
// The statement tree: the link's description of the output.
//
// The script grammar and the command-line options build it through the
// operations below; mapping, sizing, the pipeline, link orders and the map
// file walk it.  Every record lives in one statement arena until exit.

#include <cstdint>
#include <cstdio>

#include "vek/vekexp.h"

struct kest;
struct kest_section;
struct reloc_howto;

enum statement_kind : int {
  STMT_OUTPUT_SECTION = 0,
  STMT_ASSIGNMENT = 1,
  STMT_INPUT = 2,
  STMT_ADDRESS = 3,
  STMT_WILD = 4,
  STMT_INPUT_SECTION = 5,
  STMT_OBJECT_SYMBOLS = 6,
  STMT_FILL = 7,
  STMT_DATA = 8,
  STMT_RELOC = 9,
  STMT_TARGET = 10,
  STMT_OUTPUT = 11,
  STMT_PADDING = 12,
  STMT_GROUP = 13,
  STMT_INSERT = 14,
  STMT_CONSTRUCTORS = 15,
};

// Common header of every statement.
struct statement {
  statement *next;
  statement_kind kind;
  // Bits of the kind's own, in room the header has anyway (input sections:
  // `input_section_symbols_only`).
  uint32_t bits;
};

// The input section's file is a --just-symbols input (settled when the
// statement is made), so that the sizing and link-order passes need not
// reach the file.
constexpr uint32_t input_section_symbols_only = 1;

// A list of statements; `tail` points at the `next` field of the last one
// (or at `head` when the list is empty).
struct stmt_list {
  statement *head;
  statement **tail;
};

void stmt_list_init(stmt_list *list);
void stmt_list_append(stmt_list *list, statement *s);

struct memory_region;

struct phdr_name_list {
  phdr_name_list *next;
  const char *name;
  bool used;
};

enum section_type : int {
  SECTYPE_NORMAL = 0,
  SECTYPE_OVERLAY = 1,
  SECTYPE_NOLOAD = 2,
  SECTYPE_NOALLOC = 3,
};

struct output_section_statement {
  statement header;
  stmt_list body;
  output_section_statement *next; // output_section_list
  output_section_statement *prev;
  const char *name;
  kest_section *out_section;
  memory_region *region;
  memory_region *load_region;
  fill_pattern *fill;
  expr_node *address_exp;
  expr_node *load_address_exp;
  expr_node *dot_after_exp;
  phdr_name_list *phdr_names;
  int block_unit;
  int input_alignment; // power of two, -1 for none
  int alignment;       // power of two, -1 for none
  // 0, ONLY_IF_RO, ONLY_IF_RW or SPECIAL; -1 once an only-if condition
  // has failed; -2 - constraint while INSERT moves statements.
  int condition;
  uint32_t flags;
  section_type sectype;
  bool address_done : 1;
  bool load_address_done : 1;
  bool inputs_read_only : 1;
  bool dropped : 1;
  bool has_relative_symbol : 1;
  bool load_address_busy : 1; // its AT() is being folded (catches self-reference)
};

struct assignment_statement {
  statement header;
  expr_node *exp;
};

struct input_statement {
  statement header;
  const char *file_name;    // as written; bare name for -l
  const char *display_name; // "-l" + name for library requests
  kest *handle;
  input_statement *next;         // file_chain
  input_statement *next_created; // input_file_chain
  const char *format;
  bool use_search_path : 1;
  bool under_sysroot : 1;
  bool symbols_only : 1;
  bool library_request : 1;
  bool is_file : 1;
  bool symbols_read : 1;
  bool allow_shared : 1;
  bool copy_needed : 1;
  bool only_if_needed : 1;
  bool all_members : 1;
  bool lazy : 1; // between --start-lib and --end-lib: loaded only when it defines a wanted symbol
  bool claimed_by_plugin : 1; // the handle is a plugin's placeholder
  input_statement *named_by;  // the input script that names this file, if any
  uint32_t script_depth;      // how many input scripts enclose it
};

struct address_statement {
  statement header;
  const char *section_name;
  expr_node *address;
  segment_start_entry *segment;
};

struct name_list {
  name_list *next;
  const char *name;
};

struct section_pattern {
  section_pattern *next;
  const char *name;          // pattern, or null for any section
  name_list *excluded_files; // EXCLUDE_FILE patterns
  int sort_kind;             // 0 none, 1 name, 2 alignment, 3, 4 combined
};

struct wild_statement {
  statement header;
  const char *file_name; // null for all files
  // EXCLUDE_FILE written before the file pattern: excluded for every
  // section pattern.
  name_list *excluded_files;
  bool files_in_name_order;
  section_pattern *patterns;
  bool keep;
  stmt_list body;
  // Matching strategy chosen at creation: with `fast_walk`, the patterns
  // sit in `pattern_slots` (literal names first, then `prefix*` patterns,
  // null-terminated) and are matched without fnmatch.
  bool fast_walk;
  section_pattern *pattern_slots[5];
  // Its place in the section match index (vek/veklang-match), valid while
  // `match_generation` is the index's.
  uint32_t match_generation;
  uint32_t match_id;
};

struct input_section_statement {
  statement header;
  kest_section *section;
};
static_assert(sizeof(void *) != 8 || sizeof(input_section_statement) == 24,
              "one of these per input section: keep it small");

struct fill_statement {
  statement header;
  fill_pattern *fill;
  uint32_t size;
  kest_section *out_section;
};

struct data_statement {
  statement header;
  int type; // QUAD, SQUAD, LONG, SHORT or BYTE
  expr_node *exp;
  uint32_t value;
  kest_section *out_section;
  uint32_t out_offset;
};

struct reloc_statement {
  statement header;
  int code;
  const reloc_howto *howto;
  kest_section *section;
  const char *name;
  expr_node *addend;
  uint32_t addend_result;
  kest_section *out_section;
  uint32_t out_offset;
};

struct target_statement {
  statement header;
  const char *format;
};

struct output_statement {
  statement header;
  const char *name;
};

struct padding_statement {
  statement header;
  uint32_t out_offset;
  uint32_t size;
  kest_section *out_section;
  fill_pattern *fill;
};

struct group_statement {
  statement header;
  stmt_list body;
};

struct insert_statement {
  statement header;
  const char *where;
  bool before;
  bool processed; // INSERT processing has moved the statements before it
};

// Views of a statement as its kind's record.
template <typename T> T *stmt_as(statement *s) {
  return reinterpret_cast<T *>(s);
}

// Memory regions (MEMORY).
struct region_name {
  region_name *next;
  const char *name;
};

enum region_attribute : uint32_t {
  REGION_ALLOC = 0x1,
  REGION_LOAD = 0x2,
  REGION_READONLY = 0x8,
  REGION_CODE = 0x10,
  REGION_DATA = 0x20,
};

struct memory_region {
  region_name *names; // own name first, then aliases
  memory_region *next;
  uint32_t origin;
  uint32_t length;
  uint32_t cursor;
  output_section_statement *last_section;
  uint32_t flags;
  uint32_t not_attributes;
  bool overflow_reported;
};

struct phdr_record {
  phdr_record *next;
  const char *name;
  uint32_t type;
  bool with_file_header;
  bool phdr_names;
  expr_node *load_address;
  expr_node *flags;
};

// NOCROSSREFS lists.
struct nocrossref_list {
  nocrossref_list *next;
  name_list *names;
};

// Global lists and settings of the tree.
extern stmt_list statement_list;
extern stmt_list *current_list;
// Chains of input statements through their own link fields.
struct input_chain {
  input_statement *head;
  input_statement **tail;
};
extern input_chain input_file_chain;             // every input statement (next_created)
extern input_chain file_chain;                   // inputs added to the link (next)
extern input_statement *input_script_being_read; // names the files INPUT and GROUP add
extern output_section_statement *output_section_list;
extern output_section_statement *output_section_list_tail;
extern memory_region *region_list;
extern phdr_record *phdr_list;
extern name_list *undef_list;  // -u, EXTERN
extern name_list *unique_list; // --unique patterns
extern nocrossref_list *nocrossrefs;
extern output_section_statement *abs_output_section;
extern input_statement *startup_statement;

// Placement rules that MRI scripts add to the layout (vek/mri): input
// sections of one name that go to another output section, and the
// alignment of an output section that the script may not name itself.
struct section_alias {
  section_alias *next;
  const char *input_name;
  const char *output_name;
};
struct section_alignment_rule {
  section_alignment_rule *next;
  const char *name;
  expr_node *alignment;       // ALIGN, or null
  expr_node *input_alignment; // SUBALIGN, or null
};

// Settings that the statement-building operations read or record.
struct lang_settings {
  const char *entry_symbol;
  bool entry_from_cmdline;
  const char *default_entry;
  bool output_filename_set;
  const char *current_target;
  const char *output_target;
  bool output_target_from_cmdline; // --oformat: scripts do not change it
  bool map_option_f;
  bool float_support;
  bool startup_set;
  bool phdr_load_mix_reported;
  bool script_sysrooted; // the script being read lies under the sysroot
  // SECTIONS commands read so far: a script without one names inputs or
  // settings only, and the default layout still applies.
  uint32_t sections_commands;
  section_alias *aliases;
  section_alignment_rule *alignment_rules;
  // When set, only these output sections take input sections (the link's
  // own sections excepted); the others are discarded.
  name_list *kept_output_sections;
  // Orphan output sections are named by the first this many characters of
  // their input section's name; 0 for the whole name.
  uint32_t orphan_name_limit;
};
extern lang_settings lang;

// Run by add_insert: option handling resets its saved-script marker.
extern void (*insert_hook)();

// Sets up the arena, the *ABS* statement, the STARTUP marker and the
// script definition table.  Calling it again (tests) starts a fresh tree;
// earlier allocations stay valid.
void lang_init();

// Frees every statement, expression and record allocated since the start:
// for a process that builds statement trees one after another (a fuzzer),
// followed by lang_init.
void lang_release();

// Allocation in the statement arena (zeroed).
void *stat_alloc(uint32_t size);
const char *stat_strdup(const char *text);

enum input_kind : int {
  INPUT_LIBRARY = 0,
  INPUT_SYMBOLS_ONLY = 1,
  INPUT_MARKER = 2,
  INPUT_FAKE = 3,
  INPUT_SEARCH_FILE = 4,
  INPUT_FILE = 5,
};

// The file part of an input-section description.
struct wildcard_spec {
  const char *name;
  name_list *excluded_files;
  int sort_kind;
};

input_statement *add_input_file(const char *name, input_kind kind, const char *target);
// Makes an input statement without placing it in the current list (name
// lookups of the pipeline).
input_statement *new_input_statement(const char *name, input_kind kind, const char *target);
// `section_list` arrives last-first (the grammar prepends) and is put back
// in script order here; a null `file_spec` means all files.
wild_statement *add_wild_statement(const wildcard_spec *file_spec, section_pattern *section_list,
                                   bool keep);
output_section_statement *enter_output_section(const char *name, expr_node *address, int sectype,
                                               expr_node *align, expr_node *subalign,
                                               expr_node *load_base, int constraint);
void leave_output_section(fill_pattern *fill, const char *memspec, phdr_name_list *phdrs,
                          const char *lma_memspec);
assignment_statement *add_assignment(expr_node *exp);
data_statement *add_data(int type, expr_node *exp);
reloc_statement *add_reloc(int reloc, const reloc_howto *howto, kest_section *section,
                           const char *name, expr_node *addend_exp);
fill_statement *add_fill(fill_pattern *fill);
target_statement *add_target(const char *name);
output_statement *add_output_statement();
statement *add_marker_statement(statement_kind kind);
address_statement *set_section_address(const char *name, expr_node *address,
                                       segment_start_entry *segment);
group_statement *enter_group();
void leave_group();
insert_statement *add_insert(const char *where, bool is_before);
memory_region *region_lookup(const char *name, bool declare);
void set_region_attributes(memory_region *region, const char *letters, bool inverted);
void add_region_alias(const char *alias, const char *target_name);
// MEMORY entry values: origin and cursor, then length.
void set_region_origin(memory_region *region, expr_node *origin);
void set_region_length(memory_region *region, expr_node *length);
phdr_record *add_program_header(const char *name, expr_node *type_exp, bool filehdr, bool phdrs,
                                expr_node *at, expr_node *flags);
void enter_overlay(expr_node *vma, expr_node *subalign);
void enter_overlay_section(const char *name);
void leave_overlay_section(fill_pattern *fill, phdr_name_list *phdrs);
void leave_overlay(expr_node *lma, bool nocrossrefs, fill_pattern *fill, const char *memspec,
                   phdr_name_list *phdrs, const char *lma_memspec);
void add_entry(const char *name, bool from_cmdline);
void set_default_entry(const char *name);
void add_undef(const char *name);
void add_unique(const char *pattern);
void add_nocrossref(name_list *list);
void add_output_format(const char *default_format, const char *big, const char *little,
                       bool from_script);
void set_output_file(const char *name, bool from_script);
void set_startup(const char *name);
void add_map(const char *letters);
void push_stat_ptr(stmt_list *list);
void pop_stat_ptr();

// Carries out one queued command-line request that builds statements
// (inputs, groups, entry, undefined symbols, output name and format,
// section and segment addresses, --unique), in command-line order.  The
// caller has restored the request's option state first.  Answers false
// for requests that are not the tree's (scripts, search directories, ...).
struct statement_request;
bool lang_apply_statement_request(const statement_request &request);

// Calls `fn` for every statement of `list` and, after each output section,
// wild or group statement, for the statements inside it, in tree order.
using statement_fn = void (*)(statement *s, void *data);
void lang_for_each_statement_in(stmt_list *list, statement_fn fn, void *data);
void lang_for_each_statement(statement_fn fn, void *data); // the whole tree

// Lookups used by the later phases.
output_section_statement *output_section_lookup(const char *name, int constraint, bool create);
output_section_statement *output_section_find(const char *name);
// Every statement of one name, whatever its condition: the first, then the
// ones chained behind it (null at the end).
output_section_statement *output_section_first_of_name(const char *name);
output_section_statement *output_section_next_of_name(const output_section_statement *os);

// The output section that an alias sends input section `name` to, or null.
const char *section_alias_target(const char *name);
// Gives `os` the alignments a rule names it with.
void apply_alignment_rules(output_section_statement *os);
// Moves the top-level output section statements of `names` (those that
// exist) next to each other, in that order, where the earliest of them
// stood.
void order_output_sections(const name_list *names);

// INSERT processing (after input sections are mapped).
void process_insert_statements();
// The statement after which new statements belong when they are placed
// after `s` (shared with orphan placement).
statement *insert_point_after(statement *s);

// Debug dump of the whole tree, one statement a line, indented by depth.
void lang_dump_statements(FILE *stream);

// The keyword of a data statement's type (QUAD, SQUAD, LONG, SHORT, BYTE).
const char *data_type_name(int type);
void lang_dump_list(FILE *stream, const stmt_list *list, int depth);

// --- Input section mapping (vek/veklang-map.cc) --------------------------------
//
// Every input section ends up with an output section: the one a wild
// statement's pattern gives it, the one orphan placement chooses, or the
// absolute section when it is discarded.  Each output kest_section keeps the
// inputs placed in it, in order, in its map list: the output section's
// map_head.map_section_head / map_tail.map_section_tail are the first and
// last input, and each input's map_head.map_section_head is the next one
// (walk with map_list_next).

// section_pattern.sort_kind.
enum : int {
  SORT_NONE = 0,
  SORT_NAME = 1,
  SORT_ALIGNMENT = 2,
  SORT_NAME_ALIGNMENT = 3, // by name, ties by alignment
  SORT_ALIGNMENT_NAME = 4, // by alignment, ties by name
};

// 0 when `name` matches: fnmatch for a pattern with wildcards, strcmp
// otherwise.
int pattern_match(const char *pattern, const char *name);
// Whether `section` must stay in an output section of its own (section
// groups in -r unless discarded; --unique patterns).  `os` may be null.
bool is_unique_section(const kest_section *section, const output_section_statement *os);

using match_callback = void (*)(wild_statement *wild, section_pattern *pattern,
                                kest_section *section, input_statement *file, void *data);
// Calls `callback` for every (file, section, pattern) the wild statement
// matches, files in file_chain order.
void visit_matches(wild_statement *wild, match_callback callback, void *data);
// Releases what mapping keeps to find matches quickly (made again on the
// next visit).
void release_mapping_indexes();
// Chooses the wild statement's walker and fills its pattern slots
// (add_wild_statement calls it).
void choose_match_strategy(wild_statement *wild);

// The statement walk that places every matched input section.
void map_input_sections(stmt_list *list, output_section_statement *os);
// Places one input section in `os`, appending its statement to `list`.
void add_input_section(stmt_list *list, kest_section *section, output_section_statement *os);
// Makes (or reuses) the output kest_section of `os`.
void create_output_section(output_section_statement *os, uint32_t flags);
// Marks the inputs of every KEEP(...) statement with SF_KEEP (before
// garbage collection).
void mark_keep_sections();
// Places every input section that no pattern claimed.
void assign_orphans();
// Applies --sort-section to every wild statement's patterns.
void apply_sort_option();
// Turns common symbols into definitions (--sort-common order).
void allocate_commons();

// The output section statement that receives COMMON.
extern output_section_statement *common_home;
// Set once empty output sections are stripped: no more map-list entries.
extern bool map_lists_closed;

// The input after `input` in its output section's map list.
kest_section *map_list_next(const kest_section *input);

// An orphan destination of the emulation.  `add_orphan_section` fills in
// the remembered positions; the emulation sets `name` and `flags` and keeps
// the record for the whole link.
struct orphan_place {
  const char *name;
  uint32_t flags;
  output_section_statement *os; // cached statement, or null
  // Where the next orphan's output kest_section goes: the `next` field of
  // the section to follow (null: not yet known).
  kest_section **section;
  // Where the next orphan's statements are spliced: the `next` field of
  // the statement to follow.
  statement **stmt;
  // The statement in output_section_list that the next orphan follows.
  output_section_statement *os_tail;
};

// Puts orphan `section` into a new (or existing) output section statement
// `name` placed after `after` (null: at the end).  `address` is the new
// statement's address expression (may be null); `add_list` the list that
// receives the input section statement (null: the statement's body).
output_section_statement *add_orphan_section(kest_section *section, const char *name,
                                             int constraint, output_section_statement *after,
                                             orphan_place *place, expr_node *address,
                                             stmt_list *add_list);

// --- Sizing and address assignment (vek/veklang-size.cc) ------------------------

// log2 of the output's octets per byte (0 for every target here); the
// pipeline sets it once with set_octets_shift.
extern uint32_t octets_shift;
void set_octets_shift(uint32_t octets_per_byte);

// The assignments that met DATA_SEGMENT_ALIGN and DATA_SEGMENT_RELRO_END.
extern statement *relro_start_statement;
extern statement *relro_end_statement;

// One sizing pass over statement_list from location 0.  `relax_flag`
// (may be null) asks the targets to relax and is set when one changed
// something; `check_regions` reports region overflows.
void size_pass(bool *relax_flag, bool check_regions);
// Sizing with the data segment's relro and page-saving adjustments.
void sizing_driver(bool *relax_flag, bool check_regions);
// Repeats sizing while relaxation changes sizes (when relaxation is on),
// then a final checking pass.
void relaxation_loop(bool need_layout);
// Between passes: regions back to their origins, statement marks cleared,
// every output section's size moved to raw_size.
void reset_layout_state();
// The marking pass, then removes empty output sections from the output.
void strip_empty_output_sections();
// One assignment pass (script symbols and data values) from location 0.
void assignment_pass();
// Switches relro off when nothing loaded lies between the relro markers.
void check_relro_range();
// Reports overlapping load addresses and overflowed regions.
void check_load_overlaps();
// Defines the .startof.NAME and .sizeof.NAME symbols that are referenced.
void set_startof_symbols();

uint32_t lang_size_sections_1(stmt_list *list, output_section_statement *os, fill_pattern *fill,
                              uint32_t dot, bool *relax_flag, bool check_regions);
uint32_t lang_do_assignments_1(stmt_list *list, output_section_statement *os, uint32_t dot);
