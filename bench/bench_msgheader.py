"""The framework message header on a framework thread, beside a plain
@dataclass(slots=True) with the same seven fields, measured in the same run
on the same thread:

1. build and validate one broadcast header (eTIntraProcess, eChInterTask, a
   user cluster and label, sender ePDontCare, receiver ePXTaskBroadcast:
   the sender resolved to the calling task, the broadcast bit set) against
   building the dataclass;
2. the construction that skips the checks against the same dataclass;
3. reading isValid, senderID and isBroadcastMsg against three attribute
   reads of the dataclass; hash() and == of two equal headers against a
   frozen dataclass;
4. the validated construction from 4 framework threads at once: the time per
   header of each thread beside the figure of one thread.

The task manager is installed with the stand-in lifecycle proxy of the tests
(tests/taskharness.py); the loops run inside framework threads created by it.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_msgheader.py [--quick]
"""
import os
import sys
import threading
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import benchutil as bu  # noqa: E402
import taskharness as th  # noqa: E402
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable  # noqa: E402
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C, _EMessagePeer as P, _EMessageType as T  # noqa: E402
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H  # noqa: E402

N = 30_000 if "--quick" in sys.argv else 200_000
REPEATS = 3
THREADS = 4
ARGS = (T.eTIntraProcess, C.eChInterTask, 7, 11, P.ePDontCare, P.ePXTaskBroadcast)


@dataclass(slots=True)
class Hdr:
    t: object
    ch: object
    c: object
    l: object
    s: object
    r: object
    bm: object


@dataclass(slots=True, frozen=True)
class FrozenHdr:
    t: object
    ch: object
    c: object
    l: object
    s: object
    r: object
    bm: object


def best_ns(loop, n=N):
    return bu.best_ns(loop, n, REPEATS)


def build_hdr(n):
    a = ARGS
    for _ in range(n):
        H(*a)


def build_skip(n):
    a = ARGS + (True,)
    for _ in range(n):
        H(*a)


def build_dc(n):
    a = ARGS + (0,)
    for _ in range(n):
        Hdr(*a)


def reads(obj, names):
    def loop(n):
        o = obj
        for _ in range(n):
            o.isValid, o.senderID, o.isBroadcastMsg
    def loop_dc(n):
        o = obj
        for _ in range(n):
            o.t, o.s, o.bm
    return loop if names == "hdr" else loop_dc


def hashing(a, b):
    def loop(n):
        for _ in range(n):
            hash(a)
    def eq(n):
        for _ in range(n):
            a == b
    return loop, eq


def on_task(tm, fn, count=1):
    """Runs fn on count framework threads at once; answers their results."""
    results, go = [None] * count, threading.Barrier(count, timeout=60)

    def target(i):
        go.wait()
        results[i] = fn()

    tasks = [tm.CreateThread(thrdTgtCIF_=_CoreCallable(lambda i=i: target(i)), bStart_=True) for i in range(count)]
    if not th.wait_for(lambda: all(t.isDone for t in tasks), 600):
        raise RuntimeError("the framework threads do not end")
    return results


row = bu.row


def main():
    tm, _ = th.install()
    try:
        def single():
            h1, h2 = H(*ARGS), H(*ARGS)
            assert h1.isValid and h1.isXTaskBroadcastMsg and h1 == h2
            f1, f2 = FrozenHdr(*ARGS, 4), FrozenHdr(*ARGS, 4)
            hh, he = hashing(h1, h2)
            fh, fe = hashing(f1, f2)
            return [
                ("build + validate a broadcast header", best_ns(build_hdr), best_ns(build_dc)),
                ("build with bSkipCheck_", best_ns(build_skip), best_ns(build_dc)),
                ("read isValid, senderID, isBroadcastMsg", best_ns(reads(h1, "hdr")), best_ns(reads(Hdr(*ARGS, 4), "dc"))),
                ("hash() of a header", best_ns(hh), best_ns(fh)),
                ("== of two equal headers", best_ns(he), best_ns(fe)),
            ]

        print("framework message header (ours) beside @dataclass(slots=True) (per operation, one framework thread):")
        for name, ours, theirs in on_task(tm, single)[0]:
            row(name, ours, theirs)

        def parallel():
            return best_ns(build_hdr), best_ns(build_dc)

        one = on_task(tm, parallel)[0]
        many = on_task(tm, parallel, THREADS)
        print(f"build + validate from {THREADS} framework threads at once (time per header of each thread):")
        row("one thread", one[0], one[1])
        for i, (ours, theirs) in enumerate(many):
            row(f"thread {i + 1} of {THREADS}", ours, theirs)
        mean = sum(m[0] for m in many) / THREADS
        print("  per-thread time of %d threads against one: ours %.2f, dataclass %.2f (1.00: flat)"
              % (THREADS, mean / one[0], sum(m[1] for m in many) / THREADS / one[1]))
    finally:
        th.uninstall(tm)


if __name__ == "__main__":
    main()
