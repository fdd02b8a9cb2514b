# Diagnostics that name the source line: undefined references and
# relocation overflows in objects compiled with each DWARF version, with
# functions in their own sections, with inlining, in archive members and
# without debugging information (the symbol table answers); then objects
# whose debugging sections are damaged: the lookup reports the damage once,
# falls back to the symbol table and never crashes.
#
# -fdebug-compilation-dir=/src gives every object the same compilation
# directory, so the file names in the messages are fixed.

CC = "clang -m32 -c -fno-pic -fdebug-compilation-dir=/src"

MAIN = """extern void foo(void);
extern int bar;

int main(void) {
  foo();
  return bar;
}
"""

MULTI = """extern int foo(int);
extern int bar;

static int helper(int x) {
  return foo(x) + 1;
}

int first(int y) {
  return helper(y) + bar;
}

int second(void) {
  return foo(2);
}
"""

MANY = "extern int nosuch(void);\nint f(void) {\n  int t = 0;\n" + \
    "  t += nosuch();\n" * 7 + "  return t;\n}\n"

OVERFLOW = """  .text
  .globl _start
_start:
  nop
  movb $big, %al
  ret
"""

MAIN_LINES = ("main.o: In function `main':\n"
              "/src/main.c:5: undefined reference to `foo'\n"
              "/src/main.c:6: undefined reference to `bar'\n")

MULTI_LINES = ("multi.o: In function `first':\n"
               "/src/multi.c:9: undefined reference to `bar'\n"
               "multi.o: In function `helper':\n"
               "/src/multi.c:5: undefined reference to `foo'\n"
               "multi.o: In function `second':\n"
               "/src/multi.c:13: undefined reference to `foo'\n")

# Section headers of a little-endian ELF32 file, by name:
# (header offset, contents offset, size).
ELF_SECTIONS = r'''
import struct
def sections(b):
    shoff, = struct.unpack_from('<I', b, 0x20)
    entsize, count, strndx = struct.unpack_from('<HHH', b, 0x2e)
    headers = [struct.unpack_from('<10I', b, shoff + i * entsize) for i in range(count)]
    names = headers[strndx][4]
    out = {}
    for i, h in enumerate(headers):
        name = b[names + h[0]:b.index(b'\0', names + h[0])].decode()
        out[name] = (shoff + i * entsize, h[4], h[5])
    return out
'''

# patch.py SRC DST SECTION OFFSET BYTE: one byte of a section's contents.
PATCH = ELF_SECTIONS + r'''
import sys
src, dst, name, at, value = sys.argv[1:]
b = bytearray(open(src, 'rb').read())
header, offset, size = sections(b)[name]
b[offset + int(at, 0)] = int(value, 0)
open(dst, 'wb').write(b)
'''

# fuzz.py TOOL OBJECT...: every object with each byte of each debugging
# section (and of its relocation section) replaced by 0x00, 0x7f, 0x80 and
# 0xff, and with each debugging section cut to every shorter size; the tool
# asks for the position of every code byte of every variant, and must
# answer for each file (no crash, no abort).
FUZZ = ELF_SECTIONS + r'''
import os, random, struct, subprocess, sys
tool, objects = sys.argv[1], sys.argv[2:]
os.makedirs('variants', exist_ok=True)
paths = []
for obj in objects:
    data = open(obj, 'rb').read()
    for name, (header, offset, size) in sections(data).items():
        debugging = name.startswith(('.debug', '.line', '.stab'))
        if not (debugging or name.startswith(('.rel.debug', '.rel.line', '.rel.stab'))):
            continue
        for at in range(size):
            for value in (0x00, 0x7f, 0x80, 0xff):
                if data[offset + at] == value:
                    continue
                b = bytearray(data)
                b[offset + at] = value
                paths.append(('%s%s.%d.%d' % (obj, name, at, value), b))
        # A fixed series of variants with several bytes replaced at once
        # (lengths and offsets that point far away, counts that run long).
        chance = random.Random(size * 7919 + len(paths))
        for n in range(64 if size else 0):
            b = bytearray(data)
            for _ in range(chance.randint(2, 6)):
                b[offset + chance.randrange(size)] = chance.choice((0, 0xff, chance.randrange(256)))
            paths.append(('%s%s.mix%d' % (obj, name, n), b))
        if debugging:
            for cut in range(size):
                b = bytearray(data)
                struct.pack_into('<I', b, header + 20, cut)
                paths.append(('%s%s.cut%d' % (obj, name, cut), b))
files = []
for name, b in paths:
    path = os.path.join('variants', name)
    open(path, 'wb').write(b)
    files.append(path)
survived = 0
for i in range(0, len(files), 400):
    chunk = files[i:i + 400]
    run = subprocess.run([tool, '-all'] + chunk, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit('tool failed (%d) on one of %s ...: %s' % (run.returncode, chunk[0], run.stderr[-2000:]))
    answered = [l for l in run.stdout.splitlines() if ' answered' in l]
    if len(answered) != len(chunk):
        sys.exit('tool answered for %d of %d files' % (len(answered), len(chunk)))
    survived += len(chunk)
print('%d variants survived' % survived)
'''


