"""What an ended user task leaves behind, as a user program meets it through
zeqkitrte.api in a fresh interpreter: nothing of a task with an external
queue stays alive once it has ended and been joined (its runnable, its
connection, its queue), the memory of many start/stop cycles stays flat,
the dispatcher forgets an ended receiver at its end (a later broadcast is no
error of its sender), and every thread the framework started has been
joined by the time JoinZeqFW() answers."""
import json
import pathlib

import pytest

from conftest import run_py

PRELUDE = r'''
import gc, json, os, sys, threading, time
import zeqkitrte.api as zk

MODE = os.environ.get("ZK_MODE", "stop")

class QTask(zk.XTask):
    """A cyclic task with an external queue; ends as MODE says."""
    def __init__(self, mode=None):
        cfg = zk.XTaskConfig()
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.mode = MODE if mode is None else mode
        self.got = 0
    def RunXTask(self, *args, **kwargs):
        if self.mode == "self":
            return zk.EExecutionCmdID.STOP
        if self.mode == "abort":
            return zk.EExecutionCmdID.ABORT
        if self.mode == "fail":
            raise ValueError("the run fails on purpose")
        return zk.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        self.got += 1
        return zk.EExecutionCmdID.CONTINUE

def alive(name):
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o).__name__ == name)

def rss_kb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024

def cycle():
    t = QTask()
    t.Start()
    if MODE == "stop":
        t.Stop()
    elif MODE == "cancel":
        t.Cancel()
    t.Join(10.0)
    return t
'''

KINDS = ("_ClientTaskRbl", "_ClientTaskConn", "_CoreQueue")


def run_program(code, mode, timeout=240, env=None):
    r = run_py(PRELUDE + code, env={"ZK_MODE": mode, **(env or {})}, timeout=timeout)
    out = [ln for ln in r.stdout.splitlines() if ln.startswith("{")]
    assert r.returncode == 0 and out, r.stdout + r.stderr
    return json.loads(out[-1]), r


CYCLES_CODE = r'''
assert zk.StartZeqFW()
base = {k: alive(k) for k in %(kinds)r}
for _ in range(200):
    cycle()
warm = rss_kb()
peak = {k: 0 for k in base}
for i in range(800):
    t = cycle()
    assert t.isTerminated, i
    if i %% 100 == 99:
        for k in base:
            peak[k] = max(peak[k], alive(k) - base[k])
grown = rss_kb() - warm
del t
# a join that answered before its task had quite ended leaves that task to
# the framework's aging (a few cycles later)
deadline = time.monotonic() + 10
while True:
    left = {k: alive(k) - base[k] for k in base}
    if all(n <= 0 for n in left.values()) or time.monotonic() > deadline:
        break
    time.sleep(0.05)
stopped, joined = zk.StopZeqFW(), zk.JoinZeqFW()
after = {k: alive(k) - base[k] for k in base}
print(json.dumps(dict(grown=grown, peak=peak, left=left, after=after, ok=stopped and joined)))
''' % {"kinds": KINDS}


@pytest.mark.timeout(600)
@pytest.mark.parametrize("mode", ["stop", "cancel"])
def test_a_thousand_queue_tasks_stopped_and_joined_leave_nothing_behind(mode):
    # A task stopped or cancelled from the application and joined: once the
    # join has answered, nothing of it is alive; the process does not grow.
    res, r = run_program(CYCLES_CODE, mode, timeout=540)
    assert res["ok"], r.stdout + r.stderr
    # at a sample, at most a few tasks whose join answered just before
    # their end, left to the aging (before the mend: every one, 1,000)
    assert all(n <= 10 for n in res["peak"].values()), res
    assert all(n <= 0 for n in res["left"].values()), res
    assert all(n <= 0 for n in res["after"].values()), res
    # before the mend: about 3.7 kB per task (+3 MB for these 800)
    assert res["grown"] < 1536, res


# The last step of a task's own thread after its final state (the release of
# the task's lock resources) is held back for the tasks listed: the thread
# lingers well beyond the short while a join gives it anyway.
HELD_END = r'''
from _rfw.fwssys.fwcore.ipc.ipcp.lockresg import _LockResGuard

held = set()
HOLD_S = float(os.environ.get("ZK_HOLD_S", "2.5"))
_release = _LockResGuard.ReleaseAcquiredLockResources
def _held_release(self, taskID_, *args, **kwargs):
    if taskID_ in held:
        time.sleep(HOLD_S)
    return _release(self, taskID_, *args, **kwargs)
_LockResGuard.ReleaseAcquiredLockResources = _held_release
'''

