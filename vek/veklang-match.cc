// The section match index: the trie of the wild statements' section
// patterns, the classification of every input section against it, and the
// check that the classification still describes the file chain.

#include "vek/veklang-match.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kest/kest.h"
#include "vek/veklang.h"

namespace {

constexpr uint32_t no_pattern = UINT32_MAX;
constexpr uint32_t no_node = 0; // the root is never anyone's child

// A pattern hanging at a trie node: a literal name that ends there, or a
// wildcard pattern whose literal part ends there.  `check` when reaching
// the node does not settle the match (more than one trailing `*`).
struct pattern_ref {
  uint32_t wild;
  uint32_t slot;
  const char *pattern;
  bool check;
};

struct trie_node {
  uint32_t first_child = no_node;
  uint32_t next_sibling = no_node;
  uint32_t wide = UINT32_MAX; // index in `wide_tables` once the node has many children
  uint32_t child_count = 0;
  unsigned char ch = 0;
  std::vector<pattern_ref> prefixed; // names beginning with the node's path
  std::vector<pattern_ref> exact;    // names equal to the node's path
};

// A node with more children than this gets a table indexed by character.
constexpr uint32_t wide_limit = 6;

struct file_state {
  input_statement *file;
  kest *handle;
  uint32_t serial;
  const kest_section *first;
  const kest_section *last;
  uint32_t count;
};

struct indexed_wild {
  std::vector<section_pattern *> patterns;
  std::vector<section_match> matches;
};

struct match_index {
  bool built = false;
  bool usable = false; // false: an archive in the chain, the walkers do it
  uint32_t generation = 0;
  input_statement *chain_head = nullptr;
  input_statement **chain_tail = nullptr;
  std::vector<file_state> files;
  std::vector<indexed_wild> wilds;
  std::vector<trie_node> trie;
  std::vector<std::vector<uint32_t>> wide_tables;
};

match_index the_index;
uint32_t last_generation = 0;
bool index_enabled = true;
int settled_depth = 0;
bool checked_while_settled = false;

bool has_wildcard(const char *pattern) {
  return std::strpbrk(pattern, "*?[") != nullptr;
}

uint32_t find_child(const match_index &ix, uint32_t node, unsigned char c) {
  const trie_node &n = ix.trie[node];
  if (n.wide != UINT32_MAX) return ix.wide_tables[n.wide][c];
  for (uint32_t child = n.first_child; child != no_node; child = ix.trie[child].next_sibling)
    if (ix.trie[child].ch == c) return child;
  return no_node;
}

uint32_t add_child(match_index &ix, uint32_t node, unsigned char c) {
  uint32_t child = uint32_t(ix.trie.size());
  ix.trie.emplace_back();
  ix.trie[child].ch = c;
  trie_node &n = ix.trie[node];
  ix.trie[child].next_sibling = n.first_child;
  n.first_child = child;
  if (n.wide != UINT32_MAX) {
    ix.wide_tables[n.wide][c] = child;
  } else if (++n.child_count > wide_limit) {
    n.wide = uint32_t(ix.wide_tables.size());
    std::vector<uint32_t> table(256, no_node);
    for (uint32_t k = n.first_child; k != no_node; k = ix.trie[k].next_sibling)
      table[ix.trie[k].ch] = k;
    ix.wide_tables.push_back(std::move(table));
  }
  return child;
}

uint32_t node_for(match_index &ix, const char *text, size_t length) {
  uint32_t node = 0;
  for (size_t k = 0; k < length; ++k) {
    auto c = static_cast<unsigned char>(text[k]);
    uint32_t child = find_child(ix, node, c);
    node = child != no_node ? child : add_child(ix, node, c);
  }
  return node;
}

// Hangs the statement's patterns in the trie.  False for a statement the
// index leaves to the walkers: an escaped character reads differently in
// the walkers' fast and general matching.
bool add_patterns(match_index &ix, wild_statement *wild, uint32_t id) {
  for (section_pattern *p = wild->patterns; p; p = p->next)
    if (p->name && std::strchr(p->name, '\\')) return false;
  indexed_wild entry;
  if (!wild->patterns) ix.trie[0].prefixed.push_back({id, no_pattern, nullptr, false});
  uint32_t slot = 0;
  for (section_pattern *p = wild->patterns; p; p = p->next, ++slot) {
    entry.patterns.push_back(p);
    if (!p->name) {
      ix.trie[0].prefixed.push_back({id, slot, nullptr, false});
    } else if (!has_wildcard(p->name)) {
      ix.trie[node_for(ix, p->name, std::strlen(p->name))].exact.push_back(
          {id, slot, p->name, false});
    } else {
      size_t prefix = std::strcspn(p->name, "*?[");
      bool settled = p->name[prefix] == '*' && p->name[prefix + 1] == '\0';
      ix.trie[node_for(ix, p->name, prefix)].prefixed.push_back({id, slot, p->name, !settled});
    }
  }
  ix.wilds.push_back(std::move(entry));
  return true;
}

struct collect_state {
  match_index *ix;
  uint32_t next_id;
};

void collect_wild(statement *s, void *data) {
  if (s->kind != STMT_WILD) return;
  auto *state = static_cast<collect_state *>(data);
  auto *wild = stmt_as<wild_statement>(s);
  // A literal file name is one file: the walkers find it directly.
  if (wild->file_name && !std::strpbrk(wild->file_name, "*?[:")) return;
  if (!add_patterns(*state->ix, wild, state->next_id)) return;
  wild->match_generation = state->ix->generation;
  wild->match_id = state->next_id++;
}

struct hit {
  uint32_t wild;
  uint32_t slot;
};

void take(const std::vector<pattern_ref> &refs, const char *name, std::vector<hit> &hits) {
  for (const pattern_ref &r : refs)
    if (!r.check || wildcard_match(r.pattern, name)) hits.push_back({r.wild, r.slot});
}

void classify(match_index &ix, kest_section *section, uint32_t file, std::vector<hit> &hits) {
  hits.clear();
  const char *name = section->name;
  uint32_t node = 0;
  take(ix.trie[0].prefixed, name, hits);
  const char *p = name;
  for (; *p; ++p) {
    node = find_child(ix, node, static_cast<unsigned char>(*p));
    if (node == no_node) break;
    take(ix.trie[node].prefixed, name, hits);
  }
  if (!*p) take(ix.trie[node].exact, name, hits);
  if (hits.size() > 1)
    std::sort(hits.begin(), hits.end(), [](const hit &a, const hit &b) {
      return a.wild != b.wild ? a.wild < b.wild : a.slot < b.slot;
    });
  for (const hit &h : hits)
    ix.wilds[h.wild].matches.push_back({section, file, h.slot});
}

bool chain_unchanged(const match_index &ix) {
  if (ix.chain_head != file_chain.head || ix.chain_tail != file_chain.tail) return false;
  const file_state *state = ix.files.data();
  const file_state *end = state + ix.files.size();
  for (input_statement *f = file_chain.head; f; f = f->next, ++state) {
    if (state == end || state->file != f || state->handle != f->handle) return false;
    const kest *h = f->handle;
    if (h && (h->serial != state->serial || h->sections != state->first ||
              h->last_section != state->last || h->section_count != state->count))
      return false;
  }
  return state == end;
}

void build(match_index &ix) {
  ix = match_index{};
  ix.built = true;
  ix.generation = ++last_generation;
  ix.chain_head = file_chain.head;
  ix.chain_tail = file_chain.tail;
  ix.usable = true;
  for (input_statement *f = file_chain.head; f; f = f->next) {
    kest *h = f->handle;
    if (h && h->format == FORMAT_ARCHIVE) ix.usable = false;
    ix.files.push_back(
        h ? file_state{f, h, h->serial, h->sections, h->last_section, h->section_count}
          : file_state{f, nullptr, 0, nullptr, nullptr, 0});
  }
  if (!ix.usable) return;
  ix.trie.emplace_back();
  collect_state state{&ix, 0};
  lang_for_each_statement(collect_wild, &state);
  std::vector<hit> hits;
  for (uint32_t k = 0; k < ix.files.size(); ++k) {
    const file_state &file = ix.files[k];
    if (!file.handle || file.file->symbols_only) continue;
    for (kest_section *s = file.handle->sections; s; s = s->next)
      classify(ix, s, k, hits);
  }
}

} // namespace

