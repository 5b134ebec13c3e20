"""Ctrl-C during the framework's start, through zeqkitrte.api in a fresh
interpreter.

In the set-up: the set-up's scope switch meets the interrupt on the start
call's thread. The set-up failure is reported and recorded as before, and
the interrupt still reaches the caller of StartZeqFW (it is never turned
into a plain refused start); no framework thread is left behind.

In the start's wait (the start call waits while the guard's monitor thread
brings the framework up): the interrupt is the user's, not a failure. It
reaches the caller at once, the framework's stop is requested, and the
framework ends by its coordinated shutdown: the result banner agrees with
every answer of IsLcFailureFree (SUCCESS, never FAILED after True), and no
framework thread is left once the user's join is done."""
import json
import re
import textwrap

import pytest

from conftest import db_text, run_py

PRELUDE = r'''
import json, threading, time
import zeqkitrte.api as zk
OUT = {}
'''


def test_ctrl_c_in_the_set_up_reaches_the_start_caller():
    r = run_py(PRELUDE + textwrap.dedent(r'''
    from _rfw.fwssys.fwcore.logging.logconsts import _LogConfig
    orig = _LogConfig._DepInjection
    def interrupted(*args, **kwargs):
        # the logging configuration of the first scope step, as Ctrl-C would meet it
        if "bRelMode_" in kwargs:
            raise KeyboardInterrupt
        return orig(*args, **kwargs)
    _LogConfig._DepInjection = staticmethod(interrupted)
    try:
        OUT["start"] = zk.StartZeqFW("--suppress-start-preamble")
    except KeyboardInterrupt:
        OUT["start"] = "KeyboardInterrupt"
    _LogConfig._DepInjection = orig
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and threading.active_count() > 1:
        time.sleep(0.02)
    OUT["left"] = sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())
    OUT["after"] = [zk.IsFwAvailable(), zk.StopZeqFW(), zk.JoinZeqFW(), zk.IsLcFailureFree()]
    print("OUT=" + json.dumps(OUT))
    '''))
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    # reported at the default level, before the interrupt reaches the caller
    assert db_text("eLogMsg_LcDepManager_TID_004", "") in r.stdout and "KeyboardInterrupt" in r.stdout, r.stdout
    assert out == {"start": "KeyboardInterrupt", "left": [], "after": [False, False, False, False]}


# Ctrl-C in the start's wait. The program records where the interrupt
# reached it and IsLcFailureFree right after, joins the framework (bounded:
# a join before the framework is up answers False, so it tries again), and
# records the answer again after the join and at the exit.
WAIT_PRELUDE = PRELUDE + r"""
import atexit, os, signal, sys
left = threading.Event()  # the start call has left with the interrupt

def interrupt_the_start():
    os.kill(os.getpid(), signal.SIGINT)

def on_monitor_thread(fn, after, fails=False):
    # at a step of the set-up on the monitor thread: the interrupt lands in
    # the start's wait; the step goes on once the start call has left (and
    # fails if asked to)
    def step(self, *args, **kwargs):
        if not after:
            interrupt_the_start()
            left.wait(10)
            if fails:
                return False
        r = fn(self, *args, **kwargs)
        if after and threading.current_thread().name == "LcGuardMonitor" and not left.is_set():
            interrupt_the_start()
            left.wait(10)
        return r
    return step

def at_the_hand_over(fails=False, after=False):
    # the monitor thread's hand-over of the start semaphore once the set-up
    # has ended (failed, if asked to): the interrupt is sent just before the
    # real release, the set-up's end settled already (or just after it)
    from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard as G
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
    start_sems = []
    g_start, release = G._GStart, threading.Semaphore.release
    def recorded(self, sem, runner):
        start_sems.append(sem)
        return g_start(self, sem, runner)
    def released(self, n=1):
        mine = self in start_sems and not left.is_set()
        if mine:
            start_sems.clear()
        if mine and not after:
            interrupt_the_start()
        release(self, n)
        if mine and after:
            interrupt_the_start()
    G._GStart = recorded
    threading.Semaphore.release = released
    if fails:
        P._PxyFinalizeSetup = lambda self: False

def after_monitor_start(delay):
    # a Ctrl-C that comes `delay` s after the monitor thread appeared
    def fire():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(t.name == "LcGuardMonitor" for t in threading.enumerate()):
            time.sleep(0.0002)
        time.sleep(delay)
        if not left.is_set():
            interrupt_the_start()
    threading.Thread(target=fire, daemon=True).start()

def run():
    try:
        OUT["start"] = zk.StartZeqFW("--fw-log-level warning")
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a timed one that comes later is not the start's
    except KeyboardInterrupt:
        OUT["start"] = "KeyboardInterrupt"
    left.set()
    OUT["free"] = [zk.IsLcFailureFree()]
    framework = lambda: sorted(t.name for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon)
    if OUT["start"] == "KeyboardInterrupt":
        # the stop the interrupt requested: the framework's threads end
        # before any join
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and framework():
            time.sleep(0.02)
        OUT["ended_unjoined"] = not framework()
    joined = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        joined.append(zk.JoinZeqFW())
        if not zk.IsFwAvailable() and not framework():
            break
        time.sleep(0.02)
    OUT["joined"] = any(joined)
    OUT["free"].append(zk.IsLcFailureFree())
    OUT["left"] = framework()
    atexit.register(lambda: print("FREE_AT_EXIT", zk.IsLcFailureFree(), flush=True))
    print("OUT=" + json.dumps(OUT), flush=True)
"""

