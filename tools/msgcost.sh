#!/usr/bin/env bash
# Instructions per message of the two threads of a 1 -> 1 exchange through
# zeqkitrte.api (a task sends N messages with a small dictionary to a task
# with an external queue), counted by callgrind: runs of 1,000 and 2,000
# messages, the difference divided by 1,000, so start-up and shut-down drop
# out. Counts do not depend on the machine's load; the receiver's figure
# moves with how long it spins for the next message, the sender's by about
# +-150 (allocator paths).
#
#   tools/msgcost.sh [PKG_DIR [OUT_DIR [MIN]]]
#
# PKG_DIR: the built package (build/pkg); OUT_DIR: where the callgrind files
# go (a temporary directory); with MIN, also every function of the sending
# thread whose inclusive count per message is at least MIN.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pkg="$(readlink -f "${1:-$root/build/pkg}")"
out="${2:-$(mktemp -d)}"
mkdir -p "$out"
out="$(readlink -f "$out")"
py="${ZEQKIT_PYTHON:-/opt/zeqkit-toolchain/bin/python3.13t}"
drv='
import sys
sys.path.insert(0, sys.argv[1])
n = int(sys.argv[2])
sys.argv = sys.argv[:1]
import bench_peers as b
assert b.zk.StartZeqFW(), "the framework does not start"
try:
    b.ours_fan(1, 1, n)
finally:
    b.zk.StopZeqFW()
    b.zk.JoinZeqFW()
'
for n in 1000 2000; do
    rm -rf "$out/cg$n" && mkdir -p "$out/cg$n"
    PYTHONPATH="$pkg" valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$out/cg$n/cg.%p" \
        "$py" -c "$drv" "$root/bench" "$n" > "$out/cg$n/run.log" 2>&1
done
"$py" - "$out" "${3:-}" <<'PY'
import glob, os, re, subprocess, sys
out, least = sys.argv[1], sys.argv[2]

def totals(d):
    r = {}
    for f in glob.glob(os.path.join(out, d, "cg.*-*")):
        with open(f, errors="replace") as fh:
            for line in fh:
                if line.startswith(("summary:", "totals:")):
                    r[f.rsplit("-", 1)[1]] = (int(line.split()[1]), f)
                    break
    return r

a, b = totals("cg1000"), totals("cg2000")
per = sorted(((b[t][0] - a.get(t, (0,))[0]) / 1000, t) for t in b)[::-1]
for v, t in per[:2]:
    print(f"thread {t}: {v:9.0f} instructions per message")
print("(the busier is the sender, the other the receiver)")
if least:
    def incl(f):
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", f],
                              capture_output=True, text=True).stdout
        r = {}
        for line in text.splitlines():
            m = re.match(r"\s*([\d,]+) \([^)]*\)\s+(.*)", line)
            if m:
                name = re.sub(r" \[[^\]]*\]$", "", m.group(2))  # without its library
                r[name] = r.get(name, 0) + int(m.group(1).replace(",", ""))
        return r
    t = per[0][1]
    x, y = incl(a[t][1]), incl(b[t][1])
    for v, k in sorted(((y[k] - x.get(k, 0)) / 1000, k) for k in y)[::-1]:
        if v >= float(least):
            print(f"{v:9.0f}  {k[:200]}")
PY
