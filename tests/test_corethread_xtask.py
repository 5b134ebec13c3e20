"""Framework thread, XTask execution: the API executor (results, arguments,
tear-down once, exceptions), the result evaluation, the driver's paths on a
real host thread (set-up, run phase, tear-down, stop, cancel, errors,
exceptions) and the cease phases of a coordinated shutdown with a test
monitor. Every wait is bounded."""
import enum
import threading
import time

import pytest

import taskharness as th
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.tsk import corethread as ctm
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread, _XTaskApiExecutor
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_ETaskApiContextID as CTX, _ETaskSelfCheckResultID as SCR,
                                                  _ETaskXPhaseID as XPH, _EUTaskApiFuncTag as TAG,
                                                  _UTaskApiGuide)
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState as LCS
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqBaseException, _ZeqXcpRootBase
from zeqkitrte.api import EExecutionCmdID as FX

S = _TaskStatus._EState
WAIT = th.WAIT


@pytest.fixture
def codes(monkeypatch):
    seen = []
    monkeypatch.setattr(ctm.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    monkeypatch.setattr(ctm.logport, "_LogErrorEC", lambda errCode_, msg_: seen.append((EC(errCode_).name, msg_)))
    monkeypatch.setattr(ctm.logport, "_LogFatalEC", lambda errCode_, msg_: seen.append((EC(errCode_).name, msg_)))
    return seen


class Proxy(th.LifeProxy):
    """The harness proxy, counting the component-failure questions (the
    failure notification of a task asks it)."""

    def __init__(self, compFailure=False):
        super().__init__()
        self.compFailure = compFailure
        self.asked = 0

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        self.asked += 1
        return self.compFailure


def thread_for(task, freqMS=0, proxy=None, setup=True, teardown=True, startArgs=(), startKwargs=None):
    cfg = th.TaskConfig(freqMS=freqMS, setup=setup, teardown=teardown)
    conn = th.Conn(th.Agent(cfg, True, task), startArgs, startKwargs)
    t = _CoreThread._CreateThread(utaskConn_=conn)
    assert t is not None and t.taskEmblem.isDrivingXTask
    t._PcSetLifeProxy(proxy or Proxy())
    return t, conn


# ------------------------------------------------------------ the executor

class Handler:
    def __init__(self, answer=X.eAbortOrFailed):
        self.got, self.answer = [], answer

    def __call__(self, xcp):
        self.got.append(xcp)
        return self.answer


def executor(task, tag=TAG.eXFTRunXTask, **kw):
    t, conn = thread_for(task, **kw)
    g = _UTaskApiGuide(fwthrd_=t, xtXM_=None if kw.get("setup", True) else TAG.eXFTSetUpXTask)
    h = Handler()
    x = _XTaskApiExecutor(apiGuide_=g, fid_=tag, xcpHdlr_=h)
    assert not x._XTaskApiExecutor__isInvalid
    return t, g, x, h


class OtherEnum(enum.IntEnum):
    ONE = 1


@pytest.mark.parametrize("value, cmd, reported, aborted", [
    (None, X.eAbortOrFailed, True, True),
    (True, X.eContinueOrOK, False, False),
    (False, X.eStopOrNOK, False, False),
    (X.eContinueOrOK, X.eContinueOrOK, False, False),
    (X.eStopOrNOK, X.eStopOrNOK, False, False),
    (X.eCancelOrNOK, X.eCancelOrNOK, False, False),
    (X.eAbortOrFailed, X.eAbortOrFailed, False, True),
    (FX.CONTINUE, X.eContinueOrOK, False, False),
    (FX.STOP, X.eStopOrNOK, False, False),
    (FX.CANCEL, X.eCancelOrNOK, False, False),
    (FX.ABORT, X.eAbortOrFailed, False, True),
    (OtherEnum.ONE, X.eAbortOrFailed, True, True),
    (2, X.eAbortOrFailed, True, True),
    ("go", X.eAbortOrFailed, True, True),
])
def test_executor_result_table(codes, value, cmd, reported, aborted):
    task = th.UserTask(runResult=value)
    proxy = Proxy()
    t, g, x, h = executor(task, proxy=proxy)
    t._CheckSetTaskStatus(S.eRunning)
    t._SetTaskApiContext(CTX.eRun)
    r = x._Execute(S.eProcessingAborted)
    assert r is cmd and h.got == []
    assert g._xcmdReturn is cmd and t.taskXPhase is XPH.eFwHandling
    bad = [c for c in codes if isinstance(c, tuple)]
    if reported:
        assert bad == [("UE_00258", bad[0][1])] and type(value).__name__ in bad[0][1] and "run" in bad[0][1]
    else:
        assert bad == []
    assert (t.dtaskStatusID is S.eFailedByXCmdReturn) is aborted
    assert (proxy.asked > 0) is aborted  # the failure notification asks the proxy
    t.CleanUp()


def test_start_arguments_go_to_set_up_or_to_every_run():
    task = th.UserTask()
    t, g, x, h = executor(task, tag=TAG.eXFTSetUpXTask, startArgs=(1, 2), startKwargs={"k": 3})
    run = _XTaskApiExecutor(apiGuide_=g, fid_=TAG.eXFTRunXTask, xcpHdlr_=h)
    assert x._Execute() is X.eContinueOrOK and run._Execute() is X.eContinueOrOK
    assert [(c[0], c[1], c[2]) for c in task.calls] == [("setup", (1, 2), {"k": 3}), ("run", (), {})]
    t.CleanUp()
    # Without a set-up the run function receives the start arguments on every call.
    task = th.UserTask()
    t, g, x, h = executor(task, setup=False, startArgs=("a",), startKwargs={"b": 1})
    for _ in range(3):
        assert x._Execute() is X.eContinueOrOK
    assert [(c[1], c[2]) for c in task.calls] == [(("a",), {"b": 1})] * 3
    t.CleanUp()


class Raising(th.UserTask):
    def __init__(self, xcp):
        super().__init__()
        self.xcp = xcp

    def tearDownXTask(self, *args, **kwargs):
        self._note("teardown", args, kwargs)
        raise self.xcp

    def runXTask(self, *args, **kwargs):
        self._note("run", args, kwargs)
        raise self.xcp


def test_tear_down_runs_at_most_once_also_after_it_raised():
    for task in (th.UserTask(), Raising(ValueError("td"))):
        t, g, x, h = executor(task, tag=TAG.eXFTTearDownXTask)
        first = x._Execute()
        assert x._Execute() is X.eStopOrNOK and x._Execute() is X.eStopOrNOK
        assert task.names() == ["teardown"]
        assert first is (X.eContinueOrOK if not isinstance(task, Raising) else X.eAbortOrFailed)
        t.CleanUp()


def test_foreign_exception_is_wrapped_with_the_users_traceback():
    task = Raising(KeyError("lost"))
    t, g, x, h = executor(task)
    g._SetGetReturnedExecCmd(X.eStopOrNOK)
    assert x._Execute() is X.eAbortOrFailed
    (xcp,) = h.got
    assert isinstance(xcp, _ZeqBaseException) and isinstance(xcp._enclosedXcp, KeyError)
    assert "raise self.xcp" in str(xcp.traceback)
    assert t.taskXPhase is XPH.eXTaskRun and g._xcmdReturn is X.eStopOrNOK
    t.CleanUp()


def test_framework_exception_reaches_the_handler_unwrapped():
    err = _ZeqXcpRootBase("framework")
    task = Raising(err)
    t, g, x, h = executor(task)
    x._XTaskApiExecutor__xh = Handler(answer=X.eContinueOrOK)
    assert x._Execute() is X.eContinueOrOK and x._XTaskApiExecutor__xh.got == [err]
    t.CleanUp()


def test_handler_that_raises_leaves_execute():
    task = Raising(KeyError("lost"))
    t, g, x, h = executor(task)

    def bad(xcp):
        raise RuntimeError("handler")
    x._XTaskApiExecutor__xh = bad
    with pytest.raises(RuntimeError):
        x._Execute()
    t.CleanUp()


def test_nok_self_check_replaces_the_result(codes):
    task = th.UserTask(runResult=None)
    t, g, x, h = executor(task)
    t._CheckSetTaskStatus(S.eRunning)
    t._selfCheckResult = SCR.eScrStop
    assert x._Execute() is X.eContinueOrOK  # what the running state gives; no abort processing
    assert t.dtaskStatusID is S.eRunning and g._xcmdReturn is X.eContinueOrOK
    t.CleanUp()


def test_invalid_executor_answers_abort_silently(codes):
    task = th.UserTask()
    t, g, x, h = executor(task)
    x.CleanUp()
    assert x._XTaskApiExecutor__isInvalid and x._Execute() is X.eAbortOrFailed and codes == [] and task.calls == []
    t.CleanUp()


class NotAThread:
    def __init__(self, conn):
        self._utConn = conn


@pytest.mark.parametrize("tag, guide, code", [
    (TAG.eXFTRunXTask, "foreign", "VFE_00239"),
    (TAG.eNone, "own", "VFE_00240"),
    (TAG.eXFTRunXTask | TAG.eXFTSetUpXTask, "own", "VFE_00243"),   # and no VFE_00241
    (TAG.eXFTTearDownXTask, "no-teardown", "VFE_00244"),
])
def test_executor_construction_refusals(codes, tag, guide, code):
    t, conn = thread_for(th.UserTask())
    host = NotAThread(conn) if guide == "foreign" else t
    g = _UTaskApiGuide(fwthrd_=host, xtXM_=TAG.eXFTTearDownXTask if guide == "no-teardown" else None)
    x = _XTaskApiExecutor(apiGuide_=g, fid_=tag, xcpHdlr_=Handler())
    assert codes == [code] and x._XTaskApiExecutor__isInvalid and x._ToString() is None
    assert x._Execute() is X.eAbortOrFailed and codes == [code]
    t.CleanUp()


# ------------------------------------------------------------ result evaluation

def test_eval_xr_values_and_refusals(codes):
    t, conn = thread_for(th.UserTask())
    ev = t._CoreThread__EvalXR
    g = t._CoreThread__ag
    t._CheckSetTaskStatus(S.eRunning)
    assert ev(xres_=True, bSkipErrProc_=True) is X.eContinueOrOK and g._xcmdReturn is True
    assert ev(xres_=2) is X.eAbortOrFailed and codes == ["VFE_00228"] and g._xcmdReturn is None
    assert ev(executor_="x") is X.eAbortOrFailed and codes[-1] == "VFE_00227"
    assert t.dtaskStatusID is S.eRunning  # refusals change no state
    assert ev(xres_=False, bSkipErrProc_=True) is X.eStopOrNOK and t.dtaskStatusID is S.eProcessingStopped
    t.CleanUp()
    t, conn = thread_for(th.UserTask())
    t._CheckSetTaskStatus(S.eRunning)
    assert t._CoreThread__EvalXR(bSkipErrProc_=True) is X.eAbortOrFailed
    assert t.dtaskStatusID is S.eProcessingAborted
    assert t._CoreThread__ClearCurUserError() is True
    t.CleanUp()


# ------------------------------------------------------------ the driver

def start(t, bound=WAIT):
    sem = _BinarySemaphore(take_=True)
    assert t.StartTask(semStart_=sem) is True
    assert th.wait_for(lambda: sem.TakeNowait(), bound)


def start_running(t, task, bound=WAIT):
    """Starts the thread and waits for the task's first run-phase cycle: the
    start semaphore is given before the set-up, and a stop request that
    comes before the run phase skips the run phase and the tear-down."""
    start(t, bound)
    assert th.wait_for(lambda: "run" in task.names(), bound), task.names()


def join(t):
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutMS(5000)) is True
    t.dHThrd.join(WAIT)
    assert not t.dHThrd.is_alive()


