// The hex and raw image formats: record encoders with hand-computed
// checksums, the writers driven through output handles as the final link
// drives them, and the S-record and Intel hex readers with their messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kest/image.h"
#include "kest_capture.h"

namespace {

// Returns one encoded record as a string. The encoder reports the length it wrote, and its call is
// evaluated before the string constructor reads the buffer. The writer tests build their expected
// files with this helper, so they rely on the literal records checked in SrecordLayoutAndChecksum.
std::string srec(uint32_t type, uint32_t address, const std::string &data) {
  char out[SREC_RECORD_MAX];
  return std::string(out,
                     srec_record(out, type, address, reinterpret_cast<const uint8_t *>(data.data()),
                                 uint32_t(data.size())));
}

// Takes the address first and the type second, and derives the length from the data. Data with NUL
// bytes needs a std::string built with an explicit length; a bare literal would end at the first
// NUL.
std::string ihex(uint32_t address, uint32_t type, const std::string &data) {
  char out[IHEX_RECORD_MAX];
  return std::string(out, ihex_record(out, uint32_t(data.size()), address, type,
                                      reinterpret_cast<const uint8_t *>(data.data())));
}

// The body is passed as finished text, with its numbers and names already encoded. The encoder
// adds the percent sign, length, type, checksum and newline.
std::string tekhex(char type, const std::string &body) {
  char out[TEKHEX_RECORD_MAX];
  return std::string(out, tekhex_record(out, type, body.data(), body.size()));
}

TEST(HexRecords, SrecordLayoutAndChecksum) {
  // The count covers address, data and checksum; the address width
  // follows the type; the checksum is the ones' complement of the sum.
  EXPECT_EQ(srec(0, 0, std::string("hello     \0\0", 12)),
            "S00F000068656C6C6F202020202000003C\r\n");
  // The count is 2 address bytes, 2 data bytes and 1 checksum byte, so 05. The sum 05 + 12 + 34 +
  // 01 + 02 is 4E, and its complement is B1.
  EXPECT_EQ(srec(1, 0x1234, "\x01\x02"), "S10512340102B1\r\n");
  EXPECT_EQ(srec(2, 0x123456, "\xaa"), "S205123456AAB4\r\n");
  EXPECT_EQ(srec(7, 0x12345678, ""), "S70512345678E6\r\n");
  EXPECT_EQ(srec(8, 0x10000, ""), "S804010000FA\r\n");
  EXPECT_EQ(srec(9, 0, ""), "S9030000FC\r\n");
}

TEST(HexRecords, SrecordTypeFollowsTheEndAddress) {
  struct {
    // The type used so far is an input because the choice never goes back down: type 2 stays 2
    // even for an end of 0x100.
    uint32_t so_far;
    // The end is exclusive, so 0x10000 still fits type 1, whose last address is 0xffff, and
    // 0x10001 needs type 2. It has 64 bits because data that reaches the top of the 32-bit space
    // ends at 0x100000000.
    uint64_t end;
    uint32_t type;
  } const cases[] = {
      {0, 0x10, 1},      {1, 0x10000, 1},   {1, 0x10001, 2}, {2, 0x100, 2},
      {1, 0x1000000, 2}, {2, 0x1000001, 3}, {3, 0x10, 3},    {1, 0x100000000ull, 3},
  };
  for (const auto &c : cases)
    EXPECT_EQ(srec_data_type(c.so_far, c.end), c.type) << std::hex << c.end;
}

TEST(HexRecords, SrecordDataBytesAreBounded) {
  // The limit is a global that the writers also use. It is saved here and restored at the end,
  // since the writer tests expect records of 16 data bytes.
  uint32_t saved = kest_srec_max_data_bytes;
  EXPECT_EQ(srec_record_data_bytes(1), 16u);
  kest_srec_max_data_bytes = 0;
  EXPECT_EQ(srec_record_data_bytes(3), 1u);
  kest_srec_max_data_bytes = 300;
  // The count byte can be at most 255 and also covers the address and the checksum. That leaves
  // 255 - 2 - 1 = 252 data bytes for type 1 and 255 - 4 - 1 = 250 for type 3. A setting of 0 is
  // raised to 1, so a writer still moves forward.
  EXPECT_EQ(srec_record_data_bytes(1), 252u);
  EXPECT_EQ(srec_record_data_bytes(3), 250u);
  // The longest record still has a count that fits in one byte.
  std::string data(250, '\x11');
  std::string record = srec(3, 0xffffffff, data);
  EXPECT_EQ(record.substr(0, 4), "S3FF");
  // The terms are the type mark, the count, eight address digits, two digits for each of the 250
  // data bytes, the checksum and the line end.
  EXPECT_EQ(record.size(), 2 + 2 + 8 + 500 + 2 + 2u);
  kest_srec_max_data_bytes = saved;
}

TEST(HexRecords, IntelHexLayoutAndChecksum) {
  // The checksum is the two's complement of the sum of all other bytes.
  EXPECT_EQ(ihex(0x10, 0, "address gap"), ":0B0010006164647265737320676170A7\r\n");
  EXPECT_EQ(ihex(0, 1, ""), ":00000001FF\r\n");
  // The bytes 02, 00, 00, 04, 12 and 34 add up to 4C, and the byte that brings the sum to 100 is
  // B4.
  EXPECT_EQ(ihex(0, 4, "\x12\x34"), ":020000041234B4\r\n");
  EXPECT_EQ(ihex(0, 2, std::string("\x10\x00", 2)), ":020000021000EC\r\n");
  EXPECT_EQ(ihex(0, 5, std::string("\x00\x10\x00\x00", 4)), ":0400000500100000E7\r\n");
}

TEST(HexRecords, TekhexRecordsNumbersAndNames) {
  // The length counts all characters after the percent sign except the newline: two for itself,
  // one type, two checksum and two body characters make 07. The checksum adds character values,
  // here 0 + 7 + 8 + 1 + 0 = 16, written as 10. It leaves out its own two digits.
  EXPECT_EQ(tekhex('8', "10"), "%0781010\n");
  // Characters that are not hex digits have values too: '$' counts 36, so 0 + 7 + 3 + 1 + 36 = 47,
  // which is 2F.
  EXPECT_EQ(tekhex('3', "1$"), "%0732F1$\n");
  EXPECT_EQ(tekhex('3', "5.text"), "%0B31A5.text\n");

  struct {
    uint32_t value;
    const char *text;
  } const numbers[] = {{0, "10"},
                       {5, "15"},
                       {0x10, "210"},
                       {0x1234, "41234"},
                       {0x80000000, "880000000"},
                       {0xffffffff, "8FFFFFFFF"}};
  for (const auto &n : numbers) {
    char out[16];
    EXPECT_EQ(std::string(out, tekhex_number(out, n.value)), n.text);
  }
  struct {
    const char *name;
    const char *text;
  } const names[] = {{nullptr, "1$"},
                     {"", "1$"},
                     {"abc", "3abc"},
                     {"fifteen_chars_x", "Ffifteen_chars_x"},
                     {"sixteen_chars_xy", "0sixteen_chars_xy"},
                     {"a_name_of_twenty_chars", "0a_name_of_twenty"}};
  for (const auto &n : names) {
    char out[32];
    EXPECT_EQ(std::string(out, tekhex_name(out, n.name)), n.text);
  }
}

// ---------------------------------------------------------------------------
// Writers.

struct piece {
  // One section to be written. The address and the load address are separate so that tests can
  // show which of the two ends up in the file.
  const char *name;
  uint32_t flags;
  uint32_t address;
  uint32_t load_address;
  std::string data;
};

// The flags of a section that belongs in an image. The tests leave out SF_LOAD where a section
// must not appear in the output.
constexpr uint32_t LOADED = SF_ALLOC | SF_LOAD | SF_CONTENTS;

class HexImage : public testing::Test {
protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char path[] = "/tmp/kest_hex_XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir = path;
  }
  void TearDown() override {
    kest_cache_close_all();
    std::system(("rm -rf " + dir).c_str());
  }

