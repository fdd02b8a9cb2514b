# Link-time optimisation through LLVM's plugin: programs built with
# clang -flto and -flto=thin are linked by vek (clang passes -plugin with
# LLVM's LTO plugin and its -plugin-opt options) and run. Bitcode objects
# mix with ordinary ones, sit in archives, make shared libraries, and meet
# --wrap, --defsym, --gc-sections, -r, version scripts and --export-dynamic.

PLUGIN = "/usr/lib/llvm-14/lib/LLVMgold.so"
MODES = ["full", "thin"]

PROGRAM = {
    "main.c": r"""#include <stdio.h>
int helper(int);
int ordinary(int);
extern int counter;
int main(void) {
  printf("helper %d counter %d ordinary %d\n", helper(20), counter, ordinary(3));
  return 0;
}
""",
    "helper.c": r"""int counter = 7;
static int twice(int x) { return 2 * x; }
int helper(int x) { return twice(x) + 2; }
int from_ordinary(int x) { return x * 100; }
""",
    # An ordinary object that calls into bitcode.
    "ordinary.c": "int from_ordinary(int);\nint ordinary(int x) { return from_ordinary(x) + 1; }\n",
}
PROGRAM_OUT = "helper 42 counter 7 ordinary 301\n"

CXX = {
    "app.cc": r"""#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>
template <typename T> T total(const std::vector<T> &v) { T s{}; for (auto &x : v) s += x; return s; }
int risky(int);
std::string name_of(int);
int main() {
  std::map<std::string, int> m;
  for (int i = 0; i < 5; i++) m[name_of(i)] = i * i;
  std::vector<int> v;
  for (auto &p : m) v.push_back(p.second);
  std::cout << "total " << total(v) << " size " << m.size() << " first " << m.begin()->first << "\n";
  try { risky(3); } catch (const std::exception &e) { std::cout << "caught " << e.what() << "\n"; }
  return 0;
}
""",
    "lib.cc": r"""#include <stdexcept>
#include <string>
std::string name_of(int i) { return "k" + std::to_string(i); }
int risky(int x) {
  if (x > 2) throw std::runtime_error("too big " + std::to_string(x));
  return x;
}
""",
}
CXX_OUT = "total 30 size 5 first k0\ncaught too big 3\n"


def flto(mode):
    return "-flto" if mode == "full" else "-flto=thin"


def cc(mode, source, extra=""):
    obj = source.rsplit(".", 1)[0] + ".o"
    tool = "clang++" if source.endswith(".cc") else "clang"
    return f"{tool} -m32 -O2 {flto(mode)} {extra} -c {source} -o {obj}"


def plain(source, extra=""):
    obj = source.rsplit(".", 1)[0] + ".o"
    tool = "clang++" if source.endswith(".cc") else "clang"
    return f"{tool} -m32 -O2 {extra} -c {source} -o {obj}"


def link(mode, args, out="prog", cxx=False):
    tool = "clang++" if cxx else "clang"
    return f"{tool} -m32 {flto(mode)} --ld-path=%vek {args} -o {out}"


def runs(out, cmd="./prog"):
    return (cmd, {"exit": 0, "stdout": out})


CASES = [
    # The plugin comes with llvm-14-linker-tools (tools/install-deps); every
    # case below needs it, so its absence is a failure, not a skip.
    dict(name="llvm-plugin-installed", checks=[(f"test -f {PLUGIN}", {"exit": 0})]),
]

