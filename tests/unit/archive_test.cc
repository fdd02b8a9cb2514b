// The archive reader on hand-made archives: both index styles, long names,
// thin archives, the member cache, and malformed archives of every kind.

#include "kest/archive.h"
#include "tests/unit/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A target with nothing but the archive operations, so that these tests
// depend on no object format.  Header numbers are little-endian.
constexpr kest_target make_test_target() {
  // Starts from the filler target and sets just the fields these tests rely on, so the archive
  // code is exercised without an object format behind it.
  kest_target t = kest_filler_target();
  t.name = "archive-test";
  t.family = FAMILY_ELF;
  t.data_byte_order = ORDER_LITTLE;
  t.header_byte_order = ORDER_LITTLE;
  t.archive_name_pad = '/';
  // A name field is 16 bytes wide, so a limit of 15 leaves one byte for the '/' that ends a name
  // of full length.
  t.archive_name_max = 15;
  kest_archive_fill_slots(t);
  // As the ELF targets do: closing an archive closes its members.
  t.close_and_release = _kest_archive_close_and_release;
  return t;
}
// Tests compare the recogniser's result with this object's address, and handles point at it, so it
// must stay one object with static lifetime.
const kest_target test_target = make_test_target();

// One member header: the name field as given, blank-padded.
std::string header(const std::string &name, uint64_t size, const char *end = "`\n") {
  // The fields add up to 16 + 12 + 6 + 6 + 8 + 10 + 2 = 60 bytes; the 61st holds the NUL that
  // snprintf writes.
  char buffer[61];
  snprintf(buffer, sizeof buffer, "%-16s%-12s%-6s%-6s%-8s%-10llu%s", name.c_str(), "1700000000",
           "1000", "100", "100644", static_cast<unsigned long long>(size), end);
  // The length is given so that the 60 header bytes are returned without the terminating NUL, and
  // contents can be appended directly.
  return std::string(buffer, 60);
}

// A member: header, contents and the padding byte after an odd size.
std::string member(const std::string &name, const std::string &contents) {
  // The size field counts the contents alone. "abc" is recorded as 3 although the member takes 60
  // + 3 + 1 = 64 bytes, because a reader has to work out the padding itself.
  std::string out = header(name, contents.size()) + contents;
  if (contents.size() % 2) out += '\n';
  return out;
}

// Numbers in a System V index are big-endian whatever the target's byte order: 0x01020304 becomes
// the bytes 01 02 03 04.
std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// Numbers in a BSD index follow the target's header order, which is little-endian here: 0x01020304
// becomes 04 03 02 01.
std::string le32(uint32_t v) {
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Gives a test its own directory and a list of handles to close. write() puts files in the
// directory, open() turns bytes into a recognised archive, and TearDown closes the handles before
// it deletes the files. Members reached by iteration are not listed, since closing their archive
// closes them.
class archive_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("archive_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Handles are closed in the reverse of the order they were opened in, so a later one never
    // outlives an earlier one.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it)
      kest_close(*it);
    std::filesystem::remove_all(dir_);
  }

  // Creates missing parent directories, so a relative name such as "lib/sub/x.o" works directly.
  // The returned path stays valid for the rest of the test.
  const std::string &write(const std::string &relative, const std::string &bytes) {
    std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // A deque keeps references to its elements valid when more are appended. With a vector, a path
    // returned earlier could dangle after the next write.
    names_.push_back(path.string());
    return names_.back();
  }

  // Opens `bytes` as an archive of the test target; none on failure.
  kest *open(const std::string &bytes, const std::string &name = "t.a") {
    // Opening a second archive under the same name overwrites the file behind the first handle,
    // which stays open until TearDown. Finish with one archive before reusing its name, or pass
    // another name.
    const std::string &path = write(name, bytes);
    kest *handle = kest_open_read(path.c_str(), nullptr);
    if (handle == nullptr) return nullptr;
    // Listed before recognition, so a handle whose bytes are rejected is closed by TearDown too.
    open_.push_back(handle);
    handle->target = &test_target;
    handle->format = FORMAT_ARCHIVE;
    // Clears what earlier calls left behind, so that after a failed recognition the error a test
    // reads belongs to that recognition.
    kest_set_error(KERR_NONE);
    if (_kest_archive_recognize(handle) != &test_target) {
      // A rejected handle must no longer claim to be an archive when TearDown closes it.
      handle->format = FORMAT_UNKNOWN;
      return nullptr;
    }
    return handle;
  }

  std::vector<std::string> member_names(kest *archive) {
    // A null member ends the walk both at the end and on a failure, so a broken archive gives a
    // shorter list. Compare the whole list, or check the error afterwards.
    std::vector<std::string> names;
    for (kest *m = kest_open_next_member(archive, nullptr); m != nullptr;
         m = kest_open_next_member(archive, m))
      names.push_back(m->file_name);
    return names;
  }

  std::string contents(kest *m) {
    int64_t size = kest_file_size(m);
    const uint8_t *bytes = kest_view(m, 0, uint64_t(size));
    return bytes ? std::string(reinterpret_cast<const char *>(bytes), size_t(size)) : "<none>";
  }

  std::filesystem::path dir_;
  std::deque<std::string> names_; // file names outlive their handles
  std::vector<kest *> open_;
};

