"""Run-time configuration: the policy flags, the configuration singleton with
its queries, freezing and clean-up, the policy requests with their refusals,
the log-redirection sinks, the string form and the native table.

The configuration is process-wide and the logging modules of this process
hold it, so every scenario that changes it runs in a fresh interpreter."""
import json
import logging
import socket
import textwrap

import pytest

from conftest import run_py
import _rfwa.corerteconfig as rc
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as E, _ECoreTextID as T
from zeqkitrte.api.cconsts import ERtePolicyID as P

C = rc._CoreRteConfig
F = rc._EFwRtePolicyID


def tx(name):
    return E.GetText(getattr(T, name))


DEF, AS, FAS, TM = "bfEnableAutoStopByDefault", "bfEnableAutoStop", "bfEnableForcedAutoStop", "bfEnableTerminalMode"
MSG, MP, XCP = "bfDisableSubSysXMsg", "bfDisableSubSysXMP", "bfDisableSubSysXMPXcpTracking"
CONSOLE, FILE, TCP = "bfDisableLogRDConsoleSink", "bfEnableLogRDFileSink", "bfEnableLogRDTcpSink"

# Runs in a fresh interpreter before a scenario: the reports of logport are
# recorded as [code name or None, text] and ["WNG", text].
PRELUDE = r"""
import json, os, socket, sys, tempfile, threading
import _rfwa.corerteconfig as rc
import _rfw.fwssys.fwcore.logging.logport as lp
from zeqkitrte.api.cconsts import ERtePolicyID as P, ELineEnding as LE
C, F = rc._CoreRteConfig, rc._EFwRtePolicyID
REPORTS = []
def _err(errCode_, msg_=None, bECSM_=False):
    REPORTS.append([None if errCode_ is None else errCode_.name, msg_])
def _wng(msg_, bAC_=False):
    REPORTS.append(["WNG", msg_])
lp._XLogErrorEC, lp._XLogWarning = _err, _wng
TMP = tempfile.mkdtemp()
def fresh():
    C._GetInstance().CleanUp()
    REPORTS.clear()
    return C._GetInstance()
def flags(cfg):
    m = cfg._CoreRteConfig__bm
    return None if m is None else sorted(f.name for f in F if f in m)
def outcome(cfg):
    return {"valid": cfg._isValid, "frozen": cfg._isFrozen, "flags": flags(cfg), "message": cfg._CoreRteConfig__m,
            "file": cfg._rdFileSinkConfig is not None, "tcp": cfg._rdTcpSinkConfig is not None,
            "reports": list(REPORTS)}
def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
def bindable(ip, port):
    with socket.socket() as s:
        try:
            s.bind((ip, port))
        except OSError:
            return False
        return True
OUT = {}
"""


