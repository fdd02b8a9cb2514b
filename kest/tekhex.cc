// Tektronix extended hex files: the "tekhex" target vector.
//
// Written data is kept in blocks of 8192 bytes with a flag per byte, so
// that only the 32-byte groups that hold written bytes become data
// records.  Sections and symbols follow as records of their own.
//
// Reading scans the whole file once when it is recognized, checking every
// record's length and checksum.  Section records become sections at their
// addresses holding the data bytes that fall inside them (a section that
// no data reaches holds none, like .bss); data outside every section
// becomes unnamed sections of contiguous bytes; symbol records become
// symbols of their section.  The decoded bytes live on the handle.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kest/image.h"

namespace {

// Must be a power of two, because block bases are found by masking the address, and a multiple of
// the group size, because the writer steps through a block in whole groups.
constexpr uint32_t TEKHEX_BLOCK_BYTES = 8192;
constexpr uint32_t TEKHEX_GROUP_BYTES = 32;

struct tekhex_block {
  tekhex_block *next;
  // Address of data[0], a multiple of TEKHEX_BLOCK_BYTES.
  uint32_t base;
  uint8_t data[TEKHEX_BLOCK_BYTES];
  // 1 for each byte that was written, 0 otherwise. This tells a written zero from a gap.
  uint8_t present[TEKHEX_BLOCK_BYTES];
};

struct tekhex_output {
  tekhex_block *blocks; // sorted by base
};

// The value of a character in a record's checksum.
uint32_t checksum_value(char c) {
  // The values run on without gaps: digits 0 to 9, capitals 10 to 35, the four punctuation marks
  // 36 to 39, small letters 40 to 65.
  if (c >= '0' && c <= '9') return uint32_t(c - '0');
  if (c >= 'A' && c <= 'Z') return uint32_t(c - 'A' + 10);
  if (c >= 'a' && c <= 'z') return uint32_t(c - 'a' + 40);
  switch (c) {
  case '$':
    return 36;
  case '%':
    return 37;
  case '.':
    return 38;
  case '_':
    return 39;
  default:
    return 0;
  }
}

} // namespace

// Builds one whole record in out and returns its length including the newline; no NUL is added. A
// body of "10" with type '8' gives "%0781010": the length is 2 + 5 = 7, and the checksum is 0 + 7
// + 8 + 1 + 0 = 16, or hex 10.
size_t tekhex_record(char *out, char type, const char *body, size_t body_length) {
  if (body_length > TEKHEX_BODY_MAX) KEST_INTERNAL_ERROR();
  char *p = out;
  *p++ = '%';
  char *length = p;
  // The length counts everything after the '%' except the newline: two length digits, the type,
  // two checksum digits and the body. Two hex digits can hold it only for bodies of up to 250
  // characters.
  p = kest_put_hex_byte(p, uint8_t(body_length + 5));
  *p++ = type;
  // The sum is taken over the length digits as written, the type and the body. The '%' and the
  // checksum itself stay out of it, and only the low eight bits are kept.
  uint32_t sum = checksum_value(length[0]) + checksum_value(length[1]) + checksum_value(type);
  for (size_t i = 0; i < body_length; i++)
    sum += checksum_value(body[i]);
  p = kest_put_hex_byte(p, uint8_t(sum));
  std::memcpy(p, body, body_length);
  p += body_length;
  *p++ = '\n';
  return size_t(p - out);
}

// Writes the digit count and then the digits without leading zeros: 0x1234 becomes "41234" and 0
// becomes "10". Returns the position after the last digit.
char *tekhex_number(char *out, uint32_t value) {
  int digits = 1;
  // Stopping at 8 digits also keeps the shift below the 32 bits of value.
  while (digits < 8 && (value >> (4 * digits)) != 0)
    digits++;
  *out++ = kest_hex_digits[digits];
  for (int i = digits - 1; i >= 0; i--)
    *out++ = kest_hex_digits[(value >> (4 * i)) & 15];
  return out;
}

// Writes a length digit and then the name, so ".text" becomes "5.text". A null or empty name
// becomes "1$". The single digit '0' stands for 16, and longer names are cut to their first 16
// characters.
char *tekhex_name(char *out, const char *name) {
  size_t length = name ? std::strlen(name) : 0;
  if (length == 0) {
    *out++ = '1';
    *out++ = '$';
    return out;
  }
  if (length >= 16) {
    *out++ = '0';
    length = 16;
  } else {
    *out++ = kest_hex_digits[length];
  }
  std::memcpy(out, name, length);
  return out + length;
}

