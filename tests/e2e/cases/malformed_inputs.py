# Damaged or hostile inputs that once made vek crash, hang or read out of
# bounds (found by the fuzz targets in tests/fuzz or by reading the code
# that they reach): each must end in a clear message or a sound answer.

# A ".kiv_debuglink" section names the separate debug file by a path that
# comes from the object. A name that is a device would be read without end
# while its CRC is computed, so a diagnostic that looks for the source line
# never finished; only regular files are considered now.
MAIN = "extern void foo(void);\nint main(void) { foo(); return 0; }\n"


def debuglink(name):
    return ("clang -m32 -S -fno-pic main.c -o plain.s && "
            "printf '\\n .section .kiv_debuglink,\"\",@progbits\\n .asciz \"%s\"\\n"
            " .balign 4\\n .long 0\\n' >> plain.s && "
            "llvm-mc -triple=i386 -filetype=obj plain.s -o main.o" % name)


CASES = [
    {
        "name": f"a debug link naming {what} is not read: the undefined reference is reported",
        "files": {"main.c": MAIN},
        "setup": setup + [debuglink(name)],
        "vek": "-m elf_i386 -e main -o prog main.o",
        "exit": 1,
        "stderr_has": ["undefined reference to `foo'"],
        "absent": ["prog"],
    }
    for what, name, setup in (
        ("a device", "/dev/zero", []),
        ("a FIFO", "fifo", ["mkfifo fifo"]),
        ("a directory", "dir", ["mkdir dir"]),
    )
]

# A debugging section whose header claims more bytes than the whole file:
# the source-line lookup used to allocate that much (gigabytes) before the
# read failed. It now rejects the section at once and answers from the
# symbol table.
GROW = r'''
import struct, sys
path, name, size = sys.argv[1], sys.argv[2], int(sys.argv[3], 0)
data = bytearray(open(path, "rb").read())
shoff, = struct.unpack_from("<I", data, 32)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
names = struct.unpack_from("<10I", data, shoff + shstrndx * shentsize)[4]
for i in range(shnum):
    at = shoff + i * shentsize
    n = struct.unpack_from("<I", data, at)[0]
    if data[names + n:data.index(b"\0", names + n)].decode() == name:
        struct.pack_into("<I", data, at + 20, size)
open(path, "wb").write(data)
'''

CASES += [
    {
        "name": f"a {section} larger than the file: no answer from it, the symbols answer",
        "files": {"main.c": MAIN, "grow.py": GROW},
        "setup": [f"clang -m32 -c -g {flags} -fno-pic main.c -o main.o",
                  f"python3 grow.py main.o {section} 0xb0000000"],
        "checks": [("%tools/nearest_line main.o .text 0xe",
                    {"exit": 0, "stdout": ".text+0xe: main.c:0 main\n"})],
    }
    for section, flags in ((".debug_info", ""), (".debug_line", ""), (".debug_abbrev", "-gdwarf-4"))
]

# An input section whose header claims nearly 4 GB in a file of a few
# hundred bytes: the final link used to allocate its buffer for that size
# before the read failed (found by fuzz_link). It now fails at once.
BIG = ".text\n.globl _start\n_start: ret\n.section {name},\"{flags}\",@progbits\n.long 1\n"

CASES += [
    {
        "name": f"a {what} section larger than its file: the link fails as truncated",
        "files": {"big.s": BIG.format(name=name, flags=flags), "grow.py": GROW},
        "setup": ["llvm-mc -triple=i386 -filetype=obj big.s -o big.o",
                  f"python3 grow.py big.o {name} 0xffff0000"],
        "vek": f"-m elf_i386 {options} -o prog big.o",
        "exit": 1,
        "stderr_has": ["final link failed: File truncated"],
        "absent": ["prog"],
    }
    for what, name, flags, options in (
        ("non-allocated", ".note.big", "", "-static"),
        ("data", ".data.big", "aw", "-static"),
        ("non-allocated (relocatable link)", ".note.big", "", "-r"),
    )
]

# The same for an exception-frame section: its editor used to allocate the
# claimed size before reading (found by fuzz_link). It now reports the
# section as unusable for the lookup table, and the link fails as above.
# Garbage collection reads the frames of each input to find the code its
# FDEs refer to, and allocated the claimed size too.
FRAME = (".text\n.globl _start\n_start: ret\n"
         ".section .text.f,\"ax\",@progbits\nf:\n .cfi_startproc\n ret\n .cfi_endproc\n")

