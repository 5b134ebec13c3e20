"""The receiving task's step reads the error processing's command and its
self-check result without references of its own where their module keeps
them: an exchange of many messages, and the cycles around it, leave the
reference counts of those members as they were (a reference taken and not
given back, or one given back too many, per message shows as hundreds)."""
from conftest import out_scenario
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START

# The members whose counts the receiver's step reads touch, by their enumeration.
MEMBER_TABLE = {
    "_rfw.fwssys.fwcore.types.commontypes._EExecutionCmdID":
        ["eContinueOrOK", "eStopOrNOK", "eAbortOrFailed", "eCancelOrNOK"],
    "_rfw.fwssys.fwcore.ipc.tsk.tasktools._ETaskSelfCheckResultID": ["eScrNA", "eScrOK", "eScrStop", "eScrAbort"],
}

TABLE_SCENARIO = r"""
import importlib, json, sys, threading, time
import zeqkitrte.api as zk

OUT = {}
N = 300
TABLE = """ + repr(MEMBER_TABLE) + r"""
MEMBERS = {}
for path, names in TABLE.items():
    mod, cls = path.rsplit(".", 1)
    enum = getattr(importlib.import_module(mod), cls)
    for n in names:
        MEMBERS[cls + "." + n] = getattr(enum, n)

def counts():
    return {k: sys.getrefcount(v) for k, v in MEMBERS.items()}
""" + SENDER + RECEIVER + START + r"""
time.sleep(0.05)
before = counts()
s.go.set()
OUT["delivered"] = r.done.wait(60)
OUT["sent"] = s.sent if s.finished.wait(30) else None
time.sleep(0.2)  # a further forty cycles of the receiver
after = counts()
OUT["drift"] = {k: after[k] - before[k] for k in MEMBERS}
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def test_an_exchange_leaves_the_step_members_counts_as_they_were():
    # The error processing's command and the self-check result are read
    # borrowed where their module keeps them: a borrowed read released (or
    # a new one kept) per message shows as hundreds on one of these members.
    out = out_scenario("", TABLE_SCENARIO, timeout=180)
    assert out["delivered"] and out["sent"] == 300, out
    expected = {path.rsplit(".", 1)[1] + "." + n for path, names in MEMBER_TABLE.items() for n in names}
    assert set(out["drift"]) == expected, out
    assert all(abs(d) <= 8 for d in out["drift"].values()), out
