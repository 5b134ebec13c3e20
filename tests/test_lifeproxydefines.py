"""Shutdown requests, operation-mode flags and the task and proxy info
records of the lifecycle proxy."""
import json
import threading

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.lc.lifeproxydefines as lpd
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskXPhaseID
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcOperationModeID as OM
from _rfw.fwssys.fwcore.types.commontypes import _FwEnum, _FwIntFlag

SD, BF = lpd._ELcSDRequest, lpd._ELcOpModeBitFlag


def test_shutdown_requests():
    assert issubclass(SD, _FwEnum)
    assert [(m.name, m.value, m.compactName) for m in SD] == [
        ("eRLcFailure", 40, "RLcFailure"), ("eRPreShutdown", 51, "RPreShutdown"), ("eRShutdown", 52, "RShutdown")]
    assert [(m.isFailureHandling, m.isPreShutdown, m.isShutdown) for m in SD] == [
        (True, False, False), (False, True, False), (False, False, True)]
    assert SD(51) is SD.eRPreShutdown and SD.eRPreShutdown != 51


MASK5 = BF.ebfLcNormal | BF.ebfLcShutdown


@pytest.mark.parametrize("value, number, mode, sdRequest, compact, normal, pre, shutdown", [
    (BF.ebfIdle, 0, OM.eIdle, None, "Idle", False, False, False),
    (BF.ebfLcNormal, 1, OM.eLcNormal, None, "LcNormal", True, False, False),
    (BF.ebfLcPreShutdown, 2, OM.eLcPreShutdown, SD.eRPreShutdown, "LcPreShutdown", False, True, False),
    (BF.ebfLcShutdown, 4, OM.eLcShutdown, SD.eRShutdown, "LcShutdown", False, False, True),
    (MASK5, 5, OM.eIdle, None, "LcNormal|ebfLcShutdown", True, False, True),
])
def test_mode_flags(value, number, mode, sdRequest, compact, normal, pre, shutdown):
    assert issubclass(BF, _FwIntFlag)
    assert value == number and value._toLcOperationModeID is mode and value._toLcShutdownRequest is sdRequest
    assert value.compactName == compact
    assert (BF.IsNormal(value), BF.IsPreShutdown(value), BF.IsShutdown(value)) == (normal, pre, shutdown)


