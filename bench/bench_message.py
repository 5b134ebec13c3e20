"""Framework messages on a framework thread, beside the standard library,
measured in the same run on the same thread:

1. CreateMessage + push + pop through a queue (the framework queue
   _CoreQueue when it is built, else queue.SimpleQueue) against a tuple of
   the same identifiers through queue.SimpleQueue;
2. CreateMessage alone (the header's share shows beside row 1) against
   building the tuple;
3. the per-message reads (isValid, uniqueID, header) against three
   attribute reads of a slotted object; AttachPayload of a payload against
   a slot assignment;
4. _GetNextUniqueNr against next() of itertools.count.

The messages are cleaned up outside the timed loops. The task manager is
installed with the stand-in lifecycle proxy of the tests
(tests/taskharness.py); the loops run inside a framework thread created by it.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_message.py [--quick]
"""
import itertools
import os
import queue
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import taskharness as th  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P  # noqa: E402
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M  # noqa: E402
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL  # noqa: E402

try:
    from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue  # noqa: E402
except ImportError:
    _CoreQueue = None

N = 20_000 if "--quick" in sys.argv else 100_000
REPEATS = 3
ARGS = (P.ePDontCare, P.ePFwBroadcast, 7, 5)


class Slotted:
    __slots__ = ("isValid", "uniqueID", "header", "payload")

    def __init__(self):
        self.isValid, self.uniqueID, self.header, self.payload = True, -1, object(), None


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times) / N * 1e9  # ns per operation


def measure():
    create = M.CreateMessage
    made = []

    if _CoreQueue is not None:
        q = _CoreQueue.CreateInstance()
        push, pop, qname = q.PushNowait, q.PopNowait, "_CoreQueue"
    else:
        q = queue.SimpleQueue()
        push, pop, qname = q.put, q.get_nowait, "SimpleQueue (the framework queue is not built)"
    sq = queue.SimpleQueue()
    put, get = sq.put, sq.get_nowait

    def msg_through_queue():
        for _ in range(N):
            push(create(*ARGS))
            made.append(pop())

    def tuple_through_simplequeue():
        for _ in range(N):
            put(ARGS + (-1,))
            get()

    def create_only():
        for _ in range(N):
            made.append(create(*ARGS))

    def tuple_only():
        for _ in range(N):
            made.append(ARGS + (-1,))

    m = create(*ARGS)
    s = Slotted()
    p = PL({"k": 1})

    def reads():
        for _ in range(N):
            m.isValid, m.uniqueID, m.header

    def slot_reads():
        for _ in range(N):
            s.isValid, s.uniqueID, s.header

    def attach():
        for _ in range(N):
            m.AttachPayload(p)

    def slot_store():
        for _ in range(N):
            s.payload = p

    nr = M._GetNextUniqueNr
    cnt = itertools.count(1)

    def numbers():
        for _ in range(N):
            nr(True)

    def count_next():
        for _ in range(N):
            next(cnt)

    def cleaned(fn):
        def run():
            fn()
            for x in made:
                if isinstance(x, M):
                    x.CleanUp()
            made.clear()
        return run

    rows = [
        (f"CreateMessage + push + pop ({qname})", best(cleaned(msg_through_queue)),
         "tuple through SimpleQueue", best(tuple_through_simplequeue)),
        ("CreateMessage alone", best(cleaned(create_only)), "tuple built", best(cleaned(tuple_only))),
        ("isValid + uniqueID + header", best(reads), "three slot reads", best(slot_reads)),
        ("AttachPayload", best(attach), "slot store", best(slot_store)),
        ("_GetNextUniqueNr(True)", best(numbers), "next(itertools.count)", best(count_next)),
    ]
    m.CleanUp()
    p.CleanUp()
    if _CoreQueue is not None:
        q.CleanUp()
    return rows


def main():
    tm, _ = th.install()
    try:
        rows, _ = th.on_task(measure, tm, bound=600)
    finally:
        th.uninstall(tm)
    print(f"framework messages, {N} operations per loop, best of {REPEATS} (ns per operation)")
    for ours, a, theirs, b in rows:
        print(f"  {ours:<58} {a:9.1f}   {theirs:<28} {b:9.1f}   ratio {a / b:5.2f}x")


if __name__ == "__main__":
    main()
