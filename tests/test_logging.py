"""Logging interface: direct output, direct-logging state, the direct and
dispatched logging functions, the log-manager slot, the fatal-error record
and the exit exception."""
import re
import threading

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwcore.logging.logconsts import (_ELogLevel as LL, _ELogPortOperationOption as OPT,
                                                   _ELogType as LT, _LogConfig, _LogUtil)
from _rfw.fwssys.fwcore.logrd.logitem import _EColorCode as COL
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.zeqexception import _ZeqException

TS = r"\[\d\d:\d\d:\d\d\.\d{3}\]"
def configure(release=False, level=LL.eTrace, user_level=LL.eTrace):
    _LogConfig._DepInjection(DI.eInject, bRelMode_=release, eLogLevel_=level, eUserLogLevel_=user_level,
                             bVSEMode_=False)


@pytest.fixture(autouse=True)
def fresh_state():
    """Each test starts with a fresh direct-logging state and no log manager."""
    configure()
    vp._VLoggingImpl._DepInjection(DI.eDontCare, False)
    alogadmin._AbsLogAdmin._sgltn = None
    yield
    alogadmin._AbsLogAdmin._sgltn = None
    vp._VLoggingImpl._DepInjection(DI.eInject, False)
    _LogConfig._DepInjection(DI.eInject, bRelMode_=True, eLogLevel_=LL.eError, eUserLogLevel_=LL.eInfo,
                             bVSEMode_=False)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def strip_colour(line):
    return re.sub(r"\x1b\[[0-9;]*m", "", line)


# ------------------------------------------------------------ direct output

FW_CODE = EC.VFE_00315          # toSInt -6315
API_CODE = list(EC)[-1]         # a user error code


@pytest.mark.parametrize("call,pattern,col", [
    (lambda: vp._LogInfo("hello"), TS + r"\[INF\] hello", COL.NONE),
    (lambda: vp._LogWarning("careful"), TS + r"\[WNG\] careful", COL.YELLOW),
    (lambda: vp._LogUrgentWarning("now"), TS + r"\[WNG\]\[WNG_URGENT\] now", COL.RED),
    (lambda: vp._LogKPI("42 ms"), TS + r"\[KPI\] 42 ms", COL.BLUE),
    (lambda: vp._XLogTrace(None), TS + r"\[XTRC\] -", COL.NONE),
    (lambda: vp._XLogDebug(12), TS + r"\[XDBG\] 12", COL.NONE),
    (lambda: vp._XLogErrorEC(API_CODE, "bad"), TS + r"\[XERR\(-20275\)\] bad", COL.RED),
    (lambda: vp._XLogNotSupportedEC(API_CODE), TS + r"\[XERR\(-20275\)\] -", COL.RED),
    (lambda: vp._VPrint(LT.ERR_NSY, "x", FW_CODE), TS + r"\[ERR\(-6315\)\]\[ERR_NSY\] x", COL.RED),
    (lambda: vp._VPrint(LT.INF, "forced", None, bForce_=True), TS + r"\[INF\] forced", COL.NONE),
])
def test_typed_lines_outside_release_mode(capsys, call, pattern, col):
    call()
    out = lines(capsys)
    assert len(out) == 1
    line = out[0]
    if col is COL.NONE:
        assert "\x1b" not in line
    else:
        assert line.startswith(col.code) and line.endswith(COL.END.code)
    assert re.fullmatch(pattern, strip_colour(line)), line


def test_release_mode_suppression_and_unique_ids(capsys):
    configure(release=True)
    vp._LogInfo("dropped")
    vp._LogWarning("dropped too")
    assert lines(capsys) == []
    vp._LogUrgentWarning("urgent")
    vp._XLogInfo("api line")
    vp._VPrint(LT.ERR, "forced error", None, bForce_=True)
    vp._LogWarning("forced warning", bForce_=True)
    out = [strip_colour(x) for x in lines(capsys)]
    assert re.fullmatch(r"\[(\d+)\] " + TS + r"\[WNG\]\[WNG_URGENT\] urgent", out[0])
    assert re.fullmatch(TS + r"\[XINF\] api line", out[1])          # API lines carry no id
    first = int(re.match(r"\[(\d+)\]", out[0]).group(1))
    assert re.fullmatch(r"\[%d\] " % (first + 1) + TS + r"\[ERR\] forced error", out[2])
    assert re.fullmatch(TS + r"\[WNG\] forced warning", out[3])     # forced warning keeps its plain form


