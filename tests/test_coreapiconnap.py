"""The API access point and the API connector base: the disconnected answers,
forwarding to a published connector, the publication states of both, the
connector's pause after a withdrawal with its lock held, its owner
clean-up, and the access point under publication and withdrawal from other
threads.

The access point is process-wide: every test starts and ends with it
cleared (its dependency-injection hook)."""
import ctypes
import gc
import sys
import threading
import time
import weakref

import pytest

import _rfw.fwssys.fwctrl.coreapiconn as cn_mod
import _rfw.fwssys.fwctrl.coreapiconnap as ap_mod
import zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconn as cn_full
import zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap as ap_full
from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _NativeRLock
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

AP = ap_mod._CoreApiConnectorAP
Conn = cn_mod._CoreApiConnector
PASS = 4711
LOCKS = {"threading.RLock": threading.RLock, "_NativeRLock": _NativeRLock}

# What the recording connector's operations answer unless a test sets another.
ANSWERS = {
    "_IsLcErrorFree": "error-free?", "_IsXTaskRunning": "running?", "_GetLcFailure": "failure",
    "_GetXTask": "task-by-uid", "_GetCurXTask": ("current-task", "second"), "_GetCurRcTask": "rc-task",
    "_StopFW": "stopped", "_JoinFW": "joined", "_JoinTasks": [3, ["t-left"]], "_JoinProcesses": (2, ["p-left"]),
    "_TerminateProcesses": 5,
}


class RecConn(Conn):
    """A connector as the lifecycle manager derives it: the eleven operations
    record their calls and answer from ANSWERS (a callable answer is called
    with the arguments)."""

    def __init__(self, ppass_=PASS):
        super().__init__(ppass_)
        self.calls = []
        self.answers = dict(ANSWERS)

    def _rec(self, name, *args, **kwargs):
        self.calls.append((name, args, kwargs))
        a = self.answers[name]
        return a(*args, **kwargs) if callable(a) else a

    def _IsLcErrorFree(self): return self._rec("_IsLcErrorFree")
    def _IsXTaskRunning(self, xtUID_): return self._rec("_IsXTaskRunning", xtUID_)
    def _GetLcFailure(self): return self._rec("_GetLcFailure")
    def _GetXTask(self, xtUID_=0): return self._rec("_GetXTask", xtUID_)
    def _GetCurXTask(self, bRcTask_=False): return self._rec("_GetCurXTask")
    def _GetCurRcTask(self): return self._rec("_GetCurRcTask")
    def _StopFW(self): return self._rec("_StopFW")
    def _JoinFW(self): return self._rec("_JoinFW")
    def _JoinTasks(self, tasks_=None, timeout_=None): return self._rec("_JoinTasks", tasks_, timeout_=timeout_)
    def _JoinProcesses(self, procs_=None, timeout_=None): return self._rec("_JoinProcesses", procs_, timeout_=timeout_)
    def _TerminateProcesses(self, procs_=None): return self._rec("_TerminateProcesses", procs_)


def armed(lock_kind="threading.RLock"):
    c = RecConn()
    c._FwCNSetFwApiLock(LOCKS[lock_kind]())
    return c


def published(lock_kind="threading.RLock"):
    c = armed(lock_kind)
    c._FwCNPublishCoreApiConnector()
    return c


def shown():
    """The access point's class attributes (lock, connector)."""
    return AP._CoreApiConnectorAP__theCAL, AP._CoreApiConnectorAP__theFwCN


@pytest.fixture(autouse=True)
def cleared_access_point():
    AP._DepInjection(_EDepInjCmd.eDontCare)
    yield
    AP._DepInjection(_EDepInjCmd.eDontCare)


@pytest.fixture
def set_calls(monkeypatch):
    """The access point's publication calls made by connectors: (connector, lock)."""
    seen = []
    real = AP._APSetCoreApiConnector

    def rec(fwConnecctor_, connAccessLck_):
        seen.append((fwConnecctor_, connAccessLck_))
        real(fwConnecctor_, connAccessLck_)
    monkeypatch.setattr(AP, "_APSetCoreApiConnector", staticmethod(rec))
    return seen


