"""A send answers from the sending task's state as it is at that send: the
reads of the task's own state on its host thread keep nothing from one send
to the next. Through zeqkitrte.api in a fresh interpreter: a task sends from
its set-up, from its run (before and after another thread asked it to stop,
within the same run call) and from its tear-down.

Every wait is bounded; a hang fails the scenario by its time-out."""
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
