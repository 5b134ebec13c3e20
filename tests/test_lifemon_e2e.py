"""The lifecycle monitor with real user tasks on framework threads: the tasks,
started through the task manager, create and update their own records while
the monitor's cycle runs on a second thread; then, with coordinated shutdown
enabled, the tasks are stopped and a driver thread runs the shutdown
coordinator through the three gates: every task goes through the cease
phases, reaches the end of them and ends, and the joins return in time.
Every wait is bounded; a watchdog bounds the threads of the test."""
import threading
import time

import pytest

import taskharness as th
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskXPhaseID as XPH
from _rfw.fwssys.fwcore.lc.lcmn import lifemontlb as tlb
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
from _rfw.fwssys.fwcore.lc.lcmn.lifesdc import _LifeSDCoordinator
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.lc.lifexstate import _ELifeXState, _LifeXStateHistory

PASS = 4719
S = _TaskStatus._EState
CS = tlb._ELcCeaseTLBState
WAIT = th.WAIT
NTASKS = 3


@pytest.fixture
def env():
    """Task manager with the stand-in proxy, and a real monitor (with its
    run-state holder and history) registered with the task records.
    Afterwards no task thread of the test lives and the monitor is gone."""
    before = set(threading.enumerate())
    tm, proxy = th.install()
    hist = _LifeXStateHistory(PASS)
    rs = _HCLZ()
    mon = _LcMonitorImpl(PASS, rs, hist)
    assert mon.isValid and tlb._LcDynamicTLB._LcDynamicTLB__sgltn is mon and tlb._LcCeaseTLB._LcCeaseTLB__sgltn is mon
    try:
        yield tm, mon, rs, hist
    finally:
        if mon._isCsdsRunning:
            mon._StopCoordinatedShutdown()
        th.uninstall(tm)
        left = [t for t in threading.enumerate() if t not in before]
        for t in left:
            t.join(WAIT)
        mon.CleanUpByOwnerRequest(PASS)
        hist.CleanUpByOwnerRequest(PASS)
        assert not any(t.is_alive() for t in left)
        assert tlb._LcDynamicTLB._LcDynamicTLB__sgltn is None and tlb._LcDynamicTLB._GetDummyTLB() is None


class Worker(threading.Thread):
    """A thread of the test whose failure is kept for the assertion."""

    def __init__(self, fn):
        super().__init__(daemon=True)
        self.fn, self.error = fn, None

    def run(self):
        try:
            self.fn()
        except BaseException as e:  # noqa: B902 - reported by the test
            self.error = e


def finish(workers, bound=WAIT):
    """Watchdog: every worker ends within the bound, none failed."""
    deadline = time.monotonic() + bound
    for w in workers:
        w.join(max(0.05, deadline - time.monotonic()))
    assert not [w for w in workers if w.is_alive()], "a test thread hangs"
    errors = [w.error for w in workers if w.error is not None]
    assert not errors, errors


def start_tasks(tm, n, freqMS=5):
    conns = [th.make_conn(freqMS=freqMS) for _ in range(n)]
    for c in conns:
        assert tm.StartUTask(c) is True
    return conns


def record_of(mon, conn):
    """The monitor's record of a connection's task, once the task made it."""
    tid = conn._taskConfig._bookedTaskID
    assert th.wait_for(lambda: tid in mon._LcMonitorImpl__tt)
    return mon._LcMonitorImpl__tt[tid]


def cycle_loop(mon, stop, sums):
    """The main service's part: the monitor's cycle every 2 ms."""
    def run():
        s = _TlbSummary()
        while not stop.is_set():
            mon._Update(s)
            sums.append((s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks, s.unchangedCounter))
            time.sleep(0.002)
    return Worker(run)


