"""The run driver of a runnable on a real thread: start hand-shake, set-up,
run loop, tear-down, queue processing, sending and triggering, the cease
phases, the lifecycle role and the error-handler callback."""
import gc
import threading

import pytest

import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
import _rfw.fwssys.fwcore.lc.lifedefines as ld
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwerrh.pcfaulthandler as ph
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState as CS
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from zeqkitrte.api import EExecutionCmdID as FE

import rbldoubles as d
from rbldoubles import dispatcher_attrs, reports  # noqa: F401  (fixtures)

AR = rc._AbsRunnable
S, RP, OM = d.S, tt._ERunProgressID, ld._ELcOperationModeID
TYPE, CB, FEAS = tt._ERblType, ph._EPcFaultHandlerCBID, tt._EProcessingFeasibilityID


class Recorder(AR):
    """Records the order of its API calls; the run executable answers from a list."""

    def __init__(self, answers=(True, True, False), freq=1, **kw):
        AR.__init__(self, **kw)
        self.log, self.answers = [], list(answers)
        if self._xcard is not None:
            self._xcard.runPhaseFreqMS = freq

    def _SetUpExecutable(self, *a, **k):
        self.log.append("setup")
        return True

    def _RunExecutable(self):
        self.log.append("run")
        a = self.answers.pop(0) if self.answers else False
        if isinstance(a, BaseException):
            raise a
        return a

    def _TearDownExecutable(self):
        self.log.append("teardown")
        return True

    def _OnRunProgressNotification(self, p):
        self.log.append(p.name)
        return True


class Sem:
    def __init__(self):
        self.given = 0

    def Give(self):
        self.given += 1


def statuses(task):
    return [c[1] for c in task.calls if c[0] == "status"]


def test_run_order_and_results(reports):
    r = Recorder()
    task = d.bind(r)
    sem = Sem()
    d.run_on_thread(r, task, sem)
    assert sem.given == 1
    assert r.log == ["eReadyToRun", "setup", "eExecuteSetupDone", "run", "run", "run", "eExecuteRunDone",
                     "teardown", "eExecuteTeardownDone", "eRunDone"]
    assert statuses(task) == [S.eProcessingStopped] and task.xrNumber == 3
    assert reports == []


@pytest.mark.parametrize("answer,status,cycles", [
    (None, [S.eFailedByXCmdReturn], 1),
    ("wrong", [S.eFailedByXCmdReturn], 1),
])
def test_run_abort_and_wrong_type(reports, answer, status, cycles):
    # an answer the task cannot take aborts the run and is reported as a fatal error
    r = Recorder(answers=[answer])
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert statuses(task) == status and r.log.count("run") == cycles
    # (a framework runnable's None is an abort without a report)
    fatal = [e[1][0].name for e in reports if isinstance(e, tuple) and e[0] == "_LogFatalEC"]
    assert fatal == ([] if answer is None else ["UE_00259"])
    # a runnable that is not a framework runnable skips its tear-down when aborting
    assert "teardown" not in r.log


def test_frequency_zero_gives_one_cycle():
    r = Recorder(answers=[True, True], freq=0)
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("run") == 1 and statuses(task) == [S.eProcessingStopped]


def test_exception_reaches_handler_and_teardown_once():
    r = Recorder(answers=[ValueError("boom")])
    task = d.bind(r)
    d.run_on_thread(r, task)
    xcps = [c for c in task.calls if c[0] == "xcp"]
    assert len(xcps) == 1 and type(xcps[0][1]).__name__ == "_ZeqBaseException" and xcps[0][2] is True
    assert "teardown" not in r.log and statuses(task) == [S.eProcessingAborted]
    r._ExecuteTeardown()
    r._ExecuteTeardown()
    assert r.log.count("teardown") == 1


@pytest.mark.parametrize("qsize", [
    2 ** 62,  # more lines than a C++ vector can hold: a standard-library exception of the driver's own code
    2 ** 64,  # no C size at all: the binding library's conversion error
])
def test_an_escaped_exception_other_than_the_interpreters_reaches_the_handling(qsize):
    # An internal queue answering a size the driver cannot work with makes
    # its C++ code throw an exception that is no interpreter error. It is
    # handled as any escaped error: the task's handler sees it, the run ends
    # aborted with its progress notifications, and nothing leaves _Run.
    from conftest import run_scenario
    run_scenario(f"import sys; sys.path.insert(0, {str(__import__('pathlib').Path(__file__).parent)!r})\n", f"""
        import threading
        import rbldoubles as d
        import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc

        class BadSize(d.Queue):
            qsize = {qsize}

        class R(rc._AbsRunnable):
            def __init__(self):
                rc._AbsRunnable.__init__(self)
                self.log = []
                self._xcard.runPhaseFreqMS = 1

            def _RunExecutable(self):
                self.log.append("run")
                return True

            def _ProcessInternalMsg(self, msg_, callback_=None):
                return True

            def _OnRunProgressNotification(self, p):
                self.log.append(p.name)
                return True

        r = R()
        task = d.bind(r, iq=BadSize())
        left = []

        def body():
            task.thread = threading.current_thread()
            try:
                r._Run(None)
            except BaseException as e:
                left.append(e)

        t = threading.Thread(target=body, daemon=True)
        t.start()
        t.join(30)
        assert not t.is_alive() and left == [], left
        xcps = [c for c in task.calls if c[0] == "xcp"]
        assert len(xcps) == 1 and xcps[0][2] is False, task.calls
        assert type(xcps[0][1]).__name__ == "_ZeqBaseException"
        assert [c[1] for c in task.calls if c[0] == "status"] == [d.S.eProcessingAborted]
        assert r.log[:4] == ["eReadyToRun", "run", "eExecuteRunDone", "eExecuteTeardownDone"], r.log
        assert r.log[-1] == "eRunDone", r.log
    """)


