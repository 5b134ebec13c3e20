"""User-task connection: construction, the state queries in each state of a
connection, binding and state updates, sending and the queue trigger, the
join with its time-out forms and refusals, the task-error operations, the
injection of the proxy provider, labels and text form, self-check, the
current error, clean-up (also racing other threads).

The framework task, the task manager and the lifecycle proxy are small
doubles here, with the real task state object and pre-check; the end-to-end
tests with the real task manager are in test_clienttaskconn_e2e.py."""
import importlib
import sys
import threading
import time
import types

import pytest

import taskharness as H
from conftest import run_py, short_name
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState as XS, _UTaskMirror
from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt

# The connection module is imported when the first test of this file runs,
# not when the file is collected: the user-task tests before it check that
# loading the user task imported no connection module.
CC = Conn = None


@pytest.fixture(autouse=True, scope="module")
def _connection_module():
    global CC, Conn
    CC = importlib.import_module("_rfw.fwssys.fwmt.utask.clienttaskconn")
    Conn = CC._ClientTaskConn


def txt(tid):
    """The text tid of the text database, unfilled."""
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
S = _TaskStatus._EState
P = "_ClientTaskConn__"

# The execution state of the user task for each state of its framework task
# (the mapping the connection relies on, checked against the mirror module's).
MAPPING = {
    "eInitialized": "eUTInitialized", "ePendingRun": "eUTPendingRun", "eRunning": "eUTRunning",
    "eDone": "eUTDone", "eCanceled": "eUTCanceled", "eFailed": "eUTFailed",
    "ePendingStopRequest": "eUTStopping", "eProcessingStopped": "eUTStopping",
    "ePendingCancelRequest": "eUTCanceling", "eProcessingCanceled": "eUTCanceling",
    "eFailedByXCmdReturn": "eUTAborting", "eRunProgressAborted": "eUTAborting", "ePreRunAborted": "eUTAborting",
    "eSetupAborted": "eUTAborting", "eProcessingAborted": "eUTAborting", "eTeardownAborted": "eUTAborting",
    "eTimerProcessingAborted": "eUTAborting",
}
QUERIES = ["_isStarted", "_isPendingRun", "_isRunning", "_isDone", "_isCanceled", "_isFailed", "_isStopping",
           "_isCanceling", "_isAborting"]
XQ = ["isUtStarted", "isUtPendingRun", "isUtRunning", "isUtDone", "isUtCanceled", "isUtFailed", "isUtStopping",
      "isUtCanceling", "isUtAborting"]


# ------------------------------------------------------------ doubles and fixtures

class Emblem:
    def __init__(self, xtask):
        self.isXTaskTask = xtask
        self.isEnclosingPyThread = False

    def _UpdateRuntimeIDs(self, threadUID_=None, threadNID_=None):
        pass


class Task:
    """A framework task as the connection reads it, with a real task state
    object on a host thread of its own."""
    _uids = iter(range(900000, 10 ** 9))

    def __init__(self, hthrd, op=None, xtask=True, name="Tsk", uid=None):
        self.isValid = True
        self.sendOperator = op
        self.taskEmblem = Emblem(xtask)
        self.dtaskName = name
        self.dtaskUID = next(Task._uids) if uid is None else uid
        self.dHThrd = hthrd
        self.dxUnit = None
        self.isEnclosingPyThread = False
        self._tskState = _TaskStatus(self, _Mutex())

    @property
    def dtaskStatusID(self):
        return self._tskState._GetStateID()

    def Set(self, conn, state):
        """Applies a state and tells the connection, as the state flow does."""
        self._tskState._SetGetStateID(state)
        return conn._UpdateUTD(self)


class Operator:
    """A message operator that records its calls and whether the data mutex
    of the connection was free while it was called (asked from another
    thread, bounded)."""

    def __init__(self):
        self.conn = None
        self.calls = []

    def _free(self):
        done = threading.Event()
        t = threading.Thread(target=lambda: (self.conn._isUTConnected, done.set()))
        t.start()
        ok = done.wait(H.WAIT)
        t.join(H.WAIT)
        return ok

    def _SendMessage(self, msg_):
        self.calls.append(("send", msg_, self._free()))
        return "sent"

    def _TriggerQueueProc(self, bExtQueue_):
        self.calls.append(("trigger", bExtQueue_, self._free()))
        return 7


class TaskAdmin:
    """The task manager as the connection asks it; records the calls."""

    def __init__(self):
        self.calls = []
        self.cur = True
        self.error = None
        self.joinGate = None

    def IsCurTask(self, taskID_):
        return self.cur

    def GetTaskError(self, taskID_):
        return self.error

    def StartUTask(self, utaskConn_):
        self.calls.append(("start", utaskConn_._xCard.args, dict(utaskConn_._xCard.kwargs)))
        if self.joinGate is not None:
            self.joinGate.wait(H.WAIT)
        return "started"

    def StopUTask(self, utaskConn_, bCancel_=False, bCleanupDriver_=True):
        self.calls.append(("stop", bCancel_, bCleanupDriver_))
        return "stopped"

    def JoinUTask(self, utaskConn_, timeout_=None, tskOpPCheck_=None):
        self.calls.append(("join", timeout_))
        if self.joinGate is not None:
            self.joinGate.wait(H.WAIT)
        return "joined"

    def SelfCheckTask(self, taskID_):
        self.calls.append(("selfcheck", taskID_))
        return SCR.eScrOK


