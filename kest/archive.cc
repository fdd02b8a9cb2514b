// Reading "ar" archives.
//
// Every header, index and name table is read as a bounds-checked view of
// the archive's mapping, and members are handles whose bytes are slices of
// that mapping.  Each structure is checked against the bytes that hold it
// before it is used: an index whose table or names leave the index member,
// a name reference past the name table, a member that extends past the end
// of the archive, or a thin archive inside a thin archive make the archive
// malformed rather than letting a later read wander off.

#include "kest/archive.h"

#include "support/hashtab.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Reads ar archives, hands out their members as handles and writes new archives. Recognition
// checks the magic, then takes in a leading symbol index and the long-name table, in that order,
// because both steps move first_member_pos past what they consumed. Later calls turn a header
// position into a member, and a cache keyed by that position gives the same handle for repeated
// requests. A normal archive's member is a slice of the archive; a thin archive's member is opened
// from a separate file or a nested normal archive. Writing settles the whole layout before the
// first byte goes out, since the index in front holds the members' positions.
constexpr char ARMAG[] = "!<arch>\n";
constexpr char ARMAG_BOUT[] = "!<bout>\n";
constexpr char ARMAG_THIN[] = "!<thin>\n";
constexpr char HEADER_END[] = "`\n";

constexpr uint32_t NAME_FIELD = 16;
// The fields lie back to back, so an offset is the previous offset plus the previous width: 16 +
// 12 = 28, 28 + 6 = 34, and so on to 48 + 10 = 58, where the two bytes of HEADER_END close the
// header. The reader and put_header share these values.
constexpr uint32_t HDR_DATE_AT = 16, HDR_DATE_WIDTH = 12;
constexpr uint32_t HDR_UID_AT = 28, HDR_UID_WIDTH = 6;
constexpr uint32_t HDR_GID_AT = 34, HDR_GID_WIDTH = 6;
constexpr uint32_t HDR_MODE_AT = 40, HDR_MODE_WIDTH = 8;
constexpr uint32_t HDR_SIZE_AT = 48, HDR_SIZE_WIDTH = 10;
constexpr uint32_t HDR_END_AT = 58;

// A cached member: the key (header position) comes first so that entries
// and keys hash alike.
struct cache_entry {
  uint64_t position;
  kest *member;
  // Thin archives: the header of this archive that named the member, which
  // iteration needs to step to the next header.
  member_header *thin_header;
  bool owned; // closed with the archive (nested archives close their own)
};

// Works on an entry or a bare key alike because position is the first field of cache_entry.
// Positions 4 GiB apart hash alike after the cut to 32 bits; equal_position settles that by
// comparing the full 64 bits.
uint32_t hash_position(const void *entry_or_key) {
  return uint32_t(*static_cast<const uint64_t *>(entry_or_key));
}

bool equal_position(const void *entry, const void *key) {
  return static_cast<const cache_entry *>(entry)->position == *static_cast<const uint64_t *>(key);
}

