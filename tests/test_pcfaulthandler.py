"""Task error handling: the error bin, the foreign-error bin table and the
fault handler (set-up, adding errors, processing them, callbacks)."""
import itertools
import threading
import time

import pytest

import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.lc.lifedefines as ld
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwerrh.pcfaulthandler as ph
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI
from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.logs.faultlog import _FaultLog

BIN, TABLE, FH = ph._PcErrorBin, ph._PcFEBinTable, ph._PcFaultHandler
R = BIN._EErrBinOpResult
CB = ph._EPcFaultHandlerCBID
_uids = itertools.count(1000)


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogImplErrorEC"):
        monkeypatch.setattr(lp, fn, lambda errCode_, msg_=None, fn=fn: got.append(errCode_.name))
    return got


class Entry(_FaultLog):
    """An error entry whose state the test sets."""

    def __init__(self, task=7, fatal=True, pending=True, impact=EI.eByAbortCmd if hasattr(EI, "eByAbortCmd") else None,
                 clone=False):
        _AbsSlotsObject.__init__(self)
        self.uid, self.task, self.fatal, self.pending, self.impact = next(_uids), task, fatal, pending, impact
        self.clone, self.invalid, self.cleaned, self.forced, self.linked = clone, False, 0, 0, False

    uniqueID = property(lambda s: s.uid)
    dtaskUID = property(lambda s: s.task)
    isFatalError = property(lambda s: s.fatal)
    isPendingResolution = property(lambda s: s.pending)
    isClone = property(lambda s: s.clone)
    isInvalid = property(lambda s: s.invalid)
    hasNoErrorImpact = property(lambda s: s.impact is None)
    hasNoImpactByFrcLinkage = property(lambda s: s.linked)
    errorImpact = property(lambda s: s.impact)
    xrNumber = property(lambda s: 3)
    shortMessage = property(lambda s: "boom")

    def IsForeignTaskError(self, tid):
        return self.task != tid

    def Clone(self):
        c = Entry(self.task, self.fatal, self.pending, self.impact, clone=True)
        c.uid = self.uid
        return c

    def CleanUp(self):
        self.cleaned += 1

    def _ForceCleanUp(self):
        self.forced += 1


HIGH = [m for m in EI if m.value > EI.eByUserError.value][0]


def entry(task=7, **kw):
    kw.setdefault("impact", HIGH)
    return Entry(task, **kw)


# ---------------------------------------------------------------- error bin

@pytest.mark.parametrize("make, owner, binTID, code", [
    (lambda: object(), 7, None, "VFE_00507"),
    (lambda: entry(clone=True), 7, None, "VFE_00507"),
    (lambda: entry(impact=None), 7, None, "VFE_00507"),
    (lambda: entry(), "7", None, "VFE_00508"),
    (lambda: entry(), 7, 8, "VFE_00509"),
    (lambda: entry(task=8, pending=False), 7, None, "VFE_00510"),
    (lambda: entry(task=8), 7, None, None),
    (lambda: entry(), 7, 7, None),
])
def test_registrability(reports, make, owner, binTID, code):
    assert BIN._IsRegistrableEE(owner, make(), binTID) is (code is None)
    assert reports == ([] if code is None else [code])


def test_bin_store_table(reports):
    m = _Mutex()
    first = entry()
    b = BIN(7, 7, m, first)
    assert b.currentError is first and b.firstFatalError.uniqueID == first.uid and not b.isForeignBin
    assert b.SetCurrentError(first) is R.eErrBinOpResultDuplicateInsertion
    second = entry()
    assert b.SetCurrentError(second) is R.eErrBinOpResultOverwriteError
    assert b.SetCurrentError(second, bForce_=True) is R.eErrBinOpResultEntryAdded and first.cleaned == 1
    assert b.currentError is second and b.firstFatalError.uniqueID == first.uid
    assert b.SetCurrentError(entry(task=8)) is R.eErrBinOpResultImplError and reports == ["VFE_00509"]
    assert "current error" in b.ToString()
    second.pending = False  # resolved: the bin lets it go
    assert b.currentError is None and second.cleaned == 1
    b.CleanUp()
    assert b.ownerTaskID is None and b.currentError is None and b.ToString() == ""
    assert b.SetCurrentError(entry()) is R.eErrBinOpResultInvalidObject


