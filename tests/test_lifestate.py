"""The lifecycle state machine: state flags and transition requests, failure
records and their list, the state object with its queries, failure views,
text form and state changes, the reports in both modes, the owner's release,
and the state under concurrent requests and queries. The process-wide
failure registry is asserted in fresh interpreters."""
import sys
import threading

import pytest

from _rfw.fwssys.fwcore.base.basetools import _BaseTools
from _rfw.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from _rfw.fwssys.fwcore.lc import lifestate as ls
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID as C, _ILifeState
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID, _FwIntEnum, _FwIntFlag
from _rfw.fwssys.fwcore.types.commontypes2 import _ProtAbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.lifefrcview import _LifeFrcView
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from conftest import run_py

F = ls._ELifeStateFlag
TR = ls._ELifeStateTransReq
LS = ls._LifeState
PASS = 4711
JOIN = 60  # bound of every join and wait, seconds


def text(tid):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))


# ------------------------------------------------------------ fixtures

class Emblem:
    def __init__(self, isCoreTask):
        self.isCoreTask = isCoreTask


class Task(_AbsCoreTask):
    """A framework task as the lifecycle state reads it: the five properties."""

    def __init__(self, uid=11, name="task11", thread=None, coreTask=True, valid=True):
        super().__init__()
        self._uid, self._name, self._core, self._valid = uid, name, coreTask, valid
        self._thread = threading.current_thread() if thread is None else thread

    isValid = property(lambda self: self._valid() if callable(self._valid) else self._valid)
    dHThrd = property(lambda self: self._thread)
    dtaskUID = property(lambda self: self._uid)
    dtaskName = property(lambda self: self._name)
    taskEmblem = property(lambda self: Emblem(self._core))


class OtherThread:
    """A thread object standing for a host thread other than the caller's."""
    name = "other"


def fatal(code=EC.FE_00101, impact=EI.eByFatalError, taskName="t1", taskID=7, task=None):
    e = _FatalLog(LT.FTL, code, taskName_=taskName, taskID_=taskID, shortMsg_="broken")
    if impact is not None:
        e._SetErrorImpact(impact)
    if task is not None:
        e._SetTaskInstance(task)
    return e


@pytest.fixture
def reports(monkeypatch):
    """Codes logged directly (_LogOEC) and as bad use, in order."""
    from _rfw.fwssys.fwcore.logging import logport
    seen = []
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    monkeypatch.setattr(logport, "_LogBadUseEC", lambda errCode_, msg_=None: seen.append(EC(errCode_).name))
    return seen


@pytest.fixture
def published(monkeypatch):
    """What the failure registry is handed: (text, view, count) per call."""
    seen = []
    monkeypatch.setattr(_LcFailure, "_SetCurrentLifeState",
                        staticmethod(lambda t, v, n: seen.append((t, v, n))))
    return seen


@pytest.fixture
def sysexit(monkeypatch):
    monkeypatch.setattr(vlogport, "_IsVSystemExitEnabled", lambda: True)


@pytest.fixture(autouse=True)
def release_mode_off(monkeypatch):
    """The mask is shown unless a test switches release mode on."""
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", lambda: False)


@pytest.fixture
def st():
    s = LS(PASS)
    yield s
    s.CleanUpByOwnerRequest(PASS)


def mask(s):
    return int(s._LifeState__m)


def records(s):
    return s._LifeState__rm.size


def test_gil_stays_off():
    assert not sys._is_gil_enabled()


def test_module_defines_its_classes_in_order():
    own = [n for n, v in vars(ls).items() if isinstance(v, type) and v.__module__ == ls.__name__]
    assert own == ["_ELifeStateFlag", "_ELifeStateTransReq", "_EFrcRecTaskType", "_TransReqPreCheckResult",
                   "_FrcRecord", "_FrcRecMgr", "_LifeState"]
    for name in ("vlogport", "_BaseTools", "_EErrorImpact", "_LogErrorCode", "_AbsCoreTask", "_TaskTools", "_PyRLock",
                 "_ELcCompID", "_ILifeState", "_LcFailure", "_CommonDefines", "_FwIntFlag", "_FwIntEnum",
                 "_EExecutionCmdID", "_EBitMask", "_EFwErrorCode", "_FatalLog", "_LifeFrcView", "_ECoreTextID",
                 "_CoreTDbEngine"):
        assert hasattr(ls, name), name


# ------------------------------------------------------------ flags

GROUP_QUERIES = {
    "IsLcStarted": 1, "IsTMgrStarted": 2, "IsCoreMainStarted": 8, "IsMainXTaskStarted": 64,
    "IsLcStopped": 32768, "IsTMgrStopped": 16384, "IsCoreMainStopped": 4096, "IsMainXTaskStopped": 512,
    "IsLcFailed": 65536, "IsTMgrFailed": 131072, "IsFwCompFailed": 262144, "IsCoreMainFailed": 524288,
    "IsUThreadFailed": 1048576, "IsXTaskFailed": 2097152, "IsMainXTaskFailed": 4194304,
    "IsMiscCompFailed": 8388608,
}
GROUPS = ["Lc", "TMgr", "FwComp", "CoreMain", "UThread", "XTask", "MainXTask", "MiscComp"]


def test_flag_layout():
    assert issubclass(F, _FwIntFlag)
    names = list(F.__members__)
    assert len(names) == 25 and names[0] == "ebfIdle" and F.ebfIdle == 0
    for g, grp in enumerate(GROUPS):
        assert getattr(F, f"ebf{grp}Started") == 1 << g
        assert getattr(F, f"ebf{grp}Stopped") == 1 << (15 - g)
        assert getattr(F, f"ebf{grp}Failed") == 1 << (16 + g)
    # declaration order: Started in group order, Stopped reversed, Failed in order
    expected = (["ebfIdle"] + [f"ebf{g}Started" for g in GROUPS] + [f"ebf{g}Stopped" for g in reversed(GROUPS)]
                + [f"ebf{g}Failed" for g in GROUPS])
    assert names == expected
    assert max(int(m) for m in F) == 8388608
    assert F.LcDefaultMask() is F.ebfIdle


MASKS = [F.ebfIdle, F.ebfLcStarted, F.ebfLcStarted | F.ebfTMgrFailed, F(65535), F.ebfMiscCompFailed,
         F.ebfLcStopped | F.ebfMainXTaskStarted | F.ebfCoreMainFailed]


@pytest.mark.parametrize("m", MASKS, ids=lambda m: hex(int(m)))
def test_group_queries(reports, m):
    for q, bit in GROUP_QUERIES.items():
        assert getattr(F, q)(m) is bool(int(m) & bit), q
    assert F.IsLcIdle(m) is (int(m) == 0)
    assert F.IsAnyFailedBitFlagSet(m) is (int(m) >= 65536)
    assert reports == []


