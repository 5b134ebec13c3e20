"""Per-cycle reads of the lifecycle monitor and the run-state holder, beside
threading.Event.is_set(), from one and from eight threads; and one monitor
cycle over 10, 100 and 1000 task records. Then user tasks on framework
threads through the task manager (the loops of bench_taskcycle.py) with a
real monitor registered and its cycle running every 20 ms, beside the same
tasks with only the placeholder record: the CPU time per cycle of an empty
cyclic task, and N CPU-bound cyclic tasks (N = 1, 2, 4, 8), with the ratios.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_lifemon.py [seconds per task run]
"""
import os
import sys
import threading
import time

import benchutil as bu
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ

N = 200_000
THREADS = 8
PASS = 31


def per_call_ns(fn, n=N):
    return bu.per_call_ns(fn, n)


def aggregate_mops(make_loop, threads, n=N):
    """Calls per microsecond of all threads together."""
    return threads * n / bu.all_threads_seconds(make_loop, threads, n) / 1e6


def reader(get):
    def make():
        f = get()

        def loop(n):
            for _ in range(n):
                f()
        return loop
    return make


def flag_reader(obj):
    def make():
        def loop(n):
            o = obj
            for _ in range(n):
                o._isCsdsEnabled
        return loop
    return make


def monitor():
    """A monitor with its registrations, or None where the task records are
    not there to register with."""
    try:
        from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
        from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory
        hist = _LifeXStateHistory(PASS)
        return _LcMonitorImpl(PASS, _HCLZ(), hist), hist
    except ImportError as e:
        print("monitor: not available (%s)" % e)
        return None, None


def cycle_costs(mon):
    from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT, _TaskTools
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _TlbSummary

    class Task:
        isValid = True

        def CleanUp(self):
            pass

    uid = _TaskTools.GetPyThreadUID(threading.current_thread())
    tid = 50_000
    s = _TlbSummary()
    print("\none monitor cycle (_Update with a summary)")
    for n in (10, 100, 1000):
        while len(mon._LcMonitorImpl__tt) < n:
            tid += 1
            e = _TaskEmblem(taskName_="b%d" % tid, taskID_=tid, threadUID_=uid, taskType_=TT.eCoreTask,
                            trMask_=TR.eCoreTask)
            rec = mon._CreateTLB(Task(), e, _TaskXSheet(runPhaseFreqMS_=40), tid % 2 == 0)
            rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=_TaskStatus._EState.eRunning)
        reps = max(10, 20_000 // n)
        t = time.perf_counter()
        for _ in range(reps):
            mon._Update(s)
        us = (time.perf_counter() - t) / reps * 1e6
        print("  %5d records: %9.1f us per cycle, %6.2f us per record" % (n, us, us / n))


def with_monitor(fn):
    """Runs fn with a real monitor registered and its cycle on a thread of
    its own (the main service's part)."""
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory
    hist = _LifeXStateHistory(PASS)
    mon = _LcMonitorImpl(PASS, _HCLZ(), hist)
    stop = threading.Event()

    def cycle():
        s = _TlbSummary()
        while not stop.wait(0.02):
            mon._Update(s)
    c = threading.Thread(target=cycle)
    c.start()
    try:
        return fn()
    finally:
        stop.set()
        c.join(10)
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)


def with_placeholder(fn):
    from _rfw.fwssys.fwcore.lc.lcmn import lifemontlb as lt
    lt._LcDummyDynamicTLB._CreateDummyTLB()
    try:
        return fn()
    finally:
        lt._LcDummyDynamicTLB._CleanUpDummyTLB()


def task_cycles(seconds):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bench_taskcycle as tc
    th = tc.th
    tm, proxy = th.install()
    try:
        print("\nuser tasks on framework threads, %.1f s per run" % seconds)
        print("1. empty cyclic run phase at 1 ms, CPU us per cycle")
        mo = tc.per_cycle(with_monitor(lambda: tc.run_tasks(tm, 1, False, seconds))[0])
        ph = tc.per_cycle(with_placeholder(lambda: tc.run_tasks(tm, 1, False, seconds))[0])
        pl = tc.per_cycle(tc.run_plain(1, False, seconds)[0])
        print("  %-34s %8.1f" % ("monitor registered", mo[2]))
        print("  %-34s %8.1f   ratio monitor/placeholder %.2f" % ("placeholder only", ph[2], mo[2] / ph[2]))
        print("  %-34s %8.1f   ratio monitor/thread %.2f" % ("threading.Thread loop", pl[2], mo[2] / pl[2]))
        print("2. N CPU-bound cyclic tasks (about 2 ms of work, 1 ms sleep), work per second")
        print("  %3s %12s %9s %12s %9s %8s" % ("N", "monitor", "speedup", "placeholder", "speedup", "ratio"))
        base = {}
        for n in (1, 2, 4, 8):
            mw = sum(m.n for m in with_monitor(lambda: tc.run_tasks(tm, n, True, seconds))) / seconds
            pw = sum(m.n for m in with_placeholder(lambda: tc.run_tasks(tm, n, True, seconds))) / seconds
            base.setdefault("m", mw)
            base.setdefault("p", pw)
            print("  %3d %12.0f %9.2f %12.0f %9.2f %8.2f" % (n, mw, mw / base["m"], pw, pw / base["p"], mw / pw))
    finally:
        th.uninstall(tm)


def main():
    ev = threading.Event()
    rs = _HCLZ()
    mon, hist = monitor()
    def empty(n):
        for _ in range(n):
            pass

    base = per_call_ns(empty)
    rows = [("threading.Event.is_set()", reader(lambda: ev.is_set)),
            ("_HCLZ._HMLZAC()", reader(lambda: rs._HMLZAC))]
    if mon is not None:
        rows.append(("_LcMonitorImpl._isCsdsEnabled", flag_reader(mon)))
    print("single thread, ns per call (loop overhead of %.1f ns removed)" % base)
    ref = None
    for name, make in rows:
        ns = per_call_ns(make()) - base
        ref = ref or ns
        print("  %-32s %7.1f ns   ratio to Event.is_set %5.2f" % (name, ns, ns / ref))
    print("aggregate calls per microsecond, 1 thread vs %d threads" % THREADS)
    for name, make in rows:
        one, many = aggregate_mops(make, 1), aggregate_mops(make, THREADS)
        print("  %-32s %7.1f   %7.1f   (x%.2f)" % (name, one, many, many / one))
    if mon is not None:
        cycle_costs(mon)
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)
        task_cycles(float(sys.argv[1]) if len(sys.argv) > 1 else 1.5)


if __name__ == "__main__":
    main()
