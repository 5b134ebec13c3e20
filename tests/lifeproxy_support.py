"""Test support for the lifecycle proxy (never used by the package): a
small framework main task double for the proxy's tests, which need a main
task they can steer (planted in sys.modules over the real module); a real
start-up configuration built as the start path builds it together with the
logging-configuration call of the start path, a task manager double, a
framework task double and a guard double; a fixture that builds a guard, a
monitor and a proxy in one call (the proxy creates the real log manager);
the fixture that ends every log manager a test installed; for the lifecycle
end to end, a minimal main runnable the real framework main task can run in
place of the main service; and the prelude of the scenarios that start the
framework through the real start call and the real lifecycle manager."""
import sys
import threading
import time
import types

import pytest

from lifeguard_support import *  # noqa: F401,F403
from lifeguard_support import PASS, WAIT, EC, FakeMon, Manager, history, capture_reports, REPORTS

from _rfw.fwssys.assys.ifs.ifcoremain import _ICoreMain
from _rfw.fwssys.assys.ifs.ifxthread import _ITTMgr
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.acoretask import _AbsCoreTask
from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag, _TaskTools
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcCompID, _ELcScope, _ILifeGuard, _ILifeProxy
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
from _rfw.fwssys.fwcore.logging import vlogport as _vlogport
from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

SETUP = []  # codes recorded as lifecycle set-up failures, in order

_orig_setup_failure = _LcFailure.CheckSetLcSetupFailure


def capture_setup_failures():
    def rec(errCode_, errMsg_=None, bForce_=False):
        SETUP.append(EC(errCode_).name)
        return _orig_setup_failure(errCode_, errMsg_=errMsg_, bForce_=bForce_)
    _LcFailure.CheckSetLcSetupFailure = staticmethod(rec)
    return SETUP


class Emblem:
    """The emblem facts the proxy checks on the framework main task."""

    def __init__(self, uid=3001, coreMain=True, coreTask=True, enclosing=False, rights=True):
        self.dtaskUID, self.isCoreMain, self.isCoreTask = uid, coreMain, coreTask
        self.isEnclosingPyThread = enclosing
        self.hasDieXcpTargetTaskRight = self.hasErrorObserverTaskRight = rights
        self.hasDieExceptionDelegateTargetTaskRight = rights
        self.isDrivingXTask, self.isValid, self.isAutoEnclosed = False, True, False


class TaskError:
    def __init__(self, entry=None):
        self.isFatalError = entry is not None
        self._currentErrorEntry = entry


class Task(_AbsCoreTask):
    """A framework task whose facts the test sets."""

    def __init__(self, uid=5001, name="Task_5001", thread=None):
        super().__init__()
        self.emblem = Emblem(uid, coreMain=False)
        self.uid, self.name, self.thread = uid, name, thread or threading.current_thread()
        self.running, self.aborting, self.cease, self.error = True, False, False, TaskError()
        self.ceaseCalls = []

    taskEmblem = property(lambda self: self.emblem)
    dtaskName = property(lambda self: self.name)
    dtaskUID = property(lambda self: self.uid)
    threadUID = property(lambda self: self.thread.ident)
    dHThrd = property(lambda self: self.thread)
    isRunning = property(lambda self: self.running)
    isValid = property(lambda self: True)
    isAborting = property(lambda self: self.aborting)
    isInLcCeaseMode = property(lambda self: self.cease)
    taskError = property(lambda self: self.error)

    def _CreateCeaseTLB(self, bEnding_=False):
        self.ceaseCalls.append(bEnding_)


