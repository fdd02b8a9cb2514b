// ELF string table builder with reference counts and suffix merging.

#include "kest/elf-strtab.h"

#include "kest/kest.h"
#include "support/threads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

kest_hash_entry *strtab_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(elf_strtab_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  elf_strtab_entry *entry = reinterpret_cast<elf_strtab_entry *>(block);
  entry->length = 0;
  entry->refcount = 0;
  entry->u.index = 0;
  return block;
}

bool finalised(const elf_strtab *table) {
  return table->section_size != 0;
}

// The entry of a string index, or none (with an assertion report) for an
// index the table never handed out.
elf_strtab_entry *entry_of(elf_strtab *table, int64_t index) {
  if (index <= 0 || index >= int64_t(table->count)) {
    _kest_report_assertion(__FILE__, __LINE__);
    return nullptr;
  }
  return table->entries[index];
}

// Orders strings by their reversed bytes (lengths exclude the NUL here), the
// shorter first when one is the tail of the other, so that every string is
// followed by the strings that end with it.
bool reversed_less(const elf_strtab_entry *a, const elf_strtab_entry *b) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(a->root.string) + a->length;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(b->root.string) + b->length;
  int32_t n = std::min(a->length, b->length);
  for (int32_t i = 1; i <= n; i++)
    if (s[-i] != t[-i]) return s[-i] < t[-i];
  return a->length < b->length;
}

// A string to sort with its last eight bytes packed last byte first, padded
// with zeros: comparing the numbers orders as reversed_less does as far as
// those bytes go (a string has no NUL, so the shorter of two equal tails
// compares lower), and most comparisons never touch the strings themselves.
struct sort_item {
  uint64_t tail;
  elf_strtab_entry *entry;
};

uint64_t packed_tail(const elf_strtab_entry *entry) {
  const unsigned char *end =
      reinterpret_cast<const unsigned char *>(entry->root.string) + entry->length;
  int32_t n = std::min(entry->length, int32_t(8));
  uint64_t tail = 0;
  for (int32_t i = 1; i <= n; i++)
    tail |= uint64_t(end[-i]) << (64 - 8 * i);
  return tail;
}

// A function object rather than a function pointer, so that the sort
// inlines the comparison of the packed tails.
struct sort_item_before {
  bool operator()(const sort_item &a, const sort_item &b) const {
    if (a.tail != b.tail) return a.tail < b.tail;
    return reversed_less(a.entry, b.entry);
  }
};
constexpr sort_item_before sort_item_less{};

constexpr uint32_t tail_lookahead = 16;
// Strings gathered per block of the pool when a table is written.
constexpr uint32_t emit_grain = 8192;

// Below this many strings one thread sorts them all.
constexpr uint32_t parallel_sort_minimum = 16384;

// Sorts `items` as std::sort with sort_item_less would: distinct strings
// are totally ordered by it, so the order does not depend on how the work
// is split.  With more than one thread, runs are sorted on the pool and
// merged pairwise, each level's merges on the pool too.
void sort_items(sort_item *items, uint32_t count) {
  uint32_t threads = threads_count();
  sort_item *spare = nullptr;
  if (threads > 1 && count >= parallel_sort_minimum)
    spare = static_cast<sort_item *>(malloc(size_t(count) * sizeof(sort_item)));
  if (spare == nullptr) {
    std::sort(items, items + count, sort_item_less);
    return;
  }
  uint32_t runs = 1;
  while (runs < threads && runs < 64)
    runs *= 2;
  auto bound = [count, runs](uint32_t run) { return uint32_t(uint64_t(count) * run / runs); };
  parallel_for(runs, 1, [&](uint32_t run) {
    std::sort(items + bound(run), items + bound(run + 1), sort_item_less);
  });
  sort_item *from = items;
  sort_item *to = spare;
  for (uint32_t width = 1; width < runs; width *= 2) {
    parallel_for(runs / (2 * width), 1, [&](uint32_t pair) {
      uint32_t first = bound(2 * width * pair);
      uint32_t middle = bound(2 * width * pair + width);
      uint32_t last = bound(2 * width * (pair + 1));
      std::merge(from + first, from + middle, from + middle, from + last, to + first,
                 sort_item_less);
    });
    std::swap(from, to);
  }
  if (from != items) memcpy(items, from, size_t(count) * sizeof(sort_item));
  free(spare);
}

