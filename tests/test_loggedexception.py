"""The logged exceptions: _LoggedException carrying one fatal entry, and its
kinds (one per fatal log type, the system-operation kind, the nested error):
construction and its checks, the queries answered by the entry, text form,
equality, clones, detaching and clean-up, also with the entry shared by
several threads."""
import textwrap
import threading

import pytest

import _rfw.fwssys.fwerrh.logs.faultlog as fl
import _rfw.fwssys.fwerrh.logs.loggedexception as lx
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwcore.logging.logconsts import _EErrorImpact as EI, _ELogType as LT
from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines, _EDepInjCmd
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwssys.fwerrh.logs.zeqexception import _EZeqXcpType, _ZeqBaseException, _ZeqException
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from conftest import run_py

L = lx._LoggedException
FL = fl._FatalLog
FULL = "zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.loggedexception"
KINDS = [lx._LoggedExceptionFatal, lx._LoggedExceptionBadUse, lx._LoggedExceptionImplError,
         lx._LoggedExceptionNotImplemented, lx._LoggedExceptionSystemOpERR, lx._LoggedExceptionSystemOpXCP,
         lx._LoggedExceptionNestedError]
PREDICATES = {
    LT.FTL: "isFatalException", LT.FTL_BU: "isBadUseException", LT.FTL_IE: "isImplErrorException",
    LT.FTL_NIY: "isNotImplementedException", LT.FTL_SOE: "isSystemOperationErrorException",
    LT.FTL_SOX: "isSystemOperationRaisedException", LT.FTL_NERR: "isNestedErrorException",
}
TYPE_NAMES = {
    LT.FTL: "Fatal", LT.FTL_BU: "BadUse", LT.FTL_IE: "ImplError", LT.FTL_NIY: "NotImplemented",
    LT.FTL_SOE: "SystemOpERR", LT.FTL_SOX: "SystemOpXCP", LT.FTL_NERR: "NestedError",
}


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture
def strict():
    """Release mode off for one test: failed checks raise SystemExit."""
    _ZeqException._DepInjection(_EDepInjCmd.eInject, False)
    try:
        yield
    finally:
        _ZeqException._DepInjection(_EDepInjCmd.eInject, True)


@pytest.fixture
def reports(monkeypatch):
    """Codes the entries report through the direct logging."""
    seen = []
    monkeypatch.setattr(fl.vlogport, "_LogOEC", lambda bFatal_, errCode_: seen.append(EC(errCode_).name))
    return seen


def caught(xcp):
    try:
        raise xcp
    except BaseException as x:  # noqa: BLE001 - the object itself is wanted
        return x


def args(**kw):
    base = dict(errCode_=EC.FE_00101, taskName_="worker", taskID_=7, shortMsg_="it broke", longMsg_="details",
                xrn_=2)
    base.update(kw)
    return base


def make(cls, bFwApiLog_=False, **kw):
    if cls is lx._LoggedExceptionSystemOpXCP:
        return cls(caught(OSError("disk")), "the traceback", bFwApiLog_=bFwApiLog_, **args(**kw))
    return cls(bFwApiLog_=bFwApiLog_, **args(**kw))


def predicates(x):
    return {name for name in PREDICATES.values() if getattr(x, name)}


# ------------------------------------------------------------ module shape

def test_module_and_class_tree():
    names = [n for n in vars(lx) if not n.startswith("__")]
    assert names == ["_ELogType", "_CommonDefines", "_FatalLog", "_EZeqXcpType", "_ZeqException",
                     "_ZeqBaseException", "_ECoreTextID", "_CoreTDbEngine", "_LoggedException"] + [
                         k.__name__ for k in KINDS]
    assert L.__bases__ == (_ZeqException,) and L.__module__ == FULL and tuple(L.__slots__) == ("__f",)
    assert issubclass(L, Exception) and lx._FatalLog is fl._FatalLog
    for k in KINDS:
        assert k.__bases__ == (L,) and k.__slots__ == () and k.__module__ == FULL
        assert "__init__" in vars(k) and "_Clone" in vars(k)
    import zeqkitrte._vexa._rfw.fwssys.fwerrh.logs.loggedexception as full
    assert full is lx


