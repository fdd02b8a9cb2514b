// The i386 ELF back end: relocation records and their look-ups.
#include "kest/elf32-i386.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "kest/elf-dynamic.h"
#include "kest/elf-eh-frame.h"
#include "kest/elf-ifunc.h"
#include "kest/kest.h"
#include "kest/linker.h"
#include "kest/linkinfo.h"
#include "kest/merge.h"

namespace {

reloc_status i386_vtentry_reloc(kest *, kest_reloc_entry *, kest_symbol *, uint8_t *,
                                kest_section *, kest *, const char **) {
  // Only carries virtual-table usage for section garbage collection.
  return RS_OK;
}

// A 32-bit partial-in-place record, the shape of most i386 types.
constexpr reloc_howto word32(uint32_t type, const char *name, bool pc_relative) {
  return reloc_howto{
      type, 0,    2,          32,         pc_relative, 0, OVF_BITFIELD, elf_generic_reloc,
      name, true, 0xffffffff, 0xffffffff, pc_relative};
}

// Types 0-10 are stored at their number, 14-23 at type - 3, 32-43 at
// type - 11, 250-251 at type - 217.
const reloc_howto i386_howto_table[I386_HOWTO_COUNT] = {
    {0, 0, 0, 0, false, 0, OVF_BITFIELD, elf_generic_reloc, "R_386_NONE", true, 0, 0, false},
    word32(1, "R_386_32", false),
    word32(2, "R_386_PC32", true),
    word32(3, "R_386_GOT32", false),
    word32(4, "R_386_PLT32", true),
    word32(5, "R_386_COPY", false),
    word32(6, "R_386_GLOB_DAT", false),
    word32(7, "R_386_JUMP_SLOT", false),
    word32(8, "R_386_RELATIVE", false),
    word32(9, "R_386_GOTOFF", false),
    word32(10, "R_386_GOTPC", true),
    word32(14, "R_386_TLS_TPOFF", false),
    word32(15, "R_386_TLS_IE", false),
    word32(16, "R_386_TLS_GOTIE", false),
    word32(17, "R_386_TLS_LE", false),
    word32(18, "R_386_TLS_GD", false),
    word32(19, "R_386_TLS_LDM", false),
    {20, 0, 1, 16, false, 0, OVF_BITFIELD, elf_generic_reloc, "R_386_16", true, 0xffff, 0xffff,
     false},
    {21, 0, 1, 16, true, 0, OVF_BITFIELD, elf_generic_reloc, "R_386_PC16", true, 0xffff, 0xffff,
     true},
    {22, 0, 0, 8, false, 0, OVF_BITFIELD, elf_generic_reloc, "R_386_8", true, 0xff, 0xff, false},
    {23, 0, 0, 8, true, 0, OVF_SIGNED, elf_generic_reloc, "R_386_PC8", true, 0xff, 0xff, true},
    word32(32, "R_386_TLS_LDO_32", false),
    word32(33, "R_386_TLS_IE_32", false),
    word32(34, "R_386_TLS_LE_32", false),
    word32(35, "R_386_TLS_DTPMOD32", false),
    word32(36, "R_386_TLS_DTPOFF32", false),
    word32(37, "R_386_TLS_TPOFF32", false),
    {38, 0, 0, 0, false, 0, OVF_NONE, nullptr, nullptr, false, 0, 0, false},
    word32(39, "R_386_TLS_GOTDESC", false),
    {40, 0, 0, 0, false, 0, OVF_NONE, elf_generic_reloc, "R_386_TLS_DESC_CALL", false, 0, 0, false},
    word32(41, "R_386_TLS_DESC", false),
    word32(42, "R_386_IRELATIVE", false),
    // A GOT load that a linker may relax; otherwise exactly R_386_GOT32.
    word32(R_386_GOT32X, "R_386_GOT32X", false),
    {250, 0, 2, 0, false, 0, OVF_NONE, nullptr, "R_386_KIV_VTINHERIT", false, 0, 0, false},
    {251, 0, 2, 0, false, 0, OVF_NONE, i386_vtentry_reloc, "R_386_KIV_VTENTRY", false, 0, 0, false},
};

int32_t howto_index(uint32_t type) {
  if (type <= 10) return (int32_t)type;
  if (type >= 14 && type <= 23) return (int32_t)type - 3;
  if (type >= 32 && type <= 43) return (int32_t)type - 11;
  if (type >= 250 && type <= 251) return (int32_t)type - 217;
  return -1;
}

struct code_map_entry {
  uint32_t code;
  uint32_t type;
};

constexpr code_map_entry i386_code_map[] = {
    {KEST_RELOC_NONE, 0},
    {KEST_RELOC_32, 1},
    {KEST_RELOC_CTOR, 1},
    {KEST_RELOC_32_PCREL, 2},
    {KEST_RELOC_16, 20},
    {KEST_RELOC_16_PCREL, 21},
    {KEST_RELOC_8, 22},
    {KEST_RELOC_8_PCREL, 23},
    {KEST_RELOC_386_GOT32, 3},
    {KEST_RELOC_386_PLT32, 4},
    {KEST_RELOC_386_COPY, 5},
    {KEST_RELOC_386_GLOB_DAT, 6},
    {KEST_RELOC_386_JUMP_SLOT, 7},
    {KEST_RELOC_386_RELATIVE, 8},
    {KEST_RELOC_386_GOTOFF, 9},
    {KEST_RELOC_386_GOTPC, 10},
    {KEST_RELOC_386_TLS_TPOFF, 14},
    {KEST_RELOC_386_TLS_IE, 15},
    {KEST_RELOC_386_TLS_GOTIE, 16},
    {KEST_RELOC_386_TLS_LE, 17},
    {KEST_RELOC_386_TLS_GD, 18},
    {KEST_RELOC_386_TLS_LDM, 19},
    {KEST_RELOC_386_TLS_LDO_32, 32},
    {KEST_RELOC_386_TLS_IE_32, 33},
    {KEST_RELOC_386_TLS_LE_32, 34},
    {KEST_RELOC_386_TLS_DTPMOD32, 35},
    {KEST_RELOC_386_TLS_DTPOFF32, 36},
    {KEST_RELOC_386_TLS_TPOFF32, 37},
    {KEST_RELOC_386_TLS_GOTDESC, 39},
    {KEST_RELOC_386_TLS_DESC_CALL, 40},
    {KEST_RELOC_386_TLS_DESC, 41},
    {KEST_RELOC_386_IRELATIVE, 42},
    {KEST_RELOC_VTABLE_INHERIT, 250},
    {KEST_RELOC_VTABLE_ENTRY, 251},
};

} // namespace

const reloc_howto *i386_howto_lookup(uint32_t type) {
  int32_t index = howto_index(type);
  if (index < 0) return nullptr;
  const reloc_howto *howto = &i386_howto_table[index];
  if (howto->type != type) _kest_report_assertion(__FILE__, __LINE__);
  return howto;
}

const reloc_howto *i386_howto_for_type(kest *input, uint32_t type) {
  const reloc_howto *howto = i386_howto_lookup(type);
  if (howto) return howto;
  if (input) kest_get_error_handler()("%B: invalid relocation type %d", input, (int)type);
  return &i386_howto_table[0];
}

const reloc_howto *i386_howto_for_code(kest *, uint32_t code) {
  for (const code_map_entry &entry : i386_code_map)
    if (entry.code == code) return i386_howto_lookup(entry.type);
  return nullptr;
}

const reloc_howto *i386_howto_for_name(kest *, const char *name) {
  for (const reloc_howto &howto : i386_howto_table)
    if (howto.name && strcasecmp(howto.name, name) == 0) return &howto;
  return nullptr;
}

bool i386_info_to_howto(kest *abfd, kest_reloc_entry *entry, const elf_internal_rela *rel) {
  entry->howto = i386_howto_for_type(abfd, ELF32_R_TYPE(rel->r_info));
  return true;
}

const elf_backend elf32_i386_backend = {
    ARCH_I386,
    I386_ELF_DATA,
    EM_386,
    0,
    0,
    0,
    0x1000,
    0x1000,
    0x1000,
    32,
    false,
    nullptr, // object_hook
    elf_make_section_from_header,
    nullptr, // section_flags_hook
    nullptr, // symbol_hook
    nullptr, // symbol_table_hook
    i386_info_to_howto,
    i386_info_to_howto,
    nullptr, // link_order_report
    nullptr, // attributes_vendor
    0,
};

// ---------------------------------------------------------------------------
// Link table and entries.

namespace {

constexpr uint32_t GOT_HEADER_SIZE = 12; // .got.plt words 0-2
constexpr uint32_t PLT_ENTRY_SIZE = 16;

uint32_t hash_pointer(const kest *input) {
  uint64_t x = (uint64_t)(uintptr_t)input;
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return (uint32_t)x;
}

// The slot of `input` in the open-addressed map: its own or the empty one
// where it belongs.
i386_input_locals *locals_slot(i386_link_table *htab, kest *input) {
  uint32_t mask = htab->input_locals_capacity - 1;
  for (uint32_t i = hash_pointer(input) & mask;; i = (i + 1) & mask) {
    i386_input_locals *slot = &htab->input_locals[i];
    if (slot->input == input || !slot->input) return slot;
  }
}

bool grow_locals_map(i386_link_table *htab) {
  uint32_t old_capacity = htab->input_locals_capacity;
  i386_input_locals *old = htab->input_locals;
  uint32_t capacity = old_capacity ? old_capacity * 2 : 64;
  htab->input_locals =
      static_cast<i386_input_locals *>(kest_heap_zalloc((uint64_t)capacity * sizeof *old));
  if (!htab->input_locals) {
    htab->input_locals = old;
    return false;
  }
  htab->input_locals_capacity = capacity;
  for (uint32_t i = 0; i < old_capacity; i++)
    if (old[i].input) *locals_slot(htab, old[i].input) = old[i];
  free(old);
  return true;
}

} // namespace

kest_hash_entry *i386_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key) {
  if (!block) {
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(i386_link_entry)));
    if (!block) return nullptr;
  }
  kest_hash_entry *made = elf_new_entry(block, table, key);
  if (!made) return nullptr;
  i386_link_entry *entry = reinterpret_cast<i386_link_entry *>(made);
  entry->dyn_relocs = nullptr;
  entry->tls_kind = GOTUSE_NONE;
  entry->tlsdesc_got = -1;
  entry->ie_relocs = nullptr;
  return made;
}

namespace {

// Only tables made by i386_link_table_create have the i386 fields; a plain
// ELF table of an i386 output carries the same target_id.
bool is_i386_table(const link_hash_table *table) {
  if (!is_elf_hash_table(table)) return false;
  const elf_link_table *htab = reinterpret_cast<const elf_link_table *>(table);
  return htab->target_id == I386_ELF_DATA && htab->backend == &elf32_i386_link_backend;
}

} // namespace

i386_link_table *i386_hash_table(const link_context *ctx) {
  if (!ctx || !is_i386_table(ctx->symbol_table)) return nullptr;
  return reinterpret_cast<i386_link_table *>(ctx->symbol_table);
}

const elf_link_backend elf32_i386_link_backend = {
    elf_i386_check_relocs,
    elf_i386_ifunc_add_symbol_hook,
    nullptr, // merge_symbol_attribute
    nullptr, // archive_symbol_lookup
    nullptr, // hide_symbol
    i386_copy_entry_refs,
    elf_i386_create_dynamic_sections,
    elf_i386_size_dynamic_sections, // size_dynamic_sections
    nullptr,                        // relocs_compatible
    8,                              // dynamic_entry_size
    true,                           // can_refcount
    false,                          // collect
};

link_hash_table *i386_link_table_create(kest *output) {
  i386_link_table *table = static_cast<i386_link_table *>(calloc(1, sizeof(i386_link_table)));
  if (!table) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  if (!elf_link_table_init(&table->elf, output, i386_new_entry, sizeof(i386_link_entry),
                           I386_ELF_DATA, &elf32_i386_link_backend)) {
    free(table);
    return nullptr;
  }
  if (!hash_table_init_n(&table->local_ifunc_table, i386_new_entry, sizeof(i386_link_entry),
                         1024)) {
    hash_table_free(&table->elf.root.table);
    free(table);
    return nullptr;
  }
  return &table->elf.root;
}

void i386_link_table_free(link_hash_table *table) {
  if (!table) return;
  if (is_i386_table(table)) {
    i386_link_table *htab = reinterpret_cast<i386_link_table *>(table);
    hash_table_free(&htab->local_ifunc_table);
    free(htab->input_locals);
    htab->input_locals = nullptr;
    htab->input_locals_capacity = 0;
    free(htab->local_dynrel_inputs);
    htab->local_dynrel_inputs = nullptr;
    htab->local_dynrel_input_count = htab->local_dynrel_input_capacity = 0;
  }
  elf_link_table_free(table);
}

void i386_copy_entry_refs(link_context *ctx, elf_link_entry *target, elf_link_entry *source) {
  i386_link_entry *to = i386_entry(target);
  i386_link_entry *from = i386_entry(source);
  if (from->dyn_relocs) {
    if (to->dyn_relocs) {
      // Add up the tallies of sections both have; keep the others.
      dynreloc_tally **link = &from->dyn_relocs;
      while (dynreloc_tally *tally = *link) {
        dynreloc_tally *same = to->dyn_relocs;
        while (same && same->section != tally->section)
          same = same->next;
        if (same) {
          same->count += tally->count;
          same->pc_count += tally->pc_count;
          *link = tally->next;
        } else {
          link = &tally->next;
        }
      }
      *link = to->dyn_relocs;
    }
    to->dyn_relocs = from->dyn_relocs;
    from->dyn_relocs = nullptr;
  }
  if (from->ie_relocs) {
    dynreloc_tally **tail = &from->ie_relocs;
    while (*tail)
      tail = &(*tail)->next;
    *tail = to->ie_relocs;
    to->ie_relocs = from->ie_relocs;
    from->ie_relocs = nullptr;
  }
  if (source->root.type == LH_INDIRECT && target->got_ref <= 0) {
    to->tls_kind = from->tls_kind;
    from->tls_kind = GOTUSE_NONE;
  }
  if (source->root.type != LH_INDIRECT && target->dynamic_fixed_up) {
    // From the weak-alias handling: references, but not direct_ref.
    target->ref_by_shared |= source->ref_by_shared;
    target->ref_by_regular |= source->ref_by_regular;
    target->ref_by_regular_strong |= source->ref_by_regular_strong;
    target->plt_needed |= source->plt_needed;
    target->address_taken |= source->address_taken;
    return;
  }
  elf_copy_entry_refs(ctx, target, source);
}