def link_case(name, flags, source, text, entry="main", exit=1):
    base = source.split(".")[0]
    return {
        "name": name,
        "files": {source: text},
        "setup": [f"{CC} {flags} {source} -o {base}.o"],
        "vek": f"-m elf_i386 -e {entry} -o prog {base}.o",
        "exit": exit,
    }


CASES = [
    dict(link_case(f"undefined references name the source line ({flags})", flags, "main.c", MAIN),
         stderr=MAIN_LINES, absent=["prog"])
    for flags in ("-g", "-gdwarf-2", "-gdwarf-4", "-gdwarf-5", "-g -O2")
]

CASES += [
    dict(link_case("without debugging information the symbol table names function and file",
                   "", "main.c", MAIN),
         stderr="main.o: In function `main':\n"
                "main.c:(.text+0xe): undefined reference to `foo'\n"
                "main.c:(.text+0x13): undefined reference to `bar'\n"),
]

CASES += [
    dict(link_case(f"functions in their own sections each get a heading ({flags})",
                   f"{flags} -O0 -ffunction-sections", "multi.c", MULTI, entry="first"),
         stderr=MULTI_LINES)
    for flags in ("-gdwarf-4", "-gdwarf-5")
]

CASES += [
    dict(link_case("a call inlined into another function is reported in the inlined function",
                   "-g -O2", "multi.c", MULTI, entry="first"),
         stderr="multi.o: In function `helper':\n"
                "/src/multi.c:5: undefined reference to `foo'\n"
                "multi.o: In function `first':\n"
                "/src/multi.c:9: undefined reference to `bar'\n"
                "multi.o: In function `second':\n"
                "/src/multi.c:13: undefined reference to `foo'\n"),
    dict(link_case("many references in one function: one heading, then the summary",
                   "-g -O0", "many.c", MANY, entry="f"),
         stderr="many.o: In function `f':\n"
                + "".join(f"/src/many.c:{line}: undefined reference to `nosuch'\n"
                          for line in range(4, 9))
                + "many.o:/src/many.c:9: more undefined references to `nosuch' follow\n"),
    {
        "name": "a relocation overflow names the source line of the assembly",
        "files": {"ov.s": OVERFLOW},
        "setup": ["llvm-mc -triple=i386 -filetype=obj -g --fdebug-compilation-dir=/src ov.s -o ov.o"],
        "vek": "-m elf_i386 --defsym big=0x1234 -o prog ov.o",
        "exit": 1,
        "stderr": "ov.o: In function `_start':\n/src/ov.s:5: relocation truncated to fit: "
                  "R_386_8 against symbol `big' defined in *ABS* section in prog\n",
    },
    {
        "name": "an archive member and a second file each get their own heading",
        "files": {"main.c": MAIN, "multi.c": MULTI},
        "setup": [f"{CC} -g main.c -o main.o",
                  f"{CC} -g -O0 -ffunction-sections multi.c -o multi.o",
                  "llvm-ar rcs libm.a main.o"],
        "vek": "-m elf_i386 -e first -u main -o prog multi.o libm.a",
        "exit": 1,
        "stderr": MULTI_LINES + MAIN_LINES.replace("main.o:", "libm.a(main.o):"),
    },
]

