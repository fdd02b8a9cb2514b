// Editing of input .eh_frame sections and building of .eh_frame_hdr.
//
// Every check on the input is made before a byte is read: entries, their
// fields and LEB128 numbers are bounded by the entry's end.  What cannot be
// understood leaves the section as it was read (it is then copied without
// edits) and switches the search table off.
#include "kest/elf-eh-frame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/elf-write.h"
#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/linkinfo.h"
#include "support/threads.h"

namespace {

constexpr uint32_t ADDRESS_SIZE = 4;

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint32_t round_up(uint32_t v) {
  return (v + ADDRESS_SIZE - 1) & ~(ADDRESS_SIZE - 1);
}

bool has_frame_bytes(const kest_section *s) {
  return s->output_section && !kest_is_abs_section(s->output_section) && !(s->flags & SF_EXCLUDE);
}

// Relocations of a section ordered by offset (the object may list them in
// any order): the section's own records when they are in order already,
// else records of the caller's (*owned), sorted; none with `*count` 0 when
// there are none; false on failure.
bool sorted_relocs(kest *input, kest_section *section, elf_internal_rela **out, uint32_t *count,
                   bool *owned) {
  *out = nullptr;
  *count = 0;
  *owned = false;
  if (!(section->flags & SF_RELOC) || section->reloc_count == 0) return true;
  elf_internal_rela *relocs = elf_read_link_relocs(input, section, false);
  if (!relocs) return false;
  uint32_t n = section->reloc_count;
  auto by_offset = [](const elf_internal_rela &a, const elf_internal_rela &b) {
    return a.r_offset < b.r_offset;
  };
  // Records cached on the section are shared: they are only read here.
  bool cached = relocs == elf_section_data_of(section)->relocs;
  if (!std::is_sorted(relocs, relocs + n, by_offset)) {
    if (cached) {
      auto *copy = (elf_internal_rela *)kest_heap_alloc2(n, sizeof(elf_internal_rela));
      if (!copy) return false;
      std::memcpy(copy, relocs, (size_t)n * sizeof *copy);
      relocs = copy;
      cached = false;
    }
    std::stable_sort(relocs, relocs + n, by_offset);
  }
  *out = relocs;
  *count = n;
  *owned = !cached;
  return true;
}

// What relocation `rel` of `input` refers to: a global entry, or a local
// symbol's section and value.  False when the symbol cannot be read.
bool reloc_referent(kest *input, const elf_internal_rela &rel, const void **ident,
                    kest_section **section, uint32_t *value) {
  *ident = nullptr;
  *section = nullptr;
  *value = 0;
  uint32_t symndx = ELF32_R_SYM(rel.r_info);
  elf_file_data *tdata = elf_tdata(input);
  if (symndx == 0 || !tdata || !tdata->symtab_section) return false;
  uint32_t locals = tdata->symtab_hdr.sh_info;
  if (symndx >= locals) {
    elf_link_entry *h = elf_global_entry(input, symndx);
    if (!h) return false;
    h = elf_real_entry(h);
    *ident = h;
    if (h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK) {
      *section = h->root.def_section;
      *value = h->root.def_value;
    }
    return true;
  }
  elf_sym sym;
  if (!elf_read_elf_symbols(input, &tdata->symtab_hdr, 1, symndx, &sym)) return false;
  if (sym.st_shndx != ELF_SHN_UNDEF && sym.st_shndx < 0xff00)
    *section = elf_section_from_index(input, sym.st_shndx);
  *value = sym.st_value;
  *ident = *section;
  return *section != nullptr;
}

// Index of the first relocation at or after `offset`.
uint32_t first_reloc_at(const elf_internal_rela *relocs, uint32_t count, uint32_t offset) {
  const elf_internal_rela *p =
      std::lower_bound(relocs, relocs + count, offset,
                       [](const elf_internal_rela &r, uint32_t o) { return r.r_offset < o; });
  return (uint32_t)(p - relocs);
}

// Walks call-frame instructions in [p, end); answers false for an
// instruction that cannot be decoded (or DW_CFA_set_loc when `in_cie`),
// else stores where the trailing DW_CFA_nop run begins and whether a
// the offsets (from `base`) of DW_CFA_set_loc operands in `set_locs` when
// it is given.
bool walk_instructions(const uint8_t *p, const uint8_t *end, uint32_t set_loc_width, bool in_cie,
                       const uint8_t **fill_start, const uint8_t *base,
                       std::vector<uint32_t> *set_locs) {
  const uint8_t *last = p;
  auto uleb = [&]() {
    uint32_t n = 0;
    if (p >= end) return false;
    elf_read_uleb128(p, end, &n);
    if (n == 0 || (uint64_t)(end - p) < n) return false;
    p += n;
    return true;
  };
  auto sleb = [&]() {
    uint32_t n = 0;
    if (p >= end) return false;
    elf_read_sleb128(p, end, &n);
    if (n == 0 || (uint64_t)(end - p) < n) return false;
    p += n;
    return true;
  };
  auto fixed = [&](uint32_t n) {
    if ((uint64_t)(end - p) < n) return false;
    p += n;
    return true;
  };
  auto block = [&]() {
    uint32_t n = 0;
    if (p >= end) return false;
    uint64_t len = elf_read_uleb128(p, end, &n);
    if (n == 0 || (uint64_t)(end - p) < n) return false;
    p += n;
    if ((uint64_t)(end - p) < len) return false;
    p += len;
    return true;
  };
  while (p < end) {
    uint8_t op = *p++;
    bool ok = true;
    switch (op & 0xc0) {
    case 0x40: // advance_loc
    case 0xc0: // restore
      break;
    case 0x80: // offset
      ok = uleb();
      break;
    default:
      switch (op) {
      case 0x00: // nop
        continue;
      case 0x01: // set_loc
        if (in_cie) return false;
        if (set_locs) set_locs->push_back((uint32_t)(p - base));
        ok = fixed(set_loc_width);
        break;
      case 0x02:
        ok = fixed(1);
        break;
      case 0x03:
        ok = fixed(2);
        break;
      case 0x04:
        ok = fixed(4);
        break;
      case 0x05:
      case 0x09:
      case 0x0c:
      case 0x14:
      case 0x2f:
        ok = uleb() && uleb();
        break;
      case 0x06:
      case 0x07:
      case 0x08:
      case 0x0d:
      case 0x0e:
      case 0x2e:
        ok = uleb();
        break;
      case 0x0a:
      case 0x0b:
      case 0x2d:
        break;
      case 0x0f:
        ok = block();
        break;
      case 0x10:
      case 0x16:
        ok = uleb() && block();
        break;
      case 0x11:
      case 0x12:
      case 0x15:
        ok = uleb() && sleb();
        break;
      case 0x13:
        ok = sleb();
        break;
      default:
        return false;
      }
    }
    if (!ok) return false;
    last = p;
  }
  *fill_start = last;
  return true;
}

bool is_deleted_section(kest_section *target) {
  return !target->output_section || kest_is_abs_section(target->output_section) ||
         (target->flags & SF_EXCLUDE);
}

uint64_t hash_bytes(const uint8_t *p, uint32_t n, uint64_t h) {
  for (uint32_t i = 0; i < n; i++)
    h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

} // namespace

int eh_encoded_width(uint8_t encoding) {
  if (encoding == DW_EH_PE_omit) return 0;
  switch (encoding & 0x0f) {
  case DW_EH_PE_absptr:
    return (int)ADDRESS_SIZE;
  case DW_EH_PE_uleb128:
  case DW_EH_PE_sleb128:
    return 0;
  case DW_EH_PE_udata2:
  case DW_EH_PE_sdata2:
    return 2;
  case DW_EH_PE_udata4:
  case DW_EH_PE_sdata4:
    return 4;
  case DW_EH_PE_udata8:
  case DW_EH_PE_sdata8:
    return 8;
  default:
    return -1;
  }
}

eh_frame_hdr_info *elf_eh_frame_hdr_info(link_context *ctx) {
  elf_link_table *table = ctx ? elf_hash_table(ctx) : nullptr;
  if (!table) return nullptr;
  if (!table->eh_frame_info) {
    auto *info = (eh_frame_hdr_info *)kest_heap_zalloc(sizeof(eh_frame_hdr_info));
    if (!info) return nullptr;
    table->eh_frame_info = info;
  }
  return (eh_frame_hdr_info *)table->eh_frame_info;
}

void elf_release_eh_frame_info(link_context *ctx) {
  elf_link_table *table = ctx ? elf_hash_table(ctx) : nullptr;
  if (!table || !table->eh_frame_info) return;
  auto *info = (eh_frame_hdr_info *)table->eh_frame_info;
  std::free(info->rows);
  std::free(info->cies);
  std::free(info);
  table->eh_frame_info = nullptr;
}

namespace {

// The parse of one section: false with `*bad` set when the input cannot be
// understood, false without it when memory runs out.
struct parse_state {
  kest *input;
  kest_section *section;
  const uint8_t *bytes;
  uint32_t size;
  const elf_internal_rela *relocs;
  uint32_t reloc_count;
  eh_section_info *info;
  bool shared;                    // the output is position independent
  std::vector<uint32_t> set_locs; // offsets inside their FDEs
};

eh_entry *entry_at(eh_section_info *info, uint32_t offset) {
  eh_entry *begin = info->entries, *end = info->entries + info->count;
  eh_entry *e = std::lower_bound(begin, end, offset,
                                 [](const eh_entry &a, uint32_t o) { return a.offset < o; });
  return e != end && e->offset == offset ? e : nullptr;
}

bool reloc_at(const parse_state &ps, uint32_t offset, uint32_t *index) {
  uint32_t i = first_reloc_at(ps.relocs, ps.reloc_count, offset);
  if (i < ps.reloc_count && ps.relocs[i].r_offset == offset) {
    *index = i;
    return true;
  }
  return false;
}

bool pc_relative(uint8_t encoding) {
  return (encoding & 0x70) == DW_EH_PE_pcrel;
}

// Fields that move with their entry and hold pc-relative values must be 4
// bytes wide to be adjusted.
bool adjustable(uint8_t encoding) {
  if (encoding == DW_EH_PE_omit || (encoding & 0x70) != DW_EH_PE_pcrel) return true;
  return eh_encoded_width(encoding) == 4;
}

bool parse_cie(parse_state &ps, eh_entry *e, uint8_t *augmentation_z) {
  const uint8_t *start = ps.bytes + e->offset;
  const uint8_t *end = start + e->size;
  const uint8_t *p = start + 8;
  if (p >= end) return false;
  uint8_t version = *p++;
  if (version != 1 && version != 3) return false;
  const uint8_t *aug = p;
  while (p < end && *p)
    p++;
  if (p >= end || p - aug >= 20) return false;
  size_t aug_len = (size_t)(p - aug);
  p++;
  // No relocation may touch the header.
  uint32_t header_end = (uint32_t)(p - ps.bytes);
  uint32_t ri = first_reloc_at(ps.relocs, ps.reloc_count, e->offset);
  if (ri < ps.reloc_count && ps.relocs[ri].r_offset < header_end) return false;
  bool eh = aug_len == 2 && aug[0] == 'e' && aug[1] == 'h';
  uint32_t aug_at = (uint32_t)(aug - start);
  if (eh) {
    if ((uint64_t)(end - p) < ADDRESS_SIZE) return false;
    p += ADDRESS_SIZE;
    e->never_merged = 1;
  }
  uint32_t n = 0;
  elf_read_uleb128(p, end, &n);
  if (n == 0) return false;
  p += n;
  elf_read_sleb128(p, end, &n);
  if (n == 0) return false;
  p += n;
  if (version == 1) {
    if (p >= end) return false;
    p++;
  } else {
    elf_read_uleb128(p, end, &n);
    if (n == 0) return false;
    p += n;
  }
  e->fde_encoding = DW_EH_PE_omit;
  e->lsda_encoding = DW_EH_PE_omit;
  e->per_encoding = DW_EH_PE_omit;
  *augmentation_z = 0;
  // Where an inserted augmentation size or data would go: after the
  // return-address column, or after a present size.
  uint32_t data_at = (uint32_t)(p - start);
  uint64_t data_size = 0;
  uint32_t size_bytes = 0;
  if (!eh) {
    size_t i = 0;
    const uint8_t *data_end = nullptr;
    if (aug_len && aug[0] == 'z') {
      data_size = elf_read_uleb128(p, end, &n);
      if (n == 0) return false;
      p += n;
      size_bytes = n;
      data_at = (uint32_t)(p - start);
      if ((uint64_t)(end - p) < data_size) return false;
      data_end = p + data_size;
      *augmentation_z = 1;
      i = 1;
    }
    for (; i < aug_len; i++) {
      switch (aug[i]) {
      case 'L':
        if (p >= end) return false;
        e->lsda_encoding_at = (uint8_t)(p - start);
        e->lsda_encoding = *p++;
        if (eh_encoded_width(e->lsda_encoding) <= 0 || !adjustable(e->lsda_encoding)) return false;
        break;
      case 'R':
        if (p >= end) return false;
        e->fde_encoding_at = (uint8_t)(p - start);
        e->fde_encoding = *p++;
        if (eh_encoded_width(e->fde_encoding) <= 0 || !adjustable(e->fde_encoding)) return false;
        break;
      case 'S':
        break;
      case 'P': {
        if (p >= end) return false;
        e->per_encoding_at = (uint8_t)(p - start);
        e->per_encoding = *p++;
        int width = eh_encoded_width(e->per_encoding);
        if (width <= 0 || !adjustable(e->per_encoding)) return false;
        if ((e->per_encoding & 0x70) == DW_EH_PE_aligned) {
          uint32_t at = (uint32_t)(p - ps.bytes);
          uint32_t pad = (uint32_t)((width - at % width) % width);
          if ((uint64_t)(end - p) < pad) return false;
          p += pad;
        }
        if ((uint64_t)(end - p) < (uint64_t)width) return false;
        uint32_t field = (uint32_t)(p - ps.bytes), index;
        if (!reloc_at(ps, field, &index)) return false;
        kest_section *section;
        if (!reloc_referent(ps.input, ps.relocs[index], &e->personality, &section,
                            &e->personality_value))
          return false;
        e->personality_offset = field - e->offset;
        e->local_personality = section && e->personality == section;
        p += width;
        break;
      }
      default:
        return false;
      }
    }
    // The augmentation data must hold what the letters describe; the
    // instructions follow it.
    if (data_end) {
      if (p > data_end) return false;
      p = data_end;
    }
  }
  // The edits address the header's bytes by one-byte offsets; a header
  // padded past them (long LEB128 numbers) is left as it is.
  bool near = p - start <= 0xff;
  if (!near) e->lsda_encoding_at = e->fde_encoding_at = e->per_encoding_at = 0;
  if (ps.shared && !eh && near) {
    // Absolute 4-byte values can become pc-relative in place.  A CIE
    // without an FDE encoding gets one ('R', after a 'z' that is added to
    // an empty augmentation), unless aligned personality data would move
    // or the augmentation cannot take the letter: one that does not start
    // with 'z', or whose size would outgrow its single byte.
    if (e->fde_encoding != DW_EH_PE_omit) {
      if ((e->fde_encoding & 0x70) == DW_EH_PE_absptr && eh_encoded_width(e->fde_encoding) == 4)
        e->make_relative = 1;
    } else if ((e->per_encoding & 0x70) != DW_EH_PE_aligned &&
               (aug_len == 0 || (size_bytes == 1 && data_size < 0x7f))) {
      e->make_relative = 1;
      e->add_fde_encoding = 1;
      e->add_augmentation_size = aug_len == 0;
      e->letters_at = (uint8_t)(aug_at + (aug_len ? 1 : 0));
      e->data_at = (uint8_t)data_at;
    }
    if (e->lsda_encoding != DW_EH_PE_omit && (e->lsda_encoding & 0x70) == DW_EH_PE_absptr &&
        eh_encoded_width(e->lsda_encoding) == 4)
      e->can_make_lsda_relative = 1;
  }
  if (e->fde_encoding == DW_EH_PE_omit) e->fde_encoding = DW_EH_PE_absptr;
  const uint8_t *fill;
  if (!walk_instructions(p, end, ADDRESS_SIZE, true, &fill, nullptr, nullptr)) return false;
  e->size = (uint32_t)(fill - start);
  e->hash = hash_bytes(start + 4, e->size - 4, 0xcbf29ce484222325ull ^ e->size);
  e->hash ^= (uint64_t)(uintptr_t)e->personality * 31 + e->personality_value;
  return true;
}

bool parse_fde(parse_state &ps, eh_entry *e, const uint8_t *z_of) {
  const uint8_t *start = ps.bytes + e->offset;
  const uint8_t *end = start + e->size;
  uint32_t id = get32(start + 4);
  if (id > e->offset + 4) return false;
  eh_entry *cie = entry_at(ps.info, e->offset + 4 - id);
  if (!cie || !cie->is_cie) return false;
  e->cie = cie;
  e->fde_encoding = cie->fde_encoding;
  e->lsda_encoding = cie->lsda_encoding;
  e->make_relative = cie->make_relative;
  e->add_augmentation_size = cie->add_augmentation_size;
  uint32_t index;
  if (!reloc_at(ps, e->offset + 8, &index)) return false;
  e->reloc_index = index;
  if (ELF32_R_SYM(ps.relocs[index].r_info) == 0) {
    // A relocatable link turns the relocations of the FDEs of group members
    // it discarded into null ones: such an FDE describes nothing and is
    // always dropped.
    e->dead = 1;
  } else {
    const void *ident;
    uint32_t value;
    if (!reloc_referent(ps.input, ps.relocs[index], &ident, &e->target, &value)) return false;
    if (!e->target || e->target->owner != ps.input) return false;
  }
  int width = eh_encoded_width(e->fde_encoding);
  const uint8_t *p = start + 8;
  if (width <= 0 || (uint64_t)(end - p) < 2 * (uint64_t)width) return false;
  p += 2 * width;
  const uint8_t *fill = end;
  bool z = z_of[cie - ps.info->entries];
  // An empty augmentation (which gains a zero size here) has no data:
  // the instructions follow the address range.
  if (e->add_augmentation_size) e->data_at = (uint8_t)(p - start);
  if (z || e->add_augmentation_size) {
    uint64_t aug_size = 0;
    if (z) {
      uint32_t n = 0;
      aug_size = elf_read_uleb128(p, end, &n);
      if (n == 0) return false;
      p += n;
    }
    if ((uint64_t)(end - p) < aug_size) return false;
    if (e->lsda_encoding != DW_EH_PE_omit) {
      int lw = eh_encoded_width(e->lsda_encoding);
      if ((uint64_t)lw > aug_size) return false;
      uint32_t field = (uint32_t)(p - ps.bytes);
      uint32_t li;
      // Only a relocated pointer moves; a literal zero means no LSDA.
      if (reloc_at(ps, field, &li)) {
        e->lsda_offset = field - e->offset;
        if (cie->can_make_lsda_relative) cie->make_lsda_relative = 1;
      }
    }
    p += aug_size;
    // Operands of DW_CFA_set_loc move with a pc-relative encoding.
    bool relative = pc_relative(e->fde_encoding) || e->make_relative;
    size_t before = ps.set_locs.size();
    if (!walk_instructions(p, end, (uint32_t)width, false, &fill, start,
                           relative ? &ps.set_locs : nullptr))
      return false;
    e->set_loc_first = (uint32_t)before;
    e->set_loc_count = (uint32_t)(ps.set_locs.size() - before);
  }
  e->size = (uint32_t)(fill - start);
  return true;
}

void report_parse_error(link_context *ctx, kest *input, kest_section *section) {
  if (eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx)) {
    hdr->table = false;
    hdr->parse_error = true;
  }
  // A diagnostic about the input: the error channel, as other reports
  // about damaged inputs.
  if (ctx && ctx->callback_table && ctx->callback_table->report_error)
    ctx->callback_table->report_error(
        "%P: error in %B(%A); no .eh_frame_hdr table will be created.\n", input, section);
}

// What the parse of one section came to: its entries (or nothing to edit),
// an input that cannot be understood, or memory running out.
enum class parse_outcome { parsed, bad, no_memory };

// The bytes a section's parse reads: those of the input, less a removed
// tail.
uint32_t frame_size(const kest_section *section) {
  return section->raw_size ? section->raw_size : section->size;
}

bool shared_output(const link_context *ctx) {
  return ctx && ctx->build_shared && !ctx->emit_relocatable;
}

// The bytes of an input .eh_frame where its input's view holds them, or
// none when they must be read through the section (made in memory,
// compressed, without contents, or an input read without a view).
const uint8_t *mapped_frame_bytes(kest *input, kest_section *section, uint32_t size) {
  if ((section->flags & (SF_CONSTRUCTOR | SF_IN_MEMORY)) || !(section->flags & SF_CONTENTS) ||
      section->file_pos < 0)
    return nullptr;
  const elf_section_data *esd = elf_section_data_of(section);
  const elf_file_data *tdata = elf_tdata(input);
  if (!esd || esd->compressed || !tdata || !tdata->image) return nullptr;
  return elf_image_span(tdata, section->file_pos, size);
}

void free_section_info(eh_section_info *info) {
  if (!info) return;
  std::free(info->cie_bytes);
  std::free(info->set_locs);
  std::free(info);
}

// Counts the entries of the section, checking that each fits.
bool count_entries(const parse_state &ps, uint32_t *count) {
  *count = 0;
  for (uint32_t off = 0; off < ps.size;) {
    if (ps.size - off < 4) return false;
    uint32_t length = get32(ps.bytes + off);
    ++*count;
    if (length == 0) {
      // A terminator ends the section; nothing may follow it.
      return off + 4 == ps.size && first_reloc_at(ps.relocs, ps.reloc_count, off) >= ps.reloc_count;
    }
    if (length == 0xffffffffu || length < 4 || length > ps.size - off - 4) return false;
    off += 4 + length;
  }
  return true;
}

// Keeps what the entries need past the parse, which the section's bytes
// are not: the CIEs' bytes for merging and the moving set_loc operands.
parse_outcome keep_entry_bytes(parse_state &ps) {
  eh_section_info *info = ps.info;
  uint64_t cie_bytes = 0;
  for (uint32_t i = 0; i < info->count; i++)
    if (info->entries[i].is_cie) cie_bytes += info->entries[i].size;
  uint8_t *copy = (uint8_t *)kest_heap_alloc(cie_bytes ? cie_bytes : 1);
  if (!copy) return parse_outcome::no_memory;
  uint8_t *q = copy;
  for (uint32_t i = 0; i < info->count; i++) {
    eh_entry *e = &info->entries[i];
    if (!e->is_cie) continue;
    std::memcpy(q, ps.bytes + e->offset, e->size);
    e->cie_bytes = q;
    q += e->size;
  }
  info->cie_bytes = copy;
  if (!ps.set_locs.empty()) {
    info->set_locs = (uint32_t *)kest_heap_alloc2(ps.set_locs.size(), sizeof(uint32_t));
    if (!info->set_locs) return parse_outcome::no_memory;
    std::memcpy(info->set_locs, ps.set_locs.data(), ps.set_locs.size() * sizeof(uint32_t));
  }
  return parse_outcome::parsed;
}

// Lays out the entries and parses the CIEs, then the FDEs that refer to
// them; ps.info receives the entries.
parse_outcome parse_entries(parse_state &ps) {
  uint32_t count;
  if (!count_entries(ps, &count)) return parse_outcome::bad;
  // Every field of every entry is written below: nothing is zeroed first.
  auto *info = (eh_section_info *)kest_heap_alloc(sizeof(eh_section_info) +
                                                  (uint64_t)count * sizeof(eh_entry));
  // Only the CIEs' bytes are read, each after its CIE is parsed.
  auto *z_of = (uint8_t *)kest_heap_alloc(count ? count : 1);
  if (!info || !z_of) {
    std::free(info);
    std::free(z_of);
    return parse_outcome::no_memory;
  }
  info->count = count;
  info->old_size = ps.size;
  info->cie_bytes = nullptr;
  info->set_locs = nullptr;
  ps.info = info;
  uint32_t off = 0;
  for (uint32_t i = 0; i < count; i++) {
    eh_entry *e = &info->entries[i];
    *e = eh_entry{};
    uint32_t length = get32(ps.bytes + off);
    e->offset = off;
    e->size = 4 + length;
    e->removed = 1;
    e->reloc_index = first_reloc_at(ps.relocs, ps.reloc_count, off);
    e->terminator = length == 0;
    e->is_cie = length != 0 && get32(ps.bytes + off + 4) == 0;
    off += 4 + length;
  }
  parse_outcome outcome = parse_outcome::parsed;
  for (uint32_t i = 0; i < count && outcome == parse_outcome::parsed; i++) {
    eh_entry *e = &info->entries[i];
    if (e->is_cie) {
      e->cie = e;
      e->target = ps.section;
      if (!parse_cie(ps, e, &z_of[i])) outcome = parse_outcome::bad;
    }
  }
  for (uint32_t i = 0; i < count && outcome == parse_outcome::parsed; i++) {
    eh_entry *e = &info->entries[i];
    if (!e->is_cie && !e->terminator && !parse_fde(ps, e, z_of)) outcome = parse_outcome::bad;
  }
  std::free(z_of);
  if (outcome == parse_outcome::parsed) outcome = keep_entry_bytes(ps);
  if (outcome != parse_outcome::parsed) {
    free_section_info(info);
    ps.info = nullptr;
  }
  return outcome;
}

// Parses the `size` bytes of `section`; *out receives its entries, or none
// when there is nothing to edit (a lone terminator) or on failure.
parse_outcome parse_section_bytes(kest *input, bool shared, kest_section *section,
                                  const uint8_t *bytes, uint32_t size, eh_section_info **out) {
  *out = nullptr;
  if (size >= 4 && get32(bytes) == 0 && section->reloc_count == 0) return parse_outcome::parsed;
  parse_state ps{input, section, bytes, size, nullptr, 0, nullptr, shared, {}};
  elf_internal_rela *relocs;
  bool owned;
  if (!sorted_relocs(input, section, &relocs, &ps.reloc_count, &owned)) return parse_outcome::bad;
  ps.relocs = relocs;
  parse_outcome outcome = parse_entries(ps);
  if (owned) std::free(relocs);
  *out = ps.info;
  return outcome;
}

void attach_section_info(kest_section *section, eh_section_info *info) {
  if (!info) return;
  section->section_info = info;
  section->info_kind = SEC_INFO_EH_FRAME;
}

} // namespace

