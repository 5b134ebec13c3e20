"""The error log entry _FaultLog: construction and its argument check, the
replaced getters of the log line, clones, the task instance and the error
impact with its rules, the shared entry under its instance mutex, clean-up."""
import threading
import time

import pytest

import _rfw.fwssys.fwerrh.logs.faultlog as fl
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT, _LogErrorCode
from _rfw.fwssys.fwcore.logging.logline import _LogLine
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

F = fl._FaultLog
ANON = _LogErrorCode._GetAnonymousErrorCode()
FULL = "zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.faultlog"


@pytest.fixture
def reports(monkeypatch):
    """Codes reported through the direct logging, in order."""
    seen = []

    def oec(bFatal_, errCode_):
        assert bFatal_ is True
        seen.append(EC(errCode_).name)

    def xerr(errCode_, msg_=None, bECSM_=False):
        seen.append((EC(errCode_).name, msg_))

    monkeypatch.setattr(fl.vlogport, "_LogOEC", oec)
    monkeypatch.setattr(fl.vlogport, "_XLogErrorEC", xerr)
    return seen


class Mutex:
    """Re-entrant mutex with Take/Give that counts its use."""

    def __init__(self):
        self.lock = threading.RLock()
        self.takes = 0
        self.depth = 0

    def Take(self):
        self.lock.acquire()
        self.takes += 1
        self.depth += 1
        return True

    def Give(self):
        self.depth -= 1
        self.lock.release()
        return True


class Task:
    def __init__(self, valid=True, name="worker", uid=42):
        self.isValid = valid
        self.dtaskName = name
        self.dtaskUID = uid


def entry(logType=LT.ERR, errCode=EC.FE_00101, **kw):
    kw.setdefault("taskName_", "t")
    kw.setdefault("taskID_", 3)
    kw.setdefault("shortMsg_", "failed")
    return F(logType, errCode, **kw)


# ------------------------------------------------------------ class shape

REPLACED = ["_isClone", "_isPendingResolution", "hasErrorImpact", "hasNoErrorImpact", "hasNoImpactByFrcLinkage",
            "errorImpact", "errorCode", "_errorCode2String", "_taskInstance"]


def test_class_shape():
    assert F.__bases__ == (_LogLine,) and F.__module__ == FULL
    assert tuple(F.__slots__) == ("__c", "__ei", "__m", "__i", "__bC")
    own = [n for n in vars(F) if not n.startswith("__") and not n.startswith("_FaultLog__")]
    assert own == REPLACED + ["_Clone", "_CleanUp", "_isShared", "isAnonymousError", "_loggedExceptionEnclosedBy",
                              "_SetTaskInstance", "_SetErrorImpact", "_UpdateErrorImpact", "_MakeClone",
                              "_LockInstance"]
    for name in REPLACED:
        assert isinstance(vars(F)[name], property) and vars(F)[name].fset is None, name
    assert getattr(F._Clone, "__override__", True) and getattr(F._CleanUp, "__override__", True)
    e = entry()
    assert not hasattr(e, "__dict__")
    with pytest.raises(AttributeError):
        e.other = 1
    for name in ("traceback", "vlogport", "_ELogType", "_EErrorImpact", "_LogErrorCode", "_LogLine",
                 "_CommonDefines", "override", "_EFwErrorCode", "_ECoreTextID", "_CoreTDbEngine"):
        assert hasattr(fl, name), name


def test_object_base_when_present():
    ct2 = pytest.importorskip("_rfw.fwssys.fwcore.types.commontypes2")
    assert fl._AbsSlotsObject is ct2._AbsSlotsObject and issubclass(F, ct2._AbsSlotsObject)


def test_line_reads_replaced_getters():
    e = entry(errCode=EC.FE_00105)
    e._SetErrorImpact(EI.eByUserError)
    # The line's own members read the entry's values.
    assert _LogLine.isPendingResolution.fget(e) is True and _LogLine.isClone.fget(e.Clone()) is True
    assert "[%d]" % int(EC.FE_00105) in str(e)


