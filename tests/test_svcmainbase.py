"""The main service base: its construction against the service table, the
creation of the framework services in id order (and their clean-up when one
fails), their start and the stop of the started ones when one fails, the
custom set-up queries, and the hand-over of the log-redirection courier's
backlog (to the service once it runs, else to the console on every path
without it). The dispatcher and the process manager are the real services,
started on their framework tasks through the task manager with the
harness's lifecycle proxy (a fault of the dispatcher is one of its methods
replaced); the other services are doubles."""
import os
import textwrap

import pytest

from conftest import run_py
from fwservices_support import *  # noqa: F401,F403
from fwservices_support import OPS, LogRD, Tmr, Main, define, queries, reset
import taskharness
from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
from _rfw.fwssys.fwcore.ipc.fws.svcprocmgr import _SvcProcMgr as PM
from _rfw.fwssys.fwcore.ipc.fws import svcmainbase
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.logrd.logrdcourier import _LogRDCourier

F = _EFwsID
ALL = (F.eSvcMain, F.eSvcLogRD, F.eSvcDisp, F.eSvcProcMgr)
INVALID = (False, True, False)
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def env(fw_reports, monkeypatch):
    """The monitor's run pause injected (the main service's card needs it),
    the doubles planted, the log-redirection service and the timer classes
    replaced by doubles and a recorder, the real dispatcher watched, the
    task manager with the harness's proxy for the real dispatcher and process
    manager; no table before and after, both real services stopped and
    cleaned up, and a fresh courier afterwards (a started log-redirection
    double stays attached to the one it met)."""
    restore = kept_dispatcher()
    tm, _ = taskharness.install()
    _TaskXSheet._DepInjection(_EDepInjCmd.eInject, 20)
    reset()
    handed = []

    class CoreTimer:
        @staticmethod
        def _SetTimerMgr(tmrMgr_):
            handed.append(tmrMgr_)
            OPS.append(("timer", None if tmrMgr_ is None else type(tmrMgr_).__name__))

    monkeypatch.setattr(svcmainbase, "_SvcLogRD", LogRD)
    monkeypatch.setattr(svcmainbase, "_SvcTimerAdmin", Tmr)
    monkeypatch.setattr(svcmainbase, "_CoreTimer", CoreTimer)
    watch_dispatcher(monkeypatch)
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    yield fw_reports
    monkeypatch.undo()
    for cls in (SD, PM):
        end_service(cls, taskharness.wait_for)
    taskharness.uninstall(tm)
    reset()
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _TaskXSheet._DepInjection(_EDepInjCmd.eDeInject)
    restore()
    _LogRDCourier._GetInstance()._CleanUp()


def test_main_service_alone(env):
    define(F.eSvcMain)
    m = Main()
    assert m._rblType is _ERblType.eCoreMainRbl and m._fwSID is F.eSvcMain
    assert m._md is _AbsRunnable._GetDataMutex(m) and m._SvcMainBase__dc is None
    assert m._xcard.runPhaseFreqMS == _TaskXSheet._GetLcMonitorCyclicRunPauseTimespanMS() == 20
    assert queries(m) == (True, False, False)
    assert m._StartFWCs() is True and queries(m) == (False, True, False)
    assert OPS == [] and env == []
    assert m.ToString() == _AbsFwService._ToString(m) and m._ToString(True, "+") == _AbsFwService._ToString(m, True) + "+"
    m.CleanUp()
    assert (m._md, m._SvcMainBase__bA, m._SvcMainBase__dc, m._rblType) == (None, None, None, None)
    assert queries(m) == INVALID and _AbsFwService.IsActiveFws(F.eSvcMain) is False


@pytest.mark.parametrize("ids", [(), (F.eSvcLogRD, F.eSvcDisp), None])
def test_a_table_without_the_main_service_is_refused(env, ids):
    if ids is not None:
        define(*ids)
    m = Main()
    assert env == ["VFE_00067"] and OPS == []
    assert (m._rblType, m._md, m._fwSID, m._isInvalid) == (None, None, None, True) and queries(m) == INVALID


@pytest.mark.parametrize("missing", ["_PrepareCeasing", "_RunCeaseIteration", "_ProcFwcErrorHandlerCallback",
                                     "_OnRunProgressNotification"])
def test_a_subclass_missing_a_main_service_method_is_refused(env, missing):
    define(*ALL)
    cls = type("Partial", (Main,), {missing: None})
    m = cls()
    assert env == ["VFE_00068"] and OPS == [] and m._rblType is None and queries(m) == INVALID
    lst = _SvcMainBase._GetMCApiMNL()
    assert lst == ["_PrepareCeasing", "_RunCeaseIteration", "_ProcFwcErrorHandlerCallback",
                   "_OnRunProgressNotification"] == Main.GetMCApiMNL()
    lst.clear()
    assert len(_SvcMainBase._GetMCApiMNL()) == 4


