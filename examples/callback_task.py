"""A callback-based task made of plain functions.

Instead of deriving a class from XTask, a task can be made with CreateRCTask
from an instance of RCTask (it holds the task's own data) and a few plain
functions: a set-up, a run phase and a tear-down. With bGenericParam_=True
every function receives that instance as its first argument.
"""
import sys

import zeqkitrte.api as zk


class Counter(zk.RCTask):
    """The task's own data: what the callbacks read and write."""

    def __init__(self):
        super().__init__()
        self.setup_ran = False
        self.cycles = 0
        self.teardown_ran = False


def setup(rct, *args, **kwargs):
    rct.setup_ran = True
    return zk.EExecutionCmdID.CONTINUE


def run(rct, *args, **kwargs):
    # Called every 10 ms; answering STOP ends the run phase.
    rct.cycles += 1
    return zk.EExecutionCmdID.STOP if rct.cycles == 5 else zk.EExecutionCmdID.CONTINUE


def teardown(rct, *args, **kwargs):
    rct.teardown_ran = True
    return zk.EExecutionCmdID.STOP


def main():
    print("framework started:", zk.StartZeqFW())
    counter = Counter()
    task = zk.CreateRCTask(counter, cbRun_=run, cbSetup_=setup, cbTeardown_=teardown,
                           aliasName_="Counter", bGenericParam_=True, runFreqMS_=10)
    task.Start()
    task.Join(10.0)
    print("setup ran:", counter.setup_ran)
    print("run cycles:", counter.cycles)
    print("teardown ran:", counter.teardown_ran)
    joined = zk.JoinZeqFW()             # auto-stop: no user task runs any more
    print("framework joined:", joined)
    ok = joined and counter.setup_ran and counter.cycles == 5 and counter.teardown_ran
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
