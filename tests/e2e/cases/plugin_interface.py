# The plugin interface, through the project's own test plugin
# (tests/plugin/test_plugin.cc): it claims "TESTIR" text files, prints what
# it is told (claims, resolutions, cleanup) as information messages, and adds
# the real objects the files name. This covers what LLVM's plugin does not:
# claimed archive members, every resolution, message levels, added libraries
# and search directories, the entry-function names, and failures at each
# step.

ONLOAD = "%tools/test_plugin_onload.so"
UNDERSCORE = "%tools/test_plugin_underscore.so"
UNLOADABLE = "%tools/test_plugin_unloadable.so"

FILES = {
    "ir1.ir": "TESTIR\ndef foo\ndef lonely\nweakdef pick\nweakdef twin\nundef bar\n"
              "undef ordinary_fn\nundef puts\nweakundef nothing\ndef exported\ncommon buf 64\n"
              "object real.o\n",
    "ir2.ir": "TESTIR\nweakdef twin\ndef bar\n",
    "main.c": "#include <stdio.h>\nint foo(void); int pick(void);\n"
              "int ordinary_fn(void) { return 5; }\n"
              "int main(void) { printf(\"foo %d pick %d\\n\", foo(), pick()); return 0; }\n",
    "strong.c": "int pick(void) { return 2; }\n",
    "real.c": "#include <stdio.h>\nint ordinary_fn(void);\nint bar(void) { return 30; }\n"
              "__attribute__((weak)) int twin(void) { return 4; }\n"
              "int exported(void) { return 9; }\nchar buf[64];\n"
              "int foo(void) { puts(\"real foo\"); return bar() + ordinary_fn() + twin(); }\n",
    "dyn.list": "{ exported; };\n",
}
SETUP = ["clang -m32 -c main.c strong.c real.c"]
RUN = ("./prog", {"exit": 0, "stdout": "real foo\nfoo 39 pick 2\n"})


def link(args, plugin=ONLOAD, out="prog"):
    return f"clang -m32 --ld-path=%vek -Wl,-plugin,{plugin} {args} -o {out}"


def vek_link(args, plugin=ONLOAD):
    """A vek command line of a dynamic executable with the plugin."""
    return (f"-m elf_i386 -pie --eh-frame-hdr -dynamic-linker /lib/ld-linux.so.2 -o prog "
            f"%L/Scrt1.o %L/crti.o %G/crtbeginS.o -L%G -L%L -plugin {plugin} {args} -lgcc "
            "--as-needed -lgcc_s --no-as-needed -lc -lgcc %G/crtendS.o %L/crtn.o")


RESOLUTIONS = ["resolution ir1.ir foo=2\n",         # prevailing, a regular file refers to it
               "resolution ir1.ir lonely=3\n",      # prevailing, only placeholders
               "resolution ir1.ir pick=4\n",        # a regular definition wins
               "resolution ir2.ir twin=5\n",        # another placeholder's wins
               "resolution ir1.ir bar=6\n",         # resolved to another placeholder
               "resolution ir1.ir ordinary_fn=7\n", # resolved to a regular object
               "resolution ir1.ir puts=8\n",        # resolved to a shared object
               "resolution ir1.ir nothing=1\n",     # still undefined
               "resolution ir1.ir buf=3\n"]

