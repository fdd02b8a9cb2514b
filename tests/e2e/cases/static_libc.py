# Static executables: what a static link with the C library relies on,
# first in freestanding programs (bounds of the init/fini arrays,
# __ehdr_start, __start_/__stop_ of named sections, the thread-local
# segment), then --warn-shared-textrel.

START = r"""
.globl _start
_start:
  call main
  movl %eax, %ebx
  movl $1, %eax
  int $0x80
"""

# Runs the three arrays the way the C library's start-up does, finds its
# own ELF header and sums a named section through its bounds.
ARRAYS = r"""
typedef void (*fn)(void);
extern fn __preinit_array_start[], __preinit_array_end[];
extern fn __init_array_start[], __init_array_end[];
extern fn __fini_array_start[], __fini_array_end[];
extern const unsigned char __ehdr_start[];
extern const int __start_vekset[], __stop_vekset[];
static int trace;
static void pre(void) { trace = trace * 10 + 1; }
static void ini1(void) { trace = trace * 10 + 2; }
static void ini2(void) { trace = trace * 10 + 3; }
static void fin(void) { trace = trace * 10 + 4; }
__attribute__((section(".preinit_array"), used)) static fn p1 = pre;
__attribute__((section(".init_array"), used)) static fn i1 = ini1;
__attribute__((section(".init_array.00100"), used)) static fn i2 = ini2;
__attribute__((section(".fini_array"), used)) static fn f1 = fin;
__attribute__((section("vekset"), used)) static const int a = 5;
__attribute__((section("vekset"), used)) static const int b = 7;
__thread int tdata_var = 3;
__thread int tbss_var;
int main(void) {
  for (fn *f = __preinit_array_start; f < __preinit_array_end; f++) (*f)();
  for (fn *f = __init_array_start; f < __init_array_end; f++) (*f)();
  for (fn *f = __fini_array_start; f < __fini_array_end; f++) (*f)();
  if (trace != 1324) return 1;
  if (__ehdr_start[0] != 0x7f || __ehdr_start[1] != 'E' || __ehdr_start[2] != 'L' ||
      __ehdr_start[3] != 'F')
    return 2;
  int sum = 0;
  for (const int *p = __start_vekset; p < __stop_vekset; p++) sum += *p;
  return sum == 12 ? 42 : 3;
}
"""

# .tdata (4 bytes, aligned 4), then two .tbss inputs aligned 64 and 8: the
# block is 0x50 bytes aligned 64, and .tbss takes no room in the load
# segment.
TLS = r"""
.globl _start
_start:
  movl $1, %eax
  movl $0, %ebx
  int $0x80
.data
.byte 1
.section .tdata,"awT",@progbits
.p2align 2
.globl td
td: .long 5
.section .tbss,"awT",@nobits
.p2align 6
.globl tb
tb: .zero 4
.section .tbss.small,"awT",@nobits
.p2align 3
tb2: .zero 8
.bss
.p2align 2
.globl bv
bv: .zero 16
"""

# __ehdr_start read from absolute code (its first byte is the exit status).
EHDR = r"""
.globl _start
_start:
  movzbl __ehdr_start, %ebx
  movl $1, %eax
  int $0x80
"""

NO_FILE_HEADER = """PHDRS { text PT_LOAD; }
SECTIONS { . = 0x8048000; .text : { *(.text) } :text }
"""

# A read-only text field that the loader must patch: DT_TEXTREL.
TEXTREL = r"""
.text
.globl get
get:
  movl value, %eax
  ret
.data
.globl value
value: .long 7
"""
PIC = "int value = 7;\nint get(void) { return value; }\n"

TEXTREL_WARNING = "warning: creating a DT_TEXTREL in a shared object."

