# Start-up and shutdown of the driver: version report, the empty command
# line, emulation choice, sysroot, response files and the output/input check.
import os

_GOLDEN = os.path.join(os.path.dirname(__file__), "..", "golden")
with open(os.path.join(_GOLDEN, "help.txt")) as _f:
    HELP = _f.read()

# An object to link where the point is that the link goes through.
START = {"a.s": ".globl _start\n_start: ret\n.data\n.long 1\n"}
START_SETUP = ["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"]
# The output is an i386 executable.
IS_I386_EXEC = ("llvm-readelf -h out", dict(stdout_match=[r"Type: +EXEC ", r"Machine: +Intel 80386"]))


def links(name, args, **extra):
    """A case whose options must leave an ordinary link of a.o to `out`
    working, without a word on standard error."""
    case = dict(name=name, files=START, setup=START_SETUP, vek=args + " -o out a.o", exit=0,
                stderr="", exists=["out"], checks=[IS_I386_EXEC])
    case.update(extra)
    return case


# Runs vek with argv[0] "vek" so that the program name in its output is fixed.
AS_VEK = "bash -c 'exec -a vek %vek \"$@\"' vek "

CASES = [
    dict(name="version", vek="--version", exit=0, stdout_match=[r"^KIV vek \S+"]),
    dict(name="version-short-continues", vek="-v", exit=0, stdout_match=[r"^KIV vek \S+ \(compatible with GNU linkers\)\n$"]),
    dict(name="version-V-lists-emulations", vek="-V", exit=0,
         stdout_match=[r"^KIV vek \S+ \(compatible with GNU linkers\)\n  Supported emulations:\n   elf_i386\n$"]),
    dict(name="no-input-files", vek="", exit=1, stderr_match=[r"^\S*vek: no input files\n$"]),
    dict(name="no-input-files-program-name", vek="--version",
         checks=[(AS_VEK, dict(exit=1, stdout="", stderr_has=["vek: no input files\n"]))]),
    dict(name="help-matches-option-table", vek="--version",
         checks=[(AS_VEK + "--help", dict(exit=0, stdout=HELP))]),
    dict(name="target-help", vek="--target-help", exit=0,
         stdout_match=[r"^  --build-id\[=STYLE\]          Generate build ID note\n",
                       r"  -z KEYWORD                  Ignored for Solaris compatibility\n$"]),
    # Emulation choice.
    dict(name="emulation-unknown", vek="-m bogus", exit=1,
         stderr_match=[r"vek: unrecognised emulation mode: bogus\nSupported emulations: elf_i386\n$"]),
    dict(name="emulation-prefix-kvek", vek="-m kvekelf_i386", exit=1,
         stderr_match=[r"^\S*vek: no input files\n$"]),
    dict(name="emulation-missing-argument", vek="-m", exit=1,
         stderr_match=[r"^\S*vek: missing argument to -m\n$"]),
    links("emulation-words-skipped", "-m486 -mips32 -m elf_i386 -melf_i386"),
    links("emulation-last-wins", "-m bogus -melf_i386"),
    dict(name="emulation-from-environment", vek="-v", env={"VEKEMULATION": "nosuch"}, exit=1,
         stderr_has=["unrecognised emulation mode: nosuch\n"]),
    # Sysroot: only the first --sysroot= counts, an empty one is accepted.
    links("sysroot-empty-accepted", "--sysroot="),
    dict(name="sysroot-accepted", vek="--sysroot=/x", exit=1,
         stderr_match=[r"^\S*vek: no input files\n$"]),
    links("sysroot-only-first", "--sysroot= --sysroot=/x"),
    # Response files are expanded before anything else looks at the words.
    dict(name="response-file", files={"args": "--version\n"}, vek="@args", exit=0,
         stdout_match=[r"^KIV vek "]),
    dict(name="response-file-emulation", files={"args": "-m 'bo gus'"}, vek="@args", exit=1,
         stderr_has=["unrecognised emulation mode: bo gus\n"]),
    dict(name="response-file-nested", files={"a": "@b", "b": "-v"}, vek="@a", exit=0,
         stdout_match=[r"^KIV vek "]),
    dict(name="response-file-missing-stays", vek="@nosuch", exit=1,
         stderr_match=[r"^\S*vek: cannot find @nosuch: No such file or directory\n$"]),
    # Output kind consistency.
    dict(name="relocatable-and-shared", vek="-r --shared", exit=1,
         stderr_match=[r"^\S*vek: -r and -shared may not be used together\n$"]),
    dict(name="shared-and-relocatable", vek="-shared -Ur", exit=1,
         stderr_has=["-r and -shared may not be used together\n"]),
    dict(name="filter-needs-shared", vek="-F libf.so", exit=1,
         stderr_match=[r"^\S*vek: -F may not be used without -shared\n$"]),
    dict(name="auxiliary-needs-shared", vek="-f libf.so", exit=1,
         stderr_match=[r"^\S*vek: -f may not be used without -shared\n$"]),
    dict(name="filter-with-shared", files=START, setup=START_SETUP,
         vek="-F libf.so -f libg.so -shared -o libx.so a.o", exit=0, stderr="",
         checks=[("llvm-readelf -d libx.so",
                  dict(stdout_match=[r"\(FILTER\) +Filter library: \[libf\.so\]",
                                     r"\(AUXILIARY\) +Auxiliary library: \[libg\.so\]"]))]),
    # The output is never one of the inputs: the input survives.
    dict(name="output-is-input", files={"a.o": "x", "b.o": "y"}, vek="-r -o a.o a.o b.o", exit=1,
         stderr_match=[r"vek: output file a.o is also the input file a.o\n$"], exists=["a.o"],
         checks=[("cat a.o", dict(stdout="x"))]),
    dict(name="output-is-input-hard-link", files={"a.o": "x"}, setup=["ln a.o same.o"],
         vek="-o same.o a.o", exit=1, stderr_has=["output file same.o is also the input file a.o"],
         exists=["a.o", "same.o"]),
    dict(name="output-is-script", files={"s.ld": "INPUT(x.o)\n"}, vek="-o s.ld -T s.ld", exit=1,
         stderr_has=["output file s.ld is also the input file s.ld"], exists=["s.ld"]),
    dict(name="map-file-is-input", files={"a.o": "x"}, vek="-Map a.o a.o", exit=1,
         stderr_has=["map file a.o is also the input file a.o"],
         checks=[("cat a.o", dict(stdout="x"))]),
    dict(name="output-named-by-script-is-input", files={"a.o": "x", "s.ld": "OUTPUT(a.o)\n"},
         vek="-T s.ld a.o", exit=1, stderr_has=["output file a.o is also the input file a.o"],
         checks=[("cat a.o", dict(stdout="x"))]),
    dict(name="exe-copy-is-input", files={"prog.exe": "x"},
         vek="--force-exe-suffix -o prog prog.exe", exit=1,
         stderr_has=["output file prog.exe is also the input file prog.exe"],
         checks=[("cat prog.exe", dict(stdout="x"))]),
    # No copy is made for a name that already ends in .exe (in any case), so
    # the input is read (and found to be no object).
    dict(name="exe-copy-skipped-for-exe-name", files={"prog.EXE.exe": "x"},
         vek="--force-exe-suffix -o prog.EXE prog.EXE.exe", exit=1,
         stderr_has=["prog.EXE.exe: file format not recognized; treating as linker script\n"],
         stderr_lacks=["is also the input file"]),
    dict(name="omagic-names-output", files={"magic": "x"}, vek="-omagic magic", exit=1,
         stderr_has=["output file magic is also the input file magic"], exists=["magic"]),
    # --omagic takes no argument: magic is an input (and no object).
    dict(name="omagic-two-dashes-is-N", files={"magic": "x"}, vek="--omagic magic", exit=1,
         stderr_has=["magic: file format not recognized; treating as linker script\n"],
         stderr_lacks=["is also the input file", "no input files"], exists=["magic"]),
    # The map file is opened before the link starts.
    dict(name="map-file-unwritable", vek="-Map /nonexistent/dir/m.map a.o", exit=1,
         stderr_match=[r"vek: cannot open map file /nonexistent/dir/m.map: .+\n$"]),
    dict(name="plugin-cannot-load", vek="-plugin /nonexistent/p.so a.o", exit=1,
         stderr_match=[r"vek: /nonexistent/p.so: cannot open shared object file: "
                       r"No such file or directory\n.*vek: bad -plugin option\n$"]),
    # Scripts named on the command line are read where they stand.
    # (A script lays the output out, and replaces the built-in one, only
    # when it has SECTIONS.)
    dict(name="verbose-lists-script-verbatim",
         files={"s.ld": "/* 100% sure %s */\nINPUT(a.o)\nSECTIONS { .text : { *(.text) } }\n"},
         vek="--verbose -T s.ld", exit=1,
         stdout_has=["using external linker script:\n=================================================="
                     "\n/* 100% sure %s */\nINPUT(a.o)\nSECTIONS { .text : { *(.text) } }\n\n"
                     "=================================================="
                     "\n"],
         stderr_lacks=["no input files"]),
    dict(name="insert-script-keeps-default-script",
         files={"ins.ld": "SECTIONS { .foo : { *(.foo) } } INSERT AFTER .text;\n"},
         vek="--verbose -T ins.ld a.o", exit=1,
         stdout_has=["using internal linker script:\n"], stdout_lacks=["external"]),
    dict(name="script-missing", vek="-T nosuch.ld", exit=1,
         stderr_match=[r"vek: cannot open linker script file nosuch.ld: No such file or directory\n$"]),
    dict(name="script-syntax-error", files={"bad.ld": "SECTIONS {\n"}, vek="-T bad.ld", exit=1,
         stderr_has=["bad.ld:2: syntax error"]),
    dict(name="defsym-syntax-error", vek="--defsym foo=( a.o", exit=1,
         stderr_has=["--defsym foo=(: syntax error"]),
    dict(name="defsym-and-version-script", files={"v.map": "{ global: foo; local: *; };\n"},
         vek="--defsym foo=0x10 --version-script v.map -v", exit=0, stderr=""),
    # Options that report while the command line is read.
    dict(name="trace-prints-mode", vek="-t a.o", exit=1, stdout_match=[r"^\S*vek: mode elf_i386\n$"]),
    dict(name="retain-symbols-file-missing", vek="--retain-symbols-file nosuch a.o", exit=1,
         stderr_match=[r"^\S*vek: nosuch: No such file or directory\n"]),
    dict(name="retain-symbols-file-overrides-strip", files={"keep": "main\n"},
         vek="-s --retain-symbols-file=keep --retain-symbols-file keep a.o", exit=1,
         stderr_match=[r"^\S*vek: `-retain-symbols-file' overrides `-s' and `-S'\n"
                       r"\S*vek: error: duplicate retain-symbols-file\n"]),
    # The C library alone is a link: a.out is written, needing libc.so.6.
    dict(name="library-counts-as-input", vek="-lc", exit=0, stderr_lacks=["no input files"],
         exists=["a.out"],
         checks=[("llvm-readelf -h -d a.out",
                  dict(stdout_match=[r"Type: +EXEC ", r"\(NEEDED\) +Shared library: \[libc\.so\.6\]"]))]),
]
