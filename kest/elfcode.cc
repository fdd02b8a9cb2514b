// Reading 32-bit ELF files: recognising a file for one of the ELF target
// vectors, converting the headers, and reading symbols and relocations.
//
// The whole file is one read-only view; every size, count and offset taken
// from the file is checked against the view with 64-bit arithmetic before
// anything is allocated or read.
#include <cstring>

#include "kest/elf.h"

namespace {

// The section state of a handle before recognition, restored when the file
// turns out not to be ELF for this target.
struct saved_state {
  // A saved count of zero is what allows restore to clear the whole section list. Any sections
  // present by then were made during the failed attempt.
  uint32_t section_count;
  const arch_record *arch;
  uint32_t file_flags;
  void *format_data;
};

// Decodes one 40-byte table entry through elf_get32, so tdata must already hold the file's byte
// order. The fields are taken as they stand; range checks are left to elf_recognize_object.
void convert_shdr(const elf_file_data *tdata, const uint8_t *p, elf_shdr *hdr) {
  hdr->sh_name = elf_get32(tdata, p);
  hdr->sh_type = elf_get32(tdata, p + 4);
  hdr->sh_flags = elf_get32(tdata, p + 8);
  hdr->sh_addr = elf_get32(tdata, p + 12);
  hdr->sh_offset = elf_get32(tdata, p + 16);
  hdr->sh_size = elf_get32(tdata, p + 20);
  hdr->sh_link = elf_get32(tdata, p + 24);
  hdr->sh_info = elf_get32(tdata, p + 28);
  hdr->sh_addralign = elf_get32(tdata, p + 32);
  hdr->sh_entsize = elf_get32(tdata, p + 36);
  // The bookkeeping pointers are set explicitly because the target may be uninitialised memory, as
  // with the stack copy of header 0 in elf_recognize_object.
  hdr->section = nullptr;
  hdr->contents = nullptr;
  hdr->group_members = nullptr;
}

// The caller must have checked that 32 bytes are readable at p. In this 32-bit layout p_flags
// comes after the sizes, at offset 24.
void convert_phdr(const elf_file_data *tdata, const uint8_t *p, elf_phdr *phdr) {
  phdr->p_type = elf_get32(tdata, p);
  phdr->p_offset = elf_get32(tdata, p + 4);
  phdr->p_vaddr = elf_get32(tdata, p + 8);
  phdr->p_paddr = elf_get32(tdata, p + 12);
  phdr->p_filesz = elf_get32(tdata, p + 16);
  phdr->p_memsz = elf_get32(tdata, p + 20);
  phdr->p_flags = elf_get32(tdata, p + 24);
  phdr->p_align = elf_get32(tdata, p + 28);
}

// The identification bytes are copied unchanged because they have no byte order; the rest goes
// through the elf_get readers. Counts and indexes stored here may later be replaced by the
// extended values of section header 0.
void convert_ehdr(const elf_file_data *tdata, const uint8_t *p, elf_header *h) {
  memcpy(h->e_ident, p, EI_NIDENT);
  h->e_type = elf_get16(tdata, p + 16);
  h->e_machine = elf_get16(tdata, p + 18);
  h->e_version = elf_get32(tdata, p + 20);
  h->e_entry = elf_get32(tdata, p + 24);
  h->e_phoff = elf_get32(tdata, p + 28);
  h->e_shoff = elf_get32(tdata, p + 32);
  h->e_flags = elf_get32(tdata, p + 36);
  h->e_ehsize = elf_get16(tdata, p + 40);
  h->e_phentsize = elf_get16(tdata, p + 42);
  h->e_phnum = elf_get16(tdata, p + 44);
  h->e_shentsize = elf_get16(tdata, p + 46);
  h->e_shnum = elf_get16(tdata, p + 48);
  h->e_shstrndx = elf_get16(tdata, p + 50);
}

// Machines whose sh_link may hold SHN_BEFORE / SHN_AFTER.
bool allows_ordering_links(uint16_t machine) {
  // For these machines elf_recognize_object accepts the two special sh_link values even though
  // they are not below the section count.
  return machine == EM_386 || machine == 6 /* EM_486 */ || machine == EM_X86_64 ||
         machine == EM_SPARC || machine == EM_SPARC32PLUS || machine == EM_SPARCV9;
}

// Whether the sh_link fields of headers 1 ... count - 1 form a loop of two
// or more headers (a header linking to itself is judged where it matters).
// The links make a graph with one edge per node, walked iteratively.
bool links_loop(elf_file_data *tdata) {
  uint32_t count = tdata->section_header_count;
  // The marks borrow header_in_progress, one byte per header, so the array must be allocated and
  // all zero on entry. It is zeroed again before returning.
  uint8_t *mark = tdata->header_in_progress; // 0 unseen, 1 on the walk, 2 done
  bool loop = false;
  for (uint32_t start = 1; start < count && !loop; start++) {
    uint32_t i = start;
    // The walk ends at index 0, at a link outside the table such as SHN_BEFORE, or at a header
    // already marked. Each header is entered once over all starts, so the cost is linear in the
    // count.
    while (i != 0 && i < count && mark[i] == 0) {
      mark[i] = 1;
      uint32_t next = tdata->section_headers[i]->sh_link;
      // A self-link stops the walk here with mark 1 still set; the test after the walk tells it
      // apart by its link being its own index.
      if (next == i) break;
      i = next;
    }
    // Stopping on a mark of 1 means the walk met its own path. With links 1 to 2, 2 to 3 and 3 to
    // 1, the walk returns to 1 and reports a loop. With 1 to 3 and 2 to 3, the second walk finds 3
    // marked 2 and reports none.
    if (i != 0 && i < count && mark[i] == 1 && tdata->section_headers[i]->sh_link != i) loop = true;
    // The path is retraced from its start and marked done, so that a later walk running into it is
    // not mistaken for a loop.
    for (uint32_t j = start; j != 0 && j < count && mark[j] == 1;
         j = tdata->section_headers[j]->sh_link)
      mark[j] = 2;
  }
  memset(mark, 0, count);
  return loop;
}

// The ELF header at the handle's position.  A plain file already mapped
// whole (one recognised ahead of its turn) is read from the mapping, which
// leaves the stream shared through the open-file cache alone; anything
// else is read.
bool read_file_header(kest *abfd, uint8_t *raw) {
  if (abfd->map_base && abfd->direction == DIR_READ && !abfd->member_data &&
      !abfd->containing_archive && abfd->io == &kest_cache_io) {
    if (abfd->position > abfd->map_size || abfd->map_size - abfd->position < ELF32_SIZEOF_EHDR) {
      kest_set_error(KERR_WRONG_FORMAT);
      return false;
    }
    memcpy(raw, abfd->map_base + abfd->position, ELF32_SIZEOF_EHDR);
    return true;
  }
  return kest_read(raw, ELF32_SIZEOF_EHDR, abfd) == (int64_t)ELF32_SIZEOF_EHDR;
}

// Undoes a failed recognition. The handle's fields are put back before tdata is released, so
// format_data does not keep pointing at released memory.
void restore(kest *abfd, const saved_state &saved, elf_file_data *tdata) {
  if (abfd->section_count != saved.section_count && saved.section_count == 0)
    kest_clear_section_list(abfd);
  abfd->arch = saved.arch;
  abfd->file_flags = saved.file_flags;
  abfd->format_data = saved.format_data;
  if (tdata) kest_release(abfd, tdata);
}

// Marks relocation sections as debugging when the section they apply to, named by sh_info, is one.
// It runs after all sections exist because a relocation header may come before its target in the
// table.
void make_rel_sections_debug(kest *abfd) {
  elf_file_data *tdata = elf_tdata(abfd);
  for (uint32_t i = 1; i < tdata->section_header_count; i++) {
    elf_shdr *hdr = tdata->section_headers[i];
    if ((hdr->sh_type != SHT_REL && hdr->sh_type != SHT_RELA) || !hdr->section) continue;
    kest_section *target = elf_section_from_index(abfd, hdr->sh_info);
    if (target && (target->flags & SF_DEBUG)) hdr->section->flags |= SF_DEBUG;
  }
}

} // namespace

