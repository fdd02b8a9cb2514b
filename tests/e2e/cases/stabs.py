# Stabs debugging sections: the inputs' .stab/.stabstr are edited, not
# concatenated.  One merged .stabstr holds each string once, one header
# entry is left, a header file already seen with the same stabs becomes a
# single N_EXCL, garbage collection takes the stabs of removed functions
# along, and kept relocations follow their entries.  Malformed sections
# never make the link read past them.
#
# llvm-mc has no .stabs directive: the sections are written out with data
# directives, string offsets as label differences.

N_UNDF, N_FUN, N_STSYM, N_SLINE, N_SO, N_LSYM = 0x00, 0x24, 0x26, 0x44, 0x64, 0x80
N_BINCL, N_EINCL, N_EXCL = 0x82, 0xa2, 0xc2


def stab_asm(name, entries, code="", header=True, strings_extra=""):
    """Assembly for one object: `entries` are (string, type, desc, value)
    with `value` an assembler expression.  With `header` an N_UNDF entry
    comes first (value: this object's string table size, desc: the number
    of entries after it).  A string given as an int is used as the raw
    string offset."""
    lines = ['.section .stabstr,"",@progbits', ".Lstr0:", ' .asciz ""']
    if header:
        entries = [(name, N_UNDF, len(entries), ".Lstrend-.Lstr0")] + entries
    refs = []
    for i, (string, _type, _desc, _value) in enumerate(entries):
        if isinstance(string, int):
            refs.append(str(string))
        elif string == "":
            refs.append("0")
        else:
            lines += [f".Ls{i}:", f' .asciz "{string}"']
            refs.append(f".Ls{i}-.Lstr0")
    lines += [strings_extra, ".Lstrend:", '.section .stab,"",@progbits']
    for ref, (_s, type_, desc, value) in zip(refs, entries):
        lines += [f" .long {ref}", f" .byte {type_}, 0", f" .short {desc}", f" .long {value}"]
    return "\n".join(lines) + "\n" + code


# Decodes the output's .stab against its .stabstr: one line per entry,
# "type desc value string", then, with --relocs, one line per relocation of
# .rel.stab: the entry it lands in and that entry's type.
DECODE = r'''
import struct, sys
data = open(sys.argv[1], "rb").read()
shoff, = struct.unpack_from("<I", data, 32)
shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
heads = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
names = heads[shstrndx]
def name(h):
    at = names[4] + h[0]
    return data[at:data.index(b"\0", at)].decode()
sec = {name(h): h for h in heads}
stab, strs = sec[".stab"], sec[".stabstr"]
raw = data[stab[4]:stab[4] + stab[5]]
table = data[strs[4]:strs[4] + strs[5]]
types = []
for at in range(0, len(raw), 12):
    strx, type_, other, desc, value = struct.unpack_from("<IBBHI", raw, at)
    types.append(type_)
    s = table[strx:table.index(b"\0", strx)].decode() if strx < len(table) else "<bad %d>" % strx
    print("%02x %d %#x %s" % (type_, desc, value, s))
print("strings %d" % len(table))
if "--relocs" in sys.argv:
    rel = sec[".rel.stab"]
    for at in range(rel[4], rel[4] + rel[5], 8):
        offset, info = struct.unpack_from("<II", data, at)
        print("reloc +%d in %d (%02x) type %d" % (offset % 12, offset // 12, types[offset // 12], info & 0xff))
'''


def checksum(*strings):
    """The header-file checksum: characters summed as signed bytes, the
    digits right after a '(' left out."""
    total = 0
    for s in strings:
        i = 0
        while i < len(s):
            c = s[i]
            total += ord(c) if ord(c) < 128 else ord(c) - 256
            i += 1
            if c == "(":
                while i < len(s) and s[i].isdigit():
                    i += 1
    return total & 0xffffffff


def header_file(n, body="x"):
    # The same header file as compiled into object n: type numbers differ.
    return [("h.h", N_BINCL, 0, "0"),
            (f"point:t({n},1)=s8{body}:({n},2),0,32;;", N_LSYM, 0, "0"),
            (f"int:t({n},2)=r({n},2);0;-1;", N_LSYM, 0, "0"),
            ("", N_EINCL, 0, "0")]


