#pragma once
// Constructor sets: the elements that inputs add to set symbols (constructor
// and destructor lists, named sets), turned into data statements of the
// constructor list once all inputs are loaded.

#include <cstdint>

#include "vek/veklang.h"

struct link_hash_entry;
struct kest_section;

// The statements a CONSTRUCTORS statement stands for; make_constructor_sets
// fills it.
extern stmt_list constructor_list;

// Records one element of the set `symbol` (called by the link callbacks).
void add_constructor_entry(link_hash_entry *symbol, int reloc, const char *name,
                           kest_section *section, uint32_t value);

// Builds the statements of every set once; later calls do nothing.
void make_constructor_sets();

// The initialisation priority encoded in a constructor's name
// ("_GLOBAL_.I.00100foo" is 100), or -1 when the name carries none.
int constructor_priority(const char *name);

// Forgets every set (for tests).
void reset_constructor_sets();
