// Mergeable sections.
//
// Every group (one per kind: flags, entry size, alignment, output section)
// merges its members in three steps.  First each member's contents are cut
// into pieces (strings or constants), each hashed once; members are
// independent, so this runs on the thread pool.  Then, one group per task
// and within a group strictly in member order, every piece is looked up in
// the group's table by its bytes: the first copy becomes an entry, later
// copies find it.  Entries live in one array in the order they were made,
// which is the order they are placed in.  Strings are then sorted by their
// reversed bytes so that a string that is the tail of another lands right
// before its longest holder, which makes suffix merging one backward pass.
// Finally the kept entries are placed member by member, which fixes every
// member's new size and every entry's offset.
//
// Every decision depends only on the members' order and bytes, never on
// the hash values or on how the work was split, so the result is the same
// for any number of threads.
#include "kest/merge.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "support/threads.h"

namespace {

enum entry_state : uint8_t {
  ENTRY_KEPT,     // stored in its member's section
  ENTRY_SUFFIX,   // the tail of a kept entry
  ENTRY_REPLACED, // a less aligned copy: a later entry holds the bytes
};

// Marks a piece followed by terminators that fill the space to the next
// one (in a piece's entry index, then in its place's member index).
constexpr uint32_t PIECE_PADDED = 1u << 31;

// Where a piece ended up: the offset in the section of the member that
// holds it.
struct piece_place {
  uint32_t offset;
  uint32_t member; // its index, with PIECE_PADDED
};

} // namespace

struct merge_entry {
  const uint8_t *bytes;
  uint32_t length; // with terminator
  uint32_t member; // index of the member that stores it
  // The offset in its member's section once placed; while suffixes are
  // found, the holder's index for a suffix; for a replaced copy, the
  // replacing entry's index.
  uint32_t offset;
  uint16_t alignment;
  entry_state state;
};

namespace {

// A table slot: the piece's hash and its entry's index plus one (0: empty).
struct merge_slot {
  uint32_t hash;
  uint32_t entry;
};

// Tables start with room for this many slots at least, and are kept at
// most half full.
constexpr uint32_t minimum_slots = 1024;

// How many pieces ahead lookups fetch their table slots and entries.
constexpr uint32_t prefetch_distance = 8;

// Below this many bytes of members in all, cutting stays on the calling
// thread: waking the pool would cost more.
constexpr uint32_t parallel_minimum_bytes = 1u << 16;

} // namespace

struct merge_table {
  merge_slot *slots;
  uint32_t slot_mask;
  uint32_t slot_used;
  merge_entry *entries; // in the order they were made
  uint32_t entry_count;
  uint32_t entry_room;
  uint32_t first_kept; // the first entry placed, once placed
  uint32_t empty;      // the live empty string, plus one (0: none)
  uint32_t entry_size;
  bool strings;
};

struct merge_member {
  merge_member *next; // circular until merging
  kest_section *section;
  void **slot;
  merge_group *group;
  const uint8_t *contents;  // a view of the input, or `owned`
  uint8_t *owned;           // a copy, when the input has no usable view
  uint32_t contents_size;   // without the extra terminator
  uint32_t index;           // in the group's member order
  merge_member *owned_next; // every member of the group, for freeing
  // The pieces, in position order: their offsets and, once merged, their
  // places (before that, in `offset`, their entries).  Relocations find
  // theirs by binary search instead of hashing the bytes again.
  uint32_t *offsets;
  piece_place *places;
  uint32_t piece_count;
  // While merging: each piece's hash and length, from the cutting step.
  uint32_t *piece_hashes;
  uint32_t *piece_lengths;
  // The entries this member made: [first_made, end_made); the kept ones
  // among them are its section's contents.
  uint32_t first_made;
  uint32_t end_made;
  bool keeps; // it keeps at least one entry
  bool failed;
};

struct merge_group {
  merge_group *next;
  merge_member *chain; // the last member
  merge_member *owned;
  merge_table table;
  std::vector<merge_member *> members; // in order, once merging starts
  bool merged;                         // the member list is no longer circular
  bool failed;
};

