"""The shutdown coordinator: gate order, the waits for the shutdown requests,
the per-task budgets and the early ends, against a recording monitor."""
import threading
import time

import pytest

import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseGateFlag, _ELcCeaseTLBState
from _rfw.fwssys.fwcore.lc.lcmn.lifesdc import _LifeSDCoordinator
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

F = _LcMonitorImpl._ELcMonStateFlag
G = _ELcCeaseGateFlag
PRE, SD = _ELcSDRequest.eRPreShutdown, _ELcSDRequest.eRShutdown


class Emblem:
    def __init__(self, main=False):
        self.isCoreMain = main


class Static:
    def __init__(self, main=False):
        self.taskEmblem = Emblem(main)


class Cease:
    """A cease record double: records the gates opened and their time-outs."""

    def __init__(self, log, name, main=False, mutex=None):
        self.log, self.name, self.lcStaticTLB, self.mutex = log, name, Static(main), mutex
        self.counter = 0

    def _open(self, gate, timeout_):
        self.log.append((self.name, gate, timeout_.toMSec if timeout_ is not None else None))
        if self.mutex is not None and self.mutex.TakeWait(timeout_):
            self.mutex.Give()

    def _OpenCeasingGate(self, timeout_=None):
        self._open("C", timeout_)

    def _OpenPreShutdownGate(self, timeout_=None):
        self._open("P", timeout_)

    def _OpenShutdownGate(self, timeout_=None):
        self._open("S", timeout_)

    def IncrementCeaseAliveCounter(self):
        self.counter += 1
        return self.counter


class MainTLB:
    def __init__(self, cease):
        self.lcCeaseTLB = cease


class Monitor:
    """A monitor double: its flags, phase and lists are set by the test."""

    def __init__(self, log, fw=None, xt=None, byMR=False, phase=None, main=None):
        self.log, self.lists = log, (fw, xt)
        self._isCsdsManagedByMR, self.phase, self._mainTLB = byMR, phase, main
        self.running = True
        self.stopAfter = None  # stop running after this many gate openings

    @property
    def _isCsdsRunning(self):
        if self.stopAfter is not None and sum(1 for e in self.log if len(e) == 3) >= self.stopAfter:
            self.running = False
        return self.running

    @property
    def _hpDivAC(self):
        return self.phase

    def _GetCeaseTLBLists(self, cstate_, bRSorted_=True):
        self.log.append(("lists", cstate_, bRSorted_))
        return self.lists

    def _OpenCoordinatedGate(self, bfLcMonState_):
        self.log.append(("monitor", bfLcMonState_))

    def _StopCoordinatedShutdown(self, bDueToUnexpectedError_=False):
        self.log.append(("stop", bDueToUnexpectedError_))
        self.running = False


@pytest.fixture
def env(monkeypatch):
    """Counts the pauses instead of pausing and captures the reports. The
    first out["changed"] pauses answer that a change ended them."""
    out = {"sleeps": 0, "warn": [], "oec": [], "release": True, "changed": 0}

    def sleep(ms, mark_=None):
        assert 0 < ms <= 20  # a step, or the rest of one
        out["sleeps"] += 1
        if out.get("onSleep"):
            out["onSleep"](out["sleeps"])
        return True if out["sleeps"] <= out["changed"] else None

    monkeypatch.setattr(_TaskTools, "PauseForLcChangeMS", staticmethod(sleep))
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", lambda: out["release"])
    monkeypatch.setattr(vlogport, "_XLogWarning", lambda msg_, bForce_=False: out["warn"].append(msg_))
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: out["oec"].append((bFatal_, errCode_.name)))
    return out


def text(tid):
    return _CoreTDbEngine.GetText(tid)


def test_fresh_coordinator():
    mon = Monitor([], byMR=True)
    c = _LifeSDCoordinator(mon)
    assert c._LifeSDCoordinator__bM is True and c._LifeSDCoordinator__act is None
    assert c._LifeSDCoordinator__axt is None and c._LifeSDCoordinator__logPrefix == ""
    mon._isCsdsManagedByMR = False
    assert c._LifeSDCoordinator__bM is True


