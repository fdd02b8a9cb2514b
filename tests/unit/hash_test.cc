// String hash tables, the link hash table with --wrap lookups, and the
// symbol-string table builder.

#include "kest/hash.h"
#include "kest/kest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// The root has to stay the first member: the table hands out kest_hash_entry pointers, and the
// tests cast them back to counted_entry to reach value.
struct counted_entry {
  kest_hash_entry root;
  int value;
};

// Builds an entry in layers. A null block means this layer allocates, with its own larger size,
// while a block that is passed in is used as it is. hash_new_entry then fills the shared part,
// which leaves only value to set here. A failed allocation is passed on as null.
kest_hash_entry *counted_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                   const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(counted_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  reinterpret_cast<counted_entry *>(block)->value = 0;
  return block;
}

class table_fixture : public ::testing::Test {
protected:
  void TearDown() override {
    for (kest_hash_table *table : tables_)
      hash_table_free(table);
  }
  // Creates a table with exactly the requested number of buckets, so that a test can work out when
  // it will grow, and records it for TearDown. Tests do not free the result themselves.
  kest_hash_table *make(uint32_t size) {
    kest_hash_table *table = &storage_.emplace_back();
    EXPECT_TRUE(hash_table_init_n(table, counted_new_entry, sizeof(counted_entry), size));
    tables_.push_back(table);
    return table;
  }
  // A deque leaves its elements in place when emplace_back adds another, so the pointers in
  // tables_ and those make has already returned stay good. A vector would move the tables when it
  // regrows.
  std::deque<kest_hash_table> storage_;
  std::vector<kest_hash_table *> tables_;
};

// The literal results pin the hash function itself. Other tests only compare hash_string with
// hashes stored in entries or keys, so they would not notice if the function changed as a whole.
TEST(hash_string, known_values) {
  EXPECT_EQ(hash_string(""), 0u);
  EXPECT_EQ(hash_string("a"), 0xc9a064u);
  EXPECT_EQ(hash_string("abc"), 0x28cb346u);
  size_t length = 0;
  hash_string("hello", &length);
  EXPECT_EQ(length, 5u);
  // Bytes are taken unsigned: a high byte must not sign-extend.
  EXPECT_NE(hash_string("\xff"), hash_string("\x7f"));
}

TEST_F(table_fixture, lookup_creates_once_and_copies_on_request) {
  kest_hash_table *table = make(251);
  char key[] = "symbol";
  EXPECT_EQ(hash_lookup(table, key, false, false), nullptr);
  // With create set and copy clear, the entry keeps the caller's pointer, which the address
  // comparison below confirms. Such a key must stay alive and unchanged for as long as the entry
  // is used.
  kest_hash_entry *kept = hash_lookup(table, key, true, false);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->string, key);
  EXPECT_EQ(kept->hash, hash_string(key));
  // This key has the same text at another address. The existing entry must come back even though
  // create and copy are both set, and the count stays at 1.
  EXPECT_EQ(hash_lookup(table, "symbol", true, true), kept);
  EXPECT_EQ(table->count, 1u);

  char other[] = "copied";
  kest_hash_entry *copied = hash_lookup(table, other, true, true);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied->string, other);
  // Overwriting the caller's buffer shows that the entry has its own string: it still reads
  // "copied" and is still found under that name.
  other[0] = 'X';
  EXPECT_STREQ(copied->string, "copied");
  EXPECT_EQ(hash_lookup(table, "copied", false, false), copied);
}

// A table grows when an insertion takes the count past three quarters of its size, rounded down.
// For 251 buckets that is 188 (188.25), so the 189th entry triggers growth; for a single bucket it
// is 0, so the first one does. The new size is no fixed multiple of the old one, as 251 and 127
// both go to 2039.
struct growth_case {
  uint32_t initial;
  uint32_t last_without_growth; // entries that still fit
  uint32_t grown;
};

