# Thread-local storage: __thread variables of executables, position-
# independent executables and shared libraries used from several threads
# under every access model; the exact code rewrites of executables; TLS
# descriptors; the TLS segment and the loader's TLS relocations; sequences
# that cannot be rewritten.

EXE = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog %L/crt1.o "
       "%L/crti.o %G/crtbegin.o -L%G -L%L main.o {extra} -lpthread -lgcc --as-needed -lgcc_s "
       "--no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o -rpath .")
PIE = ("-m elf_i386 -pie --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
       "%L/Scrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L main.o {extra} -lpthread -lc "
       "%G/crtendS.o %L/crtn.o -rpath .")
LIB = ("%vek -m elf_i386 -shared -soname {name} -o {name} %L/crti.o %G/crtbeginS.o {objs} "
       "-L%G -L%L -lc %G/crtendS.o %L/crtn.o")

# The library's variables: a global, a hidden one and an array with an
# initial value in .tdata.
LIBRARY = r"""
__thread int lib_counter = 7;
static __thread int lib_hidden = 11;
__thread char lib_name[16] = "lib";
int lib_bump(int by) { lib_counter += by; lib_hidden += by; return lib_counter * 100 + lib_hidden; }
int *lib_addr(void) { return &lib_counter; }
"""

# Each thread must see its own copies, starting from the initial values;
# the library's variable is reached with general dynamic whatever the
# model of the program (a program cannot reach it with local models).
PROGRAM = r"""
#include <pthread.h>
#include <stdio.h>
#include <string.h>
__thread int counter = 5;
__thread int zero;
static __thread int local_init = 42;
extern __thread int lib_counter __attribute__((tls_model("global-dynamic")));
extern __thread char lib_name[16] __attribute__((tls_model("global-dynamic")));
int lib_bump(int);
int *lib_addr(void);
static void *work(void *arg) {
  int id = (int)(long)arg;
  int ok = counter == 5 && zero == 0 && local_init == 42 && lib_counter == 7 &&
           strcmp(lib_name, "lib") == 0;
  counter += id; zero += 2 * id; local_init += id; lib_name[0] = 'a' + id;
  int b = lib_bump(id);
  ok = ok && counter == 5 + id && zero == 2 * id && local_init == 42 + id &&
       lib_counter == 7 + id && b == (7 + id) * 100 + 11 + id && lib_addr() == &lib_counter &&
       lib_name[0] == 'a' + id;
  return (void *)(long)ok;
}
int main(void) {
  pthread_t t[4];
  for (long i = 0; i < 4; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
  int all = 1;
  for (int i = 0; i < 4; i++) { void *r; pthread_join(t[i], &r); all = all && r; }
  all = all && counter == 5 && zero == 0 && local_init == 42 && lib_counter == 7 &&
        strcmp(lib_name, "lib") == 0;
  puts(all ? "threads ok" : "threads bad");
  return !all;
}
"""

NO_WARNINGS = ("llvm-readelf -a prog libx.so 2>&1 >/dev/null; echo done", {"stdout": "done\n"})


def runs(stdout, program="./prog"):
    """Checks that `program` prints `stdout` and exits with 0, with symbols
    bound lazily and with all of them bound at start-up."""
    return [(program, {"exit": 0, "stdout": stdout}),
            ("env LD_BIND_NOW=1 " + program, {"exit": 0, "stdout": stdout})]


