"""Lifecycle time-limit barriers: cease states and cease-gate flags, the static
and dynamic task records with the placeholder, the cease record, the life-sign
alarm status and the task monitor record, with a small fake lifecycle monitor
and fake task identity/sheet objects where a test needs to control them."""
import datetime
import sys
import threading
import time

import pytest

import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as lt
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.types.commontypes2 as ct2
from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum, _FwIntFlag

S = lt._ELcCeaseTLBState
G = lt._ELcCeaseGateFlag

STATES = [  # member, value, compactName, _isNone, _isPrepareCeasing, _isEnterCeasing, _isCeasing, _isDeceased, _isEndingCease
    ("eNone", 0, "None", True, False, False, False, False, False),
    ("eEndingCease", 85490, "EndingCease", False, False, False, False, False, True),
    ("eRFTPrepareCeasing", 85491, "RFTPrepareCeasing", False, True, False, False, False, False),
    ("eEnterCeasing", 85492, "EnterCeasing", False, False, True, False, False, False),
    ("ePreShutdownPhase", 85493, "PreShutdownPhase", False, False, False, True, False, False),
    ("eShutdownPhase", 85494, "ShutdownPhase", False, False, False, True, False, False),
    ("eDeceased", 85495, "Deceased", False, False, False, False, True, False),
]


def test_cease_states_table():
    assert issubclass(S, _FwIntEnum)
    assert [m.name for m in S] == [row[0] for row in STATES]
    for name, value, compact, *flags in STATES:
        m = S[name]
        assert m == value and S(value) is m and m.compactName == compact
        assert [m._isNone, m._isPrepareCeasing, m._isEnterCeasing, m._isCeasing, m._isDeceased,
                m._isEndingCease] == flags
    # the regular sequence follows the values upwards; nothing lies above eDeceased
    assert S(S.eShutdownPhase + 1) is S.eDeceased
    assert S(S.eEndingCease + 1) is S.eRFTPrepareCeasing
    with pytest.raises(ValueError):
        S(S.eDeceased + 1)


GATES = [  # member, value, compactName, _isNone, _isCeasingGate, _isPreShutdownGate
    ("ebfNone", 0, "None", True, False, False),
    ("ebfCeasingGate", 1, "CeasingGate", False, True, False),
    ("ebfPreShutdownGate", 2, "PreShutdownGate", False, False, True),
    ("ebfShutdownGate", 4, "ShutdownGate", False, False, False),
]


def test_gate_flags_table():
    assert issubclass(G, _FwIntFlag)
    for name, value, compact, *flags in GATES:
        m = G[name]
        assert m == value and G(value) is m and m.compactName == compact
        assert [m._isNone, m._isCeasingGate, m._isPreShutdownGate] == flags
    assert S.eNone == G.ebfNone == 0 and S.eNone._isNone and G.ebfNone._isNone


@pytest.mark.parametrize("mask, ceasing, preShutdown, shutdown", [
    (G.ebfNone, False, False, False),
    (G.ebfCeasingGate, True, False, False),
    (G.ebfCeasingGate | G.ebfShutdownGate, True, False, True),
    (G.ebfCeasingGate | G.ebfPreShutdownGate | G.ebfShutdownGate, True, True, True),
])
def test_gate_tests(mask, ceasing, preShutdown, shutdown):
    assert G._IsCeasingGateSet(mask) is ceasing
    assert G._IsPreShutdownGateSet(mask) is preShutdown
    assert G._IsShutdownGateSet(mask) is shutdown
    if bin(mask).count("1") > 1:
        assert not mask._isCeasingGate and not mask._isPreShutdownGate and not mask._isNone


def test_add_gate_returns_new_mask():
    mask = G.ebfNone
    new = G.AddLcCeaseGateFlag(mask, G.ebfCeasingGate)
    assert new is G.ebfCeasingGate and mask is G.ebfNone
    assert G.AddLcCeaseGateFlag(new, G.ebfCeasingGate) == new
    both = G.AddLcCeaseGateFlag(G.ebfShutdownGate, G.ebfCeasingGate)
    assert both == 5 and G._IsShutdownGateSet(both) and G._IsCeasingGateSet(both)
    with pytest.raises(TypeError):
        G._IsCeasingGateSet()


def test_gate_operations_with_foreign_values(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    import _rfw.fwssys.fwcore.logging.logport as lp
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogImplErrorEC"):
        monkeypatch.setattr(lp, fn, lambda errCode_, msg_=None: got.append(errCode_.name))
    assert G._IsCeasingGateSet(1) is False
    assert G.AddLcCeaseGateFlag(5, G.ebfCeasingGate) is None
    import enum

    class Other(enum.IntFlag):
        X = 1

    assert G._IsCeasingGateSet(Other.X) is False
    assert G.AddLcCeaseGateFlag(G.ebfNone, Other.X) is None
    assert "FE_00424" in got and "FE_00425" in got


@pytest.mark.parametrize("cls, fields, classAttrs", [
    (lt._LcStaticTLB, ("__bU", "__tb", "__xc"), {}),
    (lt._LcDynamicTLB, ("__st", "__bC", "__ut", "__tst", "__xph", "__xrn"), {"_LcDynamicTLB__sgltn": None, "_dtlb": None}),
    (lt._LcCeaseTLB, ("__ut", "__tst", "__md", "__cst", "__cac", "__cgf"), {"_LcCeaseTLB__sgltn": None}),
    (lt._TlbAlarmStatus, ("__c", "__bC", "__d", "__cff"), {"_TlbAlarmStatus__bIVFLC": True}),
    (lt._LcTLB, ("__i", "__sw", "__td", "__tc", "__as", "__lp"), {"_LcTLB__LSAT": 2}),
])
def test_declared_records(cls, fields, classAttrs):
    assert cls.__bases__ == (ct2._AbsSlotsObject,)
    assert cls.__slots__ == fields
    for name, value in classAttrs.items():
        assert getattr(cls, name) is value or getattr(cls, name) == value
    assert lt._LcDummyDynamicTLB.__bases__ == (lt._LcDynamicTLB,) and lt._LcDummyDynamicTLB.__slots__ == ()


def test_loads_alone(py_run):
    r = py_run("import sys, _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as m, zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemontlb as f\n"
               "assert m is f\n"
               "assert not any(n.endswith(('acoretask', 'svcsshare')) for n in sys.modules)\n"
               "print(sys._is_gil_enabled())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


# ------------------------------------------------------------ life-sign alarm status

def test_alarm_status_update_sequence():
    from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _TlbAlarmStatus
    a = _TlbAlarmStatus()
    assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
            a._lsAlarmToggleCounter) == (False, True, False, 0, 0)
    # (counter, overshoot) -> (on, off, changed, counter, updates since last change)
    steps = [
        ((0, 0), (False, True, False, 0, 1)),
        ((1, 150), (True, False, False, 1, 2)),   # 0 -> positive is not flagged
        ((2, 180), (True, False, True, 2, 0)),    # a positive overshoot changes
        ((3, 180), (True, False, False, 3, 1)),   # the counter alone changes nothing
        ((0, 0), (False, True, True, 0, 0)),      # back to 0 is flagged
        ((0, 0), (False, True, False, 0, 1)),
    ]
    for (ctr, diff), expected in steps:
        assert a._UpdateLSA(ctr, diff) is None
        assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
                a._lsAlarmToggleCounter) == expected
    with pytest.raises(TypeError):
        a._UpdateLSA(ctrLSA_=1, diffLSA_=2)
    a.CleanUp()
    a.CleanUp()
    assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
            a._lsAlarmToggleCounter) == (False, False, False, None, None)
    assert _TlbAlarmStatus._TlbAlarmStatus__bIVFLC is True


