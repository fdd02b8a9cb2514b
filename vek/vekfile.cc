// Library and script search: finds input files, -l libraries and linker
// script files, rejects candidates that cannot go into this output, and
// keeps the output architecture.

#include "vek/vekfile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kest/kest.h"
#include "support/alloc.h"
#include "support/paths.h"
#include "support/threads.h"
#include "vek/plugin.h"
#include "vek/vekemul.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Turns the names of inputs, libraries and scripts into open files. open_input_file tries a plain
// path or runs search_path for one architecture suffix after another; search_path walks
// search_dirs and hands candidates to try_open_input, which opens them and turns away those that
// do not fit the output. Scripts take a shorter route through open_script, which ends by pushing
// the stream on the scanner. The directory and suffix lists are file-level state, so
// add_search_dir and add_arch have to run before the lookups that should see their entries.
search_dir *search_dirs;
// Directories from the command line are kept ahead of every directory a
// script names, whatever order the options and scripts are read in; this
// points at the link after the last command-line entry.
static search_dir **command_line_tail = &search_dirs;
// The link that receives the next script directory. It equals command_line_tail until the first
// script directory is added.
static search_dir **search_tail = &search_dirs;

arch_suffix *arch_suffixes;
// Points at the null link that ends the list, so suffixes are tried in the order they were added.
static arch_suffix **arch_tail = &arch_suffixes;

output_architecture output_arch;
bool input_file_missing;

// Holds at most one entry, the first directory find_script_directory accepts. Being a search_dir
// list, it is walked by the same loop in open_script as search_dirs.
static search_dir *script_dirs;
static bool script_dirs_searched;

// The result is a separate heap string owned by the caller: search_path frees it when a candidate
// fails and leaves it in the statement when one succeeds.
static char *join(const char *a, const char *b, const char *c = "", const char *d = "",
                  const char *e = "") {
  std::string s = a;
  s += b;
  s += c;
  s += d;
  s += e;
  return strdup_or_die(s.c_str());
}

bool is_under_sysroot(const char *path, bool exact) {
  if (!config.sysroot_prefix || config.sysroot_prefix_len < 0) return false;
  char *canonical = canonical_path(path);
  size_t length = static_cast<size_t>(config.sysroot_prefix_len);
  // The character after the prefix decides the match: with the prefix "/sr", "/sr/lib" is under it
  // and "/srv" is not, while "/sr" itself counts only when exact is set. It is read only once the
  // prefix has matched.
  bool under = strncmp(canonical, config.sysroot_prefix, length) == 0 &&
               (canonical[length] == '/' || (exact && canonical[length] == '\0'));
  free(canonical);
  return under;
}

void add_search_dir(const char *name, bool from_command_line) {
  if (!from_command_line && config.only_command_line_dirs) return;
  auto *dir = static_cast<search_dir *>(calloc_or_die(1, sizeof(search_dir)));
  dir->from_command_line = from_command_line;
  // A leading '=' stands for the sysroot: with the sysroot "/sr", "=/usr/lib" becomes
  // "/sr/usr/lib". Such a directory is marked as under the sysroot without checking its path.
  if (name[0] == '=') {
    dir->name = join(config.sysroot, name + 1);
    dir->under_sysroot = true;
  } else {
    dir->name = strdup_or_die(name);
    dir->under_sysroot = is_under_sysroot(name, true);
  }
  search_dir **at = from_command_line ? command_line_tail : search_tail;
  dir->next = *at;
  *at = dir;
  // While no script directory exists, both tails are the same link and must move together.
  // Otherwise the next script directory would go in front of the command-line one just added.
  if (search_tail == at) search_tail = &dir->next;
  if (from_command_line) command_line_tail = &dir->next;
}

