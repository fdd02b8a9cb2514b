/*
 * Tests a hash table with prime sizes and open slots, and a byte hash. Entries are plain numbers
 * dressed as pointers and are never dereferenced, so the tests can fill a table without
 * allocating. An insertion is two steps, finding a slot and then storing into it; removal leaves a
 * marker behind. The tests read size, n_elements and n_deleted directly to see when the table
 * grows, shrinks or drops its markers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "support/alloc.h"
#include "support/hashtab.h"

namespace {

// Entries are small integers stored as pointers (never 0 or 1).
void *entry(uintptr_t n) {
  return reinterpret_cast<void *>((n + 2) * 8);
}
uint32_t hash_entry(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) * 2654435761u);
}
// Two entries are equal only if they are the same pointer, which is what lets the tests look one
// up by rebuilding it with entry(n).
bool equal_entry(const void *a, const void *b) {
  return a == b;
}

// With true the table hands back a slot to fill, and the caller must store the entry there.
void insert(prime_table *t, void *e) {
  void **slot = prime_table_find_slot(t, e, hash_entry(e), true);
  ASSERT_NE(slot, nullptr);
  *slot = e;
}

struct TableDeleter {
  void operator()(prime_table *t) const { prime_table_delete(t); }
};
using TablePtr = std::unique_ptr<prime_table, TableDeleter>;

TablePtr make_table(size_t hint, prime_table_delete_fn del = nullptr) {
  return TablePtr(prime_table_create(hint, hash_entry, equal_entry, del));
}

TEST(SupportPrimeTable, SizeFromHint) {
  // The answer is the first prime in the table's list that is not below the hint: 7 stays 7, 8
  // goes to 13, and 16 passes over 13 to 31.
  const struct {
    size_t hint, size;
  } cases[] = {
      {0, 7}, {7, 7}, {8, 13}, {16, 31}, {31, 31}, {1022, 2039}, {4294967291u, 4294967291u}};
  for (auto c : cases)
    EXPECT_EQ(prime_table_prime(prime_table_size_index(c.hint)), c.size) << c.hint;
}

TEST(SupportPrimeTable, GrowsBeforeTheTwentyFifthInsertion) {
  TablePtr t = make_table(16);
  ASSERT_EQ(t->size, 31u);
  // 24 entries are just over three quarters of 31 slots (23.25). The table still has its old size
  // after the 24th and moves to 61 when the 25th arrives.
  for (uintptr_t i = 0; i < 24; ++i)
    insert(t.get(), entry(i));
  EXPECT_EQ(t->size, 31u);
  insert(t.get(), entry(24));
  EXPECT_EQ(t->size, 61u);
  EXPECT_EQ(prime_table_count(t.get()), 25u);
  // Growth puts entries in new places, so all of them are looked up again.
  for (uintptr_t i = 0; i < 25; ++i)
    EXPECT_EQ(prime_table_find(t.get(), entry(i)), entry(i));
  EXPECT_EQ(prime_table_find(t.get(), entry(25)), nullptr);
}

TEST(SupportPrimeTable, RemovedSlotsAreReused) {
  TablePtr t = make_table(16);
  for (uintptr_t i = 0; i < 10; ++i)
    insert(t.get(), entry(i));
  prime_table_remove(t.get(), entry(3));
  prime_table_remove(t.get(), entry(99)); // absent: nothing happens
  // The slot holds a marker and is not made empty, so that searches for entries placed beyond it
  // still go on. It is not counted as an element by prime_table_count.
  EXPECT_EQ(t->n_deleted, 1u);
  EXPECT_EQ(prime_table_find(t.get(), entry(3)), nullptr);
  EXPECT_EQ(prime_table_count(t.get()), 9u);
  // The same entry follows the same search path and meets its own marker, which it takes over, so
  // no marker remains.
  insert(t.get(), entry(3));
  EXPECT_EQ(t->n_deleted, 0u);
  EXPECT_EQ(t->n_elements, 10u);
}

// Returning 1 lets the traversal go on; the function below returns 0 to stop it.
int collect(void **slot, void *arg) {
  static_cast<std::vector<void *> *>(arg)->push_back(*slot);
  return 1;
}
int stop_after_first(void **, void *arg) {
  ++*static_cast<int *>(arg);
  return 0;
}

TEST(SupportPrimeTable, TraversalShrinksASparseTable) {
  TablePtr t = make_table(16);
  for (uintptr_t i = 0; i < 1000; ++i)
    insert(t.get(), entry(i));
  size_t big = t->size;
  for (uintptr_t i = 0; i < 990; ++i)
    prime_table_remove(t.get(), entry(i));
  // Removing entries does not resize the table, even with 10 of 1000 left. The traversal does that
  // first.
  EXPECT_EQ(t->size, big);
  std::vector<void *> seen;
  prime_table_traverse(t.get(), collect, &seen);
  EXPECT_EQ(t->size, 31u); // smallest prime >= 2 * 10 live entries
  EXPECT_EQ(t->n_deleted, 0u);
  EXPECT_EQ(seen.size(), 10u);
  for (uintptr_t i = 990; i < 1000; ++i)
    EXPECT_EQ(prime_table_find(t.get(), entry(i)), entry(i));
  // Counts callbacks: ten entries are live, but the walk must end after the first.
  int calls = 0;
  prime_table_traverse(t.get(), stop_after_first, &calls);
  EXPECT_EQ(calls, 1);
}

// Shared by the tests that pass count_deletion, so each sets it to zero before making its table.
int deletions;
void count_deletion(void *) {
  ++deletions;
}

TEST(SupportPrimeTable, EmptyingAHugeTableLeavesASmallOne) {
  deletions = 0;
  TablePtr t = make_table(300000, count_deletion);
  ASSERT_EQ(t->size, 524287u);
  for (uintptr_t i = 0; i < 5; ++i)
    insert(t.get(), entry(i));
  prime_table_empty(t.get());
  EXPECT_EQ(deletions, 5);
  // Emptying a very large table replaces the array by a small one, and the table stays usable
  // afterwards.
  EXPECT_EQ(t->size, 509u);
  EXPECT_EQ(prime_table_count(t.get()), 0u);
  insert(t.get(), entry(7));
  EXPECT_EQ(prime_table_find(t.get(), entry(7)), entry(7));
  t.reset();
  // Five deletions came from emptying and the sixth is entry 7, deleted along with the table.
  EXPECT_EQ(deletions, 6);
}

TEST(SupportPrimeTable, ClearSlotAndStatistics) {
  deletions = 0;
  TablePtr t = make_table(7, count_deletion);
  // No search has been made yet, so the ratio must be 0 and not the result of dividing by zero.
  EXPECT_EQ(prime_table_collision_ratio(t.get()), 0.0);
  insert(t.get(), entry(1));
  // With false the slot is only looked up. The hash must be the one used for the insertion, or the
  // search would start elsewhere.
  void **slot = prime_table_find_slot(t.get(), entry(1), hash_entry(entry(1)), false);
  ASSERT_NE(slot, nullptr);
  // Clearing through the slot runs the delete function and leaves the marker, without a second
  // search.
  prime_table_clear_slot(t.get(), slot);
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(*slot, PRIME_TABLE_DELETED);
  EXPECT_GT(t->searches, 0u);
}

void announce_exit() {
  std::fputs("[exit hook]", stderr);
}

// Internal errors end through the exit hooks, so an unfinished output is
// still removed.
TEST(SupportPrimeTableDeathTest, ClearingAnEmptySlotIsAnInternalError) {
  TablePtr t = make_table(7);
  EXPECT_EXIT(
      {
        register_exit_hook(announce_exit);
        prime_table_clear_slot(t.get(), &t->entries[0]);
      },
      ::testing::ExitedWithCode(1),
      "internal error: .* at support/hashtab line [0-9]+\n\\[exit hook\\]$");
  // The address of a local variable lies outside the slot array, which must be noticed as well.
  void *outside = nullptr;
  EXPECT_EXIT(prime_table_clear_slot(t.get(), &outside), ::testing::ExitedWithCode(1),
              "internal error");
}

TEST(SupportPrimeTableDeathTest, HintAboveTheLargestPrime) {
  // 4294967292 is one more than 4294967291, the largest size on offer.
  EXPECT_EXIT(prime_table_size_index(4294967292u), ::testing::ExitedWithCode(1),
              "Cannot find prime bigger than 4294967292\n");
}

TEST(SupportJenkinsHash, UnalignedInputHashesLikeAligned) {
  alignas(8) unsigned char buffer[64];
  const char text[] = "the quick brown fox jumps over";
  for (size_t length = 0; length <= 30; ++length) {
    std::memcpy(buffer, text, length);
    // Taken before the loop, since the copies at offsets 1 to 7 overlap and overwrite the aligned
    // text. The furthest copy ends at byte 37 of 64.
    uint32_t aligned = jenkins_hash(buffer, length, 0x1234);
    for (size_t offset = 1; offset < 8; ++offset) {
      std::memcpy(buffer + offset, text, length);
      EXPECT_EQ(jenkins_hash(buffer + offset, length, 0x1234), aligned) << length;
    }
  }
}

TEST(SupportJenkinsHash, EveryByteAndTheLengthCount) {
  // Changing any one byte of a 23-byte key (one full block and an 11-byte
  // tail), or the initial value, or the length, changes the hash.
  unsigned char key[23];
  for (int i = 0; i < 23; ++i)
    key[i] = static_cast<unsigned char>(i * 7 + 1);
  uint32_t base = jenkins_hash(key, sizeof key, 0);
  for (size_t i = 0; i < sizeof key; ++i) {
    key[i] ^= 0x40;
    EXPECT_NE(jenkins_hash(key, sizeof key, 0), base) << i;
    // The same exclusive-or flips the bit back, so each round changes exactly one byte of the
    // original key.
    key[i] ^= 0x40;
  }
  EXPECT_NE(jenkins_hash(key, sizeof key, 1), base);
  unsigned char zeros[12] = {};
  EXPECT_NE(jenkins_hash(zeros, 11, 0), jenkins_hash(zeros, 12, 0));
  EXPECT_NE(jenkins_hash(zeros, 0, 0), jenkins_hash(zeros, 1, 0));
}

} // namespace
