"""The abstract framework task on a small Python subclass: initial values,
the neutral answers of an invalid task, the state queries, the execution
record and its barrier updates, the barrier creation rules, the self-check,
the templates, the proxy propagation, the clean-up and concurrent readers."""
import collections
import ctypes
import queue
import sys
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.tsk.acoretask as act
import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as lmt
import _rfw.fwssys.fwcore.lc.lifedefines as ld
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_EFwApiBookmarkID as BM, _ETaskApiContextID as CTX,
                                                  _ETaskRightFlag as TR, _ETaskSelfCheckResultID as SCR,
                                                  _ETaskType as TT, _ETaskXPhaseID as XPH)
from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

A = act._AbsCoreTask
S = _TaskStatus._EState
WAIT = 10


class Task(A):
    """The least a derived task kind provides; records what the base calls."""
    __slots__ = ("md", "calls", "pscr", "thr")

    def __init__(self, setup=True, ttype=TT.eCoreTask, thrd=None):
        self.md = None
        self.calls = []
        self.pscr = SCR.eScrOK
        self.thr = thrd
        A.__init__(self)
        if setup:
            self.md = _Mutex()
            self._tstMtx = _Mutex()
            tst = _TaskStatus(self, self._tstMtx)
            emb = _TaskEmblem(taskName_="t1", taskID_=1001, threadUID_=7, taskType_=ttype, trMask_=TR.eCoreTask)
            self._dHThrd = thrd
            self._tskBadge = emb
            self._tskError = _CoreTaskError(self.md, emb)
            self._tskState = tst

    @property
    def _isInvalid(self):
        return self.md is None

    @property
    def _tdMtx(self):
        return self.md

    @property
    def _daprofile(self):
        return "profile"

    @property
    def _xcard(self):
        return "card"

    @property
    def _dxUnit(self):
        return "unit"

    @property
    def _isAutoStartEnclHThrdEnabled(self):
        return True

    def _GetLcCompID(self):
        return ld._ELcCompID.eMiscComp

    def _PropagateLifeProxy(self, lifeProxy_=None):
        self.calls.append(("propagate", lifeProxy_))

    def _StartTask(self, **kw):
        self.calls.append(("start", kw))
        return "started"

    def _StopTask(self, **kw):
        self.calls.append(("stop", kw))
        return "stopped"

    def _JoinTask(self, **kw):
        self.calls.append(("join", kw))
        return "joined"

    def _PcSelfCheck(self):
        self.calls.append(("selfcheck",))
        return self.pscr

    def drop(self):
        """Cleans up as a derived kind does: its own data mutex last."""
        A._CleanUp(self)
        self.md = None


class Barrier:
    """A recording dynamic barrier (or the placeholder record)."""

    def __init__(self, dummy=False):
        self._isDummyTLB = dummy
        self.updates = []
        self.cease = []

    def _UpdateDynTLB(self, **kw):
        self.updates.append(kw)

    def _CreateCeaseTLB(self, md_, bEnding_):
        self.cease.append((md_, bEnding_))
        return ("cease", bEnding_)


class Proxy(ld._ILifeProxy):
    __slots__ = ()

    def __init__(self):
        super().__init__(99)


def running(task):
    task._CheckSetTaskStatus(S.ePendingRun)
    task._CheckSetTaskStatus(S.eRunning)
    assert task.isRunning
    return task


def test_initial_values_and_construction():
    t = Task(setup=False)
    assert (t._xrNum, t._fwapiBM, t._tskXPhase, t._tskApiCtx, t._selfCheckResult) == (
        -1, BM.eNA, XPH.eNA, CTX.eDontCare, SCR.eScrNA)
    for name in ("_tstMtx", "_tskState", "_tskBadge", "_tskError", "_dHThrd", "_utConn", "_lcDynTLB",
                 "_lcCeaseTLB"):
        assert getattr(t, name) is None, name
    assert str(t) == "Task" and t._ToString() == "Task"
    with pytest.raises(TypeError):
        A.__init__(t, 1)
    with pytest.raises(TypeError):
        A.__str__(t, 1)
    assert A.__bases__ == (act._PcFaultHandler, act._ICoreTask)