def test_any_failed_and_exclusive():
    assert not F.IsAnyFailedBitFlagSet(F(65535)) and F.IsAnyFailedBitFlagSet(F(65536))
    assert F.IsAnyFailedBitFlagSet(65536) and not F.IsAnyFailedBitFlagSet(65535)
    for m in F:
        assert F.IsLcBitMaskExclusive(m)
    assert F.IsLcBitMaskExclusive(F.ebfMiscCompFailed) and F.IsLcBitMaskExclusive(1)
    assert not F.IsLcBitMaskExclusive(F.ebfLcStarted | F.ebfTMgrStarted)
    assert F.IsLcIdle(0) and not F.IsLcIdle(1)


def test_bit_operations(reports):
    s = F.ebfLcStarted | F.ebfTMgrStarted | F.ebfCoreMainStarted
    assert F.IsLcBitFlagSet(F.ebfLcStarted, s)
    assert all(not F.IsLcBitFlagSet(m, F.ebfIdle) for m in MASKS)
    added = F.AddLcBitFlag(F.ebfLcStarted, F.ebfLcStarted)
    assert type(added) is F and added == F.ebfLcStarted
    assert F.RemoveLcBitFlag(F.ebfLcStarted, F.ebfTMgrStarted) == F.ebfLcStarted
    assert F.RemoveLcBitFlag(eLcBitMask_=s, eLcBitFlag_=F.ebfTMgrStarted) == F.ebfLcStarted | F.ebfCoreMainStarted
    assert reports == []


def test_foreign_masks_are_reported(reports):
    # a plain integer is no bit-flag value: bad use, no crash
    assert F.IsLcStarted(1) is False
    assert F.AddLcBitFlag(1, F.ebfLcStarted) is None
    assert len(reports) == 2
    reports.clear()
    other = _EExecutionCmdID  # not a flag type either
    assert F.IsLcBitFlagSet(other.eContinueOrOK, F.ebfLcStarted) is False
    reports.clear()

    class Other(_FwIntFlag):
        eA = 1
    assert F.IsLcStarted(Other.eA) is False
    assert F.AddLcBitFlag(Other.eA, F.ebfLcStarted) is None
    assert F.RemoveLcBitFlag(Other.eA, F.ebfLcStarted) is None
    assert reports == ["FE_00424", "FE_00425", "FE_00426"]


# ------------------------------------------------------------ transition requests

GROUP_OF = {
    C.eLifeMgr: "Lc", C.eLcDMgr: "Lc", C.eLcPxy: "Lc", C.eTMgr: "TMgr",
    C.eFwSrv: "FwSrv", C.eCoreMain: "FwSrv", C.eFwDspr: "FwSrv", C.eProcMgr: "FwSrv", C.eFwLogRD: "FwSrv",
    C.eTmrMgr: "FwSrv", C.eXTask: "XTask", C.eUThrd: "XTask", C.eMainXTask: "XTask",
    C.eMiscComp: "MiscComp", C.eFwRbl: "MiscComp", C.eUserRbl: "MiscComp", C.eUTRbl: "MiscComp",
    C.eFwThrd: "MiscComp",
}


def test_request_values():
    assert issubclass(TR, _FwIntEnum) and len(TR) == 15
    heads = [C.eLifeMgr, C.eTMgr, C.eFwSrv, C.eXTask, C.eMiscComp]
    for head, grp in zip(heads, ["Lc", "TMgr", "FwSrv", "XTask", "MiscComp"]):
        failed, started, stopped = (getattr(TR, f"e{grp}{k}") for k in ("Failed", "Started", "Stopped"))
        assert failed == head.value and started == -failed and stopped == started - 1
        assert TR(-failed.value) is started
    assert [m.name for m in TR][:3] == ["eLcFailed", "eLcStarted", "eLcStopped"]
    assert TR(7510) is TR.eFwSrvStopped


@pytest.mark.parametrize("cid", list(C), ids=lambda c: c.name)
def test_convert_from_component(cid):
    grp = GROUP_OF[cid]
    for flag, kind in [(True, "Started"), (1, "Started"), (False, "Stopped"), (0, "Stopped"), (None, "Failed")]:
        assert TR._ConvertFromLcCompID(cid, flag) is getattr(TR, f"e{grp}{kind}"), (flag, kind)
    assert TR._ConvertFromLcCompID(cid.value, True) is None
    assert TR._ConvertFromLcCompID(lcCID_=int(cid), bStartStopFailFlag_=None) is None


def test_request_kinds_and_names():
    for m in TR:
        kinds = (m.isStartTransitionRequest, m.isStopTransitionRequest, m.isFailureTransitionRequest)
        assert sum(kinds) == 1
        assert kinds == (m.value > 0 and m.value % 10 == 1, m.value > 0 and m.value % 10 == 0, m.value < 0)
        assert m.compactName == text("eLifeStateImpl_ELifeStateTransReq_" + m.name[1:])
    assert TR.eTMgrStopped.isStopTransitionRequest and TR.eXTaskFailed.isFailureTransitionRequest
    assert TR.eMiscCompStarted.compactName == "MiscCompStarted"


def test_reporter_kind_enum():
    T = ls._EFrcRecTaskType
    assert issubclass(T, _FwIntFlag)
    assert [(n, m.value) for n, m in T.__members__.items()] == [("eByHThrd", 0), ("eByThrd", 1), ("eByTsk", 2)]


# ------------------------------------------------------------ pre-check record

def test_pre_check_record_is_read_only():
    P = ls._TransReqPreCheckResult
    assert P.__bases__ == (object,)
    vals = ["task", "ferr", TR.eTMgrStarted, C.eTMgr, "p", "pc", F.ebfTMgrStarted, F.ebfTMgrFailed,
            F.ebfTMgrStopped, None, True, False, True]
    r = P(*vals)
    got = [r.absTask, r.fatalError, r.lcTrans, r.lcCompID, r.paramsStr, r.paramsCurStateStr, r.ebfRequest,
           r.ebfCpFailed, r.ebfCpStopped, r.ebfRequestInv, r.bStopSeeded, r.bFailSeeded, r.bRequestSeeded]
    assert got == vals
    with pytest.raises(AttributeError):
        r.absTask = 1
    with pytest.raises(AttributeError):
        r._TransReqPreCheckResult__t = 1
    with pytest.raises(AttributeError):
        del r._TransReqPreCheckResult__c
    with pytest.raises(TypeError):
        P(*vals[:12])
    assert r.absTask == "task"


# ------------------------------------------------------------ records

R = ls._FrcRecord
M = ls._FrcRecMgr


