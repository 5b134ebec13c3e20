"""Task utilities: the number plan, the id counters and their injection, the
id and alias checks, thread queries, sleeping, the start-up thread and the
bag of auto-enclosed threads. Process-wide state (first ids, singletons,
the bag before injection) is checked in fresh interpreters."""
import enum
import os
import sys
import threading
import time

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.ipc.tsk.tasktools as T
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI, _Limits
from zeqkitrte.api import CompoundTUID

TT, TD = T._TaskTools, T._TaskIDDefines

PRELUDE = (
    "import sys, threading, time\n"
    "import _rfw.fwssys.fwcore.ipc.tsk.tasktools as T\n"
    "import _rfw.fwssys.fwcore.logging.vlogport as vp\n"
    "from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI\n"
    "TT, ST, BAG = T._TaskTools, T._StartupThread, T._AutoEnclosedThreadsBag\n"
    "reports = []\n"
    "vp._LogOEC = lambda bFatal_, errCode_: reports.append(errCode_.name)\n"
    "def on_thread(fn, name=None):\n"
    "    out = []\n"
    "    t = threading.Thread(target=lambda: out.append(fn()), name=name)\n"
    "    t.start(); t.join(30)\n"
    "    assert not t.is_alive()\n"
    "    return out[0]\n"
)


