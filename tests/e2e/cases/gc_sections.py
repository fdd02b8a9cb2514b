# --gc-sections on objects with one section per function and per datum:
# what nothing reaches from the entry, -u symbols and KEEP sections leaves
# the output, the program still runs, and .text comes out as small as
# ld.lld makes it from the same inputs.

LINK = "-m elf_i386 -nostdlib -static -o prog "
GC = LINK + "--gc-sections "

START = ".globl _start\n_start:\n call main\n movl %eax, %ebx\n movl $1, %eax\n int $0x80\n"

PROGRAM = r"""
int used_data = 7;
int unused_data = 9;
const char used_ro[] = "abc";
const char unused_ro[] = "unused";
static int helper(int x) { return x + used_ro[1]; }
int unused_fn(int x) { return x * unused_data + unused_ro[2]; }
int kept_by_u(void) { return 5; }
int main(void) { return helper(used_data) - 'b'; }
"""

ASM = """
.section .keepme,"a",@progbits
.long 0x11223344
.section .dropme,"a",@progbits
.long 0x55667788
.section .text.orphan,"ax",@progbits
.globl orphan_fn
orphan_fn: ret
.section .note.extra,"a",@note
.long 0, 0, 1
.section .comment.extra,"",@progbits
.asciz "kept"
"""

SCRIPT = """
ENTRY(_start)
SECTIONS {
  . = 0x08048000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .keep : { KEEP(*(.keepme)) *(.dropme) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
}
"""

# Prints "same" when the two .text sizes are within 5% of each other.
COMPARE = r"""
import subprocess, sys
def text_size(path):
    out = subprocess.run(["llvm-readelf", "-S", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        words = line.replace("[ ", "[").split()
        if len(words) > 5 and words[1] == ".text":
            return int(words[5], 16)
    sys.exit("no .text in " + path)
a, b = text_size(sys.argv[1]), text_size(sys.argv[2])
print("same" if abs(a - b) <= 0.05 * max(a, b) else f"different {a} {b}")
"""

CC = "clang -m32 -c -O1 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections"
FILES = {"start.s": START, "prog.c": PROGRAM, "extra.s": ASM, "script.ld": SCRIPT,
         "compare.py": COMPARE}
SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    "llvm-mc -triple=i386 -filetype=obj extra.s -o extra.o",
    f"{CC} prog.c -o prog.o",
]
INPUTS = "start.o prog.o extra.o"

# A chain of 100000 functions, each calling the next, reached from _start:
# marking must not recurse once per link of the chain.
CHAIN = r"""
n = 100000
print(".globl _start\n_start:\n call f0\n movl %eax, %ebx\n movl $1, %eax\n int $0x80")
for i in range(n):
    print(f'.section .text.f{i},"ax",@progbits\nf{i}:')
    print(f" call f{i + 1}\n ret" if i + 1 < n else " movl $42, %eax\n ret")
print('.section .text.unreached,"ax",@progbits\nunreached: call f0\n ret')
"""

# A function whose frame description names language-specific data that
# only it uses: both go when the function goes, and stay with it.
FRAMES = r"""
.globl _start
_start:
 call used
 movl %eax, %ebx
 movl $1, %eax
 int $0x80
.section .text.used,"ax",@progbits
.globl used
used:
 .cfi_startproc
 .cfi_lsda 0, lsda_used
 movl $9, %eax
 ret
 .cfi_endproc
.section .text.unused,"ax",@progbits
unused:
 .cfi_startproc
 .cfi_lsda 0, lsda_unused
 ret
 .cfi_endproc
.section .rodata.lsda_used,"a",@progbits
lsda_used: .long 0x0badf00d
.section .rodata.lsda_unused,"a",@progbits
lsda_unused: .long 0xdeadbeef
"""

