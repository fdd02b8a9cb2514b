# Programs that linked and ran with wrong results in dynamic outputs:
# addresses of indirect functions, aliases of copied library data, absolute
# symbols in position-independent outputs, script copies of symbols,
# versioned references and overlapping version-script wildcards. Each case
# runs the program it links.

G_L = "-L%G -L%L"
EXE = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
       "%L/crt1.o %L/crti.o %G/crtbegin.o " + G_L + " {objs} -lc %G/crtend.o %L/crtn.o {extra}")
PIE = ("-m elf_i386 -pie --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
       "%L/Scrt1.o %L/crti.o %G/crtbeginS.o " + G_L + " {objs} -lc %G/crtendS.o %L/crtn.o {extra}")
LIB = ("-m elf_i386 -shared -soname {name} -o {name} %L/crti.o %G/crtbeginS.o {objs} "
       + G_L + " -lc %G/crtendS.o %L/crtn.o {extra}")


def exe(objs, extra=""):
    return EXE.format(objs=objs, extra=extra)


def pie(objs, extra=""):
    return PIE.format(objs=objs, extra=extra)


def lib(name, objs, extra=""):
    return LIB.format(name=name, objs=objs, extra=extra)


def runs(stdout, program="./prog"):
    """The program prints `stdout` and exits with 0, bound lazily and at
    start-up."""
    return [(program, {"exit": 0, "stdout": stdout}),
            ("env LD_BIND_NOW=1 " + program, {"exit": 0, "stdout": stdout})]


CASES = []

# ---------------------------------------------------------------------------
# The address of an indirect function is one value wherever it is taken:
# in code of the defining object (R_386_GOTOFF in position-independent
# code), in code of another object (a GOT load) and in initialised data.
# The value is callable from another module too: qsort in the C library
# calls the comparison function with its own %ebx.
IFUNC_MAIN = r"""
#include <stdio.h>
#include <stdlib.h>
static int by_value_impl(const void *a, const void *b) {
  return *(const int *)a - *(const int *)b;
}
static void *pick(void) { return by_value_impl; }
int by_value(const void *, const void *) __attribute__((ifunc("pick")));
int (*table[])(const void *, const void *) = { by_value };
int (*other_object_fn(void))(const void *, const void *);
int main(void) {
  int (*fp)(const void *, const void *) = by_value;
  int v[] = {3, 1, 2};
  qsort(v, 3, sizeof v[0], fp);
  printf("%d %d %d %d %d %d\n", fp == table[0], fp == other_object_fn(),
         table[0] == other_object_fn(), v[0], v[1], v[2]);
  return 0;
}
"""
IFUNC_OTHER = r"""
int by_value(const void *, const void *);
int (*other_object_fn(void))(const void *, const void *) { return by_value; }
"""
# A shared library's hidden indirect function: its code and its data take
# the address; the executable calls through both values.
IFUNC_LIB = r"""
static int add_impl(int x) { return x + 10; }
static void *pick(void) { return add_impl; }
__attribute__((visibility("hidden"))) int add(int) __attribute__((ifunc("pick")));
int (*lib_table[])(int) = { add };
int (*lib_code_addr(void))(int) { return add; }
"""
IFUNC_USER = r"""
#include <stdio.h>
extern int (*lib_table[])(int);
int (*lib_code_addr(void))(int);
int main(void) {
  int (*fp)(int) = lib_code_addr();
  printf("%d %d %d\n", fp == lib_table[0], fp(1), lib_table[0](2));
  return 0;
}
"""
for title, flags in [("default code", ""), ("position-independent code", "-fPIC")]:
    CASES.append(dict(
        name=f"indirect function address in a position-independent executable ({title})",
        files={"a.c": IFUNC_MAIN, "b.c": IFUNC_OTHER},
        setup=[f"clang -m32 -c -O2 {flags} a.c -o a.o", f"clang -m32 -c -O2 {flags} b.c -o b.o"],
        vek=pie("a.o b.o"),
        stderr="",
        checks=runs("1 1 1 1 2 3\n"),
    ))
