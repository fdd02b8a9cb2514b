# The ELF final link: relocated contents of every input, .symtab/.strtab,
# relocatable (-r) and emitted (-q) relocations, stripping and discarding
# of locals, and sections ordered by SHF_LINK_ORDER.

START = r'''
  .text
  .globl _start
_start:
  call main
  movl %eax, %ebx
  movl $1, %eax
  int $0x80
'''

# Every relocation kind a plain static program needs: calls, absolute data
# pointers, pointers to functions, .bss and .rodata.  Both files have a
# static `counter`, so .strtab holds two locals of the same name.
MAIN = r'''
static volatile int counter = 3;
int table[4] = {1, 2, 3, 4};
int *ptr = &table[2];
static int zeroed[8];
static const char msg[] = "hello";
static int add(int a, int b) { return a + b; }
int (*volatile fp)(int, int) = add;
extern int other(int);
int main(void) {
  zeroed[3] = 5;
  return fp(*ptr, counter) + table[1] + msg[1] - 'e' + zeroed[3] + other(1);
}
'''

OTHER = r'''
static volatile int counter = 10;
extern int table[4];
int other(int x) { return x + counter + table[0]; }
'''

# 3 + 3 + 2 + 0 + 5 + (1 + 10 + 1)
EXIT = 25

SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    "clang -m32 -c -O1 -fno-pic -fno-pie main.c -o main.o",
    "clang -m32 -c -O1 -fno-pic -fno-pie other.c -o other.o",
]
FILES = {"start.s": START, "main.c": MAIN, "other.c": OTHER}
RUN = ("./prog; echo status=$?", {"stdout": f"status={EXIT}\n"})

LABELS = r'''
  .text
  .globl _start
_start:
.Ltemp:
  movl $1, %eax
  movl $0, %ebx
  int $0x80
kept_local:
  ret
'''

LINKED = r'''
  .section .text.a,"ax",@progbits
  .globl _start
_start:
  movl $1, %eax
  movl $0, %ebx
  int $0x80
  .section .text.b,"ax",@progbits
  nop
  .section .meta,"ao",@progbits,.text.b
  .byte 0xbb
  .section .meta,"ao",@progbits,.text.a,unique,1
  .short 0xaaaa
'''

MIXED_B = r'''
  .section .meta,"a",@progbits
  .byte 0xcc
'''

INLINE = r'''
inline int twice(int x) { return 2 * x; }
int use1(int y) { return twice(y) + 1; }
'''

CALLER = r'''
extern int use1(int);
extern "C" void _start() {
  asm volatile("movl $1, %%eax; movl %0, %%ebx; int $0x80" ::"r"(use1(3)) : "eax", "ebx");
}
'''

# A program whose exit status is the value of a complex-relocation symbol:
# the symbol's name is an expression that the final link evaluates.
RELC = '''--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "bb00000000b801000000cd80"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - {Offset: 1, Symbol: 'EXPR', Type: R_386_32}
Symbols:
  - {Name: 'EXPR', Type: TYPE, Section: .text, Binding: BIND}
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
'''


def relc_case(title, expr, bind="STB_LOCAL", kind=9, status=None, error=None):
    case = {
        "name": "complex relocation symbol: " + title,
        "files": {"relc.yaml": RELC.replace("EXPR", expr).replace("TYPE", str(kind))
                  .replace("BIND", bind)},
        "setup": ["yaml2obj relc.yaml -o relc.o"],
        "vek": "-nostdlib -static -o prog relc.o",
    }
    if error:
        case.update({"exit": 1, "stderr_has": [error], "absent": ["prog"]})
    else:
        case["checks"] = [("./prog; echo status=$?", {"stdout": f"status={status}\n"})]
    return case