# Where the set-up on the monitor thread is when the interrupt comes.
WAIT_STEPS = {
    "before_main_task_start": """
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        P._PxyStartCoreMain = on_monitor_thread(P._PxyStartCoreMain, False)
    """,
    "in_custom_set_up": """
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        P._PxyFinalizeSetup = on_monitor_thread(P._PxyFinalizeSetup, False)
    """,
    "after_custom_set_up": """
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        P._PxyFinalizeSetup = on_monitor_thread(P._PxyFinalizeSetup, True)
    """,
    "connector_published": """
        from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager as M
        M._FwCNIsFwApiAvailable = on_monitor_thread(M._FwCNIsFwApiAvailable, True)
    """,
    # the custom set-up fails after the interrupt: a real failure
    "custom_set_up_fails": """
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        P._PxyFinalizeSetup = on_monitor_thread(P._PxyFinalizeSetup, False, fails=True)
    """,
    # the set-up has ended when the interrupt comes: up, or failed (the
    # start call leads that one down itself)
    "up_at_the_hand_over": "at_the_hand_over()",
    "failed_at_the_hand_over": "at_the_hand_over(fails=True)",
}
FAILING = {"custom_set_up_fails", "failed_at_the_hand_over"}


def start_interrupted(set_up):
    r = run_py(WAIT_PRELUDE + textwrap.dedent(set_up) + "\nrun()\n")
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    out["banner"] = re.findall(db_text("eLogMsg_LcFailure_TID_016", r"(\w+)"), r.stdout)
    out["free"] += [ln.split()[1] == "True" for ln in r.stdout.splitlines() if ln.startswith("FREE_AT_EXIT")]
    return out, r.stdout + r.stderr


@pytest.mark.parametrize("step", list(WAIT_STEPS))
def test_ctrl_c_in_the_start_wait_stops_the_framework_and_fails_it_only_on_a_failure(step):
    out, text = start_interrupted(WAIT_STEPS[step])
    assert out["start"] == "KeyboardInterrupt", text
    if step in FAILING:
        # reported once, recorded, the banner says so; led down without a
        # join (none joins a framework that never came up)
        assert db_text("eLogMsg_LcManager_TID_041") in text, text
        if step == "failed_at_the_hand_over":  # the start call's own tear-down
            assert text.count(db_text("eLogMsg_LcManager_TID_008")) == 1, text
        assert out["banner"] == ["FAILED"] and out["free"][1:] == [False, False], text
        assert out["ended_unjoined"] and not out["joined"] and out["left"] == [], text
    else:
        assert out["banner"] == ["SUCCESS"], text
        assert out["free"] == [True, True, True], text
        assert out["ended_unjoined"] and out["joined"] and out["left"] == [], text
    # booked at the default level
    assert db_text("eLogMsg_LcManager_TID_072") in text, text


