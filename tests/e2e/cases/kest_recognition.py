# Format recognition by the object layer, seen through the kest_recognize
# helper: each input is opened and checked as an object (or an archive with
# -k archive); the helper prints the target it was recognised as or the
# error message.  The runner wants a vek run per case, so each case also
# asks for the version; the checks carry the test.
C_SOURCE = "int f(void) { return 1; }\n"

BIG_ENDIAN_YAML = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2MSB
  Type: ET_REL
  Machine: EM_PPC
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_EXECINSTR]
    Content: "00000000"
"""

CASES = [
    dict(
        name="objects-and-non-objects",
        files={"a.c": C_SOURCE, "be.yaml": BIG_ENDIAN_YAML, "notes.txt": "hello world\n",
               "empty": ""},
        setup=["clang -m32 -c a.c -o i386.o", "clang -m32 -fPIC -O2 -c a.c -o pic.o",
               "clang -target x86_64-linux-gnu -c a.c -o x86-64.o", "yaml2obj be.yaml -o be.o"],
        vek="--version",
        checks=[
            ("%tools/kest_recognize i386.o pic.o", dict(
                exit=0, stdout="i386.o: elf32-i386\npic.o: elf32-i386\n")),
            ("%tools/kest_recognize be.o", dict(exit=0, stdout="be.o: elf32-big\n")),
            ("%tools/kest_recognize x86-64.o", dict(
                exit=1, stdout="x86-64.o: File format not recognized\n")),
            ("%tools/kest_recognize notes.txt empty", dict(
                exit=1,
                stdout="notes.txt: File format not recognized\nempty: File format not recognized\n")),
            ("%tools/kest_recognize missing.o", dict(
                exit=1, stdout="missing.o: No such file or directory\n")),
        ],
    ),
    dict(
        name="hex-formats",
        files={"a.srec": "S00F000068656C6C6F202020202000003C\r\n",
               "a.sym": "$$ a\r\n  f $1000\r\n$$ \r\n",
               "a.hex": ":0100000000FF\r\n:00000001FF\r\n",
               "a.tek": "%0781010\n"},
        vek="--version",
        checks=[
            ("%tools/kest_recognize a.srec a.sym a.hex a.tek", dict(
                exit=0, stdout="a.srec: srec\na.sym: symbolsrec\na.hex: ihex\na.tek: tekhex\n")),
        ],
    ),
    dict(
        name="named-targets",
        files={"a.c": C_SOURCE, "notes.txt": "hello world\n", "a.hex": ":0100000000FF\r\n"},
        setup=["clang -m32 -c a.c -o i386.o"],
        vek="--version",
        checks=[
            # Only a named "binary" reads a file as a raw image.
            ("%tools/kest_recognize -t binary notes.txt", dict(
                exit=0, stdout="notes.txt: binary\n")),
            ("%tools/kest_recognize -t binary -k archive notes.txt", dict(
                exit=1, stdout="notes.txt: File format not recognized\n")),
            # A named target that does not match does not stop recognition.
            ("%tools/kest_recognize -t srec a.hex", dict(exit=0, stdout="a.hex: ihex\n")),
            ("%tools/kest_recognize -t srec i386.o", dict(exit=0, stdout="i386.o: elf32-i386\n")),
            # A configuration triplet names the i386 target.
            ("%tools/kest_recognize -t i686-unknown-kiv0.3 i386.o", dict(
                exit=0, stdout="i386.o: elf32-i386\n")),
            ("%tools/kest_recognize -t no-such-target i386.o", dict(
                exit=1, stdout="i386.o: Invalid kest target\n")),
        ],
    ),
    dict(
        name="environment-target",
        files={"a.c": C_SOURCE},
        setup=["clang -m32 -c a.c -o i386.o"],
        vek="--version",
        checks=[
            ("KIVTARGET=default %tools/kest_recognize i386.o", dict(
                exit=0, stdout="i386.o: elf32-i386\n")),
            ("KIVTARGET=no-such-target %tools/kest_recognize i386.o", dict(
                exit=1, stdout="i386.o: Invalid kest target\n")),
        ],
    ),
]
