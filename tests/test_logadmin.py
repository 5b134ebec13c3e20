"""The log manager _LogAdmin in the test's process: the request pipeline and
its check stage (every step and exit, through _AddLog and through the
logging interface), the current-task-error operations, the summary, its
life (creation, refusals, clean-up chain) and the mends of the log API lock,
the pending checks, the post-processing and the measurement. The calling
task is a record the test plants in a proxy stand-in; the report processor
is the real one. Scenarios that need a start-up KPI book (process-wide once
made) run in a fresh interpreter."""
import threading
import time

import pytest

from conftest import run_scenario
from logadmin_support import (COUNTED, LIMIT, Proxy, ProxyInfo, Task, TaskError, TaskInfo, WAIT,  # noqa: F401
                              end_log_managers, in_thread, levels, lm, printed, reports, state, startup_config,
                              configure_logging)

import _rfw.fwssys.fwcore.logging.logport as logport
import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _AutoEnclosedThreadsBag
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.logging import logadmin
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.logging.logadmindata import _LogAdminData
from _rfw.fwssys.fwcore.logging.logconsts import (_EErrorImpact as EI, _ELogLevel as LL,
                                                   _ELogPortOperationOption as OPT, _ELogType as LT, _LogConfig)
from _rfw.fwssys.fwcore.logging.logline import _LogLine
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwerrh.coreerrhrp import _DieException
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog, _FaultLog
from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqBaseException
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID as TID

HERE = __import__("os").path.dirname(__file__)


def text(tid, *args):
    return _CoreTDbEngine.GetText(tid).format(*args)


def task(lm):
    """The record the proxy stand-in gives every thread."""
    return lm.px.tasks[None]


def clean(lm):
    """Whether the request left the record clean: lock free, no pending task,
    no subsequent exception, every proxy information cleaned up once."""
    s = state(lm.d)
    return not s.locked and s.pending is None and s.subSeq is None and all(p.cleaned == 1 for p in lm.px.made)


# ------------------------------------------------------------ module surface

def test_module_surface_and_no_gil():
    import sys
    import zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmin as full
    assert full is logadmin and sys._is_gil_enabled() is False
    assert [c for c in vars(logadmin).values() if isinstance(c, type) and c.__module__ == logadmin.__name__] == [
        _LogAdmin]
    assert _LogAdmin.__bases__ == (logadmin._CoreErrhRP, _AbsLogAdmin) and _LogAdmin.__slots__ == ("__d",)
    own = [k for k in vars(_LogAdmin) if not k.startswith("__") and k not in ("_LogAdmin__capi", "_LogAdmin__d")]
    assert own == ["_AddLog", "_GetCurrentXTaskError", "_GetCurrentXTaskErrorEntry", "_ClearCurrentXTaskError",
                   "isValid", "_isReleaseModeEnabled", "_PrintSummary", "_GetInstance", "_ClsDepInjection",
                   "_ToString", "_CleanUp", "_ClearLogHistory", "_LogAdmin__logLevel", "_LogAdmin__userLogLevel",
                   "_LogAdmin__DoCleanUp"]
    # the object base answers these, not the empty ones of the slot class
    for name in ("CleanUp", "ToString", "_DepInjection"):
        assert getattr(_LogAdmin, name) is not getattr(_AbsLogAdmin, name, None)
    with pytest.raises(TypeError):
        _LogAdmin._AddLog(object(), LT.INF)


# ------------------------------------------------------------ pipeline, early exits

def test_no_state_no_effect(lm, reports, capsys):
    lm.m._LogAdmin__DoCleanUp(bSkipVLogCleanup_=True)
    assert _AbsLogAdmin._sgltn is None and not lm.m.isValid
    vlogport._SetVSystemExitStatus(True)
    assert lm.m._AddLog(LT.ERR, msg_="gone", errCode_=-4444) is None
    assert lm.m._AddLog(3) is None  # not even validated
    assert vlogport._IsVSystemExitEnabled() is True and reports == [] and printed(capsys) == []


@pytest.mark.parametrize("gone", ["manager", "record"])
def test_a_fatal_request_to_a_cleaned_up_manager_is_printed_directly(lm, reports, capsys, gone):
    # A fatal request that reaches the manager once its clean-up has taken
    # the state away (all of it, or its record only: the clean-up is under
    # way) is not dropped: the direct path prints it forced.
    if gone == "manager":
        lm.m._LogAdmin__DoCleanUp(bSkipVLogCleanup_=True)
    else:
        lm.d.CleanUp()
    vlogport._SetVSystemExitStatus(False)
    assert lm.m._AddLog(LT.FTL, msg_="fatal after the clean-up") is None
    assert lm.m._AddLog(LT.ERR, msg_="error after the clean-up") is None
    lines = [t for t, _ in printed(capsys)]
    assert len(lines) == 1 and "fatal after the clean-up" in lines[0] and "FTL" in lines[0], lines
    assert reports == []


def test_vsystemexit_switched_off_by_a_filtered_request(lm, capsys):
    vlogport._SetVSystemExitStatus(True)
    assert lm.m._AddLog(LT.DBG, msg_="filtered") is None
    assert vlogport._IsVSystemExitEnabled() is False and state(lm.d).counts == {}
    assert printed(capsys) == []


