// The DWARF line-program decoder: special and standard opcodes, operation
// advance, end of sequence, include directories and file names, the
// ordering of rows and sequences, the lookup of the row that covers an
// address, version 5 headers, and malformed programs.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kest/dwarf1.h"
#include "kest/dwarf2.h"
#include "kest/kest.h"
#include "tests/unit/kest_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Emits seven bits at a time, lowest first, with the top bit set while more follow. The test sits
// at the end of the loop so that zero still gives one byte; 300 becomes 0xac 0x02.
void put_uleb(bytes &out, uint64_t value) {
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(byte | (value ? 0x80 : 0));
  } while (value);
}

// The signed form may stop only when the remaining value is pure sign and bit 6 of the last byte
// already shows that sign. So -1 is the single byte 0x7f, while 99 (0x63, bit 6 set) needs 0xe3
// 0x00, or it would read back as negative.
void put_sleb(bytes &out, int64_t value) {
  for (;;) {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    bool done = (value == 0 && !(byte & 0x40)) || (value == -1 && (byte & 0x40));
    out.push_back(byte | (done ? 0 : 0x80));
    if (done) return;
  }
}

// Appends the value in little-endian order whatever the host's byte order; 0x100 gives 00 01 00
// 00.
void put32(bytes &out, uint32_t value) {
  for (int i = 0; i < 4; i++)
    out.push_back((uint8_t)(value >> (8 * i)));
}

// The name is stored with its closing zero. An empty string would leave a lone zero, which ends a
// directory or file list in the old header, so entries there need non-empty names.
void put_string(bytes &out, const std::string &s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

struct file_spec {
  std::string name;
  // Index into the directories: 0 is the compilation directory and 1 is the first entry of
  // `header_spec::dirs`.
  uint32_t dir;
};

// The parameters of a version 2 to 4 line-program header.
struct header_spec {
  // Also decides the layout: line_unit() leaves the `max_ops` byte out below version 4.
  uint16_t version = 4;
  uint8_t min_length = 1;
  uint8_t max_ops = 1;
  // With a range of 14 this lets a special opcode move the line by -5 to +8.
  int8_t line_base = -5;
  uint8_t line_range = 14;
  // The first special opcode. Opcodes 1 to 12 are then standard ones, and the header lists an
  // operand count for each of those twelve.
  uint8_t opcode_base = 13;
  std::vector<std::string> dirs;
  // File numbers in these versions start at 1, so the default header makes a.c file 1, the file a
  // program starts with.
  std::vector<file_spec> files = {{"a.c", 0}};
};

// A whole line-number program: header and `program`.
bytes line_unit(const header_spec &h, const bytes &program) {
  // Operand counts of standard opcodes 1 to 12, kept at index opcode - 1. A decoder can skip an
  // opcode it does not act on by reading that many ULEB operands.
  static const uint8_t standard_lengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};
  // The unit is built from the inside out because each length field precedes the bytes it counts:
  // first the header proper, then everything after the unit length, then the unit.
  bytes after_length;
  after_length.push_back((uint8_t)h.version);
  after_length.push_back((uint8_t)(h.version >> 8));
  bytes header;
  header.push_back(h.min_length);
  if (h.version >= 4) header.push_back(h.max_ops);
  header.push_back(1); // default is_stmt
  header.push_back((uint8_t)h.line_base);
  header.push_back(h.line_range);
  header.push_back(h.opcode_base);
  // There are `opcode_base` - 1 counts, as opcode 0 introduces extended opcodes and has no entry.
  // Opcodes past the twelve known ones are declared without operands.
  for (int i = 1; i < h.opcode_base; i++)
    header.push_back(i <= 12 ? standard_lengths[i - 1] : 0);
  for (const std::string &dir : h.dirs)
    put_string(header, dir);
  // A zero byte closes the directory list, and is needed even when there are no directories.
  header.push_back(0);
  for (const file_spec &f : h.files) {
    put_string(header, f.name);
    put_uleb(header, f.dir);
    // Modification time and file length, both left as zero for unknown.
    put_uleb(header, 0);
    put_uleb(header, 0);
  }
  header.push_back(0);
  // The header length counts from just after its own field to the first opcode, which is exactly
  // the size of `header`.
  put32(after_length, (uint32_t)header.size());
  after_length.insert(after_length.end(), header.begin(), header.end());
  after_length.insert(after_length.end(), program.begin(), program.end());
  bytes unit;
  // The unit length leaves out its own four bytes.
  put32(unit, (uint32_t)after_length.size());
  unit.insert(unit.end(), after_length.begin(), after_length.end());
  return unit;
}

