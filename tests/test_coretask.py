"""Framework task: creation with a runnable and a task profile and its
refusals, the run on a thread of its own and on an enclosed host thread,
start, stop, cancel and join, the hooks that delegate to the runnable, the
answers of a cleaned-up task, the sound forms of the known hazards (an
exception escaping the run, a failing thread start, a raising pre-check,
sub-millisecond time-outs) and concurrent stop/join traffic. Every wait is
bounded."""
import sys
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.tsk import coretask as ctk
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_ETaskSelfCheckResultID as SCR, _ETaskXPhaseID as XPH,
                                                  _TaskTools)
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID

import rbldoubles as d
from test_corethread import sec, start  # a bounded start of an own-thread task

S = _TaskStatus._EState
WAIT = 10


def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


class Rbl(rc._AbsRunnable):
    """A runnable whose run executable answers True `cycles` times (for ever
    when None), then False; `gate` holds each cycle until set."""

    def __init__(self, cycles=3, answer_end=False, gate=None, **kw):
        rc._AbsRunnable.__init__(self, **kw)
        self.cycles, self.answer_end, self.gate = cycles, answer_end, gate
        self.count, self.threads = 0, set()
        if self._xcard is not None:
            self._xcard.runPhaseFreqMS = 1

    def _RunExecutable(self):
        self.threads.add(threading.current_thread())
        self.count += 1
        if self.gate is not None:
            self.gate.wait(WAIT)
        if self.cycles is not None and self.count >= self.cycles:
            return self.answer_end
        return True


class Res:
    """A timer resource that counts its clean-ups."""

    def __init__(self):
        self.cleaned = 0

    def CleanUp(self):
        self.cleaned += 1


@pytest.fixture
def codes(monkeypatch):
    seen = []
    monkeypatch.setattr(ctk.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(_EFwErrorCode(errCode_).name))
    # A join's own reports: the code of one that ended without its time-out
    # (an error line with its text), "timed out" for one whose time-out ran
    # out (an info line, no error).
    monkeypatch.setattr(ctk.logport, "_LogErrorEC", lambda errCode_, msg_=None: seen.append(_EFwErrorCode(errCode_).name))
    monkeypatch.setattr(ctk.logport, "_LogInfo",
                        lambda msg_: seen.append("timed out") if "time-out of the join" in str(msg_) else None)
    return seen


def make(rbl=None, proxy=True, **prf):
    rbl = rbl if rbl is not None else Rbl()
    t = _CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=rbl, **prf))
    assert t is not None
    if proxy:
        t._PcSetLifeProxy(d.LifeProxy())
    return t


def on_thread(fn, bound=WAIT):
    """Runs fn on a new thread; answers its result (re-raises its error)."""
    out = {}

    def body():
        try:
            out["r"] = fn()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            out["e"] = e

    th = threading.Thread(target=body)
    th.start()
    th.join(bound)
    assert not th.is_alive(), "worker did not end"
    if "e" in out:
        raise out["e"]
    return out.get("r")


# ------------------------------------------------------------------ own thread


def test_own_thread_main_path(codes):
    r = Rbl(cycles=3)
    t = make(r)
    assert t.taskEmblem.dtaskUID == t.dtaskUID and t.dtaskName == text("eMisc_TNPrefix_DTask") + str(t.dtaskUID)
    assert t.dHThrd.name == t.dtaskName and not t.dHThrd.is_alive() and not t.isStarted
    assert t.taskEmblem.isCoreTask and not t.taskEmblem.isCoreMain and not t.isEnclosingPyThread
    assert r._dTask is t and t._dxUnit is r and t.sendOperator is r and t._daprofile is r._AbsRunnable__dtaskProfile
    assert t._xcard is r._xcard and t._hpKA is False and t._tdMtx is not None and not t._isInvalid
    assert t._isAutoStartEnclHThrdEnabled is False and t.xrNumber == -1
    assert t._GetLcCompID() is _ELcCompID.eMiscComp
    prefix = text("eMisc_LogPrefix_Task") + text("eMisc_Shared_FmtStr_010").format(t.dtaskName)
    assert t._CoreTask__logPrefix == prefix
    assert t._logPrefixCtr == prefix + text("eMisc_LogPrefix_ExecCounter").format(-1)
    start(t)
    assert t.JoinTask() is True
    assert t.isDone and r.threads == {t.dHThrd} and r.count == 3
    assert t.xrNumber == 2 and t._xrNumber == 2  # one increment per cycle from -1
    assert t.taskXPhase is not XPH.eNA
    assert codes == []
    t.CleanUp()
    assert r._dTask is None and t._isInvalid


