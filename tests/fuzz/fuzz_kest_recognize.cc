// Feeds arbitrary bytes to format recognition, as an object and then as an
// archive, through caller-supplied I/O; a recognised object also has every
// section's contents and its symbol table read.  Nothing may crash or read
// out of bounds, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/kest.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

void read_everything(kest *handle) {
  std::vector<uint8_t> buffer;
  for (kest_section *s = handle->sections; s; s = s->next) {
    uint32_t size = s->raw_size ? s->raw_size : s->size;
    if (size > (1u << 24)) continue;
    buffer.resize(size);
    kest_get_section_contents(handle, s, buffer.data(), 0, size);
  }
  int64_t bound = handle->target->symtab_size_bound(handle);
  if (bound > 0 && bound < (1 << 26)) {
    std::vector<kest_symbol *> table(size_t(bound) / sizeof(kest_symbol *) + 1);
    int64_t count = handle->target->read_symbols(handle, table.data());
    for (int64_t i = 0; i < count; i++)
      kest_symbol_class(table[size_t(i)]);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(fuzz_quiet_handler);
  for (kest_format kind : {FORMAT_OBJECT, FORMAT_ARCHIVE}) {
    fuzz_input s{data, size};
    kest *handle = kest_open_read_custom("fuzz.o", nullptr, fuzz_input_open, &s, fuzz_input_read,
                                         nullptr, fuzz_input_stat);
    if (!handle) return 0;
    if (kest_check_format(handle, kind) && kind == FORMAT_OBJECT) read_everything(handle);
    kest_close(handle);
  }
  return 0;
}
