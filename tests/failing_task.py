"""A user program with one task that fails in the way its arguments name,
run in a fresh interpreter by test_task_failure_e2e.py.

    failing_task.py KIND FAILURE

KIND: xtask, xtask_xq (external queue), main_sync, main_async, rc (callback
task), rc_msg (callback task with a message queue). FAILURE: setup, run,
teardown, msg (an uncaught exception there), fatal (LogFatal in the run
phase), badrun (the run phase answers 42), nonerun (it answers None),
runstop (the run phase raises, and the program asks the framework to stop
as soon as the exception is on its way out of the run phase, while the
task's thread still processes it), latestop (the same, but the exception
stays in the run phase until the program's stop request has returned: the
stop surely comes first).

Prints the outcome line by line; "MARK" separates what was printed while
the task ran from the framework's join."""
import sys
import threading
import time

import zeqkitrte.api as zk


def say(*parts):
    # one write per line: a report the framework prints from another thread
    # cannot split it
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()

KIND, FAIL = sys.argv[1], sys.argv[2]
ALIAS = "Victim"
CMD = zk.EExecutionCmdID
cycles = [0]
raised = threading.Event()
stop_done = threading.Event()


def boom(where):
    if FAIL == where:
        raise ValueError("boom in " + where)


def setup_body():
    boom("setup")
    return CMD.CONTINUE


def run_body():
    cycles[0] += 1
    if FAIL == "fatal":
        zk.LogFatal("fatal in run")
    boom("run")
    if FAIL == "runstop":
        try:
            raise ValueError("boom in run")
        finally:
            raised.set()  # the exception is on its way out
    if FAIL == "latestop":
        try:
            raise ValueError("boom in run")
        finally:
            raised.set()
            # the stop was requested before the exception leaves, and the
            # framework has begun to shut down
            stop_done.wait(20)
            time.sleep(0.2)
    if FAIL == "badrun":
        return 42
    if FAIL == "nonerun":
        return None
    if FAIL == "msg":  # goes on until the message arrives (bounded)
        return CMD.CONTINUE if cycles[0] < 500 else CMD.STOP
    return CMD.STOP


def teardown_body():
    boom("teardown")
    return CMD.STOP


def msg_body():
    boom("msg")
    return CMD.CONTINUE


def x_task(queue, main=False, sync=False):
    cfg = zk.XTaskConfig()
    cfg.aliasName = ALIAS
    cfg.isSetupPhaseEnabled = True
    cfg.isTeardownPhaseEnabled = True
    cfg.runPhaseFrequencyMS = 10
    cfg.isExternalQueueEnabled = queue
    if main:
        cfg.isSyncTask = sync
        if sync:
            cfg.runPhaseFrequencyMS = 0

    class Victim(zk.XMainTask if main else zk.XTask):
        def SetUpXTask(self, *args, **kwargs):
            return setup_body()

        def RunXTask(self, *args, **kwargs):
            return run_body()

        def TearDownXTask(self, *args, **kwargs):
            return teardown_body()

        def ProcessExternalMessage(self, xmsg_):
            return msg_body()

    return Victim(taskConfig_=cfg)


def rc_task(queue):
    class Data(zk.RCCommTask if queue else zk.RCTask):
        pass

    kw = dict(bMsgTask_=True, cbProcExtMsg_=lambda rct, xmsg_: msg_body()) if queue else {}
    return zk.CreateRCTask(Data(), cbRun_=lambda rct, *a, **k: run_body(),
                           cbSetup_=lambda rct, *a, **k: setup_body(),
                           cbTeardown_=lambda rct, *a, **k: teardown_body(),
                           aliasName_=ALIAS, bGenericParam_=True, runFreqMS_=10, **kw)


MAKERS = {
    "xtask": lambda: x_task(False),
    "xtask_xq": lambda: x_task(True),
    "main_sync": lambda: x_task(False, main=True, sync=True),
    "main_async": lambda: x_task(False, main=True, sync=False),
    "rc": lambda: rc_task(False),
    "rc_msg": lambda: rc_task(True),
}

say("started", zk.StartZeqFW())
task = MAKERS[KIND]()
task.Start()  # a synchronous main task runs to its end here
if FAIL in ("runstop", "latestop"):
    say("raised", raised.wait(20))
    say("stopped", zk.StopZeqFW())
    stop_done.set()
if FAIL == "msg":
    class Sender(zk.XTask):
        def RunXTask(self, *args, **kwargs):
            say("sent", self.SendMessage(task, msgPayload_={"n": 1}) > 0)
            return CMD.STOP

    sender = Sender()
    sender.Start()
    say("sender joined", sender.Join(10.0))
if not task.isSyncTask:
    say("task joined", task.Join(20.0))
say("task failed", task.isFailed)
say("MARK")
failure = zk.GetLcFailure()
say("failure free", zk.IsLcFailureFree())
say("failure", None if failure is None else (failure.errorCode, failure.errorMessage))
say("framework joined", zk.JoinZeqFW())
if FAIL in ("runstop", "latestop"):  # the stop may have been on its way before the failure was recorded
    failure = zk.GetLcFailure()
    say("final failure free", zk.IsLcFailureFree())
    say("final failure", None if failure is None else (failure.errorCode, failure.errorMessage))