CASES.append(dict(
    name="indirect function address in a shared library, used by an executable",
    files={"lib.c": IFUNC_LIB, "use.c": IFUNC_USER},
    setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 -fno-pic -fno-pie use.c -o use.o"],
    vek=lib("libifunc.so", "lib.o"),
    stderr="",
    checks=[("%vek " + exe("use.o libifunc.so", "-rpath ."), {"exit": 0}), *runs("1 11 12\n")],
))

# ---------------------------------------------------------------------------
# Names of one variable of a shared library (a strong alias and a weak one),
# referenced from absolute code: one copy serves all of them, so writes
# through one name are seen through the others and by the library.
ALIAS_LIB = r"""
int foo = 42;
extern int bar __attribute__((alias("foo")));
extern int baz __attribute__((weak, alias("foo")));
int lib_foo(void) { return foo; }
"""
ALIAS_MAIN = r"""
#include <stdio.h>
extern int foo, bar, baz;
int lib_foo(void);
int *volatile to_foo = &foo, *volatile to_bar = &bar, *volatile to_baz = &baz;
int main(void) {
  bar = 7;
  baz += 1;
  printf("%d %d %d %d %d %d\n", to_foo == to_bar, to_bar == to_baz, *to_foo, *to_bar, *to_baz,
         lib_foo());
  return 0;
}
"""
CASES.append(dict(
    name="two names of one library variable get one copy",
    files={"lib.c": ALIAS_LIB, "main.c": ALIAS_MAIN},
    setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
           "clang -m32 -c -O2 -fno-pic -fno-pie main.c -o main.o",
           "%vek " + lib("libalias.so", "lib.o")],
    vek=exe("main.o libalias.so", "-rpath ."),
    stderr="",
    checks=[*runs("1 1 8 8 8 8\n"),
            ("sh -c 'llvm-readelf -r prog | grep -c R_386_COPY'", {"stdout": "1\n"})],
))

# ---------------------------------------------------------------------------
# Absolute symbols (--defsym with a number, a number assigned in a script)
# keep their value in position-independent outputs: words that hold them
# get no relative relocation. Symbols that name places (_end,
# __start_SEC/__stop_SEC, ADDR() or `.` assigned in a script) move with
# the load address.
ABS_MAIN = r"""
#include <stdio.h>
extern char foo[], script_abs[], _end[], __start_mysec[], __stop_mysec[], mysec_addr[];
__attribute__((section("mysec"), used)) int in_sec[2] = {1, 2};
char *volatile words[] = { foo, script_abs, _end, __start_mysec, __stop_mysec, mysec_addr };
char *code_foo(void) { return foo; }
int main(void) {
  printf("%#lx %#lx %#lx %d %d %d %d %d\n", (unsigned long)words[0], (unsigned long)words[1],
         (unsigned long)code_foo(), words[2] > (char *)&in_sec[1],
         words[3] == (char *)in_sec, words[4] == (char *)(in_sec + 2), words[5] == (char *)in_sec,
         (char *)in_sec == __start_mysec);
  return 0;
}
"""
ABS_SCRIPT = "script_abs = 0x1000 + 0x2000;\nmysec_addr = ADDR(mysec);\n"
ABS_LIB = r"""
extern char foo[], script_abs[], _end[];
static int local_data = 5;
char *lib_words[] = { foo, script_abs, _end };
char *lib_code_foo(void) { return foo; }
int lib_end_moved(void) { return lib_words[2] > (char *)&local_data; }
"""
ABS_USER = r"""
#include <stdio.h>
extern char *lib_words[];
char *lib_code_foo(void);
int lib_end_moved(void);
int main(void) {
  printf("%#lx %#lx %#lx %d\n", (unsigned long)lib_words[0], (unsigned long)lib_words[1],
         (unsigned long)lib_code_foo(), lib_end_moved());
  return 0;
}
"""
# Places that are not script symbols move too: a label in a section that
# stays empty (so its output section is removed) and .startof.SEC; the
# size .sizeof.SEC is a number.
PLACES_ASM = r"""
        .section .marks,"aw",@progbits
        .globl mark_end
mark_end:
        .data
        .globl mark_ptr, start_ptr, size_word
mark_ptr:   .long mark_end
start_ptr:  .long .startof..data
size_word:  .long .sizeof..data
"""
PLACES_MAIN = r"""
#include <stdio.h>
extern char mark_end[], *mark_ptr, *start_ptr;
extern unsigned size_word;
int main(void) {
  printf("%d %d %d %d\n", mark_ptr == mark_end, mark_ptr > (char *)main,
         start_ptr <= (char *)&mark_ptr && (char *)&mark_ptr < start_ptr + size_word,
         size_word < 0x1000);
  return 0;
}
"""
CASES.append(dict(
    name="labels of removed sections and .startof. move in a position-independent executable",
    files={"places.s": PLACES_ASM, "main.c": PLACES_MAIN},
    setup=["llvm-mc -triple=i386 -filetype=obj places.s -o places.o",
           "clang -m32 -c -O2 main.c -o main.o"],
    vek=pie("main.o places.o"),
    stderr="",
    checks=runs("1 1 1 1\n"),
))
for title, flags in [("default code", ""), ("position-independent code", "-fPIC")]:
    CASES.append(dict(
        name=f"absolute symbols keep their value in a position-independent executable ({title})",
        files={"main.c": ABS_MAIN, "abs.t": ABS_SCRIPT},
        setup=[f"clang -m32 -c -O2 {flags} main.c -o main.o"],
        vek=pie("main.o", "--defsym=foo=0x2000 abs.t"),
        stderr="",
        checks=[*runs("0x2000 0x3000 0x2000 1 1 1 1 1\n"),
                ("llvm-readelf -s prog",
                 {"stdout_match": [r"00002000 +0 NOTYPE +GLOBAL DEFAULT +ABS foo\n",
                                   r"00003000 +0 NOTYPE +GLOBAL DEFAULT +ABS script_abs\n",
                                   r"NOTYPE +GLOBAL DEFAULT +\d+ _end\n",
                                   r"NOTYPE +GLOBAL DEFAULT +\d+ mysec_addr\n"]})],
    ))
