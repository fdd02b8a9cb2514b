// The sections the run-time loader reads. They are linker-made sections of
// dynobj, created when the first shared object joins the link (before input
// sections are mapped, so that the script places them), sized before
// addresses are assigned, and filled by the final link and the back end.
#include "kest/elf-dynamic.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kest/elf-eh-frame.h"
#include "kest/elf-strtab.h"
#include "kest/elf-write.h"
#include "kest/elflink.h"
#include "kest/kest.h"
#include "kest/linker.h"
#include "kest/linkinfo.h"
#include "kest/version-nodes.h"
#include "support/threads.h"

namespace {

// The match operation of a version node made here for a version that no
// script names: such a node has no patterns.
version_pattern *match_nothing(pattern_head *, version_pattern *, const char *) {
  return nullptr;
}

} // namespace

namespace {

bool is_regular_elf_object(const kest *file, const kest *output) {
  return file && file->format == FORMAT_OBJECT && !(file->file_flags & FILE_DYNAMIC) &&
         file->target && file->target->family == FAMILY_ELF && output &&
         file->target == output->target && !file->just_symbols;
}

// A shared object or a --just-symbols input keeps none of its sections in
// the output, so the linker-made sections go to the first regular input of
// the link.
kest *choose_dynobj(elf_link_table *htab, link_context *ctx, kest *input) {
  kest *dynobj = htab->dynobj ? htab->dynobj : input;
  if (dynobj && !(dynobj->file_flags & FILE_DYNAMIC) && !dynobj->just_symbols) return dynobj;
  for (kest *file = ctx->input_files; file; file = file->next_input)
    if (is_regular_elf_object(file, ctx->output_file)) return file;
  return dynobj;
}

uint8_t *grow_contents(kest *owner, kest_section *s, uint32_t extra) {
  uint8_t *bigger = static_cast<uint8_t *>(kest_zalloc(owner, s->size + extra));
  if (!bigger) return nullptr;
  if (s->contents && s->size) std::memcpy(bigger, s->contents, s->size);
  s->contents = bigger;
  s->size += extra;
  return bigger;
}

int64_t add_string(elf_link_table *htab, const char *string) {
  if (!htab->dynstr) htab->dynstr = strtab_create();
  if (!htab->dynstr) return -1;
  return strtab_add(htab->dynstr, string, true);
}

bool is_string_tag(uint32_t tag) {
  switch (tag) {
  case DT_NEEDED:
  case DT_SONAME:
  case DT_RPATH:
  case DT_RUNPATH:
  case 0x7fffffff: // filter
  case 0x7ffffffd: // auxiliary filter
  case 0x6ffffefc: // audit
  case 0x6ffffefb: // dependency audit
    return true;
  default:
    return false;
  }
}

// Which of the arrays of functions the loader runs receive input sections.
struct array_sections {
  bool preinit, init, fini;
};

// The arrays that sections of `file` go to; the output section of the
// last section looked at is remembered, as most share it with the one
// before.
array_sections arrays_of(const kest *file) {
  array_sections found{false, false, false};
  const kest_section *last = nullptr;
  bool *last_flag = nullptr;
  for (kest_section *s = file->sections; s; s = s->next) {
    const kest_section *os = s->output_section;
    if (!os || (s->flags & SF_EXCLUDE)) continue;
    if (os != last) {
      last = os;
      last_flag = std::strcmp(os->name, ".preinit_array") == 0 ? &found.preinit
                  : std::strcmp(os->name, ".init_array") == 0  ? &found.init
                  : std::strcmp(os->name, ".fini_array") == 0  ? &found.fini
                                                               : nullptr;
    }
    if (last_flag) *last_flag = true;
  }
  return found;
}

// One look at every input section answers for the three arrays; the
// inputs are looked at on the pool.
array_sections find_array_sections(link_context *ctx) {
  std::vector<const kest *> files;
  for (kest *file = ctx->input_files; file; file = file->next_input)
    if (!(file->file_flags & FILE_DYNAMIC)) files.push_back(file);
  std::vector<array_sections> per_file(files.size());
  parallel_for((uint32_t)files.size(), 16,
               [&files, &per_file](uint32_t i) { per_file[i] = arrays_of(files[i]); });
  array_sections found{false, false, false};
  for (const array_sections &f : per_file) {
    found.preinit |= f.preinit;
    found.init |= f.init;
    found.fini |= f.fini;
  }
  return found;
}

bool defined_or_referenced(link_context *ctx, const char *name) {
  if (!name) return false;
  link_hash_entry *h = link_hash_lookup(ctx->symbol_table, name, false, false, true);
  if (!h) return false;
  elf_link_entry *e = elf_real_entry(elf_entry(h));
  return e->ref_by_regular || e->def_by_regular;
}

struct numbering {
  uint32_t next;
  bool locals_pass;
};

bool number_entry(link_hash_entry *entry, void *data) {
  numbering *n = static_cast<numbering *>(data);
  elf_link_entry *h = elf_entry(entry);
  if (h->dynamic_index == -1 || entry->type == LH_INDIRECT || entry->type == LH_WARNING)
    return true;
  if ((bool)h->made_local != n->locals_pass) return true;
  h->dynamic_index = (int32_t)n->next++;
  return true;
}

// The hash of a dynamic symbol's name up to its version mark, as the
// loader computes it for the name it looks up.
uint32_t sysv_hash_of(const char *name) {
  uint32_t value = 0;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(name); *p && *p != '@'; p++) {
    value = (value << 4) + *p;
    uint32_t g = value & 0xf0000000u;
    if (g) value ^= g >> 24;
    value &= ~g;
  }
  return value;
}

// The entries that .dynsym holds, in the table's order: every entry given
// a dynamic index, but indirect and warning entries. One walk collects
// them for every later step of the sizing.
bool collect_dynamic_entry(link_hash_entry *entry, void *data) {
  elf_link_entry *h = elf_entry(entry);
  if (h->dynamic_index == -1 || entry->type == LH_INDIRECT || entry->type == LH_WARNING)
    return true;
  static_cast<std::vector<elf_link_entry *> *>(data)->push_back(h);
  return true;
}

// Numbers the dynamic symbols: those made local first, each group in the
// table's order (the null symbol is index 0); an entry that is no longer
// dynamic leaves the list. Answers the count.
uint32_t number_dynamic_entries(std::vector<elf_link_entry *> &entries) {
  std::vector<uint8_t> local;
  local.reserve(entries.size());
  size_t kept = 0;
  uint32_t locals = 0;
  for (elf_link_entry *h : entries) {
    if (h->dynamic_index == -1 || h->root.type == LH_INDIRECT || h->root.type == LH_WARNING)
      continue;
    entries[kept++] = h;
    local.push_back(h->made_local);
    locals += h->made_local;
  }
  entries.resize(kept);
  uint32_t next_local = 1, next_global = 1 + locals;
  for (size_t i = 0; i < kept; i++)
    entries[i]->dynamic_index = (int32_t)(local[i] ? next_local++ : next_global++);
  return 1 + (uint32_t)kept;
}

uint32_t kiv_hash_of(const char *name) {
  uint32_t h = 5381;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(name); *p && *p != '@'; p++)
    h = h * 33 + *p;
  return h;
}

// Symbols the second hash table holds: definitions of this output (a
// function of a shared object called through a PLT entry is found in its
// library, unless its address is this output's PLT entry).
bool kiv_hashed(const elf_link_entry *h) {
  if (h->dynamic_index == -1 || h->made_local) return false;
  if (h->plt_ref != -1 && !h->def_by_regular && !h->address_taken) return false;
  if (h->root.type != LH_DEFINED && h->root.type != LH_DEFWEAK) return false;
  return h->root.def_section && h->root.def_section->output_section;
}

