# Damaged or hostile inputs that were once linked with exit status 0 into
# something wrong, or stopped the link with an internal error: each now
# ends in a clear message naming the input.

ELF_TYPE = '''--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: %s, Machine: EM_386}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "c3"}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
'''

LIB = "int lib_value(void) { return 42; }\n"
MAIN = "extern int lib_value(void);\nint main(void) { return lib_value(); }\n"
DYN = ("-m elf_i386 -dynamic-linker /lib/ld-linux.so.2 -o prog %L/crt1.o %L/crti.o "
       "%G/crtbegin.o -L%G -L%L main.o {lib} -lc %G/crtend.o %L/crtn.o")


def set_type(path, value):
    """A command that overwrites the ELF header's e_type of PATH."""
    return (f"printf '\\\\x{value & 0xff:02x}\\\\x{value >> 8:02x}' | "
            f"dd of={path} bs=1 seek=16 conv=notrunc 2>/dev/null")


CASES = [
    # An ELF file of no known kind is refused, not linked as an object.
    dict(name=f"elf-type-{name}-refused", files={"t.yaml": ELF_TYPE % value},
         setup=["yaml2obj t.yaml -o t.o"], vek="-m elf_i386 -o prog t.o", exit=1,
         stderr_has=["t.o: file not recognized: unknown file type\n"], absent=["prog"])
    for name, value in [("none", "ET_NONE"), ("os-specific", "0xfe00"),
                        ("processor-specific", "0xff00")]
] + [
    # A shared library whose type was damaged would otherwise bring its own
    # loader tables into the program; in an archive the member is refused.
    dict(name="damaged-shared-library-refused", files={"lib.c": LIB, "main.c": MAIN},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 main.c -o main.o",
                "%vek -m elf_i386 -shared -o libv.so lib.o", set_type("libv.so", 0)],
         vek=DYN.format(lib="libv.so"), exit=1,
         stderr_has=["libv.so: file not recognized: unknown file type\n"], absent=["prog"]),
    dict(name="damaged-archive-member-refused", files={"lib.c": LIB, "main.c": MAIN},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c -O2 main.c -o main.o",
                set_type("lib.o", 0xfe01), "llvm-ar rc libv.a lib.o"],
         vek=DYN.format(lib="libv.a"), exit=1, absent=["prog"],
         stderr_has=["libv.a: could not read symbols: Archive object file in wrong format\n"]),
]

# Thread-local accesses that cannot be linked correctly.
TLS_IE_DEBUG = '''
  .section .tbss,"awT",@nobits
  .globl tv
tv: .long 0
  .text
  .globl f
f: movl tv@indntpoff, %eax
  ret
  .section .debug_info,"",@progbits
  .long tv@indntpoff
'''
TLS_LE_DEBUG = TLS_IE_DEBUG.replace(".long tv@indntpoff", ".long tv@ntpoff")
# The assembler marks `nt` thread-local, but it lives in .data.
TLS_IE32_DATA = '''
  .data
  .globl nt
nt: .long 0
  .text
  .globl g
g: movl nt@gottpoff(%ebx), %eax
  ret
'''
TLS_LOCAL_DATA = TLS_IE32_DATA.replace("  .globl nt\n", "")

