// The ELF link hash table and the addition of ELF inputs to a link.

#include "kest/elflink.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kest/archive.h"
#include "kest/elf-strtab.h"
#include "kest/linker.h"
#include "kest/merge.h"
#include "kest/stabs.h"
#include "kest/version-nodes.h"
#include "support/arena.h"
#include "support/msgcat.h"

namespace {

// One '@' joins a name to a version that is not the default, two mark the default version. Code
// below finds the first with strchr and looks at the next character: "foo@V1" is a plain versioned
// name, "foo@@V1" the default one.
constexpr char VERSION_CHAR = '@';
// Warning sections name the symbol whose use they warn about. The C
// libraries on this host spell the prefix the GNU way.
constexpr const char WARNING_PREFIX[] = ".kiv.warning.";
// Must stay as long as WARNING_PREFIX, since add_warning_sections compares and strips both with
// one length; the static_assert there holds the two together. With either prefix, a section ending
// in "gets" after the prefix warns about the symbol "gets".
constexpr const char HOST_WARNING_PREFIX[] = ".gnu.warning.";
constexpr uint32_t DT_AUDIT_TAG = 0x6ffffefc;

// Marks the end of an input's pending weak list, so that an entry at the
// end of the list is still known to be on it.
elf_link_entry weak_list_end;

// In the calls made through this handler, the arguments for %B and %A come first, in their own
// order, and the remaining ones follow, wherever they stand in the format. A message that begins
// with "%s" therefore still passes its name after the files and sections. The report_info callback
// further down is different: its arguments follow the format.
kest_error_handler_fn handler() {
  return kest_get_error_handler();
}

bool is_function_type(uint32_t type) {
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// Null counts as not shared, so the owner of a section that belongs to no input can be passed
// without a test.
bool is_shared(const kest *file) {
  return file && (file->file_flags & FILE_DYNAMIC) != 0;
}

bool is_defined(const link_hash_entry *entry) {
  return entry->type == LH_DEFINED || entry->type == LH_DEFWEAK;
}

// Looks at the entry itself and not through links. LH_NEW, LH_COMMON and LH_INDIRECT are neither
// undefined nor defined by these two tests, so callers that may hold a link resolve it with
// elf_real_entry first.
bool is_undefined(const link_hash_entry *entry) {
  return entry->type == LH_UNDEFINED || entry->type == LH_UNDEFWEAK;
}

// The last entry of the list has no successor, so a null next_undef alone does not prove that an
// entry is off the list; the comparison with the tail covers that case.
bool on_undefined_list(const link_hash_table *table, const link_hash_entry *entry) {
  return entry->next_undef != nullptr || table->undefs_tail == entry;
}

// A null table yields the default backend, so callers can test its hooks without first asking
// whether the link uses an ELF table.
const elf_link_backend *backend_of(const elf_link_table *htab) {
  return htab && htab->backend ? htab->backend : &elf_default_link_backend;
}

// The backend's hook replaces the common copy and is not run in addition to it, so a backend that
// supplies one has to do the common part as well. The entry that gains the references comes first.
void copy_refs(link_context *ctx, elf_link_entry *target, elf_link_entry *source) {
  const elf_link_backend *lbd = backend_of(elf_hash_table(ctx));
  if (lbd->copy_indirect_symbol)
    lbd->copy_indirect_symbol(ctx, target, source);
  else
    elf_copy_entry_refs(ctx, target, source);
}

// Without an output file there is nothing to disagree with, and the input counts as compatible.
// Otherwise the backend decides, and failing that the two targets must be the same object.
bool relocs_compatible(const elf_link_table *htab, const kest *input, const link_context *ctx) {
  const kest *output = ctx->output_file;
  if (!output) return true;
  const elf_link_backend *lbd = backend_of(htab);
  if (lbd->relocs_compatible) return lbd->relocs_compatible(input->target, output->target);
  return input->target == output->target;
}

// Makes an entry undefined (referenced by `owner`) or new, whatever it held.
void make_undefined(elf_link_entry *entry, kest *owner) {
  // The list link next_undef is not touched here or in make_new, so membership of the undefined
  // list is the caller's business. The merge picks "undefined" for an entry that is still listed,
  // and kest_elf_record_link_assignment repairs the list after making a listed entry new.
  entry->root.type = LH_UNDEFINED;
  entry->root.undef_owner = owner;
  entry->root.weak_owner = nullptr;
}

void make_new(elf_link_entry *entry) {
  entry->root.type = LH_NEW;
  entry->root.undef_owner = nullptr;
  entry->root.weak_owner = nullptr;
}

// Changes the type and the link but moves no references. Callers pair it with copy_refs, and the
// common copy moves counts and the dynamic index from a source of type LH_INDIRECT, so the type
// has to be set before that copy.
void make_indirect(elf_link_entry *entry, elf_link_entry *target) {
  entry->root.type = LH_INDIRECT;
  entry->root.link = &target->root;
  entry->root.warning = nullptr;
}

// A copy of `name` on the table's arena, with `length` bytes of it kept
// and `suffix` and `tail` appended.
char *table_string(elf_link_table *htab, const char *name, size_t length, const char *suffix,
                   const char *tail = nullptr) {
  // `name` need not end at `length`. With "foo@@V1", length 4 and suffix "V1" the result is
  // "foo@V1"; with length 3 and no suffix it is "foo". The string lives as long as the table,
  // unless it was made after a snapshot that is later restored, which releases it.
  size_t suffix_length = suffix ? strlen(suffix) : 0;
  size_t tail_length = tail ? strlen(tail) : 0;
  uint64_t total = (uint64_t)length + suffix_length + tail_length + 1;
  if (total > UINT32_MAX) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  char *copy = static_cast<char *>(hash_allocate(&htab->root.table, (uint32_t)total));
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  if (suffix_length) memcpy(copy + length, suffix, suffix_length);
  if (tail_length) memcpy(copy + length + suffix_length, tail, tail_length);
  copy[length + suffix_length + tail_length] = '\0';
  return copy;
}

// The owner of the section an entry is defined or common in, or its
// referencing input for an undefined entry.
kest *entry_owner(const elf_link_entry *entry, kest_section **section) {
  *section = nullptr;
  // Links, warnings and new entries give null, so pass a resolved entry. The section can be set
  // while the result is null, when the section has no owner; for an undefined entry the section
  // stays null even though an input is returned.
  switch (entry->root.type) {
  case LH_UNDEFINED:
  case LH_UNDEFWEAK:
    return entry->root.undef_owner;
  case LH_DEFINED:
  case LH_DEFWEAK:
    *section = entry->root.def_section;
    return entry->root.def_section ? entry->root.def_section->owner : nullptr;
  case LH_COMMON:
    *section = entry->root.common_info ? entry->root.common_info->common_section : nullptr;
    return *section ? (*section)->owner : nullptr;
  default:
    return nullptr;
  }
}

bool dynamic_list_matches(const link_context *ctx, const char *name) {
  dynamic_list *list = ctx->dynamic_list_tree;
  return list && list->match && list->match(&list->head, nullptr, name) != nullptr;
}

// Searches the names that the shared objects read so far ask for, not the DT_NEEDED lines planned
// for the output, which are kept in dt_needed_list. A null name is not found.
bool needed_list_contains(const elf_link_table *htab, const char *name) {
  if (!name) return false;
  for (const needed_entry *n = htab->needed_list; n; n = n->next)
    if (strcmp(n->name, name) == 0) return true;
  return false;
}

char *input_copy(kest *input, const char *text) {
  size_t length = strlen(text);
  char *copy = static_cast<char *>(kest_alloc(input, length + 1));
  if (copy) memcpy(copy, text, length + 1);
  return copy;
}

// ---------------------------------------------------------------------------
// The undo log of a provisional as-needed shared object.
//
// The symbols of an object named under --as-needed are added before it is
// known whether anything needs it; one that nothing needs must leave no
// trace.  While they are added, the log keeps the former bytes of each
// entry (and of its common record) before its first change, each entry
// made, and the hash chains as they were before the bucket array grew.
// Played backwards it leaves the table exactly as it was, chains and
// order of creation included, and it holds only what the object touched.

enum undo_kind : uint8_t {
  UNDO_SAVED, // `entry` had the bytes at `offset` (and its common record after them)
  UNDO_MADE,  // `entry` was made while the table held `count` entries
  UNDO_GROWN, // the bucket array grew; the old array, its heads and chains at `offset`
};

struct undo_record {
  link_hash_entry *entry;
  size_t offset;
  uint32_t count;
  undo_kind kind;
};

// Rounds up to a multiple of 8: 13 becomes 16 and 16 stays 16.
constexpr size_t round_up8(size_t n) {
  return (n + 7) & ~size_t(7);
}

struct as_needed_undo {
  elf_link_table *htab = nullptr;
  undo_record *records = nullptr;
  uint32_t record_count = 0, record_room = 0;
  char *bytes = nullptr; // saved entries and chains, 8-byte aligned pieces
  size_t byte_count = 0, byte_room = 0;
  // The entries logged so far (saved or made): open addressing over a
  // power-of-two array, so that an entry is saved once, before its first
  // change.
  link_hash_entry **logged = nullptr;
  size_t logged_count = 0, logged_room = 0;

  // The table as it was when the object came in.
  kest_hash_entry **buckets = nullptr;
  uint32_t size = 0, count = 0;
  link_hash_entry *undefs = nullptr, *undefs_tail = nullptr;
  uint32_t dynsym_count = 0;
  kest *dynobj = nullptr;
  void *mark = nullptr; // first block of the table's arena after that

  ~as_needed_undo() {
    free(records);
    free(bytes);
    free(logged);
  }

  kest_hash_table *table() const { return &htab->root.table; }

  // Adds `entry` to the logged set: 1 when it is new there, 0 when it was
  // logged already, -1 when memory ran out.
  int note(link_hash_entry *entry) {
    if ((logged_count + 1) * 2 > logged_room) {
      size_t room = logged_room ? logged_room * 2 : 256;
      auto **grown = static_cast<link_hash_entry **>(zeroed_slots(room));
      if (!grown) return -1;
      for (size_t i = 0; i < logged_room; i++)
        if (logged[i]) place(grown, room, logged[i]);
      free(logged);
      logged = grown;
      logged_room = room;
    }
    size_t mask = logged_room - 1;
    for (size_t i = slot_of(entry, mask);; i = (i + 1) & mask) {
      if (logged[i] == entry) return 0;
      if (!logged[i]) {
        logged[i] = entry;
        logged_count++;
        return 1;
      }
    }
  }

  static size_t slot_of(const link_hash_entry *entry, size_t mask) {
    uint64_t key = uint64_t(reinterpret_cast<uintptr_t>(entry)) >> 3;
    return size_t((key * 0x9e3779b97f4a7c15ull) >> 17) & mask;
  }
  static void place(link_hash_entry **set, size_t room, link_hash_entry *entry) {
    size_t mask = room - 1;
    size_t i = slot_of(entry, mask);
    while (set[i])
      i = (i + 1) & mask;
    set[i] = entry;
  }
  static void *zeroed_slots(size_t count) {
    void *block = kest_heap_alloc2(count, sizeof(link_hash_entry *));
    if (block) memset(block, 0, count * sizeof(link_hash_entry *));
    return block;
  }

  // Room for `length` more bytes; their offset in *offset.
  char *reserve(uint64_t length, size_t *offset) {
    length = (length + 7) & ~uint64_t(7);
    if (length > SIZE_MAX / 4 || byte_count > SIZE_MAX / 4) {
      kest_set_error(KERR_NO_MEMORY);
      return nullptr;
    }
    if (byte_room - byte_count < length) {
      size_t room = byte_room ? byte_room : 4096;
      while (room - byte_count < length)
        room *= 2;
      void *grown = kest_heap_realloc(bytes, room);
      if (!grown) return nullptr;
      bytes = static_cast<char *>(grown);
      byte_room = room;
    }
    *offset = byte_count;
    byte_count += length;
    return bytes + *offset;
  }

  bool push(undo_kind kind, link_hash_entry *entry, size_t offset, uint32_t entry_count) {
    if (record_count == record_room) {
      uint32_t room = record_room ? record_room * 2 : 64;
      void *grown = kest_heap_realloc(records, uint64_t(room) * sizeof(undo_record));
      if (!grown) return false;
      records = static_cast<undo_record *>(grown);
      record_room = room;
    }
    records[record_count++] = undo_record{entry, offset, entry_count, kind};
    return true;
  }

  // The entry's bytes before its first change.
  bool save(link_hash_entry *entry) {
    int fresh = note(entry);
    if (fresh <= 0) return fresh == 0;
    uint32_t entry_size = table()->entry_size;
    bool common = entry->type == LH_COMMON && entry->common_info;
    size_t offset;
    char *copy = reserve(round_up8(entry_size) + (common ? sizeof(link_common_info) : 0), &offset);
    if (!copy) return false;
    memcpy(copy, entry, entry_size);
    if (common) memcpy(copy + round_up8(entry_size), entry->common_info, sizeof(link_common_info));
    return push(UNDO_SAVED, entry, offset, 0);
  }

  // An entry being made; the table links it into its bucket next, and
  // grows when that passes three quarters full (as hash_grow_if_full
  // decides), which rewrites every chain.
  bool made(link_hash_entry *entry) {
    kest_hash_table *t = table();
    if (!t->frozen && uint64_t(t->count) + 1 > uint64_t(t->size) * 3 / 4 && !save_chains())
      return false;
    return note(entry) >= 0 && push(UNDO_MADE, entry, 0, t->count);
  }

  // The bucket array, its heads and every chain link, in walk order.
  bool save_chains() {
    kest_hash_table *t = table();
    size_t offset;
    char *copy = reserve(sizeof(kest_hash_entry **) +
                             (uint64_t(t->size) + t->count) * sizeof(kest_hash_entry *),
                         &offset);
    if (!copy) return false;
    memcpy(copy, &t->buckets, sizeof t->buckets);
    auto **links = reinterpret_cast<kest_hash_entry **>(copy + sizeof(kest_hash_entry **));
    memcpy(links, t->buckets, size_t(t->size) * sizeof(kest_hash_entry *));
    links += t->size;
    for (uint32_t b = 0; b < t->size; b++)
      for (kest_hash_entry *e = t->buckets[b]; e; e = e->chain)
        *links++ = e->chain;
    return push(UNDO_GROWN, nullptr, offset, t->size);
  }

  void undo_grown(const undo_record &record) {
    kest_hash_table *t = table();
    const char *saved = bytes + record.offset;
    memcpy(&t->buckets, saved, sizeof t->buckets);
    t->size = record.count;
    auto *const *links =
        reinterpret_cast<kest_hash_entry *const *>(saved + sizeof(kest_hash_entry **));
    memcpy(t->buckets, links, size_t(t->size) * sizeof(kest_hash_entry *));
    links += t->size;
    for (uint32_t b = 0; b < t->size; b++)
      for (kest_hash_entry *e = t->buckets[b]; e; e = e->chain)
        e->chain = *links++;
  }

  // Unlinks an entry that was made: the head of its bucket when it was
  // added, or a warning that took another entry's place in the chain.
  void undo_made(const undo_record &record) {
    kest_hash_table *t = table();
    kest_hash_entry *entry = &record.entry->root;
    kest_hash_entry **link = &t->buckets[entry->hash % t->size];
    while (*link && *link != entry)
      link = &(*link)->chain;
    if (!*link) return;
    if (t->count == record.count + 1) {
      *link = entry->chain;
      t->count--;
    } else if (record.entry->type == LH_WARNING && record.entry->link) {
      kest_hash_entry *replaced = &record.entry->link->root;
      replaced->chain = entry->chain;
      *link = replaced;
    }
  }

  void undo_saved(const undo_record &record) {
    uint32_t entry_size = table()->entry_size;
    const char *saved = bytes + record.offset;
    elf_link_entry *entry = elf_entry(record.entry);
    const elf_link_entry *before = reinterpret_cast<const elf_link_entry *>(saved);
    // An index that was hidden since gets its string reference back (one
    // that moved to another entry keeps a harmless extra one).
    if (htab->dynstr && before->dynamic_index != -1 &&
        entry->dynamic_index != before->dynamic_index)
      strtab_addref(htab->dynstr, before->dynstr_offset);
    memcpy(static_cast<void *>(entry), saved, entry_size);
    if (entry->root.type == LH_COMMON && entry->root.common_info)
      memcpy(entry->root.common_info, saved + round_up8(entry_size), sizeof(link_common_info));
  }
};

// The log of the object being added, while it is provisional.
thread_local as_needed_undo *active_undo = nullptr;

// Logs `entry`, and the entries its indirect and warning links lead to,
// before a change.
bool undo_touch(link_hash_entry *entry) {
  as_needed_undo *undo = active_undo;
  if (!undo) return true;
  uint64_t bound = uint64_t(undo->table()->count) + 2;
  for (uint64_t steps = 0; entry && steps <= bound; steps++) {
    if (!undo->save(entry)) return false;
    if (entry->type != LH_INDIRECT && entry->type != LH_WARNING) break;
    entry = entry->link;
  }
  return true;
}

// Logs the entry the indirect links of version aliases will lead to: that
// of `name` (`target`), or under --wrap whatever the wrapped lookup finds.
bool touch_indirect_target(kest *input, link_context *ctx, const char *name,
                           link_hash_entry *target) {
  if (!active_undo) return true;
  if (!target) target = wrapped_link_hash_lookup(input, ctx, name, false, false, false);
  return !target || undo_touch(target);
}

bool in_chains(kest_hash_table *table, const link_hash_entry *entry) {
  for (kest_hash_entry *e = table->buckets[entry->root.hash % table->size]; e; e = e->chain)
    if (e == &entry->root) return true;
  return false;
}

} // namespace

void elf_hide_symbol(link_context *ctx, elf_link_entry *entry, bool force_local) {
  const elf_link_backend *lbd = backend_of(elf_hash_table(ctx));
  if (lbd->hide_symbol)
    lbd->hide_symbol(ctx, entry, force_local);
  else
    elf_hide_entry(ctx, entry, force_local);
}

// ---------------------------------------------------------------------------
// Entries and tables.

const elf_link_backend elf_default_link_backend = {
    nullptr, // check_relocs
    nullptr, // add_symbol_hook
    nullptr, // merge_symbol_attribute
    nullptr, // archive_symbol_lookup
    nullptr, // hide_symbol
    nullptr, // copy_indirect_symbol
    nullptr, // create_dynamic_sections
    nullptr, // size_dynamic_sections
    nullptr, // relocs_compatible
    8,       // dynamic_entry_size
    false,   // can_refcount
    false,   // collect
};

// Null gives null. A link that points nowhere, or a chain that was cut, is returned as it stands,
// so the result may in those cases still be of type LH_INDIRECT or LH_WARNING.
elf_link_entry *elf_real_entry(elf_link_entry *entry) {
  // Symbol addition never builds a loop of links and real chains are a
  // few links long; a chain this long can only be a loop, and is cut
  // rather than followed forever.
  constexpr uint32_t longest_chain = 1u << 16;
  for (uint32_t steps = 0; entry && steps < longest_chain; steps++) {
    if (entry->root.type != LH_INDIRECT && entry->root.type != LH_WARNING) break;
    if (!entry->root.link) break;
    entry = elf_entry(entry->root.link);
  }
  return entry;
}

kest_hash_entry *elf_new_entry(kest_hash_entry *block, kest_hash_table *table, const char *key) {
  if (!block) block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(elf_link_entry)));
  if (!block) return nullptr;
  if (active_undo && table == active_undo->table() &&
      !active_undo->made(reinterpret_cast<link_hash_entry *>(block))) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  block = link_hash_new_entry(block, table, key);
  if (!block) return nullptr;
  elf_link_entry *entry = reinterpret_cast<elf_link_entry *>(block);
  const elf_link_table *htab = reinterpret_cast<const elf_link_table *>(table);
  memset(reinterpret_cast<char *>(entry) + sizeof(link_hash_entry), 0,
         sizeof(elf_link_entry) - sizeof(link_hash_entry));
  entry->output_index = -1;
  entry->dynamic_index = -1;
  entry->got_ref = htab->init_got_ref;
  entry->plt_ref = htab->init_plt_ref;
  entry->not_from_elf = 1;
  return block;
}

