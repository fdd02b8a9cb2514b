# vek as a drop-in for this host's compiler drivers and build systems: the
# version line build systems read, static PIE through clang, and the options
# drivers and build systems pass, each checked by its effect on the output
# (and the linked program run).

import os
import runpy

# The C program of the real-program cases and what it prints.
_REAL = runpy.run_path(os.path.join(os.path.dirname(__file__), "real_programs.py"))
R = _REAL["R"]
CC = "clang -m32 --ld-path=%vek"
C_OUT = _REAL["C_OUT"].replace("WEAK", "unset 1")
C_RUN = _REAL["C_RUN"]
C_OBJS = [f"clang -m32 -c -O2 -fcommon {R}/cmain.c -o cmain.o",
          f"clang -m32 -c -O2 -fcommon {R}/cutil.c -o cutil.o"]
CXX_OBJS = [f"clang++ -std=c++17 -m32 -c -O2 {R}/cxxmain.cc -o cxxmain.o",
            f"clang++ -std=c++17 -m32 -c -O2 {R}/shapes.cc -o shapes.o"]
CXX_OUT_HEAD = "construct global\nsorted 1 3 5 7 9\n"

# A dynamic executable from main.o and the C library (extra options first).
DYN = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 {} -o prog %L/crt1.o "
       "%L/crti.o %G/crtbegin.o -L%G -L%L main.o {} -lc %G/crtend.o %L/crtn.o")
SHARED = ("-m elf_i386 -shared {} -o lib.so %L/crti.o %G/crtbeginS.o lib.o -L%G -L%L -lc "
          "%G/crtendS.o %L/crtn.o")

MAIN = r"""
#include <stdio.h>
int helper(int);
int main(void) { printf("helper %d\n", helper(20)); return 0; }
"""
HELPERS = {
    "a.c": "int chained(int); int helper(int x) { return chained(x) + 1; }\n",
    "b.c": "int unused_b(void) { return 7; }\n",
    "c.c": "int chained(int x) { return x * 2; }\n",
}
EXPORTS = r"""
#include <stdio.h>
int exp_one(void) { return 1; }
int exp_two(void) { return 2; }
int kept_private(void) { return 3; }
int main(void) { printf("%d\n", exp_one() + exp_two() + kept_private()); return 0; }
"""
LIB_CALLS = r"""
int f(void) { return 1; }
int g(void) { return 2; }
int call_both(void) { return f() + g(); }
"""
# Absolute code in a shared library: its relocations land in .text.
TEXTREL = "extern int counter; int get(void) { return counter; }\n"

LIBTOOL_CHECK = "case \"$(%vek -v 2>&1 </dev/null)\" in *GNU* | *'with BFD'*) echo gnu;; *) echo other;; esac"

