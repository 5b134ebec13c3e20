"""The lifecycle manager through the real start call: the start (the
framework up, the connector published, the services running, the start-up
thread the caller's, the set-up marks in order), the refusals of a start
while a framework is up, starting or stopping, after a run and after a failed
run, a failed set-up torn down; stop and join from the application, from
another thread and from a task, concurrent joins, a join on a task's own
thread, the run-time policies of the join (auto-stop, forced auto-stop,
terminal mode with a keyboard interrupt); failures while running, the alive
alarm and a task that ignores its stop; the exit of a program that never
stops the framework.

A framework starts once per process, so every scenario runs in a fresh
interpreter with a watchdog; every wait inside is bounded."""
import json
import textwrap

import pytest

from conftest import db_text, out_scenario, run_py
from lifeproxy_support import real_start_prelude


def scenario(code, timeout=120):
    return out_scenario(real_start_prelude(), code, timeout=timeout)


def scenario_and_output(code, timeout=120):
    """As scenario; answers OUT and what the interpreter printed."""
    r = run_py(real_start_prelude() + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT), flush=True)\n",
               timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:]), r.stdout + r.stderr


# ------------------------------------------------------------ start

def test_start_brings_the_framework_up_and_a_join_ends_it():
    out = scenario("""
    added = []
    _add = _LifeXStateHistory._AddExecutionState
    def rec_add(self, xstate_, token_=None):
        added.append(xstate_.name)
        return _add(self, xstate_, token_)
    _LifeXStateHistory._AddExecutionState = rec_add
    from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID, _StartupThread
    OUT['start'] = B.FwApiStartZeqFW()
    OUT['up'] = [B.FwApiIsFwAvailable(), AP._APIsCoreApiConnected(), B.FwApiIsLcErrorFree(), _TaskAdmin() is not None]
    OUT['services'] = sorted(i.name for i in _EFwsID if i.name.startswith('eSvc')
                             and _AbsFwService._GetFwsInstance(i) is not None
                             and _AbsFwService._GetFwsInstance(i).isRunning)
    st = _StartupThread._GetInstance()
    OUT['startup'] = [st.dtaskUID, st.hostThreadName == threading.current_thread().name]
    OUT['marks'] = list(added)
    OUT['threads'] = len(others())
    del ERRS[:]
    OUT['again'] = [B.FwApiStartZeqFW(), list(ERRS)]
    OUT['stop'] = [B.FwApiStopZeqFW(), B.FwApiStopZeqFW()]
    OUT['join'] = B.FwApiJoinZeqFW()
    OUT['marks_end'] = added[len(OUT['marks']):]
    OUT['after'] = [B.FwApiIsFwAvailable(), B.FwApiIsLcErrorFree(), B.FwApiGetLcFailure() is None,
                    _ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None, _TaskManager._theTMgrImpl is None,
                    wait_for(lambda: others() == [])]
    OUT['join_again'] = B.FwApiJoinZeqFW()
    OUT['banners'] = BANNERS
    # (but the known fault of a dispatch filter's withdrawal in the coordinated
    # shutdown, which a framework task may meet)
    OUT['codes'] = [c for c in CODES if c not in ('VFE_00525', 'VFE_00120')]
    """)
    assert out["start"] is True and out["up"] == [True, True, True, True]
    assert {"eSvcDisp", "eSvcMain", "eSvcProcMgr"} <= set(out["services"]), \
        out["services"]
    assert out["startup"] == [1001, True]
    assert out["marks"] == ["eConfigPhase", "eSemiBoostPhase", "eFullBoostPhase", "eCustomSetupPhase",
                            "eRuntimePhase", "eSetupPassed"], out["marks"]
    assert out["threads"] >= 3
    assert out["again"] == [False, ["UE_00001"]]
    assert out["stop"] == [True, True]
    assert out["join"] is True
    assert [m for m in out["marks_end"] if m in ("eStopPhase", "eStopPassed", "eJoinPhase", "eJoinPassed")] == \
        ["eStopPhase", "eStopPassed", "eJoinPhase", "eJoinPassed"], out["marks_end"]
    assert out["after"] == [False, True, True, True, True, True, True]
    assert out["join_again"] is False
    assert out["banners"] == ["MainThread"] and out["codes"] == [], out


