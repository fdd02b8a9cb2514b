// Sections of a handle: the four standard pseudo-sections, creation and
// lookup through the handle's section name table, and reading and writing
// section contents.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kest/kest.h"

namespace {

// Section numbers over all handles; 0-3 belong to the standard sections.
int32_t next_section_id = 16;

} // namespace

// A standard section and its section symbol, which belong to no handle.
#define STANDARD_SECTION(var, section_name, section_id, section_flags)                             \
  static kest_symbol var##_symbol = {nullptr, section_name, 0, SYM_SECTION, &var, {nullptr}};      \
  kest_section var = {                                                                             \
      .name = section_name,                                                                        \
      .id = section_id,                                                                            \
      .flags = section_flags,                                                                      \
      .gc_mark = 1,                                                                                \
      .output_section = &var,                                                                      \
      .symbol = &var##_symbol,                                                                     \
      .symbol_slot = &var.symbol,                                                                  \
  };

// kest_is_standard_section tells these four by address, so a copy of one would no longer count as
// standard. Each is its own output_section, which lets code that goes through output_section
// handle them without a special case.
STANDARD_SECTION(kest_com_section, "*COM*", 0, SF_COMMON)
STANDARD_SECTION(kest_und_section, "*UND*", 1, 0)
STANDARD_SECTION(kest_abs_section, "*ABS*", 2, 0)
STANDARD_SECTION(kest_ind_section, "*IND*", 3, 0)
#undef STANDARD_SECTION

namespace {

bool is_standard_name(const char *name) {
  return std::strcmp(name, KEST_COM_SECTION_NAME) == 0 ||
         std::strcmp(name, KEST_UND_SECTION_NAME) == 0 ||
         std::strcmp(name, KEST_ABS_SECTION_NAME) == 0 ||
         std::strcmp(name, KEST_IND_SECTION_NAME) == 0;
}

// Returns the shared object itself, not a copy. Null tells kest_make_section_old_way to go on to
// the handle's own table.
kest_section *standard_section_named(const char *name) {
  if (std::strcmp(name, KEST_COM_SECTION_NAME) == 0) return &kest_com_section;
  if (std::strcmp(name, KEST_UND_SECTION_NAME) == 0) return &kest_und_section;
  if (std::strcmp(name, KEST_ABS_SECTION_NAME) == 0) return &kest_abs_section;
  if (std::strcmp(name, KEST_IND_SECTION_NAME) == 0) return &kest_ind_section;
  return nullptr;
}

// The cast holds only while the hash entry sits at the very start of kest_section_entry, so no
// field may be placed before it.
kest_section_entry *entry_of(kest_hash_entry *entry) {
  return reinterpret_cast<kest_section_entry *>(entry);
}

// The entry's section, or none for an entry made by a lookup that has no
// section yet.
kest_section *section_of(kest_hash_entry *entry) {
  kest_section *section = &entry_of(entry)->section;
  // A null name marks an empty entry: _kest_section_entry_new zeroes the section, and
  // finish_section clears the name again when the hook fails.
  return section->name ? section : nullptr;
}

// Finishes a section whose entry has just been made: numbers it, lets the
// format attach its data and appends it to the list.
kest_section *finish_section(kest *handle, kest_section *section, const char *name,
                             uint32_t flags) {
  section->name = name;
  section->flags = flags;
  section->owner = handle;
  // Work ahead of its turn numbers nothing: the numbers follow the order
  // in which the link meets the sections (_kest_number_sections).
  bool ahead = kest_working_ahead() != nullptr;
  section->id = ahead ? 0 : next_section_id;
  section->index = int32_t(handle->section_count);
  section->output_section = nullptr;
  if (!handle->target->new_section_hook(handle, section)) {
    section->name = nullptr;
    return nullptr;
  }
  section->prev = handle->last_section;
  section->next = nullptr;
  if (handle->last_section)
    handle->last_section->next = section;
  else
    handle->sections = section;
  handle->last_section = section;
  if (!ahead) next_section_id++;
  handle->section_count++;
  return section;
}

// Creates a section; with `anyway` also when the name is taken, as a second
// entry right after the first so lookups meet them in creation order.
kest_section *new_section(kest *handle, const char *name, uint32_t flags, bool anyway) {
  // kest_set_section_contents sets output_begun after a successful write; from then on the handle
  // takes no new sections.
  if (handle->output_begun) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  kest_hash_entry *entry = hash_lookup(&handle->section_table, name, true, false);
  if (!entry) return nullptr;
  if (section_of(entry)) {
    if (!anyway) return nullptr;
    // Append after the last entry of this name, keeping the run together.
    kest_section_entry *head = entry_of(entry);
    // run_tail is kept on the first entry of a name and is null while there is just one. With
    // three sections of one name it points at the third, so a fourth is linked behind that without
    // walking the run.
    kest_hash_entry *last = head->run_tail ? head->run_tail : entry;
    kest_hash_table *table = &handle->section_table;
    kest_hash_entry *fresh = table->new_entry(nullptr, table, name);
    if (!fresh) return nullptr;
    // This entry did not come from hash_lookup, so its key fields are taken from the first entry
    // and the table count is raised by hand below.
    fresh->string = entry->string;
    fresh->hash = entry->hash;
    fresh->check = entry->check;
    fresh->chain = last->chain;
    last->chain = fresh;
    head->run_tail = fresh;
    table->count++;
    entry = fresh;
  }
  return finish_section(handle, &entry_of(entry)->section, name, flags);
}

} // namespace