// Sizes and fills .kiv.hash, giving the hashed symbols their final
// indexes (grouped by bucket, after every unhashed symbol). `entries` are
// the dynamic symbols in the table's order.
bool build_kiv_hash(elf_link_table *htab, kest_section *section, uint32_t dynsym_count,
                    bool optimize, const std::vector<elf_link_entry *> &entries) {
  // Which symbols are hashed, and their hashes, worked out on the pool.
  std::vector<uint8_t> hashed(entries.size());
  std::vector<uint32_t> hash_of_entry(entries.size());
  parallel_for((uint32_t)entries.size(), 4096, [&](uint32_t i) {
    elf_link_entry *h = entries[i];
    if (!kiv_hashed(h)) return;
    hashed[i] = 1;
    hash_of_entry[i] = kiv_hash_of(h->root.root.string);
  });
  // The hashed symbols' hashes, in the table's order.
  std::vector<uint32_t> hashes;
  uint32_t lowest = UINT32_MAX; // lowest dynamic index among them
  for (size_t i = 0; i < entries.size(); i++) {
    if (!hashed[i]) continue;
    hashes.push_back(hash_of_entry[i]);
    if ((uint32_t)entries[i]->dynamic_index < lowest) lowest = (uint32_t)entries[i]->dynamic_index;
  }
  section->size = 0;
  section->contents = nullptr;
  uint32_t n = (uint32_t)hashes.size();
  if (n == 0) {
    uint8_t *p = grow_contents(htab->dynobj, section, 24);
    if (!p) return false;
    kest_putl32(1, p);
    kest_putl32(1, p + 4);
    kest_putl32(1, p + 8);
    return true;
  }
  uint32_t log2 = 0;
  while ((n >> (log2 + 1)) != 0)
    log2++;
  uint32_t shift = log2 < 2 ? 5 : ((n >> (log2 - 1)) & 1) ? log2 + 4 : log2 + 3;
  uint32_t buckets = elf_choose_bucket_count(hashes.data(), n, dynsym_count, true, optimize);
  std::vector<uint32_t> counts(buckets), next(buckets), start(buckets);
  for (uint32_t hash : hashes)
    counts[hash % buckets]++;
  uint32_t symoffset = dynsym_count - n;
  uint32_t at = symoffset;
  for (uint32_t b = 0; b < buckets; b++) {
    start[b] = next[b] = at;
    at += counts[b];
  }
  if (at != dynsym_count) KEST_INTERNAL_ERROR();
  uint32_t bloom_words = 1u << (shift - 5);
  uint32_t size = (4 + buckets + n) * 4 + bloom_words * 4;
  uint8_t *p = grow_contents(htab->dynobj, section, size);
  if (!p) return false;
  kest_putl32(buckets, p);
  kest_putl32(symoffset, p + 4);
  kest_putl32(bloom_words, p + 8);
  kest_putl32(shift, p + 12);
  uint8_t *bloom = p + 16;
  uint8_t *bucket_words = bloom + 4 * bloom_words;
  for (uint32_t b = 0; b < buckets; b++)
    kest_putl32(counts[b] ? start[b] : 0, bucket_words + 4 * b);
  uint8_t *chains = bucket_words + 4 * buckets;
  uint32_t next_unhashed = lowest;
  const uint32_t *hash_of = hashes.data();
  for (size_t i = 0; i < entries.size(); i++) {
    elf_link_entry *h = entries[i];
    if (!hashed[i]) {
      // Unhashed symbols precede every hashed one.
      if ((uint32_t)h->dynamic_index >= lowest) h->dynamic_index = (int32_t)next_unhashed++;
      continue;
    }
    uint32_t hash = *hash_of++;
    uint32_t bucket = hash % buckets;
    uint32_t index = next[bucket]++;
    h->dynamic_index = (int32_t)index;
    bool last = index + 1 == start[bucket] + counts[bucket];
    kest_putl32(last ? hash | 1u : hash & ~1u, chains + 4 * (index - symoffset));
    uint8_t *word = bloom + 4 * ((hash >> 5) & (bloom_words - 1));
    uint32_t bits = (uint32_t)kest_getl32(word);
    bits |= 1u << (hash & 31);
    bits |= 1u << ((hash >> shift) & 31);
    kest_putl32(bits, word);
  }
  return true;
}

bool owner_is_elf(const kest_section *section) {
  const kest *owner = section ? section->owner : nullptr;
  return owner && owner->target && owner->target->family == FAMILY_ELF;
}

// Settles the flags that symbol addition could not: entries that only
// non-ELF inputs (or the script) mention, allocated commons, calls that
// need no PLT entry after all, and weak references that cannot be
// resolved from outside.
bool fix_entry_flags(link_context *ctx, elf_link_entry *h) {
  if (h->not_from_elf) {
    elf_link_entry *real = elf_real_entry(h);
    bool defined = real->root.type == LH_DEFINED || real->root.type == LH_DEFWEAK;
    if (defined && !owner_is_elf(real->root.def_section)) {
      h->def_by_regular = 1;
    } else {
      h->ref_by_regular = 1;
      h->ref_by_regular_strong = 1;
    }
    if ((h->def_by_shared || h->ref_by_shared) && h->dynamic_index == -1 &&
        !elf_export_dynamic_symbol(ctx, h))
      return false;
  } else if ((h->root.type == LH_DEFINED || h->root.type == LH_DEFWEAK) && !h->def_by_regular) {
    kest_section *section = h->root.def_section;
    if (section && section->owner ? !owner_is_elf(section)
                                  : kest_is_abs_section(section) && !h->def_by_shared)
      h->def_by_regular = 1;
  }
  // A common symbol that the link allocated is defined here.
  if (h->root.type == LH_DEFINED && h->ref_by_regular && !h->def_by_regular && !h->def_by_shared &&
      !(h->root.def_section && h->root.def_section->owner &&
        (h->root.def_section->owner->file_flags & FILE_DYNAMIC)))
    h->def_by_regular = 1;
  uint32_t visibility = elf_visibility(h);
  if (h->plt_needed && h->def_by_regular && ctx->build_shared &&
      (elf_symbolic_binding(h, ctx) || visibility != STV_DEFAULT))
    elf_hide_symbol(ctx, h, visibility == STV_INTERNAL || visibility == STV_HIDDEN);
  if (h->root.type == LH_UNDEFWEAK && visibility != STV_DEFAULT) elf_hide_symbol(ctx, h, true);
  return true;
}

// How specific a matching pattern is: an exact name beats a wildcard
// pattern, which beats the catch-all "*".
int pattern_rank(const version_pattern *p) {
  if (p->is_exact) return 3;
  return std::strcmp(p->text, "*") == 0 ? 1 : 2;
}

// The best-ranked pattern of `head` matching `name`, and its rank (0:
// none).
version_pattern *best_match(version_node *node, pattern_head *head, const char *name, int *rank) {
  *rank = 0;
  if (!node->match || !head->list) return nullptr;
  // Exact names are tried before wildcards, so only a first answer of "*"
  // can be bettered, by a later wildcard of its own.
  version_pattern *best = node->match(head, nullptr, name);
  if (!best) return nullptr;
  *rank = pattern_rank(best);
  for (version_pattern *p = best; *rank == 1 && (p = node->match(head, p, name));)
    if (pattern_rank(p) == 2) {
      best = p;
      *rank = 2;
    }
  return best;
}

