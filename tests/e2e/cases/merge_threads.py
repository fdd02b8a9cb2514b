# Tens of thousands of mergeable strings, cut and hashed on the thread
# pool: the link writes the same bytes at every thread count, every string
# keeps its bytes, and tails and copies are shared.

import os
import runpy

_threads = runpy.run_path(os.path.join(os.path.dirname(__file__), "threads.py"))
same_at_every_count = _threads["same_at_every_count"]
program = _threads["program"]

COUNT = 12000


def table(name, strings):
    body = ",\n".join(f'  "{s}"' for s in strings)
    return (f"const char *const {name}[] = {{\n{body}\n}};\n"
            f"const int {name}_count = {len(strings)};\n")


# a: whole strings; b: their tails, copies of some, and new ones.
A = [f"s{i}_alpha_{i % 97}" for i in range(COUNT)] + [f"x{i}" for i in range(COUNT)]
B = ([f"{i}_alpha_{i % 97}" for i in range(COUNT)] + [f"s{i}_alpha_{i % 97}" for i in range(1, COUNT, 2)]
     + [f"t{i}_beta" for i in range(COUNT)])

MAIN = r"""
#include <stdio.h>
extern const char *const a[], *const b[];
extern const int a_count, b_count;
static unsigned long sum(const char *const *t, int n, unsigned long h) {
  for (int i = 0; i < n; i++)
    for (const char *p = t[i]; *p; p++) h = h * 31 + (unsigned char)*p;
  return h;
}
int main(void) {
  printf("%lu\n", sum(b, b_count, sum(a, a_count, 0)));
  return 0;
}
"""


def expected():
    h = 0
    for s in A + B:
        for c in s:
            h = (h * 31 + ord(c)) & 0xFFFFFFFF
    return f"{h}\n"


CASES = [dict(
    name="many-strings-every-thread-count",
    files={"a.c": table("a", A), "b.c": table("b", B), "main.c": MAIN},
    setup=[f"clang -m32 -c -O1 -g {f}.c -o {f}.o" for f in ("a", "b", "main")],
    checks=[same_at_every_count(program("dyn", "../main.o ../a.o ../b.o", False)),
            ("t1/prog", {"stdout": expected()})])]
