// Mergeable sections.
//
// Every group (one per kind: flags, entry size, alignment, output section)
// owns a hash table of entries keyed by their bytes.  Recording a member
// walks its contents and adds each string or constant; duplicates find the
// existing entry.  Strings are then sorted by their reversed bytes so that a
// string that is the tail of another lands right before its longest holder,
// which makes suffix merging one backward pass.  Finally the kept entries are
// placed member by member in insertion order, which fixes every member's new
// size and every entry's offset.
#include "kest/merge.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

struct merge_entry {
  merge_entry *chain; // next entry of the bucket
  const uint8_t *bytes;
  uint32_t hash;
  uint32_t length;    // with terminator; 0 marks a deleted copy
  uint32_t alignment; // 0 marks an entry merged into another
  union {
    uint32_t offset;     // in its member's section, once placed
    merge_entry *holder; // the longer entry this one is a suffix of
  };
  merge_member *member; // the member that first contributed it
  merge_entry *next;    // insertion order
};

namespace {

// Bucket counts the table grows through, keeping at most one entry per
// bucket on average.
constexpr uint32_t merge_bucket_sizes[] = {16699,   65521,    262139,   1048573,
                                           4194301, 16777213, 67108859, 268435399};
constexpr uint32_t entries_per_block = 1024;

struct entry_block {
  entry_block *next;
  uint32_t used;
  merge_entry entries[entries_per_block];
};

} // namespace

struct merge_table {
  merge_entry **buckets;
  uint32_t bucket_count;
  entry_block *blocks;
  uint32_t entry_count;
  merge_entry *first;
  merge_entry *last;
  uint32_t entry_size;
  bool strings;
};

struct merge_member {
  merge_member *next; // circular until merging
  kest_section *section;
  void **slot;
  merge_table *table;
  merge_entry *first_entry;
  uint32_t contents_size; // without the extra terminator
  uint8_t *contents;
  merge_member *owned_next; // every member of the group, for freeing
  // The entry recorded at each position, in position order: relocations
  // find theirs by binary search instead of hashing the bytes again.
  struct position_entry *positions;
  uint32_t position_count;
  uint32_t position_room;
};

struct position_entry {
  uint32_t offset;
  merge_entry *entry;
};

struct merge_group {
  merge_group *next;
  merge_member *chain; // the last member
  merge_member *owned;
  merge_table table;
  bool merged; // the member list is no longer circular
};

