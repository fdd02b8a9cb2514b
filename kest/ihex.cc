// Intel hex files: the "ihex" target vector.
//
// Reading scans the whole file once when it is recognized, checking every
// record; runs of contiguous data become sections, decoded again from their
// first record when their contents are read.  Writing turns the sorted
// chunks into data records with segment or linear base records wherever an
// address leaves the current 64 KiB window.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/image.h"

// Converts between sorted memory chunks and Intel hex text. For output, kest_hex_collect_contents
// gathers section writes as chunks, and ihex_write_contents later walks them and formats each
// record through ihex_record. For input, ihex_recognize runs scan_file, which creates the sections
// and stores the position of each one's first data record in file_pos without keeping the bytes.
// ihex_read_section_contents decodes from that position, so it depends on the size and file_pos
// that the scan set. Both directions treat an address as linear base plus segment base plus a
// 16-bit offset.
size_t ihex_record(char *out, uint32_t count, uint32_t address, uint32_t type,
                   const uint8_t *data) {
  // The count field is one byte and IHEX_RECORD_MAX leaves room for 255 data bytes, so a larger
  // count would overrun `out`.
  if (count > 255) KEST_INTERNAL_ERROR();
  char *p = out;
  *p++ = ':';
  // Only the low 16 bits of the address enter the sum and the text; callers put the upper bits in
  // a base record first.
  uint32_t sum = count + (address >> 8 & 0xff) + (address & 0xff) + type;
  p = kest_put_hex_byte(p, uint8_t(count));
  p = kest_put_hex_byte(p, uint8_t(address >> 8));
  p = kest_put_hex_byte(p, uint8_t(address));
  p = kest_put_hex_byte(p, uint8_t(type));
  for (uint32_t i = 0; i < count; i++) {
    sum += data[i];
    p = kest_put_hex_byte(p, data[i]);
  }
  // The checksum makes all bytes of the record add up to 0 modulo 256. An end record sums to 1, so
  // its checksum is FF and the text is ":00000001FF".
  p = kest_put_hex_byte(p, uint8_t(-sum));
  *p++ = '\r';
  *p++ = '\n';
  // No NUL is appended, so the returned length is the only mark of where the record ends.
  return size_t(p - out);
}

