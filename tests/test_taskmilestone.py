"""User tasks through the task manager: several user tasks on framework
threads of their own, created, started, stopped and joined through the
facade (set-up, cyclic run phase at their frequencies, tear-down, final
state, table and clean-up), a synchronous user task that runs whole inside
its start, a framework task for a runnable, the look-ups by the calling
thread inside a run function, and a stress of concurrent creations, starts,
stops and joins with look-ups. Every wait is bounded."""
import random
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
import taskharness as th
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus

S = _TaskStatus._EState
WAIT = th.WAIT


def five_s():
    return _Timeout.CreateTimeoutMS(5000)


def host_ended(host):
    """Whether a task's host thread ends within the bound. A join answers True
    once the task's final state is set; the host thread's last steps follow
    that state, and the task manager's join gives them only a short while."""
    host.join(WAIT)
    return not host.is_alive()


@pytest.fixture
def mgr():
    """The task manager installed with a stand-in proxy; afterwards whatever
    is left is stopped, everything is withdrawn and no task thread lives."""
    before = set(threading.enumerate())
    tm, proxy = th.install()
    yield tm, proxy
    th.uninstall(tm)
    left = [t for t in threading.enumerate() if t not in before]
    for t in left:
        t.join(WAIT)
    assert not any(t.is_alive() for t in left)


@pytest.fixture
def finals(monkeypatch):
    """The state in effect after each final-state request of a thread, by task id."""
    seen = {}
    lock = threading.Lock()
    orig = _CoreThread._CheckSetTaskStatus
    final = (S.eDone, S.eCanceled, S.eFailed)

    def rec(self, newState_, bSetOnly_=False):
        uid = self.dtaskUID
        r = orig(self, newState_, bSetOnly_=bSetOnly_)
        if newState_ in final:
            with lock:
                seen.setdefault(uid, []).append(self.dtaskStatusID)
        return r
    monkeypatch.setattr(_CoreThread, "_CheckSetTaskStatus", rec)
    return seen


def test_user_tasks_through_the_task_manager(mgr, finals):
    tm, proxy = mgr
    facade = _TaskAdmin()
    assert facade is tm
    specs = [(5, "a"), (10, "b"), (20, "c"), (5, "d"), (10, "e"), (20, "f")]
    tasks, conns = [], []
    for freq, arg in specs:
        task = th.UserTask()
        tasks.append(task)
        conns.append(th.make_conn(freqMS=freq, task=task, startArgs=(arg, freq)))
    drivers = {}
    t0 = time.monotonic()
    for conn in conns[:4]:
        assert facade.StartUTask(conn) is True
        uid = conn._taskConfig._bookedTaskID
        drv = facade.GetTask(uid, bDoWarn_=False)
        assert drv is not None and drv.isRunning  # the start returned once the task ran
        drivers[uid] = drv
    ids = []
    for conn in conns[4:]:
        drv = facade.CreateThread(utaskConn_=conn, bStart_=True)
        assert drv is not None and drv.isRunning
        ids.append(drv.dtaskUID)
        drivers[drv.dtaskUID] = drv
    # Every task has run a few cycles (bounded wait: on a loaded machine the
    # cyclic tasks may get fewer cycles than their frequency allows).
    assert th.wait_for(lambda: all(t.names().count("run") >= 3 for t in tasks)), [t.names()[:6] for t in tasks]
    stopAt = time.monotonic()
    for conn in conns[:4]:
        assert facade.StopUTask(conn) is True
    for uid in ids:
        assert facade.StopTask(uid) is True
    for conn in conns[:4]:
        assert facade.JoinUTask(conn, timeout_=five_s()) is True
    for uid in ids:
        assert facade.JoinTask(uid, timeout_=five_s()) is True
    elapsed = time.monotonic() - t0
    hosts = set()
    for (freq, arg), task, conn in zip(specs, tasks, conns):
        names = task.names()
        runs = names.count("run")
        assert names[0] == "setup" and names.count("setup") == 1
        assert task.calls[0][1] == (arg, freq)
        assert names[-1] == "teardown" and names.count("teardown") == 1
        assert task.calls[-1][4] >= stopAt
        assert 3 <= runs <= elapsed * 1000 / freq + 3
        assert all(c[1] == () and c[2] == {} for c in task.calls if c[0] == "run")
        host = {c[3] for c in task.calls}
        assert len(host) == 1 and threading.current_thread() not in host
        hosts |= host
        # A stop that lands between two cycles is seen by the next cycle's
        # pre-check, after that cycle was counted.
        assert runs <= conn.cycles <= runs + 1
        uid = conn._taskConfig._bookedTaskID
        assert finals[uid][-1] is S.eDone
        assert host_ended(next(iter(host)))
        assert facade.GetTask(uid, bDoWarn_=False) is None
        assert drivers[uid]._isInvalid  # owned by the task manager: cleaned up
    assert len(hosts) == 6


