"""Framework thread: creation and its refusals, the callable-target run and its
final states, start, stop, cancel, join, self-check, the sound forms of the
known hazards (raising target, failing thread start, locks and bookmarks on
exceptions, ended host threads, sub-millisecond time-outs) and concurrent
stop/join traffic. Every wait is bounded."""
import threading
import time

import pytest

from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.tsk import corethread as ctm
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_ETaskSelfCheckResultID as SCR,
                                                  _ETaskXPhaseID as XPH, _TaskTools)
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID, _ILifeProxy
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

S = _TaskStatus._EState
WAIT = 10


def sec(s):
    return _Timeout(int(s * 1_000_000_000))


class FakeProxy(_ILifeProxy):
    """A lifecycle proxy that answers operable and records what tasks report."""

    def __init__(self):
        super().__init__(99)
        self.operable = True
        self.shutdown = False
        self.states = []

    def _PxyIsLcOperable(self):
        return self.operable

    def _PxyIsLcCoreOperable(self):
        return self.operable

    def _PxyIsLifeProxyModeShutdown(self):
        return self.shutdown

    def _PxySetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_):
        self.states.append((lcCID_, bStartStopFlag_))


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
    from _rfw.fwssys.fwcore.ipc.tsk import ataskact
    monkeypatch.setattr(ataskact.vlogport, "_LogOEC",
                        lambda bFatal_, errCode_: seen.append(_EFwErrorCode(errCode_).name))
    return seen


@pytest.fixture
def proxy():
    return FakeProxy()


def make(fn, proxy, *args, **kwargs):
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(fn), args_=list(args), kwargs_=dict(kwargs))
    assert t is not None
    t._PcSetLifeProxy(proxy)
    return t


def start(t, bound=WAIT):
    """Starts an own-thread task and takes the start semaphore in bounded steps."""
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is True
    deadline = time.monotonic() + bound
    while not sem.TakeWait(sec(0.02)):
        assert t.dHThrd.is_alive() or t.isTerminated
        assert time.monotonic() < deadline
    return sem


def test_callable_target_main_path(proxy, codes):
    seen = {}

    def target(a, b=0):
        seen.update(a=a, b=b, me=threading.current_thread(), check=t.SelfCheckTask(), phase=t.taskXPhase,
                    running=t.isRunning)

    t = make(target, proxy, 1, b=2)
    assert t.taskEmblem.isCCoreThread and t.isCCoreThread and not t.isErrorHandlingAvailable
    assert t.dtaskName.endswith(str(t.dtaskUID)) and t.dHThrd.name == t.dtaskName
    assert not t.isStarted and t.xrNumber == -1 and not t.dHThrd.is_alive()
    assert t._GetLcCompID() in tuple(_ELcCompID)
    start(t)
    assert t.JoinTask() is True
    assert (seen["a"], seen["b"], seen["me"], seen["running"]) == (1, 2, t.dHThrd, True)
    assert seen["check"] is SCR.eScrOK and seen["phase"] is XPH.eRunningNonDrivingXTaskASyncThread
    assert t.isDone and codes == []
    assert t.lcDynamicTLB is None  # a callable-target thread gets no barrier from its body
    assert t.SelfCheckTask() is SCR.eScrOK  # another thread: the stored result
    t.CleanUp()
    assert t._isInvalid and t.JoinTask() is False and t.StartTask() is False and t.taskEmblem is None
    assert t._tdMtx is None and t._xcard is None and t._daprofile is None and not t._hpKA


@pytest.mark.parametrize("request_, final", [(None, "isDone"), ("stop", "isDone"), ("cancel", "isCanceled"),
                                              ("abort", "isFailed"), ("done", "isDone")])
def test_final_state_by_request(request_, final, proxy):
    go = threading.Event()
    t = make(lambda: go.wait(WAIT), proxy)
    start(t)
    if request_ in ("stop", "cancel"):
        assert t.StopTask(bCancel_=request_ == "cancel") is True
        assert t.StopTask(bCancel_=request_ != "cancel") is True  # a second request keeps the first
        assert t.isPendingCancelRequest == (request_ == "cancel")
    elif request_ == "abort":
        t._CheckSetTaskStatus(S.eProcessingAborted)
    elif request_ == "done":
        t._CheckSetTaskStatus(S.eDone)  # already terminated: the body leaves the state alone
    go.set()
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert getattr(t, final)


def test_lock_resources_released_under_the_task_id(proxy, monkeypatch):
    released = []

    class Guard:
        def ReleaseAcquiredLockResources(self, tid):
            released.append(tid)

    monkeypatch.setattr(ctm._LockResGuard, "_GetInstance", staticmethod(lambda: Guard()))
    t = make(lambda: None, proxy)
    start(t)
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    t.dHThrd.join(WAIT)  # the release follows the final state
    # (threads of earlier tests may still be releasing under their own ids)
    assert released.count(t.dtaskUID) == 1


