"""The exception tree: exception kinds, the exception root and the framework
exception _ZeqException with its release-mode switch."""
import enum

import pytest

import _rfw.fwssys.fwerrh.logs.zeqexception as zx
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from conftest import run_py

K = zx._EZeqXcpType
Z = zx._ZeqException
FULL = "zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.zeqexception"


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture
def strict():
    """Release mode off for one test: misuse raises SystemExit."""
    Z._DepInjection(_EDepInjCmd.eInject, False)
    try:
        yield
    finally:
        Z._DepInjection(_EDepInjCmd.eInject, True)


# --------------------------------------------------------------- kinds

KINDS = [
    ("eVSystemExitException", 10, "VSystemExitException"), ("eDieException", 11, "DieException"),
    ("eLoggedException", 12, "LoggedException"), ("eInternalErrorException", 13, "InternalErrorException"),
    ("eXTaskException", 40, "XTaskException"), ("eXTaskDieException", 41, "XTaskDieException"),
    ("eBaseException", 100, "BaseException"), ("eBaseExceptionAssertionErrorr", 101, "AssertionErrorr"),
    ("eBaseExceptionAttributeError", 102, "AttributeError"), ("eBaseExceptionNameError", 103, "NameError"),
    ("eBaseExceptionOSError", 104, "OSError"), ("eBaseExceptionPermissionError", 105, "PermissionError"),
    ("eBaseExceptionSyntaxError", 106, "SyntaxError"), ("eBaseExceptionSystemError", 107, "SystemError"),
    ("eBaseExceptionSystemExit", 108, "SystemExit"), ("eBaseExceptionTypeError", 109, "TypeError"),
    ("eBaseExceptionFileNotFoundError", 110, "FileNotFoundError"),
    ("eBaseExceptionKeyboardInterrupt", 111, "KeyboardInterrupt"),
    ("eBaseExceptionVSystemExit", 112, "VSystemExit"),
]
KIND_FLAGS = {
    "_isXTaskException": {"eXTaskException"}, "_isXTaskDieException": {"eXTaskDieException"},
    "_isLogXcp": {"eLoggedException"}, "_isDieXcp": {"eDieException"},
    "_isInternalErrorXcp": {"eInternalErrorException"}, "_isVSystemExitXcp": {"eVSystemExitException"},
    "_isBaseException": {n for n, v, _ in KINDS if v >= 100},
    "_isBaseExceptionAtrributeError": {"eBaseExceptionAttributeError"},
}


def test_kinds_enumeration():
    assert [(m.name, m.value) for m in K] == [(n, v) for n, v, _ in KINDS]
    assert issubclass(K, enum.Enum) and not issubclass(K, int)
    assert K(41) is K.eXTaskDieException and K.eXTaskException != 40
    assert K.__module__ == FULL


@pytest.mark.parametrize("name,value,compact", KINDS, ids=[k[0] for k in KINDS])
def test_kind_member(name, value, compact):
    m = K[name]
    assert m.compactName == compact
    for flag, members in KIND_FLAGS.items():
        assert getattr(m, flag) is (name in members), flag


def test_module_namespace_holds_its_imports():
    for name in ("Enum", "unique", "_LogErrorCode", "_LogUniqueID", "_CommonDefines", "_EDepInjCmd",
                 "_ECoreTextID", "_CoreTDbEngine"):
        assert hasattr(zx, name), name
    for cls in (zx._ZeqXcpRootBase, zx._ZeqXcpRootImpl, Z):
        assert issubclass(cls, Exception) and cls.__module__ == FULL


# ----------------------------------------------------------------- root

ROOT_QUERIES = ["_isDieXcp", "uniqueID", "message", "errorCode", "callstack", "traceback"]


def test_root_base():
    e = zx._ZeqXcpRootBase("msg")
    assert e.args == ("msg",) and isinstance(e, Exception)
    assert all(getattr(e, q) is None for q in ROOT_QUERIES)
    assert zx._ZeqXcpRootBase().args == (None,)