// The node a symbol without a version of its own belongs to. The most
// specific matching pattern decides: an exact name, then a wildcard
// pattern, then "*". Within a node a global pattern wins over a local one
// of the same rank. Across nodes the first exact name and the first "*"
// decide, while a wildcard pattern of a later node wins over one of an
// earlier node, as within one node the pattern written last is tried
// first. *local says the script makes the symbol local: a local pattern
// decided, or a versioned definition ("name@ver", "name@@ver") already
// stands for the node's global pattern. With `defines`, the deciding
// global pattern is marked as naming a definition of the output.
version_node *find_version_for_symbol(version_node *versions, const char *name, bool *local,
                                      bool defines) {
  *local = false;
  version_node *best_node = nullptr;
  version_pattern *best_pattern = nullptr;
  bool best_local = false;
  int best_rank = 0;
  for (version_node *node = versions; node; node = node->next) {
    int global_rank, local_rank;
    version_pattern *global = best_match(node, &node->globals, name, &global_rank);
    best_match(node, &node->locals, name, &local_rank);
    bool is_local = local_rank > global_rank;
    int rank = is_local ? local_rank : global_rank;
    if (rank > best_rank || (rank == 2 && best_rank == 2)) {
      best_rank = rank;
      best_node = node;
      best_pattern = is_local ? nullptr : global;
      best_local = is_local;
    }
    if (rank == 3) break;
  }
  if (!best_node) return nullptr;
  if (best_local) {
    *local = true;
    return best_node;
  }
  if (defines) best_pattern->script = 1;
  *local = best_pattern->symver;
  return best_node;
}

// The flags of the stack segment: -z execstack / -z noexecstack, else the
// inputs' stack notes, an executable one (code flag) winning. An input
// without a note asks for nothing: this host's compilers write no note
// that is read here, and their programs need no executable stack. Without
// any note the layout gives executables and shared objects a
// non-executable stack.
void decide_stack_flags(kest *output, link_context *ctx) {
  elf_output_data *od = elf_output_of(output);
  if (!od) return;
  if (ctx->stack_exec_required) {
    od->stack_flags = PF_R | PF_W | PF_X;
    return;
  }
  if (ctx->stack_noexec_required) {
    od->stack_flags = PF_R | PF_W;
    return;
  }
  kest_section *last_note = nullptr;
  bool executable = false;
  for (kest *file = ctx->input_files; file; file = file->next_input) {
    if (file->file_flags & (FILE_DYNAMIC | FILE_EXECUTABLE | FILE_LINKER_CREATED)) continue;
    kest_section *note = kest_section_by_name(file, ".note.KIV-stack");
    if (!note) continue;
    last_note = note;
    if (note->flags & SF_CODE) executable = true;
  }
  if (!last_note) return;
  od->stack_flags = PF_R | PF_W | (executable ? PF_X : 0);
  kest_section *out = last_note->output_section;
  if (ctx->emit_relocatable && executable && out && !kest_is_abs_section(out))
    out->flags |= SF_CODE;
}

struct versioning_state {
  link_context *ctx;
  kest *output;
  version_node **versions; // the list; nodes made here are appended
  bool ok;
};

// `name` up to its version mark, in `buffer` when it fits.
const char *base_name(const char *name, const char *at, char *buffer, size_t size,
                      std::vector<char> *spill) {
  size_t length = size_t(at - name);
  char *out = buffer;
  if (length >= size) {
    spill->resize(length + 1);
    out = spill->data();
  }
  std::memcpy(out, name, length);
  out[length] = 0;
  return out;
}

// Gives a definition of this output its version: the one its name carries
// ("name@ver" hidden, "name@@ver" default) or the one the version script
// gives it; a name the script makes local is hidden.
bool assign_version(link_hash_entry *entry, void *data) {
  versioning_state *state = static_cast<versioning_state *>(data);
  link_context *ctx = state->ctx;
  if (entry->type == LH_INDIRECT || entry->type == LH_WARNING) return true;
  elf_link_entry *h = elf_entry(entry);
  if (!fix_entry_flags(ctx, h)) {
    state->ok = false;
    return false;
  }
  if (!h->def_by_regular) return true;
  h->version_ref.node = nullptr;
  const char *name = entry->root.string;
  if (const char *at = std::strchr(name, '@')) {
    bool hidden = at[1] != '@';
    const char *version = hidden ? at + 1 : at + 2;
    if (!*version) {
      if (hidden) h->version_hidden = 1;
      return true;
    }
    version_node *node = *state->versions;
    uint32_t named = 0;
    for (; node; node = node->next) {
      if (std::strcmp(node->name, version) == 0) break;
      if (node->number) named++;
    }
    if (node) {
      node->used = true;
      h->version_ref.node = node;
      char buffer[256];
      std::vector<char> spill;
      const char *base = base_name(name, at, buffer, sizeof buffer, &spill);
      if ((!node->globals.list || !node->match(&node->globals, nullptr, base)) &&
          node->locals.list && node->match(&node->locals, nullptr, base) &&
          h->dynamic_index != -1 && !ctx->export_all_dynamic)
        elf_hide_symbol(ctx, h, true);
    } else if (ctx->build_executable) {
      // An executable may define versions its script does not name: each
      // becomes a node of its own.
      if (h->dynamic_index == -1) return true;
      elf_link_table *htab = elf_hash_table(ctx);
      node = static_cast<version_node *>(kest_zalloc(htab->dynobj, sizeof *node));
      if (!node) {
        state->ok = false;
        return false;
      }
      node->name = version;
      node->number = named + 1;
      node->dynstr_index = -1;
      node->used = true;
      node->match = match_nothing;
      version_node **tail = state->versions;
      while (*tail)
        tail = &(*tail)->next;
      *tail = node;
      h->version_ref.node = node;
    } else {
      kest_get_error_handler()("%B: version node not found for symbol %s", state->output, name);
      kest_set_error(KERR_BAD_VALUE);
      state->ok = false;
      return false;
    }
    if (hidden) h->version_hidden = 1;
  }
  if (!h->version_ref.node && *state->versions) {
    bool local;
    h->version_ref.node = find_version_for_symbol(*state->versions, name, &local, true);
    if (h->version_ref.node && local) elf_hide_symbol(ctx, h, true);
  }
  return true;
}

// Marks the literal global patterns that a versioned definition of this
// output ("name@ver" or "name@@ver") stands for.
void mark_versioned_patterns(elf_link_table *htab, version_node *versions) {
  std::string name;
  for (version_node *node = versions; node; node = node->next)
    for (version_pattern *p = node->globals.list; p; p = p->next) {
      if (p->symver || !p->is_exact) continue;
      name.assign(p->text).append("@").append(node->name);
      link_hash_entry *entry = link_hash_lookup(&htab->root, name.c_str(), false, false, false);
      auto defined = [](const link_hash_entry *e) {
        return e && (e->type == LH_DEFINED || e->type == LH_DEFWEAK);
      };
      if (!defined(entry)) {
        name.assign(p->text).append("@@").append(node->name);
        entry = link_hash_lookup(&htab->root, name.c_str(), false, false, false);
      }
      if (defined(entry) && !elf_entry(entry)->def_by_shared) p->symver = 1;
    }
}

// --no-undefined-version: every literal global name must stand for a
// definition of this output.
bool check_undefined_versions(version_node *versions) {
  bool all_defined = true;
  for (version_node *node = versions; node; node = node->next)
    for (version_pattern *p = node->globals.list; p; p = p->next)
      if (p->is_exact && !p->symver && !p->script) {
        kest_get_error_handler()("%s: undefined version: %s", p->text, node->name);
        all_defined = false;
      }
  if (!all_defined) kest_set_error(KERR_BAD_VALUE);
  return all_defined;
}

