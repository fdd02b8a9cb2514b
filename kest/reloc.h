// Relocation records: how a relocation kind is applied (reloc_howto), one
// relocation read from a file (kest_reloc_entry), the status codes of the
// apply routines, the format-independent relocation codes, and the generic
// routines that merge a value into a field of section contents.
#ifndef KEST_RELOC_H
#define KEST_RELOC_H

#include <cstdint>

struct kest;
struct kest_section;
struct kest_symbol;
struct kest_reloc_entry;
struct link_context;

// Answer of the apply routines.
enum reloc_status : int32_t {
  RS_OK = 0,            // applied
  RS_OVERFLOW = 1,      // applied, but the value did not fit
  RS_OUT_OF_RANGE = 2,  // the field is not inside the section
  RS_CONTINUE = 3,      // (from an apply hook) go on with the generic computation
  RS_NOT_SUPPORTED = 4, // the kind cannot be applied
  RS_OTHER = 5,         // an unknown field size
  RS_UNDEFINED = 6,     // the symbol is undefined (applied with value 0)
  RS_DANGEROUS = 7,     // applied, but the hook reports a problem with a message
};

enum overflow_rule : int32_t {
  OVF_NONE = 0,
  OVF_BITFIELD = 1,
  OVF_SIGNED = 2,
  OVF_UNSIGNED = 3,
};

// Called before the generic computation. `output` is given only when a
// relocatable output is being produced; `message` receives the text of an
// RS_DANGEROUS answer.
using reloc_apply_hook = reloc_status (*)(kest *input, kest_reloc_entry *entry, kest_symbol *symbol,
                                          uint8_t *contents, kest_section *section, kest *output,
                                          const char **message);

struct reloc_howto {
  uint32_t type;        // the format's own relocation number
  uint32_t right_shift; // the value is shifted right by this many bits before it is stored
  int32_t
      size_code; // 0: 1 byte, 1: 2, 2: 4, 3: no field, 4: 8, 8: 16, -2: 4 negated, -1: 2 negated
  uint32_t bit_size; // number of bits of the value that the field holds
  bool is_pc_relative;
  uint32_t bit_position;
  overflow_rule overflow;
  reloc_apply_hook apply_hook;
  const char *name;
  bool in_place_addend; // the addend is stored in the field itself (REL style)
  uint32_t source_mask; // bits of the field that hold the in-place addend
  uint32_t dest_mask;   // bits of the field that receive the result
  bool pc_offset_relative;
};

struct kest_reloc_entry {
  kest_symbol **symbol_ref; // slot of a symbol pointer array
  uint32_t address;         // offset of the field in its section
  uint32_t addend;
  const reloc_howto *howto;
};

// Format-independent relocation kinds. Only the codes this program's back
// ends use are named; the numbers are fixed because they appear in messages
// that print code names.
enum kest_reloc_code : uint32_t {
  KEST_RELOC_UNINITIALIZED = 0,
  KEST_RELOC_32 = 2,
  KEST_RELOC_16 = 5,
  KEST_RELOC_8 = 7,
  KEST_RELOC_32_PCREL = 9,
  KEST_RELOC_16_PCREL = 11,
  KEST_RELOC_8_PCREL = 13,
  KEST_RELOC_NONE = 70,
  KEST_RELOC_386_GOT32 = 288,
  KEST_RELOC_386_PLT32 = 289,
  KEST_RELOC_386_COPY = 290,
  KEST_RELOC_386_GLOB_DAT = 291,
  KEST_RELOC_386_JUMP_SLOT = 292,
  KEST_RELOC_386_RELATIVE = 293,
  KEST_RELOC_386_GOTOFF = 294,
  KEST_RELOC_386_GOTPC = 295,
  KEST_RELOC_386_TLS_TPOFF = 296,
  KEST_RELOC_386_TLS_IE = 297,
  KEST_RELOC_386_TLS_GOTIE = 298,
  KEST_RELOC_386_TLS_LE = 299,
  KEST_RELOC_386_TLS_GD = 300,
  KEST_RELOC_386_TLS_LDM = 301,
  KEST_RELOC_386_TLS_LDO_32 = 302,
  KEST_RELOC_386_TLS_IE_32 = 303,
  KEST_RELOC_386_TLS_LE_32 = 304,
  KEST_RELOC_386_TLS_DTPMOD32 = 305,
  KEST_RELOC_386_TLS_DTPOFF32 = 306,
  KEST_RELOC_386_TLS_TPOFF32 = 307,
  KEST_RELOC_386_TLS_GOTDESC = 308,
  KEST_RELOC_386_TLS_DESC_CALL = 309,
  KEST_RELOC_386_TLS_DESC = 310,
  KEST_RELOC_386_IRELATIVE = 311,
  KEST_RELOC_CTOR = 455,
  KEST_RELOC_VTABLE_INHERIT = 1004,
  KEST_RELOC_VTABLE_ENTRY = 1005,
  KEST_RELOC_UNUSED = 1373, // end marker
};