def test_foreign_bin_force_cleans(reports):
    e = entry(task=8)
    b = BIN(7, 8, _Mutex(), e)
    assert b.isForeignBin
    e.pending = False
    assert b.currentError is None and e.forced == 1 and e.cleaned == 0
    refused = BIN(7, 8, _Mutex(), entry(task=8, pending=False))
    assert refused.ownerTaskID is None and refused.currentError is None and reports == ["VFE_00510"]


# --------------------------------------------------------- foreign bin table

def test_bin_table(reports):
    bad = TABLE("x", _Mutex())
    assert bad.ownerTaskID is None and reports == ["VFE_00511"]
    assert bad.AddForeginErrorEntry(entry()) is R.eErrBinOpResultInvalidObject and reports[-1] == "VFE_00514"
    assert TABLE(5, object()).ownerTaskID is None and reports[-1] == "VFE_00512"
    reports.clear()

    t = TABLE(5, _Mutex())
    assert t.isEmpty and t.GetAllPending() is None
    a = entry(task=7)
    assert t.AddForeginErrorEntry(a) is R.eErrBinOpResultEntryAdded and t.feeBinTableSize == 1
    assert t.GetAllPending() == [a] and t.GetAllPending() == [a]
    assert t.AddForeginErrorEntry(entry(task=5)) is R.eErrBinOpResultImplError
    assert reports == ["VFE_00513", "VFE_00514"]
    assert t.AddForeginErrorEntry(entry(task=7)) is R.eErrBinOpResultOverwriteError
    assert t.AddForeginErrorEntry(a) is R.eErrBinOpResultDuplicateInsertion
    nonFatal = entry(task=9, fatal=False)
    nonFatal.linked = True
    t.AddForeginErrorEntry(nonFatal)
    assert t.GetAllPending() == [a] and t.GetAllPending(bFatalErrorsOnly_=False) == [a, nonFatal]
    a.pending = False
    assert t.feeBinTableSize == 2  # counted until dropped
    assert t.GetAllPending(False) == [nonFatal] and t.feeBinTableSize == 1
    b = entry(task=7)
    t.AddForeginErrorEntry(b)
    assert t.GetAllPending(False) == [nonFatal, b]
    assert t.ToString() == "Error bin table of task 5: 2 bin(s)"
    t.CleanUp()
    assert t.ownerTaskID is None and t.feeBinTableSize == 0 and b.forced == 1 and t.ToString() == ""


# ------------------------------------------------------------- fault handler

class Emblem:
    def __init__(self, uid=7, listener=False, coreMain=False):
        self.dtaskUID, self.dtaskName = uid, "worker"
        self.hasForeignErrorListnerTaskRight, self.isCoreMain = listener, coreMain


class Proxy(ld._ILifeProxy):
    __slots__ = ("failure", "shutdown")

    def __init__(self):
        super().__init__(1)
        self.failure = self.shutdown = False

    def _PxyHasLcAnyFailureState(self):
        return self.failure

    def _PxyIsLifeProxyModeShutdown(self):
        return self.shutdown


class Owner(FH):
    """A task on the fault handler: emblem, task error, run number, state."""

    def __init__(self, emblem=True, listener=False, coreMain=False, proxy=True, error=True, xrn=True):
        super().__init__()
        self.taskEmblem = Emblem(listener=listener, coreMain=coreMain) if emblem else None
        self.taskError = object() if error else None
        self.xrNumber = 0 if xrn else None
        self.isAborting = False
        self.state = "running"
        self.stored = [] if listener else None
        self.callbacks = []
        self.md = _Mutex()
        if proxy:
            self._PcSetLifeProxy(Proxy())

    # what the execution command of the state maps from
    _isInvalid = property(lambda s: False)
    _isInLcCeaseMode = property(lambda s: False)
    isRunning = property(lambda s: s.state == "running")
    isFailed = property(lambda s: False)
    isCanceling = property(lambda s: False)

    def _GetStoredFFEsList(self):
        return self.stored

    def _UpdateSFFEsPS(self):
        if self.stored is not None:
            self.stored[:] = [e for e in self.stored if e.pending]

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.callbacks.append((cbID_, curFE_, lstFFE_))
        if cbID_ is CB.eProcessObservedForeignFatalErrors and lstFFE_ is not None:
            self.stored[:] = lstFFE_
        return X.eStopOrNOK


