# Layout features that used to link into wrong or broken outputs: kept
# relocations in a final link (-q), split output sections, scripts that
# only name inputs, sections of one name with different flags, symbols
# read from --just-symbols files, tekhex input and MRI scripts. Each links
# a real program where one can run, and runs it.

import os
import runpy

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
SYMBOLS_ONLY_YAML = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Symbols:
  - Name: only_symbol
    Index: SHN_ABS
    Binding: STB_GLOBAL
    Value: 0x12345678
"""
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
        "name": "--just-symbols of a file without sections, first in a shared library",
        "files": {"probe.c": PROBE_C, "syms.yaml": SYMBOLS_ONLY_YAML},
        "setup": ["clang -m32 -c -O1 -fPIC probe.c -o probe-pic.o", "yaml2obj syms.yaml -o syms.o"],
        "vek": "-m elf_i386 -shared -o libprobe.so -R syms.o probe-pic.o",
        "checks": [
            ("llvm-readelf -S --dyn-syms libprobe.so",
             {"stdout_match": [r"\.dynsym +DYNSYM", r"\.hash +HASH",
                               r"12345678 +0 NOTYPE +GLOBAL DEFAULT +ABS only_symbol"]}),
        ],
    },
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

# Tekhex input: vek's own tekhex output read back, in a program that runs
# and as a raw image; crafted files for the reader's edge cases.
def tek(record_type, body):
    """One tekhex record with its length and checksum."""
    def value(c):
        if c.isdigit():
            return ord(c) - ord("0")
        if "A" <= c <= "Z":
            return ord(c) - ord("A") + 10
        if "a" <= c <= "z":
            return ord(c) - ord("a") + 40
        return {"$": 36, "%": 37, ".": 38, "_": 39}.get(c, 0)
    length = f"{len(body) + 5:02X}"
    total = sum(value(c) for c in length + record_type + body) & 0xff
    return f"%{length}{record_type}{total:02X}{body}\n"


TEK_END = "%0781010\n"
TEK_DATA_S = """
.data
.globl tek_table
tek_table: .asciz "from tekhex"
.p2align 2
.globl tek_count
tek_count: .long 42
.bss
.globl tek_zero
tek_zero: .zero 64
"""
TEK_MAIN_C = r"""
#include <stdio.h>
extern char tek_table[];
extern int tek_count;
extern char tek_zero[64];
int main(void) {
  int z = 0;
  for (int i = 0; i < 64; i++) z |= tek_zero[i];
  tek_count++;
  printf("%s %d %d\n", tek_table, tek_count, z);
  return 0;
}
"""
# The image program of the hex-format cases: .text at 0x1000, .data run at
# 0x8000 and loaded at 0x1200.
_hex = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "hex_formats.py"))
TEK_IMAGE_C, TEK_IMAGE_LD = _hex["C_PROGRAM"], _hex["IMAGE_SCRIPT"]
# .data runs at 0x8000 but is loaded at 0x1200: its bytes come back as an
# unnamed section there, and .data itself holds none.
TEK_BACK_LD = "SECTIONS { .text 0x1000 : { *(.text) } .image 0x1200 : { *(.sec3) } }\n"
TEK_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj data.s -o data.o",
    "clang -m32 -c -O1 main.c -o main.o",
    "%vek -nostdlib -static -e 0 --oformat tekhex -o data.tek data.o",
]
CASES += [
    {
        "name": f"tekhex data linked into a program ({how})",
        "files": {"data.s": TEK_DATA_S, "main.c": TEK_MAIN_C},
        "setup": TEK_SETUP,
        "vek": link("dyn", f"main.o --accept-unknown-input-arch {inputs}"),
        "checks": [
            ("./prog", {"stdout": "from tekhex 43 0\n"}),
            ("llvm-nm prog", {"stdout_match": [r" D tek_table$", r" D tek_count$", r" B tek_zero$"]}),
        ],
    }
    for how, inputs in (("-b tekhex", "-b tekhex data.tek -b elf32-i386"),
                        ("recognised", "data.tek"))
] + [
    {
        "name": "tekhex image read back gives the raw image",
        "files": {"p.c": TEK_IMAGE_C, "img.ld": TEK_IMAGE_LD, "back.ld": TEK_BACK_LD},
        "setup": [
            "clang -m32 -c -O2 -fno-pic -fno-pie -ffreestanding -fno-asynchronous-unwind-tables "
            "p.c -o p.o",
            "%vek -nostdlib -static -T img.ld -o p.elf p.o",
            "llvm-objcopy -O binary p.elf ref.bin",
            "%vek -nostdlib -static -T img.ld --oformat tekhex -o p.tek p.o",
        ],
        "vek": "--accept-unknown-input-arch -b tekhex p.tek -T back.ld --oformat binary -o back.bin",
        "checks": [
            ("cmp -n 516 back.bin ref.bin", {}),
            ("%vek --accept-unknown-input-arch -r -o back.o p.tek && llvm-readelf -S -s back.o",
             {"stdout_match": [r"\.text +PROGBITS +0+ \w+ 000028 ", r"\.data +NOBITS +0+ \w+ 000004 ",
                               r"\.sec3 +PROGBITS", r"00000022 +0 NOTYPE +GLOBAL DEFAULT +1 message",
                               r"00000000 +0 NOTYPE +GLOBAL DEFAULT +2 counter"]}),
        ],
    },
    {
        "name": "tekhex symbols: typed, untyped, local and absolute",
        "files": {"s.tek": tek("6", "3100" + "AABBCCDD" + "00" * 28)
                  + tek("3", "5.text131003104") + tek("3", "5.text8weak_one3102")
                  + tek("3", "5.text34main3100") + tek("3", "5.text76helper3103")
                  + tek("3", "1$24five15") + TEK_END},
        "vek": "--accept-unknown-input-arch -r -o s.o s.tek",
        "checks": [
            ("llvm-readelf -S s.o", {"stdout_match": [r"\.text +PROGBITS +0+ \w+ 000004 "],
                                     "stdout_lacks": [".sec"]}),
            ("llvm-nm s.o", {"stdout_match": [r"^00000002 \w weak_one$", r"^00000000 \w main$",
                                              r"^00000005 A five$"]}),
            ("llvm-objdump -s -j .text s.o", {"stdout_has": ["aabbccdd"]}),
        ],
    },
]

TEK_MALFORMED = [
    ("bad-checksum.tek", tek("6", "3100AABB")[:4] + "00" + tek("6", "3100AABB")[6:] + TEK_END,
     ["bad-checksum.tek:1: Bad checksum in Tekhex file\n"]),
    ("stray.tek", tek("6", "3100AABB") + "#\n" + TEK_END,
     ["stray.tek:2: Unexpected character `#' in Tekhex file\n"]),
    ("no-end.tek", tek("6", "3100AABB"), ["no-end.tek: file not recognized: File truncated\n"]),
    ("cut.tek", tek("6", "3100AABB")[:8], ["cut.tek: file not recognized: File truncated\n"]),
    ("odd-data.tek", tek("6", "3100AAB") + TEK_END,
     ["odd-data.tek:1: Unexpected character"]),
    ("bad-type.tek", tek("5", "3100") + TEK_END,
     ["bad-type.tek:1: Unexpected character `5' in Tekhex file\n"]),
    ("overlap.tek", tek("3", "2.a131003110") + tek("3", "2.b131083120") + TEK_END,
     ["overlap.tek: sections .a and .b overlap in Tekhex file\n"]),
    ("huge.tek", tek("6", "3100AABB") + tek("3", "5.text1310087FFFFFFF") + TEK_END,
     ["huge.tek: section .text is only partly given in Tekhex file\n"]),
    ("partial.tek", tek("6", "3100AABB") + tek("3", "5.text131003108") + TEK_END,
     ["partial.tek: section .text is only partly given in Tekhex file\n"]),
]
for file_name, text, messages in TEK_MALFORMED:
    CASES.append({
        "name": "malformed tekhex " + file_name,
        "files": {file_name: text},
        "vek": f"--oformat binary -o out.bin {file_name}",
        "exit": 1,
        "stderr_has": messages,
        "absent": ["out.bin"],
    })

# MRI scripts adjust the built-in layout: each command is seen in the
# program's layout, and the program still runs.
FREESTANDING_S = """
.text
.globl _start
_start:
  movl value, %ebx
  movl $1, %eax
  int $0x80
