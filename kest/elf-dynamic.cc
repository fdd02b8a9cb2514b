// The sections the run-time loader reads. They are linker-made sections of
// dynobj, created when the first shared object joins the link (before input
// sections are mapped, so that the script places them), sized before
// addresses are assigned, and filled by the final link and the back end.
#include "kest/elf-dynamic.h"

#include <cstring>
#include <initializer_list>

#include "kest/elf-strtab.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linker.h"
#include "kest/linkinfo.h"

namespace {

constexpr uint32_t DYNAMIC_FLAGS =
    SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED;

kest_section *make_section(kest *dynobj, const char *name, uint32_t flags, uint32_t align_power,
                           uint32_t type) {
  kest_section *s = kest_make_section_anyway_with_flags(dynobj, name, flags);
  if (!s) return nullptr;
  s->align_power = align_power;
  if (elf_section_data *esd = elf_section_data_of(s)) esd->this_hdr.sh_type = type;
  return s;
}

bool is_regular_elf_object(const kest *file, const kest *output) {
  return file && file->format == FORMAT_OBJECT && !(file->file_flags & FILE_DYNAMIC) &&
         file->target && file->target->family == FAMILY_ELF && output &&
         file->target == output->target;
}

// A shared object keeps none of its sections in the output, so the
// linker-made sections go to the first regular input of the link.
kest *choose_dynobj(elf_link_table *htab, link_context *ctx, kest *input) {
  kest *dynobj = htab->dynobj ? htab->dynobj : input;
  if (dynobj && !(dynobj->file_flags & FILE_DYNAMIC)) return dynobj;
  for (kest *file = ctx->input_files; file; file = file->next_input)
    if (is_regular_elf_object(file, ctx->output_file)) return file;
  return dynobj;
}

uint8_t *grow_contents(kest *owner, kest_section *s, uint32_t extra) {
  uint8_t *bigger = static_cast<uint8_t *>(kest_zalloc(owner, s->size + extra));
  if (!bigger) return nullptr;
  if (s->contents && s->size) std::memcpy(bigger, s->contents, s->size);
  s->contents = bigger;
  s->size += extra;
  return bigger;
}

int64_t add_string(elf_link_table *htab, const char *string) {
  if (!htab->dynstr) htab->dynstr = strtab_create();
  if (!htab->dynstr) return -1;
  return strtab_add(htab->dynstr, string, true);
}

bool is_string_tag(uint32_t tag) {
  switch (tag) {
  case DT_NEEDED:
  case DT_SONAME:
  case DT_RPATH:
  case DT_RUNPATH:
  case 0x7fffffff: // filter
  case 0x7ffffffd: // auxiliary filter
  case 0x6ffffefc: // audit
  case 0x6ffffefb: // dependency audit
    return true;
  default:
    return false;
  }
}

// Does any input section go to the output section `name`?
bool has_input_sections(link_context *ctx, const char *name) {
  for (kest *file = ctx->input_files; file; file = file->next_input) {
    if (file->file_flags & FILE_DYNAMIC) continue;
    for (kest_section *s = file->sections; s; s = s->next)
      if (s->output_section && !(s->flags & SF_EXCLUDE) &&
          std::strcmp(s->output_section->name, name) == 0)
        return true;
  }
  return false;
}

bool defined_or_referenced(link_context *ctx, const char *name) {
  if (!name) return false;
  link_hash_entry *h = link_hash_lookup(ctx->symbol_table, name, false, false, true);
  if (!h) return false;
  elf_link_entry *e = elf_real_entry(elf_entry(h));
  return e->ref_by_regular || e->def_by_regular;
}

struct numbering {
  uint32_t next;
  bool locals_pass;
};

bool number_entry(link_hash_entry *entry, void *data) {
  numbering *n = static_cast<numbering *>(data);
  elf_link_entry *h = elf_entry(entry);
  if (h->dynamic_index == -1 || entry->type == LH_INDIRECT || entry->type == LH_WARNING)
    return true;
  if ((bool)h->made_local != n->locals_pass) return true;
  h->dynamic_index = (int32_t)n->next++;
  return true;
}

struct hashing {
  uint32_t *hashes;
  uint32_t count;
  elf_strtab *dynstr;
};

bool hash_entry(link_hash_entry *entry, void *data) {
  hashing *hs = static_cast<hashing *>(data);
  elf_link_entry *h = elf_entry(entry);
  if (h->dynamic_index == -1 || entry->type == LH_INDIRECT || entry->type == LH_WARNING)
    return true;
  const char *name = entry->root.string;
  const char *at = std::strchr(name, '@');
  uint32_t hash;
  if (at) {
    size_t length = size_t(at - name);
    // Names are short; a bounded copy keeps elf_hash a plain C-string walk.
    char buffer[256];
    if (length < sizeof buffer) {
      std::memcpy(buffer, name, length);
      buffer[length] = 0;
      hash = elf_hash(buffer);
    } else {
      uint32_t value = 0;
      for (size_t i = 0; i < length; i++) {
        value = (value << 4) + (uint8_t)name[i];
        uint32_t g = value & 0xf0000000u;
        if (g) value ^= g >> 24;
        value &= ~g;
      }
      hash = value;
    }
  } else {
    hash = elf_hash(name);
  }
  h->name_hash = hash;
  if (hs->hashes) hs->hashes[hs->count] = hash;
  hs->count++;
  return true;
}

bool finalize_names(link_hash_entry *entry, void *data) {
  elf_link_entry *h = elf_entry(entry);
  if (h->dynamic_index == -1 || entry->type == LH_INDIRECT || entry->type == LH_WARNING)
    return true;
  h->dynstr_offset = strtab_offset(static_cast<elf_strtab *>(data), h->dynstr_offset);
  return true;
}

// The link's ELF hash table; none, with the error set, when the output is
// not ELF.
elf_link_table *elf_table_of(link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) kest_set_error(KERR_WRONG_FORMAT);
  return htab;
}

} // namespace

