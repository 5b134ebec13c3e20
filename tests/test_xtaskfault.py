"""The task error record: how user code sees the current error of its task
(a snapshot with unique id, message, code, fatal and die flag, and its one-line
text form)."""
import enum

import pytest

from conftest import db_text, run_py
from _rfw.fwssys.fwcore.logging.logconsts import _LogErrorCode
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
from _rfw.fwssys.fwmt.api import xtaskfaultimpl as xtf
from _rfw.fwssys.fwmt.api.xtaskfaultimpl import _XTaskErrorImpl

ANON = _LogErrorCode._GetAnonymousErrorCode()
FATAL = db_text("eXTaskErrorImpl_ToString_01")
PLAIN = db_text("eXTaskErrorImpl_ToString_02")


class Code(enum.IntEnum):
    BIG = 1234


class Flag:
    """A flag object with a truth value of its own, to see it kept as passed."""

    def __init__(self, b):
        self.b = b

    def __bool__(self):
        return self.b


def test_module_binds_its_neighbours_and_defines_one_class():
    from _rfw.fwssys.fwcore.logging import logconsts
    from _rfw.fwtdb import coretdbengine

    assert xtf._LogConfig is logconsts._LogConfig and xtf._LogErrorCode is logconsts._LogErrorCode
    assert xtf._ECoreTextID is coretdbengine._ECoreTextID and xtf._CoreTDbEngine is coretdbengine._CoreTDbEngine
    assert [n for n, v in vars(xtf).items() if isinstance(v, type) and v.__module__ == xtf.__name__] == \
        ["_XTaskErrorImpl"]


def test_class_shape():
    C = _XTaskErrorImpl
    assert C.__bases__ == (object,)
    assert C.__slots__ == ("__uid", "__em", "__ec", "__bFE", "__bDE")
    own = [n for n in C.__dict__ if not n.startswith("_XTaskErrorImpl__") and n not in
           ("__module__", "__qualname__", "__doc__", "__slots__", "__firstlineno__", "__static_attributes__")]
    assert own == ["__init__", "_isFatalError", "_isDieError", "_uniqueID", "_message", "_errorCode", "__str__"]
    r = C(1, False, "m")
    assert not hasattr(r, "__dict__")
    with pytest.raises(AttributeError):
        r.extra = 1
    for prop in ("_isFatalError", "_isDieError", "_uniqueID", "_message", "_errorCode"):
        with pytest.raises(AttributeError):
            setattr(r, prop, 2)
    with pytest.raises(AttributeError):  # the private slots are not writable from outside either
        r._XTaskErrorImpl__uid = 2
    assert C.__eq__ is object.__eq__ and C.__hash__ is object.__hash__


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1, True), {}),
    ((1, True, "m", None, 5), {}),
    ((1, True, "m"), {"uid_": 2}),
    ((1, True, "m"), {"errcode_": 3}),
    ((), {"uid_": 1, "bFatal_": True}),
])
def test_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        _XTaskErrorImpl(*args, **kwargs)


def test_values_are_kept_as_passed():
    uid, msg, code, flag = object(), object(), object(), Flag(False)
    r = _XTaskErrorImpl(uid, flag, msg, errCode_=code)
    assert r._uniqueID is uid and r._message is msg and r._errorCode is code
    assert r._isFatalError is flag and r._isDieError is flag  # not fatal: the flag itself, not a bool
    k = _XTaskErrorImpl(errMsg_="m", errCode_=5, bFatal_=0, uid_=9)
    assert (k._uniqueID, k._message, k._errorCode, k._isFatalError, k._isDieError) == (9, "m", 5, 0, 0)
    assert type(k._isDieError) is int
    assert _XTaskErrorImpl(1, 1, "m")._errorCode is None


def test_a_second_init_changes_nothing():
    r = _XTaskErrorImpl(7, False, "first", 42)
    r.__init__(8, True, "second", 43)
    assert (r._uniqueID, r._isFatalError, r._message, r._errorCode) == (7, False, "first", 42)
    with pytest.raises(TypeError):
        r.__init__()


def test_two_records_of_one_error_are_distinct_and_unequal():
    a, b = _XTaskErrorImpl(7, True, "Disk full", 42), _XTaskErrorImpl(7, True, "Disk full", 42)
    assert a is not b and a != b and not (a == b)
    assert (a._uniqueID, a._message, a._errorCode) == (b._uniqueID, b._message, b._errorCode)
    assert str(a) == str(b)