void add_arch(const char *name) {
  auto *suffix = static_cast<arch_suffix *>(calloc_or_die(1, sizeof(arch_suffix)));
  char *lower = strdup_or_die(name);
  // The cast matters because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char *p = lower; *p; ++p)
    *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  suffix->name = lower;
  *arch_tail = suffix;
  arch_tail = &suffix->next;
  // The hint keeps the caller's pointer and original spelling, not the lower-case copy, so the
  // string has to outlive this call.
  output_arch.machine_name_hint = name;
}

void set_output_arch(const char *name, const char *fallback_arch) {
  const arch_record *record = kest_arch_lookup(name);
  if (!record && strcmp(fallback_arch, "unknown") != 0) record = kest_arch_lookup(fallback_arch);
  // The lines below read record without another test, so this report must not return.
  if (!record) report_error(vek_text("%P%F: cannot represent machine `%s'\n"), name);
  output_arch.arch = record->arch;
  output_arch.machine = record->machine;
  output_arch.printable = record->printable_name;
}

void apply_output_arch_to_output() {
  kest *output = link_info.output_file;
  // Before the output is opened there is nothing to set; the choice then stays in output_arch
  // alone.
  if (!output) return;
  output->target->set_arch_mach(output, static_cast<kest_arch>(output_arch.arch),
                                output_arch.machine);
}

// The name of the target the output is written in.
static const char *output_target_name() {
  return lang.output_target ? lang.output_target : config.default_target_name;
}

// True when the file holds a NUL byte near its start: such a file is never a
// linker script, so a search treats an unrecognised binary file (an object
// of another word size, for example) as incompatible instead of feeding it
// to the script scanner.
static bool looks_binary(kest *handle) {
  int64_t size = kest_file_size(handle);
  if (size <= 0) return false;
  // At most the first 4096 bytes are looked at, so a NUL further on does not count. An empty file
  // and one that cannot be viewed are both taken as text.
  uint64_t length = size < 4096 ? static_cast<uint64_t>(size) : 4096;
  const uint8_t *bytes = kest_view(handle, 0, length);
  return bytes && memchr(bytes, 0, length) != nullptr;
}

// Reads the script at `path` as tokens and answers whether one of its
// OUTPUT_FORMAT commands names another target than the output's.
static bool script_is_for_other_target(const char *path) {
  FILE *stream = fopen(path, "r");
  if (!stream) return false;
  push_input_file(stream, path);
  script_is_assumed = true;
  config.parser_mode = 0;
  enter_both_state();

  bool other = false;
  const char *wanted = output_target_name();
  int token = next_token();
  // A mismatch does not end the loop: tokens are read until the scanner returns END or 0, so the
  // pushed file is used up before its stream is closed.
  while (token != 0 && token != END) {
    if (token != OUTPUT_FORMAT) {
      token = next_token();
      continue;
    }
    // OUTPUT_FORMAT ( NAME ) or ( NAME , NAME , NAME ); anything else is
    // passed over, and the token that did not fit is looked at again.
    const char *names[3] = {};
    int count = 0;
    bool well_formed = false;
    token = next_token();
    if (token == '(') {
      for (;;) {
        token = next_token();
        if (token != NAME) break;
        names[count++] = scanned_value.name;
        token = next_token();
        if (token == ')') {
          well_formed = count == 1 || count == 3;
          break;
        }
        // Leaving at a comma after the third name keeps a fourth one from being written past
        // names[2]. A list of two names ends at its ')' and is not well formed either.
        if (token != ',' || count == 3) break;
      }
    }
    if (!well_formed) continue;
    // The order is default, big-endian, little-endian, as in the grammar's OUTPUT_FORMAT command.
    // With a single name the other two stay null and the default is compared whatever input_endian
    // says.
    const char *chosen = names[0];
    if (config.input_endian == ENDIAN_BIG && names[1]) chosen = names[1];
    if (config.input_endian == ENDIAN_LITTLE && names[2]) chosen = names[2];
    // One mismatch is enough; a later command that names the wanted target does not undo it.
    if (wanted && strcmp(chosen, wanted) != 0) other = true;
    token = next_token();
  }

  pop_lex_state();
  // While the flag is set, parse_error calls the script an unrecognized file, so it must not stay
  // set for scripts parsed later.
  script_is_assumed = false;
  fclose(stream);
  return other;
}

