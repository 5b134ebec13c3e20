"""Agent of a front-end task: construction of its user task, the fallbacks
of a refused agent, forwarding to the user task with the argument mapping,
the self-check pause, messaging through the messaging control, and a whole
task built from a plain configuration end to end (the real connection; the
other tests use the connection double)."""
import importlib
import pathlib
import textwrap

import pytest

import utaskconn_double
from utaskconn_double import conn, rec  # noqa: F401 (fixtures)
from conftest import db_text, run_scenario, short_name
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskSelfCheckResultID as SCR, _TaskTools
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
from _rfw.fwssys.fwmt.utask import clienttaskagent as CA
from _rfw.fwssys.fwmt.utask.clienttask import _ClientTask
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState as XS

A = CA._ClientTaskAgent
HERE = str(pathlib.Path(__file__).parent)


class _XTask:
    def RunXTask(self): pass
    def SetUpXTask(self): pass


class Worker(_XTask):
    def RunXTask(self): return True


def test_one_module_object_and_base():
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.utask.clienttaskagent")
    assert full is CA and importlib.import_module(short_name(full.__name__)) is CA
    from _rfw.fwssys.assys.ifs.ifxthread import _IUTAgent
    assert issubclass(A, _IUTAgent)


FALLBACKS = {
    "isAttachedToFW": False, "isDetachedFromFW": True, "isStarted": False, "isPendingRun": False, "isRunning": False,
    "isDone": False, "isCanceled": False, "isFailed": False, "isTerminated": False, "isTerminating": False,
    "isStopping": False, "isCanceling": False, "isAborting": False, "isSyncTask": False,
    "isFirstRunPhaseIteration": False, "taskUID": None, "taskName": None, "aliasName": None,
    "taskCompoundUID": None, "currentRunPhaseIterationNo": -1, "isErrorFree": False, "isFatalErrorFree": False,
    "currentError": None, "taskConfig": None, "isMainTask": False, "_xUnit": None, "_uTask": None, "_xtInst": None,
}
OP_FALLBACKS = [
    ("Start", (1,), False), ("Stop", (), False), ("Cancel", (), False), ("Join", (0.1,), False),
    ("DetachFromFW", (), None), ("GetTaskOwnedData", (), None), ("SetTaskOwnedData", (1,), None),
    ("SendMessage", (object(),), 0), ("BroadcastMessage", (5,), 0), ("TriggerExternalQueueProcessing", (), -1),
    ("ClearCurrentError", (), False), ("SetError", ("m",), None), ("SetErrorEC", ("m", 3), None),
    ("SetFatalError", ("m",), None), ("SetFatalErrorEC", ("m", 3), None), ("SelfCheck", (), False),
    ("ToString", (), ""), ("SelfCheckSleep", (), False),
]


def refused_agent_answers_its_fallbacks(conn, rec):
    xti = _XTask()                       # no RunXTask of its own: the validation refuses it
    a = A(xti, _XTaskConfImpl())
    assert [r[0] for r in rec] == ["UE_00173"] and conn.made == []
    assert {q: getattr(a, q) for q in FALLBACKS} == FALLBACKS
    for op, args, want in OP_FALLBACKS:
        assert getattr(a, op)(*args) == want, op


def test_refused_agent_answers_its_fallbacks(conn, rec):
    refused_agent_answers_its_fallbacks(conn, rec)
    # The messaging module was never needed: the same steps with the same
    # doubles in a fresh interpreter, as other tests load that module in this one.
    run_scenario(f"import sys\nsys.path.insert(0, {HERE!r})\n", """
        import pytest
        import test_clienttaskagent as T
        import utaskconn_double

        def messaging():
            return sorted(m for m in sys.modules if m.endswith("fwmsg.apiimpl.xmsgctlimpl"))

        assert messaging() == [], "loaded before any agent: " + repr(messaging())
        with utaskconn_double.planted() as conn, pytest.MonkeyPatch.context() as mp:
            T.refused_agent_answers_its_fallbacks(conn, utaskconn_double.recorded_reports(mp))
        assert messaging() == [], "loaded by a refused agent: " + repr(messaging())
    """)


