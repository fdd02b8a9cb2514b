# Indirect functions (__attribute__((ifunc))) in every kind of output: the
# resolver runs, calls reach the implementation it picks, and the address of
# the function is the same wherever it is taken. Dynamic outputs serve them
# from .plt/.got.plt/.rel.plt (and .rel.ifunc for data words of a shared
# object); static executables from .iplt/.igot.plt/.rel.iplt, whose
# R_386_IRELATIVE records the program's start-up code applies.

LINK = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
        "%L/crt1.o %L/crti.o %G/crtbegin.o -L%G -L%L a.o b.o -lgcc --as-needed -lgcc_s "
        "--no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o")
STATIC = ("-m elf_i386 -static -o prog %L/crt1.o %L/crti.o %G/crtbeginT.o -L%G -L%L a.o b.o "
          "--start-group -lgcc -lgcc_eh -lc --end-group %G/crtend.o %L/crtn.o")
PIE = ("-m elf_i386 -pie --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
       "%L/Scrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L a.o b.o -lc %G/crtendS.o %L/crtn.o")
LIB = ("-m elf_i386 -shared -soname libx.so.1 -o libx.so.1 %L/crti.o %G/crtbeginS.o lib.o "
       "-L%G -L%L -lc %G/crtendS.o %L/crtn.o")
USE = ("%vek -m elf_i386 -dynamic-linker /lib/ld-linux.so.2 -o use %L/crt1.o %L/crti.o "
       "%G/crtbegin.o -L%G -L%L use.o libx.so.1 -lc %G/crtend.o %L/crtn.o -rpath .")

# The program takes the function's address in two objects: in its data (a.o)
# and in code of another object (b.o).
PROGRAM = r"""
#include <stdio.h>
static int plus_one(int x) { return x + 1; }
static int plus_two(int x) { return x + 2; }
int resolved;
static void *pick(void) { resolved++; return resolved > 100 ? plus_one : plus_two; }
int twice(int) __attribute__((ifunc("pick")));
int (*from_data)(int) = twice;
int (*from_b(void))(int);
int main(void) {
  int (*b)(int) = from_b();
  printf("%d %d %d %d\n", twice(40), from_data == b, b(1), resolved > 0);
  return 0;
}
"""
OTHER = r"""
int twice(int);
int (*from_b(void))(int) { return twice; }
"""

# A library with a preemptible indirect function and a hidden one whose
# address its data keeps.
LIBRARY = r"""
static int times_three(int x) { return 3 * x; }
int lib_resolved;
static void *pick(void) { lib_resolved++; return times_three; }
int triple(int) __attribute__((ifunc("pick")));
__attribute__((visibility("hidden"))) int hidden_triple(int) __attribute__((ifunc("pick")));
int (*lib_ptr)(int) = triple;
int (*hidden_ptr)(int) = hidden_triple;
int lib_call(int x) { return triple(x) + hidden_triple(x) + hidden_ptr(x); }
int (*lib_addr(void))(int) { return triple; }
"""
USER = r"""
#include <stdio.h>
int triple(int);
int lib_call(int);
extern int (*lib_ptr)(int);
extern int (*hidden_ptr)(int);
int (*lib_addr(void))(int);
extern int lib_resolved;
int main(void) {
  int (*mine)(int) = triple;
  printf("%d %d %d %d %d %d\n", triple(5), lib_call(1), mine == lib_ptr, mine == lib_addr(),
         hidden_ptr(2), lib_resolved > 0);
  return 0;
}
"""

