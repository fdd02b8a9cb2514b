// Duplicate-section removal, section garbage collection and virtual-table
// usage records for ELF links.
#include "kest/elf-gc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <vector>

#include "kest/elf-dynamic.h"
#include "kest/elf-eh-frame.h"
#include "kest/elf32-i386.h"
#include "kest/hash.h"
#include "kest/linker.h"
#include "kest/stabs.h"

namespace {

// The trailing dot is part of the prefix, and sizeof also counts the terminating NUL, so
// LINKONCE_LENGTH is 14. Adding it to a matching name lands on the type letter, the "t" of
// ".kiv.linkonce.t.f".
constexpr char LINKONCE_PREFIX[] = ".kiv.linkonce.";
constexpr size_t LINKONCE_LENGTH = sizeof LINKONCE_PREFIX - 1;

// Fetched at each use and not stored, so a handler installed in the middle of a link takes effect
// with the next message.
kest_error_handler_fn handler() {
  return kest_get_error_handler();
}

// Guards the casts made by elf_tdata and elf_section_data_of: an input of another family, an
// archive or an input without private data must not reach them. A null input gives false.
bool is_elf_input(const kest *input) {
  return input && input->target && input->target->family == FAMILY_ELF &&
         input->format == FORMAT_OBJECT && input->format_data;
}

bool is_elf_section(const kest_section *section) {
  return section && is_elf_input(section->owner) && section->format_data;
}

// A group section takes the name of its signature; any other section its
// own name.
const char *section_signature(const kest_section *section) {
  // A group section's next_in_group leads to its first member, and that member carries the
  // signature in group_name. If the chain or the name is absent, the section name stands in.
  if (section->flags & SF_GROUP) {
    const elf_section_data *esd = elf_section_data_of(section);
    kest_section *first = esd ? esd->next_in_group : nullptr;
    if (first && first->format_data && elf_section_data_of(first)->group_name)
      return elf_section_data_of(first)->group_name;
  }
  return section->name;
}

// ".kiv.linkonce.t.f" and a group "f" share the key "f".
const char *signature_key(const char *signature) {
  if (std::strncmp(signature, LINKONCE_PREFIX, LINKONCE_LENGTH) == 0) {
    // The first dot after the prefix ends the type part, so ".kiv.linkonce.d.rel.f" gives the key
    // "rel.f". A name with no further dot, such as ".kiv.linkonce.f", is its own key.
    const char *dot = std::strchr(signature + LINKONCE_LENGTH, '.');
    if (dot) return dot + 1;
  }
  return signature;
}

bool is_group(const kest_section *section) {
  return section->flags & SF_GROUP;
}

// The only member of a group with exactly one member, else none.
kest_section *single_member(const kest_section *group) {
  // Members are linked in a ring, so a lone member is one whose next_in_group points back to
  // itself. An empty group, or a first member without ELF data, gives none.
  const elf_section_data *esd = elf_section_data_of(group);
  kest_section *first = esd ? esd->next_in_group : nullptr;
  if (!first || !first->format_data) return nullptr;
  return elf_section_data_of(first)->next_in_group == first ? first : nullptr;
}

// An output section of kest_abs_section is the mark of a discarded section that the rest of the
// code tests for. kept_section records the copy that replaces it, which elf_find_kept_section
// later resolves.
void discard(kest_section *section, kest_section *kept) {
  section->output_section = &kest_abs_section;
  section->kept_section = kept;
}

// Reports what the duplicate handling of `section` asks for when it meets
// the kept copy `kept`.
void check_duplicate(kest *input, kest_section *section, kest_section *kept) {
  // This only reports: the caller discards the section whatever the outcome, so a mismatch or a
  // failed read does not stop the link. Exactly one of the four policies applies, chosen by the
  // bits under SF_DUP_MASK.
  switch (section->flags & SF_DUP_MASK) {
  case SF_DUP_DISCARD:
    break;
  case SF_DUP_ONE_ONLY:
    handler()("%B: ignoring duplicate section `%A'", input, section);
    break;
  case SF_DUP_SAME_SIZE:
    if (section->size != kept->size)
      handler()("%B: duplicate section `%A' has different size", input, section);
    break;
  case SF_DUP_SAME_CONTENTS: {
    if (section->size != kept->size) {
      handler()("%B: duplicate section `%A' has different size", input, section);
      break;
    }
    // Two empty sections are equal, and malloc(0) may return null, which the test below would
    // report as a read failure.
    if (section->size == 0) break;
    // Both buffers take the size of `section`. That is enough for the kept copy too, because
    // unequal sizes have already left the switch.
    uint8_t *mine = static_cast<uint8_t *>(std::malloc(section->size));
    uint8_t *theirs = static_cast<uint8_t *>(std::malloc(section->size));
    if (!mine || !theirs) {
      handler()("%B: warning: could not read contents of section `%A'", input, section);
    } else if (!kest_get_section_contents(input, section, mine, 0, section->size)) {
      handler()("%B: warning: could not read contents of section `%A'", input, section);
    } else if (!kest_get_section_contents(kept->owner, kept, theirs, 0, kept->size)) {
      handler()("%B: warning: could not read contents of section `%A'", kept->owner, kept);
    } else if (std::memcmp(mine, theirs, section->size) != 0) {
      handler()("%B: warning: duplicate section `%A' has different contents", input, section);
    }
    // All branches above fall through to here, and free accepts null, so a half-failed allocation
    // needs no path of its own.
    std::free(mine);
    std::free(theirs);
    break;
  }
  }
}

} // namespace

