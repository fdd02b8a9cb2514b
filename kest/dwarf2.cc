// The DWARF line reader: source file, function and line of an address from
// ".debug_info", ".debug_abbrev", ".debug_line" and their companions.

#include "kest/dwarf2.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kest/dwarf1.h"
#include "kest/elf.h"

namespace {

// Tags, attributes, forms and opcodes, by their standard numbers.
enum : uint32_t {
  DW_TAG_entry_point = 0x03,
  DW_TAG_inlined_subroutine = 0x1d,
  DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,
};

enum : uint32_t {
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_comp_dir = 0x1b,
  DW_AT_abstract_origin = 0x31,
  DW_AT_decl_file = 0x3a,
  DW_AT_decl_line = 0x3b,
  DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55,
  DW_AT_call_file = 0x58,
  DW_AT_call_line = 0x59,
  DW_AT_linkage_name = 0x6e,
  DW_AT_str_offsets_base = 0x72,
  DW_AT_addr_base = 0x73,
  DW_AT_rnglists_base = 0x74,
  DW_AT_MIPS_linkage_name = 0x2007,
};

enum : uint32_t {
  DW_FORM_addr = 0x01,
  DW_FORM_block2 = 0x03,
  DW_FORM_block4 = 0x04,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data8 = 0x07,
  DW_FORM_string = 0x08,
  DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a,
  DW_FORM_data1 = 0x0b,
  DW_FORM_flag = 0x0c,
  DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_ref_addr = 0x10,
  DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12,
  DW_FORM_ref4 = 0x13,
  DW_FORM_ref8 = 0x14,
  DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19,
  DW_FORM_strx = 0x1a,
  DW_FORM_addrx = 0x1b,
  DW_FORM_ref_sup4 = 0x1c,
  DW_FORM_strp_sup = 0x1d,
  DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f,
  DW_FORM_ref_sig8 = 0x20,
  DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22,
  DW_FORM_rnglistx = 0x23,
  DW_FORM_ref_sup8 = 0x24,
  DW_FORM_strx1 = 0x25,
  DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27,
  DW_FORM_strx4 = 0x28,
  DW_FORM_addrx1 = 0x29,
  DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b,
  DW_FORM_addrx4 = 0x2c,
};

enum : uint8_t {
  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNS_set_column = 5,
  DW_LNS_negate_stmt = 6,
  DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8,
  DW_LNS_fixed_advance_pc = 9,
  // The DW_LNE_ numbers overlap the DW_LNS_ ones: 1 is both a copy and an end of sequence. An
  // extended number counts only after a zero opcode byte and a length, so run_line_program tests
  // these in a switch of their own.
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_define_file = 3,
  DW_LNE_set_discriminator = 4,
};

enum : uint32_t {
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_timestamp = 3,
  DW_LNCT_size = 4,
};

// Kinds of entry in a version-5 range list. The base_addressx, startx_endx and startx_length kinds
// hold indexes into ".debug_addr", an offset pair counts from the current base address, and the
// others hold addresses in place.
enum : uint8_t {
  DW_RLE_end_of_list = 0,
  DW_RLE_base_addressx = 1,
  DW_RLE_startx_endx = 2,
  DW_RLE_startx_length = 3,
  DW_RLE_offset_pair = 4,
  DW_RLE_base_address = 5,
  DW_RLE_start_end = 6,
  DW_RLE_start_length = 7,
};

// Size of each unit's abbreviation hash table. A code goes to bucket code % 121 and collisions are
// chained, so codes 5 and 126 share bucket 5.
constexpr uint32_t ABBREV_BUCKETS = 121;
constexpr const char *UNKNOWN_FILE = "<unknown>";

// Reports through the installed error handler and leaves KERR_BAD_VALUE as the error, so a caller
// has only to return its failure value. The template below does the same for messages with
// arguments.
void dwarf_error(const char *format) {
  kest_get_error_handler()(format);
  kest_set_error(KERR_BAD_VALUE);
}
template <typename... Args> void dwarf_error(const char *format, Args... args) {
  kest_get_error_handler()(format, args...);
  kest_set_error(KERR_BAD_VALUE);
}

// A bounds-checked reader over [p, end).  A read that would pass the end
// answers 0 (or none) and leaves `ok` false for good.
struct reader {
  // The next unread byte. It moves only after a read has succeeded in full, so a failed read
  // leaves it in place.
  const uint8_t *p;
  const uint8_t *end;
  const kest_target *target;
  bool ok = true;

  // The handle serves only to find the target, whose byte order the multi-byte reads follow. The
  // reader copies nothing: the strings and blocks it hands out point into the image, which must
  // outlive them.
  reader(const uint8_t *start, const uint8_t *stop, const kest *handle)
      : p(start), end(stop), target(handle->target) {}

