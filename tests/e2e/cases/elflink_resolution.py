# How symbols of regular objects and archives combine in a whole link: the
# program exits with the value of the symbol `s` (or the address of `w`), so
# running it shows which definition the link chose.
ASM = "llvm-mc -triple=i386 -filetype=obj "

EXIT_WITH_S = """.globl _start
_start:
  movl s, %ebx
  movl $1, %eax
  int $0x80
"""
EXIT_WITH_ADDRESS_OF_W = """.globl _start
_start:
  movl $w, %ebx
  movl $1, %eax
  int $0x80
.weak w
"""
WEAK_ONE = ".weak s\n.data\ns: .long 1\n"
STRONG_TWO = ".globl s\n.data\ns: .long 2\n"
COMMON_ALIGN = r"[0-9a-f]{7}0 +16 OBJECT +GLOBAL +DEFAULT +\d+ c$"


def objects(**sources):
    files = {f"{name}.s": text for name, text in sources.items()}
    setup = [ASM + f"{name}.s -o {name}.o" for name in sources]
    return files, setup


def case(name, sources, vek, **expect):
    files, setup = objects(**sources)
    entry = {"name": name, "files": files, "setup": setup + expect.pop("setup", []), "vek": vek}
    entry.update(expect)
    return entry


CASES = [
    case("strong_definition_after_weak_wins",
         {"main": EXIT_WITH_S, "weak": WEAK_ONE, "strong": STRONG_TWO},
         "-o prog main.o weak.o strong.o",
         checks=[("./prog", {"exit": 2})]),
    case("weak_definition_after_strong_is_ignored",
         {"main": EXIT_WITH_S, "weak": WEAK_ONE, "strong": STRONG_TWO},
         "-o prog main.o strong.o weak.o",
         checks=[("./prog", {"exit": 2})]),
    case("first_of_two_weak_definitions_wins",
         {"main": EXIT_WITH_S, "weak": WEAK_ONE, "other": ".weak s\n.data\ns: .long 3\n"},
         "-o prog main.o weak.o other.o",
         checks=[("./prog", {"exit": 1})]),
    case("two_strong_definitions_fail",
         {"main": EXIT_WITH_S, "one": STRONG_TWO, "two": STRONG_TWO},
         "-o prog main.o one.o two.o",
         exit=1,
         stderr_has=["two.o: In function `s':\n(.data+0x0): multiple definition of `s'",
                     "one.o:(.data+0x0): first defined here"]),
    case("undefined_weak_reference_is_zero",
         {"main": EXIT_WITH_ADDRESS_OF_W},
         "-o prog main.o",
         checks=[("./prog", {"exit": 0})]),
    case("hidden_definition_still_resolves",
         {"main": EXIT_WITH_S, "hidden": ".globl s\n.hidden s\n.data\ns: .long 7\n"},
         "-o prog main.o hidden.o",
         checks=[("./prog", {"exit": 7})]),
    case("commons_merge_to_the_largest_size_and_alignment",
         {"main": EXIT_WITH_S, "strong": STRONG_TWO, "c1": ".comm c,4,4\n", "c2": ".comm c,16,16\n"},
         "-o prog main.o c1.o c2.o strong.o",
         checks=[("llvm-readelf -s prog", {"stdout_match": [COMMON_ALIGN]}),
                 ("./prog", {"exit": 2})]),
    case("definition_replaces_common",
         {"main": EXIT_WITH_S, "common": ".comm s,4,4\n", "strong": STRONG_TWO},
         "-o prog main.o common.o strong.o",
         checks=[("./prog", {"exit": 2})]),
    case("archive_member_pulled_only_when_referenced",
         {"main": EXIT_WITH_S, "defines_s": STRONG_TWO,
          "unused": ".globl unused_symbol\n.text\nunused_symbol: ret\n"},
         "--trace -o prog main.o lib.a",
         setup=["llvm-ar rcs lib.a unused.o defines_s.o"],
         stdout_has=["(lib.a)defines_s.o\n"],
         stdout_lacks=["unused.o"],
         checks=[("llvm-readelf -s prog", {"stdout_lacks": ["unused_symbol"]}),
                 ("./prog", {"exit": 2})]),
    case("archive_member_not_pulled_by_a_weak_reference",
         {"main": EXIT_WITH_ADDRESS_OF_W, "defines_w": ".globl w\n.data\nw: .long 5\n"},
         "--trace -o prog main.o lib.a",
         setup=["llvm-ar rcs lib.a defines_w.o"],
         stdout_lacks=["defines_w.o"],
         checks=[("./prog", {"exit": 0})]),
    case("archive_function_does_not_replace_a_common",
         {"main": EXIT_WITH_S, "common": ".comm s,4,4\n",
          "function": ".globl s\n.type s,@function\n.text\ns: ret\n"},
         "--trace -o prog main.o common.o lib.a",
         setup=["llvm-ar rcs lib.a function.o"],
         stdout_lacks=["function.o"],
         checks=[("./prog", {"exit": 0})]),
    case("archive_data_definition_replaces_a_common",
         {"main": EXIT_WITH_S, "common": ".comm s,4,4\n",
          "data": ".globl s\n.type s,@object\n.size s,4\n.data\n.p2align 2\ns: .long 9\n"},
         "--trace -o prog main.o common.o lib.a",
         setup=["llvm-ar rcs lib.a data.o"],
         stdout_has=["(lib.a)data.o\n"],
         checks=[("./prog", {"exit": 9})]),
]