namespace {

void free_pieces(merge_member *member) {
  std::free(member->offsets);
  std::free(member->piece_hashes);
  member->offsets = nullptr;
  member->places = nullptr;
  member->piece_hashes = member->piece_lengths = nullptr;
  member->piece_count = 0;
}

void clear_slot(merge_member *member) {
  free_pieces(member);
  if (member->slot) *member->slot = nullptr;
  member->section->info_kind = SEC_INFO_NONE;
}

bool all_zero(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

uint64_t load_word(const uint8_t *p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// A hash of `n` bytes, a word at a time.  Its value only spreads the table:
// nothing that reaches the output depends on it.
uint32_t hash_bytes(const uint8_t *p, uint32_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ load_word(p)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return uint32_t(h);
}

// The length (with terminator) of the string at `p`, with `room` bytes of
// contents from there on (the contents are terminated, so one is found).
uint32_t string_length(const uint8_t *p, uint32_t room, uint32_t es) {
  if (es == 1) {
    const void *end = std::memchr(p, 0, room);
    return end ? uint32_t(static_cast<const uint8_t *>(end) - p) + 1 : room;
  }
  uint32_t n = 0;
  while (n + es <= room && !all_zero(p + n, es))
    n += es;
  return n + es <= room ? n + es : room;
}

// Per-thread room for the pieces of the member being cut.
struct cut_scratch {
  std::vector<uint32_t> offsets, hashes, lengths;
};

// Cuts the member into pieces, as the lookups will take them: every
// constant; every string, and of the terminators that fill the space
// between strings, the first that sits at the section's alignment (as an
// empty string).  Each piece is hashed once here.
bool cut_member(merge_member *member, cut_scratch *scratch) {
  const merge_table *table = &member->group->table;
  uint32_t es = table->entry_size;
  const uint8_t *base = member->contents;
  uint32_t size = member->contents_size;
  scratch->offsets.clear();
  scratch->hashes.clear();
  scratch->lengths.clear();
  auto add = [&](uint32_t at, uint32_t length) {
    scratch->offsets.push_back(at);
    scratch->hashes.push_back(hash_bytes(base + at, length));
    scratch->lengths.push_back(length);
  };
  if (!table->strings) {
    for (uint32_t at = 0; at + es <= size; at += es)
      add(at, es);
  } else {
    uint32_t align = 1u << member->section->align_power;
    bool empty_added = false;
    uint32_t at = 0;
    // The copy ends in `es` zero bytes past `size` (a view ends in a
    // terminator), so every string found is terminated.
    uint32_t end = member->owned ? size + es : size;
    while (at < size) {
      uint32_t length = string_length(base + at, end - at, es);
      add(at, length);
      at += length;
      while (at < size && all_zero(base + at, es)) {
        if (!empty_added && at % align == 0) {
          add(at, es);
          empty_added = true;
        }
        at += es;
      }
    }
  }
  uint32_t n = uint32_t(scratch->offsets.size());
  // Offsets and places in one block, hashes and lengths (dropped after
  // merging) in another.
  auto *kept = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * 3 * size_t(n)));
  auto *passing = static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * 2 * size_t(n)));
  if (!kept || !passing) {
    std::free(kept);
    std::free(passing);
    return false;
  }
  std::memcpy(kept, scratch->offsets.data(), sizeof(uint32_t) * n);
  std::memcpy(passing, scratch->hashes.data(), sizeof(uint32_t) * n);
  std::memcpy(passing + n, scratch->lengths.data(), sizeof(uint32_t) * n);
  member->offsets = kept;
  member->places = reinterpret_cast<piece_place *>(kept + n);
  member->piece_hashes = passing;
  member->piece_lengths = passing + n;
  member->piece_count = n;
  return true;
}

// The alignment a piece at `at` of a member aligned to `align` needs.
uint32_t piece_alignment(const merge_table *table, uint32_t at, uint32_t align) {
  if (!table->strings) return 1;
  if (at == 0) return align;
  uint32_t a = at & -at;
  return a > align ? align : a;
}

bool grow_slots(merge_table *table) {
  uint32_t old_count = table->slot_mask + 1;
  uint32_t count = old_count * 2;
  if (count < old_count) return false;
  auto *slots = static_cast<merge_slot *>(std::calloc(count, sizeof(merge_slot)));
  if (!slots) return false;
  uint32_t mask = count - 1;
  for (uint32_t i = 0; i < old_count; i++) {
    const merge_slot &s = table->slots[i];
    if (!s.entry) continue;
    uint32_t at = s.hash & mask;
    while (slots[at].entry)
      at = (at + 1) & mask;
    slots[at] = s;
  }
  std::free(table->slots);
  table->slots = slots;
  table->slot_mask = mask;
  return true;
}

