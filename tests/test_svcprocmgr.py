"""The process-manager service: its singleton, the registration of a
child-process connection with every refusal, the cycle that drops the
finished entries, the joinable list, the tear-down that detaches every agent
left (also against registrations racing it), and the clean-up of the
singleton and of an instance that never became it. The service runs on its
framework task through the task manager with the harness's lifecycle proxy;
the connections and agents are small doubles. The singleton, the service
table and the task manager are process-wide, so each scenario runs in a fresh
interpreter; every wait is bounded."""
import pytest

from conftest import run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
import taskharness as th
from taskharness import wait_for, WAIT
from _rfw.fwssys.assys.ifs.ifxproc import _IXProcConn, _IXProcDelegate, _ISvcProcMgr
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
from _rfw.fwssys.fwcore.ipc.fws.svcprocmgr import _SvcProcMgr as PM
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as F, _ERblType
from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
R = []
vlogport._LogOEC = lambda bFatal_, errCode_: R.append(EC(errCode_).name)
logport._LogErrorEC = lambda errCode_, msg_=None: R.append((EC(errCode_).name, msg_))
TID_001 = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SvcProcMgr_TID_001)

class Agent(_IXProcDelegate):
    def __init__(self, pid=None, attached=True, started=False, terminated=False):
        self.pid, self.attached, self.started, self.terminated, self.detached = pid, attached, started, terminated, 0
    _isAttachedToFW = property(lambda s: s.attached)
    _isStarted = property(lambda s: s.started)
    _isTerminated = property(lambda s: s.terminated)
    _xprocessPID = property(lambda s: s.pid)
    def _DetachFromFW(self):
        self.detached += 1
        self.attached = False

class Conn(_LifeProxyClient, _IXProcConn):
    def __init__(self, agent, puid, gate=None):
        _LifeProxyClient.__init__(self)
        self.agent, self.puid, self.confirmed, self.gate = agent, puid, 0, gate
        self.entered = threading.Event()
    _xprocessAgent = property(lambda s: s.agent)
    def _ConfirmPUID(self):
        self.entered.set()
        if self.gate is not None:
            self.gate.wait(WAIT)
        self.confirmed += 1
        self.puid = -self.puid

def table():
    return PM._SvcProcMgr__tbl

tm, proxy = th.install()
FS._DepInjection(K.eDeInject, None, None)
FS._DepInjection(K.eInject, None, [F.eSvcMain, F.eSvcProcMgr])

def start():
    svc = PM._GetInstance(bCreate_=True)
    assert svc.Start() and wait_for(lambda: svc.isRunning)
    return svc

def stop(svc):
    task = svc._dTask
    svc.Stop()
    assert wait_for(lambda: not task.isAlive), 'the process manager did not end'
