// Motorola S-record files: the "srec" and "symbolsrec" target vectors.
//
// Reading scans the whole file once when it is recognized: every record's
// checksum is checked, runs of contiguous data records become sections and
// the symbol listing of symbolsrec becomes absolute symbols.  A section's
// bytes are decoded again from its first record when they are read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/image.h"

// Shared by all handles and read through srec_record_data_bytes, which brings it into the range a
// record can hold.
uint32_t kest_srec_max_data_bytes = 16;
bool kest_srec_force_s3 = false;

// Picks the narrowest data record type whose addresses reach end, without going below the type
// found so far. An end of 0x10000 still fits type 1, as the last byte lies at 0xffff; 0x10001
// needs type 2, and 0x1000001 needs type 3.
uint32_t srec_data_type(uint32_t type_so_far, uint64_t end) {
  uint32_t type = type_so_far < 1 ? 1 : type_so_far;
  if (kest_srec_force_s3 || type == 3 || end > 0x1000000 || end > 0xffffffffull) return 3;
  if (end > 0x10000) return 2;
  return type;
}

uint32_t srec_record_data_bytes(uint32_t type) {
  uint32_t bytes = kest_srec_max_data_bytes;
  if (bytes == 0) bytes = 1;
  // The length byte counts address, data and checksum and stops at 255. Types 1 to 3 have type + 1
  // address bytes, which leaves 253 - type for data: 252 for S1 and 250 for S3. A setting of 0 was
  // raised to 1 so that the writing loop moves forward.
  if (bytes > 253 - type) bytes = 253 - type;
  return bytes;
}

namespace {

// Address bytes of a record type; 0 for types that do not exist.
uint32_t address_bytes(uint32_t type) {
  switch (type) {
  case 0:
  case 1:
  case 5:
  case 9:
    return 2;
  case 2:
  case 8:
    return 3;
  case 3:
  case 7:
    return 4;
  default:
    return 0;
  }
}

} // namespace

// Formats one record into out and returns its length; no terminating null is added. The buffer
// must hold up to 516 characters: 'S', the type, 256 bytes as hex pairs and the line break.
size_t srec_record(char *out, uint32_t type, uint32_t address, const uint8_t *data,
                   uint32_t count) {
  uint32_t width = address_bytes(type);
  if (width == 0 || count + width + 1 > 255) KEST_INTERNAL_ERROR();
  char *p = out;
  *p++ = 'S';
  *p++ = char('0' + type);
  uint8_t length = uint8_t(count + width + 1);
  p = kest_put_hex_byte(p, length);
  uint32_t sum = length;
  for (uint32_t i = width; i-- > 0;) {
    uint8_t byte = uint8_t(address >> (8 * i));
    sum += byte;
    p = kest_put_hex_byte(p, byte);
  }
  for (uint32_t i = 0; i < count; i++) {
    sum += data[i];
    p = kest_put_hex_byte(p, data[i]);
  }
  // The checksum is the complement of the low byte of the sum over length, address and data. For
  // S9 with address 0 the sum is 3, so the byte is 0xfc, and read_record gets 0xff when it adds
  // the two.
  p = kest_put_hex_byte(p, uint8_t(~sum));
  *p++ = '\r';
  *p++ = '\n';
  return size_t(p - out);
}