.data
value: .long 7
.section .note.mine,"a",@note
.long 0, 0, 0
.section .unused,"aw",@progbits
.long 99
"""
EXTRA_S = """
.section .mytext,"ax",@progbits
.globl from_mytext
from_mytext:
  movl $11, %eax
  ret
.section .mycode,"ax",@progbits
.globl from_mycode
from_mycode:
  movl $22, %eax
  ret
.section .tabl_one,"aw",@progbits
.globl tabl_one
tabl_one: .long 100
.section .tabl_two,"aw",@progbits
.globl tabl_two
tabl_two: .long 200
"""
EXTRA_C = r"""
#include <stdio.h>
extern int from_mytext(void), from_mycode(void);
extern int tabl_one, tabl_two;
extern char mri_public[];
int main(void) {
  printf("%d %d %d %d %lx\n", from_mytext(), from_mycode(), tabl_one, tabl_two,
         (unsigned long)mri_public);
  return 0;
}
"""
MRI_PROGRAM = [
    ("LOAD only", "LOAD main.o, parts.o\n", []),
    ("LOAD and BASE", "LOAD main.o\nload parts.o\nBASE 0x10000000\n",
     [("llvm-readelf -l prog", {"stdout_match": [r"LOAD +0x0+ 0x10000000 "]})]),
    ("SECT, the first for a name", "LOAD main.o parts.o\nSECT .data 0x0a000000\nSECT .data, 0x0b000000\n",
     [("llvm-readelf -S prog", {"stdout_match": [r"\.data +PROGBITS +0a000000 "]})]),
    ("ALIGN", "LOAD main.o parts.o\nALIGN .data = 0x1000\n",
     [("llvm-readelf -S prog", {"stdout_match": [r"\.data +PROGBITS +[0-9a-f]+000 .* 4096$"]})]),
    ("ALIGNMOD", "LOAD main.o parts.o\nALIGNMOD .text, 64\n",
     [("llvm-nm prog", {"stdout_match": [r"^[0-9a-f]{6}[048c]0 T twice$", r"^[0-9a-f]{6}[048c]0 T main$"]})]),
    ("ORDER", "LOAD main.o parts.o\nORDER .data, .rodata .text\n",
     [("llvm-readelf -S prog", {"stdout_match": [r"\] \.data .*\n.*\] \.rodata .*\n.*\] \.text "]})]),
    ("INCLUDE", "INCLUDE more.mri\nLOAD parts.o\n", []),
]
CASES += [
    {
        "name": f"MRI script: {what}",
        "files": dict(PROGRAM_FILES, **{"m.mri": script, "more.mri": "* more\nLOAD main.o\n"}),
        "setup": PROGRAM_SETUP,
        "vek": link("dyn", "-c m.mri"),
        "checks": [("./prog", {"stdout": PROGRAM_OUT})] + checks,
    }
    for what, script, checks in MRI_PROGRAM
] + [
    {
        "name": "MRI script: ALIAS, TRUNCATE and PUBLIC",
        "files": {"extra.s": EXTRA_S, "main.c": EXTRA_C,
                  "m.mri": "LOAD main.o extra.o\nALIAS .text, .mytext\nALIAS .code, .mycode\n"
                           "TRUNCATE 5\nPUBLIC mri_public = 0x1234\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj extra.s -o extra.o",
                  "clang -m32 -c -O1 -fno-pic main.c -o main.o"],
        "vek": link("dyn", "-c m.mri"),
        "checks": [
            ("./prog", {"stdout": "11 22 100 200 1234\n"}),
            ("llvm-readelf -S prog", {"stdout_match": [r"\.code +PROGBITS .* AX ", r"\.tabl +PROGBITS .* WA "],
                                      "stdout_lacks": [".mytext", ".mycode", ".tabl_"]}),
            ("llvm-nm prog", {"stdout_match": [r"^[0-9a-f]+ T from_mytext$"]}),
        ],
    },
    {
        "name": "MRI script: ABSOLUTE keeps only the sections it names",
        "files": {"fs.s": FREESTANDING_S, "m.mri": "LOAD fs.o\nABSOLUTE .text, .data\nSTART _start\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj fs.s -o fs.o"],
        "vek": "-m elf_i386 -static -nostdlib -c m.mri -o prog",
        "checks": [
            ("./prog", {"exit": 7}),
            ("llvm-readelf -S prog", {"stdout_has": [".text", ".data"],
                                      "stdout_lacks": [".note.mine", ".unused"]}),
        ],
    },
    {
        "name": "MRI script: FORMAT S and NAME, and --oformat over FORMAT",
        "files": {"fs.s": FREESTANDING_S, "m.mri": "CHIP 386\nLOAD fs.o\nFORMAT S\nNAME out.srec\nEND\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj fs.s -o fs.o"],
        "vek": "-m elf_i386 -static -nostdlib -c m.mri",
        "checks": [
            ("head -c 2 out.srec", {"stdout": "S0"}),
            ("%vek -m elf_i386 -static -nostdlib -c m.mri --oformat binary -o x.bin && "
             "head -c 4 x.bin | od -An -tx1", {"stdout_lacks": ["53 30"]}),
        ],
    },
]

MRI_ERRORS = [
    ("alignment not a power of two", "LOAD main.o parts.o\nALIGN .data = 3\n",
     ":m.mri:2: section alignment 0x3 is not a power of two\n"),
    ("ALIGNMOD not a power of two", "LOAD main.o parts.o\nALIGNMOD .text, 12\n",
     ":m.mri:2: subsection alignment 0xc is not a power of two\n"),
    ("TRUNCATE without a number", "LOAD main.o parts.o\nTRUNCATE x\n",
     ":m.mri:2: syntax error in MRI style script\n"),
    ("INCLUDE of a missing file", "INCLUDE nothere.mri\n",
     ": cannot open linker script file nothere.mri: No such file or directory\n"),
]
CASES += [
    {
        "name": f"MRI script error: {what}",
        "files": dict(PROGRAM_FILES, **{"m.mri": script}),
        "setup": PROGRAM_SETUP,
        "vek": link("dyn", "-c m.mri"),
        "exit": 1,
        "stderr_has": [message],
        "absent": ["prog"],
    }
    for what, script, message in MRI_ERRORS
]