def test_callback_ids():
    assert [(m.name, m.value) for m in CB] == [
        ("eAbortTaskDueToUnexpectedCall", 3041), ("eProcessCoreMainLcFailure", 3052),
        ("eProcessObservedForeignFatalErrors", 3061), ("eAbortTaskDueToLcFailure", 3071)]


@pytest.mark.parametrize("kwargs, code, listener", [
    ({}, None, False), ({"listener": True}, None, True), ({"emblem": False}, "VFE_00499", None),
    ({"error": False, "xrn": False}, "VFE_00500", None), ({"xrn": False}, "VFE_00501", None),
])
def test_set_up(reports, kwargs, code, listener):
    o = Owner(**kwargs)
    assert o._isForeignErrorListener is None and o._curOwnError is None and o._ToString() is None
    o._SetUpPcEH(o.md)
    assert o._isForeignErrorListener is listener
    assert reports == ([] if code is None else [code])
    if code is None:
        assert o._ToString().startswith("Fault handler of task worker: -")
        assert ("foreign errors" in o._ToString()) is listener
        o._SetUpPcEH(_Mutex())  # a second set-up changes nothing
        assert reports == ["VFE_00498"] and o._PcFaultHandler__ma is o.md
    o.CleanUp()
    assert o._isForeignErrorListener is None and o.md._isValid


def test_set_up_with_wrong_mutex(reports):
    o = Owner()
    o._SetUpPcEH(object())
    assert o._isForeignErrorListener is None and "FE_00103" in reports


def test_add_errors(reports):
    o = Owner()
    assert o._AddError(entry()) is False  # not set up
    o._SetUpPcEH(o.md)
    assert o._AddError(None) is False
    assert o._AddError(entry(impact=None)) is True and o._curOwnError is None
    dropped = entry(pending=False)
    assert o._AddError(dropped) is False and o._PcFaultHandler__b is None
    e = entry()
    assert o._AddError(e) is True and o._AddError(e) is True and o._curOwnError is e
    assert o._AddError(entry()) is False
    e.linked = True
    assert o._curOwnError is None
    assert o._AddError(entry(task=8)) is False and reports[-1] == "VFE_00968"  # no listener


def test_add_foreign_errors_from_threads(reports):
    o = Owner(listener=True)
    o._SetUpPcEH(o.md)
    errors = []

    def add(task):
        try:
            for _ in range(50):
                e = entry(task=task)
                assert o._AddError(e) in (True, False)
        except Exception as ex:  # noqa: BLE001
            errors.append(ex)

    threads = [threading.Thread(target=add, args=(t,)) for t in (8, 9, 10, 11)]
    for t in threads:
        t.start()
    for _ in range(50):
        o._ProcErrors()
    for t in threads:
        t.join(timeout=60)
    assert not errors and o._PcFaultHandler__fb.feeBinTableSize == 4


@pytest.fixture
def booked(monkeypatch):
    """The texts booked as keyboard interrupts."""
    got = []
    monkeypatch.setattr(ss, "_BookKBI", lambda wngMsg_, bIgnoreWng_=False: got.append(wngMsg_))
    return got


class Interrupting(Entry):
    """Interrupted while it is added."""

    @property
    def isInvalid(self):
        raise KeyboardInterrupt


def test_keyboard_interrupt_while_adding(booked):
    o = Owner()
    o._SetUpPcEH(o.md)
    e = Interrupting(impact=HIGH)
    assert o._AddError(e) is False
    assert booked == [f"worker - keyboard interrupt (Ctrl+C) received: Interrupted while adding error entry {e.uid}: boom"]


def test_process_errors_paths(reports, capsys, monkeypatch):
    created = []
    monkeypatch.setattr(lp, "_CreateLogImplErrorEC", lambda errCode_, msg_=None: created.append((errCode_.name, msg_))
                        or "implementation error entry")
    o = Owner()
    assert o._ProcErrors() is X.eAbortOrFailed and o.callbacks == []  # not set up
    o._SetUpPcEH(o.md)
    assert o._ProcErrors() is X.eContinueOrOK
    user = entry(impact=EI.eByUserError)
    o._AddError(user)
    assert o._ProcErrors() is X.eContinueOrOK and o.callbacks == []
    high = entry()
    o._PcFaultHandler__b.SetCurrentError(high, bForce_=True)
    assert o._ProcErrors() is X.eStopOrNOK and o.callbacks == [(CB.eAbortTaskDueToLcFailure, high, None)]
    o._PcGetLifeProxy().failure = True
    assert o._ProcErrors() is X.eContinueOrOK and len(o.callbacks) == 1
    o._PcGetLifeProxy().failure = False
    o.isAborting = True
    assert o._ProcErrors() is X.eStopOrNOK
    cb, cur, _ = o.callbacks[-1]
    assert cb is CB.eAbortTaskDueToUnexpectedCall and cur == "implementation error entry"
    assert created == [("FE_00025", "Unexpected call of the error handler of task worker: the task is aborting or "
                                    "its lifecycle proxy or task emblem is not available.")]
    assert capsys.readouterr().out == ""  # reported by code, no internal state line
    assert reports == ["VFE_00488"]
    o.isAborting = False
    assert o._ProcErrors(bCheckForFEOnly_=True) is X.eAbortOrFailed and reports[-1] == "VFE_00489"


