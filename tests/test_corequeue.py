"""The framework queue: options, states and limits, construction and its
refusals, push and pop per option, the coordinated shutdown, the clean-up,
and many threads pushing and popping at once."""
import threading
import time

import pytest

from _rfw.fwssys.assys import svcsshare as ss
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsObject, _AbsSlotsObject, _EBitMask
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwmsg.disp import corequeue as cq
from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue as Q
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

from conftest import run_scenario

O, S = Q.EQOption, Q.EQState
BLOCK, ERROR = O.eBlockOnQueueSize, O.eExceptionOnQueueSize
WAIT = 30  # upper bound (s) of every join


def text(tid, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    return t.format(*args) if args else t


@pytest.fixture
def logged(monkeypatch):
    """Every report of the logging functions the queue and its helpers use:
    (function, code name, text)."""
    got = []
    name = lambda c: _EFwErrorCode(c).name  # noqa: E731
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: got.append(("OEC", name(errCode_), None)))
    for fn in ("_LogBadUseEC", "_LogErrorEC"):
        monkeypatch.setattr(logport, fn, lambda errCode_, msg_=None, fn=fn: got.append((fn, name(errCode_), msg_)))
    monkeypatch.setattr(logport, "_LogWarning", lambda *a, **k: got.append(("_LogWarning", None, a)))
    return got


@pytest.fixture
def holder():
    """Installs a run-state holder double whose shutdown answer the test
    sets; puts the share's holder back afterwards."""
    class Holder:
        engaged = False

        def _HMLZAC(self):
            return self.engaged

    saved = ss._HMDivCF()
    h = Holder()
    ss._SvcSShare._HMDivCG(h)
    yield h
    ss._SvcSShare._HMDivCG(saved)


# A framework object recording its clean-ups in a shared list; also defined
# in the fresh interpreters of the scenarios below (PRELUDE).
TRACKED = """
class Tracked(_AbsSlotsObject):
    __slots__ = ("name", "log", "action")

    def __init__(self, name, log, action=None):
        _AbsSlotsObject.__init__(self)
        self.name, self.log, self.action = name, log, action

    def _CleanUp(self):
        self.log.append(self.name)
        if self.action:
            self.action()
"""
exec(TRACKED)


class TrackedPlain(_AbsObject):
    def __init__(self, name, log):
        _AbsObject.__init__(self)
        self.name, self.log = name, log

    def _CleanUp(self):
        self.log.append(self.name)


# ------------------------------------------------------------------ module and class


def test_module_binds_its_names_and_defines_only_the_queue():
    import collections
    import enum
    bound = {"_PyDeque": collections.deque, "IntFlag": enum.IntFlag, "unique": enum.unique, "_ssshare": ss,
             "logport": logport, "vlogport": vlogport, "_Timeout": _Timeout, "_TaskTools": _TaskTools,
             "_AbsObject": _AbsObject, "_AbsSlotsObject": _AbsSlotsObject, "_EBitMask": _EBitMask,
             "_EFwErrorCode": _EFwErrorCode, "_ECoreTextID": _ECoreTextID, "_CoreTDbEngine": _CoreTDbEngine}
    for n, obj in bound.items():
        assert getattr(cq, n) is obj, n
    for n in ("_BaseTools", "_BinarySemaphore", "_Mutex", "_CommonDefines"):
        assert hasattr(cq, n)
    own = [n for n, v in vars(cq).items() if isinstance(v, type) and v.__module__ == cq.__name__]
    assert own == ["_CoreQueue"]
    assert issubclass(Q, _AbsSlotsObject) and not hasattr(cq, "EQOption")


def test_imported_first_in_a_fresh_interpreter():
    run_scenario("", """
        import sys
        from zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue
        import _rfw.fwssys.fwmsg.disp.corequeue as short
        assert short._CoreQueue is _CoreQueue and not sys._is_gil_enabled()
        q = _CoreQueue.CreateInstance()
        assert q.PushNowait(1) and q.PopNowait() == 1
        q.CleanUp()
    """, timeout=60)


