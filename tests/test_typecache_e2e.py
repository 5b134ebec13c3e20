"""The framework writes no class attribute while it runs: a write to a class
invalidates the interpreter's cache of that class's attributes, and every
look-up on it afterwards takes the interpreter-wide type lock until the cache
fills again; threads that exchange messages would take turns on that lock.

A fresh interpreter starts the framework through zeqkitrte.api, runs a first
message exchange (so that everything resolved on first use is resolved),
records the attribute-cache version of every class of the package and of the
user's task classes (the interpreter's test module reads it), runs the
exchanges again (one task to one task, a round trip, a callback task with a
message queue) and compares: each version must be unchanged.

A second run records the versions right after the start instead, so that
its first exchange is the one that resolves what is resolved on first use,
among them the registry slots whose provider is imported on the first
message (it checks they were still unresolved then)."""
import subprocess
import sys
import textwrap

import pytest

from conftest import PKG_DIR

pytest.importorskip("_testcapi")

PROGRAM = textwrap.dedent(r"""
    import gc, sys, threading, time
    import _testcapi
    import zeqkitrte.api as zk

    N = 200
    BOUND = 30.0

    def cfg(alias, xq=True):
        c = zk.XTaskConfig()
        c.aliasName = alias
        c.isExternalQueueEnabled = xq
        c.runPhaseFrequencyMS = 1
        return c

    class Counter(zk.XTask):
        def __init__(self, alias, expected, peer=None):
            super().__init__(taskConfig_=cfg(alias))
            self.expected, self.count, self.peer, self.done = expected, 0, peer, threading.Event()
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.CONTINUE
        def ProcessExternalMessage(self, xmsg_):
            self.count += 1
            if self.peer is not None:   # answers each message (a round trip)
                self.SendMessage(self.peer, msgPayload_={"n": xmsg_.msgPayload.GetParameter("n")})
            if self.count == self.expected:
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE

    class Sender(zk.XTask):
        def __init__(self, alias, receiver):
            super().__init__(taskConfig_=cfg(alias, xq=False))
            self.receiver, self.go, self.failed = receiver, threading.Event(), 0
        def RunXTask(self, *args, **kwargs):
            if not self.go.is_set():
                return zk.EExecutionCmdID.CONTINUE
            for i in range(N):   # the first one through the module's send, which reaches the gateway's registry
                send = zk.SendMessage if i == 0 else self.SendMessage
                if not send(self.receiver, msgPayload_={"n": i, "tag": "x"}):
                    self.failed += 1
            return zk.EExecutionCmdID.STOP

    def wait_running(*tasks):
        end = time.monotonic() + BOUND
        while not all(t.isRunning for t in tasks):
            assert time.monotonic() < end, "tasks do not run"
            time.sleep(0.002)

    def exchange():
        # One task to one task.
        r = Counter("Receiver", N)
        s = Sender("Sender", r)
        r.Start(); s.Start(); wait_running(r)
        s.go.set()
        assert r.done.wait(BOUND), f"received {r.count} of {N}, failed sends {s.failed}"
        s.Join(BOUND)
        # A round trip: the receiver answers to a counting task.
        back = Counter("Back", N)
        echo = Counter("Echo", N, peer=back)
        s2 = Sender("Sender2", echo)
        back.Start(); echo.Start(); s2.Start(); wait_running(back, echo)
        s2.go.set()
        assert back.done.wait(BOUND), f"answers {back.count} of {N}"
        s2.Join(BOUND)
        # A callback task with a message queue.
        got = []
        def on_msg(inst, xmsg_):
            got.append(xmsg_.msgPayload.GetParameter("n"))
            return zk.EExecutionCmdID.CONTINUE
        rc = zk.CreateRCTask(zk.RCCommTask(), cbProcExtMsg_=on_msg, aliasName_="RcReceiver", bMsgTask_=True,
                             bGenericParam_=True, bBlockingExtQ_=True)
        rc.Start(); wait_running(rc)
        s3 = Sender("Sender3", rc)
        s3.Start()
        s3.go.set()
        end = time.monotonic() + BOUND
        while len(got) < N and time.monotonic() < end:
            time.sleep(0.005)
        assert len(got) == N, f"callback task received {len(got)} of {N}"
        s3.Join(BOUND)
        for t in (r, back, echo, rc):
            t.Stop()
        for t in (r, back, echo, rc):
            t.Join(BOUND)

    def framework_types():
        found = {Counter, Sender}
        for o in gc.get_objects():
            if isinstance(o, type) and str(getattr(o, "__module__", "") or "").startswith(("zeqkitrte", "_rfw")):
                found.add(o)
        for name, mod in list(sys.modules.items()):
            if name.startswith(("zeqkitrte", "_rfw")):
                found.update(v for v in list(vars(mod).values()) if isinstance(v, type))
        return found

    FIRST = sys.argv[1] == "first"
    LATE = ("_CXMsgCtlImpl", "_CRCTAgent")   # reached by the exchange
    assert zk.StartZeqFW()
    import _rfwg.apigatea as aga
    if FIRST:
        unresolved = [s for s in LATE if isinstance(vars(aga._GImpDpy)[s], type)]
        assert not unresolved, f"resolved before the first message: {unresolved}"
    else:
        exchange()
    types = framework_types()
    for t in types:
        getattr(t, "__no_such_attribute__", None)   # gives each class a version
    before = {t: _testcapi.type_get_version(t) for t in types}
    exchange()
    assert all(getattr(aga._GImpDpy, s).__name__ == "_" + s[2:] for s in LATE), [getattr(aga._GImpDpy, s) for s in LATE]
    after = {t: _testcapi.type_get_version(t) for t in types}
    changed = sorted(f"{t.__module__}.{t.__qualname__}" for t in types if before[t] != after[t])
    print("TYPES", len(types), "WITHOUT VERSION", sum(1 for t in types if before[t] == 0))
    print("CHANGED", changed)
    zk.StopZeqFW()
    print("JOINED", zk.JoinZeqFW())
""")


@pytest.mark.parametrize("recorded", ["after a first exchange", "first"])
def test_message_exchange_leaves_the_classes_attribute_caches_valid(recorded):
    res = subprocess.run([sys.executable, "-c", PROGRAM, recorded.split()[-1]], capture_output=True, text=True, timeout=240,
                         env={"PYTHONPATH": str(PKG_DIR), "ZEQKIT_PKG_DIR": str(PKG_DIR), "PYTHONDONTWRITEBYTECODE": "1"})
    out = res.stdout
    assert res.returncode == 0, out + res.stderr
    lines = dict(line.split(" ", 1) for line in out.splitlines() if line.startswith(("TYPES", "CHANGED", "JOINED")))
    assert int(lines["TYPES"].split()[0]) > 100, out       # the package's classes were found
    assert lines["TYPES"].split()[-1] == "0", out          # and each had a version to compare
    assert lines["CHANGED"] == "[]", out
    assert lines["JOINED"] == "True", out
