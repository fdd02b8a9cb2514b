// The formatter must survive any format string (a damaged translation, a
// caller's mistake): codes whose arguments are missing or of the wrong type
// print a marker instead of reading memory they were not given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "kest/kest.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = std::fopen("/dev/null", "w");
  std::string format(reinterpret_cast<const char *>(data), size);
  // %F would end the process; every other code is fair game.
  for (size_t i = 0; i + 1 < format.size(); ++i)
    if (format[i] == '%' && format[i + 1] == 'F') format[i + 1] = 'Q';
  config.program_name = "vek";
  config.demangle_names = 1;
  kest_section section{};
  section.name = ".text";
  const msg_arg args[] = {msg_arg(-1),       msg_arg(uint64_t{1} << 40), msg_arg("_Z3fooi"),
                          msg_arg(nullptr),  msg_arg(&section),          msg_arg(uint8_t{7}),
                          msg_arg(""),       msg_arg(nullptr),           msg_arg(0x1234u),
                          msg_arg(&section), msg_arg(nullptr),           msg_arg(int64_t{-9})};
  format_message(sink, format.c_str(), msg_arg_list{args, sizeof args / sizeof args[0]}, true);
  config.link_ok = 1;
  return 0;
}