def cease_states_set(monkeypatch):
    """Keeps the cease states of every cease record in the order they are
    set: the record's construction, hops and updates are wrapped on its
    class, and each keeps the state it leaves behind (a repeat of the last
    one is not kept again). Only the record's own task changes its state,
    so the state read right after the change is the one that change set.
    Answers the look-up of a record's states."""
    cls, kept, lock = tlb._LcCeaseTLB, {}, threading.Lock()

    def wrap(name):
        inner = cls.__dict__[name]

        def call(rec, *args, **kwargs):
            res = inner(rec, *args, **kwargs)
            st = rec.ceaseState
            with lock:
                states = kept.setdefault(id(rec), [])
                if not states or states[-1] is not st:
                    states.append(st)
            return res
        monkeypatch.setattr(cls, name, call)
    for name in ("__init__", "HopToNextCeaseState", "UpdateCeaseState"):
        wrap(name)

    def states_of(rec):
        with lock:
            return list(kept.get(id(rec), ()))
    return states_of


def shutdown_driver(mon, log):
    """The guard's part: enable coordinated shutdown, go through the three
    gates (the proxy's shutdown request between them), stop it."""
    def run():
        c = _LifeSDCoordinator(mon)
        c._ExecuteCoordinatedCeasingGate()
        log.append(("ceasing", mon._isCsdsRunning))
        if mon._isCsdsRunning:
            c._ExecuteCoordinatedPreShutdownGate()
        log.append(("pre-shutdown", mon._isCsdsRunning, mon._isCsdsPreShutdownGateOpened))
        mon._HMDivCD(_ELcSDRequest.eRShutdown)
        if mon._isCsdsRunning:
            c._ExecuteCoordinatedShutdownGate()
        log.append(("shutdown", mon._isCsdsRunning, mon._isCsdsShutdownGateOpened))
        mon._StopCoordinatedShutdown()
    return Worker(run)


def test_records_made_and_updated_by_running_tasks(env):
    tm, mon, rs, hist = env
    stop, sums = threading.Event(), []
    cyc = cycle_loop(mon, stop, sums)
    cyc.start()
    try:
        conns = start_tasks(tm, NTASKS)
        recs = [record_of(mon, c) for c in conns]
        inside = []

        def peek(r=recs[0]):
            # The phase in the record while the run function runs.
            inside.append(r.lcDynamicTLB.taskXPhase)
            return True
        conns[0].agent._xtInst.runResult = peek
        for c, r in zip(conns, recs):
            assert isinstance(r._taskInstance, _CoreThread) and r.isValid and r.lcStaticTLB.isXTaskTLB
            assert r.lcStaticTLB.taskEmblem.dtaskUID == c._taskConfig._bookedTaskID
            assert not r.lcDynamicTLB._isDummyTLB and r.lcCeaseTLB is None
        # The run numbers move with the cycles the tasks run.
        first = [r.lcDynamicTLB.xrNumber for r in recs]
        assert th.wait_for(lambda: all(r.lcDynamicTLB.xrNumber >= f + 5 for r, f in zip(recs, first)))
        for c, r, f in zip(conns, recs, first):
            d = r.lcDynamicTLB
            assert d.taskStatus is S.eRunning and d.taskXPhase in (XPH.eXTaskRun, XPH.eFwHandling) and r.isRunning
            assert abs(d.xrNumber - c.cycles) <= 2
            assert r.aliveCounter >= f + 5
        assert inside and set(inside) == {XPH.eXTaskRun}
        # The cycle, on its own thread, counts the running tasks.
        want = (NTASKS, NTASKS, NTASKS, NTASKS)
        assert th.wait_for(lambda: any(s[:4] == want for s in sums[-20:])), sums[-5:]
        # Steady counts: the cycle sees no change from one cycle to the next.
        assert th.wait_for(lambda: sums[-1][:4] == want and sums[-1][4] >= 3), sums[-5:]
        for c in conns:
            assert tm.StopUTask(c) is True
        for r in recs:
            assert th.wait_for(lambda r=r: r.isTerminated)
            assert r.lcDynamicTLB.taskStatus is S.eDone and not r.isRunning
        # The cycle takes ended tasks out of its table and counts.
        tt = mon._LcMonitorImpl__tt
        assert th.wait_for(lambda: not any(c._taskConfig._bookedTaskID in tt for c in conns)), list(tt)
        assert th.wait_for(lambda: sums[-1][:4] == (0, 0, 0, 0)), sums[-3:]
        time.sleep(0.05)  # past the aging of the ended tasks in the cycle
        for c in conns:
            assert tm.JoinUTask(c, timeout_=_Timeout.CreateTimeoutMS(5000)) is True
            assert c.agent._xtInst.names().count("teardown") == 1
    finally:
        stop.set()
        finish([cyc])


