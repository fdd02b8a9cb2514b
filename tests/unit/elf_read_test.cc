// Reading ELF files: real objects and shared objects of this host, and
// malformed files made with yaml2obj or by truncating good ones. Inputs are
// made at test time in a temporary directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kest/archive.h"
#include "kest/elf.h"
#include "kest/kest.h"
#include "kest/linkinfo.h"
#include "kest/reloc.h"
#include "tests/unit/kest_capture.h"
#include "tests/unit/test_support.h"

namespace {

// Asks clang for the path of its 32-bit libgcc archive, strips the newline that ends the command's
// output and cuts at the last slash, so "/a/b/libgcc.a" gives "/a/b". Without a slash rfind gives
// npos and the whole string is returned.
std::string libgcc_dir() {
  std::string path = shell_output("clang -m32 -print-libgcc-file-name");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
    path.pop_back();
  return path.substr(0, path.rfind('/'));
}

// The number N of "... contains N entries" lines of llvm-readelf.
long readelf_count(const std::string &options, const std::string &file, const std::string &what) {
  // The file name is single-quoted for the shell and the tool's own complaints are dropped, so a
  // tool that prints nothing simply gives a count of 0.
  std::string out = shell_output("llvm-readelf " + options + " '" + file + "' 2>/dev/null");
  long total = 0;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // `what` picks the tables to count. A caller includes the quotes around a section name when
    // one table must not be mistaken for another.
    if (line.find(what) == std::string::npos) continue;
    size_t at = line.find(" contains ");
    // " contains " is 10 characters long, so the number starts at at + 10, and atol stops at the
    // space after it. Counts of several matching lines add up: two tables with 3 and 4 entries
    // give 7.
    if (at != std::string::npos) total += atol(line.c_str() + at + 10);
  }
  return total;
}

// Fixture that gives each test a private directory and closes the handles it opened. Inputs are
// made with write, run or yaml, opened with open, and then read through the target's function
// table by symbols, dynamic_symbols and relocs. Symbols have to be read before relocs, which takes
// their table.
class ElfRead : public ::testing::Test {
protected:
  std::string dir;
  // Handles that TearDown closes. A handle that a test closes itself must stay out of this list,
  // or it would be closed twice.
  std::vector<kest *> opened;
  // A deque because push_back leaves its existing elements where they are, so the c_str() pointers
  // given out earlier stay valid. A vector could move the strings when it grows and leave handles
  // with dangling names.
  std::deque<std::string> names; // handles keep their file names