class Proxy(H.LifeProxy):
    """The stand-in proxy with switchable modes and a task-manager double."""

    def __init__(self, ta):
        super().__init__()
        self.ta, self.normal, self.shutdown, self.monShutdown, self.taAvailable = ta, True, False, False, True

    def _PxyIsLifeProxyModeNormal(self):
        return self.normal

    def _PxyIsLifeProxyModeShutdown(self):
        return self.shutdown

    def _PxyIsLcMonShutdownEnabled(self):
        return self.monShutdown

    def _PxyIsTaskAdminAvailable(self):
        return self.taAvailable

    def _PxyGetTaskAdmin(self):
        return self.ta


@pytest.fixture
def api():
    H.make_api_connector()
    yield
    H.withdraw_api_connector()


@pytest.fixture
def rec(monkeypatch):
    """Reports in order: (kind, code name or None, text or None)."""
    seen = []
    monkeypatch.setattr(logport, "_LogWarning", lambda msg_, *a, **k: seen.append(("WNG", None, msg_)))
    monkeypatch.setattr(logport, "_XLogWarning", lambda msg_, *a, **k: seen.append(("XWNG", None, msg_)))
    monkeypatch.setattr(logport, "_LogUrgentWarning", lambda msg_, *a, **k: seen.append(("UWNG", None, msg_)))
    monkeypatch.setattr(logport, "_LogErrorEC", lambda errCode_, msg_=None, *a, **k: seen.append(("ERR", errCode_.name, msg_)))
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(("OEC", EC(errCode_).name, None)))
    return seen


@pytest.fixture
def hthrd():
    """A live host thread for the framework-task doubles."""
    stop = threading.Event()
    t = threading.Thread(target=stop.wait, args=(H.WAIT * 6,), daemon=True)
    t.start()
    yield t
    stop.set()
    t.join(H.WAIT)


class Agent:
    isAttachedToFW = True


def new_conn(main=False, alias="Alpha", sync=False, cls=None):
    cfg = _XTaskConfExt(xtCfg_=_XTaskConfImpl(), bMainXT_=main)
    cfg.isSyncTask = sync
    a = Agent()
    m = _UTaskMirror(a, cfg, alias)
    c = (cls or Conn)(m, cfg)
    m._MrUpdateConn(c, a, sync)   # linked as the user task links them
    return c, m


@pytest.fixture
def env(api, rec, hthrd):
    """A connection with a proxy (normal mode, task-manager double) and a
    framework-task double with a recording operator, not bound yet."""
    c, m = new_conn()
    ta = TaskAdmin()
    pxy = Proxy(ta)
    c._PcSetLifeProxy(pxy)
    op = Operator()
    op.conn = c
    t = Task(hthrd, op)
    e = types.SimpleNamespace(conn=c, mirror=m, ta=ta, pxy=pxy, op=op, task=t, rec=rec, hthrd=hthrd)
    yield e
    c.CleanUp()


def bound(e, state=None):
    assert e.conn._UpdateUTD(e.task) is True
    if state is not None:
        assert e.task.Set(e.conn, state) is True
    e.rec.clear()
    return e.conn


def states(c):
    return tuple(getattr(c, P + q) for q in ("isInvalid", "isCoreTaskDisconnected", "isUtConnected", "isUtDisconnected"))


# ------------------------------------------------------------ module, construction, state table

def test_one_module_object_class_layout_and_native_hot_paths():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskconn")
    assert full is CC and importlib.import_module(short_name(full.__name__)) is CC
    from _rfw.fwssys.assys.ifs.ifxthread import _IUTaskConn
    from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
    assert Conn.__bases__ == (_LifeProxyClient, _IUTaskConn) and Conn.__slots__ == ("__s",)
    for n in ("_SendXMsg", "_TriggerQueueProcessing", "_IncEuRNumber"):
        assert type(Conn.__dict__[n]).__name__ == "method_descriptor", n
    for n in QUERIES + ["_curRunPhaseIterationNo", "_utAgent"]:
        assert type(Conn.__dict__[n]).__name__ == "getset_descriptor", n
    # The later modules are not imported at load (a fresh interpreter: the
    # real modules exist, and other tests may have imported them).
    r = run_py("import sys\nimport _rfw.fwssys.fwmt.utask.clienttaskconn\n"
               "print([m for m in ('xlogportbase', 'xtaskfaultimpl', 'xmsgobjimpl') "
               "if any(k.endswith(m) for k in sys.modules)])", timeout=60)
    assert r.returncode == 0 and r.stdout.split() == ["[]"], r.stdout + r.stderr
    assert sys._is_gil_enabled() is False