namespace {

void clear_slot(merge_member *member) {
  std::free(member->positions);
  member->positions = nullptr;
  member->position_count = member->position_room = 0;
  if (member->slot) *member->slot = nullptr;
  member->section->info_kind = SEC_INFO_NONE;
}

uint32_t mix(uint32_t h, uint32_t c) {
  h += c + (c << 17);
  h ^= h >> 2;
  return h;
}

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// The hash and length of the entry at `p` (the contents are terminated, so
// the scan stays inside them).
uint32_t entry_hash(const merge_table *table, const uint8_t *p, uint32_t *length) {
  uint32_t h = 0;
  uint32_t es = table->entry_size;
  if (!table->strings) {
    for (uint32_t i = 0; i < es; i++)
      h = mix(h, p[i]);
    *length = es;
    return h;
  }
  uint32_t n = 0;
  if (es == 1) {
    while (p[n])
      h = mix(h, p[n++]);
    *length = n + 1;
  } else {
    while (!all_zero(p + n * es, es)) {
      for (uint32_t i = 0; i < es; i++)
        h = mix(h, p[n * es + i]);
      n++;
    }
    *length = (n + 1) * es;
  }
  return mix(h, n);
}

merge_entry *new_entry(merge_table *table) {
  entry_block *b = table->blocks;
  if (!b || b->used == entries_per_block) {
    b = static_cast<entry_block *>(std::malloc(sizeof(entry_block)));
    if (!b) {
      kest_set_error(KERR_NO_MEMORY);
      return nullptr;
    }
    b->next = table->blocks;
    b->used = 0;
    table->blocks = b;
  }
  return &b->entries[b->used++];
}

// Moves every entry to a bucket array of the next size.  Chain order does
// not matter: at most one entry of given bytes is live, and a deleted copy
// (length 0) never matches.
void grow_buckets(merge_table *table) {
  uint32_t size = 0;
  for (uint32_t candidate : merge_bucket_sizes)
    if (candidate > table->bucket_count) {
      size = candidate;
      break;
    }
  if (size == 0) return;
  auto *buckets = static_cast<merge_entry **>(std::calloc(size, sizeof(merge_entry *)));
  if (!buckets) return; // longer chains, same results
  for (entry_block *b = table->blocks; b; b = b->next)
    for (uint32_t i = 0; i < b->used; i++) {
      merge_entry *e = &b->entries[i];
      merge_entry **bucket = &buckets[e->hash % size];
      e->chain = *bucket;
      *bucket = e;
    }
  std::free(table->buckets);
  table->buckets = buckets;
  table->bucket_count = size;
}

// Finds the entry with the bytes at `p` and at least `alignment`; when
// `member` is given, creates it (a less aligned copy is marked deleted).
merge_entry *lookup(merge_table *table, const uint8_t *p, uint32_t alignment,
                    merge_member *member) {
  uint32_t length;
  uint32_t hash = entry_hash(table, p, &length);
  merge_entry **bucket = &table->buckets[hash % table->bucket_count];
  for (merge_entry *e = *bucket; e; e = e->chain) {
    if (e->hash != hash || e->length != length || std::memcmp(e->bytes, p, length) != 0) continue;
    if (e->alignment >= alignment) return e;
    if (!member) return nullptr;
    e->length = 0;
    e->alignment = 0;
    break;
  }
  if (!member) return nullptr;
  merge_entry *e = new_entry(table);
  if (!e) return nullptr;
  if (table->entry_count >= table->bucket_count) {
    grow_buckets(table);
    bucket = &table->buckets[hash % table->bucket_count];
  }
  e->chain = *bucket;
  *bucket = e;
  e->bytes = p;
  e->hash = hash;
  e->length = length;
  e->alignment = alignment;
  e->offset = 0;
  e->member = member;
  e->next = nullptr;
  if (table->last)
    table->last->next = e;
  else
    table->first = e;
  table->last = e;
  table->entry_count++;
  return e;
}

// Notes that the entry at `offset` of the member is `e`.
bool note_position(merge_member *member, uint32_t offset, merge_entry *e) {
  if (member->position_count == member->position_room) {
    uint32_t room = member->position_room ? member->position_room * 2 : 64;
    auto *grown = static_cast<position_entry *>(
        std::realloc(member->positions, size_t(room) * sizeof(position_entry)));
    if (!grown) {
      kest_set_error(KERR_NO_MEMORY);
      return false;
    }
    member->positions = grown;
    member->position_room = room;
  }
  member->positions[member->position_count++] = {offset, e};
  return true;
}

bool record_member(merge_member *member) {
  merge_table *table = member->table;
  kest_section *s = member->section;
  uint32_t align = 1u << s->align_power;
  uint32_t es = table->entry_size;
  const uint8_t *base = member->contents;
  uint32_t size = member->contents_size;
  if (!table->strings) {
    for (uint32_t at = 0; at + es <= size; at += es) {
      merge_entry *e = lookup(table, base + at, 1, member);
      if (!e || !note_position(member, at, e)) return false;
    }
    return true;
  }
  bool empty_added = false;
  uint32_t at = 0;
  while (at < size) {
    uint32_t a = at == 0 ? align : (at & -at);
    if (a > align) a = align;
    merge_entry *e = lookup(table, base + at, a, member);
    if (!e || !note_position(member, at, e)) return false;
    at += e->length;
    while (at < size && all_zero(base + at, es)) {
      if (!empty_added && at % align == 0) {
        merge_entry *empty = lookup(table, base + at, align, member);
        if (!empty || !note_position(member, at, empty)) return false;
        empty_added = true;
      }
      at += es;
    }
  }
  return true;
}

// Orders by reversed contents (without terminators), shorter first on ties.
bool reversed_less(const merge_entry *a, const merge_entry *b) {
  const uint8_t *pa = a->bytes + a->length;
  const uint8_t *pb = b->bytes + b->length;
  uint32_t n = std::min(a->length, b->length);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t ca = *--pa, cb = *--pb;
    if (ca != cb) return ca < cb;
  }
  return a->length < b->length;
}

