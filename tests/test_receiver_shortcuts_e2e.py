"""The receiver's per-message path answers a few members of the message
classes and of the task's guide natively while their classes keep them; a
member replaced on its class is called by its name instead, for every
message, and the exchange still delivers every message."""
import pytest

from conftest import out_scenario

SCENARIO = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk

# The modules that bind the shortcuts are loaded first: the member is
# replaced on a class that was bound with its own.
import _rfw.fwssys.fwcore.ipc.fws.runnablecore, _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl

OUT = {}
calls = [0]
cls = getattr(importlib.import_module(MODULE), CLASS)
orig = cls.__dict__.get(NAME) or getattr(cls, NAME)
if isinstance(orig, property) or type(orig).__name__ == "getset_descriptor":
    def get(self, _o=orig):
        calls[0] += 1
        return _o.__get__(self, type(self))
    setattr(cls, NAME, property(get))
else:
    def method(self, *a, _o=orig, **k):
        calls[0] += 1
        return _o(self, *a, **k)
    setattr(cls, NAME, method)

N = 5
def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 5
    return c
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        for i in range(N): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
        return zk.EExecutionCmdID.STOP
zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
before = calls[0]
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["got"] = sorted(r.got)
OUT["sent"] = s.sent
OUT["calls"] = calls[0] - before
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (module, class, member, calls at least per message)
REPLACED = [
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl", "_XMsgObjImpl", "isZeqMsg", 1),
    ("_rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl", "_XMsgHeaderImpl", "isZeqMsgHeader", 1),
    ("_rfwg.apigated", "_XMessage", "_Detach", 1),
    ("_rfw.fwssys.fwcore.ipc.tsk.tasktools", "_ARblApiGuide", "_SetGetReturnedExecCmd", 1),
]


@pytest.mark.parametrize("module,cls,name,per_msg", REPLACED, ids=[f"{c}.{n}" for _, c, n, _ in REPLACED])
def test_a_member_replaced_on_its_class_is_called_for_every_message(module, cls, name, per_msg):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
    out = out_scenario(prelude, SCENARIO, timeout=120)
    assert out["sent"] == 5 and out["delivered"], out
    assert out["got"] == [0, 1, 2, 3, 4]
    assert out["calls"] >= 5 * per_msg, out