def test_core_main_and_base_callback(reports):
    o = Owner(coreMain=True)
    o._SetUpPcEH(o.md)
    e = entry()
    o._AddError(e)
    o._ProcErrors()
    assert o.callbacks == [(CB.eProcessCoreMainLcFailure, e, None)]
    assert FH._ProcErrorHandlerCallback(o, CB.eProcessCoreMainLcFailure) is X.eAbortOrFailed
    assert reports == ["VFE_00487"]


def test_foreign_fatal_error_transitions(reports):
    o = Owner(listener=True)
    o._SetUpPcEH(o.md)
    a, b, c = entry(task=8), entry(task=9), entry(task=10)
    o._AddError(a), o._AddError(b)
    assert o._ProcErrors() is X.eStopOrNOK and o.callbacks[-1] == (CB.eProcessObservedForeignFatalErrors, None, [a, b])
    n = len(o.callbacks)
    assert o._ProcErrors() is X.eContinueOrOK and len(o.callbacks) == n  # same set, no callback
    o._AddError(c)
    o._ProcErrors()
    assert o.callbacks[-1][2] == [a, b, c]
    o.stored = None
    assert o._ProcErrors() is X.eAbortOrFailed and reports == ["VFE_00490"]


def test_binds_task_emblem():
    import _rfw.fwssys.fwcore.ipc.tsk.taskemblem as te
    assert ph._TaskEmblem is te._TaskEmblem


# ---------------------------------------------------------------- unhandled exceptions

import _rfw.fwssys.fwerrh.logs.zeqexception as zx


class FwXcp(zx._ZeqException):
    """A framework exception whose kind and identity the test sets."""

    def __init__(self, kind, uid=1, task=7):
        super().__init__()
        self.kind, self.uid, self.task = kind, uid, task

    isZeqBaseXcp = property(lambda s: s.kind == "wrapped")
    _isLogXcp = property(lambda s: s.kind == "log")
    _isDieXcp = property(lambda s: s.kind == "die")
    uniqueID = property(lambda s: s.uid)
    dtaskUID = property(lambda s: s.task)


class UserXcp(zx._XTaskXcpBase):
    def __init__(self, uid):
        Exception.__init__(self)
        self.uid = uid

    uniqueID = property(lambda s: s.uid)


class OtherRoot(zx._ZeqXcpRootBase):
    pass


@pytest.fixture
def xcpLog(monkeypatch):
    """The logging calls of the unhandled-exception processing."""
    got = []
    monkeypatch.setattr(lp, "_LogUnhandledZeqBaseXcpEC", lambda c, x: got.append((c.name, x)))
    return got


def test_unhandled_exception_classes(reports, xcpLog):
    o = Owner()
    wrapped = FwXcp("wrapped")
    assert o._ProcUnhandledXcp(wrapped) is False and reports == [] and xcpLog == []  # not set up
    o._SetUpPcEH(o.md)
    assert o._ProcUnhandledXcp(ValueError("x")) is False and reports == ["VFE_00491"]
    assert o._ProcUnhandledXcp(OtherRoot()) is False and reports[-1] == "VFE_00492"
    assert o._ProcUnhandledXcp(FwXcp("other")) is False and reports[-1] == "VFE_00493"
    assert o._ProcUnhandledXcp(wrapped) is True and xcpLog == [("FE_00018", wrapped)]
    assert len(reports) == 3


