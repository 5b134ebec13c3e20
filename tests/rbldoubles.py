"""Test doubles for driving a runnable: a framework task, a task profile, a
queue, a lifecycle proxy, a recording task manager and a dispatcher. Shared
by the runnable tests and the runnable benchmark."""
import itertools
import queue
import threading

import _rfw.fwssys.fwcore.lc.lifedefines as ld
import _rfw.fwssys.fwcore.ipc.tsk.tasktools as tt
from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseTLBState

S = _TaskStatus._EState
_uids = itertools.count(100)

RUNNING_STATES = {S.eRunning}
STOPPING_STATES = {S.ePendingStopRequest, S.ePendingCancelRequest, S.eProcessingCanceled, S.eProcessingStopped}
ABORTING_STATES = {S.eFailedByXCmdReturn, S.eRunProgressAborted, S.ePreRunAborted, S.eSetupAborted,
                   S.eProcessingAborted, S.eTeardownAborted, S.eTimerProcessingAborted}


class Emblem:
    def __init__(self, uid, name):
        self.dtaskUID, self.dtaskName = uid, name
        self.isCoreMain = False
        self.hasForeignErrorListnerTaskRight = False
        self.isAutoEnclosed = False

    def ToString(self, bCompact_=True):
        return f"Emblem({self.dtaskName})"


class TaskError:
    def __init__(self):
        self.isFatalError = False
        self.isNoImpactFatalErrorByFrcLinkage = False
        self._currentErrorEntry = None
        self.isErrorFree = True


class SelfCheck:
    def __init__(self, nok=False):
        self._isScrNOK = nok


class Profile:
    def __init__(self, name="tsk", iq=None, xq=None, args=(), kwargs=None, valid=True):
        self.isValid, self.dtaskName = valid, name
        self.internalQueue, self.externalQueue = iq, xq
        self.args, self.kwargs = args, kwargs or {}


class Queue:
    """A bounded queue with the members a runnable uses."""

    def __init__(self, capacity=None):
        self._q = queue.Queue(maxsize=capacity or 0)
        self.capacity = capacity
        self.isBlockingOnQueueSize = False

    @property
    def qsize(self):
        return self._q.qsize()

    def PushNowait(self, item_):
        try:
            self._q.put_nowait(item_)
            return True
        except queue.Full:
            return False

    def PopNowait(self):
        try:
            return self._q.get_nowait()
        except queue.Empty:
            return None

    def PopBlockingQueue(self, sleepTimeMS_=None):
        try:
            return self._q.get(timeout=(sleepTimeMS_ or 0) / 1000.0 or None)
        except queue.Empty:
            return None


class Task:
    """A framework task whose state the test sets."""

    def __init__(self, profile, state=S.eInitialized, name="tsk"):
        self._daprofile = profile
        self.state = state
        self.taskEmblem = Emblem(next(_uids), name)
        self.taskError = TaskError()
        self.xrNumber = 0
        self.taskXPhase = tt._ETaskXPhaseID.eNA
        self.taskApiContext = tt._ETaskApiContextID.eDontCare
        self.ceaseTLBState = _ELcCeaseTLBState.eNone
        self.lcCeaseTLB = None
        self.lcDynamicTLB = None
        self._selfCheckResult = SelfCheck()
        self.isValid = True
        self.isEnclosingStartupThread = False
        self.calls = []
        self._lock = threading.Lock()

    def _rec(self, *c):
        with self._lock:
            self.calls.append(c)

    # state
    isInitialized = property(lambda s: s.state is S.eInitialized)
    isStarted = property(lambda s: s.state is not S.eInitialized)
    isPendingRun = property(lambda s: s.state is S.ePendingRun)
    isRunning = property(lambda s: s.state in RUNNING_STATES)
    isDone = property(lambda s: s.state is S.eDone)
    isCanceled = property(lambda s: s.state is S.eCanceled)
    isFailed = property(lambda s: s.state is S.eFailed)
    isStopping = property(lambda s: s.state in STOPPING_STATES)
    isCanceling = property(lambda s: s.state in (S.ePendingCancelRequest, S.eProcessingCanceled))
    isAborting = property(lambda s: s.state in ABORTING_STATES)
    isTerminated = property(lambda s: s.state in (S.eDone, S.eCanceled, S.eFailed))
    isTerminating = property(lambda s: s.isStopping or s.isAborting)
    isAlive = property(lambda s: s.isStarted and not s.isTerminated)
    isPendingStopRequest = property(lambda s: s.state is S.ePendingStopRequest)
    isPendingCancelRequest = property(lambda s: s.state is S.ePendingCancelRequest)

    # operations the runnable calls
    def _SetTaskXPhase(self, xphaseID_):
        self.taskXPhase = xphaseID_

    def _SetTaskApiContext(self, eApiCtxID_):
        self.taskApiContext = eApiCtxID_

    def _IncEuRNumber(self):
        self.xrNumber += 1

    def _CheckSetTaskStatus(self, newState_):
        self._rec("status", newState_)
        self.state = newState_
        return newState_

    def _HandleXcp(self, xcp_, bCaughtByApiXtor_=True):
        from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID
        self._rec("xcp", xcp_, bCaughtByApiXtor_)
        return _EExecutionCmdID.Abort()

    def _CheckNotifyLcFailure(self):
        self._rec("lcfailure")
        return False

    def CreateLcCeaseTLB(self, md_, bEnding_):
        self._rec("cease", md_, bEnding_)
        return None

    dtaskUID = property(lambda s: s.taskEmblem.dtaskUID if s.taskEmblem else None)

    def _SelfCheckTask(self):
        return self._selfCheckResult


