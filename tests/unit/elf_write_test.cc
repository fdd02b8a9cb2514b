// Writing ELF files: output handles with a few sections at chosen addresses
// are laid out and closed, and the result is checked with llvm-readelf (which
// must not warn) and, for a static program, by running it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "kest/elf-write.h"
#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "tests/unit/kest_capture.h"

namespace {

// Standard error is not collected unless the command itself redirects it, and the exit status is
// dropped. A pipe that cannot be opened gives an empty string, so callers notice a failure through
// the text they look for.
std::string shell_output(const std::string &command) {
  std::string out;
  FILE *p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  // The byte count from fread is passed to append, so output that holds zero bytes is kept whole
  // and a short last block adds no stale buffer bytes.
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
    out.append(buffer, n);
  pclose(p);
  return out;
}

constexpr uint32_t TEXT = SF_ALLOC | SF_LOAD | SF_READONLY | SF_CODE | SF_CONTENTS;
constexpr uint32_t RODATA = SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_CONTENTS;
constexpr uint32_t DATA = SF_ALLOC | SF_LOAD | SF_DATA | SF_CONTENTS;
// With neither SF_LOAD nor SF_CONTENTS the section has a size in memory and no bytes in the file.
// write_and_close skips it, and readelf is expected to show it as NOBITS.
constexpr uint32_t BSS = SF_ALLOC;
constexpr uint32_t TBSS = SF_ALLOC | SF_TLS;
constexpr uint32_t TDATA = SF_ALLOC | SF_LOAD | SF_DATA | SF_CONTENTS | SF_TLS;
// The bits equal those of RODATA, so flags alone cannot tell a note from other read-only data. The
// tests that expect a NOTE segment use names starting with .note.
constexpr uint32_t NOTE = SF_ALLOC | SF_LOAD | SF_READONLY | SF_DATA | SF_CONTENTS;
// Without SF_ALLOC the section has no place in memory: its address stays 0 and no segment maps it,
// yet its bytes are still written.
constexpr uint32_t COMMENT = SF_READONLY | SF_CONTENTS;

// One row of a test's section table. The address becomes both the virtual and the load address,
// and align_power is an exponent: 4 asks for 16-byte alignment.
struct section_spec {
  const char *name;
  uint32_t flags;
  uint32_t address;
  uint32_t size;
  uint32_t align_power;
};

// exit(42) through int $0x80.
const uint8_t exit_42[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0xbb, 0x2a, 0x00, 0x00, 0x00, 0xcd, 0x80};

// One line of readelf's program header table. The numbers are parsed from hexadecimal, and the
// flags have their blanks removed, so "R E" is stored as "RE".
struct program_header {
  std::string type;
  uint64_t offset, vaddr, paddr, filesz, memsz;
  std::string flags;
  uint64_t align;
};

struct section_header {
  std::string name, type;
  uint64_t address, offset, size;
};

// What readelf said about one file. segments and mapping are parallel: entry i of mapping names
// the sections of segment i, which is why tests compare the two sizes before indexing. The
// pointers handed out by section and of_type point into these vectors and must not outlive the
// view.
struct readelf_view {
  std::string text; // full output, standard error included
  std::vector<program_header> segments;
  std::vector<std::string> mapping; // section names per segment
  std::vector<section_header> sections;