// Writes .kiv.version_d for the script's named versions (names as .dynstr
// string indexes until the table is final); answers the number of
// definitions, 0 when there is nothing to define, -1 on failure.
int64_t build_version_definitions(kest *output, link_context *ctx, elf_link_table *htab,
                                  const char *soname, version_node *versions,
                                  kest_section *verdef) {
  const bool default_symver = ctx->make_default_symver;
  uint32_t nodes = 0, size = default_symver ? 48 : 28;
  for (version_node *node = versions; node; node = node->next) {
    if (node->number == 0) continue;
    nodes++;
    uint32_t deps = 0;
    for (version_dependency *d = node->dependencies; d; d = d->next)
      deps++;
    size += 28 + 8 * deps;
  }
  if (nodes == 0 && !default_symver) return 0;
  verdef->size = 0;
  verdef->contents = nullptr;
  uint8_t *p = grow_contents(htab->dynobj, verdef, size);
  if (!p) return -1;
  const char *base = soname;
  if (!base) {
    base = output->file_name ? output->file_name : "";
    if (const char *slash = std::strrchr(base, '/')) base = slash + 1;
  }
  int64_t base_index = add_string(htab, base);
  if (base_index < 0) return -1;
  // Each version is also an absolute symbol of its own name.
  auto define_version_symbol = [&](const char *name, const version_node *node) {
    link_hash_entry *slot = nullptr;
    if (!_kest_generic_link_add_one_symbol(ctx, output, name, SYM_GLOBAL, &kest_abs_section, 0,
                                           nullptr, false, false, &slot))
      return false;
    elf_link_entry *h = elf_entry(slot);
    h->def_by_regular = 1;
    h->not_from_elf = 0;
    h->elf_type = STT_OBJECT;
    h->version_ref.node = node;
    return elf_export_dynamic_symbol(ctx, h);
  };
  kest_putl16(1, p);
  kest_putl16(VER_FLG_BASE, p + 2);
  kest_putl16(1, p + 4);
  kest_putl16(1, p + 6);
  kest_putl32(elf_hash(base), p + 8);
  if (default_symver) {
    // The output's own name is also its default version: its definition
    // (index 2) shares the base definition's auxiliary entry, which
    // follows both.
    if (!define_version_symbol(base, nullptr)) return -1;
    kest_putl32(40, p + 12);
    kest_putl32(20, p + 16);
    kest_putl16(1, p + 20);
    kest_putl16(0, p + 22);
    kest_putl16(2, p + 24);
    kest_putl16(1, p + 26);
    kest_putl32(elf_hash(base), p + 28);
    kest_putl32(20, p + 32);
    kest_putl32(nodes ? 28 : 0, p + 36);
    kest_putl32((uint32_t)base_index, p + 40);
    kest_putl32(0, p + 44);
    p += 48;
  } else {
    kest_putl32(20, p + 12);
    kest_putl32(nodes ? 28 : 0, p + 16);
    kest_putl32((uint32_t)base_index, p + 20);
    kest_putl32(0, p + 24);
    p += 28;
  }
  uint32_t written = 0;
  for (version_node *node = versions; node; node = node->next) {
    if (node->number == 0) continue;
    written++;
    if (!define_version_symbol(node->name, node)) return -1;
    int64_t name_index = add_string(htab, node->name);
    if (name_index < 0) return -1;
    node->dynstr_index = (int32_t)name_index;
    uint32_t deps = 0;
    for (version_dependency *d = node->dependencies; d; d = d->next)
      deps++;
    bool weak = !node->globals.list && !node->locals.list && !node->used;
    kest_putl16(1, p);
    kest_putl16(weak ? VER_FLG_WEAK : 0, p + 2);
    kest_putl16(node->number + 1 + (default_symver ? 1 : 0), p + 4);
    kest_putl16(deps + 1, p + 6);
    kest_putl32(elf_hash(node->name), p + 8);
    kest_putl32(20, p + 12);
    kest_putl32(written < nodes ? 28 + 8 * deps : 0, p + 16);
    kest_putl32((uint32_t)name_index, p + 20);
    kest_putl32(deps ? 8 : 0, p + 24);
    p += 28;
    for (version_dependency *d = node->dependencies; d; d = d->next) {
      int64_t dep_index = d->node ? add_string(htab, d->node->name) : 0;
      if (dep_index < 0) return -1;
      kest_putl32((uint32_t)dep_index, p);
      kest_putl32(d->next ? 8 : 0, p + 4);
      p += 8;
    }
  }
  return nodes + 1 + (default_symver ? 1 : 0);
}

// Turns the string indexes of .kiv.version_d into offsets.
void finalize_version_definitions(elf_strtab *dynstr, kest_section *verdef) {
  if (!verdef || (verdef->flags & SF_EXCLUDE) || !verdef->contents) return;
  // Auxiliary entries follow their definitions, except that a default
  // definition shares the base definition's entry: an entry at or before
  // the last one converted was converted already.
  uint32_t at = 0;
  int64_t converted = -1;
  while (at + 20 <= verdef->size) {
    uint8_t *def = verdef->contents + at;
    uint32_t count = (uint32_t)kest_getl16(def + 6);
    uint32_t aux_at = at + (uint32_t)kest_getl32(def + 12);
    for (uint32_t i = 0; i < count && aux_at + 8 <= verdef->size; i++) {
      uint8_t *aux = verdef->contents + aux_at;
      if ((int64_t)aux_at > converted) {
        uint32_t index = (uint32_t)kest_getl32(aux);
        if (index) kest_putl32(strtab_offset(dynstr, index), aux);
        converted = aux_at;
      }
      uint32_t next = (uint32_t)kest_getl32(aux + 4);
      if (!next) break;
      aux_at += next;
    }
    uint32_t next = (uint32_t)kest_getl32(def + 16);
    if (!next) break;
    at += next;
  }
}

struct export_state {
  link_context *ctx;
  version_node *versions;
  bool ok;
};

// -E (or a dynamic list in an executable): the named symbols that regular
// inputs define or refer to become dynamic.
bool export_entry(link_hash_entry *entry, void *data) {
  export_state *state = static_cast<export_state *>(data);
  if (entry->type == LH_INDIRECT) return true;
  elf_link_entry *h = elf_real_entry(elf_entry(entry));
  if (h->dynamic_index != -1 || h->made_local) return true;
  if (!state->ctx->export_all_dynamic && !h->listed_dynamic) return true;
  // Symbols the script assigns are still new here and defined by the
  // assignment later; they are exported like any other definition.
  if (!h->ref_by_regular && !h->def_by_regular) return true;
  // With a version script only the names it makes global are exported; a
  // name that carries its own version is exported with it.
  const char *name = h->root.root.string;
  if (state->versions && !std::strchr(name, '@')) {
    bool local;
    if (!find_version_for_symbol(state->versions, name, &local, false) || local) return true;
  }
  if (!elf_export_dynamic_symbol(state->ctx, h)) {
    state->ok = false;
    return false;
  }
  return true;
}

// The dynamic symbols in the table's order as the walk for version needs
// met them, kept for the sizing of .dynsym that comes next: it takes them
// instead of walking the table again while the table has gained no entry
// and no symbol has been exported since (which would change the walk's
// order or add a symbol); one that stopped being dynamic is dropped there.
struct dynamic_snapshot {
  const elf_link_table *htab; // none while nothing is kept
  uint32_t table_count;
  uint32_t dynsym_count;
  std::vector<elf_link_entry *> entries;
};
dynamic_snapshot seen_dynamic;

// The version needs being built: one record per shared object, one
// auxiliary entry per version of it that the output refers to.
struct need_aux {
  need_aux *next;
  const elf_verdef *def;
};
struct need_record {
  need_record *next;
  kest *file;
  need_aux *auxes;
  uint32_t count;
};
struct need_state {
  kest *dynobj;
  need_record *records;
  uint32_t record_count;
  uint32_t aux_count;
  uint32_t next_index;
  bool ok;
  std::vector<elf_link_entry *> *dynamic; // every dynamic symbol met, in the walk's order
};