  void SetUp() override {
    dir = make_temp_dir("vek-elf-test-");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // `dir`, where path("x") would be "/x".
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override {
    // Handles are closed before the directory that holds their files is removed.
    for (kest *abfd : opened)
      kest_close(abfd);
    remove_tree(dir);
  }

  std::string path(const std::string &name) { return dir + "/" + name; }

  void run(const std::string &command) {
    // The command runs inside the temporary directory, so it can use bare file names. ASSERT_EQ
    // returns from this helper alone: the test is marked as failed, but its body goes on after the
    // call.
    ASSERT_EQ(std::system(("cd '" + dir + "' && " + command).c_str()), 0) << command;
  }

  void write(const std::string &name, const std::string &text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a later command reads it.
    std::ofstream(path(name)) << text;
  }

  // Assemble a yaml2obj description into `name`.
  void yaml(const std::string &name, const std::string &text) {
    // As in run, a failure here ends the helper and not the calling test, which then usually fails
    // again when it opens the file.
    ASSERT_TRUE(yaml_to_object(path(name), text)) << "yaml2obj " << name;
  }

  // Open and recognise as an object; none when recognition fails.
  kest *open(const std::string &file) {
    // The name is stored first and the stored copy is passed on, since `file` may be a temporary
    // that is gone once the test has its handle.
    names.push_back(file);
    kest *abfd = kest_open_read(names.back().c_str(), nullptr);
    if (!abfd) return nullptr;
    if (!kest_check_format(abfd, FORMAT_OBJECT)) {
      // The recognition error is saved across kest_close and put back, because tests look at
      // kest_get_error() after a null result and closing could change the code.
      kest_error code = kest_get_error();
      kest_close(abfd);
      kest_set_error(code);
      return nullptr;
    }
    // Only recognised handles get here. One that failed recognition was closed above and must not
    // reach TearDown.
    opened.push_back(abfd);
    return abfd;
  }

  std::vector<kest_symbol *> symbols(kest *abfd, int64_t *count) {
    // The bound is in bytes, not in entries. With 8-byte pointers a bound of 24 gives 3 + 1 slots;
    // a zero or negative bound still gives one slot, so data() points at real storage. A failed
    // read shows as a negative *count, which the caller has to check.
    int64_t bound = abfd->target->symtab_size_bound(abfd);
    std::vector<kest_symbol *> table(bound > 0 ? (size_t)bound / sizeof(kest_symbol *) + 1 : 1);
    *count = abfd->target->read_symbols(abfd, table.data());
    return table;
  }

  std::vector<kest_symbol *> dynamic_symbols(kest *abfd, int64_t *count) {
    // Same sizing as in symbols, but for the dynamic symbol table. A negative count is again the
    // sign of failure, for instance when the version tables are malformed.
    int64_t bound = abfd->target->dynamic_symtab_size_bound(abfd);
    std::vector<kest_symbol *> table(bound > 0 ? (size_t)bound / sizeof(kest_symbol *) + 1 : 1);
    *count = abfd->target->read_dynamic_symbols(abfd, table.data());
    return table;
  }

  int64_t relocs(kest *abfd, kest_section *s, std::vector<kest_symbol *> &symbols,
                 std::vector<kest_reloc_entry *> *out = nullptr) {
    // The table has exactly the size the target asks for, with no slot added here. That size
    // includes the null pointer after the last entry, which RelocationSectionsOfOneSection checks.
    std::vector<kest_reloc_entry *> table((size_t)abfd->target->reloc_size_bound(abfd, s) /
                                          sizeof(kest_reloc_entry *));
    // `symbols` must be the table read from the same handle, since the entries refer to their
    // symbols through it. The result is the number of entries, or negative on failure.
    int64_t n = abfd->target->read_relocs(abfd, s, table.data(), symbols.data());
    if (out) *out = table;
    return n;
  }

  // Reads everything and compares the counts with llvm-readelf's.
  void expect_reads_like_readelf(const std::string &file) {
    SCOPED_TRACE(file);
    // Set up before open, so that reports made during recognition also count against the empty
    // text expected at the end.
    CaptureErrors errors;
    kest *abfd = open(file);
    ASSERT_NE(abfd, nullptr) << kest_error_message(kest_get_error());
    EXPECT_STREQ(abfd->target->name, "elf32-i386");
    int64_t count;
    std::vector<kest_symbol *> table = symbols(abfd, &count);
    long expected = readelf_count("-s", file, "'.symtab'");
    // The tool counts the null symbol at index 0, which read_symbols leaves out: "contains 12
    // entries" means 11 symbols here. A file without .symtab gives 0 on both sides, not -1. The
    // quotes in the pattern keep the .dynsym line, which -s prints too, out of the sum.
    EXPECT_EQ(count, expected > 0 ? expected - 1 : 0);
    for (int64_t i = 0; i < count; i++) {
      // The count alone would not show a half-filled table, so each symbol must also have a name
      // and a section, including undefined and absolute ones.
      ASSERT_NE(table[i]->name, nullptr);
      ASSERT_NE(table[i]->section, nullptr);
    }
    int64_t total = 0;
    // Walks the sections that carry relocations and adds up their entries. The sum is compared
    // further down, and only for files that are not dynamic.
    for (kest_section *s = abfd->sections; s; s = s->next)
      if (s->flags & SF_RELOC) {
        int64_t n = relocs(abfd, s, table);
        ASSERT_GE(n, 0) << s->name;
        total += n;
      }
    // In a dynamic file the relocations belong to the dynamic symbol table, so they are read with
    // `dynamic` and compared with the sum over the tables whose names begin with .rel. instead of
    // the per-section total.
    if (abfd->file_flags & FILE_DYNAMIC) {
      int64_t dynamic_count;
      std::vector<kest_symbol *> dynamic = dynamic_symbols(abfd, &dynamic_count);
      long expected_dynamic = readelf_count("--dyn-syms", file, "'.dynsym'");
      // The null symbol is taken off here as well. There is no case for a count of 0, as a dynamic
      // file is expected to have a .dynsym.
      EXPECT_EQ(dynamic_count, expected_dynamic - 1);
      std::vector<kest_reloc_entry *> dynrel((size_t)abfd->target->dynamic_reloc_size_bound(abfd) /
                                             sizeof(kest_reloc_entry *));
      // Needs the table from dynamic_symbols and not the one from symbols, because these
      // relocations index .dynsym.
      int64_t n = abfd->target->read_dynamic_relocs(abfd, dynrel.data(), dynamic.data());
      EXPECT_EQ(n, readelf_count("-r", file, "'.rel."));
    } else {
      EXPECT_EQ(total, readelf_count("-r", file, "Relocation section"));
    }
    EXPECT_EQ(errors.text(), "");
  }
};

// Compiles two small sources with varied options, to get thread-local data, PIC and non-PIC
// relocations, debug sections, COMDAT groups and many small sections, and compares each object's
// counts with the tool's.
TEST_F(ElfRead, ObjectsOfThisHostsCompilers) {
  write("a.c", "int g; static int s = 3; int f(int x) { return x + s + g; }\n"
               "extern int h(void); __thread int t; int k(void) { return h() + t; }\n");
  write("b.cc", "#include <string>\n#include <vector>\n"
                "template <class T> struct S { T v; T get() { return v; } };\n"
                "int use(std::vector<int> &v) { S<long> s{3}; return s.get() + v.size(); }\n"
                "std::string name() { return std::string(\"x\") + \"y\"; }\n");
  const char *commands[] = {
      "clang -m32 -c -O2 a.c -o plain.o",
      "clang -m32 -c -O2 -fno-pic -fno-pie a.c -o nopic.o",
      "clang -m32 -c -g -O0 a.c -o debug.o",
      "clang -m32 -c -fPIC -O2 a.c -o pic.o",
      "clang++ -m32 -c -O0 b.cc -o comdat.o",
      "clang++ -m32 -c -O2 -g -ffunction-sections -fdata-sections b.cc -o sections.o",
  };
  for (const char *command : commands) {
    run(command);
    // The output name is whatever follows the last space, "plain.o" in the first command, so a new
    // command must end with its -o argument.
    std::string out = std::string(command).substr(std::string(command).rfind(' ') + 1);
    expect_reads_like_readelf(path(out));
  }
}

TEST_F(ElfRead, MembersOfTheStaticCLibrary) {
  // The members are extracted into the test's directory, where the loop below looks for them; both
  // lists have to name the same members.
  run("llvm-ar x /usr/lib32/libc.a printf.o libc-start.o memcpy-ssse3.o dl-support.o "
      "tls-internal.o vfprintf-internal.o");
  for (const char *member : {"printf.o", "libc-start.o", "memcpy-ssse3.o", "dl-support.o",
                             "tls-internal.o", "vfprintf-internal.o"})
    expect_reads_like_readelf(path(member));
}

TEST_F(ElfRead, MembersReadThroughTheArchive) {
  CaptureErrors errors;
  // Opened directly and not through the fixture's open, which accepts nothing but FORMAT_OBJECT.
  // The name is a string literal, so it needs no entry in `names`.
  kest *archive = kest_open_read("/usr/lib32/libc.a", nullptr);
  ASSERT_NE(archive, nullptr);
  // Recorded before the format check, so that the archive is closed even when the assertion below
  // ends the test.
  opened.push_back(archive);
  ASSERT_TRUE(kest_check_format(archive, FORMAT_ARCHIVE)) << kest_error_message(kest_get_error());
  EXPECT_STREQ(archive->target->name, "elf32-i386");
  int members = 0;
  // Passing null asks for the first member, passing a member asks for the one after it. The step
  // advances and then counts, so `members` is the number of members whose checks are done, and the
  // loop ends at 40 or at the end of the archive.
  for (kest *member = kest_open_next_member(archive, nullptr); member && members < 40;
       member = kest_open_next_member(archive, member), members++) {
    SCOPED_TRACE(member->file_name);
    ASSERT_TRUE(kest_check_format(member, FORMAT_OBJECT)) << kest_error_message(kest_get_error());
    int64_t count;
    std::vector<kest_symbol *> table = symbols(member, &count);
    ASSERT_GE(count, 0);
    for (kest_section *s = member->sections; s; s = s->next) {
      if (s->flags & SF_RELOC) ASSERT_GE(relocs(member, s, table), 0) << s->name;
      // Sections without file contents, such as .bss, and empty ones are skipped, so data() always
      // has bytes behind it when it is passed on.
      if ((s->flags & SF_CONTENTS) && s->size != 0) {
        std::vector<uint8_t> bytes(s->size);
        ASSERT_TRUE(kest_get_section_contents(member, s, bytes.data(), 0, s->size)) << s->name;
      }
    }
  }
  // Guards against a walk that ends early: the checks in the loop would pass just as well if no
  // member had been found.
  EXPECT_EQ(members, 40);
  EXPECT_EQ(errors.text(), "");
}

// Shared objects take the dynamic branch of expect_reads_like_readelf. The second path follows the
// compiler's own library directory and so does not depend on its version.
TEST_F(ElfRead, SharedObjectsOfThisHost) {
  expect_reads_like_readelf("/usr/lib32/libc.so.6");
  expect_reads_like_readelf(libgcc_dir() + "/libstdc++.so");
}

TEST_F(ElfRead, VersionsOfTheCLibrary) {
  CaptureErrors errors;
  kest *abfd = open("/usr/lib32/libc.so.6");
  ASSERT_NE(abfd, nullptr);
  int64_t count;
  // Reading the dynamic symbols also loads the version tables, so this has to come before tdata's
  // version fields are looked at.
  std::vector<kest_symbol *> dynamic = dynamic_symbols(abfd, &count);
  ASSERT_GT(count, 0);
  elf_file_data *tdata = elf_tdata(abfd);
  ASSERT_GE(tdata->version_def_count, 2u);
  // The first definition names the library itself, and real versions start after it. A definition
  // with index n sits at position n - 1, so GLIBC_2.0 with index 2 is version_defs[1].
  EXPECT_STREQ(tdata->version_defs[0].vd_nodename, "libc.so.6");
  EXPECT_STREQ(tdata->version_defs[1].vd_nodename, "GLIBC_2.0");
  EXPECT_EQ(tdata->version_defs[1].vd_ndx, 2);
  // The definitions are an array and also a linked list through vd_nextdef, in file order. The
  // comparison is by address, so the link must point into that very array.
  EXPECT_EQ(tdata->version_defs[0].vd_nextdef, &tdata->version_defs[1]);
  ASSERT_EQ(tdata->version_need_count, 1u);
  EXPECT_STREQ(tdata->version_needs[0].vn_filename, "ld-linux.so.2");
  ASSERT_GE(tdata->version_needs[0].vn_cnt, 1);
  bool found_puts = false;
  for (int64_t i = 0; i < count; i++) {
    // The loop does not stop at the first match: if the table had several entries called puts,
    // each would have to pass.
    if (strcmp(dynamic[i]->name, "puts") != 0) continue;
    found_puts = true;
    // The generic symbol is the first part of an elf_symbol here, and the cast reaches the version
    // index that only the ELF form has.
    const elf_verdef *def = elf_version_def_for_index(abfd, ((elf_symbol *)dynamic[i])->version);
    ASSERT_NE(def, nullptr);
    EXPECT_STREQ(def->vd_nodename, "GLIBC_2.0");
    EXPECT_TRUE(dynamic[i]->flags & SYM_DYNAMIC);
    EXPECT_TRUE(dynamic[i]->flags & SYM_FUNCTION);
  }
  // Without this flag the test would pass if no symbol were called puts, since none of the checks
  // in the loop would have run.
  EXPECT_TRUE(found_puts);
  // In a version index 0x8000 is the hidden flag, so this value is index 0 with the flag set.
  // Indexes 0 and 1 stand for local and global symbols without a named version, and the lookup
  // gives null for both although a definition with index 1 exists.
  EXPECT_EQ(elf_version_def_for_index(abfd, 0x8000), nullptr);
  EXPECT_EQ(elf_version_def_for_index(abfd, 1), nullptr);
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfRead, ComdatGroupsChainTheirMembers) {
  write("g.cc", "inline int twice(int x) { return 2 * x; }\nint use(int y) { return twice(y); }\n");
  // At -O0 the inline function is not folded into its caller, so the object has a copy of it in a
  // COMDAT section of its own.
  run("clang++ -m32 -c -O0 g.cc -o g.o");
  CaptureErrors errors;
  kest *abfd = open(path("g.o"));
  ASSERT_NE(abfd, nullptr);
  // _Z5twicei is the mangled form of twice(int): a name of 5 letters and `i` for int. It is both
  // the suffix of the section name and the signature of the group.
  kest_section *text = kest_section_by_name(abfd, ".text._Z5twicei");
  ASSERT_NE(text, nullptr);
  kest_section *group = elf_section_data_of(text)->group_section;
  ASSERT_NE(group, nullptr);
  EXPECT_STREQ(group->name, ".group");
  // LINK_ONCE lets a linker keep one copy among files with the same signature, and EXCLUDE keeps
  // the group section itself out of the output.
  EXPECT_TRUE(group->flags & SF_LINK_ONCE);
  EXPECT_TRUE(group->flags & SF_EXCLUDE);
  elf_section_data *esd = elf_section_data_of(text);
  EXPECT_STREQ(esd->group_name, "_Z5twicei");
  EXPECT_EQ(esd->group_section, group);
  // The chain is circular.
  kest_section *s = text;
  int steps = 0;
  // The step comes before the test because the walk starts at `text` itself; a group with a single
  // member points back to itself after one step. The limit of 10 ends the walk if the chain never
  // returns.
  do {
    s = elf_section_data_of(s)->next_in_group;
    steps++;
  } while (s != text && steps < 10);
  EXPECT_EQ(s, text);
  EXPECT_EQ(errors.text(), "");
}

// A small relocatable object with a symbol table, a relocation and a group.
const char *base_yaml = R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000c3"
)";

