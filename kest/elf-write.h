// ELF output: section headers derived from the output sections, their
// numbering, the segment map (automatic, or the script's PHDRS), file
// positions congruent to addresses, and writing the file at close (ELF
// header, program headers, section headers, .shstrtab, section contents).
//
// Order of use in a link: the pipeline records PHDRS entries with
// record_phdr while it processes the script; sizing asks
// get_program_header_size (through SIZEOF_HEADERS); the final link calls
// plan_file_layout once, writes section contents through
// kest_set_section_contents, places its symbol and relocation tables with
// elf_assign_file_position, and kest_close writes the headers.  An output
// made without a link is planned by its first write or at close.
#ifndef KEST_ELF_WRITE_H
#define KEST_ELF_WRITE_H

#include <cstdint>

#include "kest/elf-strtab.h"
#include "kest/elf.h"
#include "kest/kest.h"

struct link_context;

// Segment types of the KIV loader (the same values as the GNU ones).
constexpr uint32_t PT_KIV_EH_FRAME = 0x6474e550;
constexpr uint32_t PT_KIV_STACK = 0x6474e551;
constexpr uint32_t PT_KIV_RELRO = 0x6474e552;
// The KIV hash table section type.
constexpr uint32_t SHT_KIV_HASH = 0x6ffffff6;

// One program header being planned, in output order.
struct segment_plan {
  segment_plan *next;
  uint32_t p_type;
  uint32_t p_flags;
  uint32_t p_paddr;
  uint32_t p_align;
  uint32_t reserved_header_bytes; // bytes to reserve after the headers
  unsigned flags_given : 1;
  unsigned paddr_given : 1;
  unsigned align_given : 1;
  unsigned has_file_header : 1;
  unsigned has_phdr_table : 1;
  uint32_t count;
  kest_section *sections[1]; // `count` entries, in address order
};

// Called once every other byte of the output has been written (the build-id
// note hashes the finished file); false fails the write.
using elf_after_write_fn = bool (*)(kest *output);

// What the ELF writer keeps per output handle, next to the elf_file_data
// that reading uses.  The special headers (.shstrtab, .symtab,
// .symtab_shndx, .strtab) and their numbers are the elf_file_data ones;
// `section_headers` of elf_file_data is the header array indexed by number
// once the layout is planned.
struct elf_output_data {
  elf_strtab *shstrtab;   // names of the section headers
  segment_plan *segments; // the segment map, in output order
  segment_plan **segments_tail;
  uint32_t segment_count;
  bool user_segments;             // the script gave PHDRS
  elf_phdr *program_headers;      // `segment_count` entries once planned
  uint32_t phdr_bytes;            // size of the program header table; all ones until known
  uint32_t reserved_header_bytes; // largest header size asked for by SIZEOF_HEADERS
  int64_t file_end;               // next free file position
  int64_t section_headers_offset; // e_shoff
  uint32_t stack_flags;           // PF_* for the stack segment; 0 when none was decided
  kest_section *eh_frame_hdr;     // the .eh_frame_hdr made by the link, or none
  uint32_t verdef_count;          // version definitions written
  uint32_t verneed_count;         // files with version needs
  elf_after_write_fn after_write;
  bool layout_planned;
  bool planned_in_link; // a final link owns .symtab and .strtab
  bool contents_written;
};

// The writer's data of an ELF output, created on first use; none (with
// KERR_NO_MEMORY) when it cannot be made or the handle is not ELF.
elf_output_data *elf_output_of(kest *output);

// Appends a user segment from a script PHDRS entry.  `sections` holds
// `count` sections in address order (may be none when count is 0).  A
// non-ELF output accepts and ignores it.
bool record_phdr(kest *output, uint32_t type, bool flags_valid, uint32_t flags, bool at_valid,
                 uint32_t at, bool filehdr, bool phdrs, uint32_t count, kest_section **sections);

// The estimate of the program header table's size in bytes.
uint32_t get_program_header_size(kest *output, link_context *link);

// Builds the automatic segment map (when the script gave no PHDRS and there
// are sections), then trims it; false with an error code on failure.
bool build_segment_map(kest *output, link_context *link);

// Section headers, numbering, segments and file positions; done once
// (later calls succeed without doing anything).  `link` may be none for an
// output written outside a link.
bool plan_file_layout(kest *output, link_context *link);

// Places `hdr` (whose sh_offset is -1 after planning) at the next free file
// position aligned to its sh_addralign and advances the free position past
// its sh_size; answers the position (and sets sh_offset).
int64_t elf_assign_file_position(kest *output, elf_shdr *hdr);

// Registers the after-write hook of the output (replacing any earlier one).
bool elf_set_after_write_hook(kest *output, elf_after_write_fn hook);

// The target-vector slots: write_section_contents, write_contents
// [FORMAT_OBJECT], header_size.
bool elf_write_section_contents(kest *output, kest_section *section, const void *data,
                                uint64_t offset, uint64_t count);
bool elf_write_object_contents(kest *output);
int elf_sizeof_headers(kest *output, link_context *link);

// The init_section_private slot: an output section without an ELF type
// takes the type of the first ELF input section mapped to it, so that notes,
// init arrays and linker-made dynamic tables keep theirs.
bool elf_init_section_private(kest *input, kest_section *input_section, kest *output,
                              kest_section *output_section, link_context *link);

// The copy_section_private slot: a section cloned from another one (an
// output section split in two) takes its header but none of its relocation
// bookkeeping, which each section keeps for itself.
bool elf_copy_section_private(kest *input, kest_section *input_section, kest *output,
                              kest_section *output_section);

// Frees what the writer holds outside the handle's arena (close_and_release).
void elf_release_output(kest *output);

// "LOAD", "DYNAMIC", ... for diagnostics; other values are formatted into
// `buffer` (at least 20 bytes) as "LOPROC+%7.7x", "LOOS+%7.7x" or "%8.8x".
const char *elf_segment_type_name(uint32_t type, char *buffer);

#endif
