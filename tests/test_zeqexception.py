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
                 "_ECoreTextID", "_CoreTDbEngine", "ITaskException"):
        assert hasattr(zx, name), name
    for cls in (zx._ZeqXcpRootBase, zx._ZeqXcpRootImpl, Z, zx._ZeqBaseException, zx._XTaskXcpImpl,
                zx._XTaskXcpBase):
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


# -------------------------------------------------- wrapped builtin exception

ZB = zx._ZeqBaseException
from _rfw.fwssys.fwcore.logging.logconsts import _LogUniqueID, _LogErrorCode  # noqa: E402
from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines  # noqa: E402


def caught(xcp):
    try:
        raise xcp
    except BaseException as x:  # noqa: B036
        return x


def vsystemexit(msg="exit now"):
    from _rfw.fwssys.fwcore.logging.vlogport import _VSystemExit
    return _VSystemExit(77, msg)


class _MyOSError(ConnectionResetError):
    pass


WRAP_KINDS = [
    (KeyError("k"), "eBaseException"), (ValueError("v"), "eBaseException"),
    (GeneratorExit(), "eBaseException"), (ZeroDivisionError("z"), "eBaseException"),
    (AssertionError("a"), "eBaseExceptionAssertionErrorr"), (AttributeError("a"), "eBaseExceptionAttributeError"),
    (PermissionError("p"), "eBaseExceptionPermissionError"), (NameError("n"), "eBaseExceptionNameError"),
    (UnboundLocalError("u"), "eBaseExceptionNameError"),
    (FileNotFoundError("f"), "eBaseExceptionFileNotFoundError"), (OSError("o"), "eBaseExceptionOSError"),
    (BrokenPipeError("b"), "eBaseExceptionOSError"), (TimeoutError("t"), "eBaseExceptionOSError"),
    (_MyOSError("c"), "eBaseExceptionOSError"), (SyntaxError("s"), "eBaseExceptionSyntaxError"),
    (IndentationError("i"), "eBaseExceptionSyntaxError"), (SystemError("s"), "eBaseExceptionSystemError"),
    (SystemExit("x"), "eBaseExceptionSystemExit"), (TypeError("t"), "eBaseExceptionTypeError"),
    (KeyboardInterrupt(), "eBaseExceptionKeyboardInterrupt"), ("VSYSEXIT", "eBaseExceptionVSystemExit"),
]


@pytest.mark.parametrize("xcp,kind", WRAP_KINDS, ids=[k + "-" + type(x).__name__ for x, k in WRAP_KINDS])
def test_wrapped_kind(xcp, kind):
    if xcp == "VSYSEXIT":
        xcp = vsystemexit()
    before = _LogUniqueID._GetNextUniqueID()
    w = ZB(caught(xcp))
    assert w.xcpType is K[kind] and w.isZeqBaseXcp is True
    assert w.uniqueID == before + 1 and w.dtaskUID is None and w.dtaskName is None
    assert w.isClone is False and w.errorCode is None and w._enclosedXcp is xcp
    expected = xcp.shortMessage if isinstance(xcp, Z) else (str(xcp) or "-")
    assert w.message == w.shortMessage == expected and w.args == (expected,)
    assert not w._isLogXcp and not w._isDieXcp and not w._isVSystemExitXcp


def test_wrapped_exception_is_a_raisable_exception_with_a_dictionary():
    assert issubclass(ZB, Z) and issubclass(ZB, Exception) and ZB.__module__ == FULL
    w = ZB(ValueError("v"), "tb", 3)
    with pytest.raises(Z) as info:
        raise w
    assert info.value is w and isinstance(vars(w), dict)
    assert vars(w)["_ZeqBaseException__uniqueID"] == w.uniqueID
    assert vars(w)["_ZeqBaseException__taskID"] == 3
    w.extra = 1
    assert ZB(baseXcp_=KeyError(), tb_="t", taskID_=9).dtaskUID == 9


