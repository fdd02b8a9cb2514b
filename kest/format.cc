// Format recognition: binding a handle to the target whose recogniser
// accepts the file, with the rules that settle ambiguity, and setting the
// format of an output.
#include <cstdlib>
#include <cstring>

#include "kest/archive.h"
#include "kest/kest.h"
#include "support/arena.h"

namespace {

constexpr size_t MAX_TARGETS = 32;

// What a recogniser may change on the handle, so that a failed trial leaves
// no trace for the next one and a failed recognition leaves the handle as it
// was.
struct handle_state {
  const kest_target *target;
  void *format_data;
  const arch_record *arch;
  uint32_t file_flags;
  uint32_t entry_address;
  uint32_t symbol_count;
  kest_symbol **output_symbols;
  uint32_t dynamic_symbol_count;
  bool had_sections;
  void *mark; // arena position before the first trial
};

handle_state save_state(kest *handle) {
  return handle_state{
      handle->target,         handle->format_data,          handle->arch,
      handle->file_flags,     handle->entry_address,        handle->symbol_count,
      handle->output_symbols, handle->dynamic_symbol_count, handle->section_count != 0,
      kest_alloc(handle, 0)};
}

// Undoes what a recogniser did.  The arena is rolled back to the mark, so
// the mark is taken again for the next trial.
void reset_state(kest *handle, handle_state &state) {
  // An archive trial may have opened members (the first one, to check its
  // target); they are handles of their own, outside the arena, and a thin
  // archive's members hold open files.
  if (handle->format == FORMAT_ARCHIVE && handle->format_data != state.format_data)
    _kest_archive_discard_members(handle);
  handle->format_data = state.format_data;
  handle->arch = state.arch;
  handle->file_flags = state.file_flags;
  handle->entry_address = state.entry_address;
  handle->symbol_count = state.symbol_count;
  handle->output_symbols = state.output_symbols;
  handle->dynamic_symbol_count = state.dynamic_symbol_count;
  if (!state.had_sections && handle->section_count != 0) kest_clear_section_list(handle);
  if (state.mark) {
    arena_release(handle->arena, state.mark);
    state.mark = kest_alloc(handle, 0);
  }
}

void restore(kest *handle, handle_state &state) {
  reset_state(handle, state);
  handle->target = state.target;
  handle->format = FORMAT_UNKNOWN;
}

bool accept(kest *handle, const kest_target *chosen) {
  handle->target = chosen;
  if (handle->direction == DIR_BOTH) handle->output_begun = 1;
  return true;
}

} // namespace

// A recognition done ahead of its turn: what the recogniser left on the
// handle, and the error code it left.
struct kest_ahead_result {
  const kest_target *target;
  void *format_data;
  const arch_record *arch;
  uint32_t file_flags;
  uint32_t entry_address;
  kest_section *sections;
  kest_section *last_section;
  uint32_t section_count;
  kest_error error;
};

namespace {

// Sets the result aside and makes the handle look as it was before.
bool keep_ahead_result(kest *handle, const handle_state &state, const kest_target *chosen) {
  auto *result = static_cast<kest_ahead_result *>(kest_alloc(handle, sizeof(kest_ahead_result)));
  if (!result) return false;
  *result = kest_ahead_result{chosen,
                              handle->format_data,
                              handle->arch,
                              handle->file_flags,
                              handle->entry_address,
                              handle->sections,
                              handle->last_section,
                              handle->section_count,
                              kest_get_error()};
  handle->format = FORMAT_UNKNOWN;
  handle->target = state.target;
  handle->format_data = state.format_data;
  handle->arch = state.arch;
  handle->file_flags = state.file_flags;
  handle->entry_address = state.entry_address;
  handle->sections = handle->last_section = nullptr;
  handle->section_count = 0;
  handle->recognized_ahead = result;
  return true;
}

// The file's turn: the result goes back on the handle, and its sections
// take their numbers now.
bool take_ahead_result(kest *handle) {
  const kest_ahead_result *result = handle->recognized_ahead;
  handle->recognized_ahead = nullptr;
  handle->format = FORMAT_OBJECT;
  handle->format_data = result->format_data;
  handle->arch = result->arch;
  handle->file_flags = result->file_flags;
  handle->entry_address = result->entry_address;
  handle->sections = result->sections;
  handle->last_section = result->last_section;
  handle->section_count = result->section_count;
  _kest_number_sections(handle);
  accept(handle, result->target);
  kest_set_error(result->error);
  return true;
}

bool is_recognize_mismatch(kest_error code) {
  return code == KERR_WRONG_FORMAT;
}

bool is_partial_mismatch(kest_error code) {
  return code == KERR_WRONG_MEMBER_FORMAT || code == KERR_AMBIGUOUS;
}

} // namespace

