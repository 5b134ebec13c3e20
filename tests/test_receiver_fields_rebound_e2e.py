"""A receiver whose runnable's external queue or task is bound anew while it
serves a message: the pause between two cycles goes on with the queue the
field holds (a line left in the queue it held before is not taken, messages
sent to the new one are served at once), and the queue processing sets the
task's context and phase back on the task bound at its end. Through
zeqkitrte.api in a fresh interpreter; every wait is bounded."""
import json

import pytest

from conftest import run_py

# What both scenarios share: the configuration, the runnable serving on the
# calling thread, and the start and end of the two tasks (S sends, R
# receives; ready() tells when the start is done).
COMMON = r"""
import gc, json, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
from _rfw.fwssys.fwmsg.disp.corequeue import _CoreQueue

OUT = {}

def cfg(alias, xq, period):
    c = zk.XTaskConfig(); c.aliasName = alias; c.isExternalQueueEnabled = xq; c.runPhaseFrequencyMS = period
    return c

def own_runnable():
    own = threading.get_native_id()
    return [o for o in gc.get_objects() if isinstance(o, rc._AbsRunnable) and o._AbsRunnable__xq is not None
            and o._AbsRunnable__ft is not None and o._AbsRunnable__ft.threadNID == own][0]

def start():
    zk.StartZeqFW()
    r = R(); s = S(r)
    r.Start(); s.Start()
    end = time.monotonic() + 20
    while not (r.isRunning and s.isRunning and ready(r)) and time.monotonic() < end: time.sleep(0.01)
    return r, s

def end(r, s):
    r.Stop(); s.Stop(); s.Join(10.0); r.Join(10.0)
    zk.StopZeqFW()
    OUT["clean"] = bool(zk.JoinZeqFW() and zk.IsLcFailureFree())
    print("OUT=" + json.dumps(OUT), flush=True)
"""

QUEUE = COMMON + r"""
LEFT = LEFT_LINE

class S(zk.XTask):
    # sends one message at each go
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False, 5)); s.r = r; s.go = threading.Semaphore(0); s.sent = 0
    def RunXTask(s, *a, **k):
        if s.go.acquire(blocking=False): s.sent += bool(s.SendMessage(s.r, msgPayload_={"n": s.sent}))
        return zk.EExecutionCmdID.CONTINUE

class R(zk.XTask):
    # a 30 s period: what arrives after the first cycle is served by its
    # pause; the first message binds a new queue (LEFT left in the old one)
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True, 30000)); s.got = []; s.cycles = 0
        s.first, s.second = threading.Event(), threading.Event()
    def RunXTask(s, *a, **k):
        s.cycles += 1
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.got.append((m.msgPayload.GetParameter("n"), s.cycles, time.thread_time()))
        if len(s.got) > 1:
            s.second.set()
            return zk.EExecutionCmdID.CONTINUE
        rbl = own_runnable()
        s.old = rbl._AbsRunnable__xq
        make = _CoreQueue.CreateInstanceBlockingOnSize if s.old.isBlockingOnQueueSize else _CoreQueue.CreateInstance
        rbl._AbsRunnable__xq = make()
        OUT["replaced"] = rbl._AbsRunnable__xq is not s.old
        if LEFT: OUT["left pushed"] = s.old.PushNowait(LEFT)
        s.first.set()
        return zk.EExecutionCmdID.CONTINUE

ready = lambda r: r.cycles
r, s = start()
s.go.release()
OUT["first"] = r.first.wait(10)
time.sleep(0.5)
s.go.release()
OUT["second"] = r.second.wait(10)
OUT["got"] = [[n, c] for n, c, _ in r.got]
# the receiver's own CPU time between the two messages
OUT["cpu"] = r.got[1][2] - r.got[0][2] if len(r.got) == 2 else None
OUT["old size"] = r.old.qsize
OUT["old line"] = r.old.PopNowait()
end(r, s)
"""