@pytest.mark.parametrize("kw,code", [
    (dict(logType_=LT.ERR, unhZeqBaseXcp_=ValueError("plain")), "VFE_00442"),
    (dict(logType_=60), "VFE_00443"),
    (dict(logType_="ERR"), "VFE_00443"),
])
def test_validation(lm, reports, capsys, kw, code):
    vlogport._SetVSystemExitStatus(True)
    assert lm.m._AddLog(**kw) is None
    assert reports == [code] and state(lm.d).counts == {} and lm.px.made == []
    assert vlogport._IsVSystemExitEnabled() is False  # step 3 ran before the validation


@pytest.mark.parametrize("lt,fw,user,passes", [
    (LT.INF, LL.eError, LL.eTrace, False),   # framework types against the framework level
    (LT.INF, LL.eInfo, LL.eFatal, True),
    (LT.XINF, LL.eTrace, LL.eWarning, False),  # task-level types against the user level
    (LT.XINF, LL.eFatal, LL.eInfo, True),
    (LT.WNG_URGENT, LL.eFatal, LL.eFatal, True),  # urgent warnings and free lines pass every level
    (LT.FREE, LL.eFatal, LL.eFatal, True),
    (LT.FTL, LL.eFatal, LL.eFatal, True),
])
def test_level_filter(lm, lt, fw, user, passes):
    levels(fw, user)
    lm.m._AddLog(lt, msg_="level")
    assert bool(state(lm.d).counts) is passes
    assert bool(lm.px.made) is passes


def test_print_exception_only(lm, capsys):
    assert lm.m._AddLog(LT.FTL, msg_=ValueError("boom"), logportOpOption_=OPT.ePrintXcpOnly) is None
    assert logport._PrintException(KeyError("k")) is None
    lines = printed(capsys)
    name = threading.current_thread().name
    assert [red for _, red in lines] == [True, True]
    assert [ln.split("] ", 1)[1] for ln, _ in lines] == ["boom", "'k'"]
    assert all(ln.startswith("[") and f"][{name}] " in ln for ln, _ in lines)
    assert state(lm.d).counts == {} and lm.px.made == []
    # a type the level filters out prints nothing
    assert lm.m._AddLog(LT.DBG, msg_="quiet", logportOpOption_=OPT.ePrintXcpOnly) is None
    assert printed(capsys) == []


def test_compact_output(lm, monkeypatch, capsys):
    monkeypatch.setattr(_LogLine, "_IsCompactOutputFormatEnabled", staticmethod(lambda: True))
    levels(LL.eTrace)
    assert lm.m._AddLog(LT.WNG, msg_="compact") is None
    s = state(lm.d)
    assert s.counts == {"WNG": 1} and s.history == [] and lm.px.made == [] and clean(lm)
    [(line, red)] = printed(capsys)
    assert line.endswith("compact") and not red

    class Table:
        def _GetProxyInfoReplacementData(self):
            return "FromTable", True
    lm.px.ttadmin = Table()
    lm.m._AddLog(LT.XINF, msg_="compact task line")
    [(line, _)] = printed(capsys)
    assert "FromTable" in line and state(lm.d).counts == {"WNG": 1, "INF": 1}
    # an error request is not compact: it goes through the check stage
    lm.m._AddLog(LT.ERR, msg_="not compact", errCode_=-4444)
    assert len(lm.px.made) == 1 and state(lm.d).counts["ERR"] == 1


def test_auto_enclosed_thread_prints_directly(lm, capsys):
    levels(LL.eTrace)
    _AutoEnclosedThreadsBag._DepInjection(DI.eInject)
    try:
        _AutoEnclosedThreadsBag._AddPyThread(threading.current_thread())
        assert lm.m._AddLog(LT.XWNG, msg_="being enclosed") is None
        [(line, _)] = printed(capsys)
        assert line.endswith("being enclosed") and state(lm.d).counts == {} and lm.px.made == []
        # a create-log-only request goes on, without proxy information
        e = logport._CreateLogFatalEC(True, EC.VFE_00315, "made")
        assert isinstance(e, _FatalLog) and e.dtaskUID is None and lm.px.made == []
        assert e.dtaskName == threading.current_thread().name and state(lm.d).counts == {"FTL": 1}
    finally:
        _AutoEnclosedThreadsBag._DepInjection(DI.eDeInject)


def test_no_proxy_information_prints_directly(lm, reports, capsys):
    levels(LL.eTrace)
    del lm.px.tasks[None]
    lm.d.SetPendingTaskID(4242)
    assert logport._XLogErrorEC(EC.UE_00188, "no info") is None
    assert lm.d.pendingTaskID is None  # cleared first
    [(line, red)] = printed(capsys)
    assert line.endswith("no info") and red and state(lm.d).counts == {} and reports == []


@pytest.mark.parametrize("opt,impact", [(OPT.eCreateLogOnly, EI.eByFatalError),
                                        (OPT.eCreateLogOnlyByAbortCmd, EI.eByAbortCmd)])
def test_create_log_only_without_proxy_information(lm, capsys, opt, impact):
    del lm.px.tasks[None]
    e = lm.m._AddLog(LT.FTL, msg_="made only", errCode_=EC.VFE_00315, logportOpOption_=opt)
    assert isinstance(e, _FatalLog) and e.errorImpact is impact and e.dtaskUID is None
    assert e.dtaskName == threading.current_thread().name and e.errorCode == EC.VFE_00315.toSInt
    first = lm.d.firstFatalLog
    assert first is not None and first is not e and first.uniqueID == e.uniqueID
    s = state(lm.d)
    assert s.counts == {"FTL": 1} and s.history == [e] and not s.locked and printed(capsys) == []
    # the first fatal log stays with the next one
    lm.m._AddLog(LT.FTL, msg_="second", logportOpOption_=opt)
    assert lm.d.firstFatalLog is first


