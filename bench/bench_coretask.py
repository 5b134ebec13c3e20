"""Per-cycle calls of a running framework thread, and N CPU-bound framework
threads on N cores, each beside its standard-library equivalent.

Per-cycle calls (one thread, then 8 threads each on its own task): isRunning,
taskXPhase (read under the data mutex), _IncEuRNumber, _SetTaskXPhase,
isInLcCeaseMode, _isInvalid; the equivalent is a plain Python object with the
same fields read and written under a threading.RLock.

Per-cycle calls of a framework task driving a runnable (one thread, then 8):
the run number (_xrNumber, _IncEuRNumber), the send operator, the timing
card, the abort flag and _isInvalid, which the runnable's run loop and
message sending read; the equivalent is a plain Python object whose record
is guarded by a threading.RLock.

Threads: N framework threads with a CPU-bound callable target, started with a
start semaphore and joined, beside N threading.Thread objects running the same
function; the ratio shows that framework threads scale like the interpreter's
own threads (no shared lock on the per-cycle path).

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_coretask.py
"""
import os
import threading
import time

from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskXPhaseID as XPH
from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeProxy

N = 100_000


class Proxy(_ILifeProxy):
    def __init__(self):
        super().__init__(1)

    def _PxyIsLcOperable(self):
        return True


class PyTask:
    """The plain equivalent of the per-cycle record."""

    def __init__(self):
        self.lock = threading.RLock()
        self.state, self.phase, self.xrn, self.cease, self.md = 2, XPH.eNA, -1, None, object()

    @property
    def isRunning(self):
        with self.lock:
            return self.state == 2

    @property
    def taskXPhase(self):
        with self.lock:
            return self.phase

    def _IncEuRNumber(self):
        self.xrn += 1
        return self.xrn

    def _SetTaskXPhase(self, p):
        self.phase = p

    @property
    def isInLcCeaseMode(self):
        return self.cease is not None

    @property
    def _isInvalid(self):
        return self.md is None


def cycle(t, n):
    for _ in range(n):
        t.isRunning
        t.taskXPhase
        t._IncEuRNumber()
        t._SetTaskXPhase(XPH.eRunningNonDrivingXTaskASyncThread)
        t.isInLcCeaseMode
        t._isInvalid


def timed(fn, nthreads, args_of):
    ths = [threading.Thread(target=fn, args=args_of(i)) for i in range(nthreads)]
    t0 = time.perf_counter()
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    return time.perf_counter() - t0


def running_thread(proxy, target):
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(target))
    t._PcSetLifeProxy(proxy)
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem)
    while not sem.TakeWait(_Timeout(20_000_000)):
        assert t.dHThrd.is_alive() or t.isTerminated
    return t


def bench_cycle(proxy):
    for nthreads in (1, 8):
        go = threading.Event()
        tasks = [running_thread(proxy, lambda: go.wait(600)) for _ in range(nthreads)]
        py = [PyTask() for _ in range(nthreads)]
        ours = timed(cycle, nthreads, lambda i: (tasks[i], N))
        theirs = timed(cycle, nthreads, lambda i: (py[i], N))
        go.set()
        for t in tasks:
            t.JoinTask(timeout_=_Timeout(10_000_000_000))
            t.CleanUp()
        per = 1e9 / (N * nthreads)
        print(f"per-cycle calls, {nthreads} thread(s): framework task {ours * per:8.0f} ns/cycle, "
              f"Python+RLock {theirs * per:8.0f} ns/cycle, ratio {ours / theirs:5.2f}")


class PyRblTask:
    """The plain equivalent of what a runnable's run loop reads of its task."""

    def __init__(self):
        self.lock = threading.RLock()
        self.xrn, self.rbl, self.card, self.md = -1, object(), object(), object()

    @property
    def _xrNumber(self):
        with self.lock:
            return self.xrn

    def _IncEuRNumber(self):
        with self.lock:
            self.xrn += 1
            return self.xrn

    @property
    def sendOperator(self):
        return self.rbl

    @property
    def _xcard(self):
        return self.card

    @property
    def _hpKA(self):
        return False

    @property
    def _isInvalid(self):
        return self.md is None


def task_cycle(t, n):
    for _ in range(n):
        t._xrNumber
        t._IncEuRNumber()
        t.sendOperator
        t._xcard
        t._hpKA
        t._isInvalid


class Idle(_AbsRunnable):
    def _RunExecutable(self):
        return True


def bench_task_cycle():
    for nthreads in (1, 8):
        tasks = [_CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=Idle())) for _ in range(nthreads)]
        py = [PyRblTask() for _ in range(nthreads)]
        ours = timed(task_cycle, nthreads, lambda i: (tasks[i], N))
        theirs = timed(task_cycle, nthreads, lambda i: (py[i], N))
        for t in tasks:
            t.CleanUp()
        per = 1e9 / (N * nthreads)
        print(f"per-cycle task calls, {nthreads} thread(s): framework task {ours * per:8.0f} ns/cycle, "
              f"Python+RLock {theirs * per:8.0f} ns/cycle, ratio {ours / theirs:5.2f}")


def burn(n=2_000_000):
    x = 0
    for i in range(n):
        x += i * i
    return x


def bench_threads(proxy):
    n = min(8, os.cpu_count() or 1)
    t0 = time.perf_counter()
    tasks = [_CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(burn)) for _ in range(n)]
    for t in tasks:
        t._PcSetLifeProxy(proxy)
        sem = _BinarySemaphore()
        t.StartTask(semStart_=sem)
    for t in tasks:
        t.JoinTask(timeout_=_Timeout(600_000_000_000))
    ours = time.perf_counter() - t0
    assert all(t.isDone for t in tasks)
    for t in tasks:
        t.CleanUp()
    t0 = time.perf_counter()
    ths = [threading.Thread(target=burn) for _ in range(n)]
    for th in ths:
        th.start()
    for th in ths:
        th.join()
    theirs = time.perf_counter() - t0
    one = time.perf_counter()
    burn()
    one = time.perf_counter() - one
    print(f"{n} CPU-bound threads: framework threads {ours:6.2f} s, threading.Thread {theirs:6.2f} s, "
          f"ratio {ours / theirs:5.2f} (one run alone {one:5.2f} s)")


if __name__ == "__main__":
    p = Proxy()
    bench_cycle(p)
    bench_task_cycle()
    bench_threads(p)
