# Programs and shared libraries that vek builds together, run on this host:
# chains of needed libraries and the order in which the link looks for them,
# --as-needed, undefined symbols in libraries, -Bsymbolic and friends at run
# time, dlopen of a plugin that calls back into the program, C++ exceptions
# across a library boundary, and the -z keywords as the dynamic section and
# the program headers show them.

EXE_HEAD = ("-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 %L/crt1.o %L/crti.o "
            "%G/crtbegin.o -L%G -L%L ")
EXE_TAIL = " -lgcc --as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o"
LIB_HEAD = "-m elf_i386 --eh-frame-hdr -shared %L/crti.o %G/crtbeginS.o "
LIB_TAIL = " -L%G -L%L -lc %G/crtendS.o %L/crtn.o"


def runs(stdout, program="./prog"):
    """Checks that `program` prints `stdout`, with symbols bound lazily
    and with all of them bound at start-up."""
    return [(program, {"stdout": stdout}),
            ("env LD_BIND_NOW=1 " + program, {"stdout": stdout})]


def exe(out, middle):
    return EXE_HEAD + "-o " + out + " " + middle + EXE_TAIL


def lib(out, soname, middle):
    return LIB_HEAD + "-soname " + soname + " -o " + out + " " + middle + LIB_TAIL


# ---------------------------------------------------------------------------
# A program that needs libmid.so.1, which needs libbase.so.1. Three builds of
# libbase.so.1 (in first/, second/ and third/) tell which one a search took;
# libmid.so.1 carries the run path "third", and wide/ holds a 64-bit file of
# the same name.

CHAIN_FILES = {
    "base.c": "int base_value(void) { return BASE; }\n",
    "mid.c": "int base_value(void);\nint mid_value(void) { return base_value() * 10; }\n",
    "main.c": '#include <stdio.h>\nint mid_value(void);\n'
              'int main(void) { printf("%d\\n", mid_value()); return 0; }\n',
    "wide.yaml": "--- !ELF\nFileHeader:\n  Class: ELFCLASS64\n  Data: ELFDATA2LSB\n"
                 "  Type: ET_DYN\n  Machine: EM_X86_64\n",
}
CHAIN_SETUP = ["mkdir first second third mid wide",
               "yaml2obj wide.yaml -o wide/libbase.so.1",
               "clang -m32 -c -O2 main.c -o main.o",
               "clang -m32 -c -O2 -fPIC mid.c -o mid.o"]
for n, d in ((1, "first"), (2, "second"), (3, "third")):
    CHAIN_SETUP += [f"clang -m32 -c -O2 -fPIC -DBASE={n} base.c -o base{n}.o",
                    "%vek " + lib(f"{d}/libbase.so.1", "libbase.so.1", f"base{n}.o")]
CHAIN_SETUP.append("%vek " + lib("mid/libmid.so.1", "libmid.so.1",
                                 "mid.o first/libbase.so.1 -rpath third"))

# (name, extra options, environment, directory whose libbase.so.1 is found)
SEARCH_ORDER = [
    ("-rpath-link before -rpath", "-rpath-link first -rpath second", {}, "first"),
    ("-rpath before the library's run path", "-rpath second", {}, "second"),
    ("VEK_RUN_PATH only without -rpath and -rpath-link", "-rpath-link first",
     {"VEK_RUN_PATH": "second"}, "first"),
    ("VEK_RUN_PATH before the library's run path", "", {"VEK_RUN_PATH": "second"}, "second"),
    ("the library's own run path", "", {}, "third"),
]

CASES = [
    dict(name="needed search: " + name,
         files=CHAIN_FILES, setup=CHAIN_SETUP, env=env,
         vek="--verbose " + exe("prog", "main.o mid/libmid.so.1 " + extra),
         stdout_has=["libbase.so.1 needed by mid/libmid.so.1\n",
                     f"found libbase.so.1 at {found}/libbase.so.1\n"],
         stderr_lacks=["warning"])
    for name, extra, env, found in SEARCH_ORDER
]