def test_create_log_only_with_a_task(lm):
    e = logport._CreateLogImplErrorEC(EC.VFE_00315, "with a task")
    assert isinstance(e, _FatalLog) and e.dtaskUID == 7001 and e.errorImpact is EI.eByFatalError
    assert e._isCleanupPermitted is False and clean(lm) and task(lm).taskError.notified == []


# ------------------------------------------------------------ error codes

@pytest.mark.parametrize("lt,code,opt,entry_code,warning", [
    (LT.ERR, EC.VFE_00315, None, EC.VFE_00315.toSInt, None),
    (LT.ERR, -1, None, -1, None),                      # anonymous: dropped without a word (the entry's "none")
    (LT.ERR, "bad", None, None, TID.eMisc_Shared_Logging_001),  # warned about; the entry drops it itself
    (LT.ERR, 5, None, 5, TID.eMisc_Shared_Logging_003),  # not a framework code
    (LT.XERR, -4444, None, -4444, None),               # API types: only under strict matching
    (LT.XERR, -4444, OPT.eStrictEcMatch, -4444, TID.eMisc_Shared_Logging_002),
    (LT.XERR, 4444, OPT.eStrictEcMatch, 4444, None),
])
def test_error_code_check(lm, capsys, lt, code, opt, entry_code, warning):
    levels(LL.eTrace)
    lm.m._AddLog(lt, msg_="coded", errCode_=code, logportOpOption_=opt)
    [e] = task(lm).taskError.notified
    assert e.errorCode == entry_code
    lines = [ln for ln, _ in printed(capsys)]
    if warning is None:
        assert "WNG" not in state(lm.d).counts
    else:
        assert state(lm.d).counts["WNG"] == 1
        assert any(ln.endswith(text(warning, code)) for ln in lines), lines


@pytest.mark.parametrize("lt,code,warning,label", [
    (LT.WNG, "bad", TID.eMisc_Shared_Logging_001, "[WNG]"),
    (LT.INF, "bad", TID.eMisc_Shared_Logging_001, "[INF]"),
    (LT.XWNG, "bad", TID.eMisc_Shared_Logging_001, "[XWNG]"),
    (LT.WNG, 5, TID.eMisc_Shared_Logging_003, "[WNG(5)]"),
    (LT.INF, 5, TID.eMisc_Shared_Logging_003, "[INF(5)]"),
])
def test_a_doubtful_code_is_warned_about_once_while_the_record_is_cleaned_up(lm, capsys, lt, code, warning, label):
    # The clean-up has taken the record away: the manager still checks the
    # code (and warns), the line goes on to the direct path, which must not
    # warn about the same code a second time. Outside release mode, where
    # the direct path's own warnings are printed.
    _LogConfig._DepInjection(DI.eInject, bRelMode_=False, eLogLevel_=LL.eTrace, eUserLogLevel_=LL.eTrace)
    lm.d.CleanUp()
    lm.m._AddLog(lt, msg_="coded", errCode_=code)
    lines = [ln for ln, _ in printed(capsys)]
    assert [ln for ln in lines if ln.endswith(text(warning, code))] != [] and len(lines) == 2, lines
    assert lines[0].endswith(text(warning, code)) and label in lines[1] and lines[1].endswith("coded"), lines


# ------------------------------------------------------------ check stage and triage

def test_warning_through_the_check_stage(lm, capsys):
    levels(LL.eTrace)
    assert logport._LogWarning("a warning") is None
    s = state(lm.d)
    assert s.counts == {"WNG": 1} and s.history == [] and clean(lm)
    [(line, _)] = printed(capsys)
    assert line.endswith("a warning") and "Task_7001" in line


def test_error_is_made_counted_kept_and_handed_over(lm, capsys):
    assert logport._LogErrorEC(EC.VFE_00315, "an error") is None
    [e] = task(lm).taskError.notified
    assert isinstance(e, _FaultLog) and e.dtaskUID == 7001 and e.xrNumber == 3 and e.errorImpact is EI.eByUserError
    assert e._taskInstance is task(lm)._taskInst
    s = state(lm.d)
    assert s.counts == {"ERR": 1} and s.history == [e] and clean(lm)
    [(line, red)] = printed(capsys)
    assert red and "an error" in line


def test_fatal_hand_over_result_returned_and_raised(lm):
    r = lm.m._AddLog(LT.FTL, msg_="fatal", errCode_=EC.VFE_00315)
    assert isinstance(r, _DieException) and clean(lm)
    assert task(lm).taskError._currentErrorEntry.isFatalError
    lm.px.tasks[None] = TaskInfo(uid=7002)
    with pytest.raises(_DieException):
        logport._LogFatalEC(EC.VFE_00315, "raised")
    assert clean(lm) and state(lm.d).counts == {"FTL": 2}


def test_hand_over_result_dropped_for_an_auto_enclosed_task(lm):
    lm.px.tasks[None] = TaskInfo(auto=True)
    assert lm.m._AddLog(LT.ERR, msg_="dropped", errCode_=-4444) is None
    assert len(task(lm).taskError.notified) == 1 and clean(lm)