// Headers start at even offsets, so an odd end gains one padding byte: 153 gives 154, and 154
// stays.
inline uint64_t round_even(uint64_t n) {
  return n + (n & 1);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Parses the number at the start of a header field: blanks, then digits in
// `base`.  *digits receives how many digits there were.
bool parse_number(const char *field, uint32_t width, uint32_t base, uint64_t *value,
                  uint32_t *digits = nullptr) {
  // Returns false just for a value that does not fit 64 bits. A blank field gives 0 with a digit
  // count of 0, so a caller that needs a number has to check the count or the first character.
  // Parsing stops at the first character outside the base: "18:1234" yields 18 and leaves the
  // colon to the caller, and "100644  " in base 8 yields 33188.
  uint32_t i = 0;
  while (i < width && field[i] == ' ')
    i++;
  uint64_t n = 0;
  uint32_t count = 0;
  for (; i < width; i++, count++) {
    uint32_t d = uint32_t(field[i] - '0');
    if (field[i] < '0' || d >= base) break;
    // This is the test n * base + d > UINT64_MAX, rearranged so that it cannot overflow itself.
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  *value = n;
  if (digits != nullptr) *digits = count;
  return true;
}

// Recognition answers "not this format" for anything but resource and
// bounds failures, which must reach the user as they are.
void keep_or_wrong_format() {
  kest_error code = kest_get_error();
  if (code != KERR_SYSCALL && code != KERR_MALFORMED_ARCHIVE && code != KERR_NO_MEMORY)
    kest_set_error(KERR_WRONG_FORMAT);
}

// A range that cannot be viewed counts as damage, except that a system call failure keeps its own
// code, since it says nothing about the archive's contents.
const uint8_t *view_or_malformed(kest *archive, uint64_t offset, uint64_t length) {
  const uint8_t *bytes = kest_view(archive, offset, length);
  if (bytes == nullptr && kest_get_error() != KERR_SYSCALL) kest_set_error(KERR_MALFORMED_ARCHIVE);
  return bytes;
}

// Decodes the header at `position` into *header.  Names other than
// references to the long-name table are copied onto `name_owner`'s arena.
bool read_header_at(kest *archive, uint64_t position, kest *name_owner, member_header *header) {
  archive_data *data = kest_archive_data(archive);
  int64_t file_size = kest_file_size(archive);
  if (file_size < 0) return false;
  // Iteration ends here: a position at or past the end gets an error of its own, so that callers
  // can tell the end from damage.
  if (position >= uint64_t(file_size)) {
    kest_set_error(KERR_NO_MORE_MEMBERS);
    return false;
  }
  // A header cut short by the end of the file is damage, not the end.
  const uint8_t *raw = view_or_malformed(archive, position, ARCHIVE_HEADER_SIZE);
  if (raw == nullptr) return false;
  // Zeroing first leaves extra_size and nested_offset at 0 for the name forms that do not set
  // them; open_thin_member takes a zero nested_offset to mean a file of its own. The raw bytes are
  // kept because _kest_archive_stat_member parses the date, ids and mode from them later.
  memset(header, 0, sizeof *header);
  memcpy(header->raw, raw, ARCHIVE_HEADER_SIZE);
  header->header_position = position;
  const char *h = header->raw;
  if (memcmp(h + HDR_END_AT, HEADER_END, 2) != 0) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  uint64_t size;
  if (!parse_number(h + HDR_SIZE_AT, HDR_SIZE_WIDTH, 10, &size)) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  header->parsed_size = size;

  // A reference into the long-name table is a decimal offset after a slash, or after a blank when
  // the field holds no slash at all. While long_names is still null, headers named "/" or "//"
  // fall through to the last branch, where they get an empty name.
  bool has_slash = memchr(h, '/', NAME_FIELD) != nullptr;
  if ((h[0] == '/' || (h[0] == ' ' && !has_slash)) && data != nullptr &&
      data->long_names != nullptr) {
    uint64_t offset;
    uint32_t digits;
    if (!parse_number(h + 1, NAME_FIELD - 1, 10, &offset, &digits) || digits == 0 ||
        offset >= data->long_names_size) {
      kest_set_error(KERR_MALFORMED_ARCHIVE);
      return false;
    }
    // The name is shared with the table, not copied. It ends at the NUL that
    // _kest_archive_read_long_names put there.
    header->file_name = data->long_names + offset;
    // Walks over the same blanks and digits that parse_number consumed, to find an optional colon.
    // In a thin archive "/18:1234" gives offset 18, after = 1 + 2 = 3, and a nested_offset of
    // 1234, which is the header position inside the nested archive.
    uint32_t after = 1;
    while (after < NAME_FIELD && h[after] == ' ')
      after++;
    after += digits;
    if (archive->thin_archive && after < NAME_FIELD && h[after] == ':') {
      if (!parse_number(h + after + 1, NAME_FIELD - after - 1, 10, &header->nested_offset)) {
        kest_set_error(KERR_MALFORMED_ARCHIVE);
        return false;
      }
    }
  } else if (h[0] == '#' && h[1] == '1' && h[2] == '/' && is_digit(h[3])) {
    // The digits give the length of a name stored between the header and the contents. With
    // "#1/20" and a size of 1020, a normal archive's member gets extra_size 20 and parsed_size
    // 1000. A thin archive's size is taken as the contents alone, so nothing is subtracted from
    // it.
    uint64_t length;
    if (!parse_number(h + 3, NAME_FIELD - 3, 10, &length) ||
        (!archive->thin_archive && length > size)) {
      kest_set_error(KERR_MALFORMED_ARCHIVE);
      return false;
    }
    const uint8_t *name = view_or_malformed(archive, position + ARCHIVE_HEADER_SIZE, length);
    if (name == nullptr) return false;
    // The stored name may be padded with NULs, so the copy ends at the first one. extra_size still
    // takes the full length, because the padding has to be stepped over as well.
    size_t name_length = strnlen(reinterpret_cast<const char *>(name), length);
    char *copy = static_cast<char *>(kest_alloc(name_owner, name_length + 1));
    if (copy == nullptr) return false;
    memcpy(copy, name, name_length);
    copy[name_length] = 0;
    header->file_name = copy;
    header->parsed_size = archive->thin_archive ? size : size - length;
    header->extra_size = uint32_t(length);
  } else {
    // The order of the searches matters: looking for a slash before a blank lets "my file.o/" keep
    // its blank and come out as nine characters. A field without a terminator is cut at max, the
    // target's limit capped at 16, or 15 when there is no target.
    uint32_t max = archive->target != nullptr
                       ? std::min<uint32_t>(archive->target->archive_name_max, NAME_FIELD)
                       : 15;
    const char *end = static_cast<const char *>(memchr(h, 0, NAME_FIELD));
    if (end == nullptr) end = static_cast<const char *>(memchr(h, '/', NAME_FIELD));
    if (end == nullptr) end = static_cast<const char *>(memchr(h, ' ', max));
    if (end == nullptr) end = h + max;
    size_t name_length = size_t(end - h);
    char *copy = static_cast<char *>(kest_alloc(name_owner, name_length + 1));
    if (copy == nullptr) return false;
    memcpy(copy, h, name_length);
    copy[name_length] = 0;
    header->file_name = copy;
  }

  // The contents of a normal archive's member must lie inside the archive.
  if (!archive->thin_archive &&
      position + ARCHIVE_HEADER_SIZE + header->extra_size + header->parsed_size >
          uint64_t(file_size)) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  return true;
}

uint64_t contents_position(const member_header &header) {
  return header.header_position + ARCHIVE_HEADER_SIZE + header.extra_size;
}

// Checks an index entry's member position against the archive.
bool valid_member_position(uint64_t position, uint64_t file_size) {
  return position >= ARCHIVE_MAGIC_SIZE && position + ARCHIVE_HEADER_SIZE <= file_size;
}

// The contents of the index member at the first member position, which
// must hold at least the index's leading count word.
const uint8_t *read_index_member(kest *archive, archive_data *data, member_header *header) {
  if (!read_header_at(archive, data->first_member_pos, archive, header)) return nullptr;
  const uint8_t *contents =
      view_or_malformed(archive, contents_position(*header), header->parsed_size);
  if (contents == nullptr) return nullptr;
  // Both index readers fetch the leading word unchecked and read_bsd_index computes size - 4, so
  // they depend on these four bytes being there.
  if (header->parsed_size < 4) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  return contents;
}

// The layout is a count, that many 32-bit header positions, then that many NUL-terminated names in
// the same order. With a count of 2 the positions lie at bytes 4 and 8 and the names begin at byte
// 12. The index is published in data and has_index after the whole table has passed, so a bad
// entry leaves no partial index behind.
bool read_sysv_index(kest *archive, archive_data *data, uint64_t file_size) {
  member_header header;
  const uint8_t *contents = read_index_member(archive, data, &header);
  if (contents == nullptr) return false;
  uint64_t size = header.parsed_size;
  uint64_t count = kest_getb32(contents);
  if (count >= 0x15555556) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  if (4 + 4 * count > size) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  archive_index_entry *entries = static_cast<archive_index_entry *>(
      kest_alloc2(archive, count == 0 ? 1 : count, sizeof(archive_index_entry)));
  if (entries == nullptr) return false;
  const char *names = reinterpret_cast<const char *>(contents + 4 + 4 * count);
  const char *names_end = reinterpret_cast<const char *>(contents + size);
  for (uint64_t i = 0; i < count; i++) {
    // The search covers what is left of the member, so a table with fewer names than its count
    // finds no terminator and is malformed. Entries point at the names in the archive's own bytes,
    // which therefore have to outlive the index.
    const char *end = static_cast<const char *>(memchr(names, 0, size_t(names_end - names)));
    uint64_t position = kest_getb32(contents + 4 + 4 * i);
    if (end == nullptr || !valid_member_position(position, file_size)) {
      kest_set_error(KERR_MALFORMED_ARCHIVE);
      return false;
    }
    entries[i].name = names;
    entries[i].position = position;
    entries[i].key = hash_key_of(names);
    names = end + 1;
  }
  data->index_entries = entries;
  data->index_count = uint32_t(count);
  archive->has_index = 1;
  data->first_member_pos = round_even(contents_position(header) + size);

  // A second index member ("/ " and blanks) follows some System V indexes.
  uint64_t next = data->first_member_pos;
  // Two characters are enough to tell a second index from the long-name table, whose name starts
  // with two slashes. Its contents go unused; first_member_pos just moves past it, so that the
  // long-name table is looked for in the right place.
  if (next + NAME_FIELD <= file_size) {
    const uint8_t *name = kest_view(archive, next, NAME_FIELD);
    if (name != nullptr && name[0] == '/' && name[1] == ' ') {
      member_header second;
      if (!read_header_at(archive, next, archive, &second)) return false;
      data->first_member_pos = round_even(contents_position(second) + second.parsed_size);
    }
  }
  return true;
}

// The layout is the table's size in bytes, pairs of 32-bit words (name offset, header position),
// the size of the string area, then the strings. A table size of 16 means two pairs in bytes 4 to
// 19, the string size at 20 and the strings from 24. Words are read through the target's
// header_get32, so the target decides how they are decoded.
bool read_bsd_index(kest *archive, archive_data *data, uint64_t file_size) {
  member_header header;
  const uint8_t *contents = read_index_member(archive, data, &header);
  if (contents == nullptr) return false;
  uint64_t size = header.parsed_size;
  kest_get_fn get32 = archive->target->header_get32;
  uint64_t table_bytes = get32(contents) & ~uint64_t(7);
  // An oversized table is answered as a wrong format rather than as damage: a count stored in
  // another byte order can look like this, and keep_or_wrong_format would pass a malformed error
  // on unchanged.
  if (size - 4 < table_bytes) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // The string area's size word and the area itself must fit too.
  if (size < 8 + table_bytes) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  uint64_t strings_size = get32(contents + 4 + table_bytes);
  if (strings_size > size - 8 - table_bytes) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  const char *strings = reinterpret_cast<const char *>(contents + 8 + table_bytes);
  uint64_t count = table_bytes / 8;
  archive_index_entry *entries = static_cast<archive_index_entry *>(
      kest_alloc2(archive, count == 0 ? 1 : count, sizeof(archive_index_entry)));
  if (entries == nullptr) return false;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t name_offset = get32(contents + 4 + 8 * i);
    uint64_t position = get32(contents + 8 + 8 * i);
    // Names are found by offset here, so entries may share a string and the strings may come in a
    // different order. The terminator has to lie inside the string area, not merely inside the
    // file.
    if (name_offset >= strings_size ||
        memchr(strings + name_offset, 0, size_t(strings_size - name_offset)) == nullptr ||
        !valid_member_position(position, file_size)) {
      kest_set_error(KERR_MALFORMED_ARCHIVE);
      return false;
    }
    entries[i].name = strings + name_offset;
    entries[i].position = position;
    entries[i].key = hash_key_of(entries[i].name);
  }
  data->index_entries = entries;
  data->index_count = uint32_t(count);
  archive->has_index = 1;
  data->first_member_pos = round_even(contents_position(header) + size);
  return true;
}

bool name_is(const uint8_t *field, const char *text) {
  return memcmp(field, text, NAME_FIELD) == 0;
}

// The table is created when the first member is remembered. Until then the pointer is null, which
// cached, close_members and _kest_archive_close_and_release treat as an empty cache.
prime_table *member_cache(archive_data *data) {
  if (data->member_cache == nullptr) {
    data->member_cache = prime_table_create(16, hash_position, equal_position, nullptr);
    if (data->member_cache == nullptr) kest_set_error(KERR_NO_MEMORY);
  }
  return data->member_cache;
}

cache_entry *cached(archive_data *data, uint64_t position) {
  if (data->member_cache == nullptr) return nullptr;
  return static_cast<cache_entry *>(prime_table_find(data->member_cache, &position));
}

// Files the member under its header position. The entry lives on the archive's arena, and its
// first field serves as the key in the table, so position must not change while the entry is
// there. On failure the member is not closed; that is left to the caller that opened it.
bool remember(kest *archive, archive_data *data, uint64_t position, kest *member,
              member_header *thin_header, bool owned) {
  prime_table *cache = member_cache(data);
  if (cache == nullptr) return false;
  cache_entry *entry = static_cast<cache_entry *>(kest_alloc(archive, sizeof(cache_entry)));
  if (entry == nullptr) return false;
  *entry = {position, member, thin_header, owned};
  void **slot = prime_table_find_slot(cache, &position, hash_position(&position), true);
  if (slot == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  *slot = entry;
  return true;
}

// The directory part of `archive_name` joined with the relative `path`.
const char *member_path(kest *archive, const char *path) {
  const char *name = archive->file_name != nullptr ? archive->file_name : "";
  const char *slash = strrchr(name, '/');
  if (path[0] == '/' || slash == nullptr) return path;
  // The slash is counted in, so no separator has to be added: "out/libx.a" with "obj/a.o" takes
  // four bytes and gives "out/obj/a.o". An absolute path, or an archive name without a directory,
  // returns the given pointer itself instead of a copy.
  size_t dir_length = size_t(slash - name) + 1;
  size_t path_length = strlen(path);
  char *joined = static_cast<char *>(kest_alloc(archive, dir_length + path_length + 1));
  if (joined == nullptr) return nullptr;
  memcpy(joined, name, dir_length);
  memcpy(joined + dir_length, path, path_length + 1);
  return joined;
}

// The archive holding a thin archive's nested member, opened once.
kest *nested_archive(kest *archive, const char *path) {
  // Paths are compared as text, so members recorded with the same path share one handle. The list
  // runs through the nested handles' next_member, and new ones go to the front.
  for (kest *nested = archive->nested_archives; nested != nullptr; nested = nested->next_member)
    if (strcmp(nested->file_name, path) == 0) return nested;
  kest *nested = kest_open_read(path, archive->target->name);
  if (nested == nullptr) return nullptr;
  if (!kest_check_format(nested, FORMAT_ARCHIVE)) {
    // Closing a handle may set an error of its own, so the code that explains the failure is saved
    // and put back afterwards. open_member does the same.
    kest_error code = kest_get_error();
    kest_close(nested);
    kest_set_error(code);
    return nullptr;
  }
  // Only normal archives may hold a thin archive's members: that also
  // rules out any cycle of archives naming each other.
  if (nested->thin_archive) {
    kest_close(nested);
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return nullptr;
  }
  nested->next_member = archive->nested_archives;
  archive->nested_archives = nested;
  return nested;
}

kest *open_thin_member(kest *archive, archive_data *data, uint64_t position,
                       const member_header &header) {
  // The caller's header is a local variable, while iteration needs it again through the cache
  // entry, so a copy goes onto the archive's arena. Its file_name points into the long-name table
  // or that same arena and remains usable.
  member_header *kept = static_cast<member_header *>(kest_alloc(archive, sizeof(member_header)));
  if (kept == nullptr) return nullptr;
  *kept = header;
  const char *path = member_path(archive, header.file_name);
  if (path == nullptr) return nullptr;
  kest *member;
  bool owned;
  // Without a nested offset the path names the member's own file, and this archive has to close
  // the handle. Otherwise the handle belongs to the nested archive's cache, and closing it here
  // too would close it twice.
  if (header.nested_offset == 0) {
    member = kest_open_read(path, nullptr);
    owned = true;
  } else {
    kest *nested = nested_archive(archive, path);
    if (nested == nullptr) return nullptr;
    member = kest_archive_member_at_position(nested, header.nested_offset);
    owned = false;
  }
  if (member == nullptr) return nullptr;
  // This is the header position in the thin archive, the same key that remember files the entry
  // under. _kest_archive_open_next_member finds its way back to the header through it.
  member->proxy_origin = position;
  if (!remember(archive, data, position, member, kept, owned)) {
    if (owned) kest_close(member);
    return nullptr;
  }
  return member;
}

kest *open_member(kest *archive, archive_data *data, uint64_t position) {
  kest *member = kest_new_member_handle(archive);
  if (member == nullptr) return nullptr;
  // The header goes onto the member's arena, as does a name that has to be copied, so both live
  // with the handle and not with the archive.
  member_header *header = static_cast<member_header *>(kest_alloc(member, sizeof(member_header)));
  if (header == nullptr || !read_header_at(archive, position, member, header)) {
    kest_error code = kest_get_error();
    kest_close(member);
    kest_set_error(code);
    return nullptr;
  }
  // Adding the archive's own origin makes this right for an archive that is itself a member of
  // another file. proxy_origin stays relative to this archive, and for a normal member it is the
  // position of the contents, not of the header.
  member->origin = archive->origin + contents_position(*header);
  member->proxy_origin = contents_position(*header);
  member->file_name = header->file_name;
  member->member_size = header->parsed_size;
  member->member_data = header;
  if (!remember(archive, data, position, member, nullptr, true)) {
    kest_error code = kest_get_error();
    // The member was not recorded, so its header is detached first;
    // _kest_archive_close_and_release then skips the cache lookup.
    member->member_data = nullptr;
    kest_close(member);
    kest_set_error(code);
    return nullptr;
  }
  return member;
}

// Closes the members an archive opened and drops its cache.
void close_members(archive_data *data) {
  prime_table *cache = data->member_cache;
  if (cache == nullptr) return;
  // Collected first: closing a member takes it out of the cache.
  std::vector<kest *> members;
  for (size_t i = 0; i < cache->size; i++) {
    void *slot = cache->entries[i];
    if (slot != PRIME_TABLE_EMPTY && slot != PRIME_TABLE_DELETED) {
      cache_entry *entry = static_cast<cache_entry *>(slot);
      if (entry->owned) members.push_back(entry->member);
    }
  }
  // The table is detached before the members are closed, so that _kest_archive_close_and_release
  // finds no cache and does not reach into the deleted table.
  data->member_cache = nullptr;
  prime_table_delete(cache);
  for (kest *member : members)
    kest_close(member);
}

// The data of an opened archive and the archive's file size; none, with the
// error set, for any other handle or an unreadable size.
archive_data *archive_data_and_size(kest *archive, int64_t *file_size) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  *file_size = kest_file_size(archive);
  return *file_size < 0 ? nullptr : data;
}

} // namespace

