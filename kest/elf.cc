// ELF sections, string tables, section groups, version tables, notes and
// object attributes, and the three ELF target vectors.
#include <cstring>

#include "kest/archive.h"
#include "kest/dwarf1.h"
#include "kest/dwarf2.h"
#include "kest/elf-final.h"
#include "kest/elf-gc.h"
#include "kest/elf-write.h"
#include "kest/elf.h"
#include "kest/elf32-i386.h"
#include "kest/elflink.h"
#include "kest/merge.h"

namespace {

constexpr uint32_t SHT_KIV_HASH = 0x6ffffff6;
constexpr uint32_t SHT_KIV_LIBLIST = 0x6ffffff7;
constexpr uint32_t SHT_KIV_ATTRIBUTES = 0x6ffffff5;
constexpr uint32_t SHT_KIV_VERDEF = 0x6ffffffd;
constexpr uint32_t SHT_KIV_VERNEED = 0x6ffffffe;
constexpr uint32_t SHT_KIV_VERSYM = 0x6fffffff;
constexpr uint32_t NT_KIV_BUILD_ID = 3;

using group_members = elf_group_members;

const group_members *members_of(const elf_shdr *group) {
  return group->group_members;
}

kest_error_handler_fn handler() {
  return kest_get_error_handler();
}

bool is_relocatable(const kest *abfd) {
  return (abfd->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC)) == 0;
}

bool is_valid_group_header(const elf_shdr *hdr) {
  return hdr->sh_type == SHT_GROUP && hdr->sh_entsize == 4 && hdr->sh_size >= 8 &&
         hdr->sh_size % 4 == 0;
}

} // namespace

// ---------------------------------------------------------------------------
// String tables.

const char *elf_string_from_section(kest *abfd, uint32_t index, uint32_t offset) {
  if (offset == 0) return "";
  elf_file_data *tdata = elf_tdata(abfd);
  if (!tdata->section_headers || index >= tdata->section_header_count) return nullptr;
  elf_shdr *hdr = tdata->section_headers[index];
  if (!hdr->contents) {
    if (hdr->sh_size == 0 || hdr->sh_type == SHT_NOBITS) return nullptr;
    const uint8_t *bytes = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
    if (!bytes) {
      kest_set_error(KERR_TRUNCATED);
      hdr->sh_size = 0; // do not try again
      return nullptr;
    }
    if (bytes[hdr->sh_size - 1] == '\0') {
      hdr->contents = bytes;
    } else {
      // An unterminated table gets a NUL of its own so that no lookup can
      // run off its end; the size is 64-bit so that it cannot wrap.
      uint8_t *copy = (uint8_t *)kest_alloc(abfd, (uint64_t)hdr->sh_size + 1);
      if (!copy) return nullptr;
      memcpy(copy, bytes, hdr->sh_size);
      copy[hdr->sh_size] = '\0';
      hdr->contents = copy;
    }
  }
  if (offset >= hdr->sh_size) {
    const char *table_name;
    if (index == tdata->header.e_shstrndx && offset == hdr->sh_name)
      table_name = ".shstrtab";
    else
      table_name = elf_string_from_section(abfd, tdata->header.e_shstrndx, hdr->sh_name);
    handler()("%B: invalid string offset %u >= %lu for section `%s'", abfd, offset,
              (unsigned long)hdr->sh_size, table_name ? table_name : "(null)");
    return nullptr;
  }
  return (const char *)hdr->contents + offset;
}

kest_section *elf_section_from_index(kest *abfd, uint32_t index) {
  const elf_file_data *tdata = elf_tdata(abfd);
  if (!tdata || index >= tdata->section_header_count) return nullptr;
  return tdata->section_headers[index]->section;
}

kest_section *elf_symbol_section(kest *input, const elf_sym *sym) {
  if (sym->st_shndx == ELF_SHN_UNDEF) return &kest_und_section;
  if (sym->st_shndx == ELF_SHN_ABS) return &kest_abs_section;
  if (sym->st_shndx == ELF_SHN_COMMON) return &kest_com_section;
  if (sym->st_shndx < 0) return nullptr;
  return elf_section_from_index(input, (uint32_t)sym->st_shndx);
}

// ---------------------------------------------------------------------------
// Notes.

namespace {

// Walk the notes of an SHT_NOTE section and remember the build id. Every
// size is checked against what is left of the section.
void scan_notes(kest *abfd, const elf_shdr *hdr) {
  elf_file_data *tdata = elf_tdata(abfd);
  const uint8_t *p = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
  if (!p) return;
  uint64_t left = hdr->sh_size;
  while (left >= 12) {
    uint64_t namesz = elf_get32(tdata, p);
    uint64_t descsz = elf_get32(tdata, p + 4);
    uint32_t type = elf_get32(tdata, p + 8);
    uint64_t name_room = (namesz + 3) & ~(uint64_t)3;
    uint64_t desc_room = (descsz + 3) & ~(uint64_t)3;
    if (name_room > left - 12 || desc_room > left - 12 - name_room) {
      // The last descriptor need not be padded.
      if (name_room > left - 12 || descsz > left - 12 - name_room) return;
      desc_room = descsz;
    }
    const uint8_t *name = p + 12;
    // This host's own binaries name the owner "GNU"; older outputs of this
    // link editor said "KIV". Both are build ids.
    if (is_relocatable(abfd) && type == NT_KIV_BUILD_ID && namesz == 4 &&
        (memcmp(name, "GNU", 4) == 0 || memcmp(name, "KIV", 4) == 0)) {
      tdata->build_id = name + name_room;
      tdata->build_id_size = (uint32_t)descsz;
    }
    p += 12 + name_room + desc_room;
    left -= 12 + name_room + desc_room;
  }
}

// Load address of an allocated section from the program headers.
void set_load_address(kest *abfd, kest_section *section, const elf_shdr *hdr) {
  const elf_file_data *tdata = elf_tdata(abfd);
  if (!tdata->program_headers) return;
  uint32_t loads = 0;
  bool all_paddr_zero = true;
  for (uint32_t i = 0; i < tdata->header.e_phnum; i++) {
    const elf_phdr *ph = &tdata->program_headers[i];
    if (ph->p_type == PT_LOAD && (ph->p_filesz != 0 || ph->p_memsz != 0)) loads++;
    if (ph->p_paddr != 0) all_paddr_zero = false;
  }
  if (loads > 1 && all_paddr_zero) return;
  bool nobits = hdr->sh_type == SHT_NOBITS;
  uint64_t size = (nobits && (hdr->sh_flags & SHF_TLS)) ? 0 : hdr->sh_size;
  for (uint32_t i = 0; i < tdata->header.e_phnum; i++) {
    const elf_phdr *ph = &tdata->program_headers[i];
    if (ph->p_type != PT_LOAD) continue;
    bool in_file =
        nobits || (hdr->sh_offset >= ph->p_offset && (uint64_t)hdr->sh_offset + hdr->sh_size <=
                                                         (uint64_t)ph->p_offset + ph->p_filesz);
    bool in_memory = hdr->sh_addr >= ph->p_vaddr &&
                     (uint64_t)hdr->sh_addr + size <= (uint64_t)ph->p_vaddr + ph->p_memsz;
    if (!in_file || !in_memory) continue;
    if (!nobits)
      section->load_address = ph->p_paddr + (uint32_t)(hdr->sh_offset - ph->p_offset);
    else
      section->load_address = ph->p_paddr + hdr->sh_addr - ph->p_vaddr;
    if ((uint64_t)hdr->sh_addr + hdr->sh_size <= (uint64_t)ph->p_vaddr + ph->p_memsz) break;
  }
}

bool setup_group(kest *abfd, elf_shdr *hdr, kest_section *section);

bool is_debug_name(const char *name) {
  if (name[0] != '.') return false;
  const char *rest = name + 1;
  switch (rest[0]) {
  case 'd':
    return strncmp(rest, "debug", 5) == 0;
  case 'k':
    return strncmp(rest, "kiv.linkonce.wi.", 16) == 0;
  case 'l':
    return strncmp(rest, "line", 4) == 0;
  case 's':
    return strncmp(rest, "stab", 4) == 0;
  case 'z':
    return strncmp(rest, "zdebug", 6) == 0;
  }
  return false;
}

} // namespace