# A start is refused while a framework of this process is up, starting or
# stopping (the start call's UE_00001), and after a run, whatever its end
# (the lifecycle manager's refusal, then the start call's UE_00162); nothing
# is created then.
REFUSALS = {
    "while_stopping": """
    assert B.FwApiStartZeqFW() is True and B.FwApiStopZeqFW() is True
    del ERRS[:]
    OUT['got'] = [B.FwApiStartZeqFW(), list(ERRS)]
    assert B.FwApiJoinZeqFW() is True
    """,
    "after_the_join": """
    assert B.FwApiStartZeqFW() is True and B.FwApiStopZeqFW() is True and B.FwApiJoinZeqFW() is True
    del ERRS[:]
    print('REFUSED:', flush=True)
    OUT['got'] = [B.FwApiStartZeqFW(), list(ERRS)]
    OUT['nothing'] = [_ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None, _TaskAdmin() is None, others()]
    """,
    "after_a_failed_run": """
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    _LifeProxy._PxyFinalizeSetup = lambda self: False
    assert B.FwApiStartZeqFW() is False
    del ERRS[:]
    print('REFUSED:', flush=True)
    OUT['got'] = [B.FwApiStartZeqFW(), list(ERRS)]
    OUT['nothing'] = [_ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None, _TaskAdmin() is None, others()]
    """,
    "while_starting": """
    from _rfw.fwssys.fwctrl import coreapibase as cab
    real, entered, release = cab._LcManager, threading.Event(), threading.Event()
    class Slow:
        _CreateStartupPolicy = staticmethod(real._CreateStartupPolicy)
        _IsCreated = staticmethod(real._IsCreated)
        @staticmethod
        def _CreateLifeMgr(p, o):
            entered.set()
            release.wait(WAIT)
            return real._CreateLifeMgr(p, o)
    cab._LcManager = Slow
    first = []
    t = threading.Thread(target=lambda: first.append(B.FwApiStartZeqFW()))
    t.start()
    assert entered.wait(WAIT)
    del ERRS[:]
    OUT['got'] = [B.FwApiStartZeqFW(), list(ERRS)]
    release.set()
    t.join(WAIT)
    OUT['first'] = first
    assert B.FwApiStopZeqFW() is True and B.FwApiJoinZeqFW() is True
    """,
}


def error_line(printed, code, text):
    """The one line of printed that tells text, checked to carry the error
    code."""
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
    lines = [ln for ln in printed.splitlines() if text in ln]
    assert len(lines) == 1, printed
    assert f"({-getattr(EC, code).value})" in lines[0], lines[0]
    return lines[0]


@pytest.mark.parametrize("case", list(REFUSALS))
def test_start_refusals(case):
    out, printed = scenario_and_output(REFUSALS[case])
    if case.startswith("after_"):
        # after a run, whatever its end: the one line of the lifecycle
        # manager's refusal (a process runs the framework once), and nothing
        # created
        assert out["got"] == [False, ["VUE_00027"]]
        assert out["nothing"] == [True, True, True, []]
        refused = printed[printed.index("REFUSED:"):]
        first = error_line(refused, "VUE_00027", db_text("eLogMsg_LcManager_TID_001"))
        assert first.index(db_text("eLcManager_MsgPrefix")) < first.index(db_text("eLogMsg_LcManager_TID_001"))
        assert db_text("eLogMsg_CoreApiBase_TID_004") not in refused, refused
    else:
        assert out["got"] == [False, ["UE_00001"]]
    if case == "while_starting":
        assert out["first"] == [True]


