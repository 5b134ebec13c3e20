"""The header of a received message as the message callback sees it: read on
some messages and not on others, on its first read or again, from the
callback's thread or from another one while the callback waits; valid with
the sender's values during the callback, and neutral once the callback has
returned (a header view kept past it, and one first asked for then)."""
import pytest

from conftest import out_scenario

SCENARIO = r"""
import json, threading, time
import zeqkitrte.api as zk

OUT = {}
N = 12
def cfg(alias, xq):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 5
    return c
class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        for i in range(N): s.sent += bool(s.SendMessage(s.r, msgLabelID_=100 + i, msgPayload_={"n": i}))
        return zk.EExecutionCmdID.STOP
class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True)); s.rows = []; s.kept = []; s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        n = m.msgPayload.GetParameter("n")
        way = WAYS[n % len(WAYS)]
        h = None
        if way == "read":
            h = m.msgHeader
        elif way == "read twice":
            h = m.msgHeader
            h = h if m.msgHeader is h else "another view"
        elif way == "other thread":
            got = []
            t = threading.Thread(target=lambda: got.append(m.msgHeader))
            t.start(); t.join(30)
            h = got[0] if got else "no answer"
        elif way == "racing threads":
            got, gate = [], threading.Barrier(3, timeout=30)
            def first():
                gate.wait(); got.append(m.msgHeader)
            ts = [threading.Thread(target=first) for _ in range(3)]
            for t in ts: t.start()
            for t in ts: t.join(30)
            h = got[0] if len(got) == 3 and all(g is got[0] for g in got) else "views differ"
        row = [n, way]
        if isinstance(h, str):
            row.append(h)
        elif h is not None:
            row += [int(h.msgLabel), h.msgSender == SENDER[0], h.isBroadcastMessage, h.isInternalMessage]
        s.rows.append(row)
        s.kept.append((m, h))
        if len(s.rows) == N: s.done.set()
        return zk.EExecutionCmdID.CONTINUE
zk.StartZeqFW()
r = R(); s = S(r)
r.Start(); s.Start()
end = time.monotonic() + 30
while not (r.isRunning and s.isRunning) and time.monotonic() < end: time.sleep(0.01)
SENDER = [s.taskUID]   # booked by the start
s.go.set()
OUT["delivered"] = r.done.wait(30)
OUT["rows"] = sorted(r.rows)
# the last callback sets the event before it returns: read what was kept only
# once the receiver has ended, so that every callback has returned
r.Stop(); s.Join(10.0); r.Join(10.0)
# after the callbacks: a header view kept is neutral, and the message answers no header
OUT["after"] = [[m.msgHeader, None if h is None or isinstance(h, str) else [h.msgLabel, h.msgSender, str(h)]]
                for m, h in r.kept]
OUT["sent"] = s.sent
zk.StopZeqFW(); zk.JoinZeqFW()
"""

WAYS = ["not read", "read", "read twice", "other thread", "racing threads"]


def test_the_header_a_callback_reads_is_the_senders_and_is_let_go_after_the_callback():
    out = out_scenario(f"WAYS = {WAYS!r}\n", SCENARIO, timeout=180)
    assert out["delivered"] and out["sent"] == 12, out
    expected = []
    for n in range(12):
        way = WAYS[n % len(WAYS)]
        expected.append([n, way] if way == "not read" else [n, way, 100 + n, True, False, False])
    assert out["rows"] == expected
    for n, after in enumerate(out["after"]):
        way = WAYS[n % len(WAYS)]
        assert after == [None, None if way == "not read" else [None, None, ""]], (n, way, after)