CASES = [
    {
        "name": "static link runs and carries locals before globals",
        "files": FILES,
        "setup": SETUP,
        "vek": "-nostdlib -static -o prog start.o main.o other.o",
        "checks": [
            RUN,
            ("llvm-readelf -s prog", {"stdout_match": [
                r"SECTION LOCAL  DEFAULT +\d+ \.text\n",
                r"FILE    LOCAL  DEFAULT +ABS main.c",
                r"FILE    LOCAL  DEFAULT +ABS other.c",
                r"FUNC    LOCAL  DEFAULT +\d+ add",
                r"(?s)OBJECT  LOCAL .* counter\n.*OBJECT  LOCAL .* counter\n",
                r"FUNC    GLOBAL DEFAULT +\d+ main",
                r"FUNC    GLOBAL DEFAULT +\d+ other",
                r"OBJECT  GLOBAL DEFAULT +\d+ table",
                r"NOTYPE  GLOBAL DEFAULT +\d+ _start",
            ], "stdout_lacks": ["GLOBAL DEFAULT   UND"]}),
            # The first global follows every local: sh_info counts the locals.
            ("python3 -c \"import subprocess as s; o = s.run(['llvm-readelf', '-S', '-s', 'prog'], "
             "capture_output=True, text=True).stdout; "
             "info = [l.split() for l in o.splitlines() if ' .symtab ' in l][0]; "
             "syms = [l.split() for l in o.splitlines() if l.strip()[:1].isdigit() and ':' in l]; "
             "first = min(int(x[0][:-1]) for x in syms if x[4] != 'LOCAL'); "
             "print(int(info[-2]) == first)\"",
             {"stdout": "True\n"}),
        ],
    },
    {
        "name": "relocatable output links again into the same program",
        "files": FILES,
        "setup": SETUP,
        "vek": "-r -o both.o start.o main.o other.o",
        "checks": [
            ("llvm-readelf -h -r both.o", {"stdout_match": [
                r"Type: +REL \(Relocatable file\)",
                r"R_386_PC32 +\w+ +other",
                r"R_386_32 +\w+ +table",
                r"Relocation section '\.rel\.data'",
            ]}),
            ("%vek -nostdlib -static -o prog both.o && ./prog; echo status=$?",
             {"stdout": f"status={EXIT}\n"}),
        ],
    },
    {
        "name": "relocatable output keeps section symbols for local references",
        "files": FILES,
        "setup": SETUP,
        "vek": "-r -o both.o main.o other.o",
        # other.o's .data follows main.o's: its local `counter` is reached
        # through the .data section symbol with the addend moved along.
        "checks": [
            ("llvm-readelf -r both.o", {"stdout_match": [r"R_386_32 +00000000 +\.data"]}),
            ("%vek -nostdlib -static -o prog start.o both.o && ./prog; echo status=$?",
             {"stdout": f"status={EXIT}\n"}),
        ],
    },
    {
        "name": "emitted relocations carry final addresses",
        "files": FILES,
        "setup": SETUP,
        "vek": "-nostdlib -static -q -o prog start.o main.o other.o",
        "checks": [
            RUN,
            ("llvm-readelf -h -r prog", {"stdout_match": [
                r"Type: +EXEC",
                r"Relocation section '\.rel\.text'",
                r"\n0804[89][0-9a-f]{3} +[0-9a-f]{8} R_386_PC32 +0804[0-9a-f]{4} +other",
            ]}),
        ],
    },
    {
        "name": "strip-all writes no symbol table",
        "files": FILES,
        "setup": SETUP,
        "vek": "-nostdlib -static -s -o prog start.o main.o other.o",
        "checks": [
            RUN,
            ("llvm-readelf -S prog", {"stdout_lacks": [".symtab", ".strtab"]}),
        ],
    },
    {
        "name": "local labels: kept by default, dropped by -X, all locals dropped by -x",
        "files": {"labels.s": LABELS},
        "setup": ["llvm-mc -triple=i386 -filetype=obj -save-temp-labels labels.s -o labels.o",
                  "%vek -nostdlib -static -o keep labels.o",
                  "%vek -nostdlib -static -X -o no-labels labels.o",
                  "%vek -nostdlib -static -x -o no-locals labels.o"],
        "checks": [
            ("llvm-nm keep", {"stdout_has": ["t .Ltemp", "t kept_local", "T _start"]}),
            ("llvm-nm no-labels", {"stdout_has": ["t kept_local", "T _start"],
                                   "stdout_lacks": [".Ltemp"]}),
            ("llvm-nm no-locals", {"stdout_has": ["T _start"],
                                   "stdout_lacks": [".Ltemp", "kept_local"]}),
        ],
    },
    {
        "name": "link-order sections follow the sections they are linked to",
        "files": {"linked.s": LINKED},
        "setup": ["llvm-mc -triple=i386 -filetype=obj linked.s -o linked.o"],
        "vek": "-nostdlib -static -o prog linked.o",
        "checks": [
            ("./prog; echo status=$?", {"stdout": "status=0\n"}),
            # .text.a comes first in .text, so its 2-byte record comes first.
            ("llvm-readelf -x .meta prog", {"stdout_match": [r"0x[0-9a-f]+ aaaabb "]}),
        ],
    },
    {
        "name": "ordered and unordered inputs of one output section are refused",
        "files": {"linked.s": LINKED, "mixed.s": MIXED_B},
        "setup": ["llvm-mc -triple=i386 -filetype=obj linked.s -o linked.o",
                  "llvm-mc -triple=i386 -filetype=obj mixed.s -o mixed.o"],
        "vek": "-nostdlib -static -o prog linked.o mixed.o",
        "exit": 1,
        "stderr_has": ["has both ordered [`.meta' in linked.o] and unordered [`.meta' in mixed.o] "
                       "sections"],
    },
    {
        "name": "relocatable output rebuilds COMDAT groups with their signatures",
        "files": {"inline.cc": INLINE, "caller.cc": CALLER},
        "setup": ["clang++ -m32 -c -O0 -fno-pic inline.cc -o inline.o",
                  "clang++ -m32 -c -O1 -fno-pic caller.cc -o caller.o"],
        "vek": "-r -o partial.o inline.o",
        "checks": [
            ("llvm-readelf -S -g partial.o", {"stdout_match": [
                r"COMDAT group section \[ +\d+\] `\.group' \[_Z5twicei\] contains 1 sections",
                r"\n +\[ +\d+\] +\.text\._Z5twicei\n",
                r"\.text\._Z5twicei +PROGBITS .* AXG ",
            ]}),
            ("%vek -nostdlib -static -o prog caller.o partial.o && ./prog; echo status=$?",
             {"stdout": "status=7\n"}),
        ],
    },
    relc_case("local sum", "+#10:#5", status=21),
    relc_case("global product, unsigned", "*#3:#7", bind="STB_GLOBAL", kind=8, status=21),
    relc_case("section size from its end", "-S9:.text.end:S5:.text", status=12),
    relc_case("signed division", "/0-#2a:0-#2", status=21),
    relc_case("division by zero", "/#8:#0", error="division by zero in complex symbol: /#8:#0"),
    relc_case("remainder by zero", "%#8:#0", error="division by zero in complex symbol"),
    relc_case("length longer than the name", "S10:abc",
              error="malformed length in complex symbol: S10:abc"),
    relc_case("undefined symbol", "+#1:s4:nope",
              error="undefined symbol reference in complex symbol: nope"),
    relc_case("unknown operator", "?#1", error="unknown operator '?' in complex symbol"),
    {
        "name": "retained symbols: only the listed names reach .symtab",
        "files": dict(FILES, **{"keep.txt": "other\ntable\n"}),
        "setup": SETUP,
        "vek": "-nostdlib -static --retain-symbols-file keep.txt -o prog start.o main.o other.o",
        "checks": [
            RUN,
            ("llvm-nm prog", {"stdout_has": ["T other", "D table"],
                              "stdout_lacks": [" main", "_start", "counter", " add"]}),
        ],
    },
    {
        "name": "debugging information stays valid through -r and the final link",
        "files": FILES,
        "setup": ["llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
                  "clang -m32 -c -g -O1 -fno-pic -fno-pie main.c -o main.o",
                  "clang -m32 -c -g -O1 -fno-pic -fno-pie other.c -o other.o"],
        "vek": "-r -o both.o main.o other.o",
        "checks": [
            ("llvm-dwarfdump --verify both.o", {"stdout_has": ["No errors."]}),
            ("%vek -nostdlib -static -o prog start.o both.o && ./prog; echo status=$?",
             {"stdout": f"status={EXIT}\n"}),
            ("llvm-dwarfdump --verify prog", {"stdout_has": ["No errors."]}),
            ("llvm-dwarfdump --debug-info prog", {"stdout_has": ['DW_AT_name\t("other")',
                                                                'DW_AT_name\t("main")']}),
        ],
    },
]
