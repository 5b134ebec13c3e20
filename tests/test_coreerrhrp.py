"""The error-log report processor _CoreErrhRP and the die exception: the
module's shape, the die exception over every accepted and refused argument,
the entry creation over the log types, set-up and clean-up with the
class-wide die-exception target, and the report processing of an entry: the
impact pairs, the outcomes, the exception to raise, and the hand-back of the
log manager's state on every path."""
import gc
import textwrap
import threading
import weakref

import pytest

from conftest import run_scenario

import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwg.apigatea as aga
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.ipc.tsk.coretaskerror import _CoreTaskError, _TaskErrorExtended
from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT, _ETaskXPhaseID as XPH
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogPortOperationOption as OPT, _ELogType as LT
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwerrh.coreerrhrp import _CoreErrhRP as RP, _DieException as DX
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs import loggedexception as lxm
from _rfw.fwssys.fwerrh.logs import zeqexception as zx
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog, _FaultLog
from _rfw.fwssys.fwerrh.pcfaulthandler import _PcFaultHandler
from errlogadmin import ProxyInfo, TaskError, TaskInfo, TestData
from zeqkitrte.api.apiports import ITaskException

TID, MAIN_TID = 5101, 3001
HERE = __import__("os").path.dirname(__file__)


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(EC(errCode_).name))
    return got


@pytest.fixture
def release_mode():
    """Switches the framework exception's release mode; restores it on."""
    def switch(on):
        zx._ZeqException._DepInjection(_EDepInjCmd.eInject, on)
    yield switch
    switch(True)


class _XTskXcp(ITaskException):
    """The public task exception as the gateway registers it: keeps its
    task-exception record and answers the unique id from it. (Its name is
    what tells the front-end's task exception.)"""

    def __init__(self, txcp_):
        super().__init__()
        self.txcp = txcp_
        self.cleaned = 0

    uniqueID = property(lambda self: self.txcp._uniqueID)

    def CleanUp(self):
        self.cleaned += 1


@pytest.fixture
def task_xcp_slot():
    old = aga._GImpDpy._CXTskXcp
    aga._GImpDpy._CXTskXcp = _XTskXcp
    yield
    aga._GImpDpy._CXTskXcp = old


def emblem(tid=TID, rights=0, auto=False, name="worker"):
    if auto:  # an auto-enclosed host thread
        return _TaskEmblem(taskName_=name, taskID_=tid, threadUID_=7, taskType_=TT.eCoreThread,
                           trMask_=TR.eCoreTask | rights, threadNID_=threading.get_native_id(), bEnclHThrd_=True,
                           bAEnclHThrd_=True)
    return _TaskEmblem(taskName_=name, taskID_=tid, threadUID_=7, taskType_=TT.eCoreTask,
                       trMask_=TR.eCoreTask | rights)


def fatal(kind=LT.FTL, tid=TID, msg="fatal failed"):
    sox = kind._absValue == LT.FTL_SOX.value
    return RP._CreateFaultLog("worker", tid, LT.FTL, kind, shortMsg_=msg, errCode_=EC.FE_00102,
                              sysOpXcp_=ValueError("sys") if sox else None, xcpTraceback_="tb" if sox else None)


def user(tid=TID, msg="user failed"):
    return RP._CreateFaultLog("worker", tid, LT.ERR, LT.ERR, shortMsg_=msg, errCode_=EC.FE_00101)


# ---------------------------------------------------------------- module

