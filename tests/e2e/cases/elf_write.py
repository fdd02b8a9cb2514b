# ELF files written through the object layer's ELF writer from sections
# described on the command line (%tools/elfwrite), checked with llvm-readelf
# (which must not warn) and, for programs, by running them.
W = "%tools/elfwrite "
READ = "llvm-readelf -h -l -S -W prog 2>&1"

TEXT = ".text:alcx:0x08048100:0x40:4"
RODATA = ".rodata:alc:0x08048140:0x20:2"
DATA = ".data:alcw:0x08049160:0x10:2"
BSS = ".bss:aw:0x08049170:0x2000:5"
COMMENT = ".comment:c:0:5"

CASES = [
    {
        "name": "static program with text, rodata, data, bss and a comment",
        "setup": [W + "prog " + " ".join([TEXT, RODATA, DATA, BSS, COMMENT])],
        "checks": [
            (READ, {"stdout_lacks": ["warning"],
                    "stdout_match": [
                        r"Type:\s+EXEC \(Executable file\)",
                        r"Entry point address:\s+0x8048100",
                        r"LOAD\s+0x000000 0x08048000 0x08048000 0x00160 0x00160 R E 0x1000",
                        r"LOAD\s+0x000160 0x08049160 0x08049160 0x00010 0x02010 RW  0x1000",
                        r"GNU_STACK\s+0x000000 0x00000000 0x00000000 0x00000 0x00000 RW ",
                        r"\.bss\s+NOBITS\s+08049170 000170 002000",
                        r"00\s+\.text \.rodata \n",
                        r"01\s+\.data \.bss \n",
                    ]}),
            ("./prog", {"exit": 42}),
            ("test $(stat -c %s prog) -lt 4096", {}),
        ],
    },
    {
        "name": "not demand paged: one load segment for everything",
        "setup": [W + "-N prog .text:alcx:0x1000:0x10:2 .data:alcw:0x1010:0x10:2 .bss:aw:0x1020:8:2"],
        "checks": [
            (READ, {"stdout_lacks": ["warning"],
                    "stdout_match": [r"00\s+\.text \.data \.bss \n"]}),
            ("llvm-readelf -l prog | grep -c LOAD", {"stdout": "1\n"}),
        ],
    },
    {
        "name": "a load segment of only .bss takes no file space",
        "setup": [W + "prog .text:alcx:0x08048100:0x10:2 .bss:aw:0x08100234:0x100000:2"],
        "checks": [
            (READ, {"stdout_lacks": ["warning"],
                    "stdout_match": [r"LOAD\s+0x000234 0x08100234 0x08100234 0x00000 0x100000 RW  0x1000"]}),
            ("./prog", {"exit": 42}),
            ("test $(stat -c %s prog) -lt 4096", {}),
        ],
    },
    {
        "name": "thread-local sections get a TLS segment; .tbss does not move .bss",
        "setup": [W + "prog .text:alcx:0x08048100:0x10:2 .tdata:alcwt:0x08049110:8:2 "
                  ".tbss:awt:0x08049118:0x10:2 .data:alcw:0x08049118:8:2 .bss:aw:0x08049120:8:2"],
        "checks": [
            (READ, {"stdout_lacks": ["warning"],
                    "stdout_match": [r"TLS\s+0x000110 0x08049110 0x08049110 0x00008 0x00018 R   0x4",
                                     r"01\s+\.tdata \.data \.bss \n"]}),
            ("./prog", {"exit": 42}),
        ],
    },
    {
        "name": "-z execstack makes the stack executable",
        "setup": [W + "-z execstack prog " + TEXT],
        "checks": [(READ, {"stdout_match": [r"GNU_STACK\s+0x000000 0x00000000 0x00000000 0x00000 0x00000 RWE"]})],
    },
    {
        "name": "shared object type",
        "setup": [W + "-shared prog .text:alcx:0x100:0x10:2 .data:alcw:0x1110:0x10:2"],
        "checks": [(READ, {"stdout_lacks": ["warning"],
                           "stdout_match": [r"Type:\s+DYN \(Shared object file\)"]})],
    },
    {
        "name": "relocatable output has no program headers and aligned sections",
        "setup": [W + "-r prog .text:alcx:0:0x13:4 .data:alcw:0:0x10:3 " + COMMENT],
        "checks": [(READ, {"stdout_lacks": ["warning"],
                           "stdout_match": [r"Type:\s+REL \(Relocatable file\)",
                                            r"Number of program headers:\s+0\n",
                                            r"\.text\s+PROGBITS\s+00000000 000040 000013",
                                            r"\.data\s+PROGBITS\s+00000000 000058 000010"]})],
    },
    {
        "name": "headers that do not fit below the first section stay out of the load segment",
        "setup": [W + "prog .text:alcx:0x08048010:0x10:2"],
        "checks": [(READ, {"stdout_lacks": ["warning"],
                           "stdout_match": [r"LOAD\s+0x001010 0x08048010 0x08048010 0x00010 0x00010 R E 0x1000"]}),
                   ("./prog", {"exit": 42})],
    },
]