CASES += [
    dict(
        # A file of another word size on the way is passed over, with the
        # same words as for -l, and the search goes on.
        name="needed search skips an incompatible library",
        files=CHAIN_FILES, setup=CHAIN_SETUP, env={"VEK_LIBRARY_PATH": "wide:second"},
        vek="--verbose " + exe("prog", "main.o mid/libmid.so.1"),
        stdout_has=["found libbase.so.1 at second/libbase.so.1\n"],
        stderr_match=[r"\A\S*vek: skipping incompatible wide/libbase.so.1 when searching for "
                      r"libbase.so.1\n\Z"],
    ),
    dict(
        # The chain runs: the program names only the library it uses; the
        # loader finds libbase.so.1 along libmid.so.1's run path, as the link
        # did.
        name="chain of needed libraries runs",
        files=CHAIN_FILES, setup=CHAIN_SETUP,
        vek=exe("prog", "main.o mid/libmid.so.1 -rpath mid"),
        stderr="",
        checks=[
            *runs("30\n"),
            ("llvm-readelf -d prog",
             {"stdout_has": ["Shared library: [libmid.so.1]"], "stdout_lacks": ["libbase"]}),
            ("llvm-readelf -d mid/libmid.so.1",
             {"stdout_has": ["Shared library: [libbase.so.1]", "Library soname: [libmid.so.1]",
                             "Library rpath: [third]"]}),
        ],
    ),
    dict(
        # An as-needed library that nothing uses is dropped, and so are the
        # searches for what it needs (liblost.so.1 exists nowhere).
        name="--as-needed drops an unneeded library",
        files=dict(CHAIN_FILES, **{"unused.c": "int unused_fn(void) { return 4; }\n",
                                   "lost.c": "int lost_fn(void) { return 5; }\n"}),
        setup=CHAIN_SETUP + [
            "clang -m32 -c -O2 -fPIC unused.c lost.c",
            "%vek " + lib("liblost.so.1", "liblost.so.1", "lost.o"),
            "%vek " + lib("libunused.so", "libunused.so", "unused.o liblost.so.1"),
            "rm liblost.so.1"],
        vek=exe("prog", "main.o --as-needed libunused.so mid/libmid.so.1 --no-as-needed "
                "-rpath mid"),
        stderr="",
        checks=[
            ("llvm-readelf -d prog",
             {"stdout_has": ["Shared library: [libmid.so.1]"], "stdout_lacks": ["libunused"]}),
            ("./prog", {"stdout": "30\n"}),
        ],
    ),
]

# ---------------------------------------------------------------------------
# Undefined symbols in a shared library: allowed by default, an error under
# --no-undefined or -z defs; symbols of the libraries it links against count
# as defined.

UNDEF_LIB = lib("libu.so", "libu.so", "u.o")
UNDEF_FILES = {"u.c": "#include <stdio.h>\nint missing_fn(void);\n"
                      "int use(void) { puts(\"x\"); return missing_fn(); }\n"}
UNDEF_SETUP = ["clang -m32 -c -O2 -fPIC u.c -o u.o"]

CASES += [
    dict(name="shared library may keep undefined symbols",
         files=UNDEF_FILES, setup=UNDEF_SETUP, vek=UNDEF_LIB, stderr="",
         checks=[("llvm-readelf --dyn-syms libu.so",
                  {"stdout_match": [r"NOTYPE +GLOBAL +DEFAULT +UND missing_fn"]})]),
] + [
    dict(name=f"{option} refuses undefined symbols in a shared library",
         files=UNDEF_FILES, setup=UNDEF_SETUP, vek=UNDEF_LIB.replace("-shared", option + " -shared"),
         exit=1,
         stderr_match=[r"\Au\.o: In function `use':\nu\.c:\(\.text\+0x[0-9a-f]+\): undefined reference to `missing_fn'\n\Z"],
         stderr_lacks=["puts"], absent=["libu.so"])
    for option in ("--no-undefined", "-z defs")
]

# ---------------------------------------------------------------------------
# Interposition: the program defines which() and value, which the library
# also defines and uses. The loader binds the library's references to the
# program's definitions unless the library binds them itself.