def test_module_shape_names_and_no_gil():
    run_scenario("", """
        import sys
        from zeqkitrte._vexa._rfw.fwssys.fwerrh.coreerrhrp import _DieException, _CoreErrhRP
        from _rfw.fwssys.fwerrh.coreerrhrp import _DieException as D2, _CoreErrhRP as R2
        assert sys._is_gil_enabled() is False
        assert _DieException is D2 and _CoreErrhRP is R2
        import _rfw.fwssys.fwerrh.coreerrhrp as m
        own = [n for n, v in vars(m).items() if getattr(v, '__module__', None) == m.__name__]
        assert own == ['_DieException', '_CoreErrhRP'], own
        from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqException
        from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
        from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum
        assert _DieException.__bases__ == (_ZeqException,) and _CoreErrhRP.__bases__ == (_LifeProxyClient,)
        assert tuple(_CoreErrhRP.__slots__) == ('__pd',)
        E = _CoreErrhRP._EDieExceptionTarget
        assert issubclass(E, _FwIntEnum) and E.__qualname__ == '_CoreErrhRP._EDieExceptionTarget'
        assert [(e.name, e.value) for e in E] == [('eCoreMain', 0), ('eRESERVED', 1)]
        assert [n for n in vars(_DieException) if not n.startswith('__')] == [
            'shortMessage', '_uniqueID', '_taskID', '_ToString', '_CleanUp', '_DieException__isInvalid']
        # the log manager's bases combine
        from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
        class L(_CoreErrhRP, _AbsLogAdmin):
            pass
        x = L()
        assert x._CoreErrhRP__pd is None and x.ToString() == 'L' and x.CleanUp() is None
        assert sys._is_gil_enabled() is False
    """)


# ------------------------------------------------------------ die exception

ACCEPTED = [LT.FTL, LT.FTL_BU, LT.FTL_IE, LT.FTL_NIY, LT.FTL_SOE, LT.FTL_SOX, "nested"]


def log_xcp(kind):
    if kind == "nested":
        return lxm._LoggedExceptionNestedError(fatal()._loggedExceptionEnclosedBy,
                                               fatal(msg="later")._loggedExceptionEnclosedBy)
    return fatal(kind)._loggedExceptionEnclosedBy


@pytest.mark.parametrize("kind", ACCEPTED, ids=str)
def test_die_exception_around_a_logged_exception(kind):
    lx = log_xcp(kind)
    assert lx._isLogXcp
    x = DX(enclLogXcp_=lx)
    assert x._isDieXcp and x.xcpType is zx._EZeqXcpType.eDieException and not x._isLogXcp and not x.isZeqBaseXcp
    assert (x.uniqueID, x.dtaskUID, x.shortMessage, x.errorCode) == (lx.uniqueID, lx.dtaskUID, lx.shortMessage,
                                                                     lx.errorCode)
    assert x.uniqueID is not None and x.dtaskUID == TID and x.dtaskName is None
    assert x._enclosedLogXcp is lx and x.message == lx.shortMessage
    assert str(x) == x.ToString() == f"_DieException[{lx.uniqueID}]\n\n{lx.ToString()}"
    with pytest.raises(zx._ZeqXcpRootBase) as caught:
        raise x
    assert caught.value is x
    x.CleanUp()
    assert x._isDieXcp is False and x.xcpType is None and x.ToString() is None and str(x) == ""
    assert [x.uniqueID, x.dtaskUID, x.shortMessage, x.errorCode, x._DieException__isInvalid] == [None] * 4 + [True]
    assert lx.uniqueID is None and lx._enclosedFatalEntry is None  # cleaned up with it


def test_orphaned_die_exception():
    lx = log_xcp(LT.FTL)
    x = DX(enclLogXcp_=lx)
    lx.CleanUp()  # by its other holder
    assert [x.uniqueID, x.dtaskUID, x.shortMessage, x.ToString()] == [None] * 4
    assert x._DieException__isInvalid and x._isDieXcp is True
    x.CleanUp()
    assert x._isDieXcp is False


REFUSED = [
    ("none", lambda: None, "NoneType"),
    ("plain", lambda: ValueError("x"), "ValueError"),
    ("wrapped", lambda: zx._ZeqBaseException(ValueError("x")), "_ZeqBaseException"),
    ("die", lambda: DX(enclLogXcp_=log_xcp(LT.FTL)), "_DieException"),
]


@pytest.mark.parametrize("name, make, typeName", REFUSED, ids=[r[0] for r in REFUSED])
def test_die_exception_refuses(release_mode, name, make, typeName):
    arg = make()
    release_mode(False)
    with pytest.raises(SystemExit) as ex:
        DX(enclLogXcp_=arg)
    assert str(ex.value) == f"Bad enclosed exception objetc {typeName}."
    release_mode(True)
    x = DX(enclLogXcp_=arg)
    assert x._DieException__isInvalid and x._isDieXcp is False and x.xcpType is None
    assert [x.uniqueID, x.dtaskUID, x.shortMessage, x.errorCode, x.message, x.ToString()] == [None] * 6
    assert str(x) == "" and x.CleanUp() is None


