# Exception frames of shared objects: absolute addresses in hand-written
# .eh_frame sections become pc-relative.  A CIE without an FDE encoding
# gains 'R' (and 'z' when its augmentation is empty), an explicit absolute
# encoding turns pc-relative, and so do LSDA pointers, a personality that
# resolves inside the library and DW_CFA_set_loc operands; their dynamic
# relocations go, the others follow the moved fields.  An executable keeps
# the entries as they are.

FRAMES = r'''	.text
	.globl f1, f2, f3, f4
	.type f1,@function
f1:	nop
	ret
f1_end:
	.type f2,@function
f2:	nop
	nop
	ret
f2_end:
	.type f3,@function
f3:	nop
	nop
	nop
	ret
f3_end:
	.type f4,@function
f4:	ret
f4_end:
	.type pers,@function
pers:	ret

	.section .gcc_except_table,"a",@progbits
lsda3:	.byte 0xff, 0xff, 1, 0

	.section .eh_frame,"a",@progbits
# CIE with an empty augmentation: absolute FDE addresses.
cie0:	.long cie0_end - cie0_id
cie0_id: .long 0
	.byte 1
	.asciz ""
	.uleb128 1
	.sleb128 -4
	.byte 8
	.byte 0x0c, 4, 4
	.byte 0x88, 1
	.p2align 2
cie0_end:
fde1:	.long fde1_end - fde1_id
fde1_id: .long fde1_id - cie0
	.long f1
	.long f1_end - f1
	.byte 0x41, 0x0e, 8
	.p2align 2
fde1_end:
# "zR" with an explicit absolute encoding; its FDE has a DW_CFA_set_loc.
cie1:	.long cie1_end - cie1_id
cie1_id: .long 0
	.byte 1
	.asciz "zR"
	.uleb128 1
	.sleb128 -4
	.byte 8
	.uleb128 1
	.byte 0x00
	.byte 0x0c, 4, 4
	.byte 0x88, 1
	.p2align 2
cie1_end:
fde2:	.long fde2_end - fde2_id
fde2_id: .long fde2_id - cie1
	.long f2
	.long f2_end - f2
	.uleb128 0
	.byte 0x01
	.long f2 + 1
	.byte 0x0e, 8
	.p2align 2
fde2_end:
# "zPLR": absolute personality (local), LSDA and FDE addresses.
cie2:	.long cie2_end - cie2_id
cie2_id: .long 0
	.byte 1
	.asciz "zPLR"
	.uleb128 1
	.sleb128 -4
	.byte 8
	.uleb128 7
	.byte 0x00
	.long pers
	.byte 0x00
	.byte 0x00
	.byte 0x0c, 4, 4
	.byte 0x88, 1
	.p2align 2
cie2_end:
fde3:	.long fde3_end - fde3_id
fde3_id: .long fde3_id - cie2
	.long f3
	.long f3_end - f3
	.uleb128 4
	.long lsda3
	.byte 0x41, 0x0e, 8
	.p2align 2
fde3_end:
# "zP" with an absolute personality that the library does not define.
cie3:	.long cie3_end - cie3_id
cie3_id: .long 0
	.byte 1
	.asciz "zP"
	.uleb128 1
	.sleb128 -4
	.byte 8
	.uleb128 5
	.byte 0x00
	.long ext_pers
	.byte 0x0c, 4, 4
	.byte 0x88, 1
	.p2align 2
cie3_end:
fde4:	.long fde4_end - fde4_id
fde4_id: .long fde4_id - cie3
	.long f4
	.long f4_end - f4
	.uleb128 0
	.p2align 2
fde4_end:
	.long 0
'''

ALIGNED = r'''	.text
	.globl g1, g2
	.type g1,@function
g1:	nop
	ret
g1_end:
	.type g2,@function
g2:	ret
g2_end:
pers:	ret
	.section .eh_frame,"a",@progbits
cie0:	.long cie0_end - cie0_id
cie0_id: .long 0
	.byte 1
	.asciz ""
	.uleb128 1
	.sleb128 -4
	.byte 8
	.byte 0x0c, 4, 4
	.p2align 2
cie0_end:
fde1:	.long fde1_end - fde1_id
fde1_id: .long fde1_id - cie0
	.long g1
	.long g1_end - g1
	.p2align 2
fde1_end:
# "zP" with an aligned personality: no 'R' can be inserted in front of it.
cie1:	.long cie1_end - cie1_id
cie1_id: .long 0
	.byte 1
	.asciz "zP"
	.uleb128 1
	.sleb128 -4
	.byte 8
	.uleb128 8
	.byte 0x50
	.byte 0, 0, 0
	.long pers
	.byte 0x0c, 4, 4
	.p2align 2
cie1_end:
fde2:	.long fde2_end - fde2_id
fde2_id: .long fde2_id - cie1
	.long g2
	.long g2_end - g2
	.uleb128 0
	.p2align 2
fde2_end:
'''

