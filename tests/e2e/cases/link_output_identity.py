# The output file is created only once every input has been read, and an
# input that turns out to be the output file (found by library search, named
# by a script, or a member of a thin archive) is refused before anything is
# written: the input stays exactly as it was.
OBJECTS = {
    "a.c": "int a_value = 1;\nint a_function(void) { return 2; }\n",
    "b.c": "extern int a_function(void);\nint b_function(void) { return a_function(); }\n",
}
SETUP = [
    "clang -m32 -c a.c -o a.o",
    "clang -m32 -c b.c -o b.o",
    "cp a.o saved.o",
]

CASES = [
    {
        "name": "library found by -l that is the output",
        "files": OBJECTS,
        "setup": SETUP + ["llvm-ar rcs libout.a a.o", "cp libout.a saved.a"],
        "vek": "-m elf_i386 -r -o libout.a -L. b.o -lout",
        "exit": 1,
        "stderr_has": ["output file libout.a is also the input file ./libout.a"],
        "checks": [("cmp libout.a saved.a", {})],
    },
    {
        "name": "script INPUT that is the output",
        "files": dict(OBJECTS, **{"in.t": "INPUT(a.o)\n"}),
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o a.o b.o in.t",
        "exit": 1,
        "stderr_has": ["output file a.o is also the input file a.o"],
        "checks": [("cmp a.o saved.o", {})],
    },
    {
        "name": "script GROUP member that is the output under another name",
        "files": dict(OBJECTS, **{"in.t": "GROUP(./a.o)\n"}),
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o a.o b.o in.t",
        "exit": 1,
        "stderr_has": ["output file a.o is also the input file ./a.o"],
        "checks": [("cmp a.o saved.o", {})],
    },
    {
        "name": "thin archive member that is the output",
        "files": OBJECTS,
        "setup": SETUP + ["llvm-ar rcsT libthin.a a.o"],
        "vek": "-m elf_i386 -r -o a.o b.o libthin.a",
        "exit": 1,
        "stderr_has": ["output file a.o is also the input file"],
        "checks": [("cmp a.o saved.o", {})],
    },
    {
        "name": "named input that is the output",
        "files": OBJECTS,
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o a.o a.o b.o",
        "exit": 1,
        "stderr_has": ["output file a.o is also the input file a.o"],
        "checks": [("cmp a.o saved.o", {})],
    },
]
