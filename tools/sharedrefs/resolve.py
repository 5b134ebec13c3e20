"""Names the callers that hook.c counted (addr2line on the package's
libraries) and prints the releases per unit of work, largest first:
python3 resolve.py PKGDIR COUNTS UNITS [MIN_PER_UNIT]"""
import collections
import os
import subprocess
import sys


def main():
    pkg, path, units = sys.argv[1], sys.argv[2], float(sys.argv[3])
    least = float(sys.argv[4]) if len(sys.argv) > 4 else 0.9
    libs = {f: os.path.join(root, f) for root, _, files in os.walk(pkg) for f in files if f.endswith(".so")}
    rows = [line.rstrip("\n").split("\t") for line in open(path)]
    rows = [r for r in rows if int(r[0]) >= least * units]
    by_lib = collections.defaultdict(list)
    for r in rows:
        by_lib[r[3]].append(r)
    out = []
    for lib, rs in by_lib.items():
        names = [r[2] for r in rs]
        if lib in libs:
            res = subprocess.run(["addr2line", "-f", "-C", "-e", libs[lib]] + ["0x" + r[4] for r in rs],
                                 capture_output=True, text=True).stdout.splitlines()
            names = [res[2 * i] if 2 * i < len(res) else "?" for i in range(len(rs))]
        out += [(int(r[0]) / units, r[1], lib.split(".")[0], n) for r, n in zip(rs, names)]
    for n, t, lib, name in sorted(out, reverse=True):
        print(f"{n:6.2f}  {t[-30:]:30s} {lib:18s} {name[:100]}")


if __name__ == "__main__":
    main()
