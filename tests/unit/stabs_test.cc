// Stabs editing on in-memory sections: which entries are deleted, how
// offsets move, what is written, and that malformed sections are refused
// or left alone without reading past them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kest/kest.h"
#include "kest/stabs.h"
#include "test_support.h"

namespace {

// Holds the bytes of the latest write alone, since each call replaces them. A test that needs an
// earlier write has to decode it first.
std::string written;
bool record_write(kest *, kest_section *, const void *data, uint64_t offset, uint64_t count) {
  written.assign(static_cast<const char *>(data), count);
  (void)offset;
  return true;
}

const kest_target stabs_test_target = section_writing_target("stabs-test", record_write);

std::vector<std::string> reports;
// Keeps the unexpanded format string, so tests search it for fixed text.
void record_report(const char *format, ...) {
  reports.push_back(format);
}

// The fields of a 12-byte stab entry, less the byte at offset 5, which encode() leaves zero and
// decode() skips.
struct stab {
  uint32_t strx;
  uint8_t type;
  uint16_t desc;
  uint32_t value;
};

// Each entry is laid out little-endian: string index at 0, type at 4, desc at 6 and value at 8.
// The value's place matters to the tests, which name an entry's value by its index times 12 plus
// 8.
std::string encode(const std::vector<stab> &entries) {
  std::string bytes;
  for (const stab &e : entries) {
    uint8_t b[12] = {};
    kest_putl32(e.strx, b);
    b[4] = e.type;
    kest_putl16(e.desc, b + 6);
    kest_putl32(e.value, b + 8);
    bytes.append(reinterpret_cast<char *>(b), 12);
  }
  return bytes;
}

// Bytes after the last whole entry are ignored, so a test should check the number of entries too.
std::vector<stab> decode(const std::string &bytes) {
  std::vector<stab> out;
  for (size_t at = 0; at + 12 <= bytes.size(); at += 12) {
    auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
    out.push_back({(uint32_t)kest_getl32(p), p[4], (uint16_t)kest_getl16(p + 6),
                   (uint32_t)kest_getl32(p + 8)});
  }
  return out;
}

// Offsets of the strings of one object's .stabstr, in order: "" at 0, then
// "a.c" 1, "h.h" 5, "x:t(N,1)" 9.
std::string object_strings(char n) {
  // The lengths are given because the strings contain NULs, which would otherwise cut them short.
  // The parameter is the file number inside the type string; objects that differ in nothing else
  // should still count as having the same header file.
  return std::string("\0a.c\0h.h\0x:t(", 13) + n + std::string(",1)\0", 4);
}

// The entries start at offsets 0, 12, 24, 36, 48 and 60, which the offset checks below rely on.
std::vector<stab> object_stabs() {
  return {
      {1, N_UNDF, 5, 17},  // header: 5 entries, 17 bytes of strings
      {5, N_BINCL, 0, 0},  // h.h
      {9, 0x80, 0, 0},     // x:t(N,1)
      {0, N_EINCL, 0, 0},  //
      {1, N_FUN, 0, 0x10}, // a.c as a function name
      {0, N_FUN, 0, 4},    // its end
  };
}

class Stabs : public testing::Test {
protected:
  void SetUp() override {
    kest template_handle{};
    template_handle.target = &stabs_test_target;
    handle = kest_create("stabs.o", &template_handle);
    ASSERT_NE(handle, nullptr);
    out = kest_make_section_with_flags(handle, ".stab.out", SF_CONTENTS);
    // Room for 100 entries; the header written to the output counts the 99 that follow it.
    out->size = 1200;
    handle->direction = DIR_WRITE;
    previous = kest_set_error_handler(record_report);
    reports.clear();
  }
  // The link info is freed before the handle is closed. A test that has already given up the info
  // must set the member to null first.
  void TearDown() override {
    kest_set_error_handler(previous);
    stabs_free_link_info(info);
    kest_close_all_done(handle);
  }

  // The section's name and contents are not handed over as copies: both are pointers into the
  // fixture's vectors, which therefore have to keep their elements in place.
  kest_section *section(const char *prefix, const std::string &bytes) {
    names.push_back(prefix + std::to_string(names.size()));
    kest_section *s = kest_make_section_anyway_with_flags(handle, names.back().c_str(),
                                                          SF_CONTENTS | SF_IN_MEMORY | SF_DEBUG);
    buffers.push_back(bytes);
    s->contents = reinterpret_cast<uint8_t *>(buffers.back().data());
    s->size = (uint32_t)bytes.size();
    s->output_section = out;
    return s;
  }

  // Links one object; answers the stab section (its info in section_info).
  kest_section *link(const std::vector<stab> &entries, const std::string &strings,
                     bool expect = true) {
    kest_section *s = section(".stab", encode(entries));
    kest_section *str = section(".stabstr", strings);
    void *secinfo = nullptr;
    // The first call creates the link info and later calls add to it, so objects in one test share
    // strings and header files. secinfo stays null when the section was not edited.
    EXPECT_EQ(stabs_link_section(handle, &info, s, str, &secinfo, nullptr), expect);
    if (secinfo) {
      s->section_info = secinfo;
      s->info_kind = SEC_INFO_STABS;
    }
    last_stabstr = str;
    return s;
  }