# ------------------------------------------------------------ fakes and fixtures

from _rfw.fwssys.fwcore.base.timetools import _StopWatch  # noqa: E402
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout  # noqa: E402
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskType, _ETaskXPhaseID  # noqa: E402
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet  # noqa: E402
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest  # noqa: E402

ST = _TaskStatus._EState
WAIT = 20  # seconds: bound of every join / wait


def ms(n):
    return _Timeout.CreateTimeoutMS(n)


class FakeEmblem:
    """Stands for a task emblem; counts its clones' clean-ups."""

    def __init__(self, name="worker", tid=11, clonable=True, log=None):
        self.dtaskName, self.dtaskUID, self.clonable = name, tid, clonable
        self.log = [] if log is None else log

    def _Clone(self):
        return FakeEmblem(self.dtaskName, self.dtaskUID, log=self.log) if self.clonable else None

    def CleanUp(self):
        self.log.append(("emblem", self.dtaskName))


class FakeSheet:
    """Stands for an execution sheet with a fixed per-cycle budget."""

    def __init__(self, budget=20, clonable=True, log=None):
        self.budget, self.clonable = budget, clonable
        self.log = [] if log is None else log

    @property
    def _revisedPerLcMonCycleTotalProcTimespanMS(self):
        return self.budget

    def _Clone(self):
        return FakeSheet(self.budget, log=self.log) if self.clonable else None

    def CleanUp(self):
        self.log.append(("sheet", self.budget))


# the task harness's cease monitor; registering a monitor for every record and withdrawing it again
from taskharness import CeaseMonitor, register_monitor as register, withdraw_monitor as withdraw  # noqa: E402


class FakeMonitor(CeaseMonitor):
    """The members of the lifecycle monitor the records use (the task
    harness's cease monitor, coordinated shutdown off), recording the calls."""

    def __init__(self, dummy=False):
        super().__init__(enabled=False, running=False)
        self._isDummyMonitor = dummy
        self._hpDivAC = None
        self.calls = []

    def _CreateTLB(self, tskInst_, tskBadg_, xcard_, bUTask_):
        self.calls.append(("_CreateTLB", tskInst_, bUTask_))
        return super()._CreateTLB(tskInst_, tskBadg_, xcard_, bUTask_)

    def _CreateCeaseTLB(self, tskID_, md_, bEnding_):
        self.calls.append(("_CreateCeaseTLB", tskID_, bEnding_))
        return super()._CreateCeaseTLB(tskID_, md_, bEnding_)


@pytest.fixture
def monitor():
    mon = FakeMonitor()
    register(mon)
    try:
        yield mon
    finally:
        withdraw()


@pytest.fixture
def no_monitor():
    withdraw()
    yield
    withdraw()


def static_rec(name="worker", tid=11, budget=20, log=None):
    log = [] if log is None else log
    return lt._LcStaticTLB(FakeEmblem(name, tid, log=log), FakeSheet(budget, log=log), False)


# ------------------------------------------------------------ static record

def test_static_record_keeps_its_own_copies():
    emblem = _TaskEmblem(taskName_="worker", taskID_=11, threadUID_=7, taskType_=_ETaskType.eCoreTask)
    sheet = _TaskXSheet()
    st = lt._LcStaticTLB(emblem, sheet, True)
    assert st.isValid and st.isXTaskTLB is True
    assert st.taskEmblem is not emblem and st.taskEmblem.dtaskName == "worker" and st.taskEmblem.dtaskUID == 11
    assert st.xCard is not sheet and st.xCard._revisedPerLcMonCycleTotalProcTimespanMS == \
        sheet._revisedPerLcMonCycleTotalProcTimespanMS
    assert str(st) == "LcTLB(static): task=worker"
    copies = (st.taskEmblem, st.xCard)
    st.CleanUp()
    assert (st.isValid, st.taskEmblem, st.xCard, st.isXTaskTLB, str(st)) == (False, None, None, None, "")
    assert copies[0].dtaskUID is None and not copies[1].isValid      # the copies were cleaned up
    assert emblem.dtaskUID == 11 and sheet.isValid                   # the task's own ones not
    emblem.CleanUp()
    sheet.CleanUp()


@pytest.mark.parametrize("emblemOk, sheetOk, cleaned", [
    (False, True, [("sheet", 20)]),
    (True, False, [("emblem", "worker")]),
    (False, False, []),
])
def test_static_record_failed_copy(fw_reports, emblemOk, sheetOk, cleaned):
    log = []
    st = lt._LcStaticTLB(FakeEmblem(clonable=emblemOk, log=log), FakeSheet(clonable=sheetOk, log=log), False)
    assert fw_reports == ["VFE_00420"]
    assert log == cleaned                      # the copy that was made is cleaned up
    assert (st.isValid, st.taskEmblem, st.xCard, st.isXTaskTLB, str(st)) == (False, None, None, None, "")
    st.CleanUp()
    assert log == cleaned and fw_reports == ["VFE_00420"]


