// What the target vectors of memory-image files (raw binary and the hex
// record formats) share: they hold no relocations of their own, link
// through the generic linker and differ in name, family, the flags they
// allow, how a file is recognized and how the image is written at close.
//
// The hex writers collect every write to an allocated, loaded section as a
// chunk (a private copy of the bytes at the section's load address plus
// the offset), kept sorted by address, and produce the text when the output
// is closed.  The record encoders are exposed so that their layout and
// checksums can be checked on their own.
#ifndef VEK_KEST_IMAGE_H
#define VEK_KEST_IMAGE_H

#include <cctype>
#include <cstddef>
#include <cstdint>

#include "kest/kest.h"
#include "kest/linker.h"
#include "support/msgcat.h"

// A memory-image vector; with no recognizer the format can only be written.
constexpr kest_target kest_image_target(const char *name, kest_family family, uint32_t file_flags,
                                        uint32_t section_flags,
                                        const kest_target *(*recognize)(kest *) = nullptr) {
  kest_target t = kest_filler_target();
  kest_generic_link_fill_slots(t);
  t.name = name;
  t.family = family;
  t.data_byte_order = ORDER_UNKNOWN;
  t.header_byte_order = ORDER_UNKNOWN;
  t.allowed_file_flags = file_flags;
  t.allowed_section_flags = section_flags;
  t.archive_name_pad = ' ';
  t.archive_name_max = 16;
  if (recognize) t.recognize[FORMAT_OBJECT] = recognize;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

// Recognizes a file whose first record starts with `lead` and three
// hexadecimal digits.
inline const kest_target *kest_recognize_hex_records(kest *handle, uint8_t lead,
                                                     const kest_target *target) {
  uint8_t b[4];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  if (b[0] != lead || !isxdigit(b[1]) || !isxdigit(b[2]) || !isxdigit(b[3])) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return target;
}

// ---------------------------------------------------------------------------
// Chunks of written data.

struct hex_chunk {
  hex_chunk *next;
  uint8_t *data; // a private copy
  uint32_t address;
  uint32_t size;
};

// The private data of an output handle of a hex format.
struct hex_image {
  hex_chunk *head;
  hex_chunk *tail;
  uint32_t srec_type; // S-record data type: 1, 2 or 3
};

// The handle's image, made on first use; none with KERR_NO_MEMORY.
hex_image *kest_hex_image(kest *handle);

// The set_section_contents slot of the hex formats: keeps a copy of the
// bytes as a chunk at the section's load address plus `offset`.  Writes to
// sections that are not allocated and loaded, and empty writes, are
// accepted and ignored.
bool kest_hex_collect_contents(kest *handle, kest_section *section, const void *data,
                               uint64_t offset, uint64_t count);

// Writes `count` bytes at the current position; a short write fails with
// the I/O error.
bool kest_image_write(kest *handle, const void *text, size_t count);

// Gathers the text of an image into large writes.  After a failed write
// every further call fails.
struct hex_text_writer {
  kest *handle;
  size_t used = 0;
  bool ok = true;
  char buffer[1 << 15];

  explicit hex_text_writer(kest *output) : handle(output) {}
  bool put(const char *text, size_t count);
  bool flush();
};

extern const char kest_hex_digits[]; // "0123456789ABCDEF"

// Two upper-case hex digits of `byte` at `out`.
inline char *kest_put_hex_byte(char *out, uint8_t byte) {
  out[0] = kest_hex_digits[byte >> 4];
  out[1] = kest_hex_digits[byte & 15];
  return out + 2;
}

// The value of a hexadecimal digit, or -1.
inline int kest_hex_digit_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The character of an unexpected-character message: itself when printable,
// else a backslash and three octal digits.  `out` holds at least 5 bytes.
void kest_describe_character(uint8_t c, char *out);

// A scan over a hex file's text, shared by the readers. `line` counts line
// breaks for messages; `unexpected_format` ("%B:%d: ... `%s' ...") names a
// character no record can hold, in the format's own words.
struct hex_text_scanner {
  kest *handle;
  const uint8_t *text;
  uint64_t size;
  uint64_t at;
  int line;
  const char *unexpected_format;

  bool at_end() const { return at >= size; }
  // Reports the character at `where`; always false.
  bool unexpected(uint64_t where);
  // Two hex digits as one byte.
  bool byte(uint8_t *value);
};

// The symbols a hex reader found, as the input handle's private data, and
// the symbol-table slots that hand them out.
struct hex_symbols {
  kest_symbol **table;
  uint32_t count;
};
int64_t kest_hex_symtab_size_bound(kest *handle);
int64_t kest_hex_read_symbols(kest *handle, kest_symbol **table);

// ---------------------------------------------------------------------------
// Motorola S-records.

// The longest record: "S", type, count, 8 address digits, 255 bytes of
// data, checksum and "\r\n" fit in this many characters.
constexpr size_t SREC_RECORD_MAX = 2 + 2 + 2 * 255 + 2 + 1;
// Data bytes per record (0 counts as 1; lowered to 253 minus the data
// type), and whether every record uses four address bytes.
extern uint32_t kest_srec_max_data_bytes;
extern bool kest_srec_force_s3;

// Formats one record into `out` (SREC_RECORD_MAX bytes) and answers its
// length: "S", the type digit, the count, the address in 4, 6 or 8 digits
// by type, the data, the ones' complement checksum and "\r\n".
size_t srec_record(char *out, uint32_t type, uint32_t address, const uint8_t *data, uint32_t count);
// The data type that a chunk ending at `end` (address + size) asks for,
// given the type so far.
uint32_t srec_data_type(uint32_t type_so_far, uint64_t end);
// The data bytes per record for data type `type`.
uint32_t srec_record_data_bytes(uint32_t type);

// ---------------------------------------------------------------------------
// Intel hex.

constexpr size_t IHEX_RECORD_MAX = 1 + 2 + 4 + 2 + 2 * 255 + 2 + 2;

// Formats one record (count data bytes) into `out` (IHEX_RECORD_MAX bytes)
// and answers its length: ":", count, address, type, data, the two's
// complement checksum and "\r\n".
size_t ihex_record(char *out, uint32_t count, uint32_t address, uint32_t type, const uint8_t *data);

// ---------------------------------------------------------------------------
// Tektronix extended hex.

constexpr size_t TEKHEX_BODY_MAX = 250;
constexpr size_t TEKHEX_RECORD_MAX = 6 + TEKHEX_BODY_MAX + 1;

// Formats one record into `out` (TEKHEX_RECORD_MAX bytes) and answers its
// length: "%", length, type, checksum, body, "\n".
size_t tekhex_record(char *out, char type, const char *body, size_t body_length);
// A tekhex number (length digit and hex digits) at `out`; answers the end.
char *tekhex_number(char *out, uint32_t value);
// A tekhex name (length digit and at most 16 characters) at `out`.
char *tekhex_name(char *out, const char *name);

#endif