# A property or operation, and its neutral answer for an invalid task.
NEUTRAL = [
    ("isStarted", False), ("isPendingRun", False), ("isRunning", False), ("isDone", False),
    ("isCanceled", False), ("isFailed", False), ("isTerminating", False), ("isTerminated", False),
    ("isStopping", False), ("isCanceling", False), ("isPendingStopRequest", False),
    ("isPendingCancelRequest", False), ("isValid", False), ("isCoreMain", False), ("isCurrentTask", False),
    ("isErrorFree", False), ("isEnclosingPyThread", False), ("isEnclosingStartupThread", False),
    ("isAutoStartEnclHThrdEnabled", False), ("isAutoEnclosed", False), ("isInLcCeaseMode", False),
    ("isCCoreThread", False), ("isErrorHandlingAvailable", False), ("dtaskUID", None), ("daprofile", None),
    ("threadUID", None), ("threadNID", None), ("isAborting", False), ("dtaskName", None),
    ("dtaskStatusID", None), ("sendOperator", None), ("_isCoreThread", False), ("isAlive", False),
    ("taskXPhase", XPH.eNA), ("taskApiContext", CTX.eDontCare),
    ("_GetTaskXPhase()", XPH.eNA), ("_GetTaskApiContext()", CTX.eDontCare), ("_IncEuRNumber()", -1),
    ("_SelfCheckTask()", SCR.eScrStop), ("_SetGetTaskStatus(S.eRunning)", S.eInitialized),
    ("StartTask()", False), ("StopTask()", False), ("JoinTask()", False), ("SelfCheckTask()", False),
    ("_SetTaskXPhase(XPH.eRblRun)", None), ("_SetTaskApiContext(CTX.eRun)", None),
    ("_SetFwApiBookmark(BM.eNA)", None),
]


@pytest.mark.parametrize("when", ["never set up", "after clean-up"])
def test_invalid_task_answers_neutral_values(when):
    t = Task(setup=when == "after clean-up")
    if when == "after clean-up":
        t.drop()
    before = (t._xrNum, t._tskXPhase, t._tskApiCtx, t._fwapiBM)
    for expr, neutral in NEUTRAL:
        got = eval("t." + expr, {"t": t, "S": S, "XPH": XPH, "CTX": CTX, "BM": BM})
        assert got == neutral and type(got) is type(neutral), expr
    assert (t._xrNum, t._tskXPhase, t._tskApiCtx, t._fwapiBM) == before
    assert t.calls == []
    assert t.ceaseTLBState is lmt._ELcCeaseTLBState.eNone


def test_state_queries_follow_the_state_holder():
    t = Task()
    assert t.isValid and not t.isStarted and t.dtaskStatusID is S.eInitialized
    assert (t.dtaskUID, t.dtaskName, t.sendOperator, t.taskEmblem.dtaskUID) == (1001, "t1", t, 1001)
    assert (t.daprofile, t.xCard, t.dxUnit, t.xrNumber, t.isAutoStartEnclHThrdEnabled) == (
        "profile", "card", "unit", -1, True)
    assert t.isErrorHandlingAvailable and t.isErrorFree and not t.isAlive and not t.isCurrentTask
    running(t)
    assert t.isStarted and t.dtaskStatusID is S.eRunning and not t.isStopping
    assert t._CheckSetTaskStatus(S.ePendingStopRequest) is S.ePendingStopRequest
    assert t.isStopping and t.isTerminating and t.isPendingStopRequest and not t.isTerminated
    t._CheckSetTaskStatus(S.eDone)
    assert t.isDone and t.isTerminated
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_AbsTask_TID_001)
    assert str(t) == text.format("Task", t.taskEmblem.ToString(), False, t._tskState.ToString())


def test_callable_target_thread_is_no_error_handler():
    t = Task(ttype=TT.eCCoreThread)
    assert t.isCCoreThread and not t.isErrorHandlingAvailable