SUM = checksum("point:t(1,1)=s8x:(1,2),0,32;;", "int:t(1,2)=r(1,2);0;-1;")
SUM_Y = checksum("point:t(3,1)=s8y:(3,2),0,32;;", "int:t(3,2)=r(3,2);0;-1;")

START = ("\n.text\n.globl _start\n_start:\n call main\n call f\n"
         " movl $1, %eax\n int $0x80\n")

A = stab_asm("a.c", [("a.c", N_SO, 0, ".Ltext0")] + header_file(1) + [
    ("main:F(0,1)", N_FUN, 1, "main"),
    ("", N_SLINE, 3, ".Lm1-main"),
    ("", N_FUN, 0, ".Lme-main"),
    ("unused:F(0,1)", N_FUN, 7, "unused"),
    ("", N_SLINE, 8, "0"),
    ("", N_FUN, 0, ".Lue-unused"),
    ("counter:S(0,1)", N_STSYM, 0, "counter"),
    ("kept:S(0,1)", N_STSYM, 0, "kept"),
], code=START + """
.Ltext0:
.section .text.main,"ax",@progbits
.globl main
main:
.Lm1: ret
.Lme:
.section .text.unused,"ax",@progbits
.globl unused
unused: movl counter, %eax
 ret
.Lue:
.section .data.counter,"aw",@progbits
.globl counter
counter: .long 1
.section .data.kept,"aw",@progbits
.globl kept
kept: .long 2
""")

B = stab_asm("b.c", [("b.c", N_SO, 0, ".Ltext0")] + header_file(2) + [
    ("f:F(0,1)", N_FUN, 0, "f"),
    ("", N_FUN, 0, ".Lfe-f"),
], code="""
.text
.Ltext0:
.globl f
f: movl kept, %eax
 ret
.Lfe:
""")

# A third object whose h.h was compiled differently: it keeps its stabs.
C = stab_asm("c.c", [("c.c", N_SO, 0, "0")] + header_file(3, body="y"))

# The second copy of h.h in a third object again becomes N_EXCL.
D = stab_asm("d.c", [("d.c", N_SO, 0, "0")] + header_file(4))

LINK = "-m elf_i386 -nostdlib -static -e _start -o prog "
SETUP = ["llvm-mc -triple=i386 -filetype=obj %s.s -o %s.o" % (n, n) for n in "abcd"]
FILES = {"a.s": A, "b.s": B, "c.s": C, "d.s": D, "decode.py": DECODE}