@pytest.mark.parametrize("xcp, current, code", [
    (lambda e: FwXcp("log", uid=e.uid), "fatal", None),               # the task's current error
    (lambda e: FwXcp("die", uid=e.uid + 1), "fatal", None),           # another fatal error is current
    (lambda e: FwXcp("log", uid=e.uid + 1), "nonfatal", "VFE_00497"),
    (lambda e: FwXcp("log", task=8), "fatal", "VFE_00495"),            # another task's exception
    (lambda e: FwXcp("die"), None, "VFE_00496"),                       # no current own error
])
def test_unhandled_log_and_die_exceptions_agree_with_the_current_error(reports, xcpLog, xcp, current, code):
    o = Owner()
    o._SetUpPcEH(o.md)
    e = entry(fatal=current == "fatal")
    if current:
        assert o._AddError(e) is True and o._curOwnError is e
    reports.clear()
    assert o._ProcUnhandledXcp(xcp(e)) is False
    assert reports == ([code] if code else []) and xcpLog == []


def test_unhandled_user_task_exception(reports, xcpLog, monkeypatch):
    o = Owner()
    o._SetUpPcEH(o.md)
    e = entry()
    o._AddError(e)
    reports.clear()
    monkeypatch.setattr(lp, "_GetCurrentXTaskErrorEntry", lambda uid: e if uid == e.uid else None)
    assert o._ProcUnhandledXcp(UserXcp(e.uid)) is False and reports == []
    assert o._ProcUnhandledXcp(UserXcp(e.uid + 5)) is False and reports == ["VFE_00494"]


def test_escaped_exception_reaches_the_handler_through_the_client(reports, xcpLog):
    o = Owner()
    o._SetUpPcEH(o.md)
    wrapped = FwXcp("wrapped")
    assert o._HMPKBA(wrapped, bCaughtByApiXtor_=True) == X.eAbortOrFailed
    assert xcpLog == [("FE_00018", wrapped)]


# ------------------------------------------------ checked points, real objects

def test_foreign_entry_without_listener_right_is_told_by_the_missing_table_mutex(reports):
    o = Owner()
    o._SetUpPcEH(o.md)
    assert o._PcFaultHandler__md is None and o._PcFaultHandler__fb is None
    assert o._AddError(entry(task=8)) is False
    assert reports == ["VFE_00968"] and o._PcFaultHandler__b is None  # no VFE_00502, nothing stored
    own = entry()
    assert o._AddError(own) is True and o._curOwnError is own and reports == ["VFE_00968"]


def test_nothing_leaves_add_error(booked, reports):
    o = Owner()
    o._SetUpPcEH(o.md)

    class Unprintable(Interrupting):
        """Its text raises too, while the interrupt is booked."""

        @property
        def shortMessage(self):
            raise ValueError("no text")

    assert o._AddError(Unprintable(impact=HIGH)) is False
    assert booked == [] and reports == ["VFE_00968"]


from zeqkitrte.api.apiports import ITaskException  # noqa: E402


class _XTskXcp(ITaskException):
    """The public task exception: a user-task exception that is no framework
    exception (its name is what tells the front-end's task exception)."""

    def __init__(self, uid):
        super().__init__()
        self.uid = uid

    uniqueID = property(lambda s: s.uid)


class PlainTaskXcp(ITaskException):
    pass


def test_public_task_exception_is_settled_as_a_user_task_exception(reports, xcpLog, monkeypatch):
    o = Owner()
    o._SetUpPcEH(o.md)
    e = entry()
    o._AddError(e)
    monkeypatch.setattr(lp, "_GetCurrentXTaskErrorEntry", lambda uid: e if uid == e.uid else None)
    assert zx._IsXTXcp(_XTskXcp(e.uid))
    assert o._ProcUnhandledXcp(_XTskXcp(e.uid)) is False and reports == []
    assert o._ProcUnhandledXcp(_XTskXcp(e.uid + 1)) is False and reports == ["VFE_00494"]
    assert o._ProcUnhandledXcp(PlainTaskXcp()) is False and reports[-1] == "VFE_00491"  # not one of ours
    assert xcpLog == []


