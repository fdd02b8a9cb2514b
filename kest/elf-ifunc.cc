// Indirect functions: their sections, the local indirect-function table,
// their dynamic relocation counts and their PLT/GOT allocation, and the
// indirect-function steps of the i386 scan, relocation processing and
// finishing.
#include "kest/elf-ifunc.h"

#include <elf.h>

#include <cstring>

#include "kest/elf-dynamic.h"
#include "kest/elf.h"
#include "kest/elflink.h"
#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"

namespace {

constexpr uint32_t REL_SIZE = 8;

// The linker-made sections here are all word-aligned.
kest_section *make_section(kest *dynobj, const char *name, uint32_t flags, uint32_t type) {
  return elf_make_dynobj_section(dynobj, name, flags, 2, type);
}

// The dynamic relocation section of input section `section`: ".rel" and
// the section's name, taken from the input's own relocation section, which
// must be named so.
kest_section *make_dynamic_reloc_section(kest *input, kest *dynobj, kest_section *section) {
  elf_section_data *data = elf_section_data_of(section);
  if (!data) {
    kest_set_error(KERR_BAD_VALUE);
    return nullptr;
  }
  if (data->dyn_reloc_section) return data->dyn_reloc_section;
  const char *name = nullptr;
  if (data->rel.hdr)
    name =
        elf_string_from_section(input, elf_tdata(input)->header.e_shstrndx, data->rel.hdr->sh_name);
  if (!name || strncmp(name, ".rel", 4) != 0 || strcmp(name + 4, section->name) != 0) {
    kest_get_error_handler()("%B: bad relocation section name `%s'", input, name ? name : "");
    kest_set_error(KERR_BAD_VALUE);
    return nullptr;
  }
  kest_section *made = kest_section_by_name(dynobj, name);
  if (!made) {
    uint32_t flags = SF_READONLY | SF_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED;
    if (section->flags & SF_ALLOC) flags |= SF_ALLOC | SF_LOAD;
    made = make_section(dynobj, name, flags, SHT_REL);
    if (!made) return nullptr;
  }
  data->dyn_reloc_section = made;
  return made;
}

// Key of a local indirect function: the id of the input's first section and
// the symbol's index.
uint32_t local_key_hash(uint32_t k, uint32_t j) {
  return (((k & 0xff) << 24) | ((k & 0xff00) << 8)) ^ j ^ (k >> 16);
}

uint32_t input_key(const kest *input) {
  return input->sections ? (uint32_t)input->sections->id : 0;
}

void report_unhandled(kest *input, uint32_t type, const char *name, const char *where) {
  const reloc_howto *howto = i386_howto_lookup(type);
  kest_get_error_handler()(
      "%B: relocation %s against STT_KIV_IFUNC symbol `%s' isn't handled by %s", input,
      howto && howto->name ? howto->name : "unknown", name ? name : "", where);
  kest_set_error(KERR_BAD_VALUE);
}

// The GOT word that holds an indirect function's address once resolved:
// its own GOT entry, or else the slot of its PLT entry.
uint32_t got_entry_address(link_context *ctx, i386_link_table *htab, elf_link_entry *h,
                           uint32_t plt_address) {
  kest_section *got = htab->elf.got_section;
  if (!got) KEST_INTERNAL_ERROR();
  if (h->got_ref != -1) return elf_section_output_address(got) + ((uint32_t)h->got_ref & ~1u);
  bool in_plt = htab->elf.plt_section != nullptr;
  kest_section *gotplt = in_plt ? htab->elf.gotplt_section : htab->elf.igotplt_section;
  uint32_t index = (uint32_t)h->plt_ref / 16;
  uint32_t slot = in_plt ? (index - 1 + 3) * 4 : index * 4;
  if (!gotplt->contents || (uint64_t)slot + 4 > gotplt->size) KEST_INTERNAL_ERROR();
  if (h->dynamic_index == -1 || h->made_local || ctx->bind_locally)
    kest_putl32(plt_address, gotplt->contents + slot);
  return elf_section_output_address(gotplt) + slot;
}

// `leal disp32(%reg), %dst` (no index register) with the displacement at
// `offset`: the one form whose address can be loaded from memory instead.
bool is_lea_from_base(const uint8_t *contents, uint32_t offset, uint64_t size) {
  if (offset < 2 || (uint64_t)offset + 4 > size) return false;
  uint8_t modrm = contents[offset - 1];
  return contents[offset - 2] == 0x8d && (modrm >> 6) == 2 && (modrm & 7) != 4;
}

} // namespace