  // Binary mode keeps the carriage returns, which are part of the expected records.
  std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Writes the pieces (in the order given) through an output of `target`
  // and answers the file.
  std::string image(const char *target, const std::vector<piece> &pieces, uint32_t entry = 0,
                    std::vector<kest_symbol> symbols = {}) {
    // The name is the same on each call, so a second image in one test replaces the first.
    // Expected S-record headers spell out this path because the writer puts the output's name
    // there.
    std::string path = dir + "/out";
    kest *output = kest_open_write(path.c_str(), target);
    EXPECT_NE(output, nullptr);
    if (!output) return "";
    EXPECT_TRUE(kest_set_format(output, FORMAT_OBJECT));
    std::vector<kest_section *> sections;
    // Each section gets its size and addresses before any contents are written. The first write
    // can already fix where all sections go, so a size set later would come too late.
    for (const piece &p : pieces) {
      kest_section *s = kest_make_section_with_flags(output, p.name, p.flags);
      s->size = uint32_t(p.data.size());
      s->address = p.address;
      s->load_address = p.load_address;
      sections.push_back(s);
    }
    std::vector<kest_symbol *> table;
    for (kest_symbol &symbol : symbols) {
      // Symbols without a section are placed in the first one, so a test names a section only for
      // special cases such as absolute symbols. The table points into the symbols parameter, which
      // lives until after the output is closed.
      if (!symbol.section) symbol.section = sections.at(0);
      table.push_back(&symbol);
    }
    // The table ends with a null pointer, which the count passed below does not include.
    table.push_back(nullptr);
    if (!symbols.empty())
      EXPECT_TRUE(kest_set_symbol_table(output, table.data(), uint32_t(symbols.size())));
    output->entry_address = entry;
    for (size_t i = 0; i < pieces.size(); i++)
      EXPECT_TRUE(kest_set_section_contents(output, sections[i], pieces[i].data.data(), 0,
                                            pieces[i].data.size()));
    // The file is read only after the close, because the output may be completed, or refused, at
    // that point, as TekhexRefusesUndefinedSymbols shows.
    EXPECT_TRUE(kest_close(output)) << kest_error_message(kest_get_error());
    return slurp(path);
  }