  // Testing p > end before subtracting matters, because a negative difference cast to unsigned
  // would pass for a huge remainder. The count has 64 bits so that a length taken from the file is
  // compared without being cut short.
  bool need(uint64_t n) {
    if (!ok || p > end || (uint64_t)(end - p) < n) {
      ok = false;
      return false;
    }
    return true;
  }
  uint64_t u8() {
    if (!need(1)) return 0;
    return *p++;
  }
  uint64_t u16() {
    if (!need(2)) return 0;
    uint64_t v = target->get16(p);
    p += 2;
    return v;
  }
  // Three-byte values are put together by hand according to the target's data byte order. The
  // bytes 01 02 03 give 0x010203 on a big-endian target and 0x030201 on others.
  uint64_t u24() {
    if (!need(3)) return 0;
    uint64_t v = target->data_byte_order == ORDER_BIG
                     ? (uint64_t)p[0] << 16 | (uint64_t)p[1] << 8 | p[2]
                     : (uint64_t)p[2] << 16 | (uint64_t)p[1] << 8 | p[0];
    p += 3;
    return v;
  }
  uint64_t u32() {
    if (!need(4)) return 0;
    uint64_t v = target->get32(p);
    p += 4;
    return v;
  }
  uint64_t u64() {
    if (!need(8)) return 0;
    uint64_t v = target->get64(p);
    p += 8;
    return v;
  }
  // Reads a field whose width is known only at run time, such as an address or a section offset. A
  // width other than 1, 2, 4 or 8 fails the reader, just as running off the end does.
  uint64_t sized(uint32_t size) {
    switch (size) {
    case 1:
      return u8();
    case 2:
      return u16();
    case 4:
      return u32();
    case 8:
      return u64();
    default:
      ok = false;
      return 0;
    }
  }
  // Checks that the last byte of a LEB128 number has its top bit clear. A number cut off by the
  // end of the data still has that bit set: a lone 0x80 as the final byte has length 1 but
  // promises more, so it is refused.
  bool terminated_leb(uint32_t length) {
    if (!ok || length == 0 || (p[length - 1] & 0x80)) {
      ok = false;
      return false;
    }
    return true;
  }
  uint64_t uleb() {
    if (!need(1)) return 0;
    uint32_t length;
    uint64_t v = kest_read_uleb128(p, end, &length);
    if (!terminated_leb(length)) return 0;
    p += length;
    return v;
  }
  int64_t sleb() {
    if (!need(1)) return 0;
    uint32_t length;
    int64_t v = kest_read_sleb128(p, end, &length);
    if (!terminated_leb(length)) return 0;
    p += length;
    return v;
  }
  // An empty string comes back as a pointer to its NUL, and none means failure only. The loops
  // over the older directory and file lists rely on this: they stop at the empty string that ends
  // a list.
  const char *string() {
    if (!need(1)) return nullptr;
    const void *nul = std::memchr(p, 0, (size_t)(end - p));
    if (!nul) {
      ok = false;
      return nullptr;
    }
    const char *s = (const char *)p;
    p = (const uint8_t *)nul + 1;
    return s;
  }
  // Passes over n bytes and returns where they began. Block lengths from the file arrive here as
  // read, and need() refuses those larger than what is left.
  const uint8_t *skip(uint64_t n) {
    if (!need(n)) return nullptr;
    const uint8_t *start = p;
    p += n;
    return start;
  }
};

// The NUL-terminated string at `offset` of a section image, or none.
const char *string_at(const uint8_t *data, uint32_t size, uint64_t offset) {
  // The offset is tested first so that size - offset cannot wrap. The search for the NUL stops at
  // the end of the section, so a last string without a terminator is refused.
  if (!data || offset >= size) return nullptr;
  const uint8_t *s = data + offset;
  if (!std::memchr(s, 0, (size_t)(size - offset))) return nullptr;
  // An empty string counts as none, so callers have a single case to test for a missing name.
  return *s ? (const char *)s : nullptr;
}

// Joins up to three path pieces with '/' in one arena block. The lengths of b and c include their
// slash: "/src", "lib" and "x.c" need 4 + 4 + 4 + 1 = 13 bytes, the last one for the NUL.
char *arena_string(kest *handle, const char *a, const char *b = nullptr, const char *c = nullptr) {
  size_t la = std::strlen(a), lb = b ? std::strlen(b) + 1 : 0, lc = c ? std::strlen(c) + 1 : 0;
  char *s = (char *)kest_alloc(handle, la + lb + lc + 1);
  if (!s) return nullptr;
  char *p = s;
  std::memcpy(p, a, la);
  p += la;
  if (b) {
    *p++ = '/';
    std::memcpy(p, b, lb - 1);
    p += lb - 1;
  }
  if (c) {
    *p++ = '/';
    std::memcpy(p, c, lc - 1);
    p += lc - 1;
  }
  *p = 0;
  return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Records.

struct attr_spec {
  uint32_t name;
  uint32_t form;
  // The value for DW_FORM_implicit_const, which is stored in the abbreviation and takes no bytes
  // in the DIE. It stays 0 for other forms.
  int64_t implicit_const;
};

// One abbreviation: the tag and the list of attributes that a DIE with this code has. The DIE
// itself holds only the code and the values, so its bytes cannot be read, or even passed over,
// without this entry.
struct abbrev_entry {
  uint32_t code;
  uint32_t tag;
  bool has_children;
  uint32_t attr_count;
  // Stays none when attr_count is 0.
  attr_spec *attrs;
  abbrev_entry *next;
};

// One row of the line table. The rows of a run are linked from the highest place down through
// `prev`, since programs mostly emit rising addresses and a new top row is then added in constant
// time.
struct line_row {
  line_row *prev;
  uint32_t address;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint8_t op_index;
  // Set on the row that closes a sequence. Its address is the first one past the sequence, so the
  // row bounds the run and gives no line itself.
  uint8_t end_sequence;
};

// The rows of one sequence, covering the addresses from `low` up to, but not including, the
// address of `last_row`.
struct line_run {
  // The lowest address the run answers for. sort_line_runs may raise it above the lowest row when
  // an earlier run already covers the start.
  uint32_t low;
  line_run *prev_run;
  line_row *last_row;
};

struct line_file {
  const char *name;
  // Numbered by version. Before version 5, 0 means the compilation directory and 1 is the first
  // listed one; from version 5 on it indexes `dirs` directly. line_file_name handles both.
  uint32_t dir;
  uint64_t time;
  uint64_t length;
};

struct line_table {
  kest *handle;
  uint32_t version;
  uint32_t file_count;
  uint32_t file_capacity;
  line_file *files;
  uint32_t dir_count;
  const char **dirs;
  const char *comp_dir;
  // Counts the runs of `run_list` during decoding, and the entries of `runs` once sort_line_runs
  // has finished, which can be fewer.
  uint32_t run_count;
  line_run *runs;     // sorted array once decoded
  line_run *run_list; // while decoding, newest first
  // The row just above the latest out-of-order insertion, or the first row of the newest run. A
  // stretch of descending or interleaved rows often fits there again, which saves a walk from the
  // top.
  line_row *insert_hint;
};

// A subprogram, entry point or inlined call of a unit. Entries are pushed at the front of the
// unit's list, so the list runs from the last DIE read to the first.
struct function_entry {
  function_entry *next;
  // For an inlined subroutine, the nearest enclosing function in the DIE tree; none for the other
  // tags. Following it outwards from an inlined function gives the chain of calls.
  function_entry *caller;
  // The place of the call that was inlined, as opposed to `file` and `line`, which hold the place
  // of the declaration.
  const char *call_file;
  uint32_t call_line;
  const char *file;
  uint32_t line;
  uint32_t tag;
  const char *name;
  // The first range is stored in the entry itself and further ones hang from it. A first range of
  // 0 to 0 means that there are no ranges yet.
  address_range ranges;
};

// One unit of the debugging information. parse_unit fills in what the header and the unit DIE say;
// the line table and the functions are read by index_unit when an address is first looked up in
// the unit.
struct dwarf_unit {
  // The list has the newest unit first; `last_unit` of the cache is the one parsed first.
  dwarf_unit *next_unit;
  dwarf_unit *prev_unit;
  kest *handle;
  address_range ranges;
  const char *name;
  abbrev_entry **abbrevs;
  // Set for good when the unit has no line information or cannot be indexed, so that later lookups
  // do not read it, or complain about it, again.
  bool error;
  bool indexed;
  const char *comp_dir;
  bool has_line_info;
  // Points at the unit's length field, because references inside a unit are counted from there and
  // not from the first DIE.
  const uint8_t *unit_start;
  // Start of the section that holds the unit, within the joined information. DW_FORM_ref_addr
  // offsets are counted from here.
  const uint8_t *info_section_start;
  // Offset into ".debug_line"; meaningful only when has_line_info is set, since 0 is a valid
  // offset too.
  uint64_t line_offset;
  const uint8_t *first_child;
  const uint8_t *end;
  line_table *lines;
  function_entry *functions;
  dwarf_cache *cache;
  uint16_t version;
  uint8_t address_size;
  uint8_t offset_size;
  // The unit's low address, against which range lists are read until an entry changes the base.
  uint32_t base_address;
  uint64_t str_offsets_base;
  uint64_t addr_base;
  uint64_t rnglists_base;
};

struct info_section_part {
  kest_section *section;
  uint32_t size; // bytes it takes in the info buffer
};

// A section that was given a temporary address, with that address, so that each later lookup can
// put the same one back.
struct adjusted_section {
  kest_section *section;
  uint32_t address;
};

// A section image that has been read, or no data if it has not. Readers test `data` to tell
// whether the section must be fetched.
struct dwarf_section_buffer {
  uint8_t *data;
  uint32_t size;
};

// What is kept between lookups for one handle. Units are parsed only as far as the lookups have
// needed, so `units` covers the information up to `info_pos` and the rest waits there.
struct dwarf_cache {
  dwarf_unit *units;
  dwarf_unit *last_unit;
  // The next unit to parse. It stays none when no information was found, which makes lookup answer
  // false at once.
  const uint8_t *info_pos;
  const uint8_t *info_end;
  // The handle that holds the debugging sections: the object itself, or a companion file opened by
  // locate_information and closed by dwarf2_release.
  kest *debug_handle;
  // Which entry of info_parts `info_pos` lies in, with current_info_start as the start of that
  // part. lookup moves the two on together.
  uint32_t current_info_part;
  const uint8_t *current_info_start;
  uint8_t *info_start;
  uint32_t info_part_count;
  info_section_part *info_parts;
  // Canonical symbols for relocating the debugging sections. Set to none when a companion file is
  // used, as they belong to the object and not to the companion.
  kest_symbol **symbols;
  dwarf_section_buffer abbrev, line, str, ranges, line_str, str_offsets, addr, rnglists;
  // The inlined function found by the latest lookup, from which `caller` leads outwards; none when
  // the latest answer was not inside an inlined function.
  function_entry *inline_chain;
  uint32_t adjusted_count;
  adjusted_section *adjusted;
  bool addresses_assigned;
};

namespace {

// ---------------------------------------------------------------------------
// Sections.

uint32_t section_size(const kest_section *section) {
  // Reading, the sizes of the information parts and the temporary addresses all measure a section
  // here, so that buffers and offsets agree.
  return section->raw_size != 0 ? section->raw_size : section->size;
}

// Uncompressed information sections only, which is the set that gets temporary debug addresses;
// is_info_section adds the compressed name. The prefix compared is 17 characters long, and what
// follows it is free.
bool is_debug_info_name(const char *name) {
  return std::strcmp(name, ".debug_info") == 0 || std::strncmp(name, ".kiv.linkonce.wi.", 17) == 0;
}

bool is_info_section(const kest_section *section) {
  return is_debug_info_name(section->name) || std::strcmp(section->name, ".zdebug_info") == 0;
}

// A companion section of the cache's debug handle, read once.  A section
// that the file lacks reads as empty (and says so once).
bool cache_section(dwarf_cache *cache, const char *name, const char *compressed,
                   dwarf_section_buffer *buffer) {
  // The data pointer is the mark of a section already read. A failed read leaves it none, so the
  // next request tries again.
  if (buffer->data) return true;
  return read_debug_section(cache->debug_handle, name, compressed, cache->symbols, 0, &buffer->data,
                            &buffer->size);
}

// A section that a v5 unit may or may not have: an absent one is empty and
// not an error.
bool optional_section(dwarf_cache *cache, const char *name, dwarf_section_buffer *buffer) {
  if (buffer->data) return true;
  // The presence test comes first because read_debug_section reports a missing section as an
  // error, and here a missing one is normal.
  if (!kest_section_by_name(cache->debug_handle, name)) return false;
  return cache_section(cache, name, nullptr, buffer);
}

// ---------------------------------------------------------------------------
// Abbreviations.

abbrev_entry *lookup_abbrev(abbrev_entry **table, uint32_t code) {
  for (abbrev_entry *e = table[code % ABBREV_BUCKETS]; e; e = e->next)
    if (e->code == code) return e;
  return nullptr;
}

// Reads the abbreviations at `offset` into a hash table on the handle's arena. The section image
// is fetched once and kept in the cache, while the table is built anew for each unit. None is
// returned for a missing section, a bad offset or lack of memory; a list that breaks off gives the
// entries read so far.
abbrev_entry **read_abbrevs(kest *handle, dwarf_cache *cache, uint64_t offset) {
  if (!read_debug_section(cache->debug_handle, ".debug_abbrev", ".zdebug_abbrev",
                          cache->debug_handle == handle ? cache->symbols : nullptr, offset,
                          &cache->abbrev.data, &cache->abbrev.size))
    return nullptr;
  auto **table = (abbrev_entry **)kest_zalloc2(handle, ABBREV_BUCKETS, sizeof(abbrev_entry *));
  if (!table) return nullptr;
  reader r(cache->abbrev.data + offset, cache->abbrev.data + cache->abbrev.size, handle);
  uint32_t code = (uint32_t)r.uleb();
  std::vector<attr_spec> specs;
  while (r.ok && code != 0) {
    auto *entry = (abbrev_entry *)kest_zalloc(handle, sizeof(abbrev_entry));
    if (!entry) return nullptr;
    entry->code = code;
    entry->tag = (uint32_t)r.uleb();
    entry->has_children = r.u8() != 0;
    // The specs are gathered in one reused vector and then copied to the arena at their exact
    // number, because the count is not known before the closing pair.
    specs.clear();
    for (;;) {
      attr_spec spec{};
      spec.name = (uint32_t)r.uleb();
      spec.form = (uint32_t)r.uleb();
      // The constant follows the pair directly. It must be read before the test for the end of the
      // list, or the next pair would start in the wrong place.
      if (spec.form == DW_FORM_implicit_const) spec.implicit_const = r.sleb();
      if (!r.ok || spec.name == 0) break;
      specs.push_back(spec);
    }
    if (!specs.empty()) {
      entry->attrs = (attr_spec *)kest_alloc2(handle, specs.size(), sizeof(attr_spec));
      if (!entry->attrs) return nullptr;
      std::copy(specs.begin(), specs.end(), entry->attrs);
      entry->attr_count = (uint32_t)specs.size();
    }
    uint32_t bucket = code % ABBREV_BUCKETS;
    entry->next = table[bucket];
    table[bucket] = entry;
    // A list normally ends with code 0. It also ends with the section, or at a code that is
    // already in the table, which shows that the codes of another list have begun.
    if (!r.ok || r.p >= r.end) break;
    code = (uint32_t)r.uleb();
    if (code == 0 || lookup_abbrev(table, code)) break;
  }
  return table;
}

// ---------------------------------------------------------------------------
// Attribute values.

struct attribute {
  uint32_t name;
  uint32_t form;
  const char *string;
  const uint8_t *block;
  uint64_t block_size;
  uint64_t value;
};

bool is_strx(uint32_t form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx(uint32_t form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}
bool is_constant(uint32_t form) {
  switch (form) {
  case DW_FORM_data1:
  case DW_FORM_data2:
  case DW_FORM_data4:
  case DW_FORM_data8:
  case DW_FORM_sdata:
  case DW_FORM_udata:
  case DW_FORM_implicit_const:
    return true;
  default:
    return false;
  }
}

// Reads one attribute value of `form`.  Strings of ".debug_str" and
// ".debug_line_str" are looked up at once; indexed strings and addresses
// (version 5) keep their index in `value` and are resolved by their user,
// since the bases they need may come later in the unit DIE.
bool read_attribute_value(dwarf_unit *unit, const attr_spec &spec, uint32_t form, reader &r,
                          attribute *attr, int depth = 0) {
  dwarf_cache *cache = unit->cache;
  *attr = {};
  attr->name = spec.name;
  attr->form = form;
  switch (form) {
  case DW_FORM_addr:
    attr->value = r.sized(unit->address_size);
    break;
  case DW_FORM_ref_addr:
    // Version 2 gave DW_FORM_ref_addr the size of an address, and later versions the size of an
    // offset. Taking the wrong width would shift every attribute after this one.
    attr->value = r.sized(unit->version == 2 ? unit->address_size : unit->offset_size);
    break;
  case DW_FORM_block2:
    attr->block_size = r.u16();
    attr->block = r.skip(attr->block_size);
    break;
  case DW_FORM_block4:
    attr->block_size = r.u32();
    attr->block = r.skip(attr->block_size);
    break;
  case DW_FORM_block1:
    attr->block_size = r.u8();
    attr->block = r.skip(attr->block_size);
    break;
  case DW_FORM_block:
  case DW_FORM_exprloc:
    attr->block_size = r.uleb();
    attr->block = r.skip(attr->block_size);
    break;
  case DW_FORM_data16:
    attr->block_size = 16;
    attr->block = r.skip(16);
    break;
  case DW_FORM_data1:
  case DW_FORM_ref1:
  case DW_FORM_flag:
  case DW_FORM_strx1:
  case DW_FORM_addrx1:
    attr->value = r.u8();
    break;
  case DW_FORM_data2:
  case DW_FORM_ref2:
  case DW_FORM_strx2:
  case DW_FORM_addrx2:
    attr->value = r.u16();
    break;
  case DW_FORM_strx3:
  case DW_FORM_addrx3:
    attr->value = r.u24();
    break;
  case DW_FORM_data4:
  case DW_FORM_ref4:
  case DW_FORM_ref_sup4:
  case DW_FORM_strx4:
  case DW_FORM_addrx4:
    attr->value = r.u32();
    break;
  case DW_FORM_data8:
  case DW_FORM_ref8:
  case DW_FORM_ref_sig8:
  case DW_FORM_ref_sup8:
    attr->value = r.u64();
    break;
  case DW_FORM_sdata:
    attr->value = (uint64_t)r.sleb();
    break;
  case DW_FORM_udata:
  case DW_FORM_ref_udata:
  case DW_FORM_strx:
  case DW_FORM_addrx:
  // These values are indexes and not offsets: read_ranges follows a DW_FORM_rnglistx value through
  // the offset table in ".debug_rnglists".
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
    attr->value = r.uleb();
    break;
  case DW_FORM_implicit_const:
    // Takes nothing from the reader, as the value came with the abbreviation.
    attr->value = (uint64_t)spec.implicit_const;
    break;
  case DW_FORM_string: {
    const char *s = r.string();
    attr->string = s && *s ? s : nullptr;
    break;
  }
  case DW_FORM_strp:
  case DW_FORM_line_strp: {
    uint64_t offset = r.sized(unit->offset_size);
    // Leaves the switch for the shared check below it, which sets the error and returns false.
    if (!r.ok) break;
    attr->value = offset;
    bool line_str = form == DW_FORM_line_strp;
    dwarf_section_buffer *buffer = line_str ? &cache->line_str : &cache->str;
    const char *name = line_str ? ".debug_line_str" : ".debug_str";
    // A missing string section or an offset beyond it costs only the name. The offset's bytes have
    // been consumed, so the remaining attributes can still be read and the call succeeds.
    if (!cache_section(cache, name, line_str ? nullptr : ".zdebug_str", buffer)) break;
    if (offset >= buffer->size) {
      dwarf_error("Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
                  (unsigned long)offset, name, (unsigned long)buffer->size);
      break;
    }
    attr->string = string_at(buffer->data, buffer->size, offset);
    break;
  }
  case DW_FORM_sec_offset:
  case DW_FORM_strp_sup:
    attr->value = r.sized(unit->offset_size);
    break;
  case DW_FORM_flag_present:
    attr->value = 1;
    break;
  // The real form is stored in the DIE before the value. DW_FORM_implicit_const is refused here,
  // because its constant would have to come from the abbreviation, which recorded the indirect
  // form and no constant.
  case DW_FORM_indirect: {
    uint32_t real = (uint32_t)r.uleb();
    // An indirect form that names itself over and over is malformed.
    if (!r.ok || depth > 4 || real == DW_FORM_implicit_const) {
      dwarf_error("Dwarf Error: Invalid or unhandled FORM value: %u.", real);
      return false;
    }
    return read_attribute_value(unit, spec, real, r, attr, depth + 1);
  }
  default:
    dwarf_error("Dwarf Error: Invalid or unhandled FORM value: %u.", form);
    return false;
  }
  if (!r.ok) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  return true;
}

bool read_attribute(dwarf_unit *unit, const attr_spec &spec, reader &r, attribute *attr) {
  return read_attribute_value(unit, spec, spec.form, r, attr);
}

// The string an attribute holds, resolving a version-5 string index.
const char *attribute_string(dwarf_unit *unit, const attribute &attr) {
  if (!is_strx(attr.form)) return attr.string;
  dwarf_cache *cache = unit->cache;
  if (!optional_section(cache, ".debug_str_offsets", &cache->str_offsets)) return nullptr;
  // The index selects an entry of unit->offset_size bytes after the base. With a base of 8 and
  // 4-byte offsets, index 3 is read at 8 + 3 * 4 = 20, and the value there is an offset into
  // ".debug_str".
  uint64_t at = unit->str_offsets_base + attr.value * unit->offset_size;
  if (at >= cache->str_offsets.size) return nullptr;
  reader r(cache->str_offsets.data + at, cache->str_offsets.data + cache->str_offsets.size,
           unit->handle);
  uint64_t offset = r.sized(unit->offset_size);
  if (!r.ok || !cache_section(cache, ".debug_str", ".zdebug_str", &cache->str)) return nullptr;
  return string_at(cache->str.data, cache->str.size, offset);
}

// An entry of ".debug_addr" for a version-5 address index.
bool indexed_address(dwarf_unit *unit, uint64_t index, uint32_t *address) {
  dwarf_cache *cache = unit->cache;
  if (!optional_section(cache, ".debug_addr", &cache->addr)) return false;
  // Entries are address_size bytes wide and start at the unit's base, so this works only once
  // addr_base has been read from the unit DIE. parse_unit collects the bases first for that
  // reason.
  uint64_t at = unit->addr_base + index * unit->address_size;
  if (at >= cache->addr.size) return false;
  reader r(cache->addr.data + at, cache->addr.data + cache->addr.size, unit->handle);
  *address = (uint32_t)r.sized(unit->address_size);
  return r.ok;
}

// Gives the address from either a direct or an indexed form. An index that cannot be resolved
// yields 0, which callers cannot tell from a real address 0.
uint32_t attribute_address(dwarf_unit *unit, const attribute &attr) {
  uint32_t address = (uint32_t)attr.value;
  if (is_addrx(attr.form) && !indexed_address(unit, attr.value, &address)) return 0;
  return address;
}

// ---------------------------------------------------------------------------
// Line tables.

// A compilation directory "host:/path" is used from its '/'.
const char *strip_host(const char *dir) {
  if (!dir) return nullptr;
  const char *colon = std::strchr(dir, ':');
  // The prefix is dropped only when the first colon stands between a '.' and a '/': "host.:/src"
  // becomes "/src", while "host:/src" is returned whole. The result points into the same string.
  if (colon && colon != dir && colon[-1] == '.' && colon[1] == '/') return colon + 1;
  return dir;
}

bool is_absolute(const char *name) {
  return name && name[0] == '/';
}

// Builds the path for a file number of the line program. An absolute name is used as it is;
// otherwise the directory goes in front, and the compilation directory goes before that if the
// directory is itself relative. "x.c" in directory "lib" under "/src" gives "/src/lib/x.c". Joined
// names are new arena strings.
const char *line_file_name(line_table *table, uint64_t index) {
  kest *handle = table->handle;
  // Version 5 numbers files and directories from 0; earlier versions from 1.
  uint64_t slot = table->version >= 5 ? index : index - 1;
  // Before version 5, index 0 makes `slot` wrap around, so it is tested by itself. There it means
  // that no file is named and is not reported, while other numbers out of range are.
  if ((table->version < 5 && index == 0) || slot >= table->file_count) {
    if (table->version >= 5 || index != 0)
      kest_get_error_handler()("Dwarf Error: mangled line number section (bad file number).");
    return UNKNOWN_FILE;
  }
  const line_file &file = table->files[slot];
  if (!file.name) return UNKNOWN_FILE;
  if (is_absolute(file.name)) return file.name;
  const char *dir = nullptr;
  bool dir_is_comp_dir = false;
  if (table->version >= 5) {
    if (file.dir < table->dir_count) dir = table->dirs[file.dir];
    // Directory 0 is the compilation directory itself.
    dir_is_comp_dir = file.dir == 0;
    if (dir_is_comp_dir) dir = strip_host(dir);
  } else if (file.dir != 0 && file.dir - 1 < table->dir_count) {
    dir = table->dirs[file.dir - 1];
  }
  const char *name = file.name;
  // The directory suffices when it is absolute. Version 5's directory 0 is also used without
  // table->comp_dir, since putting the compilation directory before itself would repeat it.
  if (dir && (is_absolute(dir) || dir_is_comp_dir)) return arena_string(handle, dir, name);
  if (table->comp_dir) {
    if (dir) return arena_string(handle, table->comp_dir, dir, name);
    return arena_string(handle, table->comp_dir, name);
  }
  if (dir) return arena_string(handle, dir, name);
  return name;
}

// Does row `a` sort after row `b`?
bool sorts_after(const line_row *a, const line_row *b) {
  if (a->address != b->address) return a->address > b->address;
  if (a->op_index != b->op_index) return a->op_index > b->op_index;
  // At the same place an end marker sorts below an ordinary row, so a walk down from the top meets
  // the row with a line first.
  return b->end_sequence && !a->end_sequence;
}

// Adds a row to the newest run, or starts a run when there is none or the newest has been closed
// by an end marker. Rows are kept in order as they arrive, so that the lookup can walk them
// without sorting.
bool add_line_row(line_table *table, uint32_t address, uint8_t op_index, const char *file_name,
                  uint32_t line, uint32_t column, bool end_sequence) {
  kest *handle = table->handle;
  line_run *run = table->run_list;
  if (run && run->last_row->address == address && run->last_row->op_index == op_index &&
      run->last_row->end_sequence == end_sequence) {
    line_row *row = run->last_row;
    row->file_name = file_name;
    row->line = line;
    row->column = column;
    return true;
  }
  auto *row = (line_row *)kest_alloc(handle, sizeof(line_row));
  if (!row) return false;
  *row = {nullptr, address, file_name, line, column, op_index, (uint8_t)end_sequence};
  if (!run || run->last_row->end_sequence) {
    run = (line_run *)kest_alloc(handle, sizeof(line_run));
    // The new run is linked to the older ones through prev_run, and its first row is at once its
    // lowest, its highest and the insertion hint.
    if (!run) return false;
    *run = {address, table->run_list, row};
    table->run_list = run;
    table->run_count++;
    table->insert_hint = row;
    return true;
  }
  line_row *last = run->last_row;
  // The common case: the place is higher than the top of the run, so the row becomes the new top.
  if (address > last->address || (address == last->address && op_index > last->op_index)) {
    row->prev = last;
    run->last_row = row;
    return true;
  }
  // Out of order: insert below the hint when it fits there, else walk down
  // from the top of the run.
  line_row *hint = table->insert_hint;
  if (hint && !sorts_after(row, hint) && (!hint->prev || sorts_after(row, hint->prev))) {
    row->prev = hint->prev;
    hint->prev = row;
  } else {
    line_row *upper = last;
    // Stops at the row that is not below the new one while its predecessor is, or at the bottom of
    // the run. The new row is linked in just under `upper`, so last_row stays the top.
    while (upper->prev && !(!sorts_after(row, upper) && sorts_after(row, upper->prev)))
      upper = upper->prev;
    row->prev = upper->prev;
    upper->prev = row;
    table->insert_hint = upper;
  }
  // Only an insertion below the top can lower the start of the run, so `low` is corrected here
  // alone.
  if (address < run->low) run->low = address;
  return true;
}

// Turns the list of runs into an array ordered by low address with the overlaps removed, which the
// binary search in dwarf_line_table_lookup needs. It runs once, after the whole program has been
// decoded.
bool sort_line_runs(line_table *table) {
  if (table->run_count == 0) return true;
  std::vector<line_run> runs;
  runs.reserve(table->run_count);
  for (line_run *run = table->run_list; run; run = run->prev_run)
    runs.push_back(*run);
  std::stable_sort(runs.begin(), runs.end(), [](const line_run &a, const line_run &b) {
    // Among runs with the same start, the one that reaches furthest comes first, so that the
    // shorter ones are recognised as covered and dropped.
    if (a.low != b.low) return a.low < b.low;
    if (a.last_row->address != b.last_row->address)
      return a.last_row->address > b.last_row->address;
    return a.last_row->op_index > b.last_row->op_index;
  });
  auto *array = (line_run *)kest_alloc2(table->handle, runs.size(), sizeof(line_run));
  if (!array) return false;
  uint32_t kept = 0;
  array[kept++] = runs[0];
  for (size_t i = 1; i < runs.size(); i++) {
    line_run run = runs[i];
    uint32_t kept_end = array[kept - 1].last_row->address;
    // An earlier run keeps the addresses it covers. After 0x100 to 0x200, a run from 0x180 to
    // 0x280 is cut to start at 0x200, and one from 0x120 to 0x1c0 is dropped.
    if (run.low < kept_end) {
      if (run.last_row->address <= kept_end) continue;
      run.low = kept_end;
    }
    array[kept++] = run;
  }
  for (uint32_t i = 0; i < kept; i++)
    array[i].prev_run = nullptr;
  table->runs = array;
  table->run_count = kept;
  table->run_list = nullptr;
  return true;
}

bool append_file(line_table *table, const line_file &file) {
  // Capacity doubles from 8, and the old array stays behind in the arena. A pointer or reference
  // into `files` must therefore not be kept across this call.
  if (table->file_count == table->file_capacity) {
    uint32_t capacity = table->file_capacity ? table->file_capacity * 2 : 8;
    auto *files = (line_file *)kest_alloc2(table->handle, capacity, sizeof(line_file));
    if (!files) return false;
    if (table->file_count) std::memcpy(files, table->files, table->file_count * sizeof(line_file));
    table->files = files;
    table->file_capacity = capacity;
  }
  table->files[table->file_count++] = file;
  return true;
}

// One entry of a version-5 directory or file list, read by its formats.
bool read_v5_entry(reader &r, const std::vector<std::pair<uint32_t, uint32_t>> &formats,
                   uint32_t offset_size, const dwarf_sections_view *strings, line_file *entry) {
  *entry = {};
  // The list header says which pairs of content and form make up an entry. Each value is read even
  // when its content is not used, since the next one starts right after it.
  for (const auto &[content, form] : formats) {
    uint64_t value = 0;
    const char *string = nullptr;
    switch (form) {
    case DW_FORM_string:
      string = r.string();
      break;
    case DW_FORM_line_strp:
    case DW_FORM_strp: {
      uint64_t offset = r.sized(offset_size);
      if (strings)
        string = form == DW_FORM_line_strp
                     ? string_at(strings->line_str, strings->line_str_size, offset)
                     : string_at(strings->str, strings->str_size, offset);
      break;
    }
    case DW_FORM_udata:
      value = r.uleb();
      break;
    case DW_FORM_data1:
      value = r.u8();
      break;
    case DW_FORM_data2:
      value = r.u16();
      break;
    case DW_FORM_data4:
      value = r.u32();
      break;
    case DW_FORM_data8:
      value = r.u64();
      break;
    case DW_FORM_data16:
      // A 16-byte value, such as a checksum of the file, is passed over and leaves `value` at 0.
      r.skip(16);
      break;
    case DW_FORM_block:
      r.skip(r.uleb());
      break;
    default:
      // A form not listed has an unknown length, so nothing after it could be found and the whole
      // list is given up.
      return false;
    }
    if (!r.ok) return false;
    switch (content) {
    case DW_LNCT_path:
      entry->name = string && *string ? string : nullptr;
      break;
    case DW_LNCT_directory_index:
      entry->dir = (uint32_t)value;
      break;
    case DW_LNCT_timestamp:
      entry->time = value;
      break;
    case DW_LNCT_size:
      entry->length = value;
      break;
    default:
      break;
    }
  }
  return true;
}

// Reads one of the two version-5 lists: the number of formats, the formats, the number of entries,
// the entries. Directories go to table->dirs and files through append_file. The directory list
// comes first in the header, so the caller makes that call first.
bool read_v5_entry_list(reader &r, line_table *table, uint32_t offset_size,
                        const dwarf_sections_view *strings, bool directories) {
  uint32_t format_count = (uint32_t)r.u8();
  std::vector<std::pair<uint32_t, uint32_t>> formats;
  for (uint32_t i = 0; i < format_count && r.ok; i++) {
    uint32_t content = (uint32_t)r.uleb();
    uint32_t form = (uint32_t)r.uleb();
    formats.emplace_back(content, form);
  }
  uint64_t count = r.uleb();
  // The count is checked against the bytes left before it sizes an allocation, so a damaged header
  // cannot ask for billions of entries.
  if (!r.ok || count > (uint64_t)(r.end - r.p)) return false;
  if (directories) {
    table->dirs = (const char **)kest_alloc2(table->handle, count ? count : 1, sizeof(char *));
    if (!table->dirs) return false;
  }
  for (uint64_t i = 0; i < count; i++) {
    line_file entry;
    if (!read_v5_entry(r, formats, offset_size, strings, &entry)) return false;
    if (directories)
      table->dirs[table->dir_count++] = entry.name;
    else if (!append_file(table, entry))
      return false;
  }
  return true;
}

// Decoding state of one line-number program.
struct line_state {
  uint32_t address;
  uint8_t op_index;
  const char *file_name;
  uint32_t line;
  uint32_t column;
  uint32_t span_low;
  uint32_t span_high;
};

bool mangled() {
  dwarf_error("Dwarf Error: mangled line number section.");
  return false;
}

// Runs the opcodes up to the end of the reader and turns them into rows. An opcode at or above
// opcode_base is a special one, 0 introduces an extended one, and the rest are standard. The
// caller has ensured that line_range, opcode_base and max_ops are not 0.
bool run_line_program(line_table *table, reader &r, uint32_t address_size, uint32_t min_length,
                      uint32_t max_ops, int32_t line_base, uint32_t line_range,
                      uint32_t opcode_base, const uint8_t *opcode_lengths) {
  auto start_sequence = [&](line_state &s) {
    s = {};
    s.line = 1;
    s.span_low = 0xffffffff;
    if (table->version >= 5 ? table->file_count > 1 : table->file_count > 0)
      s.file_name = line_file_name(table, 1);
  };
  auto advance = [&](line_state &s, uint64_t ops) {
    if (max_ops == 1) {
      s.address += (uint32_t)(ops * min_length);
    } else {
      // With several operations per instruction, the advance counts operations and only whole
      // instructions move the address. With max_ops 3, op_index 2 and an advance of 2, the total
      // of 4 moves the address by one instruction and leaves op_index 1.
      uint64_t total = s.op_index + ops;
      s.address += (uint32_t)(min_length * (total / max_ops));
      s.op_index = (uint8_t)(total % max_ops);
    }
  };
  auto widen = [](line_state &s) {
    s.span_low = std::min(s.span_low, s.address);
    s.span_high = std::max(s.span_high, s.address);
  };
  line_state s;
  start_sequence(s);
  while (r.ok && r.p < r.end) {
    uint8_t opcode = (uint8_t)r.u8();
    if (opcode >= opcode_base) {
      // One byte advances both address and line. With opcode_base 13, line_base -5 and line_range
      // 14, opcode 75 gives 62: the address advances by 62 / 14 = 4 operations and the line by -5
      // + 62 % 14 = 1.
      uint32_t adjusted = opcode - opcode_base;
      advance(s, adjusted / line_range);
      s.line += (uint32_t)(line_base + (int32_t)(adjusted % line_range));
      if (!add_line_row(table, s.address, s.op_index, s.file_name, s.line, s.column, false))
        return false;
      widen(s);
      continue;
    }
    switch (opcode) {
    case 0: {
      r.uleb(); // the length of the extended opcode
      uint8_t sub = (uint8_t)r.u8();
      if (!r.ok) return mangled();
      switch (sub) {
      case DW_LNE_end_sequence:
        // The end row must be added before the registers are reset, since it carries the address
        // at which the sequence stops.
        if (!add_line_row(table, s.address, s.op_index, s.file_name, s.line, s.column, true))
          return false;
        // The sequence's range is remembered by its run; the unit's own
        // ranges come from its DIE.
        start_sequence(s);
        break;
      case DW_LNE_set_address:
        s.address = (uint32_t)r.sized(address_size);
        s.op_index = 0;
        break;
      case DW_LNE_define_file: {
        line_file file{};
        const char *name = r.string();
        file.name = name && *name ? name : nullptr;
        file.dir = (uint32_t)r.uleb();
        file.time = r.uleb();
        file.length = r.uleb();
        if (!r.ok) return mangled();
        if (!append_file(table, file)) return false;
        break;
      }
      case DW_LNE_set_discriminator:
        r.uleb();
        break;
      default:
        return mangled();
      }
      break;
    }
    case DW_LNS_copy:
      if (!add_line_row(table, s.address, s.op_index, s.file_name, s.line, s.column, false))
        return false;
      widen(s);
      break;
    case DW_LNS_advance_pc:
      // The operand counts operations, which advance() scales by the minimum instruction length,
      // in contrast to DW_LNS_fixed_advance_pc below.
      advance(s, r.uleb());
      break;
    case DW_LNS_advance_line:
      s.line += (uint32_t)r.sleb();
      break;
    case DW_LNS_set_file: {
      uint64_t index = r.uleb();
      // The name is resolved when the file is selected, not for each row, so that all rows up to
      // the next change share one string and the arena does not fill with copies.
      if (r.ok) s.file_name = line_file_name(table, index);
      break;
    }
    case DW_LNS_set_column:
      s.column = (uint32_t)r.uleb();
      break;
    case DW_LNS_negate_stmt:
    case DW_LNS_set_basic_block:
      break;
    case DW_LNS_const_add_pc:
      // Advances the address as special opcode 255 would, but adds no row and leaves the line
      // alone. With opcode_base 13 and line_range 14 that is 242 / 14 = 17 operations.
      advance(s, (255 - opcode_base) / line_range);
      break;
    case DW_LNS_fixed_advance_pc:
      // The operand is a plain 16-bit byte count and is not multiplied by the minimum instruction
      // length.
      s.address += (uint32_t)r.u16();
      s.op_index = 0;
      break;
    default:
      // A standard opcode unknown here is passed over by reading as many LEB128 operands as the
      // header declares for it. The opcode lies between 1 and opcode_base - 1, so the index stays
      // inside the array.
      for (uint32_t i = 0; i < opcode_lengths[opcode - 1] && r.ok; i++)
        r.uleb();
      break;
    }
  }
  if (!r.ok) return mangled();
  return true;
}

} // namespace

// Decodes the line program at `offset` in two steps: the header with its directory and file lists,
// then the opcodes, whose runs are sorted at the end. It returns none if either step fails, so a
// caller gets a complete table or nothing. The names may point into `data` and the string
// sections, which must stay in place as long as the table.
line_table *dwarf_decode_line_table(kest *handle, const uint8_t *data, uint32_t size,
                                    uint32_t offset, uint32_t address_size, const char *comp_dir,
                                    const dwarf_sections_view *strings) {
  if (!data || offset >= size) {
    mangled();
    return nullptr;
  }
  reader r(data + offset, data + size, handle);
  uint64_t length = r.u32();
  uint32_t offset_size = 4;
  // This value in the first word is the escape to the 64-bit format: the true length follows in
  // eight bytes, and offsets in this header are then eight bytes wide as well.
  if (length == 0xffffffff) {
    length = r.u64();
    offset_size = 8;
  }
  if (!r.ok) {
    mangled();
    return nullptr;
  }
  // The program ends where the unit length says, and never past the section.
  if (length < (uint64_t)(r.end - r.p)) r.end = r.p + length;
  uint32_t version = (uint32_t)r.u16();
  if (!r.ok) {
    mangled();
    return nullptr;
  }
  if (version < 2 || version > 5) {
    dwarf_error("Dwarf Error: Unhandled .debug_line version %d.", (int)version);
    return nullptr;
  }
  if (version >= 5) {
    uint32_t table_address_size = (uint32_t)r.u8();
    r.u8(); // segment selector size
    if (table_address_size == 2 || table_address_size == 4) address_size = table_address_size;
  }
  r.sized(offset_size); // header length: the fields are read in sequence
  uint32_t min_length = (uint32_t)r.u8();
  uint32_t max_ops = 1;
  if (version >= 4) {
    max_ops = (uint32_t)r.u8();
    if (r.ok && max_ops == 0) {
      dwarf_error("Dwarf Error: Invalid maximum operations per instruction.");
      return nullptr;
    }
  }
  r.u8(); // default is_stmt
  // Signed, because special opcodes can move the line backwards: the byte 0xfb means -5.
  int32_t line_base = (int8_t)r.u8();
  uint32_t line_range = (uint32_t)r.u8();
  uint32_t opcode_base = (uint32_t)r.u8();
  // The header holds one operand count for each standard opcode, from 1 to opcode_base - 1, so
  // there is one count fewer than the base says.
  const uint8_t *opcode_lengths = r.skip(opcode_base ? opcode_base - 1 : 0);
  // A line range of 0 would divide by zero, an opcode base of 0 would make
  // the extended opcodes unreachable.
  if (!r.ok || line_range == 0 || opcode_base == 0) {
    mangled();
    return nullptr;
  }

  auto *table = (line_table *)kest_zalloc(handle, sizeof(line_table));
  if (!table) return nullptr;
  table->handle = handle;
  table->version = version;
  table->comp_dir = comp_dir;
  if (version >= 5) {
    if (!read_v5_entry_list(r, table, offset_size, strings, true) ||
        !read_v5_entry_list(r, table, offset_size, strings, false)) {
      mangled();
      return nullptr;
    }
  } else {
    std::vector<const char *> dirs;
    // The list ends with an empty string. Testing r.ok first matters, because string() returns
    // none once the reader has failed.
    for (const char *dir = r.string(); r.ok && *dir; dir = r.string())
      dirs.push_back(dir);
    table->dirs = (const char **)kest_alloc2(handle, dirs.size() + 1, sizeof(char *));
    if (!table->dirs) return nullptr;
    std::copy(dirs.begin(), dirs.end(), table->dirs);
    table->dir_count = (uint32_t)dirs.size();
    for (const char *name = r.string(); r.ok && *name; name = r.string()) {
      line_file file{};
      file.name = name;
      file.dir = (uint32_t)r.uleb();
      file.time = r.uleb();
      file.length = r.uleb();
      // The entry is added only if its numbers were read in full; a truncated one ends the loop
      // and is reported just below.
      if (r.ok && !append_file(table, file)) return nullptr;
    }
    if (!r.ok) {
      mangled();
      return nullptr;
    }
  }
  if (!run_line_program(table, r, address_size, min_length, max_ops, line_base, line_range,
                        opcode_base, opcode_lengths))
    return nullptr;
  if (!sort_line_runs(table)) return nullptr;
  return table;
}

// Finds the run by binary search and then walks down its rows to the last one at or below the
// address. With rows at 0x10, 0x18 and an end at 0x20, address 0x1a answers with the row at 0x18,
// and 0x20 is not found. The outputs are written only on success.
bool dwarf_line_table_lookup(const line_table *table, uint32_t address, const char **file_name,
                             uint32_t *line) {
  if (!table || table->run_count == 0) return false;
  // The last run whose low is at or below the address.
  uint32_t low = 0, high = table->run_count;
  while (low < high) {
    uint32_t mid = low + (high - low) / 2;
    if (table->runs[mid].low <= address)
      low = mid + 1;
    else
      high = mid;
  }
  if (low == 0) return false;
  const line_run &run = table->runs[low - 1];
  // The runs do not overlap, so if the address lies past the end of this run it falls into a gap
  // and no other run has it.
  if (address >= run.last_row->address) return false;
  const line_row *row = run.last_row;
  while (row && row->address > address)
    row = row->prev;
  if (!row || row->end_sequence) return false;
  *file_name = row->file_name;
  *line = row->line;
  return true;
}

// ---------------------------------------------------------------------------
// Address ranges.

bool add_address_range(kest *handle, address_range *first, uint32_t low, uint32_t high) {
  // The first node is part of its owner and counts as unused while both bounds are 0, so the first
  // range needs no allocation.
  if (first->low == 0 && first->high == 0) {
    first->low = low;
    first->high = high;
    return true;
  }
  for (address_range *r = first; r; r = r->next) {
    // A range that touches a known one extends it: adding 0x20 to 0x30 to a list with 0x10 to 0x20
    // leaves the single range 0x10 to 0x30.
    if (r->high == low) {
      r->high = high;
      return true;
    }
    if (r->low == high) {
      r->low = low;
      return true;
    }
  }
  auto *range = (address_range *)kest_alloc(handle, sizeof(address_range));
  // The new node goes in behind the first, which cannot move because it is embedded in its unit or
  // function. The list is therefore unordered, and ranges_contain looks through it to the end.
  if (!range) return false;
  *range = {first->next, low, high};
  first->next = range;
  return true;
}

namespace {

bool ranges_contain(const address_range *first, uint32_t address) {
  for (const address_range *r = first; r; r = r->next)
    if (r->low <= address && address < r->high) return true;
  return false;
}

bool has_range(const address_range *first) {
  return first->next || first->low != 0 || first->high != 0;
}

// The ranges of a DW_AT_ranges attribute: ".debug_ranges" pairs before
// version 5, ".debug_rnglists" entries from version 5 on.
bool read_ranges(dwarf_unit *unit, address_range *first, const attribute &attr) {
  dwarf_cache *cache = unit->cache;
  kest *handle = unit->handle;
  uint32_t base = unit->base_address;
  if (unit->version < 5) {
    if (!cache_section(cache, ".debug_ranges", ".zdebug_ranges", &cache->ranges)) return false;
    // An offset beyond the section yields no ranges and is no error, so the unit or function is
    // kept without them.
    if (attr.value >= cache->ranges.size) return true;
    reader r(cache->ranges.data + attr.value, cache->ranges.data + cache->ranges.size, handle);
    // The value that marks a new base, compared after the cut to 32 bits, so that the 8-byte form
    // of the marker matches as well.
    uint32_t all_ones = unit->address_size == 2 ? 0xffff : 0xffffffff;
    for (;;) {
      uint32_t a = (uint32_t)r.sized(unit->address_size);
      uint32_t b = (uint32_t)r.sized(unit->address_size);
      if (!r.ok || (a == 0 && b == 0)) break;
      // Such a pair carries no range: its second value becomes the base for the pairs that follow.
      // With base 0x1000, the pair 0x10, 0x30 then means 0x1010 to 0x1030.
      if (a == all_ones && b != all_ones) {
        base = b;
        continue;
      }
      if (!add_address_range(handle, first, base + a, base + b)) return false;
    }
    return true;
  }
  if (!optional_section(cache, ".debug_rnglists", &cache->rnglists)) return true;
  const dwarf_section_buffer &lists = cache->rnglists;
  uint64_t offset = attr.value;
  if (attr.form == DW_FORM_rnglistx) {
    // The form holds an index into a table of offsets that starts at the unit's base, and the
    // offsets found there are counted from that same base.
    uint64_t at = unit->rnglists_base + attr.value * unit->offset_size;
    if (at >= lists.size) return true;
    reader index(lists.data + at, lists.data + lists.size, handle);
    offset = unit->rnglists_base + index.sized(unit->offset_size);
    if (!index.ok) return true;
  }
  if (offset >= lists.size) return true;
  reader r(lists.data + offset, lists.data + lists.size, handle);
  // Stops at the end of the section or after 1048576 entries, whichever comes first, so a list
  // without an end mark cannot hold up the lookup. Ranges found until then are kept.
  for (int guard = 0; r.ok && guard < 1 << 20; guard++) {
    uint8_t kind = (uint8_t)r.u8();
    uint32_t a = 0, b = 0;
    bool add = false;
    switch (kind) {
    case DW_RLE_end_of_list:
      return true;
    case DW_RLE_base_addressx:
      if (!indexed_address(unit, r.uleb(), &base)) return true;
      break;
    case DW_RLE_startx_endx:
      add = indexed_address(unit, r.uleb(), &a) && indexed_address(unit, r.uleb(), &b);
      break;
    case DW_RLE_startx_length:
      add = indexed_address(unit, r.uleb(), &a);
      // The length is read even when the index could not be resolved, so that the reader stands at
      // the next entry.
      b = a + (uint32_t)r.uleb();
      break;
    case DW_RLE_offset_pair:
      a = base + (uint32_t)r.uleb();
      b = base + (uint32_t)r.uleb();
      add = true;
      break;
    case DW_RLE_base_address:
      base = (uint32_t)r.sized(unit->address_size);
      break;
    case DW_RLE_start_end:
      a = (uint32_t)r.sized(unit->address_size);
      b = (uint32_t)r.sized(unit->address_size);
      add = true;
      break;
    case DW_RLE_start_length:
      a = (uint32_t)r.sized(unit->address_size);
      b = a + (uint32_t)r.uleb();
      add = true;
      break;
    default:
      return true;
    }
    // Empty and reversed ranges are left out. An empty one from 0 to 0 in the first node would
    // also be mistaken for an unused node.
    if (add && r.ok && a < b && !add_address_range(handle, first, a, b)) return false;
  }
  return true;
}

// Reads the attributes of one DIE whose abbreviation is `abbrev`.
bool read_die_attributes(dwarf_unit *unit, const abbrev_entry *abbrev, reader &r,
                         std::vector<attribute> &attrs) {
  attrs.resize(abbrev->attr_count);
  for (uint32_t i = 0; i < abbrev->attr_count; i++)
    if (!read_attribute(unit, abbrev->attrs[i], r, &attrs[i])) return false;
  return true;
}

// The name of the abstract instance or specification that `attr` refers
// to.  `depth` stops a chain of references that loops.
const char *abstract_instance_name(dwarf_unit *unit, const attribute &attr, int depth = 0) {
  if (depth > 16) return nullptr;
  // DW_FORM_ref_addr counts from the start of the section, and the other references from the start
  // of the unit. A DW_FORM_ref4 value of 0x2d names the DIE 0x2d bytes after the unit's length
  // field.
  const uint8_t *base = attr.form == DW_FORM_ref_addr ? unit->info_section_start : unit->unit_start;
  const uint8_t *info_end = unit->cache->info_end;
  const uint8_t *limit = attr.form == DW_FORM_ref_addr ? info_end : unit->end;
  if (attr.value >= (uint64_t)(limit - base)) return nullptr;
  reader r(base + attr.value, limit, unit->handle);
  uint32_t code = (uint32_t)r.uleb();
  if (!r.ok || code == 0) return nullptr;
  const abbrev_entry *abbrev = lookup_abbrev(unit->abbrevs, code);
  if (!abbrev) {
    dwarf_error("Dwarf Error: Could not find abbrev number %u.", code);
    return nullptr;
  }
  const char *name = nullptr;
  for (uint32_t i = 0; i < abbrev->attr_count; i++) {
    attribute a;
    if (!read_attribute(unit, abbrev->attrs[i], r, &a)) break;
    switch (a.name) {
    case DW_AT_name:
      // A plain name only fills a gap, while a linkage name replaces it, so the linkage name is
      // preferred whichever of the two comes first.
      if (!name) name = attribute_string(unit, a);
      break;
    case DW_AT_specification:
      name = abstract_instance_name(unit, a, depth + 1);
      break;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      name = attribute_string(unit, a);
      break;
    default:
      break;
    }
  }
  return name;
}

// The high bound of DW_AT_high_pc: an address, or (in the constant forms
// of versions 4 and later) the length from the low bound.
uint32_t high_bound(dwarf_unit *unit, const attribute &attr, uint32_t low) {
  // A constant form is a length: low 0x1000 with the value 0x40 gives 0x1040. In versions 2 and 3
  // the value is an address in any form.
  if (unit->version >= 4 && is_constant(attr.form)) return low + (uint32_t)attr.value;
  return attribute_address(unit, attr);
}

// Walks all DIEs below the unit DIE in file order and records the functions among them. `level` is
// the depth of the DIE being read and stack[level] the function at that depth, if it is one. Each
// DIE's attributes are read in any case, as that is the only way to reach the next DIE. The unit's
// line table must be decoded before, since file numbers are resolved through it.
bool scan_unit_for_functions(dwarf_unit *unit) {
  kest *handle = unit->handle;
  reader r(unit->first_child, unit->end, handle);
  std::vector<function_entry *> stack(32, nullptr);
  std::vector<attribute> attrs;
  uint32_t level = 1;
  while (level > 0 && r.ok && r.p < r.end) {
    uint32_t code = (uint32_t)r.uleb();
    if (!r.ok) return false;
    // A zero code closes a list of siblings. The one that closes the unit DIE's own children
    // brings the level to 0 and ends the walk.
    if (code == 0) {
      level--;
      continue;
    }
    const abbrev_entry *abbrev = lookup_abbrev(unit->abbrevs, code);
    if (!abbrev) {
      dwarf_error("Dwarf Error: Could not find abbrev number %u.", code);
      return false;
    }
    // The level grows by one at a time, so doubling once is enough.
    if (level >= stack.size()) stack.resize(stack.size() * 2, nullptr);
    function_entry *function = nullptr;
    if (abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_inlined_subroutine ||
        abbrev->tag == DW_TAG_entry_point) {
      function = (function_entry *)kest_zalloc(handle, sizeof(function_entry));
      if (!function) return false;
      function->tag = abbrev->tag;
      function->next = unit->functions;
      unit->functions = function;
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (uint32_t l = level - 1; l >= 1 && !function->caller; l--)
          function->caller = stack[l];
    }
    // A DIE that is no function stores none, so the search for a caller passes over it. For an
    // inlined call in a lexical block of a subprogram, the block's slot is empty and the
    // subprogram is found one level further out.
    stack[level] = function;
    if (!read_die_attributes(unit, abbrev, r, attrs)) return false;
    if (function) {
      // The high bound may be a length that counts from the low one, and the attributes can come
      // in either order, so it is worked out only after the loop.
      uint32_t low = 0, high = 0;
      const attribute *high_attr = nullptr;
      for (const attribute &a : attrs) {
        switch (a.name) {
        case DW_AT_name:
          if (!function->name) function->name = attribute_string(unit, a);
          break;
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name:
          // The linkage name replaces a plain one, but only if it could be read, so that a broken
          // reference does not lose a name already found.
          if (const char *name = attribute_string(unit, a)) function->name = name;
          break;
        case DW_AT_abstract_origin:
        case DW_AT_specification:
          if (const char *name = abstract_instance_name(unit, a)) function->name = name;
          break;
        case DW_AT_low_pc:
          low = attribute_address(unit, a);
          break;
        case DW_AT_high_pc:
          high_attr = &a;
          break;
        case DW_AT_ranges:
          if (!read_ranges(unit, &function->ranges, a)) return false;
          break;
        case DW_AT_decl_file:
          if (unit->lines) function->file = line_file_name(unit->lines, a.value);
          break;
        case DW_AT_decl_line:
          function->line = (uint32_t)a.value;
          break;
        case DW_AT_call_file:
          if (unit->lines) function->call_file = line_file_name(unit->lines, a.value);
          break;
        case DW_AT_call_line:
          function->call_line = (uint32_t)a.value;
          break;
        default:
          break;
        }
      }
      if (high_attr) high = high_bound(unit, *high_attr, low);
      if (high != 0 && low < high && !add_address_range(handle, &function->ranges, low, high))
        return false;
    }
    if (abbrev->has_children) {
      level++;
      if (level >= stack.size()) stack.resize(stack.size() * 2, nullptr);
      stack[level] = nullptr;
    }
  }
  return r.ok;
}

// Reads what a lookup inside the unit needs. The line table comes first because
// scan_unit_for_functions takes file names from it. False makes unit_nearest_line give the unit up
// for good.
bool index_unit(dwarf_unit *unit) {
  dwarf_cache *cache = unit->cache;
  kest *handle = cache->debug_handle;
  if (!read_debug_section(handle, ".debug_line", ".zdebug_line",
                          handle == unit->handle ? cache->symbols : nullptr, unit->line_offset,
                          &cache->line.data, &cache->line.size))
    return false;
  dwarf_sections_view strings{};
  // From version 5 on, the file and directory names may lie in these sections. They are optional:
  // if one is absent its view is empty and string_at finds nothing in it.
  if (unit->version >= 5) {
    optional_section(cache, ".debug_line_str", &cache->line_str);
    optional_section(cache, ".debug_str", &cache->str);
    strings = {cache->line_str.data, cache->line_str.size, cache->str.data, cache->str.size};
  }
  unit->lines = dwarf_decode_line_table(unit->handle, cache->line.data, cache->line.size,
                                        (uint32_t)unit->line_offset, unit->address_size,
                                        unit->comp_dir, &strings);
  if (!unit->lines) return false;
  if (unit->first_child < unit->end && !scan_unit_for_functions(unit)) return false;
  return true;
}

// Answers for one unit and indexes it on first use. The function comes from the function list and
// the file and line from the line table, independently of each other, so either can be missing.
bool unit_nearest_line(dwarf_unit *unit, uint32_t address, const char **file_name,
                       const char **function_name, uint32_t *line) {
  if (unit->error) return false;
  if (!unit->indexed) {
    if (!unit->has_line_info || !index_unit(unit)) {
      unit->error = true;
      return false;
    }
    unit->indexed = true;
  }
  const function_entry *best = nullptr;
  for (const function_entry *f = unit->functions; f; f = f->next) {
    for (const address_range *r = &f->ranges; r; r = r->next) {
      if (!(r->low <= address && address < r->high)) continue;
      if (!best || r->high - r->low < best->ranges.high - best->ranges.low) best = f;
    }
  }
  if (best) {
    *function_name = best->name;
    if (best->tag == DW_TAG_inlined_subroutine)
      unit->cache->inline_chain = const_cast<function_entry *>(best);
  }
  // When no row covers the address, a function that does is still a valid answer, given without a
  // file.
  if (dwarf_line_table_lookup(unit->lines, address, file_name, line)) return true;
  *file_name = nullptr;
  return best != nullptr;
}

// Reads a unit's header and its top DIE and returns the unit without linking it into the cache,
// which is left to lookup. header_end is the first byte after the length, and `end` the first byte
// after the unit. None is returned for a unit that cannot be read; the caller can still go on
// behind it.
dwarf_unit *parse_unit(kest *handle, dwarf_cache *cache, const uint8_t *unit_start,
                       const uint8_t *header_end, const uint8_t *end, uint32_t offset_size,
                       uint32_t wanted_address_size) {
  reader r(header_end, end, handle);
  uint32_t version = (uint32_t)r.u16();
  if (!r.ok || version < 2 || version > 5) {
    dwarf_error("Dwarf Error: found dwarf version '%u', this reader only handles version 2, 3 "
                "and 4 information.",
                version);
    return nullptr;
  }
  uint64_t abbrev_offset = 0;
  uint32_t address_size = 0;
  // Version 5 puts the unit type and the address size before the abbreviation offset, while
  // earlier versions have the offset first and the address size after it.
  if (version >= 5) {
    uint32_t unit_type = (uint32_t)r.u8();
    address_size = (uint32_t)r.u8();
    abbrev_offset = r.sized(offset_size);
    // These extra header fields are not used, but they must be passed over to reach the first DIE.
    if (unit_type == 4 || unit_type == 5) // skeleton and split units: the DWO id
      r.u64();
    else if (unit_type == 2 || unit_type == 6) { // type units: signature and offset
      r.u64();
      r.sized(offset_size);
    }
  } else {
    abbrev_offset = r.sized(offset_size);
    address_size = (uint32_t)r.u8();
  }
  if (!r.ok) {
    dwarf_error("Dwarf Error: found dwarf version '%u', this reader only handles version 2, 3 "
                "and 4 information.",
                version);
    return nullptr;
  }
  if (address_size > wanted_address_size) {
    dwarf_error("Dwarf Error: found address size '%u', this reader can not handle sizes greater "
                "than '%u'.",
                address_size, wanted_address_size);
    return nullptr;
  }
  if (address_size != 2 && address_size != 4 && address_size != 8) {
    dwarf_error("Dwarf Error: found address size '%u', this reader can only handle address "
                "sizes '2', '4' and '8'.",
                address_size);
    return nullptr;
  }
  abbrev_entry **abbrevs = read_abbrevs(handle, cache, abbrev_offset);
  if (!abbrevs) return nullptr;
  uint32_t code = (uint32_t)r.uleb();
  if (!r.ok) return nullptr;
  if (code == 0) {
    dwarf_error("Dwarf Error: Bad abbrev number: %u.", code);
    return nullptr;
  }
  const abbrev_entry *abbrev = lookup_abbrev(abbrevs, code);
  if (!abbrev) {
    dwarf_error("Dwarf Error: Could not find abbrev number %u.", code);
    return nullptr;
  }
  auto *unit = (dwarf_unit *)kest_zalloc(handle, sizeof(dwarf_unit));
  if (!unit) return nullptr;
  unit->handle = handle;
  unit->cache = cache;
  unit->version = (uint16_t)version;
  unit->address_size = (uint8_t)address_size;
  unit->offset_size = (uint8_t)offset_size;
  unit->abbrevs = abbrevs;
  unit->unit_start = unit_start;
  unit->end = end;
  unit->info_section_start = cache->current_info_start;
  // Version 5 string offsets start after their 8-byte header when the unit
  // names no base.
  unit->str_offsets_base = 8;

  std::vector<attribute> attrs;
  if (!read_die_attributes(unit, abbrev, r, attrs)) return nullptr;
  // A pass of its own for the bases: a name or address in an indexed form can stand before the
  // base it needs, and the second pass resolves such values at once.
  for (const attribute &a : attrs) {
    if (a.name == DW_AT_str_offsets_base) unit->str_offsets_base = a.value;
    if (a.name == DW_AT_addr_base) unit->addr_base = a.value;
    if (a.name == DW_AT_rnglists_base) unit->rnglists_base = a.value;
  }
  uint32_t low = 0, high = 0;
  const attribute *high_attr = nullptr;
  for (const attribute &a : attrs) {
    switch (a.name) {
    case DW_AT_name:
      unit->name = attribute_string(unit, a);
      break;
    case DW_AT_stmt_list:
      unit->has_line_info = true;
      unit->line_offset = a.value;
      break;
    case DW_AT_low_pc:
      low = attribute_address(unit, a);
      unit->base_address = low;
      break;
    case DW_AT_high_pc:
      high_attr = &a;
      break;
    case DW_AT_comp_dir:
      unit->comp_dir = strip_host(attribute_string(unit, a));
      break;
    case DW_AT_ranges:
      if (!read_ranges(unit, &unit->ranges, a)) return nullptr;
      break;
    default:
      break;
    }
  }
  if (high_attr) high = high_bound(unit, *high_attr, low);
  if (high != 0 && low < high && !add_address_range(handle, &unit->ranges, low, high))
    return nullptr;
  // The reader now stands just past the unit DIE, where its first child begins. index_unit starts
  // the function scan from here.
  unit->first_child = r.p;
  return unit;
}

// ---------------------------------------------------------------------------
// Locating and reading the information.

bool read_info_sections(kest *handle, dwarf_cache *cache) {
  // Gathers the information sections into one contiguous image, so that lookup can walk the units
  // with a single position. A single section is used as read; several are copied one after another
  // in the order of the section list, and the size of each part is recorded.
  kest *debug = cache->debug_handle;
  std::vector<kest_section *> sections;
  for (kest_section *s = debug->sections; s; s = s->next)
    if (is_info_section(s)) sections.push_back(s);
  kest_symbol **symbols = debug == handle ? cache->symbols : nullptr;
  cache->info_parts =
      (info_section_part *)kest_alloc2(handle, sections.size(), sizeof(info_section_part));
  if (!cache->info_parts) return false;
  cache->info_part_count = (uint32_t)sections.size();
  if (sections.size() == 1) {
    uint8_t *data = nullptr;
    uint32_t size = 0;
    if (!read_debug_section(debug, ".debug_info", ".zdebug_info", symbols, 0, &data, &size))
      return false;
    cache->info_start = data;
    cache->info_parts[0] = {sections[0], size};
    cache->info_end = data + size;
    return true;
  }
  std::vector<uint8_t> all;
  for (size_t i = 0; i < sections.size(); i++) {
    kest_section *s = sections[i];
    uint32_t size = section_size(s);
    cache->info_parts[i] = {s, 0};
    // An empty section keeps its place in info_parts with size 0, and lookup steps over it.
    if (size == 0) continue;
    uint8_t *data = relocated_debug_contents(debug, s, nullptr, symbols);
    if (!data) return false;
    if (std::strcmp(s->name, ".zdebug_info") == 0 &&
        !expand_compressed_section(debug, &data, &size))
      return false;
    all.insert(all.end(), data, data + size);
    // The size after decompression, since it must match the bytes the part takes in the joined
    // image.
    cache->info_parts[i].size = size;
  }
  cache->info_start = (uint8_t *)kest_alloc(handle, all.size() ? all.size() : 1);
  if (!cache->info_start) return false;
  if (!all.empty()) std::memcpy(cache->info_start, all.data(), all.size());
  cache->info_end = cache->info_start + all.size();
  return true;
}

bool has_info_section(kest *handle) {
  for (kest_section *s = handle->sections; s; s = s->next)
    if (is_info_section(s)) return true;
  return false;
}

// Chooses the handle to read from and loads its information. True with info_pos still none means
// that there is nothing to read, which is no error. It runs only when the cache is created, so a
// search for a companion file is not repeated for each diagnostic.
bool locate_information(kest *handle, dwarf_cache *cache) {
  cache->debug_handle = handle;
  if (!has_info_section(handle)) {
    char *path = locate_debug_companion(handle, "/usr/local/lib/debug");
    if (!path) return true;
    kest *debug = kest_open_read(path, nullptr);
    std::free(path);
    if (!debug) return true;
    // A companion must be an object with an information section of its own; any other file is
    // closed again here.
    if (!kest_check_format(debug, FORMAT_OBJECT) || !has_info_section(debug)) {
      kest_close(debug);
      return true;
    }
    cache->debug_handle = debug;
  }
  cache->symbols = cache->debug_handle == handle ? cache->symbols : nullptr;
  if (!read_info_sections(handle, cache)) return false;
  cache->info_pos = cache->info_start;
  cache->current_info_part = 0;
  cache->current_info_start = cache->info_start;
  return true;
}

// Back to 0 is right for all of them, because assign_temporary_addresses picks only sections whose
// address was 0.
void restore_addresses(dwarf_cache *cache) {
  for (uint32_t i = 0; i < cache->adjusted_count; i++)
    cache->adjusted[i].section->address = 0;
}

// Asks the units parsed so far, then parses further ones from info_pos until one answers. A series
// of lookups therefore reads each unit's header and top DIE once, and an early answer leaves the
// rest unread.
bool lookup(kest *handle, dwarf_cache *cache, uint32_t address, uint32_t address_size,
            const char **file_name, const char **function_name, uint32_t *line) {
  if (!cache->info_pos) return false;
  cache->inline_chain = nullptr;
  for (dwarf_unit *unit = cache->units; unit; unit = unit->next_unit)
    if (!unit->error && ranges_contain(&unit->ranges, address) &&
        unit_nearest_line(unit, address, file_name, function_name, line))
      return true;

  while (cache->info_pos && cache->info_pos < cache->info_end) {
    reader r(cache->info_pos, cache->info_end, handle);
    const uint8_t *unit_start = cache->info_pos;
    uint64_t length = r.u32();
    uint32_t offset_size = 4;
    if (length == 0xffffffff) {
      length = r.u64();
      offset_size = 8;
    } else if (length == 0 && r.ok) {
      // A first word of 0 is taken as the upper half of an eight-byte length whose lower half
      // follows. If that is 0 too, it is padding, and the loop goes on after it.
      length = r.u32();
      offset_size = 8;
    }
    if (!r.ok) {
      cache->info_pos = cache->info_end;
      return false;
    }
    // Moving the position before anything else is tested means that each turn of the loop makes
    // progress, also when a zero length is skipped.
    cache->info_pos = r.p;
    if (length == 0) continue;
    // A unit that claims more than is left ends the information.
    if (length > (uint64_t)(cache->info_end - r.p)) {
      cache->info_pos = cache->info_end;
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    const uint8_t *end = r.p + length;
    dwarf_unit *unit = parse_unit(handle, cache, unit_start, r.p, end, offset_size, address_size);
    // Set before the test for failure, so that a later lookup continues with the unit after a bad
    // one and does not fail on the same unit again.
    cache->info_pos = end;
    if (!unit) return false;
    unit->next_unit = cache->units;
    if (cache->units) cache->units->prev_unit = unit;
    cache->units = unit;
    if (!cache->last_unit) cache->last_unit = unit;

    bool found = false;
    if (!has_range(&unit->ranges))
      found = unit_nearest_line(unit, address, file_name, function_name, line);
    else if (!unit->error && ranges_contain(&unit->ranges, address))
      found = unit_nearest_line(unit, address, file_name, function_name, line);

    // Moves on to the part in which the next unit lies. With parts of 0x100 and 0x80 bytes,
    // reaching offset 0x100 makes that the start for the next unit's section references. It is a
    // loop so that empty parts are passed as well.
    while (cache->current_info_part < cache->info_part_count &&
           cache->info_pos >=
               cache->current_info_start + cache->info_parts[cache->current_info_part].size) {
      cache->current_info_start += cache->info_parts[cache->current_info_part].size;
      cache->current_info_part++;
    }
    if (found) return true;
  }
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Public operations.

bool read_debug_section(kest *handle, const char *name, const char *compressed_name,
                        kest_symbol **symbols, uint64_t offset, uint8_t **buffer, uint32_t *size) {
  // Fetches the section only if the caller's buffer is still empty. The offset is checked below on
  // each call, because units that share the cached image bring offsets of their own.
  if (!*buffer) {
    bool compressed = false;
    kest_section *section = kest_section_by_name(handle, name);
    if (!section && compressed_name) {
      section = kest_section_by_name(handle, compressed_name);
      compressed = section != nullptr;
    }
    if (!section) {
      dwarf_error("Dwarf Error: Can't find %s section.", name);
      return false;
    }
    uint32_t section_bytes = section_size(section);
    uint8_t *data = nullptr;
    // With symbols the contents are read with relocations applied, otherwise plainly. The size
    // check applies only to the plain read.
    if (symbols) {
      data = relocated_debug_contents(handle, section, nullptr, symbols);
    } else if (int64_t file_size = kest_file_size(handle);
               file_size > 0 && section_bytes > file_size) {
      // A size from a damaged header: not worth allocating.
      kest_set_error(KERR_TRUNCATED);
    } else {
      data = (uint8_t *)kest_alloc(handle, section_bytes ? section_bytes : 1);
      if (data && !kest_get_section_contents(handle, section, data, 0, section_bytes))
        data = nullptr;
    }
    if (!data) return false;
    if (compressed && !expand_compressed_section(handle, &data, &section_bytes)) {
      dwarf_error("Dwarf Error: unable to decompress %s section.", name);
      return false;
    }
    *buffer = data;
    *size = section_bytes;
  }
  // Offset 0 is accepted even for an empty section; the readers that follow find no bytes there
  // and fail by themselves.
  if (offset != 0 && offset >= *size) {
    dwarf_error("Dwarf Error: Offset (%lu) greater than or equal to %s size (%lu).",
                (unsigned long)offset, name, (unsigned long)*size);
    return false;
  }
  return true;
}

// Inflates the input into a buffer of known size and succeeds only if the output is filled to the
// last byte. Data that would need more room fails too, as inflate then cannot reach the end of the
// stream.
bool inflate_exactly(const uint8_t *in, uint32_t in_size, uint8_t *out, uint32_t out_size) {
  z_stream stream{};
  stream.next_in = const_cast<uint8_t *>(in);
  stream.avail_in = in_size;
  stream.next_out = out;
  stream.avail_out = out_size;
  if (inflateInit(&stream) != Z_OK) return false;
  bool good = true;
  while (stream.avail_in > 0) {
    int status = inflate(&stream, Z_FINISH);
    if (status != Z_STREAM_END) {
      good = false;
      break;
    }
    // The input may hold several zlib streams in a row. The reset prepares for the next one and
    // keeps the input and output positions, so its output follows on directly.
    if (stream.avail_in > 0 && inflateReset(&stream) != Z_OK) {
      good = false;
      break;
    }
  }
  if (inflateEnd(&stream) != Z_OK) good = false;
  return good && stream.avail_out == 0;
}

// Replaces a compressed section image by its expansion. The header is 12 bytes: "ZLIB", then the
// size in big-endian order whatever the target, of which the low four bytes are used. On failure
// the caller's buffer and size are unchanged.
bool expand_compressed_section(kest *handle, uint8_t **buffer, uint32_t *size) {
  const uint8_t *in = *buffer;
  if (*size <= 11 || std::memcmp(in, "ZLIB", 4) != 0) return false;
  uint32_t expanded =
      (uint32_t)in[8] << 24 | (uint32_t)in[9] << 16 | (uint32_t)in[10] << 8 | (uint32_t)in[11];
  // Deflate expands at most about 1032 to 1: a larger size in the header is
  // damaged and must not make the lookup allocate it.
  if (expanded / 1032 > *size) return false;
  uint8_t *out = (uint8_t *)kest_alloc(handle, expanded ? expanded : 1);
  if (!out || !inflate_exactly(in + 12, *size - 12, out, expanded)) return false;
  *buffer = out;
  *size = expanded;
  return true;
}

// In a relocatable object the sections usually all start at 0, so an address would not tell them
// apart. This gives those at 0 separate addresses for the time of a lookup. The layout is worked
// out once and put back on later calls, so sections relocated in different lookups agree.
bool assign_temporary_addresses(kest *handle, dwarf_cache *cache) {
  if (cache->addresses_assigned) {
    for (uint32_t i = 0; i < cache->adjusted_count; i++)
      cache->adjusted[i].section->address = cache->adjusted[i].address;
    return true;
  }
  auto wanted = [](const kest_section *s) {
    return s->address == 0 && (is_debug_info_name(s->name) || (s->flags & SF_LOAD)) &&
           section_size(s) != 0;
  };
  uint32_t count = 0;
  for (kest_section *s = handle->sections; s; s = s->next)
    if (wanted(s)) count++;
  cache->adjusted =
      (adjusted_section *)kest_alloc2(handle, count ? count : 1, sizeof(adjusted_section));
  if (!cache->adjusted) return false;
  uint32_t debug_address = 0;
  uint32_t load_address = 0;
  bool first_loaded = true;
  for (kest_section *s = handle->sections; s; s = s->next) {
    if (!wanted(s)) continue;
    // Information sections are laid end to end from 0, in the same list order in which
    // read_info_sections joins them. They have a counter of their own, apart from the loaded
    // sections.
    if (is_debug_info_name(s->name)) {
      if (s->align_power != 0) _kest_report_assertion(__FILE__, __LINE__);
      s->address = debug_address;
      debug_address += section_size(s);
    } else {
      // The first loaded section stays at 0 and later ones follow at their alignment. After a
      // section of 0x35 bytes, one with align_power 4 goes to (0x35 + 15) & ~15 = 0x40.
      if (!first_loaded) {
        uint32_t align = s->align_power < 32 ? (uint32_t)1 << s->align_power : 0;
        if (align > 1) load_address = (load_address + align - 1) & ~(align - 1);
        s->address = load_address;
      }
      first_loaded = false;
      load_address = s->address + section_size(s);
    }
    cache->adjusted[cache->adjusted_count++] = {s, s->address};
  }
  cache->addresses_assigned = true;
  return true;
}

bool dwarf2_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                         uint32_t offset, const char **file_name, const char **function_name,
                         uint32_t *line, uint32_t address_size, dwarf_cache **slot) {
  // The largest address size accepted in a unit header, taken as 4 when the caller gives none.
  if (address_size == 0) address_size = 4;
  dwarf_cache *cache = *slot;
  bool created = false;
  if (!cache) {
    cache = (dwarf_cache *)kest_zalloc(handle, sizeof(dwarf_cache));
    // The cache is stored before anything is read, so a handle without usable information is
    // searched once and later calls fail quickly in lookup.
    if (!cache) return false;
    *slot = cache;
    cache->symbols = symbols;
    created = true;
  }
  bool relocatable = !(handle->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC));
  // This must come before any section is read, since relocation uses the section addresses. From
  // here on each way out has to restore them, or the rest of the program would see the temporary
  // ones.
  if (relocatable && !assign_temporary_addresses(handle, cache)) {
    restore_addresses(cache);
    return false;
  }
  // The debugging sections are relocated against the file's own section
  // addresses (see relocated_debug_contents), so the address looked up is
  // the section's own too, wherever the link has placed it.
  uint32_t address = offset + section->address;
  *file_name = nullptr;
  *function_name = nullptr;
  *line = 0;
  bool found = false;
  if (!created || locate_information(handle, cache))
    found = lookup(handle, cache, address, address_size, file_name, function_name, line);
  if (relocatable) restore_addresses(cache);
  return found;
}

namespace {

// Opens `path` for reading only when it is a regular file: the name comes
// from the object, and a device (/dev/zero) would be read without end, a
// FIFO would block the open.
FILE *open_regular_file(const char *path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  FILE *f = fdopen(fd, "r");
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only on failure must
  // it be closed here.
  if (!f) close(fd);
  return f;
}

} // namespace

// Finds the separate file with the debugging information that the object names in its link
// section. A candidate counts only if the CRC of its whole contents equals the stored one. The
// path returned is a malloc block that the caller frees; none means that no file matched.
char *locate_debug_companion(kest *handle, const char *directory) {
  if (!handle->file_name) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  kest_section *link = kest_section_by_name(handle, ".kiv_debuglink");
  if (!link) return nullptr;
  uint32_t size = section_size(link);
  if (size == 0) return nullptr;
  std::vector<uint8_t> contents(size);
  if (!kest_get_section_contents(handle, link, contents.data(), 0, size)) return nullptr;
  const void *nul = std::memchr(contents.data(), 0, size);
  if (!nul) return nullptr;
  std::string name((const char *)contents.data());
  if (name.empty()) return nullptr;
  // The checksum follows the name and its NUL at the next multiple of 4: a name of 7 characters
  // puts it at 8, and one of 8 characters at 12. The test below makes sure that all four bytes lie
  // within the section.
  uint32_t crc_at = (uint32_t)((name.size() + 4) & ~3u);
  if (crc_at + 4 > size) return nullptr;
  uint32_t stored = (uint32_t)handle->target->get32(contents.data() + crc_at);

  std::string file(handle->file_name);
  size_t slash = file.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  std::string real_dir;
  // Symbolic links are resolved for the path under the debug directory, while the first two
  // candidates use the directory as the file name gives it.
  if (char *real = canonicalize_file_name(handle->file_name)) {
    std::string r(real);
    std::free(real);
    size_t s = r.rfind('/');
    if (s != std::string::npos) real_dir = r.substr(0, s + 1);
  }
  std::string given(directory ? directory : "");
  // A resolved directory begins with '/', so a slash is added only when there is none from that
  // side and `given` is neither empty, nor a single character, nor ends in one.
  std::string separator =
      given.size() > 1 && given.back() != '/' && (real_dir.empty() || real_dir[0] != '/') ? "/"
                                                                                          : "";
  // Tried in this order: beside the object, in its ".debug" subdirectory, and under the given
  // directory followed by the object's resolved directory. An object in "/opt/bin/" leads to
  // "/usr/local/lib/debug/opt/bin/" with the directory passed by locate_information.
  const std::string candidates[] = {dir + name, dir + ".debug/" + name,
                                    given + separator + real_dir + name};
  for (const std::string &candidate : candidates) {
    FILE *f = open_regular_file(candidate.c_str());
    if (!f) continue;
    // Starts from zlib's initial value and goes through the file in pieces, so a large file is not
    // held in memory.
    uLong crc = crc32(0, nullptr, 0);
    unsigned char piece[8192];
    size_t n;
    while ((n = std::fread(piece, 1, sizeof piece, f)) > 0)
      crc = crc32(crc, piece, (uInt)n);
    std::fclose(f);
    if ((uint32_t)crc == stored) {
      char *path = (char *)std::malloc(candidate.size() + 1);
      if (!path) {
        kest_set_error(KERR_NO_MEMORY);
        return nullptr;
      }
      std::memcpy(path, candidate.c_str(), candidate.size() + 1);
      return path;
    }
  }
  return nullptr;
}

// Closes a companion file opened for the cache; the object's own handle stays with its owner.
// Clearing the pointer keeps a second call from closing the companion twice.
void dwarf2_release(kest *handle, dwarf_cache *cache) {
  if (cache && cache->debug_handle && cache->debug_handle != handle) {
    kest_close(cache->debug_handle);
    cache->debug_handle = nullptr;
  }
}
