// The ELF flavour of the global symbol table and the addition of ELF inputs
// (relocatable objects, shared objects and archives of them) to a link.
//
// Every ELF symbol still enters the table through the generic state machine
// (_kest_generic_link_add_one_symbol); before it does, the rules here decide
// how a shared definition and a regular one combine, apply symbol versions
// ("name@version", "name@@version"), keep the per-symbol ELF facts (size,
// type, visibility, dynamic index), record the DT_NEEDED names and decide
// which symbols become dynamic.  Regular inputs of the output's own back end
// have their relocations scanned from here.
#ifndef KEST_ELFLINK_H
#define KEST_ELFLINK_H

#include <cstdint>

#include "kest/elf.h"
#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

struct elf_strtab;
struct version_node;
struct elf_vtable_usage;
struct elf_link_table;

// ---------------------------------------------------------------------------
// Entries.

// The ELF extension of link_hash_entry.  Back ends extend it further (the
// i386 entry starts with one of these).
struct elf_link_entry {
  link_hash_entry root;
  // Index in the output .symtab; -1 until written, -2 when an emitted
  // relocation refers to it (written even when stripping).
  int32_t output_index;
  // Index in .dynsym; -1 while the symbol is not dynamic.
  int32_t dynamic_index;
  // GOT / PLT bookkeeping: a reference count while relocations are
  // scanned, an offset after sizing, -1 for no entry.
  int32_t got_ref;
  int32_t plt_ref;
  uint32_t size;    // st_size of the definition; the size of a common
  uint8_t elf_type; // STT_*
  uint8_t st_other; // low two bits: visibility (STV_*)

  unsigned ref_by_regular : 1;        // referenced from a regular input
  unsigned def_by_regular : 1;        // defined by a regular input
  unsigned ref_by_shared : 1;         // referenced from (or visible to) a shared object
  unsigned def_by_shared : 1;         // defined by a shared object
  unsigned ref_by_regular_strong : 1; // a regular non-weak reference exists
  unsigned dynamic_fixed_up : 1;      // the back end's adjust-dynamic step ran
  unsigned copy_reloc_needed : 1;     // copied into .dynbss
  unsigned plt_needed : 1;            // calls go through a PLT entry
  unsigned not_from_elf : 1;          // never seen in an ELF symbol table
  unsigned version_hidden : 1;        // "name@version", not the default
  unsigned made_local : 1;            // forced to local binding
  unsigned listed_dynamic : 1;        // named in the dynamic list
  unsigned direct_ref : 1;            // referenced other than through the GOT
  unsigned shared_definition_seen : 1;
  unsigned weak_in_all_shared : 1; // every shared reference is weak
  unsigned address_taken : 1;      // pointer equality matters
  unsigned unique_binding : 1;     // STB_LOOS (10) binding

  // While building: the .dynstr string index (elf_strtab); an offset once
  // the dynamic string table is finalised.
  uint32_t dynstr_offset;
  union {
    // During symbol addition: for a weak data definition of a shared
    // object, the strong definition at the same place (and the link of the
    // pending list while unmatched).
    elf_link_entry *strong_alias;
    // From dynamic hash-table sizing on: the ELF hash of the name.
    uint32_t name_hash;
  };
  union {
    const elf_verdef *def;    // symbol of a shared object: its definition
    const version_node *node; // regular symbol: its version-script node
  } version_ref;
  elf_vtable_usage *vtable_usage; // kept by section garbage collection
};

inline elf_link_entry *elf_entry(link_hash_entry *entry) {
  return reinterpret_cast<elf_link_entry *>(entry);
}
inline uint32_t elf_visibility(const elf_link_entry *entry) {
  return entry->st_other & 3;
}
// A section dropped from the link, whose symbols no longer resolve: its
// output section is the absolute placeholder, and it is neither a merged
// section nor a symbols-only input (those keep their symbols).
inline bool elf_discarded_section(const kest_section *section) {
  return section && !kest_is_abs_section(section) && section->output_section == &kest_abs_section &&
         section->info_kind != SEC_INFO_MERGE && section->info_kind != SEC_INFO_JUST_SYMBOLS;
}

