#pragma once
// Emulations: the fixed table of operations through which the generic front
// end asks about everything that depends on the output format and the host
// (built-in scripts, library opening, orphan placement, option extensions).
// An empty slot means "nothing to do"; the dispatch helpers below skip it.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <getopt.h>

struct kest;
struct input_statement;
struct output_section_statement;
struct orphan_place;
struct statement;
struct kest_section;
struct search_dir;
struct version_pattern;

struct emulation_ops {
  void (*prepare_parse)();                  // before-parse hook
  void (*syslib_command)(const char *name); // SYSLIB
  void (*hll_command)(const char *name);    // HLL (name may be null)
  void (*finish_parse)();                   // after-parse hook
  void (*inputs_opened)();                  // after-open hook
  void (*addresses_assigned)();             // after-allocation hook
  void (*apply_output_arch)();              // set-output-architecture hook
  const char *(*pick_default_target)();     // choose-target hook
  void (*prepare_allocation)();             // before-allocation hook
  // get-script hook: the text of a built-in script, or (with *names_file
  // set to 1) the name of a script file.
  const char *(*builtin_script)(int *names_file);
  const char *name;
  const char *target_vector_name;
  void (*finish_link)();            // finish hook
  void (*make_output_statements)(); // create-output-section-statements hook
  bool (*open_shared_library)(const char *arch, search_dir *dir, input_statement *statement);
  output_section_statement *(*orphan_placement)(kest_section *section, const char *name,
                                                int constraint);
  void (*define_symbols)(); // set-symbols hook
  // argument-parser hook: true when it consumed the argument at optind.
  bool (*own_arguments)(int argc, char **argv);
  // add-options hook: appends to the short-option string and the main
  // long-option table before parsing.
  void (*extend_options)(std::string &short_options, std::vector<struct option> &long_options);
  // option-handler hook, called first for every recognised option; true
  // means the option was handled and the generic handling is skipped.
  bool (*handle_emulation_option)(int value_code, const char *argument);
  bool (*unclaimed_file)(input_statement *statement);
  void (*option_help)(FILE *stream);
  bool (*known_file)(input_statement *statement); // recognised-file hook
  bool (*extra_library_search)(input_statement *statement);
  version_pattern *(*version_pattern_hook)(version_pattern *pattern);
};

// Value codes of the emulation's long options (above every generic code).
enum : int {
  EMUL_OPTION_BUILD_ID = 400,
  EMUL_OPTION_AUDIT,
  EMUL_OPTION_DEPAUDIT, // also -P
  EMUL_OPTION_DISABLE_NEW_DTAGS,
  EMUL_OPTION_ENABLE_NEW_DTAGS,
  EMUL_OPTION_EH_FRAME_HDR,
  EMUL_OPTION_EXCLUDE_LIBS,
  EMUL_OPTION_HASH_STYLE,
  EMUL_OPTION_BGROUP,
};

// The emulations this program carries, in table order.
extern const emulation_ops elf_i386_emulation;
extern const emulation_ops *const emulation_table[];
extern const int emulation_count;

// The emulation chosen at start-up (the driver sets it; defaults to the
// first table entry).
extern const emulation_ops *current_emulation;

// The table entry of that exact name, or null.
const emulation_ops *find_emulation(const char *name);

// Generic behaviours used by the table slots marked "generic" and by the
// i386 emulation at the end of its own hooks.
void generic_syslib_command(const char *name);
void generic_hll_command(const char *name);
void generic_finish_parse();
void generic_apply_output_arch();
const char *generic_pick_default_target();
void generic_finish_link();
// The default before-allocation step: empty output sections are stripped
// unless the link is relocatable.
void generic_before_allocation();
// The default after-allocation step: the relaxation loop.
void generic_after_allocation();

// Dispatch helpers: call the current emulation's slot, or do nothing (and
// answer false / null) when the slot is empty.
void emul_prepare_parse();
void emul_finish_parse();
void emul_inputs_opened();
void emul_prepare_allocation();
void emul_addresses_assigned();
void emul_finish_link();
void emul_apply_output_arch();
void emul_define_symbols();
void emul_make_output_statements();
const char *emul_builtin_script(int *names_file);
bool emul_open_shared_library(const char *arch, search_dir *dir, input_statement *statement);
output_section_statement *emul_orphan_placement(kest_section *section, const char *name,
                                                int constraint);