namespace {

// The file's bytes [pos, pos + size): a span of the image when the file is
// mapped, else a copy on the arena; none (KERR_TRUNCATED) when they leave it.
const uint8_t *file_bytes(kest *abfd, int64_t pos, uint32_t size) {
  const elf_file_data *tdata = elf_tdata(abfd);
  if (tdata && tdata->image) {
    const uint8_t *bytes = elf_image_span(tdata, pos, size);
    if (!bytes) kest_set_error(KERR_TRUNCATED);
    return bytes;
  }
  uint8_t *copy = (uint8_t *)kest_alloc(abfd, size ? size : 1);
  if (!copy || pos < 0 || kest_seek(abfd, pos, SEEK_SET) != 0 ||
      kest_read(copy, size, abfd) != (int64_t)size) {
    kest_set_error(KERR_TRUNCATED);
    return nullptr;
  }
  return copy;
}

// A SHF_COMPRESSED section: check its Elf32_Chdr and make the section look
// like its inflated self (size, alignment, flags). The data itself is
// inflated on first read, since most debug sections of a link are copied
// once or never looked at.
bool setup_compressed(kest *abfd, kest_section *section, const elf_shdr *hdr) {
  elf_section_data *esd = elf_section_data_of(section);
  const uint8_t *chdr = hdr->sh_size >= sizeof(Elf32_Chdr)
                            ? file_bytes(abfd, hdr->sh_offset, sizeof(Elf32_Chdr))
                            : nullptr;
  if (!chdr) {
    handler()("%B: section `%A' has a truncated compression header", abfd, section);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  const elf_file_data *tdata = elf_tdata(abfd);
  uint32_t type = elf_get32(tdata, chdr);
  uint32_t size = elf_get32(tdata, chdr + 4);
  uint32_t align = elf_get32(tdata, chdr + 8);
  if (type != ELFCOMPRESS_ZLIB) {
    handler()("%B: section `%A' is compressed with an unknown method", abfd, section);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  uint32_t stream_size = hdr->sh_size - sizeof(Elf32_Chdr);
  // Deflate expands at most about 1032 to 1: a larger size is damaged and
  // must not make the first read allocate it.
  if (size / 1032 > stream_size || (align & (align - 1)) != 0) {
    handler()("%B: cannot decompress section `%A'", abfd, section);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  auto *data = (elf_compressed_data *)kest_zalloc(abfd, sizeof(elf_compressed_data));
  if (!data) return false;
  data->pos = hdr->sh_offset + (int64_t)sizeof(Elf32_Chdr);
  data->size = stream_size;
  esd->compressed = data;
  esd->this_hdr.sh_flags &= ~(uint32_t)SHF_COMPRESSED;
  esd->this_hdr.sh_size = size;
  esd->this_hdr.sh_addralign = align;
  section->align_power = kest_log2(align);
  return kest_set_section_size(abfd, section, size);
}

// The inflated bytes of a compressed section, made on the first call; the
// error is reported once for the file.
const uint8_t *inflated_contents(kest *abfd, kest_section *section) {
  elf_compressed_data *data = elf_section_data_of(section)->compressed;
  if (data->inflated) return data->inflated;
  if (data->inflate_failed) {
    kest_set_error(KERR_BAD_VALUE);
    return nullptr;
  }
  const uint8_t *in = file_bytes(abfd, data->pos, data->size);
  uint8_t *out = in ? (uint8_t *)kest_alloc(abfd, section->size ? section->size : 1) : nullptr;
  if (!out || !inflate_exactly(in, data->size, out, section->size)) {
    data->inflate_failed = true;
    handler()("%B: cannot decompress section `%A'", abfd, section);
    kest_set_error(KERR_BAD_VALUE);
    return nullptr;
  }
  data->inflated = out;
  return out;
}

} // namespace

bool elf_make_section_from_header(kest *abfd, elf_shdr *hdr, const char *name, uint32_t index) {
  if (hdr->section) {
    KEST_ASSERT(strcmp(hdr->section->name, name) == 0);
    return true;
  }
  kest_section *section = kest_make_section_anyway(abfd, name);
  if (!section) return false;
  hdr->section = section;
  elf_section_data *esd = elf_section_data_of(section);
  esd->this_hdr = *hdr;
  esd->this_index = index;

  section->file_pos = hdr->sh_offset;
  section->address = hdr->sh_addr;
  section->load_address = hdr->sh_addr;
  section->user_set_address = 1;
  if (!kest_set_section_size(abfd, section, hdr->sh_size)) return false;
  // The format allows only 0 or a power of two; anything else is a
  // damaged header, and rounding it would invent a huge alignment.
  if (hdr->sh_addralign & (hdr->sh_addralign - 1)) {
    kest_get_error_handler()("%B: section `%s' has alignment 0x%lx, which is not a power of two",
                             abfd, name, (unsigned long)hdr->sh_addralign);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  section->align_power = kest_log2(hdr->sh_addralign);

  uint32_t flags = 0;
  if (hdr->sh_type != SHT_NOBITS) flags |= SF_CONTENTS;
  if (hdr->sh_type == SHT_GROUP) flags |= SF_GROUP | SF_EXCLUDE;
  if (hdr->sh_flags & SHF_ALLOC) {
    flags |= SF_ALLOC;
    if (hdr->sh_type != SHT_NOBITS) flags |= SF_LOAD;
  }
  if (!(hdr->sh_flags & SHF_WRITE)) flags |= SF_READONLY;
  if (hdr->sh_flags & SHF_EXECINSTR)
    flags |= SF_CODE;
  else if (flags & SF_LOAD)
    flags |= SF_DATA;
  if (hdr->sh_flags & SHF_MERGE) {
    flags |= SF_MERGE;
    section->entry_size = hdr->sh_entsize;
    if (hdr->sh_flags & SHF_STRINGS) flags |= SF_STRINGS;
  }
  if (hdr->sh_flags & SHF_TLS) flags |= SF_TLS;
  if (hdr->sh_flags & SHF_EXCLUDE) flags |= SF_EXCLUDE;
  section->flags = flags;
  if ((hdr->sh_flags & SHF_GROUP) && !setup_group(abfd, hdr, section)) return false;
  flags = section->flags;

  if (!(flags & SF_ALLOC) && is_debug_name(name)) flags |= SF_DEBUG;
  if (strncmp(name, ".kiv.linkonce", 13) == 0 && !elf_section_data_of(section)->group_name)
    flags |= SF_LINK_ONCE | SF_DUP_DISCARD;

  const elf_backend *ebd = elf_backend_of(abfd);
  if (ebd->section_flags_hook && !ebd->section_flags_hook(&flags, hdr)) return false;
  section->flags = flags;
  if ((hdr->sh_flags & SHF_COMPRESSED) && hdr->sh_type != SHT_NOBITS &&
      !setup_compressed(abfd, section, hdr))
    return false;

  if (hdr->sh_type == SHT_NOTE) scan_notes(abfd, hdr);
  if (flags & SF_ALLOC) set_load_address(abfd, section, hdr);
  return true;
}

// ---------------------------------------------------------------------------
// Section groups.

namespace {

// The first time a file meets a group member: find the valid group
// sections and convert their member lists.
bool load_groups(kest *abfd) {
  elf_file_data *tdata = elf_tdata(abfd);
  uint32_t count = 0;
  for (uint32_t i = 1; i < tdata->section_header_count; i++)
    if (is_valid_group_header(tdata->section_headers[i])) count++;
  if (count == 0) {
    tdata->group_count = -1;
    return true;
  }
  tdata->group_headers = (elf_shdr **)kest_zalloc2(abfd, count, sizeof(elf_shdr *));
  tdata->first_group_of =
      (uint32_t *)kest_zalloc2(abfd, tdata->section_header_count, sizeof(uint32_t));
  if (!tdata->group_headers || !tdata->first_group_of) return false;
  uint32_t n = 0;
  for (uint32_t i = 1; i < tdata->section_header_count; i++) {
    elf_shdr *hdr = tdata->section_headers[i];
    if (!is_valid_group_header(hdr)) continue;
    const uint8_t *words = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
    uint32_t entries = hdr->sh_size / 4;
    group_members *list =
        words ? (group_members *)kest_zalloc(abfd, sizeof(group_members) +
                                                       (uint64_t)entries * sizeof(elf_shdr *))
              : nullptr;
    if (!list) {
      handler()("%B: Corrupt size field in group section header: 0x%lx", abfd,
                (unsigned long)hdr->sh_size);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    list->flags = elf_get32(tdata, words);
    if ((list->flags & GRP_COMDAT) && hdr->section)
      hdr->section->flags = (hdr->section->flags & ~SF_DUP_MASK) | SF_LINK_ONCE;
    list->count = entries - 1;
    for (uint32_t k = entries - 1; k >= 1; k--) {
      uint32_t index = elf_get32(tdata, words + (uint64_t)k * 4);
      if (index >= tdata->section_header_count) {
        handler()("%B: invalid SHT_GROUP entry", abfd);
        index = 0;
      }
      list->members[k - 1] = tdata->section_headers[index];
      if (index != 0 && tdata->first_group_of[index] == 0) tdata->first_group_of[index] = n + 1;
    }
    hdr->group_members = list;
    tdata->group_headers[n++] = hdr;
  }
  tdata->group_count = (int32_t)n;
  return true;
}

// The name of a group's signature symbol; none (with a report) when the
// group's symbol table or symbol index is unusable.
const char *group_signature(kest *abfd, const elf_shdr *group) {
  elf_file_data *tdata = elf_tdata(abfd);
  uint32_t link = group->sh_link;
  if (link == 0 || link >= tdata->section_header_count ||
      tdata->section_headers[link]->sh_type != SHT_SYMTAB || !elf_section_from_header(abfd, link))
    return nullptr;
  const elf_shdr *symtab = tdata->section_headers[link];
  if (group->sh_info >= symtab->sh_size / ELF32_SIZEOF_SYM) {
    handler()("%B: section group has an invalid signature symbol index %u", abfd, group->sh_info);
    kest_set_error(KERR_BAD_VALUE);
    return nullptr;
  }
  elf_sym sym;
  if (!elf_read_elf_symbols(abfd, symtab, 1, group->sh_info, &sym)) return nullptr;
  return elf_symbol_name(abfd, symtab, &sym, nullptr);
}

bool lists(const elf_shdr *group, const elf_shdr *hdr) {
  const group_members *list = members_of(group);
  for (uint32_t k = 0; k < list->count; k++)
    if (list->members[k] == hdr) return true;
  return false;
}

// The number of the first group from `from` on whose member list holds
// `hdr`, or -1.
int32_t group_listing(const elf_file_data *tdata, const elf_shdr *hdr, int32_t from) {
  for (int32_t g = from; g < tdata->group_count; g++)
    if (lists(tdata->group_headers[g], hdr)) return g;
  return -1;
}

// The number of the first group that lists `hdr`, section `index`, or -1.
// The member lists hold the headers as they were when the groups were
// loaded, so the index table answers at once; a header replaced since then
// is searched for.
int32_t first_group_listing(const elf_file_data *tdata, const elf_shdr *hdr, uint32_t index) {
  if (index < tdata->section_header_count && tdata->first_group_of[index] != 0) {
    int32_t g = int32_t(tdata->first_group_of[index] - 1);
    if (lists(tdata->group_headers[g], hdr)) return g;
  }
  return group_listing(tdata, hdr, 0);
}

bool setup_group(kest *abfd, elf_shdr *hdr, kest_section *section) {
  elf_file_data *tdata = elf_tdata(abfd);
  if (tdata->group_count == 0 && !load_groups(abfd)) return false;
  elf_section_data *esd = elf_section_data_of(section);
  int32_t g = tdata->group_count > 0 ? first_group_listing(tdata, hdr, esd->this_index) : -1;
  while (g >= 0) {
    elf_shdr *group = tdata->group_headers[g];
    const group_members *list = members_of(group);
    kest_section *chained = nullptr;
    for (uint32_t k = 0; k < list->count && !chained; k++) {
      kest_section *other = list->members[k]->section;
      if (other && other != section && elf_section_data_of(other)->next_in_group) chained = other;
    }
    if (chained) {
      elf_section_data *other = elf_section_data_of(chained);
      esd->group_name = other->group_name;
      esd->next_in_group = other->next_in_group;
      other->next_in_group = section;
    } else {
      const char *name = group_signature(abfd, group);
      if (!name) return false;
      esd->group_name = name;
      esd->next_in_group = section;
    }
    if (group->section) elf_section_data_of(group->section)->next_in_group = section;
    if (esd->group_name) break;
    g = group_listing(tdata, hdr, g + 1);
  }
  if (!esd->group_name) handler()("%B: no group info for section %A", abfd, section);
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Section headers.

namespace {

// Whether the file holds the header's contents; "File truncated" if not.
bool file_holds(kest *abfd, const elf_shdr *hdr) {
  if (elf_image_span(elf_tdata(abfd), hdr->sh_offset, hdr->sh_size)) return true;
  kest_set_error(KERR_TRUNCATED);
  return false;
}

void record_special(elf_file_data *tdata, elf_shdr *copy, uint32_t *slot, uint32_t index) {
  *copy = *tdata->section_headers[index];
  *slot = index;
  tdata->section_headers[index] = copy;
}

bool process_symtab(kest *abfd, uint32_t index, const char *name) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  if (tdata->symtab_section == index) return true;
  if (hdr->sh_entsize != ELF32_SIZEOF_SYM ||
      (uint64_t)hdr->sh_info * hdr->sh_entsize > hdr->sh_size)
    return false;
  if (!file_holds(abfd, hdr)) return false;
  if (tdata->symtab_section != 0) {
    // A second symbol table: keep the first.
    _kest_report_assertion(__FILE__, __LINE__);
    return elf_make_section_from_header(abfd, hdr, name, index);
  }
  record_special(tdata, &tdata->symtab_hdr, &tdata->symtab_section, index);
  hdr = &tdata->symtab_hdr;
  abfd->file_flags |= FILE_HAS_SYMBOLS;
  if ((hdr->sh_flags & SHF_ALLOC) && (abfd->file_flags & FILE_DYNAMIC) &&
      !elf_make_section_from_header(abfd, hdr, name, index))
    return false;
  if (tdata->symtab_shndx_section == 0 ||
      tdata->section_headers[tdata->symtab_shndx_section]->sh_link != index) {
    uint32_t count = tdata->section_header_count;
    for (uint32_t pass = 0; pass < 2; pass++) {
      for (uint32_t i = pass == 0 ? index + 1 : 1; i < (pass == 0 ? count : index); i++) {
        const elf_shdr *x = tdata->section_headers[i];
        if (x->sh_type == SHT_SYMTAB_SHNDX && x->sh_link == index)
          return elf_section_from_header(abfd, i);
      }
    }
  }
  return true;
}

bool process_strtab(kest *abfd, uint32_t index, const char *name) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  if (hdr->section) return true;
  if (index == tdata->header.e_shstrndx) {
    tdata->shstrtab_hdr = *hdr;
    tdata->section_headers[index] = &tdata->shstrtab_hdr;
    return true;
  }
  for (int attempt = 0; attempt < 2; attempt++) {
    if (tdata->symtab_section != 0 && tdata->symtab_hdr.sh_link == index) {
      tdata->strtab_hdr = *hdr;
      tdata->section_headers[index] = &tdata->strtab_hdr;
      return true;
    }
    if (tdata->dynsymtab_section != 0 && tdata->dynsymtab_hdr.sh_link == index) {
      tdata->dynstrtab_hdr = *hdr;
      tdata->section_headers[index] = &tdata->dynstrtab_hdr;
      return elf_make_section_from_header(abfd, &tdata->dynstrtab_hdr, name, index);
    }
    if (attempt == 1 || tdata->symtab_section != 0 || tdata->dynsymtab_section != 0) break;
    // Neither symbol table is known yet: process the ones that may link to
    // this table (only symbol tables can make it special, and they recurse
    // no further, so the depth stays bounded).
    for (uint32_t i = 1; i < tdata->section_header_count; i++) {
      const elf_shdr *other = tdata->section_headers[i];
      if (other->sh_link != index) continue;
      if (i == index) return false;
      if ((other->sh_type == SHT_SYMTAB || other->sh_type == SHT_DYNSYM) &&
          !elf_section_from_header(abfd, i))
        return false;
    }
  }
  return elf_make_section_from_header(abfd, hdr, name, index);
}

bool process_reloc(kest *abfd, uint32_t index, const char *name) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  uint32_t count = tdata->section_header_count;
  uint32_t entsize = hdr->sh_type == SHT_REL ? ELF32_SIZEOF_REL : ELF32_SIZEOF_RELA;
  if (hdr->sh_entsize != entsize) return false;
  // Callers size their arrays by the relocation count, so the table must be
  // inside the file before the count is believed.
  if (!file_holds(abfd, hdr)) return false;
  if (hdr->sh_link >= count) {
    handler()("%B: invalid link %lu for reloc section %s (index %u)", abfd,
              (unsigned long)hdr->sh_link, name, index);
    return elf_make_section_from_header(abfd, hdr, name, index);
  }
  if (is_relocatable(abfd) && tdata->section_headers[hdr->sh_link]->sh_type != SHT_SYMTAB &&
      tdata->section_headers[hdr->sh_link]->sh_type != SHT_DYNSYM) {
    uint32_t found = 0, tables = 0;
    for (uint32_t i = 1; i < count; i++) {
      uint32_t type = tdata->section_headers[i]->sh_type;
      if (type == SHT_SYMTAB || type == SHT_DYNSYM) {
        tables++;
        found = i;
      }
    }
    if (tables == 1) hdr->sh_link = found;
  }
  // Only a symbol table is followed: it recurses no further, so chains of
  // links cannot make the recursion deep.
  uint32_t link_type = tdata->section_headers[hdr->sh_link]->sh_type;
  if (hdr->sh_link != 0 && (link_type == SHT_SYMTAB || link_type == SHT_DYNSYM) &&
      !elf_section_from_header(abfd, hdr->sh_link))
    return false;
  if (hdr->sh_link != tdata->symtab_section || hdr->sh_link == 0 || hdr->sh_info == 0 ||
      hdr->sh_info >= count || tdata->section_headers[hdr->sh_info]->sh_type == SHT_REL ||
      tdata->section_headers[hdr->sh_info]->sh_type == SHT_RELA)
    return elf_make_section_from_header(abfd, hdr, name, index);

  if (!elf_section_from_header(abfd, hdr->sh_info)) return false;
  kest_section *target = elf_section_from_index(abfd, hdr->sh_info);
  if (!target) return false;
  elf_section_data *esd = elf_section_data_of(target);
  elf_reloc_side *side = hdr->sh_type == SHT_REL ? &esd->rel : &esd->rela;
  if (side->hdr) {
    // A second relocation section for the same section.
    _kest_report_assertion(__FILE__, __LINE__);
    return false;
  }
  // The header array lives as long as the handle, and a relocation header
  // that applies to a section is no section of its own: the side keeps the
  // array's header instead of a copy.
  side->hdr = hdr;
  side->count = hdr->sh_size / entsize;
  target->reloc_count += side->count;
  target->flags |= SF_RELOC;
  target->relocs = nullptr;
  target->reloc_file_pos = hdr->sh_offset;
  if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) target->rela_relocs = 1;
  abfd->file_flags |= FILE_HAS_RELOCS;
  return true;
}

bool process_dynamic(kest *abfd, uint32_t index, const char *name) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  if (!elf_make_section_from_header(abfd, hdr, name, index)) return false;
  uint32_t link = hdr->sh_link;
  if (link >= tdata->section_header_count) {
    bool ordering = link == SHN_BEFORE || link == SHN_AFTER;
    return ordering && abfd->arch && abfd->arch->arch == ARCH_I386;
  }
  if (tdata->section_headers[link]->sh_type != SHT_STRTAB) {
    uint32_t dynsym = tdata->dynsymtab_section;
    for (uint32_t i = 1; dynsym == 0 && i < tdata->section_header_count; i++)
      if (tdata->section_headers[i]->sh_type == SHT_DYNSYM) dynsym = i;
    if (dynsym != 0) {
      hdr->sh_link = tdata->section_headers[dynsym]->sh_link;
      elf_section_data_of(hdr->section)->this_hdr.sh_link = hdr->sh_link;
    }
  }
  return true;
}

bool process_other(kest *abfd, uint32_t index, const char *name) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  const elf_backend *ebd = elf_backend_of(abfd);
  if (ebd->section_hook && ebd->section_hook(abfd, hdr, name, index)) return true;
  uint32_t type = hdr->sh_type;
  if (type >= 0x80000000) {
    if (hdr->sh_flags & SHF_ALLOC) {
      handler()("%B: don't know how to handle allocated, application specific section `%s' "
                "[0x%8x]",
                abfd, name, type);
      return false;
    }
  } else if (type >= 0x70000000) {
    handler()("%B: don't know how to handle processor specific section `%s' [0x%8x]", abfd, name,
              type);
    return false;
  } else if (type >= 0x60000000) {
    if (hdr->sh_flags & SHF_OS_NONCONFORMING) {
      handler()("%B: don't know how to handle OS specific section `%s' [0x%8x]", abfd, name, type);
      return false;
    }
  } else {
    handler()("%B: don't know how to handle section `%s' [0x%8x]", abfd, name, type);
    return false;
  }
  return elf_make_section_from_header(abfd, hdr, name, index);
}

bool process_header(kest *abfd, uint32_t index) {
  elf_file_data *tdata = elf_tdata(abfd);
  elf_shdr *hdr = tdata->section_headers[index];
  const char *name = elf_string_from_section(abfd, tdata->header.e_shstrndx, hdr->sh_name);
  if (!name) return false;

  switch (hdr->sh_type) {
  case SHT_NULL:
  case SHT_SHLIB:
    return true;
  case SHT_PROGBITS:
  case SHT_HASH:
  case SHT_NOTE:
  case SHT_NOBITS:
  case SHT_INIT_ARRAY:
  case SHT_FINI_ARRAY:
  case SHT_PREINIT_ARRAY:
  case SHT_KIV_HASH:
  case SHT_KIV_LIBLIST:
    return elf_make_section_from_header(abfd, hdr, name, index);
  case SHT_DYNAMIC:
    return process_dynamic(abfd, index, name);
  case SHT_SYMTAB:
    return process_symtab(abfd, index, name);
  case SHT_DYNSYM:
    if (tdata->dynsymtab_section == index) return true;
    if (hdr->sh_entsize != ELF32_SIZEOF_SYM || !file_holds(abfd, hdr)) return false;
    if (tdata->dynsymtab_section != 0) {
      _kest_report_assertion(__FILE__, __LINE__);
      return elf_make_section_from_header(abfd, hdr, name, index);
    }
    record_special(tdata, &tdata->dynsymtab_hdr, &tdata->dynsymtab_section, index);
    abfd->file_flags |= FILE_HAS_SYMBOLS;
    return elf_make_section_from_header(abfd, &tdata->dynsymtab_hdr, name, index);
  case SHT_SYMTAB_SHNDX:
    if (tdata->symtab_shndx_section == index) return true;
    if (tdata->symtab_shndx_section == 0)
      record_special(tdata, &tdata->symtab_shndx_hdr, &tdata->symtab_shndx_section, index);
    return true;
  case SHT_STRTAB:
    return process_strtab(abfd, index, name);
  case SHT_REL:
  case SHT_RELA:
    return process_reloc(abfd, index, name);
  case SHT_GROUP: {
    if (!is_valid_group_header(hdr)) return false;
    if (!elf_make_section_from_header(abfd, hdr, name, index)) return false;
    const group_members *list = members_of(hdr);
    if (list) {
      if (list->flags & GRP_COMDAT)
        hdr->section->flags = (hdr->section->flags & ~SF_DUP_MASK) | SF_LINK_ONCE;
      for (uint32_t k = list->count; k > 0; k--) {
        kest_section *member = list->members[k - 1]->section;
        if (member && elf_section_data_of(member)->next_in_group) {
          elf_section_data_of(hdr->section)->next_in_group = member;
          break;
        }
      }
    }
    return true;
  }
  case SHT_KIV_VERDEF:
    if (tdata->verdef_section == 0)
      record_special(tdata, &tdata->verdef_hdr, &tdata->verdef_section, index);
    return elf_make_section_from_header(abfd, tdata->section_headers[index], name, index);
  case SHT_KIV_VERNEED:
    if (tdata->verneed_section == 0)
      record_special(tdata, &tdata->verneed_hdr, &tdata->verneed_section, index);
    return elf_make_section_from_header(abfd, tdata->section_headers[index], name, index);
  case SHT_KIV_VERSYM:
    if (hdr->sh_entsize != 2) return false;
    if (tdata->versym_section == 0)
      record_special(tdata, &tdata->versym_hdr, &tdata->versym_section, index);
    return elf_make_section_from_header(abfd, tdata->section_headers[index], name, index);
  default:
    break;
  }
  const elf_backend *ebd = elf_backend_of(abfd);
  if (hdr->sh_type == SHT_KIV_ATTRIBUTES ||
      (ebd->attributes_section_type != 0 && hdr->sh_type == ebd->attributes_section_type)) {
    if (!elf_make_section_from_header(abfd, hdr, name, index)) return false;
    elf_parse_attributes(abfd, hdr);
    return true;
  }
  return process_other(abfd, index, name);
}

} // namespace

bool elf_section_from_header(kest *abfd, uint32_t index) {
  elf_file_data *tdata = elf_tdata(abfd);
  if (index >= tdata->section_header_count) return false;
  // A header met again while it is being processed means the sh_link (or
  // sh_info) chain loops; refuse it instead of recursing for ever.
  if (tdata->header_in_progress[index]) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  tdata->header_in_progress[index] = 1;
  bool ok = process_header(abfd, index);
  tdata->header_in_progress[index] = 0;
  return ok;
}

bool elf_setup_sections(kest *abfd) {
  elf_file_data *tdata = elf_tdata(abfd);
  const elf_backend *ebd = elf_backend_of(abfd);
  bool result = true;
  for (kest_section *s = abfd->sections; s; s = s->next) {
    elf_section_data *esd = elf_section_data_of(s);
    if (!(esd->this_hdr.sh_flags & SHF_LINK_ORDER)) continue;
    uint32_t link = esd->this_hdr.sh_link;
    if (link == 0) {
      kest_error_handler_fn report =
          ebd->link_order_report ? ebd->link_order_report : kest_get_error_handler();
      report("%B: warning: sh_link not set for section `%A'", abfd, s);
      continue;
    }
    kest_section *linked = elf_section_from_index(abfd, link);
    if (linked) {
      esd->linked_to = linked;
    } else {
      handler()("%B: sh_link [%d] in section `%A' is incorrect", abfd, s, (int)link);
      result = false;
    }
  }
  for (int32_t g = 0; g < tdata->group_count; g++) {
    elf_shdr *group = tdata->group_headers[g];
    const group_members *list = members_of(group);
    for (uint32_t k = 0; k < list->count; k++) {
      elf_shdr *member = list->members[k];
      // An entry that named no header was reported and replaced by 0.
      if (member == tdata->section_headers[0]) continue;
      if (member->section) {
        elf_section_data_of(member->section)->group_section = group->section;
      } else if (member->sh_type == SHT_REL || member->sh_type == SHT_RELA) {
        // Relocation sections are no sections of their own here.
        if (group->section && group->section->size >= 4) group->section->size -= 4;
      } else {
        const char *member_name =
            elf_string_from_section(abfd, tdata->header.e_shstrndx, member->sh_name);
        const char *group_name = group->section ? group->section->name : "";
        handler()("%B: unknown [%d] section `%s' in group [%s]", abfd, (int)member->sh_type,
                  member_name ? member_name : "(null)", group_name);
        result = false;
      }
    }
  }
  if (!result) kest_set_error(KERR_WRONG_FORMAT);
  return result;
}

// ---------------------------------------------------------------------------
// Version tables.

namespace {

// The dynamic section's DT_SONAME, read with the entries checked against the
// section and the file.
const char *read_soname(kest *abfd) {
  elf_file_data *tdata = elf_tdata(abfd);
  for (uint32_t i = 1; i < tdata->section_header_count; i++) {
    const elf_shdr *hdr = tdata->section_headers[i];
    if (hdr->sh_type != SHT_DYNAMIC) continue;
    const uint8_t *p = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
    if (!p) {
      kest_set_error(KERR_TRUNCATED);
      return nullptr;
    }
    for (uint64_t off = 0; off + 8 <= hdr->sh_size; off += 8) {
      uint32_t tag = elf_get32(tdata, p + off);
      if (tag == DT_NULL) break;
      if (tag == DT_SONAME)
        return elf_string_from_section(abfd, hdr->sh_link, elf_get32(tdata, p + off + 4));
    }
  }
  return nullptr;
}

void clear_versions(elf_file_data *tdata) {
  tdata->version_defs = nullptr;
  tdata->version_def_count = 0;
  tdata->version_needs = nullptr;
  tdata->version_need_count = 0;
}

bool bad_versions(kest *abfd, const char *what) {
  handler()("%B: %s", abfd, what);
  kest_set_error(KERR_BAD_VALUE);
  clear_versions(elf_tdata(abfd));
  return false;
}

// The bytes of a version section; none, with the versions read so far
// dropped, when the section lies outside the file.
const uint8_t *version_section_bytes(elf_file_data *tdata, const elf_shdr *hdr) {
  const uint8_t *base = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
  if (!base) {
    kest_set_error(KERR_TRUNCATED);
    clear_versions(tdata);
  }
  return base;
}

} // namespace

bool elf_slurp_version_tables(kest *abfd, bool synthesize_default) {
  elf_file_data *tdata = elf_tdata(abfd);
  uint32_t largest_other = 0;

  if (tdata->verneed_section != 0 && !tdata->version_needs) {
    const elf_shdr *hdr = &tdata->verneed_hdr;
    const uint8_t *base = version_section_bytes(tdata, hdr);
    if (!base) return false;
    uint64_t size = hdr->sh_size;
    // Every need takes 16 bytes, so more needs than that cannot be there.
    if ((uint64_t)hdr->sh_info * 16 > size) return bad_versions(abfd, "corrupt version needs");
    uint32_t count = hdr->sh_info;
    elf_verneed *needs =
        count ? (elf_verneed *)kest_zalloc2(abfd, count, sizeof(elf_verneed)) : nullptr;
    if (count && !needs) return false;
    uint64_t off = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (off > size || size - off < 16) return bad_versions(abfd, "corrupt version needs");
      const uint8_t *p = base + off;
      elf_verneed *need = &needs[i];
      need->vn_version = elf_get16(tdata, p);
      need->vn_cnt = elf_get16(tdata, p + 2);
      need->vn_file = elf_get32(tdata, p + 4);
      need->vn_aux = elf_get32(tdata, p + 8);
      need->vn_next = elf_get32(tdata, p + 12);
      need->vn_owner = abfd;
      need->vn_filename = elf_string_from_section(abfd, hdr->sh_link, need->vn_file);
      if (!need->vn_filename) return bad_versions(abfd, "corrupt version needs");
      if ((uint64_t)need->vn_cnt * 16 > size) return bad_versions(abfd, "corrupt version needs");
      need->vn_auxptr = need->vn_cnt
                            ? (elf_vernaux *)kest_zalloc2(abfd, need->vn_cnt, sizeof(elf_vernaux))
                            : nullptr;
      if (need->vn_cnt && !need->vn_auxptr) return false;
      uint64_t aux_off = off + need->vn_aux;
      for (uint32_t k = 0; k < need->vn_cnt; k++) {
        if (aux_off > size || size - aux_off < 16)
          return bad_versions(abfd, "corrupt version needs");
        const uint8_t *a = base + aux_off;
        elf_vernaux *aux = &need->vn_auxptr[k];
        aux->vna_hash = elf_get32(tdata, a);
        aux->vna_flags = elf_get16(tdata, a + 4);
        aux->vna_other = elf_get16(tdata, a + 6);
        aux->vna_name = elf_get32(tdata, a + 8);
        aux->vna_next = elf_get32(tdata, a + 12);
        aux->vna_nodename = elf_string_from_section(abfd, hdr->sh_link, aux->vna_name);
        if (!aux->vna_nodename) return bad_versions(abfd, "corrupt version needs");
        if ((aux->vna_other & 0x7fff) > largest_other) largest_other = aux->vna_other & 0x7fff;
        if (k + 1 < need->vn_cnt) aux->vna_nextptr = aux + 1;
        aux_off += aux->vna_next;
      }
      if (i + 1 < count) need->vn_nextref = need + 1;
      off += need->vn_next;
    }
    tdata->version_needs = needs;
    tdata->version_need_count = count;
  }

