"""A task's exception raised just before the program stops the framework,
through zeqkitrte.api only: the task's thread is still processing the
exception when the stop is requested (formatting its traceback alone takes
a while in a fresh interpreter), and the failure must still be reported,
recorded in the lifecycle and answered by GetLcFailure, with the FAILED
banner. Each case runs failing_task.py (failure runstop) in several fresh
interpreters at once (the load widens the window), each with a bounded
wait. The late cases (failure latestop) hold the exception in the run phase
until the stop request has returned, so that the failure surely reaches the
framework while it shuts down."""
import concurrent.futures
import os

import pytest

from conftest import run_py

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "failing_task.py")
COPIES = 6
FE_00018 = -10018  # the code of an unhandled exception of a task

# The kinds whose run phase runs on a thread of its own (a synchronous main
# task runs on the program's thread: its failure is processed before its
# Start returns).
KINDS = ["xtask", "xtask_xq", "main_async", "rc", "rc_msg"]


def run_once(kind, failure="runstop"):
    r = run_py(f"import runpy, sys; sys.argv = ['x', {kind!r}, {failure!r}]; runpy.run_path({PROGRAM!r})",
               timeout=120)
    return r.returncode, r.stdout, r.stdout + r.stderr


def first(lines, text):
    return next((i for i, ln in enumerate(lines) if text in ln), len(lines))


def check(runs):
    for rc, stdout, out in runs:
        lines = stdout.splitlines()
        assert rc == 0 and "framework joined True" in lines, out[-4000:]
        assert "raised True" in lines and "stopped True" in lines, out[-4000:]
        assert "final failure free False" in lines, out[-4000:]
        # the task's join after the stop is refused with a warning, which
        # takes the first unique number when it comes before the failure
        uid = 2 if first(lines, "Cannot join") < first(lines, "Unhandled exception ValueError") else 1
        assert f"final failure ({FE_00018}, 'Victim: Unhandled exception ValueError (uid={uid}): boom in run')" in lines, out[-4000:]
        assert "Unhandled exception ValueError" in out and "Framework lifecycle result: FAILED" in out, out[-4000:]


@pytest.mark.parametrize("kind", KINDS)
def test_an_exception_raised_before_the_stop_is_reported_and_recorded(kind):
    with concurrent.futures.ThreadPoolExecutor(COPIES) as pool:
        check(list(pool.map(run_once, [kind] * COPIES)))


@pytest.mark.parametrize("kind", KINDS)
def test_an_exception_that_reaches_the_framework_after_the_stop_is_reported_and_recorded(kind):
    check([run_once(kind, "latestop")])