def test_services_created_in_id_order_and_kept(env):
    define(F.eFwsTmrMgr, F.eSvcProcMgr, F.eSvcMain, F.eSvcDisp, F.eSvcLogRD)
    m = Main()
    assert OPS == [("create", "LogRD"), ("create", "Disp"), ("create", "Tmr")]
    dc = m._SvcMainBase__dc
    assert list(dc) == [3751, 3752, 3753, 3754] and env == []
    assert dc[3752] is SD._GetInstance() is _AbsFwService._GetFwsInstance(F.eSvcDisp) and type(dc[3752]) is SD
    assert dc[3753] is PM._GetInstance() is _AbsFwService._GetFwsInstance(F.eSvcProcMgr) and type(dc[3753]) is PM
    assert m._SvcMainBase__AddFws(F.eSvcDisp, dc[3752]) is False and env == ["VFE_00078"]
    assert m._SvcMainBase__AddFws(3755, dc[3752]) is False and m._SvcMainBase__AddFws(F.eSvcDisp, "x") is False
    assert env == ["VFE_00078", "VFE_00077", "VFE_00077"]
    m.CleanUp()  # the services are not the main service base's to clean up
    assert all(c._sgltn is not None for c in (LogRD, Tmr)) and ("cleanup", "Disp") not in OPS
    assert SD._GetInstance() is dc[3752] and dc[3752]._rblType is not None
    assert PM._GetInstance() is dc[3753] and dc[3753]._rblType is not None


@pytest.mark.parametrize("failing, expected_ops", [
    # the process manager leaves nothing registered: the created ones (the
    # real dispatcher among them) are cleaned up from the highest id down,
    # the next services never created
    ("PMgr", [("create", "LogRD"), ("create", "Disp"), ("cleanup", "Disp"), ("cleanup", "LogRD")]),
    ("LogRD", [("create", "LogRD")]),
])
def test_a_failed_creation_cleans_up_what_was_created(env, monkeypatch, failing, expected_ops):
    define(*ALL, F.eFwsTmrMgr)
    if failing == "PMgr":  # the real process manager's creation fails
        monkeypatch.setattr(PM, "_GetInstance", staticmethod(lambda bCreate_=False: None))
    else:
        monkeypatch.setattr(LogRD, "register", False)
    m = Main()
    assert OPS == expected_ops and env[-1:] == ["VFE_00069"]
    assert (m._rblType, m._md, m._SvcMainBase__dc, m._SvcMainBase__bA) == (None, None, None, None)
    assert queries(m) == INVALID and _AbsFwService._CFwsTable._GetSize() == 0
    assert SD._GetInstance() is None


def raising(exc):
    def method(self, *args, **kwargs):
        raise exc
    return method


@pytest.mark.parametrize("switches, result, codes, expected_ops, after", [
    ({}, True, [], ["start LogRD", "start Disp"], (False, True, False)),
    ({"LogRD": {"start": RuntimeError("boom")}}, False, ["VFE_00075"], ["start LogRD"], (False, False, True)),
    ({"LogRD": {"start": False}}, False, ["VFE_00075"], ["start LogRD"], (False, False, True)),
    # a later start raises and that service does not run: the running ones are stopped, ascending
    ({"PMgr": {"Start": RuntimeError("boom")}}, False, ["VFE_00076"],
     ["start LogRD", "start Disp", "stop LogRD", "stop Disp"], (False, False, True)),
    # the dispatcher's start answers True without starting its task
    ({"Disp": {"Start": "no task"}}, False, ["VFE_00076"], ["start LogRD", "start Disp", "stop LogRD"],
     (False, False, True)),
])
def test_start_of_the_services(env, monkeypatch, switches, result, codes, expected_ops, after):
    define(*ALL)
    m = Main()
    del OPS[:]
    for name, values in switches.items():
        for k, v in values.items():
            if name == "PMgr":  # the real process manager's start raises
                monkeypatch.setattr(PM, k, raising(v))
            elif name == "Disp":  # the real dispatcher's start is recorded, then answers True
                monkeypatch.setattr(SD, k, lambda self: OPS.append(("start", "Disp")) or True)
            else:
                monkeypatch.setattr(LogRD, k, v)
    assert m._StartFWCs() is result and env == codes
    assert [f"{op} {who}" for op, who in OPS] == expected_ops
    assert queries(m) == after
    # the real dispatcher and process manager run after a start that
    # succeeded, and only then (a dispatcher stopped again ends its task)
    assert PM._GetInstance().isRunning is result
    d = SD._GetInstance()
    assert taskharness.wait_for(lambda: d.isRunning is result and (result or not (d._dTask and d._dTask.isAlive)))


