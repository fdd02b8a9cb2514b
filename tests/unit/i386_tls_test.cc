// The i386 thread-local transition decision on an object made by llvm-mc:
// which model each access ends in for each output kind and what sizing has
// learned (the merged GOT kind, the dynamic index), and the reports of
// sequences that cannot be rewritten.

#include "kest/elf32-i386.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/elflink.h"
#include "kest_capture.h"
#include "test_support.h"

namespace {

// A general-dynamic access of the global x (7-byte lea through an index
// register, then the call), one of the local y, and one of the function f.
const char source[] = R"(.text
.globl _start, ___tls_get_addr, x, f
_start:
  leal x@tlsgd(,%ebx,1), %eax
  call ___tls_get_addr@PLT
  leal y@tlsgd(,%ebx,1), %eax
  call ___tls_get_addr@PLT
  leal f@tlsgd(,%ebx,1), %eax
  call ___tls_get_addr@PLT
___tls_get_addr:
f:
  ret
.section .tbss,"awT",@nobits
x: .zero 4
y: .zero 4
)";

class i386_tls : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = make_temp_dir("i386_tls_test_");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/a.o";
    ASSERT_TRUE(assemble_object(path_, source));
    input_ = kest_open_read(path_.c_str(), nullptr);
    ASSERT_NE(input_, nullptr);
    ASSERT_TRUE(kest_check_format(input_, FORMAT_OBJECT));
    output_ = kest_create("out", input_);
    ASSERT_NE(output_, nullptr);
    table_ = i386_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    callbacks_ = quiet_link_callbacks();
    start_executable_link(context_, &callbacks_, table_, output_);
    ASSERT_TRUE(input_->target->add_symbols(input_, &context_));
    text_ = kest_section_by_name(input_, ".text");
    ASSERT_NE(text_, nullptr);
    relocs_ = elf_read_link_relocs(input_, text_, true);
    ASSERT_NE(relocs_, nullptr);
    ASSERT_EQ(text_->reloc_count, 6u);
    ASSERT_TRUE(kest_malloc_and_get_section(input_, text_, &contents_));
  }
  void TearDown() override {
    free(contents_);
    if (table_) i386_link_table_free(table_);
    if (output_) kest_close(output_);
    if (input_) kest_close(input_);
    remove_tree(dir_);
  }

  elf_link_entry *entry(const char *name) {
    return elf_real_entry(elf_entry(link_hash_lookup(table_, name, false, false, false)));
  }

  // The decision for relocation `index` (0: x, 2: y, 4: f) with `contents`
  // (none: as the scan sees it); the type it ends in, or 0 on failure.
  uint32_t decide(uint32_t index, const uint8_t *contents, uint8_t kind) {
    const elf_internal_rela *rel = &relocs_[index];
    uint32_t r_symndx = ELF32_R_SYM(rel->r_info);
    elf_link_entry *h = r_symndx >= elf_tdata(input_)->symtab_hdr.sh_info
                            ? elf_real_entry(elf_global_entry(input_, r_symndx))
                            : nullptr;
    uint32_t type = ELF32_R_TYPE(rel->r_info);
    if (!elf_i386_check_tls_transition(&context_, input_, text_, contents,
                                       &elf_tdata(input_)->symtab_hdr, &type, kind, rel,
                                       relocs_ + text_->reloc_count, h, r_symndx))
      return 0;
    return type;
  }

  std::string dir_, path_;
  kest *input_ = nullptr;
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_callbacks callbacks_{};
  link_context context_{};
  kest_section *text_ = nullptr;
  elf_internal_rela *relocs_ = nullptr;
  uint8_t *contents_ = nullptr;
};

TEST_F(i386_tls, general_dynamic_ends_in_the_model_that_the_output_and_sizing_allow) {
  const struct {
    const char *what;
    bool executable;
    bool scan; // without contents
    int32_t dynamic_index;
    uint8_t kind;
    uint32_t index;
    uint32_t expected;
  } cases[] = {
      {"library keeps it", false, true, 3, GOTUSE_DYN_PAIR, 0, R_386_TLS_GD},
      {"library: the GOT word is a positive offset", false, false, 3, GOTUSE_TP_OFFSET_POS, 0,
       R_386_TLS_GOTIE},
      {"library: the GOT word is a negated offset", false, false, 3, GOTUSE_TP_OFFSET_NEG, 0,
       R_386_TLS_IE_32},
      {"library: both words", false, false, 3, GOTUSE_TP_OFFSET_BOTH, 0, R_386_TLS_IE_32},
      {"library: pair and descriptor stay", false, false, 3, GOTUSE_PAIR_AND_DESCRIPTOR, 0,
       R_386_TLS_GD},
      {"executable scan: a global goes initial exec", true, true, -1, GOTUSE_NONE, 0,
       R_386_TLS_IE_32},
      {"executable: a dynamic global stays initial exec", true, false, 3, GOTUSE_TP_OFFSET, 0,
       R_386_TLS_IE_32},
      {"executable: a global without dynamic index goes local exec", true, false, -1,
       GOTUSE_TP_OFFSET, 0, R_386_TLS_LE_32},
      {"executable scan: a local goes local exec", true, true, -1, GOTUSE_NONE, 2, R_386_TLS_LE_32},
      {"executable: a local goes local exec", true, false, -1, GOTUSE_NONE, 2, R_386_TLS_LE_32},
      {"a function is never rewritten", true, false, -1, GOTUSE_TP_OFFSET, 4, R_386_TLS_GD},
  };
  elf_link_entry *x = entry("x");
  elf_link_entry *f = entry("f");
  ASSERT_TRUE(x && f);
  // The assembler types every symbol named by a TLS operator as TLS.
  f->elf_type = STT_FUNC;
  for (const auto &c : cases) {
    context_.build_executable = c.executable;
    context_.build_shared = !c.executable;
    x->dynamic_index = c.dynamic_index;
    CaptureErrors errors;
    EXPECT_EQ(decide(c.index, c.scan ? nullptr : contents_, c.kind), c.expected) << c.what;
    EXPECT_EQ(errors.text(), "") << c.what;
  }
}

TEST_F(i386_tls, a_sequence_that_does_not_fit_is_reported_with_the_symbol_name) {
  // The call is no longer a call: no model can take the sequence apart.
  contents_[7] = 0x90;
  contents_[19] = 0x90;
  CaptureErrors errors;
  EXPECT_EQ(decide(0, contents_, GOTUSE_NONE), 0u);
  EXPECT_EQ(decide(2, contents_, GOTUSE_NONE), 0u);
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_EQ(errors.text(), path_ +
                               ": TLS transition from R_386_TLS_GD to R_386_TLS_IE_32 against `x' "
                               "at 0x3 in section `.text' failed\n" +
                               path_ +
                               ": TLS transition from R_386_TLS_GD to R_386_TLS_LE_32 against `y' "
                               "at 0xf in section `.text' failed\n");
}

TEST_F(i386_tls, without_the_i386_table_a_local_symbol_is_unknown) {
  contents_[19] = 0x90;
  link_hash_table *plain = elf_link_table_create(output_);
  ASSERT_NE(plain, nullptr);
  context_.symbol_table = plain;
  CaptureErrors errors;
  EXPECT_EQ(decide(2, contents_, GOTUSE_NONE), 0u);
  EXPECT_EQ(errors.text(), path_ + ": TLS transition from R_386_TLS_GD to R_386_TLS_LE_32 against "
                                   "`*unknown*' at 0xf in section `.text' failed\n");
  context_.symbol_table = table_;
  elf_link_table_free(plain);
}

} // namespace
