"""The lifecycle monitor: lifetime and registrations, the coordinated-shutdown
flags and their control with the run-state and history mirrors."""
import threading

import pytest

import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as tlb
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonGC, _LcMonitorImpl
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.lc.lifexstate import _ELifeXState, _LifeXStateHistory

PASS = 4711
F = _LcMonitorImpl._ELcMonStateFlag
PRE, SD = _ELcSDRequest.eRPreShutdown, _ELcSDRequest.eRShutdown
K = _HCLZ._HCLZK


class RecordingHolder(_HCLZ):
    """A holder that records its updates (and may raise)."""

    def __init__(self, raises=False):
        super().__init__()
        self.calls, self.raises = [], raises

    def _HMLZBC(self, **kw):
        self.calls.append(kw)
        if self.raises:
            raise RuntimeError("holder")
        return super()._HMLZBC(**kw)


@pytest.fixture
def hist():
    h = _LifeXStateHistory(PASS)
    yield h
    h.CleanUpByOwnerRequest(PASS)


@pytest.fixture
def make(hist):
    made = []

    def mk(rs=None):
        m = _LcMonitorImpl(PASS, rs if rs is not None else RecordingHolder(), hist)
        made.append(m)
        return m

    yield mk
    for m in reversed(made):
        m.CleanUpByOwnerRequest(PASS)


@pytest.fixture
def mon(make):
    return make()


def registered():
    return tlb._LcDynamicTLB._GetDummyTLB()


FLAG_READS = ("_isCsdsIdle", "_isCsdsByMR", "_isCsdsEnabled", "_isCsdsRunning", "_isCsdsPreShutdownGateOpened",
              "_isCsdsShutdownGateOpened", "_isCsdsManagedByMR")


def flags(m):
    return {n: getattr(m, n) for n in FLAG_READS}


def test_fresh_monitor_and_constants(mon):
    assert mon.isValid and not mon._LcMonitorImpl__isInvalid and mon._isDummyMonitor is False
    assert flags(mon) == dict.fromkeys(FLAG_READS, False) | {"_isCsdsIdle": True}
    assert mon._hpDivAC is None and mon._lcMonRunPhaseFreqMS is None and mon._mainTLB is None
    assert mon._LcMonitorImpl__m == F.ebfIdle and mon._LcMonitorImpl__tt == {}
    assert isinstance(mon._LcMonitorImpl__gc, _LcMonGC)
    assert mon._ToString() == "" and mon.ToString() == ""
    C = _LcMonitorImpl
    assert [C._GetPerSingleStepWaitTimespanMS(), C._GetPerOpenGateWaitTimespanMS(),
            C._GetPerShutdownRequestWaitTimespanMS(), C._GetPerShutdownPhaseWaitTimespanMS(),
            C._GetPerShutdownPhaseFwcWaitTimespanMS(), C._GetPerShutdownPhaseTotalWaitTimespanMS()] == [
        20, 200, 1000, 10000, 1000, 11000]
    assert C._GetPerShutdownPhaseTotalWaitTimespanMS() // C._GetPerSingleStepWaitTimespanMS() == 550
    assert C._LcMonitorImpl__PER_SINGLE_STEP_WAIT_TIMESPAN_MS == 20
    assert C._LcMonitorImpl__theLcMon is mon
    mon.CleanUp()  # refused: owner-protected
    assert mon.isValid


def test_two_monitors_and_their_registrations(make):
    a = make()
    dummy = registered()
    b = make()
    assert _LcMonitorImpl._LcMonitorImpl__theLcMon is b and registered() is dummy and dummy is not None
    a.CleanUpByOwnerRequest(PASS)
    assert not a.isValid and b.isValid
    assert _LcMonitorImpl._LcMonitorImpl__theLcMon is b and registered() is dummy
    b.CleanUpByOwnerRequest(PASS)
    assert _LcMonitorImpl._LcMonitorImpl__theLcMon is None and registered() is None


def test_owner_clean_up_twice_and_foreign_pass(mon, hist):
    rs = mon._LcMonitorImpl__rs
    mon.CleanUpByOwnerRequest(PASS + 1)
    assert mon.isValid
    mon._ActivateCsdsByMR(40)
    mon.CleanUpByOwnerRequest(PASS)
    mon.CleanUpByOwnerRequest(PASS)
    assert not mon.isValid and mon._LcMonitorImpl__isInvalid
    assert mon._lcMonRunPhaseFreqMS is None and mon._LcMonitorImpl__rs is None
    rs._HMLZBC()
    assert rs._HMLZAA() and hist.isValid