def test_pending_task_error(lm, reports, capsys):
    levels(LL.eTrace)
    lm.d.SetPendingTaskID(7001)
    # the pending task's own error: printed, not handed over
    assert lm.m._AddLog(LT.ERR, msg_="own", errCode_=-4444) is None
    assert task(lm).taskError.notified == [] and [ln for ln, _ in printed(capsys)][-1].__contains__("own")
    # its own fatal error becomes the subsequent exception
    assert lm.m._AddLog(LT.FTL, msg_="own fatal", errCode_=-4444) is None
    lx = lm.d.subSeqXcp
    assert lx is not None and lx._enclosedFatalEntry.shortMessage == "own fatal" and printed(capsys) == []
    # now the task's own requests are only printed
    lm.m._AddLog(LT.ERR, msg_="printed only", errCode_=-4444)
    assert printed(capsys)[-1][0].__contains__("printed only") and lm.d.subSeqXcp is lx
    # another task's error is refused
    lm.px.tasks[None] = TaskInfo(uid=7002)
    assert lm.m._AddLog(LT.ERR, msg_="other", errCode_=-4444) is None
    assert reports == ["VFE_00450"] and task(lm).taskError.notified == []
    assert not state(lm.d).locked and all(p.cleaned == 1 for p in lm.px.made)
    # set-error-only while pending
    logport._SetXErrorEC(EC.UE_00188, "set only")
    assert reports == ["VFE_00450", "VFE_00449"]


def test_subsequent_exception_without_pending_task(lm, reports):
    class Left:
        def CleanUp(self):
            pass
    lm.d.subSeqXcp = Left()
    assert lm.m._AddLog(LT.ERR, msg_="refused", errCode_=-4444) is None
    assert reports == ["VFE_00451"] and not state(lm.d).locked and task(lm).taskError.notified == []


def test_set_error_only_with_a_non_error_entry(lm, reports):
    levels(LL.eTrace)
    assert lm.m._AddLog(LT.WNG, msg_="w", logportOpOption_=OPT.eSetErrorOnly) is None
    assert reports == ["VFE_00452"] and clean(lm)


def _with_current(lm, fatal):
    """The task's current error, made by a first request."""
    lm.m._AddLog(LT.FTL if fatal else LT.ERR, msg_="current", errCode_=-4444)
    cur = task(lm).taskError._currentErrorEntry
    assert cur is not None and cur.isFatalError is fatal
    return cur


@pytest.mark.parametrize("cur_fatal,new_fatal,auto,outcome", [
    (True, True, False, "ignored"),
    (True, False, False, "printed"),
    (False, True, False, "handed over"),
    (False, False, True, "handed over"),
    (False, False, False, "ignored"),
])
def test_against_the_current_error(lm, capsys, cur_fatal, new_fatal, auto, outcome):
    lm.px.tasks[None] = TaskInfo(auto=auto)
    cur = _with_current(lm, cur_fatal)
    te = task(lm).taskError
    printed(capsys)
    r = lm.m._AddLog(LT.FTL if new_fatal else LT.ERR, msg_="new one", errCode_=-4444)
    lines = printed(capsys)
    assert clean(lm)
    if outcome == "handed over":
        assert te.notified[-1] is not cur and te.notified[-1].shortMessage == "new one"
        if new_fatal:
            assert cur.errorImpact is EI.eNIByLogTypePrecedence
        else:
            assert te.cleared == 1 and r is None
        return
    assert te.notified == [cur]
    [(line, red)] = lines
    assert red
    if outcome == "printed":
        assert line.__contains__("new one")
        return
    [new] = [e for e in state(lm.d).history if e is not cur]
    kind = text(TID.eMisc_Fatal) if cur_fatal else text(TID.eMisc_User)
    first = text(TID.eMisc_Fatal) if new_fatal else text(TID.eMisc_User)
    expected = (text(TID.eLogAdmin_CheckLogRequest_Msg_02, first, kind, cur.uniqueID)
                + text(TID.eLogAdmin_CheckLogRequest_Msg_03, new.uniqueID, "new one"))
    assert line == expected and new.shortMessage == expected and r is None
    assert new.errorImpact is (EI.eNIByExistingFatalError if cur_fatal else EI.eNIByExistingUserError)


def test_first_fatal_log_kept_and_replaced_when_invalid(lm):
    lm.m._AddLog(LT.FTL, msg_="first", errCode_=-4444)
    first = lm.d.firstFatalLog
    assert first.shortMessage == "first"
    lm.px.tasks[None] = TaskInfo(uid=7002)
    lm.m._AddLog(LT.FTL, msg_="second", errCode_=-4444)
    assert lm.d.firstFatalLog is first
    first._ForceCleanUp()
    lm.px.tasks[None] = TaskInfo(uid=7003)
    lm.m._AddLog(LT.FTL, msg_="third", errCode_=-4444)
    assert lm.d.firstFatalLog.shortMessage == "third"


# ------------------------------------------------------------ local handling

@pytest.mark.parametrize("case", ["auto_fatal", "comp_failed", "any_failed", "no_comp_id", "cease_user",
                                  "main_cease_fatal"])
