"""The waits of the framework's start and coordinated shutdown end when what
they wait for happens: through zeqkitrte.api in a fresh interpreter, every
pause of the lifecycle's waits is recorded while a framework with a cyclic
task starts, stops and is joined. The shutdown must go through and the
pauses must end on the lifecycle's changes (the tasks taking their gates,
the coordinator moving on), not only by running out their steps."""
import json

from conftest import run_py

PROGRAM = r"""
import json, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools as TT

pause = TT.PauseForLcChangeMS
pauses = []
lock = threading.Lock()
phase = ["start"]

def recorded(timeMS_, mark_=None):
    t0 = time.monotonic()
    changed = pause(timeMS_, mark_=mark_)
    with lock:
        pauses.append((phase[0], timeMS_, bool(changed), time.monotonic() - t0))
    return changed

TT.PauseForLcChangeMS = staticmethod(recorded)

class Cyclic(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Cyclic"
        cfg.runPhaseFrequencyMS = 10
        super().__init__(taskConfig_=cfg)
        self.n = 0
    def RunXTask(self, *args, **kwargs):
        self.n += 1
        return zk.EExecutionCmdID.CONTINUE

started = zk.StartZeqFW()
t = Cyclic()
t.Start()
end = time.monotonic() + 30
while t.n < 3 and time.monotonic() < end:
    time.sleep(0.01)
phase[0] = "stop"
t0 = time.monotonic()
zk.StopZeqFW()
joined = zk.JoinZeqFW()
took = time.monotonic() - t0
with lock:
    shut = [p for p in pauses if p[0] == "stop"]
print(json.dumps({"started": started, "joined": joined, "cycles": t.n, "free": zk.IsLcFailureFree(),
                  "took": took, "pauses": len(shut), "changed": sum(1 for p in shut if p[2])}))
"""


def test_shutdown_pauses_end_on_changes():
    p = run_py(PROGRAM, timeout=180)
    assert p.returncode == 0, p.stderr
    r = json.loads(p.stdout.strip().splitlines()[-1])
    assert r["started"] is True and r["joined"] is True and r["free"] is True and r["cycles"] >= 3
    # the coordinated shutdown paused on the lifecycle's changes, and some of
    # its pauses were ended by them
    assert r["pauses"] >= 1 and r["changed"] >= 1, r