def test_attached_agent_forwards(conn, rec):
    xti = Worker()
    cfg = _XTaskConfImpl()
    a = A(xti, cfg)
    [cc] = conn.made
    ut = a._uTask
    assert isinstance(ut, _ClientTask) and a._xUnit is ut and a._xtInst is xti
    assert (a.isAttachedToFW, a.isDetachedFromFW, a.isMainTask, a.taskConfig) == (True, False, False, cc.prf)
    assert a.taskName == a.aliasName == f"XTask_{cc.prf._bookedTaskIndex}" and cfg.isFrozen
    assert tuple(a.taskCompoundUID) == (cc.prf._bookedTaskID, cc.prf._bookedTaskIndex)
    # State properties follow the connection's state.
    cc.state, cc.iterNo = XS.eUTRunning, 0
    assert (a.isStarted, a.isRunning, a.isTerminating, a.isFirstRunPhaseIteration) == (True, True, False, True)
    cc.iterNo = 3
    assert (a.currentRunPhaseIterationNo, a.isFirstRunPhaseIteration) == (3, False)
    cc.state = XS.eUTCanceling
    assert (a.isCanceling, a.isStopping, a.isTerminating, a.isRunning) == (True, False, True, False)
    # Operations with their argument mapping.
    cc.answers.update(_StartUTask="s", _StopUTask="x", _JoinUTask="j", _PcSelfCheck=SCR.eScrOK)
    assert (a.Start(1, k=2), a.Stop(), a.Cancel(), a.Join(2.5), a.SelfCheck()) == ("s", "x", "x", "j", True)
    assert cc.calls == [("_StartUTask", (1,), {"k": 2}),
                        ("_StopUTask", (), {"bCancel_": False, "bCleanupDriver_": True}),
                        ("_StopUTask", (), {"bCancel_": True, "bCleanupDriver_": True}),
                        ("_JoinUTask", (2.5,), {}), ("_PcSelfCheck", (), {})]
    a.SetTaskOwnedData([1, 2], bSerialize_=True)
    assert a.GetTaskOwnedData() == [1, 2] and isinstance(a.GetTaskOwnedData(bDeserialize_=False), bytes)
    assert a.ToString() == ut._ToString() and a.ToString().startswith("_ClientTask(XTask_")
    a.DetachFromFW()
    assert cc.calls[-1][0] == "_DisconnectUTask"
    assert (a.isAttachedToFW, a.isDetachedFromFW, a.isCanceling, a.isStopping) == (False, True, True, True)
    # A repeated constructor call keeps the live state.
    a.__init__(None, None)
    assert a._uTask is ut and a._xtInst is xti


def test_error_setters_pass_their_code(conn, rec, monkeypatch):
    a = A(Worker(), _XTaskConfImpl())
    seen = []
    monkeypatch.setattr(_ClientTask, "_SetTaskError",
                        lambda self, bFatal_, errMsg_, errCode_=None: seen.append((bFatal_, errMsg_, errCode_)))
    assert (a.SetError("a"), a.SetErrorEC("b", 7), a.SetFatalError("c"), a.SetFatalErrorEC("d", 9)) == (None,) * 4
    assert seen == [(False, "a", None), (False, "b", 7), (True, "c", None), (True, "d", 9)]


@pytest.mark.parametrize("arg, ms, checks", [
    (None, 20, ["first", "second"]),
    (0.005, 5, ["first", "second"]),
    (3, 3, ["first", "second"]),
    (0, None, []),
    (-2, None, []),
    (0.0001, None, []),          # less than one whole millisecond
    ("5", None, []),
    (float("inf"), None, []),
    (float("nan"), None, []),
    (10 ** 13, None, []),        # beyond the longest time span the API takes
])
def test_self_check_sleep(conn, rec, monkeypatch, arg, ms, checks):
    a = A(Worker(), _XTaskConfImpl())
    slept, asked = [], []
    monkeypatch.setattr(_TaskTools, "SleepMS", staticmethod(lambda timeMS_, bSMS_=False: slept.append(timeMS_)))
    answers = iter([True, True])
    monkeypatch.setattr(_ClientTask, "_SelfCheck",
                        lambda self: (asked.append(["first", "second"][len(asked)]), next(answers))[1])
    assert a.SelfCheckSleep(arg) is (ms is not None)
    assert asked == checks and slept == ([] if ms is None else [ms])
    if ms is None:
        out_of_range = isinstance(arg, (int, float)) and not (-1e12 <= arg <= 1e12)  # nan too
        assert rec == [["UE_00257", db_text("eLogMsg_ClientTaskAgent_TID_002", repr(arg), 10 ** 12) if out_of_range
                        else db_text("eLogMsg_ClientTaskAgent_TID_001", type(arg).__name__)]]


