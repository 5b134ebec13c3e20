"""Framework services beside their standard-library equivalents, with the
ratios:
  - the service look-up _AbsFwService._GetFwsInstance(eSvcDisp) beside
    dict.get on a five-entry dict, from one thread and from eight;
  - one run cycle of the main service (_RunExecutable) on the real lifecycle
    monitor with 50 task records beside the monitor's own cycle (_Update).
    The main service's view of its task and of the lifecycle (running,
    feasible, no lifecycle failure) is answered by a subclass in the
    interpreter, so the figure is an upper bound of the service's share;
  - a log line through the courier and the attached log-redirection service
    to a file sink beside the standard logging module writing the same line
    through a FileHandler, from one thread and from eight. The thread that
    logs only buffers the line in the sink; the service's cycle (every 50 ms,
    run here by a plain thread, as the run driver runs it) writes the file.
    The sink keeps the newest 1000 lines, so at these rates most lines never
    reach the file: the row measures what a thread that logs pays.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_fwservices.py
"""
import threading

import benchutil as bu
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID, _ERblType
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd

N = 500_000
THREADS = 8
PASS = 31


def per_call_ns(loop, n=N):
    return bu.per_call_ns(loop, n)


def aggregate_ns(make_loop, threads=THREADS, n=N // 4):
    """Wall time per call of all threads together."""
    return bu.all_threads_seconds(make_loop, threads, n) / (threads * n) * 1e9


def row(label, ours, theirs, what):
    bu.row(label, ours, theirs, what=f"{what:<22}", width=44)


class Disp(_AbsFwService):
    def __init__(self):
        _AbsFwService.__init__(self, _ERblType.eFwDsprRbl)

    def _RunExecutable(self):
        return True


def service_lookup():
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _AbsFwService._DepInjection(_EDepInjCmd.eInject, None, list(_EFwsID))
    svc = Disp()
    d = {m.value: None for m in _EFwsID}
    d[_EFwsID.eSvcDisp.value] = svc

    def ours():
        get, sid = _AbsFwService._GetFwsInstance, _EFwsID.eSvcDisp

        def loop(n):
            for _ in range(n):
                get(sid)
        return loop

    def theirs():
        get, key = d.get, _EFwsID.eSvcDisp.value

        def loop(n):
            for _ in range(n):
                get(key)
        return loop

    assert _AbsFwService._GetFwsInstance(_EFwsID.eSvcDisp) is svc
    print("\nservice look-up")
    row("_GetFwsInstance(eSvcDisp), 1 thread", per_call_ns(ours()), per_call_ns(theirs()), "dict.get")
    row("_GetFwsInstance(eSvcDisp), %d threads" % THREADS, aggregate_ns(ours), aggregate_ns(theirs), "dict.get")
    svc.CleanUp()
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)


def main_service_cycle():
    from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
    from _rfw.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
    from _rfw.fwssys.fwcore.ipc.tsk.taskstatus import _TaskStatus
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR, _ETaskType as TT, _TaskTools
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EProcessingFeasibilityID as PF
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl, _TlbSummary
    from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
    from _rfw.fwssys.fwcore.lc.lifexstate import _LifeXStateHistory

    class Main(_SvcMain):
        isRunning = True

        def _PcHasLcAnyFailureState(self):
            return False

        def _GetProcessingFeasibility(self, errLog_=None):
            return PF.eFeasible

    class Task:
        isValid = True

        def CleanUp(self):
            pass

    _TaskXSheet._DepInjection(_EDepInjCmd.eInject, 20)
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _AbsFwService._DepInjection(_EDepInjCmd.eInject, None, [_EFwsID.eSvcMain])
    hist = _LifeXStateHistory(PASS)
    mon = _LcMonitorImpl(PASS, _HCLZ(), hist)
    uid = _TaskTools.GetPyThreadUID(threading.current_thread())
    for tid in range(60_001, 60_051):
        e = _TaskEmblem(taskName_="b%d" % tid, taskID_=tid, threadUID_=uid, taskType_=TT.eCoreTask,
                        trMask_=TR.eCoreTask)
        rec = mon._CreateTLB(Task(), e, _TaskXSheet(runPhaseFreqMS_=40), tid % 2 == 0)
        rec.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=_TaskStatus._EState.eRunning)
    m = Main(mon)
    assert m._lcMonitorImpl is mon and m._RunExecutable() is True
    s = _TlbSummary()
    reps = 5_000

    def ours(n):
        for _ in range(n):
            m._RunExecutable()

    def theirs(n):
        for _ in range(n):
            mon._Update(s)

    print("\nmain service cycle, 50 task records")
    row("_RunExecutable of the main service", per_call_ns(ours, reps), per_call_ns(theirs, reps), "monitor _Update")
    m.CleanUp()
    mon.CleanUpByOwnerRequest(PASS)
    hist.CleanUpByOwnerRequest(PASS)
    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _TaskXSheet._DepInjection(_EDepInjCmd.eDeInject)


def log_line():
    import logging
    import tempfile
    import _rfwa.corerteconfig as rc
    from _rfw.fwssys.fwcore.ipc.fws.svclogrd import _SvcLogRD
    from _rfw.fwssys.fwcore.logrd.logrdcourier import _LogRDCourier
    from zeqkitrte.api.cconsts import ERtePolicyID as P

    tmp = tempfile.mkdtemp()
    rc._CoreRteConfig._ConfigureRtePolicy([P.eDisableLogRDConsoleSink, P.eEnableLogRDFileSink],
                                          fwrdFileSinkPath_=tmp)

    class Svc(_SvcLogRD):
        isRunning = True

    _AbsFwService._DepInjection(_EDepInjCmd.eDeInject, None, None)
    _AbsFwService._DepInjection(_EDepInjCmd.eInject, None, [_EFwsID.eSvcMain, _EFwsID.eSvcLogRD])
    svc = Svc()
    courier = _LogRDCourier._GetInstance()
    courier._AActivate()
    courier._ADeactivate(bCSEnabled_=False, bHLEnabled_=None, lrds_=svc)
    stop = threading.Event()

    def cycles():
        while not stop.wait(0.05):
            svc._RunExecutable()

    writer = threading.Thread(target=cycles)
    writer.start()
    std = logging.getLogger("bench_fwservices")
    std.propagate = False
    std.setLevel(logging.INFO)
    handler = logging.FileHandler(tmp + "/std.txt", mode="w", encoding="utf-8")
    handler.setFormatter(logging.Formatter("%(message)s"))
    std.addHandler(handler)
    text = "a log line of the benchmark through the service"
    n = N // 5

    def ours():
        put = courier._PutLR

        def loop(k):
            for _ in range(k):
                put(text)
        return loop

    def theirs():
        info = std.info

        def loop(k):
            for _ in range(k):
                info(text)
        return loop

    print("\nlog line to a file: courier and log-redirection service beside logging.FileHandler")
    row("_PutLR, service attached, 1 thread", per_call_ns(ours(), n), per_call_ns(theirs(), n), "FileHandler")
    row("_PutLR, service attached, %d threads" % THREADS, aggregate_ns(ours, n=n // THREADS),
        aggregate_ns(theirs, n=n // THREADS), "FileHandler")
    stop.set()
    writer.join()
    svc._EnablePM()
    handler.close()
    std.removeHandler(handler)


if __name__ == "__main__":
    service_lookup()
    main_service_cycle()
    log_line()
