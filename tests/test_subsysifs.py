"""Interfaces of the subsystems: bare answers, call shapes, accessors,
constructor chaining, owner protection, the null run state and the class
shapes of their implementers; the child-process state and the driver token
of the lifecycle execution state."""
import inspect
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
SETTERS = ("isPrivilegedTask", "isSyncTask", "aliasName", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
           "isExternalQueueEnabled", "isExternalQueueBlocking", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS")
TASK_CONFIG = ("isValid", "isFrozen", "isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName", "isRunPhaseEnabled",
               "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isInternalQueueEnabled", "isExternalQueueEnabled",
               "isExternalQueueBlocking", "isCyclicRunPhase", "isSingleCycleRunPhase", "runPhaseFrequencyMS",
               "runPhaseMaxProcessingTimeMS")
XUNIT_QUERIES = ("_isAttachedToFW", "_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled",
                 "_isFailed", "_isStopping", "_isCanceling", "_isAborting", "_isTerminated", "_isTerminating",
                 "_taskUID", "_taskName", "_taskConfig")

CLASSES = [
    ("ifxthread", "_ITaskConfig", (), [P(n, setter=n in SETTERS) for n in TASK_CONFIG] + [
        O("ToString"), O("CloneProfile"), O("_AssignProfile", "rhs_", required=("rhs_",)),
    ]),
    ("ifxthread", "_IXUnit", (), [P(n) for n in XUNIT_QUERIES] + [
        O("_Start", anyargs=True), O("_Stop", "bCancel_", "bCleanupDriver_"), O("_Join", "timeout_"),
        O("_SelfCheck"), O("_ToString", anyargs=True),
    ]),
    ("ifxthread", "_IClientTask", (), [
        P("_isSyncTask"), P("_isErrorFree"), P("_isFatalErrorFree"), P("_taskAliasName"), P("_currentError"),
        P("_curRunPhaseIterationNo"), P("_taskCompUID"),
        O("_DetachFromFW"), O("_GetTaskOwnedData", "bDeser_"),
        O("_SetTaskOwnedData", "tskData_", "bSer_", required=("tskData_",)), O("_ClearCurrentError"),
        O("_SetTaskError", "bFatal_", "errMsg_", "errCode_", required=("bFatal_", "errMsg_")),
        O("_TriggerQueueProcessing", "bExtQueue_", required=("bExtQueue_",)),
    ]),
    ("ifxthread", "_IXTask", (), [
        P("isAborting"),
        O("SendMessage", "rxTask_", "msgLabelID_", "msgClusterID_", "msgPayload_", required=("rxTask_",)),
        O("BroadcastMessage", "msgLabelID_", "msgClusterID_", "msgPayload_", required=("msgLabelID_",)),
        O("TriggerExternalQueueProcessing"), P("isMainTask"), P("taskConfig"), O("SelfCheckSleep", "sleepTime_"),
    ]),
    ("ifxthread", "_IUTaskConn", (), [
        P("_isUTConnected"), P("_taskUID"), P("_taskConfig"), P("_xCard"), P("_utAgent"), O("_IncEuRNumber"),
        O("_UpdateUTD", "atask_", required=("atask_",)),
        O("_PcSetLifeProxy", "lcPxy_", "bForceUnset_", required=("lcPxy_",)),
        O("_DisconnectUTask", "bDetachApiRequest_"), O("CleanUp"),
    ]),
    ("ifxthread", "_IUTAgent", (), [P("_xUnit"), P("_xtInst"), P("_uTask", setter=True)]),
    ("ifxthread", "_ITTMgr", (), [
        O("_HMDivCH"), O("_GetCurTask", "bAutoEncl_"),
        O("_GetXTasks", "bRunningOnly_", "bJoinableOnly_", "bUID_", "lstUIDs_"),
        O("_GetProxyInfoReplacementData"), O("_GetTaskErrorByTID", "taskID_", required=("taskID_",)),
        O("_SetLcMonitorImpl", "lifeMonImpl_", required=("lifeMonImpl_",)),
        O("_InjectLifeProxy", "lifeProxy_", required=("lifeProxy_",)),
        O("_StopAllTasks", "bCleanupStoppedTasks_", "lstSkipTaskIDs_"), O("_HMDivCB", "frcTask_"),
        O("_AddTaskEntry", "taskInst_", "bRemoveAutoEnclTE_", required=("taskInst_",)),
        O("_DetachTask", "taskInst_", "cleanup_", required=("taskInst_",)),
    ]),
    ("ifcoretask", "_ICoreTask", (), [
        P("isAborting", False), P("dtaskName"), P("dtaskStatusID"), P("taskError"), P("sendOperator"),
        P("_isInvalid", True), P("_isCoreThread", False), P("_isAlive", False), P("_hpKA", False),
        P("_isAutoStartEnclHThrdEnabled", False), P("_daprofile"), P("_xcard"), P("_dxUnit"), P("_tdMtx"),
        P("_tstMtx"), P("_xrNumber", -1), P("_dTask", SELF), P("_utConn"), P("_logPrefixCtr"),
        O("_GetTaskXPhase"), O("_GetTaskApiContext"), O("_GetLcCompID"), O("_ToString"), O("_IncEuRNumber"),
        O("_PropagateLifeProxy", "lifeProxy_"), O("_SelfCheckTask"),
        O("_SetGetTaskStatus", "newSt_", required=("newSt_",)),
        O("_CheckSetTaskStatus", "newState_", "bSetOnly_", required=("newState_",)), O("_CheckNotifyLcFailure"),
        O("_HandleXcp", "xcp_", "bCaughtByApiXtor_", required=("xcp_",)),
        O("_StartTask", "semStart_", "tskOpPCheck_", "curTask_"),
        O("_StopTask", "bCancel_", "semStop_", "tskOpPCheck_", "curTask_"),
        O("_JoinTask", "timeout_", "tskOpPCheck_", "curTask_"),
    ]),
    ("iftadminimpl", "_ITMgrImpl", (), [
        P("_isTMgrAvailable"), O("_IsCurTask", "taskID_", required=("taskID_",)),
        O("_CreateTask", "fwtPrf_", "rbl_", "taskName_", "enclHThrd_", "rmask_", "delayedStartMS_", "args_",
          "kwargs_", "tpAttrs_", "bStart_", "tskOpPCheck_"),
        O("_CreateThread", "fwthrdPrf_", "utConn_", "taskName_", "enclHThrd_", "bStart_", "thrdTgtCIF_", "args_",
          "kwargs_", "tpAttrs_", "tskOpPCheck_"),
        O("_GetCurTaskEmblem"), O("_GetTask", "taskID_", "bDoWarn_", required=("taskID_",)),
        O("_GetTaskID", "taskName_", required=("taskName_",)),
        O("_GetTaskEmblem", "taskID_", "bDoWarn_", required=("taskID_",)), O("_GetTaskError", "taskID_"),
        O("_StartTask", "taskID_", "tskOpPCheck_", required=("taskID_",)),
        O("_StopTask", "taskID_", "bCancel_", "bRemoveTask_", "tskOpPCheck_", required=("taskID_",)),
        O("_JoinTask", "taskID_", "timeout_", "tskOpPCheck_", required=("taskID_",)),
        O("_SelfCheckTask", "taskID_", required=("taskID_",)),
        O("_StartUTask", "utConn_", "tskOpPCheck_", required=("utConn_",)),
        O("_StopUTask", "utConn_", "bCancel_", "bCleanupDriver_", "tskOpPCheck_", required=("utConn_",)),
        O("_JoinUTask", "utConn_", "timeout_", "tskOpPCheck_", required=("utConn_",)),
    ]),
    ("ifcoreapiconn", "_ICoreApiConn", (PASS,), [
        O("_IsLcErrorFree"), O("_IsXTaskRunning", "xtUID_", required=("xtUID_",)), O("_GetLcFailure"),
        O("_GetXTask", "xtUID_"), O("_GetCurXTask", "bRcTask_"), O("_GetCurRcTask"), O("_StopFW"), O("_JoinFW"),
        O("_JoinTasks", "tasks_", "timeout_"), O("_JoinProcesses", "procs_", "timeout_"),
        O("_TerminateProcesses", "procs_"), O("_CleanUpByOwnerRequest"),
    ]),
    ("ifcoremain", "_ICoreMain", (), [
        O("_StartCoreMain", "semStart_", required=("semStart_",)), O("_StopCoreMain", "semStop_"),
        O("_FinalizeCustomSetup"),
        O("_ProcShutdownAction", "sdAction_", "failedCompID_", "frcError_", "atask_", required=("sdAction_",)),
    ]),
    ("tiflifemgr", "_TILcManager", (PASS,), [
        O("_TIFOnLcFailure", "failedCompID_", "frcError_", "atask_", "bPrvRequestReply_",
          required=("failedCompID_", "frcError_", "atask_", "bPrvRequestReply_")),
        O("_TIFOnLcShutdownRequest", "sdRequest_", required=("sdRequest_",)),
        O("_TIFFinalizeStopFW", "bCleanUpLifeMgr_", required=("bCleanUpLifeMgr_",)),
        O("_HMBS", "ppass_", "startOptions_", "mainXT_", required=("ppass_", "startOptions_")),
    ]),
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

@pytest.mark.parametrize("module, name, args, mode", [
    ("ifxproc", "_IXProcConn", (), "next"),
    ("ifdispdelegate", "_IDispAgent", (), "next"),
    ("ifcoremain", "_ICoreMain", (), "next"),
    ("ifcoreapiconn", "_ICoreApiConn", (PASS,), "next"),
    ("iftadminimpl", "_ITMgrImpl", (), "none"),
    ("ifxproc", "_IXProcDelegate", (), "none"),
    ("ifxproc", "_ISvcProcMgr", (), "none"),
    ("ifliferunstate", "_HCSLZ", (), "none"),
    ("ifxthread", "_IClientTask", (), "base"),
    ("ifxthread", "_IXTask", (), "base"),
    ("ifxthread", "_IUTAgent", (), "base"),
    ("tiflifemgr", "_TILcManager", (PASS,), "base"),
])
def test_constructor_chaining(module, name, args, mode, monkeypatch):
    """next: the constructor that follows in the object's method order runs
    with the arguments given; base: the interface's base constructor runs
    with them; none: no other constructor runs."""
    iface = getattr(importlib.import_module(IFS + module), name)
    base = iface.__bases__[0]
    calls = []

    def record(self, *a):
        calls.append((type(self).__name__, a))
        if isinstance(self, _AbsSlotsObject):
            _AbsSlotsObject.__init__(self)

    Rec = type("Rec", (base if base is not object else _AbsSlotsObject,), {"__slots__": (), "__init__": record})
    Impl = type("Impl", (iface, Rec), {"__slots__": ()})
    assert Impl.__mro__[1:3] == (iface, Rec)
    if mode == "base":
        monkeypatch.setattr(base, "__init__", record)
    obj = Impl(*args)
    assert calls == ([] if mode == "none" else [("Impl", args)])
    with pytest.raises(TypeError):
        Impl(*args, 1)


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


# ----------------------------------------------------------- text forms

@pytest.mark.parametrize("module, name", [
    ("ifxthread", "_IXUnit"), ("ifxthread", "_IClientTask"), ("ifcoretask", "_ICoreTask"),
])
def test_text_form_is_that_of_to_string(module, name):
    iface = getattr(importlib.import_module(IFS + module), name)
    seen = []

    def to_string(self, *args, **kwargs):
        seen.append((args, kwargs))
        return "unit text"

    Impl = type("Impl", (iface,), {"__slots__": (), "_ToString": to_string})
    assert str(Impl()) == "unit text" and seen == [((), {})]
    with pytest.raises(TypeError):
        str(iface())      # the bare _ToString answers None


@pytest.mark.parametrize("name", ["_ITaskConfig", "_IUTaskConn"])
def test_bare_text_form_answers_none(name):
    iface = getattr(importlib.import_module(IFS + "ifxthread"), name)
    assert iface().__str__() is None
    with pytest.raises(TypeError):
        str(iface())


# ------------------------------------------------------- owner protection

@pytest.mark.parametrize("module, name", [("ifcoreapiconn", "_ICoreApiConn"), ("tiflifemgr", "_TILcManager")])
def test_owner_protection(module, name):
    iface = getattr(importlib.import_module(IFS + module), name)
    cleaned = []

    class Impl(iface):
        __slots__ = ()

        def _CleanUpByOwnerRequest(self):
            cleaned.append(self)

    obj = Impl(PASS)
    assert isinstance(obj, _ProtAbsSlotsObject) and obj._myPPass == PASS
    obj.CleanUp()
    obj.CleanUpByOwnerRequest(PASS + 1)
    assert cleaned == []
    obj.CleanUpByOwnerRequest(PASS)
    obj.CleanUpByOwnerRequest(PASS)
    assert cleaned == [obj] and obj._myPPass is None


def test_lifecycle_manager_interface_is_a_driver_token():
    from _rfw.fwssys.assys.ifs.tiflifemgr import _TILcManager
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateDriver
    assert _TILcManager.__bases__ == (_LifeXStateDriver,)
    assert isinstance(_TILcManager(PASS), _LifeXStateDriver)
    assert "_CleanUpByOwnerRequest" not in vars(_TILcManager)
    from _rfw.fwssys.assys.ifs.ifcoreapiconn import _ICoreApiConn
    bare = _ICoreApiConn(PASS)
    assert bare._CleanUpByOwnerRequest() is None
    bare.CleanUpByOwnerRequest(PASS)
    assert bare._myPPass is None


# --------------------------------------------------- implementer shapes

def ifs(module):
    return importlib.import_module(IFS + module)


class ProxyClient(_AbsSlotsObject):
    """Shape of the lifecycle-proxy client base: slotted, first base."""
    __slots__ = ("_pxy",)

    def __init__(self):
        _AbsSlotsObject.__init__(self)
        self._pxy = None

    def _PcSetLifeProxy(self, lcPxy_, bForceUnset_=False):
        self._pxy = None if bForceUnset_ else lcPxy_


def test_task_manager_shape():
    x, t = ifs("ifxthread"), ifs("iftadminimpl")

    class TaskManager(_AbsSlotsObject):
        __slots__ = ()

        def __init__(self):
            _AbsSlotsObject.__init__(self)

        def StopTask(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None):
            return self._StopTask(taskID_=taskID_, bCancel_=bCancel_, bRemoveTask_=bRemoveTask_,
                                  tskOpPCheck_=tskOpPCheck_)

    class TaskAdminImpl(TaskManager, t._ITMgrImpl, x._ITTMgr):
        __slots__ = ("_table",)

        def __init__(self):
            TaskManager.__init__(self)
            t._ITMgrImpl.__init__(self)
            x._ITTMgr.__init__(self)
            self._table = {}

        def _StopTask(self, taskID_, bCancel_=False, bRemoveTask_=True, tskOpPCheck_=None):
            return (taskID_, bCancel_, bRemoveTask_)

    impl = TaskAdminImpl()
    assert isinstance(impl, t._ITMgrImpl) and isinstance(impl, x._ITTMgr)
    assert impl.StopTask(7, bCancel_=True) == (7, True, True)
    assert impl._GetCurTask(bAutoEncl_=True) is None and impl._isTMgrAvailable is None


def test_runnable_and_user_task_connection_shapes():
    x, d = ifs("ifxthread"), ifs("ifdispdelegate")

    class FaultHandler(ProxyClient):
        __slots__ = ("_fh",)

    class AbsFwXUnit(x._IXUnit):
        __slots__ = ()

        def _ToString(self, *args_, **kwargs_):
            return "rbl"

    class Runnable(d._IDispAgent, FaultHandler, AbsFwXUnit):
        __slots__ = ("_name",)

        def __init__(self):
            d._IDispAgent.__init__(self)
            FaultHandler.__init__(self)
            AbsFwXUnit.__init__(self)
            self._name = "rbl"

        @property
        def _agentName(self):
            return self._name

    r = Runnable()
    assert isinstance(r, x._IXUnit) and isinstance(r, d._IDispAgent)
    assert r._agentName == "rbl" and r._isOperating is None and str(r) == "rbl"
    assert r._PushMessage(msg_=None, msgDump_=b"") is None

    class ClientTaskConn(ProxyClient, x._IUTaskConn):
        __slots__ = ("_n",)

        def __init__(self):
            ProxyClient.__init__(self)
            x._IUTaskConn.__init__(self)
            self._n = None

        def _IncEuRNumber(self):
            self._n = (self._n if self._n is not None else -2) + 1

    c = ClientTaskConn()
    c._PcSetLifeProxy("proxy")            # the client base comes first in the method order
    c._IncEuRNumber()
    assert c._pxy == "proxy" and c._n == -1 and c._utAgent is None


def test_core_main_shape():
    c = ifs("ifcoremain")
    inits = []

    class AbsCoreTask(ProxyClient):
        __slots__ = ("_state",)

        def __init__(self):
            ProxyClient.__init__(self)
            inits.append("task")

    class CoreMain(AbsCoreTask, c._ICoreMain):
        __slots__ = ()

        def __init__(self):
            AbsCoreTask.__init__(self)
            c._ICoreMain.__init__(self)   # reaches the object base a second time: no-op

        def _StartCoreMain(self, semStart_):
            return semStart_ is None

    assert CoreMain.__mro__.index(c._ICoreMain) < CoreMain.__mro__.index(_AbsSlotsObject)
    cm = CoreMain()
    assert inits == ["task"] and cm._StartCoreMain(None) is True and cm._StopCoreMain() is None
    cm.CleanUp()


def test_lifecycle_manager_shape():
    a, t = ifs("ifcoreapiconn"), ifs("tiflifemgr")

    class CoreApiConnector(a._ICoreApiConn):
        __slots__ = ("__l", "__bA")

        def __init__(self, ppass_):
            a._ICoreApiConn.__init__(self, ppass_)
            self.__l, self.__bA = None, False

        def _CleanUpByOwnerRequest(self):
            self.__bA = None

    class LcManager(CoreApiConnector, t._TILcManager):
        __slots__ = ()

        def __init__(self, ppass_):
            CoreApiConnector.__init__(self, ppass_)
            t._TILcManager.__init__(self, ppass_)

        def _HMBS(self, ppass_, startOptions_, mainXT_=None):
            return ppass_ == self._myPPass

    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateDriver
    mgr = LcManager(PASS)
    assert isinstance(mgr, _LifeXStateDriver) and isinstance(mgr, a._ICoreApiConn)
    assert mgr._HMBS(PASS, startOptions_=None) is True and mgr._IsLcErrorFree() is None
    mgr.CleanUp()
    assert mgr._myPPass == PASS
    mgr.CleanUpByOwnerRequest(PASS)
    assert mgr._myPPass is None


def test_public_task_chains():
    x = ifs("ifxthread")
    from zeqkitrte.api.apiports import ITask
    assert issubclass(x._IUTAgent, x._IXTask) and issubclass(x._IXTask, ITask)
    assert isinstance(x._IUTAgent(), ITask) and isinstance(x._IClientTask(), x._IXUnit)
    assert x._IClientTask.__bases__ == (x._IXUnit,)


def test_send_message_defaults_are_the_dont_care_member():
    x = ifs("ifxthread")
    from zeqkitrte.api.cconsts import EXmsgPredefinedID
    dont_care = EXmsgPredefinedID.DontCare
    send = inspect.signature(x._IXTask.SendMessage).parameters
    assert [p.default for p in send.values()][2:] == [dont_care, dont_care, None]
    assert all(p.default is dont_care for p in send.values() if p.name in ("msgLabelID_", "msgClusterID_"))
    broadcast = inspect.signature(x._IXTask.BroadcastMessage).parameters
    assert broadcast["msgClusterID_"].default is dont_care and broadcast["msgPayload_"].default is None


@pytest.mark.parametrize("module", ["ifcoremain", "tiflifemgr", "ifcoretask", "acoretask"])
def test_task_bindings_load_alone(module, py_run):
    """Each module that names the abstract framework task or the task-operation
    pre-check at load imports alone in a fresh interpreter."""
    path = ("_rfw.fwssys.fwcore.ipc.tsk." if module == "acoretask" else "_rfw.fwssys.assys.ifs.") + module
    r = py_run(f"import sys, {path} as m\n"
               "print(getattr(m, '_AbsCoreTask', None) is not None or hasattr(m, '_ATaskActPreCheck'),"
               " sys._is_gil_enabled())")
    assert r.stdout.split() == ["True", "False"], r.stderr
