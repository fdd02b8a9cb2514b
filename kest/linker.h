// Generic symbol resolution and the generic linker.
//
// Every global symbol of every input enters the link hash table through
// _kest_generic_link_add_one_symbol, a fixed table of actions indexed by the
// kind of the incoming symbol and the state of its entry.  The ELF linker
// calls it after its own merging rules; the non-ELF formats (S-records,
// binary, hex) reach it through generic_add_symbols.  This unit also holds
// the generic archive-member search, link-once section handling with the
// process-wide already-linked table, the link_order records with the generic
// final link that writes them, and the repair of symbols whose output
// section was removed.
#ifndef KEST_LINKER_H
#define KEST_LINKER_H

#include <cstdint>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"

// ---------------------------------------------------------------------------
// Link orders: what the final link writes into one output section, in
// order.  The front end builds them from the statement tree; the final link
// of the output's target runs them.

enum link_order_kind : uint32_t {
  LINK_ORDER_UNDEFINED = 0,
  LINK_ORDER_INDIRECT = 1,      // contents of an input section
  LINK_ORDER_DATA = 2,          // a byte pattern repeated over `size`
  LINK_ORDER_SECTION_RELOC = 3, // a relocation against an output section
  LINK_ORDER_SYMBOL_RELOC = 4,  // a relocation against a named symbol
};

// The relocation a relocation order asks for.
struct link_order_reloc {
  uint32_t code; // KEST_RELOC_*
  union {
    kest_section *section; // LINK_ORDER_SECTION_RELOC: an output section
    const char *name;      // LINK_ORDER_SYMBOL_RELOC
  } target;
  uint32_t addend;
};

struct link_order {
  link_order *next;
  uint32_t kind;   // link_order_kind
  uint32_t offset; // in the output section, in bytes
  uint32_t size;
  union {
    struct {
      kest_section *section;
    } indirect;
    struct {
      uint8_t *contents; // the pattern
      uint32_t size;     // bytes of the pattern
    } data;
    struct {
      link_order_reloc *p;
    } reloc;
  } u;
};

// The generic relocated_section_contents operation: the input section of an
// indirect order with its relocations applied, in `data`.  Used for inputs
// whose target leaves that slot unfilled.
uint8_t *kest_generic_relocated_section_contents(kest *output, link_context *context,
                                                 link_order *order, uint8_t *data, bool relocatable,
                                                 kest_symbol **symbols);

// A new zeroed link order (kind LINK_ORDER_UNDEFINED) on the output's
// arena, appended to the section's list; none with KERR_NO_MEMORY.  The
// section's map_head/map_tail must hold link orders (or nothing) by then.
link_order *kest_new_link_order(kest *output, kest_section *section);

// ---------------------------------------------------------------------------
// Symbol resolution.

// Adds one symbol of `input` to the context's link hash table.  `string` is
// the target name of an indirect symbol or the text of a warning symbol;
// `copy` copies names and texts onto the table's arena; `collect` detects
// constructors and destructors by name.  `entry_slot` (may be none): on
// input an entry already looked up (or none to look the name up), on output
// the entry that was affected.  `indirect_target` (may be none): the entry
// a lookup of `string` would answer, when the caller has it already.  False
// when a callback asked to stop or on failure (the error code is set).
bool _kest_generic_link_add_one_symbol(link_context *context, kest *input, const char *name,
                                       uint32_t flags, kest_section *section, uint32_t value,
                                       const char *string, bool copy, bool collect,
                                       link_hash_entry **entry_slot,
                                       link_hash_entry *indirect_target = nullptr);

// The add_symbols slot of the non-ELF targets: an object's symbols, or the
// members of an archive that define undefined symbols.  The _collect
// variant also recognises constructors and destructors by name.
bool generic_add_symbols(kest *handle, link_context *context);
bool generic_add_symbols_collect(kest *handle, link_context *context);

// Reads the handle's symbol table once into output_symbols/symbol_count.
bool generic_link_read_symbols(kest *handle);

// Decides whether an archive member is needed (and, if so, adds it); false
// when the link must stop.
using archive_element_check_fn = bool (*)(kest *member, link_context *context, bool *needed);

// Pulls the members of `archive` that define undefined or common symbols,
// using the archive's symbol index and `check` for each candidate member.
bool generic_add_archive_symbols(kest *archive, link_context *context,
                                 archive_element_check_fn check);
// The generic element tests, without and with constructor detection.
bool generic_link_check_archive_element(kest *member, link_context *context, bool *needed);
bool generic_link_check_archive_element_collect(kest *member, link_context *context, bool *needed);

// ---------------------------------------------------------------------------
// Link-once sections.

// One kept section in the list of its name.
struct already_linked_item {
  already_linked_item *next;
  kest_section *section;
};

struct already_linked_entry {
  kest_hash_entry root;
  already_linked_item *kept; // newest first
};

// The process-wide table of kept link-once and group sections, shared by
// the generic and the ELF handling; the link pipeline creates and frees it.
bool kest_section_already_linked_table_init();
void kest_section_already_linked_table_free();
// The entry of `name`, created when missing; none on allocation failure.
already_linked_entry *kest_section_already_linked_table_lookup(const char *name);
// Adds `section` at the head of the entry's list.
bool kest_section_already_linked_table_insert(already_linked_entry *entry, kest_section *section);

// The section_already_linked slot of the non-ELF targets: keeps the first
// link-once section of each name and discards the later ones; answers
// true when `section` was discarded.
bool generic_section_already_linked(kest *input, kest_section *section, link_context *context);

// ---------------------------------------------------------------------------
// Final link for non-ELF outputs.

bool generic_final_link(kest *output, link_context *context);
// Writes a data order into the output section.
bool default_link_order(kest *output, link_context *context, kest_section *section,
                        link_order *order);
// Appends the relocation of a relocation order (relocatable output only).
bool reloc_link_order(kest *output, link_context *context, kest_section *section,
                      link_order *order);

// Moves symbols defined in output sections that were removed from the
// output to the nearest kept output section.
void fix_excluded_section_symbols(kest *output, link_context *context);

// ---------------------------------------------------------------------------

// Puts the generic link operations into a non-ELF target vector under
// construction.
constexpr void kest_generic_link_fill_slots(kest_target &t) {
  t.relocated_section_contents = kest_generic_relocated_section_contents;
  t.create_link_table = generic_link_table_create;
  t.add_symbols = generic_add_symbols;
  t.final_link = generic_final_link;
  t.section_already_linked = generic_section_already_linked;
}

#endif
