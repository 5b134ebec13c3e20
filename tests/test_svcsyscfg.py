"""Subsystem configurations: the base with its refusals, the header format
switches, the logging, IPC and supervisor configurations, built on real
start-up policies and start-up configurations."""
import pytest

from lifeproxy_support import PASS, startup_config
import _rfw.fwssys.fwcore.config.svcsyscfg as sc
import zeqkitrte._vexa._rfw.fwssys.fwcore.config.svcsyscfg as sc_full
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from _rfw.fwssys.fwcore.types.commontypes import _ESubSysID, _FwIntEnum
from _rfw.fwssys.fwcore.types.commontypes2 import _AOCommon, _ProtAbsSlotsObject
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E, _ECoreTextID as T

HF = sc._LogHeaderFormat
SWITCHES = ["isUniqueIDEnabled", "isTimestampEnabled", "isTaskNameEnabled", "isTaskIDEnabled", "isFuncNameEnabled",
            "isFileNameEnabled", "isLineNoEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled",
            "isExecUnitNumEnabled", "isErrorImpactEnabled", "isTaskExecutionPhaseEnabled"]
KEYWORDS = ["uniqueID_", "timestamp_", "taskName_", "taskID_", "funcName_", "fileName_", "lineNo_", "callstack_",
            "rbyinfo_", "xrn_", "errImp_", "xphaseID_"]


def switches(hf):
    return [getattr(hf, s) for s in SWITCHES]


def on(*names):
    return [s in names for s in SWITCHES]


def missing_clean_ups():
    return _AOCommon._AOCommon__totalNumMissingManagedCleanup


@pytest.fixture(autouse=True)
def no_supervisor_left():
    yield
    sc._SSConfigSupervisor._SSConfigSupervisor__sgltn = None


@pytest.fixture
def release_mode_off(monkeypatch):
    """Start-up policies made meanwhile run outside release mode."""
    monkeypatch.setattr(_CoreStartupPolicy, "_CoreStartupPolicy__SUP_BM", _CoreStartupPolicy._ESUPFlag.ebfNone)


def policy_of(cfg):
    return cfg._CoreStartupConfig__sup


def cleaned_policy():
    pol = _CoreStartupPolicy(PASS)
    pol.CleanUpByOwnerRequest(PASS)
    return pol


# ============================================================ module and entity ids

def test_module_level_and_one_module_object():
    assert sc is sc_full
    assert [k for k in vars(sc) if not k.startswith("__")] == [
        "_FwSSysConfigBase", "_LogHeaderFormat", "_SSConfigLogging", "_SSConfigSupervisor", "_SSConfigIPC"]
    assert sc._FwSSysConfigBase.__bases__ == (_ProtAbsSlotsObject,) and HF.__bases__ == (_ProtAbsSlotsObject,)
    for cls in (sc._SSConfigLogging, sc._SSConfigSupervisor, sc._SSConfigIPC):
        assert cls.__bases__ == (sc._FwSSysConfigBase,)
    assert sc._FwSSysConfigBase.__slots__ == ("__sp", "__sc", "__sid")


@pytest.mark.parametrize("owner, name, first, count, named", [
    (sc._SSConfigLogging, "_ELoggingConfigEntityID", 200, 9, {205: "eLogPORT__CleanUp", 208: "eLogConfig__Setup"}),
    (sc._SSConfigIPC, "_EIpcConfigEntityID", 100, 15, {100: "eAbsFwService__CleanFwsTable",
                                                       106: "eAutoEnclosedThreadsBag",
                                                       114: "eApiXtorHelper__SetUp"}),
])
def test_entity_ids(owner, name, first, count, named):
    ids = getattr(owner, name)
    assert issubclass(ids, _FwIntEnum) and ids.__qualname__ == f"{owner.__name__}.{name}"
    assert [m.value for m in ids] == list(range(first, first + count))
    for value, member in named.items():
        assert ids(value).name == member
    for outside in (first - 1, first + count):
        with pytest.raises(ValueError):
            ids(outside)


# ============================================================ header format

@pytest.mark.parametrize("fw, rel, expected", [
    (True, False, [s != "isTaskIDEnabled" for s in SWITCHES]),
    (False, True, on("isTimestampEnabled", "isTaskNameEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled")),
    (True, True, on("isTimestampEnabled", "isTaskNameEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled")),
    (False, False, on("isUniqueIDEnabled", "isTimestampEnabled", "isTaskNameEnabled", "isCallstackEnabled",
                      "isRaisedByInfoEnabled")),
])
def test_header_format_switches_from_output_and_release_mode(fw, rel, expected):
    hf = HF.CreateLogHeaderFormat(PASS, fw, rel)
    try:
        assert type(hf) is HF and hf._isValid and switches(hf) == expected
        assert str(hf) == "" and hf._ToString() == ""
    finally:
        hf.CleanUpByOwnerRequest(PASS)