// Running out of members is reported as a null handle with KERR_NO_MORE_MEMBERS, so callers tell
// the end from a fault by the error code alone.
TEST_F(archive_fixture, magic_alone_is_an_empty_archive) {
  for (const char *magic : {"!<arch>\n", "!<bout>\n", "!<thin>\n"}) {
    kest *archive = open(magic);
    ASSERT_NE(archive, nullptr) << magic;
    EXPECT_FALSE(archive->has_index);
    EXPECT_EQ(kest_open_next_member(archive, nullptr), nullptr);
    EXPECT_EQ(kest_get_error(), KERR_NO_MORE_MEMBERS);
  }
}

// The first string is one byte short of the 8-byte magic; the second is long enough but differs in
// letter case.
TEST_F(archive_fixture, other_magic_is_not_an_archive) {
  EXPECT_EQ(open("!<arch>"), nullptr);
  EXPECT_EQ(open("!<ARCH>\nmore bytes here"), nullptr);
}

TEST_F(archive_fixture, members_follow_odd_sizes_at_even_offsets) {
  // The magic fills bytes 0 to 7. a.o's header starts at 8 and its 3 bytes at 68, with padding at
  // 71; b.o's header starts at 72 and its 2 bytes at 132; the third header follows at 134 with no
  // padding.
  kest *archive = open(std::string("!<arch>\n") + member("a.o/", "abc") + member("b.o/", "de") +
                       member("long_name_15ch/", "xyz"));
  ASSERT_NE(archive, nullptr);
  kest *a = kest_open_next_member(archive, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->file_name, "a.o");
  EXPECT_EQ(contents(a), "abc");
  EXPECT_EQ(a->containing_archive, archive);
  kest *b = kest_open_next_member(archive, a);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->file_name, "b.o");
  EXPECT_EQ(contents(b), "de");
  // The origin is where the contents start, not the header: 8 + 60 + 4 + 60 = 132, where the 4 is
  // "abc" with its padding byte.
  EXPECT_EQ(b->origin, 8u + 60 + 4 + 60);
  kest *c = kest_open_next_member(archive, b);
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->file_name, "long_name_15ch");
  EXPECT_EQ(kest_open_next_member(archive, c), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_NO_MORE_MEMBERS);
  // Without an index there is nothing to walk or to open by number.
  const archive_index_entry *entry = nullptr;
  // Passing -1 asks for the first index entry, and a result of -1 means there is none.
  EXPECT_EQ(kest_archive_next_index_entry(archive, -1, &entry), -1);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_EQ(kest_member_at_index(archive, 0), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  // Reads stop at the member's end.
  char buffer[16];
  // From offset 1 of a 3-byte member, a request for 12 bytes must give 2. Without that limit the
  // read would run on into the padding and b.o's header.
  ASSERT_EQ(kest_seek(a, 1, SEEK_SET), 0);
  EXPECT_EQ(kest_read(buffer, 12, a), 2);
}

// Members read, seek and tell by their own positions, interleaved with each
// other and with the archive's own reads, whether or not the archive's file
// has been mapped: each sees only its own bytes, short at its end, and a
// seek before its start fails.
TEST_F(archive_fixture, members_keep_their_own_positions) {
  for (bool map_first : {false, true}) {
    kest *archive =
        open(std::string("!<arch>\n") + member("a.o/", "first member") + member("b.o/", "second"));
    ASSERT_NE(archive, nullptr);
    if (map_first) ASSERT_NE(kest_view(archive, 0, 8), nullptr);
    kest *a = kest_open_next_member(archive, nullptr);
    ASSERT_NE(a, nullptr);
    kest *b = kest_open_next_member(archive, a);
    ASSERT_NE(b, nullptr);
    char buffer[16] = {};
    ASSERT_EQ(kest_seek(a, 0, SEEK_SET), 0);
    ASSERT_EQ(kest_read(buffer, 5, a), 5);
    EXPECT_EQ(std::string(buffer, 5), "first");
    ASSERT_EQ(kest_seek(b, 3, SEEK_SET), 0);
    ASSERT_EQ(kest_read(buffer, 3, b), 3);
    EXPECT_EQ(std::string(buffer, 3), "ond");
    ASSERT_EQ(kest_seek(archive, 0, SEEK_SET), 0);
    ASSERT_EQ(kest_read(buffer, 8, archive), 8);
    EXPECT_EQ(std::string(buffer, 8), "!<arch>\n");
    EXPECT_EQ(kest_tell(a), 5);
    ASSERT_EQ(kest_seek(a, 1, SEEK_CUR), 0);
    ASSERT_EQ(kest_read(buffer, 16, a), 6);
    EXPECT_EQ(std::string(buffer, 6), "member");
    EXPECT_EQ(kest_tell(a), 12);
    EXPECT_EQ(kest_tell(b), 6);
    EXPECT_EQ(kest_read(buffer, 4, b), 0);
    EXPECT_EQ(kest_seek(b, -1, SEEK_SET), -1);
    ASSERT_EQ(kest_seek(b, 0, SEEK_SET), 0);
    ASSERT_EQ(kest_read(buffer, 6, b), 6);
    EXPECT_EQ(std::string(buffer, 6), "second");
    EXPECT_EQ(kest_file_size(archive), int64_t(8 + 60 + 12 + 60 + 6)) << map_first;
  }
}

