"""The way from a runnable to the user's task object (connection, agent,
task object), read per message and per cycle through the C getters the
classes hold, follows a member replaced on its class or overridden in a
derived class after messages went through: the replacement is read, and
messages and cycles still reach the user's task. Each case runs through
zeqkitrte.api in a fresh interpreter."""
import pytest

from conftest import run_py

SCENARIO = r"""
import importlib, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
MODULE, CLASS, NAME = "MODULE_", "CLASS_", "NAME_"
BOUND = 20.0

class Receiver(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Receiver"
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 30000
        super().__init__(taskConfig_=cfg)
        self.got = []
        self.cond = threading.Condition()
    def RunXTask(self, *a, **k):
        return E.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        with self.cond:
            self.got.append(xmsg_.msgPayload.GetParameter("n"))
            self.cond.notify_all()
        return E.CONTINUE
    def wait_for(self, n):
        end = time.monotonic() + BOUND
        with self.cond:
            while len(self.got) < n and time.monotonic() < end:
                self.cond.wait(max(0.0, end - time.monotonic()))
            return len(self.got) >= n

class Sender(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Sender"
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.lock, self.due, self.failed = threading.Lock(), [], 0
    def send(self, *ns):
        with self.lock:
            self.due.extend(ns)
    def RunXTask(self, *a, **k):
        with self.lock:
            due, self.due = self.due, []
        for n in due:
            if not self.SendMessage(rcv, msgPayload_={"n": n}):
                self.failed += 1
        return E.CONTINUE

cls = getattr(importlib.import_module("zeqkitrte._vexa._rfw.fwssys." + MODULE), CLASS)
zk.StartZeqFW()
rcv, snd = Receiver(), Sender()
rcv.Start(); snd.Start()
end = time.monotonic() + BOUND
while not (rcv.isRunning and snd.isRunning) and time.monotonic() < end:
    time.sleep(0.01)
assert rcv.isRunning and snd.isRunning
snd.send(1, 2)
assert rcv.wait_for(2), rcv.got

# What the class finds under the name now (an inherited member for a derived class).
kept = None
for k in type.mro(cls):
    if NAME in vars(k):
        kept = vars(k)[NAME]
        break
reads = []
def read(self):
    reads.append(type(self).__name__)
    return kept.__get__(self, type(self))
setattr(cls, NAME, property(read))
snd.send(3, 4)
delivered = rcv.wait_for(4)
rcv.Stop(); snd.Stop(); rcv.Join(10); snd.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
print("got", rcv.got, "reads", len(reads), "failed", snd.failed)
assert delivered and rcv.got == [1, 2, 3, 4] and snd.failed == 0
assert reads, "the replaced member was not read"
print("REPLACEMENT READ")
"""

CASES = [
    ("fwcore.ipc.fws.runnablecore", "_AbsRunnable", "_utConn"),
    ("fwmt.utask.clienttaskrbl", "_ClientTaskRbl", "_utConn"),
    ("fwmt.utask.clienttaskconn", "_ClientTaskConn", "_utAgent"),
    ("fwmt.utask.clienttaskagent", "_ClientTaskAgent", "_xtInst"),
]


@pytest.mark.parametrize("module,cls,name", CASES, ids=[f"{c}.{n}" for _, c, n in CASES])
def test_a_replaced_member_on_the_way_to_the_user_task_is_read(module, cls, name):
    code = SCENARIO.replace("MODULE_", module).replace("CLASS_", cls).replace("NAME_", name)
    r = run_py(code, timeout=90)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "REPLACEMENT READ" in r.stdout