# ------------------------------------------------------------ dynamic record

def test_dynamic_record_without_monitor_is_invalid(no_monitor):
    st = static_rec()
    d = lt._LcDynamicTLB(st)
    t0 = d.updateTime
    assert isinstance(t0, datetime.datetime) and abs((datetime.datetime.now() - t0).total_seconds()) < 5
    assert (d.isValid, d.isCleanedUp, d.isRunning, d.isTerminated) == (False, True, False, False)
    assert (d._isCsdsEnabled, d._isCsdsRunning, d._lcMonitor, d._isDummyTLB) == (False, False, None, False)
    assert d._CreateCeaseTLB(_Mutex(), False) is None and str(d) == ""
    d._UpdateDynTLB(euRNumber_=5, tskState_=ST.eRunning)
    assert (d.xrNumber, d.taskStatus, d.updateTime) == (None, None, t0)
    assert lt._LcDynamicTLB._CreateTLB(object(), FakeEmblem(), FakeSheet(), False) is None
    # registering turns it valid with the values of its construction
    mon = FakeMonitor()
    register(mon)
    try:
        assert d.isValid and not d.isCleanedUp and d.updateTime == t0 and d._lcMonitor is mon
    finally:
        withdraw()
    assert not d.isValid and d.isCleanedUp


def test_dynamic_record_reports(monitor):
    st = static_rec()
    d = lt._LcDynamicTLB(st)
    assert d.lcStaticTLB is st and (d.taskStatus, d.xrNumber, d.taskXPhase) == (None, None, None)
    assert not d.isRunning and not d.isTerminated
    t0 = d.updateTime
    time.sleep(0.002)
    d._UpdateDynTLB(euRNumber_=1)
    t1 = d.updateTime
    assert d.xrNumber == 1 and d.taskStatus is None and d.taskXPhase is None and t1 > t0
    time.sleep(0.002)
    assert d._UpdateDynTLB() is None and d.updateTime > t1 and d.xrNumber == 1
    d._UpdateDynTLB(tskState_=ST.eRunning, xphaseID_=_ETaskXPhaseID.eFwHandling)
    assert d.isRunning and not d.isTerminated and d.taskXPhase is _ETaskXPhaseID.eFwHandling
    assert str(d) == "LcTLB(dynamic): task=worker, state=2"
    # positional order: run number, phase, state, clean-up
    d._UpdateDynTLB(7, None, ST.eDone)
    assert d.xrNumber == 7 and d.taskStatus is ST.eDone
    with pytest.raises(TypeError):
        d._UpdateDynTLB(badArg_=1)


@pytest.mark.parametrize("state, running, terminated", [
    (ST.eInitialized, False, False), (ST.ePendingRun, False, False), (ST.eRunning, True, False),
    (ST.eDone, False, True), (ST.eCanceled, False, True), (ST.eFailed, False, True),
    (ST.eProcessingAborted, False, False),
])
def test_dynamic_record_state_predicates(monitor, state, running, terminated):
    d = lt._LcDynamicTLB(static_rec())
    d._UpdateDynTLB(tskState_=state)
    assert (d.isRunning, d.isTerminated) == (running, terminated)


def test_dynamic_record_frozen(monitor):
    d = lt._LcDynamicTLB(static_rec())
    d._UpdateDynTLB(euRNumber_=3)
    # coordinated-shutdown mode: reports ignored, time kept
    monitor._isCsdsEnabled = True
    t = d.updateTime
    assert d._isCsdsEnabled is True
    time.sleep(0.002)
    d._UpdateDynTLB(euRNumber_=4)
    assert d.xrNumber == 3 and d.updateTime == t
    monitor._isCsdsEnabled = False
    # the clean-up report freezes it for good
    d._UpdateDynTLB(euRNumber_=5, bCleanedUp_=True)
    t = d.updateTime
    assert d.isCleanedUp and d.xrNumber == 5
    d._UpdateDynTLB(euRNumber_=6, bCleanedUp_=False)
    assert d.isCleanedUp and d.xrNumber == 5 and d.updateTime == t
    assert d._CreateCeaseTLB(_Mutex(), False) is None


# A field emptied from outside is taken as the task's own run cycle takes it:
# no update time is renewed afresh, no clean-up mark is no clean-up.
@pytest.mark.parametrize("slot, kw", [
    ("_LcDynamicTLB__ut", {}),
    ("_LcDynamicTLB__ut", {"tskState_": ST.eRunning}),
    ("_LcDynamicTLB__bC", {}),
    ("_LcDynamicTLB__bC", {"bCleanedUp_": False}),
])
def test_dynamic_record_report_over_emptied_field(monitor, slot, kw):
    d = lt._LcDynamicTLB(static_rec())
    t0 = d.updateTime
    delattr(d, slot)
    time.sleep(0.002)
    assert d._UpdateDynTLB(euRNumber_=2, **kw) is None
    assert d.xrNumber == 2 and isinstance(d.updateTime, datetime.datetime) and d.updateTime > t0
    assert d.taskStatus is kw.get("tskState_")


class RaisingModeMonitor(FakeMonitor):
    @property
    def _isCsdsEnabled(self):
        raise LookupError("mode unknown")

    @_isCsdsEnabled.setter
    def _isCsdsEnabled(self, value):
        pass


def test_dynamic_record_report_passes_on_the_monitors_error(no_monitor):
    register(RaisingModeMonitor())
    try:
        d = lt._LcDynamicTLB(static_rec())
        t0 = d.updateTime
        with pytest.raises(LookupError, match="mode unknown"):
            d._UpdateDynTLB(euRNumber_=2)
        assert d.xrNumber is None and d.updateTime == t0
    finally:
        withdraw()


def test_dynamic_record_clean_up_leaves_static_record(monitor):
    st = static_rec()
    d = lt._LcDynamicTLB(st)
    d.CleanUp()
    assert st.isValid and d.lcStaticTLB is None and d.updateTime is None
    assert not d.isValid and d.isCleanedUp and str(d) == ""
    d.CleanUp()
    st.CleanUp()


