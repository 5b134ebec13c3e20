"""The lifecycle monitor with real task records: record creation and look-up,
the alive counter, the monitor cycle with its aging, and the cease lists."""
import itertools
import threading

import pytest

import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as tlb
import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT, _TaskTools
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

PASS = 4712
ST = _TaskStatus._EState
CS = tlb._ELcCeaseTLBState
_ids = itertools.count(9000)


class Task:
    """A task object double: valid until cleaned up; counts its clean-ups."""

    def __init__(self):
        self.isValid, self.cleanups = True, 0

    def CleanUp(self):
        self.cleanups += 1
        self.isValid = False


def emblem(main=False, name=None, tid=None, thread=None):
    tid = next(_ids) if tid is None else tid
    return _TaskEmblem(taskName_=name or "t%d" % tid, taskID_=tid,
                       threadUID_=_TaskTools.GetPyThreadUID(thread or threading.current_thread()),
                       taskType_=TT.eCoreMainTask if main else TT.eCoreTask, trMask_=TR.eCoreTask)


def sheet():
    return _TaskXSheet(runPhaseFreqMS_=40)


@pytest.fixture
def mon():
    hist = _LifeXStateHistory(PASS)
    m = _LcMonitorImpl(PASS, _HCLZ(), hist)
    yield m
    m.CleanUpByOwnerRequest(PASS)
    hist.CleanUpByOwnerRequest(PASS)


def report(rec, state, run=1):
    rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=run, tskState_=state)


def make(mon, user=False, main=False, state=ST.eRunning, name=None, thread=None):
    t = Task()
    rec = mon._CreateTLB(t, emblem(main, name, thread=thread), sheet(), user)
    if rec is not None and state is not None:
        report(rec, state)
    return t, rec


# ------------------------------------------------------------ records

def test_create_refusals(mon, fw_reports):
    t, e, x = Task(), emblem(), sheet()
    invalid = Task()
    invalid.isValid = False
    bad = sheet()
    bad.CleanUp()
    for args in [(None, e, x), (invalid, e, x), (t, None, x), (t, e, None), (t, e, bad)]:
        assert mon._CreateTLB(*args, False) is None
    assert mon._LcMonitorImpl__tt == {} and fw_reports == []


def test_create_same_id_and_main_record(mon):
    t, rec = make(mon)
    uid = rec.lcStaticTLB.taskEmblem.dtaskUID
    again = mon._CreateTLB(Task(), emblem(tid=uid), sheet(), True)
    assert again is rec and list(mon._LcMonitorImpl__tt) == [uid] and mon._mainTLB is None
    _, main = make(mon, main=True)
    assert mon._mainTLB is main and rec.isValid


def test_create_cease_table(mon, fw_reports):
    _, rec = make(mon)
    uid = rec.lcStaticTLB.taskEmblem.dtaskUID
    md = _Mutex()
    for args in [(str(uid), md), (uid + 1, md), (uid, threading.RLock())]:
        assert mon._CreateCeaseTLB(*args, False) is None
    first = mon._CreateCeaseTLB(uid, md, False)
    assert first.ceaseState == CS.eRFTPrepareCeasing and rec.lcCeaseTLB is first
    second = mon._CreateCeaseTLB(uid, md, True)
    assert second.ceaseState == CS.eEndingCease and rec.lcCeaseTLB is second
    assert fw_reports == []


def test_alive_counter(mon):
    assert mon._GetAliveCounter() == (None, None, None)
    _, main = make(mon, main=True)
    report(main, ST.eRunning, 7)
    assert mon._GetAliveCounter() == (False, None, 7)
    mon._EnableCoordinatedShutdown(False)
    pre = mon._hpDivAC
    assert mon._GetAliveCounter() == (True, pre, 7)
    ce = mon._CreateCeaseTLB(main.lcStaticTLB.taskEmblem.dtaskUID, _Mutex(), False)
    ce.IncrementCeaseAliveCounter()
    assert mon._GetAliveCounter() == (True, pre, 1)


def test_current_thread_look_up(mon):
    assert mon._GetCurrentTLB() is None and mon._isCurThreadAttachedToFW is False
    _, first = make(mon, state=ST.eRunning)
    _, second = make(mon, state=ST.eRunning)
    assert mon._GetCurrentTLB() is first and mon._isCurThreadAttachedToFW
    seen = []
    th = threading.Thread(target=lambda: seen.append((mon._GetCurrentTLB(), mon._isCurThreadAttachedToFW)))
    th.start()
    th.join(10)
    assert seen == [(None, False)]
    report(first, ST.eDone)
    assert mon._isCurThreadAttachedToFW is False
    ce = mon._CreateCeaseTLB(first.lcStaticTLB.taskEmblem.dtaskUID, _Mutex(), False)
    assert mon._isCurThreadAttachedToFW is True  # cease state decides over the terminated state
    ce.UpdateCeaseState(True)
    assert mon._isCurThreadAttachedToFW is True


