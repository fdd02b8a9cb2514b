// Intel hex files: the "ihex" target vector.
#include <cctype>

#include "kest/kest.h"
#include "kest/linker.h"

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

constexpr kest_target make_ihex() {
  kest_target t = kest_filler_target();
  kest_generic_link_fill_slots(t);
  t.name = "ihex";
  t.family = FAMILY_IHEX;
  t.data_byte_order = ORDER_UNKNOWN;
  t.header_byte_order = ORDER_UNKNOWN;
  t.allowed_file_flags = 0;
  t.allowed_section_flags = SF_IHEX_SET;
  t.archive_name_pad = ' ';
  t.archive_name_max = 16;
  t.recognize[FORMAT_OBJECT] = ihex_recognize;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

} // namespace

constexpr kest_target ihex_vec = make_ihex();
