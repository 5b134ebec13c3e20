"""The task states _TaskStatus._EState and the task status holder _TaskStatus:
the predicates, construction, the state read with its liveness rules, the
stop/cancel guard, the emblem refresh, clean-up and the concurrent paths."""
import os
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.tsk.taskstatus as ts
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject

TS = ts._TaskStatus
S = TS._EState
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskstatus"
PREDS = ["isStarted", "isPendingRun", "isRunning", "isDone", "isCanceled", "isFailed", "isTerminated",
         "isTerminating", "isPendingStopRequest", "isPendingCancelRequest", "isStopping", "isCanceling", "isAborting"]
# The states for which each predicate holds (the table of the task states).
TRUE_FOR = {
    "isStarted": set(range(1, 17)), "isPendingRun": {1}, "isRunning": {2}, "isDone": {3}, "isCanceled": {4},
    "isFailed": {5}, "isTerminated": {3, 4, 5}, "isTerminating": set(range(6, 17)), "isPendingStopRequest": {6},
    "isPendingCancelRequest": {7}, "isStopping": {6, 7, 8, 9}, "isCanceling": {7, 8},
    "isAborting": set(range(10, 17)),
}


@pytest.fixture
def reports(fw_reports):
    return fw_reports


class Emblem:
    def __init__(self, encl=False):
        self.isEnclosingPyThread = encl
        self.updates = []

    def _UpdateRuntimeIDs(self, threadUID_=None, threadNID_=None):
        self.updates.append((threadUID_, threadNID_))


class Thread:
    """Host thread stand-in with a settable liveness and native id."""

    def __init__(self, alive=True, nid=4711):
        self.alive = alive
        self.native_id = nid

    def is_alive(self):
        return self.alive


class Task:
    def __init__(self, thrd=None, encl=False, unit=None):
        self.dHThrd = thrd
        self.isEnclosingPyThread = encl
        self.dxUnit = unit
        self.taskEmblem = Emblem(encl)


def holder(state=None, task=None, **kw):
    task = task or Task(**kw)
    m = _Mutex()
    return TS(task, m, state), task, m


# ------------------------------------------------------------ the states

def test_shape():
    import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskstatus as full
    assert full is ts and TS.__module__ == FULL and TS.__bases__ == (_AbsSlotsObject,)
    assert tuple(TS.__slots__) == ("__t", "__ai", "__ma", "__bM", "__bA")
    assert S.__qualname__ == "_TaskStatus._EState"
    assert [m.value for m in S] == list(range(17)) and len(S) == 17
    assert S(3) is S.eDone and S.eDone == 3 and S.eTimerProcessingAborted == 16
    assert str(S.eDone) == "3" and S.eRunning.compactName == "Running"


@pytest.mark.parametrize("state", list(S))
@pytest.mark.parametrize("pred", PREDS)
def test_state_predicates(state, pred):
    assert getattr(state, pred) is (state.value in TRUE_FOR[pred])


# ------------------------------------------------------------ construction

def test_fresh_holder():
    h, task, m = holder()
    assert h.isValid is True and h._GetStateID() is S.eInitialized and h.ToString() == "Initialized"
    assert h._TaskStatus__bM is False and h._TaskStatus__bA is False
    assert h._TaskStatus__ma is m and h._TaskStatus__t is task and h._TaskStatus__ai.value is S.eInitialized
    assert TS(Task(), _Mutex(), S.eRunning)._GetStateID() is S.eRunning


@pytest.mark.parametrize("args", [(None, None), (_Mutex(), 2), ("mutex", None)])
def test_construction_failures(reports, args):
    mtx, state = args
    h = TS(Task(), mtx, state)
    assert reports == ["FE_00103"]
    assert h.isValid is False and h._GetStateID() is None and h.ToString() == ""
    assert h._SetGetStateID(S.eRunning) is S.eRunning
    assert not any(getattr(h, p) for p in PREDS)
    assert all(getattr(h, "_TaskStatus__" + n) is None for n in ("t", "ai", "ma", "bM", "bA"))
    h.CleanUp()


