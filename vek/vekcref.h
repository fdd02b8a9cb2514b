#pragma once
// The cross-reference table: which input files define, hold as common or
// reference every global symbol the object layer reports through the notice
// callback. It feeds the --cref listing and the NOCROSSREFS rule.

#include <cstdint>
#include <cstdio>

#include "kest/hash.h"

struct kest;
struct kest_section;

// cref_ref flag bits.
enum : uint32_t { CREF_DEF = 1, CREF_COMMON = 2, CREF_UNDEF = 4 };

// One file's mention of one symbol.
struct cref_ref {
  cref_ref *next;
  kest *file;
  uint32_t flags; // CREF_*
};

struct cref_entry {
  kest_hash_entry root;
  const char *demangled; // set while the listing is built
  cref_ref *refs;
};

// Whether the notice callback must feed the table (--cref or a
// NOCROSSREFS rule).
bool cref_wanted();

// Records that `file` mentions `name` in `section` (the undefined section
// for a reference, a common section for a common symbol).
void add_cref(const char *name, kest *file, kest_section *section, uint32_t value);

// As-needed library events: 0 saves a checkpoint, 1 restores it (the
// library was not needed), 2 drops it. Answers false for an unknown code.
bool cref_as_needed_event(int event);

// The --cref listing.
void print_cref(FILE *stream);

// The NOCROSSREFS rule: every relocation from one output section of a group
// to a symbol defined in another section of the same group is an error.
void check_nocrossrefs();

// Frees the table and any checkpoint (tests).
void reset_cref_table();
