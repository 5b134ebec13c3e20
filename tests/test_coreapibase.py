"""The framework control API: the start call's checks and its hand-over to
the lifecycle manager (a planted lifemgr module), the bounded and
interruptible wait for the framework, one start at a time, and the
forwarding of the other operations to the access point.

A start freezes the process-wide run-time configuration, so every start runs
in a fresh interpreter."""
import threading

import pytest

from conftest import db_text, out_scenario, run_py
import _rfw.fwssys.fwctrl.coreapibase as cab
import zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapibase as cab_full
from _rfw.fwssys.fwcore.types.commontypes import _FwVersion, _SystemInfo
from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from _rfw.fwssys.fwcore.lc.lifexstate import _LcFailure
from test_coreapiconnap import PASS, RecConn, cleared_access_point  # noqa: F401 (fixture)

B = cab._CoreApiBase
RTE_VER = _FwVersion._GetRteVersionInfo(bSkipPrefix_=True)

# A fresh interpreter with a planted lifecycle manager. Its start-up policy
# and start record come from POLICY and RECORD (a callable is called); the
# reports of logport._XLogErrorEC and the code-only reports are recorded in
# REPORTS, the lifecycle manager's calls in CALLS, the hashes asked for the
# owner pass in HASHES.
PRELUDE = r"""
import json, os, signal, sys, threading, time, types
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
REPORTS, CALLS, HASHES = [], [], []
lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: REPORTS.append([errCode_.name, msg_])
vp._LogOEC = lambda bFatal_, errCode_: REPORTS.append([EC(errCode_).name, bFatal_])
POLICY, RECORD, CREATED = ["POLICY"], [None], [False]
def _answer(v):
    return v() if callable(v) else v
class _LcManager:
    @staticmethod
    def _CreateStartupPolicy(ppass_):
        CALLS.append(["policy", type(ppass_).__name__])
        return _answer(POLICY[0])
    @staticmethod
    def _IsCreated():
        return CREATED[0]
    @staticmethod
    def _CreateLifeMgr(startupPolicy_, startOptions_):
        CALLS.append(["lifemgr", startupPolicy_, startOptions_])
        return _answer(RECORD[0])
_lm = types.ModuleType("zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifemgr")
_lm._LcManager = _LcManager
sys.modules[_lm.__name__] = sys.modules["_rfw.fwssys.fwcore.lc.lifemgr"] = _lm
import _rfw.fwssys.fwctrl.coreapibase as cab
from _rfw.fwssys.fwctrl.coreapibase import _CoreApiBase as B
from _rfw.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from _rfw.fwssys.fwctrl.coreapiconn import _CoreApiConnector
from _rfw.fwssys.fwcore.base.timetools import _TimeTools as TT
from _rfw.fwssys.fwcore.types.commontypes import _SystemInfo as SI
from _rfwa.corerteconfig import _CoreRteConfig as C
from zeqkitrte.api.cconsts import ERtePolicyID as P
_hash = TT.GetHash
def _rec_hash(*args):
    h = _hash(*args)
    HASHES.append([str(a) for a in args] + [h])
    return h
TT.GetHash = staticmethod(_rec_hash)
# The toolchain's interpreter (3.13) is no free-threaded release the start
# accepts: the scenarios stand for one that is, unless a row says otherwise.
SI._IsPyVersionSupportedFTPython = staticmethod(lambda: True)
class Conn(_CoreApiConnector):
    pass
def publish():
    c = Conn(1)
    c._FwCNSetFwApiLock(threading.RLock())
    c._FwCNPublishCoreApiConnector()
    return c
def record(sem):
    return types.SimpleNamespace(syncSem=sem)
def start(opts=None, **patches):
    saved = {k: getattr(SI, k) for k in patches}
    for k, v in patches.items():
        setattr(SI, k, staticmethod(lambda v=v: v))
    del REPORTS[:], CALLS[:], HASHES[:]
    try:
        got = B.FwApiStartZeqFW(opts)
    finally:
        for k, v in saved.items():
            setattr(SI, k, v)
    return [got, list(REPORTS), list(CALLS), C._GetInstance()._isFrozen]
OUT = {}
"""

FILE = cab.__file__
DIR = "fwctrl"


