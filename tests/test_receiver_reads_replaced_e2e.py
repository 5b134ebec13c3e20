"""Two reads of a receiving task per message are answered natively while
their classes keep their own members, and through the member once a class
holds another: whether the task's emblem is None (the error processing
after each message) and the connection's agent on the way to the user's
task object (the mirror's mrUTAgent, before each message's call). Here the
receiver replaces the member on its class between two messages (the
class's own getter met by then): a replacement that answers the value as it
is keeps every message coming; one that answers None on the receiver's
thread stops the task at the message that replaced it (an emblem of None
aborts the task at that message's error processing, reported as a fatal
error; an agent of None answers the abort command at the next message):
no later message is taken. Through zeqkitrte.api in a fresh interpreter; every wait
is bounded."""
import pytest

from conftest import out_scenario
from test_receiver_shortcuts_e2e import SENDER, START

SCENARIO = r"""
import importlib, json, threading, time
import zeqkitrte.api as zk
cls = getattr(importlib.import_module(MODULE), CLASS)

OUT = {}
N = 40
AT = 3
reads = []
LOCK = threading.Lock()
kept = next(vars(c)[NAME] for c in cls.__mro__ if NAME in vars(c))

def read(self):
    v = kept.__get__(self, type(self))
    if threading.get_ident() == r.ident:
        with LOCK: reads.append(1)
        return ANSWER(v)
    return v

def replacement():
    if SWAP is None: return property(read)
    # another member's own getter of the class, whose read goes on to the
    # connection's query: counted through an override of that query
    conn = importlib.import_module("_rfw.fwssys.fwmt.utask.clienttaskconn")._ClientTaskConn
    own = next(vars(c)[QUERY] for c in conn.__mro__ if QUERY in vars(c))
    def query(self):
        v = own.__get__(self, type(self))
        if threading.get_ident() == r.ident:
            with LOCK: reads.append(v)
        return v
    setattr(conn, QUERY, property(query))
    return vars(cls)[SWAP]
""" + SENDER + r"""
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event(); s.ident = None
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.ident = threading.get_ident()
        if len(s.got) == AT:
            setattr(cls, NAME, replacement())
        s.got.append(m.msgPayload.GetParameter("n"))
        if len(s.got) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
""" + START + r"""
OUT["running"] = r.isRunning and s.isRunning
s.go.set()
OUT["sent"] = s.sent if s.finished.wait(30) else None
OUT["delivered"] = r.done.wait(10 if KEEPS else 2)
OUT["got"] = len(r.got)
with LOCK: OUT["reads"] = len(reads); OUT["answers"] = sorted({repr(v) for v in reads})
r.Stop(); s.Join(10.0); r.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
"""

MEMBERS = [
    ("_rfw.fwssys.fwcore.ipc.tsk.coretask", "_CoreTask", "taskEmblem"),
    ("_rfw.fwssys.fwmt.utask.clienttaskdefs", "_UTaskMirror", "mrUTAgent"),
]
# (case, what the replacement answers on the receiver's thread, whether the
# receiver keeps taking messages)
ANSWERS = [
    ("as it is", "lambda v: v", True),
    ("None", "lambda v: None", False),
]


@pytest.mark.parametrize("module,cls,name", MEMBERS, ids=[m[2] for m in MEMBERS])
@pytest.mark.parametrize("answer,keeps", [a[1:] for a in ANSWERS], ids=[a[0] for a in ANSWERS])
def test_a_member_replaced_between_two_messages_is_read_through_the_member(module, cls, name, answer, keeps):
    prelude = f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\nANSWER, KEEPS, SWAP = {answer}, {keeps}, None\n"
    out = out_scenario(prelude, SCENARIO, timeout=150)
    assert out["running"] and out["reads"] >= 1, out
    if keeps:
        assert out["sent"] == 40 and out["delivered"] and out["got"] == 40 and out["reads"] >= 40 - 3 - 1, out
    else:
        # the message that replaced the member is the last one taken (the
        # sends to the stopped task that follow are refused)
        assert out["sent"] is not None and out["sent"] >= 3 + 1, out
        assert not out["delivered"] and out["got"] == 3 + 1, out


def test_an_agent_member_given_another_members_getter_is_read_through_the_member():
    # The mirror class's own getter of mrIsConnected under mrUTAgent: its read
    # runs the connection's query (here a Python override), so it is taken by
    # the ordinary read, never in place. The agent read answers what that
    # getter answers (True, no agent): the task stops at the next message, as
    # for an agent of None.
    module, cls, name = MEMBERS[1]
    prelude = (f"MODULE, CLASS, NAME = {module!r}, {cls!r}, {name!r}\n"
               "ANSWER, KEEPS, SWAP, QUERY = None, False, 'mrIsConnected', '_isUTConnected'\n")
    out = out_scenario(prelude, SCENARIO, timeout=150)
    assert out["running"] and out["reads"] >= 1 and out["answers"] == ["True"], out
    assert out["sent"] is not None and not out["delivered"] and out["got"] == 3 + 1, out