struct plain_name_case {
  std::string field;
  const char *name;
};

// Besides the terminators, the cases cover the length limit: "sixteen_chars_ab" fills the whole
// 16-byte field and is cut to the 15 characters the target allows.
TEST_F(archive_fixture, plain_names_end_at_nul_slash_or_blank) {
  const plain_name_case cases[] = {
      {"x.o/", "x.o"},
      {"with blank", "with"},
      {std::string("nul\0x/", 6), "nul"},
      {"/123", ""}, // no long-name table: an empty name ended by '/'
      {"sixteen_chars_ab", "sixteen_chars_a"},
  };
  for (const plain_name_case &c : cases) {
    kest *archive = open(std::string("!<arch>\n") + member(c.field, "zz"));
    ASSERT_NE(archive, nullptr) << c.name;
    kest *m = kest_open_next_member(archive, nullptr);
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_STREQ(m->file_name, c.name);
  }
}

// Builds the index body as a big-endian count, then the positions, then the NUL-terminated names
// in the same order. Name i belongs to position i, so the two loops must run over the entries
// alike.
std::string sysv_index(const std::vector<std::pair<std::string, uint32_t>> &e) {
  std::string body = be32(uint32_t(e.size()));
  for (auto &[name, position] : e)
    body += be32(position);
  for (auto &[name, position] : e)
    body += name + '\0';
  return member("/", body);
}

TEST_F(archive_fixture, system_v_index_and_second_index_member) {
  // The index's size does not depend on the positions it holds.
  std::string second = member("/ SYM64/", "skip");
  // Index positions are offsets of member headers from the start of the file. The index body is 4
  // + 3 * 4 + 3 * 4 = 28 bytes, so the index takes 88; the second one takes 64, which puts one.o
  // at 8 + 88 + 64 = 160.
  uint32_t one =
      uint32_t(8 + sysv_index({{"foo", 0}, {"bar", 0}, {"baz", 0}}).size() + second.size());
  // one.o takes a 60-byte header and 2 bytes of contents, so two.o's header is at 160 + 62 = 222.
  uint32_t two = one + 62;
  std::string bytes = "!<arch>\n" + sysv_index({{"foo", one}, {"bar", two}, {"baz", one}}) +
                      second + member("one.o/", "11") + member("two.o/", "22");
  kest *archive = open(bytes);
  ASSERT_NE(archive, nullptr);
  ASSERT_TRUE(archive->has_index);
  archive_data *data = kest_archive_data(archive);
  ASSERT_EQ(data->index_count, 3u);
  EXPECT_STREQ(data->index_entries[1].name, "bar");
  EXPECT_EQ(data->index_entries[1].position, two);
  // Both index members are skipped: iteration starts at the first ordinary member, which is why
  // neither shows up in the names below.
  EXPECT_EQ(data->first_member_pos, one);
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"one.o", "two.o"}));
  // The same member twice through the index is one handle.
  kest *foo = kest_member_at_index(archive, 0);
  ASSERT_NE(foo, nullptr);
  // Entries 0 and 2 hold the same position, so the member cache must return the same handle.
  // Iterating from the start has to reach that handle as well.
  EXPECT_EQ(kest_member_at_index(archive, 2), foo);
  EXPECT_EQ(kest_open_next_member(archive, nullptr), foo);
  EXPECT_STREQ(kest_member_at_index(archive, 1)->file_name, "two.o");
  // Valid entry numbers are 0 to 2, so 3 is the first one out of range.
  EXPECT_EQ(kest_member_at_index(archive, 3), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);

  std::vector<std::string> walked;
  const archive_index_entry *entry;
  // The walk begins at -1, passes back the number it last received, and stops at the first
  // negative result.
  for (int64_t i = kest_archive_next_index_entry(archive, -1, &entry); i >= 0;
       i = kest_archive_next_index_entry(archive, i, &entry))
    walked.push_back(entry->name);
  EXPECT_EQ(walked, (std::vector<std::string>{"foo", "bar", "baz"}));
}

