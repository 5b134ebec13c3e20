"""Framework thread and the lifecycle: operation-mode reactions and the cease
barrier, mode-change monitoring, proxy hand-on, processing feasibility,
error-handler callbacks, error notifications, self-check, component ids and
message sending."""
import threading
import time

import pytest

from _rfw.fwssys.fwcore.base.waitlimit import _Timeout

from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk import corethread as ctm
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_EProcessingFeasibilityID as PF,
                                                  _ETaskSelfCheckResultID as SCR)
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState as LCS
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID as CID, _ELcOperationModeID as OM, _ILifeProxy
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as MCH, _EMessageType as MTY

S = _TaskStatus._EState


class Proxy(_ILifeProxy):
    """Answers operable; failures and shut-down mode as the test sets them."""

    def __init__(self, **kw):
        super().__init__(99)
        self.anyFailure = kw.get("anyFailure", False)
        self.compFailure = kw.get("compFailure", False)
        self.view = kw.get("view")
        self.shutdown = kw.get("shutdown", False)
        self.coreOperable = kw.get("coreOperable", True)

    def _PxyIsLcOperable(self):
        return True

    def _PxyIsLcCoreOperable(self):
        return self.coreOperable

    def _PxyIsLifeProxyModeShutdown(self):
        return self.shutdown

    def _PxyHasLcAnyFailureState(self):
        return self.anyFailure

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return self.compFailure

    def _PxyGetLcCompFrcView(self, lcCID_, atask_=None):
        return self.view


class Cease:
    def __init__(self, ending):
        self.ceaseState = LCS.eEndingCease if ending else LCS.eRFTPrepareCeasing
        self.updates = []

    def UpdateCeaseState(self, bEnding_):
        self.updates.append(bEnding_)


class Dyn:
    """A real (not placeholder) dynamic barrier that records cease creation."""
    _isDummyTLB = False
    _isCsdsRunning = False

    def __init__(self):
        self.made = []

    def _UpdateDynTLB(self, **kw):
        pass

    def _CreateCeaseTLB(self, md_, bEnding_):
        self.made.append((md_, bEnding_))
        return Cease(bEnding_)


class View:
    def __init__(self):
        self.cleaned = 0

    def CleanUp(self):
        self.cleaned += 1


class Entry:
    """An error entry as the feasibility check and the failure report read it."""

    def __init__(self, mine=True, noImpact=False, copy="copy"):
        self.mine, self.hasNoErrorImpact, self.impacts = mine, noImpact, []
        self.errorImpact = None if noImpact else EI.eByUserError
        self.isPendingResolution, self.copy, self.mtx = True, copy, _Mutex()

    def IsMyTaskError(self, tid):
        return self.mine

    def _UpdateErrorImpact(self, imp):
        self.impacts.append(imp)

    def _LockInstance(self):
        self.mtx.Take()
        return self.mtx

    def Clone(self):
        return self.copy

    def isFree(self):
        res = []
        t = threading.Thread(target=lambda: res.append(self.mtx.TakeNowait() and (self.mtx.Give() or True)))
        t.start()
        t.join(10)
        return res == [True]


@pytest.fixture
def codes(monkeypatch):
    seen = []
    monkeypatch.setattr(ctm.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(_EFwErrorCode(errCode_).name))
    # A join's own reports: the code of one that ended without its time-out
    # (an error line with its text), "timed out" for one whose time-out ran
    # out (an info line, no error).
    monkeypatch.setattr(ctm.logport, "_LogErrorEC", lambda errCode_, msg_=None: seen.append(_EFwErrorCode(errCode_).name))
    monkeypatch.setattr(ctm.logport, "_LogInfo",
                        lambda msg_: seen.append("timed out") if "time-out of the join" in str(msg_) else None)
    return seen


@pytest.fixture
def task():
    """A framework thread of the plain kind that encloses the calling thread."""
    t = _CoreThread._CreateThread(enclHThrd_=threading.current_thread(), bASEnclHThrd_=False)
    assert t is not None and t.taskEmblem.isCoreThread and not t.isCCoreThread
    yield t
    t.CleanUp()


