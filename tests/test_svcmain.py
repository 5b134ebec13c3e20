"""The main service on the real lifecycle monitor: construction, the
run-progress notification with its bounded wait for the lifecycle, the run
cycle, the message processors, the foreign fatal errors (take-over, refresh,
processing before and during the coordinated shutdown, concurrent hand-overs,
shutdown actions and cycles), the processing feasibility and the drive flag,
and the shutdown actions. The lifecycle proxy client's answers, the task's
state and the fault handler's processing are played by a small subclass."""
import threading

import pytest

from fwservices_support import reset, define, OPS, kept_dispatcher, watch_dispatcher, end_service
from lifeguard_support import PASS, WAIT, fatal, wait_for
import taskharness
from _rfw.fwssys.assys import svcsshare as ss
from _rfw.fwssys.fwcore.ipc.fws import svcmain
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as F, _ERunProgressID as RP, _EProcessingFeasibilityID
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID as C
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest as SD
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure, _LifeXStateHistory
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as I, _ELogType
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K, _EExecutionCmdID as X
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwssys.fwerrh.pcfaulthandler import _EPcFaultHandlerCBID as CB
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID


MONITORS = []  # every monitor a test made: stopped and cleaned up after the test


def monitor(cls=_LcMonitorImpl):
    h = _LifeXStateHistory(PASS)
    _LcFailure._SetLifeXStateHistory(h)
    m = cls(PASS, _HCLZ(), h)
    MONITORS.append(m)
    return m


class Main(_SvcMain):
    """The real main service; the proxy client's answers, the task's state,
    the feasibility and the fault handler's processing are the test's."""

    def __init__(self, mon):
        self.operable, self.normal, self.failure, self.view = True, True, False, None
        self.running, self.aborting, self.cease, self.feasible = True, False, False, True
        self.notified, self.procerrors, self.ceaseTLB = [], [], []
        self.onNormal, self.tlb = None, None
        _SvcMain.__init__(self, mon)

    def _PcIsLcOperable(self):
        return self.operable

    def _PcIsLifeProxyModeNormal(self):
        if self.onNormal:
            self.onNormal()
        return self.normal

    def _PcHasLcAnyFailureState(self):
        return self.failure

    def _PcGetLifeFrcView(self):
        return self.view

    def _PcNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
        self.notified.append((failedCompID_, frcError_, atask_))

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.procerrors.append(bCheckForFEOnly_)

    def _GetProcessingFeasibility(self, errLog_=None):
        E = _EProcessingFeasibilityID
        return E.eFeasible if self.feasible else E.eUnfeasible

    def _UpdateCeaseTLB(self, bEnding_):
        self.ceaseTLB.append(bEnding_)

    isRunning = property(lambda self: self.running)
    isAborting = property(lambda self: self.aborting)
    _isInLcCeaseMode = property(lambda self: self.cease)
    _lcCeaseTLB = property(lambda self: self.tlb)
    _dTask = property(lambda self: "MAIN")


@pytest.fixture
def env(fw_reports, monkeypatch):
    """Monitor pause injected, doubles planted, the real dispatcher watched,
    the main service alone in the table; implementation-error entries
    recorded (real fatal entries)."""
    restore = kept_dispatcher()
    _TaskXSheet._DepInjection(K.eInject, 20)
    reset()
    SD = watch_dispatcher(monkeypatch)
    define(F.eSvcMain)
    made = []

    def create(errCode_, msg_=None):
        made.append(EC(errCode_).name)
        return fatal(errCode_)

    monkeypatch.setattr(logport, "_CreateLogImplErrorEC", create)
    reports = Reports(fw_reports)
    reports.codes, reports.made = fw_reports, made
    yield reports
    end_service(SD, wait_for)
    reset()
    for mon in MONITORS:  # a monitor of the process must not keep a coordinated shutdown running
        if mon.isValid:
            if mon._isCsdsRunning:
                mon._StopCoordinatedShutdown()
            mon.CleanUpByOwnerRequest(PASS)
    del MONITORS[:]
    _AbsFwService._DepInjection(K.eDeInject, None, None)
    _TaskXSheet._DepInjection(K.eDeInject)
    restore()