SYM_FILES = {
    "defs.c": "int value = 1;\nint which(void) { return 1; }\n",
    "uses.c": "extern int value;\nint which(void);\n"
              "int call_which(void) { return which() * 10 + value; }\n",
    "main.c": '#include <stdio.h>\nint value = 5;\nint call_which(void);\n'
              'int which(void) { return 2; }\n'
              'int main(void) { printf("%d\\n", call_which()); return 0; }\n',
}
SYM_SETUP = ["clang -m32 -c -O2 -fPIC defs.c uses.c", "clang -m32 -c -O2 main.c"]

# (option, what the program prints, what the library's relocations show)
BINDINGS = [
    ("", "25\n", {"stdout_match": [r"R_386_JUMP_SLOT .* which", r"R_386_GLOB_DAT .* value"]}),
    ("-Bsymbolic", "11\n", {"stdout_has": ["R_386_RELATIVE"],
                            "stdout_lacks": ["which", "value"]}),
    ("-Bsymbolic-functions", "15\n", {"stdout_match": [r"R_386_GLOB_DAT .* value"],
                                      "stdout_lacks": ["which"]}),
]

CASES += [
    dict(name=f"interposition with {option or 'default binding'}",
         files=SYM_FILES, setup=SYM_SETUP,
         vek=lib("libsym.so", "libsym.so", f"{option} defs.o uses.o"),
         stderr="",
         checks=[
             ("llvm-readelf -r libsym.so", relocations),
             # DT_SYMBOLIC marks the whole library only under -Bsymbolic.
             ("llvm-readelf -d libsym.so | grep -c '(SYMBOLIC)' || true",
              {"stdout": "1\n" if option == "-Bsymbolic" else "0\n"}),
             ("%vek " + exe("prog", "main.o libsym.so -rpath ."), {}),
             *runs(want),
         ])
    for option, want, relocations in BINDINGS
]

# ---------------------------------------------------------------------------
# A plugin, loaded with dlopen, calls back into the program; the program
# also looks itself up with dlsym. Both need the program's symbols in its
# dynamic symbol table.

PLUGIN_FILES = {
    "plugin.c": "int host_callback(int);\n"
                "int plugin_entry(int x) { return host_callback(x) + 1; }\n",
    "main.c": r"""
#include <dlfcn.h>
#include <stdio.h>
int host_callback(int x) { return x * 2; }
int host_data = 40;
int main(void) {
  void *self = dlopen(0, RTLD_NOW);
  int *data = self ? dlsym(self, "host_data") : 0;
  void *plugin = dlopen("./plugin.so", RTLD_NOW);
  if (!plugin) { printf("%s\n", dlerror()); return 1; }
  int (*entry)(int) = (int (*)(int))dlsym(plugin, "plugin_entry");
  printf("%d %d\n", entry(20), data ? *data : -1);
  return 0;
}
""",
}
PLUGIN_SETUP = ["clang -m32 -c -O2 -fPIC plugin.c", "clang -m32 -c -O2 main.c",
                "%vek " + lib("plugin.so", "plugin.so", "plugin.o")]

CASES += [
    dict(name="--export-dynamic lets a plugin call back into the program",
         files=PLUGIN_FILES, setup=PLUGIN_SETUP,
         vek=exe("prog", "--export-dynamic main.o"), stderr="",
         checks=[
             *runs("41 40\n"),
             ("llvm-readelf --dyn-syms prog",
              {"stdout_match": [r"FUNC +GLOBAL +DEFAULT +\d+ host_callback",
                                r"OBJECT +GLOBAL +DEFAULT +\d+ host_data"]}),
         ]),
    dict(name="without --export-dynamic the plugin finds no callback",
         files=PLUGIN_FILES, setup=PLUGIN_SETUP,
         vek=exe("prog", "main.o"), stderr="",
         checks=[("./prog", {"exit": 1, "stdout_has": ["undefined symbol: host_callback"]})]),
]

# ---------------------------------------------------------------------------
# C++ exceptions thrown in a library and caught in the program, and thrown
# in the program's callback and caught in the library. Neither link needs
# -rpath-link: the loader's configuration names the directory of the
# libraries that libstdc++.so.6 needs.