JOIN_SETTLES_CODE = HELD_END + r'''
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager

class Slow(QTask):
    """Its tear-down is held back: a join meets it still ending."""
    def TearDownXTask(self, *args, **kwargs):
        time.sleep(0.2)
        return zk.EExecutionCmdID.STOP

WHEN = os.environ["ZK_WHEN"]

assert zk.StartZeqFW()
tmgr = _TaskManager._theTMgrImpl
base = {k: alive(k) for k in %(kinds)r}
joined, entries, left = [], [], []
for i in range(2 if WHEN == "thread-held" else 5):
    t = Slow() if WHEN == "tearing-down" else QTask()
    t.Start()
    uid = t.taskUID
    if WHEN == "thread-held":
        held.add(uid)
    if MODE == "stop":
        t.Stop()
    elif MODE == "cancel":
        t.Cancel()
    if WHEN == "ended":
        # the task's thread has passed its end on to the task (which is
        # detached from the framework then) before the join is asked
        deadline = time.monotonic() + 10
        while not t.isTerminated and time.monotonic() < deadline:
            time.sleep(0.002)
        assert t.isTerminated, i
    joined.append(t.Join(10.0))
    # at once: no time for the framework's aging or for another task's entry
    entries.append(tmgr._GetTask(uid, False) is not None)
    del t
    left.append({k: alive(k) - base[k] for k in base})
stopped, joined_fw = zk.StopZeqFW(), zk.JoinZeqFW()
print(json.dumps(dict(joined=joined, entries=entries, left=left, ok=stopped and joined_fw)))
''' % {"kinds": KINDS}


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode,when", [
    ("stop", "ended"), ("cancel", "ended"), ("self", "ended"), ("abort", "ended"),
    ("stop", "tearing-down"), ("cancel", "tearing-down"),
    ("stop", "thread-held"), ("cancel", "thread-held"), ("self", "thread-held"),
])
def test_a_join_releases_the_task_at_once(mode, when):
    # Whether the join finds the task ended already (its thread has passed
    # the end on and detached it), still tearing down, or ended with its
    # thread still in its last steps, once it has answered True the task's
    # entry is gone from the task manager and nothing of the task is alive.
    # Before the mend a task that had ended before its join stayed until
    # the framework's aging, and one whose thread outlived the join's short
    # wait for it until another task was made.
    res, r = run_program(JOIN_SETTLES_CODE, mode, env={"ZK_WHEN": when})
    assert res["ok"], r.stdout + r.stderr
    n = len(res["joined"])
    assert res["joined"] == [True] * n, res
    assert res["entries"] == [False] * n, res
    assert all(v <= 0 for d in res["left"] for v in d.values()), res


JOIN_INTERRUPTED_CODE = HELD_END + r'''
import signal
assert zk.StartZeqFW()
t = QTask()
t.Start()
held.add(t.taskUID)
t.Stop()
threading.Timer(1.5, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    answer = t.Join(30.0)
except KeyboardInterrupt:
    answer = "interrupted"
waited = time.monotonic() - t0
time.sleep(HOLD_S)
stopped, joined = zk.StopZeqFW(), zk.JoinZeqFW()
print(json.dumps(dict(answer=answer, waited=waited, ok=stopped and joined)))
'''


@pytest.mark.timeout(300)
def test_a_join_that_waits_for_a_lingering_thread_lets_ctrl_c_through():
    # The join of a task whose thread outlives its end by far waits for
    # that thread in short steps: a Ctrl-C meanwhile ends it at once.
    res, r = run_program(JOIN_INTERRUPTED_CODE, "stop", env={"ZK_HOLD_S": "6"})
    assert res["answer"] == "interrupted", res
    assert 1.4 < res["waited"] < 3.0, res
    assert res["ok"], r.stdout + r.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode", ["self", "abort", "fail"])
def test_queue_tasks_that_end_by_themselves_are_released(mode):
    # A task that ends on its own (STOP, ABORT, a failure) may have ended
    # before its join: the framework settles it a little later (its aging),
    # so what is alive stays bounded and nothing is left once it has stopped.
    code = r'''
assert zk.StartZeqFW()
base = {k: alive(k) for k in %(kinds)r}
peak = {k: 0 for k in base}
# a failed task fails the lifecycle, which then refuses new tasks: one of them
for i in range(1 if MODE == "fail" else 400):
    t = cycle()
    deadline = time.monotonic() + 10
    while not t.isTerminated and time.monotonic() < deadline:
        time.sleep(0.005)
    assert t.isTerminated, i
    if i %% 50 == 49:
        for k in base:
            peak[k] = max(peak[k], alive(k) - base[k])
del t
stopped, joined = zk.StopZeqFW(), zk.JoinZeqFW()
after = {k: alive(k) - base[k] for k in base}
print(json.dumps(dict(peak=peak, after=after, ok=stopped and joined)))
''' % {"kinds": KINDS}
    res, r = run_program(code, mode)
    assert res["ok"] or mode != "self", r.stdout + r.stderr
    # before the mend every one of them stayed (400)
    assert all(n < 150 for n in res["peak"].values()), res
    assert all(n <= 0 for n in res["after"].values()), res


