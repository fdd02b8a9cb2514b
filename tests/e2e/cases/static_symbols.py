# Static links whose outcome depends on command-line symbol options: --wrap,
# --defsym, -u, -e, --no-undefined; where an undefined reference is reported;
# -Ur output whose constructor table drives a working program; -q relocations
# after --wrap; and that static links with or without a script carry no
# empty linker-made relocation sections.

START = r"""
.globl _start
_start:
  call main
  movl %eax, %ebx
  movl $1, %eax
  int $0x80
"""

# main returns f(1) + the address of `magic`; with --wrap f that is
# __wrap_f(1) = __real_f(1) + 100 = 102, plus whatever --defsym gave magic.
WRAP = r"""
extern int f(int);
extern int __real_f(int);
int __wrap_f(int x) { return __real_f(x) + 100; }
extern char magic[];
int main(void) { return f(1) + (int)(long)magic; }
"""
F = "int f(int x) { return x + 1; }\n"
PLAIN = "extern int f(int);\nint main(void) { return f(1); }\n"
PULLED = "int pulled = 42;\n"

CC = "clang -m32 -c -O1 -ffreestanding -fno-pic -fno-pie -fno-asynchronous-unwind-tables"
FILES = {"start.s": START, "wrap.c": WRAP, "f.c": F, "plain.c": PLAIN, "pulled.c": PULLED}
SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    f"{CC} wrap.c -o wrap.o",
    f"{CC} f.c -o f.o",
    f"{CC} plain.c -o plain.o",
    f"{CC} pulled.c -o pulled.o",
    "llvm-ar rcs libp.a pulled.o",
]
LINK = "-m elf_i386 -nostdlib -static -o prog start.o "

# A call to an undefined function two bytes into .text.
UNDEF = ".globl _start\n_start:\n  nop\n  nop\n  call nosuch\n  movl $1, %eax\n  int $0x80\n"

# Each object adds one entry to .ctors; the program runs the table found
# between the script's bracketing symbols and exits with the sum.
CTOR_START = r"""
.globl _start
_start:
  xorl %ebx, %ebx
  movl $__ctors_begin, %esi
1:
  cmpl $__ctors_end, %esi
  je 2f
  call *(%esi)
  addl %eax, %ebx
  addl $4, %esi
  jmp 1b
2:
  movl $1, %eax
  int $0x80
"""
CTOR = ".section .ctors,\"aw\"\n.long {name}\n.text\n.globl {name}\n{name}:\n  movl ${value}, %eax\n  ret\n"
CTOR_SCRIPT = """SECTIONS {
  . = 0x08048000 + SIZEOF_HEADERS;
  .text : { *(.text) }
  .data : { __ctors_begin = .; KEEP (*(.ctors)) __ctors_end = .; *(.data) }
}
"""

# Code that asks for a GOT without needing any dynamic relocation.
GOT_USER = """.globl _start
_start:
  movl x@GOTOFF(%ebx), %eax
  movl x@GOT(%ebx), %eax
  movl $1, %eax
  int $0x80
.data
.globl x
x: .long 1
"""
PLAIN_SCRIPT = "SECTIONS { . = 0x10000; .text : { *(.text) } .data : { *(.data) } }\n"

