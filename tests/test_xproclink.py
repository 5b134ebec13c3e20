"""The process connection without child processes: the class-level
injection of the process manager with its access key, the construction with
each of its refusals and reports, the alias completion and the process UID,
the release of the token on every failed construction (also when a
component raises), and the queries of a released connection. The injection
is process-wide, so each scenario runs in a fresh interpreter; the
connection's agent and the process manager are small doubles, the lifecycle
proxy the task harness's stand-in in normal mode."""
import os

import pytest

from conftest import out_scenario

HERE = os.path.dirname(__file__)

# The doubles and helpers every scenario starts with (also used by the
# tests with real children).
PRELUDE = f"""
import json, os, pathlib, signal, sys, threading, time
import multiprocessing as mp
sys.path.insert(0, {HERE!r})
import taskharness as th
import xproc_targets as tg
from _rfw.fwssys.assys.ifs.ifxproc import _IXProcConn, _IXProcDelegate, _ISvcProcMgr
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools
from _rfw.fwssys.fwcore.logging import logport, vlogport
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID as X
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsPSException, _PxsTSException
from _rfw.fwssys.fwmp.pxs.pxstadmin import _FwPxsTokenMgr, _FwPxsToken
from _rfw.fwssys.fwmp.xproclink import _XProcLink as L, _XProcessTarget
from _rfw.fwssys.fwmp.xprocstatus import _EPState as S
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
OUT = {{}}
R = []  # reports in order: (code or kind, message)
logport._LogErrorEC = lambda errCode_, msg_=None: R.append((EC(errCode_).name, msg_))
logport._LogFatalEC = lambda errCode_, msg_=None: R.append((EC(errCode_).name, msg_))
logport._LogWarning = lambda msg_, bForce_=False: R.append(('W', msg_))
logport._LogInfo = lambda msg_, bForce_=False: R.append(('I', msg_))
vlogport._LogUrgentWarning = lambda msg_, bForce_=False: R.append(('UW', msg_))
vlogport._LogOEC = lambda bFatal_, errCode_: R.append((EC(errCode_).name, None))
KEY = hash(str(L.__init__))
WAIT = 30

def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)

def prefix(alias, pid):
    return text('eLogMsg_XProcLink_TID_002', f'{{alias}}:{{pid}}')

def wait_for(pred, bound=WAIT):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()

def blocks():
    # shared-memory blocks of this process (the token name carries its id)
    return sorted(p.name for p in pathlib.Path('/dev/shm').iterdir() if str(os.getpid()) in p.name)

def gone(pid):
    return not os.path.exists(f'/proc/{{pid}}')

class PM(_ISvcProcMgr):
    # the process manager's registration: refuses a uid that is not negative,
    # hands its proxy, confirms the uid and keeps the agent
    def __init__(self, proxy=None):
        self.proxy = proxy if proxy is not None else th.LifeProxy()
        self.agents, self.refuse, self.fail = [], False, None
    def _AddProcess(self, xprocConn_, puid_):
        if self.fail is not None:
            raise self.fail
        if self.refuse or not isinstance(puid_, int) or puid_ >= 0:
            return False
        xprocConn_._PcSetLifeProxy(self.proxy)
        xprocConn_._ConfirmPUID()
        self.agents.append(xprocConn_._xprocessAgent)
        return True
    def _GetXProcesses(self, lstPIDs_=None):
        return None

class Agent(_IXProcDelegate):
    # the agent's part the connection relies on: its view refreshed under its
    # own lock through the connection, the end reported once
    def __init__(self, target=tg.ret5, **kw):
        self.lock = threading.RLock()
        self.ends, self.attached, self.started = [], True, False
        self.link = L(self, target, **kw)
        self.conn = self.link if self.link.isValid else None
    @property
    def _isAttachedToFW(self):
        return self.attached
    @property
    def _isStarted(self):
        return self.started
    @property
    def _isTerminated(self):
        with self.lock:
            if not self.ends and self.conn is not None:
                self.conn._GetPState()
            return bool(self.ends) or self.conn is None
    def _OnPTerminated(self, tst_, xc_, sd_):
        self.ends.append((tst_, xc_, sd_))
        self.conn = None
    def _DetachFromFW(self):
        with self.lock:
            self.attached = False
            c, self.conn = self.conn, None
            return None if c is None else c._DetachFromFW()
    def start(self, *args, **kwargs):
        with self.lock:
            self.started = self.conn._StartProcess(*args, **kwargs)
            return self.started
    def terminate(self):
        with self.lock:
            return self.conn._TerminateProcess()
    @property
    def pid(self):
        return self.link._processPID

def inject(pm=None):
    assert _FwPxsTokenMgr._DepInjection(K.eInject) is True
    pm = pm if pm is not None else PM()
    assert L._DepInjection(K.eInject, KEY, pmi_=pm) is True
    return pm
"""


