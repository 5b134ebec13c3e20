"""User tasks end to end through the real task manager: the real agent, user
task, mirror and connection; framework threads for tasks without queues,
framework tasks with the client-task runnable for tasks with an external
queue. The lifecycle stand-in proxy of tests/taskharness.py is reached
through the task manager as the connection's proxy provider, and a small
API connector is published for the time of each test.

External messages are pushed into the task's runnable as the dispatcher
pushes them (its back log rebuilds them through the dispatcher double of
tests/rbldoubles.py)."""
import threading

import pytest

import rbldoubles as d
import taskharness as H
from rbldoubles import dispatcher_attrs  # noqa: F401  (fixture)
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwmt.utask.clienttaskdefs import _EUTaskXState as XS
from _rfw.fwssys.fwmt.utask.clienttaskrbl import _ClientTaskRbl



@pytest.fixture
def rt(dispatcher_attrs, monkeypatch):
    """The real task manager with the stand-in proxy, reached by the
    connections through the injected provider; the published connector.
    Records the task manager's and the connections' warnings."""
    # Imported here, not at collection (see test_clienttaskconn.py).
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    KEY = hash(str(_ClientTaskConn.__init__))
    warnings = []
    monkeypatch.setattr(logport, "_XLogWarning", lambda msg_, *a, **k: warnings.append(str(msg_)))
    _AbsRunnable._ARBackLogLine._FwDispInst = d.Dispatcher()
    H.make_api_connector()
    tm, pxy = H.install()
    assert _ClientTaskConn._SetPRFC(KEY, _TaskAdminImpl) is True
    yield tm, warnings
    try:
        H.uninstall(tm)
    finally:
        assert _ClientTaskConn._SetPRFC(KEY, None) is True
        H.withdraw_api_connector()


def mirror_of(a):
    return a._uTask._ClientTask__utm


def driver_of(a):
    return _TaskManager._theTMgrImpl._GetTask(a.taskUID)


def runs(xti):
    with xti.lock:
        return [c for c in xti.calls if c[0] == "run"]


SCENARIOS = [
    # (name, profile settings, task object class)
    ("thread", dict(runPhaseFrequencyMS=5), H.XTask),
    ("external queue", dict(runPhaseFrequencyMS=5, isExternalQueueEnabled=True), H.MsgXTask),
]


