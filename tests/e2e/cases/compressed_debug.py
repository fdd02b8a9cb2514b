# Objects whose debugging sections are stored SHF_COMPRESSED (clang -gz):
# they link like their uncompressed twins, statically, dynamically and with
# -r; the output's sections are written inflated and byte for byte the same
# as the uncompressed link's; diagnostics still find source lines in them;
# damaged compression headers and streams fail the link with a message that
# names the file and section, and leave no output.
import zlib

CC = "clang -m32 -c -g -fno-pic -fdebug-compilation-dir=/src"

# Long, repetitive names make every debugging section big enough for the
# assembler to keep it compressed (it stores a section as is when
# compression would not pay).
HELPERS = "".join(
    f"int helper_function_number_{i}_with_a_long_name(int parameter_value_{i}) {{\n"
    f"  int local_value_{i} = parameter_value_{i} + {i};\n"
    f"  return local_value_{i};\n}}\n" for i in range(40))
MAIN_C = ("int twice(int x);\n"
          "static const char *message_text = \"hello compressed\";\n" + HELPERS +
          "int compute(void) {\n"
          "  return twice(message_text[0]) == 'h' * 2 &&\n"
          "         helper_function_number_3_with_a_long_name(1) == 4 ? 0 : 1;\n}\n"
          "int main(void) { return compute(); }\n")
TWICE_LINE = MAIN_C.count("\n", 0, MAIN_C.index("return twice")) + 1
TWICE_C = "int twice(int x) { return x + x; }\n"
START_C = ("int compute(void);\n"
           "void _start(void) {\n"
           "  __asm__ volatile(\"int $0x80\" : : \"a\"(1), \"b\"(compute()));\n"
           "  for (;;) {}\n}\n")

FILES = {"main.c": MAIN_C, "twice.c": TWICE_C, "start.c": START_C}
SETUP = [
    f"{CC} -gz main.c -o mz.o",
    f"{CC} main.c -o mu.o",
    f"{CC} twice.c -o twice.o",
    f"{CC} -gz -ffreestanding start.c -o sz.o",
    f"{CC} -ffreestanding start.c -o su.o",
    # Guard: the inputs really hold compressed sections.
    "llvm-readelf -S mz.o | grep -qE '\\] \\.debug_info +PROGBITS( +\\S+){4} +C'",
    "llvm-readelf -S mz.o | grep -qE '\\] \\.debug_line +PROGBITS( +\\S+){4} +C'",
]

DYN = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 "
       "%L/crt1.o %L/crti.o %G/crtbegin.o -L%G -L%L {objs} "
       "-lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o")
DEBUG = ".debug_info .debug_abbrev .debug_line .debug_str .debug_str_offsets .debug_addr"


def dump(name, out):
    return "llvm-readelf " + " ".join("-x " + s for s in DEBUG.split()) + f" {name} > {out}"


def same_debug(z, u):
    """The outputs' debugging sections hold the same bytes, none compressed."""
    return [
        (f"{dump(z, 'z.txt')} && {dump(u, 'u.txt')} && cmp z.txt u.txt", {}),
        (f"llvm-readelf -S {z} | grep -cE '\\] \\.debug\\S* +PROGBITS( +\\S+){{4}} +\\S*C'",
         {"exit": 1, "stdout": "0\n"}),
        (f"llvm-dwarfdump --verify {z}", {"stdout_has": ["No errors."]}),
        (f"llvm-dwarfdump --debug-info {z} | tail -n +2 > zi.txt && "
         f"llvm-dwarfdump --debug-info {u} | tail -n +2 > ui.txt && cmp zi.txt ui.txt", {}),
        (f"llvm-dwarfdump --debug-line {z} | tail -n +2 > zl.txt && "
         f"llvm-dwarfdump --debug-line {u} | tail -n +2 > ul.txt && cmp zl.txt ul.txt", {}),
    ]


