"""Framework thread, the run-phase cycle of a driven XTask: the command a
run function answers (the front-end's members included) as the driver
records and acts on it, and the fault handler's error processing of every
step, also when a subclass of the thread replaces it. Every wait is bounded."""
import threading

import pytest

import taskharness as th
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from zeqkitrte.api import EExecutionCmdID as FX

S = _TaskStatus._EState


def run_thread(task, cls=_CoreThread, freqMS=1, prepare=None):
    """Runs a driven thread to its end: (thread, connection). prepare(thread)
    runs before the start."""
    cfg = th.TaskConfig(freqMS=freqMS, setup=False, teardown=False)
    conn = th.Conn(th.Agent(cfg, True, task))
    t = _CoreThread._CreateThread(utaskConn_=conn) if cls is _CoreThread else cls(utaskConn_=conn)
    assert t is not None and t.taskEmblem.isDrivingXTask
    if prepare:
        prepare(t)
    t._PcSetLifeProxy(th.LifeProxy())
    sem = _BinarySemaphore(take_=True)
    assert t.StartTask(semStart_=sem) is True
    assert th.wait_for(lambda: sem.TakeNowait(), th.WAIT)
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutMS(5000)) is True
    t.dHThrd.join(th.WAIT)
    assert not t.dHThrd.is_alive()
    return t, conn


def answers(*cmds):
    """A run result answering cmds one after the other."""
    it = iter(cmds)
    return lambda: next(it)


@pytest.mark.parametrize("last, recorded, final", [
    (FX.STOP, X.eStopOrNOK, S.eDone),
    (FX.CANCEL, X.eCancelOrNOK, S.eCanceled),
    (FX.ABORT, X.eAbortOrFailed, S.eFailed),
    (X.eStopOrNOK, X.eStopOrNOK, S.eDone),
    (False, X.eStopOrNOK, S.eDone),
])
def test_front_end_commands_are_recorded_as_the_framework_commands(last, recorded, final):
    task = th.UserTask(runResult=answers(FX.CONTINUE, True, X.eContinueOrOK, last))
    t, conn = run_thread(task)
    assert task.names() == ["run"] * 4 and conn.cycles == 4
    # what the guide keeps is the framework's own member, not the front-end's
    got = t._CoreThread__ag._xcmdReturn
    assert got is recorded and type(got) is X
    assert t.dtaskStatusID is final
    t.CleanUp()


class CountingThread(_CoreThread):
    """A thread whose error processing is its own: stops at the third step
    that processes errors."""
    __slots__ = ("procCalls",)

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.procCalls = getattr(self, "procCalls", 0) + 1
        return X.eStopOrNOK if self.procCalls >= 3 else _CoreThread._ProcErrors(self, bCheckForFEOnly_)


def test_a_replaced_error_processing_is_asked_at_every_step():
    task = th.UserTask(runResult=True)
    t, conn = run_thread(task, cls=CountingThread)
    assert t.procCalls == 3 and task.names() == ["run"] * 3 and conn.cycles == 3
    assert t.dtaskStatusID is S.eDone
    t.CleanUp()


# The driver reads its own thread's state natively while the thread's class
# keeps the abstract task's status and predicate properties; a subclass that
# replaces one is asked through it at every point of a cycle.

RUNS = []


def run_counted():
    RUNS.append(1)
    return True


class StatusStopsThread(_CoreThread):
    """A thread whose status property is its own: once the run function ran
    twice, a running state answers as stopped."""
    __slots__ = ("statusReads",)

    @property
    def dtaskStatusID(self):
        real = _CoreThread.dtaskStatusID.__get__(self)
        if len(RUNS) >= 2 and real is S.eRunning:
            self.statusReads = getattr(self, "statusReads", 0) + 1
            return S.eProcessingStopped
        return real


