# Version scripts and dynamic lists: the checks made while they are read.
# Every report marks the link as failed without stopping it; with no input
# files the run then ends at the missing-input message.

CASES = [
    dict(name="version-script-checks",
         files={"v.map": "V1 { global: foo; };\n"
                         "V1 { global: bar; };\n"
                         "V2 { local: foo; } V0;\n"
                         "{ global: x; };\n"},
         vek="--version-script v.map", exit=1,
         stderr_match=[r"duplicate version tag `V1'\n.*unable to find version dependency `V0'\n"
                       r".*duplicate expression `foo' in version information\n"
                       r".*anonymous version tag cannot be combined with other version tags\n"
                       r".*no input files\n"]),
    dict(name="global-in-two-versions-is-fine",
         files={"v.map": "V1 { global: foo; };\nV2 { global: foo; } V1;\n"},
         vek="--version-script v.map", exit=1,
         stderr_lacks=["duplicate"], stderr_has=["no input files"]),
    dict(name="unknown-language",
         files={"v.map": "{ global: foo; extern \"Fortran\" { x; }; };\n"},
         vek="--version-script v.map", exit=1,
         stderr_has=["unknown language `Fortran' in version information\n"]),
    dict(name="dynamic-list-reads",
         files={"d.list": "{ foo; extern \"C++\" { \"A::foo()\"; }; };\n"},
         vek="--dynamic-list d.list --dynamic-list-cpp-new --dynamic-list-cpp-typeinfo",
         exit=1, stderr_lacks=["version information"], stderr_has=["no input files"]),
]