def test_current_task_and_liveness_by_thread_object():
    t = Task(thrd=threading.current_thread())
    assert t.isCurrentTask and t.isAlive and t._isAlive
    seen = []
    th = threading.Thread(target=lambda: seen.append(t.isCurrentTask))
    th.start()
    th.join(WAIT)
    assert seen == [False]


def test_api_context_recall():
    t = Task()
    t._SetTaskApiContext(CTX.eSetup)
    t._SetTaskApiContext(CTX.eDontCare)
    assert t._GetTaskApiContext() is CTX.eSetup and t.taskApiContext is CTX.eSetup
    t._SetTaskApiContext(CTX.eRun)
    assert t._tskApiCtx is CTX.eRun
    t._SetTaskApiContext(CTX.eDontCare)
    assert t._tskApiCtx is CTX.eRun
    t._tskApiCtx = None
    assert t._tskApiCtx is None


def read_while_held(mutex, read, before_give=lambda: None):
    """What read() answers in a thread started while another thread holds
    mutex: it must wait (nothing within 0.2 s) and answer once the holder ran
    before_give() and gave the mutex back."""
    got, holding, release = [], threading.Event(), threading.Event()

    def holder():
        assert mutex.Take() is True
        holding.set()
        release.wait(WAIT)
        before_give()
        mutex.Give()

    h = threading.Thread(target=holder)
    h.start()
    assert holding.wait(WAIT)
    r = threading.Thread(target=lambda: got.append(read()))
    r.start()
    r.join(0.2)
    assert got == []  # waits for the mutex
    release.set()
    r.join(WAIT)
    h.join(WAIT)
    assert not r.is_alive() and not h.is_alive()
    return got


def test_record_reads_take_the_data_mutex():
    t = Task()
    t._SetTaskXPhase(XPH.eRblRun)
    got = read_while_held(t.md, t._GetTaskXPhase)
    assert got == [XPH.eRblRun]


