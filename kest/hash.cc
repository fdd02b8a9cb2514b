// String hash tables, the link hash table and the symbol-string table
// builder.

#include "kest/hash.h"

#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "support/arena.h"

#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Sizes a caller may ask for with --hash-size.
constexpr uint32_t requested_sizes[] = {251, 509, 1021, 2039, 4051, 8599, 16699, 32749};

// Sizes the bucket array grows through: about x16 up to 32749, then x2.
constexpr uint32_t growth_sizes[] = {127,       2039,      32749,      65521,      131071,
                                     262139,    524287,    1048573,    2097143,    4194301,
                                     8388593,   16777213,  33554393,   67108859,   134217689,
                                     268435399, 536870909, 1073741789, 2147483647, 4294967291u};

// Starting bucket count for tables made through hash_table_init. A change affects tables
// initialised afterwards; existing ones keep their size. From 4051 the first growth goes to 32749,
// the next larger entry of growth_sizes.
uint32_t default_size = 4051;

// How many buckets ahead a traversal fetches entries.
constexpr uint32_t traverse_lookahead = 8;

// The table's bucket of a hash.
inline kest_hash_entry **bucket_of(kest_hash_table *table, uint32_t hash) {
  return &table->buckets[hash % table->size];
}

// Returns a zeroed bucket array, null heads meaning empty buckets, or null without setting an
// error, so each caller decides what failure means: hash_table_init_n reports it, grow carries on
// with the old array.
kest_hash_entry **allocate_buckets(block_arena *arena, uint32_t size) {
  uint64_t bytes = uint64_t(size) * sizeof(kest_hash_entry *);
  // Caps the array below 4 GiB. With 8-byte pointers 536870909 buckets take 4294967272 bytes and
  // pass, while the next growth size, 1073741789, is refused.
  if (bytes > 0xffffffffu) return nullptr;
  void *block = arena_alloc(arena, size_t(bytes));
  if (block == nullptr) return nullptr;
  memset(block, 0, bytes);
  return static_cast<kest_hash_entry **>(block);
}

// Moves every chain to a larger bucket array.  A run of entries sharing the
// head's hash moves as a whole, so equal keys stay together and in order.
void grow(kest_hash_table *table) {
  uint32_t new_size = 0;
  for (uint32_t candidate : growth_sizes)
    if (candidate > table->size) {
      new_size = candidate;
      break;
    }
  kest_hash_entry **new_buckets =
      new_size == 0 ? nullptr : allocate_buckets(table->arena, new_size);
  // Failing to grow is not an error: the old buckets remain valid and lookups just walk longer
  // chains. While frozen is set, hash_grow_if_full makes no further attempt.
  if (new_buckets == nullptr) {
    table->frozen = 1;
    return;
  }
  for (uint32_t i = 0; i < table->size; i++) {
    kest_hash_entry *chain = table->buckets[i];
    while (chain != nullptr) {
      kest_hash_entry *run_end = chain;
      while (run_end->chain != nullptr && run_end->chain->hash == chain->hash)
        run_end = run_end->chain;
      // The remainder must be saved before the run's last link is redirected into the new bucket,
      // or the rest of the old chain would be lost.
      kest_hash_entry *rest = run_end->chain;
      kest_hash_entry **bucket = &new_buckets[chain->hash % new_size];
      run_end->chain = *bucket;
      *bucket = chain;
      chain = rest;
    }
  }
  // The old array stays on the arena; it is released with the table.
  table->buckets = new_buckets;
  table->size = new_size;
}

// FNV-1a, unrelated to the main hash.
constexpr uint32_t check_basis = 2166136261u;
constexpr uint32_t check_prime = 16777619u;

// The main hash, the length and the second hash in one pass over the key.
uint32_t hash_with_check(const char *key, size_t *length, uint32_t *check) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(key);
  uint32_t h = 0;
  uint32_t c2 = check_basis;
  const unsigned char *p = s;
  for (; *p != 0; p++) {
    uint32_t c = *p;
    h += c + (c << 17);
    h ^= h >> 2;
    c2 = (c2 ^ c) * check_prime;
  }
  uint32_t n = uint32_t(p - s);
  h += n + (n << 17);
  h ^= h >> 2;
  *length = size_t(p - s);
  *check = c2;
  return h;
}