  // The copy spans raw_size because size has already shrunk to what will be kept. It is a copy so
  // that the section's contents stay as they were.
  std::vector<stab> write(kest_section *s) {
    // The raw contents, as the final link hands them over.
    std::string raw(reinterpret_cast<const char *>(s->contents), s->raw_size);
    written.clear();
    EXPECT_TRUE(stabs_write_section(handle, info, s, s->section_info,
                                    reinterpret_cast<uint8_t *>(raw.data())));
    return decode(written);
  }

  kest *handle = nullptr;
  kest_section *out = nullptr;
  kest_section *last_stabstr = nullptr;
  stabs_link_info *info = nullptr;
  kest_error_handler_fn previous = nullptr;
  std::vector<std::string> names;
  std::vector<std::string> buffers;

public:
  // Reserving up front keeps push_back from moving the strings, which would leave sections
  // pointing at freed memory. A test needing more than 32 sections has to raise both numbers.
  Stabs() {
    names.reserve(32);
    buffers.reserve(32);
  }
};

// The order of linking decides the roles: the first object's copy of h.h stays and the second's is
// replaced by a reference to it. The two differ only in the file number, '1' against '2'.
TEST_F(Stabs, RepeatedHeaderFileBecomesOneExclusion) {
  kest_section *a = link(object_stabs(), object_strings('1'));
  kest_section *b = link(object_stabs(), object_strings('2'));
  // a keeps everything; b loses its header and the header file's stabs
  // (N_BINCL stays, as N_EXCL).
  EXPECT_EQ(a->size, 6u * 12);
  EXPECT_EQ(b->size, 3u * 12);
  EXPECT_EQ(b->raw_size, 6u * 12);
  EXPECT_TRUE(last_stabstr->flags & SF_EXCLUDE);
  ASSERT_NE(info, nullptr);
  ASSERT_NE(info->merged_string_section, nullptr);
  // "", "a.c", "h.h", "x:t(1,1)": b's strings were all there already.
  EXPECT_EQ(info->merged_string_section->size, 1u + 4 + 4 + 9);

  // The sum covers the characters of the header file's type string without the number after the
  // parenthesis. That gives 468 for both x:t(1,1) and x:t(2,1), which is how the two copies are
  // recognised as equal.
  int32_t sum = 0;
  for (char c : std::string("x:t(,1)"))
    sum += c;
  std::vector<stab> first = write(a);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].type, N_UNDF);
  EXPECT_EQ(first[0].value, 18u);          // the merged strings
  EXPECT_EQ(first[0].desc, 1200 / 12 - 1); // the output's entries after it
  EXPECT_EQ(first[1].type, N_BINCL);
  EXPECT_EQ(first[1].value, (uint32_t)sum);
  EXPECT_EQ(first[2].strx, 9u);

  std::vector<stab> second = write(b);
  ASSERT_EQ(second.size(), 3u);
  // The exclusion carries the same name and the same sum as the N_BINCL written for a, which is
  // what lets a reader of the stabs pair them.
  EXPECT_EQ(second[0].type, N_EXCL);
  EXPECT_EQ(second[0].value, (uint32_t)sum);
  EXPECT_EQ(second[0].strx, 5u);
  EXPECT_EQ(second[1].type, N_FUN);
  EXPECT_EQ(second[1].strx, 1u);
  EXPECT_EQ(second[2].strx, 0u);

  // Offsets: the header and the header file's stabs are gone.
  struct {
    // Offsets inside a deleted entry give -1; others move down by the bytes deleted before them.
    // Offset 20 loses the 12 of the header and gives 8, while 56 loses 36 and gives 20. From the
    // raw size of 72 on, the full shift of 36 applies, so 80 gives 44.
    uint32_t in;
    int64_t out;
  } const moves[] = {{0, -1},  {8, -1},  {12, 0},  {20, 8},  {24, -1}, {44, -1},
                     {48, 12}, {56, 20}, {68, 32}, {72, 36}, {80, 44}};
  for (const auto &m : moves)
    EXPECT_EQ(stabs_section_offset(b, m.in), m.out) << m.in;
  EXPECT_EQ(stabs_section_offset(a, 20), 20);
  // The merged string section was not made by the fixture's section(), so it needs its output
  // section set before it can be written.
  info->merged_string_section->output_section = out;
  written.clear();
  EXPECT_TRUE(stabs_write_strings(handle, info));
  // stabs_write_strings is the last use of the info, and clearing the member keeps TearDown from
  // passing it to stabs_free_link_info.
  info = nullptr;
  EXPECT_EQ(written, std::string("\0a.c\0h.h\0x:t(1,1)\0", 18));
}