def test_neutral_answers_after_clean_up(mon):
    mon._ActivateCsdsByMR(20)
    mon._EnableCoordinatedShutdown()
    mon.CleanUpByOwnerRequest(PASS)
    assert flags(mon) == dict.fromkeys(FLAG_READS, False)
    assert mon._hpDivAC is None and mon._mainTLB is None and mon._isCurThreadAttachedToFW is False
    assert mon._GetAliveCounter() == (None, None, None)
    assert mon._GetCeaseTLBLists(tlb._ELcCeaseTLBState.eRFTPrepareCeasing) == (None, None)
    for call in (lambda: mon._ActivateCsdsByMR(20), lambda: mon._HMDivCD(SD), mon._StopCoordinatedShutdown,
                 lambda: mon._OpenCoordinatedGate(F.ebfShutdownGate), mon._EnableCoordinatedShutdown, mon._Update):
        assert call() is None
    assert mon._CreateTLB(object(), object(), object(), False) is None
    assert mon._CreateCeaseTLB(1, object(), False) is None and mon._GetCurrentTLB() is None
    # An offer still stores its frequency (before the validity test), but sets no bit.
    assert flags(mon) == dict.fromkeys(FLAG_READS, False) and mon._lcMonRunPhaseFreqMS == 20


def test_refused_pass_leaves_an_invalid_unregistered_monitor(hist, fw_reports):
    m = _LcMonitorImpl("pass", _HCLZ(), hist)
    assert not m.isValid and fw_reports == ["VFE_00486"]
    assert _LcMonitorImpl._LcMonitorImpl__theLcMon is None and registered() is None
    m.CleanUpByOwnerRequest("pass")


def test_state_flag_enumeration():
    assert [(f.name, f.value) for f in F] == [
        ("ebfCoordSDByMR", 1), ("ebfCoordSDMode", 2), ("ebfCoordSDRunning", 4), ("ebfCeasingGate", 8),
        ("ebfPreShutdownGate", 16), ("ebfShutdownGate", 32)]
    assert F.ebfIdle == 0 and F.ebfShutdownGate.compactName == "ShutdownGate" and F.ebfIdle.compactName == "Idle"
    both = F.ebfCoordSDMode | F.ebfCoordSDRunning
    assert both.compactName == (both.name or "")[3:] or both.compactName.startswith("Coord")
    assert F._IsCsdsIdle(F.ebfIdle) and not F._IsCsdsIdle(F.ebfCeasingGate)
    assert not F.IsLcMonBitFlagSet(both, F.ebfIdle)
    assert F._IsCsdsEnabled(both) and F._IsCsdsRunning(both) and not F._IsCsdsByMR(both)
    assert F._IsCsdsGatePreShutdown(F.ebfPreShutdownGate) and F._IsCsdsGateShutdown(F.ebfShutdownGate)
    assert F.AddLcMonBitFlag(both, F.ebfCoordSDMode) == both
    assert F.RemoveLcMonBitFlag(both, F.ebfCeasingGate) == both
    assert F.RemoveLcMonBitFlag(both, F.ebfCoordSDMode) == F.ebfCoordSDRunning


def test_offer_by_main_runnable(mon):
    mon._ActivateCsdsByMR(50)
    assert mon._isCsdsByMR and not mon._isCsdsIdle and mon._lcMonRunPhaseFreqMS == 50
    mon._ActivateCsdsByMR(20)
    assert mon._isCsdsByMR and mon._lcMonRunPhaseFreqMS == 20
    mon._ActivateCsdsByMR(None)
    assert not mon._isCsdsByMR and mon._isCsdsIdle and mon._lcMonRunPhaseFreqMS == 20
    mon._ActivateCsdsByMR(30)
    mon._ActivateCsdsByMR(1.5)  # no integer: a withdrawal, not stored
    assert not mon._isCsdsByMR and mon._lcMonRunPhaseFreqMS == 30
    mon._ActivateCsdsByMR(True)  # a bool counts as an integer
    assert mon._isCsdsByMR and mon._lcMonRunPhaseFreqMS is True
    mon._LcMonitorImpl__DeactivateCsdsByMR()
    assert not mon._isCsdsByMR


@pytest.mark.parametrize("offer, managed, bM, byMRAfter", [
    (True, None, True, True), (True, True, True, True), (True, False, False, False),
    (False, None, False, False), (False, True, False, False), (False, False, False, False),
])
def test_enabling_table(make, hist, offer, managed, bM, byMRAfter):
    rs = RecordingHolder()
    mon = make(rs)
    if offer:
        mon._ActivateCsdsByMR(20)
    mon._EnableCoordinatedShutdown(managed) if managed is not None else mon._EnableCoordinatedShutdown()
    assert mon._isCsdsManagedByMR is bM and mon._LcMonitorImpl__bM is bM and mon._isCsdsByMR is byMRAfter
    assert mon._isCsdsEnabled and mon._isCsdsRunning and mon._hpDivAC is PRE
    assert rs.calls == [{"bCsdsEnabled_": True, "sdPhase_": PRE}]
    assert rs._HMLZAH() and rs._HMLZAK() is PRE
    assert _ELifeXState.eShutdownPhase in hist._LifeXStateHistory__m


