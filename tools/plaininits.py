"""Writes the list of the package initialisers below zeqkitrte that hold
nothing but comments and blank lines, for the package's loader of source
modules (src/zeqkitrte/__init__.py), which makes such a package module
without reading and running its file while the file is still the one listed.

Usage: plaininits.py PACKAGE_DIR OUT

Each line of OUT: the initialiser's path below PACKAGE_DIR, its size and its
modification time in nanoseconds, separated by tabs.
"""
import os
import sys
import tokenize

_BLANK = {tokenize.COMMENT, tokenize.NL, tokenize.NEWLINE, tokenize.ENCODING, tokenize.ENDMARKER}


def _commentsOnly(path):
    with open(path, "rb") as f:
        return all(t.type in _BLANK for t in tokenize.tokenize(f.readline))


def main(pkg, out):
    rows = []
    for directory, dirs, files in os.walk(pkg):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        if directory == pkg or "__init__.py" not in files:
            continue
        path = os.path.join(directory, "__init__.py")
        if _commentsOnly(path):
            st = os.stat(path)
            rows.append(f"{os.path.relpath(path, pkg)}\t{st.st_size}\t{st.st_mtime_ns}\n")
    tmp = out + ".tmp"
    with open(tmp, "w") as f:
        f.writelines(sorted(rows))
    os.replace(tmp, out)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
