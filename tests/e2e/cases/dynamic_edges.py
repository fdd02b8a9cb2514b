# Edge cases of dynamic links made from small assembly inputs.

LIB = r"""
.data
.globl zvar
.type zvar,@object
zvar: .long 1
"""

USE_ZVAR = r"""
.text
.globl _start
_start:
  movl zvar, %eax
"""

CALL_PUTS = r"""
.text
.globl _start
_start:
  call puts@PLT
"""

DISCARD_GOTPLT = "SECTIONS { .text : { *(.text) } /DISCARD/ : { *(.got.plt) } }\n"

CASES = [
    dict(
        # A variable without size cannot be copied: said, and the direct
        # reference from read-only code is then left unresolvable.
        name="zero-size-variable-is-not-copied",
        files={"z.s": LIB, "u.s": USE_ZVAR},
        setup=["llvm-mc -triple=i386 -filetype=obj z.s -o z.o",
               "llvm-mc -triple=i386 -filetype=obj u.s -o u.o",
               "%vek -shared -o libz.so z.o"],
        vek="-dynamic-linker /lib/ld-linux.so.2 -o u u.o libz.so",
        exit=1,
        stderr_has=["dynamic variable `zvar' is zero size",
                    "unresolvable R_386_32 relocation against symbol `zvar'"],
        absent=["u"],
    ),
    dict(
        # Only an undefined function called through the PLT is dynamic: the
        # second hash table is the fixed 24-byte empty form.
        name="empty-second-hash-table",
        files={"c.s": CALL_PUTS},
        setup=["llvm-mc -triple=i386 -filetype=obj c.s -o c.o"],
        vek="--hash-style=kiv -dynamic-linker /lib/ld-linux.so.2 -o c c.o -L%L -lc",
        checks=[
            ("llvm-readelf -S c", {"stdout_match": [r"\.kiv\.hash +GNU_HASH +[0-9a-f]+ [0-9a-f]+ 000018 "]}),
            ("llvm-readelf -x .kiv.hash c",
             {"stdout_has": ["01000000 01000000 01000000 00000000", "00000000 00000000"]}),
        ],
    ),
    dict(
        # Build systems here pass the GNU name of the second hash style.
        name="gnu-names-the-second-hash-table",
        files={"c.s": CALL_PUTS},
        setup=["llvm-mc -triple=i386 -filetype=obj c.s -o c.o"],
        vek="--hash-style=gnu -dynamic-linker /lib/ld-linux.so.2 -o c c.o -L%L -lc",
        checks=[
            ("llvm-readelf -S c", {"stdout_match": [r"\.kiv\.hash +GNU_HASH "],
                                   "stdout_lacks": [" .hash "]}),
        ],
    ),
    dict(
        name="discarded-got-plt-is-refused",
        files={"c.s": CALL_PUTS, "d.ld": DISCARD_GOTPLT},
        setup=["llvm-mc -triple=i386 -filetype=obj c.s -o c.o"],
        vek="-T d.ld -dynamic-linker /lib/ld-linux.so.2 -o dd c.o -L%L -lc",
        exit=1,
        stderr_has=["discarded output section: `.got.plt'"],
    ),
]
