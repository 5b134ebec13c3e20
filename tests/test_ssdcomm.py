"""IPC subsystem deputy: construction and its entity lists, and the hooks it
calls at each scope step, in a fresh interpreter with doubles planted for the
owner modules (each double records its calls into one list), then once with
the owners that exist already."""
import json
import textwrap

import pytest

from conftest import run_py

# The run-time configuration, the start-up configuration and the supervisor
# configuration are real; DOUBLES plants recording doubles for the owner
# modules named, under the names the deputy imports.
PRELUDE = r"""
import json, sys, tempfile, threading, types
import _rfw.fwssys.fwcore.ipc.ssdcomm as sd
import _rfw.fwssys.fwcore.config.svcsyscfg as sc
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.assys.svcsshare as ss
import _rfwa.corerteconfig as rc
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope as S
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K, _ESubSysID
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from zeqkitrte.api.cconsts import ERtePolicyID as P
for policy in POLICIES:
    rc._CoreRteConfig._ConfigureRtePolicy(eval(policy), fwrdFileSinkPath_=tempfile.mkdtemp())
PASS = 4711
pol = _CoreStartupPolicy(PASS)
scfg = _CoreStartupConfig(PASS, pol, _SvcOptionsImpl(PASS, pol, None))
sup = sc._SSConfigSupervisor(PASS, pol, scfg)
ipc = sup.subsystemConfigIPC
REPORTS, CALLS, ANSWER = [], [], {}
vp._LogOEC = lambda bFatal_, errCode_: REPORTS.append(errCode_.name)

def norm(v, cls):
    if isinstance(v, (K, S, _EFwsID)):
        return v.name
    if isinstance(v, type):
        return v.__name__
    if isinstance(v, list):
        return [norm(x, cls) for x in v]
    if v is ipc:
        return "cfg"
    if isinstance(v, int) and not isinstance(v, bool) and v == hash(str(cls.__init__)):
        return "KEY"
    return v

def recorder(name, cls_of):
    def dep(*args, **kwargs):
        cls = cls_of()
        CALLS.append([name, [norm(a, cls) for a in args], {k: norm(v, cls) for k, v in sorted(kwargs.items())}])
        answer = ANSWER.get(name, True)
        return answer(*args) if callable(answer) else answer
    return staticmethod(dep)

def double(short, *names, **extra):
    mod = types.ModuleType(short)
    for n in names:
        cls = type(n, (), {"__init__": lambda self, *a: None})
        cls._DepInjection = recorder(n, lambda cls=cls: cls)
        setattr(mod, n, cls)
    for k, v in extra.items():
        setattr(mod, k, v)
    mod._plantedDouble = True
    sys.modules[short] = mod

OWNERS = {
    "abstractsvc": ("_rfw.fwssys.fwcore.ipc.fws.abstractsvc", ["_AbsFwService"]),
    "dispdirectory": ("_rfw.fwssys.fwmsg.disp.dispdirectory", ["_MsgClusterMap"]),
    "lockresb": ("_rfw.fwssys.fwcore.ipc.ipcp.lockresb", ["_LockResourceBase"]),
    "lockresg": ("_rfw.fwssys.fwcore.ipc.ipcp.lockresg", ["_LockResGuard"]),
    "tasktools": ("_rfw.fwssys.fwcore.ipc.tsk.tasktools", ["_TaskTools", "_AutoEnclosedThreadsBag", "_StartupThread"]),
    "taskxsheet": ("_rfw.fwssys.fwcore.ipc.tsk.taskxsheet", ["_TaskXSheet"]),
    "taskadminimpl": ("_rfw.fwssys.fwcore.ipc.tsk.taskadminimpl", ["_TaskAdminImpl"]),
    "clienttaskconn": ("_rfw.fwssys.fwmt.utask.clienttaskconn", ["_ClientTaskConn"]),
    "pxstadmin": ("_rfw.fwssys.fwmp.pxs.pxstadmin", ["_FwPxsTokenMgr"]),
    "xproclink": ("_rfw.fwssys.fwmp.xproclink", ["_XProcLink"]),
    "coreapiconnap": ("_rfw.fwssys.fwctrl.coreapiconnap", ["_CoreApiConnectorAP"]),
    "lifexstate": ("_rfw.fwssys.fwcore.lc.lifexstate", ["_LcFailure"]),
    "apigate": ("_rfwg.apigate", ["_HCAAFH"]),
}
for key in [k for k in DOUBLES if k in OWNERS]:
    short, names = OWNERS[key]
    double(short, *names, **({"_EFwsID": _EFwsID} if key == "tasktools" else {}))
if "share" in DOUBLES:
    ss._SvcSShare._DepInjection = recorder("_SvcSShare", lambda: ss._SvcSShare)
ANSWER["_AbsFwService"] = lambda cmd, *rest: "PMI" if cmd is K.eDontCare else None

d = sd._SSDeputyIPC(PASS)
def step(tgt, src, **flags):
    del CALLS[:], REPORTS[:]
    ok = d.ProcLcScopeUpdateRequest(tgt, src, ipc, **flags)
    return [ok, d._deputyState.name, list(CALLS), list(REPORTS)]
def cmd(tgt, command, cfg=None):
    del CALLS[:], REPORTS[:]
    ok = d._ProcDeputyCmd(tgt, command, ipc if cfg is None else cfg)
    return [ok, list(CALLS), list(REPORTS)]
OUT = {}
"""

