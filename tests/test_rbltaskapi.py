"""The runnable's reads and updates of its framework task: for a task of
exactly _CoreTask the runnable reaches it through the task's native table,
for any other class (a subclass, a test double) through the task's members.
Both paths give the same answers in every state, valid or not; a subclass
that overrides a member is asked through its override; a run on each kind
records the same run numbers and phases. The enum members the per-step
paths meet (task states, self-check results, cease states, operation modes)
are answered by identity as their own properties answer, and any other
object is asked its property. Every wait is bounded."""
import ctypes
import gc
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.ipc.tsk import acoretask
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import (_ETaskApiContextID as CTX, _ETaskSelfCheckResultID as SCR,
                                                  _ETaskXPhaseID as XPH)
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState as CS

import rbldoubles as d
from test_corethread import sec, start  # a bounded start of an own-thread task

S = _TaskStatus._EState
WAIT = 10
PREDS = ["isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminating",
         "isTerminated", "isStopping", "isCanceling", "isPendingStopRequest", "isPendingCancelRequest", "isAborting"]
# The runnable's reads that reach its task.
RBL_READS = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed", "_isStopping",
             "_isCanceling", "_isAborting", "_isTerminated", "_isPendingStopRequest", "_isPendingCancelRequest",
             "_isTerminating"]


class Rbl(rc._AbsRunnable):
    """Answers True `cycles` times (until `stop` is set when None), then
    False; records the task's phase in each cycle."""

    def __init__(self, cycles=3):
        rc._AbsRunnable.__init__(self)
        self.cycles, self.count, self.phases, self.stop = cycles, 0, [], threading.Event()
        self._xcard.runPhaseFreqMS = 1

    def _RunExecutable(self):
        self.count += 1
        if len(self.phases) < 100:
            self.phases.append(self._GetTaskXPhase())
        if self.cycles is None:
            return not self.stop.is_set()
        return self.count < self.cycles


class Plain(_CoreTask):
    """A subclass without overrides: reached through its members."""


class Overriding(_CoreTask):
    """A subclass whose overrides record that they were asked."""

    def __init__(self, *a, **kw):
        self.asked = []
        super().__init__(*a, **kw)

    @property
    def isRunning(self):
        self.asked.append("isRunning")
        return "override"

    @property
    def taskApiContext(self):
        self.asked.append("taskApiContext")
        return CTX.eSetup

    def _SetTaskXPhase(self, xphaseID_):
        self.asked.append(("_SetTaskXPhase", xphaseID_))

    def _IncEuRNumber(self):
        self.asked.append("_IncEuRNumber")
        return 41


def task_of(cls, cycles=3):
    r = Rbl(cycles)
    t = cls(fwtPrf_=_CoreTaskProfile(rbl_=r))
    assert t._dxUnit is r and r._dTask is t and not t._isInvalid
    t._PcSetLifeProxy(d.LifeProxy())
    return t, r


def reads(r):
    out = {n: getattr(r, n) for n in RBL_READS}
    out["ctx"], out["phase"] = r._GetTaskApiContext(), r._GetTaskXPhase()
    out["xrNumber"], out["selfCheck"] = r._xrNumber, r.SelfCheck()
    out["ownError"] = r.taskError is r._dTask._AbsCoreTask__te
    return out


def test_the_exact_class_offers_the_table():
    cap = _CoreTask.__dict__["_AbsCoreTask__capi"]
    assert type(cap).__name__ == "PyCapsule" and "fwtask" in repr(cap)
    assert type(acoretask._CAPI).__name__ == "PyCapsule"
    # A subclass inherits the attribute, but the table serves its own class only.
    assert Plain._AbsCoreTask__capi is cap


@pytest.mark.parametrize("state", [None, S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.ePendingCancelRequest,
                                   S.eProcessingStopped, S.eProcessingAborted, S.eDone, S.eFailed])
