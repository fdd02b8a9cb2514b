# A program that uses a symbol defined only in a library that another
# library needs (libmid.so needs libbase.so): with
# --no-copy-dt-needed-entries that library may not become needed, and the
# link names the first file that referred to the symbol and the library
# that defines it; with --copy-dt-needed-entries it links and runs.

import re

EXE_HEAD = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 %L/crt1.o %L/crti.o "
            "%G/crtbegin.o -L%G -L%L ")
EXE_TAIL = " -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o"
LIB = "-m elf_i386 -shared -soname {0} -o {0} {1}"

FILES = {
    "base.c": "int base_fn(void) { return 5; }\n",
    "mid.c": "int base_fn(void);\nint mid_fn(void) { return base_fn() + 1; }\n",
    "main.c": ('#include <stdio.h>\nint base_fn(void);\nint mid_fn(void);\n'
               'int main(void) { printf("%d %d\\n", mid_fn(), base_fn()); return 0; }\n'),
    "base.map": "BASE_1 { global: base_fn; local: *; };\n",
}


def setup(versions):
    return ["clang -m32 -c -O2 -fPIC base.c mid.c", "clang -m32 -c -O2 main.c",
            "%vek " + LIB.format("libbase.so", versions + "base.o"),
            "%vek " + LIB.format("libmid.so", "mid.o -L. -lbase")]


CASES = []
for variant, versions, name in [("plain", "", "base_fn"),
                                ("versioned", "--version-script base.map ", "base_fn@@BASE_1")]:
    CASES += [
        dict(
            name="a definition in a library needed by a library is reported (%s)" % variant,
            files=FILES,
            setup=setup(versions),
            vek=EXE_HEAD + "-o prog --no-copy-dt-needed-entries main.o libmid.so -rpath-link ." +
            EXE_TAIL,
            exit=1,
            stderr_match=[r"\A\S+: " + re.escape(
                "main.o: undefined reference to symbol '%s'\n" % name) + r"\S+: " + re.escape(
                    "note: '%s' is defined in DSO ./libbase.so so try adding it to the linker "
                    "command line\n./libbase.so: could not read symbols: Invalid operation\n" %
                    name) + r"\Z"],
            absent=["prog"],
        ),
        dict(
            name="a definition in a library needed by a library links when copied (%s)" % variant,
            files=FILES,
            setup=setup(versions),
            vek=EXE_HEAD + "-o prog --copy-dt-needed-entries main.o libmid.so -rpath-link . "
            "-rpath ." + EXE_TAIL,
            checks=[("./prog", {"stdout": "6 5\n"}),
                    ("llvm-readelf -d prog", {"stdout_has": ["Shared library: [libbase.so]"]})],
            stderr="",
        ),
    ]