def test_local_handling(lm, reports, capsys, case):
    levels(LL.eTrace)
    ti = TaskInfo(auto=case != "cease_user" and case != "main_cease_fatal", cease=case == "cease_user",
                  task=Task(None if case == "no_comp_id" else _ELcCompID.eXTask))
    lm.px.tasks[None] = ti
    if case == "main_cease_fatal":
        lm.px.main = TaskInfo(uid=3001, cease=True)
    lm.px.compFailure = case == "comp_failed"
    lm.px.anyFailure = case == "any_failed"
    lm.d.subSeqXcp = None
    fatal = case != "cease_user"
    r = lm.m._AddLog(LT.FTL if fatal else LT.ERR, msg_="local", errCode_=-4444)
    assert r is None and clean(lm) and ti.taskError.notified == []  # the report processor is not called
    [e] = state(lm.d).history
    if case in ("auto_fatal", "main_cease_fatal"):
        assert e.errorImpact is EI.eByFatalError
        assert lm.px.failures == [(_ELcCompID.eXTask, e, ti._taskInst)] and printed(capsys) == []
    elif case == "cease_user":
        assert lm.px.failures == [] and printed(capsys)[-1][0].__contains__("local")
    elif case == "no_comp_id":
        assert e.errorImpact is None and lm.px.failures == [] and printed(capsys) == []
        assert reports == ["VFE_00444"]
    else:
        # a failure stands already: not notified, and the entry's full line
        # is printed (forced, on the direct path) rather than lost; the task
        # ends failed as its abort ends it
        assert e.errorImpact is None and lm.px.failures == [] and reports == []
        first = str(e).splitlines()[0]
        assert "[FTL][Task_7001] local" in first and [ln for ln, _ in printed(capsys) if ln == first] == [first]
        assert ti._taskInst.states == [_TaskStatus._EState.eProcessingAborted]


@pytest.mark.parametrize("raised", [KeyboardInterrupt, RuntimeError])
def test_local_fatal_whose_failure_notification_raises_is_printed(lm, reports, capsys, monkeypatch, raised):
    """The failure notification of a task's fatal line handled locally raises: the
    line is printed all the same; an interrupt passes on once it is printed,
    any other exception is reported as one that cannot be raised."""
    levels(LL.eTrace)
    lm.px.tasks[None] = TaskInfo(auto=True, task=Task(_ELcCompID.eXTask))
    lm.d.subSeqXcp = None

    def broken(*a, **k):
        raise raised("no answer")
    monkeypatch.setattr(type(lm.px), "_PxyNotifyLcFailure", broken)
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)
    if raised is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            lm.m._AddLog(LT.FTL, msg_="local", errCode_=-4444)
    else:
        assert lm.m._AddLog(LT.FTL, msg_="local", errCode_=-4444) is None
        assert [type(u.exc_value) for u in unraisable] == [RuntimeError]
    assert [ln for ln, _ in printed(capsys) if "[FTL]" in ln and ln.endswith("] local [-4444]")], reports
    assert lm.px.failures == []


# ------------------------------------------------------------ mends

def test_mend_lock_take_bounded(lm, reports, monkeypatch, capsys):
    """A holder that never gives the log API lock back: another thread's
    error request ends after the limit with VFE_00448 and its line printed
    directly; nothing is counted."""
    monkeypatch.setattr(_LogAdminData, LIMIT, 0.3)
    levels(LL.eTrace)
    go, taken = threading.Event(), threading.Event()

    def hold():
        lm.d.LockApi()
        taken.set()
        go.wait(WAIT)
        lm.d.UnlockApi()
    t = threading.Thread(target=hold)
    t.start()
    try:
        assert taken.wait(WAIT)
        t0 = time.monotonic()
        assert lm.m._AddLog(LT.ERR, msg_="not lost", errCode_=-4444) is None  # printed in release mode too
        assert 0.25 <= time.monotonic() - t0 < WAIT
        assert reports == ["VFE_00448"] and state(lm.d).counts == {}
        assert printed(capsys)[-1][0].endswith("not lost") and all(p.cleaned == 1 for p in lm.px.made)
    finally:
        go.set()
        t.join(WAIT)
    assert not state(lm.d).locked


def test_mend_pending_checks_only_under_the_lock(lm, reports, capsys):
    """Thread A's fatal error is pending (A held inside the notification):
    a warning of thread B is printed, not refused; A's own nested request
    keeps the checks (its own task: printed)."""
    levels(LL.eTrace)
    inside, release = threading.Event(), threading.Event()
    nested = []

    class Holding(TaskError):
        def _OnErrorNotification(self, errLog_):
            nested.append(lm.m._AddLog(LT.ERR, msg_="nested of A", errCode_=-4444))
            inside.set()
            release.wait(WAIT)
            return super()._OnErrorNotification(errLog_)

    def a():
        lm.px.tasks[threading.get_ident()] = TaskInfo(uid=7001, error=Holding())
        return lm.m._AddLog(LT.FTL, msg_="fatal of A", errCode_=-4444)
    lm.px.tasks[None] = TaskInfo(uid=7002)  # thread B: the test's thread
    ta = threading.Thread(target=a)
    ta.start()
    try:
        assert inside.wait(WAIT)
        assert lm.d.pendingTaskID == 7001 and nested == [None]
        assert lm.m._AddLog(LT.WNG, msg_="warning of B") is None
        assert lm.m._AddLog(LT.XINF, msg_="info of B") is None
        lines = [ln for ln, _ in printed(capsys)]
        assert lines[-2].endswith("warning of B") and lines[-1].endswith("info of B")
        assert any(ln.__contains__("nested of A") for ln in lines) and reports == []
    finally:
        release.set()
        ta.join(WAIT)
    assert reports == [] and not state(lm.d).locked and lm.d.pendingTaskID is None


def test_mend_post_processing_exception_hands_back(lm, monkeypatch):
    """An exception in the post-processing leaves the lock free and the
    proxy information cleaned up, and passes on unchanged."""
    class Broken(Task):
        def GetLcCompID(self):
            raise RuntimeError("no id")
    lm.px.tasks[None] = TaskInfo(auto=True, task=Broken())
    with pytest.raises(RuntimeError, match="no id"):
        lm.m._AddLog(LT.FTL, msg_="boom", errCode_=-4444)
    assert clean(lm) and lm.d._LogAdminData__nl == 0
    assert in_thread(lambda: (lm.d.LockApi(), lm.d._LogAdminData__nl, lm.d.UnlockApi())[1]) == 1