def scenario(code, timeout=120):
    return out_scenario(PRELUDE, code, timeout)


def test_injection_states_and_access_key():
    out = scenario("""
        assert _FwPxsTokenMgr._DepInjection(K.eInject) is True
        OUT['before'] = [L._IsAvailable(), L._XProcLink__pmi is None, L._XProcLink__IsPMISet()]
        OUT['wrongKey'] = [L._DepInjection(c, KEY + 1, pmi_=PM()) for c in (K.eInject, K.eDeInject)]
        OUT['wrongKeyR'] = list(R); R.clear()
        OUT['deBefore'] = [L._DepInjection(K.eDeInject, KEY), list(R)]; R.clear()
        OUT['noneInject'] = [L._DepInjection(K.eInject, KEY, pmi_=None), list(R)]; R.clear()
        pm = PM()
        OUT['inject'] = [L._ClsDepInjection(K.eInject, KEY, pm), L._IsAvailable(), L._XProcLink__pmi is pm,
                         L._XProcLink__IsPMISet(), L._XProcLink__pmiInst.fget(None) is pm]
        OUT['again'] = [L._DepInjection(c, KEY, pmi_=PM()) for c in (K.eInject, K.eReInject, K.eFinalize)]
        OUT['againR'] = list(R); R.clear()
        OUT['stays'] = L._XProcLink__pmi is pm
        OUT['withdraw'] = L._DepInjection(K.eDeInject, KEY)   # pmi_ omitted
        OUT['withdrawn'] = [L._XProcLink__pmi == id(pm), type(L._XProcLink__pmi).__name__, L._IsAvailable(), R == []]
        OUT['after'] = [L._DepInjection(K.eInject, KEY, pmi_=PM()), L._DepInjection(K.eDeInject, KEY, None), list(R)]
        OUT['conn'] = [Agent().link.isValid, _TaskTools.GetNextProcessID()[0]]
    """)
    assert out["before"] == [False, True, False]
    assert out["wrongKey"] == [False, False]
    assert out["wrongKeyR"] == [["VFE_00953", None], ["VFE_00955", None]] * 2
    assert out["deBefore"] == [False, [["VFE_00955", None]]]
    assert out["noneInject"] == [False, [["VFE_00955", None]]]
    assert out["inject"] == [True, True, True, True, True]
    assert out["again"] == [False] * 3 and out["againR"] == [["VFE_00955", None]] * 3 and out["stays"]
    assert out["withdraw"] is True and out["withdrawn"] == [True, "int", False, True]
    assert out["after"] == [False, False, [["VFE_00955", None]] * 2]
    # a connection after the withdrawal: invalid, silent, no uid drawn
    assert out["conn"] == [False, 2001]


