# What this host's tools, loader and C library expect of a linked file, on
# programs and libraries built from real objects and run here: the build-id
# note as debuggers and packaging tools find it, the PIE flag, sections kept
# by the retain flag, TLS sequences of -fno-plt code, merged program
# properties, read-only-after-relocation data and the default layout.

EXE = ("-m elf_i386 {opts} --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o {out} "
       "%L/crt1.o %L/crti.o %G/crtbegin.o -L%G -L%L {objs} -lgcc --as-needed -lgcc_s "
       "--no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o -rpath .")
PIE = ("-m elf_i386 -pie {opts} --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o {out} "
       "%L/Scrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L {objs} -lgcc --as-needed -lgcc_s "
       "--no-as-needed -lc -lgcc %G/crtendS.o %L/crtn.o -rpath .")
LIB = ("-m elf_i386 -shared {opts} -soname {out} -o {out} %L/crti.o %G/crtbeginS.o {objs} "
       "-L%G -L%L -lc %G/crtendS.o %L/crtn.o")
STATIC = ("-m elf_i386 -static {opts} -o {out} %L/crt1.o %L/crti.o %G/crtbeginT.o -L%G -L%L "
          "{objs} --start-group -lgcc -lgcc_eh -lc --end-group %G/crtend.o %L/crtn.o")


def link(kind, out="prog", objs="main.o", opts=""):
    return kind.format(out=out, objs=objs, opts=opts)


HELLO = '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'

# The one build id of a file, as this host's binaries carry it.
ONE_BUILD_ID = ("llvm-readelf -n {f} | grep -c 'GNU .*NT_GNU_BUILD_ID'", {"stdout": "1\n"})


def one_build_id(f):
    return (ONE_BUILD_ID[0].format(f=f), ONE_BUILD_ID[1])


# A program that tries to dlopen a PIE: this host's loader refuses a file
# that says it is a PIE, and loads a shared library.
DLOPEN = r"""
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char **argv) {
  void *h = dlopen(argv[1], RTLD_NOW);
  puts(h ? "loaded" : "refused");
  return 0;
}
"""

BUILD_ID_CASES = [
    dict(name="PIE: file sees a pie executable with a build id",
         files={"main.c": HELLO},
         setup=["clang -m32 -c -O2 -fPIE main.c -o main.o"],
         vek=link(PIE, opts="--build-id"),
         stderr="",
         checks=[("./prog", {"stdout": "hello\n"}),
                 ("file prog", {"stdout_match": [r"pie executable", r"BuildID\[sha1\]=[0-9a-f]{40}"]}),
                 ("llvm-readelf -d prog", {"stdout_match": [r"\(FLAGS_1\) +PIE \n"]}),
                 ("llvm-readelf -n prog", {"stdout_match": [
                     r"GNU +0x00000014\s+NT_GNU_BUILD_ID \(unique build ID bitstring\)\n"
                     r" +Build ID: [0-9a-f]{40}\n"]}),
                 one_build_id("prog")]),
    dict(name="executable and shared library: no PIE flag; the loader refuses to dlopen a PIE",
         files={"main.c": DLOPEN, "lib.c": "int f(void) { return 1; }\n"},
         setup=["clang -m32 -c -O2 -fPIE main.c -o main.o",
                "clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                "%vek " + link(LIB, out="libf.so", objs="lib.o", opts="--build-id"),
                "%vek " + link(PIE, out="pie", opts="--build-id")],
         vek=link(EXE, opts="--build-id -ldl"),
         stderr="",
         checks=[("./prog ./libf.so", {"stdout": "loaded\n"}),
                 ("./prog ./pie", {"stdout": "refused\n"}),
                 ("llvm-readelf -d prog libf.so", {"stdout_lacks": ["PIE"]}),
                 ("file prog libf.so", {"stdout_match": [
                     r"prog: +ELF 32-bit LSB executable, .*BuildID\[sha1\]=",
                     r"libf.so: ELF 32-bit LSB shared object, .*BuildID\[sha1\]="]})]),
    dict(name="static executable carries the build id too",
         files={"main.c": HELLO},
         setup=["clang -m32 -c -O2 main.c -o main.o"],
         vek=link(STATIC, opts="--build-id=md5"),
         stderr="",
         checks=[("./prog", {"stdout": "hello\n"}),
                 ("file prog", {"stdout_match": [r"statically linked, .*BuildID\[md5/uuid\]=[0-9a-f]{32}"]}),
                 one_build_id("prog")]),
    # A relocatable link's own id is a stale one in the final link: only
    # the new one stays. Without --build-id a relocatable link passes the
    # input's note on unchanged.
    dict(name="a relocatable link's build id gives way to the final link's",
         files={"main.c": HELLO},
         setup=["clang -m32 -c -O2 main.c -o main.o",
                "%vek -m elf_i386 -r --build-id=0xaabbccdd -o r.o main.o",
                "%vek -m elf_i386 -r -o rr.o r.o"],
         vek=link(EXE, objs="r.o", opts="--build-id"),
         stderr="",
         checks=[("./prog", {"stdout": "hello\n"}),
                 one_build_id("prog"),
                 ("llvm-readelf -n prog", {"stdout_lacks": ["aabbccdd"]}),
                 ("llvm-readelf -n rr.o", {"stdout_has": ["Build ID: aabbccdd"]}),
                 one_build_id("rr.o"),
                 ("%vek " + link(EXE, out="prog2", objs="rr.o", opts="--build-id=0x11223344") +
                  " && ./prog2 && llvm-readelf -n prog2",
                  {"stdout_has": ["hello\n", "Build ID: 11223344"], "stdout_lacks": ["aabbccdd"]})]),
]