def running(t, proxy=None):
    t._PcSetLifeProxy(proxy or Proxy())
    assert t.StartTask() is True and t.isRunning
    return t


@pytest.mark.parametrize("mode, aborting, cmd", [
    (OM.eLcNormal, False, X.eContinueOrOK), (OM.eIdle, False, X.eContinueOrOK), (7, False, X.eContinueOrOK),
    (OM.eLcCeaseMode, False, X.eStopOrNOK), (OM.eLcCeaseMode, True, X.eAbortOrFailed),
    (OM.eLcShutdown, False, X.eStopOrNOK), (OM.eLcPreShutdown, False, X.eStopOrNOK),
])
@pytest.mark.parametrize("capable", [False, True])
def test_mode_change_reactions(task, mode, aborting, cmd, capable):
    running(task)
    dyn = Dyn()
    if capable:
        task._lcDynTLB = dyn
    if aborting:
        task._CheckSetTaskStatus(S.eProcessingAborted)
    assert task._HMPKME(mode) == cmd
    reacting = mode in (OM.eLcCeaseMode, OM.eLcShutdown, OM.eLcPreShutdown)
    if capable and reacting:
        ending = mode is OM.eLcShutdown or cmd is X.eAbortOrFailed
        assert dyn.made == [(task._tdMtx, ending)] and task.isInLcCeaseMode and task._isInLcCeaseMode
        # a second change moves the barrier on instead of making another
        task._HMPKME(OM.eLcShutdown)
        assert len(dyn.made) == 1 and task.lcCeaseTLB.updates == [True]
    else:
        assert dyn.made == [] and not task.isInLcCeaseMode and task.lcCeaseTLB is None


@pytest.mark.parametrize("proxy, cmd", [
    (Proxy(), X.eStopOrNOK),
    (Proxy(anyFailure=True, compFailure=False), X.eStopOrNOK),
    (Proxy(anyFailure=True, compFailure=True), X.eAbortOrFailed),
    (Proxy(anyFailure=True, view=View()), X.eAbortOrFailed),
    (Proxy(coreOperable=False), X.eAbortOrFailed),
])
def test_pre_shutdown_failure_check(task, proxy, cmd):
    running(task, proxy)
    assert task._HMPKME(OM.eLcPreShutdown) == cmd
    if proxy.view is not None:
        assert proxy.view.cleaned == 1


def test_invalid_thread_aborts_on_cease():
    t = _CoreThread._CreateThread(enclHThrd_=threading.current_thread(), bASEnclHThrd_=False)
    t.CleanUp()
    assert t._HMPKME(OM.eLcCeaseMode) == X.eAbortOrFailed and t._HMPKME(OM.eLcNormal) == X.eContinueOrOK
    assert t._CreateCeaseTLB() is None and t._CoreThread__GetProcessingFeasibility() is PF.eUnfeasible
    assert t._PcSelfCheck() is SCR.eScrStop and not t._isInLcCeaseMode and not t._PcIsMonitoringLcModeChange()


class StateStandIn:
    """A cease state that is no member of the state enumeration: its own
    _isNone answers (or raises)."""

    def __init__(self, none):
        self.none = none

    @property
    def _isNone(self):
        if isinstance(self.none, Exception):
            raise self.none
        return self.none


# Every answer of the cease mode agrees: the thread's native getter and its
# class's own member, for a member of the state enumeration and for any other
# state; an invalid thread is in no cease mode whatever its state says.
@pytest.mark.parametrize("state, ceasing", [
    (LCS.eNone, False), (LCS.eEndingCease, True), (LCS.eRFTPrepareCeasing, True),
    (StateStandIn(True), False), (StateStandIn(False), True), (StateStandIn(0), True),
    (StateStandIn(LookupError("no state")), LookupError),
], ids=["none", "ending", "preparing", "other-none", "other-ceasing", "other-falsy", "other-raising"])
def test_cease_mode_answers_agree(task, monkeypatch, state, ceasing):
    monkeypatch.setattr(_CoreThread, "ceaseTLBState", property(lambda self: state))
    answers = {"getter": lambda: task._isInLcCeaseMode, "member": lambda: task._CoreThread__isInLcCeaseMode}
    for name, answer in answers.items():
        if ceasing is LookupError:
            with pytest.raises(LookupError, match="no state"):
                answer()
        else:
            assert answer() is ceasing, name
    task.CleanUp()
    assert task._isInvalid
    assert {name: answer() for name, answer in answers.items()} == {"getter": False, "member": False}


