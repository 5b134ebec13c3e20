"""Subsystem feature switches and the subsystem share: the switch table, the
flag test, the once-only warnings about disabled subsystems, the
keyboard-interrupt booking, the main task, the run-state holder and the
native table.

The switches read the run-time configuration the share bound at its import,
natively: a test that needs a policy sets it on the real configuration in a
fresh interpreter before anything freezes it."""
import enum
import json
import textwrap
import threading
import time

import pytest

from conftest import run_py
import _rfw.fwssys.assys.svcsshare as ss
import zeqkitrte._vexa._rfw.fwssys.assys.svcsshare as ss_full
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwa.corerteconfig as rc
from _rfw.fwssys.assys.ifs.ifliferunstate import _HCSLZ
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd, _ESubSysID
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

SSC, SH = ss._SSC, ss._SvcSShare
F = SSC._ESSCF


def text(tid):
    return _CoreTDbEngine.GetText(tid)


@pytest.fixture
def share():
    """Restores the share's state and records the reports it makes."""
    saved = {n: getattr(SH, n) for n in ("_SvcSShare__lstWng", "_SvcSShare__numKBI", "_SvcSShare__theMXT",
                                         "_SvcSShare__theLck")}
    holder = SH._HMDivCE()
    got = []
    mp = pytest.MonkeyPatch()
    mp.setattr(lp, "_XLogErrorEC", lambda errCode_, msg_=None, bECSM_=False: got.append((errCode_.name, msg_)))
    mp.setattr(vp, "_LogUrgentWarning", lambda msg_, bForce_=False: got.append(("URGENT", msg_, bForce_)))
    SH._SvcSShare__lstWng = None
    yield got
    mp.undo()
    for n, v in saved.items():
        setattr(SH, n, v)
    SH._HMDivCG(holder)


# In a fresh interpreter: the policies given are set on the configuration
# that importing the share created; reports are recorded as in the fixture.
PRELUDE = r"""
import json, sys, threading
import _rfw.fwssys.assys.svcsshare as ss
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfwa.corerteconfig as rc
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd, _ESubSysID
from _rfw.fwtdb.coretdbengine import _ECoreTextID
from zeqkitrte.api.cconsts import ERtePolicyID as P
SSC, SH, C = ss._SSC, ss._SvcSShare, rc._CoreRteConfig
REPORTS = []
lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: REPORTS.append([errCode_.name, msg_])
vp._LogUrgentWarning = lambda msg_, bForce_=False: REPORTS.append(["URGENT", msg_, bForce_])
for p in POLICIES:
    C._ConfigureRtePolicy(eval(p))
OUT = {}
"""


