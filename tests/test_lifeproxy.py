"""The lifecycle proxy: construction with the framework main task and every
refusal, the API lock, text and owner clean-up; the operation mode; the
screening of shutdown requests and the phase step; framework main task
control; the lifecycle queries, proxy info and failure notification; the
lifecycle-proxy client's native path. A proxy registers a process-wide
singleton and the lifecycle failure registry keeps the first failure, so
each scenario runs in a fresh interpreter, with a framework main task
double planted by the test over the module the proxy imports, a real
start-up configuration and the real log manager."""
import textwrap

import pytest

from conftest import run_py, run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
from lifeproxy_support import *
plant()
from _rfw.fwssys.fwcore.lc import lifeproxy
from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcOperationModeID as M, _ELcScope
from _rfw.fwssys.fwcore.lc.lifeproxydefines import _ELcSDRequest as SD, _ELcOpModeBitFlag as BF
from _rfw.fwssys.fwerrh.logs.faultlog import _FatalLog
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT, _EErrorImpact as EI
C = _ELcCompID
R = capture_reports()
S = capture_setup_failures()
class Dummy(FakeMon):
    @property
    def _isDummyMonitor(self):
        return True
def mode(p):
    return (p._LifeProxy__mm, p._LifeProxy__mid)
"""


def scenario(code, timeout=120):
    return run_scenario(PRELUDE, code, timeout)


def test_module_surface_and_no_gil():
    scenario("""
        assert sys._is_gil_enabled() is False
        pub = [n for n in vars(lifeproxy) if not n.startswith('__')]
        assert pub == ['_LifeProxy'], pub
        import zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifeproxy as full
        assert full is lifeproxy and issubclass(_LifeProxy, _ILifeProxy)
        assert type(_LifeProxy.__dict__['_LifeProxy__capi']).__name__ == 'PyCapsule'
        assert sys._is_gil_enabled() is False
    """)


def test_construction_success_and_clean_up():
    scenario("""
        st = Stack()
        p = st.proxy(_ELcScope.eSemiIPC)
        main = Main.MADE[-1]
        assert _ILifeProxy._sgltn is p and R == [] and S == []
        assert st.tm.calls[0] == ('add', main, True) and st.tm.calls[1] == ('inject', p)
        la = _AbsLogAdmin._sgltn  # the real log manager, made with this proxy
        assert type(la).__name__ == '_LogAdmin' and la.isValid and la._PcGetLifeProxy() is p
        assert mode(p) == (BF.ebfIdle, M.eIdle) and p._LifeProxy__me is p._LifeProxy__mi._errorImpactSyncMutex
        assert p._LifeProxy__m is main and p._LifeProxy__g is st.guard and p._LifeProxy__mni is st.mon
        assert p.ToString() == p._ToString() != ''
        assert 'SemiIPC' in p.ToString() and 'CoreMain' in p.ToString()
        assert p._LifeProxy__curOpMode2Str == ''
        # a second proxy: refused, the first untouched
        p2 = st.proxy()
        assert S == ['FE_LCSF_103'] and _ILifeProxy._sgltn is p and p2._LifeProxy__isInvalid
        p2.CleanUpByOwnerRequest(PASS)
        assert _ILifeProxy._sgltn is p and not p._LifeProxy__isInvalid
        # clean-up: a foreign pass ignored, then once; a second one harmless
        p.CleanUpByOwnerRequest(99)
        assert _ILifeProxy._sgltn is p
        n = len(st.tm.calls)
        p.CleanUpByOwnerRequest(PASS); p.CleanUpByOwnerRequest(PASS)
        assert _ILifeProxy._sgltn is None and p._LifeProxy__isInvalid and p.ToString() == ''
        assert st.tm.calls[n:] == [('inject', None)] and main.cleaned == 1
        assert p._LifeProxy__m is None and p._LifeProxy__mm is None and p._LifeProxy__DecodeCurOpBM() == (None,) * 3
        assert p._PxyIsLcMonShutdownEnabled() is False and p._PxyGetLifeProxyOperationMode() is M.eIdle
    """)


# Check order and codes of a refused construction: (setting, recorded codes,
# code-only lines, main task cleaned up, task manager calls)
CONSTRUCTION_ROWS = [
    ("bad_scope", ["FE_LCSF_066"], [], None, []),
    ("bad_scope_and_guard", ["FE_LCSF_066"], [], None, []),
    ("bad_guard", ["FE_LCSF_067"], [], None, []),
    ("bad_monitor", ["FE_LCSF_068"], [], None, []),
    ("bad_config_type", ["FE_LCSF_069"], [], None, []),
    ("config_invalid", ["FE_LCSF_069"], [], None, []),
    ("no_task_manager", ["FE_LCSF_072"], ["VFE_00386"], None, []),
    ("no_emblem", ["FE_LCSF_082"], ["VUE_00037"], 1, []),
    ("not_core_main", ["FE_LCSF_082"], ["VFE_00396"], 1, []),
    ("enclosing", ["FE_LCSF_083"], ["VFE_00397"], 1, []),
    ("rights", ["FE_LCSF_084"], ["VFE_00398"], 1, []),
    ("add_refused", ["FE_LCSF_085"], ["VFE_00399"], 1, ["add"]),
    ("inject_refused", ["FE_LCSF_074"], [], 1, ["add", "inject", "inject"]),
    ("no_log_manager", ["FE_LCSF_075"], ["VFE_00462", "VUE_00034"], 1, ["add", "inject", "inject"]),
    ("failed_before", [], ["VUE_00037"], 1, []),
]


@pytest.mark.parametrize("case,codes,lines,cleaned,tmcalls", CONSTRUCTION_ROWS, ids=[r[0] for r in CONSTRUCTION_ROWS])
def test_construction_refusals(case, codes, lines, cleaned, tmcalls):
    scenario(f"""
        case = {case!r}
        st = Stack()
        kw = {{}}
        if case == 'bad_scope': kw['scope'] = 3
        if case == 'bad_scope_and_guard': kw['scope'] = 3; kw['guard'] = object()
        if case == 'bad_guard': kw['guard'] = object()
        if case == 'bad_monitor': kw['mon'] = object()
        if case == 'bad_config_type': kw['cfg'] = object()
        if case == 'config_invalid': kw['cfg'] = startup_config(valid=False)
        if case == 'no_task_manager': install_tm(object())
        if case == 'no_emblem': Main.CONF = dict(noEmblem=True)
        if case == 'not_core_main': Main.CONF = dict(coreMain=False)
        if case == 'enclosing': Main.CONF = dict(enclosing=True)
        if case == 'rights': Main.CONF = dict(rights=False)
        if case == 'add_refused': st.tm.add = False
        if case == 'inject_refused': st.tm.inject = False
        if case == 'no_log_manager':  # a logging configuration that disagrees with the start-up configuration
            from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel
            _LogConfig._DepInjection(_EDepInjCmd.eInject, eLogLevel_=_ELogLevel.eTrace)
        if case == 'failed_before': _LcFailure.CheckSetLcSetupFailure(EC.FE_LCSF_001); del S[:]
        p = st.proxy(**kw)
        assert S == {codes!r}, S
        assert R == {lines!r}, R
        assert _ILifeProxy._sgltn is None and p._LifeProxy__isInvalid and p.ToString() == ''
        assert _LcFailure.IsLcErrorFree() is False
        made = Main.MADE[-1].cleaned if Main.MADE else None
        assert made == {cleaned!r}, made
        assert st.tm.names() == {tmcalls!r}, st.tm.calls
        if case == 'inject_refused':
            assert st.tm.calls[-1] == ('inject', None) and _AbsLogAdmin._sgltn is None
        # the owner's later clean-up does nothing: the pass is forgotten
        p.CleanUpByOwnerRequest(PASS)
        assert p._myPPass is None
    """)


def test_construction_keeps_main_after_fatal_error_and_log_manager():
    scenario("""
        from _rfw.fwssys.fwcore.logging import vlogport
        st = Stack()
        vlogport._GetFirstFatalError = lambda: 'a fatal error'
        p = st.proxy()
        # the emblem is not read once a fatal error exists: a user-error line
        assert S == ['FE_LCSF_082'] and R == ['VUE_00037'] and Main.MADE[-1].cleaned == 0
    """)
    # an existing log manager stays: no new one is made
    scenario("""
        st = Stack()
        _AbsLogAdmin._sgltn = 'existing'
        p = st.proxy()
        assert _ILifeProxy._sgltn is p and _AbsLogAdmin._sgltn == 'existing'
    """)


def test_construction_exception_after_registration_cleans_up():
    scenario("""
        st = Stack()
        st.tm.injectRaise = RuntimeError('inject failed')
        try:
            st.proxy()
        except RuntimeError as e:
            assert str(e) == 'inject failed'
        else:
            raise AssertionError('no exception')
        assert _ILifeProxy._sgltn is None and st.tm.calls[-1] == ('inject', None)
        assert Main.MADE[-1].cleaned == 1
        # the next construction is possible
        st.tm.injectRaise = None
        p = st.proxy()
        assert _ILifeProxy._sgltn is p
    """)
    # a later module that cannot be imported ends the construction before
    # anything registers
    scenario("""
        unplant()
        for n in ('_rfw.', 'zeqkitrte._vexa._rfw.'):
            sys.modules[n + 'fwssys.fwcore.ipc.fws.coremain'] = None
        st = Stack()
        try:
            st.proxy()
        except ImportError:
            pass
        else:
            raise AssertionError('no ImportError')
        assert _ILifeProxy._sgltn is None and st.tm.calls == []
    """)


def test_concurrent_constructions_register_exactly_one():
    scenario("""
        st = Stack(); made = []; bar = threading.Barrier(6)
        def mk():
            bar.wait(WAIT); made.append(st.proxy())
        ts = [threading.Thread(target=mk) for _ in range(6)]
        [t.start() for t in ts]; [t.join(WAIT) for t in ts]
        # the losers are refused (at the first check or at the registration,
        # or, once a refusal is recorded, by the main task's set-up)
        assert len(made) == 6 and set(S) == {'FE_LCSF_103'} and set(R) <= {'VUE_00037'}
        # (a proxy that registered after the one before it cleaned itself up
        # is refused by nothing: it meets the recorded failures and cleans up
        # too; on a loaded machine the six can come one after another, so
        # every one but the first may be such a late one)
        assert 1 <= len(S) + len(R) <= 5, (S, R)
        assert sum(not m._LifeProxy__isInvalid for m in made) <= 1
        reg = [m for m in made if _ILifeProxy._sgltn is m]
        assert len(reg) <= 1 and all(m._LifeProxy__isInvalid for m in made if m not in reg)
        kept = [m._LifeProxy__m for m in made if not m._LifeProxy__isInvalid]
        assert all(mm.cleaned == 1 for mm in Main.MADE if all(mm is not k for k in kept))
    """)


def test_api_lock_nesting_and_clean_up():
    scenario("""
        st = Stack(); p = st.proxy()
        L = lambda b: p._LifeProxy__LockAPI(b, 1)
        L(None)
        assert lock_free(p)
        L(True); L(True)
        assert not lock_free(p, 0.3)
        L(False)
        assert not lock_free(p, 0.3)
        L(False)
        assert lock_free(p)
        # a thread waiting for the lock stops once the proxy is cleaned up
        L(True)
        out = []
        def wait():
            out.append(p._PxyCheckSDRequest(SD.eRShutdown))
        t = threading.Thread(target=wait); t.start()
        time.sleep(0.2)
        assert t.is_alive()
        p.CleanUpByOwnerRequest(PASS)
        t.join(WAIT)
        assert not t.is_alive() and out == [False]
        # the hold taken before the clean-up can still be given back
        L(False)
        assert p._LifeProxy__capi is not None
    """)


@pytest.mark.parametrize("run", range(3))
def test_a_daemon_thread_woken_in_a_native_call_at_exit_ends_quietly(run):
    # A daemon thread waits in a native call for the API lock the main thread
    # holds; the lock is given back while the interpreter finalizes, so the
    # thread wakes and is ended by the interpreter (the C library's thread
    # exit unwinds its stack through the native call). The process exits
    # cleanly instead of crashing in the native call's exception boundary.
    scenario("""
        st = Stack(); p = st.proxy()
        p._LifeProxy__LockAPI(True, 1)
        t = threading.Thread(target=lambda: p._LifeProxy__LockAPI(True, 0), daemon=True)
        t.start()
        time.sleep(0.2)
        assert t.is_alive()
        class GiveBackAtExit:
            def __del__(self):
                p._LifeProxy__LockAPI(False, 1)
        keep = GiveBackAtExit()
    """)


def test_mode_update_and_decode():
    scenario("""
        st = Stack(); p = st.proxy()
        U = p._LifeProxy__UpdateLcOpBM; D = p._LifeProxy__DecodeCurOpBM
        assert D() == (False, False, False) and p._PxyIsLifeProxyModeNormal() is False
        U(BF.ebfIdle); assert mode(p) == (BF.ebfIdle, M.eIdle) and R == []
        U(BF.ebfLcNormal)
        assert mode(p) == (BF.ebfLcNormal, M.eLcNormal) and D() == (True, False, False)
        assert p._PxyIsLifeProxyModeNormal() is True and p._PxyGetLifeProxyOperationMode() is M.eLcNormal
        U(BF.ebfLcPreShutdown)
        assert mode(p) == (BF.ebfLcPreShutdown, M.eLcPreShutdown) and D() == (False, True, False)
        U(BF.ebfLcNormal)  # inconsistent: both bits
        assert p._LifeProxy__mm == BF.ebfLcNormal | BF.ebfLcPreShutdown and p._LifeProxy__mid is M.eLcNormal
        assert D() == (None, None, None) and R == ['VFE_00402']
        U(BF.ebfLcShutdown)
        assert mode(p) == (BF.ebfLcShutdown, M.eLcShutdown) and D() == (False, False, True)
        assert p._PxyIsLifeProxyModeShutdown() is True and p._LifeProxy__isUnavailable is True
        assert p.ToString() == ''
        U(BF.ebfLcPreShutdown)
        assert D() == (None, None, None) and R == ['VFE_00402', 'VFE_00404']
        assert mode(p) == (BF.ebfLcShutdown | BF.ebfLcPreShutdown, M.eLcPreShutdown)
        U(BF.ebfLcShutdown)
        assert mode(p) == (BF.ebfLcShutdown, M.eLcShutdown)
        U(BF.ebfLcShutdown)
        assert mode(p) == (BF.ebfLcShutdown, M.eLcShutdown) and len(R) == 2
    """)


def test_cease_mode_rule():
    scenario("""
        st = Stack(); p = st.proxy()
        U = p._LifeProxy__UpdateLcOpBM
        U(BF.ebfLcNormal)
        st.mon._EnableCoordinatedShutdown(False)
        assert p._PxyIsLcMonShutdownEnabled() is True
        assert p._PxyGetLifeProxyOperationMode() is M.eLcCeaseMode
        assert p._LifeProxy__mid is M.eLcCeaseMode
        U(BF.ebfLcNormal)  # mask unchanged: the cease mode survives
        assert p._PxyGetLifeProxyOperationMode() is M.eLcCeaseMode
        U(BF.ebfLcPreShutdown)
        assert p._PxyGetLifeProxyOperationMode() is M.eLcPreShutdown
        U(BF.ebfLcShutdown)
        assert p._PxyGetLifeProxyOperationMode() is M.eLcShutdown
    """)
    # a placeholder monitor: the stored id, never the cease mode
    scenario("""
        st = Stack(mon_cls=Dummy); p = st.proxy()
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcNormal)
        st.mon._EnableCoordinatedShutdown(False)
        assert p._PxyGetLifeProxyOperationMode() is M.eLcNormal
    """)
    # an idle proxy whose monitor is already in coordinated shutdown
    scenario("""
        st = Stack(); st.mon._EnableCoordinatedShutdown(False)
        p = st.proxy()
        assert p._PxyGetLifeProxyOperationMode() is M.eLcCeaseMode
    """)


# Screening: (mode flags applied, request, handed on, codes reported)
SCREEN_ROWS = [
    (['normal'], 'eRLcFailure', True, []),
    (['normal'], 'eRPreShutdown', True, []),
    (['normal'], 'eRShutdown', False, ['VFE_00392']),
    ([], 'eRLcFailure', False, ['VFE_00392']),
    ([], 'eRPreShutdown', True, []),
    ([], 'eRShutdown', False, ['VFE_00392']),
    (['pre'], 'eRLcFailure', False, []),
    (['pre'], 'eRPreShutdown', False, []),
    (['pre'], 'eRShutdown', True, []),
    (['shut'], 'eRLcFailure', False, []),
    (['shut'], 'eRPreShutdown', False, ['VFE_00392']),
    (['shut'], 'eRShutdown', False, []),
    (['pre', 'normal'], 'eRPreShutdown', False, ['VFE_00402']),
]


@pytest.mark.parametrize("flags,req,handed,codes", SCREEN_ROWS)
def test_screening_table(flags, req, handed, codes):
    scenario(f"""
        st = Stack(); st.mon.byMR = True; p = st.proxy(); main = Main.MADE[-1]
        F = dict(normal=BF.ebfLcNormal, pre=BF.ebfLcPreShutdown, shut=BF.ebfLcShutdown)
        for f in {flags!r}:
            p._LifeProxy__UpdateLcOpBM(F[f])
        err = fatal()
        res = p._PxyOnProcSDRequest(SD.{req}, C.eXTask, err, None)
        assert R == {codes!r}, R
        assert res is {handed!r}
        assert len(main.sdActions) == {int(handed)}
        if main.sdActions:
            assert main.sdActions[0][:4] == (SD.{req}, C.eXTask, err, None)
        assert lock_free(p)
    """)


def test_request_hand_over_rules_and_exceptions():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcNormal)
        # a real monitor not driven by the main runnable: not handed on
        st.mon.byMR = False
        assert p._PxyOnProcSDRequest(SD.eRPreShutdown) is False and main.sdActions == [] and R == []
        st.mon.byMR = True
        main.procAnswer = 'eContinueOrOK'
        assert p._PxyOnProcSDRequest(SD.eRPreShutdown) == 'eContinueOrOK'  # passed back unchanged
        assert main.sdActions[-1][:4] == (SD.eRPreShutdown, None, None, None)
        # a failure without a component
        assert p._PxyOnProcSDRequest(SD.eRLcFailure) is False and R == ['VFE_00391']
        # an exception of the main task gives the lock back and passes on
        main.procRaise = ValueError('boom')
        try:
            p._PxyOnProcSDRequest(SD.eRPreShutdown)
        except ValueError:
            pass
        else:
            raise AssertionError('no exception')
        assert lock_free(p)
        # after clean-up: False, nothing reported, lock untouched
        p.CleanUpByOwnerRequest(PASS); del R[:]
        assert p._PxyOnProcSDRequest(SD.eRPreShutdown) is False and R == []
    """)
    scenario("""
        st = Stack(mon_cls=Dummy); p = st.proxy(); main = Main.MADE[-1]
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcNormal)
        st.mon.byMR = False
        assert p._PxyOnProcSDRequest(SD.eRPreShutdown) is True and len(main.sdActions) == 1
    """)


