// Intel hex files: the "ihex" target vector.
#include <cctype>

#include "kest/image.h"

namespace {

unsigned hex_value(uint8_t c) {
  return isdigit(c) ? unsigned(c - '0') : unsigned(toupper(c) - 'A' + 10);
}

// ':' and a record header of count, address and a known record type.
const kest_target *ihex_recognize(kest *handle) {
  uint8_t b[9];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  bool ok = b[0] == ':';
  for (int i = 1; ok && i < 9; i++)
    ok = isxdigit(b[i]);
  if (!ok || hex_value(b[7]) * 16 + hex_value(b[8]) > 5) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return &ihex_vec;
}

} // namespace

constexpr kest_target ihex_vec =
    kest_image_target("ihex", FAMILY_IHEX, 0, SF_IHEX_SET, ihex_recognize);
