"""The runnable core: layout, construction, API discovery, execution plan,
executor table and executor, state queries, task binding, clean-up, back-log
line, message push, control operations and task reporting."""
import gc
import os
import sys
import threading

import pytest

import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
import _rfw.fwssys.fwcore.ipc.tsk.taskadmin as ta
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState as CS
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from zeqkitrte.api import IXPayload

import rbldoubles as d
from conftest import out_scenario
from rbldoubles import dispatcher_attrs, reports  # noqa: F401  (fixtures)

AR, FX = rc._AbsRunnable, rc._AbsFwXUnit
T, STEP, TYPE = tt._ERblApiFuncTag, tt._ERblExecStepID, tt._ERblType
S = d.S


API_BODIES = {
    "R": ("_RunExecutable", lambda self: True),
    "XM": ("_ProcessExternalMsg", lambda self, msg_, callback_=None: True),
    "XQ": ("_ProcessExternalQueue", lambda self, q: True),
    "IM": ("_ProcessInternalMsg", lambda self, msg_, callback_=None: True),
    "IQ": ("_ProcessInternalQueue", lambda self, q: True),
    "SU": ("_SetUpExecutable", lambda self, *a, **k: True),
    "TD": ("_TearDownExecutable", lambda self: True),
    "TO": ("_OnTimeoutExpired", lambda self, t, *a, **k: True),
    "RP": ("_OnRunProgressNotification", lambda self, p: True),
    "PC": ("_PrepareCeasing", lambda self: True),
    "CI": ("_RunCeaseIteration", lambda self: True),
    "EH": ("_ProcFwcErrorHandlerCallback", lambda self, *a: True),
}


def rbl_class(apis, name="Rbl"):
    return type(name, (AR,), {API_BODIES[a][0]: API_BODIES[a][1] for a in apis.split()})


def steps_of(r):
    plan = r._AbsRunnable__xp
    return [s.name for s in STEP if plan._RunnableExecutionPlan__IsIncludingExecStep(s)]


def executor_keys(r):
    table = r._AbsRunnable__xtors
    return [t.name for t in T if table._GetApiExecutor(t) is not None]


# ------------------------------------------------------------------ layout

def test_layout():
    assert AR.__slots__ == ("__a", "__s", "__xq", "__iq", "__md", "__ag", "__t", "__utc", "__rn", "__tp", "__xp",
                            "__xtors", "__xc", "__cbr", "__ft")
    assert AR._ARBackLogLine.__slots__ == ("__m", "__cb", "__bC", "__bX", "__uid", "__dm", "__dp", "__cdcb")
    assert AR._RunnableExecutionPlan.__slots__ == ("__ds",) and AR._RunnableExecutorTable.__slots__ == ("__dx",)
    assert FX.__slots__ == () and len(rc._RunnableApiExecutor.__slots__) == 12
    assert [c.__name__ for c in AR.__bases__] == ["_IDispAgent", "_PcFaultHandler", "_AbsFwXUnit"]
    assert AR.GetMCApiMNL() is None and AR._GetMCApiMNL() is None
    assert not hasattr(rc, "_RunnableExecutionPlan")
    assert rc._ssshare is ss