def scenario(code, policies=(), timeout=120):
    r = run_py(f"POLICIES = {list(policies)!r}\n" + PRELUDE + textwrap.dedent(code)
               + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


SWITCHES = ["_IsSubsysXMsgEnabled", "_IsSubsysXmpEnabled", "_IsSubsysXmpXcpTrackingDisabled",
            "_IsSubsysTmrConfigured", "_IsInternalQueueSupportEnabled", "_IsSelfExternalMessagingEnabled",
            "_IsAnonymousAddressingEnabled", "_IsAutoCreateClusterEnabled", "_IsNegativeDispatchFiltersEnabled",
            "_IsCustomPayloadSerDesEnabled", "_IsSenderExternalQueueSupportMandatory"]
FUNCTIONS = ["_IsSubsysMsgDisabled", "_IsSubsysMPDisabled", "_IsSubsysTmrDisabled", "_IsSubsysMPXcpTrackingDisabled",
             "_IsInternalQueueSupportEnabled", "_IsSenderExternalQueueSupportMandatory",
             "_IsCustomPayloadSerDesEnabled", "_IsAutoCreateClusterEnabled", "_IsAnonymousAddressingEnabled",
             "_IsSelfExternalMessagingEnabled", "_IsNegativeDispatchFiltersEnabled"]


@pytest.mark.parametrize("policies, answers, functions", [
    ([], [True, True, False, False, False, False, False, True, False, False, False],
     [False, False, True, False, False, False, False, True, False, False, False]),
    (["P.eDisableSubSystemMessaging"], [False, True, False, False, False, False, False, True, False, False, False],
     [True, False, True, False, False, False, False, True, False, False, False]),
    (["P.eDisableSubSystemMultiProcessing"], [True, False, True, False, False, False, False, True, False, False, False],
     [False, True, True, True, False, False, False, True, False, False, False]),
    (["P.eDisableExceptionTrackingOfChildProcesses"],
     [True, True, True, False, False, False, False, True, False, False, False],
     [False, False, True, True, False, False, False, True, False, False, False]),
])
def test_switch_table(policies, answers, functions):
    out = scenario(f"""
        OUT["ssc"] = [getattr(SSC, q)() for q in {SWITCHES!r}]
        OUT["functions"] = [getattr(ss, f)() for f in {FUNCTIONS!r}]
        OUT["share"] = [SH._IsSubsysDisabled(s) for s in (_ESubSysID.eMsg, _ESubSysID.eMP, _ESubSysID.eTmr)]
        OUT["bound"] = SSC._SSC__RTE_CFG is C._GetInstance()
    """, policies=policies)
    assert out["ssc"] == answers
    assert out["functions"] == functions
    assert out["share"] == functions[:3]
    assert out["bound"] is True


def test_the_bound_configuration_is_kept_after_its_clean_up():
    out = scenario("""
        bound = SSC._SSC__RTE_CFG
        bound.CleanUp()
        new = C._GetInstance()
        C._ConfigureRtePolicy([P.eDisableSubSystemMessaging, P.eDisableLogRDConsoleSink])
        OUT["r"] = [SSC._SSC__RTE_CFG is bound, ss._IsSubsysMsgDisabled(), ss._GetRteConfig() is new,
                    ss._IsLogRDConsoleSinkEnabled(), ss._IsRteCfgFrozen()]
        C._GetInstance(bFreeze_=True)
        OUT["frozen"] = ss._IsRteCfgFrozen()
    """, policies=["P.eDisableSubSystemMessaging"])
    # the switches keep asking the cleaned-up configuration (all False); the configuration functions the new one
    assert out["r"] == [True, False, True, False, False]
    assert out["frozen"] is True


def test_feature_mask_and_flag_test():
    assert [(m.name, m.value) for m in F] == [
        ("eSubsysTmrMgr", 2), ("eIntQueueSupport", 4), ("eSelfExtMessaging", 8), ("eAutoCreateCluster", 16),
        ("eAnonymousAddressing", 32), ("eCustomPayloadSerDes", 64), ("eNegativeDispatchFilters", 128),
        ("eMandatorySenderExtQueue", 256)]
    assert F.__bases__ == (enum.IntFlag,) and F.eNone == 0 and F.__qualname__ == "_SSC._ESSCF"
    mask = SSC._SSC__SUBSYSTEM_CONFIG_BM
    assert mask == 16 and type(mask) is F
    test = F._ESSCF__IsSubsysFlagSet
    assert test(mask, F.eAutoCreateCluster) and not test(mask, F.eNone)
    assert test(mask, []) is True and test(16, F.eAutoCreateCluster) is False
    assert test(mask, [F.eAutoCreateCluster, F.eAnonymousAddressing]) is False
    assert test(mask, (F.eAutoCreateCluster,)) is False  # a tuple is one flag

    class Other(enum.IntFlag):
        X = 16

    assert test(mask, Other.X) is False
    assert F._IsAutoCreateClusterSet(mask) and not F._IsSubsysTmrMgrSet(mask)
    assert F.eAutoCreateCluster._compactName == "AutoCreateCluster" and F.eNone._compactName == "None"
    assert (F.eAutoCreateCluster | F.eSubsysTmrMgr)._compactName == (F.eAutoCreateCluster | F.eSubsysTmrMgr).name[1:]


def test_module_level_and_entry_points():
    assert ss is ss_full
    names = [k for k in vars(ss) if not k.startswith("__")]
    assert names.index("_SSC") < names.index("_SvcSShare") < names.index("_HMDivCF")
    assert names[names.index("_HMDivCF"):][:22] == [
        "_HMDivCF", "_IsRteCfgFrozen", "_IsLogRDConsoleSinkEnabled", "_IsLogRDActiveServiceRequired", "_GetRteConfig",
        "_IsSubsysDisabled", "_WarnOnDisabledSubsys", "_IsSubsysTmrDisabled", "_WarnOnDisabledSubsysTmr",
        "_IsSubsysMPDisabled", "_WarnOnDisabledSubsysMP", "_IsSubsysMPXcpTrackingDisabled", "_IsSubsysMsgDisabled",
        "_WarnOnDisabledSubsysMsg", "_BookKBI", "_IsInternalQueueSupportEnabled",
        "_IsSenderExternalQueueSupportMandatory", "_IsCustomPayloadSerDesEnabled", "_IsAutoCreateClusterEnabled",
        "_IsAnonymousAddressingEnabled", "_IsSelfExternalMessagingEnabled", "_IsNegativeDispatchFiltersEnabled"]
    # the per-message answers are functions of the module's own table (plain C functions)
    for f in FUNCTIONS + ["_HMDivCF", "_IsSubsysDisabled", "_WarnOnDisabledSubsysMsg"]:
        fn = getattr(ss, f)
        assert type(fn).__name__ == "builtin_function_or_method" and fn.__self__ is ss, f
    for q in SWITCHES:
        assert type(SSC.__dict__[q]) is staticmethod and SSC.__dict__[q].__func__.__self__ is ss, q
    with pytest.raises(TypeError):
        ss._IsSubsysDisabled()
    with pytest.raises(TypeError):
        ss._WarnOnDisabledSubsysMsg(bForce=True)
    assert ss._IsSubsysDisabled(eSSysID_=_ESubSysID.eCore) is False


def test_disabled_subsystem_warned_once():
    out = scenario("""
        annex = _ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg
        OUT["check"] = [ss._IsSubsysMsgDisabled(), SH._SvcSShare__lstWng, list(REPORTS)]
        OUT["warn"] = [ss._WarnOnDisabledSubsysMsg(), ss._WarnOnDisabledSubsys(_ESubSysID.eMsg),
                       SH._WarnOnDisabledSubsys(_ESubSysID.eMsg), SH._SvcSShare__CheckOnDisabledSubsys(_ESubSysID.eMsg)]
        OUT["forced"] = ss._WarnOnDisabledSubsysMsg(bForce_=True, annexID_=annex)
        OUT["timer"] = [ss._IsSubsysTmrDisabled(), ss._WarnOnDisabledSubsysTmr(), ss._WarnOnDisabledSubsysTmr()]
        OUT["mp"] = [ss._WarnOnDisabledSubsysMP(True, _ECoreTextID.eMisc_Shared_Disabled_Subsys_MP),
                     ss._WarnOnDisabledSubsysMP(bForce_=True, annexID_="a plain string")]
        OUT["listed"] = list(SH._SvcSShare__lstWng)
        SH._DepInjection(_EDepInjCmd.eDeInject)
        OUT["after"] = [SH._SvcSShare__lstWng, ss._WarnOnDisabledSubsysMsg(), list(SH._SvcSShare__lstWng)]
        OUT["reports"] = REPORTS
    """, policies=["[P.eDisableSubSystemMessaging]"])
    msg = text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_003)
    mp = text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_002)
    fmt = text(_ECoreTextID.eMisc_Shared_FmtStr_012)
    assert out["check"] == [True, None, []]
    assert out["warn"] == [True, True, True, True] and out["forced"] is True
    assert out["timer"] == [True, True, True] and out["mp"] == [False, False]
    assert out["listed"] == [400, 300]
    assert out["after"] == [None, True, [400]]
    assert out["reports"] == [
        ["UE_00241", msg],
        ["UE_00241", msg[:-1] + ":" + fmt.format(text(_ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg))],
        ["UE_00239", text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_001)],
        ["UE_00241", msg]]
    assert mp  # multiprocessing is enabled here: never reported