def test_phase_check_and_step():
    scenario("""
        st = Stack(); p = st.proxy()
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcNormal)
        # no phase yet
        assert [p._PxyCheckSDRequest(r) for r in SD] == [True, True, True]
        p._PxyCheckSetCurSDPhase(SD.eRLcFailure, C.eXTask)
        assert st.mon._hpDivAC is SD.eRPreShutdown and mode(p) == (BF.ebfLcPreShutdown, M.eLcPreShutdown)
        assert [p._PxyCheckSDRequest(r) for r in SD] == [False, False, True]
        p._PxyCheckSetCurSDPhase(SD.eRShutdown)
        assert st.mon._hpDivAC is SD.eRShutdown and mode(p) == (BF.ebfLcShutdown, M.eLcShutdown)
        p._PxyCheckSetCurSDPhase(SD.eRShutdown)
        assert mode(p) == (BF.ebfLcShutdown, M.eLcShutdown) and R == []
        assert [p._PxyCheckSDRequest(r) for r in SD] == [False, False, False] and R == []
        st.mon._EnableCoordinatedShutdown(False)
        assert p._PxyCheckSDRequest(SD.eRPreShutdown) is False and R == ['VFE_00995']
        # an earlier phase step: the phase stays, the mode gains the bit
        p._PxyCheckSetCurSDPhase(SD.eRPreShutdown)
        assert st.mon._hpDivAC is SD.eRShutdown and R == ['VFE_00995', 'VFE_00995']
        assert p._PxyOnProcSDRequest(SD.eRShutdown) is False and R[-1] == 'VFE_00404'
        assert lock_free(p)
        p.CleanUpByOwnerRequest(PASS)
        assert p._PxyCheckSDRequest(SD.eRShutdown) is False and p._PxyCheckSetCurSDPhase(SD.eRShutdown) is None
    """)


