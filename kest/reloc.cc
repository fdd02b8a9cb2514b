// Generic relocation: overflow checks, merging a value into a field, and
// applying canonical relocations to section contents.
#include "kest/reloc.h"

#include <cstdlib>

#include "kest/kest.h"
#include "kest/linkinfo.h"

namespace {

// Computes relocation values and merges them into section bytes, using 32-bit arithmetic that
// wraps. kest_generic_relocated_section_contents_of drives the generic path: it reads a section,
// hands each relocation to kest_perform_relocation or neutralises it when its target was
// discarded, and turns the status into a callback or an error. kest_final_link_relocate is the
// shorter path for callers that already know the value. That path goes through
// kest_relocate_contents, whose overflow check includes the addend stored in the field, while the
// generic path checks the computed value alone.
uint32_t section_limit(const kest_section *section) {
  return section->raw_size != 0 ? section->raw_size : section->size;
}

// The address of the section's output section; 0 for a section that has
// not been placed.
uint32_t output_address(const kest_section *section) {
  return section->output_section ? section->output_section->address : 0;
}

// A missing handle or architecture counts as 32 bits.
uint32_t address_bits(const kest *abfd) {
  return abfd && abfd->arch ? abfd->arch->address_bits : 32;
}

// Order code 0 means big-endian; without a handle or target, data is taken as little-endian.
bool big_endian_data(const kest *abfd) {
  return abfd && abfd->target && abfd->target->data_byte_order == 0;
}

// Fields are assembled byte by byte, so they need no alignment and the host's byte order does not
// matter. Bytes 12 34 read as 0x1234 big-endian and 0x3412 little-endian.
uint32_t get_field(const kest *abfd, const uint8_t *p, uint32_t bytes) {
  switch (bytes) {
  case 1:
    return p[0];
  case 2:
    return big_endian_data(abfd) ? (uint32_t)p[0] << 8 | p[1] : (uint32_t)p[1] << 8 | p[0];
  case 4:
    return big_endian_data(abfd)
               ? (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]
               : (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
  }
  KEST_INTERNAL_ERROR();
}

void put_field(const kest *abfd, uint8_t *p, uint32_t bytes, uint32_t x) {
  for (uint32_t i = 0; i < bytes; i++) {
    // For four bytes the shifts run 24, 16, 8, 0 in big-endian order and 0, 8, 16, 24 in
    // little-endian order.
    uint32_t shift = big_endian_data(abfd) ? 8 * (bytes - 1 - i) : 8 * i;
    p[i] = (uint8_t)(x >> shift);
  }
}

} // namespace

// Size code 3 gives a field of zero bytes, so kest_perform_relocation writes nothing for it.
const reloc_howto kest_reloc_unused_howto = {0,       0,        3,     0, false, 0,    OVF_NONE,
                                             nullptr, "unused", false, 0, 0,     false};

// The record the generic look-up by code answers for constructor tables.
static const reloc_howto vrt32_howto = {
    0, 0, 2, 32, false, 0, OVF_NONE, nullptr, "VRT32", false, 0xffffffff, 0xffffffff, true};

// The sign of the code is lost here; the routines that apply a value test size_code themselves to
// negate or subtract.
uint32_t kest_reloc_field_bytes(const reloc_howto *howto) {
  switch (howto->size_code) {
  case 0:
    return 1;
  case 1:
  case -1:
    return 2;
  case 2:
  case -2:
    return 4;
  case 3:
    return 0;
  case 4:
    return 8;
  case 8:
    return 16;
  }
  KEST_INTERNAL_ERROR();
}

bool kest_reloc_offset_in_range(const reloc_howto *howto, const kest_section *section,
                                uint64_t address) {
  uint64_t octets_per_byte = section->owner ? kest_octets_per_byte(section->owner) : 1;
  // The limit is converted from octets to the address units in which relocation offsets count; a
  // zero factor is treated as 1.
  uint64_t limit = section_limit(section) / (octets_per_byte ? octets_per_byte : 1);
  uint64_t bytes = kest_reloc_field_bytes(howto);
  // Subtracting from the limit avoids a sum that could wrap. With limit 16, a 4-byte field fits at
  // 12 but not at 13, where only 3 bytes remain. A field of zero bytes is accepted even at the
  // limit itself.
  return address <= limit && bytes <= limit - address;
}

// For an 8-bit field with no shift and 32-bit addresses, OVF_UNSIGNED accepts 0 to 255, OVF_SIGNED
// -128 to 127, and OVF_BITFIELD -256 to 255.
reloc_status kest_check_overflow(overflow_rule rule, uint32_t bit_size, uint32_t right_shift,
                                 uint32_t address_bits, uint32_t value) {
  uint32_t fieldmask = kest_reloc_ones(bit_size);
  uint32_t signmask = ~fieldmask;
  // Bits above the address width are ignored, unless the field itself reaches that high.
  uint32_t addrmask = kest_reloc_ones(address_bits) | (fieldmask << right_shift);
  uint32_t a = (value & addrmask) >> right_shift;
  switch (rule) {
  case OVF_NONE:
    return RS_OK;
  case OVF_UNSIGNED:
    return (a & signmask) != 0 ? RS_OVERFLOW : RS_OK;
  case OVF_SIGNED:
    // The field's top bit joins the sign bits. For 8 bits the mask is 0xffffff80, so 0x80 fails
    // while 0xffffff80, which is -128, passes.
    signmask = ~(fieldmask >> 1);
    [[fallthrough]];
  case OVF_BITFIELD: {
    uint32_t ss = a & signmask;
    // The bits above the field must be all zero or all one, as far as the address width reaches.
    if (ss != 0 && ss != ((addrmask >> right_shift) & signmask)) return RS_OVERFLOW;
    return RS_OK;
  }
  }
  KEST_INTERNAL_ERROR();
}

reloc_status kest_relocate_contents(const reloc_howto *howto, kest *abfd, uint32_t value,
                                    uint8_t *field) {
  // Negative size codes store the negated value, so it is negated before both the overflow check
  // and the merge.
  if (howto->size_code < 0) value = -value;
  uint32_t bytes = kest_reloc_field_bytes(howto);
  // Howtos with no field or with 8- or 16-byte fields must not be passed in.
  if (bytes != 1 && bytes != 2 && bytes != 4) KEST_INTERNAL_ERROR();
  uint32_t x = get_field(abfd, field, bytes);

  reloc_status status = RS_OK;
  if (howto->overflow != OVF_NONE) {
    uint32_t fieldmask = kest_reloc_ones(howto->bit_size);
    uint32_t signmask = ~fieldmask;
    uint32_t addrmask = kest_reloc_ones(address_bits(abfd)) | (fieldmask << howto->right_shift);
    // a is the new value and b the addend already in the field, both brought down to bit 0 so they
    // can be added and compared.
    uint32_t a = (value & addrmask) >> howto->right_shift;
    uint32_t b = (x & howto->source_mask & addrmask) >> howto->bit_position;
    // The mask now has the same scale as a and b.
    addrmask >>= howto->right_shift;
    switch (howto->overflow) {
    case OVF_SIGNED:
      signmask = ~(fieldmask >> 1);
      [[fallthrough]];
    case OVF_BITFIELD: {
      uint32_t ss = a & signmask;
      if (ss != 0 && ss != (addrmask & signmask)) status = RS_OVERFLOW;
      // Sign-extend the in-place addend from the top bit of the source mask.
      ss = ((~howto->source_mask >> 1) & howto->source_mask) >> howto->bit_position;
      // With source mask 0xff, ss is 0x80, and a stored 0xfe becomes 0x7e - 0x80, which is -2. A
      // full 32-bit mask gives ss 0 and leaves b as it is.
      b = (b ^ ss) - ss;
      uint32_t sum = a + b;
      // Overflow means a and b agree in sign but the sum does not. In a signed 8-bit field, 0x7f +
      // 1 gives 0x80 and is caught. Masking with addrmask lets sums wrap at the address width.
      if ((~(a ^ b) & (a ^ sum) & signmask & addrmask) != 0) status = RS_OVERFLOW;
      break;
    }
    case OVF_UNSIGNED: {
      uint32_t sum = (a + b) & addrmask;
      // The operands are tested along with the sum, because an oversized operand could wrap to a
      // sum that looks small.
      if (((a | b | sum) & signmask) != 0) status = RS_OVERFLOW;
      break;
    }
    default:
      KEST_INTERNAL_ERROR();
    }
  }

  uint32_t v = (value >> howto->right_shift) << howto->bit_position;
  // Bits outside dest_mask survive. With right_shift 2, bit_position 0, source_mask 0 and
  // dest_mask 0x00ffffff, value 0x104 turns 0xe8fffffc into 0xe8000041.
  x = (x & ~howto->dest_mask) | (((x & howto->source_mask) + v) & howto->dest_mask);
  put_field(abfd, field, bytes, x);
  return status;
}

reloc_status kest_final_link_relocate(const reloc_howto *howto, kest *input, kest_section *section,
                                      uint8_t *contents, uint32_t address, uint32_t value,
                                      uint32_t addend) {
  if (!kest_reloc_offset_in_range(howto, section, address)) return RS_OUT_OF_RANGE;
  uint32_t relocation = value + addend;
  if (howto->is_pc_relative) {
    // For a section placed at 0x1000 + 0x20, value 0x2000 becomes 0xfe0, and a field at offset 4
    // with pc_offset_relative gets 0xfdc. Without that flag the distance is measured from the
    // section's start.
    relocation -= output_address(section) + section->output_offset;
    if (howto->pc_offset_relative) relocation -= address;
  }
  return kest_relocate_contents(howto, input, relocation, contents + address);
}

// Updates the entry as well as the contents, so an entry must not be applied twice.
reloc_status kest_perform_relocation(kest *input, kest_reloc_entry *entry, uint8_t *contents,
                                     kest_section *section, kest *output, const char **message) {
  kest_symbol *symbol = *entry->symbol_ref;
  const reloc_howto *howto = entry->howto;

  // An absolute symbol does not move in relocatable output; only the field's own offset changes.
  if (output && kest_is_abs_section(symbol->section)) {
    entry->address += section->output_offset;
    return RS_OK;
  }

  // An undefined symbol does not stop the work: the field is still filled in and the status is
  // returned at the end. Weak symbols and relocatable output raise no such status.
  reloc_status status = RS_OK;
  if (!output && kest_is_und_section(symbol->section) && (symbol->flags & SYM_WEAK) == 0)
    status = RS_UNDEFINED;

  if (howto && howto->apply_hook) {
    // The hook runs before the range check and may get an address outside the section. Any answer
    // but RS_CONTINUE is final and replaces a pending RS_UNDEFINED.
    reloc_status hook = howto->apply_hook(input, entry, symbol, contents, section, output, message);
    if (hook != RS_CONTINUE) return hook;
  }
  if (!howto) return RS_NOT_SUPPORTED;

  // Must come before entry->address is moved to its output position below.
  if (!kest_reloc_offset_in_range(howto, section, entry->address)) return RS_OUT_OF_RANGE;

  // A common symbol's own value is left out; only the placement of its section counts.
  uint32_t relocation = (symbol->section->flags & SF_COMMON) ? 0 : symbol->value;
  kest_section *target = symbol->section->output_section;
  // Relocatable output with the addend kept in the entry leaves out the output section's address,
  // so the addend stays relative to that section.
  if (target && !(output && !howto->in_place_addend)) relocation += target->address;
  if (target) relocation += symbol->section->output_offset;
  relocation += entry->addend;

  if (howto->is_pc_relative) {
    relocation -= output_address(section) + section->output_offset;
    if (howto->pc_offset_relative) relocation -= entry->address;
  }

  if (output) {
    // The entry carries the whole addend here, so the section bytes stay untouched and no overflow
    // check is needed.
    if (!howto->in_place_addend) {
      entry->addend = relocation;
      entry->address += section->output_offset;
      return status;
    }
    entry->address += section->output_offset;
    entry->addend = relocation;
  } else {
    // The addend has been used up in the value; overflow reports of a final link therefore show 0.
    entry->addend = 0;
  }

  // Skipped for an undefined symbol, so an overflow cannot hide that status.
  if (status == RS_OK && howto->overflow != OVF_NONE)
    status = kest_check_overflow(howto->overflow, howto->bit_size, howto->right_shift,
                                 address_bits(input), relocation);

  uint32_t v = (relocation >> howto->right_shift) << howto->bit_position;
  // In relocatable output the entry's address already includes output_offset. An address of 8 in a
  // section at offset 0x40 is now 0x48, and the subtraction leads back to byte 8 of the input
  // buffer.
  uint8_t *field = contents + entry->address - (output ? section->output_offset : 0);
  uint32_t bytes;
  switch (howto->size_code) {
  case 0:
  case 1:
  case 2:
  case -1:
  case -2: {
    bytes = kest_reloc_field_bytes(howto);
    uint32_t x = get_field(input, field, bytes);
    uint32_t merged =
        howto->size_code < 0 ? (x & howto->source_mask) - v : (x & howto->source_mask) + v;
    x = (x & ~howto->dest_mask) | (merged & howto->dest_mask);
    put_field(input, field, bytes, x);
    break;
  }
  case 3:
    break;
  case 4:
    KEST_INTERNAL_ERROR();
  default:
    return RS_OTHER;
  }
  return status;
}

void kest_clear_contents(const reloc_howto *howto, kest *abfd, uint8_t *field) {
  uint32_t bytes = kest_reloc_field_bytes(howto);
  if (bytes != 1 && bytes != 2 && bytes != 4) KEST_INTERNAL_ERROR();
  uint32_t x = get_field(abfd, field, bytes);
  // Bits outside the mask stay: with dest_mask 0x00ffffff, 0xe8123456 becomes 0xe8000000.
  put_field(abfd, field, bytes, x & ~howto->dest_mask);
}

namespace {

struct code_name {
  uint32_t code;
  const char *name;
};

// The codes have wide gaps, so the table holds pairs instead of being indexed by code. A code
// added to the enum has no name until it is listed here.
constexpr code_name code_names[] = {
    {KEST_RELOC_UNINITIALIZED, "@@uninitialized@@"},
    {KEST_RELOC_32, "KEST_RELOC_32"},
    {KEST_RELOC_16, "KEST_RELOC_16"},
    {KEST_RELOC_8, "KEST_RELOC_8"},
    {KEST_RELOC_32_PCREL, "KEST_RELOC_32_PCREL"},
    {KEST_RELOC_16_PCREL, "KEST_RELOC_16_PCREL"},
    {KEST_RELOC_8_PCREL, "KEST_RELOC_8_PCREL"},
    {KEST_RELOC_NONE, "KEST_RELOC_NONE"},
    {KEST_RELOC_386_GOT32, "KEST_RELOC_386_GOT32"},
    {KEST_RELOC_386_PLT32, "KEST_RELOC_386_PLT32"},
    {KEST_RELOC_386_COPY, "KEST_RELOC_386_COPY"},
    {KEST_RELOC_386_GLOB_DAT, "KEST_RELOC_386_GLOB_DAT"},
    {KEST_RELOC_386_JUMP_SLOT, "KEST_RELOC_386_JUMP_SLOT"},
    {KEST_RELOC_386_RELATIVE, "KEST_RELOC_386_RELATIVE"},
    {KEST_RELOC_386_GOTOFF, "KEST_RELOC_386_GOTOFF"},
    {KEST_RELOC_386_GOTPC, "KEST_RELOC_386_GOTPC"},
    {KEST_RELOC_386_TLS_TPOFF, "KEST_RELOC_386_TLS_TPOFF"},
    {KEST_RELOC_386_TLS_IE, "KEST_RELOC_386_TLS_IE"},
    {KEST_RELOC_386_TLS_GOTIE, "KEST_RELOC_386_TLS_GOTIE"},
    {KEST_RELOC_386_TLS_LE, "KEST_RELOC_386_TLS_LE"},
    {KEST_RELOC_386_TLS_GD, "KEST_RELOC_386_TLS_GD"},
    {KEST_RELOC_386_TLS_LDM, "KEST_RELOC_386_TLS_LDM"},
    {KEST_RELOC_386_TLS_LDO_32, "KEST_RELOC_386_TLS_LDO_32"},
    {KEST_RELOC_386_TLS_IE_32, "KEST_RELOC_386_TLS_IE_32"},
    {KEST_RELOC_386_TLS_LE_32, "KEST_RELOC_386_TLS_LE_32"},
    {KEST_RELOC_386_TLS_DTPMOD32, "KEST_RELOC_386_TLS_DTPMOD32"},
    {KEST_RELOC_386_TLS_DTPOFF32, "KEST_RELOC_386_TLS_DTPOFF32"},
    {KEST_RELOC_386_TLS_TPOFF32, "KEST_RELOC_386_TLS_TPOFF32"},
    {KEST_RELOC_386_TLS_GOTDESC, "KEST_RELOC_386_TLS_GOTDESC"},
    {KEST_RELOC_386_TLS_DESC_CALL, "KEST_RELOC_386_TLS_DESC_CALL"},
    {KEST_RELOC_386_TLS_DESC, "KEST_RELOC_386_TLS_DESC"},
    {KEST_RELOC_386_IRELATIVE, "KEST_RELOC_386_IRELATIVE"},
    {KEST_RELOC_CTOR, "KEST_RELOC_CTOR"},
    {KEST_RELOC_VTABLE_INHERIT, "KEST_RELOC_VTABLE_INHERIT"},
    {KEST_RELOC_VTABLE_ENTRY, "KEST_RELOC_VTABLE_ENTRY"},
    {KEST_RELOC_UNUSED, "@@overflow: KEST_RELOC_UNUSED@@"},
};

} // namespace

const char *kest_reloc_code_name(uint32_t code) {
  for (const code_name &entry : code_names)
    if (entry.code == code) return entry.name;
  return nullptr;
}

const reloc_howto *kest_generic_howto_by_code(kest *abfd, uint32_t code) {
  if (code == KEST_RELOC_CTOR) {
    // Another address width is only reported; the 32-bit record is still the answer.
    if (address_bits(abfd) != 32) _kest_report_assertion(__FILE__, __LINE__);
    return &vrt32_howto;
  }
  _kest_report_assertion(__FILE__, __LINE__);
  return nullptr;
}

namespace {

// A section whose symbols now resolve to nothing: it was discarded from the
// link (its output section is the absolute placeholder), and it is neither
// a merged section nor a symbols-only input.
bool is_discarded(const kest_section *section) {
  // Merged sections are exempt because their entries may live on in another section, so symbols
  // into them still have a place.
  return !kest_is_abs_section(section) && section->output_section == &kest_abs_section &&
         section->info_kind != SEC_INFO_MERGE && section->info_kind != SEC_INFO_JUST_SYMBOLS;
}

} // namespace

// The caller's buffer must hold raw_size bytes, or size when raw_size is 0. After a failure it may
// be partly relocated.
uint8_t *kest_generic_relocated_section_contents_of(kest *output, link_context *context,
                                                    kest_section *section, uint8_t *data,
                                                    bool relocatable, kest_symbol **symbols) {
  kest *input = section->owner;
  int64_t bound = input->target->reloc_size_bound(input, section);
  if (bound < 0) return nullptr;
  uint32_t size = section->raw_size != 0 ? section->raw_size : section->size;
  if (!kest_get_section_contents(input, section, data, 0, size)) return nullptr;
  if (section->reloc_count == 0) return data;

  // The bound is a byte count for the pointer array. Only this array is freed here, not the
  // entries it points to.
  kest_reloc_entry **relocs = (kest_reloc_entry **)kest_heap_alloc((uint64_t)bound);
  if (!relocs) return nullptr;
  int64_t count = input->target->read_relocs(input, section, relocs, symbols);
  if (count < 0) {
    free(relocs);
    return nullptr;
  }
  const link_callbacks *callbacks = context->callback_table;
  for (int64_t i = 0; i < count; i++) {
    kest_reloc_entry *entry = relocs[i];
    kest_symbol *symbol = *entry->symbol_ref;
    const char *message = nullptr;
    reloc_status status;
    if (is_discarded(symbol->section)) {
      // kest_clear_contents does not accept a field of zero bytes, so size code 3 is filtered out,
      // as are a missing howto and an offset outside the section.
      if (entry->howto && entry->howto->size_code != 3 &&
          kest_reloc_offset_in_range(entry->howto, section, entry->address))
        kest_clear_contents(entry->howto, input, data + entry->address);
      // The entry is rewritten too, because relocatable output keeps it; it then refers to the
      // absolute section and has no effect.
      entry->symbol_ref = kest_abs_section.symbol_slot;
      entry->addend = 0;
      entry->howto = &kest_reloc_unused_howto;
      status = RS_OK;
    } else {
      status = kest_perform_relocation(input, entry, data, section, relocatable ? output : nullptr,
                                       &message);
    }
    if (relocatable) {
      kest_section *out = section->output_section;
      // reloc_count serves as the write index, so out_relocs must have room for the relocations of
      // all the input sections placed there. The entry is stored by pointer and must outlive this
      // call.
      out->out_relocs[out->reloc_count++] = entry;
    }
    // Callbacks decide whether a problem ends the link: a false answer abandons the section.
    bool go_on = true;
    switch (status) {
    case RS_OK:
      break;
    case RS_UNDEFINED:
      go_on =
          callbacks->undefined_symbol(context, symbol->name, input, section, entry->address, true);
      break;
    case RS_DANGEROUS:
      // A hook that answers RS_DANGEROUS must have set the message.
      KEST_ASSERT(message != nullptr);
      go_on = callbacks->reloc_dangerous(context, message, input, section, entry->address);
      break;
    case RS_OVERFLOW:
      go_on = callbacks->reloc_overflow(context, nullptr, symbol->name, entry->howto->name,
                                        entry->addend, input, section, entry->address);
      break;
    case RS_OUT_OF_RANGE:
      // Only a malformed input gets here: the field is never touched.
      kest_get_error_handler()("%B: relocation at offset 0x%lx lies outside section `%A'", input,
                               section, (unsigned long)entry->address);
      kest_set_error(KERR_BAD_VALUE);
      go_on = false;
      break;
    case RS_NOT_SUPPORTED:
      kest_get_error_handler()("%B: relocation at offset 0x%lx in section `%A' is not supported",
                               input, section, (unsigned long)entry->address);
      kest_set_error(KERR_BAD_VALUE);
      go_on = false;
      break;
    // RS_OTHER, the answer for an unknown size code, ends up here as an internal error.
    default:
      KEST_INTERNAL_ERROR();
    }
    if (!go_on) {
      free(relocs);
      return nullptr;
    }
  }
  free(relocs);
  return data;
}

// Clearing *again tells the caller that no further pass is wanted.
bool kest_generic_relax_section(kest *, kest_section *, link_context *context, bool *again) {
  if (context->emit_relocatable)
    context->callback_table->report_error("%P%F: --relax and -r may not be used together\n");
  *again = false;
  return true;
}