# __attribute__((retain)) sets the retain flag: such sections are roots of
# --gc-sections like KEEP ones, and what they refer to stays with them.
RETAIN = r"""
#include <stdio.h>
int seed = 41;
__attribute__((noinline)) int helper_value(void) { return seed; }
__attribute__((retain, used)) int kept_by_retain(void) { return helper_value() + 1; }
__attribute__((retain, used, section("kept_table"))) static const int table[2] = {7, 8};
int dropped_function(void) { return 3; }
int main(void) { puts("retain"); return 0; }
"""

RETAIN_CASES = [
    dict(name=f"retained sections survive --gc-sections ({name})",
         files={"main.c": RETAIN},
         setup=[f"clang -m32 -c -O2 {cflags} -ffunction-sections -fdata-sections main.c -o main.o"],
         vek=link(kind, opts="--gc-sections --print-gc-sections"),
         stderr_has=["Removing unused section '.text.dropped_function' in file 'main.o'"],
         stderr_lacks=["kept_by_retain", "helper_value", "kept_table"],
         checks=[("./prog", {"stdout": "retain\n"}),
                 ("llvm-nm prog", {"stdout_match": [r" T kept_by_retain\n", r" T helper_value\n",
                                                    r" r table\n"],
                                   "stdout_lacks": ["dropped_function"]}),
                 ("llvm-readelf -x kept_table prog", {"stdout_match": [r"07000000 08000000"]})])
    for name, kind, cflags in (("executable", EXE, "-fno-pic"), ("PIE", PIE, "-fPIE"))
] + [
    dict(name="a relocatable link keeps the retain flag for the link that collects garbage",
         files={"main.c": RETAIN},
         setup=["clang -m32 -c -O2 -fno-pic -ffunction-sections -fdata-sections main.c -o main.o",
                "%vek -m elf_i386 -r -o r.o main.o"],
         vek=link(EXE, objs="r.o", opts="--gc-sections"),
         stderr="",
         checks=[("./prog", {"stdout": "retain\n"}),
                 ("llvm-readelf -S r.o", {"stdout_match": [r"\.text\.kept_by_retain +PROGBITS .* AXR ",
                                                          r"kept_table +PROGBITS .* AR "]}),
                 ("llvm-nm prog", {"stdout_match": [r" T kept_by_retain\n", r" r table\n"],
                                   "stdout_lacks": ["dropped_function"]})]),
]

# Code built with -fno-plt calls ___tls_get_addr through its GOT entry. Each
# thread must see its own copies of the program's and the library's
# variables under every model of the program; the library (general or
# local dynamic itself) keeps its sequences.
TLS_LIB = r"""
__thread int lib_counter = 7;
static __thread int lib_hidden = 11;
int lib_bump(int by) { lib_counter += by; lib_hidden += by; return lib_counter * 100 + lib_hidden; }
"""

TLS_MAIN = r"""
#include <pthread.h>
#include <stdio.h>
__thread int counter = 5;
static __thread int local_init = 42;
extern __thread int lib_counter __attribute__((tls_model("global-dynamic")));
int lib_bump(int);
static void *work(void *arg) {
  int id = (int)(long)arg;
  int ok = counter == 5 && local_init == 42 && lib_counter == 7;
  counter += id; local_init += id;
  int b = lib_bump(id);
  ok = ok && counter == 5 + id && local_init == 42 + id && lib_counter == 7 + id &&
       b == (7 + id) * 100 + 11 + id;
  return (void *)(long)ok;
}
int main(void) {
  pthread_t t[3];
  for (long i = 0; i < 3; i++) pthread_create(&t[i], 0, work, (void *)(i + 1));
  int all = 1;
  for (int i = 0; i < 3; i++) { void *r; pthread_join(t[i], &r); all = all && r; }
  puts(all && counter == 5 && local_init == 42 && lib_counter == 7 ? "threads ok" : "threads bad");
  return !all;
}
"""

