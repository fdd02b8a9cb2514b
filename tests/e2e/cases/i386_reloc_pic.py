# PIC code in a static link: the GOT holds link-time addresses, loads of
# symbols that bind locally become address computations.

SCRIPT = """SECTIONS {
  .text 0x8048000 : { *(.text) }
  .got 0x804a000 : { *(.got) }
  .got.plt 0x804a100 : { *(.got.plt) }
  .data 0x8100000 : { *(.data) }
}
"""

# PIC code in a static link: the GOT holds link-time addresses.
PIC = r"""
.text
.globl _start
_start:
  call 1f
1:popl %ebx
  addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
  movl value@GOT(%ebx), %eax       # R_386_GOT32X, relaxable
  movl (%eax), %ecx
  pushl counter@GOT(%ebx)          # R_386_GOT32
  popl %edx
  addl (%edx), %ecx
  leal value@GOTOFF(%ebx), %eax    # R_386_GOTOFF
  addl (%eax), %ecx
  call exit_with@PLT               # R_386_PLT32 to a local definition
.globl exit_with
exit_with:
  movl %ecx, %ebx
  movl $1, %eax
  int $0x80
.data
.globl value, counter
value: .long 10
counter: .long 22
"""

CASES = [
    dict(
        name="pic-code-against-the-static-got",
        files={"a.s": PIC, "t.ld": SCRIPT},
        setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        vek="-T t.ld -o out a.o",
        checks=[
            # 10 + 22 + 10.
            ("./out", {"exit": 42}),
            ("llvm-readelf -x .got out", {"stdout_has": ["0x0804a000 04001008 00001008"]}),
            # movl value@GOT(%ebx) became leal value@GOTOFF(%ebx).
            ("llvm-objdump -d out", {"stdout_has": ["804800c: 8d 83 00 5f 0b 00"]}),
            ("llvm-readelf -s out", {"stdout_match": [r"0804a100 +0 OBJECT +LOCAL .* _GLOBAL_OFFSET_TABLE_"]}),
        ],
    ),
]
