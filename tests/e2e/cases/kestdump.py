# What the object layer reads from real objects and shared libraries,
# compared with llvm-readelf entry by entry (tests/e2e/compare_kestdump.py),
# plus exact kestdump output for a small hand-written object.
COMPARE = "python3 %src/compare_kestdump.py %tools/kestdump "

SAME = {"stdout_has": ["same: "]}

CXX_SOURCE = r"""
#include <vector>
template <class T> struct box { T v; T get() const { return v; } };
inline int twice(int x) { return 2 * x; }
int use(std::vector<int> &v) { box<int> b{3}; v.push_back(b.get()); return twice(int(v.size())); }
static thread_local int counter;
int bump() { return ++counter; }
int common_object;
__attribute__((weak)) int weak_function() { return 1; }
extern int maybe_there __attribute__((weak));
int probe() { return &maybe_there != nullptr; }
"""

ASM_SOURCE = r"""
        .text
        .globl  start
        .type   start, @function
start:  movl    value, %eax
        call    helper
        ret
        .size   start, .-start
        .data
        .globl  value
        .type   value, @object
value:  .long   start
        .size   value, 4
        .weak   helper
        .comm   shared, 8, 4
        .section .tbss,"awT",@nobits
        .globl  tls
        .type   tls, @object
tls:    .zero   4
"""

CASES = [
    dict(name="c-library-shared-object", vek="--version",
         checks=[(COMPARE + "%L/libc.so.6", SAME)]),
    dict(name="cxx-library-shared-object", vek="--version",
         checks=[(COMPARE + "%G/libstdc++.so", SAME)]),
    dict(name="start-files", vek="--version",
         checks=[(COMPARE + "%L/crt1.o %L/crti.o %L/crtn.o %G/crtbegin.o "
                  "%G/crtend.o %G/crtbeginS.o", SAME)]),
    dict(name="cxx-objects-with-groups-and-debug-info", vek="--version",
         files={"c.cc": CXX_SOURCE},
         setup=["clang++ -m32 -c -O2 c.cc -o plain.o",
                "clang++ -m32 -c -g -O0 c.cc -o debug.o",
                "clang++ -m32 -c -gdwarf-4 -ffunction-sections -fdata-sections "
                "-O1 c.cc -o sections.o",
                "clang++ -m32 -c -fno-pic -fno-addrsig -O2 c.cc -o nopic.o"],
         checks=[(COMPARE + "plain.o debug.o sections.o nopic.o", SAME),
                 # The COMDAT groups really are there.
                 ("llvm-readelf -g debug.o", {"stdout_has": ["COMDAT group"]}),
                 ("%tools/kestdump debug.o",
                  {"stdout_match": [r"^section \d+ \w+ READONLY,CONTENTS,EXCLUDE,LINK_ONCE,GROUP \.group$"]})]),
    dict(name="exact-listing", vek="--version",
         files={"x.s": ASM_SOURCE},
         setup=["llvm-mc -triple=i386 -filetype=obj x.s -o x.o"],
         checks=[("%tools/kestdump x.o", {"stdout_has": [
             "file x.o\nformat elf32-i386 object\n",
             "section 2 b ALLOC,LOAD,RELOC,READONLY,CODE,CONTENTS .text\n",
             "section 4 4 ALLOC,LOAD,RELOC,DATA,CONTENTS .data\n",
             "section 6 4 ALLOC,TLS .tbss\n",
             "symbol 0 T .text GLOBAL,FUNCTION start\n",
             "symbol 0 D .data GLOBAL,OBJECT value\n",
             "symbol 0 w *UND* WEAK helper\n",
             "symbol 8 C *COM* OBJECT shared\n",
             "symbol 0 B .tbss GLOBAL,THREAD_LOCAL tls\n",
             "reloc .text 1 R_386_32 0 value\n",
             "reloc .text 6 R_386_PC32 0 helper\n",
             "reloc .data 0 R_386_32 0 start\n"]}),
                 (COMPARE + "x.o", SAME)]),
    dict(name="unreadable-input-is-reported", vek="--version",
         files={"notes.txt": "not an object at all\n"},
         setup=["head -c 100 %L/crt1.o > cut.o"],
         checks=[("%tools/kestdump notes.txt",
                  {"exit": 1, "stderr_has": ["kestdump: notes.txt: "]}),
                 ("%tools/kestdump missing.o",
                  {"exit": 1, "stderr_has": ["kestdump: missing.o: No such file or directory"]}),
                 ("%tools/kestdump cut.o", {"exit": 1, "stderr_has": ["kestdump: cut.o: "]})]),
]
