"""The sending thread builds each message's byte form in a buffer it keeps
between its messages. Through zeqkitrte.api, in a fresh interpreter: every
message arrives with exactly the values sent, whatever the size of the one
before it (larger, smaller, one too large for the buffer to be kept), and a
message sent from inside the pickling of another message's payload (an
encode nested in another on the same thread) leaves both intact."""
import json
import subprocess
import sys
import textwrap

from conftest import PKG_DIR

PROGRAM = textwrap.dedent(r"""
    import json, threading, time
    import zeqkitrte.api as zk

    BOUND = 30.0
    SENDER = []  # the sending task, for the nested send

    class Tok:
        # Not a plain value: the payload travels as its pickle, and this
        # pickling sends a message of its own (once).
        nested = []
        def __init__(self, k):
            self.k = k
        def __reduce__(self):
            if not Tok.nested and SENDER:
                s = SENDER[0]
                Tok.nested.append(bool(s.SendMessage(s.receiver, msgPayload_={"s": "inner-" + "i" * 700})))
            return (Tok, (self.k,))
        def __eq__(self, other):
            return isinstance(other, Tok) and other.k == self.k

    PLAIN = [{"s": "a" * 3000}, {"s": "b"}, {"s": "c" * 9000, "n": 2}, {"s": "d", "n": 3}, {"s": "e" * 40}]
    OUTER = {"s": "outer-" + "o" * 300, "tok": Tok(7)}

    class Receiver(zk.XTask):
        def __init__(self):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Receiver"
            cfg.isExternalQueueEnabled = True
            cfg.runPhaseFrequencyMS = 1
            super().__init__(taskConfig_=cfg)
            self.got = []
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            p = xmsg_.msgPayload
            self.got.append({k: p.GetParameter(k) for k in ("s", "n", "tok") if p.IsIncludingParameter(k)})
            return zk.EExecutionCmdID.CONTINUE

    class Sender(zk.XTask):
        def __init__(self, receiver):
            cfg = zk.XTaskConfig()
            cfg.aliasName = "Sender"
            cfg.runPhaseFrequencyMS = 1
            super().__init__(taskConfig_=cfg)
            self.receiver, self.results = receiver, []
        def RunXTask(self, *args, **kwargs):
            if self.receiver.isRunning:
                SENDER.append(self)
                self.results = [bool(self.SendMessage(self.receiver, msgPayload_=dict(p))) for p in PLAIN]
                self.results.append(bool(self.SendMessage(self.receiver, msgPayload_=dict(OUTER))))
                self.results.append(bool(self.SendMessage(self.receiver, msgPayload_={"s": "after"})))
                return zk.EExecutionCmdID.STOP
            return zk.EExecutionCmdID.CONTINUE

    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    expected = PLAIN + [{"s": "inner-" + "i" * 700}, OUTER, {"s": "after"}]
    end = time.monotonic() + BOUND
    while len(r.got) < len(expected) and time.monotonic() < end:
        time.sleep(0.005)
    s.Join(BOUND); r.Stop(); r.Join(BOUND)
    got = list(r.got)
    print("RESULT", json.dumps({
        "sent": s.results,
        "nested sent": Tok.nested,
        "count": len(got),
        "plain in order": got[:len(PLAIN)] == PLAIN,
        "each arrived once": [sum(g == e for g in got) for e in expected],
    }))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


def test_each_message_arrives_intact_whatever_came_before_and_when_nested():
    res = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    assert out["sent"] == [True] * 7
    assert out["nested sent"] == [True]
    assert out["count"] == 8
    assert out["plain in order"] is True
    assert out["each arrived once"] == [1] * 8
    assert "JOINED True" in res.stdout
