"""A plain thread logs several fatal errors once the framework has been
asked to stop, through zeqkitrte.api in a fresh interpreter.

The run's failure is the first of them, as the first failure always stays
the lifecycle's failure: GetLcFailure() names the first line's message
(reporter: message, as for a plain thread's fatal error while the framework
runs), not the last one's, and the result banner names the same. Each line
is printed once.

Every wait of the program and of the test is bounded."""
import re

import pytest

from conftest import SAY, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
COUNT = @COUNT@
""" + SAY + r"""
assert zk.StartZeqFW()
time.sleep(0.3)
say("stopped", zk.StopZeqFW())
def plain():
    for i in range(COUNT):
        zk.LogFatal("plain fatal %d" % i)
t = threading.Thread(target=plain)
t.start()
t.join(10)
say("joined", zk.JoinZeqFW())
say("failure free", zk.IsLcFailureFree())
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""


@pytest.mark.parametrize("count", [2, 3])
def test_the_first_fatal_error_of_a_plain_thread_after_the_stop_is_the_failure(count):
    r = run_py(PROGRAM.replace("@COUNT@", str(count)), timeout=60)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "stopped True" in lines and "joined True" in lines, out[-4000:]
    assert "failure free False" in lines, out[-4000:]
    assert re.search(r"^failure Thread-\d+ \(plain\): plain fatal 0$", r.stdout, re.M), out[-4000:]
    banner = out[out.index("Framework lifecycle result: FAILED"):]
    assert "plain fatal 0" in banner and f"plain fatal {count - 1}" not in banner, out[-4000:]
    for i in range(count):
        assert len([l for l in out.splitlines() if re.search(rf"\] plain fatal {i}(\x1b\[0m)?$", l)]) == 1, out[-4000:]
