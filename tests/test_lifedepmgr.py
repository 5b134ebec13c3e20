"""The lifecycle dependency manager and the framework configuration: the
directory check and the hand-over of the start options; the manager's
construction (start options, start preamble, configuration, supervisor
configuration and deputy, first scope step, release-mode check) with each
of its failures; the rules of a scope request against the lifecycle state;
and a whole walk of the scopes up and down with the real deputies.

The lifecycle manager is played by the tests: start-up policy, history,
the real guard with a manager double, then the dependency manager. The hook
owners that do not exist yet are recording doubles planted under their
module names. Every scenario runs in a fresh interpreter (singletons,
failure registry, injected class state)."""
import json
import os
import textwrap

import pytest

from conftest import run_py

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import enum, gc, json, os, sys, tempfile, threading, types
sys.path.insert(0, {HERE!r})
from lifeguard_support import *
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
R = capture_reports()
LINES, FATALS, CALLS = [], [], []
vlogport._PutLR = lambda lrec_, *a, **k: LINES.append(str(lrec_))
vlogport._XLogFatalEC = lambda errCode_, msg_=None, bECSM_=False: FATALS.append([EC(errCode_).name, msg_])
def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)
if ROOT is not None:
    _CoreTDbEngine._GetZeqkitRootAbsPath = staticmethod(lambda: (ROOT, True))

def norm(v, cls=None):
    if isinstance(v, enum.Enum):
        return v.name
    if isinstance(v, type):
        return v.__name__
    if isinstance(v, (list, tuple)):
        return [norm(x, cls) for x in v]
    if cls is not None and isinstance(v, int) and not isinstance(v, bool) and v == hash(str(cls.__init__)):
        return "KEY"
    if type(v).__name__ in ("_SSConfigIPC", "_SSConfigLogging"):
        return "cfg"
    return v

def rec(name, cls=None, orig=None):
    def dep(*args, **kwargs):
        CALLS.append([name, [norm(a, cls) for a in args], {{k: norm(v, cls) for k, v in sorted(kwargs.items())}}])
        if orig is not None:
            return orig(*args, **kwargs)
        return "PMI" if args and norm(args[0]) == "eDontCare" else True
    return staticmethod(dep)

# The hook owners that do not exist yet.
for short, names in [("_rfw.fwssys.fwcore.ipc.fws.abstractsvc", ["_AbsFwService"]),
                     ("_rfw.fwssys.fwmt.utask.clienttaskconn", ["_ClientTaskConn"]),
                     ("_rfw.fwssys.fwmp.pxs.pxstadmin", ["_FwPxsTokenMgr"]),
                     ("_rfw.fwssys.fwmp.xproclink", ["_XProcLink"]),
                     ("_rfw.fwssys.fwctrl.coreapiconnap", ["_CoreApiConnectorAP"])]:
    mod = types.ModuleType(short)
    for n in names:
        cls = type(n, (), {{"__init__": lambda self, *a: None}})
        cls._DepInjection = rec(n, cls)
        setattr(mod, n, cls)
    sys.modules[short] = mod
import _rfwg.apigate as _ag
import _rfw.fwssys.fwmsg.disp.dispdirectory as _dd
_ag._HCAAFH = type("_HCAAFH", (), {{"_DepInjection": rec("_HCAAFH")}})
_dd._MsgClusterMap = type("_MsgClusterMap", (), {{"_DepInjection": rec("_MsgClusterMap")}})
import _rfw.fwssys.fwcore.logging.logadmin as _la
_la._LogAdmin._DepInjection = rec("_LogAdmin", orig=_la._LogAdmin._DepInjection)

from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from _rfw.fwssys.fwcore.config.svcsyscfg import _SSConfigSupervisor
from _rfw.fwssys.fwcore.lc.lifeguard import _LifeGuard
from _rfw.fwssys.fwcore.lc.lifexstate import _ELifeXState as XS
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope as S
from _rfw.fwssys.fwcore.logging.logconsts import _LogConfig
import _rfw.fwssys.fwcore.ssdoverseer as so
import _rfw.fwssys.fwcore.lc.lifedepmgr as dmm
from _rfw.fwssys.fwcore.lc.lifedepmgr import _LcDepManager as DM, _FwConfig
import _rfw.fwssys.assys.svcsshare as ss
if not RELEASE:
    _CoreStartupPolicy._CoreStartupPolicy__SUP_BM = _CoreStartupPolicy._ESUPFlag.ebfNone