def test_queries_by_mode_and_after_clean_up():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        names = ['_PxyIsLifeProxyInfoAvailable', '_PxyIsLcOperable', '_PxyIsLcCoreOperable',
                 '_PxyIsMainXTaskStarted', '_PxyIsMainXTaskStopped', '_PxyIsMainXTaskFailed',
                 '_PxyIsTaskAdminAvailable', '_PxyIsTaskAdminFailed', '_PxyHasLcAnyFailureState']
        def ask():
            return {n: getattr(p, n)() for n in names}
        assert p._PxyStartCoreMain() is True
        a = ask()
        assert a == dict(zip(names, [True, True, True, False, False, False, True, False, False])), a
        assert p._PxyGetTaskAdmin() is st.tm and p._PxyGetTTaskAdmin() is st.tm
        assert p._PxyGetLifeFrcView() is None and p._PxyHasLcCompAnyFailureState(C.eXTask) is False
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcPreShutdown)
        assert ask() == a
        # a failure: the failure queries answer it
        t = Task(); e = fatal(task=t)
        assert st.guard._GSetLcFailure(C.eXTask, e, atask_=t, bSkipReply_=True) is True
        assert p._PxyHasLcAnyFailureState() is True and p._PxyIsLcOperable() is False
        assert p._PxyHasLcCompAnyFailureState(C.eXTask, atask_=t) is True
        assert p._PxyGetLifeFrcView() is not None and p._PxyGetLcCompFrcView(C.eXTask, t) is not None
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcShutdown)
        s = ask()
        assert s['_PxyIsLifeProxyInfoAvailable'] is False and s['_PxyIsTaskAdminAvailable'] is False
        assert s['_PxyIsLcCoreOperable'] is True and s['_PxyHasLcAnyFailureState'] is True
        assert p._PxyGetTaskAdmin() is None and p._PxyGetTTaskAdmin() is None and p._PxyGetCurProxyInfo() is None
        assert p._PxyGetLcCompFrcView(C.eXTask, atask_=t) is not None
        p.CleanUpByOwnerRequest(PASS)
        assert all(v is False for v in ask().values())
        assert [p._PxyGetLifeFrcView(), p._PxyGetLcCompFrcView(C.eXTask), p._PxyGetCurProxyInfo(),
                p._PxyGetTaskAdmin(), p._PxyNotifyLcFailure(C.eXTask, e)] == [None] * 5
        assert p._PxySetLcOperationalState(C.eXTask, True, t) is False and R == []
        main.stopEvent.set()
    """)


def test_proxy_info_paths():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        t = Task()
        st.tm.cur = t
        # main task not running yet: looked up all the same, None
        assert p._PxyIsLifeProxyInfoAvailable() is False
        assert p._PxyGetCurProxyInfo() is None and st.tm.calls[-1] == ('cur', True)
        assert p._PxyStartCoreMain() is True
        rec = p._PxyGetCurProxyInfo()
        assert rec.curTaskInfo._taskInst is t and rec.coreMainInfo is p._LifeProxy__mi
        assert t.ceaseCalls == []  # coordinated shutdown off
        rec.CleanUp()
        # no task for this thread: reported on every call
        st.tm.cur = None
        assert p._PxyGetCurProxyInfo() is None and p._PxyGetCurProxyInfo() is None
        assert R == ['VFE_00401', 'VFE_00401']
        # coordinated shutdown on: the cease record on demand, bEnding_ = aborting
        st.tm.cur = t
        st.mon._EnableCoordinatedShutdown(False)
        p._PxyGetCurProxyInfo().CleanUp()
        t.aborting = True
        p._PxyGetCurProxyInfo().CleanUp()
        assert t.ceaseCalls == [False, True]
        t.cease = True
        p._PxyGetCurProxyInfo().CleanUp()
        assert t.ceaseCalls == [False, True]
        # the framework main's own thread: no cease record
        t.cease = False
        st.tm.cur = main
        rec = p._PxyGetCurProxyInfo()
        assert rec.curTaskInfo is p._LifeProxy__mi and main.ceaseCalls == []
        # a task without emblem: no record
        t.emblem = None; st.tm.cur = t
        assert p._PxyGetCurProxyInfo() is None
        main.stopEvent.set()
    """)
    scenario("""
        st = Stack(mon_cls=Dummy); p = st.proxy(); main = Main.MADE[-1]
        t = Task(); st.tm.cur = t
        assert p._PxyStartCoreMain() is True
        st.mon._EnableCoordinatedShutdown(False)
        assert p._PxyGetCurProxyInfo() is not None and t.ceaseCalls == []
        main.stopEvent.set()
    """)


