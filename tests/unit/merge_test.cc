// Mergeable sections: which sections are merged, how duplicates and string
// tails are shared across sections, how offsets are translated, and what
// is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/merge.h"
#include "test_support.h"

namespace {

std::string written;
bool record_write(kest *, kest_section *, const void *data, uint64_t offset, uint64_t count) {
  written = std::to_string(offset) + ":" + std::string(static_cast<const char *>(data), count);
  return true;
}

const kest_target merge_test_target = section_writing_target("merge-test", record_write);

std::vector<std::string> reports;
void record_report(const char *format, ...) {
  reports.push_back(format);
}

class Merge : public testing::Test {
protected:
  void SetUp() override {
    kest template_handle{};
    template_handle.target = &merge_test_target;
    handle = kest_create("merge.o", &template_handle);
    ASSERT_NE(handle, nullptr);
    out = kest_make_section_with_flags(handle, ".rodata", SF_ALLOC | SF_CONTENTS);
    ASSERT_NE(out, nullptr);
    out->size = 64;
    handle->direction = DIR_WRITE;
    previous = kest_set_error_handler(record_report);
    reports.clear();
  }
  void TearDown() override {
    kest_set_error_handler(previous);
    free_merge_groups(groups);
    kest_close_all_done(handle);
  }

  // An in-memory input section of `bytes` going to the output section.
  kest_section *section(const std::string &bytes, uint32_t entry_size, uint32_t align_power,
                        bool strings) {
    std::string name = ".rodata.m" + std::to_string(count++);
    names.push_back(name);
    uint32_t flags = SF_ALLOC | SF_CONTENTS | SF_IN_MEMORY | SF_MERGE | (strings ? SF_STRINGS : 0);
    kest_section *s = kest_make_section_anyway_with_flags(handle, names.back().c_str(), flags);
    buffers.push_back(bytes);
    s->contents = reinterpret_cast<uint8_t *>(buffers.back().data());
    s->size = (uint32_t)bytes.size();
    s->entry_size = entry_size;
    s->align_power = align_power;
    s->output_section = out;
    return s;
  }
  void add(kest_section *s) {
    ASSERT_TRUE(add_merge_section(handle, &groups, s, &s->section_info));
  }
  void merge() { ASSERT_TRUE(merge_sections(handle, nullptr, groups, nullptr)); }
  // Where `offset` of *s lands; *s becomes the section that holds it.
  uint32_t map(kest_section **s, uint32_t offset) {
    return merged_section_offset(handle, s, (*s)->section_info, offset);
  }

  // Merges a section of `holders` and one of `tails`, each of which ends
  // or copies a holder: the first keeps all its bytes, the second none.
  void merge_tails_into_holders(const std::string &holders, const std::string &tails,
                                uint32_t entry_size, uint32_t align_power, kest_section **a,
                                kest_section **b) {
    *a = section(holders, entry_size, align_power, true);
    *b = section(tails, entry_size, align_power, true);
    out->size = (uint32_t)holders.size();
    add(*a);
    add(*b);
    merge();
    EXPECT_EQ((*a)->size, holders.size());
    EXPECT_EQ((*b)->size, 0u);
    EXPECT_TRUE((*b)->flags & SF_EXCLUDE);
    written.clear();
    ASSERT_TRUE(write_merged_section(handle, *a, (*a)->section_info));
    ASSERT_TRUE(written == "0:" + holders);
  }

