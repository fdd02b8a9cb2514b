#pragma once
// Link orders: turns the sized statement tree into the per-output-section
// lists of link_order records that the output format's final link writes,
// optionally splits output sections, and starts the final link.

#include <cstdint>

struct statement;
struct kest;
struct kest_section;

// Makes the link orders of one statement (called for every statement of
// the tree, in tree order).
void build_link_order(statement *s);

// Clears the object layer's error state, builds every link order, splits
// sections when a split limit is set and runs the output target's final
// link; a failure is fatal.
void write_output();

// The bytes that a data statement of `type` (QUAD, SQUAD, LONG, SHORT or
// BYTE) holding `value` puts into an output of the given byte order
// (`big_endian`); answers the number of bytes written into `out` (at most
// 8).
uint32_t data_statement_bytes(int type, uint32_t value, bool big_endian, uint8_t out[8]);
