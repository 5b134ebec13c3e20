"""Cost of taking and giving the framework's mutex and semaphores, without
and with contention, beside the interpreter's own locks for comparison.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_lockres.py
"""
import threading
import time

import benchutil as bu

from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore, _BoundedSemaphore, _Mutex

N = 200_000


def per_call_ns(fn, n=N):
    return bu.per_call_ns(fn, n)


def loop_overhead(n):
    for _ in range(n):
        pass


def uncontended():
    base = per_call_ns(loop_overhead)
    m = _Mutex()
    s = _BinarySemaphore(take_=False)
    r = threading.RLock()
    to = _Timeout.CreateTimeoutMS(1000)

    def mutex_take_give(n):
        take, give = m.Take, m.Give
        for _ in range(n):
            take()
            give()

    def mutex_with(n):
        for _ in range(n):
            with m:
                pass

    def mutex_takewait(n):
        tw, give = m.TakeWait, m.Give
        for _ in range(n):
            tw(to)
            give()

    def sem_take_give(n):
        take, give = s.Take, s.Give
        for _ in range(n):
            take()
            give()

    def rlock_with(n):
        for _ in range(n):
            with r:
                pass

    print(f"loop overhead                        {base:8.0f} ns")
    for name, fn in [("_Mutex Take+Give", mutex_take_give), ("_Mutex with-block", mutex_with),
                     ("_Mutex TakeWait+Give", mutex_takewait), ("_BinarySemaphore Take+Give", sem_take_give),
                     ("threading.RLock with-block", rlock_with)]:
        print(f"{name:36s} {per_call_ns(fn) - base:8.0f} ns per pair (uncontended)")


def contended(threads, take, give, n=N // 4):
    """Aggregate cost of one take/give pair while threads share one lock."""
    def work():
        for _ in range(n):
            take()
            give()
    ts = [threading.Thread(target=work) for _ in range(threads)]
    t = time.perf_counter()
    [x.start() for x in ts]
    [x.join() for x in ts]
    return (time.perf_counter() - t) / (threads * n) * 1e9


def main():
    uncontended()
    for threads in (2, 4, 8):
        mx, rl, bs = _Mutex(), threading.RLock(), _BoundedSemaphore(2)
        m = contended(threads, mx.Take, mx.Give)
        r = contended(threads, rl.acquire, rl.release)
        s = contended(threads, bs.Take, bs.Give)
        print(f"{threads} threads, one lock: _Mutex {m:7.0f} ns, threading.RLock {r:7.0f} ns, "
              f"_BoundedSemaphore(2) {s:7.0f} ns per pair (aggregate)")


if __name__ == "__main__":
    main()
