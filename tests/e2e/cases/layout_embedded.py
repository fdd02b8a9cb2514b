# Embedded layouts from user scripts: MEMORY regions with AT> load
# addresses, PHDRS, ASSERT and script symbols, checked in the section
# headers, program headers and symbol table of the output.
SOURCE = {"a.s": ".text\n.globl _start\n_start: movl $data1, %eax\n ret\n"
                 ".data\ndata1: .long 1, 2, 3, 4\n"
                 ".bss\n.lcomm buf, 64\n"}
OBJ = ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"]

BOARD = """MEMORY { rom (rx) : ORIGIN = 0x10000, LENGTH = 0x1000
         ram (rw!x) : ORIGIN = 0x20000, LENGTH = 0x1000 }
PHDRS { text PT_LOAD; data PT_LOAD; }
SECTIONS {
  .text : { *(.text) } >rom :text
  .data : { _sdata = .; *(.data) _edata = .; } >ram AT>rom :data
  _sidata = LOADADDR(.data);
  .bss : { _sbss = .; *(.bss) _ebss = .; } >ram :data
  ASSERT(_ebss <= ORIGIN(ram) + LENGTH(ram), "ram overflow")
  /DISCARD/ : { *(.comment) *(.note*) }
}
"""


def files(script):
    f = dict(SOURCE)
    f["t.ld"] = script
    return f


CASES = [
    dict(name="board-script-addresses-and-load-addresses",
         files=files(BOARD), setup=OBJ, vek="-T t.ld a.o -o out",
         checks=[
             ("llvm-readelf -S out", dict(stdout_match=[
                 r"\.text\s+PROGBITS\s+00010000 \S+ 000006",
                 r"\.data\s+PROGBITS\s+00020000 \S+ 000010",
                 r"\.bss\s+NOBITS\s+00020010 \S+ 000040"])),
             ("llvm-readelf -l out", dict(stdout_match=[
                 r"LOAD\s+0x\S+ 0x00010000 0x00010000 0x00006 0x00006 R E",
                 r"LOAD\s+0x\S+ 0x00020000 0x00010006 0x00010 0x00050 RW"])),
             ("llvm-readelf -s out", dict(stdout_match=[
                 r"00020000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+\d+ _sdata",
                 r"00020010\s+0 NOTYPE\s+GLOBAL DEFAULT\s+\d+ _edata",
                 r"00010006\s+0 NOTYPE\s+GLOBAL DEFAULT\s+ABS _sidata",
                 r"00020050\s+0 NOTYPE\s+GLOBAL DEFAULT\s+\d+ _ebss"])),
         ]),
    dict(name="assert-fails-the-link",
         files=files(BOARD.replace("LENGTH = 0x1000 }", "LENGTH = 0x20 }")),
         setup=OBJ, vek="-T t.ld a.o -o out", exit=1,
         stderr_has=["ram overflow"]),
    # Overlay members share a run address and get consecutive load
    # addresses; `.` continues past the largest member.
    dict(name="overlay-members",
         files={"a.s": ".text\n.globl _start\n_start: ret\n"
                       ".section .ov1,\"ax\"\n.fill 0x20, 1, 1\n"
                       ".section .ov2,\"ax\"\n.fill 0x30, 1, 2\n",
                "t.ld": "SECTIONS { .text 0x1000 : { *(.text) }\n"
                        "OVERLAY 0x4000 : AT (0x8000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } }\n"
                        ".after : { LONG(0x11223344) } }\n"},
         setup=OBJ, vek="-T t.ld a.o -o out",
         checks=[("llvm-readelf -S -l out", dict(stdout_match=[
             r"\.ov1\s+PROGBITS\s+00004000 \S+ 000020",
             r"\.ov2\s+PROGBITS\s+00004000 \S+ 000030",
             r"\.after\s+PROGBITS\s+00004030 ",
             r"LOAD\s+0x\S+ 0x00004000 0x00008000 0x00020 0x00020",
             r"LOAD\s+0x\S+ 0x00004000 0x00008020 0x00034 0x00034"]))]),
    # Moving `.` inside a section pads with the section's fill; an empty
    # section is left out unless a symbol is defined in it.
    dict(name="padding-fill-and-empty-sections",
         files={"a.s": ".text\n.globl _start\n_start: ret\n",
                "t.ld": "SECTIONS { .text 0x1000 : { *(.text) . = . + 3; } =0xcc\n"
                        ".empty : { *(.nothing) }\n"
                        ".marked : { *(.nothing) marker = .; }\n"
                        ".data : { *(.data) } }\n"},
         setup=OBJ, vek="-T t.ld a.o -o out",
         checks=[("llvm-readelf -S out", dict(stdout_match=[r"\.text\s+PROGBITS\s+00001000 \S+ 000004"],
                                               stdout_lacks=[".empty", ".marked", " .data"])),
                 ("llvm-objdump -s -j .text out", dict(stdout_has=["c3cccccc"])),
                 ("llvm-readelf -s out", dict(stdout_match=[r"00001004\s+0 NOTYPE\s+GLOBAL DEFAULT\s+\S+ marker"]))]),
]
