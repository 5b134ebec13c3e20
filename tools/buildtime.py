"""Report on one measured build (run by tools/buildtime.sh --units).

Usage: buildtime.py <build dir> <units.log> <jobs>

units.log holds one line "<user s> <sys s> <wall s> <output>" per compiler
run (compile or link). The build graph comes from `ninja -t graph`, the
manifest order from build.ninja, the time of every other step (generators,
copies) from .ninja_log. Every step is weighed by its own CPU time, so the
figures do not depend on how busy the machine was:
  - the longest units,
  - the critical path: the longest chain of steps that wait for each other,
    which no number of cores makes shorter,
  - the least wall time at -jN, max(critical path, total / N), and the wall
    time of a simulated build at -jN that starts ready steps in manifest
    order (what Ninja 1.11 does) or longest remaining chain first.
"""
import heapq
import os
import re
import subprocess
import sys


def read_units(path):
    cpu = {}
    for line in open(path):
        parts = line.split(None, 3)
        if len(parts) != 4 or not re.match(r"^[0-9.]+$", parts[0]):
            continue  # "Command exited with non-zero status" and the like
        cpu[parts[3].strip()] = float(parts[0]) + float(parts[1])
    return cpu


def read_ninja_log(build):
    wall = {}
    for line in open(os.path.join(build, ".ninja_log")):
        if line.startswith("#"):
            continue
        start, end, _, out, _ = line.rstrip("\n").split("\t")
        wall[out] = (int(end) - int(start)) / 1000.0
    return wall


def manifest_order(build):
    order = {}
    files = ["build.ninja"]
    while files:
        name = files.pop(0)
        for line in open(os.path.join(build, name)):
            if line.startswith("include ") or line.startswith("subninja "):
                files.append(line.split(None, 1)[1].strip())
            if not line.startswith("build "):
                continue
            head = re.split(r"(?<!\$):", line[6:], maxsplit=1)[0]
            for out in re.split(r"(?<!\$) ", head):
                out = out.replace("$ ", " ").replace("$:", ":").replace("$$", "$")
                if out and out != "|":
                    order.setdefault(out, len(order))
    return order


def read_graph(build):
    text = subprocess.run(["ninja", "-C", build, "-t", "graph", "all"], check=True,
                          capture_output=True, text=True).stdout
    label, ellipse = {}, set()
    steps = {}  # step id -> {"rule", "ins", "outs"}
    for line in text.splitlines():
        m = re.match(r'^"(\w+)" \[label="(.*)"(, shape=ellipse)?\]$', line)
        if m:
            label[m.group(1)] = m.group(2)
            if m.group(3):
                ellipse.add(m.group(1))
                steps[m.group(1)] = {"rule": m.group(2), "ins": [], "outs": []}
            continue
        m = re.match(r'^"(\w+)" -> "(\w+)"(.*)$', line)
        if not m:
            continue
        a, b, rest = m.groups()
        if a in ellipse:
            steps[a]["outs"].append(b)
        elif b in ellipse:
            steps[b]["ins"].append(a)
        else:
            rule = re.search(r'label="\s*(.*?)"', rest)
            steps[a + ">" + b] = {"rule": rule.group(1) if rule else "", "ins": [a], "outs": [b]}
    for s in steps.values():
        s["ins"] = [label.get(i, i) for i in s["ins"]]
        s["outs"] = [label.get(o, o) for o in s["outs"]]
    return list(steps.values())


def short(name):
    """An object file by its source, or by its module for a unity unit."""
    m = re.match(r"^CMakeFiles/([^/]*)\.dir/(.*)$", name)
    if not m:
        return name
    return m.group(1) + " (one unit)" if m.group(2).startswith("Unity/") else m.group(2)


def relative(build, path):
    prefix = os.path.abspath(build) + os.sep
    return path[len(prefix):] if path.startswith(prefix) else path


