"""Framework messages on a framework thread, beside the standard library,
measured in the same run on the same thread:

1. CreateMessage + push + pop through a queue (the framework queue
   _CoreQueue when it is built, else queue.SimpleQueue) against a tuple of
   the same identifiers through queue.SimpleQueue;
2. the same with the receiver's CleanUp of each message it popped (a
   message's whole life) against the same tuple row;
3. CreateMessage alone (the header's share shows beside row 1) against
   building the tuple;
4. the per-message reads (isValid, uniqueID, header) against three
   attribute reads of a slotted object; AttachPayload of a payload against
   a slot assignment;
5. _GetNextUniqueNr against next() of itertools.count.

Except in row 2 the messages are kept and cleaned up after the timed loop.
The task manager is installed with the stand-in lifecycle proxy of the tests
(tests/taskharness.py); the loops run inside a framework thread created by
it. bench_queue.py shows rows 1 to 3 through life_rows, on_task and show.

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


def best(fn, after=None):
    """ns per operation of fn (N operations), the best of REPEATS runs;
    after() runs untimed after each run."""
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
        if after is not None:
            after()
    return min(times) / N * 1e9


def life_rows():
    """Rows 1 to 3 (on a task thread): (ours, ns, theirs, ns) each."""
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

    def msg_life():
        for _ in range(N):
            push(create(*ARGS))
            pop().CleanUp()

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

    def clean():
        for x in made:
            if isinstance(x, M):
                x.CleanUp()
        made.clear()

    tuple_row = best(tuple_through_simplequeue)
    rows = [
        (f"CreateMessage + push + pop ({qname})", best(msg_through_queue, clean),
         "tuple through SimpleQueue", tuple_row),
        ("  the same + CleanUp by the receiver", best(msg_life), "tuple through SimpleQueue", tuple_row),
        ("CreateMessage alone", best(create_only, clean), "tuple built", best(tuple_only, clean)),
    ]
    if _CoreQueue is not None:
        q.CleanUp()
    return rows


def measure():
    """Rows 4 and 5 (on a task thread)."""
    create = M.CreateMessage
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

    rows = [
        ("isValid + uniqueID + header", best(reads), "three slot reads", best(slot_reads)),
        ("AttachPayload", best(attach), "slot store", best(slot_store)),
        ("_GetNextUniqueNr(True)", best(numbers), "next(itertools.count)", best(count_next)),
    ]
    m.CleanUp()
    p.CleanUp()
    return rows


def on_task(fn):
    """fn's answer, run on a framework thread of an installed task manager."""
    tm, _ = th.install()
    try:
        answer, _ = th.on_task(fn, tm, bound=600)
    finally:
        th.uninstall(tm)
    return answer


def show(rows):
    for ours, a, theirs, b in rows:
        print(f"  {ours:<58} {a:9.1f}   {theirs:<28} {b:9.1f}   ratio {a / b:5.2f}x")


def main():
    rows = on_task(lambda: life_rows() + measure())
    print(f"framework messages, {N} operations per loop, best of {REPEATS} (ns per operation)")
    show(rows)


if __name__ == "__main__":
    main()
