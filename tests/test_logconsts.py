"""Log constants: log types and their groups, log levels, error impacts,
operation options, error-code rules, unique ids, the static logging helpers
and the logging configuration."""
import enum
import re
import threading

import pytest

import _rfw.fwssys.fwcore.logging.logconsts as lc
from conftest import run_py

T = lc._ELogType
L = lc._ELogLevel
I = lc._EErrorImpact
O = lc._ELogPortOperationOption
EC = lc._LogErrorCode
U = lc._LogUtil

FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logconsts"

# ------------------------------------------------------------- log types

# name, value, group, the flags that are true (definition order)
LOG_TYPES = [
    ("FREE", 1, "FREE", {"isFree", "isNonError"}),
    ("TRC", 10, "TRC", {"isNonError"}),
    ("XTRC", -10, "TRC", {"isNonError", "isFwApiLogType"}),
    ("DBG", 20, "DBG", {"isNonError"}),
    ("XDBG", -20, "DBG", {"isNonError", "isFwApiLogType"}),
    ("INF", 30, "INF", {"isNonError"}),
    ("XINF", -30, "INF", {"isNonError", "isFwApiLogType"}),
    ("KPI", 40, "KPI", {"isKPI", "isNonError"}),
    ("WNG", 50, "WNG", {"isWarning", "isNonError"}),
    ("XWNG", -50, "WNG", {"isWarning", "isNonError", "isFwApiLogType"}),
    ("WNG_URGENT", 51, "WNG", {"isWarning", "isUrgentWarning", "isNonError"}),
    ("ERR", 60, "ERR", {"isError"}),
    ("XERR", -60, "ERR", {"isError", "isFwApiLogType"}),
    ("ERR_NSY", 61, "ERR", {"isError"}),
    ("XERR_NSY", -61, "ERR", {"isError", "isFwApiLogType"}),
    ("FTL", 70, "FTL", {"isError", "isFatal"}),
    ("XFTL", -70, "FTL", {"isError", "isFatal", "isFwApiLogType"}),
    ("FTL_BU", 71, "FTL", {"isError", "isFatal"}),
    ("FTL_IE", 72, "FTL", {"isError", "isFatal"}),
    ("FTL_NIY", 73, "FTL", {"isError", "isFatal"}),
    ("FTL_SOE", 74, "FTL", {"isError", "isFatal"}),
    ("FTL_SOX", 75, "FTL", {"isError", "isFatal"}),
    ("XFTL_SOX", -75, "FTL", {"isError", "isFatal", "isFwApiLogType"}),
    ("FTL_NERR", 76, "FTL", {"isError", "isFatal"}),
]
FLAGS = ["isFree", "isKPI", "isWarning", "isUrgentWarning", "isError", "isFatal", "isNonError", "isFwApiLogType"]


def test_log_types_in_definition_order():
    assert [(m.name, m.value) for m in T] == [(n, v) for n, v, _, _ in LOG_TYPES]
    assert issubclass(T, enum.IntEnum) and T.__module__ == FULL


@pytest.mark.parametrize("name,value,group,flags", LOG_TYPES, ids=[r[0] for r in LOG_TYPES])
def test_log_type_member(name, value, group, flags):
    m = T[name]
    assert m.value == value and T(value) is m
    assert m._absValue == abs(value) and m.compactName == name
    assert U.GetLogTypeGroup(m) is T[group]
    assert {f for f in FLAGS if getattr(m, f)} == flags
    for f in FLAGS:
        assert type(getattr(m, f)) is bool
    assert bool(m)


def test_log_type_ordering_constraints():
    for m in T:
        grp = U.GetLogTypeGroup(m)
        assert grp.value > 0, m  # groups are framework types
        if m.isFwApiLogType:
            assert T(-m.value).value == -m.value
            assert T(-grp.value).isFwApiLogType
        if m.isError:
            assert m._absValue >= T.ERR.value and grp.isError
        assert m.isFatal == (m._absValue >= T.FTL.value)
        if m.isFatal:
            assert grp is T.FTL and m.isError
        assert m.isNonError == (not m.isError)
        if m.isUrgentWarning:
            assert m.isWarning
    for g in (T.FTL, T.ERR, T.WNG, T.INF):
        assert g._absValue == g.value
    assert T.FTL_SOX._absValue == T.XFTL_SOX._absValue == T.FTL_SOX.value > 0
    assert T.XFTL is not T.FTL and T.XFTL != T.FTL and T.XFTL._absValue == T.FTL._absValue
    assert T.XFTL_SOX is not T.FTL_SOX
    assert len({m._absValue for m in T}) == 16