for mode in MODES:
    objs = "main.o helper.o ordinary.o"
    CASES += [
        dict(name=f"{mode}-c-program-dynamic", files=PROGRAM,
             setup=[cc(mode, "main.c"), cc(mode, "helper.c"), plain("ordinary.c"),
                    link(mode, objs)],
             checks=[runs(PROGRAM_OUT),
                     # The code is the plugin's: the static helper was inlined away.
                     ("llvm-nm prog", {"stdout_lacks": ["twice", "U helper", "U counter"]}),
                     ("llvm-readelf -h prog", {"stdout_has": ["Intel 80386"]})]),
        dict(name=f"{mode}-c-program-static", files=PROGRAM,
             setup=[cc(mode, "main.c"), cc(mode, "helper.c"), plain("ordinary.c"),
                    link(mode, "-static " + objs)],
             checks=[runs(PROGRAM_OUT),
                     ("llvm-readelf -l prog", {"stdout_lacks": ["INTERP"]})]),
        dict(name=f"{mode}-cxx-exceptions-templates-containers", files=CXX,
             setup=[cc(mode, "app.cc"), cc(mode, "lib.cc"), link(mode, "app.o lib.o", cxx=True),
                    link(mode, "-static app.o lib.o", out="prog-static", cxx=True)],
             checks=[runs(CXX_OUT), runs(CXX_OUT, "./prog-static")]),
        # Only the member that defines what is wanted is pulled; the other
        # would clash with main.o.
        dict(name=f"{mode}-bitcode-archive-members-on-demand",
             files={**PROGRAM, "clash.c": "int main(void) { return 9; }\nint unused_marker;\n"},
             setup=[cc(mode, "main.c"), cc(mode, "helper.c"), cc(mode, "clash.c"),
                    plain("ordinary.c"), "llvm-ar rcs libh.a clash.o helper.o",
                    link(mode, "main.o ordinary.o -L. -lh")],
             checks=[runs(PROGRAM_OUT), ("llvm-nm prog", {"stdout_lacks": ["unused_marker"]})]),
        dict(name=f"{mode}-shared-library-from-bitcode-with-version-script",
             files={"lib.c": "int lib_hidden(void) { return 3; }\n"
                             "int lib_value(void) { return 11; }\n"
                             "int lib_twice(int x) { return 2 * x + lib_hidden(); }\n",
                    "lib.map": "V1 { global: lib_value; lib_twice; local: *; };\n",
                    "use.c": "#include <stdio.h>\nint lib_value(void); int lib_twice(int);\n"
                             "int main(void) { printf(\"%d %d\\n\", lib_value(), lib_twice(4));"
                             " return 0; }\n"},
             setup=[cc(mode, "lib.c", "-fPIC"), cc(mode, "use.c"),
                    link(mode, "-shared -Wl,--version-script=lib.map -Wl,-plugin-opt=save-temps "
                               "lib.o", out="libl.so"),
                    link(mode, "use.o -L. -ll -Wl,-rpath,.")],
             checks=[runs("11 11\n"),
                     ("llvm-readelf --dyn-syms libl.so",
                      {"stdout_has": ["lib_value@@V1", "lib_twice@@V1"],
                       "stdout_lacks": ["lib_hidden"]}),
                     # The plugin may make local what the version script
                     # hides, and must keep what it exports.
                     ("cat libl.so.resolution.txt",
                      {"stdout_has": ["-r=lib.o,lib_hidden,p\n", "-r=lib.o,lib_value,px\n"]})]),
        # A definition no file mentions is kept for the dynamic symbols only
        # with --export-dynamic.
        dict(name=f"{mode}-export-dynamic-keeps-bitcode-symbol",
             files={"ed.c": "#include <dlfcn.h>\n#include <stdio.h>\n"
                            "int exported_hook(int x) { return x + 100; }\n"
                            "int main(void) {\n"
                            "  int (*f)(int) = (int (*)(int))dlsym(RTLD_DEFAULT, \"exported_hook\");\n"
                            "  printf(\"hook %d\\n\", f ? f(1) : -1);\n  return 0;\n}\n"},
             setup=[cc(mode, "ed.c"), link(mode, "ed.o -Wl,--export-dynamic -ldl"),
                    link(mode, "ed.o -ldl", out="prog-plain")],
             checks=[runs("hook 101\n"), runs("hook -1\n", "./prog-plain")]),
    ]

# A C++ shared library from bitcode: its virtual tables, type information
# and template code stay visible to the program, and exceptions cross.
CXX_SHARED = {
    "shape.cc": r"""#include <stdexcept>
#include <string>
#include <vector>
struct Shape { virtual ~Shape() {} virtual int area() const = 0; };
struct Square : Shape { int s; Square(int s) : s(s) {} int area() const override { return s * s; } };
Shape *make(int s) {
  if (s < 0) throw std::invalid_argument("negative " + std::to_string(s));
  return new Square(s);
}
std::vector<int> squares(int n) { std::vector<int> v; for (int i = 0; i < n; i++) v.push_back(i * i); return v; }
""",
    "user.cc": r"""#include <iostream>
#include <stdexcept>
#include <vector>
struct Shape { virtual ~Shape() {} virtual int area() const = 0; };
Shape *make(int);
std::vector<int> squares(int);
int main() {
  Shape *s = make(3);
  std::cout << s->area() << " " << squares(4)[3] << "\n";
  delete s;
  try { make(-1); } catch (const std::invalid_argument &e) { std::cout << "caught " << e.what() << "\n"; }
}
""",
}
for mode in MODES:
    CASES.append(
        dict(name=f"{mode}-cxx-shared-library-from-bitcode", files=CXX_SHARED,
             setup=[cc(mode, "shape.cc", "-fPIC"), cc(mode, "user.cc"),
                    link(mode, "-shared shape.o", out="libshape.so", cxx=True),
                    link(mode, "user.o -L. -lshape -Wl,-rpath,.", cxx=True)],
             checks=[runs("9 9\ncaught negative -1\n")]))

