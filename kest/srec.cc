// Motorola S-record files: the "srec" and "symbolsrec" target vectors.
#include <cctype>

#include "kest/kest.h"
#include "kest/linker.h"

namespace {

// 'S' and three hexadecimal digits.
const kest_target *srec_recognize(kest *handle) {
  uint8_t b[4];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  if (b[0] != 'S' || !isxdigit(b[1]) || !isxdigit(b[2]) || !isxdigit(b[3])) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return &srec_vec;
}

// The symbol listing: a module line starting with two dollar signs.
const kest_target *symbolsrec_recognize(kest *handle) {
  uint8_t b[2];
  if (!_kest_recognize_read(handle, b, sizeof b)) return nullptr;
  if (b[0] != '$' || b[1] != '$') {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  return &symbolsrec_vec;
}

constexpr kest_target make_srec(const char *name, const kest_target *(*recognize)(kest *)) {
  kest_target t = kest_filler_target();
  kest_generic_link_fill_slots(t);
  t.name = name;
  t.family = FAMILY_SREC;
  t.data_byte_order = ORDER_UNKNOWN;
  t.header_byte_order = ORDER_UNKNOWN;
  t.allowed_file_flags = 0x1bf;
  t.allowed_section_flags = SF_HEX_SET;
  t.archive_name_pad = ' ';
  t.archive_name_max = 16;
  t.recognize[FORMAT_OBJECT] = recognize;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

} // namespace

constexpr kest_target srec_vec = make_srec("srec", srec_recognize);
constexpr kest_target symbolsrec_vec = make_srec("symbolsrec", symbolsrec_recognize);