def test_header_format_keeps_the_user_flag_as_given():
    hf = HF(PASS, 0, False)
    try:
        assert hf.isFuncNameEnabled == 0 and type(hf.isFuncNameEnabled) is int
    finally:
        hf.CleanUpByOwnerRequest(PASS)


@pytest.mark.parametrize("update, changed", [
    ({"callstack_": False}, {"isCallstackEnabled": False, "isRaisedByInfoEnabled": False}),
    ({"callstack_": False, "rbyinfo_": True}, {"isCallstackEnabled": False, "isRaisedByInfoEnabled": True}),
    ({"rbyinfo_": False}, {"isRaisedByInfoEnabled": False}),
    ({"timestamp_": None}, {}),
    ({}, {}),
    ({"taskID_": True, "xphaseID_": False, "uniqueID_": "kept"}, {"isTaskIDEnabled": True,
                                                                   "isTaskExecutionPhaseEnabled": False,
                                                                   "isUniqueIDEnabled": "kept"}),
])
def test_header_format_update(update, changed):
    hf = HF(PASS, True, False)
    try:
        before = dict(zip(SWITCHES, switches(hf)))
        assert hf._Update(**update) is None
        assert dict(zip(SWITCHES, switches(hf))) == {**before, **changed}
    finally:
        hf.CleanUpByOwnerRequest(PASS)


def test_header_format_update_takes_keywords_only_and_clean_up_needs_the_pass():
    hf = HF(PASS, True, False)
    with pytest.raises(TypeError):
        hf._Update(True)
    with pytest.raises(TypeError):
        hf._Update(unknown_=True)
    hf.CleanUpByOwnerRequest(PASS + 1)
    assert hf._isValid
    hf.CleanUpByOwnerRequest(PASS)
    assert not hf._isValid and switches(hf) == [None] * 12 and hf._ToString() is None and str(hf) == ""
    assert HF.__slots__ == ("__uid", "__ts", "__tn", "__tid", "__fcn", "__fn", "__no", "__cs", "__ri", "__xrn",
                            "__ei", "__xph")


# ============================================================ base

def test_base_construction_and_clean_up(fw_reports):
    cfg = startup_config()
    pol = policy_of(cfg)
    base = sc._FwSSysConfigBase(PASS, _ESubSysID.eLogging, pol, cfg)
    assert (base.isValid, base.subsystemID, base.coreStartupPolicy, base.coreStartupConfig) == (
        True, _ESubSysID.eLogging, pol, cfg)
    assert base._ToString() == E.GetText(T.eMisc_Shared_FmtStr_006).format("_FwSSysConfigBase")
    base.CleanUpByOwnerRequest(PASS + 1)
    assert base.isValid
    base.CleanUpByOwnerRequest(PASS)
    assert (base.isValid, base.subsystemID, base.coreStartupPolicy, base.coreStartupConfig, base._ToString()) == (
        False, None, None, None, None)
    assert pol.isValid and cfg._isValid and fw_reports == []  # the policy and configuration stay their owner's


@pytest.mark.parametrize("case", ["plain integer", "invalid policy", "invalid start-up configuration"])
def test_base_refusals(fw_reports, case):
    cfg = startup_config()
    pol, sid = policy_of(cfg), _ESubSysID.eLogging
    if case == "plain integer":
        sid = 101
    elif case == "invalid policy":
        pol = cleaned_policy()
    else:
        cfg = startup_config(valid=False)
    base = sc._FwSSysConfigBase(PASS, sid, pol, cfg)
    assert fw_reports == ["VFE_00056"]
    assert (base.isValid, base.subsystemID, base.coreStartupPolicy, base.coreStartupConfig) == (
        False, None, None, None)
    assert base._myPPass is None  # cleaned up by its own pass
    base.CleanUpByOwnerRequest(PASS)
    assert fw_reports == ["VFE_00056"]


def test_repeated_construction_leaves_a_configuration_as_it_is():
    cfg = startup_config()
    ipc = sc._SSConfigIPC(PASS, policy_of(cfg), cfg)
    ipc.__init__(PASS, cleaned_policy(), startup_config(valid=False))
    assert ipc.isValid and ipc.coreStartupConfig is cfg
    ipc.CleanUpByOwnerRequest(PASS)


# ============================================================ logging configuration