@pytest.mark.parametrize("bad,tid", [
    (lambda: Z(K.eDieException, "die"), "eLogMsg_ZeqException_TID_008"),
    (lambda: _LogXcp(), "eLogMsg_ZeqException_TID_008"),
    (lambda: ZB(ValueError("inner")), "eLogMsg_ZeqException_TID_008"),
    (lambda: "not an exception", "eLogMsg_ZeqException_TID_009"),
    (lambda: None, "eLogMsg_ZeqException_TID_009"),
    (lambda: ValueError, "eLogMsg_ZeqException_TID_009"),
])
def test_wrap_refused(bad, tid):
    obj = bad()
    before = _LogUniqueID._GetNextUniqueID()
    w = ZB(obj, "tb", 4)
    assert (w.xcpType, w.uniqueID, w.dtaskUID, w.message, w.traceback) == (None, None, None, None, None)
    assert w._enclosedXcp is None and w.isZeqBaseXcp is False and w.Clone() is None
    w.CleanUp()
    assert w.xcpType is None and str(w) == ""
    assert _LogUniqueID._GetNextUniqueID() == before + 1  # no id drawn
    Z._DepInjection(_EDepInjCmd.eInject, False)
    try:
        with pytest.raises(SystemExit) as info:
            ZB(obj)
        assert info.value.args == (text(tid, str(obj)),)
    finally:
        Z._DepInjection(_EDepInjCmd.eInject, True)


def test_wrap_with_refused_traceback():
    # The framework exception refuses a traceback that is no text: the
    # object keeps the fallback kind but is no valid wrap.
    w = ZB(ValueError("v"), tb_=b"bytes")
    assert w.xcpType is K.eBaseException and w.uniqueID is None and w.message is None
    assert w._enclosedXcp is None and w.Clone() is None


def test_wrap_with_refused_traceback_outside_release_mode(strict):
    with pytest.raises(SystemExit) as info:
        ZB(ValueError("v"), tb_=5)
    assert info.value.args == (text("eLogMsg_ZeqException_TID_003", "eBaseException", "5"),)


def test_wrapped_equality():
    x = ValueError("same")
    a, b = ZB(x, "tb"), ZB(x, "tb")
    assert a.uniqueID != b.uniqueID and a == b and a._IsEqual(b) is True
    assert ZB(x, "tb") != ZB(ValueError("same"), "tb")
    assert ZB(x, "tb") != ZB(x, "other tb") and ZB(x) != ZB(x, "tb")
    assert ZB(x, "tb", 1) == ZB(x, "tb", 2)
    assert a._IsEqual(None) is False and (a == 5) is False
    c = ZB(x, "tb")
    c.CleanUp()
    assert a != c and c != a and c == c
    with pytest.raises(TypeError):
        hash(a)


def test_set_task_id():
    w = ZB(ValueError("v"), taskID_=5)
    assert w._SetTaskID(7) is None and w.dtaskUID == 5
    u = ZB(ValueError("v"))
    u._SetTaskID(7)
    u._SetTaskID(8)
    assert u.dtaskUID == 7


def test_clone():
    w = ZB(caught(OSError("disk")), "trace", 11)
    before = _LogUniqueID._GetNextUniqueID()
    c = w.Clone()
    assert _LogUniqueID._GetNextUniqueID() == before + 2  # the clone drew one it does not keep
    assert type(c) is ZB and c is not w
    assert (c.uniqueID, c.dtaskUID, c.xcpType, c.message, c.traceback) == (w.uniqueID, 11, w.xcpType, "disk", "trace")
    assert c == w and c._enclosedXcp is w._enclosedXcp
    assert c.isClone is False and c.dtaskName is None
    c.CleanUp()
    assert w.uniqueID is not None and w.xcpType is K.eBaseExceptionOSError


def test_clone_of_a_wrap_whose_exception_was_cleaned_up():
    v = vsystemexit()
    w = ZB(v, "tb")
    assert w.xcpType is K.eBaseExceptionVSystemExit and w.message == "exit now"
    v.CleanUp()
    assert w._enclosedXcp is None and w.Clone() is None
    Z._DepInjection(_EDepInjCmd.eInject, False)
    try:
        with pytest.raises(SystemExit) as info:
            w.Clone()
        assert info.value.args == (text("eLogMsg_ZeqException_TID_009", "None"),)
    finally:
        Z._DepInjection(_EDepInjCmd.eInject, True)