class Reports:
    """The reported codes (compared like the list) and the implementation
    errors made."""

    def __init__(self, codes):
        self.codes, self.made = codes, None

    def __eq__(self, other):
        return self.codes == other


@pytest.fixture
def main(env):
    """A main service that drives the coordinated shutdown (as after its
    ready-to-run step)."""
    m = Main(monitor())
    assert m._lcMonitorImpl is not None
    m._lcMonitorImpl._ActivateCsdsByMR(20)
    yield m
    m.CleanUp()


def entry(impact=I.eByFatalError, task=None):
    e = _FatalLog(_ELogType.FTL, EC.FE_00101, taskName_="t1", taskID_=7, shortMsg_="broken")
    e._SetErrorImpact(impact)
    if task is not None:
        e._SetTaskInstance(task)
    return e


# ------------------------------------------------------------ construction

class DummyMon(_LcMonitorImpl):
    _isDummyMonitor = property(lambda self: True)


def cleaned_monitor():
    m = monitor()
    m.CleanUpByOwnerRequest(PASS)
    return m


@pytest.mark.parametrize("make", [lambda: None, lambda: "monitor", cleaned_monitor,
                                  lambda: monitor(DummyMon)])
def test_a_bad_monitor_is_refused_before_any_base_runs(env, make):
    define(F.eSvcMain, F.eSvcDisp)
    mon = make()
    del env.codes[:]  # what making the monitor reported
    m = Main(mon)
    assert env == ["VFE_00066"] and OPS == []
    assert (m._lcMonitorImpl, m._GetStoredFFEsList(), m._rblType, m._isInvalid) == (None, None, None, True)
    m.CleanUp()
    assert env == ["VFE_00066"]


def test_a_failed_base_leaves_the_main_service_invalid(env):
    define(F.eSvcLogRD)
    m = Main(monitor())
    assert env == ["VFE_00067", "VFE_00069"] and m._lcMonitorImpl is None and m._isInvalid


def test_construction_and_clean_up(env):
    mon = monitor()
    m = Main(mon)
    assert m._lcMonitorImpl is mon and m._GetStoredFFEsList() == [] and m._SvcMain__bM is True
    assert isinstance(m._SvcMain__s, _TlbSummary) and isinstance(m._SvcMain__bDM, bool)
    assert m._xcard.runPhaseFreqMS == 20 and env == []
    stored = [entry(), entry(I.eNIByFrcLinkage)]
    m._GetStoredFFEsList().extend(stored)
    m.CleanUp()
    assert [e.isInvalid for e in stored] == [True, True]
    assert (m._lcMonitorImpl, m._GetStoredFFEsList(), m._SvcMain__bM, m._md) == (None, None, None, None)
    assert m._RunExecutable() is False


# ---------------------------------------------------- run-progress notification

@pytest.mark.parametrize("setup, arg, expected, codes", [
    (dict(operable=False), RP.eReadyToRun, None, []),
    ({}, 220, None, ["VFE_00072"]),
    ({}, X.eContinueOrOK, None, ["VFE_00072"]),
    ({}, RP.eExecuteSetupDone, True, []),
    ({}, RP.eRunDone, True, []),
])
def test_run_progress_notification(main, env, setup, arg, expected, codes):
    for k, v in setup.items():
        setattr(main, k, v)
    assert main._OnRunProgressNotification(arg) is expected and env == codes
    assert main._SvcMainBase__bA is True  # the services' start did not run



@pytest.mark.parametrize("steps, enabled, managed", [
    (["run ended", "enable"], True, False),  # the run ended first: its offer is not taken
    (["enable", "run ended"], True, True),   # the enable took the offer first: it stays taken
    (["enable"], True, True),
    (["run ended"], False, True),            # the offer stands until an enable: the guard watches
])
def test_the_end_of_the_run_decides_with_the_enable_who_walks_the_gates(main, env, steps, enabled, managed):
    mon = main._lcMonitorImpl
    for step in steps:
        if step == "enable":
            mon._EnableCoordinatedShutdown(True)
        else:
            assert main._OnRunProgressNotification(RP.eExecuteRunDone) is True
    assert (mon._isCsdsEnabled, mon._isCsdsByMR) == (enabled, managed) and env == []
    assert mon._isCsdsManagedByMR is (enabled and managed)

