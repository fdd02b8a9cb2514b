# Faults that real projects (Debian's zlib, Lua, SQLite, PCRE2, expat,
# libpng, fmt) met when built with vek through clang, each reduced to a small
# fixture: the program is linked the way the project's build links it, run,
# and its output checked with llvm-readelf (whose warnings fail the case).

# Static PIE as clang -static-pie links it.
STATIC_PIE = ("-m elf_i386 -static -pie --no-dynamic-linker -z text --hash-style=both "
              "--build-id --eh-frame-hdr -o prog %L/rcrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L "
              "main.o --start-group -lgcc -lgcc_eh -lc --end-group %G/crtendS.o %L/crtn.o")

HELLO = r"""
#include <stdio.h>
int main(void) { puts("static pie"); return 3; }
"""

CASES = [
    # A static PIE exports nothing, yet its .dynsym keeps the null symbol
    # that both hash tables count; an empty .dynsym made readers complain
    # (Lua linked with -static-pie).
    dict(name="static-pie-without-dynamic-symbols-keeps-the-null-symbol",
         files={"main.c": HELLO},
         setup=["clang -m32 -c -O2 -fPIE main.c -o main.o"],
         vek=STATIC_PIE,
         checks=[("./prog", {"exit": 3, "stdout": "static pie\n"}),
                 ("llvm-readelf -S prog",
                  {"stdout_match": [r"\.dynsym +DYNSYM +[0-9a-f]+ [0-9a-f]+ 000010 10 "]}),
                 ("llvm-readelf -a prog > /dev/null", {"stderr": ""})]),
]

# fmt's tests linked -static: libstdc++.a's members define inline
# constructors weakly under another COMDAT signature than clang's copy in
# libfmt.a, and call them through their own symbol. A weak definition that
# gives way to an earlier one is still the symbol its file's relocations
# name.
STRONG = "int pick(void) { return 1; }\n"
WEAK_USER = ("__attribute__((weak)) int pick(void) { return 2; }\n"
             "int use_pick(void) { return pick() + 10; }\n")
PICK_MAIN = r"""
#include <stdio.h>
int use_pick(void);
int main(void) { printf("pick %d\n", use_pick()); return 0; }
"""
WEAK_LINKS = [
    ("", "clang -m32 --ld-path=%vek main.o strong.o weak.o -o prog"),
    ("-static-from-an-archive",
     "llvm-ar rc libw.a weak.o && clang -m32 --ld-path=%vek -static main.o strong.o libw.a -o prog"),
    ("-in-a-shared-library",
     "clang -m32 --ld-path=%vek -shared strong.o weak.o -o libw.so && "
     "clang -m32 --ld-path=%vek main.o libw.so -Wl,-rpath,. -o prog"),
]
CASES += [
    dict(name=f"weak-definition-after-a-strong-one-called-from-its-own-file{suffix}",
         files={"strong.c": STRONG, "weak.c": WEAK_USER, "main.c": PICK_MAIN},
         setup=["clang -m32 -O2 -fPIC -c strong.c weak.c main.c"],
         checks=[(link, {"exit": 0}), ("./prog", {"exit": 0, "stdout": "pick 11\n"})])
    for suffix, link in WEAK_LINKS
]
