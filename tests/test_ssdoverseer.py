"""The supervisor deputy: the single step each scope change runs and the
order of its deputies, with recording doubles in place of the two owned
deputies; the walk's refusals; construction refusals; the owner clean-up.
The supervisor configuration and deputy are process-wide singletons, so
each scenario runs in a fresh interpreter."""
import json
import textwrap

import pytest

from conftest import run_py

PRELUDE = r"""
import gc, json, sys
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from _rfw.fwssys.fwcore.config.svcsyscfg import _SSConfigSupervisor
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope as S
from _rfw.fwssys.fwcore.lc.lifessysdeputy import _LifeSSysDeputy
from _rfw.fwssys.fwcore.types.commontypes import _ESubSysID as SID
from _rfw.fwssys.fwcore.logging import vlogport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
import _rfw.fwssys.fwcore.ssdoverseer as so
import _rfw.fwssys.fwcore.logging.ssdlogkeeper as lk
import _rfw.fwssys.fwcore.ipc.ssdcomm as sc
PASS = 4711
pol = _CoreStartupPolicy(PASS)
scfg = _CoreStartupConfig(PASS, pol, _SvcOptionsImpl(PASS, pol, []))
sup = _SSConfigSupervisor(PASS, pol, scfg)
REPORTS, SEEN = [], []
vlogport._LogOEC = lambda bFatal_, errCode_: REPORTS.append(EC(errCode_).name)
CFGS = {id(sup): "sup", id(sup.subsystemConfigLogging): "log", id(sup.subsystemConfigIPC): "ipc"}

class Double:
    # in place of an owned deputy: records what it is asked
    def __init__(self, name, answer=True, failed=False, failAfter=False):
        self.name, self.answer, self.failed, self.failAfter = name, answer, failed, failAfter
    @property
    def isDeputyFailed(self):
        return self.failed
    @property
    def deputyID(self):
        return None if self.failed == "gone" else 0
    def ProcLcScopeUpdateRequest(self, tgtScope_, srcScope_, subsysCfg_, **flags):
        SEEN.append([self.name, tgtScope_.name, srcScope_.name, CFGS.get(id(subsysCfg_)), flags])
        if self.failAfter:
            self.failed = True
        return self.answer
    def CleanUpByOwnerRequest(self, ppass_):
        SEEN.append([self.name, "cleanup", ppass_])

class Sup(so._SSDeputySupervisor):
    __slots__ = ()
    def ProcLcScopeUpdateRequest(self, tgtScope_, srcScope_, subsysCfg_, **flags):
        SEEN.append(["sup", tgtScope_.name, srcScope_.name, CFGS.get(id(subsysCfg_)), flags])
        return super().ProcLcScopeUpdateRequest(tgtScope_, srcScope_, subsysCfg_, **flags)

def plant(d, **kw):
    ad = d._SSDeputySupervisor__ad
    real = dict(ad)
    ad[101], ad[102] = Double("log", **kw.get("log", {})), Double("ipc", **kw.get("ipc", {}))
    return real

def walk(d, tgt, src, **flags):
    del SEEN[:], REPORTS[:]
    ok = d.SwitchLcScope(tgt, src, **flags)
    return [ok, list(SEEN), list(REPORTS)]

def count(name):
    gc.collect()
    return sum(1 for o in gc.get_objects() if type(o).__name__ == name)
OUT = {}
"""


