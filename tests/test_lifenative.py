"""The native state of the lifecycle objects (guard, proxy, proxy client,
lifecycle state) from Python's side: the private member that holds it cannot
be rebound or deleted, while other threads keep asking the object's
per-cycle queries. Each case runs in a fresh interpreter (the guard and the
proxy are process-wide singletons, and a rebound state could crash)."""
import pytest

from conftest import run_scenario

HERE = __import__("os").path.dirname(__file__)
PRELUDE = f"""
import sys, threading
sys.path.insert(0, {HERE!r})
from lifeproxy_support import *
plant()
from _rfw.fwssys.fwcore.lc.lifeproxyclient import _LifeProxyClient
C = _ELcCompID
st = Stack(); p = st.proxy(); main = Main.MADE[-1]
assert p._PxyStartCoreMain() is True
cl = _LifeProxyClient(); cl._PcSetLifeProxy(p)
g, ls = st.guard, st.guard._GGetLifeState()
"""

# (object, private member, the queries the threads ask)
CASES = [
    ("g", "_LifeGuard__c", "lambda: (g.isLcOperable, g.hasLcAnyFailureState, g.HasLcCompFRC(C.eCoreMain))"),
    ("p", "_LifeProxy__c",
     "lambda: (p._PxyIsLcOperable(), p._PxyGetLifeProxyOperationMode(), p._PxyHasLcAnyFailureState())"),
    ("cl", "_LifeProxyClient__lp", "lambda: (cl._PcIsLcOperable(), cl._HMPKMU(), cl._PcHasLcAnyFailureState())"),
    ("ls", "_LifeState__l", "lambda: (ls.isLcOperable, ls.hasLcAnyFailureState, ls.isLcStarted)"),
]


@pytest.mark.parametrize("obj,member,queries", CASES, ids=[c[1] for c in CASES])
def test_private_state_member_cannot_be_rebound_while_queried(obj, member, queries):
    run_scenario(PRELUDE, f"""
        o, name, ask = {obj}, {member!r}, {queries}
        held = getattr(o, name)
        expected = ask()
        stop = threading.Event(); go = threading.Barrier(5, timeout=WAIT); errors, wrong = [], []
        def query():
            try:
                go.wait()
                while not stop.is_set():
                    a = ask()
                    if a != expected:
                        wrong.append(a)
            except BaseException as e:
                errors.append(e)
        ts = [threading.Thread(target=query) for _ in range(4)]
        [t.start() for t in ts]
        go.wait()
        refused = 0
        for i in range(300):
            for rebind in (lambda: setattr(o, name, None), lambda: setattr(o, name, object()),
                           lambda: object.__setattr__(o, name, 42), lambda: delattr(o, name)):
                try:
                    rebind()
                except AttributeError:
                    refused += 1
        stop.set()
        [t.join(WAIT) for t in ts]
        assert refused == 1200, refused
        assert not any(t.is_alive() for t in ts) and errors == [] and wrong == [], (errors, wrong[:3])
        assert getattr(o, name) is held and ask() == expected
        main.stopEvent.set()
    """, timeout=60)


def test_state_retired_many_times_is_freed_link_by_link():
    # every repeated initialisation retires the state it replaces; when the
    # object goes, the whole chain goes without one nested free per link
    run_scenario("", """
        from _rfw.fwssys.fwcore.lc.lifestate import _LifeState
        ls = _LifeState(4711)
        for i in range(300_000):
            ls.__init__(4711)
        assert ls._isLcIdle is True and ls._LifeState__isInvalid is False
        del ls
    """, timeout=120)


def test_state_is_never_read_or_written_on_an_object_of_another_class():
    # functions of the class namespace take their object unchecked: on a
    # foreign object they find no state (the invalid answer); an
    # initialisation and a state getter refuse it (TypeError) before they
    # register, read or write anything
    run_scenario(PRELUDE, """
        from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
        from _rfw.fwssys.fwcore.lc.lifeproxy import _LifeProxy
        from _rfw.fwssys.fwcore.lc.lifestate import _LifeState
        p.CleanUpByOwnerRequest(PASS); g.CleanUpByOwnerRequest(PASS)
        class Foreign:
            pass
        f = Foreign()
        assert _LifeGuard._GStart(f, None, None) is False
        assert _LifeGuard._LifeGuard__RunMonitor(f) is None and _LifeGuard.HasLcCompFRC(f, C.eCoreMain) is False
        from _rfw.fwssys.fwcore.lc.lifedefines import _ELcOperationModeID as M
        assert _LifeProxy._PxyIsLcOperable(f) is False and _LifeProxy._PxyGetLifeProxyOperationMode(f) is M.eIdle
        for take in (lambda: _LifeGuard.__init__(f, PASS, Manager()),
                     lambda: _LifeProxy.__init__(f, PASS, _ELcScope.eFullIPC, g, st.mon, startup_config(), None),
                     lambda: _LifeState.__init__(f, PASS), lambda: _LifeProxyClient.__init__(f),
                     lambda: _LifeGuard.isLcOperable.__get__(f), lambda: _LifeState.isLcOperable.__get__(f)):
            try:
                take()
            except TypeError:
                pass
            else:
                raise AssertionError('a foreign object taken')
        assert _ILifeGuard._sgltn is None and _ILifeProxy._sgltn is None and vars(f) == {}
        main.stopEvent.set()
    """, timeout=60)
