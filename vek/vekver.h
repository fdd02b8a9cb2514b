#pragma once
// Version scripts and dynamic lists: the pattern records the grammar builds,
// the version nodes of the program's version list, and the matching operation
// the ELF linker asks which pattern (if any) a symbol name falls under.
//
// This header is deliberately free of other front-end headers so that the
// object layer can see the records it calls `match` on.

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

// The program's version list, in registration order, and the count of named
// versions registered so far.
extern version_node *version_list;
extern uint32_t named_version_count;

// Grammar operations, called in source order.
version_pattern *new_version_pattern(version_pattern *list, const char *text, const char *language,
                                     bool quoted);
version_node *new_version_node(version_pattern *globals, version_pattern *locals);
version_dependency *add_version_dependency(version_dependency *list, const char *name);
void register_version_node(const char *name, version_node *node, version_dependency *dependencies);
void append_dynamic_list(version_pattern *patterns);

// Option handling (--dynamic-list-cpp-new, --dynamic-list-cpp-typeinfo).
void add_cxx_new_dynamic_list();
void add_cxx_typeinfo_dynamic_list();

// Link pipeline: finish the dynamic list's head once all scripts are read,
// and build the node for --version-exports-section.
void finish_pattern_head(pattern_head *head);
void make_exports_version(const char *name);

// The matching operation every node and the dynamic list use: the next
// pattern of `head` after `previous` (null to start) that matches the name.
version_pattern *match_version_pattern(pattern_head *head, version_pattern *previous,
                                       const char *symbol_name);

// The dynamic list of this link (also reachable through the link context).
dynamic_list *current_dynamic_list();

// Frees every version node and the dynamic list with their patterns (for
// tests and fuzzers that build several independent version scripts in one
// process).
void reset_version_state();