def test_class_members_in_declared_order():
    names = [n for n in vars(Q) if not n.startswith("__")]
    want = ["EQOption", "EQState", "_CoreQueue__InvalidQueueEntry", "_CoreQueue__theInvalidQEntry",
            "_CoreQueue__BLOCKING_QUEUE_DEFAULT_WAIT_TIMEOUT_MS", "GetFiniteQueueMinSize",
            "GetFiniteQueueDefaultSize", "CreateInstance", "CreateInstanceBlockingOnSize",
            "CreateInstanceExceptionOnSize", "isFIFO", "isEmpty", "isFull", "isBlockingOnQueueSize",
            "isRaisingExceptionOnQueueSize", "hasInfiniteSize", "hasFiniteSize", "capacity", "qsize", "Push",
            "PushWait", "PushNowait", "Pop", "PopWait", "PopNowait", "PopBlockingQueue", "_CleanUp", "_ToString",
            "_CoreQueue__Push", "_CoreQueue__Pop"]
    assert [n for n in names if n in want] == want
    token = Q._CoreQueue__theInvalidQEntry
    assert type(token) is Q._CoreQueue__InvalidQueueEntry and type(token).__bases__ == (object,)
    assert Q._CoreQueue__BLOCKING_QUEUE_DEFAULT_WAIT_TIMEOUT_MS == 50
    assert Q.GetFiniteQueueMinSize() == 2 and Q.GetFiniteQueueDefaultSize() == 200
    for f in (Q.GetFiniteQueueMinSize, Q.GetFiniteQueueDefaultSize):
        with pytest.raises(TypeError):
            f(1)


def test_option_and_state_enumerations():
    import enum
    assert issubclass(O, enum.IntFlag) and issubclass(S, enum.IntFlag)
    assert O.__qualname__ == "_CoreQueue.EQOption" and S.__qualname__ == "_CoreQueue.EQState"
    assert [(m.name, m.value) for m in O.__members__.values()] == [
        ("eNone", 0), ("eExceptionOnQueueSize", 1), ("eBlockOnQueueSize", 2)]
    assert [(m.name, m.value) for m in S.__members__.values()] == [
        ("eIdle", 0), ("eEmpty", 1), ("eFull", 2), ("eDtor", 4)]


@pytest.mark.parametrize("call,want,codes", [
    (lambda: O.IsQOptionFlagSet(None, BLOCK), False, []),
    (lambda: O.IsQOptionFlagSet(BLOCK, O.eNone), False, []),
    (lambda: O.IsQOptionFlagSet(BLOCK | ERROR, [BLOCK, ERROR]), True, []),
    (lambda: O.AddQOptionFlag(O.eNone, BLOCK), BLOCK, []),
    (lambda: O.AddQOptionFlag(O.eNone, 2), None, ["FE_00103"]),
    (lambda: O.RemoveQOptionFlag(BLOCK | ERROR, ERROR), BLOCK, []),
    (lambda: S.IsBlockingState(None), False, []),
    (lambda: S.IsBlockingState(S.eIdle), True, []),
    (lambda: [S.IsBlockingState(m) for m in (S.eEmpty, S.eFull, S.eDtor, S.eEmpty | S.eFull)], [False] * 4, []),
    (lambda: [f(S.eEmpty | S.eFull) for f in (S.IsBlockingEmptyState, S.IsBlockingFullState,
                                               S.IsBlockingDtorState)], [True, True, False], []),
    (lambda: [f(S.eDtor) for f in (S.IsBlockingEmptyState, S.IsBlockingFullState, S.IsBlockingDtorState)],
     [False, False, True], []),
    (lambda: S.IsBlockingEmptyState(None), False, []),
    (lambda: S.IsQStateSet(None, S.eEmpty), False, ["FE_00103"]),
    (lambda: S.IsQStateSet(BLOCK, S.eFull), False, ["FE_00424"]),
    (lambda: S.AddQState(O.eNone, S.eFull), None, ["FE_00425"]),
    (lambda: S.AddQState(S.eIdle, S.eEmpty), S.eEmpty, []),
    (lambda: S.RemoveQState(S.eEmpty, S.eEmpty), S.eIdle, []),
])
def test_enumeration_static_methods(logged, call, want, codes):
    assert call() == want
    assert [c for _, c, _ in logged] == codes


# ------------------------------------------------------------------ construction


