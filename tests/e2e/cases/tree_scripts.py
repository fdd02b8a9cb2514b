"""Statement trees built from embedded and system linker scripts, checked
through the tree dump of the vektree helper (the grammar calls the
statement-building operations; the dump prints what they built)."""

EMBEDDED = """/* An embedded layout */
MEMORY
{
  rom (rx) : ORIGIN = 0x08000000, LENGTH = 256K
  ram (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}
REGION_ALIAS("REGION_TEXT", rom);
ENTRY(Reset_Handler)
_estack = ORIGIN(ram) + LENGTH(ram);
SECTIONS
{
  .isr_vector : { . = ALIGN(4); KEEP(*(.isr_vector)) . = ALIGN(4); } >REGION_TEXT
  .text : { *(.text .text.*) *(.rodata*) _etext = .; } > rom
  .data : AT(_etext) { _sdata = .; *(.data*) _edata = .; } > ram
  .bss (NOLOAD) : { _sbss = .; *(.bss*) *(COMMON) _ebss = .; } > ram
  /DISCARD/ : { libc.a(*) }
}
"""

SYSTEM = """OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)
INPUT(crt1.o -lc)
GROUP(libc.so.6 AS_NEEDED(ld-linux.so.2))
SECTIONS
{
  PROVIDE (__executable_start = SEGMENT_START("text-segment", 0x08048000)); . = SEGMENT_START("text-segment", 0x08048000) + SIZEOF_HEADERS;
  .interp         : { *(.interp) }
  .rel.dyn        :
    {
      *(.rel.init)
      *(.rel.text .rel.text.* .rel.gnu.linkonce.t.*)
    }
  .init           :
  {
    KEEP (*(.init))
  } =0x90909090
  .text           :
  {
    *(.text.unlikely .text.*_unlikely)
    *(EXCLUDE_FILE (*crtend.o *otherfile.o) .text .stub .text.*)
  } =0x90909090
  PROVIDE (__etext = .);
  .rodata         : { *(.rodata .rodata.* .gnu.linkonce.r.*) }
  .eh_frame       : ONLY_IF_RO { KEEP (*(.eh_frame)) }
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  .eh_frame       : ONLY_IF_RW { KEEP (*(.eh_frame)) }
  .tdata	  : { *(.tdata .tdata.* .gnu.linkonce.td.*) }
  .preinit_array     :
  {
    PROVIDE_HIDDEN (__preinit_array_start = .);
    KEEP (*(.preinit_array))
    PROVIDE_HIDDEN (__preinit_array_end = .);
  }
  .ctors          :
  {
    KEEP (*crtbegin.o(.ctors))
    KEEP (*(EXCLUDE_FILE (*crtend.o) .ctors))
    KEEP (*(SORT(.ctors.*)))
  }
  . = DATA_SEGMENT_RELRO_END (12, .);
  .data           :
  {
    *(.data .data.* .gnu.linkonce.d.*)
    SORT(CONSTRUCTORS)
  }
  _edata = .; PROVIDE (edata = .);
  __bss_start = .;
  .bss            :
  {
   *(.dynbss)
   *(.bss .bss.* .gnu.linkonce.b.*)
   *(COMMON)
   . = ALIGN(. != 0 ? 32 / 8 : 1);
  }
  . = ALIGN(32 / 8);
  _end = .; PROVIDE (end = .);
  . = DATA_SEGMENT_END (.);
  .stab          0 : { *(.stab) }
  .comment       0 : { *(.comment) }
  /DISCARD/ : { *(.note.GNU-stack) *(.gnu_debuglink) }
}
"""

OVERLAY_PHDRS = """PHDRS
{
  headers PT_PHDR PHDRS ;
  text PT_LOAD FILEHDR PHDRS ;
  data PT_LOAD FLAGS (6) ;
  dyn PT_DYNAMIC ;
}
SECTIONS
{
  . = 0x1000;
  .text : { *(.text) } :text
  OVERLAY 0x4000 : NOCROSSREFS AT (0x10000)
  {
    .ov1 { a.o(.text) }
    .ov.a-b { b.o(.text) } =0x1
  } :data
  .data : { *(.data) BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(5) FILL(0x0001) } :data
  .dynamic : { *(.dynamic) } :data :dyn
  GROUP 0x9000 : { .g1 : { *(.g1) } }
}
INSERT AFTER .bss
"""