@pytest.mark.parametrize("obj", [30, -70, None, "ERR", L.eInfo])
def test_non_members_are_no_log_types(obj):
    assert not isinstance(obj, T)
    assert U.GetLogTypeGroup(obj) is None
    assert U.GetEnabledLogTypeGroup(obj, L.eTrace) is None


# ---------------------------------------------------------- log levels

LEVELS = [("eFatal", 10), ("eError", 20), ("eWarning", 30), ("eKPI", 40), ("eInfo", 50), ("eDebug", 60), ("eTrace", 70)]


def test_log_levels():
    assert [(m.name, m.value) for m in L] == LEVELS
    assert issubclass(L, enum.IntEnum)
    assert L.eWarning.compactName == "Warning"
    assert L(50) is L.eInfo and L.eInfo == L.Decode("info")


@pytest.mark.parametrize("outer", list(L))
@pytest.mark.parametrize("inner", list(L))
def test_is_enclosing(outer, inner):
    assert outer.IsEnclosing(inner) is (outer.value >= inner.value)


def test_is_enclosing_non_level():
    assert L.eTrace.IsEnclosing(70) is False
    assert L.eTrace.IsEnclosing(None) is False


@pytest.mark.parametrize("word,expected", [
    ("fatal", L.eFatal), ("error", L.eError), ("warning", L.eWarning), ("kpi", L.eKPI), ("info", L.eInfo),
    ("debug", L.eDebug), ("trace", L.eTrace), (" Info\n", L.eInfo), ("KPI", L.eKPI), ("TRACE ", L.eTrace),
    (L.eDebug, L.eDebug), (None, None), ("", None), ("verbose", None), ("info debug", None), (50, None),
    (True, None), (b"info", None),
])
def test_decode(word, expected):
    assert L.Decode(word) is expected


def test_decode_accepts_every_level_word_of_the_text_table():
    from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
    ids = ["eMisc_LogLevel_Info", "eMisc_LogLevel_Error", "eSvcOptionsImpl_ArgSpec_Choices_UserLogLevel",
           "eSvcOptionsImpl_ArgSpec_Choices_FwLogLevel"]
    words = [w for i in ids for w in _CoreTDbEngine.GetText(getattr(_ECoreTextID, i)).split()]
    assert words and len(set(words)) == 7
    for w in words:
        m = L.Decode(w)
        assert isinstance(m, L) and m.name.lower() == "e" + w.lower(), w
    # The option defaults leave the framework level silent (it does not
    # enclose warnings) and the user level at info.
    assert not L.Decode("error").IsEnclosing(L.eWarning)
    assert L.Decode("info").IsEnclosing(L.eWarning)


# -------------------------------------------------------- error impacts

IMPACTS = [("eNIByFrcLinkage", 1), ("eNIByFrcLinkageDueAbortCmd", 2), ("eNIByLogTypePrecedence", 3),
           ("eNIByOwnerCondition", 4), ("eNIByProcessingFailure", 5), ("eNIBySharedCleanup", 6),
           ("eNIByExistingFatalError", 7), ("eNIByExistingUserError", 8), ("eByUserError", 20),
           ("eByAbortCmd", 21), ("eByFatalError", 22)]


def test_error_impacts():
    assert [(m.name, m.value) for m in I] == IMPACTS
    for m in I:
        assert I(m.value) is m and bool(m)
        if m.name.startswith("eNI"):
            assert m.value < I.eByUserError.value
        else:
            assert m.value >= I.eByUserError.value
    assert I.eByFatalError.value > I.eByUserError.value and I.eByAbortCmd.value > I.eByUserError.value
    assert not isinstance(20, I) and I.eNIBySharedCleanup.compactName == "NIBySharedCleanup"


def test_operation_options():
    assert [(m.name, m.value) for m in O] == [("eDontCare", 0), ("eStrictEcMatch", 1), ("ePrintXcpOnly", 2),
                                             ("eSetErrorOnly", 3), ("eCreateLogOnly", 4),
                                             ("eCreateLogOnlyByAbortCmd", 5)]
    create_only = {m for m in O if m.value > O.eSetErrorOnly.value}
    assert create_only == {O.eCreateLogOnly, O.eCreateLogOnlyByAbortCmd}
    assert O(0) is O.eDontCare


# ----------------------------------------------------------- error codes

def _ec():
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
    return _EFwErrorCode