# ---------------------------------------------------------- construction

def test_plain_entry(reports):
    e = entry()
    assert e.isValid and e.logType is LT.ERR and e.dtaskName == "t" and e.dtaskUID == 3
    assert e.errorCode is EC.FE_00101 and e._errorCode2String == str(int(EC.FE_00101))
    assert e.isAnonymousError is False and e.errorImpact is None and e._taskInstance is None
    assert e._isClone is None and e.isClone is None and e._isShared is False
    assert e._loggedExceptionEnclosedBy is None and e._LockInstance() is None
    assert reports == []


def test_anonymous_code(reports):
    e = F(LT.FTL)
    assert e.errorCode == ANON and e.isAnonymousError is True and e._errorCode2String is None
    assert reports == []


@pytest.mark.parametrize("code", [7, EC.UE_00034, True, 2 ** 70])
def test_integer_codes_are_kept(reports, code):
    e = F(LT.ERR, code)
    assert e.errorCode is code and e._errorCode2String == str(code) and reports == []


def test_skip_mode(reports):
    e = F(LT.ERR, EC.FE_00101, "t", 1, "m", doSkipSetup_=True)
    assert e.isInvalid and e.errorCode is None and e.errorImpact is None and e._taskInstance is None
    assert e._isClone is False and e._isShared is False and e.isAnonymousError is False
    assert reports == []


@pytest.mark.parametrize("logType", [LT.INF, LT.WNG, LT.FREE, None, 5, "ERR"])
def test_not_an_error_type(reports, logType):
    e = F(logType, EC.FE_00101)
    assert e.isInvalid and e.errorCode is None and reports == ["VFE_00429"]


@pytest.mark.parametrize("logType,code,expected", [
    (LT.ERR, "E1", ["VFE_00430"]),
    (LT.FTL_BU, 1.5, ["VFE_00430"]),
    (LT.ERR, _LogErrorCode._GetInvalidErrorCode(), ["VFE_00430"]),
    (LT.XERR, "E1", [("UE_00260", "TEXT:str:E1")]),
    (LT.XFTL, 2.5, [("UE_00260", "TEXT:float:2.5")]),
])
def test_unusable_code(reports, logType, code, expected):
    e = F(logType, code, shortMsg_="m")
    assert e.isValid and e.errorCode is None and e._errorCode2String is None
    text = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_FaultLog_TID_001)
    want = [x if isinstance(x, str) else (x[0], text.format(*x[1].split(":")[1:])) for x in expected]
    assert reports == want


def test_all_arguments_by_keyword(reports):
    e = F(errLogType_=LT.XERR, errCode_=5, taskName_="n", taskID_=9, shortMsg_="s", longMsg_="l", xrn_=3)
    assert (e.errorCode, e.dtaskName, e.dtaskUID, e.shortMessage, e.longMessage, e.xrNumber) == (5, "n", 9, "s", "l", 3)
    with pytest.raises(TypeError):
        F()
    with pytest.raises(TypeError):
        F(LT.ERR, badName_=1)


def test_clone_source(reports):
    src = entry(errCode=EC.FE_00111)
    c = F(LT.ERR, EC.FE_00112, cloneby_=src)
    assert c.errorCode is EC.FE_00111 and c.uniqueID == src.uniqueID and reports == []
    # Not an error log entry: reported, the entry is built with its own code.
    t = F(LT.ERR, EC.FE_00112, shortMsg_="own", cloneby_="a text")
    assert t.isValid and t.errorCode is EC.FE_00112 and t.shortMessage == "own"
    line = _LogLine(LT.ERR, shortMsg_="plain line")
    p = F(LT.ERR, EC.FE_00112, cloneby_=line)
    assert p.isValid and p.errorCode is EC.FE_00112 and p.shortMessage == "plain line"
    dead = entry()
    dead.CleanUp()
    d = F(LT.ERR, EC.FE_00113, shortMsg_="own", cloneby_=dead)
    assert d.isValid and d.errorCode is EC.FE_00113
    assert reports == ["VFE_00422", "VFE_00422", "VFE_00423"]


