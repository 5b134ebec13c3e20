"""A dispatch keeps what its operating check read of the receiver (the
receiving runnable, its bound task and its external queue) only while it
runs: an exchange of many messages leaves the reference counts of the three
as they were (a reference kept, or given back too many, per message shows
as hundreds). Through zeqkitrte.api in a fresh interpreter; every wait is
bounded."""
from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

SCENARIO = r"""
import gc, json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable

OUT = {}
N = 300
""" + SENDER + RECEIVER + START + r"""
time.sleep(0.05)
# the receiving runnable: the one of a user task with an external queue
rbl = [o for o in gc.get_objects() if isinstance(o, _AbsRunnable) and type(o).__name__ == "_ClientTaskRbl"
       and o._AbsRunnable__xq is not None]
OUT["receivers"] = len(rbl)
held = {"runnable": rbl[0], "task": rbl[0]._AbsRunnable__ft, "queue": rbl[0]._AbsRunnable__xq}
del rbl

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


def test_an_exchange_leaves_the_receivers_counts_as_they_were():
    out = out_scenario("", SCENARIO, timeout=180)
    assert out["receivers"] == 1, out
    assert out["delivered"] and out["sent"] == 300, out
    assert set(out["drift"]) == {"runnable", "task", "queue"}, out
    assert all(abs(d) <= 8 for d in out["drift"].values()), out
