// The prime-sized open-addressing hash table and the lookup2 hash.

#include "support/hashtab.h"

#include <cstdio>
#include <cstdlib>

#include "support/alloc.h"

namespace {

// Each listed prime with the multipliers that give `x mod prime` and
// `x mod (prime - 2)` exactly for every 32-bit x: with M = floor((2^64 - 1)
// / d) + 1, the remainder is the high 64 bits of (M * x mod 2^64) * d.
struct prime_entry {
  uint32_t prime;
  uint64_t inverse;
  uint64_t inverse_minus_2;
};

constexpr uint64_t remainder_multiplier(uint32_t divisor) {
  return UINT64_MAX / divisor + 1;
}

// The values must stay in ascending order, because prime_table_size_index searches by halving, and
// must be prime, so that a probe sequence can reach every slot.
constexpr uint32_t primes[] = {
    7,         13,        31,        61,         127,        251,        509,      1021,
    2039,      4093,      8191,      16381,      32749,      65521,      131071,   262139,
    524287,    1048573,   2097143,   4194301,    8388593,    16777213,   33554393, 67108859,
    134217689, 268435399, 536870909, 1073741789, 2147483647, 4294967291u};
constexpr unsigned N_PRIMES = sizeof primes / sizeof primes[0];

constexpr auto make_prime_table() {
  struct table {
    prime_entry entries[N_PRIMES];
  } t{};
  for (unsigned i = 0; i < N_PRIMES; ++i)
    t.entries[i] = {primes[i], remainder_multiplier(primes[i]),
                    remainder_multiplier(primes[i] - 2)};
  return t;
}
constexpr auto prime_list = make_prime_table();

// The remainder as the high word of the 96-bit product low * divisor, made
// from two 32x32 products so that 32-bit hosts need no wider type.
inline uint32_t fast_remainder(uint32_t x, uint64_t multiplier, uint32_t divisor) {
  uint64_t low = multiplier * x;
  uint64_t high_part = (low >> 32) * divisor;
  uint64_t low_part = (low & 0xffffffffu) * divisor;
  return static_cast<uint32_t>((high_part + (low_part >> 32)) >> 32);
}

inline size_t first_index(const prime_table *t, uint32_t hash) {
  const prime_entry &p = prime_list.entries[t->size_index];
  return fast_remainder(hash, p.inverse, p.prime);
}

// The step lies between 1 and prime - 2 and the size is prime, so repeated steps visit every slot
// before one comes back. With size 7 and hash 12 the start is 5 and the step is 1 + 12 mod 5 = 3,
// giving slots 5, 1, 4, 0, 3, 6, 2.
inline size_t probe_step(const prime_table *t, uint32_t hash) {
  const prime_entry &p = prime_list.entries[t->size_index];
  return 1 + fast_remainder(hash, p.inverse_minus_2, p.prime - 2);
}

// The block must come back zeroed, since a null pointer marks an empty slot and the callers do not
// clear the array.
void **allocate_slots(prime_table *t, size_t count) {
  void *block = t->alloc_with_arg ? t->alloc_with_arg(t->alloc_arg, count, sizeof(void *))
                                  : t->alloc(count, sizeof(void *));
  return static_cast<void **>(block);
}

void free_block(prime_table *t, void *block) {
  if (t->free_with_arg)
    t->free_with_arg(t->alloc_arg, block);
  else
    t->free(block);
}

void *default_alloc(size_t count, size_t size) {
  return std::calloc(count, size);
}
void default_free(void *block) {
  std::free(block);
}

bool is_entry(void *slot) {
  return slot != PRIME_TABLE_EMPTY && slot != PRIME_TABLE_DELETED;
}

// The first empty slot for `hash` during re-insertion, where no deleted
// slot can exist.
void **find_empty_slot(prime_table *t, uint32_t hash) {
  size_t index = first_index(t, hash);
  void **slot = &t->entries[index];
  if (*slot == PRIME_TABLE_EMPTY) return slot;
  if (*slot == PRIME_TABLE_DELETED)
    support_internal_error("support/hashtab", __LINE__, "deleted hash slot");
  size_t step = probe_step(t, hash);
  for (;;) {
    index += step;
    if (index >= t->size) index -= t->size;
    slot = &t->entries[index];
    if (*slot == PRIME_TABLE_EMPTY) return slot;
    if (*slot == PRIME_TABLE_DELETED)
      support_internal_error("support/hashtab", __LINE__, "deleted hash slot");
  }
}

// Grows, shrinks or only purges deleted slots; false when memory is
// exhausted (the table is then unchanged).
bool expand(prime_table *t) {
  // Live entries decide the new size, not used slots. Say 24 of 31 slots are in use: with none
  // deleted, 31 < 48 and the new prime is 61; with 14 deleted, 10 are live, neither test holds and
  // a fresh array of 31 only sheds the markers.
  size_t live = t->n_elements - t->n_deleted;
  unsigned new_index = t->size_index;
  if (t->size < 2 * live || (8 * live < t->size && t->size > 32))
    new_index = prime_table_size_index(2 * live);
  size_t new_size = prime_list.entries[new_index].prime;
  void **new_entries = allocate_slots(t, new_size);
  if (!new_entries) return false;

  void **old_entries = t->entries;
  size_t old_size = t->size;
  t->entries = new_entries;
  t->size = new_size;
  t->size_index = new_index;
  for (size_t i = 0; i < old_size; ++i)
    if (is_entry(old_entries[i])) *find_empty_slot(t, t->hash(old_entries[i])) = old_entries[i];
  free_block(t, old_entries);
  t->n_elements = live;
  t->n_deleted = 0;
  return true;
}

bool too_sparse(const prime_table *t) {
  size_t live = t->n_elements - t->n_deleted;
  return 8 * live < t->size && t->size > 32;
}

prime_table *create(size_t size_hint, prime_table_hash_fn hash, prime_table_equal_fn equal,
                    prime_table_delete_fn delete_entry, const prime_table &allocation) {
  unsigned index = prime_table_size_index(size_hint);
  prime_table proto = allocation;
  void *record = proto.alloc_with_arg
                     ? proto.alloc_with_arg(proto.alloc_arg, 1, sizeof(prime_table))
                     : proto.alloc(1, sizeof(prime_table));
  if (!record) return nullptr;
  prime_table *t = static_cast<prime_table *>(record);
  *t = proto;
  t->hash = hash;
  t->equal = equal;
  t->delete_entry = delete_entry;
  t->size_index = index;
  t->size = prime_list.entries[index].prime;
  t->entries = allocate_slots(t, t->size);
  if (!t->entries) {
    free_block(t, t);
    return nullptr;
  }
  return t;
}

} // namespace