def test_start_call_table():
    out = out_scenario(PRELUDE, """
        OUT["old"] = start(_IsPyVersionSupported=False)
        C._ConfigureRtePolicy((P.eEnableAutoStop,))      # a refused request: the configuration is invalid
        OUT["invalid"] = start() + [str(C._GetInstance())]
        C._ConfigureRtePolicy(None)                       # valid again; the freeze asked for shows
        OUT["ft"] = start(_IsPyVersionSupportedFTPython=False)
        OUT["gil"] = start(_IsPyVersionSupportedFTPython=False, _IsGilDisabled=False)
        POLICY[0] = None
        OUT["no policy"] = start()
        POLICY[0], RECORD[0] = "POLICY", None
        OUT["no manager"] = start()
        CREATED[0] = True                                 # the process has had its run
        OUT["after the run"] = start()
        CREATED[0] = False
        RECORD[0] = lambda: record(None)
        OUT["up"] = start("  -a \\t  -b  ") + [list(HASHES)]
        OUT["blank"] = start("   ") + [list(HASHES)]
        words = ["-x", "-y"]
        OUT["list"] = start(words) + [list(HASHES), CALLS[-1][2] is words]
        empty = []
        OUT["empty"] = start(empty) + [list(HASHES), CALLS[-1][2] is empty]
        OUT["tuple"] = start(("-t",)) + [list(HASHES)]
        OUT["none"] = start() + [list(HASHES)]
        c = publish()
        OUT["running"] = start()
        OUT["lifemgr"] = [cab._LcManager is _LcManager, sys._is_gil_enabled()]
    """)
    assert out["old"] == [False, [["UE_00160", db_text("eLogMsg_CoreApiBase_TID_014", RTE_VER)]], [], False]
    got, reports, calls, frozen, text = out["invalid"]
    assert (got, reports, calls) == (False, [["UE_00210", db_text("eLogMsg_CoreApiBase_TID_016", text)]], [])
    ft = db_text("eLogMsg_CoreApiBase_TID_017", _SystemInfo._GetPythonVer(), RTE_VER)
    assert out["ft"] == [False, [["UE_00161", ft]], [], True]  # frozen before the refusal
    # a build with the GIL is never refused for it: it goes on to the lifecycle manager
    assert out["gil"] == [False, [["UE_00162", db_text("eLogMsg_CoreApiBase_TID_004")]],
                          [["policy", "int"], ["lifemgr", "POLICY", None]], True]
    assert out["no policy"] == [False, [], [["policy", "int"]], True]
    assert out["no manager"] == [False, [["UE_00162", db_text("eLogMsg_CoreApiBase_TID_004")]],
                                 [["policy", "int"], ["lifemgr", "POLICY", None]], True]
    # after the process's run the lifecycle manager's refusal is the one report
    assert out["after the run"] == [False, [], [["policy", "int"], ["lifemgr", "POLICY", None]], True]
    got, reports, calls, frozen, hashes = out["up"]
    assert (got, reports, calls) == (True, [], [["policy", "int"], ["lifemgr", "POLICY", ["-a", "-b"]]])
    assert hashes[0][:2] == [FILE, DIR] and hashes[1][:3] == ["-a", "-b", str(hashes[0][2])]
    assert len(hashes) == 2 and isinstance(hashes[1][3], int)
    for key in ("blank", "tuple", "none"):
        got, reports, calls, frozen, hashes = out[key]
        assert got is True and len(hashes) == 1 and hashes[0][:2] == [FILE, DIR], key
    assert out["blank"][2][1] == ["lifemgr", "POLICY", None]
    assert out["tuple"][2][1] == ["lifemgr", "POLICY", ["-t"]]  # handed on unchanged (JSON shows it as a list)
    got, reports, calls, frozen, hashes, same = out["list"]
    assert got is True and same is True and hashes[1][:3] == ["-x", "-y", str(hashes[0][2])]
    got, reports, calls, frozen, hashes, same = out["empty"]
    assert got is True and same is True and len(hashes) == 1
    assert out["running"] == [False, [["UE_00001", db_text("eLogMsg_CoreApiBase_TID_001")]], [], True]
    assert out["lifemgr"] == [True, False]