  // Needs read earlier still decide how many slots a synthesis needs.
  for (uint32_t i = 0; i < tdata->version_need_count; i++)
    for (uint32_t k = 0; k < tdata->version_needs[i].vn_cnt; k++) {
      uint32_t other = tdata->version_needs[i].vn_auxptr[k].vna_other & 0x7fff;
      if (other > largest_other) largest_other = other;
    }
  // Definitions read without the object's own version are read again when
  // it is asked for.
  if (synthesize_default && tdata->version_defs && !tdata->version_defs_synthesized) {
    tdata->version_defs = nullptr;
    tdata->version_def_count = 0;
  }

  uint32_t slots = 0;
  if (tdata->verdef_section != 0 && !tdata->version_defs) {
    const elf_shdr *hdr = &tdata->verdef_hdr;
    const uint8_t *base = version_section_bytes(tdata, hdr);
    if (!base) return false;
    uint64_t size = hdr->sh_size;
    if ((uint64_t)hdr->sh_info * 20 > size)
      return bad_versions(abfd, "corrupt version definitions");
    uint32_t count = hdr->sh_info;
    uint32_t largest = 0;
    uint64_t off = 0;
    for (uint32_t i = 0; i < count; i++) {
      if (off > size || size - off < 20) return bad_versions(abfd, "corrupt version definitions");
      uint32_t ndx = elf_get16(tdata, base + off + 4) & 0x7fff;
      // Index 0 is no version; a definition of it would land in slot -1.
      if (ndx == 0) return bad_versions(abfd, "version definition with index 0");
      if (ndx > largest) largest = ndx;
      off += elf_get32(tdata, base + off + 16);
    }
    slots = largest;
    if (synthesize_default && largest_other > slots) slots = largest_other;
    if (synthesize_default) slots++;
    elf_verdef *defs =
        slots ? (elf_verdef *)kest_zalloc2(abfd, slots, sizeof(elf_verdef)) : nullptr;
    if (slots && !defs) return false;
    off = 0;
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t *p = base + off;
      uint32_t ndx = elf_get16(tdata, p + 4) & 0x7fff;
      elf_verdef *def = &defs[ndx - 1];
      def->vd_version = elf_get16(tdata, p);
      def->vd_flags = elf_get16(tdata, p + 2);
      def->vd_ndx = elf_get16(tdata, p + 4);
      def->vd_cnt = elf_get16(tdata, p + 6);
      def->vd_hash = elf_get32(tdata, p + 8);
      def->vd_aux = elf_get32(tdata, p + 12);
      def->vd_next = elf_get32(tdata, p + 16);
      def->vd_owner = abfd;
      if ((uint64_t)def->vd_cnt * 8 > size)
        return bad_versions(abfd, "corrupt version definitions");
      def->vd_auxptr = def->vd_cnt
                           ? (elf_verdaux *)kest_zalloc2(abfd, def->vd_cnt, sizeof(elf_verdaux))
                           : nullptr;
      if (def->vd_cnt && !def->vd_auxptr) return false;
      uint64_t aux_off = off + def->vd_aux;
      for (uint32_t k = 0; k < def->vd_cnt; k++) {
        if (aux_off > size || size - aux_off < 8)
          return bad_versions(abfd, "corrupt version definitions");
        elf_verdaux *aux = &def->vd_auxptr[k];
        aux->vda_name = elf_get32(tdata, base + aux_off);
        aux->vda_next = elf_get32(tdata, base + aux_off + 4);
        aux->vda_nodename = elf_string_from_section(abfd, hdr->sh_link, aux->vda_name);
        if (!aux->vda_nodename) return bad_versions(abfd, "corrupt version definitions");
        if (k + 1 < def->vd_cnt) aux->vda_nextptr = aux + 1;
        aux_off += aux->vda_next;
      }
      if (def->vd_cnt) def->vd_nodename = def->vd_auxptr[0].vda_nodename;
      off += def->vd_next;
    }
    elf_verdef *previous = nullptr;
    for (uint32_t i = 0; i < slots; i++) {
      if (defs[i].vd_owner == nullptr && !(synthesize_default && i + 1 == slots)) continue;
      if (previous) previous->vd_nextdef = &defs[i];
      previous = &defs[i];
    }
    tdata->version_defs = defs;
    tdata->version_def_count = slots;
  } else if (synthesize_default && !tdata->version_defs) {
    slots = largest_other + 1 > 3 ? largest_other + 1 : 3;
    tdata->version_defs = (elf_verdef *)kest_zalloc2(abfd, slots, sizeof(elf_verdef));
    if (!tdata->version_defs) return false;
    tdata->version_def_count = slots;
  }

  if (synthesize_default && tdata->version_defs && slots != 0) {
    elf_verdef *def = &tdata->version_defs[slots - 1];
    if (!tdata->dt_name) tdata->dt_name = read_soname(abfd);
    if (!tdata->dt_name) {
      clear_versions(tdata);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    elf_verdaux *aux = (elf_verdaux *)kest_zalloc(abfd, sizeof(elf_verdaux));
    if (!aux) return false;
    def->vd_version = 1;
    def->vd_flags = 0;
    def->vd_ndx = (uint16_t)slots;
    def->vd_cnt = 1;
    def->vd_hash = 0;
    def->vd_owner = abfd;
    def->vd_nodename = tdata->dt_name;
    aux->vda_nodename = tdata->dt_name;
    def->vd_auxptr = aux;
    tdata->version_defs_synthesized = true;
  }
  return true;
}