// Accepting null lets callers pass containing_archive unchecked. The format test guards the cast,
// as format_data may hold something else for other formats.
archive_data *kest_archive_data(const kest *handle) {
  if (handle == nullptr || handle->format != FORMAT_ARCHIVE) return nullptr;
  return static_cast<archive_data *>(handle->format_data);
}

// Succeeds with has_index 0 when the archive is empty or starts with an ordinary member, so false
// means an index that cannot be used or a read that failed. It has to run before
// _kest_archive_read_long_names, which looks for its table at the position left here.
bool _kest_archive_read_index(kest *archive) {
  int64_t file_size;
  archive_data *data = archive_data_and_size(archive, &file_size);
  if (data == nullptr) return false;
  uint64_t position = data->first_member_pos;
  if (position >= uint64_t(file_size)) {
    archive->has_index = 0;
    return true;
  }
  const uint8_t *name = view_or_malformed(archive, position, NAME_FIELD);
  if (name == nullptr) return false;
  if (name_is(name, "__.SYMDEF       ") || name_is(name, "__.SYMDEF/      "))
    return read_bsd_index(archive, data, uint64_t(file_size));
  if (name_is(name, "/               ")) return read_sysv_index(archive, data, uint64_t(file_size));
  if (name_is(name, "/SYM64/         ")) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // A BSD 4.4 name holds the index name after the header: "__.SYMDEF" or
  // "__.SYMDEF SORTED", padded to 12 or 20 bytes by the writers in use.
  if (memcmp(name, "#1/", 3) == 0 && is_digit(char(name[3]))) {
    uint64_t length;
    if (parse_number(reinterpret_cast<const char *>(name) + 3, NAME_FIELD - 3, 10, &length) &&
        length >= 9) {
      // The first nine characters decide, so the plain and sorted forms share one reader.
      // read_bsd_index needs no special case for the name stored after the header, because
      // read_header_at counts it in extra_size and contents_position skips it.
      const uint8_t *long_name = kest_view(archive, position + ARCHIVE_HEADER_SIZE, 9 + 3);
      if (long_name != nullptr && memcmp(long_name, "__.SYMDEF", 9) == 0) {
        if (memcmp(long_name + 9, "_64", 3) == 0) {
          kest_set_error(KERR_WRONG_FORMAT);
          return false;
        }
        return read_bsd_index(archive, data, uint64_t(file_size));
      }
    }
  }
  archive->has_index = 0;
  return true;
}