# A start that failed is torn down by the start call; the tear-down leaves
# no framework thread behind and meets a Ctrl-C without losing it.
FAILED_STARTS = {
    # Ctrl-C while the tear-down joins the main task: booked, the tear-down
    # goes on, and the interrupt reaches the caller of StartZeqFW
    "ctrl_c_in_the_tear_down": ("KeyboardInterrupt", """
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        P._PxyFinalizeSetup = lambda self: False
        join_main = P._PxyJoinCoreMain
        def joined(self, *args, **kwargs):
            if threading.current_thread() is threading.main_thread() and not left.is_set():
                interrupt_the_start()
                time.sleep(0.05)
            return join_main(self, *args, **kwargs)
        P._PxyJoinCoreMain = joined
    """),
    # the set-up came up, the guard's own verdict on it failed: the guard's
    # monitor thread has ended, so the start call leads the framework down
    "the_guard_fails_the_set_up": (False, """
        from _rfw.fwssys.fwcore.lc.lifemgr import _LcSetupRunner as R
        R.isLifeMgrSetupRunnerSucceeded = property(lambda self: False)
    """),
}


@pytest.mark.parametrize("case", list(FAILED_STARTS))
def test_a_failed_start_is_torn_down_by_the_start_call(case):
    start, set_up = FAILED_STARTS[case]
    out, text = start_interrupted(set_up)
    assert out["start"] == start, text
    assert text.count(db_text("eLogMsg_LcManager_TID_008")) == 1, text
    assert (db_text("eLogMsg_LcManager_TID_072") in text) == (start == "KeyboardInterrupt"), text
    assert out["banner"] == ["FAILED"] and out["free"] == [False, False, False], text
    assert out.get("ended_unjoined", True) and not out["joined"] and out["left"] == [], text


@pytest.mark.parametrize("delay", [0.002, 0.005, 0.01, 0.02, 0.04])
def test_ctrl_c_during_the_start_ends_as_its_answers_say(delay):
    # wherever a Ctrl-C timed after the monitor thread's start lands (the
    # wait, or after the start returned), one banner, and FAILED only where
    # IsLcFailureFree answered False from the start on
    out, text = start_interrupted(f"after_monitor_start({delay})")
    assert out["start"] in (True, "KeyboardInterrupt"), text
    assert len(out["banner"]) == 1 and len(out["free"]) == 3, text
    assert out["free"] == [out["banner"] == ["SUCCESS"]] * 3, text
    assert out.get("ended_unjoined", True) and out["left"] == [], text


# The user who catches the start's interrupt and joins at once: the set-up
# that the monitor thread still runs is waited for, within the join's
# bound, and the one join joins what came up (or answers False for a set-up
# that failed). The steps go on a moment after the start call has left, so
# the join comes before the set-up's end.
JOIN_AT_ONCE = r"""
def lingering(step):
    def late(self, *args, **kwargs):
        if threading.current_thread().name == "LcGuardMonitor" and left.is_set():
            time.sleep(0.2)
        return step(self, *args, **kwargs)
    return late

def run_join_at_once():
    try:
        OUT["start"] = zk.StartZeqFW("--fw-log-level warning")
    except KeyboardInterrupt:
        OUT["start"] = "KeyboardInterrupt"
    left.set()
    OUT["joined"] = zk.JoinZeqFW()
    OUT["free"] = [zk.IsLcFailureFree()]
    OUT["available"] = zk.IsFwAvailable()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and threading.active_count() > 1:
        time.sleep(0.02)
    OUT["left"] = sorted(t.name for t in threading.enumerate() if t is not threading.main_thread())
    atexit.register(lambda: print("FREE_AT_EXIT", zk.IsLcFailureFree(), flush=True))
    print("OUT=" + json.dumps(OUT), flush=True)
"""

# the step where the interrupt lands, and the step that lingers after it
JOIN_STEPS = {
    "before_main_task_start": ("before_main_task_start", "P._PxyFinalizeSetup = lingering(P._PxyFinalizeSetup)"),
    "in_custom_set_up": ("in_custom_set_up", "M._FwCNIsFwApiAvailable = lingering(M._FwCNIsFwApiAvailable)"),
    "after_custom_set_up": ("after_custom_set_up", "M._FwCNIsFwApiAvailable = lingering(M._FwCNIsFwApiAvailable)"),
    "custom_set_up_fails": ("custom_set_up_fails", "P._PxyFinalizeSetup = lingering(P._PxyFinalizeSetup)"),
}


