"""A send answers from the sending task's state as it is at that send: the
reads of the task's own state on its host thread keep nothing from one send
to the next. Through zeqkitrte.api in a fresh interpreter: a task sends from
its set-up, from its run (before and after another thread asked it to stop,
within the same run call) and from its tear-down.

Every wait is bounded; a hang fails the scenario by its time-out."""
import pytest

from test_send_path_e2e import run

PHASES = r"""
    class Phases(zk.XTask):
        def __init__(self, receiver):
            c = cfg("Phases", xq=False)
            c.isSetupPhaseEnabled = True
            c.isTeardownPhaseEnabled = True
            super().__init__(taskConfig_=c)
            self.receiver, self.answers = receiver, {}
            self.go, self.asked, self.stopping = threading.Event(), threading.Event(), threading.Event()
        def send(self, key):
            sent = self.SendMessage(self.receiver, msgPayload_={"s": key, "i": 0})
            self.answers[key] = [bool(sent), self.isRunning, self.isStopping]
        def SetUpXTask(self, *args, **kwargs):
            self.send("setup")
            return zk.EExecutionCmdID.CONTINUE
        def RunXTask(self, *args, **kwargs):
            if not self.go.is_set():
                return zk.EExecutionCmdID.CONTINUE
            self.send("run")
            self.asked.set()  # the main thread now asks the task to stop
            assert self.stopping.wait(BOUND), "no stop request"
            self.send("stop requested")
            return zk.EExecutionCmdID.CONTINUE
        def TearDownXTask(self, *args, **kwargs):
            self.send("teardown")
            return zk.EExecutionCmdID.CONTINUE

    r = Receiver("Receiver")
    s = Phases(r)
    start(r, s)
    s.go.set()
    assert s.asked.wait(BOUND), "the run did not send"
    s.Stop()
    s.stopping.set()
    s.Join(BOUND)
    OUT["answers"] = s.answers
    OUT["received"] = wait_for(lambda: r.count() == 2, BOUND)
    OUT["got"] = sorted(g[0] for g in r.got)
    end(r)
"""


def test_each_send_sees_the_sending_tasks_state_of_that_moment():
    out = run(PHASES)
    # [sent, isRunning, isStopping] as the task saw them at each send
    assert out["answers"] == {
        "setup": [True, True, False],
        "run": [True, True, False],
        "stop requested": [False, False, True],
        "teardown": [False, False, True],
    }, out
    assert out["received"] and out["got"] == ["run", "setup"], out


# The sender's state read by its sends from its run, before and after the
# state's getter was replaced on the thread's class while the task runs: the
# sends made after it read the state through the replacement, each of them.
REPLACED_GETTER = r"""
    from _rfw.fwssys.fwcore.ipc.tsk.corethread import _CoreThread

    class Steady(zk.XTask):
        # One message per cycle once released; counts what the replaced
        # getter answered inside its own sends.
        def __init__(self, receiver):
            super().__init__(taskConfig_=cfg("Steady", xq=False))
            self.receiver, self.go, self.sent, self.refused = receiver, threading.Event(), 0, 0
            self.inside, self.reads = False, 0
        def RunXTask(self, *args, **kwargs):
            if self.go.is_set():
                self.inside = True
                ok = self.SendMessage(self.receiver, msgPayload_={"s": "steady", "i": self.sent + self.refused})
                self.inside = False
                if ok: self.sent += 1
                else: self.refused += 1
            return zk.EExecutionCmdID.CONTINUE

    r = Receiver("Receiver")
    s = Steady(r)
    start(r, s)
    s.go.set()
    OUT["before"] = wait_for(lambda: s.sent >= 20, BOUND)
    orig = _CoreThread.dtaskStatusID
    def get(thrd, _o=orig):
        st = _o.__get__(thrd, type(thrd))
        if s.inside and threading.current_thread() is not threading.main_thread():
            s.reads += 1
        return st
    _CoreThread.dtaskStatusID = property(get)
    n0, r0 = s.sent, s.reads
    OUT["after"] = wait_for(lambda: s.sent >= n0 + 20, BOUND)
    s.go.clear()
    time.sleep(0.05)  # a send under way ends
    n1, reads = s.sent, s.reads
    _CoreThread.dtaskStatusID = orig
    OUT["sends after"], OUT["reads after"], OUT["refused"] = n1 - n0, reads - r0, s.refused
    OUT["received"] = wait_for(lambda: r.count() == n1, BOUND)
    end(r, s)
"""


def test_sends_read_the_state_through_a_getter_replaced_while_the_task_runs():
    out = run(REPLACED_GETTER)
    assert out["before"] and out["after"] and out["received"] and out["refused"] == 0, out
    # a send under way at the replacement may have read the state before it
    assert out["reads after"] >= out["sends after"] - 1 >= 19, out


# A task whose status holder is of a subclass of the framework's: each send
# asks that holder's own state read, and a state it answers that refuses a
# send (a stop requested) refuses it, however the send path reads the state
# of a holder of the framework's own class.
SUBCLASS_HOLDER = r"""
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
    S = _TaskStatus._EState
    calls, sender, lie = [], [], [False]
    class Holder(_TaskStatus):
        __slots__ = ()
        def _GetStateID(self):
            st = super()._GetStateID()
            if sender and threading.get_ident() == sender[0]:
                calls.append(1)
                if lie[0]:
                    return S.ePendingStopRequest
            return st
    class Rounds(zk.XTask):
        def __init__(self, receiver):
            super().__init__(taskConfig_=cfg("Rounds", xq=False))
            self.receiver, self.go, self.done, self.ok = receiver, threading.Event(), threading.Event(), 0
        def RunXTask(self, *args, **kwargs):
            if self.go.is_set():
                self.go.clear()
                sender[:] = [threading.get_ident()]
                for i in range(5):
                    lie[0] = LIE
                    ok = self.SendMessage(self.receiver, msgPayload_={"s": 1, "i": i})
                    lie[0] = False
                    self.ok += bool(ok)
                self.done.set()
            return zk.EExecutionCmdID.CONTINUE
    def release(s):
        s.done.clear()
        s.go.set()
        assert s.done.wait(BOUND)
    r = Receiver("Receiver")
    s = Rounds(r)
    start(r, s)
    release(s)
    OUT["first"] = wait_for(lambda: r.count() == 5, BOUND)
    ft = _TaskManager._theTMgrImpl.GetTask(s.taskUID)
    ft._tskState = Holder(ft, ft._tstMtx, ft._tskState._GetStateID())
    del calls[:]
    release(s)
    OUT["calls"], OUT["ok"] = len(calls), s.ok
    OUT["received"] = wait_for(lambda: r.count() == (5 if LIE else 10), BOUND) and r.count()
    end(s, r)
"""


@pytest.mark.parametrize("lie", [False, True], ids=["honest", "stop requested"])
def test_a_status_holder_of_a_subclass_is_asked_by_each_send(lie):
    out = run(SUBCLASS_HOLDER, setting=f"LIE = {lie!r}\n")
    assert out["first"], out
    assert out["calls"] >= 5, out
    assert out["ok"] == (5 if lie else 10) and out["received"] == (5 if lie else 10), out