// Program builder.
struct program {
  bytes code;
  // Held by reference, so the header must outlive the builder. special() reads it at the time of
  // the call, so the line base, line range and opcode base must be set before that.
  const header_spec &h;
  explicit program(const header_spec &header) : h(header) {}
  // An extended opcode: 0, the length 5, then opcode 2 and the four address bytes that the length
  // covers.
  program &set_address(uint32_t a) {
    code.insert(code.end(), {0, 5, 2});
    put32(code, a);
    return *this;
  }
  program &end_sequence() {
    code.insert(code.end(), {0, 1, 1});
    return *this;
  }
  // Appends a row from the current address, file and line. The plain advance opcodes only change
  // registers, so a change shows up in the table at the next copy or special opcode.
  program &copy() {
    code.push_back(1);
    return *this;
  }
  // The operand counts operations, not bytes: with a minimum instruction length of 2, an advance
  // of 3 moves the address by 6.
  program &advance_pc(uint64_t n) {
    code.push_back(2);
    put_uleb(code, n);
    return *this;
  }
  program &advance_line(int64_t n) {
    code.push_back(3);
    put_sleb(code, n);
    return *this;
  }
  // The number is passed through as given: it counts from 1 in versions 2 to 4 and from 0 in
  // version 5.
  program &set_file(uint64_t n) {
    code.push_back(4);
    put_uleb(code, n);
    return *this;
  }
  // Advances the address as special opcode 255 would, but appends no row and leaves the line
  // alone.
  program &const_add_pc() {
    code.push_back(8);
    return *this;
  }
  // The operand is a plain 16-bit byte count, neither ULEB coded nor scaled by the minimum
  // instruction length.
  program &fixed_advance_pc(uint16_t n) {
    code.insert(code.end(), {9, (uint8_t)n, (uint8_t)(n >> 8)});
    return *this;
  }
  // A special opcode: operations advance, then line advance.
  program &special(uint32_t ops, int32_t lines) {
    // `lines` must lie in the range that the header allows, -5 to 8 by default. With the default
    // header, special(0x10, 2) gives (2 + 5) + 14 * 16 + 13 = 244, and special(0, -1) gives 4 + 0
    // + 13 = 17.
    uint32_t opcode = (uint32_t)(lines - h.line_base) + h.line_range * ops + h.opcode_base;
    // The opcode has to fit one byte; a larger advance would be cut to some other opcode by the
    // cast below.
    EXPECT_LE(opcode, 255u);
    code.push_back((uint8_t)opcode);
    return *this;
  }
  // Inserts bytes untouched, for opcodes that have no builder method; the caller supplies lengths
  // and operands.
  program &raw(std::initializer_list<uint8_t> b) {
    code.insert(code.end(), b);
    return *this;
  }
};

// Holds what a decode needs: an open handle, the bytes being decoded and the capture of reported
// errors. The tests build bytes with `program` and line_unit(), pass them to decode() and then ask
// the table about addresses.
class LineProgram : public ::testing::Test {
protected:
  void SetUp() override {
    handle_ = kest_create("lines.o", nullptr);
    ASSERT_NE(handle_, nullptr);
    // Makes sure that the decoder gets a handle with a target, whether or not kest_create() chose
    // one.
    if (!handle_->target) handle_->target = &elf32_i386_vec;
  }
  void TearDown() override { kest_close(handle_); }

  line_table *decode(const bytes &unit, const char *comp_dir = nullptr,
                     const dwarf_sections_view *strings = nullptr) {
    // The bytes are copied into the fixture so that they outlive the call while a test queries the
    // table. The next decode() replaces them, so a test should be done with one table before it
    // decodes again.
    image_ = unit;
    return dwarf_decode_line_table(handle_, image_.data(), (uint32_t)image_.size(), 0, 4, comp_dir,
                                   strings);
  }

  // "file:line" at `address`, or "none".
  static std::string at(const line_table *table, uint32_t address) {
    const char *file = nullptr;
    uint32_t line = 0;
    // A failed lookup reads "none", while a row found without a file name reads "(null)", so the
    // two cannot be confused in an expectation.
    if (!dwarf_line_table_lookup(table, address, &file, &line)) return "none";
    return std::string(file ? file : "(null)") + ":" + std::to_string(line);
  }

