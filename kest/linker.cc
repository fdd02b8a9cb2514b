// Generic symbol resolution, the generic archive-member search, link-once
// sections, link orders and the generic final link.
#include "kest/linker.h"

#include <cstdlib>
#include <cstring>

#include "kest/archive.h"
#include "kest/reloc.h"
#include "support/msgcat.h"

// ---------------------------------------------------------------------------
// The action table.

namespace {

// The kind of the incoming symbol: the rows of the action table.
enum link_row : uint8_t {
  ROW_UNDEF = 0,
  ROW_UNDEFWEAK = 1,
  ROW_DEF = 2,
  ROW_DEFWEAK = 3,
  ROW_COMMON = 4,
  ROW_INDIRECT = 5,
  ROW_WARNING = 6,
  ROW_SET = 7,
  ROW_COUNT = 8,
};

enum link_action : uint8_t {
  ACT_FAIL = 0,   // cannot happen
  ACT_UND = 1,    // becomes undefined
  ACT_WEAK = 2,   // becomes weakly undefined
  ACT_DEF = 3,    // becomes defined
  ACT_DEFW = 4,   // becomes weakly defined
  ACT_COM = 5,    // becomes common
  ACT_REF = 6,    // marks a definition referenced
  ACT_CREF = 7,   // a common symbol meets a definition: report it, keep the definition
  ACT_CDEF = 8,   // a definition replaces a common symbol: report it
  ACT_NOACT = 9,  // nothing
  ACT_BIG = 10,   // two common symbols: keep the larger
  ACT_MDEF = 11,  // multiple definition
  ACT_MIND = 12,  // multiple indirect definition
  ACT_IND = 13,   // becomes indirect
  ACT_CIND = 14,  // an indirect symbol replaces a common symbol: report it
  ACT_SET = 15,   // an element of a set
  ACT_MWARN = 16, // attach a warning entry
  ACT_WARN = 17,  // issue a warning
  ACT_CWARN = 18, // issue a warning if referenced, else attach it
  ACT_CYCLE = 19, // go on with the entry this one stands for
  ACT_REFC = 20,  // mark referenced, then go on with the linked entry
  ACT_WARNC = 21, // issue a pending warning, then go on with the linked entry
};

// Row: incoming kind; column: the entry's current LH_* type.
constexpr uint8_t link_actions[ROW_COUNT][8] = {
    // new       undefined  undefweak  defined    defweak    common     indirect   warning
    {ACT_UND, ACT_NOACT, ACT_UND, ACT_REF, ACT_REF, ACT_NOACT, ACT_REFC, ACT_WARNC},    // undef
    {ACT_WEAK, ACT_NOACT, ACT_NOACT, ACT_REF, ACT_REF, ACT_NOACT, ACT_REFC, ACT_WARNC}, // undefweak
    {ACT_DEF, ACT_DEF, ACT_DEF, ACT_MDEF, ACT_DEF, ACT_CDEF, ACT_MDEF, ACT_CYCLE},      // def
    {ACT_DEFW, ACT_DEFW, ACT_DEFW, ACT_NOACT, ACT_NOACT, ACT_NOACT, ACT_NOACT,
     ACT_CYCLE},                                                                   // defweak
    {ACT_COM, ACT_COM, ACT_COM, ACT_CREF, ACT_COM, ACT_BIG, ACT_REFC, ACT_WARNC},  // common
    {ACT_IND, ACT_IND, ACT_IND, ACT_MDEF, ACT_IND, ACT_CIND, ACT_MIND, ACT_CYCLE}, // indirect
    {ACT_MWARN, ACT_WARN, ACT_WARN, ACT_CWARN, ACT_CWARN, ACT_WARN, ACT_CWARN,
     ACT_NOACT},                                                                  // warning
    {ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_SET, ACT_CYCLE, ACT_CYCLE}, // set
};

link_row classify(uint32_t flags, const kest_section *section) {
  if (kest_is_ind_section(section) || (flags & SYM_INDIRECT)) return ROW_INDIRECT;
  if (flags & SYM_WARNING) return ROW_WARNING;
  if (flags & SYM_CONSTRUCTOR) return ROW_SET;
  if (kest_is_und_section(section)) return (flags & SYM_WEAK) ? ROW_UNDEFWEAK : ROW_UNDEF;
  if (flags & SYM_WEAK) return ROW_DEFWEAK;
  if (kest_is_com_section(section)) return ROW_COMMON;
  return ROW_DEF;
}

// An entry is referenced when it is on the undefined list, or marked so by
// pointing its list link at itself.
bool is_referenced(const link_hash_table *table, const link_hash_entry *entry) {
  return entry->next_undef != nullptr || table->undefs_tail == entry;
}

void mark_referenced(link_hash_table *table, link_hash_entry *entry) {
  if (!is_referenced(table, entry)) entry->next_undef = entry;
}

// The longest chain of indirect and warning links worth walking: a longer
// one must pass some entry twice.
uint64_t chain_bound(const link_hash_table *table) {
  return uint64_t(table->table.count) + 2;
}

// The handle an entry belongs to, after passing warning links.
kest *entry_owner(const link_hash_table *table, link_hash_entry *entry) {
  for (uint64_t steps = 0; entry->type == LH_WARNING; steps++) {
    if (steps > chain_bound(table)) return nullptr;
    entry = entry->link;
  }
  switch (entry->type) {
  case LH_UNDEFINED:
  case LH_UNDEFWEAK:
    return entry->undef_owner;
  case LH_DEFINED:
  case LH_DEFWEAK:
    return entry->def_section->owner;
  case LH_COMMON:
    return entry->common_info->common_section->owner;
  default:
    return nullptr;
  }
}

uint32_t common_align_power(uint32_t size) {
  uint32_t power = size == 0 ? 0 : kest_log2(size);
  return power > 4 ? 4 : power;
}

// Where a common symbol of `input` is allocated: the standard common
// section and common sections of other handles are replaced by a section
// of the input itself.
kest_section *common_section_for(kest *input, kest_section *section) {
  const char *name;
  if (section == &kest_com_section)
    name = "COMMON";
  else if (section->owner != input)
    name = section->name;
  else
    return section;
  kest_section *made = kest_make_section_old_way(input, name);
  if (made == nullptr) return nullptr;
  made->flags = SF_ALLOC;
  return made;
}

// Makes `entry` common with the given size, taking alignment and section
// from the incoming symbol.
bool set_common(link_hash_table *table, link_hash_entry *entry, kest *input, kest_section *section,
                uint32_t size, bool fresh) {
  kest_section *common = common_section_for(input, section);
  if (common == nullptr) return false;
  if (fresh) {
    auto *info =
        static_cast<link_common_info *>(hash_allocate(&table->table, sizeof(link_common_info)));
    if (info == nullptr) return false;
    entry->type = LH_COMMON;
    entry->common_info = info;
  }
  entry->common_size = size;
  entry->common_info->align_power = common_align_power(size);
  entry->common_info->common_section = common;
  return true;
}

// "_GLOBAL_$I$..." and "_GLOBAL_.D.foo" name constructors and destructors:
// after the leading underscores, "GLOBAL_", a marker character, 'I' or 'D',
// and the same marker again.  Answers 'I', 'D' or 0.
char constructor_kind(const char *name) {
  if (name[0] != '_') return 0;
  while (*name == '_')
    name++;
  if (strncmp(name, "GLOBAL_", 7) != 0) return 0;
  char marker = name[7];
  if (marker == 0 || (name[8] != 'I' && name[8] != 'D') || name[9] != marker) return 0;
  return name[8];
}

const char *copy_text(link_hash_table *table, const char *text) {
  size_t length = strlen(text) + 1;
  if (length > UINT32_MAX) {
    kest_set_error(KERR_NO_MEMORY);
    return nullptr;
  }
  char *copy = static_cast<char *>(hash_allocate(&table->table, uint32_t(length)));
  if (copy != nullptr) memcpy(copy, text, length);
  return copy;
}

void report_loop(kest *input, const char *name, const char *target) {
  kest_get_error_handler()(kest_text("%B: indirect symbol `%s' to `%s' is a loop"), input, name,
                           target);
  kest_set_error(KERR_INVALID_OPERATION);
}

// Would making `entry` stand for `target` close a loop?  Walks the
// target's chain of indirect and warning links; a chain longer than the
// table (one that already loops) counts as a loop too.
bool closes_loop(const link_hash_table *table, const link_hash_entry *entry,
                 const link_hash_entry *target) {
  uint64_t bound = chain_bound(table);
  for (uint64_t steps = 0; target != nullptr; steps++) {
    if (target == entry || steps > bound) return true;
    if (target->type != LH_INDIRECT && target->type != LH_WARNING) return false;
    target = target->link;
  }
  return false;
}

} // namespace