NO_PLT_TLS_CASES = [
    dict(name=f"-fno-plt TLS: {model} program ({kind_name}), {lib_model} library",
         files={"lib.c": TLS_LIB, "main.c": TLS_MAIN},
         setup=[f"clang -m32 -c -O2 -fPIC -fno-plt -ftls-model={lib_model} lib.c -o lib.o",
                f"clang -m32 -c -O2 -fPIC -fno-plt -ftls-model={model} main.c -o main.o",
                "%vek " + link(LIB, out="libx.so", objs="lib.o")],
         vek=link(kind, objs="main.o libx.so -lpthread"),
         stderr="",
         checks=[("./prog", {"stdout": "threads ok\n"}),
                 ("env LD_BIND_NOW=1 ./prog", {"stdout": "threads ok\n"}),
                 # The program's own variables need no loader; the
                 # library's one is reached through initial exec.
                 ("llvm-readelf -r prog | grep TLS",
                  {"stdout_match": [r"R_386_TLS_TPOFF(32)? +00000000 +lib_counter"],
                   "stdout_lacks": ["DTPMOD", "DTPOFF"]}),
                 # Nor is ___tls_get_addr called: no GOT slot or PLT entry.
                 ("llvm-readelf -r prog", {"stdout_lacks": ["___tls_get_addr"]}),
                 # The library's sequences stay: module and offset pairs.
                 ("llvm-readelf -r libx.so", {"stdout_has": ["R_386_TLS_DTPMOD32"]})])
    for model in ("global-dynamic", "local-dynamic", "initial-exec", "local-exec")
    for kind_name, kind in (("executable", EXE), ("PIE", PIE))
    for lib_model in (("global-dynamic", "local-dynamic") if kind is EXE else ("global-dynamic",))
]

# The direct calls of PLT code likewise leave nothing behind once rewritten.
NO_PLT_TLS_CASES += [
    dict(name=f"TLS: rewritten direct calls of ___tls_get_addr leave no PLT entry ({model})",
         files={"lib.c": TLS_LIB, "main.c": TLS_MAIN},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                f"clang -m32 -c -O2 -fPIC -ftls-model={model} main.c -o main.o",
                "%vek " + link(LIB, out="libx.so", objs="lib.o")],
         vek=link(EXE, objs="main.o libx.so -lpthread"),
         stderr="",
         checks=[("./prog", {"stdout": "threads ok\n"}),
                 ("llvm-readelf -r prog", {"stdout_lacks": ["___tls_get_addr"]})])
    for model in ("global-dynamic", "local-dynamic")
]

# The exact rewrites of the indirect-call sequences in an executable: gd
# and ld sit at thread-pointer offsets 8 and 4.
NO_PLT_REWRITES = r"""
  .text
  .globl _start, ___tls_get_addr
_start:
  leal gd@tlsgd(%ebx), %eax
  call *___tls_get_addr@GOT(%ebx)
  leal ld@tlsldm(%esi), %eax
  call *___tls_get_addr@GOT(%esi)
  movl ld@dtpoff(%eax), %edx
___tls_get_addr:
  ret
  .section .tbss,"awT",@nobits
gd: .zero 4
ld: .zero 4
"""

# The call must go through the lea's own base register; the indexed lea
# has no indirect form.
NO_PLT_OTHER_REGISTER = NO_PLT_REWRITES.replace("call *___tls_get_addr@GOT(%ebx)",
                                                "call *___tls_get_addr@GOT(%ecx)")
NO_PLT_INDEXED = NO_PLT_REWRITES.replace("leal gd@tlsgd(%ebx), %eax", "leal gd@tlsgd(,%ebx,1), %eax")

ASM = "llvm-mc -triple=i386 -filetype=obj "

NO_PLT_TLS_CASES += [
    dict(name="-fno-plt TLS: the indirect sequences become local exec of the same length",
         files={"a.s": NO_PLT_REWRITES},
         setup=[ASM + "a.s -o a.o"],
         vek="-m elf_i386 -o out a.o",
         stderr="",
         checks=[("llvm-objdump -d out", {"stdout_match": [
             r"65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*81 e8 08 00 00 00\s+subl\s+\$8, %eax\n"
             r".*65 a1 00 00 00 00\s+movl\s+%gs:0, %eax\n.*8d b6 00 00 00 00\s+leal\s+\(%esi\), %esi\n"
             r".*8b 90 fc ff ff ff\s+movl\s+-4\(%eax\), %edx\n"]})]),
    dict(name="-fno-plt TLS: a shared library keeps the indirect sequences",
         files={"a.s": NO_PLT_REWRITES},
         setup=[ASM + "a.s -o a.o"],
         vek="-m elf_i386 -shared -o out.so a.o",
         stderr="",
         checks=[("llvm-objdump -d out.so", {"stdout_match": [
             r"8d 83 [0-9a-f ]{11}\s+leal\s+-?\d+\(%ebx\), %eax\n.*ff 93 [0-9a-f ]{11}\s+calll\s+\*",
             r"8d 86 [0-9a-f ]{11}\s+leal\s+-?\d+\(%esi\), %eax\n.*ff 96 [0-9a-f ]{11}\s+calll\s+\*"]}),
                 ("llvm-readelf -r out.so", {"stdout_match": [
                     r"R_386_TLS_DTPMOD32\s*\n(.*\n)*.*R_386_TLS_DTPMOD32", r"R_386_GLOB_DAT .*___tls_get_addr"]})]),
] + [
    dict(name=f"-fno-plt TLS: {name} is refused in an executable, kept in a library",
         files={"a.s": source},
         setup=[ASM + "a.s -o a.o", "%vek -m elf_i386 -shared -o out.so a.o"],
         vek="-m elf_i386 -o out a.o",
         exit=1,
         stderr_has=["a.o: TLS transition from R_386_TLS_GD to R_386_TLS_LE_32 against `gd' at "
                     f"{at} in section `.text' failed\n"],
         absent=["out"],
         checks=[("llvm-readelf -r out.so", {"stdout_has": ["R_386_TLS_DTPMOD32"]})])
    for name, source, at in (("a call through another register", NO_PLT_OTHER_REGISTER, "0x2"),
                             ("an indexed lea before the indirect call", NO_PLT_INDEXED, "0x3"))
]