def free_elsewhere(lock, timeout=10):
    """Whether another thread can take lock within the bound."""
    got = []

    def take():
        if lock.acquire(timeout=timeout):
            got.append(True)
            lock.release()
    t = threading.Thread(target=take)
    t.start()
    t.join(timeout + 5)
    return got == [True]


# ------------------------------------------------------------------ layout

def test_modules_classes_and_load_time_names():
    assert ap_mod is ap_full and cn_mod is cn_full
    assert [k for k in vars(ap_mod) if not k.startswith("__")] == ["_EDepInjCmd", "_LcFailure", "_IXTask",
                                                                    "_CoreApiConnectorAP", "_CAPI"]
    assert AP.__bases__ == (object,) and AP.__slots__ == ()
    ops = [k for k in vars(AP) if k.startswith(("_AP", "_DepInj", "_CoreApiConnectorAP__Is"))]
    assert ops == ["_APIsCoreApiConnected", "_APIsLcErrorFree", "_APIsXTaskRunning", "_APGetLcFailure",
                   "_APGetXTask", "_APGetCurXTask", "_APGetCurRcTask", "_APStopFW", "_APJoinFW", "_APJoinTasks",
                   "_APJoinProcesses", "_APTerminateProcesses", "_APSetCoreApiConnector", "_DepInjection",
                   "_CoreApiConnectorAP__IsFwApiDisconnected"]
    assert all(isinstance(vars(AP)[k], staticmethod) for k in ops)
    assert shown() == (None, None)
    AP()  # takes no argument and does nothing

    assert Conn.__bases__[0].__name__ == "_ICoreApiConn" and Conn.__slots__ == ("__l", "__bA")
    assert [k for k in vars(Conn) if k.startswith(("_FwCN", "FwCN", "_CleanUp"))] == [
        "_FwCNIsFwApiAvailable", "_FwCNIsLcErrorFree", "_FwCNIsXTaskRunning", "_FwCNGetLcFailure", "FwCNGetXTask",
        "FwCNGetCurXTask", "FwCNGetCurRcTask", "FwCNStopZeqFW", "FwCNJoinZeqFW", "FwCNJoinTasks",
        "FwCNJoinProcesses", "FwCNTerminateProcesses", "_FwCNPublishCoreApiConnector", "_FwCNSetFwApiLock",
        "_CleanUpByOwnerRequest"]
    assert cn_mod._PyRLock is threading.RLock
    assert sys._is_gil_enabled() is False


# ----------------------------------------------------- access point answers

# (operation, args, kwargs, disconnected answer, connector call, connected answer)
ROWS = [
    ("_APIsXTaskRunning", (7,), {}, False, ("_IsXTaskRunning", (7,), {}), "running?"),
    ("_APGetXTask", (5,), {}, None, ("_GetXTask", (5,), {}), "task-by-uid"),
    ("_APGetXTask", (), {}, None, ("_GetCurXTask", (), {}), "current-task"),
    ("_APGetXTask", (0,), {}, None, ("_GetCurXTask", (), {}), "current-task"),
    ("_APGetCurXTask", (), {}, None, ("_GetCurXTask", (), {}), "current-task"),
    ("_APGetCurRcTask", (), {}, None, ("_GetCurRcTask", (), {}), "rc-task"),
    ("_APStopFW", (), {}, False, ("_StopFW", (), {}), "stopped"),
    ("_APJoinFW", (), {}, False, ("_JoinFW", (), {}), "joined"),
    ("_APJoinTasks", (["a"],), {"timeout_": 2.5}, (0, None), ("_JoinTasks", (["a"],), {"timeout_": 2.5}),
     (3, ["t-left"])),
    ("_APJoinTasks", (), {}, (0, None), ("_JoinTasks", (None,), {"timeout_": None}), (3, ["t-left"])),
    ("_APJoinProcesses", (["p"], 1), {}, (0, None), ("_JoinProcesses", (["p"],), {"timeout_": 1}),
     (2, ["p-left"])),
    ("_APTerminateProcesses", (["p"],), {}, 0, ("_TerminateProcesses", (["p"],), {}), 5),
    ("_APTerminateProcesses", (), {}, 0, ("_TerminateProcesses", (None,), {}), 5),
]