TEST_F(archive_fixture, bsd_index_in_target_byte_order) {
  // Entries (name offset, member header position), then the string area.
  std::string strings = std::string("alpha\0beta\0", 11);
  // The zero positions are placeholders, since this body is built to measure the index. It holds
  // the byte length of the entry table (2 entries * 8 = 16), the entries, the length of the
  // strings, and the strings. "beta" is at offset 6, after "alpha" and its NUL.
  std::string body =
      le32(16) + le32(0) + le32(0) + le32(6) + le32(0) + le32(uint32_t(strings.size())) + strings;
  std::string index = member("__.SYMDEF", body);
  // The body is 4 + 16 + 4 + 11 = 35 bytes, padded to 36, so m.o's header is at 8 + 60 + 36 = 104.
  uint32_t first = uint32_t(8 + index.size());
  body = le32(16) + le32(0) + le32(first) + le32(6) + le32(first) + le32(uint32_t(strings.size())) +
         strings;
  // Both spellings fit the fixed-width name field, so the index keeps its size and the same
  // positions serve for both.
  for (const char *name : {"__.SYMDEF", "__.SYMDEF/"}) {
    kest *archive = open("!<arch>\n" + member(name, body) + member("m.o/", "mm"));
    ASSERT_NE(archive, nullptr) << name;
    archive_data *data = kest_archive_data(archive);
    ASSERT_EQ(data->index_count, 2u);
    EXPECT_STREQ(data->index_entries[1].name, "beta");
    kest *m = kest_member_at_index(archive, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->file_name, "m.o");
  }
  // The BSD 4.4 spelling with its name after the header.
  std::string named =
      header("#1/20", 20 + body.size()) + std::string("__.SYMDEF SORTED\0\0\0\0", 20) + body;
  // The first version of `named` matters for its length alone; the positions in it still belong to
  // the previous layout. The body is then rebuilt with the new position, which leaves the length
  // unchanged.
  uint32_t shifted = uint32_t(8 + named.size());
  body = le32(16) + le32(0) + le32(shifted) + le32(6) + le32(shifted) +
         le32(uint32_t(strings.size())) + strings;
  // With "#1/20" the name takes the first 20 bytes of the contents, NUL padding included, so the
  // size field must cover it: 20 + 35 = 55.
  named = header("#1/20", 20 + body.size()) + std::string("__.SYMDEF SORTED\0\0\0\0", 20) + body;
  kest *archive = open("!<arch>\n" + named + member("m.o/", "mm"));
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(kest_archive_data(archive)->index_count, 2u);
  EXPECT_STREQ(kest_member_at_index(archive, 0)->file_name, "m.o");
}

TEST_F(archive_fixture, long_names_from_the_table_and_bsd_names) {
  // Members refer to these names by byte offset. The first name is 27 characters plus "/\n", so
  // the second starts at 29; that one takes 12 + 2, so the third starts at 43. The third ends with
  // a bare newline, and the backslash in the second is read as a slash.
  std::string table = "a_rather_long_member_name.o/\nback\\slash.o/\nplain\n";
  std::string bytes = "!<arch>\n" + member("//", table) + member("/0", "first") +
                      member("/29", "second") + member("/43", "third") + header("#1/24", 24 + 3) +
                      std::string("bsd_style_long_name.o\0\0\0", 24) + "xyz\n";
  kest *archive = open(bytes);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(member_names(archive),
            (std::vector<std::string>{"a_rather_long_member_name.o", "back/slash.o", "plain",
                                      "bsd_style_long_name.o"}));
  kest *m = kest_open_next_member(archive, nullptr);
  // Three steps from the first member lead to the fourth, the one whose name is stored after its
  // header.
  for (int i = 0; i < 3; i++)
    m = kest_open_next_member(archive, m);
  // The header records 27 bytes, but 24 of them are the name, so the member's own size is 3 and
  // its contents start after the name.
  EXPECT_EQ(kest_file_size(m), 3);
  EXPECT_EQ(contents(m), "xyz");
}

TEST_F(archive_fixture, an_archive_inside_an_archive_reads_its_own_members) {
  std::string inner = std::string("!<arch>\n") + member("x.o/", "hello") + member("y.o/", "world!");
  kest *outer = open(std::string("!<arch>\n") + member("pad/", "1") + member("inner.a/", inner));
  ASSERT_NE(outer, nullptr);
  // The inner call opens "pad" and the outer call opens the member after it, inner.a.
  kest *nested = kest_open_next_member(outer, kest_open_next_member(outer, nullptr));
  ASSERT_NE(nested, nullptr);
  // An opened member is not yet known to be an archive; its format is set by hand before
  // recognition, as open() does for files.
  nested->format = FORMAT_ARCHIVE;
  ASSERT_EQ(_kest_archive_recognize(nested), &test_target);
  kest *x = kest_open_next_member(nested, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(contents(x), "hello");
  kest *y = kest_open_next_member(nested, x);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(contents(y), "world!");
  // Origins count from the start of the outermost file, so the nested archive's own origin is part
  // of the sum. Within the inner archive the contents of y.o start at 8 + 60 + 6 + 60 = 134, the 6
  // being "hello" with its padding.
  EXPECT_EQ(y->origin, nested->origin + 8 + 60 + 6 + 60);
  // Closed on its own, the inner archive leaves the outer cache and takes
  // its members along; the outer archive opens it afresh.
  uint64_t position = kest_archive_data(outer)->first_member_pos + 60 + 2;
  // The nested handle is not in open_, so TearDown does not close it a second time. After this
  // call x and y must not be used either.
  EXPECT_TRUE(kest_close(nested));
  // The cache works by header position: "pad" takes 60 + 1 + 1 bytes, so inner.a's header is 62
  // bytes after the first member.
  kest *again = kest_archive_member_at_position(outer, position);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->file_name, "inner.a");
}

