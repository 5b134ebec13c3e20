"""Interfaces of the subsystems: bare answers, call shapes, accessors,
constructor chaining, owner protection, the null run state and the class
shapes of their implementers; the child-process state and the driver token
of the lifecycle execution state."""
import importlib
import threading

import pytest

from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject, _ProtAbsSlotsObject

IFS = "_rfw.fwssys.assys.ifs."
PASS = 4711          # an owner pass
SELF = object()      # expected answer: the object itself


def P(name, answer=None, setter=False):
    """An accessor: its bare answer and whether it accepts an assignment."""
    return ("P", name, answer, setter)


def O(name, *params, answer=None, required=(), anyargs=False):
    """An operation: its parameter names, the required ones, its bare answer."""
    return ("O", name, params, answer, tuple(required), anyargs)


# One row per interface: module, class, constructor arguments, members in
# the order of their declaration.
CLASSES = [
    ("ifxproc", "_IXProcDelegate", (), [
        P("_isAttachedToFW"), P("_isStarted"), P("_isTerminated"), P("_xprocessPID"), P("_xprocessName"),
        P("_xprocessAliasName"),
        O("_OnPTerminated", "tst_", "xc_", "sd_", required=("tst_", "xc_", "sd_")),
        O("_DetachFromFW"),
    ]),
    ("ifxproc", "_IXProcConn", (), [
        P("_xprocessAgent"), O("_ConfirmPUID"), O("_CleanUp"),
    ]),
    ("ifxproc", "_ISvcProcMgr", (), [
        O("_AddProcess", "xprocConn_", "puid_", required=("xprocConn_", "puid_")),
        O("_GetXProcesses", "lstPIDs_"),
    ]),
    ("ifdispdelegate", "_IDispAgent", (), [
        P("_isOperating"), P("_isFwAgent"), P("_isXTaskAgent"), P("_agentTaskID"), P("_agentName"),
        O("_PushMessage", "msg_", "msgDump_", "pldDump_", "bCustomPL_", "customDesCB_", "callback_",
          required=("msg_", "msgDump_")),
    ]),
    ("ifliferunstate", "_HCSLZ", (), [
        O("_HMLZAA", answer=False), O("_HMLZAB", answer=False), O("_HMLZAC", answer=False),
        O("_HMLZAG", answer=False), O("_HMLZAH", answer=False), O("_HMLZAJ", answer=False),
        O("_HMLZAK", answer=None),
    ]),
]


def cls_of(row):
    return getattr(importlib.import_module(IFS + row[0]), row[1])


def ids(rows):
    return [r[1] for r in rows]


@pytest.fixture(params=CLASSES, ids=ids(CLASSES))
def row(request):
    return request.param


def test_stateless_class_shape(row):
    cls = cls_of(row)
    assert cls.__slots__ == ()
    assert type(cls) is type
    assert "__dict__" not in vars(cls)
    obj = cls(*row[2])
    assert not hasattr(obj, "__dict__")
    names = [m[1] for m in row[3]]
    assert [n for n in vars(cls) if n in names] == names, "members out of declaration order"


def test_bare_answers_and_call_shapes(row):
    cls = cls_of(row)
    obj = cls(*row[2])
    for member in row[3]:
        if member[0] == "P":
            _, name, answer, setter = member
            assert isinstance(vars(cls)[name], property), name
            got = getattr(obj, name)
            assert (got is obj) if answer is SELF else (got is answer), name
            if setter:
                setattr(obj, name, 123)
                assert getattr(obj, name) is None
            else:
                with pytest.raises(AttributeError):
                    setattr(obj, name, 123)
            continue
        _, name, params, answer, required, anyargs = member
        fn = getattr(obj, name)
        assert not isinstance(vars(cls)[name], (property, staticmethod, classmethod)), name
        if anyargs:
            assert fn(1, 2, a=3) is answer
            continue
        assert fn(**{p: i for i, p in enumerate(params)}) is answer, name
        if not required:
            assert fn() is answer
        with pytest.raises(TypeError):
            fn(noSuchParam_=1)
        with pytest.raises(TypeError):
            fn(*range(len(params) + 1))
        if required:
            with pytest.raises(TypeError):
                fn(**{p: 0 for p in params if p != required[0]})


