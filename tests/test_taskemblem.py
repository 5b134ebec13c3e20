"""The task emblem _TaskEmblem and _TaskEmblem._EMiscInfo: the constructor's
checks and reports, the misc mask, the kind and rights queries, copies, the
thread-id refresh, the text forms and clean-up."""
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.tsk.taskemblem as te
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID, _ETaskRightFlag as TR, _ETaskType as TT, _TaskTools
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

E = te._TaskEmblem
MI = E._EMiscInfo
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem"
NATIVE = _TaskTools.IsNativeThreadIdSupported()
KINDS = ["isCCoreThread", "isCoreThread", "isCoreTask", "isCoreMain", "isCoreMainThread", "isCoreMainTask",
         "isXTaskThread", "isMainXTaskThread", "isXTaskTask", "isMainXTaskTask", "isDrivingXTask"]
MISC = ["isRcTask", "isEnclosingPyThread", "isEnclosingStartupThread", "isAutoEnclosed",
        "isSupportingExternalQueue", "isSupportingInternalQueue"]
RIGHTS = ["hasCoreTaskRight", "hasClientTaskRight", "hasXTaskTaskRight", "hasErrorObserverTaskRight",
          "hasDieXcpTargetTaskRight", "hasDieExceptionDelegateTargetTaskRight", "hasForeignErrorListnerTaskRight"]
VALUES = ["fwSID", "dtaskUID", "dtaskName", "threadUID", "threadNID"]


@pytest.fixture
def reports(fw_reports):
    return fw_reports


def make(**kw):
    kw.setdefault("taskName_", "worker")
    kw.setdefault("taskID_", 1002)
    kw.setdefault("threadUID_", 77)
    kw.setdefault("taskType_", TT.eCoreTask)
    return E(**kw)


def assert_invalid(e):
    assert e.isValid is False
    assert not any(getattr(e, q) for q in KINDS + MISC + RIGHTS)
    assert all(getattr(e, v) is None for v in VALUES)
    assert e._Clone() is None and e._ToString() is None and e.ToString() == ""


def test_shape():
    import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskemblem as full
    assert full is te and E.__module__ == FULL and E.__bases__ == (_AbsSlotsObject,)
    assert tuple(E.__slots__) == ("__t", "__bm", "__tid", "__rm", "__n", "__nid", "__uid", "__c")
    assert MI.__qualname__ == "_TaskEmblem._EMiscInfo"
    assert [(n, m.value) for n, m in MI.__members__.items()] == [("ebfNone", 0), ("ebfEnclPyThrd", 1), ("ebfAutoEnclPyThrd", 2),
                                               ("ebfEnclStartupThrd", 4), ("ebfRcTask", 8),
                                               ("ebfExtQueueSupport", 16), ("ebfIntQueueSupport", 32)]
    with pytest.raises(TypeError):
        E("worker", 1002, 77, TT.eCoreTask)
    with pytest.raises(TypeError):
        E(taskName_="worker", taskID_=1)


def test_misc_info_operations(reports):
    mask = MI.DefaultMask()
    assert mask == MI.ebfNone and type(mask) is MI
    added = MI.AddInfoBitFlag(mask, MI.ebfRcTask)
    assert added == 8 and mask == 0 and MI.IsRcTask(added) is True and MI.IsEnclosingPyThread(added) is False
    assert MI.AddInfoBitFlag(mask, TR.eCoreTask) is None and reports == ["FE_00425"]


@pytest.mark.parametrize("kw, codes", [
    (dict(taskID_="1002"), ["FE_00103"]),
    (dict(taskName_="no name"), None),
    (dict(taskName_=5), None),
    (dict(taskType_=311), ["FE_00103"]),
    (dict(trMask_=0x8000), ["FE_00103"]),
    (dict(bEnclHThrd_=True, threadNID_="7"), ["FE_00103"]),
    (dict(bEnclSThrd_=True), ["VFE_00253"]),
    (dict(bAEnclHThrd_=True), ["VFE_00253"]),
    (dict(bXQ_=True, taskType_=TT.eXTaskThread), ["VFE_00254"]),
    (dict(bIQ_=True, taskType_=TT.eCoreThread), ["VFE_00254"]),
])
def test_construction_failures(reports, kw, codes):
    e = make(**kw)
    assert_invalid(e)
    if codes is None:
        assert len(reports) == 1  # reported by the identifier check itself
    else:
        assert reports == codes
    e.CleanUp()