CXX_LIB_SOURCE = r"""
#include <stdexcept>
#include <string>
void lib_throw(int n) {
  if (n > 2) throw std::runtime_error("big " + std::to_string(n));
}
int lib_catch(void (*callback)(int), int n) {
  try {
    callback(n);
  } catch (const std::exception &e) {
    return int(std::string(e.what()).size());
  }
  return 0;
}
"""
CXX_MAIN_SOURCE = r"""
#include <cstdio>
#include <stdexcept>
#include <string>
void lib_throw(int);
int lib_catch(void (*)(int), int);
static void thrower(int n) { throw std::logic_error(std::string(n, 'x')); }
int main() {
  try {
    lib_throw(5);
  } catch (const std::runtime_error &e) {
    std::printf("caught %s\n", e.what());
  }
  std::printf("library caught %d\n", lib_catch(thrower, 7));
  return 0;
}
"""
CXX_RUNTIME = "-lstdc++ -lm -lgcc --as-needed -lgcc_s --no-as-needed"

CASES += [
    dict(name="c++ exceptions cross a shared library boundary both ways",
         files={"cx.cc": CXX_LIB_SOURCE, "main.cc": CXX_MAIN_SOURCE},
         setup=["clang++ -m32 -c -O2 -fPIC cx.cc", "clang++ -m32 -c -O2 main.cc",
                "%vek " + lib("libcx.so", "libcx.so", "cx.o " + CXX_RUNTIME)],
         vek=exe("prog", "main.o libcx.so -rpath . -lstdc++ -lm"),
         stderr="",
         checks=[
             *runs("caught big 5\nlibrary caught 7\n"),
             ("llvm-readelf -l libcx.so", {"stdout_has": ["GNU_EH_FRAME"]}),
         ]),
]

# ---------------------------------------------------------------------------
# A real library of Debian's i386 architecture: libsqlite3.so needs
# libm.so.6, which only the loader's configuration says where to find.

SQLITE_MAIN = r"""
#include <sqlite3.h>
#include <stdio.h>
static int row(void *unused, int n, char **values, char **names) {
  (void)unused; (void)names;
  for (int i = 0; i < n; i++) printf("%s\n", values[i]);
  return 0;
}
int main(void) {
  sqlite3 *db;
  char *error = 0;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  if (sqlite3_exec(db, "create table t(x); insert into t values (6), (7);"
                       "select sum(x) * 2, sqrt(16.0) from t;", row, 0, &error) != SQLITE_OK) {
    printf("%s\n", error);
    return 2;
  }
  sqlite3_close(db);
  return 0;
}
"""

CASES += [
    dict(name="sqlite3 of the i386 architecture finds libm.so.6 through the loader's configuration",
         files={"main.c": SQLITE_MAIN},
         setup=["test -e /usr/lib/i386-linux-gnu/libsqlite3.so || "
                "{ echo 'libsqlite3-dev:i386 is not installed'; exit 1; }",
                "clang -m32 -c -O2 main.c -o main.o"],
         vek="--verbose " + exe("prog", "main.o -L/usr/lib/i386-linux-gnu -lsqlite3"),
         # The loader's configuration names /lib/i386-linux-gnu (multiarch)
         # or /lib32 (biarch) before the built-in directories' /usr/lib32.
         stdout_match=[r"found libm\.so\.6 at /lib(32|/i386-linux-gnu)/libm\.so\.6\n"],
         stderr_lacks=["not found"],
         checks=[
             *runs("26\n4.0\n"),
         ]),
]

# ---------------------------------------------------------------------------
# -z keywords as llvm-readelf shows them, in a shared library (every flag
# kept) and in an executable (the flags that concern only libraries are
# dropped). Every output runs.

Z_LIB = lib("libsym.so", "libsym.so", "{} defs.o uses.o")
Z_EXE = exe("prog", "{} main.o libsym.so -rpath .")