# ----------------------------------------------------------------- kinds

# (kind, bFwApiLog_, log type of the carried entry)
KIND_TYPES = [
    (lx._LoggedExceptionFatal, False, LT.FTL), (lx._LoggedExceptionFatal, None, LT.FTL),
    (lx._LoggedExceptionFatal, True, LT.XFTL), (lx._LoggedExceptionFatal, 1, LT.XFTL),
    (lx._LoggedExceptionBadUse, False, LT.FTL_BU), (lx._LoggedExceptionBadUse, True, LT.FTL_BU),
    (lx._LoggedExceptionImplError, False, LT.FTL_IE), (lx._LoggedExceptionImplError, True, LT.FTL_IE),
    (lx._LoggedExceptionNotImplemented, False, LT.FTL_NIY), (lx._LoggedExceptionNotImplemented, True, LT.FTL_NIY),
    (lx._LoggedExceptionSystemOpERR, False, LT.FTL_SOE), (lx._LoggedExceptionSystemOpERR, True, LT.FTL_SOE),
    (lx._LoggedExceptionSystemOpXCP, False, LT.FTL_SOX), (lx._LoggedExceptionSystemOpXCP, True, LT.XFTL_SOX),
]


@pytest.mark.parametrize("cls,api,logType", KIND_TYPES)
def test_kind_carries_an_entry_of_its_log_type(cls, api, logType):
    x = make(cls, api)
    e = x._enclosedFatalEntry
    assert type(e) is FL and e.isValid and e.logType is logType and e._loggedExceptionEnclosedBy is x
    assert x.xcpType is _EZeqXcpType.eLoggedException and x._isLogXcp
    assert (x.errorCode, x.shortMessage, x.uniqueID, x.dtaskUID, x.dtaskName) == (
        EC.FE_00101, "it broke", e.uniqueID, 7, "worker")
    assert x.message == e.message == "it broke\ndetails" and x.callstack == e.callstack
    assert "make(cls, api)" in x.callstack and x.isClone is e.isClone
    # The predicates and the type name belong to the framework-level types.
    expected = {PREDICATES[logType]} if logType in PREDICATES else set()
    assert predicates(x) == expected
    if logType in TYPE_NAMES:
        name = text("eLoggedException_TypeName_" + TYPE_NAMES[logType])
        assert str(x) == x.ToString() == text("eMisc_Shared_FmtStr_009", name, str(e))
    else:
        assert x.ToString() is None and str(x) == ""
    with pytest.raises(cls):
        raise x
    with pytest.raises(_ZeqException):
        raise x


def test_system_operation_kind():
    os_err = caught(OSError("disk"))
    x = lx._LoggedExceptionSystemOpXCP(os_err, "the traceback", taskID_=9, shortMsg_="io")
    wrap = x._causedBySystemException
    assert type(wrap) is _ZeqBaseException and wrap._enclosedXcp is os_err
    assert wrap.traceback == "the traceback" and wrap.dtaskUID == 9
    assert x._enclosedFatalEntry._causedBySystemException is wrap
    # A framework wrap is carried as it is.
    given = _ZeqBaseException(caught(KeyError("k")), "tb", 1)
    y = lx._LoggedExceptionSystemOpXCP(given)
    assert y._causedBySystemException is given
    entry = y._DetachEnclosedFatalEntry()
    assert y._causedBySystemException is None and entry._causedBySystemException is given
    with pytest.raises(TypeError):
        lx._LoggedExceptionSystemOpXCP()


@pytest.mark.parametrize("cls", KINDS[:5])
def test_simple_kinds_by_position(cls):
    x = cls(EC.FE_00105, "n", 4, "s", "l", 6)
    e = x._enclosedFatalEntry
    assert (e.errorCode, e.dtaskName, e.dtaskUID, e.shortMessage, e.longMessage, e.xrNumber) == (
        EC.FE_00105, "n", 4, "s", "l", 6)


