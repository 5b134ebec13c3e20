"""The lifecycle manager's stop and join through the real start call: the
stop from the application, another thread and a task (never waiting), the
join from two threads at once and on a task's own thread, the run-time
policies of a join without a stop (auto-stop, forced auto-stop, terminal
mode with a keyboard interrupt), failures while running, the alive alarm, a
task that ignores its stop, and a program that ends without stopping the
framework.

Every scenario runs in a fresh interpreter (a framework starts once per
process); every wait is bounded."""
import json

import pytest

from conftest import db_text, out_scenario, run_py
from lifeproxy_support import real_start_prelude


def scenario(*parts, timeout=120):
    """Runs the parts (each dedented on its own) one after the other."""
    import textwrap
    return out_scenario(real_start_prelude(), "\n".join(textwrap.dedent(p) for p in parts), timeout=timeout)


UP = "assert B.FwApiStartZeqFW() is True\n"


# After every join: the connector withdrawn, the lifecycle objects gone, no
# thread left but the main thread, the banner printed once.
AFTER = """
OUT['after'] = [B.FwApiIsFwAvailable(), _ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None,
                wait_for(lambda: others() == []), others(), len(BANNERS)]
"""


def check_after(out, error_free=True):
    assert out["after"] == [False, True, True, True, [], 1], out["after"]
    assert out.get("free", error_free) is error_free


# (how the stop comes, code run while up; OUT['join'] must be True)
STOPS = {
    "from_the_application": """
    t = task(run=True, runPhaseFrequencyMS=10)
    assert t.Start() and wait_for(lambda: t.isRunning)
    OUT['stop'] = B.FwApiStopZeqFW()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['task'] = [t.isDone, 'teardown' in t._xtInst.names()]
    """,
    "from_another_thread": """
    t = task(run=True, runPhaseFrequencyMS=10)
    assert t.Start() and wait_for(lambda: t.isRunning)
    got = []
    s = threading.Thread(target=lambda: got.append(B.FwApiStopZeqFW()))
    s.start(); s.join(WAIT)
    OUT['stop'] = got[0]
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['task'] = [t.isDone, 'teardown' in t._xtInst.names()]
    """,
    "from_a_task": """
    answers = []
    def run(x):
        if not answers:
            t0 = time.monotonic()
            answers.append(B.FwApiStopZeqFW())
            answers.append(time.monotonic() - t0 < 5)   # the stop does not wait for the end
        return True
    t = task(run=run, runPhaseFrequencyMS=10)
    assert t.Start()
    assert wait_for(lambda: len(answers) == 2)
    OUT['stop'] = answers[0] and answers[1]
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['task'] = [t.isDone, 'teardown' in t._xtInst.names()]
    """,
}


@pytest.mark.parametrize("case", list(STOPS))
def test_stop_then_join(case):
    out = scenario(UP, STOPS[case], AFTER, "OUT['free'] = B.FwApiIsLcErrorFree() and B.FwApiGetLcFailure() is None",
                   "OUT['failed'] = [t.isFailed, CODES]")
    assert out["stop"] is True and out["join"] is True
    # the task passed its cease phases: it ended, with its tear-down (and
    # not failed: a task still in its tear-down when the shutdown phase
    # begins may meet the dispatch filter's withdrawal fault and fail)
    assert out["task"] == [True, True], out
    check_after(out)


def test_a_stop_is_served_while_the_monitor_pauses():
    """A stop requested while the guard's monitor thread pauses between two
    of its cycles is served at once: with a pause of PAUSE seconds, the stop
    and the join together end well before one pause has passed (on a
    monitor that sleeps its pause out they take at least the rest of it)."""
    pause = 8.0
    out = scenario(UP, f"""
    _ILifeGuard._sgltn._GUpdateRunCycleLoopTimespanMS({int(pause * 1000)})
    time.sleep(0.5)   # the cycle's pause before is over: the long pause runs
    t0 = time.monotonic()
    OUT['stop'] = B.FwApiStopZeqFW()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['took'] = time.monotonic() - t0
    """, AFTER)
    assert out["stop"] is True and out["join"] is True
    assert out["took"] < pause / 2, out["took"]
    check_after(out)


