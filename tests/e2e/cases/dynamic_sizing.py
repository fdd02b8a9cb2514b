# Sizing of the loader's sections on small hand-made inputs: the stack
# segment's flags from stack notes, the empty second hash table, new-style
# run paths and spare .dynamic entries.

MC = "llvm-mc -triple=i386 -filetype=obj "
MAIN = ".text\n.globl main\nmain: ret\n"
# Stack notes: one asking for an executable stack (code flag), one not.
EXEC_NOTE = '.section .note.KIV-stack,"x",@progbits\n'
PLAIN_NOTE = '.section .note.KIV-stack,"",@progbits\n'
STACK_FILES = {"m.s": MAIN, "x.s": EXEC_NOTE, "n.s": PLAIN_NOTE}
STACK_SETUP = [MC + "m.s -o m.o", MC + "x.s -o x.o", MC + "n.s -o n.o"]
STACK = r"llvm-readelf -l out | grep GNU_STACK"

# A library exporting one function (the script keeps its end-of-data
# markers local) and a program that only calls it.
LIB_FILES = {"lib.s": ".globl foo\n.type foo,@function\nfoo: ret\n",
             "lib.map": "{ global: foo; local: *; };\n",
             "start.s": ".globl _start\n_start: call foo@PLT\n"}
LIB_SETUP = [MC + "lib.s -o lib.o", MC + "start.s -o start.o",
             "%vek -m elf_i386 -shared -soname libl.so --version-script lib.map -o libl.so lib.o"]


def stack_case(name, args, flags):
    return dict(name="stack-" + name, files=STACK_FILES, setup=STACK_SETUP,
                vek="-m elf_i386 -e main -o out " + args, stderr="",
                checks=[(STACK, {"stdout_match": [r"0x00000 0x00000 %s +0x" % flags]})])


CASES = [
    stack_case("without-notes", "m.o", "RW "),
    stack_case("plain-note", "m.o n.o", "RW "),
    stack_case("executable-note-wins", "m.o n.o x.o", "RWE"),
    stack_case("noexecstack-overrides-the-note", "-z noexecstack m.o x.o", "RW "),
    stack_case("execstack-overrides-the-note", "-z execstack m.o n.o", "RWE"),
    dict(
        # A relocatable output keeps the request: its note becomes code.
        name="stack-note-in-a-relocatable-output",
        files=STACK_FILES, setup=STACK_SETUP,
        vek="-m elf_i386 -r -o out.o n.o x.o", stderr="",
        checks=[("llvm-readelf -S out.o",
                 {"stdout_match": [r"\.note\.KIV-stack +PROGBITS +0+ [0-9a-f]+ 0+ 00 +X "]}),
                ("%vek -m elf_i386 -e main -o out m.o out.o && " + STACK,
                 {"stdout_match": [r"RWE +0x"]})],
    ),
    dict(
        # The only dynamic symbol is an undefined function called through
        # the PLT: the table holds no symbol and has the fixed empty form
        # (one bucket, first index 1, one bloom word, shift 0, both zero).
        name="empty-second-hash-table",
        files=LIB_FILES, setup=LIB_SETUP,
        vek="-m elf_i386 --hash-style=kiv -o out start.o libl.so", stderr="",
        checks=[
            ("llvm-readelf -S --dyn-syms out",
             {"stdout_match": [r"\.kiv\.hash +GNU_HASH +[0-9a-f]+ [0-9a-f]+ 000018 ",
                               r"contains 2 entries", r"UND foo\n"]}),
            ("llvm-readelf -x .kiv.hash out",
             {"stdout_match": [r"01000000 01000000 01000000 00000000\s",
                               r"\s00000000 00000000\s"]}),
            ("llvm-readelf -a out 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
        ],
    ),
    dict(
        name="runpath-follows-rpath",
        files=LIB_FILES, setup=LIB_SETUP,
        vek="-m elf_i386 --enable-new-dtags -rpath /opt/one -o out start.o libl.so", stderr="",
        checks=[("llvm-readelf -d out",
                 {"stdout_match": [r"\(RPATH\) +Library rpath: \[/opt/one\]\n"
                                   r".*\(RUNPATH\) +Library runpath: \[/opt/one\]\n"]}),
                # One copy of the string serves both entries.
                ("llvm-readelf -p .dynstr out | grep -c /opt/one", {"stdout": "1\n"})],
    ),
    dict(
        # Every spare entry is one more DT_NULL (8 bytes) at the end.
        name="spare-dynamic-entries",
        files=LIB_FILES, setup=LIB_SETUP,
        vek="-m elf_i386 --spare-dynamic-tags 0 -o zero start.o libl.so", stderr="",
        checks=[("%vek -m elf_i386 --spare-dynamic-tags 5 -o five start.o libl.so && "
                 "size() { llvm-readelf -S $1 | sed -n "
                 "'s/.*[.]dynamic  *DYNAMIC  *[0-9a-f]* [0-9a-f]* \\([0-9a-f]*\\) .*/\\1/p'; }; "
                 "echo $(( 0x$(size five) - 0x$(size zero) ))", {"stdout": "40\n"})],
    ),
]