CASES.append(dict(
    name="absolute symbols keep their value in a shared library",
    files={"lib.c": ABS_LIB, "use.c": ABS_USER, "abs.t": "script_abs = 0x1000 + 0x2000;\n",
           "lib.map": "{ global: lib_*; local: *; };\n"},
    setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 use.c -o use.o"],
    vek=lib("libabs.so", "lib.o", "--defsym=foo=0x2000 abs.t --version-script lib.map"),
    stderr="",
    checks=[("%vek " + pie("use.o libabs.so", "-rpath ."), {"exit": 0}),
            *runs("0x2000 0x3000 0x2000 1\n"),
            ("llvm-readelf -s libabs.so",
             {"stdout_match": [r"00002000 +0 NOTYPE +LOCAL +DEFAULT +ABS foo\n",
                               r"NOTYPE +LOCAL +DEFAULT +\d+ _end\n"]})],
))

# ---------------------------------------------------------------------------
# A script assignment outside output sections that copies a symbol gives
# the copy the original's section, value and type, so that calls through
# the copy reach the function and reads of the copied variable see it.
COPY_LIB = r"""
int triple(int x) { return x * 3; }
int eleven = 11;
"""
COPY_SCRIPT = "tripled = triple;\nalso_eleven = eleven;\n"
COPY_USER = r"""
#include <stdio.h>
int tripled(int);
extern int also_eleven;
int main(void) { printf("%d %d\n", tripled(5), also_eleven); return 0; }
"""
for title, flags, link in [("position-independent", "", pie),
                           ("absolute", "-fno-pic -fno-pie", exe)]:
    CASES.append(dict(
        name=f"a script copy of a library symbol keeps its section and type ({title} user)",
        files={"lib.c": COPY_LIB, "copy.t": COPY_SCRIPT, "use.c": COPY_USER},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", f"clang -m32 -c -O2 {flags} use.c -o use.o"],
        vek=lib("libcopy.so", "lib.o", "copy.t"),
        stderr="",
        checks=[("%vek " + link("use.o libcopy.so", "-rpath ."), {"exit": 0}),
                *runs("15 11\n"),
                ("llvm-readelf --dyn-syms libcopy.so",
                 {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ tripled\n",
                                   r"OBJECT +GLOBAL DEFAULT +\d+ also_eleven\n"]})],
    ))

