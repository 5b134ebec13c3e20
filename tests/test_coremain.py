"""The framework main task: its construction with every refusal (recorded as
lifecycle set-up failures, what was built cleaned up in order, a refused
second instance leaving the first working), the bounded start hand-shake and
the start recorded in the lifecycle, the bounded wait for the main service's
custom set-up, the shutdown actions handed to the main service, the stop and
the final state the proxy's join records. The real lifecycle proxy creates
the main task with the real main service; a guard, a proxy and a main task
are process-wide, so each scenario runs in a fresh interpreter; every wait
is bounded."""
import textwrap

from conftest import run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
from lifeproxy_support import *
from _rfw.fwssys.fwcore.ipc.fws import coremain as cm
from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
from _rfw.fwssys.fwcore.ipc.fws.svcmain import _SvcMain
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID, _ERunProgressID
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
C, SD = _ELcCompID, _ELcSDRequest
R = capture_reports()
S = capture_setup_failures()
_TaskXSheet._DepInjection(K.eInject, 20)
_AbsFwService._DepInjection(K.eDeInject, None, None)
_AbsFwService._DepInjection(K.eInject, None, [_EFwsID.eSvcMain])
OPS = []
STARTED = True  # the lifecycle manager and the task manager recorded started

class RecMain(_SvcMain):
    def __init__(self, lcMon_):
        OPS.append('runnable')
        _SvcMain.__init__(self, lcMon_)
    def _CleanUp(self):
        OPS.append('runnable cleanup')
        _SvcMain._CleanUp(self)
    def _OnProcShutdownAction(self, sdAction_, failedCompID_=None, frcError_=None, atask_=None):
        OPS.append(('action', sdAction_, failedCompID_, atask_))
        return 'answer'