  std::string dir;
};

TEST_F(HexImage, SrecordTypeAtTheFirstBoundary) {
  std::string sixteen(16, '\x5a');
  std::string at_10000 = image("srec", {{".data", LOADED, 0x10000, 0x10000, sixteen}});
  // Sixteen bytes at 0x10000 end past the 16-bit range and need type 2, while the same bytes at
  // 0xfff0 end exactly at 0x10000 and still fit type 1. The closing record matches the data type:
  // 8 goes with 2, and 9 with 1. It carries the entry address.
  EXPECT_EQ(at_10000, srec(0, 0, dir + "/out") + srec(2, 0x10000, sixteen) + srec(8, 0, ""));
  std::string below = image("srec", {{".data", LOADED, 0xfff0, 0xfff0, sixteen}}, 0x1234);
  EXPECT_EQ(below, srec(0, 0, dir + "/out") + srec(1, 0xfff0, sixteen) + srec(9, 0x1234, ""));
}

TEST_F(HexImage, SrecordChunksAreSortedSplitAndAtLoadAddresses) {
  std::string text(20, 'T'), data = "DATA";
  // Written out of order; the data section's load address differs from its
  // address; the note is not loaded and leaves no trace.
  std::string file = image("srec",
                           {{".data", LOADED, 0x8000, 0x1100, data},
                            {".note", SF_ALLOC | SF_CONTENTS, 0x0, 0x0, "NOTE"},
                            {".text", LOADED, 0x1000, 0x1000, text}},
                           0x1000);
  // The twenty bytes of text are split into 16 and 4, the second part at 0x1010. The data appears
  // at 0x1100, its load address, and after the text although it was written first.
  EXPECT_EQ(file, srec(0, 0, dir + "/out") + srec(1, 0x1000, text.substr(0, 16)) +
                      srec(1, 0x1010, text.substr(16)) + srec(1, 0x1100, data) +
                      srec(9, 0x1000, ""));
  // A high section raises the type for the whole file.
  file = image("srec", {{".a", LOADED, 0x10, 0x10, "a"}, {".b", LOADED, 0, 0x2000000, "b"}});
  // Even the byte at 0x10 is written as type 3, so the type must be settled from all sections
  // before the first data record is written. The closing record is then type 7.
  EXPECT_EQ(file, srec(0, 0, dir + "/out") + srec(3, 0x10, "a") + srec(3, 0x2000000, "b") +
                      srec(7, 0, ""));
}