def test_framework_runnable_tears_down_when_aborting():
    r = Recorder(answers=[None], rblType_=TYPE.eFwRbl)
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("teardown") == 1


def test_stop_at_ready_to_run_skips_setup_and_run():
    class R(Recorder):
        def _OnRunProgressNotification(self, p):
            self.log.append(p.name)
            return p is not RP.eReadyToRun

    r = R()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert "setup" not in r.log and "run" not in r.log and r.log[-1] == "eRunDone"


@pytest.mark.parametrize("case", ["normal", "unbound", "prerun", "invalid"])
def test_start_semaphore_given_once(reports, case):
    r = Recorder()
    sem = _BinarySemaphore() if case in ("unbound", "invalid") else Sem()
    if case == "unbound":
        t = threading.Thread(target=r._Run, args=(sem,))
        t.start(), t.join(10)
        assert reports == ["VFE_00111"]
        assert sem.TakeNowait() if hasattr(sem, "TakeNowait") else True
        return
    task = d.bind(r, task_state=S.ePendingRun if case == "prerun" else S.eRunning)
    if case == "invalid":
        r.CleanUp()
        t = threading.Thread(target=r._Run, args=(sem,))
        t.start(), t.join(10)
        assert reports == ["VFE_00111"]
        return
    d.run_on_thread(r, task, sem)
    assert sem.given == 1
    if case == "prerun":
        assert statuses(task) == [S.ePreRunAborted] and "run" not in r.log


def test_detach_task_at_end():
    calls = []

    class TT:
        def _DetachTask(self, task_):
            calls.append(task_)

    r = Recorder()
    task = d.bind(r, proxy=False)
    r._PcSetLifeProxy(d.LifeProxy(_PxyGetTTaskAdmin=TT()))
    d.run_on_thread(r, task)
    assert calls == [task]


# ------------------------------------------------------------------ queues

class XRbl(AR):
    """Provides only the external-message function."""

    def __init__(self, **kw):
        AR.__init__(self, **kw)
        self.got = []
        self._xcard.runPhaseFreqMS = 1

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.got.append((msg_, callback_))
        return True


def test_external_queue_sorted_bounded_skips_missing(dispatcher_attrs):
    disp = d.Dispatcher()
    AR._ARBackLogLine._FwDispInst = disp
    r = XRbl()
    task = d.bind(r, xq=d.Queue())
    task.thread = threading.current_thread()
    L = AR._ARBackLogLine
    for uid in (7, -3, 5):
        r._xqueue.PushNowait(L(False, uid, b"d", callback_=uid))
    missing = L(False, None, b"d")
    r._xqueue.PushNowait(missing)
    assert r._TriggerQueueProc(True) == 3
    assert [m.uniqueID for m, _ in r.got] == [-3, 5, 7] and [cb for _, cb in r.got] == [-3, 5, 7]
    assert missing._msgUID is None  # cleaned up
    assert r._xrNumber == 0 and r._TriggerQueueProc(True) == 0


def test_trigger_refusals(reports, monkeypatch):
    r = XRbl()
    task = d.bind(r, xq=d.Queue())
    assert r._TriggerQueueProc(True) == -1  # not the task's thread
    task.thread = threading.current_thread()
    assert r._TriggerQueueProc(False) == -1  # no internal queue
    task.taskApiContext = tt._ETaskApiContextID.eProcExtQueue
    assert r._TriggerQueueProc(True) == -1  # re-entrant
    task.taskApiContext = tt._ETaskApiContextID.eRun
    monkeypatch.setattr(ss, "_IsSubsysMsgDisabled", lambda: True)
    assert r._TriggerQueueProc(True) == -1
    assert [e[0] for e in reports] == ["_LogWarning"] * 4


# A self-check the message function leaves failed is read after the call:
# the step goes on with the command of the task's state (running: go on,
# a stop pending: stop) instead of the function's stop, and no state is
# requested for it; a passed one lets the function's stop request its state.
RUN, PSTOP = S.eRunning, S.ePendingStopRequest