// Adds an entry without looking for an equal key. The key pointer is stored as given, so the
// string must outlive the entry. If the constructor fails, the table is unchanged.
kest_hash_entry *insert_checked(kest_hash_table *table, const char *key, uint32_t hash,
                                uint32_t check) {
  kest_hash_entry *entry = table->new_entry(nullptr, table, key);
  if (entry == nullptr) return nullptr;
  entry->string = key;
  entry->hash = hash;
  entry->check = check;
  kest_hash_entry **bucket = bucket_of(table, hash);
  // Linking at the head means that, of two equal keys in a bucket, the newer one is found first.
  entry->chain = *bucket;
  *bucket = entry;
  table->count++;
  // Growing comes after linking and counting, so the new entry moves with the others. Growth
  // rewrites chain links and buckets but does not move entries, so the returned pointer stays
  // valid.
  hash_grow_if_full(table);
  return entry;
}

// Common path of the lookups. The two 32-bit values are compared first, so strcmp runs just for
// entries that match in both. With create false, a null result means not found and sets no error.
kest_hash_entry *lookup_checked(kest_hash_table *table, const char *key, uint32_t hash,
                                uint32_t check, size_t length, bool create, bool copy) {
  for (kest_hash_entry *entry = *bucket_of(table, hash); entry != nullptr; entry = entry->chain)
    if (entry->hash == hash && entry->check == check && strcmp(entry->string, key) == 0)
      return entry;
  if (!create) return nullptr;
  // The key is copied after the search has failed, so finding an existing entry allocates nothing.
  // Without copy the entry keeps the caller's pointer.
  if (copy) {
    if (length + 1 > 0xffffffffu) {
      kest_set_error(KERR_NO_MEMORY);
      return nullptr;
    }
    // The copy comes from the table's arena and is released with it. If the constructor fails
    // afterwards, the copy stays there unused until then.
    char *stored = static_cast<char *>(hash_allocate(table, uint32_t(length + 1)));
    if (stored == nullptr) return nullptr;
    memcpy(stored, key, length + 1);
    key = stored;
  }
  return insert_checked(table, key, hash, check);
}

} // namespace

// The second hash alone, for callers that already have the main one. Here length bounds the loop,
// not a terminator, so it must equal strlen(key) to match what hash_with_check stores.
uint32_t hash_key_check(const char *key, size_t length) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(key);
  uint32_t c2 = check_basis;
  for (size_t i = 0; i < length; i++)
    c2 = (c2 ^ s[i]) * check_prime;
  return c2;
}

// Mixes in each byte, then the length. For "a" the byte step gives 0xf28079 and the length step
// 0xc9a064; an empty string hashes to 0. Bytes are read as unsigned so the result does not depend
// on the signedness of char.
uint32_t hash_string(const char *key, size_t *length) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(key);
  uint32_t h = 0;
  const unsigned char *p = s;
  for (; *p != 0; p++) {
    uint32_t c = *p;
    h += c + (c << 17);
    h ^= h >> 2;
  }
  uint32_t n = uint32_t(p - s);
  h += n + (n << 17);
  h ^= h >> 2;
  if (length != nullptr) *length = size_t(p - s);
  return h;
}

