// The options that this host's compiler drivers and build systems pass
// beyond the classic table: static PIE, compressed debugging sections,
// option-state stacks, lazy objects, exported-symbol patterns and the like.
// They share the parsing passes of the classic table, so each of them is
// accepted with one or two dashes like every other long option.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/threads.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekopts.h"

std::vector<const char *> required_symbols;

namespace {

enum extra_option_code : int {
  OPT_NO_DYNAMIC_LINKER = 300, // above the classic codes, below the emulation's
  OPT_COMPRESS_DEBUG_SECTIONS,
  OPT_PUSH_STATE,
  OPT_POP_STATE,
  OPT_REQUIRE_DEFINED,
  OPT_EXPORT_DYNAMIC_SYMBOL,
  OPT_EXPORT_DYNAMIC_SYMBOL_LIST,
  OPT_UNDEFINED_VERSION,
  OPT_BNO_SYMBOLIC,
  OPT_NO_EH_FRAME_HDR,
  OPT_START_LIB,
  OPT_END_LIB,
  OPT_DEPENDENCY_FILE,
  OPT_IMAGE_BASE,
  OPT_THREADS,
  OPT_NO_THREADS,
  OPT_THREAD_COUNT,
};

// The position-dependent settings that --push-state saves.
struct saved_option_state {
  int search_shared_libs;
  int needed_only_if_used;
  int include_whole_archives;
  int copy_needed_entries;
};

std::vector<saved_option_state> option_state_stack;

// --export-dynamic-symbol patterns and --export-dynamic-symbol-list files,
// decided on once every option is known.
struct exported_symbol_request {
  bool is_file;
  const char *text;
};
std::vector<exported_symbol_request> exported_symbol_requests;

bool lazy_run_open;

// A thread count: a whole number of at least 1.
uint32_t parse_thread_count(const char *text) {
  char *end;
  errno = 0;
  unsigned long count = std::strtoul(text, &end, 10);
  if (end == text || *end || errno || count == 0 || count > 1024)
    report_error(vek_text("%P%F: invalid thread count `%s'\n"), text);
  return static_cast<uint32_t>(count);
}

} // namespace

#define HELP_INDENT "\n                                "
#define ROW_DASHES(long_name, kind, code, arg, help, dash)                                         \
  option_descriptor {                                                                              \
    long_name, kind, code, 0, arg, help, dash                                                      \
  }
#define ROW(long_name, kind, code, arg, help) ROW_DASHES(long_name, kind, code, arg, help, DASH_TWO)

const option_descriptor extra_option_table[extra_option_table_size] = {
    ROW("no-dynamic-linker", ARG_NONE, OPT_NO_DYNAMIC_LINKER, nullptr,
        "Do not request a dynamic linker (static PIE)"),
    ROW("compress-debug-sections", ARG_REQUIRED, OPT_COMPRESS_DEBUG_SECTIONS, "none|zlib",
        "Compress DWARF debug sections"),
    ROW("push-state", ARG_NONE, OPT_PUSH_STATE, nullptr,
        "Save -Bstatic, --as-needed, --whole-archive and" HELP_INDENT "--copy-dt-needed-entries"),
    ROW("pop-state", ARG_NONE, OPT_POP_STATE, nullptr, "Restore the state --push-state saved"),
    ROW("require-defined", ARG_REQUIRED, OPT_REQUIRE_DEFINED, "SYMBOL",
        "Require SYMBOL be defined in the final output"),
    ROW("export-dynamic-symbol", ARG_REQUIRED, OPT_EXPORT_DYNAMIC_SYMBOL, "SYMBOL",
        "Export the dynamic symbols matching SYMBOL"),
    ROW("export-dynamic-symbol-list", ARG_REQUIRED, OPT_EXPORT_DYNAMIC_SYMBOL_LIST, "FILE",
        "Export the dynamic symbols matching the patterns" HELP_INDENT "in FILE"),
    ROW("undefined-version", ARG_NONE, OPT_UNDEFINED_VERSION, nullptr,
        "Allow undefined version (default)"),
    ROW_DASHES("Bno-symbolic", ARG_NONE, OPT_BNO_SYMBOLIC, nullptr,
               "Don't bind global references locally (default)", DASH_ONE),
    ROW("no-eh-frame-hdr", ARG_NONE, OPT_NO_EH_FRAME_HDR, nullptr,
        "Do not create .eh_frame_hdr section"),
    ROW("start-lib", ARG_NONE, OPT_START_LIB, nullptr,
        "Treat the following objects as archive members"),
    ROW("end-lib", ARG_NONE, OPT_END_LIB, nullptr, "End --start-lib"),
    ROW("dependency-file", ARG_REQUIRED, OPT_DEPENDENCY_FILE, "FILE",
        "Write a dependency file listing the inputs"),
    ROW("image-base", ARG_REQUIRED, OPT_IMAGE_BASE, "ADDRESS", "Set the base address"),
    ROW("threads", ARG_OPTIONAL, OPT_THREADS, "[=COUNT]",
        "Use COUNT threads (without COUNT: every core;" HELP_INDENT
        "default: the cores available, at most 8)"),
    ROW("no-threads", ARG_NONE, OPT_NO_THREADS, nullptr, "Use one thread"),
    ROW("thread-count", ARG_REQUIRED, OPT_THREAD_COUNT, "COUNT", "Same as --threads=COUNT"),
};

