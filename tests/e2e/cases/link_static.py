# Freestanding static programs linked on the built-in script and run here:
# a _start in assembly, C objects, an archive whose members come in only
# when referenced; they print through system calls and exit with a status
# that depends on .data, .bss, .rodata, COMMON and an undefined weak symbol.
# Then the failing links: no output is left behind unless --noinhibit-exec.

START = r"""
.globl _start
_start:
  call main
  movl %eax, %ebx
  movl $1, %eax
  int $0x80
"""

SYS = r"""
int sys_write(int fd, const void *buffer, int count) {
  int result;
  __asm__ volatile("int $0x80"
                   : "=a"(result)
                   : "a"(4), "b"(fd), "c"(buffer), "d"(count)
                   : "memory");
  return result;
}
"""

MAIN = r"""
extern int sys_write(int fd, const void *buffer, int count);
extern int lib_used(int);
extern int weak_missing(void) __attribute__((weak));
int counter = 5;
int zeroed;
int common_value;
static const char message[] = "hello from vek\n";
int main(void) {
  sys_write(1, message, sizeof message - 1);
  if (&weak_missing != 0) return 99;
  if (counter != 5) return 98;
  if (zeroed != 0) return 97;
  common_value = 3;
  return lib_used(counter) + common_value;
}
"""

USED = "int lib_used(int x) { return 2 * x; }\n"
# Pulling this member in would fail the link: nothing defines its reference.
UNUSED = "extern int does_not_exist(void);\nint lib_unused(void) { return does_not_exist(); }\n"

CC = "clang -m32 -c -O1 -ffreestanding -fno-pic -fno-pie -fno-asynchronous-unwind-tables"
FILES = {"start.s": START, "sys.c": SYS, "main.c": MAIN, "used.c": USED, "unused.c": UNUSED}
SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    f"{CC} sys.c -o sys.o",
    f"{CC} -fcommon main.c -o main.o",
    f"{CC} used.c -o used.o",
    f"{CC} unused.c -o unused.o",
    "llvm-ar rcs libx.a used.o unused.o",
]
LINK = "-m elf_i386 -nostdlib -static -o prog start.o main.o sys.o "

# Twelve one-byte fields that cannot hold the symbol's value.
OVERFLOW_FILES = {
    "ovf.s": ".globl _start\n_start:\n  movl $1, %eax\n  int $0x80\n.data\n"
             + "  .byte far_away\n" * 12,
    "far.s": ".globl far_away\n.set far_away, 0x12345\n",
}
OVERFLOW_SETUP = ["llvm-mc -triple=i386 -filetype=obj ovf.s -o ovf.o",
                  "llvm-mc -triple=i386 -filetype=obj far.s -o far.o"]