# Damaged debugging information: (title, compile flags, section, offset,
# byte, the report).  After the report the symbol table answers.
DAMAGE = (
    ("a unit of an unknown version", "-gdwarf-4", ".debug_info", 4, 7,
     "Dwarf Error: found dwarf version '7', this reader only handles version 2, 3 and 4 "
     "information."),
    ("a line table of an unknown version", "-gdwarf-5", ".debug_line", 4, 9,
     "Dwarf Error: Unhandled .debug_line version 9."),
    ("an abbreviation offset that finds no unit abbreviation", "-gdwarf-4", ".debug_info", 6,
     0x30, "Dwarf Error: Could not find abbrev number 1."),
    ("an address size of 3", "-gdwarf-4", ".debug_info", 10, 3,
     "Dwarf Error: found address size '3', this reader can only handle address sizes '2', '4' "
     "and '8'."),
    ("an address size of 8", "-gdwarf-4", ".debug_info", 10, 8,
     "Dwarf Error: found address size '8', this reader can not handle sizes greater than '4'."),
    ("a unit DIE with abbreviation 0", "-gdwarf-4", ".debug_info", 11, 0,
     "Dwarf Error: Bad abbrev number: 0."),
    ("a line range of 0", "-gdwarf-4", ".debug_line", 14, 0,
     "Dwarf Error: mangled line number section."),
    ("a version 4 line table without operations per instruction", "-gdwarf-4", ".debug_line",
     11, 0, "Dwarf Error: Invalid maximum operations per instruction."),
)

CASES += [
    {
        "name": f"damaged debugging information: {title}",
        "files": {"main.c": MAIN, "patch.py": PATCH},
        "setup": [f"{CC} {flags} main.c -o good.o",
                  f"python3 patch.py good.o main.o {section} {offset} {value}"],
        "vek": "-m elf_i386 -e main -o prog main.o",
        "exit": 1,
        "stderr_has": [f"vek: {report}\n"
                       "main.o: In function `main':\n"
                       "main.c:(.text+0xe): undefined reference to `foo'\n"
                       "main.c:(.text+0x13): undefined reference to `bar'\n"],
    }
    for title, flags, section, offset, value, report in DAMAGE
]

CASES += [
    {
        "name": "every byte of the debugging sections damaged, every cut: no crash",
        "files": {"main.c": MAIN, "multi.c": MULTI, "ov.s": OVERFLOW, "fuzz.py": FUZZ},
        "setup": [f"{CC} -gdwarf-2 main.c -o v2.o",
                  f"{CC} -gdwarf-4 -ffunction-sections multi.c -o v4.o",
                  f"{CC} -gdwarf-5 main.c -o v5.o",
                  f"{CC} -gdwarf-5 -O2 -ffunction-sections multi.c -o v5multi.o",
                  "llvm-mc -triple=i386 -filetype=obj -g ov.s -o asm.o"],
        "checks": [("python3 fuzz.py %tools/nearest_line v2.o v4.o v5.o v5multi.o asm.o",
                    {"exit": 0, "stdout_match": [r"^\d+ variants survived$"]})],
    },
    {
        "name": "the lookup tool answers every offset of an object",
        "files": {"multi.c": MULTI},
        "setup": [f"{CC} -gdwarf-5 -O0 -ffunction-sections multi.c -o multi.o"],
        "checks": [("%tools/nearest_line multi.o .text.first 0 0x10",
                    {"exit": 0, "stdout": ".text.first+0x0: /src/multi.c:8 first\n"
                                          ".text.first+0x10: /src/multi.c:9 first\n"})],
    },
]

# The function that both the stabs and the DWARF 1 sources below describe,
# with its call of foo.
CALLING_MAIN = """  .text
  .globl main
main:
  nop
  nop
  call foo
  ret
.Lend:
"""

# Stabs: a directory and file N_SO pair, a function "main:F1" and its line
# stabs (values relative to the function), relocated against main.
STABS = CALLING_MAIN + """
  .section .stabstr,"",@progbits
.Ls0: .asciz ""
.Ls1: .asciz "/src/"
.Ls2: .asciz "s.c"
.Ls3: .asciz "main:F1"
.Lsend:

  .section .stab,"",@progbits
  .long 0, 0x00070000, .Lsend-.Ls0
  .long .Ls1-.Ls0, 0x64, main
  .long .Ls2-.Ls0, 0x64, main
  .long .Ls3-.Ls0, 0x24, main
  .long 0, 0x00030044, 0
  .long 0, 0x00040044, 2
  .long 0, 0x00050044, 7
  .long 0, 0x64, {last}
"""

# Symbols only: a local function after the first file symbol, a global one
# and a local one after the second.
SYMBOLS = """  .file "one.c"
  .text
  .type f1,@function
f1:
  call foo
  .file "two.c"
  .globl g
  .type g,@function
g:
  call foo
  .type h,@function
h:
  call foo
"""

