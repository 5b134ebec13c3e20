"""The task error _CoreTaskError and _TaskErrorExtended: construction, the
notification pre-check, displacement, the reset rule, the fatal
classification, clearing, the text form, clean-up and the concurrent paths
(no lock held while calling out, clear after a dropped entry, foreign
forwarding racing the clean-up)."""
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.tsk.coretaskerror as cte
import _rfw.fwssys.fwcore.logging.logport as logport
import _rfw.fwssys.fwcore.logging.vlogport as vlogport
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog, _FaultLog
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

CTE = cte._CoreTaskError
EXT = cte._TaskErrorExtended
TID = 1002
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.coretaskerror"


def text(tid, *args):
    t = _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid))
    return t.format(*args) if args else t


class Capture:
    """Reports and warnings, each with a check that the task's data mutex
    is free at that moment (taken from another thread without waiting)."""

    def __init__(self):
        self.seen = []
        self.mutexes = []

    def free(self):
        res = []
        for m in self.mutexes:
            t = threading.Thread(target=lambda: res.append(m.TakeNowait() and (m.Give() or True)))
            t.start()
            t.join(timeout=10)
        return all(res)

    def oec(self, bFatal_, errCode_):
        self.seen.append(EC(errCode_).name)
        assert self.free()

    def badUse(self, errCode_, msg_=None):
        self.seen.append(EC(errCode_).name)

    def warn(self, msg_):
        self.seen.append(("warning", msg_))
        assert self.free()


@pytest.fixture
def cap(monkeypatch):
    c = Capture()
    monkeypatch.setattr(vlogport, "_LogOEC", c.oec)
    monkeypatch.setattr(logport, "_LogBadUseEC", c.badUse)
    monkeypatch.setattr(logport, "_LogWarning", c.warn)
    return c


def emblem(listener=False, name="worker", tid=TID):
    rights = TR.eCoreTask | TR.eDieXcpTarget if listener else TR.eCoreTask
    return _TaskEmblem(taskName_=name, taskID_=tid, threadUID_=7, taskType_=TT.eCoreTask, trMask_=rights)


class Recorder:
    def __init__(self, result=True, raises=None):
        self.calls = []
        self.result = result
        self.raises = raises

    def __call__(self, entry):
        self.calls.append(entry)
        if self.raises:
            raise self.raises
        return self.result


class CountingCallable(_CoreCallable):
    __slots__ = ("cleanups",)

    def _CleanUp(self):
        self.cleanups = getattr(self, "cleanups", 0) + 1
        super()._CleanUp()


def error(cls=CTE, listener=False, cb=None, name="worker", cap=None):
    m = _Mutex()
    if cap is not None:
        cap.mutexes.append(m)
    e = emblem(listener, name)
    wrapper = _CoreCallable(cb) if cb is not None else None
    return cls(m, e, wrapper), m, e


def user(tid=TID, impact=EI.eByUserError):
    log = _FaultLog(LT.ERR, EC.FE_00101, taskName_="worker", taskID_=tid, shortMsg_="user failed")
    if impact is not None:
        log._SetErrorImpact(impact)
    return log


def fatal(tid=TID, impact=EI.eByFatalError):
    log = _FatalLog(LT.FTL, EC.FE_00102, taskName_="worker", taskID_=tid, shortMsg_="fatal failed")
    if impact is not None:
        log._SetErrorImpact(impact)
    return log


class TrackedUser(_FaultLog):
    __slots__ = ("cleaned",)

    def _CleanUp(self):
        self.cleaned = True
        super()._CleanUp()


def tracked(tid=TID):
    log = TrackedUser(LT.ERR, EC.FE_00101, taskName_="worker", taskID_=tid, shortMsg_="user failed")
    log._SetErrorImpact(EI.eByUserError)
    return log


# ------------------------------------------------------------ construction

def test_shape():
    import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.coretaskerror as full
    assert full is cte and CTE.__module__ == FULL and CTE.__bases__ == (_AbsSlotsObject,)
    assert tuple(CTE.__slots__) == ("__ma", "__tb", "__cbi", "__cee")
    assert EXT.__bases__ == (CTE,) and tuple(EXT.__slots__) == ()


def assert_invalid(e):
    assert e.isErrorFree is True
    assert not (e.isUserError or e.isFatalError or e.isNoImpactFatalErrorByFrcLinkage)
    assert (e.currentErrorUniqueID, e.currentErrorShortMessage, e.currentErrorCode, e._currentErrorEntry) == (None,) * 4
    assert (e.taskEmblem, e.dtaskUID, e.dtaskName, e._apiMutex) == (None,) * 4
    assert e.ClearError() is False and e._OnErrorNotification(user()) is False
    assert e.ToString() == ""


