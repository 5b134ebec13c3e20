"""Framework thread, the run-phase cycle of a driven XTask: the command a
run function answers (the front-end's members included) as the driver
records and acts on it, and the fault handler's error processing of every
step, also when a subclass of the thread replaces it. Every wait is bounded."""
import pytest

import taskharness as th
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from zeqkitrte.api import EExecutionCmdID as FX

S = _TaskStatus._EState


def run_thread(task, cls=_CoreThread, freqMS=1):
    """Runs a driven thread to its end: (thread, connection)."""
    cfg = th.TaskConfig(freqMS=freqMS, setup=False, teardown=False)
    conn = th.Conn(th.Agent(cfg, True, task))
    t = _CoreThread._CreateThread(utaskConn_=conn) if cls is _CoreThread else cls(utaskConn_=conn)
    assert t is not None and t.taskEmblem.isDrivingXTask
    t._PcSetLifeProxy(th.LifeProxy())
    sem = _BinarySemaphore(take_=True)
    assert t.StartTask(semStart_=sem) is True
    assert th.wait_for(lambda: sem.TakeNowait(), th.WAIT)
    assert t.JoinTask(timeout_=_Timeout.CreateTimeoutMS(5000)) is True
    t.dHThrd.join(th.WAIT)
    assert not t.dHThrd.is_alive()
    return t, conn


def answers(*cmds):
    """A run result answering cmds one after the other."""
    it = iter(cmds)
    return lambda: next(it)


@pytest.mark.parametrize("last, recorded, final", [
    (FX.STOP, X.eStopOrNOK, S.eDone),
    (FX.CANCEL, X.eCancelOrNOK, S.eCanceled),
    (FX.ABORT, X.eAbortOrFailed, S.eFailed),
    (X.eStopOrNOK, X.eStopOrNOK, S.eDone),
    (False, X.eStopOrNOK, S.eDone),
])
def test_front_end_commands_are_recorded_as_the_framework_commands(last, recorded, final):
    task = th.UserTask(runResult=answers(FX.CONTINUE, True, X.eContinueOrOK, last))
    t, conn = run_thread(task)
    assert task.names() == ["run"] * 4 and conn.cycles == 4
    # what the guide keeps is the framework's own member, not the front-end's
    got = t._CoreThread__ag._xcmdReturn
    assert got is recorded and type(got) is X
    assert t.dtaskStatusID is final
    t.CleanUp()


class CountingThread(_CoreThread):
    """A thread whose error processing is its own: stops at the third step
    that processes errors."""
    __slots__ = ("procCalls",)

    def _ProcErrors(self, bCheckForFEOnly_=False):
        self.procCalls = getattr(self, "procCalls", 0) + 1
        return X.eStopOrNOK if self.procCalls >= 3 else _CoreThread._ProcErrors(self, bCheckForFEOnly_)


def test_a_replaced_error_processing_is_asked_at_every_step():
    task = th.UserTask(runResult=True)
    t, conn = run_thread(task, cls=CountingThread)
    assert t.procCalls == 3 and task.names() == ["run"] * 3 and conn.cycles == 3
    assert t.dtaskStatusID is S.eDone
    t.CleanUp()
