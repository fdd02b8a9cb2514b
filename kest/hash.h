// String hash tables, the link hash table and the symbol-string table
// builder of the object layer.
//
// One chained table type serves every user: section names, the global symbol
// table, the --wrap set, archive indexes and string tables.  Entries live on
// the table's arena and are never freed one by one; every entry caches the
// full 32-bit hash of its key so that chains are compared by number before
// strings and growth never rehashes a string.  That hash is weak on short
// names that differ only in digits (f_12_3 and f_21_3 share it), and it also
// fixes the order of every traversal, so each entry keeps a second,
// independent hash of its key as well (in what would be padding): a chain
// walk reads another entry's string only when both numbers agree.  Users
// extend the entry header with fields of their own through the entry
// constructor.
//
// This header deliberately needs nothing but forward declarations: the file
// handle embeds a table by value, so kest/kest.h includes this file.
#ifndef KEST_HASH_H
#define KEST_HASH_H

#include <cstddef>
#include <cstdint>

struct block_arena;
struct kest;
struct kest_section;
struct kest_symbol;
struct link_context;

struct kest_hash_table;

// The header that starts every table entry.
struct kest_hash_entry {
  kest_hash_entry *chain; // next entry in the bucket
  const char *string;     // the key; not copied unless asked
  uint32_t hash;          // full hash of the key
  uint32_t check;         // hash_key_check of the key
};

// Entry constructor: given a block (or none, to allocate one on the table's
// arena), the table and the key, answers an initialised entry or none (with
// the error code set).  Derived constructors call their base first.
using kest_hash_new_entry_fn = kest_hash_entry *(*)(kest_hash_entry *block, kest_hash_table *table,
                                                    const char *key);

struct kest_hash_table {
  kest_hash_entry **buckets;
  kest_hash_new_entry_fn new_entry;
  block_arena *arena; // owns the buckets, the entries and copied keys
  uint32_t size;      // number of buckets
  uint32_t count;     // number of entries
  uint32_t entry_size;
  unsigned frozen : 1; // never grow
};

// The hash of a NUL-terminated key; *length (when given) receives its length.
uint32_t hash_string(const char *key, size_t *length = nullptr);
// The second hash of a key of `length` bytes.  Code that links entries into
// the buckets itself sets it with the hash.
uint32_t hash_key_check(const char *key, size_t length);

bool hash_table_init(kest_hash_table *table, kest_hash_new_entry_fn constructor,
                     uint32_t entry_size);
bool hash_table_init_n(kest_hash_table *table, kest_hash_new_entry_fn constructor,
                       uint32_t entry_size, uint32_t size);
void hash_table_free(kest_hash_table *table);

kest_hash_entry *hash_lookup(kest_hash_table *table, const char *key, bool create, bool copy);
// Lookup with a hash the caller has already computed (names hashed once).
kest_hash_entry *hash_lookup_hashed(kest_hash_table *table, const char *key, uint32_t hash,
                                    size_t length, bool create, bool copy);
kest_hash_entry *hash_insert(kest_hash_table *table, const char *key, uint32_t hash);

// A key hashed once for many lookups, as the archive index names are on
// every pass over an archive.
struct kest_hash_key {
  uint32_t hash;
  uint32_t check;
  uint32_t length;
};
kest_hash_key hash_key_of(const char *key);
// Keys of names that share a prefix, made without rereading it: add the
// parts in turn, copy the state to branch off, and take the key.
struct kest_hash_state {
  uint32_t hash = 0;
  uint32_t check = 2166136261u;
  uint32_t length = 0;
};
void hash_state_add(kest_hash_state *state, const char *bytes, size_t length);
kest_hash_key hash_state_key(const kest_hash_state &state);
kest_hash_entry *hash_lookup_key(kest_hash_table *table, const char *key, const kest_hash_key &k,
                                 bool create, bool copy);

// For callers that link entries into the buckets themselves (keeping runs of
// equal keys together in their own order): grows the bucket array once the
// table is three-quarters full, as hash_insert does.
void hash_grow_if_full(kest_hash_table *table);
void hash_replace(kest_hash_table *table, kest_hash_entry *old_entry, kest_hash_entry *new_entry);

using kest_hash_traverse_fn = bool (*)(kest_hash_entry *entry, void *data);
void hash_traverse(kest_hash_table *table, kest_hash_traverse_fn function, void *data);

void *hash_allocate(kest_hash_table *table, uint32_t size);
kest_hash_entry *hash_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key);

void set_default_hash_size(uint32_t n);
uint32_t get_default_hash_size();

// ---------------------------------------------------------------------------
// The link hash table: the global symbol table of a link.