CASES = [
    {
        "name": "dynamic link of a -gz object and an uncompressed one",
        "files": FILES,
        "setup": SETUP + ["%vek " + DYN.format(objs="mu.o twice.o") + " -o pu"],
        "vek": DYN.format(objs="mz.o twice.o") + " -o pz",
        "checks": [("./pz", {})] + same_debug("pz", "pu"),
    },
    {
        "name": "static freestanding link of -gz objects",
        "files": FILES,
        "setup": SETUP + ["%vek -m elf_i386 -static -e _start -o fu su.o mu.o twice.o"],
        "vek": "-m elf_i386 -static -e _start -o fz sz.o mz.o twice.o",
        "checks": [("./fz", {})] + same_debug("fz", "fu"),
    },
    {
        "name": "-r of a -gz object writes inflated sections that link",
        "files": FILES,
        "setup": SETUP + ["%vek -m elf_i386 -r -o ru.o mu.o twice.o",
                          "%vek " + DYN.format(objs="ru.o") + " -o pu"],
        "vek": "-m elf_i386 -r -o rz.o mz.o twice.o",
        "checks": same_debug("rz.o", "ru.o")[:2] + [
            ("%vek " + DYN.format(objs="rz.o") + " -o pz && ./pz", {}),
        ] + same_debug("pz", "pu"),
    },
    {
        "name": "undefined reference in a -gz object names its source line",
        "files": FILES,
        "setup": SETUP,
        "vek": "-m elf_i386 -static -e _start -o out sz.o mz.o",
        "exit": 1,
        "stderr_has": ["mz.o: In function `compute':\n"
                       f"/src/main.c:{TWICE_LINE}: undefined reference to `twice'\n"],
        "absent": ["out"],
    },
]

# Hand-made objects: a mergeable string section stored compressed, first
# sound, then damaged in each way a reader must catch.
STRINGS = b"first string\0second string\0"


def chdr(kind, size, align=1):
    return (kind.to_bytes(4, "little") + size.to_bytes(4, "little") +
            align.to_bytes(4, "little"))


def yaml(content):
    return f"""--- !ELF
FileHeader:
  Class: ELFCLASS32
  Data: ELFDATA2LSB
  Type: ET_REL
  Machine: EM_386
Sections:
  - Name: .text
    Type: SHT_PROGBITS
    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]
    AddressAlign: 1
    Content: "31dbb801000000cd80"
  - Name: .debug_str
    Type: SHT_PROGBITS
    Flags: [ SHF_MERGE, SHF_STRINGS, SHF_COMPRESSED ]
    EntSize: 1
    AddressAlign: 4
    Content: "{content.hex()}"
Symbols:
  - Name: _start
    Section: .text
    Binding: STB_WEAK
"""


GOOD = chdr(1, len(STRINGS)) + zlib.compress(STRINGS)
CASES.append({
    "name": "compressed mergeable strings are merged inflated",
    "files": {"s.yaml": yaml(GOOD)},
    "setup": ["yaml2obj s.yaml -o s.o"],
    "vek": "-m elf_i386 -static -e _start -o out s.o s.o",
    "checks": [("./out", {}),
               ("llvm-readelf -p .debug_str out",
                {"stdout_has": ["first string", "second string"]}),
               ("llvm-readelf -S out | grep -E '\\] \\.debug_str '",
                {"stdout_match": [r"PROGBITS +\S+ +\S+ 00001b 01 +MS "]})],
})

DAMAGED = [
    ("an unknown compression type", chdr(2, len(STRINGS)) + zlib.compress(STRINGS),
     "s.o: section `.debug_str' is compressed with an unknown method"),
    ("a truncated compression header", chdr(1, len(STRINGS))[:8],
     "s.o: section `.debug_str' has a truncated compression header"),
    ("garbage instead of zlib data", chdr(1, len(STRINGS)) + b"not a zlib stream",
     "s.o: cannot decompress section `.debug_str'"),
    ("a size larger than the inflated data", chdr(1, len(STRINGS) + 8) + zlib.compress(STRINGS),
     "s.o: cannot decompress section `.debug_str'"),
    ("a size no stream could inflate to", chdr(1, 0x7fffffff) + zlib.compress(STRINGS),
     "s.o: cannot decompress section `.debug_str'"),
    ("a stream cut short", chdr(1, len(STRINGS)) + zlib.compress(STRINGS)[:-6],
     "s.o: cannot decompress section `.debug_str'"),
]
for what, content, message in DAMAGED:
    CASES.append({
        "name": "compressed section with " + what,
        "files": {"s.yaml": yaml(content)},
        "setup": ["yaml2obj s.yaml -o s.o"],
        "vek": "-m elf_i386 -static -e _start -o out s.o",
        "exit": 1,
        "stderr_has": [message],
        "absent": ["out"],
    })