TEST_F(HexImage, SymbolsrecListsSymbolsFirst) {
  std::vector<kest_symbol> symbols(3);
  symbols[0].name = "start";
  symbols[0].value = 0x10;
  symbols[0].flags = SYM_GLOBAL;
  symbols[1].name = ".Llocal";
  symbols[1].flags = SYM_LOCAL;
  symbols[2].name = "zero";
  symbols[2].flags = SYM_GLOBAL;
  // An absolute symbol is listed with its bare value. The symbol named start has no section, gets
  // .text from image, and is listed as 0x4000 + 0x10.
  symbols[2].section = &kest_abs_section;
  std::string file = image("symbolsrec", {{".text", LOADED, 0x4000, 0x4000, "x"}}, 0, symbols);
  std::string name = dir + "/out";
  EXPECT_EQ(file, "$$ " + name + "\r\n  start $4010\r\n  zero $0\r\n$$ \r\n" + srec(0, 0, name) +
                      srec(1, 0x4000, "x") + srec(9, 0, ""));
}

TEST_F(HexImage, SrecordHeaderKeepsFortyCharactersOfTheName) {
  std::string long_dir = dir + "/" + std::string(50, 'd');
  ASSERT_EQ(std::system(("mkdir " + long_dir).c_str()), 0);
  std::string path = long_dir + "/out";
  kest *output = kest_open_write(path.c_str(), "srec");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
  ASSERT_TRUE(kest_close(output));
  // The output has no sections, so only the header and a closing record remain. The directory name
  // of 50 characters makes the path longer than the 40 that are kept.
  EXPECT_EQ(slurp(path), srec(0, 0, path.substr(0, 40)) + srec(9, 0, ""));
}

TEST_F(HexImage, IntelHexBaseRecords) {
  std::string sixteen = "0123456789abcdef";
  // Crossing a 64 KiB boundary below 1 MiB: segment bases.
  EXPECT_EQ(image("ihex", {{".data", LOADED, 0, 0x1fff8, sixteen}}),
            ihex(0, 2, std::string("\x10\x00", 2)) + ihex(0xfff8, 0, sixteen.substr(0, 8)) +
                ihex(0, 2, std::string("\x20\x00", 2)) + ihex(0, 0, sixteen.substr(8)) +
                ihex(0, 1, ""));
  // High addresses: a linear base, and the segment base is reset first.
  EXPECT_EQ(image("ihex", {{".a", LOADED, 0, 0x10000, "a"}, {".b", LOADED, 0, 0x12340000, "b"}}),
            ihex(0, 2, std::string("\x10\x00", 2)) + ihex(0, 0, "a") +
                ihex(0, 2, std::string("\0\0", 2)) + ihex(0, 4, "\x12\x34") + ihex(0, 0, "b") +
                ihex(0, 1, ""));
  // Low data needs no base record at all.
  EXPECT_EQ(image("ihex", {{".a", LOADED, 0, 0x100, "abc"}}),
            ihex(0x100, 0, "abc") + ihex(0, 1, ""));
}

// Overlapping load addresses come back below 1 MiB after a linear base:
// the base is left again before the segment base is taken.
TEST_F(HexImage, IntelHexOverlapLeavesTheLinearBase) {
  // Holds 0x20 bytes, which is 32, so the section runs from 0xffff0 across 1 MiB to 0x10000f. The
  // first half is reached with segment base 0xf000 and the second with linear base 0x0010. Section
  // .b then goes back to 0xffff8, which needs the segment base again.
  std::string twenty(0x20, 'a');
  EXPECT_EQ(image("ihex", {{".a", LOADED, 0, 0xffff0, twenty}, {".b", LOADED, 0, 0xffff8, "b"}}),
            ihex(0, 2, std::string("\xf0\x00", 2)) + ihex(0xfff0, 0, twenty.substr(0, 16)) +
                ihex(0, 2, std::string("\0\0", 2)) + ihex(0, 4, std::string("\x00\x10", 2)) +
                ihex(0, 0, twenty.substr(16)) + ihex(0, 4, std::string("\0\0", 2)) +
                ihex(0, 2, std::string("\xf0\x00", 2)) + ihex(0xfff8, 0, "b") + ihex(0, 1, ""));
}