CARDS_CODE = r'''
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable

class Sender(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=zk.XTaskConfig())
        self.sent = None
        self.errorFree = None
    def RunXTask(self, *args, **kwargs):
        self.sent = self.BroadcastMessage(5, msgPayload_={"n": 1})
        self.errorFree = zk.IsCurTaskErrorFree()
        return zk.EExecutionCmdID.STOP

def cards():
    return _AbsRunnable._AbsRunnable__FwDispRbl._numRegisterations

assert zk.StartZeqFW()
healthy = QTask(mode="run")
healthy.Start()
before = cards()
ended = [QTask() for _ in range(10)]
for t in ended:
    t.Start()
started = cards() - before
for t in ended:
    if MODE == "stop":
        t.Stop()
    elif MODE == "cancel":
        t.Cancel()
deadline = time.monotonic() + 10
while not all(t.isTerminated for t in ended) and time.monotonic() < deadline:
    time.sleep(0.01)
# not joined yet: the cards went with the end of each run
left = cards() - before
for t in ended:
    t.Join(10.0)
s = Sender()
s.Start()
s.Join(10.0)
deadline = time.monotonic() + 5
while healthy.got < 1 and time.monotonic() < deadline:
    time.sleep(0.01)
healthy.Stop()
healthy.Join(10.0)
got = healthy.got
ok = zk.StopZeqFW() and zk.JoinZeqFW()
print(json.dumps(dict(started=started, left=left, sent=s.sent, errorFree=s.errorFree, got=got, ok=ok)))
'''


@pytest.mark.timeout(300)
@pytest.mark.parametrize("mode", ["stop", "cancel", "self"])
def test_ended_receivers_leave_the_dispatcher_and_are_no_error_of_a_sender(mode):
    res, r = run_program(CARDS_CODE, mode)
    # a task that stops itself may be gone before the count
    assert res["started"] == 10 or mode == "self", res
    # before the mend 7 to 10 cards stayed after a stop or cancel
    assert res["left"] == 0, res
    # the broadcast reaches the one receiver that runs, and is no error of its sender
    assert res["sent"] == 1 and res["errorFree"] is True and res["got"] == 1, r.stdout + r.stderr
    assert "Invalid dispatch target" not in r.stdout + r.stderr
    assert res["ok"], r.stdout + r.stderr


# Every thread started in the program is recorded with who joined it; a join
# counts once the thread no longer runs after it (a join of a thread that has
# ended waits for the operating system's thread as well).
THREAD_WATCH = r'''
import os, threading
_started, _joined = {}, set()
_start, _join = threading.Thread.start, threading.Thread.join
def _watch_start(self):
    _started[id(self)] = self
    return _start(self)
def _watch_join(self, timeout=None):
    r = _join(self, timeout)
    if not self.is_alive():
        _joined.add(id(self))
    return r
threading.Thread.start, threading.Thread.join = _watch_start, _watch_join

def thread_report():
    return dict(
        unjoined=sorted(t.name for k, t in _started.items() if k not in _joined),
        started=len(_started),
        enumerate=[t.name for t in threading.enumerate()],
        os_threads=len(os.listdir("/proc/self/task")))
'''