# ------------------------------------------------------------------ clones

def test_clone_of_shared_entry(reports):
    mtx = Mutex()
    task = Task()
    src = entry(errCode=EC.FE_00104)
    src._SetErrorImpact(EI.eByAbortCmd, mtx)
    src._SetTaskInstance(task)
    c = src.Clone()
    assert type(c) is F and c is not src and c.isValid
    assert c.errorCode is EC.FE_00104 and c.errorImpact is EI.eByAbortCmd and c._taskInstance is task
    assert c._isClone is True and c.isClone is True and c._isShared is False and src._isClone is None
    assert c.uniqueID == src.uniqueID and c.dtaskName == src.dtaskName
    c._UpdateErrorImpact(EI.eByFatalError)
    assert src.errorImpact is EI.eByAbortCmd and c.errorImpact is EI.eByFatalError
    src._UpdateErrorImpact(EI.eByUserError)
    assert c.errorImpact is EI.eByFatalError and mtx.depth == 0
    assert reports == []


def test_clone_without_impact_and_of_invalid_entries(reports):
    c = entry()._Clone()
    assert c.errorImpact is None and c._isClone is True and c._taskInstance is None
    assert F(LT.ERR, doSkipSetup_=True)._Clone() is None
    gone = entry()
    gone.CleanUp()
    assert gone._Clone() is None and reports == []


def test_make_clone_on_invalid_entry_does_nothing():
    e = F(LT.ERR, doSkipSetup_=True)
    assert e._MakeClone(EI.eByUserError, Task()) is None
    assert e.errorImpact is None and e._taskInstance is None and e._isClone is False


# ---------------------------------------------------------- task instance

def test_set_task_instance(reports):
    e = entry()
    task = Task(name="owner", uid=77)
    e._SetTaskInstance(task)
    assert e._taskInstance is task and e.dtaskName == "t" and e.dtaskUID == 3
    e._SetTaskInstance(task, True)
    assert (e.dtaskName, e.dtaskUID) == ("owner", 77)
    e._SetTaskInstance(None, True)
    assert e._taskInstance is None and e.dtaskName == "owner"
    bad = Task(valid=False, name="x", uid=1)
    e._SetTaskInstance(bad, bAdaptTaskInfo_=True)
    assert e._taskInstance is bad and e.dtaskName == "owner"
    inv = F(LT.ERR, doSkipSetup_=True)
    inv._SetTaskInstance(task, True)
    assert inv._taskInstance is None and reports == []


# ----------------------------------------------------------- error impact

IMPACTS = list(EI)


@pytest.mark.parametrize("impact", IMPACTS)
def test_impact_predicates(reports, impact):
    e = entry()
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e.hasNoImpactByFrcLinkage, e._isPendingResolution) == (
        False, True, False, False)
    e._SetErrorImpact(impact)
    high = impact.value >= EI.eByUserError.value
    linkage = impact in (EI.eNIByFrcLinkage, EI.eNIByFrcLinkageDueAbortCmd)
    assert e.errorImpact is impact
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e._isPendingResolution, e.isPendingResolution) == (
        high, not high, high, high)
    assert e.hasNoImpactByFrcLinkage is linkage
    e.CleanUp()
    assert (e.hasErrorImpact, e.hasNoErrorImpact, e.hasNoImpactByFrcLinkage, e._isPendingResolution) == (
        False, True, False, False)
    assert reports == []