namespace {

// Returns the block that starts at base, making it if needed, or null when memory runs out. New
// blocks come zeroed, so none of their bytes count as written yet.
tekhex_block *block_at(kest *handle, uint32_t base) {
  if (!handle->format_data) handle->format_data = kest_zalloc(handle, sizeof(tekhex_output));
  auto *output = static_cast<tekhex_output *>(handle->format_data);
  if (!output) return nullptr;
  // Following the address of the link, not the block, lets an insertion at the head, in the middle
  // or at the end work the same way and keeps the list sorted.
  tekhex_block **slot = &output->blocks;
  while (*slot && (*slot)->base < base)
    slot = &(*slot)->next;
  if (*slot && (*slot)->base == base) return *slot;
  auto *block = static_cast<tekhex_block *>(kest_zalloc(handle, sizeof(tekhex_block)));
  if (!block) return nullptr;
  block->base = base;
  block->next = *slot;
  *slot = block;
  return block;
}

bool tekhex_write_section_contents(kest *handle, kest_section *section, const void *data,
                                   uint64_t offset, uint64_t count) {
  // Contents of sections that are not both allocated and loaded are dropped, and the call still
  // succeeds.
  if (count == 0 || (section->flags & (SF_ALLOC | SF_LOAD)) != (SF_ALLOC | SF_LOAD)) return true;
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint64_t address = uint64_t(section->load_address) + offset;
  while (count > 0) {
    uint32_t base = uint32_t(address) & ~(TEKHEX_BLOCK_BYTES - 1);
    tekhex_block *block = block_at(handle, base);
    if (!block) return false;
    uint32_t at = uint32_t(address) - base;
    // Each pass stops at the block's end. Writing 0x20 bytes at 0x1FF0 puts 0x10 bytes in block 0
    // and the other 0x10 at the start of block 0x2000.
    uint64_t here = TEKHEX_BLOCK_BYTES - at < count ? TEKHEX_BLOCK_BYTES - at : count;
    std::memcpy(block->data + at, bytes, here);
    std::memset(block->present + at, 1, here);
    bytes += here;
    address += here;
    count -= here;
  }
  return true;
}

// A record through the writer; a short write here cannot be reported, so
// it ends the link.
void out(hex_text_writer &writer, char type, const char *body, size_t body_length) {
  char record[TEKHEX_RECORD_MAX];
  if (!writer.put(record, tekhex_record(record, type, body, body_length)))
    _kest_report_internal_error(__FILE__, __LINE__, "out");
}

// The type digit of a symbol class, or 0 for none.
char symbol_type_digit(char letter) {
  // Capital and small letters of the same class differ by 4 in their digit, as with 'T' giving '3'
  // and 't' giving '7'.
  switch (letter) {
  case 'A':
    return '2';
  case 'B':
  case 'D':
  case 'O':
    return '4';
  case 'T':
    return '3';
  case 'a':
    return '6';
  case 'b':
  case 'd':
  case 'o':
    return '8';
  case 't':
    return '7';
  default:
    return 0;
  }
}

bool tekhex_write_object_contents(kest *handle) {
  hex_text_writer writer(handle);
  char body[TEKHEX_BODY_MAX];
  // Null when no section contents were stored; the data records are then skipped and the rest is
  // still written.
  auto *output = static_cast<tekhex_output *>(handle->format_data);

  for (const tekhex_block *block = output ? output->blocks : nullptr; block; block = block->next) {
    for (uint32_t group = 0; group < TEKHEX_BLOCK_BYTES; group += TEKHEX_GROUP_BYTES) {
      const uint8_t *present = block->present + group;
      if (!std::memchr(present, 1, TEKHEX_GROUP_BYTES)) continue;
      char *p = tekhex_number(body, block->base + group);
      // A group goes out whole once any byte in it was written; its unwritten bytes appear as the
      // zeros the block was created with.
      for (uint32_t i = 0; i < TEKHEX_GROUP_BYTES; i++)
        p = kest_put_hex_byte(p, block->data[group + i]);
      out(writer, '6', body, size_t(p - body));
    }
  }

  for (const kest_section *section = handle->sections; section; section = section->next) {
    char *p = tekhex_name(body, section->name);
    *p++ = '1';
    p = tekhex_number(p, section->address);
    // The second number is the end address, one past the section's last byte.
    p = tekhex_number(p, section->address + section->size);
    out(writer, '3', body, size_t(p - body));
  }

  for (uint32_t i = 0; i < handle->symbol_count; i++) {
    const kest_symbol *symbol = handle->output_symbols[i];
    if (!symbol) continue;
    char letter = kest_symbol_class(symbol);
    if (letter == '?') continue;
    // Common and undefined symbols have no final address to write, so the whole object is refused.
    if (letter == 'C' || letter == 'U') {
      kest_set_error(KERR_WRONG_FORMAT);
      return false;
    }
    // Symbols of the link refer to input sections: write them against
    // their output section, at their final address.
    const kest_section *section = symbol->section;
    uint32_t value = symbol->value;
    if (section && section->output_section) {
      // A value of 0x10 in an input section placed at offset 0x200 of an output section at 0x8000
      // becomes 0x8210.
      value += section->output_offset + section->output_section->address;
      section = section->output_section;
    } else if (section) {
      value += section->address;
    }
    char *p = tekhex_name(body, section ? section->name : nullptr);
    if (char digit = symbol_type_digit(letter)) *p++ = digit;
    p = tekhex_name(p, symbol->name);
    p = tekhex_number(p, value);
    out(writer, '3', body, size_t(p - body));
  }

  // The end record below bypasses the writer, so whatever the writer still holds must go out first
  // to keep the end record last.
  if (!writer.flush()) _kest_report_internal_error(__FILE__, __LINE__, "out");
  static const char end[] = "%0781010\n";
  if (!kest_image_write(handle, end, sizeof end - 1))
    _kest_report_internal_error(__FILE__, __LINE__, "tekhex_write_object_contents");
  return true;
}

// ---------------------------------------------------------------------------
// Reading.

struct tekhex_scanner : hex_text_scanner {
  tekhex_scanner(kest *handle, const uint8_t *text, uint64_t size)
      : hex_text_scanner{handle, text,
                         size,   0,
                         1,      kest_text("%B:%d: Unexpected character `%s' in Tekhex file\n")} {}
};

// A record's body, parsed from its first character up to `end`.
struct body_cursor {
  const uint8_t *at;
  const uint8_t *end;