// Returns true when `section` is dropped in favour of a recorded copy. It works in three stages:
// an exact match of kind and signature, then a one-member group against a link-once section, then
// a read-only link-once part against its code. A section that passes the first stage is recorded
// for later inputs. The first copy seen is therefore the one that stays, and the order of the
// inputs decides which that is.
bool _kest_elf_section_already_linked(kest *input, kest_section *section, link_context *ctx) {
  // A section discarded earlier, for instance as a member of a dropped group, is not looked at
  // again and must not be recorded as a kept copy.
  if (section->output_section && kest_is_abs_section(section->output_section)) return false;
  if (!(section->flags & SF_LINK_ONCE)) return false;
  elf_section_data *esd = elf_section_data_of(section);
  // A member does not decide for itself: its group section is matched, and the loop below then
  // discards the members together.
  if (!esd || esd->group_section) return false;

  const char *signature = section_signature(section);
  already_linked_entry *entry = kest_section_already_linked_table_lookup(signature_key(signature));
  if (!entry) {
    ctx->callback_table->report_error("%F%P: already_linked_table: %E\n");
    return false;
  }

  bool group = is_group(section);
  for (already_linked_item *item = entry->kept; item; item = item->next) {
    kest_section *kept = item->section;
    // The key alone is too coarse. ".kiv.linkonce.t.f", ".kiv.linkonce.r.f" and a group "f" all
    // share the list for "f", so both the kind and the full signature must agree.
    if (is_group(kept) != group || std::strcmp(section_signature(kept), signature) != 0) continue;
    check_duplicate(input, section, kept);
    discard(section, kept);
    if (group) {
      // Every member goes with its group; the chain is circular.
      kest_section *first = esd->next_in_group;
      for (kest_section *member = first; member;) {
        // Members get the kept group, not a particular member, as their kept_section.
        // elf_find_kept_section picks the matching member later, when somebody asks for it.
        discard(member, kept);
        kest_section *next =
            member->format_data ? elf_section_data_of(member)->next_in_group : nullptr;
        if (next == first) break;
        member = next;
      }
    }
    return true;
  }

  // A one-member group and a link-once section of the same function stand
  // for each other when they define the same symbols.
  bool discarded = false;
  // Null for a group with several members, which then cannot be replaced by one link-once section.
  // The loop below simply finds nothing for it.
  kest_section *member = group ? single_member(section) : nullptr;
  for (already_linked_item *item = entry->kept; item && !discarded; item = item->next) {
    kest_section *kept = item->section;
    if (group) {
      if (member && !is_group(kept) && elf_sections_define_same_symbols(kept, member, ctx)) {
        // The member points at its link-once counterpart, so references to it can be redirected.
        // The group section itself has no counterpart and only gets the discard mark.
        discard(member, kept);
        section->output_section = &kest_abs_section;
        discarded = true;
      }
    } else if (is_group(kept)) {
      // The reverse case: a link-once section arrives after a one-member group. The kept copy
      // recorded is the member, which holds the contents, and not the group section around it.
      kest_section *kept_member = single_member(kept);
      if (kept_member && elf_sections_define_same_symbols(section, kept_member, ctx)) {
        discard(section, kept_member);
        discarded = true;
      }
    }
  }

  // The read-only part of a link-once function goes with its code.
  if (!group && !discarded &&
      std::strncmp(signature, ".kiv.linkonce.r.", sizeof ".kiv.linkonce.r." - 1) == 0) {
    for (already_linked_item *item = entry->kept; item; item = item->next) {
      kest_section *kept = item->section;
      if (is_group(kept) ||
          std::strncmp(kept->name, ".kiv.linkonce.t.", sizeof ".kiv.linkonce.t." - 1) != 0)
        continue;
      // With ".kiv.linkonce.t.f" kept from another input, this input's ".kiv.linkonce.r.f" belongs
      // to code that was dropped. If the code came from this same input, both stay. No
      // kept_section is set, since code is no replacement for read-only data. Only the first ".t."
      // section in the list is considered.
      if (kept->owner != input) {
        section->output_section = &kest_abs_section;
        discarded = true;
      }
      break;
    }
  }

  // Reached only when no section of the same kind and signature was in the list, so the next copy
  // will be caught by the first loop. A failed insertion is reported but does not change the
  // result.
  if (!kest_section_already_linked_table_insert(entry, section))
    ctx->callback_table->report_error("%F%P: already_linked_table: %E\n");
  return discarded;
}

// ---------------------------------------------------------------------------
// Same symbols.

namespace {

// What two symbols must share to count as the same: name, type with binding, and visibility byte.
// Value and size are left out, so copies of a function compiled to different lengths can still
// match.
struct named_symbol {
  const char *name;
  uint8_t st_info;
  uint8_t st_other;
};

// The symbols of `section` (locals included), or false when they cannot be
// read.
bool symbols_of(kest_section *section, std::vector<named_symbol> &out) {
  kest *input = section->owner;
  elf_file_data *tdata = elf_tdata(input);
  const elf_shdr *symtab = &tdata->symtab_hdr;
  uint32_t count = symtab->sh_size / ELF32_SIZEOF_SYM;
  // Entry 0 of an ELF symbol table is the reserved null symbol, so a count of one or less means
  // there is nothing to compare. The loop below starts at 1 for the same reason.
  if (count <= 1) return false;
  std::vector<elf_sym> syms(count);
  if (!elf_read_elf_symbols(input, symtab, count, 0, syms.data())) return false;
  int32_t index = (int32_t)elf_section_data_of(section)->this_index;
  for (uint32_t i = 1; i < count; i++) {
    // st_shndx holds the index of the defining section within the same input, which is what ties a
    // symbol to this section.
    if (syms[i].st_shndx != index) continue;
    const char *name = elf_string_from_section(input, symtab->sh_link, syms[i].st_name);
    if (!name) return false;
    out.push_back({name, syms[i].st_info, syms[i].st_other});
  }
  // The two inputs may list the same symbols in different orders. Sorting by name lets the caller
  // compare the lists position by position.
  std::sort(out.begin(), out.end(), [](const named_symbol &a, const named_symbol &b) {
    return std::strcmp(a.name, b.name) < 0;
  });
  return true;
}

} // namespace

// Decides whether two sections from different inputs can stand for each other, judging by their
// symbols and not their contents. Anything that cannot be read or proved gives false, so the
// caller then keeps both sections.
bool elf_sections_define_same_symbols(kest_section *a, kest_section *b, link_context *) {
  if (!is_elf_section(a) || !is_elf_section(b)) return false;
  const elf_section_data *ea = elf_section_data_of(a);
  const elf_section_data *eb = elf_section_data_of(b);
  if (ea->this_hdr.sh_type != eb->this_hdr.sh_type) return false;
  // Index 0 is the undefined section. Accepting it would collect the undefined symbols of the
  // input as if the section defined them.
  if (ea->this_index == 0 || eb->this_index == 0) return false;
  std::vector<named_symbol> left, right;
  if (!symbols_of(a, left) || !symbols_of(b, right)) return false;
  // Two sections without symbols would otherwise compare equal although nothing shows that they
  // are related.
  if (left.empty() || left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); i++) {
    if (std::strcmp(left[i].name, right[i].name) != 0 || left[i].st_info != right[i].st_info ||
        left[i].st_other != right[i].st_other)
      return false;
  }
  return true;
}

// Turns the kept_section left by the duplicate removal into a section that can really replace this
// one. A group is narrowed to the member with the same symbols, and a size mismatch rejects the
// candidate. The answer, null included, is written back, so a second call does not search the
// group again.
kest_section *elf_find_kept_section(kest_section *section, link_context *ctx) {
  kest_section *kept = section->kept_section;
  if (!kept) return nullptr;
  if (is_group(kept)) {
    kest_section *first = kept->format_data ? elf_section_data_of(kept)->next_in_group : nullptr;
    kest_section *found = nullptr;
    for (kest_section *member = first; member;) {
      if (elf_sections_define_same_symbols(section, member, ctx)) {
        found = member;
        break;
      }
      kest_section *next =
          member->format_data ? elf_section_data_of(member)->next_in_group : nullptr;
      if (next == first) break;
      member = next;
    }
    kept = found;
  }
  if (kept) {
    // A nonzero raw_size takes precedence over size on either side. Offsets into the dropped
    // section are meaningful in the kept one only if both have the same length.
    uint32_t mine = section->raw_size ? section->raw_size : section->size;
    uint32_t theirs = kept->raw_size ? kept->raw_size : kept->size;
    if (mine != theirs) kept = nullptr;
  }
  section->kept_section = kept;
  return kept;
}

