# Duplicate COMDAT groups and link-once sections: the first copy of each is
# kept, later copies leave the link with their symbols, and the programs
# built from them run with the kept copy's code and data.

LINK = "-m elf_i386 -nostdlib -static -o prog "

EXIT_WITH_EAX = """
 movl %eax, %ebx
 movl $1, %eax
 int $0x80
"""

# Two C++ objects with the same inline function and its static local.
INLINE = "inline int twice(int x) { static int calls; calls++; return 2 * x + calls - 1; }\n"
CXX = {
    "start.s": ".globl _start\n_start:\n call main\n" + EXIT_WITH_EAX,
    "a.cc": INLINE + 'int from_b(int);\nextern "C" int main() { return twice(10) + from_b(1); }\n',
    "b.cc": INLINE + "int from_b(int y) { return twice(y); }\n",
}
CXXFLAGS = "clang++ -m32 -c -O0 -ffreestanding -fno-pic -fno-exceptions -fno-asynchronous-unwind-tables"
CXX_SETUP = [
    "llvm-mc -triple=i386 -filetype=obj start.s -o start.o",
    f"{CXXFLAGS} a.cc -o a.o",
    f"{CXXFLAGS} b.cc -o b.o",
]


def comdat_f(value, extra=""):
    """A COMDAT group f whose function f returns `value`."""
    return (f'.section .text.f,"axG",@progbits,f,comdat\n.globl f\n.type f,@function\n{extra}'
            f"f: movl ${value}, %eax\n ret\n")


def linkonce_f(value, rodata):
    return (f'.section .kiv.linkonce.t.f,"ax",@progbits\n.globl f\n.type f,@function\n'
            f"f: movl ${value}, %eax\n ret\n"
            f'.section .kiv.linkonce.r.f,"a",@progbits\n.long {rodata}\n')


START_CALLS_F = ".text\n.globl _start\n_start: call f\n" + EXIT_WITH_EAX
ASM = {
    "g11.s": comdat_f(11) + ".text\n.globl use1\nuse1: call f\n ret\n",
    "g22.s": comdat_f(22, "") + START_CALLS_F.replace("call f\n", "call use1\n call f\n", 1),
    "g33h.s": comdat_f(33, ".hidden f\n") + START_CALLS_F,
    "l44.s": linkonce_f(44, "0x44444444"),
    "l55.s": linkonce_f(55, "0x55555555") + START_CALLS_F,
    "r66.s": '.section .kiv.linkonce.r.f,"a",@progbits\n.long 0x66666666\n',
    # A reference through the section symbol of a discarded copy that is
    # larger than the kept one.
    "big.s": comdat_f(77, "") .replace(" ret\n", " nop\n ret\n") +
             ".text\n.globl _start\n_start: call .text.f\n" + EXIT_WITH_EAX,
    "use1.s": ".text\n.globl use1\nuse1: ret\n",
}
ASM_SETUP = [f"llvm-mc -triple=i386 -filetype=obj {name} -o {name[:-2]}.o" for name in ASM]

CASES = [
    {
        "name": "inline C++ function in two objects keeps one copy",
        "files": CXX,
        "setup": CXX_SETUP,
        "vek": LINK + "start.o a.o b.o",
        "stderr_lacks": ["multiple definition"],
        # One static counter for both objects: 20 + (2 + 1).
        "checks": [("./prog", {"exit": 23}),
                   ("llvm-objdump -d prog | grep -c '<_Z5twicei>:'", {"stdout": "1\n"})],
    },
] + [
    {
        "name": f"first COMDAT copy wins ({' '.join(order)})",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + " ".join(order),
        "stderr_lacks": ["multiple definition"],
        "checks": [("./prog", {"exit": status}),
                   ("llvm-nm prog | grep -c ' T f$'", {"stdout": "1\n"})],
    }
    for order, status in [(("g11.o", "g22.o"), 11), (("g22.o", "g11.o"), 22)]
] + [
    {
        "name": "first link-once copy wins with its read-only part",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + "l44.o l55.o",
        "stderr_lacks": ["multiple definition"],
        "checks": [("./prog", {"exit": 44}),
                   ("llvm-readelf -x .rodata prog", {"stdout_has": ["44444444"],
                                                     "stdout_lacks": ["55555555"]})],
    },
    {
        "name": "read-only link-once part of another object goes with the kept code",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + "l55.o r66.o",
        "checks": [("./prog", {"exit": 55}),
                   ("llvm-readelf -x .rodata prog", {"stdout_has": ["55555555"],
                                                     "stdout_lacks": ["66666666"]})],
    },
    {
        "name": "one-member group after a link-once section with the same symbols is discarded",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + "l44.o g22.o g11.o",
        "stderr_lacks": ["multiple definition"],
        "checks": [("./prog", {"exit": 44})],
    },
    {
        "name": "one-member group with another visibility stays and clashes",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + "l44.o g33h.o",
        "exit": 1,
        "stderr_has": ["multiple definition of `f'"],
    },
    {
        "name": "reference into a discarded copy of another size is reported",
        "files": ASM,
        "setup": ASM_SETUP,
        "vek": LINK + "g11.o big.o",
        "exit": 1,
        # Reported through the information callback, on standard output.
        "stdout_has": ["`.text.f' referenced in section `.text' of big.o: defined in discarded "
                       "section `.text.f[f]' of big.o\n"],
        "absent": ["prog"],
    },
]

# A debugging section of the discarded copy refers to its group member by
# section symbol: the reference is redirected to the member of the kept group
# that defines the same symbols, when it has the same size; otherwise it
# names nothing (0).
def debug_ref(body):
    return ('.section .text.f,"axG",@progbits,f,comdat\n.globl f\nf: ' + body + '\n'
            '.section .debug_x,"",@progbits\n.long .text.f+1\n')


KEPT = {
    "a.s": ".text\n.globl _start\n_start: call f\n ret\n" + debug_ref("nop\n ret"),
    "same.s": debug_ref("nop\n ret"),
    "bigger.s": debug_ref("nop\n nop\n ret"),
}
KEPT_SETUP = [f"llvm-mc -triple=i386 -filetype=obj {n} -o {n[:-2]}.o" for n in KEPT]
# The two words of .debug_x, and f's address + 1.
DEBUG_WORDS = ("python3 -c \"import subprocess, struct; "
               "nm = subprocess.run(['llvm-nm', 'prog'], capture_output=True, text=True).stdout; "
               "f = [int(l.split()[0], 16) for l in nm.splitlines() if l.endswith(' f')][0]; "
               "d = subprocess.run(['llvm-objdump', '-s', '-j', '.debug_x', 'prog'], "
               "capture_output=True, text=True).stdout.splitlines()[-1].split()[1:3]; "
               "w = [struct.unpack('<I', bytes.fromhex(x))[0] for x in d]; "
               "print(['f+1' if x == f + 1 else x for x in w])\"")
CASES += [
    {
        "name": "debugging reference into a discarded group member goes to the kept member",
        "files": KEPT,
        "setup": KEPT_SETUP,
        "vek": LINK + "a.o same.o",
        "checks": [(DEBUG_WORDS, {"stdout": "['f+1', 'f+1']\n"})],
    },
    {
        "name": "debugging reference into a discarded member of another size names nothing",
        "files": KEPT,
        "setup": KEPT_SETUP,
        "vek": LINK + "a.o bigger.o",
        "checks": [(DEBUG_WORDS, {"stdout": "['f+1', 0]\n"})],
    },
]
