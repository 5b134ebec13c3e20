"""Two tasks log LogFatal during the coordinated shut-down, through
zeqkitrte.api in a fresh interpreter.

Both tasks sit in their run phase when StopZeqFW() returns and each logs one
fatal error a moment later. The lifecycle records one of them (the run's
failure); the other is printed, not recorded. Each task logged a fatal error
of its own: each ends failed (isFailed True, isDone False), as both do when
the same happens while the framework runs. The line printed for the fatal
error that is not recorded names its task, as every task's log line does.

Every wait of the program and of the test is bounded; the cases run in
fresh interpreters side by side."""
import concurrent.futures
import re

import pytest

from conftest import SAY, TASK_KINDS, run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND = @KIND@
stopped = threading.Event()
""" + SAY + TASK_KINDS + r"""
def run_of(alias):
    def run():
        if stopped.wait(20):
            time.sleep(0.2)  # well into the shut-down
            zk.LogFatal("fatal of " + alias)
        return E.STOP
    return run

assert zk.StartZeqFW()
first, second = make_task(KIND, "First", run_of("First")), make_task(KIND, "Second", run_of("Second"))
assert first.Start() and second.Start()
time.sleep(0.5)
say("stopped", zk.StopZeqFW())
stopped.set()
say("joined", zk.JoinZeqFW())
for t in (first, second):
    say("task", t.aliasName, "failed", t.isFailed, "done", t.isDone)
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""

KINDS = ["xtask", "rc"]


@pytest.fixture(scope="module")
def runs():
    def one(kind):
        r = run_py(PROGRAM.replace("@KIND@", repr(kind)), timeout=120)
        return kind, (r.returncode, r.stdout, r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(KINDS)) as pool:
        return dict(pool.map(one, KINDS))


@pytest.mark.parametrize("kind", KINDS)
def test_each_task_whose_fatal_error_in_the_stop_is_logged_ends_failed(runs, kind):
    rc, stdout, out = runs[kind]
    lines = stdout.splitlines()
    assert rc == 0 and "stopped True" in lines and "joined True" in lines, out[-4000:]
    m = re.search(r"^failure (First|Second): fatal of \1$", stdout, re.M)
    assert m, out[-4000:]
    for alias in ("First", "Second"):
        assert f"task {alias} failed True done False" in lines, out[-4000:]


@pytest.mark.parametrize("kind", KINDS)
def test_the_fatal_error_not_recorded_is_printed_once_naming_its_task(runs, kind):
    rc, stdout, out = runs[kind]
    m = re.search(r"^failure (First|Second):", stdout, re.M)
    assert rc == 0 and m, out[-4000:]
    other = "Second" if m.group(1) == "First" else "First"
    printed = [l for l in out.splitlines() if f"fatal of {other}" in l]
    assert len(printed) == 1, out[-4000:]
    assert f"[{other}]" in printed[0], out[-4000:]