// Tests the chain and not SF_GROUP, so it is true for members as well as for the group section
// itself.
bool elf_is_group_section(kest *, const kest_section *section) {
  return section->format_data && elf_section_data_of(section)->next_in_group;
}

bool elf_discard_group(kest *, kest_section *) {
  return true;
}

// ---------------------------------------------------------------------------
// Relocation walks.

namespace {

// The local symbols of each input read during one collection, so that an
// input's symbol table is read once however many of its sections are
// marked.  The arrays live on the inputs' arenas.
std::unordered_map<const kest *, const elf_sym *> *local_symbol_cache = nullptr;

// Returns null both for a count of zero and for a failed read, so a caller must treat zero before
// taking null as an error. Outside a collection there is no cache and each call reads the table
// afresh. Failures are not cached.
const elf_sym *read_locals(kest *input, uint32_t count) {
  if (count == 0) return nullptr;
  if (local_symbol_cache) {
    auto found = local_symbol_cache->find(input);
    if (found != local_symbol_cache->end()) return found->second;
  }
  elf_file_data *tdata = elf_tdata(input);
  const elf_sym *syms = elf_read_elf_symbols(input, &tdata->symtab_hdr, count, 0, nullptr);
  if (syms && local_symbol_cache) local_symbol_cache->emplace(input, syms);
  return syms;
}

// Equal offsets count as sorted. An empty or one-element range is sorted too, since the loop body
// never runs.
bool sorted_by_offset(const elf_internal_rela *start, const elf_internal_rela *end) {
  for (const elf_internal_rela *p = start; p + 1 < end; p++)
    if (p[1].r_offset < p->r_offset) return false;
  return true;
}

} // namespace

// Prepares a walk over one section's relocations in ascending offset order, with the local symbols
// and global entries needed to resolve them. The walk is zeroed first, so elf_reloc_walk_close may
// be called even after a failure. On success each walk must be closed, because it may own its
// relocation array.
bool elf_reloc_walk_open(kest *input, kest_section *section, link_context *ctx, reloc_walk *walk) {
  std::memset(walk, 0, sizeof *walk);
  walk->input = input;
  // In a 32-bit ELF relocation the low 8 bits of r_info are the type and the rest is the symbol
  // index: 0x0501 means symbol 5, type 1.
  walk->symbol_shift = 8;
  elf_file_data *tdata = elf_tdata(input);
  uint32_t symbol_count = tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM;
  // For a symbol table, sh_info is the index of the first non-local symbol and so also the number
  // of locals. A value above the real symbol count is refused before it is used as a read length.
  uint32_t locals = tdata->symtab_hdr.sh_info;
  if (locals > symbol_count) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  walk->local_count = locals;
  walk->first_global = locals;
  if (locals != 0) {
    walk->locals = read_locals(input, locals);
    if (!walk->locals) return false;
  }
  if (elf_input_link_data *data = elf_link_data(input)) {
    // Global entries are indexed from first_global, not from 0. The link data's own first_global
    // replaces the one taken from sh_info, because it is the base that sym_hashes was built with.
    walk->entries = data->sym_hashes;
    walk->entry_count = data->sym_hashes ? data->sym_hash_count : 0;
    if (data->sym_hashes) walk->first_global = data->first_global;
  }
  // A section without relocations is a valid walk: start, current and end stay null and loops over
  // it do nothing.
  if (!(section->flags & SF_RELOC) || section->reloc_count == 0) return true;

  bool keep = ctx->keep_memory_cache;
  elf_internal_rela *relocs = elf_read_link_relocs(input, section, keep);
  if (!relocs) return false;
  // Tells whether the array belongs to the section's cache. A cached array must be neither
  // reordered nor freed here, as others hold it; an uncached one belongs to this walk.
  bool cached = relocs == elf_section_data_of(section)->relocs || keep;
  uint32_t count = section->reloc_count;
  // Later walks look relocations up by offset and stop at the first one
  // beyond; the object's order is not promised, so a copy is sorted.
  if (!sorted_by_offset(relocs, relocs + count)) {
    elf_internal_rela *copy = relocs;
    if (cached) {
      copy = static_cast<elf_internal_rela *>(std::malloc(sizeof(elf_internal_rela) * count));
      if (!copy) {
        kest_set_error(KERR_NO_MEMORY);
        return false;
      }
      std::memcpy(copy, relocs, sizeof(elf_internal_rela) * count);
    }
    // Stable, so several relocations at one offset keep the order the object gave them.
    std::stable_sort(copy, copy + count,
                     [](const elf_internal_rela &a, const elf_internal_rela &b) {
                       return a.r_offset < b.r_offset;
                     });
    relocs = copy;
    // The array is now this walk's own in both cases, either the fresh copy or the uncached
    // original sorted in place, so it goes into `owned` below.
    cached = false;
  }
  if (!cached) walk->owned = relocs;
  walk->start = walk->current = relocs;
  walk->end = relocs + count;
  return true;
}

// Frees only an array the walk owns; for a cached one `owned` is null. Clearing the pointers makes
// a second close harmless. The local symbols are left alone, since they live on the input's arena.
void elf_reloc_walk_close(reloc_walk *walk) {
  std::free(walk->owned);
  walk->owned = nullptr;
  walk->start = walk->current = walk->end = nullptr;
}

namespace {

// The local symbol or the entry a relocation refers to; false for symbol 0
// and for an index that names nothing.
bool reloc_symbol(const reloc_walk *walk, const elf_internal_rela *rel, const elf_sym **sym,
                  elf_link_entry **entry) {
  *sym = nullptr;
  *entry = nullptr;
  // Resolves in two steps. An index below local_count with local binding gives `sym`; otherwise
  // the index is rebased to a slot in the global entries. With first_global 10, index 13 is slot
  // 3. Exactly one of the two outputs is set when the result is true.
  uint32_t index = rel->r_info >> walk->symbol_shift;
  if (index == 0) return false;
  if (index < walk->local_count && walk->locals &&
      ELF32_ST_BIND(walk->locals[index].st_info) == STB_LOCAL) {
    *sym = &walk->locals[index];
    return true;
  }
  if (index < walk->first_global || !walk->entries) return false;
  uint32_t slot = index - walk->first_global;
  if (slot >= walk->entry_count || !walk->entries[slot]) return false;
  *entry = elf_real_entry(walk->entries[slot]);
  return *entry != nullptr;
}

} // namespace