bool parse_eh_frame(kest *input, link_context *ctx, kest_section *section) {
  if (section->info_kind != SEC_INFO_NONE || section->size == 0) return true;
  if (!has_frame_bytes(section)) return true;
  uint32_t size = frame_size(section);
  // A size from a damaged header that the file cannot hold is not
  // allocated: the read would fail anyway.
  int64_t file_size = kest_file_size(input);
  if (size > 0x7fffffffu || (file_size >= 0 && size > file_size)) {
    report_parse_error(ctx, input, section);
    return true;
  }
  // The entries are parsed where the input's view holds them; only
  // sections without one are read into a buffer.
  const uint8_t *bytes = mapped_frame_bytes(input, section, size);
  uint8_t *buffer = nullptr;
  if (!bytes) {
    buffer = (uint8_t *)kest_heap_alloc(size);
    if (!buffer) return false;
    if (!kest_get_section_contents(input, section, buffer, 0, size)) {
      std::free(buffer);
      report_parse_error(ctx, input, section);
      return true;
    }
    bytes = buffer;
  }
  eh_section_info *info;
  parse_outcome outcome =
      parse_section_bytes(input, shared_output(ctx), section, bytes, size, &info);
  std::free(buffer);
  if (outcome == parse_outcome::bad) report_parse_error(ctx, input, section);
  attach_section_info(section, info);
  return outcome != parse_outcome::no_memory;
}

