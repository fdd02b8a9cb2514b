# Real build systems driving vek: an autotools project whose shared library
# libtool builds (libtool decides from `$LD -v` whether the linker takes the
# usual shared-library options), and a Meson project with a shared library
# and a program (Meson picks its linker model from the version line). Both
# build with vek as the linker, and the programs run against their
# libraries. The binary tools the build systems look for are LLVM's.

LLVM_TOOLS = "AR=llvm-ar RANLIB=llvm-ranlib NM=llvm-nm OBJDUMP=llvm-objdump STRIP=llvm-strip"

GREET_C = r"""
#include <stdio.h>
#include "greet.h"
static int calls;
int greet(const char *who) { printf("hello %s\n", who); return ++calls; }
"""
GREET_H = "int greet(const char *who);\n"
HELLO_C = r"""
#include "greet.h"
int main(void) { greet("autotools"); return greet("again") == 2 ? 0 : 1; }
"""
CONFIGURE_AC = """AC_INIT([greet], [1.0])
AC_CONFIG_AUX_DIR([build-aux])
AM_INIT_AUTOMAKE([foreign])
AC_PROG_CC
AM_PROG_AR
LT_INIT
AC_CONFIG_FILES([Makefile])
AC_OUTPUT
"""
MAKEFILE_AM = """lib_LTLIBRARIES = libgreet.la
libgreet_la_SOURCES = greet.c greet.h
libgreet_la_LDFLAGS = -version-info 3:0:2
bin_PROGRAMS = hello
hello_SOURCES = hello.c
hello_LDADD = libgreet.la
"""
AUTOTOOLS_FILES = {"configure.ac": CONFIGURE_AC, "Makefile.am": MAKEFILE_AM,
                   "greet.c": GREET_C, "greet.h": GREET_H, "hello.c": HELLO_C}
AUTOTOOLS_CHECKS = [
    # The shared-library settings (the first of each in the script).
    ("grep -m1 '^build_libtool_libs=' libtool && grep -m1 '^with_gnu_ld=' libtool",
     {"stdout": "build_libtool_libs=yes\nwith_gnu_ld=\"yes\"\n"}),
    ("llvm-readelf -h -d .libs/libgreet.so.1.2.0",
     {"stdout_match": [r"Class: +ELF32", r"Type: +DYN", r"\(SONAME\) +Library soname: \[libgreet\.so\.1\]"]}),
    ("llvm-readelf -d .libs/hello", {"stdout_has": ["Shared library: [libgreet.so.1]"]}),
    ("./hello", {"stdout": "hello autotools\nhello again\n"}),
    ("make -s install DESTDIR=$PWD/root > /dev/null && "
     "LD_LIBRARY_PATH=$PWD/root/usr/local/lib root/usr/local/bin/hello",
     {"stdout": "hello autotools\nhello again\n"}),
]

MESON_BUILD = """project('demo', 'c')
lib = shared_library('demo', 'demo.c', version: '1.2.3', soversion: '1')
exe = executable('app', 'app.c', link_with: lib)
test('app', exe)
"""
DEMO_C = "#include <stdio.h>\nint demo(int x) { printf(\"demo %d\\n\", x); return x * 2; }\n"
APP_C = "int demo(int);\nint main(void) { return demo(21) == 42 ? 0 : 1; }\n"

CASES = [
    dict(name="autotools-libtool-with-vek-as-LD",
         files=AUTOTOOLS_FILES,
         setup=["autoreconf -fi > /dev/null 2>&1",
                f"./configure -q CC='clang -m32 --ld-path=%vek' LD=%vek {LLVM_TOOLS}",
                "make -s > /dev/null"],
         checks=AUTOTOOLS_CHECKS),
    # The same project through -fuse-ld=vek, which finds ld.vek on PATH.
    # libtool must still be told the linker's name: it would otherwise ask
    # the driver, which answers with the system linker.
    dict(name="autotools-libtool-through-clang-fuse-ld",
         files=AUTOTOOLS_FILES,
         setup=["autoreconf -fi > /dev/null 2>&1",
                "PATH=$(dirname %vek):$PATH ./configure -q CC='clang -m32 -fuse-ld=vek' LD=ld.vek "
                + LLVM_TOOLS,
                "PATH=$(dirname %vek):$PATH make -s > /dev/null"],
         checks=AUTOTOOLS_CHECKS),
    dict(name="meson-shared-library-and-program",
         files={"meson.build": MESON_BUILD, "demo.c": DEMO_C, "app.c": APP_C},
         setup=[f"env CC='clang -m32' CC_LD=%vek {LLVM_TOOLS} READELF=llvm-readelf "
                "meson setup out > setup.log 2>&1 || { cat setup.log; false; }",
                f"env {LLVM_TOOLS} READELF=llvm-readelf meson compile -C out > /dev/null"],
         checks=[("grep -E '^C linker for the host machine' setup.log",
                  {"stdout_match": [r": clang -m32 ld\.bfd \S+\n"]}),
                 ("llvm-readelf -h -d out/libdemo.so.1.2.3",
                  {"stdout_match": [r"Class: +ELF32", r"\(SONAME\) +Library soname: \[libdemo\.so\.1\]"]}),
                 ("llvm-readelf -d out/app",
                  {"stdout_match": [r"Shared library: \[libdemo\.so\.1\]", r"\$ORIGIN"]}),
                 ("out/app", {"stdout": "demo 21\n"}),
                 (f"env {LLVM_TOOLS} READELF=llvm-readelf meson test -C out > /dev/null && echo ok",
                  {"stdout": "ok\n"})]),
]