TEST_F(HexImage, IntelHexStartRecords) {
  piece one{".a", LOADED, 0, 0x100, "a"};
  // An entry address of 0 counts as none, so no start record is written.
  EXPECT_EQ(image("ihex", {one}, 0), ihex(0x100, 0, "a") + ihex(0, 1, ""));
  EXPECT_EQ(image("ihex", {one}, 0x100000),
            ihex(0x100, 0, "a") + ihex(0, 5, std::string("\x00\x10\x00\x00", 4)) + ihex(0, 1, ""));
  // Below 1 MiB the entry is written as a segment and an offset: 0x1000 * 16 + 0x2345 = 0x12345.
  // From 0x100000 on, as in the case above, it takes the linear start record with the full 32-bit
  // address.
  EXPECT_EQ(image("ihex", {one}, 0x12345),
            ihex(0x100, 0, "a") + ihex(0, 3, std::string("\x10\x00\x23\x45", 4)) + ihex(0, 1, ""));
}

TEST_F(HexImage, VerilogImage) {
  std::string seventeen = "ABCDEFGHIJKLMNOPQ";
  EXPECT_EQ(
      image("verilog", {{".b", LOADED, 0, 0x2000, "\x01"}, {".a", LOADED, 0, 0x10, seventeen}}),
      "@00000010\r\n41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 \r\n51 \r\n"
      "@00002000\r\n01 \r\n");
}

TEST_F(HexImage, TekhexDataSectionsAndSymbols) {
  std::vector<kest_symbol> symbols(3);
  symbols[0].name = "weak_one";
  symbols[0].value = 4;
  symbols[0].flags = SYM_WEAK;
  symbols[1].name = "main";
  symbols[1].value = 0;
  symbols[1].flags = SYM_GLOBAL;
  symbols[2].name = "nothing";
  symbols[2].flags = 0; // neither local nor global: skipped
  std::string file =
      image("tekhex", {{".text", LOADED | SF_CODE, 0x100, 0x100, "\xaa\xbb"}}, 0, symbols);
  // Data goes out in groups of 32 bytes at a time: the address 0x100, the two bytes that exist,
  // and 30 zero bytes as filler.
  std::string group = "3100AABB" + std::string(60, '0');
  // In the section record, "5.text" is the name, 1 marks a section, and 3100 and 3102 are its
  // start and exclusive end. Symbol values are written with the section address added, so the
  // value 4 becomes 3104. The symbols follow in table order after the data and the section.
  EXPECT_EQ(file, tekhex('6', group) + tekhex('3', "5.text131003102") +
                      tekhex('3', "5.text8weak_one3104") + tekhex('3', "5.text34main3100") +
                      "%0781010\n");
}

TEST_F(HexImage, TekhexRefusesUndefinedSymbols) {
  std::string path = dir + "/out";
  kest *output = kest_open_write(path.c_str(), "tekhex");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
  kest_symbol undefined{};
  undefined.name = "missing";
  undefined.section = &kest_und_section;
  kest_symbol *table[] = {&undefined, nullptr};
  ASSERT_TRUE(kest_set_symbol_table(output, table, 1));
  // The undefined symbol is noticed only when the output is closed. The handle still exists after
  // the failure and is released by kest_close_all_done.
  EXPECT_FALSE(kest_close(output));
  EXPECT_EQ(kest_get_error(), KERR_WRONG_FORMAT);
  kest_close_all_done(output);
}

TEST_F(HexImage, BinaryPlacesSectionsFromTheLowestLoadAddress) {
  // The first write is empty: the sections are placed by it all the same.
  std::string file = image("binary", {{".empty", LOADED, 0, 0, ""},
                                      {".data", LOADED, 0x9000, 0x3000, "DDDD"},
                                      {".comment", SF_CONTENTS, 0, 0, "ignored"},
                                      {".text", LOADED, 0x1000, 0x1000, "TT"}});
  // The lowest section with contents to load is .text at 0x1000, so .data at 0x3000 goes to offset
  // 0x2000 and the file ends at 0x2004. If the empty section at 0 counted as the lowest,
  // everything would move up by 0x1000. The gap is filled with zeros.
  ASSERT_EQ(file.size(), 0x2004u);
  EXPECT_EQ(file.substr(0, 2), "TT");
  EXPECT_EQ(file.substr(2, 0x2000 - 2), std::string(0x2000 - 2, '\0'));
  EXPECT_EQ(file.substr(0x2000), "DDDD");
}

