# Mergeable string and constant sections: the same literals from several
# objects are stored once (strings that end another string not at all), and
# every reference into them -- through a section symbol with an addend, a
# local label, a global symbol, into the middle of a string -- still reads
# the same bytes.  Sections that cannot be merged safely are kept as they are.

START = r"""
.globl _start
_start:
  call main
  movl %eax, %ebx
  movl $1, %eax
  int $0x80
"""

PUT = r"""
void put(const char *s) {
  int n = 0;
  while (s[n]) n++;
  int r;
  __asm__ volatile("int $0x80" : "=a"(r) : "a"(4), "b"(1), "c"(s), "d"(n) : "memory");
}
"""

MAIN = r"""
void put(const char *s);
void other(void);
int main(void) {
  put("shared line\n");
  put(&"Hello, world\n"[7]);
  put("Hello, world\n");
  other();
  return 0;
}
"""

OTHER = r"""
void put(const char *s);
void other(void) { put("shared line\n"); put("world\n"); put("line\n"); }
"""

# A table of pointers in .data: its relocations into the strings are
# translated as well.
TABLE = r"""
void put(const char *s);
const char *names[] = {"alpha\n", "beta\n", "gamma\n"};
int main(void) {
  for (int i = 0; i < 3; i++) {
    put(names[i]);
    put("a\n");
  }
  return 0;
}
"""

CC = "clang -m32 -O2 -c -ffreestanding -fno-pic -fno-pie -fno-asynchronous-unwind-tables"
C_FILES = {"start.s": START, "put.c": PUT, "main.c": MAIN, "other.c": OTHER}
C_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    f"{CC} put.c -o put.o",
    f"{CC} main.c -o main.o",
    f"{CC} other.c -o other.o",
]
LINK = "-m elf_i386 -nostdlib -static -o prog "


def rodata_size(size):
    return r"\.rodata\s+PROGBITS\s+\S+\s+\S+\s+" + size + r"\s"


# Writes six bytes from the middle of a string through a local label plus
# an addend and four through a global symbol that is the tail of that
# string in the merged output; exits with the sum of two equal constants
# of different objects, one reached through the section symbol.
ASM_MAIN = r"""
.globl _start
_start:
  movl $4, %eax
  movl $1, %ebx
  movl $.Lhello+7, %ecx
  movl $6, %edx
  int $0x80
  movl $4, %eax
  movl $tail, %ecx
  movl $4, %edx
  int $0x80
  movl seven, %ebx
  addl .rodata.cst4+4, %ebx
  movl $1, %eax
  int $0x80
.section .rodata.str1.1,"aMS",@progbits,1
.Lhello: .asciz "Hello, world\n"
.section .rodata.cst4,"aM",@progbits,4
.p2align 2
.long 9
.long 7
"""

ASM_OTHER = r"""
.globl tail, seven
.section .rodata.str1.1,"aMS",@progbits,1
.asciz "xyz"
tail: .asciz "rld\n"
.section .rodata.cst4,"aM",@progbits,4
.p2align 2
.long 9
seven: .long 7
"""

ASM_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj main.s -o main.o",
    "llvm-mc -triple=i386 -filetype=obj other.s -o other.o",
]

# A section that is not a whole number of entries, read through its tail,
# and a string section whose last string has no terminator, read in its
# middle: both link and read the bytes they were written with.
ODD = r"""
.globl _start
_start:
  movl $4, %eax
  movl $1, %ebx
  movl $.rodata.str1.1+1, %ecx
  movl $3, %edx
  int $0x80
  movl $4, %eax
  movl $1, %ebx
  movl $.rodata.tail, %ecx
  movl $3, %edx
  int $0x80
  movzwl .rodata.cst4+4, %ebx
  movl $1, %eax
  int $0x80
.section .rodata.str1.1,"aMS",@progbits,1
.ascii "xok\n"
.section .rodata.tail,"aMS",@progbits,1
.asciz "ok\n"
.section .rodata.cst4,"aM",@progbits,4
.long 5
.short 33
"""

BEYOND = r"""
.globl _start
_start:
  movl $1, %eax
  movl $0, %ebx
  int $0x80
.data
.long .rodata.str1.1+40
.long .rodata.str1.1+4
.section .rodata.str1.1,"aMS",@progbits,1
.asciz "abc"
"""