uint32_t elf_hash(const char *name) {
  uint32_t h = 0;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(name); *p; p++) {
    h = (h << 4) + *p;
    uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t elf_sysv_bucket_count(uint32_t count) {
  static const uint32_t sizes[] = {1,   3,   17,   37,   67,   97,   131,   197,
                                   263, 521, 1031, 2053, 4099, 8209, 16411, 32771};
  uint32_t best = sizes[0];
  for (uint32_t size : sizes) {
    if (size > count) break;
    best = size;
  }
  return best;
}

elf_link_entry *elf_define_linkage_symbol(kest *dynobj, link_context *ctx, kest_section *section,
                                          const char *name) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return nullptr;
  link_hash_entry *entry = link_hash_lookup(&htab->root, name, true, false, false);
  if (!entry) return nullptr;
  entry->type = LH_NEW;
  if (!_kest_generic_link_add_one_symbol(ctx, dynobj, name, SYM_GLOBAL, section, 0, nullptr, false,
                                         false, &entry))
    return nullptr;
  elf_link_entry *h = elf_entry(entry);
  h->def_by_regular = 1;
  h->not_from_elf = 0;
  h->elf_type = STT_OBJECT;
  h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
  if (htab->backend && htab->backend->hide_symbol)
    htab->backend->hide_symbol(ctx, h, true);
  else
    elf_hide_entry(ctx, h, true);
  return h;
}

bool elf_create_got(kest *dynobj, link_context *ctx) {
  elf_link_table *htab = elf_table_of(ctx);
  if (!htab) return false;
  kest_section *existing = kest_section_by_name(dynobj, ".got");
  if (existing && (existing->flags & SF_LINKER_CREATED)) return true;
  kest_section *relgot = make_section(dynobj, ".rel.got", DYNAMIC_FLAGS | SF_READONLY, 2, SHT_REL);
  kest_section *got =
      relgot ? make_section(dynobj, ".got", DYNAMIC_FLAGS, 2, SHT_PROGBITS) : nullptr;
  kest_section *gotplt =
      got ? make_section(dynobj, ".got.plt", DYNAMIC_FLAGS, 2, SHT_PROGBITS) : nullptr;
  if (!gotplt) return false;
  htab->relgot_section = relgot;
  htab->got_section = got;
  htab->gotplt_section = gotplt;
  // Words 0-2 of .got.plt: the address of .dynamic and two words for the
  // run-time loader.
  gotplt->size = 12;
  // _GLOBAL_OFFSET_TABLE_ marks the start of .got.plt, the base of every
  // GOT-relative value.
  elf_link_entry *got_symbol =
      elf_define_linkage_symbol(dynobj, ctx, gotplt, "_GLOBAL_OFFSET_TABLE_");
  if (!got_symbol) return false;
  htab->got_symbol = got_symbol;
  return true;
}

