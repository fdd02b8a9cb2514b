# Symbol versions of vek-built outputs: versions from version scripts and
# from ".symver" definitions (name@VER hidden, name@@VER default), the
# output's own default version, the checks of --no-undefined-version,
# dynamic lists, and the hash-table sizes of -O. Programs are run: the
# loader is the judge of whether the version sections mean what they say.

LIB = ("-m elf_i386 -shared -soname libf.so.1 -o libf.so.1 %L/crti.o %G/crtbeginS.o {objs} "
       "-L%G -L%L -lc %G/crtendS.o %L/crtn.o")
EXE = ("-m elf_i386 -dynamic-linker /lib/ld-linux.so.2 -o {out} %L/crt1.o %L/crti.o "
       "%G/crtbegin.o -L%G -L%L {objs} -lc %G/crtend.o %L/crtn.o -rpath .")


def lib(objs, extra=""):
    return LIB.format(objs=objs).replace("-shared", extra + " -shared" if extra else "-shared")


def exe(out, objs, extra=""):
    line = EXE.format(out=out, objs=objs)
    return extra + " " + line if extra else line


def quiet(path):
    # The inspector reads every table and says nothing on its error stream.
    return ("llvm-readelf -a %s 2>&1 >/dev/null; echo done" % path, {"stdout": "done\n"})


OLD = "int foo(int x) { return x + 1; }\n"
NEW = r"""
__asm__(".symver foo_old,foo@VER_1");
__asm__(".symver foo_new,foo@@VER_2");
int foo_old(int x) { return x + 1; }
int foo_new(int x) { return x + 100; }
int helper(void) { return 5; }
"""
MAIN = r"""
#include <stdio.h>
int foo(int);
int main(void) { printf("%d\n", foo(1)); return 0; }
"""
# A program may ask for the old version by name.
MAIN_OLD = MAIN.replace("int foo(int);", "__asm__(\".symver foo,foo@VER_1\");\nint foo(int);")
OLD_MAP = "VER_1 { global: foo; local: *; };\n"
NEW_MAP = "VER_1 { global: foo; local: *; };\nVER_2 { global: foo; } VER_1;\n"
C = "clang -m32 -c -O2 "

EXE_SYMVER = r"""
__asm__(".symver bar_new,bar@@EXE_2");
__asm__(".symver bar_old,bar@EXE_1");
int bar_new(void) { return 2; }
int bar_old(void) { return 1; }
int main(void) { return bar_new() * 10 + bar_old(); }
"""

# The library binds the names its dynamic list leaves out to its own
# definitions; the listed one stays preemptible by the program's.
DL_LIB = r"""
int val(void) { return 1; }
int listed(void) { return 10; }
int call_val(void) { return val(); }
int call_listed(void) { return listed(); }
"""
DL_MAIN = r"""
#include <stdio.h>
int call_val(void);
int call_listed(void);
int val(void) { return 2; }
int listed(void) { return 20; }
int main(void) { printf("%d %d\n", call_val(), call_listed()); return 0; }
"""

MANY = "".join("int f%d(void) { return %d; }\n" % (i, i) for i in range(30))
USE_MANY = "int f29(void); int f3(void); int f17(void);\nint main(void) { return f29() + f3() + f17(); }\n"

# A program whose hook is to be exported and whose other function is not.
HOOK_PROGRAM = ("int hook(void){return 3;}\nint other(void){return 4;}\n"
                "int main(void){return hook() + other();}\n")