TASK = COMMON + r"""
class StandIn:
    # bound in the task's place while a message is served: answers as the
    # task does, notes the context and phase set on it, and binds the task
    # again once a phase follows a context
    def __init__(s, rbl, task): object.__setattr__(s, "_p", (rbl, task))
    def __getattr__(s, n):
        rbl, task = s._p
        if n not in ("_SetTaskApiContext", "_SetTaskXPhase"):
            return getattr(task, n)
        def setter(v):
            OUT["set"].append([n, str(v), str(task.taskApiContext), str(task.taskXPhase)])
            if n == "_SetTaskXPhase" and OUT["set"][-2:-1] and OUT["set"][-2][0] == "_SetTaskApiContext":
                rbl._AbsRunnable__ft = task
            return getattr(task, n)(v)
        return setter
    def __setattr__(s, n, v): setattr(s._p[1], n, v)

class S(zk.XTask):
    def __init__(s, r):
        super().__init__(taskConfig_=cfg("S", False, 5)); s.r = r; s.go = threading.Event()
    def RunXTask(s, *a, **k):
        if not s.go.is_set(): return zk.EExecutionCmdID.CONTINUE
        s.SendMessage(s.r, msgPayload_={"n": 0})
        return zk.EExecutionCmdID.STOP

class R(zk.XTask):
    def __init__(s):
        super().__init__(taskConfig_=cfg("R", True, 20)); s.done = threading.Event()
    def RunXTask(s, *a, **k): return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(s, m):
        s.rbl = own_runnable()
        task = s.rbl._AbsRunnable__ft
        OUT["inside"] = [str(task.taskApiContext), str(task.taskXPhase)]
        s.rbl._AbsRunnable__ft = StandIn(s.rbl, task)
        s.done.set()
        return zk.EExecutionCmdID.CONTINUE

OUT["set"] = []
ready = lambda r: True
r, s = start()
s.go.set()
OUT["served"] = r.done.wait(10)
until = time.monotonic() + 10
while type(r.rbl._AbsRunnable__ft) is StandIn and time.monotonic() < until: time.sleep(0.01)
end(r, s)
"""


def run(code):
    r = run_py(code, timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    lines = r.stdout.splitlines()
    res = json.loads([ln for ln in lines if ln.startswith("OUT=")][-1][4:])
    # nothing but the result was written: no failure was logged
    return res, [ln for ln in lines if not ln.startswith("OUT=")] + r.stderr.splitlines()


def test_the_pause_leaves_a_line_of_the_queue_held_before_and_serves_the_new_one():
    out, logged = run(QUEUE.replace("LEFT_LINE", "'left behind'"))
    assert out["replaced"] and out["left pushed"] and out["first"], (out, logged)
    # the line pushed to the queue the field held before was never taken
    assert out["old size"] == 1 and out["old line"] == "left behind", (out, logged)
    # the message sent to the queue the field holds now was served, by the
    # first cycle's pause (no second cycle has run)
    assert out["second"] and out["got"] == [[0, 1], [1, 1]], (out, logged)
    assert out["clean"] and logged == [], (out, logged)


@pytest.mark.parametrize("left", ["'left behind'", "None"])
def test_the_rest_of_the_pause_waits_on_the_queue_bound_in_it(left):
    # the old queue's line would end every wait at once (a receiver spinning
    # until the period's end), an empty one would leave a message sent to
    # the new queue for the next cycle, 30 s later
    out, logged = run(QUEUE.replace("LEFT_LINE", left))
    assert out["second"] and out["got"] == [[0, 1], [1, 1]], (out, logged)
    # the receiver waited the 0.5 s between the two messages
    assert out["cpu"] < 0.2, (out, logged)
    assert out["clean"] and logged == [], (out, logged)


def test_the_queue_processing_sets_context_and_phase_back_on_the_task_bound_at_its_end():
    out, logged = run(TASK)
    assert out["served"] and out["clean"] and logged == [], (out, logged)
    ctx, phase = out["inside"]  # the processing's own, while the message is served
    names = [n for n, *_ in out["set"]]
    assert "_SetTaskApiContext" in names, out
    at = names.index("_SetTaskApiContext")
    assert len(names) >= at + 2, out
    # at the processing's end the context was set back on the task bound
    # then, while the task it started with still held the processing's one
    # (nothing set it back there), and the phase after it
    (_, ctx_back, task_ctx, _), (n, phase_back, _, task_phase) = out["set"][at:at + 2]
    assert ctx_back != ctx and task_ctx == ctx and n == "_SetTaskXPhase", out
    # the end of the message's handling set that phase already: it was
    # written again (a set on change would write nothing)
    assert phase_back == task_phase != phase, out