TEST_F(table_fixture, grows_past_three_quarters) {
  const growth_case cases[] = {{251, 188, 2039}, {4051, 3038, 32749}, {127, 95, 2039}, {1, 0, 127}};
  for (const growth_case &c : cases) {
    kest_hash_table *table = make(c.initial);
    std::vector<std::string> names;
    // All names are built before the first lookup. The entries point into these strings because
    // copy is false, and a later push_back could move them. There is one name more than fits, and
    // it is held back for the insertion that must grow the table.
    for (uint32_t i = 0; i <= c.last_without_growth; i++)
      names.push_back("name" + std::to_string(i));
    // For an initial size of 1 this loop inserts nothing, so the size check after it looks at an
    // empty table.
    for (uint32_t i = 0; i < c.last_without_growth; i++)
      ASSERT_NE(hash_lookup(table, names[i].c_str(), true, false), nullptr);
    EXPECT_EQ(table->size, c.initial) << c.initial;
    ASSERT_NE(hash_lookup(table, names.back().c_str(), true, false), nullptr);
    EXPECT_EQ(table->size, c.grown) << c.initial;
    // Every entry is still found after the move.
    for (const std::string &name : names)
      EXPECT_NE(hash_lookup(table, name.c_str(), false, false), nullptr) << name;
  }
}

TEST_F(table_fixture, equal_keys_keep_their_order_through_growth) {
  kest_hash_table *table = make(251);
  // Three entries with one key, made with hash_insert as users that want
  // duplicates do; the newest is at the head of the chain.
  uint32_t hash = hash_string("dup");
  // Indexed by age: dups[0] is the oldest entry and dups[2] the newest. hash_insert does not look
  // for an existing key, so three separate entries result.
  std::vector<kest_hash_entry *> dups;
  for (int i = 0; i < 3; i++)
    dups.push_back(hash_insert(table, "dup", hash));
  // Together with the three duplicates this makes 303 entries, well past the 188 that fit in 251
  // buckets. Each key is copied because the temporary string is gone after its statement.
  for (int i = 0; i < 300; i++)
    hash_lookup(table, ("filler" + std::to_string(i)).c_str(), true, true);
  ASSERT_GT(table->size, 251u);
  kest_hash_entry *head = hash_lookup(table, "dup", false, false);
  // The links are compared directly, so the move to the larger table must keep equal keys next to
  // each other as well as in order. A lookup returns the first match, so a reversed chain would
  // change which duplicate is found.
  ASSERT_EQ(head, dups[2]);
  ASSERT_EQ(head->chain, dups[1]);
  EXPECT_EQ(head->chain->chain, dups[0]);
}

// Controls record_visit: stop_after is the number of visits after which it ends the walk, and a
// null insert_into means that it adds nothing.
struct visit_record {
  std::vector<std::string> seen;
  size_t stop_after;
  kest_hash_table *insert_into;
};

// Notes the entry, optionally inserts a new one, and returns false to stop the walk. With
// stop_after 2 the first visit returns 1 < 2, which continues, and the second 2 < 2, which stops.
// The inserted keys are numbered by the visits so far, so each is new, and they are copied because
// the string is temporary.
bool record_visit(kest_hash_entry *entry, void *data) {
  visit_record *record = static_cast<visit_record *>(data);
  record->seen.push_back(entry->string);
  if (record->insert_into != nullptr)
    hash_lookup(record->insert_into, ("added" + std::to_string(record->seen.size())).c_str(), true,
                true);
  return record->seen.size() < record->stop_after;
}

TEST_F(table_fixture, traversal_visits_all_stops_early_and_freezes) {
  // Seven buckets hold five entries before growing (7 * 3 / 4 = 5), so the table is exactly full
  // for the walks below and one more insertion would normally enlarge it.
  kest_hash_table *table = make(7);
  for (const char *name : {"a", "b", "c", "d", "e"})
    hash_lookup(table, name, true, false);
  visit_record all{{}, 100, nullptr};
  hash_traverse(table, record_visit, &all);
  EXPECT_EQ(all.seen.size(), 5u);

  visit_record two{{}, 2, nullptr};
  hash_traverse(table, record_visit, &two);
  EXPECT_EQ(two.seen.size(), 2u);
  // The frozen mark must be cleared after a walk that was cut short too; otherwise the table could
  // no longer grow.
  EXPECT_EQ(table->frozen, 0u);

  // Insertions during the walk do not regrow the buckets under it.
  visit_record growing{{}, 5, table};
  uint32_t size = table->size;
  // The limit of 5 matters here, since the walk may also reach entries it has just added. Five
  // visits add exactly five entries, which gives the count of 10 below, in a table that would
  // otherwise have grown at the sixth.
  hash_traverse(table, record_visit, &growing);
  EXPECT_EQ(table->size, size);
  EXPECT_EQ(table->frozen, 0u);
  EXPECT_EQ(table->count, 10u);
  // The next insertion grows it again.
  hash_lookup(table, "later", true, false);
  EXPECT_GT(table->size, size);
}

