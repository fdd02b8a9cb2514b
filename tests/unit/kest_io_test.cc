// Byte I/O of the object layer: the open-file cache, in-memory files,
// archive-member windows, whole-file views and caller-supplied I/O.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kest/kest.h"
#include "support/paths.h"
#include "support/replace.h"
#include "tests/unit/test_support.h"

namespace {

class KestIo : public testing::Test {
protected:
  void SetUp() override {
    dir = make_temp_dir("kest_io_");
    ASSERT_FALSE(dir.empty());
    // The cases count open files: start from none, whatever ran before.
    ASSERT_TRUE(kest_cache_close_all());
  }
  void TearDown() override {
    kest_cache_close_all();
    remove_tree(dir);
  }

  std::string path_of(const std::string &name) { return dir + "/" + name; }

  std::string write_file(const std::string &name, const std::string &bytes) {
    std::string path = path_of(name);
    EXPECT_TRUE(::write_file(path, bytes)) << path;
    return path;
  }

  std::string read_file(const std::string &name) {
    std::string bytes;
    FILE *f = std::fopen(path_of(name).c_str(), "rb");
    if (!f) return "<missing>";
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes.append(buffer, n);
    std::fclose(f);
    return bytes;
  }

  std::string read_at(kest *handle, int64_t position, int64_t count) {
    std::string bytes(size_t(count), '\0');
    if (kest_seek(handle, position, SEEK_SET) != 0) return "<seek failed>";
    int64_t got = kest_read(bytes.data(), count, handle);
    if (got < 0) return "<read failed>";
    bytes.resize(size_t(got));
    return bytes;
  }

