// Recognising objects ahead of their turn on the thread pool: the handles
// come out as a recognition in turn makes them, their sections numbered in
// the order the link checks them, and a file whose reading reports
// anything (or that is no object) is left untouched for its turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kest/elf.h"
#include "kest/kest.h"
#include "support/threads.h"
#include "tests/unit/kest_capture.h"
#include "tests/unit/test_support.h"

namespace {

const char *const TARGET = "elf32-i386";

// What a recognition decides about a handle, section by section.
std::string describe(kest *abfd) {
  std::string out = std::string(abfd->target->name) + " flags " + std::to_string(abfd->file_flags) +
                    " sections " + std::to_string(abfd->section_count) + "\n";
  for (kest_section *s = abfd->sections; s; s = s->next) {
    const elf_section_data *esd = elf_section_data_of(s);
    out += std::string(s->name) + " " + std::to_string(s->index) + " " + std::to_string(s->flags) +
           " " + std::to_string(s->size) + " " + std::to_string(s->align_power) + " " +
           std::to_string(s->reloc_count) + " " + std::to_string(esd->this_index) + " " +
           (esd->group_name ? esd->group_name : "-") + " " +
           (esd->linked_to ? esd->linked_to->name : "-") + "\n";
  }
  return out;
}

class ElfReadAhead : public ::testing::Test {
protected:
  std::string dir;
  std::vector<std::string> files;
  std::vector<kest *> opened;

  void SetUp() override {
    dir = make_temp_dir("vek-read-ahead-");
    ASSERT_FALSE(dir.empty());
    threads_set_count(4);
  }
  void TearDown() override {
    for (kest *abfd : opened)
      kest_close(abfd);
    remove_tree(dir);
    threads_set_count(0);
  }

  kest *open(const std::string &file) {
    kest *abfd = kest_open_read(file.c_str(), TARGET);
    if (abfd) opened.push_back(abfd);
    return abfd;
  }

  // Opens every file and recognises them all ahead on the pool.
  std::vector<kest *> recognize_ahead(std::vector<bool> *accepted) {
    std::vector<kest *> handles;
    for (const std::string &file : files) {
      kest *abfd = open(file);
      EXPECT_NE(abfd, nullptr) << file;
      EXPECT_TRUE(kest_prepare_recognition_ahead(abfd)) << file;
      handles.push_back(abfd);
    }
    std::vector<uint8_t> result(handles.size());
    parallel_for(uint32_t(handles.size()), 1,
                 [&](uint32_t i) { result[i] = kest_recognize_ahead(handles[i], FORMAT_OBJECT); });
    accepted->assign(result.begin(), result.end());
    return handles;
  }
};

TEST_F(ElfReadAhead, ObjectsComeOutAsInTheirTurnAndAreNumberedThen) {
  const std::string source = dir + "/many.c";
  std::string text;
  for (int i = 0; i < 40; i++)
    text += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) +
            "; }\ninline int g" + std::to_string(i) + "(void) { return f" + std::to_string(i) +
            "(); }\nint (*p" + std::to_string(i) + ")(void) = g" + std::to_string(i) + ";\n";
  ASSERT_TRUE(write_file(source, text));
  ASSERT_TRUE(run_command("clang -m32 -x c++ -c -g -ffunction-sections -fdata-sections '" + source +
                          "' -o '" + dir + "/many.o'"));
  files = {dir + "/many.o", "/usr/lib32/crt1.o", "/usr/lib32/crti.o", "/usr/lib32/crtn.o",
           dir + "/many.o"};

  // In turn, the link checks a file as an archive and then as an object;
  // the error codes left matter to the messages that follow.
  std::vector<std::string> in_turn;
  std::vector<kest_error> errors_in_turn;
  for (const std::string &file : files) {
    kest *abfd = open(file);
    ASSERT_NE(abfd, nullptr);
    ASSERT_FALSE(kest_check_format(abfd, FORMAT_ARCHIVE)) << file;
    errors_in_turn.push_back(kest_get_error());
    ASSERT_TRUE(kest_check_format(abfd, FORMAT_OBJECT)) << file;
    errors_in_turn.push_back(kest_get_error());
    in_turn.push_back(describe(abfd));
  }

  CaptureErrors errors;
  std::vector<bool> accepted;
  std::vector<kest *> ahead = recognize_ahead(&accepted);
  // Something made between two files' turns takes the number in between.
  kest *scratch = open(files[1]);
  ASSERT_NE(scratch, nullptr);
  ASSERT_TRUE(kest_check_format(scratch, FORMAT_OBJECT));
  for (size_t i = 0; i < ahead.size(); i++) {
    SCOPED_TRACE(files[i]);
    ASSERT_TRUE(accepted[i]);
    // Until its turn the handle looks freshly opened.
    EXPECT_EQ(ahead[i]->format, FORMAT_UNKNOWN);
    EXPECT_EQ(ahead[i]->section_count, 0u);
    EXPECT_FALSE(kest_check_format(ahead[i], FORMAT_ARCHIVE));
    EXPECT_EQ(kest_get_error(), errors_in_turn[2 * i]);
    kest_section *made = kest_make_section(scratch, ("between" + std::to_string(i)).c_str());
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(kest_check_format(ahead[i], FORMAT_OBJECT));
    EXPECT_EQ(kest_get_error(), errors_in_turn[2 * i + 1]);
    EXPECT_FALSE(kest_check_format(ahead[i], FORMAT_ARCHIVE));
    EXPECT_EQ(describe(ahead[i]), in_turn[i]);
    int32_t expected = made->id + 1;
    for (kest_section *s = ahead[i]->sections; s; s = s->next)
      EXPECT_EQ(s->id, expected++) << s->name;
  }
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfReadAhead, FilesThatReportOrAreNoObjectsAreLeftForTheirTurn) {
  ASSERT_TRUE(yaml_to_object(dir + "/bad-index.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
  EShStrNdx: 200
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
)"));
  ASSERT_TRUE(yaml_to_object(dir + "/bad-align.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text.odd
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 3
)"));
  ASSERT_TRUE(write_file(dir + "/script.ld", "INPUT(x.o)\n"));
  ASSERT_TRUE(run_command("llvm-ar rcs '" + dir + "/lib.a' /usr/lib32/crti.o"));
  files = {dir + "/bad-index.o", dir + "/bad-align.o", dir + "/script.ld", dir + "/lib.a"};

  CaptureErrors errors;
  std::vector<bool> accepted;
  std::vector<kest *> ahead = recognize_ahead(&accepted);
  EXPECT_EQ(errors.text(), "");
  for (size_t i = 0; i < ahead.size(); i++) {
    SCOPED_TRACE(files[i]);
    EXPECT_FALSE(accepted[i]);
    EXPECT_EQ(ahead[i]->format, FORMAT_UNKNOWN);
    EXPECT_EQ(ahead[i]->section_count, 0u);
  }
  // In its turn each says what it has to say.
  EXPECT_TRUE(kest_check_format(ahead[0], FORMAT_OBJECT));
  EXPECT_FALSE(kest_check_format(ahead[1], FORMAT_OBJECT));
  EXPECT_FALSE(kest_check_format(ahead[2], FORMAT_OBJECT));
  EXPECT_TRUE(kest_check_format(ahead[3], FORMAT_ARCHIVE));
  EXPECT_EQ(errors.text(),
            "warning: " + dir + "/bad-index.o has a corrupt string table index - ignoring\n" + dir +
                "/bad-align.o: section `.text.odd' has alignment 0x3, which is not a " +
                "power of two\n");
}

} // namespace