bool elf_create_plt_and_got(kest *dynobj, link_context *ctx) {
  elf_link_table *htab = elf_table_of(ctx);
  if (!htab) return false;
  const uint32_t ro = DYNAMIC_FLAGS | SF_READONLY;
  kest_section *plt = htab->plt_section;
  if (!plt) plt = make_section(dynobj, ".plt", ro | SF_CODE, 2, SHT_PROGBITS);
  kest_section *relplt = htab->relplt_section;
  if (plt && !relplt) relplt = make_section(dynobj, ".rel.plt", ro, 2, SHT_REL);
  if (!relplt) return false;
  htab->plt_section = plt;
  htab->relplt_section = relplt;
  if (!elf_create_got(dynobj, ctx)) return false;
  if (!kest_section_by_name(dynobj, ".dynbss") &&
      !make_section(dynobj, ".dynbss", SF_ALLOC | SF_LINKER_CREATED, 0, SHT_NOBITS))
    return false;
  if (!ctx->build_shared && !kest_section_by_name(dynobj, ".rel.bss") &&
      !make_section(dynobj, ".rel.bss", ro, 2, SHT_REL))
    return false;
  return true;
}

bool elf_create_dynamic_sections(kest *input, link_context *ctx) {
  elf_link_table *htab = elf_table_of(ctx);
  if (!htab) return false;
  if (htab->dynamic_sections_created) return true;
  kest *dynobj = choose_dynobj(htab, ctx, input);
  if (!dynobj) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  htab->dynobj = dynobj;
  if (!htab->dynstr) htab->dynstr = strtab_create();
  if (!htab->dynstr) return false;

  const uint32_t ro = DYNAMIC_FLAGS | SF_READONLY;
  if (ctx->build_executable && !kest_section_by_name(dynobj, ".interp") &&
      !make_section(dynobj, ".interp", ro, 0, SHT_PROGBITS))
    return false;
  if (!make_section(dynobj, ".kiv.version_d", ro, 2, SHT_GNU_verdef) ||
      !make_section(dynobj, ".kiv.version", ro, 1, SHT_GNU_versym) ||
      !make_section(dynobj, ".kiv.version_r", ro, 2, SHT_GNU_verneed) ||
      !make_section(dynobj, ".dynsym", ro, 2, SHT_DYNSYM) ||
      !make_section(dynobj, ".dynstr", ro, 0, SHT_STRTAB))
    return false;
  kest_section *dynamic = make_section(dynobj, ".dynamic", DYNAMIC_FLAGS, 2, SHT_DYNAMIC);
  if (!dynamic || !elf_define_linkage_symbol(dynobj, ctx, dynamic, "_DYNAMIC")) return false;
  if (ctx->want_sysv_hash || !ctx->want_kiv_hash) {
    if (!make_section(dynobj, ".hash", ro, 2, SHT_HASH)) return false;
  }
  // The back end's creation runs with the flag already set, so that the
  // back end, whose slot symbol addition calls, can tell this call from a
  // first one.
  htab->dynamic_sections_created = true;
  const elf_link_backend *backend = htab->backend;
  if (backend && backend->create_dynamic_sections &&
      !backend->create_dynamic_sections(dynobj, ctx)) {
    htab->dynamic_sections_created = false;
    return false;
  }
  return true;
}

bool elf_add_dynamic_entry(link_context *ctx, uint32_t tag, uint32_t value) {
  elf_link_table *htab = elf_hash_table(ctx);
  kest_section *dynamic =
      htab && htab->dynobj ? kest_section_by_name(htab->dynobj, ".dynamic") : nullptr;
  if (!dynamic) KEST_INTERNAL_ERROR();
  uint32_t at = dynamic->size;
  uint8_t *contents = grow_contents(htab->dynobj, dynamic, 8);
  if (!contents) return false;
  kest_putl32(tag, contents + at);
  kest_putl32(value, contents + at + 4);
  return true;
}