def test_module_loads_alone(py_run):
    r = py_run("import sys, zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.runnablecore as m; "
               "import _rfw.fwssys.fwcore.ipc.fws.runnablecore as s; assert m is s; "
               "assert m._AbsRunnable._AbsRunnable__FwDispRbl is None; print(sys._is_gil_enabled())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


@pytest.mark.parametrize("first", [
    "_rfw.fwssys.assys.svcsshare", "_rfw.fwssys.assys.ifs.ifliferunstate", "_rfw.fwssys.fwcore.lc.lifeproxydefines",
    "_rfw.fwssys.fwcore.ipc.tsk.acoretask", "_rfw.fwssys.fwerrh.pcfaulthandler",
    "_rfw.fwssys.fwcore.lc.lcmn.lifemontlb", "_rfw.fwssys.fwcore.ipc.fws.runnablecore"])
def test_import_ring_any_module_first(py_run, first):
    r = py_run(f"import {first}; import _rfw.fwssys.fwcore.ipc.fws.runnablecore as m; "
               "import _rfw.fwssys.fwcore.ipc.tsk.acoretask as a; assert m._AbsCoreTask is a._AbsCoreTask")
    assert r.returncode == 0, r.stderr


def test_mro_class_name_and_hash():
    r1, r2 = rbl_class("R")(), rbl_class("R")()
    assert r1 == r1 and r1 != r2 and r1 != None  # noqa: E711
    assert len({r1, r2, r1}) == 2


# ------------------------------------------------------------------ construction

CONSTRUCTION = [
    # apis, valid, codes, plan steps, executor tags
    ("R", True, [], ["eRunExecutable"], ["eRFTRunExecutable"]),
    ("R XM IM", True, [], ["eRunExecutable", "eAutoManagedExternalQueue_By_RunExecutable",
                          "eAutoManagedInternalQueue_By_RunExecutable"],
     ["eRFTRunExecutable", "eRFTProcessInternalMsg", "eRFTProcessExternalMsg"]),
    ("XM", True, [], ["eRunExecutable", "eAutoManagedExternalQueue"], ["eRFTProcessExternalMsg"]),
    ("XQ IM", True, [], ["eCustomManagedExternalQueue", "eAutoManagedInternalQueue_By_AutoManagedExternalQueue"],
     ["eRFTProcessInternalMsg", "eRFTProcessExternalQueue"]),
    ("R IQ SU TD", True, [], ["eSetUpExecutable", "eTeardownExecutable", "eRunExecutable",
                             "eCustomManagedInternalQueue_By_RunExecutable"],
     ["eRFTRunExecutable", "eRFTSetUpExecutable", "eRFTTearDownExecutable", "eRFTProcessInternalQueue"]),
    ("R PC CI EH", True, [], ["eRunExecutable"], ["eRFTRunExecutable"]),
    ("XM SU TO", True, [], ["eSetUpExecutable", "eRunExecutable", "eAutoManagedExternalQueue"],
     ["eRFTSetUpExecutable", "eRFTProcessExternalMsg", "eRFTOnTimeoutExpired"]),
    ("IM", False, ["VFE_00130"], None, None),
    ("XM XQ IM IQ", False, ["VFE_00127"], None, None),
    ("XM XQ", False, ["VFE_00128"], None, None),
    ("R XQ", False, ["VFE_00129"], None, None),
]


@pytest.mark.parametrize("apis,valid,codes,steps,keys", CONSTRUCTION)
def test_construction_by_api_set(reports, apis, valid, codes, steps, keys):
    r = rbl_class(apis)()
    assert r._isInvalid is (not valid) and reports == codes
    if valid:
        assert steps_of(r) == steps and executor_keys(r) == keys
        assert r._rblType is TYPE.eUserRbl and isinstance(r._GetDataMutex(), _Mutex)
        assert isinstance(r._xcard, _TaskXSheet) and r._utConn is None
    else:
        assert r._AbsRunnable__ag is None and r._AbsRunnable__xp is None and r._AbsRunnable__md is None
        assert not r._isProvidingExternalQueue and not r._isProvidingInternalQueue


class Conn(rc._IUTaskConn):
    def __init__(self, attached=True):
        self.agent = Agent(attached)
        self.calls = []

    _utAgent = property(lambda s: s.agent)
    _taskConfig = property(lambda s: "cfg")

    def _IncEuRNumber(self):
        self.calls.append("inc")

    def _DisconnectUTask(self, *a):
        self.calls.append("disconnect")

    def CleanUp(self):
        self.calls.append("cleanup")


class Agent(rc._IUTAgent):
    def __init__(self, attached):
        self.attached = attached

    isAttachedToFW = property(lambda s: s.attached)


@pytest.mark.parametrize("kwargs,code", [
    (dict(rblType_=TYPE.eUserRbl.value), "VFE_00091"),
    (dict(runLogAlert_=object()), "VFE_00092"),
    (dict(txCard_=object()), "VFE_00093"),
    (dict(utaskConn_=Conn()), "VFE_00095"),
    (dict(rblType_=TYPE.eXTaskRbl), "VFE_00095"),
    (dict(rblType_=TYPE.eXTaskRbl, utaskConn_=object()), "VFE_00095"),
    (dict(rblType_=TYPE.eXTaskRbl, utaskConn_=Conn(attached=False)), "VFE_00096"),
    (dict(rblXM_=3), "VFE_00098"),
    (dict(rblType_=TYPE.eCoreMainRbl), "VFE_00099"),
])
def test_construction_refusals(reports, kwargs, code):
    r = rbl_class("R")(**kwargs)
    assert r._isInvalid and reports == [code] and r._runnableName == "Rbl"


def test_construction_forms(reports, monkeypatch, dispatcher_attrs):
    card = _TaskXSheet()
    r = rbl_class("R")(txCard_=card)
    assert r._xcard is not card and not r._isInvalid
    conn = Conn()
    u = rbl_class("R")(rblType_=TYPE.eXTaskRbl, utaskConn_=conn)
    assert u._utConn is conn and u._utAgent is conn.agent and u._taskConfig == "cfg" and u._isXTaskAgent
    assert rbl_class("R PC CI EH")(rblType_=TYPE.eCoreMainRbl)._rblType is TYPE.eCoreMainRbl
    # an inert runnable: nothing tested, nothing reported
    inert = rbl_class("R")(rblType_=5, doSkipSetup_=True)
    assert inert._isInvalid and reports == []
    # exclusion mask and messaging switched off
    assert not rbl_class("R XM")(rblXM_=T.eRFTProcessExternalMsg)._isProvidingExternalQueue
    monkeypatch.setattr(ss, "_IsSubsysMsgDisabled", lambda: True)
    off = rbl_class("R XM")()
    assert steps_of(off) == ["eRunExecutable"] and executor_keys(off) == ["eRFTRunExecutable"]
    assert rbl_class("XM")()._isInvalid and reports == ["VFE_00130"]


def test_dispatcher_registration(dispatcher_attrs):
    disp = rbl_class("R")(rblType_=TYPE.eFwDsprRbl)
    assert AR._AbsRunnable__FwDispRbl is disp and AR._ARBackLogLine._FwDispInst is disp
    rbl_class("R")()
    assert AR._AbsRunnable__FwDispRbl is disp


def test_plan_text_and_lookups(monkeypatch):
    r = rbl_class("R SU TD")()
    plan = r._AbsRunnable__xp
    monkeypatch.setattr(lp, "_IsReleaseModeEnabled", lambda: False)
    assert plan._ToString() == "[SetUpExecutable][TeardownExecutable][RunExecutable]"
    assert not plan._RunnableExecutionPlan__IsIncludingExecStep(STEP.eRunExecutable.value)
    assert not plan._RunnableExecutionPlan__IsIncludingExecStep(T.eRFTRunExecutable)
    monkeypatch.setattr(lp, "_IsReleaseModeEnabled", lambda: True)
    assert plan._ToString() == ""
    table = r._AbsRunnable__xtors
    for key in (T.eNone, 1, T.eRFTRunExecutable | T.eRFTSetUpExecutable, T.eRFTPrepareCeasing):
        assert table._GetApiExecutor(key) is None
    x = table._GetApiExecutor(T.eRFTRunExecutable)
    table.CleanUp()
    assert table._GetApiExecutor(T.eRFTRunExecutable) is None and x._ToString() is None
    plan.CleanUp()
    assert not plan._isIncludingRunExecutable and plan._ToString() is None


# ------------------------------------------------------------------ facade

class Facade(FX):
    def __init__(self):
        self.calls = []

    def _Start(self, *a, **k):
        self.calls.append(("start", a, k))
        return "s"

    def _Stop(self, bCancel_=None, bCleanupDriver_=None):
        self.calls.append(("stop", bCancel_, bCleanupDriver_))

    def _Join(self, timeout_="missing"):
        self.calls.append(("join", timeout_))

    _isStopping = property(lambda s: False)
    _isAborting = property(lambda s: True)
    _isTerminating = property(lambda s: False)
    _isAttachedToFW = property(lambda s: 0)


def test_facade_forwards():
    f = Facade()
    assert f.Start(1, 2, x=3) == "s"
    f.Stop(), f.Cancel(), f.Join(), f.Join(5)
    assert f.calls == [("start", (1, 2), {"x": 3}), ("stop", False, True), ("stop", True, True), ("join", None),
                       ("join", 5)]
    assert f.isTerminating is True and f.isDetachedFromFW is True and f.isAttachedToFW == 0


# ------------------------------------------------------------------ executor

def test_executor_construction_refusals(reports):
    r = rbl_class("R")()
    guide, X_ = r._AbsRunnable__ag, rc._RunnableApiExecutor
    cases = [((False, guide, 1, r._HandleXcp), "VFE_00135"),
             ((False, guide, T.eRFTRunExecutable, None), "VFE_00136"),
             ((False, object(), T.eRFTRunExecutable, r._HandleXcp), "VFE_00137"),
             ((False, guide, T.eRFTPrepareCeasing, r._HandleXcp), "VFE_00139"),
             ((False, guide, T.eRFTSetUpExecutable, r._HandleXcp), "VFE_00142")]
    for args, code in cases:
        reports.clear()
        x = X_(*args)
        assert reports == [code] and x._ToString() is None
        assert x._Execute(S.eProcessingAborted) is X.eAbortOrFailed


def bound(apis="R", state=S.eRunning, cls=None, **kw):
    """A runnable bound to a task double in the given state."""
    xq = d.Queue(kw.pop("capacity", None)) if ("XM" in apis.split() or "XQ" in apis.split()) else None
    iq = d.Queue() if ("IM" in apis.split() or "IQ" in apis.split()) else None
    prf = d.Profile(xq=xq, iq=iq, args=kw.pop("args", ()), kwargs=kw.pop("kwargs", None))
    r = (cls or rbl_class(apis))(**kw)
    r._RblSetTaskProfile(prf)
    task = d.Task(prf, state)
    r._RblSetTask(task)
    return r, task


@pytest.mark.parametrize("result,expected,status", [
    (True, X.eContinueOrOK, []),
    (False, X.eStopOrNOK, []),
    (None, X.eAbortOrFailed, [S.eFailedByXCmdReturn]),
    (X.eCancelOrNOK, X.eCancelOrNOK, []),
    ("wrong", X.eAbortOrFailed, [S.eFailedByXCmdReturn]),
])
def test_execute_results(reports, result, expected, status):
    cls = type("Rbl", (AR,), {"_RunExecutable": lambda self: result})
    r, task = bound(cls=cls)
    x = r._AbsRunnable__xtors._GetApiExecutor(T.eRFTRunExecutable)
    assert x._Execute(S.eProcessingAborted) is expected
    assert [c[1] for c in task.calls if c[0] == "status"] == status
    assert r._hpKA is (expected is X.eAbortOrFailed)
    assert task.taskXPhase is tt._ETaskXPhaseID.eFwHandling
    # an answer of another type is a fatal error, reported with its type; a
    # framework runnable's None means abort without a report (a user task's
    # None is reported too: the end-to-end table of failing tasks)
    if result == "wrong":
        assert [e[0] for e in reports if isinstance(e, tuple)] == ["_LogFatalEC"]
        assert reports[-1][1][0].name == "UE_00259" and type(result).__name__ in reports[-1][1][1]
    else:
        assert reports == []


class _Phase:
    """A phase value of no member class."""


@pytest.mark.parametrize("make,counted", [
    (_Phase, True),
    (lambda: int.__new__(tt._ETaskXPhaseID, 99), True),  # an instance of the class, yet no member
    (lambda: tt._ETaskXPhaseID.eRblProcExtMsg, False),  # a member lives with its class
], ids=["own object", "instance no member", "member"])
def test_execute_phase_replaced_during_the_call(make, counted):
    # The executor reports the phase it read at the start; a value the call
    # drops from the executor's slot stays alive for the call: the executor
    # holds its own reference to any phase but a member of the phase class.
    assert phase_reference_seen(make()) == [(True, 0 if counted else -1)]


def test_execute_phase_counted_after_a_member_ran():
    # A phase that ran before changes nothing for the next one: another
    # member is found among the members, any other value is counted, the
    # member again is not; the same non-member twice in a row is counted both
    # times (a value that is no member is never taken for one).
    member, other = tt._ETaskXPhaseID.eRblProcExtMsg, tt._ETaskXPhaseID.eRblRun
    p, q = _Phase(), int.__new__(tt._ETaskXPhaseID, 99)
    for phase, counted in [(member, False), (member, False), (p, True), (p, True),
                           (q, True), (q, True), (other, False), (member, False)]:
        assert phase_reference_seen(phase) == [(True, 0 if counted else -1)]


def phase_reference_seen(phase):
    """Runs an executor with phase in its slot, which the call empties: what
    the call saw (whether the task held the phase, and the references to it
    beyond those held before the call and by the task)."""
    seen = []

    def run(self):
        x = self._AbsRunnable__xtors._GetApiExecutor(T.eRFTRunExecutable)
        x._RunnableApiExecutor__xph = None
        held_by_task = task.taskXPhase is phase
        seen.append((held_by_task, sys.getrefcount(phase) - before - held_by_task))
        return True

    r, task = bound(cls=type("Rbl", (AR,), {"_RunExecutable": run}))
    x = r._AbsRunnable__xtors._GetApiExecutor(T.eRFTRunExecutable)
    x._RunnableApiExecutor__xph = phase
    # No collection between the count taken and the read in run(): one would
    # free what earlier tests left, which may hold the shared member.
    gc.collect()
    was = gc.isenabled()
    gc.disable()
    try:
        before = sys.getrefcount(phase)
        assert x._Execute(S.eProcessingAborted) is X.eContinueOrOK
    finally:
        if was:
            gc.enable()
    # the slot's reference gone, the executor's own one in its place (or none)
    assert task.taskXPhase is tt._ETaskXPhaseID.eFwHandling
    return seen


def test_execute_exception_and_teardown_once():
    calls = []

    def boom(self):
        raise ValueError("x")

    def td(self):
        calls.append("td")
        return True

    cls = type("Rbl", (AR,), {"_RunExecutable": boom, "_TearDownExecutable": td})
    r, task = bound(cls=cls)
    table = r._AbsRunnable__xtors
    assert table._GetApiExecutor(T.eRFTRunExecutable)._Execute(S.eProcessingAborted) is X.eAbortOrFailed
    (kind, xcp, flag), = [c for c in task.calls if c[0] == "xcp"]
    assert type(xcp).__name__ == "_ZeqBaseException" and flag is True
    t = table._GetApiExecutor(T.eRFTTearDownExecutable)
    assert t._Execute(S.eTeardownAborted) is X.eContinueOrOK
    assert t._Execute(S.eTeardownAborted) is X.eStopOrNOK and calls == ["td"]


def test_setup_gets_start_arguments():
    got = []
    cls = type("Rbl", (AR,), {"_RunExecutable": lambda s: True,
                              "_SetUpExecutable": lambda s, *a, **k: got.append((a, k)) or True})
    r, _ = bound(cls=cls, args=(1, 2), kwargs={"k": 3})
    assert r._AbsRunnable__xtors._GetApiExecutor(T.eRFTSetUpExecutable)._Execute(S.eSetupAborted) is X.eContinueOrOK
    assert got == [((1, 2), {"k": 3})]


# ------------------------------------------------------------------ queries

def test_queries_unbound_bound_cease_cleaned(reports):
    r = rbl_class("R")()
    falses = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed", "_isStopping",
              "_isCanceling", "_isAborting", "_isTerminated", "_isTerminating", "_isAlive", "_isPendingStopRequest",
              "_isPendingCancelRequest", "_isInLcCeaseMode", "_isSelfManagingInternalQueue",
              "_isSelfManagingExternalQueue", "_hpKA", "_isAttachedToFW"]
    nones = ["taskEmblem", "taskError", "_dTask", "_dtaskName", "_taskUID", "_agentTaskID", "_lcDynamicTLB",
             "_lcCeaseTLB"]
    assert all(getattr(r, n) is False for n in falses)
    assert all(getattr(r, n) is None for n in nones)
    assert r._xrNumber == 0 and r._isOperating and r._isFwAgent is False
    assert r._runnableName == "Rbl" and r._AbsRunnable__rn == "Rbl"
    assert r._GetTaskXPhase() is tt._ETaskXPhaseID.eNA
    assert r._GetTaskApiContext() is tt._ETaskApiContextID.eDontCare
    assert r._CheckNotifyLcFailure() is False and r._CreateCeaseTLB() is None
    assert r._HandleXcp(ValueError()) is X.eStopOrNOK

    r, task = bound()
    assert r._isRunning and r._isAttachedToFW and r._taskUID == task.taskEmblem.dtaskUID
    assert r._dtaskName == "tsk" and r._runnableName.endswith("tsk") and r._runnableName != "tsk"
    name = r._runnableName
    assert r._runnableName is name and "tsk" in r._logPrefixCtr
    task.state = S.ePendingRun
    assert r._isPendingRun and not r._isRunning
    task.state = S.eRunning
    task.ceaseTLBState = CS.eEnterCeasing
    assert r._isInLcCeaseMode and not r._isOperating and r._isRunning
    task.ceaseTLBState = CS.eNone

    r.CleanUp()
    assert r._isInvalid and not r._isOperating and not r._isFwAgent and r._runnableName == "Rbl"
    assert r._GetDataMutex() is None and r._HandleXcp(ValueError()) is X.eAbortOrFailed
    assert not r._isProvidingRunExecutable and reports == []


