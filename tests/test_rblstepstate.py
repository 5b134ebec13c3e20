"""A framework task's runnable processing its back log reads its task's state
once per decision it has to make afresh: after a message's API call the
step's own checks, the fault handler's and the command mapping's reads share
one read, and every change of the state (requested by the step itself or by
another thread) is still seen by the step that has to act on it."""
import collections
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus as TS

import rbldoubles as d
from rbldoubles import dispatcher_attrs  # noqa: F401  (fixture)
import taskharness as th

WAIT = _Timeout(20_000_000_000)
PREDICATES = ("isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminated",
              "isTerminating", "isPendingStopRequest", "isPendingCancelRequest", "isStopping", "isCanceling",
              "isAborting")


class Sink(rc._AbsRunnable):
    """Records the ids of the messages it processes and the thread it runs
    on; answers `answer(uid)` for each."""

    def __init__(self, expected, answer=lambda uid: True):
        rc._AbsRunnable.__init__(self)
        self.seen, self.expected, self.answer = [], expected, answer
        self.done = threading.Event()
        self.thread = None
        self._xcard.runPhaseFreqMS = 2

    def _ProcessExternalMsg(self, msg_, callback_=None):
        self.thread = threading.get_ident()
        self.seen.append(msg_.uniqueID)
        if len(self.seen) >= self.expected:
            self.done.set()
        return self.answer(msg_.uniqueID)


@pytest.fixture
def task_manager(dispatcher_attrs):  # noqa: F811
    rc._AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    tm, _ = th.install()
    yield tm
    th.uninstall(tm)


@pytest.fixture
def state_reads(monkeypatch):
    """Every read of a task status holder's state (its state id and its
    predicates), as (thread id, what) in order."""
    got = []
    get_id = TS._GetStateID

    def read_id(self):
        got.append((threading.get_ident(), "_GetStateID"))
        return get_id(self)
    monkeypatch.setattr(TS, "_GetStateID", read_id)
    for name in PREDICATES:
        prop = TS.__dict__[name]
        monkeypatch.setattr(TS, name, property(
            lambda self, name=name, prop=prop: (got.append((threading.get_ident(), name)), prop.__get__(self))[1]))
    return got


def start(r):
    t = _TaskManager._theTMgrImpl._CreateTask(rbl_=r, bStart_=True)
    assert t is not None and type(t).__name__ == "_CoreTask"
    return t


def test_a_message_step_reads_the_task_state_twice(task_manager, state_reads):
    n = 300
    r = Sink(n)
    t = start(r)
    try:
        first = len(state_reads)
        for uid in range(1, n + 1):
            assert r._PushMessage(d.Message(uid=uid), b"d") is d.X_CONTINUE
        assert r.done.wait(20) and r.seen == list(range(1, n + 1))
        mine = collections.Counter(w for tid, w in state_reads[first:] if tid == r.thread)
        # One read for the mode watch before the call, one after it; the idle
        # cycles of the run loop while the messages arrive add a few.
        assert sum(mine.values()) <= 2 * n + 40, mine
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True


def test_a_step_that_stops_the_task_ends_its_run(task_manager, state_reads):
    r = Sink(1, answer=lambda uid: uid != 2)
    t = start(r)
    try:
        for uid in (1, 2):
            assert r._PushMessage(d.Message(uid=uid), b"d") is d.X_CONTINUE
        # the task may have stopped on message 2 already: a later push is then
        # refused, which is as good as one never processed
        for uid in (3, 4):
            r._PushMessage(d.Message(uid=uid), b"d")
        assert t.JoinTask(timeout_=WAIT) is True
        # The stop is requested after the read the step shares, and acted on:
        # the run ends with the message that asked for it.
        assert r.seen[:2] == [1, 2] and 3 not in r.seen and 4 not in r.seen
        assert t.isDone and not t.isFailed
    finally:
        t.StopTask()
        t.JoinTask(timeout_=WAIT)


def test_a_stop_from_another_thread_ends_a_busy_run(task_manager):
    r = Sink(10**9)
    t = start(r)
    stop = threading.Event()

    def feed():
        uid = 0
        while not stop.is_set():
            uid += 1
            if r._PushMessage(d.Message(uid=uid), b"d") is not d.X_CONTINUE:
                break
    feeder = threading.Thread(target=feed)
    feeder.start()
    try:
        while len(r.seen) < 500 and feeder.is_alive():
            threading.Event().wait(0.005)
        assert t.StopTask() is not None
        assert t.JoinTask(timeout_=WAIT) is True and t.isDone
    finally:
        stop.set()
        feeder.join(20)
        assert not feeder.is_alive()


