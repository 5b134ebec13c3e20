"""Common definitions: enumeration bases, override marker, constants,
execution commands, dependency-injection commands, subsystem identifiers,
version and system information."""
import enum
import sys
import types

import pytest

import _rfw.fwssys.fwcore.types.commontypes as ct
from conftest import run_py

E = ct._EExecutionCmdID
D = ct._EDepInjCmd
S = ct._ESubSysID


# ------------------------------------------------------------ enum bases

def test_enum_bases_are_interpreter_enums():
    assert issubclass(ct._FwEnum, enum.Enum) and not issubclass(ct._FwEnum, int)
    assert issubclass(ct._FwIntEnum, enum.IntEnum)
    assert issubclass(ct._FwIntFlag, enum.IntFlag)
    assert issubclass(ct._ERtePolicyBase, ct._FwIntFlag)
    assert list(ct._ERtePolicyBase) == []
    for base in (ct._FwEnum, ct._FwIntEnum, ct._FwIntFlag, ct._ERtePolicyBase):
        assert base.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.types.commontypes"


class _Colour(ct._FwEnum):
    eRed = 1
    eGreen = enum.auto()
    x = 7


class _Num(ct._FwIntEnum):
    eOne = 1
    eFive = 5
    eSix = enum.auto()


class _Policy(ct._ERtePolicyBase):
    ebfA = 1
    ebfB = enum.auto()
    ebfC = enum.auto()
    ebfD = 8


def test_derived_enums_number_and_compare_like_the_interpreter():
    assert _Colour.eGreen.value == 2 and _Num.eSix == 6
    assert _Num.eFive == 5 and _Num(5) is _Num.eFive and _Num.eOne < 2
    assert _Colour.eRed != 1
    assert [m.value for m in _Policy] == [1, 2, 4, 8]
    with pytest.raises(ValueError):
        _Num(4)


@pytest.mark.parametrize("member,expected", [
    (D.eDontCare, "DontCare"), (_Colour.x, ""), (_Num.eSix, "Six"), (_Policy.ebfA, "bfA"),
])
def test_compact_name(member, expected):
    assert member.compactName == expected


def test_compact_name_of_composite_and_nameless_flag():
    assert (_Policy.ebfA | _Policy.ebfC).compactName == "bfA|ebfC"
    with pytest.raises(TypeError):
        _Policy(0).compactName


@pytest.mark.parametrize("value,left,right", [
    (0, -1, -1), (1, 0, 0), (1 << 5, 5, 5), (10, 3, 1), (1 << 31, 31, 31), (0b1011000, 6, 3),
])
def test_bit_positions(value, left, right):
    class Wide(ct._FwIntFlag):
        eBit0 = 1
        eBit31 = 1 << 31
        eBit40 = 1 << 40
    f = Wide(value) if value else Wide(0)
    assert (f.leftMostBitPosition, f.rightMostBitPosition) == (left, right)
    assert ct._FwIntFlag._FwIntFlag__GetBitPosition(value, True) == right
    assert ct._FwIntFlag._FwIntFlag__GetBitPosition(intFlag_=value, bRightMostBitPos_=False) == left


# values on both sides of the machine word: 63 and 64 bits, longer, negative
@pytest.mark.parametrize("value,left,right", [
    ((1 << 63) - 1, 62, 0), (1 << 62, 62, 62), (1 << 63, 63, 63), ((1 << 64) - 2, 63, 1),
    ((1 << 64) | (1 << 3), 64, 3), (1 << 200, 200, 200), (-4, 2, 2), (-1, 0, 0), (-(1 << 70), 70, 70),
    (True, 0, 0),
])
def test_bit_positions_of_wide_and_negative_values(value, left, right):
    assert ct._FwIntFlag._FwIntFlag__GetBitPosition(value, True) == right
    assert ct._FwIntFlag._FwIntFlag__GetBitPosition(value, False) == left
    if value > 0:
        class Wide(ct._FwIntFlag):
            eBit0 = 1
            eBit63 = 1 << 63
        f = Wide(value)
        assert (f.leftMostBitPosition, f.rightMostBitPosition) == (left, right)


def test_policy_flags_combine_and_are_never_negative():
    allbits = _Policy.ebfA | _Policy.ebfB | _Policy.ebfC | _Policy.ebfD
    assert allbits == 15 and isinstance(allbits, _Policy)
    assert (~_Policy.ebfA) == 14 and (~_Policy.ebfA) >= 0
    assert (allbits & _Policy.ebfB) is _Policy.ebfB
    assert (allbits ^ _Policy.ebfD) == 7