CASES = [
    {
        "name": "init, preinit and fini arrays, __ehdr_start and section bounds",
        "files": {"start.s": START, "main.c": ARRAYS},
        "setup": ["llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
                  "clang -m32 -c -O1 -ffreestanding -fno-asynchronous-unwind-tables main.c "
                  "-o main.o"],
        "vek": "-m elf_i386 -static -o prog start.o main.o",
        "checks": [
            ("./prog", {"exit": 42}),
            ("llvm-readelf -a prog", {"stderr": ""}),
            # The ELF header is at the start of the first load segment.
            ("llvm-readelf -s prog", {"stdout_match": [
                r"08048000 +0 NOTYPE +LOCAL +DEFAULT +\d+ __ehdr_start"]}),
            ("llvm-readelf -l prog", {"stdout_match": [
                r"LOAD +0x000000 0x08048000 ",
                r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x00004 0x00008 R +0x4"]}),
        ],
    },
    {
        "name": "thread-local block: alignment, size, .tbss outside the load image",
        "files": {"tls.s": TLS},
        "setup": ["llvm-mc -triple=i386 -filetype=obj tls.s -o tls.o"],
        "vek": "-m elf_i386 -static -o prog tls.o",
        "checks": [
            ("./prog", {"exit": 0}),
            ("llvm-readelf -a prog", {"stderr": ""}),
            # The block starts aligned to its largest member: 0x50 bytes,
            # 4 of them initialised.
            ("llvm-readelf -l prog", {"stdout_match": [
                r"TLS +0x0000c0 0x080490c0 0x080490c0 0x00004 0x00050 R +0x40",
                r"LOAD +0x0000c0 0x080490c0 0x080490c0 0x00041 0x00054 RW +0x1000"]}),
            # Offsets within the block; .data starts where .tbss starts.
            ("llvm-readelf -S -s prog", {"stdout_match": [
                r"\.tdata +PROGBITS +080490c0 0000c0 000004 00 WAT +0 +0 64",
                r"\.tbss +NOBITS +08049100 0000c4 000010 00 WAT +0 +0 64",
                r"\.data +PROGBITS +08049100 000100 000001",
                r"00000000 +0 TLS +GLOBAL DEFAULT +\d+ td",
                r"00000040 +0 TLS +GLOBAL DEFAULT +\d+ tb",
                r"00000048 +0 TLS +LOCAL +DEFAULT +\d+ tb2"]}),
        ],
    },
    {
        "name": "__ehdr_start from absolute code",
        "files": {"eh.s": EHDR},
        "setup": ["llvm-mc -triple=i386 -filetype=obj eh.s -o eh.o"],
        "vek": "-m elf_i386 -static -o prog eh.o",
        "checks": [("./prog", {"exit": 0x7f})],
    },
    {
        "name": "__ehdr_start stays undefined when no segment maps the file header",
        "files": {"eh.s": EHDR, "nohdr.t": NO_FILE_HEADER},
        "setup": ["llvm-mc -triple=i386 -filetype=obj eh.s -o eh.o"],
        "vek": "-m elf_i386 -static -T nohdr.t -o prog eh.o",
        "exit": 1,
        "stderr_has": ["undefined reference to `__ehdr_start'"],
        "absent": ["prog"],
    },
    {
        "name": "--warn-shared-textrel warns about a text relocation",
        "files": {"tr.s": TEXTREL},
        "setup": ["llvm-mc -triple=i386 -filetype=obj tr.s -o tr.o"],
        "vek": "-m elf_i386 -shared --warn-shared-textrel -o libtr.so tr.o",
        # An information message: it goes to standard output.
        "stdout_match": [r"^\S*vek: " + TEXTREL_WARNING.replace(".", r"\.") + "\n$"],
        "checks": [("llvm-readelf -d libtr.so", {"stdout_has": ["(TEXTREL)"]})],
    },
    {
        "name": "text relocation without --warn-shared-textrel: silent",
        "files": {"tr.s": TEXTREL},
        "setup": ["llvm-mc -triple=i386 -filetype=obj tr.s -o tr.o"],
        "vek": "-m elf_i386 -shared -o libtr.so tr.o",
        "stdout": "",
        "checks": [("llvm-readelf -d libtr.so", {"stdout_has": ["(TEXTREL)"]})],
    },
    {
        "name": "--warn-shared-textrel on position-independent code: silent",
        "files": {"pic.c": PIC},
        "setup": ["clang -m32 -c -O2 -fPIC pic.c -o pic.o"],
        "vek": "-m elf_i386 -shared --warn-shared-textrel -o libpic.so pic.o",
        "stdout": "",
        "checks": [("llvm-readelf -d libpic.so", {"stdout_lacks": ["TEXTREL"]})],
    },
    {
        "name": "--warn-shared-textrel in an executable: silent",
        "files": {"tr.s": TEXTREL},
        "setup": ["llvm-mc -triple=i386 -filetype=obj tr.s -o tr.o"],
        "vek": "-m elf_i386 -static --warn-shared-textrel -e get -o prog tr.o",
        "stdout": "",
    },
]
