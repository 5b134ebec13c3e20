"""The lifecycle guard: construction and registration, setters, predicates,
text and owner clean-up; recording and the 21 queries; the monitor thread
with its set-up step, alive check, shutdown drive, stop and join. A guard
registers a process-wide singleton and the lifecycle failure registry keeps
the first failure, so each scenario runs in a fresh interpreter."""
import sys
import textwrap

import pytest

from conftest import run_py, run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
from lifeguard_support import *
from _rfw.fwssys.fwcore.lc import lifeguard
from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT, _EErrorImpact as EI
from _rfw.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from _rfw.fwssys.fwcore.logging import vlogport
GS = _LifeGuard._ELifeGuardState
C = _ELcCompID
R = capture_reports()
hist = history()
def alive():
    return [t.name for t in threading.enumerate() if t is not threading.main_thread()]
"""


def scenario(code, timeout=120):
    return run_scenario(PRELUDE, code, timeout)


def test_module_surface_and_no_gil():
    scenario("""
        assert sys._is_gil_enabled() is False
        pub = [n for n in vars(lifeguard) if not n.startswith('__')]
        assert pub == ['_LifeGuard'], pub
        from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeGuard
        assert issubclass(_LifeGuard, _ILifeGuard)
        import zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeguard as full
        assert full is lifeguard
        assert [(m.name, m.value) for m in GS] == [('eFailed', -1), ('eInitialized', 0), ('ePendingRun', 1),
            ('eRunning', 2), ('ePendingStop', 3), ('eDone', 4)]
        assert _LifeGuard._LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE is None
    """)


def test_construction_rows():
    scenario("""
        mgr = Manager()
        g = _LifeGuard(PASS, mgr)
        assert _ILifeGuard._sgltn is g and g._LifeGuard__isInvalid is False and R == []
        assert g.ToString() == 'LcGuard: state=Initialized'
        assert g._LifeGuard__f == 20 and g._LifeGuard__mst is GS.eInitialized
        # a second guard: refused, the first unharmed
        g2 = _LifeGuard(PASS, mgr)
        assert R == ['FE_LCSF_039'] and _ILifeGuard._sgltn is g and g2._LifeGuard__isInvalid
        assert g2.ToString() == '' and g2.isLcOperable is False and g2.GetLcCompFrcView(C.eLifeMgr) is None
        assert g._GSetLcOperationalState(C.eLifeMgr, True) is True and g.isLcOperable is True
        assert _LcFailure.IsLcErrorFree() is False
        # clean-up: a foreign pass ignored, twice harmless
        g.CleanUpByOwnerRequest(99)
        assert _ILifeGuard._sgltn is g
        g.CleanUpByOwnerRequest(PASS); g.CleanUpByOwnerRequest(PASS)
        assert _ILifeGuard._sgltn is None and g.isLcOperable is False and g._GGetLifeState() is None
        # the lifecycle already failed: refused, no FE_LCSF_041, registered, next refused
        del R[:]
        g3 = _LifeGuard(PASS, mgr)
        assert g3._LifeGuard__isInvalid and R == [] and _ILifeGuard._sgltn is g3
        _LifeGuard(PASS, mgr)
        assert 'FE_LCSF_039' in R and 'FE_LCSF_041' not in R
    """)


def test_wrong_manager_stays_registered():
    scenario("""
        g = _LifeGuard(PASS, object())
        assert R == ['FE_LCSF_040'] and _ILifeGuard._sgltn is g and g._LifeGuard__isInvalid
        g.CleanUpByOwnerRequest(PASS)
        assert _ILifeGuard._sgltn is g
        _LifeGuard(PASS, Manager())
        assert R[:2] == ['FE_LCSF_040', 'FE_LCSF_039']
    """)


def test_concurrent_constructions_register_exactly_one():
    scenario("""
        mgr = Manager(); made = []; bar = threading.Barrier(8)
        def mk():
            bar.wait(WAIT); made.append(_LifeGuard(PASS, mgr))
        ts = [threading.Thread(target=mk) for _ in range(8)]
        [t.start() for t in ts]; [t.join(WAIT) for t in ts]
        # exactly one registers; the others are refused (the registered one may
        # meet their failure records and end invalid, as a refusal would)
        assert len(made) == 8 and sum(_ILifeGuard._sgltn is g for g in made) == 1
        assert R.count('FE_LCSF_039') == 7
    """)


def test_setters_predicates_and_mon_data():
    scenario("""
        g = _LifeGuard(PASS, Manager())
        for bad in (0, -5, 2.5, True):
            g._GUpdateRunCycleLoopTimespanMS(bad)
        assert R == ['VFE_00347'] * 4 and g._LifeGuard__f == 20
        g._GUpdateRunCycleLoopTimespanMS(1); assert g._LifeGuard__f == 1
        from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
        from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
        class Dummy(_LcMonitorImpl):
            _isDummyMonitor = property(lambda self: True)
        gone = _LcMonitorImpl(PASS, _HCLZ(), hist); gone.CleanUpByOwnerRequest(PASS)
        dummy = Dummy(PASS, _HCLZ(), hist)
        for m in (None, gone, dummy, object()):
            g._GSetLcMonitorImpl(m)
        assert g._LifeGuard__m is None
        real = _LcMonitorImpl(PASS, _HCLZ(), hist)
        g._GSetLcMonitorImpl(real)
        for m in (None, gone, dummy):
            g._GSetLcMonitorImpl(m)
        assert g._LifeGuard__m is real
        assert (g._isGRunning, g._LifeGuard__isGStarted, g._LifeGuard__isGStopped, g._LifeGuard__isGFailed) == (False,) * 4
        md = _LifeGuard._LcMonData(20)
        assert md.isAliveAlarmOn is False and md.aliveCounter is None and md._hpDivAB is None
        md.aliveAlarmCounter = 20; assert md.isAliveAlarmOn is False
        md.aliveAlarmCounter = 21; assert md.isAliveAlarmOn is True
        md._Update(False, None, 5)
        assert (md.isShutdownEnabled, md._hpDivAB, md.aliveCounter) == (False, None, 5)
        md.aliveCounter = 7; md._Update(False, None, 7)  # nothing differs
        md._Update(False, None, 9); assert md.aliveCounter == 9 and md.aliveAlarmCounter == 21
        md.CleanUp(); assert md.aliveAlarmCounter is None and md.isAliveAlarmOn is False
        g.CleanUpByOwnerRequest(PASS)
        assert g._LifeGuard__m is None and g.ToString() == ''
    """)


def test_recording_checks_and_relay():
    scenario("""
        seen = []
        mgr = Manager(on_failure=lambda *a: seen.append(g.isLcOperable))
        g = _LifeGuard(PASS, mgr)
        class T(_AbsCoreTask): pass
        task = T()
        # argument checks in order, only the first logs
        assert g._GSetLcOperationalState(1, None) is False
        assert g._GSetLcOperationalState(C.eLifeMgr, None) is False
        assert g._GSetLcOperationalState(C.eLifeMgr, 1) is False
        assert g._GSetLcOperationalState(C.eLifeMgr, True, atask_=object()) is False
        assert g._GSetLcFailure(1, None) is False
        assert g._GSetLcFailure(C.eCoreMain, None) is False
        assert g._GSetLcFailure(C.eCoreMain, fatal(), atask_=5) is False
        assert R == ['VFE_00348', 'VFE_00349', 'VFE_00349', 'VFE_00350', 'VFE_00351', 'VFE_00352', 'VFE_00353']
        del R[:]
        assert g._GSetLcOperationalState(C.eLifeMgr, True) is True and g.isLcStarted and g.isLcOperable
        # relay: the fatal entry's task, reply flag, and the manager runs without the guard lock
        assert g._GSetLcFailure(C.eCoreMain, fatal()) is True
        assert mgr.calls[-1][:4] == ('failure', C.eCoreMain, None, True) and seen == [False]
        assert g.isCoreMainFailed and g.hasLcAnyFailureState and not g.isLcOperable
        assert g.HasLcCompFRC(C.eCoreMain) is True and g.GetLcCompFrcView(C.eCoreMain) is not None
        assert g.lifeFrcView is not None
        # skip reply: the manager is not called, whatever the state answers
        n = len(mgr.calls)
        g._GSetLcFailure(C.eMiscComp, fatal(EC.FE_00102), bSkipReply_=True)
        assert len(mgr.calls) == n
        # the flag queries on the mask
        assert (g.isLcCoreOperable, g.isTaskManagerStarted, g.isLcStopped, g.isCoreMainFailed) == (True, False, False, True)
        g.CleanUpByOwnerRequest(PASS)
        qs = ['isLcOperable', 'isLcCoreOperable', 'isLcStarted', 'isTaskManagerStarted', 'isCoreMainStarted',
              'isMainXTaskStarted', 'isLcStopped', 'isTaskManagerStopped', 'isCoreMainStopped', 'isMainXTaskStopped',
              'isLcFailed', 'isTaskManagerFailed', 'isFwCompFailed', 'isCoreMainFailed', 'isXTaskFailed',
              'isMainXTaskFailed', 'isMiscCompFailed', 'hasLcAnyFailureState', 'lifeFrcView']
        assert all(getattr(g, q) is False for q in qs)
        assert g.HasLcCompFRC(C.eCoreMain) is False and g.GetLcCompFrcView(C.eCoreMain) is None
        assert g._GSetLcFailure(C.eCoreMain, fatal()) is False and g._GSetLcOperationalState(C.eLifeMgr, True) is False
        assert R == []
    """)


def test_refused_requests_and_exceptions_leave_lock_free():
    scenario("""
        def boom(*a): raise KeyError('mgr')
        mgr = Manager(on_failure=boom)
        g = _LifeGuard(PASS, mgr)
        assert g._GSetLcOperationalState(C.eLifeMgr, True) is True
        try:
            g._GSetLcFailure(C.eCoreMain, fatal()); raise AssertionError
        except KeyError:
            pass
        # the lock is free: another thread's query answers
        out = []
        t = threading.Thread(target=lambda: out.append(g.hasLcAnyFailureState)); t.start(); t.join(WAIT)
        assert out == [True]
        # a refused failure: VUE_00031, manager not called again
        n = len(mgr.calls)
        assert g._GSetLcOperationalState(C.eLifeMgr, False) is True and g.isLcStopped
        del R[:]
        assert g._GSetLcOperationalState(C.eLifeMgr, True) is False and R[-1] == 'VUE_00030'
        assert g._GSetLcFailure(C.eCoreMain, fatal()) is False
        assert R[-1] == 'VUE_00031' and len(mgr.calls) == n
    """)


def test_get_life_state_bypass_while_lock_held():
    scenario("""
        entered, go = threading.Event(), threading.Event()
        class SlowFatal(_FatalLog):
            def Clone(self):
                entered.set(); go.wait(WAIT)
                return super().Clone()
        g = _LifeGuard(PASS, Manager())
        g._GSetLcOperationalState(C.eLifeMgr, True)
        e = SlowFatal(LT.FTL, EC.FE_00101, taskName_="t1", taskID_=7, shortMsg_="x"); e._SetErrorImpact(EI.eByFatalError)
        t = threading.Thread(target=lambda: g._GSetLcFailure(C.eCoreMain, e, bSkipReply_=True)); t.start()
        assert entered.wait(WAIT)
        st = g._GGetLifeState(bBypassApiLock_=True)
        assert st is not None
        got = []
        q = threading.Thread(target=lambda: got.append(g._GGetLifeState())); q.start()
        q.join(0.3); assert q.is_alive() and got == []
        go.set(); t.join(WAIT); q.join(WAIT)
        assert got == [st] and g.isCoreMainFailed
    """)


def test_start_refusals_and_setup_outcomes():
    scenario("""
        gate = threading.Event()
        def setup():
            gate.wait(WAIT); return True
        mgr = Manager(setup=setup)
        g = _LifeGuard(PASS, mgr)
        assert g._GStart(threading.Lock(), Runner()) is False
        assert g._GStart(RecSem(), None) is False
        assert R == ['VFE_00355', 'VFE_00356']
        sem, run = RecSem(), Runner(a='opts')
        t0 = time.monotonic()
        assert g._GStart(sem, run) is False  # a failure is already recorded
        assert time.monotonic() - t0 < 5 and not sem.acquire(timeout=0.2)
        assert g._LifeGuard__mst is GS.eRunning or g._LifeGuard__mst is GS.ePendingRun
        g._GStop(RecSem())  # during the set-up: ignored
        gate.set()
        assert sem.acquire(timeout=WAIT) and sem.releases == ['LcGuardMonitor']
        # a failure was recorded before, so the set-up counts as failed; no FE_LCSF_046
        assert g._LifeGuard__mst is GS.eFailed and R[-1] == 'VUE_00032'
        assert mgr.calls[0][:4] == ('HMBS', PASS, 'opts', None) and run._bS is True
        g._GJoin(); assert alive() == []
        assert g._GStart(RecSem(), Runner()) is False and R[-1] == 'VFE_00354'
        g.CleanUpByOwnerRequest(PASS); assert run.cleaned
    """)


@pytest.mark.parametrize("result", [True, False, "raise"])
def test_setup_step_success_failure_escape(result):
    scenario(f"""
        result = {result!r}
        def setup():
            if result == 'raise': raise RuntimeError('setup broke')
            return result
        mgr = Manager(setup=setup)
        g = _LifeGuard(PASS, mgr)
        sem = RecSem()
        started = g._GStart(sem, Runner())
        assert started is True or result is not True
        assert sem.acquire(timeout=WAIT)
        if result is True:
            assert g._isGRunning and R == [] and _LcFailure.IsLcErrorFree()
            stop = RecSem()
            g._GStop(stop); g._GStop(RecSem())  # the second is ignored
            assert stop.acquire(timeout=WAIT) and g._LifeGuard__mst in (GS.eDone, GS.ePendingStop)
            g._GJoin(); assert g._LifeGuard__mst is GS.eDone and stop.releases == ['LcGuardMonitor']
            g._GStop(RecSem()); assert g._LifeGuard__mst is GS.eDone
        else:
            assert wait_for(lambda: g._LifeGuard__mst is GS.eFailed)
            assert R == ['VUE_00032'] and _LcFailure.IsLcErrorFree() is False
        g._GJoin(); assert alive() == []
        g.CleanUpByOwnerRequest(PASS)
    """)


def test_start_thread_refused_and_join_on_monitor_thread():
    scenario("""
        from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
        orig = _TaskTools._StartHThread
        _TaskTools._StartHThread = staticmethod(lambda *a, **k: False)
        g = _LifeGuard(PASS, Manager())
        sem = RecSem()
        assert g._GStart(sem, Runner()) is False
        assert sem.acquire(timeout=0) and g._LifeGuard__mst is GS.eFailed and R == ['VUE_00032']
        g._GJoin()
        _TaskTools._StartHThread = orig
    """)
    scenario("""
        joined = []
        mgr = Manager(setup=lambda: (g._GJoin(), joined.append(1), True)[2])
        g = _LifeGuard(PASS, mgr)
        sem = RecSem(); g._GStart(sem, Runner())
        assert sem.acquire(timeout=WAIT) and joined == [1]
        s2 = RecSem(); g._GStop(s2); g._GJoin(); assert s2.acquire(timeout=0) and alive() == []
    """)


def test_clean_up_while_thread_runs():
    scenario("""
        gate = threading.Event()
        mgr = Manager(setup=lambda: (gate.wait(WAIT), True)[1])
        g = _LifeGuard(PASS, mgr)
        sem = RecSem(); g._GStart(sem, Runner())
        assert wait_for(lambda: mgr.calls)
        g.CleanUpByOwnerRequest(PASS)
        gate.set()
        assert sem.acquire(timeout=WAIT)
        th = [t for t in threading.enumerate() if t.name == 'LcGuardMonitor']
        for t in th: t.join(WAIT)
        assert alive() == []
    """)


ALIVE = """
    mon = FakeMon(hist, freq=FREQ)
    mgr = Manager()
    g = _LifeGuard(PASS, mgr)
    g._GSetLcMonitorImpl(mon)
    sem = RecSem(); g._GStart(sem, Runner()); assert sem.acquire(timeout=WAIT)
    md = g._LifeGuard__md
