# Real programs linked against this host's libraries and run: a multi-file C
# program, SQLite, zlib, a multi-file C++ program, shared libraries and a
# dlopen plugin with thread-local data and versions. Each program is linked
# as a dynamic executable, a position-independent executable and a static
# one, from objects built with and without optimisation and debugging
# information, and with the options users commonly pass.

R = "%src/inputs/real"
LIBDIRS = "-L%G -L%L -L/usr/lib/i386-linux-gnu"
RPATH_LINK = "-rpath-link %L -rpath-link /usr/lib/i386-linux-gnu -rpath-link ."


def link(mode, objs, libs="", extra="", cxx=False):
    """The usual command line for MODE: dyn, pie or static."""
    rt = "-lstdc++ -lm " if cxx else ""
    if mode == "static":
        return (f"-m elf_i386 -static {extra} -o prog %L/crt1.o %L/crti.o %G/crtbeginT.o "
                f"{LIBDIRS} {objs} --start-group {libs} {rt}-lgcc -lgcc_eh -lc --end-group "
                "%G/crtend.o %L/crtn.o")
    pie = mode == "pie"
    return (f"-m elf_i386 {'-pie ' if pie else ''}--eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 "
            f"{extra} -o prog %L/{'S' if pie else ''}crt1.o %L/crti.o "
            f"%G/crtbegin{'S' if pie else ''}.o -L. {LIBDIRS} {objs} {libs} {rt}-lgcc --as-needed "
            f"-lgcc_s --no-as-needed -lc -lgcc %G/crtend{'S' if pie else ''}.o %L/crtn.o "
            f"{RPATH_LINK}")


def shared(soname, objs, libs="", extra=""):
    """A command that links a shared library with vek."""
    return (f"%vek -m elf_i386 -shared --eh-frame-hdr -soname {soname} {extra} -o {soname} "
            f"%L/crti.o %G/crtbeginS.o {objs} {LIBDIRS} {libs} -lc %G/crtendS.o %L/crtn.o "
            "-rpath-link %L")


C_OUT = """ctors c101,c200,c
opts v=1 n=abc rest=2
ops 13 42
varargs 15
1 2 3 6 7 8 9
bsearch 4
longjmp 42
signal 10
file lines 2
env x 1
common 8
weak WEAK
dtor c101,c200,c
"""
C_RUN = "env SOAK=x ./prog -v -n abc x y"

CXX_OUT = """construct global
sorted 1 3 5 7 9
sum 25 acc 25 dsum 0.75
a=1;b=2;c=3; set 5 has7 1
3.142 ff ****42
caught unknown shape hexagon code 7
std range 1
square area 9.000 square? 1
circle area 13.000 square? 0
visit square
visit circle
calls=2 instances=5 registry=500 again=501
threads 6
construct local
destroy local
destroy global
"""

SQLITE_OUT = """row: count(*)=103 sum(score)=2539.75 max(name)=u100
row: name=u100 r=7.071
row: name=u099 r=7.036
row: name=u098 r=7.0
row: upper(name)=BOB length(name)=3
row: count(*)=103
row: group_concat(name, '|')=ann|bob|cy|u001
version ok 1
"""

ZLIB_OUT = """inflate end 60000
same 1 smaller 1
crc32 7a7cdf49 adler32 88095da5
version 1
"""

PLUGIN_OUT = """old 2 default 18
thread 0 -> 1502
thread 1 -> 2002
main tls 5 tls count 1
"""


def cc(src, flags, out=None):
    out = out or src.rsplit(".", 1)[0] + ".o"
    tool = "clang++ -std=c++17" if src.endswith(".cc") else "clang"
    return f"{tool} -m32 -c {flags} {R}/{src} -o {out}"


