"""The lifecycle monitor under concurrency: task threads creating records
while the cycle, the alive sampling and phase changes run; a coordinated
shutdown through the three gates with real cease records; the owner
clean-up while callers are inside."""
import itertools
import random
import threading
import time

import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as tlb
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT, _TaskTools
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
from _rfw.fwssys.fwcore.lc.lcmn.lifesdc import _LifeSDCoordinator
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.lc.lifexstate import _ELifeXState, _LifeXStateHistory

PASS = 4713
ST = _TaskStatus._EState
CS = tlb._ELcCeaseTLBState
BOUND = 60.0
_ids = itertools.count(20000)
_idLock = threading.Lock()


def next_id():
    with _idLock:
        return next(_ids)


class Task:
    def __init__(self):
        self.isValid = True

    def CleanUp(self):
        self.isValid = False


def create(mon, user, main=False):
    tid = next_id()
    e = _TaskEmblem(taskName_="s%d" % tid, taskID_=tid,
                    threadUID_=_TaskTools.GetPyThreadUID(threading.current_thread()),
                    taskType_=TT.eCoreMainTask if main else TT.eCoreTask, trMask_=TR.eCoreTask)
    t = Task()
    rec = mon._CreateTLB(t, e, _TaskXSheet(runPhaseFreqMS_=40), user)
    return t, rec, tid


def run_all(threads):
    for t in threads:
        t.start()
    deadline = time.monotonic() + BOUND
    for t in threads:
        t.join(max(0.1, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads)


def test_records_cycle_sampling_and_phases_meet():
    hist = _LifeXStateHistory(PASS)
    mon = _LcMonitorImpl(PASS, _HCLZ(), hist)
    try:
        _, main, _ = create(mon, False, main=True)
        main.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=ST.eRunning)
        errors, sums = [], []
        stop = threading.Event()

        def guard(fn):
            def run():
                try:
                    fn()
                except BaseException as e:  # noqa: B902 - reported by the test
                    errors.append(e)
            return run

        def task(seed):
            rnd = random.Random(seed)
            for i in range(60):
                t, rec, tid = create(mon, rnd.random() < 0.5)
                assert rec is not None
                dyn = rec.lcDynamicTLB
                dyn._UpdateDynTLB(euRNumber_=1, tskState_=ST.eRunning)
                for run in range(2, 5):
                    dyn._UpdateDynTLB(euRNumber_=run)
                if rnd.random() < 0.5:
                    md = _Mutex()
                    ce = mon._CreateCeaseTLB(tid, md, False)
                    assert ce is not None
                    if rnd.random() < 0.5:
                        md.Take()
                        time.sleep(0.002)
                        md.Give()
                    ce.IncrementCeaseAliveCounter()
                dyn._UpdateDynTLB(tskState_=ST.eDone)
                dyn._UpdateDynTLB(bCleanedUp_=True)
                t.CleanUp()

        def cycle():
            s = _TlbSummary()
            while not stop.is_set():
                mon._Update(s)
                sums.append((s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks))
                time.sleep(0.001)

        def sampler():
            while not stop.is_set():
                en, ph, ctr = mon._GetAliveCounter()
                assert en is False and ctr == 1
                mon._isCsdsIdle, mon._isCsdsByMR, mon._mainTLB, mon._lcMonRunPhaseFreqMS
                time.sleep(0.001)

        def proxy():
            phases = itertools.cycle([_ELcSDRequest.eRPreShutdown, _ELcSDRequest.eRShutdown])
            while not stop.is_set():
                mon._HMDivCD(next(phases))
                time.sleep(0.001)

        tasks = [threading.Thread(target=guard(lambda s=s: task(s))) for s in range(8)]
        others = [threading.Thread(target=guard(f)) for f in (cycle, sampler, proxy)]
        for t in others:
            t.start()
        run_all(tasks)
        stop.set()
        run_all([])
        for t in others:
            t.join(BOUND)
        assert not any(t.is_alive() for t in others) and not errors, errors[:3]
        assert sums and all(nr <= n and nx <= n and nrx <= nx and nrx <= nr for n, nx, nr, nrx in sums)
        mon._Update()
        assert list(mon._LcMonitorImpl__tt.values()) == [main]
    finally:
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)


