// Indirect functions in the i386 back end: the table of local indirect
// functions, the sections made for them, and the allocation of their PLT
// entries, GOT entries and dynamic relocations in each kind of output.

#include "kest/elf-ifunc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kest/elf-dynamic.h"
#include "kest/elflink.h"
#include "kest_capture.h"
#include "test_support.h"

namespace {

// Shared by the callback, which has no access to the fixture, and by the tests. SetUp empties it,
// so each test sees only its own reports.
std::vector<std::string> &fatal_reports() {
  static std::vector<std::string> lines;
  return lines;
}

// The front end's formatter would end the process after a "%F" report;
// here the format and the symbol name are kept.
void cb_report_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The argument is read only when the format has a quoted %s, since reading one that was not
  // passed is undefined. It also has to be the first argument: in the message expected below, %F
  // and %P stand before it and consume none.
  const char *name = strstr(format, "`%s'") ? va_arg(ap, const char *) : "";
  va_end(ap);
  fatal_reports().push_back(std::string(format) + "|" + name);
}

// Starts from the silent callbacks and replaces only the error report. It sits at file scope
// because its address is handed to the link context.
const link_callbacks recording_callbacks = [] {
  link_callbacks table = quiet_link_callbacks();
  table.report_error = cb_report_error;
  return table;
}();

