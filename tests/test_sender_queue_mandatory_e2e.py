"""A framework whose messaging makes a sender's external queue mandatory:
a task without an external queue is refused every message it sends (the
request answers False, the refusal is logged, the receiver gets nothing),
while a sender with an external queue, to the same receiver, is delivered.
Through zeqkitrte.api in a fresh interpreter; every wait is bounded.

The switch is a fixed part of the subsystem configuration (no start option,
run-time policy or task setting turns it on), so the scenario replaces the
share module's _IsSenderExternalQueueSupportMandatory by a function
answering True before the start: a module function, not a class attribute,
and the way the senders ask it by name once it is no longer the module's own
(the least a test can change to get this configuration)."""
import json

from conftest import db_text, run_py
from test_payload_kinds_e2e import TASK_CONFIG

SCRIPT = r'''
import json, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.assys import svcsshare

svcsshare._IsSenderExternalQueueSupportMandatory = lambda: True

BOUND = 30.0

#TASKCONFIG

class Receiver(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=_cfg("Rcv", True))
        self.got, self.lock, self.arrived = [], threading.Lock(), threading.Event()
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        p = xmsg_.msgPayload
        with self.lock:
            self.got.append([p.GetParameter("s"), p.GetParameter("i")])
        self.arrived.set()
        return zk.EExecutionCmdID.CONTINUE

class Sender(zk.XTask):
    def __init__(self, alias, xq, receiver, n):
        super().__init__(taskConfig_=_cfg(alias, xq))
        self.alias, self.receiver, self.n = alias, receiver, n
        self.go, self.done, self.answers = threading.Event(), threading.Event(), []
    def RunXTask(self, *args, **kwargs):
        if not self.go.is_set():
            return zk.EExecutionCmdID.CONTINUE
        for i in range(self.n):
            self.answers.append(bool(self.SendMessage(self.receiver, msgPayload_={"s": self.alias, "i": i})))
        self.done.set()
        return zk.EExecutionCmdID.STOP

def running(t):
    end = time.monotonic() + BOUND
    while not t.isRunning and time.monotonic() < end:
        time.sleep(0.01)
    return t.isRunning

OUT = {"started": zk.StartZeqFW()}
r = Receiver(); r.Start()
OUT["rcv"] = running(r)
# the sender without an external queue first: refused, nothing arrives
a = Sender("NoXQ", False, r.taskUID, 3); a.Start()
OUT["a_running"] = running(a)
a.go.set()
OUT["a_done"] = a.done.wait(BOUND)
OUT["a_answers"] = a.answers
OUT["a_arrived"] = r.arrived.wait(1.0)  # a refused message would have arrived by now
# then one with an external queue, to the same receiver: delivered
b = Sender("WithXQ", True, r.taskUID, 3); b.Start()
OUT["b_running"] = running(b)
b.go.set()
OUT["b_done"] = b.done.wait(BOUND)
OUT["b_answers"] = b.answers
end = time.monotonic() + BOUND
while time.monotonic() < end:
    with r.lock:
        if len(r.got) >= 3: break
    time.sleep(0.01)
time.sleep(0.2)  # nothing more (no late refused message) arrives
with r.lock:
    OUT["got"] = list(r.got)
r.Stop(); a.Join(10); b.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
print("OUT=" + json.dumps(OUT), flush=True)
'''.replace("#TASKCONFIG", TASK_CONFIG)


def test_a_sender_without_its_mandatory_external_queue_is_refused_and_one_with_it_is_delivered():
    r = run_py(SCRIPT, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    res = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert res["started"] and res["rcv"] and res["a_running"] and res["b_running"], out
    assert res["a_done"] and res["a_answers"] == [False] * 3, out
    assert res["a_arrived"] is False, out
    assert res["b_done"] and res["b_answers"] == [True] * 3, out
    assert res["got"] == [["WithXQ", i] for i in range(3)], out
    # each refusal reported: the first logged as the sender's error with its
    # code, the next two as new errors ignored beside the one the task holds
    refusal = db_text("eLogMsg_ZeqMsgMgrImpl_TID_002", "")
    assert out.count(refusal) == 3, out
    logged = [ln for ln in out.splitlines() if refusal in ln and "[ERR][NoXQ]" in ln]
    assert len(logged) == 1 and "[-20236]" in logged[0], out
    assert "WithXQ" not in "".join(ln for ln in out.splitlines() if refusal in ln), out