// Tells whether the relocation at `offset` refers to something in a discarded section, so that the
// record containing it can go. For an ordered walk, `current` only moves forward, so callers must
// ask for ascending offsets. It stops on a match without passing it, and the same offset may be
// asked for again.
bool elf_reloc_hits_removed_section(uint32_t offset, reloc_walk *walk) {
  const elf_internal_rela *rel = nullptr;
  if (walk->unordered) {
    for (const elf_internal_rela *p = walk->start; p < walk->end; p++)
      if (p->r_offset == offset) {
        rel = p;
        break;
      }
  } else {
    while (walk->current < walk->end && walk->current->r_offset < offset)
      walk->current++;
    if (walk->current < walk->end && walk->current->r_offset == offset) rel = walk->current;
  }
  if (!rel) return false;
  // Symbol 0 means the relocation refers to nothing, as after clear_uncalled_vtable_relocs has
  // zeroed it, and this counts as removed.
  if ((rel->r_info >> walk->symbol_shift) == 0) return true;
  const elf_sym *sym;
  elf_link_entry *entry;
  if (!reloc_symbol(walk, rel, &sym, &entry)) return false;
  kest_section *section = nullptr;
  if (sym) {
    section =
        sym->st_shndx > 0 ? elf_section_from_index(walk->input, (uint32_t)sym->st_shndx) : nullptr;
  } else {
    // An undefined or common entry has no defining section that could have been removed.
    if (entry->root.type != LH_DEFINED && entry->root.type != LH_DEFWEAK) return false;
    section = entry->root.def_section;
  }
  if (!section || kest_is_abs_section(section)) return false;
  // Merged and just-symbols sections are excepted: an absolute output section does not mean there
  // that the contents were dropped.
  return section->output_section && kest_is_abs_section(section->output_section) &&
         section->info_kind != SEC_INFO_MERGE && section->info_kind != SEC_INFO_JUST_SYMBOLS;
}

// ---------------------------------------------------------------------------
// Back-end records.

namespace {

kest_section *i386_gc_mark_hook(kest_section *section, link_context *ctx,
                                const elf_internal_rela *rel, elf_link_entry *entry,
                                const elf_sym *sym) {
  // The virtual-table records name a table, they do not use it.
  if (entry) {
    // The type sits in the low 8 bits of r_info. Without this test each table would keep its
    // parent alive merely because it names it.
    uint32_t type = rel->r_info & 0xff;
    if (type == R_386_KIV_VTINHERIT || type == R_386_KIV_VTENTRY) return nullptr;
  }
  return elf_reloc_target_section(section, ctx, rel, entry, sym);
}

} // namespace

const elf_gc_backend elf32_i386_gc_backend = {
    true,                   // can_gc
    nullptr,                // keep_gc_roots
    nullptr,                // keep_dynamic_refs
    i386_gc_mark_hook,      // gc_mark_hook
    nullptr,                // gc_mark_extra_sections
    elf_i386_gc_sweep_hook, // gc_sweep_hook
    nullptr,                // hide_symbol
};

