// Editing of the call-frame sections (.eh_frame) of the inputs and building
// of .eh_frame_hdr.
//
// Order of use in a link: after allocation, elf_discard_eh_frames parses
// every input .eh_frame (parse_eh_frame), drops the FDEs of functions whose
// sections left the link, merges identical CIEs (discard_eh_frame) and
// sizes .eh_frame_hdr (discard_eh_frame_hdr); the section sizes change, so
// the caller lays out again.  The final link relocates each input .eh_frame
// at its input offsets and hands the result to
// _kest_elf_write_section_eh_frame, which moves the kept entries to their
// new offsets; at the end _kest_elf_write_section_eh_frame_hdr writes the
// header with its sorted search table.
//
// In a position-independent output, absolute addresses become pc-relative
// where the entries allow it (CIEs without an FDE encoding gain one); those
// fields then need no dynamic relocation (eh_frame_section_offset answers
// -2 for them).  What stays absolute keeps its relocations at the moved
// offsets and switches the search table off ("fde encoding in ...").
//
// An input .eh_frame that cannot be understood is reported once ("error
// in ...; no .eh_frame_hdr table will be created.") and copied as read.
#ifndef KEST_ELF_EH_FRAME_H
#define KEST_ELF_EH_FRAME_H

#include <cstdint>

#include "kest/kest.h"

struct link_context;
struct elf_link_entry;

// Pointer encodings of the unwinder.
enum : uint8_t {
  DW_EH_PE_absptr = 0x00,
  DW_EH_PE_uleb128 = 0x01,
  DW_EH_PE_udata2 = 0x02,
  DW_EH_PE_udata4 = 0x03,
  DW_EH_PE_udata8 = 0x04,
  DW_EH_PE_sleb128 = 0x09,
  DW_EH_PE_sdata2 = 0x0a,
  DW_EH_PE_sdata4 = 0x0b,
  DW_EH_PE_sdata8 = 0x0c,
  DW_EH_PE_pcrel = 0x10,
  DW_EH_PE_textrel = 0x20,
  DW_EH_PE_datarel = 0x30,
  DW_EH_PE_funcrel = 0x40,
  DW_EH_PE_aligned = 0x50,
  DW_EH_PE_indirect = 0x80,
  DW_EH_PE_omit = 0xff,
};

// Width in bytes of a value in `encoding` (0 for omitted and LEB128
// values), -1 for a format that is not known.
int eh_encoded_width(uint8_t encoding);

// One CIE or FDE of an input section, in section order.
struct eh_entry {
  eh_entry *cie;         // FDE: its CIE; CIE: the CIE it was merged into (itself when kept)
  kest_section *target;  // FDE: the code section it describes (none when unknown)
  uint32_t reloc_index;  // first relocation at or after `offset`
  uint32_t size;         // bytes in the input with the length field, without trailing fill
  uint32_t offset;       // in the input section
  uint32_t new_offset;   // in the edited section
  uint32_t out_size;     // bytes in the edited section
  uint8_t fde_encoding;  // of the CIE (FDEs: copied from it)
  uint8_t lsda_encoding; // of the CIE
  uint8_t per_encoding;  // CIE: personality encoding
  unsigned is_cie : 1;
  unsigned removed : 1;
  unsigned merged : 1;       // CIE folded into an earlier equal one
  unsigned never_merged : 1; // CIE with the old "eh" augmentation
  unsigned terminator : 1;   // a zero length word
  unsigned dead : 1;         // FDE left for a removed group member by a relocatable link
  // Shared objects take pc-relative frame data instead of absolute
  // addresses, which would need dynamic relocations in a read-only section.
  unsigned make_relative : 1; // absolute FDE addresses and set_loc operands become pc-relative
  unsigned add_augmentation_size : 1;  // CIE: a 'z' and its size are inserted; FDE: a zero size
  unsigned add_fde_encoding : 1;       // CIE: an 'R' and a pc-relative encoding are inserted
  unsigned can_make_lsda_relative : 1; // CIE: its LSDA encoding is absolute and 4 bytes wide
  unsigned make_lsda_relative : 1;     // CIE: its FDEs' absolute LSDA pointers become pc-relative
  unsigned per_encoding_relative : 1;  // CIE: its absolute personality pointer becomes pc-relative
  unsigned local_personality : 1;      // CIE: the personality is a local symbol
  uint8_t letters_at;                  // CIE: where inserted augmentation letters go, in the entry
  uint8_t data_at;             // CIE: where inserted augmentation data go; FDE: where the size goes
  uint8_t fde_encoding_at;     // CIE: offset of the 'R' encoding byte in the entry, 0 when none
  uint8_t lsda_encoding_at;    // CIE: offset of the 'L' encoding byte, 0 when none
  uint8_t per_encoding_at;     // CIE: offset of the 'P' encoding byte, 0 when none
  uint32_t personality_offset; // CIE: offset of the personality pointer in the entry, 0 when none
  uint32_t lsda_offset;        // FDE: offset of a relocated LSDA pointer in the entry, 0 when none
  const uint8_t *cie_bytes;    // CIE: its input bytes, for merging
  uint32_t set_loc_first;      // FDE: its moving DW_CFA_set_loc operands in
  uint32_t set_loc_count;      //   eh_section_info::set_locs
  uint64_t hash;               // CIE: over the compared bytes and the personality
  const void *personality;     // CIE: the personality's symbol entry or section
  uint32_t personality_value;  // CIE: value inside that section (local personality)
};