// An entry with the first four bytes of its reversed contents (missing
// bytes as zeros) above an optional class: comparing keys orders as
// reversed_less does, or ties.
struct keyed_entry {
  uint64_t key;
  merge_entry *entry;
};

uint64_t reversed_key(const merge_entry *e, uint64_t top) {
  uint32_t key = 0;
  const uint8_t *p = e->bytes + e->length;
  uint32_t n = e->length < 4 ? e->length : 4;
  for (uint32_t i = 0; i < n; i++)
    key |= uint32_t(*--p) << (24 - 8 * i);
  return top << 32 | key;
}

// Sorts by key (the class, then reversed contents), the full comparison
// only on ties; entries are distinct, so the order is the same as a
// comparison sort by reversed_less within each class.
void sort_reversed(merge_entry **array, uint32_t n, uint32_t common) {
  auto *keyed = static_cast<keyed_entry *>(std::malloc(sizeof(keyed_entry) * n));
  if (!keyed) {
    std::sort(array, array + n, [common](const merge_entry *a, const merge_entry *b) {
      uint32_t ma = common ? a->length % common : 0, mb = common ? b->length % common : 0;
      if (ma != mb) return ma < mb;
      return reversed_less(a, b);
    });
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    keyed[i] = {reversed_key(array[i], common ? array[i]->length % common : 0), array[i]};
  std::sort(keyed, keyed + n, [](const keyed_entry &a, const keyed_entry &b) {
    if (a.key != b.key) return a.key < b.key;
    return reversed_less(a.entry, b.entry);
  });
  for (uint32_t i = 0; i < n; i++)
    array[i] = keyed[i].entry;
  std::free(keyed);
}

void find_suffixes(merge_table *table) {
  uint32_t es = table->entry_size;
  merge_entry **array =
      static_cast<merge_entry **>(std::malloc(sizeof(merge_entry *) * (table->entry_count + 1)));
  if (!array) return; // placement still works, only without suffix sharing
  uint32_t n = 0;
  bool same_alignment = true;
  for (merge_entry *e = table->first; e; e = e->next) {
    if (e->alignment == 0) continue;
    e->length -= es;
    if (n && e->alignment != array[0]->alignment) same_alignment = false;
    array[n++] = e;
  }
  if (n == 0) {
    std::free(array);
    return;
  }
  uint32_t common = array[0]->alignment;
  sort_reversed(array, n, same_alignment && common > es ? common : 0);
  merge_entry *holder = array[n - 1];
  holder->length += es;
  for (uint32_t i = n - 1; i-- > 0;) {
    merge_entry *e = array[i];
    e->length += es;
    if (holder->alignment >= e->alignment && (holder->length - e->length) % e->alignment == 0 &&
        e->length < holder->length &&
        std::memcmp(holder->bytes + holder->length - e->length, e->bytes, e->length) == 0) {
      e->alignment = 0;
      e->holder = holder;
    } else {
      holder = e;
    }
  }
  std::free(array);
}

// Gives every kept entry its offset and every member its size.
void place(merge_table *table, merge_member *members, bool round_last) {
  merge_member *current = nullptr;
  uint32_t size = 0;
  for (merge_entry *e = table->first; e; e = e->next) {
    if (e->alignment == 0) continue;
    if (e->member != current) {
      if (current) current->section->size = size;
      current = e->member;
      current->first_entry = e;
      size = 0;
    }
    size = (size + e->alignment - 1) & -e->alignment;
    e->offset = size;
    size += e->length;
  }
  if (current) {
    if (round_last) {
      uint32_t align = 1u << current->section->align_power;
      size = (size + align - 1) & -align;
    }
    current->section->size = size;
  }
  for (merge_member *m = members; m; m = m->next)
    if (!m->first_entry) m->section->size = 0;
}

// Drops suffix and deleted copies from the insertion list; suffixes take
// the place of their holder.
void settle(merge_table *table) {
  merge_entry **link = &table->first;
  table->last = nullptr;
  for (merge_entry *e = table->first; e; e = e->next) {
    if (e->alignment != 0) {
      *link = e;
      link = &e->next;
      table->last = e;
    }
  }
  *link = nullptr;
  // Entries out of the list are still in the buckets.
  for (entry_block *b = table->blocks; b; b = b->next) {
    for (uint32_t i = 0; i < b->used; i++) {
      merge_entry *e = &b->entries[i];
      if (e->alignment != 0 || e->length == 0) continue;
      merge_entry *h = e->holder;
      e->member = h->member;
      e->alignment = h->alignment;
      e->offset = h->offset + (h->length - e->length);
    }
  }
}

void free_table(merge_table *table) {
  std::free(table->buckets);
  table->buckets = nullptr;
  for (entry_block *b = table->blocks; b;) {
    entry_block *next = b->next;
    std::free(b);
    b = next;
  }
  table->blocks = nullptr;
  table->first = table->last = nullptr;
  table->entry_count = 0;
}

constexpr uint32_t MAX_MERGE_ALIGN_POWER = 12;

// Whether the section can be merged without changing what its bytes mean.
bool qualifies(const kest_section *s) {
  uint32_t es = s->entry_size;
  uint32_t align = 1u << s->align_power;
  if (s->size == 0 || (s->flags & SF_EXCLUDE) || es == 0 || (s->flags & SF_RELOC)) return false;
  bool strings = (s->flags & SF_STRINGS) != 0;
  bool power_of_two = (es & (es - 1)) == 0;
  if (es < align && !(power_of_two && strings)) return false;
  if (es > align && es % align != 0) return false;
  // A trailing partial entry has no entry to be mapped to.
  if (s->size % es != 0) return false;
  // Merged strings are each padded to the section's alignment; past a page
  // the padding outweighs any saving and a damaged header could ask for
  // gigabytes. Such a section is simply kept as it is.
  if (s->align_power > MAX_MERGE_ALIGN_POWER) return false;
  return true;
}

} // namespace