  // The first section of that name wins, and null means there is none, so tests that read more
  // than one field assert on the pointer first.
  const section_header *section(const std::string &name) const {
    for (const section_header &s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  // The matches keep the order of the program header table, so loads[0] is the first load segment
  // in the file.
  std::vector<const program_header *> of_type(const std::string &type) const {
    std::vector<const program_header *> out;
    for (const program_header &p : segments)
      if (p.type == type) out.push_back(&p);
    return out;
  }
};

// Runs readelf once and walks its text line by line with two state flags. Outside both tables a
// line is tried as a section header; between the two titles it is tried as a program header; after
// the second title it is a list of section names. Lines that do not fit the current state are
// dropped, so a format mismatch shows up as missing entries in the view.
readelf_view read_back(const std::string &file) {
  readelf_view view;
  // Wide output keeps each header on one line, which the line-based parsing depends on. Standard
  // error is merged in so that tests can search view.text for warnings.
  view.text = shell_output("llvm-readelf -h -l -S -W '" + file + "' 2>&1");
  std::istringstream lines(view.text);
  std::string line;
  bool in_phdrs = false, in_mapping = false;
  while (std::getline(lines, line)) {
    if (line.find("Program Headers:") != std::string::npos) {
      in_phdrs = true;
      continue;
    }
    if (line.find("Section to Segment mapping:") != std::string::npos) {
      in_phdrs = false;
      in_mapping = true;
      std::getline(lines, line); // column titles
      continue;
    }
    if (in_phdrs) {
      std::istringstream fields(line);
      program_header p;
      std::string offset, vaddr, paddr, filesz, memsz, align;
      // Six words are needed. This drops the interpreter note that readelf prints inside the
      // table: "[Requesting program interpreter: /lib/ld-linux.so.2]" has just four.
      if (!(fields >> p.type >> offset >> vaddr >> paddr >> filesz >> memsz)) continue;
      // The column titles also have six words or more, but their second word is "Offset" and not a
      // hexadecimal number, so they are dropped here.
      if (offset.rfind("0x", 0) != 0) continue;
      std::string rest;
      std::getline(fields, rest);
      // The flags may contain blanks and so cannot be read as one word. Cutting at the last "0x"
      // splits " R E 0x1000" into the flags " R E " and the alignment "0x1000".
      size_t at = rest.rfind("0x");
      align = rest.substr(at);
      p.flags = rest.substr(0, at);
      p.flags.erase(std::remove(p.flags.begin(), p.flags.end(), ' '), p.flags.end());
      p.offset = std::stoull(offset, nullptr, 16);
      p.vaddr = std::stoull(vaddr, nullptr, 16);
      p.paddr = std::stoull(paddr, nullptr, 16);
      p.filesz = std::stoull(filesz, nullptr, 16);
      p.memsz = std::stoull(memsz, nullptr, 16);
      p.align = std::stoull(align, nullptr, 16);
      view.segments.push_back(p);
      continue;
    }
    if (in_mapping) {
      std::istringstream fields(line);
      std::string number;
      // The mapping ends at the first line that does not begin with a decimal segment number. This
      // includes a blank line and the closing line for sections that are in no segment.
      if (!(fields >> number) || number.find_first_not_of("0123456789") != std::string::npos) {
        in_mapping = false;
        continue;
      }
      std::string rest, name;
      while (fields >> name)
        rest += (rest.empty() ? "" : " ") + name;
      view.mapping.push_back(rest);
      continue;
    }
    size_t open = line.find('[');
    size_t close = line.find(']');
    // The section number may be padded, as in "[ 1]", and would then split into two words. Parsing
    // therefore starts after the closing bracket. The title line has brackets too and is told
    // apart by its "Nr]".
    if (open != std::string::npos && close != std::string::npos && open < close &&
        line.find("Nr]") == std::string::npos) {
      std::istringstream fields(line.substr(close + 1));
      section_header s;
      std::string address, offset, size;
      if (fields >> s.name >> s.type >> address >> offset >> size) {
        // Section addresses, offsets and sizes are printed in hexadecimal without a prefix, so the
        // base has to be given.
        s.address = std::stoull(address, nullptr, 16);
        s.offset = std::stoull(offset, nullptr, 16);
        s.size = std::stoull(size, nullptr, 16);
        view.sections.push_back(s);
      } else if (s.type.empty() && !s.name.empty()) {
        // The null header has no name column.
      }
    }
  }
  return view;
}

// Gives each test its own temporary directory and the helpers to build an output there. The usual
// path is make, then write_and_close, then read_back. Tests that must change sections or record
// segments before planning call open_output and plan_file_layout themselves.
class ElfWrite : public ::testing::Test {
protected:
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/vek-elf-write-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // Setting KEEP in the environment leaves the written files behind for inspection.
    if (!getenv("KEEP")) std::system(("rm -rf '" + dir + "'").c_str());
  }

  // Adding at the end of a deque does not move the strings already in it. In a vector, growth
  // would move them, and the pointer to a short string stored inside its own object would dangle
  // while a handle still uses it.
  std::deque<std::string> names; // handles keep the name pointer
  std::string path(const std::string &name) const { return dir + "/" + name; }
  // The returned pointer stays valid until the fixture is destroyed, which is longer than the
  // handles opened in a test body are used.
  const char *keep(const std::string &name) { return names.emplace_back(path(name)).c_str(); }

  // A new ELF output with the given sections; contents are written later.
  kest *open_output(const std::string &name, const std::vector<section_spec> &specs,
                    uint32_t file_flags) {
    // The target name fixes the format: 32-bit little-endian ELF for i386, hence the 52-byte file
    // header, 32-byte program headers and 40-byte section headers that the tests count with.
    kest *output = kest_open_write(keep(name), "elf32-i386");
    if (!output) return nullptr;
    if (!kest_set_format(output, FORMAT_OBJECT)) return nullptr;
    // The bits are added to those the handle already has. FILE_DEMAND_PAGED must be in place
    // before planning, since the layout depends on it.
    output->file_flags |= file_flags;
    for (const section_spec &spec : specs) {
      kest_section *s = kest_make_section_anyway_with_flags(output, spec.name, spec.flags);
      if (!s) return nullptr;
      // Both addresses start out equal. A test that wants them to differ changes one of them
      // afterwards, before the layout is planned.
      s->address = s->load_address = spec.address;
      s->size = spec.size;
      s->align_power = spec.align_power;
    }
    return output;
  }

  // Fills every section with contents and closes the output.
  bool write_and_close(kest *output) {
    // Sections without contents, such as .bss, and empty ones are passed over. The rest are
    // written in full in a single call from offset 0.
    for (kest_section *s = output->sections; s; s = s->next) {
      if (!(s->flags & SF_CONTENTS) || s->size == 0) continue;
      // The filler 0x90 is the x86 no-op, so what follows the short program in a code section is
      // still valid code.
      std::vector<uint8_t> bytes(s->size, 0x90);
      // A code section begins with the 12 bytes of exit_42. The minimum keeps the copy inside
      // smaller sections: one of 4 bytes gets the first 4, one of 0x10 gets all 12 and four filler
      // bytes.
      if (s->flags & SF_CODE) std::memcpy(bytes.data(), exit_42, std::min<size_t>(s->size, 12));
      if (!kest_set_section_contents(output, s, bytes.data(), 0, s->size)) return false;
    }
    return kest_close(output);
  }

  // Opens the output, sets the entry address and plans the layout, in that order. On success the
  // caller owns the handle and still has to write and close it. When planning fails the handle is
  // released here and null is returned.
  kest *make(const std::string &name, const std::vector<section_spec> &specs, uint32_t file_flags,
             link_context *link) {
    kest *output = open_output(name, specs, file_flags);
    if (!output) return nullptr;
    // The entry is the start of the first section, provided that it holds code. For static_program
    // this gives 0x08048100, the value readelf must print.
    if (output->sections && (output->sections->flags & SF_CODE))
      output->entry_address = output->sections->address;
    if (!plan_file_layout(output, link)) {
      kest_close_all_done(output);
      return nullptr;
    }
    return output;
  }
};

// Value initialisation turns every other option off, so a test states just the options it is
// about.
link_context executable_link() {
  link_context link{};
  link.build_executable = 1;
  return link;
}

// A page can be mapped from the file only if offset and address agree modulo the page size. For
// .data at 0x08049160 and 0x1000-byte pages, the offset must end in 0x160. A page of 1 makes the
// check hold for everything.
void expect_congruent(const readelf_view &view, uint64_t page) {
  for (const program_header &p : view.segments)
    if (p.type == "LOAD") EXPECT_EQ(p.offset % page, p.vaddr % page) << view.text;
  // Sections at address 0, such as .comment, are not mapped, so their offsets are free.
  for (const section_header &s : view.sections)
    if (s.address != 0) EXPECT_EQ(s.offset % page, s.address % page) << s.name << "\n" << view.text;
}

// .text and .rodata run from 0x08048100 to 0x08048160, and .data starts one page later at the same
// page offset. The file can thus go on at offset 0x160 without padding, and that page is mapped
// once read-only and once writable.
const std::vector<section_spec> static_program = {
    {".text", TEXT, 0x08048100, 0x40, 4}, {".rodata", RODATA, 0x08048140, 0x20, 2},
    {".data", DATA, 0x08049160, 0x10, 2}, {".bss", BSS, 0x08049170, 0x2000, 5},
    {".comment", COMMENT, 0, 5, 0},
};

TEST_F(ElfWrite, StaticProgramRunsAndHasTwoLoadSegments) {
  link_context link = executable_link();
  kest *output = make("prog", static_program, FILE_DEMAND_PAGED, &link);
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(write_and_close(output));

  readelf_view view = read_back(path("prog"));
  EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
  EXPECT_NE(view.text.find("EXEC (Executable file)"), std::string::npos) << view.text;
  EXPECT_NE(view.text.find("Machine:                           Intel 80386"), std::string::npos);
  EXPECT_NE(view.text.find("Entry point address:               0x8048100"), std::string::npos);

  auto loads = view.of_type("LOAD");
  ASSERT_EQ(loads.size(), 2u) << view.text;
  // The headers share the first segment.
  EXPECT_EQ(loads[0]->offset, 0u);
  EXPECT_EQ(loads[0]->vaddr, 0x08048000u);
  EXPECT_EQ(loads[0]->flags, "RE");
  // The segment starts at offset 0 with the headers and ends with .rodata: 0x100 + 0x40 + 0x20 =
  // 0x160 bytes.
  EXPECT_EQ(loads[0]->filesz, 0x160u);
  EXPECT_EQ(loads[1]->vaddr, 0x08049160u);
  EXPECT_EQ(loads[1]->flags, "RW");
  EXPECT_EQ(loads[1]->filesz, 0x10u);
  // The 0x10 bytes of .data plus the 0x2000 of .bss. The memory size goes beyond the file size by
  // the part that is to be zero-filled.
  EXPECT_EQ(loads[1]->memsz, 0x2010u);
  expect_congruent(view, 0x1000);

  ASSERT_EQ(view.mapping.size(), view.segments.size());
  EXPECT_EQ(view.mapping[0], ".text .rodata");
  EXPECT_EQ(view.mapping[1], ".data .bss");

  auto stack = view.of_type("GNU_STACK");
  ASSERT_EQ(stack.size(), 1u) << view.text;
  EXPECT_EQ(stack[0]->flags, "RW");

  const section_header *bss = view.section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(bss->type, "NOBITS");
  const section_header *comment = view.section(".comment");
  ASSERT_NE(comment, nullptr);
  EXPECT_EQ(comment->address, 0u);

  // .bss takes no file space.
  struct stat status;
  ASSERT_EQ(stat(path("prog").c_str(), &status), 0);
  // The .bss alone is 0x2000 bytes, so a file that stored it could not stay below this limit.
  EXPECT_LT(status.st_size, 0x1000);

  // Running the file checks what readelf cannot: that the kernel accepts the segments and that the
  // entry address leads to the code. The machine running the test must be able to execute 32-bit
  // x86 programs.
  int rc = std::system(("'" + path("prog") + "'").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 42);
}

// Each row is laid out, written and read back on its own, and the whole list of segments is
// compared in order, so a surplus segment fails as well as a missing one.
TEST_F(ElfWrite, SegmentMapCases) {
  struct map_case {
    const char *title;
    std::vector<section_spec> sections;
    uint32_t file_flags;
    // The mapping text is appended after the colon and blank, so a segment without sections is
    // written with a trailing blank, as in "GNU_STACK: ".
    std::vector<std::string> expected; // "TYPE: sections"
  };
  // The addresses decide these cases. .note.a ends at 0x08048110 + 0x14 = 0x08048124, exactly
  // where .note.b starts, so both fit in one NOTE segment. .tbss and .data share 0x08049118,
  // because .tbss takes up no room in the load segment; .data then ends at 0x08049120, where .bss
  // begins. The gap before .rodata at 0x08050000 spans several pages, so it gets a load segment of
  // its own despite equal permissions.
  const map_case cases[] = {
      {"not demand paged: one load segment",
       {{".text", TEXT, 0x1000, 0x10, 2},
        {".data", DATA, 0x1010, 0x10, 2},
        {".bss", BSS, 0x1020, 8, 2}},
       0,
       {"LOAD: .text .data .bss", "GNU_STACK: "}},
      {"a segment of only .bss",
       {{".text", TEXT, 0x08048100, 0x10, 2}, {".bss", BSS, 0x08100000, 0x100, 2}},
       FILE_DEMAND_PAGED,
       {"LOAD: .text", "LOAD: .bss", "GNU_STACK: "}},
      {"notes that touch share one segment",
       {{".text", TEXT, 0x08048100, 0x10, 2},
        {".note.a", NOTE, 0x08048110, 0x14, 2},
        {".note.b", NOTE, 0x08048124, 0x20, 2}},
       FILE_DEMAND_PAGED,
       {"LOAD: .text .note.a .note.b", "NOTE: .note.a .note.b", "GNU_STACK: "}},
      {".tbss does not push .bss away",
       {{".text", TEXT, 0x08048100, 0x10, 2},
        {".tdata", TDATA, 0x08049110, 0x8, 2},
        {".tbss", TBSS, 0x08049118, 0x10, 2},
        {".data", DATA, 0x08049118, 0x8, 2},
        {".bss", BSS, 0x08049120, 0x8, 2}},
       FILE_DEMAND_PAGED,
       {"LOAD: .text", "LOAD: .tdata .data .bss", "TLS: .tdata .tbss", "GNU_STACK: "}},
      {"a read-only section after a page gap",
       {{".text", TEXT, 0x08048100, 0x10, 2}, {".rodata", RODATA, 0x08050000, 0x10, 2}},
       FILE_DEMAND_PAGED,
       {"LOAD: .text", "LOAD: .rodata", "GNU_STACK: "}},
  };
  int n = 0;
  for (const map_case &c : cases) {
    SCOPED_TRACE(c.title);
    std::string name = "map" + std::to_string(n++);
    link_context link = executable_link();
    kest *output = make(name, c.sections, c.file_flags, &link);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(write_and_close(output));
    readelf_view view = read_back(path(name));
    EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
    // Both sizes are asserted, since the loop below indexes the two vectors with the positions of
    // the expected list.
    ASSERT_EQ(view.segments.size(), c.expected.size()) << view.text;
    ASSERT_EQ(view.mapping.size(), c.expected.size()) << view.text;
    for (size_t i = 0; i < c.expected.size(); i++)
      EXPECT_EQ(view.segments[i].type + ": " + view.mapping[i], c.expected[i]) << view.text;
    // Without demand paging, offsets need not match addresses modulo a page, and a page size of 1
    // switches the check off.
    expect_congruent(view, (c.file_flags & FILE_DEMAND_PAGED) ? 0x1000 : 1);
    // A load segment without file bytes still needs a matching offset. This concerns the segment
    // that holds nothing but .bss.
    for (const program_header *p : view.of_type("LOAD"))
      if (view.mapping.size() && p->filesz == 0) EXPECT_EQ(p->offset % 0x1000, p->vaddr % 0x1000);
  }
}

// Sections whose names end in "2" sit in another memory region.
bool region_break(kest *, kest_section *current, kest_section *previous, bool new_segment) {
  // A break that is already decided is kept, so this hook can add breaks but not remove them. The
  // previous section is looked at only after this test.
  if (new_segment) return true;
  // The last character is read at strlen - 1, so the name must not be empty.
  auto region = [](const kest_section *s) { return s->name[std::strlen(s->name) - 1] == '2'; };
  return region(current) != region(previous);
}

// The three sections are adjacent and all read-only, so nothing but the hook asks for a split.
// Going from .text to .text2 changes region and breaks; going from .text2 to .rodata2 does not.
TEST_F(ElfWrite, SegmentBreakHookHasTheLastWord) {
  link_context link = executable_link();
  link_callbacks callbacks{};
  callbacks.segment_break_hook = region_break;
  // The context holds a pointer to the local table, which therefore has to live until the layout
  // has been planned.
  link.callback_table = &callbacks;
  kest *output = make("regions",
                      {{".text", TEXT, 0x08048100, 0x10, 2},
                       {".text2", TEXT, 0x08048110, 0x10, 2},
                       {".rodata2", RODATA, 0x08048120, 0x10, 2}},
                      FILE_DEMAND_PAGED, &link);
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(write_and_close(output));
  readelf_view view = read_back(path("regions"));
  EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
  ASSERT_EQ(view.of_type("LOAD").size(), 2u) << view.text;
  EXPECT_EQ(view.mapping[0], ".text");
  EXPECT_EQ(view.mapping[1], ".text2 .rodata2");
}

// The output is built by hand, without make, because a section type has to be set between opening
// and planning and the contents must be meaningful to readelf.
TEST_F(ElfWrite, InterpreterAndDynamicSegments) {
  kest *output = open_output("dynamic",
                             {{".interp", RODATA, 0x08048100, 0x13, 0},
                              {".text", TEXT, 0x08048120, 0x20, 4},
                              {".dynamic", DATA, 0x08049140, 0x10, 2},
                              {".data", DATA, 0x08049150, 0x10, 2}},
                             FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  kest_section *interp = output->sections;
  // The third section is .dynamic. Its type is set before planning, and the last check of the test
  // finds it again in the file.
  elf_section_data_of(interp->next->next)->this_hdr.sh_type = SHT_DYNAMIC;
  link_context link = executable_link();
  // The size asked for before planning must equal what is written later: PHDR, INTERP, two LOAD,
  // DYNAMIC and GNU_STACK make 6 * 32 = 192 bytes. With the 52-byte file header that is 244, or
  // 0xf4, which fits below .interp at page offset 0x100.
  EXPECT_EQ(get_program_header_size(output, &link), 6u * 32);
  ASSERT_TRUE(plan_file_layout(output, &link));
  const char path_name[] = "/lib/ld-linux.so.2";
  // The path has 18 characters and sizeof counts the terminating zero, which makes 19, or 0x13,
  // the size given to .interp.
  ASSERT_TRUE(kest_set_section_contents(output, interp, path_name, 0, sizeof path_name));
  for (kest_section *s = interp->next; s; s = s->next) {
    // Zeros and not the usual filler: an all-zero entry ends a dynamic table, so readelf finds a
    // well-formed, empty one in .dynamic.
    std::vector<uint8_t> zeros(s->size, 0);
    ASSERT_TRUE(kest_set_section_contents(output, s, zeros.data(), 0, s->size));
  }
  ASSERT_TRUE(kest_close(output));
  readelf_view view = read_back(path("dynamic"));
  EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
  const char *expected[] = {"PHDR: ",
                            "INTERP: .interp",
                            "LOAD: .interp .text",
                            "LOAD: .dynamic .data",
                            "DYNAMIC: .dynamic",
                            "GNU_STACK: "};
  ASSERT_EQ(view.segments.size(), 6u) << view.text;
  for (size_t i = 0; i < 6; i++)
    EXPECT_EQ(view.segments[i].type + ": " + view.mapping[i], expected[i]) << view.text;
  EXPECT_EQ(view.segments[0].offset, 52u);
  // The table follows the 52-byte file header directly, and the first load segment maps offset 0
  // at 0x08048000, so its address is 0x08048000 + 0x34.
  EXPECT_EQ(view.segments[0].vaddr, 0x08048034u);
  EXPECT_EQ(view.segments[0].filesz, 6u * 32);
  EXPECT_EQ(view.segments[0].flags, "RE");
  EXPECT_EQ(view.segments[1].flags, "R");
  EXPECT_EQ(view.segments[4].flags, "RW");
  EXPECT_EQ(view.segments[4].align, 4u);
  EXPECT_NE(view.text.find("[Requesting program interpreter: /lib/ld-linux.so.2]"),
            std::string::npos)
      << view.text;
  EXPECT_EQ(view.section(".dynamic")->type, "DYNAMIC");
}

// make_relro is set in all three rows, so the address range alone decides whether the segment
// appears.
TEST_F(ElfWrite, RelroCoversTheStartOfTheDataSegment) {
  struct relro_case {
    uint32_t begin, end;
    bool present;
  };
  // In the first row the range runs exactly from the start of .data.rel.ro, which also opens the
  // second load segment, to its end: 0x08049f00 + 0x100 = 0x0804a000. The last row lies above all
  // sections.
  const relro_case cases[] = {
      {0x08049f00, 0x0804a000, true},
      {0x08049f00, 0x08049f00, false}, // empty range
      {0x08060000, 0x08061000, false}, // no load segment starts inside
  };
  int n = 0;
  for (const relro_case &c : cases) {
    std::string name = "relro" + std::to_string(n++);
    SCOPED_TRACE(name);
    link_context link = executable_link();
    link.make_relro = 1;
    link.relro_begin_addr = c.begin;
    link.relro_end_addr = c.end;
    kest *output = make(name,
                        {{".text", TEXT, 0x08048100, 0x20, 4},
                         {".data.rel.ro", DATA, 0x08049f00, 0x100, 2},
                         {".data", DATA, 0x0804a000, 0x10, 2}},
                        FILE_DEMAND_PAGED, &link);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(write_and_close(output));
    readelf_view view = read_back(path(name));
    EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
    auto relro = view.of_type("GNU_RELRO");
    ASSERT_EQ(relro.size(), c.present ? 1u : 0u) << view.text;
    if (!c.present) continue;
    auto loads = view.of_type("LOAD");
    ASSERT_EQ(loads.size(), 2u) << view.text;
    EXPECT_EQ(relro[0]->vaddr, 0x08049f00u);
    // The segment overlays the start of the data segment and has no file bytes of its own, hence
    // the shared offset.
    EXPECT_EQ(relro[0]->offset, loads[1]->offset);
    EXPECT_EQ(relro[0]->filesz, 0x100u);
    EXPECT_EQ(relro[0]->memsz, 0x100u);
    EXPECT_EQ(relro[0]->flags, "R");
  }
}

// A 1 MiB .bss sits far from .text and gets its own load segment. Its offset must still match the
// address modulo a page, 0x234 here, but reaching that value must not make the file grow.
TEST_F(ElfWrite, BssOnlySegmentTakesNoFileSpace) {
  link_context link = executable_link();
  kest *output =
      make("bss", {{".text", TEXT, 0x08048100, 0x10, 2}, {".bss", BSS, 0x08100234, 0x100000, 2}},
           FILE_DEMAND_PAGED, &link);
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(write_and_close(output));
  readelf_view view = read_back(path("bss"));
  auto loads = view.of_type("LOAD");
  ASSERT_EQ(loads.size(), 2u) << view.text;
  EXPECT_EQ(loads[1]->filesz, 0u);
  EXPECT_EQ(loads[1]->memsz, 0x100000u);
  EXPECT_EQ(loads[1]->offset % 0x1000, 0x234u);
  struct stat status;
  ASSERT_EQ(stat(path("bss").c_str(), &status), 0);
  EXPECT_LT(status.st_size, 0x1000);
}

// Segments recorded before planning replace the computed ones. The recorded flags and physical
// address have to appear in the file as given, while offsets and sizes are still worked out by the
// layout.
TEST_F(ElfWrite, ExplicitPhdrsAreHonoured) {
  kest *output = open_output("phdrs",
                             {{".text", TEXT, 0x08048100, 0x10, 2},
                              {".data", DATA, 0x08048110, 0x10, 2},
                              {".bss", BSS, 0x08048120, 0x10, 2}},
                             FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  kest_section *text = kest_section_by_name(output, ".text");
  kest_section *data = kest_section_by_name(output, ".data");
  kest_section *bss = kest_section_by_name(output, ".bss");
  kest_section *first[] = {text};
  kest_section *second[] = {data, bss};
  // After the type come two pairs, each a switch and the value it enables: the flags, then the
  // physical address. Two more switches say whether the file header and the program headers belong
  // to the segment, and the section count and list close the call. Here just the program headers
  // are included, so the segment starts at offset 52.
  ASSERT_TRUE(record_phdr(output, PT_PHDR, true, PF_R, false, 0, false, true, 0, nullptr));
  ASSERT_TRUE(record_phdr(output, PT_LOAD, true, PF_R | PF_X, false, 0, true, true, 1, first));
  // The physical address 0x100 is unrelated to the virtual 0x08048110, and the execute bit is not
  // called for by .data or .bss. Finding both in the file shows that the recorded values were
  // used.
  ASSERT_TRUE(
      record_phdr(output, PT_LOAD, true, PF_R | PF_W | PF_X, true, 0x100, false, false, 2, second));
  link_context link = executable_link();
  // With a recorded table its length is known, so the size is 3 * 32 and no estimate from the
  // sections is made.
  EXPECT_EQ(get_program_header_size(output, &link), 3u * 32);
  ASSERT_TRUE(plan_file_layout(output, &link));
  ASSERT_TRUE(write_and_close(output));

  readelf_view view = read_back(path("phdrs"));
  EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
  ASSERT_EQ(view.segments.size(), 3u) << view.text;
  EXPECT_EQ(view.segments[0].type, "PHDR");
  EXPECT_EQ(view.segments[0].offset, 52u);
  EXPECT_EQ(view.segments[0].vaddr, 0x08048000u + 52);
  EXPECT_EQ(view.segments[0].filesz, 3u * 32);
  EXPECT_EQ(view.segments[1].type, "LOAD");
  EXPECT_EQ(view.segments[1].offset, 0u);
  EXPECT_EQ(view.segments[1].vaddr, 0x08048000u);
  EXPECT_EQ(view.segments[1].flags, "RE");
  EXPECT_EQ(view.segments[2].flags, "RWE");
  EXPECT_EQ(view.segments[2].paddr, 0x100u);
  EXPECT_EQ(view.segments[2].filesz, 0x10u);
  // .data supplies 0x10 bytes from the file and .bss another 0x10 of memory, so the two sizes
  // differ.
  EXPECT_EQ(view.segments[2].memsz, 0x20u);
  EXPECT_EQ(view.mapping[1], ".text");
  EXPECT_EQ(view.mapping[2], ".data .bss");
  // The script's table is complete: no stack segment is added to it.
  EXPECT_TRUE(view.of_type("GNU_STACK").empty());
}

// Covers a section of another handle, a null entry in the list and a null list with a count of 1.
// Each must fail without leaving a half-recorded segment, which the zero segment count confirms.
TEST_F(ElfWrite, SectionsOfOtherFilesAreRefused) {
  kest *output = open_output("own", {{".text", TEXT, 0x08048100, 0x10, 2}}, FILE_DEMAND_PAGED);
  kest *other = open_output("other", {{".text", TEXT, 0x08048100, 0x10, 2}}, FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  ASSERT_NE(other, nullptr);
  kest_section *foreign[] = {other->sections};
  kest_section *missing[] = {nullptr};
  EXPECT_FALSE(record_phdr(output, PT_LOAD, false, 0, false, 0, false, false, 1, foreign));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  EXPECT_FALSE(record_phdr(output, PT_LOAD, false, 0, false, 0, false, false, 1, missing));
  EXPECT_FALSE(record_phdr(output, PT_LOAD, false, 0, false, 0, false, false, 1, nullptr));
  EXPECT_EQ(elf_output_of(output)->segment_count, 0u);
  uint8_t byte = 0;
  EXPECT_FALSE(elf_write_section_contents(output, other->sections, &byte, 0, 1));
  EXPECT_EQ(kest_get_error(), KERR_INVALID_OPERATION);
  kest_close_all_done(other);
  kest_close_all_done(output);
}

// Shows which setting wins. Nothing set gives a stack that is not executable; a request in the
// link, or recorded flags with the execute bit, makes it executable; and noexec_required overrides
// the recorded flags.
TEST_F(ElfWrite, ExecutableStackOnRequest) {
  struct stack_case {
    bool exec_required, noexec_required;
    uint32_t recorded;
    const char *flags;
  };
  const stack_case cases[] = {
      {false, false, 0, "RW"},
      {true, false, 0, "RWE"},
      {false, false, PF_R | PF_W | PF_X, "RWE"},
      {false, true, PF_R | PF_W | PF_X, "RW"},
  };
  int n = 0;
  for (const stack_case &c : cases) {
    std::string name = "stack" + std::to_string(n++);
    SCOPED_TRACE(name);
    link_context link = executable_link();
    link.stack_exec_required = c.exec_required;
    link.stack_noexec_required = c.noexec_required;
    kest *output = open_output(name, {{".text", TEXT, 0x08048100, 0x10, 2}}, FILE_DEMAND_PAGED);
    ASSERT_NE(output, nullptr);
    // The recorded flags have to be in place before the layout is planned, so this test cannot use
    // make.
    elf_output_of(output)->stack_flags = c.recorded;
    ASSERT_TRUE(plan_file_layout(output, &link));
    ASSERT_TRUE(write_and_close(output));
    readelf_view view = read_back(path(name));
    auto stack = view.of_type("GNU_STACK");
    ASSERT_EQ(stack.size(), 1u) << view.text;
    EXPECT_EQ(stack[0]->flags, c.flags);
  }
}

// The file type follows from the link options: emit_relocatable gives REL, build_shared gives DYN,
// and neither gives EXEC. FILE_DEMAND_PAGED is added to each row, yet the relocatable file must
// end up without segments.
TEST_F(ElfWrite, FileTypes) {
  struct type_case {
    uint32_t file_flags;
    bool relocatable, shared;
    const char *type;
    bool has_segments;
  };
  const type_case cases[] = {
      {0, true, false, "REL (Relocatable file)", false},
      {0, false, false, "EXEC (Executable file)", true},
      {0, false, true, "DYN (Shared object file)", true},
  };
  int n = 0;
  for (const type_case &c : cases) {
    std::string name = "type" + std::to_string(n++);
    SCOPED_TRACE(name);
    link_context link{};
    link.emit_relocatable = c.relocatable;
    link.build_shared = c.shared;
    kest *output = make(name,
                        {{".text", TEXT, 0x08048100, 0x10, 4},
                         {".data", DATA, 0x08049110, 0x10, 3},
                         {".comment", COMMENT, 0, 5, 0}},
                        c.file_flags | FILE_DEMAND_PAGED, &link);
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(write_and_close(output));
    readelf_view view = read_back(path(name));
    EXPECT_EQ(view.text.find("warning"), std::string::npos) << view.text;
    EXPECT_NE(view.text.find(c.type), std::string::npos) << view.text;
    EXPECT_EQ(!view.segments.empty(), c.has_segments) << view.text;
    // In a relocatable file the offsets follow the sections' own alignment and not their
    // addresses: 2 to the power 4 is 16 for .text, and 2 to the power 3 is 8 for .data.
    if (c.relocatable)
      for (const section_header &s : view.sections) {
        if (s.name == ".text") EXPECT_EQ(s.offset % 16, 0u);
        if (s.name == ".data") EXPECT_EQ(s.offset % 8, 0u);
      }
  }
}

// ELF reserves section indexes from 0xff00 on, and 0xff10 sections go beyond that. The header's
// section count is then 0 and its string table index 65535, with the real values kept in the null
// section header. Symbols need the extra .symtab_shndx table for the same reason.
TEST_F(ElfWrite, ManySectionsUseTheExtendedForms) {
  kest *output = kest_open_write(keep("many"), "elf32-i386");
  ASSERT_NE(output, nullptr);
  ASSERT_TRUE(kest_set_format(output, FORMAT_OBJECT));
  const uint32_t count = 0xff10;
  char name[32];
  for (uint32_t i = 0; i < count; i++) {
    std::snprintf(name, sizeof name, ".s%u", i);
    // The local buffer is overwritten on each turn, so every section gets its own copy, allocated
    // from the output handle.
    char *copy = (char *)kest_alloc(output, strlen(name) + 1);
    std::strcpy(copy, name);
    kest_section *s = kest_make_section_anyway_with_flags(output, copy, COMMENT);
    ASSERT_NE(s, nullptr);
  }
  link_context link{};
  link.emit_relocatable = 1;
  // A nonzero symbol count makes the layout reserve the symbol table sections, although no symbols
  // are supplied.
  output->symbol_count = 1;
  ASSERT_TRUE(plan_file_layout(output, &link));
  elf_file_data *tdata = elf_tdata(output);
  // Sections, .shstrtab, .symtab, .symtab_shndx, .strtab and the null header.
  EXPECT_EQ(tdata->section_header_count, count + 5);
  // The null header is 0, the sections are 1 to count, .shstrtab is count + 1, .symtab is count +
  // 2, .symtab_shndx is count + 3 and .strtab is count + 4. That makes count + 5 headers in all.
  EXPECT_EQ(tdata->symtab_shndx_section, count + 3);
  EXPECT_EQ(tdata->symtab_shndx_hdr.sh_link, count + 2);
  ASSERT_TRUE(kest_close(output));

  // Just the file header is requested, which avoids listing more than 65000 sections.
  std::string header = shell_output("llvm-readelf -h '" + path("many") + "' 2>&1");
  EXPECT_EQ(header.find("warning"), std::string::npos) << header;
  EXPECT_NE(header.find("Number of section headers:         0 (" + std::to_string(count + 5) + ")"),
            std::string::npos)
      << header;
  EXPECT_NE(
      header.find("Section header string table index: 65535 (" + std::to_string(count + 1) + ")"),
      std::string::npos)
      << header;
}

// Records one segment holding all sections of the row and expects planning to fail with a message
// and KERR_BAD_VALUE. The handle remains with the test after a failure and is released at the end
// of each turn.
TEST_F(ElfWrite, LayoutErrorsAreReported) {
  struct error_case {
    const char *title;
    uint32_t type;
    bool filehdr;
    std::vector<section_spec> sections;
    const char *message;
  };
  // In the first row the headers take 52 + 32 = 84 bytes and belong to the segment, but .text at
  // address 0x10 leaves just 16 below it. In the second row the segment lists .text ahead of
  // .dynamic.
  const error_case cases[] = {
      {"headers below the first section",
       PT_LOAD,
       true,
       {{".text", TEXT, 0x10, 0x10, 2}},
       "Not enough room for program headers, try linking with -N"},
      {"dynamic segment not led by .dynamic",
       PT_DYNAMIC,
       false,
       {{".text", TEXT, 0x08048100, 0x10, 2}, {".dynamic", DATA, 0x08048110, 0x10, 2}},
       "The first section in the PT_DYNAMIC segment is not the .dynamic section"},
  };
  int n = 0;
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.title);
    CaptureErrors capture;
    std::string name = "error" + std::to_string(n++);
    kest *output = open_output(name, c.sections, FILE_DEMAND_PAGED);
    ASSERT_NE(output, nullptr);
    std::vector<kest_section *> list;
    for (kest_section *s = output->sections; s; s = s->next)
      list.push_back(s);
    // The same switch is passed for the file header and the program headers, so a row includes
    // both or neither.
    ASSERT_TRUE(record_phdr(output, c.type, false, 0, false, 0, c.filehdr, c.filehdr,
                            (uint32_t)list.size(), list.data()));
    link_context link = executable_link();
    EXPECT_FALSE(plan_file_layout(output, &link));
    EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    // Trying again gives the same answer.
    EXPECT_FALSE(plan_file_layout(output, &link));
    EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
    // A second attempt must run into the same reported error and not trip an internal check on
    // state left by the first.
    EXPECT_EQ(capture.text().find("assertion"), std::string::npos) << capture.text();
    kest_close_all_done(output);
  }
}

// .text occupies load addresses 0x08048100 to 0x08048120, and .data is created with load address
// 0x08048110, inside that range. Planning has to succeed with a message and move .data to the
// first free address, 0x08048120.
TEST_F(ElfWrite, OverlappingLoadAddressIsMovedUp) {
  CaptureErrors capture;
  kest *output = open_output(
      "overlap", {{".text", TEXT, 0x08048100, 0x20, 2}, {".data", DATA, 0x08048110, 0x10, 2}},
      FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  kest_section *data = kest_section_by_name(output, ".data");
  // Only the virtual address is changed; the load address keeps the overlapping value from
  // open_output.
  data->address = 0x08048120;
  kest_section *all[] = {output->sections, data};
  ASSERT_TRUE(record_phdr(output, PT_LOAD, false, 0, false, 0, true, true, 2, all));
  link_context link = executable_link();
  ASSERT_TRUE(plan_file_layout(output, &link));
  EXPECT_NE(capture.text().find("section .data lma 0x8048110 adjusted to 0x8048120"),
            std::string::npos)
      << capture.text();
  EXPECT_EQ(data->load_address, 0x08048120u);
  ASSERT_TRUE(write_and_close(output));
}

// Types reach an output section in three ways here: copied from an input section, set beforehand,
// or derived from the flags. The private data must be initialised before planning, because
// planning settles the final types.
TEST_F(ElfWrite, SectionTypes) {
  kest *input = open_output("input", {{".note.x", NOTE, 0, 4, 2}, {".grp", SF_GROUP, 0, 4, 2}}, 0);
  ASSERT_NE(input, nullptr);
  elf_section_data_of(input->sections)->this_hdr.sh_type = SHT_NOTE;
  elf_section_data_of(input->sections->next)->this_hdr.sh_type = SHT_GROUP;
  kest *output = open_output("types",
                             {{".note", NOTE, 0x08048100, 4, 2},
                              {".init_array", DATA, 0x08049104, 4, 2},
                              {".grp", DATA, 0x08049108, 4, 2},
                              {".data", DATA, 0x0804910c, 4, 2}},
                             FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  kest_section *note = output->sections;
  kest_section *init_array = note->next;
  kest_section *group = init_array->next;
  kest_section *data = group->next;
  elf_section_data_of(init_array)->this_hdr.sh_type = SHT_INIT_ARRAY;
  // NOBITS contradicts the flags, since .data has contents. The layout must change the type to
  // PROGBITS and warn about it.
  elf_section_data_of(data)->this_hdr.sh_type = SHT_NOBITS;
  // A type already set stays; a group's type is never copied.
  EXPECT_TRUE(elf_init_section_private(input, input->sections, output, note, nullptr));
  EXPECT_TRUE(elf_init_section_private(input, input->sections, output, init_array, nullptr));
  EXPECT_TRUE(elf_init_section_private(input, input->sections->next, output, group, nullptr));

  CaptureErrors capture;
  link_context link = executable_link();
  ASSERT_TRUE(plan_file_layout(output, &link));
  EXPECT_NE(capture.text().find("warning: section `.data' type changed to PROGBITS"),
            std::string::npos)
      << capture.text();
  ASSERT_TRUE(write_and_close(output));
  kest_close_all_done(input);
  readelf_view view = read_back(path("types"));
  ASSERT_NE(view.section(".note"), nullptr);
  EXPECT_EQ(view.section(".note")->type, "NOTE");
  EXPECT_EQ(view.section(".init_array")->type, "INIT_ARRAY");
  EXPECT_EQ(view.section(".grp")->type, "PROGBITS");
  EXPECT_EQ(view.section(".data")->type, "PROGBITS");
}

// No layout is planned explicitly and no link context exists, so writing and closing have to
// number the sections and build the symbol table on their own.
TEST_F(ElfWrite, SymbolTableWithoutALink) {
  kest *output =
      open_output("symbols", {{".text", TEXT, 0, 0x10, 2}, {".data", DATA, 0, 0x10, 2}}, 0);
  ASSERT_NE(output, nullptr);
  kest_section *text = output->sections;
  kest_section *data = text->next;
  kest_symbol global{output, "glob", 4, SYM_GLOBAL | SYM_OBJECT, data, {}};
  kest_symbol local{output, "loc", 8, SYM_LOCAL | SYM_FUNCTION, text, {}};
  // The symbol carries no binding flag at all, yet it must be written as GLOBAL because it belongs
  // to the undefined section.
  kest_symbol undefined{output, "ext", 0, 0, &kest_und_section, {}};
  kest_symbol absolute{output, "abs", 0x1234, SYM_GLOBAL, &kest_abs_section, {}};
  kest_symbol *symbols[] = {&global, &local, &undefined, &absolute};
  ASSERT_TRUE(kest_set_symbol_table(output, symbols, 4));
  ASSERT_TRUE(write_and_close(output));
  std::string out = shell_output("llvm-readelf -S -s '" + path("symbols") + "' 2>&1");
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  // The four symbols given plus the null entry that starts an ELF symbol table make 5. The two
  // others match the two sections of the file.
  EXPECT_NE(out.find("Symbol table '.symtab' contains 7 entries"), std::string::npos) << out;
  EXPECT_NE(out.find("00000008     0 FUNC    LOCAL  DEFAULT     1 loc"), std::string::npos) << out;
  EXPECT_NE(out.find("00000004     0 OBJECT  GLOBAL DEFAULT     2 glob"), std::string::npos) << out;
  EXPECT_NE(out.find("00000000     0 NOTYPE  GLOBAL DEFAULT   UND ext"), std::string::npos) << out;
  EXPECT_NE(out.find("00001234     0 NOTYPE  GLOBAL DEFAULT   ABS abs"), std::string::npos) << out;

  // A symbol of a section that is not in the output cannot be written.
  CaptureErrors capture;
  kest *other = open_output("other", {{".x", DATA, 0, 4, 2}}, 0);
  kest *stray_output = open_output("stray", {{".text", TEXT, 0, 4, 2}}, 0);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(stray_output, nullptr);
  kest_symbol stray{other, "stray", 0, SYM_GLOBAL, other->sections, {}};
  kest_symbol *stray_symbols[] = {&stray};
  // Setting the table succeeds even with a foreign symbol. The problem is reported when the output
  // is closed and the symbol's section has to be turned into an index.
  ASSERT_TRUE(kest_set_symbol_table(stray_output, stray_symbols, 1));
  EXPECT_FALSE(kest_close(stray_output));
  EXPECT_NE(capture.text().find(
                "Unable to find equivalent output section for symbol 'stray' from section '.x'"),
            std::string::npos)
      << capture.text();
  // The other handle is released last, because the stray symbol refers to one of its sections
  // until the failed close is over.
  kest_close_all_done(other);
}

// Checks the section numbers and links after planning alone; no contents are written, and the
// handle is dropped at the end. The sections are created in an order that differs from the
// expected numbering.
TEST_F(ElfWrite, RelocatableNumbering) {
  kest *output = open_output("numbers",
                             {{".text", TEXT | SF_RELOC, 0, 0x10, 2},
                              {".group", SF_GROUP, 0, 8, 2},
                              {".data", DATA | SF_RELOC, 0, 0x10, 2},
                              {".made", SF_GROUP | SF_LINKER_CREATED, 0, 8, 2}},
                             0);
  ASSERT_NE(output, nullptr);
  kest_section *text = output->sections;
  kest_section *group = text->next;
  kest_section *data = group->next;
  // Relocation counts are what make planning create relocation headers: two REL entries for .text,
  // and one RELA entry for .data, chosen by rela_relocs.
  elf_section_data_of(text)->rel.count = 2;
  elf_section_data_of(data)->rela.count = 1;
  data->rela_relocs = 1;
  output->symbol_count = 1;
  link_context link{};
  link.emit_relocatable = 1;
  ASSERT_TRUE(plan_file_layout(output, &link));
  elf_file_data *tdata = elf_tdata(output);
  // The group comes first, each section is followed by its relocations, the
  // linker-made group is gone.
  for (kest_section *s = output->sections; s; s = s->next)
    EXPECT_STRNE(s->name, ".made");
  // Four sections were created. The removed one must be gone from both the list and the count.
  EXPECT_EQ(output->section_count, 3u);
  EXPECT_EQ(elf_section_data_of(group)->this_index, 1u);
  EXPECT_EQ(elf_section_data_of(text)->this_index, 2u);
  EXPECT_EQ(elf_section_data_of(text)->rel.index, 3u);
  EXPECT_EQ(elf_section_data_of(data)->this_index, 4u);
  EXPECT_EQ(elf_section_data_of(data)->rela.index, 5u);
  EXPECT_EQ(tdata->header.e_shstrndx, 6u);
  EXPECT_EQ(tdata->symtab_section, 7u);
  EXPECT_EQ(tdata->symtab_hdr.sh_link, 8u);
  // Null header 0, .group 1, .text 2 with its relocations 3, .data 4 with its relocations 5,
  // .shstrtab 6, .symtab 7 and .strtab 8 make nine headers.
  EXPECT_EQ(tdata->section_header_count, 9u);

  const elf_shdr *rel = elf_section_data_of(text)->rel.hdr;
  ASSERT_NE(rel, nullptr);
  EXPECT_EQ(rel->sh_type, (uint32_t)SHT_REL);
  // The link names the symbol table, section 7, and the info field names the section the
  // relocations apply to, .text at 2. Two REL entries of 8 bytes give the size of 16.
  EXPECT_EQ(rel->sh_link, 7u);
  EXPECT_EQ(rel->sh_info, 2u);
  EXPECT_EQ(rel->sh_size, 16u);
  // An offset of -1 marks a table that has no place in the file yet. Its position is assigned
  // later, as the end of this test does by hand.
  EXPECT_EQ(rel->sh_offset, -1);
  const elf_shdr *rela = elf_section_data_of(data)->rela.hdr;
  ASSERT_NE(rela, nullptr);
  EXPECT_EQ(rela->sh_type, (uint32_t)SHT_RELA);
  EXPECT_EQ(rela->sh_entsize, 12u);
  EXPECT_EQ(elf_section_data_of(group)->this_hdr.sh_type, (uint32_t)SHT_GROUP);
  EXPECT_EQ(elf_section_data_of(group)->this_hdr.sh_link, 7u);
  EXPECT_EQ(tdata->symtab_hdr.sh_offset, -1);

  // Tables placed after planning go past the section headers.
  int64_t end = elf_output_of(output)->file_end;
  // The nine section headers of 40 bytes are the last thing placed by planning. Assigning a
  // position to the relocation table then returns the old end and moves file_end on by the table's
  // 16 bytes.
  EXPECT_EQ(elf_output_of(output)->section_headers_offset + 9 * 40, end);
  EXPECT_EQ(elf_assign_file_position(output, elf_section_data_of(text)->rel.hdr), end);
  EXPECT_EQ(elf_output_of(output)->file_end, end + 16);
  kest_close_all_done(output);
}

TEST(ElfSegmentNames, KnownAndRangedTypes) {
  struct name_case {
    uint32_t type;
    const char *name;
  };
  // Known types give their bare name. Types in the processor or system range give the range name
  // and the distance from its start in seven hex digits, so 0x60000010 becomes "LOOS+0000010".
  // Anything else is printed as eight hex digits.
  const name_case cases[] = {
      {PT_NULL, "NULL"},
      {PT_LOAD, "LOAD"},
      {PT_TLS, "TLS"},
      {PT_KIV_EH_FRAME, "EH_FRAME"},
      {PT_KIV_STACK, "STACK"},
      {PT_KIV_RELRO, "RELRO"},
      {0x70000001, "LOPROC+0000001"},
      {0x60000010, "LOOS+0000010"},
      {0x12345, "00012345"},
  };
  for (const name_case &c : cases) {
    // The caller supplies the space for names that have to be composed. The longest here,
    // "LOPROC+0000001", needs 15 bytes with its terminating zero.
    char buffer[24];
    EXPECT_STREQ(elf_segment_type_name(c.type, buffer), c.name);
  }
}

// Asks for the header size from the sections and link options alone, without planning a layout.
// The count must cover each segment the options call for.
TEST_F(ElfWrite, ProgramHeaderEstimate) {
  kest *output = open_output("estimate",
                             {{".interp", RODATA, 0x08048100, 0x13, 0},
                              {".note.a", NOTE, 0x08048114, 0x14, 2},
                              {".note.b", NOTE, 0x08048128, 0x14, 2},
                              {".text", TEXT, 0x08048140, 0x10, 2},
                              {".tbss", TBSS, 0x08049000, 0x10, 2},
                              {".dynamic", DATA, 0x08049000, 0x10, 2}},
                             FILE_DEMAND_PAGED);
  ASSERT_NE(output, nullptr);
  link_context link = executable_link();
  link.make_relro = 1;
  // 2 loads, phdr and interp, dynamic, relro, stack, one note run, tls.
  EXPECT_EQ(get_program_header_size(output, &link), 9u * 32);
  EXPECT_EQ(elf_sizeof_headers(output, &link), 52 + 9 * 32);
  link.emit_relocatable = 1;
  // A relocatable output has no program headers, so the 52-byte file header is all that remains.
  EXPECT_EQ(elf_sizeof_headers(output, &link), 52);
  kest_close_all_done(output);
}

} // namespace
