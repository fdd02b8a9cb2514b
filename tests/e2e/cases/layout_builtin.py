# The built-in script's layout of a small static program: orphans land
# next to sections of their kind, priority-named constructor sections are
# sorted, and the program runs.
SOURCE = """.text
.globl _start
_start:
  movl $1, %eax
  movl counter, %ebx
  int $0x80
.data
counter: .long 7
.section .rodata
msg: .asciz "hi"
.section .mysec,"aw"
.long 1
.section .init_array.00100,"aw"
.long 0x100
.section .init_array.00050,"aw"
.long 0x50
.bss
.lcomm buf, 100
.section .note.mine,"a",@note
.long 0, 0, 1
"""

CASES = [
    dict(name="static-program-with-orphans",
         files={"a.s": SOURCE},
         setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
         vek="-static a.o -o prog",
         checks=[
             ("./prog", dict(exit=7)),
             ("llvm-readelf -S prog", dict(stdout_match=[
                 r"\.note\.mine\s+NOTE\s+\S+ \S+ \S+ \S+\s+A\s.*\n.*\.text\s",
                 r"\.data\s+PROGBITS.*\n.*\.mysec\s+PROGBITS",
                 r"\.bss\s+NOBITS"])),
             ("llvm-objdump -s -j .init_array prog", dict(stdout_match=[r" 50000000 00010000 "])),
         ]),
    # Section addresses from the command line.
    dict(name="section-start-options",
         files={"a.s": SOURCE},
         setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
         vek="-static -Ttext=0x400000 --section-start=.mysec=0x500000 a.o -o prog",
         checks=[
             ("./prog", dict(exit=7)),
             ("llvm-readelf -S prog", dict(stdout_match=[r"\.text\s+PROGBITS\s+00400000 ",
                                                          r"\.mysec\s+PROGBITS\s+00500000 "])),
         ]),
]
