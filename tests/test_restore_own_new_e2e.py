"""A message the user sends through zeqkitrte.api is restored at the receiver
by the classes' own object makers; a __new__ put on the message class or on
its header class is called for each copy restored, and the object it made
(which it may hand to other threads at once) is the one that arrives, with
the values sent, while another thread reads it as it is filled. The program
runs in a fresh interpreter."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

PROGRAM = textwrap.dedent(r"""
    import json, sys, threading, time
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl as XM
    from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as XH

    BOUND = 30.0
    N = 200
    WHICH = sys.argv[1]
    PUBLISHED, LOCK = [], threading.Lock()
    def publishing_new(cls, *args, **kwargs):
        obj = object.__new__(cls)
        with LOCK:
            PUBLISHED.append(obj)
        return obj
    classes = {"message": [XM], "header": [XH], "both": [XM, XH]}[WHICH]
    for c in classes:
        c.__new__ = publishing_new

    # Reads every object published as soon as it is there, while the
    # receiver's restore fills it.
    stop, reads = threading.Event(), [0]
    def reader():
        while not stop.is_set():
            with LOCK:
                objs = list(PUBLISHED[-4:])
            for o in objs:
                if type(o) is XM:
                    o.uniqueID, o.header, o.payload
                else:
                    o.isValid
                reads[0] += 1
    rt = threading.Thread(target=reader)
    rt.start()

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
            self.got.append(xmsg_.msgPayload.GetParameter("i"))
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
                self.results = [bool(self.SendMessage(self.receiver, msgPayload_={"i": i})) for i in range(N)]
                return zk.EExecutionCmdID.STOP
            return zk.EExecutionCmdID.CONTINUE

    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    end = time.monotonic() + BOUND
    while len(r.got) < N and time.monotonic() < end:
        time.sleep(0.005)
    s.Join(BOUND); r.Stop(); r.Join(BOUND)
    stop.set(); rt.join(BOUND)
    with LOCK:
        pub = list(PUBLISHED)
    msgs = [o for o in pub if type(o) is XM]
    hdrs = [o for o in pub if type(o) is XH]
    print("RESULT", json.dumps({
        "sent": s.results.count(True),
        "got": r.got,
        "messages": len(msgs),
        "headers": len(hdrs),
        "reads": reads[0] > 0,
    }))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


@pytest.mark.parametrize("which", ["message", "header", "both"])
def test_a_new_put_on_the_classes_makes_the_restored_copies(which):
    res = subprocess.run([sys.executable, "-c", PROGRAM, which], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    n = 200
    assert out["sent"] == n and out["got"] == list(range(n))
    assert out["reads"] is True
    if which in ("message", "both"):
        assert out["messages"] == 2 * n  # each one sent and its restored copy
    if which in ("header", "both"):
        assert out["headers"] >= 2 * n
    assert "JOINED True" in res.stdout
