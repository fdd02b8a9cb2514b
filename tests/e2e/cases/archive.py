# Archives read through the object layer: every member of real libraries and
# of archives made with llvm-ar (long names, thin, BSD, no index) compared
# with llvm-readelf and llvm-nm, and damaged archives that must give a clear
# error naming the file.
COMPARE = "python3 %src/compare_kestdump.py %tools/kestdump "
SAME = {"stdout_has": ["same: "]}


def member_source(name):
    return f"int {name}_function(void) {{ return 1; }}\nint {name}_data = 2;\n"


MEMBERS = ["a_member_with_a_rather_long_name", "b_second_long_member_name", "short"]
OBJECTS = " ".join(f"sub/{m}.o" for m in MEMBERS)
MEMBER_FILES = {f"sub/{m}.c": member_source(m) for m in MEMBERS}
COMPILE = [f"clang -m32 -c sub/{m}.c -o sub/{m}.o" for m in MEMBERS]

# Writes damaged archives around one real object.  Each is the smallest
# change that breaks one structure the reader must check.
DAMAGE = r'''
import struct, sys

obj = open("sub/short.o", "rb").read()

def header(name, size, end=b"`\n"):
    return b"%-16s%-12s%-6s%-6s%-8s%-10d" % (name, b"0", b"0", b"0", b"644", size) + end

def member(name, data):
    return header(name, len(data)) + data + (b"\n" if len(data) % 2 else b"")

def index(entries):
    body = struct.pack(">I", len(entries))
    body += b"".join(struct.pack(">I", pos) for _, pos in entries)
    body += b"".join(name + b"\0" for name, _ in entries)
    return member(b"/", body)

good = member(b"short.o/", obj)
first = 8 + len(index([(b"short_function", 0)]))
archives = {
    "truncated-header.a": b"!<arch>\n" + good + header(b"next.o/", 4)[:30],
    "size-past-end.a": b"!<arch>\n" + header(b"short.o/", len(obj) + 4096) + obj,
    "bad-terminator.a": b"!<arch>\n" + header(b"short.o/", len(obj), b"XX") + obj,
    "corrupt-index-count.a": b"!<arch>\n" + member(b"/", struct.pack(">I", 0x1000000)) + good,
    "corrupt-index-names.a": b"!<arch>\n" + member(b"/", struct.pack(">II", 1, 8) + b"abc") + good,
    "corrupt-index-offset.a": b"!<arch>\n" + index([(b"short_function", 1 << 30)]) + good,
    "long-name-offset.a": b"!<arch>\n" + member(b"//", b"short.o/\n") + member(b"/900", obj),
    "thin-in-thin.a": b"!<thin>\n" + member(b"//", b"inner.a/\n") + header(b"/0:8", len(obj)),
    "inner.a": b"!<thin>\n" + member(b"//", b"sub/short.o/\n") + header(b"/0", len(obj)),
    "good-index.a": b"!<arch>\n" + index([(b"short_function", first)]) + good,
    # A thin archive whose member lives inside a normal archive: the name
    # reference is followed by the member's header position in it.
    "nested.a": b"!<thin>\n" + member(b"//", b"good-index.a/\n") +
                header(b"/0:%d" % first, len(obj)),
}
for name, data in archives.items():
    open(name, "wb").write(data)
'''


def damaged(name, error):
    return (f"%tools/kestdump {name}",
            {"exit": 1, "stderr_has": [f"kestdump: {name}", error]})


CASES = [
    dict(name="c-library-archive", vek="--version",
         checks=[(COMPARE + "%L/libc.a", SAME)]),
    dict(name="compiler-support-archives", vek="--version",
         checks=[(COMPARE + "%G/libgcc.a %G/libgcc_eh.a %L/libm.a", SAME)]),
    dict(name="llvm-ar-archives", vek="--version",
         files=MEMBER_FILES,
         setup=COMPILE + [
             f"llvm-ar rcs long.a {OBJECTS}",
             f"llvm-ar rcs --format=bsd bsd.a {OBJECTS}",
             f"llvm-ar rcS noindex.a {OBJECTS}",
             f"llvm-ar rcsT thin.a {OBJECTS}",
             "mkdir -p lib && cd lib && llvm-ar rcsT libthin.a " +
             " ".join(f"../sub/{m}.o" for m in MEMBERS)],
         checks=[(COMPARE + "long.a bsd.a noindex.a thin.a lib/libthin.a", SAME),
                 ("%tools/kestdump --no-symbols long.a", {"stdout_has": [
                     "archive members 3 index 6 thin 0\n",
                     "member a_member_with_a_rather_long_name.o\n",
                     "member b_second_long_member_name.o\n"]}),
                 ("%tools/kestdump --no-symbols noindex.a",
                  {"stdout_has": ["archive members 3 index 0 thin 0\n"]}),
                 # Thin members are found beside the archive, not beside us.
                 ("%tools/kestdump --no-symbols lib/libthin.a", {"stdout_has": [
                     "archive members 3 index 6 thin 1\n",
                     "member lib/../sub/short.o\n"]})]),
    dict(name="damaged-archives", vek="--version",
         files=dict(MEMBER_FILES, **{"damage.py": DAMAGE}),
         setup=COMPILE + ["python3 damage.py"],
         checks=[(COMPARE + "good-index.a", SAME),
                 damaged("truncated-header.a", "Malformed archive"),
                 damaged("size-past-end.a", "Malformed archive"),
                 damaged("bad-terminator.a", "Malformed archive"),
                 damaged("corrupt-index-count.a", "Malformed archive"),
                 damaged("corrupt-index-names.a", "Malformed archive"),
                 damaged("corrupt-index-offset.a", "Malformed archive"),
                 damaged("long-name-offset.a", "Malformed archive"),
                 damaged("thin-in-thin.a", "Malformed archive"),
                 ("%tools/kestdump nested.a", {"stdout_has": [
                     "archive members 1 index 0 thin 1\nmember short.o\nformat elf32-i386 object\n",
                     "symbol 0 T .text GLOBAL,FUNCTION short_function\n"]})]),
]
