# Script commands that report through the emulation or the statement tree
# while the script is read.
CASES = [
    dict(name="hll-and-syslib-are-ignored-with-a-note",
         files={"t.ld": "HLL(a b)\nHLL()\nSYSLIB(c)\n"}, vek="-T t.ld", exit=1,
         stdout="t.ld:1 HLL ignored\nt.ld:1 HLL ignored\nt.ld:2 HLL ignored\n"
                "t.ld:3 SYSLIB ignored\n",
         stderr_match=[r"^\S*vek: no input files\n$"]),
    dict(name="second-startup-is-fatal", files={"t.ld": "STARTUP(x.o)\nSTARTUP(y.o)\n"},
         vek="-T t.ld", exit=1, stderr_match=[r"^\S*vek: multiple STARTUP files\n$"]),
    dict(name="region-alias-of-unknown-region",
         files={"t.ld": "MEMORY { ram : ORIGIN = 0, LENGTH = 1K }\nREGION_ALIAS(\"r\", rom)\n"},
         vek="-T t.ld", exit=1,
         stderr_match=[r"^\S*vek:t\.ld:2: error: memory region `rom' for alias `r' does not "
                       r"exist\n$"]),
    dict(name="memory-attribute-letters-checked",
         files={"t.ld": "MEMORY { ram (rqx) : ORIGIN = 0, LENGTH = 1K }\n"},
         vek="-T t.ld", exit=1, stderr_match=[r"^\S*vek: invalid syntax in flags\n$"]),
    # An included file's statements count as the including script's.
    dict(name="include-reads-commands",
         files={"t.ld": "INCLUDE part.ld\nSYSLIB(z)\n", "part.ld": "\nHLL(y)\n"},
         vek="-T t.ld", exit=1, stdout="part.ld:2 HLL ignored\nt.ld:2 SYSLIB ignored\n"),
]