@pytest.mark.parametrize("which, code", [("mirror", "VFE_00014"), ("config", "VFE_00017"), ("invalid", "VFE_00017")])
def test_refused_construction_leaves_an_invalid_connection(which, code, rec):
    cfg = _XTaskConfExt(xtCfg_=_XTaskConfImpl())
    m = _UTaskMirror(Agent(), cfg, "A")
    if which == "invalid":
        cfg._CleanUp()
    c = Conn(object() if which == "mirror" else m, _XTaskConfImpl() if which == "config" else cfg)
    assert rec == [("OEC", code, None)]
    assert states(c) == (True, True, False, False)
    assert (c._isUTConnected, c._taskUID, c._utAgent, c._curRunPhaseIterationNo, c._utXStateToString) == \
        (False, None, None, None, None)
    assert (c._SendXMsg(object()), c._TriggerQueueProcessing(True), c._JoinUTask(), c._StartUTask()) == (False, 0, False, False)
    assert str(c) == "_ClientTaskConn" and c._IncEuRNumber() is None
    c.CleanUp()


def test_state_table_through_the_life_of_a_connection(env):
    c = env.conn
    assert env.mirror.mrUTaskProfile.isFrozen and c._taskConfig is env.mirror.mrUTaskProfile
    assert c._xCard.isValid and c._utAgent is env.mirror.mrUTAgent
    assert states(c) == (False, True, True, False)                    # constructed
    bound(env)
    assert states(c) == (False, False, True, False)                   # bound
    c._DisconnectUTask()
    assert states(c) == (False, False, False, True)                   # mirror detached
    assert (c._utAgent, c._taskUID) == (None, None)
    c.CleanUp()
    assert states(c) == (True, True, False, False)                    # cleaned up
    c.CleanUp()                                                       # a second clean-up does nothing
    assert states(c) == (True, True, False, False) and c._taskConfig is None and c._xCard is None


# ------------------------------------------------------------ binding and state updates

def test_binding_passes_uid_and_name_to_the_mirror_and_starts_the_iteration_count(env):
    c, t, m = env.conn, env.task, env.mirror
    assert c._UpdateUTD(None) is False and env.rec == [("OEC", "VFE_00945", None)]
    assert c._curRunPhaseIterationNo is None and c._IncEuRNumber() is None
    bound(env)
    assert (m.mrUTaskUID, m.mrUTaskName, c._taskUID) == (t.dtaskUID, "Tsk", t.dtaskUID)
    assert c._curRunPhaseIterationNo == -1
    assert [c._IncEuRNumber() for _ in range(3)] == [0, 1, 2] and c._curRunPhaseIterationNo == 2
    assert all(getattr(c, q) is False for q in QUERIES) and c._utXStateToString is None
    # A state update from another framework task is refused.
    other = Task(env.hthrd, Operator(), uid=t.dtaskUID + 1)
    assert other.Set(c, S.eRunning) is False and env.rec == [("OEC", "VFE_00009", None)]
    assert c._isRunning is False


def test_binding_refuses_a_task_without_message_operator(env):
    t = Task(env.hthrd, None)
    assert env.conn._UpdateUTD(t) is False and env.rec == [("OEC", "VFE_00008", None)]
    assert states(env.conn) == (False, True, True, False) and env.mirror.mrUTaskUID is None


def test_no_binding_while_the_framework_is_unavailable(env):
    H.withdraw_api_connector()
    try:
        assert env.conn._UpdateUTD(env.task) is False and env.rec == []
    finally:
        H.make_api_connector()


@pytest.mark.parametrize("state", list(S), ids=lambda s: s.name)
def test_every_task_state_maps_to_the_execution_state(state, env):
    assert XS._FromTaskState(state) is getattr(XS, MAPPING[state.name])
    c = bound(env)
    if state is not S.eInitialized:
        assert env.task.Set(c, S.ePendingRun) and env.task.Set(c, S.eRunning)
    env.task._tskState._SetGetStateID(state)
    assert env.task.dtaskStatusID is state, "the state object refused the state"
    assert c._UpdateUTD(env.task) is True
    xst = getattr(XS, MAPPING[state.name])
    assert [getattr(c, q) for q in QUERIES] == [getattr(xst, q) for q in XQ]
    assert c._utXStateToString == xst.compactName
    terminal = xst in (XS.eUTDone, XS.eUTCanceled, XS.eUTFailed)
    # The mirror follows, and lets the task go at a final state.
    assert env.mirror._mrUTaskXState is xst and c._isUTConnected is (not terminal)
    assert env.mirror.mrUTConn is (None if terminal else c)
    assert env.rec == []


def test_terminal_state_checks(env):
    c = bound(env)
    # A final state the connection never saw started: reported, still stored.
    assert env.task.Set(c, S.eFailed) is True
    assert env.rec == [("OEC", "VFE_00034", None)] and c._isFailed and env.mirror._mrUTaskXState is XS.eUTFailed
    env.rec.clear()
    # A terminated task does not change state again.
    env.task._tskState = _TaskStatus(env.task, _Mutex())
    assert env.task.Set(c, S.eRunning) is False and env.rec == [("OEC", "VFE_00033", None)] and c._isFailed


# ------------------------------------------------------------ sending and the trigger

class Msg:
    def __init__(self, internal=False):
        self.isInternalMsg = internal


def label_of(name="Alpha"):
    return txt("eMisc_Shared_FmtStr_001").format(txt("eMisc_Task"), name)


