# The map listing (-M, -Map): archive members and why they came in, the
# discarded input sections, the memory configuration, and the script and
# memory map with output sections, input sections, fills, data, symbols and
# assignments at their final addresses. The golden listing pins the columns.

START = r"""
.globl _start
_start:
  call main
  int $0x80
.data
.globl counter
counter: .long 5
"""

MAIN = r"""
.text
.globl main
main:
  call helper
  ret
.section .text.unused,"ax"
  ret
.section .rodata.empty,"a"
.section .data.rel.ro.local,"aw"
.globl table
table: .long 7
.bss
.globl buf
buf: .zero 16
"""

LIB = ".globl helper\nhelper: ret\n"

SCRIPT = r"""MEMORY
{
  rom (rx!w) : ORIGIN = 0x1000, LENGTH = 0x1000
  ram (w) : ORIGIN = 0x8000, LENGTH = 0x800
}
sym = 0x10;
sym = sym + 4;
SECTIONS
{
  .text : { start.o(.text) *(EXCLUDE_FILE(start.o) .text) FILL(0x90909090) } > rom
  .empty : { *(.rodata.empty) } > rom
  . = ALIGN(16);
  .data : AT(0x2000) {
    start_data = .;
    *(.data)
    LONG(0x12345678) SHORT(2) BYTE(1) LONG(sym)
    . = ALIGN(8);
  } > ram
  .data.rel.ro.local : { SORT(*)(.data.rel.ro.local) } > ram
  .bss : { *(.bss) } > ram
  end_sym = .;
  ASSERT(. > 0x8000, "too low")
  /DISCARD/ : { *(.text.unused) }
}
"""

MC = "llvm-mc -triple=i386 -filetype=obj"
FILES = {"start.s": START, "main.s": MAIN, "lib.s": LIB, "map.ld": SCRIPT}
SETUP = [f"{MC} start.s -o start.o", f"{MC} main.s -o main.o", f"{MC} lib.s -o lib.o",
         "llvm-ar rcs libl.a lib.o"]
LINK = "-m elf_i386 -nostdlib -static -T map.ld -o prog start.o main.o libl.a "

# A freestanding C program on the built-in script: every input section the
# output holds must be in the map at the address the output gives it, and
# every global symbol at its final value.
C_MAIN = r"""
extern int helper(int);
int counter = 5;
int zeroed;
int shared_common;
const char text[] = "constant";
volatile int where = 1;
int main(void) {
  shared_common = text[where];
  return helper(counter) + shared_common + zeroed;
}
"""
C_START = ".globl _start\n_start:\n  call main\n  movl %eax, %ebx\n  movl $1, %eax\n  int $0x80\n"
C_LIB = "int helper(int x) { return x * 2; }\n"

CHECK_MAP = r'''
import re, subprocess, sys

def llvm_readelf(*args):
    return subprocess.run(["llvm-readelf", "--wide", *args], capture_output=True, text=True,
                          check=True).stdout

def sections(path):
    out = []
    for m in re.finditer(r"\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+[0-9a-f]+\s+([0-9a-f]+)\s+\S+\s+(\S*)",
                         llvm_readelf("-S", path)):
        name, kind, addr, size, flags = m.groups()
        if "A" in flags:
            out.append((name, int(addr, 16), int(size, 16)))
    return out

text = open(sys.argv[1]).read()
lines = text.split("\n")
# Input-section lines: " NAME ADDRESS SIZE FILE", the name possibly alone on
# the line before.
entries = []
for i, line in enumerate(lines):
    m = re.match(r"^ (\S+)?\s+0x([0-9a-f]{8})\s+0x([0-9a-f]+) (\S+)$", line)
    if not m:
        continue
    name = m.group(1) or lines[i - 1].strip()
    entries.append((name, int(m.group(2), 16), int(m.group(3), 16), m.group(4)))
layout = text.split("Linker script and memory map")[1]
errors = []
outputs = sections(sys.argv[2])
for name, addr, size in outputs:
    if not re.search(r"^%s\s+0x%08x\s+0x%x\b" % (re.escape(name), addr, size), layout, re.M):
        errors.append("output section %s at 0x%x size 0x%x not in the map" % (name, addr, size))
for arg in sys.argv[3:]:
    path, _, obj = arg.partition("=")
    obj = obj or path
    for name, _, size in sections(path):
        if size == 0:
            continue
        hits = [e for e in entries if e[0] == name and e[2] == size and e[3] == obj]
        if not hits:
            errors.append("%s(%s) size 0x%x not in the map" % (obj, name, size))
            continue
        addr = hits[-1][1]
        if not any(o[1] <= addr and addr + size <= o[1] + o[2] for o in outputs):
            errors.append("%s(%s) at 0x%x lies in no output section" % (obj, name, addr))
for m in re.finditer(r"^\s*\d+: ([0-9a-f]{8})\s+\d+\s+\S+\s+GLOBAL\s+\S+\s+(\d+)\s+(\S+)$",
                     llvm_readelf("-s", sys.argv[2]), re.M):
    value, name = int(m.group(1), 16), m.group(3)
    if not re.search(r"^ {16}0x%08x {16}%s$" % (value, re.escape(name)), layout, re.M):
        errors.append("symbol %s at 0x%x not in the map" % (name, value))
if errors:
    print("\n".join(errors))
    sys.exit(1)
print("map agrees")
'''