  // Expects each address of `rows` to look up as its "file:line" (or
  // "none").
  static void expect_lookups(const line_table *table,
                             std::initializer_list<std::pair<uint32_t, const char *>> rows) {
    // `expected` is a C string but at() returns a std::string, so this compares contents and not
    // pointers.
    for (const auto &[address, expected] : rows)
      EXPECT_EQ(at(table, address), expected) << "at 0x" << std::hex << address;
  }

  kest *handle_ = nullptr;
  bytes image_;
  CaptureErrors errors_;
};

TEST_F(LineProgram, RowsCoverUpToTheNextRowAndTheSequenceEnd) {
  header_spec h;
  program p(h);
  p.set_address(0x10).advance_line(4).copy().special(0x10, 2).advance_pc(0x10).end_sequence();
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  expect_lookups(table, {{0x0f, "none"},
                         {0x10, "a.c:5"},
                         {0x1f, "a.c:5"},
                         {0x20, "a.c:7"},
                         {0x2f, "a.c:7"},
                         {0x30, "none"}});
  EXPECT_EQ(captured_reports(), "");
}

TEST_F(LineProgram, AddressAdvanceOfEachOpcode) {
  header_spec h;
  // Doubles the advances counted in operations, but not that of fixed_advance_pc(), which counts
  // bytes: it takes 0x124 to 0x134.
  h.min_length = 2;
  program p(h);
  // const_add_pc advances by (255 - 13) / 14 = 17 operations of 2 bytes.
  p.set_address(0x100)
      .copy()         // 0x100 line 1
      .const_add_pc() // 0x122
      .special(1, 1)  // 0x124 line 2
      .fixed_advance_pc(0x10)
      .special(0, -1) // 0x134 line 1
      .advance_pc(3)  // 0x13a
      .advance_line(40)
      .copy() // 0x13a line 41
      .advance_pc(1)
      .end_sequence(); // 0x13c
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  expect_lookups(table, {{0x121, "a.c:1"},
                         {0x123, "a.c:1"},
                         {0x124, "a.c:2"},
                         {0x133, "a.c:2"},
                         {0x134, "a.c:1"},
                         {0x13a, "a.c:41"},
                         {0x13b, "a.c:41"},
                         {0x13c, "none"}});
}

TEST_F(LineProgram, SeveralOperationsPerInstruction) {
  header_spec h;
  h.min_length = 4;
  // Takes effect because the default version is 4; line_unit() writes this byte only from that
  // version on.
  h.max_ops = 2;
  program p(h);
  // Three operations from index 0: one whole instruction (4 bytes) and
  // index 1; one more: the next instruction, index 0.
  p.set_address(0x40)
      .copy()
      .advance_pc(3)
      .advance_line(1)
      .copy()
      .advance_pc(1)
      .advance_line(1)
      .copy()
      .advance_pc(2)
      .end_sequence();
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  // The second row is at 0x44 with index 1. One more operation completes that instruction and
  // gives 0x48 with index 0, and the last two make one whole instruction, so the end is 0x4c.
  expect_lookups(table, {{0x43, "a.c:1"}, {0x44, "a.c:2"}, {0x48, "a.c:3"}, {0x4c, "none"}});
}

TEST_F(LineProgram, FileNamesFromDirectoriesAndCompilationDirectory) {
  header_spec h;
  h.dirs = {"inc", "/abs"};
  // b.h belongs to the first directory and c.h to the second. d.c names directory 1 too, but its
  // own name is absolute and must win over it.
  h.files = {{"a.c", 0}, {"b.h", 1}, {"c.h", 2}, {"/x/d.c", 1}};
  program p(h);
  // Each special opcode moves one byte and one line, so address i holds the row of file i + 1 at
  // line i + 1, and one lookup per address checks one file name.
  p.set_address(0)
      .copy()
      .set_file(2)
      .special(1, 1)
      .set_file(3)
      .special(1, 1)
      .set_file(4)
      .special(1, 1)
      .advance_pc(1)
      .end_sequence();
  bytes unit = line_unit(h, p.code);
  // The same unit is read with and without a compilation directory. It may prefix relative results
  // only: inc/b.h changes between the two cases, /abs/c.h does not.
  struct {
    const char *comp_dir;
    const char *names[4];
  } cases[] = {
      {"/src", {"/src/a.c:1", "/src/inc/b.h:2", "/abs/c.h:3", "/x/d.c:4"}},
      {nullptr, {"a.c:1", "inc/b.h:2", "/abs/c.h:3", "/x/d.c:4"}},
  };
  for (const auto &c : cases) {
    line_table *table = decode(unit, c.comp_dir);
    ASSERT_NE(table, nullptr) << captured_reports();
    for (uint32_t i = 0; i < 4; i++)
      EXPECT_EQ(at(table, i), c.names[i]) << (c.comp_dir ? c.comp_dir : "no comp dir");
  }
  EXPECT_EQ(captured_reports(), "");
}