SEND_ROWS = [
    # (case, send answer, trigger answer, operator calls, reports)
    ("detached", False, 0, [], []),
    ("not normal", False, 0, [], []),
    ("not bound", False, -1, [], [("ERR", "UE_00178", "eLogMsg_ClientTaskConn_TID_030"),
                                  ("XWNG", None, "eLogMsg_ClientTaskConn_TID_031")]),
    ("no state", False, -1, [], []),
    ("ePendingRun", "sent", -1, ["send"], []),
    ("eRunning", "sent", 7, ["send", "trigger"], []),
    ("ePendingStopRequest", "sent", 7, ["send", "trigger"], []),
    ("ePendingCancelRequest", "sent", -1, ["send"], []),
    ("eProcessingAborted", False, -1, [], []),
    ("thread, internal message", False, -1, [], [("OEC", "VFE_00942", None), ("OEC", "VFE_00027", None)]),
    ("thread, external message", "sent", -1, ["send"], [("OEC", "VFE_00027", None)]),
]


@pytest.mark.parametrize("case, send, trigger, calls, reports", SEND_ROWS, ids=[r[0] for r in SEND_ROWS])
def test_send_and_trigger(case, send, trigger, calls, reports, env):
    c = env.conn
    msg = Msg(internal=case == "thread, internal message")
    if case.startswith("thread"):
        env.task.taskEmblem.isXTaskTask = False
    if case != "not bound":
        bound(env)
    if case.startswith("e") or case.startswith("thread"):
        st = S.eRunning if case.startswith("thread") else getattr(S, case)
        if st is not S.ePendingRun:
            env.task.Set(c, S.ePendingRun)
        env.task.Set(c, st)
        env.rec.clear()
    if case == "detached":
        c._DisconnectUTask()
    if case == "not normal":
        env.pxy.normal = False
    assert c._SendXMsg(msg) == send
    assert c._TriggerQueueProcessing(True) == trigger
    assert [k for k, _, _ in env.op.calls] == calls
    # The operator is called with the data mutex given back, with the
    # message and the flag as they were.
    assert all(free for _, _, free in env.op.calls)
    assert all(a is (msg if k == "send" else True) for k, a, _ in env.op.calls)
    # Once bound, the mirror names the task as its framework task does.
    lab = label_of("Alpha" if case == "not bound" else "Tsk")
    want = [(k, code, None if t is None else txt(t).format(lab)) for k, code, t in reports]
    assert env.rec == want


# A subclass whose objects have a dictionary: the mode query an object holds
# there decides, whatever the proxy answers (proxy normal, object's answer).
@pytest.mark.parametrize("normal, answer, send", [(True, False, False), (False, True, "sent")])
def test_a_mode_query_held_by_the_object_decides_the_send(normal, answer, send, env):
    class Sub(Conn):
        pass

    c, _ = new_conn(cls=Sub)
    try:
        c._PcSetLifeProxy(env.pxy)
        env.op.conn = c
        assert c._UpdateUTD(env.task) is True
        env.task.Set(c, S.ePendingRun)
        env.task.Set(c, S.eRunning)
        env.rec.clear()
        env.pxy.normal = normal
        c._PcIsLifeProxyModeNormal = lambda: answer
        assert c._SendXMsg(Msg()) == send
        assert [k for k, _, _ in env.op.calls] == (["send"] if send else [])
        assert env.rec == []
    finally:
        c.CleanUp()


# (when another thread takes the data mutex, request, answer of that request)
HELD_ROWS = [
    ("before the request", "send", "sent"),
    ("before the request", "trigger", -1),
    ("after its link test", "send", "sent"),
    ("after its link test", "trigger", -1),
]


@pytest.mark.parametrize("when, req, want", HELD_ROWS, ids=[f"{w}, {r}" for w, r, _ in HELD_ROWS])
def test_a_request_waits_while_another_thread_holds_the_data_mutex(when, req, want, env, monkeypatch):
    """A send or trigger that finds the data mutex held by another thread (a
    state change whose mirror update is under way), before it begins or
    between its link test and its reads of the rest, waits until the mutex
    is given back and answers as for the state that thread left."""
    c = bound(env, S.ePendingRun)
    env.task.Set(c, S.eRunning)
    entered, release, asked, done = (threading.Event() for _ in range(4))
    update = _UTaskMirror._MrUpdateTaskStatus

    def blocking_update(mirror, *args, **kw):  # runs under the data mutex
        entered.set()
        assert release.wait(H.WAIT)
        return update(mirror, *args, **kw)

    def hold():  # the state change of another thread
        env.task.Set(c, S.ePendingCancelRequest)

    holder = threading.Thread(target=hold)
    out = {}

    def request():
        msg = Msg()
        out["r"] = c._SendXMsg(msg) if req == "send" else c._TriggerQueueProcessing(True)
        done.set()

    monkeypatch.setattr(_UTaskMirror, "_MrUpdateTaskStatus", blocking_update)
    if when == "before the request":
        holder.start()
        assert entered.wait(H.WAIT)
    else:
        normal = env.pxy._PxyIsLifeProxyModeNormal

        def mode_query():  # asked after the link test, before the rest is read
            if not holder.is_alive() and not entered.is_set():
                holder.start()
                assert entered.wait(H.WAIT)
            asked.set()
            return normal()

        monkeypatch.setattr(env.pxy, "_PxyIsLifeProxyModeNormal", mode_query)
    sender = threading.Thread(target=request)
    sender.start()
    try:
        if when != "before the request":
            assert asked.wait(H.WAIT)
        # It waits for the holder (whose update cannot end before release).
        assert not done.wait(0.2) and env.op.calls == []
    finally:
        release.set()
        holder.join(H.WAIT)
        sender.join(H.WAIT)
    assert not holder.is_alive() and not sender.is_alive() and done.is_set()
    assert out["r"] == want
    assert [(k, free) for k, _, free in env.op.calls] == ([(req, True)] if req == "send" else [])
    assert env.rec == []