// The result depends on the hash table's target_id. Null makes elf_sweep_sections warn and leave
// all sections in place.
const elf_gc_backend *elf_gc_backend_for(const link_context *ctx) {
  const elf_link_table *table = elf_hash_table(ctx);
  if (!table) return nullptr;
  if (table->target_id == I386_ELF_DATA) return &elf32_i386_gc_backend;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Marking.

kest_section *elf_reloc_target_section(kest_section *section, link_context *ctx,
                                       const elf_internal_rela *, elf_link_entry *entry,
                                       const elf_sym *sym) {
  if (sym) {
    // Index 0 is undefined and negative values are not section numbers either, so neither leads to
    // a section to mark.
    if (sym->st_shndx <= 0) return nullptr;
    return elf_section_from_index(section->owner, (uint32_t)sym->st_shndx);
  }
  if (!entry) return nullptr;
  switch (entry->root.type) {
  case LH_DEFINED:
  case LH_DEFWEAK:
    return entry->root.def_section;
  case LH_COMMON:
    return entry->root.common_info ? entry->root.common_info->common_section : nullptr;
  case LH_UNDEFINED:
  case LH_UNDEFWEAK: {
    // Sections reached only through the __start_/__stop_ symbols that the
    // link editor defines later must stay.
    const char *name = entry->root.root.string;
    const char *rest = nullptr;
    if (std::strncmp(name, "__start_", 8) == 0)
      rest = name + 8;
    else if (std::strncmp(name, "__stop_", 7) == 0)
      rest = name + 7;
    // The flag is set on sections of that name in all inputs, and nothing is returned for marking.
    // mark_roots notices the new SF_KEEP on its next pass. "__start_" with nothing after it is
    // ignored.
    if (rest && *rest)
      for (kest *input = ctx->input_files; input; input = input->next_input)
        for (kest_section *s = input->sections; s; s = s->next)
          if (std::strcmp(s->name, rest) == 0) s->flags |= SF_KEEP;
    return nullptr;
  }
  default:
    return nullptr;
  }
}

// Resolves the relocation at walk->current, so the caller must first place `current` on a real
// entry, below `end`. The hook receives either `entry` or `sym`, with the other null. A null
// result means there is nothing to mark.
kest_section *elf_reloc_walk_target(link_context *ctx, kest_section *section,
                                    elf_gc_mark_hook_fn hook, reloc_walk *walk) {
  const elf_sym *sym;
  elf_link_entry *entry;
  if (!reloc_symbol(walk, walk->current, &sym, &entry)) return nullptr;
  return hook(section, ctx, walk->current, entry, sym);
}

namespace {

// Sections marked but whose relocations are not followed yet.  Marking
// goes through this list instead of recursing, so that a long chain of
// references cannot exhaust the stack.
struct mark_state {
  // The hook travels with the list, so each section reached during one marking run is judged by
  // the same back-end rule.
  link_context *ctx;
  elf_gc_mark_hook_fn hook;
  std::vector<kest_section *> pending;
};

void mark_one(mark_state &state, kest_section *section) {
  // Setting the mark before queueing is what ends cycles: a section that is met again while still
  // pending is already marked and is not queued twice.
  if (!section || section->gc_mark) return;
  section->gc_mark = 1;
  // Sections without ELF data are marked but not queued, so follow may use elf_section_data_of
  // without a check.
  if (is_elf_section(section)) state.pending.push_back(section);
}

// Call-frame information of one input's ".eh_frame": which byte ranges
// describe which code section.  Marking a code section follows the
// relocations of its FDEs (language-specific data) and, once, of their CIE
// (personality routine); the ".eh_frame" section itself, kept by the
// script, does not keep every function it describes.
struct frame_entry {
  // All offsets are bytes into `frame`, with the ends exclusive, matching the half-open ranges
  // that mark_relocs_in takes.
  kest_section *frame; // the ".eh_frame" section
  uint32_t start, end; // the FDE
  uint32_t cie_start, cie_end;
};

struct frame_info {
  reloc_walk walk;
};

// Lives for one elf_sweep_sections call. `entries` answers which FDEs describe a code section, and
// there may be several. `frames` holds the open walk of each parsed section. `cies_done` holds
// pairs of frame and CIE offset, because the offset alone repeats between inputs.
struct gc_session {
  std::unordered_map<kest_section *, frame_info> frames;              // parsed ".eh_frame" sections
  std::unordered_multimap<const kest_section *, frame_entry> entries; // by code section
  std::set<std::pair<kest_section *, uint32_t>> cies_done;
};
gc_session *session = nullptr;

void mark_relocs_in(mark_state &state, kest_section *frame, reloc_walk *walk, uint32_t start,
                    uint32_t end) {
  // The binary search relies on the order established by elf_reloc_walk_open. It finds the first
  // relocation at or after `start`, and the loop stops at the first one at or beyond `end`.
  const elf_internal_rela *p =
      std::lower_bound(walk->start, walk->end, start,
                       [](const elf_internal_rela &r, uint32_t off) { return r.r_offset < off; });
  for (; p < walk->end && p->r_offset < end; p++) {
    walk->current = p;
    mark_one(state, elf_reloc_walk_target(state.ctx, frame, state.hook, walk));
  }
}

void mark_frame_entries(mark_state &state, kest_section *section) {
  auto range = session->entries.equal_range(section);
  for (auto it = range.first; it != range.second; ++it) {
    const frame_entry &fde = it->second;
    auto frame = session->frames.find(fde.frame);
    if (frame == session->frames.end()) continue;
    reloc_walk *walk = &frame->second.walk;
    // The FDE's range also contains the relocation to the code section itself. That one is already
    // marked, so mark_one ignores it.
    mark_relocs_in(state, fde.frame, walk, fde.start, fde.end);
    // Each CIE's relocations are followed once.
    if (!session->cies_done.insert({fde.frame, fde.cie_start}).second) continue;
    mark_relocs_in(state, fde.frame, walk, fde.cie_start, fde.cie_end);
  }
}

// Marks what one section needs: the next section of its group, the targets of its relocations, and
// what its call-frame entries refer to. Following just one group link is enough, because each
// member does the same in turn and the ring closes. False means that relocations could not be
// read.
bool follow(mark_state &state, kest_section *section) {
  if (elf_section_data *esd = elf_section_data_of(section); esd->next_in_group)
    mark_one(state, esd->next_in_group);
  // A parsed ".eh_frame" refers to each function it describes. Following all its relocations would
  // keep them all, so its entries are followed one by one from the code side instead.
  bool parsed_frame = session && session->frames.count(section);
  if ((section->flags & SF_RELOC) && section->reloc_count != 0 && !parsed_frame) {
    reloc_walk walk;
    if (!elf_reloc_walk_open(section->owner, section, state.ctx, &walk)) {
      elf_reloc_walk_close(&walk);
      return false;
    }
    for (; walk.current < walk.end; walk.current++)
      mark_one(state, elf_reloc_walk_target(state.ctx, section, state.hook, &walk));
    elf_reloc_walk_close(&walk);
  }
  if (session && !session->entries.empty()) mark_frame_entries(state, section);
  return true;
}

// Takes from the back, so the walk is depth-first. The order does not affect which sections end up
// marked.
bool drain(mark_state &state) {
  while (!state.pending.empty()) {
    kest_section *section = state.pending.back();
    state.pending.pop_back();
    if (!follow(state, section)) return false;
  }
  return true;
}

} // namespace

// Marks one section and everything reachable from it, for callers with a section of their own to
// keep. Without a hook the plain relocation target is used. An already marked section is taken as
// already followed.
bool elf_mark_section(link_context *ctx, kest_section *section, elf_gc_mark_hook_fn hook) {
  mark_state state{ctx, hook ? hook : elf_reloc_target_section, {}};
  if (section->gc_mark) return true;
  mark_one(state, section);
  return drain(state);
}

// Turns the names in gc_roots into SF_KEEP on their defining sections, which mark_roots then
// starts from. It has to run before marking. The lookup creates no entries, and names that are
// unknown, undefined or absolute are passed over.
void elf_keep_gc_roots(link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table) return;
  for (link_name_list *name = ctx->gc_roots; name; name = name->next) {
    link_hash_entry *entry = link_hash_lookup(&table->root, name->name, false, false, false);
    if (!entry || (entry->type != LH_DEFINED && entry->type != LH_DEFWEAK)) continue;
    if (entry->def_section && !kest_is_abs_section(entry->def_section))
      entry->def_section->flags |= SF_KEEP;
  }
}

// Keeps definitions that code outside the link may use. A definition that a shared library refers
// to is kept in any output. In a shared output, the visible definitions from regular objects are
// kept as well. The result is always true, so the table traversal runs to its end.
bool elf_keep_dynamic_refs(elf_link_entry *entry, void *data) {
  link_context *ctx = static_cast<link_context *>(data);
  if (entry->root.type == LH_WARNING || entry->root.type == LH_INDIRECT)
    entry = elf_real_entry(entry);
  if (!entry || (entry->root.type != LH_DEFINED && entry->root.type != LH_DEFWEAK)) return true;
  uint32_t visibility = elf_visibility(entry);
  bool exported = !ctx->build_executable && !ctx->build_pie && entry->def_by_regular &&
                  visibility != STV_INTERNAL && visibility != STV_HIDDEN;
  if ((entry->ref_by_shared || exported) && entry->root.def_section)
    entry->root.def_section->flags |= SF_KEEP;
  return true;
}

// ---------------------------------------------------------------------------
// The collection.