// On failure the error is set and arena is null, so a following hash_table_free is harmless. The
// remaining fields are set only on success.
bool hash_table_init_n(kest_hash_table *table, kest_hash_new_entry_fn constructor,
                       uint32_t entry_size, uint32_t size) {
  // bucket_of divides by the size, so it must not be zero. With one bucket, 1 * 3 / 4 is 0, and
  // the first insertion already grows the table to 127.
  if (size == 0) size = 1;
  table->arena = arena_create();
  if (table->arena == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  table->buckets = allocate_buckets(table->arena, size);
  if (table->buckets == nullptr) {
    arena_delete(table->arena);
    table->arena = nullptr;
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  table->new_entry = constructor;
  table->size = size;
  table->count = 0;
  table->entry_size = entry_size;
  table->frozen = 0;
  return true;
}

bool hash_table_init(kest_hash_table *table, kest_hash_new_entry_fn constructor,
                     uint32_t entry_size) {
  return hash_table_init_n(table, constructor, entry_size, default_size);
}

// Deleting the arena releases the buckets, the copied keys and whatever came from hash_allocate at
// once. A second call does nothing more, but the size is now 0, so the table must be initialised
// again before any lookup.
void hash_table_free(kest_hash_table *table) {
  if (table->arena != nullptr) arena_delete(table->arena);
  table->arena = nullptr;
  table->buckets = nullptr;
  table->size = 0;
  table->count = 0;
}

// The caller supplies the main hash, which must be hash_string's value for the key; a different
// one searches the wrong bucket. The length must be exact too, since the check covers that many
// bytes and a copy takes length + 1.
kest_hash_entry *hash_lookup_hashed(kest_hash_table *table, const char *key, uint32_t hash,
                                    size_t length, bool create, bool copy) {
  return lookup_checked(table, key, hash, hash_key_check(key, length), length, create, copy);
}

kest_hash_entry *hash_lookup(kest_hash_table *table, const char *key, bool create, bool copy) {
  size_t length;
  uint32_t check;
  uint32_t hash = hash_with_check(key, &length, &check);
  return lookup_checked(table, key, hash, check, length, create, copy);
}

// Lets a caller hash a name once and use the result with hash_lookup_key on several tables, since
// none of the three values depends on a table's size.
kest_hash_key hash_key_of(const char *key) {
  size_t length;
  kest_hash_key k;
  k.hash = hash_with_check(key, &length, &k.check);
  k.length = uint32_t(length);
  return k;
}

// Hashes a key that arrives in pieces. The length is left out of the hash until hash_state_key, so
// adding "ab" and then "c" gives the same state as adding "abc" in one go.
void hash_state_add(kest_hash_state *state, const char *bytes, size_t length) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  uint32_t h = state->hash, c2 = state->check;
  for (size_t i = 0; i < length; i++) {
    uint32_t c = s[i];
    h += c + (c << 17);
    h ^= h >> 2;
    c2 = (c2 ^ c) * check_prime;
  }
  state->hash = h;
  state->check = c2;
  state->length += uint32_t(length);
}

// Applies the closing length step to a copy of the hash. The state itself is untouched, so more
// bytes can be added afterwards and another key taken, for example for a name and then for the
// name with a suffix.
kest_hash_key hash_state_key(const kest_hash_state &state) {
  uint32_t n = state.length;
  uint32_t h = state.hash;
  h += n + (n << 17);
  h ^= h >> 2;
  return {h, state.check, n};
}

kest_hash_entry *hash_lookup_key(kest_hash_table *table, const char *key, const kest_hash_key &k,
                                 bool create, bool copy) {
  return lookup_checked(table, key, k.hash, k.check, k.length, create, copy);
}

// Inserts even when the key is already present; the new entry then hides the older one from
// lookups. The string is not copied.
kest_hash_entry *hash_insert(kest_hash_table *table, const char *key, uint32_t hash) {
  return insert_checked(table, key, hash, hash_key_check(key, strlen(key)));
}

void hash_grow_if_full(kest_hash_table *table) {
  // Grows above three quarters full: 4051 buckets give a limit of 3038, so the 3039th entry
  // triggers it. The product is taken in 64 bits because three times the larger sizes overflows
  // 32.
  if (!table->frozen && table->count > uint64_t(table->size) * 3 / 4) grow(table);
}

// Redirects just the link that led to old_entry. The new entry's chain must already continue the
// bucket, and its key must have the same hash, or the entries behind it or the new entry itself
// cannot be found.
void hash_replace(kest_hash_table *table, kest_hash_entry *old_entry, kest_hash_entry *new_entry) {
  for (kest_hash_entry **link = bucket_of(table, old_entry->hash); *link != nullptr;
       link = &(*link)->chain)
    if (*link == old_entry) {
      *link = new_entry;
      return;
    }
  KEST_INTERNAL_ERROR();
}

void hash_traverse(kest_hash_table *table, kest_hash_traverse_fn function, void *data) {
  // Insertions made by the function must not move chains under the walk.
  table->frozen = 1;
  for (uint32_t i = 0; i < table->size; i++) {
    // The entries lie scattered over the arena in creation order, the walk
    // is in bucket order: fetch the heads a few buckets ahead so that the
    // function does not wait for each entry in turn.
    if (i + traverse_lookahead < table->size)
      if (const char *ahead =
              reinterpret_cast<const char *>(table->buckets[i + traverse_lookahead])) {
        // A prefetch is a hint and does not fault, so the second address may lie beyond the entry.
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
    // The chain link is read after the function returns, so the function must leave the entry's
    // memory and link intact. An entry it inserts goes to the head of its bucket: it is visited if
    // that bucket is still to come, and missed otherwise.
    for (kest_hash_entry *entry = table->buckets[i]; entry != nullptr; entry = entry->chain)
      if (!function(entry, data)) {
        table->frozen = 0;
        return;
      }
  }
  table->frozen = 0;
}

void *hash_allocate(kest_hash_table *table, uint32_t size) {
  void *block = arena_alloc(table->arena, size);
  if (block == nullptr) kest_set_error(KERR_NO_MEMORY);
  return block;
}

// End of the constructor chain: a derived constructor passes in its own larger block, and null
// asks for a plain entry. The fields stay unset here because insert_checked fills string, hash,
// check and chain.
kest_hash_entry *hash_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(kest_hash_entry)));
  return block;
}