@pytest.mark.parametrize("opt,size,cap,blocking,raising", [
    (None, None, 0, False, False),
    (O.eNone, None, 0, False, False),
    (None, 200, 200, False, False),
    (None, 0, 0, False, False),
    (BLOCK, None, 2, True, False),
    (ERROR, None, 2, False, True),
    (BLOCK | ERROR, 10, 10, True, False),
    ([BLOCK, ERROR], 10, 10, True, False),
])
def test_construction_gives_capacity_and_option(logged, opt, size, cap, blocking, raising):
    q = Q(opt, size)
    try:
        assert (q.capacity, q.isBlockingOnQueueSize, q.isRaisingExceptionOnQueueSize) == (cap, blocking, raising)
        assert q.hasInfiniteSize is (cap == 0) and q.hasFiniteSize is (cap != 0)
        assert q.isFIFO is True and q.isEmpty is True and q.isFull is False and q.qsize == 0
        assert logged == []
    finally:
        q.CleanUp()


@pytest.mark.parametrize("opt,size,reports", [
    (None, 1, [("_LogBadUseEC", "FE_00454", text("eLogMsg_CoreQueue_TID_005"))]),
    (None, True, [("_LogBadUseEC", "FE_00454", text("eLogMsg_CoreQueue_TID_005"))]),
    (BLOCK, 0, [("_LogBadUseEC", "FE_00455", text("eLogMsg_CoreQueue_TID_006"))]),
    (ERROR, 0, [("_LogBadUseEC", "FE_00455", text("eLogMsg_CoreQueue_TID_006"))]),
    (None, -1, ["FE_00111"]),
    (None, 2.0, ["FE_00103"]),
    (2, None, ["FE_00103"]),  # a plain int is no option flag
    (S.eEmpty, None, ["FE_00425"]),
])
def test_refused_construction(logged, opt, size, reports):
    q = Q(opt, size)
    got = [r if isinstance(reports[0], tuple) else r[1] for r in logged]
    assert got == reports
    assert q.capacity is None and q.isFIFO is None
    assert not (q.hasInfiniteSize or q.hasFiniteSize or q.isBlockingOnQueueSize or q.isRaisingExceptionOnQueueSize)
    assert q.qsize == 0 and q.isEmpty is True and q.isFull is False
    assert q.PushNowait(1) is False and q.Push(1) is False and q.PopNowait() is None and q.Pop() is None
    logged.clear()
    q.CleanUp()
    assert logged == []


@pytest.mark.parametrize("factory,size,cap,blocking,raising", [
    (Q.CreateInstance, None, 0, False, False),
    (Q.CreateInstance, 200, 200, False, False),
    (Q.CreateInstanceBlockingOnSize, None, 2, True, False),
    (Q.CreateInstanceExceptionOnSize, None, 2, False, True),
    (Q.CreateInstance, 1, None, None, None),
    (Q.CreateInstanceBlockingOnSize, 0, None, None, None),
    (Q.CreateInstanceExceptionOnSize, -3, None, None, None),
])
def test_factories(logged, factory, size, cap, blocking, raising):
    q = factory(maxSize_=size)
    if cap is None:
        assert q is None and len(logged) == 1
        return
    assert type(q) is Q and q.capacity == cap and q.isBlockingOnQueueSize is blocking
    assert q.isRaisingExceptionOnQueueSize is raising
    q.CleanUp()


def test_fifo_flag_stored_unchanged_and_text_form():
    q = Q.CreateInstance(bFIFO_=0)
    assert q.isFIFO == 0 and type(q.isFIFO) is int
    assert q._ToString() == "" and q.ToString() == "" and str(q) == ""
    with pytest.raises(TypeError):
        q._ToString(1)
    with pytest.raises(TypeError):
        Q(None, None, True, 4)
    q.CleanUp()


def test_repeated_constructor_keeps_the_queue():
    q = Q.CreateInstanceBlockingOnSize(5)
    q.PushNowait("a")
    q.__init__(None, 7)
    assert q.capacity == 5 and q.isBlockingOnQueueSize and q.PopNowait() == "a"
    q.CleanUp()


# ------------------------------------------------------------------ push and pop