def clone(**kw):
    return fatal(**kw).Clone()


def test_record_shape():
    assert R.__bases__ == (_LifeFrcView,) and R.__slots__ == ()
    assert M.__bases__ == (object,) and M.__slots__ == ("__ar",)
    r = R(C.eTMgr, clone())
    with pytest.raises(AttributeError):
        r.extra = 1
    assert r != R(C.eTMgr, clone())  # no value equality
    r.CleanUp()


def test_reporter_classification():
    me = threading.current_thread()
    host = OtherThread()
    e = clone()
    cases = [
        (None, True, False, False, me),
        (Task(valid=False, thread=host), True, False, False, me),
        (Task(coreTask=True, thread=host), False, True, False, host),
        (Task(coreTask=False, thread=host), False, False, True, host),
    ]
    for task, py, core, thrd, hthrd in cases:
        r = R(C.eXTask, e, atask_=task)
        assert (r.isReportedByPyThread, r.isReportedByCoreTask, r.isReportedByCoreThread) == (py, core, thrd)
        assert r.hostThreadID == id(hthrd) and r.hostThreadName == hthrd.name
        assert r._feClone is not e and r._isFFE is (task is not None and task.isValid and e.IsForeignTaskError(11))
        r.CleanUp()


def test_record_from_another_thread_keeps_the_task_host():
    host = OtherThread()
    task = Task(thread=host)
    out = []
    t = threading.Thread(target=lambda: out.append(R(C.eXTask, clone(), task)))
    t.start()
    t.join(JOIN)
    assert out and out[0].hostThreadID == id(host) and out[0].isReportedByCoreTask
    out[0].CleanUp()


def test_hash_and_matching_across_threads():
    r1 = R(C.eXTask, clone())
    r2 = R(C.eXTask, clone(), atask_=Task())  # same host thread, another reporter kind
    assert r1.__hash__() == r2.__hash__()
    assert R._FrcRecord__GetHash(C.eXTask, None) == R._FrcRecord__GetHash(C.eXTask, None)
    other = []
    t = threading.Thread(target=lambda: other.append((R(C.eXTask, clone()), r1._IsMatching(C.eXTask))))
    t.start()
    t.join(JOIN)
    rec_other, matched_there = other[0]
    assert rec_other.__hash__() != r1.__hash__() and not matched_there
    assert r1._IsMatching(C.eXTask) and r1._IsMatching(cid_=C.eXTask, atask_=None)
    assert not r1._IsMatching(C.eUThrd)  # same group, other component
    assert not r1._IsMatching(C.eXTask, Task(valid=False))
    assert r1.isReportedByPyThread  # nothing adopted so far
    for r in (r1, r2, rec_other):
        r.CleanUp()
    assert r1.__hash__() is None and not r1._IsMatching(C.eXTask)


def test_task_adoption():
    r = R(C.eXTask, clone(taskName=None, taskID=None))
    elsewhere = Task(uid=5, name="far", thread=OtherThread())
    assert not r._IsMatching(C.eXTask, elsewhere) and r.isReportedByPyThread
    task = Task(uid=12, name="w12", coreTask=False)
    assert r._IsMatching(C.eXTask, atask_=task)
    assert r.isReportedByCoreThread and (r.dtaskUID, r.dtaskName) == (12, "w12")
    # adopted once: a later task on the same thread changes nothing
    assert r._IsMatching(C.eXTask, Task(uid=13, name="w13", coreTask=True))
    assert r.isReportedByCoreThread and r.dtaskUID == 12
    r.CleanUp()
    # a cleaned-up record adopts nothing
    r.CleanUp()
    assert not r._IsMatching(C.eXTask, task)


def test_clone_view_is_independent():
    r = R(C.eTMgr, clone(), atask_=Task(coreTask=False))
    v = r._CloneFrcView()
    assert type(v) is _LifeFrcView and v._feClone is not r._feClone
    before = (v.lcCompID, v.hostThreadID, v.hostThreadName, v.isReportedByCoreThread, v.errorCode, v.dtaskUID)
    r.CleanUp()
    assert v.isValid and before == (C.eTMgr, id(threading.current_thread()), threading.current_thread().name,
                                    True, EC.FE_00101, 7)
    assert (v.lcCompID, v.hostThreadID, v.hostThreadName, v.isReportedByCoreThread, v.errorCode,
            v.dtaskUID) == before
    assert r._CloneFrcView() is None
    v.CleanUp()


# ------------------------------------------------------------ record list

def test_empty_list(reports):
    m = M()
    assert m.size == 0 and m.firstFrcRecord is None and m.ToString() is None
    assert m.FindFrcRecord(C.eTMgr) is None
    m.CleanUp()
    assert reports == []
    assert m.FindFrcRecord(None) is None and reports == ["VFE_00413"]


def test_add_refusals(reports, sysexit):
    m = M()
    e = fatal()
    cases = [(None, clone()), (C.eTMgr, object()), (C.eTMgr, e)]
    for cid, ferr in cases:
        with pytest.raises(SystemExit) as x:
            m.AddFrcRecord(cid, ferr)
        assert x.value.args == (text("eLogMsg_LifeStateImpl_TID_002").format(str(cid), str(ferr)),)
    assert reports == ["VFE_00408"] * 3 and m.size == 0
    owned = clone(task=Task())
    reports.clear()
    assert m.AddFrcRecord(C.eXTask, owned) is False and reports == ["VFE_00409"] and m.size == 0
    assert m.AddFrcRecord(C.eXTask, owned, atask_=Task()) is True and m.size == 1
    m.CleanUp()


def test_add_refusal_without_system_exit(reports):
    m = M()
    assert m.AddFrcRecord(C.eTMgr, fatal()) is False
    assert reports == ["VFE_00408", "VFE_00413"] and m.size == 0


def test_list_text_and_duplicates():
    m = M()
    assert m.AddFrcRecord(C.eTMgr, clone(code=EC.FE_00101))
    assert m.ToString() == m.firstFrcRecord.ToString() == str(m)
    assert m.AddFrcRecord(C.eXTask, clone(code=EC.FE_00102))
    assert m.AddFrcRecord(C.eXTask, clone(code=EC.FE_00103))
    a, b, c = m._FrcRecMgr__ar
    assert m.size == 3 and m.firstFrcRecord is a
    assert m.ToString() == (a.ToString() + text("eLifeStateImpl_FrcList_ToString_001")
                            + text("eLifeStateImpl_FrcList_ToString_002").format(1) + b.ToString()
                            + text("eLifeStateImpl_FrcList_ToString_002").format(2) + c.ToString())
    assert m.FindFrcRecord(C.eXTask) is c  # the later duplicate
    m.CleanUp()
    assert all(r.__hash__() is None for r in (a, b, c))
    assert m.size == 0 and m.ToString() is None and m._FrcRecMgr__ar is None
    assert m.AddFrcRecord(C.eTMgr, clone()) and m.size == 1
    m.CleanUp()


