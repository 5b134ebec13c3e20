"""Test support for the lifecycle guard (never used by the package): a
lifecycle manager played by the tests, its set-up runner, a recording
semaphore and a monitor whose alive answers the test sets."""
import threading
import types

from _rfw.fwssys.assys.ifs.tiflifemgr import _TILcManager
from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _PySemaphore
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID, _ILifeGuard
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure, _LifeXStateHistory
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC

PASS = 4711
WAIT = 30  # bound of every wait, seconds

REPORTS = []
TEXTS = []  # (code, text) of the fatal lines with a text


def capture_reports():
    """Codes of the code-only lines and of the fatal lines with a text, in
    order (fatal flag kept); the texts of the latter in TEXTS."""
    vlogport._LogOEC = lambda bFatal_, errCode_: REPORTS.append(EC(errCode_).name)
    logport._LogBadUseEC = lambda errCode_, msg_=None: REPORTS.append(EC(errCode_).name)

    def fatal_with_text(errCode_, msg_=None, bECSM_=False):
        REPORTS.append(EC(errCode_).name)
        TEXTS.append((EC(errCode_).name, msg_))
    vlogport._XLogFatalEC = fatal_with_text
    return REPORTS


class RecSem(_PySemaphore):
    """A host semaphore that records each release with its thread."""

    def __init__(self, v=0):
        super().__init__(v)
        self.releases = []

    def release(self, n=1):
        self.releases.append(threading.current_thread().name)
        super().release(n)


class Runner(_AbsSlotsObject):
    """The set-up runner record the guard reads."""
    __slots__ = ("_p", "_a", "_m", "_bS", "cleaned")

    def __init__(self, p=PASS, a=None, m=None):
        super().__init__()
        self._p, self._a, self._m, self._bS, self.cleaned = p, a, m, None, False

    @property
    def isLifeMgrSetupRunnerSucceeded(self):
        return bool(self._bS)

    def _CleanUp(self):
        self.cleaned = True


class Manager(_TILcManager):
    """The lifecycle manager as the tests play it: records what reaches its
    four operations (with the thread), runs a set-up the test gives it."""

    def __init__(self, setup=None, on_failure=None, on_request=None, on_finalize=None):
        super().__init__(PASS)
        self.calls = []
        self.setup, self.on_failure, self.on_request, self.on_finalize = setup, on_failure, on_request, on_finalize

    def _rec(self, *a):
        self.calls.append(a + (threading.current_thread().name,))

    def _HMBS(self, ppass_, startOptions_, mainXT_=None):
        self._rec("HMBS", ppass_, startOptions_, mainXT_)
        return True if self.setup is None else self.setup()

    def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
        self._rec("failure", failedCompID_, atask_, bPrvRequestReply_)
        if self.on_failure:
            self.on_failure(failedCompID_, frcError_, atask_, bPrvRequestReply_)

    def _TIFOnLcShutdownRequest(self, sdRequest_):
        self._rec("request", sdRequest_)
        if self.on_request:
            self.on_request(sdRequest_)

    def _TIFFinalizeStopFW(self, bCleanUpLifeMgr_):
        self._rec("finalize", bCleanUpLifeMgr_)
        if self.on_finalize:
            self.on_finalize()

    def names(self):
        return [c[0] for c in self.calls]


class MainTLB:
    """The framework main task's monitor record as the guard reads it; with
    `cease` (a cease state) also its cease record."""

    def __init__(self, running=False, elapsed=1234, cease=None):
        self.isRunning, self.elapsedTimeSinceLastUpdate = running, elapsed
        if cease is not None:
            self.lcCeaseTLB = types.SimpleNamespace(ceaseState=cease)


class FakeMon(_LcMonitorImpl):
    """A real monitor whose alive answers, main record and main-runnable
    offer the test sets (None: the real monitor's answer)."""

    def __init__(self, hist, freq=None):
        super().__init__(PASS, _HCLZ(), hist)
        self.triple, self.main, self.byMR, self.freq = None, None, None, freq
        self.counter = 0

    def _GetAliveCounter(self):
        if callable(self.triple):
            return self.triple()
        return (None, None, None) if self.triple is None else self.triple

    @property
    def _mainTLB(self):
        return self.main

    @property
    def _isCsdsByMR(self):
        return super()._isCsdsByMR if self.byMR is None else self.byMR

    @property
    def _lcMonRunPhaseFreqMS(self):
        return self.freq


def fatal(code=EC.FE_00101, task=None, own=False):
    """A fatal error entry with an impact (of the task, when given; with
    `own` it also carries the task's name and id, so that the task's fault
    handler takes it for an error of its own)."""
    from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
    from _rfw.fwssys.fwcore.logging.logconsts import _ELogType, _EErrorImpact
    name, uid = (task.dtaskName, task.dtaskUID) if own else ("t1", 7)
    e = _FatalLog(_ELogType.FTL, code, taskName_=name, taskID_=uid, shortMsg_="broken")
    e._SetErrorImpact(_EErrorImpact.eByFatalError)
    if task is not None:
        e._SetTaskInstance(task)
    return e


def history():
    h = _LifeXStateHistory(PASS)
    _LcFailure._SetLifeXStateHistory(h)
    return h


def wait_for(pred, timeout=WAIT):
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.005)
    return pred()


__all__ = ["PASS", "WAIT", "REPORTS", "TEXTS", "capture_reports", "RecSem", "Runner", "Manager", "MainTLB", "FakeMon",
           "history", "fatal", "wait_for", "_ELcCompID", "_ILifeGuard", "_ELcSDRequest", "_LcFailure", "EC"]