@pytest.mark.parametrize("lock_kind", LOCKS)
def test_disconnected_answers_then_forwarding_to_the_published_connector(lock_kind):
    c = armed(lock_kind)
    for op, args, kwargs, off, _, _ in ROWS:
        assert getattr(AP, op)(*args, **kwargs) == off, op
    assert AP._APIsCoreApiConnected() is False and AP._CoreApiConnectorAP__IsFwApiDisconnected() is True
    assert AP._APIsLcErrorFree() is _LcFailure.IsLcErrorFree()
    assert AP._APGetLcFailure() is _LcFailure._GetLcFailure()
    assert c.calls == []  # nothing was asked of the connector

    c._FwCNPublishCoreApiConnector()
    assert AP._APIsCoreApiConnected() is True and AP._CoreApiConnectorAP__IsFwApiDisconnected() is False
    assert shown() == (c._CoreApiConnector__l, c)
    for op, args, kwargs, _, call, on in ROWS:
        del c.calls[:]
        got = getattr(AP, op)(*args, **kwargs)
        assert got == on and c.calls == [call], op
        if op in ("_APJoinTasks", "_APJoinProcesses"):
            assert type(got) is tuple and got is not c.answers[call[0]]
    del c.calls[:]
    assert (AP._APIsLcErrorFree(), AP._APGetLcFailure()) == ("error-free?", "failure")
    assert [n for n, _, _ in c.calls] == ["_IsLcErrorFree", "_GetLcFailure"]


def test_the_native_table_answers_as_the_static_methods():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    base = get(ap_mod._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap._CAPI")
    slots = (ctypes.c_void_p * 7).from_address(base)  # version, then six functions
    # 3 since the current task of a copy was added: a module that reads that
    # entry never takes a table of 2, which ends before it
    assert ctypes.c_int.from_address(base).value == 3
    connected = ctypes.PYFUNCTYPE(ctypes.c_int)(slots[1])
    error_free = ctypes.PYFUNCTYPE(ctypes.py_object)(slots[2])
    cur = ctypes.PYFUNCTYPE(ctypes.py_object)(slots[3])
    by_uid = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)(slots[4])
    copy, error_free_of = _copy_entries(slots)
    assert (connected(), error_free(), cur(), by_uid(9)) == (0, _LcFailure.IsLcErrorFree(), None, None)
    assert copy() == (0, None) and error_free_of(None) is _LcFailure.IsLcErrorFree()
    c = published("_NativeRLock")
    assert (connected(), error_free(), cur(), by_uid(9), by_uid(0)) == (
        1, "error-free?", "current-task", "task-by-uid", "current-task")
    assert [n for n, _, _ in c.calls] == ["_IsLcErrorFree", "_GetCurXTask", "_GetXTask", "_GetCurXTask"]
    # one copy for the connection test and the error-free query: the copy is
    # the published connector, asked nothing until the query goes to it
    del c.calls[:]
    r, got = copy()
    assert r == 1 and got is c and c.calls == []
    assert error_free_of(got) == "error-free?" and [n for n, _, _ in c.calls] == ["_IsLcErrorFree"]
    # a copy made before a withdrawal still reaches the connector it copied
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    assert copy() == (0, None) and error_free_of(None) is _LcFailure.IsLcErrorFree()
    del got
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None  # the table's copies kept nothing