TEST_F(archive_fixture, member_status_from_the_header) {
  kest *archive = open(std::string("!<arch>\n") + member("s.o/", "12345"));
  ASSERT_NE(archive, nullptr);
  kest *m = kest_open_next_member(archive, nullptr);
  ASSERT_NE(m, nullptr);
  struct stat status;
  ASSERT_EQ(kest_stat_member(m, &status), 0);
  EXPECT_EQ(status.st_mtime, 1700000000);
  EXPECT_EQ(status.st_uid, 1000u);
  EXPECT_EQ(status.st_gid, 100u);
  // The mode field is octal text, so "100644" must be read in base 8, unlike the decimal date,
  // owner and group.
  EXPECT_EQ(status.st_mode, 0100644u);
  EXPECT_EQ(status.st_size, 5);
  // The archive itself was not opened as a member, so there is no member header to take a status
  // from.
  EXPECT_EQ(_kest_archive_stat_member(archive, &status), -1);
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
}

struct malformed_case {
  // Serves both as the trace label and as the stem of the archive's file name.
  const char *name;
  std::string bytes;
  bool opens;       // recognition succeeds, the fault shows when iterating
  kest_error error; // the error of the failing step
};

std::vector<malformed_case> malformed_cases() {
  std::string good = member("a.o/", "abcd");
  // Each entry is built around one fault. The unterminated index names, for example, come with
  // position 80, which is valid: 8 + 60 + 11 + 1 is where `good` starts. A bad index fails
  // recognition, because the index is read then, while a bad member header or name shows up when
  // that member is opened. Two entries expect KERR_WRONG_FORMAT: the BSD table that claims 64
  // bytes but has 4, and the 64-bit index.
  std::vector<malformed_case> cases = {
      {"header terminator", "!<arch>\n" + header("a.o/", 2, "xx") + "ab", true,
       KERR_MALFORMED_ARCHIVE},
      {"truncated member header", "!<arch>\n" + good + good.substr(0, 30), true,
       KERR_MALFORMED_ARCHIVE},
      {"member size past the end", "!<arch>\n" + header("a.o/", 500) + "ab", true,
       KERR_MALFORMED_ARCHIVE},
      {"index count past its member", "!<arch>\n" + member("/", be32(100)) + good, false,
       KERR_MALFORMED_ARCHIVE},
      {"index names not terminated", "!<arch>\n" + member("/", be32(1) + be32(80) + "abc") + good,
       false, KERR_MALFORMED_ARCHIVE},
      {"index shorter than its count", "!<arch>\n" + member("/", "ab") + good, false,
       KERR_MALFORMED_ARCHIVE},
      {"index position past the end",
       "!<arch>\n" + member("/", be32(1) + be32(9000) + std::string("s\0", 2)) + good, false,
       KERR_MALFORMED_ARCHIVE},
      {"index size past the end", "!<arch>\n" + header("/", 1000) + be32(1), false,
       KERR_MALFORMED_ARCHIVE},
      {"bsd name offset past the strings",
       "!<arch>\n" +
           member("__.SYMDEF", le32(8) + le32(99) + le32(8) + le32(2) + std::string("s\0", 2)) +
           good,
       false, KERR_MALFORMED_ARCHIVE},
      {"bsd string area past the member",
       "!<arch>\n" + member("__.SYMDEF", le32(8) + le32(0) + le32(8) + le32(50) + "s") + good,
       false, KERR_MALFORMED_ARCHIVE},
      {"bsd table past the member", "!<arch>\n" + member("__.SYMDEF", le32(64) + le32(0)) + good,
       false, KERR_WRONG_FORMAT},
      {"long name past the table", "!<arch>\n" + member("//", "x.o/\n") + member("/40", "ab"), true,
       KERR_MALFORMED_ARCHIVE},
      {"long name reference without digits",
       "!<arch>\n" + member("//", "x.o/\n") + member("/x", "ab"), true, KERR_MALFORMED_ARCHIVE},
      {"bsd name longer than the member", "!<arch>\n" + header("#1/40", 4) + "abcd", true,
       KERR_MALFORMED_ARCHIVE},
      {"64-bit index", "!<arch>\n" + member("/SYM64/", be32(0)) + good, false, KERR_WRONG_FORMAT},
  };
  return cases;
}

TEST_F(archive_fixture, malformed_archives_fail_cleanly) {
  for (const malformed_case &c : malformed_cases()) {
    SCOPED_TRACE(c.name);
    kest *archive = open(c.bytes, std::string(c.name) + ".a");
    if (!c.opens) {
      EXPECT_EQ(archive, nullptr);
      EXPECT_EQ(kest_get_error(), c.error);
      continue;
    }
    ASSERT_NE(archive, nullptr);
    kest *m = kest_open_next_member(archive, nullptr);
    // The step limit lets a walk that never ends on a broken archive fail the test instead of
    // hanging it.
    int steps = 0;
    while (m != nullptr && steps++ < 10)
      m = kest_open_next_member(archive, m);
    // The fault need not be in the first member: with the truncated header, a.o opens normally and
    // the step after it fails.
    EXPECT_EQ(kest_get_error(), c.error);
  }
}