@pytest.fixture
def states(monkeypatch):
    """Records every state request of the threads."""
    seen = []
    orig = _CoreThread._CheckSetTaskStatus

    def rec(self, newState_, bSetOnly_=False):
        seen.append(newState_)
        return orig(self, newState_, bSetOnly_=bSetOnly_)
    monkeypatch.setattr(_CoreThread, "_CheckSetTaskStatus", rec)
    return seen


def stopper(t, cancel=False):
    """A run result that requests a stop (or cancel) from another thread on
    the second call and answers Continue."""
    n = [0]

    def result():
        n[0] += 1
        if n[0] == 2:
            s = threading.Thread(target=lambda: t.StopTask(bCancel_=cancel))
            s.start()
            s.join(WAIT)
        return True
    return result


def fatal_once(t):
    """A run result that makes a fatal error of its own task current on the
    first call."""
    def result():
        log = _FatalLog(LT.FTL, EC.FE_00102, taskName_=t.dtaskName, taskID_=t.dtaskUID, shortMsg_="broken")
        log._SetErrorImpact(EI.eByFatalError)
        t.taskError._OnErrorNotification(log)
        return True
    return result


class SetupRaises(th.UserTask):
    def setUpXTask(self, *args, **kwargs):
        self._note("setup", args, kwargs)
        raise OSError("no set-up")