@pytest.mark.parametrize("name, settings, cls", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_cyclic_task_runs_stops_and_ends_detached(name, settings, cls, rt):
    tm, warnings = rt
    xti = cls()
    a = H.make_user_task(xti, isSetupPhaseEnabled=True, isTeardownPhaseEnabled=True, **settings)
    assert a.isAttachedToFW and not a.isStarted
    assert a.Start(1, k=2) is True
    drv = driver_of(a)
    assert type(drv) is (_CoreTask if name == "external queue" else _CoreThread)
    if name == "external queue":
        assert type(drv.sendOperator) is _ClientTaskRbl
    assert H.wait_for(lambda: len(runs(xti)) >= 4)
    assert a.isRunning and a.isStarted and not a.isDone
    assert a.Stop() is True and a.Join(2.0) is True
    calls = list(xti.calls)
    assert calls[0][:3] == ("setup", (1,), {"k": 2}) and calls[-1][0] == "teardown"
    rs = [c for c in calls if c[0] == "run"]
    # Inside the run function the task answers running, with its iteration
    # numbers counting from 0; the set-up phase has the start arguments, the
    # run phase none.
    assert all(c[1:3] == ((), {}) and c[3][0] is True for c in rs)
    assert [c[3][1] for c in rs] == list(range(len(rs)))
    assert a.isDone and not a.isAttachedToFW and mirror_of(a)._mrUTaskXState is XS.eUTDone
    assert a.taskUID is not None and warnings == []


def test_synchronous_task_runs_inside_the_start(rt):
    xti = H.XTask()
    a = H.make_user_task(xti, isSyncTask=True, runPhaseFrequencyMS=0, isSetupPhaseEnabled=True,
                         isTeardownPhaseEnabled=True)
    me = threading.current_thread()
    seen = []
    xti.run = lambda x: (seen.append(threading.current_thread()), True)[1]
    assert a.Start("x") is True
    assert xti.names() == ["setup", "run", "teardown"] and seen == [me]
    assert a.isDone and not a.isAttachedToFW


def test_external_messages_are_processed_in_order_and_on_trigger(rt):
    xti = H.MsgXTask()
    triggered = []

    def run(x):
        if len(x.msgs) >= 3 and not triggered:
            rbl = driver_of(x.agent).sendOperator
            for u in (11, 12):
                assert rbl._PushMessage(d.Message(uid=u), b"d") is not None
            # Processed now, inside the run function.
            triggered.append(x.agent.TriggerExternalQueueProcessing())
            triggered.append([m.uniqueID for m in x.msgs])
        return True

    xti.run = run
    a = H.make_user_task(xti, runPhaseFrequencyMS=5, isExternalQueueEnabled=True)
    assert a.Start() is True
    rbl = driver_of(a).sendOperator
    for u in (1, 2, 3):
        rbl._PushMessage(d.Message(uid=u), b"d")
    assert H.wait_for(lambda: len(triggered) == 2)
    assert triggered[0] == 2 and triggered[1] == [1, 2, 3, 11, 12]
    assert a.Stop() is True and a.Join(2.0) is True


class NoRunTask(H.MsgXTask):
    RunXTask = None


def test_blocking_external_queue_has_no_run_phase(rt):
    xti = NoRunTask()
    a = H.make_user_task(xti, isExternalQueueEnabled=True, isExternalQueueBlocking=True)
    assert a.Start() is True
    rbl = driver_of(a).sendOperator
    assert rbl._isProvidingRunExecutable is False
    for u in (5, 6, 7):
        rbl._PushMessage(d.Message(uid=u), b"d")
    assert H.wait_for(lambda: len(xti.msgs) == 3)
    assert [m.uniqueID for m in xti.msgs] == [5, 6, 7] and "run" not in xti.names()
    assert a.Stop() is True and a.Join(2.0) is True and not a.isAttachedToFW


@pytest.mark.parametrize("result, final", [(False, XS.eUTDone), ("raise", XS.eUTFailed)])
def test_run_function_result_gives_the_final_state(result, final, rt):
    """A run function answering False ends the task normally; one raising
    fails it. The agent and the mirror show the final state the framework
    task ended with."""
    def run(x):
        if result == "raise":
            raise RuntimeError("boom")
        return result

    xti = H.XTask(run=run)
    a = H.make_user_task(xti, runPhaseFrequencyMS=5)
    assert a.Start() is True
    assert a.Join(float(H.WAIT)) is True
    assert H.wait_for(lambda: not a.isAttachedToFW)
    assert mirror_of(a)._mrUTaskXState is final and len(runs(xti)) == 1
    assert (a.isDone, a.isFailed, a.isCanceled) == (final is XS.eUTDone, final is XS.eUTFailed, False)
    assert a.isTerminated


def test_cancel_and_detach(rt):
    a = H.make_user_task(H.XTask(), runPhaseFrequencyMS=5)
    assert a.Start() is True and H.wait_for(lambda: a.isRunning)
    assert a.Cancel() is True and a.Join(2.0) is True
    assert a.isCanceled and not a.isDone and mirror_of(a)._mrUTaskXState is XS.eUTCanceled
    # A detach of a running task stops it first.
    b = H.make_user_task(H.XTask(), runPhaseFrequencyMS=5)
    assert b.Start() is True and H.wait_for(lambda: b.isRunning)
    drv = driver_of(b)
    b.DetachFromFW()
    assert not b.isAttachedToFW and H.wait_for(lambda: drv.isTerminated)
    # A detach before the start leaves no task id.
    c = H.make_user_task(H.XTask(), runPhaseFrequencyMS=5)
    c.DetachFromFW()
    assert c.taskUID is None and c.Start() is False


def test_join_without_time_out_does_not_keep_a_stop_out(rt):
    a = H.make_user_task(H.XTask(), runPhaseFrequencyMS=5)
    assert a.Start() is True and H.wait_for(lambda: a.isRunning)
    res = []
    j = threading.Thread(target=lambda: res.append(a.Join()))
    j.start()
    assert H.wait_for(lambda: len(runs(a._xtInst)) >= 3)
    assert a.Stop() is True
    j.join(H.WAIT)
    assert not j.is_alive() and res == [True] and a.isDone


@pytest.fixture
def xlogportbase():
    """The task-level error functions, planted under both module names and
    removed afterwards: each records the error on the calling task's real
    error object, as the logging path does."""
    import sys
    import types
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin
    from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
    from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog, _FaultLog
    full, short = "zeqkitrte._vexa._rfw.fwssys.fwmt.api.xlogportbase", "_rfw.fwssys.fwmt.api.xlogportbase"
    saved = {n: sys.modules.get(n) for n in (full, short)}  # the real module, when loaded already
    mod = types.ModuleType(full)
    mod.calls = []

    def record(fatal, msg, code):
        mod.calls.append((fatal, msg, code))
        em = _TaskAdmin().GetCurTaskEmblem()
        te = _TaskAdmin().GetTaskError(em.dtaskUID)
        cls, lt, imp = (_FatalLog, LT.FTL, EI.eByFatalError) if fatal else (_FaultLog, LT.ERR, EI.eByUserError)
        log = cls(lt, code or (EC.FE_00102 if fatal else EC.FE_00101), taskName_=em.dtaskName,
                  taskID_=em.dtaskUID, shortMsg_=msg)
        log._SetErrorImpact(imp)
        te._OnErrorNotification(log)

    mod._XSetError = lambda msg: record(False, msg, None)
    mod._XSetFatalError = lambda msg: record(True, msg, None)
    mod._XSetErrorEC = lambda msg, code: record(False, msg, code)
    mod._XSetFatalErrorEC = lambda msg, code: record(True, msg, code)
    sys.modules[full] = sys.modules[short] = mod
    try:
        yield mod
    finally:
        for n, m in saved.items():
            if m is None:
                sys.modules.pop(n, None)
            else:
                sys.modules[n] = m


def test_errors_set_and_cleared_from_the_tasks_own_thread(rt, xlogportbase, monkeypatch):
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin
    from _rfw.fwssys.fwcore.logging import vlogport
    codes = []
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: codes.append(int(errCode_)))
    seen = []

    def run(x):
        if not seen:
            te = _TaskAdmin().GetTaskError(x.agent.taskUID)
            x.agent.SetError("user trouble")
            seen.append(te.isErrorFree)
            seen.append(x.agent.ClearCurrentError())
            seen.append(te.isErrorFree)
            x.agent.SetFatalError("fatal trouble")
            seen.append(x.agent.ClearCurrentError())
            seen.append(te.isErrorFree)
        return True

    a = H.make_user_task(H.XTask(run=run), runPhaseFrequencyMS=5)
    try:
        assert a.Start() is True
        assert H.wait_for(lambda: len(seen) == 5)
    finally:
        a.Stop()
        a.Join(float(H.WAIT))
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
    assert seen == [False, True, True, False, False]
    assert [c[:2] for c in xlogportbase.calls] == [(False, "user trouble"), (True, "fatal trouble")]
    assert int(EC.VFE_00023) in codes