bool elf_link_table_init(elf_link_table *table, kest *output, kest_hash_new_entry_fn constructor,
                         uint32_t entry_size, int32_t target_id, const elf_link_backend *backend) {
  // A null backend selects the default one. On failure the table itself still belongs to the
  // caller, which has to free it. table_kind is set last, so a table whose base failed to
  // initialize is not marked as ELF.
  table->backend = backend ? backend : &elf_default_link_backend;
  table->target_id = target_id;
  // Backends that count references start at 0, the others at -1. A count above the start means
  // "has references", so 0 already says so for a backend that does not count.
  int32_t initial = table->backend->can_refcount ? 0 : -1;
  table->init_got_ref = initial;
  table->init_plt_ref = initial;
  table->init_got_offset = -1;
  table->init_plt_offset = -1;
  // Index 0 of an ELF dynamic symbol table is the null symbol, so the first exported symbol gets
  // index 1.
  table->dynsym_count = 1;
  if (!link_hash_table_init(&table->root, output, constructor, entry_size)) return false;
  table->root.table_kind = LINK_TABLE_ELF;
  return true;
}

link_hash_table *elf_link_table_create(kest *output) {
  elf_link_table *table = static_cast<elf_link_table *>(calloc(1, sizeof(elf_link_table)));
  if (!table) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  // An output that is missing or not ELF leaves the id at 0. scan_relocations later compares this
  // id with that of the input and passes over inputs that differ.
  int32_t target_id = 0;
  if (output && output->target && output->target->family == FAMILY_ELF)
    target_id = elf_backend_of(output)->target_id;
  if (!elf_link_table_init(table, output, elf_new_entry, sizeof(elf_link_entry), target_id,
                           nullptr)) {
    free(table);
    return nullptr;
  }
  return &table->root;
}

// Accepts a null table and tables of another kind. The string table and the merge groups are
// released on their own, before the hash table and finally the structure that holds their
// pointers.
void elf_link_table_free(link_hash_table *table) {
  if (!table) return;
  if (is_elf_hash_table(table)) {
    elf_link_table *htab = reinterpret_cast<elf_link_table *>(table);
    if (htab->dynstr) strtab_free(htab->dynstr);
    free_merge_groups(static_cast<merge_group *>(htab->merge_info));
  }
  hash_table_free(&table->table);
  free(table);
}

// Creates the record on first use, zeroed, in the input's own memory; zeroed also means that no
// needed_class flag is set. Null can mean either that the input is not an ELF object or that
// memory ran out.
elf_input_link_data *elf_link_data(kest *input) {
  if (!input || !input->target || input->target->family != FAMILY_ELF ||
      input->format != FORMAT_OBJECT)
    return nullptr;
  elf_file_data *tdata = elf_tdata(input);
  if (!tdata) return nullptr;
  if (!tdata->link_data) tdata->link_data = kest_zalloc(input, sizeof(elf_input_link_data));
  return static_cast<elf_input_link_data *>(tdata->link_data);
}

// Takes an index into the whole symbol table. With first_global 5, index 7 is slot 2, and indexes
// 0 to 4 are local symbols and give null. A slot may also be null: skipped symbols leave it empty,
// and restoring a snapshot clears them all.
elf_link_entry *elf_global_entry(kest *input, uint32_t symbol_index) {
  elf_input_link_data *data = elf_link_data(input);
  if (!data || !data->sym_hashes || symbol_index < data->first_global) return nullptr;
  uint32_t slot = symbol_index - data->first_global;
  return slot < data->sym_hash_count ? data->sym_hashes[slot] : nullptr;
}

// ---------------------------------------------------------------------------
// Small operations on entries.

bool elf_symbolic_binding(const elf_link_entry *entry, const link_context *ctx) {
  // A unique symbol must resolve to one definition in the whole process, so neither symbolic
  // option may tie it to this output. With a dynamic list in use, the symbols that are not on the
  // list are the ones bound here.
  if (entry->unique_binding) return false;
  return ctx->bind_locally || (ctx->dynamic_list_in_use && !entry->listed_dynamic);
}

// Visibility is tested before definition, so a hidden symbol counts as local even when nothing
// here defines it. After that a definition in this output is required, and for default visibility
// also something that keeps others from replacing it. A null entry counts as local.
bool elf_symbol_binds_locally(const elf_link_entry *entry, const link_context *ctx,
                              bool protected_functions_local) {
  if (!entry) return true;
  uint32_t visibility = elf_visibility(entry);
  if (visibility == STV_INTERNAL || visibility == STV_HIDDEN) return true;
  // A common symbol that the link turned into a definition is defined
  // here even though no regular input defined it.
  bool allocated_common =
      entry->root.type == LH_DEFINED && !entry->def_by_regular && !entry->def_by_shared;
  if (!entry->def_by_regular && !allocated_common) return false;
  if (entry->made_local || entry->dynamic_index == -1 || ctx->build_executable ||
      elf_symbolic_binding(entry, ctx))
    return true;
  if (visibility == STV_DEFAULT) return false;
  // Protected: calls bind locally, the address may not (pointer equality).
  if (is_elf_hash_table(ctx->symbol_table) && is_function_type(entry->elf_type))
    return protected_functions_local;
  return true;
}

// Without force_local the symbol only loses its PLT entry. An STT_GNU_IFUNC symbol keeps its PLT
// data in either case, because calls to it go through the PLT even when it is local.
void elf_hide_entry(link_context *ctx, elf_link_entry *entry, bool force_local) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (entry->elf_type != STT_GNU_IFUNC) {
    entry->plt_ref = htab ? htab->init_plt_offset : -1;
    entry->plt_needed = 0;
  }
  if (!force_local) return;
  entry->made_local = 1;
  // Dropping the index also drops one reference to the name in .dynstr. dynsym_count is not
  // lowered, so the indexes in use can have gaps from here on.
  if (entry->dynamic_index != -1) {
    entry->dynamic_index = -1;
    if (htab && htab->dynstr) strtab_delref(htab->dynstr, entry->dynstr_offset);
  }
}

