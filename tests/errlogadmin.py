"""Test support for the report processor (never used by the package): a
small log manager that drives _CoreErrhRP as the log manager does (its
calling protocol, not its filtering, counting or history), and the data
object it hands to the report processor, which records what the report
processor does with it. Until the real log manager exists the tests use
these; the real one replaces them where it can."""
import threading

from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _ELogPortOperationOption, _ELogType
from _rfw.fwssys.fwerrh.coreerrhrp import _CoreErrhRP


class TestData:
    """Stands for the log manager's data object: a re-entrant log API lock
    whose takes and gives it counts, the pending task, the subsequent
    exception and the printed entries; every call the report processor makes
    is recorded with the lock depth at that moment."""

    __test__ = False  # not a test class

    def __init__(self):
        self.lock = threading.RLock()
        self.depth = 0
        self.pending = None
        self.subSeqXcp = None
        self.printed = []
        self.calls = []

    def LockApi(self):
        self.lock.acquire()
        self.depth += 1

    def UnlockApi(self, bFullUnlock_=False):
        self.calls.append(("UnlockApi", self.depth))
        self.depth -= 1
        self.lock.release()

    def SetPendingTaskID(self, pendingTaskID_):
        self.calls.append(("SetPendingTaskID", pendingTaskID_, self.depth))
        self.pending = pendingTaskID_

    def LMPrint(self, le_, color_=None):
        self.calls.append(("LMPrint", color_, self.depth))
        self.printed.append(le_)

    def names(self):
        return [c[0] for c in self.calls]


class TaskInfo:
    """The task record of a proxy info, as the report processor reads it."""

    def __init__(self, emblem, taskError, mtx=None):
        self.taskEmblem, self.taskError, self._errorImpactSyncMutex = emblem, taskError, mtx
        self.dtaskUID = None if emblem is None else emblem.dtaskUID


class ProxyInfo:
    """The per-report snapshot: the reporting task's record and the
    framework main task's (or None); counts its clean-ups."""

    def __init__(self, cur, main=None):
        self.curTaskInfo, self.coreMainInfo, self.cleaned = cur, main, 0

    def CleanUp(self):
        self.cleaned += 1


class TaskError:
    """A task error object that accepts, refuses, raises or lowers the impact
    of what it is notified of; every notification is appended to `order`
    with the entry's impact at that moment."""

    def __init__(self, who, order, answer=True, raises=None, lower=None):
        self.who, self.order, self.answer, self.raises, self.lower = who, order, answer, raises, lower

    def _OnErrorNotification(self, errLog_):
        self.order.append((self.who, errLog_.errorImpact))
        if self.raises is not None:
            raise self.raises
        if self.lower is not None:
            errLog_._UpdateErrorImpact(self.lower)
        return self.answer


class TestLogAdmin(_CoreErrhRP, _AbsLogAdmin):
    """The report processor's calling protocol as the log manager follows
    it: error and fatal requests make their entry, get the task facts the
    log manager records on it (execution phase, task instance) and are
    handed over with the log API lock held and the reporting task pending;
    other requests are printed. Requests of a thread without proxy info are
    kept in `direct`."""

    __test__ = False

    def __init__(self, proxy):
        _CoreErrhRP.__init__(self)
        self.d = TestData()
        self.direct = []
        self._PcSetLifeProxy(proxy)
        assert self._RPSetUp(self.d)

    def _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None, xcpTraceback_=None, unhZeqBaseXcp_=None,
                logportOpOption_=None):
        if logType_._absValue < _ELogType.ERR.value:
            print(msg_)
            return None
        pinfo = self._PcGetCurProxyInfo()
        if pinfo is None:
            self.direct.append((logType_, msg_, errCode_))
            return None
        group = _ELogType.FTL if logType_._absValue >= _ELogType.FTL.value else _ELogType.ERR
        ti = pinfo.curTaskInfo
        e = _CoreErrhRP._CreateFaultLog(ti.dtaskName, ti.dtaskUID, group, logType_, shortMsg_=msg_, errCode_=errCode_,
                                        sysOpXcp_=sysOpXcp_, xcpTraceback_=xcpTraceback_, xrn_=ti.xrNumber)
        if e is None:
            pinfo.CleanUp()
            return None
        e._Adapt(eTaskExecPhaseID_=ti.taskXPhase)
        e._SetTaskInstance(ti._taskInst)
        self.d.LockApi()
        self.d.SetPendingTaskID(ti.dtaskUID)
        res = self._RPProcessFaultLog(e, pinfo, logType_.isFwApiLogType,
                                      bUnhandledZeqBaseXcp_=unhZeqBaseXcp_ is not None,
                                      logportOpOption_=logportOpOption_ or _ELogPortOperationOption.eDontCare)
        return None if ti.isAutoEnclosed else res

    def _GetCurrentXTaskErrorEntry(self, xuErrUniqueID_):
        pinfo = self._PcGetCurProxyInfo()
        try:
            te = pinfo.curTaskInfo.taskError if pinfo and pinfo.curTaskInfo else None
            e = te._currentErrorEntry if te is not None else None
            return e if e is not None and e.uniqueID == xuErrUniqueID_ else None
        finally:
            if pinfo:
                pinfo.CleanUp()

    def install(self):
        _AbsLogAdmin._sgltn = self
        return self

    @staticmethod
    def uninstall():
        _AbsLogAdmin._sgltn = None
