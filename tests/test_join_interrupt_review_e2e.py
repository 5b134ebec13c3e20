"""Ctrl-C around the framework's join, through zeqkitrte.api in a fresh
interpreter: the cases the join's own tests leave out.

- At the exit: the program stops the framework and ends while a task's run
  phase goes on regardless of the stop (longer than the framework's wait
  bound). Ctrl-C while the exit's join waits for it does not lengthen that
  wait (the bound is the exit's, not each interrupt's), and the program ends
  without a crash of the interpreter (its threads are joined before it
  finalizes).
- Two joiners: another thread joins the framework first (its join waits by
  the auto-stop policy for a task that never ends), then the main thread
  joins too. Ctrl-C in the main thread's wait asks the framework to stop, as
  in any join: the other thread's join completes and the program ends.
- A send refused because the lifecycle has a failure is reported at the
  default log level, as a send refused while the framework stops.

Every wait is bounded."""
import os
import signal
import subprocess
import sys
import time

import pytest

from conftest import PKG_DIR, SAY, STACKS_ON_SIGUSR1, next_line, spawn_lines

LIMIT = 3.0  # the framework's wait bound, shortened
HOLD = 8.0   # how long the task's run phase ignores the stop

EXIT_PROGRAM = '''
import os, signal, sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
''' + SAY + STACKS_ON_SIGUSR1 + '''
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = float(sys.argv[1])
HOLD = float(sys.argv[2])
running = threading.Event()

class Stuck(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Stuck"
        cfg.runPhaseFrequencyMS = 10
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *args, **kwargs):
        running.set()
        t0 = time.monotonic()
        while time.monotonic() - t0 < HOLD:
            time.sleep(0.02)
        return zk.EExecutionCmdID.STOP

assert zk.StartZeqFW()
task = Stuck()
assert task.Start() and running.wait(20)
say("stopped", zk.StopZeqFW())
say("EXITING")
'''


def run_exit(tmp_path, offsets):
    """Runs EXIT_PROGRAM, sends SIGINT `offsets` seconds after its EXITING
    line and answers (return code, output, seconds from EXITING to the
    lifecycle result banner)."""
    import threading
    src = tmp_path / "stuck_exit.py"
    src.write_text(EXIT_PROGRAM)
    p, lines = spawn_lines(src, str(LIMIT), str(HOLD), cwd=tmp_path)
    out, t0, banner = [], None, None
    try:
        deadline = time.monotonic() + 60
        while True:
            ln, late = next_line(p, lines, deadline)
            assert late is None, "the program did not end within 60 s:\n" + "".join(out) + late
            if ln is None:
                break
            out.append(ln)
            if ln.startswith("EXITING"):
                t0 = time.monotonic()
                for o in offsets:
                    threading.Timer(o, lambda: p.poll() is None and p.send_signal(signal.SIGINT)).start()
            elif t0 is not None and banner is None and "Framework lifecycle result" in ln:
                banner = time.monotonic() - t0
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    return p.returncode, "".join(out), banner


OFFSETS = pytest.mark.parametrize("offsets", [[1.0], [1.0, 2.0, 2.8]], ids=["one_ctrl_c", "three_ctrl_c"])


@OFFSETS
def test_ctrl_c_in_the_exits_join_does_not_lengthen_its_bound(tmp_path, offsets):
    rc, out, banner = run_exit(tmp_path, offsets)
    # the exit's join gave up on the task at its bound, counted from the exit
    assert banner is not None and banner < LIMIT + 0.8, (banner, out)


@OFFSETS
def test_ctrl_c_in_the_exits_join_does_not_crash_the_interpreters_end(tmp_path, offsets):
    rc, out, banner = run_exit(tmp_path, offsets)
    assert banner is not None, out
    # the threads joined before the interpreter finalizes: no fatal error
    assert "Fatal Python error" not in out, out
    assert rc >= 0 or rc == -signal.SIGINT, (rc, out)