# code -> (anonymous, invalid, valid framework code, valid API code)
CODES = [
    (-1, (True, False, False, False)),
    (None, (False, True, False, False)),
    (True, (False, True, False, False)),
    (False, (False, True, False, False)),
    (0, (False, False, False, True)),
    (42, (False, False, False, True)),
    (2 ** 70, (False, False, False, True)),
    (-2, (False, False, False, False)),
    (-4000, (False, False, False, False)),
    (-4001, (False, False, True, False)),
    (-4039, (False, False, True, False)),
    (-6315, (False, False, True, False)),
    (-20275, (False, False, True, False)),
    (-20276, (False, False, False, False)),
    (-2 ** 63, (False, True, False, False)),
    (-2 ** 70, (False, False, False, False)),
    ("FE_00001", (False, True, False, False)),
    (1.0, (False, True, False, False)),
    (-4039.0, (False, True, False, False)),
]


@pytest.mark.parametrize("code,expected", CODES)
def test_error_code_rules(code, expected):
    got = (EC._IsAnonymousErrorCode(code), EC._IsInvalidErrorCode(code), EC._IsValidFwErrorCode(code),
           EC._IsValidApiErrorCode(code))
    assert got == expected
    assert all(type(g) is bool for g in got)


def test_every_signed_framework_code_is_valid():
    for m in _ec():
        s = m.toSInt
        assert EC._IsValidFwErrorCode(s), m
        assert not EC._IsAnonymousErrorCode(s) and not EC._IsInvalidErrorCode(s)
    assert EC._IsValidFwErrorCode(errCode_=_ec().FE_LCSF_039.toSInt)


def test_anonymous_and_invalid_codes():
    a, i = EC._GetAnonymousErrorCode(), EC._GetInvalidErrorCode()
    assert type(a) is int and type(i) is int and a != i
    assert EC._IsAnonymousErrorCode(a) and EC._IsInvalidErrorCode(i)
    assert not EC._IsInvalidErrorCode(a)


# ------------------------------------------------------------- _LogUtil

REQUIRED = {"TRC": L.eTrace, "DBG": L.eDebug, "INF": L.eInfo, "KPI": L.eKPI, "WNG": L.eWarning,
            "ERR": L.eError, "FTL": L.eFatal}


@pytest.mark.parametrize("level", list(L) + [None, 30, "trace"])
def test_enabled_log_type_group(level):
    effective = level if isinstance(level, L) else L.eFatal
    for m in T:
        grp = U.GetLogTypeGroup(m)
        if m in (T.FREE, T.WNG_URGENT):
            enabled = True
        else:
            enabled = effective.IsEnclosing(REQUIRED[grp.name])
        got = U.GetEnabledLogTypeGroup(m, level)
        assert got is (grp if enabled else None), (m, level)
        if got is not None:
            assert type(got.isNonError) is bool and got._absValue >= 1


@pytest.mark.parametrize("logType,level,expected", [
    (T.FTL_NERR, L.eFatal, T.FTL), (T.XERR, L.eError, T.ERR), (T.XWNG, L.eError, None), (T.DBG, L.eInfo, None),
    (T.DBG, L.eDebug, T.DBG), (T.WNG_URGENT, L.eFatal, T.WNG), (T.KPI, L.eWarning, None), (T.FREE, None, T.FREE),
])
def test_enabled_log_type_group_cases(logType, level, expected):
    assert U.GetEnabledLogTypeGroup(logType_=logType, level_=level) is expected


def test_log_timestamp():
    ts = U.GetLogTimestamp()
    assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d\d\d", ts)


def test_formatted_traceback():
    assert U._GetFormattedTraceback() is None
    try:
        raise KeyError("lost key")
    except KeyError:
        tb = U._GetFormattedTraceback()
    assert tb.startswith("Traceback (most recent call last):") and tb.rstrip().endswith("KeyError: 'lost key'")
    assert U._GetFormattedTraceback() is None


@pytest.mark.parametrize("xcp", [ValueError("v"), SystemExit(3), KeyboardInterrupt()])
def test_raise_exception_raises_exceptions(xcp):
    with pytest.raises(type(xcp)) as info:
        U._RaiseException(xcp)
    assert info.value is xcp


@pytest.mark.parametrize("obj", [None, 0, "text", ValueError, object()])
def test_raise_exception_ignores_other_objects(obj):
    assert U._RaiseException(obj) is None


