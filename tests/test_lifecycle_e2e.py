"""The lifecycle end to end through the real start call and the real
lifecycle manager: the guard, the proxy, the monitor, the task manager and
the framework main task come up as the start builds them; the main task runs
the real main service with the framework services of the service table, or a
minimal main runnable that lets the guard drive the shutdown. The guard's
monitor thread runs the lifecycle manager's set-up (the proxy, the main
task's start and custom set-up, the publication of the connector); user
tasks started through the task manager run on framework threads with the
real proxy; the main runnable offers to drive the coordinated shutdown, so a
failure a user task reports reaches the main task through the lifecycle
manager's reply while the guard's alive check watches the main task; the
stop of the control API withdraws the offer with its pre-shutdown and
enables the coordinated shutdown, and the guard drives it through the gates
to the final stop (the main task joined, the tasks stopped, the scopes
stepped down) and the join of the control API releases everything. With the
real main service, the services of the table run (the dispatcher, the
process manager) and framework tasks exchange messages through the
dispatcher before the shutdown. A variant lets the main task die: the
guard's alive alarm records its failure and drives the shutdown itself. A
framework starts once per process, so each scenario runs in a fresh
interpreter; every wait is bounded."""
import pytest

from conftest import run_py, run_scenario
from lifeproxy_support import real_start_prelude