CASES = [
    # libtool's configure takes a linker for one with the usual shared-library
    # options when `$LD -v` names the GNU family; Meson looks for the same.
    dict(name="version-line-names-the-compatible-family", vek="-v",
         stdout_match=[r"^KIV vek \S+ \(compatible with GNU linkers\)\n$"],
         checks=[(LIBTOOL_CHECK, {"stdout": "gnu\n"}),
                 ("%vek --version | head -1", {"stdout_match": [r"^KIV vek .*GNU"]})]),

    # Static position-independent executables through clang: no loader, the
    # C library's start file relocates the program itself.
    dict(name="static-pie-c-program",
         setup=C_OBJS + [f"{CC} -static-pie cmain.o cutil.o -o prog"],
         checks=[(C_RUN, {"exit": 3, "stdout": C_OUT}),
                 (C_RUN, {"exit": 3, "stdout": C_OUT}),
                 ("llvm-readelf -h -l -d --dyn-syms prog",
                  {"stdout_match": [r"Type: +DYN", r"\(RELCOUNT\)"],
                   "stdout_lacks": ["INTERP", "GLOBAL", "NEEDED", "TEXTREL", "R_386_GLOB_DAT"]}),
                 ("llvm-readelf -r prog | grep -c -v -e R_386_RELATIVE -e R_386_IRELATIVE "
                  "-e '^$' -e 'Relocation section' -e 'Offset'", {"exit": 1, "stdout": "0\n"})]),
    dict(name="static-pie-c++-program-with-threads-and-exceptions",
         setup=CXX_OBJS + [f"clang++ -m32 --ld-path=%vek -static-pie cxxmain.o shapes.o "
                           "-lpthread -o prog"],
         checks=[("./prog | head -2", {"stdout": CXX_OUT_HEAD}),
                 ("./prog > /dev/null", {"exit": 42}),
                 ("llvm-readelf -l prog", {"stdout_lacks": ["INTERP"]})]),
] + [
    # Debian's i386 archives of SQLite and zlib in a static PIE, with and
    # without garbage collection.
    dict(name=f"static-pie-{name}{'-gc' if gc else ''}",
         setup=[f"clang -m32 -c -O2 -ffunction-sections {R}/{name}.c -o main.o",
                f"{CC} -static-pie {'-Wl,--gc-sections ' if gc else ''}main.o "
                f"-L/usr/lib/i386-linux-gnu {libs} -o prog 2> /dev/null"],
         checks=[("./prog", {"stdout": _REAL[out]}),
                 ("llvm-readelf -l prog", {"stdout_lacks": ["INTERP"]})])
    for name, libs, out in (("sqlite", "-lsqlite3 -lm", "SQLITE_OUT"), ("zlib", "-lz", "ZLIB_OUT"))
    for gc in (False, True)
] + [
    dict(name="no-dynamic-linker-on-a-dynamic-pie-leaves-out-the-interpreter",
         files={"main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.replace("-dynamic-linker /lib/ld-linux.so.2", "-pie --no-dynamic-linker")
                .replace("%L/crt1.o", "%L/Scrt1.o").format("", ""),
         checks=[("llvm-readelf -l -S prog", {"stdout_lacks": ["INTERP", ".interp"]})]),

    # An undefined weak hidden symbol is zero wherever the library is loaded:
    # its GOT entry takes no relative relocation (static PIE makes every
    # undefined weak symbol such a one).
    dict(name="hidden-undefined-weak-got-entry-stays-zero",
         files={"lib.c": "extern int maybe __attribute__((weak, visibility(\"hidden\")));\n"
                         "int *where(void) { return &maybe; }\n",
                "main.c": "int *where(void);\nint main(void) { return where() ? 1 : 7; }\n"},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o", "clang -m32 -c main.c -o main.o"],
         vek="-m elf_i386 -shared -soname lib.so -o lib.so lib.o", stderr="",
         checks=[("llvm-readelf -r lib.so | grep -c R_386_RELATIVE", {"exit": 1, "stdout": "0\n"}),
                 ("%vek " + DYN.format("-rpath .", "lib.so") + " && ./prog", {"exit": 7})]),

    # -z text: a text relocation fails the link and leaves no output;
    # -z notext (the default) allows it.
    dict(name="z-text-refuses-text-relocations",
         files={"lib.c": TEXTREL, "local.c": "static int x;\nint *where(void) { return &x; }\n"},
         setup=["clang -m32 -c -O2 -fno-pic lib.c -o lib.o"],
         vek=SHARED.format("-z text"), exit=1,
         stderr_match=[r"lib\.o: dynamic relocation against `counter' in read-only section "
                       r"`\.text'; recompile with -fPIC or link with -z notext\n"],
         absent=["lib.so"],
         checks=[("clang -m32 -c -O0 -fno-pic local.c -o local.o && ! %vek "
                  + SHARED.format("-z text").replace("lib.o", "local.o") + " 2>&1",
                  {"stdout_match": [r"local\.o: dynamic relocation in read-only section "
                                    r"`\.text'; recompile with -fPIC or link with -z notext\n"]})]),
    dict(name="z-notext-allows-text-relocations",
         files={"lib.c": TEXTREL},
         setup=["clang -m32 -c -O2 -fno-pic lib.c -o lib.o"],
         vek=SHARED.format("-z text -z notext"),
         checks=[("llvm-readelf -d lib.so", {"stdout_match": [r"\(TEXTREL\)"]})]),
    dict(name="z-text-passes-position-independent-code",
         files={"lib.c": TEXTREL},
         setup=["clang -m32 -c -O2 -fPIC lib.c -o lib.o"],
         vek=SHARED.format("-z text"),
         checks=[("llvm-readelf -d lib.so", {"stdout_lacks": ["TEXTREL"]})]),

    # Segment settings.
    dict(name="z-stack-size-sets-the-stack-segment-size",
         files={"main.c": "int main(void) { return 4; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("-z stack-size=0x200000", ""),
         checks=[("./prog", {"exit": 4}),
                 ("llvm-readelf -l prog",
                  {"stdout_match": [r"GNU_STACK +0x000000 0x00000000 0x00000000 0x00000 0x200000 RW"]})]),
    dict(name="z-stack-size-bad-number", vek="-z stack-size=12k x.o", exit=1,
         stderr_has=["invalid stack size `12k'"]),
    dict(name="z-max-page-size-aligns-the-load-segments",
         files={"main.c": "int data = 3; int main(void) { return data; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("-z max-page-size=0x10000", ""),
         checks=[("./prog", {"exit": 3}),
                 ("llvm-readelf -l prog | grep LOAD | grep -v -c ' 0x10000$'",
                  {"exit": 1, "stdout": "0\n"})]),
    dict(name="image-base-moves-the-first-segment",
         files={"main.c": "int main(void) { return 6; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("--image-base=0x20000000", ""),
         checks=[("./prog", {"exit": 6}),
                 ("llvm-readelf -l prog | grep -m1 LOAD",
                  {"stdout_match": [r"LOAD +0x000000 0x20000000 "]})]),
    dict(name="no-eh-frame-hdr-undoes-eh-frame-hdr",
         files={"main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.replace("--eh-frame-hdr", "--eh-frame-hdr --no-eh-frame-hdr").format("", ""),
         checks=[("llvm-readelf -l -S prog", {"stdout_lacks": ["GNU_EH_FRAME", ".eh_frame_hdr"]})]),

    # --push-state / --pop-state bring back --as-needed, -Bstatic and the rest.
    dict(name="push-state-and-pop-state",
         files={"main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("", "-L/usr/lib/i386-linux-gnu --push-state --as-needed -lm --pop-state -lz"),
         checks=[("llvm-readelf -d prog",
                  {"stdout_has": ["[libz.so.1]"], "stdout_lacks": ["libm.so"]}),
                 ("%vek " + DYN.format("", "-L/usr/lib/i386-linux-gnu -Bstatic --push-state "
                                           "-Bdynamic --pop-state -lz -Bdynamic") +
                  " && llvm-readelf -d prog", {"stdout_lacks": ["libz.so"]})]),
    dict(name="pop-state-without-push-state", vek="--pop-state x.o", exit=1,
         stderr_has=["--pop-state without a matching --push-state\n"]),

    # --require-defined pulls the definition and insists on one.
    dict(name="require-defined-pulls-from-an-archive",
         files={"main.c": "int main(void) { return 0; }\n", "lib.c": "int wanted(void) { return 1; }\n"},
         setup=["clang -m32 -c main.c -o main.o", "clang -m32 -c lib.c -o lib.o",
                "llvm-ar rcs libw.a lib.o"],
         vek=DYN.format("--require-defined=wanted", "-L. -lw"),
         checks=[("llvm-nm prog", {"stdout_match": [r" T wanted$"]})]),
    dict(name="require-defined-missing-fails",
         files={"main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("--require-defined nowhere", ""), exit=1,
         stderr_has=["required symbol `nowhere' not defined\n"], absent=["prog"]),
    dict(name="require-defined-by-a-script-symbol",
         files={"main.c": "int main(void) { return 0; }\n"},
         setup=["clang -m32 -c main.c -o main.o"],
         vek=DYN.format("--require-defined=from_script --defsym=from_script=0x10", "")),

    # Exported symbols of executables; shared libraries under -Bsymbolic.
    dict(name="export-dynamic-symbol-exports-matching-symbols",
         files={"main.c": EXPORTS, "list": "{ kept_*; };\n"},
         setup=["clang -m32 -c -O0 main.c -o main.o"],
         vek=DYN.format("--export-dynamic-symbol=exp_*", ""),
         checks=[("./prog", {"stdout": "6\n"}),
                 ("llvm-readelf --dyn-syms prog",
                  {"stdout_match": [r" exp_one$", r" exp_two$"], "stdout_lacks": ["kept_private"]}),
                 ("%vek " + DYN.format("--export-dynamic-symbol-list=list", "") +
                  " && llvm-readelf --dyn-syms prog",
                  {"stdout_match": [r" kept_private$"], "stdout_lacks": ["exp_one"]})]),
    dict(name="export-dynamic-symbol-keeps-symbols-preemptible-under-bsymbolic",
         files={"lib.c": LIB_CALLS},
         setup=["clang -m32 -c -O0 -fPIC lib.c -o lib.o"],
         vek=SHARED.format("-Bsymbolic --export-dynamic-symbol=f"),
         checks=[("llvm-readelf -r lib.so", {"stdout_match": [r"R_386_JUMP_SLOT .* f$"],
                                             "stdout_lacks": [" g\n"]}),
                 # Without -Bsymbolic the option changes nothing.
                 ("%vek " + SHARED.format("--export-dynamic-symbol=f") +
                  " && llvm-readelf -r lib.so",
                  {"stdout_match": [r"R_386_JUMP_SLOT .* f$", r"R_386_JUMP_SLOT .* g$"]})]),
    dict(name="bno-symbolic-undoes-bsymbolic",
         files={"lib.c": LIB_CALLS},
         setup=["clang -m32 -c -O0 -fPIC lib.c -o lib.o"],
         vek=SHARED.format("-Bsymbolic -Bno-symbolic"),
         checks=[("llvm-readelf -d -r lib.so",
                  {"stdout_lacks": ["SYMBOLIC"], "stdout_match": [r"R_386_JUMP_SLOT .* g$"]})]),
    dict(name="undefined-version-undoes-no-undefined-version",
         files={"lib.c": LIB_CALLS, "v.map": "V1 { global: f; missing; local: *; };\n"},
         setup=["clang -m32 -c -O0 -fPIC lib.c -o lib.o",
                "! %vek " + SHARED.format("--version-script v.map --no-undefined-version")],
         vek=SHARED.format("--version-script v.map --no-undefined-version --undefined-version"),
         checks=[("llvm-readelf --dyn-syms lib.so", {"stdout_match": [r" f@@V1$"]})]),

    # --start-lib objects are archive members: pulled only when wanted.
    dict(name="start-lib-objects-load-when-wanted",
         files=dict(HELPERS, **{"main.c": MAIN}),
         setup=["clang -m32 -c main.c -o main.o", "clang -m32 -c a.c -o a.o",
                "clang -m32 -c b.c -o b.o", "clang -m32 -c c.c -o c.o"],
         vek=DYN.format("", "--start-lib c.o b.o a.o --end-lib"),
         checks=[("./prog", {"stdout": "helper 41\n"}),
                 ("llvm-nm prog", {"stdout_match": [r" T helper$", r" T chained$"],
                                   "stdout_lacks": ["unused_b"]})]),
    dict(name="start-lib-unbalanced", vek="--start-lib a.o", exit=1,
         stderr_has=["missing --end-lib\n"]),
    dict(name="end-lib-without-start-lib", vek="a.o --end-lib", exit=1,
         stderr_has=["stray --end-lib\n"]),

    # --dependency-file names every input and script read.
    dict(name="dependency-file-lists-the-inputs",
         files={"main.c": "int main(void) { return 0; }\n", "lib.c": "int wanted(void) { return 1; }\n"},
         setup=["clang -m32 -c main.c -o main.o", "clang -m32 -c lib.c -o 'my lib.o'",
                "llvm-ar rcs libw.a 'my lib.o'"],
         vek=DYN.format("--dependency-file=prog.d", "'my lib.o' -L. -lw"),
         checks=[("head -2 prog.d", {"stdout": "prog: \\\n  /usr/lib32/crt1.o \\\n"}),
                 ("cat prog.d", {"stdout_match": [r"\n  main\.o \\\n  my\\ lib\.o \\\n  \./libw\.a \\\n",
                                                  r"/usr/lib32/libc\.so \\\n",
                                                  r"/usr/lib32/crtn\.o\n\n",
                                                  r"\nmain\.o:\n", r"\n/usr/lib32/libc\.so:\n"]})]),

    # --sysroot: '=' directories and the absolute names in scripts found
    # there are taken inside the sysroot.
    dict(name="sysroot-finds-libraries-and-script-inputs-inside",
         files={"main.c": MAIN, "lib.c": "int helper(int x) { return x + 22; }\n",
                "root/usr/lib/libhelp.so": "GROUP ( /usr/lib/libhelp_real.a )\n"},
         setup=["clang -m32 -c main.c -o main.o", "clang -m32 -c lib.c -o lib.o",
                "llvm-ar rcs root/usr/lib/libhelp_real.a lib.o"],
         vek=DYN.format("--sysroot=root", "-L=/usr/lib -lhelp"),
         checks=[("./prog", {"stdout": "helper 42\n"})]),

    # Single-dash spellings mean the same as the double-dash ones.
    dict(name="single-dash-spellings",
         files={"main.c": EXPORTS},
         setup=["clang -m32 -c -O0 main.c -o main.o"],
         vek=DYN.format("-no-threads -threads=4 -dependency-file=prog.d -export-dynamic-symbol=exp_one "
                        "-push-state -pop-state -no-eh-frame-hdr", ""),
         absent=["-threads", "ependency-file=prog.d"],
         checks=[("./prog", {"stdout": "6\n"}),
                 ("llvm-readelf --dyn-syms prog", {"stdout_match": [r" exp_one$"]}),
                 ("head -1 prog.d", {"stdout": "prog: \\\n"})]),
    dict(name="threads-counts", vek="--threads=0 x.o", exit=1,
         stderr_has=["invalid thread count `0'"]),
    # clang -gz: the debugging sections come out SHF_COMPRESSED, readable,
    # and saying what the uncompressed ones say.
    dict(name="compressed-debug-sections-through-clang-gz",
         setup=[f"clang -m32 -c -O1 -g -fcommon {R}/cmain.c -o cmain.o",
                f"clang -m32 -c -O1 -g -fcommon {R}/cutil.c -o cutil.o",
                f"{CC} -gz cmain.o cutil.o -o prog", f"{CC} cmain.o cutil.o -o plain"],
         checks=[(C_RUN, {"exit": 3, "stdout": C_OUT}),
                 ("llvm-readelf -S prog",
                  {"stdout_match": [r"\.debug_info +PROGBITS .* C +0 +0 +4\n",
                                    r"\.debug_line +PROGBITS .* C +0 +0 +4\n"]}),
                 ("llvm-readelf -S plain | grep -c -E '\\.debug.* C +[0-9]'",
                  {"exit": 1, "stdout": "0\n"}),
                 ("llvm-dwarfdump --verify prog", {"stdout_has": ["No errors."]}),
                 ("llvm-dwarfdump --debug-line --debug-info prog | tail -n +2 > z.txt && "
                  "llvm-dwarfdump --debug-line --debug-info plain | tail -n +2 > u.txt && "
                  "cmp z.txt u.txt && grep -c 'is_stmt' u.txt", {"stdout_match": [r"^[1-9]\d+\n$"]}),
                 ("llvm-symbolizer -e prog 0x$(llvm-nm prog | sed -n 's/ T main$//p')",
                  {"stdout_match": [r"^main$", r"cmain\.c:\d+"]}),
                 # A relocatable link compresses too, and its output links on.
                 ("%vek -r --compress-debug-sections=zlib -o both.o cmain.o cutil.o && "
                  "llvm-readelf -S both.o | grep -c ' \\.debug_info .* C '", {"stdout": "1\n"}),
                 (f"{CC} both.o -o again && {C_RUN.replace('prog', 'again')}",
                  {"exit": 3, "stdout": C_OUT}),
                 ("%vek -m elf_i386 --compress-debug-sections=zlib --compress-debug-sections=none "
                  "-r -o none.o cmain.o && llvm-readelf -S none.o | grep -c -E '\\.debug.* C +[0-9]'",
                  {"exit": 1, "stdout": "0\n"})]),
    dict(name="compress-debug-sections-bad-kind", vek="--compress-debug-sections=lzma x.o", exit=1,
         stderr_has=["invalid --compress-debug-sections option: `lzma'"]),
]