@pytest.mark.parametrize("cancel, final", [(False, "isDone"), (True, "isCanceled")])
def test_stop_and_cancel_end_the_run(cancel, final, codes):
    r = Rbl(cycles=None)
    t = make(r)
    start(t)
    assert t.isRunning
    assert t.StopTask(bCancel_=cancel) is True
    assert t.StopTask(bCancel_=not cancel) is True  # a second request keeps the first
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert getattr(t, final) and codes == []
    # The join answers True once the run's final state is set (at once when
    # its pre-check already finds it set); the host thread's last steps, the
    # lock-resource release and the thread's own end, follow that state.
    t.dHThrd.join(WAIT)
    assert not t.dHThrd.is_alive()
    t.CleanUp()


def test_aborted_run_fails(codes):
    r = Rbl(cycles=1, answer_end=None)  # None from the run executable: abort
    t = make(r)
    start(t)
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert t.isFailed
    t.CleanUp()


def test_join_time_outs_and_refusals(codes):
    gate = threading.Event()
    r = Rbl(cycles=None, gate=gate)
    t = make(r)
    assert t.JoinTask() is True and codes == []  # never started: ignorable, no wait
    start(t)
    t0 = time.monotonic()
    assert t.JoinTask(timeout_=sec(0.03)) is False
    assert t.JoinTask(timeout_=_Timeout(500_000)) is False  # a 0.5 ms time-out is bounded
    assert time.monotonic() - t0 < WAIT / 2
    assert codes == ["timed out", "timed out"]
    assert t.StopTask() is True
    gate.set()
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    t.CleanUp()


def test_start_refusals(codes):
    t = make()
    assert t.StartTask() is False and codes == ["VFE_00197"]  # own thread without a binary semaphore
    del codes[:]
    t2 = make(proxy=False)
    assert t2.StartTask(semStart_=_BinarySemaphore()) is False and codes == []  # lifecycle not operable
    for x in (t, t2):
        x.CleanUp()


def test_start_semaphore_of_an_enclosing_task_is_refused(codes):
    def body():
        t = make(enclHThrd_=threading.current_thread())
        try:
            return t.StartTask(semStart_=_BinarySemaphore())
        finally:
            t.CleanUp()

    assert on_thread(body) is False and codes == ["VFE_00196"]


def test_stop_while_start_handshake_pending(codes):
    t = make()
    t._CoreTask__s = _BinarySemaphore()
    assert t.StopTask() is False and codes == ["VFE_00209"]
    t._CoreTask__s = None
    t.CleanUp()


# ------------------------------------------------------------------ enclosed host thread


def test_auto_start_on_constructing_thread_runs_to_done(codes):
    r = Rbl(cycles=2)
    r._PcSetLifeProxy(d.LifeProxy())  # the run starts inside the constructor

    def body():
        t = _CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=r, enclHThrd_=threading.current_thread(),
                                                           bASEnclHThrd_=True))
        return t, t.isDone, t.isEnclosingPyThread, t._isAutoStartEnclHThrdEnabled

    t, done, encl, auto = on_thread(body)
    assert done and encl and auto and r.count == 2 and r.threads == {t.dHThrd}
    assert codes == []
    assert t.JoinTask() is True
    t.CleanUp()


def test_start_of_enclosing_task_from_another_thread(codes):
    r = Rbl(cycles=1)
    ready, release = threading.Event(), threading.Event()
    box = {}

    def host():
        box["t"] = make(r, enclHThrd_=threading.current_thread())
        ready.set()
        release.wait(WAIT)

    th = threading.Thread(target=host)
    th.start()
    try:
        assert ready.wait(WAIT)
        t = box["t"]
        t._CoreTask__SyncStart()
        assert codes == ["VUE_00021"] and not t.isStarted and r.count == 0
    finally:
        release.set()
        th.join(WAIT)
    del codes[:]
    t._CoreTask__SyncStart()  # the host thread has ended
    assert codes == ["VUE_00020"] and not t.isStarted
    t.CleanUp()


def test_start_of_enclosing_task_on_its_host(codes):
    r = Rbl(cycles=2)

    def body():
        t = make(r, enclHThrd_=threading.current_thread())
        return t, t.StartTask(), t.isDone

    t, res, done = on_thread(body)
    assert res is True and done and r.count == 2 and codes == []
    t.CleanUp()


