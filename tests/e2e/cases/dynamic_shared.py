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
]