@pytest.mark.parametrize("state,result,got,stopped", [
    (RUN, None, [-3, 5], True),
    (RUN, "eScrOK", [-3, 5], True),
    (RUN, "eScrStop", [-3, 5, 7], False),
    (RUN, "eScrAbort", [-3, 5, 7], False),
    (PSTOP, None, [-3], True),
    (PSTOP, "eScrOK", [-3], True),
    (PSTOP, "eScrStop", [-3], False),
    (PSTOP, "eScrAbort", [-3], False),
])
def test_a_self_check_the_message_function_fails_decides_its_step(dispatcher_attrs, state, result, got, stopped):
    sc = None if result is None else getattr(tt._ETaskSelfCheckResultID, result)
    at = 5 if state is RUN else -3  # the message whose function returns False

    class Checking(XRbl):
        def _ProcessExternalMsg(self, msg_, callback_=None):
            XRbl._ProcessExternalMsg(self, msg_, callback_)
            if msg_.uniqueID != at:
                return True
            task._selfCheckResult = sc
            return False

    AR._ARBackLogLine._FwDispInst = d.Dispatcher()
    r = Checking()
    task = d.bind(r, task_state=state, xq=d.Queue())
    task.thread = threading.current_thread()
    for uid in (7, -3, 5):
        r._xqueue.PushNowait(AR._ARBackLogLine(False, uid, b"d"))
    assert r._TriggerQueueProc(True) == len(got)
    assert [m.uniqueID for m, _ in r.got] == got
    assert statuses(task) == ([S.eProcessingStopped] if stopped else [])


def test_user_messages_wrapped_and_detached(dispatcher_attrs):
    import _rfwg.apigatea as ga

    class Wrapper:
        made = []

        def __init__(self, msg):
            self.msg, self.detached = msg, 0
            Wrapper.made.append(self)

        def _Detach(self):
            self.detached += 1

    saved = ga._GImpDpy._CXMessage
    ga._GImpDpy._CXMessage = Wrapper
    try:
        AR._ARBackLogLine._FwDispInst = d.Dispatcher()
        r = XRbl()
        task = d.bind(r, xq=d.Queue())
        task.thread = threading.current_thread()
        r._xqueue.PushNowait(AR._ARBackLogLine(True, 11, b"d"))
        assert r._TriggerQueueProc(True) == 1
        (w, _), = r.got
        assert isinstance(w, Wrapper) and w.detached == 1 and w.msg.uniqueID == 11
    finally:
        ga._GImpDpy._CXMessage = saved


def test_producers_and_task_thread(dispatcher_attrs):
    AR._ARBackLogLine._FwDispInst = d.Dispatcher()
    r = XRbl()
    task = d.bind(r, xq=d.Queue())
    ok, lock = [], threading.Lock()
    stop = threading.Event()

    class Stopper(XRbl):
        pass

    def produce(k):
        for i in range(300):
            uid = k * 10000 + i + 1
            if r._PushMessage(d.Message(uid=uid), b"d") is X.eContinueOrOK:
                with lock:
                    ok.append(uid)

    runner = threading.Thread(target=lambda: (setattr(task, "thread", threading.current_thread()), r._Run(None)))
    runner.start()
    ps = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
    for p in ps:
        p.start()
    for p in ps:
        p.join(30)
    deadline = threading.Event()
    for _ in range(500):
        if len(r.got) >= len(ok) and r._xqueue.qsize == 0:
            break
        deadline.wait(0.01)
    task.state = S.ePendingStopRequest
    runner.join(30)
    assert not runner.is_alive()
    assert sorted(m.uniqueID for m, _ in r.got) == sorted(ok) and len(ok) == 1200


def test_send_message(reports, dispatcher_attrs):
    class IRbl(AR):
        def _RunExecutable(self):
            return True

        def _ProcessInternalMsg(self, msg_, callback_=None):
            return True

    r = IRbl()
    d.bind(r, iq=d.Queue(capacity=1))
    assert r._SendMessage(d.Message(internal=True)) is True
    assert r._SendMessage(d.Message(internal=True)) is False
    assert reports[-1][0] == "_LogErrorEC" and reports[-1][1][0].name == "UE_00067"
    sent = []

    class Disp(AR):
        def _RunExecutable(self):
            return True

        def _DispatchMessage(self, msg_):
            sent.append(msg_)
            return True

    assert r._SendMessage(d.Message()) is False  # no dispatcher yet
    Disp(rblType_=TYPE.eFwDsprRbl)
    m = d.Message()
    assert r._SendMessage(m) is True and sent == [m]
    assert r._SendMessage(None) is False


# ------------------------------------------------------------------ cease phases

class CeaseRecord:
    """A cease record whose gates the test opens."""

    def __init__(self, task, state=CS.eRFTPrepareCeasing, csd=True):
        self.task, self.csdRunning, self.csdEnabled = task, csd, csd
        self.gates = set()
        self.alive = 0
        task.ceaseTLBState = state
        task.lcCeaseTLB = self

    state = property(lambda s: s.task.ceaseTLBState)
    _isCsdsEnabled = property(lambda s: s.csdEnabled)
    _isCsdsRunning = property(lambda s: s.csdRunning)
    _isCeasingGateOpened = property(lambda s: "ceasing" in s.gates)
    _isPreShutdownGateOpened = property(lambda s: "pre" in s.gates)
    _isShutdownGateOpened = property(lambda s: "shutdown" in s.gates)
    _isCsdsShutdownGateOpened = property(lambda s: "shutdown" in s.gates)
    _hpDivAA = property(lambda s: False)
    _isEndingCease = property(lambda s: s.state is CS.eEndingCease)
    _isCeasing = property(lambda s: s.state in (CS.ePreShutdownPhase, CS.eShutdownPhase) or
                          (s.state is CS.eEndingCease and s.csdRunning))

    def IncrementCeaseAliveCounter(self):
        self.alive += 1
        if self.alive == 2:
            self.gates.add("ceasing")
        if self.alive == 4:
            self.gates.add("pre")
        if self.alive == 6:
            self.gates.add("shutdown")

    def UpdateCeaseState(self, bEnding_):
        if bEnding_:
            self.task.ceaseTLBState = CS.eEndingCease

    def HopToNextCeaseState(self, bEnding_):
        s = self.state
        if s is CS.eDeceased:
            return
        if bEnding_:
            s = CS.eEndingCease
        self.task.ceaseTLBState = CS.eDeceased if s is CS.eEndingCease else CS(s.value + 1)


