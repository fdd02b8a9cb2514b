// Stand-in objects of plugin-claimed files: what they hold once read back,
// how their definitions step aside for the real objects, and the host
// layout of the records exchanged with plugins.

#include "kest/stub.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/elflink.h"
#include "test_support.h"
#include "vek/plugin.h"

namespace {

class stub_fixture : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("stub_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    object_path_ = (dir_ / "regular.o").string();
    ASSERT_TRUE(assemble_object(object_path_, ".globl main, foo\n.text\nmain: call foo\n"));
    regular_ = kest_open_read(object_path_.c_str(), nullptr);
    ASSERT_NE(regular_, nullptr);
    ASSERT_TRUE(kest_check_format(regular_, FORMAT_OBJECT));
    output_ = kest_create("out", regular_);
    ASSERT_NE(output_, nullptr);
    table_ = elf_link_table_create(output_);
    ASSERT_NE(table_, nullptr);
    callbacks_ = quiet_link_callbacks();
    callbacks_.multiple_definition = [](link_context *, const char *, kest *, kest_section *,
                                        uint32_t, kest *, kest_section *, uint32_t) {
      ADD_FAILURE() << "multiple definition";
      return true;
    };
    start_executable_link(context_, &callbacks_, table_, output_);
  }
  void TearDown() override {
    elf_link_table_free(table_);
    for (kest *handle : stubs_)
      kest_close(handle);
    kest_close(regular_);
    kest_close(output_);
    std::filesystem::remove_all(dir_);
  }

  kest *stub(const char *name, const std::vector<kest_stub_symbol> &symbols) {
    kest *handle = kest_make_stub_object(name, output_, symbols.data(), uint32_t(symbols.size()));
    EXPECT_NE(handle, nullptr);
    if (handle) stubs_.push_back(handle);
    return handle;
  }

  elf_link_entry *lookup(const char *name) {
    return elf_entry(link_hash_lookup(table_, name, false, false, false));
  }

  std::filesystem::path dir_;
  std::string object_path_;
  kest *regular_ = nullptr;
  kest *output_ = nullptr;
  link_hash_table *table_ = nullptr;
  link_callbacks callbacks_{};
  link_context context_{};
  std::vector<kest *> stubs_;
};

TEST_F(stub_fixture, SymbolsReadBackWithTheirKinds) {
  kest *handle = stub("a.o", {{"def", STUB_DEFINED, 0, 0},
                              {"weakdef", STUB_WEAK_DEFINED, 0, 0},
                              {"undef", STUB_UNDEFINED, 0, 0},
                              {"weakundef", STUB_WEAK_UNDEFINED, 0, 0},
                              {"buffer", STUB_COMMON, 0, 96},
                              {"hidden", STUB_DEFINED, STV_HIDDEN, 0}});
  ASSERT_NE(handle, nullptr);
  EXPECT_STREQ(handle->file_name, "a.o");
  ASSERT_TRUE(handle->target->add_symbols(handle, &context_));
  EXPECT_EQ(lookup("def")->root.type, LH_DEFINED);
  EXPECT_EQ(lookup("def")->root.def_section->owner, handle);
  EXPECT_EQ(lookup("weakdef")->root.type, LH_DEFWEAK);
  EXPECT_EQ(lookup("undef")->root.type, LH_UNDEFINED);
  EXPECT_EQ(lookup("weakundef")->root.type, LH_UNDEFWEAK);
  EXPECT_EQ(lookup("buffer")->root.type, LH_COMMON);
  EXPECT_EQ(lookup("buffer")->root.common_size, 96u);
  EXPECT_EQ(elf_visibility(lookup("hidden")), uint32_t(STV_HIDDEN));
  // A stand-in never asks for an executable stack.
  EXPECT_NE(kest_section_by_name(handle, ".note.GNU-stack"), nullptr);
}

// Before the real objects come, the stand-in's definitions give way: the
// one a regular file refers to stays wanted (undefined), the other is
// forgotten, and the real definition then enters without a clash and with
// its own size and type.
TEST_F(stub_fixture, DefinitionsStepAsideForTheRealObject) {
  kest *handle = stub("ir.o", {{"foo", STUB_DEFINED, 0, 0}, {"lonely", STUB_DEFINED, 0, 0}});
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->target->add_symbols(handle, &context_));
  ASSERT_TRUE(regular_->target->add_symbols(regular_, &context_));
  static kest *placeholder;
  placeholder = handle;
  ASSERT_TRUE(kest_forget_stub_definitions(
      &context_, [](const kest *file) { return file == placeholder; },
      [](const char *name) { return std::string(name) == "foo"; }));
  EXPECT_EQ(lookup("foo")->root.type, LH_UNDEFINED);
  EXPECT_EQ(lookup("lonely")->root.type, LH_NEW);
  EXPECT_EQ(lookup("lonely")->dynamic_index, -1);

  std::string real = (dir_ / "real.o").string();
  ASSERT_TRUE(assemble_object(real, ".globl foo\n.type foo,@function\n.size foo,3\n.text\n"
                                    "foo: nop\nnop\nret\n"));
  kest *real_handle = kest_open_read(real.c_str(), nullptr);
  ASSERT_NE(real_handle, nullptr);
  stubs_.push_back(real_handle);
  ASSERT_TRUE(kest_check_format(real_handle, FORMAT_OBJECT));
  ASSERT_TRUE(real_handle->target->add_symbols(real_handle, &context_));
  elf_link_entry *foo = lookup("foo");
  EXPECT_EQ(foo->root.type, LH_DEFINED);
  EXPECT_EQ(foo->root.def_section->owner, real_handle);
  EXPECT_EQ(foo->size, 3u);
  EXPECT_EQ(foo->elf_type, STT_FUNC);
}

// Plugins are built against the host's C layout of these records, with
// pointer-sized vector values (16-byte entries on a 64-bit host).
TEST(PluginRecords, HostLayout) {
  EXPECT_EQ(offsetof(plugin_tv, pointer), sizeof(void *) == 8 ? 8u : 4u);
  EXPECT_EQ(sizeof(plugin_tv), 2 * sizeof(void *));
  EXPECT_EQ(offsetof(plugin_input_file, fd), sizeof(void *));
  EXPECT_EQ(offsetof(plugin_input_file, offset), sizeof(void *) == 8 ? 16u : 8u);
  EXPECT_EQ(offsetof(plugin_input_file, handle), sizeof(void *) == 8 ? 32u : 24u);
  EXPECT_EQ(offsetof(plugin_symbol, kind), 2 * sizeof(void *));
  EXPECT_EQ(offsetof(plugin_symbol, size), sizeof(void *) == 8 ? 24u : 16u);
  EXPECT_EQ(offsetof(plugin_symbol, resolution), sizeof(void *) == 8 ? 40u : 28u);
  EXPECT_EQ(sizeof(plugin_symbol), sizeof(void *) == 8 ? 48u : 32u);
}

} // namespace