TEST_F(LineProgram, BadFileNumbersGiveUnknown) {
  header_spec h;
  program p(h);
  // The header has one file, so 7 is beyond the table. The rows are still expected, with a
  // placeholder name, as a bad file number does not fail the program.
  p.set_address(0).set_file(0).copy().set_file(7).special(1, 1).advance_pc(1).end_sequence();
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(at(table, 0), "<unknown>:1");
  EXPECT_EQ(at(table, 1), "<unknown>:2");
  // Only the index beyond the table is reported; index 0 is "no file".
  EXPECT_EQ(captured_reports(), "Dwarf Error: mangled line number section (bad file number).\n");
}

TEST_F(LineProgram, SequencesAreSortedAndContainedOnesDropped) {
  header_spec h;
  program p(h);
  p.set_address(0x100).advance_line(99).copy().advance_pc(0x20).end_sequence(); // [0x100,0x120)
  p.set_address(0x0).copy().advance_pc(0x40).end_sequence();                    // [0, 0x40) line 1
  p.set_address(0x10).advance_line(49).copy().advance_pc(0x10).end_sequence();  // inside: dropped
  // The range written is [0x30,0x50), and its first part is already covered by [0,0x40), so only
  // the rest of it is found.
  p.set_address(0x30).advance_line(9).copy().advance_pc(0x20).end_sequence();   // [0x40,0x50)
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  expect_lookups(table, {{0x00, "a.c:1"},
                         {0x18, "a.c:1"},
                         {0x3f, "a.c:1"},
                         {0x40, "a.c:10"},
                         {0x4f, "a.c:10"},
                         {0x50, "none"},
                         {0x100, "a.c:100"},
                         {0x11f, "a.c:100"},
                         {0x120, "none"}});
}

TEST_F(LineProgram, OutOfOrderRowsAndRepeatedAddresses) {
  header_spec h;
  program p(h);
  // The line register goes up by one between rows whatever the address does, so each line number
  // tells which row, in program order, answered a lookup.
  p.set_address(0x20)
      .copy() // 0x20 line 1
      .set_address(0x10)
      .advance_line(1)
      .copy() // 0x10 line 2, below the last row
      .set_address(0x18)
      .advance_line(1)
      .copy() // 0x18 line 3, between them
      .set_address(0x30)
      .advance_line(1)
      .copy() // 0x30 line 4
      .advance_line(1)
      .copy() // 0x30 again: line 5 replaces it
      .advance_pc(8)
      .end_sequence();
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  expect_lookups(table, {{0x0f, "none"},
                         {0x10, "a.c:2"},
                         {0x17, "a.c:2"},
                         {0x18, "a.c:3"},
                         {0x20, "a.c:1"},
                         {0x30, "a.c:5"},
                         {0x38, "none"}});
}

TEST_F(LineProgram, DefineFileAndStandardOpcodesWithOperands) {
  header_spec h;
  program p(h);
  // DW_LNE_define_file "z.c", then opcode 12 (set_isa, one operand) and
  // opcode 10 (prologue_end, none) are skipped.
  p.set_address(0)
      .raw({0, 7, 3, 'z', '.', 'c', 0, 0, 0, 0})
      .raw({12, 0x85, 0x01})
      .raw({10})
      .set_file(2)
      .copy()
      .advance_pc(4)
      .end_sequence();
  line_table *table = decode(line_unit(h, p.code));
  ASSERT_NE(table, nullptr) << captured_reports();
  // The header already holds file 1, so the defined file becomes number 2. The operand of opcode
  // 12 is two bytes long (0x85 0x01, or 133), so skipping it means following the continuation bit.
  EXPECT_EQ(at(table, 2), "z.c:1");
}

