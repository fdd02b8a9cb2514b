#!/usr/bin/env python3
"""Table-driven end-to-end runner.

A case file (tests/e2e/cases/*.py) defines CASES, a list of dicts. Each case
runs in a fresh temporary directory, which is also the working directory of
every command. Keys (all optional except name and vek):

  name           case name, printed on failure
  files          {relative path: text} written before anything runs
  setup          list of shell commands that make the inputs (clang -m32 -c,
                 llvm-mc, yaml2obj, llvm-ar, ...); each must exit 0
  vek            the vek command line after the program name (a string,
                 split with shlex; or a list of arguments); a case without
                 it runs only its setup and checks
  stdin          text fed to vek's standard input
  env            extra environment variables for vek
  exit           expected exit status of vek (default 0)
  stdout         exact expected standard output
  stderr         exact expected standard error
  stdout_has     list of substrings standard output must contain
  stderr_has     list of substrings standard error must contain
  stderr_lacks   list of substrings standard error must not contain
  stdout_match   list of regular expressions standard output must match
  stderr_match   list of regular expressions standard error must match
  stdout_file    path (relative to tests/e2e/) of a golden file for stdout
  exists         files that must exist afterwards
  absent         files that must not exist afterwards
  stdout_lacks   list of substrings standard output must not contain
  checks         list of (shell command, {check keys}) run after vek; the
                 check keys are exit and the stream keys above (stdout,
                 stdout_has, stdout_lacks, stdout_match and the same for
                 stderr) — use this for llvm-readelf inspection and for
                 running the linked program
  readelf_warnings_ok
                 true for a case that deliberately writes an odd ELF file:
                 without it, every ELF file that a successful vek run names
                 as its output (-o FILE, -oFILE, --output=FILE) goes through
                 `llvm-readelf -a`, and the case fails when that warns
                 ("warning" on its error stream, "warning:" in its
                 listing); this covers the case's vek command and the %vek
                 runs in setup and checks commands that exit 0

In commands, %vek is replaced by the vek binary, %tools by the directory of
the test helper programs, %src by the source tree's tests/e2e directory, and
%G and %L by the i386 start-file/libgcc directory and /usr/lib32.

A key not listed here, or a list key given a bare string, fails the case.
"""
import argparse
import contextlib
import os
import re
import runpy
import shlex
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def libgcc_dir():
    try:
        out = subprocess.run(["clang", "-m32", "-print-libgcc-file-name"],
                             capture_output=True, text=True, check=True).stdout
        return os.path.dirname(out.strip())
    except (OSError, subprocess.CalledProcessError):
        return ""


class Failure(Exception):
    pass


STREAM_KEYS = {p + s for p in ("stdout", "stderr") for s in ("", "_has", "_lacks", "_match")}
CASE_KEYS = STREAM_KEYS | {"name", "files", "setup", "vek", "stdin", "env", "exit",
                           "stdout_file", "exists", "absent", "checks", "readelf_warnings_ok"}
CHECK_KEYS = STREAM_KEYS | {"exit"}
# Keys whose value is a list of strings: a bare string would be taken one
# character at a time and check next to nothing.
LIST_KEYS = {k for k in STREAM_KEYS if "_" in k} | {"setup", "exists", "absent"}


def key_errors(where, keys, allowed, table):
    errors = [f"{where}: unknown key {k!r}" for k in sorted(set(keys) - allowed)]
    for k in sorted(set(keys) & LIST_KEYS):
        value = table[k]
        if not isinstance(value, (list, tuple)) or not all(isinstance(v, str) for v in value):
            errors.append(f"{where}: {k!r} must be a list of strings")
    return errors


def case_errors(case):
    """What is wrong with the shape of a case, so that a misspelt or
    misshapen expectation fails instead of checking nothing."""
    if not isinstance(case, dict):
        return [f"case {case!r} is not a dict"]
    where = f"case {case.get('name', '?')!r}"
    errors = [] if "name" in case else [f"{where}: no name"]
    errors += key_errors(where, case.keys(), CASE_KEYS, case)
    for i, check in enumerate(case.get("checks", [])):
        if (not isinstance(check, (list, tuple)) or len(check) != 2
                or not isinstance(check[0], str) or not isinstance(check[1], dict)):
            errors.append(f"{where}: check {i} is not (command, {{keys}})")
            continue
        errors += key_errors(f"{where} check `{check[0]}`", check[1].keys(), CHECK_KEYS,
                             check[1])
    return errors


