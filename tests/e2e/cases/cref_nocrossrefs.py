# NOCROSSREFS: a relocation in one listed output section against a symbol
# defined in another section of the same list fails the link, through a
# global symbol or a section symbol; references from outside the list, and
# inside one section, are allowed.

CODE = r"""
.text
.globl _start
_start:
  call fdata
.section .other,"ax"
.globl other
other:
  call fdata
  movl $local_data, %eax
  ret
.data
local_data: .long 1
.section .fdata,"ax"
.globl fdata
fdata: ret
  call fdata
"""

LOCAL_REF = r"""
.text
.globl _start
_start:
  movl $local_data, %eax
  ret
.data
local_data: .long 1
"""

OVERLAY = r"""
.text
.globl _start
_start: call f1
  call f2
.section .ov1,"ax"
.globl f1
f1: call f2
  ret
.section .ov2,"ax"
.globl f2
f2: ret
"""

def script(rule):
    return rule + """
SECTIONS {
  .text 0x1000 : { *(.text) }
  .other : { *(.other) }
  .data : { *(.data) *(.fdata) }
}
"""

OVERLAY_SCRIPT = """SECTIONS {
  .text 0x1000 : { *(.text) }
  OVERLAY 0x4000 : %s AT (0x8000) {
    .ov1 { *(.ov1) }
    .ov2 { *(.ov2) }
  }
}
"""

MC = "llvm-mc -triple=i386 -filetype=obj"
FILES = {"code.s": CODE, "local.s": LOCAL_REF, "ov.s": OVERLAY,
         "forbid.ld": script("NOCROSSREFS(.text .data)"),
         "other.ld": script("NOCROSSREFS(.other .text)"),
         "none.ld": script(""),
         "ov.ld": OVERLAY_SCRIPT % "NOCROSSREFS", "ov_free.ld": OVERLAY_SCRIPT % ""}
SETUP = [f"{MC} code.s -o code.o", f"{MC} local.s -o local.o", f"{MC} ov.s -o ov.o"]
LINK = "-m elf_i386 -nostdlib -static -o prog "

CASES = [
    {
        "name": "call from a listed section into another listed section is refused",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T forbid.ld code.o",
        "exit": 1,
        "stderr": "code.o: In function `_start':\n(.text+0x1): prohibited cross reference from .text to `fdata' in .data\n",
        "absent": ["prog"],
    },
    {
        "name": "reference through a section symbol is refused",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T forbid.ld local.o",
        "exit": 1,
        "stderr": "local.o: In function `_start':\n(.text+0x1): prohibited cross reference from .text to `.data' in .data\n",
        "absent": ["prog"],
    },
    {
        "name": "references from sections outside the list are allowed",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T other.ld code.o",
        "stderr": "",
        "exists": ["prog"],
    },
    {
        "name": "without a rule every reference is allowed",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T none.ld code.o --cref",
        "stderr": "",
        "stdout_has": ["fdata" + " " * 45 + "code.o\n"],
        "exists": ["prog"],
    },
    {
        "name": "overlay sections with NOCROSSREFS may not call each other",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T ov.ld ov.o",
        "exit": 1,
        "stderr": "ov.o: In function `f1':\n(.ov1+0x1): prohibited cross reference from .ov1 to `f2' in .ov2\n",
        "absent": ["prog"],
    },
    {
        "name": "overlay sections without NOCROSSREFS may call each other",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T ov_free.ld ov.o",
        "stderr": "",
        "exists": ["prog"],
    },
    {
        "name": "noinhibit-exec keeps the output despite prohibited references",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-T forbid.ld --noinhibit-exec code.o",
        "stderr_has": ["prohibited cross reference from .text to `fdata' in .data"],
        "exists": ["prog"],
    },
]