# Program properties. An object of assembly with a symbol sym_NAME and one
# property note: FEATURE_1_AND (0xc0000002, IBT 1, SHSTK 2), ISA_1_NEEDED
# (0xc0008002, an OR property) and ISA_1_USED (0xc0010002, an OR-AND one).
def property_object(name, *properties, descriptor_size=None):
    size = 12 * len(properties) if descriptor_size is None else descriptor_size
    lines = [".text", f".globl sym_{name}", f"sym_{name}: ret",
             '.section .note.gnu.property,"a",@note', ".p2align 2",
             f".long 4, {size}, 5", '.asciz "GNU"']
    lines += [f".long {t:#x}, 4, {v}" for t, v in properties]
    return "\n".join(lines) + "\n"


FEATURE, ISA_NEEDED, ISA_USED = 0xc0000002, 0xc0008002, 0xc0010002
PROPERTY_FILES = {
    "a.s": property_object("a", (FEATURE, 3), (ISA_NEEDED, 1), (ISA_USED, 1)),
    "b.s": property_object("b", (FEATURE, 3), (ISA_NEEDED, 2), (ISA_USED, 4)),
    "c.s": property_object("c", (FEATURE, 1), (ISA_USED, 2)),
    "d.s": property_object("d", (ISA_NEEDED, 8)),
    "none.s": ".text\n.globl sym_none\nsym_none: ret\n",
    # The descriptor size runs past the note.
    "bad.s": property_object("bad", (FEATURE, 3), descriptor_size=40),
}
PROPERTY_SETUP = [f"llvm-mc -triple=i386 -filetype=obj {n}.s -o {n}.o"
                  for n in ("a", "b", "c", "d", "none", "bad")]

# The note's own segment covers just the note, which a PT_NOTE covers too.
PROPERTY_SEGMENT = [r"GNU_PROPERTY +(0x[0-9a-f]+) (0x[0-9a-f]+) 0x[0-9a-f]+ (0x[0-9a-f]+) \3 R +0x4\n",
                    r"\n +\d+ +\.note\.gnu\.property \n"]


def property_case(name, objs, notes, lacks=()):
    return dict(name="program properties: " + name,
                files=PROPERTY_FILES, setup=PROPERTY_SETUP,
                vek=f"-m elf_i386 -e sym_{objs[0]} -o out {objs}",
                stderr="",
                checks=[("llvm-readelf -n out | grep -E 'Properties|x86'; llvm-readelf -S out | grep -c 'note.gnu.property'; true",
                         {"stdout": notes}),
                        ("llvm-readelf -l out", {"stdout_match": PROPERTY_SEGMENT if notes != "0\n" else [],
                                                 "stdout_lacks": [] if notes != "0\n" else ["GNU_PROPERTY"]})])


