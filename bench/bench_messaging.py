"""Cost of the messaging API and of the task-level functions of user code
beside their plain-interpreter equivalents, measured in one run on the same
interpreter.

  task-level logging   xlogportbase._XLogTrace for a line filtered out by
                       level (user log level below trace) vs logport._XLogTrace
                       called directly and a filtered logging.Logger.debug;
                       orientation: the forwarder adds no more than a fifth
                       to logport's own cost

Each figure is the median of several rounds, in ns per call, loop included.
A ratio below 1 means the framework path is cheaper.

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_messaging.py [--quick]
"""
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_logging import N, ROUNDS, per_call_ns, row  # noqa: E402

MSG = "a log line of ordinary length, with some words in it"


def logging_rows():
    """Task-level logging: the forwarder beside the logging interface it
    forwards to, and beside the standard library's filtered line."""
    import _rfw.fwssys.fwcore.logging.logport as logport
    from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _LogConfig
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
    from _rfw.fwssys.fwmt.api import xlogportbase

    # both levels below trace: task-level trace lines are filtered out
    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=True, eLogLevel_=_ELogLevel.eError,
                             eUserLogLevel_=_ELogLevel.eError, bVSEMode_=False)
    lg = logging.getLogger("bench.zeqkit.messaging")
    lg.setLevel(logging.ERROR)
    lg.propagate = False
    # warm the three paths (first calls resolve what they keep)
    for fn in (xlogportbase._XLogTrace, logport._XLogTrace, lg.debug):
        fn(MSG)
    fwd = per_call_ns(xlogportbase._XLogTrace, MSG)
    direct = per_call_ns(logport._XLogTrace, MSG)
    std = per_call_ns(lg.debug, MSG)
    print(f"{'':44s} {'ours':>9s} {'theirs':>9s} {'ratio':>7s}")
    r1 = row("task-level trace filtered (vs logport)", fwd, direct, "orientation <= 1.20")
    r2 = row("task-level trace filtered (vs Logger.debug)", fwd, std, "informative")
    return r1, r2


def main():
    print(f"ns per call, median of {ROUNDS} rounds of {N} calls")
    logging_rows()


if __name__ == "__main__":
    main()
