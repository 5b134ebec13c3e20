"""Task utilities, second share: the start of host threads and the pre-run
delay, the millisecond sleep, the identifier counters, the run-progress and
self-check enumerations, the mask of invalid task-right bits, the API
identifiers and tags, and the XTask and runnable API guides."""
import threading
import time

import pytest

import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI, _EExecutionCmdID as XC
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject, _AtomicInteger
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

T = tt._TaskTools
PH = tt._ETaskXPhaseID
XT = tt._EUTaskApiFuncTag
RT = tt._ERblApiFuncTag
RID = tt._ERblApiID
COUNTERS = ["_TaskTools__nextUTaskID", "_TaskTools__nextAEnclTaskID", "_TaskTools__nextCoreTaskID",
            "_TaskTools__nextPUID"]


def text(tid, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    return t.format(*args) if args else t


@pytest.fixture
def fresh_counters():
    T._DepInjection(DI.eDeInject)
    yield
    T._DepInjection(DI.eDeInject)


@pytest.fixture
def delay():
    old = T._TaskTools__thrdPreRunDelayMS
    yield
    T._TaskTools__thrdPreRunDelayMS = old


# ------------------------------------------------------------ class attributes, counters

def test_class_attributes_in_order():
    names = [n for n in vars(T) if n.startswith("_TaskTools__") and not callable(getattr(T, n))]
    assert names[:7] == ["_TaskTools__bGDFT", "_TaskTools__nextPUID", "_TaskTools__nextUTaskID",
                         "_TaskTools__nextCoreTaskID", "_TaskTools__MAIN_PYTHREAD", "_TaskTools__nextAEnclTaskID",
                         "_TaskTools__thrdPreRunDelayMS"]


@pytest.mark.parametrize("cmd", [DI.eInject, DI.eDontCare, DI.eFinalize])
def test_injection_creates_counters(fresh_counters, cmd):
    T._DepInjection(cmd)
    assert [getattr(T, n).value for n in COUNTERS] == [501000, 101000, 1001, 2000]
    assert all(isinstance(getattr(T, n), _AtomicInteger) for n in COUNTERS)
    uid = T.GetNextTaskID(True)
    assert (uid.uid, uid.index) == (501001, 1)
    assert T.GetNextTaskID(False, bAEnclHThrd_=True).uid == 101001
    assert T.GetNextTaskID(False).uid == 1002
    pid = T.GetNextProcessID()
    assert (pid.uid, pid.index) == (2001, 1)
    T._DepInjection(DI.eReInject)
    assert T.GetNextTaskID(False).uid == 1003
    T._DepInjection(DI.eDeInject)
    assert all(getattr(T, n) is None for n in COUNTERS)
    assert T.GetNextTaskID(False).uid == 1002


def test_deinjection_on_fresh_class_sets_only_the_gil_flag(fresh_counters):
    T._DepInjection(DI.eDeInject)
    assert all(getattr(T, n) is None for n in COUNTERS) and T._TaskTools__bGDFT is not None


def test_first_requests_from_many_threads_form_one_run(fresh_counters):
    for _ in range(3):
        T._DepInjection(DI.eDeInject)
        barrier = threading.Barrier(8)
        ids, lock = [], threading.Lock()

        def req():
            barrier.wait(timeout=10)
            for _ in range(50):
                v = T.GetNextTaskID(False).uid
                with lock:
                    ids.append(v)

        ts = [threading.Thread(target=req) for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(timeout=30)
            assert not t.is_alive()
        assert sorted(ids) == list(range(1002, 1002 + 400))


def test_deinjection_racing_requests_raises_nothing(fresh_counters):
    errors = []
    stop = threading.Event()

    def req():
        try:
            while not stop.is_set():
                T.GetNextTaskID(True)
                T.GetNextProcessID()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    ts = [threading.Thread(target=req) for _ in range(4)]
    for t in ts:
        t.start()
    for _ in range(300):
        T._DepInjection(DI.eDeInject)
        T._DepInjection(DI.eInject)
    stop.set()
    for t in ts:
        t.join(timeout=30)
        assert not t.is_alive()
    assert not errors


# ------------------------------------------------------------ thread start, delay, sleep

def test_start_hthread_table(delay):
    ran = threading.Event()
    t = threading.Thread(target=ran.set)
    assert T._StartHThread(t) is True
    assert ran.wait(10)
    t.join(10)
    T._TaskTools__thrdPreRunDelayMS = None
    hold = threading.Event()
    t2 = threading.Thread(target=hold.wait, args=(10,))
    t0 = time.monotonic()
    assert T._StartHThread(t2, bNPRD_=False) is True
    assert time.monotonic() - t0 < 1.0 and T._TaskTools__HMPRVZ() == 0 and T._TaskTools__thrdPreRunDelayMS == 0
    assert T._StartHThread(t2) is False
    hold.set()
    t2.join(10)
    assert T._StartHThread(None) is False and T._StartHThread(object()) is False
    with pytest.raises(RuntimeError):
        T._StartHThread(t2)


def test_pre_run_delay(delay):
    T._TaskTools__thrdPreRunDelayMS = None
    assert T._HMVPR() is None and T._TaskTools__thrdPreRunDelayMS == 0
    T._TaskTools__thrdPreRunDelayMS = 250
    t0 = time.monotonic()
    T._HMVPR()
    assert time.monotonic() - t0 >= 0.24
    T._TaskTools__thrdPreRunDelayMS = -5
    t0 = time.monotonic()
    T._HMVPR()
    assert time.monotonic() - t0 < 0.2


@pytest.mark.parametrize("ms, least", [(0, 0.0009), (-5, 0.0009), (2.5, 0.0009), (None, 0.0009), (40, 0.039)])
def test_sleep(ms, least):
    t0 = time.monotonic()
    assert T.SleepMS(ms) is None
    took = time.monotonic() - t0
    assert least <= took < least + 1.0


def test_sleep_detaches():
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.05)
    before = count[0]
    T.SleepMS(200)
    after = count[0]
    stop.set()
    t.join(10)
    assert after > before


# ------------------------------------------------------------ enumerations

@pytest.mark.parametrize("member, value, ready, setup, post", [
    ("eReadyToRun", 220, True, False, False), ("eExecuteSetupDone", 221, False, True, False),
    ("eExecuteRunDone", 222, False, False, False), ("eExecuteTeardownDone", 223, False, False, True),
    ("eRunDone", 224, False, False, True),
])
def test_run_progress(member, value, ready, setup, post):
    m = getattr(tt._ERunProgressID, member)
    assert m.value == value and tt._ERunProgressID(value) is m
    assert (m.isReadyToRun, m.isExecuteSetupDone, m.isPostRunPhase) == (ready, setup, post)


@pytest.mark.parametrize("member, value, nok, stop, abort", [
    ("eScrNA", 0, False, False, False), ("eScrOK", 1, False, False, False),
    ("eScrStop", 2, True, True, False), ("eScrAbort", 3, True, False, True),
])
def test_self_check_results(member, value, nok, stop, abort):
    m = getattr(tt._ETaskSelfCheckResultID, member)
    assert m.value == value and (m._isScrNOK, m._isScrStop, m._isScrAbort) == (nok, stop, abort)


def test_task_right_mask(fw_reports):
    TR = tt._ETaskRightFlag
    ok = [TR.eCoreTask, TR.eClientTask | TR.eXTaskTask | TR.eErrorObserver, TR.eNone, TR(0x10000)]
    assert all(TR._IsValidTaskRightMask(m) is True for m in ok)
    assert TR._IsValidTaskRightMask(TR(0x20)) is False and fw_reports == []
    assert TR._IsValidTaskRightMask(0x8000) is False and fw_reports == ["FE_00103"]


# ------------------------------------------------------------ API tags

RBL = [  # tag, value, function, execution API, phase, phase for a user task
    ("eRFTRunExecutable", 1, "_RunExecutable", True, PH.eRblRun, PH.eXTaskRun),
    ("eRFTSetUpExecutable", 2, "_SetUpExecutable", True, PH.eRblSetup, PH.eXTaskSetup),
    ("eRFTTearDownExecutable", 4, "_TearDownExecutable", True, PH.eRblTeardown, PH.eXTaskTeardown),
    ("eRFTProcessInternalMsg", 8, "_ProcessInternalMsg", True, PH.eRblProcIntMsg, PH.eXTaskProcIntMsg),
    ("eRFTProcessExternalMsg", 16, "_ProcessExternalMsg", True, PH.eRblProcExtMsg, PH.eXTaskProcExtMsg),
    ("eRFTProcessInternalQueue", 32, "_ProcessInternalQueue", True, PH.eRblProcIntQueue, PH.eRblProcIntQueue),
    ("eRFTProcessExternalQueue", 64, "_ProcessExternalQueue", True, PH.eRblProcExtQueue, PH.eRblProcExtQueue),
    ("eRFTOnTimeoutExpired", 128, "_OnTimeoutExpired", True, PH.eRblMisc, PH.eRblMisc),
    ("eRFTOnRunProgressNotification", 256, "_OnRunProgressNotification", True, PH.eRblMisc, PH.eRblMisc),
    ("eRFTPrepareCeasing", 512, "_PrepareCeasing", False, PH.eNA, PH.eNA),
    ("eRFTRunCeaseIteration", 1024, "_RunCeaseIteration", False, PH.eNA, PH.eNA),
    ("eRFTProcFwcErrorHandlerCallback", 2048, "_ProcFwcErrorHandlerCallback", False, PH.eNA, PH.eNA),
]


@pytest.mark.parametrize("tag, value, name, execApi, phase, uphase", RBL)
def test_runnable_tags(tag, value, name, execApi, phase, uphase):
    t = getattr(RT, tag)
    assert t.value == value and t.functionName == name and t.isRunnableExecutionAPI is execApi
    assert t.MapToTaskExecutionPhaseID() is phase and t.MapToTaskExecutionPhaseID(bUTask_=True) is uphase
    assert getattr(RT, "IsEnabled" + tag[4:])(t) is True


def test_tag_enumerations():
    assert list(RT.__members__)[0] == "eNone" and [m.value for m in RT] == [1 << i for i in range(12)]
    assert RID.eRunExecutable != 0 and RID.eRunExecutable.value == 0 and tt._EUTaskApiID.eRunXTask == 0
    six = RT.eRFTSetUpExecutable | RT.eRFTTearDownExecutable
    assert six.functionName == "_SetUpExecutable" and six.MapToTaskExecutionPhaseID() is PH.eNA
    assert six.isRunnableExecutionAPI is True and RT.eNone.isRunnableExecutionAPI is False
    for cls in (RT, XT):
        with pytest.raises(ValueError):
            cls.eNone.functionName
    assert [(m.MapToTaskExecutionPhaseID(), m.isXTaskExecutionAPI) for m in (XT.eXFTRunXTask, XT.eXFTSetUpXTask,
                                                                             XT.eXFTTearDownXTask, XT.eNone)] == \
        [(PH.eXTaskRun, True), (PH.eXTaskSetup, True), (PH.eXTaskTeardown, True), (PH.eNA, False)]
    names = [tt._EUTaskApiID(i).functionName for i in range(5)]
    assert names == ["RunXTask", "SetUpXTask", "TearDownXTask", text("eEUTaskApiID_ProcessInternalMessage"),
                     "ProcessExternalMessage"]


def test_mask_operations(fw_reports):
    base = XT.DefaultApiMask()
    m = XT.AddApiFuncTag(base, XT.eXFTSetUpXTask)
    assert base is XT.eNone and m == 2 and XT.IsEnabledSetUpXTask(m) and not XT.IsEnabledRunXTask(m)
    assert XT.IsEnabledApiFunction(m, XT.eXFTSetUpXTask) is True
    assert RT.DefaultApiMask() is RT.eNone and fw_reports == []
    assert RT.IsEnabledApiFunction(RT.eNone, XT.eXFTRunXTask) is False
    assert RT.AddApiFuncTag(RT.eNone, XT.eXFTRunXTask) is None
    assert fw_reports == ["FE_00424", "FE_00425"]


# ------------------------------------------------------------ the guides

class Agent:
    def __init__(self, inst):
        self._xtInst = inst


class Conn:
    def __init__(self, inst):
        self._utAgent = Agent(inst)


class FwThread:
    def __init__(self, inst):
        self._utConn = Conn(inst)


class XTaskBase:
    def TearDownXTask(self):
        return True


class XTask(XTaskBase):
    def RunXTask(self):
        return True

    def SetUpXTask(self):
        return True


def test_utask_guide_discovery(fw_reports):
    inst = XTask()
    g = tt._UTaskApiGuide(FwThread(inst), None)
    assert type(g).__bases__ == (_AbsSlotsObject,)
    assert tuple(type(g).__slots__) == ("__m", "__ht", "__xcr", "__xm", "__phxr", "__phxs", "__phxt")
    assert g.apiMask == 7 and g.isProvidingSetUpXTask and g.isProvidingTearDownXTask
    assert g.runXTask == inst.RunXTask and g.tearDownXTask == inst.TearDownXTask
    assert g._IsProvidingApiFunction(XT.eXFTRunXTask) is True and fw_reports == []
    g2 = tt._UTaskApiGuide(FwThread(inst), XT.eXFTSetUpXTask)
    assert g2.setUpXTask is None and not g2.isProvidingSetUpXTask and g2.exclApiMask is XT.eXFTSetUpXTask
    g2.setUpXTask = 5
    assert g2.setUpXTask == 5 and g2.apiMask == 5


class NoRun:
    RunXTask = None
    SetUpXTask = 3


@pytest.mark.parametrize("make, codes", [
    (lambda: tt._UTaskApiGuide(None, None), ["VFE_00245"]),
    (lambda: tt._UTaskApiGuide(FwThread(XTask()), 1), ["VFE_00247"]),
    (lambda: tt._UTaskApiGuide(FwThread(XTask()), RT.eNone), ["VFE_00247"]),
    (lambda: tt._UTaskApiGuide(FwThread(XTask()), XT.eXFTRunXTask), ["VFE_00249"]),
    (lambda: tt._UTaskApiGuide(FwThread(NoRun()), None), ["VFE_00249"]),
    (lambda: tt._UTaskApiGuide(FwThread(None), None), ["VFE_00249"]),
    (lambda: tt._UTaskApiGuide(type("T", (), {"_utConn": None})(), None), ["VFE_00249"]),
])
def test_utask_guide_failures(fw_reports, make, codes):
    g = make()
    assert fw_reports == codes
    assert g.apiMask is None and g._coreThread is None and g.exclApiMask is None
    assert not g.isProvidingSetUpXTask and not g._IsProvidingApiFunction(XT.eXFTRunXTask)
    assert g._ToString() is None and g.ToString() == ""


class Recording:
    """A runnable whose attribute reads are recorded."""

    def __init__(self):
        self.reads = []

    def __getattribute__(self, name):
        if name.startswith("_") and not name.startswith("__") and name != "_Recording__x":
            object.__getattribute__(self, "reads").append(name)
        return object.__getattribute__(self, name)


class Rbl(Recording):
    def _RunExecutable(self):
        return True

    _SetUpExecutable = None
    _TearDownExecutable = 42

    def _PrepareCeasing(self):
        pass


def test_runnable_guide_discovery(fw_reports):
    r = Rbl()
    g = tt._ARblApiGuide(r, RT.eRFTPrepareCeasing)
    assert len(type(g).__slots__) == 18 and type(g).__slots__[0] == "__r"
    assert g.apiMask == RT.eRFTRunExecutable | RT.eRFTTearDownExecutable
    assert g.runExecutable == r._RunExecutable and g.tearDownRunnable == 42 and g.setUpRunnable is None
    assert g.prepareCeasing is None and "_PrepareCeasing" not in r.reads
    assert g._isProvidingRunExecutable and g._isProvidingTearDownRunnable and not g._isProvidingPrepareCeasing
    assert g.getRunLoopCycleTimeout is None and g.procFwcTENotification is None and g._runnable is r
    g.setUpRunnable = r._RunExecutable
    assert not g._isProvidingSetUpRunnable and fw_reports == []
    empty = tt._ARblApiGuide(None, None)
    assert empty.apiMask is RT.eNone and not empty._isProvidingRunExecutable


@pytest.mark.parametrize("xm, code", [(1, "VFE_00148"), (XT.eXFTRunXTask, "VFE_00148")])
def test_runnable_guide_bad_mask(fw_reports, xm, code):
    g = tt._ARblApiGuide(Rbl(), xm)
    assert fw_reports == [code] and g.apiMask is None and g._runnable is None


def test_string_forms():
    g = tt._ARblApiGuide(Rbl(), None)
    fmt4, fmt5 = text("eMisc_Shared_FmtStr_004"), text("eMisc_Shared_FmtStr_005")
    label, xlabel = text("eMisc_Shared_ApiGuide_ApiMask"), text("eMisc_Shared_ApiGuide_ExcludedApiMask")
    block = fmt5.format(label, "0x205") + "\n\t_RunExecutable\n\t_TearDownExecutable\n\t_PrepareCeasing"
    assert g.ToString() == fmt4.format("_ARblApiGuide", label, block) == g._ToString(False)
    g2 = tt._ARblApiGuide(Rbl(), RT.eNone)
    assert g2._ToString(bCompact_=False) == fmt4.format("_ARblApiGuide", label, block) + \
        text("eMisc_Shared_NewlineTab") + fmt5.format(xlabel, "0x0")
    u = tt._UTaskApiGuide(FwThread(XTask()), XT.eNone)
    ublock = fmt5.format(label, "0x7") + "\n\tRunXTask\n\tSetUpXTask\n\tTearDownXTask"
    assert u.ToString(bCompact_=False) == fmt4.format("_UTaskApiGuide", label, ublock) + \
        text("eMisc_Shared_NewlineTab") + fmt5.format(xlabel, "0x0")


class OtherEnum:
    pass


@pytest.mark.parametrize("value, convert, stored", [
    (True, True, XC.eContinueOrOK), (False, True, XC.eStopOrNOK), (None, True, XC.eAbortOrFailed),
    (XC.eCancelOrNOK, True, XC.eCancelOrNOK), (7, True, XC.eAbortOrFailed), (None, False, None),
    ("x", False, "x"), (True, False, True),
])
def test_set_get_returned_exec_cmd(value, convert, stored):
    for g in (tt._ARblApiGuide(Rbl(), None), tt._UTaskApiGuide(FwThread(XTask()), None)):
        assert g._SetGetReturnedExecCmd(value, bApplyConvertBefore_=convert) == stored
        assert g._xcmdReturn == stored


def test_guide_cleanup_twice():
    for g in (tt._ARblApiGuide(Rbl(), RT.eNone), tt._UTaskApiGuide(FwThread(XTask()), XT.eNone)):
        g._SetGetReturnedExecCmd(True)
        g.CleanUp()
        g.CleanUp()
        assert all(getattr(g, type(g).__name__ + s) is None for s in type(g).__slots__)
        assert g.apiMask is None and g._xcmdReturn is None and g._ToString() is None
        assert not any(getattr(g, q) for q in dir(g) if q.startswith(("_isProviding", "isProviding")))