# DWARF version 1: a compilation unit with its statement list in ".line"
# and one global subroutine, both relocated against main.
DWARF1 = CALLING_MAIN + """
  .section .debug,"",@progbits
.Ld:
.Lcu:
  .long .Lcu_end - .Lcu
  .short 0x0011
  .short 0x0012
  .long .Lcu_sib - .Ld
  .short 0x0038
  .asciz "d1.c"
  .short 0x0111
  .long main
  .short 0x0121
  .long .Lend
  .short 0x0106
  .long 0
.Lcu_end:
.Lfn:
  .long .Lfn_end - .Lfn
  .short 0x0006
  .short 0x0012
  .long .Lfn_sib - .Ld
  .short 0x0038
  .asciz "main"
  .short 0x0111
  .long main
  .short 0x0121
  .long .Lend
.Lfn_end:
.Lfn_sib:
  .long 4
.Lcu_sib:
  .long 4
  .long 4

  .section .line,"",@progbits
.Ll:
  .long .Ll_end - .Ll
  .long main
  .long 3
  .short 0
  .long 0
  .long 4
  .short 0
  .long 2
  .long 5
  .short 0
  .long 7
  .long 6
  .short 0
  .long 8
.Ll_end:
"""

CPP = """int g(int);
namespace n {
int f(int x) {
  return g(x);
}
}
"""

CASES += [
    {
        "name": "stabs name the directory, file, function and line",
        "files": {"st.s": STABS.format(last=".Lend")},
        "setup": ["llvm-mc -triple=i386 -filetype=obj st.s -o st.o"],
        "vek": "-m elf_i386 -e main -o prog st.o",
        "exit": 1,
        "stderr": "st.o: In function `main':\n/src/s.c:4: undefined reference to `foo'\n",
    },
    {
        "name": "a pc-relative stab relocation is refused and the position stays plain",
        "files": {"st.s": STABS.format(last="foo - .")},
        "setup": ["llvm-mc -triple=i386 -filetype=obj st.s -o st.o"],
        "vek": "-m elf_i386 -e main -o prog st.o",
        "exit": 1,
        "stderr_has": ["vek: Unsupported .stab relocation\n"
                       "st.o:(.text+0x3): undefined reference to `foo'\n"],
    },
    {
        "name": "file symbols name the file of local functions and of globals before a second one",
        "files": {"sy.s": SYMBOLS},
        "setup": ["llvm-mc -triple=i386 -filetype=obj sy.s -o sy.o"],
        "vek": "-m elf_i386 -e g -o prog sy.o",
        "exit": 1,
        "stderr": "sy.o: In function `f1':\none.c:(.text+0x1): undefined reference to `foo'\n"
                  "sy.o: In function `g':\n(.text+0x6): undefined reference to `foo'\n"
                  "sy.o: In function `h':\ntwo.c:(.text+0xb): undefined reference to `foo'\n",
    },
] + [
    {
        "name": f"C++ functions are named by their linkage names ({title})",
        "files": {"cx.cc": CPP},
        "setup": ["clang++ -m32 -c -g -fno-pic -fdebug-compilation-dir=/src cx.cc -o cx.o"],
        "vek": f"-m elf_i386 {options} -e _ZN1n1fEi -o prog cx.o",
        "exit": 1,
        "stderr": f"cx.o: In function `{function}':\n/src/cx.cc:4: undefined reference to `{callee}'\n",
    }
    for title, options, function, callee in (("demangled", "", "n::f(int)", "g(int)"),
                                              ("--no-demangle", "--no-demangle", "_ZN1n1fEi",
                                               "_Z1gi"))
]

CASES += [
    {
        "name": "DWARF 1 names the unit's file, the subroutine and the line",
        "files": {"d1.s": DWARF1},
        "setup": ["llvm-mc -triple=i386 -filetype=obj d1.s -o d1.o"],
        "vek": "-m elf_i386 -e main -o prog d1.o",
        "exit": 1,
        "stderr": "d1.o: In function `main':\nd1.c:4: undefined reference to `foo'\n",
    },
    {
        "name": "every byte of DWARF 1 and stabs sections damaged, every cut: no crash",
        "files": {"d1.s": DWARF1, "st.s": STABS.format(last=".Lend"), "fuzz.py": FUZZ},
        "setup": ["llvm-mc -triple=i386 -filetype=obj d1.s -o d1.o",
                  "llvm-mc -triple=i386 -filetype=obj st.s -o st.o"],
        "checks": [("python3 fuzz.py %tools/nearest_line d1.o st.o",
                    {"exit": 0, "stdout_match": [r"^\d+ variants survived$"]})],
    },
]