def test_cease_phases_full_path(reports):
    class R(Recorder):
        def _RunExecutable(self):
            self.log.append("run")
            CeaseRecord(self._dTask)  # the lifecycle switched to cease mode meanwhile
            return False

    r = R()
    r._xcard.cyclicCeaseTimespanMS = 1
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert task.ceaseTLBState is CS.eDeceased and reports == []
    assert r.log.count("teardown") == 1 and "eExecuteTeardownDone" not in r.log
    assert task.lcCeaseTLB.alive >= 6


def test_cease_way_out_when_coordinated_shutdown_stops(reports):
    class R(Recorder):
        def _RunExecutable(self):
            rec = CeaseRecord(self._dTask, state=CS.eRFTPrepareCeasing)
            rec.IncrementCeaseAliveCounter = lambda: setattr(rec, "csdRunning", False)
            return False

    r = R()
    task = d.bind(r)
    d.run_on_thread(r, task)
    # the tear-down left to the pre-shutdown gate runs once after the phases
    assert task.ceaseTLBState is CS.eDeceased and r.log.count("teardown") == 1 and reports == []
    assert r.log.index("teardown") > r.log.index("eExecuteRunDone")


def test_cease_way_out_when_coordinated_shutdown_stops_before_the_first_ceasing_pass(reports):
    # the ceasing gate lets the task on, and the coordinated shutdown has
    # stopped by the time it enters ceasing (the coordinator walked the
    # remaining gates while the task waited for the processor): the task
    # still ends deceased without a report, and its tear-down runs once
    class Rec(CeaseRecord):
        _isCeasing = property(lambda s: s.state in (CS.ePreShutdownPhase, CS.eShutdownPhase) and s.csdRunning)

        def HopToNextCeaseState(self, bEnding_):
            CeaseRecord.HopToNextCeaseState(self, bEnding_)
            if self.state is CS.ePreShutdownPhase:
                self.csdRunning = False

    class R(Recorder):
        def _RunExecutable(self):
            Rec(self._dTask).gates.add("ceasing")
            return False

    r = R()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert task.ceaseTLBState is CS.eDeceased and reports == []
    assert r.log.count("teardown") == 1


# A gate that never opens: each cease wait for it ends at the coordinated
# shutdown's gate wait limit (the lifecycle guard's class limit, shortened
# here) with one report per wait naming the gate, and the task ends deceased.
@pytest.mark.parametrize("opens, stuck", [
    ((), "ceasing"),
    (("ceasing",), "pre-shutdown"),
    (("ceasing", "pre"), "shutdown"),
])
def test_cease_waits_end_at_the_gate_wait_limit(reports, monkeypatch, opens, stuck):
    from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
    monkeypatch.setattr(_LifeGuard, "_LifeGuard__GATE_WAIT_STALL_LIMIT_SEC", 0.3)
    urgent = []
    monkeypatch.setattr(vp, "_LogUrgentWarning", lambda msg_, *a, **k: urgent.append(str(msg_)))

    class Rec(CeaseRecord):
        def IncrementCeaseAliveCounter(self):
            self.alive += 1
            self.gates.update(opens)

    class R(Recorder):
        def _RunExecutable(self):
            self.log.append("run")
            Rec(self._dTask)
            return False

    r = R()
    r._xcard.cyclicCeaseTimespanMS = 1
    task = d.bind(r)
    d.run_on_thread(r, task, timeout=10)
    assert task.ceaseTLBState is CS.eDeceased
    assert len(urgent) == 1 and f"for the {stuck} gate" in urgent[0] and "0.300 s" in urgent[0], urgent


# ------------------------------------------------------------------ lifecycle role

def make_bound(state=S.eRunning):
    r = Recorder()
    task = d.bind(r, task_state=state)
    return r, task


