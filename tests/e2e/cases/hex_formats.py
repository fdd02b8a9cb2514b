# Hex and raw image outputs of a freestanding static program, chosen with
# --oformat, OUTPUT_FORMAT and -b; llvm-objcopy run on vek's own ELF link
# of the same inputs is the reference for the raw and Intel hex images.
# The S-record and Intel hex images are read back by vek itself.  Checks
# of the text show carriage returns as '~'.

# A C program with code, read-only data and data loaded apart from its
# address (AT): the image holds .text at 0x1000 and .data at 0x1200.
C_PROGRAM = r"""
int counter = 0x11223344;
const char message[] = "image";
static int bump(int x) { return x + counter; }
void _start(void) {
  int r = bump(message[0]);
  __asm__ volatile("int $0x80" : : "a"(1), "b"(r & 0x7f));
  for (;;) {}
}
"""

IMAGE_SECTIONS = """
  .text 0x1000 : { *(.text .text.*) *(.rodata .rodata.*) }
  .data 0x8000 : AT(0x1200) { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) *(.llvm_addrsig) }
"""
IMAGE_SCRIPT = "SECTIONS {" + IMAGE_SECTIONS + "}\n"
BINARY_SCRIPT = "OUTPUT_FORMAT(binary)\nSECTIONS {" + IMAGE_SECTIONS + "}\n"
# Places the sections read back from a hex image where they came from.
BACK_SCRIPT = "SECTIONS { .sec1 0x1000 : { *(.sec1) } .sec2 0x1200 : { *(.sec2) } }\n"

# One input section per output section, so that every chunk is a whole
# section and the Intel hex image must equal llvm-objcopy's byte for byte;
# the addresses cross a 64 KiB boundary below 1 MiB and need a linear base.
ASM_PROGRAM = """  .text
  .globl _start
_start:
  movl value, %ebx
  andl $0x7f, %ebx
  movl $1, %eax
  int $0x80
  .fill 40, 1, 0x90
  .data
value:
  .long 0x2a, 1, 2, 3, 4, 5
"""
FAR_SCRIPT = """SECTIONS {
  .text 0x1fff0 : { *(.text) }
  .data 0x12340000 : AT(0x00100000) { *(.data) }
}
"""

C_FLAGS = "-m32 -c -O2 -fno-pic -fno-pie -ffreestanding -fno-asynchronous-unwind-tables"
C_SETUP = [
    f"clang {C_FLAGS} p.c -o p.o",
    "%vek -nostdlib -static -T img.ld -o p.elf p.o",
    "llvm-objcopy -O binary p.elf ref.bin",
]
C_FILES = {"p.c": C_PROGRAM, "img.ld": IMAGE_SCRIPT, "back.ld": BACK_SCRIPT}
ASM_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj a.s -o a.o",
    "%vek -nostdlib -static -T far.ld -o a.elf a.o",
]
ASM_FILES = {"a.s": ASM_PROGRAM, "far.ld": FAR_SCRIPT}
ROUND_TRIP = "%vek --accept-unknown-input-arch -b {fmt} {file} -T back.ld --oformat binary -o back.bin"