# ------------------------------------------------- constructor chaining

class Recorder(_AbsSlotsObject):
    """A slotted base that records the calls of its constructor."""
    __slots__ = ()
    calls = []

    def __init__(self, *args, **kwargs):
        Recorder.calls.append((type(self).__name__, args, kwargs))
        _AbsSlotsObject.__init__(self)


@pytest.mark.parametrize("module, name, calls_next", [
    ("ifxproc", "_IXProcConn", True),
    ("ifdispdelegate", "_IDispAgent", True),
    ("ifxproc", "_IXProcDelegate", False),
    ("ifxproc", "_ISvcProcMgr", False),
    ("ifliferunstate", "_HCSLZ", False),
])
def test_constructor_chaining_to_the_next_class(module, name, calls_next):
    iface = getattr(importlib.import_module(IFS + module), name)
    Impl = type("Impl", (iface, Recorder), {"__slots__": ()})
    Recorder.calls.clear()
    obj = Impl()
    assert Recorder.calls == ([("Impl", (), {})] if calls_next else [])
    iface.__init__(obj)
    assert len(Recorder.calls) == (2 if calls_next else 0)


# ---------------------------------------------------- the null run state

def test_null_run_state_queries_are_plain_methods():
    from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
    rs = _HCSLZ()
    for q in ("_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAG", "_HMLZAH", "_HMLZAJ", "_HMLZAK"):
        with pytest.raises(TypeError):
            getattr(rs, q)(1)
        with pytest.raises(TypeError):
            getattr(_HCSLZ, q)()
        with pytest.raises(TypeError):
            getattr(_HCSLZ, q)(object())   # only run states are asked
    with pytest.raises(TypeError):
        _HCSLZ(1)


def test_null_run_state_keeps_code_only_reports_printing(capsys):
    import _rfw.fwssys.fwcore.logging.vlogport as vp
    from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
    before = vp._HMDivCE()
    exit_on = vp._IsVSystemExitEnabled()
    vp._SetVSystemExitStatus(False)
    vp._VLoggingImpl._HMDivCG(_HCSLZ())
    try:
        vp._LogOEC(False, 7)
        assert "error code: 7." in capsys.readouterr().out
    finally:
        vp._VLoggingImpl._HMDivCG(before)
        vp._SetVSystemExitStatus(exit_on)
    assert vp._HMDivCE() is before


def test_holder_shape_overrides_queries_and_keeps_own_slots():
    from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ

    class Holder(_HCSLZ):
        __slots__ = ("_mask", "_lock")

        def __init__(self):
            self._mask = 0
            self._lock = threading.RLock()
            _HCSLZ.__init__(self)

        def _HMLZAJ(self):
            with self._lock:
                return bool(self._mask & 2)

        def _HMLZAG(self):
            with self._lock:
                return bool(self._mask & 1) or self._HMLZAJ()

    h = Holder()
    assert (h._HMLZAG(), h._HMLZAC(), h._HMLZAK()) == (False, False, None)
    h._mask = 2
    assert h._HMLZAJ() is True and h._HMLZAG() is True
    assert h._HMLZAC() is False       # the null answer is direct, not through _HMLZAG


def test_null_run_state_from_many_threads():
    from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
    rs = _HCSLZ()
    bad = []

    def ask():
        for _ in range(20000):
            if rs._HMLZAC() is not False or rs._HMLZAK() is not None:
                bad.append(1)

    ts = [threading.Thread(target=ask) for _ in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts) and bad == []


# ------------------------------------------------- implementer shapes