CASES += [
    dict(name="tls-ie-in-debug-section-of-shared-library", files={"t.s": TLS_IE_DEBUG},
         setup=["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
         vek="-m elf_i386 -shared -o lib.so t.o", exit=1, absent=["lib.so"],
         stderr_match=[r"vek: t\.o\(\.debug_info\+0x0\): R_386_TLS_IE relocation against `tv' in "
                       r"a section that is not loaded needs a dynamic relocation; it cannot be "
                       r"used in a shared object\n"],
         stderr_lacks=["internal error"]),
    dict(name="tls-le-in-debug-section-of-shared-library", files={"t.s": TLS_LE_DEBUG},
         setup=["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
         vek="-m elf_i386 -shared -o lib.so t.o", exit=1, absent=["lib.so"],
         stderr_has=["t.o(.debug_info+0x0): R_386_TLS_LE relocation against `tv' in a section "
                     "that is not loaded"],
         stderr_lacks=["internal error"]),
] + [
    dict(name=f"tls-ie32-against-data-{what}-{kind}", files={"t.s": source},
         setup=["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
         vek=f"-m elf_i386 {options} -e g -o out t.o", exit=1, absent=["out"],
         stderr_match=[rf"vek: t\.o\(\.text\+0x2\): R_386_TLS_IE_32 relocation against `{name}', "
                       r"which is not thread-local\n"])
    # A local symbol is reached through its section's symbol.
    for what, source, name in [("global", TLS_IE32_DATA, "nt"), ("local", TLS_LOCAL_DATA, r"\.data")]
    for kind, options in [("shared", "-shared"), ("executable", "")]
]

# Input scripts that name each other. A loop is reported naming the script
# instead of being followed until descriptors or the stack run out; a
# script named twice without a loop is fine; finished scripts are closed,
# so a long chain needs no more descriptors than a short one.
CHAIN = '''
import sys
n, kind = int(sys.argv[1]), sys.argv[2]
for i in range(n):
    with open(f"s{i}.ld", "w") as f:
        f.write(f"{kind}(s{i + 1}.ld)\\n" if i < n - 1 else f"{kind}(main.o)\\n")
'''
OBJ = {"main.c": "int main(void) { return 0; }\n", "chain.py": CHAIN}
OBJ_SETUP = ["clang -m32 -c -O2 main.c -o main.o"]

CASES += [
    dict(name="input-script-names-itself", files=dict(OBJ, **{"self.ld": "INPUT(self.ld)\n"}),
         setup=OBJ_SETUP, vek="-m elf_i386 -e main -o prog self.ld", exit=1, absent=["prog"],
         stderr_match=[r"^\S*vek: self\.ld: input scripts loop: self\.ld names it again\n$"]),
    dict(name="input-scripts-loop-through-group",
         files=dict(OBJ, **{"a.ld": "INPUT(main.o b.ld)\n", "b.ld": "GROUP(c.ld)\n",
                            "c.ld": "INPUT(a.ld)\n"}),
         setup=OBJ_SETUP, vek="-m elf_i386 -e main -o prog a.ld", exit=1, absent=["prog"],
         stderr_match=[r"^\S*vek: a\.ld: input scripts loop: c\.ld names it again\n$"]),
    dict(name="input-script-named-twice-is-no-loop",
         files=dict(OBJ, **{"a.ld": "INPUT(common.ld)\n", "b.ld": "GROUP(common.ld)\n",
                            "common.ld": "INPUT(libm.a)\n"}),
         setup=OBJ_SETUP + ["llvm-ar rcs libm.a main.o"],
         vek="-m elf_i386 -e main -u main -o prog a.ld b.ld common.ld", exists=["prog"]),
    dict(name="long-input-chain-with-few-descriptors", files=OBJ,
         setup=OBJ_SETUP + ["python3 chain.py 3000 INPUT"],
         checks=[("ulimit -n 32; %vek -m elf_i386 -e main -o prog s0.ld && test -x prog", {})]),
    # 60,000 levels of INPUT are read one after another; groups nest by
    # recursion and are refused past a depth that the stack allows.
    dict(name="very-deep-input-chain", files=OBJ,
         setup=OBJ_SETUP + ["python3 chain.py 60000 INPUT"],
         vek="-m elf_i386 -e main -o prog s0.ld", exists=["prog"]),
    dict(name="very-deep-group-chain-refused", files=OBJ,
         setup=OBJ_SETUP + ["python3 chain.py 60000 GROUP"],
         vek="-m elf_i386 -e main -o prog s0.ld", exit=1, absent=["prog"],
         stderr_match=[r"^\S*vek: s1001\.ld: groups of input scripts nested too deeply\n$"]),
    # Running out of descriptors is reported as such, not as a missing file.
    dict(name="descriptors-exhausted-reported", files=OBJ,
         setup=OBJ_SETUP + [f"cp main.o o{i}.o" for i in range(8)] + ["llvm-ar rcs libo.a main.o"],
         checks=[("ulimit -n 6; %vek -m elf_i386 -e main -o prog -r o0.o o1.o o2.o o3.o o4.o "
                  "o5.o o6.o o7.o", dict(exit=1, stderr_has=["cannot open o", ": Too many open files"],
                                        stderr_lacks=["cannot find"])),
                 ("test ! -e prog", {})]),
]

# A damaged alignment of 2**31 on a debugging section of two objects puts
# the output's sections past 4 GB, which 32-bit file offsets cannot reach:
# the link used to write a 4 GB file with wrapped offsets.
# set_field.py FILE SECTION OFFSET VALUE: one 32-bit field of a section
# header (offset 4 is sh_type, 32 sh_addralign).
SET_FIELD = '''
import struct, sys
path, name = sys.argv[1], sys.argv[2].encode()
field, value = int(sys.argv[3], 0), int(sys.argv[4], 0)
data = bytearray(open(path, "rb").read())
shoff, = struct.unpack_from("<I", data, 32)
shnum, shstrndx = struct.unpack_from("<HH", data, 48)
names = struct.unpack_from("<I", data, shoff + shstrndx * 40 + 16)[0]
for i in range(shnum):
    at = shoff + i * 40
    n = struct.unpack_from("<I", data, at)[0]
    if data[names + n:data.index(b"\\0", names + n)] == name:
        struct.pack_into("<I", data, at + field, value)
open(path, "wb").write(data)
'''
HUGE_ALIGN = '''--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - {Name: .text, Type: SHT_PROGBITS, Flags: [SHF_ALLOC, SHF_EXECINSTR], Content: "c3"}
  - {Name: .debug_str, Type: SHT_PROGBITS, Content: "00112233"}
'''
CASES += [
    dict(name="output-past-4gb-refused", files={"a.yaml": HUGE_ALIGN, "set_field.py": SET_FIELD},
         setup=["yaml2obj a.yaml -o a.o", "python3 set_field.py a.o .debug_str 32 0x80000000",
                "cp a.o b.o"],
         vek="-m elf_i386 -r -o out.o a.o b.o", exit=1, absent=["out.o"],
         stderr_has=["out.o: the output would reach past the 4 GB that a 32-bit ELF file can "
                     "address\n", "final link failed: File too big\n"]),
]

# An .eh_frame whose CIE has an augmentation the editor does not know is
# copied as it is (with the "error in" report and no search table). That is
# sound while its relocations all apply; an entry for code of a discarded
# group would keep a pointer to nowhere, and fails the link instead.
FRAMES = '''
  .section .text.f,"axG",@progbits,f,comdat
  .globl f
f:
.Lf: ret
  .text
  .globl g
g:
.Lg: ret
  .section .eh_frame,"a",@progbits
cie:
  .long cie_end - cie_start
cie_start:
  .long 0
  .byte 1
  .asciz AUGMENTATION
  .uleb128 1
  .sleb128 -4
  .byte 8
  .uleb128 1
  .byte 0x1b
  .byte 0x0c, 4, 4
  .balign 4
cie_end:
  .long fde1_end - fde1_start
fde1_start:
  .long fde1_start - cie
  .long .Lf - .
  .long 1
  .uleb128 0
  .balign 4
fde1_end:
  .long fde2_end - fde2_start
fde2_start:
  .long fde2_start - cie
  .long .Lg - .
  .long 1
  .uleb128 0
  .balign 4
fde2_end:
'''
FRAME_USER = "  .text\n  .globl _start\n_start: call f\n  call g\n  ret\n"
# The same COMDAT function f, with a frame of its own.
OTHER_F = ('  .section .text.f,"axG",@progbits,f,comdat\n  .globl f\nf: .cfi_startproc\n'
           '  ret\n  .cfi_endproc\n')
FRAME_FILES = {"good.s": FRAMES.replace("AUGMENTATION", '"zR"'),
               "bad.s": FRAMES.replace("AUGMENTATION", '"zRX"'),
               "user.s": FRAME_USER, "other.s": OTHER_F}
FRAME_SETUP = [f"llvm-mc -triple=i386 -filetype=obj {n}.s -o {n}.o"
               for n in ("good", "bad", "user", "other")]
CASES += [
    dict(name="eh-frame-unedited-copy-with-removed-code-fails", files=FRAME_FILES,
         setup=FRAME_SETUP, vek="-m elf_i386 --eh-frame-hdr -o prog user.o other.o bad.o",
         exit=1, absent=["prog"],
         stderr_has=["error in bad.o(.eh_frame); no .eh_frame_hdr table will be created.\n",
                     "bad.o(.eh_frame+0x20): the frame entry refers to the removed section "
                     "`.text.f'; the damaged .eh_frame cannot be copied as it is\n"]),
    # Nothing removed: every pointer applies, the section is copied as read.
    dict(name="eh-frame-unedited-copy-kept-when-sound", files=FRAME_FILES, setup=FRAME_SETUP,
         vek="-m elf_i386 --eh-frame-hdr -o prog user.o bad.o", exists=["prog"],
         stderr_has=["error in bad.o(.eh_frame); no .eh_frame_hdr table will be created.\n"],
         checks=[("llvm-objdump -s -j .eh_frame prog | grep -c zRX", dict(stdout="1\n"))]),
    # An editable one drops the frame entry of the discarded copy of f.
    dict(name="eh-frame-edited-drops-removed-code", files=FRAME_FILES, setup=FRAME_SETUP,
         vek="-m elf_i386 --eh-frame-hdr -o prog user.o other.o good.o", exists=["prog"],
         stderr="",
         checks=[("llvm-dwarfdump --eh-frame prog | grep -c FDE", dict(stdout="2\n"))]),
]

# A relocation section whose type was changed is no longer read as the
# relocations of its section; by its name the built-in script puts it into
# .rel.dyn, where its records would reach the loader with the object's own
# relocation types, symbol numbers (past the end of .dynsym) and offsets.
PIC_UTIL = ("extern int other(int);\nint counter;\n"
            "int util(int n) { return other(n) + counter; }\n")
CASES += [
    dict(name=f"relocation-section-type-changed-{kind}",
         files={"util.c": PIC_UTIL, "set_field.py": SET_FIELD},
         setup=["clang -m32 -c -O2 -fPIC util.c -o util.o",
                f"python3 set_field.py util.o .rel.text 4 {sh_type}"],
         vek=f"-m elf_i386 -shared -o lib.so util.o", exit=1, absent=["lib.so"],
         stderr_has=["util.o: section `.rel.text' goes into the relocation section `.rel.dyn' of "
                     "the output but does not hold relocations of the loader against its dynamic "
                     "symbols\n"])
    for kind, sh_type in [("note", 7), ("progbits", 1)]
] + [
    # A relocatable link would copy them into the object as relocations
    # with meaningless symbol numbers.
    dict(name="relocation-section-type-changed-relocatable",
         files={"util.c": PIC_UTIL, "set_field.py": SET_FIELD},
         setup=["clang -m32 -c -O2 -fPIC util.c -o util.o",
                "python3 set_field.py util.o .rel.text 4 7"],
         vek="-m elf_i386 -r -o out.o util.o", exit=1, absent=["out.o"],
         stderr_has=["util.o: section `.rel.text' goes into the relocation section `.rel.text' of "
                     "the output but does not hold relocations of the loader against its dynamic "
                     "symbols\n"]),
    # The sound input still links, its dynamic relocations all in .dynsym.
    dict(name="relocation-section-unchanged-links", files={"util.c": PIC_UTIL},
         setup=["clang -m32 -c -O2 -fPIC util.c -o util.o"],
         vek="-m elf_i386 -shared -o lib.so util.o", exists=["lib.so"],
         checks=[("llvm-readelf -r lib.so | grep -c R_386_GLOB_DAT", dict(stdout="1\n"))]),
]

# Explicit program headers with `> RAM AT> ROM`: a section aligned further
# in RAM than its load address is in ROM cannot share the segment, whose
# file image follows the load addresses while the loader maps by address.
# Its bytes used to fall outside every loaded segment, silently lost.
ROM_RAM = '''MEMORY { ROM (rx) : ORIGIN = 0x100000, LENGTH = 1M
         RAM (rwx) : ORIGIN = 0x200000, LENGTH = 1M }
PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS {
  .text : { *(.text*) } > ROM :text
  .data : { *(.data) } > RAM AT> ROM :data
  .big : { *(.big) } > RAM AT> ROM :data
}
'''
ROM_RAM_PROGRAM = '''  .text
  .globl _start
_start: movl big, %eax
  ret
  .data
  .byte 0x11, 0x22, 0x33
  .section .big,"aw",@progbits
  .balign ALIGN
big: .long 0x44556677
'''
CASES += [
    dict(name="rom-ram-alignment-gap-refused",
         files={"s.ld": ROM_RAM, "t.s": ROM_RAM_PROGRAM.replace("ALIGN", "64")},
         setup=["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
         vek="-m elf_i386 -T s.ld -o prog t.o", exit=1, absent=["prog"],
         stderr_has=["prog: section `.big' lies 0x40 bytes into segment 1 by its address but 0x3 "
                     "by its load address; give it its own segment or load addresses aligned as "
                     "its addresses are\n"]),
    # Without the gap the sections pack alike in both regions.
    dict(name="rom-ram-without-gap-links",
         files={"s.ld": ROM_RAM, "t.s": ROM_RAM_PROGRAM.replace("ALIGN", "1")},
         setup=["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
         vek="-m elf_i386 -T s.ld -o prog t.o",
         checks=[("llvm-readelf -l prog",
                  dict(stdout_match=[r"LOAD +0x002000 0x00200000 0x00100006 0x00007 0x00007 RW"])),
                 ("llvm-objdump -s -j .big prog", dict(stdout_has=["200003 77665544"]))]),
]

# A thread-local access to an undefined symbol that its own object calls a
# function: the access models are not applied to functions, so nothing was
# sized for it; with --noinhibit-exec the link went on into an internal
# error. It is reported as not thread-local, as for a defined function.
TLS_IE_UNDEFINED = '''--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "a100000000658b00c3"
  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - {Offset: 1, Symbol: ext, Type: R_386_TLS_IE}
Symbols:
  - {Name: _start, Section: .text, Binding: STB_GLOBAL}
  - {Name: ext, Type: %s, Binding: STB_GLOBAL}
'''
CASES += [
    dict(name=f"tls-ie-against-undefined-{kind}-{output}", files={"t.yaml": TLS_IE_UNDEFINED % kind},
         setup=["yaml2obj t.yaml -o t.o"],
         vek=f"-m elf_i386 {options} --noinhibit-exec -o out t.o", exit=1,
         stderr_has=["t.o(.text+0x1): R_386_TLS_IE relocation against `ext', which is not "
                     "thread-local\n"],
         stderr_lacks=["internal error"])
    for kind in ["STT_FUNC", "STT_GNU_IFUNC"]
    for output, options in [("static", "-static"), ("pie", "-pie"), ("shared", "-shared")]
]
