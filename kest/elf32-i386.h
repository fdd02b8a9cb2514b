// The i386 ELF back end. Relocation records for every i386 relocation type
// and the three ways of finding one: by ELF type number, by the object
// layer's relocation code and by name.
#ifndef KEST_ELF32_I386_H
#define KEST_ELF32_I386_H

#include <cstdint>

#include "kest/elf.h"
#include "kest/reloc.h"

// Number of records in the table (types 0-10, 14-23, 32-43, 250-251).
constexpr uint32_t I386_HOWTO_COUNT = 35;

// The record for ELF relocation type `type`. An unknown type is reported as
// "%B: invalid relocation type %d" (when `input` is given) and answers the
// R_386_NONE record, so that the relocation acts as a no-op.
const reloc_howto *i386_howto_for_type(kest *input, uint32_t type);

// The record for type `type`, or none when the type has no record.
const reloc_howto *i386_howto_lookup(uint32_t type);

// Target-vector look-up by relocation code and by name (ignoring case).
const reloc_howto *i386_howto_for_code(kest *input, uint32_t code);
const reloc_howto *i386_howto_for_name(kest *input, const char *name);

// The relocation-info operation for both REL and RELA: the low 8 bits of
// r_info select the record.
bool i386_info_to_howto(kest *abfd, kest_reloc_entry *entry, const elf_internal_rela *rel);

// The i386 back-end record of "elf32-i386".
extern const elf_backend elf32_i386_backend;

#endif