bool elf_make_ifunc_sections(kest *input, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (htab->relifunc_section || htab->iplt_section) return true;
  // The sections live with the other linker-made ones, which are sized,
  // filled and written from dynobj.
  if (!htab->dynobj) htab->dynobj = input;
  kest *dynobj = htab->dynobj;
  if (ctx->build_shared) {
    htab->relifunc_section =
        make_section(dynobj, ".rel.ifunc", ELF_DYNOBJ_SECTION_FLAGS | SF_READONLY, SHT_REL);
    return htab->relifunc_section != nullptr;
  }
  htab->iplt_section =
      make_section(dynobj, ".iplt", ELF_DYNOBJ_SECTION_FLAGS | SF_CODE | SF_READONLY, SHT_PROGBITS);
  if (!htab->iplt_section) return false;
  htab->reliplt_section =
      make_section(dynobj, ".rel.iplt", ELF_DYNOBJ_SECTION_FLAGS | SF_READONLY, SHT_REL);
  if (!htab->reliplt_section) return false;
  htab->igotplt_section = make_section(dynobj, ".igot.plt", ELF_DYNOBJ_SECTION_FLAGS, SHT_PROGBITS);
  return htab->igotplt_section != nullptr;
}

elf_link_entry *i386_local_ifunc_entry(i386_link_table *table, kest *input,
                                       const elf_internal_rela *relocation, bool create) {
  kest_hash_table *locals = &table->local_ifunc_table;
  uint32_t k = input_key(input);
  uint32_t j = ELF32_R_SYM(relocation->r_info);
  uint32_t hash = local_key_hash(k, j);
  for (kest_hash_entry *e = locals->buckets[hash % locals->size]; e; e = e->chain) {
    elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
    if (e->hash == hash && (uint32_t)h->output_index == k && h->dynstr_offset == j) return h;
  }
  if (!create) return nullptr;
  i386_link_entry *made =
      static_cast<i386_link_entry *>(hash_allocate(locals, sizeof(i386_link_entry)));
  if (!made) return nullptr;
  memset(made, 0, sizeof *made);
  elf_link_entry *h = &made->elf;
  h->root.root.string = "";
  h->root.root.hash = hash;
  h->dynamic_index = -1;
  h->output_index = (int32_t)k;
  h->dynstr_offset = j;
  made->tls_kind = GOTUSE_NONE;
  made->tlsdesc_got = -1;
  kest_hash_entry **bucket = &locals->buckets[hash % locals->size];
  h->root.root.chain = *bucket;
  *bucket = &h->root.root;
  locals->count++;
  hash_grow_if_full(locals);
  return h;
}

kest_section *elf_count_ifunc_dyn_reloc(kest *input, link_context *ctx, kest_section *section,
                                        kest_section *dynamic_section, dynreloc_tally **list) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  if (!dynamic_section) {
    if (!htab->dynobj) htab->dynobj = input;
    dynamic_section = make_dynamic_reloc_section(input, htab->dynobj, section);
    if (!dynamic_section) return nullptr;
  }
  dynreloc_tally *tally = *list;
  if (!tally || tally->section != section) {
    tally = static_cast<dynreloc_tally *>(kest_zalloc(htab->dynobj, sizeof *tally));
    if (!tally) return nullptr;
    tally->section = section;
    tally->next = *list;
    *list = tally;
  }
  tally->count += 1;
  return dynamic_section;
}