# ------------------------------------------------------------ join

@pytest.mark.parametrize("timeout, want", [
    (None, None), (0, 0), (1500, 1500), (1.5, 1500), ("obj", "obj"),
], ids=["none", "0", "1500", "1.5", "timeout-object"])
def test_join_time_out_forms_reach_the_task_manager(timeout, want, env):
    c = bound(env, S.ePendingRun)
    env.task.Set(c, S.eRunning)
    obj = _Timeout.CreateTimeoutMS(250)
    arg = obj if timeout == "obj" else timeout
    assert c._JoinUTask(arg) == "joined"
    [(k, to)] = env.ta.calls
    if want is None:
        assert to is None
    elif want == "obj":
        assert to is obj
    else:
        assert isinstance(to, _Timeout) and to.toMSec == want
    assert env.rec == []


@pytest.mark.parametrize("timeout, code, text, fmt", [
    (-1, "UE_00016", "eLogMsg_ClientTaskConn_TID_012", "-1"),
    (-0.5, "UE_00016", "eLogMsg_ClientTaskConn_TID_012", "-0.5"),
    ("x", "UE_00015", "eLogMsg_ClientTaskConn_TID_002", "str"),
])
def test_join_refuses_bad_time_outs(timeout, code, text, fmt, env):
    c = bound(env, S.ePendingRun)
    assert c._JoinUTask(timeout) is False and env.ta.calls == []
    assert env.rec == [("ERR", code, txt(text).format(fmt, label_of("Tsk")))]


