# Editing of input .eh_frame sections and the .eh_frame_hdr search table:
# FDEs of discarded code are dropped, equal CIEs of different inputs are
# merged, relocations listed out of order are handled, and a section that
# cannot be understood is reported and copied as read.

import re

START = r'''
int main(void);
void _start(void) {
  int r = main();
  __asm__ volatile("int $0x80" ::"a"(1), "b"(r));
  for (;;) {
  }
}
'''
MAIN = r'''
int helper(int);
int unused_fn(int x) { return x * 3; }
int main(void) { return helper(2); }
'''
HELPER = r'''
int helper(int x) { return x + 40; }
int other(int x) { return x - 1; }
'''
C_FILES = {"start.c": START, "main.c": MAIN, "helper.c": HELPER}
C_SETUP = [f"clang -m32 -O1 -fno-pic -fno-pie -ffunction-sections -c {n}.c -o {n}.o"
           for n in ("start", "main", "helper")]

DISCARD_SCRIPT = r'''
SECTIONS {
  /DISCARD/ : { *(.text.unused_fn) *(.text.other) }
  . = 0x8048000 + SIZEOF_HEADERS;
  .text : { *(.text .text.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : { KEEP(*(.eh_frame)) }
}
'''

# Checks that the header's table lists exactly the functions' starts in
# ascending order and that every FDE of .eh_frame names one of them.
CHECK_TABLE = r'''
import re, subprocess, sys
prog = sys.argv[1]
syms = subprocess.run(["llvm-readelf", "-s", prog], capture_output=True, text=True).stdout
funcs = sorted(int(l.split()[1], 16) for l in syms.splitlines() if " FUNC " in l)
unwind = subprocess.run(["llvm-readelf", "-u", prog], capture_output=True, text=True).stdout
table = [int(x, 16) for x in re.findall(r"initial_location: (0x[0-9a-f]+)",
                                       unwind.split(".eh_frame section")[0])]
count = int(re.search(r"fde_count: (\d+)", unwind).group(1))
dump = subprocess.run(["llvm-dwarfdump", "--eh-frame", prog], capture_output=True, text=True)
fdes = sorted(int(x, 16) for x in re.findall(r"FDE cie=[0-9a-f]+ pc=([0-9a-f]+)", dump.stdout))
cies = len(re.findall(r" CIE\n", dump.stdout))
assert dump.returncode == 0 and "error" not in dump.stderr + dump.stdout, dump.stderr
assert table == funcs, (table, funcs)
assert count == len(funcs) and fdes == funcs, (count, fdes, funcs)
print(f"ok functions={len(funcs)} cies={cies}")
'''

# An inline function defined in both C++ inputs: the second copy's group is
# discarded, and so is its FDE.
INLINE_A = r'''
inline int twice(int x) { return x * 2; }
int fa(int x) { return twice(x) + 1; }
'''
INLINE_B = r'''
inline int twice(int x) { return x * 2; }
int fa(int);
extern "C" int main() { return fa(3) + twice(4); }
'''

# Two C++ inputs whose CIEs name a personality routine ("zPLR") and whose
# FDEs point at their language-specific data: the CIEs merge, and the
# pointers still reach the personality and each input's table after the
# entries moved.
CXX = r'''
void may_throw(int);
struct G { ~G(); };
int NAME(int x) { try { G g; may_throw(x); } catch (int e) { return e; } return 0; }
'''
CXX_STUBS = r'''
void _Z9may_throwi(int x) { (void)x; }
void _ZN1GD1Ev(void) {}
int __gxx_personality_v0;
void *__cxa_begin_catch(void *p) { return p; }
void __cxa_end_catch(void) {}
void _Unwind_Resume(void *p) { (void)p; for (;;) {} }
int _ZTIi;
void __clang_call_terminate(void) {}
int _Z3onei(int); int _Z3twoi(int);
int main(void) { return _Z3onei(1) + _Z3twoi(2) + 42; }
'''
CHECK_CXX = r'''
import re, subprocess
dump = subprocess.run(["llvm-dwarfdump", "--eh-frame", "prog"], capture_output=True, text=True).stdout
nm = subprocess.run(["llvm-nm", "prog"], capture_output=True, text=True).stdout
personality = int(re.search(r"(\S+) B __gxx_personality_v0", nm).group(1), 16)
tables = sorted(int(x, 16) for x in re.findall(r"(\S+) r GCC_except_table", nm))
assert dump.count('"zPLR"') == 1, dump
assert [int(x, 16) for x in re.findall(r"Personality Address: (\S+)", dump)] == [personality]
assert sorted(int(x, 16) for x in re.findall(r"LSDA Address: (\S+)", dump)) == tables, tables
print("ok")
'''

