// Giving back the pages of an input's mapping once its contents are
// written: the pages leave the process's resident set (but for the kept
// range and, in an archive, the pages shared with other members), and every
// byte still reads the same afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "kest/kest.h"
#include "tests/unit/test_support.h"

namespace {

const uint64_t PAGE = uint64_t(sysconf(_SC_PAGESIZE));

// Whether the page holding `address` is mapped in this process, from the
// present bit of /proc/self/pagemap (readable without privileges).
bool resident(const uint8_t *address) {
  int fd = open("/proc/self/pagemap", O_RDONLY);
  if (fd < 0) return true;
  uint64_t entry = 0;
  off_t at = off_t(reinterpret_cast<uintptr_t>(address) / PAGE * sizeof entry);
  ssize_t got = pread(fd, &entry, sizeof entry, at);
  close(fd);
  return got != sizeof entry || (entry >> 63) != 0;
}

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++)
    bytes[i] = char('a' + (i * 7 + i / 4096) % 26);
  return bytes;
}

class KestReleasePages : public testing::Test {
protected:
  void SetUp() override {
    dir = make_temp_dir("kest_release_");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    kest_cache_close_all();
    remove_tree(dir);
  }
  std::string dir;
};

TEST_F(KestReleasePages, WholeFileKeepsOnlyTheKeptPages) {
  const size_t size = 16 * PAGE + 100;
  std::string bytes = pattern(size);
  std::string path = dir + "/in.o";
  ASSERT_TRUE(write_file(path, bytes));
  kest *input = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(input, nullptr);
  const uint8_t *view = kest_view(input, 0, size);
  ASSERT_NE(view, nullptr);
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < size; i += PAGE)
    sum = sum + view[i];
  for (size_t i = 0; i < size; i += PAGE)
    ASSERT_TRUE(resident(view + i)) << i / PAGE;

  // Keep bytes straddling pages 9 and 10.
  _kest_release_input_pages(input, 10 * PAGE - 5, 10 * PAGE + 5);
  for (size_t page = 0; page * PAGE < size; page++)
    EXPECT_EQ(resident(view + page * PAGE), page == 9 || page == 10) << page;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), size), bytes);

  // Nothing kept: every page goes.
  _kest_release_input_pages(input, 0, 0);
  for (size_t page = 0; page * PAGE < size; page++)
    EXPECT_FALSE(resident(view + page * PAGE)) << page;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), size), bytes);
  EXPECT_TRUE(kest_close(input));
}

TEST_F(KestReleasePages, ArchiveMemberGivesBackOnlyItsOwnPages) {
  const size_t size = 12 * PAGE;
  std::string bytes = pattern(size);
  std::string path = dir + "/lib.a";
  ASSERT_TRUE(write_file(path, bytes));
  kest *archive = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  archive->format = FORMAT_ARCHIVE;
  kest *member = kest_new_member_handle(archive);
  ASSERT_NE(member, nullptr);
  int header_data = 0;
  member->member_data = &header_data;
  member->file_name = "m.o";
  // From the middle of page 2 to the middle of page 8: pages 3 to 7 are its
  // own, 2 and 8 are shared with its neighbours.
  member->origin = 2 * PAGE + 100;
  member->member_size = 6 * PAGE;
  const uint8_t *whole = kest_view(archive, 0, size);
  ASSERT_NE(whole, nullptr);
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < size; i += PAGE)
    sum = sum + whole[i];

  // Keep a range of the member inside page 5.
  _kest_release_input_pages(member, 3 * PAGE, 3 * PAGE + 10);
  for (size_t page = 0; page * PAGE < size; page++) {
    bool own = page >= 3 && page <= 7;
    EXPECT_EQ(resident(whole + page * PAGE), !own || page == 5) << page;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(whole), size), bytes);
  EXPECT_TRUE(kest_close(member));
  EXPECT_TRUE(kest_close(archive));
}

// A handle that is not a read-only mapping of a file keeps its bytes.
TEST_F(KestReleasePages, MemoryInputIsLeftAlone) {
  std::string bytes = pattern(4 * PAGE);
  auto *buffer = static_cast<uint8_t *>(std::malloc(bytes.size()));
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer, bytes.data(), bytes.size());
  kest *input = kest_open_read_memory("mem.o", nullptr, buffer, uint32_t(bytes.size()));
  ASSERT_NE(input, nullptr);
  _kest_release_input_pages(input, 0, 0);
  EXPECT_TRUE(resident(buffer + PAGE));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(buffer), bytes.size()), bytes);
  EXPECT_TRUE(kest_close(input));
}

} // namespace
