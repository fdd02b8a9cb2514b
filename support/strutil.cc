// Small string services.

#include "support/strutil.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "support/alloc.h"

const char *system_error_text(int error_number) {
  // strerror answers "Unknown error N" for numbers it does not know; the
  // known ones are those below the table size that glibc reports through
  // strerrorname_np.
  if (error_number >= 0 && strerrorname_np(error_number)) return std::strerror(error_number);
  static char buffer[40];
  std::snprintf(buffer, sizeof buffer, "undocumented error #%d", error_number);
  return buffer;
}

char *join_strings(const char *first, ...) {
  va_list args;
  size_t length = 0;
  va_start(args, first);
  for (const char *part = first; part; part = va_arg(args, const char *))
    length += std::strlen(part);
  va_end(args);

  char *result = static_cast<char *>(malloc_or_die(length + 1));
  char *end = result;
  va_start(args, first);
  for (const char *part = first; part; part = va_arg(args, const char *)) {
    size_t part_length = std::strlen(part);
    std::memcpy(end, part, part_length);
    end += part_length;
  }
  va_end(args);
  *end = '\0';
  return result;
}