// One malformed input and what reading it must lead to. The YAML fragment continues the Sections
// list that base_yaml leaves open, so further sections come first in it and the Symbols key, which
// closes that list, comes last.
struct MalformedCase {
  const char *name;
  const char *yaml;    // appended to base_yaml
  // When this is false, `error` and `reports` are checked and `read_fails` plays no part, as there
  // is no handle to read from.
  bool recognized;     // whether recognition succeeds
  kest_error error;    // the error code when it does not
  const char *reports; // the exact reports, "%s" standing for the file name
  // Set when the symbol count or the count of a relocation section comes back negative. A problem
  // that is reported but survived leaves it false.
  bool read_fails;     // reading symbols or relocations fails
};

// Values are chosen to be just wrong. The .text of base_yaml has 6 bytes, so a 4-byte field at
// offset 3 would end at 7, while one at offset 1 ends at 5 and fits. With one symbol besides the
// null one, index 2 is the first bad index. A string table holding "f" and "bad" has 1 + 2 + 4 = 7
// bytes, the limit in the expected report.
const MalformedCase malformed_cases[] = {
    {"sh_link out of range",
     R"(  - Name: .data
    Type: SHT_PROGBITS
    Link: 40
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "", false},
    {"sh_info of a relocation section out of range",
     R"(  - Name: .rel.text
    Type: SHT_REL
    Info: 77
    Relocations: []
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "", false},
    {"string offset outside its table",
     R"(Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
  - Name: bad
    StName: 5000
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "%s: invalid string offset 5000 >= 7 for section `.strtab'\n", false},
    {"relocation symbol index out of range",
     R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 1
        Symbol: 2
        Type: R_386_PC32
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "%s(.text): relocation 0 has invalid symbol index 2\n", false},
    {"relocation field outside its section",
     R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 3
        Symbol: f
        Type: R_386_32
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "%s: relocation at offset 0x3 lies outside section `.text'\n", true},
    {"relocation of an unknown type",
     R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 1
        Symbol: f
        Type: 12
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "%s: invalid relocation type 12\n", false},
    {"group whose signature symbol index is out of range",
     R"(  - Name: .group
    Type: SHT_GROUP
    Info: 9
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.f
  - Name: .text.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
Symbols:
  - Name: f
    Section: .text.f
    Binding: STB_GLOBAL
)",
     false, KERR_BAD_VALUE, "%s: section group has an invalid signature symbol index 9\n", false},
    {"group member index out of range",
     R"(  - Name: .group
    Type: SHT_GROUP
    Info: f
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.f
      - SectionOrType: 0x10000
  - Name: .text.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
Symbols:
  - Name: f
    Section: .text.f
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "%s: invalid SHT_GROUP entry\n", false},
    {"symbol table past the end of the file",
     R"(  - Name: .symtab
    Type: SHT_SYMTAB
    ShSize: 0x100000
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)",
     false, KERR_TRUNCATED, "", false},
    {"sh_links that form a cycle",
     R"(  - Name: .one
    Type: SHT_STRTAB
    Link: .two
  - Name: .two
    Type: SHT_PROGBITS
    Link: .three
  - Name: .three
    Type: SHT_STRTAB
    Link: .one
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "", false},
    {"a string table that links to itself",
     R"(  - Name: .self
    Type: SHT_STRTAB
    Link: .self
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "", false},
};

