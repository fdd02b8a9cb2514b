#pragma once
// The record handed to every link operation of the object layer, and the table
// of callbacks through which the object layer reports link events back to the
// front end. The object layer includes this header, so it names front-end and
// object-layer records only by forward declaration.

#include <cstdint>

struct kest;
struct kest_section;
struct kest_hash_table;
struct link_hash_table;
struct link_hash_entry;
struct dynamic_list;
struct link_context;

// Undefined-symbol report policies (`undefined_in_objects`,
// `undefined_in_shared_libs`) and the running report method of the options.
enum : int {
  REPORT_UNSET = 0,
  REPORT_IGNORE = 1,
  REPORT_WARN = 2,
  REPORT_ERROR = 3,
};

// `strip_mode`.
enum : int {
  STRIP_NONE = 0,
  STRIP_DEBUGGER = 1, // -S
  STRIP_SOME = 2,     // --retain-symbols-file
  STRIP_ALL = 3,      // -s
};

// `discard_mode`.
enum : int {
  DISCARD_SEC_MERGE = 0, // temporary symbols of merged sections (default)
  DISCARD_NONE = 1,      // --discard-none
  DISCARD_TEMPORARY = 2, // -X
  DISCARD_ALL = 3,       // -x
};

// One name in a singly linked list of names (`gc_roots`).
struct link_name_list {
  link_name_list *next;
  const char *name;
};

// The fifteen link events, in slot order. Every operation that answers
// returns true when the link should go on. Addresses, values and sizes are
// 32-bit; the relocation code of `add_to_set` is a KEST_RELOC_* value and the
// symbol types of `multiple_common` are link_hash_entry types (LH_*).
struct link_callbacks {
  // 0: the archive member `member` is loaded because of `symbol_name`; a
  // plugin may hand back a replacement handle through `replacement`.
  bool (*add_archive_element)(link_context *ctx, kest *member, const char *symbol_name,
                              kest **replacement);
  // 1
  bool (*multiple_definition)(link_context *ctx, const char *name, kest *old_file,
                              kest_section *old_section, uint32_t old_value, kest *new_file,
                              kest_section *new_section, uint32_t new_value);
  // 2
  bool (*multiple_common)(link_context *ctx, const char *name, kest *old_file, int old_type,
                          uint32_t old_size, kest *new_file, int new_type, uint32_t new_size);
  // 3
  bool (*add_to_set)(link_context *ctx, link_hash_entry *set, int reloc_code, kest *file,
                     kest_section *section, uint32_t value);
  // 4
  bool (*constructor)(link_context *ctx, bool is_constructor, const char *name, kest *file,
                      kest_section *section, uint32_t value);
  // 5
  bool (*warning)(link_context *ctx, const char *text, const char *symbol_name, kest *file,
                  kest_section *section, uint32_t address);
  // 6
  bool (*undefined_symbol)(link_context *ctx, const char *name, kest *file, kest_section *section,
                           uint32_t address, bool is_error);
  // 7
  bool (*reloc_overflow)(link_context *ctx, link_hash_entry *entry, const char *name,
                         const char *reloc_name, uint32_t addend, kest *file, kest_section *section,
                         uint32_t address);
  // 8
  bool (*reloc_dangerous)(link_context *ctx, const char *message, kest *file, kest_section *section,
                          uint32_t address);
  // 9
  bool (*unattached_reloc)(link_context *ctx, const char *name, kest *file, kest_section *section,
                           uint32_t address);
  // 10: with a null name, `value` is an as-needed event code.
  bool (*notice)(link_context *ctx, const char *name, kest *file, kest_section *section,
                 uint32_t value);
  // 11-13: the formatter's error, info and map channels.
  void (*report_error)(const char *format, ...);
  void (*report_info)(const char *format, ...);
  void (*report_map)(const char *format, ...);
  // 14: must `current` start a new segment after `previous`?
  bool (*segment_break_hook)(kest *file, kest_section *current, kest_section *previous,
                             bool new_segment);
};