# A stopping framework main task: (main running, task auto-enclosed, answer)
# where the answer is 'record', None or 'raises'.
STOPPING_ROWS = [
    (True, False, "record"),
    (True, True, "record"),  # while the main task runs, a host thread taken in gets its record
    (True, "raise", "record"),
    (False, False, "record"),
    (False, True, None),
    (False, "raise", "raises"),
]


@pytest.mark.parametrize("running,encl,answer", STOPPING_ROWS)
def test_proxy_info_while_the_main_task_is_stopping(running, encl, answer):
    scenario(f"""
        Main.isStopping = property(lambda self: getattr(self, 'stopping', False))
        class Encl(Task):
            def __init__(self, encl):
                super().__init__(); self.encl = encl
            @property
            def isAutoEnclosed(self):
                if self.encl == 'raise':
                    raise RuntimeError('no emblem answer')
                return self.encl
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        t = Encl({encl!r}); st.tm.cur = t
        assert p._PxyStartCoreMain() is True
        main.running, main.stopping = {running!r}, True
        n = len(st.tm.calls)
        try:
            rec = p._PxyGetCurProxyInfo()
        except RuntimeError as e:
            assert str(e) == 'no emblem answer'
            got = 'raises'
        else:
            got = None if rec is None else 'record'
            if rec is not None:
                assert rec.curTaskInfo._taskInst is t and rec.coreMainInfo is p._LifeProxy__mi
                rec.CleanUp()
        assert got == {answer!r}, got
        assert st.tm.calls[n:] == [('cur', True)] and R == []
        main.stopEvent.set()
    """)


