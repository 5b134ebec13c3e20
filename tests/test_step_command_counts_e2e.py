"""The execution commands a task's steps answer, and the task state a step
reads, are handed on without a reference kept per step: after a run of many
cycles and messages the members of both command enumerations and the running
state are held exactly as often as after a short run (a leak or an extra
release on the way would show as a count that moves with the number of
steps). Each answer that continues a step is covered: the front-end member,
a boolean and the framework's own member (the answers that end a run happen
once per task, which a per-step count cannot show). Through zeqkitrte.api in
a fresh interpreter.

Every wait is bounded; a hang fails the scenario by its time-out."""
import pytest

from conftest import out_scenario

PRELUDE = r"""
import gc, json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
BOUND = 60
OUT = {}
FE = zk.EExecutionCmdID
MEMBERS = {"fe.CONTINUE": FE.CONTINUE, "fe.STOP": FE.STOP, "x.continue": X.eContinueOrOK,
           "x.stop": X.eStopOrNOK, "x.abort": X.eAbortOrFailed, "x.cancel": X.eCancelOrNOK,
           "st.running": _TaskStatus._EState.eRunning}
ANSWERS = {"fe": FE.CONTINUE, "true": True, "x": X.eContinueOrOK}

def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 1
    return c

class Cyclic(zk.XTask):
    def __init__(self, n, answer):
        super().__init__(taskConfig_=cfg("Cyc", False)); self.n, self.left, self.answer = n, n, answer
        self.done = threading.Event()
    def RunXTask(self, *a, **k):
        self.left -= 1
        if self.left <= 0:
            self.done.set(); return FE.STOP
        return self.answer

class Receiver(zk.XTask):
    def __init__(self, n, answer):
        super().__init__(taskConfig_=cfg("Rcv", True)); self.n, self.count, self.answer = n, 0, answer
        self.done = threading.Event()
    def RunXTask(self, *a, **k): return FE.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.count += 1
        if self.count == self.n: self.done.set()
        return self.answer

class Sender(zk.XTask):
    def __init__(self, rcv, n):
        super().__init__(taskConfig_=cfg("Snd", False)); self.rcv, self.n, self.failed = rcv, n, 0
    def RunXTask(self, *a, **k):
        for i in range(self.n):
            if not self.SendMessage(self.rcv, msgPayload_={"i": i}): self.failed += 1
        return FE.STOP

def running(*ts):
    end = time.monotonic() + BOUND
    while not all(t.isRunning for t in ts):
        if time.monotonic() > end: return False
        time.sleep(0.002)
    return True

def counts():
    gc.collect()
    return {k: sys.getrefcount(v) for k, v in MEMBERS.items()}

def round_of(n, answer):
    c = Cyclic(n, answer); r = Receiver(n, answer); s = Sender(r, n)
    c.Start(); r.Start()
    assert running(c, r)
    s.Start()
    ok = c.done.wait(BOUND) and r.done.wait(BOUND)
    r.Stop()
    for t in (c, s, r): t.Join(10)
    return ok and s.failed == 0 and r.count == n
"""

# answer: what the run function (every cycle but the last) and the message
# function return
CASES = ["fe", "true", "x"]


@pytest.mark.parametrize("answer", CASES)
def test_step_commands_keep_no_reference_per_step(answer):
    out = out_scenario(PRELUDE, f"""
        assert zk.StartZeqFW()
        answer = ANSWERS[{answer!r}]
        OUT["short"] = round_of(20, answer)
        before = counts()
        OUT["long"] = round_of(400, answer)
        after = counts()
        OUT["moved"] = {{k: after[k] - before[k] for k in before if after[k] != before[k]}}
        zk.StopZeqFW(); zk.JoinZeqFW()
        """, timeout=180)
    assert out["short"] is True and out["long"] is True, out
    # a round leaves the members held as the round before it did, give or
    # take a record of the last command not yet given back (one a task);
    # a reference kept or released once a step moves them by hundreds
    assert all(abs(d) <= 2 for d in out["moved"].values()), out