EVAL = """a = 0x80000000 / -1;
b = 0x80000000 % -1;
c = -1 > 0;
d = 1 << 33;
e = 7 - 9;
f = 1 ? 2 : 3 ? 4 : 5;
g = ALIGN(0x1001, 0x10);
h = MAX(1, 2) + MIN(3, 4);
i = 1 + 2 * 3 - 4 / 2 % 3;
j = CONSTANT(MAXPAGESIZE);
. = 0x500;
k = . + 1;
nx = NEXT(0x1000);
m = ALIGN(0x100);
n = DEFINED(k) + DEFINED(zz);
p = a == b < c;
q = 10h + 101b + 0x10K + $10;
k += 4;
r = ABSOLUTE(k) - ADDR(.nosuch) ;
"""

CASES = [
    {
        "name": "tree_embedded_mcu",
        "files": {"script.t": EMBEDDED},
        "vek": "--version",
        "checks": [("%tools/vektree script.t", {"stdout": '''output_section *ABS*
input (marker) not_file
assignment _estack = (ORIGIN (ram) + 0x10000)
output_section .isr_vector region=rom
  assignment . = ALIGN (0x4)
  wild KEEP *(.isr_vector)
  assignment . = ALIGN (0x4)
output_section .text region=rom
  wild *(.text .text.*)
  wild *(.rodata*)
  assignment _etext = .
output_section .data at=_etext region=ram
  assignment _sdata = .
  wild *(.data*)
  assignment _edata = .
output_section .bss type=NOLOAD region=ram
  assignment _sbss = .
  wild *(.bss*)
  wild *(COMMON)
  assignment _ebss = .
output_section /DISCARD/
  wild libc.a(*)
region rom alias=REGION_TEXT origin=0x8000000 length=0x40000 flags=0x18
region ram origin=0x20000000 length=0x10000 flags=0x38
entry Reset_Handler
'''})],
    },
    {
        "name": "tree_system_elf",
        "files": {"script.t": SYSTEM},
        "vek": "--version",
        "checks": [("%tools/vektree script.t", {"stdout": '''output_section *ABS*
input (marker) not_file
input crt1.o search
input -lc library search
group
  input libc.so.6 search
  input ld-linux.so.2 search as_needed
assignment PROVIDE (__executable_start, 0x8048000)
assignment . = (0x8048000 + SIZEOF_HEADERS)
output_section .interp
  wild *(.interp)
output_section .rel.dyn
  wild *(.rel.init)
  wild *(.rel.text .rel.text.* .rel.gnu.linkonce.t.*)
output_section .init fill=0x90909090
  wild KEEP *(.init)
output_section .text fill=0x90909090
  wild *(.text.unlikely .text.*_unlikely)
  wild *(EXCLUDE_FILE(*crtend.o *otherfile.o) .text .stub .text.*)
assignment PROVIDE (__etext, .)
output_section .rodata
  wild *(.rodata .rodata.* .gnu.linkonce.r.*)
output_section .eh_frame constraint=ONLY_IF_RO
  wild KEEP *(.eh_frame)
assignment . = DATA_SEGMENT_ALIGN (0x1000, 0x1000)
output_section .eh_frame constraint=ONLY_IF_RW
  wild KEEP *(.eh_frame)
output_section .tdata
  wild *(.tdata .tdata.* .gnu.linkonce.td.*)
output_section .preinit_array
  assignment PROVIDE (__preinit_array_start, .) hidden
  wild KEEP *(.preinit_array)
  assignment PROVIDE (__preinit_array_end, .) hidden
output_section .ctors
  wild KEEP *crtbegin.o(.ctors)
  wild KEEP *(EXCLUDE_FILE(*crtend.o) .ctors)
  wild KEEP *(sort1:.ctors.*)
assignment . = DATA_SEGMENT_RELRO_END (., 0xc)
output_section .data
  wild *(.data .data.* .gnu.linkonce.d.*)
  constructors
assignment _edata = .
assignment PROVIDE (edata, .)
assignment __bss_start = .
output_section .bss
  wild *(.dynbss)
  wild *(.bss .bss.* .gnu.linkonce.b.*)
  wild *(COMMON)
  assignment . = ALIGN ((. != 0x0)?0x4:0x1)
assignment . = ALIGN (0x4)
assignment _end = .
assignment PROVIDE (end, .)
assignment . = DATA_SEGMENT_END (.)
output_section .stab address=0x0
  wild *(.stab)
output_section .comment address=0x0
  wild *(.comment)
output_section /DISCARD/
  wild *(.note.GNU-stack)
  wild *(.gnu_debuglink)
entry _start
output_format elf32-i386
'''})],
    },
    {
        "name": "tree_overlay_phdrs_insert",
        "files": {"script.t": OVERLAY_PHDRS},
        "vek": "--version",
        "checks": [("%tools/vektree script.t", {"stdout": '''output_section *ABS*
input (marker) not_file
assignment . = 0x1000
output_section .text phdrs=text
  wild *(.text)
output_section .ov1 address=0x4000 at=0x10000 phdrs=data
  wild a.o(.text)
assignment PROVIDE (__load_start_ov1, LOADADDR (.ov1))
assignment PROVIDE (__load_stop_ov1, (LOADADDR (.ov1) + SIZEOF (.ov1)))
output_section .ov.a-b address=ADDR (.ov1) type=OVERLAY phdrs=data fill=0x01 after=[. = (ADDR (.ov1) + MAX (SIZEOF (.ov1), SIZEOF (.ov.a-b)))]
  wild b.o(.text)
assignment PROVIDE (__load_start_ovab, LOADADDR (.ov.a-b))
assignment PROVIDE (__load_stop_ovab, (LOADADDR (.ov.a-b) + SIZEOF (.ov.a-b)))
output_section .data phdrs=data
  wild *(.data)
  data BYTE 0x1
  data SHORT 0x2
  data LONG 0x3
  data QUAD 0x4
  data SQUAD 0x5
  fill 0x0001
output_section .dynamic phdrs=dyn,data
  wild *(.dynamic)
assignment . = 0x9000
output_section .g1
  wild *(.g1)
insert after .bss
phdr headers type=0x6 PHDRS
phdr text type=0x1 FILEHDR PHDRS
phdr data type=0x1 flags=0x6
phdr dyn type=0x2
nocrossrefs .ov1 .ov.a-b
'''})],
    },
    {
        # Expressions through the grammar, folded once outside any section:
        # precedence, associativity, signed division limits, unsigned
        # comparison, shift counts, number forms, compound assignment.
        "name": "tree_expression_values",
        "files": {"script.t": EVAL},
        "vek": "--version",
        "checks": [("%tools/vektree --eval script.t", {"stdout": """a = 0x80000000
b = 0x0
c = 0x1
d = 0x2
e = 0xfffffffe
f = 0x2
g = 0x1010
h = 0x5
i = 0x5
j = 0x1000
. = 0x500
k = 0x501
nx = 0x1000
m = 0x500
n = 0x1
p = 0x0
q = 0x4025
k = 0x505
r undefined
"""})],
    },
    {
        "name": "tree_length_before_memory",
        "files": {"script.t": "x = LENGTH(ram);\nMEMORY { ram : ORIGIN = 0x100, LENGTH = 0x200 }\n"
                              "y = LENGTH(ram) + ORIGIN(ram);\n"},
        "vek": "--version",
        "checks": [("%tools/vektree --eval script.t 2>&1", {
            "stdout": "vek:script.t:1: warning: memory region `ram' not declared\n"
                      "vek:script.t:2: warning: redeclaration of memory region `ram'\n"
                      "x = 0xffffffff\ny = 0x300\n"})],
    },
]

