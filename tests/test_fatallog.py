"""The fatal log entry _FatalLog: construction with its checks, the recorded
call stack, the system exception, clones, equality, the clean-up permission
and the two-step clean-up of a shared entry, also with several holders on
several threads."""
import threading
import traceback

import pytest

import _rfw.fwssys.fwerrh.logs.faultlog as fl
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwcore.logging.logline import _LogLine
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqBaseException
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from conftest import run_py

F = fl._FatalLog
FULL = "zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.faultlog"
NOTE = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_FaultLog_TID_006)


@pytest.fixture
def reports(monkeypatch):
    """Codes reported through the direct logging, in order."""
    seen = []
    monkeypatch.setattr(fl.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    monkeypatch.setattr(fl.vlogport, "_XLogErrorEC", lambda errCode_, msg_=None, bECSM_=False: seen.append(
        (EC(errCode_).name, msg_)))
    return seen


class SysXcp:
    """Stands for the wrapped system exception: counts clones and clean-ups."""

    def __init__(self, tag="x", log=None):
        self.tag = tag
        self.log = log if log is not None else []

    def Clone(self):
        self.log.append(("Clone", self.tag))
        return SysXcp(self.tag + "'", self.log)

    def CleanUp(self):
        self.log.append(("CleanUp", self.tag))

    def __eq__(self, other):
        return isinstance(other, SysXcp) and other.tag.rstrip("'") == self.tag.rstrip("'")


class Carrier:
    """Stands for the logged exception an entry is attached to."""

    def __init__(self, entry, nested=None):
        self._enclosedFatalEntry = entry
        self._nestedLogXcp = nested
        self.clones = []

    def Clone(self):
        c = Carrier(self._enclosedFatalEntry._Clone(True))
        self.clones.append(c)
        return c


def fatal(logType=LT.FTL, errCode=EC.FE_00101, **kw):
    kw.setdefault("taskName_", "t")
    kw.setdefault("taskID_", 3)
    kw.setdefault("shortMsg_", "fatal")
    return F(logType, errCode, **kw)


def shared(impact=EI.eByFatalError, **kw):
    e = fatal(**kw)
    m = _Mutex()
    e._SetErrorImpact(impact, m)
    return e, m


def is_released(e):
    return e.isInvalid and all(getattr(e, "_FatalLog" + s) is None for s in ("__bx", "__cs", "__lx", "__bP"))


# ------------------------------------------------------------ class shape

def test_class_shape():
    assert F.__bases__ == (fl._FaultLog,) and F.__module__ == FULL and issubclass(F, _AbsSlotsObject)
    assert tuple(F.__slots__) == ("__bx", "__cs", "__lx", "__bP")
    own = [n for n in vars(F) if not n.startswith("__") and not n.startswith("_FatalLog__")]
    assert own == ["callstack", "_nestedLogXcp", "_loggedExceptionEnclosedBy", "_causedBySystemException",
                   "_CleanUp", "_SetCleanUpPermission", "_ForceCleanUp", "_Clone", "_IsEqual",
                   "_SetLoggedException", "CleanUp"]
    # Replaced getters keep the property objects' other parts.
    for name in ("callstack", "_nestedLogXcp", "_causedBySystemException", "_loggedExceptionEnclosedBy"):
        assert isinstance(vars(F)[name], property) and vars(F)[name].fset is None, name
    e = fatal()
    assert not hasattr(e, "__dict__")
    with pytest.raises(AttributeError):
        e.other = 1


# ---------------------------------------------------------- construction

def test_new_entry(reports):
    e = fatal(longMsg_="more", xrn_=4)
    assert e.isValid and e.logType is LT.FTL and e.errorCode is EC.FE_00101 and e.dtaskName == "t"
    assert e.longMessage == "more" and e.xrNumber == 4 and e.isFatalError
    assert e._FatalLog__bP is True and e._isCleanupPermitted is True
    assert e._causedBySystemException is None and e._loggedExceptionEnclosedBy is None
    assert e._nestedLogXcp is None and e._isShared is False and e._isClone is None
    # The call stack ends with the frame that made the entry.
    assert "test_new_entry" in e.callstack and e.callstack.rstrip() == e.callstack
    assert e.callstack.splitlines()[-1].strip() == "return F(logType, errCode, **kw)"
    assert reports == []


@pytest.mark.parametrize("logType", [LT.FTL_SOX, LT.XFTL_SOX])
def test_system_exception_types(reports, logType):
    x = SysXcp()
    e = fatal(logType, zeqBaseXcp_=x)
    assert e.isValid and e._causedBySystemException is x
    bad = fatal(logType)
    assert bad.isInvalid and bad.callstack is None and bad.errorCode is None and reports == ["VFE_00432"]


@pytest.mark.parametrize("logType", [LT.FTL, LT.XFTL, LT.FTL_BU, LT.FTL_NERR, LT.FTL_SOE])
def test_system_exception_ignored_by_other_types(reports, logType):
    e = fatal(logType, zeqBaseXcp_=SysXcp())
    assert e.isValid and e._causedBySystemException is None and reports == []


@pytest.mark.parametrize("logType", ["FTL_SOX", 75, None])
def test_non_member_log_type_is_refused_by_the_error_entry(reports, logType):
    e = F(logType)
    assert e.isInvalid and e.callstack is None and reports == ["VFE_00429"]


def test_refused_clone_sources(reports):
    gone = fatal()
    gone.CleanUp()
    for src in (fl._FaultLog(LT.FTL), gone, "text"):
        e = F(LT.FTL, cloneby_=src)
        assert e.isInvalid and e.callstack is None and e.errorCode is None
    assert reports == ["VFE_00431"] * 3


def test_all_parameters_by_position_and_keyword(reports):
    x = SysXcp()
    a = F(LT.FTL_SOX, EC.FE_00102, "n", 9, "s", "l", x, None, 5)
    b = F(logType_=LT.FTL_SOX, errCode_=EC.FE_00102, taskName_="n", taskID_=9, shortMsg_="s", longMsg_="l",
          zeqBaseXcp_=x, cloneby_=None, xrn_=5)
    for e in (a, b):
        assert (e.errorCode, e.dtaskName, e.dtaskUID, e.shortMessage, e.longMessage, e.xrNumber) == (
            EC.FE_00102, "n", 9, "s", "l", 5)
        assert e._causedBySystemException is x
    assert reports == []
    with pytest.raises(TypeError):
        F()


# ------------------------------------------------------------ call stack

CUTS = [
    # (formatted stack entries, expected text without note, cut)
    (["a\n", "b\n", "c\n"], "a\nb\nc", False),
    (["a\n", "x in _LogFatalEC\n", "c\n", "d\n"], "a\nx in _LogFatalEC", True),
    (["a\n", "x _LogBadUseEC\n", "y _LogFatalEC\n", "d\n"], "a\nx _LogBadUseEC", True),
    (["_LogSysErrorEC\n", "b\n", "c\n"], "_LogSysErrorEC\nb\nc", False),
    (["a\n", "b\n", "in _LogImplErrorEC\n"], "a\nb\nin _LogImplErrorEC", False),
    (["a\n", "   \n", "", "m _LogNotImplementedEC\n", "z\n"], "a\nm _LogNotImplementedEC", True),
    (["a  \n", "\t\n", "b \t\n"], "a  \nb", False),
    ([], "", False),
]


@pytest.mark.parametrize("entries,text,cut", CUTS)
def test_call_stack_cut(monkeypatch, entries, text, cut):
    monkeypatch.setattr(traceback, "format_list", lambda frames: list(entries))
    e = fatal()
    assert e.callstack == text + (NOTE if cut else "")


def test_call_stack_cut_at_a_real_marker_frame():
    def _LogFatalEC():
        return inner()

    def inner():
        return fatal()
    report = _LogFatalEC
    cs = report().callstack
    assert cs.endswith(NOTE) and "in _LogFatalEC" in cs and "in inner" not in cs
    assert "test_call_stack_cut_at_a_real_marker_frame" in cs


def test_call_stack_whole_when_the_outermost_frame_names_a_marker():
    r = run_py(
        "import zeqkitrte\n"
        "from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog\n"
        "from _rfw.fwssys.fwcore.logging.logconsts import _ELogType\n"
        "def _LogFatalEC():\n    return inner()\n"
        "def inner():\n    return _FatalLog(_ELogType.FTL)\n"
        "cs = _LogFatalEC().callstack\n"
        "print(repr(cs.count('File')), 'inner()' in cs, 'truncated' in cs)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["3", "True", "False"]


# --------------------------------------------------------------- clones

def test_clone_of_unattached_entry(reports):
    x = SysXcp()
    task = object()
    e, m = shared(logType=LT.FTL_SOX, zeqBaseXcp_=x)
    e._SetTaskInstance(task)
    c = e.Clone()
    assert type(c) is F and c is not e and c.isValid and c.logType is LT.FTL_SOX
    assert c.callstack is e.callstack and c.errorCode is e.errorCode and c.uniqueID == e.uniqueID
    assert c._causedBySystemException is not x and c._causedBySystemException == x and x.log == [("Clone", "x")]
    assert c._loggedExceptionEnclosedBy is None and c._isShared is False and c._isClone is True
    assert c.errorImpact is EI.eByFatalError and c._taskInstance is task and c._FatalLog__bP is True
    # The clone is not shared: a clean-up releases it at once.
    c.CleanUp()
    assert is_released(c) and e.isValid and reports == []


def test_clone_of_attached_entry_goes_through_the_carrier():
    e = fatal()
    carrier = Carrier(e)
    e._SetLoggedException(carrier)
    assert e._loggedExceptionEnclosedBy is carrier
    c = e._Clone()
    assert len(carrier.clones) == 1 and c is carrier.clones[0]._enclosedFatalEntry and c is not e
    d = e._Clone(True)
    assert type(d) is F and d is not e and len(carrier.clones) == 1 and d._loggedExceptionEnclosedBy is None
    # A carrier that no longer holds an entry: copied directly.
    carrier._enclosedFatalEntry = None
    assert e._Clone()._loggedExceptionEnclosedBy is None and len(carrier.clones) == 1
    e._SetLoggedException(None)
    assert e._loggedExceptionEnclosedBy is None and e._nestedLogXcp is None


def test_clone_of_invalid_entry():
    assert F(LT.FTL_SOX)._Clone() is None
    gone = fatal()
    gone.CleanUp()
    assert gone._Clone() is None and gone._Clone(True) is None


def test_nested_exception_through_the_carrier():
    e = fatal()
    nested = object()
    e._SetLoggedException(Carrier(e, nested))
    assert e._nestedLogXcp is nested


# -------------------------------------------------------------- equality

def test_equality():
    a = fatal()
    assert a._IsEqual(a) and not a._IsEqual("a") and not a._IsEqual(fl._FaultLog(LT.FTL))
    c = a._Clone()
    assert c.uniqueID == a.uniqueID and a._IsEqual(c)
    b = fatal()  # same content, another unique id
    assert a._IsEqual(b) and b._IsEqual(a)
    other = fatal(shortMsg_="other")
    assert not a._IsEqual(other)
    # System exceptions are compared.
    s1, s2, s3 = (fatal(LT.FTL_SOX, zeqBaseXcp_=SysXcp(t)) for t in ("p", "p", "q"))
    assert s1._IsEqual(s2) and not s1._IsEqual(s3)
    # An attached entry does not look at the other's attachment; an
    # unattached one requires the other unattached too.
    b._SetLoggedException(Carrier(b))
    assert b._IsEqual(a) is True and a._IsEqual(b) is False


# ------------------------------------------------------ clean-up permission

def test_clean_up_permission():
    x = SysXcp()
    e = fatal(LT.FTL_SOX, zeqBaseXcp_=x)
    e._SetCleanUpPermission(1)
    assert e._FatalLog__bP is True
    e._SetCleanUpPermission(False)
    assert e._isCleanupPermitted is False
    for _ in range(3):
        e.CleanUp()
        assert e.isValid and e.callstack is not None
    e._SetCleanUpPermission(True)
    e.CleanUp()
    assert is_released(e) and x.log == [("CleanUp", "x")]
    e.CleanUp()
    assert x.log == [("CleanUp", "x")]


def test_adapting_the_permission_through_the_line():
    e = fatal()
    e._Adapt(bCleanupPermitted_=False)
    assert e._FatalLog__bP is False and e._isCleanupPermitted is False
    e.CleanUp()
    assert e.isValid


# ------------------------------------------------------- shared clean-up

def test_shared_entry_needs_two_clean_ups(reports):
    x = _ZeqBaseException(ValueError("v"), "tb", 3)
    e, m = shared(EI.eByUserError, logType=LT.FTL_SOX, zeqBaseXcp_=x)
    e.CleanUp()
    assert e.isValid and e.errorImpact is EI.eNIBySharedCleanup and e._isShared and x.xcpType is not None
    e.CleanUp()
    assert is_released(e) and e.errorImpact is None and not e._isShared
    assert e.callstack is None and e._causedBySystemException is None and e._loggedExceptionEnclosedBy is None
    assert e._nestedLogXcp is None and x.xcpType is None
    # The mutex belongs to its owner: free and usable.
    assert m.TakeNowait() and m.Give() and reports == []


def test_shared_entry_marked_for_shared_clean_up_goes_at_once():
    e, m = shared(EI.eNIBySharedCleanup)
    e.CleanUp()
    assert is_released(e)


def test_shared_entry_kept_by_permission_keeps_its_impact():
    e, m = shared()
    e._SetCleanUpPermission(False)
    e.CleanUp()
    assert e.isValid and e.errorImpact is EI.eByFatalError


def test_force_clean_up(reports):
    for impact in (EI.eByFatalError, EI.eNIBySharedCleanup, EI.eByUserError):
        e, m = shared(impact)
        e._SetCleanUpPermission(False)
        e._ForceCleanUp()
        assert is_released(e)
        # Free for another thread afterwards.
        got = []
        t = threading.Thread(target=lambda: got.append(m.TakeNowait()))
        t.start()
        t.join()
        assert got == [True]
    plain = fatal()
    plain._ForceCleanUp()
    assert is_released(plain)
    F(LT.FTL_SOX)._ForceCleanUp()
    assert reports == ["VFE_00432"]


def test_clean_up_of_invalid_entry_does_nothing(reports):
    e = F(LT.FTL_SOX)
    e.CleanUp()
    e.CleanUp()
    assert e.isInvalid and e._FatalLog__bP is None and reports == ["VFE_00432"]


# ------------------------------------------------------ several threads

ROUNDS = 200


def run_together(*fns):
    """Starts fns on their own threads at the same moment; joins them."""
    gate = threading.Barrier(len(fns))
    errors = []

    def run(fn):
        try:
            gate.wait()
            fn()
        except BaseException as x:  # noqa: BLE001 - reported below
            errors.append(x)
    threads = [threading.Thread(target=run, args=(fn,)) for fn in fns]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []


@pytest.mark.parametrize("impact", [EI.eByFatalError, EI.eNIBySharedCleanup])
def test_two_holders_clean_up_at_once(impact):
    """Each holder cleans up once: the entry is released exactly once, never
    left alive, and the mutex ends free."""
    for _ in range(ROUNDS):
        log = []
        e, m = shared(impact, logType=LT.FTL_SOX, zeqBaseXcp_=SysXcp("x", log))
        run_together(e.CleanUp, e.CleanUp)
        assert is_released(e), e.errorImpact
        assert log == [("CleanUp", "x")]
        assert m.TakeNowait() and m.Give()


def test_clean_up_races_forced_clean_up():
    for _ in range(ROUNDS):
        log = []
        e, m = shared(logType=LT.FTL_SOX, zeqBaseXcp_=SysXcp("x", log))
        run_together(e.CleanUp, e._ForceCleanUp)
        assert is_released(e) and log == [("CleanUp", "x")]


def test_readers_and_markers_while_holders_clean_up(monkeypatch):
    """Readers of the impact and a thread that keeps marking the entry for
    the shared clean-up run beside the two holders: one release, and the
    released entry holds no impact afterwards."""
    late = []
    monkeypatch.setattr(fl.vlogport, "_LogOEC", lambda bFatal_, errCode_: late.append(EC(errCode_).name))
    for _ in range(ROUNDS // 2):
        log = []
        e, m = shared(logType=LT.FTL_SOX, zeqBaseXcp_=SysXcp("x", log))
        seen = set()

        def read():
            for _ in range(20):
                seen.add(e.errorImpact)
                e.hasErrorImpact, e.hasNoErrorImpact, e._isPendingResolution, e.hasNoImpactByFrcLinkage

        def mark():
            for _ in range(20):
                e._UpdateErrorImpact(EI.eNIBySharedCleanup)
        run_together(e.CleanUp, e.CleanUp, read, mark)
        assert is_released(e) and log == [("CleanUp", "x")]
        assert e._FaultLog__ei is None and e.errorImpact is None
        assert seen <= {EI.eByFatalError, EI.eNIBySharedCleanup, None}
        assert m.TakeNowait() and m.Give()
    # Marks that came after the release found no impact.
    assert set(late) <= {"VFE_00428"}


def test_entries_sharing_one_mutex_across_threads():
    """Many entries carry the same mutex (as the main task's impact mutex);
    every pair of holders cleans up its entry on different threads."""
    m = _Mutex()
    entries = []
    for _ in range(40):
        e = fatal()
        e._SetErrorImpact(EI.eByFatalError, m)
        entries.append(e)

    def holder():
        for e in entries:
            e.CleanUp()
    run_together(holder, holder, holder)
    assert all(is_released(e) for e in entries)
    assert m.TakeNowait() and m.Give()


def test_update_racing_the_release_leaves_no_impact():
    """An impact update that read the impact just before a release began,
    and finds the mutex already dropped by it, must not store an impact on
    the released entry (the steps of the two threads are forced into that
    order)."""
    at_mutex, cleared, progress, released = (threading.Event() for _ in range(4))
    marker, armed = [], []

    class Entry(F):
        __slots__ = ()

        def __getattribute__(self, name):
            if name == "_FaultLog__m" and threading.current_thread() in marker:
                at_mutex.set()
                cleared.wait(2)
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            mine = threading.current_thread() in marker
            if not armed:
                return super().__setattr__(name, value)
            if mine and name == "_FaultLog__ei":
                progress.set()
                released.wait(2)
            super().__setattr__(name, value)
            if not mine and value is None and name == "_FaultLog__m":
                cleared.set()
                progress.wait(2)
            if not mine and value is None and name == "_FaultLog__ei":
                released.set()

    e = Entry(LT.FTL, EC.FE_00101, shortMsg_="fatal")
    m = _Mutex()
    e._SetErrorImpact(EI.eNIBySharedCleanup, m)
    armed.append(True)

    def mark():
        e._UpdateErrorImpact(EI.eNIBySharedCleanup)
        progress.set()
    t = threading.Thread(target=mark)
    marker.append(t)
    t.start()
    assert at_mutex.wait(5)
    e.CleanUp()
    t.join(10)
    assert not t.is_alive() and is_released(e)
    assert e._FaultLog__ei is None and e.errorImpact is None and not e.hasErrorImpact
    assert m.TakeNowait() and m.Give()
