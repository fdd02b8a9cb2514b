# Executables linked against this host's shared C library: the loader's
# sections, PLT entries, GOT entries bound by the loader, copy relocations.

LINK = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
        "%L/crt1.o %L/crti.o %G/crtbegin.o -L%G -L%L main.o -lgcc --as-needed -lgcc_s "
        "--no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o")

HELLO = r"""
#include <stdio.h>
int main(void) { printf("hello %d\n", 42); return 7; }
"""

# Absolute code: calls through R_386_PC32, a function pointer to a library
# function (its address must be the same here and in the library), and
# variables of the library read directly from read-only code (copies in
# .dynbss, one of them the weak alias of another).
DATA = r"""
#include <stdio.h>
#include <string.h>
extern char **environ;
extern char **__environ;
int (*volatile fp)(const char *) = puts;
int main(void) {
  if (fp != puts) return 3;
  if (environ != __environ) return 4;
  fputs("copy ", stdout);
  puts(environ[0] ? environ[0] : "none");
  return (int)strlen("abc") + 39;
}
"""

CXX_LINK = LINK.replace("main.o -lgcc", "main.o -lstdc++ -lm -lgcc") + " -rpath-link %L"

# Exceptions thrown and caught across the C++ runtime library; in absolute
# code the stream object and the type descriptors are copied.
CXX = r"""
#include <iostream>
#include <stdexcept>
#include <vector>
int f(int x) { if (x > 2) throw std::runtime_error("big"); return x; }
int main() {
  std::vector<int> v{1, 2, 3};
  int sum = 0;
  for (int x : v) {
    try { sum += f(x); } catch (const std::exception &e) { std::cout << "caught " << e.what() << "\n"; }
  }
  std::cout << "sum " << sum << std::endl;
  return sum;
}
"""

# An everyday program in two objects: qsort calling back into the program,
# malloc, errno read through its function, atexit, and pointers to library
# functions taken in one object and compared in the other.
EVERYDAY_MAIN = r"""
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
typedef void (*sorter)(void *, size_t, size_t, int (*)(const void *, const void *));
extern int by_value(const void *, const void *);
extern sorter sorter_seen_elsewhere(void);
static void bye(void) { puts("bye"); }
int main(void) {
  if (atexit(bye)) return 1;
  if (sorter_seen_elsewhere() != qsort) return 2;
  int *v = malloc(5 * sizeof *v);
  int in[5] = {4, 1, 5, 2, 3};
  for (int i = 0; i < 5; i++) v[i] = in[i];
  qsort(v, 5, sizeof *v, by_value);
  for (int i = 0; i < 5; i++) printf("%d ", v[i]);
  free(v);
  errno = 0;
  strtol("99999999999999999999", 0, 10);
  printf("%s\n", errno == ERANGE ? "erange" : "no-erange");
  fflush(stdout);
  return 0;
}
"""

EVERYDAY_OTHER = r"""
#include <stdlib.h>
typedef void (*sorter)(void *, size_t, size_t, int (*)(const void *, const void *));
int by_value(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
sorter sorter_seen_elsewhere(void) { return qsort; }
"""

PIE_LINK = (LINK.replace("%L/crt1.o", "%L/Scrt1.o").replace("crtbegin.o", "crtbeginS.o")
            .replace("crtend.o", "crtendS.o").replace("-o prog", "-pie -o prog"))

EVERYDAY_CASES = [
    dict(
        name="everyday-program-across-objects-" + variant,
        files={"main.c": EVERYDAY_MAIN, "other.c": EVERYDAY_OTHER},
        setup=["clang -m32 -c -O2 %s main.c -o main.o" % flags,
               "clang -m32 -c -O2 %s other.c -o other.o" % flags],
        vek=link.replace("main.o", "main.o other.o"),
        checks=[
            ("./prog", {"exit": 0, "stdout": "1 2 3 4 5 erange\nbye\n"}),
            ("env LD_BIND_NOW=1 ./prog", {"exit": 0, "stdout": "1 2 3 4 5 erange\nbye\n"}),
        ],
        stderr="",
    )
    for variant, flags, link in [("absolute", "-fno-pic -fno-pie", LINK), ("pic", "-fPIC", LINK),
                                 ("pie", "-fPIE", PIE_LINK)]
]