def test_phase_sets_report_once_each_while_the_barrier_changes():
    # Two threads set phases while a third swaps the dynamic barrier: every
    # set reports its own phase to exactly one barrier, the one the task held
    # when the phase was stored, and the task ends on a phase that was set.
    phases = [m for m in XPH if m is not XPH.eNA][:4]
    assert len(phases) == 4
    t = Task()
    barriers = [Barrier(False) for _ in range(3)]
    t._lcDynTLB = barriers[0]
    n, stop, errors = 3000, threading.Event(), []

    def setter(own):
        try:
            for i in range(n):
                t._SetTaskXPhase(own[i % 2])
        except BaseException as e:  # noqa: BLE001 - reported by the assertion below
            errors.append(e)

    def swapper():
        i = 0
        while not stop.is_set():
            i += 1
            t._lcDynTLB = barriers[i % 3]

    workers = [threading.Thread(target=setter, args=(phases[:2],)),
               threading.Thread(target=setter, args=(phases[2:],))]
    sw = threading.Thread(target=swapper)
    sw.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join(WAIT)
    stop.set()
    sw.join(WAIT)
    assert not errors and not sw.is_alive() and not any(w.is_alive() for w in workers)
    reports = [u["xphaseID_"] for b in barriers for u in b.updates]
    assert len(reports) == 2 * n
    assert collections.Counter(reports) == {p: n // 2 for p in phases}
    assert t._GetTaskXPhase() in phases


class _Count(int):
    def __add__(self, other):
        return _Count(int(self) + int(other) + 100)


# The run number is an unbounded int: the count is the same on either side of
# the native 64-bit range, for an int subclass (whose own addition counts)
# and for a negative start.
@pytest.mark.parametrize("start, counted", [
    (2**63 - 3, [2**63 - 2, 2**63 - 1, 2**63, 2**63 + 1]),
    (-2**63 - 1, [-2**63, -2**63 + 1, -2**63 + 2, -2**63 + 3]),
    (-3, [-2, -1, 0, 1]),
    (_Count(1), [102, 203, 304, 405]),
    (True, [2, 3, 4, 5]),
])
def test_run_number_counts_across_the_native_range(start, counted):
    t = Task()
    b = Barrier(False)
    t._lcDynTLB = b
    t._xrNum = start
    got = [t._IncEuRNumber() for _ in counted]
    assert got == counted and t.xrNumber == counted[-1]
    assert all(type(n) is (int if not isinstance(start, _Count) else _Count) for n in got[1:])
    assert [u["euRNumber_"] for u in b.updates] == counted


@pytest.mark.parametrize("dummy", [False, True])
def test_run_number_and_barrier_updates(dummy):
    t = Task()
    b = Barrier(dummy)
    t._lcDynTLB = b
    assert [t._IncEuRNumber() for _ in range(3)] == [0, 1, 2]
    t._SetTaskXPhase(XPH.eRblRun)
    assert t._SetGetTaskStatus(S.ePendingRun) is S.ePendingRun
    t._AbsCoreTask__UpdateDynTLB()
    if dummy:
        assert b.updates == []
    else:
        kw = dict(euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None)
        assert b.updates == [dict(kw, euRNumber_=0), dict(kw, euRNumber_=1), dict(kw, euRNumber_=2),
                             dict(kw, xphaseID_=XPH.eRblRun), dict(kw, tskState_=S.ePendingRun), kw]
    t._xrNum = 10**30
    assert t._IncEuRNumber() == 10**30 + 1 and t.xrNumber == 10**30 + 1
    t._xrNum = None  # emptied by a clean-up racing the increment: neutral answer
    assert t._IncEuRNumber() == -1
    t._xrNum = 10**30 + 1
    t.drop()
    cleaned = dict(euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=True)
    assert b.updates == ([] if dummy else b.updates[:7] + [cleaned])


@pytest.fixture
def monitor(monkeypatch):
    """Replaces the barrier factories of the monitor record class."""
    made = []

    def create(task, emblem, card, bXTask):
        made.append((task, emblem, card, bXTask))
        return Barrier()

    dummy = Barrier(dummy=True)
    monkeypatch.setattr(lmt._LcDynamicTLB, "_CreateTLB", staticmethod(create), raising=False)
    monkeypatch.setattr(lmt._LcDynamicTLB, "_GetDummyTLB", staticmethod(lambda: dummy), raising=False)
    return made, dummy


def test_dynamic_barrier_created_once_for_a_running_task(monitor):
    made, _ = monitor
    t = Task()
    assert t.CreateLcTLB() is None and t.lcDynamicTLB is None and made == []
    running(t)
    t._IncEuRNumber()
    b = t.CreateLcTLB()
    assert isinstance(b, Barrier) and t.CreateLcTLB() is b and t.lcDynamicTLB is b
    assert made == [(t, t.taskEmblem, "card", False)]
    assert b.updates == [dict(euRNumber_=0, xphaseID_=XPH.eNA, tskState_=S.eRunning, bCleanedUp_=None)]
    # the cease barrier: created once, from the dynamic one
    md = t.md
    assert t.CreateLcCeaseTLB(md, True) == ("cease", True)
    assert t.CreateLcCeaseTLB(md, False) == ("cease", True) and b.cease == [(md, True)]


def test_exempt_tasks_get_the_placeholder_and_no_cease_barrier(monitor):
    made, dummy = monitor
    t = Task(ttype=TT.eCCoreThread)
    assert t.CreateLcCeaseTLB(t.md, False) is None  # no dynamic barrier yet
    assert t.CreateLcTLB() is dummy and made == []  # even before it runs
    assert t.CreateLcCeaseTLB(t.md, False) is None and dummy.cease == []
    assert t.ceaseTLBState is lmt._ELcCeaseTLBState.eNone and not t.isInLcCeaseMode


def test_cease_mode_follows_the_cease_barrier():
    class Cease:
        ceaseState = lmt._ELcCeaseTLBState.eNone

    t, c = Task(), Cease()
    t._lcCeaseTLB = c
    assert not t.isInLcCeaseMode
    c.ceaseState = [m for m in lmt._ELcCeaseTLBState if not m._isNone][0]
    assert t.isInLcCeaseMode and t.ceaseTLBState is c.ceaseState


def test_self_check():
    t = Task(thrd=threading.current_thread())
    assert t.SelfCheckTask() is SCR.eScrNA  # no proxy: the client's check is not applicable, not NOK
    assert t.calls == []  # not started: the derived check does not run
    running(t)
    assert t.SelfCheckTask() is SCR.eScrOK and t.calls == [("selfcheck",)]
    got = []
    th = threading.Thread(target=lambda: got.append(t._SelfCheckTask()))
    th.start()
    th.join(WAIT)
    assert got == [SCR.eScrOK] and len(t.calls) == 1  # another thread gets the stored result
    t.pscr = SCR.eScrStop
    assert t.SelfCheckTask() is SCR.eScrStop
    t.pscr = SCR.eScrOK
    assert t.SelfCheckTask() is SCR.eScrStop and len(t.calls) == 2  # final
    t.drop()
    assert t._selfCheckResult is SCR.eScrStop and t._SelfCheckTask() is SCR.eScrStop


def test_templates_forward_every_argument_by_keyword():
    t = Task()
    assert t.StartTask() == "started"
    assert t.StopTask(True, "sem") == "stopped"
    assert t.JoinTask(timeout_="to", curTask_="me") == "joined"
    assert t.calls == [
        ("start", dict(semStart_=None, tskOpPCheck_=None, curTask_=None)),
        ("stop", dict(bCancel_=True, semStop_="sem", tskOpPCheck_=None, curTask_=None)),
        ("join", dict(timeout_="to", tskOpPCheck_=None, curTask_="me")),
    ]
    assert t.GetLcCompID() is ld._ELcCompID.eMiscComp


def test_lifecycle_proxy_propagates_only_when_set():
    t = Task()
    t._PcSetLifeProxy(None)
    assert t.calls == [] and not t._PcIsLifeProxySet()
    p = Proxy()
    t._PcSetLifeProxy(p)
    assert t._PcGetLifeProxy() is p and t.calls == [("propagate", None)]
    assert t.SelfCheckTask() is SCR.eScrNA  # not started: the stored result after the client's OK
    t._PcSetLifeProxy(None, bForceUnset_=True)
    assert not t._PcIsLifeProxySet() and len(t.calls) == 1


def test_state_requests_and_hand_offs_go_through_the_client():
    t = Task()
    assert t._CheckSetTaskStatus(S.ePendingRun, bSetOnly_=True) is S.ePendingRun
    assert t._CheckNotifyLcFailure() is False  # no proxy
    from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
    assert t._HandleXcp(ValueError("x"), bCaughtByApiXtor_=False) == X.eAbortOrFailed


# (the contexts set first, the previous and the current one; the switches,
# made in turn 300 times)
CTX_SWITCHES = [
    ((CTX.eSetup, CTX.eRun), (CTX.eSetup, CTX.eRun, CTX.eDontCare)),  # another context each time
    ((CTX.eRun, CTX.eRun), (CTX.eRun,)),  # to the context that is current already
    ((CTX.eSetup, CTX.eDontCare), (CTX.eDontCare, CTX.eSetup, CTX.eSetup, CTX.eRun)),  # both kinds mixed
]


def switch_contexts(t, contexts):
    """Sets the contexts on t in turn; answers the switches after which its
    slots held other than the context before and the one set."""
    wrong, cur = [], t._AbsCoreTask__tcid
    for i, v in enumerate(contexts):
        t._SetTaskApiContext(v)
        if t._AbsCoreTask__ptcid is not cur or t._AbsCoreTask__tcid is not v:
            wrong.append((i, t._AbsCoreTask__ptcid, t._AbsCoreTask__tcid))
        cur = v
    return wrong


@pytest.mark.parametrize("start, switches", CTX_SWITCHES)
def test_api_context_switches_leave_the_members_counts_as_they_were(start, switches):
    # Each switch hands the current context on to the previous slot: a
    # reference kept or released per switch would move the counts by hundreds.
    t = Task()
    members = (CTX.eSetup, CTX.eRun, CTX.eDontCare)
    assert switch_contexts(t, start) == []
    before = [sys.getrefcount(m) for m in members]
    assert switch_contexts(t, (switches[i % len(switches)] for i in range(300))) == []
    assert switch_contexts(t, start) == []  # the slots hold what they held before
    assert t._AbsCoreTask__ptcid is start[0] and t._AbsCoreTask__tcid is start[1]
    assert t._tskApiCtx is (start[0] if start[1] is CTX.eDontCare else start[1])  # the read's recall
    assert [abs(sys.getrefcount(m) - b) <= 2 for m, b in zip(members, before)] == [True] * 3


def test_clean_up_twice():
    t = Task(thrd=threading.current_thread())
    tst, err, emb, mtx = t._tskState, t._tskError, t._tskBadge, t._tstMtx
    t._utConn = "conn"
    t._SetTaskApiContext(CTX.eRun)
    t.drop()
    for name in ("_xrNum", "_utConn", "_dHThrd", "_fwapiBM", "_lcDynTLB", "_tskApiCtx", "_tskXPhase",
                 "_lcCeaseTLB", "_tskState", "_tskError", "_tskBadge", "_tstMtx"):
        assert getattr(t, name) is None, name
    assert t._AbsCoreTask__ptcid is None
    assert emb.dtaskUID is None  # owned objects were cleaned up
    t.drop()
    assert str(t) == "Task" and not t.isAlive
    del tst, err, mtx


def test_concurrent_readers_while_the_task_runs_and_is_cleaned_up():
    t = running(Task())
    b = Barrier()
    t._lcDynTLB = b
    stop = threading.Event()
    errors = []

    def reader():
        try:
            while not stop.is_set():
                t.isRunning, t.dtaskUID, t.dtaskName, t.dtaskStatusID, t.taskXPhase
                t.taskApiContext, t.xrNumber, t.isInLcCeaseMode, t.ceaseTLBState, t.sendOperator
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(e)

    def runner():
        for i in range(2000):
            t._IncEuRNumber()
            t._SetTaskXPhase(XPH.eRblRun)
            t._SetTaskApiContext(CTX.eRun if i % 2 else CTX.eDontCare)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for r in readers:
        r.start()
    run = threading.Thread(target=runner)
    run.start()
    run.join(60)
    t.drop()
    stop.set()
    for r in readers:
        r.join(WAIT)
    assert not run.is_alive() and not any(r.is_alive() for r in readers)
    assert errors == []
    assert t.xrNumber is None and not t.isRunning


class CountingStatus(_TaskStatus):
    """A status holder of a subclass: its own _GetStateID, counted."""
    __slots__ = ()
    asked = []

    def _GetStateID(self):
        CountingStatus.asked.append(self)
        return super()._GetStateID()


@pytest.mark.parametrize("kind", ["subclass", "class patched mid-stream"])
def test_the_state_read_of_a_task_asks_a_replaced_holder_read(monkeypatch, kind):
    # The task's state questions read the holder's state natively while the
    # holder is exactly a _TaskStatus whose class keeps its _GetStateID; a
    # holder of a subclass, or a class whose _GetStateID was replaced after
    # reads already ran, is asked through its own.
    t = Task()
    seen = []
    if kind == "subclass":
        CountingStatus.asked.clear()
        t._tskState = CountingStatus(t, t._tstMtx)
        assert t.dtaskStatusID is S.eInitialized and t.isStarted is False
        seen = CountingStatus.asked
    else:
        assert t.dtaskStatusID is S.eInitialized  # read natively first
        orig = _TaskStatus._GetStateID
        monkeypatch.setattr(_TaskStatus, "_GetStateID", lambda self: (seen.append(self), orig(self))[1])
        assert t.dtaskStatusID is S.eInitialized and t.isStarted is False
    assert seen and all(h is t._tskState for h in seen)
    n = len(seen)
    monkeypatch.undo()
    if kind != "subclass":
        assert t.dtaskStatusID is S.eInitialized and len(seen) == n  # back to the native read


class EnclosedTask(Task):
    """A task of an enclosed host thread without an executable unit: the
    holder completes it to eDone once that thread has ended."""
    __slots__ = ()
    isEnclosingPyThread = True

    @property
    def _dxUnit(self):
        return None


def hosted(kind):
    go = threading.Event()
    host = threading.Thread(target=go.wait, args=(WAIT,))
    host.start()
    t = running(kind(thrd=host))
    for _ in range(3):  # the later reads take the liveness the first ones found
        assert t.isRunning and t.dtaskStatusID is S.eRunning
    return t, host, go


def ended_thread():
    th = threading.Thread(target=lambda: None)
    th.start()
    th.join(WAIT)
    assert not th.is_alive()
    return th


def _kept_status_id(t):
    """The task's state read through the module's table as a sender reads
    its receiver's (borrowed; None where the table leaves it to another
    read)."""
    got = _table_entry(15, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(t, 0)
    return ctypes.cast(got, ctypes.py_object).value if got else None


def _table_entry(i, restype, *argtypes):
    """Entry i of the module's native table (after the version's word)."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(act._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.acoretask._CAPI")
    assert ctypes.c_int.from_address(table).value == 9
    fn = ctypes.c_void_p.from_address(table + 8 * (1 + i)).value
    return ctypes.PYFUNCTYPE(restype, *argtypes)(fn)


# Asked on another thread than its host thread (as a sender asks its
# receiver's, message after message), a task's state follows at once each
# change that the read depends on: the state itself, the end of the host
# thread, a new holder and a new host thread.
@pytest.mark.parametrize("change, running_, state", [
    (lambda t, host, go: t._tskState._SetGetStateID(S.ePendingStopRequest), False, S.ePendingStopRequest),
    (lambda t, host, go: (go.set(), host.join(WAIT)), False, S.eDone),
    (lambda t, host, go: setattr(t, "_tskState", _TaskStatus(t, t._tstMtx)), False, S.eInitialized),
    (lambda t, host, go: setattr(t, "_dHThrd", ended_thread()), False, S.eDone),
    (lambda t, host, go: None, True, S.eRunning),
], ids=["state", "host thread ends", "new holder", "new host thread", "nothing"])
def test_the_state_read_from_another_thread_follows_each_change(change, running_, state):
    t, host, go = hosted(EnclosedTask)
    try:
        change(t, host, go)
        assert (t.isRunning, t.dtaskStatusID) == (running_, state)
        assert t.dtaskStatusID is t._tskState._GetStateID()
        assert _kept_status_id(t) is state  # as a sender reads it
    finally:
        go.set()
        host.join(WAIT)


def test_state_reads_from_other_threads_while_holder_and_host_thread_are_replaced():
    # Readers on other threads read the task's state while its holder is
    # replaced (the old one cleaned up) and its host thread swapped: each
    # answer is one that a holder of the task gives (a running one, or one
    # cleaned up just after the read took it), and none fails.
    go = threading.Event()
    hosts = [threading.Thread(target=go.wait, args=(60,)) for _ in range(2)]
    for h in hosts:
        h.start()
    t = running(Task(thrd=hosts[0]))
    stop = threading.Event()
    errors, seen = [], set()

    def reader():
        try:
            while not stop.is_set():
                seen.update((("running", t.isRunning), ("state", t.dtaskStatusID)))
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(e)

    readers = [threading.Thread(target=reader) for _ in range(4)]
    for r in readers:
        r.start()
    try:
        for i in range(3000):
            old = t._tskState
            t._tskState = _TaskStatus(t, t._tstMtx, S.eRunning)
            old.CleanUp()
            t._dHThrd = hosts[i % 2]
    finally:
        stop.set()
        for r in readers:
            r.join(WAIT)
        go.set()
        for h in hosts:
            h.join(WAIT)
    assert not any(r.is_alive() for r in readers)
    assert errors == []
    answers = {("running", True), ("running", False), ("state", S.eRunning), ("state", None)}
    assert {("running", True), ("state", S.eRunning)} <= seen <= answers, seen


# The derived class's _isInvalid is read through the C getter that a
# framework task class holds, remembered per class: a class holding another
# member under the name (here the Python property of the task above) is read
# through its own, also after the framework's senders were read natively.
SENDS_THEN_OWN_CLASS = r"""
import json, sys, threading, time
sys.path.insert(0, TESTS)
import zeqkitrte.api as zk
from test_receiver_shortcuts_e2e import RECEIVER, SENDER, START
N = 3
exec(SENDER + RECEIVER + START)
s.go.set()
OUT["delivered"] = r.done.wait(30)
from test_acoretask import Task, running, S
t = running(Task())
OUT["valid"] = [t.isRunning, t.isValid, t.dtaskStatusID is S.eRunning]
t.md = None  # the class's own _isInvalid answers True from now on
OUT["invalid"] = [t.isRunning, t.isValid, t.dtaskStatusID is None]
r.Stop(); s.Join(10); r.Join(10)
zk.StopZeqFW(); zk.JoinZeqFW()
"""


def test_own_is_invalid_of_a_class_is_read_after_framework_senders():
    import os
    from conftest import out_scenario
    tests = os.path.dirname(os.path.abspath(__file__))
    out = out_scenario(f"TESTS = {tests!r}\nOUT = {{}}\n", SENDS_THEN_OWN_CLASS, timeout=120)
    assert out == {"delivered": True, "valid": [True, True, True], "invalid": [False, False, True]}, out


# A read of a running task's state while another thread holds the task's
# state mutex waits for it, by every read the task answers natively (the
# reads made in place included): the holder moves the state on before it
# gives the mutex back, so a read that did not wait would answer the state
# before. The reads of the task's own host thread (its liveness known, so
# read in place) are made by that thread: the entries of the module's table
# for the own state, the own predicate (isRunning) and the kept own state.
def _own_kept_status_id(t):
    got = _table_entry(15, ctypes.c_void_p, ctypes.py_object, ctypes.c_int)(t, 1)
    return ctypes.cast(got, ctypes.py_object).value if got else None


HELD_STATE_READS = {
    "isRunning": (lambda t: t.isRunning, True, False, False),
    "dtaskStatusID": (lambda t: t.dtaskStatusID, S.eRunning, S.eDone, False),
    "own state": (lambda t: _table_entry(7, ctypes.py_object, ctypes.py_object)(t), S.eRunning, S.eDone, True),
    "own isRunning": (lambda t: _table_entry(13, ctypes.c_int, ctypes.py_object, ctypes.c_int)(t, 2), 1, 0, True),
    "own kept state": (_own_kept_status_id, S.eRunning, S.eDone, True),
}


def host_running_reads():
    """A host thread that makes the reads asked of it: (thread, a call
    that runs fn on it and answers its result, a call that ends it)."""
    asks = queue.Queue()

    def body():
        while (ask := asks.get(timeout=WAIT)) is not None:
            ask[1].put(ask[0]())

    th = threading.Thread(target=body)
    th.start()

    def on_host(fn):
        out = queue.Queue()
        asks.put((fn, out))
        return out.get(timeout=WAIT)

    return th, on_host, lambda: asks.put(None)


@pytest.mark.parametrize("read", sorted(HELD_STATE_READS))
def test_state_reads_wait_for_a_holder_of_the_state_mutex(read):
    fn, before, after, by_host = HELD_STATE_READS[read]
    host, on_host, end_host = host_running_reads()
    try:
        t = running(Task(thrd=host))
        do = (lambda: on_host(lambda: fn(t))) if by_host else (lambda: fn(t))
        assert do() == before  # read without waiting while no thread holds the mutex
        got = read_while_held(t._tstMtx, do, lambda: t._tskState._SetGetStateID(S.eDone))
        assert got == [after]
    finally:
        end_host()
        host.join(WAIT)
