"""A task's failure that reaches the framework only after the coordinated
shut-down has gone on without the task and the framework main task has
stopped, through zeqkitrte.api in a fresh interpreter. The failure is held on
purpose: the exception's text (formatted while the failure is processed)
waits until the framework main task has stopped (the shut-down waits for the
task about 11 s first), then lets the failure go while the program joins
the framework. Such a failure must be recorded in the lifecycle as any other:
IsLcFailureFree() answers False, GetLcFailure() names it and the result
banner says FAILED with it, for every phase and task kind the failure can come
from (a LogFatal of the task included). Every wait of the program and of the
test is bounded; the cases run in fresh interpreters side by side."""
import concurrent.futures
import re

import pytest

from conftest import run_py

PROGRAM = r"""
import sys, threading, time
import zeqkitrte.api as zk
import _rfw.fwssys.fwerrh.pcfaulthandler as pcfh
from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeProxy

KIND, WHERE = {kind!r}, {where!r}
CMD = zk.EExecutionCmdID
entered, release = threading.Event(), threading.Event()

def say(*parts):
    sys.stdout.write(" ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()

class Held(ValueError):
    def __str__(self):
        entered.set()
        release.wait(60)
        return "held boom"

def boom(where):
    if where != WHERE:
        return
    if WHERE == "fatal":
        entered.set()
        release.wait(60)
        zk.LogFatal("fatal in run")
        return
    raise Held()

def setup(): boom("setup"); return CMD.CONTINUE
def run(): boom("run"); boom("fatal"); return CMD.CONTINUE if WHERE in ("teardown", "msg") else CMD.STOP
def teardown(): boom("teardown"); return CMD.STOP
def msg(): boom("msg"); return CMD.CONTINUE

def x_task(queue, main=False):
    cfg = zk.XTaskConfig()
    cfg.aliasName = "Victim"
    cfg.isSetupPhaseEnabled = True
    cfg.isTeardownPhaseEnabled = True
    cfg.runPhaseFrequencyMS = 10
    cfg.isExternalQueueEnabled = queue
    if main:
        cfg.isSyncTask = False
    class Victim(zk.XMainTask if main else zk.XTask):
        def SetUpXTask(self, *a, **k): return setup()
        def RunXTask(self, *a, **k): return run()
        def TearDownXTask(self, *a, **k): return teardown()
        def ProcessExternalMessage(self, xmsg_): return msg()
    return Victim(taskConfig_=cfg)

def rc_task(queue):
    class Data(zk.RCCommTask if queue else zk.RCTask):
        pass
    kw = dict(bMsgTask_=True, cbProcExtMsg_=lambda rct, xmsg_: msg()) if queue else {{}}
    return zk.CreateRCTask(Data(), cbRun_=lambda rct, *a, **k: run(), cbSetup_=lambda rct, *a, **k: setup(),
                           cbTeardown_=lambda rct, *a, **k: teardown(), aliasName_="Victim",
                           bGenericParam_=True, runFreqMS_=10, **kw)

MAKERS = {{"xtask": lambda: x_task(False), "xtask_xq": lambda: x_task(True),
          "main_async": lambda: x_task(False, True), "rc": lambda: rc_task(False), "rc_msg": lambda: rc_task(True)}}

pcfh._SetFailureSettleLimit(1.0)  # the stop's own wait for the failure, shortened
say("started", zk.StartZeqFW())
coreMain = _ILifeProxy._sgltn._LifeProxy__m
task = MAKERS[KIND]()
task.Start()
if WHERE == "msg":
    class Sender(zk.XTask):
        def RunXTask(self, *a, **k):
            say("sent", self.SendMessage(task, msgPayload_={{"n": 1}}) > 0)
            return CMD.STOP
    Sender().Start()
if WHERE != "teardown":
    say("entered", entered.wait(20))
say("stopped", zk.StopZeqFW())
if WHERE == "teardown":  # the stop ends the run phase
    say("entered", entered.wait(20))

def releaser():
    deadline = time.monotonic() + 40
    while (coreMain.isRunning or coreMain.isStopping) and time.monotonic() < deadline:
        time.sleep(0.05)
    say("main stopped", not (coreMain.isRunning or coreMain.isStopping))
    release.set()

threading.Thread(target=releaser, daemon=True).start()
say("framework joined", zk.JoinZeqFW())
say("task failed", task.isFailed)
say("failure free", zk.IsLcFailureFree())
failure = zk.GetLcFailure()
say("failure", None if failure is None else failure.errorMessage)
"""

# (task kind, where the failure comes from)
CASES = [
    ("xtask", "run"),
    ("xtask", "setup"),
    ("xtask", "teardown"),
    ("xtask", "fatal"),
    ("xtask_xq", "msg"),
    ("main_async", "run"),
    ("rc", "run"),
    ("rc", "setup"),
    ("rc_msg", "msg"),
]
IDS = [f"{k}-{w}" for k, w in CASES]


@pytest.fixture(scope="module")
def runs():
    def one(case):
        r = run_py(PROGRAM.format(kind=case[0], where=case[1]), timeout=150)
        return case, (r.returncode, r.stdout, r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(CASES)) as pool:
        return dict(pool.map(one, CASES))


