// Verilog memory images: the "verilog" target vector, which can only be
// written.
#include "kest/image.h"

constexpr kest_target verilog_vec = kest_image_target("verilog", FAMILY_VERILOG, 0x1bf, SF_HEX_SET);
