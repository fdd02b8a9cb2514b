// Input section mapping: matching wild statements against the loaded
// files, sorting, merging section flags into output sections, discarding,
// ONLY_IF_RO/ONLY_IF_RW, orphans and common symbols.

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "kest/elf.h"
#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/vekctor.h"
#include "vek/vekemul.h"
#include "vek/veklang-match.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"
#include "vek/vekpipe.h"

// Decides which output section each input section goes to, working from the parsed script's
// statement tree. map_input_sections walks the tree; each wild statement goes through
// visit_matches, which picks files and hands matching sections to a callback, and placement ends
// in add_input_section, which merges flags and records the result. A section's output_section is
// the shared state: once it is set, later matches leave the section alone, so script order
// decides. assign_orphans must therefore run after the mapping, since it takes what still has no
// output section. apply_sort_option has to run before the mapping, because place_wild reads the
// sort kinds it changes. common_home remembers the output section that takes common symbols.
output_section_statement *common_home;
// Once this is true, add_input_section still places sections but no longer chains them onto the
// output section's map list.
bool map_lists_closed;

#define MAP_INTERNAL_ERROR() internal_abort("vek/veklang", __LINE__, __func__)

namespace {

constexpr uint32_t sht_llvm_addrsig = 0x6fff4c03;

// A backslash does not count as a wildcard here, so pattern_match compares a name holding only
// backslashes literally with strcmp.
bool has_wildcard(const char *pattern) {
  return std::strpbrk(pattern, "*?[") != nullptr;
}

// Accepts null and answers false, because is_unique_section is also asked about sections that have
// no output statement yet.
bool is_discard_statement(const output_section_statement *os) {
  return os && std::strcmp(os->name, "/DISCARD/") == 0;
}

// Address-significance tables describe the inputs' symbol uses for a
// linker that folds identical code; they mean nothing in the output.
bool is_address_significance_table(const kest_section *section) {
  const kest *owner = section->owner;
  // The ELF section data may be read only after the owner's family is known to be ELF and
  // format_data is present; the order of these tests guards the access on the next line.
  if (!owner || !owner->target || owner->target->family != FAMILY_ELF || !section->format_data)
    return false;
  return elf_section_data_of(section)->this_hdr.sh_type == sht_llvm_addrsig;
}

bool is_archive_member(const input_statement *file) {
  return file->handle && file->handle->containing_archive;
}

// The name patterns are matched against: a member's own name, else the
// name the input was given by.
const char *file_name_of(const input_statement *file) {
  if (is_archive_member(file) || !file->file_name) return file->handle->file_name;
  return file->file_name;
}

const char *archive_name_of(const input_statement *file) {
  return file->handle->containing_archive->file_name;
}

// `archive:member` against one file.
bool archive_path_matches(const char *path, const input_statement *file) {
  const char *colon = std::strchr(path, ':');
  size_t archive_length = size_t(colon - path);
  const char *member = colon + 1;
  if (*member && pattern_match(member, file_name_of(file)) != 0) return false;
  bool member_wanted = archive_length != 0;
  if (member_wanted != is_archive_member(file)) return false;
  if (!member_wanted) return true;
  // The archive part ends at the colon, not at a NUL, so it is copied and terminated before it can
  // serve as a pattern.
  std::vector<char> archive(path, colon);
  archive.push_back('\0');
  return pattern_match(archive.data(), archive_name_of(file)) == 0;
}

// An entry without a colon is tried against the file's own name and, for a member, against its
// archive's name too. Naming just the archive thus excludes all of its members.
bool file_excluded(const name_list *list, const input_statement *file) {
  for (const name_list *n = list; n; n = n->next) {
    if (std::strchr(n->name, ':')) {
      if (archive_path_matches(n->name, file)) return true;
    } else if (pattern_match(n->name, file_name_of(file)) == 0 ||
               (is_archive_member(file) && pattern_match(n->name, archive_name_of(file)) == 0)) {
      return true;
    }
  }
  return false;
}

// Carries the caller's callback and its opaque data unchanged through the walkers down to
// consider.
struct walk_context {
  match_callback callback;
  void *data;
};

// The single gate before a callback: exclusions attached to the matching pattern are tested first,
// then those of the whole statement. The pattern is null when the statement has no pattern list,
// so callbacks must cope with that.
void consider(wild_statement *wild, section_pattern *pattern, kest_section *section,
              input_statement *file, const walk_context &ctx) {
  if (pattern && file_excluded(pattern->excluded_files, file)) return;
  if (file_excluded(wild->excluded_files, file)) return;
  ctx.callback(wild, pattern, section, file, ctx.data);
}

// Length of the part before the first wildcard character.
size_t literal_prefix_length(const char *pattern) {
  return std::strcspn(pattern, "*?[");
}

// Per input, its sections sorted by name (ties in list order), so that a
// literal name or a `prefix*` pattern finds its sections by binary search
// instead of every wild statement comparing against every section.  Built
// on first use and rebuilt when the file's section list has changed.
struct named_section {
  const char *name;
  kest_section *section;
  uint32_t ordinal; // position in the file's section list
};

// The cached list plus the three values that tell whether it still describes the file: its serial,
// its last section and its section count.
struct name_index {
  uint32_t serial = 0;
  const kest_section *last = nullptr;
  uint32_t count = 0;
  std::vector<named_section> entries;
};

std::unordered_map<const kest *, name_index> name_indexes;

const std::vector<named_section> &sections_by_name(kest *handle) {
  name_index &index = name_indexes[handle];
  uint32_t listed = 0;
  if (index.serial == handle->serial && index.last == handle->last_section &&
      index.count == handle->section_count && !index.entries.empty())
    return index.entries;
  index.entries.clear();
  index.entries.reserve(handle->section_count);
  for (kest_section *s = handle->sections; s; s = s->next)
    index.entries.push_back({s->name, s, listed++});
  std::sort(index.entries.begin(), index.entries.end(),
            [](const named_section &a, const named_section &b) {
              int c = std::strcmp(a.name, b.name);
              return c ? c < 0 : a.ordinal < b.ordinal;
            });
  index.serial = handle->serial;
  index.last = handle->last_section;
  index.count = handle->section_count;
  return index.entries;
}

using named_iterator = std::vector<named_section>::const_iterator;

// Finds the first entry whose name is not less than the key. The caller still has to check for the
// end and for equality, since a missing name yields the place where it would stand.
named_iterator first_not_below(const std::vector<named_section> &entries, const char *key) {
  return std::lower_bound(
      entries.begin(), entries.end(), key,
      [](const named_section &e, const char *k) { return std::strcmp(e.name, k) < 0; });
}

// The first entry whose name begins with the first `length` bytes of
// `prefix` (or the place where it would be).
named_iterator first_with_prefix(const std::vector<named_section> &entries, const char *prefix,
                                 size_t length) {
  // Comparing only `length` bytes still fits the strcmp order, so the binary search holds. With
  // length 0, as for the pattern `*`, no entry compares below the prefix and the range starts at
  // the first entry.
  return std::lower_bound(entries.begin(), entries.end(), prefix,
                          [length](const named_section &e, const char *p) {
                            return std::strncmp(e.name, p, length) < 0;
                          });
}

// One match of a pattern with a section, kept until the matches can be put back into file order.
// The slot is the pattern's index in the walker's own array.
struct candidate {
  uint32_t ordinal;
  int slot;
  kest_section *section;
};

bool before(const candidate &a, const candidate &b) {
  return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.slot < b.slot;
}

// Every pattern against every section, each match visited in section list
// order and, for one section, in pattern order.  Only names that start
// with a pattern's literal part can match it, so the name index narrows
// each pattern to that range before the full match.
void walk_general(wild_statement *wild, input_statement *file, const walk_context &ctx) {
  if (!wild->patterns) {
    for (kest_section *s = file->handle->sections; s; s = s->next)
      consider(wild, nullptr, s, file, ctx);
    return;
  }
  const std::vector<named_section> &entries = sections_by_name(file->handle);
  std::vector<candidate> found;
  std::vector<section_pattern *> patterns;
  for (section_pattern *p = wild->patterns; p; p = p->next) {
    int slot = int(patterns.size());
    patterns.push_back(p);
    // A pattern without a name matches each section, so the whole index is taken. The entries come
    // in name order here and regain file order in the sort below.
    if (!p->name) {
      for (const named_section &e : entries)
        found.push_back({e.ordinal, slot, e.section});
    } else if (!has_wildcard(p->name)) {
      for (auto at = first_not_below(entries, p->name);
           at != entries.end() && std::strcmp(at->name, p->name) == 0; ++at)
        found.push_back({at->ordinal, slot, at->section});
    } else {
      // The literal part also ends at a backslash, because fnmatch reads it as an escape and the
      // raw bytes would not be a prefix of the names it matches.
      size_t prefix = std::strcspn(p->name, "*?[\\");
      bool star_only = is_star_only(p->name);
      for (auto at = first_with_prefix(entries, p->name, prefix);
           at != entries.end() && std::strncmp(at->name, p->name, prefix) == 0; ++at)
        if (star_only ? star_match(p->name, at->name) : fnmatch(p->name, at->name, 0) == 0)
          found.push_back({at->ordinal, slot, at->section});
    }
  }
  // The lookups above ran pattern by pattern in name order. Sorting by ordinal and then slot
  // restores the order a script expects: sections as they stand in the file, patterns as written.
  std::sort(found.begin(), found.end(), before);
  for (const candidate &c : found)
    consider(wild, patterns[size_t(c.slot)], c.section, file, ctx);
}

// Walker for the shapes of few non-overlapping patterns: literal names and
// simple `prefix*` patterns are looked up in the file's name index; the
// matches are then visited in section list order, first slot winning.
void walk_fast(wild_statement *wild, input_statement *file, const walk_context &ctx) {
  section_pattern **slots = wild->pattern_slots;
  const std::vector<named_section> &entries = sections_by_name(file->handle);
  kest_section *literal_sections[4] = {};
  uint32_t literal_ordinals[4] = {};
  int literals = 0;
  // The shapes that choose_match_strategy accepts hold at most two literal names, so this loop
  // stops at a wildcard or an empty slot before the array ends.
  while (literals < 4 && slots[literals] && !has_wildcard(slots[literals]->name)) {
    const char *name = slots[literals]->name;
    auto at = first_not_below(entries, name);
    if (at != entries.end() && std::strcmp(at->name, name) == 0) {
      // Equal names are neighbours in the index, so looking at one following entry is enough to
      // detect a duplicate. No callback has run yet at this point, so handing the file to
      // walk_general repeats nothing.
      auto next = at + 1;
      if (next != entries.end() && std::strcmp(next->name, name) == 0) {
        // More than one section of that name: the general walker sees them all.
        walk_general(wild, file, ctx);
        return;
      }
      literal_sections[literals] = at->section;
      literal_ordinals[literals] = at->ordinal;
    }
    ++literals;
  }
  if (!slots[literals]) {
    // Literal names only: no need to look at the other sections.
    for (int i = 0; i < literals; ++i)
      if (literal_sections[i]) consider(wild, slots[i], literal_sections[i], file, ctx);
    return;
  }
  std::vector<candidate> found;
  for (int i = 0; i < literals; ++i)
    if (literal_sections[i]) found.push_back({literal_ordinals[i], i, literal_sections[i]});
  // A prefix comparison is the complete match here, since nothing follows the star in these
  // patterns. For `.text.*` the range covers the names starting with the six characters `.text.`.
  for (int i = literals; i < 4 && slots[i]; ++i) {
    const char *pattern = slots[i]->name;
    size_t prefix = literal_prefix_length(pattern);
    for (auto at = first_with_prefix(entries, pattern, prefix);
         at != entries.end() && std::strncmp(at->name, pattern, prefix) == 0; ++at)
      found.push_back({at->ordinal, i, at->section});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate &a, const candidate &b) { return a.ordinal < b.ordinal; });
  for (size_t k = 0; k < found.size(); ++k) {
    if (k && found[k].ordinal == found[k - 1].ordinal) continue; // an earlier slot took it
    consider(wild, slots[found[k].slot], found[k].section, file, ctx);
  }
}