// The smallest prime of at least `n` (n is at most a few million).
uint32_t prime_at_least(uint32_t n) {
  for (uint32_t candidate = n | 1;; candidate += 2) {
    bool prime = candidate > 2;
    for (uint32_t d = 3; prime && uint64_t(d) * d <= candidate; d += 2)
      prime = candidate % d != 0;
    if (prime) return candidate;
  }
}

} // namespace

elf_strtab *strtab_create(uint32_t expected) {
  elf_strtab *table = static_cast<elf_strtab *>(calloc(1, sizeof(elf_strtab)));
  if (table == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  // A table told how many strings to expect starts with room for them, so
  // that neither the buckets nor the index array grow while it fills (the
  // bucket count changes no offset: strings are stored in index order).
  if (expected > 0x3fffffff) expected = 0x3fffffff;
  bool made = expected == 0
                  ? hash_table_init(&table->table, strtab_new_entry, sizeof(elf_strtab_entry))
                  : hash_table_init_n(&table->table, strtab_new_entry, sizeof(elf_strtab_entry),
                                      prime_at_least(uint32_t(uint64_t(expected) * 4 / 3 + 1)));
  if (!made) {
    free(table);
    return nullptr;
  }
  table->allocated = expected < 64 ? 64 : expected + 1;
  table->entries =
      static_cast<elf_strtab_entry **>(calloc(table->allocated, sizeof(elf_strtab_entry *)));
  if (table->entries == nullptr) {
    hash_table_free(&table->table);
    free(table);
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  table->count = 1;
  return table;
}

void strtab_free(elf_strtab *table) {
  if (table == nullptr) return;
  hash_table_free(&table->table);
  free(table->entries);
  free(table);
}

int64_t strtab_add(elf_strtab *table, const char *string, bool copy) {
  if (string[0] == 0) return 0;
  if (finalised(table)) _kest_report_assertion(__FILE__, __LINE__);
  // Both hashes and the length in one pass over the string.
  kest_hash_key key = hash_key_of(string);
  size_t length = key.length;
  if (length >= 0x7fffffff) {
    kest_set_error(KERR_NO_MEMORY);
    return -1;
  }
  elf_strtab_entry *entry =
      reinterpret_cast<elf_strtab_entry *>(hash_lookup_key(&table->table, string, key, true, copy));
  if (entry == nullptr) return -1;
  entry->refcount++;
  if (entry->length == 0) {
    if (table->count == table->allocated) {
      if (table->allocated > 0x3fffffff) {
        kest_set_error(KERR_NO_MEMORY);
        return -1;
      }
      uint32_t allocated = table->allocated * 2;
      elf_strtab_entry **entries = static_cast<elf_strtab_entry **>(
          realloc(table->entries, allocated * sizeof(elf_strtab_entry *)));
      if (entries == nullptr) {
        kest_set_error(KERR_NO_MEMORY);
        return -1;
      }
      table->entries = entries;
      table->allocated = allocated;
    }
    entry->length = int32_t(length + 1);
    entry->u.index = table->count;
    table->entries[table->count++] = entry;
  }
  return entry->u.index;
}

void strtab_addref(elf_strtab *table, int64_t index) {
  if (index == 0 || index == -1) return;
  if (finalised(table)) _kest_report_assertion(__FILE__, __LINE__);
  if (elf_strtab_entry *entry = entry_of(table, index)) entry->refcount++;
}

void strtab_delref(elf_strtab *table, int64_t index) {
  if (index == 0 || index == -1) return;
  if (finalised(table)) _kest_report_assertion(__FILE__, __LINE__);
  elf_strtab_entry *entry = entry_of(table, index);
  if (entry == nullptr) return;
  if (entry->refcount == 0) {
    _kest_report_assertion(__FILE__, __LINE__);
    return;
  }
  entry->refcount--;
}

void strtab_clear_all_refs(elf_strtab *table) {
  for (uint32_t i = 1; i < table->count; i++)
    table->entries[i]->refcount = 0;
}

uint32_t strtab_size(const elf_strtab *table) {
  return finalised(table) ? table->section_size : table->count;
}

void strtab_finalize(elf_strtab *table) {
  if (finalised(table)) {
    _kest_report_assertion(__FILE__, __LINE__);
    return;
  }
  sort_item *sorted = static_cast<sort_item *>(malloc(size_t(table->count) * sizeof(sort_item)));

  if (sorted != nullptr) {
    uint32_t kept = 0;
    for (uint32_t i = 1; i < table->count; i++) {
      // The strings lie wherever their callers keep them: the tails of
      // those a little ahead are fetched while this one is read.
      if (i + tail_lookahead < table->count) {
        const elf_strtab_entry *ahead = table->entries[i + tail_lookahead];
        __builtin_prefetch(ahead->root.string + ahead->length - 1);
      }
      elf_strtab_entry *entry = table->entries[i];
      if (entry->refcount != 0) {
        entry->length--;
        sorted[kept++] = {packed_tail(entry), entry};
      } else {
        entry->length = 0;
      }
    }
    sort_items(sorted, kept);

    // Walking back, each string is either the tail of the nearest holder
    // after it or becomes the holder itself.
    if (kept != 0) {
      elf_strtab_entry *holder = sorted[kept - 1].entry;
      holder->length++;
      for (uint32_t i = kept - 1; i-- > 0;) {
        // In sorted order the entries and their strings are scattered:
        // fetch entries well ahead and the strings of nearer ones.
        if (i >= 2 * tail_lookahead) __builtin_prefetch(sorted[i - 2 * tail_lookahead].entry);
        if (i >= tail_lookahead) __builtin_prefetch(sorted[i - tail_lookahead].entry->root.string);
        elf_strtab_entry *entry = sorted[i].entry;
        entry->length++;
        if (entry->length < holder->length &&
            memcmp(entry->root.string, holder->root.string + holder->length - entry->length,
                   size_t(entry->length - 1)) == 0) {
          entry->u.suffix_of = holder;
          entry->length = -entry->length;
        } else {
          holder = entry;
        }
      }
    }
    free(sorted);
  } else {
    // Without room to sort, every referenced string is stored whole.
    for (uint32_t i = 1; i < table->count; i++)
      if (table->entries[i]->refcount == 0) table->entries[i]->length = 0;
  }

  uint32_t offset = 1; // offset 0 is the leading NUL
  for (uint32_t i = 1; i < table->count; i++) {
    elf_strtab_entry *entry = table->entries[i];
    if (entry->refcount != 0 && entry->length > 0) {
      entry->u.offset = offset;
      offset += uint32_t(entry->length);
    }
  }
  table->section_size = offset;

  for (uint32_t i = 1; i < table->count; i++) {
    elf_strtab_entry *entry = table->entries[i];
    if (entry->length < 0) {
      const elf_strtab_entry *holder = entry->u.suffix_of;
      entry->u.offset = holder->u.offset + uint32_t(holder->length) - uint32_t(-entry->length);
    }
  }
}

uint32_t strtab_offset(elf_strtab *table, int64_t index) {
  if (index == 0) return 0;
  elf_strtab_entry *entry = entry_of(table, index);
  // A string without an offset answers the empty string's rather than an
  // index mistaken for an offset.
  if (entry == nullptr || !finalised(table) || entry->refcount == 0) {
    _kest_report_assertion(__FILE__, __LINE__);
    return 0;
  }
  entry->refcount--;
  return entry->u.offset;
}

bool strtab_emit(kest *output, elf_strtab *table) {
  uint64_t total = 1;
  for (uint32_t i = 1; i < table->count; i++) {
    elf_strtab_entry *entry = table->entries[i];
    if (entry->refcount != 0) _kest_report_assertion(__FILE__, __LINE__);
    if (entry->length > 0) total += uint32_t(entry->length);
  }
  if (total != table->section_size) _kest_report_assertion(__FILE__, __LINE__);

  char *image = static_cast<char *>(malloc(total));
  if (image == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  // Every stored string has its offset: the strings are gathered in
  // blocks on the pool, each into its own place.
  image[0] = 0;
  bool offsets_known = total == table->section_size;
  parallel_for(table->count - 1, emit_grain, [&](uint32_t i) {
    const elf_strtab_entry *entry = table->entries[i + 1];
    if (entry->length > 0 && offsets_known)
      memcpy(image + entry->u.offset, entry->root.string, size_t(entry->length));
  });
  if (!offsets_known) {
    char *out = image + 1;
    for (uint32_t i = 1; i < table->count; i++) {
      elf_strtab_entry *entry = table->entries[i];
      if (entry->length > 0) {
        memcpy(out, entry->root.string, size_t(entry->length));
        out += entry->length;
      }
    }
  }
  bool written = kest_write(image, int64_t(total), output) == int64_t(total);
  free(image);
  return written;
}
