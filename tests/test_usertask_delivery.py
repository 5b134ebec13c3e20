"""A user message reaches a user task with an external queue: its payload
survives the byte form the dispatcher hands to each receiver, and a task
whose start returned already receives what is sent to it."""
import pickle

import pytest

from conftest import run_py
import _rfwg.apigated as agd

XP = agd._XPayload


@pytest.mark.parametrize("params", [{"n": 0}, {"n": 7, "s": "text", "l": [1, 2.5, None]}, {}],
                         ids=["one", "several", "empty"])
def test_a_payload_built_by_user_code_pickles_and_restores_its_parameters(params):
    p = XP(dict(params))
    assert p.isValidPayload
    copy = pickle.loads(pickle.dumps(p, protocol=pickle.HIGHEST_PROTOCOL))
    assert type(copy) is XP and copy.isValidPayload
    assert copy.numParameters == len(params)
    assert {k: copy.GetParameter(k) for k in params} == params
    # The copy owns its own framework payload: a change of one is not seen by the other.
    copy.SetParameter("extra", 1)
    assert not p.IsIncludingParameter("extra") and p.numParameters == len(params)


def test_a_released_payload_restores_as_released_and_a_live_one_refuses_a_state():
    p = XP({"n": 1})
    p.DetachContainer()
    copy = pickle.loads(pickle.dumps(p))
    assert [copy.isValidPayload, copy.numParameters, copy.GetParameter("n")] == [False, 0, None]
    live = XP({"n": 1})
    with pytest.raises(TypeError):
        live.__setstate__((None, None))
    assert live.GetParameter("n") == 1


SCENARIO = r"""
import sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher

# A slow registration at the dispatcher: the receiver's default filter takes
# a while to be stored.
orig = _SvcDispatcher._RegisterAgentDispatchFilter
def slow(self, *a, **k):
    time.sleep(0.3)
    return orig(self, *a, **k)
_SvcDispatcher._RegisterAgentDispatchFilter = slow

class Worker(zk.XTask):
    def __init__(self, expected):
        cfg = zk.XTaskConfig()
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 10
        super().__init__(taskConfig_=cfg)
        self.expected, self.seen = expected, []
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.seen.append(xmsg_.msgPayload.GetParameter("n"))
        done = len(self.seen) >= self.expected
        return zk.EExecutionCmdID.STOP if done else zk.EExecutionCmdID.CONTINUE

class Main(zk.XMainTask):
    def __init__(self, worker):
        super().__init__()
        self.worker = worker
        self.sent = None
    def RunXTask(self, *args, **kwargs):
        self.worker.Start()          # returns once the worker runs: no wait for its registration here
        self.sent = [self.SendMessage(self.worker, msgPayload_={"n": n}) > 0 for n in range(3)]
        self.worker.Join(5.0)
        return zk.EExecutionCmdID.STOP

assert zk.StartZeqFW()
w = Worker(3)
m = Main(w)
m.Start()
print("SENT", m.sent, flush=True)
print("SEEN", w.seen, w.isDone, flush=True)
zk.StopZeqFW()
assert zk.JoinZeqFW()
print("DONE", flush=True)
"""


def test_messages_sent_right_after_the_start_reach_the_task_through_its_external_queue():
    r = run_py(SCENARIO, timeout=90)
    out = r.stdout + r.stderr
    assert "SENT [True, True, True]" in r.stdout, out
    assert "SEEN [0, 1, 2] True" in r.stdout, out
    assert r.returncode == 0 and "DONE" in r.stdout, out