// The flags are merged whatever the source is. Counts and the dynamic index move only if the
// source has become a link, since a source that stays a symbol of its own still needs them.
void elf_copy_entry_refs(link_context *ctx, elf_link_entry *target, elf_link_entry *source) {
  elf_link_table *htab = elf_hash_table(ctx);
  target->ref_by_shared |= source->ref_by_shared;
  target->ref_by_regular |= source->ref_by_regular;
  target->ref_by_regular_strong |= source->ref_by_regular_strong;
  target->direct_ref |= source->direct_ref;
  target->plt_needed |= source->plt_needed;
  target->address_taken |= source->address_taken;
  if (source->root.type != LH_INDIRECT || !htab) return;

  // Moves the count and resets the source, so a second call adds nothing. With a start value of
  // -1, a target at -1 and a source at 2, the target is first raised to 0 and ends at 2; without
  // that step it would end at 1.
  if (source->got_ref > htab->init_got_ref) {
    if (target->got_ref < 0) target->got_ref = 0;
    target->got_ref += source->got_ref;
    source->got_ref = htab->init_got_ref;
  }
  if (source->plt_ref > htab->init_plt_ref) {
    if (target->plt_ref < 0) target->plt_ref = 0;
    target->plt_ref += source->plt_ref;
    source->plt_ref = htab->init_plt_ref;
  }
  // The index and its string reference move together. If the target had an index already, its own
  // string reference is given up first, because its offset is about to be overwritten.
  if (source->dynamic_index != -1) {
    if (target->dynamic_index != -1 && htab->dynstr)
      strtab_delref(htab->dynstr, target->dynstr_offset);
    target->dynamic_index = source->dynamic_index;
    target->dynstr_offset = source->dynstr_offset;
    source->dynamic_index = -1;
    source->dynstr_offset = 0;
  }
}

bool elf_export_dynamic_symbol(link_context *ctx, elf_link_entry *entry) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (entry->dynamic_index != -1) return true;
  if (ctx->no_dynamic_linker && !htab->needed_list) {
    // Without a dynamic linker and without shared objects (a static PIE)
    // the program relocates itself and looks no symbol up: everything
    // binds locally, and an undefined weak symbol is zero.
    if (entry->root.type == LH_UNDEFWEAK)
      entry->st_other = (uint8_t)((entry->st_other & ~3u) | STV_HIDDEN);
    else if (!is_undefined(&entry->root))
      entry->made_local = 1;
    return true;
  }
  uint32_t visibility = elf_visibility(entry);
  if ((visibility == STV_INTERNAL || visibility == STV_HIDDEN) && !is_undefined(&entry->root)) {
    entry->made_local = 1;
    if (!htab->relocatable_executable) return true;
  }
  if (!htab->dynstr) {
    htab->dynstr = strtab_create();
    if (!htab->dynstr) return false;
  }
  // A version suffix never reaches .dynstr.
  const char *name = entry->root.root.string;
  const char *at = strchr(name, VERSION_CHAR);
  int64_t index;
  if (!at) {
    index = strtab_add(htab->dynstr, name, htab->copy_dynamic_names);
  } else {
    char *base = table_string(htab, name, size_t(at - name), nullptr);
    if (!base) return false;
    index = strtab_add(htab->dynstr, base, htab->copy_dynamic_names);
  }
  if (index == -1) return false;
  entry->dynamic_index = (int32_t)htab->dynsym_count++;
  entry->dynstr_offset = (uint32_t)index;
  return true;
}

// `sym` is null when a script assignment calls. Name patterns are tried while the entry is new,
// which is why the merge calls this before it looks at the type, and why script assignments call
// it in their LH_NEW case.
void elf_mark_listed_dynamic(link_context *ctx, elf_link_entry *entry, const elf_sym *sym) {
  if (entry->listed_dynamic || ctx->emit_relocatable) return;
  bool data = entry->elf_type == STT_OBJECT || (sym && ELF32_ST_TYPE(sym->st_info) == STT_OBJECT);
  if ((ctx->dynamic_list_data_syms && data) ||
      (entry->root.type == LH_NEW && dynamic_list_matches(ctx, entry->root.root.string)))
    entry->listed_dynamic = 1;
}

// The backend's hook runs for shared inputs too, but the common rule below stops for them: the
// visibility a shared object gives its symbol does not restrict the symbol in this output.
void elf_merge_visibility(kest *input, link_context *ctx, elf_link_entry *entry, const elf_sym *sym,
                          bool definition, bool from_shared) {
  const elf_link_backend *lbd = backend_of(elf_hash_table(ctx));
  if (lbd->merge_symbol_attribute) lbd->merge_symbol_attribute(entry, sym, definition, from_shared);
  if (from_shared) return;
  uint32_t incoming = sym->st_other & 3;
  // A definition from an input that must not export anything is hidden.
  bool no_export =
      input->no_export || (input->containing_archive && input->containing_archive->no_export);
  if (definition && no_export && incoming != STV_INTERNAL) incoming = STV_HIDDEN;
  if (incoming == STV_DEFAULT) return;
  uint32_t current = elf_visibility(entry);
  // The non-default values run from internal (1) through hidden (2) to protected (3), so the
  // smaller one is the stricter. Protected meeting hidden gives 2; a current value of 0 is no
  // restriction and simply takes the incoming one.
  uint32_t merged = current == 0 ? incoming : (incoming < current ? incoming : current);
  // st_other holds more than the visibility, so the bits above the lowest two are kept.
  entry->st_other = uint8_t((entry->st_other & ~3u) | merged);
}

// ---------------------------------------------------------------------------
// The DT_NEEDED bookkeeping.

int elf_add_needed_entry(kest *input, link_context *ctx, const char *soname, bool add) {
  // Returns 1 if the soname is listed already, 0 if it was not, and -1 on failure. With `add`
  // false it is a query, though it may still set dynobj and create the string table. The soname
  // pointer is stored and not copied, so it must live as long as the table.
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return -1;
  }
  if (!htab->dynobj) htab->dynobj = input;
  if (!htab->dynstr) {
    htab->dynstr = strtab_create();
    if (!htab->dynstr) return -1;
  }
  for (const elf_dt_needed *n = htab->dt_needed_list; n; n = n->next)
    if (strcmp(n->name, soname) == 0) return 1;
  if (!add) return 0;

  int64_t index = strtab_add(htab->dynstr, soname, false);
  if (index == -1) return -1;
  // The dynamic sections must exist once a DT_NEEDED line does. From here on each failure gives
  // back the string reference taken above.
  if (!htab->dynamic_sections_created) {
    const elf_link_backend *lbd = backend_of(htab);
    if (lbd->create_dynamic_sections && !lbd->create_dynamic_sections(htab->dynobj, ctx)) {
      strtab_delref(htab->dynstr, index);
      return -1;
    }
  }
  elf_dt_needed *line =
      static_cast<elf_dt_needed *>(hash_allocate(&htab->root.table, sizeof(elf_dt_needed)));
  if (!line) {
    strtab_delref(htab->dynstr, index);
    return -1;
  }
  line->next = nullptr;
  line->by = input;
  line->name = soname;
  line->dynstr_index = index;
  // Appending keeps the lines in the order in which the objects were recorded.
  elf_dt_needed **tail = &htab->dt_needed_list;
  while (*tail)
    tail = &(*tail)->next;
  *tail = line;
  return 0;
}

// ---------------------------------------------------------------------------
// Merging an incoming symbol with its entry.