# ------------------------------------------------------- base constructor

def test_base_without_arguments():
    x = L()
    e = x._enclosedFatalEntry
    assert e.logType is LT.FTL and e._loggedExceptionEnclosedBy is x and x.isFatalException
    assert x.message == "-" and x.shortMessage is None


def test_base_takes_over_a_given_entry():
    e = FL(LT.FTL_IE, EC.FE_00102, shortMsg_="given")
    x = L(LT.FTL_BU, EC.FE_00103, "t", 1, "ignored", initByFE_=e)
    assert x._enclosedFatalEntry is e and e._loggedExceptionEnclosedBy is x
    assert x.isImplErrorException and not x.isBadUseException and x.errorCode is EC.FE_00102
    assert x.message == "given"
    # A second carrier of the same entry becomes its carrier.
    y = L(initByFE_=e)
    assert y._enclosedFatalEntry is e and e._loggedExceptionEnclosedBy is y


def test_base_wraps_a_system_exception_for_any_log_type():
    os_err = caught(OSError("x"))
    sox = L(LT.FTL_SOX, sysOpXcp_=os_err, xcpTraceback_="tb", taskID_=5)
    assert sox.isSystemOperationRaisedException and sox._enclosedFatalEntry._causedBySystemException.dtaskUID == 5
    ftl = L(LT.FTL, sysOpXcp_=os_err)
    assert ftl.isFatalException and ftl._enclosedFatalEntry._causedBySystemException is None


def base_checks():
    good = FL(LT.FTL)
    bad = FL(LT.FTL)
    bad.CleanUp()
    return [
        (dict(initByFE_="entry"), "eLogMsg_LoggedException_TID_001", ("str",)),
        (dict(initByFE_=fl._FaultLog(LT.FTL)), "eLogMsg_LoggedException_TID_001", ("_FaultLog",)),
        (dict(initByFE_=bad), "eLogMsg_LoggedException_TID_002", ()),
        (dict(logType_=LT.FTL_SOX), "eLogMsg_LoggedException_TID_003", ()),
        (dict(logType_=LT.FTL_SOX, initByFE_=good), "eLogMsg_LoggedException_TID_003", ()),
    ]


@pytest.mark.parametrize("case", range(5))
def test_base_checks_outside_release_mode(strict, case):
    kw, tid, fmt = base_checks()[case]
    with pytest.raises(SystemExit) as info:
        L(**kw)
    assert info.value.args == (text(tid, *fmt),)


@pytest.mark.parametrize("case", range(5))
def test_base_checks_in_release_mode(case):
    kw, tid, fmt = base_checks()[case]
    given = kw.get("initByFE_")
    valid = given.isValid if isinstance(given, FL) else None
    x = L(**kw)
    assert x._enclosedFatalEntry is None and x.message == "-" and x.xcpType is _EZeqXcpType.eLoggedException
    if isinstance(given, FL):
        # Neither taken nor cleaned up.
        assert given._loggedExceptionEnclosedBy is None and given.isValid is valid


def test_task_level_system_type_without_exception(strict, reports):
    x = L(LT.XFTL_SOX)
    assert x._enclosedFatalEntry is None and x.message == "-" and reports == ["VFE_00432"]


def test_entry_turned_invalid_elsewhere():
    x = make(lx._LoggedExceptionFatal)
    e = x._LoggedException__f
    e._ForceCleanUp()
    assert x._LoggedException__f is e  # still in the slot until read
    assert x.errorCode is None and not x.isFatalException and x.ToString() is None and x.uniqueID is None
    assert x._LoggedException__f is None and x.message == "it broke\ndetails" and x._isClone is False


# ------------------------------------------------------------- text form

def test_text_form_of_task_level_type_outside_release_mode(strict):
    x = make(lx._LoggedExceptionFatal, True)
    with pytest.raises(SystemExit) as info:
        x.ToString()
    assert info.value.args == (text("eLogMsg_LoggedException_TID_004", LT.XFTL),)