namespace {

// ---------------------------------------------------------------------------
// Writing.

// Absolute address of an output symbol.
uint32_t symbol_address(const kest_symbol *symbol) {
  const kest_section *section = symbol->section;
  if (!section) return symbol->value;
  // A section placed in an output section counts from there: value 0x10, output_offset 0x200 and
  // an output address of 0x8000 give 0x8210. Otherwise the section's own address is the base.
  if (section->output_section)
    return symbol->value + section->output_offset + section->output_section->address;
  return symbol->value + section->address;
}

// Writes the listing that scan_records reads back: a module line, one line per symbol with two
// blanks, the name and '$' with the hex value, then a closing module line. The leading "$$" is
// what symbolsrec_recognize looks for.
bool write_symbol_listing(kest *handle, hex_text_writer &out) {
  const char *file_name = handle->file_name ? handle->file_name : "";
  out.put("$$ ", 3);
  out.put(file_name, std::strlen(file_name));
  out.put("\r\n", 2);
  for (uint32_t i = 0; i < handle->symbol_count; i++) {
    const kest_symbol *symbol = handle->output_symbols[i];
    // Empty slots, debugging symbols and local labels are left out of the listing.
    if (!symbol || (symbol->flags & SYM_DEBUGGING) || kest_is_local_label_name(handle, symbol))
      continue;
    const char *name = symbol->name ? symbol->name : "";
    char value[16];
    int length = std::snprintf(value, sizeof value, " $%x\r\n", unsigned(symbol_address(symbol)));
    out.put("  ", 2);
    out.put(name, std::strlen(name));
    out.put(value, size_t(length));
  }
  return out.put("$$ \r\n", 5);
}

bool write_srec(kest *handle, bool with_symbols) {
  hex_image *image = kest_hex_image(handle);
  if (!image) return false;
  // An end of 0 leaves the stored type as it is, apart from raising 0 to 1 and applying
  // kest_srec_force_s3. One type serves for the whole file.
  uint32_t type = srec_data_type(image->srec_type, 0);
  hex_text_writer out(handle);
  char record[SREC_RECORD_MAX];

  if (with_symbols && handle->symbol_count > 0) write_symbol_listing(handle, out);

  const char *file_name = handle->file_name ? handle->file_name : "";
  size_t name_length = std::strlen(file_name);
  // The header record carries at most the first 40 bytes of the file name, which keeps it within
  // the length byte.
  if (name_length > 40) name_length = 40;
  out.put(record, srec_record(record, 0, 0, reinterpret_cast<const uint8_t *>(file_name),
                              uint32_t(name_length)));

  const uint32_t per_record = srec_record_data_bytes(type);
  for (const hex_chunk *chunk = image->head; chunk; chunk = chunk->next) {
    for (uint32_t done = 0; done < chunk->size;) {
      // The last record of a chunk may be shorter: 40 bytes at 16 per record go out as 16, 16 and
      // 8. A record does not span two chunks.
      uint32_t count = chunk->size - done < per_record ? chunk->size - done : per_record;
      out.put(record, srec_record(record, type, chunk->address + done, chunk->data + done, count));
      done += count;
    }
  }
  // The end record pairs with the data type so that both have the same address width: S1 with S9,
  // S2 with S8, S3 with S7.
  out.put(record, srec_record(record, 10 - type, handle->entry_address, nullptr, 0));
  return out.flush();
}

bool srec_write_contents(kest *handle) {
  return write_srec(handle, false);
}

bool symbolsrec_write_contents(kest *handle) {
  return write_srec(handle, true);
}

// ---------------------------------------------------------------------------
// Reading.

// The symbols of the listing, gathered while the file is scanned; the
// input's private data is then the table of them (hex_symbols).
struct srec_symbol_list {
  kest_symbol *symbol;
  srec_symbol_list *next;
};

// Built by add_listed_symbol in the handle's memory. The last pointer keeps the list in file order
// without a walk for each symbol.
struct srec_input {
  srec_symbol_list *symbols;
  srec_symbol_list *last;
  uint32_t symbol_count;
};

// A scan over the file's text; `line` counts line breaks for messages.
struct srec_scanner : hex_text_scanner {
  srec_scanner(kest *handle, const uint8_t *text, uint64_t size, uint64_t at, int line)
      : hex_text_scanner{handle, text,
                         size,   at,
                         line,   kest_text("%B:%d: Unexpected character `%s' in S-record file\n")} {
  }
};

// One record, read from its 'S'.
struct srec_line {
  uint32_t type;
  uint32_t address;
  uint32_t count; // data bytes
  // Large enough for whatever the length byte says: at most 255, less two or more address bytes
  // and the checksum.
  uint8_t data[255];
};

// Reads one record and leaves the scanner right behind its checksum, so the line break is left to
// scan_records. On failure the contents of record are not to be used.
bool read_record(srec_scanner &scan, srec_line *record) {
  scan.at++; // 'S'
  if (scan.at_end()) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  uint8_t type_char = scan.text[scan.at];
  if (type_char < '0' || type_char > '9' || address_bytes(uint32_t(type_char - '0')) == 0)
    return scan.unexpected(scan.at);
  record->type = uint32_t(type_char - '0');
  scan.at++;
  uint8_t length;
  if (!scan.byte(&length)) return false;
  uint32_t width = address_bytes(record->type);
  // Must come before the data count is worked out below, as that subtraction would wrap for a
  // shorter length.
  if (length < width + 1) {
    // The count does not even cover the address and the checksum.
    kest_get_error_handler()(kest_text("%B:%d: Bad checksum in S-record file\n"), scan.handle,
                             scan.line);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  uint32_t sum = length;
  record->address = 0;
  for (uint32_t i = 0; i < width; i++) {
    uint8_t b;
    if (!scan.byte(&b)) return false;
    sum += b;
    record->address = record->address << 8 | b;
  }
  record->count = length - width - 1;
  for (uint32_t i = 0; i < record->count; i++) {
    if (!scan.byte(&record->data[i])) return false;
    sum += record->data[i];
  }
  uint8_t check;
  if (!scan.byte(&check)) return false;
  // Only the low byte counts. For the bytes 03 00 00 FC, 3 + 0xfc gives 0xff and the record is
  // accepted.
  if (uint8_t(sum + check) != 0xff) {
    kest_get_error_handler()(kest_text("%B:%d: Bad checksum in S-record file\n"), scan.handle,
                             scan.line);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  return true;
}

bool is_blank(uint8_t c) {
  return c == ' ' || c == '\t';
}

bool add_listed_symbol(srec_scanner &scan, const uint8_t *name, size_t length, uint32_t value) {
  kest *handle = scan.handle;
  // Only files with a listing get private data.
  if (!handle->format_data) handle->format_data = kest_zalloc(handle, sizeof(srec_input));
  auto *input = static_cast<srec_input *>(handle->format_data);
  if (!input) return false;
  auto *copy = static_cast<char *>(kest_alloc(handle, length + 1));
  auto *item = static_cast<srec_symbol_list *>(kest_alloc(handle, sizeof(srec_symbol_list)));
  kest_symbol *symbol = handle->target->new_symbol(handle);
  if (!copy || !item || !symbol) return false;
  // The name in the file text has no terminating null and belongs to the view, hence the copy.
  std::memcpy(copy, name, length);
  copy[length] = 0;
  symbol->name = copy;
  symbol->value = value;
  symbol->flags = SYM_GLOBAL;
  symbol->section = &kest_abs_section;
  item->symbol = symbol;
  item->next = nullptr;
  if (input->last)
    input->last->next = item;
  else
    input->symbols = item;
  input->last = item;
  input->symbol_count++;
  return true;
}

// A line of the symbol listing that starts with blanks: blank itself, or a
// name followed by blanks, '$' and a hexadecimal value.
bool read_symbol_line(srec_scanner &scan) {
  while (!scan.at_end() && is_blank(scan.text[scan.at]))
    scan.at++;
  // The line break is not consumed, so that scan_records counts the line.
  if (scan.at_end() || scan.text[scan.at] == '\r' || scan.text[scan.at] == '\n') return true;
  uint64_t name_start = scan.at;
  while (!scan.at_end() && !is_blank(scan.text[scan.at]) && scan.text[scan.at] != '\r' &&
         scan.text[scan.at] != '\n')
    scan.at++;
  size_t name_length = size_t(scan.at - name_start);
  while (!scan.at_end() && is_blank(scan.text[scan.at]))
    scan.at++;
  if (scan.at_end()) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  if (scan.text[scan.at] != '$') return scan.unexpected(scan.at);
  scan.at++;
  uint64_t value = 0;
  uint64_t digits_start = scan.at;
  while (!scan.at_end() && kest_hex_digit_value(scan.text[scan.at]) >= 0) {
    // The mask keeps the last eight digits of a longer value. "  start $8000" yields an absolute
    // symbol start with value 0x8000.
    value = (value << 4 | uint64_t(kest_hex_digit_value(scan.text[scan.at]))) & 0xffffffff;
    scan.at++;
  }
  if (scan.at == digits_start) {
    if (scan.at_end()) {
      kest_set_error(KERR_TRUNCATED);
      return false;
    }
    return scan.unexpected(scan.at);
  }
  // Returns without looking at the rest of the line. scan_records still regards this as a line
  // start, so a further pair after a blank, as in "  a $1 b $2", is read as a second symbol.
  return add_listed_symbol(scan, scan.text + name_start, name_length, uint32_t(value));
}

// What a scan does with the data records it meets.
struct data_sink {
  // Scanning at recognition: sections are made and grown.
  bool make_sections;
  // Reading contents: the bytes of `section`, from its first record.
  kest_section *section;
  // Must hold section->size bytes; filled counts those already stored and so gives the address
  // expected next.
  uint8_t *buffer;
  uint32_t filled;
};

bool new_data_section(kest *handle, uint32_t address, int64_t file_pos, kest_section **current) {
  char name[16];
  std::snprintf(name, sizeof name, ".sec%u", unsigned(handle->section_count + 1));
  // The section keeps the pointer it is given, so the name cannot stay in the local array and is
  // copied into the handle's memory.
  auto *copy = static_cast<char *>(kest_alloc(handle, std::strlen(name) + 1));
  if (!copy) return false;
  std::strcpy(copy, name);
  kest_section *section =
      kest_make_section_with_flags(handle, copy, SF_ALLOC | SF_LOAD | SF_CONTENTS);
  if (!section) return false;
  section->address = address;
  section->load_address = address;
  section->size = 0;
  // The position of the 'S' of the first record, where srec_read_section_contents starts decoding
  // again.
  section->file_pos = file_pos;
  *current = section;
  return true;
}

// Scans records from the scanner's position to the end of the file (or,
// when reading contents, until the section is filled).
bool scan_records(srec_scanner &scan, data_sink &sink) {
  kest *handle = scan.handle;
  kest_section *current = nullptr;
  bool line_start = true;
  srec_line record;
  while (!scan.at_end()) {
    uint8_t c = scan.text[scan.at];
    if (c == '\n') {
      scan.line++;
      scan.at++;
      line_start = true;
      continue;
    }
    if (c == '\r') {
      scan.at++;
      continue;
    }
    // The newline is left in place so that the branch above counts the line and sets line_start
    // again.
    if (c == '$' && line_start) {
      // A module line of the listing; the listing ends with one too.
      while (!scan.at_end() && scan.text[scan.at] != '\n')
        scan.at++;
      continue;
    }
    if (is_blank(c) && line_start) {
      // A rescan for contents skips listing lines, as their symbols were already added at
      // recognition.
      if (sink.make_sections) {
        if (!read_symbol_line(scan)) return false;
      } else {
        while (!scan.at_end() && scan.text[scan.at] != '\n')
          scan.at++;
      }
      continue;
    }
    if (c != 'S') return scan.unexpected(scan.at);
    line_start = false;
    uint64_t record_start = scan.at;
    if (!read_record(scan, &record)) return false;
    switch (record.type) {
    case 0:
    case 5:
      // A header or count record ends the current run: the next data record starts a new section
      // even if its address follows on directly.
      current = nullptr;
      break;
    case 1:
    case 2:
    case 3:
      if (record.count == 0) break;
      if (!sink.make_sections) {
        kest_section *section = sink.section;
        // The rescan must meet the same contiguous run that recognition measured, so a gap or an
        // excess of bytes is an error. It ends as soon as the section is full, without reading on
        // to the end of the file.
        if (record.address != section->address + sink.filled ||
            record.count > section->size - sink.filled) {
          kest_set_error(KERR_BAD_VALUE);
          return false;
        }
        std::memcpy(sink.buffer + sink.filled, record.data, record.count);
        sink.filled += record.count;
        if (sink.filled == section->size) return true;
        break;
      }
      // Compared in 64 bits, so a section that ends at the top of the address space does not
      // appear to continue at address 0. After 16 bytes at 0x1000, a record at 0x1010 extends the
      // section, while one at 0x1020 opens another.
      if (!current || uint64_t(record.address) != uint64_t(current->address) + current->size) {
        if (!new_data_section(handle, record.address, int64_t(record_start), &current))
          return false;
      }
      if (uint64_t(current->size) + record.count > UINT32_MAX) {
        kest_set_error(KERR_TOO_BIG);
        return false;
      }
      current->size += record.count;
      break;
    default: // 7, 8, 9: the entry address ends the file
      if (sink.make_sections) handle->entry_address = record.address;
      // Moving to the end of the text leaves the loop, so whatever follows the end record is
      // ignored.
      scan.at = scan.size;
      break;
    }
  }
  // A filled section returned from within the loop, so a content read that gets here ran out of
  // records first.
  if (!sink.make_sections) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  return true;
}

const kest_target *scan_file(kest *handle, const kest_target *target) {
  int64_t size = kest_file_size(handle);
  if (size < 0) return nullptr;
  const uint8_t *text = kest_view(handle, 0, uint64_t(size));
  if (!text && size > 0) return nullptr;
  srec_scanner scan{handle, text, uint64_t(size), 0, 1};
  data_sink sink{true, nullptr, nullptr, 0};
  if (!scan_records(scan, sink)) return nullptr;
  if (auto *input = static_cast<srec_input *>(handle->format_data)) {
    auto *symbols = static_cast<hex_symbols *>(kest_alloc(handle, sizeof(hex_symbols)));
    auto **table = static_cast<kest_symbol **>(
        kest_alloc(handle, (size_t(input->symbol_count) + 1) * sizeof(kest_symbol *)));
    if (!symbols || !table) return nullptr;
    uint32_t n = 0;
    for (srec_symbol_list *item = input->symbols; item; item = item->next)
      table[n++] = item->symbol;
    table[n] = nullptr;
    *symbols = {table, n};
    handle->format_data = symbols;
    handle->file_flags |= FILE_HAS_SYMBOLS;
  }
  return target;
}

// 'S' and three hexadecimal digits.
const kest_target *srec_recognize(kest *handle) {
  // A look at the first characters turns away other formats before the whole file is scanned.
  if (!kest_recognize_hex_records(handle, 'S', &srec_vec)) return nullptr;
  return scan_file(handle, &srec_vec);
}

// The symbol listing: a module line starting with two dollar signs.
const kest_target *symbolsrec_recognize(kest *handle) {
  uint8_t b[2];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  if (b[0] != '$' || b[1] != '$') {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return scan_file(handle, &symbolsrec_vec);
}

// Decodes the whole section into a temporary block and copies out the part asked for, whatever its
// size: 4 bytes at offset 20 of a 64-byte section still decode all 64. The buffer is left
// untouched when decoding fails.
bool srec_read_section_contents(kest *handle, kest_section *section, void *buffer, uint64_t offset,
                                uint64_t count) {
  if (count == 0) return true;
  if (offset > section->size || count > section->size - offset) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  int64_t size = kest_file_size(handle);
  if (size < 0) return false;
  const uint8_t *text = kest_view(handle, 0, uint64_t(size));
  if (!text) return false;
  auto *bytes = static_cast<uint8_t *>(kest_heap_alloc(section->size));
  if (!bytes) return false;
  // Line numbers only matter for messages, which the first scan has
  // already given for anything wrong.
  srec_scanner scan{handle, text, uint64_t(size), uint64_t(section->file_pos), 1};
  data_sink sink{false, section, bytes, 0};
  bool ok = scan_records(scan, sink);
  if (ok) std::memcpy(buffer, bytes + offset, count);
  std::free(bytes);
  return ok;
}

constexpr kest_target make_srec(const char *name, const kest_target *(*recognize)(kest *),
                                bool (*write)(kest *)) {
  kest_target t = kest_image_target(name, FAMILY_SREC, 0x1bf, SF_HEX_SET, recognize);
  t.write_contents[FORMAT_OBJECT] = write;
  t.write_section_contents = kest_hex_collect_contents;
  t.read_section_contents = srec_read_section_contents;
  t.symtab_size_bound = kest_hex_symtab_size_bound;
  t.read_symbols = kest_hex_read_symbols;
  return t;
}

} // namespace

constexpr kest_target srec_vec = make_srec("srec", srec_recognize, srec_write_contents);
// Differs from srec_vec in name, recognizer and writer. Both read through the same scan.
constexpr kest_target symbolsrec_vec =
    make_srec("symbolsrec", symbolsrec_recognize, symbolsrec_write_contents);