def test_enums_num_counts_members_of_the_enumeration():
    assert _Colour.GetEnumsNum() == 3 and _Num.GetEnumsNum() == 3
    assert D.GetEnumsNum() == 5 and ct._FwEnum.GetEnumsNum() == 0


def test_unique_enumerations_refuse_repeated_values():
    with pytest.raises(ValueError):
        enum.unique(type(D)("_Dup", (ct._FwIntEnum,), _dup_ns()))


def _dup_ns():
    ns = enum._EnumDict()
    ns._cls_name = "_Dup"
    ns["a"] = 1
    ns["b"] = 1
    return ns


# ------------------------------------------------------- override marker

def test_override_is_the_interpreter_marker():
    import typing
    assert ct.override is typing.override

    def f():
        return 1
    assert ct.override(f) is f


FALLBACK = r"""
import sys, typing
del typing.override
import _rfw.fwssys.fwcore.types.commontypes as ct
assert ct._PyIsGilEnabled() is True
assert ct._SystemInfo._IsGilDisabled() is False
calls = []
def _hidden(*a, **k):
    calls.append((a, k)); return "r"
def visible(): raise KeyError("boom")
def _(): return 0
a, b, c = ct.override(_hidden), ct.override(visible), ct.override(_)
assert (a.__name__, b.__name__, c.__name__) == ("_FwDecoFunc", "FwDecoFunc", "_FwDecoFunc")
assert a(1, 2, x=3) == "r" and calls == [((1, 2), {"x": 3})]
try:
    b(); raise SystemExit("no raise")
except KeyError as e:
    assert e.args == ("boom",)
class C:
    @ct.override
    def _m(self, v): return (self, v)
o = C()
assert o._m(4) == (o, 4)
try:
    ct.override(42); raise SystemExit("no raise")
except AttributeError:
    pass
print("ok")
"""


def test_override_and_gil_query_fall_back_together():
    r = run_py(FALLBACK)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


# --------------------------------------------------------- constants

def test_common_defines():
    cd = ct._CommonDefines
    chars = {
        "_CHAR_SIGN_LF": 10, "_CHAR_SIGN_CR": 13, "_CHAR_SIGN_BAR": 124, "_CHAR_SIGN_DOT": 46,
        "_CHAR_SIGN_TAB": 9, "_CHAR_SIGN_DASH": 45, "_CHAR_SIGN_HASH": 35, "_CHAR_SIGN_COLON": 58,
        "_CHAR_SIGN_COMMA": 44, "_CHAR_SIGN_SLASH": 47, "_CHAR_SIGN_SPACE": 32, "_CHAR_SIGN_ESCAP": 92,
        "_CHAR_SIGN_UNDERSCORE": 95, "_CHAR_SIGN_APOSTROPHE": 39, "_CHAR_SIGN_LEFT_BRACE": 123,
        "_CHAR_SIGN_RIGHT_BRACE": 125, "_CHAR_SIGN_LESS_THAN": 60, "_CHAR_SIGN_LARGER_THAN": 62,
        "_CHAR_SIGN_LEFT_PARANTHESIS": 40, "_CHAR_SIGN_RIGHT_PARANTHESIS": 41,
        "_CHAR_SIGN_LEFT_SQUARED_BRACKET": 91, "_CHAR_SIGN_RIGHT_SQUARED_BRACKET": 93,
    }
    for name, code in chars.items():
        assert getattr(cd, name) == chr(code), name
    assert (cd._CHAR_SIGN_FILE_MODE_READ, cd._CHAR_SIGN_FILE_MODE_WRITE,
            cd._CHAR_SIGN_FILE_MODE_APPEND, cd._CHAR_SIGN_FILE_MODE_BINARY) == ("r", "w", "a", "b")
    assert (cd._STR_NONE, cd._STR_EMPTY, cd._STR_TIME_UNIT_MS, cd._STR_ENCODING_UTF8) == ("None", "", "ms", "utf-8")
    assert cd._DASH_LINE_LONG == "-" * 80 and cd._DASH_LINE_SHORT == "-" * 5
    assert cd._CommonDefines__SIZE__DASH_LINE_LONG == 80
    assert cd._CommonDefines__VALID_BOOLEAN_TRUE_AS_STR == ["true"]


class _Text(str):
    pass