TEST_F(Stabs, EntriesOfRemovedFunctionsAndVariablesAreDropped) {
  std::string strings("\0f\0g\0v\0w\0", 9);
  kest_section *s = link(
      {
          {0, N_UNDF, 0, 9},
          {1, N_FUN, 0, 0},   // 12: f, removed
          {0, 0x44, 1, 0},    // 24: its line
          {0, N_FUN, 0, 4},   // 36: its end
          {3, N_FUN, 0, 0},   // 48: g, kept
          {0, N_FUN, 0, 4},   // 60
          {5, N_STSYM, 0, 0}, // 72: v, removed
          {7, N_LCSYM, 0, 0}, // 84: w, kept
      },
      strings);
  // The callback is asked about the offset of an entry's value, where the symbol's address is: 20
  // for f and 80 for v.
  std::set<uint32_t> removed = {1 * 12 + 8, 6 * 12 + 8};
  auto is_removed = [](uint32_t offset, void *state) {
    return static_cast<std::set<uint32_t> *>(state)->count(offset) != 0;
  };
  // Removing f also takes its line entry and its end marker, though the callback names neither.
  // With v that makes four of the eight entries, leaving those at 0, 48, 60 and 84.
  EXPECT_TRUE(stabs_discard_entries(handle, s, s->section_info, is_removed, &removed));
  EXPECT_EQ(s->size, 4u * 12);
  EXPECT_EQ(stabs_section_offset(s, 20), -1);
  // Three entries before g are gone, so its value moves from 56 to 20. The entry for w has also
  // lost v before it and goes from 84 to 36.
  EXPECT_EQ(stabs_section_offset(s, 48 + 8), 12 + 8);
  EXPECT_EQ(stabs_section_offset(s, 84), 36);
  EXPECT_EQ(stabs_section_offset(s, 96), 48); // past the raw size
  // A second pass finds nothing new.
  EXPECT_FALSE(stabs_discard_entries(handle, s, s->section_info, is_removed, &removed));
  std::vector<stab> left = write(s);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[1].type, N_FUN);
  EXPECT_EQ(left[2].type, N_FUN);
  EXPECT_EQ(left[3].type, N_LCSYM);
}

TEST_F(Stabs, MalformedSectionsAreRefusedOrLeftAlone) {
  // The first object makes the merged table.
  link(object_stabs(), object_strings('1'));
  // Three outcomes are told apart: refused with a report (not ok), accepted but left as it was
  // (ok, not edited), and accepted and edited.
  struct Case {
    const char *what;
    std::string stabs, strings;
    bool ok, edited;
    const char *report;
  };
  // Five whole entries and half of the sixth.
  std::string partial = encode(object_stabs()).substr(0, 66);
  // The strings take 18 bytes, so index 18 is the first one outside. In the fourth case the first
  // header's value moves the start of the next header's strings by 0xfffffff0, which puts even
  // index 1 out of range.
  const Case cases[] = {
      {"size not a multiple of 12", partial, object_strings('2'), true, false, nullptr},
      {"string index past .stabstr", encode({{0, N_UNDF, 1, 17}, {18, 0x80, 0, 0}}),
       object_strings('2'), false, false, "Stabs entry has invalid string index."},
      {"string index past .stabstr inside a header file",
       encode({{5, N_BINCL, 0, 0}, {400, 0x80, 0, 0}, {0, N_EINCL, 0, 0}}), object_strings('2'),
       false, false, "Stabs entry has invalid string index."},
      {"header value that moves the strings away",
       encode({{0, N_UNDF, 0, 0xfffffff0}, {0, N_UNDF, 0, 4}, {1, 0x80, 0, 0}}),
       object_strings('2'), false, false, "Stabs entry has invalid string index."},
      // The last string runs to the end of .stabstr: read as terminated.
      {"unterminated last string", encode({{1, 0x80, 0, 0}}), std::string("\0abc", 4), true, true,
       nullptr},
  };
  for (const Case &c : cases) {
    reports.clear();
    // Built by hand rather than with link(), because the secinfo pointer itself is checked.
    kest_section *s = section(".stab", c.stabs);
    kest_section *str = section(".stabstr", c.strings);
    void *secinfo = nullptr;
    EXPECT_EQ(stabs_link_section(handle, &info, s, str, &secinfo, nullptr), c.ok) << c.what;
    EXPECT_EQ(secinfo != nullptr, c.edited) << c.what;
    if (c.report) {
      ASSERT_EQ(reports.size(), 1u) << c.what;
      EXPECT_NE(reports[0].find(c.report), std::string::npos) << c.what;
    } else {
      EXPECT_TRUE(reports.empty()) << c.what;
    }
  }
}

// Without an N_EINCL the extent of the header file is unknown, so the second object keeps its
// N_BINCL and type entry even though both objects are identical. Three entries become two as its
// header is dropped.
TEST_F(Stabs, HeaderFileLeftOpenIsNotExcluded) {
  std::vector<stab> open = {{0, N_UNDF, 2, 17}, {5, N_BINCL, 0, 0}, {9, 0x80, 0, 0}};
  link(open, object_strings('1'));
  kest_section *b = link(open, object_strings('1'));
  EXPECT_EQ(b->size, 2u * 12); // only the header goes
  auto *secinfo = static_cast<stabs_section_info *>(b->section_info);
  EXPECT_EQ(secinfo->exclusions, nullptr);
}

} // namespace