TEST_F(LineProgram, MalformedProgramsFail) {
  // Each case spoils one thing. Those with a bad header have an empty program, so the report can
  // only come from the header.
  struct damage {
    const char *title;
    header_spec h;
    bytes program;
    const char *report;
  } cases[] = {
      {"unknown extended opcode", {}, {0, 1, 9}, "Dwarf Error: mangled line number section.\n"},
      {"set_address cut short",
       {},
       {0, 5, 2, 0x10, 0x00},
       "Dwarf Error: mangled line number section.\n"},
      {"advance_pc without its operand", {}, {2}, "Dwarf Error: mangled line number section.\n"},
      {"version 1", {.version = 1}, {}, "Dwarf Error: Unhandled .debug_line version 1.\n"},
      {"no operations per instruction",
       {.max_ops = 0},
       {},
       "Dwarf Error: Invalid maximum operations per instruction.\n"},
      {"line range 0", {.line_range = 0}, {}, "Dwarf Error: mangled line number section.\n"},
  };
  for (const damage &d : cases) {
    // The reports pile up in one string, so it is emptied first to compare just the message of
    // this case.
    captured_reports().clear();
    EXPECT_EQ(decode(line_unit(d.h, d.program)), nullptr) << d.title;
    EXPECT_EQ(captured_reports(), d.report) << d.title;
  }
}

TEST_F(LineProgram, TruncatedUnitsNeverReadPastTheSection) {
  header_spec h;
  h.dirs = {"inc"};
  h.files = {{"a.c", 0}, {"b.c", 1}};
  program p(h);
  p.set_address(0x10).copy().set_file(2).special(3, 2).advance_pc(4).end_sequence();
  bytes unit = line_unit(h, p.code);
  // Every cut of the unit decodes or fails, reading only the bytes given
  // (the image is exactly as long as the cut, so a sanitizer sees any
  // overrun).
  for (size_t cut = 0; cut < unit.size(); cut++) {
    // A fresh allocation of exactly `cut` bytes. For a cut of 0 the pointer is valid but not one
    // byte may be read through it.
    std::unique_ptr<uint8_t[]> part(new uint8_t[cut]);
    std::copy(unit.begin(), unit.begin() + (long)cut, part.get());
    line_table *table =
        dwarf_decode_line_table(handle_, part.get(), (uint32_t)cut, 0, 4, nullptr, nullptr);
    // The result does not matter; the lookup is made to walk whatever table a cut unit gave. It
    // must happen before `part` is freed at the end of the round.
    if (table) at(table, 0x10);
  }
  // The loop stops one byte short of the whole unit, so the uncut one is tried here and has to
  // decode.
  EXPECT_NE(decode(unit), nullptr);
}

TEST_F(LineProgram, Version5HeaderWithEntryFormats) {
  // .debug_line_str: "/src\0main.c\0inc.h\0"
  const char line_str[] = "/src\0main.c\0inc.h";
  // The size takes in the literal's closing zero, which ends "inc.h". The strings start at offsets
  // 0, 5 and 12, the values that the entries below store.
  dwarf_sections_view strings{(const uint8_t *)line_str, sizeof line_str, nullptr, 0};
  bytes header;
  header.push_back(1); // min length
  header.push_back(1); // max ops
  header.push_back(1); // default is_stmt
  // The line base, line range and opcode base must equal the defaults of `header_spec`, because
  // the builder below encodes its special opcode with those defaults.
  header.push_back((uint8_t)-5);
  header.push_back(14);
  header.push_back(13);
  for (uint8_t n : {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1})
    header.push_back(n);
  // One pair of content type and form: type 1 is the path, and form 0x1f an offset into
  // .debug_line_str.
  header.push_back(1); // directory formats: path as line_strp
  put_uleb(header, 1);
  put_uleb(header, 0x1f);
  put_uleb(header, 1); // one directory
  put32(header, 0);
  // Two pairs, so each file entry below is a four-byte string offset followed by a ULEB directory
  // index.
  header.push_back(2); // file formats: path line_strp, directory index udata
  put_uleb(header, 1);
  put_uleb(header, 0x1f);
  put_uleb(header, 2);
  put_uleb(header, 0x0f);
  put_uleb(header, 2); // two files
  // Offset 5 is "main.c" and offset 12 is "inc.h"; both belong to directory 0.
  put32(header, 5);
  put_uleb(header, 0);
  put32(header, 12);
  put_uleb(header, 0);
  header_spec h;
  program p(h);
  p.set_address(0)
      .set_file(0)
      .advance_line(3)
      .copy()
      .set_file(1)
      .special(4, 1)
      .advance_pc(2)
      .end_sequence();
  // Version 5 places the address size and the segment selector size between the version and the
  // header length, which is why line_unit() cannot build this unit.
  bytes rest = {5, 0, 4, 0}; // version 5, address size 4, selector size 0
  put32(rest, (uint32_t)header.size());
  rest.insert(rest.end(), header.begin(), header.end());
  rest.insert(rest.end(), p.code.begin(), p.code.end());
  bytes unit;
  put32(unit, (uint32_t)rest.size());
  unit.insert(unit.end(), rest.begin(), rest.end());
  // Directory 0 is itself "/src" and absolute, so the compilation directory must not be put in
  // front of it a second time.
  line_table *table = decode(unit, "/src", &strings);
  ASSERT_NE(table, nullptr) << captured_reports();
  expect_lookups(table, {{0, "/src/main.c:4"}, {4, "/src/inc.h:5"}, {6, "none"}});
}

