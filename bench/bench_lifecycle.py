"""Cost of the lifecycle paths a task takes. First the queries a task makes
per run cycle through its lifecycle-proxy client (_PcHasLcAnyFailureState,
_PcIsLifeProxyModeShutdown, _HMPKMU) on a client holding the real lifecycle
proxy over the real guard and monitor (the later modules the proxy imports
late are planted from the tests' support module), from one thread and from
1, 2, 4 and 8 threads on their own clients, beside a Python equivalent (a
property testing one bit of an integer under a threading.RLock, reached
through one forwarding method). Then the lifecycle guard's paths: the lifecycle queries a task asks
(isLcOperable at every start, hasLcAnyFailureState once per run cycle) on
the real guard over the real lifecycle state, from 1, 2, 4 and 8 threads,
beside a Python equivalent (a property testing one bit of an integer under a
threading.RLock); and the guard's start and stop (_GStart with an empty
set-up until the start semaphore is released, _GStop until the stop
semaphore is released), median over 50 guards, beside starting and joining a
plain threading.Thread.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_lifecycle.py
"""
import os
import statistics
import sys
import threading
import time

import benchutil as bu
from _rfw.fwssys.assys.ifs.tiflifemgr import _TILcManager
from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _PySemaphore
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID
from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure, _LifeXStateHistory

PASS = 4711
N = 200_000


class Manager(_TILcManager):
    def __init__(self):
        super().__init__(PASS)

    def _HMBS(self, ppass_, startOptions_, mainXT_=None):
        return True


class Runner:
    _p, _a, _m, _bS = PASS, None, None, None

    @property
    def isLifeMgrSetupRunnerSucceeded(self):
        return bool(self._bS)

    def CleanUp(self):
        pass


class PyState:
    def __init__(self):
        self._l, self._m = threading.RLock(), 1

    @property
    def hasLcAnyFailureState(self):
        with self._l:
            return (self._m & 0x100) != 0


class PyGuard:
    def __init__(self):
        self._st = PyState()

    @property
    def hasLcAnyFailureState(self):
        return self._st.hasLcAnyFailureState


def per_call(fn, n=N):
    return bu.per_call_ns(fn, n)


