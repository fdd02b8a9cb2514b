// The plugin interface: loading, the transfer vector, claimed files and
// their placeholders, the callbacks offered to plugins, and the hooks in
// front of the multiple-definition and notice callbacks.
#include "vek/plugin.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "kest/elf-dynamic.h"
#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/stub.h"
#include "support/alloc.h"
#include "vek/vekexp.h"
#include "vek/vekfile.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekver.h"

namespace {

struct plugin {
  std::string name;
  void *library = nullptr;
  std::vector<const char *> options;
  plugin_claim_fn claim_file_hook = nullptr;
  plugin_symbols_read_fn all_symbols_read_hook = nullptr;
  plugin_cleanup_fn cleanup_hook = nullptr;
  bool cleanup_done = false;
};

// A file offered to the plugins; the handle that plugins see is the
// address of this record.
struct claimed_file {
  plugin_input_file description{};
  std::string path;         // what `description.name` points at
  std::string display_name; // the file, or archive(member)
  kest *source = nullptr;   // the real file or member, whose bytes get_view shows
  kest *placeholder = nullptr;
  const plugin *claimer = nullptr;
  uint32_t symbol_count = 0; // as supplied
  bool bad_symbols = false;
};

struct plugin_state {
  std::deque<plugin> plugins;
  plugin *newest_plugin = nullptr;
  plugin *calling_plugin = nullptr;
  std::string failed_plugin_name; // empty while all is well
  bool claiming_closed = false;
  bool saved_permit_multiple_defs = false;
  bool exit_hook_registered = false;
  kest_hash_table *outside_refs = nullptr;
  std::deque<claimed_file> files;
  std::unordered_set<const void *> handles; // every claimed record
  std::vector<plugin_tv> vector;
};
// Never destroyed: plugins and the object layer may still look at it while
// the process ends (the exit hook runs the plugins' cleanup).
plugin_state &state = *new plugin_state;

void record_failure(const std::string &name) {
  if (state.failed_plugin_name.empty()) state.failed_plugin_name = name;
}

// Sets `calling_plugin` while a plugin's code runs.
struct calling_guard {
  plugin *previous;
  explicit calling_guard(plugin *p) : previous(state.calling_plugin) { state.calling_plugin = p; }
  ~calling_guard() { state.calling_plugin = previous; }
};

plugin *caller(const char *what) {
  if (!state.calling_plugin) internal_abort("vek/plugin", __LINE__, what);
  return state.calling_plugin;
}

claimed_file *file_of(const void *handle) {
  if (!state.handles.count(handle)) return nullptr;
  return static_cast<claimed_file *>(const_cast<void *>(handle));
}

// --- the names that files outside the placeholders mention ---------------

void note_outside(const char *name) {
  if (!state.outside_refs) {
    state.outside_refs = static_cast<kest_hash_table *>(calloc_or_die(1, sizeof(kest_hash_table)));
    if (!hash_table_init_n(state.outside_refs, hash_new_entry, sizeof(kest_hash_entry), 61))
      report_error(vek_text("%P%F: kest_hash_table_init failed: %E\n"));
  }
  if (!hash_lookup(state.outside_refs, name, true, true))
    report_error(vek_text("%P%X: %s: hash table failure adding symbol %s"), "", name);
}

bool is_outside(const char *name) {
  return state.outside_refs && hash_lookup(state.outside_refs, name, false, false);
}

// Names the output itself needs, which no input file mentions: -u, the
// entry, the init and fini functions, names used in script expressions,
// and both sides of every --wrap.
void note_output_references() {
  for (name_list *u = undef_list; u; u = u->next)
    note_outside(u->name);
  if (lang.entry_symbol) note_outside(lang.entry_symbol);
  if (link_info.init_symbol_name) note_outside(link_info.init_symbol_name);
  if (link_info.fini_symbol_name) note_outside(link_info.fini_symbol_name);
  for (const char *name : script_symbol_references())
    note_outside(name);
  if (kest_hash_table *wrapped = link_info.wrapped_symbols) {
    std::string prefixed;
    hash_traverse(
        wrapped,
        [](kest_hash_entry *entry, void *data) {
          auto &buffer = *static_cast<std::string *>(data);
          note_outside(entry->string);
          for (const char *prefix : {"__wrap_", "__real_"}) {
            buffer.assign(prefix).append(entry->string);
            note_outside(buffer.c_str());
          }
          return true;
        },
        &prefixed);
  }
}

// --- callbacks offered to plugins -----------------------------------------

int register_claim_hook(plugin_claim_fn hook) {
  caller("register_claim_hook")->claim_file_hook = hook;
  return PLUGIN_OK;
}

int register_symbols_read_hook(plugin_symbols_read_fn hook) {
  caller("register_symbols_read_hook")->all_symbols_read_hook = hook;
  return PLUGIN_OK;
}

int register_cleanup_hook(plugin_cleanup_fn hook) {
  caller("register_cleanup_hook")->cleanup_hook = hook;
  return PLUGIN_OK;
}

void make_placeholder(const plugin *p, claimed_file *file, const kest_stub_symbol *stubs,
                      uint32_t count) {
  file->symbol_count = count;
  file->placeholder =
      kest_make_stub_object(file->display_name.c_str(), link_info.output_file, stubs, count);
  if (!file->placeholder)
    report_error(vek_text("%P%F: %s: cannot make the placeholder of %s: %E\n"), p->name.c_str(),
                 file->display_name.c_str());
}

int supply_symbols(void *handle, int count, const plugin_symbol *symbols) {
  plugin *p = caller("supply_symbols");
  claimed_file *file = file_of(handle);
  if (!file) return PLUGIN_BAD_HANDLE;
  if (file->placeholder || count < 0 || (count > 0 && !symbols)) {
    report_error(vek_text("%P%X: %s: bad symbol table given for %s\n"), p->name.c_str(),
                 file->display_name.c_str());
    file->bad_symbols = true;
    return PLUGIN_FAILURE;
  }
  std::vector<kest_stub_symbol> stubs(static_cast<size_t>(count));
  std::deque<std::string> versioned;
  for (int i = 0; i < count; i++) {
    const plugin_symbol &symbol = symbols[i];
    uint8_t kind = reinterpret_cast<const uint8_t *>(&symbol.kind)[0];
    if (!symbol.name || !*symbol.name) {
      report_error(vek_text("%P%X: %s: symbol without a name given for %s\n"), p->name.c_str(),
                   file->display_name.c_str());
      file->bad_symbols = true;
      return PLUGIN_FAILURE;
    }
    if (kind > KIND_COMMON) {
      report_error(vek_text("%P%X: %s: symbol `%s' of %s has unknown kind %d\n"), p->name.c_str(),
                   symbol.name, file->display_name.c_str(), int(kind));
      file->bad_symbols = true;
      return PLUGIN_FAILURE;
    }
    const char *name = symbol.name;
    if (symbol.version)
      name = versioned.emplace_back(std::string(name) + "@" + symbol.version).c_str();
    uint64_t size = symbol.size > UINT32_MAX ? UINT32_MAX : symbol.size;
    stubs[static_cast<size_t>(i)] = kest_stub_symbol{
        name, static_cast<kest_stub_kind>(kind), uint8_t(symbol.visibility & 3), uint32_t(size)};
  }
  make_placeholder(p, file, stubs.data(), uint32_t(stubs.size()));
  return PLUGIN_OK;
}

// The entry a plugin symbol names, following indirect and warning links.
link_hash_entry *entry_of(const plugin_symbol &symbol, kest *placeholder, bool undefined) {
  std::string versioned;
  const char *name = symbol.name;
  if (symbol.version) name = (versioned = std::string(name) + "@" + symbol.version).c_str();
  link_hash_entry *entry =
      undefined ? wrapped_link_hash_lookup(placeholder, &link_info, name, false, false, true)
                : link_hash_lookup(link_info.symbol_table, name, false, false, true);
  while (entry && (entry->type == LH_INDIRECT || entry->type == LH_WARNING))
    entry = entry->link;
  return entry;
}

int resolution_of(const plugin_symbol &symbol, claimed_file *file, int version) {
  uint8_t kind = reinterpret_cast<const uint8_t *>(&symbol.kind)[0];
  bool declared_definition = kind == KIND_DEFINED || kind == KIND_WEAK_DEFINED;
  link_hash_entry *entry = entry_of(symbol, file->placeholder, !declared_definition);
  // A symbol the table has lost track of stays what the plugin said it
  // is: the plugin must never be told "not found" about its own symbol.
  if (!entry || entry->type == LH_NEW)
    return declared_definition ? RES_PREVAILING_REGULAR : RES_UNDEFINED;
  if (entry->type == LH_UNDEFINED || entry->type == LH_UNDEFWEAK) return RES_UNDEFINED;
  if (entry->type != LH_DEFINED && entry->type != LH_DEFWEAK && entry->type != LH_COMMON)
    report_error(vek_text("%P%F: %s: plugin symbol table corrupt (sym type %d)"),
                 caller("query_resolutions")->name.c_str(), int(entry->type));
  kest *owner = link_hash_definition_owner(entry);
  kest *output = link_info.output_file;
  auto prevailing = [&]() {
    if (link_info.emit_relocatable || is_outside(entry->root.string)) return RES_PREVAILING_REGULAR;
    // A version script may still make it local: then the plugin may too.
    if (kest_entry_is_exported(&link_info, entry) &&
        (std::strchr(entry->root.string, '@') ||
         !kest_elf_version_script_hides(version_list, entry->root.string)))
      return version >= 2 ? RES_PREVAILING_IR_EXPORT : RES_PREVAILING_REGULAR;
    return RES_PREVAILING_IR_ONLY;
  };
  if (!declared_definition) {
    if (!owner || owner == output) return RES_RESOLVED_REGULAR;
    if (owner == file->placeholder) return prevailing();
    if (is_placeholder_handle(owner)) return RES_RESOLVED_IR;
    if (owner->file_flags & FILE_DYNAMIC) return RES_RESOLVED_SHARED;
    return RES_RESOLVED_REGULAR;
  }
  if (owner == file->placeholder) return prevailing();
  if (owner && is_placeholder_handle(owner)) return RES_PREEMPTED_IR;
  return RES_PREEMPTED_REGULAR;
}

int query(const void *handle, int count, plugin_symbol *symbols, int version) {
  caller("query_resolutions");
  claimed_file *file = file_of(handle);
  if (!file || !file->placeholder) return PLUGIN_BAD_HANDLE;
  if (count > 0 && !symbols) return PLUGIN_FAILURE;
  // The later forms tell a file without symbols apart.
  if (version >= 2 && file->symbol_count == 0) return PLUGIN_NO_SYMBOLS;
  for (int i = 0; i < count; i++)
    symbols[i].resolution = resolution_of(symbols[i], file, version);
  return PLUGIN_OK;
}

int query_resolutions(const void *handle, int count, plugin_symbol *symbols) {
  return query(handle, count, symbols, 1);
}
int query_resolutions_2(const void *handle, int count, plugin_symbol *symbols) {
  return query(handle, count, symbols, 2);
}
int query_resolutions_3(const void *handle, int count, plugin_symbol *symbols) {
  return query(handle, count, symbols, 3);
}

int fetch_input_file(const void *handle, plugin_input_file *description) {
  caller("fetch_input_file");
  claimed_file *file = file_of(handle);
  if (!file || !description) return PLUGIN_BAD_HANDLE;
  *description = file->description;
  return PLUGIN_OK;
}

int return_input_file(const void *handle) {
  caller("return_input_file");
  return file_of(handle) ? PLUGIN_OK : PLUGIN_BAD_HANDLE;
}

int get_view(const void *handle, const void **view) {
  caller("get_view");
  claimed_file *file = file_of(handle);
  if (!file || !view) return PLUGIN_BAD_HANDLE;
  const uint8_t *bytes = kest_view(file->source, 0, uint64_t(file->description.filesize));
  if (!bytes) return PLUGIN_FAILURE;
  *view = bytes;
  return PLUGIN_OK;
}

int append_input_file(const char *path) {
  caller("append_input_file");
  if (!path) return PLUGIN_FAILURE;
  return add_input_file(stat_strdup(path), INPUT_FILE, nullptr) ? PLUGIN_OK : PLUGIN_FAILURE;
}

int append_input_library(const char *name) {
  caller("append_input_library");
  if (!name) return PLUGIN_FAILURE;
  return add_input_file(stat_strdup(name), INPUT_LIBRARY, nullptr) ? PLUGIN_OK : PLUGIN_FAILURE;
}

int append_library_dir(const char *path) {
  caller("append_library_dir");
  if (!path) return PLUGIN_FAILURE;
  add_search_dir(stat_strdup(path), false);
  return PLUGIN_OK;
}

int plugin_message(int level, const char *format, ...) {
  if (!format) return PLUGIN_FAILURE;
  // Plugins rarely end their messages with a newline; the next message
  // must not run on from this one.
  std::string text;
  if (level == PLUGIN_FATAL)
    text = "%F";
  else if (level != PLUGIN_INFO && level != PLUGIN_WARNING)
    text = "%X";
  text += format;
  if (text.empty() || text.back() != '\n') text += '\n';
  FILE *stream = level == PLUGIN_INFO || level == PLUGIN_WARNING ? stdout : stderr;
  // A plugin's worker threads may report at the same time (and a fatal
  // message runs the cleanup, which may report again).
  static std::recursive_mutex one_at_a_time;
  std::lock_guard<std::recursive_mutex> lock(one_at_a_time);
  va_list args;
  va_start(args, format);
  if (stream == stdout) std::fflush(stderr);
  vformat_message(stream, text.c_str(), args, level != PLUGIN_INFO);
  va_end(args);
  std::fflush(stream);
  return PLUGIN_OK;
}

void cleanup_at_exit() {
  call_plugin_cleanup();
}

// The link editor's version as major x 100 + minor.
long linker_version() {
  const char *text = VEK_VERSION;
  char *end = nullptr;
  long major = std::strtol(text, &end, 10);
  long minor = end && *end == '.' ? std::strtol(end + 1, nullptr, 10) : 0;
  return major * 100 + minor;
}

int output_kind() {
  if (link_info.emit_relocatable) return 0;
  return link_info.build_shared ? 2 : 1;
}

void build_vector(size_t largest_option_count) {
  auto fn = [](auto function) { return reinterpret_cast<void *>(function); };
  std::vector<plugin_tv> &v = state.vector;
  v.clear();
  auto add = [](int tag, long value) {
    plugin_tv entry{};
    entry.tag = tag;
    entry.value = value;
    state.vector.push_back(entry);
  };
  auto add_pointer = [](int tag, const void *pointer) {
    plugin_tv entry{};
    entry.tag = tag;
    entry.pointer = const_cast<void *>(pointer);
    state.vector.push_back(entry);
  };
  add_pointer(TAG_MESSAGE, fn(plugin_message));
  add(TAG_API_VERSION, 1);
  add(TAG_LINKER_VERSION, linker_version());
  add(TAG_OUTPUT_KIND, output_kind());
  add_pointer(TAG_OUTPUT_NAME, config.output_file_name);
  add_pointer(TAG_REGISTER_CLAIM_HOOK, fn(register_claim_hook));
  add_pointer(TAG_REGISTER_SYMBOLS_READ_HOOK, fn(register_symbols_read_hook));
  add_pointer(TAG_REGISTER_CLEANUP_HOOK, fn(register_cleanup_hook));
  add_pointer(TAG_SUPPLY_SYMBOLS, fn(supply_symbols));
  add_pointer(TAG_FETCH_INPUT_FILE, fn(fetch_input_file));
  add_pointer(TAG_RETURN_INPUT_FILE, fn(return_input_file));
  add_pointer(TAG_QUERY_RESOLUTIONS, fn(query_resolutions));
  add_pointer(TAG_APPEND_INPUT_FILE, fn(append_input_file));
  add_pointer(TAG_APPEND_INPUT_LIBRARY, fn(append_input_library));
  add_pointer(TAG_APPEND_LIBRARY_DIR, fn(append_library_dir));
  add_pointer(TAG_GET_VIEW, fn(get_view));
  add_pointer(TAG_QUERY_RESOLUTIONS_2, fn(query_resolutions_2));
  add_pointer(TAG_QUERY_RESOLUTIONS_3, fn(query_resolutions_3));
  // Room for the options and the terminator: the vector never moves while
  // plugins hold its address.
  v.reserve(v.size() + largest_option_count + 1);
}

} // namespace