TEST(AddressRanges, FirstRangeFillsThenNeighboursWidenThenNewOnesChain) {
  kest *handle = kest_create("ranges.o", nullptr);
  ASSERT_NE(handle, nullptr);
  // A zeroed range counts as empty: the first call fills it in place instead of chaining a new one
  // after it.
  address_range first{};
  ASSERT_TRUE(add_address_range(handle, &first, 0x10, 0x20));
  EXPECT_EQ(first.low, 0x10u);
  EXPECT_EQ(first.high, 0x20u);
  ASSERT_TRUE(add_address_range(handle, &first, 0x20, 0x30)); // touches the end
  EXPECT_EQ(first.high, 0x30u);
  ASSERT_TRUE(add_address_range(handle, &first, 0x08, 0x10)); // touches the start
  EXPECT_EQ(first.low, 0x08u);
  // This range touches neither end of [0x08,0x30), so it gets an entry of its own.
  ASSERT_TRUE(add_address_range(handle, &first, 0x100, 0x110));
  ASSERT_NE(first.next, nullptr);
  EXPECT_EQ(first.next->low, 0x100u);
  EXPECT_EQ(first.next->high, 0x110u);
  EXPECT_EQ(first.next->next, nullptr);
  kest_close(handle);
}

} // namespace

namespace {

// "ZLIB", the 64-bit big-endian expanded size, then the streams.
bytes zlib_section(uint64_t stated, const std::vector<std::string> &streams) {
  // The size is stated by the caller and not computed, so that a case can give a header that
  // disagrees with its streams.
  bytes out = {'Z', 'L', 'I', 'B'};
  for (int i = 7; i >= 0; i--)
    out.push_back((uint8_t)(stated >> (8 * i)));
  for (const std::string &s : streams) {
    // compressBound() gives the worst case to allocate; compress() then sets `size` to the length
    // really used, and only that part is appended.
    uLongf size = compressBound(s.size());
    bytes packed(size);
    EXPECT_EQ(compress(packed.data(), &size, (const Bytef *)s.data(), s.size()), Z_OK);
    out.insert(out.end(), packed.begin(), packed.begin() + (long)size);
  }
  return out;
}

TEST(CompressedSections, ExpandOnlyWhenEveryStreamEndsAndTheSizeIsExact) {
  kest *handle = kest_create("z.o", nullptr);
  ASSERT_NE(handle, nullptr);
  struct {
    const char *title;
    // The "header only" case is 11 bytes long, one less than the 4 of the magic plus the 8 of the
    // size.
    bytes contents;
    bool expands;
    std::string expanded;
  } cases[] = {
      {"one stream", zlib_section(11, {"hello world"}), true, "hello world"},
      {"two streams one after the other", zlib_section(8, {"abcd", "efgh"}), true, "abcdefgh"},
      {"stated size larger than the data", zlib_section(12, {"hello world"}), false, ""},
      {"stated size smaller than the data", zlib_section(5, {"hello world"}), false, ""},
      {"no ZLIB magic", bytes(20, 'x'), false, ""},
      {"header only", bytes{'Z', 'L', 'I', 'B', 0, 0, 0, 0, 0, 0, 0}, false, ""},
      {"damaged stream",
       [] {
         bytes b = zlib_section(11, {"hello world"});
         // A zlib stream closes with a four-byte checksum. Cutting three bytes leaves the text
         // itself whole but the stream unfinished, which must count as a failure.
         b.resize(b.size() - 3);
         return b;
       }(),
       false, ""},
  };
  for (const auto &c : cases) {
    // Works on a copy because `buffer` and `size` are changed on success. On failure both must be
    // left as they were, still pointing at the copy.
    bytes copy = c.contents;
    uint8_t *buffer = copy.data();
    uint32_t size = (uint32_t)copy.size();
    EXPECT_EQ(expand_compressed_section(handle, &buffer, &size), c.expands) << c.title;
    if (c.expands)
      EXPECT_EQ(std::string((const char *)buffer, size), c.expanded) << c.title;
    else
      EXPECT_TRUE(buffer == copy.data() && size == copy.size()) << c.title;
  }
  kest_close(handle);
}

} // namespace

