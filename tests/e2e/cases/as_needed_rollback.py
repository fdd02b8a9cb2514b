# A shared object named under --as-needed whose symbols were added but
# which nothing needed is taken out of the link again.  Each library here
# changes the symbol table while it is provisional (defines names that a
# later library defines too, references names defined later, makes a
# common larger, adds version aliases, grows the table); the program must
# link and run as if the library had never been named, and the output must
# be the same as the link without it.

EXE_HEAD = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 %L/crt1.o %L/crti.o "
            "%G/crtbegin.o -L%G -L%L ")
EXE_TAIL = " -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o"
LIB_HEAD = "-m elf_i386 --eh-frame-hdr -shared %L/crti.o %G/crtbeginS.o "
LIB_TAIL = " -L%G -L%L -lc %G/crtendS.o %L/crtn.o"


def exe(out, middle):
    return EXE_HEAD + "-o " + out + " " + middle + EXE_TAIL


def lib(out, soname, middle):
    return LIB_HEAD + "-soname " + soname + " -o " + out + " " + middle + LIB_TAIL


def same_as_without(without_args, compare="cmp prog alone"):
    """Links again without the unneeded library and compares the outputs."""
    return ("%vek " + exe("alone", without_args) + " && " + compare + " && echo same",
            {"stdout": "same\n"})


# The strings the library gave to the dynamic string table stay there
# unreferenced, which may reorder it; everything the listing shows is the
# same.
SAME_LISTING = ("llvm-readelf -a prog > prog.txt && llvm-readelf -a alone > alone.txt && "
                "cmp prog.txt alone.txt")

# The early library defines `who` and `table` under version EARLY_1 (so
# plain, "@" and "@@" names are made), references `helper`, and has a big
# uninitialised `counter` that enlarges the program's common while the
# library is provisional.  The later library defines `who` and `table`
# again, smaller.
EARLY = r"""
const char *who(void) { return "early"; }
int table[100] = {9};
int counter[256];
extern int helper(void);
int early_calls_helper(void) { return helper() + counter[0]; }
"""
EARLY_MAP = "EARLY_1 { global: who; table; };\n"
REAL = r"""
const char *who(void) { return "real"; }
int table[2] = {5, 6};
"""
MAIN = r"""
#include <stdio.h>
int counter;
extern const char *late_who(void);
extern int late_table(void);
int main(void) {
  counter++;
  printf("%s %d %d\n", late_who(), late_table(), counter);
  return 0;
}
"""
# Comes after the early library: its references bind to whatever is
# defined once that library is gone.
LATE = r"""
extern const char *who(void);
extern int table[];
const char *late_who(void) { return who(); }
int late_table(void) { return table[1]; }
int helper(void) { return 3; }
"""

SETUP = [
    "clang -m32 -c -O2 -fPIC early.c -o early.o",
    "clang -m32 -c -O2 -fPIC real.c -o real.o",
    "clang -m32 -c -O2 -fcommon -fno-pic -fno-pie main.c -o main.o",
    "clang -m32 -c -O2 -fno-pic -fno-pie late.c -o late.o",
    "%vek " + lib("libearly.so", "libearly.so", "--version-script early.map early.o"),
    "%vek " + lib("libreal.so", "libreal.so", "real.o"),
]

# A library of a few thousand functions: adding it grows the bucket array
# of the symbol table, which rewrites every hash chain.
BIG_COUNT = 5000
BIG_SETUP = [
    "python3 -c \"for i in range(%d): print('int big_%%d(void) { return %%d; }' %% (i, i))\" "
    "> big.c" % BIG_COUNT,
    "clang -m32 -c -O1 -fPIC big.c -o big.o",
    "%vek " + lib("libbig.so", "libbig.so", "big.o"),
]
SMALL_MAIN = r"""
#include <stdio.h>
extern int big_7(void);
int main(void) { printf("%d\n", big_7()); return 0; }
"""
SMALL_LATE = "int big_7(void) { return 70; }\n"

CASES = [
    dict(
        name="an unneeded as-needed library leaves no trace for the libraries after it",
        files={"early.c": EARLY, "early.map": EARLY_MAP, "real.c": REAL, "main.c": MAIN,
               "late.c": LATE},
        setup=SETUP,
        vek=exe("prog", "-Map prog.map main.o --as-needed libearly.so --no-as-needed late.o libreal.so "
                        "-rpath ."),
        checks=[
            ("./prog", {"stdout": "real 6 1\n"}),
            ("env LD_BIND_NOW=1 ./prog", {"stdout": "real 6 1\n"}),
            ("llvm-readelf -d prog",
             {"stdout_has": ["Shared library: [libreal.so]"], "stdout_lacks": ["libearly"]}),
            # `who` and the copy of `table` come from the later library,
            # unversioned and 8 bytes long; the common keeps its own size;
            # `helper` is not exported for a library that is gone.
            ("llvm-readelf --dyn-syms -s prog",
             {"stdout_match": [r"8 OBJECT +GLOBAL DEFAULT +\d+ table\n",
                               r"4 OBJECT +GLOBAL DEFAULT +\d+ counter\n",
                               r"FUNC +GLOBAL DEFAULT +UND who\n"],
              "stdout_lacks": ["EARLY_1", "1024 OBJECT"]}),
            ("llvm-readelf --dyn-syms prog", {"stdout_lacks": ["helper"]}),
            # The common is allocated in the program's own object.
            ("grep -A2 '^Common symbol' prog.map", {"stdout_match": [r"counter +0x4 +main\.o"]}),
            same_as_without("main.o late.o libreal.so -rpath .", SAME_LISTING),
        ],
        stderr="",
    ),
    dict(
        name="an unneeded as-needed library that grew the symbol table leaves no trace",
        files={"main.c": SMALL_MAIN, "late.c": SMALL_LATE},
        setup=BIG_SETUP + ["clang -m32 -c -O2 main.c -o main.o",
                           "clang -m32 -c -O2 late.c -o late.o"],
        vek=exe("prog", "main.o late.o --as-needed libbig.so --no-as-needed"),
        checks=[
            ("./prog", {"stdout": "70\n"}),
            ("llvm-readelf -d prog", {"stdout_lacks": ["libbig"]}),
            same_as_without("main.o late.o"),
        ],
        stderr="",
    ),
    dict(
        # The same library made provisional twice: the second add starts
        # from the state the roll-back of the first left.
        name="an unneeded library rolled back and named again is needed the second time",
        files={"main.c": SMALL_MAIN},
        setup=BIG_SETUP + ["clang -m32 -c -O2 main.c -o main.o"],
        vek=exe("prog", "--as-needed libbig.so --no-as-needed main.o --as-needed libbig.so "
                        "--no-as-needed -rpath ."),
        checks=[
            ("./prog", {"stdout": "7\n"}),
            ("llvm-readelf -d prog", {"stdout_has": ["Shared library: [libbig.so]"]}),
        ],
        stderr="",
    ),
]