namespace {

bool same_cie(const eh_entry *a, const eh_entry *b) {
  // The edits are part of what the CIE becomes in the output.
  return a->hash == b->hash && a->size == b->size && a->personality == b->personality &&
         a->personality_value == b->personality_value && a->make_relative == b->make_relative &&
         a->add_fde_encoding == b->add_fde_encoding &&
         a->add_augmentation_size == b->add_augmentation_size &&
         a->make_lsda_relative == b->make_lsda_relative &&
         a->per_encoding_relative == b->per_encoding_relative &&
         a->target->output_section == b->target->output_section &&
         std::memcmp(a->cie_bytes + 4, b->cie_bytes + 4, a->size - 4) == 0;
}

// The kept CIE equal to `cie`, entering `cie` when there is none; none on
// allocation failure.
eh_entry *merge_cie(eh_frame_hdr_info *hdr, eh_entry *cie) {
  if (cie->never_merged) return cie;
  if ((hdr->cie_fill + 1) * 2 > hdr->cie_capacity) {
    uint32_t capacity = hdr->cie_capacity ? hdr->cie_capacity * 2 : 64;
    auto **table = (eh_entry **)kest_heap_zalloc2(capacity, sizeof(eh_entry *));
    if (!table) return nullptr;
    for (uint32_t i = 0; i < hdr->cie_capacity; i++) {
      eh_entry *e = hdr->cies[i];
      if (!e) continue;
      uint32_t j = (uint32_t)e->hash & (capacity - 1);
      while (table[j])
        j = (j + 1) & (capacity - 1);
      table[j] = e;
    }
    std::free(hdr->cies);
    hdr->cies = table;
    hdr->cie_capacity = capacity;
  }
  uint32_t mask = hdr->cie_capacity - 1;
  for (uint32_t j = (uint32_t)cie->hash & mask;; j = (j + 1) & mask) {
    eh_entry *e = hdr->cies[j];
    if (!e) {
      hdr->cies[j] = cie;
      hdr->cie_fill++;
      return cie;
    }
    // A CIE pointer can only point backwards: merge into a CIE that comes
    // earlier in the output.
    if (same_cie(e, cie) &&
        (e->target == cie->target || e->target->output_offset < cie->target->output_offset))
      return e;
  }
}

// Whether the absolute personality pointer of `cie` can hold a
// pc-relative value in a position-independent output: the routine must be
// a 4-byte absolute pointer that resolves inside the output.
bool personality_can_be_relative(const eh_entry *cie, link_context *ctx) {
  if (!cie->personality_offset || !cie->per_encoding_at ||
      (cie->per_encoding & 0x70) != DW_EH_PE_absptr || eh_encoded_width(cie->per_encoding) != 4)
    return false;
  if (cie->local_personality) {
    auto *s = (const kest_section *)cie->personality;
    return s->output_section && !kest_is_abs_section(s->output_section);
  }
  auto *h = (const elf_link_entry *)cie->personality;
  if (!h || (h->root.type != LH_DEFINED && h->root.type != LH_DEFWEAK)) return false;
  const kest_section *s = h->root.def_section;
  if (!s || !s->output_section || kest_is_abs_section(s->output_section) ||
      (s->owner && (s->owner->file_flags & FILE_DYNAMIC)))
    return false;
  return elf_symbol_binds_locally(h, ctx, false);
}

} // namespace