TEST_F(archive_fixture, thin_member_paths_are_relative_to_the_archive) {
  write("lib/sub/x.o", "object bytes");
  write("abs.o", "absolute");
  // The path contains slashes of its own, so the table entry has to end at the "/\n" pair and not
  // at the first '/'.
  std::string absolute = (dir_ / "abs.o").string() + "/\n";
  std::string table = "sub/x.o/\n" + absolute;
  // In a thin archive the contents stay in the outside files, so the two member headers follow
  // each other directly; the name table is still stored inline. "sub/x.o/\n" takes 9 bytes, hence
  // the reference "/9".
  std::string bytes = "!<thin>\n" + member("//", table) + header("/0", 12) + header("/9", 8);
  kest *archive = open(bytes, "lib/t.a");
  ASSERT_NE(archive, nullptr);
  EXPECT_TRUE(archive->thin_archive);
  kest *x = kest_open_next_member(archive, nullptr);
  ASSERT_NE(x, nullptr);
  std::string expected = (dir_ / "lib/sub/x.o").string();
  EXPECT_EQ(std::string(x->file_name), expected);
  EXPECT_EQ(contents(x), "object bytes");
  kest *a = kest_open_next_member(archive, x);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(contents(a), "absolute");
  EXPECT_EQ(kest_open_next_member(archive, a), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_NO_MORE_MEMBERS);
}

TEST_F(archive_fixture, thin_member_of_a_missing_file_fails) {
  // The archive itself is well formed and opens; the failure comes when the member's file is
  // looked for.
  kest *archive = open("!<thin>\n" + member("//", "gone.o/\n") + header("/0", 4));
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(kest_open_next_member(archive, nullptr), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_SYSCALL);
}

} // namespace