const elf_verdef *elf_version_def_for_index(kest *abfd, uint16_t versym) {
  const elf_file_data *tdata = elf_tdata(abfd);
  uint32_t index = versym & 0x7fff;
  if (index <= 1 || !tdata->version_defs || index > tdata->version_def_count) return nullptr;
  const elf_verdef *def = &tdata->version_defs[index - 1];
  return def->vd_owner ? def : nullptr;
}

// ---------------------------------------------------------------------------
// Object attributes.

namespace {

uint32_t kiv_attribute_type(uint32_t tag) {
  if (tag == 32) return ATTR_TYPE_INT | ATTR_TYPE_STRING;
  return (tag & 1) ? ATTR_TYPE_STRING : ATTR_TYPE_INT;
}

// The known tags of both vendors, made zero-filled the first time.
bool make_known_attributes(kest *abfd) {
  elf_file_data *tdata = elf_tdata(abfd);
  if (!tdata->attributes)
    tdata->attributes = (elf_obj_attribute(*)[ELF_ATTR_KNOWN_TAGS])kest_zalloc2(
        abfd, ELF_ATTR_VENDOR_COUNT * ELF_ATTR_KNOWN_TAGS, sizeof(elf_obj_attribute));
  return tdata->attributes != nullptr;
}

elf_obj_attribute *attribute_slot(kest *abfd, int vendor, uint32_t tag) {
  elf_file_data *tdata = elf_tdata(abfd);
  if (tag < ELF_ATTR_KNOWN_TAGS)
    return make_known_attributes(abfd) ? &tdata->attributes[vendor][tag] : nullptr;
  elf_obj_attribute_list **link = &tdata->attribute_lists[vendor];
  while (*link && (*link)->tag < tag)
    link = &(*link)->next;
  if (*link && (*link)->tag == tag) return &(*link)->attr;
  elf_obj_attribute_list *entry =
      (elf_obj_attribute_list *)kest_zalloc(abfd, sizeof(elf_obj_attribute_list));
  if (!entry) return nullptr;
  entry->tag = tag;
  entry->next = *link;
  *link = entry;
  return &entry->attr;
}

} // namespace