// Sizes and counts near the top of their range, where careless arithmetic wraps around. 0xfffffff8
// is a multiple of the 8-byte REL entry, so the relocation table is refused for its extent and not
// for a broken entry size. The note claims a name of 0x7fffffff bytes in a 12-byte section, which
// is tolerated without a report.
const MalformedCase size_cases[] = {
    {"symbol table whose local count is beyond its size",
     R"(  - Name: .symtab
    Type: SHT_SYMTAB
    Info: 0xffffffff
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "", false},
    {"relocation table past the end of the file",
     R"(  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    ShSize: 0xfffffff8
    Relocations: []
Symbols: []
)",
     false, KERR_TRUNCATED, "", false},
    {"note whose name size passes the section",
     R"(  - Name: .note.x
    Type: SHT_NOTE
    Content: "ffffff7f0000000003000000"
Symbols: []
)",
     true, KERR_NONE, "", false},
    {"string table without a final NUL",
     R"(  - Name: .strtab
    Type: SHT_STRTAB
    Content: "006162"
Symbols:
  - Name: f
    StName: 1
    Section: .text
    Binding: STB_GLOBAL
)",
     true, KERR_NONE, "", false},
};

// The two outcomes differ: no sh_link at all is a warning and the file is still accepted, while a
// link to a header that has no section refuses it. The 4 in the report is the index of .strtab,
// after the null header, .text, .meta and .symtab.
const MalformedCase link_order_cases[] = {
    {"link-order section without sh_link",
     R"(  - Name: .meta
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_LINK_ORDER ]
Symbols: []
)",
     true, KERR_NONE, "%s: warning: sh_link not set for section `.meta'\n", false},
    {"link-order section linked to a header without a section",
     R"(  - Name: .meta
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_LINK_ORDER ]
    Link: .strtab
Symbols: []
)",
     false, KERR_NOT_RECOGNIZED, "%s: sh_link [4] in section `.meta' is incorrect\n", false},
};