# A runnable class's own termination reads, defined with the class or put on
# it after its runnables were asked (a class remembered by its version tag):
# _isOperating follows them, not the bound task's state.
@pytest.mark.parametrize("name", ["_isTerminated", "_isTerminating"])
@pytest.mark.parametrize("when", ["with the class", "after a first answer"])
def test_is_operating_follows_a_replaced_termination_read(name, when):
    calls = []

    def read(self):
        calls.append(name)
        return True
    cls = rbl_class("R")
    if when == "with the class":
        setattr(cls, name, property(read))
    r, task = bound(cls=cls)
    if when == "after a first answer":
        assert r._isOperating is True and calls == []
        setattr(cls, name, property(read))
    for _ in range(3):
        assert r._isOperating is False
    assert calls and set(calls) == {name}, calls
    assert r._isRunning


# What other modules read of a runnable through the runnables' table (here
# the command its state maps to) follows a task assigned to its field
# directly, past the binding, from the next read on.
@pytest.mark.parametrize("state,cease", [(S.ePendingRun, CS.eNone), (S.eRunning, CS.eEnterCeasing)],
                         ids=["not running", "ceasing"])
def test_the_table_reads_a_task_assigned_to_the_field(state, cease):
    r, task = bound()
    assert X.MapExecState2ExecCmdID(r) is X.eContinueOrOK
    other = d.Task(r._AbsRunnable__tp, state)
    other.ceaseTLBState = cease
    twin, twin_task = bound(state=state)
    twin_task.ceaseTLBState = cease
    expected = X.MapExecState2ExecCmdID(twin)
    assert expected is not X.eContinueOrOK
    r._AbsRunnable__ft = other
    assert X.MapExecState2ExecCmdID(r) is expected
    r._AbsRunnable__ft = task
    assert X.MapExecState2ExecCmdID(r) is X.eContinueOrOK


