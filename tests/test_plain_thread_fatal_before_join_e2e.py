"""A fatal error a plain thread of the application (no framework task) logs
once the framework has been asked to stop, asked about before the join,
through zeqkitrte.api in a fresh interpreter.

The run has failed from the moment the line is logged: IsLcFailureFree()
and GetLcFailure() tell it before JoinZeqFW() as after it, the first
failure stays (a second fatal line changes no answer), and the result
banner says FAILED and names it. The thread logs at several delays after
the stop, so that it meets the shut-down at different steps (log manager
still there or gone). Every wait of the program and of the test is
bounded."""
import concurrent.futures
import re

import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeProxy
DELAY = @DELAY@
""" + SAY + r"""
def failure():
    f = zk.GetLcFailure()
    return None if f is None else f.errorMessage
def plain(text):
    def log():
        say("main running", main.isRunning)
        zk.LogFatal(text)
    th = threading.Thread(target=log, name="Plain")
    th.start()
    th.join(20)
    say("plain ended", not th.is_alive())
assert zk.StartZeqFW()
main = _ILifeProxy._sgltn._LifeProxy__m  # the framework main task
time.sleep(0.2)
say("before free", zk.IsLcFailureFree())
say("stopped", zk.StopZeqFW())
time.sleep(DELAY)
plain("first plain fatal")
say("stopping free", zk.IsLcFailureFree())
say("stopping failure", failure())
plain("second plain fatal")
say("still failure", failure())
say("joined", zk.JoinZeqFW())
say("joined free", zk.IsLcFailureFree())
say("joined failure", failure())
"""

DELAYS = [0, 0.02, 0.1, 0.4, 1.0]


@pytest.fixture(scope="module")
def runs():
    def one(delay):
        r = run_py(PROGRAM.replace("@DELAY@", repr(delay)), timeout=60)
        return delay, (r.returncode, r.stdout.splitlines(), r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(DELAYS)) as pool:
        return dict(pool.map(one, DELAYS))


@pytest.mark.parametrize("delay", DELAYS)
def test_the_queries_tell_a_plain_threads_fatal_error_before_the_join(runs, delay):
    rc, lines, out = runs[delay]
    assert rc == 0 and "stopped True" in lines and "joined True" in lines, out[-4000:]
    assert lines.count("plain ended True") == 2 and "before free True" in lines, out[-4000:]
    running = [l for l in lines if l.startswith("main running ")]
    assert len(running) == 2 and running[0] in ("main running True", "main running False"), out[-4000:]
    banner = out.split("Framework lifecycle result: FAILED", 1)[1].split("-" * 80, 1)[0]
    # Logged while the framework main task still ran (the stop request is
    # only being screened), the thread may have been taken in as a task of
    # its own and its failure recorded for that task.
    first = "Plain: first plain fatal"
    if running[0] == "main running True" and "stopping failure DThrd_" in out:
        first = re.search(r"^stopping failure (DThrd_1010\d+: first plain fatal)$", out, re.M)
        assert first and "component=UThrd" in banner, out[-4000:]
        first = first.group(1)
    for asked in ("stopping failure", "still failure", "joined failure"):
        assert f"{asked} {first}" in lines, out[-4000:]
    assert "stopping free False" in lines and "joined free False" in lines, out[-4000:]
    assert "first plain fatal" in banner and "second plain fatal" not in banner, out[-4000:]
    # the second line is not lost: printed once
    printed = [l for l in out.splitlines() if "second plain fatal" in l and "FTL" in l]
    assert len(printed) == 1, out[-4000:]