def test_synchronous_user_task_runs_inside_its_start(mgr, finals):
    tm, proxy = mgr
    task = th.UserTask()
    n = [0]

    def result():
        n[0] += 1
        return True if n[0] < 3 else False  # Stop from the third cycle
    task.runResult = result
    conn = th.make_conn(sync=True, freqMS=5, task=task, startArgs=(7,))
    out = {}

    def starter():
        out["r"] = tm.StartUTask(conn)
        out["names"] = task.names()
    s = threading.Thread(target=starter)
    s.start()
    s.join(WAIT)
    assert not s.is_alive() and out["r"] is True
    assert out["names"] == ["setup", "run", "run", "run", "teardown"]
    assert {c[3] for c in task.calls} == {s}
    assert finals[conn._taskConfig._bookedTaskID][-1] is S.eDone
    assert tm.JoinUTask(conn, timeout_=five_s()) is True


def test_lookups_by_the_calling_thread_inside_a_run_function(mgr):
    tm, proxy = mgr
    seen = {}
    task = th.UserTask()
    conn = th.make_conn(freqMS=5, task=task)
    uid = conn._taskConfig._bookedTaskID

    def result():
        if not seen:
            seen["cur"] = tm._IsCurTask(uid)
            seen["emblem"] = tm.GetCurTaskEmblem()
            seen["info"] = tm._GetProxyInfoReplacementData()
        return True
    task.runResult = result
    assert tm.StartUTask(conn) is True
    assert th.wait_for(lambda: seen)
    drv = tm.GetTask(uid)
    assert seen["cur"] is True and seen["emblem"] is drv.taskEmblem
    assert seen["info"] == (drv.dtaskName, True)
    assert tm._IsCurTask(uid) is False and tm.GetCurTaskEmblem() is not drv.taskEmblem
    assert tm._GetProxyInfoReplacementData() != (drv.dtaskName, True)
    assert tm.StopUTask(conn) is True and tm.JoinUTask(conn, timeout_=five_s()) is True


def test_user_task_operations_after_the_end(mgr):
    tm, proxy = mgr
    conn = th.make_conn(freqMS=0)
    assert tm.StartUTask(conn) is True
    assert tm.StartUTask(conn) is False  # a driver is bound already
    assert tm.JoinUTask(conn, timeout_=five_s()) is True
    assert tm.JoinUTask(conn, timeout_=five_s()) is True  # no driver any more
    assert tm.StopUTask(conn) is False
    assert conn.agent._xtInst.names() == ["setup", "run", "teardown"]