PRELUDE = """
def _fail(*a):  # a failed assertion ends the interpreter at once (the tasks would keep it)
    sys.__excepthook__(*a)
    sys.stderr.flush()
    os._exit(1)
sys.excepthook = _fail
from lifeproxy_support import *
import taskharness as th
REAL = {real!r}
if REAL:
    # the real main service as the framework main task's runnable (the
    # service table as the IPC deputy defines it, the monitor's run pause
    # injected); it records the shutdown actions and the gates' thread
    from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
    from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as _K
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from _rfw.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher
    from _rfw.fwssys.fwmsg.msg import _EMessagePeer as _Peer, _EMessageLabel as _Label
    from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as _Msg
    import queue

    class RecMain(_SvcMain):
        def __init__(self, lcMon_):
            self.actions, self.gates = [], []
            _SvcMain.__init__(self, lcMon_)

        def _OnProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
            self.actions.append((sdAction_, failedCompID_, atask_, threading.current_thread().name))
            return _SvcMain._OnProcShutdownAction(self, sdAction_, failedCompID_=failedCompID_,
                                                  frcError_=frcError_, atask_=atask_)

        def _PrepareCeasing(self):
            tlb = self._lcCeaseTLB
            _SvcMain._PrepareCeasing(self)
            self.gates.append((threading.current_thread().name, self._lcMonitorImpl._isCsdsRunning,
                               tlb is not None and tlb._isEndingCease))

    # a framework task's runnable with an external queue: sends a message for
    # each (receiver, label) put into `todo` on its own thread, records each
    # send's answer, and the (sender, receiver, label, unique id) of every
    # message it processes; with `reply` it answers each unicast to its sender
    class Peer(_AbsRunnable):

        def __init__(self, reply=False):
            _AbsRunnable.__init__(self)
            self.reply, self.todo = reply, queue.SimpleQueue()
            self.seen, self.sent, self.answers = [], [], []
            self._xcard.runPhaseFreqMS = 5

        def _RunExecutable(self):
            while not self.todo.empty():
                self.send(*self.todo.get_nowait())
            return True

        def send(self, *to):  # the receiver (and the label)
            m = _Msg.CreateMessage(_Peer.ePDontCare, *to)
            self.sent.append(m.uniqueID)
            self.answers.append(self._SendMessage(m))

        def _ProcessExternalMsg(self, msg_, callback_=None):
            h = msg_.header
            self.seen.append((h.senderID, h.receiverID, h.labelID, msg_.uniqueID))
            if self.reply and not h.isBroadcastMsg:
                self.send(h.senderID)
            return True

from _rfw.fwssys.fwcore.ipc.fws import coremain
from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
coremain._SvcMain = RecMain if REAL else MainRunnable
if not REAL:
    # the minimal main runnable starts no services: without the process
    # manager the start's finalize step would find no process link to set up
    configure(P.eDisableSubSystemMultiProcessing)
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonitorImpl
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcOperationModeID as M
from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
from _rfw.fwssys.fwcore.lc.liferunstate import _HCLZ
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID
SD, C, GS = _ELcSDRequest, _ELcCompID, _LifeGuard._ELifeGuardState
R = capture_reports()
kpis, made = [], []
vlogport._LogKPI = lambda msg_, bForce_=False: kpis.append(bForce_)
def create(errCode_, msg_):  # the log manager's part: an implementation error entry
    made.append(EC(errCode_).name)
    return fatal(errCode_)
logport._CreateLogImplErrorEC = create

# What reaches the lifecycle manager from the guard (with the thread), the
# proxy's shutdown requests (request, answer, thread), its replies to relayed
# failures and what the final stop's join of the main task answered.
from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
calls, requests, answers, joined, ON_FINALIZE = [], [], [], [], []
def names():
    return [c[0] for c in calls]
def _record(name, rec):
    orig = getattr(_LcManager, name)
    def op(self, *a, **k):
        rec(*a, **k)
        return orig(self, *a, **k)
    setattr(_LcManager, name, op)
_tn = lambda: threading.current_thread().name
_record('_HMBS', lambda *a, **k: calls.append(('HMBS', _tn())))
_record('_TIFOnLcFailure', lambda c, f, atask_, bPrvRequestReply_: calls.append(
    ('failure', c, atask_, bPrvRequestReply_, _tn())))
_record('_TIFOnLcShutdownRequest', lambda r: calls.append(('request', r, _tn())))
_record('_TIFFinalizeStopFW', lambda b: [f() for f in ON_FINALIZE] + [calls.append(('finalize', b, _tn()))])
_pxyRequest, _pxyJoin = _LifeProxy._PxyOnProcSDRequest, _LifeProxy._PxyJoinCoreMain
def _request(self, sdRequest_, failedCompID_=None, frcError_=None, atask_=None, bPrvRequestReply_=False):
    a = _pxyRequest(self, sdRequest_, failedCompID_, frcError_, atask_, bPrvRequestReply_=bPrvRequestReply_)
    (answers.append(a) if bPrvRequestReply_ else requests.append((sdRequest_, a, _tn())))
    return a
def _join(self, mainXtUID_=None):
    joined.append(_pxyJoin(self, mainXtUID_=mainXtUID_))
    return joined[-1]
_LifeProxy._PxyOnProcSDRequest, _LifeProxy._PxyJoinCoreMain = _request, _join
"""