# name, sources, compile flags, libraries, C++, modes, extra link options,
# run command, exit status, output.
PROGRAMS = [
    ("c", ["cmain.c", "cutil.c"], "-O0 -g -fcommon", "", False, ("dyn", "pie", "static"), "",
     C_RUN, 3, C_OUT.replace("WEAK", "unset 1")),
    ("c", ["cmain.c", "cutil.c"], "-O2 -fcommon", "", False, ("dyn", "pie", "static"), "",
     C_RUN, 3, C_OUT.replace("WEAK", "unset 1")),
    ("c-absolute", ["cmain.c", "cutil.c"], "-O2 -fcommon -fno-pic -fno-pie", "", False,
     ("dyn", "static"), "", C_RUN, 3, C_OUT.replace("WEAK", "unset 1")),
    ("c-gc", ["cmain.c", "cutil.c"], "-O2 -fcommon -ffunction-sections -fdata-sections", "", False,
     ("dyn", "pie", "static"), "--gc-sections", C_RUN, 3, C_OUT.replace("WEAK", "unset 1")),
    # The strong definition in a later object wins over the weak one.
    ("c-strong", ["cmain.c", "cutil.c", "cstrong.c"], "-O2 -fcommon", "", False, ("dyn", "static"),
     "", C_RUN, 3, C_OUT.replace("WEAK", "unset 2")),
    ("sqlite", ["sqlite.c"], "-O2", "-lsqlite3 -lm", False, ("dyn", "pie", "static"), "", "./prog", 0,
     SQLITE_OUT),
    ("sqlite", ["sqlite.c"], "-O0 -g", "-lsqlite3 -lm", False, ("dyn", "static"), "", "./prog", 0,
     SQLITE_OUT),
    ("zlib", ["zlib.c"], "-O2", "-lz", False, ("dyn", "pie", "static"), "", "./prog", 0, ZLIB_OUT),
    ("c++", ["cxxmain.cc", "shapes.cc"], "-O0 -g", "-lpthread", True, ("dyn", "pie", "static"), "",
     "./prog", 42, CXX_OUT),
    ("c++", ["cxxmain.cc", "shapes.cc"], "-O2", "-lpthread", True, ("dyn", "pie", "static"), "",
     "./prog", 42, CXX_OUT),
    ("c++-absolute", ["cxxmain.cc", "shapes.cc"], "-O2 -fno-pic -fno-pie", "-lpthread", True,
     ("dyn", "static"), "", "./prog", 42, CXX_OUT),
    ("c++-gc", ["cxxmain.cc", "shapes.cc"], "-O2 -ffunction-sections -fdata-sections", "-lpthread",
     True, ("dyn", "pie", "static"), "--gc-sections", "./prog", 42, CXX_OUT),
]


def program_cases():
    cases = []
    for name, srcs, flags, libs, cxx, modes, extra, run, status, out in PROGRAMS:
        setup = [cc(s, flags) for s in srcs]
        objs = " ".join(s.rsplit(".", 1)[0] + ".o" for s in srcs)
        tag = "-".join(f.lstrip("-") for f in flags.split() if f not in ("-fcommon",))
        for mode in modes:
            checks = [(run, {"exit": status, "stdout": out})]
            if mode != "static":
                checks.append(("env LD_BIND_NOW=1 " + run, {"exit": status, "stdout": out}))
            if "-g" in flags.split():
                # The debugging information stays consistent, and addresses
                # lead back to the sources.
                checks.append(("llvm-dwarfdump --verify prog", {"stdout_has": ["No errors."]}))
                checks.append(("llvm-symbolizer -e prog 0x$(llvm-nm prog | sed -n 's/ T main$//p')",
                               {"stdout_match": [r"^main$", r"\.(c|cc):\d+"]}))
            cases.append(dict(name=f"{name}-{tag}-{mode}", setup=setup,
                              vek=link(mode, objs, libs, extra, cxx), checks=checks))
    return cases


# Options users pass to dynamic links, with what they must leave behind.
OPTION_CASES = [
    ("-z relro -z now", [("llvm-readelf -l -d prog",
                          {"stdout_match": [r"GNU_RELRO", r"\(BIND_NOW\)",
                                            r"\(FLAGS_1\) +NOW"]})]),
    ("--hash-style=both", [("llvm-readelf -S prog",
                            {"stdout_match": [r"\.hash +HASH", r"\.kiv\.hash +GNU_HASH"]})]),
    ("--hash-style=kiv -E", [("llvm-readelf -S prog",
                              {"stdout_match": [r"\.kiv\.hash +GNU_HASH"],
                               "stdout_lacks": [" .hash "]})]),
    ("--build-id", [("llvm-readelf -n prog",
                     {"stdout_match": [r"\.note\.kiv\.build-id\n.*\n +GNU .*NT_GNU_BUILD_ID.*\n +Build ID: [0-9a-f]{40}\n"]})]),
    ("-Map prog.map", [("cat prog.map", {"stdout_has": ["cmain.o", ".text"]})]),
    ("--as-needed -lm -lz", [("llvm-readelf -d prog",
                              {"stdout_has": ["[libc.so.6]"],
                               "stdout_lacks": ["libm.so", "libz.so"]})]),
    ("-z noexecstack --sort-common -O1 --enable-new-dtags -rpath /opt/x",
     [("llvm-readelf -l -d prog", {"stdout_match": [r"GNU_STACK .* RW ", r"\(RUNPATH\) .*/opt/x"]})]),
    ("-s", [("llvm-readelf -S prog", {"stdout_lacks": [".symtab"]})]),
]