@pytest.mark.parametrize("mode,aborting,feas_setup,failure,cmd,ending", [
    (OM.eLcNormal, False, None, False, X.eContinueOrOK, None),
    (OM.eIdle, False, None, False, X.eContinueOrOK, None),
    (None, False, None, False, X.eContinueOrOK, None),
    (OM.eLcCeaseMode, False, None, False, X.eStopOrNOK, False),
    (OM.eLcCeaseMode, True, None, False, X.eAbortOrFailed, True),
    (OM.eLcPreShutdown, False, None, False, X.eStopOrNOK, False),
    (OM.eLcPreShutdown, False, None, True, X.eAbortOrFailed, True),
    (OM.eLcPreShutdown, False, "shutdown", False, X.eAbortOrFailed, True),
    (OM.eLcShutdown, False, None, False, X.eStopOrNOK, True),
    (2, False, None, False, X.eStopOrNOK, True),
])
def test_mode_change(mode, aborting, feas_setup, failure, cmd, ending):
    r, task = make_bound(S.eProcessingAborted if aborting else S.eRunning)
    proxy = r._PcGetLifeProxy()
    if failure:
        proxy.answers.update(_PxyHasLcAnyFailureState=True, _PxyHasLcCompAnyFailureState=True)
    if feas_setup == "shutdown":
        proxy.answers.update(_PxyIsLifeProxyModeShutdown=True)
    assert r._HMPKME(mode) is cmd
    cease = [c for c in task.calls if c[0] == "cease"]
    assert (cease[0][2] if cease else None) is ending


# The step's own mode watch: a mode that ends no run lets every cycle run;
# each of the three that end one stops the run before its first cycle and
# asks for the cease record (ending only for a shutdown).
@pytest.mark.parametrize("mode,runs,ending", [
    (OM.eLcNormal, 3, None), (OM.eIdle, 3, None),
    (OM.eLcCeaseMode, 0, False), (OM.eLcPreShutdown, 0, False), (OM.eLcShutdown, 0, True),
])
def test_step_mode_watch_per_mode(reports, mode, runs, ending):
    r = Recorder()
    task = d.bind(r)
    r._PcGetLifeProxy().answers.update(_PxyGetLifeProxyOperationMode=mode)
    d.run_on_thread(r, task)
    assert r.log.count("run") == runs and statuses(task) == [S.eProcessingStopped]
    cease = [c for c in task.calls if c[0] == "cease"]
    assert (cease[0][2] if cease else None) is ending


def test_mode_change_updates_existing_record_and_invalid():
    r, task = make_bound()
    rec = CeaseRecord(task, state=CS.eRFTPrepareCeasing)
    assert r._HMPKME(OM.eLcShutdown) is X.eStopOrNOK and rec.state is CS.eEndingCease
    assert not [c for c in task.calls if c[0] == "cease"]
    r.CleanUp()
    assert r._HMPKME(OM.eLcShutdown) is X.eAbortOrFailed


def test_mode_watch_methods_through_class_and_instance():
    # The mode watch's two methods answer alike through the instance and the
    # class, take their argument by keyword, and refuse an object that is no runnable.
    r, _ = make_bound()
    assert r._PcIsMonitoringLcModeChange() is rc._AbsRunnable._PcIsMonitoringLcModeChange(r) is True
    assert r._HMPKME(nm_=OM.eLcNormal) is rc._AbsRunnable._HMPKME(r, OM.eLcNormal) is X.eContinueOrOK
    for call in (lambda: rc._AbsRunnable._PcIsMonitoringLcModeChange(object()),
                 lambda: rc._AbsRunnable._HMPKME(object(), OM.eLcNormal),
                 lambda: r._HMPKME(), lambda: r._HMPKME(OM.eLcNormal, 1), lambda: r._HMPKME(other_=1),
                 lambda: r._PcIsMonitoringLcModeChange(1)):
        with pytest.raises(TypeError):
            call()


def test_self_check(monkeypatch):
    SC = tt._ETaskSelfCheckResultID
    r, task = make_bound()
    assert r._PcIsMonitoringLcModeChange() is True and r._PcClientName() == r._runnableName
    task._selfCheckResult = SC.eScrOK
    assert r._PcSelfCheck() is SC.eScrOK

    class Holder:
        def _HMLZAG(self):
            return True

    saved = ss._HMDivCF()
    ss._SvcSShare._HMDivCG(Holder())
    try:
        import time
        t0 = time.monotonic()
        assert r._PcSelfCheck() is SC.eScrOK
        assert 0.08 <= time.monotonic() - t0 < 5
    finally:
        ss._SvcSShare._HMDivCG(saved)
    task.state = S.ePendingStopRequest
    assert r._PcSelfCheck() is SC.eScrStop
    task.taskApiContext = tt._ETaskApiContextID.eTeardown
    assert r._PcSelfCheck() is SC.eScrOK
    task.state = S.eProcessingAborted
    assert r._PcSelfCheck() is SC.eScrAbort
    task._selfCheckResult = SC.eScrStop
    assert r._PcSelfCheck() is SC.eScrStop
    unbound = Recorder()
    assert unbound._PcSelfCheck() is SC.eScrNA and unbound._PcIsMonitoringLcModeChange() is False
    unbound.CleanUp()
    assert unbound._PcSelfCheck() is SC.eScrStop


def test_set_life_proxy_once_and_forwarded():
    class Conn(rc._IUTaskConn):
        def __init__(self):
            self.got = []

        _utAgent = property(lambda s: Agent())

        def _PcSetLifeProxy(self, lcPxy_, bForceUnset_=False):
            self.got.append((lcPxy_, bForceUnset_))

    class Agent(rc._IUTAgent):
        isAttachedToFW = property(lambda s: True)

    conn = Conn()
    r = Recorder(rblType_=TYPE.eXTaskRbl, utaskConn_=conn)
    p1, p2 = d.LifeProxy(), d.LifeProxy()
    r._PcSetLifeProxy(p1)
    r._PcSetLifeProxy(p2, bForceUnset_=True)
    assert r._PcGetLifeProxy() is p1 and conn.got == [(r, False)]