// Where input section `section` lands: its output section's address plus
// its offset there (the offset alone before it has an output section); 0
// for none and for the absolute section.
inline uint32_t elf_section_output_address(const kest_section *section) {
  if (!section || kest_is_abs_section(section)) return 0;
  return (section->output_section ? section->output_section->address : 0) + section->output_offset;
}

// Follows indirect and warning links to the entry that stands for itself.
elf_link_entry *elf_real_entry(elf_link_entry *entry);

// Entry constructor of ELF tables: output_index and dynamic_index -1, the
// table's initial GOT/PLT reference values, everything later zero and
// not_from_elf set.
kest_hash_entry *elf_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key);

// ---------------------------------------------------------------------------
// Back-end link operations.  A back end hands this constant record to
// elf_link_table_init; a null slot means the back end has no such step.

struct elf_link_backend {
  // The relocation scan of one input section (`relocs` holds the section's
  // reloc_count records).
  bool (*check_relocs)(kest *input, link_context *ctx, kest_section *section,
                       const elf_internal_rela *relocs);
  // Seen for each global symbol before it is added; may change the name,
  // flags, section and value, or drop the symbol by clearing *name.
  bool (*add_symbol_hook)(kest *input, link_context *ctx, const elf_sym *sym, const char **name,
                          uint32_t *flags, kest_section **section, uint32_t *value);
  // Visibility/attribute merge, run first by elf_merge_visibility.
  void (*merge_symbol_attribute)(elf_link_entry *entry, const elf_sym *sym, bool definition,
                                 bool from_shared);
  // Archive-map lookup (elf_archive_lookup when null).
  elf_link_entry *(*archive_symbol_lookup)(kest *input, link_context *ctx, const char *name);
  // Hide-symbol and copy-indirect-symbol operations (elf_hide_entry and
  // elf_copy_entry_refs when null).
  void (*hide_symbol)(link_context *ctx, elf_link_entry *entry, bool force_local);
  void (*copy_indirect_symbol)(link_context *ctx, elf_link_entry *target, elf_link_entry *source);
  // Creates the linker-made dynamic sections in `dynobj`.
  bool (*create_dynamic_sections)(kest *dynobj, link_context *ctx);
  // Sizes the back end's own linker-made sections (GOT, PLT, dynamic
  // relocations) once every input is in; called from the dynamic sizing.
  bool (*size_dynamic_sections)(kest *output, link_context *ctx);
  // Whether relocations of `input` can be processed for `output`; null
  // means when both have the same target vector.
  bool (*relocs_compatible)(const kest_target *input, const kest_target *output);
  uint32_t dynamic_entry_size; // bytes of one .dynamic entry (8 for i386)
  bool can_refcount;           // GOT/PLT references are counted
  bool collect;                // constructors gathered by name
};

// The record used by tables that are made without a back end of their own.
extern const elf_link_backend elf_default_link_backend;

// ---------------------------------------------------------------------------
// The ELF link table.

// One line of a needed or run-path list.
struct needed_entry {
  needed_entry *next;
  kest *by;         // the input that carried it
  const char *name; // a copy owned by that input
};

// A DT_NEEDED entry that the dynamic section must carry, in the order the
// shared objects were added.  `dynstr_index` holds one reference to the name
// in the dynamic string table.
struct elf_dt_needed {
  elf_dt_needed *next;
  kest *by;
  const char *name;
  int64_t dynstr_index;
};

// An input that was added and kept.
struct elf_loaded_input {
  elf_loaded_input *next;
  kest *input;
};