@pytest.mark.parametrize("fatal, code, msg, tail", [
    (True, 42, "Disk full", "[7][42] Disk full"),
    (False, 42, "Disk full", "[7][42] Disk full"),
    (True, None, "Disk full", "[7] Disk full"),
    (False, None, "Disk full", "[7] Disk full"),
    (True, ANON, "Disk full", "[7] Disk full"),
    (False, ANON, "Disk full", "[7] Disk full"),
    (False, 42, "", "[7][42] "),
    (False, Code.BIG, "m", "[7][1234] m"),  # an integer enumeration member in decimal
    (True, _EFwErrorCode.UE_00155, "m", "[7][{}] m".format(int(_EFwErrorCode.UE_00155))),
    (False, "E-7", 3.5, "[7][E-7] 3.5"),  # a string as it is, anything else formatted
    (Flag(True), None, None, "[7] None"),  # the flag's own truth value picks the prefix
])
def test_text_form(fatal, code, msg, tail):
    r = _XTaskErrorImpl(7, fatal, msg, errCode_=code)
    assert str(r) == (FATAL if fatal else PLAIN) + tail
    assert r._errorCode is code  # an anonymous code is hidden in the text only


def test_text_form_is_built_at_each_call_and_errors_pass():
    class Uid:
        n = 0

        def __format__(self, spec):
            Uid.n += 1
            return f"u{Uid.n}"

    r = _XTaskErrorImpl(Uid(), False, "m")
    assert str(r) == PLAIN + "[u1] m" and str(r) == PLAIN + "[u2] m"

    class Bad:
        def __format__(self, spec):
            raise ValueError("no text")

    with pytest.raises(ValueError, match="no text"):
        str(_XTaskErrorImpl(1, False, Bad()))


DIE_PRELUDE = """
from _rfw.fwssys.fwcore.logging import logconsts
from _rfw.fwssys.fwmt.api.xtaskfaultimpl import _XTaskErrorImpl
reads = []
def die(on):
    def get(self):
        reads.append(on)
        return on
    logconsts._LogConfig.isDieModeEnabled = property(get)
"""


@pytest.mark.parametrize("die", [False, True])
def test_die_flag_follows_die_mode_read_only_for_fatal_records(die):
    r = run_py(DIE_PRELUDE + f"""
die({die})
plain = _XTaskErrorImpl(1, False, "m")
assert reads == [], reads
fatal = _XTaskErrorImpl(2, True, "m")
assert reads == [{die}], reads
print(plain._isDieError, fatal._isFatalError, fatal._isDieError)
die(not {die})
print(fatal._isDieError)  # a later change leaves a record as it was
""", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "True", str(die), str(die)]


def test_a_failing_die_mode_read_propagates():
    r = run_py(DIE_PRELUDE + """
def bad(self):
    raise RuntimeError("config gone")
logconsts._LogConfig.isDieModeEnabled = property(bad)
print(_XTaskErrorImpl(1, False, "m")._isDieError)
try:
    _XTaskErrorImpl(1, True, "m")
except RuntimeError as e:
    print("raised", e)
""", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["False", "raised config gone"]


def test_anonymous_rule_is_asked_at_each_text_form(monkeypatch):
    r = _XTaskErrorImpl(7, False, "m", 42)
    assert str(r) == PLAIN + "[7][42] m"
    monkeypatch.setattr(_LogErrorCode, "_IsAnonymousErrorCode", staticmethod(lambda c: c == 42))
    assert str(r) == PLAIN + "[7] m"


@pytest.fixture
def task_error_slot():
    """The registry's task error slot, restored after the test."""
    import _rfwg.apigatea as aga
    saved = aga._GImpDpy._CXTaskError
    yield aga._GImpDpy
    aga._GImpDpy._CXTaskError = saved


def test_record_reaches_user_code_through_the_gateway_factory(task_error_slot):
    """The connection wraps each record with apigate._HMCTE, which reads the
    registry slot at each call and hands the record on by position."""
    import _rfwg.apigate as ag
    from zeqkitrte.api import ITaskError

    rec = _XTaskErrorImpl(11, True, "Disk full", errCode_=42)
    task_error_slot._CXTaskError = None
    with pytest.raises(TypeError):
        ag._HMCTE(rec)

    class TaskError(ITaskError):
        """Answers the public properties from the record."""

        def __init__(self, *args, **kwargs):
            self.args_, self.kwargs_ = args, kwargs

        isFatalError = property(lambda s: s.args_[0]._isFatalError)
        uniqueID = property(lambda s: s.args_[0]._uniqueID)
        __str__ = lambda s: str(s.args_[0])  # noqa: E731

    task_error_slot._CXTaskError = TaskError
    a, b = ag._HMCTE(rec), ag._HMCTE(terr_=rec)
    assert type(a) is TaskError and a is not b
    assert a.args_ == (rec,) and b.args_ == (rec,) and a.kwargs_ == {} == b.kwargs_
    assert a.isFatalError is True and a.uniqueID == 11 and str(a) == FATAL + "[11][42] Disk full"
    for args, kwargs in [((), {}), ((rec, rec), {}), ((), {"terr": rec})]:
        with pytest.raises(TypeError):
            ag._HMCTE(*args, **kwargs)
    answer = object()
    task_error_slot._CXTaskError = lambda r: answer  # what the class returns, unchecked
    assert ag._HMCTE(rec) is answer
    assert ag._HMCTE.__self__ is ag and ag._HMCTE.__name__ == "_HMCTE"