def test_lc_monitor_answer(monitor):
    d = lt._LcDynamicTLB(static_rec())
    assert d._lcMonitor is monitor
    monitor.isValid = False
    assert d._lcMonitor is None
    monitor.isValid, monitor._isDummyMonitor = True, True
    assert d._lcMonitor is None


def test_placeholder(no_monitor):
    D = lt._LcDynamicTLB
    assert D._GetDummyTLB() is None
    lt._LcDummyDynamicTLB._CleanUpDummyTLB()           # nothing to clean
    lt._LcDummyDynamicTLB._CreateDummyTLB()
    p = D._GetDummyTLB()
    assert isinstance(p, lt._LcDummyDynamicTLB) and D._dtlb is p
    lt._LcDummyDynamicTLB._CreateDummyTLB()
    assert D._GetDummyTLB() is p                        # the first one stays
    mon = FakeMonitor()
    lt._LcDynamicTLB._SetLcMonitorImpl(mon)
    try:
        assert p._isDummyTLB and not lt._LcDummyDynamicTLB()._isDummyTLB
        assert not lt._LcDynamicTLB(static_rec())._isDummyTLB
        assert not p.isValid and p.isCleanedUp and p._isCsdsEnabled is False
        p._UpdateDynTLB(euRNumber_=1)
        assert p.xrNumber is None and p._CreateCeaseTLB(_Mutex(), False) is None
    finally:
        lt._LcDynamicTLB._SetLcMonitorImpl(None)
    lt._LcDummyDynamicTLB._CleanUpDummyTLB()
    assert D._GetDummyTLB() is None and D._dtlb is None and not p._isDummyTLB


def test_create_tlb_routes(no_monitor):
    emblem, sheet = FakeEmblem(), FakeSheet()
    assert lt._LcDynamicTLB._CreateTLB("task", emblem, sheet, False) is None       # no monitor
    dummyMon = FakeMonitor(dummy=True)
    lt._LcDynamicTLB._SetLcMonitorImpl(dummyMon)
    assert lt._LcDynamicTLB._CreateTLB("task", emblem, sheet, False) is None       # no placeholder yet
    lt._LcDummyDynamicTLB._CreateDummyTLB()
    assert lt._LcDynamicTLB._CreateTLB("task", emblem, sheet, False) is lt._LcDynamicTLB._GetDummyTLB()
    assert dummyMon.calls == []
    withdraw()
    mon = FakeMonitor()
    register(mon)
    try:
        d = lt._LcDynamicTLB._CreateTLB("task", emblem, sheet, True)
        assert isinstance(d, lt._LcDynamicTLB) and d is mon.tlbs[11].lcDynamicTLB
        assert lt._LcDynamicTLB._CreateTLB("task", emblem, sheet) is d           # same task: same record
        assert mon.calls == [("_CreateTLB", "task", True), ("_CreateTLB", "task", False)]
        assert mon.tlbs[11].lcStaticTLB.isXTaskTLB is True
        assert lt._LcDynamicTLB._CreateTLB("task", FakeEmblem(tid=12, clonable=False), sheet, False) is None
    finally:
        withdraw()


def test_withdrawal_turns_every_record_invalid(no_monitor):
    mon = FakeMonitor()
    register(mon)
    recs = [lt._LcDynamicTLB._CreateTLB(i, FakeEmblem(tid=i), FakeSheet(), False) for i in range(3)]
    assert all(r.isValid and not r.isCleanedUp for r in recs)
    withdraw()
    assert all(not r.isValid and r.isCleanedUp for r in recs)


# ------------------------------------------------------------ cease record

@pytest.fixture
def cease(monitor):
    """A cease record of a watched task, with its task's mutex."""
    d = lt._LcDynamicTLB._CreateTLB("task", FakeEmblem(), FakeSheet(), False)
    md = _Mutex()
    cr = d._CreateCeaseTLB(md, False)
    assert cr is not None and monitor.tlbs[11].lcCeaseTLB is cr
    assert monitor.calls[-1] == ("_CreateCeaseTLB", 11, False)
    return cr, md


def state_of(cr):
    return (cr.ceaseState, cr.ceaseAliveCounter, cr._isCeasing, cr._isDeceased, cr._isEndingCease,
            cr._isCeasingGateOpened, cr._isPreShutdownGateOpened, cr._isShutdownGateOpened)


def test_cease_record_new(cease, monitor):
    cr, md = cease
    assert state_of(cr) == (S.eRFTPrepareCeasing, 0, False, False, False, False, False, False)
    assert cr.isValid and cr.lcStaticTLB is monitor.tlbs[11].lcStaticTLB
    assert str(cr) == "LcTLB(cease): task=worker, cease state=RFTPrepareCeasing"
    ending = lt._LcCeaseTLB(cr.lcStaticTLB, _Mutex(), True)
    assert ending.ceaseState is S.eEndingCease and ending._isEndingCease


HOPS = [  # state, hop(False), hop(True), UpdateCeaseState(True)
    (S.eRFTPrepareCeasing, S.eEnterCeasing, S.eDeceased, S.eEndingCease),
    (S.eEnterCeasing, S.ePreShutdownPhase, S.eDeceased, S.eEndingCease),
    (S.ePreShutdownPhase, S.eShutdownPhase, S.eDeceased, S.eEndingCease),
    (S.eShutdownPhase, S.eDeceased, S.eDeceased, S.eEndingCease),
    (S.eEndingCease, S.eDeceased, S.eDeceased, S.eEndingCease),
    (S.eDeceased, S.eDeceased, S.eDeceased, S.eEndingCease),
]


def record_in(state, monitor):
    """A cease record brought into state by hops and updates."""
    cr = lt._LcCeaseTLB(static_rec(), _Mutex(), state is S.eEndingCease)
    if state is S.eDeceased:
        cr.HopToNextCeaseState(True)
    elif state is not S.eEndingCease:
        while cr.ceaseState != state:
            cr.HopToNextCeaseState()
    assert cr.ceaseState is state
    return cr