# ---------------------------------------------------------- entry creation

CLASSES = {LT.FTL: "_LoggedExceptionFatal", LT.XFTL: "_LoggedExceptionFatal", LT.FTL_BU: "_LoggedExceptionBadUse",
           LT.FTL_IE: "_LoggedExceptionImplError", LT.FTL_NIY: "_LoggedExceptionNotImplemented",
           LT.FTL_SOE: "_LoggedExceptionSystemOpERR", LT.FTL_SOX: "_LoggedExceptionSystemOpXCP",
           LT.XFTL_SOX: "_LoggedExceptionSystemOpXCP"}


@pytest.mark.parametrize("lt", list(LT), ids=lambda t: t.name)
def test_create_fault_log_over_the_log_types(reports, lt):
    sysXcp = ValueError("caught")
    args = dict(shortMsg_="short", longMsg_="long", errCode_=EC.FE_00101, sysOpXcp_=sysXcp, xcpTraceback_="the tb",
                xrn_=4)
    if lt._absValue < LT.ERR.value:
        assert RP._CreateFaultLog("worker", TID, LT.FTL, lt, **args) is None
    elif lt._absValue < LT.FTL.value:
        for group in (LT.ERR, LT.FTL, LT.XERR, None):  # whatever the group
            e = RP._CreateFaultLog("worker", TID, group, lt, **args)
            assert type(e) is _FaultLog and e.isValid and not e.isFatalError
            assert (e.logType, e.errorCode, e.dtaskName, e.dtaskUID, e.shortMessage, e.longMessage, e.xrNumber) == (
                lt, EC.FE_00101, "worker", TID, "short", "long", 4)
            assert e._causedBySystemException is None and e._loggedExceptionEnclosedBy is None
            assert e.errorImpact is None
    elif lt not in CLASSES:  # produced only by the nested-error exception itself
        with pytest.raises(KeyError):
            RP._CreateFaultLog("worker", TID, LT.FTL, lt, **args)
    else:
        e = RP._CreateFaultLog("worker", TID, LT.FTL, lt, **args)
        lx = e._loggedExceptionEnclosedBy
        assert type(e) is _FatalLog and type(lx).__name__ == CLASSES[lt] and lx._enclosedFatalEntry is e
        assert e.logType is lt  # bFwApiLog_ from the log type
        assert (e.errorCode, e.dtaskName, e.dtaskUID, e.shortMessage, e.longMessage, e.xrNumber) == (
            EC.FE_00101, "worker", TID, "short", "long", 4)
        bx = e._causedBySystemException
        if lt._absValue == LT.FTL_SOX.value:
            assert bx._enclosedXcp is sysXcp and bx.traceback == "the tb"
        else:
            assert bx is None
        assert e.errorImpact is None
    assert reports == []


@pytest.mark.parametrize("group", [LT.ERR, LT.XFTL, LT.FTL_IE, None], ids=str)
def test_fatal_request_needs_the_fatal_group(reports, group):
    assert RP._CreateFaultLog("worker", TID, group, LT.FTL_IE, shortMsg_="x") is None
    assert reports == ["VFE_00453"]


# --------------------------------------------------------- set-up, clean-up