def test_join_of_an_enclosing_task_from_another_thread(codes):
    gate = threading.Event()
    r = Rbl(cycles=3, gate=gate)
    box, started = {}, threading.Event()

    def host():
        box["t"] = t = make(r, enclHThrd_=threading.current_thread())
        started.set()
        box["res"] = t.StartTask()

    th = threading.Thread(target=host)
    th.start()
    try:
        assert started.wait(WAIT)
        t = box["t"]
        deadline = time.monotonic() + WAIT
        while not t.isRunning:
            assert time.monotonic() < deadline
            time.sleep(0.005)
        assert t.JoinTask(timeout_=sec(0.03)) is False and codes == ["timed out"]
        gate.set()
        assert t.JoinTask(timeout_=sec(WAIT)) is True and t.isDone
    finally:
        gate.set()
        th.join(WAIT)
    assert box["res"] is True
    t.CleanUp()


def test_aborting_and_canceling_ends_failed(codes):
    class T(_CoreTask):
        isCanceling = property(lambda s: True)

    r = Rbl(cycles=1, answer_end=None)  # aborts
    r._PcSetLifeProxy(d.LifeProxy())

    def body():
        t = T(fwtPrf_=_CoreTaskProfile(rbl_=r, enclHThrd_=threading.current_thread(), bASEnclHThrd_=True))
        return t, t.isFailed

    t, failed = on_thread(body)
    assert failed
    t.CleanUp()


# ------------------------------------------------------------------ construction


def test_refused_constructions(codes):
    assert _CoreTask._CreateTask(fwtPrf_=object()) is None and codes == ["VUE_00014"]
    del codes[:]
    t = _CoreTask(fwtPrf_=object())
    assert t.taskEmblem is None and t._isInvalid and codes == ["VFE_00201"]
    del codes[:]
    r = Rbl()
    prf = _CoreTaskProfile(rbl_=r)
    r.CleanUp()  # an invalid runnable
    assert _CoreTask._CreateTask(fwtPrf_=prf) is None and codes == ["VFE_00202", "VUE_00013"]
    assert prf.isValid  # a profile passed in stays the caller's


def test_runnable_bound_to_another_task_is_refused(codes):
    r = Rbl()
    t1 = make(r)
    assert _CoreTask._CreateTask(rbl_=r) is None
    assert r._dTask is t1 and "VUE_00013" in codes
    t1.CleanUp()
    assert r._dTask is None


def test_built_profile_is_owned_and_cleaned_up():
    r, res = Rbl(), Res()
    t = _CoreTask._CreateTask(rbl_=r, tpAttrs_={_CoreTaskProfile._ATTR_KEY_TIMER_RESOURCE: res})
    assert t is not None and r._dTask is t
    prf = t._daprofile
    assert t._CoreTask__bA is True and t._CoreTask__resourceTimer is res
    t.CleanUp()
    assert res.cleaned >= 1  # the task releases the timer resource (the profile may do so again)
    assert not prf.isValid and prf.profileAttributes is None  # the built profile went with the task
    assert r._dTask is None and r._AbsRunnable__dtaskProfile is None and t._CoreTask__resourceTimer is None


def test_core_main_kind_counts_under_the_data_mutex():
    t = _CoreTask(fwtPrf_=_CoreTaskProfile(rbl_=Rbl()), bCoreMain_=True)
    assert t.taskEmblem is not None and t.isCoreMain
    assert t.taskEmblem.isCoreMainTask
    assert [t._IncEuRNumber() for _ in range(3)] == [0, 1, 2] and t._xrNumber == 2
    t.CleanUp()
    assert t._IncEuRNumber() == -1 and t._xrNumber is None


def test_cleaned_up_task_answers_neutral():
    r = Rbl()
    t = make(r)
    t.CleanUp()
    t.CleanUp()
    assert t._isInvalid and t.taskEmblem is None and r._dTask is None
    assert (t._xrNumber, t._IncEuRNumber(), t.sendOperator, t._xcard, t._dxUnit, t._daprofile, t._tdMtx) == (
        None, -1, None, None, None, None, None)
    assert t._hpKA is False and t._isAutoStartEnclHThrdEnabled is False
    assert t._GetLcCompID() is _ELcCompID.eMiscComp and t._PcSelfCheck() is SCR.eScrNA
    assert t._CreateCeaseTLB() is None and t._CoreTask__resourceTimer is None
    assert t.StartTask(semStart_=_BinarySemaphore()) is False and t.StopTask() is False and t.JoinTask() is False
    assert t._CoreTask__startStopSem is None


