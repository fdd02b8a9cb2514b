// Mergeable sections: input sections of fixed-size constants or of
// NUL-terminated strings whose identical entries are stored once in the
// output (strings that are the tail of a longer kept string not at all).
//
// The ELF linker records every qualifying input section, merges once before
// layout, translates every symbol value and section-relative addend that
// points into a merged section, and writes the merged bytes in place of the
// input contents.
#ifndef KEST_MERGE_H
#define KEST_MERGE_H

#include <cstdint>

struct kest;
struct kest_section;
struct link_context;

struct merge_group;
struct merge_member;

// Called for each member whose section is excluded from the link.
using merge_remove_hook = void (*)(kest *input, kest_section *section);

// Records `section` of `input` in the group list.  Sections that cannot be
// merged safely (no entry size, relocations, an alignment the entries do
// not fit, a size that is not a whole number of entries) are left alone:
// the answer is true and nothing is recorded.  A last string without
// terminator is merged as if it had one.  The member is stored in *slot;
// failure clears it.
bool add_merge_section(kest *input, merge_group **groups, kest_section *section, void **slot);

// Merges every group: removes duplicates and, for strings, suffixes; sets
// the members' sizes.  Members that keep nothing are excluded.
bool merge_sections(kest *output, link_context *ctx, merge_group *groups,
                    merge_remove_hook remove_hook);

// Translates `offset` in an input section with merge member `member` (none:
// unchanged) into the offset in the section that now holds the entry;
// *section becomes that section.
uint32_t merged_section_offset(kest *output, kest_section **section, void *member, uint32_t offset);

// Writes the merged bytes of `section` at its place in its output section.
bool write_merged_section(kest *output, kest_section *section, void *member);

// Releases every group and member.
void free_merge_groups(merge_group *groups);

// The ELF target's merge-sections operation: records every mergeable input
// section of the link and merges them.
bool elf_merge_sections(kest *output, link_context *ctx);

// The place of a value in a section after merging: when `*section` is a
// merged section, `value` is translated and *section updated; otherwise the
// value is answered unchanged.
uint32_t elf_merged_value(kest *output, kest_section **section, uint32_t value);

#endif
