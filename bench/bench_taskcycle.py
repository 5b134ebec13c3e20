"""User tasks on framework threads, run through the task manager, beside
plain threading.Thread loops measured in the same run.

1. Per-cycle overhead of an empty cyclic run phase: one user task whose run
   function returns True at once, at run-phase frequency 1 ms, for a few
   seconds, beside a thread doing fn(); time.sleep(0.001) with the same empty
   function. Cycles per second, mean period, and CPU time per cycle of the
   running thread (time.thread_time_ns read in the function): the difference
   is the framework's cost per cycle.
2. Scaling of N CPU-bound cyclic tasks on N cores (N = 1, 2, 4, ... up to the
   usable cores): each run function a fixed pure-Python loop on locals (about
   2 ms), at frequency 1 ms; total work per second and speedup over N = 1,
   beside N plain threads doing the same work and the same sleep.

Uses the stand-ins of the tests (tests/taskharness.py): the task manager is
installed with a stand-in lifecycle proxy.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_taskcycle.py [seconds]
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import taskharness as th  # noqa: E402
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout  # noqa: E402

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
LOOP = 40_000  # iterations of the CPU-bound work (about 2 ms on this interpreter)


class Meter:
    """The per-cycle record of one loop: cycles, CPU time of the calls."""

    def __init__(self):
        self.n = 0
        self.cpu0 = None
        self.cpu1 = None
        self.t0 = None
        self.t1 = None

    def tick(self):
        c = time.thread_time_ns()
        if self.cpu0 is None:
            self.cpu0, self.t0 = c, time.monotonic()
        self.cpu1, self.t1 = c, time.monotonic()
        self.n += 1


def work():
    s = 0
    for i in range(LOOP):
        s += i * i
    return s


class BenchTask:
    """A user's task object: the run function ticks and (optionally) works."""

    def __init__(self, meter, busy):
        self.meter, self.busy = meter, busy

    def RunXTask(self):
        self.meter.tick()
        if self.busy:
            work()
        return True


def run_tasks(tm, n, busy, seconds):
    meters = [Meter() for _ in range(n)]
    conns = []
    for m in meters:
        cfg = th.TaskConfig(freqMS=1, setup=False, teardown=False)
        conns.append(th.Conn(th.Agent(cfg, True, BenchTask(m, busy))))
    for c in conns:
        assert tm.StartUTask(c) is True
    time.sleep(seconds)
    for c in conns:
        tm.StopUTask(c)
    for c in conns:
        assert tm.JoinUTask(c, timeout_=_Timeout.CreateTimeoutMS(10_000)) is True
    return meters


def run_plain(n, busy, seconds):
    meters = [Meter() for _ in range(n)]
    stop = threading.Event()

    def loop(m):
        while not stop.is_set():
            m.tick()
            if busy:
                work()
            time.sleep(0.001)
    ts = [threading.Thread(target=loop, args=(m,)) for m in meters]
    for t in ts:
        t.start()
    time.sleep(seconds)
    stop.set()
    for t in ts:
        t.join(10)
    return meters


def per_cycle(m):
    cycles = max(m.n - 1, 1)
    span = (m.t1 - m.t0) if m.t1 and m.t0 else 0.0
    return cycles / span if span else 0.0, span / cycles * 1e3 if cycles else 0.0, (m.cpu1 - m.cpu0) / cycles / 1e3


def main():
    cores = len(os.sched_getaffinity(0))
    print(f"sys._is_gil_enabled() = {sys._is_gil_enabled()}, usable cores = {cores}, {SECONDS:.1f} s per run")
    tm, proxy = th.install()
    try:
        print("\n1. Empty cyclic run phase at 1 ms")
        print(f"{'':24}{'cycles/s':>10}{'period ms':>11}{'CPU us/cycle':>14}")
        fw = per_cycle(run_tasks(tm, 1, False, SECONDS)[0])
        pl = per_cycle(run_plain(1, False, SECONDS)[0])
        print(f"{'framework task':24}{fw[0]:10.0f}{fw[1]:11.3f}{fw[2]:14.1f}")
        print(f"{'threading.Thread loop':24}{pl[0]:10.0f}{pl[1]:11.3f}{pl[2]:14.1f}")
        print(f"framework cost per cycle: {fw[2] - pl[2]:.1f} us CPU (ratio {fw[2] / pl[2] if pl[2] else 0:.2f})")

        print("\n2. N CPU-bound cyclic tasks (about 2 ms of work per cycle, 1 ms sleep)")
        print(f"{'N':>3}{'fw work/s':>12}{'fw speedup':>12}{'plain work/s':>14}{'plain speedup':>15}{'ratio':>8}")
        ns, k = [], 1
        while k <= cores:
            ns.append(k)
            k *= 2
        if ns[-1] != cores:
            ns.append(cores)
        base = {}
        for n in ns:
            fw = sum(m.n for m in run_tasks(tm, n, True, SECONDS)) / SECONDS
            pl = sum(m.n for m in run_plain(n, True, SECONDS)) / SECONDS
            base.setdefault("fw", fw)
            base.setdefault("pl", pl)
            print(f"{n:3}{fw:12.0f}{fw / base['fw']:12.2f}{pl:14.0f}{pl / base['pl']:15.2f}{fw / pl if pl else 0:8.2f}")
    finally:
        th.uninstall(tm)


if __name__ == "__main__":
    main()
