// ELF reading: the internal forms of the ELF header, section and program
// headers, symbols and version records, the per-file and per-section data
// that the ELF target vectors keep on a handle, the ELF back-end record, and
// the operations that read sections, symbols, relocations and versions.
//
// The numeric constants (SHT_*, SHF_*, STB_*, R_386_*, ...) are those of the
// C library's <elf.h>.
#ifndef KEST_ELF_H
#define KEST_ELF_H

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "kest/kest.h"
#include "kest/reloc.h"

struct elf_symbol;
struct elf_output_data;

// Sizes of the external 32-bit records.
constexpr uint32_t ELF32_SIZEOF_EHDR = 52;
constexpr uint32_t ELF32_SIZEOF_PHDR = 32;
constexpr uint32_t ELF32_SIZEOF_SHDR = 40;
constexpr uint32_t ELF32_SIZEOF_REL = 8;
constexpr uint32_t ELF32_SIZEOF_RELA = 12;
constexpr uint32_t ELF32_SIZEOF_SYM = 16;

// The most section headers a file may have, so that the table's byte size
// fits 32 bits.
constexpr uint32_t ELF_MAX_SECTION_COUNT = 82595524;

// A 16-bit section index from SHN_LORESERVE to 0xfffe is stored in elf_sym as
// that value minus 0x10000, so reserved indexes never collide with real
// section numbers above 0xff00.
constexpr int32_t ELF_SHN_UNDEF = 0;
constexpr int32_t ELF_SHN_ABS = (int32_t)SHN_ABS - 0x10000;       // -15
constexpr int32_t ELF_SHN_COMMON = (int32_t)SHN_COMMON - 0x10000; // -14
constexpr int32_t ELF_SHN_BEFORE = (int32_t)SHN_BEFORE - 0x10000;
constexpr int32_t ELF_SHN_AFTER = (int32_t)SHN_AFTER - 0x10000;

struct elf_header {
  uint8_t e_ident[EI_NIDENT];
  uint32_t e_entry;
  int64_t e_phoff;
  int64_t e_shoff;
  uint32_t e_version;
  uint32_t e_flags;
  uint16_t e_type;
  uint16_t e_machine;
  uint16_t e_ehsize;
  uint16_t e_phentsize;
  uint16_t e_shentsize;
  uint32_t e_phnum;
  uint32_t e_shnum;
  uint32_t e_shstrndx;
};

struct elf_shdr {
  uint32_t sh_name;
  uint32_t sh_type;
  uint32_t sh_flags;
  uint32_t sh_addr;
  int64_t sh_offset;
  uint32_t sh_size;
  uint32_t sh_link;
  uint32_t sh_info;
  uint32_t sh_addralign;
  uint32_t sh_entsize;
  kest_section *section;   // the section made from this header, or none
  const uint8_t *contents; // cached bytes of a string table
  // A group section's converted member list, kept apart from `contents` so
  // that a header used both as a group and as a string table cannot make
  // one be read as the other.
  const struct elf_group_members *group_members;
};

struct elf_group_members {
  uint32_t flags; // GRP_COMDAT
  uint32_t count;
  elf_shdr *members[1]; // `count` entries
};

struct elf_phdr {
  uint32_t p_type;
  uint32_t p_flags;
  int64_t p_offset;
  uint32_t p_vaddr;
  uint32_t p_paddr;
  uint32_t p_filesz;
  uint32_t p_memsz;
  uint32_t p_align;
};

struct elf_sym {
  uint32_t st_value;
  uint32_t st_size;
  uint32_t st_name;
  uint8_t st_info;
  uint8_t st_other;
  int32_t st_shndx; // reserved indexes shifted, see ELF_SHN_ABS
};

// A symbol read from an ELF file: the canonical record followed by the
// ELF symbol it came from.
struct elf_symbol {
  kest_symbol symbol;
  elf_sym internal;
  uint32_t backend_word;
  uint16_t version; // the symbol's version-symbol entry, 0 when none
};

// Relocations as the ELF linker keeps them (r_addend 0 for REL).
struct elf_internal_rela {
  uint32_t r_offset;
  uint32_t r_info;
  uint32_t r_addend;
};

