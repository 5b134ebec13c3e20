"""The lifecycle-proxy client: holding the proxy, the mirrored operations
with and without a proxy, the operation-mode watch and the default hooks."""
import threading
import time

import pytest

import _rfw.fwssys.fwcore.lc.lifedefines as ld
import _rfw.fwssys.fwcore.lc.lifeproxyclient as lpc
import _rfw.fwssys.fwcore.types.commontypes2 as ct2
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X

C = lpc._LifeProxyClient
OM = ld._ELcOperationModeID
PASS = 99


class Proxy(ld._ILifeProxy):
    """Records every call and answers what the test sets."""
    __slots__ = ("calls", "answers")

    def __init__(self, **answers):
        super().__init__(PASS)
        self.calls, self.answers = [], answers

    def __getattribute__(self, name):
        if name.startswith("_Pxy"):
            def op(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return self.answers.get(name, "answer")
            return op
        return object.__getattribute__(self, name)


# client operation, arguments, keyword arguments, neutral answer, proxy call expected
FORWARDS = [
    ("_PcIsLifeProxyModeNormal", (), {}, False, ((), {})),
    ("_PcIsLifeProxyModeShutdown", (), {}, False, ((), {})),
    ("_PcIsLcMonShutdownEnabled", (), {}, False, ((), {})),
    ("_PcGetLifeProxyOperationMode", (), {}, OM.eIdle, ((), {})),
    ("_PcIsLcOperable", (), {}, False, ((), {})),
    ("_PcIsLcCoreOperable", (), {}, False, ((), {})),
    ("_PcIsMainXTaskStarted", (), {}, False, ((), {})),
    ("_PcIsMainXTaskStopped", (), {}, False, ((), {})),
    ("_PcIsMainXTaskFailed", (), {}, False, ((), {})),
    ("_PcIsTaskAdminAvailable", (), {}, False, ((), {})),
    ("_PcHasLcAnyFailureState", (), {}, False, ((), {})),
    ("_PcHasLcCompAnyFailureState", (5,), {"atask_": "t"}, False, ((5,), {"atask_": "t"})),
    ("_PcHasLcCompAnyFailureState", (5,), {}, False, ((5,), {})),
    ("_PcGetCurProxyInfo", (), {}, None, ((), {})),
    ("_PcGetTaskAdmin", (), {}, None, ((), {})),
    ("_PcGetTTaskAdmin", (), {}, None, ((), {})),
    ("_PcGetLifeFrcView", (), {}, None, ((), {})),
    ("_PcGetLcCompFrcView", (5,), {"atask_": "t"}, None, ((5,), {"atask_": "t"})),
    ("_PcSetLcOperationalState", (5, True, "t"), {}, None, ((5, True, "t"), {})),
    ("_PcNotifyLcFailure", (5, "entry"), {"atask_": "t"}, None, ((5, "entry"), {"atask_": "t"})),
]


@pytest.mark.parametrize("op, args, kwargs, neutral, expected", FORWARDS)
def test_forwards_with_and_without_proxy(op, args, kwargs, neutral, expected):
    c = C()
    assert getattr(c, op)(*args, **kwargs) is neutral
    p = Proxy()
    c._PcSetLifeProxy(p)
    got = getattr(c, op)(*args, **kwargs)
    pxyName = "_Pxy" + op[3:]
    assert p.calls == [(pxyName, expected[0], expected[1])]
    # truth-valued questions are normalised to bool, the others passed on
    assert got is (True if neutral is False else "answer")


def test_forward_argument_errors():
    c = C()
    with pytest.raises(TypeError):
        c._PcSetLcOperationalState(5, True)
    with pytest.raises(TypeError):
        c._PcNotifyLcFailure(5)
    with pytest.raises(TypeError):
        c._PcIsLcOperable(1)


def test_holding_the_proxy():
    c, other = C(), C()
    p1, p2 = Proxy(), Proxy()
    assert c._PcGetLifeProxy() is None and c._PcIsLifeProxySet() is False
    c._PcSetLifeProxy(p1)
    assert c._PcGetLifeProxy() is p1 and c._PcIsLifeProxySet() is True
    c._PcSetLifeProxy(None)  # without force: nothing changes
    c._PcSetLifeProxy("not a proxy")
    c._PcSetLifeProxy(other)  # a client without a proxy hands over nothing
    assert c._PcGetLifeProxy() is p1
    other._PcSetLifeProxy(p2)
    C._PcSetLifeProxy(c, other)  # called on the class with the client, as owners do
    assert c._PcGetLifeProxy() is p2
    c._PcSetLifeProxy(None, bForceUnset_=True)
    assert c._PcIsLifeProxySet() is False
    c._PcSetLifeProxy(p1)
    c._CleanUp()
    c._CleanUp()
    assert c._PcGetLifeProxy() is None


@pytest.mark.parametrize("monitoring, mode, expected, hooked", [
    (False, OM.eLcShutdown, X.eContinueOrOK, []),
    (True, OM.eLcNormal, X.eContinueOrOK, [OM.eLcNormal]),
    (True, OM.eLcShutdown, X.eAbortOrFailed, [OM.eLcShutdown]),
])
def test_mode_watch(monitoring, mode, expected, hooked):
    seen = []

    class Client(C):
        __slots__ = ()

        def _PcIsMonitoringLcModeChange(self):
            return monitoring

        def _HMPKME(self, nm_):
            seen.append(nm_)
            return X.eContinueOrOK if nm_ == OM.eLcNormal else X.eAbortOrFailed

    c = Client()
    assert c._HMPKMU() is X.eContinueOrOK and seen == []  # no proxy
    c._PcSetLifeProxy(Proxy(_PxyGetLifeProxyOperationMode=mode))
    assert c._HMPKMU() is expected and seen == hooked
    assert c._LifeProxyClient__om is mode


def _recording_monitor(self):
    self.seen.append("monitor")
    return True


def _recording_mode_cmd(self, nm_):
    self.seen.append(nm_)
    return X.eAbortOrFailed


# members the client class starts with, the member then replaced on it, the
# replacement, what the watch answers then, what the client records
REPLACED_WATCH = [
    ({}, "_PcIsMonitoringLcModeChange", _recording_monitor, X.eContinueOrOK, ["monitor"]),
    ({"_HMPKME": _recording_mode_cmd}, "_PcIsMonitoringLcModeChange", C._PcIsLifeProxySet,
     X.eAbortOrFailed, [OM.eLcShutdown]),
    ({"_PcIsMonitoringLcModeChange": C._PcIsLifeProxySet}, "_HMPKME", _recording_mode_cmd,
     X.eAbortOrFailed, [OM.eLcShutdown]),
]


@pytest.mark.parametrize("members, member, replacement, expected, recorded", REPLACED_WATCH)
def test_mode_watch_calls_a_replaced_member(members, member, replacement, expected, recorded):
    # The watch calls C methods of the client's class straight while the
    # class keeps them; a member replaced on the class afterwards is called.
    Client = type("Client", (C,), {"__slots__": ("seen",), **members})
    c = Client()
    c.seen = []
    c._PcSetLifeProxy(Proxy(_PxyGetLifeProxyOperationMode=OM.eLcShutdown))
    for _ in range(3):  # the class's C methods are remembered by now
        assert c._HMPKMU() is X.eContinueOrOK
    assert c.seen == []
    setattr(Client, member, replacement)
    assert c._HMPKMU() is expected and c.seen == recorded


def test_default_hooks_and_base():
    c = C()
    assert C.__bases__ == (ct2._AbsSlotsObject,) and C.__slots__ == ("__lp", "__om")
    assert c._PcClientName() == "_LifeProxyClient" and c._PcIsMonitoringLcModeChange() is False
    assert c._HMPKME(OM.eLcShutdown) is X.eContinueOrOK and c._ToString() == "_LifeProxyClient"
    assert str(c) == "_LifeProxyClient"
    for name in ("_DepInjection", "CleanUp", "ToString"):
        assert name not in C.__dict__
    # a repeated initialisation keeps the proxy
    p = Proxy()
    c._PcSetLifeProxy(p)
    C.__init__(c)
    assert c._PcGetLifeProxy() is p


def test_set_while_querying():
    c = C()
    proxies = [Proxy(_PxyIsLcOperable=True) for _ in range(4)]
    stop = threading.Event()
    errors = []

    def query():
        try:
            while not stop.is_set():
                assert c._PcIsLcOperable() in (True, False)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=query) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(2000):
        c._PcSetLifeProxy(proxies[i % 4] if i % 5 else None, bForceUnset_=True)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)