# (current impact, update with, resulting impact, reports)
UPDATES = [
    (EI.eByAbortCmd, EI.eNIByFrcLinkage, EI.eNIByFrcLinkageDueAbortCmd, []),
    (EI.eByAbortCmd, EI.eNIByFrcLinkageDueAbortCmd, EI.eNIByFrcLinkageDueAbortCmd, []),
    (EI.eByAbortCmd, EI.eByUserError, EI.eByUserError, []),
    (EI.eByUserError, EI.eNIByFrcLinkage, EI.eNIByFrcLinkage, []),
    (EI.eByFatalError, EI.eNIByFrcLinkageDueAbortCmd, EI.eNIByFrcLinkageDueAbortCmd, []),
    (EI.eNIBySharedCleanup, EI.eByFatalError, EI.eByFatalError, []),
    (EI.eByFatalError, EI.eNIBySharedCleanup, EI.eNIBySharedCleanup, []),
    (None, EI.eByUserError, None, ["VFE_00428"]),
    (EI.eByUserError, "eByFatalError", EI.eByUserError, ["VFE_00427"]),
    (EI.eByUserError, 22, EI.eByUserError, ["VFE_00427"]),
    (None, None, None, ["VFE_00427"]),
]


@pytest.mark.parametrize("shared", [False, True])
@pytest.mark.parametrize("current,update,result,codes", UPDATES)
def test_update_impact(reports, shared, current, update, result, codes):
    e = entry()
    mtx = Mutex()
    if current is not None:
        e._SetErrorImpact(current, mtx if shared else None)
    takes = mtx.takes
    assert e._UpdateErrorImpact(update) is None
    assert e.errorImpact is result and reports == codes
    if shared and current is not None and not codes:
        assert mtx.takes == takes + 2  # the update, then the read above
    assert mtx.depth == 0


def test_set_impact_once(reports):
    mtx, other = Mutex(), Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError)
    e._SetErrorImpact(EI.eByFatalError, mtx)
    assert e.errorImpact is EI.eByUserError and e._isShared is False and reports == ["VFE_00425"]
    reports.clear()
    s = entry()
    s._SetErrorImpact(EI.eByAbortCmd, mtx)
    assert s._isShared is True and s._LockInstance() is mtx
    mtx.Give()
    s._SetErrorImpact(EI.eByFatalError, other)
    assert s.errorImpact is EI.eByAbortCmd and reports == ["VFE_00425"] and mtx.depth == 0
    reports.clear()
    t = entry()
    t._SetErrorImpact("eByUserError", mtx)
    t._SetErrorImpact(None)
    assert t.errorImpact is None and t._isShared is False and reports == ["VFE_00424", "VFE_00424"]


def test_second_mutex_refused(reports):
    # The impact may be set while a mutex is installed only through a
    # refused call: reproduce the state by a clean-up-free path.
    mtx = Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    e._UpdateErrorImpact(EI.eByFatalError)
    # Impact set: VFE_00425 comes first, even with a second mutex.
    e._SetErrorImpact(EI.eByFatalError, Mutex())
    assert reports == ["VFE_00425"]
    reports.clear()
    # No impact but a mutex installed: reachable through the slots alone.
    f = entry()
    f._FaultLog__m = mtx
    f._SetErrorImpact(EI.eByUserError, Mutex())
    assert reports == ["VFE_00426"] and f.errorImpact is None and f._FaultLog__m is mtx
    f._SetErrorImpact(EI.eByUserError)
    assert f.errorImpact is EI.eByUserError and f._FaultLog__m is None


def test_invalid_entry_is_read_without_the_mutex(reports):
    mtx = Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    # An invalid entry that still holds a mutex: the base's slots cleared.
    _LogLine._CleanUp(e)
    assert e.isInvalid and e._FaultLog__m is mtx
    takes = mtx.takes
    assert e._isShared is False and e.errorImpact is EI.eByUserError and e._LockInstance() is None
    assert mtx.takes == takes


def test_update_without_impact_takes_no_lock(reports):
    mtx = Mutex()
    e = entry()
    e._FaultLog__m = mtx
    e._UpdateErrorImpact(EI.eByFatalError)
    assert mtx.takes == 0 and reports == ["VFE_00428"]


def test_shared_entry_waits_for_the_mutex(reports):
    mtx = Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    got = []
    mtx.Take()
    reader = threading.Thread(target=lambda: got.append(e.errorImpact))
    reader.start()
    time.sleep(0.2)
    assert got == [] and reader.is_alive()
    mtx.Give()
    reader.join(10)
    assert got == [EI.eByUserError]