PROPERTY_CASES = [
    property_case("AND over all inputs, OR of what some have, OR-AND present in all",
                  "a.o b.o c.o",
                  "    Properties:    x86 feature: IBT\n"
                  "    x86 ISA needed: x86-64-baseline, x86-64-v2\n"
                  "    x86 ISA used: x86-64-baseline, x86-64-v2, x86-64-v3\n1\n"),
    property_case("an input without the AND and OR-AND properties removes them", "a.o b.o c.o d.o",
                  "    Properties:    x86 ISA needed: x86-64-baseline, x86-64-v2, x86-64-v4\n1\n"),
    property_case("an input without any note leaves only the OR properties", "a.o none.o",
                  "    Properties:    x86 ISA needed: x86-64-baseline\n1\n"),
    property_case("a damaged note counts as claiming nothing", "a.o bad.o",
                  "    Properties:    x86 ISA needed: x86-64-baseline\n1\n"),
    property_case("nothing left to claim: no note, no segment", "c.o none.o", "0\n"),
    property_case("a single input's note is kept as it is", "a.o",
                  "    Properties:    x86 feature: IBT, SHSTK\n"
                  "    x86 ISA needed: x86-64-baseline\n"
                  "    x86 ISA used: x86-64-baseline\n1\n"),
    dict(name="program properties: a relocatable link merges, and its output merges again",
         files=PROPERTY_FILES, setup=PROPERTY_SETUP + ["%vek -m elf_i386 -r -o ab.o a.o b.o"],
         vek="-m elf_i386 -e sym_a -o out ab.o c.o",
         stderr="",
         checks=[("llvm-readelf -n ab.o | grep -c NT_GNU_PROPERTY_TYPE_0", {"stdout": "1\n"}),
                 ("llvm-readelf -n ab.o | grep -E 'Properties|x86'",
                  {"stdout": "    Properties:    x86 feature: IBT, SHSTK\n"
                             "    x86 ISA needed: x86-64-baseline, x86-64-v2\n"
                             "    x86 ISA used: x86-64-baseline, x86-64-v3\n"}),
                 ("llvm-readelf -n out | grep -E 'Properties|x86'",
                  {"stdout": "    Properties:    x86 feature: IBT\n"
                             "    x86 ISA needed: x86-64-baseline, x86-64-v2\n"
                             "    x86 ISA used: x86-64-baseline, x86-64-v2, x86-64-v3\n"})]),
    dict(name="program properties: a property section larger than its file claims nothing",
         files={"big.yaml": "--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2LSB\n"
                            "  Type: ET_REL\n  Machine: EM_386\nSections:\n"
                            "  - Name: .text\n    Type: SHT_PROGBITS\n"
                            "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n    Content: \"c3\"\n"
                            "  - Name: .note.gnu.property\n    Type: SHT_NOTE\n"
                            "    Flags: [ SHF_ALLOC ]\n    ShSize: 0xfffffff0\n"
                            "    Content: \"040000000c00000005000000474e5500020000c00400000003000000\"\n"
                            "Symbols:\n  - Name: _start\n    Section: .text\n    Binding: STB_GLOBAL\n"},
         setup=["yaml2obj big.yaml -o big.o"],
         vek="-m elf_i386 -o out big.o",
         stderr="",
         checks=[("llvm-readelf -n -l out", {"stdout_lacks": ["x86 feature", "GNU_PROPERTY"]})]),
] + [
    # A program of objects built with -fcf-protection and this host's C
    # start files, which have no notes: the output claims nothing. All of
    # a shared library's objects protected: it claims both features.
    dict(name=f"program properties: protected code with unprotected start files ({kind_name})",
         files={"main.c": HELLO, "lib.c": "int f(void) { return 1; }\n"},
         setup=[f"clang -m32 -c -O2 -fcf-protection {cflags} main.c -o main.o",
                "clang -m32 -c -O2 -fPIC -fcf-protection lib.c -o lib.o",
                "%vek -m elf_i386 -shared -o libp.so lib.o"],
         vek=link(kind),
         stderr="",
         checks=[("./prog", {"stdout": "hello\n"}),
                 ("llvm-readelf -n -l prog", {"stdout_lacks": ["x86 feature", "GNU_PROPERTY"]}),
                 ("llvm-readelf -n -l libp.so", {"stdout_has": ["x86 feature: IBT, SHSTK"],
                                                 "stdout_match": PROPERTY_SEGMENT})])
    for kind_name, kind, cflags in (("executable", EXE, "-fno-pic"), ("PIE", PIE, "-fPIE"),
                                    ("static", STATIC, "-fno-pic"))
]

# RELRO by default. The segment must end on a page boundary, since the
# loader protects whole pages below its end.
RELRO_ENDS_ON_A_PAGE = (
    "llvm-readelf -l {f} | python3 -c \"import sys; r = [l.split() for l in sys.stdin "
    "if l.split()[:1] == ['GNU_RELRO']]; print(len(r), [(int(x[2], 16) + int(x[5], 16)) % 4096 "
    "for x in r])\"")


def relro_ends_on_a_page(f):
    return (RELRO_ENDS_ON_A_PAGE.format(f=f), {"stdout": "1 [0]\n"})


RELRO_LIB = "const int table[4] = {1, 2, 3, 4};\nint counter = 5;\n"

# Writes to the library's constant table through a cast (its copy in the
# program) when asked: the write must fault, as it would in the library.
RELRO_MAIN = r"""
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
extern const int table[4];
extern int counter;
static void on_fault(int sig) { (void)sig; write(1, "fault\n", 6); _exit(0); }
int main(int argc, char **argv) {
  counter++;
  printf("%d %d\n", table[2], counter);
  fflush(stdout);
  if (argc > 1) {
    signal(SIGSEGV, on_fault);
    volatile int *p = (volatile int *)&table[1];
    *p = 9;
    puts("written");
  }
  return 0;
}
"""

