# Symbol addition failures that end a link while its inputs are read: the
# message names the inputs and the link exits 1 without an output.
ASM = "llvm-mc -triple=i386 -filetype=obj "

CASES = [
    {
        "name": "tls_definition_against_plain_definition",
        "files": {
            "t.s": '.globl s\n.type s,@tls_object\n.section .tbss,"awT",@nobits\ns: .zero 4\n',
            "d.s": ".globl s\n.type s,@object\n.data\ns: .long 0\n",
        },
        "setup": [ASM + "t.s -o t.o", ASM + "d.s -o d.o"],
        "vek": "-o out t.o d.o",
        "exit": 1,
        "stderr_has": [
            "s: TLS definition in t.o section .tbss mismatches non-TLS definition in d.o "
            "section .data\n",
            "d.o: could not read symbols: Bad value\n",
        ],
        "absent": ["out"],
    },
    {
        "name": "tls_reference_against_plain_definition",
        "files": {
            "d.s": ".globl s\n.type s,@object\n.data\ns: .long 0\n",
            "r.s": ".type s,@tls_object\n.text\nmovl %gs:s@ntpoff, %eax\n",
        },
        "setup": [ASM + "d.s -o d.o", ASM + "r.s -o r.o"],
        "vek": "-o out d.o r.o",
        "exit": 1,
        "stderr_has": [
            "s: TLS reference in r.o mismatches non-TLS definition in d.o section .data\n"
        ],
        "absent": ["out"],
    },
    {
        "name": "archive_without_index",
        "files": {
            "main.s": ".globl _start\n_start: call f\n",
            "f.s": ".globl f\nf: ret\n",
        },
        "setup": [ASM + "main.s -o main.o", ASM + "f.s -o f.o", "llvm-ar rcS libf.a f.o"],
        "vek": "-o out main.o libf.a",
        "exit": 1,
        "stderr_has": ["libf.a: could not read symbols: Archive has no index; run ranlib to add one\n"],
        "absent": ["out"],
    },
]