uint32_t eh_inserted_before(const eh_entry *e, uint32_t at) {
  if (e->is_cie) {
    if (!e->add_fde_encoding) return 0;
    // The letters ('z' and 'R', or 'R'), then as many data bytes (the
    // size and the encoding, or the encoding).
    uint32_t letters = 1 + e->add_augmentation_size;
    return (at >= e->letters_at ? letters : 0) + (at >= e->data_at ? letters : 0);
  }
  return e->add_augmentation_size && at >= e->data_at ? 1 : 0;
}

bool discard_eh_frame(kest *input, link_context *ctx, kest_section *section,
                      eh_is_deleted_fn is_deleted, bool keep_terminator) {
  if (section->info_kind != SEC_INFO_EH_FRAME) return false;
  auto *info = (eh_section_info *)section->section_info;
  eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx);
  if (!hdr) return false;
  bool pic = ctx->build_shared && !ctx->emit_relocatable;
  bool reported = false;
  for (uint32_t i = 0; i < info->count; i++) {
    eh_entry *e = &info->entries[i];
    if (e->terminator) {
      e->removed = !(keep_terminator && i + 1 == info->count);
      continue;
    }
    if (e->is_cie || e->dead || (e->target && is_deleted(e->target))) continue;
    e->removed = 0;
    hdr->fde_count++;
    eh_entry *cie = e->cie;
    if (pic && !reported &&
        (((e->fde_encoding & 0x70) == DW_EH_PE_absptr && !e->make_relative) ||
         (e->fde_encoding & 0x70) == DW_EH_PE_aligned)) {
      // The addresses keep their dynamic relocations; the unwinder cannot
      // search a table of link-time addresses.
      reported = true;
      hdr->table = false;
      if (ctx->callback_table && ctx->callback_table->report_error)
        ctx->callback_table->report_error(
            "%P: fde encoding in %B(%A) prevents .eh_frame_hdr table being created.\n", input,
            section);
    }
    if (cie->removed && !cie->merged) {
      if (pic && personality_can_be_relative(cie, ctx)) cie->per_encoding_relative = 1;
      eh_entry *kept = merge_cie(hdr, cie);
      if (!kept) return false;
      if (kept == cie) {
        cie->removed = 0;
      } else {
        cie->merged = 1;
        cie->cie = kept;
      }
    }
    if (cie->merged) e->cie = cie->cie;
  }
  uint32_t offset = 0;
  for (uint32_t i = 0; i < info->count; i++) {
    eh_entry *e = &info->entries[i];
    if (e->removed) continue;
    e->new_offset = offset;
    e->out_size = e->terminator ? 4 : round_up(e->size + eh_inserted_before(e, e->size));
    offset += e->out_size;
  }
  uint32_t old = section->raw_size ? section->raw_size : section->size;
  section->raw_size = old;
  bool changed = section->size != offset;
  section->size = offset;
  return changed;
}