// --dependency-file: every file the link read, in the order first read.
static std::vector<std::string> dependency_names;
static std::unordered_set<std::string> dependency_seen;

static void note_dependency(const char *path) {
  if (!config.dependency_file || !dependency_seen.insert(path).second) return;
  dependency_names.emplace_back(path);
}

// A name as make reads it: blanks and '#' escaped, '$' doubled.
static void put_make_name(FILE *out, const std::string &name) {
  for (char c : name) {
    if (c == ' ' || c == '\t' || c == '#' || c == '\\') std::fputc('\\', out);
    if (c == '$') std::fputc('$', out);
    std::fputc(c, out);
  }
}

void write_dependency_file(const char *output_name) {
  if (!config.dependency_file) return;
  FILE *out = std::fopen(config.dependency_file, "w");
  if (!out) {
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot open dependency file %s: %E\n"), config.dependency_file);
  }
  put_make_name(out, output_name);
  std::fputc(':', out);
  for (const std::string &name : dependency_names) {
    std::fputs(" \\\n  ", out);
    put_make_name(out, name);
  }
  std::fputc('\n', out);
  // A target of its own for every input, so that make does not fail when
  // an input disappears.
  for (const std::string &name : dependency_names) {
    std::fputc('\n', out);
    put_make_name(out, name);
    std::fputs(":\n", out);
  }
  if (std::ferror(out) | std::fclose(out)) {
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot write dependency file %s: %E\n"), config.dependency_file);
  }
}

// Closes the candidate and returns false, so that try_open_input can return the result directly
// and the search moves on. The handle must be cleared because open_input_file takes a non-null one
// to mean the statement is already open.
static bool skip_incompatible(kest *handle, const char *path, input_statement *statement) {
  if (config.warn_incompatible_lib)
    report_error(vek_text("%P: skipping incompatible %s when searching for %s\n"), path,
                 statement->display_name);
  kest_close(handle);
  statement->handle = nullptr;
  return false;
}

// A directory can be opened for reading but is never an input file.
static kest *open_candidate(const char *path, const char *format) {
  struct stat status;
  if (stat(path, &status) == 0 && S_ISDIR(status.st_mode)) {
    // The directory fails like a system call would, so callers treat it as one more candidate that
    // did not open.
    errno = EISDIR;
    kest_set_error(KERR_SYSCALL);
    return nullptr;
  }
  return kest_open_read(path, format);
}

bool accept_unrecognized_inputs;

namespace {

// Files opened and recognised ahead of their turn, by statement; each is
// taken when the ordered walk opens that statement's file.
// Never destroyed: the handles of files that a walk stopped by an error
// never reached stay as reachable as every other input's at exit.
std::unordered_map<input_statement *, kest *> &preloaded_inputs =
    *new std::unordered_map<input_statement *, kest *>;

// The handle recognised ahead for this statement's file, if there is one.
kest *take_preloaded(const char *path, input_statement *statement) {
  auto found = preloaded_inputs.find(statement);
  if (found == preloaded_inputs.end()) return nullptr;
  kest *handle = found->second;
  const char *format = statement->format;
  if (strcmp(handle->file_name, path) != 0 || !format ||
      strcmp(format, config.default_target_name) != 0)
    return nullptr;
  preloaded_inputs.erase(found);
  return handle;
}

// The plain files named before the first statement that changes the input
// format, in command-line order: the ordered walk opens them as they are,
// with the default format, unless an earlier step opened them already.
void collect_plain_inputs(statement *s, std::vector<input_statement *> *found, bool *stop) {
  for (; s && !*stop; s = s->next) {
    if (s->kind == STMT_TARGET) {
      *stop = true;
    } else if (s->kind == STMT_GROUP) {
      collect_plain_inputs(stmt_as<group_statement>(s)->body.head, found, stop);
    } else if (s->kind == STMT_INPUT) {
      auto *input = stmt_as<input_statement>(s);
      if (input->is_file && !input->use_search_path && !input->symbols_only && !input->handle &&
          !input->symbols_read && !preloaded_inputs.count(input))
        found->push_back(input);
    }
  }
}

} // namespace

