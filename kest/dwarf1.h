// Source positions for diagnostics: the ELF find_nearest_line operation,
// which asks in turn DWARF version 1 (".debug", ".line"), the DWARF reader
// of kest/dwarf2 (versions 2 and later), stabs (".stab", ".stabstr") and
// the object's own symbol table; the DWARF 1, stabs and symbol-table
// sources; and the reading of a debugging section with its relocations
// applied, which both DWARF readers use.
//
// Each source keeps its cache in the handle's ELF data, on the handle's
// arena, so that a run of diagnostics about one file reads and indexes its
// debugging sections once.  The lookup only reads the file; malformed
// debugging information makes a source answer false (or nothing), and the
// next source answers instead.
#ifndef KEST_DWARF1_H
#define KEST_DWARF1_H

#include <cstdint>

#include "kest/kest.h"

struct dwarf1_cache;
struct stabs_index;

// The find_nearest_line slot of the ELF targets.  `symbols` is the
// handle's canonical symbol array (null-terminated) or none.
bool elf_find_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                           uint32_t offset, const char **file_name, const char **function_name,
                           uint32_t *line);

// The DWARF version 1 source.
bool dwarf1_nearest_line(kest *handle, kest_section *section, kest_symbol **symbols,
                         uint32_t offset, const char **file_name, const char **function_name,
                         uint32_t *line);

// The stabs source.  False only for a hard failure; *found says whether a
// place was found.  `index` is the handle's slot for its stabs index.
bool stabs_nearest_line(kest *handle, kest_symbol **symbols, kest_section *section, uint32_t offset,
                        bool *found, const char **file_name, const char **function_name,
                        uint32_t *line, stabs_index **index);

// The symbol-table source: the last function or untyped symbol of `section`
// at or below `offset`, and (when `file_name` is given) the STT_FILE symbol
// that names its file.
bool find_function_by_symbols(kest *handle, kest_section *section, kest_symbol **symbols,
                              uint32_t offset, const char **file_name, const char **function_name);

// The contents of `section` with its relocations applied (for a
// relocatable object; any other section is read plainly) into
// `destination`, or into a new block on the handle's arena when none is
// given (as large as the larger of size and raw_size).  None on failure.
uint8_t *relocated_debug_contents(kest *handle, kest_section *section, uint8_t *destination,
                                  kest_symbol **symbols);

#endif