CASES = [
    {
        "name": "--wrap sends calls to the wrapper and __real_ to the original; --defsym gives a value",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--wrap f --defsym magic=3 wrap.o f.o",
        "checks": [
            ("./prog", {"exit": 105}),
            ("llvm-nm prog", {"stdout_match": [r"^00000003 A magic$"],
                              "stdout_has": [" T __wrap_f", " T f"],
                              "stdout_lacks": ["__real_f"]}),
        ],
    },
    {
        "name": "-q keeps the relocations, resolved to the wrapped symbols",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-q --wrap f --defsym magic=1 wrap.o f.o",
        "checks": [
            ("./prog", {"exit": 103}),
            ("llvm-readelf -r prog",
             {"stdout_match": [r"R_386_PC32 +[0-9a-f]+ +__wrap_f$", r"R_386_PC32 +[0-9a-f]+ +f$",
                               r"R_386_PC32 +[0-9a-f]+ +main$", r"R_386_32 +00000001 +magic$"],
              "stdout_lacks": ["__real_f"]}),
        ],
    },
    {
        "name": "without --wrap a __real_ reference stays undefined",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--defsym magic=3 wrap.o f.o",
        "exit": 1,
        "stderr_match": [r"^wrap\.o: In function `__wrap_f':\nwrap\.c:\(\.text\+0x[0-9a-f]+\): undefined reference to `__real_f'$"],
        "absent": ["prog"],
    },
    {
        "name": "-u pulls an archive member nothing else references",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-u pulled plain.o f.o libp.a",
        "checks": [("./prog", {"exit": 2}),
                   ("llvm-nm prog", {"stdout_match": [r" D pulled$"]})],
    },
    {
        "name": "without -u the unreferenced archive member stays out",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "plain.o f.o libp.a",
        "checks": [("llvm-nm prog", {"stdout_lacks": ["pulled"]})],
    },
    {
        "name": "-e names the entry symbol",
        "files": FILES,
        "setup": SETUP,
        "vek": "-m elf_i386 -nostdlib -static -o prog -e f start.o plain.o f.o",
        "checks": [("llvm-readelf -h -s prog",
                    {"stdout_match": [r"(?si)Entry point address: +0x([0-9a-f]+)\n.*"
                                      r": 0*\1 +\d+ FUNC +GLOBAL +DEFAULT +\d+ f$"]})],
    },
    {
        "name": "an undefined reference names its file, section and offset",
        "files": {"u.s": UNDEF},
        "setup": ["llvm-mc -triple=i386 -filetype=obj u.s -o u.o"],
        "vek": "-m elf_i386 -static -o prog u.o",
        "exit": 1,
        "stderr_match": [r"^u\.o: In function `_start':\n\(\.text\+0x3\): undefined reference to `nosuch'$"],
        "absent": ["prog"],
    },
    {
        "name": "--no-undefined in a static link reports the reference and fails",
        "files": {"u.s": UNDEF},
        "setup": ["llvm-mc -triple=i386 -filetype=obj u.s -o u.o"],
        "vek": "-m elf_i386 -static --no-undefined -o prog u.o",
        "exit": 1,
        "stderr_has": ["undefined reference to `nosuch'"],
        "absent": ["prog"],
    },
    {
        "name": "-Ur keeps every constructor entry, and the result runs its table",
        "files": {"start.s": CTOR_START, "t.ld": CTOR_SCRIPT,
                  "a.s": CTOR.format(name="ctor_a", value=3),
                  "b.s": CTOR.format(name="ctor_b", value=5)},
        "setup": ["llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
                  "llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                  "llvm-mc -triple=i386 -filetype=obj b.s -o b.o"],
        "vek": "-m elf_i386 -Ur -o ab.o a.o b.o",
        "checks": [
            ("llvm-readelf -h -S ab.o", {"stdout_has": ["REL (Relocatable file)"],
                                         "stdout_match": [r"\.ctors +PROGBITS +00000000 [0-9a-f]+ 000008 "]}),
            ("llvm-readelf -r ab.o", {"stdout_match": [r"R_386_32 .* ctor_a$", r"R_386_32 .* ctor_b$"]}),
            ("%vek -m elf_i386 -static -T t.ld -o prog start.o ab.o", {}),
            ("./prog", {"exit": 8}),
        ],
    },
] + [
    {
        "name": f"a static link using the GOT makes no empty relocation section ({title})",
        "files": {"g.s": GOT_USER, "t.ld": PLAIN_SCRIPT},
        "setup": ["llvm-mc -triple=i386 -filetype=obj g.s -o g.o"],
        "vek": f"-m elf_i386 -static {options} -o prog g.o",
        "checks": [("llvm-readelf -S prog", {"stdout_has": [".got "], "stdout_lacks": [".rel"]})],
    }
    for title, options in (("built-in script", ""), ("user script", "-T t.ld"))
]

# How each way of treating unresolved symbols ends a static link whose
# object has an undefined reference: (options, exit, the message, output).
UNRESOLVED = (
    ("--unresolved-symbols=ignore-in-object-files", 0, None, True),
    ("--unresolved-symbols=ignore-in-shared-libs", 1, "u.o: In function `_start':\n(.text+0x3): undefined reference to `nosuch'", False),
    ("--unresolved-symbols=report-all", 1, "u.o: In function `_start':\n(.text+0x3): undefined reference to `nosuch'", False),
    ("--warn-unresolved-symbols", 0, "u.o: In function `_start':\n(.text+0x3): warning: undefined reference to `nosuch'", True),
    ("--warn-unresolved-symbols --error-unresolved-symbols", 1,
     "u.o: In function `_start':\n(.text+0x3): undefined reference to `nosuch'", False),
)
CASES += [
    {
        "name": f"unresolved symbols with {options}",
        "files": {"u.s": UNDEF},
        "setup": ["llvm-mc -triple=i386 -filetype=obj u.s -o u.o"],
        "vek": f"-m elf_i386 -static {options} -o prog u.o",
        "exit": status,
        **({"stderr_has": [message]} if message else {"stderr_lacks": ["undefined reference"]}),
        ("exists" if written else "absent"): ["prog"],
    }
    for options, status, message, written in UNRESOLVED
]