namespace {

bool keep_dynamic_entry(link_hash_entry *entry, void *data) {
  // The traversal passes one opaque pointer, so the back end and the link context share a pair
  // that lives in the caller's frame.
  auto *pair = static_cast<std::pair<const elf_gc_backend *, link_context *> *>(data);
  auto keep =
      pair->first->keep_dynamic_refs ? pair->first->keep_dynamic_refs : elf_keep_dynamic_refs;
  return keep(elf_entry(entry), pair->second);
}

struct hide_state {
  link_context *ctx;
  void (*hide)(link_context *ctx, elf_link_entry *entry, bool force_local);
};

// Runs after the sweep and makes entries defined in removed sections local. It requires SF_EXCLUDE
// as well as a missing mark, because an unmarked section is not necessarily one that the sweep
// removed. Definitions from shared libraries are left alone.
bool hide_removed_entry(link_hash_entry *entry, void *data) {
  auto *state = static_cast<hide_state *>(data);
  elf_link_entry *real = elf_real_entry(elf_entry(entry));
  if (!real || (real->root.type != LH_DEFINED && real->root.type != LH_DEFWEAK)) return true;
  kest_section *section = real->root.def_section;
  if (!section || section->gc_mark || !section->owner) return true;
  if (section->owner->file_flags & FILE_DYNAMIC) return true;
  if (!is_elf_section(section) || !(section->flags & SF_EXCLUDE)) return true;
  state->hide(state->ctx, real, true);
  return true;
}

// `__attribute__((retain))` sets SHF_GNU_RETAIN: the section is a root like
// one the script keeps.
bool is_root(const kest_section *s) {
  if (s->flags & SF_KEEP) return true;
  return s->format_data && (elf_section_data_of(s)->this_hdr.sh_flags & SHF_GNU_RETAIN);
}

// Roots: every section kept or retained that is not excluded.  Following
// relocations may give further sections SF_KEEP (__start_ and __stop_
// references), so the pass repeats until it finds nothing new.
bool mark_roots(link_context *ctx, elf_gc_mark_hook_fn hook) {
  mark_state state{ctx, hook, {}};
  for (bool again = true; again;) {
    again = false;
    for (kest *input = ctx->input_files; input; input = input->next_input) {
      if (!is_elf_input(input)) continue;
      for (kest_section *s = input->sections; s; s = s->next) {
        if (!is_root(s) || (s->flags & SF_EXCLUDE) || s->gc_mark) continue;
        mark_one(state, s);
        if (!drain(state)) return false;
        again = true;
      }
    }
  }
  return true;
}

bool never_removed(const kest_section *s) {
  // These stay even if nothing refers to them. The sweep marks them without following their
  // relocations, so debug information stays but does not keep the code it describes.
  if (s->flags & (SF_LINKER_CREATED | SF_DEBUG)) return true;
  if (!(s->flags & (SF_ALLOC | SF_LOAD | SF_RELOC))) return true;
  return elf_section_data_of(s)->this_hdr.sh_type == SHT_NOTE;
}

// Excludes what marking did not reach and tells the back end about the relocations that go with
// it. Marks must be final by now, since exclusion is not undone. False means that relocations
// could not be read or the back end's hook failed.
bool sweep(link_context *ctx, const elf_gc_backend *backend) {
  for (kest *input = ctx->input_files; input; input = input->next_input) {
    if (!is_elf_input(input)) continue;
    for (kest_section *s = input->sections; s; s = s->next) {
      if (!s->format_data) continue;
      elf_section_data *esd = elf_section_data_of(s);
      // Nothing need refer to a group section itself, so it takes the mark of its first member.
      // Marking spreads round the ring, which lets one member speak for the rest.
      if ((s->flags & SF_GROUP) && esd->next_in_group) s->gc_mark = esd->next_in_group->gc_mark;
      if (never_removed(s)) s->gc_mark = 1;
      if (s->gc_mark || (s->flags & SF_EXCLUDE)) continue;
      s->flags |= SF_EXCLUDE;
      if (ctx->list_removed_sections && s->size != 0)
        // The handler takes the %B argument before the printf ones.
        handler()("Removing unused section '%s' in file '%B'", input, s->name);
      if (backend->gc_sweep_hook && (s->flags & SF_RELOC) && s->reloc_count != 0 &&
          !(s->output_section && kest_is_abs_section(s->output_section))) {
        // Skipped above for duplicates already sent to the absolute section. The array is freed
        // below unless it is the one cached in the section's data.
        elf_internal_rela *relocs = elf_read_link_relocs(input, s, ctx->keep_memory_cache);
        if (!relocs) return false;
        bool ok = backend->gc_sweep_hook(input, ctx, s, relocs);
        if (relocs != esd->relocs) std::free(relocs);
        if (!ok) return false;
      }
    }
  }
  return true;
}

} // namespace

namespace {
bool merge_vtable_usage(link_hash_entry *root, void *data);
// Declared ahead because elf_sweep_sections calls clear_vtables before the virtual-table code is
// defined.
struct clear_state;
bool clear_uncalled_vtable_relocs(link_hash_entry *root, void *data);
bool clear_vtables(link_context *ctx, elf_link_table *table);
} // namespace

namespace {

// Splits an input's ".eh_frame" into CIEs and FDEs and records, for each
// FDE, the code section its initial location refers to.  A section that
// cannot be parsed (unreadable, 64-bit lengths, ranges outside it) is left
// unparsed: its relocations are then followed like any other section's.
void parse_frames(link_context *ctx, kest *input, elf_gc_mark_hook_fn hook) {
  kest_section *frame = nullptr;
  for (kest_section *s = input->sections; s; s = s->next)
    if (std::strcmp(s->name, ".eh_frame") == 0) {
      frame = s;
      break;
    }
  // Without relocations no FDE can be tied to a code section, and eight bytes are the least that
  // hold a length and an id.
  if (!frame || frame->size < 8 || !(frame->flags & SF_RELOC) || frame->reloc_count == 0 ||
      (frame->output_section && kest_is_abs_section(frame->output_section)))
    return;
  // A size from a damaged header that the file cannot hold would fail to
  // read anyway: it is not allocated first.
  int64_t file_size = kest_file_size(input);
  // A negative file size disables the test, and the read below is then the only check.
  if (file_size >= 0 && frame->size > file_size) return;
  std::vector<uint8_t> bytes(frame->size);
  if (!kest_get_section_contents(input, frame, bytes.data(), 0, frame->size)) return;
  frame_info info;
  if (!elf_reloc_walk_open(input, frame, ctx, &info.walk)) {
    elf_reloc_walk_close(&info.walk);
    return;
  }
  const elf_file_data *tdata = elf_tdata(input);
  std::vector<std::pair<const kest_section *, frame_entry>> found;
  uint32_t size = frame->size;
  bool ok = true;
  // For an FDE at 0x18 with length 0x14, `end` is 0x18 + 4 + 0x14 = 0x30 and the id is at 0x1c. An
  // id of 0x1c gives the CIE at 0, and the initial location is at 0x18 + 8 = 0x20. A CIE of length
  // 0x14 ends at 0x18.
  for (uint32_t off = 0; off + 4 <= size;) {
    uint32_t length = elf_get32(tdata, &bytes[off]);
    if (length == 0) break; // terminator
    // The length excludes its own four bytes but must cover the four-byte id, hence the minimum of
    // 4. The test subtracts from `size` instead of adding to `off`, so a huge length cannot wrap
    // past it.
    if (length == 0xffffffff || length < 4 || length > size - off - 4) {
      ok = false;
      break;
    }
    uint32_t end = off + 4 + length;
    uint32_t id = elf_get32(tdata, &bytes[off + 4]);
    // An id of 0 marks a CIE. Nothing is recorded for it on its own, since it matters only through
    // the FDEs that point at it.
    if (id != 0) {
      // The CIE pointer counts back from its own field.
      if (id > off + 4) {
        ok = false;
        break;
      }
      uint32_t cie = off + 4 - id;
      if (cie + 4 > size) {
        ok = false;
        break;
      }
      uint32_t cie_length = elf_get32(tdata, &bytes[cie]);
      if (cie_length == 0xffffffff || cie_length > size - cie - 4) {
        ok = false;
        break;
      }
      // Looks for the relocation exactly on the initial-location field, eight bytes into the
      // record after length and id. An FDE without one there, or whose target resolves to no
      // section, is not recorded.
      const elf_internal_rela *p =
          std::lower_bound(info.walk.start, info.walk.end, off + 8,
                           [](const elf_internal_rela &r, uint32_t o) { return r.r_offset < o; });
      if (p < info.walk.end && p->r_offset == off + 8) {
        info.walk.current = p;
        const kest_section *code = elf_reloc_walk_target(ctx, frame, hook, &info.walk);
        if (code) found.push_back({code, frame_entry{frame, off, end, cie, cie + 4 + cie_length}});
      }
    }
    off = end;
  }
  // Results are collected in `found` and published only after the whole section has parsed. A
  // failure therefore leaves no entries behind for a section that follow will treat as unparsed.
  if (!ok) {
    elf_reloc_walk_close(&info.walk);
    return;
  }
  for (auto &entry : found)
    session->entries.emplace(entry.first, entry.second);
  // The copy in the session takes over the open walk, and elf_sweep_sections closes it when it
  // returns. `info` must not be closed here.
  session->frames.emplace(frame, info);
}

} // namespace

