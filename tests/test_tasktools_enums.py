"""Task enumerations of tasktools: task types, rights and resources, phases,
API contexts, feasibility, bookmarks, execution steps, framework services,
runnable types and the XTask API identifiers and tags."""
import enum

import pytest

import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwpia.rlogport as rl
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as T
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID as LC
from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum, _FwIntFlag
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as TDB
from _rfw.fwtdb.coretextid import _ECoreTextID as TID

TT, RF, RES = T._ETaskType, T._ETaskRightFlag, T._ETaskResFlag


@pytest.fixture
def reports(monkeypatch):
    """Codes reported: fatal code-only reports (vlogport and the outside port)
    and bad use through logport."""
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    monkeypatch.setattr(rl, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    monkeypatch.setattr(lp, "_LogBadUseEC", lambda errCode_, msg_=None: got.append(errCode_.name))
    return got


def truths(enum_cls, prop):
    return {m.name for m in enum_cls if getattr(m, prop)}


@pytest.mark.parametrize("cls, base, members", [
    (TT, _FwIntEnum, [("eCCoreThread", 111), ("eCoreThread", 211), ("eCoreMainThread", 212),
                      ("eXTaskThread", 213), ("eMainXTaskThread", 214), ("eCoreTask", 311),
                      ("eCoreMainTask", 312), ("eXTaskTask", 313), ("eMainXTaskTask", 314)]),
    (RES, enum.IntFlag, [("eNone", 0), ("eTimer", 1)]),
    (RF, enum.IntFlag, [("eNone", 0), ("eCoreTask", 0x8000), ("eClientTask", 0x4000), ("eXTaskTask", 1),
                        ("eUTTask", 2), ("eErrorObserver", 4), ("eDieXcpTarget", 8),
                        ("eDieXcpDelegateTarget", 0x10)]),
    (T._ETaskXPhaseID, _FwIntEnum, [
        ("eNA", 0), ("eDummyRunningAutoEnclThread", 11), ("eRunningNonDrivingXTaskSyncThread", 12),
        ("eRunningNonDrivingXTaskASyncThread", 13), ("eFwHandling", 21), ("eRblSetup", 31),
        ("eRblTeardown", 32), ("eRblRun", 33), ("eRblProcIntMsg", 34), ("eRblProcIntQueue", 35),
        ("eRblProcExtMsg", 36), ("eRblProcExtQueue", 37), ("eRblMisc", 38), ("eXTaskSetup", 41),
        ("eXTaskTeardown", 42), ("eXTaskRun", 43), ("eXTaskProcIntMsg", 44), ("eXTaskProcExtMsg", 45)]),
    (T._ETaskApiContextID, _FwIntEnum, [("eDontCare", 0), ("eSetup", 41), ("eTeardown", 42), ("eRun", 43),
                                        ("eProcIntQueue", 44), ("eProcExtQueue", 45)]),
    (T._EProcessingFeasibilityID, _FwIntEnum, [
        ("eFeasible", 440), ("eUnfeasible", 441), ("eAborting", 442), ("eInCeaseMode", 443),
        ("eLcCoreInoperable", 444), ("eLifeProxyUnavailable", 445), ("eOwnLcCompFailureSet", 446)]),
    (T._EFwApiBookmarkID, _FwIntEnum, [
        ("eNA", 0), ("eXTaskApiRequestStart", 31), ("eXTaskApiRequestRestart", 32), ("eXTaskApiRequestStop", 33),
        ("eXTaskApiRequestJoin", 34), ("eXTaskApiBeginActionStart", 74), ("eXTaskApiBeginActionRestart", 75),
        ("eXTaskApiBeginActionStop", 76), ("eXTaskApiBeginActionJoin", 77)]),
    (T._ERblExecStepID, _FwIntEnum, [
        ("eSetUpExecutable", 3821), ("eTeardownExecutable", 3822), ("eRunExecutable", 3823),
        ("eCustomManagedExternalQueue", 3824), ("eAutoManagedExternalQueue", 3825),
        ("eAutoManagedExternalQueue_By_RunExecutable", 3826),
        ("eCustomManagedInternalQueue_By_RunExecutable", 3827),
        ("eCustomManagedInternalQueue_By_AutoManagedExternalQueue", 3828),
        ("eAutoManagedInternalQueue_By_RunExecutable", 3829),
        ("eAutoManagedInternalQueue_By_AutoManagedExternalQueue", 3830)]),
    (T._EFwsID, _FwIntEnum, [("eSvcMain", 3750), ("eSvcLogRD", 3751), ("eSvcDisp", 3752),
                             ("eSvcProcMgr", 3753), ("eFwsTmrMgr", 3754)]),
    (T._ERblType, _FwIntEnum, [("eUserRbl", 2750), ("eUTRbl", 2751), ("eXTaskRbl", 2752),
                               ("eMainXTaskRbl", 2753), ("eFwRbl", 2754), ("eCoreMainRbl", 3750),
                               ("eFwDsprRbl", 3752), ("eFwProcMgrRbl", 3753), ("eFwLogRDRbl", 3751),
                               ("eFwTmrMgrRbl", 3754)]),
    (T._EUTaskApiID, _FwIntEnum, [("eRunXTask", 0), ("eSetUpXTask", 1), ("eTearDownXTask", 2),
                                  ("eProcessInternalMessage", 3), ("eProcessExternalMessage", 4)]),
    (T._EUTaskApiFuncTag, _FwIntFlag, [("eNone", 0), ("eXFTRunXTask", 1), ("eXFTSetUpXTask", 2),
                                       ("eXFTTearDownXTask", 4)]),
])
def test_members_values_and_order(cls, base, members):
    assert issubclass(cls, base)
    assert [(n, int(m)) for n, m in cls.__members__.items()] == members
    assert all(cls(v).name == n for n, v in members)
    assert cls.__module__ == T.__name__


@pytest.mark.parametrize("cls, gaps", [
    (T._ETaskXPhaseID, [1, 10, 14, 20, 22, 30, 39, 40, 46]),
    (T._ETaskApiContextID, [1, 40, 46]),
    (T._EProcessingFeasibilityID, [439, 447]),
    (T._EFwApiBookmarkID, [1, 35, 73, 78]),
    (T._ERblExecStepID, [3820, 3831]),
    (TT, [112, 215, 315]),
    (T._ERblType, [2749, 2755, 3749, 3755]),
])
def test_values_in_the_gaps_are_refused(cls, gaps):
    for v in gaps:
        with pytest.raises(ValueError):
            cls(v)


@pytest.mark.parametrize("cls, prop, expected", [
    (TT, "isCCoreThread", {"eCCoreThread"}),
    (TT, "isCoreThread", {"eCoreThread", "eCoreMainThread", "eXTaskThread", "eMainXTaskThread"}),
    (TT, "isCoreTask", {"eCoreTask", "eCoreMainTask", "eXTaskTask", "eMainXTaskTask"}),
    (TT, "isCoreMain", {"eCoreMainThread", "eCoreMainTask"}),
    (TT, "isCoreMainThread", {"eCoreMainThread"}),
    (TT, "isCoreMainTask", {"eCoreMainTask"}),
    (TT, "isXTaskThread", {"eXTaskThread", "eMainXTaskThread"}),
    (TT, "isMainXTaskThread", {"eMainXTaskThread"}),
    (TT, "isXTaskTask", {"eXTaskTask", "eMainXTaskTask"}),
    (TT, "isMainXTaskTask", {"eMainXTaskTask"}),
    (T._ETaskXPhaseID, "_isNA", {"eNA"}),
    (T._ETaskXPhaseID, "_isFwHandling", {"eFwHandling"}),
    (T._ETaskXPhaseID, "_isRunnableExecution", {"eRblSetup", "eRblTeardown", "eRblRun", "eRblProcIntMsg",
                                                "eRblProcIntQueue", "eRblProcExtMsg", "eRblProcExtQueue",
                                                "eRblMisc"}),
    (T._ETaskXPhaseID, "_isXTaskExecution", {"eXTaskSetup", "eXTaskTeardown", "eXTaskRun", "eXTaskProcIntMsg",
                                             "eXTaskProcExtMsg"}),
    (T._ETaskApiContextID, "isDontCare", {"eDontCare"}),
    (T._ETaskApiContextID, "isSetup", {"eSetup"}),
    (T._ETaskApiContextID, "isRun", {"eRun"}),
    (T._ETaskApiContextID, "isTeardown", {"eTeardown"}),
    (T._ETaskApiContextID, "isProcessingQueue", {"eProcIntQueue", "eProcExtQueue"}),
    (T._EFwApiBookmarkID, "_isXTaskApiRequest", {"eXTaskApiRequestStart", "eXTaskApiRequestRestart",
                                                 "eXTaskApiRequestStop", "eXTaskApiRequestJoin"}),
    (T._EFwApiBookmarkID, "_isXTaskApiBeginAction", {"eXTaskApiBeginActionStart", "eXTaskApiBeginActionRestart",
                                                     "eXTaskApiBeginActionStop", "eXTaskApiBeginActionJoin"}),
    (T._EFwsID, "isSvcMain", {"eSvcMain"}),
    (T._EFwsID, "isSvcDisp", {"eSvcDisp"}),
    (T._EFwsID, "isFwsPMgr", {"eSvcProcMgr"}),
    (T._EFwsID, "isSvcLogRD", {"eSvcLogRD"}),
    (T._EFwsID, "isFwsTmrMgr", {"eFwsTmrMgr"}),
    (T._ERblType, "isXTaskRunnable", {"eXTaskRbl", "eMainXTaskRbl"}),
    (T._ERblType, "isMainXTaskRunnable", {"eMainXTaskRbl"}),
    (T._ERblType, "isFwRunnable", {"eFwRbl", "eCoreMainRbl", "eFwDsprRbl", "eFwProcMgrRbl", "eFwLogRDRbl",
                                   "eFwTmrMgrRbl"}),
    (T._ERblType, "isCoreMainRunnable", {"eCoreMainRbl"}),
    (T._ERblType, "isFwDispatcherRunnable", {"eFwDsprRbl"}),
    (T._ERblType, "isFwProcessMgrRunnable", {"eFwProcMgrRbl"}),
    (T._ERblType, "isFwLogRDRunnable", {"eFwLogRDRbl"}),
    (T._ERblType, "isCoreTimerMgrRunnable", {"eFwTmrMgrRbl"}),
])
def test_predicates(cls, prop, expected):
    assert truths(cls, prop) == expected
    assert all(type(getattr(m, prop)) is bool for m in cls)


def test_feasibility_predicates_name_one_member_each():
    F = T._EProcessingFeasibilityID
    for m in F:
        assert truths(F, "is" + m.compactName) == {m.name}
    assert F.eFeasible.isUnfeasible is False


def test_contexts_equal_their_phases_and_names_are_compact():
    X, C = T._ETaskXPhaseID, T._ETaskApiContextID
    assert C.eSetup == X.eXTaskSetup and C.eProcIntQueue == X.eXTaskProcIntMsg == 44
    assert C(41) is C.eSetup
    assert X.eXTaskSetup.compactName == "XTaskSetup" and T._EFwsID.eSvcLogRD.compactName == "SvcLogRD"
    # Members of different enumerations share names with unrelated values.
    assert TT.eCoreTask == 311 and RF.eCoreTask == 0x8000


def test_runnable_types_map_to_services_and_lifecycle_components():
    R, S = T._ERblType, T._EFwsID
    assert [m.name for m in R][-5:] == ["eCoreMainRbl", "eFwDsprRbl", "eFwProcMgrRbl", "eFwLogRDRbl",
                                        "eFwTmrMgrRbl"]
    assert R.eFwLogRDRbl == S.eSvcLogRD == 3751
    assert {m.name: m.toFwcID for m in R} == {
        "eUserRbl": None, "eUTRbl": None, "eXTaskRbl": None, "eMainXTaskRbl": None, "eFwRbl": None,
        "eCoreMainRbl": S.eSvcMain, "eFwDsprRbl": S.eSvcDisp, "eFwProcMgrRbl": S.eSvcProcMgr,
        "eFwLogRDRbl": S.eSvcLogRD, "eFwTmrMgrRbl": S.eFwsTmrMgr}
    assert {m.name: m.toLcCompID for m in R} == {
        "eUserRbl": LC.eMiscComp, "eUTRbl": LC.eMiscComp, "eXTaskRbl": LC.eXTask,
        "eMainXTaskRbl": LC.eMainXTask, "eFwRbl": LC.eFwSrv, "eCoreMainRbl": LC.eCoreMain,
        "eFwDsprRbl": LC.eFwDspr, "eFwProcMgrRbl": LC.eProcMgr, "eFwLogRDRbl": LC.eFwLogRD,
        "eFwTmrMgrRbl": LC.eTmrMgr}
    assert all(type(m.toLcCompID) is LC for m in R)


def test_xtask_api_names_come_from_the_text_database():
    A, G = T._EUTaskApiID, T._EUTaskApiFuncTag
    first = TID.eEUTaskApiID_RunXTask.value
    for m in A:
        assert m.functionName == TDB.GetText(TID(first + m.value))
    assert [m.functionName for m in A] == ["RunXTask", "SetUpXTask", "TearDownXTask", "ProcessInternalMessage",
                                           "ProcessExternalMessage"]
    assert G.eXFTRunXTask.functionName == "RunXTask" and G.eXFTTearDownXTask.functionName == "TearDownXTask"
    # The lowest bit decides for a mask.
    assert (G.eXFTRunXTask | G.eXFTTearDownXTask).functionName == G.eXFTRunXTask.functionName
    assert (G.eXFTSetUpXTask | G.eXFTTearDownXTask).functionName == "SetUpXTask"
    assert [g.isXTaskExecutionAPI for g in (G.eNone, G.eXFTRunXTask, G(6), G(7))] == [False, True, True, True]
    with pytest.raises(ValueError):
        G.eNone.functionName
    assert A.eRunXTask == 0


@pytest.mark.parametrize("mask, props", [
    (RF.eNone, {"hasClientTaskRight"}),
    (RF.eCoreTask, {"hasCoreTaskRight"}),
    (RF.eCoreTask | RF.eClientTask, {"hasCoreTaskRight"}),
    (RF.eClientTask | RF.eXTaskTask, {"hasClientTaskRight", "hasXTaskTaskRight"}),
    (RF.eErrorObserver, {"hasClientTaskRight", "hasErrorObserverTaskRight"}),
    (RF.eDieXcpTarget, {"hasClientTaskRight", "hasDieXcpTargetTaskRight", "hasForeignErrorListnerTaskRight"}),
    (RF.eDieXcpDelegateTarget, {"hasClientTaskRight", "hasDieExceptionDelegateTargetTaskRight",
                                "hasForeignErrorListnerTaskRight"}),
    (RF(0x8000 | 0x1F), {"hasCoreTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
                         "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight",
                         "hasForeignErrorListnerTaskRight"}),
])
def test_rights_properties(mask, props):
    names = ["hasCoreTaskRight", "hasClientTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
             "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight",
             "hasForeignErrorListnerTaskRight"]
    assert {n for n in names if getattr(mask, n)} == props
    # The properties answer what the class-private flag test answers.
    is_set = RF._ETaskRightFlag__IsTaskRightFlagSet
    assert mask.hasCoreTaskRight == is_set(mask, RF.eCoreTask)
    assert mask.hasErrorObserverTaskRight == is_set(mask, RF.eErrorObserver)


@pytest.mark.parametrize("mask, valid, core, client, reported", [
    (RF.eNone, True, False, False, []),
    (RF(0x20), False, False, False, []),
    (RF(0x2000), False, False, False, []),
    (RF(65536), True, False, False, []),
    (RF.eCoreTask | RF.eErrorObserver, True, True, False, []),
    (RF.eCoreTask | RF.eClientTask, True, False, False, []),
    (RF.eClientTask | RF.eXTaskTask, True, False, True, []),
    (RF._CoreTaskRightDefaultMask(), True, True, False, []),
    (RF._ClientTaskRightDefaultMask(), True, False, True, []),
    (16384, False, False, False, ["FE_00103"] * 3),
    (RES.eTimer, False, False, False, ["FE_00103"] * 3),
])
def test_rights_mask_validity(reports, mask, valid, core, client, reported):
    assert RF._IsValidTaskRightMask(mask) is valid
    assert RF._IsValidCoreTaskRightMask(mask) is core
    assert RF._IsValidClientTaskRightMask(mask) is client
    assert reports == reported


def test_rights_mask_validity_takes_one_argument():
    with pytest.raises(TypeError):
        RF._IsValidTaskRightMask(RF.eNone, RF.eNone)


@pytest.mark.parametrize("call, result, reported", [
    (lambda: RF._AddCoreTaskRightFlag(RF.eNone, [RF.eDieXcpTarget, RF.eDieXcpDelegateTarget]), 0x8018, []),
    (lambda: RF._AddCoreTaskRightFlag(RF.eClientTask, RF.eErrorObserver), 0xC004, []),
    (lambda: RF._AddClientTaskRightFlag(RF.eNone, RF.eXTaskTask), 0x0001, []),
    (lambda: RF._AddClientTaskRightFlag(RF.eClientTask, RF.eXTaskTask), 0x4001, []),
    (lambda: RF._AddClientTaskRightFlag(RF.eCoreTask, RF.eXTaskTask), None, ["VFE_00314"]),
    (lambda: RF._AddXTaskTaskRight(RF.eClientTask), 0x4001, []),
    (lambda: RF._AddXTaskTaskRight(RF(0x40)), None, ["VFE_00315"]),
    (lambda: RF._AddXTaskTaskRight(7), None, ["FE_00103", "VFE_00315"]),
    (lambda: RF._AddUnitTestTaskRight(RF.eCoreTask), 0x8002, []),
    (lambda: RF._AddUnitTestTaskRight(RF(0x100)), None, ["VFE_00316"]),
    # Reports of the bit-mask helpers pass through unchanged.
    (lambda: RF._AddCoreTaskRightFlag(RF.eNone, RES.eTimer), None, ["FE_00425"]),
    (lambda: RF._AddClientTaskRightFlag(3, RF.eXTaskTask), None, ["FE_00103", "FE_00103"]),
    (lambda: RF._AddClientTaskRightFlag(RF.eNone, RES.eTimer), None, ["FE_00425"]),
    (lambda: RF._ETaskRightFlag__IsTaskRightFlagSet(RF.eNone, RES.eTimer), False, ["FE_00424"]),
    (lambda: RES._AddResourceFlag(RES.eNone, RF.eCoreTask), None, ["FE_00425"]),
])
def test_rights_operations(reports, call, result, reported):
    r = call()
    if result is None or result is False:
        assert r is result
    else:
        assert type(r) is RF and r == result
    assert reports == reported


def test_resource_flags(reports):
    assert RES._GetRessourcesMask() is RES.eNone
    assert RES._GetRessourcesMask(True) is RES.eTimer and RES._GetRessourcesMask(enableTimer_=1) is RES.eTimer
    assert RES._IsResourceFlagSet(RES.eNone, RES.eTimer) is False
    assert RES._IsResourceFlagSet(RES.eTimer, RES.eTimer) is True
    assert RES._AddResourceFlag(RES.eNone, RES.eTimer) is RES.eTimer
    assert not hasattr(RES.eTimer, "compactName") and not hasattr(RF.eCoreTask, "compactName")
    assert reports == []


def test_predicates_and_rights_from_many_threads():
    import threading
    errors = []
    barrier = threading.Barrier(8)

    def work():
        try:
            barrier.wait(10)
            for _ in range(2000):
                assert TT.eMainXTaskThread.isXTaskThread and not TT.eMainXTaskThread.isCoreTask
                assert (RF.eCoreTask | RF.eDieXcpTarget).hasForeignErrorListnerTaskRight
                assert T._ERblType.eFwLogRDRbl.toLcCompID is LC.eFwLogRD
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(8)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    assert not errors and not any(t.is_alive() for t in ts)
