"""The start-method policy: the start-method enumeration against the public
one, the platform default (the forkserver for this interpreter without the
GIL), the observation of the interpreter's start method (nothing fixed, then
fixed, then changed), the change latch with and without its warning, the
name mapping and the summary before and after the first observation. The
policy's record is process-wide, so each scenario runs in a fresh
interpreter; the policy never fixes the start method itself."""
from conftest import out_scenario

PRELUDE = """
import json, multiprocessing as mp
from _rfw.fwssys.fwmp.api.mplaunchpolicy import _MPLaunchPolicy as P, _EProcessStartMethodID as E
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines, _SystemInfo
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
OUT = {}
W, R = [], []
logport._LogWarning = lambda msg_, bForce_=False: W.append(msg_)
logport._LogErrorEC = lambda errCode_, msg_=None: R.append((EC(errCode_).name, msg_))
def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)
def summary(init, prv, cur, fixed):
    return text('eLogMsg_MPLaunchPolicy_TID_007', _SystemInfo._GetPlatform(), init, prv, cur, fixed)
"""


def test_enumeration_and_platform_default():
    out = out_scenario(PRELUDE, """
        from zeqkitrte.api import EProcessStartMethodID as Pub
        import sys
        OUT['members'] = [(m.name, m.value, m.compactName) for m in E]
        OUT['pub'] = [Pub.SystemDefault.value, Pub.Spawn.value, Pub.Fork.value, Pub.ForkServer.value]
        OUT['flags'] = [[m.isSystemDefault, m.isSpawn, m.isFork, m.isForkServer] for m in E]
        OUT['default'] = P._GetSystemDefaultStartMethodID().name
        OUT['module'] = E.__module__
        OUT['gil'] = sys._is_gil_enabled()
        P()  # a constructor that does nothing
        OUT['slots'] = P.__slots__
    """)
    assert out["members"] == [["eSystemDefault", 1, "systemdefault"], ["eSpawn", 2, "spawn"],
                              ["eFork", 3, "fork"], ["eForkServer", 4, "forkserver"]]
    assert [m[1] for m in out["members"]] == out["pub"]
    assert out["flags"] == [[i == j for j in range(4)] for i in range(4)]
    assert out["default"] == "eForkServer" and out["gil"] is False and out["slots"] == []
    assert out["module"] == "zeqkitrte._vexa._rfw.fwssys.fwmp.api.mplaunchpolicy"


def test_observation_from_nothing_fixed_to_a_change():
    out = out_scenario(PRELUDE, """
        dash = _CommonDefines._CHAR_SIGN_DASH
        OUT['first'] = P._ToString() == summary(dash, dash, dash, None)
        OUT['cur'] = P._GetCurrentStartMethodID().name
        OUT['recorded'] = P._ToString() == summary('systemdefault', 'systemdefault', 'systemdefault', None)
        OUT['isCur'] = [P._IsCurrentStartMethod(m) for m in E]
        OUT['unfixed'] = [P._IsStartMethodChanged() for _ in range(3)]
        OUT['stillUnset'] = mp.get_start_method(allow_none=True)
        mp.set_start_method('fork')
        OUT['fixed'] = [P._IsStartMethodChanged(), P._GetCurrentStartMethodID().name]
        OUT['recFixed'] = P._ToString() == summary('systemdefault', 'systemdefault', 'fork', 'fork')
        OUT['w0'] = list(W)
        mp.set_start_method('spawn', force=True)
        OUT['changed'] = P._IsStartMethodChanged()
        OUT['w1'] = list(W)
        OUT['recChanged'] = P._ToString() == summary('systemdefault', 'fork', 'spawn', 'fork')
        mp.set_start_method('fork', force=True)
        OUT['back'] = [P._IsStartMethodChanged(), P._IsStartMethodChanged()]
        OUT['w2'] = len(W)
        OUT['expected'] = text('eLogMsg_MPLaunchPolicy_TID_015', 'fork', 'spawn')
        OUT['R'] = R
    """)
    assert out["first"] and out["recorded"] and out["recFixed"] and out["recChanged"]
    assert out["cur"] == "eForkServer"
    assert out["isCur"] == [False, False, False, True]
    assert out["unfixed"] == [False] * 3 and out["stillUnset"] is None
    assert out["fixed"] == [False, "eFork"] and out["w0"] == []
    assert out["changed"] is True and out["w1"] == [out["expected"]]
    assert out["back"] == [True, True] and out["w2"] == 1 and out["R"] == []