class Main(Task, _ICoreMain):
    """The framework main task as the proxy constructs it (planted as
    coremain._CoreMain). CONF holds what the next instance answers; every
    instance is kept in MADE."""

    CONF = {}
    MADE = []

    def __init__(self, lcMon_):
        c = dict(Main.CONF)
        self.thread = threading.Thread(target=self._Run, name="CoreMain", daemon=True)
        super().__init__(uid=c.get("uid", 3001), name="CoreMain", thread=self.thread)
        self.mon = lcMon_
        self.emblem = None if c.get("noEmblem") else Emblem(
            c.get("uid", 3001), coreMain=c.get("coreMain", True), coreTask=True,
            enclosing=c.get("enclosing", False), rights=c.get("rights", True))
        self.running = False
        self.startAnswer = c.get("start", True)
        self.finalizeAnswer = c.get("finalize", True)
        self.procAnswer = c.get("proc", True)
        self.procRaise = c.get("procRaise")
        self.ignoreStop = c.get("ignoreStop", False)
        self.startupThread = c.get("startupThread", False)
        self.sdActions, self.ops, self.cleaned = [], [], 0
        self.stopEvent = threading.Event()
        Main.MADE.append(self)

    def _Run(self):
        self.stopEvent.wait(WAIT)
        self.running = False

    isEnclosingPyThread = property(lambda self: bool(self.emblem and self.emblem.isEnclosingPyThread))
    isEnclosingStartupThread = property(lambda self: self.startupThread)
    isTerminated = property(lambda self: not self.running and self.thread.ident is not None
                            and not self.thread.is_alive())

    def _StartCoreMain(self, semStart_=None):
        self.ops.append(("start", type(semStart_).__name__))
        if not self.startAnswer:
            return False
        self.running = True
        self.thread.start()
        return True

    def _StopCoreMain(self, semStop_=None):
        self.ops.append(("stop", type(semStop_).__name__))
        if not self.ignoreStop:
            self.stopEvent.set()
        return True

    def _FinalizeCustomSetup(self):
        self.ops.append(("finalize",))
        return self.finalizeAnswer

    def _ProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        self.sdActions.append((sdAction_, failedCompID_, frcError_, atask_, threading.current_thread().name))
        if self.procRaise:
            raise self.procRaise
        return self.procAnswer

    def JoinTask(self, timeout_=None, tskOpPCheck_=None, curTask_=None):
        self.ops.append(("join",))
        if self.thread.ident is not None:
            self.thread.join(WAIT)
        return True

    def CleanUp(self):
        self.cleaned += 1


class TM(_ITTMgr):
    """The task manager implementation as the proxy sees it: records what
    reaches it, answers what the test sets."""

    def __init__(self):
        super().__init__()
        self.calls, self.add, self.inject, self.available = [], True, True, True
        self.cur, self.errors, self.stopAll, self.proxy = None, {}, ["stopped"], None
        self.injectRaise = None

    @property
    def isTMgrAvailable(self):
        return self.available

    def _AddTaskEntry(self, taskInst_, bRemoveAutoEnclTE_=False):
        self.calls.append(("add", taskInst_, bRemoveAutoEnclTE_))
        return self.add

    def _InjectLifeProxy(self, lifeProxy_):
        self.calls.append(("inject", lifeProxy_))
        if self.injectRaise and lifeProxy_ is not None:
            raise self.injectRaise
        self.proxy = lifeProxy_
        return self.inject

    def _GetCurTask(self, bAutoEncl_=False):
        self.calls.append(("cur", bAutoEncl_))
        return self.cur() if callable(self.cur) else self.cur

    def _GetTaskErrorByTID(self, taskID_):
        self.calls.append(("error", taskID_))
        return self.errors.get(taskID_)

    def _StopAllTasks(self, bCleanupStoppedTasks_=True, lstSkipTaskIDs_=None):
        self.calls.append(("stopAll", bCleanupStoppedTasks_, list(lstSkipTaskIDs_ or [])))
        return self.stopAll

    def names(self):
        return [c[0] for c in self.calls]


def startup_config(words=None, valid=True):
    """A real start-up configuration as the start path builds it: policy,
    start options (the option words given) and configuration, each with the
    tests' pass. With valid false it is cleaned up by its owner before it is
    handed out (the proxy then refuses it)."""
    pol = _CoreStartupPolicy(PASS)
    opts = _SvcOptionsImpl(PASS, pol, words)
    cfg = _CoreStartupConfig(PASS, pol, opts)
    if not valid:
        cfg.CleanUpByOwnerRequest(PASS)
    return cfg


def configure_logging(cfg, vse=False):
    """The logging-configuration call of the start path (the logging
    deputy's inject): the levels and the release mode of the start-up
    configuration written into the logging configuration."""
    _LogConfig._DepInjection(_EDepInjCmd.eInject)
    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=cfg._isReleaseModeEnabled, eLogLevel_=cfg._fwLogLevel,
                             eUserLogLevel_=cfg._userLogLevel, bVSEMode_=vse)


@pytest.fixture
def end_log_managers():
    """Ends every log manager a test installed (the logging deputy's
    de-injection, which also clears the direct-logging history) and puts the
    logging configuration and the VSystemExit switch back, so that later
    tests see the direct path as before."""
    cfg = _LogConfig()
    saved = dict(bRelMode_=cfg.isReleaseModeEnabled, eLogLevel_=cfg.logLevel, eUserLogLevel_=cfg.userLogLevel,
                 bVSEMode_=cfg.isVSystemExistEnabled)
    vse = _vlogport._IsVSystemExitEnabled()
    yield
    from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
    if isinstance(_AbsLogAdmin._sgltn, _LogAdmin):
        _LogAdmin._ClsDepInjection(_EDepInjCmd.eDeInject)
    _vlogport._SetVSystemExitStatus(vse)
    _LogConfig._DepInjection(_EDepInjCmd.eInject, **saved)