def test_the_current_task_with_a_copy_of_the_connector():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    base = get(ap_mod._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap._CAPI")
    slots = (ctypes.c_void_p * 8).from_address(base)  # version, six functions, then the current task of a copy
    copy, _ = _copy_entries(slots)
    raw_cur_of = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(slots[7])
    cur_of = lambda cn: raw_cur_of(None if cn is None else id(cn))
    assert copy() == (0, None) and cur_of(None) is None
    c = published("_NativeRLock")
    r, got = copy()
    assert r == 1 and got is c and c.calls == []
    assert cur_of(got) == "current-task" and [n for n, _, _ in c.calls] == ["_GetCurXTask"]
    # a copy made before a withdrawal reaches the connector it copied, which
    # answers no task then (asked nothing of its subclass)
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    del c.calls[:]
    assert cur_of(got) is None and c.calls == []
    assert copy() == (0, None) and cur_of(None) is None
    del got
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None  # the table's copies kept nothing


def _copy_entries(slots):
    """The table's connector copy (as (result, connector)) and the error-free
    query with a copy."""
    raw = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_void_p))(slots[5])
    error_free_of = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_void_p)(slots[6])
    to_obj = ctypes.pythonapi.Py_DecRef
    to_obj.argtypes = [ctypes.c_void_p]

    def copy():
        p = ctypes.c_void_p()
        r = raw(ctypes.byref(p))
        if not p.value:
            return r, None
        o = ctypes.cast(p.value, ctypes.py_object).value  # a new reference of its own
        to_obj(p.value)  # the table's reference given back
        return r, o

    return copy, lambda cn: error_free_of(None if cn is None else id(cn))


# --------------------------------------------------- access point states

def test_access_point_state_table():
    c1, c2 = RecConn(), RecConn()
    l1, l2 = threading.RLock(), _NativeRLock()
    # disconnected, publication without a lock: nothing changes
    AP._APSetCoreApiConnector(c1, None)
    assert AP._APIsCoreApiConnected() is False and shown() == (None, None)
    # disconnected, withdrawal with a lock: adopted, taken, forgotten again
    AP._APSetCoreApiConnector(None, l1)
    assert AP._APIsCoreApiConnected() is False and shown() == (None, None)
    # publication with a lock: connected
    AP._APSetCoreApiConnector(c1, l1)
    assert shown() == (l1, c1)
    # another connector with another lock: the connector replaced, the first lock kept
    AP._APSetCoreApiConnector(c2, l2)
    assert shown() == (l1, c2) and AP._APIsCoreApiConnected() is True
    # withdrawal: disconnected; a later publication adopts the lock handed in with it
    AP._APSetCoreApiConnector(None, None)
    assert shown() == (None, None) and AP._APIsCoreApiConnected() is False
    AP._APSetCoreApiConnector(c1, l2)
    assert shown() == (l2, c1)


@pytest.mark.parametrize("cmd", list(_EDepInjCmd))
def test_dependency_injection_clears_for_every_command(cmd, set_calls):
    c = published()
    AP._DepInjection(cmd)
    assert AP._APIsCoreApiConnected() is False and shown() == (None, None)
    # the connector still counts itself published: its next publication changes nothing
    assert c._FwCNIsFwApiAvailable() is True
    c._FwCNPublishCoreApiConnector()
    assert AP._APIsCoreApiConnected() is False and len(set_calls) == 1
    # until it has withdrawn and published again
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    c._FwCNPublishCoreApiConnector()
    assert AP._APIsCoreApiConnected() is True and shown()[1] is c


@pytest.mark.parametrize("lock_kind", LOCKS)
def test_publication_on_a_thread_that_holds_the_lock(lock_kind):
    c = armed(lock_kind)
    lock = c._CoreApiConnector__l
    with lock:
        with lock:
            c._FwCNPublishCoreApiConnector()
        assert AP._APIsCoreApiConnected() is True
    assert free_elsewhere(lock)


@pytest.mark.parametrize("lock_kind", LOCKS)
def test_connector_errors_reach_the_caller_with_the_lock_free(lock_kind):
    c = published(lock_kind)
    lock = c._CoreApiConnector__l

    def boom(*a, **k):
        raise LookupError("from the lifecycle manager")
    c.answers["_StopFW"] = boom
    with pytest.raises(LookupError, match="from the lifecycle manager"):
        AP._APStopFW()
    assert free_elsewhere(lock)
    # a join answer that is no pair of two values raises, also at the access point itself
    c.answers["_JoinTasks"] = (1, 2, 3)
    with pytest.raises(ValueError, match="too many values"):
        AP._APJoinTasks()
    c.answers["_JoinProcesses"] = 7
    with pytest.raises(TypeError):
        AP._APJoinProcesses()

    class ThreeValues(RecConn):
        def FwCNJoinTasks(self, tasks_=None, timeout_=None):
            return (1, 2, 3)
    t = ThreeValues()
    t._FwCNSetFwApiLock(lock)
    t._FwCNPublishCoreApiConnector()
    with pytest.raises(ValueError, match="too many values"):
        AP._APJoinTasks()
    assert free_elsewhere(lock)


