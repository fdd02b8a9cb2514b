// Indirect functions (symbols of type STT_KIV_IFUNC): the value of such a
// symbol is a resolver that the program calls at start-up to choose the
// implementation, so no reference may reach it directly. Every call and
// every address taken goes through a PLT entry whose GOT slot receives the
// resolver's answer through an R_386_IRELATIVE (or, for a symbol another
// module may replace, an R_386_JUMP_SLOT) relocation.
//
// Dynamic links use .plt, .got.plt and .rel.plt for these entries. Static
// executables have no dynamic sections and get .iplt (PLT entries without
// PLT0), .igot.plt (their slots) and .rel.iplt (the R_386_IRELATIVE records
// that the start-up code applies between __rel_iplt_start and
// __rel_iplt_end). A shared object also needs .rel.ifunc for absolute
// references to an indirect function from data.
//
// This unit makes those sections, keeps the table of entries that stand for
// local indirect functions (which have no global entry of their own),
// counts the dynamic relocations that indirect functions need in shared
// outputs and allocates their PLT, GOT and relocation space. The i386
// relocation scan, relocation processing and dynamic finishing call in here
// from their indirect-function branches.
#ifndef KEST_ELF_IFUNC_H
#define KEST_ELF_IFUNC_H

#include <cstdint>

#include "kest/elf32-i386.h"

struct kest;
struct kest_section;
struct link_context;
struct elf_link_entry;
struct elf_sym;

// Makes the indirect-function sections once per link: .rel.ifunc for a
// shared output (position-independent executables included), otherwise
// .iplt, .rel.iplt and .igot.plt. They are made in dynobj, which becomes
// `input` when the link has none yet, so that they are sized, given
// contents and written with the other linker-made sections. Nothing when
// they already exist; false when a section cannot be made.
bool elf_make_ifunc_sections(kest *input, link_context *ctx);

// The entry that stands for the local STT_KIV_IFUNC symbol that
// `relocation` of `input` refers to, keyed by the id of the input's first
// section and the symbol index. Without `create` an absent entry answers
// none; with it an absent entry is made (zeroed, dynamic index -1; none
// when memory runs out).
elf_link_entry *i386_local_ifunc_entry(i386_link_table *table, kest *input,
                                       const elf_internal_rela *relocation, bool create);

// Counts one dynamic relocation that `section` of `input` may need against
// an indirect function in a shared output: makes the section's dynamic
// relocation section in dynobj when `dynamic_section` is none, then adds
// one to the tally of `section` at the head of `*list` (pushing a new tally
// when the head is another section's). Answers the dynamic relocation
// section, or none on failure.
kest_section *elf_count_ifunc_dyn_reloc(kest *input, link_context *ctx, kest_section *section,
                                        kest_section *dynamic_section, dynreloc_tally **list);

// Allocates the PLT entry, GOT slot and dynamic relocations of one indirect
// function defined by a regular input (a global entry or an entry of the
// local table). Stops the link when an executable exports an indirect
// function whose address is compared.
bool _kest_elf_allocate_ifunc_dyn_relocs(link_context *ctx, elf_link_entry *entry,
                                         dynreloc_tally **list, uint32_t plt_entry_size,
                                         uint32_t got_entry_size);

// ---------------------------------------------------------------------------
// The indirect-function steps of the i386 back end.

// The relocation scan's part for a relocation of `section` against `entry`,
// an indirect function that a regular input defines: records the
// reference (PLT, GOT, direct and address uses) and counts the dynamic
// relocation that R_386_32 needs in a shared output. Other relocation
// types are refused with a message. `*dynamic_section` is the section's
// dynamic relocation section once made.
bool elf_i386_scan_ifunc_reloc(kest *input, link_context *ctx, kest_section *section,
                               elf_link_entry *entry, uint32_t type,
                               kest_section **dynamic_section);

// The scan's entry for local indirect function `sym` that `relocation`
// names (made on first use and marked as a locally defined indirect
// function of `local_section`); none on failure.
elf_link_entry *elf_i386_local_ifunc_for_scan(link_context *ctx, i386_link_table *table,
                                              kest *input, const elf_internal_rela *relocation,
                                              const elf_sym *sym, kest_section *local_section);

// Allocates every entry of the local indirect-function table (after the
// global entries).
bool elf_i386_allocate_local_ifuncs(link_context *ctx, i386_link_table *table);

// Relocation processing of one relocation against an indirect function
// defined by a regular input: every reference resolves to its PLT entry,
// and R_386_32 in a shared output becomes an R_386_IRELATIVE (or R_386_32)
// record in .rel.ifunc. `relocation` is the symbol's own value (the
// resolver). Answers 1 when the value was applied, 0 on failure.
int elf_i386_relocate_ifunc(link_context *ctx, kest *input, kest_section *section,
                            uint8_t *contents, const elf_internal_rela *rel, elf_link_entry *entry,
                            const char *name, uint32_t relocation);

// Finishes the local indirect-function entries (their PLT entries, slots
// and R_386_IRELATIVE records), at the end of the dynamic finishing.
bool elf_i386_finish_local_ifuncs(kest *output, link_context *ctx, i386_link_table *table);

// The i386 symbol-addition hook: a regular input that defines or mentions
// an STT_KIV_IFUNC symbol marks the output, whose EI_OSABI then becomes 3.
bool elf_i386_ifunc_add_symbol_hook(kest *input, link_context *ctx, const elf_sym *sym,
                                    const char **name, uint32_t *flags, kest_section **section,
                                    uint32_t *value);

#endif