def test_the_wait_for_the_framework_is_bounded():
    out = out_scenario(PRELUDE, """
        B._CoreApiBase__START_WAIT_LIMIT_SEC = 0.5
        never = threading.Semaphore(0)
        RECORD[0] = lambda: record(never)
        t0 = time.monotonic()
        OUT["never"] = start() + [time.monotonic() - t0]
        B._CoreApiBase__START_WAIT_LIMIT_SEC = 60
        KEEP = []
        def released(publish_first):
            sem = threading.Semaphore(0)
            def up():
                time.sleep(0.2)
                if publish_first:
                    KEEP.append(publish())
                sem.release()
            threading.Thread(target=up).start()
            return record(sem)
        RECORD[0] = lambda: released(False)
        OUT["failed start"] = start()
        RECORD[0] = lambda: released(True)
        OUT["up"] = start() + [B.FwApiIsFwAvailable()]
    """)
    got, reports, calls, frozen, took = out["never"]
    assert (got, reports) == (False, [["VUE_00038", False]]) and took < 30
    assert out["failed start"][:2] == [False, []]  # released without a connector: no further report
    assert out["up"][:2] == [True, []] and out["up"][-1] is True


def test_the_wait_lets_a_keyboard_interrupt_through():
    out = out_scenario(PRELUDE, """
        signal.signal(signal.SIGINT, signal.default_int_handler)
        RECORD[0] = lambda: record(threading.Semaphore(0))
        timer = threading.Timer(0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        timer.start()
        t0 = time.monotonic()
        try:
            B.FwApiStartZeqFW()
            OUT["ended"] = "returned"
        except KeyboardInterrupt:
            OUT["ended"] = "interrupted"
        OUT["took"] = time.monotonic() - t0
        RECORD[0] = lambda: record(None)
        OUT["next"] = start()   # the interrupted start let its claim go
    """, timeout=120)
    assert out["ended"] == "interrupted" and out["took"] < 30
    assert out["next"][:3] == [True, [], [["policy", "int"], ["lifemgr", "POLICY", None]]]


def test_one_start_at_a_time():
    out = out_scenario(PRELUDE, """
        other_done = threading.Event()
        def slow_record():
            OUT["waited"] = other_done.wait(30)   # the other start runs meanwhile
            return record(None)
        RECORD[0] = slow_record
        results, go = {}, threading.Barrier(2)
        def run(name):
            go.wait(30)
            results[name] = B.FwApiStartZeqFW()
            if not results[name]:
                other_done.set()
        ts = [threading.Thread(target=run, args=(n,)) for n in ("a", "b")]
        for t in ts: t.start()
        for t in ts: t.join(60)
        OUT["alive"] = any(t.is_alive() for t in ts)
        OUT["results"] = sorted(results.values())
        OUT["reports"] = list(REPORTS)
        OUT["managers"] = [c for c in CALLS if c[0] == "lifemgr"]
        RECORD[0] = lambda: record(None)
        OUT["after"] = start()   # sequential starts pass the test again
    """)
    assert out["alive"] is False and out["waited"] is True
    assert out["results"] == [False, True]
    assert out["reports"] == [["UE_00001", db_text("eLogMsg_CoreApiBase_TID_001")]]
    assert out["managers"] == [["lifemgr", "POLICY", None]]
    assert out["after"][:2] == [True, []]


@pytest.mark.parametrize("first", ["coreapibase", "lifemgr"])
def test_loading_binds_the_lifecycle_manager(first):
    # the control API imports the lifecycle manager at load, whichever of the
    # two is imported first (no import cycle between them)
    r = run_py("""
import sys
import _rfw.fwssys.fwctrl.%s
import _rfw.fwssys.fwctrl.coreapibase as a, zeqkitrte._vexa._rfw.fwssys.fwctrl.coreapibase as b
from _rfw.fwssys.fwcore.lc.lifemgr import _LcManager
B = a._CoreApiBase
print(a is b, B.FwApiIsFwAvailable(), B.FwApiJoinTasks(), sys._is_gil_enabled(), a._LcManager is _LcManager)
print([k for k in vars(a) if not k.startswith('__')])
""" % ("coreapibase" if first == "coreapibase" else "coreapiconn\nimport _rfw.fwssys.fwcore.lc.lifemgr"))
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "True False (0, None) False True"
    assert lines[1] == str(["os", "ILcFailure", "logport", "vlogport", "_TimeTools", "_SystemInfo", "_FwVersion",
                            "_CoreApiConnectorAP", "_EFwErrorCode", "_CoreRteConfig", "_ECoreTextID",
                            "_CoreTDbEngine", "_LcManager", "_CoreApiBase"])