const kest_target *elf_recognize_object(kest *abfd) {
  const kest_target *target = abfd->target;
  const elf_backend *ebd = (const elf_backend *)target->format_private;

  uint8_t raw[ELF32_SIZEOF_EHDR];
  if (!read_file_header(abfd, raw)) {
    if (kest_get_error() != KERR_SYSCALL) kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  if (raw[EI_MAG0] != ELFMAG0 || raw[EI_MAG1] != ELFMAG1 || raw[EI_MAG2] != ELFMAG2 ||
      raw[EI_MAG3] != ELFMAG3 || raw[EI_VERSION] != EV_CURRENT || raw[EI_CLASS] != ELFCLASS32 ||
      !((raw[EI_DATA] == ELFDATA2LSB && target->header_byte_order == ORDER_LITTLE) ||
        (raw[EI_DATA] == ELFDATA2MSB && target->header_byte_order == ORDER_BIG))) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }

  saved_state saved{abfd->section_count, abfd->arch, abfd->file_flags, abfd->format_data};
  elf_file_data *tdata = (elf_file_data *)kest_zalloc(abfd, sizeof(elf_file_data));
  if (!tdata) return nullptr;
  abfd->format_data = tdata;
  tdata->big_endian = target->header_byte_order == ORDER_BIG;
  convert_ehdr(tdata, raw, &tdata->header);
  elf_header *h = &tdata->header;

  kest_error failure = KERR_WRONG_FORMAT;
  auto fail = [&]() -> const kest_target * {
    restore(abfd, saved, tdata);
    kest_set_error(failure);
    return nullptr;
  };

  // An ELF file that is neither an object, a shared library, an executable
  // nor a core file (a damaged or foreign one) is no kind of input: read as
  // an object it would bring its loader tables along as data.
  if (h->e_type != ET_REL && h->e_type != ET_EXEC && h->e_type != ET_DYN && h->e_type != ET_CORE) {
    failure = KERR_UNKNOWN_TYPE;
    return fail();
  }
  if (h->e_type == ET_CORE) return fail();
  if (h->e_shoff == 0 && h->e_type == ET_REL) return fail();
  if (h->e_shnum != 0 && h->e_shentsize != ELF32_SIZEOF_SHDR) return fail();
  if (h->e_shoff == 0 && h->e_shnum != 0) return fail();
  if (ebd->arch_size != 32) return fail();

  if (h->e_machine != ebd->machine &&
      (ebd->machine_alt1 == 0 || h->e_machine != ebd->machine_alt1) &&
      (ebd->machine_alt2 == 0 || h->e_machine != ebd->machine_alt2)) {
    // The generic targets take only machines that no specific target of
    // the list handles; the i386 target is the only specific ELF target.
    if (ebd->machine != 0) return fail();
    const elf_backend *i386 = (const elf_backend *)elf32_i386_vec.format_private;
    if (h->e_machine == i386->machine) return fail();
  }

  if (h->e_type == ET_EXEC) abfd->file_flags |= FILE_EXECUTABLE;
  if (h->e_type == ET_DYN) abfd->file_flags |= FILE_DYNAMIC;
  if (h->e_phnum != 0) abfd->file_flags |= FILE_DEMAND_PAGED;

  if (!target->set_arch_mach(abfd, (kest_arch)ebd->arch, 0)) {
    if (ebd->machine != 0) {
      failure = kest_get_error();
      return fail();
    }
  }
  // No target of the list requires an OSABI, so the i386 target (OSABI 0)
  // takes files of every OSABI.

  int64_t file_size = kest_file_size(abfd);
  if (file_size < 0) {
    failure = kest_get_error();
    return fail();
  }
  tdata->image_size = (uint64_t)file_size;
  tdata->image = file_size > 0 ? kest_view(abfd, 0, (uint64_t)file_size) : nullptr;
  if (!tdata->image) {
    failure = file_size > 0 ? kest_get_error() : KERR_TRUNCATED;
    return fail();
  }

  uint32_t count = h->e_shnum;
  if (h->e_shoff != 0) {
    const uint8_t *p = elf_image_span(tdata, h->e_shoff, ELF32_SIZEOF_SHDR);
    if (!p) {
      failure = KERR_TRUNCATED;
      return fail();
    }
    elf_shdr hdr0;
    convert_shdr(tdata, p, &hdr0);
    if (count == 0) {
      count = hdr0.sh_size;
      if (count == 0) return fail();
    }
    if (h->e_shstrndx == SHN_XINDEX) h->e_shstrndx = hdr0.sh_link;
    if (h->e_phnum == PN_XNUM && hdr0.sh_info != 0) h->e_phnum = hdr0.sh_info;
    if (count != 1) {
      if (count > ELF_MAX_SECTION_COUNT) return fail();
      // The whole table must be inside the file before any of it is
      // converted.
      if (!elf_image_span(tdata, h->e_shoff, (uint64_t)count * ELF32_SIZEOF_SHDR)) {
        failure = KERR_TRUNCATED;
        return fail();
      }
    }
    h->e_shnum = count;
  }

  if (h->e_shoff != 0 && count != 0) {
    // Every converted header and pointer is written below: only the marks
    // need zeroing.
    elf_shdr *headers = (elf_shdr *)kest_alloc2(abfd, count, sizeof(elf_shdr));
    tdata->section_headers = (elf_shdr **)kest_alloc2(abfd, count, sizeof(elf_shdr *));
    tdata->header_in_progress = (uint8_t *)kest_zalloc(abfd, count);
    if (!headers || !tdata->section_headers || !tdata->header_in_progress) {
      failure = KERR_NO_MEMORY;
      return fail();
    }
    tdata->section_header_count = count;
    for (uint32_t i = 0; i < count; i++) {
      elf_shdr *hdr = &headers[i];
      convert_shdr(tdata, tdata->image + h->e_shoff + (uint64_t)i * ELF32_SIZEOF_SHDR, hdr);
      tdata->section_headers[i] = hdr;
      if (i == 0) continue;
      if (hdr->sh_link >= count && !(allows_ordering_links(h->e_machine) &&
                                     (hdr->sh_link == SHN_BEFORE || hdr->sh_link == SHN_AFTER)))
        return fail();
      if ((hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA ||
           (hdr->sh_flags & SHF_INFO_LINK)) &&
          hdr->sh_info >= count)
        return fail();
      if ((hdr->sh_flags & SHF_ALLOC) && hdr->sh_type != SHT_NOBITS && hdr->sh_size != 0 &&
          ebd->min_page_size != 0 &&
          (uint32_t)(hdr->sh_addr - (uint32_t)hdr->sh_offset) % ebd->min_page_size != 0)
        abfd->file_flags &= ~FILE_DEMAND_PAGED;
    }
    if (links_loop(tdata)) return fail();
    if (h->e_shstrndx >= count) {
      kest_get_error_handler()("warning: %s has a corrupt string table index - ignoring",
                               abfd->file_name);
      h->e_shstrndx = SHN_UNDEF;
    }
  } else if (h->e_shstrndx != SHN_UNDEF) {
    return fail();
  }

  if (h->e_phnum != 0) {
    const uint8_t *p = elf_image_span(tdata, h->e_phoff, (uint64_t)h->e_phnum * ELF32_SIZEOF_PHDR);
    if (!p) {
      failure = KERR_TRUNCATED;
      return fail();
    }
    tdata->program_headers = (elf_phdr *)kest_zalloc2(abfd, h->e_phnum, sizeof(elf_phdr));
    if (!tdata->program_headers) {
      failure = KERR_NO_MEMORY;
      return fail();
    }
    for (uint32_t i = 0; i < h->e_phnum; i++)
      convert_phdr(tdata, p + (uint64_t)i * ELF32_SIZEOF_PHDR, &tdata->program_headers[i]);
  }

  if (h->e_shstrndx != 0 && h->e_shoff != 0) {
    // A header that is refused without a code of its own is a mismatch.
    kest_set_error(KERR_WRONG_FORMAT);
    for (uint32_t i = 1; i < tdata->section_header_count; i++) {
      if (!elf_section_from_header(abfd, i)) {
        failure = kest_get_error();
        if (failure == KERR_NONE) failure = KERR_WRONG_FORMAT;
        return fail();
      }
    }
    if (!elf_setup_sections(abfd)) return fail();
  }

  if (ebd->object_hook && !ebd->object_hook(abfd)) return fail();

  abfd->entry_address = h->e_entry;
  make_rel_sections_debug(abfd);
  return target;
}