namespace {

// A full data record is 45 characters long, line end included; records at the end of a chunk or
// window may be shorter.
constexpr uint32_t IHEX_DATA_BYTES = 16;

// These are the values of the type field itself. ihex_recognize rejects types above 5, so its
// bound must follow if a higher type is added.
enum : uint32_t {
  IHEX_DATA = 0,
  IHEX_END = 1,
  IHEX_SEGMENT_BASE = 2,
  IHEX_SEGMENT_START = 3,
  IHEX_LINEAR_BASE = 4,
  IHEX_LINEAR_START = 5,
};

// ---------------------------------------------------------------------------
// Writing.

bool ihex_write_contents(kest *handle) {
  hex_image *image = kest_hex_image(handle);
  if (!image) return false;
  // Results of put are not checked below because a failed write stays recorded in the writer and
  // the closing flush reports it.
  hex_text_writer out(handle);
  char record[IHEX_RECORD_MAX];
  uint64_t segment = 0, linear = 0;

  for (const hex_chunk *chunk = image->head; chunk; chunk = chunk->next) {
    for (uint32_t done = 0; done < chunk->size;) {
      uint64_t address = uint64_t(chunk->address) + done;
      // At most one of the two bases is nonzero here, so their sum is the start of the 64 KiB
      // window that the last base record opened. Both start at 0, so low addresses need no base
      // record.
      if (address >= linear + segment && address <= linear + segment + 0xffff) {
        // Inside the current window.
      } else if (address > 0xfffff) {
        // A chunk starts at a 32-bit address but may run past 4 GiB, which the 64-bit sum makes
        // visible.
        if (address > 0xffffffffull) {
          char shown[20];
          std::snprintf(shown, sizeof shown, "%08lx", static_cast<unsigned long>(address));
          kest_get_error_handler()(kest_text("%s: address 0x%s out of range for Intel Hex file"),
                                   handle->file_name ? handle->file_name : "", shown);
          kest_set_error(KERR_BAD_VALUE);
          return false;
        }
        // scan_file adds both bases together, so a segment left in force would shift every address
        // after the linear base.
        if (segment != 0) {
          const uint8_t zero[2] = {0, 0};
          out.put(record, ihex_record(record, 2, 0, IHEX_SEGMENT_BASE, zero));
          segment = 0;
        }
        // For address 0x12345678 the base is 0x12340000, the record carries 12 34, and the data
        // record below gets offset 0x5678.
        linear = address & 0xffff0000;
        const uint8_t upper[2] = {uint8_t(address >> 24), uint8_t(address >> 16)};
        out.put(record, ihex_record(record, 2, 0, IHEX_LINEAR_BASE, upper));
      } else {
        // Only chunks that overlap can come back below 1 MiB after a
        // linear base; leave that base before taking a segment.
        if (linear != 0) {
          const uint8_t zero[2] = {0, 0};
          out.put(record, ihex_record(record, 2, 0, IHEX_LINEAR_BASE, zero));
          linear = 0;
        }
        // For address 0x12345 the segment is 0x10000, stored as the bytes 10 00. The reader shifts
        // 0x1000 left by 4 to get it back, and the offset is 0x2345.
        segment = address & 0xf0000;
        const uint8_t base[2] = {uint8_t(segment >> 12), 0};
        out.put(record, ihex_record(record, 2, 0, IHEX_SEGMENT_BASE, base));
      }
      uint32_t local = uint32_t(address - segment - linear);
      uint32_t count = chunk->size - done < IHEX_DATA_BYTES ? chunk->size - done : IHEX_DATA_BYTES;
      // A record must not cross the window, since its offset has only 16 bits. At offset 0xfffa
      // only 6 bytes go out, and the next pass opens a new window for the rest.
      if (local + count > 0x10000) count = 0x10000 - local;
      out.put(record, ihex_record(record, count, local, IHEX_DATA, chunk->data + done));
      done += count;
    }
  }

  uint32_t entry = handle->entry_address;
  // Entry address 0 counts as no entry address, so no start record is written for it.
  if (entry != 0) {
    if (entry > 0xfffff) {
      const uint8_t start[4] = {uint8_t(entry >> 24), uint8_t(entry >> 16), uint8_t(entry >> 8),
                                uint8_t(entry)};
      out.put(record, ihex_record(record, 4, 0, IHEX_LINEAR_START, start));
    } else {
      // The entry is split into a segment and an offset: 0x12345 becomes 10 00 23 45, which
      // scan_file reads as (0x1000 << 4) + 0x2345.
      const uint8_t start[4] = {uint8_t((entry & 0xf0000) >> 12), 0, uint8_t(entry >> 8),
                                uint8_t(entry)};
      out.put(record, ihex_record(record, 4, 0, IHEX_SEGMENT_START, start));
    }
  }
  out.put(record, ihex_record(record, 0, 0, IHEX_END, nullptr));
  return out.flush();
}

// ---------------------------------------------------------------------------
// Reading.

// A scan over the file's text; `line` counts line breaks for messages.
struct ihex_scanner : hex_text_scanner {
  ihex_scanner(kest *handle, const uint8_t *text, uint64_t size, uint64_t at, int line)
      : hex_text_scanner{handle, text,
                         size,   at,
                         line,   kest_text("%B:%d: unexpected character `%s' in Intel Hex file")} {}
};

// One decoded record. The data array holds the largest count a single byte can express, so
// read_record needs no bounds check on it.
struct ihex_line {
  uint32_t count;
  uint32_t address;
  uint32_t type;
  uint8_t data[255];
};

// Reports a malformed record and answers false, so callers can return its result directly. The
// format must take the handle and then the line.
bool bad_value(const char *format, kest *handle, unsigned line) {
  kest_get_error_handler()(format, handle, line);
  kest_set_error(KERR_BAD_VALUE);
  return false;
}

// One record, from its ':'.
bool read_record(ihex_scanner &scan, ihex_line *record) {
  // Steps over the ':' without testing it; callers get here only after next_record has found one.
  scan.at++;
  uint8_t header[4];
  for (uint8_t &b : header)
    if (!scan.byte(&b)) return false;
  record->count = header[0];
  record->address = uint32_t(header[1]) << 8 | header[2];
  record->type = header[3];
  uint32_t sum = uint32_t(header[0]) + header[1] + header[2] + header[3];
  for (uint32_t i = 0; i < record->count; i++) {
    if (!scan.byte(&record->data[i])) return false;
    sum += record->data[i];
  }
  uint8_t check;
  if (!scan.byte(&check)) return false;
  // The sum covers every byte but the checksum. In ":0100000041BE" it is 0x42, so BE is expected.
  uint8_t expected = uint8_t(-sum);
  if (check != expected) {
    kest_get_error_handler()(
        kest_text("%B:%u: bad checksum in Intel Hex file (expected %u, found %u)"), scan.handle,
        scan.line, unsigned(expected), unsigned(check));
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  return true;
}

// Moves to the next record's ':', counting lines; false at the end of the
// file (with no error) or at an unexpected character (with its message).
bool next_record(ihex_scanner &scan, bool *found) {
  *found = false;
  while (!scan.at_end()) {
    uint8_t c = scan.text[scan.at];
    if (c == ':') {
      *found = true;
      return true;
    }
    if (c == '\n')
      scan.line++;
    else if (c != '\r')
      return scan.unexpected(scan.at);
    scan.at++;
  }
  // Running out of text also answers true, with *found still false, so callers must test both
  // results to tell the end from an error.
  return true;
}

uint32_t big_endian(const uint8_t *p, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; i++)
    value = value << 8 | p[i];
  return value;
}

// Starts an empty section at `address`, whose size scan_file then grows record by record. *current
// changes only on success.
bool new_data_section(kest *handle, uint32_t address, int64_t file_pos, kest_section **current) {
  char name[16];
  // Names follow the section count, starting at .sec1. The longest possible number has ten digits,
  // which fits the 16 bytes with its NUL.
  std::snprintf(name, sizeof name, ".sec%u", unsigned(handle->section_count + 1));
  auto *copy = static_cast<char *>(kest_alloc(handle, std::strlen(name) + 1));
  if (!copy) return false;
  std::strcpy(copy, name);
  kest_section *section =
      kest_make_section_with_flags(handle, copy, SF_ALLOC | SF_LOAD | SF_CONTENTS);
  if (!section) return false;
  section->address = address;
  section->load_address = address;
  section->size = 0;
  section->file_pos = file_pos;
  *current = section;
  return true;
}

bool scan_file(kest *handle, const uint8_t *text, uint64_t size) {
  ihex_scanner scan{handle, text, size, 0, 1};
  uint32_t segment = 0, linear = 0;
  kest_section *current = nullptr;
  ihex_line record;
  for (;;) {
    bool found;
    if (!next_record(scan, &found)) return false;
    // A file that stops without an end record is accepted.
    if (!found) return true;
    uint64_t record_start = scan.at;
    if (!read_record(scan, &record)) return false;
    switch (record.type) {
    case IHEX_DATA: {
      // An empty data record must not open a section or break a run.
      if (record.count == 0) break;
      uint32_t address = linear + segment + record.address;
      // Compared in 64 bits so that a section ending exactly at 4 GiB, such as 0xfffffff0 plus 16,
      // is not continued by data at address 0.
      if (!current || uint64_t(address) != uint64_t(current->address) + current->size) {
        if (!new_data_section(handle, address, int64_t(record_start), &current)) return false;
      }
      if (uint64_t(current->size) + record.count > UINT32_MAX) {
        kest_set_error(KERR_TOO_BIG);
        return false;
      }
      current->size += record.count;
      break;
    }
    case IHEX_END:
      // Text after the end record is not looked at.
      return true;
    case IHEX_SEGMENT_BASE:
      if (record.count != 2)
        return bad_value(kest_text("%B:%u: bad extended address record length in Intel Hex file"),
                         handle, scan.line);
      // A base record leaves the other base as it is and does not close the current section; only
      // a gap in the data addresses does.
      segment = big_endian(record.data, 2) << 4;
      break;
    case IHEX_SEGMENT_START:
      if (record.count != 4)
        return bad_value(kest_text("%B:%u: bad extended start address length in Intel Hex file"),
                         handle, scan.line);
      handle->entry_address = (big_endian(record.data, 2) << 4) + big_endian(record.data + 2, 2);
      break;
    case IHEX_LINEAR_BASE:
      if (record.count != 2)
        return bad_value(
            kest_text("%B:%u: bad extended linear address record length in Intel Hex file"), handle,
            scan.line);
      linear = big_endian(record.data, 2) << 16;
      break;
    case IHEX_LINEAR_START:
      if (record.count != 4)
        return bad_value(
            kest_text("%B:%u: bad extended linear start address length in Intel Hex file"), handle,
            scan.line);
      handle->entry_address = big_endian(record.data, 4);
      break;
    default:
      kest_get_error_handler()(kest_text("%B:%u: unrecognized ihex type %u in Intel Hex file"),
                               handle, scan.line, unsigned(record.type));
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
}

// ':' and a record header of count, address and a known record type.
const kest_target *ihex_recognize(kest *handle) {
  uint8_t b[9];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  bool ok = b[0] == ':';
  for (int i = 1; ok && i < 9; i++)
    ok = kest_hex_digit_value(b[i]) >= 0;
  // The digit loop has to succeed first, as the two type digits would otherwise be combined from
  // -1 values.
  if (!ok || kest_hex_digit_value(b[7]) * 16 + kest_hex_digit_value(b[8]) > 5) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  int64_t size = kest_file_size(handle);
  if (size < 0) return nullptr;
  const uint8_t *text = kest_view(handle, 0, uint64_t(size));
  if (!text) return nullptr;
  // The scan adds sections and sets the entry address on the handle while it checks the records.
  if (!scan_file(handle, text, uint64_t(size))) return nullptr;
  return &ihex_vec;
}

// The bytes of a section, decoded from its first data record on.
bool ihex_read_section(kest *handle, kest_section *section, uint8_t *bytes) {
  int64_t size = kest_file_size(handle);
  if (size < 0) return false;
  const uint8_t *text = kest_view(handle, 0, uint64_t(size));
  if (!text) return false;
  ihex_scanner scan{handle, text, uint64_t(size), uint64_t(section->file_pos), 1};
  uint32_t filled = 0;
  ihex_line record;
  while (filled < section->size) {
    bool found;
    if (!next_record(scan, &found)) return false;
    if (!found) break;
    if (!read_record(scan, &record)) return false;
    if (record.type == IHEX_END) break;
    // Base records may sit inside a section, for instance where contiguous data crosses a 64 KiB
    // boundary, so other types are skipped.
    if (record.type != IHEX_DATA) continue;
    // scan_file grew the section by whole records, so a record larger than the remaining space
    // means that text and section no longer agree.
    if (record.count > section->size - filled) {
      kest_get_error_handler()(kest_text("%B: bad section length in ihex_read_section"), handle);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    std::memcpy(bytes + filled, record.data, record.count);
    filled += record.count;
  }
  if (filled != section->size) {
    kest_get_error_handler()(kest_text("%B: internal error in ihex_read_section"), handle);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  return true;
}

bool ihex_read_section_contents(kest *handle, kest_section *section, void *buffer, uint64_t offset,
                                uint64_t count) {
  if (count == 0) return true;
  // Testing the offset first keeps the subtraction from wrapping.
  if (offset > section->size || count > section->size - offset) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  // Records can be decoded only in sequence, so even a small range costs a decode of the whole
  // section on each call.
  auto *bytes = static_cast<uint8_t *>(kest_heap_alloc(section->size));
  if (!bytes) return false;
  bool ok = ihex_read_section(handle, section, bytes);
  if (ok) std::memcpy(buffer, bytes + offset, count);
  std::free(bytes);
  return ok;
}

constexpr kest_target make_ihex() {
  kest_target t = kest_image_target("ihex", FAMILY_IHEX, 0, SF_IHEX_SET, ihex_recognize);
  t.write_contents[FORMAT_OBJECT] = ihex_write_contents;
  // Section writes only collect chunks; the text is produced later by the write_contents slot.
  t.write_section_contents = kest_hex_collect_contents;
  t.read_section_contents = ihex_read_section_contents;
  return t;
}

} // namespace

constexpr kest_target ihex_vec = make_ihex();
