#pragma once
// The driver: process start-up and shutdown, the front end's settings record
// and the link callbacks installed in the link context.

#include <cstdint>
#include <cstdio>

#include "kest/linkinfo.h"

// `common_sort_order`.
enum : int { SORT_COMMON_NONE = 0, SORT_COMMON_ASCENDING = 1, SORT_COMMON_DESCENDING = 2 };
// `input_endian`.
enum : int { ENDIAN_ANY = 0, ENDIAN_BIG = 1, ENDIAN_LITTLE = 2 };
// `symbolic_mode`.
enum : int { SYMBOLIC_UNSET = 0, SYMBOLIC_ALL = 1, SYMBOLIC_FUNCTIONS = 2 };
// `dynamic_list_mode`.
enum : int { DYNAMIC_LIST_UNSET = 0, DYNAMIC_LIST_DATA = 1, DYNAMIC_LIST_EXPLICIT = 2 };
// `section_sort_order`.
enum : int { SORT_SECTION_NONE = 0, SORT_SECTION_NAME = 1, SORT_SECTION_ALIGNMENT = 2 };
// `parser_mode`: what the next parse reads.
enum : int {
  PARSE_LINKER_SCRIPT = 1,
  PARSE_MRI_SCRIPT = 2,
  PARSE_VERSION_SCRIPT = 3,
  PARSE_DYNAMIC_LIST = 4,
  PARSE_DEFSYM = 5,
};

// The front end's own settings, filled by the options, the driver and the
// emulation. Zero-initialised except for the defaults written here.
struct vek_config {
  const char *program_name = nullptr; // argv[0]
  const char *sysroot = "";
  const char *sysroot_prefix = nullptr;
  int sysroot_prefix_len = -1;
  const char *emulation_name = "elf_i386";
  const char *default_target_name = nullptr;
  const char *output_file_name = "a.out"; // null once the output is safely closed
  int trace_inputs = 0;
  int trace_search = 0;
  int version_was_printed = 0;
  int demangle_names = 1;
  int has_input_files = 0;
  int link_ok = 1;
  int produce_output_despite_errors = 0;
  int demand_paged_output = 1;
  int search_shared_libs = 0;
  int shared_libs_supported = 0;
  int build_ctor_tables = 1;
  int warn_on_constructors = 0;
  int warn_on_common = 0;
  int warn_undefined_once = 0;
  int warn_on_multiple_gp = 0;
  int warn_on_section_align = 0;
  int warnings_are_errors = 0;
  int common_sort_order = SORT_COMMON_NONE;
  int text_readonly = 1;
  int print_stats = 0;
  int keep_orphans_unique = 0;
  int only_command_line_dirs = 0;
  char rpath_separator = ':';
  const char *map_file_name = nullptr;
  FILE *map_stream = nullptr;
  int map_replacement_slot = 0; // the map's temporary file (support/replace.h)
  uint32_t split_reloc_limit = UINT32_MAX;
  uint32_t split_size_limit = UINT32_MAX;
  uint32_t hash_size_hint = 0;
  uint32_t max_page_size = 0;
  uint32_t common_page_size = 0;
  int define_commons = 0;
  int no_define_commons = 0;
  int relax_state = -1; // -1 off by default, 0 on, 1 off by request
  int embed_relocs = 0;
  int add_exe_suffix = 0;
  int want_cref = 0;
  int warn_arch_mismatch = 1;
  int warn_incompatible_lib = 1;
  signed char check_overlaps = -1;
  int accept_unknown_arch = 0;
  int input_endian = ENDIAN_ANY;
  int symbolic_mode = SYMBOLIC_UNSET;
  int dynamic_list_mode = DYNAMIC_LIST_UNSET;
  const char *interp_path = nullptr;
  const char *shared_name = nullptr;
  char *run_path = nullptr;  // accumulated -rpath list
  char *link_path = nullptr; // accumulated -rpath-link list
  const char *filter_lib = nullptr;
  const char **aux_filter_libs = nullptr; // null-terminated
  const char *exports_version = nullptr;
  const char *default_script_file = nullptr;
  int include_whole_archives = 0;
  int copy_needed_entries = 1;
  int needed_only_if_used = 0;
  int section_sort_order = SORT_SECTION_NONE;
  uint32_t small_data_size = 8;
  int overflow_report_limit = 10;
  FILE *script_stream = nullptr;
  FILE *previous_script_stream = nullptr;
  int parser_mode = 0; // PARSE_*
  const char *lex_string = nullptr;
  int parsing_defsym = 0;
  int lazy_objects = 0;                  // --start-lib in effect
  const char *dependency_file = nullptr; // --dependency-file
  uint32_t thread_count = 0;             // --threads; 0: the default (support/threads.h)
};