@pytest.mark.parametrize("state, hopFalse, hopTrue, updTrue", HOPS)
def test_cease_hop_table(monitor, state, hopFalse, hopTrue, updTrue):
    for op, expected in [(lambda c: c.HopToNextCeaseState(False), hopFalse),
                         (lambda c: c.HopToNextCeaseState(bEnding_=True), hopTrue),
                         (lambda c: c.UpdateCeaseState(True), updTrue)]:
        cr = record_in(state, monitor)
        t = cr.updateTime
        time.sleep(0.002)
        assert op(cr) is None
        assert cr.ceaseState is expected
        stamped = not (state is S.eDeceased and expected is S.eDeceased)
        assert (cr.updateTime > t) is stamped
    cr = record_in(state, monitor)
    t = cr.updateTime
    time.sleep(0.002)
    cr.UpdateCeaseState(False)
    assert cr.ceaseState is state and cr.updateTime > t


def gates(cr):
    return cr._isCeasingGateOpened, cr._isPreShutdownGateOpened, cr._isShutdownGateOpened


def test_cease_counter_and_gates(cease):
    cr, md = cease
    for i in (1, 2, 3):
        t = cr.updateTime
        time.sleep(0.002)
        assert cr.IncrementCeaseAliveCounter() == i and cr.updateTime > t
    assert cr.ceaseAliveCounter == 3
    # gates in any order, idempotent, changing no state, counter or time
    before = (cr.ceaseState, cr.ceaseAliveCounter, cr.updateTime)
    assert cr._OpenShutdownGate() is None
    assert gates(cr) == (False, False, True)
    cr._OpenCeasingGate(ms(1000))
    cr._OpenCeasingGate()
    assert cr._LcCeaseTLB__cgf == G.ebfCeasingGate | G.ebfShutdownGate and gates(cr) == (True, False, True)
    assert (cr.ceaseState, cr.ceaseAliveCounter, cr.updateTime) == before
    cr.HopToNextCeaseState(True)
    before = (cr.ceaseState, cr.ceaseAliveCounter, cr.updateTime)
    assert before[0] is S.eDeceased
    cr._OpenPreShutdownGate(timeout_=None)
    assert gates(cr) == (True, True, True) and (cr.ceaseState, cr.ceaseAliveCounter, cr.updateTime) == before


@pytest.mark.parametrize("state, ceasing", [
    (S.eRFTPrepareCeasing, False), (S.eEnterCeasing, False), (S.ePreShutdownPhase, True),
    (S.eShutdownPhase, True), (S.eEndingCease, False), (S.eDeceased, False),
])
@pytest.mark.parametrize("running", [False, True])
def test_cease_is_ceasing(monitor, state, ceasing, running):
    cr = record_in(state, monitor)
    monitor._isCsdsRunning = running
    assert cr._isCeasing is (ceasing and running)


@pytest.mark.parametrize("monKind, running, phase, reached", [
    ("dummy", True, _ELcSDRequest.eRPreShutdown, True),
    ("cleaned", True, _ELcSDRequest.eRPreShutdown, True),
    ("real", False, _ELcSDRequest.eRPreShutdown, True),
    ("real", True, _ELcSDRequest.eRPreShutdown, False),
    ("real", True, _ELcSDRequest.eRShutdown, True),
    ("real", True, None, True),
])
def test_cease_shutdown_phase_reached(monitor, monKind, running, phase, reached):
    cr = lt._LcCeaseTLB(static_rec(), _Mutex(), False)
    monitor._isDummyMonitor = monKind == "dummy"
    monitor.isValid = monKind != "cleaned"
    monitor._isCsdsRunning, monitor._hpDivAC = running, phase
    assert cr._isShutdownPhaseReached is reached


def test_cease_monitor_flags_passed_on(cease, monitor):
    cr, _ = cease
    monitor._isCsdsEnabled, monitor._isCsdsRunning, monitor._isCsdsShutdownGateOpened = 1, "yes", True
    assert (cr._isCsdsEnabled, cr._isCsdsRunning, cr._isCsdsShutdownGateOpened) == (1, "yes", True)
    assert cr._lcMonitor is monitor


def test_cease_answers_after_withdrawal(cease, monitor):
    cr, md = cease
    cr.IncrementCeaseAliveCounter()
    st, t = cr.lcStaticTLB, cr.updateTime
    withdraw()
    assert not cr.isValid
    assert state_of(cr) == (S.eNone, None, False, False, False, True, True, True)
    assert (cr._isCsdsEnabled, cr._isCsdsRunning, cr._isCsdsShutdownGateOpened) == (False, False, False)
    assert cr._isShutdownPhaseReached is True and cr._lcMonitor is None and str(cr) == ""
    for op in (cr.IncrementCeaseAliveCounter, cr.HopToNextCeaseState, lambda: cr.UpdateCeaseState(True),
               cr._OpenCeasingGate):
        assert op() is None
    assert cr.lcStaticTLB is st and cr.updateTime == t
    register(monitor)
    assert cr.ceaseAliveCounter == 1 and cr.ceaseState is S.eRFTPrepareCeasing and not cr._isCeasingGateOpened


@pytest.mark.parametrize("junk", [5, 85496, -1, 2 ** 80, "x", 1.5])
def test_cease_state_slot_holding_no_cease_state(monitor, junk):
    """A private field overwritten from outside answers as eNone, never as a
    state beyond the table."""
    cr = lt._LcCeaseTLB(static_rec(), _Mutex(), False)
    cr._LcCeaseTLB__cst = junk
    assert cr.ceaseState is S.eNone and not cr._isDeceased and not cr._isCeasing
    assert cr.HopToNextCeaseState() is None and cr._LcCeaseTLB__cst == junk
    assert str(cr) == ""
    cr.UpdateCeaseState(True)
    assert cr.ceaseState is S.eEndingCease


def test_cease_clean_up_runs_mutex_clean_up_once(monitor):
    class CountingMutex(_Mutex):
        __slots__ = ("n",)

        def _CleanUp(self):
            self.n = getattr(self, "n", 0) + 1
            return super()._CleanUp()

    md = CountingMutex()
    cr = lt._LcCeaseTLB(static_rec(), md, False)
    cr.CleanUp()
    cr._CleanUp()
    assert md.n == 1 and not md._isValid
    assert (cr.lcStaticTLB, cr.updateTime, cr.isValid, cr.ceaseState) == (None, None, False, S.eNone)


def hold_mutex(md, release):
    """Holds md on another thread until release is set."""
    held = threading.Event()

    def holder():
        md.Take()
        held.set()
        release.wait(WAIT)
        md.Give()
    t = threading.Thread(target=holder)
    t.start()
    assert held.wait(WAIT)
    return t