@pytest.mark.parametrize("case, freq, setup, teardown, calls, final, via", [
    ("single", 0, False, False, ["run"], S.eDone, S.eProcessingStopped),
    ("single-full", 0, True, True, ["setup", "run", "teardown"], S.eDone, S.eProcessingStopped),
    ("stop-returned", 5000, True, True, ["setup", "run", "teardown"], S.eDone, S.eProcessingStopped),
    ("stop-request", 5, True, True, ["setup", "run", "run", "teardown"], S.eDone, S.eProcessingStopped),
    ("cancel-request", 5, True, True, ["setup", "run", "run", "teardown"], S.eCanceled, S.eProcessingCanceled),
    ("setup-false", 5, True, True, ["setup"], S.eDone, S.eProcessingStopped),
    ("setup-raises", 5, True, True, ["setup"], S.eFailed, S.eSetupAborted),
    ("run-none", 5, True, True, ["setup", "run"], S.eFailed, S.eFailedByXCmdReturn),
    ("fatal-error", 5, True, True, ["setup", "run"], S.eFailed, S.eProcessingAborted),
])
def test_driver_paths(states, case, freq, setup, teardown, calls, final, via):
    task = SetupRaises() if case == "setup-raises" else th.UserTask()
    t, conn = thread_for(task, freqMS=freq, setup=setup, teardown=teardown)
    task.runResult = {"stop-returned": X.eStopOrNOK, "stop-request": stopper(t), "run-none": None,
                      "cancel-request": stopper(t, cancel=True), "fatal-error": fatal_once(t)}.get(case, True)
    if case == "setup-false":
        task.setupResult = False
    t0 = time.monotonic()
    start(t)
    join(t)
    assert task.names() == calls
    assert t.dtaskStatusID is final and via in states and states[-1] is final
    assert {c[3] for c in task.calls} == {t.dHThrd}
    assert conn.cycles == task.names().count("run")
    if case == "stop-returned":
        assert time.monotonic() - t0 < 4  # no sleep (5 s) after the Stop
    t.CleanUp()