void walk_file(wild_statement *wild, input_statement *file, const walk_context &ctx) {
  // Files loaded for their symbols alone are not matched by scripts. Their sections stay without
  // an output section until assign_orphans makes them absolute.
  if (file->symbols_only || !file->handle) return;
  if (wild->fast_walk)
    walk_fast(wild, file, ctx);
  else
    walk_general(wild, file, ctx);
}

// The members of each archive that are in the link, in archive order, found
// in one walk of the file chain instead of one per archive and statement;
// made again when the chain has changed.
struct archive_member_lists {
  input_statement *head = nullptr;
  input_statement **tail = nullptr;
  std::unordered_map<const kest *, std::vector<input_statement *>> members;
};

archive_member_lists member_lists;

const std::vector<input_statement *> &members_in_link(const kest *archive) {
  if (member_lists.head != file_chain.head || member_lists.tail != file_chain.tail) {
    member_lists.members.clear();
    for (input_statement *f = file_chain.head; f; f = f->next)
      if (f->handle && f->handle->containing_archive)
        member_lists.members[f->handle->containing_archive].push_back(f);
    for (auto &entry : member_lists.members)
      std::stable_sort(entry.second.begin(), entry.second.end(),
                       [](input_statement *a, input_statement *b) {
                         return a->handle->origin < b->handle->origin;
                       });
    member_lists.head = file_chain.head;
    member_lists.tail = file_chain.tail;
  }
  static const std::vector<input_statement *> none;
  auto found = member_lists.members.find(archive);
  return found == member_lists.members.end() ? none : found->second;
}

