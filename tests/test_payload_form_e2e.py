"""A payload the user sends through zeqkitrte.api travels to the receiver in
the message's compact byte form when its values are plain (no pickle of the
payload classes: their names are not in the bytes), and through the pickle
otherwise; either way it arrives with the values sent. The program runs in a
fresh interpreter and records the byte form handed to the receiver's
restore."""
import json
import subprocess
import sys
import textwrap

from conftest import PKG_DIR

PROGRAM = textwrap.dedent(r"""
    import json, threading, time
    import zeqkitrte.api as zk
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD

    BOUND = 30.0
    DUMPS, LOCK = [], threading.Lock()
    real = SD.__dict__["_DeserializeMsg"]
    def spy(bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        with LOCK:
            DUMPS.append(msgDump_)
        return real.__func__(bXMsg_, msgUID_, msgDump_, pldDump_=pldDump_, bCustomPL_=bCustomPL_,
                             customDesCB_=customDesCB_)
    SD._DeserializeMsg = staticmethod(spy)

    PAYLOADS = [
        {"n": 1, "f": 2.5, "s": "h\u00e9", "b": b"\x00", "nested": {"l": [1, None, True], "t": (1, "x")}},
        {"set": {1, 2}},          # not a plain value: the pickle carries it
    ]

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
            self.got.append({k: p.GetParameter(k) for k in PAYLOADS[len(self.got)]})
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
                self.results = [bool(self.SendMessage(self.receiver, msgPayload_=dict(p))) for p in PAYLOADS]
                return zk.EExecutionCmdID.STOP
            return zk.EExecutionCmdID.CONTINUE

    assert zk.StartZeqFW()
    r = Receiver(); s = Sender(r)
    r.Start(); s.Start()
    end = time.monotonic() + BOUND
    while len(r.got) < len(PAYLOADS) and time.monotonic() < end:
        time.sleep(0.005)
    s.Join(BOUND); r.Stop(); r.Join(BOUND)
    with LOCK:
        dumps = list(DUMPS)
    def names(d):
        return [n for n in ("_XPayload", "_CorePayload") if n.encode() in d]
    print("RESULT", json.dumps({
        "sent": s.results,
        "same": [g == p for g, p in zip(r.got, PAYLOADS)],
        "names": [names(d) for d in dumps],
    }))
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


def test_plain_payloads_travel_without_the_pickle_and_others_through_it():
    res = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    assert out["sent"] == [True, True]
    assert out["same"] == [True, True]
    # the plain payload's bytes name no payload class; the set's pickle does
    assert out["names"][0] == []
    assert out["names"][1] == ["_XPayload", "_CorePayload"]
    assert "JOINED True" in res.stdout
