"""Where the resident pages of an idle framework with one task lie.

Starts the framework through zeqkitrte.api with one cyclic task (100 ms),
lets it run three cycles and reads /proc/self/smaps (and, with --sections,
/proc/self/pagemap) while it idles, then stops and joins. Prints VmRSS and a
table of resident and private dirty KiB by group:

- the package's libraries together, split by kind of mapping: code, read-only
  (tables, unwind data, symbols; dirty pages there are the relocated ones
  made read-only after loading) and writable (data, GOT, bss);
- every other library by name and the same kinds;
- the C library's heap, the interpreter's allocator arenas (the large
  anonymous reservations), thread stacks (anonymous mappings that follow a
  guard page) and other anonymous memory.

--libs adds one line per library of the package, --sections the resident
share of each ELF section over all of the package's libraries (a page that
holds several sections counts for each of them). The scenario is the one of
the footprint row of bench_fw.py (bench/idlefw.py).

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/resident_map.py [--libs] [--sections]
"""
import collections
import os
import struct
import sys

ARENA_MIN_KIB = 64 * 1024  # anonymous reservations at least this large are allocator arenas


def mappings():
    """[(start, end, perms, path, {field: KiB})] of this process."""
    rows = []
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and not head[0].endswith(":"):
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                rows.append((lo, hi, head[1], head[5] if len(head) >= 6 else "", {}))
            elif head and head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                rows[-1][4][head[0][:-1]] = int(head[1])
    return rows


def kind(perms):
    return "code" if "x" in perms else ("rw" if "w" in perms else "ro")


def group(rows):
    """{group: Counter(rss, dirty, n)} and {our library: Counter(...)}."""
    groups = collections.defaultdict(collections.Counter)
    ours = collections.defaultdict(collections.Counter)
    prev = None
    for lo, hi, perms, path, f in rows:
        if "/zeqkitrte/" in path:
            key = "package libraries: " + kind(perms)
            lib = ours[path.split("/zeqkitrte/", 1)[1].split(".cpython")[0]]
            lib[kind(perms)] += f.get("Rss", 0)
            lib["dirty"] += f.get("Private_Dirty", 0)
        elif ".so" in path or os.path.basename(path).startswith("python3"):
            key = os.path.basename(path).split(".so")[0] + ": " + kind(perms)
        elif path == "[heap]":
            key = "C library heap"
        elif path == "":
            if perms.startswith("---"):
                key = "guard pages"
            elif (hi - lo) // 1024 >= ARENA_MIN_KIB:
                key = "interpreter allocator arenas"
            elif prev is not None and prev[2].startswith("---") and prev[3] == "" and prev[1] == lo:
                key = "thread stacks"
            else:
                key = "other anonymous"
        else:
            key = path
        g = groups[key]
        g["rss"] += f.get("Rss", 0)
        g["dirty"] += f.get("Private_Dirty", 0)
        g["n"] += 1
        prev = (lo, hi, perms, path)
    return groups, ours


def section_residency(rows):
    """{section: [resident KiB, mapped KiB]} over the package's libraries."""
    per_lib = collections.defaultdict(list)
    for lo, hi, perms, path, _ in rows:
        if "/zeqkitrte/" in path:
            per_lib[path].append((lo, hi))
    import subprocess  # only now, after the rows are read: its pages would count in them

    out = collections.defaultdict(lambda: [0, 0])
    with open("/proc/self/pagemap", "rb") as pm:
        def present(page):
            pm.seek(page * 8)
            return struct.unpack("Q", pm.read(8))[0] >> 63
        for path, segs in per_lib.items():
            base = min(lo for lo, _ in segs)
            text = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True).stdout
            for line in text.splitlines():
                p = line.replace("[ ", "[").split()
                if len(p) > 6 and p[0].startswith("[") and p[1].startswith(".") and int(p[3], 16):
                    name, addr, size = p[1], int(p[3], 16), int(p[5], 16)
                    if name in (".bss", ".tbss"):
                        continue
                    first, last = (base + addr) // 4096, (base + addr + size - 1) // 4096
                    out[name][1] += (last - first + 1) * 4
                    out[name][0] += 4 * sum(present(pg) for pg in range(first, last + 1))
    return out


def main():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import idlefw

    blocks0 = sys.getallocatedblocks()
    import zeqkitrte.api  # noqa: F401  (the import's blocks on their own)
    blocks1 = sys.getallocatedblocks()

    def measure():
        rows = mappings()
        with open("/proc/self/status") as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        sections = section_residency(rows) if "--sections" in sys.argv else None
        return rows, rss, len(os.listdir("/proc/self/task")), sys.getallocatedblocks(), sections

    result, ok = idlefw.idle_with_one_task(measure)
    if result is None or not ok:
        sys.exit("the framework did not start" if result is None else "the task did not run its cycles")
    rows, rss, threads, blocks2, sections = result

    groups, ours = group(rows)
    print(f"VmRSS {rss / 1024:.1f} MiB, {threads} threads, {len(ours)} libraries of the package mapped; "
          f"allocated blocks: import +{blocks1 - blocks0}, start and task +{blocks2 - blocks1}")
    print(f"{'resident KiB':>12} {'dirty KiB':>10} {'maps':>5}  group")
    for key, g in sorted(groups.items(), key=lambda kv: -kv[1]["rss"]):
        if g["rss"]:
            print(f"{g['rss']:12d} {g['dirty']:10d} {g['n']:5d}  {key}")
    if "--libs" in sys.argv:
        print(f"\n{'code':>6} {'ro':>6} {'rw':>6} {'dirty':>6}  library of the package (KiB)")
        for lib, c in sorted(ours.items(), key=lambda kv: -(kv[1]["code"] + kv[1]["ro"] + kv[1]["rw"])):
            print(f"{c['code']:6d} {c['ro']:6d} {c['rw']:6d} {c['dirty']:6d}  {lib}")
    if sections is not None:
        print(f"\n{'resident':>9} {'mapped':>9}  section, over the package's libraries (KiB)")
        for name, (res, mapped) in sorted(sections.items(), key=lambda kv: -kv[1][1]):
            print(f"{res:9d} {mapped:9d}  {name}")


if __name__ == "__main__":
    main()