// A non-null block is memory the caller has already allocated, which must be large enough for a
// kest_section_entry; with null the entry is allocated from the table.
kest_hash_entry *_kest_section_entry_new(kest_hash_entry *block, kest_hash_table *table,
                                         const char *key) {
  if (!block) {
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(kest_section_entry)));
    if (!block) return nullptr;
  }
  kest_hash_entry *entry = hash_new_entry(block, table, key);
  if (entry) {
    std::memset(&entry_of(entry)->section, 0, sizeof(kest_section));
    entry_of(entry)->run_tail = nullptr;
  }
  return entry;
}

bool kest_is_standard_section(const kest_section *s) {
  return s == &kest_com_section || s == &kest_und_section || s == &kest_abs_section ||
         s == &kest_ind_section;
}

// Finds the first section created under the name. Later ones of the same name are reached through
// kest_section_by_name_if or the section list.
kest_section *kest_section_by_name(kest *handle, const char *name) {
  kest_hash_entry *entry = hash_lookup(&handle->section_table, name, false, false);
  return entry ? section_of(entry) : nullptr;
}

kest_section *kest_section_by_name_if(kest *handle, const char *name,
                                      kest_section_predicate predicate, void *data) {
  kest_hash_entry *entry = hash_lookup(&handle->section_table, name, false, false);
  for (; entry; entry = entry->chain) {
    // Entries of one name stand next to each other in the chain, so the first different name ends
    // the search. The pointer comparison merely saves a strcmp.
    if (entry->string != name && std::strcmp(entry->string, name) != 0) break;
    kest_section *section = section_of(entry);
    if (section && predicate(handle, section, data)) return section;
  }
  return nullptr;
}

kest_section *kest_find_section_if(kest *handle, kest_section_predicate predicate, void *data) {
  for (kest_section *s = handle->sections; s; s = s->next)
    if (predicate(handle, s, data)) return s;
  return nullptr;
}

// The next pointer is read after the callback returns, so the callback must not free or unlink its
// section. One that it appends is visited too, and the final check still holds because
// section_count grows with it.
void kest_for_each_section(kest *handle, kest_section_function function, void *data) {
  uint32_t visited = 0;
  for (kest_section *s = handle->sections; s; s = s->next, visited++)
    function(handle, s, data);
  if (visited != handle->section_count) KEST_INTERNAL_ERROR();
}