def test_set_operational_state_rows():
    scenario("""
        st = Stack(started=False); p = st.proxy()
        t = Task()
        # core not operable: False, no report, even with bad arguments
        assert p._PxySetLcOperationalState(5, True, None) is False and R == []
        st.guard._GSetLcOperationalState(C.eLifeMgr, True)
        assert p._PxySetLcOperationalState(5, True, t) is False and R == ['VFE_00387']
        assert p._PxySetLcOperationalState(C.eXTask, True, object()) is False and R[-1] == 'VFE_00389'
        t.emblem = None
        assert p._PxySetLcOperationalState(C.eXTask, True, t) is False and R[-1] == 'VFE_00389'
        t.emblem = Emblem(5001, coreMain=False)
        assert p._PxySetLcOperationalState(C.eMainXTask, True, t) is True
        assert p._PxyIsMainXTaskStarted() is True
        assert p._PxySetLcOperationalState(C.eMainXTask, False, t) is True
        assert p._PxyIsMainXTaskStopped() is True
    """)


def test_notification_rows():
    scenario("""
        mgr = ReplyingManager()
        st = Stack(mgr=mgr); p = st.proxy(); main = Main.MADE[-1]
        st.mon.byMR = True
        assert p._PxyStartCoreMain() is True
        t = Task(); e = fatal(task=t)
        # a bad component id: no lock, guard not called
        assert p._PxyNotifyLcFailure(5, e, atask_=t) is None and R == ['VFE_00390'] and mgr.calls == []
        # coordinated shutdown off: the reply comes back under the hold and is handed on
        p._PxyNotifyLcFailure(C.eXTask, e, atask_=t)
        assert mgr.names() == ['failure'] and mgr.calls[0][3] is True
        assert main.sdActions[0][:4] == (SD.eRLcFailure, C.eXTask, e, t) and mgr.answers == [True]
        assert lock_free(p) and R == ['VFE_00390']
        # the guard answers False (already recorded): the notification gives the hold back itself
        p._PxyNotifyLcFailure(C.eXTask, e, atask_=t)
        assert lock_free(p) and R == ['VFE_00390', 'VFE_00413', 'VUE_00031']
        # no reply: VFE_00385 and the lock is free
        mgr.reply = False
        t2 = Task(5002, 'Task_5002')
        p._PxyNotifyLcFailure(C.eUThrd, fatal(task=t2), atask_=t2)
        assert R[-1] == 'VFE_00385' and lock_free(p)
        # coordinated shutdown on: no lock, no reply asked for
        mgr.reply = True
        st.mon._EnableCoordinatedShutdown(False)
        t3 = Task(5003, 'Task_5003')
        n = len(mgr.calls)
        p._PxyNotifyLcFailure(C.eFwSrv, fatal(task=t3), atask_=t3)
        assert len(mgr.calls) == n and len(mgr.answers) == 1
        assert p._PxyHasLcCompAnyFailureState(C.eFwSrv, atask_=t3) is True and lock_free(p)
        main.stopEvent.set()
    """)


