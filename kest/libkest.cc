// The object layer's error state, its messages, the replaceable error
// handler with the "%A"/"%B" conversions, assertion and internal-error
// reports, allocation helpers and demangling.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/elf.h"
#include "kest/kest.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "support/demangle.h"
#include "support/msgcat.h"
#include "support/strutil.h"

#ifndef VEK_VERSION
#define VEK_VERSION "0.1.0"
#endif

namespace {

// Per thread, so that work done ahead on a worker leaves the main
// thread's code alone.
thread_local kest_error current_error = KERR_NONE;
thread_local kest *input_error_file = nullptr;
thread_local kest_error input_error_inner = KERR_NONE;
thread_local kest_ahead *working_ahead = nullptr;
const char *program_name = nullptr;
kest_error_handler_fn error_handler = kest_default_error_handler;

const char *const error_messages[] = {
    "No error",
    "System call error",
    "Invalid kest target",
    "File in wrong format",
    "Archive object file in wrong format",
    "Invalid operation",
    "Memory exhausted",
    "No symbols",
    "Archive has no index; run ranlib to add one",
    "No more archived files",
    "Malformed archive",
    "File format not recognized",
    "File format is ambiguous",
    "Section has no contents",
    "Nonrepresentable section on output",
    "Symbol needs debug section which does not exist",
    "Bad value",
    "File truncated",
    "File too big",
    "unknown file type",
    "Error reading %s: %s",
    "#<Invalid error code>",
};

// Room for the handler's rewritten format, terminator included.
constexpr size_t HANDLER_BUFFER = 1000;

// Shortens `path` (usually __FILE__) to the part from the last "kest/" on,
// so reports name the unit the way a reader finds it in the tree.
const char *unit_path(const char *path) {
  const char *found = nullptr;
  // Restarting one character after each hit finds the last match: "kest/src/kest/elf.cc" gives
  // "kest/elf.cc".
  for (const char *p = std::strstr(path, "kest/"); p; p = std::strstr(p + 1, "kest/"))
    found = p;
  return found ? found : path;
}

} // namespace

kest_error kest_get_error() {
  return current_error;
}

void kest_set_error(kest_error code) {
  current_error = code;
}

void kest_set_input_error(kest *input, kest_error inner) {
  // The inner code must be a plain one below KERR_ON_INPUT. Otherwise kest_error_message, which
  // calls itself for the inner code, would recurse without end.
  if (inner >= KERR_ON_INPUT) KEST_INTERNAL_ERROR();
  current_error = KERR_ON_INPUT;
  input_error_file = input;
  input_error_inner = inner;
}

// The caller must not free the result. For KERR_ON_INPUT the text lives in a static buffer that
// the next such message replaces.
const char *kest_error_message(kest_error code) {
  // Uses errno as it is now, not as it was when the error was set, so ask for the message before
  // another call can change errno.
  if (code == KERR_SYSCALL) return system_error_text(errno);
  if (code == KERR_ON_INPUT) {
    static char *text = nullptr;
    const char *inner = kest_error_message(input_error_inner);
    const char *name =
        input_error_file && input_error_file->file_name ? input_error_file->file_name : "";
    const char *format = kest_text(error_messages[KERR_ON_INPUT]);
    // The first pass only measures, the second fills a block of exactly that size. The old text is
    // freed after the new one is complete, and if anything fails the inner message alone is
    // returned.
    int length = std::snprintf(nullptr, 0, format, name, inner);
    if (length < 0) return inner;
    char *fresh = static_cast<char *>(std::malloc(size_t(length) + 1));
    if (!fresh) return inner;
    std::snprintf(fresh, size_t(length) + 1, format, name, inner);
    std::free(text);
    text = fresh;
    return text;
  }
  // Codes beyond the table share its last entry instead of indexing past the end.
  if (code > KERR_INVALID_CODE) code = KERR_INVALID_CODE;
  return kest_text(error_messages[code]);
}