def test_two_joins_at_once_and_a_join_on_a_task_thread():
    out = scenario("""
    assert B.FwApiStartZeqFW() is True
    inner = []
    def run(x):
        if not inner:
            t0 = time.monotonic()
            inner.append(B.FwApiJoinZeqFW())
            inner.append(time.monotonic() - t0 < 5)
        return True
    t = task(run=run, runPhaseFrequencyMS=10)
    assert t.Start() and wait_for(lambda: len(inner) == 2)
    got = []
    js = [threading.Thread(target=lambda: got.append(B.FwApiJoinZeqFW())) for _ in range(2)]
    for j in js:
        j.start()
    time.sleep(0.2)
    assert B.FwApiStopZeqFW() is True
    for j in js:
        j.join(WAIT)
    OUT['joins'] = got
    OUT['inner'] = inner
    """, AFTER)
    assert out["joins"] == [True, True]
    assert out["inner"] == [False, True]  # at once, without waiting
    check_after(out)


def test_a_join_on_a_task_thread_prints_why():
    r = run_py(real_start_prelude() + """
assert B.FwApiStartZeqFW() is True
inner = []
def run(x):
    inner.append(B.FwApiJoinZeqFW())
    return False
t = task(run=run, runPhaseFrequencyMS=10)
assert t.Start() and wait_for(lambda: inner)
print('INNER', inner, B.FwApiStopZeqFW(), B.FwApiJoinZeqFW())
""")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "INNER [False] True True" in r.stdout
    assert db_text("eLogMsg_LcManager_TID_052") in r.stdout + r.stderr


# A join without a stop, by the run-time policies.
POLICIES = {
    # auto-stop (the default): the framework stops once the last user task ended
    "auto_stop": ("", """
    t = task(run=cycles(5), runPhaseFrequencyMS=10)
    assert t.Start()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['tasks'] = [t.isDone, len([c for c in t._xtInst.calls if c[0] == 'run'])]
    """),
    # forced auto-stop: once the main task ended, the cyclic task is ceased
    "forced_auto_stop": ("configure(P.eEnableForcedAutoStop)", """
    cyc = task(run=True, runPhaseFrequencyMS=10)
    assert cyc.Start() and wait_for(lambda: cyc.isRunning)
    m = task(run=cycles(3), main=True, runPhaseFrequencyMS=10)
    assert m.Start()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['tasks'] = [m.isDone, cyc.isDone]
    """),
}


@pytest.mark.parametrize("case", list(POLICIES))
def test_join_applies_the_run_time_policy(case):
    pre, code = POLICIES[case]
    out = scenario(pre, UP, code, AFTER)
    assert out["join"] is True
    if case == "auto_stop":
        assert out["tasks"] == [True, 5]
    else:
        assert out["tasks"] == [True, True]
    check_after(out)


# Terminal mode: no user task runs, yet the join waits, until a keyboard
# interrupt (the stop requested and the interrupt raised again at once; the
# join left undone, which a second join completes) or a stop from another
# thread (the join answers True) ends it.
TERMINAL_ENDS = {
    "keyboard_interrupt": """
    import _thread
    threading.Timer(0.5, _thread.interrupt_main).start()
    t0 = time.monotonic()
    try:
        B.FwApiJoinZeqFW()
        OUT['raised'] = False
    except KeyboardInterrupt:
        OUT['raised'] = True
    OUT['waited'] = time.monotonic() - t0 >= 0.4
    OUT['join'] = B.FwApiJoinZeqFW()
    """,
    "stop_from_another_thread": """
    got = []
    s = threading.Timer(0.5, lambda: got.append(B.FwApiStopZeqFW()))
    s.start()
    t0 = time.monotonic()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['waited'] = time.monotonic() - t0 >= 0.4
    s.join(WAIT)
    OUT['stop'] = got
    """,
}


@pytest.mark.parametrize("case", list(TERMINAL_ENDS))
def test_terminal_mode_waits_for_a_stop(case):
    out = scenario("""
    configure(P.eEnableTerminalMode)
    assert B.FwApiStartZeqFW() is True
    t = task(run=cycles(2), runPhaseFrequencyMS=10)
    assert t.Start() and wait_for(lambda: t.isDone)
    """, TERMINAL_ENDS[case], AFTER)
    if case == "keyboard_interrupt":
        assert out["raised"] is True and out["waited"] is True and out["join"] is True
    else:
        assert out["join"] is True and out["waited"] is True and out["stop"] == [True]
    check_after(out)


# ------------------------------------------------------------ failures

def test_a_task_failure_while_running_reaches_the_lifecycle():
    out = scenario("""
    assert B.FwApiStartZeqFW() is True
    from _rfw.fwssys.fwcore.logging import logport
    def run(x):
        logport._XLogFatal('broken on purpose')
        return True
    t = task(run=run, runPhaseFrequencyMS=10)
    assert t.Start()
    assert wait_for(lambda: not B.FwApiIsLcErrorFree())
    OUT['stop'] = B.FwApiStopZeqFW()
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['failure'] = [B.FwApiIsLcErrorFree(), B.FwApiGetLcFailure() is not None]
    """, AFTER)
    # the reply was sent within the notification: the later stop completed;
    # the join of a run stopped within the bounds answers True, the registry
    # tells of the failure
    assert out["stop"] is True and out["join"] is True
    assert out["failure"] == [False, True]
    assert out["after"][:5] == [False, True, True, True, []] and out["after"][5] == 1