bool _kest_generic_link_add_one_symbol(link_context *context, kest *input, const char *name,
                                       uint32_t flags, kest_section *section, uint32_t value,
                                       const char *string, bool copy, bool collect,
                                       link_hash_entry **entry_slot) {
  link_hash_table *table = context->symbol_table;
  const link_callbacks *callbacks = context->callback_table;
  link_row row = classify(flags, section);

  link_hash_entry *h = entry_slot != nullptr ? *entry_slot : nullptr;
  if (h == nullptr) {
    if (row == ROW_UNDEF || row == ROW_UNDEFWEAK)
      h = wrapped_link_hash_lookup(input, context, name, true, copy, false);
    else
      h = link_hash_lookup(table, name, true, copy, false);
    if (h == nullptr) {
      if (entry_slot != nullptr) *entry_slot = nullptr;
      return false;
    }
  }

  if (context->report_all_notices ||
      (context->traced_symbols != nullptr &&
       hash_lookup(context->traced_symbols, name, false, false) != nullptr)) {
    if (!callbacks->notice(context, h->root.string, input, section, value)) return false;
  }

  if (entry_slot != nullptr) *entry_slot = h;

  // Every move along a link is counted: a chain longer than the table
  // loops and is reported instead of followed forever.
  uint64_t bound = chain_bound(table);
  uint64_t moves = 0;
  for (;;) {
    link_action action = link_action(link_actions[row][h->type & 7]);
    if (action == ACT_CWARN) action = is_referenced(table, h) ? ACT_WARN : ACT_MWARN;
    bool cycle = false;
    switch (action) {
    case ACT_FAIL:
      KEST_INTERNAL_ERROR();

    case ACT_NOACT:
      break;

    case ACT_UND:
      h->type = LH_UNDEFINED;
      h->undef_owner = input;
      h->weak_owner = nullptr;
      link_add_undef(table, h);
      break;

    case ACT_WEAK:
      h->type = LH_UNDEFWEAK;
      h->undef_owner = input;
      h->weak_owner = input;
      break;

    case ACT_CDEF:
      if (!callbacks->multiple_common(context, h->root.string,
                                      h->common_info->common_section->owner, LH_COMMON,
                                      h->common_size, input, LH_DEFINED, 0))
        return false;
      [[fallthrough]];
    case ACT_DEF:
    case ACT_DEFW: {
      uint8_t old_type = h->type;
      h->type = action == ACT_DEFW ? LH_DEFWEAK : LH_DEFINED;
      h->def_section = section;
      h->def_value = value;
      if (collect) {
        char kind = constructor_kind(h->root.string);
        if (kind != 0) {
          if (old_type == LH_DEFWEAK) KEST_INTERNAL_ERROR();
          if (!callbacks->constructor(context, kind == 'I', h->root.string, input, section, value))
            return false;
        }
      }
      break;
    }

    case ACT_COM:
      if (h->type == LH_NEW) link_add_undef(table, h);
      if (!set_common(table, h, input, section, value, true)) return false;
      break;

    case ACT_REF:
      mark_referenced(table, h);
      break;

    case ACT_BIG:
      if (!callbacks->multiple_common(context, h->root.string,
                                      h->common_info->common_section->owner, LH_COMMON,
                                      h->common_size, input, LH_COMMON, value))
        return false;
      if (value > h->common_size && !set_common(table, h, input, section, value, false))
        return false;
      break;

    case ACT_CREF: {
      kest *owner =
          (h->type == LH_DEFINED || h->type == LH_DEFWEAK) ? h->def_section->owner : nullptr;
      if (!callbacks->multiple_common(context, h->root.string, owner, h->type, 0, input, LH_COMMON,
                                      value))
        return false;
      break;
    }

    case ACT_MIND:
      if (h->link != nullptr && string != nullptr && strcmp(h->link->root.string, string) == 0)
        break;
      [[fallthrough]];
    case ACT_MDEF: {
      if (context->permit_multiple_defs) break;
      kest_section *old_section;
      uint32_t old_value;
      if (h->type == LH_DEFINED) {
        old_section = h->def_section;
        old_value = h->def_value;
      } else if (h->type == LH_INDIRECT) {
        old_section = &kest_ind_section;
        old_value = 0;
      } else {
        KEST_INTERNAL_ERROR();
      }
      if (kest_is_abs_section(section) && kest_is_abs_section(old_section) && old_value == value)
        break;
      if (!callbacks->multiple_definition(context, h->root.string, old_section->owner, old_section,
                                          old_value, input, section, value))
        return false;
      break;
    }

    case ACT_CIND:
      if (!callbacks->multiple_common(context, h->root.string,
                                      h->common_info->common_section->owner, LH_COMMON,
                                      h->common_size, input, LH_INDIRECT, 0))
        return false;
      [[fallthrough]];
    case ACT_IND: {
      if (string == nullptr) {
        kest_set_error(KERR_BAD_VALUE);
        return false;
      }
      link_hash_entry *target = wrapped_link_hash_lookup(input, context, string, true, copy, false);
      if (target == nullptr) return false;
      if (closes_loop(table, h, target)) {
        report_loop(input, h->root.string, string);
        return false;
      }
      if (target->type == LH_NEW) {
        target->type = LH_UNDEFINED;
        target->undef_owner = input;
        target->weak_owner = nullptr;
        link_add_undef(table, target);
      }
      bool was_new = h->type == LH_NEW;
      h->type = LH_INDIRECT;
      h->link = target;
      h->warning = nullptr;
      if (!was_new) {
        // The entry was referenced or defined: pass that on to the target.
        row = ROW_UNDEF;
        cycle = true;
      }
      break;
    }

    case ACT_SET:
      if (!callbacks->add_to_set(context, h, KEST_RELOC_CTOR, input, section, value)) return false;
      break;

    case ACT_WARNC:
      if (h->warning != nullptr) {
        if (!callbacks->warning(context, h->warning, h->root.string, input, nullptr, 0))
          return false;
        h->warning = nullptr;
      }
      [[fallthrough]];
    case ACT_CYCLE:
      h = h->link;
      cycle = true;
      break;

    case ACT_REFC:
      mark_referenced(table, h);
      h = h->link;
      cycle = true;
      break;

    case ACT_WARN:
      if (!callbacks->warning(context, string, h->root.string, entry_owner(table, h), nullptr, 0))
        return false;
      break;

    case ACT_CWARN: // resolved before the switch
    case ACT_MWARN: {
      // A warning entry takes the place of the entry in its hash chain, so
      // later lookups meet the warning first.
      auto *sub = reinterpret_cast<link_hash_entry *>(
          table->table.new_entry(nullptr, &table->table, h->root.string));
      if (sub == nullptr) return false;
      memcpy(static_cast<void *>(sub), h, table->table.entry_size);
      hash_replace(&table->table, &h->root, &sub->root);
      const char *text = string;
      if (text != nullptr && copy) {
        text = copy_text(table, text);
        if (text == nullptr) return false;
      }
      sub->type = LH_WARNING;
      sub->link = h;
      sub->warning = text;
      if (entry_slot != nullptr) *entry_slot = sub;
      break;
    }
    }

    if (!cycle) return true;
    if (h == nullptr || ++moves > bound) {
      report_loop(input, name, string != nullptr ? string : name);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Adding the symbols of non-ELF inputs.

bool generic_link_read_symbols(kest *handle) {
  if (handle->output_symbols != nullptr) return true;
  int64_t bound = handle->target->symtab_size_bound(handle);
  if (bound < 0) return false;
  auto **symbols = static_cast<kest_symbol **>(kest_alloc(
      handle, uint64_t(bound) < sizeof(kest_symbol *) ? sizeof(kest_symbol *) : uint64_t(bound)));
  if (symbols == nullptr) return false;
  int64_t count = handle->target->read_symbols(handle, symbols);
  if (count < 0) return false;
  if (uint64_t(count) * sizeof(kest_symbol *) > uint64_t(bound) || count > INT32_MAX) {
    // A reader that wrote past its own bound: refuse rather than trust it.
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  handle->output_symbols = symbols;
  handle->symbol_count = uint32_t(count);
  return true;
}

namespace {

bool takes_part(const kest_symbol *symbol) {
  return (symbol->flags & (SYM_INDIRECT | SYM_WARNING | SYM_GLOBAL | SYM_CONSTRUCTOR | SYM_WEAK)) !=
             0 ||
         kest_is_und_section(symbol->section) || kest_is_com_section(symbol->section) ||
         kest_is_ind_section(symbol->section);
}

bool add_symbol_list(kest *input, link_context *context, uint32_t count, kest_symbol **symbols,
                     bool collect) {
  const bool same_target =
      context->output_file != nullptr && context->output_file->target == input->target;
  for (uint32_t i = 0; i < count; i++) {
    kest_symbol *symbol = symbols[i];
    if (symbol == nullptr || !takes_part(symbol)) continue;
    const char *name = symbol->name;
    const char *string = nullptr;
    if ((symbol->flags & SYM_INDIRECT) || kest_is_ind_section(symbol->section)) {
      // The next symbol names the target.
      if (i + 1 < count && symbols[i + 1] != nullptr) string = symbols[++i]->name;
    } else if (symbol->flags & SYM_WARNING) {
      // This symbol's name is the text; the next one names the symbol.
      string = name;
      if (i + 1 < count && symbols[i + 1] != nullptr) name = symbols[++i]->name;
    }
    if (name == nullptr) {
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    link_hash_entry *entry = nullptr;
    if (!_kest_generic_link_add_one_symbol(context, input, name, symbol->flags, symbol->section,
                                           symbol->value, string, false, collect, &entry))
      return false;

    // A set element that left no entry behind is passed through to a
    // relocatable output as it is.
    if ((symbol->flags & SYM_CONSTRUCTOR) && (entry == nullptr || entry->type == LH_NEW)) {
      symbol->user_data.pointer = nullptr;
      continue;
    }
    if (same_target && context->symbol_table->table_kind == LINK_TABLE_GENERIC) {
      auto *generic = reinterpret_cast<generic_link_entry *>(entry);
      kest_symbol *recorded = generic->input_symbol;
      if (recorded == nullptr ||
          (!kest_is_und_section(symbol->section) &&
           (!kest_is_com_section(symbol->section) || kest_is_und_section(recorded->section)))) {
        generic->input_symbol = symbol;
        if (kest_is_com_section(symbol->section)) symbol->flags |= SYM_OLD_COMMON;
      }
    }
    symbol->user_data.pointer = entry;
  }
  return true;
}

bool add_object_symbols(kest *input, link_context *context, bool collect) {
  if (!generic_link_read_symbols(input)) return false;
  return add_symbol_list(input, context, input->symbol_count, input->output_symbols, collect);
}

bool add_symbols_of(kest *handle, link_context *context, bool collect) {
  switch (handle->format) {
  case FORMAT_OBJECT:
    return add_object_symbols(handle, context, collect);
  case FORMAT_ARCHIVE:
    return generic_add_archive_symbols(handle, context,
                                       collect ? generic_link_check_archive_element_collect
                                               : generic_link_check_archive_element);
  default:
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
}

} // namespace

bool generic_add_symbols(kest *handle, link_context *context) {
  return add_symbols_of(handle, context, false);
}

bool generic_add_symbols_collect(kest *handle, link_context *context) {
  return add_symbols_of(handle, context, true);
}

// ---------------------------------------------------------------------------
// The archive-member search.

namespace {

// One index position that defines a name.
struct index_position {
  index_position *next;
  uint32_t index;
};

// A name of the archive index with the positions that define it, in index
// order.
struct index_name_entry {
  kest_hash_entry root;
  index_position *first;
  index_position *last;
};

kest_hash_entry *index_name_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                      const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(index_name_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  auto *entry = reinterpret_cast<index_name_entry *>(block);
  entry->first = nullptr;
  entry->last = nullptr;
  return block;
}

bool build_index_table(kest_hash_table *names, const archive_data *data) {
  for (uint32_t i = 0; i < data->index_count; i++) {
    const char *name = data->index_entries[i].name;
    if (name == nullptr) continue;
    auto *entry = reinterpret_cast<index_name_entry *>(hash_lookup(names, name, true, false));
    if (entry == nullptr) return false;
    auto *position = static_cast<index_position *>(hash_allocate(names, sizeof(index_position)));
    if (position == nullptr) return false;
    position->next = nullptr;
    position->index = i;
    if (entry->last != nullptr)
      entry->last->next = position;
    else
      entry->first = position;
    entry->last = position;
  }
  return true;
}

bool is_undefined_or_common(const link_hash_entry *entry) {
  return entry->type == LH_UNDEFINED || entry->type == LH_COMMON;
}

} // namespace

bool generic_add_archive_symbols(kest *archive, link_context *context,
                                 archive_element_check_fn check) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (!archive->has_index) {
    int64_t size = kest_file_size(archive);
    if (size >= 0 && data->first_member_pos >= uint64_t(size)) return true;
    kest_set_error(KERR_NO_ARCHIVE_INDEX);
    return false;
  }

  kest_hash_table names;
  if (!hash_table_init(&names, index_name_new_entry, sizeof(index_name_entry))) return false;
  bool ok = build_index_table(&names, data);

  link_hash_table *table = context->symbol_table;
  int32_t pass = archive->archive_pass + 1;
  link_hash_entry **link = &table->undefs;
  while (ok && *link != nullptr) {
    link_hash_entry *entry = *link;
    if (!is_undefined_or_common(entry)) {
      // Resolved meanwhile: drop it from the list, except the tail, which
      // keeps marking the end of the list and its referenced state.
      if (entry != table->undefs_tail) {
        *link = entry->next_undef;
        entry->next_undef = nullptr;
        continue;
      }
      link = &entry->next_undef;
      continue;
    }
    auto *name =
        reinterpret_cast<index_name_entry *>(hash_lookup(&names, entry->root.string, false, false));
    for (index_position *position = name != nullptr ? name->first : nullptr;
         ok && position != nullptr && is_undefined_or_common(entry); position = position->next) {
      kest *member =
          kest_archive_member_at_position(archive, data->index_entries[position->index].position);
      if (member == nullptr) {
        ok = false;
        break;
      }
      if (member->archive_pass == -1 || member->archive_pass == pass) continue;
      if (!kest_check_format(member, FORMAT_OBJECT)) {
        member->archive_pass = -1;
        continue;
      }
      bool needed = false;
      if (!check(member, context, &needed)) {
        ok = false;
        break;
      }
      if (!needed) {
        member->archive_pass = pass;
        continue;
      }
      // Members passed over earlier in this walk may be needed now.
      member->archive_pass = -1;
      pass++;
    }
    // The entry may have been unlinked by a nested search: stay on the
    // list only through the link that still leads to it.
    if (*link == entry) link = &entry->next_undef;
  }

  hash_table_free(&names);
  archive->archive_pass = pass;
  return ok;
}

namespace {

// Reports the member to the front end and adds its symbols (or those of the
// handle the front end substituted for it).
bool include_member(kest *member, link_context *context, const char *symbol_name, bool collect) {
  kest *substitute = nullptr;
  if (!context->callback_table->add_archive_element(context, member, symbol_name, &substitute))
    return false;
  kest *added = substitute != nullptr ? substitute : member;
  if (!generic_link_read_symbols(added)) return false;
  return add_symbol_list(added, context, added->symbol_count, added->output_symbols, collect);
}

bool check_archive_element(kest *member, link_context *context, bool *needed, bool collect) {
  *needed = false;
  if (!generic_link_read_symbols(member)) return false;
  link_hash_table *table = context->symbol_table;
  kest_symbol **symbols = member->output_symbols;
  for (uint32_t i = 0; i < member->symbol_count; i++) {
    kest_symbol *symbol = symbols[i];
    if (symbol == nullptr || symbol->name == nullptr) continue;
    bool common = kest_is_com_section(symbol->section);
    // A reference in the member defines nothing.
    if (kest_is_und_section(symbol->section)) continue;
    if (!common && (symbol->flags & (SYM_GLOBAL | SYM_INDIRECT | SYM_WEAK)) == 0) continue;
    link_hash_entry *entry = link_hash_lookup(table, symbol->name, false, false, true);
    if (entry == nullptr || !is_undefined_or_common(entry)) continue;

    // A definition is taken; so is a common symbol for a name asked for
    // from outside any input (-u), which only the member can satisfy.
    if (!common || (entry->type == LH_UNDEFINED && entry->undef_owner == nullptr)) {
      *needed = true;
      return include_member(member, context, symbol->name, collect);
    }

    if (entry->type == LH_UNDEFINED) {
      // A common symbol does not pull the member in: the reference becomes
      // a common symbol of the referring input.
      kest *owner = entry->undef_owner;
      uint32_t size = symbol->value + (symbol->section != nullptr ? symbol->section->address : 0);
      auto *info =
          static_cast<link_common_info *>(hash_allocate(&table->table, sizeof(link_common_info)));
      if (info == nullptr) return false;
      const char *name = symbol->section == &kest_com_section || symbol->section == nullptr
                             ? "COMMON"
                             : symbol->section->name;
      kest_section *section = kest_make_section_old_way(owner, name);
      if (section == nullptr) return false;
      section->flags = SF_ALLOC;
      entry->type = LH_COMMON;
      entry->common_info = info;
      entry->common_size = size;
      info->align_power = common_align_power(size);
      info->common_section = section;
    } else if (symbol->value > entry->common_size) {
      entry->common_size = symbol->value;
    }
  }
  return true;
}

} // namespace

bool generic_link_check_archive_element(kest *member, link_context *context, bool *needed) {
  return check_archive_element(member, context, needed, false);
}

bool generic_link_check_archive_element_collect(kest *member, link_context *context, bool *needed) {
  return check_archive_element(member, context, needed, true);
}