CASES = [
    dict(name=f"every-resolution-query-{q}", files=FILES, setup=SETUP,
         vek=vek_link(f"-plugin-opt=query={q} --dynamic-list=dyn.list main.o strong.o ir1.ir "
                      "ir2.ir"),
         # The exported definition is 9 where the form of the query allows it.
         stdout_has=RESOLUTIONS + [f"resolution ir1.ir exported={9 if q > 1 else 2}\n",
                                   "loaded output-kind 2 options 1\n",
                                   "claim ir1.ir offset 0 size 150 view-matches\n",
                                   "fetched ir1.ir released\n"],
         checks=[RUN, ("llvm-readelf --dyn-syms prog", {"stdout_has": [" exported"]}),
                 # What no real object defined again is gone, not left behind.
                 ("llvm-nm prog", {"stdout_lacks": ["lonely"]})])
    for q in (1, 2, 3)
] + [
    # Members of an archive are claimed with the archive's path, the
    # member's offset and its size.
    dict(name="claimed-archive-members", files=FILES,
         setup=SETUP + ["llvm-ar rc libir.a ir1.ir ir2.ir"],
         vek=vek_link("main.o strong.o --whole-archive libir.a --no-whole-archive"),
         stdout_match=[r"claim libir\.a offset [1-9][0-9]* size 150 view-matches\n",
                       r"claim libir\.a offset [1-9][0-9]* size 28 view-matches\n",
                       r"resolution libir\.a foo=2\n"],
         checks=[RUN]),
    # The later forms of the query tell a file without symbols apart.
    dict(name="query-of-a-file-without-symbols", files={**FILES, "empty.ir": "TESTIR\n"},
         setup=SETUP,
         checks=[(link(f"-Wl,-plugin-opt=query={q} main.o strong.o ir1.ir ir2.ir empty.ir"),
                  {"exit": 0, "stdout_has" if q > 1 else "stdout_lacks":
                   ["query empty.ir status 1\n"]}) for q in (1, 2, 3)] + [RUN]),
    dict(name="output-kinds", files=FILES, setup=SETUP,
         checks=[(link("-shared ir2.ir", out="lib.so"),
                  {"exit": 0, "stdout_has": ["loaded output-kind 2"]}),
                 (link("-no-pie main.o strong.o ir1.ir ir2.ir"),
                  {"exit": 0, "stdout_has": ["loaded output-kind 1"]}),
                 (link("-r -nostdlib ir2.ir", out="r.o"),
                  {"exit": 0, "stdout_has": ["loaded output-kind 0"]})]),
    # append_library_dir and append_input_library: the added object needs a
    # library that only the plugin names.
    dict(name="plugin-adds-library-and-directory",
         files={"ir.ir": "TESTIR\ndef foo\nobject real.o\nlibdir sub\nlibrary extra\n",
                "main.c": "#include <stdio.h>\nint foo(void);\n"
                          "int main(void) { printf(\"foo %d\\n\", foo()); return 0; }\n",
                "real.c": "int extra_fn(void);\nint foo(void) { return extra_fn() + 1; }\n",
                "extra.c": "int extra_fn(void) { return 41; }\n"},
         setup=["clang -m32 -c main.c real.c extra.c", "mkdir sub",
                "llvm-ar rcs sub/libextra.a extra.o"],
         vek=vek_link("main.o ir.ir"),
         checks=[("./prog", {"exit": 0, "stdout": "foo 42\n"})]),
    # Level 1 is a warning on standard output; level 2 fails the link but
    # lets it go on (the undefined reference after it is still reported);
    # level 3 stops it there.
    dict(name="message-level-1-warning", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=msg=1:careful-now main.o strong.o ir1.ir ir2.ir"),
         stdout_has=["careful-now\n"], stderr_lacks=["careful-now"], checks=[RUN]),
    dict(name="message-level-1-with-fatal-warnings", files=FILES, setup=SETUP,
         vek=vek_link("--fatal-warnings -plugin-opt=msg=1:careful-now main.o strong.o ir1.ir "
                      "ir2.ir"),
         exit=1, stdout_has=["careful-now\n"], absent=["prog"]),
    dict(name="message-level-2-fails-the-link-later",
         files={**FILES, "late.c": "int missing_fn(void);\nint late(void) { return missing_fn(); }\n"},
         setup=SETUP + ["clang -m32 -c late.c"],
         vek=vek_link("-plugin-opt=msg=2:bad-thing main.o strong.o late.o ir1.ir ir2.ir"),
         exit=1, stderr_has=["bad-thing\n", "undefined reference to `missing_fn'"],
         absent=["prog"]),
    dict(name="message-level-3-stops-the-link",
         files={**FILES, "late.c": "int missing_fn(void);\nint late(void) { return missing_fn(); }\n"},
         setup=SETUP + ["clang -m32 -c late.c"],
         vek=vek_link("-plugin-opt=msg=3:fatal-thing main.o strong.o late.o ir1.ir ir2.ir"),
         exit=1, stderr_has=["fatal-thing\n"], stderr_lacks=["missing_fn"], absent=["prog"]),
    dict(name="message-level-0-information", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=msg=0:just-so main.o strong.o ir1.ir ir2.ir"),
         stdout_has=["just-so\n"], checks=[RUN]),
    # Cleanup runs once, at the end, also when the plugin asks for nothing
    # else; a failing cleanup is reported and ignored.
    dict(name="cleanup-runs-once", files=FILES, setup=SETUP,
         checks=[(link("main.o strong.o ir1.ir ir2.ir") + " > out.txt && grep -c cleanup out.txt",
                  {"exit": 0, "stdout": "1\n"}), RUN]),
    dict(name="failing-cleanup-is-ignored", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=fail-cleanup main.o strong.o ir1.ir ir2.ir"),
         stderr_match=[r"test_plugin_onload\.so: error in plugin cleanup \(ignored\)\n"],
         checks=[RUN]),
    dict(name="cleanup-runs-when-the-link-stops", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=msg=3:stop main.o strong.o ir1.ir ir2.ir"),
         exit=1, stdout_has=["cleanup\n"]),
    dict(name="underscore-onload-entry", files=FILES, setup=SETUP,
         vek=vek_link("main.o strong.o ir1.ir ir2.ir", plugin=UNDERSCORE),
         stdout_has=["loaded output-kind 2 options 0\n"], checks=[RUN]),
    dict(name="plugin-that-cannot-load", files=FILES, setup=SETUP,
         vek=vek_link("main.o", plugin=UNLOADABLE), exit=1,
         stderr_match=[r"test_plugin_unloadable\.so: undefined symbol: "
                       r"vek_test_plugin_missing_function\n",
                       r"vek: bad -plugin option\n$"], absent=["prog"]),
    dict(name="onload-fails", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=fail-onload main.o"), exit=1,
         stderr_match=[r"vek: .*test_plugin_onload\.so: error loading plugin\n$"]),
    dict(name="plugin-opt-before-any-plugin", vek=f"-plugin-opt=x -plugin {ONLOAD} main.o",
         exit=1, stderr_match=[r"vek: bad -plugin-opt option\n$"]),
    # Options after the second -plugin belong to the second plugin only.
    dict(name="options-follow-their-plugin", files=FILES, setup=SETUP,
         vek=vek_link(f"-plugin-opt=a -plugin {UNDERSCORE} -plugin-opt=b -plugin-opt=c "
                      "main.o strong.o ir1.ir ir2.ir"),
         stdout_has=["loaded output-kind 2 options 1\n", "loaded output-kind 2 options 2\n"],
         checks=[RUN]),
    dict(name="claim-hook-fails", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=fail-claim main.o ir1.ir"), exit=1,
         stderr_match=[r"test_plugin_onload\.so: plugin reported error claiming file\n"]),
    dict(name="all-symbols-read-hook-fails", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=fail-symbols-read main.o strong.o ir1.ir ir2.ir"), exit=1,
         stderr_match=[r"test_plugin_onload\.so: plugin reported error after all symbols "
                       r"read\n"], absent=["prog"]),
    # A claim without symbols is a file that defines nothing (LLVM's plugin
    # gives no symbol table for the bitcode of an empty source): the link
    # goes on without it.
    dict(name="claim-without-symbols-adds-nothing", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=no-symbols main.o strong.o real.o ir1.ir"),
         stdout_has=["claim ir1.ir offset 0 size 150 view-matches\n", "cleanup\n"],
         checks=[RUN]),
    # A nameless symbol is an error that names the plugin and the file.
    dict(name="symbol-without-a-name", files=FILES, setup=SETUP,
         vek=vek_link("-plugin-opt=null-name main.o ir1.ir"), exit=1,
         stderr_match=[r"test_plugin_onload\.so: symbol without a name given for ir1\.ir\n",
                       r"plugin reported error claiming file\n"]),
]
