// Editing of stabs debugging sections (".stab" with its ".stabstr").
//
// Instead of concatenating the inputs' stabs, the ELF linker merges all
// their strings into one ".stabstr" (each distinct string once), keeps only
// the first object's header entry, reduces a header file whose stabs an
// earlier object already carried with the same contents to one N_EXCL
// entry, and, after garbage collection, drops the entries of functions and
// static variables whose sections left the link.  Offsets into an edited
// ".stab" move accordingly; stabs_section_offset translates them for the
// relocations that are kept in the output.
//
// Order of use: stabs_link_section for each input ".stab" while the input's
// symbols are added; stabs_discard_entries after allocation; in the final
// link stabs_write_section for each edited section and stabs_write_strings
// once at the end.
#ifndef KEST_STABS_H
#define KEST_STABS_H

#include <cstdint>

#include "kest/hash.h"

struct kest;
struct kest_section;
struct link_context;

// Stab entry types the editor and the source-line lookup look at.
enum : uint8_t {
  N_UNDF = 0x00, // header of one object's entries
  N_FUN = 0x24,
  N_STSYM = 0x26,
  N_LCSYM = 0x28,
  N_SLINE = 0x44, // line numbers in the text, data and bss segments
  N_DSLINE = 0x46,
  N_BSLINE = 0x48,
  N_SO = 0x64, // main source file (or its directory)
  N_BINCL = 0x82,
  N_SOL = 0x84, // included source file
  N_EINCL = 0xa2,
  N_EXCL = 0xc2,
};

// An entry: the string offset, the type, an unused byte, the description
// and the value.
constexpr uint32_t STAB_ENTRY_SIZE = 12;
constexpr uint32_t STAB_STRDX = 0;
constexpr uint32_t STAB_TYPE = 4;
constexpr uint32_t STAB_DESC = 6;
constexpr uint32_t STAB_VALUE = 8;

// One per link.
struct stabs_link_info {
  string_table *merged_strings;
  kest_hash_table include_table; // of include_entry, keyed by header-file name
  bool include_table_made;
  kest_section *merged_string_section; // the ".stabstr" holding merged_strings
};

struct include_total {
  include_total *next;
  int32_t sum;
  uint32_t length;
  const char *symbols; // the characters summed
};

struct include_entry {
  kest_hash_entry root;
  include_total *totals; // newest first
};

struct stabs_exclusion {
  stabs_exclusion *next;
  uint32_t offset; // of the N_BINCL entry
  int32_t sum;     // the header file's checksum
  uint8_t type;    // N_BINCL or N_EXCL: the type to write
};

// The section_info of an edited ".stab" (info_kind SEC_INFO_STABS).
struct stabs_section_info {
  stabs_exclusion *exclusions; // newest first
  uint32_t *skip_before;       // per entry: bytes deleted before it; none while nothing is
  int32_t *string_indexes;     // per entry: 0 not handled, -1 deleted, else the merged offset
  uint32_t count;              // entries as read
};

// Merges the strings of `stab` (whose strings are in `stabstr`) into the
// link's table and marks the entries to delete.  *info is made by the first
// call of the link; *section_info receives the section's record.
// `string_offset` (none: 0) is the input's running string offset, shared by
// its several ".stab" sections.  A section that cannot be edited safely is
// left alone (true); a string index beyond ".stabstr" is reported and fails.
bool stabs_link_section(kest *input, stabs_link_info **info, kest_section *stab,
                        kest_section *stabstr, void **section_info, uint32_t *string_offset);

// Whether the relocation of the value field at `offset` of the section
// refers to a section that left the link.
using stabs_is_deleted_fn = bool (*)(uint32_t offset, void *state);

// Deletes the entries of removed functions and static variables; answers
// whether anything was deleted.
bool stabs_discard_entries(kest *input, kest_section *stab, void *section_info,
                           stabs_is_deleted_fn is_deleted, void *state);

// Writes the edited entries of `stab`, whose relocated input bytes are
// `contents` (raw size), at its output offset.
bool stabs_write_section(kest *output, stabs_link_info *info, kest_section *stab,
                         void *section_info, uint8_t *contents);

// Writes the merged string table and frees the link-wide tables.
bool stabs_write_strings(kest *output, stabs_link_info *info);

// The offset after editing of byte `offset` of `stab`; -1 inside a deleted
// entry.
int64_t stabs_section_offset(const kest_section *stab, uint32_t offset);

// Frees the link-wide tables without writing (a link that stops early).
void stabs_free_link_info(stabs_link_info *info);

// ---------------------------------------------------------------------------
// The ELF linker's use of the editor.

// While a regular input's symbols are added: hands its ".stab" sections
// (".stab" and ".stab.N") with its ".stabstr" to stabs_link_section, unless
// the traditional format is asked for or debugging symbols are stripped.
bool elf_link_stabs_sections(kest *input, link_context *ctx);

// After allocation: stabs_discard_entries over the input's edited ".stab"
// with the removed-section test of the garbage collector.  True when a
// section changed size.
bool elf_discard_stabs_entries(kest *input, link_context *ctx);

// The final link's writers: the edited section, and at the end the merged
// strings (true when the link has none).
bool elf_write_stabs_section(kest *output, link_context *ctx, kest_section *stab,
                             uint8_t *contents);
bool elf_write_stabs_strings(kest *output, link_context *ctx);

#endif