def test_notification_guard_raising_and_reply_on_other_thread():
    scenario("""
        class Boom(ReplyingManager):
            def _TIFOnLcFailure(self, *a, **k):
                raise KeyError('manager broke')
        mgr = Boom()
        st = Stack(mgr=mgr); p = st.proxy()
        t = Task(); e = fatal(task=t)
        try:
            p._PxyNotifyLcFailure(C.eXTask, e, atask_=t)
        except KeyError:
            pass
        else:
            raise AssertionError('no exception')
        assert lock_free(p) and 'VFE_00385' not in R
    """)
    scenario("""
        # the reply arrives on another thread: that thread takes and gives back its own hold
        class Elsewhere(ReplyingManager):
            def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
                out = []
                th = threading.Thread(target=lambda: out.append(self.proxy._PxyOnProcSDRequest(
                    SD.eRLcFailure, failedCompID_, frcError_, atask_, bPrvRequestReply_=True)))
                th.start(); th.join(0.5)
                self.late = th
        mgr = Elsewhere()
        st = Stack(mgr=mgr); st.mon.byMR = True; p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        t = Task(); e = fatal(task=t)
        p._PxyNotifyLcFailure(C.eXTask, e, atask_=t)
        mgr.late.join(WAIT)
        assert not mgr.late.is_alive() and R == ['VFE_00385'] and len(main.sdActions) == 1
        assert lock_free(p)
        main.stopEvent.set()
    """)
    scenario("""
        # nested notifications on one thread unwind in order
        class Nested(ReplyingManager):
            depth = 0
            def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
                Nested.depth += 1
                if Nested.depth == 1:
                    t2 = Task(5002, 'Task_5002')
                    self.proxy._PxyNotifyLcFailure(C.eUThrd, fatal(task=t2), atask_=t2)
                super()._TIFOnLcFailure(failedCompID_, frcError_, atask_, bPrvRequestReply_)
        mgr = Nested()
        st = Stack(mgr=mgr); st.mon.byMR = True; p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        t = Task(); p._PxyNotifyLcFailure(C.eXTask, fatal(task=t), atask_=t)
        assert len(mgr.answers) == 2 and R == [] and lock_free(p)
        main.stopEvent.set()
    """)


