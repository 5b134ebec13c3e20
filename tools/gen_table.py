#!/usr/bin/env python3
"""Turns a catalogue table into a C++ header holding it as a static array.

Usage: gen_table.py <table.tsv> <header.hpp> <name>

The table has one entry per line, NAME<TAB>value, in definition order; blank
lines and lines starting with '#' are skipped. A value is an integer, or
'BASE + integer' where BASE names a constant of the class that the entries
belong to (the module resolves it). The header defines, in the namespace
zeqkit::tables::<name>:

    struct Entry { const char* name; const char* base; long long value; };
    inline constexpr Entry kEntries[] = {...};    // definition order
    inline constexpr std::size_t kCount = ...;

with base == nullptr for a plain integer value. Names must be identifiers and
unique; plain values (and base-relative values per base) must be unique.
"""
import os
import re
import sys

_IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_VALUE = re.compile(r"^(?:([A-Za-z_][A-Za-z0-9_]*)\s*\+\s*)?(-?\d+)$")


def Fail(path, lineNo, msg):
    sys.exit(f"{path}:{lineNo}: {msg}")


def ReadTable(path):
    entries = []
    names = set()
    values = set()
    with open(path, encoding="utf-8") as f:
        for lineNo, raw in enumerate(f, 1):
            line = raw.rstrip("\n").rstrip("\r")
            if not line.strip() or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 2:
                Fail(path, lineNo, "expected NAME<TAB>value")
            name, value = cols[0].strip(), cols[1].strip()
            if not _IDENT.match(name):
                Fail(path, lineNo, f"not an identifier: {name!r}")
            m = _VALUE.match(value)
            if not m:
                Fail(path, lineNo, f"not a value: {value!r}")
            base, number = m.group(1), int(m.group(2))
            if name in names:
                Fail(path, lineNo, f"repeated name {name}")
            if (base, number) in values:
                Fail(path, lineNo, f"repeated value {value}")
            names.add(name)
            values.add((base, number))
            entries.append((name, base, number))
    if not entries:
        sys.exit(f"{path}: empty table")
    return entries


def WriteHeader(path, tsvPath, name, entries):
    if not _IDENT.match(name):
        sys.exit(f"not an identifier: {name!r}")
    out = [
        f"// Generated from {tsvPath.rsplit('/', 1)[-1]} by gen_table.py; do not edit.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "",
        f"namespace zeqkit::tables::{name} {{",
        "",
        "struct Entry {",
        "    const char* name;",
        "    const char* base;  // constant the value is relative to, or nullptr",
        "    long long value;",
        "};",
        "",
        "inline constexpr Entry kEntries[] = {",
    ]
    for n, base, number in entries:
        b = f'"{base}"' if base else "nullptr"
        out.append(f'    {{"{n}", {b}, {number}LL}},')
    out += [
        "};",
        "",
        f"inline constexpr std::size_t kCount = {len(entries)};",
        "",
        f"}}  // namespace zeqkit::tables::{name}",
        "",
    ]
    text = "\n".join(out)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    tsvPath, hdrPath, name = argv[1:]
    WriteHeader(hdrPath, tsvPath, name, ReadTable(tsvPath))


if __name__ == "__main__":
    main(sys.argv)