// ---------------------------------------------------------------------------
// Symbols.

namespace {

// Convert the external symbol `index` of the table at `table`; `shndx` is
// the table's extended-index entries (or none).
bool convert_sym(kest *abfd, const elf_file_data *tdata, const uint8_t *table, const uint8_t *shndx,
                 uint32_t index, elf_sym *sym) {
  // The caller must have checked that the table, and shndx when present, reach past this index.
  const uint8_t *p = table + (uint64_t)index * ELF32_SIZEOF_SYM;
  sym->st_name = elf_get32(tdata, p);
  sym->st_value = elf_get32(tdata, p + 4);
  sym->st_size = elf_get32(tdata, p + 8);
  sym->st_info = p[12];
  sym->st_other = p[13];
  uint32_t section = elf_get16(tdata, p + 14);
  if (section == SHN_XINDEX) {
    // A table other than the file's own symtab_hdr is passed no extended entries, so a symbol with
    // the escape value there is an error.
    if (!shndx) {
      kest_get_error_handler()(
          "%B symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", abfd,
          (unsigned long)index);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    sym->st_shndx = (int32_t)elf_get32(tdata, shndx + (uint64_t)index * 4);
  } else if (section >= SHN_LORESERVE) {
    // Reserved values are moved below zero, so 0xfff1 becomes -15. This keeps them apart from real
    // sections numbered 0xff00 and up, which arrive through the extended table as positive
    // numbers.
    sym->st_shndx = (int32_t)section - 0x10000;
  } else {
    sym->st_shndx = (int32_t)section;
  }
  return true;
}

// The symbol table's bytes and, for the file's own table, its
// extended-index entries, both checked to hold `count` entries.
bool symbol_table_spans(kest *abfd, const elf_shdr *hdr, uint64_t count, const uint8_t **table,
                        const uint8_t **shndx) {
  const elf_file_data *tdata = elf_tdata(abfd);
  *table = elf_image_span(tdata, hdr->sh_offset, count * ELF32_SIZEOF_SYM);
  *shndx = nullptr;
  if (!*table) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  // The header is recognised by address, so callers must pass &tdata->symtab_hdr itself; a copy
  // would lose the extended indexes.
  if (hdr == &tdata->symtab_hdr && tdata->symtab_shndx_section != 0) {
    const elf_shdr *x = &tdata->symtab_shndx_hdr;
    // Each symbol has one 4-byte extended entry, so the index section must cover count * 4 bytes
    // as well as lie inside the file.
    if ((uint64_t)x->sh_size < count * 4 ||
        !(*shndx = elf_image_span(tdata, x->sh_offset, count * 4))) {
      kest_set_error(KERR_TRUNCATED);
      return false;
    }
  }
  return true;
}

} // namespace

elf_sym *elf_read_elf_symbols(kest *abfd, const elf_shdr *symtab_hdr, uint32_t count,
                              uint32_t first, elf_sym *buffer) {
  // Nothing to read returns the buffer as given, so null is not an error when count is zero and no
  // buffer was passed.
  if (count == 0) return buffer;
  const elf_file_data *tdata = elf_tdata(abfd);
  const uint8_t *table, *shndx;
  // The span is checked from the start of the table through first + count, because convert_sym
  // indexes from the table's start.
  if (!symbol_table_spans(abfd, symtab_hdr, (uint64_t)first + count, &table, &shndx))
    return nullptr;
  // The range must also fit the table's own size, not only the file. Reading 5 symbols from index
  // 3 needs at least 8 entries, or 128 bytes.
  if ((uint64_t)first + count > symtab_hdr->sh_size / ELF32_SIZEOF_SYM) {
    kest_set_error(KERR_TRUNCATED);
    return nullptr;
  }
  // Without a caller's buffer the array is allocated on the handle. The count here leaves out the
  // skipped symbols, so out[0] is symbol number first.
  elf_sym *out = buffer ? buffer : (elf_sym *)kest_alloc2(abfd, count, sizeof(elf_sym));
  if (!out) return nullptr;
  for (uint32_t i = 0; i < count; i++)
    if (!convert_sym(abfd, tdata, table, shndx, first + i, &out[i])) return nullptr;
  return out;
}

const char *elf_symbol_name(kest *abfd, const elf_shdr *symtab_hdr, const elf_sym *sym,
                            kest_section *section) {
  const elf_file_data *tdata = elf_tdata(abfd);
  const char *name;
  // Section symbols often have no name of their own, so the section header's name is used. The
  // index is tested for being positive and in range first, as reserved indexes are negative here.
  if (ELF32_ST_TYPE(sym->st_info) == STT_SECTION && sym->st_name == 0 && sym->st_shndx > 0 &&
      (uint32_t)sym->st_shndx < tdata->section_header_count)
    name = elf_string_from_section(abfd, tdata->header.e_shstrndx,
                                   tdata->section_headers[sym->st_shndx]->sh_name);
  else
    name = elf_string_from_section(abfd, symtab_hdr->sh_link, sym->st_name);
  // A failed lookup yields a printable placeholder rather than null, while an empty name falls
  // back to the section's name only if the caller gave a section.
  if (!name)
    name = "(null)";
  else if (*name == '\0' && section)
    name = section->name;
  return name;
}

namespace {

uint32_t symbol_flags(const elf_sym *sym, const kest_section *section) {
  uint32_t flags = 0;
  switch (ELF32_ST_BIND(sym->st_info)) {
  case STB_LOCAL:
    flags |= SYM_LOCAL;
    break;
  case STB_GLOBAL:
    // An undefined or common global gets no SYM_GLOBAL; its section already says what it is. Weak
    // and unique symbols are flagged whatever their section.
    if (sym->st_shndx != ELF_SHN_UNDEF && !kest_is_com_section(section)) flags |= SYM_GLOBAL;
    break;
  case STB_WEAK:
    flags |= SYM_WEAK;
    break;
  case STB_GNU_UNIQUE:
    flags |= SYM_UNIQUE;
    break;
  }
  switch (ELF32_ST_TYPE(sym->st_info)) {
  case STT_OBJECT:
  case STT_COMMON:
    flags |= SYM_OBJECT;
    break;
  case STT_FUNC:
    flags |= SYM_FUNCTION;
    break;
  case STT_SECTION:
    flags |= SYM_SECTION | SYM_DEBUGGING;
    break;
  case STT_FILE:
    flags |= SYM_FILE | SYM_DEBUGGING;
    break;
  case STT_TLS:
    flags |= SYM_THREAD_LOCAL;
    break;
  case 8:
    flags |= SYM_RELC;
    break;
  case 9:
    flags |= SYM_SRELC;
    break;
  case STT_GNU_IFUNC:
    flags |= SYM_INDIRECT_FUNCTION;
    break;
  }
  return flags;
}

// Fills out with pointers to the symbols and a closing null, and returns their number or -1. The
// symbols are converted once and cached per table, so later calls hand out the same objects. The
// null symbol at index 0 is dropped: table entry i is out[i - 1].
int64_t slurp_symbols(kest *abfd, kest_symbol **out, bool dynamic) {
  elf_file_data *tdata = elf_tdata(abfd);
  const elf_backend *ebd = elf_backend_of(abfd);
  const elf_shdr *hdr;
  const elf_shdr *versym = nullptr;
  if (dynamic) {
    hdr = &tdata->dynsymtab_hdr;
    if (tdata->versym_section != 0) versym = &tdata->versym_hdr;
    // Version tables are loaded before the cache is consulted, and a failure there fails the whole
    // read.
    if ((tdata->verdef_section != 0 && !tdata->version_defs) ||
        (tdata->verneed_section != 0 && !tdata->version_needs)) {
      if (!elf_slurp_version_tables(abfd, false)) return -1;
    }
  } else {
    hdr = &tdata->symtab_hdr;
  }

  elf_symbol *cached = dynamic ? tdata->dynamic_symbols : tdata->symbols;
  uint32_t cached_count = dynamic ? tdata->dynamic_symbol_count : tdata->symbol_count;
  if (cached) {
    for (uint32_t i = 0; i < cached_count; i++)
      out[i] = &cached[i].symbol;
    out[cached_count] = nullptr;
    return cached_count;
  }

  uint32_t count = hdr->sh_size / ELF32_SIZEOF_SYM;
  if (count == 0) {
    out[0] = nullptr;
    return 0;
  }
  const uint8_t *table, *shndx;
  if (!symbol_table_spans(abfd, hdr, count, &table, &shndx)) return -1;

  const uint8_t *versions = nullptr;
  if (versym) {
    // A version table of the wrong length is reported but not fatal: the symbols are read without
    // versions.
    if (versym->sh_size / 2 != count) {
      kest_get_error_handler()("%s: version count (%ld) does not match symbol count (%ld)",
                               abfd->file_name, (long)(versym->sh_size / 2), (long)count);
    } else if (!(versions = elf_image_span(tdata, versym->sh_offset, (uint64_t)count * 2))) {
      kest_set_error(KERR_TRUNCATED);
      return -1;
    }
  }

  // A table with only the null symbol asks for zero elements, so a null result counts as a failure
  // only when count is above 1.
  elf_symbol *symbols = (elf_symbol *)kest_zalloc2(abfd, count - 1, sizeof(elf_symbol));
  if (!symbols && count > 1) return -1;

  bool relocatable = (abfd->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC)) == 0;
  for (uint32_t i = 1; i < count; i++) {
    elf_symbol *esym = &symbols[i - 1];
    elf_sym *sym = &esym->internal;
    if (!convert_sym(abfd, tdata, table, shndx, i, sym)) {
      kest_release(abfd, symbols);
      return -1;
    }
    kest_symbol *s = &esym->symbol;
    s->owner = abfd;
    s->value = sym->st_value;
    if (sym->st_shndx == ELF_SHN_UNDEF) {
      s->section = &kest_und_section;
    } else if (sym->st_shndx == ELF_SHN_ABS) {
      s->section = &kest_abs_section;
    } else if (sym->st_shndx == ELF_SHN_COMMON) {
      s->section = &kest_com_section;
      // A common symbol has no place yet, so its value is taken from st_size.
      s->value = sym->st_size;
    } else {
      // Negative indexes and indexes without a section fall back to the absolute section, and the
      // value is then left unadjusted.
      s->section =
          sym->st_shndx > 0 ? elf_section_from_index(abfd, (uint32_t)sym->st_shndx) : nullptr;
      if (!s->section)
        s->section = &kest_abs_section;
      else if (!relocatable)
        s->value -= s->section->address;
    }
    s->name = elf_symbol_name(abfd, hdr, sym, nullptr);
    s->flags = symbol_flags(sym, s->section);
    if (dynamic) s->flags |= SYM_DYNAMIC;
    if (versions) esym->version = elf_get16(tdata, versions + (uint64_t)i * 2);
    // The hook runs after name, section and flags are set, so it sees a complete symbol and may
    // veto the whole read.
    if (ebd->symbol_hook && !ebd->symbol_hook(abfd, s)) {
      kest_release(abfd, symbols);
      return -1;
    }
  }