def test_logging_configuration_outside_release_mode(release_mode_off):
    cfg = startup_config(["--fw-log-level", "warning", "--disable-log-highlighting"])
    lg = sc._SSConfigLogging(PASS, policy_of(cfg), cfg)
    assert lg.isValid and lg.subsystemID is _ESubSysID.eLogging
    assert (lg.isZeqExceptionReleaseModeEnabled, lg.isLogHighlightingEnabled, lg.fwLogLevel, lg.userLogLevel) == (
        False, False, cfg._fwLogLevel, cfg._userLogLevel)
    assert switches(lg.fwLogHeaderFormat) == [s != "isTaskIDEnabled" for s in SWITCHES]
    assert switches(lg.userLogHeaderFormat) == on("isUniqueIDEnabled", "isTimestampEnabled", "isTaskNameEnabled",
                                                  "isCallstackEnabled", "isRaisedByInfoEnabled")
    assert lg.fwLogHeaderFormat._myPPass == PASS  # the formats carry the configuration's own pass
    assert lg._ToString() == E.GetText(T.eMisc_Shared_FmtStr_006).format("_SSConfigLogging") == str(lg)
    formats = (lg.fwLogHeaderFormat, lg.userLogHeaderFormat)
    lg.CleanUpByOwnerRequest(PASS + 1)
    assert lg.isValid
    lg.CleanUpByOwnerRequest(PASS)
    assert [f._isValid for f in formats] == [False, False]
    assert (lg.fwLogHeaderFormat, lg.userLogHeaderFormat, lg.subsystemID, lg._ToString(), lg.fwLogLevel) == (
        None, None, None, None, None)
    assert cfg._isValid


@pytest.mark.parametrize("words, fw, user", [
    (["--disable-log-callstack"], on("isTimestampEnabled", "isTaskNameEnabled"),
     on("isTimestampEnabled", "isTaskNameEnabled")),
    (["--disable-log-timestamp"], on("isTaskNameEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled"),
     on("isTaskNameEnabled", "isCallstackEnabled", "isRaisedByInfoEnabled")),
])
def test_logging_configuration_in_release_mode_with_start_options(words, fw, user):
    cfg = startup_config(words)
    lg = sc._SSConfigLogging(PASS, policy_of(cfg), cfg)
    try:
        assert lg.isZeqExceptionReleaseModeEnabled is True and lg.isLogHighlightingEnabled is True
        assert switches(lg.fwLogHeaderFormat) == fw and switches(lg.userLogHeaderFormat) == user
    finally:
        lg.CleanUpByOwnerRequest(PASS)


def test_logging_configuration_refused(fw_reports):
    good, bad = startup_config(), startup_config(valid=False)
    before = missing_clean_ups()
    lg = sc._SSConfigLogging(PASS, policy_of(good), bad)
    assert fw_reports == ["VFE_00056"]
    assert (lg.isValid, lg.fwLogHeaderFormat, lg.userLogHeaderFormat, lg._ToString()) == (False, None, None, None)
    del lg
    assert missing_clean_ups() == before


# ============================================================ IPC configuration

@pytest.mark.parametrize("words, silent", [(None, True), (["--fw-log-level", "info"], False)])
def test_ipc_configuration(words, silent):
    cfg = startup_config(words)
    ipc = sc._SSConfigIPC(PASS, policy_of(cfg), cfg)
    assert (ipc.isValid, ipc.subsystemID, ipc.isLockResourceGuardEnabled, ipc.lcMonCyclicRunPauseTimespanMS,
            ipc.lifeGuardRunCycleLoopTimespanMS, ipc.coreApiConnectorOnDisconnectTimespanMS) == (
        True, _ESubSysID.eIPC, True, 50, 20, 100)
    assert ipc.isSilentFwLogLevel is silent is cfg._isSilentFwLogLevel
    assert ipc._ToString() == "" and str(ipc) == ""
    ipc.CleanUpByOwnerRequest(PASS)
    values = (ipc.isValid, ipc.subsystemID, ipc.isLockResourceGuardEnabled, ipc.lcMonCyclicRunPauseTimespanMS,
              ipc.lifeGuardRunCycleLoopTimespanMS, ipc.coreApiConnectorOnDisconnectTimespanMS, ipc._ToString())
    assert values == (False, None, None, None, None, None, None)
    ipc.CleanUpByOwnerRequest(PASS)
    assert ipc.isSilentFwLogLevel is False