# Prints what the output's frames say, by name where they name something.
CHECK = r'''
import re, subprocess, sys
so = sys.argv[1]
def run(*a):
    return subprocess.run(a, capture_output=True, text=True)
nm = {}
for line in run("llvm-nm", so).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in "TtRr" and not f[2].endswith("_end"):
        nm[int(f[0], 16)] = f[2]
name = lambda a: nm.get(a, hex(a))
heads = run("llvm-readelf", "-S", "-W", so).stdout
eh = int(re.search(r" \.eh_frame +PROGBITS +(\S+) ", heads).group(1), 16)
relocs = []
for line in run("llvm-readelf", "-r", so).stdout.splitlines():
    f = line.split()
    if len(f) >= 3 and f[2].startswith("R_386_") and f[2] != "R_386_NONE":
        relocs.append((hex(int(f[0], 16) - eh), f[2], f[4] if len(f) > 4 else ""))
print("relocs", relocs)
if sys.argv[2:] == ["relocs"]:  # frames llvm-dwarfdump cannot read
    sys.exit(0)
d = run("llvm-dwarfdump", "--eh-frame", so)
# llvm-dwarfdump takes a pc-relative DW_CFA_set_loc operand for an
# address; nothing else may be wrong.
for line in d.stderr.splitlines():
    assert "set_loc" in line or "decoding the FDE opcodes" in line, d.stderr
text = d.stdout.split(".eh_frame contents:")[1]
print("augmentations", re.findall(r'Augmentation: +"(\w*)"', text))
data = re.findall(r"Augmentation data: +([0-9A-F ]+?) *\n", text)
print("data", data)
print("fdes", [(name(int(a, 16)), int(b, 16) - int(a, 16))
               for a, b in re.findall(r"FDE cie=\S+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)", text)])
print("personality", [name(int(x, 16)) for x in re.findall(r"Personality Address: (\S+)", text)])
print("lsda", [name(int(x, 16)) for x in re.findall(r"LSDA Address: (\S+)", text)])
fdes = [int(x, 16) for x in re.findall(r"^([0-9a-f]+) \S+ \S+ FDE ", text, re.M)]
value = int(re.search(r"DW_CFA_set_loc: (\S+)", text).group(1), 16)
if data[1] == "1B":  # pc-relative: from the operand, 18 bytes into the FDE
    value = (value + eh + fdes[1] + 18) & 0xffffffff
print("set_loc", name(value - 1) + "+1")
u = run("llvm-readelf", "-u", so).stdout.split(".eh_frame section")[0]
table = [name(int(x, 16)) for x in re.findall(r"initial_location: (0x[0-9a-f]+)", u)]
at = [int(x, 16) - eh for x in re.findall(r" address: (0x[0-9a-f]+)", u)]
print("table", table, "at fdes" if at == fdes else (at, fdes))
'''

SETUP = ["llvm-mc -triple=i386 -filetype=obj frames.s -o frames.o"]
PREVENTS = ": fde encoding in aligned.o(.eh_frame) prevents .eh_frame_hdr table being created.\n"