// Runs the collection in a fixed order: set SF_KEEP on roots, drop uncalled virtual-table slots,
// parse the call-frame sections, mark, sweep, then hide symbols of what was removed. Each step
// uses the results of those before it. An unsupported target is only a warning and counts as
// success, while false means that a step failed.
bool elf_sweep_sections(kest *output, link_context *ctx) {
  const elf_gc_backend *backend = elf_gc_backend_for(ctx);
  elf_link_table *table = elf_hash_table(ctx);
  if (!backend || !backend->can_gc || !table) {
    handler()("Warning: gc-sections option ignored");
    return true;
  }
  std::unordered_map<const kest *, const elf_sym *> cache;
  local_symbol_cache = &cache;
  gc_session frames;
  session = &frames;
  // Declared after `cache` and `frames`, so it is destroyed before them. On each return path it
  // closes the stored walks while the session still exists, then clears the global pointers to
  // these locals.
  struct reset {
    ~reset() {
      for (auto &frame : session->frames)
        elf_reloc_walk_close(&frame.second.walk);
      session = nullptr;
      local_symbol_cache = nullptr;
    }
  } reset_session;

  if (backend->keep_gc_roots)
    backend->keep_gc_roots(ctx);
  else
    elf_keep_gc_roots(ctx);

  // Must come before parsing and marking. Relocations cleared here no longer lead to their
  // functions; once marking had followed them, it would be too late.
  if (!clear_vtables(ctx, table)) return false;

  if (table->dynamic_sections_created) {
    std::pair<const elf_gc_backend *, link_context *> pair{backend, ctx};
    link_hash_traverse(&table->root, keep_dynamic_entry, &pair);
  }

  elf_gc_mark_hook_fn hook =
      backend->gc_mark_hook ? backend->gc_mark_hook : elf_reloc_target_section;
  for (kest *input = ctx->input_files; input; input = input->next_input)
    if (is_elf_input(input) && !(input->file_flags & FILE_DYNAMIC)) parse_frames(ctx, input, hook);
  if (!mark_roots(ctx, hook)) return false;
  // Runs between marking and sweeping, so the back end can see which sections are marked and still
  // add more.
  if (backend->gc_mark_extra_sections && !backend->gc_mark_extra_sections(ctx, hook)) return false;
  if (!sweep(ctx, backend)) return false;

  hide_state hide{ctx, backend->hide_symbol};
  if (!hide.hide)
    hide.hide = table->backend && table->backend->hide_symbol ? table->backend->hide_symbol
                                                              : elf_hide_entry;
  link_hash_traverse(&table->root, hide_removed_entry, &hide);
  // Hidden entries left .dynsym: the others close up.
  if (table->dynamic_sections_created) elf_renumber_dynamic_symbols(output, ctx, nullptr);
  return true;
}

// ---------------------------------------------------------------------------
// Virtual-table usage.

namespace {

// The record is created zeroed on first use, from the input's memory, so entries without
// virtual-table relocations carry none. Null means the allocation failed.
elf_vtable_usage *usage_of(kest *input, elf_link_entry *entry) {
  if (!entry->vtable_usage)
    entry->vtable_usage =
        static_cast<elf_vtable_usage *>(kest_zalloc(input, sizeof(elf_vtable_usage)));
  return entry->vtable_usage;
}

// A parent can be in three states: null when no inheritance record was seen, the no-parent marker
// for a table recorded as a base, or a real entry. Only the last is followed when merging.
bool has_parent(const elf_vtable_usage *usage) {
  return usage && usage->parent && usage->parent != elf_vtable_no_parent();
}

} // namespace