# Script errors: each names the script and line, and fatal ones stop with
# status 1 instead of crashing.
ERRORS = [
    ("tree_alias_redefined", 'MEMORY { rom : ORIGIN = 0, LENGTH = 1K }\nREGION_ALIAS("rom", rom)\n',
     "vek:script.t:2: error: redefinition of memory region alias `rom'\n"),
    ("tree_alias_missing_region", 'REGION_ALIAS("x", nowhere)\n',
     "vek:script.t:1: error: memory region `nowhere' for alias `x' does not exist\n"),
    ("tree_alias_default", 'REGION_ALIAS("x", "*default*")\n',
     "vek:script.t:1: error: alias for default memory region\n"),
    ("tree_alignment_not_power_of_two", "SECTIONS {\n .a : ALIGN(3) { *(.a) }\n}\n",
     "vek:script.t:2: section alignment 0x3 is not a power of two\n"),
    ("tree_subalignment_too_big", "SECTIONS {\n .a : SUBALIGN(0x80000001) { *(.a) }\n}\n",
     "vek:script.t:2: subsection alignment 0x80000001 is not a power of two\n"),
    ("tree_division_by_zero_at_parse", "x = 1;\ny = 5 / 0;\n", "vek:script.t:2 / by zero\n"),
    ("tree_remainder_by_zero_at_parse", "y = 5 % (2 - 2);\n", "vek:script.t:1 % by zero\n"),
    ("tree_second_startup", "STARTUP(a.o)\nSTARTUP(b.o)\n", "vek: multiple STARTUP files\n"),
    ("tree_bad_region_attribute", "MEMORY { ram (rwq) : ORIGIN = 0, LENGTH = 1 }\n",
     "vek: invalid syntax in flags\n"),
    ("tree_load_address_and_region",
     "MEMORY { rom : ORIGIN = 0, LENGTH = 1K ram : ORIGIN = 1K, LENGTH = 1K }\n"
     "SECTIONS { .a : AT(0x100) { } >ram AT>rom }\n",
     "vek:script.t:2: section has both a load address and a load region\n"),
    ("tree_unknown_constant", "x = CONSTANT(PAGESIZE);\n",
     "script.t:1: unknown constant `PAGESIZE' referenced in expression\n"),
    ("tree_mixed_pt_load",
     "PHDRS { a PT_LOAD ; b PT_LOAD FILEHDR ; }\n",
     "vek:script.t:1: PHDRS and FILEHDR are not supported when prior PT_LOAD headers lack them\n"),
]