def scenario(code):
    r = run_py(PRELUDE + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n")
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


NOFLAGS = {"bForceReinject_": False, "bFinalize_": False}
STEPS = [
    # (target, source) -> acting deputies
    (("ePreIPC", "eIdle"), ["log", "ipc", "sup"]),
    (("eSemiIPC", "ePreIPC"), ["ipc", "sup"]),
    (("eFullIPC", "eSemiIPC"), ["ipc", "sup"]),
    (("eFullIPC", "eFullIPC"), ["log", "ipc", "sup"]),
    (("eIdle", "ePreIPC"), ["log", "sup"]),
    (("ePreIPC", "eSemiIPC"), ["ipc", "sup"]),
    (("eSemiIPC", "eFullIPC"), ["ipc", "sup"]),
    # jumps: the step ending at the target going up, the one starting at the source going down
    (("eFullIPC", "eIdle"), ["ipc", "sup"]),
    (("eSemiIPC", "eIdle"), ["ipc", "sup"]),
    (("eIdle", "eFullIPC"), ["ipc", "sup"]),
    (("eIdle", "eSemiIPC"), ["ipc", "sup"]),
    (("ePreIPC", "eFullIPC"), ["ipc", "sup"]),
]


def test_class_and_step_map():
    out = scenario("""
        C = so._SSDeputySupervisor
        OUT["ids"] = [(m.name, m.value) for m in C._ESingleScopeTransID]
        OUT["map"] = [[k, [s.name for s in v]] for k, v in C._SSDeputySupervisor__SINGLE_STEP_TRANS_MAP_TO_SSYS.items()]
        OUT["shape"] = [C.__slots__, C.__bases__[0].__name__, C._ESingleScopeTransID.__qualname__,
                        [k for k in vars(so) if not k.startswith("__")], C._SSDeputySupervisor__sgltn]
        d = so._SSDeputySupervisor(PASS, sup)
        ad = d._SSDeputySupervisor__ad
        OUT["built"] = [d.deputyID.name, d.highestScope.name, d.numSubsystems, list(ad),
                        [type(x).__name__ for x in ad.values()], [x._myPPass == PASS for x in ad.values()],
                        C._SSDeputySupervisor__sgltn is d, d._SSDeputySupervisor__s is sup, d._ToString(), REPORTS]
    """)
    assert out["ids"] == [["ePreIPC_2_Idle", -11001], ["eSemiIPC_2_PreIPC", -11002], ["eFullIPC_2_SemiIPC", -11003],
                          ["eReEnter", 11000], ["eIdle_2_PreIPC", 11001], ["ePreIPC_2_SemiIPC", 11002],
                          ["eSemiIPC_2_FullIPC", 11003]]
    assert out["map"] == [[11001, ["eLogging", "eIPC", "eSupervisor"]], [11002, ["eIPC", "eSupervisor"]],
                          [11003, ["eIPC", "eSupervisor"]], [11000, ["eLogging", "eIPC", "eSupervisor"]],
                          [-11001, ["eLogging", "eSupervisor"]], [-11002, ["eIPC", "eSupervisor"]],
                          [-11003, ["eIPC", "eSupervisor"]]]
    assert out["shape"] == [["__ad", "__s"], "_LifeSSysDeputy", "_SSDeputySupervisor._ESingleScopeTransID",
                            ["_SSDeputySupervisor"], None]
    assert out["built"] == ["eSupervisor", "eFullIPC", 2, [101, 102], ["_SSDeputyLogging", "_SSDeputyIPC"],
                            [True, True], True, True, "", []]


def test_step_walk_order():
    out = scenario(f"""
        d = Sup(PASS, sup)
        plant(d)
        for (tgt, src), _ in {STEPS!r}:
            OUT[tgt + "<" + src] = walk(d, getattr(S, tgt), getattr(S, src))
        OUT["flags"] = walk(d, S.eSemiIPC, S.eSemiIPC, bForceReinject_=True, bFinalize_=1)
    """)
    cfg = {"log": "log", "ipc": "ipc", "sup": "sup"}
    for (tgt, src), acting in STEPS:
        assert out[tgt + "<" + src] == [True, [[a, tgt, src, cfg[a], NOFLAGS] for a in acting], []], (tgt, src)
    flags = {"bForceReinject_": True, "bFinalize_": 1}
    assert out["flags"] == [True, [[a, "eSemiIPC", "eSemiIPC", a, flags] for a in ("log", "ipc", "sup")], []]


def test_walk_refusals():
    out = scenario("""
        d = Sup(PASS, sup)
        plant(d, ipc={"failed": True})
        OUT["ipc failed before"] = walk(d, S.eSemiIPC, S.ePreIPC)
        plant(d, log={"answer": False})
        OUT["log refuses"] = walk(d, S.ePreIPC, S.eIdle)
        plant(d, log={"failAfter": True})
        OUT["log failed after"] = walk(d, S.ePreIPC, S.eIdle)
        plant(d)
        class NoIpcConfig:
            def GetSubSystemConfig(self, eSSysID_):
                return None if eSSysID_ is SID.eIPC else sup.GetSubSystemConfig(eSSysID_)
        d._SSDeputySupervisor__s = NoIpcConfig()
        OUT["no config"] = walk(d, S.ePreIPC, S.eIdle)
        d._SSDeputySupervisor__s = sup
        d._SetFailed()
        OUT["itself failed"] = walk(d, S.eSemiIPC, S.ePreIPC)
    """)
    assert out["ipc failed before"] == [True, [], ["VFE_00003"]]
    assert out["log refuses"] == [False, [["log", "ePreIPC", "eIdle", "log", NOFLAGS]], ["VFE_00005"]]
    assert out["log failed after"] == [False, [["log", "ePreIPC", "eIdle", "log", NOFLAGS]], ["VFE_00005"]]
    assert out["no config"] == [True, [["log", "ePreIPC", "eIdle", "log", NOFLAGS]], ["VFE_00004"]]
    assert out["itself failed"] == [True, [["ipc", "eSemiIPC", "ePreIPC", "ipc", NOFLAGS]], ["VFE_00003"]]


def test_construction_refusals_and_registration():
    out = scenario("""
        C = so._SSDeputySupervisor
        wrong = C(PASS, sup.subsystemConfigLogging)
        OUT["wrong config"] = [wrong.deputyID, wrong.numSubsystems, REPORTS[:], count("_SSDeputyLogging"),
                               count("_SSDeputyIPC"), C._SSDeputySupervisor__sgltn]
        del REPORTS[:]
        first = C(PASS, sup)
        second, third = C(PASS, sup), C(PASS, sup)
        OUT["second"] = [second.deputyID, second.numSubsystems, third.deputyID, REPORTS[:],
                         C._SSDeputySupervisor__sgltn is first, first.numSubsystems]
        second.CleanUpByOwnerRequest(PASS)
        OUT["other cleaned"] = C._SSDeputySupervisor__sgltn is first
        del REPORTS[:]
        first.CleanUpByOwnerRequest(PASS)
        # a deputy whose own construction fails: cleaned up, not kept, and the shortfall reported
        def broken(self, ppass_):
            _LifeSSysDeputy.__init__(self, ppass_, "no subsystem", S.ePreIPC)
        lk._SSDeputyLogging.__init__ = broken
        short = C(PASS, sup)
        OUT["short"] = [short.deputyID, short.numSubsystems, REPORTS[:], C._SSDeputySupervisor__sgltn]
    """)
    assert out["wrong config"] == [None, 0, ["VFE_00002"], 0, 0, None]
    assert out["second"] == [None, 0, None, ["VFE_00001", "VFE_00001"], True, 2]
    assert out["other cleaned"] is True
    assert out["short"] == [None, 0, ["VFE_00405", "VFE_00006"], None]


def test_owner_clean_up():
    out = scenario("""
        C = so._SSDeputySupervisor
        d = Sup(PASS, sup)
        real = plant(d)
        del SEEN[:]
        d.CleanUpByOwnerRequest(PASS + 1)
        OUT["foreign pass"] = [list(SEEN), d.numSubsystems, C._SSDeputySupervisor__sgltn is d]
        d.CleanUpByOwnerRequest(PASS)
        OUT["cleaned"] = [list(SEEN), d.deputyID, d.numSubsystems, d._SSDeputySupervisor__ad,
                          d._SSDeputySupervisor__s, C._SSDeputySupervisor__sgltn, d._ToString()]
        del SEEN[:]
        d.CleanUpByOwnerRequest(PASS)
        OUT["again"] = [list(SEEN), d.SwitchLcScope(S.ePreIPC, S.eIdle), REPORTS]
        # the real owned deputies: released with the supervisor's pass
        e = C(PASS, sup)
        log, ipc = e._SSDeputySupervisor__ad.values()
        e.CleanUpByOwnerRequest(PASS)
        OUT["real"] = [log.deputyID, ipc.deputyID, log._myPPass, ipc._myPPass, sup.isValid]
    """)
    assert out["foreign pass"] == [[], 2, True]
    assert out["cleaned"] == [[["log", "cleanup", 4711], ["ipc", "cleanup", 4711]], None, 0, None, None, None, ""]
    assert out["again"] == [[], False, []]
    assert out["real"] == [None, None, None, None, True]  # the configuration supervisor is only referenced
