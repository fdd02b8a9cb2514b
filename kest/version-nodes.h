#pragma once
// The records of version scripts and dynamic lists as the ELF linker sees
// them: version nodes with their global and local patterns, and the dynamic
// list. The front end builds them from scripts (vek/vekver); the object
// layer asks a node's `match` operation which pattern, if any, a symbol name
// falls under.

#include <cstdint>

// Languages of a pattern; also the bits of pattern_head::language_mask.
enum : unsigned { LANG_C = 1, LANG_CXX = 2, LANG_JAVA = 4 };

struct version_pattern {
  version_pattern *next;
  const char *text; // the pattern, or the exact (unescaped) name
  unsigned is_exact : 1;
  // Set by the dynamic sizing, not by the version-script code itself:
  // `symver` when a versioned definition (name@ver, name@@ver) of the
  // output stands for the pattern, `script` when the pattern gave a
  // definition of the output its version.
  unsigned symver : 1;
  unsigned script : 1;
  unsigned language : 3;
};

// Exact patterns of one head, keyed by text (support/hashtab.h); each entry
// is the first pattern of a run of same-text patterns of different
// languages, which stay adjacent in the head's list.
struct prime_table;

struct pattern_head {
  version_pattern *list;      // after finishing: exact patterns, then wildcards
  prime_table *exact_table;   // null when there is no exact pattern
  version_pattern *wildcards; // first wildcard pattern of `list`
  unsigned language_mask;
};

using version_match_fn = version_pattern *(*)(pattern_head *head, version_pattern *previous,
                                              const char *symbol_name);

struct version_node;

struct version_dependency {
  version_dependency *next;
  version_node *node; // null when no version of that name was registered
};

struct version_node {
  version_node *next;
  const char *name; // "" for the anonymous node
  uint32_t number;  // 1, 2, ... for named nodes; 0 for the anonymous node
  pattern_head globals;
  pattern_head locals;
  version_dependency *dependencies;
  int32_t dynstr_index; // -1 until dynamic sections are sized
  bool used;
  version_match_fn match;
};

struct dynamic_list {
  pattern_head head;
  version_match_fn match;
};