@pytest.mark.parametrize("opt", [O.eNone, BLOCK, ERROR])
@pytest.mark.parametrize("push,pop", [("PushNowait", "PopNowait"), ("Push", "Pop")])
def test_full_and_empty_per_option(logged, opt, push, pop):
    q = Q(opt, 2)
    pu, po = getattr(q, push), getattr(q, pop)
    assert pu("a") is True and pu("b") is True and q.qsize == 2 and q.isFull
    if opt == ERROR:
        with pytest.raises(ValueError) as xi:
            pu("c")
        assert xi.value.args == (text("eLogMsg_CoreQueue_TID_003", ""),)
    else:
        assert pu("c") is False
    assert q.qsize == 2
    assert po() == "a" and pu("c") is True  # still usable after the refusal
    assert po() == "b" and po() == "c" and q.isEmpty
    if opt == ERROR:
        with pytest.raises(ValueError) as xi:
            po()
        assert xi.value.args == (text("eLogMsg_CoreQueue_TID_004", ""),)
    else:
        assert po() is None
    assert pu("d") is True and po() == "d"
    assert logged == []
    q.CleanUp()


@pytest.mark.parametrize("cap", [2, 61, 62, 63, 130])
def test_bounded_room_follows_every_pop(logged, cap):
    """A bounded queue's room across its blocks' ends: after pops of every
    size it takes one push per line popped and refuses the one beyond its
    bound, and its lines come out in the order pushed."""
    import collections
    q, model, n = Q(O.eNone, cap), collections.deque(), 0
    for take in [0, 1, cap - 1, cap, 1, 3 % cap, cap] * 3:
        for _ in range(take):
            assert q.PopNowait() == model.popleft()
        while len(model) < cap:
            assert q.PushNowait(n) is True, (cap, len(model))
            model.append(n)
            n += 1
        assert q.PushNowait("over") is False and q.qsize == cap and q.isFull
    assert [q.PopNowait() for _ in range(cap + 1)] == list(model) + [None]
    assert logged == []
    q.CleanUp()


@pytest.mark.parametrize("fifo", [True, False])
def test_first_in_first_out_either_way(fifo):
    q = Q.CreateInstance(bFIFO_=fifo)
    for e in ("a", None, "c"):
        assert q.PushNowait(e) is True
    assert q.qsize == 3
    assert [q.PopNowait() for _ in range(4)] == ["a", None, "c", None] and q.qsize == 0
    q.CleanUp()


def test_unbounded_queue_never_refuses_for_room():
    q = Q.CreateInstance()
    assert all(q.PushNowait(i) for i in range(5000)) and q.qsize == 5000 and not q.isFull
    assert [q.PopNowait() for _ in range(3000)] == list(range(3000))
    assert all(q.Push(i) for i in range(2000)) and q.qsize == 4000
    assert [q.Pop() for _ in range(4000)] == list(range(3000, 5000)) + list(range(2000))
    q.CleanUp()


def test_waiting_variants_and_time_outs(logged):
    q = Q.CreateInstance()
    finite = _Timeout.CreateTimeoutMS(10)
    for t in (_Timeout.CreateTimeoutMS(0), None, 10, "x"):
        assert q.PushWait("e", t) is False and q.PopWait(t) is None
    assert q.qsize == 0 and logged == []
    assert q.PushWait("e", finite) is True and q.PushWait(elem_="f", timeout_=finite) is True
    assert q.PopWait(finite) == "e" and q.PopWait(timeout_=finite) == "f"
    with pytest.raises(TypeError):
        q.PushWait("e")
    with pytest.raises(TypeError):
        q.PopWait()
    # The bodies report a waiting call's time-out that is not finite.
    assert q._CoreQueue__Push("e", True, _Timeout.CreateTimeoutMS(0)) is False
    assert q._CoreQueue__Pop(True, 5) is None
    assert logged == [("_LogErrorEC", "UE_00132", text("eLogMsg_CoreQueue_TID_001", "infinite")),
                      ("_LogErrorEC", "UE_00133", text("eLogMsg_CoreQueue_TID_002", "5"))]
    assert q._CoreQueue__Push("e", False, 5) is True and q._CoreQueue__Pop(False) == "e"
    q.CleanUp()


@pytest.fixture
def sleeps(monkeypatch):
    got = []
    monkeypatch.setattr(_TaskTools, "SleepMS", staticmethod(lambda timeMS_, bSMS_=False: got.append(timeMS_)))
    return got