def test_root_impl_defaults():
    e = zx._ZeqXcpRootImpl()
    assert e._eExceptionType is K.eBaseException and e._exceptionTypeName == "BaseException"
    assert (e._message, e._traceback, e._callstack) == (None, None, None)
    assert e._isXTaskException is False and e.args == (None,)
    assert all(getattr(e, q) is None for q in ROOT_QUERIES)


@pytest.mark.parametrize("kind,expected,xtask,xdie", [
    (40, K.eBaseException, False, False), ("eXTaskException", K.eBaseException, False, False),
    (K.eXTaskException, K.eXTaskException, True, False), (K.eXTaskDieException, K.eXTaskDieException, True, True),
])
def test_root_impl_kind(kind, expected, xtask, xdie):
    e = zx._ZeqXcpRootImpl(kind, "m", "tb", "cs")
    assert e._eExceptionType is expected
    assert (e._isXTaskException, e._isXTaskDieException) == (xtask, xdie)
    assert (e._message, e._traceback, e._callstack, e.args) == ("m", "tb", "cs", ("m",))


# --------------------------------------------------- framework exception

def test_kind_only():
    e = Z(K.eDieException)
    assert (e.shortMessage, e.message, str(e), e.ToString(), e.args) == ("-", "-", "-", "-", ("-",))
    for q in ("traceback", "callstack", "uniqueID", "dtaskUID", "dtaskName", "errorCode"):
        assert getattr(e, q) is None, q
    assert e.isClone is False and e.Clone() is None
    assert e.xcpType is K.eDieException and e.xcpTypeName == "DieException"
    assert e._isDieXcp and not e._isLogXcp and not e.isZeqBaseXcp
    assert e._enclosedXcp is None and e._enclosedLogXcp is None and e._enclosedFatalEntry is None


class _FatalEntry:
    errorCode = 4242


class _LogXcp(Z):
    """A logged exception: unique id until cleaned up, one fatal entry."""

    def __init__(self, msg_="logged", uid_=17):
        self.uid = uid_
        self.cleanups = 0
        super().__init__(K.eLoggedException, msg_)

    @property
    def _uniqueID(self):
        return self.uid

    @property
    def _enclosedFatalEntry(self):
        return None if self.uid is None else _FatalEntry()

    def _CleanUp(self):
        self.cleanups += 1
        self.uid = None
        Z._CleanUp(self)


class _Die(Z):
    def __init__(self, enclXcp_=None):
        super().__init__(K.eDieException, enclXcp_=enclXcp_)

    @property
    def _uniqueID(self):
        return 5


@pytest.mark.parametrize("msg,encl,expected", [
    (None, None, "-"), ("", None, "-"), ("text", None, "text"), ("", ValueError("v"), "-"),
    (None, ValueError("bad value"), "bad value"), (None, KeyError(), "-"), ("own", ValueError("v"), "own"),
    (None, "LOGXCP", "logged"),
])
def test_message(msg, encl, expected):
    if encl == "LOGXCP":
        encl = _LogXcp()
    e = Z(K.eInternalErrorException, msg, None, encl)
    assert e.shortMessage == expected and e.message == expected and e.args == (expected,)
    assert e._enclosedXcp is encl


def test_enclosed_logged_exception():
    lx = _LogXcp()
    e = Z(K.eDieException, enclXcp_=lx)
    assert e._enclosedLogXcp is lx and e._enclosedFatalEntry.errorCode == 4242
    assert lx.errorCode == 4242
    # Cleaned up from elsewhere: forgotten on the next read, for good.
    lx.CleanUp()
    assert e._enclosedXcp is None and e._enclosedLogXcp is None and e._enclosedXcp is None


def test_error_code_of_die_exception():
    assert _Die(_LogXcp()).errorCode == 4242
    assert _Die().errorCode is None
    assert Z(K.eDieException, enclXcp_=_LogXcp()).errorCode is None  # no unique id of its own


