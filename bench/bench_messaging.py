"""The hot paths of the messaging and task API, each beside its
plain-interpreter equivalent in the same run:
- task-level logging: xlogportbase._XLogTrace for a line filtered out by
  level (user log level below trace), beside logport._XLogTrace called
  directly and beside a filtered logging.Logger.debug. Orientation: the
  forwarder adds no more than a fifth to logport's own cost (ratio of the
  first row at most 1.2).

Run: PYTHONPATH=build/pkg:tests /opt/zeqkit-toolchain/bin/python3.13t bench/bench_messaging.py [--quick]
"""
import logging
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_logging import per_call_ns as _per_line_ns  # noqa: E402  (median of rounds of fn(arg))

MSG = "a log line of ordinary length, with some words in it"


def row(name, ours_ns, theirs_ns):
    print(f"{name:60} {ours_ns:9.1f} {theirs_ns:10.1f} {ours_ns / theirs_ns:7.2f}")


# ------------------------------------------------------------------ task-level logging

def logging_rows():
    """The rows of task-level logging: (name, ours in ns, equivalent in ns)."""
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
    fwd = _per_line_ns(xlogportbase._XLogTrace, MSG)
    return [("task-level trace filtered: xlogportbase vs logport", fwd, _per_line_ns(logport._XLogTrace, MSG)),
            ("task-level trace filtered: xlogportbase vs Logger.debug", fwd, _per_line_ns(lg.debug, MSG))]


def main():
    print(f"{'per call':60} {'ours ns':>9} {'plain ns':>10} {'ratio':>7}")
    for name, ours, theirs in logging_rows():
        row(name, ours, theirs)


if __name__ == "__main__":
    main()