bool discard_eh_frame_hdr(kest *output, link_context *ctx) {
  eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx);
  if (!hdr) return false;
  std::free(hdr->cies);
  hdr->cies = nullptr;
  hdr->cie_capacity = hdr->cie_fill = 0;
  kest_section *section = hdr->hdr_section;
  if (!section) return false;
  if (hdr->table && !hdr->rows) {
    hdr->rows =
        (eh_table_row *)kest_heap_alloc2(hdr->fde_count ? hdr->fde_count : 1, sizeof(eh_table_row));
    if (!hdr->rows) hdr->table = false;
  }
  section->size = 8 + (hdr->table ? 4 + 8 * hdr->fde_count : 0);
  if (elf_output_data *od = elf_output_of(output)) od->eh_frame_hdr = section;
  return true;
}

namespace {

bool is_object_input(const kest *input) {
  return input->target && input->target->family == FAMILY_ELF && input->format == FORMAT_OBJECT &&
         !(input->file_flags & FILE_DYNAMIC);
}

// An input .eh_frame to edit, with its entries when a worker parsed it
// ahead of the ordered pass.
struct frame_job {
  kest *input;
  kest_section *section;
  eh_section_info *info;
  bool redo; // the ordered pass parses it itself
};

// Fewer sections than this are parsed in order without waking the pool.
constexpr uint32_t MINIMUM_AHEAD_JOBS = 16;

// Parses one section on a worker. Anything that would be seen outside its
// entries (a report, a read through the section) leaves it to the ordered
// pass, which then parses it as with one thread.
void parse_ahead(bool shared, frame_job *job) {
  job->redo = true;
  kest_section *section = job->section;
  uint32_t size = frame_size(section);
  const uint8_t *bytes = mapped_frame_bytes(job->input, section, size);
  if (!bytes) return;
  kest_ahead work{};
  kest_ahead_begin(&work);
  eh_section_info *info;
  parse_outcome outcome = parse_section_bytes(job->input, shared, section, bytes, size, &info);
  kest_ahead_end();
  std::free(work.records);
  if (outcome != parse_outcome::parsed || work.abandoned) {
    free_section_info(info);
    return;
  }
  job->info = info;
  job->redo = false;
}

// The input .eh_frame sections to edit, in input order.
struct frame_search {
  std::vector<frame_job> jobs;
  kest *input;
  // The section of each output .eh_frame that comes last keeps its
  // terminator.
  kest_section *last;
  bool frame_data; // some section holds more than a terminator
};

bool note_frame_section(kest *, kest_section *s, void *data) {
  auto *search = static_cast<frame_search *>(data);
  // Sections the link made are written apart from the inputs' and keep
  // their layout.
  if (s->size == 0 || (s->flags & SF_LINKER_CREATED) || !has_frame_bytes(s)) return false;
  if (s->size > 8) search->frame_data = true;
  search->jobs.push_back(frame_job{search->input, s, nullptr, true});
  kest_section *last = search->last;
  if (!last || s->output_section != last->output_section || s->output_offset >= last->output_offset)
    search->last = s;
  return false;
}

// Parses the sections of `jobs` in their order, those done ahead taking
// their entries; false when memory ran out (the later ones stay unparsed).
bool parse_frame_sections(link_context *ctx, std::vector<frame_job> &jobs) {
  if (threads_count() > 1 && jobs.size() >= MINIMUM_AHEAD_JOBS) {
    // The checks a worker cannot make without the file are made here.
    for (frame_job &job : jobs) {
      int64_t file_size = kest_file_size(job.input);
      uint32_t size = frame_size(job.section);
      job.redo = job.section->info_kind != SEC_INFO_NONE || size > 0x7fffffffu ||
                 (file_size >= 0 && size > file_size);
    }
    bool shared = shared_output(ctx);
    parallel_for((uint32_t)jobs.size(), 8, [&jobs, shared](uint32_t i) {
      if (!jobs[i].redo) parse_ahead(shared, &jobs[i]);
    });
  }
  for (size_t i = 0; i < jobs.size(); i++) {
    frame_job &job = jobs[i];
    if (!job.redo) {
      attach_section_info(job.section, job.info);
      job.info = nullptr;
      continue;
    }
    if (!parse_eh_frame(job.input, ctx, job.section)) {
      for (size_t j = i + 1; j < jobs.size(); j++)
        free_section_info(jobs[j].info);
      return false;
    }
  }
  return true;
}

} // namespace