REFUSALS = [
    (lambda: (12, None, None, None), "eLogMsg_ZeqException_TID_001", lambda: ("12",)),
    (lambda: (K.eDieException, 5, None, None), "eLogMsg_ZeqException_TID_002", lambda: ("eDieException", "5")),
    (lambda: (K.eDieException, "m", b"tb", None), "eLogMsg_ZeqException_TID_003",
     lambda: ("eDieException", str(b"tb"))),
    (lambda: (K.eDieException, None, None, "oops"), "eLogMsg_ZeqException_TID_004",
     lambda: ("eDieException", "oops")),
    (lambda: (K.eDieException, None, None, _Die()), "eLogMsg_ZeqException_TID_005",
     lambda: ("eDieException", "-")),
    (lambda: (K.eLoggedException, None, None, Z(K.eBaseExceptionTypeError, "wrapped")),
     "eLogMsg_ZeqException_TID_005", lambda: ("eLoggedException", "wrapped")),
]


@pytest.mark.parametrize("args,tid,fmt", REFUSALS, ids=[r[1][-3:] + "-%d" % i for i, r in enumerate(REFUSALS)])
def test_refused_construction_in_release_mode(args, tid, fmt):
    e = Z(*args())
    assert e.xcpType is K.eBaseException and e.isZeqBaseXcp is True
    assert e.message is None and e.shortMessage is None and e.args == (None,)
    assert e._enclosedXcp is None


@pytest.mark.parametrize("args,tid,fmt", REFUSALS, ids=[r[1][-3:] + "-%d" % i for i, r in enumerate(REFUSALS)])
def test_refused_construction_outside_release_mode(strict, args, tid, fmt):
    a = args()
    with pytest.raises(SystemExit) as info:
        Z(*a)
    assert info.value.args == (text(tid, *fmt()),)


def test_vsystemexit_kind_may_be_enclosed():
    class VExit(Z):
        def __init__(self):
            super().__init__(K.eVSystemExitException, "exit now")

        @property
        def _uniqueID(self):
            return 3

    v = VExit()
    e = Z(K.eInternalErrorException, enclXcp_=v)
    assert e.message == "exit now" and e._enclosedLogXcp is v


def test_raise_system_exit_and_release_switch():
    assert Z._RaiseSystemExit("quiet") is None
    assert Z._DepInjection(_EDepInjCmd.eDontCare, 0) is None
    try:
        assert Z._ZeqException__bRM == 0
        with pytest.raises(SystemExit) as info:
            Z._RaiseSystemExit("loud")
        assert info.value.args == ("loud",)
        Z._DepInjection(_EDepInjCmd.eReInject, "yes")
        assert Z._ZeqException__bRM == "yes" and Z._RaiseSystemExit("quiet") is None
    finally:
        Z._DepInjection(_EDepInjCmd.eInject, True)