void set_default_hash_size(uint32_t n) {
  // Starting from the largest size caps requests beyond the list. Otherwise the first size not
  // below n is taken: 1000 gives 1021, 0 gives 251 and 40000 gives 32749.
  default_size = requested_sizes[std::size(requested_sizes) - 1];
  for (uint32_t size : requested_sizes)
    if (size >= n) {
      default_size = size;
      break;
    }
}

uint32_t get_default_hash_size() {
  return default_size;
}

// ---------------------------------------------------------------------------
// The link hash table.

bool link_hash_table_init(link_hash_table *table, kest *, kest_hash_new_entry_fn constructor,
                          uint32_t entry_size) {
  table->undefs = nullptr;
  table->undefs_tail = nullptr;
  table->table_kind = LINK_TABLE_GENERIC;
  return hash_table_init(&table->table, constructor, entry_size);
}

// Allocates for its own type only when no block is given, so a derived entry can reuse it as
// generic_link_hash_new_entry does. The casts require the base entry to be the first member of
// each derived one.
kest_hash_entry *link_hash_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                     const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(link_hash_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  link_hash_entry *entry = reinterpret_cast<link_hash_entry *>(block);
  entry->type = LH_NEW;
  entry->next_undef = nullptr;
  entry->link = nullptr;
  entry->warning = nullptr;
  return block;
}

kest_hash_entry *generic_link_hash_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                             const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(generic_link_entry)));
  if (block == nullptr) return nullptr;
  block = link_hash_new_entry(block, table, key);
  generic_link_entry *entry = reinterpret_cast<generic_link_entry *>(block);
  entry->written = false;
  entry->input_symbol = nullptr;
  return block;
}

namespace {

// Follows indirect and warning entries from `entry` when asked.
link_hash_entry *follow_links(link_hash_table *table, link_hash_entry *entry, bool follow) {
  if (follow) {
    // A chain longer than the table passes some entry twice: a loop that
    // symbol addition refuses to build, answered as not found rather than
    // followed forever.
    uint64_t steps = 0;
    while (entry != nullptr && (entry->type == LH_INDIRECT || entry->type == LH_WARNING)) {
      // With two entries in the table three steps are allowed, and the fourth reports the loop.
      if (++steps > uint64_t(table->table.count) + 1) {
        kest_set_error(KERR_INVALID_OPERATION);
        return nullptr;
      }
      entry = entry->link;
    }
  }
  return entry;
}

} // namespace

link_hash_entry *link_hash_lookup(link_hash_table *table, const char *name, bool create, bool copy,
                                  bool follow) {
  return follow_links(
      table, reinterpret_cast<link_hash_entry *>(hash_lookup(&table->table, name, create, copy)),
      follow);
}

link_hash_entry *link_hash_lookup_key(link_hash_table *table, const char *name,
                                      const kest_hash_key &k, bool create, bool copy, bool follow) {
  return follow_links(
      table,
      reinterpret_cast<link_hash_entry *>(hash_lookup_key(&table->table, name, k, create, copy)),
      follow);
}

kest *link_hash_definition_owner(const link_hash_entry *entry) {
  switch (entry->type) {
  case LH_DEFINED:
  case LH_DEFWEAK:
    return entry->def_section ? entry->def_section->owner : nullptr;
  case LH_COMMON:
    return entry->common_info && entry->common_info->common_section
               ? entry->common_info->common_section->owner
               : nullptr;
  default:
    return nullptr;
  }
}