struct elf_verdaux {
  uint32_t vda_name;
  uint32_t vda_next;
  const char *vda_nodename;
  elf_verdaux *vda_nextptr;
};

struct elf_verdef {
  uint16_t vd_version;
  uint16_t vd_flags;
  uint16_t vd_ndx;
  uint16_t vd_cnt;
  uint32_t vd_hash;
  uint32_t vd_aux;
  uint32_t vd_next;
  kest *vd_owner;
  const char *vd_nodename;
  elf_verdaux *vd_auxptr; // vd_cnt entries
  elf_verdef *vd_nextdef;
  // The index an output that refers to this version gives it in its
  // version needs, less one; 0 while the output needs it not.
  uint16_t vd_exp_refno;
};

struct elf_vernaux {
  uint32_t vna_hash;
  uint16_t vna_flags;
  uint16_t vna_other;
  uint32_t vna_name;
  uint32_t vna_next;
  const char *vna_nodename;
  elf_vernaux *vna_nextptr;
};

struct elf_verneed {
  uint16_t vn_version;
  uint16_t vn_cnt;
  uint32_t vn_file;
  uint32_t vn_aux;
  uint32_t vn_next;
  kest *vn_owner;
  const char *vn_filename;
  elf_vernaux *vn_auxptr; // vn_cnt entries
  elf_verneed *vn_nextref;
};

// Object attributes: vendor 0 is the processor vendor, 1 is "kiv".
constexpr int ELF_ATTR_VENDOR_PROC = 0;
constexpr int ELF_ATTR_VENDOR_KIV = 1;
constexpr int ELF_ATTR_VENDOR_COUNT = 2;
constexpr uint32_t ELF_ATTR_KNOWN_TAGS = 71; // tags 0..70 live in the fixed array

constexpr uint32_t ATTR_TYPE_INT = 1;
constexpr uint32_t ATTR_TYPE_STRING = 2;
constexpr uint32_t ATTR_TYPE_ALWAYS = 4;

struct elf_obj_attribute {
  uint32_t type;
  uint32_t int_value;
  const char *string_value;
};

struct elf_obj_attribute_list {
  elf_obj_attribute_list *next;
  uint32_t tag;
  elf_obj_attribute attr;
};

// One side of a section's relocations (REL or RELA).
struct elf_reloc_side {
  elf_shdr *hdr; // the SHT_REL / SHT_RELA header that applies to the section
  uint32_t count;
  uint32_t index; // its section number in the output
  void **hashes;  // per-relocation entries used by the final link
};

// An input section stored SHF_COMPRESSED: the zlib stream's place in the
// file (after its Elf32_Chdr) and, once first read, the inflated bytes on
// the handle's arena. The section's size and alignment are the inflated
// ones, so everything else sees an ordinary section. Kept apart from
// elf_section_data because few sections are compressed.
struct elf_compressed_data {
  int64_t pos;
  uint32_t size;
  bool inflate_failed;
  const uint8_t *inflated;
};

// The section's format_data.
struct elf_section_data {
  elf_shdr this_hdr;
  elf_reloc_side rel;
  elf_reloc_side rela;
  uint32_t this_index;
  uint32_t dynamic_index;
  kest_section *linked_to;
  elf_internal_rela *relocs;
  void *local_dynrel;
  kest_section *dyn_reloc_section;
  const char *group_name;
  kest_section *group_section;
  kest_section *next_in_group;
  // A section stored SHF_COMPRESSED (input) or written compressed
  // (output); none for the ordinary section.
  elf_compressed_data *compressed;
};
static_assert(sizeof(void *) != 8 || sizeof(elf_section_data) <= 192,
              "elf_section_data grew: it is allocated for every section");

// The handle's format_data for every ELF target.
struct elf_file_data {
  elf_header header;

  // The file's bytes, a view that lives as long as the handle (a mapping
  // of the file, or a slice of its archive's). Every table is read as a span
  // over it after a bounds check against `image_size`.
  const uint8_t *image;
  uint64_t image_size;
  bool big_endian; // header byte order of the target

  // Symbols read so far, kept on the arena.
  elf_symbol *symbols;
  uint32_t symbol_count; // records in `symbols` (the null entry excluded)
  elf_symbol *dynamic_symbols;
  uint32_t dynamic_symbol_count;