void maybe_strip_eh_frame_hdr(kest *output, link_context *ctx) {
  elf_output_data *od = elf_output_of(output);
  kest_section *section = od ? od->eh_frame_hdr : nullptr;
  if (!section || !ctx) return;
  if (kest_is_abs_section(section->output_section)) {
    od->eh_frame_hdr = nullptr;
    return;
  }
  bool frame_data = false;
  for (kest *input = ctx->input_files; input && !frame_data; input = input->next_input) {
    if (!is_object_input(input)) continue;
    for (kest_section *s = input->sections; s && !frame_data; s = s->next)
      frame_data = std::strcmp(s->name, ".eh_frame") == 0 && s->size > 8 && has_frame_bytes(s);
  }
  if (ctx->make_eh_frame_hdr && frame_data) return;
  section->flags |= SF_EXCLUDE;
  od->eh_frame_hdr = nullptr;
}

bool elf_discard_eh_frames(kest *output, link_context *ctx) {
  // Only the ELF final link writes edited sections.
  if (!ctx || ctx->emit_relocatable || !output || !is_object_input(output)) return false;
  eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx);
  if (!hdr) return false;
  elf_output_data *od = elf_output_of(output);
  kest_section *hdr_section = od ? od->eh_frame_hdr : nullptr;
  // The sections are edited once; a later layout keeps the result.
  if (hdr->edited) return false;
  hdr->edited = true;
  hdr->hdr_section = hdr_section && has_frame_bytes(hdr_section) ? hdr_section : nullptr;
  hdr->table = hdr->hdr_section != nullptr && ctx->make_eh_frame_hdr;
  // Each input's sections of that name, in its order, are found through
  // its section table rather than a walk over all its sections.
  frame_search search{{}, nullptr, nullptr, false};
  for (kest *input = ctx->input_files; input; input = input->next_input) {
    if (!is_object_input(input)) continue;
    search.input = input;
    kest_section_by_name_if(input, ".eh_frame", note_frame_section, &search);
  }
  std::vector<frame_job> &jobs = search.jobs;
  bool frame_data = search.frame_data;
  kest_section *last = search.last;
  if (!parse_frame_sections(ctx, jobs)) return false;
  // The CIEs are merged in input order, whatever parsed them.
  bool changed = false;
  for (const frame_job &job : jobs)
    if (job.section->info_kind == SEC_INFO_EH_FRAME &&
        discard_eh_frame(job.input, ctx, job.section, is_deleted_section, job.section == last))
      changed = true;
  if (hdr->hdr_section && !frame_data) {
    // Nothing to describe: the header leaves the output.
    hdr->hdr_section->flags |= SF_EXCLUDE;
    hdr->hdr_section->size = 0;
    hdr->hdr_section = nullptr;
    if (od) od->eh_frame_hdr = nullptr;
    changed = true;
  }
  if (discard_eh_frame_hdr(output, ctx)) changed = true;
  return changed;
}