bool add_merge_section(kest *input, merge_group **groups, kest_section *section, void **slot) {
  if ((input->file_flags & FILE_DYNAMIC) || !(section->flags & SF_MERGE)) KEST_INTERNAL_ERROR();
  if (!qualifies(section)) return true;
  uint32_t es = section->entry_size;
  bool strings = (section->flags & SF_STRINGS) != 0;
  uint32_t kind = section->flags & (SF_MERGE | SF_STRINGS);

  merge_group *group = *groups;
  for (; group; group = group->next) {
    if (group->merged || !group->chain) continue;
    kest_section *last = group->chain->section;
    if ((last->flags & (SF_MERGE | SF_STRINGS)) == kind && last->entry_size == es &&
        last->align_power == section->align_power &&
        last->output_section == section->output_section)
      break;
  }
  // A size from a damaged header that the file cannot hold must fail as
  // truncated, not be allocated first (the file is asked only about
  // sections large enough to matter).
  if (section->size > (1u << 16)) {
    int64_t file_size = kest_file_size(input);
    if (file_size >= 0 && section->size > file_size) {
      kest_set_error(KERR_TRUNCATED);
      if (slot) *slot = nullptr;
      return false;
    }
  }
  uint32_t extra = strings ? es : 0;
  merge_member *member = static_cast<merge_member *>(std::calloc(1, sizeof(merge_member)));
  uint8_t *contents = static_cast<uint8_t *>(std::calloc(1, section->size + extra));
  if (!member || !contents ||
      !kest_get_section_contents(input, section, contents, 0, section->size)) {
    if (!member || !contents) kest_set_error(KERR_NO_MEMORY);
    std::free(member);
    std::free(contents);
    if (slot) *slot = nullptr;
    return false;
  }
  // The copy ends in `es` zero bytes: a last string without terminator is
  // merged as if it had one, and its output copy is terminated.
  if (!group) {
    group = static_cast<merge_group *>(std::calloc(1, sizeof(merge_group)));
    merge_entry **buckets =
        static_cast<merge_entry **>(std::calloc(merge_bucket_sizes[0], sizeof(merge_entry *)));
    if (!group || !buckets) {
      kest_set_error(KERR_NO_MEMORY);
      std::free(group);
      std::free(buckets);
      std::free(member);
      std::free(contents);
      if (slot) *slot = nullptr;
      return false;
    }
    group->table.buckets = buckets;
    group->table.bucket_count = merge_bucket_sizes[0];
    group->table.entry_size = es;
    group->table.strings = strings;
    group->next = *groups;
    *groups = group;
  }
  member->section = section;
  member->slot = slot;
  member->table = &group->table;
  member->contents = contents;
  member->contents_size = section->size;
  if (group->chain) {
    member->next = group->chain->next;
    group->chain->next = member;
  } else {
    member->next = member;
  }
  group->chain = member;
  member->owned_next = group->owned;
  group->owned = member;
  section->raw_size = section->size;
  if (slot) *slot = member;
  section->info_kind = SEC_INFO_MERGE;
  return true;
}