def test_ipc_configuration_refused(fw_reports):
    cfg = startup_config()
    ipc = sc._SSConfigIPC(PASS, cleaned_policy(), cfg)
    assert fw_reports == ["VFE_00056"]
    assert (ipc.isValid, ipc.isLockResourceGuardEnabled, ipc.lcMonCyclicRunPauseTimespanMS,
            ipc.lifeGuardRunCycleLoopTimespanMS, ipc.coreApiConnectorOnDisconnectTimespanMS, ipc._ToString()) == (
        False, None, None, None, None, None)


# ============================================================ supervisor configuration

def test_supervisor_configuration(fw_reports):
    cfg = startup_config()
    pol = policy_of(cfg)
    sup = sc._SSConfigSupervisor(PASS, pol, cfg)
    try:
        assert sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is sup
        lg, ipc = sup.subsystemConfigLogging, sup.subsystemConfigIPC
        assert sup.numSubsystems == 2 and type(lg) is sc._SSConfigLogging and type(ipc) is sc._SSConfigIPC
        assert sup.subsystemConfigSupervisor is sup and sup.subsystemID is _ESubSysID.eSupervisor
        assert lg._myPPass == ipc._myPPass == PASS and lg.coreStartupConfig is ipc.coreStartupConfig is cfg
        assert list(sup._SSConfigSupervisor__ac) == [101, 102]
        table = {m: sup.GetSubSystemConfig(m) for m in _ESubSysID}
        assert table == {_ESubSysID.eCore: None, _ESubSysID.eLogging: lg, _ESubSysID.eIPC: ipc,
                         _ESubSysID.eSupervisor: sup, _ESubSysID.eErrH: None, _ESubSysID.eTmr: None,
                         _ESubSysID.eMsg: None, _ESubSysID.eMP: None}
        assert fw_reports == []
        assert sup.GetSubSystemConfig(102) is None and sup.GetSubSystemConfig("eIPC") is None
        assert fw_reports == ["VFE_00936", "VFE_00936"]
        assert sup._ToString() == "_SSConfigSupervisor:  #SSConfig=2" == str(sup)
    finally:
        sup.CleanUpByOwnerRequest(PASS)
    assert sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is None
    assert (lg.isValid, ipc.isValid, sup.numSubsystems, sup._ToString(), sup.subsystemConfigLogging,
            sup.GetSubSystemConfig(102), sup._SSConfigSupervisor__ac) == (False, False, 0, None, None, None, None)
    assert fw_reports == ["VFE_00936", "VFE_00936"]  # nothing reported for a cleaned-up supervisor
    again = sc._SSConfigSupervisor(PASS, pol, cfg)
    assert again.numSubsystems == 2 and sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is again
    again.CleanUpByOwnerRequest(PASS)


def test_second_supervisor_is_refused(fw_reports):
    cfg = startup_config()
    first = sc._SSConfigSupervisor(PASS, policy_of(cfg), cfg)
    try:
        for _ in range(2):
            second = sc._SSConfigSupervisor(PASS, policy_of(cfg), cfg)
            assert (second.numSubsystems, second.subsystemID, second.subsystemConfigIPC, second._ToString()) == (
                0, None, None, None)
        assert fw_reports == ["VFE_00934", "VFE_00934"]
        second.CleanUpByOwnerRequest(PASS)
        assert sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is first and first.numSubsystems == 2
    finally:
        first.CleanUpByOwnerRequest(PASS)


def test_supervisor_refused_by_the_base_reports_only_that(fw_reports):
    pol = policy_of(startup_config())
    bad = sc._SSConfigSupervisor(PASS, pol, startup_config(valid=False))
    assert fw_reports == ["VFE_00056"] and bad.numSubsystems == 0
    assert sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is None
    cfg = startup_config()
    good = sc._SSConfigSupervisor(PASS, policy_of(cfg), cfg)
    assert good.numSubsystems == 2
    good.CleanUpByOwnerRequest(PASS)


class TurningPolicy:
    """A start-up policy that turns invalid after a number of validity reads
    (a real one cannot change meanwhile)."""

    def __init__(self, reads):
        self.reads = reads

    @property
    def isValid(self):
        self.reads -= 1
        return self.reads >= 0


def test_member_configuration_failure_cleans_up_what_was_stored(fw_reports):
    cfg = startup_config()
    before = missing_clean_ups()
    # read by the supervisor's base, the logging configuration's base, then the IPC configuration's base
    sup = sc._SSConfigSupervisor(PASS, TurningPolicy(2), cfg)
    assert fw_reports == ["VFE_00056", "VFE_00935"]
    assert (sup.numSubsystems, sup.subsystemID, sup._SSConfigSupervisor__ac) == (0, None, None)
    assert sc._SSConfigSupervisor._SSConfigSupervisor__sgltn is None
    assert missing_clean_ups() == before  # the stored logging configuration and its formats were cleaned up
