# Position-independent outputs against this host's C library: a
# position-independent executable and a shared library with a program that
# uses it (the program copies the library's variable; the library reaches
# it through its GOT, so both see one variable).

PIE = ("-m elf_i386 -pie -dynamic-linker /lib/ld-linux.so.2 -o pie %L/Scrt1.o %L/crti.o "
       "%G/crtbeginS.o -L%G -L%L main.o -lc %G/crtendS.o %L/crtn.o")
LIB = ("-m elf_i386 -shared -soname libx.so.1 -o libx.so.1 %L/crti.o %G/crtbeginS.o lib.o "
       "-L%G -L%L -lc %G/crtendS.o %L/crtn.o")
USE = ("-m elf_i386 -dynamic-linker /lib/ld-linux.so.2 -o use %L/crt1.o %L/crti.o "
       "%G/crtbegin.o -L%G -L%L use.o libx.so.1 -lc %G/crtend.o %L/crtn.o -rpath .")

HELLO = r"""
#include <stdio.h>
static const char *const words[] = {"position", "independent"};
int main(void) { printf("%s %s\n", words[0], words[1]); return 9; }
"""

LIBRARY = r"""
#include <stdio.h>
int counter = 5;
static int hidden_state = 3;
int *ptr = &counter;
int bump(int by) { counter += by; return counter + hidden_state; }
void greet(const char *who) { printf("hi %s %d\n", who, *ptr); }
"""

USER = r"""
extern int counter;
int bump(int);
void greet(const char *);
int main(void) { greet("there"); return bump(2) + counter; }
"""

# A library and a program that find each other's symbols only through
# the second hash table.
KIV_LIB = LIB.replace("-shared", "--hash-style=kiv -shared")
KIV_USE = USE.replace("-dynamic-linker", "--hash-style=kiv -dynamic-linker")

CASES = [
    dict(
        name="position-independent-executable",
        files={"main.c": HELLO},
        setup=["clang -m32 -c -O2 -fPIE main.c -o main.o"],
        vek=PIE,
        stderr="",
        checks=[
            ("./pie", {"exit": 9, "stdout": "position independent\n"}),
            ("env LD_BIND_NOW=1 ./pie", {"exit": 9}),
            ("llvm-readelf -h pie", {"stdout_has": ["DYN (Shared object file)"]}),
            # The pointer table is relocated by load address; the relative
            # records come first and are counted.
            ("llvm-readelf -r -d pie",
             {"stdout_match": [r"R_386_RELATIVE", r"\(RELCOUNT\) +[1-9]",
                               r"R_386_JUMP_SLOT +00000000 +printf@GLIBC_2.0"]}),
            # PIC PLT: jumps through the GOT base in ebx.
            ("llvm-objdump -d -j .plt pie",
             {"stdout_match": [r"ff b3 04 00 00 00\s+pushl", r"ff a3 08 00 00 00\s+jmpl",
                               r"ff a3 0c 00 00 00\s+jmpl"]}),
            ("llvm-readelf -a pie 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
        ],
    ),
    dict(
        name="shared-library-and-its-user",
        files={"lib.c": LIBRARY, "use.c": USER},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 -fno-pic -fno-pie use.c -o use.o"],
        vek=LIB,
        stderr="",
        checks=[
            ("llvm-readelf -d libx.so.1",
             {"stdout_has": ["Library soname: [libx.so.1]", "Shared library: [libc.so.6]"],
              "stdout_lacks": ["(DEBUG)", "TEXTREL"]}),
            # Preemptible variables are reached through GLOB_DAT, a pointer
            # to one through a symbolic word relocation.
            ("llvm-readelf -r libx.so.1",
             {"stdout_match": [r"R_386_GLOB_DAT +[0-9a-f]+ +counter",
                               r"R_386_32 +[0-9a-f]+ +counter",
                               r"R_386_JUMP_SLOT +00000000 +printf@GLIBC_2.0"]}),
            ("llvm-readelf --dyn-syms libx.so.1",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ bump", r"FUNC +GLOBAL DEFAULT +\d+ greet",
                               r"4 OBJECT +GLOBAL DEFAULT +\d+ counter"],
              "stdout_lacks": ["hidden_state"]}),
            ("llvm-readelf -a libx.so.1 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
            ("%vek " + USE + " && ./use", {"exit": 17, "stdout": "hi there 5\n"}),
            ("env LD_BIND_NOW=1 ./use", {"exit": 17}),
            ("llvm-readelf -r -d use",
             {"stdout_match": [r"R_386_COPY +[0-9a-f]+ +counter", r"Shared library: \[libx.so.1\]",
                               r"Library rpath: \[\.\]"]}),
        ],
    ),
    dict(
        name="second-hash-table-only",
        files={"lib.c": LIBRARY, "use.c": USER},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
               "clang -m32 -c -O2 -fno-pic -fno-pie use.c -o use.o"],
        vek=KIV_LIB,
        stderr="",
        checks=[
            ("llvm-readelf -S -d libx.so.1",
             {"stdout_match": [r"\.kiv\.hash +GNU_HASH", r"\(GNU_HASH\) +0x"],
              "stdout_lacks": ["(HASH)"]}),
            # Seven defined symbols (bump, greet, counter, ptr and the three
            # end-of-data markers) after every undefined one: 7 symbols, 3
            # buckets, a 64-bit bloom filter (shift 6).
            ("llvm-readelf --gnu-hash-table libx.so.1",
             {"stdout_match": [r"Num Buckets: 3", r"First Hashed Symbol Index: 6",
                               r"Num Mask Words: 2", r"Shift Count: 6"]}),
            ("llvm-readelf -a libx.so.1 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
            ("%vek " + KIV_USE + " && ./use", {"exit": 17, "stdout": "hi there 5\n"}),
            ("env LD_BIND_NOW=1 ./use", {"exit": 17}),
        ],
    ),
    dict(
        # Version definitions from a script, versions of the library's own
        # symbols, names the script makes local hidden; the user records
        # what it needs from each version.
        name="version-script-defines-versions",
        files={"lib.c": LIBRARY, "use.c": USER,
               "v.map": "VER_1 { global: bump; counter; local: *; };\n"
                        "VER_2 { global: greet; ptr; } VER_1;\n"},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
               "clang -m32 -c -O2 -fno-pic -fno-pie use.c -o use.o"],
        vek=LIB.replace("-shared", "-shared --version-script v.map"),
        stderr="",
        checks=[
            ("llvm-readelf -V libx.so.1",
             {"stdout_match": [r"Flags: BASE +Index: 1 +Cnt: 1 +Name: libx.so.1",
                               r"Flags: none +Index: 2 +Cnt: 1 +Name: VER_1",
                               r"Flags: none +Index: 3 +Cnt: 2 +Name: VER_2",
                               r"Parent 1: VER_1"]}),
            ("llvm-readelf --dyn-syms libx.so.1",
             {"stdout_match": [r"bump@@VER_1", r"counter@@VER_1", r"greet@@VER_2",
                               r"ABS VER_2@@VER_2"],
              "stdout_lacks": ["_edata", "__bss_start"]}),
            ("llvm-readelf -d libx.so.1", {"stdout_match": [r"\(VERDEFNUM\) +3"]}),
            ("llvm-readelf -a libx.so.1 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
            ("%vek " + USE + " && ./use", {"exit": 17, "stdout": "hi there 5\n"}),
            ("llvm-readelf -V use",
             {"stdout_match": [r"File: libx.so.1 +Cnt: 2", r"Name: VER_1 +Flags: none",
                               r"Name: VER_2 +Flags: none"]}),
        ],
    ),
]
