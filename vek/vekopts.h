#pragma once
// Command-line options: the option table, the two parsing passes and the
// queue of position-dependent requests for the statement tree.

#include <cstdint>
#include <cstdio>
#include <vector>

// What a queued request asks the statement tree to do, in command-line order.
enum statement_request_kind : uint8_t {
  REQ_INPUT_FILE,                // plain file name: input statement of the plain-file kind
  REQ_LIBRARY,                   // -l NAME: input statement of the library-search kind
  REQ_SYMBOLS_ONLY,              // -R FILE: input statement of the symbols-only kind
  REQ_FORMAT,                    // -b TARGET: input target for the files named after it
  REQ_LINKER_SCRIPT,             // -T FILE: parse as a linker script here
  REQ_MRI_SCRIPT,                // -c FILE: parse as an MRI script here
  REQ_VERSION_SCRIPT,            // --version-script FILE
  REQ_DYNAMIC_LIST,              // --dynamic-list FILE
  REQ_DYNAMIC_LIST_CPP_NEW,      // --dynamic-list-cpp-new
  REQ_DYNAMIC_LIST_CPP_TYPEINFO, // --dynamic-list-cpp-typeinfo
  REQ_DEFSYM,                    // --defsym SYMBOL=EXPRESSION (text in `name`)
  REQ_START_GROUP,               // -( (also queued for open groups, see below)
  REQ_END_GROUP,                 // -)
  REQ_SEARCH_DIR,                // -L DIR or a -Y element, from the command line
  REQ_ENTRY,                     // -e SYMBOL, from the command line
  REQ_UNDEFINED,                 // -u SYMBOL
  REQ_OUTPUT,                    // -o FILE, from the command line
  REQ_OUTPUT_FORMAT,             // --oformat TARGET
  REQ_SECTION_START,             // --section-start SECTION=ADDRESS (`name`, `value`)
  REQ_SEGMENT_START,             // -Ttext etc.: `name` ".text", `segment` names the entry
  REQ_UNIQUE_SECTION,            // --unique=SECTION
  REQ_EXCLUDE_LIBS,              // --exclude-libs LIBS
  REQ_ARCHITECTURE,              // -A ARCH
  REQ_DYNAMIC_LIST_PATTERN,      // --export-dynamic-symbol GLOB: one dynamic-list pattern
};

// The position-dependent state in effect when a request was queued. The
// consumer copies it into `config` before acting on the request, so that
// every input statement records the state at its own position.
struct statement_request_state {
  uint8_t include_whole_archives;
  uint8_t needed_only_if_used;
  uint8_t copy_needed_entries;
  uint8_t search_shared_libs;
  uint8_t lazy_objects;     // inside --start-lib ... --end-lib
  const char *input_target; // last -b, or null
};

struct statement_request {
  statement_request_kind kind;
  statement_request_state state;
  const char *name;    // file, library, directory, symbol, target or expression text
  const char *segment; // REQ_SEGMENT_START: segment name without the dot ("text")
  uint32_t value;      // REQ_SECTION_START, REQ_SEGMENT_START: the address
};

struct statement_request_queue {
  std::vector<statement_request> requests;
  // The state after the last option, restored once the queue has been
  // replayed so that scripts read afterwards see the final settings.
  statement_request_state final_state;
  // Groups still open at the end of the command line are closed by queued
  // REQ_END_GROUP requests, so the consumer never sees an unbalanced queue.
};

extern statement_request_queue statement_requests;

// Copies a request's position-dependent state into `config`.
void restore_request_state(const statement_request_state &state);

// Parses the argument vector (which it may rewrite) into `config`,
// `link_info` and `statement_requests`. Fatal errors end the process.
void parse_command_line(int argc, char **argv);

// Queues a request with the position-dependent state in effect now.
void queue_statement_request(statement_request_kind kind, const char *name);
// -Ttext-segment and the options that mean the same (--image-base).
void queue_segment_start_request(const char *section_name, const char *argument);

// Option descriptor: one row of the option table.
enum : uint8_t { ARG_NONE = 0, ARG_REQUIRED = 1, ARG_OPTIONAL = 2 };
enum : uint8_t { DASH_ONE = 0, DASH_TWO = 1, DASH_EXACTLY_TWO = 2, DASH_HIDDEN = 3 };

struct option_descriptor {
  const char *long_name;
  uint8_t argument_kind;
  int value_code;
  char short_letter; // 0 for none
  const char *argument_name;
  const char *help_text;
  uint8_t dash_style;
};

constexpr int option_table_size = 153;
extern const option_descriptor option_table[option_table_size];

// The options that compiler drivers and build systems pass beyond the
// classic table (vekopts-extra); parsed and listed in --help the same way.
constexpr int extra_option_table_size = 17;
extern const option_descriptor extra_option_table[extra_option_table_size];
// The effect of an option of that table; false for a code it does not know.
bool handle_extra_option(int code, const char *arg);
// After the last option: settle what depends on the whole command line.
void finish_extra_options();
void reset_extra_options();
// --require-defined symbols, checked once layout is done.
extern std::vector<const char *> required_symbols;

// The --help text, and the emulation's part of it (also --target-help).
void print_help(FILE *out);
void print_emulation_options(FILE *out);

// Plugins named by -plugin, in order, with their -plugin-opt arguments; the
// plugin layer loads them.
struct plugin_request {
  const char *path;
  std::vector<const char *> options;
};
extern std::vector<plugin_request> plugin_requests;
