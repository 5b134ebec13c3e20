"""The logging deputy: the nine injections of the logging configuration in
their order and with their arguments, the de-injection that only ends the
log manager, finalize, refusals, an entity without injection; then once with
the real receivers. Each scenario runs in a fresh interpreter with real
start-up objects (the receivers' class-level state is process-wide)."""
import json
import os
import textwrap

import pytest

from conftest import run_py

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = r"""
import json, sys, types
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
if not RELEASE:
    _CoreStartupPolicy._CoreStartupPolicy__SUP_BM = _CoreStartupPolicy._ESUPFlag.ebfNone
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from _rfw.fwssys.fwcore.config.svcsyscfg import _SSConfigSupervisor, _SSConfigLogging
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope as S
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K, _ESubSysID
from _rfw.fwssys.fwcore.logging import vlogport, logport, logconsts, logline
from _rfw.fwssys.fwerrh.logs import zeqexception
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
import enum
PASS = 4711
pol = _CoreStartupPolicy(PASS)
opts = _SvcOptionsImpl(PASS, pol, WORDS)
scfg = _CoreStartupConfig(PASS, pol, opts)
sup = _SSConfigSupervisor(PASS, pol, scfg)
lcfg = sup.subsystemConfigLogging
REPORTS, CALLS = [], []
vlogport._LogOEC = lambda bFatal_, errCode_: REPORTS.append(EC(errCode_).name)
logport._LogImplErrorEC = lambda errCode_, msg_=None: REPORTS.append([EC(errCode_).name, msg_])

def norm(v):
    if isinstance(v, enum.Enum):
        return v.name
    return v

def recorder(name, then=None):
    def dep(*args, **kwargs):
        CALLS.append([name, [norm(a) for a in args], {k: norm(v) for k, v in kwargs.items()}, list(kwargs)])
        if isinstance(then, BaseException):
            raise then
        return "ignored"
    return staticmethod(dep)

RECEIVERS = {"_LogConfig": logconsts._LogConfig, "_ZeqException": zeqexception._ZeqException,
             "_LogLine": logline._LogLine, "_VLoggingImpl": vlogport._VLoggingImpl,
             "_LogUniqueID": logconsts._LogUniqueID}
if DOUBLES:
    for name, cls in RECEIVERS.items():
        cls._DepInjection = recorder(name)
from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin
if DOUBLES:
    _LogAdmin._DepInjection = recorder("_LogAdmin")

import _rfw.fwssys.fwcore.logging.ssdlogkeeper as lk
d = lk._SSDeputyLogging(PASS)
def cmd(command, cfg=lcfg, tgt=S.ePreIPC):
    del CALLS[:], REPORTS[:]
    ok = d._ProcDeputyCmd(tgt, command, cfg)
    return [ok, list(CALLS), list(REPORTS)]
OUT = {}
"""

KEYS = [("includeUniqueID_", "isUniqueIDEnabled"), ("includeTimestamp_", "isTimestampEnabled"),
        ("includeTaskName_", "isTaskNameEnabled"), ("includeTaskID_", "isTaskIDEnabled"),
        ("includeFuncName_", "isFuncNameEnabled"), ("includeFileName_", "isFileNameEnabled"),
        ("includeLineNo_", "isLineNoEnabled"), ("includeCallstack_", "isCallstackEnabled"),
        ("includeRaisedByInfo_", "isRaisedByInfoEnabled"), ("includeEuNum_", "isExecUnitNumEnabled"),
        ("includeErrImp_", "isErrorImpactEnabled"), ("includeExecPhase_", "isTaskExecutionPhaseEnabled")]