@pytest.mark.parametrize("value,two_way,one_way", [
    ("true", True, True), ("false", False, False), (_Text("true"), True, True),
    ("True", None, False), ("TRUE", None, False), (" true", None, False), ("1", None, False),
    ("", None, False), (True, None, False), (None, None, False), (1, None, False),
])
def test_str_to_bool(value, two_way, one_way):
    f = ct._CommonDefines._StrToBool
    assert f(value) is two_way
    assert f(value, True) is one_way
    assert f(str_=value, bOneWayMatch_=1) is one_way


def test_limits_and_pickle_versions():
    assert ct._PY_MAX_SIZE == sys.maxsize == ct._Limits.MAX_INT == 2**63 - 1
    assert ct._Limits.MIN_INT == -ct._Limits.MAX_INT - 1 == -(2**63)
    P = ct._EPPVersion
    assert issubclass(P, enum.Enum) and not issubclass(P, int)
    assert [m.value for m in P] == list(range(6)) and P(5) is P.eVersion5
    assert not hasattr(P.eVersion0, "compactName")
    with pytest.raises(ValueError):
        P(6)


# ------------------------------------------------------ execution commands

def test_execution_commands():
    assert issubclass(E, enum.IntEnum) and not issubclass(E, ct._FwIntEnum)
    assert [(m.name, m.value) for m in E] == [
        ("eAbortOrFailed", -1), ("eCancelOrNOK", 0), ("eStopOrNOK", 1), ("eContinueOrOK", 2)]
    assert E.eContinueOrOK.compactName == "ContinueOrOK"
    assert (E.Continue(), E.Stop(), E.Cancel(), E.Abort()) == (
        E.eContinueOrOK, E.eStopOrNOK, E.eCancelOrNOK, E.eAbortOrFailed)
    assert E.OK() is E.eContinueOrOK and E.NOK() is E.eStopOrNOK


@pytest.mark.parametrize("member,flags", [
    # isContinue, isCancel, isStop, isAbort, isOK, isNOK
    (E.eAbortOrFailed, (False, False, False, True, False, False)),
    (E.eCancelOrNOK, (False, True, False, False, False, True)),
    (E.eStopOrNOK, (False, False, True, False, False, True)),
    (E.eContinueOrOK, (True, False, False, False, True, False)),
])
def test_execution_command_predicates(member, flags):
    got = (member.isContinue, member.isCancel, member.isStop, member.isAbort, member.isOK, member.isNOK)
    assert got == flags


class _Other(enum.IntEnum):
    a = -2
    b = -1
    c = 0
    d = 2
    e = 3


class _Flags(enum.IntFlag):
    f = 2


@pytest.mark.parametrize("value,expected", [
    (True, E.eContinueOrOK), (False, E.eStopOrNOK), (2, E.eAbortOrFailed), (1, E.eAbortOrFailed),
    (None, E.eAbortOrFailed), (2.0, E.eAbortOrFailed), ("2", E.eAbortOrFailed),
    (_Colour.eGreen, E.eAbortOrFailed), (_Flags.f, E.eAbortOrFailed), (object(), E.eAbortOrFailed),
    (_Other.a, E.eAbortOrFailed), (_Other.b, E.eAbortOrFailed), (_Other.c, E.eCancelOrNOK),
    (_Other.d, E.eContinueOrOK), (_Other.e, E.eAbortOrFailed), (_Num.eOne, E.eStopOrNOK),
])
def test_convert_from(value, expected):
    assert E.ConvertFrom(value) is expected
    assert E.ConvertFrom(xcmd_=value) is expected


def test_convert_from_own_member_is_identity():
    for m in E:
        assert E.ConvertFrom(m) is m


class _Tlb:
    def __init__(self, ending):
        self._isEndingCease = ending


class _Holder:
    """Execution-state holder that records what was read."""
    def __init__(self, invalid=False, cease=False, tlb=None, running=False, aborting=False,
                 failed=False, canceling=False):
        self._v = dict(_isInvalid=invalid, _isInLcCeaseMode=cease, _lcCeaseTLB=tlb, isRunning=running,
                       isAborting=aborting, isFailed=failed, isCanceling=canceling)
        self.read = []

    def __getattr__(self, name):
        if name.startswith("__") or name not in self.__dict__.get("_v", {}):
            raise AttributeError(name)
        self.read.append(name)
        return self._v[name]


@pytest.mark.parametrize("kw,expected", [
    (dict(invalid=True, running=True), E.eAbortOrFailed),
    (dict(cease=True, running=True), E.eStopOrNOK),
    (dict(cease=True, running=True, tlb=_Tlb(True)), E.eAbortOrFailed),
    (dict(cease=True, tlb=_Tlb(False)), E.eStopOrNOK),
    (dict(running=True, aborting=True), E.eContinueOrOK),
    (dict(aborting=True, canceling=True), E.eAbortOrFailed),
    (dict(failed=True), E.eAbortOrFailed),
    (dict(canceling=True), E.eCancelOrNOK),
    (dict(), E.eStopOrNOK),
])
def test_map_exec_state(kw, expected):
    h = _Holder(**kw)
    assert E.MapExecState2ExecCmdID(h) is expected
    assert len(h.read) == len(set(h.read)), "a property was read twice"