def test_enclosed_thread_without_native_id(reports):
    e = make(bEnclHThrd_=True)
    if NATIVE:
        assert reports == ["VFE_00252"] and e.isValid is False
    else:
        assert reports == [] and e.isEnclosingPyThread is True and e.threadNID is None


@pytest.mark.parametrize("kw, mask", [
    (dict(), 0),
    (dict(bEnclHThrd_=True, threadNID_=9, bAEnclHThrd_=True), 3),
    (dict(bEnclHThrd_=True, threadNID_=9, bEnclSThrd_=True), 5),
    (dict(bEnclHThrd_=True, threadNID_=9, bEnclSThrd_=True, bAEnclHThrd_=True), 7),
    (dict(bXQ_=True, bIQ_=True), 48),
    (dict(bXQ_=True, taskType_=TT.eXTaskThread, bEnclHThrd_=True, threadNID_=9), 17),
    (dict(bRcTask_=True), 0),
    (dict(bRcTask_=True, taskType_=TT.eXTaskThread), 8),
    (dict(bRcTask_=True, taskType_=TT.eMainXTaskThread), 8),
    (dict(bRcTask_=True, taskType_=TT.eXTaskTask), 8),
    (dict(bRcTask_=True, taskType_=TT.eMainXTaskTask), 8),
    (dict(bRcTask_=True, taskType_=TT.eCoreMainTask), 0),
])
def test_valid_misc_masks(reports, kw, mask):
    e = make(**kw)
    assert reports == [] and e.isValid is True
    assert e._TaskEmblem__bm == mask and type(e._TaskEmblem__bm) is MI
    expect = {"isRcTask": 8, "isEnclosingPyThread": 1, "isEnclosingStartupThread": 4, "isAutoEnclosed": 2,
              "isSupportingExternalQueue": 16, "isSupportingInternalQueue": 32}
    assert {q: getattr(e, q) for q in MISC} == {q: bool(mask & b) for q, b in expect.items()}


def test_defaults():
    e = make()
    assert e.hasClientTaskRight is True and e.hasCoreTaskRight is False
    assert (e.threadNID, e.fwSID, e.dtaskUID, e.dtaskName, e.threadUID) == (None, None, 1002, "worker", 77)
    assert e._TaskEmblem__t is TT.eCoreTask and e._TaskEmblem__rm is TR.eClientTask


@pytest.mark.parametrize("kind", list(TT))
def test_kind_queries(kind):
    e = make(taskType_=kind)
    for q in KINDS[:-1]:
        assert getattr(e, q) is getattr(kind, q), q
    assert e.isDrivingXTask is (kind.isXTaskTask or kind.isXTaskThread)


@pytest.mark.parametrize("rights", [TR.eNone, TR.eCoreTask, TR.eCoreTask | TR.eClientTask,
                                    TR.eCoreTask | TR.eErrorObserver, TR.eDieXcpTarget,
                                    TR.eDieXcpDelegateTarget, TR.eClientTask | TR.eXTaskTask, TR(0x10000)])
def test_rights_queries(rights):
    e = make(trMask_=rights)
    for q in RIGHTS:
        assert getattr(e, q) is getattr(rights, q), q


def test_clone_goes_through_a_replaced_init(monkeypatch):
    """A copy is allocated and initialised directly only while the class
    keeps its __new__ and __init__: a replaced __init__ is called for the
    copy (a replaced __new__: tests/test_task_start_copies_e2e.py)."""
    calls = []
    own = E.__init__

    def replaced(self, *args, **kwargs):
        calls.append(kwargs)
        own(self, *args, **kwargs)
    src = make(trMask_=TR.eCoreTask, bXQ_=True)
    monkeypatch.setattr(E, "__init__", replaced)
    c = src._Clone()
    assert len(calls) == 1 and calls[0]["cloneBy_"] is src
    assert c is not src and all(getattr(c, v) == getattr(src, v) for v in VALUES + KINDS + MISC + RIGHTS)
    monkeypatch.undo()
    c = src._Clone()
    assert len(calls) == 1 and c.dtaskUID == src.dtaskUID