def test_coordinated_shutdown_through_the_gates():
    hist = _LifeXStateHistory(PASS)
    rs = _HCLZ()
    mon = _LcMonitorImpl(PASS, rs, hist)
    try:
        ready, go = threading.Barrier(9), threading.Event()
        seen, errors = {}, []

        def task(user):
            try:
                t, rec, tid = create(mon, user)
                rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=ST.eRunning)
                ce = mon._CreateCeaseTLB(tid, _Mutex(), False)
                gates = seen.setdefault(tid, [])
                ready.wait(BOUND)
                go.wait(BOUND)
                deadline = time.monotonic() + BOUND
                while time.monotonic() < deadline:
                    ce.IncrementCeaseAliveCounter()
                    for name, opened in (("C", ce._isCeasingGateOpened), ("P", ce._isPreShutdownGateOpened),
                                         ("S", ce._isShutdownGateOpened)):
                        if opened and name not in gates:
                            gates.append(name)
                    if len(gates) == 3:
                        break
                    time.sleep(0.001)
            except BaseException as e:  # noqa: B902 - reported by the test
                errors.append(e)

        def driver():
            try:
                ready.wait(BOUND)
                mon._EnableCoordinatedShutdown(False)
                go.set()
                c = _LifeSDCoordinator(mon)
                c._ExecuteCoordinatedCeasingGate()
                if mon._isCsdsRunning:
                    c._ExecuteCoordinatedPreShutdownGate()
                mon._HMDivCD(_ELcSDRequest.eRShutdown)
                if mon._isCsdsRunning:
                    c._ExecuteCoordinatedShutdownGate()
                mon._StopCoordinatedShutdown()
            except BaseException as e:  # noqa: B902 - reported by the test
                errors.append(e)

        run_all([threading.Thread(target=task, args=(i % 2 == 0,)) for i in range(8)]
                + [threading.Thread(target=driver)])
        assert not errors, errors[:3]
        assert len(seen) == 8 and all(g == ["C", "P", "S"] for g in seen.values()), seen
        assert mon._isCsdsShutdownGateOpened and mon._isCsdsPreShutdownGateOpened and not mon._isCsdsRunning
        assert rs._HMLZAJ() and not rs._HMLZAH() and rs._HMLZAK() is _ELcSDRequest.eRShutdown
        m = hist._LifeXStateHistory__m
        assert _ELifeXState.eShutdownPhase in m and _ELifeXState.eShutdownPassed in m
    finally:
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)


def test_owner_clean_up_while_callers_run():
    hist = _LifeXStateHistory(PASS)
    mon = _LcMonitorImpl(PASS, _HCLZ(), hist)
    try:
        stop, errors = threading.Event(), []

        def caller(i):
            try:
                while not stop.is_set():
                    _, rec, tid = create(mon, i % 2 == 0)
                    if rec is not None:
                        mon._CreateCeaseTLB(tid, _Mutex(), False)
                    mon._Update(_TlbSummary())
                    mon._GetAliveCounter()
                    mon._HMDivCD(_ELcSDRequest.eRPreShutdown)
                    mon._GetCurrentTLB()
            except BaseException as e:  # noqa: B902 - reported by the test
                errors.append(e)

        threads = [threading.Thread(target=caller, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        mon.CleanUpByOwnerRequest(PASS)
        time.sleep(0.05)
        stop.set()
        run_all([])
        for t in threads:
            t.join(BOUND)
        assert not any(t.is_alive() for t in threads) and not errors, errors[:3]
        assert not mon.isValid and mon._LcMonitorImpl__tt is None and mon._GetAliveCounter() == (None, None, None)
        assert tlb._LcDynamicTLB._GetDummyTLB() is None
        assert _LcMonitorImpl._LcMonitorImpl__theLcMon is None
    finally:
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)