def test_map_exec_state_read_order_and_errors():
    h = _Holder()
    E.MapExecState2ExecCmdID(xinst_=h)
    assert h.read == ["_isInvalid", "_isInLcCeaseMode", "isRunning", "isAborting", "isFailed", "isCanceling"]
    assert E.MapExecState2ExecCmdID(None) is E.eAbortOrFailed
    with pytest.raises(AttributeError):
        E.MapExecState2ExecCmdID(object())


def test_map_exec_state_passes_errors_and_checks_its_arguments():
    class Raising(_Holder):
        @property
        def isRunning(self):
            raise RuntimeError("query failed")

    with pytest.raises(RuntimeError, match="query failed"):
        E.MapExecState2ExecCmdID(Raising())
    for args, kwargs in [((), {}), ((None, None), {}), ((), {"xinst": None}), ((None,), {"xinst_": None})]:
        with pytest.raises(TypeError):
            E.MapExecState2ExecCmdID(*args, **kwargs)


# ----------------------------------- dependency injection and subsystems

def test_dep_inj_commands():
    assert [(m.name, int(m)) for m in D] == [
        ("eDontCare", 0), ("eInject", 1), ("eReInject", 2), ("eDeInject", 3), ("eFinalize", 4)]
    props = ("isInject", "isReInject", "isDeInject", "isFinalize")
    for m in D:
        got = [getattr(m, p) for p in props]
        assert got == [m.name == "e" + p[2:] for p in props]
    assert D.eReInject == 2 and issubclass(D, ct._FwIntEnum)


SUBSYS = {  # value, top level, core member, public
    "eCore": (100, True, False, False), "eLogging": (101, False, True, False),
    "eIPC": (102, False, True, False), "eSupervisor": (103, False, True, False),
    "eErrH": (200, True, False, False), "eTmr": (300, True, False, True),
    "eMsg": (400, True, False, True), "eMP": (500, True, False, True),
}


def test_subsystem_identifiers():
    assert [m.name for m in S] == list(SUBSYS)
    for m in S:
        value, tl, core, public = SUBSYS[m.name]
        assert m == value and m._isTLSubsystem is tl and m._isCoreMember is core
        assert m._isPublicSubsystem is public and tl != core
        for p, name in (("_isSupervisor", "eSupervisor"), ("_isIPC", "eIPC"), ("_isLogging", "eLogging"),
                        ("_isTmr", "eTmr"), ("_isMsg", "eMsg"), ("_isMP", "eMP")):
            assert getattr(m, p) is (m.name == name)
    assert S._GetCoreMembersCount() == 3 == sum(m._isCoreMember for m in S)
    assert S.eMsg == 400 and S.eMsg.compactName == "Msg"


# ------------------------------------------------------------- versions

V = ct._FwVersion


@pytest.mark.parametrize("record,full,short", [
    ((1, 0, None), "1.0", "1.0"), ((2, 1, 3), "2.1.3", "2.1"), ((2, 1, 0), "2.1.0", "2.1"),
    ((2, 1, 3, "b", 4), "2.1.3b4", "2.1b4"), ((2, 1, None, "rc", None), "2.1rc", "2.1rc"),
    ((2, 1, 3, None, 4), "2.1.3", "2.1"), ([3, 0, 1, "a"], "3.0.1a", "3.0a"),
])
def test_version_texts(record, full, short):
    g = V._FwVersion__GetVInfo
    assert g(record, False, True) == full
    assert g(record, bShort_=True, bSkipPrefix_=True) == short
    assert g(record) == "v" + full
    assert g(record, 1, 0) == "v" + short


def test_version_queries():
    for s in (False, True):
        for p in (False, True):
            assert V._GetFeVersionInfo(s, p) == "-"
            assert V._GetFeVersionInfo(bShort_=s, bSkipPrefix_=p) == "-"
    assert V._GetRteVersionInfo() == "v1.0" == V._GetRteVersionInfo(bShort_=True)
    assert V._GetRteVersionInfo(False, True) == "1.0" == V._GetRteVersionInfo(bSkipPrefix_=True)


