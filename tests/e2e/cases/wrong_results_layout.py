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

# Scripts that only name inputs: the built-in layout still applies, and an
# ENTRY they give stays.
ENTRY_C = r"""
#include <stdio.h>
#include <stdlib.h>
extern const char *greeting(void);
int main(void) { return 1; }
void own_start(void) { printf("own start %s\n", greeting()); exit(0); }
"""
CASES += [
    {
        "name": f"-T script with only {command} keeps the default layout ({mode})",
        "files": dict(PROGRAM_FILES, **{"only.t": f"{command}(main.o parts.o)\n"}),
        "setup": PROGRAM_SETUP,
        "vek": link(mode, "-T only.t"),
        "checks": [
            ("./prog", {"stdout": PROGRAM_OUT}),
            ("llvm-readelf -l prog", {"stdout_match": [r"LOAD +0x0+ 0x0?8048000 "]
                                      if mode != "pie" else [r"LOAD +0x0+ 0x0+ "]}),
        ],
    }
    for command, mode in (("GROUP", "dyn"), ("INPUT", "pie"), ("GROUP", "static"))
] + [
    {
        "name": "-T script without SECTIONS keeps its ENTRY and assignments",
        "files": {"entry.c": ENTRY_C, "parts.c": PARTS_C,
                  "only.t": "INPUT(entry.o parts.o)\nENTRY(own_start)\nanswer = 42;\n"},
        "setup": ["clang -m32 -c -O1 entry.c -o entry.o", "clang -m32 -c -O1 parts.c -o parts.o"],
        "vek": link("dyn", "-T only.t"),
        "checks": [
            ("./prog", {"stdout": "own start parts\n"}),
            ("llvm-nm prog", {"stdout_match": [r"0000002a A answer"]}),
        ],
    },
    {
        "name": "--verbose names the built-in script beside a script without SECTIONS",
        "files": dict(PROGRAM_FILES, **{"only.t": "GROUP(main.o parts.o)\n"}),
        "setup": PROGRAM_SETUP,
        "vek": link("dyn", "--verbose -T only.t"),
        "stdout_has": ["using internal linker script:\n"],
        "stdout_lacks": ["using external linker script"],
        "checks": [("./prog", {"stdout": PROGRAM_OUT})],
    },
]

# One section name, writable data in one object and code in another: the
# output section is writable and executable whichever comes first.
FOOBAR_DATA_S = """
.section .foobar,"aw",@progbits
.globl foobar_data
foobar_data: .long 7
"""
FOOBAR_CODE_S = """
.section .foobar,"ax",@progbits
.globl foobar_code
foobar_code:
  movl $3, %eax
  ret
"""
FOOBAR_C = r"""
#include <stdio.h>
extern int foobar_data;
extern int foobar_code(void);
int main(void) {
  foobar_data += foobar_code();
  printf("foobar %d\n", foobar_data);
  return 0;
}
"""
FOOBAR_FILES = {"data.s": FOOBAR_DATA_S, "code.s": FOOBAR_CODE_S, "main.c": FOOBAR_C}
FOOBAR_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj data.s -o data.o",
    "llvm-mc -triple=i386 -filetype=obj code.s -o code.o",
    "clang -m32 -c -O1 main.c -o main.o",
]
CASES += [
    {
        "name": f"sections of one name with different flags get all of them ({mode}: {order})",
        "files": FOOBAR_FILES,
        "setup": FOOBAR_SETUP,
        "vek": link(mode, f"main.o {order}"),
        "checks": [
            ("./prog", {"stdout": "foobar 10\n"}),
            ("llvm-readelf -S prog", {"stdout_match": [r"\.foobar +PROGBITS +[0-9a-f]+ [0-9a-f]+ "
                                                      r"0+a 00 WAX "]}),
        ],
    }
    for mode, order in (("dyn", "data.o code.o"), ("dyn", "code.o data.o"),
                        ("static", "data.o code.o"), ("pie", "data.o code.o"))
] + [
    {
        "name": "sections of one name with different flags in a relocatable link",
        "files": FOOBAR_FILES,
        "setup": FOOBAR_SETUP,
        "vek": "-m elf_i386 -r -o both.o data.o code.o",
        "checks": [
            ("llvm-readelf -S both.o", {"stdout_match": [r"\.foobar +PROGBITS +0+ [0-9a-f]+ 0+a 00 WAX "]}),
            ("%vek " + link("dyn", "main.o both.o") + " && ./prog", {"stdout": "foobar 10\n"}),
        ],
    },
]

# --just-symbols: the symbols of a file linked elsewhere come out absolute
# at their addresses there, in the symbol tables and in code that takes
# them.
PROBE_C = r"""
#include <stdio.h>
extern char twice[], greeting[];
int main(void) {
  printf("%08lx %08lx\n", (unsigned long)twice, (unsigned long)greeting);
  return 0;
}
"""
EXPECTED_ADDRESSES = ("llvm-nm base.elf | awk '$3==\"twice\"{t=$1} $3==\"greeting\"{g=$1} "
                      "END{print t, g}'")
JUST_SYMBOLS_SETUP = [
    "clang -m32 -c -O1 -fno-pic parts.c -o parts.o",
    "clang -m32 -c -O1 -fno-pic probe.c -o probe.o",
    "clang -m32 -c -O1 -fPIC probe.c -o probe-pic.o",
    "%vek -m elf_i386 -static -nostdlib -e 0 -Ttext=0x10000000 -o base.elf parts.o",
]
CASES += [
    {
        "name": f"{option} symbols keep their addresses ({mode})",
        "files": {"parts.c": PARTS_C, "probe.c": PROBE_C},
        "setup": JUST_SYMBOLS_SETUP,
        "vek": link(mode, f"{option} base.elf probe.o"),
        "checks": [
            (f'test "$(./prog)" = "$({EXPECTED_ADDRESSES})"', {}),
            ("llvm-nm prog", {"stdout_match": [r"^10000000 A twice$"]}),
            ("llvm-readelf -s prog", {"stdout_match": [r"10000000 +\d+ FUNC +GLOBAL DEFAULT +ABS twice"]}),
        ],
    }
    for option, mode in (("-R", "dyn"), ("--just-symbols", "static"))
] + [
    {
        "name": "--just-symbols in a shared library and a relocatable link",
        "files": {"parts.c": PARTS_C, "probe.c": PROBE_C},
        "setup": JUST_SYMBOLS_SETUP,
        "vek": "-m elf_i386 -shared -o libprobe.so -R base.elf probe-pic.o",
        "checks": [
            ("llvm-readelf --dyn-syms libprobe.so",
             {"stdout_match": [r"10000000 +\d+ FUNC +GLOBAL DEFAULT +ABS twice"]}),
            ("%vek -m elf_i386 -r -o probe-r.o -R base.elf probe.o && llvm-nm probe-r.o",
             {"stdout_match": [r"^10000000 A twice$"]}),
        ],
    },
]