// Bytes go in twelve at a time, four to each of a, b and c, and the 0 to 11 left over are added
// before a last mix. A length of 14 runs the loop once, then adds 14 to c and the last two bytes
// to a. Empty input still gets one mix.
uint32_t jenkins_hash(const void *bytes, size_t length, uint32_t initial) {
  const unsigned char *k = static_cast<const unsigned char *>(bytes);
  uint32_t a = 0x9e3779b9, b = 0x9e3779b9, c = initial;
  auto mix = [&] {
    a -= b;
    a -= c;
    a ^= (c >> 13);
    b -= c;
    b -= a;
    b ^= (a << 8);
    c -= a;
    c -= b;
    c ^= (b >> 13);
    a -= b;
    a -= c;
    a ^= (c >> 12);
    b -= c;
    b -= a;
    b ^= (a << 16);
    c -= a;
    c -= b;
    c ^= (b >> 5);
    a -= b;
    a -= c;
    a ^= (c >> 3);
    b -= c;
    b -= a;
    b ^= (a << 10);
    c -= a;
    c -= b;
    c ^= (b >> 15);
  };
  auto word = [](const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  };
  size_t left = length;
  while (left >= 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    mix();
    k += 12;
    left -= 12;
  }
  c += static_cast<uint32_t>(length);
  // The low byte of c is left for the length.
  switch (left) {
  case 11:
    c += uint32_t(k[10]) << 24;
    [[fallthrough]];
  case 10:
    c += uint32_t(k[9]) << 16;
    [[fallthrough]];
  case 9:
    c += uint32_t(k[8]) << 8;
    [[fallthrough]];
  case 8:
    b += uint32_t(k[7]) << 24;
    [[fallthrough]];
  case 7:
    b += uint32_t(k[6]) << 16;
    [[fallthrough]];
  case 6:
    b += uint32_t(k[5]) << 8;
    [[fallthrough]];
  case 5:
    b += k[4];
    [[fallthrough]];
  case 4:
    a += uint32_t(k[3]) << 24;
    [[fallthrough]];
  case 3:
    a += uint32_t(k[2]) << 16;
    [[fallthrough]];
  case 2:
    a += uint32_t(k[1]) << 8;
    [[fallthrough]];
  case 1:
    a += k[0];
    break;
  default:
    break;
  }
  mix();
  return c;
}

