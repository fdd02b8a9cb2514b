#pragma once
// The map listing (-M, -Map): the input sections left out of the output,
// the memory regions, and the statement tree at its final addresses.
//
// The archive-member, common-symbol and constructor-set listings are
// written while the link runs by the code that knows those facts; this unit
// writes the rest once the link orders exist, through the map channel.

#include <cstdint>
#include <cstdio>

struct kest_section;
struct statement;
struct output_section_statement;

// The listing after the link orders are built: discarded input sections,
// memory configuration, then the linker script and memory map.
void print_map();

// One statement (and the statements inside it), with `os` the output
// section statement it belongs to (the absolute-section statement at top
// level).
void print_statement(statement *s, output_section_statement *os);

// One input-section line with its symbols. `listing_discarded` gives a
// section left out of the output its real size instead of 0.
void print_input_section(kest_section *section, bool listing_discarded);

// Whether everything written to `stream` reached its file; `*error` gets
// the system's reason when not.
bool flush_stream(FILE *stream, int *error);

// Flushes and closes the map stream (a map on standard output is only
// flushed) and gives the complete map its name. A write error, a full disk
// or a failed close fails the link with the system's reason and leaves an
// older map of that name as it was; answers whether everything reached the
// file.
bool finish_map_file();

// What the driver runs once the output is written: the map, the --cref
// table (into the map, or standard output without one), the NOCROSSREFS
// check, and the closing of the map stream. Failures fail the link.
void print_link_listings();