def test_clean_up_on_ctor_failure_without_arguments():
    hooks = []

    class T(_CoreTask):
        def _CleanUp(self):
            hooks.append(self._isInvalid)
            _CoreTask._CleanUp(self)

    r = Rbl()
    t = T(fwtPrf_=_CoreTaskProfile(rbl_=r))
    md = t._tdMtx
    t._CoreTask__CleanUpOnCtorFailure()
    assert hooks == [True]  # the managed clean-up ran once, on an invalid task
    assert all(getattr(t, "_CoreTask__" + f) is None for f in ("r", "s", "bA", "ma", "md", "tp"))
    assert t.taskEmblem is None and t._tstMtx is None
    t.CleanUp()
    assert hooks == [True]  # counted as cleaned up already
    assert md is not None  # not passed: not cleaned up by the call
    r._RblSetTask(None)


# ------------------------------------------------------------------ hooks


def test_cease_barrier_request_goes_to_the_runnable():
    seen = []

    class R(Rbl):
        def _CreateCeaseTLB(self, bEnding_=False):
            seen.append(bEnding_)
            return "barrier"

    t = make(R())
    assert t._CreateCeaseTLB() == "barrier" and t._CreateCeaseTLB(bEnding_=True) == "barrier"
    assert seen == [False, True]
    t.CleanUp()


def test_proxy_goes_to_the_runnable_only_when_set():
    r = Rbl()
    t = make(r, proxy=False)
    t._PropagateLifeProxy()
    assert not r._PcIsLifeProxySet()
    p = d.LifeProxy()
    t._PcSetLifeProxy(p)
    assert r._PcIsLifeProxySet() and r._PcGetLifeProxy() is p
    t.CleanUp()


def test_self_check_and_abort_flag_come_from_the_runnable():
    class R(Rbl):
        def _PcSelfCheck(self):
            return SCR.eScrStop

    r = R()
    t = make(r)
    assert t._PcSelfCheck() is SCR.eScrStop
    t.CleanUp()


# ------------------------------------------------------------------ mends


def test_exception_escaping_the_run(monkeypatch, codes):
    reports, released = [], []

    class Guard:
        def ReleaseAcquiredLockResources(self, tid):
            released.append(tid)

    class R(Rbl):
        def _Run(self, semStart_):
            raise ValueError("boom")

    monkeypatch.setattr(ctk.logport, "_LogSysExceptionEC", lambda *a: reports.append(a))
    monkeypatch.setattr(ctk._LockResGuard, "_GetInstance", staticmethod(lambda: Guard()))
    t = make(R())
    tid = t.dtaskUID
    start(t)  # the semaphore is given although the run never gave it
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    assert t.isFailed and len(reports) == 1 and reports[0][0].name == "FE_00021"
    t.dHThrd.join(WAIT)  # the release follows the final state the join saw
    assert isinstance(reports[0][2], ValueError) and released == [tid]
    t.CleanUp()


@pytest.mark.parametrize("how", ["raise", "false"])
def test_failed_thread_start(how, monkeypatch, codes):
    def fake(*a, **k):
        if how == "raise":
            raise RuntimeError("no thread")
        return False

    monkeypatch.setattr(_TaskTools, "_StartHThread", staticmethod(fake))
    t = make()
    sem = _BinarySemaphore()
    assert t.StartTask(semStart_=sem) is False
    assert t.isFailed and codes == ["VFE_00220"] and t._CoreTask__startStopSem is None
    assert not sem.TakeWait(sec(0.01))  # not given: the caller saw False
    t.StopTask()
    assert "VFE_00209" not in codes
    t.CleanUp()


def test_raising_pre_check_leaves_the_api_mutex_free(codes):
    class Bad:
        def Update(self, **kw):
            raise RuntimeError("bad pre-check")

    r = Rbl(cycles=None)
    t = make(r)
    start(t)
    with pytest.raises(RuntimeError):
        t.StopTask(tskOpPCheck_=Bad())
    assert on_thread(lambda: t.StopTask(), bound=5) is True
    assert t.JoinTask(timeout_=sec(WAIT)) is True and t.isDone
    t.CleanUp()


# ------------------------------------------------------------------ concurrency


