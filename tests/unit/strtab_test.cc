// The ELF string table builder: reference counts, suffix merging, offsets.

#include "kest/elf-strtab.h"
#include "kest/kest.h"
#include "support/threads.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Frees the table through strtab_free when a strtab_ptr goes out of scope, so a test that returns
// early from a failed ASSERT still releases it.
struct strtab_deleter {
  void operator()(elf_strtab *table) const { strtab_free(table); }
};
using strtab_ptr = std::unique_ptr<elf_strtab, strtab_deleter>;

// A null table is only recorded as a failure here; the pointer is returned either way, and
// ownership passes to the caller.
strtab_ptr make_strtab() {
  strtab_ptr table(strtab_create());
  EXPECT_NE(table, nullptr);
  return table;
}

// An output handle that writes into memory; its bytes are read back from
// the buffer record.
struct memory_output {
  kest *handle = kest_create("strtab.out", nullptr);
  memory_output() {
    EXPECT_NE(handle, nullptr);
    EXPECT_TRUE(kest_make_writable(handle));
  }
  // Closing happens here, so bytes() must be called while the object is alive: it reads through
  // handle->stream.
  ~memory_output() { kest_close_all_done(handle); }
  // The size is passed explicitly because a string table holds NUL bytes; building from the
  // pointer alone would stop at the leading one and give an empty string.
  std::string bytes() const {
    const kest_memory_buffer *memory = static_cast<const kest_memory_buffer *>(handle->stream);
    return std::string(reinterpret_cast<const char *>(memory->buffer), memory->size);
  }
};

// Shared with the error handler below, which has no argument to carry a counter. A test that uses
// it must set it to zero first.
int assertions = 0;
// Looks only at the format text, not at the values after it, so reports whose format lacks
// "assertion" are not counted.
void count_reports(const char *format, ...) {
  if (strstr(format, "assertion") != nullptr) assertions++;
}

struct merge_case {
  const char *name;
  std::vector<const char *> strings; // added in order, one reference each
  uint32_t size;
  std::vector<uint32_t> offsets; // of the strings, in the same order
};

TEST(elf_strtab, suffixes_share_storage) {
  // In the first case the leading NUL takes byte 0 and "foobar" with its NUL takes bytes 1 to 7,
  // so the size is 8. "bar" starts three characters into it at 1 + 3 = 4, and "ar" at 1 + 4 = 5.
  // In the third case "b" ends both "ab" at 1 and "cb" at 4, and 2 shows that it was placed inside
  // "ab".
  const merge_case cases[] = {
      {"chain of tails", {"foobar", "bar", "ar"}, 8, {1, 4, 5}},
      {"tails added first", {"ar", "bar", "foobar"}, 8, {5, 4, 1}},
      {"nearest holder wins", {"b", "ab", "cb"}, 7, {2, 1, 4}},
      {"no common tails", {"x", "y", "z"}, 7, {1, 3, 5}},
      {"prefix is no suffix", {"foo", "foobar"}, 12, {1, 5}},
      {"equal tails of two", {".text", ".rel.text", "text"}, 11, {5, 1, 6}},
      {"high bytes compare unsigned", {"\xe9t\xe9", "t\xe9", "a"}, 7, {1, 2, 5}},
  };
  for (const merge_case &c : cases) {
    SCOPED_TRACE(c.name);
    strtab_ptr table = make_strtab();
    std::vector<int64_t> indexes;
    for (const char *s : c.strings)
      indexes.push_back(strtab_add(table.get(), s, false));
    // Index 0 belongs to the empty string, so the first string added gets index 1.
    for (size_t i = 0; i < indexes.size(); i++)
      EXPECT_EQ(indexes[i], int64_t(i + 1));
    // Before strtab_finalize the size is a count of entries, with index 0 included; afterwards it
    // is the number of bytes in the table. The same call therefore gives 4 and then 8 for the
    // first case.
    EXPECT_EQ(strtab_size(table.get()), c.strings.size() + 1);
    strtab_finalize(table.get());
    EXPECT_EQ(strtab_size(table.get()), c.size);
    // Asking for an offset uses up one reference. Each string was added once, so it may be asked
    // for once.
    for (size_t i = 0; i < indexes.size(); i++)
      EXPECT_EQ(strtab_offset(table.get(), indexes[i]), c.offsets[i]) << c.strings[i];
  }
}

