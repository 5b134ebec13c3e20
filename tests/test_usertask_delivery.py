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
