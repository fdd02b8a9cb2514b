# Malformed ELF objects read through the object layer (seen with kestdump):
# each gives a clear message naming the file, never a crash. The runner
# wants a vek run per case, so each case also asks for the version; the
# checks carry the test.
HEADER = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000c3"
"""

RELOC = """  - Name: .rel.text
    Type: SHT_REL
    Info: .text
    Relocations:
      - Offset: %s
        Symbol: %s
        Type: %s
Symbols:
  - Name: f
    Section: .text
    Binding: STB_GLOBAL
"""

GROUP = """  - Name: .group
    Type: SHT_GROUP
    Info: %s
    Members:
      - SectionOrType: GRP_COMDAT
      - SectionOrType: .text.f
  - Name: .text.f
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR, SHF_GROUP ]
Symbols:
  - Name: f
    Section: .text.f
    Binding: STB_GLOBAL
"""

LOOP = """  - Name: .one
    Type: SHT_STRTAB
    Link: .two
  - Name: .two
    Type: SHT_STRTAB
    Link: .one
Symbols: []
"""

BAD_NAME = """Symbols:
  - Name: bad
    StName: 5000
    Binding: STB_GLOBAL
"""


def case(name, yaml, stdout_has, stderr_has=(), exit=0):
    return dict(name=name, vek="--version", files={"x.yaml": HEADER + yaml},
                setup=["yaml2obj x.yaml -o x.o"],
                checks=[("%tools/kestdump x.o", dict(exit=exit, stdout_has=list(stdout_has),
                                                      stderr_has=list(stderr_has)))])


CASES = [
    case("string-offset-outside-its-table", BAD_NAME, ["symbol 0 U *UND* - (null)\n"],
         ["x.o: invalid string offset 5000 >= 5 for section `.strtab'\n"]),
    case("relocation-symbol-index-out-of-range", RELOC % (1, 9, "R_386_PC32"),
         ["reloc .text 1 R_386_PC32 0 *ABS*\n"],
         ["x.o(.text): relocation 0 has invalid symbol index 9\n"]),
    case("relocation-of-an-unknown-type", RELOC % (1, "f", 12),
         ["reloc .text 1 R_386_NONE 0 f\n"], ["x.o: invalid relocation type 12\n"]),
    case("relocation-outside-its-section", RELOC % (3, "f", "R_386_32"), [],
         ["x.o: relocation at offset 0x3 lies outside section `.text'\n"], exit=1),
    case("group-signature-out-of-range", GROUP % 9, ["error Bad value\n"],
         ["x.o: section group has an invalid signature symbol index 9\n"], exit=1),
    case("sh-links-that-loop", LOOP, ["error File format not recognized\n"], exit=1),
    dict(name="section-header-table-cut-off", vek="--version",
         files={"t.c": "int x = 1; int f(void) { return x; }\n"},
         setup=["clang -m32 -c -O2 t.c -o t.o",
                "head -c $(( $(stat -c %s t.o) - 20 )) t.o > cut.o"],
         checks=[("%tools/kestdump cut.o", dict(exit=1, stdout_has=["error File truncated\n"],
                                                 stderr_has=["cut.o"]))]),
]