def test_mend_error_without_task_record_printed_red(lm, capsys):
    lm.px.tasks[None] = None
    assert lm.m._AddLog(LT.ERR, msg_="no record", errCode_=-4444) is None
    [(line, red)] = printed(capsys)
    assert red and line.__contains__("no record") and clean(lm) and state(lm.d).counts == {"ERR": 1}


def test_mend_task_error_none_counts_as_no_current_entry(lm):
    lm.px.tasks[None] = TaskInfo(error=None)
    assert lm.m._AddLog(LT.ERR, msg_="handed over", errCode_=-4444) is None
    assert clean(lm) and len(state(lm.d).history) == 1


def test_mend_processing_time_per_request(lm):
    """Each request is measured from its own start: a long request (250 ms)
    during which a short one (50 ms) starts and ends gives the long time as
    the maximum (a measurement from the latest start of any request would
    give about 100 ms)."""
    levels(LL.eTrace)
    long_in = threading.Event()

    class Slow(ProxyInfo):
        pause = 0.0

        def CleanUp(self):
            if self.curTaskInfo.dtaskUID == 7001:
                long_in.set()
            time.sleep(self.curTaskInfo.xrNumber / 1000)
            super().CleanUp()

    orig = lm.px._PxyGetCurProxyInfo
    lm.px._PxyGetCurProxyInfo = lambda: Slow(orig().curTaskInfo)

    def run(uid, ms):
        lm.px.tasks[threading.get_ident()] = TaskInfo(uid=uid, xrn=ms)
        lm.m._AddLog(LT.WNG, msg_="timed")
    t1 = threading.Thread(target=run, args=(7001, 250))
    t1.start()
    assert long_in.wait(WAIT)
    time.sleep(0.1)
    t2 = threading.Thread(target=run, args=(7002, 50))
    t2.start()
    t1.join(WAIT), t2.join(WAIT)
    assert 250 <= lm.d.maxLogTime < 5000 and lm.d._LogAdminData__me == 0


# ------------------------------------------------------------ life of the log manager

def test_get_instance_and_a_second_construction(lm, reports):
    assert _LogAdmin._GetInstance() is lm.m and _LogAdmin._GetInstance(object(), object()) is lm.m
    other = _LogAdmin(lm.px, lm.cfg)
    assert reports == ["VFE_00437"] and not other.isValid and _AbsLogAdmin._sgltn is lm.m
    # a repeated initialisation of the installed one changes nothing
    lm.m.__init__(lm.px, lm.cfg)
    assert lm.m.isValid and lm.m._LogAdmin__d is lm.d and _AbsLogAdmin._sgltn is lm.m
    # cleaning up an object that is not the installed one leaves the slot alone
    other.CleanUp()
    assert _AbsLogAdmin._sgltn is lm.m
    assert lm.m._ToString() == text(TID.eLogAdmin_ToString_01, "_LogAdmin", "Error", "Info") == lm.m.ToString()
    assert lm.m._LogAdmin__logLevel is LL.eError and lm.m._LogAdmin__userLogLevel is LL.eInfo
    assert lm.m._isReleaseModeEnabled is True and other._isReleaseModeEnabled is False and other.ToString() == ""


@pytest.mark.parametrize("case", ["not_a_proxy", "proxy_failed", "not_a_config", "config_invalid", "levels_differ"])
def test_creation_refusals(end_log_managers, reports, case):
    px, cfg = Proxy(), startup_config()
    configure_logging(cfg)
    if case == "not_a_proxy":
        px = object()
    if case == "proxy_failed":
        px.anyFailure = True
    if case == "not_a_config":
        cfg = object()
    if case == "config_invalid":
        cfg = startup_config(valid=False)
    if case == "levels_differ":
        levels(LL.eTrace)
    assert _LogAdmin._GetInstance(px, cfg) is None and _AbsLogAdmin._sgltn is None
    assert reports == ["VFE_00462" if case == "levels_differ" else "VFE_00438"]
    m = _LogAdmin(px, cfg)
    assert not m.isValid and m._PcGetLifeProxy() is None and m.ToString() == ""


@pytest.mark.parametrize("exc", [RuntimeError("creation line"), vlogport._VSystemExit(1, "exit")])
def test_creation_line_raising(end_log_managers, reports, exc):
    class Raising(_LogAdmin):
        def _AddLog(self, *args, **kw):
            raise exc
    px, cfg = Proxy(), startup_config()
    configure_logging(cfg)
    vlogport._LogErrorEC(-4444, "direct history")
    m = Raising(px, cfg)
    assert reports == ["VFE_00440"] and not m.isValid and _AbsLogAdmin._sgltn is None
    assert m._PcGetLifeProxy() is None
    assert vlogport._VLoggingImpl._GetInstance()._VLoggingImpl__n >= 1  # the direct history is not cleared


