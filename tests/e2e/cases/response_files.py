# @FILE response files on the command line: words, quotes, nesting, missing
# files and the limit on expansions.
CASES = [
    dict(name="words-replace-the-argument", files={"opts": "--version\n"}, vek="@opts",
         stdout_match=[r"^KIV vek \S+"]),
    dict(name="quotes-group-words", files={"opts": "-m 'no such'"}, vek="@opts", exit=1,
         stderr_has=["unrecognised emulation mode: no such\n"]),
    dict(name="nested-file", files={"outer": "@inner", "inner": '-m "x y"'}, vek="@outer",
         exit=1, stderr_has=["unrecognised emulation mode: x y\n"]),
    dict(name="missing-file-stays-an-argument", vek="-m @missing", exit=1,
         stderr_has=["unrecognised emulation mode: @missing\n"]),
    dict(name="empty-file-vanishes", files={"empty": " \n"}, vek="-m @empty elf_i386_x", exit=1,
         stderr_has=["unrecognised emulation mode: elf_i386_x\n"]),
    dict(name="self-reference-stops", files={"self": "@self"}, vek="@self", exit=1,
         stderr_match=[r"\A\S*vek: error: too many @-files encountered\n\Z"]),
]
