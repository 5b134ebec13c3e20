"""The phases a receiver reports to the lifecycle monitor while it processes
its message queue: the queue processing, the message, the framework's
handling after it, and back to the phase the step had before. A phase set
back that the task already has is not reported a second time; every
change still is. Checked in a fresh interpreter through the API, with the
monitor record's report replaced on its class (so that every report goes
through it by name)."""
from conftest import out_scenario

SCENARIO = r"""
import json, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _LcDynamicTLB

OUT = {}
N = 4
reports = []  # (thread ident, phase name) of every phase report
orig = _LcDynamicTLB._UpdateDynTLB
def update(self, euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None):
    if xphaseID_ is not None:
        reports.append((threading.get_ident(), xphaseID_.name))
    return orig(self, euRNumber_=euRNumber_, xphaseID_=xphaseID_, tskState_=tskState_, bCleanedUp_=bCleanedUp_)
_LcDynamicTLB._UpdateDynTLB = update

def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 5
    return c
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.each = threading.Semaphore(0); s.ident = None
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.ident = threading.get_ident()
        s.got.append(m.msgPayload.GetParameter("n"))
        s.each.release()
        return zk.EExecutionCmdID.CONTINUE
class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
        s.finished = threading.Event()
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        # one message per step of the receiver: the next once it has the last
        for i in range(N):
            s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
            if not s.r.each.acquire(timeout=30): break
            time.sleep(0.03)
        s.finished.set()
        return zk.EExecutionCmdID.STOP

zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
s.go.set()
OUT["finished"] = s.finished.wait(60)
OUT["sent"] = s.sent
OUT["got"] = list(r.got)
r.Stop(); s.Join(10.0); r.Join(10.0)
OUT["phases"] = [p for t, p in list(reports) if t == r.ident]
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def steps_of(phases):
    """The reports of each queue processing: from its own phase up to the
    next report of the queue processing or of the run phase."""
    out, cur = [], None
    for p in phases:
        if p == "eRblProcExtQueue":
            cur = [p]
            out.append(cur)
        elif cur is not None and p.startswith("eXTaskRun"):
            cur = None
        elif cur is not None:
            cur.append(p)
    return out


def test_a_message_step_reports_each_phase_change_once():
    out = out_scenario("", SCENARIO, timeout=120)
    assert out["finished"] and out["sent"] == 4 and out["got"] == [0, 1, 2, 3], out
    steps = steps_of(out["phases"])
    assert len(steps) >= 4, out["phases"]
    msg = [s for s in steps if len(s) > 1]
    assert len(msg) >= 4, out["phases"]
    for s in msg:
        # the queue, the message, the framework's handling after it; the
        # phase the step set back (the framework's handling) is not reported
        # again, the next change (the run phase) is
        assert s[0] == "eRblProcExtQueue" and s[-1] == "eFwHandling", (s, out["phases"])
        assert len(s) == 3, (s, out["phases"])
        assert "Ext" in s[1] and s[1] != "eRblProcExtQueue", (s, out["phases"])