def main():
    build, units_log, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cpu = read_units(units_log)
    wall = read_ninja_log(build)
    order = manifest_order(build)
    steps = read_graph(build)

    for s in steps:
        outs = [relative(build, o) for o in s["outs"]]
        if s["rule"] == "phony":
            s["time"] = 0.0
        elif any(o in cpu for o in outs):
            s["time"] = max(cpu.get(o, 0.0) for o in outs)
        else:
            s["time"] = max([wall.get(o, 0.0) for o in outs] + [0.0])
        s["name"] = outs[0] if outs else "?"
        s["order"] = min([order.get(o, order.get(os.path.join(os.path.abspath(build), o), 1 << 30))
                          for o in s["outs"]] + [1 << 30])

    made_by = {}
    for i, s in enumerate(steps):
        for o in s["outs"]:
            made_by[o] = i

    # Longest chain ending with each step (finish) and starting with it (tail).
    finish, via = {}, {}

    def finish_of(i):
        if i in finish:
            return finish[i]
        stack = [i]
        while stack:
            j = stack[-1]
            pending = [made_by[f] for f in steps[j]["ins"] if f in made_by and made_by[f] not in finish]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            best, arg = 0.0, None
            for f in steps[j]["ins"]:
                if f in made_by and finish[made_by[f]] > best:
                    best, arg = finish[made_by[f]], made_by[f]
            finish[j], via[j] = best + steps[j]["time"], arg
        return finish[i]

    users = {i: [] for i in range(len(steps))}
    for i, s in enumerate(steps):
        for f in s["ins"]:
            if f in made_by:
                users[made_by[f]].append(i)
    for i in range(len(steps)):
        finish_of(i)
    tail = {}
    for i in range(len(steps)):
        stack = [i]
        while stack:
            j = stack[-1]
            if j in tail:
                stack.pop()
                continue
            pending = [u for u in users[j] if u not in tail]
            if pending:
                stack.extend(pending)
                continue
            stack.pop()
            tail[j] = steps[j]["time"] + max([tail[u] for u in users[j]] + [0.0])

    compiles = [(cpu[o], o) for o in cpu if o.endswith(".o")]
    links = [(cpu[o], o) for o in cpu if not o.endswith(".o")]
    total = sum(s["time"] for s in steps)
    print(f"compiles {len(compiles)}: {sum(t for t, _ in compiles):.1f} s CPU;"
          f" links {len(links)}: {sum(t for t, _ in links):.1f} s;"
          f" all steps {total:.1f} s")
    print("longest units (CPU s):")
    for t, o in sorted(compiles, reverse=True)[:12]:
        print(f"  {t:7.2f}  {short(o)}")

    end = max(range(len(steps)), key=lambda k: finish[k])
    chain, k = [], end
    while k is not None:
        chain.append(k)
        k = via[k]
    print(f"critical path {finish[end]:.1f} s:")
    for k in reversed(chain):
        if steps[k]["time"] > 0:
            print(f"  {steps[k]['time']:7.2f}  {short(steps[k]['name'])}")

    def simulate(key, n):
        waiting = {i: sum(1 for f in s["ins"] if f in made_by) for i, s in enumerate(steps)}
        ready, running = [], []

        def make_ready(i, now):
            if steps[i]["time"] > 0.0:
                heapq.heappush(ready, (key(i), i))
                return
            for u in users[i]:  # phony and free steps are done at once
                waiting[u] -= 1
                if waiting[u] == 0:
                    make_ready(u, now)

        for i, w in list(waiting.items()):
            if w == 0:
                make_ready(i, 0.0)
        now = 0.0
        while ready or running:
            while ready and len(running) < n:
                _, i = heapq.heappop(ready)
                heapq.heappush(running, (now + steps[i]["time"], i))
            now, i = heapq.heappop(running)
            for u in users[i]:
                waiting[u] -= 1
                if waiting[u] == 0:
                    make_ready(u, now)
        return now

    for n in sorted({jobs, 8}):
        print(f"at -j{n}: total/{n} {total / n:.1f} s, least wall"
              f" {max(finish[end], total / n):.1f} s; simulated: manifest order"
              f" {simulate(lambda i: steps[i]['order'], n):.1f} s, longest chain first"
              f" {simulate(lambda i: -tail[i], n):.1f} s")


if __name__ == "__main__":
    main()
