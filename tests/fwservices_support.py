"""Test support for the framework services (never used by the package):
doubles of services (log redirection, timer manager) that a test sets in
place of the real class; each is a real framework service whose start,
running state and stop the test controls, and each records what happens to
it in one shared list. The real dispatcher records the same
operations once a test watches it (`watch_dispatcher`). A main service
subclass with the runnable methods the main service base requires."""
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
from _rfw.fwssys.fwcore.ipc.fws.svcmainbase import _SvcMainBase
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ERblType, _EFwsID
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

OPS = []  # (operation, service class name), in order


class DoubleService(_AbsFwService):
    """A framework service without a task: Start answers `start` (or raises
    it when it is an exception) and makes the service run when `runs`;
    `register` False leaves the new service unregistered."""

    RBL = None
    start, runs, register = True, True, True
    _sgltn = None

    def __init__(self):
        self.running = False
        _AbsFwService.__init__(self, type(self).RBL)

    @classmethod
    def _GetInstance(cls, bCreate_=True):
        OPS.append(("create", cls.__name__))
        if cls._sgltn is None and bCreate_:
            svc = cls()
            if svc._rblType is not None:
                cls._sgltn = svc
                if not cls.register:
                    _AbsFwService._CFwsTable._SetFwsInst(svc._fwSID, None)
        return cls._sgltn

    def _RunExecutable(self):
        return True

    def Start(self):
        OPS.append(("start", type(self).__name__))
        if isinstance(self.start, BaseException):
            raise self.start
        self.running = bool(self.start) and self.runs
        return self.start

    @property
    def isRunning(self):
        return self.running

    def Stop(self):
        OPS.append(("stop", type(self).__name__))
        self.running = False

    def _CleanUp(self):
        OPS.append(("cleanup", type(self).__name__))
        if type(self)._sgltn is self:
            type(self)._sgltn = None
        _AbsFwService._CleanUp(self)


class LogRD(DoubleService):
    RBL = _ERblType.eFwLogRDRbl
    flushed, added = [], []

    def _FlushBacklog(self, backlog_, bHLEnabled_):
        LogRD.flushed.append([r._recToStr for r in backlog_])

    def _AddLR(self, logRec_):
        LogRD.added.append(logRec_._recToStr)


class Tmr(DoubleService):
    RBL = _ERblType.eFwTmrMgrRbl


def reset():
    """Forgets the doubles' singletons (cleaning up what is left) and the
    recorded operations."""
    for cls in (LogRD, Tmr):
        if cls._sgltn is not None:
            cls._sgltn.CleanUp()
        cls._sgltn = None
    del OPS[:], LogRD.flushed[:], LogRD.added[:]


def kept_dispatcher():
    """The runnables' class-wide dispatcher attributes (a dispatcher-type
    service sets them when it is constructed); answers the function that
    puts them back."""
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable as AR
    saved = AR._AbsRunnable__FwDispRbl, AR._ARBackLogLine._FwDispInst

    def restore():
        AR._AbsRunnable__FwDispRbl, AR._ARBackLogLine._FwDispInst = saved
    return restore


def watch_dispatcher(monkeypatch):
    """The real dispatcher records its creation, start, stop and clean-up in
    OPS under the name "Disp" (each recorder calls the real method)."""
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher as SD
    create, start, stop, cleanUp = SD._GetInstance, SD.Start, SD.Stop, SD._CleanUp

    def _GetInstance(bCreate_=False):
        if bCreate_:
            OPS.append(("create", "Disp"))
        return create(bCreate_)

    def Start(self, *args, **kwargs):
        OPS.append(("start", "Disp"))
        return start(self, *args, **kwargs)

    def Stop(self, *args, **kwargs):
        OPS.append(("stop", "Disp"))
        return stop(self, *args, **kwargs)

    def _CleanUp(self):
        OPS.append(("cleanup", "Disp"))
        return cleanUp(self)

    monkeypatch.setattr(SD, "_GetInstance", staticmethod(_GetInstance))
    for name, fn in (("Start", Start), ("Stop", Stop), ("_CleanUp", _CleanUp)):
        monkeypatch.setattr(SD, name, fn)
    return SD


def end_service(cls, wait_for):
    """Stops the service of `cls` left by a test (its task ended, waited for
    with `wait_for`) and cleans it up."""
    svc = cls._GetInstance()
    if svc is None:
        return
    task = svc._dTask
    if svc.isRunning:
        svc.Stop()
    assert task is None or wait_for(lambda: not task.isAlive), f"{cls.__name__} did not end"
    svc.CleanUp()


def define(*ids):
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _AbsFwService._DepInjection(_EDepInjCmd.eInject, None, list(ids))


class Main(_SvcMainBase):
    """The runnable methods the main service base requires of its subclass."""

    def __init__(self):
        _SvcMainBase.__init__(self)

    def _RunExecutable(self):
        return True

    def _PrepareCeasing(self):
        return True

    def _RunCeaseIteration(self):
        return True

    def _ProcFwcErrorHandlerCallback(self, cbID_=None, curFE_=None, lstFFE_=None):
        return True

    def _OnRunProgressNotification(self, rpNotifID_):
        return True


def queries(m):
    return (m._isAwaitingCustomSetup, m._isCustomSetupDone, m._isCustomSetupFailed)


__all__ = ["kept_dispatcher", "watch_dispatcher", "end_service", "OPS", "DoubleService", "LogRD", "Tmr", "reset", "define", "Main",
           "queries", "_EFwsID", "_ERblType", "_AbsFwService", "_SvcMainBase", "_EDepInjCmd"]