@pytest.mark.parametrize("failing", [0, 1])
def test_coordinated_shutdown_with_running_tasks(env, failing, monkeypatch):
    """All tasks stop into the cease phases; with `failing`, one more task
    fails in its run phase while the shutdown runs and only ends."""
    tm, mon, rs, hist = env
    changes = cease_states_set(monkeypatch)
    stop, sums, log = threading.Event(), [], []
    cyc = cycle_loop(mon, stop, sums)
    cyc.start()
    drv = None
    try:
        conns = start_tasks(tm, NTASKS)
        recs = [record_of(mon, c) for c in conns]
        assert th.wait_for(lambda: all(r.lcDynamicTLB.xrNumber >= 3 for r in recs))
        fail = threading.Event()
        bad = []
        if failing:
            bad = start_tasks(tm, 1)
            bad[0].agent._xtInst.runResult = lambda: None if fail.is_set() else True
            recs.append(record_of(mon, bad[0]))
        want = (len(recs),) * 4
        assert th.wait_for(lambda: sums and sums[-1][:4] == want), sums[-3:]
        mon._EnableCoordinatedShutdown(False)
        assert mon._isCsdsEnabled and mon._isCsdsRunning and not mon._isCsdsManagedByMR
        assert mon._hpDivAC is _ELcSDRequest.eRPreShutdown
        n0 = len(sums)
        time.sleep(0.02)
        # While the mode is on, the cycle touches nothing.
        assert all(s[:4] == want for s in sums[n0:])
        for c in conns:
            assert tm.StopUTask(c) is True
        fail.set()
        # Each task makes its cease record and waits at the ceasing gate, alive.
        for r in recs:
            assert th.wait_for(lambda r=r: r.lcCeaseTLB is not None)
        for r in recs[:NTASKS]:
            c0 = r.ceaseAliveCounter
            assert th.wait_for(lambda r=r, c0=c0: r.ceaseAliveCounter >= c0 + 2)
            assert r.lcCeaseTLB.ceaseState is CS.eRFTPrepareCeasing
        for t in [r._taskInstance for r in recs[:NTASKS]]:
            assert t.isAlive and not t.isTerminated
        if failing:
            assert th.wait_for(lambda: recs[-1].lcCeaseTLB.ceaseState is CS.eEndingCease
                               or recs[-1].lcCeaseTLB.ceaseState is CS.eDeceased)
        t0 = time.monotonic()
        drv = shutdown_driver(mon, log)
        drv.start()
        finish([drv])
        took = time.monotonic() - t0
        assert log == [("ceasing", True), ("pre-shutdown", True, True), ("shutdown", True, True)], log
        assert not mon._isCsdsRunning and rs._HMLZAJ() and rs._HMLZAK() is _ELcSDRequest.eRShutdown
        m = hist._LifeXStateHistory__m
        assert _ELifeXState.eShutdownPhase in m and _ELifeXState.eShutdownPassed in m
        # Every task reaches the end of the cease phases, then its end.
        for r in recs:
            t = r._taskInstance
            assert th.wait_for(lambda r=r, t=t: r.lcCeaseTLB._isDeceased and t.isTerminated), r.lcCeaseTLB.ceaseState
        for c, r in zip(conns, recs):
            assert r.lcCeaseTLB.ceaseState is CS.eDeceased and r._taskInstance.dtaskStatusID is S.eDone
            # While the mode is on, the records take no report: the last one stays.
            assert r.lcDynamicTLB.taskStatus is S.eRunning and r.isRunning
        if failing:
            assert recs[-1].lcCeaseTLB.ceaseState is CS.eDeceased and recs[-1]._taskInstance.dtaskStatusID is S.eFailed
        stop.set()
        t1 = time.monotonic()
        for c in conns + bad:
            assert tm.JoinUTask(c, timeout_=_Timeout.CreateTimeoutMS(5000)) is True
        joined = time.monotonic() - t1
        seen = {id(r): changes(r.lcCeaseTLB) for r in recs}
        for c, r in zip(conns, recs):
            task = c.agent._xtInst
            assert task.names()[-1] == "teardown" and task.names().count("teardown") == 1
            states = seen[id(r)]
            assert states[0] is CS.eRFTPrepareCeasing and states[-1] is CS.eDeceased, states
            # The ending cease comes in when the coordinated shutdown stops
            # before the task's next cease pass has seen its shutdown gate.
            order = [CS.eRFTPrepareCeasing, CS.eEnterCeasing, CS.ePreShutdownPhase, CS.eShutdownPhase,
                     CS.eEndingCease, CS.eDeceased]
            assert all(s in order for s in states), states
            assert [order.index(s) for s in states] == sorted(order.index(s) for s in states), states
            assert CS.eShutdownPhase in states or CS.ePreShutdownPhase in states
            # Every change is kept: none of the states before the gates is skipped.
            assert states[:3] == order[:3], states
        if failing:
            assert seen[id(recs[-1])][-1] is CS.eDeceased
            assert "teardown" not in bad[0].agent._xtInst.names()
        # The gates are opened as soon as the tasks are there: far below the
        # coordinator's budgets; the joins find the tasks ended.
        assert took < 8.0 and joined < 3.0, (took, joined)
    finally:
        stop.set()
        if drv is not None and drv.is_alive():
            mon._StopCoordinatedShutdown()
        finish([cyc] + ([drv] if drv is not None else []))


