"""Task-operation pre-check: decision table, re-targeting, reporting, clean-up."""
import threading

import pytest

from _rfw.fwssys.fwcore.ipc.tsk import ataskact
from _rfw.fwssys.fwcore.ipc.tsk.ataskact import _ATaskActPreCheck, _EATaskActCTID, _EATaskActID
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools

S = _TaskStatus._EState
OP = _EATaskActID
CT = _EATaskActCTID


class _Emblem:
    isEnclosingPyThread = False

    def _UpdateRuntimeIDs(self, threadUID_=None, threadNID_=None):
        pass


class _Task:
    """The least a state holder reads of its task."""

    def __init__(self, hthrd):
        self.dHThrd = hthrd
        self.dxUnit = None
        self.isEnclosingPyThread = False
        self.taskEmblem = _Emblem()


def _status(state, hthrd):
    tst = _TaskStatus(_Task(hthrd), _Mutex())
    if state is not S.eInitialized:
        tst._SetGetStateID(state)
    assert tst._GetStateID() is state
    return tst


@pytest.fixture
def oec(monkeypatch):
    """Records the code-only reports of the pre-check."""
    seen = []
    monkeypatch.setattr(ataskact.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append((bFatal_, errCode_)))
    return seen


def _other_thread():
    """A started and finished thread: neither the caller, the main nor the start-up thread."""
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join(5)
    return t


TERMINATING = [S.ePendingStopRequest, S.ePendingCancelRequest, S.eProcessingCanceled, S.eProcessingStopped,
               S.eFailedByXCmdReturn, S.ePreRunAborted, S.eTimerProcessingAborted]
TERMINATED = [S.eDone, S.eCanceled, S.eFailed]

# (state, operation, result from the host thread itself, result from another thread for a joinable host)
TABLE = (
    [(S.eInitialized, OP.eStart, CT.eSyncOP, CT.eASyncOP),
     (S.eInitialized, OP.eRestart, CT.eSyncOP, CT.eASyncOP),
     (S.eInitialized, OP.eStop, CT.eIgnore, CT.eIgnore),
     (S.eInitialized, OP.eCancel, CT.eIgnore, CT.eIgnore),
     (S.eInitialized, OP.eJoin, CT.eIgnore, CT.eIgnore),
     (S.ePendingRun, OP.eStart, CT.eNA, CT.eNA),
     (S.ePendingRun, OP.eRestart, CT.eSyncOP, CT.eASyncOP),
     (S.ePendingRun, OP.eStop, CT.eIgnore, CT.eIgnore),
     (S.ePendingRun, OP.eJoin, CT.eIgnore, CT.eIgnore),
     (S.eRunning, OP.eStart, CT.eNA, CT.eNA),
     (S.eRunning, OP.eRestart, CT.eNA, CT.eNA),
     (S.eRunning, OP.eStop, CT.eSyncOP, CT.eSyncOP),
     (S.eRunning, OP.eCancel, CT.eSyncOP, CT.eSyncOP),
     (S.eRunning, OP.eJoin, CT.eIgnore, CT.eSyncOP)]
    + [(st, op, r_own, r_other) for st in TERMINATED for op, r_own, r_other in
       [(OP.eStart, CT.eNA, CT.eNA), (OP.eRestart, CT.eSyncOP, CT.eASyncOP), (OP.eStop, CT.eIgnore, CT.eIgnore),
        (OP.eCancel, CT.eIgnore, CT.eIgnore), (OP.eJoin, CT.eIgnore, CT.eIgnore)]]
    + [(st, op, r_own, r_other) for st in TERMINATING for op, r_own, r_other in
       [(OP.eStart, CT.eNA, CT.eNA), (OP.eRestart, CT.eNA, CT.eNA), (OP.eStop, CT.eIgnore, CT.eIgnore),
        (OP.eCancel, CT.eIgnore, CT.eIgnore), (OP.eJoin, CT.eIgnore, CT.eSyncOP)]]
)

QUERIES = {CT.eNA: "isNotApplicable", CT.eIgnore: "isIgnorable", CT.eSyncOP: "isSynchronous",
           CT.eASyncOP: "isASynchronous"}


def _check_queries(pc, expected):
    for ct, q in QUERIES.items():
        assert getattr(pc, q) is (ct is expected), (q, expected)


@pytest.mark.parametrize("state,op,own,other", TABLE, ids=lambda v: getattr(v, "name", None))
def test_decision_table(state, op, own, other, oec):
    # From the host thread itself.
    me = threading.current_thread()
    pc = _ATaskActPreCheck(op, _status(state, me), me, False)
    _check_queries(pc, own)
    assert pc.Update() is own
    # From another thread, for a joinable host thread.
    host = _other_thread()
    pc2 = _ATaskActPreCheck(op, _status(state, host), host, True, bReportErr_=False)
    _check_queries(pc2, other)
    assert len(oec) == 2 * (own is CT.eNA)  # the second pre-check never reports
    assert all(fatal is False for fatal, _ in oec)
    assert all(code.name == "VUE_00012" for _, code in oec)