CASES = [
    {
        "name": "literals of several C objects are stored once and print unchanged",
        "files": C_FILES,
        "setup": C_SETUP,
        "vek": LINK + "start.o put.o main.o other.o",
        "checks": [
            ("./prog", {"exit": 0,
                        "stdout": "shared line\nworld\nHello, world\n"
                                  "shared line\nworld\nline\n"}),
            # "shared line\n" and "Hello, world\n" with their terminators;
            # "world\n" and "line\n" are their tails.
            ("llvm-readelf -S prog", {"stdout_match": [rodata_size("00001b")]}),
            ("llvm-readelf -x .rodata prog", {"stdout_lacks": ["line..line", "world..world"]}),
        ],
    },
    {
        "name": "debugging strings are merged and every name still reads right",
        "files": C_FILES,
        "setup": C_SETUP[:1] + [f"{CC} -g {name}.c -o {name}.o" for name in ("put", "main", "other")],
        "vek": LINK + "start.o put.o main.o other.o",
        "checks": [
            ("./prog", {"exit": 0, "stdout_has": ["Hello, world\n"]}),
            ("llvm-dwarfdump --verify prog", {"stdout_has": ["No errors."]}),
            ("llvm-dwarfdump prog", {"stdout_has": ['DW_AT_name\t("main.c")', 'DW_AT_name\t("other")',
                                                    'DW_AT_name\t("put")']}),
            # Three identical compiler notes become one.
            ("sh -c 'llvm-readelf -p .comment prog | grep -c clang'", {"stdout": "1\n"}),
        ],
    },
    {
        "name": "pointers in data follow the strings they point at",
        "files": {"start.s": START, "put.c": PUT, "table.c": TABLE},
        "setup": C_SETUP[:2] + [f"{CC} table.c -o table.o"],
        "vek": LINK + "start.o put.o table.o",
        "checks": [
            ("./prog", {"exit": 0, "stdout": "alpha\na\nbeta\na\ngamma\na\n"}),
            # "alpha\n", "beta\n" and "gamma\n" with their terminators;
            # "a\n" is a tail of "alpha\n" and "gamma\n".
            ("llvm-readelf -S prog", {"stdout_match": [rodata_size("000014")]}),
        ],
    },
    {
        "name": "labels, globals and section symbols follow their merged entries",
        "files": {"main.s": ASM_MAIN, "other.s": ASM_OTHER},
        "setup": ASM_SETUP,
        "vek": LINK + "main.o other.o",
        "checks": [
            ("./prog", {"exit": 14, "stdout": "world\nrld\n"}),
            # 18 string bytes ("xyz" is kept, "rld" is a tail), padding to
            # 20, then the two distinct constants.
            ("llvm-readelf -S prog", {"stdout_match": [rodata_size("00001c")]}),
            # The tail symbol lands 9 bytes into "Hello, world\n"; both
            # constants named 7 are one.
            ("llvm-nm -n prog", {"stdout_match": [r"(\w+) R tail", r"(\w+) R seven"]}),
            ("sh -c 'llvm-nm prog | grep -c \" R \"'", {"stdout": "2\n"}),
        ],
    },
    {
        "name": "merged symbols keep the same relative distance",
        "files": {"main.s": ASM_MAIN, "other.s": ASM_OTHER},
        "setup": ASM_SETUP,
        "vek": LINK + "main.o other.o",
        "checks": [
            ("sh -c 'r=$(llvm-readelf -S prog | awk \"/ .rodata /{print \\$5}\");"
             " t=$(llvm-nm prog | awk \"/ tail$/{print \\$1}\");"
             " echo $((0x$t - 0x$r))'", {"stdout": "9\n"}),
        ],
    },
    {
        "name": "a partial trailing entry keeps its section unmerged; an unterminated string is terminated",
        "files": {"odd.s": ODD},
        "setup": ["llvm-mc -triple=i386 -filetype=obj odd.s -o odd.o"],
        "vek": LINK + "odd.o",
        "stderr": "",
        "checks": [
            ("./prog", {"exit": 33, "stdout": "ok\nok\n"}),
            # "xok\n" with the terminator it lacked ("ok\n" is its tail),
            # then the 6 constant bytes as in the input.
            ("llvm-readelf -S prog", {"stdout_match": [rodata_size("00000b")]}),
            ("llvm-readelf -x .rodata prog", {"stdout_match": [r" 786f6b0a 00050000 002100 "]}),
        ],
    },
    {
        "name": "a reference past the end of a merged section is reported and the link goes on",
        "files": {"beyond.s": BEYOND},
        "setup": ["llvm-mc -triple=i386 -filetype=obj beyond.s -o beyond.o"],
        "vek": LINK + "beyond.o",
        "stderr_has": ["beyond.o: access beyond end of merged section (40)"],
        "stderr_lacks": ["(4)"],
        "checks": [
            ("./prog", {"exit": 0}),
            # Both references point at the end of the merged strings.
            ("sh -c 'llvm-readelf -x .data prog | head -3'", {"stdout_match": [r"0x\w+ (\w{8}) \1"]}),
        ],
    },
]