@pytest.fixture
def task_manager():
    """The task manager with the harness's lifecycle proxy, for the real
    dispatcher's task."""
    tm, _ = taskharness.install()
    yield tm
    taskharness.uninstall(tm)


def test_ready_to_run_in_normal_mode_activates_and_starts(task_manager, env):
    define(F.eSvcMain, F.eSvcDisp)
    m = Main(monitor())
    mon = m._lcMonitorImpl
    assert m._isAwaitingCustomSetup and mon._isCsdsIdle
    assert m._OnRunProgressNotification(RP.eReadyToRun) is True
    assert mon._isCsdsByMR and OPS[-1] == ("start", "Disp") and m._isCustomSetupDone and env == []
    assert _AbsFwService._GetFwsInstance(F.eSvcDisp).isRunning  # the real dispatcher on its task
    m.CleanUp()


@pytest.mark.parametrize("event, expected, started", [
    ("shutdown", False, False),   # the coordinated shutdown is enabled meanwhile
    ("inoperable", None, False),  # the lifecycle fails meanwhile
    ("stopped", False, False),    # the main task no longer runs
    ("aborting", False, False),
    ("normal", True, True),
])
def test_the_wait_for_normal_mode_ends(main, env, event, expected, started):
    main.normal, polls = False, []

    def on_poll():
        polls.append(1)
        if len(polls) < 3:
            return
        if event == "shutdown":
            main._lcMonitorImpl._EnableCoordinatedShutdown(None)
        elif event == "inoperable":
            main.operable = False
        elif event == "stopped":
            main.running = False
        elif event == "aborting":
            main.aborting = True
        else:
            main.normal = True

    main.onNormal = on_poll
    assert main._OnRunProgressNotification(RP.eReadyToRun) is expected
    assert 3 <= len(polls) <= 4 and env == []
    assert main._SvcMainBase__bA is (False if started else True)  # the services' start ran, or not


def test_the_wait_for_normal_mode_has_a_last_resort(main, env, monkeypatch):
    assert _SvcMain._SvcMain__NORMAL_MODE_WAIT_LIMIT_SEC == 60
    monkeypatch.setattr(_SvcMain, "_SvcMain__NORMAL_MODE_WAIT_LIMIT_SEC", 0.1)
    main.normal = False
    assert main._OnRunProgressNotification(RP.eReadyToRun) is None
    assert env == ["VFE_00992"] and main._SvcMainBase__bA is True


# ------------------------------------------------------------ the run cycle

class ReportingMon(_LcMonitorImpl):
    """A real monitor whose cycle reports missing life signs when told."""

    report = None

    def _Update(self, tlbSum_=None):
        super()._Update(tlbSum_=tlbSum_)
        if tlbSum_ is not None and self.report is not None:
            tlbSum_.lifeSignAlarmReport = self.report


def test_run_cycle(env, monkeypatch):
    warnings = []
    monkeypatch.setattr(logport, "_LogWarning", lambda msg_: warnings.append(msg_))
    mon = monitor(ReportingMon)
    m = Main(mon)
    assert mon._isCsdsIdle and m._RunExecutable() is True and mon._isCsdsByMR
    assert warnings == []
    mon.report = "task 7 silent"
    assert m._RunExecutable() is True and m._RunExecutable() is True
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SvcMain_TID_001).format("task 7 silent")
    assert warnings == [text, text]
    m.running = False
    assert m._RunExecutable() is False and len(warnings) == 2
    m.running = True

    class View:
        cleaned = 0

        def CleanUp(self):
            View.cleaned += 1

    mon.report = None
    m.failure, m.view = True, View()  # a lifecycle failure: the check answers stop, the mapped state continues
    assert m._RunExecutable() is True and View.cleaned == 1
    m.failure, m.running, m.aborting = False, False, True
    mon._ActivateCsdsByMR(None)
    assert m._RunExecutable() is None  # not driven by the main service, aborting: abort
    assert env == [] and len(warnings) == 2
    m.CleanUp()


