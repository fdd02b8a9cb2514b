// Helpers shared by the ELF and relocation unit tests: capturing what the
// object layer reports through its error handler.
#ifndef VEK_TESTS_UNIT_KEST_CAPTURE_H
#define VEK_TESTS_UNIT_KEST_CAPTURE_H

#include <cstdarg>
#include <cstdio>
#include <string>

#include "kest/kest.h"

inline std::string &captured_reports() {
  static std::string text;
  return text;
}

// Formats like the default handler (the "%B" and "%A" arguments come first)
// and keeps one line per report.
inline void capture_handler(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string rewritten;
  for (const char *p = format; *p; p++) {
    if (p[0] == '%' && (p[1] == 'B' || p[1] == 'A')) {
      const char *text =
          p[1] == 'B' ? va_arg(ap, kest *)->file_name : va_arg(ap, kest_section *)->name;
      for (const char *t = text; *t; t++)
        rewritten += *t == '%' ? "%%" : std::string(1, *t);
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      rewritten += "%%";
      p++;
    } else {
      rewritten += *p;
    }
  }
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, rewritten.c_str(), ap);
  va_end(ap);
  std::string &out = captured_reports();
  out += buffer;
  if (out.empty() || out.back() != '\n') out += '\n';
}

struct CaptureErrors {
  kest_error_handler_fn previous;
  CaptureErrors() : previous(kest_set_error_handler(capture_handler)) {
    captured_reports().clear();
  }
  ~CaptureErrors() { kest_set_error_handler(previous); }
  const std::string &text() const { return captured_reports(); }
};

#endif