uint32_t new_entry(merge_table *table, const uint8_t *bytes, uint32_t length, uint32_t alignment,
                   uint32_t member) {
  uint32_t index = table->entry_count++;
  merge_entry &e = table->entries[index];
  e.bytes = bytes;
  e.length = length;
  e.member = member;
  e.offset = 0;
  e.alignment = uint16_t(alignment);
  e.state = ENTRY_KEPT;
  // A string piece as long as one terminator is the empty string.
  if (table->strings && length == table->entry_size) table->empty = index + 1;
  return index;
}

// The entry holding the piece at `p` with at least `alignment`, made when
// the bytes are new; a less aligned copy is replaced by a new entry.  The
// slot array must have a free slot.
uint32_t find_or_add(merge_table *table, const uint8_t *p, uint32_t hash, uint32_t length,
                     uint32_t alignment, uint32_t member) {
  uint32_t mask = table->slot_mask;
  for (uint32_t at = hash & mask;; at = (at + 1) & mask) {
    merge_slot &s = table->slots[at];
    if (!s.entry) {
      uint32_t index = new_entry(table, p, length, alignment, member);
      s = {hash, index + 1};
      table->slot_used++;
      return index;
    }
    if (s.hash != hash) continue;
    merge_entry &e = table->entries[s.entry - 1];
    if (e.length != length || std::memcmp(e.bytes, p, length) != 0) continue;
    if (e.alignment >= alignment) return s.entry - 1;
    uint32_t index = new_entry(table, p, length, alignment, member);
    merge_entry &old = table->entries[s.entry - 1];
    old.state = ENTRY_REPLACED;
    old.offset = index;
    s.entry = index + 1;
    return index;
  }
}

// Looks up every piece of the group's members in member order.
bool record_group(merge_group *group) {
  merge_table *table = &group->table;
  uint64_t pieces = 0;
  for (merge_member *m : group->members)
    pieces += m->piece_count;
  if (pieces > UINT32_MAX / 2 || pieces >= SIZE_MAX / sizeof(merge_entry)) return false;
  // Room for every piece: what stays unused of it is never touched.
  table->entry_room = uint32_t(pieces);
  table->entries = static_cast<merge_entry *>(std::malloc(sizeof(merge_entry) * (pieces + 1)));
  // Kept at most half full, this holds as many entries as half the pieces
  // without growing: duplicates are the rule.
  uint32_t slots = minimum_slots;
  while (slots < pieces)
    slots *= 2;
  table->slots = static_cast<merge_slot *>(std::calloc(slots, sizeof(merge_slot)));
  if (!table->entries || !table->slots) return false;
  table->slot_mask = slots - 1;
  for (merge_member *m : group->members) {
    uint32_t align = 1u << m->section->align_power;
    m->first_made = table->entry_count;
    uint32_t n = m->piece_count;
    for (uint32_t i = 0; i < n; i++) {
      if (table->slot_used * 2 >= table->slot_mask && !grow_slots(table)) return false;
      // The hashes are known ahead: the slots a few pieces on are fetched
      // while this one is looked up.
      if (i + prefetch_distance < n)
        __builtin_prefetch(
            &table->slots[m->piece_hashes[i + prefetch_distance] & table->slot_mask]);
      uint32_t at = m->offsets[i];
      uint32_t length = m->piece_lengths[i];
      uint32_t next = i + 1 < n ? m->offsets[i + 1] : m->contents_size;
      uint32_t index = find_or_add(table, m->contents + at, m->piece_hashes[i], length,
                                   piece_alignment(table, at, align), m->index);
      m->places[i].offset = index | (at + length < next ? PIECE_PADDED : 0);
    }
    m->end_made = table->entry_count;
    std::free(m->piece_hashes);
    m->piece_hashes = m->piece_lengths = nullptr;
  }
  std::free(table->slots);
  table->slots = nullptr;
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

// An entry with a key: its class (when there are classes) above the first
// four bytes of its reversed contents, or else its first eight, missing
// bytes as zeros.  Comparing keys orders as reversed_less does within a
// class, or ties.
struct keyed_entry {
  uint64_t key;
  merge_entry *entry;
};

uint64_t reversed_key(const merge_entry *e, uint32_t common) {
  uint32_t bytes = common ? 4 : 8;
  uint64_t key = 0;
  const uint8_t *p = e->bytes + e->length;
  uint32_t n = e->length < bytes ? e->length : bytes;
  for (uint32_t i = 0; i < n; i++)
    key |= uint64_t(*--p) << (8 * (bytes - 1 - i));
  if (common) key |= uint64_t(e->length % common) << 32;
  return key;
}

bool keyed_less(const keyed_entry &a, const keyed_entry &b) {
  if (a.key != b.key) return a.key < b.key;
  return reversed_less(a.entry, b.entry);
}

// Below this many entries a bucket is sorted by comparison.
constexpr uint32_t radix_minimum = 64;

// Sorts `keyed` by key, most significant byte first from byte `shift`/8,
// ties by full comparison; `spare` has room for as many entries.
void radix_sort(keyed_entry *keyed, keyed_entry *spare, uint32_t n, int shift) {
  while (n >= radix_minimum && shift >= 0) {
    uint32_t counts[256] = {};
    for (uint32_t i = 0; i < n; i++)
      counts[(keyed[i].key >> shift) & 0xff]++;
    uint32_t only = (keyed[0].key >> shift) & 0xff;
    if (counts[only] == n) {
      shift -= 8; // every key has this byte: on to the next
      continue;
    }
    uint32_t starts[256];
    uint32_t sum = 0;
    for (uint32_t b = 0; b < 256; b++) {
      starts[b] = sum;
      sum += counts[b];
    }
    for (uint32_t i = 0; i < n; i++)
      spare[starts[(keyed[i].key >> shift) & 0xff]++] = keyed[i];
    std::memcpy(keyed, spare, sizeof(keyed_entry) * n);
    uint32_t begin = 0;
    for (uint32_t b = 0; b < 256; b++) {
      if (counts[b] > 1) radix_sort(keyed + begin, spare, counts[b], shift - 8);
      begin += counts[b];
    }
    return;
  }
  if (n > 1) std::sort(keyed, keyed + n, keyed_less);
}

// Sorts by class (the length modulo `common`, when given), then by
// reversed contents.  Entries are distinct, so this order is total: any
// correct sort gives the same one.
void sort_reversed(merge_entry **array, uint32_t n, uint32_t common) {
  auto *keyed = static_cast<keyed_entry *>(std::malloc(sizeof(keyed_entry) * 2 * size_t(n)));
  if (!keyed) {
    std::sort(array, array + n, [common](const merge_entry *a, const merge_entry *b) {
      uint32_t ma = common ? a->length % common : 0, mb = common ? b->length % common : 0;
      if (ma != mb) return ma < mb;
      return reversed_less(a, b);
    });
    return;
  }
  for (uint32_t i = 0; i < n; i++)
    keyed[i] = {reversed_key(array[i], common), array[i]};
  radix_sort(keyed, keyed + n, n, 56);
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
  for (uint32_t i = 0; i < table->entry_count; i++) {
    merge_entry *e = &table->entries[i];
    if (e->state != ENTRY_KEPT) continue;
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
      e->state = ENTRY_SUFFIX;
      e->offset = uint32_t(holder - table->entries);
    } else {
      holder = e;
    }
  }
  std::free(array);
}

