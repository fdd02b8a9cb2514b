#pragma once
// Version scripts and dynamic lists: the grammar's operations that build the
// pattern records and version nodes (kest/version-nodes.h) of the program's
// version list, and the matching operation the ELF linker calls through each
// node's `match`.

#include <cstdint>

#include "kest/version-nodes.h"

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