# Whether the output .eh_frame is at least two 24-byte CIEs smaller than
# the inputs' sections together ("ok"), or exactly their sum ("same").
SIZES = r'''
import re, subprocess, sys
def size(path):
    out = subprocess.run(["llvm-readelf", "-S", path], capture_output=True, text=True).stdout
    return int(re.search(r" \.eh_frame +PROGBITS +\S+ \S+ (\S+) ", out).group(1), 16)
total = sum(size(p) for p in sys.argv[2:])
out = size(sys.argv[1])
print("ok" if out <= total - 48 else "same" if out == total else (out, total))
'''

# Checks that the records of .rel.eh_frame that are not null sit exactly at
# the initial-location fields of the output's FDEs, one each.
KEPT_RELOCS = r'''
import re, subprocess, sys
prog = sys.argv[1]
heads = subprocess.run(["llvm-readelf", "-S", prog], capture_output=True, text=True).stdout
base = int(re.search(r" \.eh_frame +PROGBITS +(\S+) ", heads).group(1), 16)
dump = subprocess.run(["llvm-dwarfdump", "--eh-frame", prog], capture_output=True, text=True).stdout
fields = sorted(base + int(x, 16) + 8 for x in re.findall(r"^([0-9a-f]+) \S+ \S+ FDE ", dump, re.M))
relocs = subprocess.run(["llvm-readelf", "-r", prog], capture_output=True, text=True).stdout
relocs = relocs[relocs.index(".rel.eh_frame"):]
at = sorted(int(l.split()[0], 16) for l in relocs.splitlines()[2:] if "R_386_PC32" in l)
assert at == fields, ([hex(x) for x in at], [hex(x) for x in fields])
print("ok", len(at))
'''

# A hand-made .eh_frame: one CIE ("zR", pc-relative FDE addresses), two
# FDEs and a terminator; its relocations are listed out of offset order.
CIE = "1400000000000000017a5200017c08011b0c040488010000"
FDE1 = "100000001c000000000000000c00000000000000"
FDE2 = "1000000030000000000000000100000000000000"
TERM = "00000000"
GOOD = CIE + FDE1 + FDE2 + TERM
RELOCS = '''
      - Offset: 0x34
        Symbol: f2
        Type: R_386_PC32
      - Offset: 0x20
        Symbol: _start
        Type: R_386_PC32'''


def frame_yaml(content, relocs=RELOCS):
    rel = f'''
  - Name: .rel.eh_frame
    Type: SHT_REL
    Link: .symtab
    Info: .eh_frame
    Relocations:{relocs}''' if relocs else ""
    return f'''--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 16
    Content: "b801000000bb07000000cd80c3"
  - Name: .eh_frame
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC ]
    AddressAlign: 4
    Content: "{content}"{rel}
Symbols:
  - Name: _start
    Type: STT_FUNC
    Section: .text
    Binding: STB_GLOBAL
    Size: 12
  - Name: f2
    Type: STT_FUNC
    Section: .text
    Value: 12
    Binding: STB_GLOBAL
    Size: 1
'''


# Two equal CIEs in one section, each with one FDE: "zR" CIEs merge, CIEs
# with the old "eh" augmentation never do.
CIE_EH = "14000000" "00000000" "01" "656800" "00000000" "017c08" "0c0404" "8801"
FDE_ABS = "0c0000001c000000000000000c000000"
EH_PAIR = CIE_EH + FDE_ABS + CIE_EH + FDE_ABS + TERM
ZR_PAIR = CIE + FDE1 + CIE + FDE1 + TERM


# The second FDE moves down when its CIE merges into the first; its
# pc-relative DW_CFA_set_loc operand (at 0x56) moves with it.
FDE_SET_LOC = "140000001c00000000000000010000000001000000000000"
SET_LOC_PAIR = CIE + FDE1 + CIE + FDE_SET_LOC + TERM


def pair_relocs(first, second, kind):
    return f'''
      - Offset: {second:#x}
        Symbol: f2
        Type: {kind}
      - Offset: {first:#x}
        Symbol: _start
        Type: {kind}'''