// Walks `file`, or for an archive its members that are in the link, in
// archive order.
void walk_file_or_members(wild_statement *wild, input_statement *file, const walk_context &ctx) {
  if (!file->handle) return;
  if (file->handle->format != FORMAT_ARCHIVE) {
    walk_file(wild, file, ctx);
    return;
  }
  for (input_statement *m : members_in_link(file->handle))
    walk_file(wild, m, ctx);
}

input_statement *find_input_by_name(const char *name) {
  return lookup_input(name);
}

// --- Placing ----------------------------------------------------------------------

// Names in sorting order. Constructor and destructor priorities compare as
// numbers: compilers that do not pad them to five digits write
// ".init_array.200" and ".init_array.1000", which must run in that order.
int compare_section_names(const char *a, const char *b) {
  static constexpr const char *priority_prefixes[] = {".init_array.", ".fini_array."};
  auto digits = [](const char *p) {
    if (!*p) return false;
    for (; *p; p++)
      if (*p < '0' || *p > '9') return false;
    return true;
  };
  for (const char *prefix : priority_prefixes) {
    size_t n = std::strlen(prefix);
    if (std::strncmp(a, prefix, n) != 0 || std::strncmp(b, prefix, n) != 0) continue;
    const char *x = a + n, *y = b + n;
    if (!digits(x) || !digits(y)) break;
    // Leading zeros are dropped but one digit is kept, so `000` becomes `0` and not an empty
    // string.
    while (x[0] == '0' && x[1])
      x++;
    while (y[0] == '0' && y[1])
      y++;
    size_t lx = std::strlen(x), ly = std::strlen(y);
    // Without leading zeros the longer number is the larger one, so no conversion is needed and no
    // length can overflow: `200` has three digits and `1000` four, so 200 goes first.
    if (lx != ly) return lx < ly ? -1 : 1;
    if (int c = std::strcmp(x, y)) return c;
    // The numbers are equal but may be spelled differently, like `200` and `00200`. The full
    // strcmp below then gives a fixed order.
    break;
  }
  return std::strcmp(a, b);
}

int compare_section(int kind, const kest_section *a, const kest_section *b) {
  // The operands are swapped on purpose: the larger alignment sorts first. With powers 4 and 2 for
  // a and b the result is -2, which puts a in front.
  auto by_alignment = [&]() { return int(b->align_power) - int(a->align_power); };
  switch (kind) {
  case SORT_NAME:
    return compare_section_names(a->name, b->name);
  case SORT_ALIGNMENT:
    return by_alignment();
  case SORT_NAME_ALIGNMENT: {
    int c = compare_section_names(a->name, b->name);
    return c ? c : by_alignment();
  }
  case SORT_ALIGNMENT_NAME: {
    int c = by_alignment();
    return c ? c : compare_section_names(a->name, b->name);
  }
  default:
    MAP_INTERNAL_ERROR();
  }
}

// Members are compared by archive name first, so those of one archive stay together, and then by
// their own name. Two plain files are settled by the first comparison.
int compare_files(const input_statement *a, const input_statement *b) {
  const char *key_a = is_archive_member(a) ? archive_name_of(a) : file_name_of(a);
  const char *key_b = is_archive_member(b) ? archive_name_of(b) : file_name_of(b);
  int c = std::strcmp(key_a, key_b);
  if (c || (!is_archive_member(a) && !is_archive_member(b))) return c;
  return std::strcmp(file_name_of(a), file_name_of(b));
}

// A matched section waiting for sorted placement, with the sort kind of the pattern that matched
// it.
struct arrival {
  kest_section *section;
  input_statement *file;
  int sort_kind;
};

// Whether `a` goes before `b` that is already in place.
bool sorts_before(const arrival &a, const arrival &b, bool files_sorted) {
  if (files_sorted) {
    int c = compare_files(a.file, b.file);
    if (c) return c < 0;
  }
  return a.sort_kind != SORT_NONE && compare_section(a.sort_kind, a.section, b.section) < 0;
}

// State for one wild statement, passed to place_callback as its data pointer. `sorted` must be
// final before visit_matches starts, because it decides whether a section is placed at once or
// collected.
struct placing {
  output_section_statement *os;
  std::vector<arrival> pending; // sorted placement collects first
  bool sorted;
};

void place_callback(wild_statement *wild, section_pattern *pattern, kest_section *section,
                    input_statement *file, void *data) {
  auto *p = static_cast<placing *>(data);
  // Unique sections are skipped here and remain unplaced, so assign_orphans later gives each an
  // output section of its own.
  if (is_unique_section(section, p->os)) return;
  if (!p->sorted) {
    add_input_section(&wild->body, section, p->os);
    return;
  }
  p->pending.push_back({section, file, pattern ? pattern->sort_kind : SORT_NONE});
}