bool _kest_archive_read_long_names(kest *archive) {
  int64_t file_size;
  archive_data *data = archive_data_and_size(archive, &file_size);
  if (data == nullptr) return false;
  uint64_t position = data->first_member_pos;
  // Too few bytes for another name field means there is no table, which is not an error.
  if (position + NAME_FIELD > uint64_t(file_size)) return true;
  const uint8_t *name = view_or_malformed(archive, position, NAME_FIELD);
  if (name == nullptr) return false;
  if (!name_is(name, "ARFILENAMES/    ") && !name_is(name, "//              ")) {
    data->long_names = nullptr;
    data->long_names_size = 0;
    return true;
  }
  member_header header;
  if (!read_header_at(archive, position, archive, &header)) return false;
  uint64_t size = header.parsed_size;
  // The size is kept in 32 bits and one byte more is allocated, for the NUL that ends a last name
  // without a newline.
  if (size >= 0xffffffffu) {
    kest_set_error(KERR_MALFORMED_ARCHIVE);
    return false;
  }
  const uint8_t *contents = view_or_malformed(archive, contents_position(header), size);
  if (contents == nullptr) return false;
  char *names = static_cast<char *>(kest_alloc(archive, size + 1));
  if (names == nullptr) return false;
  memcpy(names, contents, size);
  // Terminators are replaced in place, so the offsets stored in member headers stay valid:
  // "foo.o/\n" becomes foo.o, a NUL and the newline, still seven bytes. A newline with no slash
  // before it becomes the NUL itself. The changes are made on a copy because the view of the
  // archive is read-only.
  for (uint64_t i = 0; i < size; i++) {
    if (names[i] == '\n') {
      if (i > 0 && names[i - 1] == '/')
        names[i - 1] = 0;
      else
        names[i] = 0;
    } else if (names[i] == '\\') {
      names[i] = '/';
    }
  }
  names[size] = 0;
  data->long_names = names;
  data->long_names_size = uint32_t(size);
  data->first_member_pos = round_even(contents_position(header) + size);
  return true;
}

