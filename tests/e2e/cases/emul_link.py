# The i386 emulation in real links: where orphan sections land, the build-id
# note of a linked program (its digest checked with hashlib over the file,
# the descriptor zeroed), warning sections and address-significance tables.

ORPHANS = r'''
.globl _start
.text
_start:
  movl $1, %eax
  int $0x80
.section .mytext,"ax",@progbits
  ret
.section .note.mine,"a",@note
  .long 4, 0, 1
  .ascii "abc\0"
.section .mydata,"aw",@progbits
  .long 2
.section .myinfo,"",@progbits
  .ascii "info"
.data
  .long 3
.bss
  .zero 8
'''

# Prints the section names of an output in header order.
NAMES = ("llvm-readelf -S --wide out | sed -n 's/^ *\\[ *[0-9]*\\] \\([^ ]*\\).*/\\1/p' "
         "| tr '\\n' ' '")

VERIFY = r'''
import hashlib, subprocess, sys
path, style = sys.argv[1], sys.argv[2]
out = subprocess.run(["llvm-readelf", "-S", "--wide", path], capture_output=True,
                     text=True, check=True).stdout
for line in out.splitlines():
    fields = line.replace("[", " ").replace("]", " ").split()
    if len(fields) > 4 and fields[1] == ".note.kiv.build-id":
        pos = int(fields[4], 16)
        break
else:
    sys.exit("no note")
data = bytearray(open(path, "rb").read())
descsz = int.from_bytes(data[pos + 4:pos + 8], "little")
desc = bytes(data[pos + 16:pos + 16 + descsz])
data[pos + 16:pos + 16 + descsz] = bytes(descsz)
want = hashlib.new(style, bytes(data)).digest()
print("ok" if desc == want else "mismatch %s %s" % (desc.hex(), want.hex()))
'''

PROG = ".globl _start\n_start: ret\n"
PROG2 = ".globl _start\n_start: nop\nret\n.data\n.long 7\n"