# A freestanding static program: its own start-up code applies the
# R_386_IRELATIVE records between __rel_iplt_start and __rel_iplt_end by
# calling the resolver each slot holds, then calls the indirect function
# directly and through a pointer in data.
FREESTANDING = r"""
typedef struct { unsigned r_offset, r_info; } rel32;
extern const rel32 __rel_iplt_start[] __attribute__((visibility("hidden")));
extern const rel32 __rel_iplt_end[] __attribute__((visibility("hidden")));
static __attribute__((noreturn)) void sys_exit(int code) {
  __asm__ volatile("int $0x80" : : "a"(1), "b"(code));
  __builtin_unreachable();
}
static int plus_five(int x) { return x + 5; }
static void *choose(void) { return plus_five; }
int add5(int) __attribute__((ifunc("choose")));
int (*volatile via_data)(int) = add5;
void _start(void) {
  for (const rel32 *r = __rel_iplt_start; r < __rel_iplt_end; r++) {
    if ((r->r_info & 0xff) != 42) sys_exit(100);
    unsigned *slot = (unsigned *)r->r_offset;
    *slot = ((unsigned (*)(void))*slot)();
  }
  sys_exit(add5(30) + via_data(2));
}
"""
# Two inputs with a local indirect function each, at the same symbol
# index; the first one's start-up code applies the records.
LOCAL_FIRST = r"""
        .text
impl:   movl $1, %eax
        ret
        .type f,@gnu_indirect_function
f:      movl $impl, %eax
        ret
        .globl _start
_start: movl $__rel_iplt_start, %esi
2:      cmpl $__rel_iplt_end, %esi
        jae 3f
        movl (%esi), %ebp
        call *(%ebp)
        movl %eax, (%ebp)
        addl $8, %esi
        jmp 2b
3:      call f
        movl %eax, %ebx
        call second
        addl %eax, %ebx
        movl $1, %eax
        int $0x80
"""
LOCAL_SECOND = r"""
        .text
impl:   movl $40, %eax
        ret
        .type f,@gnu_indirect_function
f:      movl $impl, %eax
        ret
        .globl second
second: call f
        ret
"""

# The .igot.plt slot (the last word of the output .got.plt) holds the
# resolver's address, which is the R_386_IRELATIVE record's target.
SLOT_CHECK = r"""
import subprocess, sys
run = lambda *a: subprocess.run(a, capture_output=True, text=True, check=True).stdout
resolver = [l.split()[0] for l in run("llvm-nm", "st").splitlines() if l.endswith(" t choose")]
dump = [l for l in run("llvm-readelf", "-x", ".got.plt", "st").splitlines() if l.startswith("0x")]
hexwords = lambda l: [w for w in l[11:46].split() if len(w) == 8]
data = bytes.fromhex("".join("".join(hexwords(l)) for l in dump))
words = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - 3, 4)]
rels = [l.split() for l in run("llvm-readelf", "-r", "st").splitlines() if "R_386_IRELATIVE" in l]
start = int(dump[0].split()[0], 16)
slot = (int(rels[0][0], 16) - start) // 4
print("slot", hex(words[slot]), "resolver", hex(int(resolver[0], 16)))
print("same" if words[slot] == int(resolver[0], 16) else "different")
"""

# GOT-relative forms in a static program: the GOT base is
# _GLOBAL_OFFSET_TABLE_ (start of .got.plt, whose header comes before the
# .igot.plt slots).
GOT_FORMS = r"""
        .text
        .type impl,@function
impl:   movl $7, %eax
        ret
        .type resolver,@function
resolver:
        call 0f
0:      popl %eax
        addl $impl-0b, %eax
        ret
        .globl f
        .type f,@gnu_indirect_function
        .set f, resolver

        .globl _start
_start: call 1f
1:      popl %ebx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        leal __rel_iplt_start@GOTOFF(%ebx), %esi
        leal __rel_iplt_end@GOTOFF(%ebx), %edi
2:      cmpl %edi, %esi
        jae 3f
        movl (%esi), %ebp
        call *(%ebp)
        movl %eax, (%ebp)
        addl $8, %esi
        jmp 2b
3:      leal f@GOTOFF(%ebx), %eax
        call *%eax
        movl %eax, %esi
        movl f@GOT(%ebx), %ecx
        call *%ecx
        addl %eax, %esi
        call f@PLT
        leal (%esi,%eax), %ebx
        movl $1, %eax
        int $0x80
"""

NO_WARNINGS = ("llvm-readelf -a {} 2>&1 >/dev/null; echo done", {"stdout": "done\n"})


def runs(stdout, program="./prog"):
    """Checks that `program` prints `stdout` and exits with 0, with symbols
    bound lazily and with all of them bound at start-up."""
    return [(program, {"exit": 0, "stdout": stdout}),
            ("env LD_BIND_NOW=1 " + program, {"exit": 0, "stdout": stdout})]


def no_warnings(path):
    return (NO_WARNINGS[0].format(path), NO_WARNINGS[1])


