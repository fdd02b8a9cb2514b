// The cross-reference table and the NOCROSSREFS rule.
//
// The notice callback reports every global symbol a file defines, holds as
// common or references; the table keeps one record per file per symbol. The
// --cref listing sorts the table by (demangled) name; the NOCROSSREFS check
// walks the relocations of the files that mention a symbol defined in a
// listed output section.

#include "vek/vekcref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "support/demangle.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

namespace {

// Entries and their file records are allocated through this table, which is what lets a checkpoint
// drop the newer ones by releasing part of its arena.
kest_hash_table cref_table;
// Set by the first add_cref and cleared by free_table. The table must not be walked or freed while
// this is false.
bool cref_initialised;
// Number of entries created. It has to agree with a full walk of the table, or print_cref aborts.
uint32_t cref_count;

// A copy of the table taken before an as-needed library is loaded, so that
// what the library added can be undone when it turns out not to be needed.
struct saved_entry {
  cref_entry *entry;
  kest_hash_entry *chain;
  cref_ref *refs;
};
// The flags are saved too, because a later notice for the same file adds bits to its existing
// record.
struct saved_ref {
  cref_ref *ref;
  cref_ref *next;
  uint32_t flags;
};
struct cref_checkpoint {
  bool active = false;
  // The array in use at the time of saving, kept beside its contents so that both can be put back
  // even if the table has since moved to another array.
  kest_hash_entry **buckets = nullptr;
  std::vector<kest_hash_entry *> bucket_copy;
  std::vector<saved_entry> entries;
  std::vector<saved_ref> refs;
  uint32_t size = 0;
  uint32_t table_count = 0;
  uint32_t entry_count = 0;
  void *mark = nullptr; // arena position: everything after it is the library's
};
cref_checkpoint checkpoint;

kest_hash_entry *cref_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key) {
  // The table's callback must allocate the full cref_entry, since the generic part is only its
  // first member and the casts between the two types rely on that.
  if (!block) block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(cref_entry)));
  if (!block) return nullptr;
  block = hash_new_entry(block, table, key);
  if (!block) return nullptr;
  auto *entry = reinterpret_cast<cref_entry *>(block);
  entry->demangled = nullptr;
  entry->refs = nullptr;
  // Counted only after every step that can fail.
  ++cref_count;
  return block;
}

// Visits entries in bucket order, not by name. The chain pointer is read after fn returns, so fn
// must neither free the entry nor add to the table.
template <typename F> void for_each_entry(F fn) {
  if (!cref_initialised) return;
  for (uint32_t i = 0; i < cref_table.size; ++i)
    for (kest_hash_entry *e = cref_table.buckets[i]; e; e = e->chain)
      fn(reinterpret_cast<cref_entry *>(e));
}

// Forgets the saved copy without touching the table, so whatever was added since the save stays.
void drop_checkpoint() {
  checkpoint = cref_checkpoint();
}

void save_checkpoint() {
  drop_checkpoint();
  // With no table yet the checkpoint stays inactive, and restore_checkpoint takes that to mean
  // that the whole table is newer than the save.
  if (!cref_initialised) return;
  checkpoint.active = true;
  checkpoint.buckets = cref_table.buckets;
  checkpoint.bucket_copy.assign(cref_table.buckets, cref_table.buckets + cref_table.size);
  checkpoint.size = cref_table.size;
  checkpoint.table_count = cref_table.count;
  checkpoint.entry_count = cref_count;
  for_each_entry([](cref_entry *e) {
    checkpoint.entries.push_back({e, e->root.chain, e->refs});
    for (cref_ref *r = e->refs; r; r = r->next)
      checkpoint.refs.push_back({r, r->next, r->flags});
  });
  // This one-byte allocation serves as a position marker: records allocated later lie after it and
  // are freed together with it. The saved vectors live outside the arena and are not affected.
  checkpoint.mark = arena_alloc(cref_table.arena, 1);
  if (!checkpoint.mark) {
    kest_set_error(KERR_NO_MEMORY);
    report_error(vek_text("%X%P: cref alloc failed: %E\n"));
    drop_checkpoint();
  }
}

void free_table() {
  if (cref_initialised) hash_table_free(&cref_table);
  // Clearing the table and the count along with the flag lets the next add_cref start from
  // nothing.
  cref_table = kest_hash_table();
  cref_initialised = false;
  cref_count = 0;
}

