"""The error and exception classes user code receives: the task error over a
task error record, the task exception over a task exception record, and the
child-process exceptions over a child's failure record. Each reads its
record at the moment of the read."""
import inspect

import pytest

import _rfwg.apigatec as agc
from _rfw.fwssys.fwerrh.logs.zeqexception import _XTaskXcpBase, _XTaskXcpImpl
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException
from zeqkitrte.api import IPTException, IPTWrappedException, ITaskError, ITaskException

XTE, XCP, PT, PTW = agc._XTaskError, agc._XTskXcp, agc._PTException, agc._PTWrappedException

MEMBERS = {
    XTE: ["__init__", "__str__", "isFatalError", "uniqueID", "message", "errorCode"],
    XCP: ["__init__", "__str__", "isDieException", "uniqueID", "message", "errorCode", "callstack", "traceback",
          "CleanUp"],
    PT: ["__init__", "__str__", "isWrappedException", "message", "code", "reason"],
    PTW: ["__init__", "__str__", "message", "code", "reason", "reasonType", "IsReasonType"],
}


@pytest.mark.parametrize("cls", list(MEMBERS), ids=lambda c: c.__name__)
def test_members_in_order_without_documentation(cls):
    names = MEMBERS[cls]
    assert [n for n in cls.__dict__ if n in names] == names
    for n in names:
        assert cls.__dict__[n].__doc__ is None, n
    methods = {"__init__", "__str__", "isDieException", "CleanUp", "IsReasonType"}
    for n in names:
        if n not in methods:
            assert type(cls.__dict__[n]).__name__ == "getset_descriptor", n


def test_bases_and_layout():
    assert XTE.__bases__ == (ITaskError,) and XTE.__slots__ == ("__te",)
    assert XCP.__bases__ == (ITaskException,) and "__slots__" not in XCP.__dict__
    assert PT.__bases__ == (IPTException,) and "__slots__" not in PT.__dict__
    assert PTW.__bases__ == (PT, IPTWrappedException) and "__slots__" not in PTW.__dict__


class Record:
    """A task error record as the user-task connection hands it over."""

    def __init__(self, uid, msg, code, fatal):
        self._uniqueID, self._message, self._errorCode, self._isFatalError = uid, msg, code, fatal

    def __str__(self):
        return f"record {self._uniqueID}"


def task_error_records():
    rows = [("double", lambda: Record(3, "failed", None, False))]
    try:
        from _rfw.fwssys.fwmt.api.xtaskfaultimpl import _XTaskErrorImpl
    except ImportError:
        return rows
    return rows + [("record", lambda: _XTaskErrorImpl(3, False, "failed"))]


@pytest.mark.parametrize("make", [m for _, m in task_error_records()], ids=[n for n, _ in task_error_records()])
def test_task_error_forwards_a_record_without_code(make):
    rec = make()
    te = XTE(rec)
    assert isinstance(te, ITaskError)
    assert [te.uniqueID, te.message, te.errorCode, te.isFatalError] == [3, "failed", None, False]
    assert str(te) == str(rec)
    assert XTE(te_=rec).uniqueID == 3
    with pytest.raises(AttributeError):
        te.message = "x"
    with pytest.raises(AttributeError):
        te._XTaskError__te = None


def test_task_error_reads_at_the_moment_of_the_read_and_keeps_its_record():
    rec = Record(1, "a", 5, True)
    te = XTE(rec)
    rec._message, rec._errorCode = "b", 6
    assert [te.message, te.errorCode, te.isFatalError] == ["b", 6, True]
    te.__init__(Record(9, "other", None, False))  # a repeated initialiser keeps the record
    assert te.uniqueID == 1


def test_task_error_over_none():
    te = XTE(None)
    assert str(te) == "None"
    for p in ["uniqueID", "message", "errorCode", "isFatalError"]:
        with pytest.raises(AttributeError):
            getattr(te, p)
    for args, kwargs in [((), {}), ((1, 2), {}), ((), {"other": 1})]:
        with pytest.raises(TypeError):
            XTE(*args, **kwargs)


XCP_ROWS = {
    "record": lambda: _XTaskXcpImpl(uid_=7, xm_="hi", ec_=42, tb_="TB", cst_="CS", bDieXcp_=True),
    "text": lambda: "a plain text",
    "exception": lambda: ValueError("boom"),
}