def test_search_adopts_on_every_matching_record():
    m = M()
    m.AddFrcRecord(C.eXTask, clone(taskName=None, taskID=None))
    m.AddFrcRecord(C.eXTask, clone(taskName=None, taskID=None))
    task = Task(uid=21, name="w21")
    found = m.FindFrcRecord(C.eXTask, atask_=task)
    first, second = m._FrcRecMgr__ar
    assert found is second
    assert first.isReportedByCoreTask and second.isReportedByCoreTask and first.dtaskUID == 21
    m.CleanUp()


def test_list_misused_from_several_threads_stays_sound():
    """The list has no lock of its own (its owner serialises it); misuse from
    several threads gives whatever answers or an interpreter error, never a
    crash."""
    m = M()
    errors = []

    def worker(k):
        try:
            for i in range(150):
                m.AddFrcRecord(C.eXTask, clone())
                m.FindFrcRecord(C.eXTask)
                m.ToString()
                m.firstFrcRecord, m.size
                if i % 50 == 49:
                    m.CleanUp()
        except Exception as x:
            errors.append(x)
    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN)
    assert not any(t.is_alive() for t in threads)
    # a record cleaned up by another thread mid-search or mid-print
    assert all(isinstance(x, (TypeError, AttributeError)) for x in errors), errors
    m.CleanUp()
    assert m.size == 0


# ------------------------------------------------------------ the state object: queries

ALL_QUERIES = ["isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
               "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped",
               "isMainXTaskStopped", "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed",
               "isUThreadFailed", "isXTaskFailed", "isMainXTaskFailed", "isMiscCompFailed",
               "isLcStartedExclusive", "hasLcAnyFailureState", "_isLcIdle"]


def answers(s):
    return {q: getattr(s, q) for q in ALL_QUERIES}


def read_all(s, views):
    """One round of every query, both views and the text forms; the views
    handed out are kept in views."""
    answers(s)
    views.extend(v for v in (s.lifeFrcView, s.GetLcCompFrcView(C.eXTask)) if v is not None)
    s.HasLcCompFRC(C.eTMgr)
    s.ToString()
    s._ToString(True)


def test_state_shape(st):
    assert LS.__bases__ == (_ILifeState,) and issubclass(LS, _ProtAbsSlotsObject)
    assert LS.__slots__ == ("__l", "__m", "__rm")
    own = [n for n in vars(LS) if (n == "__init__" or not n.endswith("__"))
           and n not in ("_LifeState__l", "_LifeState__m", "_LifeState__rm")]
    assert own[:25] == ["__init__"] + ALL_QUERIES[:18] + ["isLcStartedExclusive", "hasLcAnyFailureState",
                                                           "lifeFrcView", "HasLcCompFRC", "GetLcCompFrcView",
                                                           "_isLcIdle"]
    assert own[25:] == ["_RaiseException", "_SetLifeState", "_ToString", "_CleanUpByOwnerRequest",
                        "_LifeState__isInvalid", "_LifeState__firstFrcRecord",
                        "_LifeState__CheckRuleViolation__LcAlreadyStopped",
                        "_LifeState__CheckRuleViolation__StartTransition",
                        "_LifeState__CheckRuleViolation__StopTransition",
                        "_LifeState__CheckRuleViolation__UnsupportStartStopTransition",
                        "_LifeState__CheckRuleViolation__ResetSameTransition"]
    assert st._LifeState__m is F.ebfIdle and type(st._LifeState__rm) is M
    assert not st._LifeState__isInvalid and st._isCUB is True


def drive(s, *requests):
    """Applies start (True) and stop (False) requests, each must succeed."""
    for cid, flag in requests:
        assert s._SetLifeState(cid, flag), (cid, flag)


QUERY_TABLE = [
    ([], {"_isLcIdle"}),
    ([(C.eLifeMgr, True)], {"isLcStarted", "isLcStartedExclusive", "isLcCoreOperable", "isLcOperable"}),
    ([(C.eTMgr, True)], {"isTaskManagerStarted", "isLcCoreOperable", "isLcOperable"}),
    ([(C.eLifeMgr, True), (C.eTMgr, True)],
     {"isLcStarted", "isTaskManagerStarted", "isLcCoreOperable", "isLcOperable"}),
    ([(C.eCoreMain, True), (C.eMainXTask, True)],
     {"isCoreMainStarted", "isMainXTaskStarted", "isLcCoreOperable", "isLcOperable"}),
    ([(C.eMainXTask, True)], {"isMainXTaskStarted"}),  # only the main user task: not operable
    ([(C.eTMgr, False), (C.eCoreMain, False), (C.eMainXTask, False)],
     {"isTaskManagerStopped", "isCoreMainStopped", "isMainXTaskStopped"}),
    ([(C.eLifeMgr, False)], {"isLcStopped"}),
]


@pytest.mark.parametrize("requests, true", QUERY_TABLE)
def test_start_stop_queries(st, requests, true):
    drive(st, *requests)
    assert {q for q, a in answers(st).items() if a} == true


FAILURE_TABLE = [
    (C.eLifeMgr, "isLcFailed"), (C.eTMgr, "isTaskManagerFailed"), (C.eFwDspr, "isFwCompFailed"),
    (C.eCoreMain, "isCoreMainFailed"), (C.eUThrd, "isUThreadFailed"), (C.eXTask, "isXTaskFailed"),
    (C.eMainXTask, "isMainXTaskFailed"), (C.eFwThrd, "isMiscCompFailed"),
]


@pytest.mark.parametrize("cid, query", FAILURE_TABLE, ids=lambda x: getattr(x, "name", x))
def test_failure_queries(st, published, cid, query):
    assert st._SetLifeState(cid, None, fatal())
    assert {q for q, a in answers(st).items() if a} == {query, "hasLcAnyFailureState"}
    assert st.HasLcCompFRC(cid) and not st.HasLcCompFRC(C.eMiscComp if cid != C.eMiscComp else C.eTMgr)
    v1, v2 = st.lifeFrcView, st.GetLcCompFrcView(cid)
    assert type(v1) is _LifeFrcView and v1 is not v2 and v1.lcCompID == v2.lcCompID == cid
    assert v1._feClone is not st._LifeState__firstFrcRecord._feClone
    for v in (v1, v2):
        v.CleanUp()