class EH(Recorder):
    def _ProcFwcErrorHandlerCallback(self, cbID_=None, curFE_=None, lstFFE_=None):
        self.log.append(("cb", cbID_, curFE_, lstFFE_))
        return X.eCancelOrNOK


@pytest.mark.parametrize("cb,aborting,feas,permission,answer,report", [
    (CB.eProcessObservedForeignFatalErrors, False, None, None, X.eContinueOrOK, None),
    (CB.eProcessObservedForeignFatalErrors, True, None, None, X.eAbortOrFailed, None),
    (CB.eAbortTaskDueToLcFailure, False, "feasible", True, X.eAbortOrFailed, "notify"),
    (CB.eAbortTaskDueToLcFailure, False, "feasible", False, X.eAbortOrFailed, "VUE_00009"),
    (CB.eAbortTaskDueToLcFailure, False, "noimpact", None, X.eContinueOrOK, None),
    (CB.eAbortTaskDueToLcFailure, False, "cease", None, X.eAbortOrFailed, None),
    (0, False, "feasible", False, X.eAbortOrFailed, "VUE_00009"),
])
def test_error_handler_callback(reports, cb, aborting, feas, permission, answer, report):
    r, task = make_bound(S.eProcessingAborted if aborting else S.eRunning)
    proxy = r._PcGetLifeProxy()

    class Entry:
        hasNoErrorImpact = feas == "noimpact"

        def IsMyTaskError(self, tid):
            return False

    if feas == "cease":
        task.ceaseTLBState = CS.eEnterCeasing
    if permission is not None:
        r._xcard.isLcFailureReportPermissionEnabled = permission
    assert r._ProcErrorHandlerCallback(cb, curFE_=Entry()) is answer
    notified = [c for c in proxy.calls if c[0] == "_PxyNotifyLcFailure"]
    assert bool(notified) is (report == "notify")
    assert (report == "VUE_00009") is ("VUE_00009" in reports)


def test_error_handler_callback_own_function():
    r = EH()
    assert r._ProcErrorHandlerCallback(CB.eAbortTaskDueToLcFailure, curFE_="e", lstFFE_=[1]) is X.eCancelOrNOK
    assert r.log == [("cb", CB.eAbortTaskDueToLcFailure, "e", [1])]


def test_feasibility_order():
    r, task = make_bound()
    proxy = r._PcGetLifeProxy()
    assert r._GetProcessingFeasibility() is FEAS.eFeasible
    task.ceaseTLBState = CS.eEnterCeasing
    assert r._GetProcessingFeasibility() is FEAS.eInCeaseMode
    task.state = S.eProcessingAborted
    assert r._GetProcessingFeasibility() is FEAS.eAborting
    proxy.answers["_PxyIsLcCoreOperable"] = False
    assert r._GetProcessingFeasibility() is FEAS.eLcCoreInoperable
    proxy.answers["_PxyIsLifeProxyModeShutdown"] = True
    assert r._GetProcessingFeasibility() is FEAS.eLifeProxyUnavailable
    r.CleanUp()
    assert r._GetProcessingFeasibility() is FEAS.eUnfeasible


def test_default_filter_registered_once_when_dispatcher_runs(dispatcher_attrs, reports):
    import _rfw.fwssys.fwmsg.disp.dispsieve as ds
    from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject

    class Flt(ds._DispatchFilter):
        def __init__(self, rid):
            _AbsSlotsObject.__init__(self)
            self.rid = rid

        isInternalMessageFilter = property(lambda s: False)

    class Disp(AR):
        def __init__(self):
            AR.__init__(self, rblType_=TYPE.eFwDsprRbl)
            self.running, self.registered = False, []

        _RunExecutable = lambda self: True  # noqa: E731
        isRunning = property(lambda s: s.running)

        def _RegisterAgentDispatchFilter(self, flt, agent, callback_=None):
            self.registered.append((flt.rid, agent))
            return True

        def _DeregisterAgentDispatchFilter(self, flt, agent, callback_=None):
            self.registered.append(("withdrawn", agent))
            return True

    disp = Disp()

    class R(XRbl):
        def _RunExecutable(self):
            self.n = getattr(self, "n", 0) + 1
            disp.running = self.n >= 3
            return self.n < 6

    saved = ds._DispatchFilter.__dict__.get("_CreateDefaultDispatchFilter")
    ds._DispatchFilter._CreateDefaultDispatchFilter = staticmethod(lambda receiverID_=None: Flt(receiverID_))
    try:
        r = R()
        task = d.bind(r, xq=d.Queue())
        d.run_on_thread(r, task)
    finally:
        if saved is None:
            del ds._DispatchFilter._CreateDefaultDispatchFilter
        else:
            ds._DispatchFilter._CreateDefaultDispatchFilter = saved
    assert disp.registered == [(task.taskEmblem.dtaskUID, r), ("withdrawn", r)] and reports == []
    assert not [c for c in task.calls if c[0] == "xcp"]