# Set-up on the guard's monitor thread, the main runnable's offer with the
# alive check following it, three user tasks cycling.
START = """
snap = {}
def finalizing():
    # first thing in the final stop, before the join: the shutdown gate has
    # let every task out of its run phase (the last ones may still be ending)
    snap['tasks'] = [(t.dtaskStatusID, t.isRunning) for t in tasks]
    snap['thread'] = threading.current_thread().name
ON_FINALIZE.append(finalizing)
gname = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_LifeGuard_TID_004)

assert B.FwApiStartZeqFW() is True
assert B.FwApiIsFwAvailable() and CODES == [] and R == []
tm, guard, p, main = _TaskAdmin(), _ILifeGuard._sgltn, _ILifeProxy._sgltn, _CoreMain._CoreMain__sgltn
mon = guard._LifeGuard__m
# the set-up ran on the guard's monitor thread
assert guard._isGRunning and names() == ['HMBS'] and calls[0][-1] == gname
rbl = main._CoreMain__mr
assert type(main) is _CoreMain and type(tm) is _TaskAdminImpl and isinstance(mon, _LcMonitorImpl)
assert isinstance(rbl, RecMain if REAL else MainRunnable)
assert p._PxyGetLifeProxyOperationMode() is M.eLcNormal and guard.isLcOperable and not guard.hasLcAnyFailureState
assert main.isRunning and rbl._isCustomSetupDone and tm._GetTask(main.dtaskUID) is main
assert not rbl._isAwaitingCustomSetup
# the main task recorded its start in the lifecycle
assert guard.isCoreMainStarted and not guard.isCoreMainStopped
services, svcHosts, mainFails = [], [], False
peers, fwtasks, fwhosts = [], [], []
if REAL:  # the main service's period is the monitor's cyclic run pause
    assert rbl._xcard.runPhaseFreqMS == _TaskXSheet._GetLcMonitorCyclicRunPauseTimespanMS() > 0
    # the main service created and started every other service of the table
    # (the dispatcher, the process manager)
    SERVICES = ([_EFwsID.eSvcMain] + ([_EFwsID.eSvcLogRD] if globals().get('LOGRD') else [])
                + [_EFwsID.eSvcDisp, _EFwsID.eSvcProcMgr])
    services = [_AbsFwService._GetFwsInstance(i) for i in SERVICES[1:]]
    assert all(s is not None and s.isRunning for s in services), services
    assert rbl._SvcMainBase__dc == {i.value: s for i, s in zip(SERVICES[1:], services)}, rbl._SvcMainBase__dc
    svcHosts = [s._dTask.dHThrd for s in services]
hthrd, mthrd, muid = main.dHThrd, guard._LifeGuard__h, main.dtaskUID
assert hthrd.is_alive() and mthrd.name == gname

# the main runnable offers to drive the shutdown; the guard's alive check follows its run number
md = guard._LifeGuard__md
assert wait_for(lambda: mon._isCsdsByMR and mon._mainTLB is not None and (md.aliveCounter or 0) > 10)

# user tasks through the task manager, on framework threads with the real proxy
conns = [th.make_conn(freqMS=5) for _ in range(3)]
for c in conns:
    assert tm.StartUTask(c) is True
tasks = [c.bound[0][0][0] for c in conns]
uhosts = [t.dHThrd for t in tasks]
assert all(t._PcGetLifeProxy() is p for t in tasks)
assert wait_for(lambda: all(c.cycles >= 5 for c in conns))
"""

# With the real main service: framework tasks with external queues exchange
# messages through the dispatcher the main service started: a unicast and its
# answer between two of them, then a broadcast to every task that each of the
# others processes once (the sender is not among its receivers).
MESSAGING = """
disp = services[0]
assert type(disp) is _SvcDispatcher and disp is _SvcDispatcher._GetInstance()
n0 = disp._numRegisterations
peers = [Peer(), Peer(reply=True), Peer()]
fwtasks = [tm._CreateTask(rbl_=r, bStart_=True) for r in peers]
assert all(t is not None for t in fwtasks) and wait_for(lambda: all(t.isRunning for t in fwtasks))
assert all(t._PcGetLifeProxy() is p for t in fwtasks)
fwhosts = [t.dHThrd for t in fwtasks]
a, b, c = peers
ida, idb, idc = (r._agentTaskID for r in peers)
# each peer's default filter is registered with the dispatcher once its task runs
assert wait_for(lambda: disp._numRegisterations == n0 + 3), (n0, disp._numRegisterations)
a.todo.put((idb,))
assert wait_for(lambda: len(a.seen) == 1), (a.seen, b.seen, R)
dc = _Label.eLDontCare
assert b.seen == [(ida, idb, dc, a.sent[0])] and a.seen == [(idb, ida, dc, b.sent[0])], (a.seen, b.seen)
# (a broadcast carries a label of its own)
a.todo.put((_Peer.ePGlobalBroadcast, 7))
assert wait_for(lambda: len(b.seen) == 2 and len(c.seen) == 1), (a.answers, b.seen, c.seen, R)
assert b.seen[1] == c.seen[0] == (ida, _Peer.ePGlobalBroadcast, 7, a.sent[1]), (b.seen, c.seen)
assert a.answers == [True, True] and b.answers == [True] and c.sent == []
"""