CASES = [
    {
        "name": "eh_frame_shared_absolute_addresses_become_pc_relative",
        "files": {"frames.s": FRAMES, "check.py": CHECK},
        "setup": SETUP,
        "vek": "-m elf_i386 -nostdlib -shared -z noseparate-code --eh-frame-hdr -o t.so frames.o",
        "stderr": "",
        "checks": [
            # The CIEs' letters and encodings; the pointers still name what
            # they named; only the personality that another object must
            # provide keeps its record, at its moved place (0x94 + 0x13).
            ("python3 check.py t.so", {"stdout": (
                "relocs [('0xa7', 'R_386_32', 'ext_pers')]\n"
                "augmentations ['zR', 'zR', 'zPLR', 'zRP']\n"
                "data ['1B', '1B', '1B 63 FF FF FF 1B 1B', '1B 00 00 00 00 00']\n"
                "fdes [('f1', 2), ('f2', 3), ('f3', 4), ('f4', 1)]\n"
                "personality ['pers', '0x0']\n"
                "lsda ['lsda3']\n"
                "set_loc f2+1\n"
                "table ['f1', 'f2', 'f3', 'f4'] at fdes\n")}),
            ("llvm-readelf -r t.so", {"stdout_lacks": ["R_386_RELATIVE"]}),
        ],
    },
    {
        # The same frames in an executable keep their absolute addresses.
        "name": "eh_frame_executable_keeps_absolute_addresses",
        "files": {"frames.s": FRAMES, "check.py": CHECK},
        "setup": SETUP,
        "vek": "-m elf_i386 -nostdlib -e f1 --defsym ext_pers=f4 --eh-frame-hdr -o prog frames.o",
        "stderr": "",
        "checks": [
            ("python3 check.py prog", {"stdout_match": [
                r"^relocs \[\]\n"
                r"augmentations \['', 'zR', 'zPLR', 'zP'\]\n"
                r"data \['00', '00 (\w\w ){4}00 00', '00( \w\w){4}'\]\n"
                r"fdes \[\('f1', 2\), \('f2', 3\), \('f3', 4\), \('f4', 1\)\]\n"
                r"personality \['pers', 'f4'\]\n"
                r"lsda \['lsda3'\]\n"
                r"set_loc f2\+1\n"
                r"table \['f1', 'f2', 'f3', 'f4'\] at fdes\n$"]}),
        ],
    },
    {
        # No 'R' can go in front of aligned personality data: that CIE's
        # FDE keeps its absolute address and relocation, and the header
        # has no table.  The first CIE and FDE still grow (by 4 and 1,
        # then padding), so the remaining records land on moved fields:
        # the personality at 0x28 + 0x14, the FDE's address at 0x44 + 8.
        "name": "eh_frame_shared_aligned_personality_prevents_the_table",
        "files": {"aligned.s": ALIGNED, "check.py": CHECK},
        "setup": ["llvm-mc -triple=i386 -filetype=obj aligned.s -o aligned.o"],
        "vek": "-m elf_i386 -nostdlib -shared --eh-frame-hdr -o t.so aligned.o",
        "stderr_has": [PREVENTS],
        "checks": [
            ("python3 check.py t.so relocs",
             {"stdout": "relocs [('0x3c', 'R_386_RELATIVE', ''), ('0x4c', 'R_386_32', 'g2')]\n"}),
            ("llvm-readelf -x .eh_frame_hdr t.so", {"stdout_has": ["011bffff"]}),
            # The first CIE gained "zR".
            ("llvm-readelf -x .eh_frame t.so", {"stdout_match": [r" 10000000 00000000 017a5200 "]}),
        ],
    },
]

CASES += [
    {
        # A first CIE whose code alignment is a 300-byte LEB128 number is
        # too long to take the inserted letters: it and its FDE stay
        # absolute, with the record of the FDE's address (0x140 + 8); the
        # other entries are still edited and the last record lands on the
        # moved personality field.
        "name": "eh_frame_shared_cie_with_a_long_header_stays_absolute",
        "files": {"frames.s": FRAMES.replace('\t.asciz ""\n\t.uleb128 1\n',
                                             '\t.asciz ""\n\t.fill 299, 1, 0x80\n\t.byte 1\n', 1),
                  "check.py": CHECK},
        "setup": SETUP,
        "vek": "-m elf_i386 -nostdlib -shared --eh-frame-hdr -o t.so frames.o",
        "stderr_has": [": fde encoding in frames.o(.eh_frame) prevents .eh_frame_hdr table being "
                       "created.\n"],
        "checks": [
            ("python3 check.py t.so relocs",
             {"stdout": "relocs [('0x148', 'R_386_32', 'f1'), ('0x1cf', 'R_386_32', 'ext_pers')]\n"}),
            ("llvm-readelf -x .eh_frame_hdr t.so", {"stdout_has": ["011bffff"]}),
        ],
    },
]

# Two equal "zR" CIEs with pc-relative FDE addresses of global functions:
# the second CIE merges into the first, so its FDE moves.  The FDEs
# describe the library's own code, so their fields are resolved at link
# time (no R_386_PC32 record left to the loader, whose addend the move
# would have spoilt).
PCREL = r"""
	.text
	.globl g1, g2
	.type g1,@function
g1:	nop
	ret
	.type g2,@function
g2:	nop
	nop
	ret
	.section .eh_frame,"a",@progbits
""" + "".join(rf"""
cie{n}:	.long cie{n}_end - cie{n}_id
cie{n}_id: .long 0
	.byte 1
	.asciz "zR"
	.uleb128 1
	.sleb128 -4
	.byte 8
	.uleb128 1
	.byte 0x1b
	.byte 0x0c, 4, 4
	.p2align 2
cie{n}_end:
	.long fde{n}_end - fde{n}_id
fde{n}_id: .long fde{n}_id - cie{n}
	.long g{n} - .
	.long {n} + 1
	.uleb128 0
	.p2align 2
fde{n}_end:
""" for n in (1, 2))

