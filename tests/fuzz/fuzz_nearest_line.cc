// Asks the source-position lookup of the diagnostics about arbitrary bytes
// read as an object: DWARF 1 and 2-5 information (units, abbreviations,
// line programs, ranges, strings, compressed sections), stabs and the symbol
// table, with the object's relocations applied to its debugging sections.
// The whole input is the object, so that plain compiler output serves as
// seed; the offsets asked about are spread over each section and include
// two taken from the input's last bytes. Every lookup must answer (yes or
// no), never read outside the input; the caches live on the handle and go
// with it.
#include <cstdint>
#include <cstring>

#include "kest/kest.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr int SECTION_LIMIT = 24;
constexpr uint32_t SPREAD = 12;

void ask(kest *handle, kest_section *section, kest_symbol **symbols, uint32_t offset) {
  const char *file = nullptr, *function = nullptr;
  uint32_t line = 0;
  if (handle->target->find_nearest_line(handle, section, symbols, offset, &file, &function,
                                        &line)) {
    // Touch the answer: a string that is not NUL-terminated inside what
    // the handle owns shows up here.
    if (file) (void)std::strlen(file);
    if (function) (void)std::strlen(function);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(fuzz_quiet_handler);
  fuzz_input input{data, size};
  kest *handle = kest_open_read_custom("fuzz.o", "elf32-i386", fuzz_input_open, &input,
                                       fuzz_input_read, nullptr, fuzz_input_stat);
  if (!handle) return 0;
  if (kest_check_format(handle, FORMAT_OBJECT) && handle->target->family == FAMILY_ELF) {
    kest_symbol **symbols = kest_cached_symbol_table(handle);
    uint32_t extra = 0;
    if (size >= 4) std::memcpy(&extra, data + size - 4, 4);
    int count = 0;
    for (kest_section *s = handle->sections; s && count < SECTION_LIMIT; s = s->next, count++) {
      uint32_t span = s->size;
      for (uint32_t i = 0; i <= SPREAD; i++)
        ask(handle, s, symbols, uint32_t(uint64_t(span) * i / SPREAD));
      ask(handle, s, symbols, extra & 0xffff);
      ask(handle, s, symbols, extra);
    }
    // Without a symbol table the debugging sections are read unrelocated.
    if (handle->sections) ask(handle, handle->sections, nullptr, extra >> 16);
  }
  kest_close(handle);
  return 0;
}