def test_queries_while_cleaned_up_concurrently():
    for _ in range(20):
        r, task = bound("R XM")
        stop, errors = threading.Event(), []

        def ask():
            try:
                while not stop.is_set():
                    assert r._isOperating in (True, False)
                    assert r._runnableName
                    r._isProvidingExternalQueue, r._taskUID, r._xqueue, r._isRunning
            except Exception as e:  # pragma: no cover - the failure is the assertion below
                errors.append(e)

        ts = [threading.Thread(target=ask) for _ in range(3)]
        for t in ts:
            t.start()
        r.CleanUp()
        stop.set()
        for t in ts:
            t.join(10)
        assert not errors and r._isInvalid


# ------------------------------------------------------------------ binding

def test_binding_sequences(reports, monkeypatch):
    r = rbl_class("R")()
    prf = d.Profile(args=(1,), kwargs={"a": 2})
    task = d.Task(prf)
    r._RblSetTask(None)
    r._RblSetTask(task)
    assert reports == ["VFE_00102"]
    r._RblSetTaskProfile(d.Profile(valid=False))
    r._RblSetTaskProfile(d.Profile(xq=d.Queue()))
    assert reports[1:] == ["VFE_00106", "VFE_00109"]
    r._RblSetTaskProfile(prf)
    assert r._isAttachedToFW and not r._AbsRunnable__cbr
    r._RblSetTaskProfile(prf)
    r._RblSetTask(d.Task(d.Profile()))
    task.taskError.isFatalError = True
    r._RblSetTask(task)
    assert reports[3:] == ["VFE_00107", "VFE_00103", "VFE_00104"]
    task.taskError.isFatalError = False
    r._RblSetTask(task)
    assert r._dTask is task and r._xcard.args == (1,) and r._xcard.kwargs == {"a": 2}
    r._RblSetTask(d.Task(prf))
    r._RblSetTaskProfile(None)
    assert r._dTask is task and r._AbsRunnable__tp is None
    r._RblSetTaskProfile(prf)
    assert reports[6:] == ["VFE_00101", "VFE_00108"]


