"""Subsystem switches and run-time configuration reads, beside their plain
Python equivalents in the same run: svcsshare._IsSubsysMsgDisabled() and
_IsAnonymousAddressingEnabled() against a function reading a module-level bool
and an int-flag test, from one thread and from eight (each thread its own
loop); _CoreRteConfig._GetInstance()._isSubSystemMessagingDisabled against a
property reading an attribute; svcsshare._HMDivCF() against a function
returning a module global.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_rteconfig.py [--quick]
"""
import enum
import sys
import threading

import _rfw.fwssys.assys.svcsshare as ss
import benchutil as bu
import _rfwa.corerteconfig as rc

N = 50_000 if "--quick" in sys.argv else 300_000
THREADS = 8
REPEATS = 3


# ------------------------------------------------------------ plain Python equivalents

class Feature(enum.IntFlag):
    eNone = 0
    eAutoCreateCluster = 16
    eAnonymousAddressing = 32


_MSG_DISABLED = False
_MASK = int(Feature.eAutoCreateCluster)
_HOLDER = object()


def py_msg_disabled():
    return _MSG_DISABLED


def py_anonymous():
    return not _MSG_DISABLED and bool(_MASK & 32)


def py_holder():
    return _HOLDER


class PyConfig:
    __slots__ = ("_disabled",)

    def __init__(self):
        self._disabled = False

    @property
    def _isSubSystemMessagingDisabled(self):
        return self._disabled


_PY_CONFIG = PyConfig()


class PyConfigClass:
    @staticmethod
    def _GetInstance():
        return _PY_CONFIG


# ------------------------------------------------------------ loops

def calls(fn):
    def loop(n):
        f = fn
        for _ in range(n):
            f()
    return loop


def config_reads(cls):
    def loop(n):
        get = cls._GetInstance
        for _ in range(n):
            get()._isSubSystemMessagingDisabled
    return loop


def per_call_ns(loop, n=N):
    return bu.best_ns(loop, n, REPEATS)


def per_call_ns_threads(loop, threads=THREADS, n=N):
    """Wall time per call of one thread while all threads run their loop."""
    return min(bu.all_threads_seconds(lambda: loop, threads, n) for _ in range(REPEATS)) / n * 1e9


row = bu.row


def main():
    print("GIL enabled: %s, %d calls per loop, best of %d" % (sys._is_gil_enabled(), N, REPEATS))
    print("  %-58s %11s %11s" % ("", "ours", "Python"))
    cases = [
        ("svcsshare._IsSubsysMsgDisabled()", calls(ss._IsSubsysMsgDisabled), calls(py_msg_disabled)),
        ("svcsshare._IsAnonymousAddressingEnabled()", calls(ss._IsAnonymousAddressingEnabled), calls(py_anonymous)),
        ("_CoreRteConfig._GetInstance()._isSubSystemMessagingDisabled", config_reads(rc._CoreRteConfig),
         config_reads(PyConfigClass)),
        ("svcsshare._HMDivCF()", calls(ss._HMDivCF), calls(py_holder)),
    ]
    print("one thread")
    for name, ours, theirs in cases:
        row(name, per_call_ns(ours), per_call_ns(theirs))
    print("%d threads, each its own loop (wall time per call of one thread)" % THREADS)
    for name, ours, theirs in cases:
        row(name, per_call_ns_threads(ours), per_call_ns_threads(theirs))


if __name__ == "__main__":
    main()