def test_ceasing_gate_users_before_framework_and_lists_kept(env):
    log = []
    fw = [Cease(log, "f1"), Cease(log, "f2")]
    xt = [Cease(log, "x1")]
    mon = Monitor(log, fw, xt)
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedCeasingGate()
    assert log == [("lists", _ELcCeaseTLBState.eRFTPrepareCeasing, True), ("x1", "C", 10000), ("f1", "C", 200),
                   ("f2", "C", 200), ("monitor", F.ebfCeasingGate)]
    assert c._LifeSDCoordinator__act == fw and c._LifeSDCoordinator__axt == xt and env["sleeps"] == 3


def test_pre_shutdown_gate_with_shutdown_request_current(env):
    log = []
    mon = Monitor(log, [Cease(log, "f")], None, phase=SD)
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedCeasingGate()
    del log[:]
    c._ExecuteCoordinatedPreShutdownGate()
    assert log == [("stop", True)] and env["oec"] == [(True, "VFE_00421")] and env["sleeps"] == 1


@pytest.mark.parametrize("release", [True, False])
@pytest.mark.parametrize("gate, phase, flag, tid", [
    ("_ExecuteCoordinatedPreShutdownGate", PRE, "P", _ECoreTextID.eLogMsg_LifeSDC_TID_001),
    ("_ExecuteCoordinatedShutdownGate", SD, "S", _ECoreTextID.eLogMsg_LifeSDC_TID_002),
])
def test_request_waits(env, gate, phase, flag, tid, release):
    env["release"] = release
    log = []
    main = MainTLB(Cease([], "main"))
    mon = Monitor(log, None, [Cease(log, "x")], byMR=True, main=main)
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedCeasingGate()
    # The request already current: no wait, no warning.
    mon.phase = phase
    del log[:]
    env["sleeps"] = 0
    getattr(c, gate)()
    assert env["sleeps"] == 1 and env["warn"] == [] and log[0] == ("x", flag, 10000)
    # The request never comes: 50 steps (each stepping the main counter), then the warning.
    mon.phase = None
    env["sleeps"], main.lcCeaseTLB.counter = 0, 0
    getattr(c, gate)()
    assert env["sleeps"] == 51 and main.lcCeaseTLB.counter == 51  # 50 waits, one task
    assert env["warn"] == ([text(tid)] if release else [])
    assert log[-1] == ("monitor", F.ebfPreShutdownGate if flag == "P" else F.ebfShutdownGate)


def test_shutdown_stops_during_wait(env):
    log = []
    mon = Monitor(log, [Cease(log, "f")], [Cease(log, "x")])
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedCeasingGate()
    del log[:]
    env["sleeps"] = 0
    env["onSleep"] = lambda n: setattr(mon, "running", n < 3)
    c._ExecuteCoordinatedShutdownGate()
    assert env["sleeps"] == 3 and log == [("monitor", F.ebfShutdownGate)]
    assert env["warn"] == [text(_ECoreTextID.eLogMsg_LifeSDC_TID_002)]


def test_shutdown_gate_without_main_record_skips_counter(env):
    log = []
    mon = Monitor(log, None, None, byMR=True, main=None)
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedShutdownGate()
    assert env["sleeps"] == 50 and log == [("monitor", F.ebfShutdownGate)]
    mon._mainTLB = MainTLB(None)
    c._ExecuteCoordinatedShutdownGate()
    assert env["sleeps"] == 100


def test_pauses_ended_by_a_change_do_not_count(env):
    """A pause that a change ended is not a step of the request wait: the
    wait still takes its 50 full steps."""
    log = []
    c = _LifeSDCoordinator(Monitor(log, None, None))
    env["changed"] = 30
    c._ExecuteCoordinatedShutdownGate()
    assert env["sleeps"] == 80 and env["warn"] == [text(_ECoreTextID.eLogMsg_LifeSDC_TID_002)]


def test_request_wait_keeps_its_bound_in_time(env):
    """Changes that never stop (every pause ends early) do not prolong the
    wait beyond its bound of 50 steps of 20 ms."""
    log = []
    c = _LifeSDCoordinator(Monitor(log, None, None))
    env["changed"] = 10 ** 12
    t0 = time.monotonic()
    c._ExecuteCoordinatedShutdownGate()
    took = time.monotonic() - t0
    assert 0.9 <= took < 30.0 and env["warn"] == [text(_ECoreTextID.eLogMsg_LifeSDC_TID_002)]
    assert log == [("monitor", F.ebfShutdownGate)]


