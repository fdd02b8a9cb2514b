// Tektronix extended hex files: the "tekhex" target vector.
#include <cctype>

#include "kest/kest.h"
#include "kest/linker.h"

namespace {

// '%' and the two-digit record length and the record type.
const kest_target *tekhex_recognize(kest *handle) {
  uint8_t b[4];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  if (b[0] != '%' || !isxdigit(b[1]) || !isxdigit(b[2]) || !isxdigit(b[3])) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return &tekhex_vec;
}

constexpr kest_target make_tekhex() {
  kest_target t = kest_filler_target();
  kest_generic_link_fill_slots(t);
  t.name = "tekhex";
  t.family = FAMILY_TEKHEX;
  t.data_byte_order = ORDER_UNKNOWN;
  t.header_byte_order = ORDER_UNKNOWN;
  t.allowed_file_flags = 0x1bf;
  t.allowed_section_flags = SF_HEX_SET;
  t.archive_name_pad = ' ';
  t.archive_name_max = 16;
  t.recognize[FORMAT_OBJECT] = tekhex_recognize;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

} // namespace

constexpr kest_target tekhex_vec = make_tekhex();
