# Links on user scripts: data statements become link orders with the
# output's byte order, PHDRS places sections into the named segments, and a
# relocatable link keeps the relocations for a later link.
import runpy, os

_static = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "link_static.py"))
FILES, SETUP, CC = _static["FILES"], _static["SETUP"], _static["CC"]
OBJECTS = "start.o main.o sys.o libx.a"

DATA_SCRIPT = """
ENTRY(_start)
SECTIONS {
  . = 0x8048000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data) }
  .table : { SQUAD(-1) QUAD(-1) LONG(0x01020304) SHORT(0x0506) BYTE(7) BYTE(8) }
  .bss : { *(.bss) *(COMMON) }
}
"""

PHDRS_SCRIPT = """
ENTRY(_start)
PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; }
SECTIONS {
  . = 0x8048000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) } :text
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data) } :data
  .bss : { *(.bss) *(COMMON) }
}
"""

ORDER_SCRIPT = """
ENTRY(_start)
SECTIONS {
  . = 0x8048000 + SIZEOF_HEADERS;
  .text : { sys.o(.text) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data : { *(.data) }
  .bss : { *(.bss) *(COMMON) }
}
"""

CASES = [
    {
        "name": "data statements in the output's byte order",
        "files": dict(FILES, **{"data.t": DATA_SCRIPT}),
        "setup": SETUP,
        "vek": f"-m elf_i386 -nostdlib -static -T data.t -o prog {OBJECTS}",
        "checks": [
            ("./prog", {"exit": 13, "stdout": "hello from vek\n"}),
            ("llvm-readelf -x .table prog",
             {"stdout_has": ["ffffffff ffffffff ffffffff 00000000", "04030201 06050708"]}),
        ],
    },
    {
        "name": "program headers from PHDRS",
        "files": dict(FILES, **{"ph.t": PHDRS_SCRIPT}),
        "setup": SETUP,
        "vek": f"-m elf_i386 -nostdlib -static -T ph.t -o prog {OBJECTS}",
        "checks": [
            ("./prog", {"exit": 13}),
            ("llvm-readelf -l prog", {"stdout_match": [
                r"LOAD +0x000000 0x08048000 .* R E 0x1000",
                r"LOAD +0x001000 0x08049000 .* RW  0x1000",
                r"00 +\.text \.rodata",
                r"01 +\.data \.bss"]}),
        ],
    },
    {
        "name": "relocatable link keeps relocations for the next link",
        "files": FILES,
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o combined.o main.o sys.o",
        "checks": [
            ("llvm-readelf -h -r combined.o",
             {"stdout_has": ["REL (Relocatable file)", "R_386_PC32", "lib_used"]}),
            ("llvm-nm combined.o", {"stdout_has": [" C common_value", " T main", " T sys_write"]}),
            ("%vek -m elf_i386 -nostdlib -static -o prog start.o combined.o libx.a", {}),
            ("./prog", {"exit": 13, "stdout": "hello from vek\n"}),
        ],
    },
    {
        # The file named in the script is the input statement of the
        # command line: its section is placed first and it is loaded once.
        "name": "a script file name refers to the loaded input",
        "files": dict(FILES, **{"order.t": ORDER_SCRIPT}),
        "setup": SETUP,
        "vek": f"-m elf_i386 -nostdlib -static -T order.t -o prog {OBJECTS}",
        "stderr_lacks": ["multiple definition"],
        "checks": [
            ("./prog", {"exit": 13}),
            ("sh -c 'llvm-nm -n prog | grep \" T \" | head -1'", {"stdout_has": ["sys_write"]}),
        ],
    },
]