// Reads the header at the handle's current position and then moves the handle to the first byte of
// the contents, past a BSD name if there is one.
void *_kest_archive_read_member_header(kest *archive) {
  member_header *header = static_cast<member_header *>(kest_alloc(archive, sizeof(member_header)));
  if (header == nullptr) return nullptr;
  uint64_t position = uint64_t(kest_tell(archive));
  if (!read_header_at(archive, position, archive, header)) return nullptr;
  kest_seek(archive, int64_t(position + ARCHIVE_HEADER_SIZE + header->extra_size), 0);
  return header;
}

int _kest_archive_stat_member(kest *member, struct stat *status) {
  const member_header *header = static_cast<const member_header *>(member->member_data);
  if (header == nullptr) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  struct field {
    uint32_t at, width, base;
  };
  const field fields[] = {{HDR_DATE_AT, HDR_DATE_WIDTH, 10},
                          {HDR_UID_AT, HDR_UID_WIDTH, 10},
                          {HDR_GID_AT, HDR_GID_WIDTH, 10},
                          {HDR_MODE_AT, HDR_MODE_WIDTH, 8}};
  uint64_t values[4];
  // The four fields are parsed before *status is touched, so a failure leaves it as it was. A
  // field that does not start with a digit is a failure, because parse_number alone would accept
  // blanks as 0.
  for (int i = 0; i < 4; i++) {
    const char *text = header->raw + fields[i].at;
    if (!is_digit(text[0]) || !parse_number(text, fields[i].width, fields[i].base, &values[i]))
      return -1;
  }
  memset(status, 0, sizeof *status);
  status->st_mtime = time_t(values[0]);
  status->st_uid = uid_t(values[1]);
  status->st_gid = gid_t(values[2]);
  status->st_mode = mode_t(values[3]);
  status->st_size = off_t(header->parsed_size);
  return 0;
}

// Index access, iteration and nested thin members meet here, which is why one position yields one
// handle for as long as it is cached. The position must be that of a header, not of the contents.
// A thin archive's header is read onto the archive's arena because no member handle exists yet.
kest *kest_archive_member_at_position(kest *archive, uint64_t position) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  if (cache_entry *entry = cached(data, position)) return entry->member;
  if (!archive->thin_archive) return open_member(archive, data, position);
  member_header header;
  if (!read_header_at(archive, position, archive, &header)) return nullptr;
  return open_thin_member(archive, data, position, header);
}