def test_binding_error_handler_failure_keeps_start_args(reports):
    for kind, stored in ((TYPE.eUserRbl, True), (TYPE.eXTaskRbl, False)):
        reports.clear()
        kw = dict(rblType_=kind, utaskConn_=Conn()) if kind is TYPE.eXTaskRbl else {}
        r = rbl_class("R")(**kw)
        prf = d.Profile(args=(7,))
        r._RblSetTaskProfile(prf)
        task = d.Task(prf)
        task.taskEmblem = None  # the error handler cannot be set up
        r._RblSetTask(task)
        assert r._dTask is None and "VFE_00105" in reports
        assert (r._xcard.args == (7,)) is stored


def test_binding_queues_and_registry(reports, monkeypatch, dispatcher_attrs):
    xq, iq = d.Queue(), d.Queue()
    r = rbl_class("R XM IM")()
    r._RblSetTaskProfile(d.Profile(xq=xq, iq=iq))
    assert r._xqueue is xq and r._iqueue is iq and r._AbsRunnable__cbr._isCallbackRegistry
    disp = rbl_class("R XM")(rblType_=TYPE.eFwDsprRbl)
    disp._RblSetTaskProfile(d.Profile(xq=d.Queue()))
    assert disp._AbsRunnable__cbr is None
    monkeypatch.setattr(ss, "_IsSubsysMsgDisabled", lambda: True)
    off = rbl_class("R")()
    off._RblSetTaskProfile(d.Profile(xq=d.Queue(), iq=d.Queue()))
    assert off._xqueue is None and off._iqueue is None and reports == []


# ------------------------------------------------------------------ clean-up

def test_cleanup(reports):
    conn = Conn()
    r, task = bound("R XM", rblType_=TYPE.eXTaskRbl, utaskConn_=conn)
    xq = r._xqueue
    md = r._GetDataMutex()
    r.CleanUp()
    r._CleanUp()
    assert conn.calls == ["disconnect", "cleanup"] and r._isInvalid
    assert xq.PushNowait(1) and xq.PopNowait() == 1
    assert not md.isValid if hasattr(md, "isValid") else True
    # in cease mode the mutex survives
    r, task = bound()
    md = r._GetDataMutex()
    task.ceaseTLBState = CS.eEnterCeasing
    r.CleanUp()
    md.Take()
    md.Give()


# ------------------------------------------------------------------ back log and push

def test_backlog_line(dispatcher_attrs):
    L = AR._ARBackLogLine
    lines = [L(False, u, b"d") for u in (7, -3, 5)]
    assert [ln._msgUID for ln in sorted(lines, key=lambda x: x._sortKey)] == [-3, 5, 7]
    assert L(False, -5, b"d")._sortKey == 5
    AR._ARBackLogLine._FwDispInst = None
    assert lines[0]._message is None
    disp = d.Dispatcher()
    AR._ARBackLogLine._FwDispInst = disp
    assert L(False, None, b"d")._message is None and disp.rebuilds == 0
    m1 = lines[0]._message
    assert lines[0]._message is m1 and disp.rebuilds == 1
    disp.answer = None
    assert lines[1]._message is None and lines[1]._message is None and disp.rebuilds == 3
    cb = object()
    ln = L(True, 9, b"d", callback_=cb)
    assert ln._callback is cb and ln._ToString() is None and ln.ToString() == ""
    ln.CleanUp()
    assert ln._msgUID is None and ln._callback is None
    empty = L(True, 9, None, callback_=cb)
    empty.CleanUp()
    assert empty._callback is cb


class Pld(IXPayload):
    def __init__(self, marsh):
        self.marsh, self.detached = marsh, 0

    isMarshalingRequired = property(lambda s: s.marsh)

    def DetachContainer(self):
        self.detached += 1


