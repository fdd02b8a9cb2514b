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

GROUP_ASM = """  .section .text.foo,"axG",@progbits,foo,comdat
  .globl foo
foo:
  ret
  .section .data.bar,"awG",@progbits,grp,comdat
  .long 1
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
            # A damaged object is an error of its own, not a mismatch.
            ("head -c 300 i386.o > cut.o && %tools/kest_recognize cut.o", dict(
                exit=1, stdout="cut.o: File truncated\n")),
            ("head -c 20 i386.o > stub.o && %tools/kest_recognize stub.o", dict(
                exit=1, stdout="stub.o: File format not recognized\n")),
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
    dict(
        # Diagnostics name a grouped section with its group, and a file name
        # with '%' prints as it is.
        name="section-names-in-messages",
        files={"g.s": GROUP_ASM},
        setup=["llvm-mc -triple=i386 -filetype=obj g.s -o 'g%1.o'"],
        vek="--version",
        checks=[
            ("%tools/kest_recognize -s 'g%1.o'", dict(
                exit=0, stdout="g%1.o: elf32-i386\n",
                stderr_has=["kest_recognize: g%1.o: .text\n",
                            "kest_recognize: g%1.o: .text.foo[foo]\n",
                            "kest_recognize: g%1.o: .data.bar[grp]\n",
                            "kest_recognize: g%1.o: .group\n"])),
        ],
    ),
    dict(
        # Archives: a full match needs an index; without one every ELF
        # target matches partly and the default target wins, unless another
        # default leaves the three tied.
        name="archives",
        files={"a.c": C_SOURCE, "be.yaml": BIG_ENDIAN_YAML, "magic.a": "!<arch>\n"},
        setup=["clang -m32 -c a.c -o i386.o", "yaml2obj be.yaml -o be.o",
               "llvm-ar rcs indexed.a i386.o", "llvm-ar rcS plain.a i386.o",
               "llvm-ar rcs big.a be.o"],
        vek="--version",
        checks=[
            ("%tools/kest_recognize -k archive indexed.a plain.a magic.a big.a", dict(
                exit=0, stdout="indexed.a: elf32-i386\nplain.a: elf32-i386\n"
                               "magic.a: elf32-i386\nbig.a: elf32-big\n")),
            ("%tools/kest_recognize indexed.a", dict(
                exit=1, stdout="indexed.a: File format not recognized\n")),
            ("%tools/kest_recognize -k archive i386.o", dict(
                exit=1, stdout="i386.o: File format not recognized\n")),
            ("%tools/kest_recognize -d srec -k archive indexed.a plain.a", dict(
                exit=1, stdout="indexed.a: elf32-i386\n"
                               "plain.a: File format is ambiguous elf32-i386 elf32-little"
                               " elf32-big\n")),
            ("%tools/kest_recognize -d no-such-target i386.o", dict(
                exit=1, stdout="no-such-target: Invalid kest target\n")),
        ],
    ),
]