// The two process-wide settings records.
extern vek_config config;
// `link_info` (the link context) is declared in kest/linkinfo.h.

// The front end's implementation of the link callbacks.
extern const link_callbacks vek_link_callbacks;

// The program's entry operation; never returns (the int keeps `return
// vek_run(...)` in main well-formed).
[[noreturn]] int vek_run(int argc, char **argv);

// Puts `config` and `link_info` back to their start-up defaults (the
// callback table installed, demangling unless PLYX_NO_DEMANGLE is set).
void set_default_settings();

// Settles the output kind once the options are read: -r with -shared is
// fatal, -Bsymbolic applies to shared output only, -F and -f need -shared,
// and -r turns -s into stripping debugging symbols and discarding locals.
void check_output_kind();

// Takes the sysroot from the first --sysroot= argument.
void set_sysroot(int argc, char **argv);

// Selects the emulation by name (a leading "kvek" is dropped); an unknown
// name is fatal and lists the supported emulations.
void choose_emulation(const char *name);

// Prints "KIV vek <version> (compatible with GNU linkers)"; mode bit 0 adds the supported
// emulations, bit 1 the notice.
void print_version(int mode);
// Ends the run with a fatal message when what was printed on standard
// output (help, version, listings) did not all reach it.
void finish_standard_output();

// The exit hook: removes the temporary files of the output, map and copy
// that this run did not finish; older files of their names stay as they were.
void remove_output_on_exit();

// --force-exe-suffix: copies `from` to `to` in blocks, under a temporary
// name renamed over `to` when complete. A failed open, short write or failed
// close fails the link and leaves an older `to` as it was. Returns true when
// the copy was made.
bool copy_output_file(const char *from, const char *to);

// --wrap, -y and --retain-symbols-file: the symbol tables the object layer
// consults.
void add_wrap_symbol(const char *name);
void add_traced_symbol(const char *name);
void read_keep_file(const char *path);

// Refuses (fatally) to create the output `output_name` when it is the same
// file (device and inode) as one of the named inputs, so that an input is
// never overwritten or removed. Inputs opened later (through scripts or
// library search) must be checked by whoever opens them.
void check_output_not_input(const char *output_name);

// The link callbacks themselves, installed through vek_link_callbacks.
namespace vek_callbacks {
bool add_archive_element(link_context *context, kest *member, const char *symbol_name,
                         kest **replacement);
bool multiple_definition(link_context *context, const char *name, kest *old_file,
                         kest_section *old_section, uint32_t old_value, kest *new_file,
                         kest_section *new_section, uint32_t new_value);
bool multiple_common(link_context *context, const char *name, kest *old_file, int old_type,
                     uint32_t old_size, kest *new_file, int new_type, uint32_t new_size);
bool add_to_set(link_context *context, link_hash_entry *set, int reloc, kest *file,
                kest_section *section, uint32_t value);
bool constructor(link_context *context, bool is_constructor, const char *name, kest *file,
                 kest_section *section, uint32_t value);
bool warning(link_context *context, const char *text, const char *symbol_name, kest *file,
             kest_section *section, uint32_t address);
bool undefined_symbol(link_context *context, const char *name, kest *file, kest_section *section,
                      uint32_t address, bool is_error);
bool reloc_overflow(link_context *context, link_hash_entry *entry, const char *name,
                    const char *reloc_name, uint32_t addend, kest *file, kest_section *section,
                    uint32_t address);
bool reloc_dangerous(link_context *context, const char *message, kest *file, kest_section *section,
                     uint32_t address);
bool unattached_reloc(link_context *context, const char *name, kest *file, kest_section *section,
                      uint32_t address);
bool notice(link_context *context, const char *name, kest *file, kest_section *section,
            uint32_t value);
bool segment_break_hook(kest *file, kest_section *current, kest_section *previous,
                        bool new_segment);
// Forgets the repeat count, the --warn-once table and the map header mark
// (for tests).
void reset_callback_state();
} // namespace vek_callbacks
