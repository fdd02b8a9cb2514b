# The --cref table: one line per file for every global symbol, definitions
# first, sorted by the demangled name, files at column 50; demangling off
# with --no-demangle or PLYX_NO_DEMANGLE. The table goes to standard output,
# or after the map when there is one.

A = r"""
.text
.globl _start
_start:
  call _Z3fooi
  call bar
  call shared_fn
.globl shared_fn
shared_fn: ret
.globl abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw
abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw: ret
.globl long_name_of_sixty_characters__long_name_of_sixty_characters
long_name_of_sixty_characters__long_name_of_sixty_characters: ret
.comm shared_common, 4, 4
"""

B = r"""
.text
.globl _Z3fooi
_Z3fooi: call shared_fn
  call _Z3zapv
.globl bar
bar: ret
.globl _Z3zapv
_Z3zapv: ret
.comm shared_common, 4, 4
"""

MC = "llvm-mc -triple=i386 -filetype=obj"
FILES = {"a.s": A, "b.s": B, "l.s": "local: ret\n"}
SETUP = [f"{MC} a.s -o a.o", f"{MC} b.s -o b.o", f"{MC} l.s -o l.o"]
LINK = "-m elf_i386 -nostdlib -static -o prog a.o b.o --cref"

HEADER = "\nCross Reference Table\n\nSymbol" + " " * 44 + "File\n"
COL = " " * 50

DEMANGLED = (HEADER +
             "_start" + " " * 44 + "a.o\n" +
             "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw a.o\n" +
             "bar" + " " * 47 + "b.o\n" + COL + "a.o\n" +
             "foo(int)" + " " * 42 + "b.o\n" + COL + "a.o\n" +
             "long_name_of_sixty_characters__long_name_of_sixty_characters a.o\n" +
             "shared_common" + " " * 37 + "b.o\n" + COL + "a.o\n" +
             "shared_fn" + " " * 41 + "a.o\n" + COL + "b.o\n" +
             "zap()" + " " * 45 + "b.o\n")

MANGLED_HEAD = (HEADER +
                "_Z3fooi" + " " * 43 + "b.o\n" + COL + "a.o\n" +
                "_Z3zapv" + " " * 43 + "b.o\n" +
                "_start" + " " * 44 + "a.o\n" +
                "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvw a.o\n" +
                "bar" + " " * 47 + "b.o\n" + COL + "a.o\n")

HELLO = '#include <stdio.h>\nint main(void) { puts("hi"); return 0; }\n'
DYNAMIC = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog %L/crt1.o "
           "%L/crti.o %G/crtbegin.o -L%G -L%L hello.o -lgcc {gcc_s} -lc -lgcc %G/crtend.o "
           "%L/crtn.o --cref")

CASES = [
    {
        # libgcc_s is read under --as-needed and dropped: what it added to
        # the table is undone.
        "name": "cref forgets an as-needed library that is not needed",
        "files": {"hello.c": HELLO},
        "setup": ["clang -m32 -c hello.c -o hello.o"],
        "vek": DYNAMIC.format(gcc_s="--as-needed -lgcc_s --no-as-needed"),
        "stdout_match": [r"\nputs {46}/\S*libc\.so\.6\n {50}hello\.o\n"],
        "stdout_lacks": ["libgcc_s"],
        "checks": [("./prog", {"stdout": "hi\n"})],
    },
    {
        "name": "cref lists a library that stays",
        "files": {"hello.c": HELLO},
        "setup": ["clang -m32 -c hello.c -o hello.o"],
        "vek": DYNAMIC.format(gcc_s="-lgcc_s"),
        "stdout_match": [r"\nGCC_3\.3 {43}/\S*libgcc_s\.so\.1\n"],
    },
    {
        "name": "cref table sorted by demangled name",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK,
        "stdout": DEMANGLED,
    },
    {
        "name": "cref table with --no-demangle sorts the mangled names",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + " --no-demangle",
        "stdout_match": ["^" + MANGLED_HEAD.replace("(", r"\(").replace(")", r"\)")],
        "stdout_lacks": ["foo(int)", "zap()"],
    },
    {
        "name": "cref table with PLYX_NO_DEMANGLE",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK,
        "env": {"PLYX_NO_DEMANGLE": "1"},
        "stdout_match": ["^" + MANGLED_HEAD.replace("(", r"\(").replace(")", r"\)")],
        "stdout_lacks": ["foo(int)"],
    },
    {
        "name": "cref without global symbols",
        "files": FILES,
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o out.o l.o --cref",
        "stdout": HEADER + "No symbols\n",
    },
    {
        "name": "cref follows the map in the map file",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + " -Map out.map",
        "stdout": "",
        "checks": [
            ("cat out.map", {"stdout_match": [r"Linker script and memory map\n(.|\n)*\n" +
                                              "Cross Reference Table\n\nSymbol {44}File\n" +
                                              r"_start {44}a\.o\n"]}),
            ("tail -c 54 out.map", {"stdout": "zap()" + " " * 45 + "b.o\n"}),
        ],
    },
    {
        "name": "cref on a full standard output fails the link",
        "files": FILES,
        "setup": SETUP,
        "checks": [
            ("%vek " + LINK + " > /dev/full", {"exit": 1, "stderr_has": [
                "cannot write cross reference table: No space left on device"]}),
            ("test ! -e prog", {}),
        ],
    },
]
