// A new output file is assembled in an image of the file (a mapping of it,
// or memory) that is complete on close, flush or map.  Whatever the order of writes, seeks and
// reads, the handle and the finished file must look as if every write had gone straight to the
// file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kest/kest.h"
#include "support/replace.h"

namespace {

class KestOutputImage : public testing::Test {
protected:
  void SetUp() override {
    char path[] = "/tmp/kest_image_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir = path;
    out_path = dir + "/out";
  }
  void TearDown() override {
    kest_cache_close_all();
    std::system(("rm -rf " + dir).c_str());
  }

  std::string file_bytes() { return file_bytes(out_path); }

  static std::string file_bytes(const std::string &path) {
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
  }

  static bool put_at(kest *handle, int64_t position, const std::string &bytes) {
    return kest_seek(handle, position, SEEK_SET) == 0 &&
           kest_write(bytes.data(), int64_t(bytes.size()), handle) == int64_t(bytes.size());
  }

  static std::string read_at(kest *handle, int64_t position, int64_t count) {
    std::string bytes(size_t(count), '\0');
    if (kest_seek(handle, position, SEEK_SET) != 0) return "<seek failed>";
    int64_t got = kest_read(bytes.data(), count, handle);
    if (got < 0) return "<read failed>";
    bytes.resize(size_t(got));
    return bytes;
  }

  std::string dir, out_path;
};

// Out-of-order pieces, overwrites and a gap; the handle reads back what was
// written (the gap as zeros, nothing past the end) and reports the size.
TEST_F(KestOutputImage, ScatteredWritesReadBackAndReachTheFile) {
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(put_at(output, 12, "tail"));
  ASSERT_TRUE(put_at(output, 0, "head"));
  ASSERT_TRUE(put_at(output, 2, "AD"));
  EXPECT_EQ(kest_tell(output), 4);
  ASSERT_EQ(kest_seek(output, 2, SEEK_CUR), 0);
  ASSERT_EQ(kest_write("mid", 3, output), 3);
  EXPECT_EQ(kest_tell(output), 9);

  std::string expected("heAD\0\0mid\0\0\0tail", 16);
  EXPECT_EQ(read_at(output, 0, 16), expected);
  EXPECT_EQ(read_at(output, 14, 10), "il"); // short at the end
  EXPECT_EQ(read_at(output, 40, 4), "");
  EXPECT_EQ(kest_size(output), 16);
  EXPECT_EQ(kest_seek(output, -1, SEEK_SET), -1);

  // A zero-length write past the end does not lengthen the file.
  ASSERT_EQ(kest_seek(output, 100, SEEK_SET), 0);
  EXPECT_EQ(kest_write("", 0, output), 0);
  EXPECT_EQ(kest_size(output), 16);

  EXPECT_TRUE(kest_close_all_done(output));
  EXPECT_EQ(file_bytes(), expected);
}

// A flush brings the file up to date; later writes still arrive.
TEST_F(KestOutputImage, FlushWritesTheFileAndWritingGoesOn) {
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(put_at(output, 0, "first"));
  // The file is written under a temporary name until it is closed.
  std::string temporary = replacement_temporary(output->replacement_slot);
  EXPECT_EQ(file_bytes(), "<missing>");
  ASSERT_EQ(kest_flush(output), 0);
  EXPECT_EQ(file_bytes(temporary), "first");
  EXPECT_EQ(file_bytes(), "<missing>");
  ASSERT_TRUE(put_at(output, 0, "F"));
  ASSERT_TRUE(put_at(output, 5, "+second"));
  EXPECT_TRUE(kest_close_all_done(output));
  EXPECT_EQ(file_bytes(), "First+second");
}

// A mapping of the output sees what was written, and writes made after it
// still end up in the file.
TEST_F(KestOutputImage, MappingSeesEarlierWrites) {
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(put_at(output, 0, "mapped bytes"));
  ASSERT_TRUE(put_at(output, 3, "P"));
  void *view = kest_map(output, nullptr, 12, PROT_READ, MAP_SHARED, 0);
  ASSERT_NE(view, MAP_FAILED);
  EXPECT_EQ(std::string(static_cast<const char *>(view), 12), "mapPed bytes");
  munmap(view, 12);
  EXPECT_EQ(kest_tell(output), 4);
  ASSERT_EQ(kest_write("X", 1, output), 1);
  ASSERT_TRUE(put_at(output, 12, "!"));
  EXPECT_EQ(read_at(output, 0, 13), "mapPXd bytes!");
  EXPECT_TRUE(kest_close_all_done(output));
  EXPECT_EQ(file_bytes(), "mapPXd bytes!");
}

// A write far past the start is not held in memory: the file takes over,
// keeping what was written before, and the gap stays a hole of zeros.
TEST_F(KestOutputImage, FarWriteFallsBackToTheFile) {
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(put_at(output, 0, "start"));
  const int64_t far = int64_t(300) << 20;
  ASSERT_TRUE(put_at(output, far, "end"));
  EXPECT_EQ(read_at(output, 0, 5), "start");
  EXPECT_EQ(read_at(output, far - 2, 5), std::string("\0\0end", 5));
  ASSERT_TRUE(put_at(output, 1, "T"));
  EXPECT_TRUE(kest_close_all_done(output));

  struct stat status;
  ASSERT_EQ(stat(out_path.c_str(), &status), 0);
  EXPECT_EQ(status.st_size, far + 3);
  int fd = open(out_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char head[5], tail[3];
  EXPECT_EQ(pread(fd, head, 5, 0), 5);
  EXPECT_EQ(pread(fd, tail, 3, far), 3);
  close(fd);
  EXPECT_EQ(std::string(head, 5), "sTart");
  EXPECT_EQ(std::string(tail, 3), "end");
}

// An output that outgrows its image several times, flushed halfway: the
// file ends exactly at the last byte written, every piece in its place, and
// the size seen through the handle never counts room kept for growth.
TEST_F(KestOutputImage, GrowingOutputKeepsEveryPieceAndItsLength) {
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  std::string expected;
  for (int i = 0; i < 40; i++) {
    std::string piece(100000 + i, char('a' + i % 26));
    if (i == 7) {
      ASSERT_EQ(kest_flush(output), 0);
      EXPECT_EQ(kest_size(output), int64_t(expected.size()));
    }
    ASSERT_TRUE(put_at(output, int64_t(expected.size()), piece));
    expected += piece;
    EXPECT_EQ(kest_size(output), int64_t(expected.size()));
  }
  ASSERT_TRUE(put_at(output, 5, "middle"));
  expected.replace(5, 6, "middle");
  EXPECT_EQ(read_at(output, 0, 12), expected.substr(0, 12));
  EXPECT_TRUE(kest_close_all_done(output));
  EXPECT_EQ(file_bytes(), expected);
}

} // namespace
