# The same link at every thread count writes the same bytes and says the
# same things: real C and C++ programs (dynamic, position-independent,
# static) and a shared library, each with a map, linked at --threads=1, 2,
# 4 and 15 and with --no-threads and the default, and links that fail or
# warn in many sections at once, whose messages must come in the same order
# with the same text.

R = "%src/inputs/real"
LIBDIRS = "-L%G -L%L -L/usr/lib/i386-linux-gnu"
COUNTS = ["--threads=1", "--threads=2", "--threads=4", "--threads=15", "--no-threads", "--threads"]


def same_at_every_count(line, status=0):
    """A check that links LINE (writing prog and prog.map in the current
    directory) once per thread count, each in a directory of its own, and
    compares the output, the map, both streams and the exit status with
    the first."""
    runs = " ".join(f"'{c}'" for c in COUNTS)
    script = (
        f"i=0; for count in {runs}; do i=$((i+1)); mkdir -p t$i; "
        f"(cd t$i && %vek $count {line} >out 2>err; echo $? >status); done; "
        "for d in t*; do for f in prog prog.map out err status; do "
        "if [ -e t1/$f ] || [ -e $d/$f ]; then cmp t1/$f $d/$f || exit 1; fi; "
        "done; done; cat t1/status")
    return (script, {"stdout": f"{status}\n"})


def cc(src, flags, out=None):
    out = out or src.rsplit(".", 1)[0] + ".o"
    tool = "clang++ -std=c++17" if src.endswith(".cc") else "clang"
    return f"{tool} -m32 -c {flags} {R}/{src} -o {out}"


def program(mode, objs, cxx):
    rt = "-lstdc++ -lm -lpthread " if cxx else ""
    if mode == "static":
        return (f"-m elf_i386 -static -o prog -Map prog.map %L/crt1.o %L/crti.o %G/crtbeginT.o "
                f"{LIBDIRS} {objs} --start-group {rt}-lgcc -lgcc_eh -lc --end-group "
                "%G/crtend.o %L/crtn.o")
    s = "S" if mode == "pie" else ""
    return (f"-m elf_i386 {'-pie ' if s else ''}--eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 "
            f"-o prog -Map prog.map %L/{s}crt1.o %L/crti.o %G/crtbegin{s}.o {LIBDIRS} {objs} "
            f"{rt}-lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend{s}.o %L/crtn.o "
            "-rpath-link %L")


# Many sections, so that the parallel part has work: every function and
# object in a section of its own, with debugging information.
FLAGS = "-O1 -g -ffunction-sections -fdata-sections"

CASES = []
for mode in ("dyn", "pie", "static"):
    CASES.append(dict(
        name=f"c++-program-{mode}",
        setup=[cc("cxxmain.cc", FLAGS), cc("shapes.cc", FLAGS)],
        checks=[same_at_every_count(program(mode, "../cxxmain.o ../shapes.o", True)),
                ("t1/prog", {"exit": 42,
                             "stdout_has": ["construct global", "visit circle", "destroy global"]})]))
    CASES.append(dict(
        name=f"c-program-{mode}",
        setup=[cc("cmain.c", FLAGS + " -fcommon"), cc("cutil.c", FLAGS + " -fcommon")],
        checks=[same_at_every_count(program(mode, "../cmain.o ../cutil.o", False)),
                ("env SOAK=x t1/prog -v -n abc x y", {"exit": 3, "stdout_has": ["ctors c101,c200,c",
                                                                   "dtor c101,c200,c"]})]))

# Pointers in sections of their own: dynamic relocation records from a
# great many sections, in input order even unsorted.
POINTERS = "".join(f"int x_{i} = {i};\nint *p_{i} = &x_{i};\nstatic int *q_{i} = &x_{i};\n"
                   f"int **r_{i}(void) {{ return &q_{i}; }}\n" for i in range(300))
CASES.append(dict(
    name="shared-library",
    files={"pointers.c": POINTERS},
    setup=[cc("shapes.cc", FLAGS + " -fPIC"), cc("libdata.c", FLAGS + " -fPIC"),
           "clang -m32 -c -fPIC -ffunction-sections -fdata-sections pointers.c"],
    checks=[same_at_every_count(
        "-m elf_i386 -shared -z nocombreloc --eh-frame-hdr -soname libx.so -o prog -Map prog.map %L/crti.o "
        f"%G/crtbeginS.o ../shapes.o ../libdata.o ../pointers.o {LIBDIRS} -lstdc++ -lm -lc %G/crtendS.o "
        "%L/crtn.o -rpath-link %L"),
        ("llvm-readelf -d t1/prog", {"stdout_has": ["Library soname: [libx.so]"]})]))

# Undefined references and overflowing fields spread over many sections,
# between sections that relocate cleanly: every message comes, in input
# order, whatever the thread count.
MANY = "".join(
    f"int defined_{i}(void) {{ return {i}; }}\n"
    + (f"extern int missing_{i}(void);\nint calls_{i}(void) {{ return missing_{i}(); }}\n"
       if i % 7 == 3 else f"int calls_{i}(void) {{ return defined_{i}(); }}\n")
    for i in range(120))
OVERFLOW = "".join(
    f".section .data.o{i},\"aw\"\n.byte far_{i}\n" if i % 9 == 4 else
    f".section .data.o{i},\"aw\"\n.long far_{i}\n" for i in range(60))
FAR = "".join(f".globl far_{i}\n.set far_{i}, 0x{0x1000 + i:x}\n" for i in range(60))
CASES += [
    dict(name="undefined-references-in-many-sections",
         files={"many.c": MANY, "main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c -O1 -ffunction-sections many.c main.c"],
         checks=[same_at_every_count("-m elf_i386 -e main -o prog ../main.o ../many.o", 1),
                 ("cat t1/err", {"stdout_has": ["undefined reference to `missing_3'",
                                                "undefined reference to `missing_115'"]})]),
    dict(name="undefined-references-allowed-with-noinhibit-exec",
         files={"many.c": MANY, "main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c -O1 -ffunction-sections many.c main.c"],
         checks=[same_at_every_count(
             "-m elf_i386 --noinhibit-exec -e main -o prog ../main.o ../many.o", 0),
             ("cat t1/err", {"stdout_has": ["undefined reference to `missing_59'"]})]),
    dict(name="overflowing-fields-in-many-sections",
         files={"o.s": OVERFLOW, "far.s": FAR},
         setup=["llvm-mc -triple=i386 -filetype=obj o.s -o o.o",
                "llvm-mc -triple=i386 -filetype=obj far.s -o far.o"],
         checks=[same_at_every_count("-m elf_i386 -e 0 -o prog ../o.o ../far.o", 1),
                 ("cat t1/err", {"stdout_has": ["relocation truncated to fit: R_386_8 against "
                                                "symbol `far_4'"]})]),
]