struct elf_link_table {
  link_hash_table root; // table_kind is LINK_TABLE_ELF
  int32_t target_id;    // back end that made the table (i386: 9)
  bool dynamic_sections_created;
  bool relocatable_executable; // symbols stay dynamic even when hidden
  kest *dynobj;                // owner of every linker-created dynamic section
  int32_t init_got_ref;        // got_ref of a new entry: 0 when counting, else -1
  int32_t init_plt_ref;
  int32_t init_got_offset; // -1: no entry once sized
  int32_t init_plt_offset;
  uint32_t dynsym_count; // dynamic symbols so far; starts at 1
  elf_strtab *dynstr;    // made on first use
  needed_entry *needed_list;
  needed_entry *runpath_list;
  elf_loaded_input *loaded_list;
  elf_dt_needed *dt_needed_list;
  elf_link_entry *got_symbol; // _GLOBAL_OFFSET_TABLE_
  elf_link_entry *plt_symbol; // _PROCEDURE_LINKAGE_TABLE_
  kest_section *got_section;
  kest_section *gotplt_section;
  kest_section *relgot_section;
  kest_section *plt_section;
  kest_section *relplt_section;
  kest_section *igotplt_section;
  kest_section *iplt_section;
  kest_section *reliplt_section;
  kest_section *relifunc_section;
  uint32_t bucket_count; // buckets of .hash
  kest_section *text_index_section;
  kest_section *data_index_section;
  kest_section *tls_section; // first thread-local output section
  uint32_t tls_size;
  void *merge_info;    // mergeable sections
  void *stab_info;     // stabs merging
  void *eh_frame_info; // exception frames
  const elf_link_backend *backend;
  // While an as-needed shared object is provisional, names added to dynstr
  // are copied: the object may leave the link and take its strings along.
  bool copy_dynamic_names;
};

// The context's table when it is an ELF table, else none.
inline elf_link_table *elf_hash_table(const link_context *ctx) {
  link_hash_table *table = ctx ? ctx->symbol_table : nullptr;
  return table && table->table_kind == LINK_TABLE_ELF ? reinterpret_cast<elf_link_table *>(table)
                                                      : nullptr;
}
inline bool is_elf_hash_table(const link_hash_table *table) {
  return table && table->table_kind == LINK_TABLE_ELF;
}

// Initialises a table a back end has allocated (zeroed): the generic part,
// `target_id`, initial reference values from the back end's can_refcount,
// dynsym_count 1.  `backend` none means elf_default_link_backend.
bool elf_link_table_init(elf_link_table *table, kest *output, kest_hash_new_entry_fn constructor,
                         uint32_t entry_size, int32_t target_id, const elf_link_backend *backend);
// The create_link_table slot of ELF targets without a table of their own;
// target_id comes from the output's back-end record.
link_hash_table *elf_link_table_create(kest *output);
// Frees a table made by elf_link_table_create (and its dynstr).
void elf_link_table_free(link_hash_table *table);

// ---------------------------------------------------------------------------
// Per-input link data (the handle's elf_file_data::link_data).

enum : uint32_t {
  LIB_AS_NEEDED = 1,      // named under --as-needed
  LIB_FROM_DT_NEEDED = 2, // opened because another shared object needs it
  LIB_NO_ADD_NEEDED = 4,
  LIB_NO_NEEDED = 8, // no DT_NEEDED may be added for it
};

struct elf_input_link_data {
  // One entry per global symbol of the symbol table, in table order (null
  // for skipped symbols); global symbol index i maps to sym_hashes[i -
  // first_global].
  elf_link_entry **sym_hashes;
  uint32_t sym_hash_count;
  uint32_t first_global; // symbol index of sym_hashes[0]
  const char *needed_name;
  const char *audit_name;
  uint32_t needed_class; // LIB_*
};

// The input's link data, created zeroed on its arena on first call; none
// for a handle that is not ELF (or on allocation failure).
elf_input_link_data *elf_link_data(kest *input);
// The entry of global symbol `symbol_index` of `input`, or none.
elf_link_entry *elf_global_entry(kest *input, uint32_t symbol_index);

// The DT_NEEDED names of a shared object's .dynamic section, in order, as
// needed_entry records on its arena (by = the file).  *list is none for a
// file that is not an ELF object or has no such names; false when the
// section or a name cannot be read.
bool kest_elf_get_kest_needed_list(kest *file, needed_entry **list);