// Looks a name up under symbol wrapping. With "malloc" in the wrapped table, "malloc" is looked up
// as "__wrap_malloc" and "__real_malloc" as "malloc"; other names are looked up unchanged. A null
// wrapped table turns this off.
link_hash_entry *wrapped_link_hash_lookup_in(link_hash_table *table, kest_hash_table *wrapped,
                                             char symbol_prefix, char wrap_prefix, const char *name,
                                             bool create, bool copy, bool follow) {
  if (wrapped == nullptr) return link_hash_lookup(table, name, create, copy, follow);

  static const char wrap_text[] = "__wrap_";
  static const char real_text[] = "__real_";
  // One length serves both affixes, as each has seven characters; changing one text to another
  // length would break the offsets below.
  constexpr size_t affix_length = sizeof(wrap_text) - 1;

  char prefix = 0;
  const char *rest = name;
  // The wrapped table is searched without the leading prefix character, which is put back later:
  // with prefix '_', "_malloc" becomes "___wrap_malloc". A prefix of 0 means none, and the test on
  // name[0] keeps an empty name from matching it.
  if (name[0] != 0 && (name[0] == symbol_prefix || name[0] == wrap_prefix)) {
    prefix = name[0];
    rest = name + 1;
  }
  size_t prefix_length = prefix != 0 ? 1 : 0;

  const char *unwrapped = nullptr; // the part looked up, after the affix
  bool add_wrap = false;
  if (hash_lookup(wrapped, rest, false, false) != nullptr) {
    unwrapped = rest;
    add_wrap = true;
  } else if (strncmp(rest, real_text, affix_length) == 0 &&
             hash_lookup(wrapped, rest + affix_length, false, false) != nullptr) {
    unwrapped = rest + affix_length;
  } else {
    return link_hash_lookup(table, name, create, copy, follow);
  }

  size_t length = strlen(unwrapped);
  size_t total = prefix_length + (add_wrap ? affix_length : 0) + length + 1;
  char *temporary = static_cast<char *>(malloc(total));
  if (temporary == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  char *out = temporary;
  if (prefix != 0) *out++ = prefix;
  if (add_wrap) {
    memcpy(out, wrap_text, affix_length);
    out += affix_length;
  }
  memcpy(out, unwrapped, length + 1);
  // The copy flag is forced to true because the temporary is freed right after; an entry keeping
  // that pointer would be left with a dangling name.
  link_hash_entry *entry = link_hash_lookup(table, temporary, create, true, follow);
  free(temporary);
  return entry;
}

link_hash_entry *wrapped_link_hash_lookup(kest *handle, link_context *context, const char *name,
                                          bool create, bool copy, bool follow) {
  char symbol_prefix =
      handle != nullptr && handle->target != nullptr ? handle->target->symbol_prefix : 0;
  return wrapped_link_hash_lookup_in(context->symbol_table, context->wrapped_symbols, symbol_prefix,
                                     0, name, create, copy, follow);
}

// Appends at the tail, so the list keeps the order of addition. Two tests are needed to detect a
// listed entry, because the last one has a null next_undef just like an unlisted one.
void link_add_undef(link_hash_table *table, link_hash_entry *entry) {
  // Appending an entry that is already listed would make the list a loop.
  if (entry->next_undef != nullptr || table->undefs_tail == entry) {
    _kest_report_assertion(__FILE__, __LINE__);
    return;
  }
  if (table->undefs_tail != nullptr)
    table->undefs_tail->next_undef = entry;
  else
    table->undefs = entry;
  table->undefs_tail = entry;
}

// Drops entries whose type is now LH_NEW or LH_UNDEFWEAK. Walking by the address of each link lets
// the first entry be removed like any other, and the tail is recomputed because it may have been
// dropped.
void link_repair_undef_list(link_hash_table *table) {
  link_hash_entry **link = &table->undefs;
  link_hash_entry *last = nullptr;
  while (*link != nullptr) {
    link_hash_entry *entry = *link;
    if (entry->type == LH_NEW || entry->type == LH_UNDEFWEAK) {
      *link = entry->next_undef;
      // A cleared link lets link_add_undef accept the entry again later.
      entry->next_undef = nullptr;
    } else {
      last = entry;
      link = &entry->next_undef;
    }
  }
  table->undefs_tail = last;
}

namespace {

// Carries the typed callback and its data through hash_traverse's single pointer. It can live on
// the caller's stack because the walk ends before link_hash_traverse returns.
struct link_traversal {
  link_hash_traverse_fn function;
  void *data;
};

bool visit_link_entry(kest_hash_entry *entry, void *data) {
  link_traversal *traversal = static_cast<link_traversal *>(data);
  return traversal->function(reinterpret_cast<link_hash_entry *>(entry), traversal->data);
}

} // namespace

void link_hash_traverse(link_hash_table *table, link_hash_traverse_fn function, void *data) {
  link_traversal traversal{function, data};
  hash_traverse(&table->table, visit_link_entry, &traversal);
}

// Returns the embedded root, not the allocation itself. Release it with generic_link_table_free,
// which casts back and so relies on root being the first member.
link_hash_table *generic_link_table_create(kest *handle) {
  generic_link_table *table =
      static_cast<generic_link_table *>(calloc(1, sizeof(generic_link_table)));
  if (table == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  if (!link_hash_table_init(&table->root, handle, generic_link_hash_new_entry,
                            sizeof(generic_link_entry))) {
    free(table);
    return nullptr;
  }
  return &table->root;
}

void generic_link_table_free(link_hash_table *table) {
  // The arena goes first, since its pointer is stored inside the block freed next.
  hash_table_free(&table->table);
  free(reinterpret_cast<generic_link_table *>(table));
}

// ---------------------------------------------------------------------------
// String table builder.

namespace {

kest_hash_entry *string_table_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                        const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(string_table_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  string_table_entry *entry = reinterpret_cast<string_table_entry *>(block);
  // An offset of -1 marks a string not yet placed, which is how string_table_add tells a new entry
  // from one already in the output.
  entry->offset = -1;
  entry->next_string = nullptr;
  return block;
}

} // namespace

string_table *string_table_create() {
  string_table *builder = static_cast<string_table *>(calloc(1, sizeof(string_table)));
  if (builder == nullptr) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  if (!hash_table_init(&builder->table, string_table_new_entry, sizeof(string_table_entry))) {
    free(builder);
    return nullptr;
  }
  return builder;
}

void string_table_free(string_table *builder) {
  if (builder == nullptr) return;
  hash_table_free(&builder->table);
  free(builder);
}

// Returns the string's offset, or -1 on failure. Hashed strings are shared: adding one again
// returns the first offset. Unhashed strings get an entry outside the hash table, so each addition
// takes its own space and later hashed additions do not find it.
int32_t string_table_add(string_table *builder, const char *string, bool hashed, bool copy) {
  size_t length;
  string_table_entry *entry;
  if (hashed) {
    uint32_t check;
    uint32_t hash = hash_with_check(string, &length, &check);
    entry = reinterpret_cast<string_table_entry *>(
        lookup_checked(&builder->table, string, hash, check, length, true, copy));
    if (entry == nullptr) return -1;
    if (entry->offset != -1) return entry->offset;
  } else {
    length = strlen(string);
    entry = reinterpret_cast<string_table_entry *>(
        string_table_new_entry(nullptr, &builder->table, string));
    if (entry == nullptr) return -1;
    if (copy) {
      char *stored = static_cast<char *>(hash_allocate(&builder->table, uint32_t(length + 1)));
      if (stored == nullptr) return -1;
      memcpy(stored, string, length + 1);
      string = stored;
    }
    entry->root.string = string;
  }
  uint64_t extra = builder->length_prefixed ? 2 : 0;
  uint64_t end = uint64_t(builder->table_size) + extra + length + 1;
  // Offsets are returned as int32_t with -1 for failure, so the table must end within 0x7fffffff
  // bytes. A hashed entry refused here keeps offset -1, and a later addition tries to place it
  // again.
  if (end > 0x7fffffffu) {
    kest_set_error(KERR_NO_MEMORY);
    return -1;
  }
  // The offset points at the text, past any length prefix. With prefixes and an empty table, "abc"
  // gets offset 2 and the size becomes 6, so the next string gets offset 8.
  entry->offset = int32_t(builder->table_size + extra);
  builder->table_size = uint32_t(end);
  if (builder->last_string != nullptr)
    builder->last_string->next_string = entry;
  else
    builder->first_string = entry;
  builder->last_string = entry;
  return entry->offset;
}

uint32_t string_table_size(const string_table *builder) {
  return builder->table_size;
}

// Writes the strings in the order they were added, which is what makes the offsets handed out
// match the output. It stops at the first short write, leaving what was already written.
bool string_table_emit(kest *handle, string_table *builder) {
  for (string_table_entry *entry = builder->first_string; entry != nullptr;
       entry = entry->next_string) {
    // The terminator is included, so the prefix for "abc" is 4, stored through the target's own
    // 16-bit header routine.
    size_t length = strlen(entry->root.string) + 1;
    if (builder->length_prefixed) {
      unsigned char prefix[2];
      handle->target->header_put16(uint64_t(length), prefix);
      if (kest_write(prefix, 2, handle) != 2) return false;
    }
    if (kest_write(entry->root.string, int64_t(length), handle) != int64_t(length)) return false;
  }
  return true;
}