void preload_input_files() {
  if (threads_count() < 2 || plugins_active() || !config.default_target_name) return;
  std::vector<input_statement *> inputs;
  bool stop = false;
  collect_plain_inputs(statement_list.head, &inputs, &stop);
  if (inputs.size() < 2) return;
  // Nothing here may show: the walk reports whatever happens in its turn.
  kest_error saved_error = kest_get_error();
  int saved_errno = errno;
  std::vector<kest *> handles;
  std::vector<input_statement *> owners;
  for (input_statement *input : inputs) {
    struct stat status;
    if (stat(input->file_name, &status) != 0 || !S_ISREG(status.st_mode)) continue;
    kest *handle = kest_open_read(input->file_name, config.default_target_name);
    if (!handle) continue;
    if (!kest_prepare_recognition_ahead(handle)) {
      kest_close(handle);
      continue;
    }
    handles.push_back(handle);
    owners.push_back(input);
  }
  std::vector<uint8_t> recognized(handles.size());
  parallel_for(uint32_t(handles.size()), 4, [&](uint32_t i) {
    recognized[i] = kest_recognize_ahead(handles[i], FORMAT_OBJECT);
  });
  for (size_t i = 0; i < handles.size(); i++) {
    if (recognized[i])
      preloaded_inputs.emplace(owners[i], handles[i]);
    else
      kest_close(handles[i]);
  }
  kest_set_error(saved_error);
  errno = saved_errno;
}

bool try_open_input(const char *path, input_statement *statement) {
  kest *handle = take_preloaded(path, statement);
  if (!handle) handle = open_candidate(path, statement->format);
  if (config.trace_search)
    report_info(handle ? vek_text("attempt to open %s succeeded\n")
                       : vek_text("attempt to open %s failed\n"),
                path);
  if (!handle) {
    if (kest_get_error() == KERR_INVALID_TARGET)
      report_error(vek_text("%F%P: invalid KEST target `%s'\n"), statement->format);
    // Out of descriptors or memory, the file may well be there: say so
    // rather than that it cannot be found.
    if (kest_get_error() == KERR_SYSCALL && (errno == EMFILE || errno == ENFILE || errno == ENOMEM))
      report_error(vek_text("%P%F: cannot open %s: %E\n"), path);
    return false;
  }
  statement->handle = handle;

  if (statement->use_search_path || !statement->allow_shared) {
    kest *checked = handle;
    if (kest_check_format(handle, FORMAT_ARCHIVE))
      checked = handle->target->open_next_member(handle, nullptr);
    if (checked) {
      if (!kest_check_format(checked, FORMAT_OBJECT)) {
        if (statement->use_search_path) {
          // A binary file the object layer does not know may be one a
          // plugin claims (compiler IR, or an archive of it).
          if (checked != handle || looks_binary(handle)) {
            if (!accept_unrecognized_inputs) return skip_incompatible(handle, path, statement);
          } else if (kest_get_error() == KERR_NOT_RECOGNIZED && !emul_unclaimed_file(statement) &&
                     script_is_for_other_target(path)) {
            return skip_incompatible(handle, path, statement);
          }
        }
      } else if (!statement->allow_shared && (checked->file_flags & FILE_DYNAMIC)) {
        report_error(vek_text("%F%P: attempted static link of dynamic object `%s'\n"), path);
      } else if (statement->use_search_path && link_info.output_file &&
                 !kest_arch_compatible(checked, link_info.output_file,
                                       config.accept_unknown_arch)) {
        return skip_incompatible(handle, path, statement);
      }
    }
  }
  note_dependency(path);
  return true;
}