CASES = [
    {
        "name": "static program runs and prints",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "libx.a",
        "exists": ["prog"],
        "checks": [
            ("./prog", {"exit": 13, "stdout": "hello from vek\n"}),
            ("llvm-nm prog", {"stdout_has": [" T lib_used", " T _start", " D counter"],
                              "stdout_lacks": ["lib_unused", "does_not_exist"]}),
            ("llvm-readelf -h prog", {"stdout_has": ["EXEC (Executable file)", "Intel 80386"]}),
        ],
    },
    {
        "name": "library found through -L and -l",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-L. -lx",
        "checks": [("./prog", {"exit": 13, "stdout": "hello from vek\n"})],
    },
    {
        "name": "undefined symbol fails and leaves no output",
        "files": dict(FILES, **{"bad.c": "extern int nosuch(void);\nint f(void) { return nosuch(); }\n"}),
        "setup": SETUP + [f"{CC} bad.c -o bad.o"],
        "vek": LINK + "bad.o libx.a",
        "exit": 1,
        "stderr_has": ["undefined reference to `nosuch'"],
        "absent": ["prog"],
    },
    {
        "name": "noinhibit-exec writes the output despite errors",
        "files": dict(FILES, **{"bad.c": "extern int nosuch(void);\nint f(void) { return nosuch(); }\n"}),
        "setup": SETUP + [f"{CC} bad.c -o bad.o"],
        "vek": LINK + "--noinhibit-exec bad.o libx.a",
        "exit": 0,
        "stderr_has": ["undefined reference to `nosuch'"],
        "exists": ["prog"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "unresolved symbols ignored on request",
        "files": dict(FILES, **{"bad.c": "extern int nosuch(void);\nint f(void) { return nosuch(); }\n"}),
        "setup": SETUP + [f"{CC} bad.c -o bad.o"],
        "vek": LINK + "--unresolved-symbols=ignore-all bad.o libx.a",
        "stderr_lacks": ["undefined reference"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "multiple definitions fail the link",
        "files": dict(FILES, **{"dup.c": "int counter = 7;\n"}),
        "setup": SETUP + [f"{CC} dup.c -o dup.o"],
        "vek": LINK + "dup.o libx.a",
        "exit": 1,
        "stderr_has": ["multiple definition of `counter'", "first defined here"],
        "absent": ["prog"],
    },
    {
        "name": "allow-multiple-definition keeps the first",
        "files": dict(FILES, **{"dup.c": "int counter = 7;\n"}),
        "setup": SETUP + [f"{CC} dup.c -o dup.o"],
        "vek": LINK + "--allow-multiple-definition dup.o libx.a",
        "stderr_lacks": ["multiple definition"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "warn-common reports the larger common",
        "files": dict(FILES, **{"big.c": "long long common_value;\n"}),
        "setup": SETUP + [f"{CC} -fcommon big.c -o big.o"],
        "vek": LINK + "--warn-common big.o libx.a",
        "stderr_has": ["big.o: warning: common of `common_value' overriding smaller common",
                       "main.o: warning: smaller common is here"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "trace symbol definitions and references",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-y lib_used libx.a",
        "stderr_has": ["main.o: reference to lib_used", "libx.a(used.o): definition of lib_used"],
    },
    {
        "name": "missing entry symbol defaults to the start of text",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-e no_such_entry libx.a",
        "stderr_match": [r"warning: cannot find entry symbol no_such_entry; defaulting to [0-9a-f]{8}"],
        "exists": ["prog"],
    },
    {
        "name": "numeric entry sets the start address",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-e 0x8048100 libx.a",
        "stderr_lacks": ["cannot find entry symbol"],
        "checks": [("llvm-readelf -h prog", {"stdout_has": ["Entry point address:               0x8048100"]})],
    },
    {
        "name": "archives in a group are rescanned",
        "files": dict(FILES, **{"ping.c": "extern int pong(int);\nint lib_used(int x) { return pong(x); }\n",
                                "pong.c": "extern int helper(int);\nint pong(int x) { return helper(x); }\n",
                                "helper.c": "int helper(int x) { return 2 * x; }\n"}),
        "setup": SETUP + [f"{CC} {n}.c -o {n}.o" for n in ("ping", "pong", "helper")] + [
            "llvm-ar rcs libping.a ping.o helper.o", "llvm-ar rcs libpong.a pong.o"],
        "vek": LINK + "--start-group libping.a libpong.a --end-group",
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "without a group the later archive is not searched again",
        "files": dict(FILES, **{"ping.c": "extern int pong(int);\nint lib_used(int x) { return pong(x); }\n",
                                "pong.c": "extern int helper(int);\nint pong(int x) { return helper(x); }\n",
                                "helper.c": "int helper(int x) { return 2 * x; }\n"}),
        "setup": SETUP + [f"{CC} {n}.c -o {n}.o" for n in ("ping", "pong", "helper")] + [
            "llvm-ar rcs libping.a ping.o helper.o", "llvm-ar rcs libpong.a pong.o"],
        "vek": LINK + "libping.a libpong.a",
        "exit": 1,
        "stderr_has": ["undefined reference to `helper'"],
        "absent": ["prog"],
    },
    {
        "name": "whole-archive pulls every member",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "--whole-archive libx.a --no-whole-archive",
        "exit": 1,
        "stderr_has": ["undefined reference to `does_not_exist'"],
        "absent": ["prog"],
    },
    {
        "name": "a text input is read as a linker script",
        "files": dict(FILES, **{"more.t": "INPUT(libx.a)\n"}),
        "setup": SETUP,
        "vek": LINK + "more.t",
        "checks": [("./prog", {"exit": 13, "stdout": "hello from vek\n"})],
    },
    {
        "name": "warning section reports the first reference",
        "files": dict(FILES, **{"warn.s": ".section .kiv.warning.lib_used,\"\",@progbits\n"
                                          ".asciz \"lib_used is deprecated\"\n"}),
        "setup": SETUP + ["llvm-mc -triple=i386 -filetype=obj warn.s -o warn.o"],
        "vek": "-m elf_i386 -nostdlib -static -o prog warn.o start.o main.o sys.o libx.a",
        "stderr_match": [r"\Amain\.o: In function `main':\nmain\.c:\(\.text\+0x[0-9a-f]+\): warning: lib_used is deprecated\n\Z"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "repeated undefined references are summarised",
        "files": dict(FILES, **{"many.c": "extern int nosuch(void);\nint f(void) { return "
                                          + " + ".join(["nosuch()"] * 7) + "; }\n"}),
        "setup": SETUP + [f"{CC} -O0 many.c -o many.o"],
        "vek": LINK + "many.o libx.a",
        "exit": 1,
        "stderr_match": [r"\Amany\.o: In function `f':\n(many\.c:\(\.text\+0x[0-9a-f]+\): undefined reference to `nosuch'\n){5}"
                         r"many\.o:many\.c:\(\.text\+0x[0-9a-f]+\): more undefined references to `nosuch' follow\n\Z"],
        "absent": ["prog"],
    },
    {
        "name": "warn-once reports an undefined symbol once",
        "files": dict(FILES, **{"many.c": "extern int nosuch(void);\nint f(void) { return "
                                          + " + ".join(["nosuch()"] * 7) + "; }\n"}),
        "setup": SETUP + [f"{CC} -O0 many.c -o many.o"],
        "vek": LINK + "--warn-once many.o libx.a",
        "exit": 1,
        "stderr_lacks": ["more undefined references"],
        "stderr_match": [r"\Amany\.o: In function `f':\nmany\.c:\(\.text\+0x[0-9a-f]+\): undefined reference to `nosuch'\n\Z"],
    },
    {
        "name": "a script input with output sections is appended with a warning",
        "files": dict(FILES, **{"extra.t": "SECTIONS { .extra : { LONG(0x12345678) } }\n"}),
        "setup": SETUP,
        "vek": LINK + "libx.a extra.t",
        "stderr_has": ["warning: extra.t contains output sections; did you forget -T?"],
        "checks": [("./prog", {"exit": 13}),
                   ("llvm-readelf -x .extra prog", {"stdout_has": ["78563412"]})],
    },
    {
        "name": "big-endian request without a matching format keeps the chosen one",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-EB libx.a",
        "stderr_has": ["warning: could not find any targets that match endianness requirement"],
        "checks": [("./prog", {"exit": 13})],
    },
    {
        "name": "map lists the archive members and why they came in",
        "files": FILES,
        "setup": SETUP,
        "vek": LINK + "-Map out.map libx.a",
        "checks": [("cat out.map", {"stdout_has": [
            "Archive member included because of file (symbol)\n\n"
            "libx.a(used.o)                main.o (lib_used)\n"]}),
            ("./prog", {"exit": 13})],
    },
    {
        # -R takes only the symbols of a linked program, at their addresses.
        "name": "symbols-only input keeps the addresses of its symbols",
        "files": FILES,
        "setup": SETUP + ["%vek -m elf_i386 -nostdlib -static -e 0 -o lib.exe used.o"],
        "vek": LINK + "-R lib.exe",
        "checks": [(r"""sh -c 'a=$(llvm-nm lib.exe | sed -n "s/^0*\([0-9a-f]*\) T lib_used$/\1/p");
                     test -n "$a" && llvm-objdump -d prog | grep -q "call.*0x$a"'""", {}),
                   ("llvm-readelf -S prog", {"stdout_lacks": ["lib.exe"]})],
    },
    {
        "name": "overflow reports stop after ten",
        "files": OVERFLOW_FILES,
        "setup": OVERFLOW_SETUP,
        "vek": "-m elf_i386 -nostdlib -static -o prog ovf.o far.o",
        "exit": 1,
        "stderr_match": [r"\A(ovf\.o:\(\.data\+0x[0-9a-f]\): relocation truncated to fit: R_386_8 "
                         r"against symbol `far_away' defined in \*ABS\* section in prog\n){10}"
                         r"ovf\.o:\(\.data\+0xa\): additional relocation overflows omitted from "
                         r"the output\n\Z"],
        "absent": ["prog"],
    },
    {
        "name": "verbose reports every overflow",
        "files": OVERFLOW_FILES,
        "setup": OVERFLOW_SETUP,
        "vek": "-m elf_i386 -nostdlib -static --verbose -o prog ovf.o far.o",
        "exit": 1,
        "stderr_has": ["ovf.o:(.data+0xa): relocation truncated to fit: R_386_8",
                       "ovf.o:(.data+0xb): relocation truncated to fit: R_386_8"],
        "stderr_lacks": ["omitted"],
    },
]
