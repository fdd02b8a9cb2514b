// Response-file word splitting must accept any text: every word it answers
// is a NUL-terminated string no longer than the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  char **words = split_words(text.c_str());
  if (!words) std::abort();
  for (char **w = words; *w; ++w)
    if (std::strlen(*w) > text.size()) std::abort();
  free_words(words);
  return 0;
}