// --- towards the driver ----------------------------------------------------

int add_plugin(const char *path) {
  // A bare name is a file here, not a library along the loader's path.
  std::string file = std::strchr(path, '/') ? std::string(path) : "./" + std::string(path);
  void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    report_error("%P: %s\n", dlerror());
    record_failure(path);
    return -1;
  }
  plugin &p = state.plugins.emplace_back();
  p.name = path;
  p.library = library;
  state.newest_plugin = &p;
  if (!state.exit_hook_registered) {
    register_exit_hook(cleanup_at_exit);
    state.exit_hook_registered = true;
  }
  return 0;
}

int add_plugin_option(const char *text) {
  if (!state.newest_plugin) {
    record_failure("<no plugin>");
    return -1;
  }
  state.newest_plugin->options.push_back(text);
  return 0;
}

int start_plugins() {
  if (state.plugins.empty()) return 0;
  size_t largest = 0;
  for (const plugin &p : state.plugins)
    largest = std::max(largest, p.options.size());
  build_vector(largest);
  size_t fixed = state.vector.size();
  for (plugin &p : state.plugins) {
    auto entry = reinterpret_cast<plugin_onload_fn>(dlsym(p.library, "onload"));
    if (!entry) entry = reinterpret_cast<plugin_onload_fn>(dlsym(p.library, "_onload"));
    if (!entry) {
      record_failure(p.name);
      return -1;
    }
    state.vector.resize(fixed);
    for (const char *option : p.options) {
      plugin_tv tv{};
      tv.tag = TAG_OPTION;
      tv.string = option;
      state.vector.push_back(tv);
    }
    state.vector.push_back(plugin_tv{});
    int result;
    {
      calling_guard guard(&p);
      result = entry(state.vector.data());
    }
    if (result != 0) {
      record_failure(p.name);
      return -1;
    }
  }
  link_info.report_all_notices = 1;
  accept_unrecognized_inputs = true;
  // Every claimed file keeps a descriptor open for its plugin: allow as
  // many as the system lets this process have.
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  return 0;
}