@pytest.mark.parametrize("cmd", [DI.eDontCare, DI.eDeInject, DI.eInject])
def test_dep_injection_ends_the_installed_manager(lm, cmd, capsys):
    vlogport._LogErrorEC(-4444, "direct history")
    printed(capsys)
    _LogAdmin._DepInjection(cmd)
    assert _AbsLogAdmin._sgltn is None and not lm.m.isValid and lm.m._PcGetLifeProxy() is None
    assert not lm.d.isValid and lm.m._GetCurrentXTaskErrorEntry(1) is None
    assert vlogport._VLoggingImpl._GetInstance()._VLoggingImpl__n == 0  # the direct history is cleared
    assert printed(capsys) == []  # without a start-up KPI book: no KPI line, no summary
    _LogAdmin._ClsDepInjection(cmd)  # nothing installed: nothing happens
    lm.m.CleanUp()
    lm.m._LogAdmin__DoCleanUp()
    assert lm.m.ToString() == "" and lm.m._isReleaseModeEnabled is False
    # the logging interface prints directly again
    logport._XLogErrorEC(EC.UE_00188, "direct again")
    assert printed(capsys)[-1][0].endswith("direct again")


def test_clear_log_history(lm):
    lm.m._AddLog(LT.FTL, msg_="fatal", errCode_=-4444)
    assert lm.d.firstFatalLog is not None and state(lm.d).counts == {"FTL": 1}
    lm.m._ClearLogHistory()
    s = state(lm.d)
    assert s.counts == {} and s.history == [] and lm.d.firstFatalLog is None and lm.m.isValid
    assert _AbsLogAdmin._sgltn is lm.m


# ------------------------------------------------------------ current task error

class Conn:
    """A user task's connection: its current error and its clear."""

    def __init__(self, current="the error", clear="cleared"):
        self._currentError, self.answer, self.calls = current, clear, 0

    def _ClearCurrentError(self):
        self.calls += 1
        return self.answer


@pytest.mark.parametrize("case,error,clear", [
    ("no_info", None, False),
    ("no_record", None, False),
    ("cease", None, False),
    ("framework_task", None, False),
    ("no_conn", None, False),
    ("user_task", "the error", "cleared"),
])
def test_current_task_error(lm, reports, case, error, clear):
    conn = None if case == "no_conn" else Conn()
    ti = TaskInfo(xtask=case != "framework_task", cease=case == "cease", conn=conn)
    lm.px.tasks[None] = {"no_info": None, "no_record": None}.get(case, ti) if case != "no_info" else None
    if case == "no_info":
        del lm.px.tasks[None]
    assert lm.m._GetCurrentXTaskError() == error and logport._GetCurrentXTaskError() == error
    assert lm.m._ClearCurrentXTaskError() == clear
    assert all(p.cleaned == 1 for p in lm.px.made) and reports == []
    if case == "user_task":
        assert conn.calls == 1


def test_current_task_error_entry(lm, reports):
    # no current error
    assert lm.m._GetCurrentXTaskErrorEntry(5) is None and reports == ["VFE_00445"]
    lm.m._AddLog(LT.ERR, msg_="current", errCode_=-4444)
    cur = task(lm).taskError._currentErrorEntry
    assert lm.m._GetCurrentXTaskErrorEntry(cur.uniqueID) is cur
    assert logport._GetCurrentXTaskErrorEntry(cur.uniqueID) is cur
    assert lm.m._GetCurrentXTaskErrorEntry(cur.uniqueID + 1) is None and reports[-1] == "VFE_00446"
    n = len(reports)
    assert lm.m._GetCurrentXTaskErrorEntry(str(cur.uniqueID)) is None and len(reports) == n  # not an integer
    assert lm.m._GetCurrentXTaskErrorEntry(True) is None and reports[-1] == "VFE_00446"  # compared as 1
    # a framework task is served; a task in cease mode and no task record are not
    lm.px.tasks[None].isDrivingXTask = False
    assert lm.m._GetCurrentXTaskErrorEntry(cur.uniqueID) is cur
    lm.px.tasks[None].isInLcCeaseMode = True
    n = len(reports)
    assert lm.m._GetCurrentXTaskErrorEntry(cur.uniqueID) is None and len(reports) == n
    lm.px.tasks[None] = TaskInfo(error=None)
    assert lm.m._GetCurrentXTaskErrorEntry(cur.uniqueID) is None and reports[-1] == "VFE_00445"
    assert all(p.cleaned == 1 for p in lm.px.made)
    with pytest.raises(TypeError):
        lm.m._GetCurrentXTaskErrorEntry()


# ------------------------------------------------------------ summary

def stats(f=0, e=0, w=0, i=0):
    return (text(TID.eLogAdmin_PrintSummary_FmtStr_01) + str(f) + text(TID.eLogAdmin_PrintSummary_FmtStr_02) + str(e)
            + text(TID.eLogAdmin_PrintSummary_FmtStr_03) + str(w) + text(TID.eLogAdmin_PrintSummary_FmtStr_04)
            + str(i) + ")")


@pytest.fixture(autouse=True)
def nothing_dropped(monkeypatch):
    """The counts of dropped messages and log lines are process-wide: the
    summaries here see none unless a test sets them."""
    import _rfw.fwssys.fwcore.ipc.fws.svcdisp as svcdisp
    import _rfw.fwssys.fwcore.logrd.rdoutlets as rdoutlets
    monkeypatch.setattr(svcdisp, "_DroppedMessageCount", lambda: 0)
    monkeypatch.setattr(rdoutlets, "_DroppedLineCount", lambda: 0)
    return svcdisp, rdoutlets


def test_summary_tells_what_was_dropped_on_the_way(lm, capsys, nothing_dropped, monkeypatch):
    svcdisp, rdoutlets = nothing_dropped
    monkeypatch.setattr(svcdisp, "_DroppedMessageCount", lambda: 3)
    monkeypatch.setattr(rdoutlets, "_DroppedLineCount", lambda: 5)
    levels(LL.eTrace)
    lm.m._PrintSummary()
    dropped = _CoreTDbEngine.GetText(TID.eLogAdmin_PrintSummary_FmtStr_12).format(3, 5)
    assert printed(capsys) == [(stats(), False), (dropped, False), ("", False)]