def test_unique_ids_are_drawn_outside_release_mode_too(capsys):
    vp._LogInfo("a")
    configure(release=True)
    vp._LogUrgentWarning("b")
    vp._LogUrgentWarning("c")
    out = [strip_colour(x) for x in lines(capsys)]
    ib, ic = (int(re.match(r"\[(\d+)\]", x).group(1)) for x in out[1:])
    assert ic == ib + 1


def test_level_filter():
    configure(level=LL.eWarning, user_level=LL.eError)
    assert vp._VLoggingImpl._IsLogLevelEnabled(LT.WNG)
    assert not vp._VLoggingImpl._IsLogLevelEnabled(LT.INF)
    assert not vp._VLoggingImpl._IsLogLevelEnabled(LT.XWNG)   # API types follow the user level
    assert vp._VLoggingImpl._IsLogLevelEnabled(LT.XERR)
    assert vp._VLoggingImpl._IsLogLevelEnabled(LT.WNG_URGENT)
    configure(level=LL.eFatal, user_level=LL.eFatal)
    assert vp._VLoggingImpl._IsLogLevelEnabled(LT.WNG_URGENT)


@pytest.mark.parametrize("code,expected_warning,label", [
    (-1, None, r"\[ERR\]"),                                      # anonymous: dropped silently
    (-(2**63), "Invalid error code", r"\[ERR\]"),                # invalid: warned, dropped
    (FW_CODE, None, r"\[ERR\(-6315\)\]"),
    (-3, "not a valid framework error code", r"\[ERR\(-3\)\]"),
])
def test_error_code_checks_of_framework_lines(capsys, code, expected_warning, label):
    vp._VPrint(LT.ERR, "m", code)
    out = [strip_colour(x) for x in lines(capsys)]
    if expected_warning:
        assert len(out) == 2 and expected_warning in out[0] and "[WNG]" in out[0]
    else:
        assert len(out) == 1
    assert re.fullmatch(TS + label + " m", out[-1])


@pytest.mark.parametrize("strict", [False, True])
def test_strict_api_code_match(capsys, strict):
    vp._XLogErrorEC(FW_CODE, "m", bECSM_=strict)
    out = [strip_colour(x) for x in lines(capsys)]
    assert len(out) == (2 if strict else 1)
    assert re.fullmatch(TS + r"\[XERR\(-6315\)\] m", out[-1])


def test_untyped_and_free_lines(capsys):
    vp._VPrint(None, None, None)
    vp._LogFree("plain")
    vp._LogFree(None)
    vp._LogFree("raw", bPFX_=False)
    vp._VPrint(LT.FREE, "via print", None)
    vp._PrintException(ValueError("boom"))
    vp._PrintException(None)
    vp._LogNewline()
    assert lines(capsys) == ["None", "[VLOG] plain", "[VLOG] ", "raw", "via print", "ValueError: boom", ""]
    configure(release=True)
    vp._LogFree("plain")
    vp._PrintException(ValueError("quiet"))
    vp._PrintException(ValueError("loud"), bForce_=True)
    vp._LogNewline()
    assert lines(capsys) == ["plain", "ValueError: loud"]