def test_target_that_raises_ends_failed_and_joinable(proxy, codes, monkeypatch):
    reports = []
    monkeypatch.setattr(ctm.logport, "_LogSysExceptionEC", lambda *a: reports.append(a))
    t = make(lambda: 1 / 0, proxy)
    start(t)
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert t.isFailed and len(reports) == 1
    assert _EFwErrorCode(reports[0][0]).name == "FE_00021" and isinstance(reports[0][2], ZeroDivisionError)
    assert "ZeroDivisionError" in reports[0][3]


def test_target_ending_by_system_exit_counts_as_returned(proxy, codes):
    def target():
        raise SystemExit(3)

    t = make(target, proxy)
    start(t)
    assert t.JoinTask(timeout_=sec(WAIT)) is True and t.isDone


@pytest.mark.parametrize("answer", [False, "raise"])
def test_thread_start_that_fails(answer, proxy, codes, monkeypatch):
    def fake(*a, **k):
        if answer == "raise":
            raise RuntimeError("can't start new thread")
        return False

    monkeypatch.setattr(_TaskTools, "_StartHThread", staticmethod(fake))
    t = make(lambda: None, proxy)
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is False
    assert t.isFailed and codes == ["VFE_00220"]
    assert not sem.TakeNowait()  # not given: the caller saw False
    assert t.StopTask() is True and "VFE_00218" not in codes


def test_stop_refused_while_the_start_handshake_is_pending(proxy, codes, monkeypatch):
    monkeypatch.setattr(_TaskTools, "_StartHThread", staticmethod(lambda *a, **k: True))
    t = make(lambda: None, proxy)
    assert t.StartTask(semStart_=_BinarySemaphore()) is True
    assert t.isPendingRun
    assert t.StopTask() is False and codes == ["VFE_00218"]


def test_start_refusals_second_start_and_restart(proxy, codes):
    go = threading.Event()
    t = make(lambda: go.wait(WAIT), proxy)
    assert t.StartTask() is False and codes == ["VFE_00214"]
    proxy.operable = False
    assert t.StartTask(semStart_=_BinarySemaphore()) is False and len(codes) == 1
    proxy.operable = True
    start(t)
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is False  # running: not applicable, reported by the pre-check
    assert codes == ["VFE_00214", "VUE_00012"] and not sem.TakeNowait()
    go.set()
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert t.StartTask(semStart_=sem) is False  # terminated: the same
    assert codes == ["VFE_00214", "VUE_00012", "VUE_00012"] and not sem.TakeNowait()


def test_no_lifecycle_proxy_no_start(codes):
    t = _CoreThread._CreateThread(thrdTgtCIF_=_CoreCallable(lambda: None))
    assert t.StartTask(semStart_=_BinarySemaphore()) is False and not t.isStarted
    t.CleanUp()


def test_stop_and_cancel_by_state(proxy, codes):
    t = make(lambda: None, proxy)
    assert t.StopTask() is True and t.dtaskStatusID is S.eInitialized  # never started: ignorable
    start(t)
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert t.StopTask(bCancel_=True) is True and t.isDone  # terminated: ignorable


def test_a_raising_pre_check_leaves_the_api_mutex_free(proxy):
    go = threading.Event()
    t = make(lambda: go.wait(WAIT), proxy)
    start(t)

    class Bad:
        def Update(self, **kw):
            raise RuntimeError("bad pre-check")

    with pytest.raises(RuntimeError):
        t.StopTask(tskOpPCheck_=Bad())
    res = []
    other = threading.Thread(target=lambda: res.append(t.StopTask()))
    other.start()
    other.join(WAIT)
    assert res == [True] and t.isPendingStopRequest
    go.set()
    assert t.JoinTask(timeout_=sec(WAIT)) is True


def test_join_time_outs(proxy, codes):
    go = threading.Event()
    t = make(lambda: go.wait(WAIT), proxy)
    start(t)
    t0 = time.monotonic()
    assert t.JoinTask(timeout_=sec(0.03)) is False
    assert time.monotonic() - t0 < 5 and codes[-1] == "timed out"
    t0 = time.monotonic()
    assert t.JoinTask(timeout_=_Timeout(500_000)) is False  # 0.5 ms is bounded
    assert time.monotonic() - t0 < 5
    go.set()
    assert t.JoinTask() is True and codes == ["timed out", "timed out"]


def test_join_of_an_enclosed_host_that_ended(proxy, codes):
    go = threading.Event()
    host = threading.Thread(target=lambda: go.wait(WAIT))
    host.start()
    try:
        t = _CoreThread._CreateThread(enclHThrd_=host)
        assert t is not None and t.isEnclosingPyThread and t.xCard.runPhaseFreqMS == 0
        t._PcSetLifeProxy(proxy)
        assert t.StartTask() is True and t.isRunning  # synchronous: marked running, nothing else runs
        assert t.taskXPhase is XPH.eRunningNonDrivingXTaskSyncThread
        assert t.JoinTask(timeout_=sec(0.05)) is False and codes[-1] == "timed out"
    finally:
        go.set()
        host.join(WAIT)
    # The host has ended: the join ends at once, with the final state the
    # state holder derives from the ended host, or reported when there is none.
    t0 = time.monotonic()
    done = t.JoinTask()
    assert time.monotonic() - t0 < 5
    assert done == t.isTerminated and (done or codes[-1] == "VUE_00023")