def option_cases():
    cases = []
    for extra, checks in OPTION_CASES:
        for mode in ("dyn", "pie"):
            cases.append(dict(
                name=f"c-options {extra} {mode}",
                setup=[cc(s, "-O2 -fcommon") for s in ("cmain.c", "cutil.c")],
                vek=link(mode, "cmain.o cutil.o", extra=extra),
                checks=[(C_RUN, {"exit": 3, "stdout": C_OUT.replace("WEAK", "unset 1")}),
                        ("env LD_BIND_NOW=1 " + C_RUN, {"exit": 3})] + checks))
    return cases


LIB_CASES = [
    # The program's helpers as a shared library, used from absolute and
    # position-independent programs.
    dict(name="c-program-with-its-own-shared-library",
         setup=[cc("cutil.c", "-O2 -fPIC -fcommon"), shared("libcutil.so", "cutil.o"),
                cc("cmain.c", "-O2 -fcommon -fno-pic -fno-pie", "abs.o"),
                cc("cmain.c", "-O2 -fcommon", "pic.o")],
         vek=link("dyn", "abs.o", "-lcutil"),
         checks=[("env LD_LIBRARY_PATH=. " + C_RUN,
                  {"exit": 3, "stdout": C_OUT.replace("WEAK", "unset 1")}),
                 ("%vek " + link("pie", "pic.o", "-lcutil") + " && env LD_LIBRARY_PATH=. " + C_RUN,
                  {"exit": 3, "stdout": C_OUT.replace("WEAK", "unset 1")}),
                 ("llvm-readelf -d prog", {"stdout_has": ["Shared library: [libcutil.so]"]})]),
    # Exceptions thrown in a shared library and caught in the program, type
    # information and an inline variable shared across the boundary.
    dict(name="c++-program-with-its-own-shared-library",
         setup=[cc("shapes.cc", "-O2 -fPIC"),
                shared("libshapes.so", "shapes.o", "-lstdc++ -lm -lpthread"),
                cc("cxxmain.cc", "-O2", "pic.o"),
                cc("cxxmain.cc", "-O2 -fno-pic -fno-pie", "abs.o")],
         vek=link("pie", "pic.o", "-lshapes", cxx=True),
         checks=[("env LD_LIBRARY_PATH=. ./prog", {"exit": 42, "stdout": CXX_OUT}),
                 ("%vek " + link("dyn", "abs.o", "-lshapes", cxx=True) +
                  " && env LD_LIBRARY_PATH=. ./prog", {"exit": 42, "stdout": CXX_OUT}),
                 ("%vek " + link("dyn", "pic.o", "-lshapes", cxx=True) +
                  " && env LD_LIBRARY_PATH=. LD_BIND_NOW=1 ./prog",
                  {"exit": 42, "stdout": CXX_OUT})]),
    # A plugin with thread-local data and two versions of one function,
    # loaded with dlopen and calling back into the program.
    dict(name="dlopen-plugin-with-tls-and-versions",
         setup=[cc("plugin.c", "-O2 -fPIC"),
                shared("libplugin.so", "plugin.o", extra=f"--version-script {R}/plugin.map"),
                cc("host.c", "-O2", "pic.o"), cc("host.c", "-O2 -fno-pic -fno-pie", "abs.o")],
         vek=link("pie", "pic.o", "-ldl -lpthread", "-E"),
         checks=[("env LD_LIBRARY_PATH=. ./prog", {"exit": 0, "stdout": PLUGIN_OUT}),
                 ("%vek " + link("dyn", "abs.o", "-ldl -lpthread", "-E") +
                  " && env LD_LIBRARY_PATH=. ./prog", {"exit": 0, "stdout": PLUGIN_OUT}),
                 ("llvm-readelf -V libplugin.so",
                  {"stdout_match": [r"Name: PLUG_2", r"Parent 1: PLUG_1", r"2h\(PLUG_1\)"]})]),
]

