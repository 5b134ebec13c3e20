"""Start, stop and join of user tasks with an external queue through
zeqkitrte.api, beside a threading.Thread with a queue.SimpleQueue started,
stopped (a sentinel) and joined, measured in the same run.

1. The whole cycle (construct, Start, Stop, Join) of a task whose join meets
   it still running, median per cycle.
2. The same cycle where the task has ended before its join (the program
   waits for isTerminated first): the join then releases what the task
   manager made for the task (runnable, connection, queues) and joins the
   task's thread; median of the join alone, beside the plain thread's join
   after its target has returned.
3. What stays alive once every join has answered: the client-task runnables
   left (0: nothing is left to the framework's aging).

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_taskrelease.py [--quick]
"""
import gc
import queue
import sys
import threading
import time

import zeqkitrte.api as zk

from benchutil import QUICK, median, row

N = 60 if QUICK else 300


class QTask(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        return zk.EExecutionCmdID.CONTINUE


def alive(name):
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o).__name__ == name)


def task_cycles(n, ended_first):
    cycles, joins = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        t = QTask()
        t.Start()
        t.Stop()
        if ended_first:
            deadline = time.monotonic() + 10
            while not t.isTerminated and time.monotonic() < deadline:
                time.sleep(0.0005)
        j0 = time.perf_counter()
        assert t.Join(10.0)
        joins.append(time.perf_counter() - j0)
        cycles.append(time.perf_counter() - t0)
    return cycles, joins


def plain_cycles(n, ended_first):
    cycles, joins = [], []
    for _ in range(n):
        t0 = time.perf_counter()
        q = queue.SimpleQueue()

        def run():
            while True:
                try:
                    if q.get(timeout=0.005) is None:
                        return
                except queue.Empty:
                    pass
        th = threading.Thread(target=run)
        th.start()
        q.put(None)
        if ended_first:
            deadline = time.monotonic() + 10
            while th.is_alive() and time.monotonic() < deadline:
                time.sleep(0.0005)
        j0 = time.perf_counter()
        th.join(10)
        joins.append(time.perf_counter() - j0)
        cycles.append(time.perf_counter() - t0)
    return cycles, joins


def main():
    print(f"sys._is_gil_enabled() = {sys._is_gil_enabled()}, {N} cycles each")
    assert zk.StartZeqFW()
    base = alive("_ClientTaskRbl")
    try:
        task_cycles(N // 10, False)  # warm-up
        running = task_cycles(N, False)
        ended = task_cycles(N, True)
        left = alive("_ClientTaskRbl") - base
    finally:
        zk.StopZeqFW()
        zk.JoinZeqFW()
    plain_running = plain_cycles(N, False)
    plain_ended = plain_cycles(N, True)
    ms = lambda v: median(v) * 1e3  # noqa: E731
    print("\n1. Start + Stop + Join, the join meets the task running")
    row("cycle (construct, start, stop, join)", ms(running[0]), ms(plain_running[0]), unit="ms",
        what="thread + SimpleQueue", fmt="8.3f")
    print("\n2. The task has ended before its join")
    row("join (releases the task, joins its thread)", ms(ended[1]), ms(plain_ended[1]), unit="ms",
        what="Thread.join of an ended thread", fmt="8.3f")
    row("cycle", ms(ended[0]), ms(plain_ended[0]), unit="ms", what="thread + SimpleQueue", fmt="8.3f")
    print(f"\n3. Client-task runnables alive after {3 * N + N // 10} joined tasks: {left}")


if __name__ == "__main__":
    main()
