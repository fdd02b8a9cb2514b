#!/usr/bin/env python3
"""Compare what the object layer reads (kestdump) with llvm-readelf/llvm-nm.

    compare_kestdump.py KESTDUMP FILE...

For every object (a plain file or each member of an archive) it checks:
  - sections: every section kestdump lists has the name, size and flags of
    the ELF section at its index, and every PROGBITS, NOBITS, NOTE, GROUP
    and array section of the file is listed;
  - symbols: the symbol table entry by entry (name, value, binding, type,
    section), and the dynamic symbol table with version suffixes;
  - relocations: per section, offset, type and symbol name in order;
  - versions: definitions and needs of shared objects;
  - archives: member names in order and the symbol index (llvm-nm
    --print-armap).
Prints the first differences and exits 1 when there are any; prints one
summary line otherwise.
"""
import re
import subprocess
import sys

MAX_REPORTS = 60


class Unit:
    def __init__(self, name):
        self.name = name
        self.sections = {}  # index -> (name, size, flags set or letters, type)
        self.symbols = []
        self.dynsyms = []
        self.relocs = {}  # section name -> [(offset, type, symbol)]
        self.verdefs = []
        self.verneeds = []
        self.groups = {}  # group section index -> member section indexes


def run(args):
    proc = subprocess.run(args, capture_output=True, text=True, errors="replace")
    return proc.returncode, proc.stdout, proc.stderr


# ---------------------------------------------------------------- kestdump

def parse_kestdump(text):
    units, archive = [], {"members": [], "index": []}
    current = None
    for line in text.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("file", "member"):
            current = Unit(rest)
            if word == "member":
                archive["members"].append(rest)
        elif word == "format":
            if rest.endswith(" object"):
                units.append(current)
        elif word == "index":
            archive["index"].append(rest.split(" ", 1)[1])
        elif word == "section":
            index, size, flags, name = rest.split(" ", 3)
            current.sections[int(index)] = (name, int(size, 16),
                                            set(flags.split(",")) - {"-"})
        elif word in ("symbol", "dynsym"):
            value, cls, section, flags, name = rest.split(" ", 4)
            record = (name, int(value, 16), cls, section,
                      set(flags.split(",")) - {"-"})
            (current.symbols if word == "symbol" else current.dynsyms).append(record)
        elif word == "reloc":
            section, offset, howto, _addend, symbol = rest.split(" ", 4)
            current.relocs.setdefault(section, []).append(
                (int(offset, 16), howto, symbol))
        elif word == "verdef":
            index, _flags, name = rest.split(" ", 2)
            current.verdefs.append((int(index), name))
        elif word == "verneed":
            file, other, name = rest.split(" ", 2)
            current.verneeds.append((file, int(other), name))
    return units, archive


# ------------------------------------------------------------ llvm-readelf

SECTION_RE = re.compile(
    r"^\s*\[\s*(\d+)\] (\S*)\s+(\S+)\s+[0-9a-f]{8} [0-9a-f]{6} ([0-9a-f]{6}) "
    r"[0-9a-f]{2}(.*)$")
SECTION_TAIL_RE = re.compile(r"^ *([A-Za-z]*) +(\d+) +(\d+) +(\d+)\s*$")
SYMBOL_RE = re.compile(
    r"^\s*(\d+): ([0-9a-f]{8})\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+) ?(.*)$")
RELOC_RE = re.compile(r"^([0-9a-f]{8})\s+([0-9a-f]{8})\s+(\S+)(?:\s+[0-9a-f]{8}\s+(.*))?$")


def parse_readelf(text):
    units = []
    unit = None
    table = None  # current symbol table list
    reloc_section = None
    mode = None
    for line in text.splitlines():
        if line.startswith("File: "):
            unit = Unit(line[6:])
            units.append(unit)
            mode = None
            continue
        if unit is None:
            if not line.strip():
                continue
            unit = Unit("")
            units.append(unit)
        if line.startswith("Section Headers:"):
            mode = "sections"
            continue
        m = re.match(r"^Symbol table '(\S+)'", line)
        if m:
            mode = "symbols"
            table = unit.dynsyms if m.group(1) == ".dynsym" else unit.symbols
            continue
        m = re.match(r"^Relocation section '(\S+)'", line)
        if m:
            mode = "relocs"
            reloc_section = unit.relocs.setdefault(m.group(1), [])
            continue
        m = re.match(r"^COMDAT group section \[\s*(\d+)\]|^group section \[\s*(\d+)\]", line)
        if m:
            mode = "group"
            group = unit.groups.setdefault(int(m.group(1) or m.group(2)), [])
            continue
        if mode == "group":
            m = re.match(r"^\s+\[\s*(\d+)\]", line)
            if m:
                group.append(int(m.group(1)))
            elif not line.strip():
                mode = None
            continue
        if line.startswith("Version definition section"):
            mode = "verdef"
            continue
        if line.startswith("Version needs section"):
            mode = "verneed"
            need_file = None
            continue
        if line.startswith("Version symbols section") or not line.strip():
            if mode in ("symbols", "relocs", "verdef", "verneed", "group") and not line.strip():
                mode = None
            continue
        if mode == "sections":
            m = SECTION_RE.match(line)
            if m:
                tail = SECTION_TAIL_RE.match(m.group(5))
                flags = tail.group(1) if tail else ""
                info = int(tail.group(3)) if tail else 0
                unit.sections[int(m.group(1))] = (m.group(2), m.group(3),
                                                  int(m.group(4), 16), flags, info)
        elif mode == "symbols":
            m = SYMBOL_RE.match(line)
            if m and int(m.group(1)) != 0:
                table.append((m.group(8), int(m.group(2), 16), m.group(4),
                              m.group(5), m.group(7)))
        elif mode == "relocs":
            m = RELOC_RE.match(line)
            if m:
                reloc_section.append((int(m.group(1), 16), m.group(3),
                                      (m.group(4) or "").strip()))
        elif mode == "verdef":
            m = re.search(r"Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)", line)
            if m:
                unit.verdefs.append((int(m.group(1)), m.group(2)))
        elif mode == "verneed":
            m = re.search(r"File: (\S+)", line)
            if m:
                need_file = m.group(1)
            m = re.search(r"Name: (\S+)\s+Flags: .*Version: (\d+)", line)
            if m:
                unit.verneeds.append((need_file, int(m.group(2)), m.group(1)))
    return units


