"""The workloads of bench/link-speed and bench/compare-outputs: how each is
generated and the link line of each, with the linker's name left out.

  static      a C program that takes the address of nearly every global
              symbol of Debian's i386 libcrypto.a, libssl.a, libsqlite3.a,
              liblua5.4.a and libz.a, linked -static with libc.a
  exec-N      a dynamic executable of N generated C objects compiled
              -g -O1 -ffunction-sections -fdata-sections
  shared-N    the same sources compiled -fPIC, linked -shared
"""
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

L = "/usr/lib32"
DEB = "/usr/lib/i386-linux-gnu"
STATIC_LIBS = ["libssl.a", "libcrypto.a", "libsqlite3.a", "liblua5.4.a", "libz.a"]
FUNCS = 120


def libgcc_dir():
    out = subprocess.run(["clang", "-m32", "-print-libgcc-file-name"], capture_output=True,
                         text=True, check=True).stdout
    return os.path.dirname(out.strip())


def _static_symbols():
    """Global symbols defined exactly once across the static libraries."""
    count = {}
    for lib in STATIC_LIBS:
        out = subprocess.run(["llvm-nm", "-g", "--defined-only", "--format=just-symbols",
                              os.path.join(DEB, lib)], capture_output=True, text=True,
                             check=True).stdout
        for name in out.split():
            if name.endswith(":") or name.startswith("__x86.") or name.startswith("."):
                continue
            count[name] = count.get(name, 0) + 1
    return sorted(n for n, c in count.items() if c == 1 and n != "main")


def make_static(root):
    d = os.path.join(root, "static")
    obj = os.path.join(d, "main.o")
    if os.path.exists(obj):
        return
    for lib in STATIC_LIBS:
        if not os.path.exists(os.path.join(DEB, lib)):
            raise SystemExit(f"missing {DEB}/{lib}: run bench/setup-i386-libs first")
    os.makedirs(d, exist_ok=True)
    names = _static_symbols()
    lines = ["#include <stdio.h>"]
    lines += [f"extern char {n}[];" for n in names]
    lines.append("static void *const table[] = {")
    lines += [f"  {n}," for n in names]
    lines.append("};")
    lines.append("int main(int argc, char **argv) { (void)argv;"
                 " printf(\"%u\\n\", (unsigned)(sizeof table / sizeof table[0]));"
                 " return table[argc] == 0; }")
    src = os.path.join(d, "main.c")
    with open(src, "w") as f:
        f.write("\n".join(lines) + "\n")
    subprocess.run(["clang", "-m32", "-O1", "-fno-pic", "-fno-pie", "-c", src, "-o", obj],
                   check=True)


def _source(i, files):
    lines = ["#include <stdio.h>", "#include <string.h>", "extern int g_counter;"]
    for j in range(FUNCS):
        lines.append(f"int f_{(i * 7 + j) % files}_{(j * 13 + 5) % FUNCS}(int);")
    lines.append(f"int data_{i}[16] = {{{i}}};")
    lines.append(f"const char *const table_{i}[] = {{\"shared name {i % 10}\", \"file {i}\"}};")
    for j in range(FUNCS):
        callee = f"f_{(i * 7 + j) % files}_{(j * 13 + 5) % FUNCS}"
        lines.append(
            f"int f_{i}_{j}(int x) {{\n"
            f"  if (x <= 0) return data_{i}[{j % 16}] + (int)strlen(table_{i}[{j % 2}]);\n"
            f"  if (x == 1000) printf(\"function {j} of file %d: %d\\n\", {i}, x);\n"
            f"  if (x == 1001) puts(\"message {i} {j}\");\n"
            f"  g_counter += x;\n"
            f"  return {callee}(x - 1) + {j};\n}}")
    if i == 0:
        lines.append("int g_counter;")
        lines.append("int main(void) { printf(\"%d\\n\", f_0_0(3)); return 0; }")
    return "\n".join(lines) + "\n"


def make_generated(root, files, pic):
    d = os.path.join(root, f"gen{files}", "pic" if pic else "exec")
    done = os.path.join(d, "done")
    if os.path.exists(done):
        return
    os.makedirs(d, exist_ok=True)
    flags = ["-m32", "-g", "-O1", "-ffunction-sections", "-fdata-sections"]
    flags += ["-fPIC"] if pic else ["-fno-pic", "-fno-pie"]

    def one(i):
        src = os.path.join(d, f"f{i}.c")
        with open(src, "w") as f:
            f.write(_source(i, files))
        subprocess.run(["clang", *flags, "-c", src, "-o", os.path.join(d, f"f{i}.o")],
                       check=True)

    with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
        list(pool.map(one, range(files)))
    open(done, "w").close()


def generated_objects(root, files, pic):
    d = os.path.join(root, f"gen{files}", "pic" if pic else "exec")
    return [os.path.join(d, f"f{i}.o") for i in range(files)]


def link_args(root, name, out):
    """The arguments after the linker's name for workload NAME, writing OUT
    (no -o when OUT is None)."""
    args = _link_args(root, name)
    return args if out is None else ["-o", out] + args


def _link_args(root, name):
    G = libgcc_dir()
    if name == "static":
        return ["-m", "elf_i386", "-static", f"{L}/crt1.o", f"{L}/crti.o",
                f"{G}/crtbeginT.o", f"-L{G}", f"-L{L}", f"-L{DEB}",
                os.path.join(root, "static", "main.o"), "-lssl", "-lcrypto", "-lsqlite3",
                "-llua5.4", "-lz", "-lm", "--start-group", "-lgcc", "-lgcc_eh", "-lc",
                "--end-group", f"{G}/crtend.o", f"{L}/crtn.o"]
    kind, files = name.split("-")
    files = int(files)
    if kind == "exec":
        return ["-m", "elf_i386", "--eh-frame-hdr", "-dynamic-linker", "/lib/ld-linux.so.2",
                f"{L}/crt1.o", f"{L}/crti.o", f"{G}/crtbegin.o", f"-L{G}", f"-L{L}",
                *generated_objects(root, files, False), "-lgcc", "--as-needed", "-lgcc_s",
                "--no-as-needed", "-lc", "-lgcc", f"{G}/crtend.o", f"{L}/crtn.o"]
    return ["-m", "elf_i386", "--eh-frame-hdr", "-shared", "-soname", "libgen.so",
            f"{L}/crti.o", f"{G}/crtbeginS.o", f"-L{G}", f"-L{L}",
            *generated_objects(root, files, True), "-lc", f"{G}/crtendS.o", f"{L}/crtn.o"]


def make(root, names):
    for name in names:
        if name == "static":
            make_static(root)
        else:
            kind, files = name.split("-")
            make_generated(root, int(files), kind == "shared")


if __name__ == "__main__":
    # speed_workloads.py args NAME: prints NAME's link arguments (no -o), one a line,
    # generating the workload first.
    import sys
    bench_root = os.environ.get("BENCH_DIR", "/tmp/vek-bench")
    if len(sys.argv) != 3 or sys.argv[1] != "args":
        raise SystemExit("usage: speed_workloads.py args NAME")
    make(bench_root, [sys.argv[2]])
    print("\n".join(link_args(bench_root, sys.argv[2], None)))