def test_mask_operations_return_new_masks(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogImplErrorEC"):
        monkeypatch.setattr(lp, fn, lambda errCode_, msg_=None: got.append(errCode_.name))
    mask = BF.DefaultMask()
    assert mask is BF.ebfIdle
    added = BF.AddBitFlag(mask, BF.ebfLcNormal)
    assert added is BF.ebfLcNormal and mask is BF.ebfIdle
    assert BF.AddBitFlag(added, BF.ebfLcNormal) == added
    assert BF.RemoveBitFlag(added, BF.ebfLcShutdown) == added
    assert BF.RemoveBitFlag(added, BF.ebfLcNormal) is BF.ebfIdle
    assert BF.IsBitFlagSet(MASK5, BF.ebfLcShutdown) and not BF.IsBitFlagSet(MASK5, BF.ebfLcPreShutdown)
    from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _ELcCeaseGateFlag as G
    assert BF.AddBitFlag(BF.ebfIdle, G.ebfCeasingGate) is None and BF.IsNormal(1) is False
    assert "FE_00425" in got and not any(c == "FE_00424" for c in got[:0])


class Thread:
    def __init__(self, alive=True):
        self.alive = alive

    def is_alive(self):
        return self.alive


class Emblem:
    def __init__(self, uid=7, name="worker"):
        self.dtaskUID, self.dtaskName = uid, name
        self.isAutoEnclosed, self.isEnclosingPyThread, self.isDrivingXTask = True, False, True


class Task:
    """Reads only properties, as the records do."""

    def __init__(self, emblem=True, error=True, thread=True):
        self.taskEmblem = Emblem() if emblem else None
        self.taskError = object() if error else None
        self.dHThrd = Thread() if thread else None
        self.isInLcCeaseMode, self._utConn, self.xrNumber = False, "conn", 3
        self.taskXPhase = _ETaskXPhaseID.eFwHandling


DEFAULTS = dict(isInLcCeaseMode=False, isCoreMain=False, isAutoEnclosed=False, isEnclosingPyThread=False,
                isDrivingXTask=False, dtaskUID=None, dtaskName=None, taskError=None, taskEmblem=None, utConn=None,
                xrNumber=None, taskXPhase=_ETaskXPhaseID.eNA, _isInvalid=True, _errorImpactSyncMutex=None,
                dtaskTextName=None)


def answers(info):
    return {k: getattr(info, k) for k in DEFAULTS}


def test_task_info_defaults():
    info = lpd._TaskInfo(None, None)
    assert answers(info) == DEFAULTS and info._isResponsive is False and info._taskInst is None
    assert info.ToString() == "_TaskInfo" and str(info) == "_TaskInfo"
    info.CleanUp()
    info.CleanUp()


def test_task_info_live_answers():
    task, mtx = Task(), object()
    info = lpd._TaskInfo(task, mtx)
    assert answers(info) == dict(isInLcCeaseMode=False, isCoreMain=True, isAutoEnclosed=True,
                                 isEnclosingPyThread=False, isDrivingXTask=True, dtaskUID=7, dtaskName="worker",
                                 taskError=task.taskError, taskEmblem=task.taskEmblem, utConn="conn", xrNumber=3,
                                 taskXPhase=_ETaskXPhaseID.eFwHandling, _isInvalid=False,
                                 _errorImpactSyncMutex=mtx, dtaskTextName="worker")
    # texts name a task that drives a user task by that task's alias
    task.dtaskAlias = "Alpha"
    assert info.dtaskTextName == "Alpha" and info.dtaskName == "worker"
    task.dtaskAlias = None
    assert info.dtaskTextName == "worker"
    assert info._isResponsive is True and info._taskInst is task
    task.xrNumber, task.isInLcCeaseMode = 4, True
    assert info.xrNumber == 4 and info.isInLcCeaseMode is True
    task.dHThrd.alive = False
    assert info._isResponsive is False
    task.taskError = None  # invalid, yet responsive once the thread runs
    task.dHThrd.alive = True
    assert answers(info) == DEFAULTS and info._isResponsive is True
    info.CleanUp()
    assert info._taskInst is None and info.isCoreMain is False and info._errorImpactSyncMutex is None


def test_task_info_queries_from_threads():
    task = Task()
    info = lpd._TaskInfo(task, None)
    errors = []

    def read():
        try:
            for _ in range(3000):
                assert info.dtaskUID in (7, None)
                assert info._isResponsive in (True, False)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=read) for _ in range(4)]
    for t in threads:
        t.start()
    for _ in range(300):
        task.taskEmblem = None
        task.taskEmblem = Emblem()
    for t in threads:
        t.join(timeout=60)
    assert not errors