ERROR = ": error in t.o(.eh_frame); no .eh_frame_hdr table will be created.\n"

# (name, .eh_frame bytes, relocations) of inputs that cannot be understood.
MALFORMED = [
    ("length_past_section", "ff" + GOOD[2:], RELOCS),
    ("length_64bit_form", "ffffffff" + GOOD[8:], RELOCS),
    ("truncated_length_word", CIE + FDE1 + FDE2 + "0000", RELOCS),
    ("truncated_cie", "0800000000000000017a5252", None),
    ("cie_version_2", CIE.replace("017a52", "027a52") + FDE1 + FDE2 + TERM, RELOCS),
    ("unknown_augmentation", CIE.replace("017a52", "017a51") + FDE1 + FDE2 + TERM, RELOCS),
    ("bad_cie_pointer", CIE + FDE1.replace("1c000000", "18000000") + FDE2 + TERM, RELOCS),
    ("cie_pointer_before_section", CIE + FDE1.replace("1c000000", "ff000000") + FDE2 + TERM,
     RELOCS),
    ("set_loc_in_cie", CIE[:-4] + "0100" + FDE1 + FDE2 + TERM, RELOCS),
    ("bad_call_frame_op", CIE + FDE1[:-6] + "3f0000" + FDE2 + TERM, RELOCS),
    ("fde_without_relocation", GOOD, RELOCS.split("      - Offset: 0x20")[0]),
    ("terminator_not_last", CIE + TERM + FDE1 + FDE2, RELOCS),
    ("augmentation_data_past_entry", CIE.replace("7c08011b", "7c08401b") + FDE1 + FDE2 + TERM,
     RELOCS),
    ("augmentation_data_too_short", CIE.replace("7c08011b", "7c08001b") + FDE1 + FDE2 + TERM,
     RELOCS),
]