# A user task fails (with `failing`), the alive check meanwhile raises no
# alarm; the stop: pre-shutdown, coordinated shutdown enabled, the guard drives.
STOP = """
failing = {failing}
if failing:
    # the first task's own fatal error reaches its error handling (as the log
    # manager hands it over): it aborts and reports the lifecycle failure
    bad, sent = tasks[0], []
    def run_bad():
        if not sent:
            sent.append(bad._OnTENotification(fatal(task=bad, own=True)))
        return True
    conns[0].agent._xtInst.runResult = run_bad
    assert wait_for(lambda: bad.isFailed and guard.isXTaskFailed)
    assert sent == [True]
    fails = [c for c in calls if c[0] == 'failure']
    assert fails == [('failure', C.eXTask, bad, True, bad.dtaskName)], fails
    # the reply reached the main runnable: handed over, since its offer stands
    assert rbl.actions == [(SD.eRLcFailure, C.eXTask, bad, bad.dtaskName)]
    assert answers == [None] and lock_free(p)
    assert guard.HasLcCompFRC(C.eXTask, atask_=bad) and not guard.HasLcCompFRC(C.eXTask, atask_=tasks[1])
    assert guard.lifeFrcView is not None and p._PxyIsLifeProxyModeNormal()

# meanwhile the alive check runs without an alarm
a0 = md.aliveCounter
assert wait_for(lambda: md.aliveCounter > a0 + 10)
# (the main service runs at the monitor's own period, so the guard's alive
# check may count missed steps; the main task's record still reports it
# running, so no failure follows)
assert (REAL or not md.isAliveAlarmOn) and not guard.isCoreMainFailed and mon._isCsdsByMR
# the guard's alive step: one per main-runnable period within its 20 ms cycle
# (a 5 ms minimal main runnable: 1; the main service at the monitor's run pause)
assert _LifeGuard._LifeGuard__MIN_OFFSET_RELATIVE_TO_LC_MON_CYCLE == (
    max(1, rbl._xcard.runPhaseFreqMS // 20) if REAL else 1)
assert all(c.cycles >= 5 for c in conns[failing:])

# stop through the control API: the pre-shutdown request with its phase step
# (the minimal main runnable withdraws its offer, the main service keeps the
# drive), then coordinated shutdown enabled: the guard drives it, or the main
# service runs the gates on the main task's thread while the guard waits at
# them
assert B.FwApiStopZeqFW() is True
assert rbl.actions[failing][0] is SD.eRPreShutdown and mon._isCsdsByMR is REAL
assert mon._isCsdsManagedByMR is REAL
mthrd.join(WAIT)
assert not mthrd.is_alive(), 'the guard did not end its drive'
if REAL:
    # the gates ran once on the main task's thread, the main service stopped
    # the coordinated shutdown and ended its cease record
    assert rbl.gates == [(hthrd.name, False, True)], rbl.gates

assert names() == ['HMBS'] + ['failure'] * failing + ['request', 'finalize'], names()
assert [c[1:] for c in calls if c[0] in ('request', 'finalize')] == [(SD.eRShutdown, gname), (False, gname)]
# the pre-shutdown was handed to the main runnable (its answer passed back);
# the shutdown request no longer is: the offer was withdrawn
# the shutdown request too while the main service keeps the drive
assert requests == [(SD.eRPreShutdown, None, 'MainThread'), (SD.eRShutdown, None if REAL else False, gname)], \
    requests
assert len(rbl.actions) == 1 + failing + REAL
assert guard.isXTaskFailed is bool(failing) and not guard.isCoreMainFailed and made == []
assert (guard.lifeFrcView is not None) is bool(failing)
# each user task: set-up once, cycles, tear-down once; a lifecycle failure
# skips the tear-down in the cease phases, and a failed task has none (the
# last tasks may still be ending when the drive has ended: their host
# threads are waited for, bounded)
assert wait_for(lambda: not any(h.is_alive() for h in uhosts)), [c.agent._xtInst.names()[-2:] for c in conns]
for i, c in enumerate(conns):
    names = c.agent._xtInst.names()
    assert names.count('setup') == 1 and names.count('run') >= 5, (i, names[:3])
    assert names.count('teardown') == (0 if failing else 1), (i, names[-3:])
"""