def test_current_thread():
    assert lc._GetCurThread() is threading.current_thread()
    assert U._GetCurThread is lc._GetCurThread
    got = []
    t = threading.Thread(target=lambda: got.append(U._GetCurThread()), name="probe")
    t.start()
    t.join()
    assert got == [t] and got[0].name == "probe"


# ------------------------------------------------------------- unique ids

def test_unique_ids_from_eight_threads():
    per_thread = 5000
    results = [None] * 8
    barrier = threading.Barrier(8)

    def draw(i):
        barrier.wait()
        results[i] = [lc._LogUniqueID._GetNextUniqueID() for _ in range(per_thread)]

    threads = [threading.Thread(target=draw, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ids = [x for r in results for x in r]
    assert len(ids) == len(set(ids)) == 8 * per_thread
    assert all(type(x) is int and x > 0 for x in ids)
    for r in results:
        assert r == sorted(r)


def test_unique_ids_never_restart():
    r = run_py(
        "import _rfw.fwssys.fwcore.logging.logconsts as lc\n"
        "from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as D\n"
        "U = lc._LogUniqueID\n"
        "a = [U._GetNextUniqueID() for _ in range(3)]\n"
        "assert U._DepInjection(D.eInject) is None\n"
        "b = U._GetNextUniqueID()\n"
        "assert U._DepInjection(dinjCmd_=D.eReInject) is None\n"
        "c = U._GetNextUniqueID()\n"
        "print(a, b, c)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[1, 2, 3] 4 5"


# ------------------------------------------------------- logging configuration

def test_configuration_defaults_in_a_fresh_process():
    r = run_py(
        "import _rfw.fwssys.fwcore.logging.logconsts as lc\n"
        "c = lc._LogConfig()\n"
        "print(c.isReleaseModeEnabled, c.isVSystemExistEnabled, c.logLevel.name, c.userLogLevel.name,\n"
        "      c.isDieModeEnabled, c.isExceptionModeEnabled, c.CleanUp(), hasattr(c, '__dict__'))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "False", "eError", "eInfo", "True", "True", "None", "False"]


def test_configuration_setters():
    r = run_py(
        "import _rfw.fwssys.fwcore.logging.logconsts as lc\n"
        "from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as D\n"
        "C, L = lc._LogConfig, lc._ELogLevel\n"
        "def show(c): return (c.isReleaseModeEnabled, c.isVSystemExistEnabled, c.logLevel, c.userLogLevel)\n"
        "view = C()\n"
        "assert C(bVSEMode_=True) is not None and view.isVSystemExistEnabled is True\n"
        "C(bVSEMode_=0); assert view.isVSystemExistEnabled is False\n"
        "C(bVSEMode_=None); assert view.isVSystemExistEnabled is False\n"
        "C._DepInjection(D.eInject)\n"
        "assert show(view) == (True, False, L.eError, L.eInfo)\n"
        "C._DepInjection(D.eInject, bRelMode_=False, eLogLevel_=L.eTrace, eUserLogLevel_=L.eDebug,\n"
        "                bVSEMode_=True)\n"
        "assert show(view) == (False, True, L.eTrace, L.eDebug), show(view)\n"
        "assert show(C()) == show(view)\n"
        "C._DepInjection(D.eReInject, eUserLogLevel_='warning')\n"
        "assert show(view) == (False, True, L.eTrace, L.eWarning)\n"
        "try:\n"
        "    C._DepInjection(D.eReInject, bRelMode_=True, eLogLevel_='loud')\n"
        "except TypeError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('bad level accepted')\n"
        "assert show(view) == (False, True, L.eTrace, L.eWarning)\n"
        "try:\n"
        "    C(True)\n"
        "except TypeError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('positional argument accepted')\n"
        "assert view.isVSystemExistEnabled is True\n"
        "print('ok')\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_configuration_view_is_shared_and_subclassable():
    assert lc._LogConfig() is lc._LogConfig()

    class Sub(lc._LogConfig):
        pass

    s = Sub()
    assert type(s) is Sub and s is not lc._LogConfig()
    assert s.logLevel is lc._LogConfig().logLevel


def test_loads_without_other_modules_of_the_package():
    r = run_py(
        "import sys\n"
        "import _rfw.fwssys.fwcore.logging.logconsts\n"
        "mods = [m for m in sys.modules if m.startswith(('zeqkitrte.', '_rfw'))]\n"
        "print(sorted(m for m in mods if not m.endswith(('logconsts',)) and hasattr(sys.modules[m], '__file__')\n"
        "             and str(sys.modules[m].__file__).endswith('.so')))\n"
        "assert not sys._is_gil_enabled()\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[]"