def expand(text, subst):
    for key, value in subst.items():
        text = text.replace(key, value)
    return text


def check_stream(label, actual, expected, prefix, errors):
    if prefix in expected and actual != expected[prefix]:
        errors.append(f"{label}: expected exactly\n{expected[prefix]!r}\ngot\n{actual!r}")
    for s in expected.get(prefix + "_has", []):
        if s not in actual:
            errors.append(f"{label}: missing {s!r} in\n{actual}")
    for s in expected.get(prefix + "_lacks", []):
        if s in actual:
            errors.append(f"{label}: unexpected {s!r} in\n{actual}")
    for pattern in expected.get(prefix + "_match", []):
        if not re.search(pattern, actual, re.M):
            errors.append(f"{label}: no match for /{pattern}/ in\n{actual}")


def output_files(args):
    """The files a vek command line names as its output."""
    names = []
    for i, arg in enumerate(args):
        if arg in ("-o", "--output", "-output") and i + 1 < len(args):
            names.append(args[i + 1])
        elif arg.startswith("--output=") or arg.startswith("-output="):
            names.append(arg.split("=", 1)[1])
        elif arg.startswith("-o") and len(arg) > 2 and not arg.startswith("-oformat"):
            names.append(arg[2:])
    return names


def readelf_warnings(tmp, names, errors):
    """llvm-readelf -a must find nothing to warn about in ELF outputs."""
    for name in names:
        path = os.path.join(tmp, name)
        try:
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
        except OSError:
            continue
        c = subprocess.run(["llvm-readelf", "-a", path], cwd=tmp, capture_output=True,
                           text=True, errors="replace", timeout=600)
        # Its warnings go to the error stream; the listing itself may show
        # names with "warning" in them (.kiv.warning sections), so there
        # only the message form counts.
        for stream, mark in ((c.stderr, "warning"), (c.stdout, "warning:")):
            lines = [l for l in stream.splitlines() if mark in l.lower()]
            if lines:
                errors.append(f"llvm-readelf -a {name} warns:\n" + "\n".join(lines[:10]))
                break


def vek_outputs_in(cmd, vek):
    """The output files of the vek runs in a shell command line."""
    names = []
    for part in re.split(r"&&|\|\||;|\|", cmd):
        try:
            words = shlex.split(part)
        except ValueError:
            continue
        words = [w for w in words if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w) and w != "env"]
        if words and words[0] == vek:
            names += output_files(words[1:])
    return names


def case_directory(keep):
    """A fresh temporary directory, or with --keep the directory KEEP made
    anew and left behind."""
    if keep is None:
        return tempfile.TemporaryDirectory(prefix="vek-e2e-")
    shutil.rmtree(keep, ignore_errors=True)
    os.makedirs(keep)
    return contextlib.nullcontext(keep)