void elf_parse_attributes(kest *abfd, const elf_shdr *hdr) {
  elf_file_data *tdata = elf_tdata(abfd);
  const elf_backend *ebd = elf_backend_of(abfd);
  const uint8_t *p = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
  if (!p || hdr->sh_size == 0 || *p != 'A') return;
  const uint8_t *end = p + hdr->sh_size;
  p++;
  while ((uint64_t)(end - p) >= 4) {
    uint64_t length = elf_get32(tdata, p);
    if (length > (uint64_t)(end - p)) length = end - p;
    if (length < 4) break;
    const uint8_t *sub_end = p + length;
    const uint8_t *name = p + 4;
    const uint8_t *nul = (const uint8_t *)memchr(name, 0, sub_end - name);
    int vendor = -1;
    if (nul) {
      if (ebd->attributes_vendor && strcmp((const char *)name, ebd->attributes_vendor) == 0)
        vendor = ELF_ATTR_VENDOR_PROC;
      else if (strcmp((const char *)name, "kiv") == 0)
        vendor = ELF_ATTR_VENDOR_KIV;
    }
    if (vendor >= 0) {
      const uint8_t *q = nul + 1;
      while (q < sub_end) {
        uint32_t n;
        uint64_t tag = elf_read_uleb128(q, sub_end, &n);
        q += n;
        if ((uint64_t)(sub_end - q) < 4) break;
        uint64_t size = elf_get32(tdata, q);
        q += 4;
        // The size counts the tag and itself.
        uint64_t consumed = n + 4;
        uint64_t body = size > consumed ? size - consumed : 0;
        if (body > (uint64_t)(sub_end - q)) body = sub_end - q;
        const uint8_t *body_end = q + body;
        if (tag == 1) {
          while (q < body_end) {
            uint64_t attr_tag = elf_read_uleb128(q, body_end, &n);
            q += n;
            uint32_t type = vendor == ELF_ATTR_VENDOR_KIV
                                ? kiv_attribute_type((uint32_t)attr_tag)
                                : ((attr_tag & 1) ? ATTR_TYPE_STRING : ATTR_TYPE_INT);
            elf_obj_attribute *attr = attribute_slot(abfd, vendor, (uint32_t)attr_tag);
            if (!attr) return;
            if (type & ATTR_TYPE_INT) {
              attr->int_value = (uint32_t)elf_read_uleb128(q, body_end, &n);
              q += n;
            }
            if (type & ATTR_TYPE_STRING) {
              const uint8_t *snul = (const uint8_t *)memchr(q, 0, body_end - q);
              size_t len = snul ? (size_t)(snul - q) : (size_t)(body_end - q);
              char *copy = (char *)kest_alloc(abfd, len + 1);
              if (!copy) return;
              memcpy(copy, q, len);
              copy[len] = '\0';
              attr->string_value = copy;
              q += snul ? len + 1 : len;
            }
            attr->type = type;
          }
        }
        q = body_end;
      }
    }
    p = sub_end;
  }
}

