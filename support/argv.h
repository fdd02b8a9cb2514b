#pragma once
// Command-line response files: every "@FILE" argument is replaced by the
// words of FILE.

// Expands "@FILE" arguments from argv[1] on. When anything is expanded,
// *argv is replaced by a new vector (the caller's vector is never changed
// in place) and *argc is updated. A file that cannot be read leaves its
// argument unchanged; words that begin with '@' are expanded in turn; the
// 2000th "@" argument ends the process with "too many @-files".
void expand_response_files(int *argc, char ***argv);

// Splits `text` into words: white space separates words; a backslash makes
// the next character literal; single quotes and double quotes group white
// space into a word and are dropped. Returns a vector ended by nullptr
// (allocated with malloc, words too; free with free_words), or nullptr for
// a null `text`.
char **split_words(const char *text);

// Frees a vector returned by split_words.
void free_words(char **words);

// Number of entries before the terminating nullptr.
int count_words(char *const *words);