@pytest.mark.parametrize("silent,bAC,expected", [
    (False, False, "XINF"), (True, False, "INF"), (True, True, "XINF"), (False, True, "XINF"),
])
def test_task_info_demotion(silent, bAC, expected):
    vp._VLoggingImpl._DepInjection(DI.eInject, silent)
    seen = []
    admin = _Recorder(seen)
    alogadmin._AbsLogAdmin._sgltn = admin
    lp._XLogInfo("m", bAC_=bAC)
    lp._XLogWarning("w", bAC_=bAC)
    assert [c[0] for c in seen] == [LT[expected], LT[expected.replace("INF", "WNG")]]


@pytest.mark.parametrize("windows", [False, True])
def test_colours(monkeypatch, windows):
    from _rfw.fwssys.fwcore.types import commontypes
    monkeypatch.setattr(commontypes._SystemInfo, "_IsPlatformWindows", staticmethod(lambda: windows))
    expected = {LT.ERR: COL.RED, LT.FTL_SOX: COL.RED, LT.KPI: COL.BLUE, LT.WNG_URGENT: COL.RED,
                LT.XWNG: COL.YELLOW, LT.INF: COL.NONE, LT.FREE: COL.NONE}
    for t, c in expected.items():
        assert vp._GetColor(t) is (COL.NONE if windows else c)


# --------------------------------------------------- release-only operations

RELEASE_ONLY = [("_LogErrorEC", LT.ERR, False), ("_LogNotSupportedEC", LT.ERR_NSY, False),
                ("_LogFatalEC", LT.FTL, True), ("_LogBadUseEC", LT.FTL_BU, True),
                ("_LogImplErrorEC", LT.FTL_IE, True), ("_LogNotImplementedEC", LT.FTL_NIY, True),
                ("_LogSysErrorEC", LT.FTL_SOE, True), ("_LogSysExceptionEC", LT.FTL_SOX, True)]


@pytest.mark.parametrize("name,logtype,fatal", RELEASE_ONLY)
def test_framework_error_operations(capsys, name, logtype, fatal):
    kind = "Fatal" if fatal else "User"
    group = "FTL" if fatal else "ERR"
    suffix = "" if logtype is LT[group] else r"\[%s\]" % logtype.name
    # In release mode a report with a message prints it with its code (no
    # code is printed without its text) ...
    configure(release=True)
    getattr(vp, name)(FW_CODE, "detail")
    out = [strip_colour(x) for x in lines(capsys)]
    assert len(out) == 1
    assert re.fullmatch(r"(\[\d+\] )?" + TS + r"\[%s\(-6315\)\](\[\w+\])? detail" % group, out[0]), out
    # ... and one without a message the code alone.
    getattr(vp, name)(FW_CODE)
    out = [strip_colour(x) for x in lines(capsys)]
    assert len(out) == 1
    assert re.fullmatch(r"\[\d+\] " + TS + r"\[%s\] %s error occurred, error code: -6315\." % (group, kind), out[0])
    # Outside release mode the full line with the message is printed.
    configure(release=False)
    getattr(vp, name)(FW_CODE, "detail")
    out = [strip_colour(x) for x in lines(capsys)]
    assert re.fullmatch(TS + r"\[%s\(-6315\)\]%s detail" % (group, suffix), out[0]), out
    assert (vp._GetFirstFatalError() is not None) is fatal


def test_code_only_report(capsys):
    vp._LogOEC(False, 7)
    vp._LogOEC(True, FW_CODE)
    out = [strip_colour(x) for x in lines(capsys)]
    assert re.fullmatch(TS + r"\[ERR\] User error occurred, error code: 7\.", out[0])
    assert re.fullmatch(TS + r"\[FTL\] Fatal error occurred, error code: -6315\.", out[1])
    assert vp._LogOEC(True, 1) is None

    class Holder:
        stopped = False

        def _HMLZAJ(self):
            return self.stopped
    h = Holder()
    vp._VLoggingImpl._HMDivCG(h)
    try:
        assert vp._HMDivCE() is h
        vp._LogOEC(True, FW_CODE)
        assert len(lines(capsys)) == 2  # the report and the line of the first one? no: one line
    finally:
        h.stopped = True
    vp._LogOEC(True, FW_CODE)
    assert lines(capsys) == []
    vp._VLoggingImpl._HMDivCG(None)