bool elf_size_dynamic_sections(kest *output, const char *soname, const char *rpath,
                               const char *filter_shlib, const char *audit, const char *depaudit,
                               const char **auxiliary_filters, link_context *ctx,
                               kest_section **interp, version_node *) {
  if (interp) *interp = nullptr;
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return true;
  const elf_link_backend *backend = htab->backend;
  // From now on new entries start without GOT or PLT entries.
  htab->init_got_ref = htab->init_got_offset;
  htab->init_plt_ref = htab->init_plt_offset;

  if (!htab->dynamic_sections_created) {
    if (backend && backend->size_dynamic_sections)
      return backend->size_dynamic_sections(output, ctx);
    return true;
  }
  kest *dynobj = htab->dynobj;
  if (ctx->build_executable) {
    kest_section *section = kest_section_by_name(dynobj, ".interp");
    if (!section) KEST_INTERNAL_ERROR();
    if (interp) *interp = section;
  }

  for (elf_dt_needed *n = htab->dt_needed_list; n; n = n->next)
    if (!elf_add_dynamic_entry(ctx, DT_NEEDED, (uint32_t)n->dynstr_index)) return false;

  auto add_string_entry = [&](uint32_t tag, const char *string) {
    int64_t index = add_string(htab, string);
    return index >= 0 && elf_add_dynamic_entry(ctx, tag, (uint32_t)index);
  };
  if (soname && !add_string_entry(DT_SONAME, soname)) return false;
  if (ctx->bind_locally) {
    if (!elf_add_dynamic_entry(ctx, DT_SYMBOLIC, 0)) return false;
    ctx->dt_flags_value |= DF_SYMBOLIC;
  }
  if (rpath) {
    if (!add_string_entry(DT_RPATH, rpath)) return false;
    if (ctx->use_new_dtags && !add_string_entry(DT_RUNPATH, rpath)) return false;
  }
  if (filter_shlib && !add_string_entry(0x7fffffff, filter_shlib)) return false;
  for (const char **p = auxiliary_filters; p && *p; p++)
    if (!add_string_entry(0x7ffffffd, *p)) return false;
  if (audit && !add_string_entry(0x6ffffefc, audit)) return false;
  if (depaudit && !add_string_entry(0x6ffffefb, depaudit)) return false;

  if (defined_or_referenced(ctx, ctx->init_symbol_name) && !elf_add_dynamic_entry(ctx, DT_INIT, 0))
    return false;
  if (defined_or_referenced(ctx, ctx->fini_symbol_name) && !elf_add_dynamic_entry(ctx, DT_FINI, 0))
    return false;
  if (has_input_sections(ctx, ".preinit_array")) {
    if (!ctx->build_executable) {
      kest_get_error_handler()("%B: .preinit_array section is not allowed in DSO", output);
      kest_set_error(KERR_NONREPRESENTABLE);
      return false;
    }
    if (!elf_add_dynamic_entry(ctx, DT_PREINIT_ARRAY, 0) ||
        !elf_add_dynamic_entry(ctx, DT_PREINIT_ARRAYSZ, 0))
      return false;
  }
  if (has_input_sections(ctx, ".init_array") && (!elf_add_dynamic_entry(ctx, DT_INIT_ARRAY, 0) ||
                                                 !elf_add_dynamic_entry(ctx, DT_INIT_ARRAYSZ, 0)))
    return false;
  if (has_input_sections(ctx, ".fini_array") && (!elf_add_dynamic_entry(ctx, DT_FINI_ARRAY, 0) ||
                                                 !elf_add_dynamic_entry(ctx, DT_FINI_ARRAYSZ, 0)))
    return false;
  if (kest_section_by_name(dynobj, ".hash") && !elf_add_dynamic_entry(ctx, DT_HASH, 0))
    return false;
  if (!elf_add_dynamic_entry(ctx, DT_STRTAB, 0) || !elf_add_dynamic_entry(ctx, DT_SYMTAB, 0) ||
      !elf_add_dynamic_entry(ctx, DT_STRSZ, 0) || !elf_add_dynamic_entry(ctx, DT_SYMENT, 16))
    return false;

  if (backend && backend->size_dynamic_sections && !backend->size_dynamic_sections(output, ctx))
    return false;

  uint32_t flags = ctx->dt_flags_value;
  if (!ctx->use_new_dtags) {
    if (flags & DF_STATIC_TLS) {
      if (!elf_add_dynamic_entry(ctx, DT_FLAGS, flags)) return false;
    } else if ((flags & DF_BIND_NOW) && !elf_add_dynamic_entry(ctx, DT_BIND_NOW, 0)) {
      return false;
    }
  } else if (flags && !elf_add_dynamic_entry(ctx, DT_FLAGS, flags)) {
    return false;
  }
  uint32_t flags_1 = ctx->dt_flags_1_value;
  if (ctx->build_executable) flags_1 &= ~(uint32_t)(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
  if (flags_1 && !elf_add_dynamic_entry(ctx, DT_FLAGS_1, flags_1)) return false;

  // Symbol versions are not written yet: every reference binds to the
  // library's default definition.
  for (const char *name : {".kiv.version_d", ".kiv.version_r", ".kiv.version"})
    if (kest_section *s = kest_section_by_name(dynobj, name)) s->flags |= SF_EXCLUDE;
  return true;
}

uint32_t elf_renumber_dynamic_symbols(kest *, link_context *ctx, uint32_t *section_syms) {
  if (section_syms) *section_syms = 0;
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return 0;
  // The i386 back end puts no section symbols into .dynsym.
  numbering n{1, true};
  link_hash_traverse(&htab->root, number_entry, &n);
  n.locals_pass = false;
  link_hash_traverse(&htab->root, number_entry, &n);
  htab->dynsym_count = n.next == 1 ? 0 : n.next;
  return htab->dynsym_count;
}

bool kest_elf_size_dynsym_hash_dynstr(kest *output, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab || !htab->dynamic_sections_created) return true;
  kest *dynobj = htab->dynobj;
  uint32_t count = elf_renumber_dynamic_symbols(output, ctx, nullptr);

  kest_section *dynsym = kest_section_by_name(dynobj, ".dynsym");
  if (!dynsym) KEST_INTERNAL_ERROR();
  dynsym->size = 0;
  dynsym->contents = nullptr;
  if (count && !grow_contents(dynobj, dynsym, count * 16)) return false;
  htab->bucket_count = 0;

  if (kest_section *hash = kest_section_by_name(dynobj, ".hash")) {
    hashing hs{nullptr, 0, htab->dynstr};
    link_hash_traverse(&htab->root, hash_entry, &hs);
    uint32_t buckets = elf_sysv_bucket_count(hs.count);
    htab->bucket_count = buckets;
    hash->size = 0;
    hash->contents = nullptr;
    uint8_t *p = grow_contents(dynobj, hash, (2 + buckets + count) * 4);
    if (!p) return false;
    kest_putl32(buckets, p);
    kest_putl32(count, p + 4);
  }

  // The string table is final: references become offsets.
  elf_strtab *dynstr = htab->dynstr;
  strtab_finalize(dynstr);
  kest_section *dynamic = kest_section_by_name(dynobj, ".dynamic");
  if (!dynamic) KEST_INTERNAL_ERROR();
  for (uint32_t at = 0; at + 8 <= dynamic->size; at += 8) {
    uint8_t *p = dynamic->contents + at;
    uint32_t tag = kest_getl32(p);
    if (is_string_tag(tag))
      kest_putl32(strtab_offset(dynstr, (int64_t)kest_getl32(p + 4)), p + 4);
    else if (tag == DT_STRSZ)
      kest_putl32(strtab_size(dynstr), p + 4);
  }
  link_hash_traverse(&htab->root, finalize_names, dynstr);
  kest_section *strings = kest_section_by_name(dynobj, ".dynstr");
  if (!strings) KEST_INTERNAL_ERROR();
  strings->size = 0;
  strings->contents = nullptr;
  if (!grow_contents(dynobj, strings, strtab_size(dynstr))) return false;

  for (uint32_t i = 0; i <= ctx->reserved_dynamic_tags; i++)
    if (!elf_add_dynamic_entry(ctx, DT_NULL, 0)) return false;
  return true;
}