CC = "clang -m32 -c -O1 -ffreestanding -fno-pic -fno-pie -fno-asynchronous-unwind-tables -fno-addrsig"
C_FILES = {"start.s": C_START, "main.c": C_MAIN, "lib.c": C_LIB, "check_map.py": CHECK_MAP}
C_SETUP = [f"{MC} start.s -o start.o", f"{CC} -fcommon main.c -o main.o", f"{CC} lib.c -o lib.o",
           "llvm-ar rcs libh.a lib.o"]
C_LINK = "-m elf_i386 -nostdlib -static -o prog start.o main.o libh.a "

PROVIDE_SCRIPT = """SECTIONS {
  .text 0x1000 : { *(.text) }
  PROVIDE(unused_alias = no_such_symbol);
  PROVIDE(used_alias = main);
}
"""
PROVIDE_CODE = ".globl _start\n_start: call used_alias\n.globl main\nmain: ret\n"

OVERLAY_SCRIPT = """SECTIONS {
  .text 0x1000 : { *(.text) }
  OVERLAY 0x4000 : AT (0x8000) {
    .ov1 { *(.ov1) }
    .ov2 { *(.ov2) }
  }
  after_overlay = .;
}
"""
OVERLAY_CODE = """.text
.globl _start
_start: call f1
.section .ov1,"ax"
.globl f1
f1: call f2
  ret
.section .ov2,"ax"
.globl f2
f2: ret
"""

GC_CODE = """.section .text._start,"ax"
.globl _start
_start: ret
.section .text.unused_fn,"ax"
.globl unused_fn
unused_fn: ret
"""