def test_wrapped_text_form():
    fmt = _CoreTDbEngine.GetText(_ECoreTextID.eMisc_Shared_FmtStr_010)
    w = ZB(KeyError("k"))
    assert str(w) == w.ToString() == fmt.format(w.uniqueID) + text(
        "eZeqException_ZeqBaseException_ToString_01", "KeyError", str(KeyError("k")), _CommonDefines._CHAR_SIGN_DASH)
    t = ZB(ValueError("bad"), "the trace", 42)
    assert str(t) == fmt.format(t.uniqueID) + fmt.format(42) + text(
        "eZeqException_ZeqBaseException_ToString_01", "ValueError", "bad", "the trace")
    assert str(ZB(_MyOSError("c"))).count("_MyOSError") == 1


def test_wrapped_clean_up():
    w = ZB(ValueError("v"), "tb", 3)
    w.CleanUp()
    for q in ("xcpType", "uniqueID", "dtaskUID", "message", "shortMessage", "traceback", "_enclosedXcp"):
        assert getattr(w, q) is None, q
    assert w.Clone() is None and str(w) == "" and w.ToString() is None
    w.CleanUp()
    assert w.uniqueID is None


def test_wrap_concurrently_draws_distinct_ids():
    import threading
    ids = []
    lock = threading.Lock()

    def work():
        got = [ZB(ValueError("v")).uniqueID for _ in range(200)]
        with lock:
            ids.extend(got)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(ids)) == len(ids) == 1600


# ------------------------------------------------------------ task exceptions

XI = zx._XTaskXcpImpl
XB = zx._XTaskXcpBase


def test_task_exception_classes():
    assert XI.__bases__ == (zx._ZeqXcpRootImpl,) and XB.__bases__ == (zx._ZeqXcpRootBase,)
    assert issubclass(XB, Exception) and not issubclass(XB, Z)
    with pytest.raises(TypeError):
        XI(1)


def test_task_exception_impl_defaults():
    i = XI()
    assert i._eExceptionType is K.eXTaskException and i._isDieXcp is False
    for q in ("_uniqueID", "_errorCode", "_message", "_traceback", "_callstack"):
        assert getattr(i, q) is None, q
    for q in ("uniqueID", "message", "errorCode", "callstack", "traceback"):
        assert getattr(i, q) is None, q
    assert str(i) == text("eZeqException_XTaskExceptionBase_ToString_01", None) + " None"


def test_task_exception_impl_values_and_text():
    i = XI(uid_=7, xm_="failed", ec_=1234, tb_="tb", cst_="line 1\nline 2\n\n", bDieXcp_=True)
    assert (i._uniqueID, i._errorCode, i._message, i._traceback, i._callstack) == (7, 1234, "failed", "tb",
                                                                                  "line 1\nline 2\n\n")
    assert i._isDieXcp is True and i._isXTaskDieException is True and i._isXTaskException is True
    assert str(i) == (text("eZeqException_XTaskExceptionBase_ToString_01", 7) + "[1234] failed"
                      + text("eLogLine_ToString_01", "line 1\nline 2"))
    anon = XI(uid_=1, xm_="m", ec_=_LogErrorCode._GetAnonymousErrorCode())
    assert str(anon) == text("eZeqException_XTaskExceptionBase_ToString_01", 1) + " m"


@pytest.mark.parametrize("msg,cst", [
    ("name \udc80\udcff", None),              # undecodable bytes kept as lone surrogates
    ("m", "frame \udc81\n"),
    ("nul\x00inside", "a\x00b\n"),
])
def test_task_exception_text_keeps_any_text(msg, cst):
    i = XI(uid_=4, xm_=msg, ec_=77, cst_=cst)
    expected = text("eZeqException_XTaskExceptionBase_ToString_01", 4) + "[77] " + msg
    if cst is not None:
        expected += text("eLogLine_ToString_01", cst.rstrip())
    assert str(i) == expected
    assert str(XB(i)) == expected
    assert XB(msg).message == msg and str(XB(msg)).endswith(" " + msg)