bool kest_check_format_matches(kest *handle, kest_format kind, const char ***names) {
  if (names) *names = nullptr;
  if ((handle->direction != DIR_READ && handle->direction != DIR_BOTH) || kind > FORMAT_CORE) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  if (handle->recognized_ahead && kind == FORMAT_OBJECT && handle->format == FORMAT_UNKNOWN)
    return take_ahead_result(handle);
  if (handle->format != FORMAT_UNKNOWN) return handle->format == kind;

  handle_state state = save_state(handle);
  const kest_target *saved = state.target;
  const kest_target *full[MAX_TARGETS], *partial[MAX_TARGETS];
  size_t full_count = 0, partial_count = 0;
  handle->format = kind;

  if (!handle->target_defaulted) {
    if (kest_seek(handle, 0, SEEK_SET) != 0) {
      restore(handle, state);
      return false;
    }
    if (const kest_target *r = saved->recognize[kind](handle)) return accept(handle, r);
    if (kind == FORMAT_ARCHIVE && saved == &binary_vec) {
      restore(handle, state);
      kest_set_error(KERR_NOT_RECOGNIZED);
      return false;
    }
  }

  const kest_target *preferred = kest_default_target();
  const kest_target *choice = nullptr, *choice_tried = nullptr;
  const kest_target *partial_choice = nullptr;
  const kest_target *last_accepting = nullptr; // whose results the handle now holds
  for (const kest_target *const *t = kest_target_vectors; *t; t++) {
    const kest_target *target = *t;
    if (target == &binary_vec || (!handle->target_defaulted && target == saved)) continue;
    reset_state(handle, state);
    handle->target = target;
    last_accepting = nullptr;
    if (kest_seek(handle, 0, SEEK_SET) != 0) {
      restore(handle, state);
      return false;
    }
    kest_set_error(KERR_WRONG_FORMAT);
    const kest_target *r = target->recognize[kind](handle);
    if (r && (kind != FORMAT_ARCHIVE || handle->has_index)) {
      if (r == preferred) return accept(handle, r);
      choice = r;
      choice_tried = target;
      last_accepting = target;
      if (full_count < MAX_TARGETS) full[full_count++] = r;
    } else if (r || is_partial_mismatch(kest_get_error())) {
      if (partial_choice != preferred) partial_choice = target;
      if (r) last_accepting = target;
      if (partial_count < MAX_TARGETS) partial[partial_count++] = target;
    } else if (!is_recognize_mismatch(kest_get_error())) {
      kest_error code = kest_get_error();
      restore(handle, state);
      kest_set_error(code);
      return false;
    }
  }

  size_t match_count = full_count;
  const kest_target **candidates = full;
  if (full_count == 0) {
    choice = choice_tried = partial_choice;
    if (partial_choice == preferred && partial_choice) {
      match_count = 1;
    } else {
      match_count = partial_count;
      candidates = partial;
    }
  }

  if (match_count == 1) {
    // A later trial has replaced the chosen recogniser's results: read the
    // file again with it.
    if (last_accepting != choice_tried) {
      reset_state(handle, state);
      handle->target = choice_tried;
      if (kest_seek(handle, 0, SEEK_SET) != 0) {
        restore(handle, state);
        return false;
      }
      const kest_target *again = choice_tried->recognize[kind](handle);
      if (!again && !is_partial_mismatch(kest_get_error())) {
        kest_error code = kest_get_error();
        restore(handle, state);
        kest_set_error(code);
        return false;
      }
    }
    return accept(handle, choice);
  }

  restore(handle, state);
  if (match_count == 0) {
    kest_set_error(KERR_NOT_RECOGNIZED);
    return false;
  }
  kest_set_error(KERR_AMBIGUOUS);
  if (names) {
    auto list = static_cast<const char **>(kest_heap_alloc2(match_count + 1, sizeof(char *)));
    if (list) {
      for (size_t i = 0; i < match_count; i++)
        list[i] = candidates[i]->name;
      list[match_count] = nullptr;
      *names = list;
    }
    kest_set_error(KERR_AMBIGUOUS);
  }
  return false;
}

bool kest_prepare_recognition_ahead(kest *handle) {
  if (handle->direction != DIR_READ || handle->format != FORMAT_UNKNOWN ||
      handle->target_defaulted || !handle->target || handle->target->family != FAMILY_ELF ||
      handle->io != &kest_cache_io || handle->member_data || handle->containing_archive ||
      handle->position != 0)
    return false;
  // The recogniser reads a mapped file through its mapping alone, never
  // through the stream, which the open-file cache shares between handles.
  int64_t size = kest_file_size(handle);
  return size > 0 && kest_view(handle, 0, uint64_t(size)) && handle->map_base;
}

bool kest_recognize_ahead(kest *handle, kest_format kind) {
  handle_state state = save_state(handle);
  handle->format = kind;
  kest_ahead work{};
  kest_ahead_begin(&work);
  const kest_target *r = handle->target->recognize[kind](handle);
  kest_ahead_end();
  if (r && !work.abandoned && keep_ahead_result(handle, state, r)) return true;
  restore(handle, state);
  return false;
}

bool _kest_recognize_read(kest *handle, void *buffer, int64_t count) {
  if (kest_read(buffer, count, handle) == count) return true;
  if (kest_get_error() != KERR_SYSCALL) kest_set_error(KERR_WRONG_FORMAT);
  return false;
}

bool kest_check_format(kest *handle, kest_format kind) {
  return kest_check_format_matches(handle, kind, nullptr);
}

bool kest_set_format(kest *handle, kest_format kind) {
  if ((handle->direction != DIR_NONE && handle->direction != DIR_WRITE) || kind > FORMAT_CORE) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  if (handle->format != FORMAT_UNKNOWN) return handle->format == kind;
  handle->format = kind;
  if (!handle->target->set_format[kind](handle)) {
    handle->format = FORMAT_UNKNOWN;
    return false;
  }
  return true;
}

const char *kest_format_name(kest_format kind) {
  switch (kind) {
  case FORMAT_UNKNOWN:
    return "unknown";
  case FORMAT_OBJECT:
    return "object";
  case FORMAT_ARCHIVE:
    return "archive";
  case FORMAT_CORE:
    return "core";
  default:
    return "invalid";
  }
}