def scenario(code, timeout=120):
    """Runs code after the prelude; answers the OUT mapping it filled."""
    r = run_py(PRELUDE + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
    line = [ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1]
    return json.loads(line[4:])


# ============================================================ policy flags and the interface

def test_policy_flags_follow_the_public_bit_positions():
    assert F.__bases__[0].__name__ == "_ERtePolicyBase"
    names = [f.name for f in F]
    assert names == [DEF, AS, FAS, TM, MSG, MP, XCP, CONSOLE, FILE, TCP]
    assert F.bfEnableAutoStopByDefault.value == 0x80000000
    for public, flag in zip(P, names[1:]):
        assert getattr(F, flag).value == 1 << public.value
        assert F._FromFwRtePolicyID(public) is getattr(F, flag)
    for other in (F.bfEnableLogRDTcpSink, 9, None, "eEnableAutoStop"):
        assert F._FromFwRtePolicyID(other) is None
    assert (F.bfEnableAutoStop | F.bfEnableTerminalMode).__class__ is F


def test_module_level_and_interface():
    # _RDFileHandler (and the logging package it derives from) is built by
    # its first read, after the names the load defines
    assert [n for n in vars(rc) if n != "_RDFileHandler"][-6:] == [
        "_EFwRtePolicyID", "_ICoreRteConfig", "_RDSinkConfig", "_CoreRteConfig", "_CAPI", "_CloseLogFile"]
    i = rc._ICoreRteConfig()
    assert rc._ICoreRteConfig.__slots__ == () and rc._ICoreRteConfig.__bases__ == (object,)
    props = ["_isValid", "_isAutoStopEnabled", "_isForcedAutoStopEnabled", "_isTerminalModeEnabled",
             "_isSubSystemMessagingDisabled", "_isSubSystemMultiProcessingDisabled",
             "_isExceptionTrackingOfChildProcessesDisabled", "_isLogRDConsoleSinkDisabled",
             "_isLogRDFileSinkEnabled", "_isLogRDTcpSinkEnabled"]
    assert [getattr(i, p) for p in props] == [None] * 10 and i.__str__() is None
    assert C.__mro__[1:3] == (rc._AbsSlotsObject, rc._ICoreRteConfig)
    assert issubclass(rc._RDFileHandler, logging.FileHandler)


@pytest.mark.parametrize("planted, error", [
    ("eEnableAutoStop = -1", "negative shift count"),
    ("eEnableAutoStop = 2", "duplicate values"),
    ("eEnableAutoStop = 31", "duplicate values"),
])
def test_public_values_that_make_the_load_fail(planted, error):
    members = {p.name: p.value for p in P}
    name, value = planted.split(" = ")
    members[name] = int(value)
    body = "".join(f"    {n} = {v}\n" for n, v in members.items())
    code = ("import sys, types, enum\n"
            "m = types.ModuleType('zeqkitrte.api.cconsts')\n"
            "class ERtePolicyID(enum.IntEnum):\n" + body +
            "class ELineEnding(enum.IntEnum):\n    NOLE = 1\n    LF = 2\n    CR = 3\n    CRLF = 4\n"
            "m.ERtePolicyID, m.ELineEnding = ERtePolicyID, ELineEnding\n"
            "sys.modules['zeqkitrte.api.cconsts'] = m\n"
            "try:\n    import _rfwa.corerteconfig\nexcept ImportError as e:\n"
            "    print('refused:', type(e.__cause__).__name__, e.__cause__)\n")
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert "refused: ValueError" in r.stdout and error in r.stdout


# ============================================================ the singleton and its queries

QUERIES = ["_isValid", "_isFrozen", "_isRteCfgFrozen", "_isAutoStopEnabled", "_isAutoStopEnabledByDefault",
           "_isForcedAutoStopEnabled", "_isTerminalModeEnabled", "_isSubSystemMessagingDisabled",
           "_isSubSystemMultiProcessingDisabled", "_isExceptionTrackingOfChildProcessesDisabled",
           "_isLogRDConsoleSinkDisabled", "_isLogRDFileSinkEnabled", "_isLogRDTcpSinkEnabled",
           "_isLogRDActiveServiceRequired"]


def test_singleton_queries_freezing_and_clean_up():
    out = scenario(f"""
        Q = {QUERIES!r}
        answers = lambda c: [getattr(c, q) for q in Q]
        cfg = C._GetInstance()
        OUT["same"] = C._GetInstance() is cfg is C._CoreRteConfig__sgltn
        OUT["new"] = answers(cfg) + [cfg._rdFileSinkConfig, cfg._rdTcpSinkConfig]
        other = C()
        OUT["direct"] = [C._GetInstance() is cfg, other._isValid]
        C._ConfigureRtePolicy(P.eEnableTerminalMode)
        OUT["tm"] = answers(cfg)
        C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=free_port())
        OUT["tcp"] = answers(cfg)
        OUT["freeze"] = [C._GetInstance(bFreeze_=True) is cfg, cfg._isFrozen, cfg._isRteCfgFrozen, cfg._isValid,
                         C._GetInstance(bFreeze_=True) is cfg, cfg._isFrozen]
        cfg.CleanUp()
        OUT["cleaned"] = answers(cfg) + [cfg._rdFileSinkConfig, cfg._rdTcpSinkConfig, C._CoreRteConfig__sgltn,
                                         cfg._CoreRteConfig__bm, cfg._CoreRteConfig__bF, str(cfg)]
        new = C._GetInstance()
        OUT["after"] = [new is not cfg, new._isValid, new._isFrozen, new._isAutoStopEnabledByDefault,
                        C._CoreRteConfig__sgltn is new]
        other.CleanUp()  # a clean-up empties the registration, whichever configuration holds it
        OUT["other"] = [C._CoreRteConfig__sgltn, C._GetInstance() is not new, new._isValid]
    """)
    t, f = True, False
    assert out["same"] is True
    assert out["new"] == [t, f, f, t, t, f, f, f, f, f, f, f, f, f, None, None]
    assert out["direct"] == [True, True]
    assert out["tm"] == [t, f, f, f, f, f, t, f, f, f, f, f, f, f]
    assert out["tcp"] == [t, f, f, f, f, f, t, f, f, f, f, f, t, t]
    assert out["freeze"] == [True, True, True, True, True, True]
    assert out["cleaned"] == [f] * 14 + [None, None, None, None, None, ""]
    assert out["after"] == [True, True, False, True, True]
    assert out["other"] == [None, True, True]


def test_queries_are_getset_descriptors_and_refuse_other_objects():
    for q in QUERIES:
        d = C.__dict__[q]
        assert type(d).__name__ == "getset_descriptor", q
        with pytest.raises(TypeError):
            d.__get__(object())
    with pytest.raises(AttributeError):
        C._GetInstance()._isValid = False


def test_a_stored_message_makes_the_configuration_invalid_and_never_frozen():
    out = scenario("""
        cfg = fresh()
        C._ConfigureRtePolicy((P.eEnableAutoStop,))
        C._GetInstance(bFreeze_=True)
        OUT["refused"] = [cfg._isValid, cfg._isFrozen, cfg._isRteCfgFrozen, cfg._CoreRteConfig__bF,
                          cfg._isAutoStopEnabled]
        C._ConfigureRtePolicy(None)  # completes: the message goes, the freeze shows
        OUT["cleared"] = [cfg._isValid, cfg._isFrozen, cfg._CoreRteConfig__m]
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableAutoStop)
        cfg._CoreRteConfig__m = "refused"
        OUT["set"] = [cfg._isValid, cfg._isAutoStopEnabled, str(cfg).endswith(
            rc._CoreTDbEngine.GetText(rc._ECoreTextID.eCoreRteConfig_ToString_05).format("refused"))]
    """)
    assert out["refused"] == [False, False, False, True, True]
    assert out["cleared"] == [True, True, None]
    # a refusal leaves the committed policies readable (only validity and the frozen state answer False)
    assert out["set"] == [False, True, True]


def test_concurrent_first_calls_agree_on_one_configuration():
    out = scenario("""
        got, go = [], threading.Barrier(16)
        def first():
            go.wait(timeout=30)
            got.append(C._GetInstance())
        ts = [threading.Thread(target=first) for _ in range(16)]
        [t.start() for t in ts]
        [t.join(timeout=30) for t in ts]
        OUT["r"] = [len(got), all(c is got[0] for c in got), got[0] is C._CoreRteConfig__sgltn]
    """)
    assert out["r"] == [16, True, True]


# ============================================================ policy requests

def refusal(code, text):
    return [code, text]


T005 = lambda item: tx("eLogMsg_CoreRteConfig_TID_005").format(str(item))  # noqa: E731
U211 = refusal("UE_00211", tx("eLogMsg_CoreRteConfig_TID_004"))
U214 = refusal("UE_00214", tx("eLogMsg_CoreRteConfig_TID_007"))

# row: the requests (arguments of _ConfigureRtePolicy, in order), then what
# the configuration holds afterwards: valid, committed flags, reports.
POLICY_ROWS = {
    "none": (["None"], True, [DEF], []),
    "empty list": (["[]"], True, [DEF], []),
    "single member": (["P.eEnableTerminalMode"], True, [TM], []),
    "auto stop alone": (["[P.eEnableAutoStop]"], True, [AS], []),
    "forced auto stop alone": (["P.eEnableForcedAutoStop"], True, [FAS], []),
    "other members keep the default": (
        ["[P.eDisableSubSystemMessaging, P.eDisableLogRDConsoleSink, P.eDisableExceptionTrackingOfChildProcesses]"],
        True, sorted([DEF, MSG, CONSOLE, XCP]), []),
    "multiprocessing disabled implies no exception tracking": (
        ["P.eDisableSubSystemMultiProcessing"], True, sorted([DEF, MP, XCP]), []),
    "tuple": (["(P.eEnableAutoStop,)"], False, [DEF], [refusal("UE_00212", T005((P.eEnableAutoStop,)))]),
    "combined value": (["P.eEnableAutoStop | P.eEnableForcedAutoStop"], False, [DEF],
                       [refusal("UE_00212", T005(P.eEnableAutoStop | P.eEnableForcedAutoStop))]),
    "member then integer": (["[P.eEnableAutoStop, 5]"], False, [DEF], [refusal("UE_00212", T005(5))]),
    "auto stop and forced in one list": (["[P.eEnableAutoStop, P.eEnableForcedAutoStop]"], False, [DEF], [U214]),
    "auto stop and forced in two calls": (["P.eEnableAutoStop", "P.eEnableForcedAutoStop"], False, [AS], [U214]),
    "forced and auto stop in two calls": (["P.eEnableForcedAutoStop", "P.eEnableAutoStop"], False, [FAS], [U214]),
    "terminal mode with auto stop": (["[P.eEnableTerminalMode, P.eEnableAutoStop]"], False, [DEF], [U211]),
    "auto stop with terminal mode": (["[P.eEnableAutoStop, P.eEnableTerminalMode]"], False, [DEF], [U211]),
    "terminal mode, then forced": (["P.eEnableTerminalMode", "P.eEnableForcedAutoStop"], False, [TM], [U211]),
    "forced, then terminal mode": (["P.eEnableForcedAutoStop", "P.eEnableTerminalMode"], False, [FAS], [U211]),
    "terminal mode, then auto stop": (["P.eEnableTerminalMode", "[P.eEnableAutoStop]"], False, [TM], [U211]),
    "file sink twice in one list": (["[P.eEnableLogRDFileSink, P.eEnableLogRDFileSink], fwrdFileSinkPath_=TMP"],
                                    False, [DEF], [refusal("UE_00262", tx("eLogMsg_CoreRteConfig_TID_010"))]),
    "refused, then a member": (["(P.eEnableAutoStop,)", "P.eDisableSubSystemMessaging"], False, [DEF],
                               [refusal("UE_00212", T005((P.eEnableAutoStop,)))]),
    "refused, then none": (["(P.eEnableAutoStop,)", "None"], True, [DEF],
                           [refusal("UE_00212", T005((P.eEnableAutoStop,)))]),
    "refused, then an empty list": (["[5]", "[]"], True, [DEF], [refusal("UE_00212", T005(5))]),
    "accepted policies accumulate": (["P.eDisableSubSystemMessaging", "[P.eEnableAutoStop]", "None"], True,
                                     sorted([AS, MSG]), []),
}


@pytest.fixture(scope="module")
def policy_outcomes():
    rows = {rid: calls for rid, (calls, *_) in POLICY_ROWS.items()}
    return scenario(f"""
        for rid, calls in {rows!r}.items():
            cfg = fresh()
            same = all(eval("C._ConfigureRtePolicy(" + c + ")") is cfg for c in calls)
            OUT[rid] = dict(outcome(cfg), same=same)
    """)


@pytest.mark.parametrize("rid", list(POLICY_ROWS))
def test_policy_request_table(policy_outcomes, rid):
    _, valid, flags, reports = POLICY_ROWS[rid]
    got = policy_outcomes[rid]
    assert got["same"] is True  # the singleton answers every request
    assert (got["valid"], got["flags"], got["reports"]) == (valid, flags, reports)
    assert got["message"] == (None if valid else got["reports"][0][1])


def test_file_sink_refused_second_time_keeps_the_first_record(policy_outcomes):
    assert policy_outcomes["file sink twice in one list"]["file"] is True


def test_frozen_configuration_takes_no_request():
    out = scenario("""
        cfg = fresh()
        C._GetInstance(bFreeze_=True)
        for arg in ["P.eEnableAutoStop", "[P.eDisableSubSystemMessaging]", "None", "[]", "(P.eEnableAutoStop,)",
                    "5"]:
            REPORTS.clear()
            r = eval("C._ConfigureRtePolicy(" + arg + ")")
            OUT[arg] = [r is cfg, flags(cfg), list(REPORTS)]
        REPORTS.clear()
        for policy in (P.eEnableLogRDFileSink, P.eEnableLogRDTcpSink, P.eEnableAutoStop):
            C._ConfigureRDSink(policy, fwrdFileSinkPath_=TMP, fwrdTcpSinkPort_=free_port())
        OUT["sinks"] = [list(REPORTS), os.listdir(TMP), cfg._rdFileSinkConfig, cfg._rdTcpSinkConfig]
    """)
    warning = ["WNG", tx("eLogMsg_CoreRteConfig_TID_001")]
    assert out["P.eEnableAutoStop"] == [True, [DEF], [warning]]
    assert out["[P.eDisableSubSystemMessaging]"] == [True, [DEF], [warning]]
    for quiet in ("None", "[]", "(P.eEnableAutoStop,)", "5"):
        assert out[quiet] == [True, [DEF], []], quiet
    assert out["sinks"] == [[], [], None, None]


# A file sink request whose path resolution waits for the test holds the
# request lock meanwhile: a freeze waits for it, and a request that waits
# too is either committed before the freeze returns or refused as on a
# frozen configuration.
FREEZE_RACE = """
    from _rfw.fwssys.fwcore.base.basetools import _BaseTools
    resolve = _BaseTools._GetLogFilePath
    inside, release = threading.Event(), threading.Event()
    def blocking(filePath_=None):
        inside.set()
        release.wait(timeout=30)
        return resolve(filePath_=filePath_)
    _BaseTools._GetLogFilePath = staticmethod(blocking)
    runs = []
    for k in range(6):
        cfg = fresh()
        inside.clear(); release.clear()
        fileReq = threading.Thread(target=C._ConfigureRtePolicy,
                                   args=(P.eEnableLogRDFileSink,), kwargs={"fwrdFileSinkPath_": TMP})
        fileReq.start()
        assert inside.wait(timeout=30)
        held = cfg._CoreRteConfig__lk
        other = threading.Thread(target=C._ConfigureRtePolicy, args=(P.eDisableSubSystemMessaging,))
        seen = {}
        def freeze():
            C._GetInstance(bFreeze_=True)
            seen["msg"] = cfg._isSubSystemMessagingDisabled
            seen["file"] = cfg._isLogRDFileSinkEnabled
        freezer = threading.Thread(target=freeze)
        if k % 2:
            other.start(); freezer.start()
        else:
            freezer.start(); other.start()
        freezer.join(timeout=0.3)
        waited = freezer.is_alive()
        release.set()
        for t in (fileReq, freezer, other):
            t.join(timeout=30)
        warned = ["WNG", rc._CoreTDbEngine.GetText(rc._ECoreTextID.eLogMsg_CoreRteConfig_TID_001)] in REPORTS
        runs.append([held, waited, seen.get("file"), seen.get("msg"), cfg._isSubSystemMessagingDisabled,
                     cfg._isFrozen, warned, any(t.is_alive() for t in (fileReq, freezer, other))])
    OUT["runs"] = runs
"""


def test_freeze_waits_for_a_request_and_nothing_commits_after_it():
    for held, waited, fileAtFreeze, msgAtFreeze, msgAfter, frozen, warned, hanging in scenario(FREEZE_RACE)["runs"]:
        assert held and waited and not hanging
        assert fileAtFreeze is True and frozen is True  # the waiting request was wholly before the freeze
        assert msgAfter == msgAtFreeze  # committed before the freeze returned, or not at all
        assert warned == (not msgAfter)  # a request refused as on a frozen configuration warns


def test_path_resolution_error_reaches_the_caller_and_releases_the_lock():
    out = scenario("""
        cfg = fresh()
        try:
            C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=42)
        except TypeError as e:
            OUT["raised"] = True
        OUT["after"] = [cfg._isValid, flags(cfg), cfg._rdFileSinkConfig, list(REPORTS), cfg._CoreRteConfig__lk]
        t = threading.Thread(target=C._ConfigureRtePolicy, args=(P.eEnableAutoStop,))
        t.start(); t.join(timeout=30)
        OUT["next"] = [t.is_alive(), flags(cfg)]
    """)
    assert out["raised"] is True
    assert out["after"] == [True, [DEF], None, [], False]
    assert out["next"] == [False, [AS]]


# ============================================================ sinks

def test_file_sink_records_paths_and_modes(tmp_path):
    (tmp_path / "old.txt").write_text("earlier\n")
    (tmp_path / "keep.txt").write_text("earlier\n")
    out = scenario(f"""
        import logging, re
        base = {str(tmp_path)!r}
        os.chdir(base)
        pattern = re.compile(r"zeqkit_log__\\d{{2}}_\\d{{2}}_\\d{{2}}_\\d{{3}}\\.txt")
        def record(cfg):
            r = cfg._rdFileSinkConfig
            lg = r.pyLogger
            h = lg.handlers[-1]
            return [r.isFileSinkConfig, r.isTcpSinkConfig, r.filePath, r.fileMode, lg.name, lg.level,
                    type(h).__name__, h.level, h.formatter._fmt, h.encoding, r.ip, r.port, r.lineEnding,
                    flags(cfg), os.path.exists(r.filePath)]
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink)
        rec = record(cfg)
        OUT["default"] = rec + [bool(pattern.fullmatch(os.path.basename(rec[2]))), os.path.dirname(rec[2])]
        os.mkdir("logs")
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_="logs", fwrdFileSinkEncoding_="latin-1")
        rec = record(cfg)
        OUT["directory"] = [os.path.dirname(rec[2]), bool(pattern.fullmatch(os.path.basename(rec[2]))), rec[9]]
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_="old.txt")
        OUT["write"] = [record(cfg)[2:4], open("old.txt").read()]
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_="keep.txt", fwrdFileSinkAppend_=1)
        OUT["append"] = [record(cfg)[2:4], open("keep.txt").read()]
        cfg = fresh()
        C._ConfigureRtePolicy([P.eEnableLogRDFileSink], fwrdFileSinkPath_=os.path.join("missing", "x.txt"))
        OUT["missing"] = outcome(cfg)
    """)
    base = str(tmp_path)
    default = out["default"]
    assert default[:2] == [True, False] and default[3] == "w"
    assert default[4:9] == [tx("eLogMsg_CoreRteConfig_TID_012"), logging.INFO, "_RDFileHandler", logging.INFO,
                            tx("eLogMsg_CoreRteConfig_TID_013")]
    assert default[9:] == ["utf-8", None, None, None, sorted([DEF, FILE]), True, True, base]
    assert out["directory"] == [str(tmp_path / "logs"), True, "latin-1"]
    assert out["write"] == [[str(tmp_path / "old.txt"), "w"], ""]
    assert out["append"] == [[str(tmp_path / "keep.txt"), "a"], "earlier\n"]
    missing = out["missing"]
    assert (missing["valid"], missing["flags"], missing["file"]) == (False, [DEF], False)
    error = FileNotFoundError(2, "No such file or directory", str(tmp_path / "missing" / "x.txt"))
    assert missing["reports"] == [["UE_00264", tx("eLogMsg_CoreRteConfig_TID_014").format("FileNotFoundError", error)]]


def test_second_file_sink_and_sink_requests_after_a_refusal():
    out = scenario("""
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        first = cfg._rdFileSinkConfig
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        OUT["second"] = [cfg._rdFileSinkConfig is first, cfg._isLogRDFileSinkEnabled, cfg._isValid, list(REPORTS)]
        cfg = fresh()
        port = free_port()
        C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=port)
        C._ConfigureRDSink(P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=port)
        OUT["tcp twice"] = list(REPORTS)
        cfg = fresh()
        C._ConfigureRDSink(P.eEnableAutoStop)
        OUT["not a sink"] = list(REPORTS)
        cfg = fresh()
        C._ConfigureRtePolicy((P.eEnableAutoStop,))
        old = cfg._CoreRteConfig__m
        REPORTS.clear()
        C._ConfigureRDSink(P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=free_port())
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        OUT["after refusal"] = [REPORTS == [[None, old], [None, old]], cfg._rdTcpSinkConfig, cfg._rdFileSinkConfig,
                                cfg._CoreRteConfig__m == old]
    """)
    assert out["second"] == [True, True, False, [["UE_00262", tx("eLogMsg_CoreRteConfig_TID_010")]]]
    assert out["tcp twice"] == [["UE_00263", tx("eLogMsg_CoreRteConfig_TID_011")]]
    assert out["not a sink"] == [["UE_00261", T005(P.eEnableAutoStop)]]
    assert out["after refusal"] == [True, None, None, True]


def test_a_cleaned_up_configuration_leaves_its_file_to_the_next_file_sink():
    out = scenario("""
        a, b = os.path.join(TMP, "a.txt"), os.path.join(TMP, "b.txt")
        cfg = fresh()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=a)
        logger = cfg._rdFileSinkConfig.pyLogger
        old = logger.handlers[-1]
        cfg.CleanUp()
        OUT["after clean-up"] = [old in logger.handlers, old.stream is not None]
        new = C._GetInstance()
        C._ConfigureRtePolicy(P.eEnableLogRDFileSink, fwrdFileSinkPath_=b)
        logger.info("only here")
        ours = [h for h in logger.handlers if isinstance(h, rc._RDFileHandler)]
        OUT["after"] = [ours == [new._rdFileSinkConfig.pyLogger.handlers[-1]], old.stream is None,
                        open(a).read(), open(b).read()]
    """)
    assert out["after clean-up"] == [True, True]  # the clean-up itself detaches nothing
    assert out["after"] == [True, True, "", "only here\n"]


@pytest.mark.parametrize("ending, stored", [("LE.NOLE", ""), ("LE.LF", "\n"), ("LE.CR", "\r"), ("LE.CRLF", "\r\n"),
                                            (None, "")])
def test_tcp_sink_record_and_line_endings(ending, stored):
    kw = "" if ending is None else f", fwrdTcpSinkLineEnding_={ending}"
    out = scenario(f"""
        cfg = fresh()
        port = free_port()
        C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=port{kw})
        r = cfg._rdTcpSinkConfig
        OUT["r"] = [r.isTcpSinkConfig, r.isFileSinkConfig, r.ip, r.port == port, r.lineEnding, r.filePath,
                    r.fileMode, r.pyLogger, flags(cfg), list(REPORTS), bindable("127.0.0.1", port)]
    """)
    assert out["r"] == [True, False, "127.0.0.1", True, stored, None, None, None, sorted([DEF, TCP]), [], True]


def test_tcp_sink_refusals():
    out = scenario("""
        from _rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint import _TCPListenerSocket as L
        trial, trials = L._CheckListenerParams, []
        def counted(ip_, port_, timeout_=None):
            trials.append((ip_, port_, timeout_))
            return trial(ip_=ip_, port_=port_, timeout_=timeout_)
        L._CheckListenerParams = staticmethod(counted)
        def ask(**kw):
            cfg = fresh()
            del trials[:]
            C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, **kw)
            return [cfg._isValid, cfg._rdTcpSinkConfig, flags(cfg), list(REPORTS), list(trials)]
        port = OUT["port"] = free_port()
        OUT["no ending"] = ask(fwrdTcpSinkPort_=port, fwrdTcpSinkLineEnding_=None)
        OUT["text ending"] = ask(fwrdTcpSinkIpAddr_="127.0.0.1", fwrdTcpSinkPort_=port, fwrdTcpSinkLineEnding_="\\n")
        for bad in (0, 65536, "80"):
            OUT[repr(bad)] = ask(fwrdTcpSinkPort_=bad) + [repr(trial("127.0.0.1", bad))]
        OUT["address"] = ask(fwrdTcpSinkIpAddr_="no address", fwrdTcpSinkPort_=port) + [
            repr(trial("no address", port))]
        with socket.socket() as held:
            held.bind(("127.0.0.1", 0)); held.listen()
            busy = held.getsockname()[1]
            OUT["in use"] = ask(fwrdTcpSinkPort_=busy) + [repr(trial("127.0.0.1", busy))]
    """)
    text016 = tx("eLogMsg_CoreRteConfig_TID_016")
    for key, ending in (("no ending", None), ("text ending", "\n")):
        valid, record, flags, reports, trials = out[key]
        assert (valid, record, flags, trials) == (False, None, [DEF], [])  # no socket tried
        ip = "None" if key == "no ending" else "127.0.0.1"
        assert reports == [["UE_00266", text016.format(str(ending), ip, out["port"])]]
    text015 = tx("eLogMsg_CoreRteConfig_TID_015")
    for key in ("0", "65536", "'80'", "address", "in use"):
        valid, record, flags, reports, trials, error = out[key]
        assert (valid, record, flags, len(trials)) == (False, None, [DEF], 1), key
        assert trials[0][2] == 0.05
        ip, port = trials[0][0], trials[0][1]
        kind = error.split("(")[0]
        assert kind == ("ValueError" if key in ("0", "65536", "'80'") else
                        "AddressValueError" if key == "address" else "OSError"), key
        assert reports[0][0] == "UE_00265" and reports[0][1].startswith(text015.format(kind, ip, port, "")), key


@pytest.mark.parametrize("address, warned", [(None, False), ("127.0.0.5", False), ("0.0.0.0", True)])
def test_tcp_sink_address_loopback_unless_another_is_asked_for(address, warned):
    out = scenario(f"""
        cfg = fresh()
        port = free_port()
        C._ConfigureRtePolicy(P.eEnableLogRDTcpSink, fwrdTcpSinkIpAddr_={address!r}, fwrdTcpSinkPort_=port)
        r = cfg._rdTcpSinkConfig
        OUT["r"] = [cfg._isValid, r.ip, list(REPORTS), bindable("127.0.0.1", port), bindable("0.0.0.0", port)]
    """)
    ip = address or "127.0.0.1"
    reports = [["WNG", tx("eLogMsg_CoreRteConfig_TID_017").format(ip)]] if warned else []
    assert out["r"] == [True, ip, reports, True, True]  # nothing is left bound


@pytest.mark.parametrize("msg, written, after", [
    ("one\n", "one\n", "one"),
    ("two\n\n", "two\n\n", "two\n"),
    ("crlf\r\n", "crlf\r\n", "crlf\r"),
    ("none", "none\n", "none"),
    ("", "\n", ""),
])
def test_file_handler_writes_one_line_per_record(tmp_path, msg, written, after):
    path = tmp_path / "sink.txt"
    path.write_text("before\n")
    h = rc._RDFileHandler(str(path))  # appends by default; the file is opened at once
    try:
        assert h.mode == "a" and h.stream is not None and not h.delay
        h.setFormatter(logging.Formatter("%(message)s"))
        rec = logging.LogRecord("x", logging.INFO, __file__, 1, msg, None, None)
        h.emit(rec)
        assert rec.msg == after
    finally:
        h.close()
    assert path.read_bytes().decode() == "before\n" + written


def test_file_handler_modes_and_argument_names(tmp_path):
    path = tmp_path / "w.txt"
    path.write_text("gone")
    h = rc._RDFileHandler(filename_=str(path), mode_="w", encoding_="utf-8")
    try:
        assert path.read_text() == "" and h.encoding == "utf-8"
        rec = logging.LogRecord("x", logging.INFO, __file__, 1, 42, None, None)  # a message that is no text
        h.emit(rec)
        assert rec.msg == 42
    finally:
        h.close()
    assert path.read_text() == "42\n"
    with pytest.raises(FileNotFoundError):
        rc._RDFileHandler(str(tmp_path / "missing" / "x.txt"))


def test_sink_record_is_read_only():
    r = rc._RDSinkConfig(False, ip_="127.0.0.1", port_=5, lineEnding_="")
    assert (r.isTcpSinkConfig, r.isFileSinkConfig, r.ip, r.port, r.lineEnding) == (True, False, "127.0.0.1", 5, "")
    assert rc._RDSinkConfig.__slots__ == ("__bF", "__fp", "__fm", "__pl", "__ip", "__pt", "__le")
    assert not hasattr(r, "__dict__") and not hasattr(r, "CleanUp")
    with pytest.raises(AttributeError):
        r.port = 6
    f = rc._RDSinkConfig(True, "p", "a", "lg")
    assert (f.isFileSinkConfig, f.filePath, f.fileMode, f.pyLogger, f.ip) == (True, "p", "a", "lg", None)


# ============================================================ string form

def string_form(values, default_note=False, error=None):
    labels = ["02", "06", "03", "08", "09", "10", "12", "13", "14"]
    fmt = tx("eCoreRteConfig_ToString_11")
    res = tx("eCoreRteConfig_ToString_01")
    for i, (label, value) in enumerate(zip(labels, values)):
        text = str(value)
        if i == 0 and default_note:
            text += " " + tx("eCoreRteConfig_ToString_07")
        res += fmt.format(tx("eCoreRteConfig_ToString_" + label), text)
    if error is not None:
        res += tx("eCoreRteConfig_ToString_05").format(error)
    return res


def test_string_form():
    out = scenario("""
        for name, request in [("new", None), ("auto stop", P.eEnableAutoStop), ("terminal", P.eEnableTerminalMode),
                              ("mp", P.eDisableSubSystemMultiProcessing), ("refused", (1,))]:
            cfg = fresh()
            C._ConfigureRtePolicy(request)
            OUT[name] = [str(cfg), cfg.ToString(), cfg._ToString()]
        cfg.CleanUp()
        OUT["cleaned"] = [str(cfg), cfg.ToString(), cfg._ToString()]
    """)
    f = [False] * 8
    assert out["new"] == [string_form([True] + f, default_note=True)] * 3
    assert out["auto stop"][0] == string_form([True] + f)
    assert out["terminal"][0] == string_form([False, False, True] + [False] * 6)
    assert out["mp"][0] == string_form([True, False, False, False, True, True, False, False, False],
                                       default_note=True)
    assert out["refused"][0] == string_form([True] + f, default_note=True, error=T005((1,)))
    assert out["cleaned"] == ["", "", None]


# ============================================================ native table

def test_native_table_reads_the_word():
    out = scenario("""
        import ctypes
        W = ctypes.c_uint64
        class Api(ctypes.Structure):
            _fields_ = [("version", ctypes.c_int), ("configType", ctypes.c_void_p), ("flags", ctypes.c_uint32 * 10),
                        ("Current", ctypes.PYFUNCTYPE(ctypes.c_void_p)),
                        ("CurrentWord", ctypes.PYFUNCTYPE(ctypes.POINTER(W))),
                        ("WordOf", ctypes.PYFUNCTYPE(ctypes.POINTER(W), ctypes.py_object))]
        get = ctypes.pythonapi.PyCapsule_GetPointer
        get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
        api = Api.from_address(get(rc._CAPI, b"zeqkitrte._vexaa._rfwa.corerteconfig._CAPI"))
        cfg = fresh()
        word = lambda: api.CurrentWord().contents.value
        OUT["table"] = [api.version, api.configType == id(C), list(api.flags) == [f.value for f in F],
                        api.Current() == id(cfg)]
        OUT["new"] = word()
        C._ConfigureRtePolicy(P.eDisableSubSystemMessaging)
        OUT["msg"] = word()
        C._ConfigureRtePolicy(5)
        OUT["refused"] = word()
        C._GetInstance(bFreeze_=True)
        OUT["frozen"] = word()
        OUT["of"] = [api.WordOf(cfg).contents.value == word(), bool(api.WordOf(object()))]
        old = api.CurrentWord()
        cfg.CleanUp()
        OUT["cleaned"] = [old.contents.value, api.Current() != id(cfg)]
    """)
    present, message, frozen = 1 << 32, 1 << 33, 1 << 34
    d, msg = F.bfEnableAutoStopByDefault.value, F.bfDisableSubSysXMsg.value
    assert out["table"] == [1, True, True, True]
    assert out["new"] == present | d
    assert out["msg"] == present | d | msg
    assert out["refused"] == present | message | d | msg
    assert out["frozen"] == present | message | frozen | d | msg
    assert out["of"] == [True, False]
    assert out["cleaned"] == [0, True]


# ============================================================ loading

@pytest.mark.parametrize("first", ["_rfwa.corerteconfig", "_rfw.fwssys.fwcore.logging.vlogport",
                                   "zeqkitrte._vexaa._rfwa.corerteconfig"])
def test_loads_first_or_after_the_logging_modules(first):
    r = run_py(f"import sys, importlib\nimportlib.import_module({first!r})\n"
               "import _rfwa.corerteconfig as a, zeqkitrte._vexaa._rfwa.corerteconfig as b\n"
               "late = [m for m in ('_rfw.fwssys.fwcore.logging.logport', '_rfw.fwssys.fwcore.base.basetools',"
               " '_rfw.fwssys.fwcore.ipc.ipcp.tcpendpoint') if m in sys.modules]\n"
               "print(a is b, sys._is_gil_enabled(), late if 'corerteconfig' in " + repr(first) + " else [])\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "True False []"


def test_direct_reports_before_a_log_manager():
    r = run_py("import _rfwa.corerteconfig as rc\nfrom zeqkitrte.api.cconsts import ERtePolicyID as P\n"
               "C = rc._CoreRteConfig\nC._ConfigureRtePolicy([P.eEnableAutoStop, P.eEnableTerminalMode])\n"
               "C._GetInstance(bFreeze_=True)\nC._ConfigureRtePolicy(None)\nC._ConfigureRtePolicy(P.eEnableAutoStop)\n")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    assert "XERR(-20211)" in lines[0] and tx("eLogMsg_CoreRteConfig_TID_004") in lines[0]
    assert "XWNG" in lines[1] and tx("eLogMsg_CoreRteConfig_TID_001") in lines[1]