def test_multiprocessing_warning_with_an_annex():
    out = scenario("""
        OUT["r"] = [ss._WarnOnDisabledSubsysMP(annexID_=_ECoreTextID.eMisc_Shared_Disabled_Subsys_MP),
                    ss._WarnOnDisabledSubsysMP(bForce_=True, annexID_="a plain string"), REPORTS]
    """, policies=["P.eDisableSubSystemMultiProcessing"])
    mp = text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_002)
    annex = text(_ECoreTextID.eMisc_Shared_FmtStr_012).format(text(_ECoreTextID.eMisc_Shared_Disabled_Subsys_MP))
    assert out["r"] == [True, True, [["UE_00240", mp[:-1] + ":" + annex], ["UE_00240", mp]]]


@pytest.mark.parametrize("sysID, disabled", [
    (_ESubSysID.eMsg, False), (_ESubSysID.eMP, False), (_ESubSysID.eTmr, True), (_ESubSysID.eCore, False),
    (_ESubSysID.eLogging, False), (_ESubSysID.eIPC, False), (_ESubSysID.eSupervisor, False),
    (_ESubSysID.eErrH, False), (400, True), (None, True),
])
def test_disabled_check_without_policies(share, sysID, disabled):
    assert ss._IsSubsysDisabled(sysID) is disabled
    assert SH._SvcSShare__CheckOnDisabledSubsys(sysID, bWarn_=False) is disabled
    assert share == []
    if sysID is not _ESubSysID.eTmr:
        assert ss._WarnOnDisabledSubsys(sysID, bForce_=True) is disabled
        assert share == [] and SH._SvcSShare__lstWng is None


