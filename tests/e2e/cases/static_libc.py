# Static executables: programs against libc.a and libstdc++.a, then what
# such a link relies on, in freestanding programs (bounds of the init/fini
# arrays, __ehdr_start, __start_/__stop_ of named sections, the
# thread-local segment); last, --warn-shared-textrel.

STATIC = ("-m elf_i386 -static -o prog %L/crt1.o %L/crti.o %G/crtbeginT.o -L%G -L%L main.o "
          "--start-group -lgcc -lgcc_eh -lc --end-group %G/crtend.o %L/crtn.o")
STATIC_CXX = STATIC.replace("--start-group", "--start-group -lstdc++ -lm")

# The start-up code of the static C library runs the IRELATIVE relocations
# between __rel_iplt_start and __rel_iplt_end (strlen, memcpy, memset and
# strdup are indirect functions inside libc.a), sets up the thread pointer
# from the TLS segment (errno, the thread's own variables) and runs the
# init and fini arrays.
LIBC = r"""
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
static __thread int per_thread = 7;
static void bye(void) { printf("atexit ran\n"); }
static void *worker(void *arg) {
  int id = (int)(long)arg;
  per_thread += id;
  errno = 100 + id;
  char buf[64];
  snprintf(buf, sizeof buf, "thread %d: %d %d", id, per_thread, errno);
  return strdup(buf);
}
int main(void) {
  atexit(bye);
  printf("%f %.3e\n", 3.25, 12345.678);
  char *p = malloc(1000);
  memset(p, 'x', 999);
  p[999] = 0;
  char q[1000];
  memcpy(q, p, 1000);
  printf("len %zu %zu\n", strlen(p), strlen(q));
  free(p);
  if (close(-1) == -1) printf("errno %d\n", errno);
  pthread_t t[4];
  for (long i = 0; i < 4; i++) pthread_create(&t[i], 0, worker, (void *)i);
  for (int i = 0; i < 4; i++) {
    void *r;
    pthread_join(t[i], &r);
    puts((char *)r);
    free(r);
  }
  printf("main %d\n", per_thread);
  return 0;
}
"""
LIBC_OUT = ("3.250000 1.235e+04\nlen 999 999\nerrno 9\nthread 0: 7 100\nthread 1: 8 101\n"
            "thread 2: 9 102\nthread 3: 10 103\nmain 7\natexit ran\n")

# Over-aligned thread-local variables: the block keeps their alignment in
# the main thread and in a new one (the offsets from the thread pointer
# come from the aligned block size).
TLS_ALIGN = r"""
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
__thread char small = 'a';
__thread int big __attribute__((aligned(64))) = 77;
__thread char zero_aligned[3] __attribute__((aligned(128)));
__thread int zero_int;
static void *w(void *arg) {
  int bad = ((uintptr_t)&big % 64) != 0 || ((uintptr_t)zero_aligned % 128) != 0;
  big += (int)(long)arg;
  zero_int += 2;
  printf("%d %d %c %d %d\n", bad, big, small, zero_aligned[0], zero_int);
  return 0;
}
int main(void) {
  w((void *)0);
  pthread_t t;
  pthread_create(&t, 0, w, (void *)5);
  pthread_join(t, 0);
  return 0;
}
"""

HELLO = '#include <stdio.h>\nint main(void) { printf("hello %d\\n", 42); return 7; }\n'

CXX = r"""
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>
static int check(int x) {
  if (x > 2) throw std::runtime_error("too big: " + std::to_string(x));
  return x;
}
int main() {
  std::vector<std::string> v{"alpha", "beta", "gamma"};
  std::string all;
  for (auto &s : v) all += s + ",";
  std::cout << all << " " << v.size() << std::endl;
  int caught = 0;
  for (int i = 0; i < 5; i++) {
    try {
      check(i);
    } catch (const std::exception &e) {
      caught++;
      std::cout << e.what() << "\n";
    }
  }
  return caught;
}
"""
CXX_OUT = "alpha,beta,gamma, 3\ntoo big: 3\ntoo big: 4\n"

# The inspector reads every table without complaint.
READELF_QUIET = ("llvm-readelf -a prog 2>&1 >/dev/null; echo done", {"stdout": "done\n"})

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
extern int _DYNAMIC[] __attribute__((weak));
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
  if (sum != 12) return 3;
  // No dynamic section in a static program.
  return _DYNAMIC == 0 ? 42 : 4;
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