CASES += [
    {
        "name": f"an .eh_frame larger than its file{title}: reported, the link fails as truncated",
        "files": {"frame.s": FRAME, "grow.py": GROW},
        "setup": ["llvm-mc -triple=i386 -filetype=obj frame.s -o frame.o",
                  "python3 grow.py frame.o .eh_frame 0x48000000"],
        "vek": f"-m elf_i386 -static --eh-frame-hdr {options} -o prog frame.o",
        "exit": 1,
        "stderr_has": ["error in frame.o(.eh_frame); no .eh_frame_hdr table will be created.",
                       "final link failed: File truncated"],
        "absent": ["prog"],
    }
    for title, options in (("", ""), (" (--gc-sections)", "--gc-sections"))
]

# A mergeable string section larger than its file: it was copied into a
# buffer of the claimed size before merging (found by fuzz_link).
MERGE = (".text\n.globl _start\n_start: movl $s, %eax\n ret\n"
         ".section .rodata.str1.1,\"aMS\",@progbits,1\ns: .asciz \"merged\"\n")

CASES += [
    {
        "name": "a mergeable section larger than its file: the link fails as truncated",
        "files": {"merge.s": MERGE, "grow.py": GROW},
        "setup": ["llvm-mc -triple=i386 -filetype=obj merge.s -o merge.o",
                  "python3 grow.py merge.o .rodata.str1.1 0xa6000000"],
        "vek": "-m elf_i386 -static -o prog merge.o",
        "exit": 1,
        "stderr_has": ["File truncated"],
        "absent": ["prog"],
    }
]

# When one mergeable section cannot be read, the sections merged before it
# were left without their merged places, and the first reference to one of
# them was an internal error (found by fuzz_link). The others are merged
# now, and the link fails because of the damaged one only.
CASES += [
    {
        "name": "a damaged mergeable section after a good one: truncated, no internal error",
        "files": {"a.s": MERGE, "grow.py": GROW,
                  "b.s": '.section .rodata.str1.1,"aMS",@progbits,1\n.asciz "other"\n'},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                  "llvm-mc -triple=i386 -filetype=obj b.s -o b.o",
                  "python3 grow.py b.o .rodata.str1.1 0x300001d"],
        "vek": "-m elf_i386 -static -o prog a.o b.o",
        "exit": 1,
        "stderr_has": ["final link failed: File truncated"],
        "stderr_lacks": ["internal error"],
        "absent": ["prog"],
    }
]

# A section alignment must be 0 or a power of two; 0xffffffff used to be
# read as 2^31, and a mergeable section then asked for gigabytes.
BAD_ALIGN = """--- !ELF
FileHeader: {Class: ELFCLASS32, Data: ELFDATA2LSB, Type: ET_REL, Machine: EM_386}
Sections:
  - Name: .rodata.str1.1
    Type: SHT_PROGBITS
    Flags: [SHF_ALLOC, SHF_MERGE, SHF_STRINGS]
    EntSize: 1
    ShAddrAlign: 0xffffffff
    Content: "6869000a"
Symbols:
  - {Name: _start, Section: .rodata.str1.1, Binding: STB_GLOBAL}
"""

# Strings of a mergeable section aligned past a page are kept as they are:
# merging would pad every string to the alignment.
WIDE_ALIGN = """ .section .rodata.str1.1,"aMS",@progbits,1
 .balign 8192
 .asciz "hello"
 .text
 .globl _start
_start: ret
"""

CASES += [
    {
        "name": "a section alignment that is not a power of two is refused",
        "files": {"a.yaml": BAD_ALIGN},
        "setup": ["yaml2obj a.yaml -o a.o"],
        "vek": "-m elf_i386 -nostdlib -static -o prog a.o",
        "exit": 1,
        "stderr_has": ["a.o: section `.rodata.str1.1' has alignment 0xffffffff, which is not a power "
                       "of two"],
        "absent": ["prog"],
    },
    {
        "name": "mergeable strings aligned past a page are not merged",
        "files": {"a.s": WIDE_ALIGN, "b.s": WIDE_ALIGN.replace("_start", "other")},
        "setup": ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
                  "llvm-mc -triple=i386 -filetype=obj b.s -o b.o"],
        "vek": "-m elf_i386 -nostdlib -static -o prog a.o b.o",
        "stderr": "",
        # Both copies stay: 8192 bytes of the first, then the second.
        "checks": [("llvm-readelf -S prog", {"stdout_match": [r"\.rodata +PROGBITS +[0-9a-f]+ [0-9a-f]+ 002006 "]})],
    },
]