CASES = [
    dict(
        name="hello-world-against-the-c-library",
        files={"main.c": HELLO},
        setup=["clang -m32 -c -O2 main.c -o main.o"],
        vek=LINK,
        checks=[
            ("./prog", {"exit": 7, "stdout": "hello 42\n"}),
            ("env LD_BIND_NOW=1 ./prog", {"exit": 7, "stdout": "hello 42\n"}),
            ("llvm-readelf -l prog",
             {"stdout_has": ["[Requesting program interpreter: /lib/ld-linux.so.2]"],
              "stdout_match": [r"DYNAMIC +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ RW "]}),
            ("llvm-readelf -d prog",
             {"stdout_has": ["(NEEDED)       Shared library: [libc.so.6]", "(PLTREL)       REL",
                             "(DEBUG)        0x0", "(RELENT)       8 (bytes)"],
              "stdout_lacks": ["libgcc_s", "TEXTREL"]}),
            ("llvm-readelf -r prog",
             {"stdout_match": [r"R_386_JUMP_SLOT +00000000 +printf",
                               r"R_386_JUMP_SLOT +00000000 +__libc_start_main",
                               r"R_386_GLOB_DAT +00000000 +__gmon_start__"]}),
            # References to versioned definitions name their versions; the
            # first needed version gets index 2.
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"00000000 +0 FUNC +GLOBAL DEFAULT +UND printf@GLIBC_2.0",
                               r"UND __libc_start_main@GLIBC_2.34"]}),
            ("llvm-readelf -V prog",
             {"stdout_match": [r"File: libc.so.6 +Cnt: 2",
                               r"Name: GLIBC_2.34 +Flags: none +Version: 3",
                               r"Name: GLIBC_2.0 +Flags: none +Version: 2"]}),
            ("llvm-readelf -d prog",
             {"stdout_match": [r"\(VERNEEDNUM\) +1", r"\(VERSYM\) +0x"]}),
            # PLT0 pushes .got.plt+4 and jumps through .got.plt+8.
            ("llvm-objdump -d -j .plt prog",
             {"stdout_match": [r"ff 35( [0-9a-f]{2}){4}\s+pushl", r"ff 25( [0-9a-f]{2}){4}\s+jmpl",
                               r"00 00\s+addb",
                               # Entries push their .rel.plt offset and jump back to PLT0.
                               r"68 00 00 00 00\s+pushl\s+\$0\n.*e9 e0 ff ff ff",
                               r"68 08 00 00 00\s+pushl\s+\$8\n.*e9 d0 ff ff ff"]}),
            # Every table the inspector reads is consistent: it says nothing
            # on its error stream.
            ("llvm-readelf -a prog 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
        ],
        stderr="",
    ),
    dict(
        name="export-dynamic-lists-the-program-s-own-symbols",
        files={"main.c": HELLO},
        setup=["clang -m32 -c -O2 main.c -o main.o"],
        vek="-E " + LINK,
        checks=[
            ("./prog", {"exit": 7, "stdout": "hello 42\n"}),
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ _start", r"FUNC +GLOBAL DEFAULT +\d+ main",
                               r"UND printf@GLIBC_2.0"]}),
        ],
    ),
    dict(
        name="copies-and-canonical-function-addresses",
        files={"main.c": DATA},
        setup=["clang -m32 -c -O2 -fno-pic -fno-pie main.c -o main.o"],
        vek=LINK,
        checks=[
            ("env -i X=1 ./prog", {"exit": 42, "stdout": "copy X=1\n"}),
            ("env -i X=1 LD_BIND_NOW=1 ./prog", {"exit": 42}),
            ("llvm-readelf -r prog",
             {"stdout_match": [r"R_386_COPY +([0-9a-f]+) +__environ",
                               r"R_386_COPY +[0-9a-f]+ +stdout"],
              "stdout_lacks": ["R_386_COPY             00000000"]}),
            # puts keeps its PLT entry's address as its value: pointers to it
            # compare equal in the program and in the library.
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"0804[0-9a-f]{4} +0 FUNC +GLOBAL DEFAULT +UND puts",
                               r"00000000 +0 FUNC +GLOBAL DEFAULT +UND fwrite",
                               r"4 OBJECT +WEAK +DEFAULT +\d+ environ"]}),
        ],
    ),
    dict(
        name="c++-exceptions-through-the-runtime-library",
        files={"main.cc": CXX},
        setup=["clang++ -m32 -c -O2 main.cc -o main.o"],
        vek=CXX_LINK,
        checks=[
            ("./prog", {"exit": 3, "stdout": "caught big\nsum 3\n"}),
            ("env LD_BIND_NOW=1 ./prog", {"exit": 3}),
            ("llvm-readelf -d prog", {"stdout_has": ["Shared library: [libstdc++.so.6]"]}),
            ("clang++ -m32 -c -O2 -fno-pic -fno-pie main.cc -o main.o && %vek " + CXX_LINK +
             " && ./prog", {"exit": 3, "stdout": "caught big\nsum 3\n"}),
            ("llvm-readelf -r prog",
             {"stdout_match": [r"R_386_COPY +[0-9a-f]+ +_ZSt4cout@GLIBCXX_3.4",
                               r"R_386_COPY +[0-9a-f]+ +_ZTISt13runtime_error@GLIBCXX_3.4"]}),
        ],
    ),
]

CASES += EVERYDAY_CASES