RELRO_CASES = [
    dict(name=f"relro by default ({kind_name}), -z norelro turns it off",
         files={"main.c": HELLO},
         setup=[f"clang -m32 -c -O2 {cflags} main.c -o main.o",
                "%vek " + link(kind, out="plain", opts="-z norelro")],
         vek=link(kind),
         stderr="",
         checks=[("./prog", {"stdout": "hello\n"}),
                 ("env LD_BIND_NOW=1 ./prog", {"stdout": "hello\n"}),
                 relro_ends_on_a_page("prog"),
                 ("./plain", {"stdout": "hello\n"}),
                 ("llvm-readelf -l plain", {"stdout_lacks": ["GNU_RELRO"]})])
    for kind_name, kind, cflags in (("executable", EXE, "-fno-pic"), ("PIE", PIE, "-fPIE"),
                                    ("static", STATIC, "-fno-pic"))
] + [
    dict(name="relro by default (shared library), with the .got inside",
         files={"lib.c": RELRO_LIB},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o"],
         vek=link(LIB, out="libr.so", objs="lib.o"),
         stderr="",
         checks=[relro_ends_on_a_page("libr.so"),
                 ("llvm-readelf -l libr.so", {"stdout_match": [r"\n +\d+ +\.init_array .*\.dynamic \.got \n"]})]),
    dict(name="copy relocations of read-only data are read-only after relocation",
         files={"lib.c": RELRO_LIB, "main.c": RELRO_MAIN},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                "clang -m32 -c -O2 -fno-pic main.c -o main.o",
                "%vek " + link(LIB, out="librol.so", objs="lib.o"),
                "%vek " + link(EXE, out="plain", objs="main.o librol.so", opts="-z norelro")],
         vek=link(EXE, objs="main.o librol.so"),
         stderr="",
         checks=[("./prog", {"stdout": "3 6\n"}),
                 ("./prog write", {"stdout": "3 6\nfault\n"}),
                 ("env LD_BIND_NOW=1 ./prog write", {"stdout": "3 6\nfault\n"}),
                 relro_ends_on_a_page("prog"),
                 # The copy of table in .data.rel.ro, under the relro
                 # segment; the writable counter's copy in .bss.
                 ("llvm-readelf -r -S -s -l prog", {"stdout_match": [
                     r"\.data\.rel\.ro +PROGBITS +([0-9a-f]{8}) .*\n(.*\n)*.*R_386_COPY +\1 +table\n",
                     r"\.bss +NOBITS +([0-9a-f]{8}) .*\n(.*\n)*.*R_386_COPY +\1 +counter\n",
                     r"\n +\d+ +\.init_array \.fini_array \.data\.rel\.ro \.dynamic \.got \n"]}),
                 # Without relro the copy is writable, as before.
                 ("./plain write", {"stdout": "3 6\nwritten\n"}),
                 ("llvm-readelf -S -r plain", {"stdout_match": [
                     r"\.bss +NOBITS +([0-9a-f]{8}) .*\n(.*\n)*.*R_386_COPY +\1 +table\n"]})]),
]

# CPack's DEB generator with a debug-info package: it finds the program's
# build id (through `file` and the note), splits the debugging information
# into usr/lib/debug/.build-id/XX/REST.debug and packages both. The binary
# tools it runs are LLVM's.
CPACK_PROJECT = r"""
cmake_minimum_required(VERSION 3.16)
project(hello C)
add_executable(hello main.c)
install(TARGETS hello DESTINATION bin)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hello)
set(CPACK_PACKAGE_VERSION 1.0)
set(CPACK_PACKAGE_CONTACT "nobody <nobody@example.com>")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
find_program(CPACK_READELF_EXECUTABLE NAMES llvm-readelf REQUIRED)
find_program(CPACK_OBJCOPY_EXECUTABLE NAMES llvm-objcopy REQUIRED)
include(CPack)
"""

CPACK_CASES = [
    dict(name="CPack packages a vek-linked program with its debug-info package",
         files={"CMakeLists.txt": CPACK_PROJECT,
                "main.c": '#include <stdio.h>\nint main(void) { puts("packaged"); return 0; }\n'},
         setup=["CC=clang cmake -S . -B b -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "
                "-DCMAKE_C_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=--ld-path=%vek",
                "cmake --build b",
                "cd b && cpack",
                "llvm-readelf -n b/hello | sed -n 's/^ *Build ID: \\(..\\)\\(.*\\)/\\1\\/\\2/p' > id"],
         checks=[("./b/hello", {"stdout": "packaged\n"}),
                 ("test -s id && dpkg-deb -c b/hello-1.0-Linux-dbgsym.ddeb | "
                  "grep -c \"usr/lib/debug/.build-id/$(cat id).debug\"", {"stdout": "1\n"}),
                 ("dpkg-deb -x b/hello-1.0-Linux.deb x && ./x/usr/bin/hello && file x/usr/bin/hello",
                  {"stdout_match": [r"^packaged\n.*pie executable.*BuildID\[sha1\]=[0-9a-f]{40}, stripped"]})]),
]

