"""What a user keeps of messages once the framework has released them,
through zeqkitrte.api in a fresh interpreter: the receiver's kept header and
payload read released after ProcessExternalMessage, a container it detached
itself keeps its values, and the sender's own dictionaries stay as they
were."""
import json
import subprocess
import sys
import textwrap

from conftest import PKG_DIR

PROGRAM = textwrap.dedent(r"""
    import json, threading
    import zeqkitrte.api as zk

    N = 3
    def cfg(alias, xq):
        c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 1
        return c
    class Rcv(zk.XTask):
        def __init__(self):
            super().__init__(taskConfig_=cfg("Rcv", True)); self.kept = []; self.done = threading.Event()
        def RunXTask(self, *a, **k):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            h, p = xmsg_.msgHeader, xmsg_.msgPayload
            during = [h.msgSender is not None, p.isValidPayload, p.GetParameter("n")]
            # the first message's container taken out by the user
            detached = p.DetachContainer() if not self.kept else None
            self.kept.append((h, p, during, detached))
            if len(self.kept) == N:
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE
    class Snd(zk.XTask):
        def __init__(self, rcv):
            super().__init__(taskConfig_=cfg("Snd", False)); self.rcv = rcv; self.sent = []
            self.dicts = [{"n": i, "tag": "x"} for i in range(N)]
        def RunXTask(self, *a, **k):
            for d in self.dicts:
                self.sent.append(bool(self.SendMessage(self.rcv, msgPayload_=d)))
            return zk.EExecutionCmdID.STOP
    assert zk.StartZeqFW()
    r = Rcv(); s = Snd(r)
    r.Start(); s.Start()
    ok = r.done.wait(20)
    r.Stop(); s.Join(10); r.Join(10)
    rows = [[during, h.msgSender, h.msgLabel, p.isValidPayload, p.GetParameter("n"), detached]
            for h, p, during, detached in r.kept]
    print("RESULT", json.dumps({"ok": ok, "sent": s.sent, "dicts": s.dicts, "rows": rows}))
    zk.StopZeqFW(); zk.JoinZeqFW()
""")


def test_what_a_user_keeps_of_released_messages():
    res = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR),
                              "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    assert [out["ok"], out["sent"]] == [True, [True] * 3], res.stdout + res.stderr
    assert out["dicts"] == [{"n": i, "tag": "x"} for i in range(3)]
    # during the call: sender set, payload valid, its value; afterwards all released
    assert out["rows"] == [[[True, True, 0], None, None, False, None, {"n": 0, "tag": "x"}],
                           [[True, True, 1], None, None, False, None, None],
                           [[True, True, 2], None, None, False, None, None]]