CASES = [
    dict(
        # A program linked against the library before it had two versions
        # keeps its old function; a program linked afterwards gets the new
        # one.
        name="old-and-new-version-of-one-function",
        files={"old.c": OLD, "new.c": NEW, "main.c": MAIN, "old.map": OLD_MAP,
               "new.map": NEW_MAP, "main_old.c": MAIN_OLD},
        setup=[C + "-fPIC old.c -o old.o", C + "-fPIC new.c -o new.o", C + "main.c -o main.o",
               C + "main_old.c -o main_old.o"],
        vek=lib("old.o", "--version-script old.map"),
        stderr="",
        checks=[
            ("%vek " + exe("prog_old", "main.o libf.so.1") + " && ./prog_old", {"stdout": "2\n"}),
            ("llvm-readelf -V prog_old", {"stdout_match": [r"File: libf.so.1 +Cnt: 1\n.*Name: VER_1"]}),
            ("%vek " + lib("new.o", "--version-script new.map") + " && ./prog_old",
             {"stdout": "2\n"}),
            ("env LD_BIND_NOW=1 ./prog_old", {"stdout": "2\n"}),
            ("%vek " + exe("prog_new", "main.o libf.so.1") + " && ./prog_new",
             {"stdout": "101\n"}),
            ("llvm-readelf -V prog_new", {"stdout_match": [r"File: libf.so.1 +Cnt: 1\n.*Name: VER_2"]}),
            ("%vek " + exe("prog_asks_old", "main_old.o libf.so.1") + " && ./prog_asks_old",
             {"stdout": "2\n"}),
            ("llvm-readelf --dyn-syms prog_asks_old", {"stdout_match": [r"UND foo@VER_1\n"]}),
            # The old definition is the hidden version (index 2 with the
            # hidden bit), the new one the default; local: * leaves the
            # implementation names and the helper out.
            ("llvm-readelf --dyn-syms -V libf.so.1",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ foo@VER_1\n",
                               r"FUNC +GLOBAL DEFAULT +\d+ foo@@VER_2\n",
                               r"ABS VER_1@@VER_1", r"ABS VER_2@@VER_2", r"2h\(VER_1\)",
                               r"Flags: BASE +Index: 1 +Cnt: 1 +Name: libf.so.1",
                               r"Flags: none +Index: 2 +Cnt: 1 +Name: VER_1",
                               r"Flags: none +Index: 3 +Cnt: 2 +Name: VER_2\n.*Parent 1: VER_1"],
              "stdout_lacks": ["foo_old", "foo_new", "helper", "_edata"]}),
            quiet("libf.so.1"), quiet("prog_old"), quiet("prog_new"), quiet("prog_asks_old"),
            # ld.lld, given the same inputs, builds a library the programs
            # run against alike: the versions mean the same to both.
            ("ld.lld " + lib("new.o", "--version-script new.map") + " && ./prog_old && ./prog_new",
             {"stdout": "2\n101\n"}),
        ],
    ),
    dict(
        # Without a version node for it, a versioned definition cannot be
        # given its version in a shared output.
        name="versioned-definition-without-version-node",
        files={"new.c": NEW},
        setup=[C + "-fPIC new.c -o new.o"],
        vek=lib("new.o"),
        exit=1,
        stderr_has=["libf.so.1: version node not found for symbol foo@@VER_2",
                    "failed to set dynamic section sizes: Bad value"],
        absent=["libf.so.1"],
    ),
    dict(
        # An executable's versioned definitions get version nodes of their
        # own; -E exports them with the script's end-of-data markers.
        name="versioned-definitions-in-an-executable",
        files={"main.c": EXE_SYMVER},
        setup=[C + "main.c -o main.o"],
        vek=exe("prog", "main.o", "-E"),
        stderr="",
        checks=[
            ("./prog", {"exit": 21}),
            ("llvm-readelf --dyn-syms -V prog",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ bar@@EXE_2\n",
                               r"FUNC +GLOBAL DEFAULT +\d+ bar@EXE_1\n",
                               r"NOTYPE +GLOBAL DEFAULT +ABS _edata\n",
                               r"NOTYPE +GLOBAL DEFAULT +ABS _end\n",
                               r"NOTYPE +GLOBAL DEFAULT +ABS __bss_start\n",
                               r"Flags: BASE +Index: 1 +Cnt: 1 +Name: prog",
                               r"Index: [23] +Cnt: 1 +Name: EXE_1",
                               r"Index: [23] +Cnt: 1 +Name: EXE_2"]}),
            quiet("prog"),
            ("%vek " + exe("plain", "main.o") + " && llvm-readelf --dyn-syms plain",
             {"stdout_lacks": ["bar", "_edata", "__bss_start"]}),
        ],
    ),
    dict(
        # The output's own name as its default version: the base and the
        # default definition share one auxiliary entry (48 bytes, two
        # definitions); every exported definition takes index 2.
        name="default-symver",
        files={"old.c": OLD, "main.c": MAIN},
        setup=[C + "-fPIC old.c -o old.o", C + "main.c -o main.o"],
        vek=lib("old.o", "--default-symver"),
        stderr="",
        checks=[
            ("llvm-readelf -S -d -V --dyn-syms libf.so.1",
             {"stdout_match": [r"\.kiv\.version_d +VERDEF +[0-9a-f]+ [0-9a-f]+ 000030 ",
                               r"\(VERDEFNUM\) +2\n",
                               r"0x0000: Rev: 1 +Flags: BASE +Index: 1 +Cnt: 1 +Name: libf.so.1\n",
                               r"0x0014: Rev: 1 +Flags: none +Index: 2 +Cnt: 1 +Name: libf.so.1\n",
                               r"FUNC +GLOBAL DEFAULT +\d+ foo@@libf.so.1\n",
                               r"OBJECT +GLOBAL DEFAULT +ABS libf.so.1@@libf.so.1\n"]}),
            # vd_aux 40 / vd_next 20, then vd_aux 20 / vd_next 0 (last).
            ("llvm-readelf -x .kiv.version_d libf.so.1",
             {"stdout_match": [r"01000100 01000100 [0-9a-f]{8} 28000000\s",
                               r"14000000 01000000 02000100 [0-9a-f]{8}\s",
                               r"14000000 00000000 [0-9a-f]{8} 00000000\s"]}),
            quiet("libf.so.1"),
            ("%vek " + exe("prog", "main.o libf.so.1") + " && ./prog", {"stdout": "2\n"}),
            ("llvm-readelf -V prog", {"stdout_match": [r"File: libf.so.1 +Cnt: 1\n.*Name: libf.so.1"]}),
            quiet("prog"),
        ],
    ),
    dict(
        name="default-symver-with-a-version-script",
        files={"old.c": OLD, "old.map": OLD_MAP},
        setup=[C + "-fPIC old.c -o old.o"],
        vek=lib("old.o", "--default-symver --version-script old.map"),
        stderr="",
        checks=[
            ("llvm-readelf -d -V --dyn-syms libf.so.1",
             {"stdout_match": [r"\(VERDEFNUM\) +3\n", r"Index: 2 +Cnt: 1 +Name: libf.so.1\n",
                               r"0x0030: Rev: 1 +Flags: none +Index: 3 +Cnt: 1 +Name: VER_1\n",
                               r"FUNC +GLOBAL DEFAULT +\d+ foo@@VER_1\n"]}),
            quiet("libf.so.1"),
        ],
    ),
    dict(
        # Libraries without version sections, seen through the option,
        # define a version named after themselves.
        name="default-imported-symver",
        files={"old.c": OLD, "main.c": MAIN},
        setup=[C + "-fPIC old.c -o old.o", C + "main.c -o main.o",
               "%vek -m elf_i386 -shared -soname libf.so.1 -o libf.so.1 old.o"],
        vek=exe("prog", "main.o libf.so.1", "--default-imported-symver"),
        stderr="",
        checks=[
            ("llvm-readelf -V --dyn-syms prog",
             {"stdout_match": [r"UND foo@libf.so.1\n",
                               r"File: libf.so.1 +Cnt: 1\n.*Name: libf.so.1 +Flags: none +Version: 2"]}),
            quiet("prog"),
        ],
    ),
    dict(
        name="no-undefined-version-reports-each-name",
        files={"old.c": OLD, "v.map": "VER_1 { global: foo; missing; gone; local: *; };\n"},
        setup=[C + "-fPIC old.c -o old.o"],
        vek=lib("old.o", "--no-undefined-version --version-script v.map"),
        exit=1,
        stderr_has=["missing: undefined version: VER_1", "gone: undefined version: VER_1",
                    "failed to set dynamic section sizes: Bad value"],
        stderr_lacks=["foo: undefined"],
        absent=["libf.so.1"],
    ),
    dict(
        # Names defined plainly or through versioned definitions are fine;
        # so is a missing name without the option.
        name="no-undefined-version-accepts-defined-names",
        files={"old.c": OLD, "new.c": NEW, "new.map": NEW_MAP, "old.map": OLD_MAP,
               "v.map": "VER_1 { global: foo; missing; local: *; };\n"},
        setup=[C + "-fPIC old.c -o old.o", C + "-fPIC new.c -o new.o"],
        vek=lib("new.o", "--no-undefined-version --version-script new.map"),
        stderr="",
        checks=[
            ("%vek " + lib("old.o", "--no-undefined-version --version-script old.map") + "; echo $?",
             {"stdout": "0\n"}),
            ("%vek " + lib("old.o", "--version-script v.map") + "; echo $?", {"stdout": "0\n"}),
        ],
    ),
    dict(
        # The most specific pattern decides: an exact local name beats a
        # global wildcard, an exact global name beats a local wildcard.
        name="local-patterns-hide",
        files={"lib.c": "int foo1(void){return 1;}\nint foobar(void){return 2;}\n"
                        "int keep(void){return 3;}\nint other(void){return 4;}\n",
               "v.map": "VER_1 { global: foo*; local: foobar; };\n"
                        "VER_2 { global: keep; local: *; };\n",
               "use.c": "int foobar(void);\nint main(void){return foobar();}\n"},
        setup=[C + "-fPIC lib.c -o lib.o", C + "use.c -o use.o"],
        vek=lib("lib.o", "--version-script v.map"),
        stderr="",
        checks=[
            ("llvm-readelf --dyn-syms libf.so.1",
             {"stdout_match": [r"foo1@@VER_1\n", r"keep@@VER_2\n"],
              "stdout_lacks": ["foobar", "other"]}),
            quiet("libf.so.1"),
            ("%vek " + exe("prog", "use.o libf.so.1") + " 2>&1; echo $?",
             {"stdout_match": [r"undefined reference to `foobar'", r"\n1\n$"]}),
        ],
    ),
    dict(
        # A named wildcard beats the catch-all of an earlier version.
        name="wildcard-beats-catch-all",
        files={"lib.c": "int foo1(void){return 1;}\nint bar(void){return 2;}\n",
               "v.map": "V1 { global: *; };\nV2 { global: foo*; } V1;\n"},
        setup=[C + "-fPIC lib.c -o lib.o"],
        vek="-m elf_i386 -shared -o libw.so --version-script v.map lib.o",
        stderr="",
        checks=[("llvm-readelf --dyn-syms libw.so",
                 {"stdout_match": [r" foo1@@V2\n", r" bar@@V1\n"]})],
    ),
    dict(
        name="dynamic-list-in-a-shared-library",
        files={"dl.c": DL_LIB, "main.c": DL_MAIN, "d.list": "{ listed; };\n"},
        setup=[C + "-O0 -fPIC dl.c -o dl.o", C + "main.c -o main.o"],
        vek=lib("dl.o", "--dynamic-list d.list"),
        stderr="",
        checks=[
            ("%vek " + exe("prog", "main.o libf.so.1") + " && ./prog", {"stdout": "1 20\n"}),
            ("env LD_BIND_NOW=1 ./prog", {"stdout": "1 20\n"}),
            quiet("libf.so.1"),
        ],
    ),
    dict(
        name="dynamic-list-in-an-executable",
        files={"main.c": HOOK_PROGRAM,
               "d.list": "{ hook; };\n"},
        setup=[C + "-O0 main.c -o main.o"],
        vek=exe("prog", "main.o", "--dynamic-list d.list"),
        stderr="",
        checks=[
            ("./prog", {"exit": 7}),
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ hook\n"], "stdout_lacks": ["other"]}),
        ],
    ),
    dict(
        # With a version script, -E exports only what the script makes
        # global.
        name="export-dynamic-with-a-version-script",
        files={"main.c": HOOK_PROGRAM,
               "v.map": "V_E { global: hook; local: *; };\n"},
        setup=[C + "-O0 main.c -o main.o"],
        vek=exe("prog", "main.o", "-E --version-script v.map"),
        stderr="",
        checks=[
            ("./prog", {"exit": 7}),
            ("llvm-readelf --dyn-syms prog",
             {"stdout_match": [r"FUNC +GLOBAL DEFAULT +\d+ hook@@V_E\n"],
              "stdout_lacks": ["other", " _start\n", "_edata", " main\n"]}),
            quiet("prog"),
        ],
    ),
    dict(
        # -O searches for a bucket count with shorter chains than the fixed
        # list gives (37 for 37 symbols); the loader finds every symbol
        # through the tables of each style.
        name="optimised-hash-tables",
        files={"many.c": MANY, "use.c": USE_MANY},
        setup=[C + "-fPIC many.c -o many.o", C + "use.c -o use.o"],
        vek=lib("many.o"),
        stderr="",
        checks=[
            ("llvm-readelf --hash-table libf.so.1", {"stdout_match": [r"Num Buckets: 37\n"]}),
        ] + [
            ("%vek " + lib("many.o", "-O1 --hash-style=" + style) + " && %vek "
             + exe("prog", "use.o libf.so.1", "-O1 --hash-style=" + style)
             + " && ./prog; echo $?", {"stdout": "49\n"})
            for style in ("sysv", "kiv", "both")
        ] + [
            ("llvm-readelf --hash-table --gnu-hash-table libf.so.1",
             {"stdout_match": [r"Num Buckets: (?!37\n)\d+\n"]}),
            quiet("libf.so.1"), quiet("prog"),
        ],
    ),
    dict(
        # C++ patterns match demangled names: the quoted one exactly (one
        # overload), the wildcard by shell pattern.
        name="c++-patterns",
        files={"lib.cc": "namespace ns { int f(int x) { return x + 1; }\n"
                         "int f(double) { return 0; }\nint g(int x) { return x + 2; } }\n"
                         "extern \"C\" int plain(int x) { return x; }\n",
               "v.map": 'CXX_1 { global: extern "C++" { "ns::f(int)"; ns::g*; }; plain;\n'
                        "local: *; };\n"},
        setup=["clang++ -m32 -c -O2 -fPIC lib.cc -o lib.o"],
        vek=lib("lib.o", "--version-script v.map"),
        stderr="",
        checks=[
            ("llvm-readelf --dyn-syms --demangle libf.so.1",
             {"stdout_match": [r" ns::f\(int\)@@CXX_1\n", r" ns::g\(int\)@@CXX_1\n",
                               r" plain@@CXX_1\n"],
              "stdout_lacks": ["double"]}),
            quiet("libf.so.1"),
        ],
    ),
    dict(
        # The names of the inputs' .exports sections (the last one without
        # its terminating NUL) form a version; everything else is local and
        # the sections stay out of the output.
        name="version-exports-section",
        files={"ex.s": ".text\n.globl foo, bar, baz\n.type foo,@function\nfoo: ret\n"
                       ".type bar,@function\nbar: ret\n.type baz,@function\nbaz: ret\n"
                       '.section .exports,"",@progbits\n.asciz "foo"\n.ascii "bar"\n'},
        setup=["llvm-mc -triple=i386 -filetype=obj ex.s -o ex.o"],
        vek="-m elf_i386 -shared -o ex.so --version-exports-section EXP ex.o",
        stderr="",
        checks=[
            ("llvm-readelf -S --dyn-syms -V ex.so",
             {"stdout_match": [r" foo@@EXP\n", r" bar@@EXP\n", r"Index: 2 +Cnt: 1 +Name: EXP\n"],
              "stdout_lacks": ["baz", ".exports"]}),
            quiet("ex.so"),
        ],
    ),
]
