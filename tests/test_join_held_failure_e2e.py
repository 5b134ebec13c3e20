"""The framework's join and a task's failure that a task thread is still
processing, through zeqkitrte.api in a fresh interpreter. The processing is
held on purpose (the exception's text waits for the program's go-ahead):

a join asked from a task thread is refused at once, whatever other tasks'
failures are in processing (it joins nothing, so it has nothing to wait
for), and says nothing about failures still in processing.

Every wait of the program and of the test is bounded."""
from conftest import run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwerrh.pcfaulthandler as pcfh

HOLD = {hold!r}
entered, release, done = threading.Event(), threading.Event(), threading.Event()

def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()

class Held(ValueError):
    def __str__(self):
        entered.set()
        release.wait(HOLD)
        return "held boom"

class Victim(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        raise Held()

res = {{}}

class Joiner(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        t0 = time.monotonic()
        res["answer"] = zk.JoinZeqFW()
        res["took"] = time.monotonic() - t0
        done.set()
        return zk.EExecutionCmdID.STOP

pcfh._SetFailureSettleLimit(1.0)
say("started", zk.StartZeqFW())
task = Victim()
task.Start()
say("entered", entered.wait(20))
Joiner().Start()
say("task join done", done.wait(HOLD))
say("task join", res.get("answer"), "took %.1f" % res.get("took", -1.0))
release.set()
say("stopped", zk.StopZeqFW())
say("framework joined", zk.JoinZeqFW())
failure = zk.GetLcFailure()
say("final failure free", zk.IsLcFailureFree())
say("final failure", None if failure is None else failure.errorMessage)
"""

JOIN_WAIT_WARNING = "still in processing after waiting 30.0 s"


def test_a_join_from_a_task_thread_is_refused_without_waiting_for_other_failures():
    r = run_py(PROGRAM.format(hold=45.0), timeout=150)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "framework joined True" in lines, out[-4000:]
    assert "task join done True" in lines, out[-4000:]
    took = float(next(l for l in lines if l.startswith("task join ") and " took " in l).split()[-1])
    assert took < 5.0, out[-4000:]  # refused at once, not after the join's failure bound
    assert JOIN_WAIT_WARNING not in out, out[-4000:]