def test_gate_opening_waits_for_the_task_mutex(cease):
    cr, md = cease
    release = threading.Event()
    t = hold_mutex(md, release)
    try:
        start = time.monotonic()
        assert cr._OpenCeasingGate(ms(50)) is None
        assert time.monotonic() - start < WAIT / 2
        # gate still closed: read after the holder gives the mutex back
        done = threading.Event()
        opener = threading.Thread(target=lambda: (cr._OpenPreShutdownGate(), done.set()))
        opener.start()
        assert not done.wait(0.1)
    finally:
        release.set()
        t.join(WAIT)
    opener.join(WAIT)
    assert done.is_set() and not opener.is_alive()
    assert not cr._isCeasingGateOpened and cr._isPreShutdownGateOpened


def test_gate_opening_gives_the_mutex_back_on_exception(cease, monkeypatch):
    cr, md = cease

    def boom(mask_, flag_):
        raise RuntimeError("gate")
    monkeypatch.setattr(G, "AddLcCeaseGateFlag", staticmethod(boom))
    for opener in (cr._OpenCeasingGate, lambda: cr._OpenShutdownGate(ms(1000))):
        with pytest.raises(RuntimeError):
            opener()
        r = []
        t = threading.Thread(target=lambda: r.append(md.TakeNowait() and md.Give()))
        t.start()
        t.join(WAIT)
        assert r == [True]


def test_gate_waiter_released_by_mutex_clean_up(cease):
    cr, md = cease
    release = threading.Event()
    t = hold_mutex(md, release)
    out = []
    opener = threading.Thread(target=lambda: out.append(cr._OpenCeasingGate()))
    opener.start()
    time.sleep(0.05)
    cr.CleanUp()                       # cleans the shared mutex up: the waiter returns
    opener.join(WAIT)
    release.set()
    t.join(WAIT)
    assert not opener.is_alive() and out == [None]


# ------------------------------------------------------------ monitor record

def test_monitor_record_invalid(fw_reports):
    rec = lt._LcTLB("task", FakeEmblem(clonable=False), FakeSheet(), False)
    assert fw_reports == ["VFE_00420"]
    assert (rec.isValid, rec.isCleanedUp, rec.isRunning, rec.isTerminated, rec.isTerminatedAfterStart) == \
        (False, True, False, True, True)
    assert (rec.aliveCounter, rec.lcStaticTLB, rec.lcDynamicTLB, rec.updateTime, rec.elapsedTimeSinceLastUpdate,
            rec.stopWatch, rec._taskInstance, rec.ceaseAliveCounter) == (None,) * 8
    assert rec._UpdateTLB(False, "x") is None and str(rec) == ""
    rec.CleanUp()


def test_monitor_record_valid(monitor):
    log = []
    rec = lt._LcTLB("task", FakeEmblem(log=log), FakeSheet(log=log), True)
    assert rec.isValid and rec._taskInstance == "task" and isinstance(rec.stopWatch, _StopWatch)
    assert isinstance(rec.stopWatch.startTimeTicksUS, int)
    d = rec.lcDynamicTLB
    assert isinstance(d, lt._LcDynamicTLB) and rec.lcStaticTLB is d.lcStaticTLB and rec.lcStaticTLB.isXTaskTLB
    assert (rec.isTerminatedAfterStart, rec.isTerminated, rec.isRunning, rec.aliveCounter) == (False, False, False, None)
    d._UpdateDynTLB(euRNumber_=4, tskState_=ST.eRunning)
    assert rec.isRunning and rec.aliveCounter == 4 and rec.updateTime == d.updateTime
    d._UpdateDynTLB(tskState_=ST.eFailed)
    assert rec.isTerminated and rec.isTerminatedAfterStart
    assert str(rec) == "LcTLB(monitor): task=worker"


@pytest.mark.parametrize("case", ["cease mode", "budget 0", "cleaned up", "terminated"])
def test_check_measures_nothing(monitor, case):
    rec = lt._LcTLB("task", FakeEmblem(), FakeSheet(0 if case == "budget 0" else 20), False)
    d, alarm = rec.lcDynamicTLB, rec._LcTLB__as
    if case == "cleaned up":
        d._UpdateDynTLB(bCleanedUp_=True)
    if case == "terminated":
        d._UpdateDynTLB(tskState_=ST.eDone)
    time.sleep(0.1)
    report = object()
    assert rec._UpdateTLB(case == "cease mode", report) is report
    assert rec._UpdateTLB(case == "cease mode") is None
    assert (alarm._lsAlarmCounter, alarm._isLSAlarmON, alarm._lsAlarmToggleCounter) == (0, False, 0)
    if case in ("cease mode", "budget 0"):
        # no lap was taken: the next measuring check covers the whole time
        rec.lcStaticTLB.xCard.budget = 20
        assert rec._UpdateTLB(False, "") == ""
        assert alarm._lsAlarmCounter == 1 and alarm._isLSAlarmON


def test_check_real_time(monitor):
    rec = lt._LcTLB("task", FakeEmblem(), FakeSheet(20), False)
    alarm = rec._LcTLB__as
    time.sleep(0.12)
    assert rec._UpdateTLB(False, "r") == "r"
    assert alarm._lsAlarmCounter == 1 and alarm._isLSAlarmON
    assert alarm._TlbAlarmStatus__d >= 120 - 20               # the whole overshoot
    time.sleep(0.12)
    rec._UpdateTLB(False)
    assert alarm._lsAlarmCounter == 2 and alarm._isLSAlarmON
    # at once: on time again (a budget of 500 ms keeps a busy machine from
    # making the immediate check late)
    rec.lcStaticTLB.xCard.budget = 500
    assert rec._UpdateTLB(False, "") == ""
    assert alarm._lsAlarmCounter == 0 and alarm._isLSAlarmOFF and alarm._isLSAlarmChanged
    big = lt._LcTLB("task", FakeEmblem(tid=12), FakeSheet(60000), False)
    big._UpdateTLB(False)
    assert big._LcTLB__as._lsAlarmCounter == 0 and big._LcTLB__as._isLSAlarmOFF