#undef ROW
#undef ROW_DASHES
#undef HELP_INDENT

void reset_extra_options() {
  required_symbols.clear();
  option_state_stack.clear();
  exported_symbol_requests.clear();
  lazy_run_open = false;
}

bool handle_extra_option(int code, const char *arg) {
  switch (code) {
  case OPT_NO_DYNAMIC_LINKER:
    link_info.no_dynamic_linker = 1;
    return true;
  case OPT_COMPRESS_DEBUG_SECTIONS:
    if (std::strcmp(arg, "zlib") == 0 || std::strcmp(arg, "zlib-gabi") == 0)
      link_info.compress_debug_sections = 1;
    else if (std::strcmp(arg, "none") == 0)
      link_info.compress_debug_sections = 0;
    else
      report_error(vek_text("%P%F: invalid --compress-debug-sections option: `%s'\n"), arg);
    return true;
  case OPT_PUSH_STATE:
    option_state_stack.push_back(
        saved_option_state{config.search_shared_libs, config.needed_only_if_used,
                           config.include_whole_archives, config.copy_needed_entries});
    return true;
  case OPT_POP_STATE: {
    if (option_state_stack.empty())
      report_error(vek_text("%P%F: --pop-state without a matching --push-state\n"));
    const saved_option_state &saved = option_state_stack.back();
    config.search_shared_libs = saved.search_shared_libs;
    config.needed_only_if_used = saved.needed_only_if_used;
    config.include_whole_archives = saved.include_whole_archives;
    config.copy_needed_entries = saved.copy_needed_entries;
    option_state_stack.pop_back();
    return true;
  }
  case OPT_REQUIRE_DEFINED:
    // An undefined reference pulls the definition from archives, and the
    // check after layout makes sure one was found.
    queue_statement_request(REQ_UNDEFINED, arg);
    required_symbols.push_back(arg);
    return true;
  case OPT_EXPORT_DYNAMIC_SYMBOL:
  case OPT_EXPORT_DYNAMIC_SYMBOL_LIST:
    exported_symbol_requests.push_back(
        exported_symbol_request{code == OPT_EXPORT_DYNAMIC_SYMBOL_LIST, arg});
    return true;
  case OPT_UNDEFINED_VERSION:
    link_info.permit_undefined_version = 1;
    return true;
  case OPT_BNO_SYMBOLIC:
    config.symbolic_mode = SYMBOLIC_UNSET;
    return true;
  case OPT_NO_EH_FRAME_HDR:
    link_info.make_eh_frame_hdr = 0;
    return true;
  case OPT_START_LIB:
    if (lazy_run_open) report_error(vek_text("%P%F: nested --start-lib\n"));
    lazy_run_open = true;
    config.lazy_objects = 1;
    return true;
  case OPT_END_LIB:
    if (!lazy_run_open) report_error(vek_text("%P%F: stray --end-lib\n"));
    lazy_run_open = false;
    config.lazy_objects = 0;
    return true;
  case OPT_DEPENDENCY_FILE:
    config.dependency_file = arg;
    return true;
  case OPT_IMAGE_BASE:
    queue_segment_start_request(".text-segment", arg);
    return true;
  case OPT_THREADS:
    config.thread_count = arg ? parse_thread_count(arg) : threads_available_cores();
    return true;
  case OPT_NO_THREADS:
    config.thread_count = 1;
    return true;
  case OPT_THREAD_COUNT:
    config.thread_count = parse_thread_count(arg);
    return true;
  default:
    return false;
  }
}

void finish_extra_options() {
  threads_set_count(config.thread_count);
  if (lazy_run_open) report_error(vek_text("%P%F: missing --end-lib\n"));
  if (exported_symbol_requests.empty()) return;
  // An executable exports the matching symbols. A shared library exports
  // its symbols anyway; there the patterns only keep the matching symbols
  // preemptible when -Bsymbolic or a dynamic list binds the others locally.
  bool executable = !link_info.build_shared || link_info.build_pie;
  if (!executable && config.symbolic_mode == SYMBOLIC_UNSET &&
      config.dynamic_list_mode != DYNAMIC_LIST_EXPLICIT)
    return;
  if (config.dynamic_list_mode != DYNAMIC_LIST_DATA)
    config.dynamic_list_mode = DYNAMIC_LIST_EXPLICIT;
  if (config.symbolic_mode == SYMBOLIC_ALL) config.symbolic_mode = SYMBOLIC_UNSET;
  for (const exported_symbol_request &request : exported_symbol_requests)
    queue_statement_request(request.is_file ? REQ_DYNAMIC_LIST : REQ_DYNAMIC_LIST_PATTERN,
                            request.text);
}