# The framework main task dies: its alive counter stalls and its record no
# longer reports it running; the guard's alive alarm records the failure of
# the main task, enables coordinated shutdown driven by itself and drives it.
ALARM = """
assert wait_for(lambda: md.aliveCounter > 20 and not md.isAliveAlarmOn)
rbl.die = True
mainFails = True
assert wait_for(lambda: main.isFailed and guard.isCoreMainFailed)
mthrd.join(WAIT)
assert not mthrd.is_alive(), 'the guard did not end its drive'
assert made == ['FE_00376'] and rbl.actions == []
assert names() == ['HMBS', 'failure', 'request', 'finalize'], names()
# relayed from the monitor thread with no reply due; the entry has no task
assert calls[1] == ('failure', C.eCoreMain, None, False, gname) and answers == []
# the proxy was still normal: the lifecycle manager led it through the
# pre-shutdown first; the offer was gone (the guard took the drive), so
# nothing went to the main task
assert requests == [(SD.eRPreShutdown, False, gname), (SD.eRShutdown, False, gname)], requests
assert not mon._isCsdsByMR and not mon._isCsdsManagedByMR
assert guard.isCoreMainFailed and not guard.isXTaskFailed and guard.lifeFrcView is not None
assert wait_for(lambda: not any(h.is_alive() for h in uhosts)), [c.agent._xtInst.names()[-2:] for c in conns]
for i, c in enumerate(conns):  # a lifecycle failure: no tear-down in the cease phases
    names = c.agent._xtInst.names()
    assert names.count('setup') == 1 and names.count('run') >= 5 and 'teardown' not in names, (i, names[-3:])
"""

# The drive's end, the state, the end of life and what is left.
END = """
# the guard's coordinator ran the gates (its KPI line), or the main service
# did; the step down to idle ended the log manager (its shut-down KPI line)
assert guard._LifeGuard__mst == GS.eDone and kpis == ([True] if REAL else [True, True]), (guard._LifeGuard__mst, kpis)
assert mon._isCsdsPreShutdownGateOpened and mon._isCsdsShutdownGateOpened and not mon._isCsdsRunning
assert snap['thread'] == gname and not any(running for _, running in snap['tasks']), snap
assert not hthrd.is_alive() and joined == [[]]
assert p._PxyIsLifeProxyModeShutdown() and not p._PxyIsTaskAdminAvailable() and lock_free(p)
assert guard.isLcStopped and guard.isTaskManagerStopped and not guard.isLcOperable
assert not (guard.isTaskManagerFailed or guard.isFwCompFailed or guard.isMainXTaskFailed
            or guard.isMiscCompFailed or guard.isLcFailed)

# the main task's end recorded at the join (stopped, or failed); the
# framework services ended their runs
assert (guard.isCoreMainStopped, guard.isCoreMainFailed) == (not mainFails, mainFails)
assert wait_for(lambda: not any(s.isRunning or h.is_alive() for s, h in zip(services, svcHosts))), services
# the framework tasks that exchanged messages ended with the run; nothing
# more reached them
assert wait_for(lambda: not any(h.is_alive() for h in fwhosts)), fwtasks
assert [len(r.seen) for r in peers] == [1, 2, 1][:len(peers)], [r.seen for r in peers]

# end of life: the join of the control API (the monitor thread has ended)
# releases every object; the final stop withdrew the task manager (its table
# with it) and the proxy's clean-up still told the instance it kept
assert B.FwApiJoinZeqFW() is True and not B.FwApiIsFwAvailable()
assert _ILifeProxy._sgltn is None and _ILifeGuard._sgltn is None
assert _TaskManager._theTMgrImpl is None and _TaskAdmin() is None
assert tm._ToString().endswith('tasks=0, detached=0'), tm._ToString()
assert tm._GetTask(muid) is None and main._isInvalid and main.dHThrd is None
assert B.FwApiIsLcErrorFree() is not bool(globals().get('failing') or mainFails)
# A runnable with an external queue (the main service, the peers) that ends
# in the coordinated shutdown withdraws its dispatch filter when it no longer
# operates: the registry accepts it, and a dispatcher that stopped before the
# request has nothing left to withdraw: no report either way.
assert R == [], R
assert wait_for(lambda: threading.enumerate() == [threading.main_thread()], WAIT), threading.enumerate()
"""