def test_native_and_member_paths_answer_alike(state):
    (t1, r1), (t2, r2) = task_of(_CoreTask), task_of(Plain)
    try:
        for t in (t1, t2):
            if state is not None:
                t._SetGetTaskStatus(state)
        assert reads(r1) == reads(r2)
        assert [getattr(t1, p) for p in PREDS] == [getattr(t2, p) for p in PREDS]
        # Updates through the runnable land alike.
        for r in (r1, r2):
            r._RblSetTaskXPhase(XPH.eRblRun)
            r._RblSetTaskAContext(CTX.eRun)
            r._IncEuRNumber()
            r._IncEuRNumber()
        assert reads(r1) == reads(r2)
        assert t1.taskXPhase is t2.taskXPhase is XPH.eRblRun and t1.taskApiContext is t2.taskApiContext is CTX.eRun
        assert t1.xrNumber == t2.xrNumber == 1
    finally:
        t1.CleanUp()
        t2.CleanUp()


def test_invalid_task_answers_neutral_on_both_paths():
    (t1, r1), (t2, r2) = task_of(_CoreTask), task_of(Plain)
    try:
        for t in (t1, t2):
            t._SetGetTaskStatus(S.eRunning)
            t._CoreTask__md = None  # invalid: the data mutex is gone, the runnable still bound
            assert t._isInvalid
        assert reads(r1) == reads(r2)
        assert r1._isRunning is False and r1._GetTaskApiContext() is CTX.eDontCare
        assert r1._GetTaskXPhase() is XPH.eNA and r1._xrNumber is None
        for r in (r1, r2):
            r._RblSetTaskXPhase(XPH.eRblRun)
            r._IncEuRNumber()
        assert t1._AbsCoreTask__tphid is t2._AbsCoreTask__tphid is not XPH.eRblRun
        assert t1._AbsCoreTask__xrn == t2._AbsCoreTask__xrn == -1
    finally:
        for t in (t1, t2):
            t._CoreTask__md = t._AbsCoreTask__mst  # any mutex, so that the clean-up runs through
            t.CleanUp()


def test_overrides_of_a_subclass_are_asked():
    t, r = task_of(Overriding)
    try:
        t._SetGetTaskStatus(S.eRunning)
        assert r._isRunning == "override" and r.isRunning == "override"
        assert r._GetTaskApiContext() is CTX.eSetup
        r._RblSetTaskXPhase(XPH.eRblRun)
        r._IncEuRNumber()
        assert t.asked == ["isRunning", "isRunning", "taskApiContext", ("_SetTaskXPhase", XPH.eRblRun),
                           "_IncEuRNumber"]
        assert t.xrNumber == -1  # the override did not count
    finally:
        t.CleanUp()


def test_a_double_task_is_reached_through_its_members():
    r = Rbl()
    task = d.bind(r)
    assert r._isRunning is True and r.isAborting is False
    task.state = S.eProcessingAborted
    assert r._isRunning is False and r.isAborting is True


@pytest.mark.parametrize("cls", [_CoreTask, Plain])
def test_runs_record_alike(cls):
    t, r = task_of(cls, cycles=5)
    try:
        start(t)
        assert t.JoinTask(timeout_=sec(WAIT)) is True
        assert t.isDone and r.count == 5
        assert t.xrNumber == 4  # one increment per cycle from -1
        assert set(r.phases) == {XPH.eRblRun}
        assert t.taskXPhase is not XPH.eNA
    finally:
        t.CleanUp()


def test_queries_from_many_threads_while_the_task_runs():
    # Four readers on the runnable while its exact _CoreTask runs and ends.
    t, r = task_of(_CoreTask, cycles=None)
    errors = []

    def read():
        try:
            for _ in range(3000):
                got = reads(r)
                assert got["_isRunning"] in (True, False) and got["ownError"] is True
                assert got["xrNumber"] is None or got["xrNumber"] >= -1
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    try:
        start(t)
        readers = [threading.Thread(target=read) for _ in range(4)]
        for x in readers:
            x.start()
        for x in readers:
            x.join(60)
        r.stop.set()
        assert t.JoinTask(timeout_=sec(WAIT)) is True
        assert not any(x.is_alive() for x in readers) and errors == []
        assert t.isDone and r.count > 1
    finally:
        r.stop.set()
        t.CleanUp()