ALL_DOUBLES = ["abstractsvc", "dispdirectory", "lockresb", "lockresg", "tasktools", "taskxsheet", "taskadminimpl",
               "clienttaskconn", "pxstadmin", "xproclink", "coreapiconnap", "lifexstate", "apigate", "share"]


def scenario(code, doubles=ALL_DOUBLES, policies=(), timeout=120):
    head = f"POLICIES = {list(policies)!r}\nDOUBLES = {list(doubles)!r}\n"
    r = run_py(head + PRELUDE + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


def call(name, *args, **kwargs):
    return [name, list(args), dict(sorted(kwargs.items()))]


SERVICES = ["eSvcMain", "eSvcDisp", "eSvcProcMgr"]
INJECT_SEMI = [
    call("_AbsFwService", "eDeInject", None, None),
    call("_AbsFwService", "eInject", None, SERVICES),
    call("_LockResourceBase", "eInject", True),
    call("_LockResGuard", "eInject"),
    call("_TaskTools", "eInject"),
    call("_TaskXSheet", "eInject", 50),
    call("_AutoEnclosedThreadsBag", "eInject"),
    call("_StartupThread", "eInject", bFreezeUpdate_=True),
    call("_TaskAdminImpl", "eInject"),
    call("_ClientTaskConn", "eInject", "KEY", "_TaskAdminImpl"),
]
FINALIZE_FULL = [
    call("_AbsFwService", "eDontCare", "eSvcProcMgr", None),
    call("_FwPxsTokenMgr", "eFinalize", bXcpTrackingDisabled_=False),
    call("_XProcLink", "eFinalize", "KEY", pmi_="PMI"),
    call("_HCAAFH", "eFinalize"),
]
DEINJECT_SEMI = [
    call("_AbsFwService", "eDeInject", None, None),
    call("_MsgClusterMap", "eDeInject"),
    call("_FwPxsTokenMgr", "eDeInject"),
    call("_XProcLink", "eDeInject", "KEY", None),
]
DEINJECT_PRE = [
    call("_LockResGuard", "eDeInject"),
    call("_TaskTools", "eDeInject"),
    call("_TaskXSheet", "eDeInject"),
    call("_AutoEnclosedThreadsBag", "eDeInject"),
    call("_StartupThread", "eDeInject"),
    call("_TaskAdminImpl", "eDeInject"),
    call("_ClientTaskConn", "eDeInject", "KEY", None),
    call("_SvcSShare", "eDeInject"),
]


@pytest.fixture(scope="module")
def sequence():
    return scenario("""
        OUT["idle-pre"] = step(S.ePreIPC, S.eIdle)
        OUT["pre-semi"] = step(S.eSemiIPC, S.ePreIPC)
        OUT["semi-full"] = step(S.eFullIPC, S.eSemiIPC)
        OUT["finalize full"] = step(S.eFullIPC, S.eFullIPC, bFinalize_=True)
        OUT["forced"] = step(S.eFullIPC, S.eFullIPC, bForceReinject_=True, bFinalize_=True)
        OUT["finalize semi"] = cmd(S.eSemiIPC, K.eFinalize)
        OUT["finalize pre"] = cmd(S.ePreIPC, K.eFinalize)
        OUT["finalize idle"] = cmd(S.eIdle, K.eFinalize)
        OUT["full-semi"] = step(S.eSemiIPC, S.eFullIPC)
        OUT["semi-pre"] = step(S.ePreIPC, S.eSemiIPC)
        OUT["pre-idle"] = cmd(S.eIdle, K.eDeInject)
        OUT["inject full"] = cmd(S.eFullIPC, K.eInject)
        OUT["reinject"] = cmd(S.eSemiIPC, K.eReInject)
    """)


@pytest.mark.parametrize("row, expected", [
    ("idle-pre", [True, "eInjected", [call("_CoreApiConnectorAP", "eInject"), call("_SvcSShare", "eInject"),
                                      call("_LcFailure", "eInject", True)], []]),
    ("pre-semi", [True, "eInjected", INJECT_SEMI, []]),
    ("semi-full", [True, "eInjected", [], []]),
    ("finalize full", [True, "eInjected", FINALIZE_FULL, []]),
    ("forced", [True, "eReInjected", [], []]),
    ("finalize semi", [True, [call("_ClientTaskConn", "eFinalize", "KEY", None), call("_HCAAFH", "eFinalize")], []]),
    ("finalize pre", [True, [call("_HCAAFH", "eFinalize")], []]),
    ("finalize idle", [True, [call("_HCAAFH", "eFinalize")], []]),
    ("full-semi", [True, "eDeInjected", DEINJECT_SEMI, []]),
    ("semi-pre", [True, "eDeInjected", DEINJECT_PRE, []]),
    ("pre-idle", [True, [], []]),
    ("inject full", [True, [], []]),
    ("reinject", [True, [], []]),
])
def test_sequence_table(sequence, row, expected):
    assert sequence[row] == expected


def test_refusals_and_failed_hooks():
    out = scenario("""
        class NoGuard(sc._SSConfigIPC):
            __slots__ = ()
            isLockResourceGuardEnabled = property(lambda self: False)
        noGuard = NoGuard(PASS, pol, scfg)
        OUT["not a command"] = cmd(S.eSemiIPC, 1)
        OUT["logging config"] = cmd(S.eSemiIPC, K.eInject, sup.subsystemConfigLogging)
        OUT["supervisor config"] = cmd(S.eSemiIPC, K.eInject, sup)
        ANSWER["_TaskAdminImpl"] = False
        OUT["task manager"] = step(S.eSemiIPC, S.ePreIPC)
        ANSWER["_TaskAdminImpl"] = True
        ANSWER["_LockResGuard"] = 0
        OUT["guard"] = cmd(S.eSemiIPC, K.eInject)
        ANSWER["_LockResGuard"] = True
        ANSWER["_FwPxsTokenMgr"] = False
        OUT["token manager"] = cmd(S.eFullIPC, K.eFinalize) + [cmd(S.eSemiIPC, K.eDeInject)]
        ANSWER["_FwPxsTokenMgr"] = True
        cmd(S.eFullIPC, K.eFinalize)  # the link set up: the step down withdraws it
        ANSWER["_XProcLink"] = None
        OUT["process link"] = cmd(S.eSemiIPC, K.eDeInject)
        del ANSWER["_XProcLink"]
        OUT["no guard"] = [cmd(S.eSemiIPC, K.eInject, noGuard)[1][2:4], cmd(S.ePreIPC, K.eDeInject, noGuard)[1][:1]]
        ANSWER["_ClientTaskConn"] = False
        OUT["last entity"] = cmd(S.eSemiIPC, K.eInject)
    """)
    for key in ("not a command", "logging config", "supervisor config"):
        code = "VFE_00057" if key == "not a command" else "VFE_00058"
        assert out[key] == [False, [], [code]], key
    ok, state, calls, reports = out["task manager"]
    assert (ok, state, calls, reports) == (False, "eSSysDFailed", INJECT_SEMI[:-1], ["VFE_00954"])
    assert out["guard"] == [False, INJECT_SEMI[:4], ["VFE_00954"]]
    ok, calls, reports, deinject = out["token manager"]
    assert (ok, calls, reports) == (False, FINALIZE_FULL[:2], ["VFE_00954"])  # the link and the gateway not asked
    assert deinject == [False, DEINJECT_SEMI[:3], ["VFE_00954"]]
    assert out["process link"] == [False, DEINJECT_SEMI, ["VFE_00954"]]
    assert out["no guard"] == [[call("_LockResourceBase", "eInject", False), call("_TaskTools", "eInject")],
                               [call("_TaskTools", "eDeInject")]]
    # the walk reports a false answer when it reaches the next entity, selected or not
    assert out["last entity"][0] is False and out["last entity"][2] == ["VFE_00954"]


@pytest.mark.parametrize("policies", [
    [], ["P.eDisableSubSystemMessaging"], ["P.eDisableSubSystemMultiProcessing"], ["P.eEnableLogRDFileSink"],
    ["[P.eDisableSubSystemMessaging, P.eDisableSubSystemMultiProcessing]"],
    ["[P.eDisableSubSystemMessaging, P.eEnableLogRDFileSink]"],
    ["[P.eDisableSubSystemMultiProcessing, P.eEnableLogRDFileSink]"],
    ["[P.eDisableSubSystemMessaging, P.eDisableSubSystemMultiProcessing, P.eEnableLogRDFileSink]"],
])
def test_service_list_by_policies(policies):
    text = " ".join(policies)
    msg, mp, file_ = ("Messaging" in text, "MultiProcessing" in text, "FileSink" in text)
    out = scenario("""
        OUT["calls"] = cmd(S.eSemiIPC, K.eInject)[1][1]
    """, policies=policies)
    expected = ["eSvcMain"] + (["eSvcLogRD"] if file_ else []) + ([] if msg else ["eSvcDisp"]) + (
        [] if mp else ["eSvcProcMgr"])
    assert out["calls"] == call("_AbsFwService", "eInject", None, expected)


def test_multiprocessing_disabled_leaves_the_process_link_alone():
    # xproclink and pxstadmin are not planted: importing them would fail the step
    doubles = [d for d in ALL_DOUBLES if d not in ("xproclink", "pxstadmin")]
    out = scenario("""
        OUT["finalize full"] = cmd(S.eFullIPC, K.eFinalize)
        OUT["full-semi"] = cmd(S.eSemiIPC, K.eDeInject)
        OUT["inject full"] = cmd(S.eFullIPC, K.eInject)
    """, doubles=doubles, policies=["P.eDisableSubSystemMultiProcessing"])
    assert out["finalize full"] == [True, [call("_HCAAFH", "eFinalize")], []]
    assert out["full-semi"] == [True, DEINJECT_SEMI[:2], []]
    assert out["inject full"] == [True, [], []]


def test_missing_owner_reaches_the_caller():
    out = scenario("""
        sys.modules["zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap"] = None  # the real module: not importable
        before = list(CALLS)
        try:
            step(S.ePreIPC, S.eIdle)
        except ImportError as e:
            OUT["error"] = [type(e).__name__, e.name, d._deputyState.name]
    """, doubles=[d for d in ALL_DOUBLES if d != "coreapiconnap"])
    assert out["error"] == ["ModuleNotFoundError", "zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapiconnap", "eIdle"]


def test_construction_and_entity_lists():
    out = scenario("""
        cls = sd._SSDeputyIPC
        lists = (cls._SSDeputyIPC__lstPre, cls._SSDeputyIPC__lstSemi, cls._SSDeputyIPC__lstFull)
        second = sd._SSDeputyIPC(PASS)
        again = (cls._SSDeputyIPC__lstPre, cls._SSDeputyIPC__lstSemi, cls._SSDeputyIPC__lstFull)
        OUT["lists"] = [[m.value for m in l] for l in lists]
        OUT["same"] = all(a is b for a, b in zip(lists, again))
        OUT["deputy"] = [d.deputyID.name, d.highestScope.name, d._deputyState.name, cls.__slots__,
                         cls.__bases__[0].__name__, [k for k in vars(sd) if not k.startswith("__")]]
        d.CleanUpByOwnerRequest(PASS)
        OUT["cleaned"] = [d.deputyID, d._deputyState, cls._SSDeputyIPC__lstPre is lists[0], second.deputyID.name]
    """)
    assert out["lists"] == [[111, 112, 113], [103, 108, 104, 105, 106, 107, 102, 109, 114], [100, 101, 110, 114]]
    assert out["same"] is True
    assert out["deputy"] == ["eIPC", "eFullIPC", "eIdle", [], "_LifeSSysDeputy", ["_SSDeputyIPC"]]
    assert out["cleaned"] == [None, None, True, "eIPC"]


def test_loading_drags_in_no_owner_module():
    r = run_py("import sys\nimport _rfw.fwssys.fwcore.ipc.ssdcomm as a, zeqkitrte._vexa._rfw.fwssys.fwcore.ipc."
               "ssdcomm as b\n"
               "owners = ['taskadminimpl', 'apigate', 'taskxsheet', 'lockresg', 'lifexstate', 'coreapiconnap',"
               " 'clienttaskconn', 'abstractsvc', 'xproclink', 'pxstadmin', 'dispdirectory']\n"
               "print(a is b, sys._is_gil_enabled(), sorted(o for o in owners"
               " if any(n.endswith('.' + o) for n in sys.modules)))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True False []"


def test_real_owners_up_to_semi_ipc_and_back():
    out = scenario("""
        from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
        from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
        from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _StartupThread
        from _rfw.fwssys.fwcore.ipc.ipcp.lockresb import _LockResourceBase
        from _rfw.fwssys.fwcore.ipc.ipcp.lockresg import _LockResGuard
        from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
        SH = ss._SvcSShare
        def state():
            st = _StartupThread._GetInstance()
            return [_TaskManager._theTMgrImpl is not None, _TaskXSheet._GetLcMonitorCyclicRunPauseTimespanMS(),
                    st.hostThreadName, _LockResourceBase._IsGuardEnabled(),
                    _LockResGuard._LockResGuard__sgltn is not None, SH._SvcSShare__numKBI, SH._SvcSShare__lstWng]
        def drive():
            SH._SvcSShare__numKBI = 3
            OUT["before"] = state()
            OUT["up"] = [step(S.ePreIPC, S.eIdle)[:2], step(S.eSemiIPC, S.ePreIPC)[:2], [c[0] for c in CALLS]]
            OUT["injected"] = state()
            SH._SvcSShare__lstWng = [300]
            OUT["down"] = step(S.ePreIPC, S.eSemiIPC)[:2]
            OUT["withdrawn"] = state()
        t = threading.Thread(target=drive, name="scope-driver")
        t.start(); t.join(timeout=60)
        OUT["alive"] = t.is_alive()
    """, doubles=["abstractsvc", "coreapiconnap", "clienttaskconn"])
    assert out["alive"] is False
    assert out["up"] == [[True, "eInjected"], [True, "eInjected"], ["_AbsFwService", "_AbsFwService",
                                                                    "_ClientTaskConn"]]
    assert out["before"][:2] == [False, None] and out["before"][5] == 3
    assert out["injected"] == [True, 50, "scope-driver", True, True, 0, None]
    tm, pause, host, guardOn, guard, kbi, warned = out["withdrawn"]
    assert (tm, pause, guard, kbi, warned) == (False, None, False, 0, None)


def test_scope_walk_defines_and_removes_the_real_service_table():
    """The deputy's injections reach the real service base: the table holds
    the ids of the policies, a repeated injection keeps it, and the step down
    removes it."""
    out = scenario("""
        from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
        double(*OWNERS["dispdirectory"][0:1], *OWNERS["dispdirectory"][1])  # its cluster map is not there yet
        def table():
            return [FS.GetDefinedFwsNum()] + [m.name for m in _EFwsID if FS.IsDefinedFws(m)]
        OUT["before"] = table()
        OUT["up"] = [step(S.ePreIPC, S.eIdle)[:2], step(S.eSemiIPC, S.ePreIPC)[:2]]
        OUT["semi"] = table()
        OUT["again"] = [cmd(S.eSemiIPC, K.eInject)[0], table()]
        OUT["full"] = [step(S.eFullIPC, S.eSemiIPC)[:2], table()]
        OUT["down"] = [step(S.eSemiIPC, S.eFullIPC)[:2], table(), REPORTS]
    """, doubles=["coreapiconnap", "clienttaskconn"],
        policies=["P.eDisableSubSystemMultiProcessing"])
    assert out["before"] == [0]
    assert out["up"] == [[True, "eInjected"], [True, "eInjected"]]
    assert out["semi"] == [2, "eSvcMain", "eSvcDisp"]
    assert out["again"] == [True, [2, "eSvcMain", "eSvcDisp"]]
    assert out["full"] == [[True, "eInjected"], [2, "eSvcMain", "eSvcDisp"]]
    assert out["down"] == [[True, "eDeInjected"], [0], []]


def test_finalize_reaches_the_real_gateway_holder():
    """No double for the gateway: each finalize re-entry (multiprocessing
    off, so the holder is the step's only entity) fills the registry's
    first group from the real providers and installs the executor; a later
    re-entry keeps what is there."""
    from test_apigate_exec_registry import PRELUDE as REGISTRY
    out = scenario(REGISTRY + """
OUT["loaded"] = [n for n in ("zeqkitrte._vexag._rfwg.apigate", "_rfwg.apigate") if n in sys.modules]
OUT["pre"] = cmd(S.ePreIPC, K.eFinalize)
import _rfwg.apigate as ag, _rfwg.apigatea as aga
G = aga._GImpDpy
OUT["first"] = slots(FIRST) == expected(FIRST)
OUT["second"] = [s for s, v in slots(SECOND).items() if v is not None]
OUT["installed"] = [ag._HCAAFH._HCAAFH__ApiXtor is ag._HMAIF, ag._HCAAFH._HMAI() is ag._HMAIF,
                    sys.modules["zeqkitrte._vexag._rfwg.apigate"] is ag]
keep = slots(FIRST)
OUT["full"] = cmd(S.eFullIPC, K.eFinalize)
OUT["kept"] = all(slots(FIRST)[s] is keep[s] for s in keep) and ag._HCAAFH._HCAAFH__ApiXtor is ag._HMAIF
OUT["gil"] = sys._is_gil_enabled()
""", doubles=[], policies=["P.eDisableSubSystemMultiProcessing"])
    assert out == {"loaded": [], "pre": [True, [], []], "first": True, "second": [], "installed": [True] * 3,
                   "full": [True, [], []], "kept": True, "gil": False}
