"""A dispatch keeps what its operating check read of the receiver (the
receiving runnable, its bound task and its external queue) only while it
runs: an exchange of many messages leaves the reference counts of the three
as they were (a reference kept, or given back too many, per message shows
as hundreds). Each case takes another way through the dispatch: the direct
push (which takes the read over), a receiver registered with a callback, a
receiver whose id is pending in the back log and one counted irresponsive
(no direct push: the dispatch's end gives the read back). Through
zeqkitrte.api in a fresh interpreter; every wait is bounded."""
import pytest
from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

# What each case does once the two tasks run (agent: the receiving runnable,
# rid: its task id, d: the dispatcher), and what runs before each send.
CASES = {
    "direct push": "",
    # the default registration gives way to one with a callback
    "callback": r"""
assert d._DeregisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), agent)
assert d._RegisterAgentDispatchFilter(F._CreateDefaultDispatchFilter(receiverID_=rid), agent, _CoreCallable(lambda *a: None))
""",
    # the back log holds at most 200 lines: the sender waits for the cycle
    # to take some before it files more
    "pending in the back log": r"""
def before_send():
    end = time.monotonic() + 10
    while d._SvcDispatcher__iq.qsize > 100 and time.monotonic() < end: time.sleep(0.005)
    d._SvcDispatcher__p.append(rid)
""",
    "counted irresponsive": r"""
def before_send():
    d._SvcDispatcher__iam._UpdateMap(rid, bWarn_=False)
""",
}

SCENARIO = r"""
import gc, json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
from _rfw.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable

OUT = {}
N = 300
""" + SENDER + r"""
def before_send(): pass
def run(s, *a, **k):
    if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
    for i in range(N):
        before_send()
        s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
    s.finished.set()
    return zk.EExecutionCmdID.STOP
S.RunXTask = run
""" + RECEIVER + START + r"""
time.sleep(0.05)
# the receiving runnable: the one of a user task with an external queue
rbl = [o for o in gc.get_objects() if isinstance(o, _AbsRunnable) and type(o).__name__ == "_ClientTaskRbl"
       and o._AbsRunnable__xq is not None]
OUT["receivers"] = len(rbl)
agent = rbl[0]
del rbl
rid, d = agent._agentTaskID, SD._GetInstance()
CASE
held = {"runnable": agent, "task": agent._AbsRunnable__ft, "queue": agent._AbsRunnable__xq}
del agent

def counts():
    return {k: sys.getrefcount(v) for k, v in held.items()}

before = counts()
s.go.set()
OUT["delivered"] = r.done.wait(60)
OUT["sent"] = s.sent if s.finished.wait(30) else None
time.sleep(0.2)
after = counts()
OUT["drift"] = {k: after[k] - before[k] for k in held}
held.clear()
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


@pytest.mark.parametrize("case", list(CASES))
def test_an_exchange_leaves_the_receivers_counts_as_they_were(case):
    out = out_scenario("", SCENARIO.replace("CASE", CASES[case]), timeout=180)
    assert out["receivers"] == 1, out
    assert out["delivered"] and out["sent"] == 300, out
    assert set(out["drift"]) == {"runnable", "task", "queue"}, out
    assert all(abs(d) <= 8 for d in out["drift"].values()), out