# ------------------------------------------------ enum members by identity


class LookAlike:
    """Not an enum member: answers the properties the test gives it."""

    def __init__(self, **props):
        self.__dict__.update(props)


class StatusTask(d.Task):
    """A task double whose status is whatever the test sets."""
    dtaskStatusID = None


@pytest.mark.parametrize("st", list(S) + [LookAlike(isRunning=False, isStopping=True),
                                          LookAlike(isRunning=0, isStopping=0)])
def test_mode_watch_follows_the_state_properties(st):
    r = Rbl()
    task = StatusTask(d.Profile(), S.eRunning)
    r._RblSetTaskProfile(task._daprofile)
    r._RblSetTask(task)
    task.dtaskStatusID = st
    assert r._PcIsMonitoringLcModeChange() is bool(st.isRunning or st.isStopping)


def _table_admits(r):
    """The admission through the runnable module's native table (what the
    dispatcher asks of its own runnable per message): 1 or 0."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    table = get(rc._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.runnablecore._CAPI")
    assert ctypes.c_int.from_address(table).value == 7
    # after the version's word, the class and the two arrays of the 9 members
    # come the entries; Admits is the twelfth
    fn = ctypes.c_void_p.from_address(table + 8 * (2 + 2 * 9) + 8 * 11).value
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(fn)(r)


# The admission answers the runnable's three questions (not invalid, not in
# cease mode, running) for a task of exactly _CoreTask (through the task's
# table) as for a subclass's (through its members), in every state, and
# refuses an unbound runnable and one whose task was cleaned up.
@pytest.mark.parametrize("cls", [_CoreTask, Plain])
@pytest.mark.parametrize("state", [None, S.ePendingRun, S.eRunning, S.ePendingStopRequest, S.eDone, S.eFailed])
def test_admission_answers_the_three_questions(cls, state):
    assert _table_admits(Rbl()) == 0
    t, r = task_of(cls)
    try:
        if state is not None:
            t._SetGetTaskStatus(state)
        want = not r._isInvalid and not r._isInLcCeaseMode and r._isRunning
        assert want is (state == S.eRunning)
        assert _table_admits(r) == int(want)
    finally:
        t.CleanUp()
    assert _table_admits(r) == 0


# The table's check that it was given a runnable: a class found to be one is
# remembered by its class state, yet an object of any other class is refused
# every time, also one of a class that holds the runnable's own members, and
# a runnable class changed meanwhile (a new class state) is a runnable still.
def test_table_refuses_what_is_no_runnable_and_remembers_runnables():
    class Sub(Rbl):
        pass

    class Copy:
        _isOperating = rc._AbsRunnable._isOperating
        _isInvalid = rc._AbsRunnable._isInvalid

    r = Sub()
    for _ in range(3):
        assert _table_admits(r) == 0
    Sub.extra = 1  # a new class state: found again, then remembered again
    for _ in range(2):
        assert _table_admits(r) == 0
    for other in (object(), Copy(), 5):
        for _ in range(2):
            with pytest.raises(TypeError, match="not a runnable"):
                _table_admits(other)
    # A class whose state was just changed has no version tag until it is
    # looked up again: it is walked, not taken for a remembered one.
    c = Copy()
    Copy.y = 0
    for _ in range(2):
        with pytest.raises(TypeError, match="not a runnable"):
            _table_admits(c)
    # A class made at the address of a runnable class freed before is a new
    # class (a new tag): refused each time.
    for _ in range(50):
        Gone = type("Gone", (Rbl,), {})
        assert _table_admits(Gone()) == 0
        del Gone
        gc.collect()
        Other = type("Other", (), {})
        with pytest.raises(TypeError, match="not a runnable"):
            _table_admits(Other())
        del Other
    t, r2 = task_of(_CoreTask)
    try:
        t._SetGetTaskStatus(S.eRunning)
        assert _table_admits(r2) == 1
    finally:
        t.CleanUp()


# An object of the state class made without the enum (a state's value, yet
# no member) is in none of the sets a state is looked up in: the mode watch
# answers it as a state outside its set, whatever its value, and the member
# of that value as its properties say.
@pytest.mark.parametrize("st", list(S))
def test_a_state_value_without_its_member_is_in_no_set(st):
    fake = int.__new__(S, int(st))
    assert fake is not st and type(fake) is S and fake == st
    r = Rbl()
    task = StatusTask(d.Profile(), S.eRunning)
    r._RblSetTaskProfile(task._daprofile)
    r._RblSetTask(task)
    task.dtaskStatusID = fake
    assert r._PcIsMonitoringLcModeChange() is False
    task.dtaskStatusID = st
    assert r._PcIsMonitoringLcModeChange() is bool(st.isRunning or st.isStopping)


# (state, task): the runnable operates unless its task's state is an ended
# one, read natively from a task of exactly _CoreTask as from a double.
@pytest.mark.parametrize("kind", ["native", "double"])
@pytest.mark.parametrize("st", list(S))
def test_operating_follows_the_ended_states(st, kind):
    if kind == "double":
        r = Rbl()
        d.bind(r, task_state=st)
        assert r._isOperating is not (st.isTerminated or st.isTerminating)
        return
    t, r = task_of(_CoreTask)
    try:
        t._SetGetTaskStatus(st)
        assert r._isOperating is not (st.isTerminated or st.isTerminating)
    finally:
        t.CleanUp()


@pytest.mark.parametrize("sc", list(SCR) + [LookAlike(_isScrNOK=True), LookAlike(_isScrNOK=False)])
def test_self_check_result_follows_its_property(sc):
    r = Rbl()
    task = d.bind(r)
    task._selfCheckResult = sc
    # A stop or abort result is answered as it stands, any other gives way to the running state.
    assert r._PcSelfCheck() is (sc if sc._isScrNOK else SCR.eScrOK)


@pytest.mark.parametrize("cs", list(CS) + [LookAlike(_isNone=True), LookAlike(_isNone=False)])
def test_cease_mode_follows_the_cease_state(cs):
    r = Rbl()
    task = d.bind(r)
    task.ceaseTLBState = cs
    assert r._isInLcCeaseMode is (not cs._isNone)


class CeaseRecord:
    """A cease record as the task reads it: its cease state only."""

    def __init__(self, state):
        self.ceaseState = state


def replaced_cease_state(state):
    return property(lambda self: state)


# (the record the task holds, a replacement of ceaseTLBState on the exact
# class): an empty record reads eNone unless the class reads it otherwise.
@pytest.mark.parametrize("record, replaced", [
    (None, None), (CS.eNone, None), (CS.eEnterCeasing, None),
    (None, CS.eEnterCeasing), (CS.eEnterCeasing, CS.eNone),
])
@pytest.mark.parametrize("cls", [_CoreTask, Plain])
def test_cease_mode_of_a_framework_task_follows_its_record_and_class(cls, record, replaced, monkeypatch):
    t, r = task_of(cls)
    try:
        t._SetGetTaskStatus(S.eRunning)
        if record is not None:
            t._lcCeaseTLB = CeaseRecord(record)
        if replaced is not None:
            monkeypatch.setattr(_CoreTask, "ceaseTLBState", replaced_cease_state(replaced))
        expected = replaced if replaced is not None else record if record is not None else CS.eNone
        assert t.ceaseTLBState is expected
        assert r._isInLcCeaseMode is (not expected._isNone)
        if not expected._isNone:
            assert r._isOperating is False
    finally:
        monkeypatch.undo()
        t.CleanUp()
