"""The report processor end to end with the modules of the system: the
tests' log manager (errlogadmin) installed as the process's log manager,
holding the real lifecycle proxy (with the real guard and a framework main
task double whose task error records what reaches it), the real task
manager and user tasks and framework threads and tasks on their own
threads. An error or fatal error logged on a task's thread goes through the
logging interface to the log manager, is processed by the report processor
and reaches the task's fault handler; a fatal error unwinds the task, and
the exception that escaped is settled by the task's fault handler. A proxy,
a guard and a recorded failure are process-wide, so each scenario runs in a
fresh interpreter; every wait is bounded."""
import textwrap


from conftest import run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
from lifeproxy_support import *
import taskharness as th
plant()
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
from _rfw.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskRightFlag as TR
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwssys.fwerrh.coreerrhrp import _DieException
from _rfw.fwssys.fwerrh.logs.zeqexception import _IsXTXcp
from zeqkitrte.api.apiports import ITaskException
from errlogadmin import TestLogAdmin
R = capture_reports()

_XTskXcp = th.plant_task_exception()  # the public task exception as the gateway registers it


class MainError:
    # the framework main task's error object: accepts, and records each
    # entry with what it finds at that moment: the entry's impact and
    # impact mutex, and whether the reporting task's own error object has
    # the entry already
    def __init__(self):
        self.seen, self.lock, self.tasks = [], threading.Lock(), {{}}
    def _OnErrorNotification(self, errLog_):
        t = self.tasks.get(errLog_.dtaskUID)
        own = t is not None and t.taskError._currentErrorEntry is errLog_
        with self.lock:
            self.seen.append((errLog_, errLog_.errorImpact, errLog_._FaultLog__m, own))
        return True

st = Stack(mgr=ReplyingManager())
_TaskManager._theTMgrImpl = None  # the real task manager instead of the double
assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
tm = _TaskAdmin()
p = st.proxy()
main = Main.MADE[-1]
assert p._PxyStartCoreMain() is True
main.error = MainError()
mainMtx = p._LifeProxy__mi._errorImpactSyncMutex
assert mainMtx is not None
la = TestLogAdmin(p).install()
d = la.d

def lock_free():
    got = []
    t = threading.Thread(target=lambda: got.append(d.lock.acquire(timeout=WAIT) and (d.lock.release() or True)))
    t.start(); t.join(WAIT)
    return got == [True] and d.depth == 0 and d.pending is None and d.subSeqXcp is None

def user_task(run, freqMS=5):
    conn, task = th.start_user_task(tm, run, freqMS)
    main.error.tasks[task.dtaskUID] = task
    return conn, task

def own_state(entry):
    # on the reporting thread: whether its task holds the entry as its
    # current error, in its error object and in its fault handler, and the
    # entry's task and impact
    pinfo = la._PcGetCurProxyInfo()
    task = pinfo.curTaskInfo._taskInst
    pinfo.CleanUp()
    return (task.taskError._currentErrorEntry is entry, task._curOwnError is entry,
            entry.dtaskUID == task.dtaskUID, entry.errorImpact)

def finish():
    main.stopEvent.set()
    tm._StopAllTasks(lstSkipTaskIDs_=[main.dtaskUID])
    TestLogAdmin.uninstall()