  elf_shdr **section_headers;
  uint32_t section_header_count;

  elf_shdr symtab_hdr;
  elf_shdr shstrtab_hdr;
  elf_shdr strtab_hdr;
  elf_shdr dynsymtab_hdr;
  elf_shdr dynstrtab_hdr;
  elf_shdr versym_hdr;
  elf_shdr verdef_hdr;
  elf_shdr verneed_hdr;
  elf_shdr symtab_shndx_hdr;
  uint32_t symtab_section;
  uint32_t dynsymtab_section;
  uint32_t versym_section;
  uint32_t verdef_section;
  uint32_t verneed_section;
  uint32_t symtab_shndx_section;

  elf_phdr *program_headers;

  int32_t group_count; // 0 not yet scanned, -1 no valid groups
  elf_shdr **group_headers;
  // Per section index: 1 + the number of the first group that lists it,
  // 0 for none, so that each member finds its group without a search.
  uint32_t *first_group_of;

  elf_verdef *version_defs;
  uint32_t version_def_count;
  bool version_defs_synthesized; // the last slot defines the object itself
  elf_verneed *version_needs;
  uint32_t version_need_count;

  const char *dt_name;

  const uint8_t *build_id;
  uint32_t build_id_size;

  // Both vendors' known tags, made on the arena with the first one set:
  // most files have none, and the table is larger than the rest.
  elf_obj_attribute (*attributes)[ELF_ATTR_KNOWN_TAGS];
  elf_obj_attribute_list *attribute_lists[ELF_ATTR_VENDOR_COUNT];

  // Sections that headers are being processed for, so that sh_link chains
  // that loop are refused instead of recursed into.
  uint8_t *header_in_progress;

  void *link_data; // kept by the ELF linker

  // What the writer keeps for an output (kest/elf-write.h); none for inputs.
  elf_output_data *output_data;

  // Output: a regular input has an STT_KIV_IFUNC symbol; the header then
  // names the OS/ABI whose loaders know indirect functions.
  bool has_kiv_ifunc;

  // Caches of the source-position lookup (kest/dwarf1.h, kest/dwarf2.h),
  // made by the first lookup on the handle's arena.
  struct dwarf1_cache *dwarf1_cache;
  struct dwarf_cache *dwarf_cache;
  struct stabs_index *stabs_index;
};

// The ELF back-end record (a target's format_private).
struct elf_backend {
  int32_t arch; // architecture enum of arch_record
  int32_t target_id;
  uint16_t machine; // e_machine, 0 for the generic targets
  uint16_t machine_alt1;
  uint16_t machine_alt2;
  uint8_t osabi;
  uint32_t max_page_size;
  uint32_t min_page_size;
  uint32_t common_page_size;
  uint32_t arch_size; // 32
  bool sign_extend_addresses;

  bool (*object_hook)(kest *abfd);
  bool (*section_hook)(kest *abfd, elf_shdr *hdr, const char *name, uint32_t index);
  bool (*section_flags_hook)(uint32_t *flags, const elf_shdr *hdr);
  bool (*symbol_hook)(kest *abfd, kest_symbol *symbol);
  void (*symbol_table_hook)(kest *abfd, kest_symbol **symbols, uint32_t count, bool dynamic);
  bool (*info_to_howto)(kest *abfd, kest_reloc_entry *entry, const elf_internal_rela *rel);
  bool (*info_to_howto_rel)(kest *abfd, kest_reloc_entry *entry, const elf_internal_rela *rel);
  // Reports link-order problems; none means the error handler.
  void (*link_order_report)(const char *format, ...);
  const char *attributes_vendor;
  uint32_t attributes_section_type;
};

// The ELF data of a handle and of a section.
inline elf_file_data *elf_tdata(const kest *abfd) {
  return (elf_file_data *)abfd->format_data;
}
inline elf_section_data *elf_section_data_of(const kest_section *section) {
  return (elf_section_data *)section->format_data;
}
inline const elf_backend *elf_backend_of(const kest *abfd) {
  return (const elf_backend *)abfd->target->format_private;
}