def run_case(case, vek, tools, keep=None):
    subst = {"%vek": vek, "%tools": tools, "%src": HERE, "%G": libgcc_dir(),
             "%L": "/usr/lib32"}
    with case_directory(keep) as tmp:
        for rel, text in case.get("files", {}).items():
            path = os.path.join(tmp, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        for cmd in case.get("setup", []):
            cmd = expand(cmd, subst)
            r = subprocess.run(cmd, shell=True, cwd=tmp, capture_output=True, text=True)
            if r.returncode != 0:
                raise Failure(f"setup failed: {cmd}\n{r.stdout}{r.stderr}")
            if not case.get("readelf_warnings_ok"):
                setup_errors = []
                readelf_warnings(tmp, vek_outputs_in(cmd, vek), setup_errors)
                if setup_errors:
                    raise Failure(f"setup `{cmd}`: " + "\n".join(setup_errors))
        if "vek" not in case:
            r = subprocess.CompletedProcess([], 0, "", "")
            args = None
        else:
            args = case["vek"]
        if args is None:
            pass
        elif isinstance(args, str):
            args = shlex.split(expand(args, subst))
        else:
            args = [expand(a, subst) for a in args]
        env = dict(os.environ)
        env.update(case.get("env", {}))
        if args is not None:
            r = subprocess.run([vek] + args, cwd=tmp, capture_output=True, text=True,
                               input=case.get("stdin"), env=env, timeout=600)
        errors = []
        want_exit = case.get("exit", 0)
        if r.returncode != want_exit:
            errors.append(f"exit status {r.returncode}, expected {want_exit}")
        if r.returncode < 0 or r.returncode >= 128:
            errors.append(f"vek died with signal/status {r.returncode}")
        if args is not None and r.returncode == 0 and not case.get("readelf_warnings_ok"):
            readelf_warnings(tmp, output_files(args), errors)
        stdout_expected = dict(case)
        if "stdout_file" in case:
            with open(os.path.join(HERE, case["stdout_file"])) as f:
                stdout_expected["stdout"] = f.read()
        check_stream("stdout", r.stdout, stdout_expected, "stdout", errors)
        check_stream("stderr", r.stderr, case, "stderr", errors)
        for rel in case.get("exists", []):
            if not os.path.exists(os.path.join(tmp, rel)):
                errors.append(f"expected file {rel} to exist")
        for rel in case.get("absent", []):
            if os.path.exists(os.path.join(tmp, rel)):
                errors.append(f"expected file {rel} to be absent")
        for cmd, expected in case.get("checks", []):
            cmd = expand(cmd, subst)
            c = subprocess.run(cmd, shell=True, cwd=tmp, capture_output=True,
                               text=True, timeout=600)
            if c.returncode == 0 and not case.get("readelf_warnings_ok"):
                readelf_warnings(tmp, vek_outputs_in(cmd, vek), errors)
            if c.returncode != expected.get("exit", 0):
                errors.append(f"check `{cmd}`: exit {c.returncode}, expected "
                              f"{expected.get('exit', 0)}\n{c.stdout}{c.stderr}")
            check_stream(f"check `{cmd}` stdout", c.stdout, expected, "stdout", errors)
            check_stream(f"check `{cmd}` stderr", c.stderr, expected, "stderr", errors)
        if errors:
            raise Failure("\n".join(errors) + f"\n--- vek stdout:\n{r.stdout}"
                          f"--- vek stderr:\n{r.stderr}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vek", required=True)
    ap.add_argument("--tools", default="")
    ap.add_argument("-k", help="run only cases whose name contains this")
    ap.add_argument("--keep", help="run each case in KEEP/FILE/CASE and leave it there "
                    "(to compare the outputs of two builds)")
    ap.add_argument("case_files", nargs="+")
    opts = ap.parse_args()
    vek = os.path.abspath(opts.vek)
    failed = 0
    total = 0
    for path in opts.case_files:
        cases = runpy.run_path(path)["CASES"]
        for case in cases:
            if opts.k and opts.k not in str(case.get("name", "")):
                continue
            total += 1
            shape = case_errors(case)
            if shape:
                failed += 1
                print("FAIL " + "\n".join(shape) + "\n")
                continue
            try:
                keep = None
                if opts.keep:
                    stem = os.path.splitext(os.path.basename(path))[0]
                    keep = os.path.join(os.path.abspath(opts.keep), stem,
                                        re.sub(r"[^A-Za-z0-9_.-]", "_", case["name"]))
                run_case(case, vek, os.path.abspath(opts.tools), keep)
                print(f"PASS {case['name']}")
            except Failure as e:
                failed += 1
                print(f"FAIL {case['name']}\n{e}\n")
            except subprocess.TimeoutExpired as e:
                failed += 1
                print(f"FAIL {case['name']}: timeout {e}\n")
    print(f"{total - failed}/{total} cases passed")
    return 1 if failed or total == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