def test_views_from_another_thread(st, published):
    assert st._SetLifeState(C.eXTask, None, fatal(), atask_=Task(uid=11))
    assert st._SetLifeState(C.eTMgr, None, fatal(code=EC.FE_00102))
    onMain = Task(uid=11)
    out = []
    t = threading.Thread(target=lambda: out.append(
        (st.HasLcCompFRC(C.eXTask), st.GetLcCompFrcView(C.eXTask), st.HasLcCompFRC(C.eXTask, onMain),
         st.lifeFrcView)))
    t.start()
    t.join(JOIN)
    mine, view, withTask, first = out[0]
    assert not mine and view is None and withTask
    assert first.lcCompID == C.eXTask and first.errorCode == EC.FE_00101  # the first filed
    first.CleanUp()


def test_new_object(st, reports):
    assert answers(st) == {q: q == "_isLcIdle" for q in ALL_QUERIES}
    assert st.lifeFrcView is None and st.GetLcCompFrcView(C.eTMgr) is None and not st.HasLcCompFRC(C.eTMgr)
    assert reports == []
    assert st.HasLcCompFRC(None) is False and st.GetLcCompFrcView(None) is None
    assert reports == ["VFE_00413", "VFE_00413"]


# ------------------------------------------------------------ release

RELEASED = {q: False for q in ALL_QUERIES}
RELEASED.update(isLcFailed=True, isFwCompFailed=True, isCoreMainFailed=True, hasLcAnyFailureState=True)


def test_release_by_owner_only(reports, published):
    s = LS(ppass_=PASS)
    drive(s, (C.eLifeMgr, True))
    assert s._SetLifeState(C.eTMgr, None, fatal())
    rec = s._LifeState__firstFrcRecord
    view = s.lifeFrcView
    s.CleanUp()
    s.CleanUpByOwnerRequest(PASS + 1)
    assert s.isLcStarted and rec.__hash__() is not None
    s.CleanUpByOwnerRequest(PASS)
    assert s._LifeState__isInvalid and rec.__hash__() is None
    assert answers(s) == RELEASED
    assert s.lifeFrcView is None and s.GetLcCompFrcView(C.eTMgr) is None and s.HasLcCompFRC(C.eTMgr) is False
    assert s._LifeState__firstFrcRecord is None and s._LifeState__m is None and s._LifeState__rm is None
    assert s._SetLifeState(C.eTMgr, True) is False
    assert s._ToString() is None and s.ToString() == "" and str(s) == ""
    s.CleanUpByOwnerRequest(PASS)
    s._CleanUpByOwnerRequest()
    assert view.isValid and view.lcCompID == C.eTMgr  # views handed out stay usable
    view.CleanUp()
    assert reports == []


def test_bad_pass_leaves_the_object_released(reports):
    s = LS("pass")
    assert reports == ["VFE_00486"]
    assert s._LifeState__isInvalid and answers(s) == RELEASED
    assert s._SetLifeState(C.eTMgr, True) is False


def test_queries_take_the_lock_and_release_waits(monkeypatch):
    """A query waits for a request that holds the lock; once the owner has
    released the object, queries answer at once."""
    s = LS(PASS)
    inside, leave = threading.Event(), threading.Event()

    def blocking(t, v, n):
        inside.set()
        leave.wait(JOIN)
    monkeypatch.setattr(_LcFailure, "_SetCurrentLifeState", staticmethod(blocking))
    t = threading.Thread(target=lambda: s._SetLifeState(C.eTMgr, True))
    t.start()
    assert inside.wait(JOIN)
    got = []
    q = threading.Thread(target=lambda: got.append(s.isTaskManagerStarted))
    q.start()
    q.join(0.3)
    assert q.is_alive() and got == []  # waits for the lock
    leave.set()
    t.join(JOIN)
    q.join(JOIN)
    assert got == [True]
    s.CleanUpByOwnerRequest(PASS)
    assert s.isTaskManagerStarted is False and s.hasLcAnyFailureState is True


def test_release_while_readers_run(published):
    s = LS(PASS)
    drive(s, (C.eLifeMgr, True))
    assert s._SetLifeState(C.eTMgr, None, fatal())
    stop = threading.Event()
    errors, rounds = [], []

    def reader():
        try:
            while not stop.is_set():
                views = []
                read_all(s, views)
                for v in views:
                    v.CleanUp()
                rounds.append(1)
        except Exception as x:  # pragma: no cover - reported below
            errors.append(x)
    readers = [threading.Thread(target=reader) for _ in range(4)]
    for r in readers:
        r.start()
    for _ in range(JOIN * 100):
        if len(rounds) >= 20:
            break
        threading.Event().wait(0.01)
    s.CleanUpByOwnerRequest(PASS)
    seen = len(rounds)
    for _ in range(JOIN * 100):
        if len(rounds) >= seen + 20:
            break
        threading.Event().wait(0.01)
    stop.set()
    for r in readers:
        r.join(JOIN)
    assert not any(r.is_alive() for r in readers) and errors == []
    assert answers(s) == RELEASED and len(rounds) >= seen + 20


# ------------------------------------------------------------ text form

def summary_text(s, words):
    return text("eLifeStateImpl_ToString_02").format(hex(mask(s)), words)


def test_idle_and_release_mode(st, monkeypatch):
    idle = text("eLifeStateImpl_ToString_02").format("0x0", text("eLifeStateImpl_ToString_01"))
    assert st._ToString() == st.ToString() == str(st) == idle == st._ToString(bCompact_=True)
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", lambda: True)
    drive(st, (C.eLifeMgr, True))
    assert st.ToString() == text("eLifeStateImpl_ToString_03").format(" LcStarted")
    assert "0x" not in st.ToString()


def test_slot_words(st, published):
    mid = text("eMisc_Shared_FmtStr_027")
    drive(st, (C.eTMgr, True), (C.eCoreMain, True), (C.eMainXTask, True))
    # no lifecycle word: the summary starts with the separator
    assert st.ToString() == summary_text(st, mid + "TMgrStarted" + mid + "FwMainStarted" + mid + "MainXTaskStarted")
    drive(st, (C.eCoreMain, False))
    assert "FwMainStopped" in st.ToString() and "FwMainStarted" not in st.ToString()
    assert st._SetLifeState(C.eUThrd, None, fatal(code=EC.FE_00102))
    assert st._SetLifeState(C.eXTask, None, fatal(code=EC.FE_00103), atask_=Task(thread=OtherThread()))
    assert st._SetLifeState(C.eMainXTask, None, fatal())
    words = (mid + "TMgrStarted" + mid + "FwMainStopped" + mid + "UThreadFailed" + mid + "XTaskFailed"
             + mid + "MainXTaskFailed")
    first = st._LifeState__firstFrcRecord
    head = summary_text(st, words) + text("eLifeStateImpl_ToString_04").format(first.errorCode)
    assert st.ToString() == head + "\n\t" + st._LifeState__rm.ToString()
    assert st._ToString(True) == st.ToString()  # a failed state is always in full