TWO_JOINERS = '''
import os, signal, sys, threading, time
import zeqkitrte.api as zk
''' + SAY + STACKS_ON_SIGUSR1 + '''
running = threading.Event()

class Forever(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.aliasName = "Forever"
        cfg.runPhaseFrequencyMS = 10
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *args, **kwargs):
        running.set()
        return zk.EExecutionCmdID.CONTINUE

assert zk.StartZeqFW()
task = Forever()
assert task.Start() and running.wait(20)
res = []
other = threading.Thread(target=lambda: res.append(zk.JoinZeqFW()), name="OtherJoiner")
other.start()
time.sleep(0.5)  # the other thread's join waits by the auto-stop policy
threading.Timer(0.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    say("main join answered", zk.JoinZeqFW())
except KeyboardInterrupt:
    say("INTERRUPTED", round(time.monotonic() - t0, 2))
other.join(20)
say("other alive", other.is_alive(), "answered", len(res), "task running", task.isRunning)
'''


def test_ctrl_c_in_a_concurrent_joiners_wait_stops_the_framework(tmp_path):
    src = tmp_path / "two_joiners.py"
    src.write_text(TWO_JOINERS)
    p, lines = spawn_lines(src, cwd=tmp_path)
    out = []
    try:
        deadline = time.monotonic() + 45
        while True:
            ln, late = next_line(p, lines, deadline)
            assert late is None, "the program did not end within 45 s:\n" + "".join(out) + late
            if ln is None:
                break
            out.append(ln)
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    text = "".join(out)
    assert "INTERRUPTED" in text, text
    assert "other alive False answered 1 task running False" in text, text
    assert p.returncode == 0, text


SEND_AFTER_FAILURE = '''
import sys, threading, time
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
E = zk.EExecutionCmdID
go, sent = threading.Event(), []

def make(alias, run):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.runPhaseFrequencyMS = 10
    cfg.isExternalQueueEnabled = True
    class T(zk.XTask):
        def RunXTask(self, *args, **kwargs):
            return run()
        def ProcessExternalMessage(self, xmsg_):
            return E.CONTINUE
    return T(taskConfig_=cfg)

def fail():
    raise ValueError("boom")

def send():
    if go.wait(0.01) and not sent:
        sent.append(zk.SendMessage(receiver, msgPayload_={"n": 1}))
    return E.CONTINUE

assert zk.StartZeqFW()
receiver = make("Receiver", lambda: E.CONTINUE)
sender = make("Sender", send)
assert receiver.Start() and sender.Start()
time.sleep(0.3)
make("Failing", fail).Start()
deadline = time.monotonic() + 10
while _LcFailure.IsLcErrorFree() and time.monotonic() < deadline:
    time.sleep(0.01)
print("@@ send", flush=True)
go.set()
deadline = time.monotonic() + 10
while not sent and time.monotonic() < deadline:
    time.sleep(0.01)
print("@@ answer", sent, flush=True)
print("stop", zk.StopZeqFW(), "join", zk.JoinZeqFW(), flush=True)
'''


def test_a_send_refused_for_a_lifecycle_failure_is_reported():
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONDONTWRITEBYTECODE="1", PYTHONFAULTHANDLER="1")
    r = subprocess.run([sys.executable, "-c", SEND_AFTER_FAILURE], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, env=env, timeout=120)
    out = r.stdout
    assert "@@ answer [0]" in out, out
    between = out.split("@@ send", 1)[1].split("@@ answer", 1)[0]
    assert "Message request rejected" in between, out


NEVER_STARTED = '''
import sys
import zeqkitrte.api as zk
N = int(sys.argv[1])

def make(alias):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    class T(zk.XTask):
        def RunXTask(self, *args, **kwargs):
            return zk.EExecutionCmdID.STOP
    return T(taskConfig_=cfg)

assert zk.StartZeqFW()
never = [make("Never%d" % i) for i in range(N)]
if sys.argv[2] == "stopped":
    zk.StopZeqFW()
print("refused", [t.Join(0.1) for t in never].count(False), flush=True)
print("joined", zk.JoinZeqFW(), flush=True)
'''


# The join of a task never started is refused with an error line, through
# the log manager: each comes out, also when the framework stops meanwhile.
@pytest.mark.parametrize("when", ["running", "stopped"])
def test_every_refused_join_of_a_task_never_started_is_reported(when):
    n = 20
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONDONTWRITEBYTECODE="1", PYTHONFAULTHANDLER="1")
    r = subprocess.run([sys.executable, "-c", NEVER_STARTED, str(n), when], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=env, timeout=120)
    out = r.stdout
    assert r.returncode == 0 and f"refused {n}" in out, out
    assert out.count("it is not bound to a framework task") == n, out
