"""Cost of the framework's per-line logging paths beside the standard
library's equivalents, measured in one run on the same interpreter.

  filtered   logport._LogInfo, line filtered out by level
             vs logging.Logger.info below the logger's level
  printed    logport._LogInfo, line printed on the direct path (no log
             manager) to a standard output that discards
             vs Logger.info through a StreamHandler on a discarding stream,
             formatter with thread name, time and level
  hand-over  logport._LogInfo with a log manager installed (its _AddLog does
             nothing) vs a filtered Logger.info plus the manager's own work
             (the same _AddLog called directly)
  text       _CoreTDbEngine.GetText vs dict.get of a string
  threads    aggregate GetText throughput of 8 threads vs 1 thread
  sinks      AddLR and Flush of a file sink per record vs the same steps
             written with the standard library (ratio printed as std/ours)

Each figure is the median of several rounds, in ns per call, loop included.
A ratio below 1 means the framework path is cheaper.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_logging.py [--quick]
"""
import io
import logging
import statistics
import sys
import threading
import time

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.logging.logport as logport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _ELogType, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID

QUICK = "--quick" in sys.argv
N = 20_000 if QUICK else 100_000
ROUNDS = 3 if QUICK else 7
THREADS = 8
MSG = "a log line of ordinary length, with some words in it"


class _Sink(io.TextIOBase):
    """A text stream that discards what it is given."""

    def write(self, s):
        return len(s)

    def flush(self):
        pass


class _Manager(alogadmin._AbsLogAdmin):
    __slots__ = ()

    def _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None, xcpTraceback_=None,
                unhZeqBaseXcp_=None, logportOpOption_=None):
        return None


def per_call_ns(fn, arg, n=N):
    """Median over ROUNDS of the time of one call fn(arg) in a loop."""
    res = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        for _ in range(n):
            fn(arg)
        res.append((time.perf_counter() - t) / n * 1e9)
    return statistics.median(res)


def row(label, ours, theirs, goal):
    ratio = ours / theirs
    print(f"{label:44s} {ours:9.0f} {theirs:9.0f} {ratio:7.2f}   {goal}", file=sys.__stdout__)
    return ratio


def std_logger(level, stream):
    lg = logging.getLogger("bench.zeqkit")
    lg.handlers.clear()
    lg.propagate = False
    lg.setLevel(level)
    h = logging.StreamHandler(stream)
    h.setFormatter(logging.Formatter("[%(threadName)s][%(asctime)s][%(levelname)s] %(message)s"))
    lg.addHandler(h)
    return lg


def configure(level, release=False):
    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=release, eLogLevel_=level, eUserLogLevel_=level,
                             bVSEMode_=False)


def logging_rows():
    sink = _Sink()
    real = sys.stdout
    sys.stdout = sink
    try:
        # filtered out by level
        configure(_ELogLevel.eError)
        lg = std_logger(logging.ERROR, sink)
        std_filtered = per_call_ns(lg.info, MSG)
        r1 = row("line filtered out by level", per_call_ns(logport._LogInfo, MSG), std_filtered, "goal <= 0.50")

        # printed to a discarding sink
        configure(_ELogLevel.eTrace)
        lg = std_logger(logging.INFO, sink)
        r2 = row("line printed (discarding sink)", per_call_ns(logport._LogInfo, MSG), per_call_ns(lg.info, MSG),
                 "goal <= 1.00")

        # hand-over to an installed log manager
        mgr = _Manager()
        own = per_call_ns(lambda m: mgr._AddLog(_ELogType.INF, msg_=m), MSG)
        alogadmin._AbsLogAdmin._sgltn = mgr
        try:
            ours = per_call_ns(logport._LogInfo, MSG)
        finally:
            alogadmin._AbsLogAdmin._sgltn = None
        r3 = row("log-manager hand-over (vs filtered + _AddLog)", ours, std_filtered + own, "goal <= 1.00")
        print(f"{'  (manager _AddLog called directly)':44s} {own:9.0f}", file=sys.__stdout__)
    finally:
        sys.stdout = real
        logging.getLogger("bench.zeqkit").handlers.clear()
        configure(_ELogLevel.eError, release=True)
    return r1, r2, r3


def text_loop(get, keys, n):
    k = len(keys)
    for i in range(n):
        get(keys[i % k])