// Records that the output needs version `def` of its shared object.
bool add_version_need(need_state *state, const elf_verdef *def) {
  need_record *record = state->records;
  while (record && record->file != def->vd_owner)
    record = record->next;
  if (!record) {
    record = static_cast<need_record *>(kest_zalloc(state->dynobj, sizeof *record));
    if (!record) {
      state->ok = false;
      return false;
    }
    record->file = def->vd_owner;
    record->next = state->records;
    state->records = record;
    state->record_count++;
  }
  for (need_aux *aux = record->auxes; aux; aux = aux->next)
    if (aux->def == def || std::strcmp(aux->def->vd_nodename, def->vd_nodename) == 0) {
      const_cast<elf_verdef *>(def)->vd_exp_refno = aux->def->vd_exp_refno;
      return true;
    }
  need_aux *aux = static_cast<need_aux *>(kest_zalloc(state->dynobj, sizeof *aux));
  if (!aux) {
    state->ok = false;
    return false;
  }
  aux->def = def;
  aux->next = record->auxes;
  record->auxes = aux;
  record->count++;
  state->aux_count++;
  const_cast<elf_verdef *>(def)->vd_exp_refno = (uint16_t)state->next_index++;
  return true;
}

bool find_version_needs(link_hash_entry *entry, void *data) {
  need_state *state = static_cast<need_state *>(data);
  elf_link_entry *h = elf_entry(entry);
  if (entry->type == LH_INDIRECT || entry->type == LH_WARNING) return true;
  if (h->dynamic_index != -1) state->dynamic->push_back(h);
  if (!h->def_by_shared || h->def_by_regular || h->dynamic_index == -1) return true;
  const elf_verdef *def = h->version_ref.def;
  if (!def || !def->vd_owner || !def->vd_nodename || (def->vd_flags & VER_FLG_BASE)) return true;
  return add_version_need(state, def);
}

// Packed relative relocations are read only by a C library that defines
// GLIBC_ABI_DT_RELR; the output says it needs that version of the first
// library it depends on that defines it, so that an older loader refuses
// it instead of running it unrelocated.
bool add_relr_version_need(link_context *ctx, need_state *state) {
  if (!kest_section_by_name(state->dynobj, ".relr.dyn")) return true;
  for (kest *input = ctx->input_files; input; input = input->next_input) {
    if (!(input->file_flags & FILE_DYNAMIC) || input->format != FORMAT_OBJECT) continue;
    elf_input_link_data *data = elf_link_data(input);
    if (!data || (data->needed_class & (LIB_AS_NEEDED | LIB_FROM_DT_NEEDED))) continue;
    const elf_file_data *tdata = elf_tdata(input);
    for (uint32_t i = 0; i < tdata->version_def_count; i++) {
      const elf_verdef *def = &tdata->version_defs[i];
      if (def->vd_nodename && !(def->vd_flags & VER_FLG_BASE) &&
          std::strcmp(def->vd_nodename, "GLIBC_ABI_DT_RELR") == 0)
        return add_version_need(state, def);
    }
  }
  return true;
}

// Writes .kiv.version_r with .dynstr string indexes in its name fields
// (they become offsets when the string table is final); answers the
// number of records, or -1 on failure.
int64_t build_version_needs(link_context *ctx, elf_link_table *htab, kest_section *verneed,
                            uint32_t definitions) {
  seen_dynamic.htab = nullptr;
  seen_dynamic.entries.clear();
  seen_dynamic.entries.reserve(htab->root.table.count);
  need_state state{htab->dynobj,         nullptr, 0, 0, definitions ? definitions : 1, true,
                   &seen_dynamic.entries};
  link_hash_traverse(&htab->root, find_version_needs, &state);
  if (!state.ok || !add_relr_version_need(ctx, &state)) return -1;
  seen_dynamic.htab = htab;
  seen_dynamic.table_count = htab->root.table.count;
  seen_dynamic.dynsym_count = htab->dynsym_count;
  if (!state.record_count) return 0;
  verneed->size = 0;
  verneed->contents = nullptr;
  uint8_t *p = grow_contents(htab->dynobj, verneed, 16 * (state.record_count + state.aux_count));
  if (!p) return -1;
  for (need_record *record = state.records; record; record = record->next) {
    elf_input_link_data *data = elf_link_data(record->file);
    const char *name = data && data->needed_name ? data->needed_name : record->file->file_name;
    if (!data || !data->needed_name) {
      const char *slash = std::strrchr(name, '/');
      if (slash) name = slash + 1;
    }
    int64_t file = add_string(htab, name);
    if (file < 0) return -1;
    kest_putl16(1, p);
    kest_putl16(record->count, p + 2);
    kest_putl32((uint32_t)file, p + 4);
    kest_putl32(16, p + 8);
    kest_putl32(record->next ? 16 * (record->count + 1) : 0, p + 12);
    p += 16;
    for (need_aux *aux = record->auxes; aux; aux = aux->next) {
      int64_t version = add_string(htab, aux->def->vd_nodename);
      if (version < 0) return -1;
      kest_putl32(elf_hash(aux->def->vd_nodename), p);
      kest_putl16(aux->def->vd_flags, p + 4);
      kest_putl16((uint16_t)(aux->def->vd_exp_refno + 1), p + 6);
      kest_putl32((uint32_t)version, p + 8);
      kest_putl32(aux->next ? 16 : 0, p + 12);
      p += 16;
    }
  }
  return state.record_count;
}

// Turns the string indexes of .kiv.version_r into offsets.
void finalize_version_needs(elf_strtab *dynstr, kest_section *verneed) {
  if (!verneed || (verneed->flags & SF_EXCLUDE) || !verneed->contents) return;
  uint32_t at = 0;
  while (at + 16 <= verneed->size) {
    uint8_t *record = verneed->contents + at;
    kest_putl32(strtab_offset(dynstr, (int64_t)kest_getl32(record + 4)), record + 4);
    uint32_t count = (uint32_t)kest_getl16(record + 2);
    uint32_t aux_at = at + (uint32_t)kest_getl32(record + 8);
    for (uint32_t i = 0; i < count && aux_at + 16 <= verneed->size; i++) {
      uint8_t *aux = verneed->contents + aux_at;
      kest_putl32(strtab_offset(dynstr, (int64_t)kest_getl32(aux + 8)), aux + 8);
      uint32_t next = (uint32_t)kest_getl32(aux + 12);
      if (!next) break;
      aux_at += next;
    }
    uint32_t next = (uint32_t)kest_getl32(record + 12);
    if (!next) break;
    at += next;
  }
}

} // namespace

namespace {
// Set by the dynamic sizing: 1 with --default-symver, whose definition of
// the output's own name takes index 2 ahead of the script's versions.
uint32_t version_index_bias = 0;
} // namespace

uint32_t elf_version_index_of_node(const version_node *node) {
  return node && node->number ? node->number + 1 + version_index_bias : 1;
}

uint32_t elf_hash(const char *name) {
  uint32_t h = 0;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(name); *p; p++) {
    h = (h << 4) + *p;
    uint32_t g = h & 0xf0000000u;
    if (g) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

uint32_t elf_sysv_bucket_count(uint32_t count) {
  static const uint32_t sizes[] = {1,   3,   17,   37,   67,   97,   131,   197,
                                   263, 521, 1031, 2053, 4099, 8209, 16411, 32771};
  uint32_t best = sizes[0];
  for (uint32_t size : sizes) {
    if (size > count) break;
    best = size;
  }
  return best;
}

uint32_t elf_kiv_hash(const char *name) {
  uint32_t h = 5381;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(name); *p; p++)
    h = h * 33 + *p;
  return h;
}