TEST(elf_strtab, references_decide_what_is_stored) {
  strtab_ptr table = make_strtab();
  EXPECT_EQ(strtab_add(table.get(), "", true), 0);
  int64_t twice = strtab_add(table.get(), "twice", true);
  // A repeated string gets its old index and one more reference, not a new entry.
  EXPECT_EQ(strtab_add(table.get(), "twice", true), twice);
  int64_t dropped = strtab_add(table.get(), "dropped", true);
  int64_t kept = strtab_add(table.get(), "kept", true);
  strtab_addref(table.get(), kept);
  // This takes away the only reference to "dropped". It has to come before strtab_finalize, which
  // lays out only strings that still have references.
  strtab_delref(table.get(), dropped);
  strtab_addref(table.get(), 0);  // ignored
  strtab_addref(table.get(), -1); // ignored
  // Index 0, "twice", "dropped" and "kept": losing its last reference does not remove an entry or
  // renumber the others.
  EXPECT_EQ(strtab_size(table.get()), 4u);
  strtab_finalize(table.get());
  // "dropped" is not stored: NUL, "twice", "kept".
  EXPECT_EQ(strtab_size(table.get()), 1u + 6 + 5);
  EXPECT_EQ(strtab_offset(table.get(), 0), 0u);
  // "twice" has two references, so two offset calls are allowed and both give the same answer. The
  // refcount check at the end shows that they brought it down to zero.
  EXPECT_EQ(strtab_offset(table.get(), twice), 1u);
  EXPECT_EQ(strtab_offset(table.get(), twice), 1u);
  EXPECT_EQ(strtab_offset(table.get(), kept), 7u);
  EXPECT_EQ(strtab_offset(table.get(), kept), 7u);
  EXPECT_EQ(table->entries[dropped]->refcount, 0u);
  EXPECT_EQ(table->entries[twice]->refcount, 0u);
}

TEST(elf_strtab, cleared_references_store_nothing) {
  strtab_ptr table = make_strtab();
  strtab_add(table.get(), "one", true);
  strtab_add(table.get(), "two", true);
  // Both entries stay in the table but nothing refers to them, so finalizing leaves just the
  // leading NUL, one byte.
  strtab_clear_all_refs(table.get());
  strtab_finalize(table.get());
  EXPECT_EQ(strtab_size(table.get()), 1u);
}

TEST(elf_strtab, growth_of_the_index_array_keeps_strings) {
  strtab_ptr table = make_strtab();
  std::vector<std::string> names;
  for (int i = 0; i < 1000; i++)
    names.push_back("name_" + std::to_string(i));
  for (size_t i = 0; i < names.size(); i++)
    ASSERT_EQ(strtab_add(table.get(), names[i].c_str(), true), int64_t(i + 1));
  // 1000 strings plus index 0 need 1001 slots, so the array had to be at least that large by now.
  // The loop below then checks that entries stored before any growth are still reachable by their
  // index.
  EXPECT_GE(table->allocated, 1001u);
  for (size_t i = 0; i < names.size(); i++)
    EXPECT_STREQ(table->entries[i + 1]->root.string, names[i].c_str());
}

TEST(elf_strtab, emits_the_leading_nul_and_kept_strings_in_index_order) {
  strtab_ptr table = make_strtab();
  int64_t foobar = strtab_add(table.get(), "foobar", true);
  int64_t bar = strtab_add(table.get(), "bar", true);
  int64_t gone = strtab_add(table.get(), "gone", true);
  int64_t zed = strtab_add(table.get(), "zed", true);
  strtab_delref(table.get(), gone);
  strtab_finalize(table.get());
  // "foobar" fills bytes 1 to 7, so "zed" starts at 8 and its NUL is byte 11, 12 bytes in all.
  // "bar" lies inside "foobar" and adds nothing. These calls also use up the references before the
  // table is written, as strtab_emit reports strings that still have some.
  EXPECT_EQ(strtab_offset(table.get(), foobar), 1u);
  EXPECT_EQ(strtab_offset(table.get(), bar), 4u);
  EXPECT_EQ(strtab_offset(table.get(), zed), 8u);
  memory_output out;
  ASSERT_TRUE(strtab_emit(out.handle, table.get()));
  EXPECT_EQ(out.bytes(), std::string("\0foobar\0zed\0", 12));
  EXPECT_EQ(strtab_size(table.get()), 12u);
}

