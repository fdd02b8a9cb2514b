#pragma once
// The section match index of input-section mapping: every input section of
// the link is classified once against the section patterns of every wild
// statement, through a trie of the patterns' literal parts, instead of each
// statement searching every file again.  A statement's matches come out in
// the order the per-file walk visits them: files in file_chain order, a
// file's sections in list order, one section's patterns in statement order.

#include <cstdint>

struct input_statement;
struct kest_section;
struct section_pattern;
struct wild_statement;

// fnmatch(pattern, name, 0) == 0, without the library's general matcher for
// the plain `*` patterns that scripts are made of.
bool wildcard_match(const char *pattern, const char *name);
// Whether fnmatch without flags can be replaced by star_match: `*` is the
// only special character and the text is ASCII.
bool is_star_only(const char *pattern);
// fnmatch(pattern, name, 0) == 0 for a pattern whose only wildcard is `*`.
bool star_match(const char *pattern, const char *name);

struct section_match {
  kest_section *section;
  uint32_t file; // matched_file(file)
  uint32_t slot; // matched_pattern(wild, slot); no_pattern for a statement without patterns
};

struct section_match_range {
  const section_match *begin;
  const section_match *end;
};

// The matches of `wild` over every file of the chain, ignoring the
// statement's file name and exclusions.  False when the index does not
// cover the statement (made after the index, a literal file name, a
// pattern with an escape, or an archive in the chain); the caller walks the
// files itself then.  The index is made again when the file chain or the
// section list of one of its files has changed.
bool indexed_matches(wild_statement *wild, section_match_range *range);
input_statement *matched_file(uint32_t file);
section_pattern *matched_pattern(const wild_statement *wild, uint32_t slot);

// While one lives, the file chain and the inputs' section lists stay as
// they were when the index was last checked against them: the check is
// made on the first visit instead of on every one.  The statement walks of
// mapping hold one; their callbacks place input sections into output
// sections and never add sections or files to the inputs.
struct settled_inputs {
  settled_inputs();
  ~settled_inputs();
  settled_inputs(const settled_inputs &) = delete;
  settled_inputs &operator=(const settled_inputs &) = delete;
};

// Releases the index (and with it the memory of the classification); the
// next visit makes it again if needed.
void forget_section_match_index();
// Tests compare the index against the per-file walk; normal links keep it on.
void use_section_match_index(bool on);