# ------------------------------------------------------------ cycle

def test_cycle_counts(mon):
    make(mon, main=True)
    make(mon, user=True, state=ST.eRunning)
    make(mon, user=True, state=None)  # never reported: counted, not running
    make(mon, user=False, state=ST.eRunning)
    make(mon, user=False, state=ST.eDone)  # terminated framework task: passed over
    s = _TlbSummary()
    mon._Update(s)
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks) == (3, 2, 2, 1)
    assert s.lifeSignAlarmReport is None and s.unchangedCounter == 0
    mon._Update(s)
    mon._Update(s)
    assert s.unchangedCounter == 2
    mon._Update(None)
    assert s.unchangedCounter == 2


def test_cycle_drops_cleaned_records_and_ages_ended_user_tasks(mon):
    _, main = make(mon, main=True)
    t, rec = make(mon, user=True)
    report(rec, ST.eDone)
    for n in range(11):
        mon._Update()
        assert t.cleanups == 0, n
    mon._Update()
    assert t.cleanups == 1 and not t.isValid
    main.CleanUp()
    rec.lcDynamicTLB._UpdateDynTLB(bCleanedUp_=True)
    mon._Update()
    assert mon._LcMonitorImpl__tt == {} and mon._mainTLB is None and t.cleanups == 1


def test_cycle_pauses_while_enabled(mon):
    _, rec = make(mon)
    rec.CleanUp()
    s = _TlbSummary()
    mon._EnableCoordinatedShutdown()
    mon._Update(s)
    assert len(mon._LcMonitorImpl__tt) == 1 and s.numTasks == 0
    mon._StopCoordinatedShutdown()
    mon._Update(s)
    assert len(mon._LcMonitorImpl__tt) == 1


def test_aged_object_cleaned_with_data_mutex_free(mon):
    results = []

    class Reentrant(Task):
        def CleanUp(self):
            th = threading.Thread(target=lambda: results.append(make(mon)[1]))
            th.start()
            th.join(10)
            super().CleanUp()

    t = Reentrant()
    rec = mon._CreateTLB(t, emblem(), sheet(), True)
    report(rec, ST.eDone)
    for _ in range(12):
        mon._Update()
    assert t.cleanups == 1 and len(results) == 1 and results[0] is not None


# ------------------------------------------------------------ cease lists

@pytest.fixture
def steps(monkeypatch):
    out = {"n": 0, "warn": [], "release": True, "on": None}

    def sleep(ms, mark_=None):
        out["n"] += 1
        if out["on"]:
            out["on"](out["n"])

    monkeypatch.setattr(_TaskTools, "PauseForLcChangeMS", staticmethod(sleep))
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", lambda: out["release"])
    monkeypatch.setattr(vlogport, "_LogUrgentWarning", lambda msg_, bForce_=False: out["warn"].append((msg_, bForce_)))
    return out


def cease(mon, rec, ending=False, md=None):
    return mon._CreateCeaseTLB(rec.lcStaticTLB.taskEmblem.dtaskUID, md or _Mutex(), ending)


def test_cease_lists_empty_and_ready(mon, steps):
    mon._EnableCoordinatedShutdown()
    assert mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None) and steps["n"] == 0
    recs = [make(mon, user=u)[1] for u in (False, True, False, True)]
    ces = [cease(mon, r) for r in recs]
    fw, xt = mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
    assert steps["n"] == 0
    assert fw == [ces[2], ces[0]] and xt == [ces[3], ces[1]]  # latest created first
    fw, xt = mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing, bRSorted_=False)
    assert fw == [ces[0], ces[2]] and xt == [ces[1], ces[3]]


def test_cease_lists_not_running(mon, steps):
    make(mon)
    assert mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None) and steps["n"] == 0


@pytest.mark.parametrize("release", [True, False])
def test_cease_lists_time_out(mon, steps, monkeypatch, release):
    steps["release"] = release
    mon._EnableCoordinatedShutdown()
    _, waiting = make(mon, user=True)
    _, ready = make(mon)
    c = cease(mon, ready)
    late = []

    def warn(msg_, bForce_=False):
        # The late task creates its cease record after the last pass.
        steps["warn"].append((msg_, bForce_))
        late.append(cease(mon, waiting))

    monkeypatch.setattr(vlogport, "_LogUrgentWarning", warn)
    fw, xt = mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing)
    assert steps["n"] == 550 and fw == [c] and xt is None
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_LcMonitorImpl_TID_003).format(1)
    if release:
        assert steps["warn"] == [(text, True)] and late[0].ceaseState == CS.eEndingCease
    else:
        assert steps["warn"] == [] and waiting.lcCeaseTLB is None