TEST_F(table_fixture, replace_swaps_the_chain_link) {
  kest_hash_table *table = make(251);
  kest_hash_entry *old_entry = hash_lookup(table, "old", true, false);
  counted_entry *replacement =
      static_cast<counted_entry *>(hash_allocate(table, sizeof(counted_entry)));
  // Copying the root takes over the string, the hash and the chain link of the old entry, so the
  // rest of the bucket stays reachable through the replacement. Only value differs, which is how
  // the test tells the two apart.
  replacement->root = *old_entry;
  replacement->value = 42;
  hash_replace(table, old_entry, &replacement->root);
  kest_hash_entry *found = hash_lookup(table, "old", false, false);
  ASSERT_EQ(found, &replacement->root);
  EXPECT_EQ(reinterpret_cast<counted_entry *>(found)->value, 42);
}

TEST_F(table_fixture, replacing_an_entry_that_is_not_there_is_an_internal_error) {
  kest_hash_table *table = make(251);
  kest_hash_entry stranger{};
  stranger.string = "stranger";
  stranger.hash = hash_string("stranger");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // table is empty, so no chain can contain the stranger. The pattern leaves the line number open,
  // so edits to hash.cc do not break it.
  EXPECT_EXIT(hash_replace(table, &stranger, &stranger), ::testing::ExitedWithCode(1),
              "internal error, aborting at .*hash.cc line [0-9]+ in hash_replace");
}

TEST(hash_size, requested_sizes_round_up_to_the_list) {
  // A request takes the next listed size that is not smaller, so 252 becomes 509, while one beyond
  // the last size is cut back to it: 40000 gives 32749.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 251}, {251, 251}, {252, 509}, {4051, 4051}, {5000, 8599}, {32749, 32749}, {40000, 32749}};
  for (auto [request, size] : cases) {
    set_default_hash_size(request);
    EXPECT_EQ(get_default_hash_size(), size) << request;
  }
  // The default is shared by the whole process, so the loop's last value would otherwise carry
  // over into later tests. hash_table_init takes no size and must pick up this one.
  set_default_hash_size(4051);
  kest_hash_table table;
  ASSERT_TRUE(hash_table_init(&table, hash_new_entry, sizeof(kest_hash_entry)));
  EXPECT_EQ(table.size, 4051u);
  hash_table_free(&table);
}

// ---------------------------------------------------------------------------

class link_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    table_ = generic_link_table_create(nullptr);
    ASSERT_NE(table_, nullptr);
    ASSERT_TRUE(hash_table_init_n(&wrapped_, hash_new_entry, sizeof(kest_hash_entry), 61));
  }
  void TearDown() override {
    generic_link_table_free(table_);
    hash_table_free(&wrapped_);
  }
  // Copies the name and does not follow links, so a test gets the entry of that very name and can
  // set its type or link even when it already points elsewhere.
  link_hash_entry *lookup(const char *name, bool create = true) {
    return link_hash_lookup(table_, name, create, true, false);
  }
  link_hash_table *table_ = nullptr;
  // The set of wrapped symbols. Only the presence of a key counts, and keys are plain names such
  // as "malloc", without the __wrap_ part.
  kest_hash_table wrapped_;
};

TEST_F(link_fixture, new_entries_are_empty) {
  link_hash_entry *entry = lookup("sym");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, LH_NEW);
  EXPECT_EQ(entry->next_undef, nullptr);
  EXPECT_EQ(entry->link, nullptr);
  generic_link_entry *generic = reinterpret_cast<generic_link_entry *>(entry);
  EXPECT_FALSE(generic->written);
  EXPECT_EQ(generic->input_symbol, nullptr);
  EXPECT_EQ(table_->table_kind, LINK_TABLE_GENERIC);
}