@pytest.mark.parametrize("make, codes", [
    (lambda: CTE(None, emblem()), ["FE_00103"]),
    (lambda: CTE(_Mutex(), "emblem"), ["FE_00103"]),
    (lambda: CTE(_Mutex(), emblem(), lambda e: True), ["VFE_00256"]),
    (lambda: CTE(_Mutex(), emblem(), _CoreCallable(None)), ["VFE_00256"]),
    (lambda: CTE(_Mutex(), emblem(listener=True)), ["VFE_00255"]),
    (lambda: EXT(_Mutex(), emblem(listener=True)), ["VFE_00255"]),
])
def test_construction_failures(cap, make, codes):
    e = make()
    assert cap.seen == codes
    assert_invalid(e)
    e.CleanUp()


@pytest.mark.parametrize("cls", [CTE, EXT])
def test_listener_with_callback_constructs(cap, cls):
    e, m, emb = error(cls, listener=True, cb=Recorder())
    assert cap.seen == [] and e.isErrorFree is True and e._apiMutex is m and e.taskEmblem is emb
    assert (e.dtaskUID, e.dtaskName) == (TID, "worker")
    assert e.ToString() == text("eCoreTaskError_MsgPrefix").rstrip() + "[worker] None"


def test_to_string_without_name(cap):
    e, _, emb = error()
    emb._TaskEmblem__n = None
    assert e.ToString() == text("eCoreTaskError_MsgPrefix") + "None"
    u = user()
    e._OnErrorNotification(u)
    assert e.ToString() == text("eCoreTaskError_MsgPrefix") + u.ToString()


# ------------------------------------------------------------ notification

def test_refusals(cap):
    e, m, _ = error(cap=cap)
    assert e._OnErrorNotification("entry") is False
    assert e._OnErrorNotification(user(impact=None)) is False
    assert e._OnErrorNotification(user(tid=5000)) is False
    f = fatal()
    assert e._OnErrorNotification(f) is False  # no callback: stored, False
    assert e._currentErrorEntry is f and e.isFatalError is True
    assert e._OnErrorNotification(user()) is False
    assert cap.seen == ["VFE_00257", "VFE_00258", "VFE_00259", "VFE_00260"]
    assert e._currentErrorEntry is f


def test_callback_results_and_displacement(cap):
    rec = Recorder(result="handled")
    e, _, _ = error(cb=rec, cap=cap)
    first = tracked()
    assert e._OnErrorNotification(first) == "handled"
    assert e.isUserError is True and e.currentErrorUniqueID == first.uniqueID
    second = user()
    assert e._OnErrorNotification(second) == "handled"
    assert first.errorImpact is EI.eNIByLogTypePrecedence and not hasattr(first, "cleaned")
    assert e._currentErrorEntry is second and rec.calls == [first, second]
    rec.raises = KeyboardInterrupt()
    third = user()
    assert e._OnErrorNotification(third) is False and e._currentErrorEntry is third
    f = fatal()
    rec.raises = None
    assert e._OnErrorNotification(f) == "handled" and e.isFatalError and e.isUserError is False
    assert e.currentErrorCode is EC.FE_00102 and e.currentErrorShortMessage == "fatal failed"
    assert cap.seen == []


def test_callback_runs_without_the_mutex(cap):
    answers = []

    def cb(entry):
        t = threading.Thread(target=lambda: answers.append(e.isErrorFree))
        t.start()
        t.join(timeout=10)
        return not t.is_alive()

    e, _, _ = error(cb=cb)
    assert e._OnErrorNotification(user()) is True and answers == [False]


# ------------------------------------------------------------ reset, fatal, clear

@pytest.mark.parametrize("impact, free, fatal_, frc", [
    (EI.eNIByLogTypePrecedence, True, False, False),
    (EI.eNIByProcessingFailure, True, False, False),
    (EI.eNIByFrcLinkage, False, False, True),
    (EI.eNIByFrcLinkageDueAbortCmd, False, False, True),
    (EI.eByAbortCmd, False, True, True),
])
def test_reset_rule_on_fatal_entry(cap, impact, free, fatal_, frc):
    e, _, _ = error(cap=cap)
    f = fatal()
    e._OnErrorNotification(f)
    f._UpdateErrorImpact(impact)
    assert (e.isErrorFree, e.isFatalError, e.isNoImpactFatalErrorByFrcLinkage) == (free, fatal_, frc)
    assert e.currentErrorUniqueID == (None if free else f.uniqueID)
    if not free:
        assert e.ClearError() is False and e._currentErrorEntry is f
        assert cap.seen == [("warning", text("eLogMsg_CoreTaskError_TID_001", TID, f.uniqueID))]
    else:
        assert e.ClearError() is True and cap.seen == []


