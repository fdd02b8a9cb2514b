// Chunk collection and text output shared by the hex image formats.
#include "kest/image.h"

#include <cstdio>
#include <cstring>

// Stores section writes as an address-sorted chunk list and carries hex text out through a buffer
// and in through a scanner. The chunk list hangs off the handle's format_data, where a format's
// writer picks it up once the writes are done. Failures in the text writer are sticky, so a caller
// may issue many puts and check only the final flush, which it must call to push out the
// remainder.
const char kest_hex_digits[] = "0123456789ABCDEF";

hex_image *kest_hex_image(kest *handle) {
  // Zeroed memory is an empty list, so an output without section writes still has a usable image.
  if (!handle->format_data) handle->format_data = kest_zalloc(handle, sizeof(hex_image));
  return static_cast<hex_image *>(handle->format_data);
}

bool kest_hex_collect_contents(kest *handle, kest_section *section, const void *data,
                               uint64_t offset, uint64_t count) {
  if (count == 0 || (section->flags & (SF_ALLOC | SF_LOAD)) != (SF_ALLOC | SF_LOAD)) return true;
  hex_image *image = kest_hex_image(handle);
  if (!image) return false;
  auto *chunk = static_cast<hex_chunk *>(kest_alloc(handle, sizeof(hex_chunk)));
  auto *copy = static_cast<uint8_t *>(kest_alloc(handle, count));
  if (!chunk || !copy) return false;
  std::memcpy(copy, data, count);
  chunk->data = copy;
  chunk->address = uint32_t(section->load_address + offset);
  chunk->size = uint32_t(count);
  chunk->next = nullptr;
  // Summed in 64 bits so that an end beyond 4 GiB does not wrap.
  uint64_t end = uint64_t(section->load_address) + offset + count;
  image->srec_type = srec_data_type(image->srec_type, end);

  // Writes come mostly in rising order: appending is the common case.
  if (!image->tail || chunk->address >= image->tail->address) {
    if (image->tail)
      image->tail->next = chunk;
    else
      image->head = chunk;
    image->tail = chunk;
    return true;
  }
  hex_chunk **slot = &image->head;
  // The tail's address is above the new one here, so the loop stops at the tail at the latest and
  // needs no null test. The tail therefore stays the same.
  while ((*slot)->address < chunk->address)
    slot = &(*slot)->next;
  chunk->next = *slot;
  *slot = chunk;
  return true;
}

bool kest_image_write(kest *handle, const void *text, size_t count) {
  return kest_write(text, int64_t(count), handle) == int64_t(count);
}

bool hex_text_writer::put(const char *text, size_t count) {
  if (!ok) return false;
  // Buffered text goes out first, which keeps the order right when an oversized piece is then
  // written directly.
  if (used + count > sizeof buffer && !flush()) return false;
  if (count > sizeof buffer) return ok = kest_image_write(handle, text, count);
  std::memcpy(buffer + used, text, count);
  used += count;
  return true;
}

bool hex_text_writer::flush() {
  if (!ok) return false;
  if (used) ok = kest_image_write(handle, buffer, used);
  used = 0;
  return ok;
}

void kest_describe_character(uint8_t c, char *out) {
  if (isprint(c))
    std::snprintf(out, 5, "%c", c);
  else
    std::snprintf(out, 5, "\\%03o", unsigned(c));
}

bool hex_text_scanner::unexpected(uint64_t where) {
  char shown[5];
  kest_describe_character(text[where], shown);
  kest_get_error_handler()(unexpected_format, handle, line, shown);
  kest_set_error(KERR_BAD_VALUE);
  return false;
}

bool hex_text_scanner::byte(uint8_t *value) {
  // Relies on `at` not exceeding `size`, since the unsigned difference would wrap.
  if (size - at < 2) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  int high = kest_hex_digit_value(text[at]);
  if (high < 0) return unexpected(at);
  int low = kest_hex_digit_value(text[at + 1]);
  if (low < 0) return unexpected(at + 1);
  *value = uint8_t(high * 16 + low);
  at += 2;
  return true;
}

int64_t kest_hex_symtab_size_bound(kest *handle) {
  auto *symbols = static_cast<hex_symbols *>(handle->format_data);
  uint32_t count = symbols && handle->direction != DIR_WRITE ? symbols->count : 0;
  return int64_t(count + 1) * int64_t(sizeof(kest_symbol *));
}

int64_t kest_hex_read_symbols(kest *handle, kest_symbol **table) {
  auto *symbols = static_cast<hex_symbols *>(handle->format_data);
  uint32_t n = 0;
  if (symbols && handle->direction != DIR_WRITE)
    for (; n < symbols->count; n++)
      table[n] = symbols->table[n];
  table[n] = nullptr;
  return n;
}