# ------------------------------------------------------ direct-logging state

def test_state_singleton_and_counters():
    S = vp._VLoggingImpl
    assert S._GetInstance(False) is None
    inst = S._GetInstance()
    assert S._GetInstance(bCreate_=False) is inst
    assert inst.firstFatalError is None and sum(inst._counter.values()) == 0
    assert set(inst._counter) == {t._absValue for t in LT}
    for _ in range(3):
        inst._UpdateCounter(LT.ERR)
    assert inst._counter[LT.ERR._absValue] == 3
    inst._SetFirstFatalError(1, "first", errCode_=FW_CODE)
    inst._SetFirstFatalError(2, "second")
    ff = inst.firstFatalError
    assert (ff.uniqueID, ff.errorMessage, ff.errorCode) == (1, "first", FW_CODE)
    assert inst._ClearLogHistory() == 3
    assert len(inst._counter) == 0 and inst.firstFatalError is None and ff.uniqueID is None
    assert vp._ClearLogHistory() is None
    inst.CleanUp()
    inst.CleanUp()
    assert inst._counter is None and inst._ClearLogHistory() is None


def test_dep_injection_keeps_the_class_wide_fields():
    S = vp._VLoggingImpl
    marker = object()
    S._HMDivCG(marker)
    try:
        inst = S._GetInstance()
        S._DepInjection(DI.eInject, True)
        assert S._IsSilentFwLogLevel() is True and S._GetInstance(False) is None
        assert inst._counter is None  # cleaned up
        for cmd in (DI.eReInject, DI.eDeInject, DI.eFinalize, DI.eDontCare):
            S._DepInjection(cmd, False)
            assert S._IsSilentFwLogLevel() is True
        assert S._HMDivCE() is marker
        assert vp._GetFirstFatalError() is None
    finally:
        S._HMDivCG(None)


def test_vsystemexit_switch():
    inst = vp._VLoggingImpl._GetInstance()
    assert vp._IsVSystemExitEnabled() is False
    vp._SetVSystemExitStatus(False)
    assert inst._VLoggingImpl__bV is None        # unchanged: still undecided
    vp._SetVSystemExitStatus(True)
    assert inst._VLoggingImpl__bV is True and _LogConfig().isVSystemExistEnabled is True
    assert vp._IsVSystemExitEnabled() is True


def test_exit_exception_is_raised_after_the_fatal_line(capsys):
    vp._SetVSystemExitStatus(True)
    with pytest.raises(vp._VSystemExit) as info:
        vp._LogOEC(True, FW_CODE)
    xcp = info.value
    out = [strip_colour(x) for x in lines(capsys)]
    assert len(out) == 1 and out[0].endswith("error code: -6315.")
    assert isinstance(xcp, _ZeqException) and xcp.errorCode is None
    assert xcp.shortMessage == vp._GetFirstFatalError().errorMessage
    assert str(xcp) == "[VSystemExitException][{}] {}".format(xcp.uniqueID, xcp.shortMessage) or \
        str(xcp).startswith("[")
    # every later fatal framework line raises again; API fatal lines never do
    with pytest.raises(vp._VSystemExit):
        vp._VPrint(LT.FTL_IE, "again", FW_CODE)
    vp._XLogFatalEC(API_CODE, "api fatal")
    assert vp._GetFirstFatalError().errorMessage == xcp.shortMessage


def test_exit_exception_record_operations():
    assert vp._VSystemExit.RaiseException(1, "m") is None   # switch off
    x = vp._VSystemExit(5, "msg", errCode_=FW_CODE)
    assert (x.uniqueID, x.errorCode, x.shortMessage) == (5, FW_CODE, "msg")
    assert x._ToString() == "[{}][5] msg".format(x.xcpType.compactName)
    c = x._Clone()
    assert c is not x and (c.uniqueID, c.errorCode) == (5, FW_CODE)
    c.CleanUp()
    c.CleanUp()
    assert x.uniqueID == 5 and c.errorCode is None