"""


# A monitor whose gates read closed for the guard's first two looks of each
# wait (before and after its first pause) and open from then on.
LATE_GATES = """
    class LateGates(FakeMon):
        def _look(self, name):
            looks = self.__dict__.setdefault("looks", {"pre": 0, "sd": 0})
            looks[name] += 1
            return looks[name] > 2
        @property
        def _isCsdsPreShutdownGateOpened(self):
            return self._look("pre")
        @property
        def _isCsdsShutdownGateOpened(self):
            return self._look("sd")
"""


@pytest.mark.parametrize("freq,offset", [(None, 1), (10, 1), (50, 2), (100, 5)])
def test_alive_check_offset(freq, offset):
    scenario(f"    FREQ = {freq!r}\n" + ALIVE + f"""
    mon.main = MainTLB(running=True)
    mon.triple = (False, None, 0)
    # the offset found at the first check is kept natively: the class is not written
    import _testcapi
    getattr(_LifeGuard, "__no_such_attribute__", None)
    version = _testcapi.type_get_version(_LifeGuard)
    mon._ActivateCsdsByMR(20)
    assert wait_for(lambda: md.aliveAlarmCounter is not None and md.aliveCounter == 0)
    assert _LifeGuard._LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE in (None, {offset})
    assert wait_for(lambda: md.aliveAlarmCounter >= 3)
    assert _LifeGuard._LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE == {offset}
    assert version != 0 and _testcapi.type_get_version(_LifeGuard) == version
    # a counter that moved by the offset counts as stalled, one more resets
    n = md.aliveAlarmCounter
    mon.triple = (False, None, {offset})
    assert wait_for(lambda: md.aliveCounter == {offset}) and md.aliveAlarmCounter >= n
    mon.triple = (False, None, {2 * offset + 1})
    assert wait_for(lambda: md.aliveAlarmCounter == 0 or md.aliveAlarmCounter < 3)
    # stalled but running: the counter grows past the threshold, no failure
    assert wait_for(lambda: md.aliveAlarmCounter > 25)
    assert md.isAliveAlarmOn and mgr.calls[1:] == [] and R == []
    s2 = RecSem(); g._GStop(s2); g._GJoin(); assert s2.acquire(timeout=0)
    """)


def test_alive_check_wrong_kinds_and_none():
    scenario("    FREQ = None\n" + ALIVE + """
    mon._ActivateCsdsByMR(20); mon.main = MainTLB(running=True)
    mon.triple = (None, None, None)
    time.sleep(0.15)
    assert md.isShutdownEnabled is None and md.aliveAlarmCounter is None
    mon.triple = (1, None, 3)
    assert wait_for(lambda: 'VFE_00357' in R) and md.isShutdownEnabled is None
    mon.triple = (False, 'x', 3); time.sleep(0.1)
    mon.triple = (False, None, 2.5); time.sleep(0.1)
    assert set(R) == {'VFE_00357'} and md.aliveCounter is None
    mon.triple = (True, None, 3)  # first update: the flag is recorded False
    assert wait_for(lambda: md.aliveCounter == 3) and md.isShutdownEnabled is False
    mon.triple = None
    s2 = RecSem(); g._GStop(s2); g._GJoin(); assert s2.acquire(timeout=0)
    """)


def test_alive_alarm_drives_shutdown_with_coordinator():
    scenario("    FREQ = None\n" + ALIVE + """
    from _rfw.fwssys.fwcore.logging import logport as lp
    made = []
    def create(code, msg):
        e = fatal(code); made.append((EC(code).name, msg)); return e
    lp._CreateLogImplErrorEC = create
    kpis = []
    vlogport._LogKPI = lambda msg_, bForce_=False: kpis.append((msg_, bForce_))
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon.main = MainTLB(running=False, elapsed=777); mon._ActivateCsdsByMR(20)
    mon.triple = (False, None, 5)
    assert g._GJoin() is None
    assert [c[0] for c in mgr.calls] == ['HMBS', 'failure', 'request', 'finalize']
    assert mgr.calls[1][1:4] == (C.eCoreMain, None, False)
    assert mgr.calls[2][1] is _ELcSDRequest.eRShutdown  # the phase was set on enabling
    assert made == [('FE_00376', 'Alive alarm: the framework main task has not updated its monitor record for 777 ms.')]
    assert len(kpis) == 1 and kpis[0][1] is True
    assert g.isCoreMainFailed and g.isLcStopped and g._LifeGuard__mst is GS.eDone
    assert mon._isCsdsRunning is False and alive() == []
    """)


# Alarm entries that record their impact updates and clean-ups in "made".
ENTRY = """
    from _rfw.fwssys.fwcore.logging import logport as lp
    made = []
    class Entry(_FatalLog):
        def CleanUp(self):
            made.append('cleaned'); return super().CleanUp()
        def _UpdateErrorImpact(self, i):
            made.append(i.name); return super()._UpdateErrorImpact(i)
    def mk(c, m):
        e = Entry(LT.FTL, c, taskName_="t", taskID_=1, shortMsg_=m); e._SetErrorImpact(EI.eByFatalError); return e
    lp._CreateLogImplErrorEC = mk
