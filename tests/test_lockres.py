"""Semaphores and mutex (lockres) on their base (lockresb), with the
time-out objects (waitlimit) and the thread helpers (tasktools) they use."""
import math
import os
import threading
import time
import types

import pytest
from conftest import PKG_DIR, run_py

import _rfw.fwssys.fwcore.ipc.ipcp.lockres as L
import _rfw.fwssys.fwcore.ipc.ipcp.lockresb as LB
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout as T
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskIDDefines, _TaskTools
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI, _Limits
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as TDB
from _rfw.fwtdb.coretextid import _ECoreTextID as TID

INVALID_TID = _Limits.MIN_INT
KIND = LB._LockResourceBase._ELockResType


@pytest.fixture
def reports(monkeypatch):
    """Captures what the primitives report through rlogport."""
    got = []
    fake = types.SimpleNamespace(
        _LogOEC=lambda bFatal_, errCode_: got.append(("OEC", bFatal_, errCode_)),
        _LogErrorEC=lambda errCode_, msg_=None: got.append(("EEC", errCode_, msg_)),
    )
    monkeypatch.setattr(L, "rlogport", fake)
    return got


def in_thread(fn, timeout=10):
    """Runs fn on a new thread and returns its result."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(timeout)
    assert not t.is_alive()
    return out[0]


def ms(n):
    return T.CreateTimeoutMS(n)


# ------------------------------------------------------------ time-outs

@pytest.mark.parametrize("make,arg,ns", [
    (T.CreateTimeoutMS, 1500, 1_500_000_000),
    (T.CreateTimeoutMS, 0, 0),
    (T.CreateTimeoutMS, 2.5, 2_500_000),
    (T.CreateTimeoutSec, 3, 3_000_000_000),
    (T.CreateTimeoutSec, 1.5, 1_500_000_000),
    (T.TimespanToTimeout, 20, 20_000_000),
    (T.TimespanToTimeout, 0, 0),
    (T.CreateTimeout, 1500, 1_500_000_000),
    (T.CreateTimeout, 1.5, 1_500_000_000),
])
def test_timeout_makers(make, arg, ns):
    t = make(arg)
    assert isinstance(t, T) and t.toNSec == ns
    assert t.toMSec == ns // 1_000_000 and t.toSec == pytest.approx(ns / 1e9)
    assert t.isInfiniteTimeout is (ns == 0)
    assert T.IsFiniteTimeout(t) is (ns > 0)
    assert T.IsTimeout(t, bThrowx_=True) is True
    t.CleanUp()
    assert t.toNSec == ns


@pytest.mark.parametrize("arg", [-1, -0.5, True, math.inf, math.nan, "5", None, 2**70, 1e300])
@pytest.mark.parametrize("make", [T.CreateTimeoutMS, T.CreateTimeoutSec, T.TimespanToTimeout, T.CreateTimeout])
def test_timeout_makers_refuse_what_is_no_time_span(make, arg):
    assert make(arg) is None


def test_timeout_identity_text_and_checks():
    t = ms(50)
    assert T.TimespanToTimeout(t) is t and T.CreateTimeout(t) is t
    assert (str(ms(1500)), str(ms(0)), str(ms(0.5))) == ("1500 ms", "infinite", "0.5 ms")
    assert [T.IsTimeout(x, bThrowx_=True) for x in (None, 50, "x")] == [False] * 3
    assert not T.IsFiniteTimeout(None) and not T.IsFiniteTimeout(ms(0))


# --------------------------------------------------------- thread helpers

def test_task_tools():
    assert _TaskTools.GetInvalidTaskID() == _TaskIDDefines._INVALID_TASK_ID == INVALID_TID < 0
    assert _TaskTools.IsNativeThreadIdSupported() is True
    me = _TaskTools.GetCurPyThreadRuntimeID()
    assert me == threading.get_native_id() == _TaskTools.GetCurPyThreadRuntimeID()
    other = in_thread(_TaskTools.GetCurPyThreadRuntimeID)
    assert other >= 0 and other != me


# --------------------------------------------------------- the base

@pytest.mark.parametrize("kind,count,valid", [
    (KIND.eSemaphore, 0, True),
    (KIND.eSemaphore, 5, True),
    (KIND.eSemaphore, -1, False),
    (KIND.eBoundedSemaphore, 1, True),
    (KIND.eBoundedSemaphore, 0, False),
    (KIND.eMutex, 0, True),
    (KIND.eMutex, 2, False),
    (KIND.eSemaphore, True, False),
    (KIND.eSemaphore, "1", False),
    (KIND.eSemaphore, None, False),
    (1, 1, False),
])
def test_base_construction(kind, count, valid):
    r = LB._LockResourceBase(kind, initialCount_=count)
    assert r._isValid is valid
    assert (r._resLock is None) is (not valid) and (r._apiLock is None) is (not valid)
    if valid:
        assert r._counter == r.initialCount == count
        assert r.isBoundedSemaphore is (kind == KIND.eBoundedSemaphore)
    # The base's own hooks take and give nothing.
    assert [r.Take(), r.TakeNowait(), r.TakeWait(ms(1)), r.Give()] == [False] * 4
    assert r._TryRelease(maxTryNum_=3) == 0 and r.ToString() == "" and str(r) == ""
    r.CleanUp()
    assert r._isValid is False


def test_base_locks_and_counter():
    r = LB._LockResourceBase(KIND.eBoundedSemaphore, initialCount_=1)
    assert r._resLock.acquire(False) is True and r._resLock.acquire(False) is False
    assert r._resLock.acquire(True, 0.02) is False
    r._resLock.release()
    with pytest.raises(ValueError):
        r._resLock.release()
    with r._apiLock:
        with r._apiLock:
            r._IncCounter()
            r._IncCounter()
            r._DecCounter()
    assert r._counter == 2
    m = LB._LockResourceBase(KIND.eMutex, initialCount_=0)
    assert m._resLock.acquire() and m._resLock.acquire(False)
    assert in_thread(lambda: m._resLock.acquire(False)) is False

    def foreign_release():
        try:
            m._resLock.release()
        except RuntimeError:
            return "refused"
    assert in_thread(foreign_release) == "refused"
    m._resLock.release()
    m._resLock.release()
    assert in_thread(lambda: m._resLock.acquire(False)) is True


def test_base_dependency_injection_stores_the_guard_switch():
    try:
        assert LB._LockResourceBase._DepInjection(DI.eInject, True) is True
        assert LB._LockResourceBase._IsGuardEnabled() is True
        assert LB._LockResourceBase._DepInjection(DI.eDeInject, False) is True
        assert LB._LockResourceBase._IsGuardEnabled() is True
        assert L._Mutex._DepInjection(DI.eInject, False) is True
        assert LB._LockResourceBase._IsGuardEnabled() is False
    finally:
        LB._LockResourceBase._DepInjection(DI.eInject, False)
    assert L._SemaphoreBase._HelperA() is True
    assert LB._PyRLock is threading.RLock and LB._PySemaphore is threading.Semaphore


def test_module_binds_its_services_in_order():
    from _rfw.fwssys.fwcore.base.basetools import _BaseTools
    names = [k for k in vars(L) if not k.startswith("__")]
    assert names == ["rlogport", "_Timeout", "_BaseTools", "_LockResourceBase", "_TaskTools", "_EFwErrorCode",
                     "_ECoreTextID", "_CoreTDbEngine", "_SemaphoreBase", "_Semaphore", "_BoundedSemaphore",
                     "_BinarySemaphore", "_Mutex"]
    assert L._BaseTools is _BaseTools and L._Timeout is T and L._LockResourceBase is LB._LockResourceBase
    assert L._TaskTools is _TaskTools and L._EFwErrorCode is EC and L._CoreTDbEngine is TDB


# ------------------------------------------------------------ semaphores

# Operation sequences: (maker, [(operation, expected result)...], final counter)
SEQUENCES = [
    ("binary taken", lambda: L._BinarySemaphore(),
     [("TakeNowait", False), ("Give", True), ("TakeNowait", True), ("TakeNowait", False)], 0),
    ("binary free", lambda: L._BinarySemaphore(take_=False),
     [("TakeNowait", True), ("TakeNowait", False), ("Give", True)], 1),
    ("binary over-give", lambda: L._BinarySemaphore(False), [("Give", False), ("Give", False)], 1),
    ("unbounded", lambda: L._Semaphore(),
     [("Give", True)] * 3 + [("TakeNowait", True)] * 4 + [("TakeNowait", False)], 0),
    ("unbounded zero", lambda: L._Semaphore(0), [("TakeNowait", False), ("Give", True), ("Take", True)], 0),
    ("bounded", lambda: L._BoundedSemaphore(3),
     [("Take", True), ("TakeNowait", True), ("Give", True), ("Give", True), ("Give", False)], 3),
]


@pytest.mark.parametrize("name,make,ops,counter", SEQUENCES, ids=[s[0] for s in SEQUENCES])
def test_semaphore_sequences(reports, name, make, ops, counter):
    s = make()
    assert s._isValid
    got = [getattr(s, op)() for op, _ in ops]
    assert got == [want for _, want in ops]
    assert s._counter == counter == s._resLock._value
    refused = sum(1 for (op, want) in ops if op == "Give" and want is False)
    assert reports == [("OEC", True, EC.FE_00200)] * refused


def test_semaphore_kinds_and_properties():
    b = L._BinarySemaphore()
    assert isinstance(b, L._BoundedSemaphore) and isinstance(b, L._SemaphoreBase)
    assert isinstance(b, LB._LockResourceBase)
    assert b.isBoundedSemaphore and b.maxCount == 1 and b._initialCount == 1 == b._SemaphoreBase__ic
    s = L._Semaphore(4)
    assert not s.isBoundedSemaphore and s._initialCount == 4 and not hasattr(s, "maxCount")
    base = L._SemaphoreBase(2, True)
    assert base.isBoundedSemaphore and base._initialCount == 2


@pytest.mark.parametrize("make", [lambda: L._BoundedSemaphore(0), lambda: L._Semaphore(-1),
                                  lambda: L._Semaphore("2"), lambda: L._BoundedSemaphore(None)])
def test_semaphore_invalid_construction(reports, make):
    s = make()
    assert not s._isValid and s._initialCount is None
    assert [s.Take(), s.TakeNowait(), s.Give(), s._TryRelease(maxTryNum_=2)] == [False, False, False, 0]
    assert s._ToString() is None and str(s) == ""
    s.CleanUp()
    assert reports == []


def test_semaphore_text_form():
    b = L._BinarySemaphore()
    want = TDB.GetText(TID.eSemaphoreBase_ToString_03).format(
        "_BinarySemaphore", TDB.GetText(TID.eSemaphoreBase_ToString_01), 1, 0)
    assert b._ToString() == want == str(b) == b.ToString()

    class Sem(L._Semaphore):
        __slots__ = ()
    s = Sem(2)
    assert str(s) == TDB.GetText(TID.eSemaphoreBase_ToString_03).format(
        "Sem", TDB.GetText(TID.eSemaphoreBase_ToString_02), 2, 2)


def test_forced_release(reports):
    s = L._BoundedSemaphore(3)
    assert s.Take() and s.Take()
    assert s._TryRelease(maxTryNum_=5) == 2 and s._counter == 3 == s._resLock._value
    assert s._TryRelease(maxTryNum_=5) == 0
    s.TakeNowait()
    s.TakeNowait()
    assert s._TryRelease() == 1 and s._counter == 2
    assert reports == []
    for bad in (0, -1):
        assert s._TryRelease(maxTryNum_=bad) == 0
    assert s._counter == 2 and reports == [("OEC", True, EC.FE_00634)] * 2
    u = L._Semaphore(1)
    assert u._TryRelease(maxTryNum_=3) == 3 and u._counter == 4 == u._resLock._value


def test_release_failures_are_reported(reports):
    # The resource lock released behind the bookkeeping: the give raises the
    # counter, the release fails, the give answers None.
    s = L._BoundedSemaphore(2)
    assert s.Take()
    s._resLock.release()
    assert s.Give() is None
    code, msg = reports[-1][1:]
    assert code == EC.UE_00072 and msg == TDB.GetText(TID.eLogMsg_SemaphoreBase_TID_001).format(
        str(s), "Semaphore released too many times")
    reports.clear()
    f = L._BoundedSemaphore(3)
    f.Take()
    f.Take()
    f._resLock.release()
    f._resLock.release()
    assert f._TryRelease(maxTryNum_=5) == 2
    assert [r[:2] for r in reports] == [("EEC", EC.UE_00073)]
    assert reports[0][2] == TDB.GetText(TID.eLogMsg_SemaphoreBase_TID_002).format(
        2, str(f), "Semaphore released too many times")


def test_take_wait():
    s = L._BinarySemaphore()
    t0 = time.monotonic()
    assert s.TakeWait(ms(50)) is False
    assert 0.04 <= time.monotonic() - t0 < 5.0 and s._counter == 0
    t0 = time.monotonic()
    assert [s.TakeWait(50), s.TakeWait(None), s.TakeWait(timeout_="x")] == [False] * 3
    assert time.monotonic() - t0 < 1.0
    # A zero length waits without limit, until some thread gives.
    t0 = time.monotonic()  # before the giver starts: a late start of the wait cannot shorten it
    threading.Timer(0.1, s.Give).start()
    assert s.TakeWait(ms(0)) is True
    assert 0.05 <= time.monotonic() - t0 < 10.0 and s._counter == 0
    s.Give()
    assert s.TakeWait(timeout_=ms(10)) is True


def run_waiters(sem, n, op):
    """Starts n threads that wait on sem with op; returns (threads, results)."""
    res = []
    lock = threading.Lock()

    def waiter():
        r = op(sem)
        with lock:
            res.append(r)
    ts = [threading.Thread(target=waiter) for _ in range(n)]
    [t.start() for t in ts]
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and sum(t.is_alive() for t in ts) < n:
        time.sleep(0.005)
    time.sleep(0.1)  # let them reach the wait
    return ts, res


@pytest.mark.parametrize("op", [lambda s: s.Take(), lambda s: s.TakeWait(ms(0)), lambda s: s.TakeWait(ms(30000))],
                         ids=["Take", "TakeWait-unlimited", "TakeWait-long"])
def test_clean_up_releases_every_waiter(op):
    s = L._BoundedSemaphore(2)
    assert s.Take() and s.Take()
    ts, res = run_waiters(s, 5, op)
    assert res == []
    t0 = time.monotonic()
    s.CleanUp()
    for t in ts:
        t.join(10)
    assert not any(t.is_alive() for t in ts) and time.monotonic() - t0 < 10
    # Two outstanding takes were given back to two waiters; the rest fail.
    assert sorted(res) == [False, False, False, True, True]
    assert not s._isValid and s._initialCount is None
    assert [s.Take(), s.TakeWait(ms(0)), s.Give()] == [False, False, False]
    s.CleanUp()


def test_semaphore_stress_never_exceeds_its_count():
    s = L._BoundedSemaphore(3)
    inside = [0]
    peak = [0]
    lock = threading.Lock()

    def worker():
        for i in range(2000):
            ok = s.Take() if i % 2 else s.TakeWait(ms(10000))
            assert ok
            with lock:
                inside[0] += 1
                peak[0] = max(peak[0], inside[0])
            with lock:
                inside[0] -= 1
            assert s.Give() is True
    ts = [threading.Thread(target=worker) for _ in range(8)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    assert peak[0] <= 3 and s._counter == 3 == s._resLock._value


# ----------------------------------------------------------------- mutex

def holder(m):
    return m._Mutex__h


def test_new_mutex_is_free(reports):
    m = L._Mutex()
    assert m._isValid and holder(m) == INVALID_TID == L._Mutex._Mutex__INVALID_TID and m._counter == 0
    assert str(m) == TDB.GetText(TID.eMutex_ToString_01).format("_Mutex", INVALID_TID, 0)
    assert m.Give() is False and reports == []


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_mutex_taken_in_a_forked_child_is_held_by_the_child():
    m = L._Mutex()
    assert m.Take() and holder(m) == threading.get_native_id() and m.Give()
    code = (
        "import os, threading, warnings\n"
        "warnings.simplefilter('ignore', DeprecationWarning)\n"
        "import _rfw.fwssys.fwcore.ipc.ipcp.lockres as L\n"
        "m = L._Mutex()\n"
        "assert m.Take() and m.Give()\n"
        "r, w = os.pipe()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.close(r)\n"
        "    c = L._Mutex()\n"
        "    ok = c.Take() and c._Mutex__h == threading.get_native_id() != os.getppid() and c.Give()\n"
        "    os.write(w, b'1' if ok else b'0'); os._exit(0)\n"
        "os.close(w)\n"
        "got = os.read(r, 1)\n"
        "os.waitpid(pid, 0)\n"
        "assert got == b'1', got\n"
    )
    r = run_py(code, timeout=60)
    assert r.returncode == 0, r.stderr


def test_mutex_reentrancy(reports):
    m = L._Mutex()
    me = _TaskTools.GetCurPyThreadRuntimeID()
    assert [m.Take(), m.TakeWait(ms(10)), m.TakeNowait()] == [True] * 3
    assert holder(m) == me and m._counter == 3
    assert str(m) == TDB.GetText(TID.eMutex_ToString_01).format("_Mutex", me, 3)
    assert [m.Give(), m.Give()] == [True, True] and holder(m) == me and m._counter == 1
    assert in_thread(m.TakeNowait) is False
    assert m.Give() is True and holder(m) == INVALID_TID and m._counter == 0
    assert m.Give() is False and reports == []
    assert in_thread(lambda: (m.TakeNowait(), m.Give())) == (True, True)


def test_mutex_refuses_a_foreign_give(reports):
    m = L._Mutex()
    me = _TaskTools.GetCurPyThreadRuntimeID()
    m.Take()
    m.Take()

    def foreign():
        t0 = time.monotonic()
        out = [m.Give(), m.TakeNowait(), m.TakeWait(ms(50))]
        return out, time.monotonic() - t0
    (got, took) = in_thread(foreign)
    assert got == [False, False, False] and 0.04 <= took < 5.0
    assert reports == [("OEC", True, EC.FE_00199)]
    assert holder(m) == me and m._counter == 2
    m.Give()
    m.Give()
    assert holder(m) == INVALID_TID


def test_mutex_zero_length_wait_and_bad_time_out():
    m = L._Mutex()
    m.Take()
    assert in_thread(lambda: m.TakeWait(None)) is False
    started = threading.Event()
    res = []

    def taker():
        started.set()
        res.append(m.TakeWait(ms(0)))
        m.Give()
    t = threading.Thread(target=taker)
    t.start()
    started.wait()
    time.sleep(0.1)
    assert res == []
    m.Give()
    t.join(10)
    assert res == [True] and holder(m) == INVALID_TID


def test_mutex_with_block():
    m = L._Mutex()
    with m as entered:
        assert entered is m and m._counter == 1
        with m:
            assert m._counter == 2
    assert m._counter == 0
    with pytest.raises(KeyError):
        with m:
            raise KeyError("x")
    assert m._counter == 0 and holder(m) == INVALID_TID
    assert in_thread(m.TakeNowait) is True


def test_mutex_clean_up_on_the_holder_thread():
    m = L._Mutex()
    m.Take()
    m.Take()
    m.CleanUp()
    assert not m._isValid and holder(m) is None and m._counter == 0
    assert m._ToString() is None and str(m) == ""
    assert [m.Take(), m.Give()] == [False, False]
    m.__exit__(None, None, None)
    m.CleanUp()


def test_mutex_clean_up_elsewhere_releases_waiters():
    m = L._Mutex()
    m.Take()
    ts, res = run_waiters(m, 3, lambda x: x.Take())
    in_thread(m.CleanUp)
    for t in ts:
        t.join(10)
    assert not any(t.is_alive() for t in ts) and res == [False] * 3
    assert holder(m) is None and m._counter == 1 and not m._isValid


def test_mutex_created_taken_is_held_by_its_creator(reports):
    m = L._Mutex(take_=True)
    assert holder(m) == _TaskTools.GetCurPyThreadRuntimeID() and m._counter == 1
    assert in_thread(m.TakeNowait) is False
    assert m.Give() is True and holder(m) == INVALID_TID
    assert in_thread(m.TakeNowait) is True and reports == []


def test_mutex_subclass_hooks_win():
    class Counting(L._Mutex):
        __slots__ = ("takes",)

        def __init__(self):
            super().__init__()
            self.takes = 0

        def _Take(self):
            self.takes += 1
            return super()._Take()
    m = Counting()
    with m:
        assert m.Take() and m.takes == 2
        assert m.Give()
    assert m._counter == 0 and "Counting" in str(m)


def test_mutex_stress_keeps_the_counter_consistent():
    m = L._Mutex()
    total = [0]
    n_threads, n_iter = 8, 3000

    def worker(k):
        for i in range(n_iter):
            mode = (i + k) % 3
            if mode == 0:
                with m:
                    v = total[0]
                    total[0] = v + 1
            else:
                assert m.Take() if mode == 1 else m.TakeWait(ms(20000))
                assert m.TakeNowait()  # re-entry never blocks the holder
                v = total[0]
                total[0] = v + 1
                assert m.Give() is True and m.Give() is True
    ts = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    [t.start() for t in ts]
    [t.join(120) for t in ts]
    assert not any(t.is_alive() for t in ts)
    assert total[0] == n_threads * n_iter
    assert m._counter == 0 and holder(m) == INVALID_TID
    assert in_thread(m.TakeNowait) is True


# ------------------------------------------------------ interrupts and clean-ups

# A blocking take on the main thread ends with the exception of the SIGINT
# handler, as threading.Lock.acquire does, and holds nothing afterwards. Run in
# a fresh interpreter (the interrupt must reach its main thread, and a take
# that ignores it must not hang the suite): another thread holds the lock
# until the main thread is done with it (at most 3 s); SIGINT is sent to the
# main thread 0.3 s into its wait.
INTERRUPT_SCRIPT = r"""
import signal, sys, threading, time
# a background job of a non-interactive shell starts with SIGINT ignored
signal.signal(signal.SIGINT, signal.default_int_handler)
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _NativeRLock, _NativeSemaphore

