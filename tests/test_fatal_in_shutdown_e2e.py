"""A fatal error logged during the coordinated shut-down, through
zeqkitrte.api in a fresh interpreter.

A task logs LogFatal in its run phase after StopZeqFW() has returned (the
task goes on past the stop) or in its tear-down phase: the lifecycle records
the failure (IsLcFailureFree() False, GetLcFailure() names it, the result
banner says FAILED with it), and the task itself ends failed: isFailed True,
isDone False, for every task kind. A second fatal error of the task, which
the lifecycle does not record, is printed, not lost.

Every wait of the program and of the test is bounded; the cases run in
fresh interpreters side by side."""
import concurrent.futures

import pytest

from conftest import SAY, TASK_KINDS, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND, WHERE = @CASE@
running, stopped = threading.Event(), threading.Event()
""" + SAY + TASK_KINDS + r"""
def run():
    running.set()
    if WHERE == "run" and stopped.wait(20):
        time.sleep(0.2)  # well into the shut-down
        zk.LogFatal("fatal in the stop")
    return E.STOP if WHERE == "run" else E.CONTINUE

def fatal_in_teardown():
    zk.LogFatal("fatal in the stop")
    if WHERE == "teardown2":  # one more: the first is the one recorded
        zk.LogFatal("second fatal in the stop")
    return E.STOP

def teardown_task():
    # a task of the kind with a tear-down phase that logs the fatal error
    if KIND.startswith("rc"):
        class Data(zk.RCCommTask if KIND == "rc_msg" else zk.RCTask):
            pass
        kw = dict(bMsgTask_=True, cbProcExtMsg_=lambda rct, xmsg_: E.CONTINUE) if KIND == "rc_msg" else {}
        return zk.CreateRCTask(Data(), cbRun_=lambda rct, *a, **k: run(),
                               cbTeardown_=lambda rct, *a, **k: fatal_in_teardown(),
                               aliasName_="Victim", bGenericParam_=True, runFreqMS_=10, **kw)
    cfg = zk.XTaskConfig()
    cfg.aliasName = "Victim"
    cfg.runPhaseFrequencyMS = 10
    cfg.isTeardownPhaseEnabled = True
    cfg.isExternalQueueEnabled = KIND == "xtask_xq"
    if KIND == "main_async":
        cfg.isSyncTask = False
    class Task(zk.XMainTask if KIND == "main_async" else zk.XTask):
        def RunXTask(self, *a, **k):
            return run()
        def TearDownXTask(self, *a, **k):
            return fatal_in_teardown()
    return Task(taskConfig_=cfg)

assert zk.StartZeqFW()
task = make_task(KIND, "Victim", run) if WHERE == "run" else teardown_task()
assert task.Start()
say("running", running.wait(20))
say("stopped", zk.StopZeqFW())
stopped.set()
say("joined", zk.JoinZeqFW())
say("task failed", task.isFailed, "done", task.isDone)
say("failure free", zk.IsLcFailureFree())
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""

KINDS = ["xtask", "xtask_xq", "main_async", "rc", "rc_msg"]
CASES = [(kind, where) for kind in KINDS for where in ("run", "teardown")] + [("xtask", "teardown2"),
                                                                             ("rc", "teardown2")]


@pytest.fixture(scope="module")
def runs():
    def one(case):
        r = run_py(PROGRAM.replace("@CASE@", repr(case)), timeout=120)
        return case, (r.returncode, r.stdout, r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return dict(pool.map(one, CASES))


@pytest.mark.parametrize("kind,where", CASES, ids=[f"{k}-{w}" for k, w in CASES])
def test_a_task_whose_fatal_error_in_the_stop_is_recorded_ends_failed(runs, kind, where):
    rc, stdout, out = runs[(kind, where)]
    lines = stdout.splitlines()
    assert rc == 0 and "running True" in lines and "stopped True" in lines, out[-4000:]
    assert "joined True" in lines, out[-4000:]
    assert "failure free False" in lines and "failure Victim: fatal in the stop" in lines, out[-4000:]
    assert "Framework lifecycle result: FAILED" in out and "fatal in the stop" in out, out[-4000:]
    assert "task failed True done False" in lines, out[-4000:]
    if where == "teardown2":
        # the second fatal error is not lost: printed once (it is not the one
        # recorded), as its task's full line with its call stack
        printed = [i for i, l in enumerate(out.splitlines()) if l.endswith("][FTL][Victim] second fatal in the stop")]
        assert len(printed) == 1 and "Call stack:" in out.splitlines()[printed[0] + 1], out[-4000:]