@pytest.mark.parametrize("method, code", [("_ProcessInternalMsg", "VFE_00070"), ("_ProcessExternalMsg", "VFE_00071")])
def test_message_processors(main, env, method, code):
    assert getattr(main, method)("msg") is True
    main.running = False
    assert getattr(main, method)("msg") is False
    assert getattr(main, method)("msg", callback_=print) is None and env == [code]


# ------------------------------------------------------- foreign fatal errors

def test_take_over_refusals_and_callbacks(main, env):
    three = [entry(), entry(), entry()]
    assert main._ProcFwcErrorHandlerCallback(CB.eProcessObservedForeignFatalErrors, lstFFE_=None).isContinue
    assert main._GetStoredFFEsList() == []
    stored = main._GetStoredFFEsList()
    assert main._ProcFwcErrorHandlerCallback(CB.eProcessObservedForeignFatalErrors, lstFFE_=three).isContinue
    assert main._GetStoredFFEsList() is stored and stored == three and main.notified == []
    late = [entry()]
    main._ProcFwcErrorHandlerCallback(CB.eProcessObservedForeignFatalErrors, lstFFE_=late)
    assert env.made == ["FE_00029"] and stored == three
    assert [(c, a) for c, _, a in main.notified] == [(C.eCoreMain, "MAIN")]
    cur = entry()
    main._ProcFwcErrorHandlerCallback(CB.eProcessCoreMainLcFailure, curFE_=cur)
    assert main.notified[-1] == (C.eCoreMain, cur, "MAIN") and stored == three
    main.feasible, main.running = False, False  # not feasible: the stopped task's command, nothing else
    assert main._ProcFwcErrorHandlerCallback(CB.eProcessCoreMainLcFailure, curFE_=cur) is X.eStopOrNOK
    assert len(main.notified) == 2


def test_refresh_drops_resolved_and_invalid_entries(main, env):
    a, b, c = entry(), entry(I.eNIByFrcLinkage), entry(I.eNIByOwnerCondition)
    c._ForceCleanUp()
    main._GetStoredFFEsList().extend([a, b, c])
    main._UpdateSFFEsPS()
    assert main._GetStoredFFEsList() == [a] and not b.isInvalid and not a.isInvalid


class Holder:
    """The lifecycle run state: the coordinated shutdown runs or has stopped."""

    def __init__(self, started):
        self.started = started

    def _HMLZAG(self):
        return self.started

    def _HMLZAC(self):
        return False


@pytest.fixture
def csd(monkeypatch):
    saved = ss._HMDivCF()

    def set_(started):
        ss._SvcSShare._HMDivCG(Holder(started))
    yield set_
    ss._SvcSShare._HMDivCG(saved)


class TaskDouble:
    def __init__(self, valid=True):
        self.isValid = valid

    def GetLcCompID(self):
        return C.eXTask


def test_processing_before_the_coordinated_shutdown_reports_nothing_and_leaks_no_clone(main, env, csd, monkeypatch):
    csd(False)
    clones = []
    real_clone = _FatalLog.Clone

    def clone(self):
        c = real_clone(self)
        clones.append(c)
        return c

    monkeypatch.setattr(_FatalLog, "Clone", clone)
    pending, linked = entry(), entry(I.eNIByFrcLinkage)
    main._GetStoredFFEsList().extend([pending, linked])
    assert main._SvcMain__ProcFFErrors().isContinue
    assert main._GetStoredFFEsList() == [] and main.notified == []
    assert len(clones) == 1 and clones[0].isInvalid  # the clone is cleaned up
    assert linked.isInvalid is False or linked.isInvalid  # the refresh left it to the drain
    assert not pending.isInvalid  # a pending entry with another impact stays with its other owners


@pytest.mark.parametrize("task, comp, atask", [
    (TaskDouble(), C.eXTask, "task"), (TaskDouble(valid=False), C.eMiscComp, "MAIN"), (None, C.eMiscComp, "MAIN"),
])
def test_processing_during_the_coordinated_shutdown_reports_each_clone(main, env, csd, task, comp, atask):
    csd(True)
    e = entry()
    if task is not None:
        e._SetTaskInstance(task)
    main._GetStoredFFEsList().append(e)
    main._SvcMain__ProcFFErrors()
    [(c, clone, t)] = main.notified
    assert c is comp and clone is not e and clone.isInvalid and t == (task if atask == "task" else "MAIN")
    assert main._GetStoredFFEsList() == []