# Small programs that once linked into programs that crashed.
FAULT_CASES = [
    # A position-independent executable that both calls a library function
    # and keeps a pointer to it: the function's dynamic symbol stays
    # undefined with value 0, or the loader takes the library's own offset
    # for a definition in the program.
    dict(name="pie-pointer-to-a-library-function",
         files={"main.c": r"""
#include <stdio.h>
int (*volatile fp)(const char *) = puts;
int main(void) { puts("direct"); return fp("pointer") > 0 ? 5 : 1; }
"""},
         setup=["clang -m32 -c -O2 main.c -o main.o"],
         vek=link("pie", "main.o"),
         checks=[("./prog", {"exit": 5, "stdout": "direct\npointer\n"}),
                 ("env LD_BIND_NOW=1 ./prog", {"exit": 5}),
                 ("llvm-readelf --dyn-syms prog",
                  {"stdout_match": [r"00000000 +0 FUNC +GLOBAL DEFAULT +UND puts@GLIBC_2.0"]})]),
    # Only removed code calls an indirect function of the static C library:
    # garbage collection takes its definition too, and no start-up slot is
    # left for a resolver at address 0.
    dict(name="static-gc-drops-unused-indirect-functions",
         files={"main.c": r"""
#include <stdio.h>
#include <wchar.h>
int unused(const wchar_t *a, const wchar_t *b) { return wmemcmp(a, b, 3); }
int main(void) { puts("kept"); return 0; }
"""},
         setup=["clang -m32 -c -O2 -ffunction-sections main.c -o main.o"],
         vek=link("static", "main.o", extra="--gc-sections"),
         checks=[("./prog", {"exit": 0, "stdout": "kept\n"}),
                 ("llvm-nm prog", {"stdout_lacks": [" unused"]})]),
    # A relocatable link of C++ objects that share an inline function keeps
    # the FDE of the discarded copy with a null relocation; the final link
    # drops that FDE and still builds the lookup table.
    dict(name="final-link-of-a-relocatable-link-with-discarded-group-members",
         files={"a.cc": "inline int twice(int x) { return x * 2; }\nint a(int x) { return twice(x); }\n",
                "b.cc": "inline int twice(int x) { return x * 2; }\nint a(int);\n"
                        "int main() { return a(1) + twice(2); }\n"},
         setup=["clang++ -m32 -c -O0 a.cc -o a.o", "clang++ -m32 -c -O0 b.cc -o b.o",
                "%vek -m elf_i386 -r -o ab.o a.o b.o",
                "llvm-readelf -r ab.o | grep -A9 rel.eh_frame | grep -q R_386_NONE"],
         vek=link("dyn", "ab.o", cxx=True),
         stderr="",
         checks=[("./prog", {"exit": 6}),
                 ("llvm-readelf -x .eh_frame_hdr prog", {"stdout_match": [r"011b033b"]}),
                 ("llvm-dwarfdump --eh-frame prog | grep -c FDE", {"stdout": "5\n"})]),
]

TLS_OUT = "bye tl 10\nbye tl 11\nbye tl 12\nbye tl 7\nmain 7 0 0\n"
REGISTRY_OUT = "inc -> 6\ndbl -> 12\nneg -> -12\ncustom-rodata 3 3\n"
HARDENED = "-z relro -z now --hash-style=both --build-id --as-needed -O1"
ASAN_RT = "$(clang -m32 -print-runtime-dir)"
ASAN_LINK = (
    "%vek -pie --hash-style=both --build-id --eh-frame-hdr -m elf_i386 "
    "-dynamic-linker /lib/ld-linux.so.2 -o prog %L/Scrt1.o %L/crti.o %G/crtbeginS.o "
    f"-L%G -L%L --whole-archive {ASAN_RT}/libclang_rt.asan_static-i386.a --no-whole-archive "
    f"--whole-archive {ASAN_RT}/libclang_rt.asan-i386.a --no-whole-archive --export-dynamic "
    "OBJS --no-as-needed -lpthread -lrt -lm -ldl -lgcc --as-needed -lgcc_s --no-as-needed -lc "
    "-lgcc %G/crtendS.o %L/crtn.o -rpath-link %L")

