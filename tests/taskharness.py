"""Stand-ins for the tests and benchmarks of the task manager and the
framework tasks: a lifecycle proxy that answers "operable, normal mode, no
failure", a user-task connection with its agent and configuration, a
recording user task, plain table tasks, and a fixture-friendly installer of
the task manager. The package never imports this module."""
import ctypes
import threading
import time

from _rfw.fwssys.assys.ifs.ifxthread import _ITaskConfig, _IUTAgent, _IUTaskConn
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager, _TTaskAdmin
import _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl as taskadminimpl
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcOperationModeID, _ILifeProxy
from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

WAIT = 10  # upper bound (s) of every wait in the tests


class LifeProxy(_ILifeProxy):
    """Lifecycle proxy stand-in: operable, normal mode, no failure. Records
    the failure notifications and operational-state changes it receives."""

    def __init__(self):
        _ILifeProxy.__init__(self, 4711)  # owner pass of the stand-in
        self.failures = []
        self.opStates = []
        self.lock = threading.Lock()

    def _PxyIsLcOperable(self):
        return True

    def _PxyIsLcCoreOperable(self):
        return True

    def _PxyIsLifeProxyModeNormal(self):
        return True

    def _PxyIsLifeProxyInfoAvailable(self):
        return False

    def _PxyIsLifeProxyModeShutdown(self):
        return False

    def _PxyIsLcMonShutdownEnabled(self):
        return False

    def _PxyGetLifeProxyOperationMode(self):
        return _ELcOperationModeID.eLcNormal

    def _PxyIsMainXTaskStarted(self):
        return False

    def _PxyIsMainXTaskStopped(self):
        return False

    def _PxyIsMainXTaskFailed(self):
        return False

    def _PxyIsTaskAdminAvailable(self):
        return _TaskAdmin() is not None

    def _PxyIsTaskAdminFailed(self):
        return False

    def _PxyHasLcAnyFailureState(self):
        return False

    def _PxyHasLcCompAnyFailureState(self, lcCID_, atask_=None):
        return False

    def _PxyGetCurProxyInfo(self):
        return None

    def _PxyGetTaskAdmin(self):
        return _TaskAdmin()

    def _PxyGetTTaskAdmin(self):
        return _TTaskAdmin()

    def _PxyGetLifeFrcView(self):
        return None

    def _PxyGetLcCompFrcView(self, lcCID_, atask_=None):
        return None

    def _PxySetLcOperationalState(self, lcCID_, bStartStopFlag_, atask_):
        with self.lock:
            self.opStates.append((lcCID_, bStartStopFlag_, atask_))

    def _PxyNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
        with self.lock:
            self.failures.append((failedCompID_, frcError_, atask_))


class TaskConfig(_ITaskConfig):
    """Configuration of a user task; without queues unless told otherwise."""

    def __init__(self, sync=False, xq=False, iq=False, freqMS=10, setup=True, teardown=True, main=False):
        self._s, self._x, self._i = sync, xq, iq
        self._f, self._su, self._td, self._m = freqMS, setup, teardown, main
        self.taskID = _TaskTools.GetNextTaskID(True, False)
        self.sync = sync

    @property
    def _bookedTaskID(self):
        return self.taskID[0]

    isSyncTask = property(lambda self: self._s)
    isExternalQueueEnabled = property(lambda self: self._x)
    isInternalQueueEnabled = property(lambda self: self._i)
    isMainTask = property(lambda self: self._m)
    isPrivilegedTask = property(lambda self: False)
    isRcTask = property(lambda self: False)
    isSetupPhaseEnabled = property(lambda self: self._su)
    isTeardownPhaseEnabled = property(lambda self: self._td)
    isRunPhaseEnabled = property(lambda self: True)
    isCyclicRunPhase = property(lambda self: self._f > 0)
    isSingleCycleRunPhase = property(lambda self: self._f == 0)
    runPhaseFrequencyMS = property(lambda self: self._f)
    isValid = property(lambda self: True)


class UserTask:
    """A user's task object: records every call (function, arguments, thread,
    monotonic time) and answers what the test set."""

    def __init__(self, runResult=True, setupResult=True, teardownResult=True):
        self.calls = []
        self.runResult = runResult
        self.setupResult = setupResult
        self.teardownResult = teardownResult
        self.lock = threading.Lock()

    def _note(self, fn, args, kwargs):
        with self.lock:
            self.calls.append((fn, args, kwargs, threading.current_thread(), time.monotonic()))

    def setUpXTask(self, *args, **kwargs):
        self._note("setup", args, kwargs)
        return self.setupResult

    def runXTask(self, *args, **kwargs):
        self._note("run", args, kwargs)
        r = self.runResult
        return r() if callable(r) else r

    def tearDownXTask(self, *args, **kwargs):
        self._note("teardown", args, kwargs)
        return self.teardownResult

    # The names under which the framework looks the functions up.
    SetUpXTask = property(lambda self: self.setUpXTask)
    RunXTask = property(lambda self: self.runXTask)
    TearDownXTask = property(lambda self: self.tearDownXTask)

    def names(self):
        with self.lock:
            return [c[0] for c in self.calls]