  kest *handle = nullptr;
  kest_section *out = nullptr;
  merge_group *groups = nullptr;
  kest_error_handler_fn previous = nullptr;
  int count = 0;
  std::vector<std::string> names;
  std::vector<std::string> buffers;

public:
  Merge() {
    names.reserve(16);
    buffers.reserve(16);
  }
};

TEST_F(Merge, DuplicateAndTailStringsAreStoredOnce) {
  kest_section *a = section(std::string("abc\0x\0", 6), 1, 0, true);
  kest_section *b = section(std::string("bc\0x\0", 5), 1, 0, true);
  add(a);
  add(b);
  merge();
  EXPECT_EQ(a->size, 6u); // "abc\0" "x\0"
  EXPECT_EQ(a->raw_size, 6u);
  EXPECT_EQ(b->size, 0u);
  EXPECT_TRUE(b->flags & SF_EXCLUDE);
  EXPECT_TRUE(b->flags & SF_KEEP);
  kest_section *s = b;
  EXPECT_EQ(map(&s, 0), 1u);
  EXPECT_EQ(s, a);
  s = b;
  EXPECT_EQ(map(&s, 4), 5u); // the terminator of "x"
  EXPECT_EQ(s, a);
  s = b;
  EXPECT_EQ(map(&s, 1), 2u); // into the middle of "bc"
  EXPECT_TRUE(reports.empty());
}

TEST_F(Merge, LaterSectionsKeepOnlyNewStrings) {
  kest_section *a = section(std::string("one\0", 4), 1, 0, true);
  kest_section *b = section(std::string("two\0one\0", 8), 1, 0, true);
  add(a);
  add(b);
  merge();
  EXPECT_EQ(a->size, 4u);
  EXPECT_EQ(b->size, 4u);
  kest_section *s = b;
  EXPECT_EQ(map(&s, 4), 0u);
  EXPECT_EQ(s, a);
  s = b;
  EXPECT_EQ(map(&s, 1), 1u);
  EXPECT_EQ(s, b);
  written.clear();
  b->output_offset = 4;
  EXPECT_TRUE(write_merged_section(handle, b, b->section_info));
  EXPECT_EQ(written, std::string("4:two\0", 6));
}

TEST_F(Merge, ConstantsMapToTheEntryHoldingTheOffset) {
  kest_section *a = section(std::string("AAAABBBB", 8), 4, 2, false);
  kest_section *b = section(std::string("BBBBCCCC", 8), 4, 2, false);
  add(a);
  add(b);
  merge();
  EXPECT_EQ(a->size, 8u);
  EXPECT_EQ(b->size, 4u);
  kest_section *s = a;
  EXPECT_EQ(map(&s, 5), 5u);
  EXPECT_EQ(s, a);
  s = b;
  EXPECT_EQ(map(&s, 1), 5u); // "BBBB" of the first section, plus 1
  EXPECT_EQ(s, a);
  s = b;
  EXPECT_EQ(map(&s, 6), 2u);
  EXPECT_EQ(s, b);
}

TEST_F(Merge, SectionsThatCannotBeMergedAreLeftAlone) {
  struct Case {
    const char *what;
    std::string bytes;
    uint32_t entry_size, align_power;
    bool strings, merged;
  };
  const Case cases[] = {
      {"entry size 3, alignment 4", std::string("abcdef", 6), 3, 2, false, false},
      {"no entry size", std::string("ab\0", 3), 0, 0, true, false},
      {"partial trailing constant", std::string("aaaabb", 6), 4, 0, false, false},
      {"partial trailing character", std::string("a\0\0\0\0", 5), 2, 0, true, false},
      {"unterminated last string", std::string("ab\0cd", 5), 1, 0, true, true},
      {"2-byte characters aligned to 4", std::string("a\0\0\0", 4), 2, 2, true, true},
      {"terminated strings", std::string("ab\0", 3), 1, 0, true, true},
  };
  for (const Case &c : cases) {
    kest_section *s = section(c.bytes, c.entry_size, c.align_power, c.strings);
    add(s);
    EXPECT_EQ(s->info_kind == SEC_INFO_MERGE, c.merged) << c.what;
    EXPECT_EQ(s->section_info != nullptr, c.merged) << c.what;
    // A section left alone translates nothing.
    kest_section *t = s;
    if (!c.merged) EXPECT_EQ(merged_section_offset(handle, &t, nullptr, 1), 1u) << c.what;
  }
}

TEST_F(Merge, UnterminatedLastStringIsMergedWithATerminator) {
  kest_section *a = section(std::string("ab\0cd", 5), 1, 0, true);
  kest_section *b = section(std::string("xcd\0", 4), 1, 0, true);
  add(a);
  add(b);
  merge();
  // "cd" is a tail of "xcd": a keeps only "ab\0".
  EXPECT_EQ(a->size, 3u);
  EXPECT_EQ(b->size, 4u);
  kest_section *s = a;
  EXPECT_EQ(map(&s, 4), 2u); // the 'd' of "xcd"
  EXPECT_EQ(s, b);
  // The end of the input section maps to the end of what it kept.
  s = a;
  EXPECT_EQ(map(&s, 5), 3u);
  EXPECT_TRUE(reports.empty());

  // On its own, the string is written with the terminator it lacked.
  kest_section *c = section(std::string("ab\0ef", 5), 1, 0, true);
  c->output_section = kest_make_section_with_flags(handle, ".rodata2", SF_ALLOC | SF_CONTENTS);
  c->output_section->size = 64;
  add(c);
  merge();
  EXPECT_EQ(c->size, 6u);
  written.clear();
  EXPECT_TRUE(write_merged_section(handle, c, c->section_info));
  EXPECT_EQ(written, std::string("0:ab\0ef\0", 8));
}

TEST_F(Merge, SectionsWithRelocationsOrExcludedAreNotMerged) {
  kest_section *a = section(std::string("ab\0", 3), 1, 0, true);
  a->flags |= SF_RELOC;
  kest_section *b = section(std::string("ab\0", 3), 1, 0, true);
  b->flags |= SF_EXCLUDE;
  add(a);
  add(b);
  EXPECT_EQ(a->section_info, nullptr);
  EXPECT_EQ(b->section_info, nullptr);
  EXPECT_EQ(groups, nullptr);
}

TEST_F(Merge, AlignedStringsMergeOnlyWhereAlignmentAllows) {
  // In sections aligned to 4, "d" and "cd" at offset 2 need alignment 2.
  // "d" ends "bcd" two bytes in, which keeps it 2-aligned; "cd" would sit
  // one byte in, so it is stored on its own.
  kest_section *a = section(std::string("xyz\0bcd\0", 8), 1, 2, true);
  kest_section *b = section(std::string("q\0d\0", 4), 1, 2, true);
  kest_section *other = kest_make_section_with_flags(handle, ".other", SF_ALLOC | SF_CONTENTS);
  kest_section *c = section(std::string("bcd\0", 4), 1, 2, true);
  kest_section *d = section(std::string("q\0cd\0", 5), 1, 2, true);
  c->output_section = d->output_section = other;
  for (kest_section *x : {a, b, c, d})
    add(x);
  merge();
  kest_section *s = b;
  EXPECT_EQ(map(&s, 2), 6u);
  EXPECT_EQ(s, a);
  EXPECT_EQ(a->size, 8u);
  EXPECT_EQ(b->size, 4u); // "q", rounded up to the alignment
  s = d;
  EXPECT_EQ(map(&s, 3), 3u); // "q" at 0, "cd" at 2
  EXPECT_EQ(s, d);
  EXPECT_EQ(d->size, 8u);
}

TEST_F(Merge, AStringReplacedByAMoreAlignedCopyMapsToTheCopy) {
  // "ab" two bytes into a needs alignment 2 only; b holds it at offset 0
  // with alignment 4, which replaces a's copy.  References into a's copy
  // go to b's, and a keeps its other strings.
  kest_section *a = section(std::string("x\0ab\0y\0", 7), 1, 2, true);
  kest_section *b = section(std::string("ab\0", 3), 1, 2, true);
  add(a);
  add(b);
  merge();
  kest_section *s = a;
  EXPECT_EQ(map(&s, 3), 1u);
  EXPECT_EQ(s, b);
  s = a;
  EXPECT_EQ(map(&s, 5), 2u); // "y" follows "x" in a
  EXPECT_EQ(s, a);
  s = a;
  EXPECT_EQ(map(&s, 0), 0u);
  EXPECT_EQ(s, a);
}

TEST_F(Merge, ReferencesAtAndBeyondTheEnd) {
  kest_section *a = section(std::string("ab\0", 3), 1, 0, true);
  kest_section *b = section(std::string("ab\0", 3), 1, 0, true);
  add(a);
  add(b);
  merge();
  kest_section *s = a;
  EXPECT_EQ(map(&s, 3), 3u); // at the end: the new end, silently
  EXPECT_TRUE(reports.empty());
  s = b;
  EXPECT_EQ(map(&s, 3), 0u); // b contributes nothing
  EXPECT_TRUE(reports.empty());
  s = a;
  EXPECT_EQ(map(&s, 9), 3u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "%s: access beyond end of merged section (%ld)");
}

TEST_F(Merge, FillAfterATerminatorMapsToATerminator) {
  // The padding NULs after "ab" at offsets 3 and 4 are not strings of
  // their own; the empty string at the aligned offset 4 is.
  kest_section *a = section(std::string("ab\0\0\0\0\0\0", 8), 1, 2, true);
  add(a);
  merge();
  kest_section *s = a;
  uint32_t at = map(&s, 3);
  ASSERT_LT(at, a->size);
  EXPECT_EQ(buffers[0][0], 'a');
  written.clear();
  EXPECT_TRUE(write_merged_section(handle, a, a->section_info));
  ASSERT_GT(written.size(), 2 + at);
  EXPECT_EQ(written[2 + at], '\0'); // "0:" then the bytes
}

} // namespace