def test_monitoring_of_mode_changes_by_state(task):
    assert not task._PcIsMonitoringLcModeChange()
    running(task)
    assert task._PcIsMonitoringLcModeChange()
    task.StopTask()
    assert task.isStopping and task._PcIsMonitoringLcModeChange()
    task._CheckSetTaskStatus(S.eDone)
    assert not task._PcIsMonitoringLcModeChange()


def test_proxy_is_handed_on_to_the_connection(task):
    class Conn:
        got = []

        def _PcSetLifeProxy(self, p):
            self.got.append(p)

    c = Conn()
    task._utConn = c
    task._PropagateLifeProxy()
    assert c.got == []  # no proxy held yet
    p = Proxy()
    task._PcSetLifeProxy(p)
    assert c.got == [task]  # the thread itself, a client holding the proxy
    task._PropagateLifeProxy(p)
    assert c.got == [task, p]
    task._utConn = None


def test_processing_feasibility(task):
    f = task._CoreThread__GetProcessingFeasibility
    assert f() is PF.eLcCoreInoperable  # no proxy: the core does not count as operable
    p = Proxy()
    running(task, p)
    assert f() is PF.eFeasible
    e = Entry(noImpact=True)
    assert f(e) is PF.eUnfeasible and e.impacts == []  # an entry without impact keeps it (no VFE_00428)
    p.shutdown = True
    mine, other = Entry(), Entry(mine=False)
    assert f(mine) is PF.eLifeProxyUnavailable and f(other) is PF.eLifeProxyUnavailable
    assert mine.impacts == [EI.eNIByOwnerCondition] and other.impacts == []
    p.shutdown = False
    task._lcDynTLB = Dyn()
    task._CreateCeaseTLB()
    assert f() is PF.eInCeaseMode
    task._lcCeaseTLB = None
    task._CheckSetTaskStatus(S.eProcessingAborted)
    assert f() is PF.eAborting


@pytest.mark.parametrize("cb, aborting, feasible, cmd", [
    (CB.eProcessCoreMainLcFailure, False, True, X.eContinueOrOK),
    (CB.eProcessObservedForeignFatalErrors, True, True, X.eAbortOrFailed),
    (CB.eAbortTaskDueToLcFailure, False, "unfeasible", X.eContinueOrOK),
    (CB.eAbortTaskDueToLcFailure, False, "shutdown", X.eAbortOrFailed),
    (CB.eAbortTaskDueToUnexpectedCall, False, True, X.eAbortOrFailed),
])
def test_error_handler_callback(task, codes, cb, aborting, feasible, cmd):
    p = Proxy()
    running(task, p)
    p.shutdown = feasible == "shutdown"
    if aborting:
        task._CheckSetTaskStatus(S.eProcessingAborted)
    entry = Entry(noImpact=feasible == "unfeasible")
    assert task._ProcErrorHandlerCallback(cb, curFE_=entry) == cmd
    assert entry.isFree()


class NotifyingProxy(Proxy):
    def __init__(self, raises=False):
        super().__init__()
        self.raises, self.notified = raises, []

    def _PxyNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
        if self.raises:
            raise RuntimeError("lifecycle gone")
        self.notified.append((failedCompID_, frcError_, atask_))


def test_lifecycle_failure_report(task, codes):
    p = NotifyingProxy()
    running(task, p)
    task.xCard.isLcFailureReportPermissionEnabled = True
    e = Entry()
    assert task._ProcErrorHandlerCallback(CB.eAbortTaskDueToLcFailure, curFE_=e) == X.eAbortOrFailed
    assert p.notified == [(task._GetLcCompID(), "copy", task)] and e.impacts == [EI.eNIByFrcLinkage]
    assert e.isFree() and codes == []
    nocopy = Entry(copy=None)
    assert task._ProcErrorHandlerCallback(CB.eAbortTaskDueToLcFailure, curFE_=nocopy) == X.eAbortOrFailed
    assert codes == ["VFE_00219"] and nocopy.isFree() and len(p.notified) == 1
    task.xCard.isLcFailureReportPermissionEnabled = False
    assert task._ProcErrorHandlerCallback(CB.eAbortTaskDueToLcFailure, curFE_=Entry()) == X.eAbortOrFailed
    assert codes == ["VFE_00219", "VUE_00024"]