def test_the_done_query_asks_from_the_highest_id_down_and_stops_at_the_first_not_running(env, monkeypatch):
    define(*ALL, F.eFwsTmrMgr)
    m = Main()
    assert m._StartFWCs() is True and queries(m) == (False, True, False)
    # the dispatcher stops while the timer manager and the process manager run
    asked, stopped = [], [True]
    real = SD.isRunning
    assert SD._GetInstance().isRunning and PM._GetInstance().isRunning
    monkeypatch.setattr(LogRD, "isRunning", property(lambda self: asked.append("LogRD") or self.running))
    monkeypatch.setattr(SD, "isRunning", property(lambda self: not stopped and real.__get__(self)))
    assert queries(m) == (False, False, True) and asked == []
    stopped.clear()
    assert queries(m) == (False, True, False) and set(asked) == {"LogRD"}


def test_the_timer_manager_is_handed_over_once_it_runs(env, monkeypatch):
    define(F.eSvcMain, F.eFwsTmrMgr)
    m = Main()
    assert m._StartFWCs() is True and OPS[-2:] == [("start", "Tmr"), ("timer", "Tmr")]
    define(F.eSvcMain, F.eFwsTmrMgr)
    reset()
    monkeypatch.setattr(Tmr, "runs", False)
    m2 = Main()
    assert m2._StartFWCs() is False and ("timer", "Tmr") not in OPS and env == ["VFE_00076"]


def test_a_start_exception_other_than_an_error_reaches_the_caller(env, monkeypatch):
    define(F.eSvcMain, F.eSvcDisp)
    m = Main()
    monkeypatch.setattr(SD, "Start", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        m._StartFWCs()


def test_the_dispatcher_is_imported_at_load_and_does_not_import_the_main_service_base():
    r = run_py(textwrap.dedent("""
        import sys
        import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcdisp
        alone = [n for n in ("svcmainbase", "svcmain", "coremain") if any(k.endswith("." + n) for k in sys.modules)]
        from _rfw.fwssys.fwcore.ipc.fws import svcmainbase, svcdisp
        print(alone, svcmainbase._SvcDispatcher is svcdisp._SvcDispatcher, sys._is_gil_enabled())
    """), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[] True False"


# ------------------------------------------------------ the courier hand-over

COURIER = textwrap.dedent("""
    import sys
    sys.path.insert(0, {tests!r})
    from fwservices_support import *
    from fwservices_support import LogRD, Main, define, OPS
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from _rfw.fwssys.fwcore.logrd.logrdcourier import _LogRDCourier
    from _rfw.fwssys.fwcore.ipc.fws import svcmainbase
    import _rfw.fwssys.fwcore.logging.vlogport as vp
    svcmainbase._SvcLogRD = LogRD  # a double whose start and state the test controls
    vp._LogOEC = lambda bFatal_, errCode_: print("code", int(errCode_), flush=True)
    _TaskXSheet._DepInjection(_EDepInjCmd.eInject, 20)
    F = _EFwsID
    courier = _LogRDCourier._GetInstance()
    put = courier._PutLR
    def out(*a):
        print(*a, flush=True)
""")


def courier_run(code):
    r = run_py(COURIER.format(tests=TESTS) + textwrap.dedent(code), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    return [ln for ln in r.stdout.splitlines() if not ln.startswith("code ")]


def test_lines_held_from_creation_to_start_reach_the_service_in_order():
    lines = courier_run("""
        define(F.eSvcMain, F.eSvcLogRD)
        m = Main()
        for i in range(5):
            put(f"held {i}")
        out("created")
        assert m._StartFWCs() is True
        put("after")
        out(LogRD.flushed, LogRD.added)
    """)
    assert lines == ["created", "[['held 0', 'held 1', 'held 2', 'held 3', 'held 4']] ['after']"]


@pytest.mark.parametrize("path, code", [
    ("creation fails", """
        LogRD.register = False
        define(F.eSvcMain, F.eSvcLogRD)
        m = Main()
    """),
    ("a later creation fails", """
        SD._GetInstance = staticmethod(lambda bCreate_=False: None)
        define(F.eSvcMain, F.eSvcLogRD, F.eSvcDisp)
        m = Main()
    """),
    ("its start fails", """
        LogRD.start = False
        define(F.eSvcMain, F.eSvcLogRD)
        m = Main()
        put("held")
        m._StartFWCs()
    """),
    ("stopped before it was attached", """
        LogRD.runs = False
        define(F.eSvcMain, F.eSvcLogRD, F.eSvcDisp)
        m = Main()
        put("held")
        m._StartFWCs()
    """),
    ("cleaned up while held", """
        define(F.eSvcMain, F.eSvcLogRD)
        m = Main()
        put("held")
        m.CleanUp()
    """),
])
def test_every_path_without_the_service_ends_the_backlog_on_the_console(path, code):
    lines = courier_run(code + """
        out("end", courier._LogRDCourier__isA)
        put("printed at once")
        out("done", LogRD.flushed)
    """)
    held = ["held"] if "held" in code else []
    assert lines == held + ["end False", "printed at once", "done []"], path
