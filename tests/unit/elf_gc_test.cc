// Duplicate removal, relocation walks and virtual-table records on small
// objects made by llvm-mc and yaml2obj at test time.

#include "kest/elf-gc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/elf32-i386.h"
#include "kest/linker.h"
#include "kest_capture.h"
#include "test_support.h"

namespace {

// Lives at file scope because the link context keeps only a pointer to it.
const link_callbacks quiet_callbacks = quiet_link_callbacks();

class gc_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    captured_reports().clear();
    saved_handler_ = kest_set_error_handler(capture_handler);
    dir_ = std::filesystem::temp_directory_path() /
           ("elf_gc_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(kest_section_already_linked_table_init());
  }
  void TearDown() override {
    kest_section_already_linked_table_free();
    if (table_) i386_link_table_free(table_);
    for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
      kest_close(*it);
    if (output_) kest_close(output_);
    std::filesystem::remove_all(dir_);
    kest_set_error_handler(saved_handler_);
  }

  std::string path(const std::string &name) { return (dir_ / name).string(); }
  bool run(const std::string &command) { return std::system(command.c_str()) == 0; }

  kest *open(const std::string &name) {
    // Growing a deque at its end does not move the strings already in it. The pointer handed to
    // kest_open_read therefore stays valid until the fixture is destroyed, however many inputs
    // follow.
    const std::string &kept = names_.emplace_back(path(name));
    kest *handle = kest_open_read(kept.c_str(), nullptr);
    EXPECT_NE(handle, nullptr) << name;
    if (!handle) return nullptr;
    EXPECT_TRUE(kest_check_format(handle, FORMAT_OBJECT)) << name;
    handles_.push_back(handle);
    // The first input to open serves as the model for the output, and the link table is built on
    // that output. Later inputs find output_ set and join the same link.
    if (!output_) {
      output_ = kest_create("out", handle);
      EXPECT_NE(output_, nullptr);
      table_ = output_->target->create_link_table(output_);
      EXPECT_NE(table_, nullptr);
      context_.callback_table = &quiet_callbacks;
      context_.symbol_table = table_;
      context_.output_file = output_;
      context_.build_executable = 1;
    }
    return handle;
  }

  // Assembles `source`, opens the object and runs the duplicate check over
  // its sections, as the link does when it adds an input.
  kest *object(const std::string &name, const std::string &source) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the assembler reads it.
    std::ofstream(path(name + ".s")) << source;
    EXPECT_TRUE(run("llvm-mc -triple=i386 -filetype=obj '" + path(name + ".s") + "' -o '" +
                    path(name) + "'"));
    return loaded(open(name));
  }

  // For objects whose exact layout matters, such as relocations listed in a chosen order.
  kest *from_yaml(const std::string &name, const std::string &yaml) {
    std::ofstream(path(name + ".yaml")) << yaml;
    EXPECT_TRUE(run("yaml2obj '" + path(name + ".yaml") + "' -o '" + path(name) + "'"));
    return loaded(open(name));
  }

  kest *loaded(kest *handle) {
    if (!handle) return nullptr;
    // Runs over every section before any symbol is added. A symbol defined in a discarded
    // duplicate has to become a reference to the kept copy, which is only possible once the
    // discarding has been decided.
    for (kest_section *s = handle->sections; s; s = s->next)
      handle->target->section_already_linked(handle, s, &context_);
    EXPECT_TRUE(handle->target->add_symbols(handle, &context_));
    return handle;
  }

  // Skips group sections, so the result is a section with contents even where a group goes by the
  // same name. The first match wins, and null means there is none.
  static kest_section *section(kest *handle, const char *name) {
    for (kest_section *s = handle->sections; s; s = s->next)
      if (std::strcmp(s->name, name) == 0 && !(s->flags & SF_GROUP)) return s;
    return nullptr;
  }

  // The first flag is false, so a name the inputs did not bring in is not added to the table by
  // asking for it.
  elf_link_entry *lookup(const char *name) {
    return elf_entry(link_hash_lookup(table_, name, false, false, false));
  }

  kest_error_handler_fn saved_handler_ = nullptr;
  std::filesystem::path dir_;
  std::deque<std::string> names_;
  std::vector<kest *> handles_;
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_context context_{};
};