class GatedTearDown(H.XTask):
    """A task object whose tear-down waits (bounded) until the gate opens."""

    def __init__(self, run=True):
        super().__init__(run=run)
        self.gate = threading.Event()

    def TearDownXTask(self):
        self.gate.wait(H.WAIT)
        return super().TearDownXTask()


def test_join_that_meets_the_end_of_the_run_answers_true(rt, monkeypatch):
    """The end of a task's run detaches the user task on the task's own
    thread, at any moment of a join. The join is held where it has seen the
    task attached and is about to ask the connection; the task is let end
    then, so the connection finds no user task any more: the join answers
    True all the same, as one a moment later does."""
    from _rfw.fwssys.fwmt.utask.clienttaskconn import _ClientTaskConn
    real = _ClientTaskConn._JoinUTask
    xti = GatedTearDown()
    a = H.make_user_task(xti, runPhaseFrequencyMS=5, isTeardownPhaseEnabled=True)
    held = []

    def join_after_the_end(conn, *args, **kwargs):
        held.append(conn._isUTConnected)  # the task is attached here
        xti.gate.set()
        assert H.wait_for(lambda: not conn._isUTConnected), "the task's end does not detach it"
        return real(conn, *args, **kwargs)

    # In its run phase: a stop before the run loop begins ends the task
    # without its tear-down, which this join is to meet.
    assert a.Start() is True and H.wait_for(lambda: "run" in xti.names())
    assert a.Stop() is True
    monkeypatch.setattr(_ClientTaskConn, "_JoinUTask", join_after_the_end)
    assert a.Join(float(H.WAIT)) is True
    monkeypatch.undo()
    assert held == [True] and a.isDone and not a.isAttachedToFW
    assert xti.names()[-1] == "teardown"
    assert a.Join(float(H.WAIT)) is True  # and a join after the end as before


