// The front end's link callbacks: how link events reported by the object
// layer become messages, map lines, constructor-set elements and loaded
// files, under the user's policies (--warn-common, --warn-once, -y, the
// overflow report limit).

#include <cstring>
#include <string>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "support/alloc.h"
#include "vek/plugin.h"
#include "vek/vekcref.h"
#include "vek/vekctor.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekpipe.h"

namespace {

// State shared by the callbacks between calls. The first four fields serve undefined_symbol and
// the last serves add_archive_element; reset_callback_state returns them all to these initial
// values.
struct callback_state {
  std::string last_undefined; // last undefined name reported
  bool has_last_undefined = false;
  // Counts reports after the first for the same name in a row, so it is 0 when a name is first
  // reported and goes back to 0 when the name changes.
  int undefined_repeats = 0;
  // Stays null until undefined_symbol first runs with the option on, which then builds the table.
  kest_hash_table *reported_undefined = nullptr; // --warn-once
  bool archive_header_printed = false;
};
callback_state callbacks;

// The file that brought `name` into the link, for the archive lines of the map.
kest *symbol_origin(const char *name) {
  if (!link_info.symbol_table) return nullptr;
  link_hash_entry *entry = link_hash_lookup(link_info.symbol_table, name, false, false, true);
  if (!entry) return nullptr;
  switch (entry->type) {
  case LH_UNDEFINED:
  case LH_UNDEFWEAK:
    return entry->undef_owner;
  default:
    return link_hash_definition_owner(entry);
  }
}

// An indirect symbol counts as a definition here. multiple_common applies this test to the new
// type first and then to the old one.
bool is_definition_type(int type) {
  return type == LH_DEFINED || type == LH_DEFWEAK || type == LH_INDIRECT;
}

// A null handle, a missing target or a target without a lookup function all count as having no
// constructor relocation, so callers may pass any file pointer, null included.
bool has_ctor_reloc(kest *handle) {
  return handle && handle->target && handle->target->howto_by_code &&
         handle->target->howto_by_code(handle, KEST_RELOC_CTOR);
}

// A set entry that nothing has mentioned yet becomes an undefined symbol
// of the file that reported it.
void make_undefined(link_hash_entry *entry, kest *file) {
  // Entries that are already undefined, defined or common keep their state. Calling this for each
  // element of a set therefore puts the set on the undefined list at most once from here.
  if (entry->type != LH_NEW) return;
  entry->type = LH_UNDEFINED;
  entry->undef_owner = file;
  link_add_undef(link_info.symbol_table, entry);
}

// A warning about a symbol is placed at the file's first relocation that
// refers to it. Answers whether such a reference was found.
bool warn_at_first_reference(kest *file, const char *symbol_name, const char *prefix,
                             const char *text) {
  kest_symbol **symbols = kest_cached_symbol_table(file);
  if (!symbols) report_error(vek_text("%B%F: could not read symbols: %E\n"), file);
  for (kest_section *section = file->sections; section; section = section->next) {
    int64_t bound = file->target->reloc_size_bound(file, section);
    // The code below relies on a %F report not returning: a negative bound would otherwise be cast
    // to a huge unsigned size.
    if (bound < 0) report_error(vek_text("%B%F: could not read relocs: %E\n"), file);
    if (bound == 0) continue;
    // The bound is in bytes, so dividing by the pointer size gives the slot count, plus one spare.
    // With 8-byte pointers a bound of 24 gives 4 slots. The vector owns only the pointers, not the
    // entries they refer to.
    std::vector<kest_reloc_entry *> relocs(static_cast<size_t>(bound) / sizeof(void *) + 1);
    int64_t count = file->target->read_relocs(file, section, relocs.data(), symbols);
    if (count < 0) report_error(vek_text("%B%F: could not read relocs: %E\n"), file);
    for (int64_t i = 0; i < count; ++i) {
      const kest_reloc_entry *reloc = relocs[static_cast<size_t>(i)];
      const kest_symbol *symbol = reloc->symbol_ref ? *reloc->symbol_ref : nullptr;
      if (symbol && symbol->name && std::strcmp(symbol->name, symbol_name) == 0) {
        report_error("%C: %s%s\n", file, section, reloc->address, prefix, text);
        // Stopping here means one message per warning, at the first match in section order and
        // then relocation order. The true result keeps warning() from printing its file-only form
        // as well.
        return true;
      }
    }
  }
  return false;
}

} // namespace