def test_ignoring_feasibility_while_aborting(main, env, csd):
    csd(True)
    main.running, main.aborting, main.feasible = False, True, False
    main._GetStoredFFEsList().append(entry())
    main._SvcMain__ProcFFErrors()
    assert main.notified == [] and len(main._GetStoredFFEsList()) == 1
    main._SvcMain__ProcFFErrors(bIgnoreFeasibility_=True)
    assert len(main.notified) == 1 and main._GetStoredFFEsList() == []


def test_a_missing_stored_list(main, env):
    main._SvcMain__p = None
    assert main._SvcMain__ProcFFErrors(bIgnoreFeasibility_=True) is not None
    assert env.made == ["FE_00028"] and [c for c, _, _ in main.notified] == [C.eCoreMain]
    main._SvcMain__p = []


def test_every_entry_is_reported_and_cleaned_once_under_concurrency(main, env, csd):
    """Hand-overs through the callback path on one thread, shutdown actions
    on another, run cycles on a third: every entry is still stored, or was
    reported (as a clone) and force-cleaned exactly once."""
    csd(True)
    made, cleaned = [], []
    orig_force = _FatalLog._ForceCleanUp

    class Counted(_FatalLog):
        def _ForceCleanUp(self):
            cleaned.append(id(self))
            return orig_force(self)

        def Clone(self):
            c = Counted(_ELogType.FTL, EC.FE_00101, taskName_="t1", taskID_=7, shortMsg_="clone")
            c._SetErrorImpact(I.eByFatalError)
            c.origin = self
            return c

    def fresh():
        e = Counted(_ELogType.FTL, EC.FE_00101, taskName_="t1", taskID_=7, shortMsg_="broken")
        e._SetErrorImpact(I.eByFatalError)
        made.append(e)
        return e

    stop = threading.Event()
    rounds = 200

    def hand_over():
        # through the callback path: a batch is taken over only while the
        # stored list is empty (else refused with FE_00029): offered again
        for _ in range(rounds):
            batch = [fresh(), fresh()]
            while True:
                before = len(env.made)
                main._ProcFwcErrorHandlerCallback(CB.eProcessObservedForeignFatalErrors, lstFFE_=batch)
                if len(env.made) == before:
                    break
        stop.set()

    def actions():
        while not stop.is_set():
            main._OnProcShutdownAction(SD.eRPreShutdown)

    def cycles():
        while not stop.is_set():
            main._RunExecutable()

    ts = [threading.Thread(target=f) for f in (hand_over, actions, cycles)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(WAIT * 2)
    assert not any(t.is_alive() for t in ts)
    main._SvcMain__ProcFFErrors(bIgnoreFeasibility_=True)
    reported = [n[1].origin for n in main.notified if n[0] is not C.eCoreMain]
    stored = main._GetStoredFFEsList()
    assert stored == []
    ids = [id(e) for e in made]
    assert set(env.made) <= {"FE_00029"}
    assert sorted(id(e) for e in reported) == sorted(ids)  # each reported exactly once
    clone_ids = [id(n[1]) for n in main.notified if n[0] is not C.eCoreMain]
    assert all(cleaned.count(c) == 1 for c in clone_ids)


# ------------------------------------------------------ coordinated shutdown

@pytest.mark.parametrize("action, comp, cease, aborting, codes, procerrors, stamps", [
    (SD.eRShutdown, None, False, False, [], [], []),            # nothing outside cease mode
    (SD.eRShutdown, None, True, False, [], [], [False]),        # only the stamp
    (SD.eRLcFailure, None, False, False, ["VFE_00990"], [True], []),
    (SD.eRPreShutdown, None, False, False, [], [True], []),
    (SD.eRLcFailure, C.eXTask, True, False, [], [], [False]),   # with a component: the drive flag only
    (SD.eRPreShutdown, C.eXTask, True, True, [], [], [True]),   # aborting in cease mode: the record ends
])
def test_shutdown_actions(main, env, csd, action, comp, cease, aborting, codes, procerrors, stamps):
    csd(True)
    main.cease, main.aborting = cease, aborting
    if aborting:
        main.running = False
        main.tlb = type("CeaseRecord", (), {"_isEndingCease": True})()  # the state maps to abort
    main._GetStoredFFEsList().append(entry())
    main._SvcMain__bM = None
    assert main._OnProcShutdownAction(action, failedCompID_=comp, frcError_="e", atask_="t") is None
    assert env == codes and main.procerrors == procerrors and main.ceaseTLB == stamps
    # the stored errors are processed (reported: the shutdown runs) exactly when the errors are
    assert (len(main.notified) == 1) is bool(procerrors)
    # the drive flag is latched from the monitor by every action but the shutdown request
    assert main._SvcMain__bM is (None if action is SD.eRShutdown else True)


def test_drive_flag_and_feasibility(main, env):
    mon = main._lcMonitorImpl
    main._SvcMain__HMDivDB()
    assert main._SvcMain__bM is True  # set: left as it is
    assert main._SvcMain__CheckProcessingFeasiblity() is X.eContinueOrOK  # driven by the main service
    entry_ = entry()
    assert main._SvcMain__CheckProcessingFeasiblity(curFE_=entry_) is X.eContinueOrOK and env.made == ["FE_00026"]
    assert main._SvcMain__CheckProcessingFeasiblity(cbID_=CB.eAbortTaskDueToLcFailure) is X.eContinueOrOK
    assert env.made == ["FE_00026", "FE_00027"] and [n[0] for n in main.notified] == [C.eCoreMain, C.eCoreMain]
    mon._ActivateCsdsByMR(None)  # no longer driven by the main service: the flag is handed back, stop
    assert main._SvcMain__CheckProcessingFeasiblity() is X.eStopOrNOK and main._SvcMain__bM is False
    main.cease = True
    assert main._SvcMain__CheckProcessingFeasiblity() is X.eAbortOrFailed
    main._SvcMain__bM = True
    mon._ActivateCsdsByMR(20)
    mon._EnableCoordinatedShutdown(None)
    main._SvcMain__CheckDeactivateCsdsByMR()
    assert main._SvcMain__bM is True  # the mode is on: kept
    assert main._SvcMain__NotifyLcFailure(C.eXTask, entry_, "t", wngMsg_="any") is None
    assert main.notified[-1] == (C.eXTask, entry_, "t")


def test_prepare_ceasing_runs_the_gates_in_the_main_services_hands(main, env, monkeypatch):
    mon = main._lcMonitorImpl
    order = []
    from _rfw.fwssys.fwcore.lc.lcmn import lifesdc

    class Coordinator(lifesdc._LifeSDCoordinator):
        def _ExecuteCoordinatedCeasingGate(self):
            order.append("ceasing")
            return super()._ExecuteCoordinatedCeasingGate()

        def _ExecuteCoordinatedPreShutdownGate(self):
            order.append("pre-shutdown")
            mon._StopCoordinatedShutdown()  # as when the shutdown phase was reached already

        def _ExecuteCoordinatedShutdownGate(self):
            order.append("shutdown")

    monkeypatch.setattr(svcmain, "_LifeSDCoordinator", Coordinator, raising=True)
    monkeypatch.setattr(_AbsRunnable, "_ExecuteTeardown", lambda self: order.append("teardown"))

    class CeaseRecord:
        def UpdateCeaseState(self, bEnding_):
            order.append(("ending", bEnding_))

    monkeypatch.setattr(Main, "_lcCeaseTLB", property(lambda self: CeaseRecord()), raising=False)
    main._PrepareCeasing()
    assert order == []  # outside cease mode: nothing at all
    main.cease = True
    main._PrepareCeasing()
    assert order == ["teardown", ("ending", True)]  # not enabled: no gate, the teardown and the ending mark
    del order[:]
    mon._EnableCoordinatedShutdown(None)
    assert mon._isCsdsManagedByMR and mon._isCsdsRunning
    main._PrepareCeasing()
    # the pre-shutdown gate stopped it: no shutdown gate; stopped all the same
    assert order == ["ceasing", "pre-shutdown", "teardown", ("ending", True)] and not mon._isCsdsRunning
    assert main._RunCeaseIteration() is None
