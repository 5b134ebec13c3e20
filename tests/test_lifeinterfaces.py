"""The lifecycle state, guard and proxy interfaces: neutral answers, the
parameters of each operation, owner-pass protection and the published
guard."""
import pytest

import _rfw.fwssys.fwcore.lc.lifedefines as ld
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.types.commontypes2 as ct2

PASS = 4711

STATE_FLAGS = ["isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
               "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped",
               "isMainXTaskStopped", "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed",
               "isXTaskFailed", "isMainXTaskFailed", "isMiscCompFailed", "hasLcAnyFailureState"]

# operation, shortest valid arguments, full arguments by keyword, answer
STATE_OPS = [
    ("HasLcCompFRC", (1,), {"lcCID_": 1, "atask_": 2}, False),
    ("GetLcCompFrcView", (1,), {"lcCID_": 1, "atask_": 2}, None),
]
GUARD_OPS = [
    ("_GGetLifeState", (), {"bBypassApiLock_": True}, None),
    ("_GSetLcOperationalState", (1, True), {"lcCID_": 1, "bStartStopFlag_": True, "atask_": 3}, None),
    ("_GSetLcFailure", (1, 2), {"failedCompID_": 1, "frcError_": 2, "atask_": 3, "bSkipReply_": True,
                                "bInternalCall_": True}, None),
]
PROXY_OPS = [(op, (), {}, None) for op in (
    "_PxyIsLifeProxyModeNormal", "_PxyIsLifeProxyModeShutdown", "_PxyIsLcMonShutdownEnabled",
    "_PxyGetLifeProxyOperationMode", "_PxyIsLifeProxyInfoAvailable", "_PxyIsLcOperable", "_PxyIsLcCoreOperable",
    "_PxyIsMainXTaskStarted", "_PxyIsMainXTaskStopped", "_PxyIsMainXTaskFailed", "_PxyIsTaskAdminAvailable",
    "_PxyIsTaskAdminFailed", "_PxyHasLcAnyFailureState", "_PxyGetCurProxyInfo", "_PxyGetTaskAdmin",
    "_PxyGetTTaskAdmin", "_PxyGetLifeFrcView")] + [
    ("_PxyHasLcCompAnyFailureState", (1,), {"lcCID_": 1, "atask_": 2}, None),
    ("_PxyGetLcCompFrcView", (1,), {"lcCID_": 1, "atask_": 2}, None),
    ("_PxySetLcOperationalState", (1, True, 3), {"lcCID_": 1, "bStartStopFlag_": True, "atask_": 3}, None),
    ("_PxyNotifyLcFailure", (1, 2), {"failedCompID_": 1, "frcError_": 2, "atask_": 3}, None),
]


@pytest.fixture
def guard_slot():
    old = ld._ILifeGuard._sgltn
    yield
    ld._ILifeGuard._sgltn = old


def bare(base):
    return type("Bare" + base.__name__, (base,), {"__slots__": ()})


@pytest.mark.parametrize("base, ops", [
    (ld._ILifeState, STATE_OPS), (ld._ILifeGuard, STATE_OPS + GUARD_OPS), (ld._ILifeProxy, PROXY_OPS)])
def test_neutral_operations(guard_slot, base, ops):
    obj = bare(base)(PASS)
    for op, short, full, answer in ops:
        assert getattr(obj, op)(*short) is answer, op
        assert getattr(obj, op)(**full) is answer, op
        with pytest.raises(TypeError):
            getattr(obj, op)(*short, *range(len(full) + 1 - len(short)))
        if short:
            with pytest.raises(TypeError):
                getattr(obj, op)(*short[:-1])
    if base is not ld._ILifeProxy:
        assert [getattr(obj, p) for p in STATE_FLAGS] == [False] * len(STATE_FLAGS)
        assert obj.lifeFrcView is None


def test_shape_and_protection(guard_slot, monkeypatch):
    reports = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: reports.append(errCode_.name))
    assert ld._ILifeState.__bases__ == (ct2._ProtAbsSlotsObject,)
    assert ld._ILifeGuard.__bases__ == (ld._ILifeState,)
    assert ld._ILifeProxy.__bases__ == (ct2._ProtAbsSlotsObject,)
    for cls in (ld._ILifeState, ld._ILifeGuard, ld._ILifeProxy):
        assert cls.__slots__ == ()
    obj = bare(ld._ILifeState)(PASS)
    obj.CleanUp()  # banned: the object stays
    assert obj._bCleanedUp is False
    obj.CleanUpByOwnerRequest(PASS + 1)
    assert obj._bCleanedUp is False
    obj.CleanUpByOwnerRequest(PASS)
    assert obj._bCleanedUp is True
    bare(ld._ILifeProxy)("no pass")
    assert "VFE_00486" in reports
    with pytest.raises(TypeError):
        ld._ILifeProxy()


def test_published_guard_and_untouched_proxy(guard_slot):
    assert ld._ILifeProxy._sgltn is None
    G = bare(ld._ILifeGuard)
    first, second = G(PASS), G(PASS)
    assert ld._ILifeGuard._sgltn is second and first is not second
    bare(ld._ILifeProxy)(PASS)
    assert ld._ILifeProxy._sgltn is None


def test_overridden_whole():
    class Proxy(ld._ILifeProxy):
        __slots__ = ()

        def _PxyIsLcOperable(self):
            return True

    p = Proxy(PASS)
    assert p._PxyIsLcOperable() is True and p._PxyIsLcCoreOperable() is None