uint32_t elf_choose_bucket_count(const uint32_t *hashes, uint32_t count, uint32_t dynsym_count,
                                 bool kiv, bool optimize) {
  if (!optimize || count == 0 || !hashes) {
    uint32_t buckets = elf_sysv_bucket_count(count);
    return kiv && buckets < 2 ? 2 : buckets;
  }
  // Short chains first, then a small table: every candidate is costed by
  // the sum of its squared chain lengths plus the table's words, scaled up
  // for tables beyond a page. The search ends after 100 candidates that
  // bring no improvement, which bounds it for large symbol counts.
  uint64_t twice = 2ull * count;
  uint32_t best = (uint32_t)twice;
  if (kiv && best % 32 == 0) best++;
  uint64_t best_cost = UINT64_MAX;
  uint32_t first = count / 4 ? count / 4 : 1;
  if (kiv && first < 2) first = 2;
  std::vector<uint32_t> chains;
  uint32_t without_gain = 0;
  for (uint64_t c = first; c < twice; c++) {
    uint32_t candidate = (uint32_t)c;
    if (kiv && candidate % 32 == 0) continue;
    chains.assign(candidate, 0);
    for (uint32_t i = 0; i < count; i++)
      chains[hashes[i] % candidate]++;
    uint64_t cost = (2ull + dynsym_count) * 4;
    for (uint32_t length : chains)
      cost += (uint64_t)length * length;
    uint64_t factor = candidate / 1024 + 1;
    cost *= factor * factor;
    if (cost < best_cost) {
      best = candidate;
      best_cost = cost;
      without_gain = 0;
    } else if (++without_gain == 100) {
      break;
    }
  }
  return best;
}

elf_link_entry *elf_define_linkage_symbol(kest *dynobj, link_context *ctx, kest_section *section,
                                          const char *name) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return nullptr;
  link_hash_entry *entry = link_hash_lookup(&htab->root, name, true, false, false);
  if (!entry) return nullptr;
  entry->type = LH_NEW;
  if (!_kest_generic_link_add_one_symbol(ctx, dynobj, name, SYM_GLOBAL, section, 0, nullptr, false,
                                         false, &entry))
    return nullptr;
  elf_link_entry *h = elf_entry(entry);
  h->def_by_regular = 1;
  h->not_from_elf = 0;
  h->elf_type = STT_OBJECT;
  h->st_other = (uint8_t)((h->st_other & ~3u) | STV_HIDDEN);
  if (htab->backend && htab->backend->hide_symbol)
    htab->backend->hide_symbol(ctx, h, true);
  else
    elf_hide_entry(ctx, h, true);
  return h;
}

bool elf_create_got(kest *dynobj, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  kest_section *existing = kest_section_by_name(dynobj, ".got");
  if (existing && (existing->flags & SF_LINKER_CREATED)) return true;
  kest_section *relgot = elf_make_dynobj_section(
      dynobj, ".rel.got", ELF_DYNOBJ_SECTION_FLAGS | SF_READONLY, 2, SHT_REL);
  kest_section *got =
      relgot ? elf_make_dynobj_section(dynobj, ".got", ELF_DYNOBJ_SECTION_FLAGS, 2, SHT_PROGBITS)
             : nullptr;
  kest_section *gotplt =
      got ? elf_make_dynobj_section(dynobj, ".got.plt", ELF_DYNOBJ_SECTION_FLAGS, 2, SHT_PROGBITS)
          : nullptr;
  if (!gotplt) return false;
  htab->relgot_section = relgot;
  htab->got_section = got;
  htab->gotplt_section = gotplt;
  // Words 0-2 of .got.plt: the address of .dynamic and two words for the
  // run-time loader.
  gotplt->size = 12;
  // _GLOBAL_OFFSET_TABLE_ marks the start of .got.plt, the base of every
  // GOT-relative value.
  elf_link_entry *got_symbol =
      elf_define_linkage_symbol(dynobj, ctx, gotplt, "_GLOBAL_OFFSET_TABLE_");
  if (!got_symbol) return false;
  htab->got_symbol = got_symbol;
  return true;
}

bool elf_create_plt_and_got(kest *dynobj, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  const uint32_t ro = ELF_DYNOBJ_SECTION_FLAGS | SF_READONLY;
  kest_section *plt = htab->plt_section;
  if (!plt) plt = elf_make_dynobj_section(dynobj, ".plt", ro | SF_CODE, 2, SHT_PROGBITS);
  kest_section *relplt = htab->relplt_section;
  if (plt && !relplt) relplt = elf_make_dynobj_section(dynobj, ".rel.plt", ro, 2, SHT_REL);
  if (!relplt) return false;
  htab->plt_section = plt;
  htab->relplt_section = relplt;
  if (!elf_create_got(dynobj, ctx)) return false;
  if (!kest_section_by_name(dynobj, ".dynbss") &&
      !elf_make_dynobj_section(dynobj, ".dynbss", SF_ALLOC | SF_LINKER_CREATED, 0, SHT_NOBITS))
    return false;
  // Copies of read-only data join the scripts' .data.rel.ro, which the
  // relro segment covers. They are zeros in the file, as the rest of the
  // relro part of the data segment is file contents too.
  if (!ctx->build_shared && ctx->make_relro && !kest_section_by_name(dynobj, ".data.rel.ro") &&
      !elf_make_dynobj_section(dynobj, ".data.rel.ro", ELF_DYNOBJ_SECTION_FLAGS, 0, SHT_PROGBITS))
    return false;
  if (ctx->build_shared && ctx->pack_relative_relocs && ctx->combine_dyn_relocs &&
      !kest_section_by_name(dynobj, ".relr.dyn") &&
      !elf_make_dynobj_section(dynobj, ".relr.dyn", ro, 2, SHT_RELR))
    return false;
  if (!ctx->build_shared && !kest_section_by_name(dynobj, ".rel.bss") &&
      !elf_make_dynobj_section(dynobj, ".rel.bss", ro, 2, SHT_REL))
    return false;
  return true;
}

bool elf_create_dynamic_sections(kest *input, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) {
    kest_set_error(KERR_WRONG_FORMAT);
    return false;
  }
  if (htab->dynamic_sections_created) return true;
  kest *dynobj = choose_dynobj(htab, ctx, input);
  if (!dynobj) {
    kest_set_error(KERR_INVALID_OPERATION);
    return false;
  }
  htab->dynobj = dynobj;
  if (!htab->dynstr) htab->dynstr = strtab_create();
  if (!htab->dynstr) return false;

  const uint32_t ro = ELF_DYNOBJ_SECTION_FLAGS | SF_READONLY;
  if (ctx->build_executable && !kest_section_by_name(dynobj, ".interp") &&
      !elf_make_dynobj_section(dynobj, ".interp", ro, 0, SHT_PROGBITS))
    return false;
  if (!elf_make_dynobj_section(dynobj, ".kiv.version_d", ro, 2, SHT_GNU_verdef) ||
      !elf_make_dynobj_section(dynobj, ".kiv.version", ro, 1, SHT_GNU_versym) ||
      !elf_make_dynobj_section(dynobj, ".kiv.version_r", ro, 2, SHT_GNU_verneed) ||
      !elf_make_dynobj_section(dynobj, ".dynsym", ro, 2, SHT_DYNSYM) ||
      !elf_make_dynobj_section(dynobj, ".dynstr", ro, 0, SHT_STRTAB))
    return false;
  kest_section *dynamic =
      elf_make_dynobj_section(dynobj, ".dynamic", ELF_DYNOBJ_SECTION_FLAGS, 2, SHT_DYNAMIC);
  if (!dynamic || !elf_define_linkage_symbol(dynobj, ctx, dynamic, "_DYNAMIC")) return false;
  if (ctx->want_sysv_hash || !ctx->want_kiv_hash) {
    if (!elf_make_dynobj_section(dynobj, ".hash", ro, 2, SHT_HASH)) return false;
  }
  if (ctx->want_kiv_hash && !elf_make_dynobj_section(dynobj, ".kiv.hash", ro, 2, SHT_KIV_HASH))
    return false;
  // The back end's creation runs with the flag already set, so that the
  // back end, whose slot symbol addition calls, can tell this call from a
  // first one.
  htab->dynamic_sections_created = true;
  const elf_link_backend *backend = htab->backend;
  if (backend && backend->create_dynamic_sections &&
      !backend->create_dynamic_sections(dynobj, ctx)) {
    htab->dynamic_sections_created = false;
    return false;
  }
  return true;
}