@pytest.mark.parametrize("pause,slept", [(None, 50), (0, 50), (-5, 50), (20, 20), (7.5, 7.5)])
def test_pop_blocking_queue_pauses_only_when_nothing_was_taken(sleeps, pause, slept):
    q = Q.CreateInstanceBlockingOnSize(3)
    args = () if pause is None else (pause,)
    assert q.PopBlockingQueue(*args) is None and sleeps == [slept]
    q.PushNowait("x")
    assert q.PopBlockingQueue(*args) == "x" and sleeps == [slept]
    q.CleanUp()


def test_pop_blocking_queue_pause_lengths():
    q = Q.CreateInstanceBlockingOnSize()
    for pause, least in ((None, 0.045), (20, 0.018)):
        t0 = time.monotonic()
        assert q.PopBlockingQueue(sleepTimeMS_=pause) is None
        assert least <= time.monotonic() - t0 < 5
    q.CleanUp()


def test_pop_blocking_queue_needs_the_blocking_option(logged, sleeps):
    for q in (Q.CreateInstance(), Q.CreateInstanceExceptionOnSize()):
        q.PushNowait("x")
        assert q.PopBlockingQueue() is None and q.qsize == 1
        q.CleanUp()
    assert [c for _, c, _ in logged] == ["VFE_00529", "VFE_00529"] and sleeps == []


# ------------------------------------------------------------------ shutdown


def _all_refused(q):
    return (q.PushNowait(1), q.Push(1), q.PopNowait(), q.Pop()) == (False, False, None, None)


def test_shutdown_engaged_refuses_everything(logged, holder, sleeps):
    queues = [Q.CreateInstance(), Q.CreateInstanceBlockingOnSize(4), Q.CreateInstanceExceptionOnSize(2)]
    for q in queues:
        q.PushNowait("kept")
    holder.engaged = True
    for q in queues:
        assert _all_refused(q) and q.qsize == 1
    # with the error option: neither a full push nor an empty pop raises
    assert queues[2].PushNowait(2) is False
    assert queues[1].PopBlockingQueue(5) is None and sleeps == [5]
    assert logged == []
    holder.engaged = False
    for q in queues:
        assert q.PopNowait() == "kept" and q.PushNowait(3) is True
        q.CleanUp()


@pytest.mark.parametrize("state", [dict(bCsdsEnabled_=True), dict(bCsdsEnabled_=True, bCsdsStopped_=True)])
def test_shutdown_of_the_lifecycle_holder(logged, monkeypatch, state):
    h = _HCLZ()
    saved = ss._HMDivCF()

    # The lifecycle's own holder is answered from its state word, not asked.
    def asked(self):
        raise AssertionError("asked")
    monkeypatch.setattr(_HCLZ, "_HMLZAC", asked)
    q = Q.CreateInstance()
    q.PushNowait("kept")
    try:
        ss._SvcSShare._HMDivCG(h)
        assert q.PushNowait(1) is True and q.PopNowait() == "kept"  # normal state: works
        h._HMLZBC(**state)
        assert _all_refused(q) and q.qsize == 1 and logged == []
    finally:
        ss._SvcSShare._HMDivCG(saved)
    assert q.PopNowait() == 1
    q.CleanUp()


def test_holder_query_error_reaches_the_caller(holder):
    q = Q.CreateInstance()

    def boom():
        raise RuntimeError("holder")
    holder._HMLZAC = boom
    with pytest.raises(RuntimeError):
        q.PushNowait(1)
    with pytest.raises(RuntimeError):
        q.PopNowait()
    del holder._HMLZAC
    assert q.PushNowait(1) is True
    q.CleanUp()


# ------------------------------------------------------------------ clean-up


@pytest.mark.parametrize("fifo,order", [(True, ["B", "A"]), (False, ["A", "B"])])
def test_clean_up_cleans_framework_elements_right_end_first(logged, fifo, order):
    log = []
    q = Q.CreateInstance(bFIFO_=fifo)
    a, b = Tracked("A", log), TrackedPlain("B", log)
    for e in (a, 7, b):
        q.PushNowait(e)
    q.CleanUp()
    assert log == order
    assert q.capacity is None and q.isFIFO is None and q.qsize == 0 and q.isEmpty and not q.isFull
    assert _all_refused(q) and logged == []
    q.CleanUp()
    a.CleanUp(), b.CleanUp()
    assert log == order