CASES = [
    {
        "name": "sections removed by garbage collection are listed as discarded",
        "files": {"gc.s": GC_CODE},
        "setup": [f"{MC} gc.s -o gc.o"],
        "vek": "-m elf_i386 -nostdlib -static --gc-sections -o prog gc.o -M",
        "stdout_has": ["\nDiscarded input sections\n\n",
                       " .text.unused_fn\n                0x00000000        0x1 gc.o\n"],
        "stdout_match": [r"\n \.text\._start   0x[0-9a-f]{8}        0x1 gc\.o\n"
                         r" {16}0x[0-9a-f]{8} {16}_start\n"],
        # No symbol line for the removed function.
        "stdout_lacks": [" " * 16 + "unused_fn"],
    },
    {
        "name": "archive member with a long name puts its reason on the next line",
        "files": {"r.s": ".globl _start\n_start: call helper\n", "lib.s": LIB},
        "setup": [f"{MC} r.s -o r.o", f"{MC} lib.s -o lib.o",
                  "llvm-ar rcs libthe_long_archive_name.a lib.o"],
        "vek": "-m elf_i386 -nostdlib -static -o prog r.o libthe_long_archive_name.a -M",
        "stdout_match": [r"^Archive member included because of file \(symbol\)\n\n"
                         r"libthe_long_archive_name\.a\(lib\.o\)\n {30}r\.o \(helper\)\n\n"],
    },
    {
        # The location after an overlay is past its largest member, not past
        # the last one listed.
        "name": "overlay members share an address and the location moves past the largest",
        "files": {"ov.ld": OVERLAY_SCRIPT, "ov.s": OVERLAY_CODE},
        "setup": [f"{MC} ov.s -o ov.o"],
        "vek": "-m elf_i386 -nostdlib -static -T ov.ld -o prog ov.o -M",
        "stdout_has": [
            "\n.ov1            0x00004000        0x6 load address 0x00008000\n",
            "\n.ov2            0x00004000        0x1 load address 0x00008006\n",
            "                0x00004006                after_overlay = .\n"],
    },
    {
        "name": "unused PROVIDE is listed without being evaluated",
        "files": {"p.ld": PROVIDE_SCRIPT, "u.s": PROVIDE_CODE},
        "setup": [f"{MC} u.s -o u.o"],
        "vek": "-m elf_i386 -nostdlib -static -T p.ld -o prog u.o -M",
        "stderr": "",
        "stdout_has": [
            "                *undef*                   PROVIDE (unused_alias, no_such_symbol)\n"
            "                0x00001005                PROVIDE (used_alias, main)\n"],
    },
    {
        "name": "map on standard output with -M",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-M",
        "stdout_file": "golden/map_script.txt",
        "checks": [("llvm-readelf -S prog", {"stdout_match": [r"\.text\s+PROGBITS\s+00001000"]})],
    },
    {
        "name": "map written to a file with -Map",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-Map out.map",
        "stdout": "",
        "checks": [("diff out.map %src/golden/map_script.txt", {})],
    },
    {
        "name": "map of a static C program agrees with the output",
        "files": C_FILES,
        "setup": C_SETUP,
        "vek": C_LINK + "-Map prog.map",
        "checks": [
            ("python3 check_map.py prog.map prog start.o main.o 'lib.o=libh.a(lib.o)'", {}),
            ("./prog", {"exit": 121}),
        ],
    },
    {
        "name": "a link that discards nothing has no discarded heading",
        "files": C_FILES,
        "setup": C_SETUP,
        "vek": C_LINK + "-M",
        "stdout_has": ["Archive member included because of file (symbol)\n\n"
                       "libh.a(lib.o)                 main.o (helper)\n",
                       "\nMemory Configuration\n\nName             Origin             "
                       "Length             Attributes\n"],
        "stdout_lacks": ["Discarded input sections"],
    },
    {
        "name": "reduced memory overheads list the same symbols",
        "files": C_FILES,
        "setup": C_SETUP,
        "vek": C_LINK + "--reduce-memory-overheads -Map prog.map",
        "checks": [("python3 check_map.py prog.map prog start.o main.o 'lib.o=libh.a(lib.o)'", {})],
    },
    {
        "name": "unwritable map path stops the link and leaves no output",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-Map nodir/out.map",
        "exit": 1,
        "stderr_has": ["cannot open map file nodir/out.map: No such file or directory\n"],
        "absent": ["prog", "nodir"],
    },
    {
        "name": "map on a full disk fails the link",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-Map /dev/full",
        "exit": 1,
        "stderr_has": ["cannot write map file /dev/full: No space left on device\n"],
        "absent": ["prog"],
    },
    {
        "name": "map on a full standard output fails the link",
        "files": FILES,
        "setup": SETUP,
        "checks": [
            ("%vek " + LINK + "-M > /dev/full", {"exit": 1,
             "stderr_has": ["cannot write map file -: No space left on device"]}),
            ("test ! -e prog", {}),
        ],
    },
    {
        "name": "map on a closed standard output fails the link",
        "files": FILES,
        "setup": SETUP,
        "checks": [
            ("%vek " + LINK + "-M >&-", {"exit": 1, "stderr_has": ["cannot write map file -"]}),
            ("test ! -e prog", {}),
        ],
    },
]
