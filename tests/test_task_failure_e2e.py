"""Every kind of user task, failing in every way a task can fail, through
zeqkitrte.api only: the task fails, the lifecycle records the failure with
its cause, one report with the cause (and the traceback of an exception) is
printed when it happens, before the framework is joined, and the final
banner says FAILED. Each case runs failing_task.py in a fresh interpreter
with a bounded wait."""
import os

import pytest

from conftest import run_py

HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "failing_task.py")

ALIAS = "Victim"  # the alias failing_task.py gives its task
KINDS = ["xtask", "xtask_xq", "main_sync", "main_async", "rc", "rc_msg"]
QUEUED = {"xtask_xq", "rc_msg"}
# failure: (the cause the report and the lifecycle failure name, whether a traceback goes with it)
FAILURES = {
    "setup": ("boom in setup", True),
    "run": ("boom in run", True),
    "teardown": ("boom in teardown", True),
    "msg": ("boom in msg", True),
    "fatal": ("fatal in run", False),
    "badrun": ("Invalid return value of type int from run", False),
    "nonerun": ("Invalid return value of type NoneType from run", False),
}
CASES = [(k, f) for k in KINDS for f in FAILURES if f != "msg" or k in QUEUED]


@pytest.mark.parametrize("kind, failure", CASES, ids=[f"{k}-{f}" for k, f in CASES])
def test_a_failing_task_is_reported_when_it_fails_and_in_the_final_answer(kind, failure):
    r = run_py(f"import runpy, sys; sys.argv = ['x', {kind!r}, {failure!r}]; runpy.run_path({PROGRAM!r})",
               timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "framework joined" in r.stdout, out
    cause, traceback = FAILURES[failure]
    lines = r.stdout.splitlines()
    assert "task failed True" in lines, out
    if failure == "msg":
        assert "sent True" in lines, out
    # reported while the task ran, with its cause and traceback
    before = r.stdout.split("\nMARK\n")[0]
    assert cause in before, out
    # the report names the task by the alias its user gave it
    assert any(f"][{ALIAS}] " in ln and cause in ln for ln in before.splitlines()), out
    if traceback:
        assert "Traceback (most recent call last)" in before and f"ValueError: {cause}" in before, out
    # the final answer tells the truth
    assert "failure free False" in lines, out
    # ... and names the failed task by the alias its user gave it
    assert any(ln.startswith("failure (") and cause in ln and f"{ALIAS}: " in ln for ln in lines), out
    after = r.stdout.split("\nMARK\n")[1]
    assert "Framework lifecycle result: FAILED" in after and "SUCCESS" not in after, out
    banner = after.split("Framework lifecycle result: FAILED")[1]
    assert f"reporter={ALIAS}(" in banner, out


def test_a_fatal_error_printed_by_code_alone_is_counted_and_fails_the_run():
    # a fatal error the framework reports by its code alone (the direct
    # logging path of its internal checks, a code without a text): the log
    # summary counts it and the banner does not say success
    r = run_py("""
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
print("started", zk.StartZeqFW(["--fw-log-level", "info"]), flush=True)
vlogport._LogOEC(True, _EFwErrorCode.VFE_00932)
print("framework joined", zk.JoinZeqFW(), flush=True)
""", timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "started True" in r.stdout and "framework joined" in r.stdout, out
    assert "Fatal error occurred, error code:" in r.stdout, out
    assert "Log summary (fatal errors=1," in r.stdout, out
    assert "Framework lifecycle result: FAILED" in r.stdout and "SUCCESS" not in r.stdout, out


def test_a_task_that_ignores_its_stop_is_the_runs_failure_and_only_its_thread_is_left():
    r = run_py("""
import threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = 2.0  # the framework's bound, shortened
release = threading.Event()

class Stuck(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Stuck"
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *args, **kwargs):
        running.set()
        release.wait(60)  # ignores the stop until the test lets it go
        return zk.EExecutionCmdID.STOP

running = threading.Event()
print("started", zk.StartZeqFW(), flush=True)
task = Stuck()
task.Start()
assert running.wait(30)  # stopped only once it is inside its run
zk.StopZeqFW()
joined = zk.JoinZeqFW()
free = zk.IsLcFailureFree()
f = zk.GetLcFailure()
deadline = time.monotonic() + 10
while time.monotonic() < deadline and len(threading.enumerate()) > 2:
    time.sleep(0.05)
left = sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())
print("OUT", repr([joined, free, None if f is None else f.errorMessage, left]), flush=True)
release.set()
""", timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "started True" in r.stdout, out
    got, = [eval(ln[4:]) for ln in r.stdout.splitlines() if ln.startswith("OUT ")]
    joined, free, message, left = got
    assert joined is False and free is False, out
    assert message is not None and "Stuck(" in message, out
    assert left == ["XTask_501001"], out  # the framework's own threads ended
    assert "[EHdl]" not in out, out


def run_children(case):
    import subprocess
    import sys
    from conftest import PKG_DIR
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    return subprocess.run([sys.executable, os.path.join(HERE, "failing_children.py"), case], capture_output=True,
                          text=True, env=env, timeout=120)


def test_every_failing_child_is_reported_in_full():
    # three children fail at about the same time: each failure gets its own
    # report (none read as ignored behind an earlier one), every time
    for _ in range(3):
        r = run_children("fail")
        out = r.stdout + r.stderr
        assert r.returncode == 0 and "framework joined" in r.stdout, out
        for n in range(3):
            assert f"kid {n} True " in r.stdout and f"ValueError: child {n} failed" in r.stdout, out
        reports = [ln for ln in r.stdout.splitlines() if "[ERR]" in ln and "Terminated with an exception" in ln]
        assert len(reports) == 3 and "Ignored" not in out, out


def test_a_child_result_over_the_size_limit_ends_with_an_exception_that_says_so():
    r = run_children("big")
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "framework joined" in r.stdout, out
    line, = [ln for ln in r.stdout.splitlines() if ln.startswith("big ")]
    assert line.startswith("big True True ") and "exceeds the maximum supplied-data size" in line, out


def test_a_task_without_an_alias_is_named_by_the_one_generated_for_it():
    r = run_py("""
import sys
import zeqkitrte.api as zk
print("started", zk.StartZeqFW(), flush=True)

class Nameless(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        raise ValueError("boom unnamed")

t = Nameless()
t.Start()
print("joined", t.Join(20.0), flush=True)
f = zk.GetLcFailure()
print("alias", t.aliasName, flush=True)
print("failure", None if f is None else f.errorMessage, flush=True)
print("framework joined", zk.JoinZeqFW(), flush=True)
""", timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "joined True" in r.stdout and "framework joined" in r.stdout, out
    alias = [ln.split(" ", 1)[1] for ln in r.stdout.splitlines() if ln.startswith("alias ")][0]
    assert alias, out
    assert f"failure {alias}: " in r.stdout and "boom unnamed" in r.stdout, out
    assert any(f"][{alias}] " in ln and "boom unnamed" in ln for ln in r.stdout.splitlines()), out
    assert f"reporter={alias}(" in r.stdout, out


def test_a_task_failing_after_another_is_told_with_texts_only():
    # the first failure is the lifecycle's; the later one is refused by the
    # lifecycle state, and every line about it says so in words
    r = run_py("""
import threading
import zeqkitrte.api as zk
print("started", zk.StartZeqFW(), flush=True)
gate = threading.Barrier(2, timeout=20)

class Failing(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        gate.wait()
        raise ValueError("boom " + self.aliasName)

tasks = [Failing(), Failing()]
print("start", [t.Start() for t in tasks], flush=True)
print("joined", [t.Join(20.0) for t in tasks], flush=True)
print("framework joined", zk.JoinZeqFW(), zk.IsLcFailureFree(), flush=True)
""", timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "start [True, True]" in r.stdout, out
    assert "framework joined True False" in r.stdout, out
    assert "error occurred, error code" not in out, out
    refused = [ln for ln in r.stdout.splitlines() if "(-6413)]" in ln or "(-8031)]" in ln]
    assert refused, out
    for ln in refused:
        assert "lifecycle" in ln.split(")]", 1)[1], ln


# The main service's run ends with a stop before the framework's stop is
# requested (as when its fault handler answers stop for a lifecycle failure
# recorded while it processed a failed task's fatal error), played by its run
# cycle answering stop once the case says so.
MAIN_RUN_ENDED_FIRST = """
import threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
end = threading.Event()
cycle = _SvcMain._RunExecutable
_SvcMain._RunExecutable = lambda self: False if end.is_set() else cycle(self)
over, handed = threading.Event(), []  # the shutdown requests the ended main service was handed
action = _SvcMain._OnProcShutdownAction
def _OnProcShutdownAction(self, sdAction_, *args, **kwargs):
    if over.is_set():
        handed.append(sdAction_.name)
    return action(self, sdAction_, *args, **kwargs)
_SvcMain._OnProcShutdownAction = _OnProcShutdownAction
# at info level the guard's walk of the gates is told (a KPI line)
print("started", zk.StartZeqFW(["--fw-log-level", "info"]), flush=True)

class Failing(zk.XTask):
    def RunXTask(self, *args, **kwargs):
        raise ValueError("boom " + self.aliasName)

tasks = [Failing() for _ in range(FAILING)]
print("start", [t.Start() for t in tasks], flush=True)
print("joined", [t.Join(20.0) for t in tasks], flush=True)
end.set()
main = _CoreMain._CoreMain__sgltn
deadline = time.monotonic() + 20
while main.isRunning and time.monotonic() < deadline:
    time.sleep(0.01)
print("main running", main.isRunning, flush=True)
over.set()
print("framework joined", zk.JoinZeqFW(), zk.IsLcFailureFree(), flush=True)
print("handed", handed, flush=True)
"""


@pytest.mark.parametrize("failing, free", [(0, True), (1, False), (2, False)])
def test_a_stop_after_the_main_services_run_ended_walks_every_gate(failing, free):
    # the ended main service drives nothing: the stop that follows takes no
    # offer of it and hands it no request, the lifecycle guard walks the
    # gates, and no wait of the shutdown ends before its gate opened
    r = run_py(MAIN_RUN_ENDED_FIRST.replace("FAILING", str(failing)), timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0 and "started True" in r.stdout and "main running False" in r.stdout, out
    assert f"framework joined True {free}" in r.stdout and "handed []" in r.stdout, out
    assert "error occurred, error code" not in out and "(-6361)]" not in out, out
    assert "Coordinated shutdown gate executed by the lifecycle guard." in r.stdout, out