def test_set_up_target_and_clean_up():
    """The class-wide target is none only in a fresh process."""
    run_scenario(f"import sys\nsys.path.insert(0, {HERE!r})\n", """
        from _rfw.fwssys.fwcore.logging import vlogport
        from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT
        from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
        from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskType as TT
        from _rfw.fwssys.fwerrh.coreerrhrp import _CoreErrhRP as RP
        from errlogadmin import ProxyInfo, TaskError, TaskInfo, TestData
        R = []
        vlogport._LogOEC = lambda bFatal_, errCode_: R.append(errCode_.name)
        emb = _TaskEmblem(taskName_='w', taskID_=7, threadUID_=7, taskType_=TT.eCoreTask)
        def report(p, d):
            order = []
            pi = ProxyInfo(TaskInfo(emb, TaskError('cur', order)))
            e = RP._CreateFaultLog('w', 7, LT.ERR, LT.ERR, shortMsg_='u')
            if d is not None:
                d.LockApi(); d.SetPendingTaskID(7); d.calls.clear()
            try:
                return p._RPProcessFaultLog(e, pi, False), order, pi, e
            finally:
                assert pi.cleaned == 1
                if d is not None:
                    assert d.depth == 0 and d.pending is None and d.names().count('UnlockApi') == 1
        p = RP()
        # before any set-up: the target is none, nobody is notified; without
        # a data object the hand-back fails on it and that failure passes on
        try:
            report(p, None)
            raise AssertionError('no failure')
        except AttributeError:
            pass
        assert R == ['VFE_00454']
        d = TestData()
        p._CoreErrhRP__pd = d  # planted without the set-up
        res, order, pi, e = report(p, d)
        assert res is None and order == [] and R == ['VFE_00454'] * 2 and e.errorImpact is None and d.printed == []
        # set up: the target is eCoreMain from now on
        assert p._RPSetUp(d) is True and p._CoreErrhRP__pd is d
        p.__init__()  # a repeated initialisation keeps the data object
        assert p._CoreErrhRP__pd is d
        res, order, pi, e = report(p, d)
        assert res is None and order == [('cur', e.errorImpact)] and d.printed == [e] and len(R) == 2
        # clean-up: the data object goes, the target stays
        p._CleanUp()
        assert p._CoreErrhRP__pd is None and p._PcIsLifeProxySet() is False
        q, d2 = RP(), TestData()
        assert q._RPSetUp(d2) is True
        res, order, pi, e = report(q, d2)
        assert d2.printed == [e] and len(R) == 2
        # a second set-up replaces the data object
        assert q._RPSetUp(d) is True and q._CoreErrhRP__pd is d
    """)


# ---------------------------------------------------------- report processing

@pytest.fixture
def rp():
    d = TestData()
    p = RP()
    assert p._RPSetUp(d) is True
    return p, d


def process(rp, entry, pinfo, xt=False, subSeq=None, **kw):
    """One hand-over as the log manager makes it: lock taken, pending task
    set; afterwards every hand-back item is checked."""
    p, d = rp
    d.calls.clear()
    d.subSeqXcp = subSeq
    d.LockApi()
    d.SetPendingTaskID(TID)
    d.calls.clear()
    try:
        return p._RPProcessFaultLog(entry, pinfo, xt, **kw)
    finally:
        handed_back(d, pinfo)


def handed_back(d, pinfo):
    assert pinfo is None or pinfo.cleaned == 1
    assert d.pending is None and d.subSeqXcp is None
    assert d.depth == 0 and d.names().count("UnlockApi") == 1 and ("SetPendingTaskID", None, 1) in d.calls


def lock_is_free(d):
    got = []
    t = threading.Thread(target=lambda: got.append(d.lock.acquire(timeout=5) and (d.lock.release() or True)))
    t.start()
    t.join(10)
    return got == [True]


# The impact pairs: entry, the rights of the reporting task and of the
# framework main task (None: no main task info), the codes, who is notified
# in which order, and whether the entry carries the main task's impact
# mutex. (The pair of a target that is not eCoreMain is in the set-up test:
# the target is set for the rest of the process.)
PAIRS = [
    ("fatal, no main, target", True, TR.eDieXcpTarget, None, [], ["cur"]),
    ("fatal, no main, no right", True, TR.eErrorObserver, None, ["VFE_00455", "VFE_00457"], []),
    ("fatal, main delegates", True, 0, TR.eDieXcpDelegateTarget, [], ["main", "cur"]),
    ("fatal, main without delegate right", True, TR.eDieXcpTarget, TR.eDieXcpTarget | TR.eErrorObserver,
     ["VFE_00456", "VFE_00458"], []),
    ("user, no main", False, 0, None, [], ["cur"]),
    ("user, main observes", False, 0, TR.eErrorObserver, [], ["main", "cur"]),
    ("user, main does not observe", False, TR.eErrorObserver, TR.eDieXcpDelegateTarget, ["VFE_00458"], []),
]