  for (uint32_t i = 0; i + 1 < count; i++)
    out[i] = &symbols[i].symbol;
  out[count - 1] = nullptr;
  if (ebd->symbol_table_hook) ebd->symbol_table_hook(abfd, out, count - 1, dynamic);
  if (dynamic) {
    // The cache is filled only after every symbol converted, so a failed read leaves no partial
    // array behind.
    tdata->dynamic_symbols = symbols;
    tdata->dynamic_symbol_count = count - 1;
  } else {
    tdata->symbols = symbols;
    tdata->symbol_count = count - 1;
  }
  return count - 1;
}

} // namespace

int64_t elf_symtab_size_bound(kest *abfd) {
  const elf_file_data *tdata = elf_tdata(abfd);
  // The bound is in bytes. Counting the null symbol leaves exactly the room for the closing null
  // pointer: 10 entries give 9 symbols and a terminator.
  uint64_t count = tdata->symtab_section ? tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM : 0;
  if (count == 0) return sizeof(kest_symbol *);
  return (int64_t)count * sizeof(kest_symbol *);
}

int64_t elf_dynamic_symtab_size_bound(kest *abfd) {
  const elf_file_data *tdata = elf_tdata(abfd);
  // Asking for dynamic symbols of a file without such a table is an error, unlike the ordinary
  // table, where the answer is room for the terminator.
  if (tdata->dynsymtab_section == 0) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  uint64_t count = tdata->dynsymtab_hdr.sh_size / ELF32_SIZEOF_SYM;
  if (count == 0) return sizeof(kest_symbol *);
  return (int64_t)count * sizeof(kest_symbol *);
}

