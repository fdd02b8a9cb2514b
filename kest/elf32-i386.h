// The i386 ELF back end. Relocation records for every i386 relocation type
// and the three ways of finding one (by ELF type number, by the object
// layer's relocation code and by name); the i386 link table and entry; the
// relocation scan that symbol addition runs over every regular input; the
// allocation of GOT and PLT entries, copies and dynamic relocations;
// relocation processing for final and relocatable links; and the writing
// of PLT entries, GOT slots and dynamic relocation records.
#ifndef KEST_ELF32_I386_H
#define KEST_ELF32_I386_H

#include <cstdint>

#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/reloc.h"

// Number of records in the table (types 0-10, 14-23, 32-43, 250-251).
constexpr uint32_t I386_HOWTO_COUNT = 35;

// Virtual-table usage records for section garbage collection.
constexpr uint32_t R_386_KIV_VTINHERIT = 250;
constexpr uint32_t R_386_KIV_VTENTRY = 251;

// The symbol type of indirect functions (STT_LOOS).
constexpr uint8_t STT_KIV_IFUNC = 10;

// The target_id of i386 link tables and of the i386 back-end record.
constexpr int32_t I386_ELF_DATA = 9;

// The record for ELF relocation type `type`. An unknown type is reported as
// "%B: invalid relocation type %d" (when `input` is given) and answers the
// R_386_NONE record, so that the relocation acts as a no-op.
const reloc_howto *i386_howto_for_type(kest *input, uint32_t type);

// The record for type `type`, or none when the type has no record.
const reloc_howto *i386_howto_lookup(uint32_t type);

// Target-vector look-up by relocation code and by name (ignoring case).
const reloc_howto *i386_howto_for_code(kest *input, uint32_t code);
const reloc_howto *i386_howto_for_name(kest *input, const char *name);

// The relocation-info operation for both REL and RELA: the low 8 bits of
// r_info select the record.
bool i386_info_to_howto(kest *abfd, kest_reloc_entry *entry, const elf_internal_rela *rel);

// The i386 back-end record of "elf32-i386".
extern const elf_backend elf32_i386_backend;

// ---------------------------------------------------------------------------
// Link table and entries.

// What a symbol's GOT entry holds. Bit 2 marks the initial-exec family.
enum : uint8_t {
  GOTUSE_NONE = 0,
  GOTUSE_ADDRESS = 1,        // the symbol's address (R_386_GOT32, R_386_GOT32X)
  GOTUSE_DYN_PAIR = 2,       // general-dynamic (module, offset) pair
  GOTUSE_TP_OFFSET = 4,      // initial-exec, sign decided later
  GOTUSE_TP_OFFSET_POS = 5,  // initial-exec, positive offset
  GOTUSE_TP_OFFSET_NEG = 6,  // initial-exec, negated offset
  GOTUSE_TP_OFFSET_BOTH = 7, // both initial-exec forms: two words
  GOTUSE_DESCRIPTOR = 8,     // TLS descriptor only
  GOTUSE_PAIR_AND_DESCRIPTOR = 10,
};

// Dynamic relocations that one input section may need against one symbol
// (or against the local symbols of one section). Allocated on dynobj's
// arena (on the counting input's while there is no dynobj).
struct dynreloc_tally {
  dynreloc_tally *next;
  kest_section *section; // the input section that holds the relocations
  uint32_t count;        // dynamic relocations that may be needed
  uint32_t pc_count;     // how many of them come from R_386_PC32
};

struct i386_link_entry {
  elf_link_entry elf;
  dynreloc_tally *dyn_relocs;
  uint8_t tls_kind;    // GOTUSE_*
  int32_t tlsdesc_got; // descriptor pair offset in .got.plt, or -1
  // R_386_TLS_IE fields (absolute GOT addresses) of a position-independent
  // executable: they need relative relocations unless the accesses become
  // local exec, which sizing decides.
  dynreloc_tally *ie_relocs;
};

inline i386_link_entry *i386_entry(elf_link_entry *entry) {
  return reinterpret_cast<i386_link_entry *>(entry);
}