def test_start_rows():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        assert p._PxyStartCoreMain() is True and main.ops == [('start', '_BinarySemaphore')]
        assert mode(p) == (BF.ebfLcNormal, M.eLcNormal) and S == []
        main.stopEvent.set()
    """)
    scenario("""
        Main.CONF = dict(start=False)
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        assert p._PxyStartCoreMain() is False and S == ['FE_LCSF_081'] and R == ['VUE_00036']
        assert mode(p) == (BF.ebfIdle, M.eIdle)
    """)
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcShutdown)
        assert p._PxyStartCoreMain() is False and S == ['FE_LCSF_079'] and main.ops == []
    """)
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._LifeProxy__UpdateLcOpBM(BF.ebfLcShutdown)
        _LcFailure.CheckSetLcSetupFailure(EC.FE_LCSF_001); del S[:]
        assert p._PxyStartCoreMain() is False and S == ['FE_LCSF_076'] and main.ops == []
        p.CleanUpByOwnerRequest(PASS)
    """)


def test_finalize_rows():
    scenario("""
        from _rfw.fwssys.fwcore.logging import logport
        made = []
        logport._CreateLogImplErrorEC = lambda errCode_, msg_: made.append((EC(errCode_).name, msg_)) or fatal(errCode_)
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        assert p._PxyFinalizeSetup() is True and R == []
        main.finalizeAnswer = False
        assert p._PxyFinalizeSetup() is False and R == ['VUE_00035']
        assert st.guard.isCoreMainFailed is True and made[0][0] == 'FE_00375' and made[0][1]
        assert st.guard.GetLcCompFrcView(C.eCoreMain, atask_=main) is not None
        assert st.mgr.calls == [] and S == []
        # already failed: nothing new
        assert p._PxyFinalizeSetup() is False and R == ['VUE_00035', 'VUE_00035'] and S == []
        main.stopEvent.set()
    """)
    scenario("""
        from _rfw.fwssys.fwcore.logging import logport
        logport._CreateLogImplErrorEC = lambda errCode_, msg_: None
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        main.finalizeAnswer = False
        assert p._PxyFinalizeSetup() is False and S == ['FE_LCSF_005']
        p.CleanUpByOwnerRequest(PASS)
        assert p._PxyFinalizeSetup() is False and main.ops == [('finalize',)]
    """)


def test_join_rows():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        st.guard._GSetLcOperationalState(C.eCoreMain, True)
        t = Task(); p._PxySetLcOperationalState(C.eMainXTask, True, t)
        n = len(st.tm.calls)
        res = p._PxyJoinCoreMain(mainXtUID_=5001)
        assert res == ['stopped']
        assert st.tm.calls[n:] == [('inject', None), ('error', 5001), ('stopAll', True, [3001, 5001])]
        assert main.ops[1:] == [('stop', '_BinarySemaphore'), ('join',)] and not main.thread.is_alive()
        assert st.guard.isMainXTaskStopped is True and st.guard.isCoreMainStopped is True
        assert st.mgr.calls == []
    """)
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        st.guard._GSetLcOperationalState(C.eCoreMain, True)
        e1, e2 = fatal(), fatal(EC.FE_00102)
        st.tm.errors[5001] = TaskError(e1)
        main.error = TaskError(e2)
        p._PxyJoinCoreMain(5001)
        assert st.guard.isMainXTaskFailed is True and st.guard.isCoreMainFailed is True and st.mgr.calls == []
    """)
    scenario("""
        # not running any more: no stop request; never started: nothing recorded; no uid
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain(); main.stopEvent.set(); main.thread.join(WAIT); main.running = False
        assert p._PxyJoinCoreMain() == ['stopped']
        assert [o[0] for o in main.ops] == ['start', 'join'] and st.tm.calls[-1] == ('stopAll', True, [3001])
        assert st.guard.isCoreMainStopped is False and st.guard.isMainXTaskStopped is False
        p.CleanUpByOwnerRequest(PASS)
        n = len(st.tm.calls)
        assert p._PxyJoinCoreMain(1) == [] and st.tm.calls[n:] == []
    """)
    scenario("""
        # the main task ignores its stop: the join gives up after the limit
        Main.CONF = dict(ignoreStop=True)
        _LifeProxy._LifeProxy__JOIN_WAIT_LIMIT_SEC = 0.3
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        t0 = time.monotonic()
        assert p._PxyJoinCoreMain() == ['stopped']
        assert time.monotonic() - t0 < 10 and R == ['VFE_00395'] and [o[0] for o in main.ops] == ['start', 'stop']
        main.stopEvent.set()
    """)
    scenario("""
        # enclosing the start-up thread: no JoinTask; a guard without state: nothing recorded
        Main.CONF = dict(startupThread=True)
        class NoState(_ILifeGuard):
            isLcCoreOperable = property(lambda self: True)
            def _GGetLifeState(self, bBypassApiLock_=False):
                return None
        st = Stack(); g = NoState(PASS)
        p = st.proxy(guard=g); main = Main.MADE[-1]
        assert _ILifeProxy._sgltn is p
        main.running = True
        assert p._PxyJoinCoreMain(7) == ['stopped'] and [o[0] for o in main.ops] == ['stop']
        assert [c[0] for c in st.tm.calls[-2:]] == ['inject', 'stopAll']
    """)


def test_guard_double_is_asked_through_its_members():
    scenario("""
        class G(_ILifeGuard):
            calls = 0
            @property
            def hasLcAnyFailureState(self):
                G.calls += 1
                return 'yes'
            isLcOperable = True
        st = Stack(); g = G(PASS)
        stub_log_manager()  # the real one would ask the double for a failure as well
        p = st.proxy(guard=g)
        assert p._PxyHasLcAnyFailureState() == 'yes' and G.calls == 1
        assert p._PxyIsLcOperable() is True
    """)


def test_client_native_path_and_doubles():
    scenario("""
        from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
        from taskharness import LifeProxy as StandIn
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        cl = _LifeProxyClient(); cl._PcSetLifeProxy(p)
        assert cl._PcIsLifeProxyModeNormal() is False and cl._PcGetLifeProxyOperationMode() is M.eIdle
        p._PxyStartCoreMain()
        assert cl._PcIsLifeProxyModeNormal() is True and cl._PcHasLcAnyFailureState() is False
        assert cl._PcIsLcOperable() is True and cl._PcGetTaskAdmin() is st.tm
        assert cl._HMPKMU() is not None
        t = Task(); e = fatal(task=t)
        assert cl._PcSetLcOperationalState(C.eMainXTask, True, t) is True
        cl._PcNotifyLcFailure(C.eXTask, e, atask_=t)
        assert cl._PcHasLcCompAnyFailureState(C.eXTask, atask_=t) is True
        assert cl._PcGetLcCompFrcView(C.eXTask, atask_=t) is not None
        # a subclass of the proxy and a stand-in go through their methods
        class Sub(_LifeProxy):
            def _PxyIsLcOperable(self):
                return 'sub'
        s = Sub.__new__(Sub)
        cl._PcSetLifeProxy(s)
        assert cl._PcIsLcOperable() is True  # normalised truth of 'sub'
        cl._PcSetLifeProxy(StandIn())
        assert cl._PcGetLifeProxyOperationMode() is M.eLcNormal
        cl._PcSetLifeProxy(p)
        p.CleanUpByOwnerRequest(PASS)
        assert cl._PcIsLcOperable() is False and cl._PcGetLifeProxyOperationMode() is M.eIdle
        main.stopEvent.set()
    """)


def test_client_clean_up_while_eight_threads_query():
    scenario("""
        from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
        from _rfw.fwssys.fwcore.types.commontypes import _EExecutionCmdID as X
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        cl = _LifeProxyClient(); cl._PcSetLifeProxy(p)
        errors, seen = [], set(); stop = threading.Event(); go = threading.Barrier(9, timeout=WAIT)
        def ask():
            try:
                go.wait()
                while not stop.is_set():
                    seen.add((cl._PcHasLcAnyFailureState(), cl._PcIsLifeProxyModeShutdown(), cl._HMPKMU()))
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=ask) for _ in range(8)]
        [t.start() for t in ts]
        go.wait()
        for i in range(200):
            cl._CleanUp() if i % 2 else cl._PcSetLifeProxy(p)
        cl._CleanUp()
        time.sleep(0.05)
        stop.set()
        [t.join(WAIT) for t in ts]
        assert not any(t.is_alive() for t in ts) and errors == []
        assert seen and all(h is False and s is False and x is X.eContinueOrOK for h, s, x in seen)
        assert cl._PcHasLcAnyFailureState() is False and cl._PcGetLifeProxyOperationMode() is M.eIdle
        assert cl._PcGetLifeProxy() is None and p._PxyIsLifeProxyModeNormal() is True
        main.stopEvent.set()
    """)


def test_threads_meet():
    scenario("""
        mgr = ReplyingManager()
        st = Stack(mgr=mgr); st.mon.byMR = True; p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        errors = []; stop = threading.Event()
        def task(i):
            try:
                t = Task(6000 + i, f'Task_{6000 + i}')
                for k in range(200):
                    p._PxyHasLcAnyFailureState(); p._PxyIsLcOperable(); p._PxyGetLifeProxyOperationMode()
                    p._PxyGetLcCompFrcView(C.eXTask, atask_=t); p._PxyIsLifeProxyModeShutdown()
                    if k == 50:
                        p._PxyNotifyLcFailure(C.eXTask, fatal(task=t), atask_=t)
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=task, args=(i,)) for i in range(8)]
        [t.start() for t in ts]
        for r in (SD.eRPreShutdown, SD.eRPreShutdown, SD.eRShutdown):
            p._PxyOnProcSDRequest(r); p._PxyCheckSetCurSDPhase(r)
            time.sleep(0.01)
        [t.join(WAIT) for t in ts]
        assert not any(t.is_alive() for t in ts) and errors == []
        assert lock_free(p)
        # the first failure got recorded and relayed; every relay was answered
        assert st.guard.isXTaskFailed is True and p._PxyGetLifeFrcView() is not None
        assert mgr.names().count('failure') == len(mgr.answers) >= 1
        main.stopEvent.set()
    """)


def test_queries_overlapping_clean_up():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        p._PxyStartCoreMain()
        errors = []; go = threading.Event()
        def ask():
            go.wait(WAIT)
            try:
                for _ in range(3000):
                    p._PxyHasLcAnyFailureState(); p._PxyGetLifeProxyOperationMode(); p._PxyIsLcOperable()
                    p._PxyGetLcCompFrcView(C.eXTask); p._PxyIsLifeProxyInfoAvailable(); p.ToString()
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=ask) for _ in range(6)]
        [t.start() for t in ts]
        go.set(); time.sleep(0.02)
        p.CleanUpByOwnerRequest(PASS)
        [t.join(WAIT) for t in ts]
        assert errors == [] and not any(t.is_alive() for t in ts)
        assert p._PxyHasLcAnyFailureState() is False and p._PxyGetLifeProxyOperationMode() is M.eIdle
        main.stopEvent.set()
    """)