MIX = {
    "w1.c": r"""#include <stdio.h>
int compute(int);
__attribute__((weak)) int pick(void) { return 1; }
int shared_common;
int main(void) {
  shared_common += 3;
  printf("compute %d pick %d common %d\n", compute(4), pick(), shared_common);
  return 0;
}
""",
    "w2.c": "int compute(int x) { return x * 10; }\nint shared_common;\n",
    "strong.c": "int pick(void) { return 2; }\n",
    "wrap.c": "int __real_compute(int);\nint __wrap_compute(int x) { return __real_compute(x) + 1; }\n",
    "alias.c": "#include <stdio.h>\nint alias_fn(int);\n"
               "int main(void) { printf(\"alias %d\\n\", alias_fn(2)); return 0; }\n",
    "dup.c": "int compute(int x) { return x; }\n",
}

for mode in MODES:
    CASES += [
        # A weak bitcode definition gives way to an ordinary one; commons
        # from two bitcode objects become one.
        dict(name=f"{mode}-bitcode-definition-preempted-by-ordinary", files=MIX,
             setup=[cc(mode, "w1.c", "-fcommon"), cc(mode, "w2.c", "-fcommon"), plain("strong.c"),
                    link(mode, "w1.o w2.o strong.o")],
             checks=[runs("compute 40 pick 2 common 3\n")]),
        # The wrapped function is an ordinary one; the bitcode caller and the
        # bitcode wrapper are joined through __wrap_ and __real_.
        dict(name=f"{mode}-wrap-bitcode-caller", files=MIX,
             setup=[cc(mode, "w1.c", "-fcommon"), plain("w2.c", "-fcommon"), cc(mode, "wrap.c"),
                    link(mode, "w1.o w2.o wrap.o -Wl,--wrap=compute")],
             checks=[runs("compute 41 pick 1 common 3\n")]),
        # The wrapped function is bitcode, called from an ordinary object.
        dict(name=f"{mode}-wrap-bitcode-function", files=MIX,
             setup=[plain("w1.c", "-fcommon"), cc(mode, "w2.c", "-fcommon"), cc(mode, "wrap.c"),
                    link(mode, "w1.o w2.o wrap.o -Wl,--wrap=compute")],
             checks=[runs("compute 41 pick 1 common 3\n")]),
        dict(name=f"{mode}-defsym-names-bitcode-symbol", files=MIX,
             setup=[cc(mode, "alias.c"), cc(mode, "w2.c"),
                    link(mode, "alias.o w2.o -Wl,--defsym=alias_fn=compute")],
             checks=[runs("alias 20\n")]),
        dict(name=f"{mode}-gc-sections", files=MIX,
             setup=[cc(mode, "w1.c", "-fcommon -ffunction-sections -fdata-sections"),
                    cc(mode, "w2.c", "-fcommon -ffunction-sections"),
                    link(mode, "w1.o w2.o -Wl,--gc-sections")],
             checks=[runs("compute 40 pick 1 common 3\n")]),
        # -r hands the plugin a relocatable output: nothing may be made local,
        # and the common stays common.
        dict(name=f"{mode}-relocatable-link-of-bitcode", files=MIX,
             setup=[cc(mode, "w1.c", "-fcommon"), cc(mode, "w2.c", "-fcommon"),
                    link(mode, "-r -nostdlib w1.o w2.o", out="both.o"),
                    "clang -m32 --ld-path=%vek both.o -o prog"],
             checks=[runs("compute 40 pick 1 common 3\n"),
                     ("llvm-nm both.o", {"stdout_match": [r"T compute\n", r"T main\n",
                                                          r"C shared_common\n", r"W pick\n"]})]),
        dict(name=f"{mode}-duplicate-bitcode-and-ordinary-definitions", files=MIX,
             setup=[cc(mode, "w1.c", "-fcommon"), cc(mode, "w2.c", "-fcommon"), plain("dup.c")],
             checks=[(link(mode, "w1.o w2.o dup.o"),
                      {"exit": 1, "stderr_has": ["dup.o", "multiple definition of `compute'",
                                                 "w2.o", "first defined here"]}),
                     ("test ! -e prog", {"exit": 0})]),
    ]