// ---------------------------------------------------------------------------
// Symbol addition.

// The add_symbols slot of the ELF targets: objects go to
// elf_link_add_object_symbols, archives to elf_link_add_archive_members.
bool elf_link_add_symbols(kest *input, link_context *ctx);
bool elf_link_add_object_symbols(kest *input, link_context *ctx);
bool elf_link_add_archive_members(kest *archive, link_context *ctx);

// The just_symbols slot: the sections of a --just-symbols input stay where
// that file put them and none is output, so its symbols come out absolute
// at their own addresses and its relocations are never scanned; the
// handle is marked, so that it never holds the link's own sections.
void elf_just_symbols(kest *input, link_context *ctx);

// The answer of elf_archive_lookup when memory runs out.
elf_link_entry *const ELF_LOOKUP_FAILED = reinterpret_cast<elf_link_entry *>(uintptr_t(-1));
elf_link_entry *elf_archive_lookup(kest *input, link_context *ctx, const char *name);

// Decides how an incoming symbol combines with its existing entry before
// the generic state machine sees it.  `old_alignment` none means the call
// comes from the creation of version aliases.  `key` (may be none): the
// name hashed beforehand with hash_key_of or a kest_hash_state.  False on
// failure.
bool elf_merge_incoming_symbol(kest *input, link_context *ctx, const char *name, const elf_sym *sym,
                               kest_section **section, uint32_t *value, uint32_t *old_alignment,
                               elf_link_entry **entry, bool *skip, bool *override,
                               bool *type_change_ok, bool *size_change_ok,
                               const kest_hash_key *key = nullptr);

bool elf_export_dynamic_symbol(link_context *ctx, elf_link_entry *entry);
void elf_hide_entry(link_context *ctx, elf_link_entry *entry, bool force_local);
// Hides `entry` with the back end's hide-symbol operation, or with
// elf_hide_entry when the back end has none.
void elf_hide_symbol(link_context *ctx, elf_link_entry *entry, bool force_local);
void elf_copy_entry_refs(link_context *ctx, elf_link_entry *target, elf_link_entry *source);
// -1 on failure, 1 when `soname` is already named by a DT_NEEDED entry, 0
// otherwise.
int elf_add_needed_entry(kest *input, link_context *ctx, const char *soname, bool add);
void elf_mark_listed_dynamic(link_context *ctx, elf_link_entry *entry, const elf_sym *sym);
void elf_merge_visibility(kest *input, link_context *ctx, elf_link_entry *entry, const elf_sym *sym,
                          bool definition, bool from_shared);

// Called for every symbol a script assigns; `provide` for PROVIDE and
// PROVIDE_HIDDEN, `hidden` for PROVIDE_HIDDEN.
// A script assignment that copies a symbol (`bar = foo;`) gives the copy
// the ELF type of the original, so that a function stays a function.
void elf_copy_symbol_type(kest *output, link_hash_entry *from, link_hash_entry *to);

bool kest_elf_record_link_assignment(kest *output, link_context *ctx, const char *name,
                                     bool provide, bool hidden);

// Whether references to `entry` (none: a local symbol) resolve inside the
// output.
bool elf_symbol_binds_locally(const elf_link_entry *entry, const link_context *ctx,
                              bool protected_functions_local);
// -Bsymbolic or a dynamic list that does not name the entry.
bool elf_symbolic_binding(const elf_link_entry *entry, const link_context *ctx);

// The input section's relocations for the link: cached ones, or read into
// a buffer (on the input's arena with `keep`, else on the heap, released
// by the caller with free() unless it is the section's cache).  None with
// the error code set on failure, or none with KERR_NONE when the section
// has no relocations.
elf_internal_rela *elf_read_link_relocs(kest *input, kest_section *section, bool keep);
// Work ahead (kest_working_ahead) on a freshly recognised object: the
// relocations of its loaded sections read and kept as the scan keeps them.
void elf_read_relocs_ahead(kest *input);

#endif