pol = _CoreStartupPolicy(PASS)
hist = history()
mgr = Manager()
guard = _LifeGuard(PASS, mgr)
hist._AddExecutionState(XS.eConfigPhase, mgr)
SIGNED = {{m.toSInt: m.name for m in EC}}
def failure():
    f = _LcFailure._GetLcFailure()
    return None if f is None else [SIGNED.get(f.errorCode, f.errorCode), f.errorMessage]
def alive_options():
    gc.collect()
    return [o for o in gc.get_objects() if type(o) is _SvcOptionsImpl and o._myPPass is not None]
def singletons():
    return [DM._LcDepManager__sgltn, so._SSDeputySupervisor._SSDeputySupervisor__sgltn,
            _SSConfigSupervisor._SSConfigSupervisor__sgltn]
OUT = {{}}
"""


def scenario(code, root=None, release=True, head="", timeout=120):
    top = f"ROOT = {root!r}\nRELEASE = {release!r}\n"
    r = run_py(top + PRELUDE + head + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


def text(tid, *args):
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


def make_root(tmp_path, core=True, config=True):
    root = tmp_path / "zeqkitrte"
    core_dir = root / text("eFwConfig_TID_001")
    if core:
        core_dir.mkdir(parents=True)
        if config:
            (core_dir / text("eFwConfig_TID_002")).mkdir()
    else:
        root.mkdir()
    return str(root)


# ------------------------------------------------------------- the framework configuration

FWCFG = """
P = 99
def options(words=()):
    return _SvcOptionsImpl(P, pol, list(words))
def config(opts):
    c = _FwConfig(P, pol, opts)
    return c, [c.isValid, c.fwCoreDirPath, c.fwStartOptions is opts, c.coreStartupConfig is not None, c._ToString(),
               list(FATALS), opts._myPPass]
"""


def test_framework_configuration_with_both_directories():
    out = scenario(head=FWCFG, code="""
        o = options()
        c, OUT["valid"] = config(o)
        suc = c.coreStartupConfig
        OUT["class"] = [_FwConfig._FwConfig__CFG_DIR_REL_PATH, _FwConfig.__slots__,
                        [k for k in vars(dmm) if not k.startswith("__")]]
        c.CleanUpByOwnerRequest(P + 1)
        OUT["foreign pass"] = c.isValid
        c.CleanUpByOwnerRequest(P)
        OUT["released"] = [c.isValid, c.fwCoreDirPath, c.fwStartOptions, c.coreStartupConfig, c._ToString(),
                           o._myPPass, o._isValid, suc._isValid]
    """)
    import _rfw.fwtdb.coretdbengine as tdb
    core = os.path.join(tdb._CoreTDbEngine._GetZeqkitRootAbsPath()[0], text("eFwConfig_TID_001"))
    assert out["valid"] == [True, core, True, True, "", [], 99]
    assert out["class"] == [text("eFwConfig_TID_002"), ["__so", "__cdp", "__suc"], ["_FwConfig", "_LcDepManager"]]
    assert out["foreign pass"] is True
    assert out["released"] == [False, None, None, None, None, None, False, False]


@pytest.mark.parametrize("core, config, lines", [
    (False, False, [["FE_00903", "eFwConfig_TID_004"], ["FE_00902", "eFwConfig_TID_003"]]),
    (True, False, [["FE_00904", "eFwConfig_TID_005"], ["FE_00902", "eFwConfig_TID_003"]]),
    (True, True, []),
])
def test_framework_configuration_directory_check(tmp_path, core, config, lines):
    out = scenario(head=FWCFG, root=make_root(tmp_path, core, config), code="""
        o = options()
        c, OUT["cfg"] = config(o)
        OUT["owned by the caller"] = [o._isValid, o._myPPass]
    """)
    valid = not lines
    expected = [[code, text(tid)] for code, tid in lines]
    core_dir = os.path.join(str(tmp_path / "zeqkitrte"), text("eFwConfig_TID_001"))
    assert out["cfg"] == [valid, core_dir if valid else None, valid, valid, "" if valid else None, expected, 99]
    assert out["owned by the caller"] == [True, 99]


def test_framework_configuration_without_configuration_directory_text(tmp_path):
    out = scenario(head=FWCFG, root=make_root(tmp_path, True, False), code="""
        real = _CoreTDbEngine.GetText
        _CoreTDbEngine.GetText = staticmethod(lambda fwTxtID_: None if fwTxtID_ is _ECoreTextID.eFwConfig_TID_002
                                              else real(fwTxtID_))
        c, OUT["cfg"] = config(options())
        OUT["rel"] = _FwConfig._FwConfig__CFG_DIR_REL_PATH
    """)
    assert out["cfg"][0] is True and out["cfg"][5] == [] and out["rel"] is None


def test_framework_configuration_with_invalid_start_up_configuration():
    out = scenario(head=FWCFG, code="""
        class NotOptions:
            # start options the start-up configuration refuses; records a release
            _myPPass = P
            _isValid = False
            released = []
            def CleanUpByOwnerRequest(self, ppass_):
                self.released.append(ppass_)
        o = NotOptions()
        c, OUT["cfg"] = config(o)
        OUT["after"] = [o.released, R, c.CleanUpByOwnerRequest(P)]
    """)
    assert out["cfg"] == [False, None, False, False, None, [], 99]  # nothing logged, the options not taken over
    assert out["after"] == [[], [], None]


# ------------------------------------------------------------- construction

BUILD = """
def build(words=(), policy=None, g=None):
    del R[:], LINES[:], FATALS[:], CALLS[:]
    dm = DM(PASS, pol if policy is None else policy, guard if g is None else g, list(words))
    return dm, [norm(dm.lcScope), dm.fwConfig is not None, dm.subsystemConfigSupervisor is not None,
                DM._LcDepManager__sgltn is dm, failure(), list(R), len(LINES), list(FATALS)]
