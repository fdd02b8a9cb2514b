// Symbols: the symbol table of an output, symbol classes as one letter,
// and the generic symbol slots of the target vectors.
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

namespace {

// A row gives the lowercase letter of a local symbol; kest_symbol_class raises it for a global
// one. The 'N' rows are already uppercase and stay as they are.
struct section_letter {
  const char *prefix;
  char letter;
};

// Matched as prefixes of the section name, first match wins.
constexpr section_letter section_letters[] = {
    {".bss", 'b'},     {"code", 't'},   {".data", 'd'},   {"*DEBUG*", 'N'},  {".debug", 'N'},
    {".drectve", 'i'}, {".edata", 'e'}, {".fini", 't'},   {".idata", 'i'},   {".init", 't'},
    {".pdata", 'p'},   {".rdata", 'r'}, {".rodata", 'r'}, {".sbss", 's'},    {".scommon", 'c'},
    {".sdata", 'g'},   {".text", 't'},  {"vars", 'd'},    {"zerovars", 'b'},
};

// The name decides before the flags do: ".text.hot" matches the ".text" row and gives 't' whatever
// its flags say. Only a name that matches no row is judged by its flags.
char letter_of_section(const kest_section *section) {
  for (const section_letter &entry : section_letters)
    if (std::strncmp(section->name, entry.prefix, std::strlen(entry.prefix)) == 0)
      return entry.letter;
  uint32_t flags = section->flags;
  if (flags & SF_CODE) return 't';
  if (flags & SF_DATA) {
    if (flags & SF_READONLY) return 'r';
    if (flags & SF_SMALL_DATA) return 'g';
    return 'd';
  }
  // Without contents the section only reserves space, so this test has to come before the debug
  // and read-only ones, which describe stored bytes.
  if (!(flags & SF_CONTENTS)) return flags & SF_SMALL_DATA ? 's' : 'b';
  if (flags & SF_DEBUG) return 'N';
  if (flags & SF_READONLY) return 'n';
  return '?';
}

} // namespace

// Keeps the caller's array itself, not a copy, so the array must stay valid for as long as the
// handle's output_symbols is used.
bool kest_set_symbol_table(kest *handle, kest_symbol **symbols, uint32_t count) {
  if (handle->format != FORMAT_OBJECT || handle->direction == DIR_READ) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  handle->output_symbols = symbols;
  handle->symbol_count = count;
  return true;
}

// Reads the symbols through the target once and then returns the same table. A table given to
// kest_set_symbol_table is returned as it is, without asking the target.
kest_symbol **kest_cached_symbol_table(kest *file) {
  if (file->output_symbols) return file->output_symbols;
  if (!file->target || !file->target->symtab_size_bound || !file->target->read_symbols) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  int64_t bound = file->target->symtab_size_bound(file);
  if (bound < 0) return nullptr;
  // The extra slot keeps the request above zero bytes even when the bound is 0.
  auto *table = static_cast<kest_symbol **>(
      kest_alloc(file, static_cast<uint64_t>(bound) + sizeof(kest_symbol *)));
  if (!table) return nullptr;
  int64_t count = file->target->read_symbols(file, table);
  if (count < 0) return nullptr;
  // The table is recorded only after a successful read, so a failed call leaves nothing cached and
  // the next one tries again.
  file->output_symbols = table;
  file->symbol_count = static_cast<uint32_t>(count);
  return table;
}

// The order of the tests matters: an undefined weak symbol must get 'w' or 'v' before the later
// weak test would answer 'W' or 'V', and a weak or unique symbol is settled before its section is
// looked at.
char kest_symbol_class(const kest_symbol *symbol) {
  const kest_section *section = symbol->section;
  if (kest_is_com_section(section)) return 'C';
  if (kest_is_und_section(section)) {
    if (symbol->flags & SYM_WEAK) return symbol->flags & SYM_OBJECT ? 'v' : 'w';
    return 'U';
  }
  if (kest_is_ind_section(section)) return 'I';
  if (symbol->flags & SYM_INDIRECT_FUNCTION) return 'i';
  if (symbol->flags & SYM_WEAK) return symbol->flags & SYM_OBJECT ? 'V' : 'W';
  if (symbol->flags & SYM_UNIQUE) return 'u';
  if (!(symbol->flags & (SYM_GLOBAL | SYM_LOCAL))) return '?';
  char letter;
  if (kest_is_abs_section(section))
    letter = 'a';
  else if (!section)
    return '?';
  else
    letter = letter_of_section(section);
  // A global symbol in ".text" turns from 't' into 'T'; 'N' and '?' lie outside the range and are
  // left alone.
  if ((symbol->flags & SYM_GLOBAL) && letter >= 'a' && letter <= 'z')
    letter = char(letter - 'a' + 'A');
  return letter;
}

bool kest_is_undefined_class(char letter) {
  return letter == 'U' || letter == 'w' || letter == 'v';
}