// Halves the range until low is the first prime not below n. For 48 it tries 262139, 1021, 61, 13
// and 31 and answers index 3, prime 61.
unsigned prime_table_size_index(size_t n) {
  if (n > primes[N_PRIMES - 1]) {
    std::fprintf(stderr, "Cannot find prime bigger than %lu\n", static_cast<unsigned long>(n));
    support_internal_error("support/hashtab", __LINE__, "hash table too large");
  }
  unsigned low = 0, high = N_PRIMES;
  while (low != high) {
    unsigned mid = low + (high - low) / 2;
    if (n > primes[mid])
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

size_t prime_table_prime(unsigned index) {
  return primes[index];
}

prime_table *prime_table_create(size_t size_hint, prime_table_hash_fn hash,
                                prime_table_equal_fn equal, prime_table_delete_fn delete_entry,
                                prime_table_alloc_fn alloc, prime_table_free_fn free) {
  prime_table allocation{};
  allocation.alloc = alloc ? alloc : default_alloc;
  allocation.free = free ? free : default_free;
  return create(size_hint, hash, equal, delete_entry, allocation);
}

prime_table *prime_table_create_with_arg(size_t size_hint, prime_table_hash_fn hash,
                                         prime_table_equal_fn equal,
                                         prime_table_delete_fn delete_entry, void *alloc_arg,
                                         prime_table_alloc_arg_fn alloc,
                                         prime_table_free_arg_fn free) {
  // Both functions must be given: a null one would make allocate_slots or free_block fall back to
  // a plain pointer that is null here.
  prime_table allocation{};
  allocation.alloc_with_arg = alloc;
  allocation.free_with_arg = free;
  allocation.alloc_arg = alloc_arg;
  return create(size_hint, hash, equal, delete_entry, allocation);
}

// The hash passed in must equal t->hash of the entry stored, because expand places entries by
// t->hash and a later search would otherwise miss them.
void **prime_table_find_slot(prime_table *t, const void *key, uint32_t hash, bool insert) {
  // Deleted slots count towards the 3/4 limit because they lengthen probes as entries do. The
  // limit also keeps at least one slot empty, without which the search for an absent key would not
  // end. This must come before the index is computed, since expand can change the size.
  if (insert && t->n_elements * 4 >= t->size * 3 && !expand(t)) return nullptr;
  ++t->searches;
  size_t index = first_index(t, hash);
  void **first_deleted = nullptr;
  void **slot = &t->entries[index];
  if (*slot == PRIME_TABLE_EMPTY) goto absent;
  if (*slot == PRIME_TABLE_DELETED)
    first_deleted = slot;
  else if (t->equal(*slot, key))
    return slot;
  {
    size_t step = probe_step(t, hash);
    for (;;) {
      ++t->collisions;
      index += step;
      if (index >= t->size) index -= t->size;
      slot = &t->entries[index];
      if (*slot == PRIME_TABLE_EMPTY) break;
      if (*slot == PRIME_TABLE_DELETED) {
        // A deleted slot is only remembered here, since the key may still lie further along the
        // probe path.
        if (!first_deleted) first_deleted = slot;
      } else if (t->equal(*slot, key)) {
        return slot;
      }
    }
  }
absent:
  if (!insert) return nullptr;
  if (first_deleted) {
    // The reused slot is already counted in n_elements, so only n_deleted falls.
    --t->n_deleted;
    *first_deleted = PRIME_TABLE_EMPTY;
    return first_deleted;
  }
  // The slot counts as used before it holds an entry, so a caller that stores nothing leaves
  // prime_table_count too high.
  ++t->n_elements;
  return slot;
}

void *prime_table_find(prime_table *t, const void *key) {
  void **slot = prime_table_find_slot(t, key, t->hash(key), false);
  return slot ? *slot : nullptr;
}

void prime_table_remove(prime_table *t, const void *key) {
  void **slot = prime_table_find_slot(t, key, t->hash(key), false);
  if (!slot) return;
  if (t->delete_entry) t->delete_entry(*slot);
  *slot = PRIME_TABLE_DELETED;
  // The slot stays counted in n_elements. Its marker lets probes pass on to keys stored further
  // along, where an empty slot would end them early.
  ++t->n_deleted;
}

void prime_table_clear_slot(prime_table *t, void **slot) {
  if (slot < t->entries || slot >= t->entries + t->size || !is_entry(*slot))
    support_internal_error("support/hashtab", __LINE__, "clearing a hash slot without an entry");
  if (t->delete_entry) t->delete_entry(*slot);
  *slot = PRIME_TABLE_DELETED;
  ++t->n_deleted;
}

// The callback must not insert into the table: growth would free the array that its slot points
// into. If the shrink fails, the walk simply uses the old array.
void prime_table_traverse(prime_table *t, int (*callback)(void **slot, void *arg), void *arg) {
  if (too_sparse(t)) expand(t);
  for (size_t i = 0; i < t->size; ++i)
    if (is_entry(t->entries[i]) && !callback(&t->entries[i], arg)) break;
}

void prime_table_empty(prime_table *t) {
  if (t->delete_entry)
    for (size_t i = t->size; i-- > 0;)
      if (is_entry(t->entries[i])) t->delete_entry(t->entries[i]);
  // Sizes up to 262139 are kept; from 524287 up, the array is swapped for one of 509 slots, the
  // first prime not below 256. If that allocation fails, the old array is cleared and kept.
  if (t->size > 262144) {
    unsigned index = prime_table_size_index(256);
    void **small = allocate_slots(t, primes[index]);
    if (small) {
      free_block(t, t->entries);
      t->entries = small;
      t->size = primes[index];
      t->size_index = index;
    } else {
      for (size_t i = 0; i < t->size; ++i)
        t->entries[i] = PRIME_TABLE_EMPTY;
    }
  } else {
    for (size_t i = 0; i < t->size; ++i)
      t->entries[i] = PRIME_TABLE_EMPTY;
  }
  t->n_elements = 0;
  t->n_deleted = 0;
}

void prime_table_delete(prime_table *t) {
  if (t->delete_entry)
    for (size_t i = t->size; i-- > 0;)
      if (is_entry(t->entries[i])) t->delete_entry(t->entries[i]);
  free_block(t, t->entries);
  // The record goes last because free_block reads the free function out of it.
  free_block(t, t);
}

size_t prime_table_count(const prime_table *t) {
  return t->n_elements - t->n_deleted;
}

double prime_table_collision_ratio(const prime_table *t) {
  return t->searches ? static_cast<double>(t->collisions) / static_cast<double>(t->searches) : 0.0;
}
