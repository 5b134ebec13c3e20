"""The timer-manager service (registered under its service id, started,
watched, stopped and cleaned up like every framework service) and the
framework timer's hold of it."""
import os
import textwrap

from conftest import run_py

TESTS = os.path.dirname(os.path.abspath(__file__))


def test_timer_manager_service_and_the_timers_hold():
    out = run_py(f"import sys\nsys.path.insert(0, {TESTS!r})\n" + textwrap.dedent("""
        import sys, time
        import taskharness
        from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS, _EFwsID as F
        from _rfw.fwssys.fwcore.ipc.fws.svctimeradmin import _SvcTimerAdmin
        from _rfw.fwssys.fwcore.ipc.fws.coretimer import _CoreTimer
        from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
        tm, proxy = taskharness.install()
        FS._DepInjection(K.eDeInject, None, None)
        FS._DepInjection(K.eInject, None, [F.eSvcMain, F.eFwsTmrMgr])
        print(_SvcTimerAdmin._GetInstance(False), _CoreTimer._GetTimerMgr())
        svc = _SvcTimerAdmin._GetInstance()
        print(svc is _SvcTimerAdmin._GetInstance(), isinstance(svc, FS), FS._GetFwsInstance(F.eFwsTmrMgr) is svc,
              svc._rblType.name, svc._fwSID.name)
        print(bool(svc.Start()))
        end = time.monotonic() + 30
        while not svc.isRunning and time.monotonic() < end:
            time.sleep(0.01)
        print(svc.isRunning)
        _CoreTimer._SetTimerMgr(svc)
        print(_CoreTimer._GetTimerMgr() is svc)
        task = svc._dTask
        svc.Stop()
        end = time.monotonic() + 30
        while task.isAlive and time.monotonic() < end:  # its thread ends after the stop
            time.sleep(0.01)
        print(svc.isRunning, task.isAlive, task.isTerminated)
        _CoreTimer._SetTimerMgr(None)
        svc.CleanUp()
        print(_CoreTimer._GetTimerMgr(), FS.IsActiveFws(F.eFwsTmrMgr), _SvcTimerAdmin._GetInstance(False))
        again = _SvcTimerAdmin._GetInstance()
        print(again is not svc and FS._GetFwsInstance(F.eFwsTmrMgr) is again)
        again.CleanUp()
        taskharness.uninstall(tm)
        print(sys._is_gil_enabled())
    """), timeout=90)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.split("\n")[:9] == ["None None", "True True True eFwTmrMgrRbl eFwsTmrMgr", "True", "True",
                                          "True", "False False True", "None False None", "True", "False"]


def test_timer_modules_import_nothing_of_what_comes_later():
    out = run_py("import sys\nimport _rfw.fwssys.fwcore.ipc.fws.coretimer as c\n"
                 "print(sorted(n for n, m in list(sys.modules.items()) if n.startswith('zeqkitrte._vexa') "
                 "and str(getattr(m, '__file__', '')).endswith('.so') and 'coretimer' not in n), "
                 "sys._is_gil_enabled())", timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[] False"