def test_run_exception_is_handled_and_the_loop_ends(states, monkeypatch):
    got = []
    orig = _CoreThread._HandleXcp

    def rec(self, xcp_, bCaughtByApiXtor_=True):
        got.append((xcp_, bCaughtByApiXtor_))
        return orig(self, xcp_, bCaughtByApiXtor_=bCaughtByApiXtor_)
    monkeypatch.setattr(_CoreThread, "_HandleXcp", rec)
    task = Raising(ValueError("boom"))
    t, conn = thread_for(task, freqMS=5)
    start(t)
    join(t)
    assert task.names() == ["setup", "run"] and t.dtaskStatusID is S.eFailed
    assert [type(x) for x, _ in got] == [_ZeqBaseException] and got[0][1] is True
    t.CleanUp()


def test_semaphore_left_in_the_slot_is_given_once_before_the_final_state(monkeypatch):
    task = th.UserTask()
    t, conn = thread_for(task, freqMS=5)
    order = []

    class Sem:
        def Give(self):
            order.append(("give", t.isTerminated))

    def result():
        t._CoreThread__s = Sem()  # a semaphore someone waits on, left in the slot
        return X.eStopOrNOK
    task.runResult = result
    start(t)
    join(t)
    assert order == [("give", False)] and t._CoreThread__s is None
    t.CleanUp()