# A default-visibility reference from position-independent code: the
# symbol still belongs to this module and never reaches .dynsym.
EHDR_PIE = r"""
#include <stdio.h>
extern const unsigned char __ehdr_start[];
int main(void) {
  printf("%c%c%c %d\n", __ehdr_start[1], __ehdr_start[2], __ehdr_start[3], __ehdr_start[4]);
  return 0;
}
"""
PIE = ("-m elf_i386 -pie -dynamic-linker /lib/ld-linux.so.2 -o prog %L/Scrt1.o %L/crti.o "
       "%G/crtbeginS.o -L%G -L%L main.o -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc "
       "%G/crtendS.o %L/crtn.o")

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
        "name": "static hello world against libc.a",
        "files": {"main.c": HELLO},
        "setup": ["clang -m32 -c -O2 main.c -o main.o"],
        "vek": STATIC,
        "stderr": "",
        "checks": [
            ("./prog", {"exit": 7, "stdout": "hello 42\n"}),
            ("llvm-readelf -h -l prog", {
                "stdout_has": ["EXEC (Executable file)"],
                "stdout_match": [r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x0000c 0x00030 R +0x4",
                                 r"NOTE +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ "
                                 r"0x[0-9a-f]+ R +0x4"],
                "stdout_lacks": ["INTERP", "DYNAMIC"]}),
            # libc.a's indirect functions are resolved at start-up.
            ("llvm-readelf -r prog", {"stdout_has": ["R_386_IRELATIVE"]}),
            READELF_QUIET,
        ],
    },
    {
        "name": "static C library: printf %f, malloc, IFUNC string functions, errno, threads, atexit",
        "files": {"main.c": LIBC},
        "setup": ["clang -m32 -c -O2 main.c -o main.o"],
        "vek": STATIC,
        "stderr": "",
        "checks": [
            ("./prog", {"exit": 0, "stdout": LIBC_OUT}),
            # Absolute code against the same library.
            ("clang -m32 -c -O2 -fno-pic -fno-pie main.c -o main.o && %vek " + STATIC +
             " && ./prog", {"exit": 0, "stdout": LIBC_OUT}),
            READELF_QUIET,
        ],
    },
    {
        "name": "over-aligned thread-local variables in a static program",
        "files": {"main.c": TLS_ALIGN},
        "setup": ["clang -m32 -c -O2 main.c -o main.o"],
        "vek": STATIC,
        "checks": [
            ("./prog", {"exit": 0, "stdout": "0 77 a 0 2\n0 82 a 0 2\n"}),
            ("llvm-readelf -l prog", {"stdout_match": [
                r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+80 0x[0-9a-f]+80 0x00054 0x000b0 R +0x80"]}),
        ],
    },
    {
        "name": "static C++ program against libstdc++.a: iostream, string, vector, exceptions",
        "files": {"main.cc": CXX},
        "setup": ["clang++ -m32 -c -O2 main.cc -o main.o"],
        "vek": STATIC_CXX,
        "stderr": "",
        "checks": [
            ("./prog", {"exit": 2, "stdout": CXX_OUT}),
            ("llvm-readelf -l prog", {"stdout_match": [r"TLS +0x"],
                                      "stdout_lacks": ["INTERP", "DYNAMIC"]}),
            READELF_QUIET,
            # The libraries' exception tables (named the GCC way) are
            # gathered into one output section instead of one orphan each.
            ("llvm-readelf -S prog", {"stdout_match": [r"\] \.pcx_except_table +PROGBITS"],
                                      "stdout_lacks": [".gcc_except_table"]}),
            # With the search table the unwinder finds frames through
            # PT_GNU_EH_FRAME as well.
            ("%vek --eh-frame-hdr " + STATIC_CXX + " && ./prog", {"exit": 2, "stdout": CXX_OUT}),
            ("llvm-readelf -l prog", {"stdout_match": [r"GNU_EH_FRAME +0x"]}),
        ],
    },
    {
        "name": "static programs with --gc-sections: IFUNCs used only by removed sections go",
        "files": {"main.c": LIBC, "main.cc": CXX},
        "setup": ["clang++ -m32 -c -O2 main.cc -o main.o"],
        "vek": "--gc-sections " + STATIC_CXX,
        "stderr": "",
        "checks": [
            ("./prog", {"exit": 2, "stdout": CXX_OUT}),
            READELF_QUIET,
            ("clang -m32 -c -O2 main.c -o main.o && %vek --gc-sections " + STATIC + " && ./prog",
             {"exit": 0, "stdout": LIBC_OUT}),
        ],
    },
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
        # (The layout without the relro padding.)
        "vek": "-m elf_i386 -static -z norelro -z noseparate-code -o prog tls.o",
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
        "name": "__ehdr_start in a position-independent executable stays out of .dynsym",
        "files": {"main.c": EHDR_PIE},
        "setup": ["clang -m32 -c -O2 -fPIC main.c -o main.o"],
        "vek": PIE,
        "checks": [
            ("./prog", {"exit": 0, "stdout": "ELF 1\n"}),
            ("llvm-readelf --dyn-syms prog", {"stdout_lacks": ["__ehdr_start"]}),
            ("llvm-readelf -s prog", {"stdout_match": [
                r"00000000 +0 NOTYPE +LOCAL +DEFAULT +\d+ __ehdr_start"]}),
            READELF_QUIET,
        ],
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

# libc.a marks dangerous functions with warning sections spelled the GNU
# way; using one warns at the reference and the section takes no room.
GETS = r"""
#include <stdio.h>
char *gets(char *);
int main(int argc, char **argv) {
  char buffer[8];
  (void)argv;
  if (argc > 5) gets(buffer);
  puts("ok");
  return 0;
}
"""

CASES.append({
    "name": "a static program using gets gets the C library's warning",
    "files": {"main.c": GETS},
    "setup": ["clang -m32 -c -O2 -w main.c -o main.o"],
    "vek": STATIC,
    "stderr_match": [r"\Amain\.o: In function `main':\n"
                     r"main\.c:\(\.text\+0x[0-9a-f]+\): warning: the `gets' function is dangerous "
                     r"and should not be used\.\n\Z"],
    "checks": [
        ("./prog", {"exit": 0, "stdout": "ok\n"}),
        ("llvm-readelf -S prog", {"stdout_lacks": ["warning"]}),
    ],
})