SLOW_CONSUMER = r"""
import re, sys, time
import zeqkitrte.api as zk
BLOCKING = sys.argv[1] == "blocking"
N_PROD, PER = 3, 100

class Consumer(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "SlowConsumer"
        cfg.isExternalQueueEnabled = True
        cfg.isExternalQueueBlocking = BLOCKING
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.received = 0
    def RunXTask(self, *a, **k):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        time.sleep(0.01)
        self.received += 1
        return zk.EExecutionCmdID.CONTINUE

class Producer(zk.XTask):
    def __init__(self, i, consumer):
        cfg = zk.XTaskConfig()
        cfg.aliasName = f"Producer{i}"
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.consumer, self.sent, self.accepted = consumer, 0, 0
    def RunXTask(self, *a, **k):
        if self.SendMessage(self.consumer, msgPayload_={"n": self.sent}):
            self.accepted += 1
        self.sent += 1
        return zk.EExecutionCmdID.STOP if self.sent == PER else zk.EExecutionCmdID.CONTINUE

zk.StartZeqFW()
c = Consumer()
c.Start()
ps = [Producer(i, c) for i in range(N_PROD)]
for p in ps: p.Start()
for p in ps: p.Join(30.0)
deadline, last = time.monotonic() + 20, -1
while time.monotonic() < deadline and c.received != last:
    last = c.received
    time.sleep(0.3)
c.Stop(); c.Join(10.0)
zk.StopZeqFW(); zk.JoinZeqFW()
print("RESULT", sum(p.accepted for p in ps), c.received, c.uid if hasattr(c, "uid") else c.taskUID)
"""


