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
  // These values index link_actions directly, so the rows of that table must stay in this order.
  // ROW_COUNT is its row count and not a kind of symbol.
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

// Each cell of link_actions names one of these steps, and the switch in
// _kest_generic_link_add_one_symbol carries it out. For example, a plain definition (ROW_DEF) that
// meets an LH_COMMON entry reads ACT_CDEF: the front end is told first, then the entry becomes
// defined. A new action needs both a cell in the table and a case in that switch.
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

// The first matching test wins, so their order decides for a symbol with several properties. A set
// element is recognised before its section is looked at. SYM_WEAK is tested before the common
// section, so a weak symbol there is ROW_DEFWEAK, while a weak symbol in the undefined section has
// already become ROW_UNDEFWEAK.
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
  // The tail of the undefined list has a null next_undef, just like an entry on no list, so the
  // second test is needed to tell the two apart.
  return entry->next_undef != nullptr || table->undefs_tail == entry;
}

// An entry already on the undefined list has to keep its link, because overwriting it would cut
// off the rest of the list. The self-link is therefore set only on an entry that counts as
// unreferenced so far.
void mark_referenced(link_hash_table *table, link_hash_entry *entry) {
  if (!is_referenced(table, entry)) entry->next_undef = entry;
}

// The longest chain of indirect and warning links worth walking: a longer
// one must pass some entry twice.
uint64_t chain_bound(const link_hash_table *table) {
  return uint64_t(table->table.count) + 2;
}

kest *section_owner(const kest_section *section) {
  return section != nullptr ? section->owner : nullptr;
}

// The handle of a common entry's section (none when another part of the
// object layer made the entry common without one).
kest *common_owner(const link_hash_entry *entry) {
  return entry->common_info != nullptr ? section_owner(entry->common_info->common_section)
                                       : nullptr;
}

// The handle an entry belongs to, after passing warning links.
kest *entry_owner(const link_hash_table *table, link_hash_entry *entry) {
  // The result is null for a chain that is too long and for types that record no handle here, such
  // as new and indirect entries, so whoever receives it must accept null.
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
    return section_owner(entry->def_section);
  case LH_COMMON:
    return common_owner(entry);
  default:
    return nullptr;
  }
}

// The size decides the alignment, capped at a power of 4, which is 16 bytes: a common symbol of
// 4096 bytes has the logarithm 12 and still gets 4. Size 0 is answered before kest_log2 is called.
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
  // The section is made in `input`, which is how common_owner can later find the handle of a
  // common entry through its section.
  kest_section *made = kest_make_section_old_way(input, name);
  if (made == nullptr) return nullptr;
  made->flags = SF_ALLOC;
  return made;
}

// Makes `entry` common with the given size, taking alignment and section
// from the incoming symbol.
bool set_common(link_hash_table *table, link_hash_entry *entry, kest *input, kest_section *section,
                uint32_t size, bool fresh) {
  // The section is obtained before the entry is touched, and the record before the type changes,
  // so a failure leaves the entry in its old state.
  kest_section *common = common_section_for(input, section);
  if (common == nullptr) return false;
  // ACT_COM passes `fresh`, as an entry that was not common yet has no record of its own to reuse.
  // ACT_BIG passes false and updates the existing record, unless the entry became common without
  // one.
  if (fresh || entry->common_info == nullptr) {
    auto *info =
        static_cast<link_common_info *>(hash_allocate(&table->table, sizeof(link_common_info)));
    if (info == nullptr) return false;
    entry->type = LH_COMMON;
    entry->common_info = info;
  }
  // Alignment and section follow the new size together, so an enlarged common symbol does not keep
  // the alignment computed for the smaller one.
  entry->common_size = size;
  entry->common_info->align_power = common_align_power(size);
  entry->common_info->common_section = common;
  return true;
}

// "_GLOBAL_$I$..." and "_GLOBAL_.D.foo" name constructors and destructors:
// after the leading underscores, "GLOBAL_", a marker character, 'I' or 'D',
// and the same marker again.  Answers 'I', 'D' or 0.
char constructor_kind(const char *name) {
  // For "_GLOBAL_$I$foo" the loop leaves "GLOBAL_$I$foo": name[7] is '$', name[8] is 'I' and
  // name[9] is '$' again, so the answer is 'I'. The number of leading underscores does not matter,
  // but there must be at least one.
  if (name[0] != '_') return 0;
  while (*name == '_')
    name++;
  if (strncmp(name, "GLOBAL_", 7) != 0) return 0;
  char marker = name[7];
  // The tests run from left to right so that nothing is read past the end of a short name: name[8]
  // is read only when name[7] is not the terminator, and name[9] only when name[8] is 'I' or 'D'.
  if (marker == 0 || (name[8] != 'I' && name[8] != 'D') || name[9] != marker) return 0;
  return name[8];
}

const char *copy_text(link_hash_table *table, const char *text) {
  size_t length = strlen(text) + 1;
  // hash_allocate is given a 32-bit size, so a longer text is refused here instead of being cut by
  // the cast below.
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
    // The comparison comes before the look at the type, so a symbol made to stand for itself is
    // found as a loop at step 0.
    if (target == entry || steps > bound) return true;
    if (target->type != LH_INDIRECT && target->type != LH_WARNING) return false;
    target = target->link;
  }
  return false;
}

} // namespace

