"""The log manager end to end: the real lifecycle proxy (with the real guard
and a framework main task double) creates the real log manager from a real
start-up configuration; user tasks on framework threads of the real task
manager log through the logging interface; the log manager counts, prints
and hands their errors to the report processor; the logging deputy's
de-injection ends it with the KPI line and the summary. Then many threads
at once, also across a de-injection. A proxy, a guard, the report
processor's target and a start-up KPI book are process-wide, so each
scenario runs in a fresh interpreter; every wait is bounded."""
import textwrap

from conftest import run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time, re
sys.path.insert(0, {HERE!r})
from lifeproxy_support import *
import taskharness as th
plant()
from _rfw.fwssys.fwcore.base.timetools import _KpiLogBook
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.lc.lifexstate import _ELcKpiID as K
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
R = capture_reports()

_XTskXcp = th.plant_task_exception()  # the public task exception as the gateway registers it

class MainError:
    # the framework main task's error object: accepts every notification
    isFatalError, _currentErrorEntry = False, None
    def __init__(self):
        self.seen = []
    def _OnErrorNotification(self, errLog_):
        self.seen.append(errLog_)
        return True

class Out:
    # standard output: every line printed, colour codes removed
    def __init__(self):
        self.text, self.lock = [], threading.Lock()
    def write(self, s):
        with self.lock:
            self.text.append(s)
        return len(s)
    def flush(self):
        pass
    def lines(self):
        with self.lock:
            return re.sub(r"\\x1b\\[[0-9;]*m", "", "".join(self.text)).splitlines()
out = Out()
sys.stdout = out
kpis = []
_orig_kpi = vlogport._LogKPI
def kpi(msg_, bForce_=False):
    kpis.append(msg_)
    return _orig_kpi(msg_, bForce_=bForce_)
vlogport._LogKPI = kpi

# the start path: KPI book, task manager, start-up configuration, logging
# configuration, lifecycle proxy (which creates the log manager)
book = _KpiLogBook._CreateStartupKPI(K.eFwStartRequest)
book.AddKPI(K.eTextDBFirstFetch)
st = Stack(mgr=ReplyingManager())
_TaskManager._theTMgrImpl = None  # the real task manager instead of the double
assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
tm = _TaskAdmin()
cfg = startup_config()
configure_logging(cfg)
p = st.proxy(cfg=cfg)
la = _AbsLogAdmin._sgltn
assert type(la) is _LogAdmin and la.isValid and la._PcGetLifeProxy() is p and book.IsAddedKPI(K.eLogPortCreate)
assert _LogAdmin._GetInstance(None, None) is la
d = la._LogAdmin__d
main = Main.MADE[-1]
assert p._PxyStartCoreMain() is True
main.error = MainError()

def lock_free():
    got = []
    def take():
        d.LockApi()
        got.append(d._LogAdminData__nl)
        d.UnlockApi()
    t = threading.Thread(target=take)
    t.start(); t.join(WAIT)
    return got == [1] and d._LogAdminData__nl == 0 and d.pendingTaskID is None and d.subSeqXcp is None

def user_task(run, freqMS=5):
    return th.start_user_task(tm, run, freqMS)

def counts():
    return {{LT(k).name: v for k, v in d.counter.items() if v}}

def finish():
    sys.stdout = sys.__stdout__
    main.stopEvent.set()
    tm._StopAllTasks(lstSkipTaskIDs_=[main.dtaskUID])
    if _AbsLogAdmin._sgltn is not None:
        _LogAdmin._ClsDepInjection(_EDepInjCmd.eDeInject)
