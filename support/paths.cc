// File-name services and the relocation of configured directories.

#include "support/paths.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/alloc.h"

const char *last_path_component(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

char *canonical_path(const char *path) {
  if (char *resolved = realpath(path, nullptr)) {
    char *copy = strdup_or_die(resolved);
    std::free(resolved);
    return copy;
  }
  return strdup_or_die(path);
}

int remove_if_ordinary(const char *path) {
  struct stat status;
  if (lstat(path, &status) != 0) return -1;
  if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return -1;
  return unlink(path);
}

namespace {

// Splits a path into components: a name followed by its run of '/'; a
// leading run of '/' is a component of its own.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> components;
  size_t start = 0;
  size_t i = 0;
  while (i < path.size() && path[i] == '/')
    ++i;
  if (i > 0) {
    components.push_back(path.substr(0, i));
    start = i;
  }
  while (start < path.size()) {
    i = start;
    while (i < path.size() && path[i] != '/')
      ++i;
    while (i < path.size() && path[i] == '/')
      ++i;
    components.push_back(path.substr(start, i - start));
    start = i;
  }
  return components;
}

// Two components name the same directory when they agree up to their
// trailing separators: "bin/" of the program's path and the final "bin"
// of a configured directory.
bool same_component(std::string_view a, std::string_view b) {
  auto name = [](std::string_view c) {
    size_t end = c.size();
    while (end > 0 && c[end - 1] == '/')
      --end;
    return end == 0 ? c : c.substr(0, end);
  };
  return name(a) == name(b);
}

// The first executable file named `name` along PATH, or `name`.
std::string find_on_path(const char *name) {
  const char *path = std::getenv("PATH");
  if (!path) return name;
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? std::string("./") : std::string(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    // A directory is searchable, not executable: only a file qualifies.
    struct stat status;
    if (access(candidate.c_str(), X_OK) == 0 && stat(candidate.c_str(), &status) == 0 &&
        !S_ISDIR(status.st_mode))
      return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return name;
}

} // namespace

char *relocated_prefix(const char *program, const char *bin_dir, const char *target_dir) {
  if (!program || !bin_dir || !target_dir) return nullptr;

  std::string program_path =
      std::strchr(program, '/') ? std::string(program) : find_on_path(program);
  char *canonical = canonical_path(program_path.c_str());
  std::string program_name(canonical);
  std::free(canonical);

  std::vector<std::string_view> prog = split_components(program_name);
  if (!prog.empty()) prog.pop_back();
  std::vector<std::string_view> bin = split_components(bin_dir);
  std::vector<std::string_view> target = split_components(target_dir);

  if (prog.size() == bin.size()) {
    size_t i = 0;
    while (i < prog.size() && same_component(prog[i], bin[i]))
      ++i;
    if (i == prog.size()) return nullptr;
  }

  size_t common = 0;
  size_t limit = bin.size() < target.size() ? bin.size() : target.size();
  while (common < limit && same_component(bin[common], target[common]))
    ++common;
  if (common == 0) return nullptr;

  std::string result;
  for (std::string_view c : prog)
    result += c;
  for (size_t i = common; i < bin.size(); ++i)
    result += "../";
  for (size_t i = common; i < target.size(); ++i)
    result += target[i];
  return strdup_or_die(result.c_str());
}