def test_failed_over_stopped_and_first_code(st, published):
    drive(st, (C.eLifeMgr, True))
    assert st._ToString(bCompact_=True) == st._ToString() == summary_text(st, " LcStarted")
    assert st._SetLifeState(C.eTMgr, None, fatal(code=None))  # anonymous code
    drive(st, (C.eTMgr, False))
    mid = text("eMisc_Shared_FmtStr_027")
    assert mask(st) == F.ebfLcStarted | F.ebfTMgrFailed | F.ebfTMgrStopped
    assert st.ToString().startswith(summary_text(st, " LcStarted" + mid + "TMgrFailed")
                                    + text("eLifeStateImpl_ToString_04").format("-") + "\n\t")
    assert "TMgrStopped" not in st.ToString()


def test_text_without_name_replacement(st, monkeypatch):
    monkeypatch.setattr(_BaseTools, "_ReplaceSubstring", staticmethod(lambda *a, **k: None))
    drive(st, (C.eCoreMain, True))
    assert st.ToString() == summary_text(st, text("eMisc_Shared_FmtStr_027") + "FwSrvStarted")
    assert st._SetLifeState(C.eMainXTask, True)


# ------------------------------------------------------------ setting the state

def params(s, cid, flag, ferr=None, task=None):
    tr = TR._ConvertFromLcCompID(cid, flag)
    p = text("eLifeStateImpl_UpdateLifeState_PreCheckSetRequest_FmtStr_01").format(
        hex(mask(s)), cid.compactName, str(flag), tr.compactName, type(ferr).__name__, type(task).__name__)
    return p, p + text("eMisc_Shared_FmtStr_012").format(s)


OTHER_TASK = Task(uid=99, name="w99", thread=OtherThread())
SAME_TASK = Task(uid=12, name="w12")

# (set-up requests, request, result, report text id and leading arguments or
#  None, mask after, records after, published view or not)
SCENARIOS = {
    "start": ([], (C.eTMgr, True), True, None, F.ebfTMgrStarted, 0, False),
    "second start": ([(C.eTMgr, True)], (C.eTMgr, True), True, None, F.ebfTMgrStarted, 0, None),
    "stop before start": ([], (C.eTMgr, False), True, None, F.ebfTMgrStopped, 0, False),
    "second stop": ([(C.eTMgr, False)], (C.eTMgr, False), False, ("TID_006",), F.ebfTMgrStopped, 0, None),
    "start after stop": ([(C.eTMgr, True), (C.eTMgr, False)], (C.eTMgr, True), False, ("TID_005",),
                         F.ebfTMgrStopped, 0, None),
    "start after failure": ([(C.eTMgr, None)], (C.eTMgr, True), False, ("TID_005",), F.ebfTMgrFailed, 1, None),
    "stop after failure": ([(C.eTMgr, None)], (C.eTMgr, False), True, None,
                           F.ebfTMgrFailed | F.ebfTMgrStopped, 1, True),
    "failure after stop": ([(C.eTMgr, True), (C.eTMgr, False)], (C.eTMgr, None), True, None,
                           F.ebfTMgrStopped | F.ebfTMgrFailed, 1, True),
    "core main failed twice": ([(C.eCoreMain, None)], (C.eCoreMain, None), True, None, F.ebfCoreMainFailed, 1,
                               None),
    "same user task twice": ([(C.eXTask, None, SAME_TASK)], (C.eXTask, None, SAME_TASK), False, (),
                             F.ebfXTaskFailed, 1, None),
    "second user task": ([(C.eXTask, None, SAME_TASK)], (C.eXTask, None, OTHER_TASK), False, ("TID_008", 2),
                         F.ebfXTaskFailed, 1, None),
    "shared group start": ([], (C.eFwDspr, True), True, None, F.ebfIdle, 0, None),
    "shared group stop": ([], (C.eFwThrd, False), True, None, F.ebfIdle, 0, None),
    "shared group failure": ([], (C.eFwDspr, None), True, None, F.ebfFwCompFailed, 1, True),
    "start in failed shared group": ([(C.eProcMgr, None)], (C.eFwDspr, True), False, ("TID_005",),
                                     F.ebfFwCompFailed, 1, None),
    "after lifecycle stop": ([(C.eLifeMgr, True), (C.eLifeMgr, False)], (C.eTMgr, None), False, ("TID_004",),
                             F.ebfLcStopped, 0, None),
    "component of no row": ([], (C.eLcPxy, True), False, ("TID_009", 1), F.ebfIdle, 0, None),
}


def request(s, spec):
    cid, flag, *task = spec
    task = task[0] if task else None
    ferr = fatal(task=task) if flag is None else None
    return cid, flag, ferr, task


def apply_setup(s, setup):
    for spec in setup:
        cid, flag, ferr, task = request(s, spec)
        assert s._SetLifeState(cid, flag, ferr, task), spec


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_set_life_state(st, reports, published, name):
    setup, spec, result, report, after, nrec, view = SCENARIOS[name]
    apply_setup(st, setup)
    published.clear()
    cid, flag, ferr, task = request(st, spec)
    assert st._SetLifeState(cid, flag, frcError_=ferr, atask_=task) is result
    assert mask(st) == after and type(st._LifeState__m) is F and records(st) == nrec
    assert reports == ([] if not report else ["VFE_00413"])
    if view is None:
        assert published == []
    else:
        (t, v, n), = published
        assert t == st.ToString() and n == nrec and (v is not None) is view
        if v is not None:
            assert v.lcCompID == st._LifeState__firstFrcRecord.lcCompID
            v.CleanUp()
    assert st.hasLcAnyFailureState is (records(st) > 0)


@pytest.mark.parametrize("name", [n for n, s in SCENARIOS.items() if s[3]])
def test_set_life_state_system_exit(st, published, monkeypatch, name):
    setup, spec, result, report, after, nrec, view = SCENARIOS[name]
    apply_setup(st, setup)
    cid, flag, ferr, task = request(st, spec)
    p, pcs = params(st, cid, flag, ferr, task)
    tid, *lead = report
    if tid == "TID_009":
        msg = text("eLogMsg_LifeStateImpl_TID_009").format(1, TR._ConvertFromLcCompID(cid, flag).compactName,
                                                           cid.compactName)
    else:
        msg = text("eLogMsg_LifeStateImpl_" + tid).format(*lead, pcs)
    before = mask(st)
    monkeypatch.setattr(vlogport, "_IsVSystemExitEnabled", lambda: True)
    with pytest.raises(SystemExit) as x:
        st._SetLifeState(cid, flag, ferr, task)
    assert x.value.args == (msg,)
    assert mask(st) == before == after and records(st) == nrec
    # the lock is free at once for another thread
    got = []
    t = threading.Thread(target=lambda: got.append(st.isLcStopped))
    t.start()
    t.join(JOIN)
    assert not t.is_alive() and got == [bool(before & F.ebfLcStopped)]