@pytest.mark.parametrize("payload,detached", [(Pld(True), 1), (Pld(False), 0), (None, 0)])
def test_backlog_line_cleanup_detaches_payload(dispatcher_attrs, payload, detached):
    disp = d.Dispatcher()
    msg = d.Message(payload=payload)
    disp.answer = msg
    AR._ARBackLogLine._FwDispInst = disp
    ln = AR._ARBackLogLine(False, 4, b"d")
    assert ln._message is msg
    ln.CleanUp()
    assert msg.cleaned == 1 and (payload.detached if payload else 0) == detached


def test_backlog_rebuild_race_keeps_first(dispatcher_attrs):
    disp = d.Dispatcher()
    AR._ARBackLogLine._FwDispInst = disp
    for _ in range(50):
        ln = AR._ARBackLogLine(False, 4, b"d")
        got, barrier = [], threading.Barrier(4)

        def read():
            barrier.wait(5)
            got.append(ln._message)

        ts = [threading.Thread(target=read) for _ in range(4)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(10)
        assert len({id(m) for m in got}) == 1


PUSH = [
    # state, api context, cease state, queue present, expected
    (S.eRunning, None, False, True, X.eContinueOrOK),
    (S.eInitialized, None, False, True, X.eAbortOrFailed),
    (S.eDone, None, False, True, X.eAbortOrFailed),
    (S.eRunning, None, True, True, X.eAbortOrFailed),
    (S.ePendingStopRequest, tt._ETaskApiContextID.eTeardown, False, True, X.eContinueOrOK),
    (S.ePendingStopRequest, tt._ETaskApiContextID.eRun, False, True, X.eAbortOrFailed),
    (S.eRunning, None, False, False, X.eAbortOrFailed),
]


@pytest.mark.parametrize("state,ctx,cease,withq,expected", PUSH)
def test_push_by_state(reports, state, ctx, cease, withq, expected):
    r, task = bound("R XM", state=state)
    if ctx is not None:
        task.taskApiContext = ctx
    if cease:
        task.ceaseTLBState = CS.eEnterCeasing
    if not withq:
        r._AbsRunnable__xq = None
    msg = d.Message()
    assert r._PushMessage(msg, b"dump", callback_="cb") is expected
    if expected is X.eContinueOrOK:
        line = r._xqueue.PopNowait()
        assert line._msgUID == msg.uniqueID and line._callback == "cb"
    assert reports == []


def test_push_arguments(reports):
    r, task = bound("R XM")
    msg = d.Message()
    args = dict(pldDump_="p", bCustomPL_=True, customDesCB_="des", callback_="cb")
    assert r._PushMessage(msg_=msg, msgDump_=b"d", **args) is X.eContinueOrOK
    line = r._xqueue.PopNowait()
    fields = [getattr(line, "_ARBackLogLine__" + n) for n in ("uid", "dm", "dp", "bC", "cdcb", "cb")]
    assert fields == [msg.uniqueID, b"d", "p", True, "des", "cb"]
    assert r._PushMessage(d.Message(), b"d", "p", True, "des", "cb") is X.eContinueOrOK
    for bad_args, bad_kw in [((msg,), {}), ((msg, b"d"), {"msg_": msg}), ((msg, b"d"), {"other_": 1}),
                             ((msg, b"d", 1, 2, 3, 4, 5), {})]:
        with pytest.raises(TypeError):
            r._PushMessage(*bad_args, **bad_kw)
    with pytest.raises(TypeError):
        rc._AbsRunnable._PushMessage(object(), msg, b"d")
    assert reports == []


TESTS = os.path.dirname(os.path.abspath(__file__))


def push_through(member, put):
    """Pushes a message to a runnable whose line class (or its base) has
    the member replaced (by put, as setattr; None: nothing replaced), and
    answers whether the replacement saw the push's seven arguments in order
    and whether the pushed line's fields are those of a line the class
    makes."""
    L = rc._AbsRunnable._ARBackLogLine
    r, task = bound("R XM")
    msg = d.Message()
    seen = []
    if member == "__init__":
        base = L.__init__

        def init(self, *a, **kw):
            seen.append(a)
            base(self, *a, **kw)
        put(L, "__init__", init)
    elif member is not None:
        def new(cls, *a, **kw):
            if cls is L:
                seen.append(a)
            return object.__new__(cls)
        put(L if member == "__new__" else _AbsSlotsObject, "__new__", new)
    assert r._PushMessage(msg, b"d", "p", True, "des", "cb") is X.eContinueOrOK
    line = r._xqueue.PopNowait()
    args = (False, msg.uniqueID, b"d", "p", True, "des", "cb")
    through = seen == ([] if member is None else [args])
    names = ("bX", "m", "uid", "dm", "dp", "bC", "cdcb", "cb")
    fields = [[getattr(ln, "_ARBackLogLine__" + n) for n in names] for ln in (line, L(*args))]
    return [through, fields[0] == fields[1] == [False, None, msg.uniqueID, b"d", "p", True, "des", "cb"]]


# (the replaced member, None: none): a line class whose constructor was
# replaced makes the pushed line through that constructor; made natively or
# through the class, the line's fields are those of a line the class makes.
@pytest.mark.parametrize("member", [None, "__init__", "__new__"])
def test_push_line_through_replaced_constructor(reports, monkeypatch, member):
    assert push_through(member, monkeypatch.setattr) == [True, True]
    assert reports == []


# The same with the __new__ of the line's (native) base replaced, in a
# fresh interpreter: taking the replacement back leaves the base's
# constructor a Python-level one.
def test_push_line_through_a_replaced_base_constructor():
    out = out_scenario(f"import json, sys\nsys.path.insert(0, {TESTS!r})\nOUT = {{}}\n", """
        import test_runnablecore as t
        OUT["answers"] = t.push_through("base __new__", setattr)
    """)
    assert out["answers"] == [True, True]


def test_push_full_queue_warns_only_while_running(reports):
    r, task = bound("R XM", capacity=1)
    assert r._PushMessage(d.Message(), b"d") is X.eContinueOrOK
    msg = d.Message()
    assert r._PushMessage(msg, b"d") is X.eStopOrNOK
    (fn, args), = reports
    assert fn == "_LogWarning" and str(task.taskEmblem.dtaskUID) in args[0] and str(msg.uniqueID) in args[0]
    task.state, task.taskApiContext = S.ePendingStopRequest, tt._ETaskApiContextID.eTeardown
    assert r._PushMessage(d.Message(), b"d") is X.eStopOrNOK and len(reports) == 1
    assert rc._AbsRunnable.OnTimeoutExpired(r, object(), 1, k=2) is X.eStopOrNOK


def test_push_from_several_threads():
    r, task = bound("R XM")
    n, ok = 4, []

    def produce(k):
        for i in range(500):
            if r._PushMessage(d.Message(uid=k * 1000 + i + 1), b"d") is X.eContinueOrOK:
                ok.append(k * 1000 + i + 1)

    ts = [threading.Thread(target=produce, args=(k,)) for k in range(n)]
    for t in ts:
        t.start()
    got = []
    while any(t.is_alive() for t in ts) or r._xqueue.qsize:
        line = r._xqueue.PopNowait()
        if line is not None:
            got.append(line._msgUID)
    for t in ts:
        t.join(10)
    assert sorted(got) == sorted(ok) and len(ok) == n * 500


# ------------------------------------------------------------------ control operations

@pytest.fixture
def tmgr():
    saved = ta._TaskManager._theTMgrImpl
    mgr = d.TaskManager()
    ta._TaskManager._theTMgrImpl = mgr
    yield mgr
    ta._TaskManager._theTMgrImpl = saved


def test_control_operations(reports, tmgr):
    r = rbl_class("R")()
    assert r._Start() is None and reports == ["VUE_00007"]
    prf = d.Profile()
    r._RblSetTaskProfile(prf)
    assert r._isStartable and r.Start(1, k=2) is True
    assert tmgr.calls[-1] == ("CreateTask", {"fwtPrf_": prf, "bStart_": True})
    task = d.Task(prf)
    r._RblSetTask(task)
    tmgr.answer = None
    assert r._Start() is False and tmgr.calls[-1][0] == "StartTask"
    r.Stop(), r.Cancel()
    uid = task.taskEmblem.dtaskUID
    assert tmgr.calls[-2:] == [("StopTask", uid, {"bCancel_": False, "bRemoveTask_": True}),
                               ("StopTask", uid, {"bCancel_": True, "bRemoveTask_": True})]
    r.Join()
    assert tmgr.calls[-1] == ("JoinTask", uid, {"timeout_": None})
    r.Join(0.5)
    assert tmgr.calls[-1][2]["timeout_"] is not None
    n = len(tmgr.calls)
    r.Join("bad")  # a refused time-out is never passed on as "no limit"
    assert len(tmgr.calls) == n
    task.isEnclosingStartupThread = True
    r.Join()
    assert reports[-1] == "VUE_00008" and len(tmgr.calls) == n
    task.state = S.eRunning
    assert not r._isStartable and r._Start() is None
    assert r.SelfCheck() is True
    task._selfCheckResult = d.SelfCheck(nok=True)
    assert r.SelfCheck() is False
    assert r._ToString() == "Emblem(tsk)"[0:0] + r._ToString() and "Emblem(tsk)" in r._ToString()
    r.CleanUp()
    assert r._SelfCheck() is False and r._ToString() == "Rbl"


def test_control_without_task_manager(reports):
    saved = ta._TaskManager._theTMgrImpl
    ta._TaskManager._theTMgrImpl = None
    try:
        r = rbl_class("R")()
        r._RblSetTaskProfile(d.Profile())
        assert r._Start() is False
        r._RblSetTask(d.Task(r._AbsRunnable__tp))
        assert r._Stop() is None and r._Join(1) is None and reports == []
    finally:
        ta._TaskManager._theTMgrImpl = saved


# ------------------------------------------------------------------ reporting

def test_set_task_status(reports, dispatcher_attrs):
    r = rbl_class("R")()
    assert r._SetTaskStatus(S.eProcessingStopped) is None and reports == []
    r._SetTaskStatus(3)
    assert reports == [("_LogBadUseEC", reports[0][1])]
    reports.clear()

    class DispRbl(AR):
        def __init__(self):
            AR.__init__(self, rblType_=TYPE.eFwDsprRbl)
            self.calls = []

        _RunExecutable = lambda self: True  # noqa: E731
        isRunning = property(lambda s: True)

        def _DeregisterAgentDispatchFilter(self, flt, agent, callback_=None):
            self.calls.append((flt, agent, callback_))
            return True

    disp = DispRbl()
    r, task = bound("R XM")
    r._SetTaskStatus(S.eDone)
    assert reports == ["VFE_00110"] and task.calls == []
    created = []
    import _rfw.fwssys.fwmsg.disp.dispsieve as ds

    class Flt(ds._DispatchFilter):
        def __init__(self):
            _AbsSlotsObject.__init__(self)
            self.cleaned = 0

        isInternalMessageFilter = property(lambda s: False)

        def CleanUp(self):
            self.cleaned += 1

    def factory(receiverID_=None):
        f = Flt()
        created.append((receiverID_, f))
        return f

    saved = ds._DispatchFilter.__dict__.get("_CreateDefaultDispatchFilter")
    ds._DispatchFilter._CreateDefaultDispatchFilter = staticmethod(factory)
    try:
        r._SetTaskStatus(S.eProcessingStopped)
        r._SetTaskStatus(S.eProcessingAborted)
    finally:
        if saved is None:
            del ds._DispatchFilter._CreateDefaultDispatchFilter
        else:
            ds._DispatchFilter._CreateDefaultDispatchFilter = saved
    assert [c[1] for c in task.calls] == [S.eProcessingStopped, S.eProcessingAborted]
    assert len(disp.calls) == 1 and disp.calls[0][1] is r and created[0][0] == task.taskEmblem.dtaskUID
    assert created[0][1].cleaned == 1


def test_reporting_forwards():
    conn = Conn()
    r, task = bound(rblType_=TYPE.eXTaskRbl, utaskConn_=conn)
    r._IncEuRNumber()
    assert task.xrNumber == 1 and conn.calls == ["inc"] and r.xrNumber == 1
    r._RblSetTaskAContext(tt._ETaskApiContextID.eRun)
    assert r._GetTaskApiContext() is tt._ETaskApiContextID.eRun
    r._CreateCeaseTLB(bEnding_=True)
    assert task.calls[-1] == ("cease", r._GetDataMutex(), True)


def test_bound_to_an_abstract_framework_task():
    """The runnable reads a real framework-task subclass through its properties."""
    import _rfw.fwssys.fwcore.ipc.tsk.acoretask as act
    from _rfw.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError
    from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT

    prf = d.Profile(name="t1")

    class CoreTask(act._AbsCoreTask):
        __slots__ = ("md",)

        def __init__(self):
            self.md = None
            act._AbsCoreTask.__init__(self)
            self.md = _Mutex()
            self._tstMtx = _Mutex()
            emb = _TaskEmblem(taskName_="t1", taskID_=1001, threadUID_=7, taskType_=TT.eCoreTask,
                              trMask_=TR.eCoreTask)
            self._tskBadge = emb
            self._tskError = _CoreTaskError(self.md, emb)
            self._tskState = _TaskStatus(self, self._tstMtx)

        _isInvalid = property(lambda s: s.md is None)
        _tdMtx = property(lambda s: s.md)
        _daprofile = property(lambda s: prf)

    task = CoreTask()
    r = rbl_class("R")()
    r._RblSetTaskProfile(prf)
    r._RblSetTask(task)
    assert r._dTask is task and r._taskUID == 1001 and r._dtaskName == "t1"
    assert not r._isStarted and not r._isRunning and not r._isInLcCeaseMode and r._isOperating
    assert r._GetTaskXPhase() is task.taskXPhase and r.taskError is task.taskError
    assert r._isStartable and r._SelfCheck() in (True, False)
    r.CleanUp()
    assert r._dTask is None and task.taskEmblem is not None


# ------------------------------------------------------------------ execution state

class _RunningOverride(AR):
    """A runnable class that answers isRunning its own way."""
    asked = 0

    def _RunExecutable(self):
        return True

    @property
    def isRunning(self):
        type(self).asked += 1
        return False


@pytest.mark.parametrize("state,cease,invalid,override,expected", [
    (S.eRunning, CS.eNone, False, False, X.eContinueOrOK),
    (S.eRunning, CS.eEnterCeasing, False, False, X.eStopOrNOK),
    (S.eRunning, CS.eNone, True, False, X.eAbortOrFailed),
    (S.eFailed, CS.eNone, False, False, X.eAbortOrFailed),
    (S.ePendingCancelRequest, CS.eNone, False, False, X.eCancelOrNOK),
    (S.eDone, CS.eNone, False, False, X.eStopOrNOK),
    (S.eRunning, CS.eNone, False, True, X.eStopOrNOK),
])
def test_execution_state_command_of_a_runnable(reports, state, cease, invalid, override, expected):
    """The command of a runnable's execution state follows its task's state,
    its cease state and its validity; a class that answers isRunning its own
    way is asked through it."""
    r, task = bound(cls=_RunningOverride if override else None, state=state)
    task.ceaseTLBState = cease
    if invalid:
        r._RblSetTask(None)
        r.CleanUp()
    _RunningOverride.asked = 0
    assert X.MapExecState2ExecCmdID(r) is expected
    assert _RunningOverride.asked == (1 if override else 0)


# A sender reads its receiver's type, task and external queue without the
# runnable's lock, and the receiver so reads its connection (_utConn, on the
# way to the user's task object). Writers here replace them with objects
# nobody else keeps,
# so a read that took one after its last release would touch freed memory (a
# crash or a wrong answer): readers ask the operating check and the fields
# themselves, in a fresh interpreter so that a crash fails the test.
FIELD_RACE = r"""
import os, sys, threading
sys.path.insert(0, TESTS)
import rbldoubles as d
from test_runnablecore import bound
r, task = bound("R XM")
prf, rbl_type = r._AbsRunnable__tp, r._AbsRunnable__t
stop, errors, answers = threading.Event(), [], set()
class Conn:
    pass
r._AbsRunnable__utc = Conn()

def reader():
    try:
        while not stop.is_set():
            answers.add(r._isOperating)
            assert type(r._AbsRunnable__ft) is d.Task and type(r._AbsRunnable__xq) is d.Queue
            assert r._AbsRunnable__t in (rbl_type, None)
            assert type(r._utConn) is Conn and type(r._AbsRunnable__utc) is Conn
    except BaseException as e:
        errors.append(e)

readers = [threading.Thread(target=reader) for _ in range(4)]
for t in readers:
    t.start()
try:
    for i in range(20000):
        r._AbsRunnable__ft = d.Task(prf, d.S.eRunning)
        r._AbsRunnable__xq = d.Queue()
        r._AbsRunnable__t = None if i % 3 == 0 else rbl_type
        r._AbsRunnable__utc = Conn()
finally:
    stop.set()
    for t in readers:
        t.join(10)
assert not any(t.is_alive() for t in readers)
assert not errors, errors[:3]
assert answers == {True, False}, answers
# deleting a field: a read then fails as for any empty slot, and so does a second delete
del r._AbsRunnable__xq
for act in (lambda: r._AbsRunnable__xq, lambda: r._isOperating, lambda: delattr(r, "_AbsRunnable__xq")):
    try:
        act()
    except AttributeError:
        continue
    raise AssertionError("an empty field read or deleted")
print(sys._is_gil_enabled())
"""


def test_sender_reads_race_replacements_that_free_the_old_values(py_run):
    import os
    tests = os.path.dirname(os.path.abspath(__file__))
    r = py_run(f"TESTS = {tests!r}\n" + FIELD_RACE, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
    assert r.stdout.split()[-1:] == ["False"]
