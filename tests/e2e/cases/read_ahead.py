# Objects named on the command line are opened and recognised on the pool
# before the ordered walk reaches them.  Whatever the thread count, the
# program is the same and every message (the -t trace of loaded files on
# stdout, warnings and errors on stderr, merged in one stream) comes in the
# same order with the same text: a file whose reading reports anything, or
# that is no object (an archive or a script named as a file, a missing
# file), is left to the walk.

COUNTS = ["--threads=1", "--threads=2", "--threads=4", "--threads=15", "--threads"]


def same_at_every_count(line, status):
    """Links LINE once per thread count, each in a directory of its own
    with both streams in one file, and compares the program, the messages
    and the exit status with the first run's."""
    runs = " ".join(f"'{c}'" for c in COUNTS)
    script = (
        f"i=0; for count in {runs}; do i=$((i+1)); mkdir -p t$i; "
        f"(cd t$i && %vek $count {line} >all 2>&1; echo $? >status); done; "
        "for d in t*; do for f in prog all status; do "
        "if [ -e t1/$f ] || [ -e $d/$f ]; then cmp t1/$f $d/$f || exit 1; fi; "
        "done; done; cat t1/status")
    return (script, {"stdout": f"{status}\n"})


COUNT = 12
FILES = {f"g{i}.c": f"int g{i}(void) {{ return {i}; }}\nstatic int s{i}(void) {{ return g{i}(); }}\n"
         f"int h{i}(void) {{ return s{i}(); }}\n" for i in range(COUNT)}
FILES["start.c"] = (
    "".join(f"int g{i}(void);\n" for i in range(COUNT))
    + "void _start(void) {\n  int v = 0"
    + "".join(f" + g{i}()" for i in range(COUNT))
    + ";\n  __asm__ volatile(\"int $0x80\" :: \"a\"(1), \"b\"(v));\n}\n")
EXIT = sum(range(COUNT)) % 256

# An object whose string-table index is past its section headers: reading
# it warns and goes on without its sections.
FILES["bad-index.yaml"] = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
  EShStrNdx: 200
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    Content: "c3"
"""
# An object with a section aligned to 3: reading it is an error.
FILES["bad-align.yaml"] = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data:  ELFDATA2LSB
  Type:  ET_REL
  Machine: EM_386
Sections:
  - Name: .text.odd
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 3
    Content: "c3"
"""
FILES["more.ld"] = "INPUT(../g11.o)\n"

SETUP = ["clang -m32 -c -O1 -g -ffunction-sections " + " ".join(f"g{i}.c" for i in range(COUNT))
         + " start.c",
         "yaml2obj bad-index.yaml -o bad-index.o", "yaml2obj bad-align.yaml -o bad-align.o",
         "llvm-ar rcs libg10.a g10.o"]
GOOD = " ".join(f"../g{i}.o" for i in range(2, 10))
BASE = "-m elf_i386 -t -e _start -o prog ../start.o"

CASES = [
    dict(name="warning-of-an-object-read-ahead-comes-in-its-turn",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(
             f"{BASE} ../g0.o ../g1.o ../bad-index.o {GOOD} ../libg10.a ../more.ld", 0),
             ("cat t1/all", {"stdout_has": ["bad-index.o has a corrupt string table index"]}),
             ("sh -c 'grep -n . t1/all | grep -e g1.o -e corrupt -e g2.o'",
              {"stdout_has": ["../g1.o\n", "corrupt string table index - ignoring\n",
                              "../g2.o\n"]}),
             ("t1/prog", {"exit": EXIT})]),
    # The ordered walk stops at the error; the files after it, read ahead,
    # say nothing.
    dict(name="error-of-an-object-read-ahead-comes-in-its-turn",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(
             f"{BASE} ../g0.o ../missing.o ../bad-index.o ../g1.o ../bad-align.o {GOOD} "
             "../libg10.a ../more.ld", 1),
             ("cat t1/all", {"stdout_has": [
                 "cannot find ../missing.o",
                 "bad-align.o: section `.text.odd' has alignment 0x3, which is not a power of two",
                 "bad-align.o: file not recognized"]}),
             ("sh -c 'grep -c g2.o t1/all'", {"stdout": "0\n", "exit": 1})]),
    # The same object twice: each statement reads its own copy, so the
    # second one's definitions clash in their turn.
    dict(name="object-named-twice-is-read-twice",
         files=FILES, setup=SETUP,
         checks=[same_at_every_count(f"{BASE} ../g0.o ../g1.o {GOOD} ../g3.o ../libg10.a ../g11.o", 1),
                 ("cat t1/all", {"stdout_has": ["multiple definition of `g3'"]})]),
]