# ------------------------------------------------------------ forwarding

# (operation, args, kwargs, answer without connector, connector's subclass call, answer with it)
FORWARDS = [
    ("FwApiIsFwAvailable", (), {}, False, None, True),
    ("FwApiIsXTaskRunning", (8,), {}, False, ("_IsXTaskRunning", (8,), {}), "running?"),
    ("FwApiStopZeqFW", (), {}, False, ("_StopFW", (), {}), "stopped"),
    ("FwApiJoinZeqFW", (), {}, False, ("_JoinFW", (), {}), "joined"),
    ("FwApiJoinTasks", (["t"], 4), {}, (0, None), ("_JoinTasks", (["t"],), {"timeout_": 4}), (3, ["t-left"])),
    ("FwApiJoinTasks", (), {}, (0, None), ("_JoinTasks", (None,), {"timeout_": None}), (3, ["t-left"])),
    ("FwApiJoinProcesses", (), {"procs_": ["p"], "timeout_": 1.5}, (0, None),
     ("_JoinProcesses", (["p"],), {"timeout_": 1.5}), (2, ["p-left"])),
    ("FwApiTerminateProcesses", (["p"],), {}, 0, ("_TerminateProcesses", (["p"],), {}), 5),
]


def test_forwarding_without_and_with_a_connector():
    for op, args, kwargs, off, _, _ in FORWARDS:
        assert getattr(B, op)(*args, **kwargs) == off, op
    assert B.FwApiIsLcErrorFree() is _LcFailure.IsLcErrorFree()
    assert B.FwApiGetLcFailure() is _LcFailure._GetLcFailure()
    independent = [B.FwApiGetZeqkitRteVer(), B.FwApiGetZeqkitFeVer(), B.FwApiGetPythonVer(), B.FwApiGetPlatform(),
                   B.FwApiAvailableCpuCoresCount(), B.FwApiIsFTPythonVersion()]
    assert independent == [RTE_VER, _FwVersion._GetFeVersionInfo(bSkipPrefix_=True), _SystemInfo._GetPythonVer(),
                           _SystemInfo._GetPlatform(), _SystemInfo._GetCpuCoresCount(),
                           _SystemInfo._IsPyVersionSupportedOfficialFTPython()]
    c = RecConn()
    c._FwCNSetFwApiLock(threading.RLock())
    c._FwCNPublishCoreApiConnector()
    for op, args, kwargs, _, call, on in FORWARDS:
        del c.calls[:]
        assert getattr(B, op)(*args, **kwargs) == on and c.calls == ([call] if call else []), op
    assert (B.FwApiIsLcErrorFree(), B.FwApiGetLcFailure()) == ("error-free?", "failure")
    assert [B.FwApiGetZeqkitRteVer(), B.FwApiGetZeqkitFeVer(), B.FwApiGetPythonVer(), B.FwApiGetPlatform(),
            B.FwApiAvailableCpuCoresCount(), B.FwApiIsFTPythonVersion()] == independent
    assert cab is cab_full and B.__bases__ == (object,) and "__slots__" not in vars(B)
    B()  # does nothing


def test_forwarding_hands_timeout_by_keyword(monkeypatch):
    seen = []
    for name in ("_APJoinTasks", "_APJoinProcesses", "_APTerminateProcesses", "_APIsXTaskRunning"):
        monkeypatch.setattr(AP, name, staticmethod(lambda *a, _n=name, **k: seen.append((_n, a, k)) or _n))
    assert B.FwApiJoinTasks("ts", 2) == "_APJoinTasks"
    assert B.FwApiJoinProcesses(timeout_=3) == "_APJoinProcesses"
    assert B.FwApiTerminateProcesses() == "_APTerminateProcesses"
    assert B.FwApiIsXTaskRunning(xtUID_=6) == "_APIsXTaskRunning"
    assert seen == [("_APJoinTasks", ("ts",), {"timeout_": 2}), ("_APJoinProcesses", (None,), {"timeout_": 3}),
                    ("_APTerminateProcesses", (None,), {}), ("_APIsXTaskRunning", (6,), {})]
