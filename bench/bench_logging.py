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


if __name__ == "__main__":
    main()