def throughput(make_loop, nthreads, n=N // 4, rounds=3):
    """Calls per second from nthreads threads, each running its own loop n
    times, from the first thread's start to the last thread's end (taken by
    the threads themselves); the best of a few rounds (a round lasts
    milliseconds, so one descheduled thread on a busy machine would
    dominate a single round)."""
    best = 0.0
    for _ in range(rounds):
        bar = threading.Barrier(nthreads)
        spans = []
        def body():
            loop = make_loop()
            bar.wait()
            t0 = time.perf_counter()
            loop(n)
            spans.append((t0, time.perf_counter()))
        ts = [threading.Thread(target=body) for _ in range(nthreads)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        elapsed = max(e for _, e in spans) - min(b for b, _ in spans)
        best = max(best, nthreads * n / elapsed)
    return best


class PyProxy:
    """The Python equivalent of a proxy query: one bit under an RLock."""

    def __init__(self):
        self._l, self._m = threading.RLock(), 1

    @property
    def failed(self):
        with self._l:
            return (self._m & 0x100) != 0


class PyClient:
    """Reaches the proxy through one forwarding method."""

    def __init__(self, pxy):
        self._p = pxy

    def _PcHasLcAnyFailureState(self):
        return self._p.failed


def proxy_part(hist):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import lifeproxy_support as sup
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
    from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope
    from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
    from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ

    sup.plant()
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    mon = _LcMonitorImpl(PASS, _HCLZ(), hist)
    g = _LifeGuard(PASS, Manager())
    g._GSetLcOperationalState(_ELcCompID.eLifeMgr, True)
    sup.install_tm()
    p = _LifeProxy(PASS, _ELcScope.eFullIPC, g, mon, sup.startup_config(), None)
    assert p._PxyStartCoreMain() is True
    main = sup.Main.MADE[-1]

    def client():
        c = _LifeProxyClient()
        c._PcSetLifeProxy(p)
        return c

    def loop_of(name):
        def make():
            c = client()
            f = getattr(c, name)

            def run(n):
                for _ in range(n):
                    f()
            return run
        return make

    def py_make():
        c = PyClient(PyProxy())
        f = c._PcHasLcAnyFailureState

        def run(n):
            for _ in range(n):
                f()
        return run

    py1 = per_call(py_make())
    for name in ("_PcHasLcAnyFailureState", "_PcIsLifeProxyModeShutdown", "_HMPKMU"):
        a = per_call(loop_of(name)())
        print(f"client.{name:28s} {a:8.1f} ns/call   python {py1:8.1f} ns/call   ratio {py1 / a:5.2f}x")
    for k in (1, 2, 4, 8):
        x = throughput(loop_of("_PcHasLcAnyFailureState"), k)
        y = throughput(py_make, k)
        print(f"  {k} threads: proxy client {x / 1e6:6.2f} M calls/s   python {y / 1e6:6.2f} M calls/s   "
              f"ratio {x / y:5.2f}x")
    main.stopEvent.set()
    p._PxyJoinCoreMain()
    p.CleanUpByOwnerRequest(PASS)
    g.CleanUpByOwnerRequest(PASS)
    mon.CleanUpByOwnerRequest(PASS)


def main():
    hist = _LifeXStateHistory(PASS)
    _LcFailure._SetLifeXStateHistory(hist)
    proxy_part(hist)
    mgr = Manager()
    g = _LifeGuard(PASS, mgr)
    g._GSetLcOperationalState(_ELcCompID.eLifeMgr, True)
    pg = PyGuard()

    def ours(n):
        for _ in range(n):
            g.hasLcAnyFailureState

    def ours_op(n):
        for _ in range(n):
            g.isLcOperable

    def theirs(n):
        for _ in range(n):
            pg.hasLcAnyFailureState

    a, o, b = per_call(ours), per_call(ours_op), per_call(theirs)
    print(f"guard.hasLcAnyFailureState      {a:8.1f} ns/call   python {b:8.1f} ns/call   ratio {b / a:5.2f}x")
    print(f"guard.isLcOperable              {o:8.1f} ns/call   python {b:8.1f} ns/call   ratio {b / o:5.2f}x")
    for k in (1, 2, 4, 8):
        x = throughput(lambda: ours, k)
        y = throughput(lambda: theirs, k)
        print(f"  {k} threads: guard {x / 1e6:6.2f} M calls/s   python {y / 1e6:6.2f} M calls/s   ratio {x / y:5.2f}x")
    g.CleanUpByOwnerRequest(PASS)

    starts, stops, plain = [], [], []
    for _ in range(50):
        g = _LifeGuard(PASS, mgr)
        s1, s2 = _PySemaphore(0), _PySemaphore(0)
        t0 = time.perf_counter()
        g._GStart(s1, Runner())
        s1.acquire(timeout=30)
        t1 = time.perf_counter()
        g._GStop(s2)
        s2.acquire(timeout=30)
        t2 = time.perf_counter()
        g._GJoin()
        g.CleanUpByOwnerRequest(PASS)
        starts.append(t1 - t0)
        stops.append(t2 - t1)
        t0 = time.perf_counter()
        th = threading.Thread(target=lambda: None)
        th.start()
        th.join()
        plain.append(time.perf_counter() - t0)
    ms = lambda v: statistics.median(v) * 1e3  # noqa: E731
    print(f"guard start (to start semaphore) {ms(starts):7.3f} ms   thread start+join {ms(plain):7.3f} ms   "
          f"ratio {ms(starts) / ms(plain):6.1f}x")
    print(f"guard stop (to stop semaphore)   {ms(stops):7.3f} ms   (one monitor cycle is 20 ms)")


if __name__ == "__main__":
    main()
