// A small link-editor plugin for the end-to-end tests. It claims text files
// that start with "TESTIR\n" and whose lines describe symbols:
//
//   def NAME | weakdef NAME | undef NAME | weakundef NAME | common NAME SIZE
//   hidden NAME           (a hidden definition)
//   version NAME VERSION  (a definition of NAME@VERSION)
//   object PATH           (added with append_input_file after all symbols are read)
//   library NAME          (append_input_library)
//   libdir PATH           (append_library_dir)
//
// Options (-plugin-opt): query=1|2|3 chooses the form of query_resolutions;
// msg=LEVEL:TEXT sends a message at that level after all symbols are read;
// fail-onload, fail-claim, fail-symbols-read, fail-cleanup make that step
// fail; no-symbols claims without giving symbols; null-name gives a symbol
// without a name. Everything it learns is printed as an information message.
//
// Built three ways: with "onload" (the default), with only "_onload"
// (TEST_UNDERSCORE_ONLOAD) and with an unresolved reference that keeps it
// from loading at all (TEST_UNLOADABLE).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unistd.h>
#include <vector>

#include "vek/plugin.h"

namespace {

using message_fn = int (*)(int level, const char *format, ...);
using register_claim_fn = int (*)(plugin_claim_fn);
using register_read_fn = int (*)(plugin_symbols_read_fn);
using register_cleanup_fn = int (*)(plugin_cleanup_fn);
using supply_fn = int (*)(void *handle, int count, const plugin_symbol *symbols);
using query_fn = int (*)(const void *handle, int count, plugin_symbol *symbols);
using append_fn = int (*)(const char *text);
using view_fn = int (*)(const void *handle, const void **view);
using fetch_fn = int (*)(const void *handle, plugin_input_file *file);
using release_fn = int (*)(const void *handle);

message_fn message;
supply_fn supply;
query_fn queries[4];
append_fn append_file, append_library, append_dir;
view_fn get_view;
fetch_fn fetch;
release_fn release;
int query_version = 1;
int output_kind = -1;
std::vector<std::string> options;

struct ir_file {
  void *handle;
  std::string name;
  std::vector<std::string> names, versions;
  std::vector<plugin_symbol> symbols;
  std::vector<std::string> objects, libraries, dirs;
};
std::deque<ir_file> files;

bool option(const char *name) {
  for (const std::string &o : options)
    if (o == name) return true;
  return false;
}

const char *base(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

void parse(ir_file *file, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    char word[32], name[256], extra[256];
    int fields = std::sscanf(line.c_str(), "%31s %255s %255s", word, name, extra);
    if (fields < 2) continue;
    std::string w = word;
    if (w == "object") {
      file->objects.push_back(name);
      continue;
    }
    if (w == "library") {
      file->libraries.push_back(name);
      continue;
    }
    if (w == "libdir") {
      file->dirs.push_back(name);
      continue;
    }
    plugin_symbol s{};
    s.kind = w == "weakdef"     ? KIND_WEAK_DEFINED
             : w == "undef"     ? KIND_UNDEFINED
             : w == "weakundef" ? KIND_WEAK_UNDEFINED
             : w == "common"    ? KIND_COMMON
                                : KIND_DEFINED;
    // Newer plugins put a symbol type and section kind above the kind.
    s.kind |= 0x00020100u;
    if (w == "common" && fields == 3) s.size = std::strtoul(extra, nullptr, 10);
    if (w == "hidden") s.visibility = 2;
    file->names.push_back(name);
    file->versions.push_back(w == "version" && fields == 3 ? extra : "");
    file->symbols.push_back(s);
  }
  for (size_t i = 0; i < file->symbols.size(); i++) {
    file->symbols[i].name = const_cast<char *>(file->names[i].c_str());
    file->symbols[i].version =
        file->versions[i].empty() ? nullptr : const_cast<char *>(file->versions[i].c_str());
  }
}

int claim(const plugin_input_file *input, int *claimed) {
  if (option("fail-claim")) return 1;
  std::string text(size_t(input->filesize), '\0');
  if (pread(input->fd, text.data(), text.size(), input->offset) != input->filesize) return 0;
  if (text.compare(0, 7, "TESTIR\n") != 0) return 0;
  const void *view = nullptr;
  bool view_matches = get_view && get_view(input->handle, &view) == PLUGIN_OK &&
                      std::memcmp(view, text.data(), text.size()) == 0;
  message(PLUGIN_INFO, "claim %s offset %ld size %ld%s", base(input->name), long(input->offset),
          long(input->filesize), view_matches ? " view-matches" : "");
  *claimed = 1;
  ir_file *file = &files.emplace_back();
  file->handle = input->handle;
  file->name = base(input->name);
  if (option("no-symbols")) return 0;
  parse(file, text);
  if (option("null-name") && !file->symbols.empty()) file->symbols[0].name = nullptr;
  return supply(input->handle, int(file->symbols.size()), file->symbols.data()) == PLUGIN_OK ? 0
                                                                                             : 1;
}

int all_symbols_read() {
  for (ir_file &entry : files) {
    ir_file *file = &entry;
    plugin_input_file again{};
    if (fetch && fetch(file->handle, &again) == PLUGIN_OK && release)
      message(PLUGIN_INFO, "fetched %s %s", base(again.name),
              release(file->handle) == PLUGIN_OK ? "released" : "kept");
    int status =
        queries[query_version](file->handle, int(file->symbols.size()), file->symbols.data());
    if (status != PLUGIN_OK) message(PLUGIN_INFO, "query %s status %d", file->name.c_str(), status);
    for (size_t i = 0; i < file->symbols.size() && status == PLUGIN_OK; i++)
      message(PLUGIN_INFO, "resolution %s %s=%d", file->name.c_str(), file->names[i].c_str(),
              file->symbols[i].resolution);
    for (const std::string &dir : file->dirs)
      append_dir(dir.c_str());
    for (const std::string &object : file->objects)
      append_file(object.c_str());
    for (const std::string &library : file->libraries)
      append_library(library.c_str());
  }
  for (const std::string &o : options)
    if (o.compare(0, 4, "msg=") == 0 && o.size() > 6)
      message(std::atoi(o.c_str() + 4), "%s", o.c_str() + 6);
  return option("fail-symbols-read") ? 1 : 0;
}

int cleanup() {
  message(PLUGIN_INFO, "cleanup");
  return option("fail-cleanup") ? 1 : 0;
}

int start(plugin_tv *tv) {
  register_claim_fn register_claim = nullptr;
  register_read_fn register_read = nullptr;
  register_cleanup_fn register_cleanup = nullptr;
  for (; tv->tag != TAG_END; tv++) {
    switch (tv->tag) {
    case TAG_MESSAGE:
      message = reinterpret_cast<message_fn>(tv->pointer);
      break;
    case TAG_OUTPUT_KIND:
      output_kind = int(tv->value);
      break;
    case TAG_OPTION:
      options.push_back(tv->string);
      break;
    case TAG_REGISTER_CLAIM_HOOK:
      register_claim = reinterpret_cast<register_claim_fn>(tv->pointer);
      break;
    case TAG_REGISTER_SYMBOLS_READ_HOOK:
      register_read = reinterpret_cast<register_read_fn>(tv->pointer);
      break;
    case TAG_REGISTER_CLEANUP_HOOK:
      register_cleanup = reinterpret_cast<register_cleanup_fn>(tv->pointer);
      break;
    case TAG_SUPPLY_SYMBOLS:
      supply = reinterpret_cast<supply_fn>(tv->pointer);
      break;
    case TAG_QUERY_RESOLUTIONS:
      queries[1] = reinterpret_cast<query_fn>(tv->pointer);
      break;
    case TAG_QUERY_RESOLUTIONS_2:
      queries[2] = reinterpret_cast<query_fn>(tv->pointer);
      break;
    case TAG_QUERY_RESOLUTIONS_3:
      queries[3] = reinterpret_cast<query_fn>(tv->pointer);
      break;
    case TAG_APPEND_INPUT_FILE:
      append_file = reinterpret_cast<append_fn>(tv->pointer);
      break;
    case TAG_APPEND_INPUT_LIBRARY:
      append_library = reinterpret_cast<append_fn>(tv->pointer);
      break;
    case TAG_APPEND_LIBRARY_DIR:
      append_dir = reinterpret_cast<append_fn>(tv->pointer);
      break;
    case TAG_GET_VIEW:
      get_view = reinterpret_cast<view_fn>(tv->pointer);
      break;
    case TAG_FETCH_INPUT_FILE:
      fetch = reinterpret_cast<fetch_fn>(tv->pointer);
      break;
    case TAG_RETURN_INPUT_FILE:
      release = reinterpret_cast<release_fn>(tv->pointer);
      break;
    default:
      break;
    }
  }
  for (const std::string &o : options)
    if (o.compare(0, 6, "query=") == 0) query_version = std::atoi(o.c_str() + 6);
  if (query_version < 1 || query_version > 3 || !queries[query_version]) return 1;
  message(PLUGIN_INFO, "loaded output-kind %d options %d", output_kind, int(options.size()));
  if (option("fail-onload")) return 1;
  register_claim(claim);
  register_read(all_symbols_read);
  register_cleanup(cleanup);
  return 0;
}

} // namespace

#ifdef TEST_UNLOADABLE
extern "C" int vek_test_plugin_missing_function();
extern "C" int onload(plugin_tv *tv) {
  return vek_test_plugin_missing_function() + start(tv);
}
#elif defined(TEST_UNDERSCORE_ONLOAD)
extern "C" int _onload(plugin_tv *tv) {
  return start(tv);
}
#else
extern "C" int onload(plugin_tv *tv) {
  return start(tv);
}
#endif
