# Link-time optimisation regressions that real projects met (libpng's
# -flto build), kept apart from the other real-project fixtures because
# they load this host's 64-bit LLVM plugin, which a 32-bit vek cannot.

# libpng's -flto build: a shared library whose inputs include the bitcode of
# sources that are all conditioned out on this target (its MIPS and PowerPC
# files). LLVM's plugin claims such a file and gives no symbols for it.
LIB = "int lib_value(int x) { return x * 3; }\n"
EMPTY = "#ifdef NOT_ON_THIS_TARGET\nint never;\n#endif\n"
USER = r"""
#include <stdio.h>
int lib_value(int);
int main(void) { printf("value %d\n", lib_value(14)); return 0; }
"""
CASES = [
    dict(name=f"lto-shared-library-with-an-empty-bitcode-file-{mode}",
         files={"lib.c": LIB, "empty.c": EMPTY, "main.c": USER},
         setup=[f"clang -m32 -O2 {flag} -fPIC -c lib.c empty.c",
                f"clang -m32 -O2 {flag} -c main.c"],
         checks=[(f"clang -m32 {flag} --ld-path=%vek -shared lib.o empty.o "
                  "-Wl,-soname,libv.so -o libv.so", {"exit": 0}),
                 (f"clang -m32 {flag} --ld-path=%vek main.o empty.o libv.so -Wl,-rpath,. "
                  "-o prog", {"exit": 0}),
                 ("./prog", {"exit": 0, "stdout": "value 42\n"}),
                 ("llvm-readelf --dyn-syms libv.so", {"stdout_has": [" lib_value"]})])
    for mode, flag in (("full", "-flto"), ("thin", "-flto=thin"))
]
