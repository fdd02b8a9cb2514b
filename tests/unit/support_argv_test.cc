#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/argv.h"
#include "tests/unit/test_support.h"

namespace {

std::vector<std::string> words_of(const char *text) {
  std::vector<std::string> result;
  char **words = split_words(text);
  // The vector ends with a null pointer. The words are copied out before free_words releases them.
  for (char **w = words; w && *w; ++w)
    result.push_back(*w);
  free_words(words);
  return result;
}

using Words = std::vector<std::string>;

struct SplitCase {
  const char *text;
  Words expected;
};

TEST(SupportSplitWords, Table) {
  // Quotes group characters but do not end a word: a"b c"d is one word, ab cd. A backslash takes
  // the next character as it is, even inside single quotes, where a POSIX shell would keep it; one
  // at the very end of the text vanishes. A pair of quotes with nothing inside makes an empty
  // word, while an empty text makes none.
  const SplitCase cases[] = {
      {"-o 'a b' e\\ f", {"-o", "a b", "e f"}},
      {"\"a b\" c", {"a b", "c"}},
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"  lead trail  ", {"lead", "trail"}},
      {"a\"b c\"d", {"ab cd"}},
      {"'it''s'", {"its"}},
      {"'say \"hi\"'", {"say \"hi\""}},
      {"\"it's\"", {"it's"}},
      {"\"a\\\"b\"", {"a\"b"}},
      {"'a\\'b'", {"a'b"}},
      {"x\\", {"x"}},
      {"\\\\", {"\\"}},
      {"'unterminated stretch", {"unterminated stretch"}},
      {"''", {""}},
      {"1 2 3 4 5 6 7 8 9 10", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
  };
  for (const SplitCase &c : cases)
    EXPECT_EQ(words_of(c.text), c.expected) << c.text;
}

TEST(SupportSplitWords, NullTextGivesNone) {
  EXPECT_EQ(split_words(nullptr), nullptr);
}

class ResponseFiles : public ::testing::Test {
protected:
  void SetUp() override {
    dir = make_temp_dir("vek-argv-");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
  std::string write(const std::string &name, const std::string &text) {
    std::string path = dir + "/" + name;
    write_file(path, text);
    return path;
  }
  // Expands `args` (argv[0] is "vek") and answers the resulting arguments.
  Words expand(const Words &args) {
    storage = args;
    storage.insert(storage.begin(), "vek");
    std::vector<char *> vec;
    for (std::string &s : storage)
      vec.push_back(s.data());
    vec.push_back(nullptr);
    std::vector<char *> original = vec;
    int argc = static_cast<int>(vec.size() - 1);
    char **argv = vec.data();
    expand_response_files(&argc, &argv);
    EXPECT_EQ(vec, original) << "the caller's vector changed";
    EXPECT_EQ(argv[argc], nullptr);
    Words result(argv + 1, argv + argc);
    // A new vector belongs to the caller, with the words read from files
    // (the others are the caller's own).
    if (argv != vec.data()) {
      for (int i = 0; i < argc; i++)
        if (std::find(original.begin(), original.end(), argv[i]) == original.end())
          std::free(argv[i]);
      std::free(argv);
    }
    return result;
  }
  std::string dir;
  Words storage;
};

TEST_F(ResponseFiles, WordsReplaceTheArgument) {
  std::string rsp = write("opts", "-o 'a b' e\\ f\n");
  EXPECT_EQ(expand({"x.o", "@" + rsp, "y.o"}), (Words{"x.o", "-o", "a b", "e f", "y.o"}));
}

TEST_F(ResponseFiles, NestedFilesExpandInPlace) {
  std::string inner = write("inner", "p q");
  std::string outer = write("outer", "x @" + inner + " y");
  EXPECT_EQ(expand({"@" + outer, "z"}), (Words{"x", "p", "q", "y", "z"}));
}

TEST_F(ResponseFiles, MissingFileStaysAndEmptyFileVanishes) {
  std::string empty = write("empty", " \n\t");
  std::string missing = "@" + dir + "/missing";
  // A file that cannot be read leaves its argument as literal text, and a file with only white
  // space contributes no words, so its argument disappears.
  EXPECT_EQ(expand({missing, "@" + empty, "a"}), (Words{missing, "a"}));
  EXPECT_EQ(expand({"@", "b"}), (Words{"@", "b"}));
}

TEST_F(ResponseFiles, ArgumentZeroIsNeverExpanded) {
  std::string rsp = write("opts", "a");
  storage = {"@" + rsp};
  char *argv0[] = {storage[0].data(), nullptr};
  int argc = 1;
  char **argv = argv0;
  expand_response_files(&argc, &argv);
  EXPECT_EQ(argc, 1);
  // Nothing was expanded, so argv still points at the caller's own array.
  EXPECT_EQ(argv, argv0);
}

TEST_F(ResponseFiles, SelfReferenceStopsAtTheLimit) {
  std::string self = dir + "/self";
  // The only word in the file names the file itself, so each expansion brings back the same
  // argument and only the limit can end it.
  write("self", "@" + self);
  EXPECT_EXIT(expand({"@" + self}), ::testing::ExitedWithCode(1),
              "^vek: error: too many @-files encountered\n$");
}

TEST_F(ResponseFiles, JustBelowTheLimitIsAccepted) {
  // 1999 response files, each naming the next; the last holds one word.
  std::string last = write("f1998", "end");
  // Written from the end backwards, so each file can name one that already exists. After the loop
  // last is the path of f0, and expanding it walks through f1 and onwards to f1998.
  for (int i = 1997; i >= 0; --i)
    last = write("f" + std::to_string(i), "@" + last);
  EXPECT_EQ(expand({"@" + last}), (Words{"end"}));
}

} // namespace