# (keywords, regular expressions `llvm-readelf -d -l -S` must match, texts
# it must not show)
Z_LIBRARY = [
    # Relro is on by default.
    ("", [r"GNU_STACK +(0x0+ +){5}RW  ", r"\(RELCOUNT\)", r"\.rel\.dyn ", r"GNU_RELRO"],
     ["(FLAGS", "BIND_NOW", "RWE"]),
    ("-z norelro", [r"GNU_STACK +(0x0+ +){5}RW  "], ["GNU_RELRO"]),
    ("-z now", [r"\(BIND_NOW\)", r"\(FLAGS_1\) +NOW \n"], []),
    ("-z now -z lazy", [], ["BIND_NOW", "FLAGS_1"]),
    ("-z nodelete", [r"\(FLAGS_1\) +NODELETE \n"], []),
    ("-z origin", [r"\(FLAGS_1\) +ORIGIN \n"], ["(FLAGS) "]),
    ("-z initfirst", [r"\(FLAGS_1\) +INITFIRST \n"], []),
    ("-z nodlopen", [r"\(FLAGS_1\) +NOOPEN \n"], []),
    ("-z interpose", [r"\(FLAGS_1\) +INTERPOSE \n"], []),
    ("-z loadfltr", [r"\(FLAGS_1\) +LOADFLTR \n"], []),
    ("-z nodefaultlib", [r"\(FLAGS_1\) +NODEFLIB \n"], []),
    ("-z nodump", [r"\(FLAGS_1\) +NODUMP \n"], []),
    ("-z now -z origin -z nodelete", [r"\(FLAGS_1\) +NOW NODELETE ORIGIN \n"], []),
    ("--enable-new-dtags -z now -z origin",
     [r"\(FLAGS\) +ORIGIN BIND_NOW \n", r"\(FLAGS_1\) +NOW ORIGIN \n"], ["(BIND_NOW)"]),
    ("-z execstack", [r"GNU_STACK +(0x0+ +){5}RWE "], []),
    ("-z execstack -z noexecstack", [r"GNU_STACK +(0x0+ +){5}RW  "], ["RWE"]),
    # The relro segment runs from the start of the data segment over the
    # GOT's reserved words in .got.plt, or, with -z now, over all of .got
    # (which then holds .got.plt too).
    ("-z relro", [r"\.init_array \.fini_array \.dynamic \.got \.got\.plt \.data \.bss \n"
                  r"(.*\n)*\s+\d+\s+\.init_array \.fini_array \.dynamic \.got \n"],
     []),
    ("-z relro -z now", [r"\s+\d+\s+\.init_array \.fini_array \.dynamic \.got \n"], [".got.plt"]),
    ("-z relro -z norelro", [], ["GNU_RELRO"]),
    ("-z nocombreloc", [r"\.rel\.got "], ["(RELCOUNT)", ".rel.dyn"]),
    # The emulation's other dynamic-section options.
    ("--hash-style=both", [r"\(HASH\)", r"\(GNU_HASH\)"], []),
    # DT_AUDIT and DT_DEPAUDIT, which this llvm-readelf prints by number.
    ("--audit=libaudit.so -P libdepaudit.so", [r"0x6ffffefc ", r"0x6ffffefb "], []),
    ("--enable-new-dtags -rpath /nowhere",
     [r"\(RPATH\) +Library rpath: \[/nowhere\]", r"\(RUNPATH\) +Library runpath: \[/nowhere\]"],
     []),
]

CASES += [
    dict(name=f"library with {keywords or 'no -z keywords'}",
         files=SYM_FILES, setup=SYM_SETUP, vek=Z_LIB.format(keywords), stderr="",
         checks=[
             ("llvm-readelf -d -l -S libsym.so", {"stdout_match": has, "stdout_lacks": lacks}),
             ("%vek " + Z_EXE.format("") + " && ./prog", {"stdout": "25\n"}),
         ])
    for keywords, has, lacks in Z_LIBRARY
]