CASES = [
    {
        "name": "orphans follow the sections of their kind",
        "files": {"a.s": ORPHANS},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": "-o out a.o",
        "checks": [(NAMES, {"stdout_match": [
            r"^ \.note\.mine .*\.text \.mytext .*\.data \.mydata \.bss \.myinfo "]})],
    },
    {
        "name": "a .kiv.warning section prints once and takes no room in .text",
        "files": {"a.s": PROG + ".section .kiv.warning,\"\",@progbits\n.ascii \"do not use\"\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": "-o out a.o",
        "stderr": "a.o: warning: do not use\n",
        "checks": [("llvm-readelf -S out", {"stdout_match": [r"\.text +PROGBITS +\S+ \S+ 000001 "]})],
    },
    {
        "name": "address-significance tables are left out of a relocatable link",
        "files": {"a.c": "int f(void) { return 1; }\nint (*p)(void) = f;\n"},
        "setup": ["clang -m32 -c -O2 a.c -o a.o",
                  "llvm-readelf -S a.o | grep -q llvm_addrsig"],
        "vek": "-r -o out a.o",
        "checks": [(NAMES, {"stdout_lacks": ["llvm_addrsig"]})],
    },
    {
        "name": "orphan of an existing statement's name joins it, or gets its own when flags differ",
        "files": {"a.s": PROG + ".section .foo,\"aw\",@progbits\n.long 1\n"
                          ".section .bar,\"\",@progbits\n.long 2\n",
                  "b.s": ".section .foo,\"\",@progbits\n.long 3\n",
                  "t.ld": "SECTIONS { .text : { *(.text) } .foo : { *(.bar) } }\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                  "llvm-mc -triple=i386 -filetype=obj b.s -o b.o"],
        "vek": "-T t.ld -o out a.o b.o",
        "checks": [(NAMES, {"stdout_match": [r"\.foo .*\.foo "]})],
    },
]

for style in ("md5", "sha1"):
    CASES.append({
        "name": f"build-id {style} of a linked program matches hashlib",
        "files": {"a.s": PROG, "verify.py": VERIFY},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": f"--build-id={style} -o out a.o",
        "checks": [(f"python3 verify.py out {style}", {"stdout": "ok\n"}),
                   ("llvm-readelf -n out", {"stdout_has": [
                       "GNU", f"0x{16 if style == 'md5' else 20:08x}",
                       "NT_GNU_BUILD_ID (unique build ID bitstring)"]})],
    })
    CASES.append({
        "name": f"build-id {style} differs for programs of the same layout",
        "files": {"a.s": PROG, "b.s": PROG.replace("ret", "int3")},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                  "llvm-mc -triple=i386 -filetype=obj b.s -o b.o",
                  f"%vek --build-id={style} -o outa a.o",
                  f"%vek --build-id={style} -o outb b.o"],
        "checks": [("test \"$(llvm-readelf -n outa | grep 'Build ID')\" != "
                    "\"$(llvm-readelf -n outb | grep 'Build ID')\"", {}),
                   ("llvm-readelf -S outa | grep -c note.kiv.build-id", {"stdout": "1\n"})],
    })

CASES += [
    {
        "name": "build-id from a hex style",
        "files": {"a.s": PROG},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": "--build-id=0x0123-45:67 -o out a.o",
        "checks": [("llvm-readelf -n out", {"stdout_has": ["0x00000004", "Build ID: 01234567"]})],
    },
    {
        "name": "a refused build-id style warns and makes no note",
        "files": {"a.s": PROG},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": "--build-id=0x -o out a.o",
        "stderr_has": ["warning: unrecognized --build-id style ignored.\n"],
        "checks": [(NAMES, {"stdout_lacks": ["build-id"]})],
    },
    {
        "name": "a build-id note discarded by the script warns, the output is complete",
        "files": {"a.s": PROG,
                  "t.ld": "SECTIONS { .text : { *(.text) } /DISCARD/ : { *(.note.kiv.build-id) } }\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
        "vek": "--build-id -T t.ld -o out a.o",
        "stderr_has": ["warning: .note.kiv.build-id section discarded, --build-id ignored.\n"],
        "exists": ["out"],
    },
]


def dso_yaml(soname, needs=()):
    """A shared object that only names itself and the libraries it needs."""
    strings = b"\0"
    entries = ""
    for need in needs:
        entries += f"      - Tag: DT_NEEDED\n        Value: {len(strings)}\n"
        strings += need.encode() + b"\0"
    entries += f"      - Tag: DT_SONAME\n        Value: {len(strings)}\n"
    strings += soname.encode() + b"\0"
    return ("--- !ELF\nFileHeader:\n  Class: ELFCLASS32\n  Data: ELFDATA2LSB\n"
            "  Type: ET_DYN\n  Machine: EM_386\nSections:\n"
            "  - Name: .dynsym\n    Type: SHT_DYNSYM\n    Flags: [ SHF_ALLOC ]\n"
            f"    Link: .dynstr\n    EntSize: 16\n    Content: \"{'0' * 32}\"\n"
            "  - Name: .dynstr\n    Type: SHT_STRTAB\n    Flags: [ SHF_ALLOC ]\n"
            f"    Content: \"{strings.hex()}\"\n"
            "  - Name: .dynamic\n    Type: SHT_DYNAMIC\n    Flags: [ SHF_ALLOC, SHF_WRITE ]\n"
            "    Link: .dynstr\n    EntSize: 8\n    Entries:\n"
            + entries + "      - Tag: DT_NULL\n        Value: 0\n")


NEEDED_FILES = {"a.s": PROG, "foo.yaml": dso_yaml("libfoo.so", ["libbar.so"]),
                "bar.yaml": dso_yaml("libbar.so")}
NEEDED_SETUP = ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o", "mkdir -p deps elsewhere",
                "yaml2obj foo.yaml -o libfoo.so", "yaml2obj bar.yaml -o deps/libbar.so",
                "cp deps/libbar.so elsewhere/libbar.so"]

CASES += [
    {
        "name": "a library needed by a shared library is found along -rpath-link",
        "files": NEEDED_FILES, "setup": NEEDED_SETUP,
        "vek": "--verbose -o out a.o libfoo.so -rpath-link deps",
        "stdout_has": ["libbar.so needed by libfoo.so\n", "found libbar.so at deps/libbar.so\n"],
        "stderr_lacks": ["not found"],
    },
    {
        "name": "-L is not searched for libraries needed by shared libraries",
        "files": NEEDED_FILES, "setup": NEEDED_SETUP,
        "vek": "-o out a.o -Lelsewhere libfoo.so",
        "stderr_has": ["warning: libbar.so, needed by libfoo.so, not found "
                       "(try using -rpath or -rpath-link)\n"],
    },
    {
        "name": "a needed library already on the command line is not searched",
        "files": NEEDED_FILES, "setup": NEEDED_SETUP,
        "vek": "--verbose -o out a.o libfoo.so deps/libbar.so",
        "stdout_lacks": ["needed by"],
        "stderr_lacks": ["not found"],
    },
    {
        "name": "VEK_LIBRARY_PATH is searched for needed libraries",
        "files": NEEDED_FILES, "setup": NEEDED_SETUP,
        "env": {"VEK_LIBRARY_PATH": "nowhere:deps"},
        "vek": "--verbose -o out a.o libfoo.so",
        "stdout_has": ["found libbar.so at deps/libbar.so\n"],
    },
]

# An allocated SHT_REL orphan: combined into .rel.dyn by default, or its own
# section among the relocation sections (before the code) without combining.
REL_YAML = """--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 4
    Content: "c3"
  - Name: .rel.foo
    Type: SHT_REL
    EntSize: 8
    Flags: [ SHF_ALLOC ]
    AddressAlign: 4
    Content: "0000000000000000"
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_GLOBAL
"""

CASES += [
    {
        "name": "an orphan relocation section joins .rel.dyn in a combining link",
        "files": {"rel.yaml": REL_YAML},
        "setup": ["yaml2obj rel.yaml -o rel.o"],
        "vek": "-z noseparate-code -o out rel.o",
        "checks": [("llvm-readelf -S out", {
            "stdout_match": [r"\.rel\.dyn +REL +08048074 \S+ 000008 "],
            "stdout_lacks": [".rel.foo"]})],
    },
    {
        "name": "without combining, an orphan relocation section goes before the code",
        "files": {"rel.yaml": REL_YAML},
        "setup": ["yaml2obj rel.yaml -o rel.o"],
        "vek": "-z nocombreloc -o out rel.o",
        "checks": [(NAMES, {"stdout_match": [r"^ \.rel\.foo \.text "]})],
    },
]