// Places the collected sections in sorted order.  Equal keys keep their
// arrival order: with one sort kind throughout this is a stable sort; mixed
// kinds insert one by one exactly as a list would.
void place_sorted(wild_statement *wild, placing &p) {
  std::vector<arrival> &v = p.pending;
  // On an empty list all_of answers true without calling the lambda, so front() is not reached.
  bool one_kind = std::all_of(v.begin(), v.end(),
                              [&](const arrival &a) { return a.sort_kind == v.front().sort_kind; });
  bool files = wild->files_in_name_order;
  if (one_kind) {
    std::stable_sort(v.begin(), v.end(), [files](const arrival &a, const arrival &b) {
      return sorts_before(a, b, files);
    });
  } else {
    // std::stable_sort needs a consistent ordering, which differing sort kinds do not give. Each
    // arrival is instead put before the first placed entry it sorts before, or at the end; an
    // arrival of kind SORT_NONE goes to the end unless file order moves it.
    std::vector<arrival> ordered;
    for (const arrival &a : v) {
      auto at = ordered.begin();
      while (at != ordered.end() && !sorts_before(a, *at, files))
        ++at;
      ordered.insert(at, a);
    }
    v.swap(ordered);
  }
  for (const arrival &a : v)
    add_input_section(&wild->body, a.section, p.os);
}

void place_wild(wild_statement *wild, output_section_statement *os) {
  placing p{os, {}, wild->files_in_name_order};
  // One sorted pattern is enough to collect the matches of the whole statement, since its sections
  // must be ordered against those of the unsorted patterns too.
  for (section_pattern *pat = wild->patterns; pat && !p.sorted; pat = pat->next)
    if (pat->sort_kind != SORT_NONE) p.sorted = true;
  visit_matches(wild, place_callback, &p);
  if (p.sorted) place_sorted(wild, p);
}

// ONLY_IF_RO / ONLY_IF_RW: are all inputs the body would take read-only?
void check_callback(wild_statement *, section_pattern *, kest_section *section, input_statement *,
                    void *data) {
  auto *os = static_cast<output_section_statement *>(data);
  if (!os->inputs_read_only) return;
  if (is_unique_section(section, os)) return;
  // Only sections that are still free count. One that an earlier statement took would not land in
  // this body, so its flags must not influence the choice.
  if (!section->output_section && !(section->flags & SF_READONLY)) os->inputs_read_only = false;
}

// Descends into groups as map_input_sections does and stops at the first writable input. A body
// that matches nothing leaves inputs_read_only true, so ONLY_IF_RO accepts it and ONLY_IF_RW
// rejects it.
void check_inputs_read_only(stmt_list *list, output_section_statement *os) {
  for (statement *s = list->head; s && os->inputs_read_only; s = s->next) {
    if (s->kind == STMT_WILD)
      visit_matches(stmt_as<wild_statement>(s), check_callback, os);
    else if (s->kind == STMT_GROUP)
      check_inputs_read_only(&stmt_as<group_statement>(s)->body, os);
  }
}

// Every SIZEOF, ADDR, LOADADDR or ALIGNOF of an output section makes it.
void scan_expression(const expr_node *e) {
  if (!e) return;
  switch (e->kind) {
  case EXPR_BINARY:
    scan_expression(e->binary.left);
    scan_expression(e->binary.right);
    break;
  case EXPR_TRINARY:
    scan_expression(e->trinary.test);
    scan_expression(e->trinary.if_true);
    scan_expression(e->trinary.if_false);
    break;
  case EXPR_UNARY:
  case EXPR_ASSERT:
    scan_expression(e->unary.operand);
    break;
  case EXPR_ASSIGN:
  case EXPR_PROVIDE:
  case EXPR_PROVIDED:
    scan_expression(e->assign.source);
    break;
  case EXPR_NAME:
    if (e->op == ADDR || e->op == LOADADDR || e->op == SIZEOF || e->op == ALIGNOF) {
      output_section_statement *os = output_section_find(e->name.name);
      // Testing out_section ends the recursion: create_output_section sets it before scanning the
      // section's own addresses, so two sections that refer to each other do not loop. The discard
      // section is left out because creating it is a fatal error.
      if (os && !os->out_section && !is_discard_statement(os)) create_output_section(os, 0);
    }
    break;
  default:
    break;
  }
}

// At the top level of the tree there is no current output section.
void ensure_output_section(output_section_statement *os) {
  if (os && !os->out_section) create_output_section(os, 0);
}

// The output section's position in the output file's section list.
void unlink_section(kest *output, kest_section *s) {
  if (s->prev)
    s->prev->next = s->next;
  else
    output->sections = s->next;
  if (s->next)
    s->next->prev = s->prev;
  else
    output->last_section = s->prev;
  s->next = s->prev = nullptr;
}

// `before` must be a member of the list; adding at the end is the job of append_section, which
// also moves last_section.
void insert_section_before(kest *output, kest_section *before, kest_section *s) {
  s->next = before;
  s->prev = before->prev;
  if (before->prev)
    before->prev->next = s;
  else
    output->sections = s;
  before->prev = s;
}

void append_section(kest *output, kest_section *s) {
  s->prev = output->last_section;
  s->next = nullptr;
  if (output->last_section)
    output->last_section->next = s;
  else
    output->sections = s;
  output->last_section = s;
}

// Finds the nearest earlier statement that has a real section in a file. Statements with a
// negative condition, such as those whose ONLY_IF test failed, are passed over.
kest_section *previous_output_section(const output_section_statement *os) {
  for (const output_section_statement *o = os->prev; o; o = o->prev) {
    if (o->condition < 0) continue;
    if (o->out_section && o->out_section->owner) return o->out_section;
  }
  return nullptr;
}

// Names such as `.data` fail on the dot, so add_orphan_section gives them no `__start_` and
// `__stop_` symbols. An empty name fails too.
bool is_c_identifier(const char *name) {
  if (!*name) return false;
  for (const char *p = name; *p; ++p)
    if (!(std::isalnum(static_cast<unsigned char>(*p)) || *p == '_')) return false;
  return true;
}

// Puts the target's leading symbol character, if it has one, in front of the result. With `_` as
// that character, `__start_` and `foo` give `___start_foo`.
const char *prefixed_symbol(const char *prefix, const char *name) {
  char lead = link_info.output_file && link_info.output_file->target
                  ? link_info.output_file->target->symbol_prefix
                  : 0;
  size_t pl = std::strlen(prefix), nl = std::strlen(name);
  char *text = static_cast<char *>(stat_alloc(uint32_t(pl + nl + 2)));
  char *p = text;
  if (lead) *p++ = lead;
  std::memcpy(p, prefix, pl);
  std::memcpy(p + pl, name, nl);
  return text;
}

// --- Commons ---------------------------------------------------------------------

struct common_pass {
  uint32_t limit;
  bool at_most; // ascending: align_power <= limit; descending: >= limit
  bool unlimited;
  bool header_printed;
};
common_pass common_state;