namespace {

uint32_t uleb_size(uint64_t v) {
  uint32_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    n++;
  }
  return n;
}

uint8_t *put_uleb(uint8_t *p, uint64_t v) {
  do {
    uint8_t byte = v & 0x7f;
    v >>= 7;
    if (v) byte |= 0x80;
    *p++ = byte;
  } while (v);
  return p;
}

bool attribute_written(const elf_obj_attribute *attr) {
  return attr->int_value != 0 || (attr->string_value && *attr->string_value) ||
         (attr->type & ATTR_TYPE_ALWAYS);
}

uint32_t attribute_size(uint32_t tag, const elf_obj_attribute *attr) {
  if (!attribute_written(attr)) return 0;
  uint32_t size = uleb_size(tag);
  if (attr->type & ATTR_TYPE_INT) size += uleb_size(attr->int_value);
  if (attr->type & ATTR_TYPE_STRING)
    size += (attr->string_value ? (uint32_t)strlen(attr->string_value) : 0) + 1;
  return size;
}

uint8_t *write_attribute(uint8_t *p, uint32_t tag, const elf_obj_attribute *attr) {
  if (!attribute_written(attr)) return p;
  p = put_uleb(p, tag);
  if (attr->type & ATTR_TYPE_INT) p = put_uleb(p, attr->int_value);
  if (attr->type & ATTR_TYPE_STRING) {
    size_t len = attr->string_value ? strlen(attr->string_value) : 0;
    memcpy(p, attr->string_value ? attr->string_value : "", len);
    p[len] = '\0';
    p += len + 1;
  }
  return p;
}