# An object without debugging information whose ".kiv_debuglink" names a
# separate debug file (with its CRC): the information is read from there,
# beside the object or in its ".debug" directory; a file whose CRC differs
# is not used.
DEBUGLINK = r'''
import sys, zlib
source, debug, out = sys.argv[1:]
crc = zlib.crc32(open(debug, 'rb').read())
open(out, 'w').write(open(source).read() +
    '\n  .section .kiv_debuglink,"",@progbits\n  .asciz "main.debug"\n  .balign 4\n'
    '  .long %d\n' % crc)
'''

DEBUGLINK_SETUP = [f"{CC} -g main.c -o main.debug",
                   "clang -m32 -S -fno-pic main.c -o plain.s",
                   "python3 debuglink.py plain.s main.debug linked.s",
                   "llvm-mc -triple=i386 -filetype=obj linked.s -o main.o"]

CASES += [
    {
        "name": f"a separate debug file named by .kiv_debuglink ({title})",
        "files": {"main.c": MAIN, "debuglink.py": DEBUGLINK},
        "setup": DEBUGLINK_SETUP + moves,
        "checks": [("%tools/nearest_line main.o .text 0xe", {"exit": 0, "stdout": answer})],
    }
    for title, moves, answer in (
        ("beside the object", [], ".text+0xe: /src/main.c:5 main\n"),
        ("in .debug/", ["mkdir .debug", "mv main.debug .debug/"],
         ".text+0xe: /src/main.c:5 main\n"),
        ("CRC differs: not used", ["echo changed >> main.debug"], ".text+0xe: main.c:0 main\n"),
    )
]

CASES += [
    {
        "name": f"a compilation directory with a host part is used from its '/' ({flags})",
        "files": {"main.c": MAIN},
        "setup": [f"clang -m32 -c -fno-pic {flags} -fdebug-compilation-dir=host.:/src main.c -o main.o"],
        "vek": "-m elf_i386 -e main -o prog main.o",
        "exit": 1,
        "stderr": MAIN_LINES,
    }
    for flags in ("-gdwarf-4", "-gdwarf-5")
]

# A multiple definition is reported while the files are loaded, before any
# section is placed; the undefined reference of the same file comes from the
# final link.  Both find their lines in the one cache of the file.
TWIN_MAIN = """extern void foo(void);

int twin(void) {
  return 1;
}

int main(void) {
  foo();
  return twin();
}
"""

TWIN = """int twin(void) {
  return 2;
}
"""

CASES += [
    {
        "name": f"reports before and after layout about one file both name their lines ({flags})",
        "files": {"md.c": TWIN_MAIN, "md2.c": TWIN},
        "setup": [f"{CC} {flags} md.c -o md.o", f"{CC} {flags} md2.c -o md2.o"],
        "vek": "-m elf_i386 -e main -o prog md2.o md.o",
        "exit": 1,
        "stderr": "md.o: In function `twin':\n/src/md.c:3: multiple definition of `twin'\n"
                  "md2.o:/src/md2.c:1: first defined here\n"
                  "md.o: In function `main':\n/src/md.c:8: undefined reference to `foo'\n",
    }
    for flags in ("-gdwarf-4", "-gdwarf-5")
]

CASES += [
    {
        "name": "a link reads the source lines from the separate debug file",
        "files": {"main.c": MAIN, "debuglink.py": DEBUGLINK},
        "setup": DEBUGLINK_SETUP,
        "vek": "-m elf_i386 -e main -o prog main.o",
        "exit": 1,
        "stderr": MAIN_LINES,
    },
]

CASES += [
    {
        "name": "neither debugging information nor a function symbol: the plain position",
        "files": {"bare.s": "  .text\n  nop\n  call foo\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj bare.s -o bare.o"],
        "vek": "-m elf_i386 -o prog bare.o",
        "exit": 1,
        "stderr_has": ["\nbare.o:(.text+0x2): undefined reference to `foo'\n"],
    },
]

CASES += [
    {
        "name": "stabs: an address before the first line stab gets that line",
        "files": {"st.s": STABS.format(last=".Lend").replace("0x00030044, 0", "0x00030044, 1")},
        "setup": ["llvm-mc -triple=i386 -filetype=obj st.s -o st.o"],
        "checks": [("%tools/nearest_line st.o .text 0 1 2 7",
                    {"exit": 0, "stdout": ".text+0x0: /src/s.c:3 main\n"
                                          ".text+0x1: /src/s.c:3 main\n"
                                          ".text+0x2: /src/s.c:4 main\n"
                                          ".text+0x7: /src/s.c:5 main\n"})],
    },
]