CASES = [
    {
        "name": "stabs of three objects: one header, repeated header file excluded",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "a.o b.o d.o",
        "checks": [
            ("python3 decode.py prog", {"stdout_match": [
                # The one header: its value is the merged table's size, its
                # description the number of entries after it.
                r"\A00 19 0x85 a\.c\n",
                # a.o's own h.h: N_BINCL carrying the checksum.
                r"\n82 0 %#x h\.h\n80 0 0x0 point:t\(1,1\)=s8x:\(1,2\),0,32;;\n" % SUM,
                # b.o and d.o: a single N_EXCL each, nothing of the file's stabs.
                r"\n64 0 0x[0-9a-f]+ b\.c\nc2 0 %#x h\.h\n24 0 0x[0-9a-f]+ f:F\(0,1\)\n" % SUM,
                r"\n64 0 0x0 d\.c\nc2 0 %#x h\.h\nstrings " % SUM,
            ]}),
            # 1 header + 13 of a.o + 4 of b.o + 2 of d.o; 133 bytes of strings.
            ("python3 decode.py prog | grep -c '^[0-9a-f][0-9a-f] '", {"stdout": "20\n"}),
            ("python3 decode.py prog | tail -1", {"stdout": "strings 133\n"}),
            # Each string stored once: "h.h" and the empty string appear once,
            # the strings of the excluded copies not at all.
            ("python3 decode.py prog | grep -c 'point:'", {"stdout": "1\n"}),
            ("llvm-objdump -s -j .stabstr prog | grep -o 'h\\.h' | wc -l", {"stdout": "1\n"}),
            ("llvm-readelf -S prog", {"stdout_match": [r"\[ 3\] \.stab\s+PROGBITS\s+00000000 \S+ 0000f0 0c\s+4\s+0\s+1\n\s+\[ 4\] \.stabstr\s+STRTAB "]}),
        ],
    },
    {
        "name": "the header's value is the size of the merged strings",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "a.o b.o",
        "checks": [
            ("python3 decode.py prog | python3 -c \"import sys; l = sys.stdin.read().split(chr(10)); "
             "h = l[0].split(); s = [x for x in l if x.startswith('strings')][0].split()[1]; "
             "print(int(h[2], 16) == int(s), h[1])\"", {"stdout": "True 17\n"}),
        ],
    },
    {
        "name": "a header file with other stabs is kept in full",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "a.o c.o b.o",
        "checks": [
            ("python3 decode.py prog", {"stdout_match": [
                r"\n82 0 %#x h\.h\n80 0 0x0 point:t\(1,1\)" % SUM,
                r"\n64 0 0x0 c\.c\n82 0 %#x h\.h\n80 0 0x0 point:t\(3,1\)=s8y" % SUM_Y,
                r"\n64 0 0x[0-9a-f]+ b\.c\nc2 0 %#x h\.h\n24 " % SUM,
            ]}),
        ],
    },
    {
        "name": "garbage collection drops the stabs of removed functions and data",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--gc-sections a.o b.o",
        "checks": [
            ("python3 decode.py prog", {"stdout_lacks": ["unused:", "counter:", "\n44 8 "],
                                        "stdout_match": [
                r"\n24 1 0x[0-9a-f]+ main:F\(0,1\)\n44 3 0x0 \n24 0 0x1 \n26 0 0x[0-9a-f]+ kept:S",
            ]}),
            ("python3 decode.py prog | grep -c '^[0-9a-f][0-9a-f] '", {"stdout": "14\n"}),
            ("llvm-readelf -S prog", {"stdout_lacks": [".text.unused"]}),
        ],
    },
    {
        "name": "kept relocations follow their entries (-q)",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-q --gc-sections a.o b.o",
        "checks": [
            # Every record lands on the value field of an entry that names
            # an address; those of deleted entries became null records.
            # (unused and counter were removed: their records are null ones
            # at the place of the record before them, main's.)
            ("python3 decode.py prog --relocs | grep '^reloc'", {"stdout":
                "reloc +8 in 1 (64) type 1\n"
                "reloc +8 in 6 (24) type 1\n"
                "reloc +8 in 6 (24) type 0\n"
                "reloc +8 in 6 (24) type 0\n"
                "reloc +8 in 9 (26) type 1\n"
                "reloc +8 in 10 (64) type 1\n"
                "reloc +8 in 12 (24) type 1\n"}),
        ],
    },
    {
        "name": "a relocatable link edits the stabs and moves their relocations",
        "files": FILES,
        "setup": SETUP,
        "vek": "-m elf_i386 -r -o out.o a.o b.o",
        "checks": [
            ("python3 decode.py out.o --relocs | grep '^reloc'", {"stdout_match": [
                r"\Areloc \+8 in 1 \(64\) type 1\nreloc \+8 in 6 \(24\) type 1\n"
                r"reloc \+8 in 9 \(24\) type 1\nreloc \+8 in 12 \(26\) type 1\n"
                r"reloc \+8 in 13 \(26\) type 1\nreloc \+8 in 14 \(64\) type 1\n"
                r"reloc \+8 in 16 \(24\) type 1\n\Z",
            ]}),
            ("python3 decode.py out.o", {"stdout_match": [r"\n64 0 0x14 b\.c\nc2 0 %#x h\.h\n24 0 0x0 f:" % SUM]}),
        ],
    },
    {
        "name": "stripped debugging symbols: no stabs",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-S a.o b.o",
        "checks": [("llvm-readelf -S prog", {"stdout_lacks": [".stab"]})],
    },
    {
        "name": "the traditional format: stabs are copied",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--traditional-format a.o b.o",
        "checks": [
            # Both headers and both copies of h.h stay.
            ("python3 decode.py prog | grep -c '^00 '", {"stdout": "2\n"}),
            ("python3 decode.py prog | grep -c '^82 '", {"stdout": "2\n"}),
        ],
    },
]