bool _kest_elf_allocate_ifunc_dyn_relocs(link_context *ctx, elf_link_entry *h,
                                         dynreloc_tally **list, uint32_t plt_entry_size,
                                         uint32_t got_entry_size) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  bool shared = ctx->build_shared;

  // A resolver whose section the link dropped (garbage collection) is
  // called by nothing that stays; a PLT entry would hand the start-up code
  // a slot without a resolver.
  kest_section *defining = h->root.def_section;
  if ((h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK) && defining &&
      ((defining->flags & SF_EXCLUDE) || elf_discarded_section(defining))) {
    h->plt_ref = htab->init_plt_offset;
    h->got_ref = htab->init_got_offset;
    *list = nullptr;
    return true;
  }

  // An executable that exports the function would give it two addresses:
  // its own PLT entry here and the resolver's answer in other modules. A
  // function that stays local (static or hidden) cannot be exported.
  if (!shared && h->address_taken && !h->made_local &&
      (h->dynamic_index != -1 || ctx->export_all_dynamic)) {
    kest *owner = h->root.def_section ? h->root.def_section->owner : nullptr;
    ctx->callback_table->report_error(
        "%F%P: dynamic STT_KIV_IFUNC symbol `%s' with pointer equality in `%B' can not be used "
        "when making an executable; recompile with -fPIE and relink with -pie\n",
        h->root.root.string, owner);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }

  // References read before the definition was seen were counted as
  // references to an ordinary symbol, which need not count a PLT use; any
  // reference from a regular input needs the PLT entry.
  // A definition whose section garbage collection removed had only
  // references from removed sections: it needs no entry (its slot would
  // send the start-up code to address 0).
  bool removed = h->root.def_section && (h->root.def_section->flags & SF_EXCLUDE);
  if (h->plt_ref <= 0 && h->got_ref <= 0 && h->ref_by_regular && !ctx->emit_relocatable && !removed)
    h->plt_ref = 1;
  if (h->plt_ref <= 0 && h->got_ref <= 0) {
    h->plt_ref = htab->init_plt_offset;
    h->got_ref = htab->init_got_offset;
    *list = nullptr;
    return true;
  }
  if (!h->ref_by_regular) KEST_INTERNAL_ERROR();

  // PLT entry: in .plt after PLT0 in a dynamic link, else in .iplt.
  kest_section *plt, *gotplt, *relplt;
  if (htab->plt_section) {
    plt = htab->plt_section;
    gotplt = htab->gotplt_section;
    relplt = htab->relplt_section;
    if (plt->size == 0) plt->size += plt_entry_size;
  } else {
    plt = htab->iplt_section;
    gotplt = htab->igotplt_section;
    relplt = htab->reliplt_section;
  }
  if (!plt || !gotplt || !relplt) KEST_INTERNAL_ERROR();
  h->plt_ref = (int32_t)plt->size;
  plt->size += plt_entry_size;
  gotplt->size += got_entry_size;
  relplt->size += REL_SIZE;
  relplt->reloc_count++;
  // Jump slots of .got.plt come before the TLS descriptors, which start
  // after as many slots as .rel.plt has records.
  if (plt == htab->plt_section)
    if (i386_link_table *i386 = i386_hash_table(ctx)) i386->next_tlsdesc_index++;

  // Absolute words in a shared output need an R_386_IRELATIVE (or symbolic)
  // record each; PC-relative references reach the PLT entry and need none.
  if (shared) {
    for (dynreloc_tally **link = list; *link;) {
      dynreloc_tally *t = *link;
      t->count -= t->pc_count;
      t->pc_count = 0;
      if (t->count == 0 || elf_discarded_section(t->section))
        *link = t->next;
      else
        link = &t->next;
    }
    // References counted before the definition was seen were not marked.
    if (*list) h->direct_ref = 1;
  }
  if (shared && h->direct_ref) {
    kest_section *relifunc = htab->relifunc_section;
    if (!relifunc && *list) KEST_INTERNAL_ERROR();
    for (dynreloc_tally *t = *list; t; t = t->next) {
      relifunc->size += REL_SIZE * t->count;
      // The loader must be let to write into read-only code or data.
      const kest_section *os = t->section ? t->section->output_section : nullptr;
      if (os && (os->flags & SF_READONLY))
        elf_note_text_relocation(ctx, t->section, h->root.root.string);
    }
  } else {
    *list = nullptr;
  }

  // A GOT entry of its own serves R_386_GOT32 in an executable that takes
  // the address (it holds the PLT entry, the function's address there) and
  // a preemptible function of a shared object; otherwise the PLT's slot
  // serves.
  kest_section *got = htab->got_section;
  if ((shared && (h->dynamic_index == -1 || h->made_local)) || (!shared && !h->address_taken) ||
      (shared && ctx->build_executable) || !got) {
    h->got_ref = -1;
  } else {
    h->got_ref = (int32_t)got->size;
    got->size += got_entry_size;
    if (shared) {
      if (!htab->relgot_section) KEST_INTERNAL_ERROR();
      htab->relgot_section->size += REL_SIZE;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The i386 back end's indirect-function steps.

bool elf_i386_scan_ifunc_reloc(kest *input, link_context *ctx, kest_section *section,
                               elf_link_entry *h, uint32_t type, kest_section **dynamic_section) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // Debugging sections name the resolver; they load nothing and take no
  // address that could be compared.
  if (!(section->flags & SF_ALLOC)) return true;
  if (!elf_make_ifunc_sections(input, ctx)) return false;
  h->ref_by_regular = 1;
  h->plt_needed = 1;
  h->plt_ref += 1;
  if (!htab->dynobj) htab->dynobj = input;
  switch (type) {
  case R_386_32:
    h->direct_ref = 1;
    h->address_taken = 1;
    if (ctx->build_shared) {
      *dynamic_section = elf_count_ifunc_dyn_reloc(input, ctx, section, *dynamic_section,
                                                   &i386_entry(h)->dyn_relocs);
      if (!*dynamic_section) return false;
    }
    return true;
  case R_386_PC32:
    h->direct_ref = 1;
    return true;
  case R_386_PLT32:
    return true;
  case R_386_GOT32:
  case R_386_GOT32X:
  case R_386_GOTOFF:
    h->got_ref += 1;
    return htab->got_section || elf_create_got(htab->dynobj, ctx);
  }
  report_unhandled(input, type, h->root.root.string, "elf_i386_check_relocs");
  return false;
}

elf_link_entry *elf_i386_local_ifunc_for_scan(link_context *ctx, i386_link_table *table,
                                              kest *input, const elf_internal_rela *relocation,
                                              const elf_sym *sym, kest_section *local_section) {
  if (!elf_make_ifunc_sections(input, ctx)) return nullptr;
  elf_link_entry *h = i386_local_ifunc_entry(table, input, relocation, true);
  if (!h) return nullptr;
  if (!*h->root.root.string) {
    const char *name = elf_symbol_name(input, &elf_tdata(input)->symtab_hdr, sym, local_section);
    if (name) h->root.root.string = name;
  }
  h->elf_type = STT_KIV_IFUNC;
  h->root.type = LH_DEFINED;
  h->root.def_section = local_section;
  h->root.def_value = sym->st_value;
  h->ref_by_regular = 1;
  h->def_by_regular = 1;
  h->made_local = 1;
  return h;
}

bool elf_i386_allocate_local_ifuncs(link_context *ctx, i386_link_table *table) {
  kest_hash_table *locals = &table->local_ifunc_table;
  for (uint32_t i = 0; i < locals->size; i++) {
    for (kest_hash_entry *e = locals->buckets[i]; e; e = e->chain) {
      elf_link_entry *h = reinterpret_cast<elf_link_entry *>(e);
      if (h->elf_type != STT_KIV_IFUNC || !h->def_by_regular || !h->ref_by_regular ||
          !h->made_local || h->root.type != LH_DEFINED)
        KEST_INTERNAL_ERROR();
      if (!_kest_elf_allocate_ifunc_dyn_relocs(ctx, h, &i386_entry(h)->dyn_relocs, 16, 4))
        return false;
    }
  }
  return true;
}

int elf_i386_relocate_ifunc(link_context *ctx, kest *input, kest_section *section,
                            uint8_t *contents, const elf_internal_rela *rel, elf_link_entry *h,
                            const char *name, uint32_t relocation) {
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return 0;
  }
  uint32_t type = ELF32_R_TYPE(rel->r_info);
  uint32_t offset = rel->r_offset;
  const reloc_howto *howto = i386_howto_lookup(type);
  if (!howto || !howto->name) KEST_INTERNAL_ERROR();
  bool shared = ctx->build_shared;
  uint32_t value = relocation;

  if (section->flags & SF_ALLOC) {
    if (h->plt_ref == -1) KEST_INTERNAL_ERROR();
    bool in_plt = htab->elf.plt_section != nullptr;
    kest_section *plt = in_plt ? htab->elf.plt_section : htab->elf.iplt_section;
    kest_section *gotplt = in_plt ? htab->elf.gotplt_section : htab->elf.igotplt_section;
    if (!plt || !gotplt) KEST_INTERNAL_ERROR();
    uint32_t plt_address = elf_section_output_address(plt) + (uint32_t)h->plt_ref;
    // GOT-relative values are relative to _GLOBAL_OFFSET_TABLE_, the start
    // of .got.plt, which the code finds through R_386_GOTPC.
    uint32_t base = elf_section_output_address(htab->elf.gotplt_section);
    value = plt_address;
    switch (type) {
    case R_386_32:
      if (shared && h->direct_ref) {
        kest_section *relifunc = htab->elf.relifunc_section;
        if (!relifunc || !relifunc->contents) KEST_INTERNAL_ERROR();
        uint32_t where = elf_section_output_address(section) + offset;
        if (h->dynamic_index == -1 || h->made_local || ctx->build_executable) {
          // The loader calls the resolver at the stored address and puts
          // its answer in the word.
          elf_append_dynamic_reloc(relifunc, where, R_386_IRELATIVE);
          kest_putl32(h->root.def_value + elf_section_output_address(h->root.def_section),
                      contents + offset);
        } else {
          elf_append_dynamic_reloc(relifunc, where, ((uint32_t)h->dynamic_index << 8) | R_386_32);
        }
        return 1;
      }
      break;
    case R_386_PC32:
    case R_386_PLT32:
      break;
    case R_386_GOT32:
    case R_386_GOT32X: {
      uint32_t entry = got_entry_address(ctx, htab, h, plt_address);
      // The form without base register names the entry absolutely.
      bool absolute = type == R_386_GOT32X && offset >= 1 && (contents[offset - 1] & 0xc7) == 0x05;
      value = absolute ? entry : entry - base;
      break;
    }
    case R_386_GOTOFF:
      // In a position-independent output the function's address is the
      // resolver's answer, which the loader stores into data words and GOT
      // slots; the PLT entry cannot stand for it, since it jumps through
      // %ebx, which a caller in another module does not set to this GOT.
      // `leal fn@GOTOFF(%reg), %dst` becomes a load of that answer from the
      // GOT side, so that every way of taking the address yields one value.
      if (shared && is_lea_from_base(contents, offset, section->size)) {
        uint32_t entry = got_entry_address(ctx, htab, h, plt_address);
        contents[offset - 2] = 0x8b;
        value = entry - base;
      } else {
        value = plt_address - base;
      }
      break;
    default:
      report_unhandled(input, type, name, "elf_i386_relocate_section");
      return 0;
    }
  }

  reloc_status status = kest_final_link_relocate(howto, input, section, contents, offset, value, 0);
  if (status == RS_OK) return 1;
  if (status == RS_OVERFLOW)
    return ctx->callback_table->reloc_overflow(ctx, &h->root, name, howto->name, 0, input, section,
                                               offset)
               ? 1
               : 0;
  kest_get_error_handler()("%B(%A+0x%lx): reloc against `%s': error %d", input, section,
                           (unsigned long)offset, name, (int)status);
  return 0;
}

