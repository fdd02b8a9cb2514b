// ELF string sections (.dynstr, .strtab, .shstrtab) with reference counts
// and suffix merging: a string that is the tail of another kept string is
// not stored twice, its offset points into the longer one.  Strings are
// added while the link runs; offsets exist only after strtab_finalize.
#ifndef KEST_ELF_STRTAB_H
#define KEST_ELF_STRTAB_H

#include "kest/hash.h"

#include <cstdint>

struct elf_strtab_entry {
  kest_hash_entry root;
  // While building: length including the NUL.  After finalising: the stored
  // length, 0 when unreferenced, or minus the length including the NUL for
  // a string merged into a longer one.
  int32_t length;
  uint32_t refcount;
  union {
    uint32_t index;              // string index, while building
    uint32_t offset;             // byte offset, once finalised
    elf_strtab_entry *suffix_of; // the holder, while finalising
  } u;
};

struct elf_strtab {
  kest_hash_table table;
  elf_strtab_entry **entries; // by string index; slot 0 is the empty string
  uint32_t count;             // next string index, starts at 1
  uint32_t allocated;         // capacity of entries
  uint32_t section_size;      // 0 until finalised
};

// `expected` (when known) is about how many distinct strings will be added.
elf_strtab *strtab_create(uint32_t expected = 0);
void strtab_free(elf_strtab *table);
// Answers the string index (0 for the empty string) or -1 on failure.
int64_t strtab_add(elf_strtab *table, const char *string, bool copy);
void strtab_addref(elf_strtab *table, int64_t index);
void strtab_delref(elf_strtab *table, int64_t index);
void strtab_clear_all_refs(elf_strtab *table);
uint32_t strtab_size(const elf_strtab *table);
void strtab_finalize(elf_strtab *table);
// The string's byte offset; consumes one reference.
uint32_t strtab_offset(elf_strtab *table, int64_t index);
bool strtab_emit(kest *output, elf_strtab *table);

#endif
