#pragma once
// The plugin interface: shared objects named with -plugin that take part in
// the link.  Each is loaded and handed a transfer vector of tagged values
// and callbacks; it may then claim input files (and archive members) whose
// contents it understands, describing their symbols.  A claimed file enters
// the link as a placeholder, an object that holds only those symbols.  Once
// every input is read the plugins learn how each symbol was resolved and
// add the real objects they produced, which take the placeholders' place.
//
// The records exchanged with plugins are in the host's C layout: plugins
// are built separately against that layout, and the tag numbers and codes
// below are fixed.

#include <cstddef>
#include <cstdint>

struct kest;
struct kest_section;
struct link_context;

// Status codes returned to plugins.
enum plugin_status : int {
  PLUGIN_OK = 0,
  PLUGIN_NO_SYMBOLS = 1,
  PLUGIN_BAD_HANDLE = 2,
  PLUGIN_FAILURE = 3,
};

// Message levels of plugin_message.
enum plugin_level : int {
  PLUGIN_INFO = 0,
  PLUGIN_WARNING = 1,
  PLUGIN_ERROR = 2,
  PLUGIN_FATAL = 3,
};

// Tags of the transfer vector.
enum plugin_tag : int {
  TAG_END = 0,
  TAG_API_VERSION = 1,
  TAG_OUTPUT_KIND = 3,
  TAG_OPTION = 4,
  TAG_REGISTER_CLAIM_HOOK = 5,
  TAG_REGISTER_SYMBOLS_READ_HOOK = 6,
  TAG_REGISTER_CLEANUP_HOOK = 7,
  TAG_SUPPLY_SYMBOLS = 8,
  TAG_QUERY_RESOLUTIONS = 9,
  TAG_APPEND_INPUT_FILE = 10,
  TAG_MESSAGE = 11,
  TAG_FETCH_INPUT_FILE = 12,
  TAG_RETURN_INPUT_FILE = 13,
  TAG_APPEND_INPUT_LIBRARY = 14,
  TAG_OUTPUT_NAME = 15,
  TAG_APPEND_LIBRARY_DIR = 16,
  TAG_LINKER_VERSION = 17,
  TAG_GET_VIEW = 18,
  TAG_QUERY_RESOLUTIONS_2 = 25,
  TAG_QUERY_RESOLUTIONS_3 = 28,
};

// Symbol kinds (the lowest byte of plugin_symbol::kind).
enum plugin_kind : int {
  KIND_DEFINED = 0,
  KIND_WEAK_DEFINED = 1,
  KIND_UNDEFINED = 2,
  KIND_WEAK_UNDEFINED = 3,
  KIND_COMMON = 4,
};

// Resolutions written by query_resolutions.
enum plugin_resolution : int {
  RES_NOT_FOUND = 0,
  RES_UNDEFINED = 1,
  RES_PREVAILING_REGULAR = 2,  // prevailing, also referenced from regular files
  RES_PREVAILING_IR_ONLY = 3,  // prevailing, referenced only from placeholders
  RES_PREEMPTED_REGULAR = 4,   // a regular definition wins
  RES_PREEMPTED_IR = 5,        // another placeholder's definition wins
  RES_RESOLVED_IR = 6,         // resolved to another placeholder's definition
  RES_RESOLVED_REGULAR = 7,    // resolved to a regular object or the output itself
  RES_RESOLVED_SHARED = 8,     // resolved to a shared object
  RES_PREVAILING_IR_EXPORT = 9 // prevailing, placeholders only, exported from the output
};

// One entry of the transfer vector: a tag and a pointer-sized value.
struct plugin_tv {
  int tag;
  union {
    long value;
    const char *string;
    void *pointer;
  };
};

// What a claim hook is told about a file (for an archive member: the
// archive's path and the member's place in it).
struct plugin_input_file {
  const char *name;
  int fd;
  int64_t offset;
  int64_t filesize;
  void *handle;
};

// A symbol of a claimed file.  Newer plugins fill `kind` as four bytes: the
// kind first, then a symbol type and a section kind the link editor does
// not use.
struct plugin_symbol {
  char *name;
  char *version;
  uint32_t kind;
  int visibility;
  uint64_t size;
  char *comdat_key;
  int resolution;
};

using plugin_onload_fn = int (*)(plugin_tv *vector);
using plugin_claim_fn = int (*)(const plugin_input_file *file, int *claimed);
using plugin_symbols_read_fn = int (*)();
using plugin_cleanup_fn = int (*)();

// --- towards the driver --------------------------------------------------

// Loads the shared object now; 0, or -1 when it cannot be loaded (the
// loader's reason has been reported).  A path without '/' names a file in
// the current directory.
int add_plugin(const char *path);
// Gives `text` to the newest plugin; -1 when there is none.
int add_plugin_option(const char *text);
// Calls every plugin's entry function with its transfer vector; -1 when
// one is missing or fails (failed_plugin() names it).
int start_plugins();
// Whether any plugin was loaded.
bool plugins_active();
// The first plugin that reported an error, or "<no plugin>".
const char *failed_plugin();
// Runs each plugin's cleanup once and unloads it; -1 when one failed.
int call_plugin_cleanup();

// --- towards input loading ----------------------------------------------

// Offers the file or archive member `source` (opened from `path`; for a
// member, `path` is its archive's) to the plugins.  Answers the placeholder
// that holds the claiming plugin's symbols, or none when no plugin claimed
// it.  A plugin error ends the link.
kest *claim_input(kest *source, const char *path);
// Whether `file` is a placeholder of a claimed file.
bool is_placeholder_handle(const kest *file);
// How many files the plugins have claimed so far.
size_t claimed_file_count();

// After every input is read: tells the plugins, which add their real
// objects; then the placeholders' definitions step aside for those.  -1
// when a plugin failed.
int call_all_symbols_read();

// --- the hooks in front of the link callbacks ----------------------------

// True when the multiple-definition report must be suppressed.
bool plugin_multiple_definition_hook(link_context *ctx, const char *name, kest *old_file,
                                     kest_section *old_section, uint32_t old_value, kest *new_file,
                                     kest_section *new_section, uint32_t new_value);
// False when the front end's notice callback must stop here.
bool plugin_notice_hook(link_context *ctx, const char *name, kest *file, kest_section *section,
                        uint32_t value);

// Drops every plugin and all state (tests).
void reset_plugin_state();