def test_self_check_sleep_stops_at_a_failed_first_check(conn, rec, monkeypatch):
    a = A(Worker(), _XTaskConfImpl())
    slept = []
    monkeypatch.setattr(_TaskTools, "SleepMS", staticmethod(lambda timeMS_, bSMS_=False: slept.append(timeMS_)))
    conn.made[0].answers["_PcSelfCheck"] = SCR.eScrStop
    assert a.SelfCheckSleep(1) is False and slept == []


def test_messages_go_through_the_messaging_control():
    prelude = textwrap.dedent("""
        import sys, types
        sys.path.insert(0, %r)
        import utaskconn_double
        calls = []
        mod = types.ModuleType("zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl")
        class _XMsgCtlImpl:
            @staticmethod
            def _SendXMsg(rxTask_, lblID_=None, clrID_=None, payload_=None):
                calls.append(("send", rxTask_, lblID_, clrID_, payload_)); return 1
            @staticmethod
            def _BroadcastXMsg(lblID_, clrID_=None, payload_=None):
                calls.append(("broadcast", lblID_, clrID_, payload_)); return 2
        mod._XMsgCtlImpl = _XMsgCtlImpl
        sys.modules[mod.__name__] = sys.modules["_rfw.fwssys.fwmsg.apiimpl.xmsgctlimpl"] = mod
        from zeqkitrte.api import EXmsgPredefinedID as P
        from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
        from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
        class _XTask:
            def RunXTask(self): pass
        class W(_XTask):
            def RunXTask(self): return True
    """ % HERE)
    run_scenario(prelude, """
        with utaskconn_double.planted():
            a = _ClientTaskAgent(W(), _XTaskConfImpl())
            assert a.isAttachedToFW
            assert a.SendMessage(7) == 1 and a.SendMessage(8, 3, msgClusterID_=4, msgPayload_="p") == 1
            assert a.BroadcastMessage(5) == 2 and a.BroadcastMessage(6, 9, "q") == 2
            assert calls == [("send", 7, P.DontCare, P.DontCare, None), ("send", 8, 3, 4, "p"),
                             ("broadcast", 5, P.DontCare, None), ("broadcast", 6, 9, "q")], calls
    """)


def test_end_to_end_with_the_real_timing_card_and_profile(rec):
    """Through the real connection."""
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    cfg = _XTaskConfImpl()
    cfg.runPhaseFrequencyMS = 0.25
    cfg.runPhaseMaxProcessingTimeMS = 40
    cfg.isSetupPhaseEnabled = True
    a = A(Worker(), cfg)
    assert a.isAttachedToFW and rec == []
    cc = a._uTask._ClientTask__utConn
    assert type(cc) is _ClientTaskConn
    card = cc._xCard
    assert (card.runPhaseFreqMS, card.runPhaseMaxProcTimeMS) == (250, 40)
    assert cfg.isFrozen and cfg.runPhaseFrequencyMS == 250 and cfg.isSetupPhaseEnabled
    assert a.taskConfig is cc._taskConfig and a.taskConfig.isFrozen and a.taskConfig.aliasName == cfg.aliasName
    a.DetachFromFW()


def test_state_queries_from_many_threads_while_the_task_is_disconnected(conn, rec):
    import threading
    import time
    a = A(Worker(), _XTaskConfImpl())
    cc = conn.made[0]
    cc.state, cc.iterNo = XS.eUTRunning, 1
    stop = threading.Event()
    seen, errors = set(), []
    connected, disconnected = (True, True, 1, True), (False, False, -1, True)

    def reader():
        try:
            while not stop.is_set():
                seen.add((a.isAttachedToFW, a.isRunning, a.currentRunPhaseIterationNo, a.isStarted))
        except BaseException as e:  # noqa: BLE001 - any failure of a reader is the finding
            errors.append(e)

    def wait_for(answer):
        deadline = time.monotonic() + 10
        while answer not in seen and time.monotonic() < deadline and not errors:
            time.sleep(0.001)

    threads = [threading.Thread(target=reader) for _ in range(8)]
    for t in threads:
        t.start()
    try:
        wait_for(connected)
        a.DetachFromFW()
        wait_for(disconnected)
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=10)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert {connected, disconnected} <= seen
    # Every query answers from a connected or a disconnected view (a read
    # may straddle the moment of disconnection, one query on each side);
    # the task counts as started in both.
    assert all(s[3] for s in seen)