def locks(kind):
    if kind == "threading.Lock":
        l = threading.Lock()
        return l.acquire, l.release, lambda: l.acquire(False)
    if kind == "_NativeRLock":
        l = _NativeRLock()
        return l.acquire, l.release, lambda: not l._is_owned() and l.acquire(False)
    if kind == "_NativeSemaphore":
        l = _NativeSemaphore(1)
        return l.acquire, l.release, lambda: l._value == 1 and l.acquire(False)
    l = _BinarySemaphore(take_=False)
    return l.Take, l.Give, l.TakeNowait

def attempt(kind):
    take, give, free_after = locks(kind)
    held, done = threading.Event(), threading.Event()
    def holder():
        take()
        held.set()
        done.wait(3)
        give()
    h = threading.Thread(target=holder, daemon=True)
    h.start()
    assert held.wait(10)
    main = threading.main_thread().ident
    timer = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    t0 = time.monotonic()
    timer.start()
    try:
        take()
        outcome = "taken"
    except KeyboardInterrupt:
        outcome = "interrupted"
    elapsed = time.monotonic() - t0
    done.set()
    h.join(10)
    timer.join(10)
    # the interrupted take holds nothing: the unit or lock the holder gave
    # back is free for the next taker
    print(kind, outcome, "%.2f" % elapsed, bool(free_after()), flush=True)