def test_construction_refusals_alias_and_uid():
    out = scenario("""
        pre = Agent()   # before any injection: silent, no uid drawn
        OUT['unavailable'] = [pre.link.isValid, R == []]
        pm = inject()
        tid = lambda n, *a: text(n, *a)
        rows = {}
        for name, kw in [('alias', dict(aliasn_='a b')), ('emptyAlias', dict(aliasn_='')),
                         ('pname', dict(pname_='  ')), ('pnameType', dict(pname_=5)),
                         ('size', dict(maxSDSize_='big')), ('sizeRange', dict(maxSDSize_=1))]:
            R.clear()
            a = Agent(**kw)
            rows[name] = [a.link.isValid, a.link._xprocessAgent is None, [r[0] for r in R], R[-1][1] if R else None]
        OUT['rows'] = rows
        OUT['texts'] = {'alias': tid('eLogMsg_XProcLink_TID_013', 'a b'), 'emptyAlias': tid('eLogMsg_XProcLink_TID_013', ''),
                        'pname': tid('eLogMsg_XProcLink_TID_004', '  '), 'pnameType': tid('eLogMsg_XProcLink_TID_004', '5'),
                        'size': _FwPxsTokenMgr.CheckSuppliedDataSize('big')[1],
                        'sizeRange': _FwPxsTokenMgr.CheckSuppliedDataSize(1)[1]}
        R.clear()
        class NotAgent:
            pass
        silent = [L(NotAgent(), tg.ret5).isValid, Agent(target=5).link.isValid]
        own = {'UE_00113', 'UE_00246', 'UE_00248', 'UE_00250', 'UE_00251', 'UE_00252', 'FE_00047'}
        OUT['silent'] = [silent, [r[0] for r in R if r[0] in own]]
        OUT['uidAfterRefusals'] = _TaskTools.GetNextProcessID()  # none of the above drew one
        R.clear()
        # the first connection of the process: index 2 (one drawn just now), confirmed uid
        first = Agent()
        OUT['first'] = [first.link.isValid, first.link._xprocessUID, first.link._processAliasName,
                        isinstance(first.link._processName, str), first.link._processPID, pm.agents == [first], R == []]
        OUT['prefix'] = text('eMisc_TNPrefix_Process')
        named = Agent(aliasn_='proc_', pname_='  worker  ')
        plain = Agent(aliasn_='plain')
        OUT['named'] = [named.link._processAliasName, named.link._processName, plain.link._processAliasName,
                        named.link._xprocessUID, plain.link._xprocessUID]
        OUT['str'] = first.link._ToString() == text('eXProcLink_ToString_01', first.link._processAliasName,
                                                      first.link._processName, str(first.link._XProcLink__dx))
        # the token creation refused: its message, the uid consumed
        real = _FwPxsTokenMgr.CreateToken
        def refuse(puid_, maxSDSize_=None):
            raise _PxsPSException(msg_='no room for the token', code_=45)
        _FwPxsTokenMgr.CreateToken = staticmethod(refuse)
        R.clear()
        OUT['token'] = [Agent().link.isValid, list(R)]
        _FwPxsTokenMgr.CreateToken = staticmethod(real)
        nxt = Agent()
        OUT['next'] = nxt.link._xprocessUID
        # the data-exchange record refused: the token goes before the fatal report
        from _rfw.fwssys.fwmp.pxs.pxsxchgdata import _PxsSeed
        seed = _PxsSeed.CheckCreateMasterSeed
        _PxsSeed.CheckCreateMasterSeed = staticmethod(lambda: None)
        R.clear()
        before = len(blocks())
        def fatal(errCode_, msg_=None):
            R.append((EC(errCode_).name, msg_, len(blocks())))
        logport._LogFatalEC = fatal
        OUT['record'] = [Agent().link.isValid, R == [('FE_00047', text('eLogMsg_XProcLink_TID_003'), before)]]
        _PxsSeed.CheckCreateMasterSeed = seed
        OUT['blocks'] = len(blocks())
        for a in (first, named, plain, nxt):
            a.link.CleanUp()
        OUT['left'] = blocks()
    """)
    assert out["unavailable"] == [False, True]
    for name, row in out["rows"].items():
        code = {"alias": "UE_00248", "emptyAlias": "UE_00248", "pname": "UE_00246", "pnameType": "UE_00246",
                "size": "UE_00252", "sizeRange": "UE_00252"}[name]
        assert row == [False, True, [code], out["texts"][name]], name
    # (the signature check reports an unfit target itself)
    assert out["silent"] == [[False, False], []]
    assert out["uidAfterRefusals"] == [2001, 1]
    assert out["first"] == [True, 2002, out["prefix"] + "2", True, None, True, True]
    assert out["named"] == ["proc_3", "worker", "plain", 2003, 2004]
    assert out["str"]
    assert out["token"] == [False, [["UE_00251", "no room for the token"]]]
    assert out["next"] == 2006  # 2005 was consumed by the refused token
    assert out["record"] == [False, True]
    assert out["blocks"] == 4 and out["left"] == []


def test_registration_refused_raising_and_without_manager():
    out = scenario("""
        pm = inject()
        pm.refuse = True
        a = Agent()
        OUT['refused'] = [a.link.isValid, a.link._xprocessAgent, a.link._xprocessUID, blocks(), R == []]
        pm.refuse, pm.fail = False, RuntimeError('registration broke')
        try:
            Agent()
            OUT['raised'] = None
        except RuntimeError as e:
            OUT['raised'] = str(e)
        OUT['afterRaise'] = blocks()
        pm.fail = None
        ok = Agent()
        OUT['ok'] = [ok.link.isValid, len(blocks())]
        ok.link.CleanUp()
        OUT['left'] = blocks()
    """)
    assert out["refused"] == [False, None, None, [], True]
    assert out["raised"] == "registration broke" and out["afterRaise"] == []
    assert out["ok"] == [True, 1] and out["left"] == []


