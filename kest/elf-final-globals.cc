// The final link's walks over the global symbol table that the thread pool
// can share: moving globals defined in merged sections to their merged
// place, and sorting the globals into the forced-local pass and the rest.
//
// The bucket array is cut into fixed ranges that workers walk on their
// own; what a range finds is kept by range and used in range order, which
// is the table's order.  Whatever has an effect beyond its own entry (a
// report, a symbol written to .symtab) is done afterwards on the calling
// thread, in that order, so that the output and the messages are those of
// a single walk.
#include <vector>

#include "kest/elf-final.h"
#include "kest/merge.h"
#include "support/threads.h"

namespace {

// Tables with fewer entries are walked on one thread.
constexpr uint32_t parallel_minimum = 8192;
// Ranges of buckets, fixed so that nothing depends on the thread count.
constexpr uint32_t bucket_ranges = 64;
// How many buckets ahead a walk fetches entries.  Most buckets hold one
// entry or none and each visit is short, so the fetch is issued well
// ahead of the use for it to arrive in time.
constexpr uint32_t lookahead = 32;

bool walk_in_parallel(const kest_hash_table *t) {
  return threads_count() > 1 && t->count >= parallel_minimum;
}

uint32_t range_start(const kest_hash_table *t, uint32_t range) {
  return uint32_t(uint64_t(t->size) * range / bucket_ranges);
}

// Calls each(entry) for every entry of buckets [begin, end) in order.
template <class F>
void walk_buckets(const kest_hash_table *t, uint32_t begin, uint32_t end, F &&each) {
  for (uint32_t i = begin; i < end; i++) {
    if (i + lookahead < end)
      if (const char *ahead = reinterpret_cast<const char *>(t->buckets[i + lookahead])) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
      }
    for (kest_hash_entry *e = t->buckets[i]; e; e = e->chain)
      each(reinterpret_cast<link_hash_entry *>(e));
  }
}

bool defined_in_merged_section(const link_hash_entry *entry) {
  return (entry->type == LH_DEFINED || entry->type == LH_DEFWEAK) && entry->def_section &&
         entry->def_section->info_kind == SEC_INFO_MERGE;
}

// Moves a global symbol defined in a merged section to its entry's place
// in the merged output.
void map_merged(link_hash_entry *entry, kest *output) {
  kest_section *section = entry->def_section;
  entry->def_value = elf_merged_value(output, &section, entry->def_value);
  entry->def_section = section;
}

// The forced-local pass, which also lists the entries it leaves to the
// second pass, in the table's order.
struct local_pass {
  elf_outext_info *info;
  std::vector<link_hash_entry *> *rest;
};

// Whether the second pass, not the forced-local one, writes the entry.
bool for_second_pass(link_hash_entry *entry) {
  elf_link_entry *h = elf_entry(entry);
  if (h->root.type == LH_WARNING) h = elf_entry(h->root.link);
  return h->root.type != LH_NEW && !h->made_local;
}

bool output_local_extsym(link_hash_entry *entry, void *data) {
  auto *pass = static_cast<local_pass *>(data);
  if (for_second_pass(entry)) {
    pass->rest->push_back(entry);
    return true;
  }
  return elf_link_output_extsym(entry, pass->info);
}

// What the walk of one range found: the entries for the second pass, and
// those of the forced-local pass with how many of the former came first.
struct sorted_range {
  std::vector<link_hash_entry *> rest;
  std::vector<std::pair<size_t, link_hash_entry *>> local;
};

// The single walk's remainder after `entry`, for when the forced-local
// pass added entries to the table (nothing in it does today): the table
// did not grow meanwhile, so the walk takes up where it stood.
bool continue_walk_after(kest_hash_table *t, link_hash_entry *entry, local_pass *pass) {
  uint32_t bucket = entry->root.hash % t->size;
  for (kest_hash_entry *e = entry->root.chain; e; e = e->chain)
    if (!output_local_extsym(reinterpret_cast<link_hash_entry *>(e), pass)) return false;
  walk_buckets(t, bucket + 1, t->size, [&](link_hash_entry *e) {
    if (!pass->info->failed) output_local_extsym(e, pass);
  });
  return !pass->info->failed;
}

} // namespace

void elf_map_merged_symbols(final_link_state *state) {
  elf_link_table *table = elf_hash_table(state->ctx);
  kest_hash_table *t = &table->root.table;
  kest *output = state->output;
  if (!walk_in_parallel(t)) {
    t->frozen = 1;
    walk_buckets(t, 0, t->size, [&](link_hash_entry *e) {
      if (defined_in_merged_section(e)) map_merged(e, output);
    });
    t->frozen = 0;
    return;
  }
  // A value past its section's end is reported by the merge step: such
  // an entry waits for its turn on this thread.
  std::vector<link_hash_entry *> later[bucket_ranges];
  t->frozen = 1;
  parallel_for(bucket_ranges, 1, [&](uint32_t r) {
    walk_buckets(t, range_start(t, r), range_start(t, r + 1), [&](link_hash_entry *e) {
      if (!defined_in_merged_section(e)) return;
      if (e->def_value <= e->def_section->raw_size)
        map_merged(e, output);
      else
        later[r].push_back(e);
    });
  });
  t->frozen = 0;
  for (const std::vector<link_hash_entry *> &list : later)
    for (link_hash_entry *e : list)
      map_merged(e, output);
}

bool elf_output_local_globals(final_link_state *state, elf_outext_info *info,
                              std::vector<link_hash_entry *> *rest) {
  elf_link_table *table = elf_hash_table(state->ctx);
  kest_hash_table *t = &table->root.table;
  local_pass pass{info, rest};
  if (!walk_in_parallel(t)) {
    // The walk of link_hash_traverse, stopping at the first failure.
    t->frozen = 1;
    walk_buckets(t, 0, t->size, [&](link_hash_entry *e) {
      if (!info->failed) output_local_extsym(e, &pass);
    });
    t->frozen = 0;
    return !info->failed;
  }
  // Which pass takes an entry depends on the entry alone, and writing a
  // forced-local symbol changes no other entry's: the entries are sorted
  // on the pool, then the forced-local ones written in order.
  std::vector<sorted_range> ranges(bucket_ranges);
  t->frozen = 1;
  parallel_for(bucket_ranges, 1, [&](uint32_t r) {
    sorted_range &found = ranges[r];
    walk_buckets(t, range_start(t, r), range_start(t, r + 1), [&](link_hash_entry *e) {
      if (for_second_pass(e))
        found.rest.push_back(e);
      else
        found.local.emplace_back(found.rest.size(), e);
    });
  });
  uint32_t entries = t->count;
  bool ok = true;
  for (const sorted_range &found : ranges) {
    size_t listed = 0;
    for (const auto &[before, entry] : found.local) {
      rest->insert(rest->end(), found.rest.begin() + listed, found.rest.begin() + before);
      listed = before;
      ok = elf_link_output_extsym(entry, info);
      if (ok && t->count != entries) ok = continue_walk_after(t, entry, &pass);
      if (!ok || t->count != entries) break;
    }
    if (!ok || t->count != entries) break;
    rest->insert(rest->end(), found.rest.begin() + listed, found.rest.end());
  }
  t->frozen = 0;
  return ok && !info->failed;
}
