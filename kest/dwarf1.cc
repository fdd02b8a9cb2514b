// Source positions for diagnostics: the ELF find_nearest_line chain and its
// DWARF 1, stabs and symbol-table sources.

#include "kest/dwarf1.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kest/dwarf2.h"
#include "kest/elf.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "kest/stabs.h"

namespace {

// ---------------------------------------------------------------------------
// Reading a debugging section with its relocations applied.

// The private link that relocates a debugging section accepts every event
// and reports nothing: the diagnostic being printed is the only message.
bool accept_member(link_context *, kest *, const char *, kest **) {
  return true;
}
bool accept_definition(link_context *, const char *, kest *, kest_section *, uint32_t, kest *,
                       kest_section *, uint32_t) {
  return true;
}
bool accept_common(link_context *, const char *, kest *, int, uint32_t, kest *, int, uint32_t) {
  return true;
}
bool accept_set(link_context *, link_hash_entry *, int, kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_constructor(link_context *, bool, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_warning(link_context *, const char *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_undefined(link_context *, const char *, kest *, kest_section *, uint32_t, bool) {
  return true;
}
bool accept_overflow(link_context *, link_hash_entry *, const char *, const char *, uint32_t,
                     kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_dangerous(link_context *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_unattached(link_context *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
bool accept_notice(link_context *, const char *, kest *, kest_section *, uint32_t) {
  return true;
}
void say_nothing(const char *, ...) {}
// Hands back the decision the caller passes in, so the private link has no say of its own about
// segments.
bool keep_segment(kest *, kest_section *, kest_section *, bool new_segment) {
  return new_segment;
}

// The entries are positional: they have to stay in the order in which link_callbacks declares its
// members. The three say_nothing entries fill the slots for printf-like messages.
constexpr link_callbacks silent_callbacks = {
    accept_member,  accept_definition, accept_common,   accept_set,       accept_constructor,
    accept_warning, accept_undefined,  accept_overflow, accept_dangerous, accept_unattached,
    accept_notice,  say_nothing,       say_nothing,     say_nothing,      keep_segment,
};

// A nonzero raw_size wins over size. The stabs and DWARF 1 readers take their end pointers from
// here, and relocated_debug_contents reads this many bytes when there is nothing to relocate, so
// the two have to agree.
uint32_t contents_size(const kest_section *section) {
  return section->raw_size != 0 ? section->raw_size : section->size;
}

// Section sizes come from the section headers: one that claims more than
// the whole file is damaged, and must not make a lookup allocate that much
// before the read fails.
bool fits_in_file(kest *handle, uint32_t size) {
  // A size of zero or below means the file size is not known, and then the section passes
  // unchecked. The comparison is made in 64 bits, so a section size above 0x7fffffff does not turn
  // negative.
  int64_t file_size = kest_file_size(handle);
  if (file_size > 0 && size > file_size) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The symbol-table source.

bool is_function_type(uint8_t type) {
  // Untyped symbols count as functions too, because labels from hand-written assembly often carry
  // no type.
  return type == STT_NOTYPE || type == STT_FUNC || type == STT_GNU_IFUNC;
}

// The ELF type and binding of a symbol.  Symbols read from the file carry
// their ELF record; any other (made by a caller) is judged by its flags.
void symbol_type_and_binding(const kest_symbol *symbol, uint8_t *type, uint8_t *binding) {
  const kest *owner = symbol->owner;
  const elf_file_data *tdata =
      owner && owner->target && owner->target->family == FAMILY_ELF ? elf_tdata(owner) : nullptr;
  // The cast below relies on the generic symbol sitting at the start of elf_symbol. It is used
  // only when the pointer lies inside the file's own symbol array; std::less gives a defined order
  // even for pointers into unrelated objects, which the built-in < does not promise.
  if (tdata && tdata->symbols) {
    const elf_symbol *first = tdata->symbols;
    const elf_symbol *end = first + tdata->symbol_count;
    const auto *candidate = reinterpret_cast<const elf_symbol *>(symbol);
    if (std::less_equal<const elf_symbol *>()(first, candidate) &&
        std::less<const elf_symbol *>()(candidate, end)) {
      *type = ELF32_ST_TYPE(candidate->internal.st_info);
      *binding = ELF32_ST_BIND(candidate->internal.st_info);
      return;
    }
  }
  // Flags are tested in order of precedence: local beats weak, and a symbol with neither is
  // global. Likewise an indirect function that also carries SYM_FUNCTION is reported as
  // STT_GNU_IFUNC.
  uint32_t flags = symbol->flags;
  *binding = flags & SYM_LOCAL ? STB_LOCAL : flags & SYM_WEAK ? STB_WEAK : STB_GLOBAL;
  if (flags & SYM_FILE)
    *type = STT_FILE;
  else if (flags & SYM_INDIRECT_FUNCTION)
    *type = STT_GNU_IFUNC;
  else if (flags & SYM_FUNCTION)
    *type = STT_FUNC;
  else if (flags & (SYM_OBJECT | SYM_SECTION | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC))
    *type = STT_OBJECT;
  else
    *type = STT_NOTYPE;
}

} // namespace

// ---------------------------------------------------------------------------
// The stabs source.

struct stabs_index_entry {
  // Relocated start address. Entries are sorted by it, and an entry covers the addresses up to the
  // start of the next one.
  uint32_t address;
  const uint8_t *stab;    // the N_SO or N_FUN entry it starts at
  const uint8_t *strings; // the string table of the object it belongs to
  // Null when the file was announced by a single N_SO, without a directory before it.
  const char *directory;
  const char *file;
  // The raw stab string, which may still have a type description after a colon. Null for an entry
  // made from an N_SO, whose line stabs then hold absolute addresses.
  const char *function;
};

// Built on the first lookup and kept in the caller's slot. A null stab_section means there is
// nothing to search, either because the sections are absent or because loading failed; null
// entries mean that no usable index was made.
struct stabs_index {
  kest_section *stab_section;
  kest_section *string_section;
  uint8_t *stabs;
  uint32_t stabs_size;
  uint8_t *strings;
  uint32_t strings_size;
  // Counts the sentinel at the end as well.
  uint32_t entry_count;
  stabs_index_entry *entries;
  // The cached_ fields remember where the last scan accepted a line, so that a lookup a little
  // further on in the same entry resumes there instead of starting over.
  stabs_index_entry *cached_entry;
  // Despite its name this is a full address, that of the cached line stab, and the lowest one for
  // which the cache may be used.
  uint32_t cached_offset;
  const uint8_t *cached_stab;
  // The file in force at cached_stab. It has to be kept because a resumed scan does not see the
  // N_SOL stabs before that point.
  const char *cached_file;
  char *joined_name;
};

namespace {

uint32_t stab_string_offset(kest *handle, const uint8_t *stab) {
  return (uint32_t)handle->target->get32(stab + STAB_STRDX);
}
uint8_t stab_type(const uint8_t *stab) {
  return stab[STAB_TYPE];
}
uint32_t stab_desc(kest *handle, const uint8_t *stab) {
  return (uint32_t)handle->target->get16(stab + STAB_DESC);
}
uint32_t stab_value(kest *handle, const uint8_t *stab) {
  return (uint32_t)handle->target->get32(stab + STAB_VALUE);
}

// The string of a stab, from `base` of the strings; none when the offset
// leaves the string section or the string is not terminated inside it.
const char *stab_string(kest *handle, const stabs_index *index, const uint8_t *base,
                        const uint8_t *stab) {
  // Both ends are checked before the string is touched: with 100 bytes left after base, offset 99
  // is the last one accepted, and a NUL must still follow within the section.
  const uint8_t *end = index->strings + index->strings_size;
  uint32_t offset = stab_string_offset(handle, stab);
  if (base < index->strings || base >= end || offset >= (uint64_t)(end - base)) return nullptr;
  const uint8_t *s = base + offset;
  if (!std::memchr(s, 0, (size_t)(end - s))) return nullptr;
  return (const char *)s;
}

// relocate_stabs patches whole 32-bit words by simple addition, so it accepts just the relocations
// for which that is the complete calculation: no shift, no pc-relative part and no partial field.
bool is_plain_absolute_32(const reloc_howto *howto) {
  return howto->right_shift == 0 && howto->size_code == 2 && howto->bit_size == 32 &&
         !howto->is_pc_relative && howto->bit_position == 0 && howto->dest_mask == 0xffffffff;
}

bool relocate_stabs(kest *handle, stabs_index *index, kest_symbol **symbols) {
  // A negative bound is an error, while zero means there are no relocations and the stabs can be
  // used as read.
  int64_t bound = handle->target->reloc_size_bound(handle, index->stab_section);
  if (bound < 0) return false;
  if (bound == 0) return true;
  std::vector<kest_reloc_entry *> relocs((size_t)bound / sizeof(kest_reloc_entry *) + 1);
  int64_t count = handle->target->read_relocs(handle, index->stab_section, relocs.data(), symbols);
  if (count < 0) return false;
  for (int64_t i = 0; i < count; i++) {
    const kest_reloc_entry *entry = relocs[(size_t)i];
    // An empty destination mask changes no bits, so such an entry is skipped before the check that
    // would reject its form.
    if (!entry->howto || entry->howto->dest_mask == 0) continue;
    if (!is_plain_absolute_32(entry->howto)) {
      kest_get_error_handler()("Unsupported .stab relocation");
      kest_set_error(KERR_INVALID_OPERATION);
      return false;
    }
    // Subtracting avoids a sum that could wrap. In a 24-byte section, address 20 leaves exactly 4
    // bytes and is patched; address 21 leaves 3 and is skipped.
    if (entry->address > index->stabs_size || index->stabs_size - entry->address < 4) continue;
    const kest_symbol *symbol = entry->symbol_ref ? *entry->symbol_ref : nullptr;
    // Uses the section's own address, not its place in the output. stabs_nearest_line forms its
    // lookup address the same way, so the two can be compared.
    uint32_t value = symbol ? symbol->value + (symbol->section ? symbol->section->address : 0) : 0;
    uint8_t *field = index->stabs + entry->address;
    uint32_t word = (uint32_t)handle->target->get32(field);
    // The source mask selects the addend stored in the section itself; when the mask is zero the
    // old word is dropped and only the entry's addend counts.
    handle->target->put32((word & entry->howto->source_mask) + value + entry->addend, field);
  }
  return true;
}

// Missing sections are not an error: the result is true with stab_section left null. False means
// that reading or relocating failed, and the caller then clears stab_section so that the load is
// not tried again.
bool load_stabs(kest *handle, stabs_index *index, kest_symbol **symbols) {
  kest_section *stab = kest_section_by_name(handle, ".stab");
  kest_section *str = kest_section_by_name(handle, ".stabstr");
  if (!stab || !str) {
    // The second pair of names is tried as a pair, so a .stab section is not combined with strings
    // from the other naming scheme.
    stab = kest_section_by_name(handle, "$QZT_SYMBOLS$");
    str = kest_section_by_name(handle, "$QZT_STRINGS$");
  }
  if (!stab || !str) return true;
  index->stabs_size = contents_size(stab);
  index->strings_size = contents_size(str);
  if (!fits_in_file(handle, index->stabs_size) || !fits_in_file(handle, index->strings_size))
    return false;
  // The extra byte keeps the request above zero when a section is empty.
  index->stabs = (uint8_t *)kest_alloc(handle, index->stabs_size + 1);
  index->strings = (uint8_t *)kest_alloc(handle, index->strings_size + 1);
  if (!index->stabs || !index->strings) return false;
  if (!kest_get_section_contents(handle, stab, index->stabs, 0, index->stabs_size) ||
      !kest_get_section_contents(handle, str, index->strings, 0, index->strings_size))
    return false;
  // Has to be set before relocate_stabs, which finds the relocations through index->stab_section.
  index->stab_section = stab;
  index->string_section = str;
  return relocate_stabs(handle, index, symbols);
}

// Makes one pass over the stabs, adding an entry for each named function and one for a source file
// that no N_FUN followed, then sorts them by address. The index is left without entries when
// nothing was named or memory ran out.
void build_stabs_entries(kest *handle, stabs_index *index) {
  std::vector<stabs_index_entry> entries;
  const uint8_t *base = index->strings;
  const uint8_t *strings_end = index->strings + index->strings_size;
  // Size of the current object's string table, by which base moves at the next N_UNDF. With
  // headers announcing 300 and then 200 bytes, the first object's strings start at 0, the second's
  // at 300 and a third's at 500.
  uint32_t pending = 0;
  const char *directory = nullptr;
  const char *file = nullptr;
  const uint8_t *last_so = nullptr;
  // False while the N_SO in last_so still waits for a function. If another N_SO or the end comes
  // first, the file gets an entry of its own so that its lines can still be found.
  bool fresh = true;
  bool named = false;
  // Rounds down to whole stabs, so a partial one at the end is not read.
  const uint8_t *end = index->stabs + index->stabs_size / STAB_ENTRY_SIZE * STAB_ENTRY_SIZE;
  for (const uint8_t *stab = index->stabs; stab < end; stab += STAB_ENTRY_SIZE) {
    switch (stab_type(stab)) {
    case N_UNDF:
      // An object's string table that would run past the section leaves base where it is.
      if ((uint64_t)(strings_end - base) >= pending) {
        base += pending;
        pending = stab_value(handle, stab);
      }
      break;
    case N_FUN: {
      const char *name = stab_string(handle, index, base, stab);
      // An N_FUN without a name adds no entry, though it still clears the waiting state of the
      // N_SO before it.
      if (name && *name) {
        entries.push_back({stab_value(handle, stab), stab, base, directory, file, name});
        named = true;
      }
      fresh = true;
      break;
    }
    case N_SO: {
      if (!fresh)
        entries.push_back({stab_value(handle, last_so), last_so, base, directory, file, nullptr});
      const char *name = stab_string(handle, index, base, stab);
      // An N_SO with an empty or unreadable name closes the current file.
      if (name && *name) {
        fresh = false;
        named = true;
        last_so = stab;
        // Two N_SO in a row give the directory and then the file. The second is consumed here,
        // while last_so keeps pointing at the first.
        if (stab + STAB_ENTRY_SIZE < end && stab_type(stab + STAB_ENTRY_SIZE) == N_SO) {
          directory = name;
          file = stab_string(handle, index, base, stab + STAB_ENTRY_SIZE);
          stab += STAB_ENTRY_SIZE;
        } else {
          directory = nullptr;
          file = name;
        }
      } else {
        fresh = true;
        directory = file = nullptr;
      }
      break;
    }
    case N_SOL:
      // Functions that follow are recorded under this file, until another N_SOL or N_SO changes
      // it.
      file = stab_string(handle, index, base, stab);
      break;
    default:
      break;
    }
  }
  if (!fresh)
    entries.push_back({stab_value(handle, last_so), last_so, base, directory, file, nullptr});
  if (!named) return;
  // The sentinel gives the last real entry both an upper address and a stab to stop at, so code
  // that holds a real entry may read entry + 1.
  entries.push_back({0xffffffff, end, base, nullptr, nullptr, nullptr});
  // The search and the sentinel need ascending addresses. A stable sort keeps entries of equal
  // address in stab order, and keeps the sentinel last even if a real entry also has address
  // 0xffffffff.
  std::stable_sort(
      entries.begin(), entries.end(),
      [](const stabs_index_entry &a, const stabs_index_entry &b) { return a.address < b.address; });
  auto *array = (stabs_index_entry *)kest_alloc2(handle, entries.size(), sizeof(stabs_index_entry));
  if (!array) return;
  std::copy(entries.begin(), entries.end(), array);
  index->entries = array;
  index->entry_count = (uint32_t)entries.size();
}

// "directory" + "file" when the file is relative and a directory is known;
// the joined string is kept (on the handle's arena) while it stays the same.
const char *stabs_file_name(kest *handle, stabs_index *index, const stabs_index_entry *entry,
                            const char *file) {
  // No separator is added, so the directory has to end in one: "/src/" and "a.c" give "/src/a.c".
  if (!file || file[0] == '/' || !entry->directory) return file;
  size_t dir_length = std::strlen(entry->directory);
  size_t file_length = std::strlen(file);
  // Once the first dir_length characters match, the joined name is at least that long, and
  // comparing from there stays inside it.
  if (index->joined_name && std::strncmp(index->joined_name, entry->directory, dir_length) == 0 &&
      std::strcmp(index->joined_name + dir_length, file) == 0)
    return index->joined_name;
  char *joined = (char *)kest_alloc(handle, dir_length + file_length + 1);
  // Without memory for the joined name, the bare file name still serves the diagnostic.
  if (!joined) return file;
  std::memcpy(joined, entry->directory, dir_length);
  std::memcpy(joined + dir_length, file, file_length + 1);
  index->joined_name = joined;
  return joined;
}

// ---------------------------------------------------------------------------
// The DWARF 1 source.

constexpr uint16_t TAG_compile_unit = 0x0011;
// read_dwarf1_functions treats these four tags alike, as code ranges that can name an address.
constexpr uint16_t TAG_entry_point = 0x0003;
constexpr uint16_t TAG_global_subroutine = 0x0006;
constexpr uint16_t TAG_subroutine = 0x0014;
constexpr uint16_t TAG_inlined_subroutine = 0x001d;
// The low four bits of an attribute code give the form of its value: 0x0012 has form 2, a 4-byte
// reference, and 0x0038 has form 8, a NUL-terminated string. read_dwarf1_die uses this to step
// over attributes it does not know.
constexpr uint16_t AT_sibling = 0x0012;
constexpr uint16_t AT_name = 0x0038;
constexpr uint16_t AT_stmt_list = 0x0106;
constexpr uint16_t AT_low_pc = 0x0111;
constexpr uint16_t AT_high_pc = 0x0121;

} // namespace

// One node of a unit's function list, covering addresses from low up to but not including high.
struct dwarf1_function {
  dwarf1_function *next;
  const char *name;
  uint32_t low;
  uint32_t high;
};

struct dwarf1_line {
  uint32_t address;
  uint32_t line;
};

// A compile unit as found by dwarf1_nearest_line. Its lines and functions are read later, when a
// lookup first falls into its range.
struct dwarf1_unit {
  dwarf1_unit *next;
  const char *name;
  uint32_t low;
  uint32_t high;
  bool has_stmt_list;
  uint32_t stmt_list;
  // Null when the unit has no children to search for functions.
  const uint8_t *first_child;
  // Set before the reading starts, like functions_read, so a failed read is not repeated by the
  // next lookup.
  bool lines_read;
  uint32_t line_count;
  dwarf1_line *lines;
  bool functions_read;
  dwarf1_function *functions;
};

// Holds the .debug contents and the units parsed so far. Parsing goes only as far as a lookup
// needs, and the next one continues from parse_pos.
struct dwarf1_cache {
  kest *handle;
  // The table passed to the first lookup, kept because .line may be read by a later one.
  kest_symbol **symbols;
  const uint8_t *debug_data;
  const uint8_t *debug_end;
  const uint8_t *line_data;
  const uint8_t *line_end;
  bool line_read;
  const uint8_t *parse_pos;
  dwarf1_unit *units;
};

namespace {

// One DIE as far as the lookup cares.
struct dwarf1_die {
  // Counts the whole DIE, its own four bytes included, so p + length is the next DIE in the
  // section.
  uint32_t length;
  uint16_t tag;
  bool has_sibling;
  // Offset from the start of .debug, not from this DIE.
  uint32_t sibling;
  const char *name;
  bool has_stmt_list;
  uint32_t stmt_list;
  uint32_t low;
  uint32_t high;
};

// Reads the DIE at `p`; false when it is malformed or leaves the section.
bool read_dwarf1_die(const dwarf1_cache *cache, const uint8_t *p, dwarf1_die *die) {
  kest *handle = cache->handle;
  *die = {};
  const uint8_t *end = cache->debug_end;
  if (end - p < 4) return false;
  die->length = (uint32_t)handle->target->get32(p);
  // A zero length would leave a caller that steps by length on the same DIE for ever.
  if (die->length == 0 || die->length >= (uint64_t)(end - p)) return false;
  // Length and tag need six bytes together, so a shorter DIE has no tag. It is reported as read
  // with tag 0, and callers step over it.
  if (die->length <= 5) return true; // padding
  const uint8_t *die_end = p + die->length;
  die->tag = (uint16_t)handle->target->get16(p + 4);
  // The attributes start after the 4-byte length and the 2-byte tag.
  for (const uint8_t *a = p + 6; a < die_end;) {
    if (die_end - a < 2) return false;
    uint16_t attr = (uint16_t)handle->target->get16(a);
    a += 2;
    uint64_t left = (uint64_t)(die_end - a);
    uint64_t size = 0;
    // The form alone decides how many bytes to skip; the full code, form included, decides whether
    // the value is wanted.
    switch (attr & 0xf) {
    case 1:
    case 2:
    case 6:
      size = 4;
      if (left < 4) return false;
      if (attr == AT_sibling) {
        die->has_sibling = true;
        die->sibling = (uint32_t)handle->target->get32(a);
      } else if (attr == AT_stmt_list) {
        die->has_stmt_list = true;
        die->stmt_list = (uint32_t)handle->target->get32(a);
      } else if (attr == AT_low_pc) {
        die->low = (uint32_t)handle->target->get32(a);
      } else if (attr == AT_high_pc) {
        die->high = (uint32_t)handle->target->get32(a);
      }
      break;
    case 3:
      if (left < 2) return false;
      size = 2 + handle->target->get16(a);
      break;
    case 4:
      if (left < 4) return false;
      size = 4 + handle->target->get32(a);
      break;
    case 5:
      size = 2;
      break;
    case 7:
      size = 8;
      break;
    case 8: {
      // The search is limited to this DIE, so an unterminated string cannot run on into the next
      // one.
      const void *nul = std::memchr(a, 0, (size_t)left);
      if (!nul) return false;
      if (attr == AT_name) die->name = (const char *)a;
      size = (uint64_t)((const uint8_t *)nul - a) + 1;
      break;
    }
    default:
      // An unknown form has an unknown length, so nothing after it could be located.
      return false;
    }
    // Covers the forms whose size was not compared with the remaining bytes above, and the blocks
    // whose length was just read from the data.
    if (size > left) return false;
    a += size;
  }
  return true;
}

// Reads the unit's line table from .line. A missing section or an offset outside it gives true
// with no lines, so that the unit can still supply a function name; false means that loading or
// allocation failed.
bool read_dwarf1_lines(dwarf1_cache *cache, dwarf1_unit *unit) {
  kest *handle = cache->handle;
  unit->lines_read = true;
  // The section is loaded once and shared by the units, and a failed load is not tried again.
  if (!cache->line_read) {
    cache->line_read = true;
    kest_section *line = kest_section_by_name(handle, ".line");
    if (line) {
      uint8_t *data = relocated_debug_contents(handle, line, nullptr, cache->symbols);
      if (!data) return false;
      cache->line_data = data;
      cache->line_end = data + contents_size(line);
    }
  }
  if (!cache->line_data || unit->stmt_list >= (uint64_t)(cache->line_end - cache->line_data))
    return true;
  const uint8_t *p = cache->line_data + unit->stmt_list;
  if (cache->line_end - p < 8) return true;
  uint32_t length = (uint32_t)handle->target->get32(p);
  uint32_t base = (uint32_t)handle->target->get32(p + 4);
  uint64_t available = (uint64_t)(cache->line_end - p);
  // A table that claims more than the section holds is cut to what is there.
  if (length > available) length = (uint32_t)available;
  // After the 8-byte header, a row takes 10 bytes: a 4-byte line, 2 bytes skipped here and a
  // 4-byte address relative to base. A length of 48 thus gives (48 - 8) / 10 = 4 rows.
  uint32_t count = length >= 8 ? (length - 8) / 10 : 0;
  // Asks for at least one row, so that a null result means failure and not an empty table.
  unit->lines = (dwarf1_line *)kest_alloc2(handle, count ? count : 1, sizeof(dwarf1_line));
  if (!unit->lines) return false;
  p += 8;
  for (uint32_t i = 0; i < count; i++, p += 10) {
    unit->lines[i].line = (uint32_t)handle->target->get32(p);
    unit->lines[i].address = base + (uint32_t)handle->target->get32(p + 6);
  }
  unit->line_count = count;
  return true;
}

// Follows the sibling links from the unit's first child, so functions nested inside another DIE
// are not collected. Functions found before a malformed DIE stay in the list.
bool read_dwarf1_functions(dwarf1_cache *cache, dwarf1_unit *unit) {
  unit->functions_read = true;
  const uint8_t *p = unit->first_child;
  while (p && p < cache->debug_end) {
    dwarf1_die die;
    if (!read_dwarf1_die(cache, p, &die)) return false;
    if (die.tag == TAG_entry_point || die.tag == TAG_global_subroutine ||
        die.tag == TAG_subroutine || die.tag == TAG_inlined_subroutine) {
      auto *function = (dwarf1_function *)kest_alloc(cache->handle, sizeof(dwarf1_function));
      if (!function) return false;
      *function = {unit->functions, die.name, die.low, die.high};
      // New functions go to the front, so where ranges overlap, the one later in the section is
      // found first.
      unit->functions = function;
    }
    if (!die.has_sibling) break;
    const uint8_t *next = cache->debug_data + die.sibling;
    // A sibling that does not move forward would loop for ever.
    if (die.sibling >= (uint64_t)(cache->debug_end - cache->debug_data) || next <= p) break;
    p = next;
  }
  return true;
}

// Succeeds when either a line or a function is found, so the caller must expect one of them to be
// unset.
bool dwarf1_unit_nearest_line(dwarf1_cache *cache, dwarf1_unit *unit, uint32_t address,
                              const char **file_name, const char **function_name, uint32_t *line) {
  if (address < unit->low || address >= unit->high || !unit->has_stmt_list) return false;
  if (!unit->lines_read && !read_dwarf1_lines(cache, unit)) return false;
  if (!unit->functions_read && !read_dwarf1_functions(cache, unit)) return false;
  bool found_line = false;
  // A row covers addresses up to the next row, so the last one only serves as a limit. With rows
  // at 0x100 and 0x108, address 0x104 takes the first and 0x108 takes neither. Writing i + 1 also
  // keeps an empty table from wrapping below zero.
  for (uint32_t i = 0; i + 1 < unit->line_count; i++) {
    if (unit->lines[i].address <= address && address < unit->lines[i + 1].address) {
      *file_name = unit->name;
      *line = unit->lines[i].line;
      found_line = true;
      break;
    }
  }
  for (dwarf1_function *f = unit->functions; f; f = f->next) {
    if (f->low <= address && address < f->high) {
      *function_name = f->name;
      return true;
    }
  }
  return found_line;
}

} // namespace

// ---------------------------------------------------------------------------
// Public operations.

uint8_t *relocated_debug_contents(kest *handle, kest_section *section, uint8_t *destination,
                                  kest_symbol **symbols) {
  // The buffer must hold the larger of the two sizes, and a destination supplied by the caller
  // needs that much room too.
  uint32_t size = std::max(section->size, section->raw_size);
  if (!fits_in_file(handle, size)) return nullptr;
  if (!destination) {
    destination = (uint8_t *)kest_alloc(handle, size ? size : 1);
    if (!destination) return nullptr;
  }
  // Executables and dynamic objects already have their final values in the section contents, so
  // they are read as they are.
  bool relocatable = (handle->file_flags & FILE_HAS_RELOCS) &&
                     !(handle->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC));
  if (!relocatable || !(section->flags & SF_RELOC)) {
    if (!kest_get_section_contents(handle, section, destination, 0, contents_size(section)))
      return nullptr;
    return destination;
  }
  if (!symbols) {
    symbols = kest_cached_symbol_table(handle);
    if (!symbols) return nullptr;
  }
  // Link the file into itself: every section is its own output section at
  // offset 0, so that a reference resolves to the section's own (for a
  // relocatable object temporary) address.  Where the link has placed the
  // section does not matter: the contents are read once and must answer
  // the same lookups before and after the output is laid out, and a
  // section the link discarded still has its own place here.
  struct saved_placement {
    kest_section *section;
    kest_section *output_section;
    uint32_t output_offset;
  };
  std::vector<saved_placement> saved;
  // The placements are saved because a link may be in progress that still needs them.
  for (kest_section *s = handle->sections; s; s = s->next) {
    saved.push_back({s, s->output_section, s->output_offset});
    s->output_section = s;
    s->output_offset = 0;
  }
  // Zero apart from the two members set below: the silent callbacks and the file itself as output.
  link_context context{};
  context.callback_table = &silent_callbacks;
  context.output_file = handle;
  uint8_t *result = kest_generic_relocated_section_contents_of(handle, &context, section,
                                                               destination, false, symbols);
  // Restored before the result is looked at, so a failed relocation also leaves the sections as
  // they were.
  for (const saved_placement &s : saved) {
    s.section->output_section = s.output_section;
    s.section->output_offset = s.output_offset;
  }
  return result;
}

// Picks the function symbol with the highest value not above offset in the section; of equal
// values the later one wins. Symbol sizes are not consulted, so an offset in a gap after a
// function is still given to it.
bool find_function_by_symbols(kest *, kest_section *section, kest_symbol **symbols, uint32_t offset,
                              const char **file_name, const char **function_name) {
  if (!symbols) return false;
  const kest_symbol *last_file = nullptr;
  const kest_symbol *best = nullptr;
  uint32_t best_value = 0;
  const char *file = nullptr;
  // 0 until a symbol other than a file symbol is seen, 1 after that, and 2 once a file symbol
  // follows such a symbol, which means the table covers several files.
  int state = 0;
  for (kest_symbol **p = symbols; *p; p++) {
    const kest_symbol *symbol = *p;
    uint8_t type, binding;
    symbol_type_and_binding(symbol, &type, &binding);
    if (type == STT_FILE) {
      last_file = symbol;
      if (state == 1) state = 2;
      continue;
    }
    if (is_function_type(type) && symbol->section == section && best_value <= symbol->value &&
        symbol->value <= offset) {
      best = symbol;
      best_value = symbol->value;
      file = nullptr;
      // ELF tables put local symbols before global ones, so with several files the last file
      // symbol says nothing about a global. For a.c, local f, b.c, global main, the state is 2 at
      // main and no file is given; with a.c alone, main gets a.c.
      if (last_file && (state != 2 || binding == STB_LOCAL)) file = last_file->name;
    }
    if (state == 0) state = 1;
  }
  if (!best) return false;
  *function_name = best->name;
  if (file_name) *file_name = file;
  return true;
}

// The return value reports failure to load, and *found whether an entry covered the address. Files
// without stabs therefore give true with *found false, which lets the caller go on to the symbol
// table.
bool stabs_nearest_line(kest *handle, kest_symbol **symbols, kest_section *section, uint32_t offset,
                        bool *found, const char **file_name, const char **function_name,
                        uint32_t *line, stabs_index **slot) {
  *found = false;
  *file_name = handle->file_name;
  *function_name = nullptr;
  *line = 0;
  stabs_index *index = *slot;
  if (!index) {
    index = (stabs_index *)kest_zalloc(handle, sizeof(stabs_index));
    if (!index) return false;
    *slot = index;
    if (!load_stabs(handle, index, symbols)) {
      index->stab_section = nullptr; // answers false once, nothing afterwards
      return false;
    }
    if (index->stab_section) build_stabs_entries(handle, index);
  }
  if (!index->stab_section || !index->entries) return true;

  uint32_t address = offset + section->address;
  const uint8_t *stab;
  const char *file;
  stabs_index_entry *entry;
  // The cache serves addresses from the cached line up to the next entry. An earlier address needs
  // a new search, because the scan only moves forward.
  if (index->cached_entry && address >= index->cached_offset &&
      address < (index->cached_entry + 1)->address) {
    entry = index->cached_entry;
    stab = index->cached_stab;
    file = index->cached_file;
  } else {
    // The last entry is the sentinel, so entry + 1 always exists below it.
    uint32_t low = 0, high = index->entry_count - 1;
    entry = nullptr;
    while (low < high) {
      uint32_t mid = low + (high - low) / 2;
      // Of several entries with the same address, only the last can match, since the others cover
      // an empty range.
      if (index->entries[mid].address <= address && address < index->entries[mid + 1].address) {
        entry = &index->entries[mid];
        break;
      }
      if (index->entries[mid].address > address)
        high = mid;
      else
        low = mid + 1;
    }
    // The address lies below the first entry or at the sentinel's, so stabs know nothing about it.
    if (!entry) return true;
    // Skips the stab that opened the entry. For a directory and file pair this lands on the second
    // N_SO, which the scan below lets pass.
    stab = entry->stab + STAB_ENTRY_SIZE;
    file = entry->file;
  }

  const uint8_t *stop = (entry + 1)->stab;
  bool saw_line = false, saw_function = false;
  for (; stab >= index->stabs && stab < stop &&
         stab + STAB_ENTRY_SIZE <= index->stabs + index->stabs_size;
       stab += STAB_ENTRY_SIZE) {
    uint8_t type = stab_type(stab);
    // One such stab is tolerated before any line has been seen; after a line, or as the second of
    // its kind, it marks the start of other code.
    if (type == N_SO || type == N_FUN) {
      if (saw_line || saw_function) break;
      saw_function = true;
    } else if (type == N_SLINE || type == N_DSLINE || type == N_BSLINE) {
      // Line stabs inside a function hold offsets from its start: with the function at 0x400, a
      // value of 0x12 means 0x412.
      uint32_t line_address = stab_value(handle, stab) + (entry->function ? entry->address : 0);
      // The first line is taken even when it lies beyond the address, so code before the first
      // line stab still gets a line. After that, a line counts only if the address has reached it.
      if (address >= line_address || !saw_line) {
        *line = stab_desc(handle, stab);
        index->cached_stab = stab;
        index->cached_offset = line_address;
        index->cached_file = file;
        index->cached_entry = entry;
      }
      if (line_address > address) break;
      saw_line = true;
    } else if (type == N_SOL) {
      // A change of file takes effect only when the address has reached it. The line found so far
      // belongs to the previous file and is dropped.
      if (address >= stab_value(handle, stab)) {
        file = stab_string(handle, index, entry->strings, stab);
        *line = 0;
      }
    }
  }
  *found = true;
  *file_name = stabs_file_name(handle, index, entry, file);
  *function_name = nullptr;
  if (entry->function) {
    // The name ends at the colon that starts the type description: "main:F1" becomes "main". The
    // copy is needed because the string table itself must stay unchanged for later lookups.
    const char *colon = std::strchr(entry->function, ':');
    if (!colon) {
      *function_name = entry->function;
    } else {
      size_t length = (size_t)(colon - entry->function);
      char *name = (char *)kest_alloc(handle, length + 1);
      if (name) {
        std::memcpy(name, entry->function, length);
        name[length] = 0;
        *function_name = name;
      }
    }
  }
  return true;
}

// Looks first in the units already parsed, then parses on until a unit covers the address. False
// means no answer from DWARF 1, whether through absence, damage or lack of memory.
bool dwarf1_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                         uint32_t offset, const char **file_name, const char **function_name,
                         uint32_t *line) {
  elf_file_data *tdata = elf_tdata(handle);
  uint32_t address = offset + section->address;
  *file_name = nullptr;
  *function_name = nullptr;
  *line = 0;
  dwarf1_cache *cache = tdata->dwarf1_cache;
  if (!cache) {
    cache = (dwarf1_cache *)kest_zalloc(handle, sizeof(dwarf1_cache));
    if (!cache) return false;
    // Stored before .debug is looked for, so that a file without it is searched once; later
    // lookups stop at the debug_data check.
    tdata->dwarf1_cache = cache;
    cache->handle = handle;
    cache->symbols = symbols;
    kest_section *debug = kest_section_by_name(handle, ".debug");
    if (!debug) return false;
    uint8_t *data = relocated_debug_contents(handle, debug, nullptr, symbols);
    if (!data) return false;
    cache->debug_data = cache->parse_pos = data;
    cache->debug_end = data + contents_size(debug);
  }
  if (!cache->debug_data) return false;

  for (dwarf1_unit *unit = cache->units; unit; unit = unit->next)
    if (unit->low <= address && address < unit->high)
      return dwarf1_unit_nearest_line(cache, unit, address, file_name, function_name, line);

  while (cache->parse_pos < cache->debug_end) {
    const uint8_t *p = cache->parse_pos;
    dwarf1_die die;
    if (!read_dwarf1_die(cache, p, &die)) return false;
    const uint8_t *next = p + die.length;
    if (die.length > 5 && die.tag == TAG_compile_unit) {
      auto *unit = (dwarf1_unit *)kest_zalloc(handle, sizeof(dwarf1_unit));
      if (!unit) return false;
      unit->name = die.name;
      unit->low = die.low;
      unit->high = die.high;
      unit->has_stmt_list = die.has_stmt_list;
      unit->stmt_list = die.stmt_list;
      // A sibling directly after this DIE means that the unit has no children.
      if (die.has_sibling && cache->debug_data + die.sibling != next && next < cache->debug_end)
        unit->first_child = next;
      unit->next = cache->units;
      cache->units = unit;
      // The sibling link jumps over the unit's children: for a unit at 0 of length 40 with sibling
      // 500, parsing goes on at 500 and the children start at 40.
      if (die.has_sibling) {
        const uint8_t *sibling = cache->debug_data + die.sibling;
        // Reading only moves forward: a sibling behind this DIE ends it.
        next = die.sibling < (uint64_t)(cache->debug_end - cache->debug_data) && sibling > p
                   ? sibling
                   : cache->debug_end;
      }
      // Must move on before the lookup can return, or the next one would parse this unit again and
      // link it twice.
      cache->parse_pos = next;
      if (unit->low <= address && address < unit->high)
        return dwarf1_unit_nearest_line(cache, unit, address, file_name, function_name, line);
      continue;
    }
    // Padding and DIEs that are not compile units are passed one at a time by their length.
    cache->parse_pos = next;
  }
  return false;
}

// Tries DWARF 1, DWARF 2, stabs and then the symbol table. The outputs are meaningful only when
// the result is true, since a source that fails may already have written to them.
bool elf_find_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                           uint32_t offset, const char **file_name, const char **function_name,
                           uint32_t *line) {
  elf_file_data *tdata = elf_tdata(handle);
  if (!tdata || !section) return false;
  if (dwarf1_nearest_line(handle, section, symbols, offset, file_name, function_name, line) ||
      dwarf2_nearest_line(handle, section, symbols, offset, file_name, function_name, line, 0,
                          &tdata->dwarf_cache)) {
    // The debugging information may give a line without a function. The symbol table then fills in
    // the name, and the file only if that is missing as well.
    if (!*function_name && symbols) {
      const char *file = nullptr;
      find_function_by_symbols(handle, section, symbols, offset, *file_name ? nullptr : &file,
                               function_name);
      if (!*file_name) *file_name = file;
    }
    return true;
  }
  bool found = false;
  if (!stabs_nearest_line(handle, symbols, section, offset, &found, file_name, function_name, line,
                          &tdata->stabs_index))
    return false;
  // A stabs entry that gives neither function nor line says too little, so the symbol table gets
  // its turn.
  if (found && (*function_name || *line != 0)) return true;
  if (!symbols) return false;
  if (!find_function_by_symbols(handle, section, symbols, offset, file_name, function_name))
    return false;
  *line = 0;
  return true;
}