void print_common_line(link_hash_entry *h, uint32_t size, kest *file) {
  FILE *map = config.map_stream;
  if (!common_state.header_printed) {
    report_map(vek_text("\nAllocating common symbols\n"));
    report_map(vek_text("Common symbol       size              file\n\n"));
    common_state.header_printed = true;
  }
  const char *name = h->root.string;
  char *demangled = config.demangle_names ? kest_demangle(link_info.output_file, name, 3) : nullptr;
  const char *shown = demangled ? demangled : name;
  std::fputs(shown, map);
  size_t length = std::strlen(shown);
  // A name of 19 or more characters gets its own line, and the size column is then filled from
  // column 0. Shorter names are padded to 20 columns, leaving at least two blanks.
  if (length >= 19) {
    std::fputc('\n', map);
    length = 0;
  }
  for (; length < 20; ++length)
    std::fputc(' ', map);
  // The hex digits are padded to 16 columns, which lines up with the
  // header's "file".
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%lx", static_cast<unsigned long>(size));
  std::fputs("0x", map);
  std::fputs(digits, map);
  for (; n < 16; ++n)
    std::fputc(' ', map);
  report_map("%B\n", file);
  std::free(demangled);
}

// Returning true lets the traversal go on, also for the symbols it skips. The passes of
// allocate_commons overlap, so they count on a symbol no longer being LH_COMMON once it is
// defined.
bool define_one_common(link_hash_entry *h, void *) {
  if (h->type != LH_COMMON) return true;
  // A common without extra information counts as having alignment power 0.
  uint32_t power = h->common_info ? h->common_info->align_power : 0;
  if (!common_state.unlimited) {
    if (common_state.at_most ? power > common_state.limit : power < common_state.limit) return true;
  }
  // Size and owner are read before the target defines the symbol, so the map line shows the values
  // of the common and not those of the definition.
  uint32_t size = h->common_size;
  kest *file = h->common_info && h->common_info->common_section
                   ? h->common_info->common_section->owner
                   : nullptr;
  kest *output = link_info.output_file;
  if (!output->target->define_common_symbol(output, &link_info, h))
    report_error(vek_text("%P%F: Could not define common symbol `%T': %E\n"), h->root.string);
  if (config.map_stream) print_common_line(h, size, file);
  return true;
}

void common_traverse(uint32_t limit, bool at_most, bool unlimited) {
  common_state.limit = limit;
  common_state.at_most = at_most;
  common_state.unlimited = unlimited;
  link_hash_traverse(link_info.symbol_table, define_one_common, nullptr);
}

} // namespace

// --- Public operations ------------------------------------------------------------

int pattern_match(const char *pattern, const char *name) {
  if (has_wildcard(pattern)) return wildcard_match(pattern, name) ? 0 : FNM_NOMATCH;
  return std::strcmp(pattern, name);
}

// In relocatable output each group section stays separate, except when the script discards it.
// Otherwise the names in unique_list decide. `os` may be null, which assign_orphans uses.
bool is_unique_section(const kest_section *section, const output_section_statement *os) {
  if (link_info.emit_relocatable) {
    kest *owner = section->owner;
    if (owner && owner->target && owner->target->is_group_section &&
        owner->target->is_group_section(owner, section))
      return !is_discard_statement(os);
  }
  for (const name_list *n = unique_list; n; n = n->next)
    if (pattern_match(n->name, section->name) == 0) return true;
  return false;
}

kest_section *map_list_next(const kest_section *input) {
  // For an input section, map_head holds the link to the next input of the same output section, as
  // chained by add_input_section; the last one gives null.
  return input->map_head.map_section_head;
}

// Each early return leaves fast_walk false and the slots empty, so walk_general handles any
// statement that does not fit. The slots are filled only after all the tests have passed.
void choose_match_strategy(wild_statement *wild) {
  wild->fast_walk = false;
  for (auto &slot : wild->pattern_slots)
    slot = nullptr;
  int count = 0, wildcards = 0;
  section_pattern *list[4];
  for (section_pattern *p = wild->patterns; p; p = p->next) {
    if (!p->name || count == 4) return;
    if (has_wildcard(p->name)) {
      size_t prefix = literal_prefix_length(p->name);
      // The wildcard must be one final star behind at least four literal characters. `.text.*` has
      // six and passes, `.d*` has two and fails, and `.text.*.x` fails because text follows the
      // star.
      if (prefix < 4 || p->name[prefix] != '*' || p->name[prefix + 1] != '\0') return;
      ++wildcards;
    }
    list[count++] = p;
  }
  if (count == 0) return;
  // Two patterns that could both match one name would make the walkers'
  // "first slot wins" differ from the general walker.
  for (int i = 0; i < count; ++i)
    for (int j = i + 1; j < count; ++j) {
      const char *a = list[i]->name, *b = list[j]->name;
      // A literal is measured with its terminating NUL, so it conflicts with a prefix only if it
      // really matches it. `.text` and `.text.*` differ in the sixth byte, NUL against dot, and
      // may stand together; `.text.x` and `.text.*` agree in six bytes and are refused.
      size_t la = has_wildcard(a) ? literal_prefix_length(a) : std::strlen(a) + 1;
      size_t lb = has_wildcard(b) ? literal_prefix_length(b) : std::strlen(b) + 1;
      if (std::memcmp(a, b, std::min(la, lb)) == 0) return;
    }
  int literals = count - wildcards;
  bool shape_ok = (count == 1) || (count == 2 && wildcards == 1) ||
                  (count == 3 && wildcards == 2) || (count == 4 && wildcards == 2);
  if (!shape_ok) return;
  // Literals fill the slots from 0 and wildcards follow from `literals` on, the layout walk_fast
  // reads. Within each kind the script order is kept.
  int next_literal = 0, next_wild = literals;
  for (int i = 0; i < count; ++i) {
    if (has_wildcard(list[i]->name))
      wild->pattern_slots[next_wild++] = list[i];
    else
      wild->pattern_slots[next_literal++] = list[i];
  }
  wild->fast_walk = true;
}

