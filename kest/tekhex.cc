// Tektronix extended hex files: the "tekhex" target vector.
//
// Written data is kept in blocks of 8192 bytes with a flag per byte, so
// that only the 32-byte groups that hold written bytes become data
// records.  Sections and symbols follow as records of their own.
#include <cstring>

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

// '%' and the two-digit record length and the record type.
const kest_target *tekhex_recognize(kest *handle) {
  return kest_recognize_hex_records(handle, '%', &tekhex_vec);
}

// Starts from the common image vector and replaces only the two write routines: one collects
// section contents in blocks, the other turns them into records.
constexpr kest_target make_tekhex() {
  kest_target t = kest_image_target("tekhex", FAMILY_TEKHEX, 0x1bf, SF_HEX_SET, tekhex_recognize);
  t.write_contents[FORMAT_OBJECT] = tekhex_write_object_contents;
  t.write_section_contents = tekhex_write_section_contents;
  return t;
}

} // namespace

constexpr kest_target tekhex_vec = make_tekhex();