def test_concurrent_start_stop_join(codes):
    n = 6
    tasks = [make(Rbl(cycles=None)) for _ in range(n)]
    results = {}
    lock = threading.Lock()

    def starter(ts):
        for t in ts:
            start(t)

    ths = [threading.Thread(target=starter, args=(tasks[i::2],)) for i in range(2)]
    for th in ths:
        th.start()
    for th in ths:
        th.join(WAIT)
        assert not th.is_alive()

    def worker(i):
        for k, t in enumerate(tasks):
            res = t.StopTask(bCancel_=k % 2 == 1)
            j = t.JoinTask(timeout_=sec(WAIT))
            with lock:
                results.setdefault(k, []).append((res, j))

    ws = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for w in ws:
        w.start()
    for w in ws:
        w.join(3 * WAIT)
        assert not w.is_alive(), "deadlock"
    for k, t in enumerate(tasks):
        assert all(j is True for _, j in results[k])
        assert (t.isCanceled if k % 2 == 1 else t.isDone), (k, t.dtaskStatusID)
    assert "timed out" not in codes and "VUE_00018" not in codes
    for t in tasks:
        t.CleanUp()


def test_hot_getters_race_the_clean_up():
    r = Rbl(cycles=None)
    t = make(r)
    start(t)
    stop = threading.Event()
    errors = []

    def reader():
        try:
            while not stop.is_set():
                t._xrNumber, t.sendOperator, t._xcard, t._hpKA, t._isInvalid, t._tdMtx, t._IncEuRNumber()
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    rs = [threading.Thread(target=reader) for _ in range(3)]
    for x in rs:
        x.start()
    time.sleep(0.05)
    t.StopTask()
    assert t.JoinTask(timeout_=sec(WAIT)) is True
    t.CleanUp()
    time.sleep(0.02)
    stop.set()
    for x in rs:
        x.join(WAIT)
    assert errors == [] and t._xrNumber is None


def test_gil_stays_disabled():
    assert not sys._is_gil_enabled()


# ------------------------------------------------------------------ user-task runnables

import taskharness as th  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ERblType  # noqa: E402


class Cfg(th.TaskConfig):
    def __init__(self, rc=False, **kw):
        super().__init__(**kw)
        self.rc = rc

    _bookedTaskID = property(lambda s: s.taskID[0])
    isRcTask = property(lambda s: s.rc)


class UTConn(th.Conn):
    __slots__ = ("answer",)

    def __init__(self, agent, answer=True):
        super().__init__(agent)
        self.answer = answer

    def _UpdateUTD(self, *args, **kwargs):
        super()._UpdateUTD(*args, **kwargs)
        return self.answer


@pytest.mark.parametrize("rtype, rc, kind, prefix", [
    ("eXTaskRbl", False, "isXTaskTask", "eMisc_TNPrefix_CXTask"),
    ("eXTaskRbl", True, "isXTaskTask", "eMisc_TNPrefix_CRCTask"),
    ("eMainXTaskRbl", False, "isMainXTaskTask", "eMisc_TNPrefix_CXTask"),
])
def test_user_task_runnable_kinds(rtype, rc, kind, prefix, codes):
    cfg = Cfg(rc=rc, main=rtype == "eMainXTaskRbl")
    conn = UTConn(th.Agent(cfg))
    r = Rbl(rblType_=getattr(_ERblType, rtype), utaskConn_=conn)
    t = _CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=r))
    assert t is not None, codes
    assert getattr(t.taskEmblem, kind) and t.taskEmblem.isDrivingXTask and t.taskEmblem.isRcTask is rc
    assert t.dtaskUID == cfg._bookedTaskID and t.dtaskName == text(prefix) + str(cfg._bookedTaskID)
    assert t._utConn is conn and conn.bound == [((t,), {})]
    assert t._GetLcCompID() is (_ELcCompID.eMainXTask if rtype == "eMainXTaskRbl" else _ELcCompID.eXTask)
    t.CleanUp()


def test_refused_connection_binding_cleans_the_task_up(codes):
    conn = UTConn(th.Agent(Cfg()), answer=False)
    r = Rbl(rblType_=_ERblType.eXTaskRbl, utaskConn_=conn)
    assert _CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=r)) is None
    assert len(conn.bound) == 1 and r._dTask is None and codes == ["VUE_00013"]


def test_created_and_started_through_the_task_manager():
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
    tm, _ = th.install()
    try:
        r = Rbl(cycles=3)
        t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True)
        assert isinstance(t, _CoreTask) and r._dTask is t
        assert t.JoinTask(timeout_=sec(WAIT)) is True and t.isDone and r.count == 3
    finally:
        th.uninstall(tm)