def test_enabled_subsystem_with_force_reports_nothing(share):
    assert ss._WarnOnDisabledSubsysMsg(bForce_=True) is False and ss._WarnOnDisabledSubsysMP(True) is False
    assert share == [] and SH._SvcSShare__lstWng is None


def test_keyboard_interrupts_and_injection(share):
    SH._DepInjection(_EDepInjCmd.eInject)
    lock = SH._SvcSShare__theLck
    assert ss._BookKBI("stop!") == 1 and SH._BookKBI("again", bIgnoreWng_=True) == 2
    assert share == [("URGENT", "stop!", True)]
    SH._DepInjection(_EDepInjCmd.eDeInject)
    assert SH._SvcSShare__numKBI == 2 and SH._SvcSShare__theLck is lock
    for cmd in (_EDepInjCmd.eReInject, _EDepInjCmd.eFinalize, _EDepInjCmd.eDontCare):
        ss._BookKBI(None, bIgnoreWng_=True)
        SH._DepInjection(cmd)
        assert SH._SvcSShare__numKBI == 0 and SH._SvcSShare__theLck is not lock
        lock = SH._SvcSShare__theLck


class SlowReleaseLock:
    """A share lock whose holder dawdles right after giving it back, so that
    other bookings run in between."""

    def __init__(self):
        self._l = threading.RLock()

    def acquire(self, *args, **kwargs):
        return self._l.acquire(*args, **kwargs)

    def release(self):
        self._l.release()
        time.sleep(0.0005)

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


