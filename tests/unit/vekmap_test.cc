/*
 * Checks the text of the map listing by pointing config.map_stream at a memory stream and
 * comparing what the print functions leave there. The fixture places the output .text at 0x1000,
 * so an expected address is 0x1000 plus the offset a test picks. A listing test builds sections or
 * statements by hand, prints them and calls text(), which hands back the output so far and starts
 * an empty capture. config, link_info and lang are globals, so SetUp prepares them and TearDown
 * detaches what it is about to free.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "vek/veklang.h"
#include "vek/veklex.h"
#include "vek/vekmain.h"
#include "vek/vekmap.h"

namespace {

// Captures what the listing writes to the map stream.
class map_fixture : public ::testing::Test {
protected:
  // The defaults come first so that the reset cannot undo the assignments further down. A failed
  // ASSERT only leaves SetUp: gtest skips the test body but still runs TearDown, which is why map_
  // starts null and is tested there.
  void SetUp() override {
    set_default_settings();
    lang_init();
    output_ = kest_create("out", nullptr);
    input_ = kest_create("in.o", nullptr);
    ASSERT_TRUE(output_ && input_);
    link_info.output_file = output_;
    out_text_ = kest_make_section(output_, ".text");
    ASSERT_NE(out_text_, nullptr);
    out_text_->address = 0x1000;
    map_ = open_memstream(&buffer_, &size_);
    config.map_stream = map_;
  }
  // The stream closes before free() because closing may still write to or move buffer_, and
  // config.map_stream is cleared first so that no global points at a closed stream.
  void TearDown() override {
    config.map_stream = nullptr;
    if (map_) std::fclose(map_);
    std::free(buffer_);
    link_info.output_file = nullptr;
    kest_close(input_);
    kest_close(output_);
  }
  // open_memstream updates buffer_ and size_ only on a flush or close, hence the flush before the
  // copy. The new stream makes a second call return only what was printed in between.
  std::string text() {
    std::fflush(map_);
    std::string t(buffer_, size_);
    std::fclose(map_);
    std::free(buffer_);
    buffer_ = nullptr;
    map_ = open_memstream(&buffer_, &size_);
    config.map_stream = map_;
    return t;
  }
  kest_section *input_section(const char *name, uint32_t size, uint32_t offset) {
    kest_section *s = kest_make_section(input_, name);
    s->size = size;
    s->output_section = out_text_;
    s->output_offset = offset;
    return s;
  }

  kest *output_ = nullptr, *input_ = nullptr;
  kest_section *out_text_ = nullptr;
  FILE *map_ = nullptr;
  char *buffer_ = nullptr;
  size_t size_ = 0;
};

// The address starts after 16 columns. A leading blank and 13 characters leave two blanks of
// padding; 14 characters would leave only one, so such a name gets its own line and 16 blanks
// stand in for it on the next.
TEST_F(map_fixture, input_section_name_column) {
  struct {
    const char *name;
    const char *expected;
  } cases[] = {
      {".text", " .text          0x00001010       0x20 in.o\n"},
      {".text.exactly", " .text.exactly  0x00001010       0x20 in.o\n"}, // 1 + 13 columns
      {".text.fourteen", " .text.fourteen\n                0x00001010       0x20 in.o\n"},
      {".data.rel.ro.local", " .data.rel.ro.local\n                0x00001010       0x20 in.o\n"},
  };
  for (const auto &c : cases) {
    print_input_section(input_section(c.name, 0x20, 0x10), false);
    EXPECT_EQ(text(), c.expected) << c.name;
  }
}

// Follows the running address: .a ends at 0x1010 + 0x20 = 0x1030, where .b is shown twice. Its
// first line counts as size 0 and moves nothing; the second counts 8 bytes, so .c appears at
// 0x1038.
TEST_F(map_fixture, section_outside_the_output_shows_at_the_running_address) {
  kest_section *placed = input_section(".a", 0x20, 0x10);
  kest_section *left_out = input_section(".b", 0x8, 0);
  left_out->output_section = nullptr;
  print_input_section(placed, false);
  print_input_section(left_out, false); // inside the memory map: size 0
  print_input_section(left_out, true);  // the discarded list: real size
  // A stripped output section no longer belongs to the output.
  kest_section *stripped = kest_make_section(output_, ".gone");
  stripped->flags |= SF_EXCLUDE;
  // Here output_section is not null, so a null check alone would take .c as placed and work out
  // its address from the excluded section.
  kest_section *in_stripped = input_section(".c", 0, 0);
  in_stripped->output_section = stripped;
  print_input_section(in_stripped, false);
  EXPECT_EQ(text(), " .a             0x00001010       0x20 in.o\n"
                    " .b             0x00001030        0x0 in.o\n"
                    " .b             0x00001030        0x8 in.o\n"
                    " .c             0x00001038        0x0 in.o\n");
}

TEST_F(map_fixture, size_before_relaxing) {
  kest_section *s = input_section(".text", 0x20, 0);
  // A raw_size that differs from size asks for the second line. Its 27 blanks cover the name
  // column (16), the address (10) and a separator, so 0x28 lands right under 0x20.
  s->raw_size = 0x28;
  print_input_section(s, false);
  s->raw_size = 0x20; // unchanged: no second line
  print_input_section(s, false);
  EXPECT_EQ(text(), " .text          0x00001000       0x20 in.o\n" + std::string(27, ' ') +
                        "      0x28 (size before relaxing)\n"
                        " .text          0x00001000       0x20 in.o\n");
}

TEST_F(map_fixture, memory_configuration_lists_regions_and_attributes) {
  memory_region *rom = region_lookup("rom", true);
  rom->origin = 0x1000;
  rom->length = 0x2000;
  // The listing has its own attribute order, so "rx" is shown as xr. Passing true inverts the
  // letters and adds !w; further down, "!a" gets the same effect from the mark inside the string.
  set_region_attributes(rom, "rx", false);
  set_region_attributes(rom, "w", true);
  memory_region *ram = region_lookup("ram", true);
  // The mask leaves 0x23456789, which fills all eight digits. ram gets no attributes, so its line
  // must end right after the length.
  ram->origin = 0x123456789u & 0xffffffffu;
  ram->length = 0x800;
  memory_region *plain = region_lookup("plain", true);
  plain->length = 0x10;
  set_region_attributes(plain, "!a", false);
  print_map();
  std::string t = text();
  EXPECT_NE(t.find("\nMemory Configuration\n\n"
                   "Name             Origin             Length             Attributes\n"
                   "rom              0x00001000        0x00002000         xr !w\n"
                   "ram              0x23456789        0x00000800\n"
                   "plain            0x00000000        0x00000010         !a\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\nLinker script and memory map\n\n"), std::string::npos);
  EXPECT_EQ(t.find("Discarded input sections"), std::string::npos);
}

TEST_F(map_fixture, simple_statements) {
  auto *pad = static_cast<padding_statement *>(stat_alloc(sizeof(padding_statement)));
  pad->header.kind = STMT_PADDING;
  pad->out_section = out_text_;
  pad->out_offset = 0x4;
  pad->size = 3;
  auto *fill = static_cast<fill_pattern *>(stat_alloc(sizeof(fill_pattern) + 1));
  fill->size = 2;
  fill->bytes[0] = 0x90;
  fill->bytes[1] = 0xcc;
  pad->fill = fill;
  auto *fs = static_cast<fill_statement *>(stat_alloc(sizeof(fill_statement)));
  fs->header.kind = STMT_FILL;
  fs->fill = fill;
  auto *data = static_cast<data_statement *>(stat_alloc(sizeof(data_statement)));
  data->header.kind = STMT_DATA;
  data->type = SHORT;
  data->value = 0xbeef;
  data->exp = make_number(0xbeef);
  data->out_section = out_text_;
  data->out_offset = 0x8;
  auto *ins = static_cast<insert_statement *>(stat_alloc(sizeof(insert_statement)));
  ins->header.kind = STMT_INSERT;
  ins->where = ".data";
  ins->before = true;
  auto *target = static_cast<target_statement *>(stat_alloc(sizeof(target_statement)));
  target->header.kind = STMT_TARGET;
  target->format = "binary";
  auto *group = static_cast<group_statement *>(stat_alloc(sizeof(group_statement)));
  group->header.kind = STMT_GROUP;
  // target is linked only into the group's body, so its line between START GROUP and END GROUP
  // shows that printing a group descends into it.
  stmt_list_init(&group->body);
  stmt_list_append(&group->body, &target->header);
  for (statement *s : {&pad->header, &fs->header, &data->header, &ins->header, &group->header})
    print_statement(s, abs_output_section);
  EXPECT_EQ(text(), " *fill*         0x00001004        0x3 90cc\n"
                    " FILL mask 0x90cc\n"
                    "                0x00001008        0x2 SHORT 0xbeef\n"
                    "INSERT BEFORE .data\n"
                    "START GROUP\n"
                    "TARGET(binary)\n"
                    "END GROUP\n");
}

TEST_F(map_fixture, reloc_and_output_statements) {
  static const reloc_howto howto = {
      1,       0,          2,    32,         false,      0,    OVF_BITFIELD,
      nullptr, "R_386_32", true, 0xffffffff, 0xffffffff, false};
  auto *named = static_cast<reloc_statement *>(stat_alloc(sizeof(reloc_statement)));
  named->header.kind = STMT_RELOC;
  named->howto = &howto;
  named->name = "target_sym";
  named->addend = make_number(4);
  named->out_section = out_text_;
  named->out_offset = 0x20;
  auto *by_section = static_cast<reloc_statement *>(stat_alloc(sizeof(reloc_statement)));
  *by_section = *named;
  // The copy shares howto and addend with named. Without a name the listing falls back to the
  // section, hence .text+0x4.
  by_section->name = nullptr;
  by_section->section = out_text_;
  by_section->out_offset = 0x24;
  auto *out = static_cast<output_statement *>(stat_alloc(sizeof(output_statement)));
  out->header.kind = STMT_OUTPUT;
  out->name = "prog";
  lang.output_target = nullptr;
  print_statement(&named->header, abs_output_section);
  print_statement(&by_section->header, abs_output_section);
  print_statement(&out->header, abs_output_section);
  lang.output_target = "elf32-i386";
  print_statement(&out->header, abs_output_section);
  lang.output_target = nullptr;
  EXPECT_EQ(text(), "                0x00001020        0x4 RELOC R_386_32 target_sym+0x4\n"
                    "                0x00001024        0x4 RELOC R_386_32 .text+0x4\n"
                    "OUTPUT(prog)\n"
                    "OUTPUT(prog elf32-i386)\n");
}

TEST_F(map_fixture, unknown_statement_kind_is_an_internal_error) {
  statement odd{};
  odd.kind = static_cast<statement_kind>(99);
  EXPECT_EXIT(print_statement(&odd, abs_output_section), testing::ExitedWithCode(1),
              "internal error");
}

TEST_F(map_fixture, map_that_cannot_be_written_fails_the_link) {
  // The memory stream is given up by hand, and the members are nulled so that TearDown does not
  // release it a second time.
  std::fclose(map_);
  std::free(buffer_);
  buffer_ = nullptr;
  map_ = nullptr;
  config.map_stream = std::fopen("/dev/full", "w");
  ASSERT_NE(config.map_stream, nullptr);
  config.map_file_name = "/dev/full";
  config.link_ok = 1;
  // This short text stays in the stdio buffer, so the write seems to succeed. The device refuses
  // it only when finish_map_file flushes or closes the stream, and the error has to be caught
  // there.
  std::fputs("listing\n", config.map_stream);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(finish_map_file());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cannot write map file /dev/full: No space left on device"), std::string::npos)
      << err;
  EXPECT_EQ(config.link_ok, 0);
  EXPECT_EQ(config.map_stream, nullptr);

  char path[] = "/tmp/vekmap-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  config.map_stream = fdopen(fd, "w");
  config.map_file_name = path;
  config.link_ok = 1;
  std::fputs("listing\n", config.map_stream);
  EXPECT_TRUE(finish_map_file());
  EXPECT_EQ(config.link_ok, 1);
  std::remove(path);
  EXPECT_TRUE(finish_map_file()); // no map: nothing to do
}

} // namespace
