// Version scripts and dynamic lists.
//
// The grammar prepends each pattern it reads, so every list arrives in
// reverse source order; nothing here reorders it except the split into
// exact names and wildcards when a head is finished.

#include "vek/vekver.h"

#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <strings.h>

#include "kest/kest.h"
#include "support/alloc.h"
#include "support/arena.h"
#include "support/demangle.h"
#include "support/hashtab.h"
#include "vek/vekemul.h"
#include "vek/vekmain.h"
#include "vek/vekmsg.h"

// Turns the patterns read by the grammar into version nodes and a dynamic list, and answers which
// pattern a symbol name falls under. Patterns are first chained newest first; finishing a head
// then splits the chain into exact names, indexed by a hash table, followed by wildcards.
// Registering a node finishes both of its heads, compares them with earlier nodes and appends the
// node to the version list. The dynamic list's head is left unfinished until finish_pattern_head
// is called on it, which must happen before matching. The version list, its counter, the arena and
// link_info.dynamic_list_tree are shared state that lasts until the reset.
version_node *version_list;
uint32_t named_version_count;

// Patterns, their texts, nodes, dependencies and the dynamic list record all
// live until reset_version_state. Keeping them in one arena also covers the
// records a fatal syntax error leaves half-built.
static block_arena *version_arena;

// The arena is created on first use, so the first call after a reset starts a new one. Callers
// rely on the zeroed block: a new head has no table, and a new dependency has a null node.
static void *version_alloc(size_t size) {
  if (!version_arena) version_arena = arena_create();
  void *block = version_arena ? arena_zalloc(version_arena, size) : nullptr;
  if (!block) out_of_memory(size);
  return block;
}

// Unsigned arithmetic wraps: "ab" gives 97 - 113 = -16, then -16 * 67 + 98 - 113 = -1087, stored
// as 4294966209. Reading through unsigned char keeps bytes above 127 from turning negative.
static uint32_t version_text_hash(const void *pattern) {
  uint32_t h = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(
           static_cast<const version_pattern *>(pattern)->text);
       *p; ++p)
    h = h * 67 + *p - 113;
  return h;
}

// The language is left out on purpose: patterns with the same text share one slot, and
// run_find_language tells them apart afterwards.
static bool version_text_equal(const void *entry, const void *key) {
  return strcmp(static_cast<const version_pattern *>(entry)->text,
                static_cast<const version_pattern *>(key)->text) == 0;
}

// The slot of the run of patterns whose text is `text`: either the slot
// holding its first pattern or the empty slot where it would go.
static version_pattern **exact_table_slot(prime_table *table, const char *text, bool insert) {
  // A throwaway key is enough because the hash and equality functions read nothing but the text.
  version_pattern key{};
  key.text = text;
  return reinterpret_cast<version_pattern **>(
      prime_table_find_slot(table, &key, version_text_hash(&key), insert));
}

static version_pattern *exact_table_find(prime_table *table, const char *text) {
  version_pattern **slot = exact_table_slot(table, text, false);
  return slot ? *slot : nullptr;
}

// The pattern of `language` in the run that starts at `first`, or null.
static version_pattern *run_find_language(version_pattern *first, unsigned language) {
  // Stops at the first different text, so it depends on finish_pattern_head keeping equal texts
  // adjacent. A null `first` ends the loop before its text is read.
  for (version_pattern *p = first; p && strcmp(p->text, first->text) == 0; p = p->next)
    if (p->language == language) return p;
  return nullptr;
}

