#pragma once
// A link in memory for the mapping and sizing tests: a script parsed into
// the statement tree, an output handle, input files whose sections are made
// in memory, and a symbol table for script symbols.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kest/hash.h"
#include "kest/kest.h"
#include "vek/vekemul.h"
#include "vek/vekexp.h"
#include "vek/vekgram.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekver.h"

namespace layout_test {

// Common symbols defined through the output target, in definition order.
inline std::vector<std::string> defined_commons;

// Stands in for real allocation: the name is recorded, and the symbol becomes defined at absolute
// address 0, so no section grows.
inline bool define_common(kest *, link_context *, link_hash_entry *h) {
  defined_commons.push_back(h->root.string);
  h->type = LH_DEFINED;
  h->def_section = &kest_abs_section;
  h->def_value = 0;
  return true;
}

inline const kest_target test_target = [] {
  kest_target t = kest_filler_target();
  t.name = "layout-test";
  t.allowed_section_flags = ~0u;
  t.set_format[FORMAT_OBJECT] = kest_slot_true;
  t.define_common_symbol = define_common;
  // Reports success with nothing changed, so the target itself never asks for another relaxation
  // round.
  t.relax_section = [](kest *, kest_section *, link_context *, bool *again) {
    *again = false;
    return true;
  };
  return t;
}();

// Same, flavoured ELF (for section types).
inline const kest_target elf_test_target = [] {
  // Must stay below test_target: it copies that object at start-up, and these inline variables are
  // initialised in the order of their definitions.
  kest_target t = test_target;
  t.name = "layout-test-elf";
  t.family = FAMILY_ELF;
  return t;
}();

// Every member other than the name stays zero, so this emulation supplies no hook for placing
// orphans.
inline const emulation_ops no_orphan_emulation = [] {
  emulation_ops e{};
  e.name = "layout-test";
  return e;
}();

struct section_spec {
  const char *name;
  uint32_t flags;
  uint32_t size;
  uint32_t align_power;
};

constexpr uint32_t CODE = SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_READONLY | SF_CODE;
constexpr uint32_t DATA = SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_DATA;
constexpr uint32_t RODATA = SF_ALLOC | SF_LOAD | SF_CONTENTS | SF_READONLY | SF_DATA;
constexpr uint32_t BSS = SF_ALLOC;
constexpr uint32_t NOTE = SF_CONTENTS;

struct LayoutTest : testing::Test {
  void SetUp() override {
    config.program_name = "vek";
    config.link_ok = 1;
    config.check_overlaps = -1;
    config.warn_on_section_align = 0;
    config.section_sort_order = SORT_SECTION_NONE;
    config.common_sort_order = SORT_COMMON_NONE;
    config.no_define_commons = 0;
    config.define_commons = 0;
    // layout() tests this with != 0, so -1 counts as relaxation on; a test that wants it off sets
    // 0.
    config.relax_state = -1;
    config.keep_orphans_unique = 0;
    config.build_ctor_tables = 1;
    config.map_stream = nullptr;
    expr_eval = eval_state{};
    link_info.emit_relocatable = 0;
    link_info.make_relro = 0;
    link_info.strip_mode = STRIP_NONE;
    link_info.relro_begin_addr = link_info.relro_end_addr = 0;
    saved_emulation = current_emulation;
    current_emulation = &no_orphan_emulation;
    script_file_name = "test.t";
    script_line = 1;
    lang_init();
    reset_version_state();
    reset_scanner();
    common_home = nullptr;
    map_lists_closed = false;
    relro_start_statement = relro_end_statement = nullptr;
    defined_commons.clear();

    kest template_handle{};
    template_handle.target = &test_target;
    output = kest_create("out", &template_handle);
    ASSERT_NE(output, nullptr);
    link_info.output_file = output;
    ASSERT_TRUE(link_hash_table_init(&table, output, generic_link_hash_new_entry,
                                     sizeof(generic_link_entry)));
    link_info.symbol_table = &table;
  }

  void TearDown() override {
    current_emulation = saved_emulation;
    link_info.output_file = nullptr;
    link_info.symbol_table = nullptr;
    hash_table_free(&table.table);
    if (output) kest_close(output);
    for (char *name : owned_names)
      std::free(name);
  }

  // Parses a linker script into the tree.
  static void parse(const char *text) {
    // Does not reset the tree, unlike SetUp(), so statements are added to what the test has built
    // so far.
    config.parser_mode = PARSE_LINKER_SCRIPT;
    config.parsing_defsym = 0;
    redirect_to_string(text);
    parse_script();
  }