void restore_checkpoint() {
  if (!checkpoint.active) {
    free_table();
    return;
  }
  // The old array must be back in place before the saved bucket heads are copied into it, and the
  // size has to match that array.
  cref_table.buckets = checkpoint.buckets;
  std::copy(checkpoint.bucket_copy.begin(), checkpoint.bucket_copy.end(), cref_table.buckets);
  cref_table.size = checkpoint.size;
  cref_table.count = checkpoint.table_count;
  cref_count = checkpoint.entry_count;
  // If the library L was put in front of a list A, B, giving L, A, B, the saved head makes it A, B
  // again. Restoring the chain does the same for whole entries.
  for (const saved_entry &s : checkpoint.entries) {
    s.entry->root.chain = s.chain;
    s.entry->refs = s.refs;
  }
  for (const saved_ref &s : checkpoint.refs) {
    s.ref->next = s.next;
    s.ref->flags = s.flags;
  }
  // Releasing comes last, when no bucket, chain or file list points at a newer record any longer.
  arena_release(cref_table.arena, checkpoint.mark);
  drop_checkpoint();
}

link_hash_entry *main_entry(const char *name) {
  if (!link_info.symbol_table) return nullptr;
  return link_hash_lookup(link_info.symbol_table, name, false, false, true);
}

bool is_defined(const link_hash_entry *h) {
  return h->type == LH_DEFINED || h->type == LH_DEFWEAK;
}

// --- NOCROSSREFS -------------------------------------------------------------

kest_symbol **read_file_symbols(kest *file) {
  // The table is read once per file and kept on it, so the many checks made for one file share a
  // single read.
  if (file->output_symbols) return file->output_symbols;
  int64_t bound = file->target->symtab_size_bound(file);
  kest_symbol **table = nullptr;
  // Starting at -1 lets one message cover a bad bound, a failed allocation and a failed read.
  int64_t count = -1;
  if (bound >= 0) {
    table = static_cast<kest_symbol **>(
        kest_alloc(file, static_cast<uint64_t>(bound) + sizeof(kest_symbol *)));
    if (table) count = file->target->read_symbols(file, table);
  }
  if (count < 0) report_error(vek_text("%B%F: could not read symbols: %E\n"), file);
  // The count is stored with the table because check_nocrossrefs reads it from the file after
  // calling this function.
  file->output_symbols = table;
  file->symbol_count = static_cast<uint32_t>(count);
  return table;
}

bool group_lists(const nocrossref_list *group, const char *name) {
  for (const name_list *n = group->names; n; n = n->next)
    if (std::strcmp(n->name, name) == 0) return true;
  return false;
}

// Describes the symbol whose uses are being looked for. The defining section must have an output
// section, as check_file_references reads its name without testing; check_nocrossrefs ensures
// this.
struct reference_check {
  const char *name;       // symbol name, or null for a section symbol
  bool global;            // a global symbol rather than a local one
  kest_section *defining; // the symbol's input section
  const nocrossref_list *group;
};

bool reloc_matches(const reference_check &check, const kest_symbol *symbol) {
  if (!symbol) return false;
  if (check.global) {
    // Each file has its own symbol object for a global, so the match is by name. The referring
    // file may see the symbol as undefined, common, global or weak, and a local that happens to
    // share the name is turned down.
    bool external = kest_is_und_section(symbol->section) || kest_is_com_section(symbol->section) ||
                    (symbol->flags & (SYM_GLOBAL | SYM_WEAK));
    return external && symbol->name && std::strcmp(symbol->name, check.name) == 0;
  }
  // Local names can repeat within a file, so a local must also lie in the very same input section.
  // With no name to compare, only a section symbol matches.
  if (!(symbol->flags & (SYM_LOCAL | SYM_SECTION)) || symbol->section != check.defining)
    return false;
  if (check.name) return symbol->name && std::strcmp(symbol->name, check.name) == 0;
  return (symbol->flags & SYM_SECTION) != 0;
}