@pytest.mark.parametrize("kind,where", CASES, ids=IDS)
def test_a_failure_after_the_main_task_stopped_is_recorded(runs, kind, where):
    rc, stdout, out = runs[(kind, where)]
    lines = stdout.splitlines()
    assert rc == 0 and "framework joined True" in lines, out[-4000:]
    assert "entered True" in lines and "stopped True" in lines, out[-4000:]
    assert "main stopped True" in lines, out[-4000:]  # still held when the main task had stopped
    assert "failure free False" in lines, out[-4000:]
    assert "task failed True" in lines, out[-4000:]  # the task whose failure is recorded failed
    if where == "fatal":
        assert "failure Victim: fatal in run" in lines, out[-4000:]
    else:
        assert any(l.startswith("failure Victim: Unhandled exception Held (uid=") and l.endswith("): held boom")
                   for l in lines), out[-4000:]
    assert "Framework lifecycle result: FAILED" in out, out[-4000:]
    assert "XTaskFailed" in out and "LcFailure: task id=" in out, out[-4000:]  # the banner names it


# A failure that arrives after the framework main task stopped must still
# reach the output when the lifecycle's task record cannot be made for it
# (the record's class raises from the moment the main task has stopped): the
# fatal line is printed, as it was before such failures were recorded.
BROKEN_RECORD = r"""
import _rfw.fwssys.fwcore.lc.lifeproxydefines as lpd
def broken_record(*a, **k):
    raise RuntimeError("no task record")
_release_set = release.set
def broken_then_release():
    lpd._TaskInfo = broken_record
    _release_set()
release.set = broken_then_release
"""

# A failure that arrives after the framework main task stopped while another
# thread holds the log API lock past its limit: nothing is recorded, the take
# that met the limit is reported and the fatal line is printed.
HELD_LOCK = r"""
import _rfw.fwssys.fwcore.logging.logadmindata as lad
import _rfw.fwssys.fwcore.logging.vlogport as vlp
failing = []
_boom = boom
def boom(where):
    if where == WHERE:
        failing.append(threading.get_ident())
    return _boom(where)
_log_oec = vlp._LogOEC
def log_oec(bFatal_, errCode_):
    if threading.get_ident() in failing:
        say("reported by the failing thread", getattr(errCode_, "name", errCode_))
    return _log_oec(bFatal_, errCode_)
vlp._LogOEC = log_oec
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
_release_set = release.set
def hold_lock_then_release():
    d = _AbsLogAdmin._sgltn._LogAdmin__d
    lad._LogAdminData._LogAdminData__API_LOCK_WAIT_LIMIT_S = 0.3
    taken = threading.Event()
    def holder():
        d.LockApi()
        taken.set()
        time.sleep(3)
        d.UnlockApi()
    threading.Thread(target=holder, daemon=True).start()
    say("lock held", taken.wait(10))
    _release_set()
release.set = hold_lock_then_release
"""


# (what keeps the failure from being recorded, the code that does it, the
# lines the program's output has besides the fatal line)
UNRECORDED = [
    ("broken_record", BROKEN_RECORD, ["RuntimeError: no task record"]),  # reported, not raised
    ("held_lock", HELD_LOCK, ["lock held True", "reported by the failing thread VFE_00448"]),
]
BROKEN_CASES = [(why, code, extra, kind, where) for why, code, extra in UNRECORDED
                for kind, where in [("xtask", "run"), ("xtask", "fatal")]]


@pytest.mark.parametrize("why,code,extra,kind,where", BROKEN_CASES,
                         ids=[f"{c[0]}-{c[3]}-{c[4]}" for c in BROKEN_CASES])
def test_a_failure_that_cannot_be_recorded_is_still_printed(why, code, extra, kind, where):
    program = PROGRAM.format(kind=kind, where=where).replace(
        "pcfh._SetFailureSettleLimit(1.0)", code + "\npcfh._SetFailureSettleLimit(1.0)")
    r = run_py(program, timeout=150)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "framework joined True" in lines, out[-4000:]
    assert "main stopped True" in lines, out[-4000:]
    text = "] fatal in run" if where == "fatal" else "] Unhandled exception Held (uid="
    printed = [l for l in out.splitlines() if text in l and "FTL" in l and not l.startswith(("-----", "failure "))]
    assert len(printed) == 1, out[-4000:]
    assert all(e in out.splitlines() for e in extra), out[-4000:]
    # the printed fatal error fails the run: the queries tell it as the banner does
    assert "failure free False" in lines and "Framework lifecycle result: FAILED" in out, out[-4000:]
    # named by its reporter and message, as every failure is
    told = r"fatal in run" if where == "fatal" else r"Unhandled exception Held \(uid=\d+\): held boom"
    assert any(re.fullmatch(r"failure \S+: " + told, l) for l in lines), out[-4000:]


# Two tasks whose failures arrive together after the framework main task
# stopped: the lifecycle records one of them, and the other one's fatal line
# is printed (neither is lost, the recorded one is not printed too). Run a few
# times side by side (which one comes first varies from run to run), and once
# with the second one held back until the first one is recorded.
TWO_TASKS = ("task = MAKERS[KIND]()\ntask.Start()",
             "task = MAKERS[KIND]()\ntask.Start()\ntask2 = MAKERS[KIND]()\ntask2.Start()")