@pytest.mark.parametrize("name", list(XCP_ROWS))
def test_task_exception_answers_as_the_record_base(name):
    arg = XCP_ROWS[name]()
    x, base = XCP(arg), _XTaskXcpBase(arg)
    members = ["uniqueID", "message", "errorCode", "callstack", "traceback"]
    assert [getattr(x, m) for m in members] == [getattr(base, m) for m in members]
    assert x.isDieException() == base._isDieXcp and str(x) == str(base)
    if name == "record":
        assert [x.uniqueID, x.message, x.errorCode, x.isDieException()] == [7, "hi", 42, True]
    else:
        assert x.message == str(arg) and x.isDieException() is False
    assert x.CleanUp() is None and x.CleanUp() is None
    assert [getattr(x, m) for m in members] == [getattr(base, m) for m in members]
    assert isinstance(x, ITaskException) and isinstance(x, Exception)
    with pytest.raises(XCP) as caught:
        raise x
    assert caught.value is x
    with pytest.raises(TypeError):
        x.isDieException(1)
    with pytest.raises(TypeError):
        x.CleanUp(1)


def test_task_exception_reads_its_record_anew():
    rec = _XTaskXcpImpl(uid_=1, xm_="m", ec_=2)
    x = XCP(xcp_=rec)
    held = x._XTskXcp__bxcp
    assert type(held) is _XTaskXcpBase
    x.__init__("other")  # a repeated initialiser keeps the record
    assert x._XTskXcp__bxcp is held and x.message == "m"
    with pytest.raises(TypeError):
        XCP()


def failure(cause, code=3):
    return _PxsException("child failed", code, cause, maxXPS_=100000)


def test_process_exceptions_forward_the_record():
    plain, wrapped = failure(None), failure(KeyError("k"))
    p, w = PT(plain), PTW(xcp_=wrapped)
    assert [p.isWrappedException, w.isWrappedException] == [False, True]
    assert isinstance(w, PT) and isinstance(w, IPTWrappedException) and isinstance(p, IPTException)
    assert [p.message, p.code, p.reason] == [plain.message, 3, None]
    assert [w.message, w.code, w.reason, w.reasonType] == [wrapped.message, 3, wrapped.reason, KeyError]
    assert str(p) == str(plain) and str(w) == str(wrapped)
    plain.code, wrapped.code = 11, 12
    assert [p.code, w.code] == [11, 12]
    # both members of the wrapped exception hold the one record
    assert w._PTWrappedException__xcp is wrapped and w._PTException__xcp is wrapped


class Base(Exception):
    pass


class Cause(Base):
    pass


class Sub(Cause):
    pass


@pytest.mark.parametrize("arg, expected", [
    (Cause, True),
    (Cause(), False),
    (Base, False),
    (Exception, False),
    (Sub, False),
    ("Cause", False),
    (None, False),
], ids=["class", "instance", "base", "interpreter base", "subclass", "text", "none"])
def test_is_reason_type(arg, expected):
    w = PTW(failure(Cause("c")))
    assert w.reasonType is Cause
    assert w.IsReasonType(arg) is expected
    assert w.IsReasonType(cls_=arg) is expected


def test_is_reason_type_reads_the_record_only_for_a_class():
    reads = []

    class Counted(PTW):
        @property
        def reasonType(self):
            reads.append(1)
            return int

    w = Counted(failure(None))
    assert [w.IsReasonType(5), reads] == [False, []]
    assert [w.IsReasonType(int), reads] == [True, [1]]
    with pytest.raises(TypeError):
        w.IsReasonType()
    assert inspect.isclass(Counted)


def test_process_exceptions_over_a_value_without_members():
    p, w = PT(None), PTW(None)
    assert [p.isWrappedException, str(p), str(w)] == [False, "None", "None"]
    for obj, names in [(p, ["message", "code", "reason"]), (w, ["message", "code", "reason", "reasonType"])]:
        for n in names:
            with pytest.raises(AttributeError):
                getattr(obj, n)


def test_process_exception_factory_picks_the_class_by_reason():
    import _rfwg.apigate as ag
    import _rfwg.apigatea as aga
    G = aga._GImpDpy
    saved = (G._CPTException, G._CPTWrappedException)
    G._CPTException, G._CPTWrappedException = PT, PTW
    try:
        rec = failure(None)
        rows = []
        for reason in ["", None, ValueError("x")]:
            rec._PxsException__rsn = reason
            rows.append(type(ag._HMCPTX(rec)))
        assert rows == [PTW, PT, PT]
    finally:
        G._CPTException, G._CPTWrappedException = saved