MIXED_CODE = r'''
class Counter(zk.RCTask):
    def __init__(self):
        super().__init__()
        self.cycles = 0
        self.msgs = 0

class CommCounter(zk.RCCommTask):
    def __init__(self):
        super().__init__()
        self.cycles = 0
        self.msgs = 0

def rc_run(rct, *args, **kwargs):
    rct.cycles += 1
    return zk.EExecutionCmdID.STOP if rct.cycles == 3 else zk.EExecutionCmdID.CONTINUE

def rc_msg(rct, xmsg_, *args, **kwargs):
    rct.msgs += 1
    return zk.EExecutionCmdID.CONTINUE

class Main(zk.XMainTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.isSyncTask = False
        cfg.runPhaseFrequencyMS = 5
        super().__init__(taskConfig_=cfg)
        self.n = 0
    def RunXTask(self, *args, **kwargs):
        self.n += 1
        return zk.EExecutionCmdID.STOP if self.n == 3 else zk.EExecutionCmdID.CONTINUE

assert zk.StartZeqFW()
main = Main()
main.Start()
tasks = [QTask(mode=m) for m in ("run", "run", "self", "abort", "fail")]
plain = QTask(mode="run")
for t in tasks:
    t.Start()
rc = zk.CreateRCTask(Counter(), cbRun_=rc_run, bGenericParam_=True, runFreqMS_=5)
rcq = zk.CreateRCTask(CommCounter(), cbRun_=rc_run, cbProcExtMsg_=rc_msg, bMsgTask_=True, bGenericParam_=True, runFreqMS_=5)
assert rc is not None and rcq is not None
rc.Start()
rcq.Start()
time.sleep(0.3)
tasks[0].Stop()
tasks[1].Cancel()
# nothing is joined by the program: the framework joins what it started
stopped, joined = zk.StopZeqFW(), zk.JoinZeqFW()
print(json.dumps(dict(thread_report(), ok=stopped and joined)))
'''


@pytest.mark.timeout(300)
def test_every_thread_the_framework_started_is_joined_by_the_time_it_is_joined():
    # Task threads of every kind (with and without a queue, callback tasks
    # with and without one, an asynchronous main task), ended in every way
    # and never joined by the program, and the framework's own threads.
    res, r = run_program(THREAD_WATCH + MIXED_CODE, "run")
    assert res["ok"], r.stdout + r.stderr
    assert res["started"] >= 10, res
    assert res["unjoined"] == [], res
    assert res["enumerate"] == ["MainThread"] and res["os_threads"] == 1, res


EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"


@pytest.mark.timeout(300)
@pytest.mark.parametrize("example", ["callback_task", "child_process", "first_program", "producer_consumer"])
def test_the_examples_leave_no_thread_unjoined(example):
    code = THREAD_WATCH + r'''
import json, runpy, sys
sys.argv = [%r]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
    status = 0
except SystemExit as e:
    status = e.code
print(json.dumps(dict(thread_report(), status=status)))
''' % str(EXAMPLES / (example + ".py"))
    r = run_py(code, timeout=240)
    out = [ln for ln in r.stdout.splitlines() if ln.startswith("{")]
    assert r.returncode == 0 and out, r.stdout + r.stderr
    res = json.loads(out[-1])
    assert res["status"] in (0, None), r.stdout + r.stderr
    assert res["unjoined"] == [], res
    assert res["enumerate"] == ["MainThread"] and res["os_threads"] == 1, res


CHURN_CODE = r'''
class Broadcaster(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.runPhaseFrequencyMS = 1
        super().__init__(taskConfig_=cfg)
        self.sent = 0
        self.errors = 0
        self.go = True
    def RunXTask(self, *args, **kwargs):
        self.BroadcastMessage(5, msgPayload_={"n": self.sent})
        self.sent += 1
        if not zk.IsCurTaskErrorFree():
            self.errors += 1
            zk.ClearCurTaskError()
        return zk.EExecutionCmdID.CONTINUE if self.go else zk.EExecutionCmdID.STOP

assert zk.StartZeqFW()
base = {k: alive(k) for k in %(kinds)r}
keep = QTask(mode="run")
keep.Start()
b = Broadcaster()
b.Start()
for i in range(150):
    t = QTask(mode="run")
    t.Start()
    time.sleep(0.003)
    (t.Stop if i %% 2 else t.Cancel)()
    t.Join(10.0)
del t
b.go = False
b.Join(10.0)
deadline = time.monotonic() + 10
while keep.got < b.sent and time.monotonic() < deadline:
    time.sleep(0.01)
keep.Stop()
keep.Join(10.0)
stopped, joined = zk.StopZeqFW(), zk.JoinZeqFW()
after = {k: alive(k) - base[k] for k in base}
print(json.dumps(dict(sent=b.sent, errors=b.errors, got=keep.got, after=after, ok=stopped and joined)))
''' % {"kinds": KINDS}


@pytest.mark.timeout(300)
def test_receivers_ending_while_a_sender_broadcasts_are_no_error_of_the_sender():
    # Receivers start, end and are released while another task broadcasts
    # every millisecond: the dispatcher meets receivers that end while their
    # message is on its way; the sender never gets an error for them, the
    # receiver that runs throughout gets every message, and nothing stays.
    res, r = run_program(CHURN_CODE, "run")
    assert res["ok"], r.stdout + r.stderr
    assert res["sent"] > 100 and res["errors"] == 0, res
    assert res["got"] == res["sent"], res
    assert all(n <= 0 for n in res["after"].values()), res