def test_release_mode_is_on_at_load():
    r = run_py("import _rfw.fwssys.fwerrh.logs.zeqexception as zx\n"
               "print(zx._ZeqException._ZeqException__bRM, zx._ZeqException._RaiseSystemExit('x'))\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "None"]


def test_equality():
    a, b = Z(K.eDieException, "m"), Z(K.eDieException, "m")
    assert a == a and a != b and not (a == b)
    with pytest.raises(TypeError):
        hash(a)

    class WithEq(Z):
        def _IsEqual(self, rhs_):
            return ("compared", rhs_)

    w = WithEq(K.eLoggedException)
    assert (w == 7) == ("compared", 7)


def test_clean_up():
    lx = _LogXcp()
    e = Z(K.eDieException, "m", "tb", lx)
    e._cst = "stack"
    e.CleanUp()
    assert lx.cleanups == 1 and lx.uniqueID is None
    assert e.xcpType is None and e.xcpTypeName is None
    for q in ("message", "shortMessage", "traceback", "_enclosedXcp"):
        assert getattr(e, q) is None, q
    for q in ("_isLogXcp", "_isDieXcp", "_isInternalErrorXcp", "_isVSystemExitXcp", "isZeqBaseXcp",
              "_isXTaskException", "_isXTaskDieException"):
        assert getattr(e, q) is False, q
    assert e.callstack == "stack"
    assert str(e) == "" and e.ToString() is None
    e.CleanUp()
    assert lx.cleanups == 1


def test_enclosed_builtin_exception_is_dropped_on_clean_up():
    inner = OSError("disk")
    e = Z(K.eInternalErrorException, enclXcp_=inner)
    e.CleanUp()
    assert e._enclosedXcp is None and str(inner) == "disk"


def test_set_enclosed_log_exception_release_mode():
    e = Z(K.eDieException, "m")
    lx, other = _LogXcp(), _LogXcp("second")
    assert e._SetEnclosedLogXcp(lx) is None and e._enclosedLogXcp is lx
    assert e._SetEnclosedLogXcp(other) is None and e._enclosedLogXcp is lx
    f = Z(K.eDieException, "m")
    assert f._SetEnclosedLogXcp(ValueError("x")) is None and f._enclosedXcp is None
    assert f._SetEnclosedLogXcp(_Die()) is None and f._enclosedXcp is None


def test_set_enclosed_log_exception_outside_release_mode(strict):
    e = Z(K.eDieException, "m", enclXcp_=ValueError("first"))
    with pytest.raises(SystemExit) as info:
        e._SetEnclosedLogXcp(_LogXcp())
    assert info.value.args == (text("eLogMsg_ZeqException_TID_006", "m"),)
    f = Z(K.eDieException, "m")
    with pytest.raises(SystemExit) as info:
        f._SetEnclosedLogXcp(ValueError("x"))
    assert info.value.args == (text("eLogMsg_ZeqException_TID_007", "DieException", "x"),)
    assert f._enclosedXcp is None


# ------------------------------------------------------------ subclassing

class _VSystemExitLike(Z):
    """Shaped like the exit exception of the logging interface."""

    def __init__(self, uniqueID_, xcpMsg_, errCode_=None):
        self.__c = errCode_
        self.__u = uniqueID_
        super().__init__(K.eVSystemExitException, xcpMsg_)

    @property
    def errorCode(self):
        return self.__c

    @property
    def _uniqueID(self):
        return self.__u

    def _ToString(self):
        if self.xcpType is None:
            return None
        return "[{}][{}] {}".format(self.xcpType.compactName, self.uniqueID, self.shortMessage)

    def _Clone(self):
        return None if self.xcpType is None else _VSystemExitLike(self.uniqueID, self.message, self.__c)

    def CleanUp(self):
        if self.__u is None:
            return
        self.__c = None
        self.__u = None
        Z.CleanUp(self)


def test_python_subclass_raises_and_answers_through_hooks():
    with pytest.raises(Exception) as info:
        raise _VSystemExitLike(9, "fatal line", 6315)
    x = info.value
    assert isinstance(x, Z) and isinstance(x, zx._ZeqXcpRootBase)
    assert (x.uniqueID, x.errorCode, x.shortMessage, x.xcpType) == (9, 6315, "fatal line", K.eVSystemExitException)
    assert str(x) == "[VSystemExitException][9] fatal line" and x._isVSystemExitXcp
    assert "_ZeqException__enclXcp" in vars(x)
    c = x.Clone()
    assert c is not x and (c.uniqueID, c.errorCode, c.message) == (9, 6315, "fatal line")
    c.CleanUp()
    assert x.uniqueID == 9 and c.uniqueID is None and c.xcpType is None
    c.CleanUp()


def test_refused_subclass_construction_in_release_mode():
    x = _VSystemExitLike(1, b"not text")
    assert x.xcpType is K.eBaseException and x.shortMessage is None and x.uniqueID == 1