# -------------------------------------------------------------- equality

def test_equality():
    a = make(lx._LoggedExceptionFatal)
    assert a == a and a._IsEqual(a) and not a._IsEqual(a._enclosedFatalEntry) and (a == "a") is False
    c = a.Clone()
    assert c == a and a == c
    b = make(lx._LoggedExceptionFatal, shortMsg_="other")
    assert not a._IsEqual(b)
    e1, e2 = L(initByFE_="x"), L(initByFE_=3)
    assert e1 == e2 and not e1._IsEqual(a) and not a._IsEqual(e1)


# ---------------------------------------------------------------- clones

@pytest.mark.parametrize("cls,api,logType", KIND_TYPES)
def test_clone_of_every_simple_kind(cls, api, logType):
    x = make(cls, api)
    c = x.Clone()
    assert type(c) is cls and c is not x
    ce = c._enclosedFatalEntry
    assert ce is not x._enclosedFatalEntry and ce.logType is logType and ce._loggedExceptionEnclosedBy is c
    assert c.isClone is True and c.uniqueID == x.uniqueID and c.errorCode == x.errorCode
    if logType in (LT.FTL_SOX, LT.XFTL_SOX):
        assert c._causedBySystemException is not x._causedBySystemException
        assert c._causedBySystemException == x._causedBySystemException


def test_clone_base():
    x = make(lx._LoggedExceptionBadUse)
    c = L._CloneBase(x)
    assert type(c) is L and c.isBadUseException and c._enclosedFatalEntry is not x._enclosedFatalEntry
    empty = L(initByFE_="x")
    assert L._CloneBase(empty) is None and empty.Clone() is None
    # The entry clones through its carrier.
    e = x._enclosedFatalEntry._Clone()
    assert e is not x._enclosedFatalEntry and type(e._loggedExceptionEnclosedBy) is lx._LoggedExceptionBadUse
    assert e._loggedExceptionEnclosedBy is not x


# -------------------------------------------------- detaching, clean-up

def test_detach():
    x = make(lx._LoggedExceptionImplError)
    e = x._enclosedFatalEntry
    assert x._DetachEnclosedFatalEntry() is e and x._DetachEnclosedFatalEntry() is None
    assert e._loggedExceptionEnclosedBy is None and x._enclosedFatalEntry is None
    x.CleanUp()
    assert e.isValid and x.xcpType is None


def test_clean_up_cleans_the_entry():
    x = make(lx._LoggedExceptionSystemOpXCP)
    e, wrap = x._enclosedFatalEntry, x._causedBySystemException
    x.CleanUp()
    assert e.isInvalid and wrap.xcpType is None and x._LoggedException__f is None and x.xcpType is None
    x.CleanUp()


# ------------------------------------------------------------ nested error

def test_nested_error():
    main = make(lx._LoggedExceptionFatal, shortMsg_="first")
    nested = make(lx._LoggedExceptionBadUse, shortMsg_="second")
    entry = main._enclosedFatalEntry
    entry._SetErrorImpact(EI.eByFatalError)
    entry._SetCleanUpPermission(False)
    n = lx._LoggedExceptionNestedError(main, nested)
    assert n._enclosedFatalEntry is entry and main._enclosedFatalEntry is entry
    assert n.isNestedErrorException and main.isNestedErrorException and predicates(n) == {"isNestedErrorException"}
    assert entry.logType is LT.FTL_NERR and entry._loggedExceptionEnclosedBy is n
    assert entry.shortMessage == text("eMisc_Shared_FmtStr_009", "_LoggedExceptionNestedError", "first")
    assert n._nestedLogXcp is nested and entry._nestedLogXcp is nested and main._nestedLogXcp is None
    assert entry.errorImpact is EI.eByFatalError and entry._isCleanupPermitted is False
    assert n.message == "first\ndetails"
    assert str(n) == text("eMisc_Shared_FmtStr_009", text("eLoggedException_TypeName_NestedError"), str(entry))
    with pytest.raises(TypeError):
        lx._LoggedExceptionNestedError(main)


