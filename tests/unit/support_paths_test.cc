#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/demangle.h"
#include "support/digest.h"
#include "support/paths.h"
#include "tests/unit/test_support.h"

namespace {

// Copies before freeing. Null becomes "(none)", which keeps "no result" apart from an empty
// string; free accepts the null.
std::string take(char *s) {
  std::string result = s ? s : "(none)";
  std::free(s);
  return result;
}

class SupportPaths : public ::testing::Test {
protected:
  void SetUp() override {
    std::string made = make_temp_dir("vek-paths-");
    ASSERT_FALSE(made.empty());
    // The temporary directory may be reached through a symbolic link. Expected values are compared
    // as text with resolved paths, so dir has to be resolved first.
    char *real = realpath(made.c_str(), nullptr);
    dir = real;
    std::free(real);
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "/opt/x/bin'").c_str()), 0);
    program = dir + "/opt/x/bin/vek";
    // An empty file with execute permission is enough to stand for the program; the tests do not
    // run it.
    FILE *f = std::fopen(program.c_str(), "w");
    std::fclose(f);
    chmod(program.c_str(), 0755);
  }
  void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
  std::string dir, program;
};

TEST_F(SupportPaths, RelocatedPrefix) {
  const char *bin = "/usr/local/bin";
  const char *target = "/usr/local/i686-unknown-kiv0.3/lib";
  std::string bin_here = dir + "/opt/x/bin";
  std::string bin_here_slash = bin_here + "/";
  // In the first case the configured directories share /usr/local. One component, bin, is left to
  // climb out of, giving "..", and the rest of the target, i686-unknown-kiv0.3/lib, is added to
  // the directory where the program was found. In the second the shared part reaches further, so
  // only ../lib remains. In the fourth the target lies below bin, so there is nothing to climb.
  const struct {
    std::string program;
    const char *bin_dir, *target_dir;
    std::string expected;
  } cases[] = {
      {program, bin, target, dir + "/opt/x/bin/../i686-unknown-kiv0.3/lib"},
      {program, "/usr/local/i686-unknown-kiv0.3/bin", target, dir + "/opt/x/bin/../lib"},
      {dir + "/opt/x//bin/../bin/vek", bin, target, dir + "/opt/x/bin/../i686-unknown-kiv0.3/lib"},
      {program, "/usr/local/bin", "/usr/local/bin/sub", dir + "/opt/x/bin/sub"},
      // Running from the configured directory needs no relocation.
      {program, bin_here.c_str(), target, "(none)"},
      {program, bin_here_slash.c_str(), target, "(none)"},
      // No common leading component.
      {program, bin, "relative/lib", "(none)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(relocated_prefix(c.program.c_str(), c.bin_dir, c.target_dir)), c.expected)
        << c.program << " " << c.bin_dir << " " << c.target_dir;
  // Any one of the three arguments being null gives null.
  EXPECT_EQ(relocated_prefix(nullptr, bin, target), nullptr);
  EXPECT_EQ(relocated_prefix(program.c_str(), nullptr, target), nullptr);
  EXPECT_EQ(relocated_prefix(program.c_str(), bin, nullptr), nullptr);
}

TEST_F(SupportPaths, RelocatedPrefixSearchesPath) {
  const char *saved = std::getenv("PATH");
  std::string saved_path = saved ? saved : "";
  // The empty entry means the current directory: one without a vek, so that
  // the search goes on (a build directory would answer its own vek).
  char *saved_cwd = getcwd(nullptr, 0);
  ASSERT_NE(saved_cwd, nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  setenv("PATH", (dir + "/nowhere::" + dir + "/opt/x/bin/").c_str(), 1);
  std::string found =
      take(relocated_prefix("vek", "/usr/local/bin", "/usr/local/i686-unknown-kiv0.3/lib"));
  setenv("PATH", saved_path.c_str(), 1);
  EXPECT_EQ(chdir(saved_cwd), 0);
  std::free(saved_cwd);
  EXPECT_EQ(found, dir + "/opt/x/bin/../i686-unknown-kiv0.3/lib");
}

TEST_F(SupportPaths, RemoveIfOrdinary) {
  std::string file = dir + "/file", link = dir + "/link", sub = dir + "/sub";
  std::fclose(std::fopen(file.c_str(), "w"));
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  struct stat st;
  EXPECT_EQ(remove_if_ordinary(link.c_str()), 0);
  // lstat looks at the link itself, whereas stat in the next check reaches the file it pointed to.
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  EXPECT_EQ(stat(file.c_str(), &st), 0) << "the link's target must survive";
  EXPECT_EQ(remove_if_ordinary(file.c_str()), 0);
  EXPECT_NE(stat(file.c_str(), &st), 0);
  // Directories and devices are refused with a nonzero result and left in place, which guards an
  // output name such as /dev/null.
  EXPECT_NE(remove_if_ordinary(sub.c_str()), 0);
  EXPECT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_NE(remove_if_ordinary("/dev/null"), 0);
  EXPECT_NE(remove_if_ordinary((dir + "/missing").c_str()), 0);
}

TEST_F(SupportPaths, CanonicalAndLastComponent) {
  EXPECT_EQ(take(canonical_path((dir + "/opt/./x/../x/bin//vek").c_str())), program);
  // A path that cannot be resolved comes back unchanged, still as an allocated copy.
  EXPECT_EQ(take(canonical_path("no/such/path")), "no/such/path");
  EXPECT_STREQ(last_path_component("/a/b/c.o"), "c.o");
  EXPECT_STREQ(last_path_component("c.o"), "c.o");
  // Nothing follows the last slash, so the answer is an empty string and not "dir".
  EXPECT_STREQ(last_path_component("dir/"), "");
}

std::string hex(const unsigned char *bytes, size_t n) {
  std::string s;
  // Two digits and the terminating NUL; %02x keeps the leading zero of small bytes.
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    s += buf;
  }
  return s;
}

std::string md5_of(const std::string &text, size_t piece) {
  md5_context ctx;
  md5_init(&ctx);
  // Feeds the text in pieces, with a shorter last one: 80 bytes by 7 make eleven calls of 7 and
  // one of 3. An empty text makes no call at all, so init is followed directly by finish.
  for (size_t i = 0; i < text.size(); i += piece)
    md5_process_bytes(&ctx, text.data() + i, std::min(piece, text.size() - i));
  unsigned char digest[16];
  md5_finish(&ctx, digest);
  return hex(digest, 16);
}

std::string sha1_of(const std::string &text, size_t piece) {
  sha1_context ctx;
  sha1_init(&ctx);
  for (size_t i = 0; i < text.size(); i += piece)
    sha1_process_bytes(&ctx, text.data() + i, std::min(piece, text.size() - i));
  unsigned char digest[20];
  sha1_finish(&ctx, digest);
  return hex(digest, 20);
}

TEST(SupportDigest, StandardVectors) {
  const std::string digits =
      "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
  // Both digests work on 64-byte blocks and end with padding and an 8-byte length. The
  // 56-character text leaves too little room for those and needs a second block; the 80 digits
  // cross a block boundary by themselves.
  const struct {
    std::string text;
    const char *md5, *sha1;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0",
       "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {digits, "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // The digest must not depend on how the input is cut. Pieces of 7 run across block boundaries,
  // 64 matches a block, and 1000 covers many blocks with a remainder.
  for (const auto &c : cases)
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
      EXPECT_EQ(md5_of(c.text, piece), c.md5) << c.text.substr(0, 20) << " by " << piece;
      EXPECT_EQ(sha1_of(c.text, piece), c.sha1) << c.text.substr(0, 20) << " by " << piece;
    }
}

TEST(SupportDemangle, Styles) {
  // In _ZNK1A3getEv, N to E encloses a nested name, K makes it const, 1A and 3get are names
  // preceded by their lengths, and v means no parameters. The Java style joins the parts with
  // dots. A lone "i" is the code for int but not a symbol, so it gives no result.
  const struct {
    const char *name;
    demangle_style style;
    const char *expected;
  } cases[] = {
      {"_Z3fooi", DEMANGLE_CXX, "foo(int)"},
      {"_ZNK1A3getEv", DEMANGLE_CXX, "A::get() const"},
      {"_ZN4java4lang6String6lengthEv", DEMANGLE_JAVA, "java.lang.String.length()"},
      {"main", DEMANGLE_CXX, "(none)"},
      {"i", DEMANGLE_CXX, "(none)"},
      {"_Zbogus", DEMANGLE_CXX, "(none)"},
      {"", DEMANGLE_CXX, "(none)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(take(demangle_symbol(c.name, c.style)), c.expected) << c.name;
  EXPECT_EQ(demangle_symbol(nullptr, DEMANGLE_CXX), nullptr);
}

} // namespace