void elf_note_text_relocation(link_context *ctx, kest_section *section, const char *symbol) {
  ctx->dt_flags_value |= DF_TEXTREL;
  if (!ctx->text_relocs_are_errors || !ctx->callback_table || !ctx->callback_table->report_error)
    return;
  if (symbol)
    ctx->callback_table->report_error(
        "%X%P: %B: dynamic relocation against `%s' in read-only section `%A'; recompile with "
        "-fPIC or link with -z notext\n",
        section->owner, symbol, section);
  else
    ctx->callback_table->report_error(
        "%X%P: %B: dynamic relocation in read-only section `%A'; recompile with -fPIC or link "
        "with -z notext\n",
        section->owner, section);
}

bool elf_add_dynamic_entry(link_context *ctx, uint32_t tag, uint32_t value) {
  elf_link_table *htab = elf_hash_table(ctx);
  kest_section *dynamic =
      htab && htab->dynobj ? kest_section_by_name(htab->dynobj, ".dynamic") : nullptr;
  if (!dynamic) KEST_INTERNAL_ERROR();
  uint32_t at = dynamic->size;
  uint8_t *contents = grow_contents(htab->dynobj, dynamic, 8);
  if (!contents) return false;
  kest_putl32(tag, contents + at);
  kest_putl32(value, contents + at + 4);
  return true;
}

bool elf_size_dynamic_sections(kest *output, const char *soname, const char *rpath,
                               const char *filter_shlib, const char *audit, const char *depaudit,
                               const char **auxiliary_filters, link_context *ctx,
                               kest_section **interp, version_node *versions) {
  if (interp) *interp = nullptr;
  // Nothing kept from an earlier link (one that ended before its .dynsym
  // was sized) may be taken for this one's.
  seen_dynamic.htab = nullptr;
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return true;
  decide_stack_flags(output, ctx);
  const elf_link_backend *backend = htab->backend;
  // From now on new entries start without GOT or PLT entries.
  htab->init_got_ref = htab->init_got_offset;
  htab->init_plt_ref = htab->init_plt_offset;
  // A header for .eh_frame that describes nothing leaves the output.
  maybe_strip_eh_frame_hdr(output, ctx);

  if (!htab->dynamic_sections_created) {
    if (backend && backend->size_dynamic_sections)
      return backend->size_dynamic_sections(output, ctx);
    return true;
  }
  kest *dynobj = htab->dynobj;
  if (ctx->build_executable && !ctx->no_dynamic_linker) {
    kest_section *section = kest_section_by_name(dynobj, ".interp");
    if (!section) KEST_INTERNAL_ERROR();
    if (interp) *interp = section;
  }

  for (elf_dt_needed *n = htab->dt_needed_list; n; n = n->next)
    if (!elf_add_dynamic_entry(ctx, DT_NEEDED, (uint32_t)n->dynstr_index)) return false;

  auto add_string_entry = [&](uint32_t tag, const char *string) {
    int64_t index = add_string(htab, string);
    return index >= 0 && elf_add_dynamic_entry(ctx, tag, (uint32_t)index);
  };
  if (soname && !add_string_entry(DT_SONAME, soname)) return false;
  if (ctx->bind_locally) {
    if (!elf_add_dynamic_entry(ctx, DT_SYMBOLIC, 0)) return false;
    ctx->dt_flags_value |= DF_SYMBOLIC;
  }
  if (rpath) {
    if (!add_string_entry(DT_RPATH, rpath)) return false;
    if (ctx->use_new_dtags && !add_string_entry(DT_RUNPATH, rpath)) return false;
  }
  if (filter_shlib && !add_string_entry(0x7fffffff, filter_shlib)) return false;
  for (const char **p = auxiliary_filters; p && *p; p++)
    if (!add_string_entry(0x7ffffffd, *p)) return false;
  if (audit && !add_string_entry(0x6ffffefc, audit)) return false;
  if (depaudit && !add_string_entry(0x6ffffefb, depaudit)) return false;

  if (ctx->export_all_dynamic || (ctx->build_executable && ctx->dynamic_list_in_use)) {
    export_state state{ctx, versions, true};
    link_hash_traverse(&htab->root, export_entry, &state);
    if (!state.ok) return false;
  }

  version_index_bias = ctx->make_default_symver ? 1 : 0;
  mark_versioned_patterns(htab, versions);
  {
    versioning_state state{ctx, output, &versions, true};
    link_hash_traverse(&htab->root, assign_version, &state);
    if (!state.ok) return false;
  }
  if (!ctx->permit_undefined_version && !check_undefined_versions(versions)) return false;

  if (defined_or_referenced(ctx, ctx->init_symbol_name) && !elf_add_dynamic_entry(ctx, DT_INIT, 0))
    return false;
  if (defined_or_referenced(ctx, ctx->fini_symbol_name) && !elf_add_dynamic_entry(ctx, DT_FINI, 0))
    return false;
  array_sections arrays = find_array_sections(ctx);
  if (arrays.preinit) {
    if (!ctx->build_executable) {
      kest_get_error_handler()("%B: .preinit_array section is not allowed in DSO", output);
      kest_set_error(KERR_NONREPRESENTABLE);
      return false;
    }
    if (!elf_add_dynamic_entry(ctx, DT_PREINIT_ARRAY, 0) ||
        !elf_add_dynamic_entry(ctx, DT_PREINIT_ARRAYSZ, 0))
      return false;
  }
  if (arrays.init && (!elf_add_dynamic_entry(ctx, DT_INIT_ARRAY, 0) ||
                      !elf_add_dynamic_entry(ctx, DT_INIT_ARRAYSZ, 0)))
    return false;
  if (arrays.fini && (!elf_add_dynamic_entry(ctx, DT_FINI_ARRAY, 0) ||
                      !elf_add_dynamic_entry(ctx, DT_FINI_ARRAYSZ, 0)))
    return false;
  if (kest_section_by_name(dynobj, ".hash") && !elf_add_dynamic_entry(ctx, DT_HASH, 0))
    return false;
  if (kest_section_by_name(dynobj, ".kiv.hash") && !elf_add_dynamic_entry(ctx, 0x6ffffef5, 0))
    return false;
  if (!elf_add_dynamic_entry(ctx, DT_STRTAB, 0) || !elf_add_dynamic_entry(ctx, DT_SYMTAB, 0) ||
      !elf_add_dynamic_entry(ctx, DT_STRSZ, 0) || !elf_add_dynamic_entry(ctx, DT_SYMENT, 16))
    return false;

  if (backend && backend->size_dynamic_sections && !backend->size_dynamic_sections(output, ctx))
    return false;

  uint32_t flags = ctx->dt_flags_value;
  if (!ctx->use_new_dtags) {
    if (flags & DF_STATIC_TLS) {
      if (!elf_add_dynamic_entry(ctx, DT_FLAGS, flags)) return false;
    } else if ((flags & DF_BIND_NOW) && !elf_add_dynamic_entry(ctx, DT_BIND_NOW, 0)) {
      return false;
    }
  } else if (flags && !elf_add_dynamic_entry(ctx, DT_FLAGS, flags)) {
    return false;
  }
  uint32_t flags_1 = ctx->dt_flags_1_value;
  if (ctx->build_executable) flags_1 &= ~(uint32_t)(DF_1_NODELETE | DF_1_INITFIRST | DF_1_NOOPEN);
  // The loader and `file` tell a position-independent executable from a
  // shared library by this bit (dlopen refuses the former).
  if (ctx->build_pie) flags_1 |= DF_1_PIE;
  if (flags_1 && !elf_add_dynamic_entry(ctx, DT_FLAGS_1, flags_1)) return false;

  kest_section *verdef = kest_section_by_name(dynobj, ".kiv.version_d");
  if (!verdef) KEST_INTERNAL_ERROR();
  int64_t definitions = build_version_definitions(output, ctx, htab, soname, versions, verdef);
  if (definitions < 0) return false;
  if (definitions == 0) {
    verdef->flags |= SF_EXCLUDE;
  } else {
    if (!elf_add_dynamic_entry(ctx, DT_VERDEF, 0) ||
        !elf_add_dynamic_entry(ctx, DT_VERDEFNUM, (uint32_t)definitions))
      return false;
    if (elf_output_data *od = elf_output_of(output)) od->verdef_count = (uint32_t)definitions;
  }
  kest_section *verneed = kest_section_by_name(dynobj, ".kiv.version_r");
  if (!verneed) KEST_INTERNAL_ERROR();
  int64_t needs = build_version_needs(ctx, htab, verneed, (uint32_t)definitions);
  if (needs < 0) return false;
  if (needs == 0) {
    verneed->flags |= SF_EXCLUDE;
  } else {
    if (!elf_add_dynamic_entry(ctx, DT_VERNEED, 0) ||
        !elf_add_dynamic_entry(ctx, DT_VERNEEDNUM, (uint32_t)needs))
      return false;
    if (elf_output_data *od = elf_output_of(output)) od->verneed_count = (uint32_t)needs;
  }
  kest_section *versym = kest_section_by_name(dynobj, ".kiv.version");
  if (versym && needs == 0 && definitions == 0) versym->flags |= SF_EXCLUDE;
  return true;
}