# a join refused while the framework is not there or is stopping: shown at
# every log level (an urgent warning)
JOIN_REFUSALS = [
    ("fw unavailable", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_021")),
    ("not bound", ("ERR", "UE_00014", "eLogMsg_ClientTaskConn_TID_007")),
    ("proxy shutdown", None),
    ("not normal", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_022")),
    ("no task manager", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_021")),
    ("monitor shutdown", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_023")),
    ("detached", None),
]


@pytest.mark.parametrize("case, report", JOIN_REFUSALS, ids=[r[0] for r in JOIN_REFUSALS])
def test_join_refusals(case, report, env):
    c = env.conn if case == "not bound" else bound(env, S.ePendingRun)
    if case == "fw unavailable":
        H.withdraw_api_connector()
    setting = {"proxy shutdown": "shutdown", "no task manager": "taAvailable", "monitor shutdown": "monShutdown",
               "not normal": "normal"}.get(case)
    if setting:
        setattr(env.pxy, setting, setting in ("shutdown", "monShutdown"))
    if case == "detached":
        c._DisconnectUTask()
    try:
        assert c._JoinUTask(1.0) is False
    finally:
        if case == "fw unavailable":
            H.make_api_connector()
    assert env.ta.calls == []
    lab = label_of("Alpha" if case == "not bound" else "Tsk")
    assert env.rec == ([] if report is None else [(report[0], report[1], txt(report[2]).format(lab))])


def test_ignorable_join_answers_true_and_lets_the_task_manager_settle_the_ended_task(env):
    # nothing to wait for; the manager is still asked, so that it releases
    # what it made for the task now rather than at the monitor's aging
    c = bound(env, S.ePendingRun)
    env.task._tskState._SetGetStateID(S.eRunning)
    env.task._tskState._SetGetStateID(S.eDone)   # the task ended; the connection was not told yet
    assert c._JoinUTask() is True and env.ta.calls == [("join", None)]


def test_the_api_mutex_is_free_while_the_task_manager_joins(env):
    """A join without time-out never keeps a stop of the same task out."""
    c = bound(env, S.ePendingRun)
    env.task.Set(c, S.eRunning)
    env.ta.joinGate = threading.Event()
    res = []
    j = threading.Thread(target=lambda: res.append(c._JoinUTask()))
    j.start()
    assert H.wait_for(lambda: env.ta.calls == [("join", None)])
    assert c._StopUTask() == "stopped"          # served while the join waits
    env.ta.joinGate.set()
    j.join(H.WAIT)
    assert not j.is_alive() and res == ["joined"]
    assert env.ta.calls == [("join", None), ("stop", False, True)]


# ------------------------------------------------------------ start, stop, self-check

def test_start_stores_the_arguments_and_stop_passes_its_flags(env):
    c = env.conn
    assert c._StartUTask(1, k=2) == "started"
    assert env.ta.calls == [("start", (1,), {"k": 2})]
    bound(env, S.ePendingRun)
    env.task.Set(c, S.eRunning)
    # A started connection bound to its task does not start again.
    assert c._StartUTask() is False
    assert env.rec == [("XWNG", None, label_of("Tsk") + ": " + txt("eLogMsg_ClientTaskConn_TID_003"))]
    env.rec.clear()
    assert c._StopUTask(bCancel_=True, bCleanupDriver_=False) == "stopped"
    assert env.ta.calls[-1] == ("stop", True, False)


def test_a_second_start_while_one_is_on_its_way_is_refused(env):
    """The task manager's start runs without the API mutex (a join may take
    it meanwhile); a second start is refused."""
    c = env.conn
    env.ta.joinGate = threading.Event()
    res = []
    t = threading.Thread(target=lambda: res.append(c._StartUTask(1)))
    t.start()
    assert H.wait_for(lambda: env.ta.calls == [("start", (1,), {})])
    assert c._StartUTask(2) is False
    assert env.rec == [("XWNG", None, label_of("Alpha") + ": " + txt("eLogMsg_ClientTaskConn_TID_003"))]
    env.rec.clear()
    assert c._JoinUTask() is False                     # served: not bound yet
    assert env.rec[0][:2] == ("ERR", "UE_00014")
    env.ta.joinGate.set()
    t.join(H.WAIT)
    assert not t.is_alive() and res == ["started"] and c._xCard.args == (1,)


@pytest.mark.parametrize("case, report", [
    ("fw unavailable", ("XWNG", None, "eLogMsg_ClientTaskConn_TID_004")),
    ("not normal", ("WNG", None, "eLogMsg_ClientTaskConn_TID_018")),
    ("not bound", ("ERR", "UE_00013", "eLogMsg_ClientTaskConn_TID_016")),
])
def test_start_and_stop_gates(case, report, env):
    c = env.conn
    if case != "not bound":
        bound(env, S.ePendingRun)
    if case == "not normal":
        env.pxy.normal = False
    if case == "fw unavailable":
        H.withdraw_api_connector()
    try:
        assert c._StopUTask() is False
    finally:
        if case == "fw unavailable":
            H.make_api_connector()
    lab = label_of("Alpha" if case == "not bound" else "Tsk")
    assert env.rec == [(report[0], report[1], lab + ": " + txt(report[2]))] and env.ta.calls == []


# The start's gate: a start refused because the framework is not there or not
# in normal operation leaves the task never run, shown at every log level.
@pytest.mark.parametrize("case, report", [
    ("fw unavailable", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_004")),
    ("not normal", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_004")),
    ("no task manager", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_004")),
    ("monitor shutdown", ("UWNG", None, "eLogMsg_ClientTaskConn_TID_004")),
])
def test_start_gate_refusals_are_urgent(case, report, env):
    c = env.conn
    setting = {"not normal": "normal", "no task manager": "taAvailable", "monitor shutdown": "monShutdown"}.get(case)
    if setting:
        setattr(env.pxy, setting, setting == "monShutdown")
    if case == "fw unavailable":
        H.withdraw_api_connector()
    try:
        assert c._StartUTask(1) is False
    finally:
        if case == "fw unavailable":
            H.make_api_connector()
    assert env.rec == [(report[0], report[1], label_of("Alpha") + ": " + txt(report[2]))] and env.ta.calls == []


def test_stop_of_an_ended_task_is_ignorable(env):
    c = bound(env, S.ePendingRun)
    env.task._tskState._SetGetStateID(S.eRunning)
    env.task._tskState._SetGetStateID(S.eDone)
    assert c._StopUTask() is True and env.ta.calls == []


def test_self_check(env):
    c = bound(env, S.ePendingRun)
    assert env.mirror._mrSelfCheckResult is SCR.eScrNA
    env.ta.cur = False
    assert c._PcSelfCheck() is SCR.eScrNA and env.ta.calls == []
    env.ta.cur = True
    assert c._PcSelfCheck() is SCR.eScrOK and env.mirror._mrSelfCheckResult is SCR.eScrOK
    c._DisconnectUTask()
    assert c._PcSelfCheck() is SCR.eScrStop


# ------------------------------------------------------------ task errors

class ErrorEntry:
    uniqueID, isFatalError, hasNoImpactByFrcLinkage, shortMessage = 77, False, False, "oops"
    isAnonymousError, errorCode = False, EC.UE_00013


class TaskError:
    def __init__(self, driving=True, current=True, clears=True):
        self.taskEmblem = types.SimpleNamespace(isDrivingXTask=driving)
        self._cur = ErrorEntry() if current else None
        self.clears = clears
        self.cleared = 0

    currentErrorUniqueID = property(lambda self: None if self._cur is None else self._cur.uniqueID)
    _currentErrorEntry = property(lambda self: self._cur)
    isErrorFree = property(lambda self: self._cur is None)

    def ClearError(self):
        self.cleared += 1
        if self.clears:
            self._cur = None
        return self.clears


@pytest.mark.parametrize("error, want, cleared, report", [
    (None, False, None, ("WNG", None, "eLogMsg_ClientTaskConn_TID_029")),
    (TaskError(driving=False), False, 0, None),
    (TaskError(current=False), True, 0, None),
    (TaskError(), True, 1, None),
    (TaskError(clears=False), False, 1, ("OEC", "VFE_00023", None)),
], ids=["no error object", "not driving", "no current error", "cleared", "refused"])
def test_clear_current_error(error, want, cleared, report, env):
    c = bound(env, S.ePendingRun)
    env.ta.error = error
    assert c._ClearCurrentError() is want
    if error is not None:
        assert error.cleared == cleared
    uid = env.task.dtaskUID
    assert env.rec == ([] if report is None else
                       [(report[0], report[1], report[2] and txt(report[2]).format(uid))])


@pytest.fixture
def xlogportbase():
    """A task-level error module planted under both its names, removed after."""
    full, short = "zeqkitrte._vexa._rfw.fwssys.fwmt.api.xlogportbase", "_rfw.fwssys.fwmt.api.xlogportbase"
    saved = {n: sys.modules.get(n) for n in (full, short)}  # the real module, when loaded already
    mod = types.ModuleType(full)
    mod.calls = []
    for n in ("_XSetError", "_XSetFatalError"):
        setattr(mod, n, lambda msg, n=n: mod.calls.append((n, msg)))
    for n in ("_XSetErrorEC", "_XSetFatalErrorEC"):
        setattr(mod, n, lambda msg, code, n=n: mod.calls.append((n, msg, code)))
    sys.modules[full] = sys.modules[short] = mod
    try:
        yield mod
    finally:
        for n, m in saved.items():
            if m is None:
                sys.modules.pop(n, None)
            else:
                sys.modules[n] = m


def test_set_task_error_and_the_other_thread_warnings(env, xlogportbase):
    c = bound(env, S.ePendingRun)
    for fatal in (False, True):
        for code in (None, EC.UE_00013):
            c._SetTaskError(fatal, "m", code)
    assert xlogportbase.calls == [("_XSetError", "m"), ("_XSetErrorEC", "m", EC.UE_00013),
                                  ("_XSetFatalError", "m"), ("_XSetFatalErrorEC", "m", EC.UE_00013)]
    env.ta.cur = False
    c._SetTaskError(False, "m")
    c._SetTaskError(True, "m")
    assert c._ClearCurrentError() is False
    uid = env.task.dtaskUID
    assert env.rec == [("WNG", None, txt(t).format(uid)) for t in
                       ("eLogMsg_ClientTaskConn_TID_032", "eLogMsg_ClientTaskConn_TID_033",
                        "eLogMsg_ClientTaskConn_TID_029")]
    assert len(xlogportbase.calls) == 4
    # Silent refusals after detach.
    env.ta.cur = True
    env.rec.clear()
    c._DisconnectUTask()
    c._SetTaskError(True, "m")
    assert c._ClearCurrentError() is False and env.rec == [] and len(xlogportbase.calls) == 4


def test_current_error_through_the_late_record_and_wrapper(env, monkeypatch):
    c = bound(env, S.ePendingRun)
    full, short = "zeqkitrte._vexa._rfw.fwssys.fwmt.api.xtaskfaultimpl", "_rfw.fwssys.fwmt.api.xtaskfaultimpl"
    mod = types.ModuleType(full)
    mod._XTaskErrorImpl = lambda uid, fatal, msg, errCode_=None: ("rec", uid, fatal, msg, errCode_)
    import _rfwg.apigate as ag
    monkeypatch.setitem(sys.modules, full, mod)
    monkeypatch.setitem(sys.modules, short, mod)
    monkeypatch.setattr(ag, "_HMCTE", lambda rec: ("wrapped", rec), raising=False)
    assert c._currentError is None and env.rec == [("OEC", "VFE_00036", None)]
    env.ta.error = TaskError()
    assert c._currentError == ("wrapped", ("rec", 77, False, "oops", EC.UE_00013))
    env.ta.error = TaskError(current=False)
    assert c._currentError is None


# ------------------------------------------------------------ injection of the proxy provider

def key():
    return hash(str(Conn.__init__))


class Provider:
    def __init__(self, pxy):
        self.pxy, self.asked = pxy, 0

    def _GetLifeProxy(self):
        self.asked += 1
        return self.pxy


def test_provider_injection_and_proxy_binding(api, rec):
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
    assert Conn._SetPRFC(key(), None) is True and rec == []               # de-injection while none is set
    assert Conn._SetPRFC(key() + 1, None) is False and rec == [("OEC", "VFE_00035", None)]
    rec.clear()
    pxy = Proxy(TaskAdmin())
    pxy.normal = False
    first, second = Provider(pxy), Provider(Proxy(TaskAdmin()))
    try:
        assert Conn._DepInjection(_EDepInjCmd.eInject, key(), first) is True
        assert Conn._ClsDepInjection(_EDepInjCmd.eReInject, key(), second) is True    # the first one stays
        assert Conn._SetPRFC(key() + 1, None) is False                                # a wrong key keeps it
        c, _ = new_conn()
        assert getattr(c, P + "isLifeProxyUnavailable") is False and not c._PcIsLifeProxySet()
        assert (first.asked, second.asked) == (1, 0)
        pxy.normal = True                                                             # normal now: bound
        assert getattr(c, P + "isLifeProxyUnavailable") is False and c._PcGetLifeProxy() is pxy
        getattr(c, P + "isLifeProxyUnavailable")                                      # never asks again
        assert first.asked == 2
        c.CleanUp()
    finally:
        assert Conn._DepInjection(_EDepInjCmd.eDeInject, key(), None) is True
    # After the de-injection a new provider is taken.
    try:
        assert Conn._SetPRFC(key(), second) is True
        c, _ = new_conn()
        getattr(c, P + "isLifeProxyUnavailable")
        assert second.asked == 1 and c._PcGetLifeProxy() is second.pxy
        c.CleanUp()
    finally:
        Conn._SetPRFC(key(), None)


# ------------------------------------------------------------ labels and text form

def test_labels_prefixes_and_text_form(api, hthrd):
    head = txt("eMisc_Shared_FmtStr_007").format(txt("eMisc_Main"))
    pre = txt("eClientTaskConn_LogPrefix")
    agentText = txt("eMisc_Shared_FmtStr_008")
    label = getattr(Conn, P + "GetFormattedUTLabel")
    main, _ = new_conn(main=True, alias="Boss")
    plain, _ = new_conn(alias="Alpha")
    empty, _ = new_conn(alias="")
    early, _ = new_conn(alias="Gone")
    early._DisconnectUTask()
    invalid, _ = new_conn()
    invalid.CleanUp()
    rows = [
        (main, head + label_of("Boss"), pre + "[Boss] ", "Boss"),
        (plain, label_of("Alpha"), pre + "[Alpha] ", "Alpha"),
        (empty, label_of(""), pre, ""),
        (early, label_of(""), pre, ""),
        (invalid, "", pre, ""),
    ]
    for c, lab, prefix, name in rows:
        assert label(c) == lab and getattr(c, P + "utaskName") == name
        assert getattr(c, P + "logPrefix") == prefix
    assert getattr(early, P + "utaskUID") is None and getattr(invalid, P + "utaskUID") is None
    assert str(plain) == pre + "[Alpha] " + agentText.format(str(plain._utAgent))
    assert str(early) == pre and str(invalid) == "_ClientTaskConn"
    # The main task's label loses its head once the mirror is detached; the
    # names then come from the bound framework task.
    t = Task(hthrd, Operator(), name="BossTask")
    assert main._UpdateUTD(t) is True
    main._DisconnectUTask()
    assert label(main) == label_of("BossTask")
    for c, *_ in rows:
        c.CleanUp()


# ------------------------------------------------------------ clean-up racing other threads

def test_cleanup_while_threads_ask_send_and_join(env):
    """The clean-up marks the connection invalid under the data mutex; the
    operations of other threads give back what they took and answer for one
    of the two states, without an error or a crash."""
    c = bound(env, S.ePendingRun)
    env.task.Set(c, S.eRunning)
    valid = {
        "_isRunning": {True, False}, "_curRunPhaseIterationNo": None, "_utAgent": None, "_isUTConnected": {True, False},
        "_SendXMsg": {"sent", False}, "_TriggerQueueProcessing": {7, 0, -1}, "_JoinUTask": {"joined", False},
    }
    errors, bad = [], []
    go = threading.Event()

    def worker(i):
        go.wait(H.WAIT)
        end = time.monotonic() + 0.3
        try:
            while time.monotonic() < end:
                r = {
                    "_isRunning": lambda: c._isRunning, "_curRunPhaseIterationNo": lambda: c._IncEuRNumber(),
                    "_utAgent": lambda: c._utAgent, "_isUTConnected": lambda: c._isUTConnected,
                    "_SendXMsg": lambda: c._SendXMsg(Msg()), "_TriggerQueueProcessing": lambda: c._TriggerQueueProcessing(True),
                    "_JoinUTask": lambda: c._JoinUTask(0),
                }
                for name, fn in r.items():
                    v = fn()
                    ok = valid[name]
                    if ok is None:
                        if not (v is None or isinstance(v, int) or v is Agent or isinstance(v, Agent)):
                            bad.append((name, v))
                    elif v not in ok:
                        bad.append((name, v))
        except BaseException as x:  # noqa: BLE001 - collected for the assertion
            errors.append(repr(x))

    env.op._free = lambda: True   # no helper thread per call here
    ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in ts:
        t.start()
    go.set()
    time.sleep(0.05)
    c.CleanUp()
    for t in ts:
        t.join(H.WAIT)
    assert not any(t.is_alive() for t in ts)
    assert errors == [] and bad == []
    assert states(c) == (True, True, False, False)


def test_agent_of_a_mirror_never_initialised_raises_at_every_read(rec):
    # the first read remembers the mirror class's getter, the later ones take
    # the in-place path: each raises the mirror's AttributeError, none leaves
    # an error behind for the next read
    cfg = _XTaskConfExt(xtCfg_=_XTaskConfImpl())
    c = Conn(_UTaskMirror.__new__(_UTaskMirror), cfg)
    for _ in range(3):
        with pytest.raises(AttributeError, match="not initialised"):
            c._utAgent
        assert c._taskConfig is cfg and c._curRunPhaseIterationNo is None
