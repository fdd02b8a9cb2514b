// Prints the target each file is recognised as, or why it is not:
//   kest_recognize [-d DEFAULT] [-t TARGET] [-k object|archive] [-s] FILE...
// One line per file: "FILE: TARGET" or "FILE: MESSAGE", and for an
// ambiguous file the candidate names after the message.  -d makes DEFAULT
// the default target (which wins ties) before the files are opened.  With -s each
// section of a recognised file is reported through the error handler as
// "%B: %A", which shows how diagnostics name files and sections.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

int main(int argc, char **argv) {
  const char *target_name = nullptr;
  kest_format kind = FORMAT_OBJECT;
  bool list_sections = false;
  int status = 0;
  kest_set_program_name("kest_recognize");
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      target_name = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "-d") == 0 && i + 1 < argc) {
      if (!kest_set_default_target(argv[++i])) {
        std::printf("%s: %s\n", argv[i], kest_error_message(KERR_INVALID_TARGET));
        return 1;
      }
      continue;
    }
    if (std::strcmp(argv[i], "-s") == 0) {
      list_sections = true;
      continue;
    }
    if (std::strcmp(argv[i], "-k") == 0 && i + 1 < argc) {
      kind = std::strcmp(argv[++i], "archive") == 0 ? FORMAT_ARCHIVE : FORMAT_OBJECT;
      continue;
    }
    kest *handle = kest_open_read(argv[i], target_name);
    if (!handle) {
      std::printf("%s: %s\n", argv[i], kest_error_message(kest_get_error()));
      status = 1;
      continue;
    }
    const char **names = nullptr;
    if (kest_check_format_matches(handle, kind, &names)) {
      std::printf("%s: %s\n", argv[i], handle->target->name);
      std::fflush(stdout);
      for (kest_section *s = handle->sections; list_sections && s; s = s->next)
        kest_get_error_handler()("%B: %A", handle, s);
    } else {
      std::printf("%s: %s", argv[i], kest_error_message(kest_get_error()));
      for (const char **n = names; n && *n; n++)
        std::printf(" %s", *n);
      std::printf("\n");
      std::free(names);
      status = 1;
    }
    kest_close(handle);
  }
  return status;
}