// Returns null for a standard name and for a name already in use, in both cases without setting an
// error code here.
kest_section *kest_make_section_with_flags(kest *handle, const char *name, uint32_t flags) {
  if (is_standard_name(name)) return nullptr;
  return new_section(handle, name, flags, false);
}

kest_section *kest_make_section(kest *handle, const char *name) {
  return kest_make_section_with_flags(handle, name, 0);
}

// Standard names are not refused on this path; such a name yields an ordinary section owned by the
// handle.
kest_section *kest_make_section_anyway_with_flags(kest *handle, const char *name, uint32_t flags) {
  return new_section(handle, name, flags, true);
}

kest_section *kest_make_section_anyway(kest *handle, const char *name) {
  return kest_make_section_anyway_with_flags(handle, name, 0);
}

// Unlike kest_make_section, hands back the existing section when the name is taken, and the shared
// object for a standard name. The hook still runs on a standard section so that the format can
// attach its data.
kest_section *kest_make_section_old_way(kest *handle, const char *name) {
  if (handle->output_begun) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  if (kest_section *standard = standard_section_named(name))
    return handle->target->new_section_hook(handle, standard) ? standard : nullptr;
  if (kest_section *existing = kest_section_by_name(handle, name)) return existing;
  return new_section(handle, name, 0, false);
}

// Tries suffixes upwards until a name is unused. With the template ".text", a counter of 3 and
// ".text.3" taken, the result is ".text.4" and the counter becomes 5. The name is heap memory that
// the caller owns; no section is created.
char *kest_unique_section_name(kest *handle, const char *name_template, int32_t *counter) {
  size_t length = std::strlen(name_template);
  // The eight extra bytes hold the dot, up to six digits and the terminating null, which is why
  // the number is limited to 999999 below.
  auto name = static_cast<char *>(kest_heap_alloc(length + 8));
  if (!name) return nullptr;
  int32_t number = counter && *counter > 0 ? *counter : 1;
  for (;; number++) {
    if (number > 999999) KEST_INTERNAL_ERROR();
    std::snprintf(name, length + 8, "%s.%d", name_template, number);
    if (!kest_section_by_name(handle, name)) break;
  }
  if (counter) *counter = number + 1;
  return name;
}

bool kest_set_section_flags(kest *, kest_section *section, uint32_t flags) {
  section->flags = flags;
  return true;
}

bool kest_set_section_size(kest *handle, kest_section *section, uint32_t size) {
  if (handle->output_begun) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  section->size = size;
  return true;
}

void _kest_number_sections(kest *handle) {
  for (kest_section *s = handle->sections; s; s = s->next)
    s->id = next_section_id++;
}

// List and table are emptied together, since a section left in only one of them would be found by
// name but not by a walk, or the reverse. The entries are not freed here, and section ids are not
// reset.
void kest_clear_section_list(kest *handle) {
  handle->sections = handle->last_section = nullptr;
  handle->section_count = 0;
  kest_hash_table *table = &handle->section_table;
  std::memset(table->buckets, 0, sizeof(kest_hash_entry *) * table->size);
  table->count = 0;
}

// ---------------------------------------------------------------------------
// Contents.

static uint32_t contents_limit(const kest_section *section) {
  return section->raw_size ? section->raw_size : section->size;
}