bool is_star_only(const char *pattern) {
  for (const char *p = pattern; *p; ++p)
    if (*p == '?' || *p == '[' || *p == '\\' || static_cast<unsigned char>(*p) >= 0x80)
      return false;
  return true;
}

// On a mismatch the last star takes one more character and matching
// resumes behind it.
bool star_match(const char *pattern, const char *name) {
  const char *after_star = nullptr;
  const char *resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      after_star = ++pattern;
      resume = name;
    } else if (*pattern == *name) {
      ++pattern;
      ++name;
    } else if (after_star) {
      pattern = after_star;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*')
    ++pattern;
  return *pattern == '\0';
}

bool wildcard_match(const char *pattern, const char *name) {
  return is_star_only(pattern) ? star_match(pattern, name) : fnmatch(pattern, name, 0) == 0;
}

bool indexed_matches(wild_statement *wild, section_match_range *range) {
  if (!index_enabled) return false;
  bool current = the_index.built &&
                 ((settled_depth > 0 && checked_while_settled) || chain_unchanged(the_index));
  if (!current) build(the_index);
  if (settled_depth > 0) checked_while_settled = true;
  if (!the_index.usable || wild->match_generation != the_index.generation) return false;
  const std::vector<section_match> &matches = the_index.wilds[wild->match_id].matches;
  range->begin = matches.data();
  range->end = matches.data() + matches.size();
  return true;
}

input_statement *matched_file(uint32_t file) {
  return the_index.files[file].file;
}

section_pattern *matched_pattern(const wild_statement *wild, uint32_t slot) {
  return slot == no_pattern ? nullptr : the_index.wilds[wild->match_id].patterns[slot];
}

settled_inputs::settled_inputs() {
  ++settled_depth;
}

settled_inputs::~settled_inputs() {
  if (--settled_depth == 0) checked_while_settled = false;
}

void forget_section_match_index() {
  the_index = match_index{};
  checked_while_settled = false;
}

void use_section_match_index(bool on) {
  index_enabled = on;
  forget_section_match_index();
}