// ---------------------------------------------------------------------------
// Readers.

class HexReader : public HexImage {
protected:
  kest *open(const std::string &name, const std::string &text, const char *target = nullptr) {
    std::string path = dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << text;
    kest *handle = kest_open_read(path.c_str(), target);
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  static std::string contents(kest *handle, kest_section *section) {
    std::string bytes(section->size, '\0');
    EXPECT_TRUE(kest_get_section_contents(handle, section, bytes.data(), 0, section->size));
    return bytes;
  }
  // Renders all sections as text so that one comparison checks names, load addresses, sizes,
  // contents and order. The contents are appended separately from the formatted part, because they
  // may contain NUL bytes or be longer than the line buffer.
  static std::string layout(kest *handle) {
    std::string out;
    char line[64];
    for (kest_section *s = handle->sections; s; s = s->next) {
      std::snprintf(line, sizeof line, "%s@%x+%u ", s->name, unsigned(s->load_address),
                    unsigned(s->size));
      out += line;
      out += contents(handle, s) + ";";
    }
    return out;
  }
};

TEST_F(HexReader, SymbolsrecSectionsSymbolsAndEntry) {
  kest *handle = open("a.sym", "$$ mod\r\n  foo $1234\r\n  bar $0\r\n$$ \r\n"
                               "S00600004844521B\r\nS1071000AABBCCDDDA\r\nS1051004EEFFF9\r\n"
                               "S104200011CA\r\nS9031000EC\r\n");
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  // No target was named when the file was opened, so this also checks that the format was
  // recognized from the contents.
  EXPECT_EQ(handle->target, &symbolsrec_vec);
  // The four bytes at 0x1000 are followed directly by two at 0x1004, so both records join into one
  // section of six. The gap before 0x2000 starts a new one, and the header record creates none.
  EXPECT_EQ(layout(handle), ".sec1@1000+6 \xaa\xbb\xcc\xdd\xee\xff;.sec2@2000+1 \x11;");
  EXPECT_EQ(handle->sections->flags, LOADED);
  EXPECT_EQ(handle->entry_address, 0x1000u);
  kest_symbol **symbols = kest_cached_symbol_table(handle);
  ASSERT_NE(symbols, nullptr);
  ASSERT_EQ(handle->symbol_count, 2u);
  EXPECT_STREQ(symbols[0]->name, "foo");
  EXPECT_EQ(symbols[0]->value, 0x1234u);
  EXPECT_EQ(kest_symbol_class(symbols[0]), 'A');
  EXPECT_STREQ(symbols[1]->name, "bar");
  kest_close(handle);
}

TEST_F(HexReader, IntelHexBasesJoinContiguousData) {
  kest *handle =
      open("a.hex", ":020000021000EC\r\n:04FFFC0001020304F7\r\n:020000022000DC\r\n"
                    ":0400000005060708E2\r\n:020000020000FC\r\n:020000040800F2\r\n:010010009956\r\n"
                    ":0400000508000000EF\r\n:00000001FF\r\n");
  ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT));
  EXPECT_EQ(handle->target, &ihex_vec);
  // Segment base 0x1000 with offset 0xfffc gives 0x1fffc, and four bytes lead to 0x20000, exactly
  // where base 0x2000 with offset 0 goes on. Contiguity is judged by the full address, so the base
  // record between them does not split the section. The last byte lies at 0x08000000 + 0x10.
  EXPECT_EQ(layout(handle), ".sec1@1fffc+8 \x01\x02\x03\x04\x05\x06\x07\x08;.sec2@8000010+1 \x99;");
  EXPECT_EQ(handle->entry_address, 0x08000000u);
  kest_close(handle);
}