def model_case(model, program_flags, link, lib_model):
    return dict(
        name=f"threads-{model}-{program_flags.strip('-')}-{'pie' if link is PIE else 'exe'}",
        files={"lib.c": LIBRARY, "main.c": PROGRAM},
        setup=[f"clang -m32 -c -O2 -fPIC -ftls-model={lib_model} lib.c -o lib.o",
               f"clang -m32 -c -O2 {program_flags} -ftls-model={model} main.c -o main.o",
               LIB.format(name="libx.so", objs="lib.o")],
        vek=link.format(extra="libx.so"),
        stderr="",
        checks=[
            *runs("threads ok\n"),
            # One TLS segment: .tdata (8 bytes) then .tbss (4).
            ("llvm-readelf -l prog",
             {"stdout_match": [r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x00008 0x0000c R +0x4"]}),
            # The program's own variables never need the loader; the
            # library's one is reached through initial exec.
            ("llvm-readelf -r prog | grep TLS",
             {"stdout_match": [r"R_386_TLS_TPOFF(32)? +00000000 +lib_counter"],
              "stdout_lacks": ["DTPMOD", "DTPOFF", " counter", "local_init"]}),
            NO_WARNINGS,
        ],
    )


MODEL_CASES = [
    model_case(model, flags, link, lib_model)
    for model, lib_model in [("global-dynamic", "global-dynamic"),
                             ("local-dynamic", "local-dynamic"),
                             ("initial-exec", "initial-exec"),
                             ("local-exec", "initial-exec")]
    # (-fPIE code comes with the models already relaxed: -fPIC code shows
    # the rewrites in position-independent executables.)
    for flags, link in [("-fPIC", EXE), ("-fno-pic", EXE), ("-fPIC", PIE), ("-fPIE", PIE)]
]

STATIC = ("-m elf_i386 -static -o prog %L/crt1.o %L/crti.o %G/crtbeginT.o -L%G -L%L main.o "
          "--start-group -lgcc -lgcc_eh -lc --end-group %G/crtend.o %L/crtn.o")

# A static program: every access becomes local exec (the C library's own
# ones too), errno included.
STATIC_PROGRAM = r"""
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
__thread int counter = 5;
static __thread int local_init = 42;
__thread int zero;
static void *work(void *arg) {
  int id = (int)(long)arg;
  int ok = counter == 5 && local_init == 42 && zero == 0;
  counter += id; local_init += id; zero = id; errno = id;
  return (void *)(long)(ok && counter == 5 + id && local_init == 42 + id && errno == id);
}
int main(void) {
  pthread_t t[3];
  int all = 1;
  for (long i = 0; i < 3; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
  for (int i = 0; i < 3; i++) { void *r; pthread_join(t[i], &r); all = all && r; }
  printf("%s\n", all && counter == 5 && zero == 0 ? "static ok" : "static bad");
  return !all;
}
"""

STATIC_CASES = [
    dict(
        name=f"static-threads-{model}",
        files={"main.c": STATIC_PROGRAM},
        setup=[f"clang -m32 -c -O2 -fPIC -ftls-model={model} main.c -o main.o"],
        vek=STATIC,
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "static ok\n"}),
            ("llvm-readelf -l -r prog",
             {"stdout_match": [r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ R"],
              "stdout_lacks": ["R_386_TLS"]}),
            ("llvm-readelf -a prog 2>&1 >/dev/null; echo done", {"stdout": "done\n"}),
        ],
    )
    for model in ["global-dynamic", "local-dynamic", "initial-exec", "local-exec"]
]

# Every rewrite of an executable, at known thread-pointer offsets: the
# block holds gd, gd2, ld, ie, le (4 bytes each, 20 in all), so tpoff is
# 20, 16, 12, 8 and 4.
REWRITES = r"""
  .text
  .globl _start, ___tls_get_addr
_start:
  leal gd@tlsgd(,%ebx,1), %eax
  call ___tls_get_addr@PLT
  leal gd2@tlsgd(%ebx), %eax
  call ___tls_get_addr@PLT
  nop
  leal ld@tlsldm(%ebx), %eax
  call ___tls_get_addr@PLT
  movl ld@dtpoff(%eax), %edx
  movl ie@indntpoff, %eax
  movl ie@indntpoff, %ecx
  addl ie@indntpoff, %ecx
  movl ie@gotntpoff(%ebx), %ecx
  subl ie@gottpoff(%ebx), %ecx
  addl ie@gotntpoff(%ebx), %ecx
  leal gd@tlsdesc(%ebx), %eax
  call *gd@tlscall(%eax)
  movl %gs:le@ntpoff, %eax
  movl $le@tpoff, %eax
___tls_get_addr:
  ret
  .section .tbss,"awT",@nobits
  .globl gd, ie
gd: .zero 4
gd2: .zero 4
ld: .zero 4
ie: .zero 4
le: .zero 4
"""

REWRITTEN = [
    # general dynamic, both forms, to local exec
    r"65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*81 e8 14 00 00 00\s+subl\s+\$20, %eax\n"
    r".*65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*81 e8 10 00 00 00\s+subl\s+\$16, %eax\n",
    # local dynamic to local exec; the offset in code becomes -tpoff
    r"65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*90\s+nop\n.*8d 74 26 00\s+leal\s+\(%esi,%eiz\), %esi\n"
    r".*8b 90 f4 ff ff ff\s+movl\s+-12\(%eax\), %edx\n",
    # initial exec (absolute GOT address) to local exec: mov, mov, add
    r"b8 f8 ff ff ff\s+movl\s+\$4294967288, %eax.*\n.*c7 c1 f8 ff ff ff\s+movl.*\n"
    r".*81 c1 f8 ff ff ff\s+addl.*\n",
    # initial exec through the GOT base: mov, sub (positive offset), add
    r"c7 c1 f8 ff ff ff\s+movl.*\n.*81 e9 08 00 00 00\s+subl\s+\$8, %ecx\n.*81 c1 f8 ff ff ff\s+addl",
    # descriptor to local exec
    r"8d 05 ec ff ff ff\s+leal\s+-20, %eax\n.*66 90\s+nop\n",
    # local exec itself
    r"65 a1 fc ff ff ff\s+movl\s+%gs:4294967292, %eax\n.*b8 04 00 00 00\s+movl\s+\$4, %eax\n",
]

# Descriptor accessors in assembly (the compiler here does not emit
# descriptors): desc_NAME returns the address of this thread's NAME.
GETTER = r"""
.macro getter name, var
  .text
  .globl \name
  .type \name,@function
\name:
  pushl %ebx
  call 1f
1: popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
  leal \var@tlsdesc(%ebx), %eax
  call *\var@tlscall(%eax)
  addl %gs:0, %eax
  popl %ebx
  ret
.endm
"""

DESC_LIB = GETTER + r"""
  getter desc_global, dglobal
  getter desc_local, dlocal
  .section .tdata,"awT",@progbits
  .globl dglobal
  .type dglobal,@object
  .size dglobal,4
dglobal: .long 21
  .type dlocal,@object
  .size dlocal,4
dlocal: .long 34
"""

DESC_EXE = GETTER + r"""
  getter exe_global, eglobal
  getter exe_local, elocal
  getter exe_lib, dglobal
  .section .tdata,"awT",@progbits
  .globl eglobal
  .type eglobal,@object
  .size eglobal,4
eglobal: .long 55
  .type elocal,@object
  .size elocal,4
elocal: .long 89
"""

DESC_HELP = r"""
#include <stdio.h>
void say(const char *s) { puts(s); }
int twice(int x) { return 2 * x; }
"""

DESC_MAIN = r"""
#include <pthread.h>
int *desc_global(void), *desc_local(void), *exe_global(void), *exe_local(void), *exe_lib(void);
void say(const char *);
static void *work(void *arg) {
  int id = (int)(long)arg;
  int ok = *desc_global() == 21 && *desc_local() == 34 && *exe_global() == 55 &&
           *exe_local() == 89 && *exe_lib() == 21;
  *desc_global() += id; *desc_local() += id; *exe_global() += id; *exe_local() += id;
  ok = ok && *desc_global() == 21 + id && *desc_local() == 34 + id &&
       *exe_global() == 55 + id && *exe_local() == 89 + id && exe_lib() == desc_global();
  return (void *)(long)ok;
}
int main(void) {
  pthread_t t[4];
  int all = 1;
  for (long i = 0; i < 4; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
  for (int i = 0; i < 4; i++) { void *r; pthread_join(t[i], &r); all = all && r; }
  all = all && *desc_global() == 21 && *exe_local() == 89;
  say(all ? "descriptors ok" : "descriptors bad");
  return !all;
}
"""

# The module base stands for the start of the module's block: descriptor
# lookups of it plus local-dynamic offsets reach the variables.
MODULE_BASE = r"""
  .text
  .globl mb_get
  .type mb_get,@function
mb_get:
  pushl %ebx
  call 1f
1: popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
  leal _TLS_MODULE_BASE_@tlsdesc(%ebx), %eax
  call *_TLS_MODULE_BASE_@tlscall(%eax)
  cmpl $0, 8(%esp)
  jne 2f
  leal tx@dtpoff(%eax), %eax
  jmp 3f
2: leal ty@dtpoff(%eax), %eax
3: addl %gs:0, %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .type tx,@object
tx: .long 0x1234
  .type ty,@object
ty: .long 0x5678
"""

MODULE_BASE_MAIN = r"""
#include <stdio.h>
int *mb_get(int);
__thread int other = 3;
int main(void) { printf("%x %x %d\n", *mb_get(0), *mb_get(1), other); return 0; }
"""

# One variable reached through both initial-exec forms (a positive offset
# through R_386_TLS_GOTIE and R_386_TLS_IE, a negated one through
# R_386_TLS_IE_32): two GOT words; R_386_TLS_IE's field is the GOT word's
# absolute address.
BOTH_FORMS = r""".macro entry name
  .text
  .globl \name
  .type \name,@function
\name:
  pushl %ebx
  call 1f
1: popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
.endm
  entry get_pos
  movl bx@gotntpoff(%ebx), %eax
  addl %gs:0, %eax
  popl %ebx
  ret
  entry get_neg
  movl %gs:0, %eax
  subl bx@gottpoff(%ebx), %eax
  popl %ebx
  ret
  entry get_abs
  movl bx@indntpoff, %eax
  addl %gs:0, %eax
  popl %ebx
  ret
  .section .tdata,"awT",@progbits
  .globl bx
  .type bx,@object
  .size bx,4
  .long 0
bx: .long 77
"""

BOTH_MAIN = r"""#include <pthread.h>
#include <stdio.h>
extern __thread int bx;
int *get_pos(void), *get_neg(void), *get_abs(void);
static void *work(void *arg) {
  int ok = *get_pos() == 77 && get_pos() == &bx && get_neg() == &bx && get_abs() == &bx;
  bx += (int)(long)arg;
  return (void *)(long)(ok && *get_neg() == 77 + (int)(long)arg);
}
int main(void) {
  pthread_t t[3]; int all = 1;
  for (long i = 0; i < 3; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
  for (int i = 0; i < 3; i++) { void *r; pthread_join(t[i], &r); all = all && r; }
  puts(all && bx == 77 ? "both ok" : "both bad");
  return 0;
}
"""

# A symbol reached both as a thread-local and as a plain variable.
MIXED = r"""
  .text
  movl x@GOT(%ebx), %eax
  movl x@gotntpoff(%ebx), %eax
"""

# Garbage collection removes drop_me and the pointers: their GOT pairs,
# GOT entries, PLT entry (___tls_get_addr) and dynamic relocations go too.
GC_PROGRAM = r"""
extern int ext_var, other_var;
__thread int tv = 3;
extern __thread int etv;
int *keep(void) { return &other_var; }
int drop_me(void) { return ext_var + tv + etv; }
static int local_data = 1;
int *drop_ptr = &local_data;
int *drop_ptr2 = &ext_var;
int main(void) { return *keep(); }
"""
GC_LIBRARY = "int ext_var = 1, other_var = 2;\n__thread int etv = 4;\n"

# Absolute initial-exec code in a position-independent executable: the
# field naming the GOT word of the library's variable needs a relative
# relocation (a text relocation); the access to the program's own
# variable becomes local exec and needs none.
PIE_ABSOLUTE_IE = r"""  .text
  .globl get_ie
  .type get_ie,@function
get_ie:
  movl lib_counter@indntpoff, %eax
  addl %gs:0, %eax
  ret
  .globl get_own
  .type get_own,@function
get_own:
  movl own@indntpoff, %eax
  addl %gs:0, %eax
  ret
  .section .tdata,"awT",@progbits
  .globl own
own: .long 99
"""

PIE_ABSOLUTE_IE_MAIN = r"""#include <stdio.h>
extern __thread int lib_counter;
int *get_ie(void), *get_own(void);
int main(void) { printf("%d %d %d\n", *get_ie(), get_ie() == &lib_counter, *get_own()); return 0; }
"""

# C++ thread_local objects with constructors and destructors, and
# exceptions (the runtime keeps its own per-thread state), against the
# shared and the static C++ library.
CXX_THREAD_LOCAL = r"""#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include <stdexcept>
struct Counter { std::string name = "init"; int n = 1; ~Counter() {} };
thread_local Counter c;
thread_local std::vector<int> v{1, 2, 3};
int work(int id) {
  c.n += id; v.push_back(id);
  try { if (id == 2) throw std::runtime_error("boom"); } catch (const std::exception &e) { c.name = e.what(); }
  return c.n * 100 + (int)v.size();
}
int main() {
  std::vector<std::thread> ts; int results[4] = {};
  for (int i = 0; i < 4; i++) ts.emplace_back([i, &results] { results[i] = work(i); });
  for (auto &t : ts) t.join();
  for (int r : results) std::cout << r << " ";
  std::cout << c.name << " " << c.n << " " << v.size() << std::endl;
}
"""
CXX_EXE = EXE.replace("-lpthread", "-lstdc++ -lm -lpthread") + " -rpath-link %L"
CXX_STATIC = STATIC.replace("--start-group", "--start-group -lstdc++ -lm")

ASM = "llvm-mc -triple=i386 -filetype=obj "

# General-dynamic sequences that cannot be rewritten: the call goes to
# another function; the base-register form lacks its trailing nop.
BAD_CALL = r"""
  .text
  .globl _start, ___tls_get_addr, other
_start:
  leal x@tlsgd(,%ebx,1), %eax
  call other@PLT
  ret
other:
___tls_get_addr:
  ret
  .section .tbss,"awT",@nobits
  .globl x
x: .zero 4
"""
NO_NOP = r"""
  .text
  .globl _start, ___tls_get_addr
_start:
  leal x@tlsgd(%ebx), %eax
  call ___tls_get_addr@PLT
  ret
___tls_get_addr:
  ret
  .section .tbss,"awT",@nobits
x: .zero 4
"""
# A GOT load with an index register is no initial-exec form that can
# become an immediate.
INDEXED_IE = r"""
  .text
  .globl _start
_start:
  movl x@gotntpoff(%ebx,%ecx), %eax
  ret
  .section .tbss,"awT",@nobits
  .globl x
x: .zero 4
"""

# The offsets of the descriptor pairs from the start of .got.plt.
DESC_PAIR_OFFSETS = (
    "import re, sys; t = sys.stdin.read(); "
    "g = int(re.search(r' [.]got[.]plt +PROGBITS +([0-9a-f]+)', t).group(1), 16); "
    "print(sorted('%x' % (int(m, 16) - g) for m in "
    "re.findall(r'^([0-9a-f]{8}) +[0-9a-f]+ +R_386_TLS_DESC', t, re.M)))")

# Relocations placed where no sequence fits: at the start or the end of the
# section, without the call that must follow. An executable refuses them
# with the transition message (and reads nothing outside the section); a
# library keeps them.
CLIPPED = [
    ("gd-at-the-section-start", ".globl x\n.reloc 0, R_386_TLS_GD, x\n.long 0\n.long 0\n",
     "R_386_TLS_GD to R_386_TLS_IE_32", "0x0"),
    ("gd-without-a-call", "nop\nnop\nnop\n.reloc 3, R_386_TLS_GD, x\n.long 0\n",
     "R_386_TLS_GD to R_386_TLS_LE_32", "0x3"),
    ("ldm-at-the-section-end", "nop\nnop\n.reloc 2, R_386_TLS_LDM, x\n.long 0\n"
     ".reloc 6, R_386_PLT32, ___tls_get_addr\n.long 0\n",
     "R_386_TLS_LDM to R_386_TLS_LE_32", "0x2"),
    ("ie-at-the-section-start", ".reloc 0, R_386_TLS_IE, x\n.long 0\n",
     "R_386_TLS_IE to R_386_TLS_LE_32", "0x0"),
    ("gotdesc-at-the-section-start", ".reloc 0, R_386_TLS_GOTDESC, x\n.long 0\n",
     "R_386_TLS_GOTDESC to R_386_TLS_LE_32", "0x0"),
    ("desc-call-in-the-last-byte", "nop\n.reloc 1, R_386_TLS_DESC_CALL, x\nnop\n",
     "R_386_TLS_DESC_CALL to R_386_TLS_LE_32", "0x1"),
]


def clipped_case(name, code, transition, offset):
    source = ".text\n.globl _start\n_start:\n" + code + \
        '.section .tbss,"awT",@nobits\nx: .zero 4\n'
    return dict(
        name="clipped-" + name,
        files={"a.s": source},
        setup=[ASM + "a.s -o a.o", "%vek -shared -o a.so a.o"],
        vek="-o out a.o",
        exit=1,
        stderr_has=[f"a.o: TLS transition from {transition} against `x' at {offset} in section "
                    "`.text' failed\n"],
        absent=["out"],
        checks=[("llvm-readelf -r a.so", {"stdout_match": [r"R_386_TLS_(DTPMOD32|TPOFF|DESC)"]})],
    )


# How many R_386_RELATIVE records point into .text.
RELATIVE_IN_TEXT = (
    "import re, sys; t = sys.stdin.read(); "
    "m = re.search(r' [.]text +PROGBITS +([0-9a-f]+) [0-9a-f]+ ([0-9a-f]+)', t); "
    "start, size = int(m.group(1), 16), int(m.group(2), 16); "
    "print(sum(start <= int(a, 16) < start + size for a in "
    "re.findall(r'^([0-9a-f]{8}) +[0-9a-f]+ +R_386_RELATIVE', t, re.M)))")

CXX_CASES = [
    dict(
        name=f"cxx-thread-local-{kind}",
        files={"main.cc": CXX_THREAD_LOCAL},
        setup=[f"clang++ -m32 -c -O2 {flags} main.cc -o main.o"],
        vek=link.format(extra=""),
        stderr="",
        checks=[("./prog", {"exit": 0, "stdout": "104 204 304 404 init 1 3\n"})],
    )
    for kind, flags, link in [("shared-pic", "-fPIC", CXX_EXE),
                              ("shared-absolute", "-fno-pic", CXX_EXE),
                              ("static", "-fno-pic", CXX_STATIC)]
]

LIB_TLS_TYPES = ("llvm-readelf -r {} | awk '$3 ~ /TLS/ {{print $3, $5}}' | sort")

CASES = MODEL_CASES + STATIC_CASES + CXX_CASES + [clipped_case(*row) for row in CLIPPED] + [
    dict(
        name="executable-rewrites-are-byte-exact",
        files={"a.s": REWRITES},
        setup=[ASM + "a.s -o a.o"],
        vek="-o out a.o",
        stderr="",
        checks=[
            ("llvm-objdump -d out", {"stdout_match": REWRITTEN}),
            # No GOT entry is left for any of them.
            ("llvm-readelf -S out", {"stdout_lacks": [".got", ".rel"]}),
            ("llvm-readelf -l out",
             {"stdout_match": [r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x00000 0x00014 R +0x1"]}),
        ],
    ),
    dict(
        # General dynamic against a library's variable becomes initial
        # exec: the thread pointer minus the GOT word that the loader fills
        # (R_386_TLS_TPOFF32).
        name="general-dynamic-to-initial-exec",
        files={"lib.c": LIBRARY,
               "main.c": "extern __thread int lib_counter;\n"
                         "int main(void) { return lib_counter; }\n"},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
               "clang -m32 -c -O2 -fPIC -ftls-model=global-dynamic main.c -o main.o",
               LIB.format(name="libx.so", objs="lib.o")],
        vek=EXE.format(extra="libx.so"),
        stderr="",
        checks=[
            ("./prog", {"exit": 7}),
            ("llvm-objdump -d prog",
             {"stdout_match": [r"65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*2b 83 [0-9a-f ]{11}\s+subl"]}),
            ("llvm-readelf -r prog", {"stdout_match": [r"R_386_TLS_TPOFF32 +00000000 +lib_counter"]}),
        ],
    ),
    dict(
        # A library keeps its sequences: module pairs for general dynamic,
        # one module pair for local dynamic, offsets for initial exec
        # (static TLS); the same relocations as the peer linker.
        name="library-tls-relocations",
        files={"lib.c": LIBRARY},
        setup=["clang -m32 -c -O2 -fPIC -ftls-model=global-dynamic lib.c -o gd.o",
               "clang -m32 -c -O2 -fPIC -ftls-model=local-dynamic lib.c -o ldm.o",
               "clang -m32 -c -O2 -fPIC -ftls-model=initial-exec lib.c -o ie.o",
               LIB.format(name="libgd.so", objs="gd.o"), LIB.format(name="libldm.so", objs="ldm.o"),
               LIB.format(name="libie.so", objs="ie.o"),
               LIB.replace("%vek", "ld.lld").format(name="peer-gd.so", objs="gd.o"),
               LIB.replace("%vek", "ld.lld").format(name="peer-ldm.so", objs="ldm.o"),
               LIB.replace("%vek", "ld.lld").format(name="peer-ie.so", objs="ie.o")],
        checks=[
            (LIB_TLS_TYPES.format("libgd.so"),
             {"stdout": "R_386_TLS_DTPMOD32 \nR_386_TLS_DTPMOD32 lib_counter\n"
                        "R_386_TLS_DTPOFF32 lib_counter\n"}),
            (LIB_TLS_TYPES.format("libldm.so"), {"stdout": "R_386_TLS_DTPMOD32 \n"}),
            ("for m in gd ldm ie; do test -e lib$m.so -a -e peer-$m.so || exit 1; " + LIB_TLS_TYPES.format("lib$m.so") + " > v; "
             + LIB_TLS_TYPES.format("peer-$m.so") + " > p; cmp v p || exit 1; done",
             {"exit": 0}),
            ("llvm-readelf -d libie.so", {"stdout_match": [r"\(FLAGS\) +STATIC_TLS"]}),
            ("llvm-readelf -d libgd.so", {"stdout_lacks": ["STATIC_TLS"]}),
            ("llvm-readelf -l libgd.so",
             {"stdout_match": [r"TLS +0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x00018 0x00018 R +0x4"]}),
            ("llvm-readelf -a libgd.so libldm.so libie.so 2>&1 >/dev/null; echo done",
             {"stdout": "done\n"}),
        ],
    ),
    dict(
        # Local exec in a library: the loader writes the offsets into the
        # code (text relocations) of a library loaded with the program.
        name="local-exec-library",
        files={"lib.c": LIBRARY, "main.c": PROGRAM},
        setup=["clang -m32 -c -O2 -fPIC -ftls-model=local-exec lib.c -o lib.o",
               "clang -m32 -c -O2 -fno-pic main.c -o main.o",
               LIB.format(name="libx.so", objs="lib.o")],
        vek=EXE.format(extra="libx.so"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "threads ok\n"}),
            ("llvm-readelf -d -r libx.so",
             {"stdout_match": [r"\(FLAGS\) +TEXTREL STATIC_TLS",
                               r"R_386_TLS_TPOFF +00000000 +lib_counter",
                               r"R_386_TLS_TPOFF +\n"]}),
        ],
    ),
    dict(
        # Descriptors are kept in a library (R_386_TLS_DESC after the jump
        # slots, pairs after the PLT's GOT slots) and rewritten in the
        # program: local exec for its own variables, initial exec for the
        # library's.
        name="tls-descriptors",
        files={"desc.s": DESC_LIB, "exe.s": DESC_EXE, "help.c": DESC_HELP, "main.c": DESC_MAIN},
        setup=[ASM + "desc.s -o desc.o", ASM + "exe.s -o exe.o",
               "clang -m32 -c -O2 -fPIC help.c -o help.o",
               "clang -m32 -c -O2 -fno-pic main.c -o main.o",
               LIB.format(name="libx.so", objs="desc.o help.o")],
        vek=EXE.format(extra="exe.o libx.so"),
        stderr="",
        checks=[
            *runs("descriptors ok\n"),
            ("llvm-readelf -r libx.so | awk '/.rel.plt/ {p = 1} p && /R_386/ {print $3, $5}'",
             {"stdout_match": [r"^R_386_JUMP_SLOT .*\nR_386_JUMP_SLOT .*\n"
                               r"R_386_TLS_DESC dglobal\nR_386_TLS_DESC \n\Z"]}),
            # Pairs at .got.plt + 12 + 2 jump slots: 0x14 and 0x1c.
            ("llvm-readelf -S -r libx.so | python3 -c \"" + DESC_PAIR_OFFSETS + "\"",
             {"stdout": "['14', '1c']\n"}),
            ("llvm-objdump -d --no-show-raw-insn libx.so", {"stdout_match": [r"calll\s+\*\(%eax\)"]}),
            ("llvm-objdump -d prog",
             {"stdout_match": [r"<exe_local>:\n(.*\n){4}.*8d 05 fc ff ff ff\s+leal\s+-4, %eax\n.*66 90\s+nop",
                               r"<exe_global>:\n(.*\n){4}.*8d 05 f8 ff ff ff\s+leal\s+-8, %eax\n.*66 90\s+nop",
                               r"<exe_lib>:\n(.*\n){4}.*8b 83 [0-9a-f ]{11}\s+movl\s+-?\d+\(%ebx\), %eax\n"
                               r".*f7 d8\s+negl\s+%eax"]}),
            ("llvm-readelf -r prog", {"stdout_match": [r"R_386_TLS_TPOFF32 +00000000 +dglobal"],
                                      "stdout_lacks": ["TLS_DESC"]}),
            NO_WARNINGS,
        ],
    ),
    dict(
        # A library whose only .rel.plt records are descriptors still tells
        # the loader where they are.
        name="descriptors-without-plt",
        files={"desc.s": DESC_LIB, "exe.s": DESC_EXE,
               "main.c": DESC_MAIN.replace("void say(const char *);", "int puts(const char *);")
                                  .replace("say(all", "puts(all")},
        setup=[ASM + "desc.s -o desc.o", ASM + "exe.s -o exe.o",
               "clang -m32 -c -O2 -fno-pic main.c -o main.o",
               "%vek -m elf_i386 -shared -o libx.so desc.o"],
        vek=EXE.format(extra="exe.o libx.so"),
        stderr="",
        checks=[
            *runs("descriptors ok\n"),
            ("llvm-readelf -S -d libx.so",
             {"stdout_match": [r"\(JMPREL\) +0x", r"\(PLTRELSZ\) +16 \(bytes\)"],
              "stdout_lacks": [" .plt "]}),
            NO_WARNINGS,
        ],
    ),
    dict(
        name="module-base-in-a-program-and-a-library",
        files={"mb.s": MODULE_BASE, "main.c": MODULE_BASE_MAIN},
        setup=[ASM + "mb.s -o mb.o", "clang -m32 -c -O2 -fno-pic main.c -o main.o",
               "%vek -m elf_i386 -shared -o libmb.so mb.o",
               "%vek " + EXE.format(extra="libmb.so").replace("-o prog", "-o use")],
        vek=EXE.format(extra="mb.o"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "1234 5678 3\n"}),
            ("./use", {"exit": 0, "stdout": "1234 5678 3\n"}),
            # Local to each output; the library's descriptor names no symbol.
            ("llvm-readelf -s prog", {"stdout_match": [r"TLS +LOCAL +DEFAULT +\d+ _TLS_MODULE_BASE_"]}),
            ("llvm-readelf --dyn-syms -r libmb.so",
             {"stdout_match": [r"R_386_TLS_DESC +\n"], "stdout_lacks": ["_TLS_MODULE_BASE_"]}),
        ],
    ),
    dict(
        name="initial-exec-both-forms-in-a-library",
        files={"both.s": BOTH_FORMS, "main.c": BOTH_MAIN},
        setup=[ASM + "both.s -o both.o", "clang -m32 -c -O2 -fPIC main.c -o main.o",
               "%vek -m elf_i386 -shared -o libx.so both.o"],
        vek=EXE.format(extra="libx.so"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "both ok\n"}),
            ("llvm-readelf -r libx.so | awk '/R_386/ {print $3, $5}'",
             {"stdout": "R_386_RELATIVE \nR_386_TLS_TPOFF32 bx\nR_386_TLS_TPOFF bx\n"}),
            ("llvm-readelf -S -d libx.so",
             {"stdout_match": [r"\(FLAGS\) +TEXTREL STATIC_TLS", r" \.got +PROGBITS +\w+ \w+ 000008 "]}),
            NO_WARNINGS,
        ],
    ),
    dict(
        # In a program whose variable stays dynamic, the same accesses keep
        # their two GOT words; otherwise they become local exec.
        name="initial-exec-both-forms-in-a-program",
        files={"both.s": BOTH_FORMS, "main.c": BOTH_MAIN},
        setup=[ASM + "both.s -o both.o", "clang -m32 -c -O2 -fPIC main.c -o main.o",
               "%vek " + EXE.format(extra="both.o").replace("-o prog", "-o plain")],
        vek=EXE.format(extra="both.o").replace("-o prog", "-E -o prog"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "both ok\n"}),
            ("./plain", {"exit": 0, "stdout": "both ok\n"}),
            ("llvm-readelf -r prog | awk '/TLS/ {print $3, $5}'",
             {"stdout": "R_386_TLS_TPOFF32 bx\nR_386_TLS_TPOFF bx\n"}),
            ("llvm-readelf -r plain", {"stdout_lacks": ["TLS"]}),
        ],
    ),
    dict(
        name="garbage-collected-accesses-give-back-their-entries",
        files={"main.c": GC_PROGRAM, "lib.c": GC_LIBRARY},
        setup=["clang -m32 -c -O2 -fPIC -ffunction-sections -fdata-sections main.c -o main.o",
               "clang -m32 -c -O2 -fPIC lib.c -o lib.o", LIB.format(name="libx.so", objs="lib.o")],
        vek=EXE.format(extra="libx.so").replace("-o prog", "--gc-sections -o prog"),
        stderr="",
        checks=[
            ("./prog", {"exit": 2}),
            ("llvm-readelf -r prog | awk '/R_386/ {print $3, $5}'",
             {"stdout_match": [r"R_386_GLOB_DAT other_var\n"],
              "stdout_lacks": ["R_386_NONE", "ext_var", "etv", "___tls_get_addr", "R_386_TLS"]}),
            NO_WARNINGS,
        ],
    ),
    dict(
        name="absolute-initial-exec-in-a-position-independent-executable",
        files={"lib.c": LIBRARY, "ie.s": PIE_ABSOLUTE_IE, "main.c": PIE_ABSOLUTE_IE_MAIN},
        setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", ASM + "ie.s -o ie.o",
               "clang -m32 -c -O2 -fPIE main.c -o main.o", LIB.format(name="libx.so", objs="lib.o")],
        vek=PIE.format(extra="ie.o libx.so"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "7 1 99\n"}),
            ("llvm-readelf -d prog", {"stdout_match": [r"\(TEXTREL\)"]}),
            # One relative relocation in .text (get_ie's field), none left
            # unused.
            ("llvm-readelf -S -r prog | python3 -c \"" + RELATIVE_IN_TEXT + "\"",
             {"stdout": "1\n"}),
            ("llvm-readelf -r prog", {"stdout_lacks": ["R_386_NONE"]}),
        ],
    ),
    dict(
        # One library variable reached with general dynamic in one file
        # and initial exec in another: the general-dynamic access uses the
        # initial-exec GOT word (thread pointer plus the positive offset)
        # and no module pair is made.
        name="general-dynamic-joins-initial-exec-in-a-library",
        files={"gd.c": "extern __thread int mv;\nint *via_gd(void) { return &mv; }\n",
               "ie.c": "__thread int mv = 13;\nint *via_ie(void) { return &mv; }\n",
               "main.c": "#include <stdio.h>\nint *via_gd(void), *via_ie(void);\n"
                         "int main(void) { printf(\"%d %d\\n\", *via_gd(), via_gd() == via_ie()); }\n"},
        setup=["clang -m32 -c -O2 -fPIC -ftls-model=global-dynamic gd.c -o gd.o",
               "clang -m32 -c -O2 -fPIC -ftls-model=initial-exec ie.c -o ie.o",
               "clang -m32 -c -O2 main.c -o main.o", LIB.format(name="libx.so", objs="gd.o ie.o")],
        vek=EXE.format(extra="libx.so"),
        stderr="",
        checks=[
            ("./prog", {"exit": 0, "stdout": "13 1\n"}),
            (LIB_TLS_TYPES.format("libx.so"), {"stdout": "R_386_TLS_TPOFF mv\n"}),
            ("llvm-objdump -d libx.so",
             {"stdout_match": [r"<via_gd>:\n(.*\n)*?.*65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n"
                               r".*03 83 [0-9a-f ]{11}\s+addl\s+-?\d+\(%ebx\), %eax"]}),
        ],
    ),
    dict(
        name="thread-local-and-plain-access-to-one-symbol",
        files={"a.s": MIXED},
        setup=[ASM + "a.s -o a.o"],
        vek="-shared -o out.so a.o",
        exit=1,
        stderr_has=["a.o: `x' accessed both as normal and thread local symbol\n"],
        absent=["out.so"],
    ),
] + [
    dict(
        name=name,
        files={"a.s": source},
        setup=[ASM + "a.s -o a.o"],
        vek="-o out a.o",
        exit=1,
        stderr_has=[f"a.o: TLS transition from {old} to {new} against `x' at {at} "
                    "in section `.text' failed\n"],
        absent=["out"],
    )
    for name, source, old, new, at in [
        ("general-dynamic-call-of-another-function", BAD_CALL, "R_386_TLS_GD", "R_386_TLS_IE_32",
         "0x3"),
        ("general-dynamic-without-its-nop", NO_NOP, "R_386_TLS_GD", "R_386_TLS_LE_32", "0x2"),
        # Only relocation processing learns that x needs no GOT entry.
        ("initial-exec-with-an-index-register", INDEXED_IE, "R_386_TLS_GOTIE", "R_386_TLS_LE_32",
         "0x3"),
    ]
] + [
    dict(
        # A library needs no transition: the odd sequences keep their GOT
        # entries.
        name="odd-sequences-are-left-alone-in-a-library",
        files={"a.s": BAD_CALL, "b.s": NO_NOP, "c.s": INDEXED_IE},
        setup=[ASM + "a.s -o a.o", ASM + "b.s -o b.o", ASM + "c.s -o c.o",
               "%vek -shared -o b.so b.o", "%vek -shared -o c.so c.o"],
        vek="-shared -o a.so a.o",
        stderr="",
        checks=[
            (LIB_TLS_TYPES.format("a.so"),
             {"stdout": "R_386_TLS_DTPMOD32 x\nR_386_TLS_DTPOFF32 x\n"}),
            (LIB_TLS_TYPES.format("b.so"), {"stdout": "R_386_TLS_DTPMOD32 \n"}),
            (LIB_TLS_TYPES.format("c.so"), {"stdout": "R_386_TLS_TPOFF x\n"}),
        ],
    ),
]