// Returns true with the statement open. When a path was built for the file, file_name is replaced
// by it and the statement keeps that string.
bool search_path(const char *arch, input_statement *statement, const char *prefix,
                 const char *suffix) {
  const char *name = statement->file_name;
  if (!statement->library_request) {
    bool absolute = name[0] == '/';
    // Such a name is tried inside the sysroot alone: with the sysroot "/sr", "/lib/a.o" is looked
    // up as "/sr/lib/a.o". On failure the plain path is not tried, and an absolute name does not
    // reach the directory loop.
    if (statement->under_sysroot && absolute) {
      char *path = join(config.sysroot, name);
      if (try_open_input(path, statement)) {
        statement->file_name = path;
        return true;
      }
      free(path);
    } else if (try_open_input(name, statement)) {
      statement->under_sysroot = absolute && is_under_sysroot(name, true);
      return true;
    }
    if (absolute) return false;
  }

  for (search_dir *dir = search_dirs; dir; dir = dir->next) {
    // The emulation's lookup runs before the plain or suffixed name within one directory, so it
    // has priority there, yet any match in an earlier directory beats it.
    if (statement->allow_shared && !link_info.emit_relocatable &&
        emul_open_shared_library(arch, dir, statement)) {
      statement->under_sysroot = dir->under_sysroot;
      return true;
    }
    char *path = statement->library_request ? join(dir->name, "/", prefix, name, arch)
                                            : join(dir->name, "/", name);
    if (statement->library_request) {
      // join takes five parts, so the suffix needs a second step. Directory "/d", prefix "lib",
      // name "m", an empty arch and suffix ".a" give "/d/libm.a".
      char *full = join(path, suffix);
      free(path);
      path = full;
    }
    if (try_open_input(path, statement)) {
      statement->file_name = path;
      statement->under_sysroot = dir->under_sysroot;
      return true;
    }
    free(path);
  }
  return false;
}

void open_input_file(input_statement *statement) {
  if (statement->handle) return;
  if (!statement->use_search_path) {
    if (try_open_input(statement->file_name, statement)) return;
    if (strcmp(statement->file_name, statement->display_name) != 0)
      report_error(vek_text("%P: cannot find %s (%s): %E\n"), statement->file_name,
                   statement->display_name);
    else
      report_error(vek_text("%P: cannot find %s: %E\n"), statement->display_name);
  } else {
    // One suffix is tried in all directories before the next suffix. With an empty list this loop
    // finds nothing, so add_arch must have run at least once.
    for (arch_suffix *arch = arch_suffixes; arch; arch = arch->next)
      if (search_path(arch->name, statement, "lib", ".a")) {
        // From here on the statement is opened directly: should its handle be dropped, a later
        // call uses file_name as it stands.
        statement->use_search_path = false;
        return;
      }
    if (emul_extra_library_search(statement)) {
      statement->use_search_path = false;
      return;
    }
    if (statement->under_sysroot && config.sysroot[0] && statement->display_name[0] == '/')
      report_error(vek_text("%P: cannot find %s inside %s\n"), statement->display_name,
                   config.sysroot);
    else
      report_error(vek_text("%P: cannot find %s\n"), statement->display_name);
  }
  input_file_missing = true;
}

// The run-time loader's configuration. Lines hold one directory each
// (an old-style "=TYPE" suffix is dropped), `include PATTERN...` names more
// files, `hwcap` lines concern the loader alone, and '#' starts a comment.
namespace {

// read and include call each other, and both add to the same lists, so directories end up in the
// order in which their lines are met.
struct loader_config_reader {
  std::string root;
  std::vector<std::string> dirs;
  std::vector<std::string> files_read; // canonical names, against include loops

