# Every option error gives its message and stops the program (status 1),
# except --hash-size, which fails the link and goes on.
PROG = r"^\S*vek: "
USAGE = "use the --help option for usage information\n"


def fatal(name, args, message, **extra):
    case = dict(name=name, vek=args, exit=1, stderr_match=[PROG + message + "$"])
    case.update(extra)
    return case


def unrecognized(name, args, word):
    return dict(name=name, vek=args, exit=1,
                stderr_match=[PROG + "unrecognized option '" + word + "'\n\\S*vek: " + USAGE + "$"])


CASES = [
    unrecognized("unknown-long", "--bogus", "--bogus"),
    unrecognized("unknown-single-dash", "-Qz", "-Qz"),
    unrecognized("unknown-letter-in-cluster", "a.o -tQ", "-tQ"),
    unrecognized("missing-argument-short", "a.o -o", "-o"),
    unrecognized("missing-argument-long", "a.o --output", "--output"),
    unrecognized("missing-argument-one-dash-long", "a.o -soname", "-soname"),
    fatal("z-max-page-size-not-power", "-z max-page-size=0x3000",
          r"invalid maxium page size `0x3000'\n"),
    fatal("z-max-page-size-trailing", "-z max-page-size=4k", r"invalid maxium page size `4k'\n"),
    fatal("z-common-page-size", "-z common-page-size=3", r"invalid common page size `3'\n"),
    # An unknown keyword is ignored without a word; the known ones around it
    # take effect (bind now, segments aligned to 8 KB pages).
    dict(name="z-unknown-ignored",
         files={"a.s": ".globl f\nf: ret\n.data\n.long 1\n"},
         setup=["llvm-mc -triple=i386 -filetype=obj a.s -o a.o"],
         vek="-shared -z foo -z now -z max-page-size=0x2000 -o lib.so a.o", exit=0, stderr="",
         checks=[("llvm-readelf -d lib.so", dict(stdout_match=[r"\(BIND_NOW\)", r"\(FLAGS_1\) +NOW"])),
                 ("llvm-readelf -l lib.so",
                  dict(stdout_match=[r"^  LOAD .* RW +0x2000$"]))]),
    fatal("hash-style-bogus", "--hash-style=bogus", r"invalid hash style `bogus'\n"),
    fatal("group-end-before-start", "-)", r"group ended before it began \(--help for usage\)\n"),
    fatal("group-end-twice", "-( a.o -) -)", r"group ended before it began \(--help for usage\)\n"),
    fatal("a-keyword", "-a bogus", r"unrecognized -a option `bogus'\n"),
    fatal("assert-keyword", "-assert bogus", r"unrecognized -assert option `bogus'\n"),
    fatal("gpsize-number", "-G 12z", r"invalid number `12z'\n"),
    fatal("ttext-hex", "-Ttext 0x10g", r"invalid hex number `0x10g'\n"),
    fatal("ttext-empty", "-Ttext=", r"invalid hex number `'\n"),
    fatal("section-start-no-equals", "--section-start .text",
          r'invalid argument to option "--section-start"\n'),
    fatal("section-start-no-name", "--section-start =0x1000",
          r'missing argument\(s\) to option "--section-start"\n'),
    fatal("section-start-no-address", "--section-start .text=",
          r'missing argument\(s\) to option "--section-start"\n'),
    fatal("section-start-hex", "--section-start .text=0xz", r"invalid hex number `0xz'\n"),
    fatal("unresolved-symbols", "--unresolved-symbols=bogus",
          r"bad --unresolved-symbols option: bogus\n"),
    fatal("sort-common", "--sort-common=sideways",
          r"invalid common section sorting option: sideways\n"),
    fatal("sort-section", "--sort-section=size", r"invalid section sorting option: size\n"),
    fatal("rpath-misspelt", "-rpth /x", r"bad -rpath option\n"),
    fatal("plugin-opt-without-plugin", "-plugin-opt x", r"bad -plugin-opt option\n"),
    fatal("demangle-style", "--demangle=klingon", r"unknown demangling style `klingon'"),
    dict(name="hash-size-zero-not-fatal", vek="--hash-size=0 -v", exit=0,
         stderr_match=[PROG + "--hash-size needs a numeric argument\n$"]),
    dict(name="hash-size-zero-fails-link", vek="--hash-size=0", exit=1,
         stderr_match=[PROG + r"--hash-size needs a numeric argument\n\S*vek: no input files\n$"]),
    dict(name="hash-size-ok", vek="--hash-size=99 -v", exit=0, stderr=""),
    dict(name="pie-and-relocatable", vek="-r -pie", exit=1,
         stderr_has=["-r and -shared may not be used together\n"]),
    dict(name="help-exits-before-errors", vek="--help --bogus", exit=0,
         stdout_match=[r"^Usage: \S*vek \[options\] file\.\.\.\nOptions:\n"]),
]