@pytest.mark.parametrize("name, isFatal, curRights, mainRights, codes, notified", PAIRS, ids=[r[0] for r in PAIRS])
def test_impact_pairs(rp, reports, name, isFatal, curRights, mainRights, codes, notified):
    order = []
    mtx = _Mutex()
    main = None if mainRights is None else TaskInfo(emblem(MAIN_TID, mainRights), TaskError("main", order), mtx)
    pi = ProxyInfo(TaskInfo(emblem(TID, curRights), TaskError("cur", order)), main)
    e = fatal() if isFatal else user()
    res = process(rp, e, pi)
    impact = EI.eByFatalError if isFatal else EI.eByUserError
    assert reports == codes
    assert order == [(who, impact) for who in notified]
    if not notified:
        assert e.errorImpact is None and res is None and rp[1].printed == []
        return
    assert e.errorImpact is impact
    assert e._FaultLog__m is (mtx if main is not None else None)
    if isFatal:
        # printed when it happens, before the exception is raised
        assert type(res) is DX and res._enclosedLogXcp is e._loggedExceptionEnclosedBy and rp[1].printed == [e]
    else:
        assert res is None and rp[1].printed == [e]
        assert rp[1].calls[-1] == ("LMPrint", None, 0)  # the entry alone, after the lock was given back


class Owner(_PcFaultHandler):
    """A task with a real task error object and fault handler: its error
    callback puts the entry into its fault handler."""

    def __init__(self, tid, rights):
        super().__init__()
        self.md = _Mutex()
        self.taskEmblem = emblem(tid, rights)
        listener = bool(rights & (TR.eDieXcpTarget | TR.eDieXcpDelegateTarget))
        cls = _TaskErrorExtended if listener else _CoreTaskError
        self.taskError = cls(self.md, self.taskEmblem, _CoreCallable(self._AddError))
        self.xrNumber, self.isAborting = 0, False
        self._SetUpPcEH(self.md)
        assert self._isForeignErrorListener is listener

    def info(self, mtx=None):
        return TaskInfo(self.taskEmblem, self.taskError, mtx)


@pytest.mark.parametrize("isFatal", [True, False], ids=["fatal", "user"])
def test_real_task_errors_and_fault_handlers(rp, reports, isFatal):
    main = Owner(MAIN_TID, TR.eDieXcpTarget | TR.eDieXcpDelegateTarget | TR.eErrorObserver)
    cur = Owner(TID, TR.eDieXcpTarget)
    mtx = _Mutex()
    e = fatal() if isFatal else user()
    res = process(rp, e, ProxyInfo(cur.info(), main.info(mtx)))
    assert reports == [] and e._FaultLog__m is mtx
    assert cur.taskError._currentErrorEntry is e and cur._curOwnError is e
    pending = main._PcFaultHandler__fb.GetAllPending(bFatalErrorsOnly_=isFatal)
    if isFatal:
        assert pending == [e] and type(res) is DX and res.uniqueID == e.uniqueID
    else:
        assert main._PcFaultHandler__fb.feeBinTableSize == 1 and res is None and rp[1].printed == [e]
    assert main._curOwnError is None


def no_main(order, rights=TR.eDieXcpTarget, **te):
    return ProxyInfo(TaskInfo(emblem(TID, rights), TaskError("cur", order, **te)))


class Boom(Exception):
    pass


class FwBoom(zx._ZeqException):
    def __init__(self):
        super().__init__(zx._EZeqXcpType.eInternalErrorException, "fw")
        self.cleaned = 0

    def CleanUp(self):
        self.cleaned += 1


@pytest.mark.parametrize("isFatal", [True, False], ids=["fatal", "user"])
@pytest.mark.parametrize("how", ["refuses", "builtin", "framework", "user-task"])
def test_failed_notification(rp, reports, task_xcp_slot, isFatal, how):
    order = []
    raised = {"refuses": None, "builtin": Boom("x"), "framework": FwBoom(),
              "user-task": _XTskXcp(zx._XTaskXcpImpl(uid_=1))}[how]
    ref = weakref.ref(raised) if how == "builtin" else None
    e = fatal() if isFatal else user()
    S = fatal(msg="subsequent")._loggedExceptionEnclosedBy
    res = process(rp, e, no_main(order, answer=False, raises=raised), subSeq=S)
    assert res is None and rp[1].printed == [] and len(order) == 1 and reports == []
    assert e.errorImpact is EI.eNIByProcessingFailure
    assert S.uniqueID is None  # the subsequent exception is cleaned up
    if how == "framework":
        assert raised.cleaned == 1
    elif how == "user-task":
        assert raised.cleaned == 0  # a user-task exception stays its task's
    elif how == "builtin":
        del raised
        gc.collect()
        assert ref() is None  # wrapped, cleaned up and dropped