def test_clone(reports):
    src = make(fwsID_=_EFwsID.eSvcDisp, bEnclHThrd_=True, threadNID_=9, bXQ_=True, trMask_=TR.eCoreTask)
    c = src._Clone()
    assert c is not src and isinstance(c, E)
    for v in VALUES + KINDS + MISC + RIGHTS:
        assert getattr(c, v) == getattr(src, v), v
    assert c._TaskEmblem__bm == src._TaskEmblem__bm
    bad = make(taskID_="x")
    assert bad._Clone() is None
    reports.clear()
    assert_invalid(E(taskName_=None, taskID_=None, threadUID_=None, taskType_=None, cloneBy_=bad))
    assert_invalid(E(taskName_=None, taskID_=None, threadUID_=None, taskType_=None, cloneBy_="emblem"))
    assert reports == ["VFE_00251", "VFE_00250"]
    src.CleanUp()
    assert src._Clone() is None


def test_update_runtime_ids(reports):
    e = make()
    e._UpdateRuntimeIDs()
    assert (e.threadUID, e.threadNID) == (77, None)
    e._UpdateRuntimeIDs(threadNID_=7)
    assert (e.threadUID, e.threadNID) == (77, 7)
    e._UpdateRuntimeIDs(88, 9)
    assert (e.threadUID, e.threadNID) == (88, 9)
    e._UpdateRuntimeIDs(threadNID_="n")
    assert e.threadNID == "n" and reports == ["FE_00103"]
    bad = make(taskID_="x")
    bad._UpdateRuntimeIDs(1, 2)
    assert bad.threadUID is None and bad.threadNID is None


def test_to_string_forms():
    e = make(taskType_=TT.eXTaskThread, bEnclHThrd_=True, threadNID_=None if not NATIVE else 9,
             trMask_=TR.eClientTask | TR.eXTaskTask, bRcTask_=True)
    base = _CoreTDbEngine.GetText(_ECoreTextID.eTaskEmblem_ToString_01).format("worker", 213, "0x9", "0x4001")
    one = _CoreTDbEngine.GetText(_ECoreTextID.eMisc_Shared_FmtStr_018)
    nid = "9" if NATIVE else "-"
    assert e.ToString() == base
    assert e._ToString(True, False) == base
    assert e._ToString(bCompact_=False) == base + one.format(nid)
    assert e._ToString(False, False) == base + one.format(nid) + one.format(77)
    e._UpdateRuntimeIDs(threadNID_=None)
    if not NATIVE:
        assert e._ToString(False) == base + one.format("-")


def test_cleanup():
    e = make(fwsID_=_EFwsID.eSvcMain)
    e.CleanUp()
    assert_invalid(e)
    assert all(getattr(e, "_TaskEmblem__" + s) is None for s in ("t", "bm", "tid", "rm", "n", "nid", "uid", "c"))
    e.CleanUp()


def test_readers_during_updates_and_cleanup():
    e = make(bEnclHThrd_=True, threadNID_=1)
    stop = threading.Event()
    errors = []

    def reader():
        try:
            while not stop.is_set():
                nid, uid = e.threadNID, e.threadUID
                assert nid is None or isinstance(nid, int)
                assert uid is None or isinstance(uid, int)
                e.isCoreTask, e.hasClientTaskRight, e.dtaskName
        except BaseException as x:  # noqa: BLE001
            errors.append(x)

    rs = [threading.Thread(target=reader) for _ in range(4)]
    for t in rs:
        t.start()
    for i in range(3000):
        e._UpdateRuntimeIDs(i, i + 1)
    e.CleanUp()
    stop.set()
    for t in rs:
        t.join(timeout=30)
        assert not t.is_alive()
    assert not errors