@pytest.mark.parametrize("step", list(JOIN_STEPS))
def test_a_join_right_after_the_start_interrupt_joins_the_framework(step):
    at, linger = JOIN_STEPS[step]
    r = run_py(WAIT_PRELUDE + JOIN_AT_ONCE + textwrap.dedent(WAIT_STEPS[at]) + textwrap.dedent("""
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager as M
    """) + linger + "\nrun_join_at_once()\n")
    text = r.stdout + r.stderr
    assert r.returncode == 0, text
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    banner = re.findall(db_text("eLogMsg_LcFailure_TID_016", r"(\w+)"), r.stdout)
    free = out["free"] + [ln.split()[1] == "True" for ln in r.stdout.splitlines() if ln.startswith("FREE_AT_EXIT")]
    assert out["start"] == "KeyboardInterrupt" and not out["available"] and out["left"] == [], text
    if step == "custom_set_up_fails":
        assert not out["joined"] and banner == ["FAILED"] and free == [False, False], text
    else:
        assert out["joined"] and banner == ["SUCCESS"] and free == [True, True], text


@pytest.mark.parametrize("run", range(3))  # a race: several tries
def test_ctrl_c_right_after_the_hand_over_of_the_start_semaphore_ends_the_program(run):
    # Ctrl-C sent by the monitor thread just after its real release of the
    # start semaphore: it lands in the start's wait (booked, the stop
    # requested) or just after the start returned (the user's code meets
    # it); either way the framework that came up ends with the program, no
    # failure, and the exit does not hang.
    r = run_py(WAIT_PRELUDE + textwrap.dedent("""
        at_the_hand_over(after=True)
        try:
            OUT["start"] = zk.StartZeqFW("--fw-log-level warning")
            time.sleep(1)  # where the user's code meets a late one
        except KeyboardInterrupt:
            OUT["start"] = "KeyboardInterrupt"
        OUT["free"] = zk.IsLcFailureFree()
        atexit.register(lambda: print("FREE_AT_EXIT", zk.IsLcFailureFree(), flush=True))
        print("OUT=" + json.dumps(OUT), flush=True)
    """), timeout=60)
    text = r.stdout + r.stderr
    assert r.returncode == 0, text
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out == {"start": "KeyboardInterrupt", "free": True}, text
    assert re.findall(db_text("eLogMsg_LcFailure_TID_016", r"(\w+)"), r.stdout) == ["SUCCESS"], text
    assert "FREE_AT_EXIT True" in r.stdout and db_text("eLogMsg_LcManager_TID_008") not in text, text


def test_an_uncaught_ctrl_c_in_the_start_wait_is_seen_through_by_the_exit():
    # The program does not catch the start's interrupt: the exit waits for
    # the set-up the monitor thread still runs (held until the exit waits,
    # and a second Ctrl-C lands in that wait: booked too, and the wait goes
    # on), then stops and joins what came up.
    r = run_py(WAIT_PRELUDE + textwrap.dedent("""
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy as P
        finalize = P._PxyFinalizeSetup
        def held(self):
            interrupt_the_start()
            main = threading.main_thread().ident
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                f = sys._current_frames().get(main)
                while f is not None and f.f_code.co_name != "_shutdown":
                    f = f.f_back
                if f is not None:  # in the exit's hooks
                    break
                time.sleep(0.005)
            OUT["exit_waits"] = time.monotonic() < deadline
            time.sleep(0.1)
            interrupt_the_start()
            time.sleep(0.1)
            return finalize(self)
        P._PxyFinalizeSetup = held
        atexit.register(lambda: print("OUT=" + json.dumps(OUT), zk.IsLcFailureFree(), flush=True))
        zk.StartZeqFW("--fw-log-level warning")
    """), timeout=60)
    text = r.stdout + r.stderr
    assert r.returncode != 0 and "KeyboardInterrupt" in r.stderr, text
    line = [ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:]
    assert line == '{"exit_waits": true} True', text
    assert re.findall(db_text("eLogMsg_LcFailure_TID_016", r"(\w+)"), r.stdout) == ["SUCCESS"], text
    # each interrupt booked at the default level
    assert text.count(db_text("eLogMsg_LcManager_TID_072")) == 2, text