i386_input_locals *i386_local_data(i386_link_table *htab, kest *input, bool create) {
  if (htab->input_locals_capacity) {
    i386_input_locals *slot = locals_slot(htab, input);
    if (slot->input) return slot;
  }
  if (!create) return nullptr;
  if (2 * (htab->input_locals_count + 1) > htab->input_locals_capacity && !grow_locals_map(htab))
    return nullptr;
  uint32_t count = elf_tdata(input)->symtab_hdr.sh_info;
  uint8_t *block = static_cast<uint8_t *>(kest_zalloc2(input, count ? count : 1, 9));
  if (!block) return nullptr;
  i386_input_locals *slot = locals_slot(htab, input);
  slot->input = input;
  slot->count = count;
  slot->got_refs = reinterpret_cast<int32_t *>(block);
  slot->tlsdesc_got = reinterpret_cast<int32_t *>(block + 4 * (uint64_t)count);
  slot->tls_kinds = block + 8 * (uint64_t)count;
  htab->input_locals_count++;
  return slot;
}

// ---------------------------------------------------------------------------
// Shared helpers of the scan and of relocation processing.

namespace {

bool is_i386_input(const kest *input) {
  return input && input->target && input->target->family == FAMILY_ELF && input->format_data &&
         elf_backend_of(input)->target_id == I386_ELF_DATA;
}

uint32_t symtab_count(const elf_file_data *tdata) {
  return tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM;
}

// A local symbol through the table's small cache, so that a symbol used by
// many relocations is read once.
const elf_sym *cached_local_symbol(i386_link_table *htab, kest *input, uint32_t index) {
  i386_local_sym_cache *cache = &htab->local_sym_cache;
  if (cache->input != input) {
    for (uint32_t &slot : cache->indexes)
      slot = UINT32_MAX;
    cache->input = input;
  }
  uint32_t slot = index % I386_LOCAL_SYM_CACHE_SIZE;
  if (cache->indexes[slot] != index) {
    if (!elf_read_elf_symbols(input, &elf_tdata(input)->symtab_hdr, 1, index,
                              &cache->symbols[slot]))
      return nullptr;
    cache->indexes[slot] = index;
  }
  return &cache->symbols[slot];
}

bool gotuse_is_ie(uint8_t kind) {
  return (kind & GOTUSE_TP_OFFSET) != 0;
}
bool gotuse_is_gd(uint8_t kind) {
  return kind == GOTUSE_DYN_PAIR || kind == GOTUSE_DESCRIPTOR || kind == GOTUSE_PAIR_AND_DESCRIPTOR;
}

// The relocation section name of `section` in `input` must be ".rel"
// followed by the section's name; answers the dynamic relocation section's
// name, or none after reporting a bad one (once per link).
const char *dynamic_reloc_section_name(kest *input, kest_section *section) {
  static bool reported;
  elf_section_data *data = elf_section_data_of(section);
  const char *name = nullptr;
  if (data && data->rel.hdr)
    name =
        elf_string_from_section(input, elf_tdata(input)->header.e_shstrndx, data->rel.hdr->sh_name);
  if (name && strncmp(name, ".rel", 4) == 0 && strcmp(name + 4, section->name) == 0) return name;
  if (!reported) {
    reported = true;
    kest_get_error_handler()("%B: bad relocation section name `%s'", input, name ? name : "");
  }
  kest_set_error(KERR_BAD_VALUE);
  return nullptr;
}

kest_section *make_linker_section(kest *dynobj, const char *name, uint32_t flags) {
  kest_section *made = kest_make_section_anyway_with_flags(dynobj, name, flags);
  if (made) made->align_power = 2;
  return made;
}

} // namespace

bool elf_i386_create_got_sections(kest *dynobj, link_context *ctx) {
  return elf_create_got(dynobj, ctx);
}

bool elf_i386_create_dynamic_sections(kest *dynobj, link_context *ctx) {
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // Symbol addition calls this slot directly; the generic creation makes
  // the loader's sections first and comes back here with the flag set.
  if (!htab->elf.dynamic_sections_created) return elf_create_dynamic_sections(dynobj, ctx);
  if (htab->elf.plt_section) return true;
  dynobj = htab->elf.dynobj;
  if (!elf_create_plt_and_got(dynobj, ctx)) return false;
  htab->dynbss_section = kest_section_by_name(dynobj, ".dynbss");
  htab->relbss_section = ctx->build_shared ? nullptr : kest_section_by_name(dynobj, ".rel.bss");
  htab->dynrelro_section = ctx->build_shared || !ctx->make_relro
                               ? nullptr
                               : kest_section_by_name(dynobj, ".data.rel.ro");
  if (!htab->dynbss_section || (!ctx->build_shared && !htab->relbss_section)) KEST_INTERNAL_ERROR();
  return true;
}

// ---------------------------------------------------------------------------
// Thread-local access transitions.

namespace {

bool is_descriptor_kind(uint8_t kind) {
  return kind == GOTUSE_DESCRIPTOR || kind == GOTUSE_PAIR_AND_DESCRIPTOR;
}
bool is_pair_kind(uint8_t kind) {
  return kind == GOTUSE_DYN_PAIR || kind == GOTUSE_PAIR_AND_DESCRIPTOR;
}

// The bytes of a relocation's neighbourhood: the section's contents when
// they are at hand, else a small window read from the input (the scan runs
// before contents are read for the final link).
struct code_window {
  const uint8_t *bytes = nullptr;
  uint32_t start = 0; // section offset of bytes[0]
  uint32_t end = 0;   // section offset past the last readable byte
  uint8_t buffer[16];

  bool load(kest *input, kest_section *section, const uint8_t *contents, uint32_t offset) {
    uint32_t size = section->size;
    if (contents || section->contents) {
      bytes = contents ? contents : section->contents;
      end = size;
      return true;
    }
    start = offset >= 3 ? offset - 3 : 0;
    uint64_t last = (uint64_t)offset + 12;
    end = last < size ? (uint32_t)last : size;
    if (start >= end) return false;
    if (!kest_get_section_contents(input, section, buffer, start, end - start)) return false;
    bytes = buffer;
    return true;
  }
  // The byte at section offset `at`, which the caller has bounds-checked.
  uint8_t operator[](uint32_t at) const { return bytes[at - start]; }
};

// The two ways a general- or local-dynamic sequence calls
// ___tls_get_addr: directly (`call ___tls_get_addr@PLT`, 5 bytes) or, in
// code built without PLT calls, through its GOT entry with the sequence's
// own base register (`call *___tls_get_addr@GOT(%reg)`, 6 bytes).
enum tls_call_form { TLS_CALL_NONE, TLS_CALL_DIRECT, TLS_CALL_INDIRECT };

// Whether the relocation after `rel` is the call of ___tls_get_addr that
// ends a general- or local-dynamic sequence, in the given form.
bool is_tls_get_addr_call(kest *input, const elf_shdr *symtab_hdr, const elf_internal_rela *rel,
                          const elf_internal_rela *relend, tls_call_form form) {
  if (rel + 1 >= relend) return false;
  const elf_internal_rela *next = rel + 1;
  uint32_t next_type = ELF32_R_TYPE(next->r_info);
  uint32_t next_symndx = ELF32_R_SYM(next->r_info);
  if (form == TLS_CALL_DIRECT ? next_type != R_386_PC32 && next_type != R_386_PLT32
                              : next_type != R_386_GOT32 && next_type != R_386_GOT32X)
    return false;
  if (next->r_offset != rel->r_offset + (form == TLS_CALL_DIRECT ? 5 : 6)) return false;
  if (next_symndx < symtab_hdr->sh_info) return false;
  elf_link_entry *callee = elf_global_entry(input, next_symndx);
  // A versioned name ("___tls_get_addr@@GLIBC_2.3") is the same function.
  return callee && callee->root.root.string &&
         strncmp(callee->root.root.string, "___tls_get_addr", 15) == 0;
}

// The call after a lea with base register `reg` whose field is at `o`; the
// caller has checked that the bytes up to o + 5 are there.
template <typename Code>
tls_call_form based_tls_call_form(const Code &code, uint32_t o, uint8_t reg) {
  if (code[o + 4] == 0xe8) return TLS_CALL_DIRECT;
  if (code[o + 4] == 0xff && code[o + 5] == (0x90 | reg)) return TLS_CALL_INDIRECT;
  return TLS_CALL_NONE;
}

// Whether the code around the relocation is one of the sequences of its
// type that can be rewritten in place.
bool tls_sequence_matches(kest *input, kest_section *section, const uint8_t *contents,
                          const elf_shdr *symtab_hdr, uint32_t type, const elf_internal_rela *rel,
                          const elf_internal_rela *relend) {
  uint32_t o = rel->r_offset;
  code_window code;
  if (!code.load(input, section, contents, o)) return false;
  // Every byte read below lies inside [o - before, o + after).
  auto fits = [&](uint32_t before, uint32_t after) {
    return o >= before && o - before >= code.start && (uint64_t)o + after <= code.end;
  };
  switch (type) {
  case R_386_TLS_IE:
    if (!fits(1, 4)) return false;
    if (code[o - 1] == 0xa1) return true;
    return fits(2, 4) && (code[o - 2] == 0x8b || code[o - 2] == 0x03) &&
           (code[o - 1] & 0xc7) == 0x05;
  case R_386_TLS_GOTIE:
  case R_386_TLS_IE_32: {
    if (!fits(2, 4)) return false;
    uint8_t modrm = code[o - 1];
    uint8_t opcode = code[o - 2];
    return (modrm & 0xc0) == 0x80 && (modrm & 7) != 4 &&
           (opcode == 0x8b || opcode == 0x2b || opcode == 0x03);
  }
  case R_386_TLS_GD: {
    if (rel + 1 >= relend || !fits(2, 10)) return false;
    uint8_t opcode = code[o - 2];
    uint8_t modrm = code[o - 1];
    if (opcode == 0x04) {
      // leal x@tlsgd(,%reg,1), %eax; call ___tls_get_addr@PLT
      if (!fits(3, 10) || code[o - 3] != 0x8d || (modrm & 0xc7) != 0x05 || modrm == 0x20)
        return false;
      return code[o + 4] == 0xe8 &&
             is_tls_get_addr_call(input, symtab_hdr, rel, relend, TLS_CALL_DIRECT);
    }
    // leal x@tlsgd(%reg), %eax, then the call with a nop after it, or the
    // indirect call: both 12 bytes.
    if (opcode != 0x8d || (modrm & 0xf8) != 0x80 || (modrm & 7) == 4) return false;
    tls_call_form form = based_tls_call_form(code, o, modrm & 7);
    if (form == TLS_CALL_DIRECT && code[o + 9] != 0x90) return false;
    return form != TLS_CALL_NONE && is_tls_get_addr_call(input, symtab_hdr, rel, relend, form);
  }
  case R_386_TLS_LDM: {
    // leal x@tlsldm(%reg), %eax, then either call.
    if (rel + 1 >= relend || !fits(2, 9)) return false;
    uint8_t modrm = code[o - 1];
    if (code[o - 2] != 0x8d || (modrm & 0xf8) != 0x80 || (modrm & 7) == 4) return false;
    tls_call_form form = based_tls_call_form(code, o, modrm & 7);
    if (form == TLS_CALL_INDIRECT && !fits(2, 10)) return false;
    return form != TLS_CALL_NONE && is_tls_get_addr_call(input, symtab_hdr, rel, relend, form);
  }
  case R_386_TLS_GOTDESC:
    return fits(2, 4) && code[o - 2] == 0x8d && (code[o - 1] & 0xc7) == 0x83;
  case R_386_TLS_DESC_CALL:
    return fits(0, 2) && code[o] == 0xff && code[o + 1] == 0x10;
  }
  KEST_INTERNAL_ERROR();
}

} // namespace