CASES = {
    "one_task_fails": (STOP.format(failing=1), False),
    "no_failure": (STOP.format(failing=0), False),
    "alive_alarm": (ALARM, False),
    "main_service_one_task_fails": (MESSAGING + STOP.format(failing=1), True),
    "main_service_no_failure": (MESSAGING + STOP.format(failing=0), True),
}


@pytest.mark.parametrize("case", list(CASES))
def test_lifecycle_end_to_end(case):
    code, real = CASES[case]
    run_scenario(real_start_prelude() + PRELUDE.format(real=real), START + code + END, timeout=180)


# The log-redirection service beside the main service, with a file sink
# configured (the console sink off): the main service starts it at
# ready-to-run, and every line of the run, until after the end of life,
# reaches the file.
LOG_FILE = """
import tempfile
import _rfwa.corerteconfig as _rc
from zeqkitrte.api.cconsts import ERtePolicyID as _P
from _rfw.fwssys.fwcore.logrd.logrdcourier import _LogRDCourier
_rc._CoreRteConfig._ConfigureRtePolicy([_P.eDisableLogRDConsoleSink, _P.eEnableLogRDFileSink],
                                       fwrdFileSinkPath_=tempfile.mkdtemp())
logpath = _rc._CoreRteConfig._GetInstance()._rdFileSinkConfig.filePath
LOGRD = True  # the log-redirection service joins the table, after the main service
put = _LogRDCourier._GetInstance()._PutLR
"""
LOG_RUN = """
from _rfw.fwssys.fwcore.ipc.fws.svclogrd import _SvcLogRD
lrd = _SvcLogRD._GetInstance()
assert lrd is not None and lrd.isRunning and _LogRDCourier._GetInstance()._LogRDCourier__s is lrd
mine = ['line %d of the run' % i for i in range(20)]
for ln in mine:
    put(ln)
"""
LOG_END = """
put('after the end of life')
assert lrd._IsPMEnabled()
written = open(logpath).read().splitlines()
assert written == mine + ['after the end of life'], written
"""


def test_lifecycle_end_to_end_with_the_log_file():
    run_scenario(real_start_prelude() + PRELUDE.format(real=True) + LOG_FILE, START + LOG_RUN + STOP.format(failing=0) + END + LOG_END,
                 timeout=180)


def test_framework_tasks_ending_in_the_coordinated_shutdown_report_nothing():
    # The runnables with an external queue that end in the coordinated
    # shutdown withdraw their default dispatch filter while they no longer
    # operate (their lifecycle cease mode): the withdrawal is accepted and
    # nothing is reported. Whether a withdrawal still meets the running
    # dispatcher depends on the order in which the tasks leave the shutdown
    # gate, so the run is repeated.
    import textwrap
    code = real_start_prelude() + PRELUDE.format(real=True) + textwrap.dedent(
        START + MESSAGING + STOP.format(failing=0) + END) + "\nprint('DONE')\n"
    for _ in range(5):
        r = run_py(code, timeout=180)
        assert r.returncode == 0 and "DONE" in r.stdout, r.stdout + r.stderr