namespace {

// Whether the statement's file name (a wildcard or an `archive:member`
// path) takes `file`.
bool file_name_takes(const char *name, const input_statement *file) {
  if (!name) return true;
  if (std::strchr(name, ':')) return archive_path_matches(name, file);
  return wildcard_match(name, file_name_of(file));
}

// Placing reads a few fields of each section and, for the address
// significance test, its ELF header: the records of the matches ahead are
// asked for in two steps (the section's, then the header its format data
// points to), so that the reads of many sections overlap.
void prefetch_ahead(const section_match *m, const section_match *end) {
  constexpr ptrdiff_t records = 16, headers = 8;
  if (end - m > records) {
    const kest_section *s = m[records].section;
    __builtin_prefetch(&s->flags);
    __builtin_prefetch(&s->output_section);
    __builtin_prefetch(&s->format_data);
  }
  if (end - m > headers) {
    const kest_section *s = m[headers].section;
    // Only an address to ask for: sections of other formats ask for
    // something harmless.
    if (s->format_data)
      __builtin_prefetch(static_cast<const char *>(s->format_data) +
                         offsetof(elf_section_data, this_hdr.sh_type));
  }
}

// The matches the index holds, filtered by the statement's file name once
// per file.
void visit_indexed(wild_statement *wild, const section_match_range &range,
                   const walk_context &ctx) {
  const char *name = wild->file_name;
  uint32_t last_file = UINT32_MAX;
  bool taken = false;
  for (const section_match *m = range.begin; m != range.end; ++m) {
    prefetch_ahead(m, range.end);
    input_statement *file = matched_file(m->file);
    if (m->file != last_file) {
      last_file = m->file;
      taken = file_name_takes(name, file);
    }
    if (taken) consider(wild, matched_pattern(wild, m->slot), m->section, file, ctx);
  }
}

} // namespace

void release_mapping_indexes() {
  forget_section_match_index();
  name_indexes = {};
  member_lists = {};
}

void visit_matches(wild_statement *wild, match_callback callback, void *data) {
  walk_context ctx{callback, data};
  section_match_range range;
  if (indexed_matches(wild, &range)) {
    visit_indexed(wild, range, ctx);
    return;
  }
  const char *name = wild->file_name;
  if (!name) {
    for (input_statement *f = file_chain.head; f; f = f->next)
      walk_file_or_members(wild, f, ctx);
  } else if (std::strchr(name, ':')) {
    for (input_statement *f = file_chain.head; f; f = f->next)
      if (f->handle && archive_path_matches(name, f)) walk_file_or_members(wild, f, ctx);
  } else if (has_wildcard(name)) {
    for (input_statement *f = file_chain.head; f; f = f->next)
      if (f->handle && wildcard_match(name, file_name_of(f))) walk_file_or_members(wild, f, ctx);
  } else if (input_statement *f = find_input_by_name(name)) {
    walk_file_or_members(wild, f, ctx);
  }
}

void create_output_section(output_section_statement *os, uint32_t flags) {
  if (is_discard_statement(os))
    report_error(vek_text("%P%F: Illegal use of `%s' section\n"), os->name);
  kest *output = link_info.output_file;
  if (!output) MAP_INTERNAL_ERROR();
  // Statements of the same name normally share one section of the output file. A SPECIAL statement
  // skips the lookup and so gets a section of its own even if the name is already taken.
  if (os->condition != SPECIAL) os->out_section = kest_section_by_name(output, os->name);
  if (!os->out_section)
    os->out_section = kest_make_section_anyway_with_flags(output, os->name, flags);
  if (!os->out_section)
    report_error(vek_text("%P%F: output format %s cannot represent section called %s\n"),
                 output->target->name, os->name);
  // An output section is its own output section at offset 0, so code that goes through
  // output_section works on it as on an input section.
  os->out_section->output_section = os->out_section;
  os->out_section->output_offset = 0;
  scan_expression(os->address_exp);
  scan_expression(os->load_address_exp);
  // -1 stands for no alignment given. A given value is the starting point, which add_input_section
  // raises if an input needs more.
  if (os->alignment != -1) os->out_section->align_power = uint32_t(os->alignment);
}

// The placement rules of MRI scripts: an aliased input section goes to its
// alias's output section (or, when the layout has none, waits to become an
// orphan of that name); with a list of kept output sections, the input
// sections of others are discarded.  False when the section is not to be
// placed here.
bool placed_by_rules(stmt_list **list, kest_section *section, output_section_statement **os) {
  if (const char *alias = section_alias_target(section->name)) {
    if (std::strcmp(alias, (*os)->name) != 0) {
      output_section_statement *target = output_section_find(alias);
      if (!target) return false;
      *list = &target->body;
      *os = target;
    }
  }
  if (!lang.kept_output_sections || (section->flags & SF_LINKER_CREATED) ||
      *os == abs_output_section)
    return true;
  for (const name_list *n = lang.kept_output_sections; n; n = n->next)
    if (std::strcmp(n->name, (*os)->name) == 0) return true;
  section->output_section = &kest_abs_section;
  return false;
}

// The name of the orphan output section that takes `section`.
const char *orphan_output_name(kest_section *section) {
  if (const char *alias = section_alias_target(section->name)) return alias;
  size_t limit = lang.orphan_name_limit;
  if (limit == 0 || std::strlen(section->name) <= limit) return section->name;
  auto *name = static_cast<char *>(stat_alloc(uint32_t(limit + 1)));
  std::memcpy(name, section->name, limit);
  name[limit] = 0;
  return name;
}

