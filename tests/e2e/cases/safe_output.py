# The output, the map and the --force-exe-suffix copy are written under a
# temporary name beside their own and take that name only when complete: a
# failed, interrupted or concurrent link never leaves a truncated or mixed
# file under the real name, and an older file stays as it was.

STATIC = ("-m elf_i386 -static %L/crt1.o %L/crti.o %G/crtbeginT.o -L%G -L%L {obj} "
          "--start-group -lgcc -lgcc_eh -lc --end-group %G/crtend.o %L/crtn.o")

PROGRAMS = {
    "a.c": '#include <stdio.h>\nint main(void) { puts("program A"); return 0; }\n',
    "b.c": ('#include <stdio.h>\nstatic char pad[200000] = {1};\n'
            'int main(void) { puts(pad[0] ? "program B" : "?"); return 0; }\n'),
    "undef.c": "extern int missing(void);\nint main(void) { return missing(); }\n",
}
COMPILE = ["clang -m32 -c -O2 a.c -o a.o", "clang -m32 -c -O2 b.c -o b.o",
           "clang -m32 -c -O2 undef.c -o undef.o"]

# No temporary file may be left in the directory.
ONLY = "test \"$(ls -A | grep -c '\\.vek')\" = 0"

# Two links of different programs to one name, started together, many
# times: each round leaves exactly one of the two programs.
RACE = (f"%vek {STATIC.format(obj='a.o')} -o refA && %vek {STATIC.format(obj='b.o')} -o refB && "
        "for i in $(seq 40); do "
        f"%vek {STATIC.format(obj='a.o')} -o prog & %vek {STATIC.format(obj='b.o')} -o prog & "
        "wait; cmp -s prog refA || cmp -s prog refB || { echo mixed in round $i; exit 1; }; "
        "done; " + ONLY)

# A link stopped by a signal at a random moment: the name holds the older
# file or the complete new program, never a partial one, and no temporary
# file is left.
INTERRUPT = (f"%vek {STATIC.format(obj='b.o')} -Map prog.map -o prog && mv prog.map ref.map && "
             "for sig in TERM INT HUP TERM INT HUP TERM INT HUP TERM INT HUP; do "
             "printf older > prog; printf oldmap > prog.map; "
             f"%vek {STATIC.format(obj='b.o')} -Map prog.map -o prog & pid=$!; "
             "sleep $(printf '0.%03d' $((RANDOM % 40))); kill -$sig $pid 2>/dev/null; wait $pid; "
             "test \"$(cat prog)\" = older || ./prog | grep -qx 'program B' "
             "|| { echo partial output after $sig; exit 1; }; "
             "test \"$(cat prog.map)\" = oldmap || cmp -s prog.map ref.map "
             "|| { echo partial map after $sig; exit 1; }; "
             f"{ONLY} || {{ echo temporary left after $sig; exit 1; }}; done")

# Fills the disk (a file-size limit) for one command.
FULL = "bash -c 'trap \"\" XFSZ; ulimit -f 64; exec \"$@\"' full "

CASES = [
    # Link errors keep the older output; the map, being complete, is written.
    dict(name="failed-link-keeps-older-output", files=dict(PROGRAMS, prog="older"),
         setup=COMPILE, vek=STATIC.format(obj="undef.o") + " -o prog -Map prog.map", exit=1,
         stderr_has=["undefined reference to `missing'"], exists=["prog.map"],
         checks=[("cat prog", dict(stdout="older")), (ONLY, {})]),
    dict(name="full-disk-keeps-older-output-and-map",
         files=dict(PROGRAMS, prog="older", **{"prog.map": "oldmap"}), setup=COMPILE,
         checks=[(FULL + "%vek " + STATIC.format(obj="a.o") + " -Map prog.map -o prog",
                  dict(exit=1, stderr_has=["File too large"])),
                 ("cat prog prog.map", dict(stdout="olderoldmap")), (ONLY, {})]),
    dict(name="map-keeps-older-when-link-fails-late", files=dict(PROGRAMS, **{"m": "oldmap"}),
         setup=COMPILE,
         checks=[(FULL + "%vek " + STATIC.format(obj="a.o") + " -Map m -o /dev/null",
                  dict(exit=1, stderr_has=["cannot write map file m: File too large"])),
                 ("cat m", dict(stdout="oldmap")), (ONLY, {})]),
    dict(name="concurrent-links-never-mix", files=PROGRAMS, setup=COMPILE,
         checks=[(RACE, {}), ("./prog", dict(stdout_match=[r"^program [AB]\n$"]))]),
    dict(name="interrupted-link-leaves-older-or-complete", files=PROGRAMS, setup=COMPILE,
         checks=[(INTERRUPT, {})]),
    # A symbolic link named as output is replaced, dangling or not; what it
    # pointed to is untouched.
    dict(name="output-symlink-replaced", files=dict(PROGRAMS, target="kept"), setup=COMPILE + [
        "ln -s target prog", "ln -s nowhere dangling"],
         vek=STATIC.format(obj="a.o") + " -o prog",
         checks=[("test -f prog && ! test -L prog && cat target", dict(stdout="kept")),
                 ("./prog", dict(stdout="program A\n")),
                 ("%vek " + STATIC.format(obj="a.o") + " -o dangling && ! test -L dangling && "
                  "./dangling && ! test -e nowhere", dict(stdout="program A\n")),
                 (ONLY, {})]),
    # The new file gets an executable's mode under the file-creation mask,
    # whatever the older file's mode was; the map gets no execute bits.
    dict(name="output-mode-follows-umask", files=dict(PROGRAMS, prog="x"),
         setup=COMPILE + ["chmod 600 prog"],
         checks=[("umask 022; %vek " + STATIC.format(obj="a.o") + " -Map m -o prog && "
                  "stat -c %a prog m", dict(stdout="755\n644\n")),
                 ("umask 077; %vek " + STATIC.format(obj="a.o") + " -o prog && stat -c %a prog",
                  dict(stdout="700\n")),
                 ("umask 022; %vek " + STATIC.format(obj="a.o") + " -o prog --force-exe-suffix "
                  "&& stat -c %a prog.exe && ./prog.exe", dict(stdout="755\nprogram A\n")),
                 (ONLY, {})]),
    # A device named as output is written itself.
    dict(name="output-to-device", files=PROGRAMS, setup=COMPILE,
         vek=STATIC.format(obj="a.o") + " -o /dev/null", exists=["a.o"],
         checks=[("test -c /dev/null && " + ONLY, {})]),
    # Printed answers that cannot be written fail the run.
] + [
    dict(name="stdout-full-" + option.strip("-").split()[0], files=PROGRAMS, setup=COMPILE,
         checks=[(f"%vek {option} > /dev/full",
                  dict(exit=1, stderr_match=[r"vek: cannot write standard output: "
                                             r"No space left on device\n$"])),
                 ("test ! -e prog", {})])
    for option in ["--help", "--version", "--target-help", "-v",
                   "--verbose " + STATIC.format(obj="a.o") + " -o prog"]
]