const char *vendor_name(kest *abfd, int vendor) {
  return vendor == ELF_ATTR_VENDOR_KIV ? "kiv" : elf_backend_of(abfd)->attributes_vendor;
}

uint32_t vendor_size(kest *abfd, int vendor) {
  const char *name = vendor_name(abfd, vendor);
  if (!name) return 0;
  const elf_file_data *tdata = elf_tdata(abfd);
  uint32_t size = 0;
  for (uint32_t tag = 2; tdata->attributes && tag < ELF_ATTR_KNOWN_TAGS; tag++)
    size += attribute_size(tag, &tdata->attributes[vendor][tag]);
  for (const elf_obj_attribute_list *l = tdata->attribute_lists[vendor]; l; l = l->next)
    size += attribute_size(l->tag, &l->attr);
  if (size == 0) return 0;
  return 4 + (uint32_t)strlen(name) + 1 + 1 + 4 + size;
}

} // namespace

namespace {

bool copy_attribute(kest *output, elf_obj_attribute *to, const elf_obj_attribute &from) {
  *to = from;
  if (from.string_value) {
    size_t length = strlen(from.string_value);
    char *copy = (char *)kest_alloc(output, length + 1);
    if (!copy) return false;
    memcpy(copy, from.string_value, length + 1);
    to->string_value = copy;
  }
  return true;
}

} // namespace

bool elf_copy_attributes(kest *input, kest *output) {
  const elf_file_data *in = elf_tdata(input);
  elf_file_data *out = elf_tdata(output);
  if (in->attributes && !make_known_attributes(output)) return false;
  const elf_obj_attribute none{};
  for (int vendor = 0; vendor < ELF_ATTR_VENDOR_COUNT; vendor++) {
    for (uint32_t tag = 0; out->attributes && tag < ELF_ATTR_KNOWN_TAGS; tag++)
      if (!copy_attribute(output, &out->attributes[vendor][tag],
                          in->attributes ? in->attributes[vendor][tag] : none))
        return false;
    elf_obj_attribute_list **tail = &out->attribute_lists[vendor];
    *tail = nullptr;
    for (const elf_obj_attribute_list *l = in->attribute_lists[vendor]; l; l = l->next) {
      elf_obj_attribute_list *entry =
          (elf_obj_attribute_list *)kest_zalloc(output, sizeof(elf_obj_attribute_list));
      if (!entry || !copy_attribute(output, &entry->attr, l->attr)) return false;
      entry->tag = l->tag;
      *tail = entry;
      tail = &entry->next;
    }
  }
  return true;
}

uint32_t elf_attributes_size(kest *output) {
  uint32_t size = 0;
  for (int vendor = 0; vendor < ELF_ATTR_VENDOR_COUNT; vendor++)
    size += vendor_size(output, vendor);
  return size ? size + 1 : 0;
}