class Agent(_IUTAgent):
    """Agent of a user task: attached, with its configuration and task object."""

    def __init__(self, cfg, attached=True, xtInst=None):
        self._c, self._a, self._x = cfg, attached, xtInst

    isAttachedToFW = property(lambda self: self._a)
    taskConfig = property(lambda self: self._c)
    _xtInst = property(lambda self: self._x)
    _xUnit = property(lambda self: self._x)


class Conn(_LifeProxyClient, _IUTaskConn):
    """User-task connection: agent, configuration, timing card with the start
    arguments; counts run cycles and records its bindings."""

    __slots__ = ("agent", "card", "cycles", "bound", "disconnected")

    def __init__(self, agent, startArgs=(), startKwargs=None):
        _LifeProxyClient.__init__(self)
        self.agent = agent
        self.cycles = 0
        self.bound = []
        self.disconnected = 0
        cfg = agent.taskConfig
        self.card = _TaskXSheet(runPhaseFreqMS_=getattr(cfg, "_f", 0))
        self.card._SetStartArgs(*startArgs, **(startKwargs or {}))

    @property
    def _utAgent(self):
        return self.agent

    @property
    def _taskConfig(self):
        return self.agent.taskConfig

    @property
    def _xCard(self):
        return self.card

    def _UpdateUTD(self, *args, **kwargs):
        self.bound.append((args, kwargs))
        return True

    def _IncEuRNumber(self, *args, **kwargs):
        self.cycles += 1

    def _DisconnectUTask(self, *args, **kwargs):
        self.disconnected += 1


def make_conn(sync=False, xq=False, iq=False, attached=True, freqMS=10, task=None, startArgs=(), **kw):
    """A connection with a fresh configuration, agent and (recording) task."""
    cfg = TaskConfig(sync=sync, xq=xq, iq=iq, freqMS=freqMS, **kw)
    return Conn(Agent(cfg, attached, task if task is not None else UserTask()), startArgs)


def start_user_task(tm, run, freqMS=5):
    """Starts, through the task manager tm, a cyclic user task whose run
    phase calls run; answers the connection and the framework task."""
    conn = make_conn(freqMS=freqMS)
    conn.agent._xtInst.runResult = run
    assert tm.StartUTask(conn) is True
    return conn, conn.bound[0][0][0]


def plant_task_exception():
    """Registers with the gateway, as the front-end does, the public task
    exception that wraps the framework's task exception; answers its class."""
    import _rfwg.apigatea as aga
    from zeqkitrte.api.apiports import ITaskException

    class _XTskXcp(ITaskException):
        def __init__(self, txcp_):
            super().__init__()
            self.txcp = txcp_

        uniqueID = property(lambda self: self.txcp._uniqueID)

    _XTskXcp.__qualname__ = "_XTskXcp"  # named as a class of its own module, as the front-end's is
    aga._GImpDpy._CXTskXcp = _XTskXcp
    return _XTskXcp


class Emblem:
    """The emblem fields the task table reads."""

    def __init__(self, uid, xtask=False):
        self.dtaskUID = uid
        self.isDrivingXTask = xtask
        self.isValid = True


class TableTask:
    """A plain task object with what the task manager asks of a framework
    task; it records the operations it receives. Its host thread is a real
    thread (started by the test when it needs one running)."""

    def __init__(self, uid, name=None, hthrd=None, xtask=False, enclosing=False):
        self.taskEmblem = Emblem(uid, xtask)
        self.dtaskName = name or f"Task_{uid}"
        self.dHThrd = hthrd
        self.taskError = f"error-of-{uid}"
        self.isEnclosingPyThread = enclosing
        self.isEnclosingStartupThread = False
        self.isRunning = True
        self.isTerminated = False
        self.isTerminating = False
        self.proxy = None
        self.ops = []
        self.cleanedUp = 0
        self.stopResult = True

    def _PcIsLifeProxySet(self):
        return self.proxy is not None

    def _PcSetLifeProxy(self, lcPxy_, bForceUnset_=False):
        self.proxy = lcPxy_

    def StartTask(self, semStart_=None, tskOpPCheck_=None, curTask_=None):
        self.ops.append(("start", semStart_, tskOpPCheck_, curTask_))
        return True

    def StopTask(self, bCancel_=False, semStop_=None, tskOpPCheck_=None, curTask_=None):
        self.ops.append(("stop", bCancel_, tskOpPCheck_, curTask_))
        self.isRunning = False
        self.isTerminated = True
        return self.stopResult

    def JoinTask(self, timeout_=None, tskOpPCheck_=None, curTask_=None):
        self.ops.append(("join", timeout_, tskOpPCheck_, curTask_))
        return True

    def SelfCheckTask(self):
        self.ops.append(("selfcheck",))
        return "checked"

    def CleanUp(self):
        self.cleanedUp += 1


