# Script text that the scanner or the grammar rejects: each message names the
# script and line; fatal ones stop the program before anything is linked.
DEEP = "a = " + "(" * 50000 + "1" + ")" * 50000 + ";\n"


def fatal(name, files, args, message):
    return dict(name=name, files=files, vek=args, exit=1,
                stderr_match=[r"^\S*vek" + message + "$"])


CASES = [
    fatal("syntax-error-names-file-and-line",
          {"t.ld": "SECTIONS\n{\n  .text : { *(.text) }\n  4 = x;\n}\n"},
          "-T t.ld", r":t\.ld:4: syntax error\n"),
    fatal("missing-brace-at-end", {"t.ld": "SECTIONS {\n .text : { *(.text) }\n"},
          "-T t.ld", r":t\.ld:3: syntax error\n"),
    fatal("unknown-keyword", {"t.ld": "\nFROBNICATE(x)\n"}, "-T t.ld", r":t\.ld:2: syntax error\n"),
    fatal("unterminated-comment", {"t.ld": "/* a\ncomment\n"}, "-T t.ld", r": EOF in comment\n"),
    fatal("include-missing-file", {"t.ld": "INCLUDE nosuch.ld\n"}, "-T t.ld",
          r": cannot open linker script file nosuch\.ld: No such file or directory\n"),
    fatal("error-inside-included-file",
          {"t.ld": "a = 1;\nINCLUDE inc.ld\n", "inc.ld": "\nb = ;\n"},
          "-T t.ld", r":inc\.ld:2: syntax error\n"),
    # The include that is one too many is named.
    fatal("include-loop", {"t.ld": "INCLUDE t.ld\n"}, "-T t.ld",
          r":t\.ld:1: includes nested too deeply\n"),
    fatal("remainder-by-zero", {"t.ld": "x = 1;\ny = 5 % 0;\n"}, "-T t.ld", r":t\.ld:2 % by zero\n"),
    fatal("deep-nesting", {"t.ld": DEEP}, "-T t.ld", r":t\.ld:1: memory exhausted\n"),
    fatal("version-script", {"v.map": "V1 {\n  global: foo\n};\n"}, "--version-script v.map",
          r":v\.map:3: syntax error in VERSION script\n"),
    fatal("dynamic-list", {"d.list": "{ foo };\n"}, "--dynamic-list d.list",
          r":d\.list:1: syntax error in dynamic list\n"),
    fatal("defsym-missing-value", {}, "--defsym a=", r":--defsym a=: syntax error\n"),
    fatal("mri-unknown-keyword", {"m.mri": "LOAD a.o\nFROB x\n"}, "-c m.mri",
          r": unrecognised keyword in MRI style script 'FROB'\n"),
    # An unterminated string: the quote is no token, the rest is read on.
    dict(name="unterminated-string", files={"t.ld": "a = 1;\nOUTPUT(\"a.out)\n"}, vek="-T t.ld",
         exit=1, stderr_match=[r"^\S*vek:t\.ld:2: ignoring invalid character `\"' in expression\n"
                               r"\S*vek: no input files\n$"]),
    # Non-fatal: the character is skipped and the script is read on.
    dict(name="invalid-character-is-skipped", files={"t.ld": "a = 1;\n@\nb = 2;\n"},
         vek="-T t.ld", exit=1,
         stderr_match=[r"^\S*vek:t\.ld:2: ignoring invalid character `@' in expression\n"
                       r"\S*vek: no input files\n$"]),
    dict(name="defsym-blank-is-invalid", vek=["--defsym", "a= 1"], exit=1,
         stderr_match=[r"^\S*vek:--defsym a= 1: ignoring invalid character ` ' in expression\n"]),
    dict(name="phdrs-unknown-type-continues", files={"t.ld": "PHDRS\n{\n  x PT_FOO ;\n}\n"},
         vek="-T t.ld", exit=1,
         stderr_match=[r"^\S*vek:t\.ld:3: unknown phdr type `PT_FOO' \(try integer literal\)\n"]),
    # A sound script parses and the driver goes on to complain about inputs.
    dict(name="sound-script-parses",
         files={"t.ld": "MEMORY { ram (rwx) : ORIGIN = 0x1000, LENGTH = 64K }\n"
                        "SECTIONS {\n  .text : { *(.text .text.*) } > ram\n"
                        "  /DISCARD/ : { *(.comment) }\n}\n"
                        "VERSION { V1 { global: f; local: *; }; }\n"},
         vek="-T t.ld", exit=1, stderr_match=[r"^\S*vek: no input files\n$"]),
]