  bool number(uint32_t *value) {
    if (at >= end) return false;
    int digits = kest_hex_digit_value(*at);
    if (digits < 0) return false;
    if (digits == 0) digits = 16;
    if (end - at - 1 < digits) return false;
    uint64_t v = 0;
    for (int i = 1; i <= digits; i++) {
      int d = kest_hex_digit_value(at[i]);
      if (d < 0) return false;
      v = v << 4 | uint64_t(d);
    }
    if (v > UINT32_MAX) return false;
    *value = uint32_t(v);
    at += digits + 1;
    return true;
  }

  bool name(const uint8_t **text, size_t *length) {
    if (at >= end) return false;
    int n = kest_hex_digit_value(*at);
    if (n < 0) return false;
    if (n == 0) n = 16;
    if (end - at - 1 < n) return false;
    *text = at + 1;
    *length = size_t(n);
    at += n + 1;
    return true;
  }
};

struct section_record {
  const uint8_t *name;
  size_t name_length;
  uint32_t start, end;
};

struct symbol_record {
  const uint8_t *section_name;
  size_t section_name_length;
  const uint8_t *name;
  size_t name_length;
  uint32_t value;
  char type; // the type digit, 0 for none
};

struct data_record {
  uint32_t address;
  const uint8_t *hex; // count bytes as hex digit pairs
  uint32_t count;
};

struct tekhex_contents {
  std::vector<section_record> sections;
  std::vector<symbol_record> symbols;
  std::vector<data_record> data;
  uint32_t entry = 0;
};

// One item of a symbol record, tried as a section definition ('1', start,
// end), a typed symbol (type digit, name, value) and an untyped one (name,
// value), in this order: an untyped name may start with what looks like a
// type digit.
bool read_symbol_item(body_cursor &body, const uint8_t *section_name, size_t section_length,
                      tekhex_contents &file) {
  body_cursor start = body;
  if (*body.at == '1') {
    section_record section{section_name, section_length, 0, 0};
    body.at++;
    if (body.number(&section.start) && body.number(&section.end) && section.end >= section.start) {
      file.sections.push_back(section);
      return true;
    }
    body = start;
  }
  symbol_record symbol{section_name, section_length, nullptr, 0, 0, 0};
  if (*body.at >= '2' && *body.at <= '8') {
    symbol.type = char(*body.at);
    body.at++;
    if (body.name(&symbol.name, &symbol.name_length) && body.number(&symbol.value)) {
      file.symbols.push_back(symbol);
      return true;
    }
    body = start;
    symbol.type = 0;
  }
  if (body.name(&symbol.name, &symbol.name_length) && body.number(&symbol.value)) {
    file.symbols.push_back(symbol);
    return true;
  }
  body = start;
  return false;
}

bool bad_checksum(tekhex_scanner &scan) {
  kest_get_error_handler()(kest_text("%B:%d: Bad checksum in Tekhex file\n"), scan.handle,
                           scan.line);
  kest_set_error(KERR_BAD_VALUE);
  return false;
}

// One record from its '%'; false at the end record or on failure (`*done`
// tells which).
bool read_record(tekhex_scanner &scan, tekhex_contents &file, bool *done) {
  uint64_t record = scan.at;
  scan.at++;
  uint8_t length;
  if (!scan.byte(&length)) return false;
  // Length, type and checksum are counted in the length.
  if (length < 5) return bad_checksum(scan);
  if (scan.size - record - 1 < length) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  const uint8_t *p = scan.text + record + 1;
  char type = char(p[2]);
  uint8_t check;
  scan.at = record + 4;
  if (!scan.byte(&check)) return false;
  uint32_t sum = checksum_value(char(p[0])) + checksum_value(char(p[1])) + checksum_value(type);
  body_cursor body{p + 5, p + length};
  for (const uint8_t *c = body.at; c < body.end; c++) {
    if (*c <= ' ' || *c > '~') return scan.unexpected(uint64_t(c - scan.text));
    sum += checksum_value(char(*c));
  }
  if (uint8_t(sum) != check) return bad_checksum(scan);
  scan.at = record + 1 + length;

  switch (type) {
  case '6': {
    data_record data{};
    if (!body.number(&data.address) || (body.end - body.at) % 2 != 0) break;
    data.hex = body.at;
    data.count = uint32_t(body.end - body.at) / 2;
    if (uint64_t(data.address) + data.count > uint64_t(UINT32_MAX) + 1) break;
    for (const uint8_t *c = body.at; c < body.end; c++)
      if (kest_hex_digit_value(*c) < 0) return scan.unexpected(uint64_t(c - scan.text));
    file.data.push_back(data);
    return true;
  }
  case '3': {
    const uint8_t *section_name;
    size_t section_length;
    if (!body.name(&section_name, &section_length)) break;
    while (body.at < body.end)
      if (!read_symbol_item(body, section_name, section_length, file))
        return scan.unexpected(uint64_t(body.at - scan.text));
    return true;
  }
  case '8':
    if (!body.number(&file.entry)) break;
    *done = true;
    return false;
  default:
    return scan.unexpected(record + 3);
  }
  return scan.unexpected(uint64_t((body.at < body.end ? body.at : body.end - 1) - scan.text));
}

bool scan_records(tekhex_scanner &scan, tekhex_contents &file) {
  while (!scan.at_end()) {
    uint8_t c = scan.text[scan.at];
    if (c == '\n') {
      scan.line++;
      scan.at++;
      continue;
    }
    if (c == '\r') {
      scan.at++;
      continue;
    }
    if (c != '%') return scan.unexpected(scan.at);
    bool done = false;
    if (!read_record(scan, file, &done)) return done;
  }
  // A file without its end record was cut short.
  kest_set_error(KERR_TRUNCATED);
  return false;
}

char *copy_name(kest *handle, const uint8_t *text, size_t length) {
  auto *copy = static_cast<char *>(kest_alloc(handle, length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

kest_section *make_section(kest *handle, const char *name, uint32_t address, uint32_t size) {
  kest_section *section = kest_make_section_with_flags(handle, name, SF_ALLOC);
  if (!section) return nullptr;
  section->address = address;
  section->load_address = address;
  section->size = size;
  return section;
}

// The index of the named section that holds `address`, or the count of
// sections for none; `sections` is sorted by start address and the ranges
// do not overlap.
size_t holder(const std::vector<kest_section *> &sections, uint32_t address) {
  size_t low = 0, high = sections.size();
  while (low < high) {
    size_t mid = (low + high) / 2;
    kest_section *s = sections[mid];
    if (address < s->address)
      high = mid;
    else if (address - s->address >= s->size)
      low = mid + 1;
    else
      return mid;
  }
  return sections.size();
}

// Whether a named section has bytes in the 32-byte group at `group`.
bool group_touches(const std::vector<kest_section *> &sections, uint32_t group) {
  auto after = std::upper_bound(
      sections.begin(), sections.end(), group,
      [](uint32_t at, const kest_section *s) { return at < s->address + uint64_t(s->size); });
  return after != sections.end() && (*after)->address < uint64_t(group) + TEKHEX_GROUP_BYTES;
}

void give_contents(kest_section *section, uint8_t *contents) {
  section->contents = contents;
  section->flags |= SF_LOAD | SF_CONTENTS | SF_IN_MEMORY;
}

// The data that falls into a named section.  The writer writes every byte
// of a loaded section, so a section that the data covers whole holds
// contents; the others (.bss) only meet the zeros that complete the
// 32-byte groups of their neighbours, and hold none (any other byte in
// them is an error).  A section can only be
// covered whole when it is smaller than its file (two characters a byte).
struct named_data {
  kest_section *section;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> present;
  uint32_t covered = 0;
  bool nonzero = false;

  void store(uint32_t address, uint8_t value, uint64_t file_size) {
    if (value) nonzero = true;
    if (section->size > file_size / 2) return;
    if (bytes.empty()) {
      bytes.assign(section->size, 0);
      present.assign(section->size, 0);
    }
    uint32_t at = address - section->address;
    bytes[at] = value;
    if (!present[at]) covered++;
    present[at] = 1;
  }
};

// Whether a small all-zero section shares a 32-byte group with a
// neighbour: its zeros may be nothing but the neighbour's padding.
bool shares_group(const std::vector<named_data> &named, size_t i) {
  const kest_section *s = named[i].section;
  uint64_t first = s->address & ~uint64_t(TEKHEX_GROUP_BYTES - 1);
  uint64_t last = (uint64_t(s->address) + s->size - 1) | (TEKHEX_GROUP_BYTES - 1);
  if (i > 0) {
    const kest_section *before = named[i - 1].section;
    if (uint64_t(before->address) + before->size > first) return true;
  }
  return i + 1 < named.size() && named[i + 1].section->address <= last;
}

// The named sections, then every data byte into its section.  Data that
// lies outside every named section makes unnamed sections of contiguous
// bytes, except for the zeros that complete the 32-byte group of a named
// section's bytes, which the writer adds.
bool build_sections(kest *handle, tekhex_contents &file, uint64_t file_size) {
  std::vector<kest_section *> sections;
  for (const section_record &record : file.sections) {
    if (record.end == record.start) continue;
    char *name = copy_name(handle, record.name, record.name_length);
    kest_section *section =
        name ? make_section(handle, name, record.start, record.end - record.start) : nullptr;
    if (!section) return false;
    sections.push_back(section);
  }
  std::sort(sections.begin(), sections.end(),
            [](const kest_section *a, const kest_section *b) { return a->address < b->address; });
  for (size_t i = 1; i < sections.size(); i++)
    if (sections[i]->address - sections[i - 1]->address < sections[i - 1]->size) {
      kest_get_error_handler()(kest_text("%B: sections %A and %A overlap in Tekhex file\n"), handle,
                               sections[i - 1], sections[i]);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  std::vector<named_data> named(sections.size());
  for (size_t i = 0; i < sections.size(); i++)
    named[i].section = sections[i];

  std::sort(file.data.begin(), file.data.end(),
            [](const data_record &a, const data_record &b) { return a.address < b.address; });
  struct run {
    uint32_t address;
    std::vector<uint8_t> bytes;
  };
  std::vector<run> runs;
  for (const data_record &data : file.data) {
    for (uint32_t i = 0; i < data.count; i++) {
      uint32_t address = data.address + i;
      uint8_t value = uint8_t(kest_hex_digit_value(data.hex[2 * i]) << 4 |
                              kest_hex_digit_value(data.hex[2 * i + 1]));
      if (size_t at = holder(sections, address); at < sections.size()) {
        named[at].store(address, value, file_size);
        continue;
      }
      if (value == 0 && group_touches(sections, address & ~(TEKHEX_GROUP_BYTES - 1))) continue;
      if (runs.empty() || uint64_t(runs.back().address) + runs.back().bytes.size() != address)
        runs.push_back(run{address, {}});
      runs.back().bytes.push_back(value);
    }
  }

  for (size_t i = 0; i < named.size(); i++) {
    named_data &n = named[i];
    if (n.covered != n.section->size) {
      // Padding is zeros: other bytes say the file left parts out.
      if (!n.nonzero) continue;
      kest_get_error_handler()(kest_text("%B: section %A is only partly given in Tekhex file\n"),
                               handle, n.section);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    if (!n.nonzero && n.section->size < TEKHEX_GROUP_BYTES && shares_group(named, i)) continue;
    auto *contents = static_cast<uint8_t *>(kest_alloc(handle, n.section->size));
    if (!contents) return false;
    std::memcpy(contents, n.bytes.data(), n.section->size);
    give_contents(n.section, contents);
  }
  for (const run &r : runs) {
    char name[16];
    std::snprintf(name, sizeof name, ".sec%u", unsigned(handle->section_count + 1));
    char *copy = copy_name(handle, reinterpret_cast<const uint8_t *>(name), std::strlen(name));
    kest_section *section =
        copy ? make_section(handle, copy, r.address, uint32_t(r.bytes.size())) : nullptr;
    auto *contents = static_cast<uint8_t *>(kest_alloc(handle, r.bytes.size()));
    if (!section || !contents) return false;
    std::memcpy(contents, r.bytes.data(), r.bytes.size());
    give_contents(section, contents);
  }
  return true;
}

// Symbols of type '2'-'4' (and untyped ones) are global, '6'-'8' local;
// a symbol of a section that the file names stands in it, others are
// absolute.
bool build_symbols(kest *handle, const tekhex_contents &file) {
  if (file.symbols.empty()) return true;
  auto *input = static_cast<hex_symbols *>(kest_zalloc(handle, sizeof(hex_symbols)));
  auto **table = static_cast<kest_symbol **>(
      kest_alloc(handle, (file.symbols.size() + 1) * sizeof(kest_symbol *)));
  if (!input || !table) return false;
  for (const symbol_record &record : file.symbols) {
    kest_symbol *symbol = handle->target->new_symbol(handle);
    char *name = copy_name(handle, record.name, record.name_length);
    if (!symbol || !name) return false;
    symbol->name = name;
    symbol->flags = record.type >= '6' ? SYM_LOCAL : SYM_GLOBAL;
    symbol->section = &kest_abs_section;
    symbol->value = record.value;
    for (kest_section *s = handle->sections; s; s = s->next) {
      if (std::strlen(s->name) != record.section_name_length ||
          std::memcmp(s->name, record.section_name, record.section_name_length) != 0)
        continue;
      symbol->section = s;
      symbol->value = record.value - s->address;
      break;
    }
    table[input->count++] = symbol;
  }
  table[input->count] = nullptr;
  input->table = table;
  handle->format_data = input;
  handle->file_flags |= FILE_HAS_SYMBOLS;
  return true;
}

// '%' and the two-digit record length and the record type, then the whole
// file.
const kest_target *tekhex_recognize(kest *handle) {
  if (!kest_recognize_hex_records(handle, '%', &tekhex_vec)) return nullptr;
  int64_t size = kest_file_size(handle);
  if (size < 0) return nullptr;
  const uint8_t *text = kest_view(handle, 0, uint64_t(size));
  if (!text && size > 0) return nullptr;
  tekhex_scanner scan(handle, text, uint64_t(size));
  tekhex_contents file;
  if (!scan_records(scan, file)) return nullptr;
  if (!build_sections(handle, file, uint64_t(size)) || !build_symbols(handle, file)) return nullptr;
  handle->entry_address = file.entry;
  return &tekhex_vec;
}

constexpr kest_target make_tekhex() {
  kest_target t = kest_image_target("tekhex", FAMILY_TEKHEX, 0x1bf, SF_HEX_SET, tekhex_recognize);
  t.write_contents[FORMAT_OBJECT] = tekhex_write_object_contents;
  t.write_section_contents = tekhex_write_section_contents;
  t.symtab_size_bound = kest_hex_symtab_size_bound;
  t.read_symbols = kest_hex_read_symbols;
  return t;
}

} // namespace

constexpr kest_target tekhex_vec = make_tekhex();
