# --stats ends a link with its total time, its data size and the wall time of
# each phase, in the order the phases are listed; the output is unaffected.
PROGRAM = {"main.c": '#include <stdio.h>\nint main(void) { puts("stats ok"); return 0; }\n'}
PHASE_LINES = (r"\S*vek: total time in link: \d+\.\d{6}\n"
               r"\S*vek: data size -?\d+\n"
               r"\S*vek: time in opening and reading inputs: \d+\.\d{6}\n"
               r"\S*vek: time in section mapping: \d+\.\d{6}\n"
               r"\S*vek: time in garbage collection and merging: \d+\.\d{6}\n"
               r"\S*vek: time in sizing and address assignment: \d+\.\d{6}\n"
               r"\S*vek: time in relocation and writing: \d+\.\d{6}\n"
               r"\S*vek: time in listings: \d+\.\d{6}\n$")
DYNAMIC = ("-m elf_i386 -dynamic-linker /lib/ld-linux.so.2 %L/crt1.o %L/crti.o %G/crtbegin.o "
           "-L%G -L%L main.o -lc %G/crtend.o %L/crtn.o")

CASES = [
    {
        "name": "stats after a dynamic link, with a map listing",
        "files": PROGRAM,
        "setup": ["clang -m32 -c -O2 main.c -o main.o",
                  f"%vek {DYNAMIC} -o plain"],
        "vek": f"--stats {DYNAMIC} -o prog -Map prog.map",
        "stderr_match": [r"\A" + PHASE_LINES],
        "checks": [("./prog", {"stdout": "stats ok\n"}), ("cmp prog plain", {})],
    },
    {
        "name": "stats after a relocatable link",
        "files": PROGRAM,
        "setup": ["clang -m32 -c -O2 main.c -o main.o"],
        "vek": "--stats -m elf_i386 -r -o out.o main.o",
        "stderr_match": [r"\A" + PHASE_LINES],
    },
]