void add_input_section(stmt_list *list, kest_section *section, output_section_statement *os) {
  // A section placed (or discarded) already stays where it is; the tests
  // below would read its file's records for nothing.
  if (section->output_section) return;
  bool strip_debug = link_info.strip_mode == STRIP_ALL || link_info.strip_mode == STRIP_DEBUGGER;
  if (is_discard_statement(os) || (section->flags & SF_EXCLUDE) ||
      ((section->flags & SF_DEBUG) && strip_debug) || is_address_significance_table(section)) {
    section->output_section = &kest_abs_section;
    return;
  }
  if ((lang.aliases || lang.kept_output_sections) && !placed_by_rules(&list, section, &os)) return;

  uint32_t flags = section->flags & ~SF_NEVER_LOAD;
  if (!link_info.emit_relocatable) flags &= ~(SF_RELOC | SF_LINK_ONCE | SF_DUP_MASK);
  if (os->sectype == SECTYPE_NOLOAD) {
    flags &= ~SF_LOAD;
    flags |= SF_NEVER_LOAD;
    bool coff_keep = section->owner && section->owner->target &&
                     section->owner->target->family == FAMILY_COFF &&
                     (section->flags & (SF_COFF_SHARED_LIBRARY | SF_DEBUG));
    if (!coff_keep) flags &= ~SF_CONTENTS;
  } else if (os->sectype == SECTYPE_NOALLOC) {
    flags &= ~SF_ALLOC;
  }

  if (!os->out_section) create_output_section(os, flags);
  kest_section *out = os->out_section;

  // One writable input makes the whole output section writable, whatever
  // comes before or after it.
  if (!(flags & SF_READONLY)) out->flags &= ~SF_READONLY;
  if (out->linker_has_input && !(out->flags & SF_READONLY)) flags &= ~SF_READONLY;
  if (out->linker_has_input) {
    constexpr uint32_t merge_bits = SF_MERGE | SF_STRINGS;
    if (((out->flags ^ flags) & merge_bits) ||
        ((out->flags & flags & SF_MERGE) && out->entry_size != section->entry_size)) {
      out->flags &= ~merge_bits;
      flags &= ~merge_bits;
    }
  }
  out->flags |= flags;
  if (!out->linker_has_input) {
    out->linker_has_input = 1;
    kest *owner = section->owner;
    kest *output = link_info.output_file;
    if (owner && output && output->target->init_section_private)
      output->target->init_section_private(owner, section, output, out, &link_info);
    if (flags & SF_MERGE) out->entry_size = section->entry_size;
  }
  if (section->align_power > out->align_power) out->align_power = section->align_power;

  section->output_section = out;
  if (!link_info.emit_relocatable && !map_lists_closed) {
    section->map_head.map_section_head = nullptr;
    if (out->map_tail.map_section_tail)
      out->map_tail.map_section_tail->map_head.map_section_head = section;
    else
      out->map_head.map_section_head = section;
    out->map_tail.map_section_tail = section;
  }

  auto *s = static_cast<input_section_statement *>(stat_alloc(sizeof(input_section_statement)));
  s->header.kind = STMT_INPUT_SECTION;
  s->section = section;
  const auto *file =
      section->owner ? static_cast<input_statement *>(section->owner->user_data) : nullptr;
  if (file && file->symbols_only) s->header.bits |= input_section_symbols_only;
  stmt_list_append(list, &s->header);
}

void map_input_sections(stmt_list *list, output_section_statement *os) {
  settled_inputs settled;
  for (statement *s = list->head; s; s = s->next) {
    switch (s->kind) {
    case STMT_OUTPUT_SECTION: {
      auto *sub = stmt_as<output_section_statement>(s);
      if (sub->condition == 0) {
        map_input_sections(&sub->body, sub);
      } else if (sub->condition == ONLY_IF_RO || sub->condition == ONLY_IF_RW) {
        sub->inputs_read_only = true;
        check_inputs_read_only(&sub->body, sub);
        if (sub->inputs_read_only == (sub->condition == ONLY_IF_RO))
          map_input_sections(&sub->body, sub);
        else
          sub->condition = -1;
      }
      break;
    }
    case STMT_ASSIGNMENT:
      ensure_output_section(os);
      scan_expression(stmt_as<assignment_statement>(s)->exp);
      break;
    case STMT_INPUT:
    case STMT_OBJECT_SYMBOLS:
    case STMT_FILL:
    case STMT_RELOC:
    case STMT_PADDING:
      ensure_output_section(os);
      break;
    case STMT_ADDRESS: {
      auto *a = stmt_as<address_statement>(s);
      if (a->segment && a->segment->used) break;
      output_section_statement *target = output_section_lookup(a->section_name, 0, true);
      target->address_exp = a->address;
      ensure_output_section(target);
      break;
    }
    case STMT_WILD: {
      auto *w = stmt_as<wild_statement>(s);
      if (!os) break;
      place_wild(w, os);
      if (!common_home)
        for (section_pattern *p = w->patterns; p; p = p->next)
          if (p->name && std::strcmp(p->name, "COMMON") == 0) {
            common_home = os;
            break;
          }
      break;
    }
    case STMT_DATA: {
      scan_expression(stmt_as<data_statement>(s)->exp);
      if (!os) break;
      uint32_t flags;
      switch (os->sectype) {
      case SECTYPE_NOLOAD:
        flags = SF_NEVER_LOAD;
        break;
      case SECTYPE_NOALLOC:
        flags = SF_CONTENTS;
        break;
      default:
        flags = SF_ALLOC | SF_LOAD | SF_CONTENTS;
        break;
      }
      if (!os->out_section)
        create_output_section(os, flags);
      else
        os->out_section->flags |= flags;
      break;
    }
    case STMT_GROUP:
      map_input_sections(&stmt_as<group_statement>(s)->body, os);
      break;
    case STMT_CONSTRUCTORS:
      map_input_sections(&constructor_list, os);
      break;
    case STMT_TARGET:
    case STMT_OUTPUT:
    case STMT_INSERT:
    case STMT_INPUT_SECTION:
      break;
    default:
      MAP_INTERNAL_ERROR();
    }
  }
}

namespace {
void keep_callback(wild_statement *, section_pattern *, kest_section *section, input_statement *,
                   void *) {
  section->flags |= SF_KEEP;
}
// Marks what the kept statement matches, by the same file, name and exclusion rules that placement
// uses.
void keep_statement(statement *s, void *) {
  if (s->kind != STMT_WILD) return;
  auto *w = stmt_as<wild_statement>(s);
  if (w->keep) visit_matches(w, keep_callback, nullptr);
}
} // namespace

void mark_keep_sections() {
  settled_inputs settled;
  lang_for_each_statement(keep_statement, nullptr);
}

namespace {
void sort_option_statement(statement *s, void *) {
  if (s->kind != STMT_WILD) return;
  int option = config.section_sort_order;
  // The option fills in where the script gave no order and otherwise adds a second key: a script's
  // SORT_NAME with the alignment option becomes SORT_NAME_ALIGNMENT, so the script's key still
  // comes first. The option is stored unchanged, so the SORT_SECTION_ values must equal the
  // matching SORT_ values.
  for (section_pattern *p = stmt_as<wild_statement>(s)->patterns; p; p = p->next) {
    if (p->sort_kind == SORT_NONE)
      p->sort_kind = option;
    else if (p->sort_kind == SORT_NAME && option == SORT_SECTION_ALIGNMENT)
      p->sort_kind = SORT_NAME_ALIGNMENT;
    else if (p->sort_kind == SORT_ALIGNMENT && option == SORT_SECTION_NAME)
      p->sort_kind = SORT_ALIGNMENT_NAME;
  }
}
} // namespace

