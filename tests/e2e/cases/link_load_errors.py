# Inputs that cannot be loaded stop the link before anything is written.
START = ".globl _start\n_start:\n  movl $1, %eax\n  int $0x80\n"
SETUP = ["llvm-mc -triple=i386 -filetype=obj start.s -o start.o"]
LINK = "-m elf_i386 -nostdlib -static -o prog start.o "

CASES = [
    {
        "name": "missing input is reported and no output is made",
        "files": {"start.s": START},
        "setup": SETUP,
        "vek": LINK + "nosuch.o",
        "exit": 1,
        "stderr_has": ["cannot find nosuch.o"],
        "absent": ["prog"],
    },
    {
        "name": "missing library is reported",
        "files": {"start.s": START},
        "setup": SETUP,
        "vek": LINK + "-L. -lnosuch",
        "exit": 1,
        "stderr_has": ["cannot find -lnosuch"],
        "absent": ["prog"],
    },
    {
        # The file of the output's name might still have been an input, so
        # a link that stops while loading leaves it alone.
        "name": "a failure while loading keeps a file of the output's name",
        "files": {"start.s": START, "prog": "old contents\n"},
        "setup": SETUP,
        "vek": LINK + "nosuch.o",
        "exit": 1,
        "checks": [("cat prog", {"stdout": "old contents\n"})],
    },
    {
        "name": "whole archive with a member that is no object",
        "files": {"start.s": START, "notes.txt": "just words\n"},
        "setup": SETUP + ["llvm-ar rcS libt.a notes.txt"],
        "vek": LINK + "--whole-archive libt.a",
        "exit": 1,
        "stderr_has": ["libt.a: member libt.a(notes.txt) in archive is not an object"],
        "absent": ["prog"],
    },
    {
        "name": "relocatable gc-sections needs a root",
        "files": {"start.s": START},
        "setup": SETUP,
        "vek": "-m elf_i386 -r --gc-sections -o out.o start.o",
        "exit": 1,
        "stderr_has": ["gc-sections requires either an entry or an undefined symbol"],
        "absent": ["out.o"],
    },
    {
        "name": "output in a missing directory",
        "files": {"start.s": START},
        "setup": SETUP,
        "vek": "-m elf_i386 -nostdlib -static -o nodir/prog start.o",
        "exit": 1,
        "stderr_match": [r"^\S*vek: cannot open output file nodir/prog: No such file or directory\n\Z"],
    },
]