def stub_log_manager(answer="logmgr"):
    """For a test whose doubles the real log manager would consult (its
    construction asks the proxy for a recorded failure): _LogAdmin._GetInstance
    replaced by a double that records its arguments in CALLS and answers
    `answer`; returns the list. Only in a fresh interpreter (or undo it with
    monkeypatch)."""
    from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
    calls = []

    def _GetInstance(lcpxy_=None, startupCfg_=None):
        calls.append((lcpxy_, startupCfg_))
        return answer
    _LogAdmin._GetInstance = staticmethod(_GetInstance)
    return calls


PLANTABLE = (("fwssys.fwcore.ipc.fws.coremain", "_CoreMain"),)


def _is_planted(short):
    return getattr(sys.modules.get("zeqkitrte._vexa._rfw." + short), "_plantedDouble", False)


_REAL = {}  # the real modules a plant shadowed, put back by unplant


def plant(main=Main):
    """Plants the framework main task double (coremain) under its full and
    short names, over the real module, for the tests that steer the main
    task themselves."""
    for (short, attr), val in zip(PLANTABLE, (main,)):
        full = "zeqkitrte._vexa._rfw." + short
        if full in sys.modules and not _is_planted(short):
            _REAL[short] = (sys.modules[full], sys.modules.get("_rfw." + short))
        mod = types.ModuleType("_rfw." + short)
        mod._plantedDouble = True
        setattr(mod, attr, val)
        sys.modules["_rfw." + short] = mod
        sys.modules[full] = mod


def unplant():
    """Removes the planted doubles (a real module they shadowed comes back)."""
    for short, _ in PLANTABLE:
        if _is_planted(short):
            sys.modules.pop("_rfw." + short, None)
            sys.modules.pop("zeqkitrte._vexa._rfw." + short, None)
        if short in _REAL:
            full_mod, short_mod = _REAL.pop(short)
            sys.modules["zeqkitrte._vexa._rfw." + short] = full_mod
            if short_mod is not None:
                sys.modules["_rfw." + short] = short_mod


def install_tm(tm=None):
    tm = tm or TM()
    _TaskManager._theTMgrImpl = tm
    return tm


class Stack:
    """Guard (real, with the tests' lifecycle manager), monitor (real or the
    given class) and task manager double, ready for a proxy."""

    def __init__(self, mon_cls=FakeMon, started=True, mgr=None):
        from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
        self.hist = history()
        self.mon = mon_cls(self.hist)
        self.mgr = mgr or Manager()
        self.guard = _LifeGuard(PASS, self.mgr)
        self.guard._GSetLcMonitorImpl(self.mon)
        self.tm = install_tm()
        if started:
            assert self.guard._GSetLcOperationalState(_ELcCompID.eLifeMgr, True) is True
            assert self.guard._GSetLcOperationalState(_ELcCompID.eTMgr, True) is True

    def proxy(self, scope=_ELcScope.eFullIPC, guard=None, mon=None, cfg=None):
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
        p = _LifeProxy(PASS, scope, guard or self.guard, mon or self.mon,
                       startup_config() if cfg is None else cfg, None)
        self.mgr.proxy = p
        return p


class ReplyingManager(Manager):
    """A lifecycle manager that replies to a relayed failure as required
    (unless told not to) and records the proxy's answer."""

    def __init__(self, **kw):
        super().__init__(**kw)
        self.proxy, self.reply, self.answers = None, True, []

    def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
        super()._TIFOnLcFailure(failedCompID_, frcError_, atask_, bPrvRequestReply_)
        if bPrvRequestReply_ and self.reply and self.proxy is not None:
            from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest
            self.answers.append(self.proxy._PxyOnProcSDRequest(
                _ELcSDRequest.eRLcFailure, failedCompID_, frcError_, atask_, bPrvRequestReply_=True))