void apply_sort_option() {
  if (config.section_sort_order == SORT_SECTION_NONE) return;
  if (config.section_sort_order > SORT_SECTION_ALIGNMENT) MAP_INTERNAL_ERROR();
  lang_for_each_statement(sort_option_statement, nullptr);
}

void allocate_commons() {
  if (config.no_define_commons) return;
  if (link_info.emit_relocatable && !config.define_commons) return;
  if (!link_info.symbol_table || !link_info.output_file) return;
  common_state.header_printed = false;
  switch (config.common_sort_order) {
  case SORT_COMMON_ASCENDING:
    // Each pass takes the symbols up to its limit, so one of power 3 is passed over at 0, 1 and 2
    // and defined at 3. The unlimited pass afterwards collects powers above 4.
    for (uint32_t limit = 0; limit <= 4; ++limit)
      common_traverse(limit, true, false);
    common_traverse(0, true, true);
    break;
  case SORT_COMMON_DESCENDING:
    // The first pass takes powers of 4 and more together. The limit must be signed for the loop to
    // end, and the last pass at 0 takes all that remain.
    for (int limit = 4; limit >= 0; --limit)
      common_traverse(uint32_t(limit), false, false);
    break;
  default:
    common_traverse(0, true, true);
    break;
  }
}

void assign_orphans() {
  for (input_statement *f = file_chain.head; f; f = f->next) {
    if (!f->handle) continue;
    for (kest_section *s = f->handle->sections; s; s = s->next) {
      if (s->output_section) continue;
      if (f->symbols_only) {
        // Its symbols stand at their own addresses; the section itself is
        // not output.
        s->output_section = &kest_abs_section;
        s->output_offset = s->address;
        s->info_kind = SEC_INFO_JUST_SYMBOLS;
        continue;
      }
      if ((s->flags & SF_EXCLUDE) || is_address_significance_table(s)) {
        s->output_section = &kest_abs_section;
        continue;
      }
      if (std::strcmp(s->name, "COMMON") == 0) {
        if (link_info.emit_relocatable && !config.define_commons) continue;
        if (!common_home) common_home = output_section_lookup(".bss", 0, true);
        add_input_section(&common_home->body, s, common_home);
        continue;
      }
      int constraint = config.keep_orphans_unique || is_unique_section(s, nullptr) ? SPECIAL : 0;
      const char *name = orphan_output_name(s);
      if (emul_orphan_placement(s, name, constraint)) continue;
      output_section_statement *os = output_section_lookup(name, constraint, true);
      if (!os->address_exp && (link_info.emit_relocatable || !(s->flags & (SF_ALLOC | SF_LOAD))))
        os->address_exp = make_number(0);
      add_input_section(&os->body, s, os);
    }
  }
}

output_section_statement *add_orphan_section(kest_section *section, const char *name,
                                             int constraint, output_section_statement *after,
                                             orphan_place *place, expr_node *address,
                                             stmt_list *add_list) {
  stmt_list added;
  stmt_list_init(&added);
  if (after) push_stat_ptr(&added);

  bool loadable = (section->flags & (SF_ALLOC | SF_LOAD)) != 0;
  if (link_info.emit_relocatable || !loadable) address = make_number(0);

  output_section_statement *existing =
      constraint != SPECIAL ? output_section_lookup(name, constraint, false) : nullptr;
  if (existing && existing->out_section) {
    // Entering the statement again would replace what the script gave it
    // (region, fill, program headers); the orphan simply joins it.
    if (after) pop_stat_ptr();
    add_input_section(add_list ? add_list : &existing->body, section, existing);
    return existing;
  }
  bool existed = existing != nullptr;
  output_section_statement *os =
      enter_output_section(name, address, SECTYPE_NORMAL, nullptr, nullptr, nullptr, constraint);
  if (lang.alignment_rules) apply_alignment_rules(os);
  bool bracket = config.build_ctor_tables && !existed && is_c_identifier(name);
  if (bracket) {
    expr_node *align = make_number(uint32_t(1) << (section->align_power & 31));
    add_assignment(make_assignment('=', ".", make_unary(ALIGN_K, align)));
    add_assignment(make_provide(prefixed_symbol("__start_", name),
                                make_unary(ABSOLUTE, make_name_ref(NAME, ".")), false));
  }
  add_input_section(add_list ? add_list : &os->body, section, os);

  if (after && loadable)
    leave_output_section(nullptr, after->region ? after->region->names->name : nullptr,
                         after->phdr_names,
                         after->load_region ? after->load_region->names->name : nullptr);
  else
    leave_output_section(nullptr, "*default*", nullptr, nullptr);

  if (bracket)
    add_assignment(make_provide(prefixed_symbol("__stop_", name), make_name_ref(NAME, "."), false));

  if (!after) return os;
  pop_stat_ptr();

  kest *output = link_info.output_file;
  if (os->out_section && output) {
    kest_section *snew = os->out_section;
    if (!place->section) {
      kest_section *anchor = after->out_section;
      if (!anchor) anchor = previous_output_section(after);
      if (anchor && anchor != snew) place->section = &anchor->next;
    }
    if (!place->section) place->section = &output->sections;
    kest_section *at = *place->section;
    if (!at) {
      unlink_section(output, snew);
      append_section(output, snew);
    } else if (at != snew && at->prev != snew) {
      unlink_section(output, snew);
      insert_section_before(output, at, snew);
    }
    place->section = &snew->next;
  }

  if (added.head) {
    statement **where;
    if (!place->stmt) {
      statement *point = insert_point_after(&after->header);
      where = &point->next;
      place->os_tail = after;
    } else {
      where = place->stmt;
    }
    *added.tail = *where;
    *where = added.head;
    if (current_list->tail == where) current_list->tail = added.tail;
    if (statement_list.tail == where) statement_list.tail = added.tail;
    place->stmt = added.tail;
  }

  // The new statement was appended to output_section_list; move it behind
  // the previous orphan of this kind (or `after`).
  if (!existed && place->os_tail && place->os_tail != os && output_section_list_tail == os) {
    output_section_list_tail = os->prev;
    if (os->prev)
      os->prev->next = nullptr;
    else
      output_section_list = nullptr;
    output_section_statement *prev = place->os_tail;
    os->prev = prev;
    os->next = prev->next;
    if (os->next)
      os->next->prev = os;
    else
      output_section_list_tail = os;
    prev->next = os;
  }
  if (place->os_tail) place->os_tail = os;
  return os;
}