# The order made certain: the second failure's task record is made only once
# the first failure is recorded (the record's class waits, bounded, on the
# second failing thread from the moment the main task has stopped).
ORDERED = r"""
import _rfw.fwssys.fwcore.lc.lifeproxydefines as lpd
_task_info = lpd._TaskInfo
failing, made, made_lock = set(), [], threading.Lock()
_boom = boom
def boom(where):
    if where == WHERE:
        failing.add(threading.get_ident())
    return _boom(where)
def ordered_record(*a, **k):
    if threading.get_ident() in failing:
        with made_lock:
            second = bool(made)
            made.append(threading.get_ident())
        if second:
            deadline = time.monotonic() + 10
            while zk.IsLcFailureFree() and time.monotonic() < deadline:
                time.sleep(0.01)
            say("second after the first recorded", not zk.IsLcFailureFree())
    return _task_info(*a, **k)
_release_set = release.set
def ordered_then_release():
    lpd._TaskInfo = ordered_record
    _release_set()
release.set = ordered_then_release
"""
RUNS = [("together", i) for i in range(4)] + [("ordered", 0)]


@pytest.fixture(scope="module")
def two_task_runs():
    program = PROGRAM.format(kind="xtask", where="run").replace(*TWO_TASKS)
    assert "task2.Start()" in program

    def one(run):
        code = ORDERED if run[0] == "ordered" else ""
        r = run_py(program.replace("pcfh._SetFailureSettleLimit(1.0)", code + "\npcfh._SetFailureSettleLimit(1.0)"),
                   timeout=150)
        return run, (r.returncode, r.stdout, r.stdout + r.stderr)

    with concurrent.futures.ThreadPoolExecutor(len(RUNS)) as pool:
        return dict(pool.map(one, RUNS))


@pytest.mark.parametrize("run", RUNS, ids=[f"{how}-{i}" for how, i in RUNS])
def test_of_two_failures_together_one_is_recorded_and_the_other_printed(two_task_runs, run):
    rc, stdout, out = two_task_runs[run]
    lines = stdout.splitlines()
    if run[0] == "ordered":
        assert "second after the first recorded True" in lines, out[-4000:]
    assert rc == 0 and "framework joined True" in lines and "main stopped True" in lines, out[-4000:]
    assert "failure free False" in lines, out[-4000:]
    [recorded] = [int(m.group(1)) for l in lines
                  if (m := re.match(r"failure Victim: Unhandled exception Held \(uid=(\d+)\): held boom$", l))]
    printed = [int(m.group(1)) for l in out.splitlines()  # the banner's line of the recorded one aside
               if (m := re.search(r"\]\[FTL\(-?\d+\)\] Unhandled exception Held \(uid=(\d+)\)", l))]
    assert len(printed) == 1 and printed[0] != recorded, out[-4000:]
    assert "Framework lifecycle result: FAILED" in out, out[-4000:]


# Whether such a failure is recorded is the lifecycle guard's own answer to
# the notification. Here the guard's answer about the task's component is
# made to deny it from the release on (its failure state query answers
# False): the failure is recorded all the same, and its line is not printed
# besides (the banner names it once).
GUARD_DENIES = r"""
from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
_has_comp = _LifeGuard.HasLcCompFRC
def has_comp(self, *a, **k):
    return False if release.is_set() else _has_comp(self, *a, **k)
_LifeGuard.HasLcCompFRC = has_comp
"""

# The log manager's notification replaced on its class: the replacement is
# the one called (and the failure is recorded through it).
NOTIFY_REPLACED = r"""
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
_notify = _LogAdmin._PcNotifyLcFailure
def notify(self, *a, **k):
    say("notified through the replacement")
    return _notify(self, *a, **k)
_LogAdmin._PcNotifyLcFailure = notify
"""

ANSWER_CASES = [("guard_denies", GUARD_DENIES, []), ("notify_replaced", NOTIFY_REPLACED,
                                                      ["notified through the replacement"])]


@pytest.mark.parametrize("why,code,extra", ANSWER_CASES, ids=[c[0] for c in ANSWER_CASES])
def test_the_recorded_answer_is_the_guards(why, code, extra):
    program = PROGRAM.format(kind="xtask", where="fatal").replace(
        "pcfh._SetFailureSettleLimit(1.0)", code + "\npcfh._SetFailureSettleLimit(1.0)")
    r = run_py(program, timeout=150)
    out = r.stdout + r.stderr
    lines = r.stdout.splitlines()
    assert r.returncode == 0 and "framework joined True" in lines and "main stopped True" in lines, out[-4000:]
    assert "failure free False" in lines and "failure Victim: fatal in run" in lines, out[-4000:]
    assert all(e in lines for e in extra), out[-4000:]
    # the banner's line only: the recorded failure is not printed again
    assert len([l for l in out.splitlines() if "] fatal in run" in l and "FTL" in l]) == 1, out[-4000:]