// Merges one incoming symbol into the link's table. The symbol is classified into a row, the
// entry's type gives the column, and the loop carries out the action found, starting again when
// the entry only stands for another one. `entry_slot` may be null; otherwise a non-null entry in
// it saves the lookup, and it receives the entry used. `string` is the target's name for an
// indirect symbol and the text for a warning. False means that a callback refused, memory ran out
// or the input was unusable.
bool _kest_generic_link_add_one_symbol(link_context *context, kest *input, const char *name,
                                       uint32_t flags, kest_section *section, uint32_t value,
                                       const char *string, bool copy, bool collect,
                                       link_hash_entry **entry_slot,
                                       link_hash_entry *indirect_target) {
  link_hash_table *table = context->symbol_table;
  const link_callbacks *callbacks = context->callback_table;
  link_row row = classify(flags, section);

  link_hash_entry *h = entry_slot != nullptr ? *entry_slot : nullptr;
  if (h == nullptr) {
    // Only references go through the wrapped lookup. Definitions are entered under their own name,
    // so wrapping a symbol redirects its users without renaming the symbol itself.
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
    // The notice goes out before the entry changes, so at this point the front end still finds the
    // state left by earlier inputs.
    if (!callbacks->notice(context, h->root.string, input, section, value)) return false;
  }

  // The slot gets the entry found under the name, not the one reached later through links.
  // ACT_MWARN is the exception: it stores the warning entry that took this entry's place.
  if (entry_slot != nullptr) *entry_slot = h;

  // Every move along a link is counted: a chain longer than the table
  // loops and is reported instead of followed forever.
  uint64_t bound = chain_bound(table);
  uint64_t moves = 0;
  for (;;) {
    // The table has eight columns, so a type outside them is turned into ACT_FAIL before it can be
    // used as an index.
    link_action action = h->type < 8 ? link_action(link_actions[row][h->type]) : ACT_FAIL;
    // For a symbol that was already referenced, the warning is due now. Otherwise it is attached,
    // and ACT_WARNC issues it when the first reference arrives.
    if (action == ACT_CWARN) action = is_referenced(table, h) ? ACT_WARN : ACT_MWARN;
    bool cycle = false;
    switch (action) {
    case ACT_FAIL:
      KEST_INTERNAL_ERROR();

    case ACT_NOACT:
      break;

    // This also upgrades a weak reference: a strong one that meets LH_UNDEFWEAK comes here, and
    // the entry joins the undefined list that the archive search walks.
    case ACT_UND:
      h->type = LH_UNDEFINED;
      h->undef_owner = input;
      link_add_undef(table, h);
      break;

    // The entry is not put on the undefined list, so a weak reference alone does not make
    // generic_add_archive_symbols look for a member.
    case ACT_WEAK:
      h->type = LH_UNDEFWEAK;
      h->undef_owner = input;
      h->weak_owner = input;
      break;

    case ACT_CDEF:
      // The report has to come before the fallthrough, since the code below overwrites the common
      // state that common_owner and common_size are read from.
      if (!callbacks->multiple_common(context, h->root.string, common_owner(h), LH_COMMON,
                                      h->common_size, input, LH_DEFINED, 0))
        return false;
      [[fallthrough]];
    case ACT_DEF:
    case ACT_DEFW: {
      uint8_t old_type = h->type;
      h->type = action == ACT_DEFW ? LH_DEFWEAK : LH_DEFINED;
      h->def_section = section;
      h->def_value = value;
      // With `collect` set, constructors and destructors are recognised by their names and handed
      // to the front end. The name tested is the one stored in the entry, so a symbol that came
      // here through a warning link is judged by the entry it reached.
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
      // A common symbol joins the undefined list too, because the archive search may still find a
      // real definition for it. An entry that ACT_UND made undefined is on the list already.
      if (h->type == LH_NEW) link_add_undef(table, h);
      if (!set_common(table, h, input, section, value, true)) return false;
      break;

    case ACT_REF:
      mark_referenced(table, h);
      break;

    case ACT_BIG:
      if (!callbacks->multiple_common(context, h->root.string, common_owner(h), LH_COMMON,
                                      h->common_size, input, LH_COMMON, value))
        return false;
      // The larger size wins whatever the order of the inputs: 16 followed by 64 gives 64, and so
      // does 64 followed by 16. Equal sizes leave the first symbol's section in place.
      if (value > h->common_size && !set_common(table, h, input, section, value, false))
        return false;
      break;

    case ACT_CREF: {
      // The entry is not changed, because a definition already provides the storage. The common
      // symbol is only reported, with size 0 for the definition.
      kest *owner = (h->type == LH_DEFINED || h->type == LH_DEFWEAK) ? section_owner(h->def_section)
                                                                     : nullptr;
      if (!callbacks->multiple_common(context, h->root.string, owner, h->type, 0, input, LH_COMMON,
                                      value))
        return false;
      break;
    }

    case ACT_MIND:
      // The same indirection given twice is no conflict. Two symbols that stand for different
      // targets fall through and are treated as a multiple definition.
      if (h->link != nullptr && string != nullptr && strcmp(h->link->root.string, string) == 0)
        break;
      [[fallthrough]];
    case ACT_MDEF: {
      // With multiple definitions permitted, the first one stays and the new one is dropped
      // without a report. After a report that the callback accepts, the first one stays as well.
      if (context->permit_multiple_defs) break;
      kest_section *old_section;
      uint32_t old_value;
      if (h->type == LH_DEFINED) {
        old_section = h->def_section;
        old_value = h->def_value;
      } else if (h->type == LH_INDIRECT) {
        // An indirect entry has no section or value of its own, so the indirect section and 0
        // stand in for the report and the comparison below.
        old_section = &kest_ind_section;
        old_value = 0;
      } else {
        KEST_INTERNAL_ERROR();
      }
      // Two absolute definitions with the same value agree, for example when two inputs both set a
      // symbol to 0x40. Equal offsets in ordinary sections are different places and are still
      // reported.
      if (kest_is_abs_section(section) && kest_is_abs_section(old_section) && old_value == value)
        break;
      if (!callbacks->multiple_definition(context, h->root.string, section_owner(old_section),
                                          old_section, old_value, input, section, value))
        return false;
      break;
    }

    case ACT_CIND:
      if (!callbacks->multiple_common(context, h->root.string, common_owner(h), LH_COMMON,
                                      h->common_size, input, LH_INDIRECT, 0))
        return false;
      [[fallthrough]];
    case ACT_IND: {
      if (string == nullptr) {
        kest_set_error(KERR_BAD_VALUE);
        return false;
      }
      // The target's name is looked up as a reference, so wrapping applies to it. A caller that
      // already has the target entry passes it in `indirect_target` and avoids the lookup.
      link_hash_entry *target =
          indirect_target != nullptr
              ? indirect_target
              : wrapped_link_hash_lookup(input, context, string, true, copy, false);
      if (target == nullptr) return false;
      // The test has to come before the link is set: once a loop is in the table, every later walk
      // along it would run until its step limit.
      if (closes_loop(table, h, target)) {
        report_loop(input, h->root.string, string);
        return false;
      }
      // A target nobody has mentioned yet is recorded as a reference from this input, so that the
      // archive search or a later input can define it. Without this it would stay LH_NEW, a type
      // that write_global_symbol skips.
      if (target->type == LH_NEW) {
        target->type = LH_UNDEFINED;
        target->undef_owner = input;
        target->weak_owner = nullptr;
        link_add_undef(table, target);
      }
      // An entry that existed before may have users, and they now depend on the target. The next
      // round therefore runs as an undefined reference on the entry that has just become indirect:
      // it reads ACT_REFC, which marks the entry and moves to the target. There a definition gets
      // ACT_REF, and an undefined target needs nothing more.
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
      // Clearing the text after the report makes the warning appear once, however many references
      // follow. The entry remains a warning entry and then only passes symbols on to its link.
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
      // The indirect entry is marked itself before the move, because is_referenced looks at a
      // single entry and does not follow links.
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
      // The copy covers the table's full entry size, since a table may use entries larger than
      // link_hash_entry, as the generic one does with generic_link_entry. It must precede the
      // changes below, which would otherwise be overwritten with the old entry's type and link.
      memcpy(static_cast<void *>(sub), h, table->table.entry_size);
      hash_replace(&table->table, &h->root, &sub->root);
      const char *text = string;
      // Without `copy` the table keeps the caller's pointer, so the text must then live as long as
      // the entry.
      if (text != nullptr && copy) {
        text = copy_text(table, text);
        if (text == nullptr) return false;
      }
      sub->type = LH_WARNING;
      // The old entry keeps its state and stays reachable through this link. Code that wants the
      // state of the symbol must step over warning entries first, as fix_one_symbol and
      // write_global_symbol do.
      sub->link = h;
      sub->warning = text;
      if (entry_slot != nullptr) *entry_slot = sub;
      break;
    }
    }

    if (!cycle) return true;
    if (h == nullptr) {
      // An indirect or warning entry that stands for nothing.
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    if (++moves > bound) {
      report_loop(input, name, string != nullptr ? string : name);
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Adding the symbols of non-ELF inputs.

bool generic_link_read_symbols(kest *handle) {
  // A handle whose symbols were read before is left alone, so the callers in this linker can ask
  // for them whenever they need them. The pointers that add_symbol_list stores in the symbols also
  // survive for the final link.
  if (handle->output_symbols != nullptr) return true;
  int64_t bound = handle->target->symtab_size_bound(handle);
  if (bound < 0) return false;
  // At least one pointer is allocated, even for a bound of 0. This keeps output_symbols non-null
  // for an input without symbols, and the test at the top then sees it as read.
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
  // An input symbol can serve as the output's symbol only when both handles have the same target.
  // For other inputs nothing is recorded, and write_global_symbol makes a new symbol in the
  // output.
  const bool same_target =
      context->output_file != nullptr && context->output_file->target == input->target;
  for (uint32_t i = 0; i < count; i++) {
    kest_symbol *symbol = symbols[i];
    if (symbol == nullptr || !takes_part(symbol)) continue;
    const char *name = symbol->name;
    const char *string = nullptr;
    // Indirect and warning symbols come in pairs, and the index moves on so that the second one is
    // not added by itself. If "foo" at position 3 is indirect and "bar" is at position 4, "foo" is
    // added with the string "bar" and the loop goes on at position 5. With no partner the string
    // stays null, which ACT_IND refuses.
    if ((symbol->flags & SYM_INDIRECT) || kest_is_ind_section(symbol->section)) {
      // The next symbol names the target.
      if (i + 1 < count && symbols[i + 1] != nullptr) string = symbols[++i]->name;
    } else if (symbol->flags & SYM_WARNING) {
      // This symbol's name is the text; the next one names the symbol.
      string = name;
      if (i + 1 < count && symbols[i + 1] != nullptr) name = symbols[++i]->name;
    }
    if (name == nullptr || symbol->section == nullptr) {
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
      // The recorded symbol moves up from reference to common to definition. The first symbol seen
      // is taken, a reference replaces nothing, a common symbol replaces only a reference, and a
      // definition replaces whatever was there.
      if (recorded == nullptr ||
          (!kest_is_und_section(symbol->section) &&
           (!kest_is_com_section(symbol->section) || kest_is_und_section(recorded->section)))) {
        generic->input_symbol = symbol;
        if (kest_is_com_section(symbol->section)) symbol->flags |= SYM_OLD_COMMON;
      }
    }
    // entry_of_symbol uses this pointer in the final link, which spares a lookup and keeps the
    // choice made here, such as a wrapped name.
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
  // `collect` has to reach the archive's members too, and the search takes only a function without
  // such an argument, so one of two wrappers carries the choice.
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
  // A non-null block means that the caller has already allocated the entry, possibly as part of a
  // larger one. Only the fields are set up in that case.
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(index_name_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  auto *entry = reinterpret_cast<index_name_entry *>(block);
  entry->first = nullptr;
  entry->last = nullptr;
  return block;
}

// Positions are appended at the tail, so members that define the same name are tried in the order
// of the index. Index entries without a name are skipped, but the others keep their original
// index, which is used to find the member's position.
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

// These are the two states an archive member can still improve: a missing definition, or a common
// symbol that a real definition may replace.
bool is_undefined_or_common(const link_hash_entry *entry) {
  return entry->type == LH_UNDEFINED || entry->type == LH_COMMON;
}

} // namespace

// Walks the undefined list and includes members that define its names. Including a member can add
// references, and these join the same list, so one walk also serves members that need each other.
// `check` decides whether a member is needed and adds its symbols if so.
bool generic_add_archive_symbols(kest *archive, link_context *context,
                                 archive_element_check_fn check) {
  archive_data *data = kest_archive_data(archive);
  if (data == nullptr) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (!archive->has_index) {
    int64_t size = kest_file_size(archive);
    // An archive without an index is accepted only when it has no members, that is, when the first
    // member would start at or after the end of the file.
    if (size >= 0 && data->first_member_pos >= uint64_t(size)) return true;
    kest_set_error(KERR_NO_ARCHIVE_INDEX);
    return false;
  }

  kest_hash_table names;
  if (!hash_table_init(&names, index_name_new_entry, sizeof(index_name_entry))) return false;
  bool ok = build_index_table(&names, data);

  link_hash_table *table = context->symbol_table;
  // Each member's archive_pass says what is known about it: -1 means included or not an object,
  // and the current pass number means it was looked at and not needed. Starting one above the
  // archive's stored number makes results from an earlier search count as out of date.
  int32_t pass = archive->archive_pass + 1;
  // The walk holds the address of the link instead of the entry, so that an entry can be taken off
  // the list without knowing its predecessor.
  link_hash_entry **link = &table->undefs;
  while (ok && *link != nullptr) {
    link_hash_entry *entry = *link;
    if (!is_undefined_or_common(entry)) {
      // Resolved meanwhile: drop it from the list, except the tail, which
      // keeps marking the end of the list.  A definition stays marked
      // referenced, as a reference to a definition marks it.
      if (entry != table->undefs_tail) {
        *link = entry->next_undef;
        bool resolved = entry->type == LH_DEFINED || entry->type == LH_DEFWEAK ||
                        entry->type == LH_INDIRECT || entry->type == LH_WARNING;
        // The self-link keeps the "referenced" mark after the entry has left the list. For other
        // types the link becomes null, so the entry counts as unlisted and can be added again if a
        // strong reference turns up.
        entry->next_undef = resolved ? entry : nullptr;
        continue;
      }
      link = &entry->next_undef;
      continue;
    }
    auto *name =
        reinterpret_cast<index_name_entry *>(hash_lookup(&names, entry->root.string, false, false));
    // The entry's state is tested again before each member, because a member included a moment ago
    // may have defined the symbol. The remaining positions for that name are then not opened.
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
      // Raising the number makes the "not needed" marks set so far out of date. If member A was
      // marked in pass 5 and member B is then included, the pass becomes 6, and A is examined
      // again when a later name leads to it.
      pass++;
    }
    // The entry may have been unlinked by a nested search: stay on the
    // list only through the link that still leads to it.
    if (*link == entry) link = &entry->next_undef;
  }

  hash_table_free(&names);
  // The number is stored even after a failure, so that a following search of the same archive
  // starts above the marks left on its members.
  archive->archive_pass = pass;
  return ok;
}

namespace {

// Reports the member to the front end and adds its symbols (or those of the
// handle the front end substituted for it).
bool include_member(kest *member, link_context *context, const char *symbol_name, bool collect) {
  // The front end may hand back another handle to use in place of the member. That handle's
  // symbols are then read and added, and the member's own symbols are not.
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
    // Only an existing entry is of interest, so the lookup does not create one. It follows links,
    // so the state tested is that of the symbol the name finally stands for.
    link_hash_entry *entry = link_hash_lookup(table, symbol->name, false, false, true);
    if (entry == nullptr || !is_undefined_or_common(entry)) continue;

    // A definition is taken; so is a common symbol for a name asked for
    // from outside any input (-u), which only the member can satisfy.
    if (!common || (entry->type == LH_UNDEFINED && entry->undef_owner == nullptr)) {
      *needed = true;
      return include_member(member, context, symbol->name, collect);
    }

    // The owner is not null here, because a reference without one was taken by the test above.
    // `needed` stays false and the entry is now common, so the search still goes on and can
    // include a member with a real definition.
    if (entry->type == LH_UNDEFINED) {
      // A common symbol does not pull the member in: the reference becomes
      // a common symbol of the referring input.
      kest *owner = entry->undef_owner;
      uint32_t size = symbol->value + symbol->section->address;
      auto *info =
          static_cast<link_common_info *>(hash_allocate(&table->table, sizeof(link_common_info)));
      if (info == nullptr) return false;
      const char *name = symbol->section == &kest_com_section ? "COMMON" : symbol->section->name;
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

// ---------------------------------------------------------------------------
// Link-once sections.

namespace {

// The table is shared state, not tied to a link_context. It maps a section name to the sections
// kept under it, and `already_linked_ready` guards it against being used before it is set up or
// freed twice.
kest_hash_table already_linked_table;
bool already_linked_ready = false;

kest_hash_entry *already_linked_new_entry(kest_hash_entry *block, kest_hash_table *table,
                                          const char *key) {
  if (block == nullptr)
    block = static_cast<kest_hash_entry *>(hash_allocate(table, sizeof(already_linked_entry)));
  if (block == nullptr) return nullptr;
  block = hash_new_entry(block, table, key);
  reinterpret_cast<already_linked_entry *>(block)->kept = nullptr;
  return block;
}

} // namespace

bool kest_section_already_linked_table_init() {
  // Freeing an earlier table first makes a repeated call start empty, so that sections kept by one
  // link are not taken for duplicates in the next.
  kest_section_already_linked_table_free();
  if (!hash_table_init(&already_linked_table, already_linked_new_entry,
                       sizeof(already_linked_entry)))
    return false;
  already_linked_ready = true;
  return true;
}

void kest_section_already_linked_table_free() {
  if (!already_linked_ready) return;
  hash_table_free(&already_linked_table);
  already_linked_ready = false;
}

already_linked_entry *kest_section_already_linked_table_lookup(const char *name) {
  // The table is made on first use. As the lookup creates missing entries, null means that the
  // table or the entry could not be made, not that the name is unknown; a new name has a null
  // `kept` list.
  if (!already_linked_ready && !kest_section_already_linked_table_init()) return nullptr;
  return reinterpret_cast<already_linked_entry *>(
      hash_lookup(&already_linked_table, name, true, false));
}

bool kest_section_already_linked_table_insert(already_linked_entry *entry, kest_section *section) {
  auto *item = static_cast<already_linked_item *>(
      hash_allocate(&already_linked_table, sizeof(already_linked_item)));
  if (item == nullptr) return false;
  item->section = section;
  // The newest section goes to the front, so a walk over the list meets the kept sections in
  // reverse order of insertion.
  item->next = entry->kept;
  entry->kept = item;
  return true;
}

// Returns true when `section` duplicates one already kept and is to be left out. The first section
// of a name is entered in the table and gives false, as does a section that is not link-once.
bool generic_section_already_linked(kest *input, kest_section *section, link_context *context) {
  if (!(section->flags & SF_LINK_ONCE)) return false;
  already_linked_entry *entry = kest_section_already_linked_table_lookup(section->name);
  if (entry != nullptr) {
    for (already_linked_item *item = entry->kept; item != nullptr; item = item->next) {
      kest_section *kept = item->section;
      // Groups are matched by their own rules.
      if (kept->flags & SF_GROUP) continue;
      switch (section->flags & SF_DUP_MASK) {
      case SF_DUP_ONE_ONLY:
        kest_get_error_handler()(kest_text("%B: warning: ignoring duplicate section `%A'\n"), input,
                                 section);
        break;
      case SF_DUP_SAME_SIZE:
      case SF_DUP_SAME_CONTENTS:
        if (kept->size != section->size)
          kest_get_error_handler()(
              kest_text("%B: warning: duplicate section `%A' has different size\n"), input,
              section);
        break;
      default:
        break;
      }
      // The absolute section as output section takes the duplicate out of the output, and
      // kept_section remembers the copy that stands in for it.
      section->output_section = &kest_abs_section;
      section->kept_section = kept;
      return true;
    }
    if (kest_section_already_linked_table_insert(entry, section)) return false;
  }
  context->callback_table->report_error("%F%P: already_linked_table: %E\n");
  return false;
}

// ---------------------------------------------------------------------------
// Output sections removed from the output.

namespace {

// The output sections still in the output's list, for membership tests.
struct listed_sections {
  kest_section **sorted = nullptr;
  uint32_t count = 0;

  bool build(kest *output) {
    count = 0;
    for (kest_section *s = output->sections; s != nullptr; s = s->next)
      count++;
    // One slot more than needed is allocated so that the request is not for zero bytes when the
    // output has no sections.
    sorted = static_cast<kest_section **>(kest_heap_alloc2(count + 1, sizeof(kest_section *)));
    if (sorted == nullptr) return false;
    uint32_t i = 0;
    for (kest_section *s = output->sections; s != nullptr && i < count; s = s->next)
      sorted[i++] = s;
    count = i;
    // The array is sorted by pointer value, which is all that `contains` needs for its binary
    // search. It is a snapshot: sections added to or removed from the output afterwards are not
    // noticed.
    qsort(sorted, count, sizeof *sorted, [](const void *a, const void *b) {
      auto x = *static_cast<kest_section *const *>(a);
      auto y = *static_cast<kest_section *const *>(b);
      return x < y ? -1 : x > y ? 1 : 0;
    });
    return true;
  }
  bool contains(const kest_section *section) const {
    uint32_t low = 0, high = count;
    while (low < high) {
      uint32_t middle = low + (high - low) / 2;
      if (sorted[middle] == section) return true;
      if (sorted[middle] < section)
        low = middle + 1;
      else
        high = middle;
    }
    return false;
  }
  ~listed_sections() { free(sorted); }
};

bool is_kept(const listed_sections &listed, const kest_section *section) {
  return !(section->flags & SF_EXCLUDE) && listed.contains(section);
}

// The kept output section that takes the symbols of the removed section
// `removed`, for a symbol at absolute address `value`.
kest_section *replacement_section(const listed_sections &listed, kest_section *removed,
                                  uint32_t value) {
  kest_section *before = removed->prev;
  while (before != nullptr && !is_kept(listed, before))
    before = before->prev;
  kest_section *after = removed->next;
  while (after != nullptr && !is_kept(listed, after))
    after = after->next;
  // A section unlinked from the output's list knows no neighbours: the
  // kept section of the same kind (allocated or not) that starts last at
  // or before the address takes its symbols, else the first of that kind.
  // They stay places in the output, never absolute numbers.
  if (before == nullptr && after == nullptr) {
    uint32_t kind = removed->flags & SF_ALLOC;
    kest_section *chosen = nullptr;
    for (kest_section *s = removed->owner ? removed->owner->sections : nullptr; s; s = s->next) {
      if (!is_kept(listed, s) || (s->flags & SF_ALLOC) != kind) continue;
      bool fits = s->address <= value;
      if (!chosen || (fits && (chosen->address > value || s->address > chosen->address)) ||
          (!fits && chosen->address > value && s->address < chosen->address))
        chosen = s;
    }
    return chosen;
  }
  if (before == nullptr || after == nullptr) return before != nullptr ? before : after;

  uint32_t differ = before->flags ^ after->flags;
  uint32_t after_differs = after->flags ^ removed->flags;
  if (differ & (SF_ALLOC | SF_LOAD | SF_TLS)) {
    if ((after_differs & (SF_ALLOC | SF_TLS)) ||
        ((before->flags & SF_LOAD) && !(after->flags & SF_LOAD)))
      return before;
    return after;
  }
  if (differ & SF_READONLY) return (after_differs & SF_READONLY) ? before : after;
  if (differ & SF_CODE) return (after_differs & SF_CODE) ? before : after;
  return value < after->address ? before : after;
}

struct fix_state {
  listed_sections listed;
  link_hash_table *table;
};

bool fix_one_symbol(link_hash_entry *entry, void *data) {
  auto *state = static_cast<fix_state *>(data);
  // Returns true in every case, so one symbol that needs no change, or a chain that loops, does
  // not end the walk over the table.
  for (uint64_t steps = 0; entry->type == LH_WARNING; steps++) {
    if (steps > chain_bound(state->table)) return true;
    entry = entry->link;
  }
  if (entry->type != LH_DEFINED && entry->type != LH_DEFWEAK) return true;
  kest_section *section = entry->def_section;
  kest_section *removed = section->output_section;
  if (removed == nullptr || !(removed->flags & SF_EXCLUDE) || state->listed.contains(removed))
    return true;
  // The absolute address is computed first and then expressed relative to the chosen section, so
  // the symbol itself does not move. With value 0x10, offset 0x20 and a removed section at 0x5000
  // it is 0x5030, which in a section at 0x4000 becomes 0x1030. For a section that starts above it
  // the subtraction wraps, and adding the section's address gives 0x5030 back.
  uint32_t value = entry->def_value + section->output_offset + removed->address;
  kest_section *chosen = replacement_section(state->listed, removed, value);
  if (chosen == nullptr) {
    entry->def_section = &kest_abs_section;
    entry->def_value = value;
  } else {
    entry->def_section = chosen;
    entry->def_value = value - chosen->address;
  }
  return true;
}

} // namespace

void fix_excluded_section_symbols(kest *output, link_context *context) {
  fix_state state;
  state.table = context->symbol_table;
  if (!state.listed.build(output)) return;
  link_hash_traverse(context->symbol_table, fix_one_symbol, &state);
}

// ---------------------------------------------------------------------------
// Link orders.

link_order *kest_new_link_order(kest *output, kest_section *section) {
  // The order is zeroed, so its `next` is null and it can become the new tail as it is. Orders are
  // appended, and generic_final_link carries them out in that sequence.
  auto *order = static_cast<link_order *>(kest_zalloc(output, sizeof(link_order)));
  if (order == nullptr) return nullptr;
  if (section->map_tail.link_order_tail != nullptr)
    section->map_tail.link_order_tail->next = order;
  else
    section->map_head.link_order_head = order;
  section->map_tail.link_order_tail = order;
  return order;
}

uint8_t *kest_generic_relocated_section_contents(kest *output, link_context *context,
                                                 link_order *order, uint8_t *data, bool relocatable,
                                                 kest_symbol **symbols) {
  return kest_generic_relocated_section_contents_of(output, context, order->u.indirect.section,
                                                    data, relocatable, symbols);
}

bool default_link_order(kest *output, link_context *, kest_section *section, link_order *order) {
  if (order->kind != LINK_ORDER_DATA) KEST_INTERNAL_ERROR();
  KEST_ASSERT(section->flags & SF_CONTENTS);
  uint32_t size = order->size;
  if (size == 0) return true;
  auto *buffer = static_cast<uint8_t *>(kest_heap_alloc(size));
  if (buffer == nullptr) return false;
  const uint8_t *fill = order->u.data.contents;
  uint32_t fill_size = fill != nullptr ? order->u.data.size : 0;
  // A missing or empty pattern gives zeros. This case also protects the loop below, which would
  // never advance with a pattern of length 0.
  if (fill_size == 0) {
    memset(buffer, 0, size);
  } else if (fill_size == 1) {
    memset(buffer, fill[0], size);
  } else {
    // The pattern is repeated from its start and the last copy is cut: 10 bytes filled from a
    // 4-byte pattern take chunks of 4, 4 and 2.
    for (uint32_t done = 0; done < size;) {
      uint32_t chunk = size - done < fill_size ? size - done : fill_size;
      memcpy(buffer + done, fill, chunk);
      done += chunk;
    }
  }
  uint64_t location = uint64_t(order->offset) * kest_octets_per_byte(output);
  bool ok = kest_set_section_contents(output, section, buffer, location, size);
  free(buffer);
  return ok;
}

// Turns a relocation asked for by the link itself into an entry of the output section. It works
// only in a relocatable link and after generic_final_link has written the symbols and allocated
// out_relocs.
bool reloc_link_order(kest *output, link_context *context, kest_section *section,
                      link_order *order) {
  if (!context->emit_relocatable) KEST_INTERNAL_ERROR();
  const link_order_reloc *request = order->u.reloc.p;
  if (request == nullptr || section->out_relocs == nullptr) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  const reloc_howto *howto = output->target->howto_by_code(output, request->code);
  if (howto == nullptr) {
    kest_set_error(KERR_BAD_VALUE);
    return false;
  }
  auto *reloc = static_cast<kest_reloc_entry *>(kest_zalloc(output, sizeof(kest_reloc_entry)));
  if (reloc == nullptr) return false;
  reloc->address = order->offset;
  reloc->howto = howto;

  const char *target_name;
  if (order->kind == LINK_ORDER_SECTION_RELOC) {
    kest_section *target = request->target.section;
    if (target == nullptr || target->symbol_slot == nullptr) {
      kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    reloc->symbol_ref = target->symbol_slot;
    target_name = target->name;
  } else {
    target_name = request->target.name;
    link_hash_entry *entry =
        wrapped_link_hash_lookup(output, context, target_name, false, false, true);
    auto *generic = reinterpret_cast<generic_link_entry *>(entry);
    // The null test and the table kind come before the generic fields are read, as other tables
    // need not have them. The symbol must also have been written, because the relocation refers to
    // it in the output.
    if (entry == nullptr || context->symbol_table->table_kind != LINK_TABLE_GENERIC ||
        !generic->written || generic->input_symbol == nullptr) {
      if (context->callback_table->unattached_reloc(context, target_name, nullptr, nullptr, 0))
        kest_set_error(KERR_BAD_VALUE);
      return false;
    }
    // The relocation holds the address of the entry's field and not the symbol itself, so it
    // follows the field if that changes later.
    reloc->symbol_ref = &generic->input_symbol;
  }

  if (howto->in_place_addend) {
    uint32_t field_size = kest_reloc_field_bytes(howto);
    // The buffer starts zeroed, so after the call it holds the addend alone. These bytes go into
    // the section at the relocation's place, and the entry's own addend is set to 0 so that it is
    // not counted twice.
    auto *buffer = static_cast<uint8_t *>(kest_heap_zalloc(field_size == 0 ? 1 : field_size));
    if (buffer == nullptr) return false;
    bool ok = true;
    switch (kest_relocate_contents(howto, output, request->addend, buffer)) {
    case RS_OK:
      break;
    case RS_OVERFLOW:
      ok = context->callback_table->reloc_overflow(context, nullptr, target_name, howto->name,
                                                   request->addend, nullptr, nullptr, 0);
      break;
    default:
      KEST_INTERNAL_ERROR();
    }
    if (ok && field_size != 0)
      ok = kest_set_section_contents(output, section, buffer,
                                     uint64_t(order->offset) * kest_octets_per_byte(output),
                                     field_size);
    free(buffer);
    if (!ok) return false;
    reloc->addend = 0;
  } else {
    reloc->addend = request->addend;
  }
  // reloc_count serves as the fill position here. The slot exists because count_output_relocs
  // counted one for each such order and generic_final_link reset the count to 0 before the orders
  // are carried out.
  section->out_relocs[section->reloc_count++] = reloc;
  return true;
}

// ---------------------------------------------------------------------------
// The generic final link.

namespace {

// The output's symbol array while it is built.
struct symbol_array {
  kest_symbol **symbols = nullptr;
  uint32_t count = 0;
  uint32_t room = 0;
};

bool append_symbol(kest *output, symbol_array *array, kest_symbol *symbol) {
  // One slot always stays free for the terminating null.
  if (array->count + 1 >= array->room) {
    // The array starts with 124 slots and doubles when only the free one is left: the 124th symbol
    // makes it grow to 248. If doubling wraps around in 32 bits, the new value is not larger than
    // the old one, and the test below reports it as lack of memory.
    uint32_t room = array->room == 0 ? 124 : array->room * 2;
    if (room <= array->room) {
      kest_set_error(KERR_NO_MEMORY);
      return false;
    }
    auto **grown = static_cast<kest_symbol **>(kest_alloc2(output, room, sizeof(kest_symbol *)));
    if (grown == nullptr) return false;
    if (array->count != 0) memcpy(grown, array->symbols, array->count * sizeof(kest_symbol *));
    array->symbols = grown;
    array->room = room;
  }
  array->symbols[array->count++] = symbol;
  return true;
}

// The real entry behind warning and indirect links, or none for a chain
// that loops.
link_hash_entry *real_entry(const link_hash_table *table, link_hash_entry *entry) {
  for (uint64_t steps = 0; entry->type == LH_WARNING || entry->type == LH_INDIRECT; steps++) {
    if (steps > chain_bound(table) || entry->link == nullptr) return nullptr;
    entry = entry->link;
  }
  return entry;
}

// Gives an output symbol the final state of its entry.
bool set_symbol_from_entry(const link_hash_table *table, kest_symbol *symbol,
                           link_hash_entry *entry) {
  entry = real_entry(table, entry);
  if (entry == nullptr) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  switch (entry->type) {
  case LH_UNDEFINED:
    // The symbol keeps its own section and value, since an undefined entry has none to give.
    break;
  case LH_UNDEFWEAK:
    symbol->flags |= SYM_WEAK;
    break;
  case LH_DEFINED:
    symbol->flags |= SYM_GLOBAL;
    symbol->section = entry->def_section;
    symbol->value = entry->def_value;
    break;
  case LH_DEFWEAK:
    symbol->flags |= SYM_WEAK;
    symbol->section = entry->def_section;
    symbol->value = entry->def_value;
    break;
  case LH_COMMON:
    symbol->flags |= SYM_GLOBAL;
    symbol->value = entry->common_size;
    // Only a symbol that was a mere reference needs the common section. One that already lies in a
    // common section of its target keeps it.
    if (kest_is_und_section(symbol->section)) symbol->section = &kest_com_section;
    break;
  default:
    KEST_INTERNAL_ERROR();
  }
  return true;
}

bool in_keep_set(const link_context *context, const char *name) {
  return context->keep_symbols != nullptr &&
         hash_lookup(context->keep_symbols, name, false, false) != nullptr;
}

// The condition matches takes_part, so the symbols finalized here are of the same kind as those
// add_symbol_list entered into the table. The two have to change together.
bool symbol_seen_by_link(const kest_symbol *symbol) {
  return (symbol->flags & (SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_WARNING | SYM_CONSTRUCTOR)) !=
             0 ||
         kest_is_und_section(symbol->section) || kest_is_com_section(symbol->section) ||
         kest_is_ind_section(symbol->section);
}

// The entry a symbol the link saw stands for, looked up when the symbol
// carries no link to it.
link_hash_entry *entry_of_symbol(kest *output, link_context *context, kest_symbol *symbol) {
  if (symbol->user_data.pointer != nullptr)
    return static_cast<link_hash_entry *>(symbol->user_data.pointer);
  // A set element may have been added without leaving an entry, and its pointer was then cleared
  // on purpose. Looking it up by name could find an unrelated symbol.
  if (symbol->flags & SYM_CONSTRUCTOR) return nullptr;
  link_hash_entry *entry;
  if (kest_is_und_section(symbol->section))
    entry = wrapped_link_hash_lookup(output, context, symbol->name, false, false, false);
  else
    entry = link_hash_lookup(context->symbol_table, symbol->name, false, false, false);
  for (uint64_t steps = 0; entry != nullptr && entry->type == LH_WARNING; steps++) {
    if (steps > chain_bound(context->symbol_table)) return nullptr;
    entry = entry->link;
  }
  return entry;
}

// One symbol of an input after its final state was taken from its entry:
// the symbol to write in its place and the entry it stands for.
struct finalized_symbol {
  kest_symbol *symbol;
  link_hash_entry *entry;
};

// Brings every symbol of `input` that the link saw to its final state;
// `result` (when given) receives one record per symbol.
bool finalize_input_symbols(kest *output, link_context *context, kest *input,
                            finalized_symbol *result) {
  const bool generic = context->symbol_table->table_kind == LINK_TABLE_GENERIC;
  const bool same_target = output->target == input->target;
  for (uint32_t i = 0; i < input->symbol_count; i++) {
    kest_symbol *symbol = input->output_symbols[i];
    link_hash_entry *entry = nullptr;
    if (symbol != nullptr && symbol_seen_by_link(symbol)) {
      entry = entry_of_symbol(output, context, symbol);
      if (entry != nullptr) {
        if (same_target && generic) {
          // Inputs that mention the same global share the recorded symbol, so the record returned
          // may hold a symbol that belongs to another input. symbol_is_written therefore compares
          // the owner before it writes a global.
          kest_symbol *recorded = reinterpret_cast<generic_link_entry *>(entry)->input_symbol;
          if (recorded != nullptr) symbol = recorded;
        }
        if (!set_symbol_from_entry(context->symbol_table, symbol, entry)) return false;
      }
    }
    if (result != nullptr) result[i] = {symbol, entry};
  }
  // The mark tells indirect_link_order that the symbols of this input are ready for relocation, so
  // it does not do this work again.
  input->output_begun = 1;
  return true;
}

bool symbol_is_written(link_context *context, kest *input, kest_symbol *symbol,
                       const listed_sections &listed) {
  // Stripping is decided first and overrides the rules below. With STRIP_SOME a name must be in
  // the keep set, and even then the later tests can still leave the symbol out.
  if (context->strip_mode == STRIP_ALL) return false;
  if (context->strip_mode == STRIP_SOME && !in_keep_set(context, symbol->name)) return false;
  uint32_t flags = symbol->flags;
  kest_section *section = symbol->section;
  bool written;
  if (flags & (SYM_GLOBAL | SYM_WEAK)) {
    // The others are written with the globals, at the end.
    written = symbol->owner == input && (flags & SYM_NOT_AT_END);
  } else if (kest_is_ind_section(section)) {
    written = false;
  } else if (flags & SYM_DEBUGGING) {
    written = context->strip_mode == STRIP_NONE;
  } else if (kest_is_und_section(section) || kest_is_com_section(section)) {
    written = false;
  } else if (flags & SYM_LOCAL) {
    if (flags & SYM_WARNING) return false;
    switch (context->discard_mode) {
    case DISCARD_NONE:
      written = true;
      break;
    case DISCARD_ALL:
      written = false;
      break;
    case DISCARD_TEMPORARY:
      written = !input->target->is_local_label(input, symbol->name);
      break;
    // Temporary labels are dropped only from mergeable sections, and only when the output is not
    // relocatable. Other local symbols are kept.
    default:
      written = !(input->target->is_local_label(input, symbol->name) && section != nullptr &&
                  (section->flags & SF_MERGE) && !context->emit_relocatable);
      break;
    }
  } else if (flags & SYM_CONSTRUCTOR) {
    written = true;
  } else {
    KEST_INTERNAL_ERROR();
  }
  // Nothing is written for sections whose output section left the output.
  if (written && section != nullptr && !kest_is_abs_section(section) &&
      section->output_section != nullptr && !listed.contains(section->output_section))
    written = false;
  return written;
}

bool output_symbols_of_input(kest *output, link_context *context, kest *input, symbol_array *array,
                             const listed_sections &listed) {
  if (!generic_link_read_symbols(input)) return false;

  if (context->object_symbols_section != nullptr) {
    for (kest_section *section = input->sections; section != nullptr; section = section->next) {
      // At most one file symbol is written per input, at the first of its sections that lies in
      // the chosen output section. It comes before the input's other symbols in the array.
      if (section->output_section != context->object_symbols_section) continue;
      kest_symbol *file_symbol = output->target->new_symbol(output);
      if (file_symbol == nullptr) return false;
      file_symbol->name = input->file_name;
      file_symbol->value = 0;
      file_symbol->flags = SYM_LOCAL | SYM_FILE;
      file_symbol->section = section;
      if (!append_symbol(output, array, file_symbol)) return false;
      break;
    }
  }

  auto *finalized = static_cast<finalized_symbol *>(
      kest_heap_alloc2(uint64_t(input->symbol_count) + 1, sizeof(finalized_symbol)));
  if (finalized == nullptr) return false;
  // All symbols of the input are finalized before the first is written. The records are needed
  // because the symbol to write can differ from the one in the input's own array.
  bool ok = finalize_input_symbols(output, context, input, finalized);
  const bool generic = context->symbol_table->table_kind == LINK_TABLE_GENERIC;
  for (uint32_t i = 0; ok && i < input->symbol_count; i++) {
    kest_symbol *symbol = finalized[i].symbol;
    if (symbol == nullptr || !symbol_is_written(context, input, symbol, listed)) continue;
    ok = append_symbol(output, array, symbol);
    if (ok && generic && finalized[i].entry != nullptr) {
      // Written here, so not again with the globals; relocation orders
      // refer to it through the entry.
      auto *entry = reinterpret_cast<generic_link_entry *>(finalized[i].entry);
      entry->written = true;
      entry->input_symbol = symbol;
    }
  }
  free(finalized);
  return ok;
}

struct global_state {
  kest *output;
  link_context *context;
  symbol_array *array;
  bool ok;
};

bool write_global_symbol(link_hash_entry *entry, void *data) {
  auto *state = static_cast<global_state *>(data);
  link_context *context = state->context;
  // A warning entry took the place of the real one in the table, so the walk meets the real entry
  // through it. The `written` flag is therefore kept on the real entry, and a second way to it
  // writes nothing.
  for (uint64_t steps = 0; entry->type == LH_WARNING; steps++) {
    if (steps > chain_bound(context->symbol_table) || entry->link == nullptr) return true;
    entry = entry->link;
  }
  auto *generic = reinterpret_cast<generic_link_entry *>(entry);
  if (generic->written || entry->type == LH_NEW) return true;
  generic->written = true;
  if (context->strip_mode == STRIP_ALL) return true;
  if (context->strip_mode == STRIP_SOME && !in_keep_set(context, entry->root.string)) return true;
  kest_symbol *symbol = generic->input_symbol;
  // No input symbol was recorded, for instance because the inputs that mention it have another
  // target. The new symbol starts as undefined, and set_symbol_from_entry then fills in the state
  // that the link reached.
  if (symbol == nullptr) {
    symbol = state->output->target->new_symbol(state->output);
    if (symbol == nullptr) {
      state->ok = false;
      return false;
    }
    symbol->name = entry->root.string;
    symbol->section = &kest_und_section;
    symbol->value = 0;
    symbol->flags = 0;
    generic->input_symbol = symbol;
  }
  if (!set_symbol_from_entry(context->symbol_table, symbol, entry)) {
    state->ok = false;
    return false;
  }
  symbol->flags |= SYM_GLOBAL;
  if (!append_symbol(state->output, state->array, symbol)) {
    state->ok = false;
    return false;
  }
  return true;
}

bool relocated_contents_slot_is_empty(const kest_target *target) {
  return target->relocated_section_contents == kest_filler_target().relocated_section_contents;
}

bool indirect_link_order(kest *output, link_context *context, kest_section *output_section,
                         link_order *order) {
  kest_section *section = order->u.indirect.section;
  kest *input = section->owner;
  // Layout must have been completed before: the order and its input section have to agree on
  // output section, offset and size, because the contents are written to the order's offset with
  // the section's size.
  KEST_ASSERT(section->output_section == output_section);
  KEST_ASSERT(section->output_offset == order->offset);
  KEST_ASSERT(section->size == order->size);
  if (context->emit_relocatable && section->reloc_count != 0 &&
      output_section->out_relocs == nullptr) {
    kest_get_error_handler()(
        kest_text("Attempt to do relocatable link with %s input and %s output"),
        input->target->name, output->target->name);
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  // An input that is not on the list of input files was not visited by output_symbols_of_input.
  // Its symbols get their final values here, since the relocation below reads them.
  if (!input->output_begun) {
    if (!generic_link_read_symbols(input)) return false;
    if (!finalize_input_symbols(output, context, input, nullptr)) return false;
  }
  uint64_t location = uint64_t(order->offset) * kest_octets_per_byte(output);
  // A group section that came from an input is copied from its contents in memory and is not
  // relocated.
  if ((section->flags & SF_GROUP) && !(section->flags & SF_LINKER_CREATED)) {
    if (section->contents == nullptr || section->size == 0) return true;
    return kest_set_section_contents(output, output_section, section->contents, location,
                                     section->size);
  }
  // The buffer takes the larger of the two sizes, because the section may have shrunk since it was
  // read. With a raw size of 120 and a size of 100, 120 bytes are allocated and 100 are written.
  uint32_t size = section->raw_size > section->size ? section->raw_size : section->size;
  if (size == 0) return true;
  auto *buffer = static_cast<uint8_t *>(kest_heap_alloc(size));
  if (buffer == nullptr) return false;
  // A target that leaves the slot at its filler gets the generic routine. The order is passed
  // along because the routine finds the input section through it.
  auto relocate = relocated_contents_slot_is_empty(input->target)
                      ? kest_generic_relocated_section_contents
                      : input->target->relocated_section_contents;
  uint8_t *contents =
      relocate(output, context, order, buffer, context->emit_relocatable, input->output_symbols);
  bool ok = contents != nullptr &&
            kest_set_section_contents(output, output_section, contents, location, section->size);
  free(buffer);
  return ok;
}

// Relocations an output section's link orders will make in a relocatable
// link.
bool count_output_relocs(kest_section *output_section, uint32_t *count) {
  uint64_t total = 0;
  for (link_order *order = output_section->map_head.link_order_head; order != nullptr;
       order = order->next) {
    if (order->kind == LINK_ORDER_SECTION_RELOC || order->kind == LINK_ORDER_SYMBOL_RELOC) {
      total++;
      continue;
    }
    if (order->kind != LINK_ORDER_INDIRECT) continue;
    kest_section *section = order->u.indirect.section;
    kest *input = section->owner;
    if (section->reloc_count == 0) continue;
    // The relocations are read just to learn their number and are freed at once. The symbols must
    // be read first, as the target's reader needs them to resolve what each relocation refers to.
    int64_t bound = input->target->reloc_size_bound(input, section);
    if (bound < 0) return false;
    auto **relocs = static_cast<kest_reloc_entry **>(kest_heap_alloc(uint64_t(bound)));
    if (relocs == nullptr) return false;
    if (!generic_link_read_symbols(input)) {
      free(relocs);
      return false;
    }
    int64_t read = input->target->read_relocs(input, section, relocs, input->output_symbols);
    free(relocs);
    if (read < 0) return false;
    KEST_ASSERT(uint64_t(read) == section->reloc_count);
    total += uint64_t(read);
  }
  // The limit leaves room for one more, so that the `count + 1` slots allocated by
  // generic_final_link cannot wrap to 0.
  if (total > UINT32_MAX - 1) {
    kest_set_error(KERR_TOO_BIG);
    return false;
  }
  *count = uint32_t(total);
  return true;
}

} // namespace

// The phases depend on each other. The inputs' symbols come first, then the globals not yet
// written, then the relocation arrays, and last the link orders, which refer to written symbols
// and fill those arrays. On failure it returns at once and leaves the output partly built.
bool generic_final_link(kest *output, link_context *context) {
  output->output_symbols = nullptr;
  output->symbol_count = 0;
  for (kest_section *o = output->sections; o != nullptr; o = o->next)
    for (link_order *order = o->map_head.link_order_head; order != nullptr; order = order->next)
      if (order->kind == LINK_ORDER_INDIRECT) order->u.indirect.section->linker_mark = 1;

  listed_sections listed;
  if (!listed.build(output)) return false;
  symbol_array array;
  for (kest *input = context->input_files; input != nullptr; input = input->next_input)
    if (!output_symbols_of_input(output, context, input, &array, listed)) return false;
  if (context->symbol_table->table_kind == LINK_TABLE_GENERIC) {
    global_state state{output, context, &array, true};
    link_hash_traverse(context->symbol_table, write_global_symbol, &state);
    if (!state.ok) return false;
  }
  // Room for the terminating null even when nothing was written.
  if (array.symbols == nullptr) {
    // Appending a null forces the array to be allocated, and resetting the count takes the null
    // out again, so an output without symbols still has a terminated array.
    if (!append_symbol(output, &array, nullptr)) return false;
    array.count = 0;
  }
  array.symbols[array.count] = nullptr;
  output->output_symbols = array.symbols;
  output->symbol_count = array.count;

  if (context->emit_relocatable) {
    for (kest_section *o = output->sections; o != nullptr; o = o->next) {
      uint32_t count = 0;
      if (!count_output_relocs(o, &count)) return false;
      // The count goes back to 0 because it is now the position of the next free slot while the
      // orders are carried out. The number just computed only sizes the array, which has one more
      // zeroed slot at its end.
      o->reloc_count = 0;
      if (count == 0) continue;
      o->out_relocs =
          static_cast<kest_reloc_entry **>(kest_zalloc2(output, count + 1, sizeof(void *)));
      if (o->out_relocs == nullptr) return false;
      o->flags |= SF_RELOC;
    }
  }

  for (kest_section *o = output->sections; o != nullptr; o = o->next) {
    for (link_order *order = o->map_head.link_order_head; order != nullptr; order = order->next) {
      bool ok;
      switch (order->kind) {
      case LINK_ORDER_INDIRECT:
        ok = indirect_link_order(output, context, o, order);
        break;
      case LINK_ORDER_SECTION_RELOC:
      case LINK_ORDER_SYMBOL_RELOC:
        ok = reloc_link_order(output, context, o, order);
        break;
      // Orders of the remaining kinds go to default_link_order, which accepts only LINK_ORDER_DATA
      // and treats another kind as an internal error.
      default:
        ok = default_link_order(output, context, o, order);
        break;
      }
      if (!ok) return false;
    }
  }
  return true;
}
