// Constructor sets: inputs add elements to set symbols (the constructor
// and destructor lists among them) while their symbols are read; once all
// inputs are loaded every set whose symbol nothing else defines becomes a
// counted, zero-terminated table of data statements in the constructor
// list, which a CONSTRUCTORS statement of the script places.

#include "vek/vekctor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/reloc.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Elements arrive one at a time through add_constructor_entry, which groups them by symbol pointer
// into sets and compares relocs and file formats. make_constructor_sets then runs once: it sorts
// the elements if asked, redirects statement creation to constructor_list and lets build_set emit
// each table. The sets, the two flags and constructor_list are shared state, and
// reset_constructor_sets puts them all back to the start. An element added after the build is
// stored but yields no statements until a reset.
stmt_list constructor_list = {nullptr, &constructor_list.head};

namespace {

// A null name is allowed: the map listing then shows the element by section and value, and its
// priority counts as -1.
struct set_element {
  const char *name;
  kest_section *section;
  uint32_t value;
};

struct constructor_set {
  link_hash_entry *symbol;
  // Fixed by the first element; a later element with another reloc is refused.
  int reloc;
  std::vector<set_element> elements;
};

// Newest set first, as sets are looked up far more often than made.
std::vector<constructor_set *> sets;
// Raised before the build starts, so a second call to make_constructor_sets cannot emit the tables
// twice.
bool sets_made;
bool set_listing_started;

constructor_set *find_set(link_hash_entry *symbol) {
  for (constructor_set *set : sets)
    if (set->symbol == symbol) return set;
  return nullptr;
}

// Null when the section, its owner or the owner's target is absent; add_constructor_entry then
// skips the format comparison.
const char *file_format_name(const kest_section *section) {
  return section && section->owner && section->owner->target ? section->owner->target->name
                                                             : nullptr;
}

const char *set_name(const constructor_set *set) {
  return set->symbol->root.string;
}

// The width of the relocated field picks the data statement, and at 8 bytes a signed overflow rule
// picks SQUAD over QUAD. An unsupported width is reported, and LONG is returned so the caller
// still has a type.
int entry_type_for(const reloc_howto *howto, const char *name) {
  switch (kest_reloc_field_bytes(howto)) {
  case 1:
    return BYTE;
  case 2:
    return SHORT;
  case 4:
    return LONG;
  case 8:
    return howto->overflow == OVF_SIGNED ? SQUAD : QUAD;
  default:
    report_error(vek_text("%P%X: Unsupported size %d for set %s\n"),
                 static_cast<int>(kest_reloc_field_bytes(howto)), name);
    return LONG;
  }
}

void list_element(const char *name, const set_element &element) {
  if (!config.map_stream) return;
  if (!set_listing_started) {
    report_map(vek_text("\nSet                 Symbol\n\n"));
    set_listing_started = true;
  }
  report_map("%s", name);
  size_t length = std::strlen(name);
  // The second column starts at position 20. A 5-letter name gets 15 spaces, while a 19-letter
  // name ends its line and the next one gets 20.
  if (length >= 19) {
    map_newline();
    length = 0;
  }
  for (; length < 20; ++length)
    map_space();
  if (element.name)
    report_map("%T\n", element.name);
  else
    report_map("%G\n", element.section ? element.section->owner : nullptr, element.section,
               element.value);
}

void build_set(constructor_set *set) {
  link_hash_entry *symbol = set->symbol;
  // A definition from elsewhere wins, and the collected elements are then ignored.
  if (symbol->type == LH_DEFINED || symbol->type == LH_DEFWEAK) return;
  kest *output = link_info.output_file;
  const char *reloc_name = kest_reloc_code_name(static_cast<uint32_t>(set->reloc));
  if (!reloc_name) reloc_name = "";
  const reloc_howto *howto =
      output->target->howto_by_code(output, static_cast<uint32_t>(set->reloc));
  // A relocatable link writes the reloc itself, so the output format must support it. Otherwise
  // only the field width is needed, and the format of the first element's file can supply that.
  if (!howto) {
    if (link_info.emit_relocatable) {
      report_error(vek_text("%P%X: %s does not support reloc %s for set %s\n"),
                   output->target->name, reloc_name, set_name(set));
      return;
    }
    kest_section *first = set->elements.empty() ? nullptr : set->elements.front().section;
    kest *file = first ? first->owner : nullptr;
    howto = file ? file->target->howto_by_code(file, static_cast<uint32_t>(set->reloc)) : nullptr;
    if (!howto) {
      report_error(vek_text("%P%X: %s does not support reloc %s for set %s\n"),
                   file ? file->target->name : output->target->name, reloc_name, set_name(set));
      return;
    }
  }
  int type = entry_type_for(howto, set_name(set));
  uint32_t size = kest_reloc_field_bytes(howto);

  // The alignment must come before the symbol takes the location, so that the symbol names the
  // count. With 4-byte fields and the location at 0x1006, the symbol becomes 0x1008.
  add_assignment(make_assignment('=', ".", make_unary(ALIGN_K, make_number(size))));
  add_assignment(make_assignment('=', set_name(set), make_name_ref(NAME, ".")));
  // The count leaves out itself and the final zero, and all use the same width: three 4-byte
  // elements take 20 bytes.
  add_data(type, make_number(static_cast<uint32_t>(set->elements.size())));
  for (const set_element &element : set->elements) {
    list_element(set_name(set), element);
    if (element.section && !kest_is_abs_section(element.section)) element.section->flags |= SF_KEEP;
    // A relocatable link leaves the element as a reloc; otherwise the data is a section offset
    // that is folded once the section has its place.
    if (link_info.emit_relocatable)
      add_reloc(set->reloc, howto, element.section, element.name, make_number(element.value));
    else
      add_data(type, make_section_offset(element.section, element.value));
  }
  add_data(type, make_number(0));
}

} // namespace