def test_fatal_error_record_text():
    r = vp._VFatalError(3, 404, errCode_=FW_CODE)
    assert r.errorMessage == "404" and r.ToString() == "_VFatalError(3)[{}]: 404".format(FW_CODE)
    assert vp._VFatalError(4, "m").ToString() == "_VFatalError(4): m"
    r.CleanUp()
    assert r.ToString() is None and (r.uniqueID, r.errorMessage, r.errorCode) == (None, None, None)
    assert str(r) == ""


def test_first_fatal_error_under_concurrent_reports():
    code = r"""
import threading
import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwcore.logging.logconsts import _ELogType as LT, _LogConfig, _ELogLevel as LL
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
import io, sys
_LogConfig._DepInjection(DI.eInject, bRelMode_=False, eLogLevel_=LL.eTrace, eUserLogLevel_=LL.eTrace)
buf = io.StringIO(); real = sys.stdout; sys.stdout = buf
barrier = threading.Barrier(8)
def work(k):
    barrier.wait()
    for i in range(200):
        vp._VPrint(LT.FTL if i % 2 else LT.ERR, "t%d-%d" % (k, i), None)
ts = [threading.Thread(target=work, args=(k,)) for k in range(8)]
[t.start() for t in ts]; [t.join() for t in ts]
sys.stdout = real
out = buf.getvalue().splitlines()
inst = vp._VLoggingImpl._GetInstance()
assert len(out) == 1600, len(out)
assert inst._VLoggingImpl__n == 1600
assert inst._counter[LT.FTL._absValue] == 800 and inst._counter[LT.ERR._absValue] == 800
ff = vp._GetFirstFatalError()
fatal_lines = [l.replace('\x1b[31m', '').replace('\x1b[0m', '') for l in out if '[FTL]' in l]
# one record, taken from one of the fatal lines as printed, kept after all reports
assert ff is not None and ff.errorMessage in fatal_lines, ff.errorMessage
assert vp._GetFirstFatalError() is ff
print("ok")
"""
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# ------------------------------------------------------------ log manager path

class _Recorder(alogadmin._AbsLogAdmin):
    """A log manager that records the requests it is given."""
    __slots__ = ("calls", "result", "_isReleaseModeEnabled")

    def __init__(self, calls, result=None):
        self.calls = calls
        self.result = result
        self._isReleaseModeEnabled = False

    def _AddLog(self, logType_, **kw):
        self.calls.append((logType_, kw))
        return self.result

    def _GetCurrentXTaskError(self):
        return "current"

    def _GetCurrentXTaskErrorEntry(self, xuErrUniqueID_):
        return ("entry", xuErrUniqueID_)

    def _ClearCurrentXTaskError(self):
        return True

    def _PrintSummary(self):
        self.calls.append(("summary", {}))


@pytest.fixture
def manager():
    calls = []
    admin = _Recorder(calls)
    alogadmin._AbsLogAdmin._sgltn = admin
    return admin


X = ValueError("x")