def test_entry_mutex_free_when_the_failure_notification_raises(task):
    running(task, NotifyingProxy(raises=True))
    task.xCard.isLcFailureReportPermissionEnabled = True
    e = Entry()
    with pytest.raises(RuntimeError):
        task._ProcErrorHandlerCallback(CB.eAbortTaskDueToLcFailure, curFE_=e)
    assert e.isFree()


def test_error_notifications_refused_in_cease_mode_and_while_aborting(task):
    running(task)
    task._lcDynTLB = Dyn()
    task._CreateCeaseTLB()
    assert task._OnTENotification("entry") is False
    task._lcCeaseTLB = None
    task._CheckSetTaskStatus(S.eProcessingAborted)
    assert task._OnTENotification("entry") is False


def test_self_check(task):
    assert task._PcSelfCheck() is SCR.eScrNA  # not started: the stored result
    running(task)
    assert task._PcSelfCheck() is SCR.eScrOK and task.SelfCheckTask() is SCR.eScrOK
    task._lcDynTLB = Dyn()
    task._CreateCeaseTLB()
    assert task._PcSelfCheck() is SCR.eScrStop


def test_component_ids():
    me = threading.current_thread()
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(lambda: None))
    a = _CoreThread._CreateThread(enclHThrd_=me, bAEnclHThrd_=True)
    try:
        assert t._GetLcCompID() is CID.eFwThrd and t.GetLcCompID() is CID.eFwThrd
        assert a._GetLcCompID() is CID.eUThrd
        assert t._PcClientName() == t.dtaskName
    finally:
        t.CleanUp()
        a.CleanUp()
    assert t._GetLcCompID() is CID.eMiscComp


class Hdr:
    def __init__(self, intra=True, ch="inter", internal=False):
        self.typeID = type("T", (), {"isTIntraProcess": intra})()
        self.channelID = type("C", (), {"isChInterTask": ch == "inter", "isChIntraTask": ch == "intra"})()
        self.isInternalMsg = internal


class Msg:
    def __init__(self, valid=True, **kw):
        self.isValid, self.header = valid, Hdr(**kw)


class Disp:
    def __init__(self):
        self.sent = []

    def _DispatchMessage(self, msg_):
        self.sent.append(msg_)
        return True


@pytest.fixture
def disp(monkeypatch):
    d = Disp()
    monkeypatch.setattr(_CoreThread, "_CoreThread__FwDispRbl", d)
    return d


def test_message_sending(task, codes, disp, monkeypatch):
    assert task._SendMessage(Msg()) is False and codes == []  # not started
    running(task)
    for msg, code in [(None, None), (Msg(valid=False), None), (Msg(intra=False), "VFE_00949"),
                      (Msg(ch="none"), "VFE_00949"), (Msg(internal=True), "VFE_00950")]:
        assert task._SendMessage(msg) is False
        assert codes == ([code] if code else []), msg
        codes.clear()
    ok = Msg(ch="intra")
    assert task._SendMessage(ok) is True and disp.sent == [ok]
    task.StopTask()
    assert task._SendMessage(Msg()) is False  # stopping outside the tear-down
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskApiContextID as CTX
    task._SetTaskApiContext(CTX.eTeardown)
    late = Msg()
    assert task._SendMessage(late) is True and disp.sent == [ok, late]
    task._CheckSetTaskStatus(S.eProcessingAborted)
    # An aborting sender is refused before its message is looked at: no report.
    assert task.isAborting and task._SendMessage(Msg()) is False and task._SendMessage(Msg(ch="none")) is False
    assert disp.sent == [ok, late] and codes == []
    monkeypatch.setattr(ctm._ssshare, "_IsSenderExternalQueueSupportMandatory", lambda: True)
    assert task._SendMessage(Msg()) is False and codes == ["VFE_00948"]