def test_check_ignores_the_wall_clock(monitor, fw_reports):
    """The lap runs on the monotonic clock: a wall-clock reference in the
    future (what a clock set back looks like) neither fails the check nor
    raises an alarm, and the stopwatch is not lapped."""
    rec = lt._LcTLB("task", FakeEmblem(), FakeSheet(1000), False)
    sw = rec.stopWatch
    sw._StopWatch__st = sw.startTimeTicksUS + 3600 * 10**6
    start = sw.startTimeTicksUS
    for _ in range(3):
        assert rec._UpdateTLB(False, "") == ""
    assert rec._LcTLB__as._lsAlarmCounter == 0 and rec._LcTLB__as._lsAlarmToggleCounter == 3
    assert sw.startTimeTicksUS == start and fw_reports == []


def test_update_time_follows_the_cease_record(monitor):
    rec = lt._LcTLB("task", FakeEmblem(), FakeSheet(), False)
    assert rec.updateTime == rec.lcDynamicTLB.updateTime and rec.ceaseAliveCounter is None
    time.sleep(0.002)
    cr = lt._LcCeaseTLB(rec.lcStaticTLB, _Mutex(), False)
    rec._SetCeaseTLB(cr)
    assert rec.lcCeaseTLB is cr and rec.updateTime == cr.updateTime != rec.lcDynamicTLB.updateTime
    cr.IncrementCeaseAliveCounter()
    assert rec.ceaseAliveCounter == 1 and rec.updateTime == cr.updateTime
    rec._SetCeaseTLB(None)
    assert rec.ceaseAliveCounter is None and rec.updateTime == rec.lcDynamicTLB.updateTime
    cr.CleanUp()


def test_elapsed_time_counts_whole_seconds(monitor):
    rec = lt._LcTLB("task", FakeEmblem(), FakeSheet(), False)
    rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=1)
    assert 0 <= rec.elapsedTimeSinceLastUpdate < 1000
    time.sleep(1.25)
    ms = rec.elapsedTimeSinceLastUpdate
    assert 1200 <= ms < 1200 + WAIT * 1000
    rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=2)
    assert rec.elapsedTimeSinceLastUpdate < 1000


def test_monitor_record_clean_up_order(monitor):
    log = []
    rec = lt._LcTLB("task", FakeEmblem(log=log), FakeSheet(log=log), False)
    seen = []

    class SpyCease(lt._LcCeaseTLB):
        __slots__ = ()

        def _CleanUp(self):
            seen.append("cease")
            return super()._CleanUp()
    md = _Mutex()
    rec._SetCeaseTLB(SpyCease(rec.lcStaticTLB, md, False))
    d, st, alarm, sw = rec.lcDynamicTLB, rec.lcStaticTLB, rec._LcTLB__as, rec.stopWatch
    rec.CleanUp()
    assert seen == ["cease"] and not md._isValid
    assert d.lcStaticTLB is None and not st.isValid and log == [("sheet", 20), ("emblem", "worker")]
    assert alarm._lsAlarmCounter is None and sw.startTimeTicksUS is None
    assert (rec.lcCeaseTLB, rec.stopWatch, rec._taskInstance, rec.isValid) == (None, None, None, False)
    rec.CleanUp()


# ------------------------------------------------------------ concurrency

def test_reports_checks_and_registration_hammered(no_monitor):
    mon = FakeMonitor()
    register(mon)
    recs = [lt._LcTLB(i, FakeEmblem(tid=i), FakeSheet(20), False) for i in range(3)]
    stop = threading.Event()
    errors = []

    def task(rec):
        try:
            d = rec.lcDynamicTLB
            for i in range(20000):
                d._UpdateDynTLB(euRNumber_=i)
                if stop.is_set():
                    break
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def monitor_loop():
        last = {id(r): -1 for r in recs}
        try:
            while not stop.is_set():
                for r in recs:
                    r._UpdateTLB(False, "")
                    n = r.aliveCounter
                    if n is not None:
                        assert n >= last[id(r)]
                        last[id(r)] = n
                    r.isRunning
                    r.updateTime
                    r.elapsedTimeSinceLastUpdate
        except Exception as e:
            errors.append(e)

    def registrar():
        try:
            for _ in range(300):
                withdraw()
                register(mon)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=task, args=(r,)) for r in recs]
    mt = threading.Thread(target=monitor_loop)
    rt = threading.Thread(target=registrar)
    for t in threads + [mt, rt]:
        t.start()
    for t in threads + [rt]:
        t.join(WAIT * 3)
    stop.set()
    mt.join(WAIT)
    try:
        assert not any(t.is_alive() for t in threads + [mt, rt])
        assert errors == []
        assert all(r.aliveCounter is not None for r in recs)
    finally:
        withdraw()
        for r in recs:
            r.CleanUp()


