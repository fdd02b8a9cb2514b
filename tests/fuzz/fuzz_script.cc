// Fuzzes the script scanner and grammar.  The first byte chooses what the
// text is read as (linker script, MRI script, version script, dynamic list,
// --defsym expression); the rest is the text.  Fatal messages end the run of
// one input through an exit hook that unwinds back here instead of exiting.
// The reset and release functions free what the previous input left behind
// (its statement tree, scanned texts, and records a fatal error left
// half-built), so the target runs with leak detection on.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/alloc.h"
#include "vek/mri.h"
#include "vek/vekfile.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekver.h"

namespace {

struct fatal_message {};

bool hook_armed;

void unwind_instead_of_exit() {
  hook_armed = false;
  throw fatal_message();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  // INCLUDE of a device or a process file would read without end; such
  // inputs say nothing about the parser.
  if (text.find("/dev/") != std::string::npos || text.find("/proc/") != std::string::npos) return 0;
  int mode = data[0] % 5 + 1;
  if (!hook_armed) {
    register_exit_hook(unwind_instead_of_exit);
    hook_armed = true;
  }
  config.program_name = "fuzz_script";
  lang_init();
  reset_version_state();
  reset_search_state();
  reset_scanner();
  script_is_assumed = false;
  config.parser_mode = mode;
  config.parsing_defsym = mode == PARSE_DEFSYM;
  config.lex_string = text.c_str();
  try {
    redirect_to_string(text.c_str());
    parse_script();
  } catch (const fatal_message &) {
  }
  config.parsing_defsym = 0;
  config.lex_string = nullptr;
  // Everything this input built goes before the input ends: memory stays
  // flat, and the fuzzer, seeing as many frees as allocations, keeps
  // checking every input for leaks.
  reset_scanner();
  reset_version_state();
  mri_forget();
  lang_release();
  release_token_texts();
  return 0;
}