int constructor_priority(const char *name) {
  if (!name) return -1;
  while (*name == '_')
    ++name;
  // In "GLOBAL_.I.00100foo" the separators at 7 and 9 must match, the letter at 8 must be D or I,
  // and the digits start at 10, hence the minimum length of 11.
  if (std::strncmp(name, "GLOBAL_", 7) != 0) return -1;
  size_t length = std::strlen(name);
  if (length < 11) return -1;
  if (name[7] != name[9] || (name[8] != 'D' && name[8] != 'I')) return -1;
  if (name[10] < '0' || name[10] > '9') return -1;
  long priority = 0;
  for (const char *p = name + 10; *p >= '0' && *p <= '9'; ++p) {
    priority = priority * 10 + (*p - '0');
    if (priority > 0x7fffffff) return 0x7fffffff;
  }
  return static_cast<int>(priority);
}

void add_constructor_entry(link_hash_entry *symbol, int reloc, const char *name,
                           kest_section *section, uint32_t value) {
  constructor_set *set = find_set(symbol);
  if (!set) {
    set = new constructor_set{symbol, reloc, {}};
    sets.insert(sets.begin(), set);
  } else {
    if (set->reloc != reloc) {
      report_error(vek_text("%P%X: Different relocs used in set %s\n"), set_name(set));
      return;
    }
    // Comparing with the first element is enough, since each later one had to pass the same test.
    // A refused element is dropped and the set stays as it was.
    if (!set->elements.empty()) {
      const char *first = file_format_name(set->elements.front().section);
      const char *added = file_format_name(section);
      if (first && added && std::strcmp(first, added) != 0) {
        report_error(vek_text("%P%X: Different object file formats composing set %s\n"),
                     set_name(set));
        return;
      }
    }
  }
  set->elements.push_back(set_element{name, section, value});
}

void make_constructor_sets() {
  if (sets_made) return;
  sets_made = true;
  // Higher priorities go first and names without one (-1) last: 100, none, 200 becomes 200, 100,
  // none. The stable sort keeps arrival order among equals.
  if (sort_constructors)
    for (constructor_set *set : sets)
      std::stable_sort(set->elements.begin(), set->elements.end(),
                       [](const set_element &a, const set_element &b) {
                         return constructor_priority(a.name) > constructor_priority(b.name);
                       });
  // Until the matching pop, the statements that build_set adds land in constructor_list rather
  // than in the list current before.
  push_stat_ptr(&constructor_list);
  for (constructor_set *set : sets)
    build_set(set);
  pop_stat_ptr();
}

void reset_constructor_sets() {
  for (constructor_set *set : sets)
    delete set;
  sets.clear();
  sets_made = false;
  set_listing_started = false;
  // An empty list has its tail pointing at its own head, as in the initial value.
  constructor_list.head = nullptr;
  constructor_list.tail = &constructor_list.head;
}
