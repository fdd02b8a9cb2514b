// Tektronix extended hex files: the "tekhex" target vector.
#include "kest/image.h"

namespace {

// '%' and the two-digit record length and the record type.
const kest_target *tekhex_recognize(kest *handle) {
  return kest_recognize_hex_records(handle, '%', &tekhex_vec);
}

} // namespace

constexpr kest_target tekhex_vec =
    kest_image_target("tekhex", FAMILY_TEKHEX, 0x1bf, SF_HEX_SET, tekhex_recognize);
