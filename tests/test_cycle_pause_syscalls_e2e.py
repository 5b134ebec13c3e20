"""The pause between two cycles of a cyclic task is one timed kernel wait:
the task's thread makes no further system call per cycle to wake itself or
anyone else (a sleep built on a mutex and a condition variable makes a
second one, the wake of the mutex it takes back after the timed wait).
Each case runs a cyclic task through zeqkitrte.api in a fresh interpreter
under strace and counts the futex calls of the task's own thread."""
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from conftest import PKG_DIR

SCENARIO = r"""
import threading
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
CYCLES, PERIOD = {cycles}, {period}

class Cyclic(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Cyclic"
        cfg.isExternalQueueEnabled = False
        cfg.runPhaseFrequencyMS = PERIOD
        super().__init__(taskConfig_=cfg)
        self.cycles, self.tid, self.done = 0, None, threading.Event()
    def RunXTask(self, *a, **k):
        self.tid = threading.get_native_id()
        self.cycles += 1
        if self.cycles >= CYCLES:
            self.done.set()
            return E.STOP
        return E.CONTINUE

zk.StartZeqFW()
t = Cyclic()
t.Start()
ended = t.done.wait(120)
joined = t.Join(20)
zk.StopZeqFW(); zk.JoinZeqFW()
print("RESULT", t.tid, t.cycles, ended, joined, flush=True)
"""

CASES = [
    # period ms, cycles
    pytest.param(1, 400, id="1ms"),
    pytest.param(3, 200, id="3ms"),
]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
@pytest.mark.parametrize("period,cycles", CASES)
def test_one_kernel_wait_per_cycle(period, cycles):
    with tempfile.TemporaryDirectory() as d:
        trace = os.path.join(d, "trace")
        env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONFAULTHANDLER="1")
        code = SCENARIO.format(cycles=cycles, period=period)
        args = ["strace", "-f", "-qq", "-e", "trace=futex", "-o", trace, sys.executable, "-c", code]
        p = subprocess.run(args, capture_output=True, text=True, env=env, timeout=240)
        assert p.returncode == 0, p.stderr[-4000:]
        m = re.search(r"RESULT (\d+) (\d+) (True|False) (True|False)", p.stdout)
        assert m, p.stdout[-2000:] + p.stderr[-2000:]
        tid, done = int(m.group(1)), int(m.group(2))
        assert m.group(3) == "True" and m.group(4) == "True", p.stdout
        assert done == cycles
        calls = collections.Counter()
        with open(trace) as f:
            for line in f:
                k = line.split(None, 1)
                if len(k) == 2 and k[1].startswith("futex("):
                    calls[int(k[0])] += 1
    own = calls[tid]
    # One timed wait per pause; a few more for the task's start and end.
    assert cycles - 1 <= own + 5, (own, cycles)
    assert own <= 1.15 * cycles + 40, f"{own} futex calls on the task's thread for {cycles} cycles"