// Gives every kept entry its offset and every member its size.
void place(merge_group *group, bool round_last) {
  merge_table *table = &group->table;
  merge_member *current = nullptr;
  uint32_t size = 0;
  table->first_kept = UINT32_MAX;
  for (uint32_t i = 0; i < table->entry_count; i++) {
    merge_entry *e = &table->entries[i];
    if (e->state != ENTRY_KEPT) continue;
    if (table->first_kept == UINT32_MAX) table->first_kept = i;
    merge_member *m = group->members[e->member];
    if (m != current) {
      if (current) current->section->size = size;
      current = m;
      current->keeps = true;
      size = 0;
    }
    size = (size + e->alignment - 1) & -uint32_t(e->alignment);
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
  for (merge_member *m : group->members)
    if (!m->keeps) m->section->size = 0;
}

// Suffixes take the place of their holder.
void settle(merge_table *table) {
  for (uint32_t i = 0; i < table->entry_count; i++) {
    merge_entry *e = &table->entries[i];
    if (e->state != ENTRY_SUFFIX) continue;
    const merge_entry *h = &table->entries[e->offset];
    e->member = h->member;
    e->alignment = h->alignment;
    e->offset = h->offset + (h->length - e->length);
  }
}

// Gives every piece the place of the entry that holds its bytes, so that
// translating an offset reads only its member's arrays.
void resolve_pieces(merge_group *group) {
  const merge_entry *entries = group->table.entries;
  for (merge_member *m : group->members) {
    piece_place *places = m->places;
    uint32_t n = m->piece_count;
    for (uint32_t i = 0; i < n; i++) {
      if (i + prefetch_distance < n)
        __builtin_prefetch(&entries[places[i + prefetch_distance].offset & ~PIECE_PADDED]);
      uint32_t padded = places[i].offset & PIECE_PADDED;
      const merge_entry *e = &entries[places[i].offset & ~PIECE_PADDED];
      while (e->state == ENTRY_REPLACED)
        e = &entries[e->offset];
      places[i] = {e->offset, e->member | padded};
    }
  }
}

void free_table(merge_table *table) {
  std::free(table->slots);
  table->slots = nullptr;
  std::free(table->entries);
  table->entries = nullptr;
  table->entry_count = table->entry_room = 0;
  table->empty = 0;
  table->first_kept = UINT32_MAX;
}

// Merges one group whose members are cut.
void merge_group_entries(merge_group *group) {
  merge_table *table = &group->table;
  if (group->failed || !record_group(group)) {
    group->failed = true;
    return;
  }
  if (table->entry_count == 0) return;
  if (table->strings) {
    find_suffixes(table);
    place(group, true);
    settle(table);
  } else {
    place(group, false);
  }
  resolve_pieces(group);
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

// The section's bytes straight from the input's mapping, which lives as
// long as the input, when they are stored plainly there and (for strings)
// end in a terminator; else null.
const uint8_t *contents_view(kest *input, const kest_section *s, bool strings) {
  if (!input->target || input->target->family != FAMILY_ELF || input->format != FORMAT_OBJECT ||
      !input->format_data || !s->format_data)
    return nullptr;
  if (!(s->flags & SF_CONTENTS) || (s->flags & (SF_IN_MEMORY | SF_CONSTRUCTOR)) || s->contents)
    return nullptr;
  const elf_section_data *esd = elf_section_data_of(s);
  if (esd->compressed || s->file_pos < 0) return nullptr;
  const elf_file_data *tdata = elf_tdata(input);
  if (!tdata->image) return nullptr;
  const uint8_t *bytes = elf_image_span(tdata, s->file_pos, s->size);
  if (!bytes) return nullptr;
  if (strings && !all_zero(bytes + s->size - s->entry_size, s->entry_size)) return nullptr;
  return bytes;
}

merge_group *new_group(const kest_section *section) {
  auto *group = new (std::nothrow) merge_group();
  if (!group) return nullptr;
  group->table.entry_size = section->entry_size;
  group->table.strings = (section->flags & SF_STRINGS) != 0;
  group->table.first_kept = UINT32_MAX;
  return group;
}

// Takes the group's members out of their circle in order, excluding those
// whose section left the link; numbers the others.
void collect_members(merge_group *group, merge_remove_hook remove_hook) {
  group->merged = true;
  merge_member *first = group->chain->next;
  group->chain->next = nullptr;
  merge_member *kept = nullptr, **tail = &kept;
  for (merge_member *m = first, *next; m; m = next) {
    next = m->next;
    m->next = nullptr;
    if (m->section->flags & SF_EXCLUDE) {
      clear_slot(m);
      if (remove_hook) remove_hook(m->section->owner, m->section);
      continue;
    }
    m->index = uint32_t(group->members.size());
    group->members.push_back(m);
    *tail = m;
    tail = &m->next;
  }
  group->chain = kept;
}

// Cuts every member of `groups`, on the pool when there is enough to cut.
void cut_members(const std::vector<merge_group *> &groups) {
  std::vector<merge_member *> members;
  uint64_t bytes = 0;
  for (merge_group *g : groups)
    for (merge_member *m : g->members) {
      members.push_back(m);
      bytes += m->contents_size;
    }
  std::vector<cut_scratch> scratch(threads_count());
  if (bytes < parallel_minimum_bytes) {
    for (merge_member *m : members)
      m->failed = !cut_member(m, &scratch[0]);
  } else {
    parallel_for(uint32_t(members.size()), 4, [&](uint32_t i) {
      members[i]->failed = !cut_member(members[i], &scratch[threads_self()]);
    });
  }
  for (merge_group *g : groups)
    for (merge_member *m : g->members)
      if (m->failed) g->failed = true;
}

// The piece found last on this thread: the relocations of one section
// mostly ask for one member's offsets in ascending order.
struct piece_cursor {
  const merge_member *member;
  uint32_t index;
};
thread_local piece_cursor last_piece = {nullptr, 0};

// The last piece of `member` starting at or before `offset` (the first
// starts at 0): the one found last or one of the next two, else found by
// binary search.  The cursor is only a guess, checked against the offsets.
uint32_t find_piece(const merge_member *member, uint32_t offset) {
  const uint32_t *offsets = member->offsets;
  uint32_t n = member->piece_count;
  if (last_piece.member == member) {
    for (uint32_t i = last_piece.index, k = 0; k < 3 && i < n && offsets[i] <= offset; k++, i++)
      if (i + 1 == n || offset < offsets[i + 1]) {
        last_piece.index = i;
        return i;
      }
  }
  uint32_t i = uint32_t(std::upper_bound(offsets, offsets + n, offset) - offsets);
  if (i == 0) KEST_INTERNAL_ERROR();
  last_piece = {member, i - 1};
  return i - 1;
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
  auto *member = static_cast<merge_member *>(std::calloc(1, sizeof(merge_member)));
  const uint8_t *view = contents_view(input, section, strings);
  uint8_t *copy = nullptr;
  if (!view && member) {
    // The copy ends in `es` zero bytes: a last string without terminator
    // is merged as if it had one, and its output copy is terminated.
    uint32_t extra = strings ? es : 0;
    copy = static_cast<uint8_t *>(std::malloc(section->size + extra));
    if (copy) std::memset(copy + section->size, 0, extra);
  }
  if (!member || (!view && !copy) ||
      (copy && !kest_get_section_contents(input, section, copy, 0, section->size))) {
    if (!member || (!view && !copy)) kest_set_error(KERR_NO_MEMORY);
    std::free(member);
    std::free(copy);
    if (slot) *slot = nullptr;
    return false;
  }
  if (!group) {
    group = new_group(section);
    if (!group) {
      kest_set_error(KERR_NO_MEMORY);
      std::free(member);
      std::free(copy);
      if (slot) *slot = nullptr;
      return false;
    }
    group->next = *groups;
    *groups = group;
  }
  member->section = section;
  member->slot = slot;
  member->group = group;
  member->contents = view ? view : copy;
  member->owned = copy;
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
  std::vector<merge_group *> pending;
  for (merge_group *group = groups; group; group = group->next) {
    if (!group->chain || group->merged) continue;
    collect_members(group, remove_hook);
    pending.push_back(group);
  }
  cut_members(pending);
  // Groups share nothing: each is merged as one task.
  if (pending.size() > 1)
    parallel_for(uint32_t(pending.size()), 1, [&](uint32_t i) { merge_group_entries(pending[i]); });
  else if (!pending.empty())
    merge_group_entries(pending[0]);
  for (merge_group *group : pending) {
    if (group->failed) {
      for (merge_member *m : group->members)
        clear_slot(m);
      free_table(&group->table);
      continue;
    }
    for (merge_member *m : group->members)
      if (!m->keeps) m->section->flags |= SF_EXCLUDE | SF_KEEP;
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
    return member->keeps ? s->size : 0;
  }
  const merge_group *group = member->group;
  const merge_table *table = &group->table;
  uint32_t es = table->entry_size;
  uint32_t i = find_piece(member, offset);
  uint32_t start = member->offsets[i];
  piece_place place = member->places[i];
  if (place.member & PIECE_PADDED) {
    uint32_t end = member->owned ? raw + es : raw;
    if (offset - start >= string_length(member->contents + start, end - start, es)) {
      // Past the piece, among the terminators that fill the space to the
      // next string: the empty string serves, or any terminator.
      const merge_entry *e;
      if (table->empty) {
        e = &table->entries[table->empty - 1];
        start = offset - offset % es;
      } else {
        e = &table->entries[table->first_kept];
        start = offset + es - e->length;
      }
      place = {e->offset, e->member};
    }
  }
  if (section) *section = group->members[place.member & ~PIECE_PADDED]->section;
  return place.offset + (offset - start);
}

bool write_merged_section(kest *output, kest_section *section, void *member_pointer) {
  merge_member *member = static_cast<merge_member *>(member_pointer);
  if (!member) return false;
  if (!member->keeps || section->size == 0) return true;
  uint8_t *buffer = static_cast<uint8_t *>(std::calloc(1, section->size));
  if (!buffer) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  const merge_table *table = &member->group->table;
  for (uint32_t i = member->first_made; i < member->end_made; i++) {
    const merge_entry *e = &table->entries[i];
    if (e->state != ENTRY_KEPT) continue;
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
      free_pieces(m);
      std::free(m->owned);
      std::free(m);
      m = following;
    }
    free_table(&groups->table);
    delete groups;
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