uint32_t elf_renumber_dynamic_symbols(kest *, link_context *ctx, uint32_t *section_syms) {
  if (section_syms) *section_syms = 0;
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab) return 0;
  // The i386 back end puts no section symbols into .dynsym. The null
  // symbol stays even when nothing else is dynamic (a static PIE): the hash
  // tables count it, and readers expect a .dynsym to hold it.
  numbering n{1, true};
  link_hash_traverse(&htab->root, number_entry, &n);
  n.locals_pass = false;
  link_hash_traverse(&htab->root, number_entry, &n);
  htab->dynsym_count = n.next;
  return htab->dynsym_count;
}

bool kest_elf_size_dynsym_hash_dynstr(kest *, link_context *ctx) {
  elf_link_table *htab = elf_hash_table(ctx);
  if (!htab || !htab->dynamic_sections_created) return true;
  kest *dynobj = htab->dynobj;
  // One walk of the table finds the dynamic symbols; every step below goes
  // over them in the table's order.
  std::vector<elf_link_entry *> entries;
  if (seen_dynamic.htab == htab && seen_dynamic.table_count == htab->root.table.count &&
      seen_dynamic.dynsym_count == htab->dynsym_count) {
    entries.swap(seen_dynamic.entries);
  } else {
    // Room for every entry at once: the untouched tail costs nothing,
    // while growing would copy the vector over and over.
    entries.reserve(htab->root.table.count);
    link_hash_traverse(&htab->root, collect_dynamic_entry, &entries);
  }
  seen_dynamic.htab = nullptr;
  std::vector<elf_link_entry *>().swap(seen_dynamic.entries);
  uint32_t count = number_dynamic_entries(entries);
  htab->dynsym_count = count;

  kest_section *versym = kest_section_by_name(dynobj, ".kiv.version");
  if (versym && !(versym->flags & SF_EXCLUDE)) {
    versym->size = 0;
    versym->contents = nullptr;
    if (!count) {
      versym->flags |= SF_EXCLUDE;
    } else if (!grow_contents(dynobj, versym, count * 2) ||
               !elf_add_dynamic_entry(ctx, DT_VERSYM, 0)) {
      return false;
    }
  }

  kest_section *dynsym = kest_section_by_name(dynobj, ".dynsym");
  if (!dynsym) KEST_INTERNAL_ERROR();
  dynsym->size = 0;
  dynsym->contents = nullptr;
  if (count && !grow_contents(dynobj, dynsym, count * 16)) return false;
  htab->bucket_count = 0;

  if (kest_section *hash = kest_section_by_name(dynobj, ".hash")) {
    std::vector<uint32_t> hashes;
    if (ctx->optimize_output && !entries.empty()) hashes.resize(entries.size());
    uint32_t *recorded = hashes.empty() ? nullptr : hashes.data();
    // Each name is hashed on its own, so the pool shares the work.
    parallel_for((uint32_t)entries.size(), 4096, [&entries, recorded](uint32_t i) {
      elf_link_entry *h = entries[i];
      h->name_hash = sysv_hash_of(h->root.root.string);
      if (recorded) recorded[i] = h->name_hash;
    });
    uint32_t buckets = elf_choose_bucket_count(recorded, (uint32_t)entries.size(), count, false,
                                               ctx->optimize_output);
    htab->bucket_count = buckets;
    hash->size = 0;
    hash->contents = nullptr;
    uint8_t *p = grow_contents(dynobj, hash, (2 + buckets + count) * 4);
    if (!p) return false;
    kest_putl32(buckets, p);
    kest_putl32(count, p + 4);
  }

  if (kest_section *kiv = kest_section_by_name(dynobj, ".kiv.hash"))
    if (!build_kiv_hash(htab, kiv, count, ctx->optimize_output, entries)) return false;

  // The string table is final: references become offsets.
  elf_strtab *dynstr = htab->dynstr;
  strtab_finalize(dynstr);
  kest_section *dynamic = kest_section_by_name(dynobj, ".dynamic");
  if (!dynamic) KEST_INTERNAL_ERROR();
  for (uint32_t at = 0; at + 8 <= dynamic->size; at += 8) {
    uint8_t *p = dynamic->contents + at;
    uint32_t tag = kest_getl32(p);
    if (is_string_tag(tag))
      kest_putl32(strtab_offset(dynstr, (int64_t)kest_getl32(p + 4)), p + 4);
    else if (tag == DT_STRSZ)
      kest_putl32(strtab_size(dynstr), p + 4);
  }
  for (elf_link_entry *h : entries)
    h->dynstr_offset = strtab_offset(dynstr, h->dynstr_offset);
  finalize_version_needs(dynstr, kest_section_by_name(dynobj, ".kiv.version_r"));
  finalize_version_definitions(dynstr, kest_section_by_name(dynobj, ".kiv.version_d"));
  kest_section *strings = kest_section_by_name(dynobj, ".dynstr");
  if (!strings) KEST_INTERNAL_ERROR();
  strings->size = 0;
  strings->contents = nullptr;
  if (!grow_contents(dynobj, strings, strtab_size(dynstr))) return false;

  for (uint32_t i = 0; i <= ctx->reserved_dynamic_tags; i++)
    if (!elf_add_dynamic_entry(ctx, DT_NULL, 0)) return false;
  return true;
}

kest_section *elf_make_dynobj_section(kest *dynobj, const char *name, uint32_t flags,
                                      uint32_t align_power, uint32_t type) {
  kest_section *s = kest_make_section_anyway_with_flags(dynobj, name, flags);
  if (!s) return nullptr;
  s->align_power = align_power;
  if (elf_section_data *esd = elf_section_data_of(s)) esd->this_hdr.sh_type = type;
  return s;
}

bool kest_elf_version_script_hides(version_node *versions, const char *name) {
  bool local = false;
  return versions && find_version_for_symbol(versions, name, &local, false) && local;
}