@pytest.mark.parametrize("state", [S.eRunning, S.ePendingStopRequest, S.eProcessingAborted])
def test_join_of_main_thread_from_another_thread_is_refused(state, oec):
    main = threading.main_thread()
    results = {}

    def worker():
        pc = _ATaskActPreCheck(OP.eJoin, _status(state, main), main, False)
        results["ct"] = pc.Update(bReportErr_=False)
        results["joinable"] = _ATaskActPreCheck.IsJoinableHostThread(main)
        results["startup"] = _TaskTools.IsStartupThread(main)

    t = threading.Thread(target=worker)
    t.start()
    t.join(10)
    assert results["ct"] is CT.eNA
    assert len(oec) == 1  # the constructor's evaluation reported, the silent update did not
    # The static test does not look at the main thread, only at the start-up thread.
    assert results["joinable"] is (not results["startup"])


def test_refusal_reports_every_time(oec):
    me = threading.current_thread()
    pc = _ATaskActPreCheck(OP.eStart, _status(S.eRunning, me), me, False)
    for _ in range(3):
        assert pc.Update() is CT.eNA
    assert len(oec) == 4
    assert pc.Update(bReportErr_=False) is CT.eNA
    assert len(oec) == 4


def test_retarget_and_keep_result_on_bad_operation(oec):
    host = _other_thread()
    pc = _ATaskActPreCheck(OP.eStop, _status(S.eRunning, host), host, False)
    assert pc.isSynchronous
    assert pc.Update(taskOpID_=OP.eJoin) is CT.eSyncOP
    assert pc.Update(taskOpID_=OP.eStart) is CT.eNA
    assert pc.Update() is CT.eNA  # stays re-targeted to the start
    assert len(oec) == 2
    assert pc.Update(taskOpID_=OP.eStop) is CT.eSyncOP
    assert pc.Update(taskOpID_="eJoin") is CT.eNA  # wrong type: not stored
    assert pc.isSynchronous
    assert pc.ToString() == pc._ToString()
    assert "eStop" in pc._ToString() and "eSyncOP" in pc._ToString()


@pytest.mark.parametrize("args", [
    ("eStart", None, None),
    (OP.eStart, object(), None),
    (OP.eStart, None, object()),
])
def test_bad_construction_and_cleanup(args, oec):
    op, tst, thrd = args
    me = threading.current_thread()
    tst = _status(S.eInitialized, me) if tst is None else tst
    thrd = me if thrd is None else thrd
    pc = _ATaskActPreCheck(op, tst, thrd, False)
    for q in QUERIES.values():
        assert getattr(pc, q) is False
    assert pc.Update(taskOpID_=OP.eStart) is CT.eNA
    assert pc._ToString() is None
    assert oec == []


def test_cleanup_then_update_is_silent(oec):
    me = threading.current_thread()
    pc = _ATaskActPreCheck(OP.eStart, _status(S.eRunning, me), me, False)
    assert pc.isNotApplicable and len(oec) == 1
    pc.CleanUp()
    assert pc.Update(taskOpID_="not an operation") is CT.eNA
    assert pc.Update() is CT.eNA
    for q in QUERIES.values():
        assert getattr(pc, q) is False
    assert pc._ToString() is None
    assert len(oec) == 1


def test_invalid_state_object_answers_na_without_report(oec):
    me = threading.current_thread()
    tst = _status(S.eRunning, me)
    pc = _ATaskActPreCheck(OP.eStart, tst, me, False)
    oec.clear()
    tst.CleanUp()
    assert pc.Update() is CT.eNA
    assert pc.isNotApplicable
    assert oec == []


def test_is_joinable_host_thread():
    assert _ATaskActPreCheck.IsJoinableHostThread(None) is False
    assert _ATaskActPreCheck.IsJoinableHostThread(object()) is False
    assert _ATaskActPreCheck.IsJoinableHostThread(threading.current_thread()) is False
    assert _ATaskActPreCheck.IsJoinableHostThread(_other_thread()) is True


def test_enumerations():
    assert [m.value for m in OP] == [0, 1, 2, 3, 4]
    assert [m.value for m in CT] == [-1, 0, 1, 2]
    assert OP.eJoin.isJoin and not OP.eJoin.isStop and OP.eRestart.isRestart and OP.eCancel.isCancel
    assert CT.eNA.isNotApplicable and CT.eASyncOP.isASynchronous and not CT.eIgnore.isSynchronous


def test_concurrent_precheck_per_thread(oec):
    """Each thread evaluates its own pre-checks of one shared state object."""
    host = _other_thread()
    tst = _status(S.eRunning, host)
    errors = []

    def worker():
        try:
            for _ in range(200):
                pc = _ATaskActPreCheck(OP.eStop, tst, host, False)
                assert pc.Update(taskOpID_=OP.eJoin) is CT.eSyncOP
                assert pc.Update(taskOpID_=OP.eCancel) is CT.eSyncOP
                pc.CleanUp()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=worker) for _ in range(6)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts)
    assert errors == []
    assert oec == []