# ------------------------------------------------------------ connector

FRONT = [  # (operation, args, unavailable answer, subclass call, available answer)
    ("_FwCNIsXTaskRunning", (3,), False, ("_IsXTaskRunning", (3,), {}), "running?"),
    ("FwCNGetXTask", (), None, ("_GetCurXTask", (), {}), "current-task"),
    ("FwCNGetXTask", (0,), None, ("_GetCurXTask", (), {}), "current-task"),
    ("FwCNGetXTask", (4,), None, ("_GetXTask", (4,), {}), "task-by-uid"),
    ("FwCNGetCurXTask", (), None, ("_GetCurXTask", (), {}), "current-task"),
    ("FwCNGetCurRcTask", (), None, ("_GetCurRcTask", (), {}), "rc-task"),
    ("FwCNStopZeqFW", (), False, ("_StopFW", (), {}), "stopped"),
    ("FwCNJoinZeqFW", (), False, ("_JoinFW", (), {}), "joined"),
    ("FwCNJoinTasks", (["x"], 3), (0, None), ("_JoinTasks", (["x"],), {"timeout_": 3}), (3, ["t-left"])),
    ("FwCNJoinProcesses", (), (0, None), ("_JoinProcesses", (None,), {"timeout_": None}), (2, ["p-left"])),
    ("FwCNTerminateProcesses", (["p"],), 0, ("_TerminateProcesses", (["p"],), {}), 5),
]


@pytest.mark.parametrize("state", ["new", "armed", "withdrawn", "cleaned up"])
def test_unavailable_connector_answers_without_calling_the_subclass(state):
    c = RecConn()
    if state != "new":
        c._FwCNSetFwApiLock(threading.RLock())
    if state in ("withdrawn", "cleaned up"):
        c._FwCNPublishCoreApiConnector()
        c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    if state == "cleaned up":
        c.CleanUpByOwnerRequest(PASS)
    assert c._FwCNIsFwApiAvailable() is False
    for op, args, off, _, _ in FRONT:
        assert getattr(c, op)(*args) == off, op
    assert c._FwCNIsLcErrorFree() is _LcFailure.IsLcErrorFree()
    assert c._FwCNGetLcFailure() is _LcFailure._GetLcFailure()
    assert c.calls == []


def test_available_connector_calls_the_subclass():
    c = published()
    for op, args, _, call, on in FRONT:
        del c.calls[:]
        assert getattr(c, op)(*args) == on and c.calls == [call], op
    c.answers["_GetCurXTask"] = ("only",)
    with pytest.raises(ValueError, match="not enough values"):
        c.FwCNGetCurXTask()
    c.answers["_GetCurXTask"] = ("a", "b", "c")
    with pytest.raises(ValueError, match="too many values"):
        c.FwCNGetXTask(0)


def test_publication_states_and_access_point_calls(set_calls):
    c = RecConn()
    c._FwCNPublishCoreApiConnector()                    # no lock yet: nothing
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    assert set_calls == [] and c._FwCNIsFwApiAvailable() is False
    lock = _NativeRLock()
    c._FwCNSetFwApiLock(lock)
    c._FwCNPublishCoreApiConnector(bDisconnect_=True, disconnectSleepTimespanMS_=10_000)  # armed: no call, no pause
    c._FwCNPublishCoreApiConnector()
    c._FwCNPublishCoreApiConnector()                    # published already: no second call
    assert set_calls == [(c, lock)] and c._FwCNIsFwApiAvailable() is True
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    c._FwCNPublishCoreApiConnector()                    # published again, with the same lock
    assert set_calls == [(c, lock), (None, lock), (c, lock)]
    c.__init__(PASS)                                    # a repeated construction keeps the state
    assert c._FwCNIsFwApiAvailable() is True and shown() == (lock, c)