def run(code):
    r = run_py(PRELUDE + code + "\nprint('ok')\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("ok"), r.stdout
    return r.stdout


def on_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(30)
    assert not t.is_alive()
    return out[0]


# ---------------------------------------------------------------- number plan

def test_number_plan():
    assert [(n, getattr(TD, n)) for n in vars(TD) if n.isupper() or n.startswith("_") and n[1:2].isupper()] == [
        ("_STARTUP_THREAD_ID", 1001), ("_TASK_ID_RANGE_SIZE", 100000), ("_TASK_ID_BASE_FACTOR", 5),
        ("_TASK_ID_RANGE_MAXSIZE", 10000000), ("_ENCL_TASK_ID_BASE_FACTOR", 1),
        ("_INVALID_TASK_ID", -9223372036854775808), ("_NATIVE_THREAD_ID_SUPPORT_EVAL", TD._NATIVE_THREAD_ID_SUPPORT_EVAL),
        ("_PUID_BASE", 2000), ("_UTASK_ID_BASE", 501000), ("_CORETASK_ID_BASE", 1001), ("_AENCL_TASK_ID_BASE", 101000)]
    assert TD.GetStartupThreadID() == 1001
    assert TT.GetInvalidTaskID() == _Limits.MIN_INT == TD._INVALID_TASK_ID
    private = [n for n in vars(TT) if n.startswith("_TaskTools__")]
    assert private == ["_TaskTools__bGDFT", "_TaskTools__nextPUID", "_TaskTools__nextUTaskID",
                       "_TaskTools__nextCoreTaskID", "_TaskTools__MAIN_PYTHREAD", "_TaskTools__nextAEnclTaskID",
                       "_TaskTools__thrdPreRunDelayMS", "_TaskTools__HMPRVZ"]  # the private static last
    assert T._PyThread is threading.Thread and T._PyRLock is threading.RLock


def test_first_ids_flag_precedence_and_counters_in_a_fresh_interpreter():
    run(
        "from zeqkitrte.api import CompoundTUID\n"
        "assert TT._TaskTools__nextCoreTaskID is None\n"
        "ids = [TT.GetNextTaskID(False), TT.GetNextTaskID(bClientTask_=True), TT.GetNextTaskID(False, False, True),\n"
        "       TT.GetNextProcessID(), TT.GetNextTaskID(True, True, True), TT.GetNextTaskID(True, bAEnclHThrd_=1),\n"
        "       TT.GetNextTaskID(0, 0, 0), TT.GetNextTaskID(1), TT.GetNextProcessID()]\n"
        "assert all(type(i) is CompoundTUID for i in ids)\n"
        "assert ids == [(1002, None), (501001, 1), (101001, None), (2001, 1), (1001, None), (101002, None),\n"
        "               (1003, None), (501002, 2), (2002, 2)], ids\n"
        "assert TT._TaskTools__nextCoreTaskID.value == 1003\n"
        "from _rfw.fwssys.fwcore.types.commontypes2 import _AtomicInteger\n"
        "assert type(TT._TaskTools__nextUTaskID) is _AtomicInteger\n"
    )


def test_injection_keeps_or_restarts_the_numbering():
    run(
        "TT._DepInjection(DI.eDeInject)\n"  # on a fresh class: only the GIL flag
        "assert TT._TaskTools__bGDFT is True and TT._TaskTools__nextPUID is None\n"
        "TT._DepInjection(DI.eInject)\n"
        "vals = [getattr(TT, '_TaskTools__' + n).value for n in ('nextUTaskID', 'nextAEnclTaskID', 'nextCoreTaskID', 'nextPUID')]\n"
        "assert vals == [501000, 101000, 1001, 2000], vals\n"
        "assert TT.GetNextTaskID(False).uid == 1002 and TT.GetNextTaskID(False).uid == 1003\n"
        "ctr = TT._TaskTools__nextCoreTaskID\n"
        "for cmd in (DI.eReInject, DI.eFinalize, DI.eDontCare, DI.eInject):\n"
        "    TT._DepInjection(cmd)\n"
        "    assert TT._TaskTools__nextCoreTaskID is ctr\n"
        "assert TT.GetNextTaskID(False).uid == 1004\n"
        "TT._DepInjection(DI.eDeInject)\n"
        "assert all(getattr(TT, '_TaskTools__' + n) is None for n in ('nextUTaskID', 'nextAEnclTaskID', 'nextCoreTaskID', 'nextPUID'))\n"
        "TT._DepInjection(DI.eDeInject)\n"
        "assert TT.GetNextTaskID(False).uid == 1002 and TT.GetNextProcessID() == (2001, 1)\n"
        "assert TT.GetNextTaskID(True) == (501001, 1)\n"
    )


def test_ids_from_many_threads_are_unique_and_without_gaps_across_injections():
    run(
        "N, PER = 8, 300\n"
        "got = {k: [] for k in ('core', 'user', 'aencl', 'proc')}\n"
        "lock = threading.Lock()\n"
        "barrier = threading.Barrier(N + 1)\n"
        "def worker():\n"
        "    barrier.wait(30)\n"
        "    mine = {k: [] for k in got}\n"
        "    for _ in range(PER):\n"
        "        mine['core'].append(TT.GetNextTaskID(False).uid)\n"
        "        mine['user'].append(TT.GetNextTaskID(True).index)\n"
        "        mine['aencl'].append(TT.GetNextTaskID(False, bAEnclHThrd_=True).uid)\n"
        "        mine['proc'].append(TT.GetNextProcessID().index)\n"
        "    with lock:\n"
        "        for k, v in mine.items(): got[k].extend(v)\n"
        "ts = [threading.Thread(target=worker) for _ in range(N)]\n"
        "[t.start() for t in ts]\n"
        "barrier.wait(30)\n"
        # re-injections while the threads draw keep the live counters
        "for _ in range(50): TT._DepInjection(DI.eReInject)\n"
        "[t.join(60) for t in ts]\n"
        "assert not any(t.is_alive() for t in ts)\n"
        "n = N * PER\n"
        "assert sorted(got['core']) == list(range(1002, 1002 + n))\n"
        "assert sorted(got['user']) == list(range(1, n + 1))\n"
        "assert sorted(got['aencl']) == list(range(101001, 101001 + n))\n"
        "assert sorted(got['proc']) == list(range(1, n + 1))\n"
    )


def test_draws_racing_a_de_injection_never_repeat_within_a_counter_life():
    # After each de-injection the numbering restarts; within one counter's
    # life every id is handed out once, and nobody draws from a dead counter.
    run(
        "stop = threading.Event()\n"
        "errors = []\n"
        "def drawer():\n"
        "    try:\n"
        "        while not stop.is_set():\n"
        "            assert TT.GetNextTaskID(False).uid >= 1002\n"
        "    except Exception as e:\n"
        "        errors.append(e)\n"
        "ts = [threading.Thread(target=drawer) for _ in range(4)]\n"
        "[t.start() for t in ts]\n"
        "for _ in range(200):\n"
        "    TT._DepInjection(DI.eDeInject)\n"
        "    TT._DepInjection(DI.eInject)\n"
        "stop.set(); [t.join(30) for t in ts]\n"
        "assert not errors, errors\n"
        "TT._DepInjection(DI.eDeInject)\n"
        "assert TT.GetNextTaskID(False).uid == 1002\n"
    )


# ------------------------------------------------------------- the checks

class IE(enum.IntEnum):
    A = 501001
    B = 2001


@pytest.mark.parametrize("tid, core, client", [
    (1001, False, False), (1002, True, False), (100999, True, False), (101000, False, False),
    (2001, True, False), (501000, False, False), (501001, False, True), (10 ** 30, False, True),
    (-(10 ** 30), False, False), (IE.A, False, True), (IE.B, True, False), (1002.0, False, False),
    ("1002", False, False), (None, False, False), (True, False, False),
])
def test_task_id_checks(tid, core, client):
    assert TT.IsValidCoreTaskID(tid) is core
    assert TT.IsValidClientTaskID(tskID_=tid) is client


class Str(str):
    pass


@pytest.mark.parametrize("name, ok", [
    ("worker_01", True), ("w", True), (Str("Task9"), True), ("", False), ("a b", False), ("a\tb", False),
    ("a\nb", False), ("a\x0bb", False), ("a\x07b", False), (b"abc", False), (None, False), (12, False),
])
def test_alias_names(name, ok):
    assert TT.IsValidAliasName(name) is ok


# ----------------------------------------------------------- thread queries

def test_thread_queries_on_main_worker_and_foreign_threads():
    main = threading.main_thread()
    assert TT.GetMainPyThread() is main and TT._TaskTools__MAIN_PYTHREAD is main
    me = threading.current_thread()
    assert TT.GetCurPyThread() is me and TT.GetCurPyThreadUID() == id(me)
    assert TT.GetPyThreadUID(None) is None and TT.GetPyThreadUID(me) == id(me)
    assert TT.IsCurPyThread(me) is True and TT.IsCurPyThread(None) is False and TT.IsCurPyThread(object()) is False
    assert TT.IsMainPyThread(main) is True
    worker = threading.Thread(target=lambda: None)
    assert TT.IsMainPyThread(worker) is False
    assert TT.IsStartupThread(None) is False

    def inside():
        cur = threading.current_thread()
        return (TT.GetCurPyThread() is cur, TT.GetCurPyThreadUID() == id(cur), TT.IsCurPyThread(cur),
                TT.IsCurPyThread(main), TT.GetCurPyThreadRuntimeID() == threading.get_native_id(),
                TT.GetMainPyThread() is main)
    assert on_thread(inside) == (True, True, True, False, True, True)

    # A thread the threading module did not start gets its dummy object.
    import _thread
    out, done = [], threading.Event()

    def foreign():
        cur = threading.current_thread()
        out.append((TT.GetCurPyThread() is cur, TT.GetCurPyThread() is cur, type(cur).__name__,
                    TT.GetCurPyThreadRuntimeID() == threading.get_native_id()))
        done.set()
    _thread.start_new_thread(foreign, ())
    assert done.wait(30)
    assert out == [(True, True, "_DummyThread", True)]
    assert TT.GetCurPyThreadRuntimeID() == threading.get_native_id()


def test_caches_are_filled_once_in_a_fresh_interpreter():
    run(
        "D = T._TaskIDDefines\n"
        "assert D._NATIVE_THREAD_ID_SUPPORT_EVAL == -1 and TT._TaskTools__bGDFT is None\n"
        "assert TT._TaskTools__MAIN_PYTHREAD is None\n"
        "res = []\n"
        "b = threading.Barrier(8)\n"
        "def ask():\n"
        "    b.wait(30)\n"
        "    res.append((TT.IsNativeThreadIdSupported(), TT._IsGilDisabled(), TT.GetMainPyThread()))\n"
        "ts = [threading.Thread(target=ask) for _ in range(8)]\n"
        "[t.start() for t in ts]; [t.join(30) for t in ts]\n"
        "assert res == [(True, True, threading.main_thread())] * 8, res\n"
        "assert D._NATIVE_THREAD_ID_SUPPORT_EVAL == 1 and TT._TaskTools__bGDFT is True\n"
        "assert TT._TaskTools__MAIN_PYTHREAD is threading.main_thread()\n"
    )


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_runtime_id_in_a_forked_child():
    run(
        "import os, warnings\n"
        "warnings.simplefilter('ignore', DeprecationWarning)\n"
        "parent = TT.GetCurPyThreadRuntimeID()\n"
        "assert parent == threading.get_native_id()\n"
        "r, w = os.pipe()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os.close(r)\n"
        "    child = TT.GetCurPyThreadRuntimeID()\n"
        "    ok = child == threading.get_native_id() and child != parent\n"
        "    os.write(w, b'1' if ok else b'0'); os._exit(0)\n"
        "os.close(w)\n"
        "got = os.read(r, 1)\n"
        "os.waitpid(pid, 0)\n"
        "assert got == b'1', got\n"
        "assert TT.GetCurPyThreadRuntimeID() == parent\n"
    )


def test_join():
    t = threading.Thread(target=time.sleep, args=(0.05,))
    t.start()
    assert TT.JoinPyThread(t) is None and not t.is_alive()
    slow = threading.Event()
    t = threading.Thread(target=slow.wait, args=(30,))
    t.start()
    t0 = time.monotonic()
    assert TT.JoinPyThread(t, timeoutSEC_=0.05) is None
    assert t.is_alive() and time.monotonic() - t0 < 10
    slow.set()
    TT.JoinPyThread(thrd_=t, timeoutSEC_=30)
    assert not t.is_alive()
    with pytest.raises(RuntimeError):
        TT.JoinPyThread(threading.Thread(target=lambda: None))


# ------------------------------------------------------------------ sleeping

@pytest.mark.parametrize("arg, ms", [(0, 1), (-5, 1), (None, 1), (20.0, 1), (True, 1), ("20", 1), (20, 20), (60, 60)])
def test_sleep(arg, ms):
    t0 = time.monotonic()
    assert TT.SleepMS(arg) is None
    took = (time.monotonic() - t0) * 1000
    assert ms * 0.9 <= took < ms + 2000


def test_sleep_goes_through_the_time_out_object(monkeypatch):
    import _rfw.fwssys.fwcore.base.waitlimit as W
    slept = []
    monkeypatch.setattr(time, "sleep", lambda s: slept.append(s))
    TT.SleepMS(250, bSMS_=True)
    # time.sleep is resolved at load: the real one ran.
    assert slept == []
    assert W._Timeout.CreateTimeoutMS(250).toSec == 0.25


def test_sleep_in_several_threads_overlaps():
    ts = [threading.Thread(target=TT.SleepMS, args=(300,)) for _ in range(6)]
    t0 = time.monotonic()
    [t.start() for t in ts]
    [t.join(30) for t in ts]
    assert time.monotonic() - t0 < 1.5


# ------------------------------------------------------ pause for a change

@pytest.mark.parametrize("arg, ms", [(0, 1), (-5, 1), (None, 1), ("20", 1), (60, 60)])
def test_pause_without_change_lasts_its_bound(arg, ms):
    t0 = time.monotonic()
    assert TT.PauseForLcChangeMS(arg) is False
    took = (time.monotonic() - t0) * 1000
    assert ms * 0.9 <= took < ms + 2000


def test_pulse_ends_every_pause_at_once():
    """A pulse ends the pauses of every thread long before their bound; a
    pulse that came before a pause began does not end it."""
    results, started = [], threading.Barrier(7)

    def pause():
        started.wait(10)
        t0 = time.monotonic()
        results.append((TT.PauseForLcChangeMS(20_000), time.monotonic() - t0))

    ts = [threading.Thread(target=pause) for _ in range(6)]
    [t.start() for t in ts]
    started.wait(10)
    time.sleep(0.2)
    TT._PulseLcChange()
    [t.join(30) for t in ts]
    assert not any(t.is_alive() for t in ts)
    assert len(results) == 6 and all(changed for changed, _ in results)
    assert all(took < 10.0 for _, took in results)
    TT._PulseLcChange()
    assert TT.PauseForLcChangeMS(50) is False


def test_pause_on_the_main_thread_lets_ctrl_c_through():
    p = run_py(
        "import threading, time, _thread\n"
        "from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools as TT\n"
        "threading.Timer(0.2, _thread.interrupt_main).start()\n"
        "t0 = time.monotonic()\n"
        "try:\n"
        "    TT.PauseForLcChangeMS(30_000)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', time.monotonic() - t0 < 20)\n")
    assert p.returncode == 0 and p.stdout.strip() == "interrupted True", p.stderr


# ------------------------------------------------------------ start-up thread

def test_startup_thread_binding_and_singleton():
    run(
        "s = ST._GetInstance()\n"
        "me = threading.current_thread()\n"
        "assert s is ST._GetInstance() is TT.GetStartupThread()\n"
        "assert (s.hostThreadName, s.hostThreadUID, s.dtaskUID, s.dtaskName) == (me.name, id(me), 1001, me.name)\n"
        "assert s.isMainPyThread is True and str(s) == s.ToString() == 'MainThread'\n"
        "assert ST.__slots__ == ['__h', '__tid'] and not hasattr(s, '__dict__')\n"
        "assert TT.IsStartupThread(me) and not TT.IsStartupThread(threading.Thread())\n"
        "assert TT.GetNextTaskID(False, bEnclSThrd_=True) == (1001, None)\n"
        # a second object is refused
        "other = ST(7)\n"
        "assert reports == ['VFE_00317']\n"
        "assert (other.hostThreadName, other.hostThreadUID, other.dtaskUID, other.dtaskName) == (None,) * 4\n"
        "assert other.isMainPyThread is False and other.ToString() == '' and str(other) == ''\n"
        "other.CleanUp()\n"
        "assert ST._GetInstance() is s\n"
        "s.CleanUp()\n"
        "assert s.hostThreadUID is None\n"
        "s2 = on_thread(ST._GetInstance, name='W1')\n"
        "assert s2 is not s and s2.hostThreadName == 'W1' and s2.isMainPyThread is False\n"
    )


def test_startup_thread_with_own_task_id_and_injections():
    run(
        "s = on_thread(lambda: ST(7), name='A')\n"
        "assert s.dtaskUID == 7 and s.hostThreadName == 'A' and ST._GetInstance() is s\n"
        # no freeze flag: nothing changes, nothing reported
        "ST._DepInjection(DI.eInject)\n"
        "assert s.hostThreadName == 'A' and reports == []\n"
        # an int is no freeze flag
        "ST._DepInjection(DI.eInject, bFreezeUpdate_=1)\n"
        "assert s.hostThreadName == 'A' and reports == []\n"
        # freeze on thread B: re-bound to B
        "on_thread(lambda: ST._DepInjection(DI.eInject, True), name='B')\n"
        "assert s.hostThreadName == 'B' and s.dtaskUID == 7 and reports == []\n"
        "on_thread(lambda: ST._DepInjection(DI.eReInject, bFreezeUpdate_=True), name='C')\n"
        "on_thread(lambda: ST._DepInjection(DI.eInject, 1), name='C')\n"
        "on_thread(lambda: ST._DepInjection(DI.eDeInject, True), name='C')\n"
        "assert reports == ['VFE_00319'] * 3 and s.hostThreadName == 'B'\n"
        "ST._DepInjection(DI.eInject)\n"
        "assert reports == ['VFE_00319'] * 3 and s.hostThreadName == 'B'\n"
        # de-inject unfreezes and re-binds, keeping the singleton and its id
        "on_thread(lambda: ST._DepInjection(DI.eDeInject), name='D')\n"
        "assert ST._GetInstance() is s and s.hostThreadName == 'D' and s.dtaskUID == 7\n"
        "on_thread(lambda: ST._DepInjection(DI.eDeInject, True), name='E')\n"
        "assert s.hostThreadName == 'E' and len(reports) == 3\n"
        "ST._DepInjection(DI.eInject, bFreezeUpdate_=False)\n"
        "assert s.hostThreadName == 'MainThread'\n"
        "on_thread(lambda: ST._DepInjection(DI.eInject, True), name='F')\n"
        # clean-up of the frozen singleton: the next one is frozen at once
        "s.CleanUp()\n"
        "s2 = ST._GetInstance()\n"
        "assert s2 is not s and s2.dtaskUID == 1001 and s2.hostThreadName == 'MainThread'\n"
        "ST._DepInjection(DI.eInject, True)\n"
        "assert reports[-1] == 'VFE_00319' and len(reports) == 4\n"
    )


def test_injection_creates_a_missing_singleton_and_refuses_one_without_host():
    run(
        "on_thread(lambda: ST._DepInjection(DI.eInject), name='X')\n"
        "s = ST._GetInstance()\n"
        "assert s.hostThreadName == 'X' and reports == []\n"
        "s._StartupThread__h = None\n"
        "ST._DepInjection(DI.eDeInject)\n"
        "assert reports == ['VFE_00318'] and s.hostThreadName is None\n"
    )


def test_first_singleton_from_many_threads_is_one_object():
    run(
        "got = []\n"
        "b = threading.Barrier(8)\n"
        "def first():\n"
        "    b.wait(30)\n"
        "    got.append(ST._GetInstance())\n"
        "ts = [threading.Thread(target=first) for _ in range(8)]\n"
        "[t.start() for t in ts]; [t.join(30) for t in ts]\n"
        "assert len(got) == 8 and all(g is got[0] for g in got)\n"
        "assert reports == [], reports\n"
        "assert got[0].hostThreadUID in {id(t) for t in ts}\n"
    )


# ------------------------------------------------------- auto-enclosed threads

def test_bag_is_off_before_injection():
    run(
        "t = threading.Thread()\n"
        "BAG._AddPyThread(t)\n"
        "assert BAG._IsProcessingCurPyThread(t) is False and BAG._IsProcessingCurPyThread() is False\n"
        "BAG._RemovePyThread(t)\n"
    )


def test_bag_membership_and_injections():
    run(
        "BAG._DepInjection(DI.eInject)\n"
        "me, t = threading.current_thread(), threading.Thread()\n"
        "BAG._AddPyThread(t); BAG._AddPyThread(t)\n"
        "assert BAG._IsProcessingCurPyThread(t) and not BAG._IsProcessingCurPyThread()\n"
        "BAG._RemovePyThread(t)\n"
        "assert BAG._IsProcessingCurPyThread(curPyThrd_=t) is False\n"
        "BAG._RemovePyThread(t)\n"   # absent: ignored
        "BAG._AddPyThread(pythrd_=me)\n"
        "assert BAG._IsProcessingCurPyThread() is True and BAG._IsProcessingCurPyThread(None) is True\n"
        "assert on_thread(BAG._IsProcessingCurPyThread) is False\n"
        "BAG._DepInjection(DI.eReInject)\n"
        "assert BAG._IsProcessingCurPyThread() is False\n"
        "BAG._AddPyThread(me)\n"
        "assert BAG._IsProcessingCurPyThread()\n"
        "BAG._DepInjection(DI.eDeInject)\n"
        "assert not BAG._IsProcessingCurPyThread()\n"
        "BAG._AddPyThread(me)\n"
        "assert not BAG._IsProcessingCurPyThread()\n"
        "BAG._DepInjection(DI.eFinalize)\n"
        # objects that are no threads are kept as they are
        "BAG._AddPyThread('x')\n"
        "assert BAG._IsProcessingCurPyThread('x') and not BAG._IsProcessingCurPyThread('y')\n"
        "assert reports == []\n"
    )


def test_bag_equality_may_consult_the_bag_on_the_same_thread():
    run(
        "BAG._DepInjection(DI.eInject)\n"
        "class Odd:\n"
        "    inside = False\n"
        "    def __eq__(self, other):\n"
        "        if Odd.inside: return False\n"
        "        Odd.inside = True\n"
        "        try: return BAG._IsProcessingCurPyThread(threading.main_thread()) is False\n"
        "        finally: Odd.inside = False\n"
        "    __hash__ = object.__hash__\n"
        "BAG._AddPyThread(Odd())\n"
        "assert BAG._IsProcessingCurPyThread(object()) is True\n"
        "BAG._RemovePyThread(object())\n"
        "assert BAG._IsProcessingCurPyThread(object()) is False\n"
    )


def test_bag_stress_with_re_injections():
    run(
        "BAG._DepInjection(DI.eInject)\n"
        "stop = threading.Event()\n"
        "errors = []\n"
        "def worker():\n"
        "    me = threading.current_thread()\n"
        "    try:\n"
        "        for i in range(3000):\n"
        "            BAG._AddPyThread(me)\n"
        "            BAG._IsProcessingCurPyThread()\n"
        "            if i % 2: BAG._RemovePyThread(me)\n"
        "        BAG._RemovePyThread(me)\n"
        "    except Exception as e:\n"
        "        errors.append(e)\n"
        "def injector():\n"
        "    while not stop.is_set():\n"
        "        BAG._DepInjection(DI.eReInject)\n"
        "ts = [threading.Thread(target=worker) for _ in range(6)]\n"
        "inj = threading.Thread(target=injector)\n"
        "inj.start(); [t.start() for t in ts]; [t.join(120) for t in ts]\n"
        "stop.set(); inj.join(30)\n"
        "assert not errors, errors\n"
        "assert not any(t.is_alive() for t in ts + [inj])\n"
        # after the last re-injection every thread that adds itself stays in
        "keepers = []\n"
        "go, done = threading.Event(), threading.Barrier(5)\n"
        "def keeper():\n"
        "    BAG._AddPyThread(threading.current_thread())\n"
        "    done.wait(30)\n"
        "    keepers.append(BAG._IsProcessingCurPyThread())\n"
        "ks = [threading.Thread(target=keeper) for _ in range(4)]\n"
        "[k.start() for k in ks]\n"
        "done.wait(30)\n"
        "[k.join(30) for k in ks]\n"
        "assert keepers == [True] * 4, keepers\n"
    )
