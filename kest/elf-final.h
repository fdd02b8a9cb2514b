// The ELF final link: everything that is not a plain copy of a section.
// It counts the relocations the output will carry, lays out the file
// through the ELF writer, relocates every input section through the back
// end and writes it at its output offset, builds .symtab and .strtab (local
// symbols while the inputs are walked, forced-local globals, then the other
// globals), turns symbol-relative relocations of a relocatable output into
// final symbol indices, and leaves the dynamic tables to their own steps.
#ifndef KEST_ELF_FINAL_H
#define KEST_ELF_FINAL_H

#include <cstdint>
#include <vector>

#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linker.h"
#include "kest/linkinfo.h"

struct elf_strtab;

// Bits of the answer of the discarded-reference action.
enum : uint32_t {
  REPORT_DISCARDED = 1, // tell the user about the reference
  USE_KEPT_SECTION = 2, // redirect it to the kept duplicate
};

// Relocation classes used when dynamic relocations are sorted.
enum elf_reloc_class : uint32_t {
  RELOC_CLASS_NORMAL = 0,
  RELOC_CLASS_RELATIVE = 1,
  RELOC_CLASS_PLT = 2,
  RELOC_CLASS_COPY = 3,
};

// The operations of a back end that the final link uses.  Constant records;
// a null slot means the back end has no such step.
struct elf_final_backend {
  int32_t target_id; // the elf_backend target_id it belongs to
  // Relocates one input section in `contents`; 0 fails, 1 done, 2 done and
  // the relocations are to be emitted even in a final link.
  int (*relocate_section)(kest *output, link_context *ctx, kest *input, kest_section *section,
                          uint8_t *contents, elf_internal_rela *relocs, const elf_sym *local_syms,
                          kest_section **local_sections);
  // Appends the (already rewritten) records of one input relocation header
  // to an output relocation header.
  bool (*emit_relocs)(kest *output, kest_section *input_section, elf_shdr *input_rel_hdr,
                      const elf_internal_rela *relocs, uint32_t count, elf_link_entry **entries);
  uint32_t (*discarded_reference_action)(kest_section *section);
  bool (*is_local_label)(kest *input, const char *name);
  // Dynamic finishing; null until the dynamic-linking steps exist.
  bool (*finish_dynamic_symbol)(kest *output, link_context *ctx, elf_link_entry *entry,
                                elf_sym *sym);
  bool (*finish_dynamic_sections)(kest *output, link_context *ctx);
  elf_reloc_class (*reloc_type_class)(const elf_internal_rela *rel);
};

// The record for `output`'s back end (the generic one when it has none of
// its own).
const elf_final_backend *elf_final_backend_of(const kest *output);
extern const elf_final_backend elf_generic_final_backend;
extern const elf_final_backend elf_i386_final_backend;

// A relocation side of an output section while the final link writes it:
// the records written so far and one entry pointer per record (null when
// the record's symbol index is already final).
struct elf_output_reloc_buffer {
  uint8_t *records;
  elf_link_entry **entries;
  uint32_t count;    // written so far
  uint32_t capacity; // records the buffer holds
};

// A group section of a relocatable output whose member list is written
// once every symbol has its final index.
struct pending_group {
  kest_section *input_group;
  elf_link_entry *signature_entry; // a global signature, or none
  int32_t signature_index;         // a local signature's output index
};

// What lives for one call of elf_final_link.
struct final_link_state {
  link_context *ctx;
  kest *output;
  const elf_final_backend *backend;
  elf_strtab *symbol_strtab; // .strtab being built
  kest_section *dynsym_section;
  kest_section *hash_section;
  kest_section *versym_section;
  uint8_t *contents; // largest input section
  uint32_t contents_size;
  elf_internal_rela *relocs; // largest relocation count of any input section
  uint32_t relocs_capacity;
  elf_link_entry **reloc_entries; // per record of the current section, for emitted relocations
  uint32_t reloc_entries_capacity;
  elf_sym *local_syms; // largest local symbol count of any input
  int32_t *local_indexes;
  kest_section **local_sections;
  uint32_t locals_capacity;
  // The symbol buffer: every symbol of .symtab until the string table is
  // final (its offsets are known only then); st_name holds the string index.
  elf_sym *symbols;
  uint32_t symbol_capacity;
  uint32_t symbol_fill;
  uint32_t symbols_flushed; // symbols already written to the file
  uint32_t *shndx;          // extended section indexes (when more than 0xff00 sections)
  uint32_t shndx_capacity;
  struct pending_group *groups; // group sections of a relocatable output
  uint32_t group_count;
  uint32_t group_capacity;
  bool emit_relocs;             // relocatable output or --emit-relocs
  bool dynamic;                 // dynamic sections exist
  struct elf_ahead_plan *ahead; // sections relocated in parallel (kest/elf-final-ahead)
};

// Before the dynamic sections are sized: a reference to __ehdr_start that
// nothing defines is made hidden and local, since the final link defines it
// at the ELF header of this very output (every module has its own).
void elf_hide_file_header_symbol(link_context *ctx);