def test_unhandled_die_exceptions(reports, xcpLog):
    """Real die exceptions around real logged exceptions (the report
    processor's): own current error, another task's, orphaned, cleaned up."""
    from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskType
    from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT
    from _rfw.fwssys.fwerrh.coreerrhrp import _CoreErrhRP, _DieException
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    def die(task):
        e = _CoreErrhRP._CreateFaultLog("worker", task, LT.FTL, LT.FTL, shortMsg_="fatal",
                                        errCode_=_EFwErrorCode.FE_00102)
        e._SetErrorImpact(EI.eByFatalError)
        return e, _DieException(enclLogXcp_=e._loggedExceptionEnclosedBy)

    o = Owner()
    o.taskEmblem = _TaskEmblem(taskName_="worker", taskID_=7, threadUID_=7, taskType_=_ETaskType.eCoreTask)
    o._SetUpPcEH(o.md)
    e, x = die(7)
    assert o._AddError(e) is True and o._curOwnError is e
    assert o._ProcUnhandledXcp(x) is False and reports == []  # the task's current error
    assert o._ProcUnhandledXcp(die(8)[1]) is False and reports == ["VFE_00495"]  # another task's
    orphan = die(7)[1]
    orphan._enclosedLogXcp.CleanUp()  # cleaned up by its other holder
    assert orphan._isDieXcp and orphan.dtaskUID is None
    assert o._ProcUnhandledXcp(orphan) is False and reports[-1] == "VFE_00495"
    x.CleanUp()
    assert not x._isDieXcp and o._ProcUnhandledXcp(x) is False and reports[-1] == "VFE_00493"
    assert len(reports) == 3 and xcpLog == []


# A class that defines the handler's four fields anew (properties over the
# handler's own slots) has them read through its properties at every
# processing, not only at the first: the answer remembered for its class
# must say that it keeps none of the slots.
SLOT_NAMES = ("_PcFaultHandler__ma", "_PcFaultHandler__md", "_PcFaultHandler__b", "_PcFaultHandler__fb")


def test_fields_defined_anew_are_read_through_their_properties_at_every_processing(reports):
    reads = {n: 0 for n in SLOT_NAMES}

    def shadow(name):
        slot = FH.__dict__[name]

        def get(self):
            reads[name] += 1
            return slot.__get__(self, type(self))

        return property(get, slot.__set__)

    Shadowed = type("Shadowed", (Owner,), {n: shadow(n) for n in SLOT_NAMES})
    o = Shadowed()
    o._SetUpPcEH(o.md)
    o._AddError(entry(impact=EI.eByUserError))
    high = entry()
    FH.__dict__["_PcFaultHandler__b"].__get__(o, Shadowed).SetCurrentError(high, bForce_=True)
    seen = []
    for i in range(4):
        before = dict(reads)
        assert o._ProcErrors() is X.eStopOrNOK and len(o.callbacks) == i + 1
        seen.append({n: reads[n] - before[n] for n in SLOT_NAMES})
    for n in ("_PcFaultHandler__b", "_PcFaultHandler__fb"):
        assert all(s[n] >= 1 for s in seen), (n, seen)


class Resolving(Owner):
    """A task whose error callback resolves the error it is told of."""

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.callbacks.append((cbID_, curFE_, lstFFE_))
        if curFE_ is not None:
            curFE_.pending = False
        return X.eStopOrNOK


def test_errors_added_by_many_threads_while_tasks_step_are_each_handled_once():
    # Writers on several threads add errors to tasks whose own threads step
    # them meanwhile; a writer refused because its task still holds an error
    # tries again. Every accepted error is told to its task exactly once
    # (none lost, none twice) and let go once, and a step with no error held
    # goes on with the state's command.
    owners = [Resolving() for _ in range(3)]
    for o in owners:
        o._SetUpPcEH(o.md)
    perWriter, writers = 40, 4
    stop = threading.Event()
    accepted, failures = [[] for _ in range(writers)], []
    steps = [0] * len(owners)

    def step(i):
        o = owners[i]
        try:
            while not stop.is_set():
                assert o._ProcErrors() in (X.eContinueOrOK, X.eStopOrNOK)
                steps[i] += 1
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            failures.append(e)

    def write(w):
        try:
            for n in range(perWriter):
                o = owners[(w + n) % len(owners)]
                e = entry()
                deadline = time.monotonic() + 20
                while not o._AddError(e):
                    assert time.monotonic() < deadline, "an error was never accepted"
                    time.sleep(0)
                accepted[w].append((o, e))
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    steppers = [threading.Thread(target=step, args=(i,)) for i in range(len(owners))]
    feeders = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    for t in steppers + feeders:
        t.start()
    for t in feeders:
        t.join(timeout=60)
    everyone = [pair for got in accepted for pair in got]
    deadline = time.monotonic() + 20
    while any(e.cleaned == 0 for _, e in everyone) and time.monotonic() < deadline and not failures:
        time.sleep(0.001)
    stop.set()
    for t in steppers:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in steppers + feeders) and not failures
    assert len(everyone) == writers * perWriter
    for o in owners:
        told = [cur.uid for cb, cur, _ in o.callbacks]
        assert all(cb is CB.eAbortTaskDueToLcFailure for cb, _, _ in o.callbacks)
        assert sorted(told) == sorted(e.uid for owner, e in everyone if owner is o)
        assert o._PcFaultHandler__b.currentError is None and o._ProcErrors() is X.eContinueOrOK
    assert [e.cleaned for _, e in everyone] == [1] * len(everyone) and min(steps) > 0


