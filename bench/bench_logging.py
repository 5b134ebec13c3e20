"""Cost of a log line on the direct path (no log manager) and of a request
handed to an installed log manager.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_logging.py
"""
import io
import sys
import time

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.logging.logport as logport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

N = 50_000


class _Sink(io.TextIOBase):
    def write(self, s):
        return len(s)


class _Manager(alogadmin._AbsLogAdmin):
    __slots__ = ()

    def _AddLog(self, logType_, **kw):
        return None


def timed(label, fn):
    t = time.perf_counter()
    for i in range(N):
        fn("line %d" % i)
    print(f"{label:45s} {(time.perf_counter() - t) / N * 1e9:8.0f} ns/line", file=sys.__stdout__)


def main():
    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=False, eLogLevel_=_ELogLevel.eTrace)
    real = sys.stdout
    sys.stdout = _Sink()
    try:
        timed("direct path, info line printed", logport._LogInfo)
        _LogConfig._DepInjection(_EDepInjCmd.eInject, eLogLevel_=_ELogLevel.eError)
        timed("direct path, info line filtered by level", logport._LogInfo)
        alogadmin._AbsLogAdmin._sgltn = _Manager()
        timed("log-manager path, request handed over", logport._LogInfo)
    finally:
        alogadmin._AbsLogAdmin._sgltn = None
        sys.stdout = real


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