int64_t eh_frame_section_offset(kest_section *section, uint32_t offset) {
  if (section->info_kind != SEC_INFO_EH_FRAME) return offset;
  auto *info = (eh_section_info *)section->section_info;
  if (offset >= info->old_size) return (int64_t)offset - info->old_size + section->size;
  eh_entry *begin = info->entries, *end = info->entries + info->count;
  eh_entry *e = std::upper_bound(begin, end, offset,
                                 [](uint32_t o, const eh_entry &a) { return o < a.offset; });
  if (e == begin) return -1;
  --e;
  if (e->removed) return -1;
  uint32_t at = offset - e->offset;
  if (e->is_cie) {
    if (e->per_encoding_relative && e->personality_offset && at == e->personality_offset) return -2;
  } else if (!e->terminator) {
    if (e->make_relative && at == 8) return -2;
    if (e->lsda_offset && at == e->lsda_offset && e->cie && e->cie->make_lsda_relative) return -2;
    if (e->make_relative && info->set_locs)
      for (uint32_t k = 0; k < e->set_loc_count; k++)
        if (info->set_locs[e->set_loc_first + k] == at) return -2;
  }
  return (int64_t)e->new_offset + at + eh_inserted_before(e, at);
}

namespace {

// Copies the input bytes of entry `e` from `p` to `q`, inserting what the
// edits add: for a CIE the letters and data of a new FDE encoding
// (pc-relative, 4 bytes), growing a present augmentation size; for an FDE
// a zero augmentation size.  The tail up to the output size stays zero.
void copy_with_insertions(const eh_entry *e, const uint8_t *p, uint8_t *q) {
  uint32_t size = std::min(e->size, e->out_size);
  if (!eh_inserted_before(e, e->size)) {
    std::memcpy(q, p, size);
    return;
  }
  if (!e->is_cie) {
    std::memcpy(q, p, e->data_at);
    q[e->data_at] = 0;
    std::memcpy(q + e->data_at + 1, p + e->data_at, e->size - e->data_at);
    return;
  }
  constexpr uint8_t encoding = DW_EH_PE_pcrel | DW_EH_PE_sdata4;
  uint32_t n = 0;
  std::memcpy(q, p, e->letters_at);
  n = e->letters_at;
  if (e->add_augmentation_size) q[n++] = 'z';
  q[n++] = 'R';
  std::memcpy(q + n, p + e->letters_at, e->data_at - e->letters_at);
  n += e->data_at - e->letters_at;
  if (e->add_augmentation_size)
    q[n++] = 1; // the size: the encoding byte
  else
    q[n - 1]++; // the one-byte size in front of the data grows by it
  q[n++] = encoding;
  std::memcpy(q + n, p + e->data_at, e->size - e->data_at);
}

} // namespace