namespace {

// The i386 ELF target with the archive operations, for writing archives of
// real objects.
const kest_target &elf_archive_target() {
  // Works on a copy, so the shared ELF target keeps its own slots. The copy is static because
  // handles store its address.
  static const kest_target target = [] {
    kest_target t = elf32_i386_vec;
    kest_archive_fill_slots(t);
    return t;
  }();
  return target;
}

// Opens `bytes` through caller-supplied reads or as an in-memory file, the
// two ways whose members have no stream of their own and must read through
// their archive's.
enum class archive_io { custom, memory };

struct custom_bytes {
  std::string bytes;
};

// The argument itself becomes the stream, so the read and stat callbacks receive the same
// custom_bytes pointer.
void *custom_open(kest *, void *argument) {
  return argument;
}

int64_t custom_pread(kest *, void *stream, void *buffer, int64_t count, int64_t position) {
  const std::string &bytes = static_cast<custom_bytes *>(stream)->bytes;
  // The sign is tested first, because a negative position converted to unsigned would look like a
  // huge one. Reads at or past the end return 0, and others are cut short: 12 bytes asked at
  // position 6 of 8 give 2.
  if (position < 0 || uint64_t(position) >= bytes.size()) return 0;
  int64_t n = std::min<int64_t>(count, int64_t(bytes.size()) - position);
  memcpy(buffer, bytes.data() + position, size_t(n));
  return n;
}

int custom_stat(kest *, void *stream, struct stat *status) {
  status->st_size = off_t(static_cast<custom_bytes *>(stream)->bytes.size());
  return 0;
}

kest *open_without_stream(archive_io how, const std::string &bytes, const char *name,
                          std::deque<custom_bytes> &sources) {
  if (how == archive_io::custom) {
    // The handle keeps a pointer to this element, so `sources` has to outlive all reads through
    // it. A deque leaves earlier elements in place when the next one is added.
    sources.push_back({bytes});
    return kest_open_read_custom(name, nullptr, custom_open, &sources.back(), custom_pread, nullptr,
                                 custom_stat);
  }
  kest template_handle{};
  template_handle.target = &memory_file_target();
  kest *handle = kest_create(name, &template_handle);
  // The new handle must be made writable before the bytes go in, and it is turned round for
  // reading afterwards. A short write counts as a failure.
  if (handle == nullptr || !kest_make_writable(handle) ||
      kest_write(bytes.data(), int64_t(bytes.size()), handle) != int64_t(bytes.size()))
    return nullptr;
  kest_make_readable(handle); // not an object; the handle is readable all the same
  return handle->direction == DIR_READ ? handle : nullptr;
}

TEST_F(archive_fixture, members_without_a_stream_read_through_their_archive) {
  std::string inner = std::string("!<arch>\n") + member("x.o/", "hello") + member("y.o/", "world!");
  std::string bytes = std::string("!<arch>\n") + member("a.o/", "abc") + member("b.o/", "defgh") +
                      member("inner.a/", inner);
  // Declared outside the loop because the archive of the first round stays open while the second
  // one runs.
  std::deque<custom_bytes> sources;
  for (archive_io how : {archive_io::custom, archive_io::memory}) {
    SCOPED_TRACE(how == archive_io::custom ? "custom" : "memory");
    kest *archive = open_without_stream(how, bytes, "t.a", sources);
    ASSERT_NE(archive, nullptr);
    open_.push_back(archive);
    archive->target = &test_target;
    archive->format = FORMAT_ARCHIVE;
    ASSERT_EQ(_kest_archive_recognize(archive), &test_target);
    kest *a = kest_open_next_member(archive, nullptr);
    ASSERT_NE(a, nullptr);
    kest *b = kest_open_next_member(archive, a);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(contents(a), "abc");
    EXPECT_EQ(contents(b), "defgh");
    // Members share the archive's stream: reading one in between must not
    // move the other.
    char buffer[16] = {};
    // Both positions are set before either member is read, so b's read has to use b's own
    // position. From offset 3 of "defgh" two bytes remain, whatever the count asked for.
    ASSERT_EQ(kest_seek(a, 1, SEEK_SET), 0);
    ASSERT_EQ(kest_seek(b, 3, SEEK_SET), 0);
    EXPECT_EQ(kest_read(buffer, 12, b), 2);
    EXPECT_EQ(std::string(buffer, 2), "gh");
    ASSERT_EQ(kest_seek(a, 1, SEEK_SET), 0);
    EXPECT_EQ(kest_read(buffer, 12, a), 2);
    EXPECT_EQ(std::string(buffer, 2), "bc");
    // Positions are relative to the member and advance by the bytes actually read, not the 12
    // requested: 1 + 2 = 3, which is the end, so the next read returns 0.
    EXPECT_EQ(kest_tell(a), 3);
    EXPECT_EQ(kest_read(buffer, 1, a), 0);
    struct stat status;
    ASSERT_EQ(kest_stat_member(b, &status), 0);
    EXPECT_EQ(status.st_size, 5);
    // A nested archive reads through the same stream at its own origin.
    kest *nested = kest_open_next_member(archive, b);
    ASSERT_NE(nested, nullptr);
    nested->format = FORMAT_ARCHIVE;
    ASSERT_EQ(_kest_archive_recognize(nested), &test_target);
    kest *x = kest_open_next_member(nested, nullptr);
    ASSERT_NE(x, nullptr);
    kest *y = kest_open_next_member(nested, x);
    ASSERT_NE(y, nullptr);
    // Read in the opposite order to opening, so the result cannot depend on where the shared
    // stream was left.
    EXPECT_EQ(contents(y), "world!");
    EXPECT_EQ(contents(x), "hello");
    // Having walked the nested archive, the outer walk still continues from its handle and finds
    // nothing after it.
    EXPECT_EQ(kest_open_next_member(archive, nested), nullptr);
    EXPECT_EQ(kest_get_error(), KERR_NO_MORE_MEMBERS);
  }
}

// The ELF reader on members of such archives: each member is recognised
// and its symbols are read from its own bytes, not from the archive's start.
TEST_F(archive_fixture, objects_in_archives_without_a_stream) {
  // Needs the 32-bit C startup objects installed under /usr/lib32; the test fails, rather than
  // skips, when they cannot be read.
  std::string start = file_bytes("/usr/lib32/crt1.o");
  std::string init = file_bytes("/usr/lib32/crti.o");
  ASSERT_FALSE(start.empty());
  ASSERT_FALSE(init.empty());
  std::string bytes = std::string("!<arch>\n") + member("crt1.o/", start) + member("crti.o/", init);
  std::deque<custom_bytes> sources;
  for (archive_io how : {archive_io::custom, archive_io::memory}) {
    SCOPED_TRACE(how == archive_io::custom ? "custom" : "memory");
    kest *archive = open_without_stream(how, bytes, "elf.a", sources);
    ASSERT_NE(archive, nullptr);
    open_.push_back(archive);
    // Unlike the other tests this one forces no target: the format check has to find one for the
    // archive, and then one for the objects in it.
    ASSERT_TRUE(kest_check_format(archive, FORMAT_ARCHIVE)) << kest_error_message(kest_get_error());
    std::vector<std::string> defined;
    for (kest *m = kest_open_next_member(archive, nullptr); m != nullptr;
         m = kest_open_next_member(archive, m)) {
      ASSERT_TRUE(kest_check_format(m, FORMAT_OBJECT)) << m->file_name;
      EXPECT_STREQ(m->target->name, "elf32-i386");
      int64_t bound = m->target->symtab_size_bound(m);
      ASSERT_GT(bound, 0);
      // The bound is in bytes, so it is divided by the pointer size; the extra slot covers a
      // remainder. A bound of 40 with 8-byte pointers gives 6 slots.
      std::vector<kest_symbol *> symbols(size_t(bound) / sizeof(kest_symbol *) + 1);
      int64_t count = m->target->read_symbols(m, symbols.data());
      ASSERT_GT(count, 0);
      // Undefined symbols are left out, because an object that merely refers to _start or _init
      // would otherwise satisfy the checks below.
      for (int64_t i = 0; i < count; i++)
        if ((symbols[size_t(i)]->flags & SYM_GLOBAL) &&
            !kest_is_und_section(symbols[size_t(i)]->section))
          defined.push_back(symbols[size_t(i)]->name);
    }
    // The two names come from different members, so both objects must have been read from their
    // own bytes.
    EXPECT_NE(std::find(defined.begin(), defined.end(), "_start"), defined.end());
    EXPECT_NE(std::find(defined.begin(), defined.end(), "_init"), defined.end());
  }
}

TEST_F(archive_fixture, written_archives_read_back) {
  std::string start = file_bytes("/usr/lib32/crt1.o");
  std::string init = file_bytes("/usr/lib32/crti.o");
  ASSERT_FALSE(start.empty());
  ASSERT_FALSE(init.empty());
  // A non-object first, so that reading back needs no object target; its
  // odd size needs a padding byte.
  const std::string inputs[] = {write("notes.txt", "odd!!"), write("dir/crt1.o", start),
                                write("a_member_name_longer_than_fifteen.o", init)};
  std::vector<kest *> members;
  for (const std::string &path : inputs) {
    kest *m = kest_open_read(path.c_str(), nullptr);
    ASSERT_NE(m, nullptr);
    open_.push_back(m);
    // The writer takes its input as a list linked through next_member, starting at the head set
    // below. The order here is the order of the members in the file.
    if (!members.empty()) members.back()->next_member = m;
    members.push_back(m);
  }
  // The empty file is written to obtain a path in the test directory, and the archive then
  // replaces it.
  const std::string &out_path = write("out.a", "");
  kest *out = kest_open_write(out_path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  out->target = &elf_archive_target();
  ASSERT_TRUE(kest_set_format(out, FORMAT_ARCHIVE));
  out->has_index = 1;
  out->file_flags |= FILE_DETERMINISTIC;
  kest_set_archive_head(out, members[0]);
  // Closing is what writes the archive, so the format, flags and member list must be set before it
  // and the input handles must still be open. `out` is not in open_, since it is closed here.
  ASSERT_TRUE(kest_close(out)) << kest_error_message(kest_get_error());
  members[2]->next_member = nullptr;

  // The copy is opened with the test target, which knows no object format, so the names, contents
  // and index are checked through the archive code alone.
  kest *archive = open(file_bytes(out_path), "copy.a");
  ASSERT_NE(archive, nullptr);
  // Directories are dropped from the stored names: "dir/crt1.o" comes back as "crt1.o". The last
  // name is longer than the 15-character limit and has to survive in full.
  EXPECT_EQ(
      member_names(archive),
      (std::vector<std::string>{"notes.txt", "crt1.o", "a_member_name_longer_than_fifteen.o"}));
  kest *notes = kest_open_next_member(archive, nullptr);
  kest *crt1 = kest_open_next_member(archive, notes);
  kest *crti = kest_open_next_member(archive, crt1);
  EXPECT_EQ(contents(notes), "odd!!");
  EXPECT_EQ(contents(crt1), start);
  EXPECT_EQ(contents(crti), init);

  // The index lists crt1.o's defined globals at its header, and nothing of
  // the non-object.
  ASSERT_TRUE(archive->has_index);
  archive_data *data = kest_archive_data(archive);
  bool found_start = false;
  for (uint32_t i = 0; i < data->index_count; i++) {
    kest *m = kest_member_at_index(archive, i);
    // Comparing handles is enough, because the member cache returns the same handle for the same
    // position.
    EXPECT_NE(m, notes);
    if (strcmp(data->index_entries[i].name, "_start") == 0) {
      found_start = true;
      EXPECT_EQ(m, crt1);
    }
  }
  EXPECT_TRUE(found_start);

  struct stat status;
  ASSERT_EQ(kest_stat_member(crt1, &status), 0);
  // FILE_DETERMINISTIC replaces the date, owner and mode of the inputs with fixed values, so equal
  // inputs give equal archives; the size must remain the real one.
  EXPECT_EQ(status.st_mtime, 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode, 0644u);
  EXPECT_EQ(uint64_t(status.st_size), start.size());
}

TEST_F(archive_fixture, written_thin_archives_name_paths_from_their_directory) {
  const std::string &object = write("objects/x.o", "contents");
  kest *m = kest_open_read(object.c_str(), nullptr);
  ASSERT_NE(m, nullptr);
  open_.push_back(m);
  const std::string &out_path = write("lib/thin.a", "");
  kest *out = kest_open_write(out_path.c_str(), nullptr);
  ASSERT_NE(out, nullptr);
  // The plain test target will do here, as no index is requested and so no symbols have to be read
  // from the member.
  out->target = &test_target;
  ASSERT_TRUE(kest_set_format(out, FORMAT_ARCHIVE));
  out->thin_archive = 1;
  kest_set_archive_head(out, m);
  ASSERT_TRUE(kest_close(out));
  std::string bytes = file_bytes(out_path);
  EXPECT_EQ(bytes.substr(0, 8), "!<thin>\n");
  // The stored path leads from the archive's directory to the object: from lib/ one level up, then
  // into objects/.
  EXPECT_NE(bytes.find("../objects/x.o/\n"), std::string::npos);

  // The copy must also be in lib/, because "../objects/x.o" is resolved against the directory of
  // the archive being read.
  kest *archive = open(bytes, "lib/thin-copy.a");
  ASSERT_NE(archive, nullptr);
  kest *x = kest_open_next_member(archive, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(contents(x), "contents");
}

} // namespace
