# Sizing at every thread count: the inputs' .eh_frame sections are parsed
# on the worker pool and the dynamic symbols' names hashed there, while CIE
# merging, the FDEs' order, the hash tables and every message stay those of
# one thread. Links with many frame sections (some damaged, between good
# ones) and many dynamic symbols are made at several thread counts and
# must agree byte for byte, with the same messages in the same order.
import os
import runpy

_THREADS = runpy.run_path(os.path.join(os.path.dirname(__file__), "threads.py"))
same_at_every_count = _THREADS["same_at_every_count"]

# Enough objects that the pool gets work: each has functions with frames,
# a shared personality-free CIE, and a few calls across objects.
COUNT = 40
UNITS = {f"u{i}.c": "".join(
    f"int f{i}_{j}(int x) {{ volatile int a[4] = {{x, {j}, {i}, 0}}; "
    f"return a[0] + a[1] + a[2] + (x > 1 ? f{(i + 1) % COUNT}_{j}(x - 1) : 0); }}\n"
    for j in range(4)) for i in range(COUNT)}
UNITS["main.c"] = ("#include <stdio.h>\n"
                   "int f0_0(int);\n"
                   "int main(void) { printf(\"sum %d\\n\", f0_0(3)); return 0; }\n")

# A CIE of an unknown version: the section cannot be understood, is copied
# as read, and switches the search table off.
BAD_FRAME = (".section .eh_frame,\"a\",@progbits\n"
             ".long 12\n.long 0\n.byte 7\n.byte 0,0,0,0,0,0,0\n")

# Frames with absolute addresses (an empty augmentation), which a shared
# library turns pc-relative: the CIE gains an FDE encoding.
ABS_FRAME = """.text
.globl abs_fn{n}
abs_fn{n}: ret
.section .eh_frame,"a",@progbits
cie: .long cie_end - cie_start
cie_start: .long 0
.byte 1
.asciz ""
.byte 1, 0x7c, 8, 0x0c, 4, 4, 0x88, 1
.p2align 2
cie_end:
fde: .long fde_end - fde_start
fde_start: .long fde_start - cie
.long abs_fn{n}
.long 1
.p2align 2
fde_end:
"""
ABS = (3, 21, 36)

OBJS = " ".join(f"../u{i}.o" for i in range(COUNT))
BAD_OBJS = " ".join(f"../u{i}.o" + (f" ../bad{i}.o" if i in (5, 17, 33) else "")
                    for i in range(COUNT))
SETUP = ([f"clang -m32 -c -O1 -fPIC -ffunction-sections -funwind-tables u{i}.c -o u{i}.o"
          for i in range(COUNT)]
         + ["clang -m32 -c -O1 main.c -o main.o"]
         + [f"llvm-mc -triple=i386 -filetype=obj bad.s -o bad{i}.o" for i in (5, 17, 33)]
         + [f"llvm-mc -triple=i386 -filetype=obj abs{n}.s -o abs{n}.o" for n in ABS])
FILES = dict(UNITS, **{"bad.s": BAD_FRAME}, **{f"abs{n}.s": ABS_FRAME.format(n=n) for n in ABS})
ABS_OBJS = " ".join(f"../u{i}.o" + (f" ../abs{i}.o" if i in ABS else "") for i in range(COUNT))
DYN = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog -Map prog.map "
       "%L/crt1.o %L/crti.o %G/crtbegin.o -L%L ../main.o {objs} {extra} -lc %G/crtend.o %L/crtn.o")
SHARED = ("-m elf_i386 -shared --eh-frame-hdr -soname libs.so -o prog -Map prog.map %L/crti.o "
          "%G/crtbeginS.o {objs} {extra} %G/crtendS.o %L/crtn.o")

CASES = [
    dict(name="frames-of-many-objects-dynamic-with-gc",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(DYN.format(objs=OBJS, extra="--gc-sections")),
                 ("t1/prog", {"stdout": "sum 9\n"}),
                 ("llvm-readelf -S t1/prog", {"stdout_has": [".eh_frame_hdr"]})]),
    # The damaged sections are reported in input order, once each.
    dict(name="damaged-frames-reported-in-input-order",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(DYN.format(objs=BAD_OBJS, extra="")),
                 ("t1/prog", {"stdout": "sum 9\n"}),
                 ("cat t1/err", {"stdout_match": [
                     r"(?s)error in \.\./bad5\.o\(\.eh_frame\); no \.eh_frame_hdr table will be "
                     r"created\..*error in \.\./bad17\.o\(\.eh_frame\).*"
                     r"error in \.\./bad33\.o\(\.eh_frame\)"]})]),
    # A shared library: frame addresses made pc-relative, both hash styles
    # with the bucket count searched for (-O1), many dynamic symbols.
    dict(name="frames-and-hash-tables-of-a-shared-library",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(SHARED.format(objs=ABS_OBJS, extra="-O1 --hash-style=both")),
                 ("llvm-readelf --dyn-syms t1/prog", {"stdout_has": ["f39_3", "f0_0"]}),
                 ("llvm-readelf -S t1/prog", {"stdout_has": [".kiv.hash", ".hash",
                                                             ".eh_frame_hdr"]})]),
]

# Frame relocations listed out of offset order: the parse reads them
# sorted, while the section's own records (which the relocation of the
# section and --emit-relocs use) keep the order of the input.
UNSORTED = """--- !ELF
FileHeader:
  Class:           ELFCLASS32
  Data:            ELFDATA2LSB
  Type:            ET_REL
  Machine:         EM_386
  SectionHeaderStringTable: .strtab
Sections:
  - Name:            .text
    Type:            SHT_PROGBITS
    Flags:           [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign:    0x4
    Content:         C390C3
  - Name:            .eh_frame
    Type:            SHT_PROGBITS
    Flags:           [ SHF_ALLOC ]
    AddressAlign:    0x4
    Content:         1400000000000000017A5200017C08011B0C040488010000100000001C0000000000000001000000000000001000000030000000010000000200000000000000
  - Name:            .rel.eh_frame
    Type:            SHT_REL
    Flags:           [ SHF_INFO_LINK ]
    Link:            .symtab
    AddressAlign:    0x4
    Info:            .eh_frame
    Relocations:
      - Offset:          0x34
        Symbol:          .text
        Type:            R_386_PC32
      - Offset:          0x20
        Symbol:          .text
        Type:            R_386_PC32
  - Type:            SectionHeaderTable
    Sections:
      - Name:            .strtab
      - Name:            .text
      - Name:            .eh_frame
      - Name:            .rel.eh_frame
      - Name:            .symtab
Symbols:
  - Name:            .text
    Type:            STT_SECTION
    Section:         .text
  - Name:            _start
    Section:         .text
    Binding:         STB_GLOBAL
  - Name:            g
    Section:         .text
    Binding:         STB_GLOBAL
    Value:           0x1
...
"""
CASES.append(dict(
    name="unsorted-frame-relocations-keep-their-order",
    files={"r.yaml": UNSORTED},
    setup=["yaml2obj r.yaml -o r.o"],
    vek="-m elf_i386 --eh-frame-hdr -q -o out r.o",
    checks=[("llvm-readelf -r out", {"stdout_match": [
        r"(?s)\.rel\.eh_frame.*08049050 .*R_386_PC32.*\n0804903c .*R_386_PC32"]}),
            ("llvm-readelf -S out", {"stdout_has": [".eh_frame_hdr"]})]))
