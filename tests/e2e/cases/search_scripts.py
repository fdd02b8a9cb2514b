# Finding linker script files: -T and INCLUDE look in the current directory,
# then along the library search path; --verbose lists every attempt.

SCRIPT = "SECTIONS { .text : { *(.text) } }\n"

CASES = [
    dict(name="t-in-current-directory", files={"my.ld": SCRIPT},
         vek="--verbose -T my.ld", exit=0,
         stdout_has=["opened script file my.ld\nusing external linker script:\n" + "=" * 50 +
                     "\n" + SCRIPT]),
    dict(name="t-along-library-path", files={"dir/my.ld": SCRIPT},
         vek="--verbose -L dir -T my.ld", exit=0,
         stdout_has=["cannot find script file my.ld\nopened script file dir/my.ld\n"]),
    dict(name="t-current-directory-first", files={"my.ld": SCRIPT, "dir/my.ld": "BAD\n"},
         vek="--verbose -L dir -T my.ld", exit=0,
         stdout_has=["opened script file my.ld\n"], stdout_lacks=["dir/my.ld"]),
    dict(name="t-missing", vek="-T nope.ld", exit=1,
         stderr_has=["cannot open linker script file nope.ld: No such file or directory\n"]),
    # A script's SEARCH_DIR serves INCLUDE; -nostdlib drops it, so the same
    # INCLUDE then fails.
    dict(name="include-along-script-search-dir",
         files={"s.ld": "SEARCH_DIR(inc) INCLUDE part.ld\n", "inc/part.ld": "ENTRY(main)\n"},
         vek="--verbose -T s.ld", exit=0,
         stdout_has=["cannot find script file part.ld\nopened script file inc/part.ld\n"]),
    dict(name="nostdlib-drops-script-search-dir",
         files={"s.ld": "SEARCH_DIR(inc) INCLUDE part.ld\n", "inc/part.ld": "ENTRY(main)\n"},
         vek="--verbose -nostdlib -T s.ld", exit=1,
         stderr_has=["cannot open linker script file part.ld"]),
    dict(name="nostdlib-keeps-command-line-dirs",
         files={"s.ld": "INCLUDE part.ld\n", "inc/part.ld": "ENTRY(main)\n"},
         vek="--verbose -nostdlib -L inc -T s.ld", exit=0,
         stdout_has=["opened script file inc/part.ld\n"]),
    # '=' puts the sysroot (empty here) in front of the directory.
    dict(name="search-dir-sysroot-prefix",
         files={"s.ld": "SEARCH_DIR(\"=inc\") INCLUDE part.ld\n", "inc/part.ld": "ENTRY(main)\n"},
         vek="--verbose -T s.ld", exit=0,
         stdout_has=["opened script file inc/part.ld\n"]),
    # A directory of the same name is passed over.
    dict(name="t-names-a-directory", files={"my.ld/keep": "", "dir/my.ld": SCRIPT},
         vek="--verbose -L dir -T my.ld", exit=0,
         stdout_has=["cannot find script file my.ld\nopened script file dir/my.ld\n"]),
    dict(name="t-directory-only", files={"my.ld/keep": ""}, vek="-T my.ld", exit=1,
         stderr_has=["cannot open linker script file my.ld: Is a directory\n"]),
]