def test_clear_table(cap):
    e, _, _ = error(cap=cap)
    assert e.ClearError() is True and cap.seen == []
    u = tracked()
    e._OnErrorNotification(u)
    assert e.ClearError() is True and u.cleaned is True and e.isErrorFree is True
    u2 = user()
    e._OnErrorNotification(u2)
    u2._UpdateErrorImpact(EI.eNIByLogTypePrecedence)
    assert e.isErrorFree is True and e.ClearError() is True


def test_clear_after_the_entry_was_dropped(cap):
    class Fading(TrackedUser):
        """Reads as a user error while it is notified and as no impact from then on."""
        __slots__ = ("faded",)

        @property
        def errorImpact(self):
            return EI.eNIByLogTypePrecedence if getattr(self, "faded", False) else EI.eByUserError

    e, _, _ = error(cap=cap)
    entry = Fading(LT.ERR, EC.FE_00101, taskName_="worker", taskID_=TID, shortMsg_="x")
    entry._SetErrorImpact(EI.eByUserError)
    assert e._OnErrorNotification(entry) is False and e._CoreTaskError__cee is entry
    entry.faded = True
    assert e.ClearError() is True and not hasattr(entry, "cleaned") and e.isErrorFree is True


# ------------------------------------------------------------ extended

def test_foreign_entries(cap):
    rec = Recorder(result=True)
    e, _, _ = error(EXT, listener=True, cb=rec, cap=cap)
    foreign = user(tid=5000)
    assert e._OnErrorNotification(foreign) is True and rec.calls == [foreign]
    assert e.isErrorFree is True and e._currentErrorEntry is None
    own = user()
    assert e._OnErrorNotification(own) is True and e._currentErrorEntry is own
    assert e._OnErrorNotification("x") is False and cap.seen == []
    assert e._PreCheckNotification(user(), bOwnError_=False) is False
    plain, _, _ = error(cb=Recorder(), cap=cap)
    assert plain._PreCheckNotification(user(tid=5000), False) is False
    assert cap.seen == ["VFE_00261", "VFE_00262"]
    assert plain._PreCheckNotification(user()) is True
    assert e._CallOnTaskErrorIF(foreign, bForeignError_=True) is True


# ------------------------------------------------------------ clean-up

def test_cleanup(cap):
    cb = CountingCallable(Recorder())
    m = _Mutex()
    e = CTE(m, emblem(), cb)
    f = tracked()
    e._OnErrorNotification(f)
    e.CleanUp()
    assert f.cleaned is True and cb.cleanups == 1 and cb.isValid is False
    assert_invalid(e)
    e.CleanUp()
    assert cb.cleanups == 1

    e2, _, _ = error()
    fat = fatal()
    e2._OnErrorNotification(fat)
    e2.CleanUp()
    assert cap.seen == [] and fat.isValid is True and e2._currentErrorEntry is None


def test_foreign_forwarding_racing_cleanup(cap):
    for _ in range(20):
        lock = threading.Lock()
        calls = []

        def cb(entry):
            with lock:
                calls.append(entry)
            return True

        e, _, _ = error(EXT, listener=True, cb=cb)
        results, errors = [], []
        go = threading.Barrier(2)

        def notifier():
            go.wait(timeout=10)
            try:
                for _ in range(300):
                    results.append(e._OnErrorNotification(user(tid=5000)))
            except BaseException as x:  # noqa: BLE001
                errors.append(x)

        t = threading.Thread(target=notifier)
        t.start()
        go.wait(timeout=10)
        e.CleanUp()
        t.join(timeout=60)
        assert not t.is_alive() and not errors
        assert results.count(True) == len(calls)
        assert e._OnErrorNotification(user(tid=5000)) is False


def test_stress_notify_and_clear(cap):
    e, m, _ = error(cb=Recorder(result=True))
    stop = threading.Event()
    errors = []

    def notifier():
        try:
            for _ in range(300):
                e._OnErrorNotification(user())
        except BaseException as x:  # noqa: BLE001
            errors.append(x)

    def owner():
        try:
            while not stop.is_set():
                if e.isUserError:
                    e.ClearError()
                with m:  # query and check as one step against the notifiers
                    cur = e._currentErrorEntry
                    assert cur is None or cur.errorImpact.value >= EI.eByUserError.value
        except BaseException as x:  # noqa: BLE001
            errors.append(x)

    def reader():
        try:
            while not stop.is_set():
                e.currentErrorUniqueID
        except BaseException as x:  # noqa: BLE001
            errors.append(x)

    ns = [threading.Thread(target=notifier) for _ in range(4)]
    others = [threading.Thread(target=owner), threading.Thread(target=reader)]
    for t in ns + others:
        t.start()
    for t in ns:
        t.join(timeout=60)
    stop.set()
    for t in others:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in ns + others) and not errors
    e.CleanUp()