def test_nested_takes_with_the_framework_mutex(reports):
    from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    mtx = _Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByAbortCmd, mtx)
    held = e._LockInstance()
    assert held is mtx
    # While held: the impact is read and updated, taking the mutex again.
    assert e.errorImpact is EI.eByAbortCmd
    e._UpdateErrorImpact(EI.eNIByFrcLinkage)
    assert e._isPendingResolution is False
    held.Give()
    assert e.errorImpact is EI.eNIByFrcLinkageDueAbortCmd


def test_concurrent_updates_on_a_shared_entry(reports):
    mtx = Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    seen = set()

    def work(impact):
        for _ in range(300):
            e._UpdateErrorImpact(impact)
            seen.add(e.errorImpact)
    threads = [threading.Thread(target=work, args=(i,)) for i in (EI.eByFatalError, EI.eByAbortCmd,
                                                                   EI.eNIBySharedCleanup)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert seen <= {EI.eByFatalError, EI.eByAbortCmd, EI.eNIBySharedCleanup, EI.eByUserError}
    assert mtx.depth == 0 and reports == []


# ---------------------------------------------------------------- clean-up

def test_clean_up(reports):
    mtx = Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    e._SetTaskInstance(Task())
    e.CleanUp()
    assert e.isInvalid
    for slot in ("__c", "__ei", "__m", "__i", "__bC"):
        assert getattr(e, "_FaultLog" + slot) is None, slot
    assert e.errorCode is None and e.errorImpact is None and e._taskInstance is None
    assert e._isClone is False and e._isShared is False and e._loggedExceptionEnclosedBy is None
    e.CleanUp()
    assert reports == [] and mtx.depth == 0


def test_python_subclass_extends_the_entry(reports):
    class Fatal(F):
        __slots__ = ("__bx",)

        def __init__(self, logType_, errCode_=None, **kw):
            self.__bx = None
            super().__init__(logType_, errCode_, **kw)

        _loggedExceptionEnclosedBy = property(lambda self: "carrier")

        def _CleanUp(self):
            self.__bx = "cleaned"
            super()._CleanUp()

    x = Fatal(LT.FTL, EC.FE_00101, shortMsg_="fatal")
    assert x.isValid and x.errorCode is EC.FE_00101 and x._loggedExceptionEnclosedBy == "carrier"
    x.CleanUp()
    assert x._Fatal__bx == "cleaned" and x.errorCode is None and x.isInvalid


def test_instance_lock_excludes_other_threads_with_the_framework_mutex(reports):
    """While one thread holds the instance lock, its own updates apply the
    linkage rule to the impact it just stored: no other thread's update
    comes in between. Other threads update and read all the while."""
    from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    mtx = _Mutex()
    e = entry()
    e._SetErrorImpact(EI.eByUserError, mtx)
    stop = threading.Event()
    results, errors = [], []

    def holder():
        try:
            for _ in range(300):
                held = e._LockInstance()
                e._UpdateErrorImpact(EI.eByAbortCmd)
                e._UpdateErrorImpact(EI.eNIByFrcLinkage)
                results.append((e.errorImpact, e._isPendingResolution))
                held.Give()
        except BaseException as x:  # noqa: BLE001 - reported below
            errors.append(x)

    def other():
        while not stop.is_set():
            e._UpdateErrorImpact(EI.eByFatalError)
            e.hasErrorImpact, e.hasNoImpactByFrcLinkage
    holders = [threading.Thread(target=holder) for _ in range(2)]
    others = [threading.Thread(target=other) for _ in range(2)]
    for t in others + holders:
        t.start()
    for t in holders:
        t.join(60)
    stop.set()
    for t in others:
        t.join(60)
    assert errors == [] and len(results) == 600
    assert set(results) == {(EI.eNIByFrcLinkageDueAbortCmd, False)}
    assert mtx.TakeNowait() and mtx.Give() and reports == []