// Puts a global function f into a comdat group also named f. Two objects built from this carry the
// same group, so the second one's copy is a duplicate whatever its body is.
std::string group_f(const char *body) {
  return std::string(".section .text.f,\"axG\",@progbits,f,comdat\n.globl f\n"
                     ".type f,@function\nf:\n") +
         body + "\n";
}

// ---------------------------------------------------------------------------
// The kept copy of a discarded group member.

struct kept_case {
  const char *title;
  const char *second_body;
  bool kept; // the first copy can stand for the second
};

class kept_section_test : public gc_fixture, public ::testing::WithParamInterface<kept_case> {};

// The first object keeps its group and the second is discarded. elf_find_kept_section then has to
// go from the kept group to the member that matches the discarded section, and accept it only if
// the sizes agree.
TEST_P(kept_section_test, member_of_the_kept_group_stands_in_when_sizes_match) {
  kest *a = object("a.o", group_f("movl $1, %eax\nret"));
  kest *b = object("b.o", group_f(GetParam().second_body));
  ASSERT_TRUE(a && b);
  kest_section *fa = section(a, ".text.f");
  kest_section *fb = section(b, ".text.f");
  ASSERT_TRUE(fa && fb);
  // The kept section has no output section yet, while the absolute section set as the duplicate's
  // output section marks it as discarded.
  EXPECT_EQ(fa->output_section, nullptr);
  ASSERT_TRUE(fb->output_section && kest_is_abs_section(fb->output_section));
  // Until asked, the discarded member names the kept group.
  ASSERT_NE(fb->kept_section, nullptr);
  EXPECT_TRUE(fb->kept_section->flags & SF_GROUP);
  // Its symbol became a reference to the kept copy.
  elf_link_entry *f = lookup("f");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->root.type, LH_DEFINED);
  EXPECT_EQ(f->root.def_section, fa);

  kest_section *kept = elf_find_kept_section(fb, &context_);
  EXPECT_EQ(kept, GetParam().kept ? fa : nullptr);
  // The answer overwrites the link to the group, with null when nothing fits. That is why the
  // group flag had to be checked before the call.
  EXPECT_EQ(fb->kept_section, kept);
}

// The first body is 6 bytes: 5 for movl and 1 for ret. The first row is also 6 bytes and differs
// only in its immediate value, so unequal contents do not prevent a match; the nop in the second
// row makes 7.
const kept_case kept_cases[] = {
    {"same_size", "movl $2, %eax\nret", true},
    {"larger", "movl $2, %eax\nnop\nret", false},
};

INSTANTIATE_TEST_SUITE_P(groups, kept_section_test, ::testing::ValuesIn(kept_cases),
                         [](const auto &info) { return std::string(info.param.title); });

// ---------------------------------------------------------------------------
// Walks over relocations that the object lists out of offset order.

const char unsorted_yaml[] = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "000000000000000000000000"
  - Name: .text.gone
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "c3"
  - Name: .text.stays
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "c3"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 8
        Symbol: stays
        Type: R_386_32
      - Offset: 4
        Symbol: gone
        Type: R_386_32
      - Offset: 0
        Symbol: stays
        Type: R_386_32
Symbols:
  - Name: gone
    Section: .text.gone
  - Name: stays
    Section: .text.stays
)";

