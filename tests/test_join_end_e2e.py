"""A join of a user task that meets the end of its run: the end detaches the
task on its own thread at any moment, also just after the join has seen it
attached. The join answers True as one a moment later does. Each case runs
through zeqkitrte.api in a fresh interpreter; the join is held at its hand
over to the task's connection until the task's end has detached it."""
import json

import pytest

from conftest import run_py

SCENARIO = r"""
import json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
QUEUE = sys.argv[1] == "queue"
BOUND = 20.0

class Gated(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Gated"
        cfg.isExternalQueueEnabled = QUEUE
        cfg.runPhaseFrequencyMS = 5
        cfg.isTeardownPhaseEnabled = True
        super().__init__(taskConfig_=cfg)
        self.gate = threading.Event()
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        return zk.EExecutionCmdID.CONTINUE
    def TearDownXTask(self, *args, **kwargs):
        self.gate.wait(BOUND)  # the task ends once the join is held
        return zk.EExecutionCmdID.CONTINUE

OUT = {}
assert zk.StartZeqFW("--fw-log-level warning")
t = Gated()
real, held = _ClientTaskConn._JoinUTask, []
def held_join(conn, *args, **kwargs):
    held.append(conn._isUTConnected)
    t.gate.set()
    deadline = time.monotonic() + BOUND
    while conn._isUTConnected and time.monotonic() < deadline:
        time.sleep(0.005)
    held.append(conn._isUTConnected)
    return real(conn, *args, **kwargs)
assert t.Start()
deadline = time.monotonic() + BOUND
while not t.isRunning and time.monotonic() < deadline:
    time.sleep(0.01)
OUT["stop"] = t.Stop()
_ClientTaskConn._JoinUTask = held_join
OUT["join"] = t.Join(BOUND)
_ClientTaskConn._JoinUTask = real
OUT["held"] = held
OUT["after"] = [t.isDone, t.isAttachedToFW, t.Join(BOUND)]
zk.StopZeqFW()
zk.JoinZeqFW()
print("OUT=" + json.dumps(OUT))
"""


@pytest.mark.parametrize("kind", ["thread", "queue"])
def test_a_join_that_meets_the_end_of_the_run_answers_true(kind):
    r = run_py(f"import sys\nsys.argv[1:] = [{kind!r}]\n" + SCENARIO, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    # held while attached, let go once the end has detached the task
    assert out["held"] == [True, False], out
    assert out["stop"] is True and out["join"] is True, out
    assert out["after"] == [True, False, True], out
