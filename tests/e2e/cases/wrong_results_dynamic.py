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