class MainRunnable(_AbsRunnable):
    """The framework main task's runnable, reduced to what the guard and the
    proxy meet (the real main task runs it in place of the main service when
    a test puts it in coremain._SvcMain): each run cycle it offers the monitor to drive the coordinated
    shutdown while the monitor is idle, ends its custom set-up in its first
    cycle and ends its run phase once coordinated shutdown is on. It records
    the shutdown actions handed to it (with the thread); a pre-shutdown
    withdraws its offer for good, so that the guard drives the shutdown. The
    offer and its withdrawal are one step each under its own lock (a cycle
    never offers again after the withdrawal). With `die` set its next cycle
    aborts the run: the framework main task fails."""

    FREQ_MS = 5  # run-phase period: well above one alive step per guard cycle

    def __init__(self, lcMon_):
        _AbsRunnable.__init__(self)
        self._xcard.runPhaseFreqMS = self.FREQ_MS
        self.mon, self.lock = lcMon_, threading.Lock()
        self.awaiting, self.done, self.offer, self.die = True, False, True, False
        self.cycles, self.actions = 0, []

    def _RunExecutable(self):
        if self.die:
            return None
        self.cycles += 1
        with self.lock:
            if self.offer and self.mon._isCsdsIdle:
                self.mon._ActivateCsdsByMR(self._xcard.runPhaseFreqMS)
        self.awaiting, self.done = False, True
        return not self.mon._isCsdsEnabled

    _isAwaitingCustomSetup = property(lambda self: self.awaiting)
    _isCustomSetupDone = property(lambda self: self.done)
    _lcMonitorImpl = property(lambda self: self.mon)

    def _OnProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        self.actions.append((sdAction_, failedCompID_, atask_, threading.current_thread().name))
        if sdAction_ is _ELcSDRequest.eRPreShutdown:
            with self.lock:
                self.offer = False
                self.mon._ActivateCsdsByMR(None)


def lock_free(proxy, timeout=5.0):
    """Whether another thread can take the proxy's API lock (and give it
    back) within the time-out."""
    got = []

    def take():
        proxy._LifeProxy__LockAPI(True, 0)
        got.append(proxy._LifeProxy__isInvalid or True)
        proxy._LifeProxy__LockAPI(False, 0)

    t = threading.Thread(target=take, daemon=True)
    t.start()
    t.join(timeout)
    return bool(got) and not t.is_alive()


# ------------------------------------------------------------ the real start
#
# For the scenarios that start the framework through the real start call and
# the real lifecycle manager (a framework starts once per process, so each
# runs in a fresh interpreter). The prelude records the code-only reports
# (CODES), the error codes of the start call's refusals (ERRS) and the result
# banners printed (BANNERS, the printing thread's name), and offers the
# control API (B), user tasks made through the real user-task agent (task()),
# bounded waits and the names of the threads left besides the main thread
# (others()).
REAL_START_PRELUDE = r"""
import json, os, sys, threading, time
sys.path.insert(0, {here!r})
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.logging.logport as lp
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwctrl.coreapibase import _CoreApiBase as B
from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure, _LifeXStateHistory
from _rfw.fwssys.fwcore.lc.lifedefines import _ILifeGuard, _ILifeProxy
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
from _rfwa.corerteconfig import _CoreRteConfig
from zeqkitrte.api.cconsts import ERtePolicyID as P
import taskharness as th
WAIT = 30
OUT, CODES, ERRS, BANNERS = {{}}, [], [], []
_oec = vp._LogOEC
def _rec_oec(bFatal_, errCode_):
    CODES.append(EC(errCode_).name)
    return _oec(bFatal_, errCode_)
vp._LogOEC = _rec_oec
_xerr = lp._XLogErrorEC
def _rec_xerr(errCode_, msg_=None, bECSM_=False):
    ERRS.append(errCode_.name)
    return _xerr(errCode_, msg_)
lp._XLogErrorEC = _rec_xerr
_banner = _LcFailure._PrintLcResult
def _rec_banner(*a, **k):
    BANNERS.append(threading.current_thread().name)
    return _banner(*a, **k)
_LcFailure._PrintLcResult = staticmethod(_rec_banner)
from lifeguard_support import wait_for
def others():
    return [t.name for t in threading.enumerate() if t is not threading.main_thread()]
def task(run=True, main=False, **settings):
    # a real user task (agent, mirror, connection) with set-up and tear-down
    # phases whose run phase answers run; with main, the main user task
    from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl
    from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt
    from _rfw.fwssys.fwmt.utask.clienttaskagent import _ClientTaskAgent
    cfg = _XTaskConfExt(bMainXT_=True) if main else _XTaskConfImpl()
    cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
    for k, v in settings.items():
        setattr(cfg, k, v)
    xti = th.XTask(run=run)
    a = xti.agent = _ClientTaskAgent(xti, cfg)
    return a
def cycles(n):
    # a run phase that continues n - 1 times and then answers stop
    def run(x):
        return len([c for c in x.calls if c[0] == 'run']) < n
    return run
def configure(*policies):
    _CoreRteConfig._ConfigureRtePolicy(list(policies))
configure()
"""




def real_start_prelude():
    """The prelude of a real-start scenario (tests/ on the path)."""
    import os
    return REAL_START_PRELUDE.format(here=os.path.dirname(__file__))


__all__ = [n for n in list(globals()) if not n.startswith("__") and n not in ("importlib", "sys", "threading", "time", "types", "pytest")]
