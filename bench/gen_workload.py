#!/usr/bin/env python3
"""Generates a synthetic link workload: N C files with many small functions
that call each other across files, plus a freestanding _start, compiled with
clang -m32 -ffunction-sections (optionally -g) into OUT/obj/*.o."""
import argparse
import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

ap = argparse.ArgumentParser()
ap.add_argument("out")
ap.add_argument("--files", type=int, default=400)
ap.add_argument("--funcs", type=int, default=100)
ap.add_argument("--debug", action="store_true")
ap.add_argument("--lto", choices=["full", "thin"], help="compile to LLVM bitcode for -flto")
opts = ap.parse_args()

src = os.path.join(opts.out, "src")
obj = os.path.join(opts.out, "obj")
os.makedirs(src, exist_ok=True)
os.makedirs(obj, exist_ok=True)

def write_file(i):
    lines = ["extern int g_counter;"]
    for j in range(opts.funcs):
        callee_file = (i * 7 + j) % opts.files
        callee = (j * 13 + 5) % opts.funcs
        lines.append(f"int f_{callee_file}_{callee}(int);")
    lines.append(f"static const char names_{i}[] = \"file{i}\";")
    lines.append(f"int data_{i}[16] = {{{i}}};")
    for j in range(opts.funcs):
        callee_file = (i * 7 + j) % opts.files
        callee = (j * 13 + 5) % opts.funcs
        lines.append(
            f"int f_{i}_{j}(int x) {{ if (x <= 0) return data_{i}[{j % 16}] + names_{i}[{j % 4}];"
            f" g_counter += x; return f_{callee_file}_{callee}(x - 1) + {j}; }}")
    if opts.lto:
        # Keeps every function alive through link-time optimisation, so that
        # the plugin generates all of the code.
        table = ", ".join(f"f_{i}_{j}" for j in range(opts.funcs))
        lines.append(f"__attribute__((used)) int (*const keep_{i}[])(int) = {{{table}}};")
    path = os.path.join(src, f"f{i}.c")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    flags = ["-m32", "-O1", "-fno-pic", "-fno-pie", "-ffreestanding", "-ffunction-sections",
             "-fdata-sections"] + (["-g"] if opts.debug else [])
    if opts.lto:
        flags.append("-flto" if opts.lto == "full" else "-flto=thin")
    subprocess.run(["clang", *flags, "-c", path, "-o", os.path.join(obj, f"f{i}.o")], check=True)

with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
    list(pool.map(write_file, range(opts.files)))

with open(os.path.join(src, "start.s"), "w") as f:
    f.write(""".globl _start
.globl g_counter
.data
g_counter: .long 0
.text
_start:
  pushl $3
  call f_0_0
  addl $4, %esp
  movl $1, %eax
  movl $0, %ebx
  int $0x80
""")
subprocess.run(["llvm-mc", "-triple=i386", "-filetype=obj", os.path.join(src, "start.s"),
                "-o", os.path.join(obj, "start.o")], check=True)