int64_t elf_read_symbols(kest *abfd, kest_symbol **symbols) {
  int64_t count = slurp_symbols(abfd, symbols, false);
  // The handle's count changes only on success, so a failed read keeps the former value.
  if (count >= 0) abfd->symbol_count = (uint32_t)count;
  return count;
}

int64_t elf_read_dynamic_symbols(kest *abfd, kest_symbol **symbols) {
  int64_t count = slurp_symbols(abfd, symbols, true);
  if (count >= 0) abfd->dynamic_symbol_count = (uint32_t)count;
  return count;
}

// ---------------------------------------------------------------------------
// Relocations.

namespace {

// Convert the relocations of one REL or RELA table into `entries`.
// `symbol_count` counts the table's entries including the null symbol, so
// valid indexes are 1 ... symbol_count - 1.
bool slurp_reloc_table(kest *abfd, kest_section *section, const elf_shdr *rel_hdr,
                       uint32_t reloc_count, kest_reloc_entry *entries, kest_symbol **symbols,
                       uint32_t symbol_count, bool dynamic) {
  const elf_file_data *tdata = elf_tdata(abfd);
  const elf_backend *ebd = elf_backend_of(abfd);
  uint32_t entsize = rel_hdr->sh_entsize;
  if (entsize != ELF32_SIZEOF_REL && entsize != ELF32_SIZEOF_RELA) {
    _kest_report_assertion(__FILE__, __LINE__);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  const uint8_t *p = elf_image_span(tdata, rel_hdr->sh_offset, (uint64_t)reloc_count * entsize);
  if (!p) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  bool relocatable = (abfd->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC)) == 0;
  for (uint32_t i = 0; i < reloc_count; i++, p += entsize) {
    elf_internal_rela rel;
    rel.r_offset = elf_get32(tdata, p);
    rel.r_info = elf_get32(tdata, p + 4);
    // REL entries are 8 bytes and have no addend field, so it starts at 0; RELA entries carry it
    // in a third word.
    rel.r_addend = entsize == ELF32_SIZEOF_RELA ? elf_get32(tdata, p + 8) : 0;
    kest_reloc_entry *entry = &entries[i];
    entry->address = rel.r_offset;
    // Entries for ordinary relocations are offsets into their section, so addresses from linked
    // files are rebased. Dynamic ones keep their address and are therefore left out of the range
    // check below.
    if (!dynamic && !relocatable) entry->address -= section->address;
    uint32_t index = ELF32_R_SYM(rel.r_info);
    if (index == 0) {
      // Index 0 means no symbol, and an invalid index is reported and treated the same way, so
      // symbol_ref points to a usable slot in both cases.
      entry->symbol_ref = kest_abs_section.symbol_slot;
    } else if (index >= symbol_count || !symbols) {
      kest_get_error_handler()("%s(%s): relocation %d has invalid symbol index %ld",
                               abfd->file_name, section->name, (int)i, (long)index);
      entry->symbol_ref = kest_abs_section.symbol_slot;
    } else {
      // The shift by one matches the dropped null symbol. The reference points into the caller's
      // array, so that array must stay alive as long as the entries are used.
      entry->symbol_ref = &symbols[index - 1];
    }
    entry->addend = rel.r_addend;
    bool ok = entsize == ELF32_SIZEOF_REL && ebd->info_to_howto_rel
                  ? ebd->info_to_howto_rel(abfd, entry, &rel)
                  : ebd->info_to_howto(abfd, entry, &rel);
    if (!ok) return false;
    // A field outside its section would be read or written out of bounds
    // when the relocation is applied: refuse the section's relocations.
    if (!dynamic && entry->howto && entry->howto->dest_mask != 0 &&
        !kest_reloc_offset_in_range(entry->howto, section, entry->address)) {
      kest_get_error_handler()("%B: relocation at offset 0x%lx lies outside section `%A'", abfd,
                               section, (unsigned long)entry->address);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
  return true;
}

} // namespace

int64_t elf_reloc_size_bound(kest *, kest_section *section) {
  return ((int64_t)section->reloc_count + 1) * (int64_t)sizeof(kest_reloc_entry *);
}

int64_t elf_read_relocs(kest *abfd, kest_section *section, kest_reloc_entry **relocs,
                        kest_symbol **symbols) {
  if (!section->relocs && (section->flags & SF_RELOC) && section->reloc_count != 0) {
    elf_section_data *esd = elf_section_data_of(section);
    const elf_file_data *tdata = elf_tdata(abfd);
    const elf_shdr *rel = esd->rel.hdr;
    const elf_shdr *rela = esd->rela.hdr;
    uint32_t rel_count = rel ? rel->sh_size / rel->sh_entsize : 0;
    uint32_t rela_count = rela ? rela->sh_size / rela->sh_entsize : 0;
    KEST_ASSERT((uint64_t)rel_count + rela_count == section->reloc_count);
    KEST_ASSERT((rel && section->reloc_file_pos == rel->sh_offset) ||
                (rela && section->reloc_file_pos == rela->sh_offset));
    if ((uint64_t)rel_count + rela_count != section->reloc_count) {
      kest_set_error(KERR_BAD_VALUE);
      return -1;
    }
    // slurp_reloc_table sets every field of every entry.
    kest_reloc_entry *entries =
        (kest_reloc_entry *)kest_alloc2(abfd, section->reloc_count, sizeof(kest_reloc_entry));
    if (!entries) return -1;
    uint32_t symbol_count =
        tdata->symtab_section ? tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM : 0;
    if ((rel && !slurp_reloc_table(abfd, section, rel, rel_count, entries, symbols, symbol_count,
                                   false)) ||
        (rela && !slurp_reloc_table(abfd, section, rela, rela_count, entries + rel_count, symbols,
                                    symbol_count, false))) {
      kest_release(abfd, entries);
      return -1;
    }
    section->relocs = entries;
  }
  if (!section->relocs) {
    relocs[0] = nullptr;
    return 0;
  }
  for (uint32_t i = 0; i < section->reloc_count; i++)
    relocs[i] = &section->relocs[i];
  relocs[section->reloc_count] = nullptr;
  return section->reloc_count;
}

// Adds up the relocation sections linked to the dynamic symbol table. Any nonzero entry size is
// counted, while the reader accepts only the two standard sizes, so the bound may be loose.
int64_t elf_dynamic_reloc_size_bound(kest *abfd) {
  const elf_file_data *tdata = elf_tdata(abfd);
  if (tdata->dynsymtab_section == 0) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  uint64_t count = 0;
  for (kest_section *s = abfd->sections; s; s = s->next) {
    const elf_section_data *esd = elf_section_data_of(s);
    if (esd && esd->this_hdr.sh_link == tdata->dynsymtab_section &&
        (esd->this_hdr.sh_type == SHT_REL || esd->this_hdr.sh_type == SHT_RELA) &&
        esd->this_hdr.sh_entsize != 0)
      count += esd->this_hdr.sh_size / esd->this_hdr.sh_entsize;
  }
  return (int64_t)(count + 1) * (int64_t)sizeof(kest_reloc_entry *);
}

int64_t elf_read_dynamic_relocs(kest *abfd, kest_reloc_entry **relocs, kest_symbol **symbols) {
  elf_file_data *tdata = elf_tdata(abfd);
  if (tdata->dynsymtab_section == 0) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  uint32_t symbol_count = tdata->dynsymtab_hdr.sh_size / ELF32_SIZEOF_SYM;
  int64_t total = 0;
  for (kest_section *s = abfd->sections; s; s = s->next) {
    elf_section_data *esd = elf_section_data_of(s);
    if (!esd || esd->this_hdr.sh_link != tdata->dynsymtab_section ||
        (esd->this_hdr.sh_type != SHT_REL && esd->this_hdr.sh_type != SHT_RELA) ||
        (esd->this_hdr.sh_entsize != ELF32_SIZEOF_REL &&
         esd->this_hdr.sh_entsize != ELF32_SIZEOF_RELA))
      continue;
    uint32_t count = esd->this_hdr.sh_size / esd->this_hdr.sh_entsize;
    if (count == 0) continue;
    if (!s->relocs) {
      kest_reloc_entry *entries =
          (kest_reloc_entry *)kest_alloc2(abfd, count, sizeof(kest_reloc_entry));
      if (!entries) return -1;
      if (!slurp_reloc_table(abfd, s, &esd->this_hdr, count, entries, symbols, symbol_count,
                             true)) {
        kest_release(abfd, entries);
        return -1;
      }
      s->relocs = entries;
    }
    for (uint32_t i = 0; i < count; i++)
      *relocs++ = &s->relocs[i];
    total += count;
  }
  *relocs = nullptr;
  return total;
}
