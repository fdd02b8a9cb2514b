# Layout features that used to link into wrong or broken outputs: kept
# relocations in a final link (-q), split output sections, scripts that
# only name inputs, sections of one name with different flags, symbols
# read from --just-symbols files, tekhex input and MRI scripts. Each links
# a real program where one can run, and runs it.

LIBDIRS = "-L%G -L%L"


def link(mode, objs, extra=""):
    """The usual command line for MODE (dyn, pie or static) with EXTRA options."""
    if mode == "static":
        return (f"-m elf_i386 -static {extra} -o prog %L/crt1.o %L/crti.o %G/crtbeginT.o "
                f"{LIBDIRS} {objs} --start-group -lgcc -lgcc_eh -lc --end-group "
                "%G/crtend.o %L/crtn.o")
    pie = mode == "pie"
    s = "S" if pie else ""
    return (f"-m elf_i386 {'-pie ' if pie else ''}--eh-frame-hdr -dynamic-linker "
            f"/lib/ld-linux.so.2 {extra} -o prog %L/{s}crt1.o %L/crti.o %G/crtbegin{s}.o "
            f"{LIBDIRS} {objs} -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc "
            f"%G/crtend{s}.o %L/crtn.o")


# A small program spread over two objects: strings, a table of function
# pointers in initialised data, a counter in .bss, calls across objects.
MAIN_C = r"""
#include <stdio.h>
#include <string.h>
extern int twice(int);
extern int thrice(int);
extern const char *greeting(void);
int (*table[])(int) = {twice, thrice};
static int calls;
int main(void) {
  int sum = 0;
  for (unsigned i = 0; i < sizeof table / sizeof table[0]; i++) sum += table[i](7), calls++;
  printf("%s sum=%d calls=%d len=%zu\n", greeting(), sum, calls, strlen(greeting()));
  return 0;
}
"""
PARTS_C = r"""
static const char text[] = "parts";
int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }
const char *greeting(void) { return text; }
"""
PROGRAM_OUT = "parts sum=35 calls=2 len=5\n"
PROGRAM_FILES = {"main.c": MAIN_C, "parts.c": PARTS_C}
PROGRAM_SETUP = [
    "clang -m32 -c -O1 -g main.c -o main.o",
    "clang -m32 -c -O1 -g parts.c -o parts.o",
]

# An empty writable section whose section symbol a relocation names: the
# section leaves the output, so the kept relocation must be rewritten
# against a section that stays.
EMPTY_TARGET_S = r"""
.section .empty_target,"aw",@progbits
.text
.globl empty_target_address
empty_target_address:
  movl $.empty_target, %eax
  ret
"""

CASES = [
    {
        "name": f"-q keeps the relocations of a C program ({mode})",
        "files": PROGRAM_FILES,
        "setup": PROGRAM_SETUP,
        "vek": link(mode, "main.o parts.o", "-q"),
        "checks": [
            ("./prog", {"stdout": PROGRAM_OUT}),
            ("llvm-readelf -S prog", {"stdout_match": [r"\.rel\.text +REL ", r"\.rel\.data +REL ",
                                                      r"\.rel\.eh_frame +REL ",
                                                      r"\.rel\.debug_info +REL "]}),
            ("llvm-readelf -r prog", {"stdout_match": [
                r"R_386_32 +[0-9a-f]+ +twice", r"R_386_32 +[0-9a-f]+ +thrice",
                r"R_386_PLT32 +[0-9a-f]+ +greeting"]}),
        ],
    }
    for mode in ("dyn", "pie", "static")
] + [
    {
        "name": "-q rewrites a relocation against a section that left the output",
        "files": dict(PROGRAM_FILES, **{"empty.s": EMPTY_TARGET_S}),
        "setup": PROGRAM_SETUP + ["llvm-mc -triple=i386 -filetype=obj empty.s -o empty.o"],
        "vek": link("dyn", "main.o parts.o empty.o", "-q"),
        "checks": [
            ("./prog", {"stdout": PROGRAM_OUT}),
            ("llvm-readelf -S prog", {"stdout_lacks": [".empty_target"]}),
            # The instruction's operand is the address the relocation names.
            ("llvm-objdump -dr --no-show-raw-insn prog",
             {"stdout_match": [r"<empty_target_address>:\n +[0-9a-f]+:\s+movl\s+\$\d+, "
                               r"%eax.*\n\s+[0-9a-f]+: +R_386_32\s+\.(data|init_array|bss)\n"]}),
        ],
    },
] + [
    {
        "name": f"{option} splits output sections of many inputs ({mode})",
        "files": PROGRAM_FILES,
        "setup": PROGRAM_SETUP,
        "vek": link(mode, "main.o parts.o", option),
        "checks": [
            ("./prog", {"stdout": PROGRAM_OUT}),
            ("llvm-readelf -S prog", {"stdout_match": [r"\.text\.1 +PROGBITS", r"\.data\.1 +PROGBITS"]}),
        ],
    }
    for option, mode in (("--split-by-file", "dyn"), ("--split-by-file=1", "static"),
                         ("-q --split-by-reloc=1 --split-by-file", "pie"))
] + [
    {
        "name": "--split-by-reloc splits a relocatable link, whose output then links",
        "files": PROGRAM_FILES,
        "setup": PROGRAM_SETUP,
        "vek": "-m elf_i386 -r --split-by-reloc=2 -o both.o main.o parts.o",
        "checks": [
            ("llvm-readelf -S both.o", {"stdout_match": [r"\.text\.1 +PROGBITS",
                                                        r"\.rel\.text\.\d +REL"]}),
            ("%vek " + link("dyn", "both.o") + " && ./prog", {"stdout": PROGRAM_OUT}),
        ],
    },
]