# The sender's state predicates that decide whether a send is admitted.
ADMISSION_PREDICATES = ("isStarted", "isAborting", "isRunning", "isStopping")


class SenderStateDouble:
    """A sender state that is no member of the state enumeration: the task's
    own predicates answer for it (patched below to read it)."""

    def __init__(self, **held):
        self.__dict__.update(dict.fromkeys(ADMISSION_PREDICATES, False), **held)


STATE_ROWS = [pytest.param(st, id=st.name) for st in S] + [
    pytest.param(SenderStateDouble(isStarted=True, isRunning=True), id="double-running"),
    pytest.param(SenderStateDouble(isStarted=True, isStopping=True), id="double-stopping"),
    pytest.param(SenderStateDouble(isStarted=True, isRunning=True, isAborting=True), id="double-aborting"),
]


@pytest.mark.parametrize("teardown", [False, True], ids=["run", "teardown"])
@pytest.mark.parametrize("state", STATE_ROWS)
def test_send_admission_follows_the_sender_state_predicates(task, codes, disp, monkeypatch, state, teardown):
    # admitted when started, not aborting, and running (or stopping during
    # the tear-down), whatever the state
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskApiContextID as CTX
    running(task)
    if teardown:
        task._SetTaskApiContext(CTX.eTeardown)
    monkeypatch.setattr(_CoreThread, "dtaskStatusID", property(lambda self: state))
    if isinstance(state, SenderStateDouble):
        for name in ADMISSION_PREDICATES:
            monkeypatch.setattr(_CoreThread, name, property(lambda self, name=name: getattr(self.dtaskStatusID, name)))
    held = {name: getattr(state, name) for name in ADMISSION_PREDICATES}
    admitted = held["isStarted"] and not held["isAborting"] and (held["isRunning"] or (held["isStopping"] and teardown))
    msg = Msg(ch="intra")
    assert task._SendMessage(msg) is admitted, held
    assert disp.sent == ([msg] if admitted else []) and codes == []


# (member of the header class replaced, its replacement, internal header, sent, report)
API_SEND_ROWS = [
    (None, None, False, True, None),  # the header class's own members
    (None, None, True, False, "VFE_00950"),  # an internal header, as made
    ("isInternalMsg", property(lambda s: True), False, False, "VFE_00950"),
    ("isInternalMsg", property(lambda s: False), False, True, None),
    ("typeID", property(lambda s: MTY.eTOutgoing), False, False, "VFE_00949"),
    ("channelID", property(lambda s: MCH.eChInterProcess), False, False, "VFE_00949"),
]


@pytest.mark.parametrize("member, value, internal, sent, code", API_SEND_ROWS)
def test_api_message_sending_follows_the_header_class(task, codes, disp, monkeypatch, member, value, internal, sent,
                                                      code):
    from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as XH
    from _rfw.fwssys.fwmsg.apiimpl.xmsgobjimpl import _XMsgObjImpl as XM
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
    from xmsg_support import Emb, Mgr
    running(task)
    # The header is made against a task table of its sender and receiver only.
    me = Emb(1002, iq=True, xq=True)
    with monkeypatch.context() as mp:
        mp.setattr(_TaskManager, "_theTMgrImpl", Mgr(me, {1002: me, 1003: Emb(1003, xq=True)}))
        msg = XM(1, XH(5, 7, 1002, 1002, bInternal_=True) if internal else XH(5, 7, 1003, 1002))
    assert msg.isValid and msg.header.isInternalMsg is internal
    if member is not None:
        monkeypatch.setattr(XH, member, value)
    assert task._SendMessage(msg) is sent
    assert codes == ([code] if code else [])
    assert disp.sent == ([msg] if sent else [])