@pytest.mark.parametrize("n, xtBudget, fwBudget", [
    (1, 10000, 200), (3, 3333, 200), (9, 1111, 200), (10, 1000, 1000), (11, 909, 909), (40, 250, 250),
    (501, 20, 20), (600, 20, 20),
])
def test_budgets(env, n, xtBudget, fwBudget):
    log = []
    mon = Monitor(log, [Cease(log, "f%d" % i) for i in range(n)], [Cease(log, "x%d" % i) for i in range(n)])
    c = _LifeSDCoordinator(mon)
    c._ExecuteCoordinatedCeasingGate()
    xs = {e[2] for e in log if e[0].startswith("x")}
    fs = {e[2] for e in log if e[0].startswith("f")}
    assert xs == {xtBudget} and fs == {fwBudget} and env["sleeps"] == 2 * n


@pytest.mark.parametrize("byMR, opened", [(True, ["f1", "f3", "f4", "f5"]), (False, ["f1", "m", "f3", "f4", "f5"])])
def test_main_record_filtered_only_when_managed(env, byMR, opened):
    log = []
    main = MainTLB(Cease([], "main"))
    fw = [Cease(log, "f1"), Cease(log, "m", main=True), Cease(log, "f3"), Cease(log, "f4"), Cease(log, "f5")]
    mon = Monitor(log, fw, None, byMR=byMR, main=main)
    _LifeSDCoordinator(mon)._ExecuteCoordinatedCeasingGate()
    assert [e[0] for e in log if len(e) == 3 and e[0] != "lists"] == opened
    assert main.lcCeaseTLB.counter == (4 if byMR else 0)


def test_stop_after_second_of_five(env):
    log = []
    mon = Monitor(log, None, [Cease(log, "x%d" % i) for i in range(5)])
    c = _LifeSDCoordinator(mon)
    mon.stopAfter = 3  # the lists entry plus two openings
    c._ExecuteCoordinatedCeasingGate()
    # no pause after x1: the coordinated shutdown no longer runs, nothing is left to wait for
    assert [e[0] for e in log if len(e) == 3][1:] == ["x0", "x1"] and env["sleeps"] == 1
    assert log[-1] == ("monitor", F.ebfCeasingGate)


class MovingCease(Cease):
    """A cease record whose state moves on when its gate opens: at once
    (before the coordinator looks), at the first pause, or never. A record
    that never moves is one already past its ceasing gate (its state stays
    as it is for the whole pause), so the walk's wait for the task to pass
    the gate adds no pauses of its own here."""

    def __init__(self, log, name, moves):
        super().__init__(log, name)
        self.ceaseState = _ELcCeaseTLBState.eEnterCeasing if moves == "never" else _ELcCeaseTLBState.eRFTPrepareCeasing
        self.moves = moves

    def _open(self, gate, timeout_):
        super()._open(gate, timeout_)
        if self.moves == "at_once":
            self.ceaseState = _ELcCeaseTLBState.eEnterCeasing


@pytest.mark.parametrize("moves, changed, sleeps", [
    ("at_once", 0, 0),    # moved on before the pause would begin: no pause
    ("never", 0, 1),      # a full step, its bound
    ("on_pause", 2, 1),   # the change that ends the pause is the task moving on
    ("never", 2, 3),      # changes of others end pauses, the step's rest is waited for
])
def test_the_pause_after_a_gate_ends_once_the_task_moved_on(env, moves, changed, sleeps):
    log = []
    rec = MovingCease(log, "x", moves)
    if moves == "on_pause":
        env["onSleep"] = lambda n: setattr(rec, "ceaseState", _ELcCeaseTLBState.eEnterCeasing)
    env["changed"] = changed
    c = _LifeSDCoordinator(Monitor(log, None, [rec]))
    t0 = time.monotonic()
    c._ExecuteCoordinatedCeasingGate()
    assert env["sleeps"] == sleeps and ("x", "C", 10000) in log
    assert time.monotonic() - t0 < 5.0


