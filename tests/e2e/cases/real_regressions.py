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