TEST_F(link_fixture, follow_passes_warnings_and_indirections) {
  link_hash_entry *real = lookup("real");
  real->type = LH_DEFINED;
  link_hash_entry *indirect = lookup("indirect");
  indirect->type = LH_INDIRECT;
  indirect->link = real;
  link_hash_entry *warning = lookup("warned");
  warning->type = LH_WARNING;
  warning->link = indirect;
  warning->warning = "do not use";
  // Following has to go through both steps, from the warning to the indirection to the real entry.
  // Without it the warning itself is returned, and a missing name must give null before any link
  // is looked at.
  EXPECT_EQ(link_hash_lookup(table_, "warned", false, false, true), real);
  EXPECT_EQ(link_hash_lookup(table_, "warned", false, false, false), warning);
  EXPECT_EQ(link_hash_lookup(table_, "absent", false, false, true), nullptr);
}

// A key hashed beforehand must find exactly what the plain lookup finds,
// following links the same way, and create nothing when not asked to.
TEST_F(link_fixture, lookups_by_a_hashed_key_match_plain_lookups) {
  link_hash_entry *real = lookup("_ZNSt6vectorIiSaIiEE9push_backERKi");
  real->type = LH_DEFINED;
  link_hash_entry *alias = lookup("f_12_3");
  alias->type = LH_INDIRECT;
  alias->link = real;
  lookup("f_21_3"); // same main hash as f_12_3
  // The list covers a plain entry, an indirect one, a pair with colliding main hashes, and two
  // names that were never created, for which both lookups must return null. The colliding pair
  // shows that the main hash alone does not decide a match.
  const char *names[] = {"_ZNSt6vectorIiSaIiEE9push_backERKi", "f_12_3", "f_21_3", "", "absent"};
  for (const char *name : names) {
    SCOPED_TRACE(name);
    kest_hash_key key = hash_key_of(name);
    EXPECT_EQ(key.hash, hash_string(name));
    EXPECT_EQ(key.length, strlen(name));
    for (bool follow : {false, true})
      EXPECT_EQ(link_hash_lookup_key(table_, name, key, false, false, follow),
                link_hash_lookup(table_, name, false, false, follow));
  }
  uint32_t count = table_->table.count;
  EXPECT_EQ(link_hash_lookup_key(table_, "absent", hash_key_of("absent"), false, false, true),
            nullptr);
  EXPECT_EQ(table_->table.count, count);
  link_hash_entry *made =
      link_hash_lookup_key(table_, "absent", hash_key_of("absent"), true, true, false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(lookup("absent", false), made);
}

// Keys built part by part, branching off a shared prefix, are the keys of
// the whole names.
TEST(hash_state, keys_of_parts_are_the_keys_of_the_whole) {
  const char *name = "_ZNSs4swapERSs@@GLIBCXX_3.4";
  const char *at = strchr(name, '@');
  kest_hash_state prefix;
  // Hashes the 14 characters before the first '@'. Taking a key from the state does not use it up,
  // so more text can be added afterwards.
  hash_state_add(&prefix, name, size_t(at - name));
  kest_hash_key base = hash_state_key(prefix);
  hash_state_add(&prefix, at, 1);
  // The state is a plain value, and copying it forks the hash after "_ZNSs4swapERSs@". The copy
  // goes on with the second '@', while the original skips it and ends up as the name with a single
  // '@'.
  kest_hash_state full = prefix;
  hash_state_add(&full, at + 1, strlen(at + 1));
  hash_state_add(&prefix, at + 2, strlen(at + 2));
  const struct {
    kest_hash_key key;
    const char *whole;
  } cases[] = {{base, "_ZNSs4swapERSs"},
               {hash_state_key(full), name},
               {hash_state_key(prefix), "_ZNSs4swapERSs@GLIBCXX_3.4"},
               {hash_state_key(kest_hash_state{}), ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.whole);
    kest_hash_key whole = hash_key_of(c.whole);
    EXPECT_EQ(c.key.hash, whole.hash);
    EXPECT_EQ(c.key.check, whole.check);
    EXPECT_EQ(c.key.length, whole.length);
  }
}

struct wrap_case {
  const char *name;
  // A leading character that is taken off before the name is checked and put back on the answer.
  // With '_', "_malloc" is checked as "malloc" and answered as '_' plus "__wrap_malloc", which has
  // three underscores in front.
  char prefix;
  const char *answer; // name of the entry the lookup must answer
};

TEST_F(link_fixture, wrapped_lookups) {
  // Only malloc is wrapped, so free and __real_free must come back unchanged: the __real_ part is
  // removed only when the rest of the name is in the set.
  hash_lookup(&wrapped_, "malloc", true, false);
  const wrap_case cases[] = {
      {"malloc", 0, "__wrap_malloc"},
      {"__real_malloc", 0, "malloc"},
      {"__wrap_malloc", 0, "__wrap_malloc"},
      {"free", 0, "free"},
      {"__real_free", 0, "__real_free"},
      {"__real_", 0, "__real_"},
      {"", 0, ""},
      {"_malloc", '_', "___wrap_malloc"},
      {"___real_malloc", '_', "_malloc"},
      {"_free", '_', "_free"},
      // Without the prefix character the name is taken whole.
      {"_malloc", 0, "_malloc"},
  };
  for (const wrap_case &c : cases) {
    link_hash_entry *entry =
        wrapped_link_hash_lookup_in(table_, &wrapped_, c.prefix, 0, c.name, true, false, false);
    ASSERT_NE(entry, nullptr) << c.name;
    EXPECT_STREQ(entry->root.string, c.answer) << c.name;
  }
  // Without a wrap set every name is looked up as it is.
  link_hash_entry *plain =
      wrapped_link_hash_lookup_in(table_, nullptr, 0, 0, "malloc", true, false, false);
  ASSERT_NE(plain, nullptr);
  EXPECT_STREQ(plain->root.string, "malloc");
}

TEST_F(link_fixture, wrapped_lookup_without_create_finds_nothing_new) {
  hash_lookup(&wrapped_, "malloc", true, false);
  EXPECT_EQ(wrapped_link_hash_lookup_in(table_, &wrapped_, 0, 0, "malloc", false, false, false),
            nullptr);
  // The temporary name was copied, so a later lookup still finds it.
  link_hash_entry *made =
      wrapped_link_hash_lookup_in(table_, &wrapped_, 0, 0, "malloc", true, false, false);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(lookup("__wrap_malloc", false), made);
}

TEST_F(link_fixture, undefined_list_repair) {
  const char *names[] = {"u1", "weak", "new", "u2", "defined"};
  const link_hash_type types[] = {LH_UNDEFINED, LH_UNDEFWEAK, LH_NEW, LH_UNDEFINED, LH_DEFINED};
  link_hash_entry *entries[5];
  for (int i = 0; i < 5; i++) {
    entries[i] = lookup(names[i]);
    // The entries are still LH_NEW when they are listed and get their types afterwards, so the
    // list holds stale members for the repair to sort out.
    link_add_undef(table_, entries[i]);
  }
  EXPECT_EQ(table_->undefs, entries[0]);
  EXPECT_EQ(table_->undefs_tail, entries[4]);
  for (int i = 0; i < 5; i++)
    entries[i]->type = types[i];
  link_repair_undef_list(table_);
  std::vector<std::string> kept;
  for (link_hash_entry *e = table_->undefs; e != nullptr; e = e->next_undef)
    kept.push_back(e->root.string);
  // Repair drops the new and the weak undefined entries and keeps the rest in order. Entries that
  // have been defined since stay listed. A dropped entry must have its next_undef cleared, or it
  // would still look like a member.
  EXPECT_EQ(kept, (std::vector<std::string>{"u1", "u2", "defined"}));
  EXPECT_EQ(table_->undefs_tail, entries[4]);
  EXPECT_EQ(entries[1]->next_undef, nullptr);
  EXPECT_EQ(entries[2]->next_undef, nullptr);

  // Removing the tail moves it back.
  entries[4]->type = LH_UNDEFWEAK;
  link_repair_undef_list(table_);
  EXPECT_EQ(table_->undefs_tail, entries[3]);
  // An emptied list has no tail.
  entries[0]->type = entries[3]->type = LH_NEW;
  link_repair_undef_list(table_);
  EXPECT_EQ(table_->undefs, nullptr);
  EXPECT_EQ(table_->undefs_tail, nullptr);
}

TEST_F(link_fixture, adding_a_listed_entry_again_keeps_the_list_finite) {
  link_hash_entry *a = lookup("a");
  link_hash_entry *b = lookup("b");
  link_add_undef(table_, a);
  link_add_undef(table_, b);
  link_add_undef(table_, a); // reported, not appended
  link_add_undef(table_, b); // the tail, reported, not appended
  int length = 0;
  // The bound of 10 ends the loop if the list has become circular. Appending a again after b would
  // link b back to a, and an unbounded walk would hang instead of failing. Entry b needs a check
  // of its own, because the tail has a null next_undef just like an unlisted entry.
  for (link_hash_entry *e = table_->undefs; e != nullptr && length < 10; e = e->next_undef)
    length++;
  EXPECT_EQ(length, 2);
}

// Always returns true, so the walk covers the whole table and the count is complete.
bool count_defined(link_hash_entry *entry, void *data) {
  if (entry->type == LH_DEFINED) ++*static_cast<int *>(data);
  return true;
}

TEST_F(link_fixture, traversal_sees_link_entries) {
  lookup("x")->type = LH_DEFINED;
  lookup("y")->type = LH_DEFINED;
  lookup("z");
  int defined = 0;
  link_hash_traverse(table_, count_defined, &defined);
  EXPECT_EQ(defined, 2);
}

// ---------------------------------------------------------------------------

TEST(string_table, hashed_strings_are_placed_once) {
  string_table *builder = string_table_create();
  ASSERT_NE(builder, nullptr);
  // The result is the string's offset, and each string takes its length plus a NUL: "alpha" fills
  // 0 to 5, so "beta" lands at 6 and the next new string at 11. A hashed duplicate gets the old
  // offset and adds nothing to the size.
  EXPECT_EQ(string_table_add(builder, "alpha", true, true), 0);
  EXPECT_EQ(string_table_add(builder, "beta", true, false), 6);
  EXPECT_EQ(string_table_add(builder, "alpha", true, true), 0);
  // Unhashed strings are always placed again, and no lookup finds them.
  EXPECT_EQ(string_table_add(builder, "alpha", false, true), 11);
  EXPECT_EQ(string_table_add(builder, "gamma", false, false), 17);
  EXPECT_EQ(string_table_add(builder, "gamma", true, false), 23);
  EXPECT_EQ(string_table_size(builder), 29u);
  std::vector<std::string> order;
  // The next_string links give the order of placement, independent of the hash chains, and include
  // the unhashed strings that no lookup can reach.
  for (string_table_entry *e = builder->first_string; e != nullptr; e = e->next_string)
    order.push_back(e->root.string);
  EXPECT_EQ(order, (std::vector<std::string>{"alpha", "beta", "alpha", "gamma", "gamma"}));
  string_table_free(builder);
}

TEST(string_table, emits_placed_strings_in_order) {
  for (bool prefixed : {false, true}) {
    string_table *builder = string_table_create();
    ASSERT_NE(builder, nullptr);
    // Set before the first string is added, because the offsets and the size already count the
    // length fields.
    builder->length_prefixed = prefixed;
    string_table_add(builder, "ab", true, true);
    string_table_add(builder, "c", false, false);
    string_table_add(builder, "ab", true, true);
    kest *out = kest_create("strings.out", nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(kest_make_writable(out));
    ASSERT_TRUE(string_table_emit(out, builder));
    const kest_memory_buffer *memory = static_cast<const kest_memory_buffer *>(out->stream);
    // The output lives in memory, so its bytes are taken from the stream's buffer, and copied
    // before the handle is closed. The size is passed explicitly because the data contains NULs.
    std::string bytes(reinterpret_cast<const char *>(memory->buffer), memory->size);
    // The length counts the NUL and is written in the target's header order.
    std::string expected = prefixed ? std::string("\3\0ab\0\2\0c\0", 9) : std::string("ab\0c\0", 5);
    EXPECT_EQ(bytes, expected);
    EXPECT_EQ(string_table_size(builder), expected.size());
    kest_close_all_done(out);
    string_table_free(builder);
  }
}

TEST(string_table, length_prefixed_offsets_skip_the_length) {
  string_table *builder = string_table_create();
  ASSERT_NE(builder, nullptr);
  builder->length_prefixed = true;
  // Each string has a two-byte length in front, and the offset points past it. "ab" starts at 2
  // and ends with its NUL at 4, the next length takes 5 and 6, so "cde" starts at 7 and the table
  // ends at 11.
  EXPECT_EQ(string_table_add(builder, "ab", true, true), 2);
  EXPECT_EQ(string_table_add(builder, "cde", true, true), 7);
  EXPECT_EQ(string_table_size(builder), 11u);
  string_table_free(builder);
}

} // namespace
