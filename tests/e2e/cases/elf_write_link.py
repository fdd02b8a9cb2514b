# Programs linked by vek and written by the ELF writer: the segments that
# cover the sections, file offsets congruent to addresses, the stack segment,
# a script's PHDRS, relocatable output; checked with llvm-readelf (which must
# not warn) and by running the programs.
PROGRAM = r"""
        .text
        .globl _start
_start: movl value, %ebx
        addl $40, %ebx
        movl $1, %eax
        int $0x80
        .section .rodata
        .asciz "read only"
        .data
value:  .long 2
        .bss
        .zero 0x3000
"""

OBJ = ["llvm-mc -triple=i386 -filetype=obj prog.s -o prog.o"]
READ = "llvm-readelf -h -l -S -W prog 2>&1"

# Every LOAD segment's offset is congruent to its address modulo its alignment.
CONGRUENT = ("llvm-readelf -l -W prog | python3 -c \"import sys\n"
             "bad = [l for l in sys.stdin if l.split()[:1] == ['LOAD'] and "
             "int(l.split()[1], 16) % int(l.split()[-1], 16) != int(l.split()[2], 16) % int(l.split()[-1], 16)]\n"
             "sys.exit(1 if bad else 0)\"")

PHDRS_SCRIPT = """PHDRS { headers PT_PHDR PHDRS; text PT_LOAD FILEHDR PHDRS FLAGS(5); data PT_LOAD FLAGS(6); }
SECTIONS {
  . = 0x08048000 + SIZEOF_HEADERS;
  .text : { *(.text) *(.rodata) } :text
  .data : { *(.data) } :data
  .bss : { *(.bss) } :data
}
"""


def link_case(name, options, checks, files=None):
    case_files = {"prog.s": PROGRAM}
    case_files.update(files or {})
    return {"name": name, "files": case_files, "setup": list(OBJ),
            "vek": options + " -o prog prog.o", "checks": checks}


CASES = [
    # (The single text segment of -z noseparate-code.)
    link_case("static program: text and data segments, bss without file space",
              "-static -z noseparate-code", [
        (READ, {"stdout_lacks": ["warning"],
                "stdout_match": [r"Type:\s+EXEC \(Executable file\)",
                                 r"Machine:\s+Intel 80386",
                                 r"LOAD\s+0x000000 0x08048000 0x08048000 \S+ \S+ R E 0x1000",
                                 r"LOAD\s+\S+ \S+ \S+ 0x00004 0x0300[0-9a-f] RW  0x1000",
                                 r"GNU_STACK\s+0x000000 0x00000000 0x00000000 0x00000 0x00000 RW ",
                                 r"\.bss\s+NOBITS",
                                 r"00\s+\.text \.rodata \n",
                                 r"01\s+\.data \.bss \n"]}),
        (CONGRUENT, {}),
        ("test $(stat -c %s prog) -lt 8192", {}),
        ("./prog", {"exit": 42}),
    ]),
    link_case("-z execstack asks for an executable stack", "-static -z execstack", [
        (READ, {"stdout_match": [r"GNU_STACK\s+0x000000 0x00000000 0x00000000 0x00000 0x00000 RWE"]}),
    ]),
    link_case("-z noexecstack keeps the stack non-executable", "-static -z noexecstack", [
        (READ, {"stdout_match": [r"GNU_STACK\s+0x000000 0x00000000 0x00000000 0x00000 0x00000 RW "]}),
    ]),
    link_case("-N puts everything into one load segment", "-static -N", [
        (READ, {"stdout_lacks": ["warning"], "stdout_match": [r"00\s+\.text \.rodata \.data \.bss \n"]}),
        ("llvm-readelf -l prog | grep -c LOAD", {"stdout": "1\n"}),
        ("./prog", {"exit": 42}),
    ]),
    link_case("a script's PHDRS are the program headers", "-static -T ph.ld", [
        (READ, {"stdout_lacks": ["warning", "GNU_STACK"],
                "stdout_match": [r"PHDR\s+0x000034 0x08048034 0x08048034 0x00060 0x00060 R   0x4",
                                 r"LOAD\s+0x000000 0x08048000 0x08048000 \S+ \S+ R E 0x1000",
                                 r"LOAD\s+\S+ \S+ \S+ 0x00004 \S+ RW  0x1000",
                                 r"01\s+\.text \n",
                                 r"02\s+\.data \.bss \n"]}),
        (CONGRUENT, {}),
        ("./prog", {"exit": 42}),
    ], files={"ph.ld": PHDRS_SCRIPT}),
    link_case("relocatable output: no program headers, relocations after their section", "-r", [
        (READ, {"stdout_lacks": ["warning"],
                "stdout_match": [r"Type:\s+REL \(Relocatable file\)",
                                 r"Number of program headers:\s+0\n",
                                 r"\[ 1\] \.text\s+PROGBITS",
                                 r"\[ 2\] \.rel\.text\s+REL\s+00000000 \S+ 000008 08\s+\d+\s+1\s+4"]}),
    ]),
]