// The ELF vectors' final-link slot.
bool elf_final_link(kest *output, link_context *ctx);

// Symbols and relocated contents of one input (at most once per input).
bool elf_link_input_kest(final_link_state *state, kest *input);

// Whether the final link relocates and writes input section `s`.
bool elf_input_section_is_linked(const kest_section *s);
// Checks what the relocations of `s` refer to before it is relocated: a
// complex-relocation symbol is evaluated, a reference into a discarded
// section reported or redirected.  The state's local buffers hold the
// input's locals.
bool elf_check_reloc_targets(final_link_state *state, kest *input, kest_section *s,
                             elf_internal_rela *relocs);

// The parallel part of the final link (kest/elf-final-ahead).  Before the
// inputs are walked in order, every input section that can be is copied
// into its place in the output and relocated there on the thread pool;
// what such work may not do by itself (a report, a GOT entry, a symbol
// change) makes it give up, and the section is then done in its turn as
// before.  The output is the same for any number of threads.
struct elf_ahead_input;
// The plan, or null when the link runs on one thread or cannot be done so.
elf_ahead_plan *elf_relocate_ahead(final_link_state *state);
void elf_ahead_free(elf_ahead_plan *plan);
// The record of an input whose locals were read ahead, or null.
elf_ahead_input *elf_ahead_input_of(elf_ahead_plan *plan, kest *input);
void elf_ahead_locals(elf_ahead_input *input, elf_sym **syms, kest_section ***sections);
// In the walk, for the inputs' sections in order: true when `s` is already
// relocated in place, its kept records now appended.
bool elf_ahead_done(elf_ahead_plan *plan, elf_ahead_input *input, kest_section *s);

// Gives back the pages of an input's file but for those of its symbol
// names, still read when the global symbols are output: once its sections
// are written, or while they are not needed for a time.  Any thread may
// call it.
void elf_release_input_pages(kest *input);

// A relocation that the script or the generic linker asked for.
bool elf_reloc_link_order(final_link_state *state, kest_section *output_section, link_order *order);

// One global symbol; `data` is the elf_outext_info of the pass.
struct elf_outext_info {
  final_link_state *state;
  bool failed;
  bool localsyms; // the forced-local pass
};
bool elf_link_output_extsym(link_hash_entry *entry, void *data);

// Walks of the global symbol table that the thread pool shares
// (kest/elf-final-globals); the effects are those of one walk in the
// table's order.  Globals defined in merged sections move to their merged
// place:
void elf_map_merged_symbols(final_link_state *state);
// The forced-local pass: writes those globals and lists the others, in
// the table's order, for the second pass.  False on failure.
bool elf_output_local_globals(final_link_state *state, elf_outext_info *info,
                              std::vector<link_hash_entry *> *rest);

// True when an undefined reference from a shared object is satisfied by a
// base or first version in another loaded shared object.
bool elf_link_check_versioned_symbol(link_context *ctx, elf_link_entry *entry);

// Appends one symbol to .symtab: 0 on failure, 1 when written, 2 when a
// back-end hook suppressed it.  `sym` gets its name and section index
// filled in.
int elf_emit_symbol(final_link_state *state, const char *name, elf_sym *sym,
                    kest_section *input_section, elf_link_entry *entry);

// Writes the buffered symbols to the file.
bool elf_flush_symbols(final_link_state *state);

// Puts final symbol indices into the written records of one relocation side.
bool elf_link_adjust_relocs(kest *output, elf_shdr *rel_hdr, uint32_t count, uint8_t *records,
                            elf_link_entry **entries);

// Orders the input sections of an output section whose inputs carry
// SHF_LINK_ORDER; false on failure.
bool elf_order_linked_sections(kest *output, kest_section *output_section);

// The expression that a complex-relocation symbol carries in its name.
// `locals` are the input's first `local_count` symbols.  False with an
// error code (and a message for undefined references and bad operators).
bool elf_evaluate_complex_symbol(uint32_t *value, const char *name, kest *input,
                                 final_link_state *state, uint32_t dot, const elf_sym *locals,
                                 uint32_t local_count, bool is_signed);

// The generic emit-relocations operation.
bool elf_write_input_relocs(kest *output, kest_section *input_section, elf_shdr *input_rel_hdr,
                            const elf_internal_rela *relocs, uint32_t count,
                            elf_link_entry **entries);

// The generic discarded-reference action: REPORT_DISCARDED and/or
// USE_KEPT_SECTION.
uint32_t elf_discarded_reference_action(kest_section *section);

// The i386 local-label test: ".L", "..", ".X" and "_.L_" prefixes.
bool i386_is_local_label(kest *input, const char *name);

// Sorts the dynamic relocations; answers the number of relative ones at
// the front and the section sorted (none when nothing was sorted).
uint32_t elf_sort_dynamic_relocs(kest *output, link_context *ctx, kest_section **sorted);

// A section index that .dynsym cannot hold (0xff00 or more) is an error.
bool elf_check_dynsym_section_index(kest *output, uint32_t index);

#endif