// Puts the file name in place of each "%s" and copies other characters as they are. A report "%s:
// bad" for "/t/m0.o" becomes "/t/m0.o: bad". Looking at p[1] is fine at the last character, where
// it is the terminating NUL.
std::string expand(const char *report, const std::string &file) {
  std::string out;
  for (const char *p = report; *p; p++) {
    if (p[0] == '%' && p[1] == 's') {
      out += file;
      // Steps over the 's'; the loop's own increment steps over the '%'.
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

TEST_F(ElfRead, MalformedInputsGiveClearErrors) {
  // The three tables are joined so that they share the loop and the numbering, which gives each
  // case its own file name.
  std::vector<MalformedCase> cases(std::begin(malformed_cases), std::end(malformed_cases));
  cases.insert(cases.end(), std::begin(size_cases), std::end(size_cases));
  cases.insert(cases.end(), std::begin(link_order_cases), std::end(link_order_cases));
  int n = 0;
  for (const MalformedCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "m" + std::to_string(n++) + ".o";
    yaml(name, std::string(base_yaml) + c.yaml);
    // Made anew for each case and before open, so the exact comparison covers recognition and
    // reading of this file alone.
    CaptureErrors errors;
    // Clears the code left by the case before, which could otherwise pass for this case's expected
    // error.
    kest_set_error(KERR_NONE);
    kest *abfd = open(path(name));
    if (!c.recognized) {
      EXPECT_EQ(abfd, nullptr);
      EXPECT_EQ(kest_get_error(), c.error) << kest_error_message(kest_get_error());
      EXPECT_EQ(errors.text(), expand(c.reports, path(name)));
      continue;
    }
    ASSERT_NE(abfd, nullptr) << kest_error_message(kest_get_error());
    int64_t count;
    std::vector<kest_symbol *> table = symbols(abfd, &count);
    // A failed symbol read is enough, and the relocations are then not tried, as there is no
    // usable symbol table to resolve them with. The loop also stops at the first section that
    // fails.
    bool failed = count < 0;
    for (kest_section *s = abfd->sections; s && !failed; s = s->next)
      if (s->flags & SF_RELOC) failed = relocs(abfd, s, table) < 0;
    EXPECT_EQ(failed, c.read_fails);
    // Compared after all reading is done, because some reports come from recognition and others
    // only from reading symbols or relocations.
    EXPECT_EQ(errors.text(), expand(c.reports, path(name)));
  }
}

// Members find their group through the per-index table: a section that two
// groups list belongs to the first, one that no group lists is reported,
// and the members of one group chain together whatever their order.
TEST_F(ElfRead, GroupMembershipOfEachSection) {
  // .text.g is listed by both groups. The first group lists .text.g before .text.f although the
  // section headers have them the other way round, and .data.g is left as the one member the
  // second group can claim.
  yaml("gm.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .group
    Type: SHT_GROUP
    Info: f
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.g
      - SectionOrType: .text.f
  - Name: .group.g
    Type: SHT_GROUP
    Info: g
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.g
      - SectionOrType: .data.g
  - Name: .text.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
  - Name: .data.g
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_GROUP ]
  - Name: .text.g
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
  - Name: .text.lost
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
Symbols:
  - Name: f
    Section: .text.f
    Binding: STB_GLOBAL
  - Name: g
    Section: .text.g
    Binding: STB_GLOBAL
)");
  CaptureErrors errors;
  kest *abfd = open(path("gm.o"));
  ASSERT_NE(abfd, nullptr);
  // The expected signature of each section: .text.g goes with f, the signature of the first group,
  // even though a symbol g is defined in it and the second group is named after it.
  const struct {
    const char *section, *group;
  } cases[] = {{".text.f", "f"}, {".text.g", "f"}, {".data.g", "g"}};
  for (auto c : cases) {
    kest_section *s = kest_section_by_name(abfd, c.section);
    ASSERT_NE(s, nullptr) << c.section;
    EXPECT_STREQ(elf_section_data_of(s)->group_name, c.group) << c.section;
  }
  kest_section *f = kest_section_by_name(abfd, ".text.f");
  kest_section *g = kest_section_by_name(abfd, ".text.g");
  // The first group has exactly two members, so each must point at the other. If .text.g had been
  // chained into the second group too, one of these links would lead to .data.g.
  EXPECT_EQ(elf_section_data_of(f)->next_in_group, g);
  EXPECT_EQ(elf_section_data_of(g)->next_in_group, f);
  EXPECT_EQ(elf_section_data_of(kest_section_by_name(abfd, ".text.lost"))->group_name, nullptr);
  // Looks for the message inside the captured text, so other reports about this input do not
  // matter.
  EXPECT_NE(errors.text().find("no group info for section .text.lost"), std::string::npos)
      << errors.text();
}

TEST_F(ElfRead, GroupSectionUsedAsTheSectionNameTable) {
  // The group's member list must never be read as string bytes or the
  // other way round.
  yaml("gs.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
  EShStrNdx: 2
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000c3"
  - Name: .group
    Type: SHT_GROUP
    Info: f
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.f
  - Name: .text.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
Symbols:
  - Name: f
    Section: .text.f
    Binding: STB_GLOBAL
)");
  // Index 2 in the header is the .group section, counting the null header as 0 and .text as 1. Its
  // contents are two 4-byte words, the flag and one member index, so name offsets meant for the
  // real table soon pass its 8 bytes and are reported.
  CaptureErrors errors;
  EXPECT_EQ(open(path("gs.o")), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_NOT_RECOGNIZED);
  EXPECT_NE(errors.text().find("invalid string offset"), std::string::npos) << errors.text();
}

TEST_F(ElfRead, TruncatedFilesAreRefusedAsTruncated) {
  write("t.c", "int x = 1; int f(void) { return x; }\n");
  // A real object is used here because its section header table follows the contents, so cutting
  // the end damages the table first.
  run("clang -m32 -c -O2 t.c -o t.o");
  std::ifstream in(path("t.o"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t shoff;
  // In a 32-bit ELF header the offset of the section header table is the 4-byte field at byte 32.
  // It is copied in host order, which fits a little-endian host reading a little-endian file.
  memcpy(&shoff, bytes.data() + 32, 4);
  // Whole files whose header puts the section header table elsewhere
  // (past the end, or where the offset wraps around) count as truncated too.
  struct {
    const char *what;
    // Number of leading bytes kept. The ELF header takes 52 bytes, so 30 is too short to tell that
    // the file is ELF at all; shoff + 50 ends within the second 40-byte section header, and shoff
    // - 8 keeps none of the table.
    size_t keep;
    kest_error expected;
    // New table offset, or 0 to leave the header as it is. Starting 20 bytes before the end leaves
    // no room for even one 40-byte header, and 0xfffffff0 + 40 is 0x18 in 32 bits, so an end
    // computed that way would seem to lie inside the file.
    uint32_t moved_shoff = 0;
  } cases[] = {
      {"inside the ELF header", 30, KERR_NOT_RECOGNIZED},
      {"inside the section header table", shoff + 50, KERR_TRUNCATED},
      {"before the section header table", shoff - 8, KERR_TRUNCATED},
      {"table past the end", bytes.size(), KERR_TRUNCATED, uint32_t(bytes.size()) + 0x1000},
      {"table ending past the end", bytes.size(), KERR_TRUNCATED, uint32_t(bytes.size()) - 20},
      {"table offset wrapping around", bytes.size(), KERR_TRUNCATED, 0xfffffff0u},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string cut = bytes.substr(0, c.keep);
    // Patches the copy and not `bytes`, so the next case starts from the intact object again.
    if (c.moved_shoff) memcpy(cut.data() + 32, &c.moved_shoff, 4);
    // The stream is a temporary and is closed before open reads the file. Each case overwrites the
    // same cut.o.
    std::ofstream(path("cut.o"), std::ios::binary) << cut;
    CaptureErrors errors;
    EXPECT_EQ(open(path("cut.o")), nullptr);
    EXPECT_EQ(kest_get_error(), c.expected) << kest_error_message(kest_get_error());
  }
}

TEST_F(ElfRead, UnterminatedStringTableGetsANul) {
  // The string table has three bytes: a NUL, then "ab" up to the very end. The symbol's name at
  // offset 1 therefore has no terminator in the file, and reading it correctly depends on one
  // being supplied in memory.
  yaml("s.o", std::string(base_yaml) + R"(  - Name: .strtab
    Type: SHT_STRTAB
    Content: "006162"
Symbols:
  - Name: f
    StName: 1
    Section: .text
    Binding: STB_GLOBAL
)");
  CaptureErrors errors;
  kest *abfd = open(path("s.o"));
  ASSERT_NE(abfd, nullptr);
  int64_t count;
  std::vector<kest_symbol *> table = symbols(abfd, &count);
  // The null symbol is left out, so f is table[0] and the only entry. Its name comes from StName,
  // hence "ab".
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(table[0]->name, "ab");
}

TEST_F(ElfRead, ProgramHeadersPastTheEndOfTheFile) {
  yaml("p", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_EXEC
  Machine: EM_386
  EPhNum: 0xfff0
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Content: "c3"
)");
  // 0xfff0 is 65520 program headers of 32 bytes each, about 2 MB, in a file far smaller than that.
  // Recognition has to refuse the count before relying on the table.
  CaptureErrors errors;
  EXPECT_EQ(open(path("p")), nullptr);
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
}

TEST_F(ElfRead, VersionNeedsWithAnImpossibleCount) {
  yaml("n.so", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_386
Sections:
  - Name: .gnu.version_r
    Type: SHT_GNU_verneed
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    Info: 0x10000000
    Dependencies:
      - Version: 1
        File: libc.so.6
        Entries:
          - Name: GLIBC_2.0
            Hash: 0
            Flags: 0
            Other: 2
DynamicSymbols:
  - Name: f
    Binding: STB_GLOBAL
)");
  // The header claims 0x10000000 records where there is one. At 16 bytes a record that makes 2^32
  // bytes, which is 0 in 32-bit arithmetic, so the count must be checked without letting the
  // product wrap.
  CaptureErrors errors;
  kest *abfd = open(path("n.so"));
  // The damage does not hinder recognition: the object opens, and the error appears when the
  // version tables are read.
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(elf_slurp_version_tables(abfd, false));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  // Compared before dynamic_symbols is called, so the expected text is what a single failed
  // attempt reports.
  EXPECT_EQ(errors.text(), path("n.so") + ": corrupt version needs\n");
  // Reading the dynamic symbols needs the versions and fails with them.
  int64_t count;
  // The returned table is ignored; the count alone tells whether the read failed.
  dynamic_symbols(abfd, &count);
  EXPECT_EQ(count, -1);
}

TEST_F(ElfRead, SectionContentsPastTheEndOfTheFile) {
  yaml("c.o", std::string(base_yaml) + R"(  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "01020304"
    ShOffset: 0x7ffffff0
Symbols: []
)");
  CaptureErrors errors;
  kest *abfd = open(path("c.o"));
  // Only the header of .data points past the end of the file. Recognition does not read the
  // contents, so the object still opens and the error is left to the first read.
  ASSERT_NE(abfd, nullptr);
  kest_section *data = kest_section_by_name(abfd, ".data");
  ASSERT_NE(data, nullptr);
  uint8_t buffer[4];
  // The 4 bytes lie within the section's size, so the request itself is valid and it is the file
  // that ends too early.
  EXPECT_FALSE(kest_get_section_contents(abfd, data, buffer, 0, 4));
  EXPECT_EQ(kest_get_error(), KERR_TRUNCATED);
  kest_section *text = kest_section_by_name(abfd, ".text");
  uint8_t code[6];
  // The failure concerns one section and must not spoil the handle. The .text bytes come from
  // base_yaml, whose first byte is 0xe8.
  ASSERT_TRUE(kest_get_section_contents(abfd, text, code, 0, 6));
  EXPECT_EQ(code[0], 0xe8);
}

TEST_F(ElfRead, VersionDefinitionWithIndexZeroIsMalformed) {
  yaml("v.so", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_DYN
  Machine: EM_386
Sections:
  - Name: .gnu.version_d
    Type: SHT_GNU_verdef
    Flags: [ SHF_ALLOC ]
    Link: .dynstr
    AddressAlign: 4
    Info: 1
    Entries:
      - Version: 1
        Flags: 1
        VersionNdx: 0
        Hash: 0
        Names:
          - v.so
DynamicSymbols:
  - Name: f
    Binding: STB_GLOBAL
)");
  // Index 0 is reserved for local symbols. It also has no place in the array, where a definition
  // with index n sits at position n - 1.
  CaptureErrors errors;
  kest *abfd = open(path("v.so"));
  ASSERT_NE(abfd, nullptr);
  EXPECT_FALSE(elf_slurp_version_tables(abfd, false));
  EXPECT_EQ(kest_get_error(), KERR_BAD_VALUE);
  // A failed read must not leave a partly filled table behind that a later lookup could use.
  EXPECT_EQ(elf_tdata(abfd)->version_defs, nullptr);
  EXPECT_EQ(errors.text(), path("v.so") + ": version definition with index 0\n");
}

TEST_F(ElfRead, VersionTablesWithADefaultVersionForTheObject) {
  CaptureErrors errors;
  kest *abfd = open(std::string(VEK_SOURCE_DIR) + "/tests/fuzz/corpus_elf/versioned.so");
  ASSERT_NE(abfd, nullptr);
  int64_t count;
  // Loads the version tables without the synthesised definition, which sets up the second request
  // below.
  std::vector<kest_symbol *> dynamic = dynamic_symbols(abfd, &count);
  ASSERT_EQ(count, 2);
  // Definitions and needs share one range of indexes: 2 is the object's own V_1, and 3 belongs to
  // GLIBC_2.0, needed from libc.so.6.
  EXPECT_EQ(((elf_symbol *)dynamic[0])->version, 2);
  EXPECT_EQ(((elf_symbol *)dynamic[1])->version, 3);
  elf_file_data *tdata = elf_tdata(abfd);
  ASSERT_EQ(tdata->version_def_count, 2u);
  EXPECT_STREQ(elf_version_def_for_index(abfd, 2)->vd_nodename, "V_1");
  ASSERT_EQ(tdata->version_need_count, 1u);
  EXPECT_STREQ(tdata->version_needs[0].vn_filename, "libc.so.6");
  EXPECT_STREQ(tdata->version_needs[0].vn_auxptr[0].vna_nodename, "GLIBC_2.0");
  EXPECT_EQ(tdata->version_needs[0].vn_auxptr[0].vna_other, 3);

  // Synthesis adds a definition of the object itself after the largest
  // index used by definitions and needs, also when the tables were read
  // without it before.
  EXPECT_TRUE(elf_slurp_version_tables(abfd, true));
  // The largest index in use is 3, so the new definition gets 4 and goes to position 3, and the
  // array grows from 2 to 4. Position 2 would be index 3, which belongs to a need and defines
  // nothing.
  ASSERT_EQ(tdata->version_def_count, 4u);
  const elf_verdef *own = &tdata->version_defs[3];
  EXPECT_EQ(own->vd_ndx, 4);
  ASSERT_NE(tdata->dt_name, nullptr);
  // Both sides are pointers, so this asks for the same string and not merely for equal text.
  EXPECT_EQ(own->vd_nodename, tdata->dt_name);
  // The list goes from V_1 straight to the new definition and passes over the unused position 2. A
  // walk through vd_nextdef therefore never meets it, unlike a walk over the array.
  EXPECT_EQ(tdata->version_defs[1].vd_nextdef, own);
  EXPECT_STREQ(elf_version_def_for_index(abfd, 2)->vd_nodename, "V_1");
  // A second request keeps what was made.
  EXPECT_TRUE(elf_slurp_version_tables(abfd, true));
  // The address is compared to show that the array was neither rebuilt nor extended again.
  EXPECT_EQ(&tdata->version_defs[3], own);
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfRead, SectionHeaderTableEdgeCases) {
  yaml("many.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
  EShNum: 0
  EShStrNdx: 0xffff
Sections:
  - Type: SHT_NULL
    Link: .shstrtab
    Size: 5
  - Name: .text
    Type: SHT_PROGBITS
    Content: "c3"
Symbols: []
)");
  // A zero section count and a string table index of 0xffff are the escape values of ELF for
  // numbers kept elsewhere: the size field of header 0 then holds the count, and its link field
  // the index.
  CaptureErrors errors;
  // The real count and string table index come from header 0.
  kest *abfd = open(path("many.o"));
  ASSERT_NE(abfd, nullptr) << kest_error_message(kest_get_error());
  // The five headers are the null one, .text and the .symtab, .strtab and .shstrtab that yaml2obj
  // adds.
  EXPECT_EQ(elf_tdata(abfd)->section_header_count, 5u);
  EXPECT_NE(kest_section_by_name(abfd, ".text"), nullptr);

  // Without a section header table an executable is read with no sections;
  // a relocatable object is not recognised.
  for (const char *type : {"ET_EXEC", "ET_REL"}) {
    SCOPED_TRACE(type);
    std::string name = std::string("none-") + type;
    yaml(name, std::string(R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  )") + type +
                   R"(
  Machine: EM_386
  EShOff: 0
  EShNum: 0
  EShStrNdx: 0
)");
    kest *file = open(path(name));
    if (std::string(type) == "ET_EXEC") {
      ASSERT_NE(file, nullptr) << kest_error_message(kest_get_error());
      EXPECT_EQ(file->section_count, 0u);
      EXPECT_TRUE(file->file_flags & FILE_EXECUTABLE);
    } else {
      EXPECT_EQ(file, nullptr);
    }
  }
  // The refused ET_REL file is covered too: it is turned down without a report.
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfRead, RelocationSectionsOfOneSection) {
  // REL and RELA entries of the same section land in one array, REL first;
  // a REL section linked to the string table is repaired to point at the
  // only symbol table.
  yaml("rr.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "0000000000000000"
  - Name: .rela.text
    Type: SHT_RELA
    Info: .text
    Link: .symtab
    Relocations:
      - Offset: 4
        Symbol: f
        Type: R_386_PC32
        Addend: -4
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Link: .strtab
    Relocations:
      - Offset: 0
        Symbol: f
        Type: R_386_32
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
)");
  CaptureErrors errors;
  kest *abfd = open(path("rr.o"));
  ASSERT_NE(abfd, nullptr) << kest_error_message(kest_get_error());
  int64_t count;
  std::vector<kest_symbol *> table = symbols(abfd, &count);
  kest_section *text = kest_section_by_name(abfd, ".text");
  // The count covers both relocation sections, one entry from each.
  ASSERT_EQ(text->reloc_count, 2u);
  // True although one of the two entries came from a REL section: the flag speaks for the whole
  // array.
  EXPECT_TRUE(text->rela_relocs);
  std::vector<kest_reloc_entry *> entries;
  ASSERT_EQ(relocs(abfd, text, table, &entries), 2);
  // .rela.text comes first in the file, yet the REL entry is entries[0], so the order follows the
  // kind of section and not the headers.
  EXPECT_STREQ(entries[0]->howto->name, "R_386_32");
  EXPECT_EQ(entries[0]->address, 0u);
  // A REL entry has no addend field, so its addend here is 0; the value to add lies in the
  // section's bytes.
  EXPECT_EQ(entries[0]->addend, 0u);
  EXPECT_STREQ(entries[1]->howto->name, "R_386_PC32");
  // Addends are unsigned 32-bit numbers, so -4 is held as 0xfffffffc and adding it wraps around to
  // a subtraction.
  EXPECT_EQ(entries[1]->addend, (uint32_t)-4);
  EXPECT_STREQ((*entries[1]->symbol_ref)->name, "f");
  // The array ends with a null pointer after the counted entries, and the size bound has to leave
  // room for it.
  EXPECT_EQ(entries[2], nullptr);
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfRead, ObjectAttributesReadAndWrittenBack) {
  // Vendor "kiv", file attributes: tag 4 = 3, tag 5 = "abc", tag 32 = 7 and
  // "x", tag 100 = 9.
  const char *bytes = "411a0000006b697600011200000004030561626300200778006409";
  // The same hex text is the section's content here and the expected output at the end, so the
  // test covers parsing and writing as one round trip.
  yaml("attr.o", std::string(base_yaml) + R"(  - Name: .kiv.attributes
    Type: 0x6ffffff5
    Content: ")" + bytes +
                     R"("
Symbols: []
)");
  CaptureErrors errors;
  kest *abfd = open(path("attr.o"));
  ASSERT_NE(abfd, nullptr);
  elf_file_data *tdata = elf_tdata(abfd);
  // Low tags are looked up in an array indexed by the tag itself, and a tag may carry a number, a
  // string or both, as 32 does.
  const elf_obj_attribute *kiv = tdata->attributes[ELF_ATTR_VENDOR_KIV];
  EXPECT_EQ(kiv[4].int_value, 3u);
  EXPECT_STREQ(kiv[5].string_value, "abc");
  EXPECT_EQ(kiv[32].int_value, 7u);
  EXPECT_STREQ(kiv[32].string_value, "x");
  // Tag 100 is kept in a linked list instead, and each node there has to carry its own tag number.
  const elf_obj_attribute_list *extra = tdata->attribute_lists[ELF_ATTR_VENDOR_KIV];
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->tag, 100u);
  EXPECT_EQ(extra->attr.int_value, 9u);
  EXPECT_EQ(extra->next, nullptr);

  uint32_t size = elf_attributes_size(abfd);
  // Two hex digits stand for one byte. The test stops here if the size is off, before a buffer of
  // that size is filled.
  ASSERT_EQ(size, strlen(bytes) / 2);
  std::vector<uint8_t> written(size);
  ASSERT_TRUE(elf_write_attributes(abfd, written.data(), size));
  std::string hex;
  for (uint8_t b : written) {
    // Two digits and the terminating NUL. The %02x keeps leading zeros, without which the text
    // could not match digit for digit.
    char two[3];
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(hex, bytes);
  EXPECT_EQ(errors.text(), "");
}

TEST(ElfLeb128, ReadersStopAtTheEnd) {
  const uint8_t unterminated[] = {0xff, 0xff, 0xff};
  uint32_t length;
  // The end pointer is exclusive. Each byte gives 7 bits, so three 0xff bytes make 21 one bits,
  // 0x1fffff, although the last one still announces another byte. `length` reports the bytes used.
  EXPECT_EQ(elf_read_uleb128(unterminated, unterminated + 3, &length), 0x1fffffu);
  EXPECT_EQ(length, 3u);
  const uint8_t signed_value[] = {0x7f};
  // In 0x7f the top bit is clear, so the number ends there, and bit 6 is the sign. With the sign
  // extended, the seven one bits make -1.
  EXPECT_EQ(elf_read_sleb128(signed_value, signed_value + 1, &length), -1);
  // Bits beyond 64 are ignored.
  uint8_t wide[12];
  memset(wide, 0xff, sizeof wide);
  // The last byte has its top bit clear and ends the number. The first ten bytes already give 9 *
  // 7 + 1 = 64 bits; the rest change nothing in the value but must still be consumed, so `length`
  // is 12.
  wide[11] = 0x01;
  EXPECT_EQ(elf_read_uleb128(wide, wide + sizeof wide, &length), ~(uint64_t)0);
  EXPECT_EQ(length, 12u);
  // With start and end equal there is no byte to read: value and length are both 0.
  EXPECT_EQ(elf_read_uleb128(wide, wide, &length), 0u);
  EXPECT_EQ(length, 0u);
}

// Filled by record_undefined. It is a global because the callback is a plain function without
// access to the fixture, so a test must clear it before each run it wants to look at.
std::string undefined_reports;

// Writes one line per call, such as "und@0 error" for an error at address 0, so that a single
// string comparison checks number, order and contents of the calls. The unnamed parameters are not
// recorded.
bool record_undefined(link_context *, const char *name, kest *, kest_section *, uint32_t address,
                      bool is_error) {
  undefined_reports +=
      std::string(name) + "@" + std::to_string(address) + (is_error ? " error\n" : "\n");
  return true;
}

TEST_F(ElfRead, GenericRelocationOfAnInputSection) {
  yaml("r.o", R"(--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "0100000002000000"
  - Name: .data
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_WRITE ]
    Content: "0000000000000000"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: 0
        Symbol: und
        Type: R_386_32
      - Offset: 4
        Symbol: def
        Type: R_386_32
Symbols:
  - Name: def
    Section: .data
    Value: 4
    Binding: STB_GLOBAL
  - Name: und
    Binding: STB_GLOBAL
)");
  CaptureErrors errors;
  kest *abfd = open(path("r.o"));
  ASSERT_NE(abfd, nullptr);
  int64_t count;
  std::vector<kest_symbol *> table = symbols(abfd, &count);
  ASSERT_EQ(count, 2);
  kest_section *text = kest_section_by_name(abfd, ".text");
  kest_section *data = kest_section_by_name(abfd, ".data");
  // Stands in for a linker's layout: .data starts 0x10 bytes into an output section at 0x2000. No
  // output file is needed, as the result goes to `buffer`.
  kest_section out_text{}, out_data{};
  out_text.address = 0x1000;
  out_data.address = 0x2000;
  text->output_section = &out_text;
  data->output_section = &out_data;
  data->output_offset = 0x10;

  // Value-initialised, so the callbacks not set here are null. The relocations in this input are
  // meant to need undefined_symbol alone.
  link_callbacks callbacks{};
  callbacks.undefined_symbol = record_undefined;
  link_context context{};
  context.callback_table = &callbacks;
  undefined_reports.clear();
  uint8_t buffer[8];
  ASSERT_EQ(kest_generic_relocated_section_contents_of(nullptr, &context, text, buffer, false,
                                                       table.data()),
            buffer);
  // The field held 1 and an undefined symbol counts as 0, so 1 remains. Besides the report, the
  // value is left as it was.
  EXPECT_EQ(kest_getl32(buffer), 1u);
  // For R_386_32 the field's own 2 is the addend, and the symbol's address is 4 + 0x2010, which
  // gives 0x2016. The address of .text does not enter, since the relocation is absolute.
  EXPECT_EQ(kest_getl32(buffer + 4), 2u + 4 + 0x2000 + 0x10);
  EXPECT_EQ(undefined_reports, "und@0 error\n");

  // Against a discarded section the field is cleared and the relocation
  // made harmless.
  data->output_section = &kest_abs_section;
  // Drops the entries kept from the first run, so the call has to read the relocations again
  // instead of continuing with what that run left.
  text->relocs = nullptr;
  undefined_reports.clear();
  ASSERT_EQ(kest_generic_relocated_section_contents_of(nullptr, &context, text, buffer, false,
                                                       table.data()),
            buffer);
  EXPECT_EQ(kest_getl32(buffer + 4), 0u);
  // Entry 1 is the relocation against def, whose section was discarded. The callback of entry 0
  // runs again as before, which is why the recorded text is cleared above.
  EXPECT_EQ(text->relocs[1].howto, &kest_reloc_unused_howto);
  EXPECT_EQ(errors.text(), "");
}

TEST_F(ElfRead, MachinesAndClassesChooseTheTarget) {
  struct {
    const char *header;
    const char *target; // none: not recognised
  } cases[] = {
      {"Class: ELFCLASS32\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_386\n", "elf32-i386"},
      {"Class: ELFCLASS32\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_386\n  OSABI: "
       "ELFOSABI_FREEBSD\n",
       "elf32-i386"},
      {"Class: ELFCLASS32\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_X86_64\n",
       "elf32-little"},
      {"Class: ELFCLASS32\n  Data: ELFDATA2MSB\n  Type: ET_REL\n  Machine: EM_PPC\n", "elf32-big"},
      {"Class: ELFCLASS64\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: EM_X86_64\n", nullptr},
  };
  // EM_386 has a target of its own, whatever the OSABI. Other 32-bit machines fall to a generic
  // target chosen by byte order, and a 64-bit file matches none.
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.header);
    std::string name = "k" + std::to_string(n++) + ".o";
    // The header text begins right after the two-space indent written here and carries the indent
    // of its further lines itself, so the keys line up as YAML requires.
    yaml(name, std::string("--- !ELF\nFileHeader:\n  ") + c.header +
                   "Sections:\n  - Name: .text\n    Type: SHT_PROGBITS\n    Content: \"c3\"\n");
    CaptureErrors errors;
    kest *abfd = open(path(name));
    if (!c.target) {
      EXPECT_EQ(abfd, nullptr);
      continue;
    }
    ASSERT_NE(abfd, nullptr) << kest_error_message(kest_get_error());
    EXPECT_STREQ(abfd->target->name, c.target);
  }
}

// Targets other than the first one tried accept an archive of elf32-little
// objects; every trial opens the first member to check its target.  The
// trials that lose must close what they opened: a thin archive's member is
// a file of its own, open in the file cache.
TEST_F(ElfRead, ArchiveTrialsCloseTheMembersTheyOpened) {
  yaml("little.o", "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2LSB\n"
                   "  Type: ET_REL\n  Machine: EM_X86_64\nSections:\n  - Name: .text\n"
                   "    Type: SHT_PROGBITS\n    Flags: [ SHF_ALLOC ]\nSymbols:\n"
                   "  - Name: f\n    Section: .text\n    Binding: STB_GLOBAL\n");
  run("llvm-ar rcsT thin.a little.o && llvm-ar rcs full.a little.o");
  // Start from an empty cache, whatever the tests before this one left open.
  ASSERT_TRUE(kest_cache_close_all());
  for (const char *name : {"thin.a", "full.a"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(_kest_cache_open_count(), 0u);
    names.push_back(path(name));
    kest *archive = kest_open_read(names.back().c_str(), nullptr);
    ASSERT_NE(archive, nullptr);
    ASSERT_TRUE(kest_check_format(archive, FORMAT_ARCHIVE)) << kest_error_message(kest_get_error());
    EXPECT_STREQ(archive->target->name, "elf32-little");
    kest *member = kest_open_next_member(archive, nullptr);
    ASSERT_NE(member, nullptr);
    EXPECT_TRUE(kest_check_format(member, FORMAT_OBJECT));
    EXPECT_TRUE(kest_close(archive));
    EXPECT_EQ(_kest_cache_open_count(), 0u);
  }
}

TEST_F(ElfRead, SectionFlagsAndDuplicateNames) {
  yaml("f.o", std::string(base_yaml) + R"(  - Name: '.text (1)'
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "90"
  - Name: .zdebug_info
    Type: SHT_PROGBITS
    Content: "00"
  - Name: .debug_line
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC ]
    Content: "00"
  - Name: .rodata.str
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_MERGE, SHF_STRINGS ]
    EntSize: 1
    Content: "6100"
  - Name: .tbss
    Type: SHT_NOBITS
    Flags: [ SHF_ALLOC, SHF_WRITE, SHF_TLS ]
    Size: 8
Symbols: []
)");
  // yaml2obj drops a suffix like " (1)" from a section name, which lets a description hold two
  // sections that are both called .text in the file.
  CaptureErrors errors;
  kest *abfd = open(path("f.o"));
  ASSERT_NE(abfd, nullptr);
  int texts = 0;
  // Counts by walking the list, because a lookup by name returns a single section and cannot show
  // that there are two.
  for (kest_section *s = abfd->sections; s; s = s->next)
    if (strcmp(s->name, ".text") == 0) texts++;
  EXPECT_EQ(texts, 2);
  // Flags that must all be present and flags that must all be absent. Flags named in neither mask
  // are not checked.
  struct {
    const char *name;
    uint32_t set;
    uint32_t clear;
  } cases[] = {
      {".text", SF_ALLOC | SF_LOAD | SF_CODE | SF_READONLY | SF_CONTENTS, SF_DATA},
      {".zdebug_info", SF_DEBUG | SF_READONLY | SF_CONTENTS, SF_ALLOC},
      {".debug_line", SF_ALLOC | SF_DATA, SF_DEBUG},
      {".rodata.str", SF_MERGE | SF_STRINGS | SF_DATA | SF_READONLY, SF_CODE},
      {".tbss", SF_ALLOC | SF_TLS, SF_LOAD | SF_CONTENTS | SF_READONLY},
  };
  // In the table, .debug_line counts as data and not as debug information because it is allocated,
  // whereas .zdebug_info is not. The lookup of .text may return either section of that name, as
  // both have the same attributes.
  for (const auto &c : cases) {
    kest_section *s = kest_section_by_name(abfd, c.name);
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->flags & c.set, c.set) << c.name;
    EXPECT_EQ(s->flags & c.clear, 0u) << c.name;
  }
  EXPECT_EQ(kest_section_by_name(abfd, ".rodata.str")->entry_size, 1u);
  // A NOBITS section has a size although the file holds no bytes for it, in line with SF_CONTENTS
  // being absent above.
  EXPECT_EQ(kest_section_by_name(abfd, ".tbss")->size, 8u);
}

} // namespace

