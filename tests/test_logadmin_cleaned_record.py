"""The log manager's requests that meet a cleaned-up state record (the
framework's shut-down cleans it up while other threads still log): every line
the record no longer prints goes to the direct path instead of being lost, at
each place of the pipeline that prints. The clean-up comes before the request
or, through a task record the test plants, in its middle."""
import gc
import weakref

import pytest

from logadmin_support import (ProxyInfo, TaskError, TaskInfo, end_log_managers, in_thread, levels, lm,  # noqa: F401
                              printed, reports)

from _rfw.fwssys.fwcore.logging.logconsts import (_EErrorImpact as EI, _ELogLevel as LL,
                                                   _ELogPortOperationOption as OPT, _ELogType as LT)
from _rfw.fwssys.fwcore.logging.logline import _LogLine
from _rfw.fwssys.fwerrh.coreerrhrp import _DieException
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC


class CleaningError(TaskError):
    """A task error whose current entry, once armed, is read only after
    another thread has cleaned the record up."""

    def __init__(self, d):
        super().__init__()
        self.d, self.armed = d, False

    @property
    def _currentErrorEntry(self):
        if self.armed:
            self.armed = False
            in_thread(self.d.CleanUp)
        return self.__dict__["cur"]

    @_currentErrorEntry.setter
    def _currentErrorEntry(self, v):
        self.__dict__["cur"] = v


class CeasingTask(TaskInfo):
    """A task record in cease mode whose mode is read only after another
    thread has cleaned the record up."""

    def __init__(self, d, impact=None):
        super().__init__(cease=True)
        self.d, self.impact = d, impact

    @property
    def isInLcCeaseMode(self):
        if self.impact is not None:
            # the request's entry (the last one kept) has an impact already
            self.d._LogAdminData__al[-1]._SetErrorImpact(self.impact, None)
        in_thread(self.d.CleanUp)
        return True

    @isInLcCeaseMode.setter
    def isInLcCeaseMode(self, v):
        pass


# (case, the request's log type, message, whether the line is red; None: a
# line dropped as invalid, which nothing prints)
CASES = [
    ("warning", LT.WNG, "a warning", False),
    ("print_exception_only", LT.FTL, "boom", True),
    ("compact", LT.WNG, "compact line", False),
    ("compact_invalid", LT.WNG, "invalid compact line", None),
    ("current_fatal_new_error", LT.ERR, "after a fatal", True),
    ("current_fatal_new_fatal", LT.FTL, "a second fatal", True),
    ("current_user_new_user", LT.ERR, "a second error", True),
    ("local_in_cease_mode", LT.ERR, "ceasing", True),
    ("local_in_cease_mode_fatal_with_impact", LT.FTL, "ceasing, not the failure", True),
    ("pending_then_subsequent_fatal", LT.FTL, "after the subsequent", True),
    ("pending_then_subsequent_error", LT.ERR, "an error after the subsequent", True),
]


@pytest.mark.parametrize("case,lt,msg,red", CASES, ids=[c[0] for c in CASES])
def test_a_line_the_cleaned_up_record_does_not_print_goes_to_the_direct_path(lm, reports, capsys, monkeypatch,
                                                                                 case, lt, msg, red):
    levels(LL.eTrace)
    kw = {}
    if case in ("warning", "print_exception_only", "compact", "compact_invalid"):
        if case.startswith("compact"):
            monkeypatch.setattr(_LogLine, "_IsCompactOutputFormatEnabled", staticmethod(lambda: True))
        if case == "compact_invalid":
            monkeypatch.setattr(_LogLine, "isValid", property(lambda self: False))
        if case == "print_exception_only":
            kw = {"logportOpOption_": OPT.ePrintXcpOnly}
            msg = ValueError(msg)
        lm.d.CleanUp()
    elif case.startswith("local_in_cease_mode"):
        lm.px.tasks[None] = CeasingTask(lm.d, EI.eNIByExistingFatalError if case.endswith("impact") else None)
    elif case.startswith("pending"):
        # the task's error is pending and a subsequent exception was raised
        # meanwhile: its next request is only printed
        lm.d.SetPendingTaskID(7001)
        lm.m._AddLog(LT.FTL, msg_="subsequent", errCode_=-4444)
        assert lm.d.subSeqXcp is not None
        printed(capsys)
        # the request's proxy information is let go only after another
        # thread has cleaned the record up
        let_go = ProxyInfo.CleanUp
        monkeypatch.setattr(ProxyInfo, "CleanUp", lambda pi: (in_thread(lm.d.CleanUp), let_go(pi)))
    else:
        te = CleaningError(lm.d)
        lm.px.tasks[None] = TaskInfo(error=te)
        first_fatal = case.startswith("current_fatal")
        lm.m._AddLog(LT.FTL if first_fatal else LT.ERR, msg_="current", errCode_=-4444)
        assert te.notified and te.notified[-1].isFatalError is first_fatal
        printed(capsys)
        te.armed = True
    assert lm.m._AddLog(lt, msg_=msg, errCode_=-4444, **kw) is None
    assert not lm.d.isValid
    lines = printed(capsys)
    assert [red_ for line, red_ in lines if str(msg) in line] == ([] if red is None else [red]), lines


class NotifiedWhileCleaned(TaskError):
    """A task error whose notification finds the record cleaned up by
    another thread: the report processor goes on with the entry it got."""

    def __init__(self, d):
        super().__init__()
        self.d = d

    def _OnErrorNotification(self, errLog_):
        in_thread(self.d.CleanUp)
        return super()._OnErrorNotification(errLog_)


@pytest.mark.parametrize("lt", [LT.ERR, LT.FTL], ids=["error", "fatal"])
def test_an_error_handed_over_as_the_record_is_cleaned_up(lm, capsys, lt):
    # The error reaches the report processor; another thread cleans the
    # record up while the task is notified. The line is printed all the
    # same, a fatal one's result and entry stay whole for the caller, and
    # once the caller lets go of them nothing of the entry stays alive.
    te = NotifiedWhileCleaned(lm.d)
    lm.px.tasks[None] = TaskInfo(error=te)
    r = lm.m._AddLog(lt, msg_="handed over in the clean-up", errCode_=EC.VFE_00315)
    assert not lm.d.isValid
    [entry] = te.notified
    assert entry.shortMessage == "handed over in the clean-up"
    if lt == LT.FTL:
        assert isinstance(r, _DieException)
    lines = [line for line, _ in printed(capsys) if "] handed over in the clean-up" in line]
    assert len(lines) == 1, lines
    ref = weakref.ref(entry) if type(entry).__weakrefoffset__ else None
    ident = id(entry)
    assert [o for o in gc.get_objects() if id(o) == ident] == [entry]  # the collector tracks entries
    del entry, r
    te.notified.clear()
    te._currentErrorEntry = None
    gc.collect()
    alive = [o for o in gc.get_objects() if id(o) == ident and type(o).__name__.endswith("Log")]
    assert (ref is None or ref() is None) and alive == []
