"""A pool of worker tasks; the results come back by messages.

The main task hands out 20 jobs (numbers) to three workers in turn. Each
worker squares the number it receives and sends the result, with the job's
number, to a collector task. The collector ends once it has every result;
the main task then tells the workers to stop with a message of their own
label.

Every task that receives messages has an external queue; the workers' queue
is blocking, so a worker sleeps until a job arrives instead of cycling.
"""
import sys
import time

import zeqkitrte.api as zk

JOBS = 20
WORKERS = 3
JOB, RESULT, QUIT = 1, 2, 3             # message labels of our own (>= MinUserDefinedID)


def queue_task_config(alias, blocking):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = True   # messages arrive in ProcessExternalMessage
    cfg.isExternalQueueBlocking = blocking
    cfg.runPhaseFrequencyMS = 10
    return cfg


class Collector(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=queue_task_config("Collector", blocking=False))
        self.results = {}               # job -> (square, worker)

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        p = xmsg_.msgPayload            # valid only during this call: copy what you need
        self.results[p.GetParameter("job")] = (p.GetParameter("square"), p.GetParameter("worker"))
        return zk.EExecutionCmdID.STOP if len(self.results) == JOBS else zk.EExecutionCmdID.CONTINUE


class Worker(zk.XTask):
    def __init__(self, name, collector):
        super().__init__(taskConfig_=queue_task_config(name, blocking=True))
        self.collector = collector

    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_):
        if xmsg_.msgHeader.msgLabel == QUIT:
            return zk.EExecutionCmdID.STOP
        n = xmsg_.msgPayload.GetParameter("job")
        self.SendMessage(self.collector, msgLabelID_=RESULT,
                         msgPayload_={"job": n, "square": n * n, "worker": self.aliasName})
        return zk.EExecutionCmdID.CONTINUE


class Main(zk.XMainTask):
    """Without configuration: synchronous, its run phase runs once inside Start()."""

    def __init__(self, collector, workers):
        super().__init__()
        self.collector, self.workers = collector, workers

    def RunXTask(self, *args, **kwargs):
        tasks = [self.collector] + self.workers
        for t in tasks:
            t.Start()
        deadline = time.monotonic() + 5.0
        while not all(t.isRunning for t in tasks) and time.monotonic() < deadline:
            time.sleep(0.005)
        for n in range(JOBS):
            self.SendMessage(self.workers[n % WORKERS], msgLabelID_=JOB, msgPayload_={"job": n})
        self.collector.Join(10.0)       # float: seconds
        for w in self.workers:
            self.SendMessage(w, msgLabelID_=QUIT)
        for w in self.workers:
            w.Join(5.0)
        return zk.EExecutionCmdID.STOP


def main():
    print("framework started:", zk.StartZeqFW())
    collector = Collector()
    workers = [Worker("Worker%d" % i, collector) for i in range(WORKERS)]
    Main(collector, workers).Start()
    results = collector.results
    print("results:", len(results))
    print("sum of squares:", sum(sq for sq, _ in results.values()))
    print("every worker did work:", len({w for _, w in results.values()}) == WORKERS)
    print("workers done:", all(w.isDone for w in workers))
    joined = zk.JoinZeqFW()             # auto-stop: no user task runs any more
    print("framework joined:", joined)
    error_free = zk.IsLcFailureFree()
    print("lifecycle error free:", error_free)
    ok = joined and error_free and len(results) == JOBS
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