bool elf_write_attributes(kest *output, uint8_t *buffer, uint32_t size) {
  const elf_file_data *tdata = elf_tdata(output);
  uint8_t *p = buffer;
  *p++ = 'A';
  for (int vendor = 0; vendor < ELF_ATTR_VENDOR_COUNT; vendor++) {
    uint32_t length = vendor_size(output, vendor);
    if (length == 0) continue;
    const char *name = vendor_name(output, vendor);
    output->target->put32(length, p);
    p += 4;
    size_t name_length = strlen(name);
    memcpy(p, name, name_length + 1);
    p += name_length + 1;
    *p++ = 1;
    output->target->put32(length - (uint32_t)name_length - 1 - 4, p);
    p += 4;
    for (uint32_t tag = 2; tdata->attributes && tag < ELF_ATTR_KNOWN_TAGS; tag++)
      p = write_attribute(p, tag, &tdata->attributes[vendor][tag]);
    for (const elf_obj_attribute_list *l = tdata->attribute_lists[vendor]; l; l = l->next)
      p = write_attribute(p, l->tag, &l->attr);
  }
  if ((uint32_t)(p - buffer) != size) KEST_INTERNAL_ERROR();
  return true;
}

// ---------------------------------------------------------------------------
// Relocation support shared by the ELF back ends.

reloc_status elf_generic_reloc(kest *, kest_reloc_entry *entry, kest_symbol *symbol, uint8_t *,
                               kest_section *section, kest *output, const char **) {
  if (output && !(symbol->flags & SYM_SECTION) &&
      (!entry->howto->in_place_addend || entry->addend == 0)) {
    entry->address += section->output_offset;
    return RS_OK;
  }
  return RS_CONTINUE;
}

// ---------------------------------------------------------------------------
// Target vector operations.

namespace {

bool elf_new_section_hook(kest *abfd, kest_section *section) {
  if (!section->format_data) {
    elf_section_data *esd = (elf_section_data *)kest_zalloc(abfd, sizeof(elf_section_data));
    if (!esd) return false;
    section->format_data = esd;
  }
  return _kest_generic_new_section_hook(abfd, section);
}

// Section contents come straight from the file's view; the range is checked
// against the section and against the file.
bool elf_read_section_contents(kest *abfd, kest_section *section, void *buffer, uint64_t offset,
                               uint64_t count) {
  if (count == 0) return true;
  uint64_t limit = section->raw_size != 0 ? section->raw_size : section->size;
  if (offset > limit || count > limit - offset) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  if (elf_section_data_of(section)->compressed) {
    const uint8_t *inflated = inflated_contents(abfd, section);
    if (!inflated) return false;
    memcpy(buffer, inflated + offset, count);
    return true;
  }
  const elf_file_data *tdata = elf_tdata(abfd);
  if (!tdata || !tdata->image)
    return _kest_generic_read_section_contents(abfd, section, buffer, offset, count);
  const uint8_t *bytes = elf_image_span(tdata, section->file_pos + (int64_t)offset, count);
  if (section->file_pos < 0 || !bytes) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  memcpy(buffer, bytes, count);
  return true;
}

bool elf_set_object_format(kest *abfd) {
  elf_file_data *tdata = (elf_file_data *)kest_zalloc(abfd, sizeof(elf_file_data));
  if (!tdata) return false;
  tdata->big_endian = abfd->target->header_byte_order == ORDER_BIG;
  abfd->format_data = tdata;
  return true;
}

bool elf_close_and_release(kest *abfd) {
  elf_release_output(abfd);
  // An archive's private data is its own; only an ELF object's lookup may
  // have opened a separate debug file.
  if (abfd->format == FORMAT_OBJECT && abfd->format_data)
    dwarf2_release(abfd, elf_tdata(abfd)->dwarf_cache);
  // Everything else lives on the handle's arena or in its view; archives
  // and their members keep their own bookkeeping.
  return _kest_archive_close_and_release(abfd);
}

bool elf_generic_info_to_howto(kest *, kest_reloc_entry *entry, const elf_internal_rela *) {
  // A machine without a back end: no relocation can be applied.
  entry->howto = nullptr;
  return true;
}

const elf_backend elf32_generic_backend = {
    ARCH_UNKNOWN,
    0,
    0,
    0,
    0,
    0,
    1,
    1,
    1,
    32,
    false,
    nullptr, // object_hook
    nullptr, // section_hook
    nullptr, // section_flags_hook
    nullptr, // symbol_hook
    nullptr, // symbol_table_hook
    elf_generic_info_to_howto,
    nullptr, // info_to_howto_rel
    nullptr, // link_order_report
    nullptr, // attributes_vendor
    0,
};

constexpr kest_target make_elf_target(const char *name, kest_byte_order order,
                                      const kest_target *opposite, const elf_backend *backend) {
  kest_target t = kest_filler_target();
  t.name = name;
  t.family = FAMILY_ELF;
  t.data_byte_order = order;
  t.header_byte_order = order;
  t.allowed_file_flags = 0x1ff;
  t.allowed_section_flags = SF_ELF_SET;
  t.symbol_prefix = 0;
  t.archive_name_pad = '/';
  t.archive_name_max = 15;
  if (order == ORDER_BIG) {
    t.get64 = t.header_get64 = kest_getb64;
    t.get_signed64 = t.header_get_signed64 = kest_getb_signed_64;
    t.put64 = t.header_put64 = kest_putb64;
    t.get32 = t.header_get32 = kest_getb32;
    t.get_signed32 = t.header_get_signed32 = kest_getb_signed_32;
    t.put32 = t.header_put32 = kest_putb32;
    t.get16 = t.header_get16 = kest_getb16;
    t.get_signed16 = t.header_get_signed16 = kest_getb_signed_16;
    t.put16 = t.header_put16 = kest_putb16;
  }
  kest_archive_fill_slots(t);
  t.recognize[FORMAT_OBJECT] = elf_recognize_object;
  t.set_format[FORMAT_OBJECT] = elf_set_object_format;
  t.write_contents[FORMAT_OBJECT] = elf_write_object_contents;
  t.write_section_contents = elf_write_section_contents;
  t.header_size = elf_sizeof_headers;
  t.init_section_private = elf_init_section_private;
  t.copy_section_private = elf_copy_section_private;
  t.close_and_release = elf_close_and_release;
  t.new_section_hook = elf_new_section_hook;
  t.read_section_contents = elf_read_section_contents;
  t.symtab_size_bound = elf_symtab_size_bound;
  t.read_symbols = elf_read_symbols;
  t.reloc_size_bound = elf_reloc_size_bound;
  t.read_relocs = elf_read_relocs;
  t.find_nearest_line = elf_find_nearest_line;
  t.relax_section = kest_generic_relax_section;
  t.dynamic_symtab_size_bound = elf_dynamic_symtab_size_bound;
  t.read_dynamic_symbols = elf_read_dynamic_symbols;
  t.dynamic_reloc_size_bound = elf_dynamic_reloc_size_bound;
  t.read_dynamic_relocs = elf_read_dynamic_relocs;
  t.create_link_table = elf_link_table_create;
  t.add_symbols = elf_link_add_symbols;
  t.just_symbols = elf_just_symbols;
  t.copy_symbol_type = elf_copy_symbol_type;
  t.final_link = elf_final_link;
  t.merge_sections = elf_merge_sections;
  t.section_already_linked = _kest_elf_section_already_linked;
  t.is_group_section = elf_is_group_section;
  t.discard_group = elf_discard_group;
  t.sweep_sections = elf_sweep_sections;
  t.opposite_order_target = opposite;
  t.format_private = backend;
  return t;
}

constexpr kest_target make_i386_target() {
  kest_target t = make_elf_target("elf32-i386", ORDER_LITTLE, nullptr, &elf32_i386_backend);
  t.howto_by_code = i386_howto_for_code;
  t.howto_by_name = i386_howto_for_name;
  t.create_link_table = i386_link_table_create;
  return t;
}

} // namespace

const kest_target elf32_i386_vec = make_i386_target();
const kest_target elf32_little_vec =
    make_elf_target("elf32-little", ORDER_LITTLE, &elf32_big_vec, &elf32_generic_backend);
const kest_target elf32_big_vec =
    make_elf_target("elf32-big", ORDER_BIG, &elf32_little_vec, &elf32_generic_backend);