  std::string dir;
};

// Twelve inputs, more than the cache keeps open: each still reads its own
// bytes, a closed one is reopened where it was left, and the count of open
// files never passes the limit.  The names given are temporaries: a
// reopen by name must use the handle's own copy.
TEST_F(KestIo, MoreInputsThanTheCacheHolds) {
  constexpr int count = 12;
  std::vector<kest *> inputs;
  for (int i = 0; i < count; i++) {
    std::string name = "in" + std::to_string(i);
    std::string path = write_file(name, "file" + std::to_string(i) + "-contents");
    kest *handle = kest_open_read(path.c_str(), nullptr);
    ASSERT_NE(handle, nullptr);
    EXPECT_LE(_kest_cache_open_count(), KEST_CACHE_LIMIT);
    EXPECT_EQ(read_at(handle, 0, 5), "file" + std::to_string(i).substr(0, 1));
    inputs.push_back(handle);
  }
  EXPECT_EQ(_kest_cache_open_count(), KEST_CACHE_LIMIT);
  // The first inputs were closed behind their owners' backs.
  EXPECT_EQ(inputs[0]->stream, nullptr);
  EXPECT_EQ(inputs[1]->stream, nullptr);
  // Reading on without a seek continues at the remembered position.
  char rest[4];
  ASSERT_EQ(kest_read(rest, 4, inputs[0]), 4);
  EXPECT_EQ(std::string(rest, 4), "-con");
  EXPECT_EQ(kest_tell(inputs[0]), 9);
  EXPECT_NE(inputs[0]->stream, nullptr);
  EXPECT_LE(_kest_cache_open_count(), KEST_CACHE_LIMIT);
  for (int i = count - 1; i >= 0; i--)
    EXPECT_EQ(read_at(inputs[size_t(i)], 6, 3), i < 10 ? "con" : "-co") << i;
  EXPECT_EQ(std::string(inputs[0]->file_name), path_of("in0"));
  for (kest *handle : inputs)
    EXPECT_TRUE(kest_close(handle));
  EXPECT_EQ(_kest_cache_open_count(), 0u);
}

// The output handle stays open however many inputs come after it, and its
// data survives.
TEST_F(KestIo, OutputIsNeverClosedByTheCache) {
  std::string out_path = path_of("out");
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(kest_write("head-", 5, output), 5);
  FILE *stream = static_cast<FILE *>(output->stream);
  std::vector<std::string> names;
  std::vector<kest *> inputs;
  for (int i = 0; i < 14; i++) {
    names.push_back(write_file("in" + std::to_string(i), "x"));
    inputs.push_back(kest_open_read(names.back().c_str(), nullptr));
    ASSERT_NE(inputs.back(), nullptr);
    EXPECT_EQ(read_at(inputs.back(), 0, 1), "x");
  }
  EXPECT_EQ(output->stream, stream);
  ASSERT_EQ(kest_write("tail", 4, output), 4);
  for (kest *handle : inputs)
    kest_close(handle);
  EXPECT_TRUE(kest_close_all_done(output));
  EXPECT_EQ(read_file("out"), "head-tail");
}

// An output reopened after an explicit close uses update mode, so what was
// written stays; if the file cannot be reopened that way the write fails
// instead of recreating the file.
TEST_F(KestIo, ReopenedOutputKeepsEarlierData) {
  std::string out_path = path_of("out");
  kest *output = kest_open_write(out_path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  ASSERT_EQ(kest_write("first", 5, output), 5);
  ASSERT_TRUE(kest_cache_close_all());
  EXPECT_EQ(output->stream, nullptr);
  ASSERT_EQ(kest_write("+second", 7, output), 7);
  ASSERT_TRUE(kest_cache_close_all());
  std::string temporary = replacement_temporary(output->replacement_slot);
  EXPECT_EQ(read_file(last_path_component(temporary.c_str())), "first+second");
  EXPECT_EQ(read_file("out"), "<missing>");

  // The file vanished while closed: reopening fails and says so.
  unlink(temporary.c_str());
  kest_set_program_name("prog");
  testing::internal::CaptureStderr();
  EXPECT_NE(kest_write("third", 5, output), 5);
  std::string message = testing::internal::GetCapturedStderr();
  EXPECT_EQ(message, "prog: reopening " + out_path + ": No such file or directory\n\n");
  EXPECT_EQ(kest_get_error(), KERR_SYSCALL);
  EXPECT_EQ(read_file("out"), "<missing>");
  kest_set_program_name(nullptr);
  kest_close_all_done(output);
}

// A new output is written beside its name and takes the name only when
// closed: until then an older file of that name is untouched, and a file
// that fails to close never replaces it.
TEST_F(KestIo, OutputReplacesItsNameOnlyWhenClosed) {
  write_file("full", "old contents");
  write_file("empty", "");
  std::string full = path_of("full"), empty = path_of("empty");
  kest *a = kest_open_write(full.c_str(), "binary");
  kest *b = kest_open_write(empty.c_str(), "binary");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(kest_write("new", 3, a), 3);
  EXPECT_EQ(read_file("full"), "old contents");
  std::string temporary = replacement_temporary(a->replacement_slot);
  EXPECT_EQ(temporary.rfind(full + ".vek", 0), 0u) << temporary;
  EXPECT_TRUE(kest_close_all_done(a));
  EXPECT_EQ(read_file("full"), "new");
  EXPECT_EQ(access(temporary.c_str(), F_OK), -1);
  EXPECT_TRUE(kest_close_all_done(b));
  EXPECT_EQ(read_file("empty"), "");

  // A symbolic link named as output is replaced itself; its target stays.
  write_file("target", "target contents");
  ASSERT_EQ(symlink("target", path_of("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", path_of("dangling").c_str()), 0);
  for (const char *name : {"link", "dangling"}) {
    kest *c = kest_open_write(path_of(name).c_str(), "binary");
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(kest_write("via link", 8, c), 8);
    EXPECT_TRUE(kest_close_all_done(c));
    struct stat status;
    ASSERT_EQ(lstat(path_of(name).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode)) << name;
    EXPECT_EQ(read_file(name), "via link");
  }
  EXPECT_EQ(read_file("target"), "target contents");
  EXPECT_EQ(read_file("nowhere"), "<missing>");

  EXPECT_EQ(kest_open_write(path_of("no/such/dir").c_str(), "binary"), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_SYSCALL);
}

TEST_F(KestIo, ExecutableOutputsGetExecuteBits) {
  mode_t mask = umask(022);
  std::string path = path_of("prog");
  kest *output = kest_open_write(path.c_str(), "binary");
  ASSERT_NE(output, nullptr);
  output->file_flags |= FILE_EXECUTABLE;
  EXPECT_TRUE(kest_close_all_done(output));
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0755u);

  // A device given as output keeps its mode.
  struct stat null_before;
  ASSERT_EQ(stat("/dev/null", &null_before), 0);
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  kest *device = kest_open_read_fd("/dev/null", "binary", fd);
  ASSERT_NE(device, nullptr);
  device->direction = DIR_WRITE;
  device->file_flags |= FILE_DYNAMIC;
  EXPECT_TRUE(kest_close_all_done(device));
  struct stat null_after;
  ASSERT_EQ(stat("/dev/null", &null_after), 0);
  EXPECT_EQ(null_before.st_mode, null_after.st_mode);
  umask(mask);
}

TEST_F(KestIo, MemoryFileGrowsWithZeros) {
  kest *handle = kest_create("mem", nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(kest_make_writable(handle));
  EXPECT_FALSE(kest_make_writable(handle));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_TRUE(handle->file_flags & FILE_IN_MEMORY);
  ASSERT_EQ(kest_write("abc", 3, handle), 3);
  // Writing past the end fills the gap with zeros.
  ASSERT_EQ(kest_seek(handle, 200, SEEK_SET), 0);
  ASSERT_EQ(kest_write("z", 1, handle), 1);
  EXPECT_EQ(kest_size(handle), 201);
  EXPECT_EQ(kest_file_size(handle), 201);
  std::string expected = "abc" + std::string(197, '\0') + "z";
  EXPECT_EQ(read_at(handle, 0, 201), expected);
  const uint8_t *view = kest_view(handle, 199, 2);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0);
  EXPECT_EQ(view[1], 'z');
  EXPECT_EQ(kest_view(handle, 199, 3), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  // A short read says the file is truncated.
  kest_set_error(KERR_NONE);
  EXPECT_EQ(read_at(handle, 198, 10), std::string(2, '\0') + "z");
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  EXPECT_EQ(kest_seek(handle, -1, SEEK_CUR), 0);
  EXPECT_EQ(kest_tell(handle), 200);
  EXPECT_NE(kest_seek(handle, -300, SEEK_CUR), 0);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  EXPECT_TRUE(kest_close_all_done(handle));
}

TEST_F(KestIo, MemoryFileMadeReadable) {
  kest template_handle{};
  template_handle.target = &memory_file_target();
  kest *handle = kest_create("mem.srec", &template_handle);
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(kest_make_readable(handle));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  ASSERT_TRUE(kest_make_writable(handle));
  ASSERT_NE(kest_make_section(handle, ".junk"), nullptr);
  const char record[] = "S00F000068656C6C6F202020202000003C\r\n";
  ASSERT_EQ(kest_write(record, int64_t(std::strlen(record)), handle), int64_t(std::strlen(record)));
  ASSERT_TRUE(kest_make_readable(handle));
  EXPECT_EQ(handle->target, &srec_vec);
  EXPECT_EQ(handle->direction, DIR_READ);
  EXPECT_EQ(handle->section_count, 0u);
  EXPECT_EQ(kest_section_by_name(handle, ".junk"), nullptr);
  EXPECT_EQ(read_at(handle, 4, 4), "0000");
  // Seeking past the end of a file being read fails and stops at the end.
  EXPECT_NE(kest_seek(handle, 1000, SEEK_SET), 0);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  EXPECT_STREQ(kest_error_message(kest_get_error()), "File truncated");
  EXPECT_EQ(kest_tell(handle), int64_t(std::strlen(record)));
  EXPECT_TRUE(kest_close(handle));
}

// A member is a window of its archive: reads stop at its end, seeks and
// tells are relative to it, and views are slices of the archive's bytes.
TEST_F(KestIo, ArchiveMemberWindow) {
  std::string path = write_file("lib.a", "HEADER--0123456789TRAILER");
  kest *archive = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(archive, nullptr);
  archive->format = FORMAT_ARCHIVE;
  kest *member = kest_new_member_handle(archive);
  ASSERT_NE(member, nullptr);
  int header_data = 0;
  member->member_data = &header_data;
  member->member_size = 10;
  member->origin = 8;
  member->file_name = "m.o";

  EXPECT_EQ(read_at(member, 6, 12), "6789");
  EXPECT_EQ(read_at(member, 10, 4), "");
  EXPECT_EQ(read_at(member, 0, 3), "012");
  EXPECT_EQ(kest_tell(member), 3);
  // The archive's own reads move the shared stream; the member seeks back.
  EXPECT_EQ(read_at(archive, 0, 6), "HEADER");
  EXPECT_EQ(read_at(member, 3, 2), "34");
  EXPECT_EQ(kest_file_size(member), 10);

  struct {
    uint64_t offset, length;
    const char *bytes; // none: refused as truncated
  } const views[] = {
      {0, 10, "0123456789"},    {4, 6, "456789"}, {10, 0, ""},
      {0, 11, nullptr},         {11, 0, nullptr}, {5, UINT64_MAX - 2, nullptr},
      {UINT64_MAX, 2, nullptr},
  };
  for (const auto &v : views) {
    kest_set_error(KERR_NONE);
    const uint8_t *p = kest_view(member, v.offset, v.length);
    if (v.bytes) {
      ASSERT_NE(p, nullptr) << v.offset << "+" << v.length;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), v.length), v.bytes);
    } else {
      EXPECT_EQ(p, nullptr) << v.offset << "+" << v.length;
      EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
    }
  }
  const uint8_t *whole = kest_view(archive, 0, 25);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(kest_view(member, 0, 1), whole + 8);