def test_set_non_state_is_reported_and_returned(reports):
    h, _, _ = holder(S.eRunning)
    assert h._SetGetStateID(2) == 2 and reports == ["FE_00103"]
    assert h._GetStateID() is S.eRunning
    with pytest.raises(TypeError):
        h._SetGetStateID()


# ------------------------------------------------------------ the guard

REQ = [S.ePendingStopRequest, S.ePendingCancelRequest, S.eRunning, S.eDone, S.eProcessingAborted]


@pytest.mark.parametrize("cur", list(S))
@pytest.mark.parametrize("req", REQ)
def test_guard_table(cur, req):
    h, _, _ = holder(cur, thrd=Thread(alive=True))
    dropped = req in (S.ePendingStopRequest, S.ePendingCancelRequest) and cur.value >= 6 and req != cur
    expect = cur if dropped else req
    assert h._SetGetStateID(req) is expect
    assert h._GetStateID() is expect


# ------------------------------------------------------------ state read

def test_emblem_refresh_on_first_running_only():
    thrd = Thread(nid=100)
    h, task, _ = holder(S.ePendingRun, thrd=thrd)
    assert h._SetGetStateID(S.eRunning) is S.eRunning
    thrd.native_id = 200
    assert h._SetGetStateID(S.eRunning) is S.eRunning
    expect = [(None, 100)] if _TaskTools.IsNativeThreadIdSupported() else []
    assert task.taskEmblem.updates == expect


@pytest.mark.parametrize("thrd", [None, Thread(nid=None)])
def test_no_emblem_refresh_without_native_id(thrd):
    h, task, _ = holder(S.ePendingRun, thrd=thrd)
    assert h._SetGetStateID(S.eRunning) is S.eRunning and task.taskEmblem.updates == []