def scenario(code, release=True, words=(), doubles=True, head=""):
    head = f"RELEASE = {release!r}\nWORDS = {list(words)!r}\nDOUBLES = {doubles!r}\n" + PRELUDE + head
    r = run_py(head + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n")
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


FACTS = f"""
KEYS = {KEYS!r}
def fmt(f):
    return {{k: getattr(f, s) for k, s in KEYS}}
OUT["facts"] = [pol._isReleaseModeEnabled, lcfg.isZeqExceptionReleaseModeEnabled, lcfg.isLogHighlightingEnabled,
                fmt(lcfg.fwLogHeaderFormat), fmt(lcfg.userLogHeaderFormat), scfg._isSilentFwLogLevel,
                norm(lcfg.fwLogLevel), norm(lcfg.userLogLevel)]
"""


def expected_calls(command, facts):
    rel, zrel, hl, fw, usr, silent, fwl, ul = facts
    keys = [k for k, _ in KEYS]
    return [
        ["_LogConfig", [command], {}, []],
        ["_ZeqException", [command, zrel], {}, []],
        ["_LogLine", [command, hl], {}, []],
        ["_LogLine", [command, None, False], fw, keys],
        ["_LogLine", [command, None, True], usr, keys],
        ["_LogAdmin", [command], {}, []],
        ["_VLoggingImpl", [command, silent], {}, []],
        ["_LogUniqueID", [command], {}, []],
        ["_LogConfig", [command], {"bRelMode_": rel, "eLogLevel_": fwl, "eUserLogLevel_": ul, "bVSEMode_": not rel},
         ["bRelMode_", "eLogLevel_", "eUserLogLevel_", "bVSEMode_"]],
    ]


@pytest.mark.parametrize("release, words", [
    (True, []),
    (False, ["--fw-log-level", "warning", "--disable-log-timestamp", "--disable-log-callstack"]),
])
def test_injection_table(release, words):
    out = scenario(head=FACTS, code="""
        OUT["inject"] = cmd(K.eInject)
        OUT["inject other scope"] = cmd(K.eInject, tgt=S.eFullIPC)
        OUT["reinject"] = cmd(K.eReInject)
        OUT["dontcare"] = cmd(K.eDontCare)
        OUT["deinject"] = cmd(K.eDeInject, tgt=S.eIdle)
        OUT["finalize"] = cmd(K.eFinalize)
        del CALLS[:]
        OUT["via base"] = [d.ProcLcScopeUpdateRequest(S.ePreIPC, S.eIdle, lcfg), d._deputyState.name, len(CALLS),
                           d.ProcLcScopeUpdateRequest(S.eSemiIPC, S.ePreIPC, lcfg), len(CALLS),
                           d.ProcLcScopeUpdateRequest(S.ePreIPC, S.eSemiIPC, lcfg), d._deputyState.name,
                           [c[:2] for c in CALLS[9:]]]
    """, release=release, words=words)
    facts = out["facts"]
    assert facts[0] is release and facts[1] is release
    if words:  # the switches of the start options reach the header formats
        assert facts[3]["includeTimestamp_"] is False and facts[3]["includeCallstack_"] is False
    for name, command in [("inject", "eInject"), ("inject other scope", "eInject"), ("reinject", "eReInject"),
                          ("dontcare", "eDontCare")]:
        assert out[name] == [True, expected_calls(command, facts), []], name
    assert out["deinject"] == [True, [["_LogAdmin", ["eDeInject"], {}, []]], []]
    assert out["finalize"] == [True, [], []]
    # through the base: inject at idle to pre-IPC, nothing above pre-IPC, de-inject on the way down
    assert out["via base"] == [True, "eInjected", 9, True, 9, True, "eDeInjected", [["_LogAdmin", ["eDeInject"]]]]


def test_refusals_unknown_entity_and_failing_receiver():
    out = scenario("""
        OUT["not a command"] = [cmd(1), cmd(None, cfg=None)]
        OUT["other config"] = cmd(K.eInject, cfg=sup.subsystemConfigIPC)
        Ids = enum.IntEnum("Ids", [(m.name, m.value) for m in _SSConfigLogging._ELoggingConfigEntityID]
                           + [("eExtra__Set", 209)])
        class MoreLogging(_SSConfigLogging):
            __slots__ = ()
            _ELoggingConfigEntityID = Ids
        more = MoreLogging(PASS, pol, scfg)
        ok, calls, reports = cmd(K.eInject, cfg=more)
        OUT["unknown"] = [ok, len(calls), reports]
        OUT["unknown on deinject"] = cmd(K.eDeInject, cfg=more)[::2]
        logline._LogLine._DepInjection = recorder("_LogLine", then=KeyError("receiver"))
        del CALLS[:]
        try:
            d._ProcDeputyCmd(S.ePreIPC, K.eInject, lcfg)
            OUT["raised"] = None
        except KeyError:
            OUT["raised"] = [c[0] for c in CALLS]
        OUT["shape"] = [lk._SSDeputyLogging.__slots__, lk._SSDeputyLogging.__bases__[0].__name__,
                        [k for k in vars(lk) if not k.startswith("__")], d.deputyID.name, d.highestScope.name]
        d.CleanUpByOwnerRequest(PASS)
        OUT["cleaned"] = [d.deputyID, d._deputyState]
    """)
    assert out["not a command"] == [[False, [], ["VFE_00468"]], [False, [], ["VFE_00468"]]]
    assert out["other config"] == [False, [], ["VFE_00469"]]
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    msg = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SSDeputyLogging_TID_001).format(209)
    assert out["unknown"] == [False, 9, [["FE_00820", msg]]]  # release mode: FE_00820
    assert out["unknown on deinject"] == [True, []]
    assert out["raised"] == ["_LogConfig", "_ZeqException", "_LogLine"]
    assert out["shape"] == [[], "_LifeSSysDeputy", ["_SSDeputyLogging"], "eLogging", "ePreIPC"]
    assert out["cleaned"] == [None, None]


def test_unknown_entity_outside_release_mode():
    out = scenario("""
        Ids = enum.IntEnum("Ids", [("eExtra__Set", 150)])
        class MoreLogging(_SSConfigLogging):
            __slots__ = ()
            _ELoggingConfigEntityID = Ids
        OUT["unknown"] = cmd(K.eReInject, cfg=MoreLogging(PASS, pol, scfg))[::2]
    """, release=False)
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    msg = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SSDeputyLogging_TID_001).format(150)
    assert out["unknown"] == [False, [["FE_00821", msg]]]


@pytest.mark.parametrize("release", [True, False])
def test_real_receivers(release):
    out = scenario(f"""
        sys.path.insert(0, {HERE!r})
        from logadmin_support import Proxy
        from _rfw.fwssys.fwcore.logging.logconsts import _LogConfig
        from _rfw.fwssys.fwcore.logging.alogadmin import _AbsLogAdmin
        ok = d._ProcDeputyCmd(S.ePreIPC, K.eInject, lcfg)
        OUT["inject"] = [ok, _LogConfig().isReleaseModeEnabled, REPORTS]
        m = _LogAdmin._GetInstance(Proxy(), scfg)
        OUT["installed"] = [m is not None and _AbsLogAdmin.GetInstance() is m, m.isValid]
        OUT["deinject"] = [d._ProcDeputyCmd(S.eIdle, K.eDeInject, lcfg), _AbsLogAdmin.GetInstance(), m.isValid,
                           _LogConfig().isReleaseModeEnabled]
    """, release=release, doubles=False)
    assert out["inject"] == [True, release, []]
    assert out["installed"] == [True, True]
    # the de-injection ends the installed log manager and leaves the logging configuration as injected
    assert out["deinject"] == [True, None, False, release]