CASES = [
    dict(
        name="binary-by-oformat-equals-llvm-objcopy",
        files=C_FILES,
        setup=C_SETUP,
        vek="-nostdlib -static -T img.ld --oformat binary -o p.bin p.o",
        checks=[
            ("cmp p.bin ref.bin", dict(exit=0)),
            # From the lowest load address to the end of .data at 0x1204,
            # zeros in the gap.
            ("stat -c %s p.bin", dict(stdout="516\n")),
            ("od -An -tx1 -j 0x200 p.bin", dict(stdout=" 44 33 22 11\n")),
        ],
    ),
    dict(
        name="binary-by-script-output-format",
        files={**C_FILES, "bin.ld": BINARY_SCRIPT},
        setup=C_SETUP,
        vek="-nostdlib -static -T bin.ld -o p.bin p.o",
        checks=[("cmp p.bin ref.bin", dict(exit=0))],
    ),
    dict(
        name="the-elf-link-of-the-program-runs",
        files={"p.c": C_PROGRAM},
        setup=[f"clang {C_FLAGS} p.c -o p.o"],
        vek="-nostdlib -static -o prog p.o",
        # 'i' (0x69) + 0x11223344, low seven bits.
        checks=[("./prog", dict(exit=0x2d))],
    ),
    dict(
        name="ihex-equals-llvm-objcopy",
        files=ASM_FILES,
        setup=ASM_SETUP + ["llvm-objcopy -O ihex a.elf ref.hex"],
        vek="-nostdlib -static -T far.ld --oformat ihex -o a.hex a.o",
        checks=[
            ("cmp a.hex ref.hex", dict(exit=0)),
            ("tr '\\r' '~' < a.hex", dict(stdout_has=[
                ":020000021000EC~\n",  # segment base 0x10000
                ":020000022000DC~\n",  # the next 64 KiB
                ":020000020000FC~\n:020000040010EA~\n",  # linear base 0x100000
                ":040000031000FFF0FA~\n:00000001FF~\n",  # start address, end
            ])),
        ],
    ),
    dict(
        name="ihex-of-c-program-decodes-to-the-image",
        files=C_FILES,
        setup=C_SETUP,
        vek="-nostdlib -static -T img.ld --oformat ihex -o p.hex p.o",
        checks=[
            ("llvm-objcopy -I ihex -O binary p.hex decoded.bin && cmp decoded.bin ref.bin",
             dict(exit=0)),
            (ROUND_TRIP.format(fmt="ihex", file="p.hex") + " && cmp back.bin ref.bin",
             dict(exit=0)),
            # Read back as an object: one section per contiguous run.
            ("%vek --accept-unknown-input-arch -r -o back.o p.hex && llvm-readelf -S back.o",
             dict(stdout_match=[r"\.sec1 +PROGBITS", r"\.sec2 +PROGBITS +00000000 \w+ 000004"])),
        ],
    ),
    dict(
        name="srec-records-and-round-trip",
        files=C_FILES,
        setup=C_SETUP,
        vek="-nostdlib -static -T img.ld --oformat srec -o p.srec p.o",
        checks=[
            ("head -1 p.srec | tr '\\r' '~'", dict(stdout="S0090000702E73726563AB~\n")),
            ("tail -1 p.srec | tr '\\r' '~'", dict(stdout="S9031000EC~\n")),
            ("grep -c '^S1' p.srec", dict(stdout_match=[r"^[4-9]\n$"])),
            ("grep '^S1071200' p.srec | tr '\\r' '~'", dict(stdout="S1071200443322113C~\n")),
            (ROUND_TRIP.format(fmt="srec", file="p.srec") + " && cmp back.bin ref.bin",
             dict(exit=0)),
            # Recognised without -b as well.
            ("%vek --accept-unknown-input-arch p.srec -T back.ld --oformat binary -o auto.bin"
             " && cmp auto.bin ref.bin", dict(exit=0)),
        ],
    ),
    dict(
        name="srec-type-two-above-64k",
        files=ASM_FILES,
        setup=ASM_SETUP,
        vek="-nostdlib -static -T far.ld --oformat=srec -o a.srec a.o",
        checks=[
            ("tr '\\r' '~' < a.srec", dict(stdout=(
                "S0090000612E73726563BA~\n"
                "S21401FFF08B1D0000341283E37FB801000000CD8022~\n"
                "S21402000090909090909090909090909090909090E9~\n"
                "S21402001090909090909090909090909090909090D9~\n"
                "S20C020020909090909090909051~\n"
                "S2141000002A000000010000000200000003000000AB~\n"
                "S20C1000100400000005000000CA~\n"
                "S80401FFF00B~\n"))),
        ],
    ),
    dict(
        name="symbolsrec-lists-symbols-and-reads-back",
        files=C_FILES,
        setup=C_SETUP,
        vek="-nostdlib -static -T img.ld --oformat symbolsrec -o p.sym p.o",
        checks=[
            ("head -1 p.sym | tr '\\r' '~'", dict(stdout="$$ p.sym~\n")),
            ("tr '\\r' '~' < p.sym", dict(stdout_has=["  _start $1000~\n", "  counter $8000~\n",
                                           "$$ ~\nS0080000702E73796D00~\n", "S9031000EC~\n"])),
            ("%vek --accept-unknown-input-arch -r -o sym.o p.sym && llvm-nm sym.o",
             dict(stdout_has=["00001000 A _start\n", "00008000 A counter\n"])),
        ],
    ),
    dict(
        name="tekhex-image",
        files=ASM_FILES,
        setup=ASM_SETUP,
        vek="-nostdlib -static -T far.ld --oformat tekhex -o a.tek a.o",
        checks=[
            ("cat a.tek", dict(stdout_has=[
                "%4B6D951FFE0000000000000000000000000000000008B1D0000341283E37FB801000000CD80\n",
                "%4C63861000002A000000010000000200000003000000040000000500000000000000000000"
                "00\n",
                "%1835D5.text151FFF0520028\n",
                "%1938D5.text36_start51FFF0\n",
            ])),
            ("tail -1 a.tek", dict(stdout="%0781010\n")),
        ],
    ),
    dict(
        name="verilog-image",
        files=ASM_FILES,
        setup=ASM_SETUP,
        vek="-nostdlib -static -T far.ld --oformat verilog -o a.v a.o",
        checks=[
            ("tr '\\r' '~' < a.v", dict(stdout=(
                "@0001FFF0~\n"
                "8B 1D 00 00 34 12 83 E3 7F B8 01 00 00 00 CD 80 ~\n"
                + "90 " * 16 + "~\n" + "90 " * 16 + "~\n" + "90 " * 8 + "~\n"
                "@00100000~\n"
                "2A 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 ~\n"
                "04 00 00 00 05 00 00 00 ~\n"))),
        ],
    ),
    dict(
        # A raw file linked into a running program through its three symbols.
        name="binary-input-by-b",
        files={
            "blob-1.dat": "ABCDEFG",
            "use.c": "extern const char _binary_blob_1_dat_start[], _binary_blob_1_dat_end[];\n"
                     "extern const char _binary_blob_1_dat_size[];\n"
                     "void _start(void) {\n"
                     "  int n = _binary_blob_1_dat_end - _binary_blob_1_dat_start;\n"
                     "  int r = n * 10 + (_binary_blob_1_dat_start[6] - 'A')"
                     " + (int)_binary_blob_1_dat_size;\n"
                     "  __asm__ volatile(\"int $0x80\" : : \"a\"(1), \"b\"(r));\n"
                     "  for (;;) {}\n}\n",
        },
        setup=[f"clang {C_FLAGS} use.c -o use.o"],
        vek="-nostdlib -static -o prog use.o -b binary blob-1.dat",
        checks=[
            # 7 * 10 + 6 + 7
            ("./prog", dict(exit=83)),
            ("llvm-nm prog", dict(stdout_has=["A _binary_blob_1_dat_size\n"])),
        ],
    ),
]

