"""The logging interface in front of the real log manager: a line that the
manager's level filter would drop is decided before the manager is called,
by the rule of the logging configuration word; the outcome is the
manager's own for every log type, pair of levels and state of the
VSystemExit switch. A subclass of the log manager, a replaced _AddLog or a
double in the slot still receives every call."""
import itertools

import pytest

from logadmin_support import (TaskInfo, end_log_managers, levels, lm, printed, reports, state,  # noqa: F401
                              task_exception)

import _rfw.fwssys.fwcore.logging.logport as logport
import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL, _ELogType as LT, _LogUtil
from _rfw.fwssys.fwerrh.coreerrhrp import _DieException
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC

LEVELS = list(LL)


def test_word_rule_agrees_with_the_managers_level_filter(end_log_managers):
    """For every log type and every pair of levels, the configuration word's
    rule (the one the interface applies) and the manager's level choice with
    GetEnabledLogTypeGroup agree."""
    for fw, user in itertools.product(LEVELS, LEVELS):
        levels(fw, user)
        for lt in LT:
            manager = _LogUtil.GetEnabledLogTypeGroup(lt, user if lt.isFwApiLogType else fw) is not None
            assert vlogport._VLoggingImpl._IsLogLevelEnabled(lt) is manager, (lt, fw, user)


# The logging functions that hand a request to the log manager, with their
# log type and arguments.
OPS = [
    ("_LogFree", LT.FREE, ("m",)), ("_XLogTrace", LT.XTRC, ("m",)), ("_XLogDebug", LT.XDBG, ("m",)),
    ("_LogInfo", LT.INF, ("m",)), ("_XLogInfo", LT.XINF, ("m",)), ("_LogWarning", LT.WNG, ("m",)),
    ("_XLogWarning", LT.XWNG, ("m",)), ("_LogErrorEC", LT.ERR, (-4444, "m")),
    ("_XLogErrorEC", LT.XERR, (EC.UE_00188, "m")), ("_LogNotSupportedEC", LT.ERR_NSY, (-4444, "m")),
    ("_XLogNotSupportedEC", LT.XERR_NSY, (EC.UE_00188, "m")), ("_LogFatalEC", LT.FTL, (-4444, "m")),
    ("_XLogFatalEC", LT.XFTL, (EC.UE_00188, "m")), ("_LogBadUseEC", LT.FTL_BU, (-4444, "m")),
    ("_LogImplErrorEC", LT.FTL_IE, (-4444, "m")), ("_LogNotImplementedEC", LT.FTL_NIY, (-4444, "m")),
    ("_LogSysErrorEC", LT.FTL_SOE, (-4444, "m")),
]


@pytest.mark.parametrize("name,lt,args", OPS, ids=[o[0] for o in OPS])
def test_filtered_exactly_when_the_manager_filters(lm, reports, capsys, task_exception, name, lt, args):
    fn = getattr(logport, name)
    for fw, user, vse in itertools.product(LEVELS, LEVELS, (False, True)):
        levels(fw, user)
        lm.d._ClearLogHistory()
        lm.px.made.clear()
        lm.px.tasks[None] = TaskInfo()
        vlogport._SetVSystemExitStatus(vse)
        printed(capsys)
        try:
            fn(*args)
        except (_DieException, task_exception):
            pass
        filtered = _LogUtil.GetEnabledLogTypeGroup(lt, user if lt.isFwApiLogType else fw) is None
        counts = state(lm.d).counts
        case = (name, fw, user, vse)
        if filtered:
            assert counts == {} and lm.px.made == [] and printed(capsys) == [], case
        else:
            group = _LogUtil.GetLogTypeGroup(lt).name
            assert counts == {group: 1} and len(lm.px.made) == 1, (case, counts)
        assert vlogport._IsVSystemExitEnabled() is False, case  # switched off whenever it was on
        assert not state(lm.d).locked and reports == [], case


def _spy_calls(monkeypatch, lm, how):
    calls = []
    if how == "subclass":
        class Sub(_LogAdmin):
            def _AddLog(self, logType_, **kw):
                calls.append(logType_)
                return _LogAdmin._AddLog(self, logType_, **kw)
        lm.m._LogAdmin__DoCleanUp(True)
        sub = Sub(lm.px, lm.cfg)
        assert _AbsLogAdmin._sgltn is sub
        calls.clear()  # its creation line
    elif how == "patched":
        built = _LogAdmin._AddLog

        def patched(self, logType_, **kw):
            calls.append(logType_)
            return built(self, logType_, **kw)
        monkeypatch.setattr(_LogAdmin, "_AddLog", patched)
    else:
        class Double(_AbsLogAdmin):
            def _AddLog(self, logType_, **kw):
                calls.append(logType_)
        monkeypatch.setattr(_AbsLogAdmin, "_sgltn", Double())
    return calls


@pytest.mark.parametrize("how", ["subclass", "patched", "double"])
def test_other_managers_receive_every_call(lm, monkeypatch, how):
    logport._LogInfo("first the real one decides")  # filtered by the real manager's rule
    calls = _spy_calls(monkeypatch, lm, how)
    logport._LogInfo("filtered by level")
    logport._XLogDebug("filtered by level")
    logport._XLogInfo("passes")
    assert calls == [LT.INF, LT.XDBG, LT.XINF]
    if how == "patched":
        monkeypatch.undo()
        logport._LogInfo("the real one again")
        assert calls == [LT.INF, LT.XDBG, LT.XINF]