// Recently read local symbols of one input.
constexpr uint32_t I386_LOCAL_SYM_CACHE_SIZE = 32;
struct i386_local_sym_cache {
  kest *input;
  uint32_t indexes[I386_LOCAL_SYM_CACHE_SIZE];
  elf_sym symbols[I386_LOCAL_SYM_CACHE_SIZE];
};

// Per regular input: one zero-filled block of symtab sh_info x 9 bytes,
// made on first need: the local GOT reference counts (offsets once sized;
// bit 0 set when the entry has been written), the local TLS descriptor
// offsets and the local GOTUSE_* kinds.
struct i386_input_locals {
  kest *input;
  uint32_t count; // local symbols (sh_info of the symbol table)
  int32_t *got_refs;
  int32_t *tlsdesc_got;
  uint8_t *tls_kinds;
};

struct i386_link_table {
  elf_link_table elf;
  kest_section *dynbss_section;
  // Copies of read-only data, inside the relro segment (none without relro
  // or in shared outputs).
  kest_section *dynrelro_section;
  kest_section *relbss_section;
  // Reference count of the local-dynamic module GOT pair during the scan;
  // then its offset in .got or -1.
  int32_t tls_module_got;
  uint32_t tlsdesc_jump_table_size;
  i386_local_sym_cache local_sym_cache;
  elf_link_entry *tls_module_base;
  kest_hash_table local_ifunc_table;
  kest_section *vxworks_relplt2;
  bool is_vxworks;
  uint32_t next_tlsdesc_index;
  uint8_t plt0_pad_byte;
  // elf_i386_size_dynamic_sections has turned the GOT counts into offsets.
  bool got_sized;
  // Per-input local arrays, an open-addressed map keyed by the handle
  // (heap, owned by the table).
  i386_input_locals *input_locals;
  uint32_t input_locals_capacity; // a power of two, or 0
  uint32_t input_locals_count;
  // The inputs whose sections the scan gave tallies of dynamic relocations
  // against local symbols (heap, owned by the table; an input may repeat),
  // so that sizing visits only their sections.
  kest **local_dynrel_inputs;
  uint32_t local_dynrel_input_count;
  uint32_t local_dynrel_input_capacity;
};

// The context's table when it is an i386 table, else none.
i386_link_table *i386_hash_table(const link_context *ctx);

// The create_link_table slot of "elf32-i386": an ELF table of
// i386_link_entry with target_id 9, reference counting on, the link
// back end below, and the local indirect-function table.
link_hash_table *i386_link_table_create(kest *output);
void i386_link_table_free(link_hash_table *table);

// Entry constructor: the ELF entry, then dyn_relocs none, tls_kind
// GOTUSE_NONE, tlsdesc_got -1, ie_relocs none.
kest_hash_entry *i386_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key);

// The i386 link back end handed to elf_link_table_init: the relocation
// scan, the copy-references operation and reference counting.
extern const elf_link_backend elf32_i386_link_backend;

// The copy-references operation: `source`'s dynamic relocation tallies
// move to `target` (tallies of one section are added up), and its GOT kind
// goes along when `source` becomes an indirect link to `target`.
void i386_copy_entry_refs(link_context *ctx, elf_link_entry *target, elf_link_entry *source);

// The per-input local arrays of `input`, or none when the input has not
// needed them; `create` makes them (zero-filled) on first need.
i386_input_locals *i386_local_data(i386_link_table *htab, kest *input, bool create);

// ---------------------------------------------------------------------------
// Relocation scan, sizing and processing.

// The relocation scan of one input section (run by symbol addition): GOT
// and PLT reference counts, per-section dynamic relocation counts (their
// sections are made only in dynamic links), the GOT sections when a
// relocation needs them, and the thread-local GOT kinds of each symbol.
// Indirect-function relocations are refused with a message for now.
bool elf_i386_check_relocs(kest *input, link_context *ctx, kest_section *section,
                           const elf_internal_rela *relocs);

// Creates .got, .got.plt (with its 12-byte header) and .rel.got in
// `dynobj` when it has no linker-created .got yet, stores them in the link
// table and defines _GLOBAL_OFFSET_TABLE_ at the start of .got.plt.
bool elf_i386_create_got_sections(kest *dynobj, link_context *ctx);