class HeldAtCallback(Owner):
    """Notes whether another thread could take the data mutex while the abort callback ran."""

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        got = []
        t = threading.Thread(target=lambda: got.append(self.md.TakeNowait()))
        t.start()
        t.join(timeout=10)
        if got and got[0]:
            self.md.Give()
        self.callbacks.append((cbID_, got))
        return X.eStopOrNOK


def _cleaned_mutex(o):
    o.md.CleanUp()


def _handled_error(o):
    e = entry(impact=EI.eByUserError)
    assert o._AddError(e) and o._ProcErrors() is X.eContinueOrOK
    e.pending = False  # resolved: let go at the next look
    assert o._PcFaultHandler__b.currentError is None and e.cleaned == 1


@pytest.mark.parametrize("prepare, answer", [
    (lambda o: None, X.eContinueOrOK),       # never an error: no bin yet
    (_handled_error, X.eContinueOrOK),       # its bin is empty again
    (_cleaned_mutex, X.eAbortOrFailed),      # the data mutex refuses its take
    (lambda o: setattr(o._PcGetLifeProxy(), "failure", True), X.eContinueOrOK),
])
def test_steps_without_an_error_held(prepare, answer, reports):
    o = Owner()
    o._SetUpPcEH(o.md)
    prepare(o)
    assert o._ProcErrors() is answer and o.callbacks == [] and reports == []


def test_a_command_mapping_the_metaclass_gains_after_a_step_is_called(reports, monkeypatch):
    # the command class's metaclass found lacking the mapping is asked again
    # once it changed, and again once the change is undone
    o = Owner()
    o._SetUpPcEH(o.md)
    assert o._ProcErrors() is X.eContinueOrOK
    seen = []

    def mapping(xinst_):
        seen.append(xinst_)
        return X.eStopOrNOK

    monkeypatch.setattr(type(X), "MapExecState2ExecCmdID", property(lambda cls: mapping), raising=False)
    assert o._ProcErrors() is X.eStopOrNOK and seen == [o]
    monkeypatch.undo()
    assert o._ProcErrors() is X.eContinueOrOK and seen == [o] and reports == []


def test_the_abort_callback_of_a_step_without_errors_holds_the_data_mutex(reports, monkeypatch):
    monkeypatch.setattr(lp, "_CreateLogImplErrorEC", lambda errCode_, msg_=None: "entry")
    o = HeldAtCallback()
    o._SetUpPcEH(o.md)
    o.isAborting = True
    assert o._ProcErrors() is X.eStopOrNOK
    assert o.callbacks == [(CB.eAbortTaskDueToUnexpectedCall, [False])] and reports == ["VFE_00488"]


def test_a_step_finds_an_error_that_other_threads_keep_replacing():
    # Forced replacements of a held error leave no moment without one: every
    # step meanwhile is told of an error (the old one or the new one).
    o = Owner()
    o._SetUpPcEH(o.md)
    assert o._AddError(entry())
    stop, failures = threading.Event(), []

    def replace():
        try:
            b = o._PcFaultHandler__b
            while not stop.is_set():
                assert b.SetCurrentError(entry(), bForce_=True) is R.eErrBinOpResultEntryAdded
        except BaseException as e:  # noqa: BLE001 - reported by the test thread
            failures.append(e)

    threads = [threading.Thread(target=replace) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        answers = [o._ProcErrors() for _ in range(3000)]
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=60)
    assert not failures and not any(t.is_alive() for t in threads)
    assert set(answers) == {X.eStopOrNOK} and len(o.callbacks) == 3000
    assert all(cb is CB.eAbortTaskDueToLcFailure and cur.impact is HIGH for cb, cur, _ in o.callbacks)