// As-needed event codes passed to `notice` with a null name.
enum : uint32_t {
  NOTICE_AS_NEEDED_SAVE = 0,   // before an as-needed library is loaded
  NOTICE_AS_NEEDED_DROP = 1,   // it was not needed: forget what it added
  NOTICE_AS_NEEDED_RETAIN = 2, // it was needed: keep what it added
};

struct link_context {
  // First flag word, from the lowest bit.
  uint32_t emit_relocatable : 1;
  uint32_t keep_relocs_in_output : 1;
  uint32_t task_level_link : 1;
  uint32_t build_shared : 1;
  uint32_t bind_locally : 1;
  uint32_t export_all_dynamic : 1;
  uint32_t unused_flag_6 : 1;
  uint32_t native_format_compat : 1;
  uint32_t optimize_output : 1;
  uint32_t permit_multiple_defs : 1;
  uint32_t permit_undefined_version : 1;
  uint32_t make_default_symver : 1;
  uint32_t make_default_imported_symver : 1;
  uint32_t keep_memory_cache : 1;
  uint32_t report_all_notices : 1;
  uint32_t suppress_copy_relocs : 1;
  uint32_t use_new_dtags : 1;
  uint32_t combine_dyn_relocs : 1;
  uint32_t make_eh_frame_hdr : 1;
  uint32_t strip_discarded_syms : 1;
  uint32_t build_pie : 1;
  uint32_t build_executable : 1;
  uint32_t stack_exec_required : 1;
  uint32_t stack_noexec_required : 1;
  uint32_t make_relro : 1;
  uint32_t warn_textrel : 1;
  uint32_t warn_alt_machine : 1;
  uint32_t remove_unused_sections : 1;
  uint32_t list_removed_sections : 1;
  uint32_t want_sysv_hash : 1;
  uint32_t want_kiv_hash : 1;
  uint32_t low_memory_mode : 1;

  // Second flag word.
  uint32_t dynamic_list_data_syms : 1;
  uint32_t dynamic_list_in_use : 1;
  uint32_t unused_flags_2 : 30;

  const char *build_id_style;
  int undefined_in_objects;     // REPORT_*
  int undefined_in_shared_libs; // REPORT_*
  int strip_mode;               // STRIP_*
  int discard_mode;             // DISCARD_*
  char path_separator;
  const link_callbacks *callback_table;
  link_hash_table *symbol_table;
  kest_hash_table *keep_symbols;
  kest_hash_table *traced_symbols;
  kest_hash_table *wrapped_symbols;
  kest *output_file;
  kest *input_files;       // every input handle in the order opened
  kest **input_files_tail; // address of the last link field
  kest_section *object_symbols_section;
  link_name_list *gc_roots;
  const char *init_symbol_name;
  const char *fini_symbol_name;
  int relax_pass_count;
  int relax_pass_now;
  uint32_t reserved_dynamic_tags;
  uint32_t dt_flags_value;
  uint32_t dt_flags_1_value;
  uint32_t relro_begin_addr;
  uint32_t relro_end_addr;
  dynamic_list *dynamic_list_tree;

  // Settings that compiler drivers pass beyond the classic set.
  uint32_t no_dynamic_linker : 1;       // an executable without .interp (static PIE)
  uint32_t text_relocs_are_errors : 1;  // -z text
  uint32_t compress_debug_sections : 1; // write .debug_* sections zlib-compressed
  uint32_t separate_code : 1;           // code in page-aligned segments of its own
  uint32_t pack_relative_relocs : 1;    // relative relocations packed into DT_RELR
  uint32_t max_page_size;               // segment alignment; 0: the target's
  uint32_t stack_size;                  // PT_GNU_STACK size; 0: none asked for
};

// The one process-wide instance, owned by the driver.
extern link_context link_info;
