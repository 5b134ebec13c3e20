"""The values a send request is judged on, through zeqkitrte.api in a fresh
interpreter: receivers, labels and payload parameter counts that are no
plain small int (bools, int subclasses whose comparison always or never
holds or raises, an integer enumeration's members, ints beyond the compact
range, objects with __index__, floats, texts) and payloads that are no plain
dictionary. For each request: its result, the report the sending task holds
afterwards (also printed, once each, at the default log level) and which
messages reach the receiver, in their order.

A parameter count is replaced through the payload class's property, for one
request at a time."""
import json
import re

import pytest

from conftest import run_py

SCRIPT = r'''
import enum, json, threading
import zeqkitrte.api as zk
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
E = zk.EExecutionCmdID
OUT = {}

class Task(zk.XTask):
    # a cyclic task with or without an external queue
    def __init__(self, alias, xq):
        c = zk.XTaskConfig(); c.aliasName, c.isExternalQueueEnabled, c.runPhaseFrequencyMS = alias, xq, 2
        super().__init__(taskConfig_=c)

class Rcv(Task):
    def __init__(self):
        super().__init__("Rcv", True)
        self.got, self.end = [], threading.Event()
    def RunXTask(self, *a, **k): return E.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        p = xmsg_.msgPayload
        if p is not None and p.GetParameter("n") == "END":
            self.end.set()
        else:
            self.got.append("no payload" if p is None else p.GetParameter("n"))
        return E.CONTINUE

class EqT(int):
    def __eq__(s, o): return True
    __hash__ = int.__hash__
class EqF(int):
    def __eq__(s, o): return False
    __hash__ = int.__hash__
class EqRaise(int):
    def __eq__(s, o): raise ValueError("eq boom")
    __hash__ = int.__hash__
class D(dict): pass
class I(int): pass
class Label(enum.IntEnum):
    L5 = 5

class Snd(Task):
    def __init__(self, r):
        super().__init__("Snd", False); self.r = r
    def row(self, name, send):
        try: res = send()
        except BaseException as e: res = f"{type(e).__name__}: {e}"
        err = zk.GetCurTaskError()
        rep = None
        if err is not None:
            rep = [err.errorCode, err.message.replace(str(self.taskUID), "<S>").replace(str(self.r.taskUID), "<R>")]
            zk.ClearCurTaskError()  # the next request's report is held (and printed) as the first again
        OUT[name] = ["uid" if type(res) is int and res > 0 else res] + (rep or [None, None])
    def RunXTask(self, *a, **k):
        me, u = self.taskUID, self.r.taskUID
        class Idx:
            def __index__(s): return u
            def __eq__(s, o): return True
        En = enum.IntEnum("En", {"R": u, "ME": me, "ZERO": 0})
        receivers = [
            ("uid", u), ("self", me), ("0", 0), ("int subclass", I(u)), ("always equal", EqT(7)),
            ("always equal 0", EqT(0)), ("never equal", EqF(u)), ("never equal self", EqF(me)), ("False", False),
            ("True", True), ("enum", En.R), ("enum self", En.ME), ("enum 0", En.ZERO), ("-5", -5),
            ("2**70", 2**70), ("-2**70", -2**70), ("raising eq", EqRaise(u)), ("index", Idx()),
            ("float", float(u)), ("str", str(u))]
        for name, rcv in receivers:
            self.row("rcv " + name, lambda: zk.SendMessage(rcv, msgPayload_={"n": "rcv " + name}))
        labels = [("enum", Label.L5), ("int subclass", I(5)), ("-3", -3), ("True", True), ("float", 5.0),
                  ("2**70", 2**70), ("raising eq", EqRaise(9))]
        for name, lbl in labels:
            self.row("lbl " + name, lambda: zk.SendMessage(u, lbl, 9, msgPayload_={"n": "lbl " + name}))
        counts = [("True", True), ("1.0", 1.0), ("always equal", EqT(3)), ("never equal", EqF(1)),
                  ("2**70", 2**70), ("'1'", "1"), ("-1", -1), ("2", 2), ("raising eq", EqRaise(1)),
                  ("index", Idx())]
        orig = _CorePayload.__dict__["numParameters"]
        for name, count in counts:
            _CorePayload.numParameters = property(lambda s: count)
            try: self.row("np " + name, lambda: zk.SendMessage(u, msgPayload_={"n": "np " + name}))
            finally: _CorePayload.numParameters = orig
        for name, p in [("dict subclass", D(n="pld dict subclass")), ("empty dict", {}), ("empty dict subclass", D())]:
            self.row("pld " + name, lambda: zk.SendMessage(u, msgPayload_=p))
        zk.SendMessage(u, msgPayload_={"n": "END"})  # one sender's messages arrive in order
        return E.STOP

OUT["started"] = zk.StartZeqFW()
r = Rcv(); s = Snd(r)
r.Start(); s.Start()
OUT["sender ended"] = s.Join(60.0)
OUT["all delivered"] = r.end.wait(30)
OUT["got"] = r.got
OUT["ids"] = [s.taskUID, r.taskUID]
r.Stop(); r.Join(30.0)
zk.StopZeqFW(); zk.JoinZeqFW()
print("OUT=" + json.dumps(OUT), flush=True)
'''