for name, script, message in ERRORS:
    CASES.append({
        "name": name,
        "files": {"script.t": script},
        "vek": "--version",
        "checks": [("%tools/vektree script.t", {"exit": 1, "stderr_has": [message]})],
    })

# Long operator chains: construction stays fast and evaluation needs no
# deep recursion.
CASES += [
    {
        "name": "tree_long_chain_evaluates",
        "setup": ["python3 -c \"print('a = 1;'); print('x = a' + ' + 1' * 9998 + ';')\" > chain.t"],
        "vek": "--version",
        "checks": [("%tools/vektree --eval chain.t", {"stdout": "a = 0x1\nx = 0x270f\n"})],
    },
    {
        "name": "tree_very_long_chain_evaluates",
        "setup": ["python3 -c \"print('a = 1;'); print('x = a' + ' + 1' * 50000 + ';')\" > chain.t"],
        "vek": "--version",
        "checks": [("%tools/vektree --eval chain.t", {"stdout": "a = 0x1\nx = 0xc351\n"})],
    },
]

# The thirteen built-in scripts of the i386 emulation go through the
# grammar into the tree without complaint.
for number in range(1, 14):
    has = ["output_section *ABS*\n", "output_section .text", "  wild *(.text"]
    if number >= 3:
        has.append("assignment . = (0x")
    if number >= 4:
        has += ["assignment . = DATA_SEGMENT_ALIGN (0x1000, 0x1000)\n",
                "assignment . = DATA_SEGMENT_RELRO_END (", "assignment . = DATA_SEGMENT_END (.)\n"]
    CASES.append({
        "name": f"tree_builtin_script_{number}",
        "vek": "--version",
        "checks": [(f"%tools/vektree --builtin {number}", {"stdout_has": has, "stderr_has": []})],
    })