# Malformed inputs.  The good object goes first so that the merged table
# exists when the bad one arrives.
BAD_INDEX = stab_asm("bad.c", [("bad.c", N_SO, 0, "0"), (4000, N_LSYM, 0, "0")])
BAD_INDEX_IN_HEADER = stab_asm("bad.c", [("h.h", N_BINCL, 0, "0"), (4000, N_LSYM, 0, "0"),
                                         ("", N_EINCL, 0, "0")])
# A value of the header past the strings leaves the next object's offsets
# outside them.
BAD_HEADER_SIZE = stab_asm("bad.c", [("bad.c", N_SO, 0, "0")]) + stab_asm(
    "again.c", [("again.c", N_SO, 0, "0")]).replace(".Lstr0", ".Lstr1").replace(
        ".Lstrend", ".Lstrend1").replace(".Ls", ".Lt")
PARTIAL = ('.section .stabstr,"",@progbits\n .asciz ""\n .asciz "p.c"\n'
           '.section .stab,"",@progbits\n .long 1, 0, 0, 0\n .byte 0, 0\n')
# An N_BINCL that nothing closes, twice: not folded into an N_EXCL.
OPEN = [("h.h", N_BINCL, 0, "0"), ("open:t(1,1)=r(1,1);0;-1;", N_LSYM, 0, "0")]
OPEN_1 = stab_asm("o1.c", OPEN)
OPEN_2 = stab_asm("o2.c", OPEN)
# The last string of .stabstr has no terminator.
UNTERMINATED = ('.section .stabstr,"",@progbits\n .asciz ""\n .ascii "u.c"\n'
                '.section .stab,"",@progbits\n .long 1\n .byte 0, 0\n .short 0\n .long 4\n')


def bad(name, text, message=None, check=None):
    case = {
        "name": name,
        "files": {"a.s": A, "b.s": B, "bad.s": text, "decode.py": DECODE},
        "setup": SETUP[:2] + ["llvm-mc -triple=i386 -filetype=obj bad.s -o bad.o"],
        "vek": LINK + "a.o b.o bad.o",
        "stderr_lacks": ["Sanitizer", "internal error"],
    }
    if message:
        case.update(exit=1, stderr_has=[message])
    else:
        case["checks"] = check
    return case


CASES += [
    bad("a string index past .stabstr is reported", BAD_INDEX,
        "bad.o(.stab+0x18): Stabs entry has invalid string index."),
    bad("a string index past .stabstr inside a header file is reported", BAD_INDEX_IN_HEADER,
        "bad.o(.stab+0x18): Stabs entry has invalid string index."),
    bad("a header value that moves the strings past .stabstr is reported",
        BAD_HEADER_SIZE.replace(".Lstrend-.Lstr0", "1000", 1),
        "Stabs entry has invalid string index."),
    bad("a .stab whose size is not a multiple of 12 is copied unedited", PARTIAL, check=[
        ("llvm-readelf -S prog", {"stdout_match": [r"\.stab\s+PROGBITS\s+\S+ \S+ 0000ea "]}),
    ]),
    bad("an unterminated last string stays inside .stabstr", UNTERMINATED, check=[
        ("python3 decode.py prog | grep -c '^00 '", {"stdout": "1\n"}),
    ]),
    {
        "name": "a header file left open is not folded",
        "files": {"o1.s": OPEN_1, "o2.s": OPEN_2, "decode.py": DECODE},
        "setup": ["llvm-mc -triple=i386 -filetype=obj o1.s -o o1.o",
                  "llvm-mc -triple=i386 -filetype=obj o2.s -o o2.o"],
        "vek": "-m elf_i386 -r -o out.o o1.o o2.o",
        "checks": [
            ("python3 decode.py out.o", {"stdout": "00 4 0x23 o1.c\n82 0 0x0 h.h\n"
                                                   "80 0 0x0 open:t(1,1)=r(1,1);0;-1;\n"
                                                   "82 0 0x0 h.h\n80 0 0x0 open:t(1,1)=r(1,1);0;-1;\n"
                                                   "strings 35\n"}),
        ],
    },
]