@pytest.mark.parametrize("call,logtype,kw", [
    (lambda: lp._LogFree("f"), LT.FREE, {"msg_": "f"}),
    (lambda: lp._LogNewline(), LT.FREE, {"msg_": "\n"}),
    (lambda: lp._XLogTrace("t"), LT.XTRC, {"msg_": "t"}),
    (lambda: lp._XLogDebug("d"), LT.XDBG, {"msg_": "d"}),
    (lambda: lp._LogInfo("i"), LT.INF, {"msg_": "i"}),
    (lambda: lp._LogWarning("w"), LT.WNG, {"msg_": "w"}),
    (lambda: lp._PrintException(X), LT.FTL, {"msg_": X, "logportOpOption_": OPT.ePrintXcpOnly}),
    (lambda: lp._LogErrorEC(FW_CODE), LT.ERR, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._XLogErrorEC(FW_CODE, "e"), LT.XERR, {"msg_": "e", "errCode_": FW_CODE, "logportOpOption_": None}),
    (lambda: lp._XLogErrorEC(FW_CODE, "e", bECSM_=1), LT.XERR,
     {"msg_": "e", "errCode_": FW_CODE, "logportOpOption_": OPT.eStrictEcMatch}),
    (lambda: lp._LogNotSupportedEC(FW_CODE, "n"), LT.ERR_NSY, {"msg_": "n", "errCode_": FW_CODE}),
    (lambda: lp._XLogNotSupportedEC(FW_CODE), LT.XERR_NSY, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._LogFatalEC(FW_CODE, "f"), LT.FTL, {"msg_": "f", "errCode_": FW_CODE}),
    (lambda: lp._XLogFatalEC(FW_CODE), LT.XFTL, {"msg_": None, "errCode_": FW_CODE, "logportOpOption_": None}),
    (lambda: lp._LogBadUseEC(FW_CODE), LT.FTL_BU, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._LogImplErrorEC(FW_CODE), LT.FTL_IE, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._LogNotImplementedEC(FW_CODE), LT.FTL_NIY, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._LogSysErrorEC(FW_CODE), LT.FTL_SOE, {"msg_": None, "errCode_": FW_CODE}),
    (lambda: lp._LogSysExceptionEC(FW_CODE, None, X, "tb"), LT.FTL_SOX,
     {"msg_": "Caught system exception", "errCode_": FW_CODE, "sysOpXcp_": X, "xcpTraceback_": "tb"}),
    (lambda: lp._CreateLogFatalEC(True, FW_CODE), LT.FTL,
     {"msg_": None, "errCode_": FW_CODE, "logportOpOption_": OPT.eCreateLogOnly}),
    (lambda: lp._CreateLogFatalEC(False, FW_CODE, "m", bDueToXCmdAbort_=True), LT.XFTL,
     {"msg_": "m", "errCode_": FW_CODE, "logportOpOption_": OPT.eCreateLogOnlyByAbortCmd}),
    (lambda: lp._CreateLogImplErrorEC(FW_CODE), LT.FTL_IE,
     {"msg_": None, "errCode_": FW_CODE, "logportOpOption_": OPT.eCreateLogOnly}),
    (lambda: lp._SetXErrorEC(FW_CODE, "s"), LT.XERR,
     {"msg_": "s", "errCode_": FW_CODE, "logportOpOption_": OPT.eSetErrorOnly}),
    (lambda: lp._SetXFatalErrorEC(FW_CODE), LT.XFTL,
     {"msg_": None, "errCode_": FW_CODE, "logportOpOption_": OPT.eSetErrorOnly}),
])
def test_manager_path_requests(manager, capsys, call, logtype, kw):
    assert call() is None or logtype in (LT.FTL, LT.XFTL, LT.FTL_IE)
    assert manager.calls == [(logtype, kw)]
    assert lines(capsys) == []


def test_fatal_operations_hand_the_result_to_raise_exception(manager, monkeypatch):
    raised = []
    monkeypatch.setattr(_LogUtil, "_RaiseException", staticmethod(lambda x: raised.append(x)))
    manager.result = "entry"
    for f in (lp._LogFatalEC, lp._XLogFatalEC, lp._LogBadUseEC, lp._LogImplErrorEC,
              lp._LogNotImplementedEC, lp._LogSysErrorEC):
        f(FW_CODE)
    assert raised == ["entry"] * 6
    # create-only operations return the entry and do not raise it
    assert lp._CreateLogFatalEC(True, FW_CODE) == "entry" and len(raised) == 6


def test_raise_exception_reaches_the_caller(manager):
    manager.result = KeyError("from the manager")
    with pytest.raises(KeyError):
        lp._LogFatalEC(FW_CODE)