// Bytes of the field a howto touches: 1, 2, 4, 0, 8, 16, 4 for size codes
// 0, 1, 2, 3, 4, 8, -2 (and 2 for -1); any other code is an internal error.
uint32_t kest_reloc_field_bytes(const reloc_howto *howto);

// The mask of the n low bits, without an overflowing shift for n == 32.
constexpr uint32_t kest_reloc_ones(uint32_t n) {
  return n == 0 ? 0 : ((((uint32_t)1 << (n - 1)) - 1) << 1) | 1;
}

reloc_status kest_check_overflow(overflow_rule rule, uint32_t bit_size, uint32_t right_shift,
                                 uint32_t address_bits, uint32_t value);

// Merge `value` into the field at `field` (which the caller has checked lies
// inside the section), reading and writing it in the handle's data byte
// order. The field is written even when the answer is RS_OVERFLOW.
reloc_status kest_relocate_contents(const reloc_howto *howto, kest *abfd, uint32_t value,
                                    uint8_t *field);

// Apply one relocation of `section` at `address` with a known value;
// RS_OUT_OF_RANGE (and nothing written) when the field does not fit the
// section.
reloc_status kest_final_link_relocate(const reloc_howto *howto, kest *input, kest_section *section,
                                      uint8_t *contents, uint32_t address, uint32_t value,
                                      uint32_t addend);

// The generic way to apply one canonical relocation to the section's
// contents; `output` is given only for relocatable output.
reloc_status kest_perform_relocation(kest *input, kest_reloc_entry *entry, uint8_t *contents,
                                     kest_section *section, kest *output, const char **message);

// Zero the dest_mask bits of the field (1, 2 or 4 bytes).
void kest_clear_contents(const reloc_howto *howto, kest *abfd, uint8_t *field);

// True when the howto's field at `address` lies inside `section`'s limit
// (raw_size when non-zero, else size). All arithmetic is 64-bit.
bool kest_reloc_offset_in_range(const reloc_howto *howto, const kest_section *section,
                                uint64_t address);

// The generic relocated-contents operation for one input section: reads its
// contents into `data` and applies its relocations, reporting undefined
// symbols, overflows and dangerous relocations through the context's
// callbacks. Relocations against discarded sections are neutralised. For
// relocatable output the relocations are appended to the output section's
// out_relocs. Answers `data`, or none on failure.
uint8_t *kest_generic_relocated_section_contents_of(kest *output, link_context *context,
                                                    kest_section *section, uint8_t *data,
                                                    bool relocatable, kest_symbol **symbols);

// The generic relax_section slot: nothing to relax; fatal with -r.
bool kest_generic_relax_section(kest *abfd, kest_section *section, link_context *context,
                                bool *again);

// "KEST_RELOC_..." for a code; none for codes above KEST_RELOC_UNUSED and for
// codes that no back end of this program uses.
const char *kest_reloc_code_name(uint32_t code);

// Generic look-up-by-code slot: only KEST_RELOC_CTOR is known.
const reloc_howto *kest_generic_howto_by_code(kest *abfd, uint32_t code);

// The built-in "unused" record: no field, no effect. Relocations against
// discarded sections are redirected to it.
extern const reloc_howto kest_reloc_unused_howto;

#endif