// The section_info of an edited .eh_frame (info_kind SEC_INFO_EH_FRAME).
struct eh_section_info {
  uint32_t count;
  uint32_t old_size;
  uint8_t *cie_bytes;  // copies of the CIEs' bytes
  uint32_t *set_locs;  // offsets of pc-relative DW_CFA_set_loc operands in their FDEs
  eh_entry entries[1]; // `count` entries
};

// One row of the search table.
struct eh_table_row {
  uint32_t initial_location;
  uint32_t fde_address;
};

// The link's header state, kept in elf_link_table::eh_frame_info.
struct eh_frame_hdr_info {
  kest_section *hdr_section; // the .eh_frame_hdr input section, or none
  uint32_t fde_count;
  bool table;       // the search table will be built
  bool parse_error; // some input could not be understood
  bool edited;      // the inputs' sections have been edited
  eh_table_row *rows;
  uint32_t row_count;
  eh_entry **cies; // open-addressing table of kept CIEs
  uint32_t cie_capacity;
  uint32_t cie_fill;
};

// The link's header state, made on first use; none without an ELF link
// table or on allocation failure.
eh_frame_hdr_info *elf_eh_frame_hdr_info(link_context *ctx);

// Parses `section` (an input .eh_frame) and gives it its section info;
// nothing for an empty section, a lone terminator, or a section already
// parsed.  A section that cannot be understood is reported, switches the
// search table off and stays unedited.  False only when memory runs out.
bool parse_eh_frame(kest *input, link_context *ctx, kest_section *section);

// Whether the code section an FDE describes has left the link.
using eh_is_deleted_fn = bool (*)(kest_section *target);

// Drops the FDEs whose code section is deleted, merges CIEs and assigns new
// offsets; `keep_terminator` keeps a trailing zero word.  Answers whether
// the section's size changed.
bool discard_eh_frame(kest *input, link_context *ctx, kest_section *section,
                      eh_is_deleted_fn is_deleted, bool keep_terminator);

// Sizes the header section (8 bytes, plus 4 + 8 per FDE with the table);
// false without a header section.
bool discard_eh_frame_hdr(kest *output, link_context *ctx);

// During dynamic-section sizing, before empty output sections are
// stripped: forgets a header section that goes nowhere, and excludes it
// (so that its output section can be stripped) when no input has frame
// data or the header was not asked for.
void maybe_strip_eh_frame_hdr(kest *output, link_context *ctx);

// Every input .eh_frame of a final link is parsed and edited, then the
// header sized; true when some section changed size.
bool elf_discard_eh_frames(kest *output, link_context *ctx);

// Bytes the editor inserts into entry `e` before byte `at` of the entry
// (counted from the entry's start in the input).
uint32_t eh_inserted_before(const eh_entry *e, uint32_t at);

// The offset in the edited section of byte `offset` of the input section;
// -1 when its entry was removed, -2 when it starts a field that the editor
// rewrites as pc-relative (whose relocation must then not be emitted, nor a
// dynamic relocation made for it).
int64_t eh_frame_section_offset(kest_section *section, uint32_t offset);

// Writes input .eh_frame `section` whose relocated input bytes are
// `contents` (raw size) at its output offset, moving the kept entries and
// recording the search table rows.
bool _kest_elf_write_section_eh_frame(kest *output, link_context *ctx, kest_section *section,
                                      uint8_t *contents);

// Writes .eh_frame_hdr at the end of the final link; true without a header.
bool _kest_elf_write_section_eh_frame_hdr(kest *output, link_context *ctx);

// Releases the link's header state.
void elf_release_eh_frame_info(link_context *ctx);

#endif
