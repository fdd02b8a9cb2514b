# i386 relocations in static links: values of the relocations that non-PIC
# code uses, fields that do not fit, and malformed relocations.

SCRIPT = """SECTIONS {
  .text 0x8048000 : { *(.text) }
  .data 0x8100000 : { *(.data) }
}
"""

# Two inputs at fixed places, so that every value is known: a.o's .text at
# 0x8048000, b.o's (main) at 0x8048070, .data at 0x8049000.
SCRIPT_AB = """SECTIONS {
  .text 0x8048000 : { a.o(.text) }
  .text.b 0x8048070 : { b.o(.text) }
  .data 0x8049000 : { *(.data) }
}
"""

# Every relocation a non-PIC program uses, in range. The program exits 0
# only when the 8-bit jump reaches main; .data holds the other values.
VALUES_A = r"""
.text
.globl _start
_start:
  .byte 0xeb
  .byte main - . - 1         # R_386_PC8: jmp main
  .fill 100,1,0xf4
.data
.globl words
words:
  .long abs32                # R_386_32 against an absolute symbol
  .word abs16                # R_386_16
  .byte abs8                 # R_386_8
  .byte 0
  .word main - .             # R_386_PC16
  .long main - .             # R_386_PC32
  .long words                # R_386_32
"""

VALUES_B = r"""
.globl abs32, abs16, abs8
abs32 = 0x1234
abs16 = 0xfffe
abs8 = 0xff
.text
.globl main
main:
  movl $1, %eax
  movl $0, %ebx
  int $0x80
"""

def overflow_case(name, source, defs, message):
    return dict(
        name=name,
        files={"a.s": source, "b.s": defs, "t.ld": SCRIPT},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
               "llvm-mc -triple=i386 -filetype=obj b.s -o b.o"],
        vek="-T t.ld -o out a.o b.o",
        exit=1,
        stderr_has=[message],
    )


FAR_ABS = ".globl far\nfar = 0x12345\n"
FAR_TEXT = ".text\n.globl far\nfar: ret\n"

CASES = [
    dict(
        name="static-values-in-range",
        files={"a.s": VALUES_A, "b.s": VALUES_B, "t.ld": SCRIPT_AB},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
               "llvm-mc -triple=i386 -filetype=obj b.s -o b.o"],
        vek="-T t.ld -o out a.o b.o",
        checks=[
            ("./out", {"exit": 0}),
            # 0x1234; 0xfffe, 0xff, 0; main - 0x8049008 = -0xf98;
            # main - 0x804900a = -0xf9a; words.
            ("llvm-readelf -x .data out",
             {"stdout_has": ["34120000 feffff00 68f066f0 ffff0090"]}),
            # A static link has no dynamic relocation sections, not even
            # empty ones.
            ("llvm-readelf -S out", {"stdout_lacks": [".rel"]}),
        ],
    ),
    overflow_case("r386-16-out-of-range", ".data\n.word far\n", FAR_ABS,
                  "a.o:(.data+0x0): relocation truncated to fit: R_386_16 against symbol `far' "
                  "defined in *ABS* section in out"),
    overflow_case("r386-8-out-of-range", ".data\n.byte far\n", ".globl far\nfar = 0x100\n",
                  "a.o:(.data+0x0): relocation truncated to fit: R_386_8 against symbol `far' "
                  "defined in *ABS* section in out"),
    # .data lies 0xb8000 bytes after .text.
    overflow_case("r386-pc8-out-of-range", ".data\n.byte far - .\n", FAR_TEXT,
                  "a.o:(.data+0x0): relocation truncated to fit: R_386_PC8 against symbol `far' "
                  "defined in .text section in b.o"),
    overflow_case("r386-pc16-out-of-range", ".data\n.word far - .\n", FAR_TEXT,
                  "a.o:(.data+0x0): relocation truncated to fit: R_386_PC16 against symbol `far' "
                  "defined in .text section in b.o"),
    dict(
        name="relocation-outside-its-section",
        files={"a.s": ".text\n.globl _start\n_start: ret\n.reloc 0x40, R_386_32, _start\n",
               "t.ld": SCRIPT},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        vek="-T t.ld -o out a.o",
        exit=1,
        stderr_has=["a.o: relocation at offset 0x40 lies outside section `.text'",
                    "final link failed"],
    ),
]
