"""The interpreter's exit joins the framework within one bound (the
framework's wait limit, shortened here through the option the exit uses),
also when another thread joins the framework too, through zeqkitrte.api in
a fresh interpreter.

- policy: another thread waits in JoinZeqFW() by the auto-stop policy for a
  task that never ends when the main thread ends: the exit stops the
  framework and that join completes at once (it did not end at all).
- stuck: the same, with a task whose run phase ignores the stop for longer
  than the bound: the other thread's join gives up on the task at the bound,
  counted from the exit, and the exit's wait for it does not give up first
  (no report that the other join did not finish).
- late: the other thread joins only once the exit's own join is under way,
  for that stuck task: its wait ends with the exit's join, at the bound, with
  the exit's answer and no such report.

Every wait is bounded."""
import re

import pytest

from conftest import SAY, TASK_KINDS, run_py

LIMIT = 3.0  # the framework's wait bound, shortened
HOLD = 8.0   # how long the stuck task's run phase ignores the stop

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
CASE, LIMIT, HOLD = @ARGS@
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = LIMIT
""" + SAY + TASK_KINDS + r"""
running, exiting = threading.Event(), []

def body():
    running.set()
    if CASE == "policy":
        return zk.EExecutionCmdID.CONTINUE
    t0 = time.monotonic()
    while time.monotonic() - t0 < HOLD:
        time.sleep(0.02)
    return zk.EExecutionCmdID.STOP

def joiner():
    if CASE == "late":
        deadline = time.monotonic() + 20
        while not exiting and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(0.5)  # the exit's join is under way
    answer = zk.JoinZeqFW()
    say("other joined", answer, "after the exit %.2f" % (time.monotonic() - exiting[0]))

assert zk.StartZeqFW()
task = make_task("xtask", "Task", body)
assert task.Start() and running.wait(20)
other = threading.Thread(target=joiner, name="OtherJoiner")
other.start()
time.sleep(0.5)  # its join waits by the policy
exiting.append(time.monotonic())
say("EXITING")
"""

# (case, the other join's answer, the most seconds it may take after the exit)
CASES = [("policy", "True", 1.5), ("stuck", "False", LIMIT + 1.5), ("late", "False", LIMIT + 1.5)]


@pytest.mark.parametrize("case,answer,most", CASES, ids=[c[0] for c in CASES])
def test_the_exit_completes_another_threads_join_within_its_bound(case, answer, most):
    # bounded: a program that hangs fails here with its stacks
    r = run_py(PROGRAM.replace("@ARGS@", repr((case, LIMIT, HOLD))), timeout=60)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "EXITING" in r.stdout, out[-4000:]
    assert "Fatal Python error" not in out, out[-4000:]
    m = re.search(r"^other joined (\w+) after the exit ([\d.]+)$", r.stdout, re.M)
    assert m and m.group(1) == answer and float(m.group(2)) < most, out[-4000:]
    # the exit's wait for the other join did not give up on it
    assert "error code: -6365." not in out, out[-4000:]
