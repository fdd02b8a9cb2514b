#!/bin/sh
# Time and peak memory of reading every member of the i386 C library through
# the object layer: recognition, all symbols, all relocations.
#   bench/read-libc.sh [BUILD-DIR] [ARCHIVE]
set -eu
build=${1:-build}
archive=${2:-/usr/lib32/libc.a}
tool="$build/tests/bench_read_archive"
[ -x "$tool" ] || { echo "read-libc.sh: build $tool first" >&2; exit 2; }
echo "one pass:"
/usr/bin/time -f "  peak memory %M KiB, %e s elapsed" "$tool" "$archive"
echo "ten passes:"
/usr/bin/time -f "  peak memory %M KiB, %e s elapsed" "$tool" --repeat 10 "$archive"