class WeakProxy(Proxy):
    """A proxy double that can be watched for its end."""
    __slots__ = ("__weakref__",)


@pytest.mark.parametrize("subclassed", [False, True])
def test_clean_up_and_replacement_while_eight_threads_query(subclassed):
    """The queries use the held proxy without a reference of their own: a
    proxy that only the client held, replaced or dropped by the clean-up
    while eight threads ask through the client, stays alive for them; after
    the clean-up every answer is neutral; the client gives every proxy it
    held back when it goes."""
    import gc
    import weakref

    class Sub(C):
        __slots__ = ()

    c = Sub() if subclassed else C()
    gone = []
    stop, started = threading.Event(), threading.Barrier(9, timeout=60)
    errors, answers, asked = [], [], [0] * 8

    def query(k):
        try:
            started.wait()
            while not stop.is_set():
                answers.append((c._PcIsLcOperable(), c._PcGetLifeProxyOperationMode(), c._HMPKMU()))
                del answers[:-8]
                asked[k] += 1
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=query, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    started.wait()
    # At least 300 replacements; more (bounded) until every thread has asked
    # a few times while they go on (a loaded machine may hold the threads
    # back past the first 300).
    deadline, i = time.monotonic() + 60, 0
    while i < 300 or (min(asked) < 10 and time.monotonic() < deadline):
        p = WeakProxy(_PxyIsLcOperable=True, _PxyGetLifeProxyOperationMode=OM.eLcNormal)
        gone.append(weakref.ref(p))
        c._PcSetLifeProxy(p)
        del p  # the client holds the only reference
        if i % 3 == 0:
            c._CleanUp()
        if i >= 300:
            time.sleep(0.0005)
        i += 1
    c._CleanUp()
    assert c._PcIsLcOperable() is False and c._PcGetLifeProxyOperationMode() is OM.eIdle
    assert c._HMPKMU() is X.eContinueOrOK and c._PcGetLifeProxy() is None
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads) and min(asked) >= 10
    assert answers and all(a[0] in (True, False) and a[1] in (OM.eIdle, OM.eLcNormal) for a in answers)
    assert all(r() is not None for r in gone)  # kept while the client lives
    # a proxy that refers back to its client goes with it too (the collector
    # sees what the client holds)
    gone[-1]().answers["client"] = c
    del c
    gc.collect()
    assert all(r() is None for r in gone)