CASES += [
    {
        # With a text-segment start the default address gives way to it.
        "name": "tree_builtin_with_text_segment",
        "vek": "--version",
        "checks": [
            ("%tools/vektree --segment text-segment=0x400000 --builtin 13 --eval", {
                "stdout_has": ["__executable_start undefined\n. = 0x400000\n"]}),
            ("%tools/vektree --builtin 13 --eval", {
                "stdout_has": ["__executable_start undefined\n. = 0x8048000\n"]}),
        ],
    },
]

# A board script with its memory map in an INCLUDEd file: STARTUP, EXTERN,
# NOCROSSREFS, AS_NEEDED, region attributes with exclusions, AT> regions,
# fills, markers and an assertion.
BOARD = """/* Board with flash and two RAM banks; memory map kept in an include. */
INCLUDE memory.t
EXTERN(vectors reset_handler, nmi_handler)
NOCROSSREFS(.fast_text .text)
STARTUP(crt0.o)
TARGET(elf32-i386)
SEARCH_DIR(lib)
INPUT(-lboard AS_NEEDED(-lm))
OUTPUT(firmware.elf)
SECTIONS
{
  .vectors ORIGIN(flash) : { KEEP(*(.vectors)) } > flash
  .text : SUBALIGN(16)
  {
    CREATE_OBJECT_SYMBOLS
    *(.text*)
    KEEP(*(SORT_BY_NAME(.init_array.*)))
    CONSTRUCTORS
    FILL(0xdead)
    . = ALIGN(16);
  } > flash =0x00
  .fast_text : { *(.fast_text) } > ram1 AT> flash
  .data : ALIGN(8) { *(.data*) } > ram1 AT> flash
  .bss2 (NOLOAD) : { *(.bss2) } > ram2
  ASSERT(SIZEOF(.data) < 0x1000, "data too big")
  __flash_used = LOADADDR(.data) + SIZEOF(.data) - ORIGIN(flash);
}
"""

BOARD_MEMORY = """MEMORY
{
  flash (rx!w) : ORIGIN = 0x08000000, LENGTH = 512K
  ram1 (rwx) : org = 0x20000000, len = 128K
  ram2 (w) : o = 0x10000000, l = 64K
}
REGION_ALIAS("REGION_DATA", ram1);
"""

CASES.append({
    "name": "tree_board_script_with_include",
    "files": {"board.t": BOARD, "memory.t": BOARD_MEMORY},
    "vek": "--version",
    "checks": [("%tools/vektree board.t", {"stdout": """output_section *ABS*
input crt0.o search
target elf32-i386
input -lboard library search
input -lm library search as_needed
output_section .vectors address=ORIGIN (flash) region=flash
  wild KEEP *(.vectors)
output_section .text subalign=2^4 region=flash fill=0x00
  object_symbols
  wild *(.text*)
  wild KEEP *(sort1:.init_array.*)
  constructors
  fill 0xdead
  assignment . = ALIGN (0x10)
output_section .fast_text region=ram1 lma_region=flash
  wild *(.fast_text)
output_section .data align=2^3 region=ram1 lma_region=flash
  wild *(.data*)
output_section .bss2 type=NOLOAD region=ram2
  wild *(.bss2)
assignment ASSERT ((SIZEOF (.data) < 0x1000), data too big)
assignment __flash_used = ((LOADADDR (.data) + SIZEOF (.data)) - ORIGIN (flash))
region flash origin=0x8000000 length=0x80000 flags=0x18 not=0x20
region ram1 alias=REGION_DATA origin=0x20000000 length=0x20000 flags=0x38
region ram2 origin=0x10000000 length=0x10000 flags=0x20
undef vectors
undef reset_handler
undef nmi_handler
nocrossrefs .fast_text .text
output_file firmware.elf
"""})],
})
