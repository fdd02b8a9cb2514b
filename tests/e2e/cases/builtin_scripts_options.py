# The i386 emulation's own options: their help lines and their errors.

FIRST_LINE = "  --build-id[=STYLE]          Generate build ID note\n"
ORIGIN = ("  -z origin                   Mark object requiring immediate $ORIGIN\n"
          "                                processing at runtime\n")
HELP_END = "  -z KEYWORD                  Ignored for Solaris compatibility\n"

CASES = [
    dict(name="target-help", vek="--target-help", exit=0,
         stdout_match=["^" + FIRST_LINE.replace("[", r"\[").replace("]", r"\]")],
         stdout_has=[ORIGIN, HELP_END], stdout_lacks=["exclude-libs"]),
    dict(name="help-lists-emulation-options", vek="--help", exit=0,
         stdout_has=["elf_i386: \n" + FIRST_LINE, HELP_END]),
    dict(name="unknown-z-keyword-ignored", vek="--verbose -z no-such-keyword", exit=0,
         stdout_has=["/* Script for -z combreloc: combine and sort reloc sections */"]),
    dict(name="bad-max-page-size", vek="-z max-page-size=0x3000", exit=1,
         stderr_has=["invalid maxium page size `0x3000'"]),
    dict(name="bad-common-page-size", vek="-z common-page-size=x", exit=1,
         stderr_has=["invalid common page size `x'"]),
    dict(name="bad-hash-style", vek="--hash-style=sysv,kiv", exit=1,
         stderr_has=["invalid hash style `sysv,kiv'"]),
    dict(name="emulation-options-accepted", exit=0,
         vek="--verbose -Bgroup --build-id --build-id=none --audit=a.so -P b.so "
             "--depaudit=c.so --enable-new-dtags --eh-frame-hdr --hash-style=both",
         stdout_has=["using internal linker script:"]),
]