cm._SvcMain = RecMain
"""


def scenario(*parts, timeout=120):
    return run_scenario(PRELUDE, "".join(textwrap.dedent(p) for p in parts), timeout)


def test_construction_table():
    scenario("""
        import taskharness as th
        tm, proxy = th.install()
        RealPrf = cm._CoreTaskProfile
        class NoMon(RecMain):
            _lcMonitorImpl = property(lambda s: None)
        def prf(valid):
            class Prf:
                _ATTR_KEY_TASK_RIGHTS = RealPrf._ATTR_KEY_TASK_RIGHTS
                _ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE = RealPrf._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE
                isValid = valid
                def __init__(self, rbl_, tpAttrs_):
                    OPS.append('profile')
                def CleanUp(self):
                    OPS.append('profile cleanup')
            return Prf
        mon = FakeMon(history())
        rows = [
            # (runnable class, profile class, monitor, set-up failure, printed, operations)
            ('not a monitor', RecMain, RealPrf, None, 'FE_LCSF_011', 'VFE_00080', []),
            ('invalid profile', RecMain, prf(False), mon, 'FE_LCSF_013', 'FE_LCSF_013',
             ['runnable', 'profile', 'profile cleanup', 'runnable cleanup']),
            ('no task emblem', RecMain, prf(True), mon, 'FE_LCSF_014', 'FE_LCSF_014',
             ['runnable', 'profile', 'profile cleanup', 'runnable cleanup']),
            # last: the dropped runnable keeps its place in the service table
            ('no monitor in the runnable', NoMon, RealPrf, mon, 'FE_LCSF_012', 'FE_LCSF_012', ['runnable']),
        ]
        for name, rbl, prfCls, lcMon, failure, printed, ops in rows:
            cm._SvcMain, cm._CoreTaskProfile = rbl, prfCls
            m = _CoreMain(lcMon)
            assert S == [failure] and R[-1:] == [printed] and OPS == ops, (name, S, R, OPS)
            assert m.taskEmblem is None and _CoreMain._CoreMain__sgltn is None, name
            assert (m._CoreMain__mp, m._CoreMain__mr) == (None, None), name
            del S[:], R[:], OPS[:]
        cm._SvcMain, cm._CoreTaskProfile = RecMain, RealPrf
        _AbsFwService._DepInjection(K.eDeInject, None, None)
        _AbsFwService._DepInjection(K.eInject, None, [_EFwsID.eSvcMain])

        main = _CoreMain(mon)
        assert S == [] and R == [] and OPS == ['runnable'] and _CoreMain._CoreMain__sgltn is main
        assert main.taskEmblem.isCoreMain and main.taskEmblem.isCoreTask and not main.isEnclosingPyThread
        assert int(main._CoreMain__mp.taskRightsMask) == 0x801C and main._CoreMain__mp.runnable is main._CoreMain__mr
        assert isinstance(main._CoreMain__mr, RecMain) and main._CoreMain__mr._lcMonitorImpl is mon
        # a second one is refused before it builds anything, and its clean-up
        # leaves the first registered with its runnable, profile and task
        second = _CoreMain(mon)
        assert S == ['FE_LCSF_010'] and R == ['VFE_00079'] and OPS == ['runnable'] and second.taskEmblem is None
        assert _CoreMain._CoreMain__sgltn is main and main._CoreMain__mr is not None and not main._isInvalid
        second.CleanUp()
        assert _CoreMain._CoreMain__sgltn is main and main.taskEmblem is not None and OPS == ['runnable']
        assert main._ProcShutdownAction(SD.eRShutdown, failedCompID_=C.eXTask) == 'answer'
        assert OPS[-1] == ('action', SD.eRShutdown, C.eXTask, None)

        # the clean-up: unregistered, then the task base, the runnable, the
        # profile; a shutdown action afterwards is not handed on
        main.CleanUp()
        assert _CoreMain._CoreMain__sgltn is None and main._isInvalid and OPS[-1] == 'runnable cleanup'
        assert (main._CoreMain__mp, main._CoreMain__mr) == (None, None)
        assert main._ProcShutdownAction(SD.eRShutdown) is False and OPS[-1] == 'runnable cleanup'
        # after the clean-up a new main task can be registered again
        again = _CoreMain(mon)
        assert _CoreMain._CoreMain__sgltn is again and S == ['FE_LCSF_010']
        again.CleanUp()
        th.uninstall(tm)
        assert sys._is_gil_enabled() is False
    """)


START = """
# a guard (the lifecycle manager and the task manager started), the real
# task manager (it hands the proxy on to the main task), the real proxy
st = Stack(started=STARTED)
from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin
_TaskManager._theTMgrImpl = None
assert _TaskAdminImpl._DepInjection(K.eInject) is True
tm = _TaskAdmin()
p = st.proxy()
main = _CoreMain._CoreMain__sgltn
assert main is not None and tm._GetTask(main.dtaskUID) is main and S == [] and R == []
"""


def test_start_finalize_shutdown_actions_and_join():
    scenario(START, """
        g = st.guard
        # outside normal mode: refused at once, the runnable not asked
        assert main._FinalizeCustomSetup() is False and R == ['VFE_00081']
        # a start without a semaphore on a task with a thread of its own is
        # refused outright: no wait
        t0 = time.monotonic()
        assert main._StartCoreMain(None) is False and R[-1] == 'VUE_00002' and time.monotonic() - t0 < 5
        assert not main.isRunning and not g.isCoreMainStarted
        del R[:]
        # the proxy's start: the bounded hand-shake, then the start recorded
        assert p._PxyStartCoreMain() is True and main.isRunning and R == []
        assert g.isCoreMainStarted and not g.isCoreMainStopped
        assert p._PxyFinalizeSetup() is True and main._CoreMain__mr._isCustomSetupDone
        # already done: no wait
        t0 = time.monotonic()
        assert main._FinalizeCustomSetup() is True and time.monotonic() - t0 < 1
        # a shutdown action reaches the main service, its answer passed back
        assert p._PxyOnProcSDRequest(SD.eRPreShutdown) == 'answer'
        assert OPS[-1][:2] == ('action', SD.eRPreShutdown)
        # the join: stop, the final state recorded, the task ended
        res = p._PxyJoinCoreMain()
        assert isinstance(res, list) and g.isCoreMainStopped and not g.isCoreMainFailed
        assert wait_for(lambda: not main.isRunning and (main.dHThrd is None or not main.dHThrd.is_alive()))
        assert R == [], R
        p.CleanUpByOwnerRequest(PASS)
    """)


def test_a_main_task_that_dies_before_its_custom_set_up_ends_the_wait():
    scenario("""
        started = threading.Event()
        class Dies(RecMain):
            def _OnRunProgressNotification(self, rpNotifID_):
                started.wait(10)  # not before the start has answered
                raise RuntimeError('dies before its custom set-up')
        cm._SvcMain = Dies
        _CoreMain._CoreMain__SETUP_WAIT_LIMIT_SEC = 20
    """, START, """
        # the start hand-shake comes before the ready-to-run step the task dies
        # in; whether the task has died yet when the finalize asks is up to the
        # scheduler, and either way the finalize must not wait out its limit
        assert p._PxyStartCoreMain() is True
        started.set()
        t0 = time.monotonic()
        assert main._FinalizeCustomSetup() is False and time.monotonic() - t0 < 15
        assert 'VUE_00005' in R and 'VFE_00994' not in R, R
        assert wait_for(lambda: not main.isRunning)
    """)


def test_the_custom_set_up_wait_has_a_last_resort():
    scenario("""
        class Awaits(RecMain):
            _isAwaitingCustomSetup = property(lambda s: True)
        cm._SvcMain = Awaits
        _CoreMain._CoreMain__SETUP_WAIT_LIMIT_SEC = 0.3
    """, START, """
        assert p._PxyStartCoreMain() is True
        t0 = time.monotonic()
        res = main._FinalizeCustomSetup()
        assert time.monotonic() - t0 < 10 and R[:1] == ['VFE_00994'], R
        assert res is main._CoreMain__mr._isCustomSetupDone
        p._PxyJoinCoreMain()
        assert wait_for(lambda: not main.isRunning)
    """)


def test_the_start_hand_shake_has_a_last_resort():
    scenario("""
        # a semaphore the started task's signal never reaches in time
        class Late(_BinarySemaphore):
            def TakeWait(self, timeout_):
                time.sleep(0.01)
                return False
        _CoreMain._CoreMain__START_WAIT_LIMIT_SEC = 0.3
    """, START, """
        st.guard  # the proxy made the task; start it directly with the slow semaphore
        t0 = time.monotonic()
        assert main._StartCoreMain(Late(take_=True)) is False and time.monotonic() - t0 < 10
        assert R == ['VFE_00993'] and not st.guard.isCoreMainStarted
        main.StopTask()
        assert wait_for(lambda: not main.isRunning)
    """)


def test_a_refused_start_does_not_wait_for_its_semaphore():
    scenario("""
        STARTED = False
    """, START, """
        # the lifecycle is not operable: the task base refuses the start and
        # never gives the semaphore
        assert not main._PcIsLcOperable()
        sem = _BinarySemaphore(take_=True)
        t0 = time.monotonic()
        assert main._StartCoreMain(sem) is False and time.monotonic() - t0 < 5
        assert R == ['VUE_00002'] and not main.isRunning and not st.guard.isCoreMainStarted
        sem.CleanUp()
    """)
