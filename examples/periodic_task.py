"""A periodic task that stops itself.

The task's run phase runs every 50 ms (runPhaseFrequencyMS is the pause
after each cycle, so the period is the pause plus the cycle's own time). It
counts its ticks and answers STOP after the fifth; its tear-down phase then
runs once. The program only starts the task and joins the framework, which
stops by itself once no user task runs any more (auto-stop).
"""
import sys
import time

import zeqkitrte.api as zk

TICKS = 5


class Ticker(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Ticker"
        cfg.runPhaseFrequencyMS = 50    # int: milliseconds (a float would be seconds)
        cfg.isTeardownPhaseEnabled = True
        super().__init__(taskConfig_=cfg)
        self.ticks = []
        self.torn_down = False

    def RunXTask(self, *args, **kwargs):
        self.ticks.append(time.monotonic())
        return zk.EExecutionCmdID.STOP if len(self.ticks) == TICKS else zk.EExecutionCmdID.CONTINUE

    def TearDownXTask(self, *args, **kwargs):
        self.torn_down = True
        return zk.EExecutionCmdID.STOP


def main():
    print("framework started:", zk.StartZeqFW())
    ticker = Ticker()
    ticker.Start()
    ticker.Join(10.0)
    gaps = [b - a for a, b in zip(ticker.ticks, ticker.ticks[1:])]
    print("ticks:", len(ticker.ticks))
    print("at least 50 ms apart:", all(g >= 0.045 for g in gaps))
    print("torn down:", ticker.torn_down)
    print("task done:", ticker.isDone)
    joined = zk.JoinZeqFW()             # auto-stop: no user task runs any more
    print("framework joined:", joined)
    error_free = zk.IsLcFailureFree()
    print("lifecycle error free:", error_free)
    ok = joined and error_free and len(ticker.ticks) == TICKS and ticker.torn_down
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
