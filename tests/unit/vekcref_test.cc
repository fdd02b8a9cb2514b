/*
 * Drives the cross-reference table the way a link does: tests record mentions of symbols by files
 * through the notice callback, sometimes bracket them with as-needed events, then print the table
 * into memory and compare the text. The fixture rebuilds the settings, symbol table and input
 * files for each test, because the table, `config` and `link_info` are process-wide. What gets
 * printed depends on the symbol's hash entry as well as on the mentions, so some tests change the
 * entry's type and section between listings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kest/hash.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "vek/vekcref.h"
#include "vek/veklang.h"
#include "vek/vekmain.h"

namespace {

// Inputs a.o and b.o (and lib.so standing for an as-needed library) with a
// generic symbol table in which every name the tests use exists.
class cref_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    set_default_settings();
    lang_init();
    reset_cref_table();
    // The notice callback ignores as-needed events while this is zero, so it is set before a test
    // records anything.
    config.want_cref = 1;
    config.demangle_names = 0;
    output_ = kest_create("out", nullptr);
    a_ = kest_create("a.o", nullptr);
    b_ = kest_create("b.o", nullptr);
    lib_ = kest_create("lib.so", nullptr);
    ASSERT_TRUE(output_ && a_ && b_ && lib_);
    link_info.output_file = output_;
    link_info.symbol_table = generic_link_table_create(output_);
    ASSERT_NE(link_info.symbol_table, nullptr);
  }
  void TearDown() override {
    // The table is dropped while the files it was filled from are still open; closing them comes
    // last.
    reset_cref_table();
    generic_link_table_free(link_info.symbol_table);
    link_info.symbol_table = nullptr;
    link_info.output_file = nullptr;
    for (kest *k : {a_, b_, lib_, output_})
      kest_close(k);
    config.want_cref = 0;
  }

  // Records a mention through the notice callback, as the object layer does.
  void mention(const char *name, kest *file, kest_section *section) {
    link_hash_entry *h = link_hash_lookup(link_info.symbol_table, name, true, true, false);
    ASSERT_NE(h, nullptr);
    // Only a freshly created entry becomes undefined. One that a test has already turned into
    // LH_DEFINED keeps its type when the name is mentioned again.
    if (h->type == LH_NEW) h->type = LH_UNDEFINED;
    ASSERT_TRUE(vek_link_callbacks.notice(&link_info, name, file, section, 0));
  }
  // A null name marks an as-needed event instead of a mention: 0 saves the table before a library
  // is read, 1 goes back to the saved state, 2 keeps what the library added.
  bool event(int code) {
    return vek_link_callbacks.notice(&link_info, nullptr, nullptr, nullptr, code);
  }

  std::string listing() {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&buffer, &size);
    print_cref(stream);
    // open_memstream settles `buffer` and `size` on a flush or close, so the stream is closed
    // before the text is copied.
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    const std::string header =
        "\nCross Reference Table\n\nSymbol" + std::string(44, ' ') + "File\n";
    EXPECT_EQ(text.substr(0, header.size()), header);
    return text.substr(header.size());
  }

  // The name and one space are padded to 50 columns: 49 letters still put the file at column 50,
  // 60 letters push it to 61. An empty name gives the row of a further file.
  static std::string row(const std::string &name, const char *file) {
    std::string line = name.empty() ? std::string(50, ' ') : name + " ";
    if (line.size() < 50) line.resize(50, ' ');
    return line + file + "\n";
  }

  kest *output_ = nullptr, *a_ = nullptr, *b_ = nullptr, *lib_ = nullptr;
};

TEST_F(cref_fixture, empty_table_says_no_symbols) {
  EXPECT_EQ(listing(), "No symbols\n");
}

TEST_F(cref_fixture, definitions_come_first_and_each_file_once) {
  mention("sym", b_, &kest_und_section);
  mention("sym", a_, &kest_und_section);
  mention("sym", a_, &kest_abs_section); // a.o defines and references it
  mention("com", b_, &kest_com_section);
  mention("com", a_, &kest_und_section);
  // A common symbol does not count as a definition. If it did, b.o would lead for "com"; instead
  // the later mention, a.o, comes first.
  EXPECT_EQ(listing(), row("com", "a.o") + row("", "b.o") + row("sym", "a.o") + row("", "b.o"));
}

TEST_F(cref_fixture, first_file_column_depends_on_name_length) {
  struct {
    size_t length;
    size_t file_column;
  } cases[] = {{1, 50}, {48, 50}, {49, 50}, {50, 51}, {60, 61}};
  for (const auto &c : cases) {
    reset_cref_table();
    std::string name(c.length, 'n');
    mention(name.c_str(), a_, &kest_abs_section);
    std::string text = listing();
    EXPECT_EQ(text.find("a.o"), c.file_column) << "name length " << c.length;
    EXPECT_EQ(text.substr(0, c.length + 1), name + " ");
  }
}

TEST_F(cref_fixture, names_sort_by_bytes) {
  for (const char *name : {"b", "_Z1fv", "B", "a"})
    mention(name, a_, &kest_abs_section);
  EXPECT_EQ(listing(), row("B", "a.o") + row("_Z1fv", "a.o") + row("a", "a.o") + row("b", "a.o"));
}

TEST_F(cref_fixture, demangled_names_are_listed_and_sorted) {
  config.demangle_names = 1;
  for (const char *name : {"_Z3zapv", "bar", "_Z3fooi"})
    mention(name, a_, &kest_abs_section);
  // Sorting uses the demangled text: by their raw names both _Z symbols would come before "bar".
  EXPECT_EQ(listing(), row("bar", "a.o") + row("foo(int)", "a.o") + row("zap()", "a.o"));
}

TEST_F(cref_fixture, unneeded_library_leaves_no_trace) {
  mention("kept", a_, &kest_und_section);
  ASSERT_TRUE(event(0));
  mention("kept", lib_, &kest_abs_section);
  mention("lib_only", lib_, &kest_abs_section);
  // Enough new names to make the table grow while the library is read.
  for (int i = 0; i < 3000; ++i)
    mention(("lib_" + std::to_string(i)).c_str(), lib_, &kest_abs_section);
  ASSERT_TRUE(event(1));
  EXPECT_EQ(listing(), row("kept", "a.o"));
  // The restored table keeps working.
  mention("after", b_, &kest_abs_section);
  mention("kept", b_, &kest_abs_section);
  EXPECT_EQ(listing(), row("after", "b.o") + row("kept", "b.o") + row("", "a.o"));
}

TEST_F(cref_fixture, needed_library_stays) {
  mention("kept", a_, &kest_und_section);
  ASSERT_TRUE(event(0));
  mention("kept", lib_, &kest_abs_section);
  ASSERT_TRUE(event(2));
  EXPECT_EQ(listing(), row("kept", "lib.so") + row("", "a.o"));
}

TEST_F(cref_fixture, restore_without_earlier_table_frees_it) {
  ASSERT_TRUE(event(0)); // nothing to save yet
  mention("lib_only", lib_, &kest_abs_section);
  ASSERT_TRUE(event(1));
  EXPECT_EQ(listing(), "No symbols\n");
  mention("again", a_, &kest_abs_section);
  EXPECT_EQ(listing(), row("again", "a.o"));
}

TEST_F(cref_fixture, unknown_event_fails_and_events_need_a_listing) {
  mention("x", a_, &kest_abs_section);
  EXPECT_FALSE(cref_as_needed_event(3));
  EXPECT_FALSE(event(7));
  config.want_cref = 0;
  EXPECT_TRUE(event(7)); // nobody asked for the table: ignored
}

TEST_F(cref_fixture, defined_symbol_outside_the_output_is_skipped) {
  kest_section *text = kest_make_section(a_, ".text");
  ASSERT_NE(text, nullptr);
  mention("gone", a_, &kest_abs_section);
  mention("gone", b_, &kest_und_section);
  // The symbol is now defined in a section without an output section, which hides all its rows
  // until `text` is made its own output section.
  link_hash_entry *h = link_hash_lookup(link_info.symbol_table, "gone", false, false, false);
  h->type = LH_DEFINED;
  h->def_section = text;
  h->def_value = 0;
  EXPECT_EQ(listing(), "");
  text->output_section = text;
  EXPECT_EQ(listing(), row("gone", "a.o") + row("", "b.o"));
}

} // namespace

namespace {

TEST_F(cref_fixture, symbol_of_a_shared_library_needs_a_regular_reference) {
  lib_->file_flags |= FILE_DYNAMIC;
  kest *other_lib = kest_create("other.so", nullptr);
  ASSERT_NE(other_lib, nullptr);
  other_lib->file_flags |= FILE_DYNAMIC;
  kest_section *text = kest_make_section(lib_, ".text");
  ASSERT_NE(text, nullptr);
  text->output_section = text;
  mention("lib_fn", lib_, &kest_abs_section);
  mention("lib_fn", other_lib, &kest_und_section);
  link_hash_entry *h = link_hash_lookup(link_info.symbol_table, "lib_fn", false, false, false);
  h->type = LH_DEFINED;
  h->def_section = text;
  EXPECT_EQ(listing(), "");
  mention("lib_fn", a_, &kest_und_section);
  // The defining library leads, and the other files follow with the latest mention first.
  EXPECT_EQ(listing(), row("lib_fn", "lib.so") + row("", "a.o") + row("", "other.so"));
  // TearDown does not know `other_lib`, so it is closed here, after the table that mentions it is
  // emptied.
  reset_cref_table();
  kest_close(other_lib);
}

} // namespace