def test_notified_task_lowers_the_impact(rp, reports):
    order = []
    e, S = fatal(), fatal(msg="subsequent")._loggedExceptionEnclosedBy
    res = process(rp, e, no_main(order, lower=EI.eNIByOwnerCondition), subSeq=S)
    assert res is None and e.errorImpact is EI.eNIByOwnerCondition and rp[1].printed == []
    assert S.uniqueID is None  # cleaned up here too


@pytest.mark.parametrize("kw", [dict(logportOpOption_=OPT.eSetErrorOnly), dict(bUnhandledZeqBaseXcp_=True)], ids=str)
@pytest.mark.parametrize("isFatal", [True, False], ids=["fatal", "user"])
def test_set_error_only_and_unhandled_wrapped(rp, reports, kw, isFatal):
    order = []
    e, S = (fatal() if isFatal else user()), fatal(msg="subsequent")._loggedExceptionEnclosedBy
    res = process(rp, e, no_main(order), subSeq=S, **kw)
    # a fatal error is printed all the same; a user error only set is not
    assert res is None and len(order) == 1 and e.hasErrorImpact and S.uniqueID is None
    assert rp[1].printed == ([e] if isFatal else [])


def test_other_options_keep_their_outcome(rp):
    e = user()
    assert process(rp, e, no_main([]), logportOpOption_=OPT.eStrictEcMatch) is None and rp[1].printed == [e]


def impl_of(res):
    x = res.txcp
    return (x._uniqueID, x._message, x._errorCode, x._traceback, x._callstack, x._isDieXcp)


@pytest.mark.parametrize("kind", [LT.FTL, LT.FTL_SOX, LT.XFTL], ids=str)
def test_user_task_exception(rp, reports, task_xcp_slot, kind):
    # by the task-level flag
    e = fatal(kind)
    lx = e._loggedExceptionEnclosedBy
    res = process(rp, e, no_main([]), xt=True)
    assert type(res) is _XTskXcp and zx._IsXTXcp(res)
    assert impl_of(res) == (lx.uniqueID, lx.message, lx.errorCode, lx.traceback, lx.callstack, True)
    assert res.uniqueID == e.uniqueID and lx.callstack
    # by the recorded phase of user-task work
    e = fatal(kind)
    e._Adapt(eTaskExecPhaseID_=XPH.eXTaskRun)
    assert e.taskXPhase is XPH.eXTaskRun and fatal(kind).taskXPhase is None
    assert type(process(rp, e, no_main([]))) is _XTskXcp
    # framework work: the die exception
    e = fatal(kind)
    e._Adapt(eTaskExecPhaseID_=XPH.eFwHandling)
    res = process(rp, e, no_main([]))
    assert type(res) is DX and res._enclosedLogXcp is e._loggedExceptionEnclosedBy and reports == []


def test_nested_logged_exception_with_a_subsequent_one(rp, reports, task_xcp_slot):
    for xt in (False, True):
        e = fatal()
        S = fatal(msg="subsequent")._loggedExceptionEnclosedBy
        res = process(rp, e, no_main([]), xt=xt, subSeq=S)
        if xt:
            assert type(res) is _XTskXcp and res.txcp._uniqueID == e.uniqueID
            L = e._loggedExceptionEnclosedBy
        else:
            L = res._enclosedLogXcp
        assert type(L) is lxm._LoggedExceptionNestedError and L._nestedLogXcp is S and L._enclosedFatalEntry is e
        assert S.uniqueID is not None  # handed on, not cleaned up
    assert reports == []


