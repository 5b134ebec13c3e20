"""The receiver hands the common step commands on without taking references
of its own where their owner keeps them: an exchange of many messages, and
the cycles around it, leave the reference counts of the command members as
they were (a reference taken and not given back per message or per cycle
shows as hundreds)."""
from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

SCENARIO = r"""
import json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X

OUT = {}
N = 300
MEMBERS = ["eContinueOrOK", "eStopOrNOK", "eAbortOrFailed", "eCancelOrNOK"]

def counts():
    return {m: sys.getrefcount(getattr(X, m)) for m in MEMBERS}
""" + SENDER + RECEIVER + START + r"""
time.sleep(0.05)
before = counts()
s.go.set()
OUT["delivered"] = r.done.wait(60)
OUT["sent"] = s.sent if s.finished.wait(30) else None
time.sleep(0.2)  # a further forty cycles of the receiver
after = counts()
OUT["drift"] = {m: after[m] - before[m] for m in MEMBERS}
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def test_an_exchange_leaves_the_command_members_counts_as_they_were():
    out = out_scenario("", SCENARIO, timeout=180)
    assert out["delivered"] and out["sent"] == 300, out
    # the tasks' records of the last command they returned may differ by a few
    assert all(abs(d) <= 8 for d in out["drift"].values()), out