PRE_CHECK = [
    ("component id is a plain integer", lambda: (int(C.eTMgr), True, None, None), "TID_013", ("int",)),
    ("invalid task", lambda: (C.eTMgr, True, None, Task(valid=False)), "TID_014", (1,)),
    ("not a framework task", lambda: (C.eTMgr, True, None, object()), "TID_014", (1,)),
    ("failure without fatal entry", lambda: (C.eTMgr, None, None, None), "TID_014", (2,)),
    ("fatal entry without impact", lambda: (C.eTMgr, None, fatal(impact=None), None), "TID_014", (2,)),
    ("fatal entry of low impact", lambda: (C.eTMgr, None, fatal(impact=EI.eNIByFrcLinkage), None), "TID_014", (2,)),
    ("start with fatal entry", lambda: (C.eTMgr, True, fatal(), None), "TID_014", (3,)),
    ("start flag 1", lambda: (C.eTMgr, 1, None, None), "TID_014", (3,)),
]


@pytest.mark.parametrize("name, make, tid, lead", PRE_CHECK, ids=[p[0] for p in PRE_CHECK])
def test_pre_check_refusals(st, reports, published, monkeypatch, name, make, tid, lead):
    cid, flag, ferr, task = make()
    assert st._SetLifeState(cid, flag, ferr, task) is False
    assert reports == ["VFE_00413"] and mask(st) == 0 and records(st) == 0 and published == []
    monkeypatch.setattr(vlogport, "_IsVSystemExitEnabled", lambda: True)
    with pytest.raises(SystemExit) as x:
        st._SetLifeState(cid, flag, ferr, task)
    if tid == "TID_013":
        assert x.value.args == (text("eLogMsg_LifeStateImpl_TID_013").format(*lead),)
    else:
        assert x.value.args == (text("eLogMsg_LifeStateImpl_TID_014").format(*lead, params(st, cid, flag, ferr,
                                                                                           task)[0]),)


def test_failure_files_a_record_and_links_the_entry(st, published):
    e = fatal(taskName=None, taskID=None)
    assert st._SetLifeState(C.eTMgr, None, e)
    rec = st._LifeState__firstFrcRecord
    assert e.errorImpact is EI.eNIByFrcLinkage and rec._feClone is not e and rec.isReportedByPyThread
    assert rec.hostThreadID == id(threading.current_thread())
    (t, v, n), = published
    assert n == 1 and v.errorCode == EC.FE_00101 and v._feClone is not rec._feClone
    v.CleanUp()


def test_failure_with_a_clone_keeps_its_impact(st, published):
    c = fatal().Clone()
    impact = c.errorImpact
    assert st._SetLifeState(C.eTMgr, None, c)
    assert c.isValid and c.errorImpact is impact and records(st) == 1
    c.CleanUp()
    assert st._LifeState__firstFrcRecord.isValid


def test_refused_record_leaves_everything(st, reports, published):
    owned = fatal(task=Task())
    assert st._SetLifeState(C.eTMgr, None, owned) is False  # the entry belongs to a task, none given
    assert reports == ["VFE_00409", "VFE_00413"] and mask(st) == 0 and records(st) == 0
    assert owned.errorImpact is EI.eByFatalError and published == []


def test_clone_failure_is_reported(st, reports, published, monkeypatch):
    e = fatal()
    monkeypatch.setattr(_FatalLog, "Clone", lambda self: None)
    assert st._SetLifeState(C.eTMgr, None, e) is False
    assert reports == ["VFE_00413"] and mask(st) == 0 and records(st) == 0


def test_rule_checks_on_their_own(st):
    X = _EExecutionCmdID
    P = ls._TransReqPreCheckResult

    def pcr(cid, tr, req, bS=False, bF=False, bR=False):
        return P(None, None, tr, cid, "p", "pc", req, F.ebfTMgrFailed, F.ebfTMgrStopped, None, bS, bF, bR)
    assert st._LifeState__CheckRuleViolation__LcAlreadyStopped(pcr(C.eTMgr, TR.eTMgrStarted,
                                                                   F.ebfTMgrStarted)) is X.eContinueOrOK
    assert st._LifeState__CheckRuleViolation__UnsupportStartStopTransition(
        pcr(C.eFwDspr, TR.eFwSrvStarted, F.ebfFwCompStarted)) is X.eStopOrNOK
    assert st._LifeState__CheckRuleViolation__ResetSameTransition(
        pcr(C.eTMgr, TR.eTMgrStarted, F.ebfTMgrStarted, bR=True)) is X.eStopOrNOK
    assert st._LifeState__CheckRuleViolation__ResetSameTransition(
        pcr(C.eXTask, TR.eXTaskFailed, F.ebfXTaskFailed)) is X.eContinueOrOK
    assert st._LifeState__CheckRuleViolation__StopTransition(
        pcr(C.eTMgr, TR.eTMgrStopped, F.ebfTMgrStopped)) is X.eContinueOrOK
    assert st._LifeState__CheckRuleViolation__StartTransition(
        pcr(C.eTMgr, TR.eTMgrStarted, F.ebfTMgrStarted, bS=True)) is X.eAbortOrFailed


# ------------------------------------------------------------ mends

class CloneRaises(_FatalLog):
    __slots__ = ()

    def Clone(self):
        raise RuntimeError("no clone")


class BadHostTask(Task):
    dHThrd = property(lambda self: (_ for _ in ()).throw(RuntimeError("no host")))


@pytest.mark.parametrize("make", [
    lambda: (C.eTMgr, CloneRaises(LT.FTL, EC.FE_00101), None),
    lambda: (C.eXTask, fatal(), BadHostTask()),
], ids=["clone raises", "host thread raises"])
def test_exception_in_apply_step_restores(st, published, make):
    drive(st, (C.eLifeMgr, True))
    published.clear()
    cid, e, task = make()
    if isinstance(e, CloneRaises):
        e._SetErrorImpact(EI.eByFatalError)
    before = mask(st)
    with pytest.raises(RuntimeError):
        st._SetLifeState(cid, None, e, task)
    assert mask(st) == before and records(st) == 0 and published == []
    assert e.errorImpact is EI.eByFatalError
    assert st._SetLifeState(C.eTMgr, True)
    assert st._SetLifeState(C.eXTask, None, fatal()) and records(st) == 1