CASES = [
    {
        "name": "eh_frame_header_table_sorted",
        "files": {**C_FILES, "check.py": CHECK_TABLE},
        "setup": C_SETUP,
        # helper.o comes last so that the table has to be sorted.
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -o prog start.o helper.o main.o",
        "checks": [
            ("python3 check.py prog", {"stdout": "ok functions=5 cies=1\n"}),
            ("llvm-readelf -l prog", {"stdout_match": [r"GNU_EH_FRAME .* 0x00034 0x00034 R "]}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        # Three inputs with one CIE each: the output keeps one CIE, so it is
        # smaller than the inputs together (0x38 + 0x54 + 0x40 bytes).
        "name": "eh_frame_cies_merged",
        "files": {**C_FILES, "sizes.py": SIZES},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static -o prog start.o main.o helper.o",
        "checks": [
            ("llvm-dwarfdump --eh-frame prog | grep -c ' CIE$'", {"stdout": "1\n"}),
            ("llvm-dwarfdump --eh-frame prog | grep -c ' FDE '", {"stdout": "5\n"}),
            ("python3 sizes.py prog start.o main.o helper.o", {"stdout": "ok\n"}),
            ("llvm-readelf -S prog", {"stdout_lacks": [".eh_frame_hdr"]}),
        ],
    },
    {
        "name": "eh_frame_fdes_of_discarded_code_dropped",
        "files": {**C_FILES, "d.lds": DISCARD_SCRIPT, "check.py": CHECK_TABLE},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -T d.lds -o prog start.o main.o "
               "helper.o",
        "checks": [
            ("python3 check.py prog", {"stdout": "ok functions=3 cies=1\n"}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        # Relocations kept in the output (-q) follow the edited sections:
        # the CIEs are merged, the header has its table, and every record
        # lands on the initial location of an FDE of the output.
        "name": "eh_frame_kept_relocations_follow_the_edited_sections",
        "files": {**C_FILES, "sizes.py": SIZES, "check.py": CHECK_TABLE,
                  "relocs.py": KEPT_RELOCS},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static -q --eh-frame-hdr -o prog start.o main.o helper.o",
        "stdout": "",
        "checks": [
            ("python3 sizes.py prog start.o main.o helper.o", {"stdout": "ok\n"}),
            ("python3 check.py prog", {"stdout": "ok functions=5 cies=1\n"}),
            ("python3 relocs.py prog", {"stdout": "ok 5\n"}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        # The traditional format copies the sections as the inputs have them.
        "name": "eh_frame_traditional_format_leaves_sections_alone",
        "files": {**C_FILES, "sizes.py": SIZES},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static --traditional-format -o prog start.o main.o helper.o",
        "checks": [
            ("python3 sizes.py prog start.o main.o helper.o", {"stdout": "same\n"}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        # A removed FDE's record stays as a null one.
        "name": "eh_frame_kept_relocations_of_dropped_fdes_are_nulled",
        "files": {**C_FILES, "relocs.py": KEPT_RELOCS},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static -q --gc-sections -o prog start.o main.o helper.o",
        "checks": [
            ("python3 relocs.py prog", {"stdout": "ok 3\n"}),
            ("llvm-readelf -r prog | sed -n '/rel.eh_frame/,$p' | grep -c R_386_NONE",
             {"stdout": "2\n"}),
        ],
    },
    {
        # A relocatable link copies the sections as they are (two CIEs in
        # one section); the final link of its output merges them.
        "name": "eh_frame_relocatable_then_final",
        "files": {**C_FILES, "check.py": CHECK_TABLE},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -r -o r.o main.o helper.o",
        "checks": [
            ("llvm-dwarfdump --eh-frame r.o | grep -c ' CIE$'", {"stdout": "2\n"}),
            ("%vek -m elf_i386 -nostdlib -static --eh-frame-hdr -o prog start.o r.o && "
             "python3 check.py prog", {"stdout": "ok functions=5 cies=1\n"}),
        ],
    },
    {
        "name": "eh_frame_fdes_of_collected_sections_dropped",
        "files": {**C_FILES, "check.py": CHECK_TABLE},
        "setup": C_SETUP,
        "vek": "-m elf_i386 -nostdlib -static --gc-sections --eh-frame-hdr -o prog start.o main.o "
               "helper.o",
        "checks": [
            ("python3 check.py prog", {"stdout": "ok functions=3 cies=1\n"}),
            ("llvm-nm prog", {"stdout_lacks": ["unused_fn", "other"]}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        "name": "eh_frame_fde_of_discarded_group_dropped",
        "files": {"a.cc": INLINE_A, "b.cc": INLINE_B, "start.c": START, "check.py": CHECK_TABLE},
        "setup": ["clang++ -m32 -O0 -fno-pic -fno-exceptions -c a.cc -o a.o",
                  "clang++ -m32 -O0 -fno-pic -fno-exceptions -c b.cc -o b.o",
                  "clang -m32 -O1 -fno-pic -c start.c -o start.o"],
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -o prog start.o a.o b.o",
        "checks": [
            ("python3 check.py prog", {"stdout": "ok functions=4 cies=1\n"}),
            ("./prog; echo status=$?", {"stdout": "status=15\n"}),
        ],
    },
    {
        "name": "eh_frame_personality_and_lsda",
        "files": {"one.cc": CXX.replace("NAME", "one"), "two.cc": CXX.replace("NAME", "two"),
                  "stubs.c": CXX_STUBS, "start.c": START, "check.py": CHECK_CXX},
        "setup": ["clang++ -m32 -O1 -fno-pic -fexceptions -c one.cc -o one.o",
                  "clang++ -m32 -O1 -fno-pic -fexceptions -c two.cc -o two.o",
                  "clang -m32 -O1 -fno-pic -c stubs.c -o stubs.o",
                  "clang -m32 -O1 -fno-pic -c start.c -o start.o"],
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -o prog start.o one.o two.o stubs.o",
        "checks": [
            ("python3 check.py", {"stdout": "ok\n"}),
            ("./prog; echo status=$?", {"stdout": "status=42\n"}),
        ],
    },
    {
        "name": "eh_frame_unsorted_relocations",
        "files": {"t.yaml": frame_yaml(GOOD), "check.py": CHECK_TABLE},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static -z noseparate-code --eh-frame-hdr -o prog t.o",
        "stderr": "",
        "checks": [
            ("python3 check.py prog", {"stdout": "ok functions=2 cies=1\n"}),
            ("llvm-dwarfdump --eh-frame prog", {"stdout_match": [
                r"00000018 00000010 0000001c FDE cie=00000000 pc=080480a0\.\.\.080480ac",
                r"0000002c 00000010 00000030 FDE cie=00000000 pc=080480ac\.\.\.080480ad"]}),
        ],
    },
    {
        "name": "eh_frame_equal_cies_in_one_section_merge",
        "files": {"t.yaml": frame_yaml(ZR_PAIR, pair_relocs(0x20, 0x4c, "R_386_PC32"))},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static -z noseparate-code -o prog t.o",
        "stderr": "",
        "checks": [
            ("llvm-dwarfdump --eh-frame prog | grep -c ' CIE$'", {"stdout": "1\n"}),
            ("llvm-dwarfdump --eh-frame prog", {"stdout_match": [
                r"00000018 00000010 0000001c FDE cie=00000000 pc=08048080\.\.\.0804808c",
                r"0000002c 00000010 00000030 FDE cie=00000000 pc=0804808c\.\.\.08048098"]}),
        ],
    },
    {
        "name": "eh_frame_set_loc_moves_with_its_fde",
        "files": {"t.yaml": frame_yaml(SET_LOC_PAIR, pair_relocs(0x20, 0x4c, "R_386_PC32") + '''
      - Offset: 0x56
        Symbol: f2
        Type: R_386_PC32''')},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static -z noseparate-code -o prog t.o",
        "stdout": "",
        "stderr": "",
        "checks": [
            ("llvm-dwarfdump --eh-frame prog | grep -c ' CIE$'", {"stdout": "1\n"}),
            ("llvm-nm prog", {"stdout_match": [r"0804808c T f2"]}),
            ("llvm-dwarfdump --eh-frame prog", {"stdout_match": [
                r"0000002c 00000014 00000030 FDE cie=00000000 pc=0804808c\.\.\.0804808d",
                # f2 (0x804808c) less the operand's new address (0x80480ce);
                # left unadjusted it would be 0x18 bytes further off.
                r"DW_CFA_set_loc: ffffffbe\n"]}),
            ("llvm-readelf -S prog", {"stdout_match": [r" \.eh_frame +PROGBITS +08048090 "]}),
        ],
    },
    {
        # The unwinder no longer reads "eh" CIEs, so only the size shows
        # that both stayed (merged, the section would be 0x40 bytes).
        "name": "eh_frame_eh_augmentation_never_merged",
        "files": {"t.yaml": frame_yaml(EH_PAIR, pair_relocs(0x20, 0x48, "R_386_32"))},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static -o prog t.o",
        "stdout": "",
        "stderr": "",
        "checks": [("llvm-readelf -S prog", {"stdout_match": [
            r" \.eh_frame +PROGBITS +\S+ \S+ 000054 "]})],
    },
    {
        # A lone terminator with no relocations is left alone; with nothing
        # to describe, the header leaves the output.
        "name": "eh_frame_lone_terminator",
        "files": {"t.yaml": frame_yaml(TERM, None)},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -o prog t.o",
        "stderr": "",
        "checks": [
            ("llvm-readelf -S prog", {"stdout_match": [r" \.eh_frame +PROGBITS +\S+ \S+ 000004 "],
                                      "stdout_lacks": [".eh_frame_hdr"]}),
            ("llvm-readelf -l prog", {"stdout_lacks": ["GNU_EH_FRAME"]}),
        ],
    },
    {
        "name": "eh_frame_hdr_without_frames_leaves_a_shared_output",
        "files": {"t.s": ".text\n.globl f\nf: ret\n"},
        "setup": ["llvm-mc -triple=i386 -filetype=obj t.s -o t.o"],
        "vek": "-m elf_i386 -nostdlib -shared --eh-frame-hdr -o t.so t.o",
        "stderr": "",
        "checks": [
            ("llvm-readelf -S -l t.so", {"stdout_lacks": [".eh_frame_hdr", "GNU_EH_FRAME"]}),
        ],
    },
] + [
    {
        # Reported once, the section copied as read, the header without a
        # search table.
        "name": f"eh_frame_malformed_{name}",
        "files": {"t.yaml": frame_yaml(content, relocs)},
        "setup": ["yaml2obj t.yaml -o t.o"],
        "vek": "-m elf_i386 -nostdlib -static --eh-frame-hdr -o prog t.o",
        "stderr_match": [r"\A[^\n]*" + re.escape(ERROR) + r"\Z"],
        "stdout": "",
        "checks": [
            ("llvm-readelf -S prog", {"stdout_match": [
                rf" \.eh_frame +PROGBITS +\S+ \S+ {len(content) // 2:06x} "]}),
            ("llvm-readelf -x .eh_frame_hdr prog", {"stdout_match": [r"0x[0-9a-f]+ 011bffff "]}),
        ],
    }
    for name, content, relocs in MALFORMED
]