def dynamic_cases():
    cases = []
    for title, flags in [("absolute code", "-fno-pic -fno-pie"), ("default code", ""),
                         ("position-independent code", "-fPIC"),
                         ("mixed code", ("-fno-pic -fno-pie", "-fPIC"))]:
        fa, fb = flags if isinstance(flags, tuple) else (flags, flags)
        cases.append(dict(
            name=f"dynamic executable with an indirect function ({title})",
            files={"a.c": PROGRAM, "b.c": OTHER},
            setup=[f"clang -m32 -c -O2 {fa} a.c -o a.o", f"clang -m32 -c -O2 {fb} b.c -o b.o"],
            vek=LINK,
            stderr="",
            checks=[
                *runs("42 1 3 1\n"),
                # Its PLT entry shares .plt with the library's functions,
                # after PLT0; the record is in .rel.plt.
                ("llvm-readelf -r prog",
                 {"stdout_match": [r"'\.rel\.plt'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                                   r"R_386_IRELATIVE"],
                  "stdout_lacks": ["twice"]}),
                ("llvm-objdump -d -j .plt prog",
                 {"stdout_match": [r"<\.plt>:\n.*ff 35 ", r"ff 25 [0-9a-f ]+\s+jmpl\s+\*\d+\n"
                                   r".*68 (08|10|18) 00 00 00"]}),
                ("llvm-readelf -h prog", {"stdout_has": ["UNIX - GNU"]}),
                ("llvm-readelf -S prog", {"stdout_lacks": [".iplt", ".igot.plt", ".rel.iplt"]}),
                no_warnings("prog"),
            ],
        ))
    for title, flags in [("default code", ""), ("position-independent code", "-fPIC")]:
        cases.append(dict(
            name=f"position-independent executable with an indirect function ({title})",
            files={"a.c": PROGRAM, "b.c": OTHER},
            setup=[f"clang -m32 -c -O2 {flags} a.c -o a.o", f"clang -m32 -c -O2 {flags} b.c -o b.o"],
            vek=PIE,
            stderr="",
            checks=[
                *runs("42 1 3 1\n"),
                # The data word and the PLT slot both get the resolver's
                # answer from the loader.
                ("llvm-readelf -r prog",
                 {"stdout_match": [r"'\.rel\.dyn'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                                   r"R_386_IRELATIVE",
                                   r"'\.rel\.plt'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                                   r"R_386_IRELATIVE"]}),
                ("llvm-readelf -h prog", {"stdout_has": ["DYN (Shared object file)", "UNIX - GNU"]}),
                no_warnings("prog"),
            ],
        ))
    return cases


def library_cases():
    cases = []
    for title, flags in [("absolute", "-fno-pic -fno-pie"), ("default", "")]:
        cases.append(dict(
            name=f"shared library with indirect functions and its user ({title} user)",
            files={"lib.c": LIBRARY, "use.c": USER},
            setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                   f"clang -m32 -c -O2 {flags} use.c -o use.o"],
            vek=LIB,
            stderr="",
            checks=[
                (USE, {"exit": 0}),
                *runs("15 9 1 1 6 1\n", "./use"),
                # The preemptible one is exported as an indirect function
                # and bound through its name; the hidden one's calls and its
                # data word get R_386_IRELATIVE records.
                ("llvm-readelf --dyn-syms libx.so.1",
                 {"stdout_match": [r"IFUNC +GLOBAL DEFAULT +\d+ triple"],
                  "stdout_lacks": ["hidden_triple"]}),
                ("llvm-readelf -r libx.so.1",
                 {"stdout_match": [r"R_386_JUMP_SLOT +[0-9a-f]+ +triple",
                                   r"R_386_32 +[0-9a-f]+ +triple",
                                   r"R_386_GLOB_DAT +[0-9a-f]+ +triple",
                                   r"'\.rel\.plt'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                                   r"R_386_IRELATIVE"]}),
                # The data word of hidden_ptr is the .rel.ifunc record, last
                # among the dynamic relocations.
                ("sh -c 'a=$(llvm-nm libx.so.1 | sed -n \"s/ D hidden_ptr$//p\"); "
                 "llvm-readelf -r libx.so.1 | grep -c \"^0*${a#0*} *0000002a R_386_IRELATIVE\"'",
                 {"stdout": "1\n"}),
                ("llvm-readelf -h libx.so.1", {"stdout_has": ["UNIX - GNU"]}),
                no_warnings("libx.so.1"),
                no_warnings("use"),
            ],
        ))
    return cases


def static_cases():
    cases = []
    for title, flags in [("absolute code", "-fno-pic -fno-pie"), ("default code", ""),
                         ("position-independent code", "-fPIC")]:
        cc = f"clang -m32 -c -O2 -ffreestanding -fno-stack-protector {flags}"
        cases.append(dict(
            name=f"static freestanding program with a local indirect function ({title})",
            files={"start.c": FREESTANDING, "slot.py": SLOT_CHECK},
            setup=[f"{cc} start.c -o start.o"],
            vek="-m elf_i386 -static -o st start.o",
            stderr="",
            checks=[
                ("./st", {"exit": 42}),
                # One .iplt entry at the start of .plt, without PLT0: a jump
                # through its .igot.plt slot; the push and the jump back stay
                # zero.
                ("llvm-readelf -S st",
                 {"stdout_match": [r"\.plt +PROGBITS +[0-9a-f]+ [0-9a-f]+ 000010 "],
                  "stdout_lacks": [".rel.ifunc", ".rel.dyn", ".dynamic", ".interp"]}),
                ("llvm-objdump -d -j .plt st",
                 {"stdout_match": [r"<\.plt>:\n +[0-9a-f]+: ff 25 [0-9a-f ]{11}\s+jmpl.*\n"
                                   r" +[0-9a-f]+: 68 00 00 00 00 .*\n +[0-9a-f]+: e9 00 00 00 00 "]}),
                ("llvm-readelf -r st",
                 {"stdout_match": [r"'\.rel\.plt' at offset 0x[0-9a-f]+ contains 1 entries",
                                   r"[0-9a-f]+ +0000002a R_386_IRELATIVE"]}),
                ("python3 slot.py", {"stdout_has": ["same"]}),
                ("llvm-readelf -s st", {"stdout_match": [r"IFUNC +GLOBAL +DEFAULT +\d+ add5"]}),
                no_warnings("st"),
            ],
        ))
    # With the C library, whose start-up code applies the records of the
    # program's functions along with its own; one object takes the address
    # absolutely, the other through its GOT.
    for title, fa, fb in [("absolute code", "-fno-pic -fno-pie", "-fno-pic -fno-pie"),
                          ("mixed code", "-fno-pic -fno-pie", "-fPIC")]:
        cases.append(dict(
            name=f"static C program with an indirect function ({title})",
            files={"a.c": PROGRAM, "b.c": OTHER},
            setup=[f"clang -m32 -c -O2 {fa} a.c -o a.o", f"clang -m32 -c -O2 {fb} b.c -o b.o"],
            vek=STATIC,
            stderr="",
            checks=[
                ("./prog", {"exit": 0, "stdout": "42 1 3 1\n"}),
                ("llvm-readelf -S prog", {"stdout_lacks": [".rel.ifunc", ".dynamic", ".interp"]}),
                no_warnings("prog"),
            ],
        ))
    cases.append(dict(
        name="local indirect functions of two inputs at the same symbol index stay apart",
        files={"first.s": LOCAL_FIRST, "second.s": LOCAL_SECOND},
        setup=["llvm-mc -triple=i386 -filetype=obj first.s -o first.o",
               "llvm-mc -triple=i386 -filetype=obj second.s -o second.o",
               # The case means something only when the indexes agree.
               "test \"$(llvm-readelf -s first.o | awk '$NF == \"f\" {print $1 $5 $4}')\" = "
               "\"$(llvm-readelf -s second.o | awk '$NF == \"f\" {print $1 $5 $4}')\""],
        vek="-m elf_i386 -static -o st first.o second.o",
        stderr="",
        checks=[
            ("./st", {"exit": 41}),
            ("llvm-readelf -s st", {"stdout_match": [r"IFUNC +LOCAL +DEFAULT +\d+ f\n(.*\n)*.*IFUNC +"
                                                     r"LOCAL +DEFAULT +\d+ f\n"]}),
            ("llvm-readelf -r st",
             {"stdout_match": [r"'\.rel\.plt' at offset 0x[0-9a-f]+ contains 2 entries"]}),
        ],
    ))
    cases.append(dict(
        name="GOT-relative references to an indirect function in a static program",
        files={"got.s": GOT_FORMS},
        setup=["llvm-mc -triple=i386 -filetype=obj got.s -o got.o"],
        vek="-m elf_i386 -static -o st got.o",
        stderr="",
        checks=[
            # Through the PLT entry (@GOTOFF), its slot (@GOT) and a call.
            ("./st", {"exit": 21}),
            ("llvm-readelf -r st", {"stdout_match": [r"contains 1 entries"]}),
            ("llvm-readelf -h st", {"stdout_has": ["UNIX - GNU"]}),
            no_warnings("st"),
        ],
    ))
    return cases


ERRORS = [
    dict(
        name="an exported indirect function whose address is compared stops an executable",
        files={"a.c": PROGRAM, "b.c": OTHER},
        setup=["clang -m32 -c -O2 -fno-pic -fno-pie a.c -o a.o",
               "clang -m32 -c -O2 -fno-pic -fno-pie b.c -o b.o"],
        vek=LINK.replace("-o prog", "-E -o prog"),
        exit=1,
        stderr_has=["dynamic STT_KIV_IFUNC symbol `twice' with pointer equality in `a.o' can not "
                    "be used when making an executable; recompile with -fPIE and relink with "
                    "-pie\n"],
        absent=["prog"],
    ),
    dict(
        name="a position-independent executable may export an indirect function",
        files={"a.c": PROGRAM, "b.c": OTHER},
        setup=["clang -m32 -c -O2 -fPIC a.c -o a.o", "clang -m32 -c -O2 -fPIC b.c -o b.o"],
        vek=PIE.replace("-o prog", "-E -o prog"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "42 1 3 1\n"}),
            ("llvm-readelf --dyn-syms prog", {"stdout_match": [r"IFUNC +GLOBAL DEFAULT +\d+ twice"]}),
        ],
    ),
    dict(
        name="a relocation type that cannot reach an indirect function is refused",
        files={"a.s": ".text\n.globl _start\n_start: ret\n.type f,@gnu_indirect_function\n"
                      ".globl f\nf: ret\n.data\n.short f\n"},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        vek="-m elf_i386 -static -o st a.o",
        exit=1,
        stderr_has=["a.o: relocation R_386_16 against STT_KIV_IFUNC symbol `f' isn't handled by "
                    "elf_i386_check_relocs"],
        absent=["st"],
    ),
    dict(
        # A hidden indirect function that a later input defines: the first
        # input's references were read as references to an ordinary symbol.
        name="references read before the indirect function's definition",
        files={"early.c": "__attribute__((visibility(\"hidden\"))) int quad(int);\n"
                          "int (*early_ptr)(int) = quad;\n"
                          "int early_call(int x) { return early_ptr(x) + quad(x); }\n",
               "late.c": "static int impl(int x) { return 4 * x; }\n"
                         "static void *pick(void) { return impl; }\n"
                         "__attribute__((visibility(\"hidden\"))) int quad(int) "
                         "__attribute__((ifunc(\"pick\")));\n",
               "use.c": "#include <stdio.h>\nint early_call(int);\n"
                        "int main(void) { printf(\"%d\\n\", early_call(3)); return 0; }\n"},
        setup=["clang -m32 -c -O2 -fPIC early.c -o early.o",
               "clang -m32 -c -O2 -fPIC late.c -o late.o",
               "clang -m32 -c -O2 use.c -o use.o"],
        vek=LIB.replace("lib.o", "early.o late.o"),
        stderr="",
        checks=[
            (USE, {"exit": 0}),
            ("./use", {"exit": 0, "stdout": "24\n"}),
            ("llvm-readelf -r libx.so.1",
             {"stdout_match": [r"'\.rel\.dyn'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                               r"R_386_IRELATIVE",
                               r"'\.rel\.plt'[^\n]*\n[^\n]*\n(.*\n)*[0-9a-f]+ +0000002a "
                               r"R_386_IRELATIVE"]}),
            no_warnings("libx.so.1"),
        ],
    ),
    dict(
        # Without a reference from a regular input nothing is made for it.
        name="an indirect function that nothing in the output calls gets no PLT entry",
        files={"a.s": ".text\n.globl _start\n_start: movl $1, %eax\nint $0x80\n"
                      ".type f,@gnu_indirect_function\n.globl f\nf: ret\n"},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        vek="-m elf_i386 -static -o st a.o",
        stderr="",
        checks=[
            ("llvm-readelf -S -r st",
             {"stdout_lacks": [".plt", ".got", "IRELATIVE"]}),
            ("llvm-readelf -h st", {"stdout_has": ["UNIX - GNU"]}),
        ],
    ),
]

# Absolute code in a shared object takes the address of a local indirect
# function: the .rel.ifunc record patches read-only code.
TEXT_ADDRESS = r"""
        .text
impl:   movl $9, %eax
        ret
        .type pick,@function
pick:   call 0f
0:      popl %eax
        addl $impl-0b, %eax
        ret
        .type hf,@gnu_indirect_function
        .set hf, pick
        .globl get9
        .type get9,@function
get9:   movl $hf, %eax
        call *%eax
        ret
"""

MORE = [
    dict(
        # The executable exports its indirect function to a library that
        # calls it back; the loader runs the resolver for the library too.
        name="a library calls an executable's indirect function",
        files={"lib.c": "int twice(int);\nint call_back(int x) { return twice(x) * 10; }\n",
               "use.c": "#include <stdio.h>\nstatic int impl(int x) { return x + 2; }\n"
                        "static void *pick(void) { return impl; }\n"
                        "int twice(int) __attribute__((ifunc(\"pick\")));\nint call_back(int);\n"
                        "int main(void) { printf(\"%d %d\\n\", twice(1), call_back(1)); "
                        "return 0; }\n"},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
               "clang -m32 -c -O2 -fno-pic -fno-pie use.c -o use.o"],
        vek=LIB,
        stderr="",
        checks=[
            (USE, {"exit": 0}),
            # Lazily bound only: the C library's loader refuses to resolve a
            # library's immediate binding to an executable's resolver.
            ("./use", {"exit": 0, "stdout": "3 30\n"}),
            ("llvm-readelf --dyn-syms use", {"stdout_match": [r"IFUNC +GLOBAL DEFAULT +\d+ twice"]}),
            ("llvm-readelf -r use", {"stdout_match": [r"0000002a R_386_IRELATIVE"]}),
            no_warnings("use"),
        ],
    ),
    dict(
        name="a shared object's code that takes the address of a local indirect function",
        files={"lib.s": TEXT_ADDRESS,
               "use.c": "#include <stdio.h>\nint get9(void);\n"
                        "int main(void) { printf(\"%d\\n\", get9()); return 0; }\n"},
        setup=["llvm-mc -triple=i386 -filetype=obj lib.s -o lib.o",
               "clang -m32 -c -O2 use.c -o use.o"],
        vek="-m elf_i386 -shared -soname libx.so.1 -o libx.so.1 lib.o",
        stderr="",
        checks=[
            ("llvm-readelf -d libx.so.1", {"stdout_has": ["(TEXTREL)"]}),
            ("llvm-readelf -r libx.so.1",
             {"stdout_match": [r"'\.rel\.dyn'[^\n]*\n[^\n]*\n[0-9a-f]+ +0000002a R_386_IRELATIVE"]}),
            (USE, {"exit": 0}),
            ("./use", {"exit": 0, "stdout": "9\n"}),
        ],
    ),
    dict(
        # The relocatable output keeps the symbol's type for the final link.
        name="a relocatable link keeps indirect functions for the final link",
        files={"a.c": PROGRAM, "b.c": OTHER},
        setup=["clang -m32 -c -O2 -g a.c -o a.o", "clang -m32 -c -O2 -g b.c -o b.o"],
        vek="-m elf_i386 -r -o ab.o a.o b.o",
        stderr="",
        checks=[
            ("llvm-readelf -s ab.o", {"stdout_match": [r"IFUNC +GLOBAL +DEFAULT +\d+ twice"]}),
            ("llvm-readelf -S ab.o", {"stdout_lacks": [".iplt", ".igot.plt", ".rel.iplt"]}),
            ("%vek " + LINK.replace("a.o b.o", "ab.o"), {"exit": 0}),
            ("./prog", {"exit": 0, "stdout": "42 1 3 1\n"}),
        ],
    ),
    dict(
        # Only an unused function calls it: both go, and so does the PLT
        # entry, which would otherwise hand the loader a slot without a
        # resolver.
        name="an indirect function removed by garbage collection gets no PLT entry",
        files={"gc.c": "#include <stdio.h>\n"
                       "static int one(int x) { return x + 1; }\n"
                       "static void *pick(void) { return one; }\n"
                       "int unused_if(int) __attribute__((ifunc(\"pick\")));\n"
                       "int unused_caller(int x) { return unused_if(x); }\n"
                       "int main(void) { puts(\"gc ok\"); return 0; }\n"},
        setup=["clang -m32 -c -O2 -ffunction-sections gc.c -o a.o", "echo > b.c",
               "clang -m32 -c -O2 b.c -o b.o"],
        vek=LINK.replace("-o prog", "--gc-sections -o prog"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "gc ok\n"}),
            ("llvm-readelf -r prog", {"stdout_lacks": ["IRELATIVE"]}),
        ],
    ),
]

CASES = dynamic_cases() + library_cases() + static_cases() + ERRORS + MORE
