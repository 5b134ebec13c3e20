"""The footprint scenario of bench_fw.py: the framework idle with one task.

Run on its own, in a fresh interpreter, it prints the footprint row's
figures after MARK. It imports nothing beyond what a program that starts
the framework and one task imports itself (time and zeqkitrte.api), so that
the resident memory it reports is the framework's and not that of the
benchmark's own tools (bench_fw.py imports subprocess, statistics and the
modules they load: about 6 MiB more in a bare interpreter).

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/idlefw.py
"""
import sys
import time

MARK = "@@fwbench"


def idle_with_one_task(measure):
    """Starts the framework with one cyclic XTask at 100 ms, calls measure()
    once the task has run three cycles (the framework idle), then stops the
    task and the framework. Answers (measure's answer, whether the framework
    started and the task ran its cycles)."""
    import zeqkitrte.api as zk

    class Idle(zk.XTask):
        def __init__(self):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Idle"
            cfg.runPhaseFrequencyMS = 100
            super().__init__(taskConfig_=cfg)
            self.n, self.stop = 0, False

        def RunXTask(self, *args, **kwargs):
            self.n += 1
            return zk.EExecutionCmdID.STOP if self.stop else zk.EExecutionCmdID.CONTINUE

    if zk.StartZeqFW() is not True:
        return None, False
    t = Idle()
    t.Start()
    end = time.monotonic() + 10.0
    while t.n < 3 and time.monotonic() < end:
        time.sleep(0.02)
    result = measure()
    t.stop = True
    t.Join(5.0)
    zk.StopZeqFW()
    zk.JoinZeqFW()
    return result, t.n >= 3


def child_idle():
    """Resident memory of the framework idle with one task (a cyclic XTask
    at 100 ms), and the resident code pages of the package's libraries."""
    result, ok = idle_with_one_task(resident_kib)
    if result is None:
        return "skip the framework did not start"
    if not ok:
        return "skip the task did not run its cycles"
    rss, parts = result
    return "ok " + " ".join(str(v) for v in (rss, *(parts[k] for k in RESIDENT_PARTS)))


# Where the resident pages of a process lie (the keys of resident_kib).
RESIDENT_PARTS = {
    "ourcode": "code of the package's libraries",
    "ourdata": "the rest of the package's libraries (tables, unwind data, relocations)",
    "othercode": "code of the other libraries (interpreter, standard library, C++ runtime)",
    "otherdata": "the rest of the other libraries",
    "anon": "anonymous memory (interpreter heap and objects, thread stacks)",
    "other": "everything else (locale files, the main stack)",
}


def resident_kib():
    """(VmRSS of this process, {part: resident KiB} by RESIDENT_PARTS), from
    /proc/self."""
    rss = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    parts = dict.fromkeys(RESIDENT_PARTS, 0)
    part = "other"
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if head and "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                path = head[5] if len(head) >= 6 else ""
                kind = "code" if "x" in head[1] else "data"
                if "/zeqkitrte/" in path:
                    part = "our" + kind
                elif ".so" in path or path == sys.executable or path.endswith("/python3.13t"):
                    part = "other" + kind
                elif not path or path == "[heap]":
                    part = "anon"
                else:
                    part = "other"
            elif line.startswith("Rss:"):
                parts[part] += int(head[1])
    return rss, parts


if __name__ == "__main__":
    result = child_idle()
    sys.stdout.flush()
    print(f"{MARK} {result}", flush=True)