# ------------------------------------------------------------- comparison

LISTED_TYPES = {"PROGBITS", "NOBITS", "NOTE", "GROUP", "INIT_ARRAY",
                "FINI_ARRAY", "PREINIT_ARRAY", "DYNAMIC", "HASH", "GNU_HASH",
                "DYNSYM", "DYNSTR", "VERSYM", "VERDEF", "VERNEED"}

BINDINGS = {"LOCAL": "LOCAL", "GLOBAL": "GLOBAL", "WEAK": "WEAK",
            "UNIQUE": "UNIQUE"}
TYPES = {"FUNC": "FUNCTION", "OBJECT": "OBJECT", "TLS": "THREAD_LOCAL",
         "SECTION": "SECTION", "FILE": "FILE", "IFUNC": "INDIRECT_FUNCTION"}


class Comparison:
    def __init__(self):
        self.errors = []
        self.counts = {"objects": 0, "sections": 0, "symbols": 0,
                       "relocations": 0, "versions": 0, "members": 0,
                       "index entries": 0}

    def error(self, where, text):
        self.errors.append(f"{where}: {text}")

    def sections(self, where, mine, theirs, groups):
        for index, (name, size, flags) in sorted(mine.items()):
            if index not in theirs:
                self.error(where, f"section {index} {name} is not in the file")
                continue
            t_name, t_type, t_size, t_flags, _ = theirs[index]
            self.counts["sections"] += 1
            if t_type == "GROUP":
                # Relocation sections are no sections of their own, so a
                # group does not count them.
                t_size -= 4 * sum(1 for member in groups.get(index, [])
                                  if theirs.get(member, ("", ""))[1] in ("REL", "RELA"))
            if name != t_name or size != t_size:
                self.error(where, f"section {index}: {name} size {size:#x}, "
                                  f"llvm-readelf {t_name} size {t_size:#x}")
            expect = {
                "ALLOC": "A" in t_flags,
                "CODE": "X" in t_flags,
                "READONLY": "W" not in t_flags,
                "CONTENTS": t_type != "NOBITS",
                "TLS": "T" in t_flags,
                "MERGE": "M" in t_flags,
                "STRINGS": "S" in t_flags,
                # Group sections are never output as such.
                "EXCLUDE": "E" in t_flags or t_type == "GROUP",
            }
            for flag, wanted in expect.items():
                if (flag in flags) != wanted:
                    self.error(where, f"section {name}: flag {flag} is "
                                      f"{flag in flags}, llvm-readelf flags "
                                      f"'{t_flags}' type {t_type}")
        for index, (t_name, t_type, _, _, _) in theirs.items():
            if t_type in LISTED_TYPES and index not in mine:
                self.error(where, f"section {index} {t_name} ({t_type}) missing")

    def symbols(self, where, kind, mine, theirs, section_names):
        if len(mine) != len(theirs):
            self.error(where, f"{kind}: {len(mine)} symbols, llvm-readelf "
                              f"{len(theirs)}")
        for i, (m, t) in enumerate(zip(mine, theirs)):
            name, value, cls, section, flags = m
            t_name, t_value, t_type, t_bind, t_ndx = t
            self.counts["symbols"] += 1
            problems = []
            if name != t_name:
                problems.append(f"name {name!r} vs {t_name!r}")
            if t_ndx == "UND":
                t_section = "*UND*"
            elif t_ndx == "ABS":
                t_section = "*ABS*"
            elif t_ndx == "COM":
                t_section = "*COM*"
            else:
                t_section = section_names.get(int(t_ndx), "?")
            if section != t_section:
                problems.append(f"section {section} vs {t_section}")
            if t_ndx not in ("COM",) and value != t_value:
                problems.append(f"value {value:#x} vs {t_value:#x}")
            binding = BINDINGS.get(t_bind)
            # Undefined and common symbols carry no GLOBAL flag.
            if t_ndx not in ("UND", "COM") and binding and binding not in flags:
                problems.append(f"binding {t_bind} not in {sorted(flags)}")
            if t_ndx == "UND" and t_bind == "WEAK" and "WEAK" not in flags:
                problems.append("weak undefined without WEAK")
            sym_type = TYPES.get(t_type)
            if sym_type and t_ndx != "UND" and sym_type not in flags:
                problems.append(f"type {t_type} not in {sorted(flags)}")
            if problems:
                self.error(where, f"{kind} {i + 1} {t_name}: " + "; ".join(problems))

    def relocs(self, where, mine, theirs, sections):
        # llvm-readelf names the relocation section; map it to its target
        # through sh_info.
        by_name = {v[0]: v for v in sections.values()}
        for rel_name, entries in theirs.items():
            rel = by_name.get(rel_name)
            if rel is None or rel[1] not in ("REL", "RELA"):
                continue
            target = sections.get(rel[4], ("?",))[0]
            got = mine.get(target, [])
            if len(got) != len(entries):
                self.error(where, f"relocations of {target}: {len(got)}, "
                                  f"llvm-readelf {len(entries)}")
            for (offset, howto, symbol), (t_offset, t_type, t_symbol) in zip(got, entries):
                self.counts["relocations"] += 1
                if offset != t_offset or howto != t_type or (
                        t_symbol and symbol != t_symbol):
                    self.error(where, f"relocation in {target}: {offset:#x} "
                                      f"{howto} {symbol}, llvm-readelf "
                                      f"{t_offset:#x} {t_type} {t_symbol}")

    def unit(self, mine, theirs):
        where = theirs.name or mine.name
        self.counts["objects"] += 1
        self.sections(where, mine.sections, theirs.sections, theirs.groups)
        names = {i: v[0] for i, v in theirs.sections.items()}
        self.symbols(where, "symbol", mine.symbols, theirs.symbols, names)
        self.symbols(where, "dynsym", mine.dynsyms, theirs.dynsyms, names)
        # Shared objects carry dynamic relocations, which kestdump does not
        # list.
        if not theirs.dynsyms:
            self.relocs(where, mine.relocs, theirs.relocs, theirs.sections)
        if mine.verdefs != theirs.verdefs:
            self.error(where, f"version definitions {mine.verdefs[:5]}... vs "
                              f"{theirs.verdefs[:5]}...")
        if sorted(mine.verneeds) != sorted(theirs.verneeds):
            self.error(where, f"version needs {sorted(mine.verneeds)[:5]}... vs "
                              f"{sorted(theirs.verneeds)[:5]}...")
        self.counts["versions"] += len(theirs.verdefs) + len(theirs.verneeds)