// Unlike a full link, assemble only opens an object. Tests call add when they want its symbols and
// relocations scanned, and otherwise fill in entries by hand.
class ifunc_link : public ::testing::Test {
protected:
  void SetUp() override {
    fatal_reports().clear();
    dir_ = make_temp_dir("elf_ifunc_test_");
    ASSERT_FALSE(dir_.empty());
  }
  // The table is freed before the output it was created on, and the inputs are closed in between,
  // last opened first. The null checks also cover a test that stopped before either existed.
  void TearDown() override {
    if (table_) i386_link_table_free(table_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
      kest_close(*it);
    if (output_) kest_close(output_);
    remove_tree(dir_);
  }

  kest *assemble(const std::string &name, const std::string &source) {
    // A deque keeps its strings in place as it grows, so the path given to kest_open_read stays
    // valid and names_[0] can be compared with a report later.
    const std::string &o = names_.emplace_back(dir_ + "/" + name);
    EXPECT_TRUE(assemble_object(o, source));
    kest *handle = kest_open_read(o.c_str(), nullptr);
    EXPECT_NE(handle, nullptr);
    if (!handle) return nullptr;
    EXPECT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
    handles_.push_back(handle);
    // Also taken when a test has dropped the previous output and set the pointer to null, which is
    // how the tests with several cases get a fresh link for each.
    if (!output_) start(handle);
    return handle;
  }

  // Separate from assemble because the ASSERT macros return without a value and so need a function
  // returning void.
  void start(kest *model) {
    output_ = kest_create("out", model);
    ASSERT_NE(output_, nullptr);
    table_ = i386_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    start_executable_link(context_, &recording_callbacks, table_, output_);
  }

  bool add(kest *input) { return input && input->target->add_symbols(input, &context_); }
  // The cast relies on the generic table being at the very start of the i386 table, so that both
  // have the same address.
  i386_link_table *htab() { return reinterpret_cast<i386_link_table *>(table_); }
  elf_link_table *etab() { return &htab()->elf; }
  // The first flag is true, so an unknown name yields a new, empty entry. That lets a test invent
  // symbols, but a misspelt name will not show up as null.
  elf_link_entry *entry(const char *name) {
    return elf_entry(link_hash_lookup(table_, name, true, false, false));
  }

  std::string dir_;
  std::deque<std::string> names_;
  std::vector<kest *> handles_;
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_context context_{};
};

// A missing section reads as a size no test expects, so the comparison fails with a message
// instead of the test crashing on a null pointer.
uint32_t size_of(const kest_section *s) {
  return s ? s->size : 0xdeadbeef;
}

TEST_F(ifunc_link, local_entries_are_keyed_by_input_and_symbol_index) {
  kest *a = assemble("a.o", ".text\nnop\n");
  kest *b = assemble("b.o", ".text\nnop\n");
  ASSERT_TRUE(a && b);
  // Checks the premise of the comparisons between a and b: their first sections carry different
  // ids.
  ASSERT_NE(a->sections->id, b->sections->id);
  // r_info holds the symbol index above the low eight bits and the type in them, so these are
  // symbols 3 and 4.
  elf_internal_rela rel3 = {0, 3 << 8 | R_386_PC32, 0};
  elf_internal_rela rel4 = {0, 4 << 8 | R_386_PLT32, 0};
  // Without the create flag a miss returns null and adds nothing. The next call creates the entry,
  // with no dynamic index and both counts at 0.
  EXPECT_EQ(i386_local_ifunc_entry(htab(), a, &rel3, false), nullptr);
  elf_link_entry *a3 = i386_local_ifunc_entry(htab(), a, &rel3, true);
  ASSERT_NE(a3, nullptr);
  EXPECT_EQ(a3->dynamic_index, -1);
  EXPECT_EQ(a3->plt_ref, 0);
  EXPECT_EQ(a3->got_ref, 0);
  // The type does not matter, the symbol and the input do.
  elf_internal_rela other_type = {8, 3 << 8 | R_386_32, 0};
  EXPECT_EQ(i386_local_ifunc_entry(htab(), a, &other_type, false), a3);
  EXPECT_EQ(i386_local_ifunc_entry(htab(), a, &other_type, true), a3);
  elf_link_entry *b3 = i386_local_ifunc_entry(htab(), b, &rel3, true);
  elf_link_entry *a4 = i386_local_ifunc_entry(htab(), a, &rel4, true);
  ASSERT_TRUE(b3 && a4);
  EXPECT_NE(b3, a3);
  EXPECT_NE(a4, a3);
  EXPECT_NE(a4, b3);

  // Many entries: the table grows and finds every one again.
  std::vector<elf_link_entry *> made;
  // Symbols 10 to 3009 stay clear of indexes 3 and 4 used above. Odd ones go to a and even ones to
  // b, so 3000 distinct entries are added.
  for (uint32_t j = 10; j < 3010; j++) {
    elf_internal_rela rel = {0, j << 8 | R_386_PLT32, 0};
    made.push_back(i386_local_ifunc_entry(htab(), j % 2 ? a : b, &rel, true));
    ASSERT_NE(made.back(), nullptr);
  }
  EXPECT_GT(htab()->local_ifunc_table.size, 1024u);
  for (uint32_t j = 10; j < 3010; j++) {
    elf_internal_rela rel = {0, j << 8 | R_386_PLT32, 0};
    // Compares addresses, not contents: growing the table may move its slots but not the entries,
    // because callers hold pointers to them.
    EXPECT_EQ(i386_local_ifunc_entry(htab(), j % 2 ? a : b, &rel, false), made[j - 10]);
  }
  EXPECT_EQ(i386_local_ifunc_entry(htab(), a, &rel3, false), a3);
}

TEST_F(ifunc_link, the_sections_depend_on_the_output_kind) {
  const struct {
    const char *title;
    bool shared;
    std::vector<std::string> names;
  } cases[] = {
      {"executable", false, {".iplt", ".rel.iplt", ".igot.plt"}},
      {"shared object", true, {".rel.ifunc"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    // Drops the link of the previous case, the table before its output. Both pointers must become
    // null, since assemble starts a new link only when output_ is null. The old inputs stay open
    // until the teardown.
    if (table_) i386_link_table_free(table_);
    if (output_) kest_close(output_);
    table_ = nullptr;
    output_ = nullptr;
    // Each case gets its own file names, so no object that is still open gets overwritten.
    kest *a = assemble(std::string("a") + (c.shared ? "s" : "e") + ".o", ".text\nnop\n");
    ASSERT_NE(a, nullptr);
    // Set after assemble, because assemble runs start_executable_link on the context when it
    // begins a new link.
    context_.build_shared = c.shared;
    ASSERT_TRUE(elf_make_ifunc_sections(a, &context_));
    // The input passed in becomes the owner of the sections, which is why the loop below searches
    // a and not the output.
    EXPECT_EQ(etab()->dynobj, a);
    std::vector<std::string> made;
    for (kest_section *s = a->sections; s; s = s->next)
      if (s->flags & SF_LINKER_CREATED) {
        made.push_back(s->name);
        EXPECT_EQ(s->align_power, 2u) << s->name;
        EXPECT_TRUE(s->flags & SF_ALLOC) << s->name;
      }
    EXPECT_EQ(made, c.names);
    EXPECT_EQ(etab()->relifunc_section != nullptr, c.shared);
    EXPECT_EQ(etab()->iplt_section != nullptr, !c.shared);
    if (!c.shared) {
      EXPECT_TRUE(etab()->iplt_section->flags & SF_CODE);
      EXPECT_TRUE(etab()->reliplt_section->flags & SF_READONLY);
      // The slots receive the resolved function addresses at run time, so this section has to stay
      // writable while the relocations for it need not.
      EXPECT_FALSE(etab()->igotplt_section->flags & SF_READONLY);
    }
    // Once per link.
    kest *b = assemble(std::string("b") + (c.shared ? "s" : "e") + ".o", ".text\nnop\n");
    // A second input succeeds without getting sections of its own, so callers need not check
    // whether they already exist.
    ASSERT_TRUE(elf_make_ifunc_sections(b, &context_));
    for (kest_section *s = b->sections; s; s = s->next)
      EXPECT_FALSE(s->flags & SF_LINKER_CREATED) << s->name;
  }
  context_.build_shared = 0;
}

TEST_F(ifunc_link, a_static_link_puts_entries_in_iplt_without_plt0) {
  kest *a = assemble("a.o", ".text\n.globl _start\n_start: call f\ncall f@PLT\nret\n"
                            ".type f,@gnu_indirect_function\n.globl f\nf: ret\n"
                            ".type g,@gnu_indirect_function\n.globl g\ng: ret\n"
                            ".data\n.long g\n");
  ASSERT_TRUE(add(a));
  elf_link_entry *f = entry("f");
  elf_link_entry *g = entry("g");
  // Before sizing, plt_ref counts references, here the two calls. The data word counts once for g
  // and also marks its address as taken, which a call does not do.
  EXPECT_EQ(f->plt_ref, 2);
  EXPECT_TRUE(f->direct_ref && !f->address_taken);
  EXPECT_EQ(g->plt_ref, 1);
  EXPECT_TRUE(g->direct_ref && g->address_taken);
  ASSERT_NE(etab()->iplt_section, nullptr);
  EXPECT_EQ(etab()->plt_section, nullptr);
  ASSERT_TRUE(elf_i386_size_dynamic_sections(output_, &context_));
  // Order of the hash table; the offsets are 0 and 16 either way.
  EXPECT_EQ(f->plt_ref + g->plt_ref, 16);
  EXPECT_TRUE(f->plt_ref % 16 == 0 && g->plt_ref % 16 == 0);
  // Two 16-byte entries fill 32 bytes; a leading PLT0 would make it 48. Each function also takes
  // one 4-byte slot in .igot.plt and one 8-byte record in .rel.iplt.
  EXPECT_EQ(size_of(etab()->iplt_section), 32u);
  EXPECT_EQ(size_of(etab()->igotplt_section), 8u);
  EXPECT_EQ(size_of(etab()->reliplt_section), 16u);
  // No .got: the PLT slot serves every use.
  EXPECT_EQ(f->got_ref, -1);
  EXPECT_EQ(g->got_ref, -1);
  EXPECT_TRUE(elf_tdata(output_)->has_kiv_ifunc);
}

TEST_F(ifunc_link, references_only_from_elsewhere_need_no_plt_entry) {
  kest *a = assemble("a.o", ".text\n.type f,@gnu_indirect_function\n.globl f\nf: ret\n");
  ASSERT_TRUE(add(a));
  elf_link_entry *f = entry("f");
  // A tally with one relocation, left on a function that no regular input refers to. The
  // allocation has to drop it, which also removes the pointer to this local variable.
  dynreloc_tally stale = {nullptr, nullptr, 1, 0};
  i386_entry(f)->dyn_relocs = &stale;
  ASSERT_TRUE(elf_make_ifunc_sections(a, &context_));
  // 16 and 4 are the sizes of a PLT entry and a GOT entry. With no references counted, both fields
  // must become -1, meaning no entry, and .iplt must stay empty.
  EXPECT_TRUE(_kest_elf_allocate_ifunc_dyn_relocs(&context_, f, &i386_entry(f)->dyn_relocs, 16, 4));
  EXPECT_EQ(f->plt_ref, -1);
  EXPECT_EQ(f->got_ref, -1);
  EXPECT_EQ(i386_entry(f)->dyn_relocs, nullptr);
  EXPECT_EQ(size_of(etab()->iplt_section), 0u);
  // A regular reference read before the definition counted nothing.
  f->plt_ref = 0;
  f->ref_by_regular = 1;
  EXPECT_TRUE(_kest_elf_allocate_ifunc_dyn_relocs(&context_, f, &i386_entry(f)->dyn_relocs, 16, 4));
  // This 0 is the offset of the first .iplt entry, no longer the count of 0 set above; the section
  // size of 16 shows that an entry was made.
  EXPECT_EQ(f->plt_ref, 0);
  EXPECT_EQ(size_of(etab()->iplt_section), 16u);
}

// One indirect function allocated in each kind of output.
struct allocation_case {
  const char *title;
  bool shared, executable, dynamic; // dynamic: .plt and .got exist
  bool address_taken, direct_ref, made_local, has_dynamic_index;
  // The expected offset of the entry: 16 behind PLT0 in .plt, or 0 in .iplt, which has no PLT0.
  int32_t plt_ref;        // expected
  bool got_entry;         // a .got word of its own
  uint32_t relgot_growth; // bytes
  uint32_t relifunc_size; // bytes
};

const allocation_case allocation_cases[] = {
    // Executables: the first .plt entry follows PLT0; a GOT word of its own
    // only when the address is taken (it holds the PLT entry).
    {"executable, called", false, true, true, false, true, false, false, 16, false, 0, 0},
    {"executable, address taken", false, true, true, true, true, false, false, 16, true, 0, 0},
    {"static executable, address taken", false, true, false, true, true, false, false, 0, false, 0,
     0},
    // Position-independent executables use the PLT slot.
    {"position-independent executable", true, true, true, true, true, false, false, 16, false, 0,
     24},
    // Shared objects: a preemptible function gets a GOT word and its
    // R_386_GLOB_DAT; data words need .rel.ifunc records (3 R_386_32, the
    // 2 PC-relative ones of the same tally need none).
    {"shared, preemptible", true, false, true, true, true, false, true, 16, true, 8, 24},
    {"shared, hidden", true, false, true, true, true, true, false, 16, false, 0, 24},
};

TEST_F(ifunc_link, allocation_follows_the_output_kind) {
  int n = 0;
  for (const allocation_case &c : allocation_cases) {
    SCOPED_TRACE(c.title);
    if (table_) i386_link_table_free(table_);
    if (output_) kest_close(output_);
    table_ = nullptr;
    output_ = nullptr;
    // The counter makes each file name unique, because inputs of earlier rows are still open. The
    // .data section is there for the tally below to refer to.
    kest *a = assemble("a" + std::to_string(n++) + ".o", ".text\nnop\n.data\n.long 0\n");
    ASSERT_NE(a, nullptr);
    context_.build_shared = c.shared;
    context_.build_executable = c.executable;
    ASSERT_TRUE(elf_make_ifunc_sections(a, &context_));
    if (c.dynamic) ASSERT_TRUE(elf_create_plt_and_got(a, &context_));
    elf_link_entry *h = entry("f");
    // The entry is filled in by hand as a defined indirect function, so the flags of the row are
    // the only differences between symbols.
    h->elf_type = STT_KIV_IFUNC;
    h->root.type = LH_DEFINED;
    h->root.def_section = kest_section_by_name(a, ".text");
    h->def_by_regular = h->ref_by_regular = 1;
    // Goes in as a reference count and comes out as an offset, which is what the check after the
    // call compares.
    h->plt_ref = 2;
    h->got_ref = 1;
    h->address_taken = c.address_taken;
    h->direct_ref = c.direct_ref;
    h->made_local = c.made_local;
    h->dynamic_index = c.has_dynamic_index ? 5 : -1;
    // Five relocations, two of them PC-relative. The three that remain need 8 bytes each in
    // .rel.ifunc, hence the 24 in the rows for shared output. The tally lives only for this
    // iteration, as does its use.
    dynreloc_tally tally = {nullptr, kest_section_by_name(a, ".data"), 5, 2};
    i386_entry(h)->dyn_relocs = c.shared ? &tally : nullptr;
    // Taken before the call so that only the growth is compared: 8 bytes for one R_386_GLOB_DAT
    // record, or none.
    uint32_t relgot_before = size_of(etab()->relgot_section);
    ASSERT_TRUE(
        _kest_elf_allocate_ifunc_dyn_relocs(&context_, h, &i386_entry(h)->dyn_relocs, 16, 4));
    EXPECT_EQ(h->plt_ref, c.plt_ref);
    kest_section *plt = c.dynamic ? etab()->plt_section : etab()->iplt_section;
    kest_section *gotplt = c.dynamic ? etab()->gotplt_section : etab()->igotplt_section;
    kest_section *relplt = c.dynamic ? etab()->relplt_section : etab()->reliplt_section;
    // The new entry is the last one, so the section ends 16 bytes after its offset: 32 with PLT0
    // in front, 16 in .iplt.
    EXPECT_EQ(size_of(plt), (uint32_t)c.plt_ref + 16);
    // .got.plt begins with three reserved words, so one slot makes 12 + 4 = 16 bytes. .igot.plt
    // has no such header and holds just the slot.
    EXPECT_EQ(size_of(gotplt), c.dynamic ? 16u : 4u);
    EXPECT_EQ(size_of(relplt), 8u);
    if (c.dynamic) EXPECT_EQ(htab()->next_tlsdesc_index, 1u);
    // The .got was empty, so a word of its own has to be at offset 0. -1 says that the PLT's slot
    // serves instead.
    EXPECT_EQ(h->got_ref, c.got_entry ? 0 : -1);
    if (c.dynamic) {
      EXPECT_EQ(size_of(etab()->got_section), c.got_entry ? 4u : 0u);
      EXPECT_EQ(size_of(etab()->relgot_section) - relgot_before, c.relgot_growth);
    }
    if (c.shared) EXPECT_EQ(size_of(etab()->relifunc_section), c.relifunc_size);
    EXPECT_TRUE(fatal_reports().empty());
  }
  context_.build_shared = 0;
  context_.build_executable = 1;
}

TEST_F(ifunc_link, an_executable_may_not_export_a_function_whose_address_is_compared) {
  kest *a = assemble("a.o", ".text\n.type f,@gnu_indirect_function\n.globl f\nf: ret\n"
                            ".type g,@gnu_indirect_function\n.globl g\ng: ret\n"
                            ".data\n.long f\n.long g\n");
  ASSERT_TRUE(add(a));
  // Exporting f lets other modules see its address, while the .long f in .data has already marked
  // that address as compared. It takes both conditions for the refusal.
  context_.export_all_dynamic = 1;
  elf_link_entry *f = entry("f");
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(
      _kest_elf_allocate_ifunc_dyn_relocs(&context_, f, &i386_entry(f)->dyn_relocs, 16, 4));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  ASSERT_EQ(fatal_reports().size(), 1u);
  // The callback stores the format unexpanded, so %F, %P and %B appear literally, and the symbol
  // name follows the bar.
  EXPECT_EQ(fatal_reports()[0],
            "%F%P: dynamic STT_KIV_IFUNC symbol `%s' with pointer equality in `%B' can not be "
            "used when making an executable; recompile with -fPIE and relink with -pie\n|f");
  // A function kept local is never exported.
  fatal_reports().clear();
  elf_link_entry *g = entry("g");
  g->made_local = 1;
  EXPECT_TRUE(_kest_elf_allocate_ifunc_dyn_relocs(&context_, g, &i386_entry(g)->dyn_relocs, 16, 4));
  EXPECT_TRUE(fatal_reports().empty());
  // Nor does a position-independent executable stop.
  context_.build_shared = 1;
  // Restored to a reference count, since the same field carries the offset once an entry is
  // allocated. build_executable is still set, so together with build_shared this describes a
  // position-independent executable.
  f->plt_ref = 1;
  EXPECT_TRUE(_kest_elf_allocate_ifunc_dyn_relocs(&context_, f, &i386_entry(f)->dyn_relocs, 16, 4));
  EXPECT_TRUE(fatal_reports().empty());
  context_.build_shared = 0;
  context_.export_all_dynamic = 0;
}

TEST_F(ifunc_link, the_scan_refuses_relocations_that_cannot_reach_the_plt) {
  kest *a = assemble("a.o", ".text\n.type f,@gnu_indirect_function\n.globl f\nf: ret\n"
                            ".data\n.short f\n");
  ASSERT_NE(a, nullptr);
  CaptureErrors errors;
  // Adding the symbols also scans the relocations, so the refusal surfaces here. The .short makes
  // an R_386_16 relocation, whose 16 bits cannot hold the 32-bit address of a PLT entry.
  EXPECT_FALSE(add(a));
  EXPECT_EQ(errors.text(), names_[0] + ": relocation R_386_16 against STT_KIV_IFUNC symbol `f' "
                                       "isn't handled by elf_i386_check_relocs\n");
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
}

TEST_F(ifunc_link, shared_objects_from_other_links_do_not_mark_the_output) {
  kest *a = assemble("a.o", ".text\n.globl g\ng: ret\n");
  ASSERT_TRUE(add(a));
  EXPECT_FALSE(elf_tdata(output_)->has_kiv_ifunc);
  elf_sym sym{};
  // st_info packs the binding into the high four bits and the type into the low four.
  sym.st_info = (STB_GLOBAL << 4) | STT_KIV_IFUNC;
  const char *name = "f";
  uint32_t flags = 0, value = 0;
  kest_section *section = &kest_und_section;
  // Makes the same input pass for a shared object. The hook must still succeed but leave the
  // output unmarked; once the flag is cleared, an identical call sets the mark.
  a->file_flags |= FILE_DYNAMIC;
  EXPECT_TRUE(elf_i386_ifunc_add_symbol_hook(a, &context_, &sym, &name, &flags, &section, &value));
  EXPECT_FALSE(elf_tdata(output_)->has_kiv_ifunc);
  a->file_flags &= ~FILE_DYNAMIC;
  EXPECT_TRUE(elf_i386_ifunc_add_symbol_hook(a, &context_, &sym, &name, &flags, &section, &value));
  EXPECT_TRUE(elf_tdata(output_)->has_kiv_ifunc);
  // An undefined reference makes no sections.
  EXPECT_EQ(etab()->iplt_section, nullptr);
}

} // namespace