SENT = ["uid", None, None]
SELF = [0, -20200, "Message request rejected: external messages to oneself (task <S>) are disabled."]
BAD_ID = lambda v: [0, -20202, f"Message request rejected: receiver {v} is not a valid user task ID."]
BAD_TYPE = lambda t: [0, -20199, f"Message request rejected: receiver must be a task or an int task ID, got type {t}."]
BAD_LABEL = lambda v: [0, -20208, f"Message request rejected: invalid label {v} or cluster 9 (sender <S>, receiver "
                                  "<R>); user-defined IDs start at 1."]
BAD_COUNT = [0, -20158, "Message request rejected: failed to wrap the dictionary payload into IXPayload with 1 "
                        "parameter(s) (label DontCare, cluster DontCare, sender <S>, receiver <R>, user-defined IDs "
                        "start at 1)."]
RAISED = [None, -20273, "ValueError raised while serving the API request eSendMessage: eq boom"]

# (request, [result, error code, report]); the result "uid" is the message's
# number (positive). Receiver 0 and False are the sender itself.
ROWS = [
    ("rcv uid", SENT), ("rcv self", SELF), ("rcv 0", SELF), ("rcv int subclass", SENT),
    ("rcv always equal", SELF), ("rcv always equal 0", SELF), ("rcv never equal", SENT),
    ("rcv never equal self", [0, -20206, "Message request rejected: receiving task <S> has no external queue."]),
    ("rcv False", SELF), ("rcv True", BAD_ID("True")), ("rcv enum", SENT), ("rcv enum self", SELF),
    ("rcv enum 0", SELF), ("rcv -5", BAD_ID(-5)),
    ("rcv 2**70", [0, -20203, f"Message request rejected: no receiving task found for {2**70}."]),
    ("rcv -2**70", BAD_ID(-2**70)), ("rcv raising eq", RAISED), ("rcv index", BAD_TYPE("Idx")),
    ("rcv float", BAD_TYPE("float")), ("rcv str", BAD_TYPE("str")),
    ("lbl enum", SENT), ("lbl int subclass", SENT), ("lbl -3", BAD_LABEL(-3)), ("lbl True", SENT),
    ("lbl float", BAD_LABEL(5.0)), ("lbl 2**70", SENT), ("lbl raising eq", RAISED),
    ("np True", SENT), ("np 1.0", SENT), ("np always equal", SENT), ("np never equal", BAD_COUNT),
    ("np 2**70", BAD_COUNT), ("np '1'", BAD_COUNT), ("np -1", BAD_COUNT), ("np 2", BAD_COUNT),
    ("np raising eq", RAISED), ("np index", SENT),
    ("pld dict subclass", SENT), ("pld empty dict", SENT), ("pld empty dict subclass", SENT),
]


@pytest.fixture(scope="module")
def run():
    r = run_py(SCRIPT, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out["started"] and out["sender ended"] and out["all delivered"], r.stdout + r.stderr
    snd, rcv = out["ids"]
    # the printed lines without colours and time stamps, the task ids as in the reports
    lines = [re.sub(r"\x1b\[[0-9;]*m|\[\d\d:\d\d:\d\d\.\d+\]", "", ln).replace(str(snd), "<S>").replace(str(rcv), "<R>")
             for ln in (r.stdout + r.stderr).splitlines() if not ln.startswith("OUT=")]
    return out, lines


@pytest.mark.parametrize("name,expected", ROWS, ids=[n for n, _ in ROWS])
def test_the_result_and_report_of_each_request(run, name, expected):
    assert run[0][name] == expected


def test_every_refusal_is_printed_once_and_every_sent_message_arrives_in_order(run):
    out, lines = run
    assert [n for n, _ in ROWS] == [k for k in out if k.split(" ")[0] in ("rcv", "lbl", "np", "pld")]
    assert [ln for ln in lines if ln.strip()] == [f"[ERR][Snd] {text} [{code}]" for _, (_, code, text) in ROWS if code]
    # the messages sent, their payloads as given (an empty one arrives as none)
    assert out["got"] == [n if not n.startswith("pld empty") else "no payload" for n, e in ROWS if e == SENT]