@pytest.mark.parametrize("lock_kind", LOCKS)
def test_withdrawal_pause_holds_the_lock(lock_kind, monkeypatch):
    c = published(lock_kind)
    sleeping, wake, slept = threading.Event(), threading.Event(), []

    def sleep(timeMS_, bSMS_=False):
        slept.append(timeMS_)
        sleeping.set()
        assert wake.wait(30)
    monkeypatch.setattr(_TaskTools, "SleepMS", staticmethod(sleep))
    w = threading.Thread(target=c._FwCNPublishCoreApiConnector, kwargs={"bDisconnect_": True,
                                                                         "disconnectSleepTimespanMS_": 250})
    w.start()
    assert sleeping.wait(30)
    answers, asked = [], threading.Event()

    def ask():
        answers.append(c._FwCNIsFwApiAvailable())
        asked.set()
    q = threading.Thread(target=ask)
    q.start()
    assert not asked.wait(0.3)  # waits for the pause
    assert AP._APIsCoreApiConnected() is False  # the access point forgot the lock already
    wake.set()
    w.join(30)
    q.join(30)
    assert not w.is_alive() and not q.is_alive()
    assert slept == [250] and answers == [False]
    # no pause asked: none taken
    c._FwCNPublishCoreApiConnector()
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)
    assert slept == [250]


def test_owner_clean_up(set_calls, monkeypatch):
    monkeypatch.setattr(_TaskTools, "SleepMS", staticmethod(lambda *a, **k: pytest.fail("no pause on clean-up")))
    c = published()
    lock = c._CoreApiConnector__l
    c.CleanUpByOwnerRequest(PASS + 1)                   # a wrong pass: nothing
    assert c._FwCNIsFwApiAvailable() is True
    c.CleanUpByOwnerRequest(PASS)
    assert set_calls == [(c, lock), (None, lock)]
    assert (c._CoreApiConnector__l, c._CoreApiConnector__bA, c._FwCNIsFwApiAvailable()) == (None, False, False)
    assert AP._APIsCoreApiConnected() is False
    bare = RecConn()                                    # no lock: no access-point call
    bare.CleanUpByOwnerRequest(PASS)
    assert len(set_calls) == 2 and bare._FwCNIsFwApiAvailable() is False
    assert free_elsewhere(lock)


def test_clean_up_racing_availability_tests():
    errors, answers = [], set()
    for _ in range(30):
        c = published("_NativeRLock")
        go, stop = threading.Barrier(5), threading.Event()

        def ask():
            go.wait(10)
            try:
                while not stop.is_set():
                    answers.add((c._FwCNIsFwApiAvailable(), c.FwCNStopZeqFW()))
            except Exception as e:  # collected: the test fails below
                errors.append(repr(e))
        ts = [threading.Thread(target=ask) for _ in range(4)]
        for t in ts:
            t.start()
        go.wait(10)
        c.CleanUpByOwnerRequest(PASS)
        stop.set()
        for t in ts:
            t.join(30)
        assert not any(t.is_alive() for t in ts)
    assert errors == []
    assert answers <= {(True, "stopped"), (False, False), (True, False), (False, "stopped")}
    assert AP._APIsCoreApiConnected() is False