# ------------------------------------------------------------ cease phases

@pytest.fixture
def monitor():
    mon = th.CeaseMonitor()
    th.register_monitor(mon)
    try:
        yield mon
    finally:
        th.withdraw_monitor()


def end(t, mon):
    """Waits for the host thread to end; the join itself refuses while the
    coordinated shutdown runs, as the coordinator would have stopped it."""
    t.dHThrd.join(WAIT)
    assert not t.dHThrd.is_alive()
    mon._isCsdsRunning = False
    join(t)


def cease_record(t):
    assert th.wait_for(lambda: t._lcCeaseTLB is not None)
    return t._lcCeaseTLB


def counting(rec, bound=WAIT):
    """Waits until the alive counter advances twice."""
    c0 = rec.ceaseAliveCounter or 0
    return th.wait_for(lambda: (rec.ceaseAliveCounter or 0) >= c0 + 2, bound)


def test_cease_normal_path(monitor, codes):
    task = th.UserTask()
    t, conn = thread_for(task, freqMS=5)
    start_running(t, task)
    assert not t.lcDynamicTLB._isDummyTLB and t.lcDynamicTLB._isCsdsEnabled
    t.StopTask()
    rec = cease_record(t)
    assert counting(rec) and t.ceaseTLBState is LCS.eRFTPrepareCeasing and "teardown" not in task.names()
    rec._OpenCeasingGate()
    assert th.wait_for(lambda: t.ceaseTLBState is LCS.ePreShutdownPhase) and counting(rec)
    assert "teardown" not in task.names()
    rec._OpenPreShutdownGate()
    assert th.wait_for(lambda: t.ceaseTLBState is LCS.eShutdownPhase) and counting(rec)
    assert task.names().count("teardown") == 1
    rec._OpenShutdownGate()
    end(t, monitor)
    assert task.names()[-1] == "teardown" and task.names().count("teardown") == 1
    assert rec.ceaseState is LCS.eDeceased and t.dtaskStatusID is S.eDone and "VFE_00232" not in codes
    t.CleanUp()


def test_cease_aborting_task_only_ends(monitor, codes):
    task = th.UserTask(runResult=None)
    t, conn = thread_for(task, freqMS=5)
    start(t)
    rec = cease_record(t)
    assert rec.ceaseState is LCS.eEndingCease and counting(rec)
    monitor._isCsdsShutdownGateOpened = True
    end(t, monitor)
    assert "teardown" not in task.names() and rec.ceaseState is LCS.eDeceased
    assert t.dtaskStatusID is S.eFailed and "VFE_00232" not in codes
    t.CleanUp()


def test_cease_shutdown_stops_while_preparing(monitor, codes):
    task = th.UserTask()
    t, conn = thread_for(task, freqMS=5)
    start_running(t, task)
    t.StopTask()
    rec = cease_record(t)
    assert counting(rec)
    monitor._isCsdsRunning = False
    end(t, monitor)
    # the shutdown ended before the task came to its pre-shutdown gate: the
    # tear-down left to that gate runs once, after the cease phases
    assert task.names().count("teardown") == 1 and task.names()[-1] == "teardown"
    assert rec.ceaseState is LCS.eDeceased
    assert t.dtaskStatusID is S.eDone and [c for c in codes if str(c).startswith("VFE_0023")] == []
    t.CleanUp()


def test_cease_record_refused_tear_down_runs_in_the_driver(codes):
    mon = th.CeaseMonitor(refuseCease=True)
    th.register_monitor(mon)
    try:
        task = th.UserTask()
        t, conn = thread_for(task, freqMS=5)
        start_running(t, task)
        t.StopTask()
        end(t, mon)
        assert task.names()[-1] == "teardown" and task.names().count("teardown") == 1
        assert t._lcCeaseTLB is None and t.dtaskStatusID is S.eDone
        t.CleanUp()
    finally:
        th.withdraw_monitor()