  // The handler names a member with its archive.
  kest_set_program_name("prog");
  testing::internal::CaptureStderr();
  kest_get_error_handler()("%B: here", member);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: " + path + "(m.o): here\n");
  kest_set_program_name(nullptr);

  EXPECT_TRUE(kest_close(member));
  // The archive's stream was not closed by its member.
  EXPECT_EQ(read_at(archive, 18, 7), "TRAILER");
  EXPECT_TRUE(kest_close(archive));
}

// Views of a file stay valid after the cache closed its stream.
TEST_F(KestIo, ViewOutlivesCacheClose) {
  std::string path = write_file("big", std::string(100, 'q') + "end");
  kest *handle = kest_open_read(path.c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  const uint8_t *view = kest_view(handle, 100, 3);
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(kest_cache_close_all());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), 3), "end");
  EXPECT_EQ(kest_view(handle, 0, 104), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  kest_close(handle);

  std::string empty = write_file("empty", "");
  handle = kest_open_read(empty.c_str(), nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(kest_view(handle, 0, 0), nullptr);
  EXPECT_EQ(kest_view(handle, 0, 1), nullptr);
  kest_close(handle);
}

struct custom_source {
  std::string bytes;
  bool closed = false;
};

void *custom_open(kest *, void *argument) {
  return argument;
}

int64_t custom_pread(kest *, void *stream, void *buffer, int64_t count, int64_t position) {
  auto source = static_cast<custom_source *>(stream);
  if (position >= int64_t(source->bytes.size())) return 0;
  int64_t n = std::min<int64_t>(count, int64_t(source->bytes.size()) - position);
  std::memcpy(buffer, source->bytes.data() + position, size_t(n));
  return n;
}

int custom_close(kest *, void *stream) {
  static_cast<custom_source *>(stream)->closed = true;
  return 1;
}

int custom_stat(kest *, void *stream, struct stat *status) {
  status->st_size = off_t(static_cast<custom_source *>(stream)->bytes.size());
  return 0;
}

TEST_F(KestIo, CallerSuppliedIo) {
  custom_source source{":0100000000FF\r\n"};
  kest *handle = kest_open_read_custom("custom.hex", nullptr, custom_open, &source, custom_pread,
                                       custom_close, custom_stat);
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(handle->target, &ihex_vec);
  EXPECT_EQ(read_at(handle, 1, 2), "01");
  EXPECT_EQ(kest_write("x", 1, handle), -1);
  const uint8_t *view = kest_view(handle, 9, 2);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), 2), "00");
  EXPECT_EQ(kest_view(handle, 9, 200), nullptr);
  // No position before the start reaches the caller's read function.
  EXPECT_NE(kest_seek(handle, -4, SEEK_SET), 0);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  ASSERT_EQ(kest_seek(handle, 2, SEEK_SET), 0);
  EXPECT_NE(kest_seek(handle, -3, SEEK_CUR), 0);
  EXPECT_EQ(read_at(handle, 1, 2), "01");
  EXPECT_TRUE(kest_close(handle));
  EXPECT_TRUE(source.closed);

  EXPECT_EQ(
      kest_open_read_custom("none", nullptr, custom_open, nullptr, custom_pread, nullptr, nullptr),
      nullptr);
}

