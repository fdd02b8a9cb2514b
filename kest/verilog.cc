// Verilog memory images: the "verilog" target vector, which can only be
// written.
#include "kest/kest.h"
#include "kest/linker.h"

namespace {

constexpr kest_target make_verilog() {
  kest_target t = kest_filler_target();
  kest_generic_link_fill_slots(t);
  t.name = "verilog";
  t.family = FAMILY_VERILOG;
  t.data_byte_order = ORDER_UNKNOWN;
  t.header_byte_order = ORDER_UNKNOWN;
  t.allowed_file_flags = 0x1bf;
  t.allowed_section_flags = SF_HEX_SET;
  t.archive_name_pad = ' ';
  t.archive_name_max = 16;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

} // namespace

constexpr kest_target verilog_vec = make_verilog();
