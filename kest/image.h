// What the target vectors of memory-image files (raw binary and the hex
// record formats) share: they hold no symbols or relocations of their own,
// link through the generic linker and differ only in name, family, the flags
// they allow and how a file is recognized.
#ifndef VEK_KEST_IMAGE_H
#define VEK_KEST_IMAGE_H

#include <cctype>

#include "kest/kest.h"
#include "kest/linker.h"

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

#endif