TEST_F(KestIo, StreamAndDescriptorHandlesAreNotCacheable) {
  std::string path = write_file("a", "abcdef");
  FILE *stream = std::fopen(path.c_str(), "r");
  kest *by_stream = kest_open_read_stream(path.c_str(), nullptr, stream);
  ASSERT_NE(by_stream, nullptr);
  EXPECT_FALSE(by_stream->cacheable);
  int fd = open(path.c_str(), O_RDONLY);
  kest *by_fd = kest_open_read_fd(path.c_str(), nullptr, fd);
  ASSERT_NE(by_fd, nullptr);
  EXPECT_EQ(by_fd->direction, DIR_READ);
  // Even with many more files open, neither is closed to make room.
  std::vector<kest *> others;
  std::vector<std::string> names;
  for (int i = 0; i < 12; i++) {
    names.push_back(write_file("o" + std::to_string(i), "o"));
    others.push_back(kest_open_read(names.back().c_str(), nullptr));
    EXPECT_EQ(read_at(others.back(), 0, 1), "o");
  }
  EXPECT_NE(by_stream->stream, nullptr);
  EXPECT_NE(by_fd->stream, nullptr);
  EXPECT_EQ(read_at(by_stream, 2, 2), "cd");
  EXPECT_EQ(read_at(by_fd, 4, 2), "ef");
  for (kest *h : others)
    kest_close(h);
  EXPECT_TRUE(kest_close(by_stream));
  EXPECT_TRUE(kest_close(by_fd));
  EXPECT_EQ(kest_open_read_fd(path.c_str(), nullptr, 9999), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_SYSCALL);

  // A stream handed over in the middle of its file is still read from the
  // start when recognition asks for position 0.
  std::string hex = write_file("b.hex", ":0100000000FF\r\n");
  FILE *moved = std::fopen(hex.c_str(), "r");
  std::fseek(moved, 5, SEEK_SET);
  kest *late = kest_open_read_stream(hex.c_str(), nullptr, moved);
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(kest_tell(late), 5);
  EXPECT_TRUE(kest_check_format(late, FORMAT_OBJECT));
  EXPECT_EQ(late->target, &ihex_vec);
  EXPECT_TRUE(kest_close(late));
}

TEST_F(KestIo, ModificationTime) {
  std::string path = write_file("a", "abc");
  kest *handle = kest_open_read(path.c_str(), nullptr);
  struct stat status;
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(kest_mtime(handle), int32_t(status.st_mtime));
  handle->mtime = 1234;
  handle->mtime_known = 1;
  EXPECT_EQ(kest_mtime(handle), 1234);
  EXPECT_EQ(kest_size(handle), 3);
  kest_close(handle);
}

} // namespace