// Starts at first_member_pos when previous is null. In a normal archive the next header follows
// the contents: a header at 88 with 5 bytes of contents ends at 88 + 60 + 5 = 153, rounded to 154.
// At the end the result is null with KERR_NO_MORE_MEMBERS, set by read_header_at.
kest *_kest_archive_open_next_member(kest *archive, kest *previous) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr || (archive->direction != DIR_READ && archive->direction != DIR_BOTH)) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  uint64_t position;
  if (previous == nullptr) {
    position = data->first_member_pos;
  } else if (!archive->thin_archive) {
    const member_header *header = static_cast<const member_header *>(previous->member_data);
    if (header == nullptr || previous->containing_archive != archive) {
      kest_set_error(KERR_INVALID_OPERATION);
      return nullptr;
    }
    position = contents_position(*header) + header->parsed_size;
  } else {
    // In a thin archive the next header follows the previous one and its
    // BSD name; the contents live elsewhere.
    cache_entry *entry = cached(data, previous->proxy_origin);
    // The position alone would not do: proxy_origin in a handle from elsewhere may equal a header
    // position here by chance, so the entry must hold this very handle.
    if (entry == nullptr || entry->member != previous) {
      kest_set_error(KERR_INVALID_OPERATION);
      return nullptr;
    }
    position = contents_position(*entry->thin_header);
  }
  return kest_archive_member_at_position(archive, round_even(position));
}

kest *_kest_archive_member_at_index(kest *archive, uint32_t index) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr || !archive->has_index || index >= data->index_count) {
    kest_set_error(KERR_INVALID_OPERATION);
    return nullptr;
  }
  // Several symbols may lead to the same member, and the cache then returns the same handle for
  // them.
  return kest_archive_member_at_position(archive, data->index_entries[index].position);
}

// previous is the result of the last call, or negative to begin. With two entries the calls return
// 0, 1 and then -1 with KERR_NO_MORE_MEMBERS; passing that -1 back in would start over.
int64_t kest_archive_next_index_entry(kest *archive, int64_t previous,
                                      const archive_index_entry **entry) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr || !archive->has_index) {
    kest_set_error(KERR_INVALID_OPERATION);
    return -1;
  }
  int64_t next = previous < 0 ? 0 : previous + 1;
  if (next >= int64_t(data->index_count)) {
    kest_set_error(KERR_NO_MORE_MEMBERS);
    return -1;
  }
  *entry = &data->index_entries[next];
  return next;
}

// Expects handle->format to be FORMAT_ARCHIVE already, because both readers get at their data
// through kest_archive_data, which refuses other handles.
const kest_target *_kest_archive_recognize(kest *handle) {
  const uint8_t *magic = kest_view(handle, 0, ARCHIVE_MAGIC_SIZE);
  if (magic == nullptr) {
    if (kest_get_error() != KERR_SYSCALL) kest_set_error(KERR_WRONG_FORMAT);
    return nullptr;
  }
  bool thin = memcmp(magic, ARMAG_THIN, ARCHIVE_MAGIC_SIZE) == 0;
  if (!thin && memcmp(magic, ARMAG, ARCHIVE_MAGIC_SIZE) != 0 &&
      memcmp(magic, ARMAG_BOUT, ARCHIVE_MAGIC_SIZE) != 0)
    return nullptr;

  // The readers work through the handle and need the new data installed while they run, so the
  // previous state is saved for fail to put back.
  void *saved_data = handle->format_data;
  unsigned saved_thin = handle->thin_archive;
  unsigned saved_index = handle->has_index;
  archive_data *data = static_cast<archive_data *>(kest_zalloc(handle, sizeof(archive_data)));
  if (data == nullptr) return nullptr;
  data->first_member_pos = ARCHIVE_MAGIC_SIZE;
  handle->format_data = data;
  handle->thin_archive = thin;
  handle->has_index = 0;

  auto fail = [&](kest_error code) -> const kest_target * {
    // The target check below may have opened a member, so the cache is emptied while data is still
    // installed and before it is released. The error is set last because closing may change it.
    close_members(data);
    handle->format_data = saved_data;
    handle->thin_archive = saved_thin;
    handle->has_index = saved_index;
    kest_release(handle, data);
    kest_set_error(code);
    return nullptr;
  };

  if (!_kest_archive_read_index(handle) || !_kest_archive_read_long_names(handle)) {
    keep_or_wrong_format();
    return fail(kest_get_error());
  }

  // An index written for another target betrays itself in its members.
  if (handle->has_index) {
    // A first member that cannot be opened or is not an object does not count against the target;
    // an object of another target does. KERR_NONE clears whatever the probe left behind, and an
    // opened member stays in the cache for later use.
    kest *first = _kest_archive_open_next_member(handle, nullptr);
    if (first != nullptr) {
      if (kest_check_format(first, FORMAT_OBJECT)) {
        if (first->target != handle->target) return fail(KERR_WRONG_MEMBER_FORMAT);
      }
    }
    kest_set_error(KERR_NONE);
  }
  return handle->target;
}

// Gives the handle the same starting data as recognition but reads nothing. The format itself is
// not set here.
bool _kest_archive_set_format(kest *handle) {
  archive_data *data = static_cast<archive_data *>(kest_zalloc(handle, sizeof(archive_data)));
  if (data == nullptr) return false;
  data->first_member_pos = ARCHIVE_MAGIC_SIZE;
  handle->format_data = data;
  return true;
}

void _kest_archive_discard_members(kest *handle) {
  if (archive_data *data = kest_archive_data(handle)) close_members(data);
}

bool _kest_archive_close_and_release(kest *handle) {
  // A handle can be an archive, a member or both, so its own members are closed first and its
  // entry in the containing archive goes afterwards. That entry is removed just when it holds this
  // handle, so that closing a duplicate does not drop another handle at the same position.
  if (archive_data *own = kest_archive_data(handle)) close_members(own);
  // A member closed on its own (an archive inside an archive too) leaves
  // its archive's cache.
  const member_header *header = static_cast<const member_header *>(handle->member_data);
  archive_data *data = kest_archive_data(handle->containing_archive);
  if (header != nullptr && data != nullptr && data->member_cache != nullptr) {
    uint64_t position = header->header_position;
    cache_entry *entry = cached(data, position);
    if (entry != nullptr && entry->member == handle)
      prime_table_remove(data->member_cache, &position);
  }
  return true;
}