def test_enable_twice_stop_and_enable_again(mon, hist):
    rs = mon._LcMonitorImpl__rs
    mon._HMDivCD(SD)
    mon._EnableCoordinatedShutdown(False)
    mon._EnableCoordinatedShutdown(False)
    assert mon._hpDivAC is SD and len(rs.calls) == 2  # the phase, then the enabling
    mon._OpenCoordinatedGate(F.ebfShutdownGate)
    mon._OpenCoordinatedGate(F.ebfShutdownGate)
    assert mon._LcMonitorImpl__m == F.ebfCoordSDMode | F.ebfCoordSDRunning | F.ebfShutdownGate
    assert mon._isCsdsShutdownGateOpened and not mon._isCsdsPreShutdownGateOpened
    mon._StopCoordinatedShutdown()
    assert mon._isCsdsEnabled and not mon._isCsdsRunning and rs._HMLZAJ() and not rs._HMLZAH()
    assert _ELifeXState.eShutdownPassed in hist._LifeXStateHistory__m
    n = len(rs.calls)
    mon._EnableCoordinatedShutdown()
    mon._StopCoordinatedShutdown()
    assert len(rs.calls) == n and rs._HMLZAJ() and not mon._isCsdsRunning


def test_stop_without_enabling_and_unexpected_stop(make, hist):
    mon = make()
    rs = mon._LcMonitorImpl__rs
    mon._StopCoordinatedShutdown()
    assert rs.calls == [] and _ELifeXState.eShutdownPassed not in hist._LifeXStateHistory__m
    mon._EnableCoordinatedShutdown()
    mon._StopCoordinatedShutdown(bDueToUnexpectedError_=True)
    assert not mon._isCsdsRunning and rs._HMLZAJ() and rs.calls[-1] == {"bCsdsStopped_": True}
    assert _ELifeXState.eShutdownPassed not in hist._LifeXStateHistory__m


def test_phase_changes_mirror_only_changes(mon):
    rs = mon._LcMonitorImpl__rs
    for p in (PRE, PRE, SD, SD, PRE):
        mon._HMDivCD(p)
    assert [c["sdPhase_"] for c in rs.calls] == [PRE, SD, PRE] and mon._hpDivAC is PRE
    mon._OpenCoordinatedGate(F.ebfPreShutdownGate)
    mon._OpenCoordinatedGate(F.ebfCeasingGate)
    assert mon._isCsdsPreShutdownGateOpened and not mon._isCsdsIdle and not mon._isCsdsEnabled


def test_raising_holder_gives_the_mutex_back(make):
    mon = make(RecordingHolder(raises=True))
    with pytest.raises(RuntimeError):
        mon._EnableCoordinatedShutdown()
    assert mon._isCsdsEnabled and mon._hpDivAC is PRE
    got = []

    def other():
        try:
            mon._HMDivCD(SD)
        except RuntimeError as e:
            got.append(e)
        mon._OpenCoordinatedGate(F.ebfCeasingGate)
        got.append("done")

    t = threading.Thread(target=other)
    t.start()
    t.join(10)
    assert not t.is_alive() and got[-1] == "done" and mon._hpDivAC is SD


def test_flag_reads_never_wait_for_a_writer(make):
    """A holder that blocks inside the enabling keeps __ma; readers on other
    threads still answer, from the word before or after the change."""
    gate, inside = threading.Event(), threading.Event()

    class Slow(_HCLZ):
        def _HMLZBC(self, **kw):
            inside.set()
            gate.wait(10)
            return super()._HMLZBC(**kw)

    mon = make(Slow())
    t = threading.Thread(target=mon._EnableCoordinatedShutdown)
    t.start()
    try:
        assert inside.wait(10)
        seen = []
        r = threading.Thread(target=lambda: seen.append((mon._isCsdsEnabled, mon._isCsdsRunning, mon._hpDivAC)))
        r.start()
        r.join(5)
        assert seen and seen[0][0] == seen[0][1]
    finally:
        gate.set()
        t.join(10)
    assert mon._isCsdsRunning


def test_monitor_without_holder_raises_from_control(hist):
    mon = _LcMonitorImpl(PASS, None, hist)
    try:
        with pytest.raises(AttributeError):
            mon._EnableCoordinatedShutdown()
        assert mon._isCsdsRunning
        t = threading.Thread(target=lambda: mon._OpenCoordinatedGate(F.ebfCeasingGate))
        t.start()
        t.join(10)
        assert not t.is_alive() and not mon._isCsdsIdle
    finally:
        mon.CleanUpByOwnerRequest(PASS)