bool merge_sections(kest *, link_context *, merge_group *groups, merge_remove_hook remove_hook) {
  for (merge_group *group = groups; group; group = group->next) {
    if (!group->chain || group->merged) continue;
    group->merged = true;
    merge_member *first = group->chain->next;
    group->chain->next = nullptr;
    group->chain = first;

    merge_member *kept = nullptr, **tail = &kept;
    bool failed = false;
    for (merge_member *m = first, *next; m; m = next) {
      next = m->next;
      m->next = nullptr;
      if (m->section->flags & SF_EXCLUDE) {
        clear_slot(m);
        if (remove_hook) remove_hook(m->section->owner, m->section);
        continue;
      }
      *tail = m;
      tail = &m->next;
      if (!failed && !record_member(m)) failed = true;
    }
    group->chain = kept;
    if (failed) {
      for (merge_member *m = kept; m; m = m->next)
        clear_slot(m);
      free_table(&group->table);
      continue;
    }
    merge_table *table = &group->table;
    if (!table->first) continue;
    if (table->strings) {
      find_suffixes(table);
      place(table, kept, true);
      settle(table);
    } else {
      place(table, kept, false);
    }
    for (merge_member *m = kept; m; m = m->next)
      if (!m->first_entry) m->section->flags |= SF_EXCLUDE | SF_KEEP;
  }
  return true;
}

