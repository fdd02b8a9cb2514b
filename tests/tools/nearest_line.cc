// Asks a file's format for the source position of section offsets, as the
// diagnostics do:
//   nearest_line FILE SECTION OFFSET...   one line per offset:
//       "SECTION+0xOFFSET: FILE:LINE FUNCTION" ("-" for what is unknown)
//       or "SECTION+0xOFFSET: no answer"
//   nearest_line -all FILE...             every byte offset of every code
//       section of each file; one line per file: "FILE: N of M answered"
// Reports of the object layer go to standard error.  The exit status is 1
// when a file cannot be opened or recognised.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

namespace {

kest *open_object(const char *name) {
  kest *handle = kest_open_read(name, nullptr);
  if (!handle || !kest_check_format(handle, FORMAT_OBJECT)) {
    std::printf("%s: %s\n", name, kest_error_message(kest_get_error()));
    if (handle) kest_close(handle);
    return nullptr;
  }
  return handle;
}

bool ask(kest *handle, kest_section *section, kest_symbol **symbols, uint32_t offset,
         const char **file, const char **function, uint32_t *line) {
  *file = *function = nullptr;
  *line = 0;
  return handle->target->find_nearest_line(handle, section, symbols, offset, file, function, line);
}

int query_all(int count, char **names) {
  int status = 0;
  for (int i = 0; i < count; i++) {
    kest *handle = open_object(names[i]);
    if (!handle) {
      status = 1;
      continue;
    }
    kest_symbol **symbols = kest_cached_symbol_table(handle);
    uint32_t asked = 0, answered = 0;
    for (kest_section *s = handle->sections; s; s = s->next) {
      if (!(s->flags & SF_CODE)) continue;
      for (uint32_t offset = 0; offset <= s->size; offset++) {
        const char *file, *function;
        uint32_t line;
        asked++;
        if (ask(handle, s, symbols, offset, &file, &function, &line)) answered++;
      }
    }
    std::printf("%s: %u of %u answered\n", names[i], answered, asked);
    kest_close(handle);
  }
  return status;
}

} // namespace

int main(int argc, char **argv) {
  kest_set_program_name("nearest_line");
  if (argc >= 2 && std::strcmp(argv[1], "-all") == 0) return query_all(argc - 2, argv + 2);
  if (argc < 4) {
    std::fprintf(stderr, "usage: nearest_line FILE SECTION OFFSET... | -all FILE...\n");
    return 2;
  }
  kest *handle = open_object(argv[1]);
  if (!handle) return 1;
  kest_section *section = kest_section_by_name(handle, argv[2]);
  if (!section) {
    std::printf("%s: no section %s\n", argv[1], argv[2]);
    return 1;
  }
  kest_symbol **symbols = kest_cached_symbol_table(handle);
  for (int i = 3; i < argc; i++) {
    uint32_t offset = (uint32_t)std::strtoul(argv[i], nullptr, 0);
    const char *file, *function;
    uint32_t line;
    if (ask(handle, section, symbols, offset, &file, &function, &line))
      std::printf("%s+0x%x: %s:%u %s\n", argv[2], offset, file ? file : "-", line,
                  function ? function : "-");
    else
      std::printf("%s+0x%x: no answer\n", argv[2], offset);
  }
  kest_close(handle);
  return 0;
}