void kest_print_error(const char *prefix) {
  const char *message = kest_error_message(current_error);
  if (prefix && *prefix)
    std::fprintf(stderr, "%s: %s\n", prefix, message);
  else
    std::fprintf(stderr, "%s\n", message);
}

// Returns the former handler so that a caller can put it back later. The report functions call the
// stored pointer without a null check.
kest_error_handler_fn kest_set_error_handler(kest_error_handler_fn handler) {
  kest_error_handler_fn previous = error_handler;
  error_handler = handler;
  return previous;
}

namespace {
void abandon_instead_of_report(const char *, ...) {
  kest_give_up();
}
} // namespace

kest_error_handler_fn kest_get_error_handler() {
  return working_ahead ? abandon_instead_of_report : error_handler;
}

void kest_ahead_begin(kest_ahead *work) {
  working_ahead = work;
}

void kest_ahead_end() {
  working_ahead = nullptr;
}

kest_ahead *kest_working_ahead() {
  return working_ahead;
}

bool kest_give_up(bool affects_later) {
  if (working_ahead) {
    working_ahead->abandoned = true;
    if (affects_later) working_ahead->affects_later = true;
  }
  return false;
}

bool kest_ahead_keep(kest_section *section, uint32_t offset, uint32_t info) {
  kest_ahead *work = working_ahead;
  if (work->record_count == work->record_capacity) {
    uint32_t capacity = work->record_capacity ? work->record_capacity * 2 : 16;
    auto grown = static_cast<kest_ahead_record *>(
        std::realloc(work->records, capacity * sizeof(kest_ahead_record)));
    if (!grown) return kest_give_up();
    work->records = grown;
    work->record_capacity = capacity;
  }
  work->records[work->record_count++] = kest_ahead_record{section, offset, info};
  return true;
}

// Keeps the pointer, not a copy, so the string must stay valid as long as errors may be reported.
void kest_set_program_name(const char *name) {
  program_name = name;
}

// The text "%B" stands for: "archive(member)" for a member, else the name.
static void file_text(const kest *file, char *out, size_t room) {
  const char *name = file->file_name ? file->file_name : "";
  if (file->containing_archive && file->containing_archive->file_name)
    std::snprintf(out, room, "%s(%s)", file->containing_archive->file_name, name);
  else
    std::snprintf(out, room, "%s", name);
}

// The group a section of an ELF file belongs to, or none.
static const char *section_group_name(const kest_section *section) {
  const elf_section_data *data = elf_section_data_of(section);
  // A group name is given only when the section is linked to a group and that name is known; a
  // missing piece means no suffix.
  if (!data || !data->next_in_group || !data->group_name) return nullptr;
  return data->group_name;
}

// The text "%A" stands for: the section name, with its group's name for a
// member of a section group.
static void section_text(const kest_section *section, char *out, size_t room) {
  const char *name = section->name ? section->name : "";
  const char *group = nullptr;
  // The family test must come first, because the ELF section data is meaningful only for an ELF
  // owner. The group section itself is left without a suffix; a member appears as, say,
  // ".text[foo]".
  if (section->owner && section->owner->target && section->owner->target->family == FAMILY_ELF &&
      !(section->flags & SF_GROUP))
    group = section_group_name(section);
  if (group)
    std::snprintf(out, room, "%s[%s]", name, group);
  else
    std::snprintf(out, room, "%s", name);
}