def test_no_emblem_refresh_without_native_id_support(py_run):
    code = (
        "import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt\n"
        "tt._TaskTools.IsNativeThreadIdSupported = staticmethod(lambda: False)\n"
        "import _rfw.fwssys.fwcore.ipc.tsk.taskstatus as ts\n"
        "from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex\n"
        "class E:\n"
        "    isEnclosingPyThread = False\n"
        "    def _UpdateRuntimeIDs(self, **kw): raise AssertionError(kw)\n"
        "class T:\n"
        "    class dHThrd:\n"
        "        native_id = 5\n"
        "        def is_alive(): return True\n"
        "    isEnclosingPyThread = False; dxUnit = None; taskEmblem = E()\n"
        "h = ts._TaskStatus(T(), _Mutex(), ts._TaskStatus._EState.ePendingRun)\n"
        "print(h._SetGetStateID(ts._TaskStatus._EState.eRunning).name)\n"
    )
    r = py_run(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "eRunning"


def test_enclosed_thread_completes_to_done():
    h, task, _ = holder(S.eRunning, thrd=Thread(alive=False), encl=True)
    assert h._GetStateID() is S.eDone and h._TaskStatus__ai.value is S.eDone and h._TaskStatus__bM is False
    h2, _, _ = holder(S.eRunning, thrd=Thread(alive=False), encl=True, unit=object())
    assert h2._GetStateID() is S.eRunning and h2._TaskStatus__bM is False
    h3, _, _ = holder(S.eRunning, thrd=None, encl=True)
    assert h3.isDone is True


@pytest.mark.parametrize("state, thrd, mismatch", [
    (S.eRunning, Thread(alive=False), True),
    (S.eRunning, None, True),
    (S.ePendingStopRequest, Thread(alive=False), True),
    (S.eProcessingAborted, None, True),
    (S.ePendingRun, Thread(alive=False), False),
    (S.ePendingRun, Thread(alive=True), False),
    (S.eInitialized, None, False),
    (S.eInitialized, Thread(alive=True), True),
    (S.eRunning, Thread(alive=True), False),
    (S.eDone, Thread(alive=False), False),
    (S.eDone, Thread(alive=True), False),
])
def test_alive_mismatch_flag(state, thrd, mismatch):
    h, task, _ = holder(state, thrd=thrd)
    assert h._GetStateID() is state
    assert h._TaskStatus__bM is mismatch
    if mismatch and thrd is not None:
        thrd.alive = not thrd.alive
        h._GetStateID()
        assert h._TaskStatus__bM is False


class CountingThread(threading.Thread):
    """A thread class that overrides is_alive: its own answer decides."""

    def __init__(self, answer):
        super().__init__(target=lambda: None)
        self.answer, self.asked = answer, 0

    def is_alive(self):
        self.asked += 1
        return self.answer


class OddEvent:
    """A start flag that is no threading.Event: the thread is asked as usual."""

    def __init__(self, flag):
        self.flag = flag

    def is_set(self):
        return self.flag


def _real_threads():
    """Real host threads in each liveness (not started, running, ended, the
    main thread, one with a foreign start flag), each with what is_alive says."""
    gate = threading.Event()
    fresh = threading.Thread(target=lambda: None)
    running = threading.Thread(target=gate.wait, args=(10,), daemon=True)
    running.start()
    ended = threading.Thread(target=lambda: None)
    ended.start()
    ended.join(10)
    odd = threading.Thread(target=lambda: None)
    odd._started = OddEvent(True)  # never started: its handle is not done, so is_alive answers True
    return gate, [fresh, running, ended, threading.main_thread(), odd]


def test_liveness_of_real_threads_reads_like_is_alive():
    # The holder reads threading.Thread's liveness natively; every answer is
    # the one is_alive gives (seen through the mismatch flag at eRunning).
    gate, threads = _real_threads()
    try:
        for thrd in threads:
            h, _, _ = holder(S.eRunning, thrd=thrd)
            assert h._GetStateID() is S.eRunning
            assert h._TaskStatus__bM is (not thrd.is_alive()), thrd
    finally:
        gate.set()
    assert [t.is_alive() for t in threads[:3]] == [False, True, False]


@pytest.mark.parametrize("answer", [True, False])
def test_liveness_override_is_called(answer):
    thrd = CountingThread(answer)
    h, _, _ = holder(S.eRunning, thrd=thrd)
    assert h.isRunning is True and h._TaskStatus__bM is (not answer) and thrd.asked == 1
    h._GetStateID()
    assert thrd.asked == 2


def test_liveness_read_while_the_host_thread_ends():
    # Readers on four threads while the host thread runs and ends: every read
    # succeeds; once it has ended the state read sees it (mismatch at eRunning).
    gate = threading.Event()
    host = threading.Thread(target=gate.wait, args=(10,), daemon=True)
    host.start()
    h, _, _ = holder(S.eRunning, thrd=host)
    errors = []

    def read():
        try:
            for _ in range(2000):
                assert h.isRunning is True
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    readers = [threading.Thread(target=read) for _ in range(4)]
    for r in readers:
        r.start()
    gate.set()
    host.join(10)
    for r in readers:
        r.join(30)
    assert not any(r.is_alive() for r in readers) and errors == []
    h._GetStateID()
    assert not host.is_alive() and h._TaskStatus__bM is True


def test_holder_queries_follow_the_state():
    h, _, _ = holder(S.eProcessingCanceled, thrd=Thread())
    answers = {p: getattr(h, p) for p in PREDS}
    assert {p for p, v in answers.items() if v} == {"isStarted", "isTerminating", "isStopping", "isCanceling"}
    assert h.ToString() == "ProcessingCanceled"


def test_errors_of_the_task_pass_and_free_the_mutex():
    class Broken(Task):
        @property
        def dHThrd(self):
            raise RuntimeError("no thread")

        @dHThrd.setter
        def dHThrd(self, value):
            pass

    h, _, m = holder(S.eRunning, task=Broken())
    with pytest.raises(RuntimeError):
        h._GetStateID()
    with pytest.raises(RuntimeError):
        h._SetGetStateID(S.eDone)
    assert m._Mutex__h == _TaskTools.GetInvalidTaskID()  # given back: free


# ------------------------------------------------------------ clean-up

def test_cleanup():
    h, task, m = holder(S.eRunning, thrd=Thread())
    h.CleanUp()
    assert h.isValid is False and not any(getattr(h, p) for p in PREDS)
    assert all(getattr(h, "_TaskStatus__" + n) is None for n in ("t", "ai", "ma", "bM", "bA"))
    assert h._GetStateID() is None and h.ToString() == "" and h._SetGetStateID(S.eDone) is S.eDone
    assert m.Take() is True and m.Give() is True  # the mutex still works for the task
    h.CleanUp()


def test_cleanup_while_another_thread_holds_the_mutex():
    h, task, m = holder(S.eRunning, thrd=Thread())
    m.Take()
    out = []
    t = threading.Thread(target=lambda: out.append(h._GetStateID()))
    t.start()
    t.join(timeout=0.2)
    h.CleanUp()
    m.Give()
    t.join(timeout=10)
    assert not t.is_alive() and out == [None]


# ------------------------------------------------------------ concurrency

def test_stop_request_never_replaces_an_aborted_state():
    h, _, _ = holder(S.eRunning, thrd=Thread())
    for _ in range(300):
        h._SetGetStateID(S.eRunning)
        barrier = threading.Barrier(2)

        def req():
            barrier.wait(timeout=10)
            h._SetGetStateID(S.ePendingStopRequest)

        def abort():
            barrier.wait(timeout=10)
            h._SetGetStateID(S.eProcessingAborted)

        ts_ = [threading.Thread(target=req), threading.Thread(target=abort)]
        for t in ts_:
            t.start()
        for t in ts_:
            t.join(timeout=10)
            assert not t.is_alive()
        assert h._GetStateID() is S.eProcessingAborted


def test_readers_racing_writer_and_cleanup():
    h, task, m = holder(S.eRunning, thrd=Thread())
    stop = threading.Event()
    errors, last = [], {}

    def reader(i):
        try:
            while not stop.is_set():
                h.isRunning, h.isAborting, h._GetStateID(), h.ToString()
            last[i] = (h._GetStateID(), h.isRunning, h.ToString(), h.isValid)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    def writer():
        try:
            states = [S.eRunning, S.ePendingStopRequest, S.eProcessingStopped, S.eDone]
            for i in range(2000):
                h._SetGetStateID(states[i % 4])
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    rs = [threading.Thread(target=reader, args=(i,)) for i in range(6)]
    w = threading.Thread(target=writer)
    for t in rs + [w]:
        t.start()
    w.join(timeout=60)
    h.CleanUp()
    m.CleanUp()
    stop.set()
    for t in rs:
        t.join(timeout=30)
        assert not t.is_alive()
    assert not errors
    assert all(v == (None, False, "", False) for v in last.values()) and len(last) == 6


def test_nested_take_around_query_and_change():
    h, _, m = holder(S.eRunning, thrd=Thread())
    seen = []
    inside = threading.Event()

    def other():
        inside.wait(timeout=10)
        seen.append(h._GetStateID())

    t = threading.Thread(target=other)
    t.start()
    assert m.Take() is True
    try:
        inside.set()
        if not h.isAborting:
            assert h._SetGetStateID(S.eDone) is S.eDone
    finally:
        m.Give()
    t.join(timeout=10)
    assert not t.is_alive() and seen == [S.eDone]


# ------------------------------------------------------------ run-phase pause

# How a pause of 30 s that waits while the task runs ends: by a state change
# (a stop, cancel or abort request, or the end of the run), by the holder's
# clean-up, by the wake of every pause, or not at all before its time.
PAUSE_ENDS = {
    "stop_request": lambda h: h._SetGetStateID(S.ePendingStopRequest),
    "cancel_request": lambda h: h._SetGetStateID(S.ePendingCancelRequest),
    "abort": lambda h: h._SetGetStateID(S.eProcessingAborted),
    "done": lambda h: h._SetGetStateID(S.eDone),
    "clean_up": lambda h: h._CleanUp(),
    "wake_all": lambda h: ts._WakePauses(),
}


# The kernel's futex call and its timed wait (FUTEX_WAIT_BITSET, with or
# without the private flag): the sleep of a pause.
FUTEX_CALL = {"x86_64": 202, "aarch64": 98}.get(os.uname().machine)
FUTEX_WAIT_BITSET = 9


def asleep_in_timed_wait(tid):
    """Whether the thread of native id tid sleeps in a timed futex wait (one
    with a deadline); None where the system does not tell."""
    try:
        with open(f"/proc/self/task/{tid}/syscall") as f:
            call = f.read().split()
    except OSError:
        return None
    if FUTEX_CALL is None:
        return None
    if len(call) < 5 or not call[0].isdigit():  # running, or not in a system call
        return False
    return int(call[0]) == FUTEX_CALL and int(call[2], 16) & 0x7F == FUTEX_WAIT_BITSET and int(call[4], 16) != 0


def wait_until_paused(entered, n, bound=10):
    """Waits (bounded) until the n pausing threads sleep in their pauses; the
    wake of every pause ends only the pauses that began before it. entered:
    key -> native id, set by each thread just before it calls the pause (the
    barrier before, a timed wait too, is behind it then; nothing else waits
    with a deadline on the way into the pause). Where the system does not
    tell, a settle time stands in for it."""
    end = time.monotonic() + bound
    while time.monotonic() < end:
        ids = list(entered.values())
        seen = [asleep_in_timed_wait(tid) for tid in ids]
        if None in seen:
            time.sleep(0.1)
            return
        if len(ids) == n and all(seen):
            return
        time.sleep(0.001)
    pytest.fail(f"the pauses did not all begin within {bound} s: {sorted(entered)}")


@pytest.mark.parametrize("end", list(PAUSE_ENDS))
def test_a_pause_while_running_ends_at_once(end):
    h = holder(S.eRunning, Task(Thread()))[0]
    others = [holder(S.eRunning, Task(Thread()))[0] for _ in range(3)]
    got, started, entered = {}, threading.Barrier(len(others) + 2), {}

    def pause(k, x):
        started.wait(10)
        t0 = time.monotonic()
        entered[k] = threading.get_native_id()
        got[k] = (x._PauseWhileRunning(30000), time.monotonic() - t0)

    threads = [threading.Thread(target=pause, args=(k, x)) for k, x in enumerate([h] + others)]
    for t in threads:
        t.start()
    started.wait(10)
    wait_until_paused(entered, len(threads))  # into the waits
    PAUSE_ENDS[end](h)
    threads[0].join(10)
    assert not threads[0].is_alive() and got[0][0] is True and got[0][1] < 10, got
    # the other tasks, still running, pause on unless all were woken
    if end == "wake_all":
        for t in threads[1:]:
            t.join(10)
    else:
        time.sleep(0.05)
    assert [t.is_alive() for t in threads[1:]] == [end != "wake_all"] * 3
    for x in others:
        x._SetGetStateID(S.ePendingStopRequest)
    for t in threads[1:]:
        t.join(10)
    assert all(got[k][0] is True for k in range(1, 4)), got


# The ends a pause sees in its state (the wake of every pause only ends the
# pauses that began before it, so it has no place here).
STATE_ENDS = {k: PAUSE_ENDS[k] for k in ("stop_request", "abort", "done", "clean_up")}


@pytest.mark.parametrize("end", list(STATE_ENDS))
def test_an_end_at_any_moment_of_the_pause_ends_it(end):
    # Pauses of 30 s on four threads, ended from here at every moment around
    # their start: before the pause looks at the state, between its look and
    # its sleep, and while it sleeps. A pause the end does not reach lasts
    # its 30 s and fails the bounded join.
    rounds, n = 60, 4
    for r in range(rounds):
        hs = [holder(S.eRunning, Task(Thread()))[0] for _ in range(n)]
        got, go = [None] * n, threading.Barrier(n + 1)

        def pause(k):
            go.wait(10)
            got[k] = hs[k]._PauseWhileRunning(30000)

        threads = [threading.Thread(target=pause, args=(k,)) for k in range(n)]
        for t in threads:
            t.start()
        go.wait(10)
        for _ in range(r % 30 * 3):  # the moment of the end moves through the start of the pauses
            pass
        for h in hs:
            STATE_ENDS[end](h)
        for t in threads:
            t.join(5)
        assert [t.is_alive() for t in threads] == [False] * n, f"round {r}: a pause the end does not reach"
        assert got == [True] * n, (r, got)


@pytest.mark.parametrize("state, ms, answer", [
    (S.eRunning, 30, False),       # the whole pause
    (S.eRunning, "x", False),      # an unusable duration: 1 ms, as the sleep
    (S.eRunning, True, False),
    (S.eRunning, -5, False),
    (S.ePendingStopRequest, 30000, True),  # not running: no pause at all
    (S.ePendingRun, 30000, True),
])
def test_pause_duration_and_state(state, ms, answer):
    h = holder(state, Task(Thread()))[0]
    t0 = time.monotonic()
    assert h._PauseWhileRunning(ms) is answer
    took = time.monotonic() - t0
    assert took < 5
    if ms == 30:
        assert took >= 0.029


# Each task keeps its own waits, and the wake of every pause finds them all
# while holders (and their cells) are made and freed on other threads: two
# pauses on one task and one each on others, pausing for 30 s, all end at
# once; the churn's holders are freed by then (a freed cell still listed
# would be touched by the wake).
@pytest.mark.parametrize("end", ["wake_all", "stop_request"])
def test_pauses_end_at_once_while_holders_come_and_go(end):
    hs = [holder(S.eRunning, Task(Thread()))[0] for _ in range(4)]
    waiters = [hs[0]] + hs
    got, go, stop, entered = {}, threading.Barrier(len(waiters) + 2), threading.Event(), {}

    def pause(k, x):
        go.wait(10)
        entered[k] = threading.get_native_id()
        got[k] = x._PauseWhileRunning(30000)

    def churn():
        go.wait(10)
        while not stop.is_set():
            tmp = [holder(S.eRunning, Task(Thread()))[0] for _ in range(20)]
            for x in tmp:
                x._CleanUp()
            del tmp

    threads = [threading.Thread(target=pause, args=(k, x)) for k, x in enumerate(waiters)]
    churner = threading.Thread(target=churn)
    for t in threads + [churner]:
        t.start()
    go.wait(10)
    try:
        wait_until_paused(entered, len(threads))  # into the waits, with the churn running
        t0 = time.monotonic()
        if end == "wake_all":
            ts._WakePauses()
        else:
            for x in hs:
                x._SetGetStateID(S.ePendingStopRequest)
        for t in threads:
            t.join(10)
    finally:
        stop.set()
        churner.join(10)
        for x in hs:
            x._SetGetStateID(S.ePendingStopRequest)
    assert [t.is_alive() for t in threads] == [False] * len(threads)
    assert time.monotonic() - t0 < 10 and got == {k: True for k in range(len(waiters))}, got
    assert not churner.is_alive()
    ts._WakePauses()  # no freed holder's waits are left to be touched


def test_pause_of_a_cleaned_up_holder_ends_at_once():
    h = holder(S.eRunning, Task(Thread()))[0]
    h._CleanUp()
    assert h._PauseWhileRunning(30000) is True