class AbortingThread(_CoreThread):
    """A thread that answers as aborting, whose error processing counts its calls."""
    __slots__ = ("procCalls",)

    @property
    def isAborting(self):
        return True

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.procCalls = getattr(self, "procCalls", 0) + 1
        return _CoreThread._ProcErrors(self, bCheckForFEOnly_)


@pytest.mark.parametrize("cls, runResult, check", [
    # the replaced status ends the run loop although the run function goes on
    (StatusStopsThread, run_counted,
     lambda t, task: t.statusReads >= 1 and task.names() == ["run"] * 2),
    # the replaced predicate keeps the error processing out of every run step
    (AbortingThread, answers(True, True, FX.STOP),
     lambda t, task: getattr(t, "procCalls", 0) == 0 and task.names() == ["run"] * 3),
])
def test_a_replaced_state_property_is_asked_by_the_cycle(cls, runResult, check):
    RUNS.clear()
    task = th.UserTask(runResult=runResult)
    t, conn = run_thread(task, cls=cls)
    assert check(t, task), (task.names(), getattr(t, "statusReads", None), getattr(t, "procCalls", None))
    t.CleanUp()


def test_the_own_thread_state_reads_answer_as_the_properties():
    """A plain thread takes the native reads; the cycle's results are those
    of the property reads: four cycles, then done."""
    task = th.UserTask(runResult=answers(True, True, True, FX.STOP))
    t, conn = run_thread(task)
    assert task.names() == ["run"] * 4 and conn.cycles == 4
    assert t.dtaskStatusID is S.eDone and t.isDone and not t.isAborting
    t.CleanUp()


def test_a_replaced_execution_state_mapping_is_asked_by_the_error_processing():
    """The error processing of every step answers what the command class's
    MapExecState2ExecCmdID answers, also when it was replaced on the class."""
    original = X.__dict__["MapExecState2ExecCmdID"]
    calls = []

    def replaced(xinst_):
        calls.append(1)
        return X.eStopOrNOK if len(calls) >= 3 else X.eContinueOrOK

    X.MapExecState2ExecCmdID = staticmethod(replaced)
    try:
        task = th.UserTask(runResult=True)
        t, conn = run_thread(task)
    finally:
        X.MapExecState2ExecCmdID = original
    assert X.__dict__["MapExecState2ExecCmdID"] is original
    assert len(calls) >= 3 and task.names() == ["run"] * 3 and conn.cycles == 3
    assert t.dtaskStatusID is S.eDone
    t.CleanUp()


class PhaseCountingThread(_CoreThread):
    """A thread whose phase record and run-number count are its own."""
    __slots__ = ("phaseCalls", "incCalls")

    def _SetTaskXPhase(self, xphaseID_):
        self.phaseCalls = getattr(self, "phaseCalls", 0) + 1
        return _CoreThread._SetTaskXPhase(self, xphaseID_)

    def _IncEuRNumber(self):
        self.incCalls = getattr(self, "incCalls", 0) + 1
        return _CoreThread._IncEuRNumber(self)


@pytest.mark.parametrize("attr, per_cycle", [("phaseCalls", 2), ("incCalls", 1)])
def test_a_replaced_phase_record_or_run_number_count_is_called_at_every_cycle(attr, per_cycle):
    task = th.UserTask(runResult=answers(True, True, True, FX.STOP))
    t, conn = run_thread(task, cls=PhaseCountingThread)
    assert task.names() == ["run"] * 4 and conn.cycles == 4
    assert getattr(t, attr, 0) >= per_cycle * 4
    assert t.dtaskStatusID is S.eDone
    t.CleanUp()


# The same reads when the member is replaced on the status holder's class:
# the own thread's native read stands only for the holder's members as
# built, so a replaced one is asked at every point of a cycle.

class ProcCountingThread(_CoreThread):
    """A thread that keeps every state property, whose error processing
    counts its calls."""
    __slots__ = ("procCalls",)

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.procCalls = getattr(self, "procCalls", 0) + 1
        return _CoreThread._ProcErrors(self, bCheckForFEOnly_)


