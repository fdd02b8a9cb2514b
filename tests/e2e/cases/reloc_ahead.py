# The relocations of the loaded sections of command-line objects are read
# on the pool together with the objects, before the relocation scan of the
# ordered walk needs them.  A relocation section the reader refuses is
# left to the scan: its message comes in the file's turn, once, with the
# same text at every thread count, and the objects after it say nothing.
import os
import runpy

_AHEAD = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "read_ahead.py"))
same_at_every_count = _AHEAD["same_at_every_count"]
FILES, SETUP, EXIT = dict(_AHEAD["FILES"]), list(_AHEAD["SETUP"]), _AHEAD["EXIT"]
COUNT = _AHEAD["COUNT"]

# A call whose relocation names a symbol past the end of the symbol table.
BAD_RELOC = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text.NAME
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "e800000000c3"
  - Name: .rel.text.NAME
    Type: SHT_REL
    Info: .text.NAME
    Relocations:
      - Offset: 1
        Symbol: 40
        Type: R_386_PC32
Symbols:
  - Name: NAME_fn
    Section: .text.NAME
    Binding: STB_GLOBAL
"""
for name in ("first", "second"):
    FILES[f"bad-{name}.yaml"] = BAD_RELOC.replace("NAME", name)
    SETUP.append(f"yaml2obj bad-{name}.yaml -o bad-{name}.o")

ALL = " ".join(f"../g{i}.o" for i in range(COUNT))
BASE = "-m elf_i386 -t -e _start -o prog ../start.o"

CASES = [
    dict(name="refused-relocations-of-an-object-read-ahead-come-in-its-turn",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(
             f"{BASE} ../g0.o ../g1.o ../bad-index.o ../g2.o ../g3.o ../bad-first.o ../g4.o "
             "../g5.o ../bad-second.o ../g6.o", 1),
             ("cat t1/all", {"stdout_match": [
                 r"(?s)corrupt string table index - ignoring\n.*\.\./g3\.o\n\.\./bad-first\.o\n"
                 r"[^\n]*: \.\./bad-first\.o: bad reloc symbol index \(0x28 >= 0x2\) for offset 0x1 "
                 r"in section `\.text\.first'\n\.\./bad-first\.o: could not read symbols: Bad value\n$"]}),
             ("sh -c 'grep -c -e second -e g4.o t1/all'", {"stdout": "0\n", "exit": 1}),
             ("sh -c 'grep -c \"bad reloc\" t1/all'", {"stdout": "1\n"})]),
    # Without kept memory the scan reads each section's relocations for
    # itself; the program is the same either way.
    dict(name="relocations-read-ahead-or-in-turn-make-the-same-program",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(f"{BASE} {ALL}", 0),
                 ("t1/prog", {"exit": EXIT}),
                 ("sh -c 'mkdir -p n && cd n && %vek --threads=4 --no-keep-memory "
                  f"{BASE} {ALL} && cmp prog ../t1/prog'", {}),
                 ("sh -c 'mkdir -p r && cd r && %vek --threads=4 -r -o part.o "
                  f"{ALL} && %vek --threads=1 -r -o one.o {ALL} && cmp part.o one.o'", {})]),
]