def test_element_clean_up_that_uses_the_queue_does_not_deadlock():
    run_scenario(PRELUDE, """
        log = []
        q = Q.CreateInstanceBlockingOnSize(5)
        seen = []
        def touch():
            seen.append((q.PushNowait("late"), q.PopNowait(), q.qsize, q.isFull, q.isEmpty, q.capacity))
        for n in ("A", "B"):
            q.PushNowait(Tracked(n, log, touch))
        q.CleanUp()
        assert log == ["B", "A"], log
        assert seen == [(False, None, 0, False, True, 5)] * 2, seen
    """, timeout=60)


def test_failing_element_clean_up_reaches_the_caller():
    log = []

    def fail():
        raise KeyError("element")
    q = Q.CreateInstance()
    first, bad, last = Tracked("first", log), Tracked("bad", log, fail), Tracked("last", log)
    for e in (first, bad, last):
        q.PushNowait(e)
    with pytest.raises(KeyError):
        q.CleanUp()
    assert log == ["last", "bad"]  # the one left is released without a clean-up
    assert _all_refused(q) and q.qsize == 0
    q.CleanUp()
    assert log == ["last", "bad"]
    first.CleanUp()


PRELUDE = """
import threading, time
from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue as Q
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
""" + TRACKED


# ------------------------------------------------------------------ many threads


def test_many_producers_and_consumers_lose_and_repeat_nothing():
    r = run_scenario(PRELUDE, """
        N, P, C = 1_000_000, 4, 3

        def run(q, blocking):
            per = N // P
            refused = [0] * P
            got = [[] for _ in range(C)]
            done = threading.Event()

            def produce(p):
                push = q.PushNowait
                for s in range(per):
                    e = (p, s)
                    while not push(e):
                        refused[p] += 1
                        time.sleep(0)

            def consume(c):
                mine, pop, pb = got[c], q.PopNowait, q.PopBlockingQueue
                while True:
                    e = pb(1) if blocking else pop()
                    if e is None:
                        if done.is_set() and q.qsize == 0:
                            return
                        if not blocking:
                            time.sleep(0)
                        continue
                    mine.append(e)

            ps = [threading.Thread(target=produce, args=(p,)) for p in range(P)]
            cs = [threading.Thread(target=consume, args=(c,)) for c in range(C)]
            for t in ps + cs:
                t.start()
            for t in ps:
                t.join(200)
            done.set()
            for t in cs:
                t.join(200)
            assert not any(t.is_alive() for t in ps + cs), "a thread did not end"
            seen = [bytearray(per) for _ in range(P)]
            for mine in got:
                last = [-1] * P
                for p, s in mine:
                    assert s > last[p], "order of a producer broken"
                    last[p] = s
                    assert not seen[p][s], "an element popped twice"
                    seen[p][s] = 1
            assert all(all(b) for b in seen), "an element lost"
            return refused

        q = Q.CreateInstance()
        assert run(q, False) == [0] * P  # free room: no push refused
        q.CleanUp()
        q = Q.CreateInstanceBlockingOnSize(200)
        run(q, True)
        assert q.qsize == 0
        q.CleanUp()
    """, timeout=280)
    assert "DONE" in r.stdout


def test_clean_up_while_producers_and_consumers_run():
    run_scenario(PRELUDE, """
        from collections import Counter
        cleaned, popped, pushed = [], [], []
        q = Q.CreateInstance()
        stop = threading.Event()

        def produce(p):
            mine, s = [], 0
            while q.PushNowait(Tracked((p, s), cleaned)):
                mine.append((p, s))
                s += 1
            pushed.extend(mine)

        def consume():
            mine = []
            while not stop.is_set():
                e = q.PopNowait()
                if e is None:
                    time.sleep(0)
                else:
                    mine.append(e.name)
            popped.extend(mine)

        ps = [threading.Thread(target=produce, args=(p,)) for p in range(3)]
        cs = [threading.Thread(target=consume) for _ in range(2)]
        for t in ps + cs:
            t.start()
        time.sleep(0.3)
        q.CleanUp()
        for t in ps:
            t.join(60)
        stop.set()
        for t in cs:
            t.join(60)
        assert not any(t.is_alive() for t in ps + cs)
        assert pushed
        both = Counter(popped) + Counter(cleaned)
        assert set(both) == set(pushed) and set(both.values()) == {1}, "an element lost or handled twice"
    """, timeout=120)