namespace {

// The symbol-table source over symbols made by hand (judged by their flags).
TEST(SymbolSource, LastFunctionAtOrBelowTheOffsetAndTheFileBeforeIt) {
  // Only the identity and name of these sections matter; symbols belong to a section when they
  // point at it.
  kest_section text{}, data{};
  text.name = ".text";
  data.name = ".data";
  auto sym = [](const char *name, uint32_t flags, kest_section *section, uint32_t value) {
    kest_symbol s{};
    s.name = name;
    s.flags = flags;
    s.section = section;
    s.value = value;
    return s;
  };
  // The order is part of the test: a file symbol stands before the local symbols of its file, so
  // f1 and alias belong to one.c and h to two.c.
  kest_symbol table[] = {
      sym("one.c", SYM_FILE | SYM_LOCAL, &kest_abs_section, 0),
      sym("f1", SYM_FUNCTION | SYM_LOCAL, &text, 0x00),
      sym("object", SYM_OBJECT | SYM_LOCAL, &text, 0x08), // not a function
      sym("label", SYM_LOCAL, &text, 0x10),               // untyped: a candidate
      sym("alias", SYM_LOCAL, &text, 0x10),               // the later one wins the tie
      sym("elsewhere", SYM_FUNCTION | SYM_GLOBAL, &data, 0x18),
      sym("two.c", SYM_FILE | SYM_LOCAL, &kest_abs_section, 0),
      sym("h", SYM_FUNCTION | SYM_LOCAL, &text, 0x20),
      sym("g", SYM_FUNCTION | SYM_GLOBAL, &text, 0x30),
  };
  std::vector<kest_symbol *> symbols;
  for (kest_symbol &s : table)
    symbols.push_back(&s);
  // The search takes no count and stops at the null pointer.
  symbols.push_back(nullptr);
  struct {
    uint32_t offset;
    const char *function;
    const char *file;
  } cases[] = {
      {0x00, "f1", "one.c"},    {0x0f, "f1", "one.c"}, {0x10, "alias", "one.c"},
      {0x1f, "alias", "one.c"}, {0x20, "h", "two.c"},  {0x30, "g", nullptr},
      {0x1000, "g", nullptr},
  };
  // 0x0f gives f1 although "object" is nearer, and 0x1f gives alias although "elsewhere" has the
  // value 0x18, because that one lies in another section. For g, a global, the file is null even
  // though two.c stands before it.
  for (const auto &c : cases) {
    // Starts as a non-null text, so the null expected for g has to be stored by the call.
    const char *file = "unset";
    const char *function = nullptr;
    ASSERT_TRUE(
        find_function_by_symbols(nullptr, &text, symbols.data(), c.offset, &file, &function))
        << c.offset;
    EXPECT_STREQ(function, c.function) << c.offset;
    EXPECT_STREQ(file, c.file) << c.offset;
  }
  const char *function = nullptr;
  // The only candidate in .data is at 0x18, above the offset asked for, so nothing is at or below
  // it. Without a symbol table there is nothing to find either.
  EXPECT_FALSE(find_function_by_symbols(nullptr, &data, symbols.data(), 0x10, nullptr, &function));
  EXPECT_FALSE(find_function_by_symbols(nullptr, &text, nullptr, 0x10, nullptr, &function));
}

} // namespace