def per_text_ns(get, keys):
    res = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        text_loop(get, keys, N)
        res.append((time.perf_counter() - t) / N * 1e9)
    return statistics.median(res)


def aggregate_round(threads, keys):
    """Wall time per call while `threads` threads request texts at once."""
    n = N // 2
    start = threading.Barrier(threads + 1)

    def work(k):
        # Each thread walks its own list, from its own starting point: a
        # list shared by all threads, or all threads touching the same
        # identifier at once, would make the loop's own reference counting
        # the bottleneck.
        shift = k * len(keys) // threads
        own = keys[shift:] + keys[:shift]
        start.wait()
        text_loop(_CoreTDbEngine.GetText, own, n)
    ts = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in ts:
        t.join()
    return (time.perf_counter() - t0) / (n * threads) * 1e9


def aggregate_ns(threads, keys):
    """Medians of one thread and of `threads` threads, rounds interleaved so
    that both see the same load of the machine."""
    one, many = [], []
    for _ in range(ROUNDS):
        one.append(aggregate_round(1, keys))
        many.append(aggregate_round(threads, keys))
    return statistics.median(one), statistics.median(many)


def text_rows():
    ids = list(_ECoreTextID)[:64]
    _CoreTDbEngine.GetText(ids[0])  # builds the store
    table = {i.name: _CoreTDbEngine.GetText(i) for i in ids}
    names = [i.name for i in ids]
    r4 = row("GetText vs dict.get", per_text_ns(_CoreTDbEngine.GetText, ids), per_text_ns(table.get, names),
             "goal <= 3.00")
    one, many = aggregate_ns(THREADS, ids)
    # A ratio of time per call: 8 threads at once against one thread alone.
    r5 = row(f"GetText, {THREADS} threads vs 1 (ns per call, aggregate)", many, one, "goal <= 1.00")
    return r4, r5


def main():
    print(f"{'path':44s} {'ours ns':>9s} {'std ns':>9s} {'ratio':>7s}", file=sys.__stdout__)
    ratios = logging_rows() + text_rows()
    goals = (0.5, 1.0, 1.0, 3.0, 1.0)
    held = all(r <= g for r, g in zip(ratios, goals))
    print("all goals hold" if held else "some goal does not hold", file=sys.__stdout__)


def per_record(fn, rounds, records):
    t = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - t) / (rounds * records) * 1e9


def sinks():
    """AddLR and Flush of a file sink per record, beside the same steps
    written with the standard library (a deque of record copies, a loop of
    logger.info)."""
    import collections
    import logging

    import _rfw.fwssys.fwcore.logrd.logitem as li
    import _rfw.fwssys.fwcore.logrd.rdoutlets as ro

    recs = [li._LogItem("line %d" % i, color_=li._EColorCode.BLUE, logType_=li._ELRType.LR_INF)
            for i in range(1000)]
    logger = logging.getLogger("bench-sinks")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.StreamHandler(_Sink()))
    sink = ro._FileSink(logger)
    dq = collections.deque(maxlen=1000)

    def add_ours():
        for r in recs:
            sink.AddLR(r)

    def add_std():
        for r in recs:
            dq.append(li._LogItem(r._recToStr, color_=r._recColor, logType_=r._recType))

    def flush_ours():
        add_ours()
        sink.Flush()

    def flush_std():
        add_std()
        items = list(dq)
        dq.clear()
        for r in items:
            logger.info(r._recToStr)

    rows = [("AddLR", per_record(add_ours, 50, 1000), per_record(add_std, 50, 1000)),
            ("AddLR + Flush, logging logger", per_record(flush_ours, 20, 1000), per_record(flush_std, 20, 1000))]

    class _Quiet:
        def info(self, msg):
            pass
    logger = _Quiet()
    sink = ro._FileSink(logger)
    rows.append(("AddLR + Flush, no-op outlet", per_record(flush_ours, 50, 1000), per_record(flush_std, 50, 1000)))
    for label, ours, std in rows:
        print(f"{label:30s} sink {ours:8.0f} ns/record   standard library {std:8.0f} ns/record"
              f"   ratio {std / ours:5.2f}x", file=sys.__stdout__)


if __name__ == "__main__":
    main()
    sinks()
