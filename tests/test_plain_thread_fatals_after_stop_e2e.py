"""A plain thread logs several fatal errors once the framework has been
asked to stop, through zeqkitrte.api in a fresh interpreter.

The run's failure is the first of them, as the first failure always stays
the lifecycle's failure: GetLcFailure() names the first line's message
(reporter: message, as for a plain thread's fatal error while the framework
runs), not the last one's, and the result banner names the same. Each line
is printed once, and nothing else is reported beside them (no code-only
report of a refused failure code).

The thread logs once the framework main task has stopped, or, with a task
whose teardown holds the shut-down until the thread has logged, while the
framework main task is stopping: the thread, which the framework takes in
as a task of its own when it asks about it, is named by its own name all
the same. So is a thread that logged an error before the stop (taken in
while the framework ran) and logs its fatal errors once the main task has
stopped.

Every wait of the program and of the test is bounded."""
import re

import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeProxy
COUNT = @COUNT@
HOLD = @HOLD@
EARLY = @EARLY@
""" + SAY + r"""
logged, in_teardown, erred, go = threading.Event(), threading.Event(), threading.Event(), threading.Event()
class Holder(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        return zk.EExecutionCmdID.CONTINUE
    def TearDownXTask(self, *args, **kwargs):
        in_teardown.set()
        logged.wait(20)
        return zk.EExecutionCmdID.CONTINUE
assert zk.StartZeqFW()
if HOLD:
    cfg = zk.XTaskConfig()
    cfg.isTeardownPhaseEnabled = True
    cfg.runPhaseFrequencyMS = 10
    Holder(taskConfig_=cfg).Start()
main = _ILifeProxy._sgltn._LifeProxy__m  # the framework main task
def plain():
    if EARLY:
        zk.LogError("plain error before the stop")
        erred.set()
    go.wait(20)
    for i in range(COUNT):
        zk.LogFatal("plain fatal %d" % i)
    if HOLD:
        say("main still stopping", not main.isRunning and main.isStopping)
    logged.set()
t = threading.Thread(target=plain)
if EARLY:
    t.start()
    say("erred", erred.wait(20))
time.sleep(0.3)
say("stopped", zk.StopZeqFW())
if HOLD:
    say("held", in_teardown.wait(20))
    say("main stopping", not main.isRunning and main.isStopping)
else:
    deadline = time.monotonic() + 20
    while (main.isRunning or main.isStopping) and time.monotonic() < deadline:
        time.sleep(0.001)
    say("main stopped", not main.isRunning and not main.isStopping)
if not EARLY:
    t.start()
go.set()
t.join(10)
logged.set()
say("joined", zk.JoinZeqFW())
say("failure free", zk.IsLcFailureFree())
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""


# (fatal lines of the plain thread, a task holds the shut-down while it logs,
# the thread logs an error before the stop, so that the framework takes it in)
@pytest.mark.parametrize("count, hold, early",
                         [(2, False, False), (3, False, False), (2, True, False), (3, True, False), (2, False, True)])
def test_the_first_fatal_error_of_a_plain_thread_after_the_stop_is_the_failure(count, hold, early):
    program = PROGRAM.replace("@COUNT@", str(count)).replace("@HOLD@", str(hold)).replace("@EARLY@", str(early))
    r = run_py(program, timeout=60)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "stopped True" in lines and "joined True" in lines, out[-4000:]
    window = ["held True", "main stopping True", "main still stopping True"] if hold else ["main stopped True"]
    if early:  # the error line was logged and printed, under the task the thread was taken in as
        window.append("erred True")
        assert re.search(r"\[DThrd_1010\d+\] plain error before the stop", out), out[-4000:]
    assert all(w in lines for w in window), out[-4000:]
    assert "failure free False" in lines, out[-4000:]
    assert re.search(r"^failure Thread-\d+ \(plain\): plain fatal 0$", r.stdout, re.M), out[-4000:]
    banner = out[out.index("Framework lifecycle result: FAILED"):]
    assert "plain fatal 0" in banner and f"plain fatal {count - 1}" not in banner, out[-4000:]
    for i in range(count):
        assert len([l for l in out.splitlines() if re.search(rf"\] plain fatal {i}(\x1b\[0m)?$", l)]) == 1, out[-4000:]
    assert "error occurred, error code" not in out, out[-4000:]