# The layout of -z separate-code: every load segment with code holds only
# code, the one with the headers is read-only, and no two load segments
# share a page (the later mapping would take over its rights). Prints the
# flags of the load segments in address order, or what is wrong.
LAYOUT_CHECK = r"""
import re, subprocess, sys
path = sys.argv[1]
segs = subprocess.run(["llvm-readelf", "-l", "-W", path], capture_output=True, text=True).stdout
secs = subprocess.run(["llvm-readelf", "-S", "-W", path], capture_output=True, text=True).stdout
code = {m.group(1) for m in re.finditer(r"\] (\S+) +\S+ +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ [0-9a-f]+ +(\S*)", secs)
        if "X" in m.group(2)}
mapping = re.findall(r"^ +(\d\d) +(.*)$", segs.split("Section to Segment mapping:")[1], re.M)
rows = [l.split() for l in segs.split("Program Headers:")[1].split("Section to Segment")[0].splitlines()
        if l.strip() and not l.strip().startswith(("Type", "["))]
problems, flags, previous_end = [], [], None
for n, row in enumerate(rows):
    if row[0] != "LOAD":
        continue
    offset, vaddr, memsz = int(row[1], 16), int(row[2], 16), int(row[5], 16)
    f = "".join(row[6:-1])
    names = dict(mapping)[f"{n:02d}"].split()
    if "E" in f and any(x not in code for x in names):
        problems.append(f"code segment {n} holds {names}")
    if "E" not in f and any(x in code for x in names):
        problems.append(f"data segment {n} holds code {names}")
    if offset == 0 and f != "R":
        problems.append(f"headers in a {f} segment")
    if previous_end is not None and vaddr // 4096 <= previous_end // 4096:
        problems.append(f"segment {n} shares a page with the one before")
    previous_end = vaddr + memsz - 1
    flags.append(f)
print(" ".join(problems) if problems else " ".join(flags))
"""

LAYOUT_PROGRAM = r"""
#include <stdio.h>
static const char message[] = "laid out";
int main(void) { puts(message); return 0; }
"""

SEPARATE_CODE_CASES = [
    dict(name=f"-z separate-code is the default ({kind_name})",
         files={"main.c": LAYOUT_PROGRAM, "lib.c": "int f(void) { return 1; }\n",
                "layout.py": LAYOUT_CHECK},
         setup=[f"clang -m32 -c -O2 {cflags} main.c -o main.o",
                "clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                "%vek " + link(LIB, out="libl.so", objs="lib.o"),
                "%vek " + link(kind, out="loadable", opts="-z separate-loadable-segments"),
                "%vek " + link(kind, out="classic", opts="-z noseparate-code"),
                "%vek " + link(kind, out="again", opts="-z noseparate-code -z separate-code")],
         vek=link(kind),
         stderr="",
         checks=[("./prog", {"stdout": "laid out\n"}),
                 ("python3 layout.py prog", {"stdout": "R RE R RW\n"}),
                 ("python3 layout.py libl.so", {"stdout": "R RE R RW\n"}),
                 ("./loadable && cmp prog loadable", {"stdout": "laid out\n"}),
                 ("./again && cmp prog again", {"stdout": "laid out\n"}),
                 # -z noseparate-code: the headers, code and read-only data
                 # in one segment, as before.
                 ("./classic", {"stdout": "laid out\n"}),
                 ("llvm-readelf -l classic", {"stdout_match": [
                     r"LOAD +0x000000 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ 0x[0-9a-f]+ R E 0x1000\n"
                     r" +LOAD .* RW  0x1000\n"]})])
    for kind_name, kind, cflags in (("executable", EXE, "-fno-pic"), ("PIE", PIE, "-fPIE"),
                                    ("static", STATIC, "-fno-pic"))
] + [
    # Code with nothing before it but the headers shares their page; a
    # script that puts code and data on one page gets one segment for
    # both (two would fight over the page's rights).
    dict(name="-z separate-code: code right after the headers, and a script without page breaks",
         files={"a.s": ".globl _start\n_start: movl $1, %eax\n movl value, %ebx\n int $0x80\n"
                       ".section .rodata\nvalue: .long 7\n",
                "s.ld": "SECTIONS { . = 0x08048000 + SIZEOF_HEADERS; .text : { *(.text) }\n"
                        ".rodata : { *(.rodata) } }\n"},
         setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                "%vek -m elf_i386 -static -T s.ld -o scripted a.o"],
         vek="-m elf_i386 -static -o prog a.o",
         stderr="",
         checks=[("./prog", {"exit": 7}),
                 ("llvm-readelf -l prog", {"stdout_match": [
                     r"LOAD +0x000000 0x08048000 0x08048000 0x[0-9a-f]+ 0x[0-9a-f]+ R E 0x1000\n"
                     r" +LOAD +0x001000 0x08049000 0x08049000 0x00004 0x00004 R   0x1000\n"]}),
                 ("./scripted", {"exit": 7}),
                 ("llvm-readelf -l scripted | grep -c LOAD", {"stdout": "1\n"})]),
]

