"""Per-call cost of the task state and task error paths that run once per
run-phase cycle, beside a plain Python equivalent built on the interpreter's
own lock, on one thread and on 8 threads with 8 objects.

Measured: _TaskStatus._GetStateID, one holder query (isRunning),
_TaskStatus._SetGetStateID, _CoreTaskError.isErrorFree on an error-free
object, _ARblApiGuide._SetGetReturnedExecCmd and the overhead of
_TaskTools.SleepMS(1) over time.sleep(0.001).

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_taskstate.py
"""
import threading
import time

from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ARblApiGuide, _ETaskType, _TaskTools

N = 100_000
S = _TaskStatus._EState


class Thread:
    native_id = 1

    @staticmethod
    def is_alive():
        return True


class Task:
    dHThrd = Thread()
    isEnclosingPyThread = False
    dxUnit = None
    taskEmblem = None


class PyHolder:
    """The plain equivalent: a state under an interpreter lock, with the same
    liveness read of the task."""

    def __init__(self, task):
        self.lock = threading.RLock()
        self.state = S.eRunning
        self.task = task

    def get(self):
        with self.lock:
            t = self.task.dHThrd
            t is not None and t.is_alive()
            return self.state

    def set(self, st):
        with self.lock:
            t = self.task.dHThrd
            t is not None and t.is_alive()
            if st != self.state:
                self.state = st
            return self.state


class PyError:
    def __init__(self):
        self.lock = threading.RLock()
        self.entry = None

    @property
    def isErrorFree(self):
        with self.lock:
            return self.entry is None


class PyGuide:
    def __init__(self):
        self.xcr = None

    def record(self, x):
        self.xcr = x
        return x


def make_objects():
    st = _TaskStatus(Task(), _Mutex(), S.eRunning)
    emblem = _TaskEmblem(taskName_="bench", taskID_=1002, threadUID_=1, taskType_=_ETaskType.eCoreTask)
    err = _CoreTaskError(_Mutex(), emblem)
    guide = _ARblApiGuide(object(), None)
    return st, err, guide


def cases(objs):
    st, err, guide = objs
    ph, pe, pg = PyHolder(Task()), PyError(), PyGuide()
    cmd = True

    def ours_get(n):
        f = st._GetStateID
        for _ in range(n):
            f()

    def py_get(n):
        f = ph.get
        for _ in range(n):
            f()

    def ours_query(n):
        for _ in range(n):
            st.isRunning

    def py_query(n):
        f = ph.get
        for _ in range(n):
            f() == S.eRunning

    def ours_set(n):
        f = st._SetGetStateID
        for _ in range(n):
            f(S.eRunning)

    def py_set(n):
        f = ph.set
        for _ in range(n):
            f(S.eRunning)

    def ours_free(n):
        for _ in range(n):
            err.isErrorFree

    def py_free(n):
        for _ in range(n):
            pe.isErrorFree

    def ours_xcmd(n):
        f = guide._SetGetReturnedExecCmd
        for _ in range(n):
            f(cmd)

    def py_xcmd(n):
        f = pg.record
        for _ in range(n):
            f(cmd)

    return [
        ("_GetStateID", ours_get, py_get),
        ("holder query isRunning", ours_query, py_query),
        ("_SetGetStateID", ours_set, py_set),
        ("isErrorFree (error-free)", ours_free, py_free),
        ("_SetGetReturnedExecCmd", ours_xcmd, py_xcmd),
    ]


def timed(fn, n):
    t = time.perf_counter()
    fn(n)
    return time.perf_counter() - t


def per_call_ns(fn, threads):
    if threads == 1:
        return timed(fn, N) / N * 1e9
    barrier = threading.Barrier(threads + 1)
    times = [0.0] * threads

    def run(i):
        barrier.wait()
        times[i] = timed(fn[i], N // threads)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    t0 = time.perf_counter()
    barrier.wait()
    for t in ts:
        t.join()
    wall = time.perf_counter() - t0
    return wall / N * 1e9


def report(threads):
    print(f"\n{threads} thread(s){' on ' + str(threads) + ' objects' if threads > 1 else ''}: ns per call "
          "(wall time / calls)")
    print(f"{'operation':28} {'ours':>10} {'plain Python':>14} {'ratio':>8}")
    sets = [cases(make_objects()) for _ in range(threads)]
    for k, (name, _, _) in enumerate(sets[0]):
        if threads == 1:
            ours = per_call_ns(sets[0][k][1], 1)
            theirs = per_call_ns(sets[0][k][2], 1)
        else:
            ours = per_call_ns([s[k][1] for s in sets], threads)
            theirs = per_call_ns([s[k][2] for s in sets], threads)
        print(f"{name:28} {ours:10.1f} {theirs:14.1f} {ours / theirs:8.2f}")


def sleep_overhead():
    n = 300
    t = timed(lambda k: [_TaskTools.SleepMS(1) for _ in range(k)], n)
    u = timed(lambda k: [time.sleep(0.001) for _ in range(k)], n)
    print(f"\nSleepMS(1): {t / n * 1e6:.1f} us per call, time.sleep(0.001): {u / n * 1e6:.1f} us, "
          f"ratio {t / u:.2f}")


if __name__ == "__main__":
    report(1)
    report(8)
    sleep_overhead()