def test_cease_lists_ignore_ending_deceased_and_invalid(mon, steps):
    _, a = make(mon)
    _, b = make(mon)
    _, d = make(mon, state=ST.eDone)  # reports are taken only before the enabling
    _, gone = make(mon)
    gone.CleanUp()
    mon._EnableCoordinatedShutdown()
    cease(mon, a, ending=True)
    ok = cease(mon, b)
    assert mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == ([ok], None) and steps["n"] == 0


def test_cease_lists_main_counter_and_stop(mon, steps):
    mon._ActivateCsdsByMR(20)
    mon._EnableCoordinatedShutdown()
    _, main = make(mon, main=True)
    mce = cease(mon, main)
    make(mon)  # never gets a cease record
    steps["on"] = lambda n: mon._StopCoordinatedShutdown() if n == 5 else None
    assert mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing) == (None, None)
    assert steps["n"] == 5 and mce.ceaseAliveCounter == 5


def test_cease_lists_same_name_waits_for_both(mon, steps):
    mon._EnableCoordinatedShutdown()
    _, a = make(mon, name="twin")
    _, b = make(mon, name="twin")
    ca = cease(mon, a)
    steps["on"] = lambda n: cease(mon, b) if n == 3 else None
    fw, xt = mon._GetCeaseTLBLists(CS.eRFTPrepareCeasing, bRSorted_=False)
    assert steps["n"] == 3 and fw[0] is ca and len(fw) == 2 and xt is None


def test_records_follow_the_monitor_flags(mon):
    _, rec = make(mon)
    ce = cease(mon, rec)
    dyn = rec.lcDynamicTLB
    assert (dyn._isCsdsEnabled, dyn._isCsdsRunning, ce._isCsdsRunning, ce._isCsdsShutdownGateOpened) == (
        False, False, False, False)
    assert dyn._lcMonitor is mon and ce._lcMonitor is mon
    mon._EnableCoordinatedShutdown()
    mon._OpenCoordinatedGate(_LcMonitorImpl._ELcMonStateFlag.ebfShutdownGate)
    assert (dyn._isCsdsEnabled, dyn._isCsdsRunning, ce._isCsdsRunning, ce._isCsdsShutdownGateOpened) == (
        True, True, True, True)
    assert ce._isShutdownPhaseReached is False
    mon._HMDivCD(_ELcSDRequest.eRShutdown)
    assert ce._isShutdownPhaseReached is True
    mon._StopCoordinatedShutdown()
    assert (dyn._isCsdsEnabled, dyn._isCsdsRunning, ce._isCsdsRunning) == (True, False, False)


def test_record_refused_when_the_emblem_copy_fails(mon, fw_reports):
    class Emblem:
        dtaskUID = 777

        def _Clone(self):
            return None

    assert mon._CreateTLB(Task(), Emblem(), sheet(), False) is None
    assert mon._LcMonitorImpl__tt == {} and fw_reports == ["VFE_00420", "VFE_00418"]


def test_refused_cease_record_leaves_the_task_mutex_working(mon, fw_reports):
    _, rec = make(mon)
    md = _Mutex()
    tlb._LcCeaseTLB._SetLcMonitorImpl(None)  # new cease records come out invalid
    try:
        assert cease(mon, rec, md=md) is None and rec.lcCeaseTLB is None
    finally:
        tlb._LcCeaseTLB._SetLcMonitorImpl(mon)
    assert fw_reports == ["VFE_00419"]
    md.Take()
    try:
        got = []
        th = threading.Thread(target=lambda: got.append(md.TakeNowait()))
        th.start()
        th.join(10)
        assert got == [False]  # another thread is still excluded
    finally:
        md.Give()


def test_owner_clean_up_keeps_cease_records_of_live_tasks(fw_reports):
    hist = _LifeXStateHistory(PASS)
    m = _LcMonitorImpl(PASS, _HCLZ(), hist)
    _, live = make(m)
    md = _Mutex()
    ce = cease(m, live, md=md)
    m.CleanUpByOwnerRequest(PASS)
    hist.CleanUpByOwnerRequest(PASS)
    assert not live.isValid and not ce.isValid
    md.Take()
    try:
        got = []
        th = threading.Thread(target=lambda: got.append(md.TakeNowait()))
        th.start()
        th.join(10)
        assert got == [False]  # the task's mutex was not cleaned up with the monitor
    finally:
        md.Give()
