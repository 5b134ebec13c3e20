"""Cost of importing the package in a fresh interpreter, beside the bare
interpreter and the standard modules every program of the kind loads
(threading, logging, queue).

Each case starts a fresh interpreter; the figures are the medians of several
runs of the process time from start to exit, as wall-clock time and as CPU
time (user and system; the steadier of the two on a busy machine), the cases
taken in turns so that a busy machine weighs on every case alike. The whole package is every extension
module of the package tree, each imported once. Then `-X importtime` lists
the modules that cost most by their own (self) time, the median of a few
runs.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_import.py [--runs N]
"""
import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time


def PackageDir():
    """The package tree: ZEQKIT_PKG_DIR, the path entry that holds zeqkitrte,
    or build/pkg of this checkout."""
    env = os.environ.get("ZEQKIT_PKG_DIR")
    if env:
        return pathlib.Path(env).resolve()
    for p in sys.path:
        if p and (pathlib.Path(p) / "zeqkitrte" / "__init__.py").is_file():
            return pathlib.Path(p).resolve()
    return (pathlib.Path(__file__).resolve().parents[1] / "build" / "pkg").resolve()


def ModuleNames(pkgDir):
    """Full dotted names of every extension module of the package tree (the
    tests' rule)."""
    os.environ["ZEQKIT_PKG_DIR"] = str(pkgDir)
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
    from conftest import built_modules
    return built_modules()


def Run(args, env):
    """(wall seconds, CPU seconds, standard error) of one fresh interpreter."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    r = subprocess.run([sys.executable, *args], env=env, capture_output=True, text=True, timeout=300)
    dt = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit(f"{' '.join(args)[:80]} failed:\n{r.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return dt, cpu, r.stderr


def ImportTimes(stderr):
    """{module: self microseconds} of one -X importtime report."""
    selfUs = {}
    for line in stderr.splitlines():
        if not line.startswith("import time:") or "self [us]" in line:
            continue
        cols = line[len("import time:"):].split("|")
        if len(cols) != 3:
            continue
        name = cols[2].strip()
        selfUs[name] = selfUs.get(name, 0) + int(cols[0])
    return selfUs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=7, help="fresh interpreters per case (default 7)")
    opts = ap.parse_args()

    pkgDir = PackageDir()
    names = ModuleNames(pkgDir)
    if not names:
        sys.exit(f"no extension modules under {pkgDir}")
    env = dict(os.environ)
    env["PYTHONPATH"] = str(pkgDir)
    pkgCode = "".join(f"import {n}\n" for n in names)
    cases = {
        "bare interpreter": ["-c", "pass"],
        "import threading, logging, queue": ["-c", "import threading, logging, queue"],
        f"whole package ({len(names)} modules)": ["-c", pkgCode],
    }
    wall = {k: [] for k in cases}
    cpu = {k: [] for k in cases}
    for k, args in cases.items():  # one warm-up each (file cache)
        Run(args, env)
    for _ in range(opts.runs):
        for k, args in cases.items():
            w, c, _ = Run(args, env)
            wall[k].append(w)
            cpu[k].append(c)

    print(f"Fresh interpreter, median of {opts.runs} runs, ms; package: {pkgDir}")
    print(f"  {'':<40} {'wall':>8} {'cpu':>8}   (wall min, max)")
    med = {}
    for k in cases:
        med[k] = (statistics.median(wall[k]), statistics.median(cpu[k]))
        print(f"  {k:<40} {med[k][0] * 1e3:8.1f} {med[k][1] * 1e3:8.1f}   "
              f"({min(wall[k]) * 1e3:.1f}, {max(wall[k]) * 1e3:.1f})")
    bare, std, pkg = (med[k] for k in cases)
    print(f"  {'package on top of the bare interpreter':<40} {(pkg[0] - bare[0]) * 1e3:8.1f} {(pkg[1] - bare[1]) * 1e3:8.1f}")
    print(f"  {'threading, logging, queue on top of it':<40} {(std[0] - bare[0]) * 1e3:8.1f} {(std[1] - bare[1]) * 1e3:8.1f}")
    print(f"  ratio whole package / threading, logging, queue: {pkg[0] / std[0]:.2f}x wall, {pkg[1] / std[1]:.2f}x cpu")

    reports = [ImportTimes(Run(["-X", "importtime", "-c", pkgCode], env)[2]) for _ in range(max(3, opts.runs // 2))]
    allNames = set().union(*reports)
    selfMed = {n: statistics.median(r.get(n, 0) for r in reports) for n in allNames}
    total = sum(selfMed.values())
    print(f"\nMost expensive modules by -X importtime self time (median of {len(reports)} runs; "
          f"all imports {total / 1e3:.1f} ms):")
    for n, us in sorted(selfMed.items(), key=lambda kv: -kv[1])[:5]:
        print(f"  {n:<60} {us / 1e3:7.1f} ms  {us / total * 100:5.1f}%")


if __name__ == "__main__":
    main()