def dump_stacks(why):
    """Writes why, the Python stacks of every thread and the native stacks of
    the process (gdb, when it is there) to stderr: what a test that sees a
    task hang shows before it fails."""
    import faulthandler
    import os
    import shutil
    import subprocess
    import sys
    sys.stderr.write(f"--- {why}: the stacks of every thread ---\n")
    sys.stderr.flush()
    faulthandler.dump_traceback(all_threads=True)
    gdb = shutil.which("gdb")
    if gdb:
        try:
            r = subprocess.run([gdb, "-p", str(os.getpid()), "-batch", "-ex", "thread apply all bt"],
                               capture_output=True, text=True, timeout=120)
            sys.stderr.write(r.stdout)
        except (OSError, subprocess.SubprocessError) as e:
            sys.stderr.write(f"gdb failed: {e!r}\n")
    sys.stderr.flush()


def join_or_dump(agent, timeout, more=None):
    """Joins agent up to timeout; dumps the stacks (and what more answers)
    when it does not end."""
    t0 = time.monotonic()
    ok = agent.Join(timeout)
    if ok is not True:
        names = ("isStarted", "isRunning", "isStopping", "isCanceling", "isAborting", "isTerminating",
                 "isTerminated", "isDone", "isFailed")
        facts = {n: getattr(agent, n, None) for n in names}
        extra = "" if more is None else f", {more()}"
        dump_stacks(f"a task does not end (Join answered {ok!r} after {time.monotonic() - t0:.1f} s, {facts}{extra})")
    return ok


class _TaskAdminTable(ctypes.Structure):
    """The task manager's native table (the look-ups the message header and
    the API connector make per message)."""
    _fields_ = [
        ("version", ctypes.c_int),
        ("implType", ctypes.c_void_p),
        ("CurTaskEmblem", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)),
        ("TaskEmblem", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)),
        ("CurPublicTask", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)),
        ("PublicTask", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)),
        ("Task", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)),
    ]