// Works in two passes: the first replaces %A and %B by text in a copy of the format, the second
// hands that copy to vfprintf for the ordinary conversions.
void kest_default_error_handler(const char *format, ...) {
  // Flushing first keeps earlier normal output ahead of the message when both streams go to the
  // same place.
  std::fflush(stdout);
  std::fprintf(stderr, "%s: ", program_name ? program_name : "KEST");

  size_t format_length = std::strlen(format);
  // An over-long format cannot be rewritten safely; end through the exit
  // hooks so that a half-written output is still removed.
  if (format_length > HANDLER_BUFFER - 1) exit_with_hooks(1);

  va_list args;
  va_start(args, format);

  char rewritten[HANDLER_BUFFER];
  char *out = rewritten;
  // Bytes still free for substitutions: each replaced two-character
  // conversion gives its two bytes back.
  size_t left = HANDLER_BUFFER - 1 - format_length;
  bool replaced = false;
  for (const char *p = format; *p;) {
    if (p[0] == '%' && (p[1] == 'A' || p[1] == 'B')) {
      char text[HANDLER_BUFFER];
      if (p[1] == 'B') {
        // The pointers are taken while the format is rewritten, before vfprintf reads the rest
        // from the same list. Arguments for %A and %B must therefore come first in the call,
        // wherever they stand in the format: "%s: bad file %B" is passed the handle and then the
        // string.
        kest *file = va_arg(args, kest *);
        if (!file) KEST_INTERNAL_ERROR();
        file_text(file, text, sizeof text);
      } else {
        kest_section *section = va_arg(args, kest_section *);
        if (!section) KEST_INTERNAL_ERROR();
        section_text(section, text, sizeof text);
      }
      // With a 20-character format 979 bytes are free at the start. A %B raises that to 981, and a
      // 30-character name without '%' leaves 951 for later substitutions.
      left += 2;
      replaced = true;
      // Copy with every '%' doubled, cut from the end to what fits.
      size_t written = 0;
      // The text becomes part of a format, so a name such as "a%b" must be stored as "a%%b" to
      // print unchanged.
      for (const char *t = text; *t; t++) {
        size_t need = *t == '%' ? 2 : 1;
        // Stopping before the pair keeps a doubled '%' whole; half of one would start a
        // conversion.
        if (written + need > left) break;
        *out++ = *t;
        if (*t == '%') *out++ = '%';
        written += need;
      }
      left -= written;
      p += 2;
      continue;
    }
    // Copies both characters together, so in "%%A" the second '%' is not mistaken for the start of
    // %A.
    if (p[0] == '%' && p[1]) {
      *out++ = *p++;
      *out++ = *p++;
      continue;
    }
    *out++ = *p++;
  }
  *out = 0;

  std::vfprintf(stderr, replaced ? rewritten : format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

void _kest_report_assertion(const char *source, int line) {
  if (working_ahead) {
    kest_give_up();
    return;
  }
  error_handler(kest_text("KEST %s assertion fail %s:%d"), VEK_VERSION, unit_path(source), line);
}

// Does not return to its caller: after two messages through the current handler it leaves by way
// of the exit hooks.
void _kest_report_internal_error(const char *source, int line, const char *function) {
  if (function)
    error_handler(kest_text("KEST %s internal error, aborting at %s line %d in %s\n"), VEK_VERSION,
                  unit_path(source), line, function);
  else
    error_handler(kest_text("KEST %s internal error, aborting at %s line %d\n"), VEK_VERSION,
                  unit_path(source), line);
  error_handler(kest_text("Please report this bug.\n"));
  exit_with_hooks(1);
}

// ---------------------------------------------------------------------------
// Allocation.

static bool product_overflows(uint64_t count, uint64_t size) {
  // Two factors of at most 0xffff give at most 4294836225, which fits in 32 bits, so the division
  // is skipped for them. Otherwise 65536 times 65536 is caught because 65536 exceeds UINT32_MAX /
  // 65536, which is 65535. The zero test must precede the division.
  return (count > 0xffff || size > 0xffff) && size != 0 && count > UINT32_MAX / size;
}

void *kest_alloc(kest *handle, uint64_t size) {
  // A request for 0 bytes takes 4, so that null can mean failure. Sizes above 32 bits are refused
  // before they reach the arena.
  void *block = size <= UINT32_MAX ? arena_alloc(handle->arena, size ? size : 4) : nullptr;
  if (!block) kest_set_error(KERR_NO_MEMORY);
  return block;
}

void *kest_zalloc(kest *handle, uint64_t size) {
  void *block = kest_alloc(handle, size);
  if (block) std::memset(block, 0, size);
  return block;
}

void *kest_alloc2(kest *handle, uint64_t count, uint64_t size) {
  if (product_overflows(count, size)) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  return kest_alloc(handle, count * size);
}

void *kest_zalloc2(kest *handle, uint64_t count, uint64_t size) {
  if (product_overflows(count, size)) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  return kest_zalloc(handle, count * size);
}

void kest_release(kest *handle, void *block) {
  arena_release(handle->arena, block);
}

void *kest_heap_alloc(uint64_t size) {
  // The comparison matters where size_t is narrower than 64 bits, as the argument would otherwise
  // be cut short. A zero size asks for one byte, so that success normally gives a real pointer.
  void *block = size <= SIZE_MAX ? std::malloc(size ? size : 1) : nullptr;
  if (!block && size) kest_set_error(KERR_NO_MEMORY);
  return block;
}

void *kest_heap_zalloc(uint64_t size) {
  void *block = size <= SIZE_MAX ? std::calloc(1, size ? size : 1) : nullptr;
  if (!block && size) kest_set_error(KERR_NO_MEMORY);
  return block;
}

void *kest_heap_alloc2(uint64_t count, uint64_t size) {
  if (product_overflows(count, size)) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  return kest_heap_alloc(count * size);
}

void *kest_heap_zalloc2(uint64_t count, uint64_t size) {
  if (product_overflows(count, size)) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  return kest_heap_zalloc(count * size);
}

// On failure the old block is still valid and still belongs to the caller. A size of 0 shrinks the
// block to one byte instead of freeing it.
void *kest_heap_realloc(void *block, uint64_t size) {
  void *fresh = size <= SIZE_MAX ? std::realloc(block, size ? size : 1) : nullptr;
  if (!fresh && size) kest_set_error(KERR_NO_MEMORY);
  return fresh;
}

// Suits callers that overwrite their only pointer with the result: on failure the old block is
// already freed and must not be used again.
void *kest_heap_realloc_or_free(void *block, uint64_t size) {
  void *fresh = kest_heap_realloc(block, size);
  if (!fresh) std::free(block);
  return fresh;
}

// ---------------------------------------------------------------------------
// Demangling.

char *kest_demangle(const kest *handle, const char *name, int options) {
  bool skipped = false;
  // The prefix is checked for being nonzero first; otherwise an empty name would match a zero
  // prefix and the pointer would step past the terminator.
  if (handle && handle->target && handle->target->symbol_prefix &&
      name[0] == handle->target->symbol_prefix) {
    name++;
    skipped = true;
  }
  // Leading dots and dollars and everything from the first '@' are kept away from the demangler
  // and put back afterwards. If "_Z3foov" becomes "foo()", then "._Z3foov@VER" becomes
  // ".foo()@VER": 1 + 5 + 4 characters and a terminator.
  size_t prefix_length = std::strspn(name, ".$");
  const char *rest = name + prefix_length;
  const char *at = std::strchr(rest, '@');
  char *demangled;
  if (at) {
    // The demangler takes a terminated string, so the part before '@' needs its own copy.
    char *base = strndup(rest, size_t(at - rest));
    if (!base) return nullptr;
    demangled = demangle_symbol(base, demangle_style(options));
    std::free(base);
  } else {
    demangled = demangle_symbol(rest, demangle_style(options));
  }
  // If a target prefix was removed, the shortened name is still a useful answer and is returned as
  // a copy; otherwise null tells the caller to keep the name it has.
  if (!demangled) return skipped ? strdup(name) : nullptr;
  size_t demangled_length = std::strlen(demangled);
  size_t suffix_length = at ? std::strlen(at) : 0;
  char *result =
      static_cast<char *>(std::malloc(prefix_length + demangled_length + suffix_length + 1));
  if (result) {
    std::memcpy(result, name, prefix_length);
    std::memcpy(result + prefix_length, demangled, demangled_length);
    if (at) std::memcpy(result + prefix_length + demangled_length, at, suffix_length);
    result[prefix_length + demangled_length + suffix_length] = 0;
  }
  std::free(demangled);
  return result;
}
