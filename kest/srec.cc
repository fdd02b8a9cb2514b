// Motorola S-record files: the "srec" and "symbolsrec" target vectors.
#include "kest/image.h"

namespace {

// 'S' and three hexadecimal digits.
const kest_target *srec_recognize(kest *handle) {
  return kest_recognize_hex_records(handle, 'S', &srec_vec);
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

} // namespace

constexpr kest_target srec_vec =
    kest_image_target("srec", FAMILY_SREC, 0x1bf, SF_HEX_SET, srec_recognize);
constexpr kest_target symbolsrec_vec =
    kest_image_target("symbolsrec", FAMILY_SREC, 0x1bf, SF_HEX_SET, symbolsrec_recognize);