namespace vek_callbacks {

bool add_archive_element(link_context *, kest *member, const char *symbol_name,
                         kest **replacement) {
  // A member of a thin archive is a file of its own, opened only now; any
  // other member is its archive's file, checked when the archive was.
  kest *archive = member->containing_archive;
  if (!archive || archive->thin_archive) check_input_not_output(member);
  kest *placeholder = plugins_active() && member->containing_archive
                          ? claim_input(member, member->file_name)
                          : nullptr;
  // A member that is neither claimed nor an object stays out; the object
  // layer reports it.
  if (!placeholder && plugins_active() && member->format != FORMAT_OBJECT) return true;
  input_statement *input = new_input_statement(member->file_name, INPUT_FAKE, nullptr);
  input->handle = placeholder ? placeholder : member;
  input->symbols_read = true;
  input->claimed_by_plugin = placeholder != nullptr;
  if (placeholder && replacement) *replacement = placeholder;
  add_loaded_file(input);
  if (config.map_stream) {
    if (!callbacks.archive_header_printed) {
      report_map(vek_text("Archive member included because of file (symbol)\n\n"));
      callbacks.archive_header_printed = true;
    }
    std::string text =
        member->containing_archive
            ? std::string(member->containing_archive->file_name) + "(" + member->file_name + ")"
            : std::string(member->file_name);
    report_map("%s", text.c_str());
    size_t column = text.size();
    if (column > 28) {
      map_newline();
      column = 0;
    }
    for (; column < 30; ++column)
      map_space();
    if (kest *origin = symbol_origin(symbol_name)) report_map("%B ", origin);
    report_map("(%T)\n", symbol_name);
  }
  if (config.trace_inputs || config.trace_search) report_info("%I\n", input);
  return true;
}

bool multiple_definition(link_context *, const char *name, kest *old_file,
                         kest_section *old_section, uint32_t old_value, kest *new_file,
                         kest_section *new_section, uint32_t new_value) {
  if (plugins_active() &&
      plugin_multiple_definition_hook(&link_info, name, old_file, old_section, old_value, new_file,
                                      new_section, new_value))
    return true;
  auto discarded = [](kest_section *s) {
    return s && !kest_is_abs_section(s) && s->output_section &&
           kest_is_abs_section(s->output_section);
  };
  if (discarded(old_section) || discarded(new_section)) return true;
  report_error(vek_text("%X%C: multiple definition of `%T'\n"), new_file, new_section, new_value,
               name);
  if (old_file)
    report_error(vek_text("%D: first defined here\n"), old_file, old_section, old_value);
  if (config.relax_state == 0) {
    report_error(
        vek_text("%P: Disabling relaxation: it will not work with multiple definitions\n"));
    config.relax_state = -1;
  }
  return true;
}

bool multiple_common(link_context *, const char *name, kest *old_file, int old_type,
                     uint32_t old_size, kest *new_file, int new_type, uint32_t new_size) {
  // This return comes before the type checks, so the assertions below run only when common
  // warnings are on.
  if (!config.warn_on_common) return true;
  const char *first, *second;
  // At least one side must be a common symbol. A new definition must meet an old common, an old
  // definition must meet a new common, and otherwise both must be common; any other pairing is an
  // internal error.
  if (is_definition_type(new_type)) {
    if (old_type != LH_COMMON) internal_assert_failed("vek/vekmain", __LINE__);
    first = "%B: warning: definition of `%T' overriding common\n";
    second = "%B: warning: common is here\n";
  } else if (is_definition_type(old_type)) {
    if (new_type != LH_COMMON) internal_assert_failed("vek/vekmain", __LINE__);
    first = "%B: warning: common of `%T' overridden by definition\n";
    second = "%B: warning: defined here\n";
  } else {
    if (old_type != LH_COMMON || new_type != LH_COMMON)
      internal_assert_failed("vek/vekmain", __LINE__);
    // For two commons the sizes choose the wording, seen from the new file. An old size of 8 and a
    // new size of 4 gives "overridden by larger common", the reverse gives "overriding smaller
    // common", and equal sizes give "multiple common".
    if (new_size < old_size) {
      first = "%B: warning: common of `%T' overridden by larger common\n";
      second = "%B: warning: larger common is here\n";
    } else if (old_size < new_size) {
      first = "%B: warning: common of `%T' overriding smaller common\n";
      second = "%B: warning: smaller common is here\n";
    } else {
      first = "%B: warning: multiple common of `%T'\n";
      second = "%B: warning: previous common is here\n";
    }
  }
  report_error(vek_text(first), new_file, name);
  if (old_file) report_error(vek_text(second), old_file);
  return true;
}

bool add_to_set(link_context *, link_hash_entry *set, int reloc, kest *file, kest_section *section,
                uint32_t value) {
  // The warning does not depend on whether tables are built, so it is given even when the element
  // is then ignored.
  if (config.warn_on_constructors)
    report_error(vek_text("%P: warning: global constructor %s used\n"), set->root.string);
  if (!config.build_ctor_tables) return true;
  // The element has no symbol name of its own here, hence the null; constructor() passes one.
  add_constructor_entry(set, reloc, nullptr, section, value);
  make_undefined(set, file);
  return true;
}

bool constructor(link_context *, bool is_constructor, const char *name, kest *file,
                 kest_section *section, uint32_t value) {
  if (config.warn_on_constructors)
    report_error(vek_text("%P: warning: global constructor %s used\n"), name);
  if (!config.build_ctor_tables) return true;
  // The output format must support the constructor relocation. In a final link support in the
  // input file is enough instead, but a relocatable link has to write the relocation out and so
  // cannot fall back on the input.
  if (!has_ctor_reloc(link_info.output_file) &&
      (link_info.emit_relocatable || !has_ctor_reloc(file)))
    report_error(vek_text("%P%F: KEST backend error: KEST_RELOC_CTOR unsupported\n"));
  std::string set_name;
  // The list name follows the input file's naming convention: with an underscore as prefix,
  // "__CTOR_LIST__" becomes "___CTOR_LIST__".
  if (file && file->target && file->target->symbol_prefix) set_name += file->target->symbol_prefix;
  set_name += is_constructor ? "__CTOR_LIST__" : "__DTOR_LIST__";
  if (!link_info.symbol_table) return true;
  link_hash_entry *set =
      link_hash_lookup(link_info.symbol_table, set_name.c_str(), true, true, true);
  if (!set) report_error(vek_text("%P%F: kest_link_hash_lookup failed: %E\n"));
  // Only the first element of a list changes the entry. If the program already defines or refers
  // to the list symbol, that state is kept and just the element is added.
  make_undefined(set, file);
  add_constructor_entry(set, KEST_RELOC_CTOR, name, section, value);
  return true;
}

bool warning(link_context *, const char *text, const char *symbol_name, kest *file,
             kest_section *section, uint32_t address) {
  if (!config.warn_on_multiple_gp && std::strcmp(text, "using multiple gp values") == 0)
    return true;
  const char *prefix = vek_text("warning: ");
  // The most exact place available is used: section and address, then the first relocation against
  // the symbol, then the file, then the program name. When warn_at_first_reference has already
  // printed, the chain falls through to the last test, which fails because there is a file, and
  // nothing more is printed.
  if (section)
    report_error("%C: %s%s\n", file, section, address, prefix, text);
  else if (file && !(symbol_name && warn_at_first_reference(file, symbol_name, prefix, text)))
    report_error("%B: %s%s\n", file, prefix, text);
  else if (!file)
    report_error("%P: %s%s\n", prefix, text);
  return true;
}

bool undefined_symbol(link_context *, const char *name, kest *file, kest_section *section,
                      uint32_t address, bool is_error) {
  if (config.warn_undefined_once) {
    if (!callbacks.reported_undefined) {
      callbacks.reported_undefined =
          static_cast<kest_hash_table *>(calloc_or_die(1, sizeof(kest_hash_table)));
      if (!hash_table_init(callbacks.reported_undefined, hash_new_entry, sizeof(kest_hash_entry)))
        report_error(vek_text("%F%P: kest_hash_table_init failed: %E\n"));
    }
    // Returning before the repeat counter is touched means that, with --warn-once, a name already
    // in the table is neither printed nor counted again.
    if (hash_lookup(callbacks.reported_undefined, name, false, false)) return true;
    if (!hash_lookup(callbacks.reported_undefined, name, true, true))
      report_error(vek_text("%F%P: kest_hash_lookup failed: %E\n"));
  }
  // Only consecutive reports count as repeats. The sequence a, a, b, a prints four full messages,
  // because b resets the count.
  if (!callbacks.has_last_undefined || callbacks.last_undefined != name) {
    callbacks.last_undefined = name;
    callbacks.has_last_undefined = true;
    callbacks.undefined_repeats = 0;
  } else {
    ++callbacks.undefined_repeats;
  }
  int count = callbacks.undefined_repeats;
  // For seven reports of one name in a row the count runs from 0 to 6: the first five print in
  // full, the sixth says that more follow, and the seventh prints no text. An error still sends
  // the bare %X, so its error mark is not lost with the text.
  if (count > 5) {
    if (is_error) report_error("%X");
    return true;
  }
  if (section) {
    if (count < 5)
      report_error(is_error ? vek_text("%X%C: undefined reference to `%T'\n")
                            : vek_text("%C: warning: undefined reference to `%T'\n"),
                   file, section, address, name);
    else
      report_error(is_error ? vek_text("%X%D: more undefined references to `%T' follow\n")
                            : vek_text("%D: warning: more undefined references to `%T' follow\n"),
                   file, section, address, name);
  } else {
    if (count < 5)
      report_error(is_error ? vek_text("%X%B: undefined reference to `%T'\n")
                            : vek_text("%B: warning: undefined reference to `%T'\n"),
                   file, name);
    else
      report_error(is_error ? vek_text("%X%B: more undefined references to `%T' follow\n")
                            : vek_text("%B: warning: more undefined references to `%T' follow\n"),
                   file, name);
  }
  return true;
}

bool reloc_overflow(link_context *, link_hash_entry *entry, const char *name,
                    const char *reloc_name, uint32_t addend, kest *file, kest_section *section,
                    uint32_t address) {
  if (config.overflow_report_limit == -1) return true;
  report_error("%X%C:", file, section, address);
  // With a limit of 2, two overflows are reported in full and the third prints the omission line
  // and takes the limit to -1, after which the check above returns at once. A limit below -1 is
  // never decremented, so every overflow is printed.
  if (config.overflow_report_limit >= 0 && config.overflow_report_limit-- == 0) {
    report_error(vek_text(" additional relocation overflows omitted from the output\n"));
    return true;
  }
  if (!entry) {
    report_error(vek_text(" relocation truncated to fit: %s against `%T'"), reloc_name, name);
  } else {
    // Indirect and warning entries only point at another entry, so the kind, name and section
    // reported are those of the entry at the end of the links.
    while (entry->type == LH_INDIRECT || entry->type == LH_WARNING)
      entry = entry->link;
    switch (entry->type) {
    case LH_UNDEFINED:
    case LH_UNDEFWEAK:
      report_error(vek_text(" relocation truncated to fit: %s against undefined symbol `%T'"),
                   reloc_name, entry->root.string);
      break;
    case LH_DEFINED:
    case LH_DEFWEAK: {
      kest_section *where = entry->def_section;
      // The absolute section belongs to no particular input, so the output file is named in its
      // place.
      kest *owner = kest_is_abs_section(where) ? link_info.output_file : where->owner;
      report_error(
          vek_text(
              " relocation truncated to fit: %s against symbol `%T' defined in %A section in %B"),
          reloc_name, entry->root.string, where, owner);
      break;
    }
    default:
      // A new or common entry cannot be described by the messages above and is treated as an
      // internal error.
      internal_abort("vek/vekmain", __LINE__, "reloc_overflow");
    }
  }
  // The line was opened with the location and continued without a newline, so the addend can still
  // be attached to the symbol name, as in name+addend, before the line is ended.
  if (addend != 0) report_error("+%v", addend);
  report_error("\n");
  return true;
}

bool reloc_dangerous(link_context *, const char *message, kest *file, kest_section *section,
                     uint32_t address) {
  report_error(vek_text("%X%C: dangerous relocation: %s\n"), file, section, address, message);
  return true;
}

bool unattached_reloc(link_context *, const char *name, kest *file, kest_section *section,
                      uint32_t address) {
  report_error(vek_text("%X%C: reloc refers to symbol `%T' which is not being output\n"), file,
               section, address, name);
  return true;
}

bool notice(link_context *, const char *name, kest *file, kest_section *section, uint32_t value) {
  // A null name carries an as-needed event code in the value.
  if (!name) return cref_wanted() ? cref_as_needed_event(static_cast<int>(value)) : true;
  if (plugins_active() && !plugin_notice_hook(&link_info, name, file, section, value)) return true;
  if (link_info.traced_symbols && hash_lookup(link_info.traced_symbols, name, false, false))
    report_error(kest_is_und_section(section) ? vek_text("%B: reference to %s\n")
                                              : vek_text("%B: definition of %s\n"),
                 file, name);
  if (cref_wanted()) add_cref(name, file, section, value);
  return true;
}

bool segment_break_hook(kest *, kest_section *current, kest_section *previous, bool new_segment) {
  if (new_segment) return true;
  // From here on new_segment is false, so a missing section, or one with no output statement, adds
  // no break. Only two known sections in different memory regions force a new segment.
  if (!current || !previous) return new_segment;
  output_section_statement *a = output_section_find(current->name);
  output_section_statement *b = output_section_find(previous->name);
  if (!a || !b) return new_segment;
  return a->region != b->region;
}

void reset_callback_state() {
  callbacks.last_undefined.clear();
  callbacks.has_last_undefined = false;
  callbacks.undefined_repeats = 0;
  callbacks.reported_undefined = nullptr;
  callbacks.archive_header_printed = false;
}

} // namespace vek_callbacks
