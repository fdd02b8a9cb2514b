#pragma once
// The sections the run-time loader reads (.interp, .dynamic, .dynsym,
// .dynstr, the hash tables, the version sections): their creation as
// linker-made sections of dynobj, and their sizing in two steps that the
// emulation calls before addresses are assigned.

#include <cstdint>

#include "kest/kest.h"

struct link_context;
struct version_node;
struct elf_link_entry;

// The flags of the linker-made sections of dynobj that are loaded.
constexpr uint32_t ELF_DYNOBJ_SECTION_FLAGS =
    SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED;

// Makes a linker-made section `name` of dynobj (a new one even when dynobj
// has one of that name) with `flags`, an alignment of 2^`align_power` and
// the ELF section type `type`; null when it cannot be made.
kest_section *elf_make_dynobj_section(kest *dynobj, const char *name, uint32_t flags,
                                      uint32_t align_power, uint32_t type);

// Creates the dynamic sections once per link (later calls succeed at
// once); dynobj becomes `input` when unset, or a regular input when it is a
// shared object (whose own sections never reach the output). Then the back
// end's creation runs and dynamic_sections_created is set.
bool elf_create_dynamic_sections(kest *input, link_context *ctx);

// The GOT sections (.rel.got, .got, .got.plt with its 12-byte header) and
// _GLOBAL_OFFSET_TABLE_; nothing when dynobj already has a linker-made .got.
bool elf_create_got(kest *dynobj, link_context *ctx);
// .plt, .rel.plt, the GOT sections, .dynbss and (unless shared) .rel.bss.
bool elf_create_plt_and_got(kest *dynobj, link_context *ctx);

// Defines `name` at offset 0 of `section` as a hidden, forced-local
// linkage symbol; none on failure.
elf_link_entry *elf_define_linkage_symbol(kest *dynobj, link_context *ctx, kest_section *section,
                                          const char *name);

// Appends one 8-byte entry to dynobj's .dynamic.
bool elf_add_dynamic_entry(link_context *ctx, uint32_t tag, uint32_t value);

// A dynamic relocation (against `symbol`, or a local one when null) lands
// in the read-only input section `section`: the output needs DT_TEXTREL,
// and under -z text the link fails.
void elf_note_text_relocation(link_context *ctx, kest_section *section, const char *symbol);

// Decides the dynamic symbols and .dynamic entries and runs the back end's
// sizing. `interp` receives the .interp section of an executable.
bool elf_size_dynamic_sections(kest *output, const char *soname, const char *rpath,
                               const char *filter_shlib, const char *audit, const char *depaudit,
                               const char **auxiliary_filters, link_context *ctx,
                               kest_section **interp, version_node *versions);

// Numbers the dynamic symbols and sizes .dynsym, .dynstr and the hash tables.
bool kest_elf_size_dynsym_hash_dynstr(kest *output, link_context *ctx);

// Gives every dynamic symbol its final .dynsym index; answers the count of
// entries (the null symbol included), 0 when there is none.
uint32_t elf_renumber_dynamic_symbols(kest *output, link_context *ctx, uint32_t *section_syms);

// The .kiv.version index of the definitions a version-script node names
// (1, the global index, for the anonymous node). With --default-symver the
// output's own default definition takes index 2 and every node one more;
// the last dynamic sizing decides.
uint32_t elf_version_index_of_node(const version_node *node);

// The System V ELF symbol hash.
uint32_t elf_hash(const char *name);
// The hash of .kiv.hash (h = h * 33 + c from 5381), over the whole name.
uint32_t elf_kiv_hash(const char *name);
// The .hash bucket count for `count` hashed symbols without optimisation.
uint32_t elf_sysv_bucket_count(uint32_t count);
// The bucket count of a hash table holding `count` symbols with the given
// hashes in a .dynsym of `dynsym_count` entries. Without `optimize` the
// fixed size list decides; with it the count that minimises chain lengths
// and table size is searched for. `kiv` selects the rules of .kiv.hash
// (at least 2 buckets, no multiple of 32 in the search).
uint32_t elf_choose_bucket_count(const uint32_t *hashes, uint32_t count, uint32_t dynsym_count,
                                 bool kiv, bool optimize);

// Whether the version script `versions` makes the unversioned symbol `name`
// local to the output.
bool kest_elf_version_script_hides(version_node *versions, const char *name);
