// Response files on the command line.

#include "support/argv.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "support/alloc.h"

namespace {

// Counts every '@' argument met, readable or not. Reaching the limit ends the process, which is
// what stops a response file that names itself.
constexpr int MAX_RESPONSE_FILES = 2000;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

[[noreturn]] void argv_out_of_memory() {
  std::fputs("\nout of memory\n", stderr);
  exit_with_hooks(1);
}

// A zero size becomes 1, so a null from malloc can only mean failure.
void *checked_malloc(size_t size) {
  void *block = std::malloc(size ? size : 1);
  if (!block) argv_out_of_memory();
  return block;
}

// The whole text of `path`, NUL-terminated, or null when the file cannot
// be opened, its size cannot be determined or reading fails.
char *read_response_file(const char *path) {
  FILE *stream = std::fopen(path, "r");
  if (!stream) return nullptr;
  char *text = nullptr;
  struct stat status;
  if (fstat(fileno(stream), &status) == 0 && status.st_size >= 0) {
    size_t size = static_cast<size_t>(status.st_size);
    text = static_cast<char *>(checked_malloc(size + 1));
    // The read may return fewer bytes than the size reported, so the text is ended at the count
    // actually read.
    size_t got = std::fread(text, 1, size, stream);
    if (std::ferror(stream)) {
      std::free(text);
      text = nullptr;
    } else {
      text[got] = '\0';
    }
  }
  std::fclose(stream);
  return text;
}

} // namespace

// Splits text at white space into a null-terminated array that free_words releases. Quotes group
// characters and are removed, even inside a word: x'y z'w gives the single word "xy zw", and ""
// gives an empty word. Null text gives null; blank text gives an array holding just the
// terminator.
char **split_words(const char *text) {
  if (!text) return nullptr;
  size_t capacity = 8;
  size_t count = 0;
  char **words = static_cast<char **>(checked_malloc(capacity * sizeof(char *)));
  // No word is longer than the text, so one buffer of that size serves all.
  char *word = static_cast<char *>(checked_malloc(std::strlen(text) + 1));
  const char *p = text;
  for (;;) {
    while (is_space(*p))
      ++p;
    if (!*p) break;
    size_t length = 0;
    bool in_single = false, in_double = false;
    for (; *p; ++p) {
      char c = *p;
      // Tested before the quote states, so a backslash takes the next character literally even
      // inside single quotes. A backslash at the very end of the text is dropped.
      if (c == '\\') {
        if (p[1]) word[length++] = *++p;
      } else if (in_single) {
        if (c == '\'')
          in_single = false;
        else
          word[length++] = c;
      } else if (in_double) {
        if (c == '"')
          in_double = false;
        else
          word[length++] = c;
      } else if (c == '\'') {
        in_single = true;
      } else if (c == '"') {
        in_double = true;
      } else if (is_space(c)) {
        break;
      } else {
        word[length++] = c;
      }
    }
    // Grows while there is still a slot free for the terminator: with capacity 8, the array
    // doubles before the eighth word is stored.
    if (count + 1 >= capacity) {
      capacity *= 2;
      char **grown = static_cast<char **>(std::realloc(words, capacity * sizeof(char *)));
      if (!grown) argv_out_of_memory();
      words = grown;
    }
    char *copy = static_cast<char *>(checked_malloc(length + 1));
    std::memcpy(copy, word, length);
    copy[length] = '\0';
    words[count++] = copy;
  }
  std::free(word);
  words[count] = nullptr;
  return words;
}

void free_words(char **words) {
  if (!words) return;
  for (char **w = words; *w; ++w)
    std::free(*w);
  std::free(words);
}

int count_words(char *const *words) {
  int count = 0;
  if (words)
    while (words[count])
      ++count;
  return count;
}

void expand_response_files(int *argcp, char ***argvp) {
  int argc = *argcp;
  char **argv = *argvp;
  bool copied = false;
  int files_seen = 0;
  // Which arguments were read from files (and so are ours to free when
  // they are themselves expanded); the caller's own are never freed.
  std::vector<bool> read_here;

  for (int i = 1; i < argc;) {
    const char *arg = argv[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }
    if (++files_seen == MAX_RESPONSE_FILES) {
      std::fprintf(stderr, "%s: error: too many @-files encountered\n", argv[0]);
      exit_with_hooks(1);
    }
    char *text = read_response_file(arg + 1);
    if (!text) {
      ++i;
      continue;
    }
    char **words = split_words(text);
    std::free(text);
    int n_words = count_words(words);

    // The new vector: argv[0..i), the words, argv(i..argc), and the
    // terminator. The caller's vector is left as it was.
    size_t new_count = static_cast<size_t>(argc) - 1 + static_cast<size_t>(n_words);
    char **grown = static_cast<char **>(checked_malloc((new_count + 1) * sizeof(char *)));
    std::memcpy(grown, argv, static_cast<size_t>(i) * sizeof(char *));
    std::memcpy(grown + i, words, static_cast<size_t>(n_words) * sizeof(char *));
    std::memcpy(grown + i + n_words, argv + i + 1,
                static_cast<size_t>(argc - i - 1) * sizeof(char *));
    grown[new_count] = nullptr;
    std::free(words); // the words themselves now belong to the vector
    read_here.resize(static_cast<size_t>(argc), false);
    if (read_here[static_cast<size_t>(i)]) std::free(argv[i]);
    read_here.erase(read_here.begin() + i);
    read_here.insert(read_here.begin() + i, static_cast<size_t>(n_words), true);
    if (copied) std::free(argv);
    argv = grown;
    argc = static_cast<int>(new_count);
    copied = true;
  }
  *argcp = argc;
  *argvp = argv;
}
