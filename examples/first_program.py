import time
import zeqkitrte.api as zk


class Worker(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Worker"
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 20
        super().__init__(taskConfig_=cfg)
        self.seen = []

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        self.seen.append(xmsg_.msgPayload.GetParameter("n"))
        return zk.EExecutionCmdID.STOP if len(self.seen) == 3 else zk.EExecutionCmdID.CONTINUE


class Main(zk.XMainTask):
    def __init__(self, worker):
        super().__init__()          # no configuration: synchronous, one run cycle
        self.worker = worker

    def RunXTask(self, *args, **kwargs):
        self.worker.Start()
        while not self.worker.isRunning:
            time.sleep(0.01)
        for n in range(3):
            self.SendMessage(self.worker, msgPayload_={"n": n})
        self.worker.Join(5.0)
        return zk.EExecutionCmdID.STOP


print("framework started:", zk.StartZeqFW())
w = Worker()
m = Main(w)
print("tasks attached:", w.isAttachedToFW, m.isAttachedToFW)
m.Start()                           # runs Main to its end on this thread
print("main task done:", m.isDone)
print("worker received:", w.seen)
print("worker done:", w.isDone)
zk.StopZeqFW()                      # result not printed: auto-stop may have stopped the framework already
print("framework joined:", zk.JoinZeqFW())
print("lifecycle error free:", zk.IsLcFailureFree())