bool _kest_elf_write_section_eh_frame(kest *output, link_context *ctx, kest_section *section,
                                      uint8_t *contents) {
  kest_section *os = section->output_section;
  if (section->info_kind != SEC_INFO_EH_FRAME)
    return section->size == 0 ||
           kest_set_section_contents(output, os, contents, section->output_offset, section->size);
  auto *info = (eh_section_info *)section->section_info;
  eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx);
  if (section->size % ADDRESS_SIZE != 0) {
    kest_get_error_handler()("%B: internal error: .eh_frame size %u is not a multiple of 4",
                             section->owner, (unsigned)section->size);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  if (section->size == 0) return true;
  uint8_t *out = (uint8_t *)kest_heap_zalloc(section->size);
  if (!out) return false;
  uint32_t base = os->address + section->output_offset;
  for (uint32_t i = 0; i < info->count; i++) {
    const eh_entry *e = &info->entries[i];
    if (e->removed) continue;
    uint8_t *q = out + e->new_offset;
    const uint8_t *p = contents + e->offset;
    if (e->terminator) {
      std::memcpy(q, p, 4);
      continue;
    }
    copy_with_insertions(e, p, q);
    put32(q, e->out_size - 4);
    // Where input byte `at` of the entry lands, and what a pc-relative
    // value there gains by the move; the address of a field in the output.
    auto out_at = [e](uint32_t at) { return at + eh_inserted_before(e, at); };
    auto gain = [&](uint32_t at) { return (e->offset + at) - (e->new_offset + out_at(at)); };
    auto address = [&](uint32_t at) { return base + e->new_offset + out_at(at); };
    // Makes the absolute value of the field at `at` pc-relative.
    auto relativize = [&](uint32_t at) {
      uint8_t *field = q + out_at(at);
      put32(field, get32(field) - address(at));
    };
    if (e->is_cie) {
      // An absolute 4-byte encoding becomes pc-relative signed 4-byte: the
      // value may lie below the field.
      auto mark_relative = [&](uint8_t at) {
        if (!at) return;
        uint8_t &byte = q[out_at(at)];
        byte = (uint8_t)((byte & DW_EH_PE_indirect) | DW_EH_PE_pcrel | DW_EH_PE_sdata4);
      };
      if (e->make_relative && !e->add_fde_encoding) mark_relative(e->fde_encoding_at);
      if (e->make_lsda_relative) mark_relative(e->lsda_encoding_at);
      if (e->personality_offset) {
        if (e->per_encoding_relative) {
          mark_relative(e->per_encoding_at);
          relativize(e->personality_offset);
        } else if ((e->per_encoding & 0x70) == DW_EH_PE_pcrel) {
          uint8_t *field = q + out_at(e->personality_offset);
          put32(field, get32(field) + gain(e->personality_offset));
        }
      }
      continue;
    }
    uint32_t delta = gain(8);
    const eh_entry *cie = e->cie;
    uint32_t cie_at = cie->target->output_offset + cie->new_offset;
    uint32_t fde_at = section->output_offset + e->new_offset;
    put32(q + 4, fde_at + 4 - cie_at);
    uint32_t location = get32(p + 8);
    bool known = eh_encoded_width(e->fde_encoding) == 4;
    switch (e->fde_encoding & 0x70) {
    case DW_EH_PE_pcrel:
      location += base + e->offset + 8;
      put32(q + 8, get32(q + 8) + delta);
      break;
    case DW_EH_PE_absptr:
      if (e->make_relative) relativize(8);
      break;
    default:
      known = false;
    }
    if (e->lsda_offset) {
      if (cie->make_lsda_relative) {
        relativize(e->lsda_offset);
      } else if ((e->lsda_encoding & 0x70) == DW_EH_PE_pcrel) {
        uint8_t *field = q + out_at(e->lsda_offset);
        put32(field, get32(field) + gain(e->lsda_offset));
      }
    }
    for (uint32_t k = 0; k < e->set_loc_count; k++) {
      uint32_t at = info->set_locs[e->set_loc_first + k];
      if (e->make_relative) {
        relativize(at);
      } else {
        uint8_t *field = q + out_at(at);
        put32(field, get32(field) + gain(at));
      }
    }
    if (hdr && hdr->table && known && hdr->rows && hdr->row_count < hdr->fde_count)
      hdr->rows[hdr->row_count++] = {location, base + e->new_offset};
  }
  bool ok = kest_set_section_contents(output, os, out, section->output_offset, section->size);
  std::free(out);
  return ok;
}

bool _kest_elf_write_section_eh_frame_hdr(kest *output, link_context *ctx) {
  eh_frame_hdr_info *hdr = elf_eh_frame_hdr_info(ctx);
  kest_section *section = hdr ? hdr->hdr_section : nullptr;
  if (!section || !has_frame_bytes(section) || section->size < 8) {
    elf_release_eh_frame_info(ctx);
    return true;
  }
  kest_section *frame = kest_section_by_name(output, ".eh_frame");
  if (!frame) {
    elf_release_eh_frame_info(ctx);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  uint32_t size = section->size;
  uint8_t *buffer = (uint8_t *)kest_heap_zalloc(size);
  if (!buffer) return false;
  uint32_t at = section->output_section->address + section->output_offset;
  bool table = hdr->table && hdr->rows && hdr->row_count == hdr->fde_count &&
               size >= 12 + 8 * (uint64_t)hdr->fde_count;
  buffer[0] = 1;
  buffer[1] = DW_EH_PE_pcrel | DW_EH_PE_sdata4;
  buffer[2] = table ? DW_EH_PE_udata4 : DW_EH_PE_omit;
  buffer[3] = table ? (DW_EH_PE_datarel | DW_EH_PE_sdata4) : DW_EH_PE_omit;
  put32(buffer + 4, frame->address - (at + 4));
  if (table) {
    // The rows mostly come in address order already; only rows with
    // distinct, increasing addresses, which the sort could not move, skip
    // it.
    eh_table_row *rows_end = hdr->rows + hdr->row_count;
    if (std::adjacent_find(hdr->rows, rows_end, [](const eh_table_row &a, const eh_table_row &b) {
          return a.initial_location >= b.initial_location;
        }) != rows_end)
      std::sort(hdr->rows, rows_end, [](const eh_table_row &a, const eh_table_row &b) {
        return a.initial_location < b.initial_location;
      });
    put32(buffer + 8, hdr->row_count);
    for (uint32_t i = 0; i < hdr->row_count; i++) {
      put32(buffer + 12 + 8 * i, hdr->rows[i].initial_location - at);
      put32(buffer + 16 + 8 * i, hdr->rows[i].fde_address - at);
    }
  }
  bool ok = kest_set_section_contents(output, section->output_section, buffer,
                                      section->output_offset, size);
  std::free(buffer);
  elf_release_eh_frame_info(ctx);
  return ok;
}