"""


def scenario(*parts, timeout=120):
    """The parts run as one body; whatever it leaves running is stopped."""
    body = "".join(textwrap.dedent(c) for c in parts)
    return run_scenario(PRELUDE, "def body():\n" + textwrap.indent(body, "    ")
                        + "\ntry:\n    body()\nfinally:\n    finish()\n", timeout)


def test_user_error_of_a_user_task():
    scenario("""
        logged = []
        def run():
            if not logged:
                logport._LogErrorEC(EC.FE_00101, "user error")
                e = d.printed[-1]
                logged.append((threading.current_thread(), own_state(e), e.shortMessage, e.isFatalError))
            return True
        conn, task = user_task(run)
        assert wait_for(lambda: conn.cycles >= 5), 'the task does not go on'
        assert logged == [(task.dHThrd, (True, True, True, EI.eByUserError), "user error", False)]
        assert task.isRunning
        # printed once; the main task observes user errors: notified first, its mutex on the entry
        e, = d.printed
        assert main.error.seen == [(e, EI.eByUserError, mainMtx, False)]
        assert lock_free() and R == [] and la.direct == []
    """)


def test_fatal_error_of_a_user_task_raises_the_public_task_exception():
    scenario("""
        raised = []
        def run():
            try:
                logport._LogFatalEC(EC.FE_00102, "fatal in run")
            except BaseException as x:
                raised.append((x, own_state(main.error.seen[-1][0])))
                raise
            return True
        conn, task = user_task(run)
        assert wait_for(lambda: task.isFailed), 'the task does not fail'
        (x, state), = raised
        assert type(x) is _XTskXcp and _IsXTXcp(x) and state == (True, True, True, EI.eByFatalError)
        e = task.taskError._currentErrorEntry
        impl = x.txcp
        assert impl._uniqueID == e.uniqueID and impl._isDieXcp and impl._message == e.message
        assert impl._errorCode == EC.FE_00102 and e.isFatalError and e.taskXPhase._isXTaskExecution
        # the main task holds the delegate-target right: notified first, its mutex on the entry
        assert [s[1:] for s in main.error.seen] == [(EI.eByFatalError, mainMtx, False)] and main.error.seen[0][0] is e
        # the escaped exception agrees with the task's current error: nothing
        # reported; the fatal error was printed once, when it happened
        assert R == [] and d.printed == [e] and lock_free()
    """)


def test_fatal_error_of_a_plain_callable_target_thread():
    # A framework thread that runs a plain callable target takes no part in
    # the error handling: its task error object has no error callback, so
    # its notification is refused, the entry loses its impact and nothing
    # is raised; the target runs on and the thread ends done.
    scenario("""
        after = []
        def target():
            logport._LogFatalEC(EC.FE_00102, "fatal in target")
            after.append(threading.current_thread())
        t = tm.CreateThread(thrdTgtCIF_=_CoreCallable(target), bStart_=True)
        h = t.dHThrd
        main.error.tasks[t.dtaskUID] = t
        assert wait_for(lambda: t.isDone), 'the thread does not end'
        assert after == [h] and not t.isFailed and t._curOwnError is None
        (e, impact, mtx, own), = main.error.seen
        assert impact is EI.eByFatalError and mtx is mainMtx and e.dtaskUID == t.dtaskUID
        assert e.errorImpact is EI.eNIByProcessingFailure
        assert R == [] and lock_free()
    """)


FRAMEWORK_TASK = """
raised = []
class Rbl(_AbsRunnable):
    def __init__(self):
        _AbsRunnable.__init__(self)
        self._xcard.runPhaseFreqMS = 2
        self.n = 0
        self.current = None
    def _RunExecutable(self):
        self.n += 1
        if self.n == 2:
            try:
                logport._LogFatalEC(EC.FE_00102, "fatal in runnable")
            except BaseException as x:
                raised.append(x)
                self.current = (self._curOwnError, self._curOwnError.errorImpact)
                raise
        return True