def test_repeated_init_of_registered_proxy_is_refused():
    scenario("""
        st = Stack(); p = st.proxy(); main = Main.MADE[-1]
        assert p._PxyStartCoreMain() is True
        def answers():
            return (p._LifeProxy__isInvalid, p._PxyIsLcOperable(), p._PxyIsLifeProxyModeNormal(),
                    p._PxyGetLifeProxyOperationMode(), p._PxyGetTaskAdmin(), p._PxyHasLcAnyFailureState(),
                    p._LifeProxy__m, p._LifeProxy__mi, p._LifeProxy__g, mode(p), p.ToString(), p._myPPass)
        before = answers()
        assert before[:4] == (False, True, True, M.eLcNormal)
        made, calls = len(Main.MADE), len(st.tm.calls)
        p.__init__(PASS, _ELcScope.eSemiIPC, st.guard, st.mon, startup_config(), None)
        # refused with the proxy's code; nothing made, injected or replaced
        assert S == ['FE_LCSF_103'] and R == [] and _ILifeProxy._sgltn is p
        assert answers() == before and len(Main.MADE) == made and st.tm.calls[calls:] == []
        assert lock_free(p) and p._PxyOnProcSDRequest(SD.eRPreShutdown) is False
        # the owner's clean-up still withdraws it: a new proxy registers and works
        p.CleanUpByOwnerRequest(PASS)
        assert _ILifeProxy._sgltn is None and p._LifeProxy__isInvalid and main.cleaned == 1
        main.stopEvent.set()
        _LcFailure._ClearInstance(); history()  # error-free again
        p2 = st.proxy()
        assert _ILifeProxy._sgltn is p2 and p2._LifeProxy__isInvalid is False
        assert p2._PxyStartCoreMain() is True and p2._PxyIsLcOperable() is True
        Main.MADE[-1].stopEvent.set()
    """, timeout=60)


def test_no_proxy_lock_across_call_outs_and_bounded_api_wait():
    # the lifecycle manager replies from another thread and waits for it; the
    # framework main task makes its phase step on yet another thread and waits
    # for that: neither waits for a lock the notifying thread holds
    scenario("""
        def elsewhere(fn):
            out = []
            th = threading.Thread(target=lambda: out.append(fn())); th.start(); th.join(10)
            return (not th.is_alive(), out)
        class Elsewhere(ReplyingManager):
            def _TIFOnLcFailure(self, failedCompID_, frcError_, atask_, bPrvRequestReply_):
                self.calls.append(('failure',))
                self.replied = elsewhere(lambda: self.proxy._PxyOnProcSDRequest(
                    SD.eRLcFailure, failedCompID_, frcError_, atask_, bPrvRequestReply_=True))
        mgr = Elsewhere()
        st = Stack(mgr=mgr); st.mon.byMR = True; p = st.proxy(); main = Main.MADE[-1]
        assert p._PxyStartCoreMain() is True
        stepped = []
        def action(sdAction_, failedCompID_=None, frcError_=None, atask_=None):
            stepped.append(elsewhere(lambda: p._PxyCheckSetCurSDPhase(sdAction_, failedCompID_)))
            return 'handed'
        main._ProcShutdownAction = action
        t = Task(); e = fatal(task=t)
        t0 = time.monotonic()
        p._PxyNotifyLcFailure(C.eXTask, e, atask_=t)
        assert time.monotonic() - t0 < 10 and mgr.replied == (True, ['handed']), mgr.replied
        assert stepped == [(True, [None])] and mode(p) == (BF.ebfLcPreShutdown, M.eLcPreShutdown)
        assert R == ['VFE_00385'] and lock_free(p)
        main.stopEvent.set()
    """, timeout=60)
    # an API lock nobody gives back: a waiting operation gives up at the limit
    # with the proxy's code and answers as for an invalid proxy
    scenario("""
        _LifeProxy._LifeProxy__API_WAIT_LIMIT_SEC = 0.3
        st = Stack(); p = st.proxy()
        p._LifeProxy__LockAPI(True, 1)
        out = []
        th = threading.Thread(target=lambda: out.append((p._PxyCheckSDRequest(SD.eRShutdown),
                                                         p._PxyGetLcCompFrcView(C.eXTask))))
        t0 = time.monotonic(); th.start(); th.join(WAIT)
        assert not th.is_alive() and time.monotonic() - t0 < 10 and out == [(False, None)]
        assert R == ['VFE_00395', 'VFE_00395'], R
        p._LifeProxy__LockAPI(False, 1)
        assert lock_free(p) and p._PxyCheckSDRequest(SD.eRShutdown) is True
    """, timeout=60)