bool elf_i386_check_tls_transition(link_context *ctx, kest *input, kest_section *section,
                                   const uint8_t *contents, const elf_shdr *symtab_hdr,
                                   uint32_t *type, uint8_t tls_kind, const elf_internal_rela *rel,
                                   const elf_internal_rela *relend, elf_link_entry *h,
                                   uint32_t r_symndx) {
  if (h && (h->elf_type == STT_FUNC || h->elf_type == STT_KIV_IFUNC)) return true;
  uint32_t from = *type;
  uint32_t to = from;
  bool executable = ctx->build_executable;
  switch (from) {
  case R_386_TLS_GD:
  case R_386_TLS_GOTDESC:
  case R_386_TLS_DESC_CALL:
  case R_386_TLS_IE_32:
  case R_386_TLS_IE:
  case R_386_TLS_GOTIE:
    // An executable's own variables sit at fixed offsets from the thread
    // pointer; other variables are reached through initial exec.
    if (executable) {
      if (!h)
        to = R_386_TLS_LE_32;
      else if (from != R_386_TLS_IE && from != R_386_TLS_GOTIE)
        to = R_386_TLS_IE_32;
    }
    if (contents) {
      // Sizing has learned more: whether the entry stayed out of the
      // dynamic symbols, and how other accesses use its GOT entry.
      uint32_t next = to;
      if (executable && h && h->dynamic_index == -1 && gotuse_is_ie(tls_kind))
        next = R_386_TLS_LE_32;
      if (to == R_386_TLS_GD || to == R_386_TLS_GOTDESC || to == R_386_TLS_DESC_CALL) {
        if (tls_kind == GOTUSE_TP_OFFSET_POS)
          next = R_386_TLS_GOTIE;
        else if (gotuse_is_ie(tls_kind))
          next = R_386_TLS_IE_32;
      }
      to = next;
    }
    break;
  case R_386_TLS_LDM:
    if (executable) to = R_386_TLS_LE_32;
    break;
  default:
    return true;
  }
  if (to == from) return true;
  // The bytes are checked whenever they are about to be rewritten (the
  // scan checked them already for the first step; checking again costs
  // little and keeps a section that reached relocation some other way
  // from being patched blindly).
  if (!tls_sequence_matches(input, section, contents, symtab_hdr, from, rel, relend)) {
    const char *name = "*unknown*";
    if (h) {
      name = h->root.root.string;
    } else if (i386_link_table *htab = i386_hash_table(ctx)) {
      const elf_sym *sym = cached_local_symbol(htab, input, r_symndx);
      name = sym ? elf_symbol_name(input, symtab_hdr, sym, elf_symbol_section(input, sym)) : "";
    }
    kest_get_error_handler()("%B: TLS transition from %s to %s against `%s' at 0x%lx in section "
                             "`%A' failed",
                             input, section, i386_howto_lookup(from)->name,
                             i386_howto_lookup(to)->name, name, (unsigned long)rel->r_offset);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  *type = to;
  return true;
}

bool i386_define_tls_module_base(kest *output, link_context *ctx) {
  elf_link_table *etab = elf_hash_table(ctx);
  if (!etab || !etab->tls_section) return true;
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  link_hash_entry *entry =
      link_hash_lookup(&htab->elf.root, "_TLS_MODULE_BASE_", false, false, false);
  if (!entry || elf_entry(entry)->elf_type != STT_TLS) return true;
  // The base of this module's block, for descriptor accesses that add
  // local-dynamic offsets to it.
  if (!_kest_generic_link_add_one_symbol(ctx, output, "_TLS_MODULE_BASE_", SYM_LOCAL,
                                         etab->tls_section, 0, nullptr, false, false, &entry))
    return false;
  elf_link_entry *h = elf_entry(entry);
  htab->tls_module_base = h;
  h->def_by_regular = 1;
  h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
  elf_hide_entry(ctx, h, true);
  return true;
}

// ---------------------------------------------------------------------------
// The relocation scan.

namespace {

// Counts one GOT use of kind `kind` for a global entry or local symbol.
bool count_got_use(kest *input, i386_link_table *htab, elf_link_entry *h, uint32_t r_symndx,
                   uint8_t kind) {
  uint8_t *kind_slot;
  if (h) {
    h->got_ref += 1;
    kind_slot = &i386_entry(h)->tls_kind;
  } else {
    i386_input_locals *locals = i386_local_data(htab, input, true);
    if (!locals) return false;
    locals->got_refs[r_symndx] += 1;
    kind_slot = &locals->tls_kinds[r_symndx];
  }
  uint8_t old_kind = *kind_slot;
  uint8_t new_kind = kind;
  if (gotuse_is_ie(old_kind) && gotuse_is_ie(kind)) {
    new_kind = old_kind | kind;
  } else if (old_kind != GOTUSE_NONE && old_kind != kind) {
    if (gotuse_is_gd(old_kind) && gotuse_is_ie(kind))
      new_kind = kind;
    else if (gotuse_is_ie(old_kind) && gotuse_is_gd(kind))
      new_kind = old_kind;
    else if (gotuse_is_gd(old_kind) && gotuse_is_gd(kind))
      new_kind = old_kind | kind;
    else {
      const char *name = h ? h->root.root.string : "";
      if (!h) {
        const elf_sym *sym = cached_local_symbol(htab, input, r_symndx);
        if (sym)
          name = elf_symbol_name(input, &elf_tdata(input)->symtab_hdr, sym,
                                 elf_symbol_section(input, sym));
      }
      kest_get_error_handler()("%B: `%s' accessed both as normal and thread local symbol", input,
                               name);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
  *kind_slot = new_kind;
  return true;
}

// The GOT kind that a GOT-using relocation asks for; `scanned` is the
// type before any transition.
uint8_t got_kind_of(uint32_t type, uint32_t scanned) {
  switch (type) {
  case R_386_TLS_GD:
    return GOTUSE_DYN_PAIR;
  case R_386_TLS_GOTDESC:
  case R_386_TLS_DESC_CALL:
    return GOTUSE_DESCRIPTOR;
  case R_386_TLS_IE:
  case R_386_TLS_GOTIE:
    return GOTUSE_TP_OFFSET_POS;
  case R_386_TLS_IE_32:
    // A general-dynamic or descriptor access turned initial exec takes
    // whichever sign the other accesses want.
    return scanned == R_386_TLS_IE_32 ? GOTUSE_TP_OFFSET_NEG : GOTUSE_TP_OFFSET;
  }
  return GOTUSE_ADDRESS;
}

bool ensure_got_sections(kest *input, link_context *ctx, i386_link_table *htab) {
  if (htab->elf.got_section) return true;
  if (!htab->elf.dynobj) htab->elf.dynobj = input;
  return elf_i386_create_got_sections(htab->elf.dynobj, ctx);
}

// Records that sections of `input` carry local tallies (once for a run of
// them from one input, as the scan goes input by input).
bool note_local_dynrel_input(i386_link_table *htab, kest *input) {
  uint32_t count = htab->local_dynrel_input_count;
  if (count && htab->local_dynrel_inputs[count - 1] == input) return true;
  if (count == htab->local_dynrel_input_capacity) {
    uint32_t capacity = count ? count * 2 : 64;
    auto grown = static_cast<kest **>(
        kest_heap_realloc(htab->local_dynrel_inputs, (uint64_t)capacity * sizeof(kest *)));
    if (!grown) return false;
    htab->local_dynrel_inputs = grown;
    htab->local_dynrel_input_capacity = capacity;
  }
  htab->local_dynrel_inputs[htab->local_dynrel_input_count++] = input;
  return true;
}

// Counts a dynamic relocation that `section` may need against `h` (or, for
// none, against the local symbol in `local_section`) in `list`, or in the
// entry's or the local symbol's own list when `list` is none.
bool count_dynamic_reloc(kest *input, i386_link_table *htab, bool shared, kest_section *section,
                         elf_link_entry *h, kest_section *local_section, uint32_t type,
                         kest_section **dynamic_section, dynreloc_tally **list = nullptr) {
  // Without dynamic sections the output is static so far, and a static
  // output drops these counts when it is sized; the section they would
  // fill is made only once a dynamic link is under way, so that static
  // links do not carry empty dynamic relocation sections.
  bool make_section = htab->elf.dynamic_sections_created || shared;
  if (make_section && !*dynamic_section) {
    const char *name = dynamic_reloc_section_name(input, section);
    if (!name) return false;
    if (!htab->elf.dynobj) htab->elf.dynobj = input;
    kest *dynobj = htab->elf.dynobj;
    kest_section *made = kest_section_by_name(dynobj, name);
    if (!made) {
      uint32_t flags = SF_READONLY | SF_CONTENTS | SF_IN_MEMORY | SF_LINKER_CREATED;
      if (section->flags & SF_ALLOC) flags |= SF_ALLOC | SF_LOAD;
      made = make_linker_section(dynobj, name, flags);
      if (!made) return false;
      if (elf_section_data *esd = elf_section_data_of(made)) esd->this_hdr.sh_type = SHT_REL;
    }
    *dynamic_section = made;
    elf_section_data *data = elf_section_data_of(section);
    if (data) data->dyn_reloc_section = made;
  }
  dynreloc_tally **head;
  if (list) {
    head = list;
  } else if (h) {
    head = &i386_entry(h)->dyn_relocs;
  } else {
    kest_section *owner_section =
        local_section && local_section->owner == input ? local_section : section;
    elf_section_data *data = elf_section_data_of(owner_section);
    if (!data) return true;
    head = reinterpret_cast<dynreloc_tally **>(&data->local_dynrel);
    if (!note_local_dynrel_input(htab, input)) return false;
  }
  dynreloc_tally *tally = *head;
  if (!tally || tally->section != section) {
    kest *owner = htab->elf.dynobj ? htab->elf.dynobj : input;
    tally = static_cast<dynreloc_tally *>(kest_zalloc(owner, sizeof *tally));
    if (!tally) return false;
    tally->next = *head;
    tally->section = section;
    *head = tally;
  }
  tally->count += 1;
  if (type == R_386_PC32) tally->pc_count += 1;
  return true;
}

} // namespace

// Whether a general- or local-dynamic sequence whose relocation went from
// `from` to `to` is rewritten with its call of ___tls_get_addr.
static bool consumes_tls_call(uint32_t from, uint32_t to) {
  return (from == R_386_TLS_GD || from == R_386_TLS_LDM) && to != from;
}

bool elf_i386_check_relocs(kest *input, link_context *ctx, kest_section *section,
                           const elf_internal_rela *relocs) {
  if (ctx->emit_relocatable) return true;
  KEST_ASSERT(is_i386_input(input));
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab || !is_i386_input(input)) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  elf_file_data *tdata = elf_tdata(input);
  uint32_t symbol_count = symtab_count(tdata);
  uint32_t local_count = tdata->symtab_hdr.sh_info;
  bool shared = ctx->build_shared;
  kest_section *dynamic_section = nullptr;
  const elf_internal_rela *relend = relocs + section->reloc_count;

  for (uint32_t i = 0; i < section->reloc_count; i++) {
    const elf_internal_rela *rel = &relocs[i];
    uint32_t type = ELF32_R_TYPE(rel->r_info);
    uint32_t r_symndx = ELF32_R_SYM(rel->r_info);
    if (r_symndx >= symbol_count && r_symndx != 0) {
      kest_get_error_handler()("%B: bad symbol index: %d", input, (int)r_symndx);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    elf_link_entry *h = nullptr;
    // A local symbol's section is looked up only where a dynamic
    // relocation may be counted: the debugging sections' many references
    // to local symbols need nothing of it.
    elf_sym local_sym;
    bool is_local = r_symndx < local_count;
    auto local_section = [&]() {
      return is_local ? elf_symbol_section(input, &local_sym) : nullptr;
    };
    if (is_local) {
      const elf_sym *sym = cached_local_symbol(htab, input, r_symndx);
      if (!sym) return false;
      local_sym = *sym;
      // A local indirect function gets an entry of its own.
      if (ELF32_ST_TYPE(sym->st_info) == STT_KIV_IFUNC) {
        h = elf_i386_local_ifunc_for_scan(ctx, htab, input, rel, sym, local_section());
        if (!h) return false;
      }
    } else {
      h = elf_global_entry(input, r_symndx);
      if (h) h = elf_real_entry(h);
    }

    if (h && h->elf_type == STT_KIV_IFUNC && h->def_by_regular) {
      if (!elf_i386_scan_ifunc_reloc(input, ctx, section, h, type, &dynamic_section)) return false;
      continue;
    }

    // GOT space is counted for the access model relocation processing
    // will use.
    uint32_t scanned_type = type;
    if (!elf_i386_check_tls_transition(ctx, input, section, nullptr, &tdata->symtab_hdr, &type,
                                       GOTUSE_NONE, rel, relend, h, r_symndx))
      return false;
    // A rewritten sequence calls nothing: the call's relocation asks for
    // no PLT entry or GOT slot of ___tls_get_addr.
    if (consumes_tls_call(scanned_type, type)) i++;

    switch (type) {
    case R_386_PLT32:
      // A call to a local symbol is resolved directly.
      if (h) {
        h->plt_needed = 1;
        h->plt_ref += 1;
      }
      break;

    case R_386_TLS_LDM:
      htab->tls_module_got += 1;
      if (!ensure_got_sections(input, ctx, htab)) return false;
      break;

    case R_386_TLS_IE_32:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
      // A library reached this way must be loaded with the program.
      if (!ctx->build_executable) ctx->dt_flags_value |= DF_STATIC_TLS;
      [[fallthrough]];
    case R_386_GOT32:
    case R_386_GOT32X:
    case R_386_TLS_GD:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
      if (!count_got_use(input, htab, h, r_symndx, got_kind_of(type, scanned_type))) return false;
      if (!ensure_got_sections(input, ctx, htab)) return false;
      // R_386_TLS_IE stores the GOT entry's absolute address: an output
      // loaded anywhere needs a relative relocation for it (in an
      // executable only while the access stays initial exec).
      if (type == R_386_TLS_IE && shared && (section->flags & SF_ALLOC) &&
          !count_dynamic_reloc(input, htab, shared, section, h, local_section(), type,
                               &dynamic_section,
                               h && ctx->build_executable ? &i386_entry(h)->ie_relocs : nullptr))
        return false;
      break;

    case R_386_TLS_LE_32:
    case R_386_TLS_LE:
      // A library's offsets from the thread pointer are known only to the
      // loader.
      if (ctx->build_executable) break;
      ctx->dt_flags_value |= DF_STATIC_TLS;
      if ((section->flags & SF_ALLOC) &&
          !count_dynamic_reloc(input, htab, shared, section, h, local_section(), type,
                               &dynamic_section))
        return false;
      break;

    case R_386_GOTOFF:
    case R_386_GOTPC:
      if (!ensure_got_sections(input, ctx, htab)) return false;
      break;

    case R_386_32:
    case R_386_PC32: {
      if (h && ctx->build_executable) {
        h->direct_ref = 1;
        h->plt_ref += 1;
        if (type != R_386_PC32) h->address_taken = 1;
      }
      bool may_need_dynamic = false;
      if (section->flags & SF_ALLOC) {
        if (shared)
          may_need_dynamic =
              type != R_386_PC32 || (h && (!elf_symbolic_binding(h, ctx) ||
                                           h->root.type == LH_DEFWEAK || !h->def_by_regular));
        else
          may_need_dynamic = h && (h->root.type == LH_DEFWEAK || !h->def_by_regular);
      }
      if (may_need_dynamic && !count_dynamic_reloc(input, htab, shared, section, h, local_section(),
                                                   type, &dynamic_section))
        return false;
      break;
    }

    case R_386_KIV_VTINHERIT:
    case R_386_KIV_VTENTRY:
      // Virtual-table usage matters only to section garbage collection.
      break;

    default:
      break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Garbage collection: a removed section gives back what its relocations
// counted.

namespace {

void give_back(int32_t *count) {
  if (*count > 0) *count -= 1;
}

void drop_tally(dynreloc_tally **list, const kest_section *section) {
  for (dynreloc_tally **link = list; *link; link = &(*link)->next)
    if ((*link)->section == section) {
      *link = (*link)->next;
      return;
    }
}

} // namespace

bool elf_i386_gc_sweep_hook(kest *input, link_context *ctx, kest_section *section,
                            const elf_internal_rela *relocs) {
  if (ctx->emit_relocatable) return true;
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab || !is_i386_input(input)) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (elf_section_data *data = elf_section_data_of(section)) data->local_dynrel = nullptr;
  elf_file_data *tdata = elf_tdata(input);
  uint32_t symbol_count = symtab_count(tdata);
  uint32_t local_count = tdata->symtab_hdr.sh_info;
  i386_input_locals *locals = i386_local_data(htab, input, false);
  const elf_internal_rela *relend = relocs + section->reloc_count;

  for (const elf_internal_rela *rel = relocs; rel < relend; rel++) {
    uint32_t type = ELF32_R_TYPE(rel->r_info);
    uint32_t r_symndx = ELF32_R_SYM(rel->r_info);
    // The scan refused such indexes already.
    if (r_symndx >= symbol_count) continue;
    elf_link_entry *h = nullptr;
    if (r_symndx >= local_count) {
      h = elf_global_entry(input, r_symndx);
      if (h) {
        h = elf_real_entry(h);
        drop_tally(&i386_entry(h)->dyn_relocs, section);
        drop_tally(&i386_entry(h)->ie_relocs, section);
      }
    } else {
      const elf_sym *sym = cached_local_symbol(htab, input, r_symndx);
      if (!sym) return false;
      if (ELF32_ST_TYPE(sym->st_info) == STT_KIV_IFUNC) {
        h = i386_local_ifunc_entry(htab, input, rel, false);
        if (!h) KEST_INTERNAL_ERROR();
      }
    }
    // The scan counted for the type after its transition, and nothing for
    // the call a rewritten sequence consumes.
    uint32_t scanned_type = type;
    if (!elf_i386_check_tls_transition(ctx, input, section, nullptr, &tdata->symtab_hdr, &type,
                                       GOTUSE_NONE, rel, relend, h, r_symndx))
      return false;
    const elf_internal_rela *call = consumes_tls_call(scanned_type, type) ? rel + 1 : nullptr;
    bool ifunc = h && h->elf_type == STT_KIV_IFUNC;
    switch (type) {
    case R_386_TLS_LDM:
      give_back(&htab->tls_module_got);
      break;
    case R_386_GOT32:
    case R_386_GOT32X:
    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_GD:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
      if (h) {
        give_back(&h->got_ref);
        if (ifunc) give_back(&h->plt_ref);
      } else if (locals && r_symndx < locals->count) {
        give_back(&locals->got_refs[r_symndx]);
      }
      break;
    case R_386_GOTOFF:
      if (ifunc) {
        give_back(&h->got_ref);
        give_back(&h->plt_ref);
      }
      break;
    case R_386_32:
    case R_386_PC32:
      // The scan counts these only for executables.
      if (h && ctx->build_executable) give_back(&h->plt_ref);
      break;
    case R_386_PLT32:
      if (h) give_back(&h->plt_ref);
      break;
    }
    if (call) rel = call;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sizing the static GOT.

namespace {

struct allocate_state {
  link_context *ctx;
  i386_link_table *htab;
  bool ok;
};

// The dynamic relocation section of input section `section`, made in
// dynobj when the scan ran before the link turned dynamic.
kest_section *dynamic_reloc_section_of(i386_link_table *htab, kest_section *section) {
  elf_section_data *data = elf_section_data_of(section);
  if (!data) return nullptr;
  if (data->dyn_reloc_section) return data->dyn_reloc_section;
  kest *dynobj = htab->elf.dynobj;
  const char *name = dynamic_reloc_section_name(section->owner, section);
  if (!name || !dynobj) return nullptr;
  // The input sections are mapped by now, so a section made here would
  // reach no output section (an object read before the first shared
  // library referred to one of its symbols). The GOT's relocation section
  // is part of every dynamic output's relocation table.
  kest_section *made = kest_section_by_name(dynobj, name);
  if (!made) made = htab->elf.relgot_section;
  if (!made) return nullptr;
  data->dyn_reloc_section = made;
  return made;
}

// Reserves a TLS descriptor pair at the end of .got.plt (with its
// R_386_TLS_DESC record in .rel.plt) for a descriptor kind; answers its
// offset from the start of the descriptor area, or -1.
int32_t reserve_tls_descriptor(i386_link_table *htab, uint8_t kind) {
  if (!is_descriptor_kind(kind)) return -1;
  kest_section *gotplt = htab->elf.gotplt_section;
  kest_section *relplt = htab->elf.relplt_section;
  if (!gotplt || !relplt) KEST_INTERNAL_ERROR();
  int32_t offset = (int32_t)(gotplt->size - 4 * htab->next_tlsdesc_index);
  gotplt->size += 8;
  relplt->size += 8;
  return offset;
}

// Reserves the .got words of a GOT kind: one, or two for a module pair
// and for both initial-exec forms. Answers the first word's offset.
int32_t reserve_got_words(kest_section *got, uint8_t kind) {
  int32_t offset = (int32_t)got->size;
  got->size += 4;
  if (kind == GOTUSE_DYN_PAIR || kind == GOTUSE_TP_OFFSET_BOTH ||
      kind == GOTUSE_PAIR_AND_DESCRIPTOR)
    got->size += 4;
  return offset;
}

// A tally that needs no room: nothing counted, or its section left the
// link (discarded, or removed by garbage collection).
bool is_dead_tally(const dynreloc_tally *tally) {
  return tally->count == 0 || elf_discarded_section(tally->section) ||
         (tally->section->flags & SF_EXCLUDE);
}

// A symbol whose value is a plain number (absolute) bound inside the
// output: its address does not move with the load address, so words that
// hold it need no relative relocation.
bool is_fixed_absolute(const elf_link_entry *h, const link_context *ctx) {
  return h && (h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK) && h->root.def_section &&
         kest_is_abs_section(h->root.def_section) && elf_symbol_binds_locally(h, ctx, false);
}

bool goes_to_readonly(const kest_section *section) {
  const kest_section *os = section ? section->output_section : nullptr;
  return os && (os->flags & SF_READONLY);
}

// Makes room in the dynamic relocation sections for the records of the
// tallies in `list`; a record for a read-only section makes the output
// need text relocations. False when a section has no dynamic relocation
// section to take them.
bool reserve_tallied_relocs(link_context *ctx, i386_link_table *htab, dynreloc_tally *list,
                            const elf_link_entry *h = nullptr) {
  for (dynreloc_tally *t = list; t; t = t->next) {
    if (is_dead_tally(t)) continue;
    kest_section *sreloc = dynamic_reloc_section_of(htab, t->section);
    if (!sreloc) return false;
    sreloc->size += 8 * t->count;
    if (goes_to_readonly(t->section))
      elf_note_text_relocation(ctx, t->section, h ? h->root.root.string : nullptr);
  }
  return true;
}

bool allocate_global(link_hash_entry *entry, void *data) {
  allocate_state *state = static_cast<allocate_state *>(data);
  if (entry->type == LH_INDIRECT) return true;
  elf_link_entry *h = elf_entry(entry);
  if (entry->type == LH_WARNING) h = elf_real_entry(h);
  i386_link_table *htab = state->htab;
  link_context *ctx = state->ctx;
  bool dynamic = htab->elf.dynamic_sections_created;
  auto fail = [&]() {
    state->ok = false;
    return false;
  };

  if (h->elf_type == STT_KIV_IFUNC && h->def_by_regular) {
    if (!_kest_elf_allocate_ifunc_dyn_relocs(ctx, h, &i386_entry(h)->dyn_relocs, PLT_ENTRY_SIZE, 4))
      return fail();
    return true;
  }

  if (dynamic && h->plt_ref > 0) {
    if (h->dynamic_index == -1 && !h->made_local && !elf_export_dynamic_symbol(ctx, h))
      return fail();
    if (ctx->build_shared || (!h->made_local && h->dynamic_index != -1)) {
      kest_section *plt = htab->elf.plt_section;
      if (plt->size == 0) plt->size = PLT_ENTRY_SIZE; // PLT0
      h->plt_ref = (int32_t)plt->size;
      // The function's address in the executable is its PLT entry, so
      // that pointers to it compare equal everywhere.
      if (!ctx->build_shared && !h->def_by_regular &&
          (h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK)) {
        h->root.def_section = plt;
        h->root.def_value = (uint32_t)h->plt_ref;
      }
      plt->size += PLT_ENTRY_SIZE;
      htab->elf.gotplt_section->size += 4;
      htab->elf.relplt_section->size += 8;
      htab->next_tlsdesc_index++;
    } else {
      h->plt_ref = -1;
      h->plt_needed = 0;
    }
  } else {
    h->plt_ref = -1;
    h->plt_needed = 0;
  }
  i386_entry(h)->tlsdesc_got = -1;

  uint8_t kind = i386_entry(h)->tls_kind;
  if (h->got_ref > 0 && ctx->build_executable && h->dynamic_index == -1 && gotuse_is_ie(kind)) {
    // The access is rewritten to local exec: no GOT entry.
    h->got_ref = -1;
  } else if (h->got_ref > 0) {
    if (dynamic && h->dynamic_index == -1 && !h->made_local && !elf_export_dynamic_symbol(ctx, h))
      return fail();
    kest_section *got = htab->elf.got_section;
    i386_entry(h)->tlsdesc_got = reserve_tls_descriptor(htab, kind);
    if (is_descriptor_kind(kind)) h->got_ref = -2;
    if (kind != GOTUSE_DESCRIPTOR) h->got_ref = reserve_got_words(got, kind);
    kest_section *relgot = htab->elf.relgot_section;
    if (kind == GOTUSE_TP_OFFSET_BOTH)
      relgot->size += 16;
    else if ((is_pair_kind(kind) && h->dynamic_index == -1) || gotuse_is_ie(kind))
      relgot->size += 8;
    else if (is_pair_kind(kind))
      relgot->size += 16;
    else if (kind != GOTUSE_DESCRIPTOR &&
             (elf_visibility(h) == STV_DEFAULT || h->root.type != LH_UNDEFWEAK) &&
             (ctx->build_shared || (dynamic && !h->made_local && h->dynamic_index != -1)) &&
             !(ctx->build_shared && is_fixed_absolute(h, ctx)))
      relgot->size += 8;
  } else {
    h->got_ref = -1;
  }

  i386_link_entry *eh = i386_entry(h);
  if (h->got_ref != -1 && !reserve_tallied_relocs(ctx, htab, eh->ie_relocs, h)) return fail();
  if (!eh->dyn_relocs) return true;
  if (ctx->build_shared) {
    // PC-relative references that bind inside the output need no
    // dynamic relocation.
    if (elf_symbol_binds_locally(h, ctx, true)) {
      for (dynreloc_tally **link = &eh->dyn_relocs; *link;) {
        (*link)->count -= (*link)->pc_count;
        (*link)->pc_count = 0;
        if ((*link)->count == 0)
          *link = (*link)->next;
        else
          link = &(*link)->next;
      }
    }
    if (is_fixed_absolute(h, ctx)) eh->dyn_relocs = nullptr;
    if (h->root.type == LH_UNDEFWEAK) {
      if (elf_visibility(h) != STV_DEFAULT)
        eh->dyn_relocs = nullptr;
      else if (h->dynamic_index == -1 && !h->made_local && !elf_export_dynamic_symbol(ctx, h))
        return fail();
    }
    if (!reserve_tallied_relocs(ctx, htab, eh->dyn_relocs, h)) return fail();
    return true;
  }
  // An executable keeps dynamic relocations only for symbols that no
  // regular input defines and that got no copy.
  bool keep = !h->direct_ref &&
              ((h->def_by_shared && !h->def_by_regular) ||
               (dynamic && (h->root.type == LH_UNDEFWEAK || h->root.type == LH_UNDEFINED)));
  if (keep && h->dynamic_index == -1 && !h->made_local && !elf_export_dynamic_symbol(ctx, h))
    return fail();
  if (!keep || h->dynamic_index == -1) {
    eh->dyn_relocs = nullptr;
    return true;
  }
  if (!reserve_tallied_relocs(ctx, htab, eh->dyn_relocs, h)) return fail();
  return true;
}

struct adjust_state {
  link_context *ctx;
  bool ok;
};

bool adjust_global(link_hash_entry *entry, void *data) {
  adjust_state *state = static_cast<adjust_state *>(data);
  if (entry->type == LH_INDIRECT) return true;
  elf_link_entry *h = elf_real_entry(elf_entry(entry));
  elf_link_table *etab = elf_hash_table(state->ctx);
  // A weak variable of a shared object and its strong definition at the
  // same place are one variable: the strong one carries the references.
  elf_link_entry *alias = h->strong_alias;
  if (alias && alias->def_by_regular) {
    h->strong_alias = nullptr;
    alias = nullptr;
  }
  bool alias_dynamic = alias && alias->dynamic_index != -1;
  if (!h->plt_needed && h->elf_type != STT_KIV_IFUNC &&
      (h->def_by_regular || !h->def_by_shared || (!h->ref_by_regular && !alias_dynamic))) {
    h->plt_ref = etab->init_plt_offset;
    return true;
  }
  if (h->dynamic_fixed_up) return true;
  if (alias) {
    i386_copy_entry_refs(state->ctx, alias, h);
    alias->ref_by_regular = 1;
    if (!adjust_global(&alias->root, data)) return false;
  }
  h->dynamic_fixed_up = 1;
  if (h->size == 0 && h->elf_type == STT_NOTYPE && !h->plt_needed)
    kest_get_error_handler()("warning: type and size of dynamic symbol `%s' are not defined",
                             h->root.root.string);
  if (!i386_adjust_dynamic_entry(state->ctx, h)) {
    state->ok = false;
    return false;
  }
  return true;
}

// Nothing looks symbols up when a static PIE relocates itself: an
// undefined weak symbol is zero, as in a static executable, and stays out
// of the dynamic symbol table.
bool resolve_to_zero(link_hash_entry *entry, void *) {
  if (entry->type != LH_UNDEFWEAK) return true;
  elf_link_entry *h = elf_entry(entry);
  h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
  return true;
}

bool is_named(const kest_section *section, const char *name) {
  return section && strcmp(section->name, name) == 0;
}

} // namespace

bool elf_i386_size_dynamic_sections(kest *output, link_context *ctx) {
  elf_link_table *etab = elf_hash_table(ctx);
  if (!etab || etab->target_id != I386_ELF_DATA) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // Only i386 tables count GOT references: a plain ELF table has nothing
  // to size.
  i386_link_table *htab = i386_hash_table(ctx);
  // Offsets are given once: a second call would take them for counts.
  if (!htab || htab->got_sized) return true;
  if (!i386_define_tls_module_base(output, ctx)) return false;
  // Without dynobj nothing needed a linker-made section; the references
  // of the entries are still settled below.
  kest *dynobj = htab->elf.dynobj;
  bool dynamic = htab->elf.dynamic_sections_created;
  if (dynamic && ctx->build_executable) {
    kest_section *interp = kest_section_by_name(dynobj, ".interp");
    if (!interp) KEST_INTERNAL_ERROR();
    if (ctx->no_dynamic_linker) {
      // A static position-independent executable relocates itself.
      interp->size = 0;
      interp->flags |= SF_EXCLUDE;
    } else {
      // The emulation puts the -dynamic-linker path in its place.
      static const char default_interp[] = "/usr/lib/libc.so.1";
      interp->contents = static_cast<uint8_t *>(kest_alloc(dynobj, sizeof default_interp));
      if (!interp->contents) return false;
      memcpy(interp->contents, default_interp, sizeof default_interp);
      interp->size = sizeof default_interp;
    }
  }
  if (dynamic && ctx->no_dynamic_linker && !htab->elf.needed_list)
    link_hash_traverse(&htab->elf.root, resolve_to_zero, nullptr);
  if (dynamic) {
    adjust_state adjust{ctx, true};
    link_hash_traverse(&htab->elf.root, adjust_global, &adjust);
    if (!adjust.ok) return false;
  }

  // Local GOT entries.
  kest_section *got = htab->elf.got_section;
  for (uint32_t i = 0; i < htab->input_locals_capacity; i++) {
    i386_input_locals *locals = &htab->input_locals[i];
    if (!locals->input) continue;
    for (uint32_t j = 0; j < locals->count; j++) {
      locals->tlsdesc_got[j] = -1;
      if (locals->got_refs[j] <= 0) {
        locals->got_refs[j] = -1;
        continue;
      }
      if (!got) KEST_INTERNAL_ERROR();
      uint8_t kind = locals->tls_kinds[j];
      locals->tlsdesc_got[j] = reserve_tls_descriptor(htab, kind);
      if (is_descriptor_kind(kind)) locals->got_refs[j] = -2;
      if (kind != GOTUSE_DESCRIPTOR) locals->got_refs[j] = reserve_got_words(got, kind);
      // A shared output is loaded anywhere and thread-local offsets are
      // known only at run time: the loader fills these entries.
      if (ctx->build_shared || gotuse_is_gd(kind) || gotuse_is_ie(kind)) {
        if (kind == GOTUSE_TP_OFFSET_BOTH)
          htab->elf.relgot_section->size += 16;
        else if (kind != GOTUSE_DESCRIPTOR)
          htab->elf.relgot_section->size += 8;
      }
    }
  }

  // The module entry pair of local-dynamic accesses.
  if (htab->tls_module_got > 0) {
    if (!got) KEST_INTERNAL_ERROR();
    htab->tls_module_got = (int32_t)got->size;
    got->size += 8;
    htab->elf.relgot_section->size += 8;
  } else {
    htab->tls_module_got = -1;
  }

  // Dynamic relocations against the local symbols of each input: only
  // the inputs the scan gave such tallies have sections to look at.
  kest **with_tallies = htab->local_dynrel_inputs;
  kest **with_tallies_end = with_tallies + htab->local_dynrel_input_count;
  std::sort(with_tallies, with_tallies_end);
  for (kest *input = with_tallies == with_tallies_end ? nullptr : ctx->input_files; input;
       input = input->next_input) {
    if (!is_i386_input(input) || (input->file_flags & FILE_DYNAMIC) ||
        input->format != FORMAT_OBJECT ||
        !std::binary_search(with_tallies, with_tallies_end, input))
      continue;
    for (kest_section *section = input->sections; section; section = section->next) {
      elf_section_data *data = elf_section_data_of(section);
      if (!data) continue;
      if (!reserve_tallied_relocs(ctx, htab, static_cast<dynreloc_tally *>(data->local_dynrel)))
        return false;
    }
  }

  allocate_state state{ctx, htab, true};
  link_hash_traverse(&htab->elf.root, allocate_global, &state);
  if (!state.ok) return false;
  if (!elf_i386_allocate_local_ifuncs(ctx, htab)) return false;
  // TLS descriptors follow the PLT's jump slots in .got.plt, and their
  // records follow the jump-slot records in .rel.plt.
  if (htab->elf.relplt_section) htab->tlsdesc_jump_table_size = 4 * htab->next_tlsdesc_index;

  // An unused .got.plt keeps no header unless _GLOBAL_OFFSET_TABLE_ itself
  // is referenced.
  kest_section *gotplt = htab->elf.gotplt_section;
  auto empty = [](const kest_section *s) { return !s || s->size == 0; };
  if (gotplt && gotplt->size == GOT_HEADER_SIZE &&
      !(htab->elf.got_symbol && htab->elf.got_symbol->ref_by_regular_strong) &&
      empty(htab->elf.plt_section) && empty(got) && empty(htab->elf.iplt_section) &&
      empty(htab->elf.igotplt_section))
    gotplt->size = 0;

  bool relocs = false;
  kest_section *relr = nullptr;
  for (kest_section *s = dynobj ? dynobj->sections : nullptr; s; s = s->next) {
    if (!(s->flags & SF_LINKER_CREATED)) continue;
    // Packed relative relocations get their room from .rel.dyn at the
    // end of the link: the section stays, empty until then.
    if (is_named(s, ".relr.dyn")) {
      relr = s;
      continue;
    }
    bool droppable;
    if (is_named(s, ".plt") || is_named(s, ".got") || is_named(s, ".got.plt") ||
        is_named(s, ".iplt") || is_named(s, ".igot.plt") || is_named(s, ".dynbss") ||
        s == htab->dynrelro_section) {
      droppable = !htab->elf.plt_symbol;
    } else if (strncmp(s->name, ".rel", 4) == 0) {
      droppable = true;
      s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      if (droppable) s->flags |= SF_EXCLUDE;
      continue;
    }
    if (strncmp(s->name, ".rel", 4) == 0 && s != htab->elf.relplt_section) relocs = true;
    if (!(s->flags & SF_CONTENTS)) continue;
    s->contents = static_cast<uint8_t *>(kest_zalloc(dynobj, s->size));
    if (!s->contents) return false;
  }
  htab->got_sized = true;
  if (!dynamic) return true;

  if (ctx->build_executable && !elf_add_dynamic_entry(ctx, DT_DEBUG, 0)) return false;
  // .rel.plt may hold only TLS descriptor records, which the loader finds
  // through the same entries as jump slots.
  kest_section *plt = htab->elf.plt_section;
  kest_section *relplt = htab->elf.relplt_section;
  bool plt_relocs = (plt && plt->size) || (relplt && relplt->size);
  if (plt_relocs &&
      (!elf_add_dynamic_entry(ctx, DT_PLTGOT, 0) || !elf_add_dynamic_entry(ctx, DT_PLTRELSZ, 0) ||
       !elf_add_dynamic_entry(ctx, DT_PLTREL, DT_REL) || !elf_add_dynamic_entry(ctx, DT_JMPREL, 0)))
    return false;
  if (relocs) {
    if (!elf_add_dynamic_entry(ctx, DT_REL, 0) || !elf_add_dynamic_entry(ctx, DT_RELSZ, 0) ||
        !elf_add_dynamic_entry(ctx, DT_RELENT, 8))
      return false;
    if ((ctx->dt_flags_value & DF_TEXTREL) && !elf_add_dynamic_entry(ctx, DT_TEXTREL, 0))
      return false;
  }
  if (relr &&
      (!elf_add_dynamic_entry(ctx, DT_RELR, 0) || !elf_add_dynamic_entry(ctx, DT_RELRSZ, 0) ||
       !elf_add_dynamic_entry(ctx, DT_RELRENT, 4)))
    return false;
  return true;
}

bool i386_adjust_dynamic_entry(link_context *ctx, elf_link_entry *h) {
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (h->elf_type == STT_KIV_IFUNC) {
    if (h->plt_ref <= 0) {
      h->plt_ref = -1;
      h->plt_needed = 0;
    }
    return true;
  }
  if (h->elf_type == STT_FUNC || h->plt_needed) {
    if (h->plt_ref <= 0 || elf_symbol_binds_locally(h, ctx, true) ||
        (elf_visibility(h) != STV_DEFAULT && h->root.type == LH_UNDEFWEAK)) {
      // A PC-relative call reaches it directly.
      h->plt_ref = -1;
      h->plt_needed = 0;
    }
    return true;
  }
  // A reference counted for PC-relative access to data needs no PLT entry.
  h->plt_ref = -1;

  // A weak alias lives where its strong definition lives (in the copy,
  // when that one gets one).
  if (elf_link_entry *alias = h->strong_alias) {
    if (alias->root.type != LH_DEFINED && alias->root.type != LH_DEFWEAK) KEST_INTERNAL_ERROR();
    h->root.def_section = alias->root.def_section;
    h->root.def_value = alias->root.def_value;
    h->direct_ref = alias->direct_ref;
    return true;
  }

  if (ctx->build_shared || !h->direct_ref) return true;
  if (ctx->suppress_copy_relocs) {
    h->direct_ref = 0;
    return true;
  }
  // Dynamic relocations in writable sections serve as well as a copy.
  bool readonly = false;
  for (dynreloc_tally *t = i386_entry(h)->dyn_relocs; t && !readonly; t = t->next)
    readonly = goes_to_readonly(t->section);
  if (!readonly) {
    h->direct_ref = 0;
    return true;
  }
  if (h->size == 0) {
    kest_get_error_handler()("dynamic variable `%s' is zero size", h->root.root.string);
    return true;
  }
  if (h->root.type != LH_DEFINED && h->root.type != LH_DEFWEAK) return true;
  kest_section *defining = h->root.def_section;
  // A copy of read-only data stays read-only after relocation, as it is in
  // the library, so that a write through a cast faults there too.
  bool read_only = defining && (defining->flags & SF_READONLY) && htab->dynrelro_section;
  kest_section *dynbss = read_only ? htab->dynrelro_section : htab->dynbss_section;
  if (!dynbss || !htab->relbss_section) KEST_INTERNAL_ERROR();
  if (defining && (defining->flags & SF_ALLOC)) {
    htab->relbss_section->size += 8;
    h->copy_reloc_needed = 1;
  }
  // The copy is aligned as the library aligns it, as far as its address
  // there shows.
  uint32_t power = defining ? defining->align_power : 0;
  while (power > 0 && (h->root.def_value & ((1u << power) - 1)) != 0)
    power--;
  if (dynbss->align_power < power) dynbss->align_power = power;
  uint32_t align = 1u << power;
  dynbss->size = (dynbss->size + align - 1) & ~(align - 1);
  h->root.def_section = dynbss;
  h->root.def_value = dynbss->size;
  dynbss->size += h->size;
  return true;
}

namespace {

const uint8_t plt0_exec[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
const uint8_t plt0_pic[12] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0};
const uint8_t plt_entry_exec[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
const uint8_t plt_entry_pic[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};

uint32_t entry_address(const elf_link_entry *h) {
  return h->root.def_value + elf_section_output_address(h->root.def_section);
}

} // namespace

bool elf_i386_finish_dynamic_symbol(kest *, link_context *ctx, elf_link_entry *h, elf_sym *sym) {
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) return false;
  bool shared = ctx->build_shared;

  bool ifunc = h->elf_type == STT_KIV_IFUNC && h->def_by_regular;
  if (h->plt_ref != -1) {
    // Without .plt (a static link) indirect functions have .iplt, with
    // neither PLT0 nor a header in .igot.plt.
    bool iplt = !htab->elf.plt_section;
    kest_section *plt = iplt ? htab->elf.iplt_section : htab->elf.plt_section;
    kest_section *gotplt = iplt ? htab->elf.igotplt_section : htab->elf.gotplt_section;
    kest_section *relplt = iplt ? htab->elf.reliplt_section : htab->elf.relplt_section;
    if (!plt || !gotplt || !relplt || !plt->contents || !gotplt->contents || !relplt->contents ||
        (h->dynamic_index == -1 && !(ifunc && (h->made_local || ctx->build_executable))))
      KEST_INTERNAL_ERROR();
    uint32_t p = (uint32_t)h->plt_ref;
    uint32_t index = iplt ? p / PLT_ENTRY_SIZE : p / PLT_ENTRY_SIZE - 1;
    uint32_t g = iplt ? index * 4 : (index + 3) * 4;
    if ((uint64_t)p + PLT_ENTRY_SIZE > plt->size || (uint64_t)g + 4 > gotplt->size ||
        (uint64_t)index * 8 + 8 > relplt->size)
      KEST_INTERNAL_ERROR();
    uint8_t *entry = plt->contents + p;
    uint32_t gotplt_address = elf_section_output_address(gotplt);
    uint32_t plt_address = elf_section_output_address(plt);
    memcpy(entry, shared ? plt_entry_pic : plt_entry_exec, PLT_ENTRY_SIZE);
    kest_putl32(shared ? g : gotplt_address + g, entry + 2);
    if (!iplt) {
      kest_putl32(index * 8, entry + 7);
      kest_putl32((uint32_t) - (int32_t)(p + PLT_ENTRY_SIZE), entry + 12);
    }
    // Until the loader binds it, the slot leads back to the entry's push.
    kest_putl32(plt_address + p + 6, gotplt->contents + g);
    kest_putl32(gotplt_address + g, relplt->contents + index * 8);
    uint32_t r_info = ((uint32_t)h->dynamic_index << 8) | R_386_JMP_SLOT;
    if (h->dynamic_index == -1 ||
        (ifunc && (ctx->build_executable || elf_visibility(h) != STV_DEFAULT))) {
      // The loader (or the start-up code) calls the resolver whose address
      // the slot holds and stores its answer there.
      kest_putl32(entry_address(h), gotplt->contents + g);
      r_info = R_386_IRELATIVE;
    }
    kest_putl32(r_info, relplt->contents + index * 8 + 4);
    if (!h->def_by_regular && sym) {
      sym->st_shndx = ELF_SHN_UNDEF;
      // Only an executable's PLT entry can stand for the function's
      // address; in a position-independent output the value would be the
      // library's own, which the loader would take for a definition here.
      if (!h->address_taken || shared) sym->st_value = 0;
    }
  }

  if (h->got_ref != -1 && !gotuse_is_gd(i386_entry(h)->tls_kind) &&
      !gotuse_is_ie(i386_entry(h)->tls_kind)) {
    kest_section *got = htab->elf.got_section;
    kest_section *relgot = htab->elf.relgot_section;
    if (!got || !relgot || !got->contents) KEST_INTERNAL_ERROR();
    uint32_t offset = (uint32_t)h->got_ref & ~1u;
    if ((uint64_t)offset + 4 > got->size) KEST_INTERNAL_ERROR();
    uint32_t r_offset = elf_section_output_address(got) + offset;
    if (ifunc && !shared) {
      // The function's address in an executable is its PLT entry.
      if (!h->address_taken) KEST_INTERNAL_ERROR();
      kest_section *plt = htab->elf.plt_section ? htab->elf.plt_section : htab->elf.iplt_section;
      kest_putl32(elf_section_output_address(plt) + (uint32_t)h->plt_ref, got->contents + offset);
      return true;
    }
    if (ifunc) {
      kest_putl32(0, got->contents + offset);
      elf_append_dynamic_reloc(relgot, r_offset,
                               ((uint32_t)h->dynamic_index << 8) | R_386_GLOB_DAT);
    } else if (h->root.type == LH_UNDEFWEAK && elf_visibility(h) != STV_DEFAULT) {
      // Zero wherever the output is loaded: no relative relocation.
      kest_putl32(0, got->contents + offset);
    } else if (shared && elf_symbol_binds_locally(h, ctx, false)) {
      if (!(h->got_ref & 1)) _kest_report_assertion(__FILE__, __LINE__);
      if (!is_fixed_absolute(h, ctx)) elf_append_dynamic_reloc(relgot, r_offset, R_386_RELATIVE);
    } else if (h->dynamic_index != -1 &&
               (elf_visibility(h) == STV_DEFAULT || h->root.type != LH_UNDEFWEAK)) {
      if (h->got_ref & 1) _kest_report_assertion(__FILE__, __LINE__);
      kest_putl32(0, got->contents + offset);
      elf_append_dynamic_reloc(relgot, r_offset,
                               ((uint32_t)h->dynamic_index << 8) | R_386_GLOB_DAT);
    }
  }

  if (h->copy_reloc_needed) {
    if (h->dynamic_index == -1 || (h->root.type != LH_DEFINED && h->root.type != LH_DEFWEAK) ||
        !htab->relbss_section)
      KEST_INTERNAL_ERROR();
    elf_append_dynamic_reloc(htab->relbss_section, entry_address(h),
                             ((uint32_t)h->dynamic_index << 8) | R_386_COPY);
  }

  // A symbol that only a shared object defines is undefined here; its
  // value there means nothing to the loader (which would take a non-zero
  // one for this executable's definition).
  if (sym && !h->def_by_regular && h->plt_ref == -1 && sym->st_shndx == ELF_SHN_UNDEF)
    sym->st_value = 0;
  if (sym && (strcmp(h->root.root.string, "_DYNAMIC") == 0 || h == htab->elf.got_symbol))
    sym->st_shndx = ELF_SHN_ABS;
  return true;
}

bool elf_i386_finish_dynamic_sections(kest *output, link_context *ctx) {
  i386_link_table *htab = i386_hash_table(ctx);
  if (!htab) return false;
  kest *dynobj = htab->elf.dynobj;
  kest_section *dynamic = dynobj ? kest_section_by_name(dynobj, ".dynamic") : nullptr;
  kest_section *gotplt = htab->elf.gotplt_section;
  kest_section *relplt = htab->elf.relplt_section;
  kest_section *plt = htab->elf.plt_section;
  bool shared = ctx->build_shared;

  if (htab->elf.dynamic_sections_created) {
    if (!dynamic || !htab->elf.got_section) KEST_INTERNAL_ERROR();
    for (uint32_t at = 0; dynamic->contents && at + 8 <= dynamic->size; at += 8) {
      uint8_t *p = dynamic->contents + at;
      uint32_t tag = (uint32_t)kest_getl32(p);
      uint32_t value = (uint32_t)kest_getl32(p + 4);
      uint32_t relplt_size = relplt && !(relplt->flags & SF_EXCLUDE) ? relplt->size : 0;
      switch (tag) {
      case DT_PLTRELSZ:
        value = relplt_size;
        break;
      case DT_PLTGOT:
        value = elf_section_output_address(gotplt);
        break;
      case DT_REL:
        if (relplt_size && value == elf_section_output_address(relplt)) value += relplt_size;
        break;
      case DT_RELSZ:
        value -= relplt_size;
        break;
      case DT_JMPREL:
        value = elf_section_output_address(relplt);
        break;
      default:
        continue;
      }
      kest_putl32(value, p + 4);
    }
  }

  if (plt && plt->size && plt->contents && !(plt->flags & SF_EXCLUDE)) {
    memcpy(plt->contents, shared ? plt0_pic : plt0_exec, 12);
    memset(plt->contents + 12, htab->plt0_pad_byte, 4);
    if (!shared) {
      kest_putl32(elf_section_output_address(gotplt) + 4, plt->contents + 2);
      kest_putl32(elf_section_output_address(gotplt) + 8, plt->contents + 8);
    }
    if (elf_section_data *esd = elf_section_data_of(plt->output_section))
      esd->this_hdr.sh_entsize = 4;
  }
  if (gotplt && !(gotplt->flags & SF_EXCLUDE)) {
    if (gotplt->output_section == &kest_abs_section) {
      kest_get_error_handler()("discarded output section: `%A'", gotplt);
      return false;
    }
    if (gotplt->size && gotplt->contents) {
      kest_putl32(dynamic ? elf_section_output_address(dynamic) : 0, gotplt->contents);
      kest_putl32(0, gotplt->contents + 4);
      kest_putl32(0, gotplt->contents + 8);
    }
    if (elf_section_data *esd = elf_section_data_of(gotplt->output_section))
      esd->this_hdr.sh_entsize = 4;
  }
  kest_section *got = htab->elf.got_section;
  if (got && got->size && !(got->flags & SF_EXCLUDE))
    if (elf_section_data *esd = elf_section_data_of(got->output_section))
      esd->this_hdr.sh_entsize = 4;
  return elf_i386_finish_local_ifuncs(output, ctx, htab);
}

void elf_append_dynamic_reloc(kest_section *section, uint32_t r_offset, uint32_t r_info) {
  // Work done ahead appends its records when its turn comes.
  if (kest_working_ahead()) {
    kest_ahead_keep(section, r_offset, r_info);
    return;
  }
  uint64_t at = 8 * (uint64_t)section->reloc_count;
  KEST_ASSERT(section->contents && at + 8 <= section->size);
  if (!section->contents || at + 8 > section->size) return;
  kest_putl32(r_offset, section->contents + at);
  kest_putl32(r_info, section->contents + at + 4);
  section->reloc_count++;
}

// ---------------------------------------------------------------------------
// Relocation processing.

namespace {

// Reads and writes an in-place addend of `bytes` bytes; pc-relative
// records hold the value relative to the field's end, so the field's size
// is added on reading and taken away again on writing.
uint32_t read_addend(const reloc_howto *howto, const uint8_t *field) {
  switch (kest_reloc_field_bytes(howto)) {
  case 1:
    return howto->is_pc_relative ? (uint32_t)(int32_t)(int8_t)field[0] + 1 : field[0];
  case 2: {
    uint32_t x = kest_getl16(field);
    return howto->is_pc_relative ? (uint32_t)(int32_t)(int16_t)x + 2 : x;
  }
  case 4: {
    uint32_t x = (uint32_t)kest_getl32(field);
    return howto->is_pc_relative ? x + 4 : x;
  }
  }
  KEST_INTERNAL_ERROR();
}

void write_addend(const reloc_howto *howto, uint8_t *field, uint32_t addend) {
  switch (kest_reloc_field_bytes(howto)) {
  case 1:
    field[0] = (uint8_t)(howto->is_pc_relative ? addend - 1 : addend);
    return;
  case 2:
    kest_putl16(howto->is_pc_relative ? addend - 2 : addend, field);
    return;
  case 4:
    kest_putl32(howto->is_pc_relative ? addend - 4 : addend, field);
    return;
  }
  KEST_INTERNAL_ERROR();
}

// The GOT base: the output address of .got.plt.
uint32_t got_base(const i386_link_table *htab) {
  return elf_section_output_address(htab->elf.gotplt_section);
}

bool is_debug_section(const kest_section *section) {
  return (section->flags & SF_DEBUG) != 0;
}

// Removes relocation `index` of a relocatable link's debugging section:
// the later records move down, and the input's and the output's relocation
// headers lose one record each.
void remove_relocation(kest_section *section, elf_internal_rela *relocs, uint32_t index) {
  memmove(&relocs[index], &relocs[index + 1],
          (section->reloc_count - index - 1) * sizeof(elf_internal_rela));
  section->reloc_count--;
  elf_section_data *data = elf_section_data_of(section);
  if (data && data->rel.hdr && data->rel.hdr->sh_size >= ELF32_SIZEOF_REL)
    data->rel.hdr->sh_size -= ELF32_SIZEOF_REL;
  if (data && data->rel.count) data->rel.count--;
  elf_section_data *out =
      section->output_section ? elf_section_data_of(section->output_section) : nullptr;
  if (out && out->rel.hdr && out->rel.hdr->sh_size >= ELF32_SIZEOF_REL)
    out->rel.hdr->sh_size -= ELF32_SIZEOF_REL;
}

// Whether the output relocation section of a debugging section holds more
// than one record, so that one can be dropped.
bool output_reloc_section_has_several(const kest_section *section) {
  const kest_section *out = section->output_section;
  if (!out) return false;
  const elf_section_data *data = elf_section_data_of(out);
  if (data && data->rel.hdr) return data->rel.hdr->sh_size > ELF32_SIZEOF_REL;
  return out->reloc_count > 1;
}

// The no-base-register form of a GOT load (ModRM mod 00, r/m 101) names
// the GOT entry by its absolute address.
bool got_load_without_base(const uint8_t *contents, uint32_t offset) {
  return offset >= 1 && (contents[offset - 1] & 0xc7) == 0x05;
}

// `mov foo@GOT(%reg), %reg2` (8b, ModRM with a base register) can load the
// address directly: `lea foo@GOTOFF(%reg), %reg2`.
bool can_relax_got_load(const uint8_t *contents, uint32_t offset) {
  if (offset < 2) return false;
  uint8_t modrm = contents[offset - 1];
  return contents[offset - 2] == 0x8b && (modrm & 0xc0) == 0x80 && (modrm & 0x07) != 0x04;
}

// The offset of a thread-local address inside the module's block.
uint32_t dtpoff(const i386_link_table *htab, uint32_t address) {
  const kest_section *tls = htab->elf.tls_section;
  return tls ? address - tls->address : address;
}

// How far below the thread pointer a thread-local address of the
// executable lies (its block ends at the thread pointer).
uint32_t tpoff(const i386_link_table *htab, uint32_t address) {
  const kest_section *tls = htab->elf.tls_section;
  if (!tls) return 0;
  return htab->elf.tls_size + tls->address - address;
}

// What became of a thread-local relocation: done (the code or GOT holds
// everything), to be applied with the value computed, or failed.
enum tls_outcome { TLS_DONE, TLS_APPLY, TLS_FAILED };

struct tls_site {
  link_context *ctx;
  i386_link_table *htab;
  kest *input;
  kest_section *section;
  uint8_t *contents;
  const elf_shdr *symtab_hdr;
  const elf_internal_rela *rel;
  const elf_internal_rela *relend;
  elf_link_entry *h; // none for a local symbol
  uint32_t r_symndx;
  const char *symbol_name; // for reports
  uint32_t value;          // S on entry; V when the outcome is TLS_APPLY
  bool resolved;           // S is a link-time address
  bool skip_next;          // the following relocation (the call) is consumed
};

// Whether a thread-local relocation's symbol is a thread-local variable:
// one of that type in a thread-local section, or the section symbol of
// such a section. An undefined symbol is reported elsewhere, unless its
// references call it a function: the access models are not applied to
// functions, so no GOT entry was sized for it.
bool is_thread_local(const elf_link_entry *h, const elf_sym *sym, const kest_section *sec) {
  if (h) {
    if (h->root.type != LH_DEFINED && h->root.type != LH_DEFWEAK)
      return h->elf_type != STT_FUNC && h->elf_type != STT_KIV_IFUNC;
    sec = h->root.def_section;
    if (h->elf_type != STT_TLS) return false;
  } else if (!sym) {
    return true;
  } else if (ELF32_ST_TYPE(sym->st_info) != STT_TLS && ELF32_ST_TYPE(sym->st_info) != STT_SECTION) {
    return false;
  }
  return !sec || kest_is_abs_section(sec) || (sec->flags & SF_TLS);
}

// The section's dynamic relocation section, which the scan sized.
kest_section *dynamic_reloc_section(kest_section *section) {
  elf_section_data *data = elf_section_data_of(section);
  kest_section *sreloc = data ? data->dyn_reloc_section : nullptr;
  if (!sreloc || !sreloc->contents) KEST_INTERNAL_ERROR();
  return sreloc;
}

// The dynamic relocation section for a thread-local field that the loader
// must adjust, or none (reported) when the field lies in a section that is
// not loaded, such as debugging information: the loader never sees it.
kest_section *tls_dynamic_reloc_section(const tls_site *site, uint32_t type) {
  if (site->section->flags & SF_ALLOC) return dynamic_reloc_section(site->section);
  kest_get_error_handler()("%B(%A+0x%lx): %s relocation against `%s' in a section that is not "
                           "loaded needs a dynamic relocation; it cannot be used in a shared "
                           "object",
                           site->input, site->section, (unsigned long)site->rel->r_offset,
                           i386_howto_lookup(type)->name, site->symbol_name);
  kest_set_error(KERR_BAD_VALUE);
  return nullptr;
}

// The dynamic symbol number of TLS dynamic relocations: 0 for what the
// loader finds in the module itself.
uint32_t tls_dynamic_symbol(const elf_link_entry *h) {
  return h && h->dynamic_index != -1 ? (uint32_t)h->dynamic_index : 0;
}

// The general-dynamic, descriptor and initial-exec accesses.
tls_outcome relocate_tls_got_access(tls_site *site, uint32_t type) {
  i386_link_table *htab = site->htab;
  elf_link_entry *h = site->h;
  uint8_t *contents = site->contents;
  uint32_t o = site->rel->r_offset;
  i386_input_locals *locals = h ? nullptr : i386_local_data(htab, site->input, false);
  uint8_t kind = h ? i386_entry(h)->tls_kind
                   : (locals && site->r_symndx < locals->count ? locals->tls_kinds[site->r_symndx]
                                                               : GOTUSE_NONE);
  if (kind == GOTUSE_TP_OFFSET) kind = GOTUSE_TP_OFFSET_NEG;
  uint32_t to = type;
  if (!elf_i386_check_tls_transition(site->ctx, site->input, site->section, contents,
                                     site->symtab_hdr, &to, kind, site->rel, site->relend, h,
                                     site->r_symndx))
    return TLS_FAILED;

  if (to == R_386_TLS_LE_32) {
    KEST_ASSERT(site->resolved);
    uint32_t tp_offset = tpoff(htab, site->value);
    switch (type) {
    case R_386_TLS_GD: {
      // movl %gs:0, %eax; subl $tpoff, %eax
      static const uint8_t local_exec[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x81, 0xe8, 0, 0, 0, 0};
      uint32_t at = contents[o - 2] == 0x04 ? o - 3 : o - 2;
      memcpy(contents + at, local_exec, sizeof local_exec);
      kest_putl32(tp_offset, contents + at + 8);
      site->skip_next = true;
      break;
    }
    case R_386_TLS_GOTDESC:
      // leal x@tlsdesc(%ebx), %reg becomes leal -tpoff, %reg.
      contents[o - 1] ^= 0x86;
      kest_putl32(0 - tp_offset, contents + o);
      break;
    case R_386_TLS_DESC_CALL:
      contents[o] = 0x66; // xchg %ax, %ax
      contents[o + 1] = 0x90;
      break;
    case R_386_TLS_IE:
      if (contents[o - 1] == 0xa1) {
        contents[o - 1] = 0xb8; // movl $imm, %eax
      } else {
        uint8_t reg = (contents[o - 1] >> 3) & 7;
        if (contents[o - 2] == 0x03) { // addl $imm, %reg
          contents[o - 2] = 0x81;
          contents[o - 1] = 0xc0 | reg;
        } else if (contents[o - 2] == 0x8b) { // movl $imm, %reg
          contents[o - 2] = 0xc7;
          contents[o - 1] = 0xc0 | reg;
        } else {
          _kest_report_assertion(__FILE__, __LINE__);
        }
      }
      kest_putl32(0 - tp_offset, contents + o);
      break;
    case R_386_TLS_GOTIE:
    case R_386_TLS_IE_32: {
      uint8_t reg = (contents[o - 1] >> 3) & 7;
      switch (contents[o - 2]) {
      case 0x8b: // movl $imm, %reg
        contents[o - 2] = 0xc7;
        contents[o - 1] = 0xc0 | reg;
        break;
      case 0x2b: // subl $imm, %reg
        contents[o - 2] = 0x81;
        contents[o - 1] = 0xe8 | reg;
        break;
      case 0x03: // addl $imm, %reg
        contents[o - 2] = 0x81;
        contents[o - 1] = 0xc0 | reg;
        break;
      default:
        _kest_report_assertion(__FILE__, __LINE__);
      }
      kest_putl32(type == R_386_TLS_GOTIE ? 0 - tp_offset : tp_offset, contents + o);
      break;
    }
    }
    return TLS_DONE;
  }

  kest_section *got = htab->elf.got_section;
  if (!got) KEST_INTERNAL_ERROR();
  int32_t *offset_slot;
  int32_t descriptor;
  if (h) {
    offset_slot = &h->got_ref;
    descriptor = i386_entry(h)->tlsdesc_got;
  } else {
    if (!locals || site->r_symndx >= locals->count) KEST_INTERNAL_ERROR();
    offset_slot = &locals->got_refs[site->r_symndx];
    descriptor = locals->tlsdesc_got[site->r_symndx];
  }
  uint32_t off = (uint32_t)*offset_slot;
  uint32_t n = tls_dynamic_symbol(h);
  uint32_t S = site->value;
  if (off & 1) {
    off &= ~1u;
  } else {
    // First use: the GOT words and their dynamic relocations.
    kest_section *relgot = htab->elf.relgot_section;
    if (!relgot) KEST_INTERNAL_ERROR();
    if (n == 0) KEST_ASSERT(site->resolved);
    if (is_descriptor_kind(kind)) {
      kest_section *gotplt = htab->elf.gotplt_section;
      kest_section *relplt = htab->elf.relplt_section;
      uint32_t pair = htab->tlsdesc_jump_table_size + (uint32_t)descriptor;
      bool fits = gotplt && relplt && gotplt->contents && relplt->contents &&
                  (uint64_t)pair + 8 <= gotplt->size &&
                  8 * (uint64_t)htab->next_tlsdesc_index + 8 <= relplt->size;
      KEST_ASSERT(fits);
      if (fits) {
        uint8_t *record = relplt->contents + 8 * htab->next_tlsdesc_index++;
        kest_putl32(got_base(htab) + pair, record);
        kest_putl32(n << 8 | R_386_TLS_DESC, record + 4);
        kest_putl32(n ? 0 : dtpoff(htab, S), gotplt->contents + pair + 4);
      }
    }
    if (kind != GOTUSE_DESCRIPTOR) {
      if (!got->contents ||
          (uint64_t)off + (kind == GOTUSE_TP_OFFSET_BOTH || is_pair_kind(kind) ? 8 : 4) > got->size)
        KEST_INTERNAL_ERROR();
      uint32_t address = elf_section_output_address(got) + off;
      uint32_t word;
      uint32_t dynamic_type;
      if (is_pair_kind(kind)) {
        word = 0;
        dynamic_type = R_386_TLS_DTPMOD32;
      } else if (kind == GOTUSE_TP_OFFSET_POS) {
        word = n ? 0 : dtpoff(htab, S);
        dynamic_type = R_386_TLS_TPOFF;
      } else {
        word = n ? 0 : 0 - dtpoff(htab, S);
        dynamic_type = R_386_TLS_TPOFF32;
      }
      kest_putl32(word, got->contents + off);
      elf_append_dynamic_reloc(relgot, address, n << 8 | dynamic_type);
      if (is_pair_kind(kind)) {
        kest_putl32(n ? 0 : dtpoff(htab, S), got->contents + off + 4);
        if (n) elf_append_dynamic_reloc(relgot, address + 4, n << 8 | R_386_TLS_DTPOFF32);
      } else if (kind == GOTUSE_TP_OFFSET_BOTH) {
        kest_putl32(n ? 0 : dtpoff(htab, S), got->contents + off + 4);
        elf_append_dynamic_reloc(relgot, address + 4, n << 8 | R_386_TLS_TPOFF);
      }
    }
    *offset_slot |= 1;
  }
  if (off >= 0xfffffffe && !is_descriptor_kind(kind)) KEST_INTERNAL_ERROR();
  uint32_t got_offset = elf_section_output_address(got) + off - got_base(htab);

  if (to == R_386_TLS_GOTDESC || to == R_386_TLS_DESC_CALL) {
    site->value = htab->tlsdesc_jump_table_size + (uint32_t)descriptor;
    return TLS_APPLY;
  }
  if (to == type) {
    // The field of R_386_TLS_IE is the GOT entry's absolute address.
    if (type == R_386_TLS_IE && site->ctx->build_shared) {
      kest_section *sreloc = tls_dynamic_reloc_section(site, type);
      if (!sreloc) return TLS_FAILED;
      elf_append_dynamic_reloc(sreloc, elf_section_output_address(site->section) + o,
                               R_386_RELATIVE);
    }
    site->value = got_offset;
    if (kind == GOTUSE_TP_OFFSET_BOTH && (type == R_386_TLS_IE || type == R_386_TLS_GOTIE))
      site->value += 4;
    if (type == R_386_TLS_IE) site->value += got_base(htab);
    return TLS_APPLY;
  }
  // A transition to initial exec.
  switch (type) {
  case R_386_TLS_GD: {
    // movl %gs:0, %eax; subl x@gotntpoff(%reg), %eax (addl for the
    // positive form).
    uint8_t initial_exec[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x2b, 0x80, 0, 0, 0, 0};
    bool index_form = contents[o - 2] == 0x04;
    uint8_t reg = index_form ? (contents[o - 1] >> 3) & 7 : contents[o - 1] & 7;
    initial_exec[7] = 0x80 | reg;
    if (kind == GOTUSE_TP_OFFSET_POS) initial_exec[6] = 0x03;
    kest_putl32(got_offset, initial_exec + 8);
    memcpy(contents + (index_form ? o - 3 : o - 2), initial_exec, sizeof initial_exec);
    site->skip_next = true;
    return TLS_DONE;
  }
  case R_386_TLS_GOTDESC:
    // leal becomes movl of the GOT word.
    contents[o - 2] = 0x8b;
    kest_putl32(kind == GOTUSE_TP_OFFSET_BOTH ? got_offset + 4 : got_offset, contents + o);
    return TLS_DONE;
  case R_386_TLS_DESC_CALL:
    if (kind == GOTUSE_TP_OFFSET_NEG) {
      contents[o] = 0xf7; // negl %eax
      contents[o + 1] = 0xd8;
    } else {
      contents[o] = 0x66;
      contents[o + 1] = 0x90;
    }
    return TLS_DONE;
  }
  _kest_report_assertion(__FILE__, __LINE__);
  return TLS_APPLY;
}

// The local-dynamic module lookup.
tls_outcome relocate_tls_module(tls_site *site) {
  i386_link_table *htab = site->htab;
  uint32_t to = R_386_TLS_LDM;
  if (!elf_i386_check_tls_transition(site->ctx, site->input, site->section, site->contents,
                                     site->symtab_hdr, &to, GOTUSE_NONE, site->rel, site->relend,
                                     site->h, site->r_symndx))
    return TLS_FAILED;
  if (to != R_386_TLS_LDM) {
    KEST_ASSERT(to == R_386_TLS_LE_32);
    // movl %gs:0, %eax; nop; leal 0(%esi,%eiz,1), %esi. After the
    // indirect call, one byte longer: movl %gs:0, %eax; leal 0(%esi), %esi.
    static const uint8_t local_exec[11] = {0x65, 0xa1, 0, 0, 0, 0, 0x90, 0x8d, 0x74, 0x26, 0};
    static const uint8_t local_exec_indirect[12] = {0x65, 0xa1, 0, 0, 0, 0, 0x8d, 0xb6, 0, 0, 0, 0};
    uint8_t *at = site->contents + site->rel->r_offset - 2;
    if (at[6] == 0xff)
      memcpy(at, local_exec_indirect, sizeof local_exec_indirect);
    else
      memcpy(at, local_exec, sizeof local_exec);
    site->skip_next = true;
    return TLS_DONE;
  }
  kest_section *got = htab->elf.got_section;
  if (!got || htab->tls_module_got < 0) KEST_INTERNAL_ERROR();
  uint32_t off = (uint32_t)htab->tls_module_got & ~1u;
  if (!(htab->tls_module_got & 1)) {
    kest_section *relgot = htab->elf.relgot_section;
    if (!relgot || !got->contents || (uint64_t)off + 8 > got->size) KEST_INTERNAL_ERROR();
    kest_putl32(0, got->contents + off);
    kest_putl32(0, got->contents + off + 4);
    elf_append_dynamic_reloc(relgot, elf_section_output_address(got) + off, R_386_TLS_DTPMOD32);
    htab->tls_module_got |= 1;
  }
  site->value = elf_section_output_address(got) + off - got_base(htab);
  return TLS_APPLY;
}

// Offsets from the thread pointer (local exec) and inside the module's
// block (local dynamic).
tls_outcome relocate_tls_offset(tls_site *site, uint32_t type) {
  i386_link_table *htab = site->htab;
  link_context *ctx = site->ctx;
  uint32_t S = site->value;
  if (type == R_386_TLS_LDO_32) {
    // Local dynamic in an executable became local exec: code takes the
    // offset from the thread pointer; debugging information keeps the
    // offset inside the block.
    site->value = ctx->build_executable && (site->section->flags & SF_CODE) ? 0 - tpoff(htab, S)
                                                                            : dtpoff(htab, S);
    return TLS_APPLY;
  }
  if (ctx->build_executable) {
    site->value = type == R_386_TLS_LE_32 ? tpoff(htab, S) : 0 - tpoff(htab, S);
    return TLS_APPLY;
  }
  // A library learns its offset from the thread pointer when it is
  // loaded.
  kest_section *sreloc = tls_dynamic_reloc_section(site, type);
  if (!sreloc) return TLS_FAILED;
  uint32_t n = tls_dynamic_symbol(site->h);
  elf_append_dynamic_reloc(sreloc, elf_section_output_address(site->section) + site->rel->r_offset,
                           n << 8 |
                               (type == R_386_TLS_LE_32 ? R_386_TLS_TPOFF32 : R_386_TLS_TPOFF));
  if (n) return TLS_DONE;
  site->value = type == R_386_TLS_LE ? dtpoff(htab, S) : 0 - dtpoff(htab, S);
  return TLS_APPLY;
}

bool undefined_is_error(const link_context *ctx, const elf_link_entry *h) {
  return ctx->undefined_in_objects == REPORT_ERROR || ctx->undefined_in_objects == REPORT_UNSET ||
         elf_visibility(h) != STV_DEFAULT;
}

const char *visibility_word(const elf_link_entry *h) {
  switch (elf_visibility(h)) {
  case STV_HIDDEN:
    return "hidden symbol";
  case STV_INTERNAL:
    return "internal symbol";
  case STV_PROTECTED:
    return "protected symbol";
  }
  return "symbol";
}

} // namespace

int elf_i386_relocate_section(kest *, link_context *ctx, kest *input, kest_section *section,
                              uint8_t *contents, elf_internal_rela *relocs,
                              const elf_sym *local_syms, kest_section **local_sections) {
  KEST_ASSERT(is_i386_input(input));
  // Any ELF table of an i386 link will do for what needs no GOT; the GOT
  // and the local GOT entries live only in tables made by
  // i386_link_table_create.
  elf_link_table *etab = elf_hash_table(ctx);
  if (!etab || etab->target_id != I386_ELF_DATA || !is_i386_input(input)) {
    kest_set_error(KERR_WRONG_FORMAT);
    return 0;
  }
  i386_link_table *htab = i386_hash_table(ctx);
  elf_file_data *tdata = elf_tdata(input);
  const elf_shdr *symtab_hdr = &tdata->symtab_hdr;
  uint32_t symbol_count = symtab_count(tdata);
  uint32_t local_count = symtab_hdr->sh_info;
  bool relocatable = ctx->emit_relocatable;
  bool shared = ctx->build_shared;
  const link_callbacks *callbacks = ctx->callback_table;
  i386_input_locals *locals = nullptr;
  elf_sym local_buffer;
  const elf_internal_rela *relend = relocs + section->reloc_count;
  // _TLS_MODULE_BASE_ stands for the end of an executable's block, where
  // the thread pointer points.
  if (ctx->build_executable && htab && htab->tls_module_base &&
      htab->tls_module_base->root.def_value != etab->tls_size) {
    if (kest_working_ahead()) return kest_give_up(true);
    htab->tls_module_base->root.def_value = etab->tls_size;
  }

  for (uint32_t i = 0; i < section->reloc_count; i++) {
    elf_internal_rela *rel = &relocs[i];
    uint32_t type = ELF32_R_TYPE(rel->r_info);
    uint32_t r_symndx = ELF32_R_SYM(rel->r_info);
    uint32_t offset = rel->r_offset;

    // 1. The record.
    if (type == R_386_KIV_VTINHERIT || type == R_386_KIV_VTENTRY) continue;
    const reloc_howto *howto = i386_howto_lookup(type);
    if (!howto || !howto->name) {
      kest_get_error_handler()("%B: unrecognized relocation (0x%x) in section `%A'", input, section,
                               (unsigned)type);
      kest_set_error(KERR_BAD_VALUE);
      return 0;
    }
    // The field must lie inside the section before anything reads or
    // writes it (R_386_NONE and R_386_TLS_DESC_CALL touch nothing).
    bool touches_field = howto->bit_size != 0;
    if (touches_field && !kest_reloc_offset_in_range(howto, section, offset)) {
      kest_get_error_handler()("%B: relocation at offset 0x%lx lies outside section `%A'", input,
                               section, (unsigned long)offset);
      kest_set_error(KERR_BAD_VALUE);
      return 0;
    }
    if (r_symndx != 0 && r_symndx >= symbol_count) {
      kest_get_error_handler()("%B: bad symbol index: %d", input, (int)r_symndx);
      kest_set_error(KERR_BAD_VALUE);
      return 0;
    }

    // 2-4. The symbol and its value S.
    elf_link_entry *h = nullptr;
    const elf_sym *sym = nullptr;
    kest_section *sec = nullptr;
    uint32_t relocation = 0;
    bool unresolved = false;
    // Names are only needed for reports.
    auto symbol_name = [&]() -> const char * {
      if (h) return h->root.root.string;
      return sym ? elf_symbol_name(input, symtab_hdr, sym, sec) : "";
    };

    if (r_symndx < local_count) {
      if (local_syms)
        sym = &local_syms[r_symndx];
      else if (htab)
        sym = cached_local_symbol(htab, input, r_symndx);
      else
        sym = elf_read_elf_symbols(input, symtab_hdr, 1, r_symndx, &local_buffer);
      if (!sym) return 0;
      sec = local_sections ? local_sections[r_symndx] : elf_symbol_section(input, sym);
      relocation = elf_section_output_address(sec) + sym->st_value;
      if (!relocatable && sec && sec->info_kind == SEC_INFO_MERGE &&
          ELF32_ST_TYPE(sym->st_info) != STT_SECTION) {
        kest_section *holder = sec;
        uint32_t value = elf_merged_value(ctx->output_file, &holder, sym->st_value);
        relocation = elf_section_output_address(holder) + value;
      }

      if (ELF32_ST_TYPE(sym->st_info) == STT_SECTION && sec && touches_field &&
          ((sec->flags & SF_MERGE) || (relocatable && sec->output_offset != 0))) {
        if (relocatable) {
          uint32_t addend = read_addend(howto, contents + offset);
          write_addend(howto, contents + offset, addend + sec->output_offset);
        } else if (sec->info_kind == SEC_INFO_MERGE) {
          // The addend selects an entry of the section: it moves with it.
          kest_section *holder = sec;
          uint32_t addend = read_addend(howto, contents + offset);
          uint32_t value = elf_merged_value(ctx->output_file, &holder, sym->st_value + addend);
          write_addend(howto, contents + offset,
                       value - relocation + elf_section_output_address(holder));
        }
        // A mergeable section that was not merged keeps its layout: the
        // addend stays what it is.
      }
      // A local indirect function is served by its entry from here on.
      if (!relocatable && ELF32_ST_TYPE(sym->st_info) == STT_KIV_IFUNC) {
        if (kest_working_ahead()) return kest_give_up();
        h = htab ? i386_local_ifunc_entry(htab, input, rel, false) : nullptr;
        if (!h) KEST_INTERNAL_ERROR();
        h->root.def_section = sec;
        h->root.def_value = sym->st_value;
      }
    } else {
      h = elf_global_entry(input, r_symndx);
      if (!h) {
        elf_input_link_data *data = elf_link_data(input);
        if (!data || !data->sym_hashes) {
          kest_set_error(KERR_WRONG_FORMAT);
          return 0;
        }
        kest_get_error_handler()("%B(%A+0x%lx): reloc against symbol index %d without an entry",
                                 input, section, (unsigned long)offset, (int)r_symndx);
        kest_set_error(KERR_BAD_VALUE);
        return 0;
      }
      h = elf_real_entry(h);
      switch (h->root.type) {
      case LH_DEFINED:
      case LH_DEFWEAK:
        sec = h->root.def_section;
        if (sec && kest_is_abs_section(sec)) {
          relocation = h->root.def_value;
        } else if (sec && sec->output_section) {
          relocation = h->root.def_value + elf_section_output_address(sec);
        } else {
          unresolved = true;
        }
        break;
      case LH_UNDEFWEAK:
        break;
      default:
        if (ctx->undefined_in_objects == REPORT_IGNORE && elf_visibility(h) == STV_DEFAULT) break;
        if (!relocatable && kest_working_ahead()) return kest_give_up();
        if (!relocatable && !callbacks->undefined_symbol(ctx, symbol_name(), input, section, offset,
                                                         undefined_is_error(ctx, h)))
          return 0;
        break;
      }
    }

    // 5. A reference into a discarded section.
    if (sec && elf_discarded_section(sec)) {
      // The editor drops the frame entries of removed code; a frame section
      // too damaged to edit is copied as it is, and an entry of it that
      // points at removed code would point nowhere.
      if (!relocatable && section->info_kind == SEC_INFO_NONE &&
          std::strcmp(section->name, ".eh_frame") == 0) {
        kest_get_error_handler()("%B(%A+0x%lx): the frame entry refers to the removed section "
                                 "`%s'; the damaged .eh_frame cannot be copied as it is",
                                 input, section, (unsigned long)offset, sec->name);
        kest_set_error(KERR_BAD_VALUE);
        return 0;
      }
      if (relocatable && is_debug_section(section) && output_reloc_section_has_several(section)) {
        remove_relocation(section, relocs, i);
        i--;
        continue;
      }
      if (touches_field) kest_clear_contents(howto, input, contents + offset);
      rel->r_info = 0;
      rel->r_addend = 0;
      continue;
    }

    // 6. A relocatable link keeps the relocation for the output.
    if (relocatable) continue;

    // 7. Indirect functions.
    if (h && h->elf_type == STT_KIV_IFUNC && h->def_by_regular) {
      if (kest_working_ahead()) return kest_give_up();
      if (!elf_i386_relocate_ifunc(ctx, input, section, contents, rel, h, symbol_name(),
                                   relocation))
        return 0;
      continue;
    }

    // 8. The value, by type.
    bool uses_got =
        type == R_386_GOT32 || type == R_386_GOT32X || type == R_386_GOTOFF || type == R_386_GOTPC;
    if (uses_got && (!htab || !htab->elf.gotplt_section || !htab->got_sized)) {
      kest_get_error_handler()(
          "%B(%A+0x%lx): %s relocation against `%s' needs a GOT, which the link did not set up",
          input, section, (unsigned long)offset, howto->name, symbol_name());
      kest_set_error(KERR_BAD_VALUE);
      return 0;
    }
    switch (type) {
    case R_386_32:
    case R_386_PC32: {
      if (!(section->flags & SF_ALLOC)) break;
      bool dynamic;
      if (shared)
        dynamic = (!h || elf_visibility(h) == STV_DEFAULT || h->root.type != LH_UNDEFWEAK) &&
                  (type == R_386_32 || !elf_symbol_binds_locally(h, ctx, true));
      else
        dynamic = h && h->dynamic_index != -1 && !h->direct_ref &&
                  ((h->def_by_shared && !h->def_by_regular) || h->root.type == LH_UNDEFWEAK ||
                   h->root.type == LH_UNDEFINED);
      // --- edited exception frames ---
      // Their entries move.  A dropped entry (-1) needs no dynamic record;
      // a field the editor rewrites as pc-relative (-2) takes the
      // link-time value and no record either.
      int64_t moved = offset;
      if (section->info_kind == SEC_INFO_EH_FRAME) moved = eh_frame_section_offset(section, offset);
      if (moved < 0) dynamic = false;
      // The editor adjusts the pc-relative fields it moves, which an addend
      // left to the loader must not get: a definition in the output
      // answers them at link time.
      if (dynamic && section->info_kind == SEC_INFO_EH_FRAME && type == R_386_PC32 && h &&
          h->def_by_regular)
        dynamic = false;
      if (dynamic && shared && type == R_386_32 && is_fixed_absolute(h, ctx)) dynamic = false;
      // --- end edited exception frames ---
      if (dynamic && shared) {
        elf_section_data *data = elf_section_data_of(section);
        kest_section *sreloc = data ? data->dyn_reloc_section : nullptr;
        if (!sreloc || !sreloc->contents) KEST_INTERNAL_ERROR();
        uint32_t where = elf_section_output_address(section) + (uint32_t)moved;
        bool symbolic = h && h->dynamic_index != -1 &&
                        (type == R_386_PC32 || !elf_symbol_binds_locally(h, ctx, false));
        if (symbolic) {
          // The loader computes the value; the addend stays in the field.
          elf_append_dynamic_reloc(sreloc, where, ((uint32_t)h->dynamic_index << 8) | type);
          continue;
        }
        // The link-time address is stored; the loader adds the load
        // address.
        elf_append_dynamic_reloc(sreloc, where, R_386_RELATIVE);
        unresolved = false;
        break;
      }
      if (dynamic) {
        // The loader computes the value; the addend stays in the field.
        elf_section_data *data = elf_section_data_of(section);
        kest_section *sreloc = data ? data->dyn_reloc_section : nullptr;
        if (!sreloc || !sreloc->contents) KEST_INTERNAL_ERROR();
        elf_append_dynamic_reloc(sreloc, elf_section_output_address(section) + (uint32_t)moved,
                                 ((uint32_t)h->dynamic_index << 8) | type);
        continue;
      }
      break;
    }

    case R_386_GOT32:
    case R_386_GOT32X: {
      kest_section *got = htab->elf.got_section;
      if (!got) KEST_INTERNAL_ERROR();
      uint32_t got_offset;
      if (h) {
        got_offset = (uint32_t)h->got_ref;
        if (got_offset >= 0xfffffffe) KEST_INTERNAL_ERROR();
        bool loader_fills = etab->dynamic_sections_created && h->dynamic_index != -1 &&
                            (elf_visibility(h) == STV_DEFAULT || h->root.type != LH_UNDEFWEAK) &&
                            !(shared && elf_symbol_binds_locally(h, ctx, false));
        if (loader_fills) {
          // The loader fills the entry through its GLOB_DAT relocation.
          got_offset &= ~1u;
          if (!(h->def_by_regular && elf_symbol_binds_locally(h, ctx, false))) unresolved = false;
        } else if (got_offset & 1) {
          got_offset &= ~1u;
        } else {
          // The first reference fills the entry.
          if (kest_working_ahead()) return kest_give_up();
          if (!got->contents || (uint64_t)got_offset + 4 > got->size) KEST_INTERNAL_ERROR();
          kest_putl32(relocation, got->contents + got_offset);
          h->got_ref |= 1;
        }
      } else {
        if (!locals) locals = i386_local_data(htab, input, false);
        if (!locals || r_symndx >= locals->count) KEST_INTERNAL_ERROR();
        got_offset = (uint32_t)locals->got_refs[r_symndx];
        if (got_offset >= 0xfffffffe) KEST_INTERNAL_ERROR();
        if (got_offset & 1) {
          got_offset &= ~1u;
        } else {
          if (kest_working_ahead()) return kest_give_up();
          if (!got->contents || (uint64_t)got_offset + 4 > got->size) KEST_INTERNAL_ERROR();
          kest_putl32(relocation, got->contents + got_offset);
          if (shared)
            elf_append_dynamic_reloc(htab->elf.relgot_section,
                                     elf_section_output_address(got) + got_offset, R_386_RELATIVE);
          locals->got_refs[r_symndx] |= 1;
        }
      }
      uint32_t entry_address = elf_section_output_address(got) + got_offset;
      if (type == R_386_GOT32X && got_load_without_base(contents, offset)) {
        relocation = entry_address;
      } else if (type == R_386_GOT32X && (!shared || ctx->build_executable) && !unresolved &&
                 can_relax_got_load(contents, offset) &&
                 (!h || (h->def_by_regular && elf_symbol_binds_locally(h, ctx, false))) &&
                 !(sec && kest_is_abs_section(sec))) {
        // The address is known at link time, or relative to the GOT in a
        // position-independent executable: load it without the GOT.
        contents[offset - 2] = 0x8d;
        relocation -= got_base(htab);
      } else {
        relocation = entry_address - got_base(htab);
      }
      break;
    }

    case R_386_GOTOFF:
      if (shared && h) {
        if (!h->def_by_regular) {
          kest_get_error_handler()("%B: relocation R_386_GOTOFF against undefined %s `%s' can not "
                                   "be used when making a shared object",
                                   input, visibility_word(h), symbol_name());
          kest_set_error(KERR_BAD_VALUE);
          return 0;
        }
        if (!ctx->build_executable && h->elf_type == STT_FUNC &&
            elf_visibility(h) == STV_PROTECTED) {
          kest_get_error_handler()("%B: relocation R_386_GOTOFF against protected function `%s' "
                                   "can not be used when making a shared object",
                                   input, symbol_name());
          kest_set_error(KERR_BAD_VALUE);
          return 0;
        }
      }
      relocation -= got_base(htab);
      break;

    case R_386_GOTPC:
      relocation = got_base(htab);
      unresolved = false;
      break;

    case R_386_PLT32:
      if (h && h->plt_ref != -1 && etab->plt_section) {
        relocation = elf_section_output_address(etab->plt_section) + (uint32_t)h->plt_ref;
        unresolved = false;
      }
      break;

    case R_386_TLS_IE:
    case R_386_TLS_GOTIE:
    case R_386_TLS_GD:
    case R_386_TLS_IE_32:
    case R_386_TLS_GOTDESC:
    case R_386_TLS_DESC_CALL:
    case R_386_TLS_LE:
    case R_386_TLS_LE_32:
    case R_386_TLS_LDM:
    case R_386_TLS_LDO_32: {
      // Transitions rewrite code around the field and fill GOT entries.
      if (kest_working_ahead()) return kest_give_up();
      if (!htab) KEST_INTERNAL_ERROR();
      if (type != R_386_TLS_LDM && !is_thread_local(h, sym, sec)) {
        kest_get_error_handler()("%B(%A+0x%lx): %s relocation against `%s', which is not "
                                 "thread-local",
                                 input, section, (unsigned long)offset, howto->name, symbol_name());
        kest_set_error(KERR_BAD_VALUE);
        return 0;
      }
      tls_site site{ctx,    htab, input,    section,       contents,   symtab_hdr,  rel,
                    relend, h,    r_symndx, symbol_name(), relocation, !unresolved, false};
      tls_outcome outcome;
      if (type == R_386_TLS_LDM)
        outcome = relocate_tls_module(&site);
      else if (type == R_386_TLS_LE || type == R_386_TLS_LE_32 || type == R_386_TLS_LDO_32)
        outcome = relocate_tls_offset(&site, type);
      else
        outcome = relocate_tls_got_access(&site, type);
      if (outcome == TLS_FAILED) return 0;
      // The call of ___tls_get_addr went with the rewritten sequence.
      if (site.skip_next) i++;
      if (outcome == TLS_DONE) continue;
      relocation = site.value;
      // Offsets from the thread pointer or inside the block need the
      // variable's own address; GOT accesses leave it to the loader.
      if (type != R_386_TLS_LE && type != R_386_TLS_LE_32 && type != R_386_TLS_LDO_32)
        unresolved = false;
      break;
    }

    default:
      // R_386_NONE, R_386_16, R_386_PC16, R_386_8, R_386_PC8 and the types
      // that only dynamic relocations carry: the value is S.
      break;
    }

    // 9. A symbol that only a shared object defines has no static value.
    if (unresolved && !(is_debug_section(section) && h && h->def_by_shared)) {
      kest_get_error_handler()("%B(%A+0x%lx): unresolvable %s relocation against symbol `%s'",
                               input, section, (unsigned long)offset, howto->name, symbol_name());
      return 0;
    }

    // 10. Apply; a record without a field (R_386_NONE) changes nothing.
    if (!touches_field) continue;
    reloc_status status =
        kest_final_link_relocate(howto, input, section, contents, offset, relocation, 0);
    if (status == RS_OK) continue;
    if (status == RS_OVERFLOW) {
      if (kest_working_ahead()) return kest_give_up();
      if (!callbacks->reloc_overflow(ctx, h ? &h->root : nullptr, symbol_name(), howto->name, 0,
                                     input, section, offset))
        return 0;
      continue;
    }
    kest_get_error_handler()("%B(%A+0x%lx): reloc against `%s': error %d", input, section,
                             (unsigned long)offset, symbol_name(), (int)status);
    return 0;
  }
  return 1;
}