def test_abort_flag_after_plain_results():
    # the driver records a step's plain bool result as it came: never an abort
    r = Recorder(answers=(True, False))
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("run") == 2 and r._hpKA is False


class OwnErrors(Recorder):
    """Overrides the error processing: records what the fault handler answered
    and answers its own command when one is given."""

    def __init__(self, answer=None, **kw):
        Recorder.__init__(self, **kw)
        self.seen, self.answer = [], answer

    def _ProcErrors(self, bCheckForFEOnly_=False):
        got = AR._ProcErrors(self, bCheckForFEOnly_)
        self.seen.append(got)
        return got if self.answer is None else self.answer


def test_error_processing_native_and_overridden_alike(reports):
    runs = []
    for cls in (Recorder, OwnErrors):
        r = cls()
        task = d.bind(r)
        d.run_on_thread(r, task)
        runs.append((r.log, statuses(task), task.xrNumber))
    assert runs[0] == runs[1]
    assert len(r.seen) >= 3 and r.seen[0] is X.eContinueOrOK  # the override was asked at each step
    assert reports == []


def test_overridden_error_processing_decides(reports):
    r = OwnErrors(answer=X.eAbortOrFailed)
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.seen and "run" not in r.log and statuses(task)[0] == S.eRunProgressAborted


class OwnClientQuery(Recorder):
    """Overrides one of the lifecycle-proxy client's queries that every step
    asks: records each call and answers the client's own answer, or a
    forced one."""

    query, forced = None, None

    def __init__(self, **kw):
        Recorder.__init__(self, **kw)
        self.asked = 0

    def _Ask(self, base):
        self.asked += 1
        got = base(self)
        return got if self.forced is None else self.forced


def _client_query_class(name, forced):
    base = next(k.__dict__[name] for k in AR.__mro__ if name in k.__dict__)
    if isinstance(base, property):
        member = property(lambda self: self._Ask(base.fget))
    else:
        member = lambda self: self._Ask(base)  # noqa: E731
    return type("Own" + name, (OwnClientQuery,), {name: member, "forced": forced})


# The error processing and the mode watch answer these natively while the
# class keeps the client's own methods and the runnable's own properties; an
# override is called at each step.
@pytest.mark.parametrize("name,forced,aborts", [
    ("isAborting", None, False),
    ("isAborting", True, True),
    ("_isAborting", None, False),
    ("_isAborting", True, True),
    ("taskEmblem", None, False),
    ("_PcIsLifeProxySet", None, False),
    ("_PcIsLifeProxySet", False, True),
    ("_PcHasLcAnyFailureState", None, False),
    ("_PcIsLifeProxyModeShutdown", None, False),
    ("_PcIsLifeProxyModeShutdown", True, True),
    ("_HMPKMU", None, False),
    ("_HMPKMU", X.eAbortOrFailed, True),
])
def test_overridden_client_queries_are_asked(reports, name, forced, aborts):
    plain = Recorder()
    d.run_on_thread(plain, d.bind(plain))
    r = _client_query_class(name, forced)()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.asked >= 1
    if aborts:
        assert "run" not in r.log and statuses(task) and statuses(task)[0] != S.eProcessingStopped
    else:
        assert r.log == plain.log and r.asked >= r.log.count("run")
        assert statuses(task) == [S.eProcessingStopped]


# A class the native shortcuts found to keep the base's members is
# remembered; a member assigned to it afterwards is called from then on.
@pytest.mark.parametrize("name,member", [
    ("_PcIsLifeProxyModeShutdown", lambda self: True),
    ("_PcIsLifeProxySet", lambda self: False),
    ("isAborting", property(lambda self: True)),
    ("_ProcErrors", lambda self, bCheckForFEOnly_=False: X.eAbortOrFailed),
])
def test_member_assigned_after_a_run_is_called(reports, name, member):
    cls = type("Later" + name, (Recorder,), {})
    first = cls()
    d.run_on_thread(first, d.bind(first))
    assert first.log.count("run") == 3
    setattr(cls, name, member)
    r = cls()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert "run" not in r.log and statuses(task) and statuses(task)[0] != S.eProcessingStopped


def test_replaced_command_mapping_is_called(reports, monkeypatch):
    # the error processing calls the mapping's function directly only while
    # the command class still holds the one it held at load
    seen = []
    own = X.__dict__["MapExecState2ExecCmdID"].__func__

    def mapping(xinst_):
        seen.append(xinst_)
        return own(xinst_)

    monkeypatch.setattr(X, "MapExecState2ExecCmdID", staticmethod(mapping))
    r = Recorder()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("run") == 3 and statuses(task) == [S.eProcessingStopped]
    assert len(seen) >= 3 and all(x is r for x in seen)


def test_command_mapping_defined_on_the_metaclass_after_a_run_is_called(reports, monkeypatch):
    # a data descriptor of the command class's metaclass comes before the
    # class's own mapping; the class found lacking it once is asked again
    # once its metaclass changed
    first = Recorder()
    d.run_on_thread(first, d.bind(first))
    seen = []
    own = X.__dict__["MapExecState2ExecCmdID"].__func__

    def mapping(xinst_):
        seen.append(xinst_)
        return own(xinst_)

    monkeypatch.setattr(type(X), "MapExecState2ExecCmdID", property(lambda cls: mapping), raising=False)
    assert X.MapExecState2ExecCmdID is mapping
    r = Recorder()
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("run") == 3 and statuses(task) == [S.eProcessingStopped]
    assert len(seen) >= 3 and all(x is r for x in seen)


