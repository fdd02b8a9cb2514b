// Verilog memory images: the "verilog" target vector, which can only be
// written.  Each chunk is an "@address" line followed by lines of at most
// sixteen bytes.
#include <cstdio>

#include "kest/image.h"

namespace {

constexpr uint32_t VERILOG_LINE_BYTES = 16;

bool verilog_write_contents(kest *handle) {
  hex_image *image = kest_hex_image(handle);
  if (!image) return false;
  hex_text_writer out(handle);
  for (const hex_chunk *chunk = image->head; chunk; chunk = chunk->next) {
    char line[3 * VERILOG_LINE_BYTES + 16];
    char *p = line;
    *p++ = '@';
    for (int shift = 28; shift >= 0; shift -= 4)
      *p++ = kest_hex_digits[(chunk->address >> shift) & 15];
    *p++ = '\r';
    *p++ = '\n';
    out.put(line, size_t(p - line));
    for (uint32_t done = 0; done < chunk->size; done += VERILOG_LINE_BYTES) {
      uint32_t count =
          chunk->size - done < VERILOG_LINE_BYTES ? chunk->size - done : VERILOG_LINE_BYTES;
      p = line;
      for (uint32_t i = 0; i < count; i++) {
        p = kest_put_hex_byte(p, chunk->data[done + i]);
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
      out.put(line, size_t(p - line));
    }
  }
  return out.flush();
}

constexpr kest_target make_verilog() {
  kest_target t = kest_image_target("verilog", FAMILY_VERILOG, 0x1bf, SF_HEX_SET);
  t.write_contents[FORMAT_OBJECT] = verilog_write_contents;
  t.write_section_contents = kest_hex_collect_contents;
  return t;
}

} // namespace

constexpr kest_target verilog_vec = make_verilog();