def test_nested_error_of_a_subclass_names_it():
    class Mine(lx._LoggedExceptionNestedError):
        pass
    main = make(lx._LoggedExceptionFatal, shortMsg_="first")
    m = Mine(main, make(lx._LoggedExceptionFatal))
    assert m.shortMessage == text("eMisc_Shared_FmtStr_009", "Mine", "first")


def test_nested_error_clone():
    main = make(lx._LoggedExceptionFatal, shortMsg_="first")
    nested = make(lx._LoggedExceptionSystemOpXCP, shortMsg_="second")
    n = lx._LoggedExceptionNestedError(main, nested)
    c = n.Clone()
    assert type(c) is lx._LoggedExceptionNestedError and c is not n
    ce = c._enclosedFatalEntry
    assert ce is not n._enclosedFatalEntry and ce.logType is LT.FTL_NERR and ce.isClone is True
    assert ce.shortMessage == n.shortMessage  # not adapted a second time
    assert type(c._nestedLogXcp) is lx._LoggedExceptionSystemOpXCP and c._nestedLogXcp is not nested
    assert c._nestedLogXcp._enclosedFatalEntry is not nested._enclosedFatalEntry
    assert ce._nestedLogXcp is c._nestedLogXcp and c == n
    # The main exception's clone now carries a nested-error entry too.
    mc = main.Clone()
    assert type(mc) is lx._LoggedExceptionFatal and mc.isNestedErrorException
    c.CleanUp()
    assert ce.isInvalid and n._enclosedFatalEntry.isValid and nested.xcpType is not None


def nested_checks():
    good = make(lx._LoggedExceptionFatal)
    empty = make(lx._LoggedExceptionFatal)
    empty._DetachEnclosedFatalEntry()
    return [
        (("text", good), "eLogMsg_LoggedException_TID_005", ("str",)),
        ((good, "text"), "eLogMsg_LoggedException_TID_007", ("str",)),
        ((empty, good), "eLogMsg_LoggedException_TID_006", ("_LoggedExceptionFatal",)),
        ((good, empty), "eLogMsg_LoggedException_TID_008", ()),
        (("text", "text"), "eLogMsg_LoggedException_TID_005", ("str",)),  # only the first check reports
        ((empty, 3), "eLogMsg_LoggedException_TID_006", ("_LoggedExceptionFatal",)),
    ]


@pytest.mark.parametrize("case", range(6))
def test_nested_error_checks_outside_release_mode(strict, case):
    (main, nested), tid, fmt = nested_checks()[case]
    with pytest.raises(SystemExit) as info:
        lx._LoggedExceptionNestedError(main, nested)
    assert info.value.args == (text(tid, *fmt),)


@pytest.mark.parametrize("case", range(6))
def test_nested_error_checks_in_release_mode(case):
    (main, nested), _, _ = nested_checks()[case]
    before = [(x._enclosedFatalEntry.logType, x.shortMessage) for x in (main, nested)
              if isinstance(x, L) and x._enclosedFatalEntry is not None]
    n = lx._LoggedExceptionNestedError(main, nested)
    after = [(x._enclosedFatalEntry.logType, x.shortMessage) for x in (main, nested)
             if isinstance(x, L) and x._enclosedFatalEntry is not None]
    assert before == after and n._nestedLogXcp is None
    # No main entry: the base made a fresh entry of the nested-error type.
    assert n.isNestedErrorException and n._enclosedFatalEntry not in [
        x._enclosedFatalEntry for x in (main, nested) if isinstance(x, L)]


def test_nested_error_clean_up():
    main = make(lx._LoggedExceptionFatal)
    nested = make(lx._LoggedExceptionFatal)
    entry, nested_entry = main._enclosedFatalEntry, nested._enclosedFatalEntry
    n = lx._LoggedExceptionNestedError(main, nested)
    n.CleanUp()
    assert entry.isInvalid and nested_entry.isInvalid and nested.xcpType is None and n.xcpType is None
    assert main._enclosedFatalEntry is None


