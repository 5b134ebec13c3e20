"""Ctrl-C in the framework's join while a task does not end, through
zeqkitrte.api in a fresh interpreter.

A task's run phase loops for HOLD seconds and pays no heed to the stop. The
program joins the framework (after its own StopZeqFW(), or without one, so
that the join first waits for the task by its auto-stop policy) and is sent
SIGINT: the KeyboardInterrupt leaves JoinZeqFW() at once, not when the task
ends. The program catches it and joins again; a second SIGINT ends that
join at once too, and the third join winds the framework down once the task
has ended: it answers True, the task is done, no framework thread is left
and the program ends normally.

A program that does not catch the interrupt ends with it (killed by
SIGINT): its traceback comes at once, and the framework's exit hook then
completes the join, a further Ctrl-C notwithstanding. A task that fails once
its run phase is over is not lost: the failure is in the lifecycle result
printed at the exit.

Every wait is bounded."""
import signal
import threading
import time

import pytest

from conftest import SAY, STACKS_ON_SIGUSR1, TASK_KINDS, next_line, spawn_lines

HOLD = 6.0  # how long the task's run phase ignores the stop

PROGRAM = '''
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND, STOP, HOLD, CATCH = sys.argv[1], sys.argv[2] == "stop", float(sys.argv[3]), sys.argv[4] == "catch"
running = threading.Event()
''' + SAY + '''
def body():
    # the run phase of a task that does not see the stop
    running.set()
    t0 = time.monotonic()
    while time.monotonic() - t0 < HOLD:
        time.sleep(0.02)
    if not CATCH:
        raise ValueError("failed after the interrupt")
    return E.STOP

''' + TASK_KINDS + '''
''' + STACKS_ON_SIGUSR1 + '''
assert zk.StartZeqFW()
task = make_task(KIND, "Stubborn", body)
assert task.Start()
assert running.wait(20)
if STOP:
    say("stopped", zk.StopZeqFW())
if not CATCH:
    say("JOINING", 0)
    zk.JoinZeqFW()
    say("AFTER")
result = None
for i in range(3):
    say("JOINING", i)
    try:
        result = zk.JoinZeqFW()
        break
    except KeyboardInterrupt:
        say("INTERRUPTED", i, repr(time.monotonic()))
say("joined", result, "done", task.isDone, "running", task.isRunning)
deadline = time.monotonic() + 20
while threading.active_count() > 1 and time.monotonic() < deadline:
    time.sleep(0.02)
say("left", sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()))
'''


def run_interrupted(tmp_path, kind, stop, catch=True, again=None):
    """Runs the program, sends SIGINT 0.3 s into each of its first two joins
    (again: once more, that many seconds after the first) and answers (return
    code, output lines, [seconds from each SIGINT to its KeyboardInterrupt],
    seconds from the first SIGINT to each output line after it)."""
    src = tmp_path / "stubborn.py"
    src.write_text(PROGRAM)
    p, lines = spawn_lines(src, kind, "stop" if stop else "policy", str(HOLD), "catch" if catch else "uncaught",
                           cwd=tmp_path)
    out, sent, delays, came = [], {}, [], []
    try:
        deadline = time.monotonic() + 60
        while True:
            ln, late = next_line(p, lines, deadline)
            assert late is None, "the program did not end within 60 s; its output (stacks at the end):\n" + "".join(
                out) + late
            if ln is None:
                break
            out.append(ln)
            if sent:
                came.append(time.monotonic() - sent[0])
            word = ln.split()
            if word and word[0] == "JOINING" and int(word[1]) < 2:
                time.sleep(0.3)  # into the join's wait
                sent[int(word[1])] = time.monotonic()
                p.send_signal(signal.SIGINT)
                if again is not None:
                    threading.Timer(again, lambda: p.poll() is None and p.send_signal(signal.SIGINT)).start()
            elif word and word[0] == "INTERRUPTED":
                # one clock for both processes: the system's monotonic clock
                delays.append(float(word[2]) - sent[int(word[1])])
        p.wait(timeout=20)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(10)
    return p.returncode, out, delays, came


@pytest.mark.parametrize("stop", [True, False], ids=["after_stop", "auto_stop_wait"])
@pytest.mark.parametrize("kind", ["xtask", "xtask_xq", "main_async", "rc", "rc_msg"])
def test_ctrl_c_leaves_the_framework_join_at_once_and_a_later_join_completes(tmp_path, kind, stop):
    rc, lines, delays, _ = run_interrupted(tmp_path, kind, stop)
    out = "".join(lines)
    # each SIGINT left its join at once (the task went on for seconds)
    assert delays and delays[0] < 1.5, (delays, out)
    assert len(delays) == 2 and delays[1] < 1.5, (delays, out)
    assert rc == 0, out
    # the third join completed the framework's wind-down after the task ended
    assert "joined True done True running False" in out, out
    assert "left []" in out, out
    assert "Traceback" not in out and "Exception ignored" not in out, out


# again: a second Ctrl-C while the exit's join waits for the task; it does
# not end that join (the interpreter would finalize under the framework's
# threads).
@pytest.mark.parametrize("kind,again", [("xtask", None), ("xtask_xq", None), ("main_async", None), ("rc", None),
                                        ("rc_msg", None), ("xtask", 1.0), ("rc_msg", 1.0)])
def test_an_uncaught_ctrl_c_ends_the_program_at_once_and_the_exit_keeps_a_later_failure(tmp_path, kind, again):
    rc, lines, _, came = run_interrupted(tmp_path, kind, True, catch=False, again=again)
    out = "".join(lines)
    assert rc == -signal.SIGINT, out  # exit status 130 in a shell
    assert "Fatal Python error" not in out, out
    assert "AFTER" not in out, out
    after = lines[len(lines) - len(came):]  # the lines that came after the SIGINT
    first = next(i for i, ln in enumerate(after) if ln.startswith("Traceback"))
    banner = next(i for i, ln in enumerate(after) if "Framework lifecycle result: FAILED" in ln)
    # the interrupt reached the user at once, before the task ended
    assert came[first] < 1.5 and first < banner, (came[first], out)
    # the exit completed the join: the task's failure is in its result
    assert "failed after the interrupt" in "".join(after[banner:]), out