uint32_t merged_section_offset(kest *, kest_section **section, void *member_pointer,
                               uint32_t offset) {
  merge_member *member = static_cast<merge_member *>(member_pointer);
  if (!member) return offset;
  kest_section *s = member->section;
  uint32_t raw = s->raw_size;
  if (offset >= raw) {
    if (offset > raw)
      kest_get_error_handler()("%s: access beyond end of merged section (%ld)",
                               s->owner ? s->owner->file_name : "", (long)offset);
    return member->first_entry ? s->size : 0;
  }
  merge_table *table = member->table;
  uint32_t es = table->entry_size;
  const uint8_t *p = member->contents;
  uint32_t start;
  if (table->strings) {
    if (es == 1) {
      start = offset;
      while (start > 0 && p[start - 1] != 0)
        start--;
    } else {
      start = offset - offset % es;
      while (start >= es && !all_zero(p + start - es, es))
        start -= es;
    }
  } else {
    start = offset - offset % es;
  }
  // The entry recorded at `start`, unless a more aligned copy of the same
  // bytes replaced it since (then length 0): the hash lookup finds that one.
  merge_entry *e = nullptr;
  const position_entry *positions = member->positions;
  const position_entry *found =
      std::lower_bound(positions, positions + member->position_count, start,
                       [](const position_entry &a, uint32_t b) { return a.offset < b; });
  if (found != positions + member->position_count && found->offset == start &&
      found->entry->length != 0)
    e = found->entry;
  else
    e = lookup(table, p + start, 0, nullptr);
  if (!e) {
    // Only fill after a terminator has no entry of its own: any terminator
    // serves.
    e = table->first;
    if (!table->strings || !all_zero(p + offset - offset % es, es) || !e) KEST_INTERNAL_ERROR();
    start = offset + es - e->length;
  }
  if (section) *section = e->member->section;
  return e->offset + (offset - start);
}

bool write_merged_section(kest *output, kest_section *section, void *member_pointer) {
  merge_member *member = static_cast<merge_member *>(member_pointer);
  if (!member) return false;
  if (!member->first_entry || section->size == 0) return true;
  uint8_t *buffer = static_cast<uint8_t *>(std::calloc(1, section->size));
  if (!buffer) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  for (merge_entry *e = member->first_entry; e && e->member == member; e = e->next) {
    if (e->offset + e->length > section->size) KEST_INTERNAL_ERROR();
    std::memcpy(buffer + e->offset, e->bytes, e->length);
  }
  bool ok = kest_set_section_contents(output, section->output_section, buffer,
                                      section->output_offset, section->size);
  std::free(buffer);
  return ok;
}

void free_merge_groups(merge_group *groups) {
  while (groups) {
    merge_group *next = groups->next;
    for (merge_member *m = groups->owned; m;) {
      merge_member *following = m->owned_next;
      std::free(m->positions);
      std::free(m->contents);
      std::free(m);
      m = following;
    }
    free_table(&groups->table);
    std::free(groups);
    groups = next;
  }
}

bool elf_merge_sections(kest *output, link_context *ctx) {
  elf_link_table *table = elf_hash_table(ctx);
  if (!table) return true;
  merge_group *groups = static_cast<merge_group *>(table->merge_info);
  bool ok = true;
  for (kest *input = ctx->input_files; input; input = input->next_input) {
    if ((input->file_flags & FILE_DYNAMIC) || !input->target ||
        input->target->family != FAMILY_ELF || input->format != FORMAT_OBJECT)
      continue;
    for (kest_section *s = input->sections; s; s = s->next) {
      if (!(s->flags & SF_MERGE) || s->info_kind != SEC_INFO_NONE) continue;
      if (!s->output_section || kest_is_abs_section(s->output_section)) continue;
      // A section that cannot be read (a damaged size) stays unmerged, and
      // the final link reports the failed read. The sections added so far
      // must still be merged: they have no place in the output otherwise.
      if (!add_merge_section(input, &groups, s, &s->section_info)) ok = false;
    }
  }
  table->merge_info = groups;
  if (!groups) return ok;
  return merge_sections(output, ctx, groups, nullptr) && ok;
}

uint32_t elf_merged_value(kest *output, kest_section **section, uint32_t value) {
  kest_section *s = *section;
  if (!s || s->info_kind != SEC_INFO_MERGE || !s->section_info) return value;
  return merged_section_offset(output, section, s->section_info, value);
}