MORE_CASES = [
    dict(name=f"c++-thread-local-objects-{mode}",
         setup=[cc("thread_local.cc", "-O2")],
         vek=link(mode, "thread_local.o", "-lpthread", cxx=True),
         checks=[("./prog | sort", {"exit": 0, "stdout": TLS_OUT})])
    for mode in ("dyn", "pie", "static")
] + [
    dict(name=f"section-registry-with-start-stop-symbols-{mode}{'-gc' if gc else ''}",
         setup=[cc("registry.c", "-O2 -ffunction-sections -fdata-sections")],
         vek=link(mode, "registry.o", extra="--gc-sections" if gc else ""),
         checks=[("./prog", {"exit": 0, "stdout": REGISTRY_OUT})])
    for mode in ("dyn", "pie", "static") for gc in (False, True)
] + [
    # Copies of a library's variables, -Bsymbolic, protected data.
    dict(name="library-data-copied-into-the-program",
         setup=[cc("libdata.c", "-O2 -fPIC"), shared("libdata.so", "libdata.o"),
                shared("libdatas.so", "libdata.o", extra="-Bsymbolic"),
                cc("uselib.c", "-O2 -fno-pic -fno-pie", "abs.o"), cc("uselib.c", "-O2", "pic.o")],
         vek=link("dyn", "abs.o", "-l:libdata.so"),
         checks=[("env LD_LIBRARY_PATH=. ./prog", {"exit": 0, "stdout": "libdata 51 51 1 9\n"}),
                 ("llvm-readelf -r prog", {"stdout_match": [r"R_386_COPY .* lib_counter",
                                                            r"R_386_COPY .* lib_name"]}),
                 ("%vek " + link("pie", "pic.o", "-l:libdata.so") + " && env LD_LIBRARY_PATH=. ./prog",
                  {"exit": 0, "stdout": "libdata 51 51 1 9\n"}),
                 ("%vek " + link("dyn", "abs.o", "-l:libdatas.so") + " && env LD_LIBRARY_PATH=. ./prog",
                  {"exit": 0, "stdout": "libdata 50 41 1 9\n"})]),
    # AddressSanitizer's run-time library: whole archives, an exported
    # program, interceptors; the report names the faulty source line.
    dict(name="address-sanitizer-program",
         setup=[cc("overflow.c", "-O1 -g -fsanitize=address"),
                cc("cmain.c", "-O1 -g -fcommon -fsanitize=address,undefined"),
                cc("cutil.c", "-O1 -g -fcommon -fsanitize=address,undefined")],
         checks=[(ASAN_LINK.replace("OBJS", "overflow.o") + " && ./prog 2>&1",
                  {"exit": 1, "stdout_has": ["ERROR: AddressSanitizer: heap-buffer-overflow",
                                             "in main", "overflow.c:8"]}),
                 (ASAN_LINK.replace("OBJS", "cmain.o cutil.o") + " && " + C_RUN + " 2>&1",
                  {"exit": 3, "stdout": C_OUT.replace("WEAK", "unset 1")})]),
    # The hardening options distributions pass, on the C++ program and on
    # SQLite.
    dict(name="hardened-c++-and-sqlite-pie",
         setup=[cc("cxxmain.cc", "-O2"), cc("shapes.cc", "-O2"), cc("sqlite.c", "-O2")],
         vek=link("pie", "cxxmain.o shapes.o", "-lpthread", HARDENED, cxx=True),
         checks=[("./prog", {"exit": 42, "stdout": CXX_OUT}),
                 ("%vek " + link("pie", "sqlite.o", "-lsqlite3", HARDENED) + " && ./prog",
                  {"exit": 0, "stdout": SQLITE_OUT}),
                 ("llvm-readelf -l -d prog", {"stdout_match": [r"GNU_RELRO", r"\(FLAGS_1\) +NOW"]})]),
] + [
    # Priorities run in numeric order, not in the order of their names.
    dict(name=f"c++-constructor-priorities-{mode}",
         setup=[cc("priorities.cc", "-O2")],
         vek=link(mode, "priorities.o", cxx=True),
         checks=[("./prog", {"exit": 0, "stdout": "ctor150\ninit a200\ninit b1000\ninit c3000\n"
                                                  "init default\nmain\nfini default\nfini c3000\n"
                                                  "fini b1000\nfini a200\n"})])
    for mode in ("dyn", "pie", "static")
]

CASES = program_cases() + option_cases() + LIB_CASES + MORE_CASES + FAULT_CASES
