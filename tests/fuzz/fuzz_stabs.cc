// The stabs editor must survive any .stab/.stabstr pair: partial entries,
// string offsets anywhere, headers with any value, N_BINCL/N_EINCL in any
// order.  The input is split into up to four objects, each a .stab and a
// .stabstr; every object is linked, entries are dropped as if some
// functions were removed, and everything is written and every offset
// translated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/stabs.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

bool discard_write(kest *, kest_section *, const void *, uint64_t, uint64_t) {
  return true;
}

const kest_target fuzz_stabs_target = [] {
  kest_target t = kest_filler_target();
  t.name = "fuzz-stabs";
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  t.write_section_contents = discard_write;
  return t;
}();

// Every offset whose value field hashes to an odd number counts as removed.
bool removed(uint32_t offset, void *seed) {
  uint32_t h = (offset + *static_cast<uint32_t *>(seed)) * 2654435761u;
  return (h >> 16) & 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kest_set_error_handler(fuzz_quiet_handler);
  kest template_handle{};
  template_handle.target = &fuzz_stabs_target;
  kest *handle = kest_create("fuzz.o", &template_handle);
  if (!handle) return 0;
  handle->direction = DIR_WRITE;
  kest_section *out = kest_make_section_with_flags(handle, ".stab", SF_CONTENTS);
  out->size = 0x10000;

  // Objects: a 2-byte .stab size and a 2-byte .stabstr size, then the bytes.
  std::vector<std::string> buffers;
  buffers.reserve(8);
  std::vector<kest_section *> stabs;
  stabs_link_info *info = nullptr;
  size_t at = 0;
  bool ok = true;
  for (int object = 0; object < 4 && ok && at + 4 <= size; object++) {
    size_t stab_size = data[at] | data[at + 1] << 8;
    size_t str_size = data[at + 2] | data[at + 3] << 8;
    at += 4;
    if (stab_size > size - at) stab_size = size - at;
    if (str_size > size - at - stab_size) str_size = size - at - stab_size;
    kest_section *pair[2];
    for (int i = 0; i < 2; i++) {
      size_t n = i ? str_size : stab_size;
      buffers.emplace_back(reinterpret_cast<const char *>(data + at), n);
      at += n;
      pair[i] = kest_make_section_anyway_with_flags(handle, i ? ".stabstr" : ".stab",
                                                    SF_CONTENTS | SF_IN_MEMORY | SF_DEBUG);
      pair[i]->contents = reinterpret_cast<uint8_t *>(buffers.back().data());
      pair[i]->size = (uint32_t)n;
      pair[i]->output_section = out;
    }
    void *secinfo = nullptr;
    uint32_t string_offset = 0;
    ok = stabs_link_section(handle, &info, pair[0], pair[1], &secinfo, &string_offset);
    if (secinfo) {
      pair[0]->section_info = secinfo;
      pair[0]->info_kind = SEC_INFO_STABS;
      stabs.push_back(pair[0]);
    }
  }
  if (ok) {
    uint32_t seed = (uint32_t)size;
    for (kest_section *s : stabs)
      stabs_discard_entries(handle, s, s->section_info, removed, &seed);
    for (kest_section *s : stabs) {
      std::string raw(reinterpret_cast<const char *>(s->contents), s->raw_size);
      stabs_write_section(handle, info, s, s->section_info,
                          reinterpret_cast<uint8_t *>(raw.data()));
      for (uint32_t offset = 0; offset <= s->raw_size + 12; offset += 4)
        stabs_section_offset(s, offset);
    }
    if (info && info->merged_string_section) info->merged_string_section->output_section = out;
    stabs_write_strings(handle, info);
  } else {
    stabs_free_link_info(info);
  }
  kest_close_all_done(handle);
  return 0;
}