  void add_dir(std::string dir) {
    // The '=' part is cut only when no '/' follows it: "/usr/lib=libc6" becomes "/usr/lib", while
    // "/opt/a=b/lib" is kept whole.
    if (size_t equal = dir.find('=');
        equal != std::string::npos && dir.find('/', equal) == std::string::npos)
      dir.erase(equal);
    // The size test keeps "/" from being trimmed to nothing.
    while (dir.size() > 1 && dir.back() == '/')
      dir.pop_back();
    // The loader ignores relative directories; so does the search.
    if (dir.empty() || dir[0] != '/') return;
    dir.insert(0, root);
    for (const std::string &known : dirs)
      if (known == dir) return;
    dirs.push_back(std::move(dir));
  }

  void include(const std::string &including, const std::string &pattern) {
    std::string full;
    if (pattern[0] == '/') {
      full = root + pattern;
    } else {
      size_t slash = including.rfind('/');
      full = slash == std::string::npos ? pattern : including.substr(0, slash + 1) + pattern;
    }
    glob_t matches;
    if (glob(full.c_str(), 0, nullptr, &matches) == 0)
      for (size_t i = 0; i < matches.gl_pathc; i++)
        read(matches.gl_pathv[i]);
    globfree(&matches);
  }

  void read(const std::string &path) {
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    char *canonical = canonical_path(path.c_str());
    std::string identity = canonical;
    free(canonical);
    for (const std::string &known : files_read)
      if (known == identity) return;
    // Recorded before the lines are read, so that a file which includes itself is stopped at the
    // check above.
    files_read.push_back(identity);
    FILE *stream = fopen(path.c_str(), "r");
    if (!stream) return;
    char *line = nullptr;
    size_t capacity = 0;
    while (getline(&line, &capacity, stream) >= 0) {
      std::string text = line;
      if (size_t hash = text.find('#'); hash != std::string::npos) text.erase(hash);
      const char *blanks = " \t\r\n";
      size_t start = text.find_first_not_of(blanks);
      if (start == std::string::npos) continue;
      text = text.substr(start, text.find_last_not_of(blanks) - start + 1);
      // The word must be followed by a blank. As the text is trimmed, a match means an argument
      // follows; a bare "include" is no keyword and add_dir drops it as a relative directory.
      auto keyword = [&](const char *word) {
        size_t length = strlen(word);
        return text.compare(0, length, word) == 0 && text.size() > length &&
               (text[length] == ' ' || text[length] == '\t');
      };
      if (keyword("include")) {
        for (size_t at = 7;;) {
          at = text.find_first_not_of(blanks, at);
          if (at == std::string::npos) break;
          size_t end = text.find_first_of(blanks, at);
          if (end == std::string::npos) end = text.size();
          include(path, text.substr(at, end - at));
          at = end;
        }
      } else if (!keyword("hwcap")) {
        add_dir(text);
      }
    }
    free(line);
    fclose(stream);
  }
};

} // namespace

std::vector<std::string> read_loader_config(const char *root, const char *file) {
  loader_config_reader reader;
  reader.root = root ? root : "";
  reader.read(reader.root + file);
  // The move is explicit because a returned member, unlike a returned local, is otherwise copied.
  return std::move(reader.dirs);
}

// The directory part of the running program's path, looked up along PATH
// when argv[0] has no directory.
static std::string program_directory() {
  const char *program = config.program_name ? config.program_name : "";
  std::string path = program;
  if (!strchr(program, '/')) {
    const char *env = getenv("PATH");
    std::string dirs = env ? env : "";
    size_t start = 0;
    path.clear();
    // The bound is inclusive so that an empty last entry is seen too: "/bin:" yields "/bin" and
    // then "", which stands for the current directory.
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + program;
      if (access(candidate.c_str(), X_OK) == 0) {
        path = candidate;
        break;
      }
      start = end + 1;
    }
  }
  size_t slash = path.rfind('/');
  // If PATH had no match, path is empty and "." is returned.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