r = Rbl()
rights = TR._AddCoreTaskRightFlag(TR._CoreTaskRightDefaultMask(), [TR.eDieXcpTarget])
prf = _CoreTaskProfile(rbl_=r, tpAttrs_={_CoreTaskProfile._ATTR_KEY_TASK_RIGHTS: rights})
t = tm.CreateTask(fwtPrf_=prf, bStart_=True)
main.error.tasks[t.dtaskUID] = t
assert wait_for(lambda: t.isFailed), 'the task does not fail'
"""


def test_fatal_error_of_a_framework_task_raises_the_die_exception():
    # A framework task hears its errors through its runnable (error-listener
    # right): the runnable files the entry in its fault handler, the die
    # exception unwinds the run step and the task fails.
    scenario(FRAMEWORK_TASK, """
        e = t.taskError._currentErrorEntry
        assert len(raised) == 1 and type(raised[0]) is _DieException and r.current == (e, EI.eByFatalError)
        assert raised[0].uniqueID == e.uniqueID and raised[0]._enclosedLogXcp is e._loggedExceptionEnclosedBy
        assert e.taskXPhase is not None and not e.taskXPhase._isXTaskExecution
        assert [s[1:] for s in main.error.seen] == [(EI.eByFatalError, mainMtx, False)]
        assert d.printed == [e] and lock_free()  # printed once, when it happened
    """)


def test_die_exception_of_a_framework_task_agrees_with_its_error():
    # The exception that escaped the runnable is settled against the fault
    # handler its errors are filed in: no disagreement is reported.
    scenario(FRAMEWORK_TASK, """
        assert R == [], R
    """)


def test_concurrent_reports():
    # Several user tasks report user errors and fatal errors at once; the
    # log API lock serialises the reports and is given back by each.
    scenario("""
        N, ROUNDS = 6, 20
        done, raised, errors, states = {}, {}, [], {}
        go = threading.Event()  # once all are started: a failed task ends the starts
        def make(i):
            fatal = i % 2 == 1
            def run():
                k = threading.current_thread()
                if not go.is_set():
                    return True
                try:
                    n = done.get(k, 0)
                    if n < ROUNDS:
                        if fatal and n == ROUNDS - 1:
                            try:
                                logport._LogFatalEC(EC.FE_00102, f"fatal {i}")
                            except ITaskException as x:
                                raised[k] = x
                                raise
                        mark = len(main.error.seen)
                        logport._LogErrorEC(EC.FE_00101, f"user {i}.{n}")
                        mine = [s[0] for s in main.error.seen[mark:] if s[0].shortMessage == f"user {i}.{n}"]
                        states.setdefault(k, []).append(own_state(mine[0]) if len(mine) == 1 else mine)
                        done[k] = n + 1
                except ITaskException:
                    raise
                except BaseException as x:
                    errors.append(x)
                return True
            return run
        tasks = [user_task(make(i), freqMS=1)[1] for i in range(N)]
        host = {t: t.dHThrd for t in tasks}
        fatals = tasks[1::2]
        go.set()
        watchdog = time.monotonic() + 60
        assert wait_for(lambda: all(t.isFailed for t in fatals) and all(done.get(host[t], 0) >= ROUNDS
                                                                         for t in tasks[0::2]), 60), (done, R)
        assert time.monotonic() < watchdog and errors == []
        assert lock_free() and la.direct == []
        for t in tasks:
            # each user error was its own task's current error when the report returned
            assert states[host[t]] == [(True, True, True, EI.eByUserError)] * (ROUNDS - (t in fatals))
        for t in fatals:
            e = t.taskError._currentErrorEntry
            assert e.isFatalError and e.dtaskUID == t.dtaskUID and raised[host[t]].uniqueID == e.uniqueID
        # every entry is printed once, the user errors and the fatal ones;
        # each reached the main task and its own task only
        assert len(d.printed) == sum(done.values()) + len(fatals)
        seen = [s[0] for s in main.error.seen]
        assert len(seen) == len(d.printed) and all(s[2] is mainMtx for s in main.error.seen)
        # no refusal of an entry by a task or fault handler, no code of the
        # report processor; the lifecycle state refuses to file a further
        # failure of the user-task component (each fatal task after the first)
        assert set(R) <= {'VFE_00413', 'VUE_00031'}, R
        finish()
        for h in host.values():
            h.join(WAIT)
        assert not any(h.is_alive() for h in host.values())
    """, timeout=180)