// What the writers produce, the readers read back.
TEST_F(HexReader, WrittenImagesReadBack) {
  // The first section crosses 0x20000, so the Intel hex file changes its base in the middle of it,
  // and the second forces type 3 for the S-records. Multiples of 7 give varied bytes, among them
  // NUL, carriage return and line feed, so lost or swapped records would show.
  std::string big(100, 'x');
  for (size_t i = 0; i < big.size(); i++)
    big[i] = char(i * 7);
  for (const char *target : {"srec", "ihex"}) {
    std::string file = image(
        target, {{".a", LOADED, 0, 0x1fff0, big}, {".b", LOADED, 0, 0x12340000, "end"}}, 0x1fff0);
    kest *handle = open(std::string("back.") + target, file);
    ASSERT_TRUE(kest_check_format(handle, FORMAT_OBJECT)) << target;
    EXPECT_EQ(layout(handle), ".sec1@1fff0+100 " + big + ";.sec2@12340000+3 end;") << target;
    EXPECT_EQ(handle->entry_address, 0x1fff0u) << target;
    kest_close(handle);
  }
}

struct malformed_case {
  const char *name;
  const char *text;
  kest_error error;
  const char *message; // "" for none; "%s" stands for the file
};

const malformed_case malformed_cases[] = {
    {"a.srec", "S00600004844521B\r\nS1071000AABBCCDD00\r\n", KERR_BAD_VALUE,
     "%s:2: Bad checksum in S-record file\n"},
    {"a.srec", "S1071000AABBCCDDDA\r\n\r\nX\r\n", KERR_BAD_VALUE,
     "%s:3: Unexpected character `X' in S-record file\n"},
    {"a.srec",
     "S1071000AABBCC\x01"
     "DDA\r\n",
     KERR_BAD_VALUE, "%s:1: Unexpected character `\\001' in S-record file\n"},
    {"a.srec", "S1071000AABBCCDDDA\r\nS4030000FC\r\n", KERR_BAD_VALUE,
     "%s:2: Unexpected character `4' in S-record file\n"},
    {"a.srec", "S1071000AABB", KERR_TRUNCATED, ""},
    {"a.sym", "$$ m\r\n  foo 12\r\n", KERR_BAD_VALUE,
     "%s:2: Unexpected character `1' in S-record file\n"},
    {"a.hex", ":0100000000FF\r\n:03000000010203F8\r\n", KERR_BAD_VALUE,
     "%s:2: bad checksum in Intel Hex file (expected 247, found 248)\n"},
    {"a.hex", ":0100000000FF\r\nG\r\n", KERR_BAD_VALUE,
     "%s:2: unexpected character `G' in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:0100000600F9\r\n", KERR_BAD_VALUE,
     "%s:2: unrecognized ihex type 6 in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:010000020AF3\r\n", KERR_BAD_VALUE,
     "%s:2: bad extended address record length in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:020000030000FB\r\n", KERR_BAD_VALUE,
     "%s:2: bad extended start address length in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:0100000400FB\r\n", KERR_BAD_VALUE,
     "%s:2: bad extended linear address record length in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:0100000500FA\r\n", KERR_BAD_VALUE,
     "%s:2: bad extended linear start address length in Intel Hex file\n"},
    {"a.hex", ":0100000000FF\r\n:0300", KERR_TRUNCATED, ""},
};

TEST_F(HexReader, MalformedFilesAreReportedAndNotRecognized) {
  for (const malformed_case &c : malformed_cases) {
    // Created anew for each case, before the file is opened, so the captured text holds only the
    // messages of this file.
    CaptureErrors errors;
    kest *handle = open(c.name, c.text);
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(kest_check_format(handle, FORMAT_OBJECT)) << c.text;
    EXPECT_EQ(kest_get_error(), c.error) << c.text;
    std::string expected = c.message;
    size_t at = expected.find("%s");
    // The readers report the full path, which is known only at run time. An empty message has no
    // placeholder and then demands that nothing at all is reported, as for truncated files.
    if (at != std::string::npos) expected.replace(at, 2, dir + "/" + c.name);
    EXPECT_EQ(errors.text(), expected) << c.text;
    // The good records before the fault may already have produced sections. A file that is not
    // recognized must leave none of them on the handle.
    EXPECT_EQ(handle->section_count, 0u);
    kest_close(handle);
  }
}

} // namespace