Z_EXECUTABLE = [
    ("-z now", [r"\(BIND_NOW\)", r"\(FLAGS_1\) +NOW \n"], []),
    ("-z origin", [r"\(FLAGS_1\) +ORIGIN \n"], []),
    ("-z nodelete -z initfirst -z nodlopen", [], ["FLAGS_1"]),
    ("-z relro -z now", [r"GNU_RELRO", r"\(FLAGS_1\) +NOW \n"], [".got.plt"]),
    ("-z relro", [r"GNU_RELRO"], []),
    # (In a library, -Bgroup would also make the C library's references to
    # the loader errors: libraries needed by libraries are looked for only
    # in executable links.)
    ("-Bgroup", [r"\(FLAGS_1\) +GROUP \n"], []),
]

CASES += [
    dict(name=f"executable with {keywords}",
         files=SYM_FILES, setup=SYM_SETUP + ["%vek " + Z_LIB.format("")],
         vek=Z_EXE.format(keywords), stderr="",
         checks=[
             ("llvm-readelf -d -l -S prog", {"stdout_match": has, "stdout_lacks": lacks}),
             *runs("25\n"),
         ])
    for keywords, has, lacks in Z_EXECUTABLE
]

# -z muldefs: the first of two definitions wins. -z nocopyreloc: absolute
# code reads the library's variable through a text relocation instead of a
# copy.
CASES += [
    dict(name="-z muldefs keeps the first definition",
         files=dict(SYM_FILES, **{"dup.c": "int which(void) { return 7; }\n"}),
         setup=SYM_SETUP + ["clang -m32 -c -O2 dup.c", "%vek " + Z_LIB.format("")],
         vek=exe("prog", "-z muldefs main.o dup.o libsym.so -rpath ."), stderr="",
         checks=[("./prog", {"stdout": "25\n"}),
                 ("%vek " + exe("prog", "main.o dup.o libsym.so -rpath ."),
                  {"exit": 1, "stderr_has": ["multiple definition of `which'"]})]),
    dict(name="-z nocopyreloc makes no copy relocation",
         files=dict(SYM_FILES, **{"read.c": "extern int value;\n"
                                            "int main(void) { return value; }\n"}),
         setup=SYM_SETUP + ["clang -m32 -c -O2 -fno-pic -fno-pie read.c",
                            "%vek " + Z_LIB.format("")],
         vek=exe("prog", "-z nocopyreloc read.o libsym.so -rpath ."),
         checks=[("./prog", {"exit": 1}),
                 ("llvm-readelf -r -d prog", {"stdout_has": ["R_386_32", "TEXTREL"],
                                              "stdout_lacks": ["R_386_COPY"]}),
                 ("%vek " + exe("prog", "read.o libsym.so -rpath .") + " && ./prog && "
                  "llvm-readelf -r prog", {"exit": 1}),
                 ("llvm-readelf -r prog", {"stdout_has": ["R_386_COPY"]})]),
]

# A position-independent executable keeps its relocated constant pointers
# in .data.rel.ro, which the relro segment covers.
PIE_SOURCE = r"""
#include <stdio.h>
int value = 5;
int call_which(void);
int which(void) { return 2; }
const char *const words[] = {"a", "b"};
int main(int argc, char **argv) {
  (void)argv;
  printf("%d %s\n", call_which(), words[argc - 1]);
  return 0;
}
"""

CASES += [
    dict(name="position-independent executable with -z relro -z now",
         files=dict(SYM_FILES, **{"pie.c": PIE_SOURCE}),
         setup=SYM_SETUP + ["clang -m32 -c -O2 -fPIE pie.c", "%vek " + Z_LIB.format("")],
         vek=("-m elf_i386 -pie -z relro -z now --eh-frame-hdr -dynamic-linker "
              "/lib/ld-linux.so.2 -o pie %L/Scrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L pie.o "
              "libsym.so -rpath . -lc %G/crtendS.o %L/crtn.o"),
         stderr="",
         checks=[
             ("llvm-readelf -d -l pie",
              {"stdout_match": [r"\(FLAGS_1\) +NOW PIE \n",
                                r"\s+\d+\s+\.init_array \.fini_array \.data\.rel\.ro \.dynamic "
                                r"\.got \n"]}),
             ("./pie", {"stdout": "25 a\n"}),
             ("env LD_BIND_NOW=1 ./pie x", {"stdout": "25 b\n"}),
         ]),
]