kest *kest_open_next_member(kest *archive, kest *previous) {
  return archive->target->open_next_member(archive, previous);
}

kest *kest_member_at_index(kest *archive, uint32_t index) {
  return archive->target->member_at_index(archive, index);
}

int kest_stat_member(kest *member, struct stat *status) {
  return member->target->stat_member(member, status);
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

// One member as it will be written.
struct output_member {
  kest *handle;
  std::string name;    // in the header or the long-name table
  int64_t long_offset; // offset in the long-name table, -1 when in the header
  uint64_t size;
  int64_t date;
  int64_t owner;
  int64_t group;
  uint64_t mode;
  uint64_t position; // of its header
};

// Writes `value` into a header field of `width` bytes: left-aligned,
// blank-padded, cut to the field when wider.
void put_field(char *field, uint32_t width, const char *format, long long value) {
  // Formatting goes through a separate buffer because the NUL that snprintf adds must not land in
  // the next field. A value of 5 in a field of 6 becomes "5" and five blanks.
  char text[32];
  int n = snprintf(text, sizeof text, format, value);
  memset(field, ' ', width);
  memcpy(field, text, std::min<size_t>(size_t(n), width));
}

void put_header(char *raw, const std::string &name, int64_t date, int64_t owner, int64_t group,
                uint64_t mode, uint64_t size) {
  // Blanking the whole header first pads short names, so "/" comes out as the exact 16 bytes that
  // _kest_archive_read_index compares with.
  memset(raw, ' ', ARCHIVE_HEADER_SIZE);
  memcpy(raw, name.data(), std::min<size_t>(name.size(), NAME_FIELD));
  put_field(raw + HDR_DATE_AT, HDR_DATE_WIDTH, "%lld", date);
  put_field(raw + HDR_UID_AT, HDR_UID_WIDTH, "%lld", owner);
  put_field(raw + HDR_GID_AT, HDR_GID_WIDTH, "%lld", group);
  put_field(raw + HDR_MODE_AT, HDR_MODE_WIDTH, "%llo", (long long)mode);
  put_field(raw + HDR_SIZE_AT, HDR_SIZE_WIDTH, "%lld", (long long)size);
  memcpy(raw + HDR_END_AT, HEADER_END, 2);
}

// Splits an absolute form of `path` into its directory names.
std::vector<std::string> path_components(const char *path) {
  // Works on the text alone and does not resolve symbolic links. "/a/./b/../c" gives a and c; a
  // ".." at the root has nothing to remove and is dropped, as are empty parts from leading or
  // doubled slashes.
  std::string full;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/";
  }
  full += path;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// `member` relative to the directory of `archive`, climbing with "../".
std::string relative_path(const char *archive, const char *member) {
  std::vector<std::string> from = path_components(archive);
  if (!from.empty()) from.pop_back(); // the archive's own name
  std::vector<std::string> to = path_components(member);
  // For "/a/b/lib.a" and "/a/c/x.o" the lists are a, b and a, c, x.o. One part is common, one
  // directory is left to climb, and the result is "../c/x.o". The bound common + 1 < to.size()
  // keeps the member's file name out of the comparison, so it is still there to be written.
  size_t common = 0;
  while (common < from.size() && common + 1 < to.size() && from[common] == to[common])
    common++;
  std::string out;
  for (size_t i = common; i < from.size(); i++)
    out += "../";
  for (size_t i = common; i < to.size(); i++)
    out += (i > common ? "/" : "") + to[i];
  return out;
}

bool describe_member(kest *archive, kest *member, output_member *out) {
  out->handle = member;
  const char *name = member->file_name != nullptr ? member->file_name : "";
  if (archive->thin_archive) {
    out->name = relative_path(archive->file_name != nullptr ? archive->file_name : "", name);
  } else {
    const char *slash = strrchr(name, '/');
    out->name = slash != nullptr ? slash + 1 : name;
  }
  struct stat status;
  // A member taken from an archive reuses the attributes in its header, or zeros when they cannot
  // be parsed. An in-memory file has none, so it gets the current time and ids; other handles are
  // asked through kest_stat. The deterministic flag below overrides these so that time and user do
  // not show in the output.
  if (member->member_data != nullptr) {
    if (_kest_archive_stat_member(member, &status) != 0) memset(&status, 0, sizeof status);
  } else if (member->file_flags & FILE_IN_MEMORY) {
    memset(&status, 0, sizeof status);
    status.st_mtime = time(nullptr);
    status.st_uid = getuid();
    status.st_gid = getgid();
    status.st_mode = 0644;
  } else if (kest_stat(member, &status) != 0) {
    kest_set_error(KERR_SYSCALL);
    return false;
  }
  int64_t size = kest_file_size(member);
  if (size < 0) return false;
  out->size = uint64_t(size);
  if (archive->file_flags & FILE_DETERMINISTIC) {
    out->date = out->owner = out->group = 0;
    out->mode = 0644;
  } else {
    out->date = int64_t(status.st_mtime);
    out->owner = int64_t(status.st_uid);
    out->group = int64_t(status.st_gid);
    out->mode = uint64_t(status.st_mode);
  }
  return true;
}

// The symbols a member contributes to the index: defined globals, weak,
// indirect and unique symbols, and commons.
bool index_symbols(kest *member, uint32_t member_number,
                   std::vector<std::pair<const char *, uint32_t>> *entries) {
  // A member that is not an object, or has no symbols, adds nothing and is no failure. A negative
  // bound or count is one, and it stops the whole write.
  if (!kest_check_format(member, FORMAT_OBJECT)) return true;
  if (!(member->file_flags & FILE_HAS_SYMBOLS)) return true;
  int64_t bound = member->target->symtab_size_bound(member);
  if (bound <= 0) return bound == 0;
  std::vector<kest_symbol *> symbols(size_t(bound) / sizeof(kest_symbol *) + 1);
  int64_t count = member->target->read_symbols(member, symbols.data());
  if (count < 0) return false;
  for (int64_t i = 0; i < count; i++) {
    const kest_symbol *s = symbols[size_t(i)];
    bool listed = (s->flags & (SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_UNIQUE)) != 0 ||
                  kest_is_com_section(s->section);
    // Stores the name pointers, not copies, so the symbol names have to stay alive until
    // _kest_archive_write_contents has built the index. Undefined symbols are left out even when
    // they are global or weak.
    if (listed && !kest_is_und_section(s->section)) entries->push_back({s->name, member_number});
  }
  return true;
}

bool write_all(kest *archive, const void *data, uint64_t size) {
  return kest_write(data, int64_t(size), archive) == int64_t(size);
}

bool copy_contents(kest *archive, kest *member, uint64_t size) {
  // Rewinds the member and copies pieces of at most 8192 bytes, so 10000 bytes take reads of 8192
  // and 1808. A short read is an error because the header already written promises the full size.
  if (kest_seek(member, 0, SEEK_SET) != 0) return false;
  char buffer[8192];
  while (size > 0) {
    int64_t chunk = int64_t(std::min<uint64_t>(size, sizeof buffer));
    if (kest_read(buffer, chunk, member) != chunk) {
      kest_set_error(KERR_TRUNCATED);
      return false;
    }
    if (!write_all(archive, buffer, uint64_t(chunk))) return false;
    size -= uint64_t(chunk);
  }
  return true;
}

} // namespace