CASES = [
    {
        "name": "unreferenced sections are removed and reported",
        "files": FILES,
        "setup": SETUP,
        "vek": GC + "--print-gc-sections -u kept_by_u " + INPUTS,
        "stderr_has": [
            "Removing unused section '.text.unused_fn' in file 'prog.o'",
            "Removing unused section '.data.unused_data' in file 'prog.o'",
            "Removing unused section '.rodata.unused_ro' in file 'prog.o'",
            "Removing unused section '.text.orphan' in file 'extra.o'",
        ],
        "stderr_lacks": ["'.text.main'", "'.text.kept_by_u'", "'.data.used_data'", ".note.extra",
                         ".comment.extra", "'.text' in file 'start.o'"],
        "checks": [
            ("./prog", {"exit": 7}),
            ("llvm-nm prog", {"stdout_has": [" T _start", " T main", " T kept_by_u", " D used_data"],
                              "stdout_lacks": ["unused_fn", "unused_data", "orphan_fn"]}),
            ("llvm-readelf -S prog", {"stdout_has": [".note.extra", ".comment.extra"]}),
        ],
    },
    {
        "name": "without -u the function goes too",
        "files": FILES,
        "setup": SETUP,
        "vek": GC + INPUTS,
        "stderr": "",
        "checks": [("./prog", {"exit": 7}),
                   ("llvm-nm prog", {"stdout_lacks": ["kept_by_u", "unused_fn"]})],
    },
    {
        "name": "without --gc-sections everything stays",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--print-gc-sections " + INPUTS,
        "stderr_lacks": ["Removing unused section"],
        "checks": [("llvm-nm prog", {"stdout_has": ["unused_fn", "unused_data", "orphan_fn"]})],
    },
    {
        "name": "KEEP sections stay, their neighbours do not",
        "files": FILES,
        "setup": SETUP,
        "vek": GC + "-T script.ld " + INPUTS,
        "checks": [("./prog", {"exit": 7}),
                   ("llvm-readelf -x .keep prog", {"stdout_has": ["44332211"],
                                                   "stdout_lacks": ["88776655"]})],
    },
    {
        "name": ".text as small as ld.lld makes it",
        "files": FILES,
        "setup": SETUP + ["ld.lld --gc-sections -nostdlib -static -o lld.out " + INPUTS],
        "vek": GC + INPUTS,
        "checks": [("python3 compare.py prog lld.out", {"stdout": "same\n"})],
    },
    {
        "name": "sections reached only through __start_ stay",
        "files": dict(FILES, **{"ss.c": "__attribute__((section(\"mysec\"))) int in_mysec = 3;\n"
                                        "extern int __start_mysec[];\n"
                                        "int main(void) { return __start_mysec[0]; }\n"}),
        "setup": SETUP + [f"{CC} ss.c -o ss.o"],
        "vek": GC + "--print-gc-sections start.o ss.o",
        "stderr_lacks": ["mysec"],
        "checks": [("./prog", {"exit": 3})],
    },
    {
        "name": "a long chain of references is marked to its end",
        "files": {"chain.py": CHAIN},
        "setup": ["python3 chain.py > chain.s", "llvm-mc -triple=i386 -filetype=obj chain.s -o chain.o"],
        "vek": GC + "--print-gc-sections chain.o",
        "stderr_match": [r"\A[^\n]*: Removing unused section '\.text\.unreached' in file 'chain\.o'\n\Z"],
        "checks": [("./prog", {"exit": 42})],
    },
    {
        "name": "frame entries keep their data only while their function stays",
        "files": {"frames.s": FRAMES},
        "setup": ["llvm-mc -triple=i386 -filetype=obj frames.s -o frames.o"],
        "vek": GC + "--print-gc-sections frames.o",
        "stderr_has": ["Removing unused section '.text.unused' in file 'frames.o'",
                       "Removing unused section '.rodata.lsda_unused' in file 'frames.o'"],
        "stderr_lacks": ["'.text.used'", "'.rodata.lsda_used'", "'.eh_frame'"],
        "checks": [("./prog", {"exit": 9}),
                   ("llvm-readelf -S prog", {"stdout_has": [".eh_frame"]})],
    },
    {
        "name": "an output without collection support ignores the option",
        "files": FILES,
        "setup": SETUP,
        "vek": GC + "--oformat elf32-little " + INPUTS,
        "stderr_has": ["Warning: gc-sections option ignored"],
    },
    {
        "name": "dynamic C program with start files keeps its init and fini code",
        "files": {"hello.c": '#include <stdio.h>\nint unused(void) { return 1; }\n'
                             'int main(void) { printf("hi %d\\n", 42); return 3; }\n'},
        "setup": ["clang -m32 -c -O1 -ffunction-sections -fdata-sections hello.c -o hello.o"],
        "vek": "-m elf_i386 --gc-sections --print-gc-sections --eh-frame-hdr "
               "-dynamic-linker /lib/ld-linux.so.2 -o prog %L/crt1.o %L/crti.o %G/crtbegin.o "
               "-L%G -L%L hello.o -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc "
               "%G/crtend.o %L/crtn.o",
        "stderr_has": ["Removing unused section '.text.unused' in file 'hello.o'"],
        "stderr_lacks": ["'.text.main'", ".init_array", "'.init'", "'.fini'"],
        "checks": [("./prog", {"exit": 3, "stdout": "hi 42\n"})],
    },
]