// The version definition that a version-symbol entry names, or none for the
// local and global indexes (0 and 1, with or without the hidden bit) and for
// indexes without a definition.
const elf_verdef *elf_version_def_for_index(kest *abfd, uint16_t versym);

// The ELF `generic` special function of relocation records: for
// relocatable output, moves a relocation against a non-section symbol by the
// section's output offset and answers RS_OK; otherwise RS_CONTINUE.
reloc_status elf_generic_reloc(kest *input, kest_reloc_entry *entry, kest_symbol *symbol,
                               uint8_t *contents, kest_section *section, kest *output,
                               const char **message);

// Recogniser for objects of the three ELF targets.
const kest_target *elf_recognize_object(kest *abfd);

// Process one section header; recursive on demand, refusing sh_link loops.
bool elf_section_from_header(kest *abfd, uint32_t index);
bool elf_make_section_from_header(kest *abfd, elf_shdr *hdr, const char *name, uint32_t index);
kest_section *elf_section_from_index(kest *abfd, uint32_t index);
// The section of an input's symbol: the standard sections for the reserved
// indexes, none when its index names no section.
kest_section *elf_symbol_section(kest *input, const elf_sym *sym);

// The NUL-terminated string at `offset` of string table `index`; none (and a
// report) when the table cannot be read or the offset is outside it.
const char *elf_string_from_section(kest *abfd, uint32_t index, uint32_t offset);

const char *elf_symbol_name(kest *abfd, const elf_shdr *symtab_hdr, const elf_sym *sym,
                            kest_section *section);

// Read `count` symbols from `first`; none on failure. `buffer` (count
// entries) may be given, else the array is allocated on the handle's arena.
elf_sym *elf_read_elf_symbols(kest *abfd, const elf_shdr *symtab_hdr, uint32_t count,
                              uint32_t first, elf_sym *buffer);

int64_t elf_symtab_size_bound(kest *abfd);
int64_t elf_dynamic_symtab_size_bound(kest *abfd);
int64_t elf_read_symbols(kest *abfd, kest_symbol **symbols);
int64_t elf_read_dynamic_symbols(kest *abfd, kest_symbol **symbols);
int64_t elf_reloc_size_bound(kest *abfd, kest_section *section);
int64_t elf_read_relocs(kest *abfd, kest_section *section, kest_reloc_entry **relocs,
                        kest_symbol **symbols);
int64_t elf_dynamic_reloc_size_bound(kest *abfd);
int64_t elf_read_dynamic_relocs(kest *abfd, kest_reloc_entry **relocs, kest_symbol **symbols);

bool elf_slurp_version_tables(kest *abfd, bool synthesize_default);
bool elf_setup_sections(kest *abfd);
void elf_parse_attributes(kest *abfd, const elf_shdr *hdr);
// Copy both vendors' attributes of `input` to `output`, duplicating strings
// onto the output's arena.
bool elf_copy_attributes(kest *input, kest *output);
uint32_t elf_attributes_size(kest *output);
bool elf_write_attributes(kest *output, uint8_t *buffer, uint32_t size);

// Reading the image. Every offset and size from the file is checked with
// 64-bit arithmetic before anything is read.
inline const uint8_t *elf_image_span(const elf_file_data *tdata, int64_t offset, uint64_t size) {
  if (offset < 0 || (uint64_t)offset > tdata->image_size || size > tdata->image_size - offset)
    return nullptr;
  return tdata->image + offset;
}

inline uint16_t elf_get16(const elf_file_data *tdata, const uint8_t *p) {
  return tdata->big_endian ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]);
}

inline uint32_t elf_get32(const elf_file_data *tdata, const uint8_t *p) {
  return tdata->big_endian
             ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
             : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

// Bounded LEB128 readers: they never read at or past `end`, ignore bits
// beyond 64 and store the number of bytes consumed.  The ELF code's names for
// the object layer's readers.
inline uint64_t elf_read_uleb128(const uint8_t *p, const uint8_t *end, uint32_t *length) {
  return kest_read_uleb128(p, end, length);
}
inline int64_t elf_read_sleb128(const uint8_t *p, const uint8_t *end, uint32_t *length) {
  return kest_read_sleb128(p, end, length);
}

#endif