TEST_F(gc_fixture, removed_section_test_finds_relocations_listed_out_of_order) {
  kest *input = from_yaml("unsorted.o", unsorted_yaml);
  ASSERT_NE(input, nullptr);
  // Gives the section the same mark the duplicate check leaves on a discarded one, without needing
  // a second object.
  section(input, ".text.gone")->output_section = &kest_abs_section;
  kest_section *text = section(input, ".text");
  ASSERT_NE(text, nullptr);
  reloc_walk walk;
  ASSERT_TRUE(elf_reloc_walk_open(input, text, &context_, &walk));
  ASSERT_EQ(walk.end - walk.start, 3);
  // The object lists offsets 8, 4, 0, so ascending order here shows that opening the walk sorted
  // them.
  for (const elf_internal_rela *p = walk.start; p + 1 < walk.end; p++)
    EXPECT_LE(p->r_offset, p[1].r_offset);
  // Only offset 4 has a relocation against the removed section. Offset 2 lies between two
  // relocations and 12 lies past the last, and neither may borrow the answer of a neighbour.
  struct {
    uint32_t offset;
    bool dead;
  } const probes[] = {{0, false}, {2, false}, {4, true}, {8, false}, {12, false}};
  for (const auto &probe : probes)
    EXPECT_EQ(elf_reloc_hits_removed_section(probe.offset, &walk), probe.dead) << probe.offset;
  elf_reloc_walk_close(&walk);
}

// ---------------------------------------------------------------------------
// Virtual-table records.

const char tables_source[] = R"(
.data
.globl vt_base, vt_derived
vt_base: .long 0, 0, 0, 0
.size vt_base, 16
vt_derived: .long 0, 0, 0, 0
.size vt_derived, 16
)";

TEST_F(gc_fixture, slot_records_grow_to_cover_each_addend) {
  kest *input = object("t.o", tables_source);
  ASSERT_NE(input, nullptr);
  kest_section *data = section(input, ".data");
  elf_link_entry *base = lookup("vt_base");
  ASSERT_NE(base, nullptr);
  // The first record takes the symbol's own size, 16. Addend 24 lies beyond it, so the size
  // becomes 24 + 4 = 28, and the later addend 8 must not shrink it again.
  struct {
    uint32_t addend;
    uint32_t size;
  } const steps[] = {{4, 16}, {0, 16}, {24, 28}, {8, 28}};
  for (const auto &step : steps) {
    ASSERT_TRUE(elf_note_vtable_slot(input, data, base, step.addend)) << step.addend;
    ASSERT_NE(base->vtable_usage, nullptr);
    EXPECT_EQ(base->vtable_usage->size, step.size) << step.addend;
  }
  // Slots are four bytes, so addends 4, 0, 24 and 8 mark indexes 1, 0, 6 and 2, and 28 bytes make
  // seven entries. Marks made before the array grew must still be there, and the new slots between
  // must start at 0.
  const uint32_t *used = base->vtable_usage->used;
  std::vector<uint32_t> slots(used, used + 7);
  EXPECT_EQ(slots, (std::vector<uint32_t>{1, 1, 1, 0, 0, 0, 1}));
  // One extra word sits in front of slot 0, so whatever allocates, grows or frees the array has to
  // account for it.
  EXPECT_EQ(used[-1], 0u); // merge flag untouched
}

TEST_F(gc_fixture, slot_addend_that_wraps_the_array_is_refused) {
  kest *input = object("t.o", tables_source);
  ASSERT_NE(input, nullptr);
  kest_section *data = section(input, ".data");
  elf_link_entry *base = lookup("vt_base");
  // Covering a slot needs its addend plus 4 bytes: 0xfffffffc + 4 is 0 in 32 bits and 0xffffffff +
  // 4 is 3. Either size would seem to fit a tiny array while the slot index lay far outside it.
  for (uint32_t addend : {0xffffffffu, 0xfffffffcu}) {
    // Cleared in each round, so that the second addend has to produce a report of its own.
    captured_reports().clear();
    kest_set_error(KERR_NONE);
    EXPECT_FALSE(elf_note_vtable_slot(input, data, base, addend));
    EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
    EXPECT_NE(captured_reports().find("virtual table slot offset"), std::string::npos);
  }
  // A record for the symbol may remain after the refusal, but no slot array may hang from it.
  EXPECT_TRUE(base->vtable_usage == nullptr || base->vtable_usage->used == nullptr);
}