// The build id of an object is the type-3 note of this host's owner "GNU"
// or of the older "KIV"; other owners' type-3 notes are something else.
TEST_F(ElfRead, BuildIdNotesOfBothOwners) {
  struct {
    const char *owner_hex; // the 4 name bytes
    bool found;
  } cases[] = {{"474e5500", true}, {"4b495600", true}, {"58595a00", false}};
  for (const auto &c : cases) {
    std::string name = std::string("id-") + c.owner_hex + ".o";
    yaml(name, std::string(base_yaml) +
                   "  - Name: .note.gnu.build-id\n"
                   "    Type: SHT_NOTE\n"
                   "    Flags: [ SHF_ALLOC ]\n"
                   "    Content: \"040000000400000003000000" +
                   c.owner_hex + "a1b2c3d4\"\nSymbols: []\n");
    kest *abfd = open(path(name));
    ASSERT_NE(abfd, nullptr) << c.owner_hex;
    const elf_file_data *tdata = elf_tdata(abfd);
    if (!c.found) {
      EXPECT_EQ(tdata->build_id, nullptr) << c.owner_hex;
      continue;
    }
    ASSERT_NE(tdata->build_id, nullptr) << c.owner_hex;
    EXPECT_EQ(tdata->build_id_size, 4u);
    EXPECT_EQ(memcmp(tdata->build_id, "\xa1\xb2\xc3\xd4", 4), 0) << c.owner_hex;
  }
}
