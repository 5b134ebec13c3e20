"""The error processing after each message of a receiving task asks whether
the task's emblem is None: natively while the task's class keeps its own
taskEmblem, through the member once the class holds another. Here the
receiver replaces the member on its task's class between two messages (the
class's own getter met by then): a replacement that answers the emblem as
it is keeps every message coming, one that answers None on the receiver's
thread aborts the task at the error processing of the message that
replaced it (reported as a fatal error): no later message is taken. Through zeqkitrte.api in a fresh interpreter; every wait
is bounded."""
import pytest

from conftest import out_scenario
from test_receiver_shortcuts_e2e import SENDER, START

SCENARIO = r"""
import json, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask

OUT = {}
N = 40
AT = 3
reads = []
LOCK = threading.Lock()
kept = next(vars(c)["taskEmblem"] for c in _CoreTask.__mro__ if "taskEmblem" in vars(c))

def read(self):
    v = kept.__get__(self, type(self))
    if threading.get_ident() == r.ident:
        with LOCK: reads.append(1)
        return ANSWER(v)
    return v
""" + SENDER + r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event(); s.ident = None
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.ident = threading.get_ident()
        if len(s.got) == AT:
            _CoreTask.taskEmblem = property(read)
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
""" + START + r"""
OUT["running"] = r.isRunning and s.isRunning
s.go.set()
OUT["sent"] = s.sent if s.finished.wait(30) else None
OUT["delivered"] = r.done.wait(10 if KEEPS else 2)
OUT["got"] = len(r.got)
with LOCK: OUT["reads"] = len(reads)
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

# (case, what the replacement answers on the receiver's thread, whether the
# receiver keeps taking messages)
CASES = [
    ("the emblem as it is", "lambda v: v", True),
    ("None", "lambda v: None", False),
]


@pytest.mark.parametrize("answer,keeps", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_task_emblem_replaced_between_two_messages_is_read_through_the_member(answer, keeps):
    out = out_scenario(f"ANSWER, KEEPS = {answer}, {keeps}\n", SCENARIO, timeout=150)
    assert out["running"] and out["sent"] == 40, out
    assert out["reads"] >= 1, out
    if keeps:
        assert out["delivered"] and out["got"] == 40 and out["reads"] >= 40 - 3 - 1, out
    else:
        # the message that replaced the member is the last one taken
        assert not out["delivered"] and out["got"] == 3 + 1, out