void check_file_references(kest *file, const reference_check &check) {
  kest_symbol **symbols = read_file_symbols(file);
  const char *defining_out = check.defining->output_section->name;
  std::vector<kest_reloc_entry *> relocs;
  for (kest_section *section = file->sections; section; section = section->next) {
    kest_section *out = section->output_section;
    if (!out || !out->name) continue;
    // With .text and .data in one group and the symbol in .text, relocations in .data are checked,
    // those in .text are allowed, and those in an unlisted .bss are passed over.
    if (std::strcmp(out->name, defining_out) == 0) continue;
    if (!group_lists(check.group, out->name)) continue;
    int64_t bound = file->target->reloc_size_bound(file, section);
    if (bound < 0) report_error(vek_text("%B%F: could not read relocs: %E\n"), file);
    if (bound == 0) continue;
    // Reassigning for each section clears the entries of the one before and leaves one spare slot.
    relocs.assign(static_cast<size_t>(bound) / sizeof(kest_reloc_entry *) + 1, nullptr);
    int64_t count = file->target->read_relocs(file, section, relocs.data(), symbols);
    if (count < 0) report_error(vek_text("%B%F: could not read relocs: %E\n"), file);
    for (int64_t i = 0; i < count; ++i) {
      const kest_reloc_entry *reloc = relocs[static_cast<size_t>(i)];
      const kest_symbol *symbol = reloc->symbol_ref ? *reloc->symbol_ref : nullptr;
      if (!reloc_matches(check, symbol)) continue;
      // A section symbol has no name in the check, so the relocation's own symbol supplies it, or
      // an empty string if that has none either.
      const char *shown = check.name ? check.name : symbol->name;
      report_error(vek_text("%X%C: prohibited cross reference from %s to `%T' in %s\n"), file,
                   section, reloc->address, out->name, shown ? shown : "", defining_out);
    }
  }
}

} // namespace

bool cref_wanted() {
  // The NOCROSSREFS check reads the same table, so it has to be filled even when no listing was
  // asked for.
  return config.want_cref || nocrossrefs != nullptr;
}

void add_cref(const char *name, kest *file, kest_section *section, uint32_t) {
  if (!cref_initialised) {
    if (!hash_table_init(&cref_table, cref_new_entry, sizeof(cref_entry))) {
      report_error(vek_text("%X%P: kest_hash_table_init of cref table failed: %E\n"));
      return;
    }
    cref_initialised = true;
  }
  auto *entry = reinterpret_cast<cref_entry *>(hash_lookup(&cref_table, name, true, true));
  if (!entry) {
    report_error(vek_text("%X%P: cref_hash_lookup failed: %E\n"));
    return;
  }
  cref_ref *ref = entry->refs;
  // Searching by file first keeps one record per file, however often the file mentions the symbol.
  while (ref && ref->file != file)
    ref = ref->next;
  if (!ref) {
    ref = static_cast<cref_ref *>(hash_allocate(&cref_table, sizeof(cref_ref)));
    if (!ref) {
      report_error(vek_text("%X%P: cref alloc failed: %E\n"));
      return;
    }
    ref->file = file;
    ref->flags = 0;
    ref->next = entry->refs;
    entry->refs = ref;
  }
  // The flags accumulate: a file that first refers to a symbol and later defines it carries both
  // bits, and print_cref then lists it among the definitions.
  if (kest_is_und_section(section))
    ref->flags |= CREF_UNDEF;
  else if (kest_is_com_section(section))
    ref->flags |= CREF_COMMON;
  else
    ref->flags |= CREF_DEF;
}

bool cref_as_needed_event(int event) {
  // Event 0 saves the table before a library is loaded, 1 undoes what was added since, and 2 keeps
  // it. Any other code gives false.
  switch (event) {
  case 0:
    save_checkpoint();
    return true;
  case 1:
    // If there is still no table, nothing was added and there is nothing to undo.
    if (cref_initialised) restore_checkpoint();
    return true;
  case 2:
    drop_checkpoint();
    return true;
  default:
    return false;
  }
}