def test_cease_record_hammered(cease):
    cr, md = cease
    n = 5000
    errors = []
    masks = []

    def task():
        try:
            for i in range(n):
                cr.IncrementCeaseAliveCounter()
                if i % 1500 == 0 and not cr._isDeceased:
                    cr.HopToNextCeaseState()
        except Exception as e:
            errors.append(e)

    def coordinator():
        try:
            for i in range(300):
                (cr._OpenCeasingGate, cr._OpenPreShutdownGate, cr._OpenShutdownGate)[i % 3](ms(1000))
                masks.append(int(cr._LcCeaseTLB__cgf))
        except Exception as e:
            errors.append(e)

    ts = [threading.Thread(target=task), threading.Thread(target=coordinator)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(WAIT * 3)
    assert not any(t.is_alive() for t in ts) and errors == []
    assert cr.ceaseAliveCounter == n
    assert all(a & b == a for a, b in zip(masks, masks[1:]))      # bits only added
    assert masks[-1] == 7


# ------------------------------------------------------------ with the lifecycle monitor itself

def test_records_with_the_lifecycle_monitor(no_monitor):
    """The lifecycle monitor registers itself; the records' answers about its
    coordinated shutdown agree with its own, before and after it is enabled,
    and its owner clean-up turns them invalid."""
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
    from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory

    class Task:
        isValid = True

    hist = _LifeXStateHistory(4713)
    m = _LcMonitorImpl(4713, _HCLZ(), hist)
    try:
        assert lt._LcDynamicTLB._LcDynamicTLB__sgltn is m and lt._LcCeaseTLB._LcCeaseTLB__sgltn is m
        assert lt._LcDynamicTLB._GetDummyTLB() is not None
        emb = _TaskEmblem(taskName_="worker", taskID_=8811, threadUID_=7, taskType_=_ETaskType.eCoreTask)
        d = lt._LcDynamicTLB._CreateTLB(Task(), emb, _TaskXSheet(), False)
        assert d.isValid and d._lcMonitor is m and d._isCsdsEnabled is False and d._isCsdsRunning is False
        d._UpdateDynTLB(euRNumber_=1)
        assert d.xrNumber == 1
        cr = d._CreateCeaseTLB(_Mutex(), False)
        assert cr is not None and cr._lcMonitor is m

        def agree():
            assert (d._isCsdsEnabled, d._isCsdsRunning) == (m._isCsdsEnabled, m._isCsdsRunning)
            assert (cr._isCsdsEnabled, cr._isCsdsRunning, cr._isCsdsShutdownGateOpened) == \
                (m._isCsdsEnabled, m._isCsdsRunning, m._isCsdsShutdownGateOpened)
            phase = m._hpDivAC
            assert cr._isShutdownPhaseReached is (not m._isCsdsRunning or phase is None or phase.isShutdown)
        agree()
        m._EnableCoordinatedShutdown()
        assert d._isCsdsEnabled is True
        agree()
        d._UpdateDynTLB(euRNumber_=2)                      # frozen in coordinated-shutdown mode
        assert d.xrNumber == 1
        emb.CleanUp()
    finally:
        m.CleanUpByOwnerRequest(4713)
        hist.CleanUpByOwnerRequest(4713)
    assert not d.isValid and not cr.isValid and lt._LcDynamicTLB._GetDummyTLB() is None


@pytest.mark.parametrize("member", ["kept", "replaced"])
def test_a_task_reports_its_phase_and_run_number_to_its_record(monitor, monkeypatch, member):
    # A task's phase change and run number reach its dynamic record (natively
    # while the record class keeps its members); a report method replaced on
    # the class is called by its keywords instead.
    from test_acoretask import Task, XPH
    calls = []
    if member == "replaced":
        own = lt._LcDynamicTLB._UpdateDynTLB

        def report(self, **kw):
            calls.append(kw)
            return own(self, **kw)
        monkeypatch.setattr(lt._LcDynamicTLB, "_UpdateDynTLB", report)
    t = Task()
    d = lt._LcDynamicTLB(static_rec())
    t._lcDynTLB = d
    t._SetTaskXPhase(XPH.eRblRun)
    assert d.taskXPhase is XPH.eRblRun
    assert t._IncEuRNumber() == 0 and d.xrNumber == 0
    t._SetTaskXPhase(XPH.eFwHandling)
    assert d.taskXPhase is XPH.eFwHandling and d.xrNumber == 0
    kw = dict(euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None)
    assert calls == ([] if member == "kept" else
                     [dict(kw, xphaseID_=XPH.eRblRun), dict(kw, euRNumber_=0), dict(kw, xphaseID_=XPH.eFwHandling)])


@pytest.mark.parametrize("case", ["plain", "cleanedUp", "truthyMark", "falsyMark", "noStamp", "csds", "noMonitor",
                                  "nonePhase", "objectPhase", "standIn", "standInCsds"])
def test_phase_sets_reach_the_record_of_the_lifecycle_monitor(no_monitor, case):
    """A task's phase set reaches its dynamic record through the table's
    phase report, with the record's own rules under the lifecycle monitor
    itself: a cleaned-up record, a clean-up mark that is true in another way
    and the coordinated-shutdown mode take none; a false mark of another
    type, or an update time emptied, take it (the time made anew); no
    monitor registered: none. A phase of None keeps the record's phase and
    renews its time; any object is a phase the record holds until the next
    one; a stand-in monitor is asked its mode. The record's other fields
    stay as the task reported them."""
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
    from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory
    from test_acoretask import Task, XPH

    hist = _LifeXStateHistory(4714)
    m = _LcMonitorImpl(4714, _HCLZ(), hist)
    try:
        d = lt._LcDynamicTLB(static_rec())
        d._UpdateDynTLB(euRNumber_=5, tskState_=ST.eRunning)
        t = Task()
        t._lcDynTLB = d
        first = object() if case == "objectPhase" else XPH.eRblRun
        base = sys.getrefcount(first)
        t._SetTaskXPhase(first)
        assert d.taskXPhase is first
        if case == "objectPhase":
            assert sys.getrefcount(first) == base + 2  # held by the task and by the record
        taken = case in ("plain", "falsyMark", "noStamp", "objectPhase", "standIn")
        if case == "cleanedUp":
            d._UpdateDynTLB(bCleanedUp_=True)
        elif case == "truthyMark":
            d._LcDynamicTLB__bC = 1
        elif case == "falsyMark":
            d._LcDynamicTLB__bC = 0
        elif case == "noStamp":
            delattr(d, "_LcDynamicTLB__ut")
        elif case == "csds":
            m._EnableCoordinatedShutdown()
        elif case == "noMonitor":
            withdraw()
        elif case in ("standIn", "standInCsds"):
            standIn = FakeMonitor()
            standIn._isCsdsEnabled = case == "standInCsds"
            register(standIn)
            assert d.isValid and d._isCsdsEnabled is standIn._isCsdsEnabled
        t0 = d.updateTime
        time.sleep(0.002)
        phase = None if case == "nonePhase" else XPH.eFwHandling
        t._SetTaskXPhase(phase)
        assert t._GetTaskXPhase() is phase
        if case in ("noMonitor", "standIn", "standInCsds"):
            register(m)
        assert d.taskXPhase is (XPH.eFwHandling if taken else first)
        if taken or case == "nonePhase":
            assert isinstance(d.updateTime, datetime.datetime) and (t0 is None or d.updateTime > t0)
        else:
            assert d.updateTime == t0
        # no phase set touches the other fields, nor the clean-up mark
        assert (d.xrNumber, d.taskStatus) == (5, ST.eRunning)
        assert d.isCleanedUp is (case in ("cleanedUp", "truthyMark"))
        if case == "objectPhase":
            # the record gave its reference to the old phase back, once
            assert sys.getrefcount(first) == base
    finally:
        m.CleanUpByOwnerRequest(4714)
        hist.CleanUpByOwnerRequest(4714)
