"""Lifecycle execution state: the flag and KPI enumerations, the history with
its driver token, the set-up failure record and the front end's failure
object. The process-wide registry and the banner run in fresh interpreters
(test_lcfailure.py)."""
import sys
import threading

import pytest

from conftest import run_py
from _rfw.fwssys.fwcore.lc import lifexstate as lx
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from zeqkitrte.api import ILcFailure

X = lx._ELifeXState
K = lx._ELcKpiID
H = lx._LifeXStateHistory
SF = lx._LcSetupFailure
PASS = 17


class Driver(lx._LifeXStateDriver):
    __slots__ = ()


@pytest.fixture
def hist():
    h = H(PASS)
    yield h
    h.CleanUpByOwnerRequest(PASS)


def test_gil_stays_off():
    assert not sys._is_gil_enabled()


# ------------------------------------------------------------ enumerations

def test_flag_values():
    expected = {"eIdle": 0, "ePreConfigPhase": 1, "eConfigPhase": 2, "eSemiBoostPhase": 4, "eFullBoostPhase": 8,
                "eCustomSetupPhase": 16, "eRuntimePhase": 32, "eMxtAutoStartPhase": 64, "eMxtPostStartPhase": 128,
                "eJoinPhase": 256, "eStopPhase": 512, "eShutdownPhase": 1024, "eSetupPassed": 1 << 16,
                "eMxtStartPassed": 1 << 17, "eShutdownPassed": 1 << 18, "eStopPassed": 1 << 19,
                "eJoinPassed": 1 << 20, "eLcSetupFailure": 1 << 28, "eLcRuntimeFailure": 1 << 29}
    assert {n: int(getattr(X, n)) for n in expected} == expected
    assert X.eMxtStartPassed == 131072


def test_kpi_ids():
    assert [m.value for m in K] == list(range(2411, 2433))
    assert K.eFwStartRequest.value == 2411 and K.eAutoStopEnabledEnd.value == 2432
    assert K.eLogPortCreate.value == 2427 and K.eLogPortDestroy.value == 2428
    assert K.eFwStartRequest != 2411


SP_RT = X.eSetupPassed | X.eRuntimePhase


@pytest.mark.parametrize("value, method, excl, expected", [
    (X.eIdle, "IsIdle", False, True),
    (X.eIdle, "IsIdle", True, True),
    (X.eConfigPhase, "IsIdle", False, False),
    (SP_RT, "IsIdle", True, False),
    (SP_RT, "IsSetupPassed", False, True),
    (SP_RT, "IsSetupPassed", True, False),
    (X.eSetupPassed, "IsSetupPassed", True, True),
    (SP_RT, "IsRuntimePhase", False, True),
    (X.eLcSetupFailure | X.eJoinPassed, "IsJoinPassed", False, True),
    (X.eLcSetupFailure | X.eJoinPassed, "IsLcSetupFailure", True, False),
    (X.eLcRuntimeFailure, "IsLcRuntimeFailure", True, True),
    (X.eMxtPostStartPhase, "IsMxtAutoStartPhase", False, False),
])
def test_value_methods(value, method, excl, expected):
    assert getattr(value, method)(excl) is expected
    assert getattr(value, method)(bExclusively_=excl) is expected


BOTH = X.eLcSetupFailure | X.eLcRuntimeFailure


@pytest.mark.parametrize("value, failureState, failureFree, mxt", [
    (X.eLcSetupFailure, True, False, False),
    (X.eLcRuntimeFailure, True, False, False),
    (BOTH, False, False, False),
    (X.eLcSetupFailure | X.eRuntimePhase, False, False, False),
    (X.eIdle, False, True, False),
    (SP_RT, False, True, False),
    (X.eMxtAutoStartPhase, False, True, True),
    (X.eMxtPostStartPhase, False, True, True),
    (X.eMxtAutoStartPhase | X.eMxtPostStartPhase, False, True, False),
    (X.eMxtAutoStartPhase | X.eSetupPassed, False, True, False),
])
def test_value_properties(value, failureState, failureFree, mxt):
    assert (value.isFailureState, value.isFailureFree, value.isTransitionalMxtStartPhase) == (
        failureState, failureFree, mxt)


