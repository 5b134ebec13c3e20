"""The runnable's run driver and back log beside plain threading loops, on a
test double of the task and on a real framework task.

1. Empty run phase: a runnable whose run executable only returns True, run by
   its driver at a 1 ms pause, against a plain thread loop calling an empty
   function and sleeping 1 ms: cycles per second and thread CPU time per
   cycle. Then the driver's own cost: the same with the pause removed
   (_TaskTools.SleepMS made a no-op) against the plain loop without its sleep.
2. Back log: producer threads push messages into a running runnable that
   processes its external queue (the framework queue _CoreQueue), against
   the same producers feeding a queue.SimpleQueue drained by one consumer
   calling an empty handler.

Each runs twice: on the tests' task double (the runnable's _Run called on a
thread of the bench, its external queue an unbounded _CoreQueue), and on a
real framework task (_CoreTask) created and started by the real task manager
(_TaskManager's _CreateTask with the task harness's stand-in lifecycle
proxy), whose task profile makes the runnable's external queue.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_runnable.py
"""
import pathlib
import queue
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

import rbldoubles as d  # noqa: E402
import taskharness as th  # noqa: E402
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout  # noqa: E402
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools  # noqa: E402
from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue  # noqa: E402

CYCLES = 2_000
FREE_CYCLES = 20_000  # pause removed
WARM = 20  # cycles before the measurement starts
MESSAGES = 200_000
WAIT = _Timeout(120_000_000_000)


class Empty(_AbsRunnable):
    """Returns True `cycles` times; times the cycles after the first WARM."""

    def __init__(self, cycles):
        _AbsRunnable.__init__(self)
        self.n, self.cycles = 0, cycles
        self._xcard.runPhaseFreqMS = 1

    def _RunExecutable(self):
        self.n += 1
        if self.n == WARM:
            self.t0, self.c0 = time.perf_counter(), time.thread_time()
        elif self.n == self.cycles:
            self.t1, self.c1 = time.perf_counter(), time.thread_time()
        return self.n < self.cycles

    def figures(self):
        k = self.cycles - WARM
        return k / (self.t1 - self.t0), (self.c1 - self.c0) / k * 1e6


def on_double(r):
    """Runs r on the task double on a thread of the bench."""
    task = d.bind(r, proxy=False)
    r._PcSetLifeProxy(d.QuietLifeProxy())

    def run():
        task.thread = threading.current_thread()
        r._Run(None)
    t = threading.Thread(target=run)
    t.start()
    t.join()


def on_real(r):
    """Runs r on a _CoreTask made and started by the real task manager."""
    tm, _ = th.install()
    try:
        t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True)
        assert t is not None and type(t).__name__ == "_CoreTask"
        assert t.JoinTask(timeout_=WAIT) is True and t.isDone
    finally:
        th.uninstall(tm)


def plain_loop(cycles, pause):
    """The plain thread loop's figures: cycles/s and CPU us per cycle."""
    out = []

    def run():
        def fn():
            return True
        t0, c0 = time.perf_counter(), time.thread_time()
        for _ in range(cycles):
            fn()
            if pause:
                time.sleep(0.001)
        out.append((cycles / (time.perf_counter() - t0), (time.thread_time() - c0) / cycles * 1e6))
    t = threading.Thread(target=run)
    t.start()
    t.join()
    return out[0]


def run_phase(kind, runner):
    r = Empty(CYCLES)
    runner(r)
    ours, theirs = r.figures(), plain_loop(CYCLES - WARM, True)
    print(f"empty run phase on the {kind}, {CYCLES} cycles at 1 ms")
    print(f"  runnable driver : {ours[0]:9.0f} cycles/s  {ours[1]:7.1f} us CPU/cycle")
    print(f"  plain loop      : {theirs[0]:9.0f} cycles/s  {theirs[1]:7.1f} us CPU/cycle")
    print(f"  CPU ratio       : {ours[1] / theirs[1]:.2f}x")
    sleep = _TaskTools.__dict__["SleepMS"]
    _TaskTools.SleepMS = staticmethod(lambda *a, **k: None)
    try:
        r = Empty(FREE_CYCLES)
        runner(r)
    finally:
        _TaskTools.SleepMS = sleep
    ours, theirs = r.figures(), plain_loop(FREE_CYCLES - WARM, False)
    print(f"  pause removed, {FREE_CYCLES} cycles: driver {ours[1]:6.2f} us CPU/cycle, plain loop {theirs[1]:6.3f} "
          f"us CPU/cycle ({ours[1] / theirs[1]:.0f}x)")