"""


def preamble():
    from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines as CD, _FwVersion as FV, _SystemInfo as SI
    import _rfw.fwssys.assys.svcsshare as ss
    v = SI._GetPythonVer() + " " + text("eCoreApiBase_StartPreamble_FT_Python")
    interp = text("eCoreApiBase_StartPreamble_Python_Version", v)
    L, S = CD._DASH_LINE_LONG, CD._DASH_LINE_SHORT
    fe, rte = FV._GetFeVersionInfo(bShort_=False), FV._GetRteVersionInfo(bShort_=False)
    return [text("eCoreApiBase_StartPreamble", L, S, S, fe, S, rte, S, interp, S, L),
            text("eMisc_Shared_FmtStr_006", ss._GetRteConfig())]


def test_construction_succeeds():
    out = scenario(head=BUILD, code="""
        dm, OUT["row"] = build(["--fw-log-level", "warning"])
        OUT["lines"] = list(LINES)
        OUT["calls"] = [c[0] for c in CALLS]
        OUT["state"] = [_LcFailure.IsLcErrorFree(), _LogConfig().isReleaseModeEnabled, dm.fwConfig.isValid,
                        dm.subsystemConfigSupervisor.isValid, dm.ToString(), dm._LcDepManager__isInvalid,
                        type(dm._LcDepManager__h).__name__, sys._is_gil_enabled()]
        dm2, OUT["second"] = build()
        OUT["still"] = [DM._LcDepManager__sgltn is dm, norm(dm.lcScope)]
        dm.CleanUpByOwnerRequest(PASS + 1)
        OUT["foreign pass"] = DM._LcDepManager__sgltn is dm
        del CALLS[:]
        sc, cfg = dm.subsystemConfigSupervisor, dm.fwConfig
        dm.CleanUpByOwnerRequest(PASS)
        OUT["torn down"] = [dm.lcScope, dm.fwConfig, dm.subsystemConfigSupervisor, singletons(), CALLS,
                            sc.isValid, cfg.isValid, alive_options(), dm.ToString(),
                            dm.UpdateLcScope(S.eSemiIPC).isOK]
        dm3, OUT["again"] = build()
    """)
    assert out["row"] == ["ePreIPC", True, True, True, None, [], 2, []]
    assert out["lines"] == preamble()
    assert out["calls"] == ["_LogAdmin", "_CoreApiConnectorAP"]  # the pre-IPC injections of the doubles
    ok, rel, cfg, sc, ts, invalid, passType, gil = out["state"]
    assert (ok, rel, cfg, sc, invalid, passType, gil) == (True, True, True, True, False, "int", False)
    assert ts == text("eLcDepManager_ToString_01", "_LcDepManager", "PreIPC", "LcState:Idle")
    assert out["second"] == [None, False, False, False, ["FE_LCSF_025", text("eLogMsg_LcFailure_TID_001")], [], 0, []]
    assert out["still"] == [True, "ePreIPC"] and out["foreign pass"] is True
    # the tear-down releases everything and sends no scope step
    assert out["torn down"] == [None, None, None, [None, None, None], [], False, False, [], "", False]
    # a new manager may be built after the tear-down; the failure recorded meanwhile (before the configuration
    # phase has passed) makes its first scope step a silent skip
    assert out["again"][0] == "eIdle" and out["again"][3] is True


@pytest.mark.parametrize("case, expected_code", [
    ("no policy, no guard", "FE_LCSF_026"),
    ("no guard", "FE_LCSF_027"),
])
def test_argument_refusals(case, expected_code):
    out = scenario(head=BUILD, code=f"""
        case = {case!r}
        dm, OUT["row"] = build(policy=object() if "policy" in case else None, g=object())
        OUT["options"] = len(alive_options())
    """)
    assert out["row"] == [None, False, False, False, [expected_code, text("eLogMsg_LcFailure_TID_001")], [], 0, []]
    assert out["options"] == 0


def test_invalid_policy_and_rejected_option_word():
    out = scenario(head=BUILD, code="""
        bad = _CoreStartupPolicy(PASS)
        bad.CleanUpByOwnerRequest(PASS)
        dm, OUT["invalid policy"] = build(policy=bad)
        OUT["invalid policy lines"] = list(LINES)
        _LcFailure._ClearInstance()
        dm, OUT["rejected word"] = build(["--no-such-option"])
        OUT["rejected lines"] = list(LINES)
        OUT["options"] = len(alive_options())
    """)
    assert out["invalid policy"][:6] == [None, False, False, False, ["FE_LCSF_037", text("eLogMsg_LcFailure_TID_001")],
                                         ["FE_LCSF_037"]]
    assert out["invalid policy lines"] == preamble()
    # the options report the user's error themselves: no code of the manager's own, the preamble printed
    assert out["rejected word"][:6] == [None, False, False, False, None, []]
    assert out["rejected lines"] == preamble()
    assert out["options"] == 0


@pytest.mark.parametrize("words", [[], ["--fw-log-level", "warning", "--suppress-start-preamble"]])
def test_no_preamble(words):
    out = scenario(head=BUILD, code=f"""
        dm, OUT["row"] = build({words!r})
    """)
    assert out["row"] == ["ePreIPC", True, True, True, None, [], 0, []]


@pytest.mark.parametrize("failed_before", [False, True])
def test_invalid_framework_configuration(tmp_path, failed_before):
    out = scenario(root=make_root(tmp_path, core=False), head=BUILD, code=f"""
        if {failed_before!r}:
            _LcFailure.CheckSetLcSetupFailure(EC.FE_LCSF_001)
        before = failure()
        dm, OUT["row"] = build()
        OUT["before"] = before
        OUT["options"] = len(alive_options())
        OUT["singletons"] = singletons()
    """)
    fatal = [["FE_00903", text("eFwConfig_TID_004")], ["FE_00902", text("eFwConfig_TID_003")]]
    if failed_before:
        assert out["row"] == [None, False, False, False, out["before"], [], 0, fatal]
    else:
        assert out["row"] == [None, False, False, False, ["FE_LCSF_089", text("eLogMsg_LcDepManager_TID_002")],
                              ["FE_LCSF_089"], 0, fatal]
    # the start options the failed configuration did not take over are released
    assert out["options"] == 0 and out["singletons"] == [None, None, None]


@pytest.mark.parametrize("raised", ["RuntimeError('deputy broke')", "KeyboardInterrupt()", "SystemExit(3)"])
def test_exception_during_construction(raised):
    out = scenario(head=BUILD, code=f"""
        def broken(self, ppass_, ssysCfgSupv_):
            raise {raised}
        so._SSDeputySupervisor.__init__ = broken
        dm, OUT["row"] = build()
        OUT["singletons"] = singletons()
        OUT["options"] = len(alive_options())
    """)
    code, msg = out["row"][4]
    assert out["row"][:4] == [None, False, False, False] and code == "FE_LCSF_088"
    assert [c for c in out["row"][5] if c != "VFE_00470"] == ["VFE_00323"] and out["row"][6:] == [0, []]
    assert out["singletons"] == [None, None, None] and out["options"] == 0


@pytest.mark.parametrize("release, forced, code", [(True, False, "FE_LCSF_030"), (False, True, "FE_LCSF_031")])
def test_release_mode_mismatch(release, forced, code):
    out = scenario(release=release, head=BUILD, code=f"""
        real = _LogConfig._DepInjection
        def forced(dinjCmd_, **kw):
            if "bRelMode_" in kw:
                kw["bRelMode_"] = {forced!r}
            return real(dinjCmd_, **kw)
        _LogConfig._DepInjection = staticmethod(forced)
        dm, OUT["row"] = build()
        OUT["after"] = [pol._isReleaseModeEnabled, _LogConfig().isReleaseModeEnabled, singletons()]
    """)
    assert out["row"] == [None, False, False, False, [code, text("eLogMsg_LcFailure_TID_001")], [], 0, []]
    assert out["after"] == [release, forced, [None, None, None]]


# ------------------------------------------------------------- scope requests

TABLE = """
dm, _ = build()
RECORDED = []
REAL_CHECK = _LcFailure.CheckSetLcSetupFailure
_LcFailure.CheckSetLcSetupFailure = staticmethod(
    lambda errCode_, errMsg_=None, bForce_=False: RECORDED.append([EC(errCode_).name, errMsg_]))
