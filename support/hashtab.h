#pragma once
// An open-addressing hash table whose sizes are primes, with double
// hashing, and Bob Jenkins' lookup2 string hash.
//
// The table stores entry pointers; the caller's `hash` is applied to
// entries and keys alike, and `equal(entry, key)` decides a match. Slots
// hold PRIME_TABLE_EMPTY, PRIME_TABLE_DELETED or an entry. Callers of
// prime_table_find_slot with insert=true store the entry into the returned
// slot.

#include <cstddef>
#include <cstdint>

// lookup2: a and b start at 0x9e3779b9, c at `initial`. Reads bytes one at
// a time, so unaligned input hashes like aligned input.
uint32_t jenkins_hash(const void *bytes, size_t length, uint32_t initial);

using prime_table_hash_fn = uint32_t (*)(const void *entry_or_key);
using prime_table_equal_fn = bool (*)(const void *entry, const void *key);
using prime_table_delete_fn = void (*)(void *entry);
// Allocation without a context argument: (count, size) -> zeroed block.
using prime_table_alloc_fn = void *(*)(size_t count, size_t size);
using prime_table_free_fn = void (*)(void *block);
// Allocation with a context argument passed first.
using prime_table_alloc_arg_fn = void *(*)(void *arg, size_t count, size_t size);
using prime_table_free_arg_fn = void (*)(void *arg, void *block);

inline void *const PRIME_TABLE_EMPTY = nullptr;
inline void *const PRIME_TABLE_DELETED = reinterpret_cast<void *>(uintptr_t{1});

struct prime_table {
  void **entries;
  size_t size;
  unsigned size_index; // position of `size` in the prime list
  size_t n_elements;   // slots in use, deleted ones included
  size_t n_deleted;
  unsigned long searches;
  unsigned long collisions;
  prime_table_hash_fn hash;
  prime_table_equal_fn equal;
  prime_table_delete_fn delete_entry; // may be null
  prime_table_alloc_fn alloc;         // one of the two allocation pairs is set
  prime_table_free_fn free;
  prime_table_alloc_arg_fn alloc_with_arg;
  prime_table_free_arg_fn free_with_arg;
  void *alloc_arg;
};

// Creates a table with at least `size_hint` slots (the smallest listed
// prime). Null `alloc`/`free` mean calloc and free. Answers null when
// memory is exhausted; a hint above the largest listed prime is fatal.
prime_table *prime_table_create(size_t size_hint, prime_table_hash_fn hash,
                                prime_table_equal_fn equal, prime_table_delete_fn delete_entry,
                                prime_table_alloc_fn alloc = nullptr,
                                prime_table_free_fn free = nullptr);
prime_table *prime_table_create_with_arg(size_t size_hint, prime_table_hash_fn hash,
                                         prime_table_equal_fn equal,
                                         prime_table_delete_fn delete_entry, void *alloc_arg,
                                         prime_table_alloc_arg_fn alloc,
                                         prime_table_free_arg_fn free);

// The slot of `key` (whose hash is `hash`). Without `insert`: null when
// the key is absent. With `insert`: an absent key gets an empty slot (a
// deleted one is reused first); null only when the table could not grow.
void **prime_table_find_slot(prime_table *table, const void *key, uint32_t hash, bool insert);
// The entry for `key`, or null.
void *prime_table_find(prime_table *table, const void *key);
// Removes the entry for `key`, if any, calling delete_entry on it.
void prime_table_remove(prime_table *table, const void *key);
// Removes the entry held in `slot`, which must lie in the table and hold an
// entry.
void prime_table_clear_slot(prime_table *table, void **slot);
// Calls `callback(slot, arg)` for every slot holding an entry, in array
// order, until it returns 0. A sparse table is shrunk first.
void prime_table_traverse(prime_table *table, int (*callback)(void **slot, void *arg), void *arg);
// Removes every entry (delete_entry on each); a very large array is
// replaced by a small one.
void prime_table_empty(prime_table *table);
// delete_entry on every entry, then frees the table.
void prime_table_delete(prime_table *table);

// Live entries: n_elements - n_deleted.
size_t prime_table_count(const prime_table *table);
// collisions / searches, 0 before the first search.
double prime_table_collision_ratio(const prime_table *table);

// The smallest listed prime >= n (n at most 4294967291), and its index.
unsigned prime_table_size_index(size_t n);
size_t prime_table_prime(unsigned index);