def holder_read_stops(runs, reads):
    """A _GetStateID that answers a running state as stopped once the run
    function ran twice."""
    real = _TaskStatus._GetStateID

    def read(self):
        got = real(self)
        if len(runs) >= 2 and got is S.eRunning:
            reads.append(threading.get_ident())
            return S.eProcessingStopped
        return got
    return read


def holder_running_ends(runs, reads):
    """An isRunning that answers False once the run function ran twice."""
    real = _TaskStatus.__dict__["isRunning"]

    def running(self):
        got = real.__get__(self)
        if len(runs) >= 2 and got:
            reads.append(threading.get_ident())
            return False
        return got
    return property(running)


def holder_aborting(runs, reads):
    """An isAborting that answers True."""
    return property(lambda self: reads.append(threading.get_ident()) or True)


class AbortingStatus(_TaskStatus):
    """A status holder whose isAborting answers True, recording the reader."""
    __slots__ = ()
    reads = None

    @property
    def isAborting(self):
        AbortingStatus.reads.append(threading.get_ident())
        return True


def holder_of_a_subclass(runs, reads):
    """The thread's holder replaced by an AbortingStatus (the thread's class
    keeps every property)."""
    AbortingStatus.reads = reads

    def prepare(t):
        t._tskState = AbortingStatus(t, t._tstMtx)
    return prepare


@pytest.mark.parametrize("name, make, results, check", [
    # the replaced state read ends the run loop although the run function goes on
    ("_GetStateID", holder_read_stops, None,
     lambda t, task: task.names() == ["run"] * 2 and t.dtaskStatusID is S.eDone),
    # the replaced running predicate ends it too; the stop that follows finds
    # the task not running, so no stop is requested and the run ends as failed
    # (as for a thread whose own isRunning answers so)
    ("isRunning", holder_running_ends, None,
     lambda t, task: task.names() == ["run"] * 2 and t.dtaskStatusID is S.eFailed),
    # the replaced aborting predicate keeps the error processing out of every run step
    ("isAborting", holder_aborting, (True, True, FX.STOP),
     lambda t, task: getattr(t, "procCalls", 0) == 0 and task.names() == ["run"] * 3),
    # so does the predicate of a holder of a subclass
    (None, holder_of_a_subclass, (True, True, FX.STOP),
     lambda t, task: getattr(t, "procCalls", 0) == 0 and task.names() == ["run"] * 3),
])
def test_a_member_replaced_on_the_status_holder_is_asked_by_the_cycle(monkeypatch, name, make, results, check):
    runs, reads = [], []
    prepare = None
    if name:
        monkeypatch.setattr(_TaskStatus, name, make(runs, reads))
    else:
        prepare = make(runs, reads)
    task = th.UserTask(runResult=answers(*results) if results else lambda: runs.append(1) or True)
    t, conn = run_thread(task, cls=ProcCountingThread, prepare=prepare)
    host = t.dHThrd.ident
    monkeypatch.undo()
    assert check(t, task), (task.names(), t.dtaskStatusID, getattr(t, "procCalls", None))
    assert host in reads
    t.CleanUp()


def test_a_replaced_state_read_of_the_holder_ends_the_loop_in_the_cycle_that_sees_it(monkeypatch):
    # The state read after the run step is the replaced one: the second run's
    # cycle ends the loop, no third cycle begins.
    runs, reads = [], []
    monkeypatch.setattr(_TaskStatus, "_GetStateID", holder_read_stops(runs, reads))
    task = th.UserTask(runResult=lambda: runs.append(1) or True)
    t, conn = run_thread(task)
    monkeypatch.undo()
    assert task.names() == ["run"] * 2 and conn.cycles == 2, (task.names(), conn.cycles)
    assert t.dtaskStatusID is S.eDone
    assert reads
    t.CleanUp()