@pytest.mark.parametrize("mode", ["blocking", "nonblocking"])
def test_every_accepted_message_arrives_or_its_drop_is_reported_at_the_default_log_level(mode):
    """A slow consumer: with a bounded queue the dispatcher drops messages
    after its retries; each drop is one line at the default log level naming
    the message, the receiver's alias and id and why, and every accepted
    message that was not received is among those reported dropped (the
    others failed their send, visibly). The non-blocking queue drops nothing."""
    import re
    r = run_py(SLOW_CONSUMER.replace("sys.argv[1]", repr(mode)), timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    accepted, received, uid = r.stdout.split("RESULT")[-1].split()[:3]
    drops = re.findall(r"Message (\d+) for receiver task (\S+) \(id (\d+)\) was dropped: (.+?)\.(?:\x1b|$)",
                       r.stdout + r.stderr, re.M)
    failed_sends = (r.stdout + r.stderr).count("Failed to send message")
    assert all(alias == "SlowConsumer" and tid == uid for _, alias, tid, _ in drops), drops[:3]
    assert len({m for m, *_ in drops}) == len(drops)  # once per drop
    # no accepted message is lost without its drop line
    assert int(accepted) - int(received) <= len(drops) - failed_sends
    if mode == "nonblocking":
        assert drops == [] and int(received) == int(accepted) == 300
    else:  # the reasons of a full bounded queue
        assert {why for *_, why in drops} <= set(REASONS), drops[:3]


REASONS = ["the receiver refused 9 deliveries in a row and counts as irresponsive",
           "the receiver's queue stayed full for 3 delivery cycles of the dispatcher"]


LEFT_IN_QUEUE = r"""
import re, sys, threading, time
import zeqkitrte.api as zk
MODE = sys.argv[1]

class Receiver(zk.XTask):
    def __init__(self, alias, blocking):
        cfg = zk.XTaskConfig()
        cfg.aliasName = alias
        cfg.isExternalQueueEnabled = True
        cfg.isExternalQueueBlocking = blocking
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.alias = alias
        self.inside, self.gate, self.received = threading.Event(), threading.Event(), 0
    def RunXTask(self, *a, **k):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.received += 1
        self.inside.set()
        self.gate.wait(10.0)      # the first message holds the receiver; the others wait in its queue
        return zk.EExecutionCmdID.CONTINUE

class Sender(zk.XTask):
    def __init__(self, receivers):
        super().__init__()
        self.receivers, self.accepted = receivers, {r.alias: 0 for r in receivers}
    def RunXTask(self, *a, **k):
        for r in self.receivers:
            assert self.SendMessage(r, msgPayload_={"n": 0}) > 0
            assert r.inside.wait(10.0)
            for n in range(1, 6):
                if self.SendMessage(r, msgPayload_={"n": n}) > 0:
                    self.accepted[r.alias] += 1
        return zk.EExecutionCmdID.STOP

zk.StartZeqFW()
rs = [Receiver("HeldBlocking", True), Receiver("HeldNonBlocking", False)]
for r in rs: r.Start()
s = Sender(rs)
s.Start(); s.Join(20.0)
time.sleep(0.3)                   # the dispatcher has handed them over
if MODE == "stop":
    for r in rs:
        r.Stop()
        r.gate.set()
        r.Join(10.0)
else:                             # the coordinated shutdown ends them
    threading.Timer(0.3, lambda: [r.gate.set() for r in rs]).start()
for r in rs: print("RECV", r.alias, r.taskUID, r.received, s.accepted[r.alias], flush=True)
zk.StopZeqFW(); zk.JoinZeqFW()
import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp as sd
print("DROPPED", sd._DroppedMessageCount(), flush=True)
print("DONE", flush=True)
"""


@pytest.mark.parametrize("mode", ["stop", "shutdown"])
def test_messages_left_in_an_ended_receivers_external_queue_are_reported_once_per_receiver(mode):
    """A receiver ends (its Stop(), or the coordinated shutdown) while
    delivered messages still wait in its own external queue (bounded blocking
    and unbounded non-blocking): one line at the default log level names the
    receiver's alias and id and how many were discarded, and the log
    summary counts them among the dropped deliveries."""
    import re
    r = run_py(LEFT_IN_QUEUE.replace("sys.argv[1]", repr(mode)), timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "DONE" in r.stdout, out[-3000:]
    told = re.findall(r"Task (\S+) \(id (\d+)\) ended with (\d+) message\(s\) still waiting in its external queue",
                      out)
    recv = {a: (tid, int(got), int(acc)) for a, tid, got, acc in re.findall(r"RECV (\S+) (\d+) (\d+) (\d+)", r.stdout)}
    assert set(recv) == {"HeldBlocking", "HeldNonBlocking"}, out[-3000:]
    assert sorted(a for a, *_ in told) == sorted(recv), (told, out[-3000:])  # once per receiver
    drops = re.findall(r"Message \d+ for receiver task (\S+) \(id \d+\) was dropped", out)
    for alias, tid, n in told:
        rtid, got, accepted = recv[alias]
        assert tid == rtid and int(n) > 0
        # nothing accepted went missing without a word
        assert got - 1 + int(n) + drops.count(alias) >= accepted, (alias, got, n, accepted, out[-3000:])
    # the log summary's count of dropped deliveries includes them
    assert int(re.search(r"DROPPED (\d+)", r.stdout).group(1)) >= sum(int(n) for *_, n in told), out[-3000:]


RC_LEFT_IN_QUEUE = r"""
import threading, time
import zeqkitrte.api as zk
gate, inside = threading.Event(), threading.Event()
class Rx(zk.RCCommTask): pass
def on_msg(rct, *a, **k):
    inside.set(); gate.wait(10)
    return zk.EExecutionCmdID.CONTINUE
rx = Rx()
class XSender(zk.XTask):
    def RunXTask(self, *a, **k):
        zk.SendMessage(rx, msgLabelID_=1, msgPayload_=zk.CreatePayload({"v": 0}))
        inside.wait(10)
        for n in range(4): zk.SendMessage(rx, msgLabelID_=1, msgPayload_=zk.CreatePayload({"v": n}))
        return zk.EExecutionCmdID.STOP
zk.StartZeqFW()
t = zk.CreateRCTask(rx, cbProcExtMsg_=on_msg, aliasName_="RcHeld", bMsgTask_=True, bBlockingExtQ_=True, bGenericParam_=True)
t.Start()
x = XSender(); x.Start(); x.Join(10); time.sleep(0.3)
t.Stop(); gate.set(); t.Join(5)
uid = t.taskUID
zk.StopZeqFW(); zk.JoinZeqFW()
import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp as sd
print("DROPPED", sd._DroppedMessageCount(), uid, flush=True)
"""


def test_a_callback_task_that_ends_with_messages_in_its_queue_reports_them_once():
    """The same for a callback task with a (blocking) message queue."""
    import re
    r = run_py(RC_LEFT_IN_QUEUE, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out[-3000:]
    told = re.findall(r"Task (\S+) \(id (\d+)\) ended with (\d+) message\(s\) still waiting in its external queue",
                      out)
    dropped, uid = re.search(r"DROPPED (\d+) (\d+)", r.stdout).groups()
    assert told == [("RcHeld", uid, "4")] and int(dropped) == 4, out[-3000:]