namespace {

TEST_F(Merge, FillWithoutAnEntryMapsToATerminator) {
  // The NUL at offset 5 follows a terminator at an unaligned offset, so no
  // empty string was recorded for it.
  kest_section *a = section(std::string("abcd\0\0", 6), 1, 2, true);
  add(a);
  merge();
  kest_section *s = a;
  uint32_t at = map(&s, 5);
  EXPECT_EQ(s, a);
  written.clear();
  ASSERT_TRUE(write_merged_section(handle, a, a->section_info));
  ASSERT_GT(written.size(), 2 + at);
  EXPECT_EQ(written[2 + at], '\0');
}

TEST_F(Merge, WideCharacterStringsShareTails) {
  // Two-byte characters: "ab" and "b"; the zero byte inside a character
  // does not end a string.
  kest_section *a = section(std::string("a\0b\0\0\0", 6), 2, 1, true);
  kest_section *b = section(std::string("b\0\0\0", 4), 2, 1, true);
  kest_section *c = section(std::string("\x01\0\0\0", 4), 2, 1, true);
  add(a);
  add(b);
  add(c);
  merge();
  EXPECT_EQ(a->size, 6u);
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(c->size, 4u);
  kest_section *s = b;
  EXPECT_EQ(map(&s, 1), 3u);
  EXPECT_EQ(s, a);
  s = c;
  EXPECT_EQ(map(&s, 2), 2u);
  EXPECT_EQ(s, c);
}

} // namespace