bool plugins_active() {
  return !state.plugins.empty();
}

const char *failed_plugin() {
  return state.failed_plugin_name.empty() ? "<no plugin>" : state.failed_plugin_name.c_str();
}

int call_plugin_cleanup() {
  bool failed = false;
  for (plugin &p : state.plugins) {
    if (!p.cleanup_hook || p.cleanup_done) continue;
    p.cleanup_done = true;
    int result;
    {
      calling_guard guard(&p);
      result = p.cleanup_hook();
    }
    if (result != 0) {
      record_failure(p.name);
      failed = true;
    }
    dlclose(p.library);
    p.library = nullptr;
  }
  return failed ? -1 : 0;
}

// --- towards input loading --------------------------------------------------

kest *claim_input(kest *source, const char *path) {
  if (state.plugins.empty() || state.claiming_closed) return nullptr;
  kest *archive = source->containing_archive;
  bool member = archive && !archive->thin_archive;
  if (member) path = archive->file_name;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot open %s for the plugins: %E\n"), path);
  }
  int64_t size = kest_file_size(source);
  if (size < 0) {
    close(fd);
    return nullptr;
  }

  claimed_file &file = state.files.emplace_back();
  file.path = path;
  file.display_name = member ? std::string(path) + "(" + source->file_name + ")" : path;
  file.source = source;
  file.description = {file.path.c_str(), fd, member ? int64_t(source->origin) : 0, size, &file};
  state.handles.insert(&file);

  int claimed = 0;
  for (plugin &p : state.plugins) {
    if (!p.claim_file_hook) continue;
    int result;
    {
      calling_guard guard(&p);
      result = p.claim_file_hook(&file.description, &claimed);
    }
    if (result != 0) record_failure(p.name);
    if (claimed) {
      file.claimer = &p;
      break;
    }
  }
  if (!state.failed_plugin_name.empty() || file.bad_symbols)
    report_error(vek_text("%P%F: %s: plugin reported error claiming file\n"), failed_plugin());
  if (!claimed) {
    if (file.placeholder) kest_close(file.placeholder);
    close(fd);
    state.handles.erase(&file);
    state.files.pop_back();
    return nullptr;
  }
  // A claim without symbols is a file that defines nothing, such as the
  // bitcode of a source whose code was all conditioned out: LLVM's plugin
  // gives no symbol table for it at all.
  if (!file.placeholder) make_placeholder(file.claimer, &file, nullptr, 0);
  return file.placeholder;
}