def test_passed_and_failure_properties():
    v = X.eSetupPassed | X.eMxtStartPassed | X.eShutdownPassed | X.eStopPassed | X.eJoinPassed
    assert all((v.hasPassedSetupPhase, v.hasPassedMxtStartPhase, v.hasPassedShutdownPhase, v.hasPassedStopPhase,
                v.hasPassedJoinPhase))
    assert not (v.hasLcSetupFailure or v.hasLcRuntimeFailure)
    assert BOTH.hasLcSetupFailure and BOTH.hasLcRuntimeFailure and not X.eIdle.hasPassedSetupPhase


def test_mask_operations(fw_reports):
    assert X.AddLcExecutionState(X.eIdle, X.eSetupPassed) == X.eSetupPassed
    assert X.AddLcExecutionState(SP_RT, X.eSetupPassed) == SP_RT
    assert X.RemoveLcExecutionState(SP_RT, X.eSetupPassed) == X.eRuntimePhase
    assert X.RemoveLcExecutionState(X.eRuntimePhase, X.eSetupPassed) == X.eRuntimePhase
    assert not any(X.IsLcExecutionStateSet(m, X.eIdle) for m in (X.eIdle, SP_RT))
    assert X.IsLcExecutionStateSet(SP_RT, X.eRuntimePhase)
    assert fw_reports == []
    from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseGateFlag
    assert X.AddLcExecutionState(X.eIdle, _ELcCeaseGateFlag.ebfCeasingGate) is None
    assert fw_reports == ["FE_00425"]


# ------------------------------------------------------------ history

def test_new_history(hist):
    assert hist.isValid and hist.isFailureFree
    assert not (hist.hasReachedRuntimePhase or hist.hasPassedSetupPhase or hist.hasPassedConfigPhase
                or hist.hasPassedTeardownPhase)
    assert hist.IsLcExecutionStateSet(X.ePreConfigPhase) and not hist.IsLcExecutionStateSet(X.eIdle)
    assert not hist.IsLcExecutionStateSet(1)
    assert str(hist) == "" and hist.ToString() == ""
    assert H.__slots__ == ("__l", "__m") and H._LifeXStateHistory__SSATSM == 255


class Foreign:
    pass


@pytest.mark.parametrize("op, code", [("_AddExecutionState", "VFE_00325"), ("_RemoveExecutionState", "VFE_00326")])
@pytest.mark.parametrize("flag, needsToken", [
    (X.eRuntimePhase, True),
    (X.eSetupPassed, True),
    (X.eLcSetupFailure, False),
    (X.eLcRuntimeFailure, False),
    (X.eLcSetupFailure | X.eLcRuntimeFailure, True),
])
@pytest.mark.parametrize("token", [None, Foreign(), "driver"])
def test_token_table(hist, fw_reports, op, code, flag, needsToken, token):
    if token == "driver":
        token = Driver(99)
    if op == "_RemoveExecutionState":
        hist._AddExecutionState(flag, Driver(1))
    before = hist.IsLcExecutionStateSet(flag)
    getattr(hist, op)(flag, token)
    allowed = not needsToken or isinstance(token, Driver)
    assert fw_reports == ([] if allowed else [code])
    assert hist.IsLcExecutionStateSet(flag) == (before if not allowed else op == "_AddExecutionState")


def test_failure_marks_and_combinations(hist, fw_reports):
    hist._AddExecutionState(X.eLcSetupFailure)
    assert not hist.isFailureFree and hist.hasLcSetupFailure and not hist.hasLcRuntimeFailure
    d = Driver(2)
    hist._AddExecutionState(X.eConfigPhase, d)
    hist._AddExecutionState(X.eConfigPhase | X.eSemiBoostPhase, d)  # counts as set: nothing changes
    assert not hist.IsLcExecutionStateSet(X.eSemiBoostPhase)
    hist._RemoveExecutionState(X.eConfigPhase | X.eSemiBoostPhase, d)
    assert not hist.IsLcExecutionStateSet(X.eConfigPhase)
    hist._RemoveExecutionState(X.eJoinPassed, d)  # not set: nothing, no report
    hist._AddExecutionState(17, d)  # not a flag value: nothing, no report
    assert fw_reports == []


D = Driver(3)