def test_exception_to_raise_that_cannot_be_built(rp, reports, task_xcp_slot):
    # a fatal entry that no logged exception carries
    e = _FatalLog(LT.FTL, EC.FE_00102, taskName_="worker", taskID_=TID, shortMsg_="bare")
    S = fatal(msg="subsequent")._loggedExceptionEnclosedBy
    assert process(rp, e, no_main([]), subSeq=S) is None
    assert reports == ["VFE_00459"] and e.errorImpact is EI.eByFatalError and S.uniqueID is None
    # a registered class that answers no task exception
    aga._GImpDpy._CXTskXcp = lambda txcp_: object()
    assert process(rp, fatal(), no_main([]), xt=True) is None and reports[-1] == "VFE_00461"


# --------------------------------------------- the hand-back on every path

def test_auto_enclosed_fatal_entry_is_handed_back(rp, reports):
    order = []
    e, S = fatal(), fatal(msg="subsequent")._loggedExceptionEnclosedBy
    emb = emblem(TID, TR.eDieXcpTarget, auto=True)
    assert emb.isAutoEnclosed
    pi = ProxyInfo(TaskInfo(emb, TaskError("cur", order)))
    assert process(rp, e, pi, subSeq=S) is None
    assert reports == ["VFE_00979"] and order == [] and e.errorImpact is None and S.uniqueID is None
    assert lock_is_free(rp[1])
    # a user error of the same thread is processed
    pi = ProxyInfo(TaskInfo(emb, TaskError("cur", order)))
    assert process(rp, user(), pi) is None and len(order) == 1 and len(rp[1].printed) == 1


class RaisingEmblem:
    dtaskUID = TID

    @property
    def isAutoEnclosed(self):
        raise RuntimeError("emblem")


class RaisingData(TestData):
    def __init__(self, where):
        super().__init__()
        self.where = where

    def SetPendingTaskID(self, pendingTaskID_):
        super().SetPendingTaskID(pendingTaskID_)
        if self.where == "pending" and pendingTaskID_ is None:
            raise RuntimeError("pending")

    def LMPrint(self, le_, color_=None):
        super().LMPrint(le_, color_)
        if self.where == "print":
            raise RuntimeError("print")


@pytest.mark.parametrize("where", ["emblem", "pending", "print"])
def test_exception_outside_the_notifications_is_handed_back(reports, where):
    d = RaisingData(where)
    p = RP()
    assert p._RPSetUp(d)
    order = []
    emb = RaisingEmblem() if where == "emblem" else emblem(TID, TR.eDieXcpTarget)
    pi = ProxyInfo(TaskInfo(emb, TaskError("cur", order)))
    S = fatal(msg="subsequent")._loggedExceptionEnclosedBy
    with pytest.raises(RuntimeError) as ex:  # the emblem is read for a fatal entry
        process((p, d), fatal() if where == "emblem" else user(), pi, subSeq=S)
    assert str(ex.value) == where and lock_is_free(d) and S.uniqueID is None
    assert order == ([] if where == "emblem" else [("cur", EI.eByUserError)])


@pytest.mark.parametrize("isFatal", [True, False], ids=["fatal", "user"])
@pytest.mark.parametrize("missing", ["record", "emblem"])
@pytest.mark.parametrize("withMain", [False, True], ids=["no main", "main"])
def test_missing_task_record_or_emblem(rp, reports, isFatal, missing, withMain):
    order = []
    cur = None if missing == "record" else TaskInfo(None, TaskError("cur", order))
    main = TaskInfo(emblem(MAIN_TID, TR.eDieXcpDelegateTarget | TR.eErrorObserver), TaskError("main", order), _Mutex())
    e = fatal() if isFatal else user()
    res = process(rp, e, ProxyInfo(cur, main if withMain else None))
    if isFatal and not withMain:
        assert reports == ["VFE_00455", "VFE_00457"] and order == [] and res is None
        return
    assert reports == []
    who = (["main"] if withMain else []) + ([] if missing == "record" else ["cur"])
    assert [w for w, _ in order] == who
    if missing == "record":  # no error object: a refused notification
        assert res is None and e.errorImpact is EI.eNIByProcessingFailure and rp[1].printed == []
    else:
        assert (type(res) is DX) if isFatal else (res is None and rp[1].printed == [e])


def test_proxy_info_none_is_no_task_record(rp, reports):
    e = user()
    assert process(rp, e, None) is None and e.errorImpact is EI.eNIByProcessingFailure