# Code generation calls helpers that no bitcode symbol table mentions
# (64-bit division is __udivdi3 from libgcc.a on i386): the archives are
# searched again once the plugin's objects are in.
DIV = {"div.c": r"""#include <stdio.h>
#include <stdlib.h>
unsigned long long divide(unsigned long long a, unsigned long long b) { return a / b; }
int main(int argc, char **argv) {
  unsigned long long a = strtoull(argc > 1 ? argv[1] : "100000000000", 0, 10);
  printf("%llu\n", divide(a, 7));
  return 0;
}
"""}
for mode in MODES:
    CASES += [
        dict(name=f"{mode}-helpers-introduced-by-code-generation", files=DIV,
             setup=[cc(mode, "div.c"), link(mode, "div.o"),
                    link(mode, "-static div.o", out="prog-static")],
             checks=[runs("14285714285\n"), runs("14285714285\n", "./prog-static"),
                     ("llvm-nm prog", {"stdout_has": ["__udivdi3"]})]),
    ]

OPT = {"helper.c": PROGRAM["helper.c"], "main.c": PROGRAM["main.c"],
       "ordinary.c": PROGRAM["ordinary.c"]}
OPT_SETUP = lambda mode: [cc(mode, "main.c", "-Xclang -disable-llvm-optzns"),
                          cc(mode, "helper.c", "-Xclang -disable-llvm-optzns"),
                          plain("ordinary.c")]
for mode in MODES:
    objs = "main.o helper.o ordinary.o"
    CASES += [
        # The optimisation level reaches the plugin: at O0 the static
        # helper survives, at O3 it is inlined.
        dict(name=f"{mode}-plugin-opt-optimisation-level", files=OPT,
             setup=OPT_SETUP(mode) + [link(mode, objs + " -Wl,-plugin-opt=O0", out="p0"),
                                      link(mode, objs + " -Wl,-plugin-opt=O3", out="p3")],
             checks=[runs(PROGRAM_OUT, "./p0"), runs(PROGRAM_OUT, "./p3"),
                     ("llvm-nm p0", {"stdout_has": ["twice"]}),
                     ("llvm-nm p3", {"stdout_lacks": ["twice"]})]),
        dict(name=f"{mode}-plugin-opt-save-temps-and-jobs", files=OPT,
             setup=OPT_SETUP(mode) + [
                 link(mode, objs + " -Wl,-plugin-opt=save-temps -Wl,-plugin-opt=jobs=2")],
             checks=[runs(PROGRAM_OUT),
                     # The resolutions vek gave: main is kept for the start
                     # files, helper is the plugin's own business.
                     ("cat prog.resolution.txt",
                      {"stdout_has": ["-r=main.o,main,px", "-r=helper.o,helper,p"]}),
                     ("ls", {"stdout_match": [r"prog\..*\.bc"]})]),
        dict(name=f"{mode}-plugin-opt-unknown-reported-by-plugin", files=OPT,
             setup=OPT_SETUP(mode),
             checks=[(link(mode, objs + " -Wl,-plugin-opt=no-such-option"),
                      {"exit": 1, "stderr_has": ["no-such-option"]})]),
    ]

# A -plugin name without '/' is a file in the current directory, not a
# library along the loader's search path.
CASES += [
    dict(name="plugin-name-without-slash-is-in-current-directory", files=PROGRAM,
         setup=[cc("full", "main.c"), cc("full", "helper.c"), plain("ordinary.c"),
                f"cp {PLUGIN} LLVMgold.so"],
         vek="-m elf_i386 --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
             "%L/crt1.o %L/crti.o %G/crtbegin.o -L%G -L%L -plugin LLVMgold.so "
             "-plugin-opt=mcpu=i686 main.o helper.o ordinary.o -lgcc --as-needed -lgcc_s "
             "--no-as-needed -lc -lgcc %G/crtend.o %L/crtn.o",
         checks=[runs(PROGRAM_OUT)]),
    dict(name="plugin-name-without-slash-not-searched", vek="-plugin libc.so.6 a.o", exit=1,
         stderr_match=[r"vek: \./libc\.so\.6: cannot open shared object file",
                       r"bad -plugin option\n$"]),
]