def test_senders_share_one_dispatcher_look_up(task, disp):
    running(task)
    results = []
    ts = [threading.Thread(target=lambda: results.append(task._SendMessage(Msg()))) for _ in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(10)
    assert results == [True] * 8 and len(disp.sent) == 8


@pytest.mark.parametrize("kw, code", [
    (dict(apiGuide_=None, fid_=1, xcpHdlr_=print), "VFE_00236"),
    (dict(apiGuide_=None, fid_="run", xcpHdlr_=None), "VFE_00236"),
    (dict(apiGuide_=None, fid_=None, xcpHdlr_=print), "VFE_00236"),
    (dict(apiGuide_="guide", fid_="tag", xcpHdlr_=None), "VFE_00237"),
    (dict(apiGuide_="guide", fid_="tag", xcpHdlr_=print), "VFE_00238"),
])
def test_api_executor_refusals(codes, kw, code):
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EUTaskApiFuncTag as TAG
    if kw["fid_"] == "tag":
        kw["fid_"] = TAG.eXFTRunXTask
    x = ctm._XTaskApiExecutor(**kw)
    assert codes == [code] and x._ToString() is None


def test_exempt_threads_get_the_shared_placeholder_record():
    me = threading.current_thread()
    a = _CoreThread._CreateThread(enclHThrd_=me, bAEnclHThrd_=True)
    c = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(lambda: None))
    try:
        from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _LcDynamicTLB
        placeholder = _LcDynamicTLB._GetDummyTLB()  # None while no lifecycle monitor is registered
        assert a.CreateLcTLB() is placeholder and c.CreateLcTLB() is placeholder
        assert a._CreateCeaseTLB() is None and not a.isInLcCeaseMode  # no cease barrier for them
    finally:
        a.CleanUp()
        c.CleanUp()


def running_own(t):
    """Starts an own-thread task and takes its start semaphore in bounded steps."""
    from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
    t._PcSetLifeProxy(Proxy())
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is True
    deadline = time.monotonic() + 10
    while not sem.TakeWait(_Timeout(20_000_000)):
        assert (t.dHThrd.is_alive() or t.isTerminated) and time.monotonic() < deadline


def interrupt_in_join(mainID, fired, answered, bound=10):
    """Interrupts the main thread once it waits in a thread join (the task's
    join waits on its host thread in steps), not at a fixed time: on a loaded
    machine the main thread may not have reached the join yet, and an
    interrupt outside the join would end the whole test session. The
    interpreter may drop an interrupt that a finaliser run by a garbage
    collection on the main thread happens to take (it is reported there as
    unraisable, or not at all): while the join still waits a second later
    without having answered, the interrupt is sent again (at most four times)."""
    import _thread
    import sys
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline and len(fired) < 4 and not answered.is_set():
        f = sys._current_frames().get(mainID)
        if f is not None and f.f_code is threading.Thread.join.__code__:
            _thread.interrupt_main()
            fired.append(time.monotonic())
            answered.wait(1.0)
        else:
            time.sleep(0.002)


def test_keyboard_interrupt_ends_a_join_on_the_main_thread_and_reaches_the_caller(monkeypatch, codes):
    # booked once, reported as no failed join, and raised again to the caller
    import signal
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("needs the main thread")
    booked = []
    monkeypatch.setattr(ctm._ssshare, "_BookKBI", lambda msg: booked.append(msg))
    go, answered, fired = threading.Event(), threading.Event(), []
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(lambda: go.wait(10)))
    running_own(t)
    # interrupt_main does nothing while SIGINT is ignored (as in a job that a
    # non-interactive shell started in the background): the interpreter's own
    # handler while the join waits
    prev = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Thread(target=interrupt_in_join, args=(threading.get_ident(), fired, answered))
    interrupter.start()
    try:
        t0 = time.monotonic()
        raised = False
        try:
            t.JoinTask()
        except KeyboardInterrupt:
            raised = True
        answered.set()
        # an interrupt sent again just before the join ended surfaces here
        late = 0
        while True:
            try:
                interrupter.join(10)
                time.sleep(0.05)
                break
            except KeyboardInterrupt:
                late += 1
        assert fired and raised, (fired, raised)
        assert time.monotonic() - t0 < 8
        assert len(booked) == 1 and t.dtaskName in booked[0] and codes == []
        assert late <= len(fired) - 1
    finally:
        answered.set()
        interrupter.join(10)
        signal.signal(signal.SIGINT, prev)
        go.set()
        assert t.JoinTask(timeout_=_Timeout(10_000_000_000)) is True
        t.CleanUp()