class Ceasing(Cease):
    """A cease record double with a cease state and alive counter: the task
    moves on to `after` once `passAt` pauses have been made (never without)."""

    def __init__(self, log, name, state, counter, after=None, passAt=None):
        super().__init__(log, name)
        self.ceaseState, self.ceaseAliveCounter, self.after, self.passAt = state, counter, after, passAt

    def pause(self, n):
        if self.passAt is not None and n >= self.passAt and self.ceaseState is not self.after:
            self.ceaseState = self.after
            self.log.append((self.name, "passed"))


CS = _ELcCeaseTLBState


@pytest.mark.parametrize("gate, state, counter, after, passAt, order", [
    # a task that takes its time: the next gate opens once it has passed
    ("_ExecuteCoordinatedCeasingGate", CS.eRFTPrepareCeasing, 1, CS.eEnterCeasing, 4,
     ["x0", ("x0", "passed"), "x1"]),
    # the pre-shutdown gate is passed once the tear-down is done
    ("_ExecuteCoordinatedPreShutdownGate", CS.ePreShutdownPhase, 5, CS.eShutdownPhase, 3,
     ["x0", ("x0", "passed"), "x1"]),
    # ending and deceased tasks, and the shutdown gate, are not waited for
    ("_ExecuteCoordinatedPreShutdownGate", CS.eEndingCease, 5, None, None, ["x0", "x1"]),
    ("_ExecuteCoordinatedShutdownGate", CS.eShutdownPhase, 5, CS.eDeceased, 9, ["x0", "x1"]),
])
def test_the_next_gate_opens_once_the_task_has_passed(env, gate, state, counter, after, passAt, order):
    log = []
    xs = [Ceasing(log, "x0", state, counter, after, passAt), Ceasing(log, "x1", after or state, counter)]
    env["onSleep"] = xs[0].pause
    mon = Monitor(log, None, xs, phase=_ELcSDRequest.eRShutdown if "Shutdown" in gate else None)
    c = _LifeSDCoordinator(mon)
    c._LifeSDCoordinator__axt = xs
    if "PreShutdown" in gate:
        mon.phase = _ELcSDRequest.eRPreShutdown
    getattr(c, gate)()
    assert [e if len(e) == 2 and e[1] == "passed" else e[0] for e in log if e[0] in ("x0", "x1")] == order


def test_a_task_still_in_its_run_delays_the_next_gate_by_the_open_gate_wait_only():
    """A task that never begins its cease passes (alive counter 0) holds the
    next task's gate back by the open-gate wait, not by its budget (real
    pauses)."""
    log = []
    xs = [Ceasing(log, "x0", CS.eRFTPrepareCeasing, 0), Ceasing(log, "x1", CS.eRFTPrepareCeasing, 0)]
    mon = Monitor(log, None, xs)
    t0 = time.monotonic()
    _LifeSDCoordinator(mon)._ExecuteCoordinatedCeasingGate()
    took = time.monotonic() - t0
    assert [e[0] for e in log if e[0] in ("x0", "x1")] == ["x0", "x1"]
    wait = _LcMonitorImpl._GetPerOpenGateWaitTimespanMS() / 1000
    assert 2 * wait <= took < 5.0, took  # the budget of one of two user tasks would be 5 s


def test_held_mutex_bounds_the_wait(monkeypatch):
    """A task holding its mutex beyond the budget keeps its gate closed and
    delays the next task by its budget only (real sleeps)."""
    log = []
    held = _Mutex()
    ready, release = threading.Event(), threading.Event()

    def holder():
        held.Take()
        ready.set()
        release.wait(20)
        held.Give()

    t = threading.Thread(target=holder)
    t.start()
    try:
        assert ready.wait(10)
        fw = [Cease(log, "late", mutex=held), Cease(log, "free", mutex=_Mutex())]
        mon = Monitor(log, fw, None)
        t0 = time.monotonic()
        _LifeSDCoordinator(mon)._ExecuteCoordinatedCeasingGate()
        took = time.monotonic() - t0
    finally:
        release.set()
        t.join(10)
    assert [e[0] for e in log if len(e) == 3][1:] == ["late", "free"]
    assert 0.2 <= took < 5.0