TEST_F(gc_fixture, slot_record_of_a_table_with_an_absurd_size_covers_the_slot) {
  // A size that rounds past 32 bits must not shrink the array to nothing.
  kest *input = object("t.o", ".data\n.globl vt_huge\nvt_huge: .long 0, 0\n"
                              ".size vt_huge, 0xfffffffe\n");
  ASSERT_NE(input, nullptr);
  kest_section *data = section(input, ".data");
  elf_link_entry *huge = lookup("vt_huge");
  ASSERT_NE(huge, nullptr);
  // Rounding 0xfffffffe up to a multiple of 4 gives 2^32, which is 0 in 32 bits. The array then
  // has to be sized from the slot instead: 4 + 4 = 8 bytes, or two entries.
  ASSERT_TRUE(elf_note_vtable_slot(input, data, huge, 4));
  EXPECT_EQ(huge->vtable_usage->size, 8u);
  EXPECT_EQ(huge->vtable_usage->used[1], 1u);
  EXPECT_EQ(huge->vtable_usage->used[0], 0u);
}

TEST_F(gc_fixture, inheritance_records_need_a_table_and_refuse_loops) {
  kest *input = object("t.o", tables_source);
  ASSERT_NE(input, nullptr);
  kest_section *data = section(input, ".data");
  elf_link_entry *base = lookup("vt_base");
  elf_link_entry *derived = lookup("vt_derived");

  // The child is named by its offset in the section, not by its symbol. vt_base fills the first 16
  // bytes, so offset 16 finds vt_derived.
  ASSERT_TRUE(elf_note_vtable_parent(input, data, base, 16));
  EXPECT_EQ(derived->vtable_usage->parent, base);
  // A null parent records that the table at offset 0 is a root. A marker is stored instead of
  // null, which keeps a known root apart from a table nothing was recorded for.
  ASSERT_TRUE(elf_note_vtable_parent(input, data, nullptr, 0));
  EXPECT_EQ(base->vtable_usage->parent, elf_vtable_no_parent());

  // Nothing is defined at offset 8.
  kest_set_error(KERR_NONE);
  EXPECT_FALSE(elf_note_vtable_parent(input, data, base, 8));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  EXPECT_NE(captured_reports().find("No symbol found for INHERIT"), std::string::npos);

  // vt_base deriving from vt_derived would close a loop.
  captured_reports().clear();
  // vt_derived already has vt_base as its parent, so following the parents from either would never
  // end. The refusal must also leave the root marker on vt_base in place.
  EXPECT_FALSE(elf_note_vtable_parent(input, data, derived, 0));
  EXPECT_NE(captured_reports().find("virtual table inheritance loops"), std::string::npos);
  EXPECT_EQ(base->vtable_usage->parent, elf_vtable_no_parent());
  // A table cannot derive from itself either.
  EXPECT_FALSE(elf_note_vtable_parent(input, data, derived, 16));
}

// A table whose second slot nobody calls through: the collection clears
// that slot's relocation and the function it named goes.
const char vtable_program[] = R"(
.text
.globl _start
_start:
 movl $vt, %eax
 call *(%eax)
 ret
.section .text.f1,"ax",@progbits
f1: ret
.section .text.f2,"ax",@progbits
f2: ret
.section .data.vt,"aw",@progbits
.globl vt
vt: .long f1, f2
.size vt, 8
)";