# ---------------------------------------------------------- task hooks

import _rfw.fwssys.fwerrh.logs.faultlog as _fl
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as _EI, _ELogType as _LT
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as _EC


class TaskError:
    def __init__(self, entry=None, fatal=True):
        self.isFatalError = fatal
        self._currentErrorEntry = entry


class Task(C):
    """A task as the hooks see it: its state writer, error object and component id."""
    __slots__ = ("states", "taskError", "procXcp")

    def __init__(self, entry=None, fatal=True):
        super().__init__()
        self.states, self.taskError, self.procXcp = [], TaskError(entry, fatal), []

    def _SetGetTaskStatus(self, newSt_):
        self.states.append(newSt_)
        return ("in effect", newSt_)

    def _GetLcCompID(self):
        return 7

    def _HMPKUSTZ(self, *a, **k):  # a task kind's own operation of that name is bypassed
        raise AssertionError("not the client's")


def _impacted_fatal():
    e = _fl._FatalLog(_LT.FTL, _EC.FE_00101, taskName_="t", taskID_=3, shortMsg_="fatal")
    e._SetErrorImpact(_EI.eByFatalError, _Mutex())
    return e


def test_task_state_hook_applies_through_the_state_writer():
    t = Task()
    assert C._HMPKUSTZ(t, "eRunning") == ("in effect", "eRunning")
    assert C._HMPKUSTZ(t, "eDone", bSetOnly_=True) == ("in effect", "eDone")
    assert t.states == ["eRunning", "eDone"]


@pytest.mark.parametrize("entry,fatal,hasFailure,notified,answer", [
    ("impacted", True, False, True, False),   # notified once; the proxy's answer stays as it is
    ("impacted", True, True, False, True),    # a failure already recorded: no second notification
    ("plain", True, False, False, False),     # no impact: nothing to notify
    ("impacted", False, False, False, False),  # not a fatal current error
    (None, True, False, False, False),
])
def test_lifecycle_failure_hook(entry, fatal, hasFailure, notified, answer):
    e = {"impacted": _impacted_fatal, "plain": lambda: _fl._FatalLog(_LT.FTL, _EC.FE_00101, taskName_="t",
                                                                       taskID_=3, shortMsg_="x"), None: lambda: None}[entry]()
    t = Task(e, fatal)
    assert C._HMPKUSLF(t) is False  # no proxy: nothing reported
    p = Proxy(_PxyHasLcCompAnyFailureState=hasFailure)
    t._PcSetLifeProxy(p)
    assert C._HMPKUSLF(t) is answer
    calls = [c for c in p.calls if c[0] == "_PxyNotifyLcFailure"]
    assert calls == ([("_PxyNotifyLcFailure", (7, e), {"atask_": t})] if notified else [])
    assert ("_PxyHasLcCompAnyFailureState", (7,), {"atask_": t}) in p.calls


def test_exception_hook():
    t = Task()
    xcp = ValueError("x")
    assert C._HMPKBA(t, xcp) is X.eAbortOrFailed
    assert C._HMPKBA(t, xcp, bCaughtByApiXtor_=False) is X.eAbortOrFailed

    class Handling(Task):
        __slots__ = ()

        def _ProcUnhandledXcp(self, xcp_):
            self.procXcp.append(xcp_)
            return True

    h = Handling()
    assert C._HMPKBA(h, xcp) is X.eAbortOrFailed and h.procXcp == [xcp]


def test_self_check_share_of_the_client():
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR
    c = C()
    assert C._PcSelfCheck(c) is SCR.eScrNA
    c._PcSetLifeProxy(Proxy())
    assert C._PcSelfCheck(c) is SCR.eScrOK
    c._PcSetLifeProxy(None, bForceUnset_=True)
    assert c._PcSelfCheck() is SCR.eScrNA