# -z pack-relative-relocs: the same relative relocations, packed. The
# packed link has the layout of the plain one, so the addresses the loader
# relocates must be the same set.
RELR_LIB = r"""
static int a = 1, b = 2, c = 3;
int *lib_ptrs[40] = {&a, &b, &c, [20] = &a, [39] = &c};
static int *local_ptrs[] = {&a, &b, &c};
int lib_sum(void) { int s = 0; for (int i = 0; i < 40; i++) s += lib_ptrs[i] ? *lib_ptrs[i] : 0;
                    return s * 10 + *local_ptrs[2]; }
"""
RELR_MAIN = r"""
#include <stdio.h>
int lib_sum(void);
static const char *names[] = {"x", "y", "z"};
static int v = 4;
static int *vp[] = {&v, &v};
int main(void) { printf("%d %s%s%s %d\n", lib_sum(), names[0], names[1], names[2], *vp[1]); return 0; }
"""
# The places the loader relocates by the load address, as section+offset
# (the packed link's version need moves the sections a little).
RELATIVE_PLACES = r"""
import re, subprocess, sys
out = subprocess.run(["llvm-readelf", "-S", "-r", "-W", sys.argv[1]], capture_output=True, text=True).stdout
sections = [(m.group(1), int(m.group(2), 16), int(m.group(3), 16)) for m in
            re.finditer(r"\] (\S+) +\S+ +([0-9a-f]{8}) [0-9a-f]+ ([0-9a-f]+) ", out)]
places = []
for m in re.finditer(r"^([0-9a-f]{8}) +[0-9a-f]{8} R_386_RELATIVE", out, re.M):
    a = int(m.group(1), 16)
    name, start = next((n, s) for n, s, size in sections if s <= a < s + size and s)
    places.append(f"{name}+{a - start:#x}")
print(len(places), " ".join(sorted(places)))
"""


def relative_set(f, g):
    return (f"test \"$(python3 places.py {f})\" = \"$(python3 places.py {g})\" && "
            f"python3 places.py {f}", {"stdout_match": [r"^[1-9]\d* "]})


PACKED = r"\.relr\.dyn +RELR +([0-9a-f]{8}) [0-9a-f]{6} [0-9a-f]{6} 04 +A .*\n(.*\n)*.*\(RELR\) +0x0*"

RELR_CASES = [
    dict(name="-z pack-relative-relocs: a PIE and its library load and run",
         files={"lib.c": RELR_LIB, "main.c": RELR_MAIN, "places.py": RELATIVE_PLACES},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o",
                "clang -m32 -c -O2 -fPIE main.c -o main.o",
                "%vek " + link(LIB, out="libr.so", objs="lib.o", opts="-z pack-relative-relocs"),
                "%vek " + link(LIB, out="plain.so", objs="lib.o"),
                "%vek " + link(PIE, out="plain", objs="main.o libr.so"),
                "%vek " + link(PIE, out="off", objs="main.o libr.so",
                               opts="-z pack-relative-relocs -z nopack-relative-relocs")],
         vek=link(PIE, objs="main.o libr.so", opts="-z pack-relative-relocs"),
         stderr="",
         checks=[("./prog", {"stdout": "103 xyz 4\n"}),
                 ("env LD_BIND_NOW=1 ./prog", {"stdout": "103 xyz 4\n"}),
                 relative_set("prog", "plain"),
                 relative_set("libr.so", "plain.so"),
                 ("llvm-readelf -S -d prog", {"stdout_match": [PACKED], "stdout_lacks": ["RELCOUNT"]}),
                 ("llvm-readelf -S -d libr.so", {"stdout_match": [PACKED]}),
                 # The loader must know the packed form.
                 ("llvm-readelf -V prog libr.so | grep -c 'Name: GLIBC_ABI_DT_RELR'", {"stdout": "2\n"}),
                 # Far fewer records: what was 8 bytes a record is one bit.
                 ("test $(llvm-readelf -d prog | awk '/[(]RELRSZ[)]/ {print $3}') -lt "
                  "$(llvm-readelf -d plain | awk '/[(]RELSZ[)]/ {print $3}')", {}),
                 ("llvm-readelf -S -d -V plain plain.so off", {"stdout_lacks": ["RELR", "GLIBC_ABI_DT_RELR"]})]),
    # A relative relocation at an odd address cannot be packed: it stays a
    # record, counted by DT_RELCOUNT.
    dict(name="-z pack-relative-relocs: an unaligned relative relocation stays in .rel.dyn",
         files={"a.s": ".data\n.p2align 2\nhere: .long here, here + 4\n.byte 0\n.long here\n"
                       ".p2align 2\n.long here\n"},
         setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
         vek="-m elf_i386 -shared -z pack-relative-relocs -o out.so a.o",
         stderr="",
         checks=[("llvm-readelf -r -d out.so", {"stdout_match": [
             r"\(RELCOUNT\) +1\n",
             r"'\.rel\.dyn' at offset 0x[0-9a-f]+ contains 1 entries:\n.*\n[0-9a-f]{7}[13579bdf] +00000008 R_386_RELATIVE",
             r"'\.relr\.dyn' at offset 0x[0-9a-f]+ contains 3 entries:"]})]),
]

CASES = (BUILD_ID_CASES + RETAIN_CASES + NO_PLT_TLS_CASES + PROPERTY_CASES + RELRO_CASES +
         CPACK_CASES + SEPARATE_CODE_CASES + RELR_CASES)