def test_silent_change_latch():
    out = out_scenario(PRELUDE, """
        mp.set_start_method('spawn')
        OUT['a'] = P._IsStartMethodChanged()
        mp.set_start_method('forkserver', force=True)
        OUT['b'] = [P._IsStartMethodChanged(False), P._IsStartMethodChanged(), P._IsStartMethodChanged(True)]
        OUT['W'] = W
        OUT['cur'] = P._GetCurrentStartMethodID().name
        OUT['isSys'] = P._IsCurrentStartMethod(E.eSystemDefault)
    """)
    assert out["a"] is False and out["b"] == [True, True, True] and out["W"] == []
    assert out["cur"] == "eForkServer" and out["isSys"] is False


def test_mapping_and_refusals_before_any_observation():
    out = out_scenario(PRELUDE, """
        dash = _CommonDefines._CHAR_SIGN_DASH
        rows = {}
        for name in [' fork ', 'fork', 'spawn', 'forkserver', 'systemdefault', '', '   ', 5, None, b'fork']:
            before = len(W)
            m = P._MapStartMethodToID(name)
            rows[repr(name)] = [None if m is None else m.name, len(W) - before]
        OUT['rows'] = rows
        W.clear()
        OUT['Fork'] = P._MapStartMethodToID('Fork')
        OUT['wFork'] = W == [text('eLogMsg_MPLaunchPolicy_TID_008', 'Fork', summary(dash, dash, dash, None))]
        OUT['wrongType'] = P._IsCurrentStartMethod(3)
        OUT['R'] = R == [('UE_00119', text('eLogMsg_MPLaunchPolicy_TID_001', 'int', 'EProcessStartMethodID'))]
        OUT['noFetch'] = P._ToString() == summary(dash, dash, dash, None)
        OUT['names'] = P._GetDefinedStartMethdsNameList() == mp.get_all_start_methods()
        OUT['set'] = mp.get_start_method(allow_none=True)
    """)
    assert out["rows"] == {
        "' fork '": ["eFork", 0], "'fork'": ["eFork", 0], "'spawn'": ["eSpawn", 0],
        "'forkserver'": ["eForkServer", 0], "'systemdefault'": ["eSystemDefault", 0],
        "''": [None, 0], "'   '": [None, 0], "5": [None, 0], "None": [None, 0], "b'fork'": [None, 0]}
    assert out["Fork"] is None and out["wFork"]
    assert out["wrongType"] is False and out["R"] and out["noFetch"]
    assert out["names"] and out["set"] is None


def test_default_passing_during_a_start_is_not_recorded_as_fixed():
    """The interpreter's start of a forkserver or spawn child fixes its
    default method for a moment; a fetch on another thread meanwhile must
    not record it as fixed (else every later child would be refused as a
    change). An explicit choice during no start is recorded."""
    out = out_scenario(PRELUDE, """
        import multiprocessing.context as mpc
        P._MPLaunchPolicy__EnterUnfixedStart()
        mp.get_start_method()          # what the start's preparation does
        OUT['during'] = [P._IsStartMethodChanged(), P._GetCurrentStartMethodID().name]
        mpc._default_context._actual_context = None
        P._MPLaunchPolicy__LeaveUnfixedStart()
        OUT['after'] = [P._IsStartMethodChanged(), P._ToString() == summary('systemdefault', 'systemdefault',
                                                                          'systemdefault', None)]
        mp.set_start_method('fork')
        OUT['explicit'] = [P._IsStartMethodChanged(), P._GetCurrentStartMethodID().name]
    """)
    assert out["during"] == [False, "eForkServer"]
    assert out["after"] == [False, True]
    assert out["explicit"] == [False, "eFork"]