# Damaged hex inputs: the reader's message, and the file is not recognised.
MALFORMED = [
    ("bad-checksum.srec", "S00600004844521B\r\nS1071000AABBCCDD00\r\n",
     ["bad-checksum.srec:2: Bad checksum in S-record file\n",
      "bad-checksum.srec: file not recognized: Bad value\n"]),
    ("stray.srec", "S1071000AABBCCDDDA\r\n#\r\n",
     ["stray.srec:2: Unexpected character `#' in S-record file\n",
      "stray.srec: file not recognized: Bad value\n"]),
    ("cut.srec", "S1071000AABBCC", ["cut.srec: file not recognized: File truncated\n"]),
    ("bad-checksum.hex", ":0100000000FF\r\n:03000000010203F8\r\n",
     ["bad-checksum.hex:2: bad checksum in Intel Hex file (expected 247, found 248)\n",
      "bad-checksum.hex: file not recognized: Bad value\n"]),
    ("stray.hex", ":0100000000FF\r\n:01000000\x0700FF\r\n",
     ["stray.hex:2: unexpected character `\\007' in Intel Hex file\n"]),
    ("type.hex", ":0100000000FF\r\n:0100000600F9\r\n",
     ["type.hex:2: unrecognized ihex type 6 in Intel Hex file\n"]),
    ("cut.hex", ":0100000000FF\r\n:0300", ["cut.hex: file not recognized: File truncated\n"]),
]

for file_name, text, messages in MALFORMED:
    CASES.append(dict(
        name="malformed-" + file_name,
        files={file_name: text},
        vek=f"--oformat binary -o out.bin {file_name}",
        exit=1,
        stderr_has=messages,
        absent=["out.bin"],
    ))
