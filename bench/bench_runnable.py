"""The runnable's run driver and back log beside plain threading loops.

1. Empty run phase: a runnable whose run executable only returns True, run by
   its driver on a thread at a 1 ms pause, against a plain thread loop calling
   an empty function and sleeping 1 ms: cycles per second and thread CPU time
   per cycle (the driver's own cost).
2. Back log: producer threads push messages into a running runnable that
   processes its external queue, against the same producers feeding a
   queue.SimpleQueue drained by one consumer calling an empty handler.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_runnable.py
"""
import pathlib
import queue
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import rbldoubles as d  # noqa: E402
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable  # noqa: E402

CYCLES = 2_000
MESSAGES = 200_000


class Empty(_AbsRunnable):
    def __init__(self):
        _AbsRunnable.__init__(self)
        self.n = 0
        self._xcard.runPhaseFreqMS = 1

    def _RunExecutable(self):
        self.n += 1
        return self.n < CYCLES


def timed_on_thread(body, cycles):
    """Runs body on a thread: (cycles per second, thread CPU microseconds per cycle)."""
    cpu = []

    def run():
        c0 = time.thread_time()
        body()
        cpu.append(time.thread_time() - c0)

    t0 = time.perf_counter()
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return cycles() / (time.perf_counter() - t0), cpu[0] / cycles() * 1e6


def run_phase():
    r = Empty()
    task = d.bind(r, proxy=False)
    r._PcSetLifeProxy(d.QuietLifeProxy())

    def driver():
        task.thread = threading.current_thread()
        r._Run(None)

    def plain():
        def fn():
            return True
        for _ in range(CYCLES):
            fn()
            time.sleep(0.001)

    ours = timed_on_thread(driver, lambda: r.n)
    theirs = timed_on_thread(plain, lambda: CYCLES)
    print(f"empty run phase, {CYCLES} cycles at 1 ms")
    print(f"  runnable driver : {ours[0]:9.0f} cycles/s  {ours[1]:7.1f} us CPU/cycle")
    print(f"  plain loop      : {theirs[0]:9.0f} cycles/s  {theirs[1]:7.1f} us CPU/cycle")
    print(f"  CPU ratio       : {ours[1] / theirs[1]:.2f}x")


class Sink(_AbsRunnable):
    def __init__(self):
        _AbsRunnable.__init__(self)
        self.seen = []
        self.done = threading.Event()
        self.expected = 0
        self._xcard.runPhaseFreqMS = 1

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.seen.append(msg_.uniqueID)
        if len(self.seen) >= self.expected:
            self.done.set()
        return True


def back_log(producers):
    _AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    r = Sink()
    r.expected = MESSAGES
    task = d.bind(r, proxy=False, xq=d.SimpleQueueQ())
    r._PcSetLifeProxy(d.QuietLifeProxy())
    runner = threading.Thread(target=lambda: (setattr(task, "thread", threading.current_thread()), r._Run(None)))
    per = MESSAGES // producers
    msgs = [[d.Message(uid=k * per + i + 1) for i in range(per)] for k in range(producers)]

    def produce(k):
        push = r._PushMessage
        for m in msgs[k]:
            while push(m, b"d") is not d.X_CONTINUE:
                time.sleep(0)

    runner.start()
    t0 = time.perf_counter()
    ps = [threading.Thread(target=produce, args=(k,)) for k in range(producers)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    r.done.wait(120)
    ours = len(r.seen) / (time.perf_counter() - t0)
    assert sorted(r.seen) == list(range(1, MESSAGES + 1)), "a message was lost or repeated"
    task.state = d.S.ePendingStopRequest
    runner.join(30)

    q = queue.SimpleQueue()
    got = []

    def consume():
        def handler(x):
            return True
        while len(got) < MESSAGES:
            x = q.get()
            handler(x)
            got.append(x)

    c = threading.Thread(target=consume)
    c.start()
    t0 = time.perf_counter()
    ps = [threading.Thread(target=lambda k=k: [q.put(m) for m in msgs[k]]) for k in range(producers)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    c.join()
    theirs = MESSAGES / (time.perf_counter() - t0)
    print(f"back log, {MESSAGES} messages, {producers} producer(s)")
    print(f"  runnable        : {ours:10.0f} msg/s")
    print(f"  SimpleQueue     : {theirs:10.0f} msg/s")
    print(f"  ratio           : {theirs / ours:.2f}x slower")


if __name__ == "__main__":
    run_phase()
    for p in (1, 4):
        back_log(p)