namespace {

TEST_F(Merge, SectionsAddedAfterMergingFormANewGroup) {
  kest_section *a = section(std::string("abc\0", 4), 1, 0, true);
  add(a);
  merge();
  kest_section *b = section(std::string("abc\0", 4), 1, 0, true);
  add(b);
  merge();
  EXPECT_EQ(a->size, 4u);
  EXPECT_EQ(b->size, 4u); // not a copy of a's entry: a's group was closed
  kest_section *s = b;
  EXPECT_EQ(map(&s, 1), 1u);
  EXPECT_EQ(s, b);
}

} // namespace

namespace {

// Thousands of strings: more than the table's first size and than the
// sort's comparison threshold.  Some end in one long common tail (their
// sort keys tie), some in short varied tails, some in digits.  Every tail
// of them is a suffix of its holder.
TEST_F(Merge, ManyStringsShareEveryTail) {
  std::string holders, tails;
  std::vector<std::string> strings, wanted;
  for (int i = 0; i < 3000; i++) {
    int k = i * 7919 % 3001; // distinct
    // "w<k>" never ends another holder: no holder is a tail of another.
    std::string s = "w" + std::to_string(k);
    if (k % 3 == 0) s += "_the_same_long_tail";
    if (k % 3 == 1) s += std::string("_x") + char('a' + k % 20);
    strings.push_back(s);
    holders += s + '\0';
  }
  for (size_t i = 0; i < strings.size(); i++) {
    std::string t = strings[i].substr(std::min<size_t>(1 + i % 3, strings[i].size() - 1));
    wanted.push_back(t);
    tails += t + '\0';
    if (i % 5 == 0) {
      wanted.push_back(strings[i]); // and some whole copies
      tails += strings[i] + '\0';
    }
  }
  kest_section *a, *b;
  merge_tails_into_holders(holders, tails, 1, 0, &a, &b);
  if (HasFatalFailure()) return;
  // Each string, from its start and from its last character, in
  // ascending order, then in descending order and alternating with
  // offsets of the other section.
  std::vector<uint32_t> starts;
  for (uint32_t at = 0; const std::string &t : wanted) {
    starts.push_back(at);
    at += (uint32_t)t.size() + 1;
  }
  auto check = [&](size_t i) {
    for (uint32_t into : {0u, (uint32_t)wanted[i].size() - 1}) {
      kest_section *s = b;
      uint32_t to = map(&s, starts[i] + into);
      ASSERT_EQ(s, a) << wanted[i];
      ASSERT_EQ(std::string(holders.c_str() + to - into), wanted[i]);
    }
  };
  for (size_t i = 0; i < wanted.size(); i++)
    ASSERT_NO_FATAL_FAILURE(check(i));
  for (size_t i = wanted.size(); i-- > 0;) {
    ASSERT_NO_FATAL_FAILURE(check(i));
    kest_section *s = a;
    uint32_t at = (uint32_t)(i * 7 % holders.size());
    ASSERT_EQ(map(&s, at), at);
    ASSERT_EQ(s, a);
  }
  EXPECT_TRUE(reports.empty());
}

// The same with two-byte characters in sections aligned to 4, where every
// string sits at a multiple of 4: strings of an even number of characters
// are followed by one character of fill, and sort apart from the others
// (a tail must be a whole number of words shorter than its holder).  A
// zero byte inside a character is not a terminator, and must not sort as
// the end of a string.
TEST_F(Merge, ManyWideStringsShareTailsByWholeWords) {
  auto wide = [](const std::string &narrow) {
    std::string w;
    for (char c : narrow)
      w += std::string{c, '\0'};
    return w;
  };
  // The terminator, and one more character when that ends off a word.
  auto padded = [](const std::string &w) { return w + std::string(w.size() % 4 ? 2 : 4, '\0'); };
  std::string holders, tails;
  std::vector<std::string> strings, wanted;
  std::vector<uint32_t> tail_offsets;
  for (int i = 0; i < 500; i++) {
    std::string s = "w" + std::to_string(1000 + i) + (i % 2 ? "_tail_x" : "_tail");
    s += char('a' + i % 7);
    strings.push_back(wide(s));
    holders += padded(wide(s));
  }
  for (const std::string &s : strings) {
    std::string t = s.substr(4); // two characters fewer keeps the alignment
    wanted.push_back(t);
    tail_offsets.push_back((uint32_t)tails.size());
    tails += padded(t);
  }
  kest_section *a, *b;
  merge_tails_into_holders(holders, tails, 2, 2, &a, &b);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < wanted.size(); i++) {
    kest_section *s = b;
    uint32_t to = map(&s, tail_offsets[i] + 2); // into the second character
    ASSERT_EQ(s, a);
    ASSERT_EQ(holders.compare(to - 2, wanted[i].size() + 2, wanted[i] + std::string(2, '\0')), 0);
  }
}

// "ab" ends both "zab" and "qzab", but only "qzab" holds it a whole word
// from its end: the sort must keep "zab" (another length class) from
// falling between them.
TEST_F(Merge, WideStringsFindTheirHolderAmongTheirLengthClass) {
  const std::string h("q\0z\0a\0b\0\0\0\0\0", 12), x("z\0a\0b\0\0\0", 8), t("a\0b\0\0\0", 6);
  kest_section *a, *b;
  merge_tails_into_holders(h + x, t, 2, 2, &a, &b);
  if (HasFatalFailure()) return;
  kest_section *s = b;
  EXPECT_EQ(map(&s, 0), 4u);
  EXPECT_EQ(s, a);
}

} // namespace