"""


def scenario(body, timeout=180):
    return run_scenario(PRELUDE, "def body():\n" + textwrap.indent(textwrap.dedent(body), "    ")
                        + "\ntry:\n    body()\nfinally:\n    finish()\n", timeout)


def test_user_tasks_log_through_the_real_log_manager():
    scenario("""
        seen = []
        bound = threading.Event()  # the task thread may run before user_task answers
        def run():
            if not seen:
                assert bound.wait(WAIT)
                logport._XLogInfo("info of the task")
                logport._XLogWarning("warning of the task")
                logport._XLogErrorEC(EC.UE_00188, "user error of the task")
                cur = task.taskError._currentErrorEntry
                seen.append((cur, logport._GetCurrentXTaskErrorEntry(cur.uniqueID), task._curOwnError,
                             threading.current_thread(), cur.shortMessage, cur.errorImpact, cur.dtaskUID,
                             cur in d._LogAdminData__al))
            return True
        conn, task = user_task(run)
        bound.set()
        assert wait_for(lambda: conn.cycles >= 5), 'the task does not go on'
        (cur, entry, own, thread, *facts), = seen
        assert entry is cur and own is cur and thread is task.dHThrd and task.isRunning
        assert facts == ["user error of the task", EI.eByUserError, task.dtaskUID, True], facts
        lines = out.lines()
        assert len([ln for ln in lines if "user error of the task" in ln]) == 1  # printed once
        assert [ln for ln in lines if ln.endswith("info of the task")]
        assert [ln for ln in lines if ln.endswith("warning of the task")]
        assert counts() == {"INF": 1, "WNG": 1, "ERR": 1} and lock_free() and R == []

        # a fatal error unwinds the task, which ends failed
        raised = []
        bound2 = threading.Event()
        def run_fatal():
            assert bound2.wait(WAIT)
            try:
                logport._XLogFatalEC(EC.UE_00189, "fatal of the task")
            except BaseException as x:
                raised.append((x, task2.taskError._currentErrorEntry.errorImpact))
                raise
            return True
        conn2, task2 = user_task(run_fatal)
        bound2.set()
        assert wait_for(lambda: task2.isFailed), 'the task does not fail'
        ((x, impact),), e = raised, task2.taskError._currentErrorEntry
        assert type(x) is _XTskXcp and x.uniqueID == e.uniqueID and e.isFatalError
        assert impact is EI.eByFatalError and d.firstFatalLog.uniqueID == e.uniqueID
        assert d.firstFatalLog.shortMessage == "fatal of the task"
        assert counts() == {"INF": 1, "WNG": 1, "ERR": 1, "FTL": 1} and lock_free()

        # a plain thread: taken in as an auto-enclosed task, its user error is counted and kept
        def plain():
            logport._LogErrorEC(EC.FE_00101, "error of a plain thread")
        t = threading.Thread(target=plain); t.start(); t.join(WAIT)
        assert not t.is_alive() and counts()["ERR"] == 2 and lock_free()

        # the logging deputy's de-injection: KPI line, then the summary with the counts seen
        seen_counts = counts()
        mark = len(out.lines())
        _LogAdmin._DepInjection(_EDepInjCmd.eDeInject)
        assert _AbsLogAdmin._sgltn is None and not la.isValid and book.IsAddedKPI(K.eLogPortDestroy)
        # the KPI line (printed by the direct path as its level allows), then the summary
        from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
        from _rfw.fwtdb.coretextid import _ECoreTextID
        head = _CoreTDbEngine.GetText(_ECoreTextID.eLogAdmin_Shutdown_Finished).split("{}")[0]
        assert len(kpis) == 1 and kpis[0].startswith(head), kpis
        after = out.lines()[mark:]
        s = [ln for ln in after if "fatal errors=1, errors=2, warnings=1, infos=1" in ln]
        assert seen_counts == {"INF": 1, "WNG": 1, "ERR": 2, "FTL": 1}
        assert len(s) == 1, after
        # later lines go to the direct path
        logport._XLogErrorEC(EC.UE_00188, "after the end")
        assert out.lines()[-1].endswith("after the end") and d.counter is None
    """)


def test_many_threads_and_a_de_injection():
    scenario("""
        from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL
        from logadmin_support import Proxy, TaskInfo
        # the log manager of this scenario runs with a proxy stand-in: every
        # thread gets a task record of its own
        _LogAdmin._ClsDepInjection(_EDepInjCmd.eDeInject)
        _LogConfig._DepInjection(_EDepInjCmd.eInject, eLogLevel_=LL.eInfo)
        cfg2 = startup_config(["--fw-log-level", "info"])
        px = Proxy()
        m = _LogAdmin._GetInstance(px, cfg2)
        assert m is not None
        dd = m._LogAdmin__d
        N, K = 8, 150
        go, stop, errors = threading.Barrier(N + 2), threading.Event(), []
        def worker(i):
            try:
                px.tasks[threading.get_ident()] = TaskInfo(uid=8000 + i)
                go.wait(WAIT)
                for k in range(K):
                    logport._XLogDebug("filtered")    # user level info: filtered
                    logport._LogInfo("printed")
                    logport._LogWarning("warned")
                    if k % 10 == 0:
                        logport._LogErrorEC(-4444, "error")
            except BaseException as x:
                errors.append(x)
        summaries = []
        def reader():
            go.wait(WAIT)
            while not stop.is_set():
                dict(dd.counter.items())
                m._PrintSummary()
                summaries.append(1)
                time.sleep(0.001)
        ts = [threading.Thread(target=worker, args=(i,)) for i in range(N)]
        r = threading.Thread(target=reader)
        [t.start() for t in ts]; r.start()
        go.wait(WAIT)
        [t.join(60) for t in ts]
        stop.set(); r.join(WAIT)
        assert not any(t.is_alive() for t in ts) and not r.is_alive(), 'a thread hangs'
        assert errors == [] and summaries
        c = {LT(k).name: v for k, v in dd.counter.items() if v}
        assert c == {"INF": N * K, "WNG": N * K, "ERR": N * (K // 10)}, c
        assert dd._LogAdminData__nl == 0 and not dd._LogAdminData__lk and dd.pendingTaskID is None

        # a de-injection while threads log: no crash, the later lines go to the direct path
        go2, logged_after = threading.Barrier(N + 1), []
        ended = threading.Event()
        def worker2(i):
            px.tasks[threading.get_ident()] = TaskInfo(uid=9000 + i)
            go2.wait(WAIT)
            n = 0
            while not ended.is_set() and n < 100000:
                logport._LogWarning("racing")
                logport._LogErrorEC(-4444, "racing error")
                n += 1
            logport._XLogErrorEC(EC.UE_00188, f"after {i}")
            logged_after.append(i)
        ts = [threading.Thread(target=worker2, args=(i,)) for i in range(N)]
        [t.start() for t in ts]
        go2.wait(WAIT)
        time.sleep(0.05)
        _LogAdmin._ClsDepInjection(_EDepInjCmd.eDeInject)
        assert _AbsLogAdmin._sgltn is None and not m.isValid
        ended.set()
        [t.join(60) for t in ts]
        assert not any(t.is_alive() for t in ts) and sorted(logged_after) == list(range(N))
        lines = out.lines()
        assert all(any(ln.endswith(f"after {i}") for ln in lines) for i in range(N))
    """, timeout=300)