CASES += [
    {
        "name": "eh_frame_shared_pc_relative_fields_of_global_functions_resolve_at_link_time",
        "files": {"pcrel.s": PCREL},
        "setup": ["llvm-mc -triple=i386 -filetype=obj pcrel.s -o pcrel.o"],
        "vek": "-m elf_i386 -nostdlib -shared --eh-frame-hdr -o t.so pcrel.o",
        "stderr": "",
        "checks": [
            ("llvm-readelf -r t.so", {"stdout_lacks": ["R_386_PC32"]}),
            ("llvm-nm t.so | grep ' T ' | cut -c 5-8 | tr '\\n' ' '; echo; "
             "llvm-dwarfdump --eh-frame t.so | grep -c ' CIE$'; "
             "llvm-dwarfdump --eh-frame t.so | sed -n 's/.* FDE .* pc=0000\\(....\\).*/\\1/p' | "
             "tr '\\n' ' '; echo",
             {"stdout_match": [r"^(\w+) (\w+) \n1\n\1 \2 \n$"]}),
        ],
    },
]

# A C++ library compiled without -fPIC: its CIE names the personality and
# the language-specific data by absolute addresses.  The LSDA pointers
# become pc-relative (no relocation is left inside .eh_frame but the one of
# the personality, which libstdc++ defines), and an exception thrown by the
# program's callback is still caught inside the library.
CXX_LIB = r"""
#include <exception>
#include <string>
int lib_catch(void (*callback)(int), int n) {
  try {
    callback(n);
  } catch (const std::exception &e) {
    return int(std::string(e.what()).size());
  }
  return 0;
}
"""
CXX_MAIN = r"""
#include <cstdio>
#include <stdexcept>
#include <string>
int lib_catch(void (*)(int), int);
static void thrower(int n) { throw std::logic_error(std::string(n, 'x')); }
int main() { std::printf("library caught %d\n", lib_catch(thrower, 7)); }
"""
CXX_RUNTIME = " -lstdc++ -lm -lgcc --as-needed -lgcc_s --no-as-needed"
LIB_LINK = ("-m elf_i386 --eh-frame-hdr -shared %L/crti.o %G/crtbeginS.o -soname libcx.so "
            "-o libcx.so cx.o" + CXX_RUNTIME + " -L%G -L%L -lc %G/crtendS.o %L/crtn.o")
EXE_LINK = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 %L/crt1.o %L/crti.o "
            "%G/crtbegin.o -L%G -L%L -o prog main.o libcx.so -rpath . -lstdc++ -lm"
            " -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o")
# The dynamic records that fall inside .eh_frame.
FRAME_RELOCS = r"""
import re, subprocess
run = lambda *a: subprocess.run(a, capture_output=True, text=True).stdout
m = re.search(r" \.eh_frame +PROGBITS +(\S+) \S+ (\S+) ", run("llvm-readelf", "-S", "-W", "libcx.so"))
start, size = int(m.group(1), 16), int(m.group(2), 16)
for line in run("llvm-readelf", "-r", "libcx.so").splitlines():
    f = line.split()
    if len(f) >= 3 and f[2].startswith("R_386_") and start <= int(f[0], 16) < start + size:
        print(f[2], f[4] if len(f) > 4 else "")
"""

CASES += [
    {
        "name": "eh_frame_shared_cxx_library_without_pic_catches",
        "files": {"cx.cc": CXX_LIB, "main.cc": CXX_MAIN, "relocs.py": FRAME_RELOCS},
        "setup": ["clang++ -m32 -c -O2 -fno-pic cx.cc", "clang++ -m32 -c -O2 main.cc",
                  "llvm-dwarfdump --eh-frame cx.o | grep -q 'Augmentation data: *00 00 00 00 00 00 1B'"],
        "vek": LIB_LINK,
        "stderr": "",
        "checks": [
            ("llvm-dwarfdump --eh-frame libcx.so",
             {"stdout_has": ['"zPLR"'], "stdout_match": [r"Augmentation data: +00 00 00 00 00 1B 1B\n"]}),
            ("python3 relocs.py", {"stdout": "R_386_32 __gxx_personality_v0@CXXABI_1.3\n"}),
            ("%vek " + EXE_LINK + " && ./prog", {"stdout": "library caught 7\n"}),
        ],
    },
]