void print_cref(FILE *stream) {
  constexpr size_t file_column = 50;
  report_to_stream(stream, vek_text("\nCross Reference Table\n\n"));
  const char *heading = vek_text("Symbol");
  report_to_stream(stream, "%s", heading);
  for (size_t column = std::strlen(heading); column < file_column; ++column)
    std::fputc(' ', stream);
  report_to_stream(stream, "File\n");
  if (!cref_initialised) {
    report_to_stream(stream, vek_text("No symbols\n"));
    return;
  }
  std::vector<cref_entry *> entries;
  entries.reserve(cref_count);
  std::vector<char *> demangled_names;
  for_each_entry([&](cref_entry *e) {
    char *d = config.demangle_names
                  ? kest_demangle(link_info.output_file, e->root.string, DEMANGLE_CXX)
                  : nullptr;
    // Only names returned by the demangler are collected for freeing; the others borrow the string
    // held in the entry.
    if (d) demangled_names.push_back(d);
    e->demangled = d ? d : e->root.string;
    entries.push_back(e);
  });
  if (entries.size() != cref_count) internal_abort("vek/vekcref", __LINE__, __func__);
  // Sorting uses the name as displayed. Entries whose displayed names are equal come out in no
  // fixed order.
  std::sort(entries.begin(), entries.end(), [](const cref_entry *a, const cref_entry *b) {
    return std::strcmp(a->demangled, b->demangled) < 0;
  });
  for (cref_entry *e : entries) {
    link_hash_entry *h = main_entry(e->root.string);
    if (!h) {
      // The symbol is still listed after this message, since only the tests on defined symbols
      // skip an entry.
      report_error("%P: symbol `%T' missing from main hash table\n", e->root.string);
    } else if (h->type == LH_DEFINED || h->type == LH_DEFWEAK) {
      kest_section *section = h->def_section;
      if (!section || !section->output_section) continue;
      // A symbol defined in a shared library is listed only if at least one ordinary file mentions
      // it too.
      if (section->owner && (section->owner->file_flags & FILE_DYNAMIC)) {
        bool only_shared = true;
        for (cref_ref *r = e->refs; r; r = r->next)
          if (!(r->file->file_flags & FILE_DYNAMIC)) only_shared = false;
        if (only_shared) continue;
      }
    }
    report_to_stream(stream, "%s ", e->demangled);
    size_t column = std::strlen(e->demangled) + 1;
    // The column is shared between calls, so the first file is padded from the end of the name and
    // later ones from the line start. A name of 49 characters or more fills the column, and its
    // first file follows after a single space.
    auto print_file = [&](const cref_ref *r) {
      for (; column < file_column; ++column)
        std::fputc(' ', stream);
      report_to_stream(stream, "%B\n", r->file);
      column = 0;
    };
    // Two passes put the defining files ahead of those that only refer to the symbol or hold it as
    // common.
    for (cref_ref *r = e->refs; r; r = r->next)
      if (r->flags & CREF_DEF) print_file(r);
    for (cref_ref *r = e->refs; r; r = r->next)
      if (!(r->flags & CREF_DEF)) print_file(r);
    // A column other than 0 means no file was printed, that is, an entry without any record.
    if (column != 0) internal_abort("vek/vekcref", __LINE__, __func__);
  }
  // The entries outlive this listing, so their borrowed pointers are cleared before the strings
  // are freed.
  for (cref_entry *e : entries)
    e->demangled = nullptr;
  for (char *d : demangled_names)
    std::free(d);
}

void check_nocrossrefs() {
  if (!cref_initialised || !nocrossrefs) return;
  for_each_entry([](cref_entry *e) {
    link_hash_entry *h = main_entry(e->root.string);
    if (!h) {
      report_error(vek_text("%P: symbol `%T' missing from main hash table\n"), e->root.string);
      return;
    }
    if (!is_defined(h) || !h->def_section || !h->def_section->output_section) return;
    const char *out_name = h->def_section->output_section->name;
    // Each group is checked by itself, so a reference that breaks two groups is reported twice.
    for (const nocrossref_list *group = nocrossrefs; group; group = group->next) {
      if (!out_name || !group_lists(group, out_name)) continue;
      reference_check check{e->root.string, true, h->def_section, group};
      // Only files recorded as mentioning the symbol have their relocations read.
      for (cref_ref *r = e->refs; r; r = r->next)
        check_file_references(r->file, check);
    }
  });
  // Local and section symbols are not in the table, so they are taken from each file's own
  // symbols. Only that file is searched for uses, because no other file can refer to them.
  for (input_statement *f = file_chain.head; f; f = f->next) {
    kest *file = f->handle;
    if (!file || (file->file_flags & FILE_DYNAMIC) || !file->target) continue;
    kest_symbol **symbols = read_file_symbols(file);
    uint32_t count = file->symbol_count;
    for (uint32_t i = 0; i < count; ++i) {
      const kest_symbol *symbol = symbols[i];
      if (!(symbol->flags & (SYM_LOCAL | SYM_SECTION))) continue;
      if (symbol->flags & (SYM_GLOBAL | SYM_WARNING | SYM_INDIRECT | SYM_FILE)) continue;
      kest_section *section = symbol->section;
      if (!section || !section->output_section || !section->output_section->name) continue;
      for (const nocrossref_list *group = nocrossrefs; group; group = group->next) {
        if (!group_lists(group, section->output_section->name)) continue;
        reference_check check{(symbol->flags & SYM_SECTION) ? nullptr : symbol->name, false,
                              section, group};
        check_file_references(file, check);
      }
    }
  }
}

void reset_cref_table() {
  // The checkpoint points at entries and buckets of the table, so it must not outlive them.
  drop_checkpoint();
  free_table();
}
