// Raw memory images: the "binary" target vector.  A file is only read as
// "binary" when that target is named; it then holds one ".data" section of
// the whole file and three symbols named after the file.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "kest/image.h"

namespace {

constexpr uint32_t BINARY_SYMBOL_COUNT = 3;

const kest_target *binary_recognize(kest *handle) {
  if (handle->target_defaulted) {
    kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  int64_t size = kest_file_size(handle);
  if (size < 0) return nullptr;
  if (size > int64_t(UINT32_MAX)) {
    kest_set_error(KERR_TOO_BIG);
    return nullptr;
  }
  kest_section *data =
      kest_make_section_with_flags(handle, ".data", SF_ALLOC | SF_LOAD | SF_DATA | SF_CONTENTS);
  if (!data) return nullptr;
  data->size = uint32_t(size);
  data->file_pos = 0;
  return &binary_vec;
}

int64_t binary_symtab_size_bound(kest *) {
  return (BINARY_SYMBOL_COUNT + 1) * sizeof(kest_symbol *);
}

// "_binary_<file name>_<suffix>", every character of the file name that is
// not a letter or digit replaced by '_'.
const char *symbol_name(kest *handle, const char *suffix) {
  const char *file = handle->file_name ? handle->file_name : "";
  size_t length = std::strlen("_binary_") + std::strlen(file) + 1 + std::strlen(suffix) + 1;
  auto name = static_cast<char *>(kest_alloc(handle, length));
  if (!name) return nullptr;
  std::snprintf(name, length, "_binary_%s_%s", file, suffix);
  for (char *p = name + std::strlen("_binary_"), *end = p + std::strlen(file); p < end; p++)
    if (!isalnum(static_cast<unsigned char>(*p))) *p = '_';
  return name;
}

int64_t binary_read_symbols(kest *handle, kest_symbol **table) {
  kest_section *data = kest_section_by_name(handle, ".data");
  if (!data) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  struct {
    const char *suffix;
    kest_section *section;
    uint32_t value;
  } const made[BINARY_SYMBOL_COUNT] = {
      {"start", data, 0}, {"end", data, data->size}, {"size", &kest_abs_section, data->size}};
  auto symbols =
      static_cast<kest_symbol *>(kest_zalloc2(handle, BINARY_SYMBOL_COUNT, sizeof(kest_symbol)));
  if (!symbols) return -1;
  for (uint32_t i = 0; i < BINARY_SYMBOL_COUNT; i++) {
    symbols[i].owner = handle;
    symbols[i].name = symbol_name(handle, made[i].suffix);
    if (!symbols[i].name) return -1;
    symbols[i].section = made[i].section;
    symbols[i].value = made[i].value;
    symbols[i].flags = SYM_GLOBAL;
    table[i] = &symbols[i];
  }
  table[BINARY_SYMBOL_COUNT] = nullptr;
  return BINARY_SYMBOL_COUNT;
}

// Whether a section takes room in the image.
bool occupies_image(const kest_section *section) {
  return (section->flags & (SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_NEVER_LOAD)) ==
             (SF_ALLOC | SF_LOAD | SF_CONTENTS) &&
         section->size > 0;
}

// The image starts at the lowest load address of the sections it holds;
// every section lies at its distance from there.  The positions are fixed
// by the first write, when the layout is complete.
void place_sections(kest *handle) {
  bool found = false;
  uint32_t lowest = 0;
  for (const kest_section *s = handle->sections; s; s = s->next)
    if (occupies_image(s) && (!found || s->load_address < lowest)) {
      lowest = s->load_address;
      found = true;
    }
  for (kest_section *s = handle->sections; s; s = s->next)
    s->file_pos = int64_t(s->load_address) - int64_t(lowest);
}

bool binary_write_section_contents(kest *handle, kest_section *section, const void *data,
                                   uint64_t offset, uint64_t count) {
  // Any write, even an empty one, begins the output: place first.
  if (!handle->output_begun) place_sections(handle);
  if (count == 0) return true;
  // Only loaded sections have a place in a memory image.
  if ((section->flags & (SF_ALLOC | SF_LOAD)) != (SF_ALLOC | SF_LOAD) ||
      (section->flags & SF_NEVER_LOAD) || section->file_pos < 0)
    return true;
  return _kest_generic_write_section_contents(handle, section, data, offset, count);
}

constexpr kest_target make_binary() {
  kest_target t =
      kest_image_target("binary", FAMILY_UNKNOWN, FILE_EXECUTABLE, SF_RAW_SET, binary_recognize);
  t.symtab_size_bound = binary_symtab_size_bound;
  t.read_symbols = binary_read_symbols;
  t.write_section_contents = binary_write_section_contents;
  t.write_contents[FORMAT_OBJECT] = kest_slot_true;
  return t;
}

} // namespace

constexpr kest_target binary_vec = make_binary();