def test_concurrent_user_tasks_with_lookups(mgr, finals):
    tm, proxy = mgr
    errors = []
    done = threading.Event()
    records = []
    lock = threading.Lock()

    def guarded(fn):
        def run():
            try:
                fn()
            except BaseException as e:  # noqa: BLE001 - every failure is reported
                errors.append(e)
        return run

    def worker(k):
        rnd = random.Random(k)
        for i in range(25):
            task = th.UserTask()
            conn = th.make_conn(freqMS=rnd.choice([1, 2, 5]), task=task)
            uid = conn._taskConfig._bookedTaskID
            assert tm.StartUTask(conn) is True
            pause = rnd.choice([0, 0, 0.001, 0.003, 0.008])
            if pause:
                time.sleep(pause)
            assert tm.StopUTask(conn) is True
            assert tm.JoinUTask(conn, timeout_=five_s()) is True
            with lock:
                records.append((uid, task))

    def looker():
        while not done.is_set():
            for uid, _ in list(records[-5:]):
                tm.GetTask(uid, bDoWarn_=False)
                tm.GetTaskEmblem(uid, bDoWarn_=False)
            tm.GetCurTaskEmblem()
            tm._GetProxyInfoReplacementData()
            tm._GetXTasks()
            time.sleep(0.001)

    def reader():
        while not done.is_set():
            assert _TaskAdmin() is tm
            time.sleep(0.0005)

    ws = [threading.Thread(target=guarded(lambda k=k: worker(k))) for k in range(8)]
    rs = [threading.Thread(target=guarded(looker)) for _ in range(4)] + [threading.Thread(target=guarded(reader))]
    t0 = time.monotonic()
    for t in rs + ws:
        t.start()
    for t in ws:
        t.join(60)
    done.set()
    for t in rs:
        t.join(WAIT)
    assert not any(t.is_alive() for t in ws + rs) and errors == []
    assert len(records) == 200
    for uid, task in records:
        names = task.names()
        assert names.count("setup") == 1 and names[0] == "setup"
        runs = names.count("run")
        # A stop that overtakes the set-up leaves out the run phase and the
        # tear-down; one that lands after it ends the run phase at its first
        # pre-check, and the tear-down follows.
        assert names.count("teardown") == 1 if runs else names.count("teardown") <= 1
        assert names[-1] == "teardown" or names == ["setup"]
        assert finals[uid][-1] is S.eDone
        assert tm.GetTask(uid, bDoWarn_=False) is None
        assert host_ended(task.calls[0][3])
    assert time.monotonic() - t0 < 60


class CyclicRbl(rc._AbsRunnable):
    """A runnable with set-up, a cyclic run executable and tear-down, each
    recording its thread."""

    def __init__(self):
        rc._AbsRunnable.__init__(self)
        self.calls = []
        if self._xcard is not None:
            self._xcard.runPhaseFreqMS = 5

    def _SetUpExecutable(self, *args, **kwargs):
        self.calls.append(("setup", threading.current_thread()))
        return True

    def _RunExecutable(self):
        self.calls.append(("run", threading.current_thread()))
        return True

    def _TearDownExecutable(self):
        self.calls.append(("teardown", threading.current_thread()))
        return True


def test_framework_task_for_a_runnable_through_the_task_manager(mgr):
    tm, proxy = mgr
    r = CyclicRbl()
    prf = _CoreTaskProfile(rbl_=r)
    assert prf.isValid
    task = tm.CreateTask(fwtPrf_=prf, bStart_=True)
    assert task is not None and task.isRunning
    uid = task.dtaskUID
    assert tm.GetTask(uid) is task
    assert th.wait_for(lambda: [c[0] for c in r.calls].count("run") >= 3)
    assert tm.StopTask(uid) is True
    assert tm.JoinTask(uid, timeout_=five_s()) is True
    names = [c[0] for c in r.calls]
    assert names[0] == "setup" and names[-1] == "teardown" and names.count("run") >= 3
    hosts = {c[1] for c in r.calls}
    assert len(hosts) == 1 and threading.current_thread() not in hosts and host_ended(next(iter(hosts)))
    assert tm.GetTask(uid, bDoWarn_=False) is None
    prf.CleanUp()