def test_runnables_on_several_threads(dispatcher_attrs):
    AR._ARBackLogLine._FwDispInst = d.Dispatcher()
    rbls = [XRbl() for _ in range(4)]
    tasks = [d.bind(r, xq=d.Queue()) for r in rbls]
    runners = [threading.Thread(target=lambda r=r, t=t: (setattr(t, "thread", threading.current_thread()), r._Run(None)))
               for r, t in zip(rbls, tasks)]
    for t in runners:
        t.start()

    def produce(k):
        for i in range(400):
            while rbls[k]._PushMessage(d.Message(uid=k * 10000 + i + 1), b"d") is not X.eContinueOrOK:
                threading.Event().wait(0.001)

    ps = [threading.Thread(target=produce, args=(k,)) for k in range(4)]
    for p in ps:
        p.start()
    for p in ps:
        p.join(30)
    wait = threading.Event()
    for _ in range(1000):
        if all(len(r.got) >= 400 for r in rbls):
            break
        wait.wait(0.01)
    for t in tasks:
        t.state = S.ePendingStopRequest
    for t in runners:
        t.join(30)
    assert not any(t.is_alive() for t in runners)
    for k, r in enumerate(rbls):
        assert [m.uniqueID for m, _ in r.got] == [k * 10000 + i + 1 for i in range(400)]


class Seeing(Recorder):
    """Notes what the guide holds while its API functions run."""

    def __init__(self, **kw):
        Recorder.__init__(self, **kw)
        self.held = []

    def _RunExecutable(self):
        self.held.append(self._AbsRunnable__ag._xcmdReturn)
        return Recorder._RunExecutable(self)

    def _TearDownExecutable(self):
        self.held.append(self._AbsRunnable__ag._xcmdReturn)
        return X.eStopOrNOK

    def _OnRunProgressNotification(self, p):
        Recorder._OnRunProgressNotification(self, p)
        return self.notified


@pytest.mark.parametrize("notified", [True, FE.CONTINUE, X.eContinueOrOK])
def test_guide_records_each_steps_command(reports, notified):
    # each step's record is None while its function runs and what it
    # answered (as a command) once it returned
    r = Seeing(answers=(X.eContinueOrOK, True, False))
    r.notified = notified
    task = d.bind(r)
    d.run_on_thread(r, task)
    assert r.log.count("run") == 3 and r.held == [None] * 4
    assert r._AbsRunnable__ag._xcmdReturn is X.eContinueOrOK  # the last notification's answer
    assert reports == []


# ------------------------------------------------------------------ reference counts

COMMANDS = ("eContinueOrOK", "eStopOrNOK", "eAbortOrFailed", "eCancelOrNOK")


def command_counts():
    return {m: __import__("sys").getrefcount(getattr(X, m)) for m in COMMANDS}


class Busy(AR):
    """Runs `cycles` cycles, each feeding its own queues with `per` messages."""

    def __init__(self, cycles, per, internal):
        AR.__init__(self)
        self._xcard.runPhaseFreqMS = 1
        self.cycles, self.per, self.internal = cycles, per, internal
        self.ran = self.got = 0

    def _RunExecutable(self):
        self.ran += 1
        if self.ran > self.cycles:
            return False
        for i in range(self.per):
            self._xqueue.PushNowait(AR._ARBackLogLine(False, self.ran * 100 + i + 1, b"d"))
            if self.internal:
                self._SendMessage(d.Message(internal=True))
        return True

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.got += 1
        return True


class BusyAutoInt(Busy):
    def _ProcessInternalMsg(self, msg_, callback_=None):
        self.got += 1
        return True


class BusyCustomInt(Busy):
    def _ProcessInternalQueue(self, q):
        while q.PopNowait() is not None:
            self.got += 1
        return True


@pytest.mark.parametrize("cls,internal", [(Busy, False), (BusyAutoInt, True), (BusyCustomInt, True)])
def test_cycles_and_messages_leave_the_command_counts_as_they_were(dispatcher_attrs, cls, internal):
    # The run loop hands the commands it shares with every task on borrowed:
    # a reference taken and not given back per cycle or per message shows
    # as hundreds here; the run's own records of its last command are a few.
    AR._ARBackLogLine._FwDispInst = d.Dispatcher()
    cycles, per = 300, 3
    r = cls(cycles, per, internal)
    task = d.bind(r, xq=d.Queue(), iq=d.Queue() if internal else None)
    # A collection inside the window would free what earlier tests left and
    # move the members' counts: none runs there.
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        before = command_counts()
        d.run_on_thread(r, task, timeout=60)
        after = command_counts()
    finally:
        if was_enabled:
            gc.enable()
    assert r.ran == cycles + 1 and r.got == cycles * per * (2 if internal else 1), (r.ran, r.got)
    drift = {m: after[m] - before[m] for m in COMMANDS}
    assert all(abs(v) <= 8 for v in drift.values()), drift
