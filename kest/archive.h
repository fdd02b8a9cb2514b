// Reading "ar" archives: System V and BSD symbol indexes, System V and BSD
// 4.4 long member names, and thin archives whose members live in files of
// their own.  Members are opened on demand as slices of the archive's
// mapping and cached per archive by header position.
//
// The ELF target vectors put these operations into their archive slots
// (kest_archive_fill_slots) and call _kest_archive_close_and_release from
// their close_and_release slot.
#ifndef KEST_ARCHIVE_H
#define KEST_ARCHIVE_H

#include "kest/kest.h"

#include <cstdint>
#include <sys/stat.h>

struct prime_table;

constexpr uint32_t ARCHIVE_MAGIC_SIZE = 8;
constexpr uint32_t ARCHIVE_HEADER_SIZE = 60;

// One entry of the symbol index.
struct archive_index_entry {
  const char *name;  // NUL-terminated inside the index member
  uint64_t position; // header position of the member that defines it
  kest_hash_key key; // the name hashed once: archives are searched many times
};

// The private data (format_data) of an archive handle.
struct archive_data {
  uint64_t first_member_pos; // first ordinary member header
  prime_table *member_cache; // header position -> opened member
  archive_index_entry *index_entries;
  uint32_t index_count;
  char *long_names; // NUL-separated, with one NUL appended
  uint32_t long_names_size;
  int64_t index_time;
  int64_t index_time_pos;
};

// The header data of an opened member (member_data of its handle).
struct member_header {
  char raw[ARCHIVE_HEADER_SIZE];
  uint64_t parsed_size; // contents size, after any BSD 4.4 name
  uint32_t extra_size;  // length of a BSD 4.4 name
  const char *file_name;
  uint64_t nested_offset; // thin archives: offset inside a nested archive
  uint64_t header_position;
};

// Slots of the archive kind.
const kest_target *_kest_archive_recognize(kest *handle);
bool _kest_archive_set_format(kest *handle);
bool _kest_archive_read_index(kest *archive);
bool _kest_archive_read_long_names(kest *archive);
// Reads and decodes the header at the current position; the answer is a
// member_header on the archive's arena.
void *_kest_archive_read_member_header(kest *archive);
int _kest_archive_stat_member(kest *member, struct stat *status);
kest *_kest_archive_open_next_member(kest *archive, kest *previous);
kest *_kest_archive_member_at_index(kest *archive, uint32_t index);
// Closes the members an archive has opened (they are slices of its
// mapping) or, for a member, takes it out of its archive's cache.
bool _kest_archive_close_and_release(kest *handle);
// Closes the members an archive handle has opened and drops its member
// cache, as when a recognition trial that read the archive is undone.
void _kest_archive_discard_members(kest *handle);

// Opens (or finds in the cache) the member whose header is at `position`.
kest *kest_archive_member_at_position(kest *archive, uint64_t position);
// The entry number after `previous` (-1 for the first) and its entry, or -1
// at the end; -1 with KERR_INVALID_OPERATION when there is no index.
int64_t kest_archive_next_index_entry(kest *archive, int64_t previous,
                                      const archive_index_entry **entry);
// The archive's private data, or none for a handle that is not an archive.
archive_data *kest_archive_data(const kest *handle);
// Dispatch through the handle's target.
kest *kest_open_next_member(kest *archive, kest *previous);
kest *kest_member_at_index(kest *archive, uint32_t index);
int kest_stat_member(kest *member, struct stat *status);

// Writing: an output handle of archive format writes, when it is closed,
// the members chained from first_member through next_member, with a System
// V index when has_index is set and a member is an object, and a long-name
// table for names longer than the target allows (every path of a thin
// archive).
bool _kest_archive_write_contents(kest *archive);
void kest_set_archive_head(kest *archive, kest *first);

// Puts the archive operations into a target vector under construction.
constexpr void kest_archive_fill_slots(kest_target &t) {
  t.recognize[FORMAT_ARCHIVE] = _kest_archive_recognize;
  t.set_format[FORMAT_ARCHIVE] = _kest_archive_set_format;
  t.write_contents[FORMAT_ARCHIVE] = _kest_archive_write_contents;
  t.read_archive_index = _kest_archive_read_index;
  t.read_long_names = _kest_archive_read_long_names;
  t.read_member_header = _kest_archive_read_member_header;
  t.open_next_member = _kest_archive_open_next_member;
  t.member_at_index = _kest_archive_member_at_index;
  t.stat_member = _kest_archive_stat_member;
}

#endif