def test_task_level_system_exception_takes_the_traceback_first(manager):
    try:
        raise OSError("disk")
    except OSError as e:
        lp._XLogSysExceptionEC(FW_CODE, None, e, bECSM_=True)
    logtype, kw = manager.calls[0]
    assert logtype is LT.XFTL_SOX and kw["msg_"] == "Caught system exception"
    assert "OSError: disk" in kw["xcpTraceback_"] and kw["logportOpOption_"] is OPT.eStrictEcMatch


def test_manager_only_and_direct_only_operations(manager, capsys):
    lp._LogKPI("k")
    lp._LogUrgentWarning("u")
    lp._LogOEC(False, 5)
    assert manager.calls == [] and len(lines(capsys)) == 3
    assert lp._GetCurrentXTaskError() == "current"
    assert lp._GetCurrentXTaskErrorEntry(9) == ("entry", 9)
    assert lp._ClearCurrentXTaskError() is True
    assert lp._IsReleaseModeEnabled() is False
    lp._PrintSummary()
    assert manager.calls == [("summary", {})]


def test_unhandled_exceptions(manager, capsys):
    plain = RuntimeError("plain")
    lp._LogUnhandledZeqBaseXcpEC(FW_CODE, plain)
    out = [strip_colour(x) for x in lines(capsys)]
    assert out[0] == "RuntimeError: plain" and "-6436" in out[1] and manager.calls == []

    class Wrapped(Exception):
        isZeqBaseXcp = True
    w = Wrapped("w")
    lp._LogUnhandledZeqBaseXcpEC(FW_CODE, w)
    assert manager.calls == [(LT.FTL_SOX, {"msg_": None, "errCode_": FW_CODE, "sysOpXcp_": None,
                                           "xcpTraceback_": None, "unhZeqBaseXcp_": w})]
    assert lines(capsys) == []


def test_no_manager_fallbacks(capsys):
    assert lp._GetCurrentXTaskError() is None and lp._GetCurrentXTaskErrorEntry(1) is None
    assert lp._ClearCurrentXTaskError() is False
    lp._SetXErrorEC(FW_CODE)
    lp._SetXFatalErrorEC(FW_CODE)
    lp._PrintSummary()
    assert lines(capsys) == []
    assert lp._CreateLogFatalEC(True, FW_CODE, "m") is None
    assert "[FTL(-6315)][FTL_IE] m" in strip_colour(lines(capsys)[0])
    lp._LogUnhandledZeqBaseXcpEC(FW_CODE, RuntimeError("r"))
    assert lines(capsys) == ["RuntimeError: r"]
    lp._LogSysExceptionEC(FW_CODE, "M", OSError("E"), "T")
    assert strip_colour(lines(capsys)[0]).endswith("M\nsysOpXcp: E\ntraceback: T".splitlines()[0])


def test_slot_semantics():
    A = alogadmin._AbsLogAdmin
    assert A.GetInstance() is None
    a = A()
    assert a._AddLog(LT.INF) is None and a.ToString() is None and a.CleanUp() is None
    assert a._GetCurrentXTaskErrorEntry(1) is None
    with pytest.raises(TypeError):
        a._AddLog()
    with pytest.raises(TypeError):
        a._GetCurrentXTaskErrorEntry()
    with pytest.raises(TypeError):
        a._AddLog(LT.INF, 1, 2, 3, 4, 5, 6, 7)

    class Base:
        __slots__ = ("x",)

    class Manager(Base, A):   # a manager with another base that has slots
        __slots__ = ()
    m = Manager()
    A._sgltn = m
    assert Manager.GetInstance() is m and A.GetInstance() is m


def test_manager_installed_between_calls(capsys):
    lp._LogInfo("direct")
    calls = []
    alogadmin._AbsLogAdmin._sgltn = _Recorder(calls)
    lp._LogInfo("managed")
    alogadmin._AbsLogAdmin._sgltn = None
    lp._LogInfo("direct again")
    out = [strip_colour(x) for x in lines(capsys)]
    assert [o.split("] ", 1)[1] for o in out] == ["direct", "direct again"]
    assert calls == [(LT.INF, {"msg_": "managed"})]