def test_join_ends_on_coordinated_shutdown(proxy, codes):
    class Dyn:
        _isDummyTLB = False
        _isCsdsRunning = False

        def _UpdateDynTLB(self, **kw):
            pass

    go = threading.Event()
    t = make(lambda: go.wait(WAIT), proxy)
    start(t)
    d = Dyn()
    t._lcDynTLB = d
    d._isCsdsRunning = True
    assert t.JoinTask() is False and codes == []  # at entry: no report, no pre-check
    d._isCsdsRunning = False
    threading.Timer(0.2, lambda: setattr(d, "_isCsdsRunning", True)).start()
    assert t.JoinTask() is False and codes == []  # during the wait
    go.set()
    t._lcDynTLB = None
    assert t.JoinTask(timeout_=sec(WAIT)) is True


# Construction refusals: arguments, code, whether a given profile survives.
def test_construction_refusals(codes):
    me = threading.current_thread()
    other = threading.Thread(target=lambda: None)
    other.start()
    other.join(WAIT)
    assert _CoreThread._CreateThread(fwthrdPrf_="no profile") is None and codes[-1] == "VFE_00229"
    assert _CoreThread._CreateThread() is None and codes[-1] == "VFE_00230"
    assert _CoreThread._CreateThread(enclHThrd_=other) is None and codes[-1] == "VFE_00231"
    t = _CoreThread(thrdTgtCIF_=_CoreCallable(lambda: None), txCard_="no card")
    assert t.taskEmblem is None and t._isInvalid and codes[-1] == "VFE_00210"
    live = threading.Thread(target=lambda: time.sleep(0.5))
    live.start()
    prf = _CoreThreadProfile(enclHThrd_=live)
    assert _CoreThread._CreateThread(fwthrdPrf_=prf, bASEnclHThrd_=True) is None and codes[-1] == "VFE_00212"
    assert prf.isValid  # a profile passed in is not released
    live.join(WAIT)
    t = _CoreThread._CreateThread(enclHThrd_=me, bASEnclHThrd_=False)
    assert t is not None and not t.isStarted
    t.CleanUp()


def test_auto_started_enclosing_thread_and_auto_enclosed_thread(codes):
    me = threading.current_thread()
    t = _CoreThread._CreateThread(enclHThrd_=me, bASEnclHThrd_=True)
    assert t is not None and t.isRunning and t.isCurrentTask and codes == []
    t.CleanUp()
    a = _CoreThread._CreateThread(enclHThrd_=me, bAEnclHThrd_=True)
    assert a.isRunning and a.isAutoEnclosed and a.taskXPhase is XPH.eDummyRunningAutoEnclThread
    assert a.xCard is None
    a.CleanUp()


def test_timing_card_is_copied():
    card = _TaskXSheet(runPhaseFreqMS_=40)
    t = _CoreThread(thrdTgtCIF_=_CoreCallable(lambda: None), txCard_=card)
    assert t.taskEmblem is not None and t.xCard is not card and t.xCard.runPhaseFreqMS == 40
    t.CleanUp()
    assert card.isValid


def test_concurrent_start_stop_join(proxy):
    tasks = []
    for _ in range(8):
        ev = threading.Event()
        tasks.append((make(lambda ev=ev: ev.wait(WAIT), proxy), ev))
    for t, _ in tasks:
        start(t)
    results = []

    def joiner(t):
        results.append(t.JoinTask(timeout_=sec(20)))

    js = [threading.Thread(target=joiner, args=(t,)) for t, _ in tasks for _ in range(3)]
    for j in js:
        j.start()
    stops = []
    ss = [threading.Thread(target=lambda t=t, i=i: stops.append(t.StopTask(bCancel_=bool(i % 2))))
          for i, (t, _) in enumerate(tasks) for _ in range(2)]
    for s in ss:
        s.start()
    for s in ss:
        s.join(WAIT)
    for _, ev in tasks:
        ev.set()
    for j in js:
        j.join(30)
    assert not any(j.is_alive() for j in js + ss)
    assert all(results) and len(results) == 24 and stops == [True] * 16
    for i, (t, _) in enumerate(tasks):
        assert t.isCanceled if i % 2 else t.isDone


def test_stop_racing_the_end_of_the_run(proxy):
    for _ in range(20):
        t = make(lambda: None, proxy)
        start(t)
        assert t.StopTask(bCancel_=True) is True
        assert t.JoinTask(timeout_=sec(WAIT)) is True and t.isTerminated
        t.CleanUp()