@pytest.mark.parametrize("lock", [None, SlowReleaseLock])
def test_concurrent_bookings_answer_each_count_once(share, lock):
    SH._DepInjection(_EDepInjCmd.eInject)
    if lock is not None:
        SH._SvcSShare__theLck = lock()
    answers, go = [], threading.Barrier(8)

    def book():
        go.wait(timeout=30)
        answers.extend(ss._BookKBI(None, bIgnoreWng_=True) for _ in range(100 if lock else 300))

    threads = [threading.Thread(target=book) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    n = len(answers)
    assert n == (800 if lock else 2400) and sorted(answers) == list(range(1, n + 1)) and SH._SvcSShare__numKBI == n


def test_main_task(share):
    class Task:
        isAttachedToFW = True

    t = Task()
    assert SH._GetMainXTask() is None
    SH._SetMainXTask(t)
    assert SH._GetMainXTask() is t
    t.isAttachedToFW = False
    assert SH._GetMainXTask() is None
    t.isAttachedToFW = True
    assert SH._GetMainXTask() is None  # dropped for good
    SH._SetMainXTask(t)
    SH._DepInjection(_EDepInjCmd.eDeInject)
    assert SH._GetMainXTask() is None


def test_run_state_holder(share):
    holder = SH._HMDivCE()
    assert type(holder) is _HCSLZ and ss._HMDivCF() is holder and holder._HMLZAC() is False
    assert SH._SvcSShare__rteSt is holder

    class Holder(_HCSLZ):
        __slots__ = ()

    h = Holder()
    SH._HMDivCG(h)
    assert ss._HMDivCF() is h and SH._HMDivCE() is h and SH._SvcSShare__rteSt is h
    SH._DepInjection(_EDepInjCmd.eDeInject)
    SH._DepInjection(_EDepInjCmd.eInject)
    assert ss._HMDivCF() is h
    del h
    assert type(ss._HMDivCF()) is Holder  # the share keeps what it was given


def test_configuration_functions():
    cfg = rc._CoreRteConfig._GetInstance()
    assert ss._GetRteConfig() is cfg
    assert ss._IsRteCfgFrozen() is cfg._isRteCfgFrozen
    assert ss._IsLogRDConsoleSinkEnabled() is True and ss._IsLogRDActiveServiceRequired() is False
    assert ss._IsSubsysMPXcpTrackingDisabled() is False and ss._IsSubsysMPDisabled() is False
    assert ss._IsAutoCreateClusterEnabled() is True and ss._IsNegativeDispatchFiltersEnabled() is False
    assert SH().__class__ is SH and not hasattr(SH(), "__dict__")


def test_loading_first_creates_the_configuration_later_requests_change():
    r = run_py("import sys\nimport _rfw.fwssys.assys.svcsshare as ss, zeqkitrte._vexa._rfw.fwssys.assys.svcsshare"
               " as full\nimport _rfwa.corerteconfig as rc\n"
               "from zeqkitrte.api.cconsts import ERtePolicyID as P\n"
               "cfg = rc._CoreRteConfig._CoreRteConfig__sgltn\n"
               "before = [ss is full, cfg is ss._SSC._SSC__RTE_CFG, ss._IsSubsysMsgDisabled()]\n"
               "rc._CoreRteConfig._ConfigureRtePolicy(P.eDisableSubSystemMessaging)\n"
               "print(before, ss._IsSubsysMsgDisabled(), ss._IsLogRDActiveServiceRequired(), sys._is_gil_enabled())\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "[True, True, False] True False False"


def test_native_table():
    out = scenario("""
        import ctypes
        B, I, O = ctypes.c_bool, ctypes.c_int, ctypes.py_object
        fb = ctypes.PYFUNCTYPE(B)
        names = ["RunStateHolder", "IsSubsysMsgDisabled", "IsSubsysMPDisabled", "IsSubsysTmrDisabled",
                 "IsSubsysMPXcpTrackingDisabled", "IsSubsysDisabled", "WarnOnDisabledSubsysMsg",
                 "WarnOnDisabledSubsysMP", "WarnOnDisabledSubsysTmr", "IsInternalQueueSupportEnabled",
                 "IsSenderExternalQueueSupportMandatory", "IsCustomPayloadSerDesEnabled",
                 "IsAutoCreateClusterEnabled", "IsAnonymousAddressingEnabled", "IsSelfExternalMessagingEnabled",
                 "IsNegativeDispatchFiltersEnabled", "IsRteCfgFrozen", "IsLogRDActiveServiceRequired",
                 "IsLogRDConsoleSinkEnabled", "GetRteConfig"]
        types_ = {"RunStateHolder": ctypes.PYFUNCTYPE(ctypes.c_void_p), "IsSubsysDisabled": ctypes.PYFUNCTYPE(I, O),
                  "GetRteConfig": ctypes.PYFUNCTYPE(ctypes.c_void_p)}
        for w in ("Msg", "MP", "Tmr"):
            types_["WarnOnDisabledSubsys" + w] = ctypes.PYFUNCTYPE(I, I, O)
        for n in ("IsRteCfgFrozen", "IsLogRDActiveServiceRequired", "IsLogRDConsoleSinkEnabled"):
            types_[n] = ctypes.PYFUNCTYPE(I)
        class Api(ctypes.Structure):
            _fields_ = [("version", I)] + [(n, types_.get(n, fb)) for n in names]
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        api = Api.from_address(get(ss._CAPI, b"zeqkitrte._vexa._rfw.fwssys.assys.svcsshare._CAPI"))
        answers = lambda: [getattr(api, n)() for n in names[1:5] + names[9:16]]
        OUT["version"] = api.version
        OUT["holder"] = api.RunStateHolder() == id(ss._HMDivCF())
        OUT["answers"] = answers()
        OUT["functions"] = [getattr(ss, f)() for f in ["_IsSubsysMsgDisabled", "_IsSubsysMPDisabled",
            "_IsSubsysTmrDisabled", "_IsSubsysMPXcpTrackingDisabled", "_IsInternalQueueSupportEnabled",
            "_IsSenderExternalQueueSupportMandatory", "_IsCustomPayloadSerDesEnabled", "_IsAutoCreateClusterEnabled",
            "_IsAnonymousAddressingEnabled", "_IsSelfExternalMessagingEnabled", "_IsNegativeDispatchFiltersEnabled"]]
        OUT["ids"] = [api.IsSubsysDisabled(s) for s in list(_ESubSysID) + [400]]
        OUT["warn"] = [api.WarnOnDisabledSubsysMsg(0, None), api.WarnOnDisabledSubsysMP(1, None), REPORTS[:]]
        OUT["config"] = [api.IsRteCfgFrozen(), api.IsLogRDActiveServiceRequired(), api.IsLogRDConsoleSinkEnabled(),
                         api.GetRteConfig() == id(C._GetInstance())]
    """, policies=["[P.eDisableSubSystemMultiProcessing, P.eDisableLogRDConsoleSink]"])
    assert out["version"] == 2 and out["holder"] is True
    assert out["answers"] == out["functions"] == [False, True, True, True, False, False, False, True, False, False,
                                                  False]
    assert out["ids"] == [0, 0, 0, 0, 0, 1, 0, 1, 1]
    assert out["warn"] == [0, 1, [["UE_00240", text(_ECoreTextID.eLogMsg_FwSubsysShare_TID_002)]]]
    assert out["config"] == [0, 0, 0, True]


# Eight threads ask the switches and the configuration while one thread
# configures and another freezes: every mask read is one that a committed
# request left, and the answers agree with the final state.
CONCURRENCY = """
    import random
    cfg = C._GetInstance()
    F = rc._EFwRtePolicyID
    committed = {int(cfg._CoreRteConfig__bm)}
    requests = [P.eDisableSubSystemMultiProcessing, P.eDisableSubSystemMessaging, P.eDisableLogRDConsoleSink,
                P.eEnableAutoStop, (1,), None, P.eEnableForcedAutoStop, None]
    stop, go = threading.Event(), threading.Barrier(10)
    seen, odd = set(), []
    def reader():
        go.wait(timeout=30)
        while not stop.is_set():
            m = cfg._CoreRteConfig__bm
            seen.add(int(m))
            if bool(m & F.bfDisableSubSysXMP) != bool(m & F.bfDisableSubSysXMPXcpTracking):
                odd.append(int(m))
            for f in (ss._IsSubsysMsgDisabled, ss._IsSubsysMPDisabled, ss._IsAnonymousAddressingEnabled,
                      ss._WarnOnDisabledSubsysMP, ss._IsRteCfgFrozen, ss._HMDivCF):
                f()
            cfg._isValid, cfg._isFrozen, cfg._isAutoStopEnabled
    def configure():
        go.wait(timeout=30)
        for r in requests:
            C._ConfigureRtePolicy(r)
            committed.add(int(cfg._CoreRteConfig__bm))
    def freeze():
        go.wait(timeout=30)
        C._GetInstance(bFreeze_=True)
    ts = [threading.Thread(target=reader) for _ in range(8)] + [threading.Thread(target=configure),
                                                                 threading.Thread(target=freeze)]
    for t in ts: t.start()
    ts[-2].join(timeout=60); ts[-1].join(timeout=60)
    stop.set()
    for t in ts: t.join(timeout=60)
    OUT["alive"] = [t.is_alive() for t in ts]
    OUT["unknown"] = sorted(seen - committed)
    OUT["odd"] = odd[:3]
    OUT["final"] = [ss._IsSubsysMPDisabled() == cfg._isSubSystemMultiProcessingDisabled, cfg._isFrozen,
                    ss._IsRteCfgFrozen() == cfg._isFrozen]
"""


def test_concurrent_queries_see_whole_requests():
    out = scenario(CONCURRENCY, timeout=180)
    assert out["alive"] == [False] * 10
    assert out["unknown"] == [] and out["odd"] == []
    assert out["final"][0] is True and out["final"][2] is True