def test_process_implementer_shapes():
    from _rfw.fwssys.assys.ifs.ifxproc import _ISvcProcMgr, _IXProcConn, _IXProcDelegate

    class Agent(_AbsSlotsObject, _IXProcDelegate):
        __slots__ = ("_conn",)

        def __init__(self):
            _AbsSlotsObject.__init__(self)
            _IXProcDelegate.__init__(self)
            self._conn = None

        @property
        def _isAttachedToFW(self):
            return self._conn is not None

    class ProxyClient(_AbsSlotsObject):
        __slots__ = ("_pxy",)

        def __init__(self):
            _AbsSlotsObject.__init__(self)
            self._pxy = None

    class Link(ProxyClient, _IXProcConn):
        __slots__ = ("_agent", "_uid")

        def __init__(self, agent):
            ProxyClient.__init__(self)
            _IXProcConn.__init__(self)
            self._agent, self._uid = agent, -7

        @property
        def _xprocessAgent(self):
            return self._agent

        def _ConfirmPUID(self):
            self._uid = -self._uid

    class Mgr(_AbsSlotsObject, _ISvcProcMgr):
        __slots__ = ("_table",)

        def __init__(self):
            _AbsSlotsObject.__init__(self)
            _ISvcProcMgr.__init__(self)
            self._table = {}

        def _AddProcess(self, xprocConn_, puid_):
            if not isinstance(xprocConn_, _IXProcConn) or xprocConn_._xprocessAgent is None or puid_ >= 0:
                return False
            xprocConn_._ConfirmPUID()
            self._table[-puid_] = xprocConn_._xprocessAgent
            return True

    a = Agent()
    link = Link(a)
    assert isinstance(a, _IXProcDelegate) and isinstance(link, _IXProcConn)
    assert a._isAttachedToFW is False and a._isStarted is None
    mgr = Mgr()
    assert mgr._AddProcess(xprocConn_=link, puid_=-7) is True
    assert link._uid == 7 and mgr._table == {7: a}
    assert mgr._GetXProcesses() is None
    assert mgr._AddProcess(object(), -1) is False


# ------------------------------------------------------- process state

from _rfw.fwssys.fwmp.xprocstatus import _EPState  # noqa: E402

PREDICATES = ("isPStarted", "isPRunning", "isPDone", "isPFailed", "isPTerminated", "isPTerminatedByCmd")


@pytest.mark.parametrize("name, value, true_for", [
    ("ePInitialized", 30, set()),
    ("ePRunning", 31, {"isPStarted", "isPRunning"}),
    ("ePDone", 32, {"isPStarted", "isPDone", "isPTerminated"}),
    ("ePFailed", 33, {"isPStarted", "isPFailed", "isPTerminated"}),
    ("ePTermByCmd", 34, {"isPStarted", "isPTerminated", "isPTerminatedByCmd"}),
])
def test_process_states(name, value, true_for):
    m = _EPState[name]
    assert m == value and m.value == value and _EPState(value) is m
    assert {p for p in PREDICATES if getattr(m, p) is True} == true_for
    assert all(getattr(m, p) is False for p in PREDICATES if p not in true_for)


def test_process_state_enumeration():
    assert issubclass(_EPState, _FwIntEnum)
    assert [m.name for m in _EPState] == ["ePInitialized", "ePRunning", "ePDone", "ePFailed", "ePTermByCmd"]
    assert _EPState.ePDone.compactName is not None
    with pytest.raises(ValueError):
        _EPState(35)


# ------------------------------------------- lifecycle driver token

def test_driver_token_is_owner_protected():
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateDriver
    assert issubclass(_LifeXStateDriver, _ProtAbsSlotsObject)
    assert _LifeXStateDriver.__slots__ == ()
    cleaned = []

    class Driver(_LifeXStateDriver):
        __slots__ = ()

        def _CleanUpByOwnerRequest(self):
            cleaned.append(self)

    d = Driver(PASS)
    assert d._myPPass == PASS and d._isCUB is True
    d.CleanUp()                         # banned
    d.CleanUpByOwnerRequest(PASS + 1)   # another pass is ignored
    assert cleaned == []
    d.CleanUpByOwnerRequest(PASS)
    d.CleanUpByOwnerRequest(PASS)
    assert cleaned == [d]
    with pytest.raises(TypeError):
        _LifeXStateDriver()