// The writer follows the list from here through next_member. A null head gives an archive with
// nothing but the magic.
void kest_set_archive_head(kest *archive, kest *first) {
  archive->first_member = first;
}

// The positions computed here are stored in the index before the members are written, so the
// layout arithmetic and the writes further down have to agree byte for byte. A change to the
// padding or the order of one must be made in the other.
bool _kest_archive_write_contents(kest *archive) {
  std::vector<output_member> members;
  for (kest *m = archive->first_member; m != nullptr; m = m->next_member) {
    output_member out{};
    if (!describe_member(archive, m, &out)) return false;
    members.push_back(out);
  }

  // Names that do not fit the header, and every thin member's path, go to
  // the long-name table.
  uint32_t max = archive->target->archive_name_max;
  std::string long_names;
  for (output_member &m : members) {
    if (archive->thin_archive || m.name.size() > max) {
      // The offset is the table's length before the name is added. Two names of 20 characters get
      // offsets 0 and 22, because a slash and a newline follow the first.
      m.long_offset = int64_t(long_names.size());
      long_names += m.name + "/\n";
    } else {
      m.long_offset = -1;
    }
  }

  std::vector<std::pair<const char *, uint32_t>> entries;
  if (archive->has_index)
    for (uint32_t i = 0; i < members.size(); i++)
      if (!index_symbols(members[i].handle, i, &entries)) return false;
  uint64_t strings_size = 0;
  for (auto &entry : entries)
    strings_size += strlen(entry.first) + 1;
  // For the symbols main and f the strings take 5 + 2 = 7 bytes and the index 4 + 8 + 7 = 19,
  // padded to 20. Without a long-name table the first member's header then lands at 8 + 60 + 20 =
  // 88.
  uint64_t index_size = 4 + 4 * uint64_t(entries.size()) + strings_size;
  bool with_index = !entries.empty();

  uint64_t position = ARCHIVE_MAGIC_SIZE;
  if (with_index) position += ARCHIVE_HEADER_SIZE + round_even(index_size);
  if (!long_names.empty()) position += ARCHIVE_HEADER_SIZE + round_even(long_names.size());
  for (output_member &m : members) {
    m.position = position;
    position += ARCHIVE_HEADER_SIZE + (archive->thin_archive ? 0 : round_even(m.size));
  }
  // Index positions are 32-bit words, so larger ones are refused before anything is written. The
  // limit applies without an index too.
  for (output_member &m : members)
    if (m.position > 0xffffffffu) {
      kest_set_error(KERR_TOO_BIG);
      return false;
    }

  if (kest_seek(archive, 0, SEEK_SET) != 0) return false;
  if (!write_all(archive, archive->thin_archive ? ARMAG_THIN : ARMAG, ARCHIVE_MAGIC_SIZE))
    return false;
  char raw[ARCHIVE_HEADER_SIZE];
  if (with_index) {
    int64_t now = (archive->file_flags & FILE_DETERMINISTIC) ? 0 : int64_t(time(nullptr));
    // The index and the long-name table state their padded size in the header, whereas members
    // state their true size and leave the padding byte outside it.
    put_header(raw, "/", now, 0, 0, 0, round_even(index_size));
    std::string body(4, '\0');
    kest_putb32(entries.size(), body.data());
    // Positions and names are appended in two passes over the same vector, so the nth position
    // belongs to the nth name, as read_sysv_index expects.
    for (auto &entry : entries) {
      char offset[4];
      kest_putb32(members[entry.second].position, offset);
      body.append(offset, 4);
    }
    for (auto &entry : entries)
      body.append(entry.first, strlen(entry.first) + 1);
    if (body.size() % 2) body += '\0';
    if (!write_all(archive, raw, sizeof raw) || !write_all(archive, body.data(), body.size()))
      return false;
  }
  if (!long_names.empty()) {
    put_header(raw, "//", 0, 0, 0, 0, round_even(long_names.size()));
    if (long_names.size() % 2) long_names += '\n';
    if (!write_all(archive, raw, sizeof raw) ||
        !write_all(archive, long_names.data(), long_names.size()))
      return false;
  }
  for (output_member &m : members) {
    // An offset is written as "/22". A short name gets a closing slash, where read_header_at
    // stops, so blanks inside the name survive.
    std::string name = m.long_offset >= 0 ? "/" + std::to_string(m.long_offset) : m.name + "/";
    put_header(raw, name, m.date, m.owner, m.group, m.mode, m.size);
    if (!write_all(archive, raw, sizeof raw)) return false;
    // The layout counted no contents for thin members, so the next header follows directly.
    if (archive->thin_archive) continue;
    if (!copy_contents(archive, m.handle, m.size)) return false;
    if (m.size % 2 && !write_all(archive, "\n", 1)) return false;
  }
  return true;
}
