"""The receiver hands the common step commands on without taking references
of its own where their owner keeps them: an exchange of many messages, and
the cycles around it, leave the reference counts of the command members as
they were (a reference taken and not given back per message or per cycle
shows as hundreds)."""
import pytest

from conftest import out_scenario

SCENARIO = r"""
import json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X

OUT = {}
N = 300
MEMBERS = ["eContinueOrOK", "eStopOrNOK", "eAbortOrFailed", "eCancelOrNOK"]

def counts():
    return {m: sys.getrefcount(getattr(X, m)) for m in MEMBERS}

def cfg(alias, xq, freq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = freq
    return c

class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True, 1)); s.got = 0; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got += 1
        if s.got == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE

class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False, 1)); s.r = r; s.go = threading.Event(); s.sent = 0
        s.finished = threading.Event()
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        if s.sent < N: s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": s.sent}))
        if s.sent == N: s.finished.set()
        return zk.EExecutionCmdID.CONTINUE

zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
time.sleep(0.05)
before = counts()
s.go.set()
OUT["delivered"] = r.done.wait(60)
OUT["sent"] = s.sent if s.finished.wait(30) else None
time.sleep(0.1)  # a further hundred cycles of each task
after = counts()
OUT["drift"] = {m: after[m] - before[m] for m in MEMBERS}
r.Stop(); s.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def test_an_exchange_leaves_the_command_members_counts_as_they_were():
    out = out_scenario("", SCENARIO, timeout=180)
    assert out["delivered"] and out["sent"] == 300, out
    # the tasks' records of the last command they returned may differ by a few
    assert all(abs(d) <= 8 for d in out["drift"].values()), out