// Records that the table defined at `offset` in `section` inherits from `parent`. The child is
// found by searching the input's entries for a definition at exactly that place. A null parent is
// stored as the no-parent marker, which still tells the clearing pass that this table takes part.
bool elf_note_vtable_parent(kest *input, kest_section *section, elf_link_entry *parent,
                            uint32_t offset) {
  elf_input_link_data *data = elf_link_data(input);
  elf_link_entry *child = nullptr;
  for (uint32_t i = 0; data && data->sym_hashes && i < data->sym_hash_count && !child; i++) {
    elf_link_entry *e = data->sym_hashes[i];
    if (e && (e->root.type == LH_DEFINED || e->root.type == LH_DEFWEAK) &&
        e->root.def_section == section && e->root.def_value == offset)
      child = e;
  }
  if (!child) {
    handler()("%B: %A+%lu: No symbol found for INHERIT", input, section, (unsigned long)offset);
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  // A table that would become its own ancestor makes the merge pass loop;
  // such a record is refused.
  for (elf_link_entry *up = parent; up;
       up = up->vtable_usage ? up->vtable_usage->parent : nullptr) {
    // The marker must be caught before the loop step reads its vtable_usage, as it stands for no
    // table.
    if (up == elf_vtable_no_parent()) break;
    if (up == child) {
      handler()("%B: %A+%lu: virtual table inheritance loops", input, section,
                (unsigned long)offset);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
  elf_vtable_usage *usage = usage_of(input, child);
  if (!usage) return false;
  usage->parent = parent ? parent : elf_vtable_no_parent();
  return true;
}

// Records that the slot at byte offset `addend` of the table is called through, growing the slot
// array when needed. The array has one element per four bytes plus one in front, reached as
// used[-1], which the merge pass uses as its done flag.
bool elf_note_vtable_slot(kest *input, kest_section *section, elf_link_entry *entry,
                          uint32_t addend) {
  // The slot array covers addend + 4 bytes; an addend that would wrap that
  // size names no slot.
  if (addend > UINT32_MAX - 7) {
    handler()("%B: %A: virtual table slot offset %lu out of range", input, section,
              (unsigned long)addend);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  elf_vtable_usage *usage = usage_of(input, entry);
  if (!usage) return false;
  if (addend >= usage->size) {
    // A defined table of 20 bytes with addend 8 gets size 20 and 5 + 1 elements. If it is still
    // undefined, only 8 + 4 = 12 bytes are covered, and a later addend of 16 makes the array grow.
    // The sum is 64-bit so that rounding up cannot wrap.
    uint64_t wanted = (uint64_t)addend + 4;
    if (entry->root.type != LH_UNDEFINED && addend < entry->size) wanted = entry->size;
    wanted = (wanted + 3) & ~uint64_t(3);
    // A symbol size that does not round to a 32-bit size names no real
    // table: the record covers the slot alone.
    if (wanted > UINT32_MAX - 3) wanted = ((uint64_t)addend + 7) & ~uint64_t(3);
    uint32_t size = (uint32_t)wanted;
    uint64_t elements = (uint64_t)size / 4 + 1;
    // `used` points one element past the start of the allocation. Stepping back to the base copies
    // the flag element along with the slots; the elements beyond the old ones are zero from
    // kest_zalloc2.
    uint32_t *base = usage->used ? usage->used - 1 : nullptr;
    uint64_t old_elements = usage->used ? (uint64_t)usage->size / 4 + 1 : 0;
    uint32_t *grown =
        static_cast<uint32_t *>(kest_zalloc2(input, (uint32_t)elements, sizeof(uint32_t)));
    if (!grown) return false;
    if (base) std::memcpy(grown, base, old_elements * sizeof(uint32_t));
    usage->used = grown + 1;
    usage->size = size;
  }
  // `size` is a multiple of 4 and greater than `addend`, so the index is in range. Offsets 8 to 11
  // all count as slot 2.
  usage->used[addend / 4] = 1;
  return true;
}

namespace {

// Gives every derived table the slots its bases use.  Bases go first; the
// chain is walked with a list, and a chain longer than the number of
// entries (a loop made behind the note functions' back) stops the pass.
bool merge_vtable_usage(link_hash_entry *root, void *data) {
  uint32_t limit = *static_cast<uint32_t *>(data);
  elf_link_entry *entry = elf_real_entry(elf_entry(root));
  if (!entry || !has_parent(entry->vtable_usage)) return true;
  std::vector<elf_link_entry *> chain;
  for (elf_link_entry *e = entry; e && has_parent(e->vtable_usage); e = e->vtable_usage->parent) {
    // A set flag means this ancestor has already received its bases' slots, so the climb can stop
    // there.
    if (e->vtable_usage->used && e->vtable_usage->used[-1]) break;
    if (chain.size() > limit) return false;
    chain.push_back(e);
  }
  // The chain was gathered from the derived table upwards, so it is walked backwards. If C derives
  // from B and B from A, then B takes A's slots first, and C gets both through B.
  for (size_t i = chain.size(); i > 0; i--) {
    elf_vtable_usage *usage = chain[i - 1]->vtable_usage;
    elf_vtable_usage *parent = usage->parent->vtable_usage;
    if (!usage->used) {
      if (parent) {
        // A table with no calls of its own shares its parent's array instead of copying it.
        usage->used = parent->used;
        usage->size = parent->size;
      }
      continue;
    }
    usage->used[-1] = 1;
    if (parent && parent->used)
      for (uint32_t slot = 0; slot < parent->size / 4 && slot < usage->size / 4; slot++)
        if (parent->used[slot]) usage->used[slot] = 1;
  }
  return true;
}

struct clear_state {
  link_context *ctx;
  bool ok;
};

// Clears the relocations of table slots that nobody calls through, so the
// functions they name can go.
bool clear_uncalled_vtable_relocs(link_hash_entry *root, void *data) {
  // Tables without any inheritance record are skipped, because nothing says that their slot use is
  // fully known. A table marked as having no parent is still processed.
  auto *state = static_cast<clear_state *>(data);
  elf_link_entry *entry = elf_real_entry(elf_entry(root));
  if (!entry || !entry->vtable_usage || !entry->vtable_usage->parent) return true;
  if (entry->root.type != LH_DEFINED && entry->root.type != LH_DEFWEAK) {
    KEST_ASSERT(false);
    return true;
  }
  kest_section *section = entry->root.def_section;
  if (!is_elf_section(section) || !(section->flags & SF_RELOC) || section->reloc_count == 0)
    return true;
  // Asks for the relocations to be kept in memory, because the changes below must be what the
  // marking pass reads later.
  elf_internal_rela *relocs = elf_read_link_relocs(section->owner, section, true);
  if (!relocs) {
    state->ok = false;
    return false;
  }
  const elf_vtable_usage *usage = entry->vtable_usage;
  uint32_t start = entry->root.def_value;
  // Computed in 64 bits, so a table near the top of the address range does not get an end that
  // wraps below its start.
  uint64_t end = (uint64_t)start + entry->size;
  for (uint32_t i = 0; i < section->reloc_count; i++) {
    elf_internal_rela *rel = &relocs[i];
    if (rel->r_offset < start || rel->r_offset >= end) continue;
    uint32_t delta = rel->r_offset - start;
    // With the table at 0x40, a relocation at 0x48 has delta 8 and is kept if used[2] is set. A
    // table with no recorded calls at all has a null `used` and loses all its relocations.
    if (usage->used && delta < usage->size && usage->used[delta / 4]) continue;
    // A zero r_info names symbol 0, which reloc_symbol treats as no reference, so marking passes
    // over it. The zero offset may leave the array out of order, and elf_reloc_walk_open then
    // sorts a copy.
    rel->r_offset = rel->r_info = rel->r_addend = 0;
  }
  return true;
}

bool clear_vtables(link_context *ctx, elf_link_table *table) {
  // An upper bound on the parent chain, about 16.7 million entries, handed to merge_vtable_usage
  // by pointer.
  uint32_t limit = 1u << 24;
  link_hash_traverse(&table->root, merge_vtable_usage, &limit);
  clear_state state{ctx, true};
  // Needs a finished merge: a call through a base's slot may land in a derived table, so clearing
  // before all slots are passed down would drop functions in use.
  link_hash_traverse(&table->root, clear_uncalled_vtable_relocs, &state);
  return state.ok;
}

} // namespace

bool elf_drop_dead_entries(kest *output, link_context *ctx) {
  // The traditional format keeps every table as the inputs have it.
  if (ctx->native_format_compat || !elf_hash_table(ctx)) return false;
  bool changed = false;
  // Edited stabs exist only once their merged strings do.
  if (elf_hash_table(ctx)->stab_info)
    for (kest *input = ctx->input_files; input; input = input->next_input)
      if (is_elf_input(input) && !(input->file_flags & FILE_DYNAMIC) &&
          elf_discard_stabs_entries(input, ctx))
        changed = true;
  if (elf_discard_eh_frames(output, ctx)) changed = true;
  return changed;
}