def native_table():
    """The task manager's native table, checked for its version and class."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    p = get(taskadminimpl._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.tsk.taskadminimpl._CAPI")
    table = _TaskAdminTable.from_address(p)
    assert table.version == 3 and table.implType == id(_TaskAdminImpl)
    return table


def install():
    """Installs the task manager and injects a stand-in proxy; answers both."""
    assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
    tm = _TaskAdmin()
    proxy = LifeProxy()
    assert tm._InjectLifeProxy(proxy) is True
    return tm, proxy


def uninstall(tm):
    """Stops whatever is left, withdraws the proxy and the task manager."""
    left = tm._StopAllTasks()
    tm._InjectLifeProxy(None)
    assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eDeInject) is True
    assert _TaskManager._theTMgrImpl is None
    return left


class CeaseMonitor:
    """Lifecycle monitor stand-in for the cease tests: the members the records
    read, answered with real records. The test sets the switches and opens
    the gates on the records, as the shutdown coordinator will."""

    def __init__(self, enabled=True, running=True, refuseCease=False):
        self.isValid = True
        self._isDummyMonitor = False
        self._isCsdsEnabled = enabled
        self._isCsdsRunning = running
        self._isCsdsShutdownGateOpened = False
        from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
        self._hpDivAC = _ELcSDRequest.eRPreShutdown  # the shutdown phase not reached yet
        self.refuseCease = refuseCease
        self.tlbs = {}
        self.lock = threading.Lock()

    def _CreateTLB(self, tskInst_, tskBadg_, xcard_, bUTask_=False):
        from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _LcTLB
        with self.lock:
            tid = tskBadg_.dtaskUID
            if tid in self.tlbs:
                return self.tlbs[tid]
            rec = _LcTLB(tskInst_, tskBadg_, xcard_, bUTask_)
            if not rec.isValid:
                rec.CleanUp()
                return None
            self.tlbs[tid] = rec
            return rec

    def _CreateCeaseTLB(self, tskID_, md_, bEnding_):
        from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _LcCeaseTLB
        with self.lock:
            rec = self.tlbs.get(tskID_)
        if self.refuseCease or rec is None or not rec.isValid:
            return None
        cr = _LcCeaseTLB(rec.lcStaticTLB, md_, bEnding_)
        rec._SetCeaseTLB(cr)
        return cr


def register_monitor(mon):
    """Registers a cease monitor for every record and creates the placeholder."""
    from _rfw.fwssys.fwcore.lc.lcmn import lifemontlb as lt
    lt._LcCeaseTLB._SetLcMonitorImpl(mon)
    lt._LcDynamicTLB._SetLcMonitorImpl(mon)
    lt._LcDummyDynamicTLB._CreateDummyTLB()


def withdraw_monitor():
    from _rfw.fwssys.fwcore.lc.lcmn import lifemontlb as lt
    lt._LcCeaseTLB._SetLcMonitorImpl(None)
    lt._LcDynamicTLB._SetLcMonitorImpl(None)
    lt._LcDummyDynamicTLB._CleanUpDummyTLB()


def wait_for(cond, bound=WAIT, step=0.002):
    """Polls cond until it holds or the bound passes; answers its last value."""
    deadline = time.monotonic() + bound
    while True:
        v = cond()
        if v or time.monotonic() > deadline:
            return v
        time.sleep(step)


def on_task(fn, tm, bound=60):
    """Runs fn on a framework thread the task manager tm creates and starts;
    answers fn's result and the thread's task id. An exception of fn fails
    the call with its text."""
    from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
    box = []

    def target():
        try:
            box.append(("ok", fn()))
        except BaseException as x:  # noqa: BLE001 - handed to the caller
            box.append(("raised", repr(x)))

    t = tm.CreateThread(thrdTgtCIF_=_CoreCallable(target), bStart_=True)
    assert wait_for(lambda: bool(box) and t.isDone, bound), "the task does not end"
    assert box[0][0] == "ok", box
    return box[0][1], t.dtaskUID


# ------------------------------------------------------------ real user tasks

class CurTask:
    """The current task as the API connector answers it: its unique id."""

    def __init__(self, uid):
        self.taskUID = uid


def make_api_connector():
    """A published API connector derived from the connector base: error-free
    lifecycle; its current task is the calling thread's task, asked of the
    task manager as the lifecycle manager does. Withdraw it with
    withdraw_api_connector()."""
    from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector

    class ApiConnector(_CoreApiConnector):
        def __init__(self):
            super().__init__(4711)

        def _IsLcErrorFree(self):
            return True

        def _GetCurXTask(self, bRcTask_=False):
            tm = _TaskAdmin()
            em = None if tm is None else tm.GetCurTaskEmblem()
            return (None if em is None else CurTask(em.dtaskUID), None)

    c = ApiConnector()
    c._FwCNSetFwApiLock(threading.RLock())
    c._FwCNPublishCoreApiConnector()
    return c


def withdraw_api_connector():
    from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
    _CoreApiConnectorAP._DepInjection(_EDepInjCmd.eDontCare)


class XTask:
    """A user's task object with the API functions of a front-end task; it
    records its calls (name, arguments, the task's state and iteration number
    seen through its agent inside the call). `run` is a result or a callable
    given the task object; `msgs` collects the external messages."""

    def __init__(self, run=True, setup=True):
        self.calls = []
        self.msgs = []
        self.run = run
        self.setupResult = setup
        self.agent = None
        self.lock = threading.Lock()

    def _note(self, name, args=(), kwargs=None):
        a = self.agent
        seen = None if a is None else (a.isRunning, a.currentRunPhaseIterationNo)
        with self.lock:
            self.calls.append((name, args, kwargs or {}, seen))

    def SetUpXTask(self, *args, **kwargs):
        self._note("setup", args, kwargs)
        return self.setupResult

    def RunXTask(self, *args, **kwargs):
        self._note("run", args, kwargs)
        r = self.run
        return r(self) if callable(r) else r

    def TearDownXTask(self):
        self._note("teardown")
        return True

    def names(self):
        with self.lock:
            return [c[0] for c in self.calls]


class MsgXTask(XTask):
    """A user's task object that processes external messages."""

    def ProcessExternalMessage(self, xmsg_):
        with self.lock:
            self.msgs.append(xmsg_)
        return True


def make_user_task(xti=None, **settings):
    """A real user task (agent, user task, mirror, connection) for a task
    object and the profile settings given; answers the agent."""
    from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
    from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
    cfg = _XTaskConfImpl()
    for k, v in settings.items():
        setattr(cfg, k, v)
    xti = XTask() if xti is None else xti
    a = _ClientTaskAgent(xti, cfg)
    xti.agent = a
    return a