def test_cease_record_after_a_failure_with_the_mode_off(codes):
    mon = th.CeaseMonitor(enabled=False, running=False)
    th.register_monitor(mon)
    try:
        proxy = Proxy()

        class FailsAtTearDown(th.UserTask):
            def tearDownXTask(self, *args, **kwargs):
                proxy.compFailure = True  # a failure of the task's component is recorded from now on
                return super().tearDownXTask(*args, **kwargs)
        task = FailsAtTearDown()
        t, conn = thread_for(task, freqMS=5, proxy=proxy)
        start_running(t, task)
        t.StopTask()
        end(t, mon)
        rec = t._lcCeaseTLB
        assert rec is not None and rec.ceaseState is LCS.eDeceased
        assert task.names().count("teardown") == 1 and "VFE_00232" not in codes
        t.CleanUp()
    finally:
        th.withdraw_monitor()


def test_cease_tear_down_evaluation_that_raises(monitor, monkeypatch, codes):
    got = []
    orig = _CoreThread._HandleXcp

    def rec_xcp(self, xcp_, bCaughtByApiXtor_=True):
        got.append(bCaughtByApiXtor_)
        return orig(self, xcp_, bCaughtByApiXtor_=bCaughtByApiXtor_)
    monkeypatch.setattr(_CoreThread, "_HandleXcp", rec_xcp)
    task = th.UserTask()
    t, conn = thread_for(task, freqMS=5)
    origMU = _CoreThread._HMPKMU

    def mu(self):
        if "teardown" in task.names():
            raise RuntimeError("evaluation failed")
        return origMU(self)
    monkeypatch.setattr(_CoreThread, "_HMPKMU", mu)
    start_running(t, task)
    t.StopTask()
    rec = cease_record(t)
    rec._OpenCeasingGate()
    rec._OpenPreShutdownGate()
    assert th.wait_for(lambda: t.ceaseTLBState is LCS.eShutdownPhase)
    rec._OpenShutdownGate()
    end(t, monitor)
    assert task.names().count("teardown") == 1 and got == [False]
    assert rec.ceaseState is LCS.eDeceased and t.dtaskStatusID is S.eDone
    t.CleanUp()


def test_cease_shutdown_gate_before_pre_shutdown_gate(monitor, codes):
    task = th.UserTask()
    t, conn = thread_for(task, freqMS=5)
    start_running(t, task)
    t.StopTask()
    rec = cease_record(t)
    rec._OpenCeasingGate()
    assert th.wait_for(lambda: t.ceaseTLBState is LCS.ePreShutdownPhase)
    rec._OpenShutdownGate()
    end(t, monitor)
    # reported; the tear-down that gate never saw still runs once
    assert task.names().count("teardown") == 1 and rec.ceaseState is LCS.eShutdownPhase
    assert "VFE_00232" in codes and t.dtaskStatusID is S.eDone
    t.CleanUp()


# ------------------------------------------ the mode watch of a subclass

class DictThread(_CoreThread):
    """A thread class without __slots__: its objects have a dictionary."""


@pytest.mark.parametrize("own", [True, False], ids=["instance-watch", "class-watch"])
def test_mode_watch_set_on_a_thread_with_a_dictionary(own):
    # A mode watch assigned to the thread object shadows the class's and is
    # the one the driver asks; without one the class's answers as before.
    task = th.UserTask()
    cfg = th.TaskConfig(freqMS=5, setup=True, teardown=True)
    conn = th.Conn(th.Agent(cfg, True, task), (), None)
    t = DictThread(utaskConn_=conn)
    t._PcSetLifeProxy(Proxy())
    asked = []

    def watch():
        asked.append(len(task.names()))
        return X.eStopOrCancel if len(asked) >= 3 else X.eContinueOrOK
    if own:
        t._HMPKMU = watch
    try:
        start_running(t, task)
        if own:
            assert th.wait_for(lambda: not t.dHThrd.is_alive()), (asked, task.names()[:5])
            assert len(asked) >= 3 and task.names().count("teardown") == 1
        else:
            assert th.wait_for(lambda: task.names().count("run") >= 5) and asked == []
            assert t.dHThrd.is_alive()
    finally:
        if t.dHThrd is not None and t.dHThrd.is_alive():
            t.StopTask()
        t.dHThrd.join(WAIT)
    assert not t.dHThrd.is_alive()
    t.CleanUp()