def test_a_failed_read_of_the_own_task_is_reported_and_the_run_goes_on(task_manager, monkeypatch):
    # The run asks once whether the task is its thread's own; a read that
    # fails there is reported (once) and the run goes on the plain way.
    from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    plain = next(k.__dict__["isCurrentTask"] for k in _CoreTask.__mro__ if "isCurrentTask" in k.__dict__)
    fail = threading.Event()

    def read(self):
        if fail.is_set() and threading.current_thread() is not threading.main_thread():
            fail.clear()
            raise RuntimeError("isCurrentTask read failed")
        return plain.__get__(self)
    monkeypatch.setattr(_CoreTask, "isCurrentTask", property(read))
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda u: reported.append(u.exc_value))
    fail.set()
    r = Sink(3)
    t = start(r)
    try:
        for uid in (1, 2, 3):
            assert r._PushMessage(d.Message(uid=uid), b"d") is d.X_CONTINUE
        assert r.done.wait(20) and r.seen == [1, 2, 3]
        assert not fail.is_set()
        assert [str(e) for e in reported] == ["isCurrentTask read failed"], reported
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True


def serve_one_by_one(r, uids):
    """Pushes the messages uids to r's task one at a time, each after the
    one before was processed, so that each is served by a step of its own
    during the task's long pause."""
    pause = threading.Event()
    for uid in uids:
        assert r._PushMessage(d.Message(uid=uid), b"d") is d.X_CONTINUE
        for _ in range(4000):
            if uid in r.seen:
                break
            pause.wait(0.002)
        assert uid in r.seen, "message %d not served" % uid
        pause.wait(0.005)  # the step has ended and the task waits again


@pytest.mark.parametrize("what, bound", [
    # the checks before the message's call share one read with the step;
    # one read for the step after the call and one for the check after it
    ("every read", 3),
    # a replaced predicate of the holder is still asked by the check after
    # the message, on the task's own thread, once per message
    ("isRunning", 1),
])
def test_a_message_served_during_the_pause_reads_the_state_three_times(task_manager, state_reads, what, bound):
    n = 30
    r = Sink(10**9)
    r._xcard.runPhaseFreqMS = 10_000  # no new cycle while the messages come
    t = start(r)
    try:
        serve_one_by_one(r, [1])  # the first, before counting
        first = len(state_reads)
        serve_one_by_one(r, range(2, n + 2))
        mine = collections.Counter(w for tid, w in state_reads[first:] if tid == r.thread)
        if what == "every read":
            assert sum(mine.values()) <= bound * n, mine
        else:
            assert mine[what] == bound * n, mine
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True


class OwnCallbackSink(Sink):
    """A sink whose class replaces the error-handler callback (which may run
    code of its own within a step, unseen by the step's one read)."""

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        return rc._AbsRunnable._ProcErrorHandlerCallback(self, cbID_, curFE_=curFE_, lstFFE_=lstFFE_)


class LaterSink(Sink):
    """A sink whose class gets a callback of its own once its task runs."""


@pytest.mark.parametrize("cls, replace_later, shared", [
    (Sink, False, True),
    (OwnCallbackSink, False, False),
    (LaterSink, True, False),
])
def test_a_step_shares_its_read_only_while_the_class_keeps_the_own_error_callback(
        task_manager, state_reads, monkeypatch, cls, replace_later, shared):
    n = 30
    r = cls(10**9)
    r._xcard.runPhaseFreqMS = 10_000  # no new cycle while the messages come
    t = start(r)
    try:
        serve_one_by_one(r, [1])
        if replace_later:
            monkeypatch.setattr(LaterSink, "_ProcErrorHandlerCallback", OwnCallbackSink._ProcErrorHandlerCallback,
                                raising=False)
        serve_one_by_one(r, [2])
        first = len(state_reads)
        serve_one_by_one(r, range(3, n + 3))
        reads = sum(1 for tid, w in state_reads[first:] if tid == r.thread)
        # three reads a message with the step's shared read; each check reads
        # the state afresh without it
        assert (reads <= 3 * n) is shared, reads
    finally:
        assert t.StopTask() is not None and t.JoinTask(timeout_=WAIT) is True
