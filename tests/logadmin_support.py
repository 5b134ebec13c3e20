"""Test support for the log manager (never used by the package): a lifecycle
proxy stand-in whose proxy information the test plants, the task records,
task instances and task error objects the log manager and the report
processor read, a fixture that installs a real log manager over a real
start-up configuration (and ends it afterwards), and readers of what a
request left behind (counts, history, lock, pending task, printed lines)."""
import re
import threading
import types

import pytest

from lifeproxy_support import configure_logging, end_log_managers, startup_config  # noqa: F401
from taskharness import LifeProxy

from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC

WAIT = 10.0
LIMIT = "_LogAdminData__API_LOCK_WAIT_LIMIT_S"
COUNTED = (LT.FTL, LT.ERR, LT.WNG, LT.INF, LT.DBG, LT.TRC, LT.KPI, LT.FREE)
_ANSI = re.compile(r"\x1b\[[0-9;]*m")
RED = "\x1b[31m"


class Task:
    """A task instance: its lifecycle component id (None: it has none)."""

    def __init__(self, compID=_ELcCompID.eXTask):
        self.compID = compID
        self.isAborting = self.isTerminated = False
        self.states = []  # the states requested, in order

    def GetLcCompID(self):
        return self.compID

    def _CheckSetTaskStatus(self, newState_):
        self.states.append(newState_)


class TaskError:
    """A task's error object: accepts each notification and makes the entry
    its current error, as the task error does; counts its clears."""

    def __init__(self, current=None):
        self._currentErrorEntry, self.notified, self.cleared = current, [], 0

    isFatalError = property(lambda self: self._currentErrorEntry is not None and self._currentErrorEntry.isFatalError)
    currentErrorUniqueID = property(
        lambda self: None if self._currentErrorEntry is None else self._currentErrorEntry.uniqueID)

    def _OnErrorNotification(self, errLog_):
        self.notified.append(errLog_)
        self._currentErrorEntry = errLog_
        return True

    def ClearError(self):
        self.cleared += 1
        self._currentErrorEntry = None


class Emblem:
    """The emblem facts the report processor reads."""

    def __init__(self, uid, auto):
        self.dtaskUID, self.isAutoEnclosed = uid, auto
        self.hasDieXcpTargetTaskRight = self.hasErrorObserverTaskRight = True
        self.hasDieExceptionDelegateTargetTaskRight = True


_NO = object()


class TaskInfo:
    """The task record of a proxy information."""

    def __init__(self, uid=7001, name=None, xrn=3, auto=False, cease=False, xtask=False, conn=None, task=None,
                 error=_NO):
        self.dtaskUID, self.dtaskName, self.xrNumber = uid, name or f"Task_{uid}", xrn
        self.taskXPhase = None
        self._taskInst = task or Task()
        self.taskError = TaskError() if error is _NO else error
        self.isAutoEnclosed, self.isInLcCeaseMode, self.isDrivingXTask, self.utConn = auto, cease, xtask, conn
        self.taskEmblem = Emblem(uid, auto)
        self._errorImpactSyncMutex = None


class ProxyInfo:
    """The proxy information of one request; counts its clean-ups."""

    def __init__(self, cur, main=None):
        self.curTaskInfo, self.coreMainInfo, self.cleaned = cur, main, 0

    def CleanUp(self):
        self.cleaned += 1


class Proxy(LifeProxy):
    """A lifecycle proxy whose proxy information the test plants: `tasks`
    maps a thread's ident to its task record (the record given for every
    thread under the key None); `main` is the framework main task's record.
    Every information handed out is kept in `made`."""

    def __init__(self):
        super().__init__()
        self.tasks, self.main, self.made = {}, None, []
        self.anyFailure, self.compFailure, self.ttadmin = False, False, None

    def _PxyGetCurProxyInfo(self):
        ti = self.tasks.get(threading.get_ident(), self.tasks.get(None, _NO))
        if ti is _NO:
            return None
        pi = ProxyInfo(ti, self.main)
        with self.lock:
            self.made.append(pi)
        return pi

    def _PxyHasLcAnyFailureState(self):
        return self.anyFailure

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        # as the guard answers: a component it recorded a failure for has one
        return self.compFailure or any(f[0] == lcCID_ for f in self.failures)

    def _PxyGetTTaskAdmin(self):
        return self.ttadmin


def state(d):
    """What the record shows: counts by group (only the non-zero ones), the
    history, the pending task, the subsequent exception, whether any thread
    holds the log API lock."""
    return types.SimpleNamespace(
        counts={LT(k).name: v for k, v in d.counter.items() if v}, history=d._LogAdminData__al,
        pending=d.pendingTaskID, subSeq=d.subSeqXcp, locked=d._LogAdminData__lk)


def printed(capsys):
    """The lines printed since the last read, each as (text without colour
    codes, whether it is red)."""
    return [(_ANSI.sub("", ln), ln.startswith(RED)) for ln in capsys.readouterr().out.splitlines()]


@pytest.fixture
def reports(monkeypatch):
    """Names of the codes reported code-only, in order."""
    seen = []
    monkeypatch.setattr(vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    return seen


@pytest.fixture
def lm(end_log_managers):
    """A real log manager over a real start-up configuration (after the
    logging-configuration call of the start path) and a proxy stand-in,
    installed; the test's own thread runs as task 7001 unless the test
    changes px.tasks."""
    cfg = startup_config()
    configure_logging(cfg)
    px = Proxy()
    m = _LogAdmin._GetInstance(px, cfg)
    assert m is _AbsLogAdmin._sgltn and m.isValid
    px.tasks[None] = TaskInfo()
    yield types.SimpleNamespace(m=m, px=px, d=m._LogAdmin__d, cfg=cfg)


@pytest.fixture
def task_exception(monkeypatch):
    """The public task exception as the gateway registers it (the report
    processor answers it for a fatal error of a task-level log function);
    the class is returned."""
    import _rfwg.apigatea as aga
    from zeqkitrte.api.apiports import ITaskException

    class XTaskException(ITaskException):
        def __init__(self, txcp_):
            super().__init__()
            self.txcp = txcp_
        uniqueID = property(lambda self: self.txcp._uniqueID)
    monkeypatch.setattr(aga._GImpDpy, "_CXTskXcp", XTaskException)
    return XTaskException


def levels(fw, user=None):
    """The levels of the logging configuration (the manager's levels)."""
    _LogConfig._DepInjection(DI.eInject, eLogLevel_=fw, eUserLogLevel_=user or fw)


def in_thread(fn, name=None):
    """Runs fn on a thread of its own (bounded); its result or its exception."""
    out = []

    def run():
        try:
            out.append((True, fn()))
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            out.append((False, e))
    t = threading.Thread(target=run, name=name)
    t.start()
    t.join(WAIT)
    assert not t.is_alive(), "the thread did not end"
    ok, v = out[0]
    if not ok:
        raise v
    return v
