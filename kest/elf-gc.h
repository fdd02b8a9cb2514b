// Removing input sections from an ELF link.
//
// Duplicate removal: as each non-shared input is added, the first copy of
// every link-once section (".kiv.linkonce.*") and of every COMDAT group is
// kept and later copies are discarded (their output section becomes the
// "*ABS*" placeholder and their kept_section names the copy that stays).
//
// Section garbage collection (--gc-sections): every section reachable
// through relocations from the roots (the entry symbol, -u symbols, KEEP
// sections, exported symbols of shared outputs) is marked with an explicit
// work list; the others get SF_EXCLUDE.  Virtual-table usage records let
// the collector clear table slots nobody calls through.
#ifndef KEST_ELF_GC_H
#define KEST_ELF_GC_H

#include <cstdint>

#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

// ---------------------------------------------------------------------------
// Duplicate removal.

// The section_already_linked slot of the ELF targets.  Answers true when
// `section` was discarded as a duplicate; ends the process when the table
// cannot grow.
bool _kest_elf_section_already_linked(kest *input, kest_section *section, link_context *ctx);

// Whether two sections define the same symbols (same names, st_info and
// st_other), compared after sorting each side by name.
bool elf_sections_define_same_symbols(kest_section *a, kest_section *b, link_context *ctx);

// The copy kept in place of the discarded `section` when it can stand for
// it (the member of a kept group that defines the same symbols, of the same
// size); none otherwise.  The answer is stored in section->kept_section.
kest_section *elf_find_kept_section(kest_section *section, link_context *ctx);

// is_group_section and discard_group slots of the ELF targets.
bool elf_is_group_section(kest *input, const kest_section *section);
bool elf_discard_group(kest *input, kest_section *group);

// ---------------------------------------------------------------------------
// Walking relocations with the input's symbols.

struct reloc_walk {
  kest *input;
  const elf_sym *locals; // symbols 0 .. local_count-1 (entry 0 included)
  uint32_t local_count;
  uint32_t first_global;
  elf_link_entry **entries; // symbol-to-entry vector of the input
  uint32_t entry_count;
  const elf_internal_rela *start;
  const elf_internal_rela *current;
  const elf_internal_rela *end;
  elf_internal_rela *owned; // a sorted or uncached copy freed by the walk
  uint32_t symbol_shift;    // 8
  bool unordered;
};

// The relocation-target hook: the section a relocation keeps alive, from
// the local symbol `sym` or the global `entry` (exactly one is given).
using elf_gc_mark_hook_fn = kest_section *(*)(kest_section *section, link_context *ctx,
                                              const elf_internal_rela *rel, elf_link_entry *entry,
                                              const elf_sym *sym);
// Told about the relocations of a removed section (GOT/PLT counts).
using elf_gc_sweep_hook_fn = bool (*)(kest *input, link_context *ctx, kest_section *section,
                                      const elf_internal_rela *relocs);

// What a back end lends the collector.  A null slot means the default
// (elf_keep_gc_roots, elf_keep_dynamic_refs, elf_reloc_target_section, the
// link back end's hide operation) or, for the extra-mark and sweep hooks,
// no such step.
struct elf_gc_backend {
  bool can_gc;
  void (*keep_gc_roots)(link_context *ctx);
  bool (*keep_dynamic_refs)(elf_link_entry *entry, void *ctx);
  elf_gc_mark_hook_fn gc_mark_hook;
  bool (*gc_mark_extra_sections)(link_context *ctx, elf_gc_mark_hook_fn hook);
  elf_gc_sweep_hook_fn gc_sweep_hook;
  void (*hide_symbol)(link_context *ctx, elf_link_entry *entry, bool force_local);
};

// The record of the i386 back end, and the record for a link table (by
// its target_id; none when the table is not ELF or its back end cannot
// collect).
extern const elf_gc_backend elf32_i386_gc_backend;
const elf_gc_backend *elf_gc_backend_for(const link_context *ctx);

// ---------------------------------------------------------------------------
// Garbage collection.

// The sweep_sections slot of the ELF targets.
bool elf_sweep_sections(kest *output, link_context *ctx);

void elf_keep_gc_roots(link_context *ctx);
bool elf_keep_dynamic_refs(elf_link_entry *entry, void *ctx);
kest_section *elf_reloc_target_section(kest_section *section, link_context *ctx,
                                       const elf_internal_rela *rel, elf_link_entry *entry,
                                       const elf_sym *sym);

// Marks `section` and everything it reaches.  False on a read failure or
// when a hook fails.
bool elf_mark_section(link_context *ctx, kest_section *section, elf_gc_mark_hook_fn hook);

// The section the relocation at walk->current keeps alive (none for symbol
// 0 or a symbol that keeps nothing); `ok` is cleared on failure.
kest_section *elf_reloc_walk_target(link_context *ctx, kest_section *section,
                                    elf_gc_mark_hook_fn hook, reloc_walk *walk);

// Opens a walk over `section`'s relocations (sorted by offset when the
// symbol table is ordered); false on a read failure.  elf_reloc_walk_close
// releases what the walk owns.
bool elf_reloc_walk_open(kest *input, kest_section *section, link_context *ctx, reloc_walk *walk);
void elf_reloc_walk_close(reloc_walk *walk);

// Whether the relocation at `offset` refers to a removed or discarded
// section (a cleared relocation does too).
bool elf_reloc_hits_removed_section(uint32_t offset, reloc_walk *walk);

// ---------------------------------------------------------------------------
// Virtual-table usage.

struct elf_vtable_usage {
  uint32_t size;          // bytes covered by `used`, a multiple of 4
  uint32_t *used;         // used[-1] is the merge pass's done flag
  elf_link_entry *parent; // base class table; none; or elf_vtable_no_parent()
};

inline elf_link_entry *elf_vtable_no_parent() {
  return reinterpret_cast<elf_link_entry *>(~uintptr_t(0));
}

// Called by the relocation scan for R_386_KIV_VTINHERIT and
// R_386_KIV_VTENTRY.  False (with a report or the error code set) on
// failure.
bool elf_note_vtable_parent(kest *input, kest_section *section, elf_link_entry *parent,
                            uint32_t offset);
bool elf_note_vtable_slot(kest *input, kest_section *section, elf_link_entry *entry,
                          uint32_t addend);

// After allocation: removes table entries that describe discarded
// sections; true when a section changed size.
bool elf_drop_dead_entries(kest *output, link_context *ctx);

#endif