"""


def test_alarm_while_main_runnable_drives():
    scenario("    FREQ = None\n" + ALIVE + ENTRY + """
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20)
    mon.triple = (False, None, 5)
    mon.main = MainTLB(running=True)
    assert wait_for(lambda: md.aliveCounter == 5)
    mon._EnableCoordinatedShutdown(True)   # enabled, driven by the main runnable
    F = _LcMonitorImpl_F = type(mon)._ELcMonStateFlag
    def opener():   # plays the main runnable: counter moves, gates open late
        for i in range(10):
            mon.triple = (True, _ELcSDRequest.eRPreShutdown, 6 + i); time.sleep(0.03)
        mon._OpenCoordinatedGate(F.ebfPreShutdownGate)
        assert wait_for(lambda: 'request' in mgr.names())
        time.sleep(0.1); mon._OpenCoordinatedGate(F.ebfShutdownGate)
    t = threading.Thread(target=opener); t.start()
    g._GJoin(); t.join(WAIT)
    assert mgr.names() == ['HMBS', 'request', 'finalize'] and R == [] and made == []
    assert mgr.calls[1][1] is _ELcSDRequest.eRShutdown
    assert g.isLcStopped and g._LifeGuard__mst is GS.eDone and alive() == []
    """)


def test_alarm_entry_dropped_while_main_runnable_drives():
    scenario("    FREQ = None\n" + ALIVE + ENTRY + """
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20)
    mon.main = MainTLB(running=False); mon.triple = (False, None, 5)
    assert wait_for(lambda: md.aliveCounter == 5)
    mon._EnableCoordinatedShutdown(True); mon._StopCoordinatedShutdown()
    # enabled by the main runnable: the drive starts at once, no alarm is raised
    g._GJoin()
    assert made == [] and not g.isCoreMainFailed and g.isLcStopped
    """)


def test_no_log_manager_entry():
    scenario("    FREQ = None\n" + ALIVE + """
    from _rfw.fwssys.fwcore.logging import logport as lp
    lp._CreateLogImplErrorEC = lambda c, m: None
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20); mon.main = MainTLB(running=False); mon.triple = (False, None, 5)
    g._GJoin()
    assert 'VFE_00358' in R and not g.isCoreMainFailed and mgr.names()[-1] == 'finalize'
    assert g._LifeGuard__mst is GS.eDone
    """)


def test_shutdown_drive_enabled_not_running_and_stall_limit():
    scenario("    FREQ = None\n" + ALIVE + """
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._EnableCoordinatedShutdown(False)
    mon._StopCoordinatedShutdown()   # enabled, no longer running
    assert g._GJoin() is None
    assert mgr.names() == ['HMBS', 'request', 'finalize'] and g.isLcStopped and R == []
    """)
    # a gate that never opens: the stall limit ends the wait with a report
    scenario("    FREQ = None\n" + "    _LifeGuard._LifeGuard__GATE_WAIT_STALL_LIMIT_SEC = 0.3\n" + ALIVE + """
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20)
    mon.main = MainTLB(running=True); mon.triple = (False, None, 1)
    mon._EnableCoordinatedShutdown(True)
    assert mon._isCsdsManagedByMR
    t0 = time.monotonic(); g._GJoin()
    assert R.count('VFE_00361') == 2 and mgr.names() == ['HMBS', 'request', 'finalize']
    assert [t for c, t in TEXTS if c == 'VFE_00361'] == [
        f"The lifecycle guard stopped waiting for the {gate} gate of the coordinated shutdown before it opened: "
        "the framework main task, which opens it, gave no sign of life for 0.3 s." for gate in ("pre-shutdown", "shutdown")]
    assert g.isLcStopped and g._LifeGuard__mst is GS.eDone and alive() == []
    """)
    # a main task that has passed its cease phases (its record, which nothing
    # updates any more, still says running and its counter stands): when it
    # did not open the gates nobody will, each wait ends at once, reported;
    # when it opened each gate just after the guard looked, each wait ends
    # as opened, without a report
    for monitor, reports in ((ALIVE, 2), (LATE_GATES + ALIVE.replace("FakeMon(", "LateGates("), 0)):
        scenario("    FREQ = None\n" + monitor + f"""
    from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20)
    mon.main = MainTLB(running=True, cease=_ELcCeaseTLBState.eDeceased); mon.triple = (True, None, 1)
    mon._EnableCoordinatedShutdown(True)
    assert mon._isCsdsManagedByMR
    t0 = time.monotonic(); g._GJoin(); took = time.monotonic() - t0
    assert took < 10 and R.count('VFE_00361') == {reports}, (took, R)
    assert all(t.endswith("before it opened: the framework main task, which opens it, has passed its cease phases.")
               for c, t in TEXTS if c == 'VFE_00361'), TEXTS
    assert {reports} or min(mon.looks.values()) > 2, mon.__dict__.get("looks")
    assert mgr.names() == ['HMBS', 'request', 'finalize'] and g._LifeGuard__mst is GS.eDone and alive() == []
    """, timeout=60)
    # a main task that stopped giving signs of life: the alarm threshold ends the wait
    scenario("    FREQ = None\n" + ALIVE + """
    g._GSetLcOperationalState(C.eLifeMgr, True)
    mon._ActivateCsdsByMR(20)
    mon._EnableCoordinatedShutdown(True)
    assert wait_for(lambda: 'request' in mgr.names() or g._LifeGuard__md.aliveCounter == 0)
    mon.main = MainTLB(running=False); mon.triple = (False, None, 1)
    g._GJoin()
    assert R.count('VFE_00361') == 2 and g._LifeGuard__mst is GS.eDone
    assert [t.split(": ", 1)[1] for c, t in TEXTS if c == 'VFE_00361'] == [
        "the framework main task, which opens it, no longer runs and gives no sign of life."] * 2, TEXTS
    """)


def test_stop_races_end_of_drive():
    scenario("""
        for i in range(30):
            _ILifeGuard._sgltn = None
            mon = FakeMon(hist)
            mgr = Manager()
            g = _LifeGuard(PASS, mgr)
            g._GSetLcMonitorImpl(mon)
            g._GUpdateRunCycleLoopTimespanMS(1)
            sem = RecSem(); g._GStart(sem, Runner()); assert sem.acquire(timeout=WAIT)
            mon._EnableCoordinatedShutdown(False); mon._StopCoordinatedShutdown()
            time.sleep((i % 5) * 0.001)
            s2 = RecSem(); g._GStop(s2)
            g._GJoin()
            assert g._LifeGuard__mst is GS.eDone
            assert len(s2.releases) in (0, 1)
            if s2.releases == []:
                assert not s2.acquire(timeout=0)
            g.CleanUpByOwnerRequest(PASS); mon.CleanUpByOwnerRequest(PASS)
        assert alive() == []
    """)


def test_queries_hammered_while_recording():
    scenario("""
        g = _LifeGuard(PASS, Manager())
        g._GSetLcOperationalState(C.eLifeMgr, True)
        stop = threading.Event(); errs = []
        def ask():
            try:
                for _ in range(3000):
                    g.isLcOperable; g.hasLcAnyFailureState; g.HasLcCompFRC(C.eCoreMain); g.isCoreMainFailed
            except Exception as e:
                errs.append(e)
        ts = [threading.Thread(target=ask) for _ in range(6)]
        [t.start() for t in ts]
        g._GSetLcFailure(C.eCoreMain, fatal(), bSkipReply_=True)
        g.CleanUpByOwnerRequest(PASS)
        [t.join(WAIT) for t in ts]
        assert errs == [] and not any(t.is_alive() for t in ts)
    """)


def test_repeated_init_of_registered_guard_is_refused():
    scenario("""
        mgr = Manager()
        g = _LifeGuard(PASS, mgr)
        assert g._GSetLcOperationalState(C.eLifeMgr, True) is True
        mon = FakeMon(hist); g._GSetLcMonitorImpl(mon)
        ls, md = g._GGetLifeState(), g._LifeGuard__md
        def answers():
            return (g._LifeGuard__isInvalid, g.isLcOperable, g.isLcStarted, g.hasLcAnyFailureState, g.ToString(),
                    g._LifeGuard__mst, g._LifeGuard__f, g._LifeGuard__m, g._GGetLifeState(), g._LifeGuard__md,
                    g._myPPass)
        before = answers()
        assert before[:3] == (False, True, True)
        g.__init__(PASS, Manager())
        # refused with the code of a second guard; nothing of the live guard replaced
        assert R == ['FE_LCSF_039'] and _ILifeGuard._sgltn is g
        assert answers() == before and g._GGetLifeState() is ls and g._LifeGuard__md is md
        assert g._GSetLcOperationalState(C.eTMgr, True) is True and g.isTaskManagerStarted
        # the owner's clean-up still withdraws it: a new guard registers and works
        g.CleanUpByOwnerRequest(PASS)
        assert _ILifeGuard._sgltn is None and g.isLcOperable is False
        _LcFailure._ClearInstance(); history()  # error-free again
        g2 = _LifeGuard(PASS, Manager())
        assert _ILifeGuard._sgltn is g2 and g2._LifeGuard__isInvalid is False and R == ['FE_LCSF_039']
        assert g2._GSetLcOperationalState(C.eLifeMgr, True) is True and g2.isLcOperable is True
    """, timeout=60)


def test_hand_over_whose_release_reads_the_guard_and_bounded_join():
    # the start and stop semaphores' release() reads guard properties that
    # take the hand-over mutex: the monitor thread never holds it then
    scenario("""
        class ReadingSem(RecSem):
            def release(self, n=1):
                self.seen = (g._LifeGuard__h, g._LifeGuard__m, g._LifeGuard__mst)
                super().release(n)
        g = _LifeGuard(PASS, Manager())
        g._GSetLcMonitorImpl(FakeMon(hist))
        sem = ReadingSem()
        g._GStart(sem, Runner())
        assert sem.acquire(timeout=10) and sem.seen[0] is not None and sem.seen[2] is GS.eRunning
        stop = ReadingSem()
        g._GStop(stop)
        t0 = time.monotonic(); g._GJoin()
        assert time.monotonic() - t0 < 10 and stop.acquire(timeout=10) and stop.seen[2] is GS.eDone
        assert alive() == [] and R == []
    """, timeout=60)
    # a monitor thread that does not move (held in the manager's set-up): the
    # join gives up after its limit with the guard's code, and the thread still
    # ends normally afterwards
    scenario("""
        _LifeGuard._LifeGuard__JOIN_WAIT_LIMIT_SEC = 0.5
        gate = threading.Event()
        g = _LifeGuard(PASS, Manager(setup=lambda: (gate.wait(WAIT), True)[1]))
        sem = RecSem(); g._GStart(sem, Runner())
        t0 = time.monotonic(); g._GJoin(); took = time.monotonic() - t0
        assert took < 10 and R == ['VFE_00361'] and not sem.acquire(timeout=0), (took, R)
        assert TEXTS == [('VFE_00361', "The lifecycle guard stopped waiting for the end of its monitor thread: "
                          "the thread has not moved for 0.5 s.")], TEXTS
        gate.set()
        assert sem.acquire(timeout=WAIT)
        s2 = RecSem(); g._GStop(s2); g._GJoin()
        assert s2.acquire(timeout=WAIT) and alive() == [] and g._LifeGuard__mst is GS.eDone
    """, timeout=60)


def test_cpp_exception_in_monitor_thread_still_hands_over():
    # the monitor meets a cycle timespan that is not an int (a C++ cast error
    # inside the alive check) while a stop is pending
    scenario("""
        hooked = []
        threading.excepthook = lambda a: hooked.append(a.exc_type)
        stop = RecSem()
        class BadFreq(FakeMon):
            @property
            def _lcMonRunPhaseFreqMS(self):
                g._GStop(stop)
                return 'not a number'
        mon = BadFreq(hist)
        g = _LifeGuard(PASS, Manager())
        g._GSetLcMonitorImpl(mon)
        sem = RecSem(); g._GStart(sem, Runner()); assert sem.acquire(timeout=WAIT)
        mon.main = MainTLB(running=True); mon.triple = (False, None, 0); mon._ActivateCsdsByMR(20)
        # the hand-over is made: the pending stop semaphore is given
        assert stop.acquire(timeout=10)
        for t in threading.enumerate():
            if t.name == 'LcGuardMonitor':
                t.join(10)
        assert alive() == [] and g._LifeGuard__mst is GS.eFailed and g._isGRunning is False
        assert R == ['VFE_00359'] and hooked == [RuntimeError], (R, hooked)
        g._GJoin()
        g.CleanUpByOwnerRequest(PASS)
        assert _ILifeGuard._sgltn is None
    """, timeout=60)