class SD:
    answer = True
    def __init__(self):
        self.calls = []
    def SwitchLcScope(self, tgtScope_, srcScope_, **flags):
        self.calls.append([norm(tgtScope_), norm(srcScope_), flags])
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer
    def CleanUpByOwnerRequest(self, ppass_):
        pass
real_sd = dm._LcDepManager__sd
sd = dm._LcDepManager__sd = SD()
COLUMNS = [("same", S.eSemiIPC, {}), ("same reinject", S.eSemiIPC, {"bForceReinject_": True}),
           ("same finalize", S.eSemiIPC, {"bFinalize_": True}), ("up", S.eFullIPC, {}), ("down", S.ePreIPC, {}),
           ("two away", S.eIdle, {}), ("no scope", "eFullIPC", {})]
def cells():
    out = {}
    for name, tgt, flags in COLUMNS:
        dm._LcDepManager__s = S.eSemiIPC
        del sd.calls[:], RECORDED[:], R[:]
        r = dm.UpdateLcScope(tgt, **flags)
        out[name] = [norm(r), norm(dm.lcScope), len(sd.calls), list(RECORDED), list(R)]
    return out
"""

OK_NONE = ["eContinueOrOK", "eSemiIPC", 0, [], []]


def refused(code):
    return ["eStopOrNOK", "eSemiIPC", 0, [[code, None]], []]


def switched(tgt):
    return ["eContinueOrOK", tgt, 1, [], []]


BOOST = "hist._AddExecutionState(XS.eSemiBoostPhase, mgr)"
ROWS = {
    "no failure": (BOOST, {"same reinject": switched("eSemiIPC"), "same finalize": switched("eSemiIPC"),
                           "up": switched("eFullIPC"), "down": switched("ePreIPC")}),
    "component failed": (BOOST + "; guard._GSetLcFailure(C.eCoreMain, fatal(), bSkipReply_=True)",
                         {"same reinject": switched("eSemiIPC"), "same finalize": switched("eSemiIPC"),
                          "up": refused("FE_LCSF_036"), "down": switched("ePreIPC")}),
    "lifecycle failed": (BOOST + "; guard._GSetLcFailure(C.eLifeMgr, fatal(), bSkipReply_=True)",
                         {k: refused("FE_LCSF_035") for k in ("same reinject", "same finalize", "up", "down")}),
    "stopped": (BOOST + "; guard._GSetLcOperationalState(C.eLifeMgr, False)",
                {k: refused("FE_LCSF_033") for k in ("same reinject", "same finalize", "up", "down", "two away")}),
    # a failure recorded while the configuration phase has not passed: every request within one step is skipped
    "failure before the configuration phase": ("REAL_CHECK(EC.FE_LCSF_001)",
                                               {k: OK_NONE for k in ("same reinject", "same finalize", "up", "down")}),
}


@pytest.mark.parametrize("row", list(ROWS))
def test_scope_request_table(row):
    setup, cells = ROWS[row]
    out = scenario(head=BUILD + TABLE, code=f"""
        C = _ELcCompID
        guard._GSetLcOperationalState(C.eLifeMgr, True)
        {setup}
        OUT["state"] = [_LcFailure.IsLcNotErrorFree(), _LcFailure.IsConfigPhasePassed()]
        OUT.update(cells())
    """)
    # the guard hands a failure to the failure registry as well
    assert out.pop("state") == ([True, False] if "REAL_CHECK" in setup else ["failed" in row, True])
    expected = {"same": OK_NONE, "two away": refused("FE_LCSF_034"), "no scope": refused("FE_LCSF_032")}
    expected.update(cells)
    assert out == expected


def test_invalid_manager_refuses_everything():
    out = scenario(head=BUILD + TABLE, code="""
        dm._LcDepManager__sd = real_sd
        dm.CleanUpByOwnerRequest(PASS)
        res = []
        for name, tgt, flags in COLUMNS:
            del RECORDED[:], R[:]
            res.append([norm(dm.UpdateLcScope(tgt, **flags)), dm.lcScope, RECORDED, R])
        OUT["cells"] = res
    """)
    assert out["cells"] == [["eStopOrNOK", None, [], []]] * 7


@pytest.mark.parametrize("answer, setup_passed", [
    ("False", False), ("False", True),
    ("ITaskException()", False), ("_ZeqException('framework')", False), ("RuntimeError('plain')", False),
    ("KeyboardInterrupt()", False), ("RuntimeError('plain')", True),
])
def test_failed_step(answer, setup_passed):
    out = scenario(head=BUILD + TABLE, code=f"""
        from zeqkitrte.api import ITaskException
        from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqException, _ZeqBaseException
        SD.answer = {answer}
        if {setup_passed!r}:
            hist._AddExecutionState(XS.eSetupPassed, mgr)
        OUT["up"] = cells()["up"]
        OUT["kind"] = type(SD.answer).__name__
        OUT["text"] = None if SD.answer is False else str(SD.answer)
    """)
    result, scope, calls, recorded, reports = out["up"]
    assert (result, scope, calls) == ("eStopOrNOK", "eSemiIPC", 1)
    if answer == "False":
        code, msg = "FE_LCSF_090", text("eLogMsg_LcDepManager_TID_003", "SemiIPC", "FullIPC")
    else:
        code, msg = "FE_LCSF_091", None
    assert reports == [code]
    if setup_passed:
        assert recorded == []
    else:
        assert len(recorded) == 1 and recorded[0][0] == code
        if msg is not None:
            assert recorded[0][1] == msg
        elif out["kind"] in ("ITaskException", "_ZeqException"):
            # the task's and the framework's own exceptions: their text form as it is
            assert recorded[0][1] == text("eLogMsg_LcDepManager_TID_004", out["text"])
        else:
            # anything else wrapped into a framework exception with its traceback
            assert recorded[0][1].startswith(text("eLogMsg_LcDepManager_TID_004", ""))
            assert out["kind"] in recorded[0][1] and "Traceback" in recorded[0][1]


# ------------------------------------------------------------- the whole walk

# The IPC deputy's hooks at each step, as its own tests state them.
from test_ssdcomm import DEINJECT_PRE, DEINJECT_SEMI, FINALIZE_FULL, INJECT_SEMI, call  # noqa: E402


def test_scopes_up_and_down_with_the_real_deputies():
    out = scenario(head=BUILD, code="""
        from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
        from _rfw.fwssys.fwcore.ipc.tsk import taskxsheet, tasktools, taskadminimpl
        from _rfw.fwssys.fwcore.ipc.ipcp import lockresb, lockresg
        from _rfw.fwssys.fwcore.lc import lifexstate
        from _rfw.fwssys.fwcore.logging import logconsts, logline
        from _rfw.fwssys.fwerrh.logs import zeqexception
        from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
        from logadmin_support import Proxy
        # the real owners, recorded on their way through
        for mod, name in ((lockresb, "_LockResourceBase"), (lockresg, "_LockResGuard"), (tasktools, "_TaskTools"),
                          (taskxsheet, "_TaskXSheet"), (tasktools, "_AutoEnclosedThreadsBag"),
                          (tasktools, "_StartupThread"), (taskadminimpl, "_TaskAdminImpl"), (ss, "_SvcSShare"),
                          (lifexstate, "_LcFailure"), (logconsts, "_LogConfig"), (logconsts, "_LogUniqueID"),
                          (logline, "_LogLine"), (zeqexception, "_ZeqException"), (vlogport, "_VLoggingImpl")):
            cls = getattr(mod, name)
            try:
                cls._DepInjection = rec(name, orig=cls._DepInjection)
            except TypeError:
                # an immutable class: a stand-in under its module name forwards to it
                setattr(mod, name, type(name, (), {"_DepInjection": rec(name, orig=cls._DepInjection)}))
        def step(tgt, **flags):
            del CALLS[:]
            r = dm.UpdateLcScope(tgt, **flags)
            return [norm(r), norm(dm.lcScope), list(CALLS)]
        def drive():
            global dm
            dm, row = build()
            OUT["pre"] = [row[0], list(CALLS)]
            hist._AddExecutionState(XS.eSemiBoostPhase, mgr)
            OUT["semi"] = step(S.eSemiIPC) + [_TaskManager._theTMgrImpl is not None,
                                               tasktools._StartupThread._GetInstance().hostThreadName]
            hist._AddExecutionState(XS.eFullBoostPhase, mgr)
            OUT["full"] = step(S.eFullIPC)
            OUT["finalize"] = step(S.eFullIPC, bFinalize_=True)
            OUT["full again"] = step(S.eFullIPC)
            OUT["down semi"] = step(S.eSemiIPC)
            OUT["down pre"] = step(S.ePreIPC) + [_TaskManager._theTMgrImpl is None]
            lm = _la._LogAdmin._GetInstance(Proxy(), dm.fwConfig.coreStartupConfig)
            installed = _AbsLogAdmin.GetInstance() is lm and lm.isValid
            OUT["down idle"] = step(S.eIdle) + [installed, lm.isValid, _AbsLogAdmin.GetInstance()]
            del CALLS[:]
            dm.CleanUpByOwnerRequest(PASS)
            OUT["end"] = [list(CALLS), singletons(), dm.lcScope, failure(), R]
        t = threading.Thread(target=drive, name="scope-driver")
        t.start(); t.join(timeout=90)
        OUT["alive"] = t.is_alive()
    """, timeout=180)
    assert out["alive"] is False
    scope, calls = out["pre"]
    assert scope == "ePreIPC"
    assert [c[0] for c in calls[:9]] == ["_LogConfig", "_ZeqException", "_LogLine", "_LogLine", "_LogLine",
                                         "_LogAdmin", "_VLoggingImpl", "_LogUniqueID", "_LogConfig"]
    assert calls[9:] == [call("_CoreApiConnectorAP", "eInject"), call("_SvcSShare", "eInject"),
                         call("_LcFailure", "eInject", True)]
    assert out["semi"] == ["eContinueOrOK", "eSemiIPC", INJECT_SEMI, True, "scope-driver"]
    assert out["full"] == ["eContinueOrOK", "eFullIPC", []]
    assert out["finalize"] == ["eContinueOrOK", "eFullIPC", FINALIZE_FULL]
    assert out["full again"] == ["eContinueOrOK", "eFullIPC", []]
    assert out["down semi"] == ["eContinueOrOK", "eSemiIPC", DEINJECT_SEMI]
    assert out["down pre"] == ["eContinueOrOK", "ePreIPC", DEINJECT_PRE, True]
    # the last step ends the installed log manager
    assert out["down idle"] == ["eContinueOrOK", "eIdle", [call("_LogAdmin", "eDeInject")], True, False, None]
    assert out["end"] == [[], [None, None, None], None, None, []]
