// The compiled-in target vectors, the default target, and choosing a target
// by name or by configuration triplet.
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>

#include "kest/kest.h"

// The order matters: recognition tries the targets in this order, and the
// list of supported targets is printed in it.
const kest_target *const kest_target_vectors[] = {
    &elf32_i386_vec, &elf32_little_vec, &elf32_big_vec, &srec_vec, &symbolsrec_vec,
    &verilog_vec,    &tekhex_vec,       &binary_vec,    &ihex_vec, nullptr,
};

namespace {

// Null until kest_default_target first fills it in, so other code reads it through that function.
const kest_target *default_target = nullptr;

struct target_alias {
  const char *pattern;
  const char *target_name; // none: the target of the next entry that has one
};

// The first matching pattern wins. An entry without a target name borrows from the entries below
// it, so a new entry must go above the one whose target it should share, and the last entry must
// carry a name.
constexpr target_alias aliases[] = {
    {"i[3-7]86-*-sysv4*", nullptr},       {"i[3-7]86-*-unixware*", nullptr},
    {"i[3-7]86-*-elf", nullptr},          {"i[3-7]86-*-sco3.2v5*", nullptr},
    {"i[3-7]86-*-dgux*", nullptr},        {"i[3-7]86-*-sysv5*", nullptr},
    {"i[3-7]86-*-kaos*", nullptr},        {"i[3-7]86-*-nto*", nullptr},
    {"i[3-7]86-*-aros*", nullptr},        {"i[3-7]86-*-chorus*", nullptr},
    {"i[3-7]86-*-dicos*", nullptr},       {"i[3-7]86-*-rtems*", nullptr},
    {"i[3-7]86-*-netbsdelf*", nullptr},   {"i[3-7]86-*-netbsd*-kiv*", nullptr},
    {"i[3-7]86-*-knetbsd*-kiv", nullptr}, {"i[3-7]86-*-openbsd*", nullptr},
    {"i[3-7]86-*-netware*", nullptr},     {"i[3-7]86-*-linux-*", nullptr},
    {"i[3-7]86-*-lynxos*", nullptr},      {"i[3-7]86-*-kiv*", nullptr},
    {"i[3-7]86-*-moss*", nullptr},        {"i[3-7]86-*-beoself*", nullptr},
    {"i[3-7]86-*-beos*", nullptr},        {"i[3-7]86-*-rdos*", nullptr},
    {"i[3-7]86-*-chaos", "elf32-i386"},
};

const kest_target *by_exact_name(const char *name) {
  for (const kest_target *const *t = kest_target_vectors; *t; t++)
    if (std::strcmp((*t)->name, name) == 0) return *t;
  return nullptr;
}

// Exact names first, then the configuration triplets.
const kest_target *lookup(const char *name) {
  // Exact names come first, so a pattern can never hide a compiled-in target.
  if (const kest_target *exact = by_exact_name(name)) return exact;
  constexpr size_t count = sizeof aliases / sizeof aliases[0];
  for (size_t i = 0; i < count; i++) {
    if (fnmatch(aliases[i].pattern, name, 0) != 0) continue;
    // For example, "i686-pc-linux-gnu" matches the "linux-" entry, which has no name. The scan
    // runs on from there to the last entry and yields "elf32-i386".
    for (size_t j = i; j < count; j++)
      if (aliases[j].target_name) return by_exact_name(aliases[j].target_name);
    return nullptr;
  }
  return nullptr;
}

} // namespace

// The choice is made on the first call and kept, so later calls return the same target until
// kest_set_default_target replaces it.
const kest_target *kest_default_target() {
  if (!default_target) {
    default_target = by_exact_name("elf32-i386");
    if (!default_target) default_target = kest_target_vectors[0];
  }
  return default_target;
}

// The environment is consulted only when name is null. A null result from both, or the word
// "default" from either, selects the default target and marks the handle as defaulted. The handle
// may be null when only the lookup is wanted.
const kest_target *kest_find_target(const char *name, kest *handle) {
  if (!name) name = std::getenv("KIVTARGET");
  if (!name || std::strcmp(name, "default") == 0) {
    const kest_target *target = kest_default_target();
    if (handle) {
      handle->target = target;
      handle->target_defaulted = 1;
    }
    return target;
  }
  // Cleared before the lookup, so after an unknown name the flag is 0 while handle->target keeps
  // its earlier value.
  if (handle) handle->target_defaulted = 0;
  const kest_target *target = lookup(name);
  if (!target) {
    kest_set_error(KERR_INVALID_TARGET);
    return nullptr;
  }
  if (handle) handle->target = target;
  return target;
}

// The name must not be null. An unknown name returns false, leaves the current default in place
// and, unlike kest_find_target, sets no error.
bool kest_set_default_target(const char *name) {
  if (std::strcmp(name, kest_default_target()->name) == 0) return true;
  const kest_target *target = lookup(name);
  if (!target) return false;
  default_target = target;
  return true;
}

// Returns a newly allocated, null-terminated array, or null when the allocation fails. The strings
// in it belong to the target vectors and must not be freed.
const char **kest_target_list() {
  size_t count = 0;
  for (const kest_target *const *t = kest_target_vectors; *t; t++)
    count++;
  auto names = static_cast<const char **>(kest_heap_alloc2(count + 1, sizeof(char *)));
  if (!names) return nullptr;
  // The first vector is listed once even if it appears again further down the table, so n may end
  // below count.
  size_t n = 0;
  for (const kest_target *const *t = kest_target_vectors; *t; t++)
    if (t == kest_target_vectors || *t != kest_target_vectors[0]) names[n++] = (*t)->name;
  names[n] = nullptr;
  return names;
}

// Returns the first target in table order that the predicate accepts, or null, without setting an
// error.
const kest_target *kest_search_for_target(bool (*predicate)(const kest_target *, void *),
                                          void *data) {
  for (const kest_target *const *t = kest_target_vectors; *t; t++)
    if (predicate(*t, data)) return *t;
  return nullptr;
}