@pytest.mark.parametrize("name, settings, cls", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_join_that_meets_a_clean_up_by_someone_else_answers_true(name, settings, cls, rt, monkeypatch):
    """An ended task that someone else cleans up (the monitor's aging of a
    task nobody joined in time) while the task manager's join of it runs:
    the task's own join finds no task any more; the manager answers as for a
    join after the clean-up, by the end of the task's thread."""
    tm, warnings = rt

    class Gated(cls):
        def __init__(self):
            super().__init__()
            self.gate = threading.Event()

        def TearDownXTask(self):
            self.gate.wait(H.WAIT)
            return super().TearDownXTask()

    xti = Gated()
    a = H.make_user_task(xti, isTeardownPhaseEnabled=True, **settings)
    # In its run phase: a stop before the run loop begins ends the task
    # without its tear-down, which the assertions below look for.
    assert a.Start() is True and H.wait_for(lambda: "run" in xti.names())
    drv = driver_of(a)
    host = drv.dHThrd
    real, held = type(drv).JoinTask, []

    def join_after_a_clean_up(task, *args, **kwargs):
        held.append(task.isValid)
        xti.gate.set()
        assert H.wait_for(lambda: not host.is_alive()), "the task does not end"
        task.CleanUp()  # as the aging does
        return real(task, *args, **kwargs)

    assert a.Stop() is True
    monkeypatch.setattr(type(drv), "JoinTask", join_after_a_clean_up)
    assert tm.JoinTask(a.taskUID, float(H.WAIT)) is True
    monkeypatch.undo()
    assert held == [True] and not drv.isValid and xti.names()[-1] == "teardown"


@pytest.mark.parametrize("name, settings, cls", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_a_stop_at_any_moment_of_the_run_ends_a_long_pause(name, settings, cls, rt):
    """Tasks pausing 30 s between their cycles, stopped at moments spread
    over their first cycle and the start of the pause: each ends at once. A
    stop that the run loop looked past before its pause would leave the task
    in the pause for its 30 s and fail the bounded join."""
    cfg = dict(settings, runPhaseFrequencyMS=30000)
    for r in range(8):
        agents = [H.make_user_task(cls(), **cfg) for _ in range(3)]
        for a in agents:
            assert a.Start() is True
        for k, a in enumerate(agents):
            assert H.wait_for(lambda: a.isRunning)
            for _ in range((r * 3 + k) * 200):  # the moment moves on from round to round
                pass
            assert a.Stop() is True
        for a in agents:
            assert a.Join(5.0) is True, f"round {r}: the stop does not end the pause"
            assert a.isDone