  // An input file in the link with sections made in memory.  Section
  // names are heap copies of exactly their length, so that reading past
  // one is caught by the address sanitizer.
  input_statement *input(const char *name, std::initializer_list<section_spec> sections,
                         const kest_target *target = &test_target, kest *archive = nullptr) {
    kest template_handle{};
    template_handle.target = target;
    kest *h = kest_create(name, &template_handle);
    EXPECT_NE(h, nullptr);
    for (const section_spec &spec : sections) {
      char *copy = strdup(spec.name);
      owned_names.push_back(copy);
      kest_section *s = kest_make_section_anyway_with_flags(h, copy, spec.flags);
      EXPECT_NE(s, nullptr);
      s->size = spec.size;
      s->align_power = spec.align_power;
    }
    h->containing_archive = archive;
    // The statement and the handle point at each other. map_list() relies on user_data to get from
    // a section's owner back to the file name.
    input_statement *f = new_input_statement(name, INPUT_FILE, nullptr);
    f->handle = h;
    h->user_data = f;
    *file_chain.tail = f;
    // tail holds the address of the last next field, so it moves on only after the new statement
    // has been stored through it.
    file_chain.tail = &f->next;
    return f;
  }

  kest *archive(const char *name) {
    kest template_handle{};
    template_handle.target = &test_target;
    return kest_create(name, &template_handle);
  }

  static kest_section *section_of(input_statement *f, const char *name) {
    return kest_section_by_name(f->handle, name);
  }

  // Null means either that no such statement exists or that the statement has no section in the
  // output.
  static kest_section *output_section(const char *name) {
    output_section_statement *os = output_section_find(name);
    return os ? os->out_section : nullptr;
  }

  // The input sections a statement list holds (wild bodies included),
  // "file:section" in order, each followed by `suffix` of it.
  static std::string
  input_sections_in(stmt_list *list,
                    const std::function<std::string(const kest_section *)> &suffix = nullptr) {
    std::string out;
    for (statement *s = list->head; s; s = s->next) {
      if (s->kind == STMT_WILD) {
        std::string inner = input_sections_in(&stmt_as<wild_statement>(s)->body, suffix);
        if (!out.empty() && !inner.empty()) out += ' ';
        out += inner;
      }
      if (s->kind != STMT_INPUT_SECTION) continue;
      kest_section *sec = stmt_as<input_section_statement>(s)->section;
      if (!out.empty()) out += ' ';
      out += std::string(sec->owner->file_name) + ":" + sec->name + (suffix ? suffix(sec) : "");
    }
    return out;
  }

  // Names of the inputs in an output section's map list.
  static std::string map_list(const char *name) {
    // Gives text such as "a.o:.text b.o:.text". An output section that exists but has no inputs
    // gives an empty string, a missing one "(none)".
    std::string out;
    kest_section *o = output_section(name);
    if (!o) return "(none)";
    for (kest_section *s = o->map_head.map_section_head; s; s = map_list_next(s)) {
      if (!out.empty()) out += ' ';
      out += std::string(static_cast<input_statement *>(s->owner->user_data)->file_name) + ":" +
             s->name;
    }
    return out;
  }

  // Names of the output file's sections in order.
  std::string output_sections() const {
    std::string out;
    for (kest_section *s = output->sections; s; s = s->next) {
      if (!out.empty()) out += ' ';
      out += s->name;
    }
    return out;
  }

  // Mapping as the pipeline runs it.
  static void map() {
    // The sort option is applied before mapping so that it can affect the order in which inputs
    // are placed. Orphans come last, since only then is it known which sections no pattern took.
    apply_sort_option();
    map_input_sections(&statement_list, nullptr);
    process_insert_statements();
    assign_orphans();
  }

  // Mapping, stripping and sizing as the pipeline runs them.
  static void layout() {
    map();
    strip_empty_output_sections();
    sizing_driver(nullptr, config.relax_state != 0);
    relaxation_loop(false);
    if (!link_info.emit_relocatable) set_startof_symbols();
    assignment_pass();
  }

  static std::string capture(const std::function<void()> &run) {
    testing::internal::CaptureStderr();
    run();
    return testing::internal::GetCapturedStderr();
  }

  link_hash_entry *symbol(const char *name) {
    return link_hash_lookup(&table, name, false, false, true);
  }

  // A symbol's value is relative to its section: 0x10 in a section at 0x1000 gives 0x1010. A
  // missing or undefined symbol fails the test and returns 0xdeadbeef, because a fatal ASSERT
  // cannot be used in a function that returns a value.
  uint32_t symbol_value(const char *name) {
    link_hash_entry *h = symbol(name);
    EXPECT_TRUE(h && h->type == LH_DEFINED) << name;
    if (!h || h->type != LH_DEFINED) return 0xdeadbeef;
    return h->def_value + (h->def_section ? h->def_section->address : 0);
  }

  kest *output = nullptr;
  link_hash_table table{};
  const emulation_ops *saved_emulation = nullptr;
  std::vector<char *> owned_names;
};

} // namespace layout_test