def test_front_end_record_is_read_at_each_call(monkeypatch):
    monkeypatch.setattr(V, "_FwVersion__VER_RAW_INFO_FE", (4, 2, 7, "rc", 1))
    assert V._GetFeVersionInfo() == "v4.2.7rc1"
    assert V._GetFeVersionInfo(bShort_=True, bSkipPrefix_=True) == "4.2rc1"


def test_malformed_records_raise():
    with pytest.raises(IndexError):
        V._FwVersion__GetVInfo((1, 0), False, False)
    assert V._FwVersion__GetVInfo((1, 0), True, False) == "v1.0"
    with pytest.raises(IndexError):
        V._FwVersion__GetVInfo((1,), True, False)


# -------------------------------------------------------- system info

SI = ct._SystemInfo


def test_system_info_basics():
    assert SI.__slots__ == () and not hasattr(SI(), "__dict__")
    assert SI._IsBigEndian() != SI._IsLittleEndian()
    assert SI._IsLittleEndian() is (sys.byteorder == "little")
    assert SI._IsPlatformLinux() is True and SI._GetPlatform() == "Linux"
    assert SI._IsPlatformMacOS() is False and SI._IsPlatformWindows() is False
    assert SI._SystemInfo__IsPlatform("LINUX") and SI._SystemInfo__IsPlatform(platformName_="linux")
    assert not SI._SystemInfo__IsPlatform("Lin")
    ver, major, minor = SI._GetPythonVerInfo()
    import platform
    assert ver == platform.python_version() == SI._GetPythonVer()
    assert (major, minor) == sys.version_info[:2] and isinstance(major, int)
    assert SI._GetCpuCoresCount() >= 1


def test_gil_queries_follow_the_interpreter():
    assert ct._PyIsGilEnabled() is False and SI._IsGilDisabled() is True


def test_cpu_count_fallback(monkeypatch):
    def raise_ni():
        raise NotImplementedError
    monkeypatch.setattr(ct, "_PyCpuCount", raise_ni)
    assert SI._GetCpuCoresCount() == 0

    def raise_os():
        raise OSError("other")
    monkeypatch.setattr(ct, "_PyCpuCount", raise_os)
    with pytest.raises(OSError):
        SI._GetCpuCoresCount()


def _vi(major, minor, micro=0, level="final"):
    return types.SimpleNamespace(major=major, minor=minor, micro=micro, releaselevel=level, serial=0)


@pytest.mark.parametrize("args,kwargs,expected", [
    ((3,), {}, True), ((3, 11), {}, True), ((3, 15), {}, False), ((4,), {}, False),
    ((3, 14), {"bExactMatch_": True}, True), ((3, 13), {"bExactMatch_": True}, False),
    ((3,), {"bExactMatch_": True}, True),
    ((2, 15), {}, True),  # a later major version counts as newer
    ((2, 15), {"bExactMatch_": True}, False), (("3", 11), {}, False), ((3, "11"), {}, False),
    ((True,), {}, True), ((3.0,), {}, False),
])
def test_version_compatible_on_314(monkeypatch, args, kwargs, expected):
    monkeypatch.setattr(sys, "version_info", _vi(3, 14))
    assert SI._IsPythonVersionCompatible(*args, **kwargs) is expected


@pytest.mark.parametrize("vi,supported,ft,official", [
    (_vi(3, 10), False, False, False), (_vi(3, 11), True, False, False), (_vi(3, 12, 9), True, False, False),
    (_vi(3, 13, 5), True, True, True), (_vi(3, 13, 0, "candidate"), True, True, False),
    (_vi(3, 14, 0), True, True, True),
    (_vi(3, 14, 0, "candidate"), True, True, False), (_vi(3, 14, 2, "beta"), True, True, True),
    (_vi(3, 15, 0, "alpha"), True, True, False), (_vi(4, 0, 1), True, True, True),
])
def test_version_support(monkeypatch, vi, supported, ft, official):
    monkeypatch.setattr(sys, "version_info", vi)
    assert SI._IsPyVersionSupported() is supported
    assert SI._IsPyVersionSupportedFTPython() is ft
    assert SI._IsPyVersionSupportedOfficialFTPython() is official


def test_queries_from_many_threads():
    import threading
    errors = []

    def work():
        try:
            for _ in range(500):
                assert E.ConvertFrom(True) is E.eContinueOrOK
                assert S.eIPC._isCoreMember
                assert V._GetRteVersionInfo(bSkipPrefix_=True) == "1.0"
                assert ct._CommonDefines._StrToBool("false") is False
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    ts = [threading.Thread(target=work) for _ in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert errors == []