"""


def scenario(code, timeout=120):
    return run_scenario(PRELUDE, code, timeout)


def test_singleton_and_registration_refusals():
    scenario("""
        assert PM._GetInstance() is None and PM.__bases__ == (FS, _ISvcProcMgr)
        svc = PM._GetInstance(bCreate_=True)
        assert PM._GetInstance(True) is svc and PM._GetInstance() is svc and FS._GetFwsInstance(F.eSvcProcMgr) is svc
        assert svc._rblType is _ERblType.eFwProcMgrRbl and svc._xcard.runPhaseFreqMS == 40
        assert PM._SvcProcMgr__tskPrf.isValid and svc._GetXProcesses() is None
        # a second construction is refused and leaves the singleton working;
        # its clean-up touches nothing of the singleton
        other = PM()
        assert R == ['VFE_00951'] and other._rblType is None and other._SvcProcMgr__ma is None
        other.CleanUp()
        assert PM._GetInstance() is svc and svc._SvcProcMgr__ma is not None and PM._SvcProcMgr__tskPrf is not None

        # before its task runs: False without a report, the connection untouched
        a = Agent(pid=1)
        c = Conn(a, -5)
        assert svc._AddProcess(c, -5) is False and R == ['VFE_00951'] and c.confirmed == 0
        del R[:]
        svc = start()

        answers = {'failure': dict(_PxyHasLcAnyFailureState=lambda: True),
                   'shutdown': dict(_PxyIsLcMonShutdownEnabled=lambda: True),
                   'not normal': dict(_PxyIsLifeProxyModeNormal=lambda: False)}
        class NoConn:
            _xprocessAgent = a
        rows = [
            ('failure', c, -5, [('UE_00237', TID_001)]),
            ('shutdown', c, -5, [('UE_00238', TID_001)]),
            ('not normal', c, -5, []),
            (None, c, 0, ['VFE_00962']),
            (None, c, 5, ['VFE_00962']),
            (None, c, True, ['VFE_00962']),
            (None, c, -5.0, ['VFE_00962']),
            (None, Conn(None, -5), -5, ['VFE_00962']),
            (None, NoConn(), -5, ['VFE_00962']),
        ]
        for state, conn, puid, codes in rows:
            for k, v in answers.get(state, {}).items():
                setattr(proxy, k, v)
            res = svc._AddProcess(conn, puid)
            for k in answers.get(state, {}):
                delattr(proxy, k)
            assert (res, R) == (False, codes), (state, puid, res, R)
            assert c.confirmed == 0 and c._PcGetLifeProxy() is None and not table(), (state, puid)
            del R[:]

        # a registration: key n for -n, the service's proxy handed over, the
        # UID confirmed once; the same key again replaces the entry
        assert svc._AddProcess(c, -5) is True and R == []
        assert list(table()) == [5] and table()[5]._xpAgent is a and type(table()[5]) is PM._ProcEntry
        assert c.confirmed == 1 and c.puid == 5 and c._PcGetLifeProxy() is svc._PcGetLifeProxy() is proxy
        a2 = Agent(pid=2)
        assert svc._AddProcess(Conn(a2, -5), -5) is True and list(table()) == [5] and table()[5]._xpAgent is a2
        assert svc._ToString() == _CoreTDbEngine.GetText(_ECoreTextID.eMisc_Shared_FmtStr_005).format(
            F.eSvcProcMgr.compactName, 1)
        stop(svc)
        svc.CleanUp()
        th.uninstall(tm)
        assert sys._is_gil_enabled() is False
    """)


def test_cycle_joinable_list_and_tear_down():
    scenario("""
        svc = start()
        ag = dict(A=Agent(101, started=True), B=Agent(102, started=True), C=Agent(103), D=Agent(None, started=True),
                  E=Agent(105, attached=False, started=True), F=Agent(106, started=True, terminated=True))
        for i, (name, agent) in enumerate(ag.items()):
            assert svc._AddProcess(Conn(agent, -(i + 1)), -(i + 1)) is True
        # the cycle drops the detached and the terminated entries (without
        # detaching them); the one not yet started stays
        assert wait_for(lambda: list(table()) == [1, 2, 3, 4]), list(table())
        assert (ag['E'].detached, ag['F'].detached) == (0, 0)
        J = svc._GetJoinableList
        assert J() == [ag['A'], ag['B']] and J([102]) == [ag['B']] and J({999}) == [] and J([]) == []
        ag['A'].terminated = True
        assert wait_for(lambda: list(table()) == [2, 3, 4])
        for k, v in (('_PxyHasLcAnyFailureState', lambda: True), ('_PxyIsLcMonShutdownEnabled', lambda: True)):
            setattr(proxy, k, v)
            assert J() is None
            delattr(proxy, k)
        assert J() == [ag['B']] and R == []

        # the tear-down detaches every agent left and drops the table
        stop(svc)
        assert [a.detached for a in ag.values()] == [0, 1, 1, 1, 0, 0] and table() is None
        assert J() is None and svc._AddProcess(Conn(Agent(7), -9), -9) is False and table() is None
        assert svc._ToString().endswith(' 0')
        svc.CleanUp()
        assert PM._GetInstance() is None and FS._GetFwsInstance(F.eSvcProcMgr) is None
        assert (svc._SvcProcMgr__ma, svc._SvcProcMgr__md, PM._SvcProcMgr__tskPrf) == (None, None, None)
        th.uninstall(tm)
    """)


def test_registrations_racing_the_tear_down_leave_the_closed_table_alone():
    scenario("""
        svc = start()
        kept = Agent(1, started=True)
        assert svc._AddProcess(Conn(kept, -1), -1) is True
        # a registration held inside the connection while the task ends: it
        # passed every test before the tear-down closed the table
        gate = threading.Event()
        late = Agent(2, started=True)
        lateConn = Conn(late, -2, gate)
        res = []
        t = threading.Thread(target=lambda: res.append(svc._AddProcess(lateConn, -2)))
        t.start()
        assert lateConn.entered.wait(WAIT)
        # more registrations race the stop from other threads
        racers, results = [], []
        go = threading.Event()
        def race(base):
            go.wait(WAIT)
            for i in range(200):
                a = Agent(base + i, started=True)
                results.append((a, svc._AddProcess(Conn(a, -(base + i)), -(base + i))))
        for n in range(3):
            racers.append(threading.Thread(target=race, args=(1000 * (n + 1),)))
            racers[-1].start()
        go.set()
        stop(svc)
        gate.set()
        t.join(WAIT)
        for r in racers:
            r.join(WAIT)
        assert not t.is_alive() and not any(r.is_alive() for r in racers)
        # the closed table stays closed; the late connection keeps what it was given
        assert res == [False] and table() is None and late.detached == 0 and kept.detached == 1
        assert lateConn.confirmed == 1 and lateConn.puid == 2 and lateConn._PcGetLifeProxy() is proxy
        # every racing registration was either detached by the tear-down or refused
        for a, ok in results:
            assert a.detached == (1 if ok else 0), (a.pid, ok, a.detached)
        assert R == []
        svc.CleanUp()
        th.uninstall(tm)
    """)


def test_clean_up_of_an_instance_that_never_became_the_singleton():
    scenario("""
        x = PM()  # built directly: registered in the service table, not the singleton
        assert x._rblType is not None and FS._GetFwsInstance(F.eSvcProcMgr) is x and PM._GetInstance() is None
        PM._SvcProcMgr__GetTable()[9] = PM._ProcEntry(Agent(9))
        x.CleanUp()
        assert (x._SvcProcMgr__ma, x._SvcProcMgr__md, x._rblType) == (None, None, None)
        assert FS._GetFwsInstance(F.eSvcProcMgr) is None and PM._SvcProcMgr__sgltn is None
        assert list(table()) == [9]  # the class-level table is left alone
        svc = PM._GetInstance(bCreate_=True)
        assert svc is not None and FS._GetFwsInstance(F.eSvcProcMgr) is svc and R == []
        svc.CleanUp()
        th.uninstall(tm)
    """)