# What the framework printed during a start or a join stands before what the
# program prints after the call, also with stdout piped (block-buffered) and
# another thread logging all the while, so that another thread often writes
# the console when the call's own lines are printed.
ORDER_PROGRAM = """
import sys, threading
import zeqkitrte.api as zk
done = threading.Event()
def say(answer):
    # one write (print writes its parts apart, a line of another thread could
    # come between them)
    sys.stdout.write(f"AFTER-CALL {answer}\\n")
def noise():
    for _ in range(20000):
        if done.is_set():
            return
        zk.LogWarning("noise")
t = threading.Thread(target=noise)
t.start()
if CASE == "failed_start":
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    _LifeProxy._PxyFinalizeSetup = lambda self: False
    say(zk.StartZeqFW())
else:
    assert zk.StartZeqFW() is True
    zk.LogFatal("the program's fatal")
    zk.StopZeqFW()
    say(zk.JoinZeqFW())
done.set()
t.join(30)
"""


@pytest.mark.parametrize("case, answer", [("failed_start", "False"), ("join_after_a_fatal", "True")])
def test_the_lines_of_a_call_come_before_the_programs_next_print(case, answer):
    banner = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultFailed"))
    for _ in range(3):
        r = run_py(f"CASE = {case!r}\n" + ORDER_PROGRAM, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr
        lines = r.stdout.splitlines()
        after = [i for i, ln in enumerate(lines) if ln.startswith("AFTER-CALL")]
        assert [lines[i] for i in after] == ["AFTER-CALL " + answer], r.stdout
        framework = [i for i, ln in enumerate(lines) if banner in ln]
        if case == "failed_start":
            framework += [i for i, ln in enumerate(lines) if db_text("eLogMsg_CoreApiBase_TID_004") in ln]
        assert len(framework) == (2 if case == "failed_start" else 1), r.stdout
        assert max(framework) < after[0], r.stdout


def test_a_failed_start_ends_the_services_it_was_still_starting():
    # the set-up fails while the framework main task still starts its
    # services (each held back a little): the tear-down ends every service
    # the start began, each through its cease phases, before the start
    # answers, and within the wait limit
    out = scenario("""
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
    _LifeProxy._PxyFinalizeSetup = lambda self: False
    _LcManager._LcManager__FW_WAIT_LIMIT_SEC = 20.0
    start = _AbsFwService.Start
    def held_back(self, *a, **k):
        time.sleep(0.2)
        return start(self, *a, **k)
    _AbsFwService.Start = held_back
    OUT['start'] = B.FwApiStartZeqFW()
    OUT['left'] = others()
    OUT['codes'] = sorted(set(CODES))
    """)
    assert out["start"] is False and out["left"] == []
    # not a service left waiting for a gate until the release (VFE_00131:
    # its cease phases did not end), nor the last resort of the wait
    assert "VFE_00131" not in out["codes"] and "VFE_00364" not in out["codes"], out["codes"]


# The set-up fails before the main runnable came to its ready-to-run step
# (where it offers to drive the coordinated shutdown): the tear-down's
# coordinated shutdown is not in its hands, so the main task waits for its
# gates as every other task does, and the tear-down walks them (the guard's
# monitor thread has ended). The main runnable is held at that step until the
# tear-down has enabled the coordinated shutdown, then goes on at once or
# after a pause (the walk then already waits for its cease record).
HELD_MAIN_RUNNABLE = {"at_once": 0.0, "after_a_pause": 0.3}


@pytest.mark.parametrize("case", list(HELD_MAIN_RUNNABLE))
def test_a_failed_start_walks_the_gates_the_main_runnable_does_not(case):
    out = scenario(f"""
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
    _LifeProxy._PxyFinalizeSetup = lambda self: False
    # (short last resorts: a main task left waiting meets them soon)
    _LcManager._LcManager__FW_WAIT_LIMIT_SEC = 2.0
    _LifeProxy._LifeProxy__JOIN_WAIT_LIMIT_SEC = 1.0
    notify = _SvcMain._OnRunProgressNotification
    held = []
    def held_back(self, eRunProgressID_):
        if eRunProgressID_.isReadyToRun:
            mon = self._lcMonitorImpl
            held.append(wait_for(lambda: mon._isCsdsEnabled, 10))
            time.sleep({HELD_MAIN_RUNNABLE[case]})
        return notify(self, eRunProgressID_)
    _SvcMain._OnRunProgressNotification = held_back
    t0 = time.monotonic()
    OUT['start'] = B.FwApiStartZeqFW()
    OUT['took'] = time.monotonic() - t0
    OUT['held'] = held
    OUT['left'] = others()
    OUT['codes'] = sorted(set(CODES))
    """)
    assert out["start"] is False and out["held"] == [True], out
    # the main task ended within the proxy's join limit (VFE_00395), through
    # its cease phases (VFE_00131), and nothing waited for a last resort
    assert out["left"] == [] and out["took"] < 1.5, out
    assert not {"VFE_00395", "VFE_00131", "VFE_00206", "VFE_00364"} & set(out["codes"]), out["codes"]


def test_a_run_prints_its_summary_and_banner_once_and_a_second_start_its_refusal():
    r = run_py(real_start_prelude() + """
assert B.FwApiStartZeqFW('--fw-log-level warning') is True
assert B.FwApiStopZeqFW() is True and B.FwApiJoinZeqFW() is True
print('SECOND', B.FwApiStartZeqFW(), others(), flush=True)
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "SECOND False []" in r.stdout
    out = r.stdout + r.stderr
    summary = db_text("eLogAdmin_PrintSummary_FmtStr_01")
    banner = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultSuccess"))
    first, refused = db_text("eLogMsg_LcManager_TID_001"), db_text("eLogMsg_CoreApiBase_TID_004")
    assert out.count(summary) == 1 and out.count(banner) == 1, out
    assert out.index(summary) < out.index(banner) < out.index(first), out
    assert out.count(first) == 1 and refused not in out, out


def test_a_start_with_invalid_options_is_refused_and_a_valid_one_starts():
    # the options' own error and the start call's refusal; nothing of a run
    # is built (no preamble, no banner, no thread), so the process's one run
    # is still to come
    out, printed = scenario_and_output("""
    OUT['bad'] = [B.FwApiStartZeqFW('--fw-log-level nonsense'), list(ERRS), list(BANNERS), others(),
                  _ILifeGuard._sgltn is None, _TaskAdmin() is None]
    print('VALID:', flush=True)
    OUT['good'] = B.FwApiStartZeqFW('--fw-log-level warning')
    OUT['end'] = [B.FwApiStopZeqFW(), B.FwApiJoinZeqFW(), B.FwApiIsLcErrorFree(), len(BANNERS)]
    """)
    assert out["bad"] == [False, ["UE_00162"], [], [], True, True]
    assert out["good"] is True and out["end"] == [True, True, True, 1]
    refused, run = printed.split("VALID:")
    options = db_text("eLogMsg_SvcOptionsImpl_TID_096", "--fw-log-level nonsense", "", "").splitlines()[0]
    first = error_line(refused, "UE_00191", options)
    then = error_line(refused, "UE_00162", db_text("eLogMsg_CoreApiBase_TID_004"))
    assert refused.index(first) < refused.index(then)
    result = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultSuccess"))
    assert result not in refused and run.count(result) == 1, printed


def test_a_failed_set_up_is_torn_down():
    # the main task's custom set-up fails: the start answers False, tears
    # everything down and prints the banner; the run stays failed, so a
    # later start is refused too
    out = scenario("""
    from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
    _LifeProxy._PxyFinalizeSetup = lambda self: False
    OUT['start'] = B.FwApiStartZeqFW()
    OUT['errs'] = list(ERRS)
    OUT['after'] = [B.FwApiIsFwAvailable(), _ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None,
                    wait_for(lambda: others() == []), others()]
    OUT['banners'] = BANNERS
    OUT['failure'] = B.FwApiIsLcErrorFree()
    OUT['again'] = B.FwApiStartZeqFW()
    """)
    assert out["start"] is False and out["errs"] == ["UE_00162"]
    assert out["after"] == [False, True, True, True, []], out["after"]
    assert out["banners"] == ["MainThread"] and out["failure"] is False and out["again"] is False


def test_task_look_ups_through_the_connector():
    # the connector's per-message look-ups: the calling thread's public task
    # (the user task's agent on its own thread, None elsewhere), the public
    # task and the running state of a user-task uid
    out = scenario("""
    assert B.FwApiStartZeqFW() is True
    seen = {}
    def run(x):
        if 'cur' not in seen:
            seen['uid'] = x.agent.taskUID
            seen['cur'] = AP._APGetCurXTask() is x.agent
            seen['rc'] = AP._APGetCurRcTask()
        return True
    t = task(run=run, runPhaseFrequencyMS=10)
    assert t.Start() and wait_for(lambda: 'rc' in seen)
    uid = seen['uid']
    OUT['on_task'] = [seen['cur'], seen['rc']]
    OUT['by_uid'] = [AP._APGetXTask(uid) is t, AP._APIsXTaskRunning(uid), AP._APGetXTask(uid + 999),
                     AP._APIsXTaskRunning(uid + 999)]
    elsewhere = []
    f = threading.Thread(target=lambda: elsewhere.append(AP._APGetCurXTask()))
    f.start(); f.join(WAIT)
    OUT['elsewhere'] = [AP._APGetCurXTask(), elsewhere]
    assert B.FwApiStopZeqFW() is True and B.FwApiJoinZeqFW() is True
    OUT['after'] = [AP._APIsXTaskRunning(uid), AP._APGetXTask(uid), AP._APGetCurXTask()]
    """)
    assert out["on_task"] == [True, None]
    assert out["by_uid"] == [True, True, None, False]
    assert out["elsewhere"] == [None, [None]]
    assert out["after"] == [False, None, None]


# A set-up that fails after the framework main task started (a service of the
# main service does not start: the main task's run aborts) or before (the
# main task refuses its start): the start answers False promptly, well within
# the framework waits' last resorts, tears everything down and prints the
# banner once.
FAILED_SETUPS = {
    "a_service_fails": """
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher
    _SvcDispatcher.Start = lambda self: False
    """,
    "the_main_task_refuses": """
    from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
    _CoreMain._StartCoreMain = lambda self, semStart_=None: False
    """,
}


@pytest.mark.parametrize("case", list(FAILED_SETUPS))
def test_a_failed_set_up_is_torn_down_promptly(case):
    out, printed = scenario_and_output(FAILED_SETUPS[case] + """
    from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
    from _rfw.fwssys.fwcore.lc.lifedepmgr import _LcDepManager
    scopes = []
    _update = _LcDepManager.UpdateLcScope
    def rec_update(self, *a, **k):
        res = _update(self, *a, **k)
        scopes.append(self.lcScope.name)
        return res
    _LcDepManager.UpdateLcScope = rec_update
    t0 = time.monotonic()
    OUT['start'] = B.FwApiStartZeqFW('--fw-log-level warning')
    OUT['took'] = time.monotonic() - t0
    OUT['errs'] = list(ERRS)
    OUT['free'] = [B.FwApiIsFwAvailable(), _ILifeGuard._sgltn is None, _ILifeProxy._sgltn is None,
                   _LcDepManager._LcDepManager__sgltn is None, _CoreMain._CoreMain__sgltn is None,
                   wait_for(lambda: others() == []), others()]
    # the scopes stepped down to idle: the task manager and logging withdrawn
    OUT['withdrawn'] = [scopes[-1:], _TaskManager._theTMgrImpl is None]
    OUT['banners'] = BANNERS
    OUT['codes'] = CODES
    """)
    assert out["start"] is False and out["errs"] == ["UE_00162"]
    # (the tear-down itself takes a fraction of a second; no wait runs into
    # a bound of its own)
    assert out["took"] < 1.5, out
    assert not {"VFE_00362", "VFE_00364", "VFE_00395"} & set(out["codes"]), out["codes"]
    assert out["free"] == [False, True, True, True, True, True, []], out["free"]
    assert out["withdrawn"] == [["eIdle"], True], (out["withdrawn"], out["codes"])
    assert out["banners"] == ["MainThread"]
    # the log manager ended with its summary, before the banner
    summary = db_text("eLogAdmin_PrintSummary_FmtStr_01")
    banner = db_text("eLogMsg_LcFailure_TID_016", db_text("eMisc_LcResultFailed"))
    assert printed.count(summary) == 1 and printed.index(summary) < printed.index(banner), printed
