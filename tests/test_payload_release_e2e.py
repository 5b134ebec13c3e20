"""The release of a user message's payload, on the sender once the message
is out and on the receiver once it is processed, through zeqkitrte.api in a
fresh interpreter: the payload's container is detached and the framework
payload under it cleaned up natively while their classes keep the members
that do it. A member replaced on either class is called instead, for every
message on both sides, and the exchange goes on as before."""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

N = 5

PROGRAM = textwrap.dedent(r"""
    import json, sys, threading, time

    BOUND = 20.0
    N = int(sys.argv[1])
    LOCK = threading.Lock()
    CALLS = {}  # thread name -> calls of the replaced member
    def note():
        with LOCK:
            t = threading.current_thread().name
            CALLS[t] = CALLS.get(t, 0) + 1
    def replace(cls, name):
        orig = getattr(cls, name) if name not in cls.__dict__ else cls.__dict__[name]
        if hasattr(orig, "__get__") and not callable(orig):
            def get(self):
                note()
                return orig.__get__(self, type(self))
            setattr(cls, name, property(get))
        else:
            def method(self):
                if ONLY is None or type(self).__name__ == ONLY:
                    note()
                return orig(self)
            setattr(cls, name, method)
    # "early": the framework payload's member replaced before the API's
    # message classes load (they find its members then).
    # "base": the object base's member, replaced before they load, counted
    # for the framework payload.
    early = sys.argv[4:] == ["early"]
    ONLY = "_CorePayload" if sys.argv[2] == "base" else None
    if early and sys.argv[2] == "base":
        from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
        replace(_AbsSlotsObject, sys.argv[3])
    elif early:
        from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
        replace(_CorePayload, sys.argv[3])
    import zeqkitrte.api as zk
    from zeqkitrte._vexag._rfwg.apigated import _XPayload
    from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
    if not early:
        replace({"api": _XPayload, "core": _CorePayload}[sys.argv[2]], sys.argv[3])

    def cfg(alias, xq):
        c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = 1
        return c
    class R(zk.XTask):
        def __init__(s):
            super().__init__(taskConfig_=cfg("R", True)); s.got = []; s.done = threading.Event(); s.thread = None
        def RunXTask(s, *a, **k):
            s.thread = threading.current_thread().name
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(s, m):
            s.got.append(m.msgPayload.GetParameter("n"))
            if len(s.got) == N: s.done.set()
            return zk.EExecutionCmdID.CONTINUE
    class S(zk.XTask):
        def __init__(s, r):
            super().__init__(taskConfig_=cfg("S", False)); s.r = r; s.go = threading.Event(); s.sent = 0
            s.thread = None
        def RunXTask(s, *a, **k):
            s.thread = threading.current_thread().name
            if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
            for i in range(N):
                s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": i}))
            return zk.EExecutionCmdID.STOP
    zk.StartZeqFW()
    r = R(); s = S(r)
    r.Start(); s.Start()
    end = time.monotonic() + BOUND
    while not (r.isRunning and s.isRunning and r.thread) and time.monotonic() < end: time.sleep(0.01)
    s.go.set()
    ok = r.done.wait(BOUND)
    # The receiver releases a message once its processing returned.
    end = time.monotonic() + BOUND
    while ok and CALLS.get(r.thread, 0) < N and time.monotonic() < end: time.sleep(0.01)
    r.Stop(); s.Join(BOUND); r.Join(BOUND)
    zk.StopZeqFW(); zk.JoinZeqFW()
    with LOCK:
        calls = dict(CALLS)
    print("RESULT " + json.dumps({"ok": ok, "got": r.got, "sent": s.sent,
                                  "sender": calls.get(s.thread, 0), "receiver": calls.get(r.thread, 0)}))
""")

# class, member, calls per message on each side.
REPLACED = [
    ("api", "DetachContainer", 1),
    ("api", "isMarshalingRequired", 1),
    ("core", "DetachContainer", 1),
    ("core", "CleanUp", 1),
    ("core", "_CleanUp", 1),
    ("core", "isMarshalingRequired", 1),
]


# Each also with the framework payload's member replaced before the API's
# classes load.
CASES = [(c, n, k, []) for c, n, k in REPLACED] + [(c, n, k, ["early"]) for c, n, k in REPLACED if c == "core"]
CASES.append(("base", "CleanUp", 1, ["early"]))


@pytest.mark.parametrize("cls, name, per_message, when", CASES, ids=[f"{c}.{n}" + "-early" * bool(w) for c, n, _, w in CASES])
def test_a_replaced_release_member_is_called_for_every_message_on_both_sides(cls, name, per_message, when):
    res = subprocess.run([sys.executable, "-c", PROGRAM, str(N), cls, name, *when], capture_output=True, text=True,
                         timeout=120,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR),
                              "PYTHONDONTWRITEBYTECODE": "1"})
    assert res.returncode == 0, res.stdout + res.stderr
    line = next(x for x in res.stdout.splitlines() if x.startswith("RESULT "))
    out = json.loads(line[len("RESULT "):])
    assert [out["ok"], out["got"], out["sent"]] == [True, list(range(N)), N], res.stdout + res.stderr
    assert out["sender"] >= N * per_message and out["receiver"] >= N * per_message, out