# ---------------------------------------------------------------------------
# A reference to foo@VER1 (.symver) binds to foo@@VER1 of a library that
# comes after a library with an unversioned foo: the import names VER1 of
# the second library. (At run time the loader takes the first library's
# unversioned foo, which matches any version.) A plain reference to foo
# stays with the first library.
SYMVER_PLAIN = "int foo(void) { return 1; }\n"
SYMVER_VERSIONED = "int foo_v1(void) { return 2; }\n__asm__(\".symver foo_v1, foo@@VER1\");\n"
SYMVER_MAIN = r"""
#include <stdio.h>
int foo(void);
int foo_ref(void);
__asm__(".symver foo_ref, foo@VER1");
int main(void) { printf("%d %d\n", foo_ref(), foo()); return 0; }
"""
CASES.append(dict(
    name="a versioned reference binds to a later library's default version",
    files={"a.c": SYMVER_PLAIN, "b.c": SYMVER_VERSIONED, "main.c": SYMVER_MAIN,
           "b.map": "VER1 { global: foo; local: *; };\n"},
    setup=["clang -m32 -c -O2 -fPIC a.c -o a.o", "clang -m32 -c -O2 -fPIC b.c -o b.o",
           "clang -m32 -c -O2 main.c -o main.o",
           "%vek " + lib("liba.so", "a.o"), "%vek " + lib("libb.so", "b.o", "--version-script b.map")],
    vek=pie("main.o liba.so libb.so", "-rpath ."),
    stderr="",
    checks=[*runs("1 1\n"),
            ("llvm-readelf -V prog",
             {"stdout_match": [r"File: libb\.so +Cnt: 1\n.*Name: VER1"]}),
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"UND foo@VER1\n", r"UND foo\n"]})],
))

# ---------------------------------------------------------------------------
# Version-script nodes whose wildcard patterns both match a name: the later
# node's wildcard wins (as within one node, where the pattern written last
# is tried first), so foo_bar gets VER2 and foo_baz, which only foo*
# matches, VER1. An exact name wins over every wildcard (foo_exact gets
# VER2); a later node's wildcard also wins over an earlier node's local
# wildcard (hidden_bar). A program that asks for foo_bar@VER2 links and
# runs.
WILD_LIB = r"""
int foo_bar(void) { return 1; }
int foo_baz(void) { return 2; }
int foo_exact(void) { return 3; }
int hidden_bar(void) { return 4; }
int shown_bar(void) { return 5; }
"""
WILD_MAP = """VER1 { global: foo*; local: hidden_*; };
VER2 { global: foo*bar*; foo_exact; *_bar; };
"""
WILD_MAIN = r"""
#include <stdio.h>
int bar_v2(void);
__asm__(".symver bar_v2, foo_bar@VER2");
int foo_baz(void), foo_exact(void), shown_bar(void), hidden_bar(void);
int main(void) {
  printf("%d %d %d %d %d\n", bar_v2(), foo_baz(), foo_exact(), shown_bar(), hidden_bar());
  return 0;
}
"""
CASES.append(dict(
    name="overlapping version-script wildcards: the later node wins",
    files={"lib.c": WILD_LIB, "lib.map": WILD_MAP, "main.c": WILD_MAIN},
    setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 main.c -o main.o"],
    vek=lib("libwild.so", "lib.o", "--version-script lib.map"),
    stderr="",
    checks=[("llvm-readelf --dyn-syms libwild.so",
             {"stdout_match": [r" foo_bar@@VER2\n", r" foo_baz@@VER1\n", r" foo_exact@@VER2\n",
                               r" shown_bar@@VER2\n", r" hidden_bar@@VER2\n"]}),
            ("%vek " + pie("main.o libwild.so", "-rpath ."), {"exit": 0}),
            *runs("1 2 3 5 4\n")],
))