// Picks the source of the bytes: zeros for constructor sections and for those without contents,
// memory for SF_IN_MEMORY, and the target's reader for the rest. The constructor case comes before
// the range check, so its offset and count are not tested.
bool kest_get_section_contents(kest *handle, kest_section *section, void *buffer, uint64_t offset,
                               uint64_t count) {
  if (section->flags & SF_CONSTRUCTOR) {
    std::memset(buffer, 0, count);
    return true;
  }
  uint64_t limit = contents_limit(section);
  // Testing count and offset singly first keeps their sum from wrapping: both are then at most a
  // 32-bit limit.
  if (count > limit || offset > limit || offset + count > limit) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  if (count == 0) return true;
  if (!(section->flags & SF_CONTENTS)) {
    std::memset(buffer, 0, count);
    return true;
  }
  if (section->flags & SF_IN_MEMORY) {
    if (!section->contents) {
      // Dropping the flag means a later call goes to the target's reader instead of failing here
      // again.
      section->flags &= ~SF_IN_MEMORY;
      kest_set_error(KERR_INVALID_OPERATION);
      return false;
    }
    std::memcpy(buffer, section->contents + offset, count);
    return true;
  }
  return handle->target->read_section_contents(handle, section, buffer, offset, count);
}

// On success the caller owns the block and releases it with free. An empty section succeeds with a
// null buffer, so null alone does not mean failure.
bool kest_malloc_and_get_section(kest *handle, kest_section *section, uint8_t **buffer) {
  *buffer = nullptr;
  // Room is made for the larger size, but only contents_limit bytes are read: with raw_size 100
  // and size 200, the block has 200 bytes and the first 100 are filled.
  uint32_t allocated = section->raw_size > section->size ? section->raw_size : section->size;
  if (allocated == 0) return true;
  auto block = static_cast<uint8_t *>(kest_heap_alloc(allocated));
  if (!block) return false;
  if (!kest_get_section_contents(handle, section, block, 0, contents_limit(section))) {
    std::free(block);
    return false;
  }
  *buffer = block;
  return true;
}

bool kest_set_section_contents(kest *handle, kest_section *section, const void *data,
                               uint64_t offset, uint64_t count) {
  if (!(section->flags & SF_CONTENTS)) {
    kest_set_error(KERR_NO_CONTENTS);
    return false;
  }
  if (count > section->size || offset > section->size || offset + count > section->size) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  if (handle->direction != DIR_WRITE && handle->direction != DIR_BOTH) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  // Keeps the in-memory copy in step with the file. The copy is skipped when data already points
  // into it at this offset, as source and destination would be the same.
  if (section->contents && section->contents + offset != data && count)
    std::memcpy(section->contents + offset, data, count);
  if (!handle->target->write_section_contents(handle, section, data, offset, count)) return false;
  // Set only after the target accepted the write, and also for a write of zero bytes. From here on
  // sizes are fixed and no sections can be added.
  handle->output_begun = 1;
  return true;
}

bool _kest_generic_read_section_contents(kest *handle, kest_section *section, void *buffer,
                                         uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  uint64_t limit = contents_limit(section);
  // Once offset is known to be within the limit, the subtraction cannot wrap, so a huge count is
  // caught as well.
  if (offset > limit || count > limit - offset) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  if (kest_seek(handle, section->file_pos + int64_t(offset), SEEK_SET) != 0) return false;
  return kest_read(buffer, int64_t(count), handle) == int64_t(count);
}

bool _kest_generic_read_section_window(kest *, kest_section *, void *, uint64_t, uint64_t) {
  KEST_INTERNAL_ERROR();
}

bool _kest_generic_write_section_contents(kest *handle, kest_section *section, const void *data,
                                          uint64_t offset, uint64_t count) {
  if (count == 0) return true;
  if (kest_seek(handle, section->file_pos + int64_t(offset), SEEK_SET) != 0) return false;
  return kest_write(data, int64_t(count), handle) == int64_t(count);
}

bool _kest_generic_new_section_hook(kest *handle, kest_section *section) {
  // The standard sections keep the symbols they were made with.
  if (kest_is_standard_section(section)) return true;
  kest_symbol *symbol = handle->target->new_symbol(handle);
  if (!symbol) return false;
  symbol->name = section->name;
  symbol->value = 0;
  symbol->flags = SYM_SECTION;
  symbol->section = section;
  section->symbol = symbol;
  // The slot holds the address of a field inside the section itself, so a section must not be
  // moved or copied bytewise after this.
  section->symbol_slot = &section->symbol;
  return true;
}