class Sink(_AbsRunnable):
    def __init__(self):
        _AbsRunnable.__init__(self)
        self.seen = []
        self.done = threading.Event()
        self.expected = 0
        self._xcard.runPhaseFreqMS = 1

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.seen.append(msg_.uniqueID)
        if len(self.seen) == 1:
            self.c0 = time.thread_time()
        if len(self.seen) >= self.expected:
            self.c1 = time.thread_time()
            self.done.set()
        return True


def produce_all(push, msgs, producers):
    """Runs the producers; answers their CPU seconds per message pushed."""
    cpu = []

    def produce(k):
        c0 = time.thread_time()
        for m in msgs[k]:
            while push(m, b"d") is not d.X_CONTINUE:
                time.sleep(0)
        cpu.append(time.thread_time() - c0)
    ps = [threading.Thread(target=produce, args=(k,)) for k in range(producers)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    return sum(cpu) / sum(len(m) for m in msgs)


def back_log_ours(kind, msgs, producers):
    _AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    r = Sink()
    r.expected = MESSAGES
    if kind == "task double":
        xq = _CoreQueue.CreateInstance()
        task = d.bind(r, proxy=False, xq=xq)
        r._PcSetLifeProxy(d.QuietLifeProxy())
        runner = threading.Thread(target=lambda: (setattr(task, "thread", threading.current_thread()), r._Run(None)))
        runner.start()
        stop = lambda: (setattr(task, "state", d.S.ePendingStopRequest), runner.join(30), xq.CleanUp())  # noqa: E731
        tm = None
    else:
        tm, _ = th.install()
        t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True)
        assert t is not None and type(r._xqueue) is _CoreQueue
        stop = lambda: (t.StopTask(), t.JoinTask(timeout_=WAIT))  # noqa: E731
    try:
        t0 = time.perf_counter()
        push = produce_all(r._PushMessage, msgs, producers)
        r.done.wait(120)
        rate = len(r.seen) / (time.perf_counter() - t0)
        assert sorted(r.seen) == list(range(1, MESSAGES + 1)), "a message was lost or repeated"
    finally:
        stop()
        if tm is not None:
            th.uninstall(tm)
    return rate, push * 1e6, (r.c1 - r.c0) / (MESSAGES - 1) * 1e6


def back_log_theirs(msgs, producers):
    q = queue.SimpleQueue()
    got, cpu, ccpu = [], [], []

    def consume():
        def handler(x):
            return True
        c0 = time.thread_time()
        while len(got) < MESSAGES:
            x = q.get()
            handler(x)
            got.append(x)
        ccpu.append(time.thread_time() - c0)

    def produce(k):
        c0 = time.thread_time()
        for m in msgs[k]:
            q.put(m)
        cpu.append(time.thread_time() - c0)

    c = threading.Thread(target=consume)
    c.start()
    t0 = time.perf_counter()
    ps = [threading.Thread(target=produce, args=(k,)) for k in range(producers)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    c.join()
    rate = MESSAGES / (time.perf_counter() - t0)
    # The consumer's CPU includes its waits for the producers.
    return rate, sum(cpu) / MESSAGES * 1e6, ccpu[0] / MESSAGES * 1e6


def back_log(kind, producers):
    per = MESSAGES // producers
    msgs = [[d.Message(uid=k * per + i + 1) for i in range(per)] for k in range(producers)]
    ours = back_log_ours(kind, msgs, producers)
    theirs = back_log_theirs(msgs, producers)
    print(f"back log on the {kind}, {MESSAGES} messages, {producers} producer(s)")
    print(f"  runnable        : {ours[0]:10.0f} msg/s  CPU/msg: push {ours[1]:5.2f} us, driver {ours[2]:5.2f} us")
    print(f"  SimpleQueue     : {theirs[0]:10.0f} msg/s  CPU/msg: put  {theirs[1]:5.2f} us, consumer {theirs[2]:5.2f} us")
    print(f"  ratio           : {theirs[0] / ours[0]:.2f}x slower")


if __name__ == "__main__":
    for kind, runner in (("task double", on_double), ("real _CoreTask", on_real)):
        run_phase(kind, runner)
    for kind in ("task double", "real _CoreTask"):
        for p in (1, 4):
            back_log(kind, p)