bool is_placeholder_handle(const kest *file) {
  auto *input = file ? static_cast<const input_statement *>(file->user_data) : nullptr;
  return input && input->claimed_by_plugin;
}

int call_all_symbols_read() {
  state.claiming_closed = true;
  note_output_references();
  state.saved_permit_multiple_defs = link_info.permit_multiple_defs;
  link_info.permit_multiple_defs = 0;
  for (plugin &p : state.plugins) {
    if (!p.all_symbols_read_hook) continue;
    int result;
    {
      calling_guard guard(&p);
      result = p.all_symbols_read_hook();
    }
    if (result != 0) record_failure(p.name);
  }
  if (!state.failed_plugin_name.empty()) return -1;
  // The real objects now follow: the placeholders' definitions give way.
  if (!state.files.empty() &&
      !kest_forget_stub_definitions(
          &link_info, [](const kest *file) { return is_placeholder_handle(file); },
          [](const char *name) { return is_outside(name); }))
    report_error(vek_text("%P%F: cannot replace the placeholders' symbols: %E\n"));
  return 0;
}

size_t claimed_file_count() {
  return state.files.size();
}

// --- hooks --------------------------------------------------------------------

bool plugin_multiple_definition_hook(link_context *, const char *name, kest *old_file,
                                     kest_section *, uint32_t, kest *new_file,
                                     kest_section *new_section, uint32_t new_value) {
  // Before the plugins have run, a placeholder's definition is as real as
  // any other: two definitions are reported as usual.
  if (!state.claiming_closed) return false;
  if (is_placeholder_handle(old_file)) {
    link_hash_entry *entry = link_hash_lookup(link_info.symbol_table, name, false, false, true);
    if (!entry) {
      report_error(vek_text("%P%X: %s: can't find IR symbol '%s'"), new_file->file_name, name);
    } else if (entry->type != LH_DEFINED) {
      report_error(vek_text("%P%X: %s: bad IR symbol type %d"), name, int(entry->type));
    } else {
      entry->def_section = new_section;
      entry->def_value = new_value;
    }
    return true;
  }
  return state.saved_permit_multiple_defs;
}

bool plugin_notice_hook(link_context *, const char *name, kest *file, kest_section *section,
                        uint32_t) {
  if (!name) return true;
  // Every mention by a real file counts: its own references bind to the
  // name whichever definition wins.
  if (!is_placeholder_handle(file)) {
    note_outside(name);
    return true;
  }
  return kest_is_und_section(section);
}

void reset_plugin_state() {
  for (plugin &p : state.plugins)
    if (p.library) dlclose(p.library);
  for (claimed_file &file : state.files)
    if (file.description.fd >= 0) close(file.description.fd);
  if (state.outside_refs) {
    hash_table_free(state.outside_refs);
    std::free(state.outside_refs);
  }
  accept_unrecognized_inputs = false;
  bool hook = state.exit_hook_registered;
  state.~plugin_state();
  new (&state) plugin_state();
  state.exit_hook_registered = hook;
}
