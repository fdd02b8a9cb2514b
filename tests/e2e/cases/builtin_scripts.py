# The built-in script chosen for each kind of output, as --verbose lists it.
# Without input files, a run that printed its version ends with status 0
# after the script has been read, so no link is needed.

FRAME = "=" * 50

TITLES = {
    1: "/* Script for vek -Ur: link w/out relocation, do create constructors */",
    2: "/* Script for vek -r: link without relocation */",
    3: "/* Script for -N: mix text and data on same page; don't align data */",
    4: "/* Script for -n: mix text and data on same page */",
    5: "/* Script for -pie -z combreloc -z now -z relro: position independent executable, combine & sort relocs */",
    6: "/* Script for -pie -z combreloc: position independent executable, combine & sort relocs */",
    7: "/* Script for vek -pie: link position independent executable */",
    8: "/* Script for --shared -z combreloc -z now -z relro: shared library, combine & sort relocs */",
    9: "/* Script for --shared -z combreloc: shared library, combine & sort relocs */",
    10: "/* Script for vek --shared: link shared library */",
    11: "/* Script for -z combreloc -z now -z relro: combine and sort reloc sections */",
    12: "/* Script for -z combreloc: combine and sort reloc sections */",
    13: "/* Default linker script, for normal executables */",
}

# (options, script number)
CHOICES = [
    ("", 12),
    ("-z relro", 12),
    ("-z norelro -z now", 12),
    # Relro is on by default.
    ("-z now", 11),
    ("-pie -z now", 5),
    ("--shared -z now", 8),
    ("-z relro -z norelro -z now", 12),
    ("-z relro -z now", 11),
    ("-z nocombreloc", 13),
    ("-Ur", 1),
    ("-r", 2),
    ("-N", 3),
    ("-N --shared", 3),
    ("-n", 4),
    ("-pie -z relro -z now", 5),
    ("-pie", 6),
    ("-pie --shared", 6),
    ("-pie -z nocombreloc", 7),
    ("--shared -z now -z relro", 8),
    ("--shared", 9),
    ("--shared -z nocombreloc", 10),
]

CASES = [
    dict(
        name="script-%d%s" % (number, options.replace(" ", "")),
        vek="--verbose " + options,
        exit=0,
        stdout_has=["using internal linker script:\n%s\n%s\n" % (FRAME, TITLES[number])],
        stdout_lacks=[TITLES[n] for n in TITLES if n != number],
    )
    for options, number in CHOICES
]

CASES += [
    # The script ends with the closing frame line.
    dict(name="closing-frame", vek="--verbose", exit=0,
         stdout_match=[r"\}\n\n={50}\n\Z"]),
    # The i386 library directories of this host come before the generic ones.
    dict(name="search-dirs", vek="--verbose", exit=0,
         stdout_match=[r'SEARCH_DIR\("/usr/lib32"\);\nSEARCH_DIR\("/usr/lib/i386-linux-gnu"\);'
                       r'(.|\n)*SEARCH_DIR\("/usr/lib"\);']),
]