TEST(elf_strtab, protocol_violations_are_reported_and_survived) {
  // The handler is global to the library, so the old one is kept and put back at the end of the
  // test.
  kest_error_handler_fn previous = kest_set_error_handler(count_reports);
  assertions = 0;
  strtab_ptr table = make_strtab();
  int64_t kept = strtab_add(table.get(), "kept", true);
  int64_t dropped = strtab_add(table.get(), "dropped", true);
  strtab_delref(table.get(), dropped);
  strtab_delref(table.get(), dropped); // below zero
  strtab_addref(table.get(), 99);      // never handed out
  EXPECT_EQ(assertions, 2);
  strtab_finalize(table.get());
  EXPECT_EQ(strtab_offset(table.get(), dropped), 0u); // no offset: reported
  EXPECT_EQ(assertions, 3);
  memory_output out;
  // A reference left over at this point is reported, which makes the fourth assertion, but the
  // bytes are still written and the call succeeds.
  EXPECT_TRUE(strtab_emit(out.handle, table.get())); // "kept" still referenced
  EXPECT_EQ(assertions, 4);
  EXPECT_EQ(out.bytes(), std::string("\0kept\0", 6));
  // The reference to "kept" outlives the writing, so its offset can still be asked for.
  EXPECT_EQ(strtab_offset(table.get(), kept), 1u);
  kest_set_error_handler(previous);
}

// Many strings with many shared tails: every offset must point at its own
// text in the written table, and merging must save space.
TEST(elf_strtab, offsets_point_at_their_strings_in_a_large_table) {
  strtab_ptr table = make_strtab();
  std::vector<std::string> names;
  const char *stems[] = {"", "_init", "_fini", ".text", "lock", "x"};
  // Names look like "__0", "7919_init", "15838_fini" and "__23757.text". A number that ends in
  // another number with the same stem makes a shared tail.
  for (int i = 0; i < 100000; i++)
    names.push_back((i % 3 == 0 ? "__" : "") + std::to_string(i * 7919 % 50021) + stems[i % 6]);
  std::vector<int64_t> indexes;
  // Starts at 1 for the leading NUL, then sums what the table would take with duplicates removed
  // but no tails merged.
  size_t unique_bytes = 1;
  for (const std::string &name : names) {
    size_t before = table->count;
    indexes.push_back(strtab_add(table.get(), name.c_str(), true));
    // An unchanged count means the string was already there and costs no new bytes.
    if (table->count != before) unique_bytes += name.size() + 1;
  }
  strtab_finalize(table.get());
  uint32_t size = strtab_size(table.get());
  EXPECT_LT(size, unique_bytes);
  std::vector<uint32_t> offsets;
  for (int64_t index : indexes)
    offsets.push_back(strtab_offset(table.get(), index));

  memory_output out;
  ASSERT_TRUE(strtab_emit(out.handle, table.get()));
  std::string image = out.bytes();
  // Fatal on purpose: the loop below checks offsets against size and then uses them to index the
  // image.
  ASSERT_EQ(image.size(), size);
  for (size_t i = 0; i < names.size(); i++) {
    ASSERT_LT(offsets[i], size);
    EXPECT_STREQ(image.c_str() + offsets[i], names[i].c_str());
  }
}

// The stored bytes and every offset of a table are the same whatever the
// thread count that finalises it and whatever size it was created for:
// the tails are sorted in runs on the pool and merged.
TEST(elf_strtab, same_table_for_every_thread_count_and_size) {
  struct restore_count {
    ~restore_count() { threads_set_count(0); }
  } restore;
  std::vector<std::string> names;
  const char *stems[] = {"", "_init", "_fini", ".text", "lock", "x", "ck"};
  for (int i = 0; i < 60000; i++)
    names.push_back((i % 5 == 0 ? "." : "") + std::to_string(i * 7919 % 40009) + stems[i % 7]);
  auto build = [&](uint32_t threads, uint32_t expected) {
    threads_set_count(threads);
    strtab_ptr table(strtab_create(expected));
    std::vector<int64_t> indexes;
    for (const std::string &name : names)
      indexes.push_back(strtab_add(table.get(), name.c_str(), true));
    strtab_finalize(table.get());
    std::string offsets;
    for (int64_t index : indexes)
      offsets += std::to_string(strtab_offset(table.get(), index)) + ",";
    memory_output out;
    EXPECT_TRUE(strtab_emit(out.handle, table.get()));
    return offsets + "|" + out.bytes();
  };
  std::string one = build(1, 0);
  for (uint32_t threads : {2u, 3u, 4u, 15u})
    EXPECT_TRUE(build(threads, 0) == one) << threads << " threads";
  EXPECT_TRUE(build(4, 100000) == one) << "sized for more";
  EXPECT_TRUE(build(1, 10) == one) << "sized for fewer";
}

} // namespace