def test_task_exception_impl_clone():
    src = XI(uid_=7, xm_="m", ec_=5, tb_="tb", cst_="cs", bDieXcp_=True)
    c = XI(clone_=src, uid_=99, xm_="ignored", bDieXcp_=False)
    # The public root queries of a task exception answer none.
    assert (c._uniqueID, c._errorCode, c._message, c._traceback, c._callstack) == (None, None, "m", "tb", "cs")
    assert c._isDieXcp is True
    assert XI(clone_=XI(), bDieXcp_=True)._isDieXcp is False
    f = XI(clone_=ZB(ValueError("v"), "tb"))
    assert f._message == "v" and f._traceback == "tb" and f._uniqueID is not None and f._isDieXcp is False


def test_task_exception_base():
    b = XB("plain text")
    held = b._XTaskXcpBase__xcp
    assert type(held) is XI and held._message == "plain text"
    assert (b.uniqueID, b.errorCode, b.callstack, b.traceback) == (None, None, None, None)
    assert b._isDieXcp is False and b.message == "plain text" and b.args == (None,)
    assert str(b) == str(held)
    i = XI(uid_=3, xm_=None, ec_=9, tb_="t", cst_="c", bDieXcp_=True)
    d = XB(i)
    assert d._XTaskXcpBase__xcp is i and d.message == _CommonDefines._STR_NONE
    assert (d.uniqueID, d.errorCode, d.callstack, d.traceback, d._isDieXcp) == (3, 9, "c", "t", True)
    assert XB(None).message == "None"
    assert XB._XTaskXcpBase__Validate(i) is i and XB._XTaskXcpBase__Validate(5)._message == "5"
    with pytest.raises(XB):
        raise d


# ---------------------------------------------------------- the predicates

def test_predicates():
    lx = _LogXcp()
    cleaned = _LogXcp()
    cleaned.CleanUp()
    plain = XB("x")
    die = XB(XI(bDieXcp_=True))
    for obj, islog, isxt, isxtdie in [
        (lx, True, False, False), (cleaned, False, False, False), (ValueError("v"), False, False, False),
        (None, False, False, False), (Z(K.eDieException), False, False, False), (ZB(KeyError()), False, False, False),
        (plain, False, True, False), (die, False, True, True), (XI(bDieXcp_=True), False, False, False), (5, False, False, False),
    ]:
        assert zx._IsLogXcp(obj) is islog, obj
        assert zx._IsXTXcp(obj) is isxt, obj
        assert zx._IsXTDieXcp(obj) is isxtdie, obj
        assert zx._HMETA(obj) is False


FRONT_END = """
import sys, types
api = types.ModuleType("zeqkitrte.api")
class ITaskException(Exception):
    pass
class _XTskXcp(ITaskException):
    class Inner(ITaskException):
        pass
class Other(ITaskException):
    pass
api.ITaskException = ITaskException
"""


@pytest.mark.parametrize("before", [True, False])
def test_front_end_task_exception(before):
    install = "import zeqkitrte\nsys.modules['zeqkitrte.api'] = api\n"
    load = "import _rfw.fwssys.fwerrh.logs.zeqexception as zx\n"
    code = FRONT_END + ((install + load) if before else (load + "assert zx.ITaskException is None\n"
                                                          "assert zx._HMETA(_XTskXcp()) is False\n" + install))
    code += ("print(zx._HMETA(_XTskXcp()), zx._HMETA(_XTskXcp.Inner()), zx._HMETA(Other()), zx._HMETA(ValueError()))\n"
             "print(zx._IsXTXcp(_XTskXcp()), zx._IsXTDieXcp(_XTskXcp()), zx._IsXTXcp(Other()))\n"
             "print(zx.ITaskException is ITaskException)\n")
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "False", "False", "True", "True", "False", "True"]