bool emul_unclaimed_file(input_statement *statement);
bool emul_known_file(input_statement *statement);
bool emul_extra_library_search(input_statement *statement);
version_pattern *emul_version_pattern(version_pattern *pattern);

// The built-in scripts of the i386 emulation. The choice depends only on
// the output kind, so it is exposed as a pure function for the driver's
// tests and for --verbose.
struct builtin_script_request {
  bool relocatable; // -r, -Ur
  bool build_ctor_tables;
  bool text_readonly;
  bool demand_paged;
  bool pie;
  bool shared;
  bool combine_dyn_relocs;
  bool relro;
  bool bind_now; // DF_BIND_NOW in the DT_FLAGS value
};
// 1..13, in the order of the selection table.
int elf_i386_script_number(const builtin_script_request &request);
// With `separate_code`, a demand-paged image's code starts and ends on page
// boundaries, so that no page holds both code and headers or data (the
// scripts 5 to 13).
const char *elf_i386_script_text(int number, bool separate_code = false);

// Emulation-wide state that the option handler fills.
extern std::string elf_i386_audit_list;
extern std::string elf_i386_depaudit_list;

// ---------------------------------------------------------------------------
// Orphan placement.

// Where orphans of one kind go: `orphan_place`, declared with
// add_orphan_section in vek/veklang.h.

// The destinations of the i386 ELF emulation, in table order.
enum orphan_destination : int {
  ORPHAN_TEXT = 0,
  ORPHAN_RODATA,
  ORPHAN_DATA,
  ORPHAN_BSS,
  ORPHAN_REL,
  ORPHAN_INTERP,
  ORPHAN_SDATA,
  ORPHAN_NONALLOC,
  ORPHAN_DESTINATIONS,
  ORPHAN_NONE = -1,
};
extern orphan_place elf_i386_orphan_places[ORPHAN_DESTINATIONS];
// Forgets the cached statements and positions (a new link, or tests).
void elf_i386_reset_orphan_places();

// The destination an orphan of these flags goes to. `elf_type` is the ELF
// section type for a section of an ELF file, -1 otherwise (then `name`
// decides notes and relocation sections).
orphan_destination elf_i386_orphan_destination(uint32_t flags, int64_t elf_type, const char *name);

// Match-by-type predicate: false when both sections come from ELF files and
// their ELF types differ (an output section whose type is not settled yet,
// SHT_NULL, matches every orphan).
bool elf_i386_same_elf_type(const kest_section *orphan, const kest_section *output);
// The last output section statement (after the first, "*ABS*") whose flags
// are closest to the orphan's; an exact match is also stored in
// *exact_out. `match` may be null.
output_section_statement *
closest_statement_by_flags(kest_section *section, output_section_statement **exact_out,
                           bool (*match)(const kest_section *orphan, const kest_section *output));
// Where an orphan relocation section goes (`dyn_reloc`: placed under the
// combined dynamic relocation name).
output_section_statement *elf_i386_rel_statement(const char *own_name, bool dyn_reloc);

// Section types of clang's address-significance tables: their symbol
// indices mean nothing after a link, so such orphans are dropped.
constexpr uint32_t SHT_LLVM_ADDRSIG_TYPE = 0x6fff4c03;

// ---------------------------------------------------------------------------
// The build-id note.

struct build_id_request {
  const char *style;     // "md5", "sha1", "uuid" or "0x..." hex
  kest_section *section; // the .note.kiv.build-id section, in an input
};
extern build_id_request elf_i386_build_id;

// Size of the whole note for a style (16 bytes of header plus the
// descriptor), or 0 when the style is not valid.
uint32_t elf_i386_build_id_note_size(const char *style);
// Value of one hex digit; any other character is an internal error.
int read_hex(char c);
// The after-write hook of the ELF output: fills and writes the note once
// every other byte of the output is in place. The md5 and sha1 digests
// cover the whole output file as written, the note's descriptor taken as
// zeros.
bool kvekelf_i386_write_build_id_section(kest *output);