attempt("threading.Lock")
attempt(sys.argv[1])
"""


@pytest.mark.parametrize("kind", ["_NativeRLock", "_NativeSemaphore", "_BinarySemaphore"])
def test_interrupt_ends_a_blocking_take_on_the_main_thread(kind, tmp_path):
    import subprocess
    import sys
    script = tmp_path / "interrupt.py"
    script.write_text(INTERRUPT_SCRIPT)
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    r = subprocess.run([sys.executable, str(script), kind], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = [line.split() for line in r.stdout.splitlines()]
    assert [line[0] for line in lines] == ["threading.Lock", kind], r.stdout
    for name, outcome, elapsed, free in lines:
        # the control shows that the interrupt reached the waiting main thread
        assert (outcome, free) == ("interrupted", "True"), r.stdout
        assert float(elapsed) < 2.0, r.stdout  # 0.3 s and a short step; a deaf wait takes 3 s


def test_condition_wait_across_a_clean_up_of_the_mutex():
    # threading.Condition over the mutex's resource lock: the waiter's wait
    # ends (notified here; a time-out ends it the same way) while another
    # thread holds the lock twice and the mutex has been cleaned up. The
    # waiter cannot take the lock back: its wait raises, and it holds
    # nothing; the holder's two releases both succeed.
    import threading as th
    m = L._Mutex()
    lock = m._resLock
    cond = th.Condition(lock)
    waiting, held, restored = th.Event(), th.Event(), th.Event()
    seen = {}

    def waiter():
        cond.acquire()
        waiting.set()
        try:
            seen["wait"] = cond.wait(10)
        except RuntimeError as e:
            seen["wait"] = e
        seen["owns"] = lock._is_owned()
        restored.set()

    def holder():
        assert waiting.wait(10)
        assert lock.acquire(timeout=10) and lock.acquire(timeout=10)
        held.set()
        m.CleanUp()
        cond.notify()
        restored.wait(10)
        errors = []
        for _ in range(2):
            try:
                lock.release()
            except RuntimeError as e:
                errors.append(str(e))
        seen["releases"] = errors

    ts = [th.Thread(target=waiter, daemon=True), th.Thread(target=holder, daemon=True)]
    [t.start() for t in ts]
    [t.join(15) for t in ts]
    assert not any(t.is_alive() for t in ts)
    assert held.is_set() and restored.is_set()
    assert isinstance(seen["wait"], RuntimeError), seen
    assert seen["owns"] is False and seen["releases"] == [] and not lock.locked(), seen