static bool has_script_subdirectory(const char *dir) {
  std::string sub = std::string(dir) + "/vekscripts";
  struct stat status;
  return stat(sub.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

static void find_script_directory() {
  if (script_dirs_searched) return;
  // Set before looking, so a failed search is not repeated for the next script.
  script_dirs_searched = true;
  static const char target_lib[] = "/usr/local/i686-unknown-kiv0.3/lib";
  char *candidates[4] = {
      relocated_prefix(config.program_name, "/usr/local/bin", target_lib),
      relocated_prefix(config.program_name, "/usr/local/i686-unknown-kiv0.3/bin", target_lib),
      strdup_or_die(target_lib),
      strdup_or_die(program_directory().c_str()),
  };
  for (char *candidate : candidates) {
    // The first candidate with a script subdirectory wins. Its string then belongs to script_dirs,
    // which is why the branch skips the free below.
    if (!script_dirs && candidate && has_script_subdirectory(candidate)) {
      script_dirs = static_cast<search_dir *>(calloc_or_die(1, sizeof(search_dir)));
      script_dirs->name = candidate;
      script_dirs->from_command_line = true;
      continue;
    }
    free(candidate);
  }
}

// The reason the last script candidate could not be opened.
static int script_open_errno;

static FILE *try_script(const char *path) {
  FILE *stream = fopen(path, "r");
  // A directory opens for reading here but is no script; the search goes on.
  struct stat status;
  if (stream && fstat(fileno(stream), &status) == 0 && S_ISDIR(status.st_mode)) {
    fclose(stream);
    stream = nullptr;
    errno = EISDIR;
  }
  if (!stream) script_open_errno = errno;
  if (stream) note_dependency(path);
  if (config.trace_search)
    report_info(stream ? vek_text("opened script file %s\n")
                       : vek_text("cannot find script file %s\n"),
                path);
  return stream;
}

static void open_script(const char *name, bool default_only) {
  script_open_errno = ENOENT;
  FILE *stream = default_only ? nullptr : try_script(name);
  if (!stream) {
    find_script_directory();
    // A default script is looked for only in the built-in directory. Other scripts are tried as
    // named, then along search_dirs, and there last.
    search_dir *lists[2] = {default_only ? nullptr : search_dirs, script_dirs};
    for (search_dir *list : lists)
      for (search_dir *dir = list; dir && !stream; dir = dir->next)
        stream = try_script((std::string(dir->name) + "/" + name).c_str());
  }
  if (!stream) {
    errno = script_open_errno;
    kest_set_error(KERR_SYSCALL);
    report_error(vek_text("%P%F: cannot open linker script file %s: %E\n"), name);
  }
  // The scanner is given the name as requested, not the path where the script was found.
  push_input_file(stream, name);
  config.script_stream = stream;
}

void open_command_file(const char *name) {
  open_script(name, false);
}

void open_default_command_file(const char *name) {
  open_script(name, true);
}

static void free_search_dirs(search_dir *dir) {
  while (dir) {
    search_dir *next = dir->next;
    free(const_cast<char *>(dir->name));
    free(dir);
    dir = next;
  }
}

void reset_search_state() {
  free_search_dirs(search_dirs);
  free_search_dirs(script_dirs);
  for (arch_suffix *suffix = arch_suffixes, *next; suffix; suffix = next) {
    next = suffix->next;
    free(const_cast<char *>(suffix->name));
    free(suffix);
  }
  search_dirs = nullptr;
  command_line_tail = search_tail = &search_dirs;
  arch_suffixes = nullptr;
  arch_tail = &arch_suffixes;
  output_arch = output_architecture{};
  input_file_missing = false;
  script_dirs = nullptr;
  script_dirs_searched = false;
  dependency_names.clear();
  dependency_seen.clear();
}