bool elf_merge_incoming_symbol(kest *input, link_context *ctx, const char *name, const elf_sym *sym,
                               kest_section **section, uint32_t *value, uint32_t *old_alignment,
                               elf_link_entry **entry_slot, bool *skip, bool *override,
                               bool *type_change_ok, bool *size_change_ok,
                               const kest_hash_key *key) {
  *skip = false;
  *override = false;
  elf_link_table *htab = elf_hash_table(ctx);
  kest_section *sec = *section;
  uint32_t bind = ELF32_ST_BIND(sym->st_info);
  uint32_t type = ELF32_ST_TYPE(sym->st_info);

  // Thread-local symbols of a --just-symbols input cannot join this
  // output's thread-local block.
  if (type == STT_TLS && !kest_is_standard_section(sec) &&
      sec->info_kind == SEC_INFO_JUST_SYMBOLS) {
    *skip = true;
    return true;
  }

  // Without --wrap the wrapped lookup is the plain one.
  link_hash_entry *found =
      kest_is_und_section(sec) && ctx->wrapped_symbols
          ? wrapped_link_hash_lookup(input, ctx, name, true, false, false)
      : key ? link_hash_lookup_key(ctx->symbol_table, name, *key, true, false, false)
            : link_hash_lookup(ctx->symbol_table, name, true, false, false);
  if (!found || !undo_touch(found)) return false;
  elf_link_entry *first = elf_entry(found);
  *entry_slot = first;
  if (!htab || !relocs_compatible(htab, input, ctx)) return true;

  elf_link_entry *h = elf_real_entry(first);
  elf_mark_listed_dynamic(ctx, h, sym);
  if (h->root.type == LH_NEW) {
    h->not_from_elf = 0;
    return true;
  }

  kest_section *old_section;
  kest *old_input = entry_owner(h, &old_section);

  bool new_weak = bind == STB_WEAK;
  bool old_weak = h->root.type == LH_DEFWEAK || h->root.type == LH_UNDEFWEAK;
  bool new_shared = is_shared(input);
  if (old_input == input && (new_weak || old_weak) && (!new_shared || !h->def_by_regular))
    return true;

  bool old_shared =
      old_input ? is_shared(old_input) : (old_section && is_shared(old_section->owner));
  bool new_def = !kest_is_und_section(sec) && !kest_is_com_section(sec);
  bool old_def = !is_undefined(&h->root) && h->root.type != LH_COMMON;
  bool new_func = is_function_type(type);
  bool old_func = is_function_type(h->elf_type);

  // A default-version alias from a shared object must not take over a
  // regular symbol of another kind.
  if (!old_alignment && !ctx->build_shared && !ctx->export_all_dynamic && !h->ref_by_shared &&
      new_shared && new_def && !old_shared && (old_def || h->root.type == LH_COMMON) &&
      type != h->elf_type && type != STT_NOTYPE && h->elf_type != STT_NOTYPE &&
      !(new_func && old_func)) {
    *skip = true;
    return true;
  }

  if (old_input && (type == STT_TLS) != (h->elf_type == STT_TLS)) {
    bool tls_new = type == STT_TLS;
    kest *tls_input = tls_new ? input : old_input;
    kest *other_input = tls_new ? old_input : input;
    kest_section *tls_section = tls_new ? sec : old_section;
    kest_section *other_section = tls_new ? old_section : sec;
    bool tls_def = tls_new ? new_def : old_def;
    bool other_def = tls_new ? old_def : new_def;
    if (tls_def && !tls_section) tls_def = false;
    if (other_def && !other_section) other_def = false;
    if (tls_def && other_def)
      handler()(kest_text("%s: TLS definition in %B section %A mismatches non-TLS definition in %B "
                          "section %A"),
                tls_input, tls_section, other_input, other_section, name);
    else if (!tls_def && !other_def)
      handler()(kest_text("%s: TLS reference in %B mismatches non-TLS reference in %B"), tls_input,
                other_input, name);
    else if (tls_def)
      handler()(kest_text("%s: TLS definition in %B section %A mismatches non-TLS reference in %B"),
                tls_input, tls_section, other_input, name);
    else
      handler()(kest_text("%s: TLS reference in %B mismatches non-TLS definition in %B section %A"),
                tls_input, other_input, other_section, name);
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }

  // Whether some shared object defines the symbol, and whether every
  // shared reference is weak.
  if (new_shared && !h->shared_definition_seen) {
    if (!kest_is_und_section(sec))
      h->shared_definition_seen = 1;
    else if (!h->ref_by_shared) {
      if (bind == STB_WEAK) h->weak_in_all_shared = 1;
    } else if (bind != STB_WEAK) {
      h->weak_in_all_shared = 0;
    }
  }

  if (new_shared && new_def && elf_visibility(h) != STV_DEFAULT) {
    // The regular symbol is not visible to the shared object: its
    // definition is ignored, but the symbol must stay visible to it.
    *skip = true;
    h->ref_by_shared = 1;
    if (elf_visibility(h) == STV_PROTECTED) return elf_export_dynamic_symbol(ctx, h);
    return true;
  }
  if (!new_shared && (sym->st_other & 3) != STV_DEFAULT && h->def_by_shared) {
    // A regular symbol that the shared objects must not see removes the
    // shared definition.
    if (first->root.type == LH_INDIRECT) {
      if (h->ref_by_regular) {
        elf_link_entry *versioned = first;
        versioned->root.type = h->root.type;
        h->root.type = LH_INDIRECT;
        copy_refs(ctx, versioned, h);
        if ((sym->st_other & 3) == STV_PROTECTED) {
          make_indirect(h, versioned);
          versioned->shared_definition_seen = 1;
          versioned->ref_by_shared = 1;
        } else {
          h->root.type = versioned->root.type;
          versioned->ref_by_shared = 0;
          elf_hide_symbol(ctx, versioned, true);
        }
        h = versioned;
      } else {
        h = first;
      }
    }
    // An entry still on the undefined list must not be appended to it
    // again, which a common arriving at a new entry would do.
    if (on_undefined_list(ctx->symbol_table, &h->root) &&
        (kest_is_und_section(sec) || kest_is_com_section(sec)))
      make_undefined(h, input);
    else
      make_new(h);
    if (h->def_by_shared) {
      h->def_by_shared = 0;
      h->ref_by_shared = 1;
      h->shared_definition_seen = 1;
    }
    h->size = 0;
    h->elf_type = STT_NOTYPE;
    return true;
  }

  if (bind == STB_GNU_UNIQUE) h->unique_binding = 1;

  // A regular definition beats a shared one whatever their bindings.
  if (new_weak && !new_shared && new_def && old_shared) new_weak = false;
  if (old_weak && new_shared && old_def && !old_shared) old_weak = false;

  if (new_func && old_func) *type_change_ok = true;
  if (new_weak || old_weak || (new_def && h->root.type == LH_UNDEFINED)) {
    *type_change_ok = true;
    *size_change_ok = true;
  }
  if (h->root.type == LH_UNDEFINED) *size_change_ok = true;

  bool new_shared_common = new_shared && new_def && !new_weak && (sec->flags & SF_ALLOC) &&
                           !(sec->flags & SF_LOAD) && sym->st_size > 0 && !new_func;
  bool old_shared_common = old_shared && h->root.type == LH_DEFINED && h->def_by_shared &&
                           old_section && (old_section->flags & SF_ALLOC) &&
                           !(old_section->flags & SF_LOAD) && h->size > 0 && !old_func;

  if (old_shared_common && new_shared_common && sym->st_size != h->size) {
    if (ctx->callback_table && ctx->callback_table->multiple_common &&
        !ctx->callback_table->multiple_common(ctx, name, old_input, LH_COMMON, h->size, input,
                                              LH_COMMON, sym->st_size))
      return false;
    if (sym->st_size > h->size) h->size = sym->st_size;
    *size_change_ok = true;
  }

  // A shared definition never replaces an existing definition, nor a
  // common when it is weak or a function.
  if (new_shared && new_def && (old_def || (h->root.type == LH_COMMON && (new_weak || new_func)))) {
    *override = true;
    new_def = false;
    new_shared_common = false;
    *section = sec = &kest_und_section;
    *size_change_ok = true;
    if (h->root.type == LH_COMMON) *type_change_ok = true;
  }

  // A shared "common" (allocated, not loaded data) meeting a real common
  // leaves the common in charge.
  if (new_shared_common && h->root.type == LH_COMMON) {
    *override = true;
    new_def = false;
    *value = sym->st_size;
    *section = sec = &kest_com_section;
    *size_change_ok = true;
  }

  if (new_def && old_def && new_weak) {
    *skip = true;
    elf_merge_visibility(input, ctx, h, sym, new_def, new_shared);
    uint32_t visibility = elf_visibility(h);
    if (h->dynamic_index != -1 && (visibility == STV_INTERNAL || visibility == STV_HIDDEN))
      elf_hide_symbol(ctx, h, true);
    return true;
  }

  if (new_shared) return true;

  elf_link_entry *flip = nullptr;
  // A regular definition (or a common that meets a weak or function
  // definition) replaces the definition of a shared object.
  if ((new_def || (kest_is_com_section(sec) && (old_weak || old_func))) && old_shared && old_def &&
      h->def_by_shared) {
    make_undefined(h, old_section ? old_section->owner : old_input);
    *size_change_ok = true;
    old_shared_common = false;
    if (kest_is_com_section(sec)) {
      if (old_func) {
        h->def_by_shared = 0;
        h->elf_type = STT_NOTYPE;
      }
      *type_change_ok = true;
    }
    if (first->root.type == LH_INDIRECT)
      flip = first;
    else
      h->version_ref.def = nullptr;
  }

  if (old_shared_common && kest_is_com_section(sec)) {
    if (ctx->callback_table && ctx->callback_table->multiple_common &&
        !ctx->callback_table->multiple_common(ctx, name, old_input, LH_COMMON, h->size, input,
                                              LH_COMMON, *value))
      return false;
    if (h->size > *value) *value = h->size;
    KEST_ASSERT(old_alignment != nullptr);
    if (old_alignment && old_section) *old_alignment = old_section->align_power;
    make_undefined(h, old_section ? old_section->owner : old_input);
    *size_change_ok = true;
    *type_change_ok = true;
    if (first->root.type == LH_INDIRECT)
      flip = first;
    else
      h->version_ref.def = nullptr;
  }

  if (flip) {
    // The versioned shared definition stays as it was; the plain name,
    // which pointed at it, takes the regular definition.
    flip->root.type = h->root.type;
    flip->root.undef_owner = h->root.undef_owner;
    flip->root.weak_owner = nullptr;
    make_indirect(h, flip);
    copy_refs(ctx, flip, h);
    if (h->def_by_shared) {
      h->def_by_shared = 0;
      flip->ref_by_shared = 1;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Relocations of an input section.

elf_internal_rela *elf_read_link_relocs(kest *input, kest_section *section, bool keep) {
  // Null means either "no relocations" or a failure, so the error is cleared first and a caller
  // can tell the two apart. With `keep` the array belongs to the input and is cached; without it
  // the caller frees the array.
  kest_set_error(KERR_NONE);
  elf_section_data *esd = elf_section_data_of(section);
  if (!esd) return nullptr;
  // A cached array is returned even if `keep` is false. A caller must therefore compare the result
  // with esd->relocs before freeing it, as scan_relocations does.
  if (esd->relocs) return esd->relocs;
  if (section->reloc_count == 0 || !(section->flags & SF_RELOC)) return nullptr;

  elf_file_data *tdata = elf_tdata(input);
  uint64_t bytes = (uint64_t)section->reloc_count * sizeof(elf_internal_rela);
  elf_internal_rela *relocs =
      static_cast<elf_internal_rela *>(keep ? kest_alloc(input, bytes) : kest_heap_alloc(bytes));
  if (!relocs) return nullptr;

  bool has_symbols = tdata->symtab_section != 0 && tdata->symtab_hdr.sh_size != 0;
  uint64_t symbol_count = tdata->symtab_hdr.sh_size / ELF32_SIZEOF_SYM;
  uint32_t done = 0;
  bool ok = true;
  // A section may have a table without addends and one with them. They are stored one after the
  // other in a single array, and `done` counts the slots filled so far.
  for (const elf_reloc_side *side : {&esd->rel, &esd->rela}) {
    // A bad relocation breaks out of the inner loop alone; this test ends the outer one.
    if (!ok) break;
    if (!side->hdr || side->count == 0) continue;
    uint32_t entsize = side->hdr->sh_entsize;
    if (entsize != ELF32_SIZEOF_REL && entsize != ELF32_SIZEOF_RELA) {
      kest_set_error(KERR_WRONG_FORMAT);
      ok = false;
      break;
    }
    // Keeps the writes inside the array. With reloc_count 10 and 6 entries read, a second table
    // may hold at most 4. `done` never exceeds reloc_count, so the subtraction cannot wrap.
    if (side->count > section->reloc_count - done) {
      kest_set_error(KERR_BAD_VALUE);
      ok = false;
      break;
    }
    const uint8_t *p = elf_image_span(tdata, side->hdr->sh_offset, (uint64_t)side->count * entsize);
    if (!p) {
      kest_set_error(KERR_TRUNCATED);
      ok = false;
      break;
    }
    for (uint32_t i = 0; i < side->count; i++, p += entsize) {
      elf_internal_rela *rel = &relocs[done + i];
      rel->r_offset = elf_get32(tdata, p);
      rel->r_info = elf_get32(tdata, p + 4);
      // Entries without an addend field keep it in the section contents, so it is 0 here.
      rel->r_addend = entsize == ELF32_SIZEOF_RELA ? elf_get32(tdata, p + 8) : 0;
      uint32_t index = ELF32_R_SYM(rel->r_info);
      // Checked once while reading, so that code using the relocations can index the symbol table
      // with these numbers.
      if (has_symbols && index >= symbol_count) {
        handler()(kest_text("%B: bad reloc symbol index (0x%lx >= 0x%lx) for offset 0x%lx in "
                            "section `%A'"),
                  input, section, (unsigned long)index, (unsigned long)symbol_count,
                  (unsigned long)rel->r_offset);
        kest_set_error(KERR_BAD_VALUE);
        ok = false;
        break;
      }
      if (!has_symbols && index != 0) {
        handler()(kest_text("%B: non-zero symbol index (0x%lx) for offset 0x%lx in section `%A' "
                            "when the object file has no symbol table"),
                  input, section, (unsigned long)index, (unsigned long)rel->r_offset);
        kest_set_error(KERR_BAD_VALUE);
        ok = false;
        break;
      }
    }
    done += side->count;
  }
  // Both tables together must fill the array exactly, or the slots at its end would be handed out
  // uninitialized.
  if (ok && done != section->reloc_count) {
    kest_set_error(KERR_BAD_VALUE);
    ok = false;
  }
  if (!ok) {
    if (keep)
      kest_release(input, relocs);
    else
      free(relocs);
    return nullptr;
  }
  if (keep) esd->relocs = relocs;
  return relocs;
}

// ---------------------------------------------------------------------------
// Adding the symbols of one object.

namespace {

// Heap blocks of one add, released whatever way it ends.
struct add_buffers {
  elf_sym *symbols = nullptr;
  elf_link_entry **nondefault = nullptr; // "name@version" definitions to check
  uint32_t nondefault_count = 0;
  uint32_t nondefault_capacity = 0;
  ~add_buffers() {
    free(symbols);
    free(nondefault);
  }
  // The capacity goes 16, 32, 64 and so on. The old block stays in place until the larger one has
  // been obtained, so after a failure the destructor still frees it.
  bool queue_nondefault(elf_link_entry *entry) {
    if (nondefault_count == nondefault_capacity) {
      uint32_t capacity = nondefault_capacity ? nondefault_capacity * 2 : 16;
      void *grown = kest_heap_realloc(nondefault, (uint64_t)capacity * sizeof(*nondefault));
      if (!grown) return false;
      nondefault = static_cast<elf_link_entry **>(grown);
      nondefault_capacity = capacity;
    }
    nondefault[nondefault_count++] = entry;
    return true;
  }
};

// The dynamic section's header, found by type so that it is there even
// after the object's section list was emptied.
const elf_shdr *dynamic_header(const elf_file_data *tdata) {
  // Starts at 1 because header 0 of an ELF file is the reserved null header. The first match is
  // taken.
  for (uint32_t i = 1; i < tdata->section_header_count; i++)
    if (tdata->section_headers[i]->sh_type == SHT_DYNAMIC) return tdata->section_headers[i];
  return nullptr;
}

bool add_warning_sections(kest *input, link_context *ctx, bool shared, bool collect) {
  constexpr size_t prefix_length = sizeof(WARNING_PREFIX) - 1;
  static_assert(sizeof(HOST_WARNING_PREFIX) == sizeof(WARNING_PREFIX));
  for (kest_section *s = input->sections; s; s = s->next) {
    if (strncmp(s->name, WARNING_PREFIX, prefix_length) != 0 &&
        strncmp(s->name, HOST_WARNING_PREFIX, prefix_length) != 0)
      continue;
    const char *name = s->name + prefix_length;
    // If the symbol is defined already, the shared object's definition will not be the one in use,
    // and its warning is dropped.
    if (shared) {
      link_hash_entry *h = link_hash_lookup(ctx->symbol_table, name, false, false, true);
      if (h && is_defined(h)) {
        s->size = 0;
        continue;
      }
    }
    // One byte more than the section, for the terminator, as the contents need not end in one. The
    // memory belongs to the input because the symbol goes on using the text.
    char *text = static_cast<char *>(kest_alloc(input, (uint64_t)s->size + 1));
    if (!text) return false;
    if (!kest_get_section_contents(input, s, text, 0, s->size)) return false;
    text[s->size] = '\0';
    link_hash_entry *slot = nullptr;
    if (!_kest_generic_link_add_one_symbol(ctx, input, name, SYM_WARNING, s, 0, text, false,
                                           collect, &slot))
      return false;
    if (!ctx->emit_relocatable) {
      // The text lives in the symbol now; the section never reaches the
      // output.
      s->flags |= SF_EXCLUDE;
      s->size = 0;
    }
  }
  return true;
}

// Walks the .dynamic section of a shared object: its soname, the names it
// needs, its run path and its audit string.
bool read_dynamic_section(kest *input, elf_link_table *htab, const char **soname,
                          const char **audit) {
  elf_file_data *tdata = elf_tdata(input);
  const elf_shdr *hdr = dynamic_header(tdata);
  if (!hdr) return true;
  uint32_t entry_size = backend_of(htab)->dynamic_entry_size;
  // Tag and value take 8 bytes, so a smaller entry size from the backend would make the reads run
  // past the entry.
  if (entry_size < 8) entry_size = 8;
  const uint8_t *bytes = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
  if (!bytes) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  needed_entry *runpath = nullptr, **runpath_tail = &runpath;
  needed_entry *rpath = nullptr, **rpath_tail = &rpath;
  // New names go to the end of the table's list, in file order. The run paths are first gathered
  // in lists of their own, as which of them counts is known after the whole section has been read.
  needed_entry **needed_tail = &htab->needed_list;
  while (*needed_tail)
    needed_tail = &(*needed_tail)->next;

  // The bound requires a complete entry, so leftover bytes at the end are not read. A DT_NULL
  // entry ends the walk earlier.
  for (uint64_t offset = 0; offset + entry_size <= hdr->sh_size; offset += entry_size) {
    uint32_t tag = elf_get32(tdata, bytes + offset);
    uint32_t value = elf_get32(tdata, bytes + offset + 4);
    if (tag == DT_NULL) break;
    if (tag != DT_SONAME && tag != DT_NEEDED && tag != DT_RUNPATH && tag != DT_RPATH &&
        tag != DT_AUDIT_TAG)
      continue;
    const char *text = elf_string_from_section(input, hdr->sh_link, value);
    if (!text) {
      // The lookup may fail without setting an error; the caller must not see a failure that has
      // no reason.
      if (kest_get_error() == KERR_NONE) kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    if (tag == DT_SONAME) {
      *soname = text;
      continue;
    }
    if (tag == DT_AUDIT_TAG) {
      *audit = text;
      continue;
    }
    // DT_RUNPATH overrides DT_RPATH in either order. An rpath that comes later is skipped here,
    // and one that came earlier is left out by the choice after the loop.
    if (tag == DT_RPATH && runpath) continue;
    needed_entry *line = static_cast<needed_entry *>(kest_alloc(input, sizeof(needed_entry)));
    char *copy = input_copy(input, text);
    if (!line || !copy) return false;
    line->next = nullptr;
    line->by = input;
    line->name = copy;
    if (tag == DT_NEEDED) {
      *needed_tail = line;
      needed_tail = &line->next;
    } else if (tag == DT_RUNPATH) {
      *runpath_tail = line;
      runpath_tail = &line->next;
    } else {
      *rpath_tail = line;
      rpath_tail = &line->next;
    }
  }
  needed_entry *chosen = runpath ? runpath : rpath;
  if (chosen) {
    needed_entry **tail = &htab->runpath_list;
    while (*tail)
      tail = &(*tail)->next;
    *tail = chosen;
  }
  return true;
}

} // namespace

// An input that is not an ELF object, or has no dynamic section, gives success and an empty list.
// The entries are allocated on the file and the names point at its strings without a copy. After a
// failure the list may hold the names found up to then.
bool kest_elf_get_kest_needed_list(kest *file, needed_entry **list) {
  *list = nullptr;
  if (!file || !file->target || file->target->family != FAMILY_ELF ||
      file->format != FORMAT_OBJECT || !elf_tdata(file))
    return true;
  elf_file_data *tdata = elf_tdata(file);
  const elf_shdr *hdr = dynamic_header(tdata);
  if (!hdr) return true;
  const uint8_t *bytes = elf_image_span(tdata, hdr->sh_offset, hdr->sh_size);
  if (!bytes) {
    kest_set_error(KERR_TRUNCATED);
    return false;
  }
  needed_entry **tail = list;
  for (uint64_t offset = 0; offset + 8 <= hdr->sh_size; offset += 8) {
    uint32_t tag = elf_get32(tdata, bytes + offset);
    if (tag == DT_NULL) break;
    if (tag != DT_NEEDED) continue;
    const char *name =
        elf_string_from_section(file, hdr->sh_link, elf_get32(tdata, bytes + offset + 4));
    if (!name) {
      if (kest_get_error() == KERR_NONE) kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    needed_entry *line = static_cast<needed_entry *>(kest_alloc(file, sizeof(needed_entry)));
    if (!line) return false;
    line->next = nullptr;
    line->by = file;
    line->name = name;
    *tail = line;
    tail = &line->next;
  }
  return true;
}

namespace {

// The name a symbol takes from its version-symbol entry, or the plain name.
bool versioned_name(kest *input, elf_link_table *htab, const char *name, const elf_sym *sym,
                    kest_section *section, uint16_t versym, const char **result) {
  *result = name;
  // The top bit of a version entry marks it hidden and the other 15 bits are the version number.
  // 0x8003 is hidden version 3, 0x0003 the default version 3. Numbers 0 and 1 stand for local and
  // unversioned global symbols.
  uint32_t number = versym & 0x7fff;
  bool hidden = (versym & 0x8000) != 0;
  uint32_t type = ELF32_ST_TYPE(sym->st_info);
  // The plain name stays for an unversioned symbol, and also for a versioned absolute symbol that
  // is not a function, as long as the entry is not hidden.
  if (!hidden && !(number > 1 && (!kest_is_abs_section(section) || is_function_type(type))))
    return true;

  elf_file_data *tdata = elf_tdata(input);
  bool defined = !kest_is_und_section(section);
  const char *version = nullptr;
  if (defined) {
    // For a defined symbol the number selects one of the object's own definitions, counted from 1,
    // so number 2 reads version_defs[1]. An undefined symbol names a version of another object,
    // and its number is searched among the needed versions.
    if (number > tdata->version_def_count) {
      handler()(kest_text("%B: %s: invalid version %u (max %d)"), input, name, number,
                (int)tdata->version_def_count);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    if (number <= 1) {
      version = "";
    } else {
      version = tdata->version_defs ? tdata->version_defs[number - 1].vd_nodename : nullptr;
      if (!version) {
        handler()(kest_text("%B: %s: invalid version %u (max %d)"), input, name, number,
                  (int)tdata->version_def_count);
        kest_set_error(KERR_BAD_VALUE);
        return false;
      }
    }
  } else {
    for (const elf_verneed *need = tdata->version_needs; need && !version; need = need->vn_nextref)
      for (const elf_vernaux *aux = need->vn_auxptr; aux; aux = aux->vna_nextptr)
        if (aux->vna_other == number && aux->vna_nodename) {
          version = aux->vna_nodename;
          break;
        }
    if (!version) {
      handler()(kest_text("%B: %s: invalid needed version %d"), input, name, (int)number);
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
  }
  // The default version of a definition gets "@@". Hidden definitions and references get a single
  // '@': version V2 of foo becomes "foo@@V2" or "foo@V2".
  const char *separator = defined && !hidden ? "@@" : "@";
  char *full = table_string(htab, name, strlen(name), separator, version);
  if (!full) return false;
  *result = full;
  return true;
}

// Whether the symbol must become dynamic after a version alias was added.
void alias_dynamic_rule(link_context *ctx, bool shared, elf_link_entry *alias, bool *dynsym) {
  // A regular definition is exported when the output is not an executable or a shared object
  // refers to the alias; one from a shared object when a regular input does. The answer can turn
  // from false to true but not back.
  if (*dynsym) return;
  if (!shared) {
    if (!ctx->build_executable || alias->ref_by_shared) *dynsym = true;
  } else if (alias->ref_by_regular) {
    *dynsym = true;
  }
}

// For "base@@ver" defined here: "base" and "base@ver" become indirect links
// to it, so that references to either bind to the default version.
bool add_default_version_aliases(kest *input, link_context *ctx, elf_link_entry *h,
                                 const char *name, const elf_sym *sym, kest_section *section,
                                 uint32_t value, bool *dynsym, bool existing_wins, bool collect) {
  elf_link_table *htab = elf_hash_table(ctx);
  const char *at = strchr(name, VERSION_CHAR);
  if (!at || at[1] != VERSION_CHAR) return true;
  bool shared = is_shared(input);
  size_t base_length = size_t(at - name);

  // The three names share "base@": hash it once.
  kest_hash_state prefix;
  hash_state_add(&prefix, name, base_length);
  kest_hash_key base_key = hash_state_key(prefix);
  hash_state_add(&prefix, at, 1);
  kest_hash_state full = prefix;
  hash_state_add(&full, at + 1, strlen(at + 1));
  hash_state_add(&prefix, at + 2, strlen(at + 2));
  kest_hash_key hidden_key = hash_state_key(prefix);

  // The entry of `name` itself, looked up once: it is the target of both
  // indirect links below (unless --wrap may send the name elsewhere).
  link_hash_entry *name_entry =
      link_hash_lookup_key(ctx->symbol_table, name, hash_state_key(full), false, false, false);
  link_hash_entry *target = ctx->wrapped_symbols ? nullptr : name_entry;
  if (!touch_indirect_target(input, ctx, name, target)) return false;

  bool skip_base = false;
  if (existing_wins) {
    elf_link_entry *hi = elf_entry(name_entry);
    KEST_ASSERT(hi != nullptr);
    while (hi && hi != h && (hi->root.type == LH_INDIRECT || hi->root.type == LH_WARNING))
      hi = elf_entry(hi->root.link);
    if (hi == h) skip_base = true;
  }

  if (!skip_base) {
    const char *base = table_string(htab, name, base_length, nullptr);
    if (!base) return false;
    kest_section *copy_section = section;
    uint32_t copy_value = value;
    elf_link_entry *hi = nullptr;
    bool skip = false, override = false, type_ok = false, size_ok = false;
    if (!elf_merge_incoming_symbol(input, ctx, base, sym, &copy_section, &copy_value, nullptr, &hi,
                                   &skip, &override, &type_ok, &size_ok, &base_key))
      return false;
    if (!skip) {
      if (!override) {
        link_hash_entry *slot = &hi->root;
        if (!_kest_generic_link_add_one_symbol(ctx, input, base, SYM_INDIRECT, &kest_ind_section, 0,
                                               name, false, collect, &slot, target))
          return false;
        hi = elf_entry(slot);
      } else if (elf_link_entry *existing = elf_real_entry(hi);
                 existing->def_by_shared && !existing->def_by_regular) {
        // Another shared object defines the plain name: it keeps it, and
        // the versioned names stay this object's, so that references to
        // them bind here.
        hi = existing;
      } else {
        // The plain name is defined already and stays the default.
        hi = elf_real_entry(hi);
        make_indirect(h, hi);
        if (h->def_by_shared) {
          h->def_by_shared = 0;
          hi->ref_by_shared = 1;
          if ((hi->ref_by_regular || hi->def_by_regular) && !elf_export_dynamic_symbol(ctx, hi))
            return false;
        }
        hi = h;
      }
      if (hi->root.type == LH_INDIRECT) {
        copy_refs(ctx, elf_entry(hi->root.link), hi);
        alias_dynamic_rule(ctx, shared, hi, dynsym);
      }
    }
  }

  // "base@ver": the name without the second '@'.
  char *hidden_name = table_string(htab, name, base_length + 1, at + 2);
  if (!hidden_name) return false;
  kest_section *copy_section = section;
  uint32_t copy_value = value;
  elf_link_entry *hi = nullptr;
  bool skip = false, override = false, type_ok = false, size_ok = false;
  if (!elf_merge_incoming_symbol(input, ctx, hidden_name, sym, &copy_section, &copy_value, nullptr,
                                 &hi, &skip, &override, &type_ok, &size_ok, &hidden_key))
    return false;
  if (skip) return true;
  if (override) {
    if (!is_defined(&elf_real_entry(hi)->root))
      handler()(kest_text("%B: unexpected redefinition of indirect versioned symbol `%s'"), input,
                hidden_name);
    return true;
  }
  link_hash_entry *slot = &hi->root;
  if (!_kest_generic_link_add_one_symbol(ctx, input, hidden_name, SYM_INDIRECT, &kest_ind_section,
                                         0, name, false, collect, &slot, target))
    return false;
  hi = elf_entry(slot);
  if (hi->root.type == LH_INDIRECT) {
    copy_refs(ctx, h, hi);
    alias_dynamic_rule(ctx, shared, hi, dynsym);
  }
  return true;
}

// "name@ver" defined at the same place as "name": the plain name becomes a
// local indirect link to the versioned one (the .symver idiom).
void resolve_nondefault_versions(link_context *ctx, elf_input_link_data *data,
                                 const add_buffers &buffers) {
  // Runs after all symbols of the input, since the plain name may come later in the table than the
  // versioned one. If "foo@V1" and "foo" both have offset 0x40 in the same section, "foo" becomes
  // a link to "foo@V1".
  elf_link_table *htab = elf_hash_table(ctx);
  for (uint32_t i = 0; i < buffers.nondefault_count; i++) {
    elf_link_entry *h = buffers.nondefault[i];
    // Later symbols may have changed the entry since it was queued, so it must still be a
    // definition.
    if (!is_defined(&h->root)) continue;
    const char *name = h->root.root.string;
    const char *at = strchr(name, VERSION_CHAR);
    if (!at) continue;
    char *base = table_string(htab, name, size_t(at - name), nullptr);
    if (!base) continue;
    elf_link_entry *hi = elf_entry(link_hash_lookup(ctx->symbol_table, base, false, false, false));
    // Type, value and section must all agree. A plain definition at another place is a separate
    // symbol and keeps its entry.
    if (!hi || hi == h || hi->root.type != h->root.type ||
        hi->root.def_value != h->root.def_value || hi->root.def_section != h->root.def_section)
      continue;
    // Hiding comes first: it gives up the plain name's dynamic index and string reference. The
    // copy that follows then finds no index to move, and the versioned symbol keeps its own.
    elf_hide_symbol(ctx, hi, true);
    make_indirect(hi, h);
    copy_refs(ctx, h, hi);
    // Lookups by symbol index go through this array, so the slot that held the plain name has to
    // lead to the versioned entry.
    for (uint32_t k = 0; k < data->sym_hash_count; k++)
      if (data->sym_hashes[k] == hi) {
        data->sym_hashes[k] = h;
        break;
      }
  }
}

// Order of data definitions: by place; at one place the largest first,
// which carries the copy when the place gets one.
bool before_by_place(const elf_link_entry *x, const elf_link_entry *y) {
  if (x->root.def_value != y->root.def_value) return x->root.def_value < y->root.def_value;
  if (x->root.def_section->id != y->root.def_section->id)
    return x->root.def_section->id < y->root.def_section->id;
  return x->size > y->size;
}

bool same_place(const elf_link_entry *x, const elf_link_entry *y) {
  return x->root.def_value == y->root.def_value && x->root.def_section == y->root.def_section;
}

// Exports `h` when `other` is dynamic, and the other way round: two names
// of one variable become dynamic together.
bool export_together(link_context *ctx, elf_link_entry *h, elf_link_entry *other) {
  if (other->dynamic_index != -1 && h->dynamic_index == -1)
    return elf_export_dynamic_symbol(ctx, h);
  if (h->dynamic_index != -1 && other->dynamic_index == -1)
    return elf_export_dynamic_symbol(ctx, other);
  return true;
}

// The names of a shared object's variables, grouped by place: every name
// at one place is an alias of the first of them (its strong alias), so
// that a copy in the executable serves all of them, and each weak
// definition gets the strong definition at its place.
bool match_weak_aliases(link_context *ctx, elf_input_link_data *data, elf_link_entry *weaks) {
  uint32_t count = 0;
  for (uint32_t i = 0; i < data->sym_hash_count; i++) {
    elf_link_entry *h = data->sym_hashes[i];
    if (h && h->root.type == LH_DEFINED && h->root.def_section && !is_function_type(h->elf_type))
      count++;
  }
  if (count < 2 && weaks == &weak_list_end) return true;
  elf_link_entry **sorted = nullptr;
  if (count) {
    sorted = static_cast<elf_link_entry **>(kest_heap_alloc2(count, sizeof(*sorted)));
    if (!sorted) return false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < data->sym_hash_count; i++) {
      elf_link_entry *h = data->sym_hashes[i];
      if (h && h->root.type == LH_DEFINED && h->root.def_section && !is_function_type(h->elf_type))
        sorted[n++] = h;
    }
    // Stable: names at one place keep the order of the symbol table.
    std::stable_sort(sorted, sorted + count, before_by_place);
  }
  bool ok = true;
  for (uint32_t i = 1; ok && i < count; i++) {
    elf_link_entry *h = sorted[i], *leader = sorted[i - 1];
    if (!same_place(h, leader) || h == leader) continue;
    if (leader->strong_alias) leader = leader->strong_alias;
    if (h->strong_alias || h->def_by_regular || leader->def_by_regular) continue;
    h->strong_alias = leader;
    ok = export_together(ctx, h, leader);
  }
  while (weaks != &weak_list_end) {
    elf_link_entry *h = weaks;
    weaks = h->strong_alias;
    h->strong_alias = nullptr;
    if (!ok || !sorted || !is_defined(&h->root) || !h->root.def_section) continue;
    elf_link_entry **first = std::lower_bound(
        sorted, sorted + count, h, [](const elf_link_entry *x, const elf_link_entry *y) {
          return x->root.def_value != y->root.def_value
                     ? x->root.def_value < y->root.def_value
                     : x->root.def_section->id < y->root.def_section->id;
        });
    if (first == sorted + count || !same_place(*first, h) || *first == h) continue;
    h->strong_alias = *first;
    ok = export_together(ctx, h, *first);
  }
  free(sorted);
  return ok;
}

// Starts the log of an as-needed object: the table's scalars, the arena
// mark, and the last entry of the undefined list, whose link the next
// reference changes.
bool start_undo(link_context *ctx, kest *input, elf_link_table *htab, as_needed_undo *undo) {
  kest_hash_table *table = &htab->root.table;
  undo->htab = htab;
  undo->buckets = table->buckets;
  undo->size = table->size;
  undo->count = table->count;
  undo->undefs = htab->root.undefs;
  undo->undefs_tail = htab->root.undefs_tail;
  undo->dynsym_count = htab->dynsym_count;
  undo->dynobj = htab->dynobj;
  if (undo->undefs_tail && !undo->save(undo->undefs_tail)) return false;
  undo->mark = hash_allocate(table, 8);
  if (!undo->mark) return false;
  if (ctx->callback_table && ctx->callback_table->notice &&
      !ctx->callback_table->notice(ctx, nullptr, input, nullptr, NOTICE_AS_NEEDED_SAVE))
    return false;
  return true;
}

// Takes an object that was not needed out of the table again.
bool roll_back(link_context *ctx, kest *input, elf_input_link_data *data, as_needed_undo *undo) {
  elf_link_table *htab = undo->htab;
  kest_hash_table *table = &htab->root.table;
  // Dynamic names handed out since give their strings back.
  if (htab->dynstr)
    for (uint32_t i = 0; i < undo->record_count; i++) {
      const undo_record &record = undo->records[i];
      if (record.kind == UNDO_GROWN) continue;
      elf_link_entry *entry = elf_entry(record.entry);
      if (entry->dynamic_index >= (int32_t)undo->dynsym_count && in_chains(table, record.entry))
        strtab_delref(htab->dynstr, entry->dynstr_offset);
    }
  for (uint32_t i = undo->record_count; i-- > 0;) {
    const undo_record &record = undo->records[i];
    switch (record.kind) {
    case UNDO_SAVED:
      undo->undo_saved(record);
      break;
    case UNDO_MADE:
      undo->undo_made(record);
      break;
    case UNDO_GROWN:
      undo->undo_grown(record);
      break;
    }
  }
  table->buckets = undo->buckets;
  table->size = undo->size;
  table->count = undo->count;
  htab->root.undefs = undo->undefs;
  htab->root.undefs_tail = undo->undefs_tail;
  htab->dynsym_count = undo->dynsym_count;
  htab->dynobj = undo->dynobj;
  if (data->sym_hashes) memset(data->sym_hashes, 0, size_t(data->sym_hash_count) * sizeof(void *));
  arena_release(table->arena, undo->mark);
  if (ctx->callback_table && ctx->callback_table->notice &&
      !ctx->callback_table->notice(ctx, nullptr, input, nullptr, NOTICE_AS_NEEDED_DROP))
    return false;
  return true;
}

// The relocation scan of a regular input.
bool scan_relocations(kest *input, link_context *ctx, elf_link_table *htab) {
  const elf_link_backend *lbd = backend_of(htab);
  if (!lbd->check_relocs || elf_backend_of(input)->target_id != htab->target_id ||
      !relocs_compatible(htab, input, ctx))
    return true;
  bool stripping_debug = ctx->strip_mode == STRIP_ALL || ctx->strip_mode == STRIP_DEBUGGER;
  for (kest_section *s = input->sections; s; s = s->next) {
    if (!(s->flags & SF_RELOC) || s->reloc_count == 0) continue;
    if (s->output_section && kest_is_abs_section(s->output_section)) continue;
    if ((s->flags & SF_DEBUG) && stripping_debug) continue;
    // The relocations of a section that is not loaded (debugging sections
    // hold most of them) are needed again only when it is written: kept,
    // they would hold fresh memory for the whole link.
    bool keep = ctx->keep_memory_cache && (s->flags & SF_ALLOC);
    elf_internal_rela *relocs = elf_read_link_relocs(input, s, keep);
    if (!relocs) return false;
    bool ok = lbd->check_relocs(input, ctx, s, relocs);
    if (relocs != elf_section_data_of(s)->relocs) free(relocs);
    if (!ok) return false;
  }
  return true;
}

// What the symbols of one input share while they are added.
struct symbol_state {
  kest *input;
  link_context *ctx;
  elf_link_table *htab; // none for a table of another kind
  const elf_link_backend *lbd;
  elf_file_data *tdata;
  elf_input_link_data *data;
  const elf_shdr *symtab;
  const elf_sym *symbols; // the global symbols, from `first` on
  uint32_t first;
  const uint8_t *versym; // version-symbol entries, or none
  uint32_t versym_count;
  uint16_t default_version;
  const char *soname;
  elf_link_entry *weaks; // pending weak definitions, ended by weak_list_end
  bool record_as_needed;
  add_buffers *buffers;
  // Names hashed a few symbols ahead (ring indexed by symbol), so that the
  // table's bucket and head entry are in the cache when the name is
  // looked up, and the name is hashed once.
  static constexpr uint32_t ring = 16;
  const char *ahead_names[ring] = {};
  kest_hash_key ahead_keys[ring] = {};
};

// How far ahead of the symbol being added names are hashed (and their
// buckets fetched), and how far ahead the head entries are fetched.
constexpr uint32_t hash_distance = 8;
constexpr uint32_t entry_distance = 4;
static_assert(hash_distance < symbol_state::ring && entry_distance < hash_distance);

// Stage one for symbol `i`: its name, when the string table is read and the
// name lies inside it (else the symbol is looked up the ordinary way),
// hashed, and its bucket fetched.
void hash_ahead(symbol_state &state, kest_hash_table *table, uint32_t i) {
  const char *&name = state.ahead_names[i % symbol_state::ring];
  name = nullptr;
  const elf_sym &sym = state.symbols[i];
  if (ELF32_ST_BIND(sym.st_info) == STB_LOCAL || sym.st_name == 0) return;
  uint32_t link = state.symtab->sh_link;
  if (!state.tdata->section_headers || link >= state.tdata->section_header_count) return;
  const elf_shdr *strings = state.tdata->section_headers[link];
  if (!strings->contents || sym.st_name >= strings->sh_size) return;
  name = reinterpret_cast<const char *>(strings->contents) + sym.st_name;
  kest_hash_key &key = state.ahead_keys[i % symbol_state::ring];
  key = hash_key_of(name);
  __builtin_prefetch(&table->buckets[key.hash % table->size]);
}

// Stage two: the head entry of the bucket fetched in stage one.
void fetch_head_ahead(const symbol_state &state, kest_hash_table *table, uint32_t i) {
  if (!state.ahead_names[i % symbol_state::ring]) return;
  if (kest_hash_entry *head =
          table->buckets[state.ahead_keys[i % symbol_state::ring].hash % table->size])
    __builtin_prefetch(head);
}

// The key hashed ahead for symbol `i`, when `name` is the name it hashed.
const kest_hash_key *key_ahead(const symbol_state &state, uint32_t i, const char *name) {
  return state.ahead_names[i % symbol_state::ring] == name
             ? &state.ahead_keys[i % symbol_state::ring]
             : nullptr;
}

// One global symbol: its section and name, its version, the merging rules,
// the generic state machine, then the ELF facts and the dynamic decision.
bool add_global_symbol(symbol_state &state, uint32_t i) {
  kest *input = state.input;
  link_context *ctx = state.ctx;
  elf_link_table *htab = state.htab;
  const elf_link_backend *lbd = state.lbd;
  elf_file_data *tdata = state.tdata;
  elf_input_link_data *data = state.data;
  const elf_shdr *symtab = state.symtab;
  const uint32_t first = state.first;
  const uint8_t *versym = state.versym;
  const uint32_t versym_count = state.versym_count;
  const uint16_t default_version = state.default_version;
  const char *soname = state.soname;
  elf_link_entry *&weaks = state.weaks;
  bool &record_as_needed = state.record_as_needed;
  add_buffers &buffers = *state.buffers;
  const bool shared = is_shared(input);

  const elf_sym *isym = &state.symbols[i];
  uint32_t bind = ELF32_ST_BIND(isym->st_info);
  uint32_t type = ELF32_ST_TYPE(isym->st_info);
  if (bind == STB_LOCAL) return true;

  bool elf_common = isym->st_shndx == ELF_SHN_COMMON;
  uint32_t flags = 0;
  if (bind == STB_GLOBAL) {
    if (isym->st_shndx != ELF_SHN_UNDEF && !elf_common) flags = SYM_GLOBAL;
  } else if (bind == STB_WEAK) {
    flags = SYM_WEAK;
  } else if (bind == STB_GNU_UNIQUE) {
    flags = SYM_UNIQUE;
  }

  elf_sym sym = *isym;
  kest_section *sec;
  uint32_t value = sym.st_value;
  if (sym.st_shndx == ELF_SHN_UNDEF) {
    sec = &kest_und_section;
  } else if (sym.st_shndx == ELF_SHN_ABS) {
    sec = &kest_abs_section;
  } else if (elf_common) {
    sec = &kest_com_section;
    value = sym.st_size;
  } else {
    sec = sym.st_shndx > 0 ? elf_section_from_index(input, (uint32_t)sym.st_shndx) : nullptr;
    if (!sec) {
      sec = &kest_abs_section;
    } else if (sec->kept_section) {
      // A duplicate that was discarded: the kept copy defines it.
      sec = &kest_und_section;
      sym.st_shndx = ELF_SHN_UNDEF;
    } else if (input->file_flags & (FILE_EXECUTABLE | FILE_DYNAMIC)) {
      value -= sec->address;
    }
  }

  const char *name = elf_string_from_section(input, symtab->sh_link, sym.st_name);
  if (!name) {
    if (kest_get_error() == KERR_NONE) kest_set_error(KERR_BAD_VALUE);
    return false;
  }

  if (type == STT_TLS && kest_is_com_section(sec) && !ctx->emit_relocatable) {
    kest_section *tcommon = kest_section_by_name(input, ".tcommon");
    if (!tcommon)
      tcommon = kest_make_section_with_flags(input, ".tcommon",
                                             SF_ALLOC | SF_COMMON | SF_LINKER_CREATED | SF_TLS);
    if (!tcommon) return false;
    sec = tcommon;
  } else if (lbd->add_symbol_hook) {
    if (!lbd->add_symbol_hook(input, ctx, &sym, &name, &flags, &sec, &value)) return false;
    if (!name) return true;
  }
  if (!sec) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }

  bool definition = !kest_is_und_section(sec) && !kest_is_com_section(sec);
  // The first input that referred to the name, for the message about a
  // definition in an object that may not be named needed; the entry itself
  // is looked up once, when it is merged.
  const bool may_not_be_needed = (data->needed_class & LIB_NO_NEEDED) != 0;
  kest *first_undef = nullptr;
  const char *unversioned = name;
  if (may_not_be_needed && !kest_is_und_section(sec)) {
    link_hash_entry *old = link_hash_lookup(ctx->symbol_table, name, false, false, false);
    if (old && old->type == LH_UNDEFINED) first_undef = old->undef_owner;
  }

  uint32_t version_number = 0;
  if (htab) {
    uint16_t version = default_version;
    uint32_t index = first + i;
    if (versym && index < versym_count) version = elf_get16(tdata, versym + 2 * (uint64_t)index);
    version_number = version & 0x7fff;
    if (!versioned_name(input, htab, name, &sym, sec, version, &name)) return false;
  }
  if (may_not_be_needed && !first_undef && name != unversioned && !kest_is_und_section(sec)) {
    link_hash_entry *old = link_hash_lookup(ctx->symbol_table, name, false, false, false);
    if (old && old->type == LH_UNDEFINED) first_undef = old->undef_owner;
  }

  kest_section *incoming_section = sec;
  elf_link_entry *h = nullptr;
  bool existing_wins = false, size_change_ok = false, type_change_ok = false;
  uint32_t old_alignment = 0;
  kest *old_input = nullptr;
  if (htab) {
    bool skip = false;
    if (!elf_merge_incoming_symbol(input, ctx, name, &sym, &sec, &value, &old_alignment, &h, &skip,
                                   &existing_wins, &type_change_ok, &size_change_ok,
                                   key_ahead(state, i, name)))
      return false;
    if (skip) {
      // The symbol still names the entry for the input's own relocations:
      // a weak definition that gives way to an earlier one (an inline
      // function of a COMDAT group under another signature) is what they
      // reach.
      if (h) data->sym_hashes[i] = elf_real_entry(h);
      return true;
    }
    if (existing_wins) definition = false;

    elf_link_entry *real = elf_real_entry(h);
    kest_section *owner_section;
    if (real->root.type == LH_DEFINED || real->root.type == LH_DEFWEAK) {
      old_input = entry_owner(real, &owner_section);
    } else if (real->root.type == LH_COMMON) {
      old_input = entry_owner(real, &owner_section);
      old_alignment = real->root.common_info ? real->root.common_info->align_power : 0;
    }
    if (tdata->version_defs && !existing_wins && version_number > 1 && definition &&
        version_number <= tdata->version_def_count)
      h->version_ref.def = &tdata->version_defs[version_number - 1];
  }

  link_hash_entry *slot = h ? &h->root : nullptr;
  if (!undo_touch(slot)) return false;
  if (!_kest_generic_link_add_one_symbol(ctx, input, name, flags, sec, value, nullptr, false,
                                         lbd->collect, &slot))
    return false;
  if (!slot) {
    kest_set_error(KERR_NO_MEMORY);
    return false;
  }
  h = elf_real_entry(elf_entry(slot));
  data->sym_hashes[i] = h;
  if (!htab) return true;
  if (bind == STB_GNU_UNIQUE) h->unique_binding = 1;

  bool new_weak = false;
  if (shared && definition && bind == STB_WEAK && !is_function_type(type) && !h->strong_alias) {
    h->strong_alias = weaks;
    weaks = h;
    new_weak = true;
  }

  // Alignment of a common symbol.
  if ((elf_common || kest_is_com_section(sec)) && h->root.type == LH_COMMON &&
      h->root.common_info) {
    uint32_t align = elf_common ? kest_log2(sym.st_value) : incoming_section->align_power;
    h->root.common_info->align_power = align > old_alignment ? align : old_alignment;
  }

  // A definition that replaced a common may be less aligned than the
  // common asked for.
  if ((old_alignment || elf_common) && is_defined(&h->root) && h->root.def_section) {
    kest_section *def_section = h->root.def_section;
    uint32_t symbol_align =
        h->root.def_value ? (uint32_t)__builtin_ctz(h->root.def_value) : UINT32_MAX;
    uint32_t normal_align = symbol_align;
    if (def_section->owner && !is_shared(def_section->owner) &&
        def_section->align_power < normal_align)
      normal_align = def_section->align_power;
    uint32_t common_align;
    kest *common_input, *normal_input;
    if (old_alignment) {
      common_align = old_alignment;
      common_input = old_input;
      normal_input = input;
    } else {
      common_align = kest_log2(sym.st_value);
      common_input = input;
      normal_input = old_input;
    }
    if (normal_align < common_align && common_align < 32 && common_input) {
      if (normal_input)
        handler()(kest_text("Warning: alignment %u of symbol `%s' in %B is smaller than %u in %B"),
                  normal_input, common_input, 1u << normal_align, name, 1u << common_align);
      else
        handler()(kest_text("Warning: alignment %u of common symbol `%s' in %B is greater than "
                            "the alignment (%u) of its section %A"),
                  common_input, def_section, 1u << common_align, name, 1u << normal_align);
    }
  }

  if (sym.st_size != 0 && !kest_is_und_section(sec) && (definition || h->size == 0)) {
    if (h->size != 0 && h->size != sym.st_size && !size_change_ok && old_input)
      handler()(kest_text("Warning: size of symbol `%s' changed from %lu in %B to %lu in %B"),
                old_input, input, name, (unsigned long)h->size, (unsigned long)sym.st_size);
    h->size = sym.st_size;
  }
  if (h->root.type == LH_COMMON) h->size = h->root.common_size;

  if (type != STT_NOTYPE && (definition || h->elf_type == STT_NOTYPE)) {
    uint32_t new_type = type == STT_GNU_IFUNC && shared ? STT_FUNC : type;
    if (h->elf_type != new_type) {
      if (h->elf_type != STT_NOTYPE && !type_change_ok)
        handler()(kest_text("Warning: type of symbol `%s' changed from %d to %d in %B"), input,
                  name, (int)h->elf_type, (int)new_type);
      h->elf_type = (uint8_t)new_type;
    }
  }

  elf_merge_visibility(input, ctx, h, &sym, definition, shared);

  bool dynsym = false;
  if (!shared) {
    if (!definition) {
      h->ref_by_regular = 1;
      if (bind != STB_WEAK) h->ref_by_regular_strong = 1;
    } else {
      h->def_by_regular = 1;
      if (h->def_by_shared) {
        h->def_by_shared = 0;
        h->ref_by_shared = 1;
        h->shared_definition_seen = 1;
      }
    }
    if (!ctx->build_executable || h->def_by_shared || h->ref_by_shared) dynsym = true;
  } else {
    if (!definition)
      h->ref_by_shared = 1;
    else
      h->def_by_shared = 1;
    if (h->def_by_regular || h->ref_by_regular ||
        (!new_weak && h->strong_alias && h->strong_alias->root.type != LH_NEW &&
         h->strong_alias->dynamic_index != -1))
      dynsym = true;
  }
  if (definition && (sec->flags & SF_DEBUG) && !ctx->emit_relocatable) dynsym = false;

  if ((definition || h->root.type == LH_COMMON) &&
      !add_default_version_aliases(input, ctx, h, name, &sym, sec, value, &dynsym, existing_wins,
                                   lbd->collect))
    return false;

  if (!shared && definition) {
    const char *at = strchr(name, VERSION_CHAR);
    if (at && at[1] != VERSION_CHAR && !buffers.queue_nondefault(h)) return false;
  }

  if (dynsym && h->dynamic_index == -1) {
    if (!elf_export_dynamic_symbol(ctx, h)) return false;
    elf_link_entry *alias = new_weak ? nullptr : h->strong_alias;
    if (alias && alias->root.type != LH_NEW && alias->dynamic_index == -1 &&
        (!undo_touch(&alias->root) || !elf_export_dynamic_symbol(ctx, alias)))
      return false;
  } else if (dynsym && h->dynamic_index != -1) {
    uint32_t visibility = elf_visibility(h);
    if (visibility == STV_INTERNAL || visibility == STV_HIDDEN) {
      elf_hide_symbol(ctx, h, true);
      dynsym = false;
    }
  }

  if (!record_as_needed && definition &&
      ((dynsym && h->ref_by_regular) || (h->ref_by_shared && (data->needed_class & LIB_AS_NEEDED) &&
                                         !needed_list_contains(htab, data->needed_name)))) {
    if (first_undef && (data->needed_class & LIB_NO_NEEDED)) {
      handler()(kest_text("%B: undefined reference to symbol '%s'"), first_undef, name);
      handler()(kest_text("note: '%s' is defined in DSO %B so try adding it to the linker "
                          "command line"),
                input, name);
      kest_set_error(KERR_INVALID_OPERATION);
      return false;
    }
    data->needed_class &= ~LIB_AS_NEEDED;
    // The object stays: what it changes from here on is never taken back.
    active_undo = nullptr;
    record_as_needed = true;
    int named = elf_add_needed_entry(input, ctx, soname, true);
    if (named < 0) return false;
    KEST_ASSERT(named == 0);
  }
  return true;
}

} // namespace

bool elf_link_add_object_symbols(kest *input, link_context *ctx) {
  elf_file_data *tdata = elf_tdata(input);
  if (!tdata || !input->target || input->target->family != FAMILY_ELF || !ctx->symbol_table) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  elf_link_table *htab = elf_hash_table(ctx);
  const elf_link_backend *lbd = backend_of(htab);
  const elf_backend *ebd = elf_backend_of(input);
  kest *output = ctx->output_file;
  bool shared = is_shared(input);
  elf_input_link_data *data = elf_link_data(input);
  if (!data) return false;

  if (shared) {
    if (ctx->emit_relocatable) {
      kest_set_error(KERR_INVALID_OPERATION);
      return false;
    }
    if (!htab || !output || input->target != output->target) {
      kest_set_error(KERR_WRONG_FORMAT);
      return false;
    }
  }

  uint16_t machine = tdata->header.e_machine;
  if (ctx->warn_alt_machine && ebd->machine != 0 && machine != ebd->machine &&
      ((ebd->machine_alt1 != 0 && machine == ebd->machine_alt1) ||
       (ebd->machine_alt2 != 0 && machine == ebd->machine_alt2)) &&
      ctx->callback_table && ctx->callback_table->report_info)
    ctx->callback_table->report_info(
        kest_text("%P: alternate ELF machine code found (%d) in %B, expecting %d\n"), (int)machine,
        input, (int)ebd->machine);

  if (ctx->build_executable && !add_warning_sections(input, ctx, shared, lbd->collect))
    return false;

  bool record_as_needed = true;
  const char *soname = nullptr;
  if (!shared) {
    if (ctx->build_shared && htab && output && input->target == output->target &&
        !htab->dynamic_sections_created && !input->just_symbols) {
      if (!htab->dynobj) htab->dynobj = input;
      if (lbd->create_dynamic_sections && !lbd->create_dynamic_sections(htab->dynobj, ctx))
        return false;
    }
  } else {
    for (kest_section *s = input->sections; s; s = s->next)
      if (s->info_kind == SEC_INFO_JUST_SYMBOLS) KEST_INTERNAL_ERROR();
    record_as_needed =
        (data->needed_class & (LIB_AS_NEEDED | LIB_FROM_DT_NEEDED | LIB_NO_NEEDED)) == 0;
    const char *audit = nullptr;
    if (!read_dynamic_section(input, htab, &soname, &audit)) return false;

    // None of a shared object's sections reaches the output.
    kest_clear_section_list(input);

    if (!soname || !*soname) soname = data->needed_name;
    if (!soname || !*soname) soname = input->file_name;
    data->needed_name = soname;
    int named = elf_add_needed_entry(input, ctx, soname, record_as_needed);
    if (named < 0) return false;
    if (named > 0) return true; // the same object is in the link already
    data->audit_name = audit;
  }

  // The global part of the symbol table.
  const elf_shdr *symtab = &tdata->symtab_hdr;
  if (shared && tdata->dynsymtab_section != 0) symtab = &tdata->dynsymtab_hdr;
  bool has_symbols = symtab->sh_size != 0 && symtab->sh_type != SHT_NULL &&
                     (symtab == &tdata->dynsymtab_hdr || tdata->symtab_section != 0);
  uint32_t total = has_symbols ? symtab->sh_size / ELF32_SIZEOF_SYM : 0;
  uint32_t first = symtab->sh_info;
  if (first > total) first = total;
  if (first == 0 && total != 0) first = 1; // symbol 0 is the null symbol
  uint32_t count = total - first;

  add_buffers buffers;
  data->first_global = first;
  data->sym_hash_count = count;
  data->sym_hashes = nullptr;
  if (count) {
    buffers.symbols = static_cast<elf_sym *>(kest_heap_alloc2(count, sizeof(elf_sym)));
    if (!buffers.symbols) return false;
    if (!elf_read_elf_symbols(input, symtab, count, first, buffers.symbols)) return false;
    data->sym_hashes =
        static_cast<elf_link_entry **>(kest_zalloc2(input, count, sizeof(elf_link_entry *)));
    if (!data->sym_hashes) return false;
  }

  // Versions of a shared object.
  const uint8_t *versym = nullptr;
  uint32_t versym_count = 0;
  uint16_t default_version = 0;
  if (shared && htab) {
    if (!elf_slurp_version_tables(input, ctx->make_default_imported_symver)) return false;
    if (tdata->versym_section != 0 && tdata->versym_hdr.sh_size != 0) {
      versym = elf_image_span(tdata, tdata->versym_hdr.sh_offset, tdata->versym_hdr.sh_size);
      if (!versym) {
        kest_set_error(KERR_TRUNCATED);
        return false;
      }
      versym_count = tdata->versym_hdr.sh_size / 2;
    } else if (ctx->make_default_imported_symver && tdata->version_defs_synthesized) {
      default_version = (uint16_t)tdata->version_def_count;
    }
  }

  as_needed_undo undo;
  bool as_needed = htab && shared && (data->needed_class & LIB_AS_NEEDED);
  // Set while the object is provisional, whichever way the add ends.
  struct provisional_guard {
    elf_link_table *htab;
    ~provisional_guard() {
      if (!htab) return;
      htab->copy_dynamic_names = false;
      active_undo = nullptr;
    }
  } provisional{nullptr};
  if (as_needed) {
    if (!start_undo(ctx, input, htab, &undo)) return false;
    htab->copy_dynamic_names = true;
    provisional.htab = htab;
    active_undo = &undo;
  }

  symbol_state state{input,
                     ctx,
                     htab,
                     lbd,
                     tdata,
                     data,
                     symtab,
                     buffers.symbols,
                     first,
                     versym,
                     versym_count,
                     default_version,
                     soname,
                     &weak_list_end,
                     record_as_needed,
                     &buffers};
  kest_hash_table *table = htab ? &htab->root.table : nullptr;
  for (uint32_t i = 0; i < count; i++) {
    if (table && i + hash_distance < count) hash_ahead(state, table, i + hash_distance);
    if (table && i + entry_distance < count) fetch_head_ahead(state, table, i + entry_distance);
    if (!add_global_symbol(state, i)) return false;
  }
  elf_link_entry *weaks = state.weaks;
  record_as_needed = state.record_as_needed;

  if (!htab) return true;

  if (as_needed) {
    htab->copy_dynamic_names = false;
    active_undo = nullptr;
    // Nothing made the object needed: the table goes back to what it was.
    if (data->needed_class & LIB_AS_NEEDED) return roll_back(ctx, input, data, &undo);
    if (ctx->callback_table && ctx->callback_table->notice &&
        !ctx->callback_table->notice(ctx, nullptr, input, nullptr, NOTICE_AS_NEEDED_RETAIN))
      return false;
  }

  resolve_nondefault_versions(ctx, data, buffers);
  if (!match_weak_aliases(ctx, data, weaks)) return false;

  if (!shared && !scan_relocations(input, ctx, htab)) return false;
  // Stabs sections are edited, not concatenated.
  if (!shared && !elf_link_stabs_sections(input, ctx)) return false;

  if (record_as_needed) {
    elf_loaded_input *loaded =
        static_cast<elf_loaded_input *>(hash_allocate(&htab->root.table, sizeof(elf_loaded_input)));
    if (!loaded) return false;
    loaded->input = input;
    loaded->next = htab->loaded_list;
    htab->loaded_list = loaded;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Archives.

elf_link_entry *elf_archive_lookup(kest *, link_context *ctx, const char *name) {
  // Has three outcomes: the entry, null if the table does not know the name, and ELF_LOOKUP_FAILED
  // if memory ran out. Callers must test for the last before using the pointer.
  link_hash_table *table = ctx->symbol_table;
  link_hash_entry *h = link_hash_lookup(table, name, false, false, true);
  if (h) return elf_entry(h);

  // "name@@ver" in the map stands for a default version, which a
  // reference may name as "name@ver" or plain "name".
  const char *at = strchr(name, VERSION_CHAR);
  if (!at || at[1] != VERSION_CHAR) return nullptr;
  size_t length = strlen(name);
  // One '@' is dropped, so the copy with its terminator takes exactly as many bytes as the name
  // without one. For "foo@@V1" that is 7: four for "foo@" and three for "V1" and the NUL.
  char *copy = static_cast<char *>(malloc(length));
  if (!copy) {
    kest_set_error(KERR_NO_MEMORY);
    return ELF_LOOKUP_FAILED;
  }
  size_t base = size_t(at - name);
  memcpy(copy, name, base + 1);
  memcpy(copy + base + 1, at + 2, length - base - 1); // with the NUL
  h = link_hash_lookup(table, copy, false, false, true);
  if (!h) {
    // Cuts "foo@V1" down to "foo" in place for the second try.
    copy[base] = '\0';
    h = link_hash_lookup(table, copy, false, false, true);
  }
  free(copy);
  return h ? elf_entry(h) : nullptr;
}

namespace {

// Whether the member at `position` defines `name` as global data: the case
// in which a common reference pulls it in.
bool member_defines_data(kest *archive, uint64_t position, const char *name, bool *failed) {
  *failed = false;
  kest *member = kest_archive_member_at_position(archive, position);
  if (!member) {
    *failed = true;
    return false;
  }
  // A member with pass -1 has been added already and need not be looked at again. This and a
  // member of another kind are plain "no" answers; `failed` is left for a member that could not be
  // opened.
  if (member->archive_pass == -1 || !kest_check_format(member, FORMAT_OBJECT) ||
      member->target->family != FAMILY_ELF)
    return false;
  elf_file_data *tdata = elf_tdata(member);
  bool shared = is_shared(member);
  const elf_shdr *symtab = &tdata->symtab_hdr;
  if (shared && tdata->dynsymtab_section != 0) symtab = &tdata->dynsymtab_hdr;
  if (symtab->sh_size == 0) return false;
  uint32_t total = symtab->sh_size / ELF32_SIZEOF_SYM;
  uint32_t first = symtab->sh_info < total ? symtab->sh_info : total;
  if (first == 0) first = total ? 1 : 0;
  for (uint32_t index = first; index < total; index++) {
    elf_sym sym;
    if (!elf_read_elf_symbols(member, symtab, 1, index, &sym)) return false;
    const char *symbol_name = elf_string_from_section(member, symtab->sh_link, sym.st_name);
    // The first global symbol of that name gives the answer.
    if (!symbol_name || strcmp(symbol_name, name) != 0) continue;
    uint32_t bind = ELF32_ST_BIND(sym.st_info);
    uint32_t type = ELF32_ST_TYPE(sym.st_info);
    int32_t shndx = sym.st_shndx;
    // Reserved indexes are stored as negative numbers, and adding 0x10000 gives back the unsigned
    // form: -0x100 is 0xff00 and lies in the range. An absolute symbol is 0xfff1, outside it, and
    // counts as a definition.
    bool processor_specific = shndx < 0 && shndx + 0x10000 >= 0xff00 && shndx + 0x10000 <= 0xfff0;
    return (bind == STB_GLOBAL || bind >= STB_GNU_UNIQUE) && !is_function_type(type) &&
           shndx != ELF_SHN_UNDEF && shndx != ELF_SHN_COMMON && !processor_specific;
  }
  return false;
}

// elf_archive_lookup for a map entry, with the name's hash from the index:
// the passes over a large archive look its names up again and again.
elf_link_entry *archive_map_lookup(kest *archive, link_context *ctx,
                                   const archive_index_entry *map) {
  link_hash_entry *h =
      link_hash_lookup_key(ctx->symbol_table, map->name, map->key, false, false, true);
  if (h) return elf_entry(h);
  const char *at = strchr(map->name, VERSION_CHAR);
  if (!at || at[1] != VERSION_CHAR) return nullptr;
  // The slower lookup builds the other spellings of the name, so it is left to names with "@@",
  // where it can find more.
  return elf_archive_lookup(archive, ctx, map->name);
}

} // namespace

bool elf_link_add_archive_members(kest *archive, link_context *ctx) {
  archive_data *adata = kest_archive_data(archive);
  if (!adata || !archive->has_index) {
    if (!kest_open_next_member(archive, nullptr)) {
      // An empty archive has nothing to offer; any other failure stands.
      kest_error code = kest_get_error();
      return code == KERR_NO_MORE_MEMBERS || code == KERR_NONE;
    }
    kest_set_error(KERR_NO_ARCHIVE_INDEX);
    return false;
  }
  uint32_t count = adata->index_count;
  if (count == 0) return true;
  const elf_link_backend *lbd = backend_of(elf_hash_table(ctx));

  // One byte per map entry: bit 0 defined, bit 1 included.
  constexpr uint8_t DEFINED = 1, INCLUDED = 2;
  uint8_t *marks = static_cast<uint8_t *>(kest_heap_zalloc(count));
  if (!marks) return false;

  bool ok = true;
  bool again;
  do {
    again = false;
    bool have_last = false;
    uint64_t last_position = 0;
    for (uint32_t i = 0; i < count && ok; i++) {
      const archive_index_entry *map = &adata->index_entries[i];
      if (marks[i] & (DEFINED | INCLUDED)) continue;
      if (have_last && map->position == last_position) {
        marks[i] |= INCLUDED;
        continue;
      }
      elf_link_entry *h = lbd->archive_symbol_lookup
                              ? lbd->archive_symbol_lookup(archive, ctx, map->name)
                              : archive_map_lookup(archive, ctx, map);
      if (h == ELF_LOOKUP_FAILED) {
        ok = false;
        break;
      }
      if (!h) continue;
      if (h->root.type == LH_COMMON) {
        bool failed;
        if (!member_defines_data(archive, map->position, map->name, &failed)) {
          if (failed) ok = false;
          continue;
        }
      } else if (h->root.type == LH_UNDEFWEAK) {
        continue;
      } else if (h->root.type != LH_UNDEFINED) {
        marks[i] |= DEFINED;
        continue;
      }

      kest *member = kest_archive_member_at_position(archive, map->position);
      if (!member) {
        ok = false;
        break;
      }
      // A member the object layer does not understand may still be taken
      // by the front end (a plugin's file): it must hand back a
      // replacement.
      bool object = kest_check_format(member, FORMAT_OBJECT);
      if (member->archive_pass == -1) {
        kest_set_error(KERR_BAD_VALUE);
        ok = false;
        break;
      }
      member->archive_pass = -1;
      kest *replacement = nullptr;
      if (ctx->callback_table && ctx->callback_table->add_archive_element &&
          !ctx->callback_table->add_archive_element(ctx, member, map->name, &replacement)) {
        ok = false;
        break;
      }
      if (!object && !replacement) {
        kest_set_error(KERR_WRONG_MEMBER_FORMAT);
        ok = false;
        break;
      }
      kest *added = replacement ? replacement : member;
      link_hash_entry *old_tail = ctx->symbol_table->undefs_tail;
      if (!added->target->add_symbols(added, ctx)) {
        ok = false;
        break;
      }
      if (ctx->symbol_table->undefs_tail != old_tail) again = true;

      // Every map entry of this member is done.
      marks[i] |= INCLUDED;
      for (uint32_t k = i; k > 0 && adata->index_entries[k - 1].position == map->position; k--)
        marks[k - 1] |= INCLUDED;
      have_last = true;
      last_position = map->position;
    }
  } while (ok && again);

  free(marks);
  return ok;
}

void elf_just_symbols(kest *input, link_context *) {
  input->just_symbols = 1;
  for (kest_section *s = input->sections; s; s = s->next) {
    s->info_kind = SEC_INFO_JUST_SYMBOLS;
    s->output_section = &kest_abs_section;
    s->output_offset = s->address;
  }
}

bool elf_link_add_symbols(kest *input, link_context *ctx) {
  switch (input->format) {
  case FORMAT_OBJECT:
    return elf_link_add_object_symbols(input, ctx);
  case FORMAT_ARCHIVE:
    return elf_link_add_archive_members(input, ctx);
  default:
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
}

// ---------------------------------------------------------------------------
// Script assignments.

void elf_copy_symbol_type(kest *, link_hash_entry *from, link_hash_entry *to) {
  elf_link_entry *source = elf_real_entry(elf_entry(from));
  elf_entry(to)->elf_type = source->elf_type;
}

bool kest_elf_record_link_assignment(kest *, link_context *ctx, const char *name, bool provide,
                                     bool hidden) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return true;
  // A PROVIDE does not create the symbol: if nothing mentions the name there is nothing to do, and
  // that is success. For a plain assignment a missing entry means the lookup failed.
  elf_link_entry *h = elf_entry(link_hash_lookup(ctx->symbol_table, name, !provide, true, false));
  if (!h) return provide;

  switch (h->root.type) {
  case LH_NEW:
    elf_mark_listed_dynamic(ctx, h, nullptr);
    h->not_from_elf = 0;
    break;
  case LH_UNDEFINED:
  case LH_UNDEFWEAK: {
    // Membership is read before the type changes. A new entry may not stay on the undefined list,
    // so the list is repaired afterwards.
    bool listed = on_undefined_list(ctx->symbol_table, &h->root);
    make_new(h);
    if (listed) link_repair_undef_list(ctx->symbol_table);
    break;
  }
  case LH_INDIRECT: {
    // The assignment defines this name: whatever it pointed to now points
    // here.
    elf_link_entry *end = elf_entry(h->root.link);
    // Finds the real symbol at the end of the chain before the link in h is overwritten; the test
    // against h ends the walk if the chain comes back to it.
    while (end->root.type == LH_INDIRECT || end->root.type == LH_WARNING) {
      if (end == h) break;
      end = elf_entry(end->root.link);
    }
    if (end != h) {
      // The old target becomes a link to h, and h, undefined for the moment, receives its
      // references. The copy comes last because it needs the target to be a link already.
      make_indirect(end, h);
      make_undefined(h, nullptr);
      copy_refs(ctx, h, end);
    }
    break;
  }
  case LH_WARNING:
    KEST_INTERNAL_ERROR();
  default:
    break;
  }

  if (h->def_by_shared && !h->def_by_regular) {
    // Until now a shared object alone supplied the symbol. PROVIDE makes it undefined so that the
    // script's value is used; a plain assignment just separates it from the shared object's
    // version.
    if (provide)
      make_undefined(h, nullptr);
    else
      h->version_ref.def = nullptr;
  }
  h->def_by_regular = 1;

  if (provide && hidden) {
    // Replaces the visibility bits and keeps the others, then takes the symbol out of the dynamic
    // table if it was there.
    h->st_other = uint8_t((h->st_other & ~3u) | STV_HIDDEN);
    elf_hide_symbol(ctx, h, true);
  }

  uint32_t visibility = elf_visibility(h);
  if (!ctx->emit_relocatable && h->dynamic_index != -1 &&
      (visibility == STV_INTERNAL || visibility == STV_HIDDEN))
    h->made_local = 1;

  // The symbol is exported if shared objects define or use it, or if the output kind calls for it.
  // A strong alias goes with it, so that both names stay tied to the same data at run time.
  if ((h->def_by_shared || h->ref_by_shared || ctx->build_shared || htab->relocatable_executable) &&
      h->dynamic_index == -1) {
    if (!elf_export_dynamic_symbol(ctx, h)) return false;
    elf_link_entry *alias = h->strong_alias;
    if (alias && alias->dynamic_index == -1 && !elf_export_dynamic_symbol(ctx, alias)) return false;
  }
  return true;
}