def test_connection_without_process_manager_keeps_its_uid_unconfirmed():
    out = scenario("""
        assert _FwPxsTokenMgr._DepInjection(K.eInject) is True
        assert L._DepInjection(K.eInject, KEY, pmi_='not a process manager') is True
        a = Agent()
        OUT['conn'] = [L._IsAvailable(), L._XProcLink__IsPMISet(), a.link.isValid, a.link._xprocessUID]
        a.link._ConfirmPUID()
        OUT['confirmed'] = a.link._xprocessUID
        # a start needs an injected process manager
        OUT['start'] = [a.link._StartProcess(), a.link.isValid]
        a.link.CleanUp()
        OUT['left'] = blocks()
    """)
    assert out["conn"] == [True, False, True, 0]
    assert out["confirmed"] == 2001
    assert out["start"] == [False, True] and out["left"] == []


def test_start_method_changed_refuses_new_connections():
    out = scenario("""
        pm = inject()
        mp.set_start_method('spawn')
        OUT['first'] = Agent().link.isValid
        mp.set_start_method('fork', force=True)
        R.clear()
        a = Agent()
        OUT['changed'] = [a.link.isValid, [r[0] for r in R if r[0] != 'W'], R[-1][1] == text('eLogMsg_XProcLink_TID_001'),
                          _TaskTools.GetNextProcessID()[0]]
    """)
    assert out["first"] is True
    assert out["changed"] == [False, ["UE_00113"], True, 2002]


def test_released_connection_answers_its_refusals():
    out = scenario("""
        pm = inject()
        a = Agent()
        link = a.link
        OUT['detach'] = [link._DetachFromFW().name, link.isValid, a.ends, blocks()]
        OUT['queries'] = [link._processPID, link._processName, link._processAliasName, link._xprocessUID,
                          link._ToString(), link._xprocessAgent]
        OUT['ops'] = [link._StartProcess(), link._JoinProcess(), link._TerminateProcess(), link._DetachFromFW(),
                      link._GetPState()]
        link._CleanUp()
        link.CleanUp()
        # the never-started child: join answers at once, even with an unusable time-out;
        # terminate sends nothing
        b = Agent()
        OUT['unstarted'] = [b.link._JoinProcess(timeout_='unusable'), b.link._TerminateProcess(),
                            b.link._GetPState().name, b.link.isValid]
        b.link.CleanUp()
        OUT['left'] = blocks()
    """)
    assert out["detach"] == ["ePInitialized", False, [], []]
    assert out["queries"] == [None] * 6
    assert out["ops"] == [False, False, False, None, None]
    assert out["unstarted"] == [True, False, "ePInitialized", True]
    assert out["left"] == []


def test_target_pickles_and_refuses_without_callable():
    out = scenario("""
        import pickle, subprocess
        t = _XProcessTarget(tg.ret5)
        back = pickle.loads(pickle.dumps(t))
        OUT['pickle'] = [type(back) is _XProcessTarget, back.isValid, back._XProcessTarget__t is tg.ret5,
                         _XProcessTarget.__module__, _XProcessTarget.__slots__]
        # a target without callable, or with an unusable record, ends the child with its status
        codes = {}
        for name, tgt, dx in [('noTarget', _XProcessTarget(None), 1), ('noRecord', _XProcessTarget(tg.ret5), 'x')]:
            try:
                tgt(dx)
                codes[name] = 'returned'
            except SystemExit as e:
                codes[name] = e.code
        OUT['codes'] = codes
    """)
    assert out["pickle"][:3] == [True, True, True]
    assert out["pickle"][3] == "zeqkitrte._vexa._rfw.fwssys.fwmp.xproclink"
    assert out["codes"] == {"noTarget": 42, "noRecord": 43}


def test_process_object_without_authentication_key():
    out = scenario("""
        pm = inject()
        import multiprocessing.process as mpp
        real = mpp.BaseProcess.authkey
        mpp.BaseProcess.authkey = property(lambda self: None)
        rows = {}
        for name, kw in [('alias', dict(aliasn_='job_')), ('pname', dict(aliasn_='job_', pname_=' worker '))]:
            R.clear()
            a = Agent(**kw)
            rows[name] = [a.link.isValid, list(R), blocks()]
        mpp.BaseProcess.authkey = real
        OUT['rows'] = rows
        OUT['texts'] = [text('eLogMsg_XProcLink_TID_018', 'job_1'), text('eLogMsg_XProcLink_TID_018', 'worker')]
    """)
    assert out["rows"]["alias"] == [False, [["UE_00250", out["texts"][0]]], []]
    assert out["rows"]["pname"] == [False, [["UE_00250", out["texts"][1]]], []]