def test_a_user_task_s_fatal_error_fails_the_run():
    # the banner tells the run failed; the front-end answers it too
    r = run_py(real_start_prelude() + """
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.logging import logport
assert B.FwApiStartZeqFW('--fw-log-level warning') is True
def run(x):
    logport._XLogFatal('broken on purpose')
    return True
t = task(run=run, runPhaseFrequencyMS=10)
assert t.Start() and wait_for(lambda: not B.FwApiIsLcErrorFree())
print('RUN', B.FwApiStopZeqFW(), B.FwApiJoinZeqFW(), zk.IsLcFailureFree(), len(BANNERS), flush=True)
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "RUN True True False 1" in r.stdout, r.stdout + r.stderr
    out = r.stdout + r.stderr
    failed = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultFailed"))
    success = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultSuccess"))
    assert out.count(failed) == 1 and success not in out, out


def test_a_program_that_never_stops_the_framework_exits():
    r = run_py(real_start_prelude() + """
assert B.FwApiStartZeqFW('--fw-log-level warning') is True
t = task(run=True, runPhaseFrequencyMS=10)
assert t.Start() and wait_for(lambda: t.isRunning)
print('LEAVING', flush=True)
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "LEAVING" in r.stdout
    # the framework was stopped and joined: the log summary and the banner
    # follow the program's last line
    out = r.stdout + r.stderr
    summary = db_text("eLogAdmin_PrintSummary_FmtStr_01")
    banner = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultSuccess"))
    assert out.index("LEAVING") < out.index(summary) < out.index(banner), out


def test_the_alive_alarm_ends_a_framework_whose_main_task_died():
    # the main service's run aborts (its main task fails): the guard's alive
    # alarm records the failure of the main task and drives the shutdown; the
    # lifecycle manager leads the proxy through the pre-shutdown first; the
    # join then completes without a stop request
    out = scenario("""
    from _rfw.fwssys.fwcore.ipc.fws import coremain
    from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
    from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest as SD
    class DyingMain(_SvcMain):
        die = False
        def _RunExecutable(self):
            return None if DyingMain.die else _SvcMain._RunExecutable(self)
    coremain._SvcMain = DyingMain
    requests = []
    _req = _LcManager._TIFOnLcShutdownRequest
    def rec_req(self, sdRequest_):
        requests.append((sdRequest_.name, _ILifeProxy._sgltn._PxyIsLifeProxyModeNormal()))
        return _req(self, sdRequest_)
    _LcManager._TIFOnLcShutdownRequest = rec_req
    assert B.FwApiStartZeqFW() is True
    guard = _ILifeGuard._sgltn
    time.sleep(0.3)
    DyingMain.die = True
    assert wait_for(lambda: guard.isCoreMainFailed)
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['requests'] = requests
    OUT['failure'] = [B.FwApiIsLcErrorFree(), B.FwApiGetLcFailure() is not None]
    """, AFTER)
    assert out["join"] is True
    assert out["requests"][-1] == ["eRShutdown", True], out["requests"]
    assert out["failure"] == [False, True]
    check_after(out)


# The framework waits' last resorts: the start's wait for the set-up, and the
# join's wait for the end of the final stop. A step of the awaited work is held
# back until the framework call has returned, and the wait under test gets a
# short limit only once that step was entered (every other wait keeps the long
# one), so the outcome does not depend on how fast the machine is. Either way
# the objects are released and no thread is left.
HELD_LIMIT = """
held_entered, held_release = threading.Event(), threading.Event()
class HeldLimit:
    armed = False
    def __get__(self, obj, owner):
        if not HeldLimit.armed:
            return 60.0
        HeldLimit.armed = False
        held_entered.wait(WAIT)
        return 0.5
_LcManager._LcManager__FW_WAIT_LIMIT_SEC = HeldLimit()
def held(step):
    def run(*args, **kwargs):
        held_entered.set()
        held_release.wait(WAIT)
        return step(*args, **kwargs)
    return run
"""
LAST_RESORTS = {
    "start": ("""
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    _LifeProxy._PxyFinalizeSetup = held(_LifeProxy._PxyFinalizeSetup)
    HeldLimit.armed = True
    OUT['start'] = B.FwApiStartZeqFW()
    held_release.set()
    # the set-up ends later on the guard's thread, publishes nothing and leads
    # the framework down
    OUT['up'] = B.FwApiIsFwAvailable() or not wait_for(lambda: others() == [])
    """, ["VFE_00362", "VUE_00032"]),  # (and the guard's report of the failed set-up)
    "join": ("""
    _LcManager._TIFFinalizeStopFW = held(_LcManager._TIFFinalizeStopFW)
    OUT['start'] = B.FwApiStartZeqFW()
    HeldLimit.armed = True
    OUT['up'] = B.FwApiStopZeqFW() and B.FwApiJoinZeqFW()
    held_release.set()
    """, ["VFE_00364"]),
}


@pytest.mark.parametrize("case", list(LAST_RESORTS))
def test_framework_waits_end_with_their_last_resort(case):
    code, vfe = LAST_RESORTS[case]
    r = run_py(real_start_prelude() + HELD_LIMIT + __import__("textwrap").dedent(code) + """
print('OUT', OUT['start'], OUT['up'], CODES, flush=True)
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    start, up, codes = [ln for ln in r.stdout.splitlines() if ln.startswith("OUT")][0].split(" ", 3)[1:]
    assert (start, up) == (("False", "False") if case == "start" else ("True", "False"))
    # (a framework task ending in the coordinated shutdown may meet the known
    # fault of the dispatch filter's withdrawal, VFE_00525 and VFE_00120)
    assert [c for c in eval(codes) if c not in ("VFE_00525", "VFE_00120")] == vfe, codes


def test_joins_of_tasks_and_processes_through_the_connector():
    # a list of tasks shares one time-out: the task that ends is joined, the
    # one that runs on is answered back; no child process: nothing to join
    out = scenario(UP, """
    quick, slow = task(run=cycles(3), runPhaseFrequencyMS=10), task(run=True, runPhaseFrequencyMS=10)
    assert quick.Start() and slow.Start() and wait_for(lambda: slow.isRunning)
    n, left = B.FwApiJoinTasks([quick, slow], 0.5)
    OUT['tasks'] = [n, [t is slow for t in left], quick.isDone, slow.isRunning]
    n, left = B.FwApiJoinTasks(slow, 0.2)
    OUT['one'] = [n, len(left)]
    OUT['procs'] = [list(B.FwApiJoinProcesses(None, 0.2)), B.FwApiTerminateProcesses()]
    OUT['join'] = B.FwApiStopZeqFW() and B.FwApiJoinZeqFW()
    """, AFTER)
    assert out["tasks"] == [1, [True], True, True]
    assert out["one"] == [0, 1]
    assert out["procs"] == [[0, None], 0]
    assert out["join"] is True
    check_after(out)



def test_a_task_that_ignores_its_stop_ends_the_join_after_the_budget():
    # the run phase blocks: the final stop gives up on the task after the
    # (shortened) budget, reports it as a user task left running, and the
    # join answers False with every object released; only the blocked task's
    # own thread is left, and it ends once let go
    r = run_py(real_start_prelude() + """
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.lc.lifedepmgr import _LcDepManager
_TaskAdminImpl._TaskAdminImpl__STOP_WAIT_LIMIT_SEC = 1.0
assert B.FwApiStartZeqFW('--fw-log-level warning') is True
release, entered = threading.Event(), threading.Event()
def run(x):
    entered.set()
    release.wait(WAIT)
    return False
t = task(run=run, runPhaseFrequencyMS=10)
assert t.Start() and entered.wait(WAIT)
blocked = [th for th in threading.enumerate() if th.name not in ('MainThread',)]
assert B.FwApiStopZeqFW() is True
t0 = time.monotonic()
OUT['join'] = B.FwApiJoinZeqFW()
OUT['took'] = time.monotonic() - t0
OUT['left'] = others()
OUT['free'] = [B.FwApiIsFwAvailable(), _ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None,
               _LcDepManager._LcDepManager__sgltn is None, len(BANNERS)]
release.set()
OUT['ended'] = wait_for(lambda: others() == [])
OUT['codes'] = [c for c in CODES if c not in ('VFE_00525', 'VFE_00120')]
print('OUT=' + json.dumps(OUT), flush=True)
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out["join"] is False
    assert out["took"] < 30, out  # the budget, not a last resort of 60 s
    assert len(out["left"]) == 1, out["left"]  # the blocked task's own thread, nothing of the framework
    assert out["free"] == [False, True, True, True, 1], out["free"]
    assert out["ended"] is True
    assert "VFE_00367" in out["codes"] and "VFE_00366" not in out["codes"], out["codes"]
    assert db_text("eLogMsg_LcManager_TID_057") in r.stdout + r.stderr