def armap(path):
    _, out, _ = run(["llvm-nm", "--print-armap", path])
    names = []
    if not out.startswith("Archive map"):
        return names
    for line in out.splitlines()[1:]:
        if not line.strip():
            break
        names.append(line.rsplit(" in ", 1)[0])
    return names


def archive_members(path):
    _, out, _ = run(["llvm-ar", "t", path])
    return [line.rsplit("/", 1)[-1] for line in out.splitlines()]


def compare_file(kestdump, path, comparison):
    code, out, err = run([kestdump, path])
    if code != 0:
        comparison.error(path, f"kestdump failed ({code}): {err.strip()[:500]}")
    mine, archive = parse_kestdump(out)
    _, text, _ = run(["llvm-readelf", "-S", "-s", "-r", "-V", "-g", "--dyn-syms",
                      "--wide", path])
    theirs = parse_readelf(text)
    if archive["members"] or out.find("archive members") >= 0:
        members = archive_members(path)
        got = [m.rsplit("/", 1)[-1] for m in archive["members"]]
        if got != members:
            comparison.error(path, f"members {got[:5]}... vs llvm-ar {members[:5]}...")
        comparison.counts["members"] += len(got)
        index = armap(path)
        if archive["index"] != index:
            comparison.error(path, f"index of {len(archive['index'])} names vs "
                                   f"llvm-nm {len(index)}")
        comparison.counts["index entries"] += len(index)
    if len(mine) != len(theirs):
        comparison.error(path, f"{len(mine)} objects, llvm-readelf {len(theirs)}")
    for m, t in zip(mine, theirs):
        comparison.unit(m, t)


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    comparison = Comparison()
    for path in sys.argv[2:]:
        compare_file(sys.argv[1], path, comparison)
    # Neither side reading anything (a missing input, a tool that printed
    # nothing) must not pass as agreement.
    if comparison.counts["objects"] == 0:
        comparison.error(" ".join(sys.argv[2:]), "no object was compared")
    if comparison.errors:
        for e in comparison.errors[:MAX_REPORTS]:
            print(e)
        print(f"{len(comparison.errors)} differences")
        return 1
    print("same: " + ", ".join(f"{v} {k}" for k, v in comparison.counts.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())