# Proxy-info scenarios run in a fresh interpreter whose framework task class is
# a small stand-in installed before the first proxy info binds it.
PROXY_SCENARIOS = r"""
import json, sys, types
fake = types.ModuleType("acoretask")
class _AbsCoreTask:
    pass
fake._AbsCoreTask = _AbsCoreTask
sys.modules["_rfw.fwssys.fwcore.ipc.tsk.acoretask"] = fake
import _rfw.fwssys.fwcore.lc.lifeproxydefines as lpd

class Thread:
    def __init__(self, alive): self.alive = alive
    def is_alive(self): return self.alive
class Emblem:
    dtaskUID, dtaskName = 1, "t"
class Task(_AbsCoreTask):
    def __init__(self, uid, alive=True, emblem=True, error=True, cease=False):
        self.threadUID, self.dHThrd, self.isInLcCeaseMode = uid, Thread(alive), cease
        self.taskEmblem = Emblem() if emblem else None
        self.taskError = object() if error else None

def run(cur, mainTask, ignore=True, mainInfo=None):
    mi = mainInfo if mainInfo is not None else lpd._TaskInfo(mainTask, object())
    p = lpd._ProxyInfo(cur, mi) if ignore is True else lpd._ProxyInfo(cur, mi, bIgnoreCeaseMode_=ignore)
    ci, cm = p.curTaskInfo, p.coreMainInfo
    kind = None if ci is None else ("main" if ci is mi else ("own" if ci.isCoreMain is False else "?"))
    res = [kind, cm is mi if cm is not None else None]
    p.CleanUp()
    res.append(getattr(mi, "_taskInst", mi) is not None)  # the main info survives
    res.append(None if ci is None or ci is mi else ci._taskInst is None)  # the own info is cleaned up
    p.CleanUp()
    return res

out = {
 "main thread": run(Task(1), Task(1)),
 "other thread": run(Task(2), Task(1)),
 "own thread ended": run(Task(2, alive=False), Task(1)),
 "main thread ended": run(Task(2), Task(1, alive=False)),
 "own emblem missing": run(Task(2, emblem=False), Task(1)),
 "own error missing": run(Task(2, error=False), Task(1)),
 "main error missing": run(Task(2), Task(1, error=False)),
 "own cease, ignored": run(Task(2, cease=True), Task(1)),
 "own cease": run(Task(2, cease=True), Task(1), ignore=False),
 "main cease": run(Task(2), Task(1, cease=True), ignore=False),
 "both uids None": run(Task(None), Task(None)),
 "not a task": run(object(), Task(1)),
 "not an info": run(Task(2), Task(1), mainInfo=object()),
 "main info cleaned": run(Task(2), None),
}
print(json.dumps(out))
print(lpd._ProxyInfo(Task(2), lpd._TaskInfo(Task(1), None)).ToString() == "")
"""


def test_proxy_info_scenarios():
    r = run_py(PROXY_SCENARIOS)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    got = json.loads(lines[0])
    assert got == {
        "main thread": ["main", None, True, None],
        "other thread": ["own", True, True, True],
        "own thread ended": [None, None, True, None],
        "main thread ended": [None, None, True, None],
        "own emblem missing": [None, None, True, None],
        "own error missing": [None, None, True, None],
        "main error missing": ["own", True, True, True],
        "own cease, ignored": ["own", True, True, True],
        "own cease": [None, None, True, None],
        "main cease": [None, None, True, None],
        "both uids None": ["main", None, True, None],
        "not a task": [None, None, True, None],
        "not an info": [None, None, True, None],
        "main info cleaned": [None, None, False, None],
    }
    assert lines[1] == "True"


def test_loads_without_framework_task(py_run):
    r = py_run("import sys, _rfw.fwssys.fwcore.lc.lifeproxydefines\n"
               "print(any(n.endswith('acoretask') for n in sys.modules), sys._is_gil_enabled())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False False"


def test_proxy_info_with_framework_tasks():
    # the framework task class bound late is the real one: framework tasks
    # enclosing live host threads
    import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
    from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile

    class Rbl(rc._AbsRunnable):
        def _RunExecutable(self):
            return False

    release = threading.Event()
    hosts = [threading.Thread(target=release.wait, args=(30,)) for _ in range(2)]
    for h in hosts:
        h.start()
    try:
        a, b = (_CoreTask._CreateTask(fwtPrf_=_CoreTaskProfile(rbl_=Rbl(), enclHThrd_=h)) for h in hosts)
        mainInfo = lpd._TaskInfo(b, b._tdMtx)
        own = lpd._ProxyInfo(a, mainInfo)
        assert own.curTaskInfo is not mainInfo and own.curTaskInfo.isCoreMain is False
        assert own.coreMainInfo is mainInfo
        own.CleanUp()
        same = lpd._ProxyInfo(b, mainInfo)
        assert same.curTaskInfo is mainInfo and same.coreMainInfo is None
        same.CleanUp()
        a.CleanUp()  # an invalid task gives no info
        gone = lpd._ProxyInfo(a, mainInfo)
        assert gone.curTaskInfo is None and gone.coreMainInfo is None
        b.CleanUp()
    finally:
        release.set()
        for h in hosts:
            h.join(30)