# ------------------------------------------------------ several threads

def run_together(*fns):
    gate = threading.Barrier(len(fns))
    results = [None] * len(fns)
    errors = []

    def run(i, fn):
        try:
            gate.wait()
            results[i] = fn()
        except BaseException as x:  # noqa: BLE001 - reported below
            errors.append(x)
    threads = [threading.Thread(target=run, args=(i, fn)) for i, fn in enumerate(fns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads) and errors == []
    return results


def test_shared_entry_cleaned_up_by_exception_and_bookkeeping():
    """The logged exception and the task's error bookkeeping hold one shared
    entry; both clean up at the same moment: one release."""
    for _ in range(150):
        x = make(lx._LoggedExceptionSystemOpXCP)
        e, wrap = x._enclosedFatalEntry, x._causedBySystemException
        m = _Mutex()
        e._SetErrorImpact(EI.eByFatalError, m)
        run_together(x.CleanUp, e.CleanUp)
        assert e.isInvalid and e.errorImpact is None and wrap.xcpType is None and x.xcpType is None
        assert m.TakeNowait() and m.Give()


def test_entry_goes_to_one_taker():
    """Detaching and cleaning up race on one exception: the entry is either
    handed out intact or cleaned up, never both."""
    for _ in range(150):
        x = make(lx._LoggedExceptionFatal)
        e = x._enclosedFatalEntry
        got = run_together(x._DetachEnclosedFatalEntry, x._DetachEnclosedFatalEntry, x.CleanUp)
        handed = [g for g in got[:2] if g is not None]
        assert len(handed) <= 1
        if handed:
            assert handed[0] is e and e.isValid and e._loggedExceptionEnclosedBy is None
        else:
            assert e.isInvalid
        assert x._LoggedException__f is None


def test_queries_while_another_thread_cleans_up():
    for _ in range(100):
        x = make(lx._LoggedExceptionNotImplemented)
        entry = x._enclosedFatalEntry
        seen = set()

        def ask():
            for _ in range(30):
                seen.add(x._enclosedFatalEntry)
                seen.add(x.errorCode)
                x.isNotImplementedException, x.ToString(), x.uniqueID
        run_together(ask, ask, x.CleanUp)
        assert seen <= {entry, EC.FE_00101, None}
        assert x.errorCode is None and x.xcpType is None and entry.isInvalid


def test_subclass_attribute_hooks_run_outside_the_slot_lock():
    """A subclass whose attribute hooks reach other logged exceptions (here:
    detaching the entry of another one while its own entry is read or taken
    out) neither deadlocks nor loses an entry. Run in a fresh interpreter so
    that a hang cannot stall the other tests."""
    code = textwrap.dedent("""
        import _rfw.fwssys.fwerrh.logs.loggedexception as lx
        other = []

        class Hooked(lx._LoggedExceptionFatal):
            __slots__ = ()

            def __getattribute__(self, name):
                if name == "_LoggedException__f" and other:
                    other.append(other[0]._DetachEnclosedFatalEntry())
                return super().__getattribute__(name)

            def __setattr__(self, name, value):
                if name == "_LoggedException__f" and other:
                    other.append(other[0]._DetachEnclosedFatalEntry())
                super().__setattr__(name, value)

        x = Hooked(shortMsg_="own")
        y = lx._LoggedExceptionFatal(shortMsg_="other")
        own, ye = x._enclosedFatalEntry, y._enclosedFatalEntry
        other.append(y)
        assert x._enclosedFatalEntry is own
        got = x._DetachEnclosedFatalEntry()
        assert got is own and own.isValid and own._loggedExceptionEnclosedBy is None
        assert ye in other and y._enclosedFatalEntry is None and ye.isValid
        z = Hooked(shortMsg_="third")
        ze = z._enclosedFatalEntry
        z.CleanUp()
        assert ze.isInvalid and z.xcpType is None
        print("ok")
    """)
    r = run_py(code, timeout=20)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr
