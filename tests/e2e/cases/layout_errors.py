# Address assignment against user scripts: the messages for regions that
# overflow, sections placed outside their region, overlapping load
# addresses and misplaced statements.
OBJ = ("llvm-mc -triple=i386 -filetype=obj a.s -o a.o",)
SOURCE = {"a.s": ".text\n.globl _start\n_start: .fill 0x80, 1, 0x90\n"
                 ".data\n.long 1, 2, 3, 4\n"}


def case(name, script, has, lacks=(), options=""):
    files = dict(SOURCE)
    files["t.ld"] = script
    return dict(name=name, files=files, setup=list(OBJ), vek=options + " -T t.ld a.o -o out",
                exit=1, stderr_has=list(has), stderr_lacks=list(lacks))


CASES = [
    case("region-overflow-once-with-summary",
         "MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x40 }\n"
         "SECTIONS { .text : { *(.text) } >rom .data : { *(.data) } >rom }\n",
         ["vek: out section `.text' will not fit in region `rom'\n",
          "vek: region `rom' overflowed by 80 bytes\n"],
         ["section `.data' will not fit"]),
    case("explicit-address-outside-region",
         "MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x1000 }\n"
         "SECTIONS { .text 0x800 : { *(.text) } >rom /DISCARD/ : { *(*) } }\n",
         ["vek: address 0x880 of out section `.text' is not within region `rom'\n"]),
    case("load-addresses-overlap",
         "SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : AT(0x1040) { *(.data) } }\n",
         ["vek: section .data loaded at [00001040,0000104f] overlaps section .text loaded at "
          "[00001000,0000107f]\n"]),
    case("loadable-section-without-region",
         "MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 0x1000 }\n"
         "SECTIONS { .text : { *(.text) } >rom .data : { *(.data) } }\n",
         ["vek: error: no memory region specified for loadable section `.data'\n"]),
    case("discard-cannot-hold-assignments",
         "SECTIONS { .text : { *(.text) } /DISCARD/ : { x = .; *(.data) } }\n",
         ["vek: Illegal use of `/DISCARD/' section\n"]),
    # A warning only: the link succeeds.
    dict(case("alignment-moves-explicit-address",
              "SECTIONS { .text : { *(.text) } .x 0x3003 : ALIGN(8) { LONG(0) } }\n",
              ["vek: warning: changing start of section .x by 5 bytes\n"]), exit=0),
    # Without section checking the overlap is accepted.
    dict(case("overlap-not-checked",
              "SECTIONS { .text 0x1000 : { *(.text) } .data 0x2000 : AT(0x1040) { *(.data) } }\n",
              [], ["overlaps section"], "--no-check-sections"), exit=0),
    case("address-expression-not-constant",
         "SECTIONS { .text no_such_symbol : { *(.text) } }\n",
         ["non constant or forward reference address expression for section .text\n"]),
]