enum link_hash_type : uint8_t {
  LH_NEW = 0,       // created by a lookup, nothing known yet
  LH_UNDEFINED = 1, // referenced
  LH_UNDEFWEAK = 2, // weakly referenced
  LH_DEFINED = 3,
  LH_DEFWEAK = 4,
  LH_COMMON = 5,
  LH_INDIRECT = 6, // stands for another entry
  LH_WARNING = 7,  // carries a warning, then stands for the real entry
};

// Alignment and section of a common symbol, allocated on the table's arena.
struct link_common_info {
  uint32_t align_power;
  kest_section *common_section;
};

struct link_hash_entry {
  kest_hash_entry root;
  uint8_t type;                // link_hash_type
  link_hash_entry *next_undef; // link of the undefined list, common to all
  union {
    struct {             // LH_UNDEFINED, LH_UNDEFWEAK
      kest *undef_owner; // first referrer; none when made from outside
      kest *weak_owner;  // last weak referrer
    };
    struct { // LH_DEFINED, LH_DEFWEAK
      kest_section *def_section;
      uint32_t def_value;
    };
    struct { // LH_COMMON
      link_common_info *common_info;
      uint32_t common_size;
    };
    struct { // LH_INDIRECT, LH_WARNING
      link_hash_entry *link;
      const char *warning;
    };
  };
};

enum link_table_kind : uint8_t {
  LINK_TABLE_GENERIC = 0,
  LINK_TABLE_ELF = 1,
};

struct link_hash_table {
  kest_hash_table table; // of link_hash_entry (or a derived entry)
  link_hash_entry *undefs;
  link_hash_entry *undefs_tail;
  uint8_t table_kind; // link_table_kind
};

// The generic (non-ELF) table's entry.
struct generic_link_entry {
  link_hash_entry root;
  bool written;              // already written to the output symbol table
  kest_symbol *input_symbol; // the symbol that defined or first mentioned it
};

struct generic_link_table {
  link_hash_table root;
};

bool link_hash_table_init(link_hash_table *table, kest *handle, kest_hash_new_entry_fn constructor,
                          uint32_t entry_size);
kest_hash_entry *link_hash_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                     const char *key);
kest_hash_entry *generic_link_hash_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                             const char *key);

link_hash_entry *link_hash_lookup(link_hash_table *table, const char *name, bool create, bool copy,
                                  bool follow);
// The same for a key hashed beforehand with hash_key_of.
link_hash_entry *link_hash_lookup_key(link_hash_table *table, const char *name,
                                      const kest_hash_key &k, bool create, bool copy, bool follow);
// Lookup that sends references to --wrap symbols to their wrappers and
// "__real_" references to the unwrapped symbol.  Uses the context's
// wrapped_symbols and symbol_table.
link_hash_entry *wrapped_link_hash_lookup(kest *handle, link_context *context, const char *name,
                                          bool create, bool copy, bool follow);
// The same with its inputs spelled out: the set of wrapped names (none for
// a plain lookup) and the prefix characters to set aside (0 for none).
link_hash_entry *wrapped_link_hash_lookup_in(link_hash_table *table, kest_hash_table *wrapped,
                                             char symbol_prefix, char wrap_prefix, const char *name,
                                             bool create, bool copy, bool follow);

// The file whose section holds the entry's definition (a common symbol's
// too); none for undefined and other kinds.
kest *link_hash_definition_owner(const link_hash_entry *entry);

void link_add_undef(link_hash_table *table, link_hash_entry *entry);
void link_repair_undef_list(link_hash_table *table);

using link_hash_traverse_fn = bool (*)(link_hash_entry *entry, void *data);
void link_hash_traverse(link_hash_table *table, link_hash_traverse_fn function, void *data);

link_hash_table *generic_link_table_create(kest *handle);
void generic_link_table_free(link_hash_table *table);

// ---------------------------------------------------------------------------
// String table builder for symbol-string sections.

struct string_table_entry {
  kest_hash_entry root;
  int32_t offset;                  // -1 while not placed
  string_table_entry *next_string; // output order
};

struct string_table {
  kest_hash_table table;
  uint32_t table_size; // bytes so far
  string_table_entry *first_string;
  string_table_entry *last_string;
  bool length_prefixed; // each string preceded by a 2-byte length
};

string_table *string_table_create();
void string_table_free(string_table *builder);
// Answers the string's offset, or -1 on allocation failure.
int32_t string_table_add(string_table *builder, const char *string, bool hashed, bool copy);
uint32_t string_table_size(const string_table *builder);
bool string_table_emit(kest *handle, string_table *builder);

#endif
