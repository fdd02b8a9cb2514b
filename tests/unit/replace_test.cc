// Temporary files that replace their final name only when complete, and
// their removal when the process is stopped by a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/replace.h"
#include "tests/unit/test_support.h"

namespace {

bool exists(const std::string &path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

class Replace : public testing::Test {
protected:
  void SetUp() override {
    dir = make_temp_dir("replace-");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { remove_tree(dir); }
  std::string dir;
};

TEST_F(Replace, CommitRenamesAbandonRemoves) {
  std::string name = dir + "/out";
  ASSERT_TRUE(write_file(name, "old"));
  int slot = 0;
  int fd = replacement_open(name.c_str(), 0644, &slot);
  ASSERT_GE(fd, 0);
  ASSERT_NE(slot, 0);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(file_bytes(name), "old");
  std::string temporary = replacement_temporary(slot);
  EXPECT_EQ(temporary.rfind(name + ".vek", 0), 0u) << temporary;
  EXPECT_TRUE(replacement_commit(slot));
  EXPECT_EQ(file_bytes(name), "new");
  EXPECT_FALSE(exists(temporary));
  EXPECT_EQ(replacement_temporary(slot), nullptr);

  fd = replacement_open(name.c_str(), 0644, &slot);
  ASSERT_GE(fd, 0);
  close(fd);
  temporary = replacement_temporary(slot);
  replacement_abandon(slot);
  EXPECT_FALSE(exists(temporary));
  EXPECT_EQ(file_bytes(name), "new");

  // Devices are written themselves; a directory cannot be an output.
  EXPECT_EQ(replacement_open("/dev/null", 0644, &slot), REPLACEMENT_DIRECT);
  EXPECT_EQ(replacement_open(dir.c_str(), 0644, &slot), REPLACEMENT_FAILED);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(replacement_open((dir + "/no/such").c_str(), 0644, &slot), REPLACEMENT_FAILED);
  EXPECT_EQ(errno, ENOENT);
  // A name at the length limit still gets a temporary in its directory.
  std::string longest = dir + "/" + std::string(255, 'n');
  fd = replacement_open(longest.c_str(), 0644, &slot);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(replacement_commit(slot));
  EXPECT_TRUE(exists(longest));
}

// A process ended by SIGINT, SIGTERM or SIGHUP removes its temporaries and
// still dies by the signal; the older file is untouched.
TEST_F(Replace, SignalsRemoveTemporaries) {
  std::string name = dir + "/out";
  ASSERT_TRUE(write_file(name, "old"));
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Under nohup SIGHUP comes in ignored, and an ignored signal is left
      // ignored: start from the default as a link from a shell would.
      signal(signal_number, SIG_DFL);
      replacement_catch_signals();
      int slot = 0;
      int fd = replacement_open(name.c_str(), 0644, &slot);
      if (fd < 0 || write(fd, "part", 4) != 4) _exit(2);
      const char *temporary = replacement_temporary(slot);
      if (write(pipe_ends[1], temporary, std::strlen(temporary)) < 0) _exit(2);
      close(pipe_ends[1]);
      raise(signal_number);
      _exit(3);
    }
    close(pipe_ends[1]);
    char buffer[4096];
    ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GT(got, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_FALSE(exists(std::string(buffer, size_t(got))));
    EXPECT_EQ(file_bytes(name), "old");
  }
}

// A signal that the process was told to ignore (nohup) stays ignored.
TEST_F(Replace, IgnoredSignalStaysIgnored) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGHUP, SIG_IGN);
    replacement_catch_signals();
    raise(SIGHUP);
    struct sigaction now;
    sigaction(SIGHUP, nullptr, &now);
    _exit(now.sa_handler == SIG_IGN ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