def test_summary_counts(lm, capsys):
    levels(LL.eTrace)
    lm.m._PrintSummary()
    assert printed(capsys) == [(stats(), False), ("", False)]  # one record, ending with a line feed
    logport._LogInfo("i")
    logport._LogInfo("i")
    logport._LogWarning("w")
    logport._XLogWarning("xw")
    logport._LogErrorEC(-4444, "e")
    printed(capsys)
    logport._PrintSummary()
    assert printed(capsys) == [(stats(0, 1, 2, 2), False), ("", False)]


def test_summary_with_a_first_fatal_log(lm, capsys):
    lm.m._AddLog(LT.FTL, msg_="the first fatal", errCode_=-4444)
    first = lm.d.firstFatalLog
    printed(capsys)
    # release mode: no fatal block, but red
    lm.m._PrintSummary()
    assert printed(capsys) == [(stats(1), True), ("", False)]
    # outside release mode: statistics, fatal block, statistics
    _LogConfig._DepInjection(DI.eInject, bRelMode_=False)
    lm.m._PrintSummary()
    lines = printed(capsys)
    assert lines[0][1] and lines[-1] == ("", False)  # one red record
    texts = [ln for ln, _ in lines][:-1]
    assert texts[:3] == [stats(1), "", ">>>"] and texts[-2:] == [">>>", stats(1)]
    body = texts[3:-2]
    msg = (text(TID.eLogAdmin_PrintSummary_FmtStr_06, str(first)) + text(TID.eLogAdmin_PrintSummary_FmtStr_07))
    assert body == [">>> " + ln for ln in msg.split("\n")]
    # an invalid first fatal log is dropped: no colour, also the next time
    first._ForceCleanUp()
    lm.m._PrintSummary()
    assert printed(capsys) == [(stats(1), False), ("", False)] and lm.d.firstFatalLog is None
    lm.m._PrintSummary(bLcCall_=False)
    assert printed(capsys) == [(stats(1), False), ("", False)]


def test_summary_frame_at_clean_up_in_release_mode(lm, capsys):
    from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines
    lm.m._PrintSummary(bLcCall_=True)
    out = capsys.readouterr().out
    dash = _CommonDefines._DASH_LINE_LONG
    assert out == "\n" + dash + "\n" + stats() + "\n" + dash + "\n\n"


def test_no_summary_when_silent_or_invalid(lm, capsys):
    vlogport._VLoggingImpl._DepInjection(DI.eInject, True)
    try:
        lm.m._PrintSummary()
        assert printed(capsys) == []
    finally:
        vlogport._VLoggingImpl._DepInjection(DI.eInject, False)
    lm.m._LogAdmin__DoCleanUp(True)
    lm.m._PrintSummary()
    assert printed(capsys) == []


# ------------------------------------------------------------ with a start-up KPI book (fresh interpreter)

PRELUDE = f"""
import sys, re
sys.path.insert(0, {HERE!r})
from logadmin_support import *
from _rfw.fwssys.fwcore.base.timetools import _KpiLogBook
from _rfw.fwssys.fwcore.lc.lifexstate import _ELcKpiID as K
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI, _CommonDefines as CD
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID as TID
kpis = []
vlogport._LogKPI = lambda msg_, bForce_=False: kpis.append((msg_, bForce_))
def text(tid, *a): return _CoreTDbEngine.GetText(tid).format(*a)
cfg = startup_config(); configure_logging(cfg)
"""


@pytest.mark.parametrize("textdb_point", [True, False])
def test_clean_up_with_a_kpi_book(textdb_point):
    run_scenario(PRELUDE, f"""
        book = _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
        if {textdb_point}:
            book.AddKPI(K.eTextDBFirstFetch)
        px = Proxy()
        m = _LogAdmin._GetInstance(px, cfg)
        assert m is not None and book.IsAddedKPI(K.eLogPortCreate)
        px.tasks[None] = TaskInfo()
        logport._LogErrorEC(-4444, "e")
        import io, contextlib
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            _LogAdmin._DepInjection(DI.eDeInject)
        assert book.IsAddedKPI(K.eLogPortDestroy)
        [(line, forced)] = kpis
        assert forced is True and line.startswith(text(TID.eLogAdmin_Shutdown_Finished, "")[:20])
        got = re.sub(r"\\x1b\\[[0-9;]*m", "", out.getvalue())
        lines = got.split("\\n")
        assert lines[1] == CD._DASH_LINE_LONG and lines[-3] == CD._DASH_LINE_LONG, lines
        kpi = [ln for ln in lines if ln.startswith(text(TID.eLogAdmin_PrintSummary_FmtStr_11, "")[:10])]
        assert len(kpi) == {int(textdb_point)}, lines
        assert "errors=1" in got
    """)


def test_creation_line_raising_records_no_kpi_point():
    run_scenario(PRELUDE, """
        book = _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
        class Raising(_LogAdmin):
            def _AddLog(self, *a, **k):
                raise vlogport._VSystemExit(1, "exit")
        m = Raising(Proxy(), cfg)
        assert not m.isValid and not book.IsAddedKPI(K.eLogPortCreate)
        m = _LogAdmin._GetInstance(Proxy(), cfg)
        assert m.isValid and book.IsAddedKPI(K.eLogPortCreate)
        # a book without the creation point: no KPI line, the summary all the same
        m.CleanUp()
        assert len(kpis) == 1
    """)