static char *copy_text(const char *text, size_t length) {
  char *copy = static_cast<char *>(version_alloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Prepends one pattern to `list` and returns the new head as the emulation hook hands it back.
// Unquoted text is classified here: foo\*bar becomes the exact name foo*bar, while foo* stays a
// wildcard. Quoted text is exact whatever characters it holds.
version_pattern *new_version_pattern(version_pattern *list, const char *text, const char *language,
                                     bool quoted) {
  auto *pattern = static_cast<version_pattern *>(version_alloc(sizeof(version_pattern)));
  pattern->next = list;
  pattern->is_exact = 1;

  size_t length = strlen(text);
  if (quoted) {
    pattern->text = copy_text(text, length);
  } else {
    // Unescape while looking for wildcard characters; a wildcard pattern
    // keeps its backslashes because the shell-pattern matcher reads them.
    char *unescaped = copy_text(text, length);
    char *out = unescaped;
    bool had_backslash = false;
    for (const char *p = text; *p; ++p) {
      // The character after a backslash is copied without being tested as a wildcard. A lone
      // backslash at the end fails the p[1] test and is copied as an ordinary character, so the
      // scan never steps over the terminator.
      if (*p == '\\' && p[1]) {
        had_backslash = true;
        *out++ = *++p;
        continue;
      }
      if (*p == '*' || *p == '?' || *p == '[') {
        pattern->is_exact = 0;
        break;
      }
      *out++ = *p;
    }
    *out = '\0';
    // The unescaped buffer may be cut short at a wildcard, so it is used just for exact names that
    // had a backslash. Otherwise the text is taken unchanged.
    if (!pattern->is_exact || !had_backslash) {
      pattern->text = copy_text(text, length);
    } else {
      pattern->text = unescaped;
    }
  }

  if (!language || strcasecmp(language, "C") == 0) {
    pattern->language = LANG_C;
  } else if (strcasecmp(language, "C++") == 0) {
    pattern->language = LANG_CXX;
  } else if (strcasecmp(language, "Java") == 0) {
    pattern->language = LANG_JAVA;
  } else {
    // After the report the pattern still gets a valid language bit, so later mask tests and
    // lookups work on it.
    report_error(vek_text("%X%P: unknown language `%s' in version information\n"), language);
    pattern->language = LANG_C;
  }
  return emul_version_pattern(pattern);
}

// The exact table is the only part of a head outside the arena.
static void free_pattern_head(pattern_head *head) {
  if (head->exact_table) prime_table_delete(head->exact_table);
  *head = pattern_head{};
}

// The heads hold bare lists at this point; their tables, masks and wildcard pointers are filled in
// by register_version_node.
version_node *new_version_node(version_pattern *globals, version_pattern *locals) {
  auto *node = static_cast<version_node *>(version_alloc(sizeof(version_node)));
  node->globals.list = globals;
  node->locals.list = locals;
  node->dynstr_index = -1;
  node->match = match_version_pattern;
  return node;
}

// Splits the list and groups equal exact names: foo (C), a*, bar (C), foo (C++) becomes foo (C),
// foo (C++), bar, a*. Call it once per complete list, since each call with exact names builds a
// new table.
void finish_pattern_head(pattern_head *head) {
  uint32_t exact_count = 0;
  head->language_mask = 0;
  for (version_pattern *p = head->list; p; p = p->next) {
    exact_count += p->is_exact;
    head->language_mask |= p->language;
  }
  // With no exact name the list is already in final order, and the null table tells the matching
  // and duplicate checks to skip exact lookups.
  if (exact_count == 0) {
    head->wildcards = head->list;
    return;
  }

  // No callback for deleting entries is given because the patterns belong to the arena; deleting
  // the table must leave them alone.
  head->exact_table = prime_table_create(2 * exact_count, version_text_hash, version_text_equal,
                                         nullptr, calloc_or_die, free);
  version_pattern *exact_first = nullptr, **exact_tail = &exact_first;
  version_pattern *wild_first = nullptr, **wild_tail = &wild_first;
  version_pattern *next;
  for (version_pattern *p = head->list; p; p = next) {
    // Saved before the link is cleared, because p is about to move into another chain.
    next = p->next;
    p->next = nullptr;
    if (!p->is_exact) {
      *wild_tail = p;
      wild_tail = &p->next;
      continue;
    }
    version_pattern **slot = exact_table_slot(head->exact_table, p->text, true);
    if (!slot) out_of_memory(0);
    if (!*slot) {
      *slot = p;
      *exact_tail = p;
      exact_tail = &p->next;
      continue;
    }
    // Lists arrive newest first, so the one kept is the last written in the source.
    if (run_find_language(*slot, p->language)) {
      // The same name for the same language: keep the first (the dropped
      // one stays in the arena).
      continue;
    }
    version_pattern *last = *slot;
    while (last->next && strcmp(last->next->text, p->text) == 0)
      last = last->next;
    p->next = last->next;
    last->next = p;
    // When the run ended the exact chain, the tail must move past the inserted pattern. Otherwise,
    // with foo (C), foo (C++), bar, linking bar would overwrite foo (C)'s next pointer and lose
    // foo (C++).
    if (exact_tail == &last->next) exact_tail = &p->next;
  }
  *exact_tail = wild_first;
  head->list = exact_first;
  head->wildcards = wild_first;
}

// Reports every pattern of `other` that repeats `pattern` (same text, same
// language): a name cannot be both global in one version and local in
// another.
static void check_duplicate_expression(version_pattern *pattern, pattern_head *other) {
  // Exact names are compared with exact names and wildcards with wildcards, by their text and not
  // by what they match. So foo against foo*, or a* against ab*, is no duplicate.
  if (pattern->is_exact) {
    if (!other->exact_table) return;
    version_pattern *first = exact_table_find(other->exact_table, pattern->text);
    for (version_pattern *p = first; p && strcmp(p->text, pattern->text) == 0; p = p->next)
      if (p->language == pattern->language)
        report_error(vek_text("%X%P: duplicate expression `%s' in version information\n"),
                     pattern->text);
    return;
  }
  for (version_pattern *p = other->wildcards; p; p = p->next)
    if (p->language == pattern->language && strcmp(p->text, pattern->text) == 0)
      report_error(vek_text("%X%P: duplicate expression `%s' in version information\n"),
                   pattern->text);
}

static void report_anonymous_tag() {
  report_error(
      vek_text("%X%P: anonymous version tag cannot be combined with other version tags\n"));
}

void register_version_node(const char *name, version_node *node, version_dependency *dependencies) {
  if (!name) name = "";
  bool anonymous = name[0] == '\0';

  if (!anonymous) {
    // An anonymous node can never share the list, so looking at the first entry is enough.
    if (version_list && version_list->name[0] == '\0') {
      report_anonymous_tag();
      return;
    }
    for (version_node *t = version_list; t; t = t->next)
      if (strcmp(t->name, name) == 0)
        report_error(vek_text("%X%P: duplicate version tag `%s'\n"), name);
  } else if (version_list) {
    report_anonymous_tag();
    return;
  }

  // Both heads must be finished before the comparison below, which reads exact_table and
  // wildcards. Nodes already in the list went through this step when they were registered.
  finish_pattern_head(&node->globals);
  finish_pattern_head(&node->locals);

  // Compares across scopes: a global foo in V1 and a local foo in V2 is reported, but foo being
  // global in both is not.
  for (version_node *t = version_list; t; t = t->next) {
    for (version_pattern *p = node->globals.list; p; p = p->next)
      check_duplicate_expression(p, &t->locals);
    for (version_pattern *p = node->locals.list; p; p = p->next)
      check_duplicate_expression(p, &t->globals);
  }

  node->dependencies = dependencies;
  node->name = copy_text(name, strlen(name));
  node->number = anonymous ? 0 : ++named_version_count;

  // Appending keeps registration order, so numbers rise along the list.
  version_node **tail = &version_list;
  while (*tail)
    tail = &(*tail)->next;
  node->next = nullptr;
  *tail = node;
}

// Searches the nodes registered so far, so a version has to be registered before another can
// depend on it. An unknown name is reported and leaves a dependency whose node is null.
version_dependency *add_version_dependency(version_dependency *list, const char *name) {
  auto *dependency = static_cast<version_dependency *>(version_alloc(sizeof(version_dependency)));
  dependency->next = list;
  for (version_node *t = version_list; t; t = t->next)
    if (strcmp(t->name, name) == 0) {
      dependency->node = t;
      break;
    }
  if (!dependency->node)
    report_error(vek_text("%X%P: unable to find version dependency `%s'\n"), name);
  return dependency;
}

// Despite the name, the new patterns go in front of the existing ones, matching the newest-first
// order of the grammar. An empty list returns early and creates no dynamic list.
void append_dynamic_list(version_pattern *patterns) {
  if (!patterns) return;
  if (link_info.dynamic_list_tree) {
    version_pattern *last = patterns;
    while (last->next)
      last = last->next;
    last->next = link_info.dynamic_list_tree->head.list;
    link_info.dynamic_list_tree->head.list = patterns;
    return;
  }
  // Until finish_pattern_head runs on this head, its table and wildcards are null and matching
  // finds nothing.
  link_info.dynamic_list_tree = static_cast<dynamic_list *>(version_alloc(sizeof(dynamic_list)));
  link_info.dynamic_list_tree->head.list = patterns;
  link_info.dynamic_list_tree->match = match_version_pattern;
}

dynamic_list *current_dynamic_list() {
  return link_info.dynamic_list_tree;
}

static void append_cxx_patterns(const char *first, const char *second) {
  version_pattern *list = new_version_pattern(nullptr, first, "C++", false);
  list = new_version_pattern(list, second, "C++", false);
  append_dynamic_list(list);
}

void add_cxx_new_dynamic_list() {
  append_cxx_patterns("operator new*", "operator delete*");
}

// Two patterns are needed because "typeinfo for*" does not match a name beginning "typeinfo name
// for".
void add_cxx_typeinfo_dynamic_list() {
  append_cxx_patterns("typeinfo name for*", "typeinfo for*");
}

static version_pattern *find_exact(pattern_head *head, const char *name, unsigned language) {
  version_pattern *first = exact_table_find(head->exact_table, name);
  return first ? run_find_language(first, language) : nullptr;
}

// Works as an iterator: pass null first, then the last result, until null comes back. For symbol
// foo and the finished list foo (C), f*, *, successive calls return foo, f*, * and null.
version_pattern *match_version_pattern(pattern_head *head, version_pattern *previous,
                                       const char *symbol_name) {
  // Demangling is skipped when no pattern uses that language. A name that does not demangle is
  // matched in its raw form.
  char *cxx_name =
      (head->language_mask & LANG_CXX) ? demangle_symbol(symbol_name, DEMANGLE_CXX) : nullptr;
  char *java_name =
      (head->language_mask & LANG_JAVA) ? demangle_symbol(symbol_name, DEMANGLE_JAVA) : nullptr;
  const char *cxx_sym = cxx_name ? cxx_name : symbol_name;
  const char *java_sym = java_name ? java_name : symbol_name;
  version_pattern *found = nullptr;

  if (head->exact_table) {
    // Which exact lookups remain after `previous`, in the fixed order
    // C, C++, Java.
    unsigned remaining;
    // The language of `previous` shows how far the exact lookups got. A wildcard `previous` means
    // they are all done.
    if (!previous)
      remaining = LANG_C | LANG_CXX | LANG_JAVA;
    else if (!previous->is_exact)
      remaining = 0;
    else if (previous->language == LANG_C)
      remaining = LANG_CXX | LANG_JAVA;
    else if (previous->language == LANG_CXX)
      remaining = LANG_JAVA;
    else
      remaining = 0;
    remaining &= head->language_mask;
    if (remaining & LANG_C) found = find_exact(head, symbol_name, LANG_C);
    if (!found && (remaining & LANG_CXX)) found = find_exact(head, cxx_sym, LANG_CXX);
    if (!found && (remaining & LANG_JAVA)) found = find_exact(head, java_sym, LANG_JAVA);
  }

  if (!found) {
    // Coming from an exact match, the wildcards start from the beginning; coming from a wildcard,
    // the search resumes just after it.
    version_pattern *p = (!previous || previous->is_exact) ? head->wildcards : previous->next;
    for (; p; p = p->next) {
      if (strcmp(p->text, "*") == 0) {
        found = p;
        break;
      }
      const char *name = p->language == LANG_JAVA  ? java_sym
                         : p->language == LANG_CXX ? cxx_sym
                                                   : symbol_name;
      // With no flags set, * also matches slashes and a leading dot.
      if (fnmatch(p->text, name, 0) == 0) {
        found = p;
        break;
      }
    }
  }

  // The result points into the head's list, not into these buffers, so they can go now.
  free(cxx_name);
  free(java_name);
  return found;
}

// Each .exports section is read as names separated by NULs, which become the globals of one node;
// "*" makes the rest local. An input without the section adds nothing.
void make_exports_version(const char *name) {
  version_pattern *globals = nullptr;
  for (kest *input = link_info.input_files; input; input = input->next_input) {
    kest_section *section = kest_section_by_name(input, ".exports");
    if (!section) continue;
    uint32_t size = section->size;
    char *contents = static_cast<char *>(malloc_or_die(size + 1));
    if (!kest_get_section_contents(input, section, contents, 0, size)) {
      report_error(vek_text("%X%P: unable to read .exports section contents\n"));
    } else {
      // A last name without its NUL ends at the end of the section.
      contents[size] = '\0';
      // For the five bytes a, NUL, NUL, b, c the offsets visited are 0, 2 and 3: the empty name at
      // 2 is skipped, and bc ends at the added terminator. Names go in unquoted, so wildcard
      // characters in them take effect.
      for (uint32_t at = 0; at < size; at += static_cast<uint32_t>(strlen(contents + at)) + 1)
        if (contents[at]) globals = new_version_pattern(globals, contents + at, nullptr, false);
    }
    free(contents);
    // Set even when reading failed. SF_EXCLUDE makes input_section_order pass over the section.
    section->flags |= SF_EXCLUDE | SF_KEEP;
  }
  version_pattern *locals = new_version_pattern(nullptr, "*", nullptr, false);
  register_version_node(name, new_version_node(globals, locals), nullptr);
}

void reset_version_state() {
  // The tables must be freed before the arena, because the nodes that point to them live in it.
  for (version_node *node = version_list; node; node = node->next) {
    free_pattern_head(&node->globals);
    free_pattern_head(&node->locals);
  }
  version_list = nullptr;
  named_version_count = 0;
  if (link_info.dynamic_list_tree) free_pattern_head(&link_info.dynamic_list_tree->head);
  link_info.dynamic_list_tree = nullptr;
  if (version_arena) arena_delete(version_arena);
  version_arena = nullptr;
}
