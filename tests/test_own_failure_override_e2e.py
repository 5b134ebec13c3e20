"""A task's class replaces the lifecycle-proxy client's two failure
queries (_PcHasLcAnyFailureState, _PcHasLcCompAnyFailureState), through
zeqkitrte.api in a fresh interpreter. When the task's run ends, its final
state asks whether the lifecycle holds a failure of the task itself: the
replaced queries are called (not the client's own answer), and what they
answer decides the state: a failure of its own ends the task failed, none
ends it done.

Every wait of the program and of the test is bounded."""
import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.tsk.corethread as ct
ANSWER = @ANSWER@
C = ct._CoreThread
ended = threading.Event()
calls = []
own_any, own_comp = C._PcHasLcAnyFailureState, C._PcHasLcCompAnyFailureState
def any_failure(self):
    if not ended.is_set():
        return own_any(self)
    calls.append("any")
    return ANSWER
def comp_failure(self, lcCID_, atask_=None):
    if not ended.is_set():
        return own_comp(self, lcCID_, atask_=atask_)
    calls.append("comp")
    return ANSWER
C._PcHasLcAnyFailureState, C._PcHasLcCompAnyFailureState = any_failure, comp_failure
""" + SAY + r"""
cfg = zk.XTaskConfig()
cfg.aliasName = "Own"
cfg.runPhaseFrequencyMS = 10
class Task(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        ended.set()
        return zk.EExecutionCmdID.STOP
assert zk.StartZeqFW()
t = Task(taskConfig_=cfg)
say("started", t.Start())
deadline = time.monotonic() + 20
while not t.isTerminated and time.monotonic() < deadline:
    time.sleep(0.02)
say("task failed", t.isFailed, "done", t.isDone)
say("asked", " ".join(sorted(set(calls))))
ended.clear()
say("stopped", zk.StopZeqFW())
say("joined", zk.JoinZeqFW())
"""


@pytest.mark.parametrize("answer,failed", [(True, True), (False, False)])
def test_replaced_failure_queries_decide_the_final_state(answer, failed):
    r = run_py(PROGRAM.replace("@ANSWER@", repr(answer)), timeout=60)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "started True" in lines and "joined True" in lines, out[-4000:]
    assert f"task failed {failed} done {not failed}" in lines, out[-4000:]
    assert ("asked any comp" if answer else "asked any") in lines, out[-4000:]