bool elf_i386_finish_local_ifuncs(kest *output, link_context *ctx, i386_link_table *table) {
  kest_hash_table *locals = &table->local_ifunc_table;
  for (uint32_t i = 0; i < locals->size; i++)
    for (kest_hash_entry *e = locals->buckets[i]; e; e = e->chain)
      if (!elf_i386_finish_dynamic_symbol(output, ctx, reinterpret_cast<elf_link_entry *>(e),
                                          nullptr))
        return false;
  return true;
}

bool elf_i386_ifunc_add_symbol_hook(kest *input, link_context *ctx, const elf_sym *sym,
                                    const char **, uint32_t *, kest_section **section, uint32_t *) {
  if ((input->file_flags & FILE_DYNAMIC) || ELF32_ST_TYPE(sym->st_info) != STT_KIV_IFUNC)
    return true;
  kest *output = ctx->output_file;
  if (output && output->target && output->target->family == FAMILY_ELF && output->format_data)
    elf_tdata(output)->has_kiv_ifunc = true;
  // References seen before this definition were scanned as references to
  // an ordinary symbol; the sections that serve them must exist before
  // input sections are placed.
  if (ctx->emit_relocatable || !*section || kest_is_und_section(*section)) return true;
  return elf_make_ifunc_sections(input, ctx);
}
