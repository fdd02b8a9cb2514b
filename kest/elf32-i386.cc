// The i386 ELF back end: relocation records and their look-ups.
#include "kest/elf32-i386.h"

#include <strings.h>

#include "kest/kest.h"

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
    0,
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
// Link table, relocation scan and processing: declared, not linked yet.

i386_link_table *i386_hash_table(const link_context *ctx) {
  (void)ctx;
  return nullptr;
}