// The back end's part of the dynamic sections: .plt, .rel.plt, the GOT
// sections, .dynbss and .rel.bss (kept in the link table). Called by symbol
// addition before the generic sections exist, it makes them first.
bool elf_i386_create_dynamic_sections(kest *dynobj, link_context *ctx);

// Decides how references to one dynamic symbol are served: a PLT entry
// for functions that shared objects define, a copy in .dynbss for
// variables that read-only sections of the executable refer to directly.
bool i386_adjust_dynamic_entry(link_context *ctx, elf_link_entry *entry);

// Writes an entry's PLT entry, GOT slot, their dynamic relocations and its
// copy relocation; adjusts the symbol record written for it (may be none).
bool elf_i386_finish_dynamic_symbol(kest *output, link_context *ctx, elf_link_entry *entry,
                                    elf_sym *sym);
// Fills the .dynamic values that depend on the PLT sections, PLT0 and the
// reserved words of .got.plt.
bool elf_i386_finish_dynamic_sections(kest *output, link_context *ctx);

// Decides PLT entries and copies of dynamic symbols, turns the GOT and PLT
// reference counts into offsets, sizes the linker-made sections (dynamic
// relocation sections included) and gives them zero-filled contents, and
// adds the back end's .dynamic entries. Runs after every input has been
// added and before addresses are assigned. Fails for a table that is
// not an i386 link's; a plain ELF table of an i386 link has nothing to size.
bool elf_i386_size_dynamic_sections(kest *output, link_context *ctx);

// Relocates one input section in `contents` (its whole contents). For a
// final link every relocation is computed and applied and static GOT
// entries are filled; for a relocatable link only section-symbol addends
// are adjusted and references to discarded sections neutralised; a
// relocation of a debugging section against a discarded section is then
// removed from `relocs` (reloc_count drops). `relocs` holds the section's
// reloc_count records, `local_syms` the input's first sh_info symbols and
// `local_sections` their sections (either may be none: they are then read
// from the input). A relocation whose field lies outside the section is an
// error, found before the contents are touched. Answers 1 on success, 0 on
// failure.
int elf_i386_relocate_section(kest *output, link_context *ctx, kest *input, kest_section *section,
                              uint8_t *contents, elf_internal_rela *relocs,
                              const elf_sym *local_syms, kest_section **local_sections);

// The garbage collector's sweep hook: a removed section takes back the
// GOT, PLT and module-pair counts and the dynamic relocation tallies that
// the scan made for its relocations.
bool elf_i386_gc_sweep_hook(kest *input, link_context *ctx, kest_section *section,
                            const elf_internal_rela *relocs);

// ---------------------------------------------------------------------------
// Thread-local storage.

// Decides whether a thread-local access of type *type (R_386_TLS_GD,
// R_386_TLS_LDM, the descriptor and initial-exec types) is rewritten to a
// cheaper model, and checks the instruction sequence around it byte by
// byte when it is. `contents` is none during the relocation scan (which
// only learns the target type; the bytes are read from the section) and
// the section's contents during relocation processing, which may go one
// step further with what sizing learned (`tls_kind`, the entry's dynamic
// index). `rel` and `relend` bound the section's relocations (the call of
// a general-dynamic or local-dynamic sequence is the next relocation). On
// success *type is the type to process; a sequence that does not fit
// fails with "%B: TLS transition from %s to %s against `%s' at 0x%lx in
// section `%A' failed".
bool elf_i386_check_tls_transition(link_context *ctx, kest *input, kest_section *section,
                                   const uint8_t *contents, const elf_shdr *symtab_hdr,
                                   uint32_t *type, uint8_t tls_kind, const elf_internal_rela *rel,
                                   const elf_internal_rela *relend, elf_link_entry *entry,
                                   uint32_t r_symndx);

// Defines _TLS_MODULE_BASE_ (when the link has a thread-local block and
// the symbol is referenced) as a hidden local symbol at the start of the
// block. Runs before the dynamic sections are sized.
bool i386_define_tls_module_base(kest *output, link_context *ctx);

// Appends one 8-byte Elf32_Rel record to `section` at its running record
// count (the section's reloc_count); running past the size is an internal
// consistency failure.
void elf_append_dynamic_reloc(kest_section *section, uint32_t r_offset, uint32_t r_info);

#endif