def test_join_of_a_task_cleaned_up_after_its_end():
    """The monitor's aging cleans up an ended user task before its owner
    joins it: the join still answers True and the entry leaves the table."""
    tm, proxy = th.install()
    try:
        c = th.make_conn(freqMS=5)
        assert tm.StartUTask(c) is True
        t = tm._GetTask(c._taskConfig._bookedTaskID)
        assert t is not None and th.wait_for(lambda: c.cycles >= 2)
        assert tm.StopUTask(c) is True
        assert th.wait_for(lambda: t.isTerminated and not t.dHThrd.is_alive())
        t.CleanUp()
        assert not t.isValid
        assert tm.JoinUTask(c, timeout_=_Timeout.CreateTimeoutMS(5000)) is True
        assert tm._GetTask(c._taskConfig._bookedTaskID) is None
    finally:
        assert th.uninstall(tm) == []


@pytest.mark.parametrize("ending", ["stop request", "run function's result"])
def test_the_record_holds_each_cycle_run_number_while_its_run_function_runs(env, ending):
    tm, mon, rs, hist = env
    (conn,) = start_tasks(tm, 1, freqMS=2)
    r = record_of(mon, conn)
    task, seen = r._taskInstance, []

    def peek():
        d = r.lcDynamicTLB
        seen.append((d.xrNumber, task.xrNumber, d.taskXPhase))
        return len(seen) < 15 if ending == "run function's result" else True
    conn.agent._xtInst.runResult = peek
    assert th.wait_for(lambda: len(seen) >= 15)
    if ending == "stop request":
        assert tm.StopUTask(conn) is True
    assert th.wait_for(lambda: r.isTerminated)
    # In the run function the record shows the cycle's own number and phase.
    assert all(rec == own and ph is XPH.eXTaskRun for rec, own, ph in seen), seen
    # The last cycle's number is in the record too (also one that ended
    # before its run function was called).
    final = task.xrNumber
    assert final is not None and final >= seen[-1][1]
    assert r.lcDynamicTLB.xrNumber == final, (r.lcDynamicTLB.xrNumber, final, seen[-1])
    assert tm.JoinUTask(conn, timeout_=_Timeout.CreateTimeoutMS(5000)) is True