def test_task_turning_invalid_leaves_no_record(st, reports, published):
    reads = []

    def valid():
        reads.append(1)
        return len(reads) <= 2  # valid for the pre-check and the filing, not for the look-up
    task = Task(valid=valid)
    e = fatal(task=task)
    reads.clear()
    assert st._SetLifeState(C.eXTask, None, e, task) is False
    assert reports == ["VFE_00413"] and mask(st) == 0 and records(st) == 0
    assert st._LifeState__rm._FrcRecMgr__ar is None
    assert st._SetLifeState(C.eTMgr, True)
    assert st._SetLifeState(C.eXTask, None, fatal()) and records(st) == 1


def test_no_clone_is_left_behind(st, published, monkeypatch):
    made = []
    orig = _FatalLog.Clone

    def tracking(self):
        c = orig(self)
        made.append(c)
        return c
    monkeypatch.setattr(_FatalLog, "Clone", tracking)
    assert st._SetLifeState(C.eTMgr, None, fatal())
    views = [v for _, v, _ in published] + [st.lifeFrcView, st.GetLcCompFrcView(C.eTMgr)]
    held = [st._LifeState__firstFrcRecord._feClone] + [v._feClone for v in views]
    assert all(any(c is h for h in held) or c.isInvalid for c in made)
    assert sum(c.isValid for c in made) == len(held) == 4
    for v in views:
        v.CleanUp()
    assert all(c.isInvalid for c in made if c is not held[0])


def test_text_failure_in_publish_still_tells_the_registry(st, published, monkeypatch):
    def broken():
        raise RuntimeError("no mode")
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", broken)
    with pytest.raises(RuntimeError):
        st._SetLifeState(C.eTMgr, None, fatal())
    (t, v, n), = published
    assert t == "" and v is not None and n == 1
    assert mask(st) == F.ebfTMgrFailed and records(st) == 1  # the applied change stands
    v.CleanUp()


# ------------------------------------------------------------ concurrency

def test_concurrent_requests_and_queries(reports, published):
    s = LS(PASS)
    stop = threading.Event()
    errors, views = [], []
    drive(s, (C.eLifeMgr, True))

    def requester(k):
        host = OtherThread() if k % 2 else None
        task = Task(uid=100 + k, name=f"w{k}", thread=host) if host else None
        comps = [C.eTMgr, C.eCoreMain, C.eMainXTask, C.eFwDspr, C.eFwThrd, C.eUThrd]
        try:
            for i in range(60):
                cid = comps[(i + k) % len(comps)]
                kind = i % 3
                if kind == 2:
                    s._SetLifeState(cid, None, fatal(), task if cid not in (C.eTMgr, C.eCoreMain) else None)
                else:
                    s._SetLifeState(cid, kind == 0, None, task)
                s._SetLifeState(C.eXTask, None, fatal(task=task), task)
        except Exception as x:
            errors.append(x)

    def reader():
        try:
            while not stop.is_set():
                read_all(s, views)
        except Exception as x:
            errors.append(x)
    workers = [threading.Thread(target=requester, args=(k,)) for k in range(4)]
    readers = [threading.Thread(target=reader) for _ in range(3)]
    for t in workers + readers:
        t.start()
    for t in workers:
        t.join(JOIN)
    stop.set()
    for t in readers:
        t.join(JOIN)
    assert not any(t.is_alive() for t in workers + readers), "deadlock"
    assert errors == []
    # a Failed bit is set exactly when a record exists
    assert s.hasLcAnyFailureState is (records(s) > 0)
    recs = s._LifeState__rm._FrcRecMgr__ar or []
    groups = {C.eTMgr: "isTaskManagerFailed", C.eCoreMain: "isCoreMainFailed", C.eMainXTask: "isMainXTaskFailed",
              C.eFwDspr: "isFwCompFailed", C.eFwThrd: "isMiscCompFailed", C.eUThrd: "isUThreadFailed",
              C.eXTask: "isXTaskFailed"}
    for cid, q in groups.items():
        assert getattr(s, q) is any(r.lcCompID == cid for r in recs), cid
    # every view handed out is independent of the records
    clones = [r._feClone for r in recs]
    assert all(v._feClone is not c for v in views for c in clones)
    s.CleanUpByOwnerRequest(PASS)
    assert all(v.isValid for v in views)
    for v in views:
        v.CleanUp()
    for _, v, _ in published:
        if v is not None:
            v.CleanUp()


# ------------------------------------------------------------ failure registry (fresh interpreter)

REGISTRY = r"""
import threading
from _rfw.fwssys.fwcore.lc.lifestate import _LifeState, _ELifeStateFlag
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID as C
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure, _LifeXStateHistory, _ELifeXState
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwssys.fwcore.logging import vlogport

h = _LifeXStateHistory(5)
_LcFailure._SetLifeXStateHistory(h)
s = _LifeState(9)
out = []
out.append(s._SetLifeState(C.eLifeMgr, True))
out.append(_LcFailure.IsLcErrorFree())
out.append(_LcFailure._GetCurrentLifeState() == str(s))
out.append(_LcFailure._GetCurrentLcFRC() is None)
e = _FatalLog(LT.FTL, EC.FE_00101, taskName_="t", taskID_=3, shortMsg_="x")
e._SetErrorImpact(EI.eByFatalError)
MODE
out.append(res)
out.append(_LcFailure.IsLcErrorFree())
v = _LcFailure._GetCurrentLcFRC()
out.append(v is not None and v.lcCompID == C.eTMgr and v.errorCode == EC.FE_00101)
out.append(_LcFailure._GetCurrentLifeState())
out.append(h.IsLcExecutionStateSet(_ELifeXState.eLcRuntimeFailure))
f = _LcFailure._GetLcFailure()
out.append(f is not None and f.errorCode == EC.FE_00101)
print(repr(out))
"""


@pytest.mark.parametrize("mode", ["plain", "text form raises"])
def test_registry_is_told(mode):
    if mode == "plain":
        code = REGISTRY.replace("MODE", "res = s._SetLifeState(C.eTMgr, None, e)\nTXT = str(s)")
    else:
        code = REGISTRY.replace("MODE", (
            "def broken():\n    raise RuntimeError('x')\n"
            "vlogport._IsReleaseModeEnabled = broken\n"
            "try:\n    s._SetLifeState(C.eTMgr, None, e)\n    res = 'returned'\n"
            "except RuntimeError:\n    res = 'raised'\n"))
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    out = eval(r.stdout.strip().splitlines()[-1])
    assert out[:4] == [True, True, True, True]
    assert out[5:7] == [False, True] and out[8:] == [True, True]
    if mode == "plain":
        assert out[4] is True and "TMgrFailed" in out[7]
    else:
        assert out[4] == "raised" and out[7] == ""
