"""The framework queue (_CoreQueue) beside the standard library's queues.

1. Unbounded queue: one PushNowait and one PopNowait (and one Push and one
   Pop) per element, against queue.SimpleQueue's put and get.
2. Bounded queue of capacity 200: the same, against
   queue.Queue(maxsize=200)'s put_nowait and get_nowait.
3. Producers: 4 producer threads and 1 consumer against 1 producer and 1
   consumer on our queue (elements per second, all producers together), with
   queue.SimpleQueue's figures beside.
4. Framework messages on a task thread (the measuring code of
   bench_message.py): CreateMessage + push + pop through a _CoreQueue
   against a tuple through SimpleQueue, the same with the receiver's
   CleanUp, and CreateMessage alone against building the tuple, so the
   message's share of the first row shows.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_queue.py [--quick]
"""
import os
import queue
import sys
import threading
import time

from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_message  # noqa: E402

QUICK = "--quick" in sys.argv
N = 200_000 if QUICK else 1_000_000
THREADED = 200_000 if QUICK else 1_000_000
ROUNDS = 3  # the best of these is printed


def best(fn):
    fn(N // 10)  # warm-up
    return min(fn(N) for _ in range(ROUNDS))


def pairs(push, pop):
    """ns per push and pop of one element on an empty queue."""
    def run(n):
        e = 1
        t0 = time.perf_counter_ns()
        for _ in range(n):
            push(e)
            pop()
        return (time.perf_counter_ns() - t0) / n
    return run


def row(title, ours, theirs, names):
    a, b = best(ours), best(theirs)
    print(f"{title}")
    print(f"  {names[0]:<34}: {a:7.1f} ns per push and pop")
    print(f"  {names[1]:<34}: {b:7.1f} ns per push and pop")
    print(f"  ratio                             : {a / b:.2f}x")


def rows_single():
    q = _CoreQueue.CreateInstance()
    sq = queue.SimpleQueue()
    row("unbounded queue, one element at a time", pairs(q.PushNowait, q.PopNowait), pairs(sq.put, sq.get),
        ("_CoreQueue PushNowait + PopNowait", "SimpleQueue put + get"))
    row("unbounded queue, waiting variants", pairs(q.Push, q.Pop), pairs(sq.put, sq.get),
        ("_CoreQueue Push + Pop", "SimpleQueue put + get"))
    q.CleanUp()
    b = _CoreQueue.CreateInstance(maxSize_=_CoreQueue.GetFiniteQueueDefaultSize())
    bq = queue.Queue(maxsize=200)
    row("bounded queue (capacity 200)", pairs(b.PushNowait, b.PopNowait), pairs(bq.put_nowait, bq.get_nowait),
        ("_CoreQueue PushNowait + PopNowait", "Queue(200) put_nowait + get_nowait"))
    row("bounded queue (capacity 200), waiting variants", pairs(b.Push, b.Pop),
        pairs(bq.put_nowait, bq.get_nowait), ("_CoreQueue Push + Pop", "Queue(200) put_nowait + get_nowait"))
    b.CleanUp()


def through(producers, make):
    """Elements per second through one queue from `producers` threads to one
    consumer; make() answers (push, pop) where pop answers None when empty."""
    push, pop = make()
    per = THREADED // producers
    total = per * producers
    go = threading.Barrier(producers + 2)

    def produce():
        e = 1
        go.wait(30)
        for _ in range(per):
            push(e)

    def consume():
        got = 0
        go.wait(30)
        while got < total:
            if pop() is None:
                time.sleep(0)
            else:
                got += 1

    ts = [threading.Thread(target=produce) for _ in range(producers)] + [threading.Thread(target=consume)]
    for t in ts:
        t.start()
    go.wait(30)
    t0 = time.perf_counter()
    for t in ts:
        t.join(300)
    assert not any(t.is_alive() for t in ts)
    return total / (time.perf_counter() - t0)


def ours():
    q = _CoreQueue.CreateInstance()
    return q.PushNowait, q.PopNowait


def simple():
    q = queue.SimpleQueue()

    def pop():
        try:
            return q.get_nowait()
        except queue.Empty:
            return None
    return q.put, pop


def rows_threads():
    print(f"producers and one consumer, {THREADED} elements")
    figures = {}
    for name, make in (("_CoreQueue", ours), ("SimpleQueue", simple)):
        through(1, make)  # warm-up
        for p in (1, 4):
            figures[name, p] = max(through(p, make) for _ in range(ROUNDS))
            print(f"  {name:<12} {p} producer(s): {figures[name, p]:12.0f} elements/s")
    print(f"  _CoreQueue 4 producers / 1 producer: {figures['_CoreQueue', 4] / figures['_CoreQueue', 1]:.2f}")


def rows_messages():
    rows = bench_message.on_task(bench_message.life_rows)
    print(f"framework messages on a task thread, {bench_message.N} per loop (ns per message)")
    bench_message.show(rows)


if __name__ == "__main__":
    rows_single()
    rows_threads()
    rows_messages()