TEST_F(gc_fixture, collection_clears_uncalled_table_slots_and_removes_their_targets) {
  kest *input = object("vt.o", vtable_program);
  ASSERT_NE(input, nullptr);
  context_.input_files = input;
  // A list of one root, with no next element. It lives on the stack, which is enough because the
  // sweep runs inside this function.
  link_name_list root{nullptr, "_start"};
  context_.gc_roots = &root;
  kest_section *table = section(input, ".data.vt");
  elf_link_entry *vt = lookup("vt");
  ASSERT_TRUE(vt && table);
  // The assembly source carries no virtual-table records, so this call and the next supply them:
  // vt has no parent, and only the slot at offset 0 is called.
  ASSERT_TRUE(elf_note_vtable_parent(input, table, nullptr, 0));
  ASSERT_TRUE(elf_note_vtable_slot(input, table, vt, 0));

  // Marking runs from _start in .text to vt and from there through slot 0 to f1. f2 is named only
  // by the slot at offset 4, which is unused, so nothing keeps its section.
  ASSERT_TRUE(elf_sweep_sections(output_, &context_));
  EXPECT_FALSE(section(input, ".text")->flags & SF_EXCLUDE);
  EXPECT_FALSE(table->flags & SF_EXCLUDE);
  EXPECT_FALSE(section(input, ".text.f1")->flags & SF_EXCLUDE);
  EXPECT_TRUE(section(input, ".text.f2")->flags & SF_EXCLUDE);

  // The second slot's relocation is cleared in the cache the final link
  // reads; the first still names f1's section.
  const elf_internal_rela *relocs = elf_section_data_of(table)->relocs;
  ASSERT_NE(relocs, nullptr);
  // An r_info of 0 is symbol 0 with type R_386_NONE, so the entry stays in the array but asks for
  // nothing.
  EXPECT_EQ(relocs[1].r_info, 0u);
  EXPECT_NE(relocs[0].r_info, 0u);
}

// A slot called through the base class's table is used in the derived
// class's table too.
const char derived_program[] = R"(
.text
.globl _start
_start:
 movl $vt_derived, %eax
 call *4(%eax)
 ret
.section .text.b1,"ax",@progbits
b1: ret
.section .text.b2,"ax",@progbits
b2: ret
.section .text.d1,"ax",@progbits
d1: ret
.section .text.d2,"ax",@progbits
d2: ret
.section .data.vt_base,"aw",@progbits
.globl vt_base
vt_base: .long b1, b2
.size vt_base, 8
.section .data.vt_derived,"aw",@progbits
.globl vt_derived
vt_derived: .long d1, d2
.size vt_derived, 8
)";

TEST_F(gc_fixture, slots_used_through_a_base_table_stay_in_the_derived_one) {
  kest *input = object("derived.o", derived_program);
  ASSERT_NE(input, nullptr);
  context_.input_files = input;
  link_name_list root{nullptr, "_start"};
  context_.gc_roots = &root;
  kest_section *base_data = section(input, ".data.vt_base");
  kest_section *derived_data = section(input, ".data.vt_derived");
  elf_link_entry *base = lookup("vt_base");
  elf_link_entry *derived = lookup("vt_derived");
  ASSERT_TRUE(base && derived && base_data && derived_data);
  ASSERT_TRUE(elf_note_vtable_parent(input, base_data, nullptr, 0));
  ASSERT_TRUE(elf_note_vtable_parent(input, derived_data, base, 0));
  // Offset 4 is recorded on the base only, although the code loads vt_derived. The derived table
  // has to inherit this mark through its parent link, which keeps slot 1 and with it d2.
  ASSERT_TRUE(elf_note_vtable_slot(input, derived_data, base, 4));

  ASSERT_TRUE(elf_sweep_sections(output_, &context_));
  // Slot 0 is unused in both tables, so the relocation naming d1 must not keep its section.
  EXPECT_TRUE(section(input, ".text.d1")->flags & SF_EXCLUDE);
  EXPECT_FALSE(section(input, ".text.d2")->flags & SF_EXCLUDE);
  // Nothing references the base table itself.
  EXPECT_TRUE(base_data->flags & SF_EXCLUDE);
}

} // namespace
