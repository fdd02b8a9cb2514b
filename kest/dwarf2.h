// The DWARF line reader: the DWARF source of the ELF targets'
// find_nearest_line operation.  It reads ".debug_info" and its companion
// sections (or their ".zdebug_" forms, or those of a separate debug file
// named by ".kiv_debuglink") one compilation unit at a time until a unit
// covers the address, decodes the line program and the function DIEs only of
// the units it consults, and keeps everything in a per-handle cache on the
// handle's arena.
//
// Versions 2 to 4 are read as published; version 5 units and line tables
// (".debug_line_str", ".debug_str_offsets", ".debug_addr",
// ".debug_rnglists", the v5 directory and file entry formats) are read too,
// because that is what this host's compilers emit by default.
//
// Every read is bounds-checked: malformed information makes the lookup
// answer false (with a "Dwarf Error: ..." report), never a wild read.
#ifndef KEST_DWARF2_H
#define KEST_DWARF2_H

#include <cstdint>

#include "kest/kest.h"

struct dwarf_cache;
struct line_table;

// A half-open address range [low, high); a unit or function with no range
// has its inline first range [0, 0).
struct address_range {
  address_range *next;
  uint32_t low;
  uint32_t high;
};

// The DWARF source of find_nearest_line.  `address_size` 0 means 4.
// `cache` is the handle's slot for its dwarf_cache (created on the first
// lookup, on the handle's arena).  The answered strings live as long as the
// handle.
bool dwarf2_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                         uint32_t offset, const char **file_name, const char **function_name,
                         uint32_t *line, uint32_t address_size, dwarf_cache **cache);

// The separate debug file named by the handle's ".kiv_debuglink" section
// whose CRC matches: a heap path, or none.
char *locate_debug_companion(kest *handle, const char *directory);

// Reads the section `name` (else `compressed_name`, expanded) once into
// *buffer (on the handle's arena) and *size, relocated when `symbols` are
// given, and checks that `offset` lies inside it.
bool read_debug_section(kest *handle, const char *name, const char *compressed_name,
                        kest_symbol **symbols, uint64_t offset, uint8_t **buffer, uint32_t *size);

// Replaces "ZLIB"-compressed contents by their expansion (on the handle's
// arena); false, with the contents unchanged, when they cannot be expanded.
bool expand_compressed_section(kest *handle, uint8_t **buffer, uint32_t *size);

// Inflates the zlib stream(s) `in` into exactly `out_size` bytes at `out`;
// false when the data is damaged or expands to any other size.
bool inflate_exactly(const uint8_t *in, uint32_t in_size, uint8_t *out, uint32_t out_size);

// Gives a relocatable object's debug-info and loaded sections distinct
// addresses for the duration of one lookup.
bool assign_temporary_addresses(kest *handle, dwarf_cache *cache);

// Closes the separate debug file that a lookup opened for the handle, if
// any; called when the handle itself is closed.
void dwarf2_release(kest *handle, dwarf_cache *cache);

// Adds [low, high) to the list that starts at `first`, widening a range it
// touches when there is one.
bool add_address_range(kest *handle, address_range *first, uint32_t low, uint32_t high);

// The line-program decoder and the row lookup on their own, for callers that
// hold a ".debug_line" image: decodes the program at `offset` of
// [data, data + size) for a unit of `address_size` bytes with compilation
// directory `comp_dir` (or none).  `line_str` is ".debug_line_str" and
// `str` ".debug_str" (either may be empty) for version 5 tables.  None on
// failure, after a "Dwarf Error" report.
struct dwarf_sections_view {
  const uint8_t *line_str;
  uint32_t line_str_size;
  const uint8_t *str;
  uint32_t str_size;
};
line_table *dwarf_decode_line_table(kest *handle, const uint8_t *data, uint32_t size,
                                    uint32_t offset, uint32_t address_size, const char *comp_dir,
                                    const dwarf_sections_view *strings);
// The row that covers `address`: its file name and line.  False when no
// sequence covers it (or the row found ends a sequence).
bool dwarf_line_table_lookup(const line_table *table, uint32_t address, const char **file_name,
                             uint32_t *line);

#endif
