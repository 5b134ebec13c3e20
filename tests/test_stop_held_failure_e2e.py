"""A stop of the framework requested while a task's thread still processes
an exception of the task, through zeqkitrte.api in a fresh interpreter. The
processing is held on purpose: the exception's text (formatted with its
traceback while it is processed) waits for the program's go-ahead. The stop
waits for it, bounded (the bound shortened through the fault handler's
private _SetFailureSettleLimit):

  - released while the stop waits: the stop goes on as soon as it is
    through, the failure is recorded and nothing is warned;
  - held past the bound: the stop goes on after the bound, and says so once
    with a warning at the default log level;
  - Ctrl-C while the stop waits: the stop ends with KeyboardInterrupt (not
    swallowed), and a later stop goes on.
  - held past the stop's bound and still held when the framework's join
    begins: the join waits for it, and the failure is recorded.

Every wait of the program and of the test is bounded."""
import re

import pytest

from conftest import run_py

PROGRAM = r"""
import os, signal, sys, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwerrh.pcfaulthandler as pcfh

CASE, LIMIT = {case!r}, {limit!r}
entered, release = threading.Event(), threading.Event()

def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()

class Held(ValueError):
    def __str__(self):
        entered.set()
        release.wait(20)
        return "held boom"

class Victim(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        raise Held()

pcfh._SetFailureSettleLimit(LIMIT)
say("started", zk.StartZeqFW())
task = Victim()
task.Start()
say("entered", entered.wait(20))
if CASE == "released":
    threading.Timer(0.5, release.set).start()
elif CASE == "interrupted":
    threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    say("stopped", zk.StopZeqFW())
except KeyboardInterrupt:
    say("interrupted")
say("waited %.3f" % (time.monotonic() - t0))
if CASE == "joinheld":  # still held when the framework's join begins
    pcfh._SetFailureSettleLimit(30.0)  # the join's bound
    threading.Timer(0.5, release.set).start()
else:
    release.set()
if CASE == "interrupted":
    say("stopped again", zk.StopZeqFW())
if CASE != "joinheld":
    say("task joined", task.Join(20.0))
t0 = time.monotonic()
say("framework joined", zk.JoinZeqFW())
say("join waited %.3f" % (time.monotonic() - t0))
failure = zk.GetLcFailure()
say("final failure", None if failure is None else failure.errorMessage)
"""

WARNING = "failure(s) of tasks still in processing after waiting"
RECORDED = "final failure XTask_1: Unhandled exception Held (uid=1): held boom"

# case, the stop's bound (s), the wait expected (s, at least and at most),
# whether the stop warns, what the stop answers
CASES = [
    ("released", 30.0, 0.4, 10.0, False, "stopped True"),
    ("held", 1.0, 0.9, 10.0, True, "stopped True"),
    ("interrupted", 30.0, 0.4, 10.0, False, "interrupted"),
]


def test_the_join_waits_for_a_failure_still_in_processing():
    r = run_py(PROGRAM.format(case="joinheld", limit=1.0), timeout=120)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "framework joined True" in lines, out[-4000:]
    waited = float(next(l for l in lines if l.startswith("join waited ")).split()[2])
    assert 0.4 <= waited <= 10.0, out[-4000:]
    assert out.count(WARNING) == 1, out[-4000:]  # the stop's, not the join's
    # (the stop's warning took a unique id of its own)
    assert any(re.fullmatch(r"final failure XTask_1: Unhandled exception Held \(uid=\d+\): held boom", l)
               for l in lines), out[-4000:]
    assert "Framework lifecycle result: FAILED" in out, out[-4000:]


@pytest.mark.parametrize("case,limit,least,most,warns,answer", CASES, ids=[c[0] for c in CASES])
def test_a_stop_waits_bounded_for_a_failure_in_processing(case, limit, least, most, warns, answer):
    r = run_py(PROGRAM.format(case=case, limit=limit), timeout=120)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "framework joined True" in lines, out[-4000:]
    assert "entered True" in lines and answer in lines, out[-4000:]
    waited = float(next(l for l in lines if l.startswith("waited ")).split()[1])
    assert least <= waited <= most, out[-4000:]
    assert out.count(WARNING) == (1 if warns else 0), out[-4000:]
    if warns:
        assert re.search(r"stops with 1 failure\(s\) of tasks still in processing after waiting 1\.0 s", out), out[-4000:]
        assert re.search(r"WNG|[Ww]arning", out), out[-4000:]
    if case == "interrupted":
        assert "stopped again True" in lines, out[-4000:]
    if case == "released":  # processed before the stop went on: recorded
        assert RECORDED in lines, out[-4000:]
        assert "Framework lifecycle result: FAILED" in out, out[-4000:]


def test_the_bound_is_checked():
    r = run_py("import zeqkitrte.api, _rfw.fwssys.fwerrh.pcfaulthandler as p\n"
               "was = p._SetFailureSettleLimit(2.5)\n"
               "print(was, p._SetFailureSettleLimit(was))\n"
               "for bad in (-1.0, float('nan'), 1e9):\n"
               "    try:\n"
               "        p._SetFailureSettleLimit(bad)\n"
               "    except ValueError:\n"
               "        print('refused', bad)\n", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["5.0 2.5", "refused -1.0", "refused nan", "refused 1000000000.0"], r.stdout + r.stderr