@pytest.mark.parametrize("lock_kind", LOCKS)
def test_readers_while_publishing_and_withdrawing(lock_kind):
    c = armed(lock_kind)
    ref = weakref.ref(c)
    deadline = time.monotonic() + 60
    stop, errors, seen = threading.Event(), [], set()
    met = {True: threading.Event(), False: threading.Event()}

    def read():
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                on = AP._APIsCoreApiConnected()
                seen.add((on, AP._APGetCurXTask(), repr(AP._APJoinTasks()), AP._APIsLcErrorFree()))
                met[on].set()
        except Exception as e:  # collected: the test fails below
            errors.append(repr(e))
    readers = [threading.Thread(target=read) for _ in range(8)]
    for t in readers:
        t.start()
    rounds = 0
    while rounds < 300 or not (met[True].is_set() and met[False].is_set()) and time.monotonic() < deadline:
        c._FwCNPublishCoreApiConnector()
        c._FwCNPublishCoreApiConnector(bDisconnect_=True)
        rounds += 1
    stop.set()
    for t in readers:
        t.join(60)
    assert not any(t.is_alive() for t in readers)
    assert errors == []
    assert met[True].is_set() and met[False].is_set()
    # every answer is a connected or a disconnected one (a reader that meets a
    # connector withdrawn between its copy and its call gets the connector's
    # own unavailable answers, which are the disconnected ones)
    assert {s[1] for s in seen} <= {None, "current-task"}
    assert {s[2] for s in seen} <= {repr((0, None)), repr((3, ["t-left"]))}
    assert {s[3] for s in seen} <= {_LcFailure.IsLcErrorFree(), "error-free?"}
    assert AP._APIsCoreApiConnected() is False and shown() == (None, None)
    del c
    gc.collect()
    assert ref() is None  # nothing kept the connector


# ------------------------------------------- reads while the lock is held

def _held_elsewhere(lock, hold_s):
    """Takes lock on another thread and holds it hold_s; returns the thread
    once the lock is held."""
    taken = threading.Event()

    def hold():
        assert lock.acquire(timeout=10)
        taken.set()
        time.sleep(hold_s)
        lock.release()
    t = threading.Thread(target=hold)
    t.start()
    assert taken.wait(10)
    return t


# The per-message questions a reader asks while another thread holds the
# connector's lock: each waits for the holder, whatever the lock, and each
# reader has asked (and so keeps its copies of what it read) before.
HELD_READS = {
    "available": lambda c: c._FwCNIsFwApiAvailable(),
    "error_free": lambda c: AP._APIsLcErrorFree(),
    "current_task": lambda c: AP._APGetCurXTask(),
    "connected": lambda c: AP._APIsCoreApiConnected(),
    "send_gate_copy": lambda c: _copy_entries(_table_slots())[0](),
}


def _table_slots():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    base = get(ap_mod._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap._CAPI")
    return (ctypes.c_void_p * 7).from_address(base)


@pytest.mark.parametrize("lock_kind", LOCKS)
@pytest.mark.parametrize("read", list(HELD_READS))
def test_a_read_waits_for_the_holder_of_the_lock(lock_kind, read):
    c = published(lock_kind)
    lock = c._CoreApiConnector__l
    first = HELD_READS[read](c)
    took = {}

    def ask():
        t0 = time.monotonic()
        took["answer"] = HELD_READS[read](c)
        took["s"] = time.monotonic() - t0
    for _ in range(50):
        HELD_READS[read](c)  # the copies of this thread
    holder = _held_elsewhere(lock, 0.4)
    t = threading.Thread(target=ask)
    t.start()
    t.join(10)
    holder.join(10)
    assert not t.is_alive() and not holder.is_alive()
    assert took["answer"] == first and took["s"] >= 0.25, took
    c._FwCNPublishCoreApiConnector(bDisconnect_=True)


# A lock put into the connector's slot while a thread keeps its copy of the
# one before (assigned straight to the slot, so no change is announced): the
# thread's next availability test takes the new one.
@pytest.mark.parametrize("lock_kind", LOCKS)
def test_the_availability_test_takes_a_lock_replaced_in_the_slot(lock_kind):
    c = published(lock_kind)
    warmed, go, took = threading.Event(), threading.Event(), {}

    def ask():
        for _ in range(50):
            c._FwCNIsFwApiAvailable()
        warmed.set()
        assert go.wait(10)
        t0 = time.monotonic()
        took["answer"] = c._FwCNIsFwApiAvailable()
        took["s"] = time.monotonic() - t0
    t = threading.Thread(target=ask)
    t.start()
    assert warmed.wait(10)
    new = LOCKS[lock_kind]()
    c._CoreApiConnector__l = new
    holder = _held_elsewhere(new, 0.4)
    go.set()
    t.join(10)
    holder.join(10)
    assert not t.is_alive() and not holder.is_alive()
    assert took["answer"] is True and took["s"] >= 0.25, took