// With a section address of 0x1000 and a symbol value of 0x20 the record gets 0x1020; undefined
// symbols and those without a section get 0.
void kest_symbol_info(const kest_symbol *symbol, kest_symbol_info_record *info) {
  info->type = kest_symbol_class(symbol);
  if (kest_is_undefined_class(info->type) || !symbol->section)
    info->value = 0;
  else
    info->value = symbol->section->address + symbol->value;
  info->name = symbol->name;
}

void _kest_generic_symbol_info(kest *, kest_symbol *symbol, kest_symbol_info_record *info) {
  kest_symbol_info(symbol, info);
}

bool kest_is_local_label_name(kest *handle, const kest_symbol *symbol) {
  if (symbol->flags & (SYM_GLOBAL | SYM_WEAK | SYM_SECTION | SYM_FILE)) return false;
  if (!symbol->name) return false;
  return handle->target->is_local_label(handle, symbol->name);
}

// An empty name is never local, since its terminating NUL matches neither mark.
bool _kest_generic_is_local_label(kest *handle, const char *name) {
  char mark = handle->target->symbol_prefix == '_' ? 'L' : '.';
  return name[0] == mark;
}

kest_symbol *_kest_generic_new_symbol(kest *handle) {
  auto symbol = static_cast<kest_symbol *>(kest_zalloc(handle, sizeof(kest_symbol)));
  if (symbol) symbol->owner = handle;
  return symbol;
}

// On success with a nonzero bound the caller owns the heap table, even when the count is 0. With a
// zero bound no table is made and *symbols stays null.
int64_t _kest_generic_read_mini_symbols(kest *handle, bool dynamic, void **symbols,
                                        uint32_t *element_size) {
  *symbols = nullptr;
  *element_size = sizeof(kest_symbol *);
  int64_t bound = dynamic ? handle->target->dynamic_symtab_size_bound(handle)
                          : handle->target->symtab_size_bound(handle);
  if (bound == 0) return 0;
  if (bound > 0) {
    auto table = static_cast<kest_symbol **>(kest_heap_alloc(uint64_t(bound)));
    if (table) {
      int64_t count = dynamic ? handle->target->read_dynamic_symbols(handle, table)
                              : handle->target->read_symbols(handle, table);
      if (count >= 0) {
        *symbols = table;
        return count;
      }
      std::free(table);
    }
  }
  // A negative bound, a failed allocation and a failed read all end here, and this code replaces
  // any error set earlier.
  kest_set_error(KERR_NO_SYMBOLS);
  return -1;
}

kest_symbol *_kest_generic_mini_symbol_to_symbol(kest *, bool, const void *mini_symbol,
                                                 kest_symbol *) {
  // A mini symbol is the address of a slot in the pointer table, so one dereference gives the
  // symbol.
  return *static_cast<kest_symbol *const *>(mini_symbol);
}

int64_t _kest_no_symbols_size_bound(kest *) {
  return sizeof(kest_symbol *);
}

int64_t _kest_no_symbols_read(kest *, kest_symbol **table) {
  table[0] = nullptr;
  return 0;
}

// Room for the terminating null only.
int64_t _kest_no_relocs_size_bound(kest *, kest_section *) {
  return sizeof(kest_reloc_entry *);
}

int64_t _kest_no_relocs_read(kest *, kest_section *, kest_reloc_entry **relocs, kest_symbol **) {
  relocs[0] = nullptr;
  return 0;
}

// Turns a common symbol into a defined one at the end of its common section. Both failure paths
// return before anything is changed, so the entry is then still common.
bool _kest_generic_define_common_symbol(kest *, link_context *, link_hash_entry *entry) {
  if (entry->type != LH_COMMON) return true;
  // The common fields share storage with the definition's: read them first.
  uint32_t size = entry->common_size;
  link_common_info *info = entry->common_info;
  kest_section *section = info ? info->common_section : nullptr;
  if (!section) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  uint32_t power = info->align_power > 31 ? 31 : info->align_power;
  uint64_t align = uint64_t(1) << power;
  // Rounds the section's end up to the alignment: size 10 with power 3 gives (10 + 7) & ~7 = 16,
  // and a 4-byte symbol then makes the size 20. The 64-bit sum cannot wrap before the limit check.
  uint64_t offset = (uint64_t(section->size) + align - 1) & ~(align - 1);
  if (offset + size > UINT32_MAX) {
    kest_set_error(KERR_TOO_BIG);
    return false;
  }
  // The offset is aligned only relative to the section's start, so the section needs at least the
  // same alignment; it is never lowered, for the sake of symbols placed earlier.
  if (power > section->align_power) section->align_power = power;
  entry->type = LH_DEFINED;
  entry->def_section = section;
  entry->def_value = uint32_t(offset);
  section->size = uint32_t(offset + size);
  // The section now holds storage like any other allocated section.
  section->flags = (section->flags | SF_ALLOC) & ~SF_COMMON;
  return true;
}