@pytest.mark.parametrize("flags, asked, expected, reported", [
    ((), X.eConfigPhase, False, False),
    ((X.eConfigPhase,), X.eConfigPhase, False, False),
    ((X.eSemiBoostPhase,), X.eConfigPhase, True, False),
    ((X.eSemiBoostPhase,), X.eFullBoostPhase, False, False),
    ((X.eCustomSetupPhase,), X.eFullBoostPhase, True, False),
    ((X.eCustomSetupPhase,), X.eCustomSetupPhase, False, False),
    ((X.eRuntimePhase,), X.eCustomSetupPhase, True, False),
    ((X.eRuntimePhase,), X.eRuntimePhase, True, False),
    ((X.eCustomSetupPhase,), X.eRuntimePhase, False, False),
    ((X.eSetupPassed,), X.eCustomSetupPhase, True, False),
    ((X.eSetupPassed,), X.eMxtAutoStartPhase, False, False),
    ((X.eMxtStartPassed,), X.eMxtPostStartPhase, True, False),
    ((X.eFullBoostPhase,), X.eConfigPhase | X.eSemiBoostPhase, True, False),
    ((X.eSetupPassed,), X.ePreConfigPhase, False, True),
    ((X.eSetupPassed,), X.eJoinPhase, False, True),
    ((X.eSetupPassed,), X.eShutdownPhase, False, True),
    ((X.eSetupPassed,), X.eSetupPassed, False, True),
    ((X.eSetupPassed,), X.eIdle, False, True),
])
def test_transitional_phases(hist, fw_reports, flags, asked, expected, reported):
    for f in flags:
        hist._AddExecutionState(f, D)
    assert hist._HasPassedTransitionalExecutionState(asked) is expected
    assert fw_reports == (["VFE_00327"] if reported else [])


def test_phase_properties_without_phase_flags(hist):
    hist._RemoveExecutionState(X.ePreConfigPhase, D)
    assert not hist.hasPassedConfigPhase
    hist._AddExecutionState(X.eSemiBoostPhase, D)
    assert hist.hasPassedConfigPhase and not hist.hasPassedBoostPhase and not hist.hasPassedCustomSetupPhase


@pytest.mark.parametrize("setupPassed", [False, True])
def test_teardown(hist, setupPassed):
    for f in (X.eStopPassed, X.eShutdownPassed, X.eJoinPassed):
        hist._AddExecutionState(f, D)
    if setupPassed:
        hist._AddExecutionState(X.eSetupPassed, D)
    assert hist.hasPassedTeardownPhase is setupPassed


def test_owner_clean_up(fw_reports):
    h = H(PASS)
    h._AddExecutionState(X.eLcSetupFailure)
    h.CleanUpByOwnerRequest(PASS + 1)
    h.CleanUp()
    assert h.isValid and not h.isFailureFree
    h.CleanUpByOwnerRequest(PASS)
    assert not h.isValid and h.isFailureFree and not h.hasLcSetupFailure
    assert not h.IsLcExecutionStateSet(X.ePreConfigPhase)
    assert not h._HasPassedTransitionalExecutionState(X.eConfigPhase)
    h._AddExecutionState(X.eRuntimePhase, D)
    assert not h.hasReachedRuntimePhase and fw_reports == []
    h.CleanUpByOwnerRequest(PASS)


def test_threads_add_distinct_flags(hist):
    flags = [X.eConfigPhase, X.eSemiBoostPhase, X.eFullBoostPhase, X.eCustomSetupPhase, X.eRuntimePhase,
             X.eMxtAutoStartPhase, X.eMxtPostStartPhase, X.eSetupPassed]
    start = threading.Barrier(len(flags))

    def run(f):
        start.wait(10)
        for _ in range(300):
            hist._AddExecutionState(f, D)
            hist.isFailureFree
            hist.hasPassedConfigPhase
        hist._AddExecutionState(X.eLcRuntimeFailure)

    ts = [threading.Thread(target=run, args=(f,)) for f in flags]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
        assert not t.is_alive()
    assert all(hist.IsLcExecutionStateSet(f) for f in flags) and hist.hasLcRuntimeFailure


# ------------------------------------------------------------ set-up failure record

def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