class TaskManager:
    """Records the task-manager calls a runnable makes."""

    def __init__(self, answer=True):
        self.calls, self.answer = [], answer

    def CreateTask(self, **kw):
        self.calls.append(("CreateTask", kw))
        return self.answer

    def StartTask(self, taskID_):
        self.calls.append(("StartTask", taskID_))
        return self.answer

    def StopTask(self, taskID_, **kw):
        self.calls.append(("StopTask", taskID_, kw))

    def JoinTask(self, taskID_, **kw):
        self.calls.append(("JoinTask", taskID_, kw))


class Message:
    """A message as the push and the back log read it."""

    def __init__(self, uid=None, zeq=False, internal=False, payload=None):
        self.uniqueID = next(_uids) if uid is None else uid
        self.isZeqMsg, self.isInternalMsg, self.isValid = zeq, internal, True
        self.payload, self.cleaned = payload, 0

    def AttachPayload(self, pld_):
        return self.payload

    def CleanUp(self):
        self.cleaned += 1


class Dispatcher:
    """Stands in for the dispatcher service: rebuilds messages from their dumps."""

    def __init__(self):
        self.rebuilds = 0
        self.answer = "message"

    def _DeserializeMsg(self, bX, uid, dm, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        self.rebuilds += 1
        if self.answer == "message":
            return Message(uid=uid, zeq=bX)
        return self.answer


PASS = 99


class LifeProxy(ld._ILifeProxy):
    """A lifecycle proxy in normal mode, core operable, no failure; the test
    changes the answers it needs."""
    __slots__ = ("answers", "calls")

    def __init__(self, **answers):
        super().__init__(PASS)
        self.calls = []
        self.answers = dict(_PxyIsLifeProxyModeNormal=True, _PxyIsLifeProxyModeShutdown=False,
                            _PxyGetLifeProxyOperationMode=ld._ELcOperationModeID.eLcNormal,
                            _PxyIsLcOperable=True, _PxyIsLcCoreOperable=True, _PxyHasLcAnyFailureState=False,
                            _PxyHasLcCompAnyFailureState=False, _PxyGetTTaskAdmin=None, _PxyGetLcCompFrcView=None)
        self.answers.update(answers)

    def __getattribute__(self, name):
        if name.startswith("_Pxy"):
            def op(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                return self.answers.get(name)
            return op
        return object.__getattribute__(self, name)


class StatusID:
    """The task's state id as the lifecycle role reads it."""

    def __init__(self, task):
        self.isRunning = task.isRunning
        self.isStopping = task.isStopping


Task.dtaskStatusID = property(lambda s: StatusID(s))
Task.isCurrentTask = property(lambda s: threading.current_thread() is getattr(s, "thread", None))


def bind(rbl, task_state=S.eRunning, proxy=True, **profile):
    """Profiles and binds rbl to a task double, hands it a lifecycle proxy."""
    prf = Profile(**profile)
    rbl._RblSetTaskProfile(prf)
    task = Task(prf, task_state)
    rbl._RblSetTask(task)
    if proxy:
        rbl._PcSetLifeProxy(LifeProxy())
    return task


def run_on_thread(rbl, task, sem=None, timeout=20):
    """Runs rbl._Run on a thread of the task's own; returns the thread."""
    def body():
        task.thread = threading.current_thread()
        rbl._Run(sem)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    t.join(timeout)
    assert not t.is_alive(), "run driver did not end"
    return t


from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as _X  # noqa: E402

X_CONTINUE = _X.eContinueOrOK


import pytest  # noqa: E402


@pytest.fixture
def reports(monkeypatch):
    """Codes reported code-only, and the log calls (name, arguments) of the
    logging functions a runnable uses, in order."""
    import _rfw.fwssys.fwcore.logging.logport as lp
    import _rfw.fwssys.fwcore.logging.vlogport as vp
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogWarning"):
        monkeypatch.setattr(lp, fn, lambda *a, fn=fn, **k: got.append((fn, a)))
    return got


@pytest.fixture
def dispatcher_attrs():
    """Puts back the class-wide dispatcher attributes a test changed."""
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable as AR
    saved = AR._AbsRunnable__FwDispRbl, AR._ARBackLogLine._FwDispInst
    yield
    AR._AbsRunnable__FwDispRbl, AR._ARBackLogLine._FwDispInst = saved


class QuietLifeProxy(ld._ILifeProxy):
    """A lifecycle proxy in normal mode that records nothing (for timing)."""
    __slots__ = ()

    def __init__(self):
        super().__init__(PASS)

    def _PxyIsLifeProxyModeNormal(self):
        return True

    def _PxyIsLifeProxyModeShutdown(self):
        return False

    def _PxyGetLifeProxyOperationMode(self):
        return ld._ELcOperationModeID.eLcNormal

    def _PxyIsLcCoreOperable(self):
        return True

    def _PxyHasLcAnyFailureState(self):
        return False

    def _PxyGetTTaskAdmin(self):
        return None


class SimpleQueueQ:
    """An unbounded external queue over queue.SimpleQueue."""
    capacity = None
    isBlockingOnQueueSize = False

    def __init__(self):
        self._q = queue.SimpleQueue()

    @property
    def qsize(self):
        return self._q.qsize()

    def PushNowait(self, item_):
        self._q.put_nowait(item_)
        return True

    def PopNowait(self):
        try:
            return self._q.get_nowait()
        except queue.Empty:
            return None