@pytest.mark.parametrize("code, msg, storedCode, storedMsg, reports", [
    (EC.FE_LCSF_039, "bad", -4039, "bad", []),
    (-4039, " word  ", -4039, " word  ", []),
    (EC.FE_LCSF_039, None, -4039, "-", []),
    (EC.FE_LCSF_039, "   ", -4039, "-", ["VFE_00329"]),
    (EC.FE_LCSF_039, "", -4039, "-", ["VFE_00329"]),
    (EC.FE_LCSF_039, 42, -4039, "42", ["VFE_00328"]),
    (None, "m", EC.FE_LCSF_999, "m", ["FE_LCSF_999"]),
    ("x", 7, EC.FE_LCSF_999, "7", ["FE_LCSF_999", "VFE_00328"]),
])
def test_setup_record_normalisation(fw_reports, code, msg, storedCode, storedMsg, reports):
    r = SF(code, errMsg_=msg)
    assert r.isValid
    assert r.errorCode == storedCode and type(r.errorCode) is type(storedCode)
    assert r.errorMessage == storedMsg
    assert fw_reports == reports


def test_anonymous_code_refused(fw_reports):
    from _rfw.fwssys.fwcore.logging.logconsts import _LogErrorCode
    r = SF(_LogErrorCode._GetAnonymousErrorCode(), "m")
    assert r.errorCode is EC.FE_LCSF_999 and fw_reports == ["FE_LCSF_999"]


def test_setup_record_text_clear_and_update():
    r = SF(EC.FE_LCSF_039, "first")
    expected = text("eMisc_Shared_FmtStr_003").format("LcSetupFailure", -4039) + \
        text("eMisc_Shared_FmtStr_016").format("first")
    assert r.ToString() == str(r) == expected
    r._ClearLcFailure()
    assert not r.isValid and (r.ToString(), r.errorCode, r.errorMessage) == (None, None, None)
    r._Update(EC.FE_LCSF_039, errMsg_="second")
    r._Update(-4040)
    assert r.isValid and (r.errorCode, r.errorMessage) == (-4040, "-")


def test_failure_snapshot():
    f = lx._LcFailureIFImpl("State:\n  two", "msg", -4039)
    assert isinstance(f, ILcFailure)
    assert str(f) == "State:\n  two" and (f.errorMessage, f.errorCode) == ("msg", -4039)
    with pytest.raises(AttributeError):
        f.other = 1
    assert ILcFailure().errorCode is None and ILcFailure().errorMessage is None
    assert ILcFailure.__slots__ == ()


# ------------------------------------------------------------ repeated __init__

def test_repeated_init_keeps_the_live_state():
    """A repeated __init__ of a history or of the registered failure object
    changes nothing (mask, owner, registration); the failure object's refusal
    is reported as any second registration is. Process-wide registry: a fresh
    interpreter."""
    r = run_py("""if True:
        from _rfw.fwssys.fwcore.lc import lifexstate as lx
        from _rfw.fwssys.fwcore.logging import vlogport
        from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
        X, F, H = lx._ELifeXState, lx._LcFailure, lx._LifeXStateHistory
        seen = []
        vlogport._LogOEC = lambda bFatal_, errCode_: seen.append(EC(errCode_).name)
        vlogport._XLogFatalEC = lambda errCode_, msg_=None, bECSM_=False: seen.append(EC(errCode_).name)
        class Drv(lx._LifeXStateDriver):
            __slots__ = ()
        h = H(17)
        h._AddExecutionState(X.eRuntimePhase, Drv(1))
        F._SetLifeXStateHistory(h)
        h.__init__(99)
        assert h.isValid and h.hasReachedRuntimePhase and h.IsLcExecutionStateSet(X.eRuntimePhase)
        h.CleanUpByOwnerRequest(99)
        assert h.isValid  # the owner is still the first one
        F.CheckSetLcSetupFailure(EC.FE_LCSF_039, errMsg_="first")
        f = F._LcFailure__GetInstance()
        assert seen == []
        f.__init__(3)
        assert seen == ["VFE_00332", "VFE_00332"]
        assert F._LcFailure__GetInstance() is f and f.isValid and f._LcFailure__isLcSetupFailure
        g = F._GetLcFailure()
        assert (g.errorCode, g.errorMessage) == (-4039, "first") and not F.IsLcErrorFree()
        F._ClearInstance()
        assert not f.isValid and F._GetLcFailure() is None
        h.CleanUpByOwnerRequest(17)
        assert not h.isValid
        print("DONE")
    """)
    assert r.returncode == 0 and "DONE" in r.stdout, r.stdout + r.stderr
