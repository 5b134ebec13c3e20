"""The value types of the exchange with a child process: the exchange error
ids, the child's exit record and the exchange exceptions with their
size-limited pickled form."""
import pickle
import signal

import pytest

from conftest import run_py
from _rfw.fwssys.fwmp.pxs import pxsconsts, pxsfaults
from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID as E
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException, _PxsPSException, _PxsTSException
from _rfw.fwssys.fwmp.pxs.pxsxchgdata import _ChildProcExitData
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID


def text(name):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))


BUDGET = "_PxsException__MAX_XPS"


@pytest.fixture
def budget(monkeypatch):
    """Sets the class-wide budget for one test (None: unset)."""
    def set_(value):
        monkeypatch.setattr(_PxsException, BUDGET, value)
    return set_


# ------------------------------------------------------------ error ids

def test_error_ids_in_declaration_order():
    assert [(m.name, m.value) for m in E] == [
        ("eSuccess", 0), ("eDontCare", 40), ("eLowLevelTokenError", 41), ("eInvalidXprocessTarget", 42),
        ("eInvalidDXParam", 43), ("eAttchToChildProcess", 44), ("eCreateRteToken", 45), ("eOpenRteToken", 46),
        ("eWriteRteToken", 47), ("eUnlinkRteToken", 48), ("eUnexpectedTokenPayload", 49),
        ("eInvalidExitCodeByHostProc", 50), ("eDetachedFromFW", 51), ("eDisallowedXcpDataType", 52),
        ("eDisallowedSuppliedDataType", 53), ("eSysExitXcpByChildProcess", 54), ("eOtherXcpByChildProcess", 55)]
    assert isinstance(E.eWriteRteToken, int) and E(47) is E.eWriteRteToken and E.eWriteRteToken == 47
    assert E.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsconsts"


@pytest.mark.parametrize("member, compact, success, dontcare, lowlevel", [
    (E.eSuccess, "Success", True, False, False),
    (E.eDontCare, "DontCare", False, True, False),
    (E.eLowLevelTokenError, "LowLevelTokenError", False, False, True),
    (E.eAttchToChildProcess, "AttchToChildProcess", False, False, False),
])
def test_error_id_queries(member, compact, success, dontcare, lowlevel):
    assert (member.compactName, member._isSuccess, member._isDontCare, member._isLowLevelTokenError) == (
        compact, success, dontcare, lowlevel)


@pytest.mark.parametrize("val, expected", [
    (0, "0:Success"), (40, "40:DontCare"), (E.eOpenRteToken, "46:OpenRteToken"), (55, "55:OtherXcpByChildProcess"),
    (39, "39"), (56, "56"), (-3, "-3"), (None, "None"), ("text", "text"), (2**80, str(2**80)),
    (-signal.SIGTERM, f"-{int(signal.SIGTERM)}:" + text("eLogMsg_XProcLink_TID_021")),
    (-signal.SIGKILL, f"-{int(signal.SIGKILL)}:" + text("eLogMsg_XProcLink_TID_022")),
])
def test_exit_code_text(val, expected):
    assert E._FromInt2Str(val) == expected


def test_exit_code_text_reads_the_signal_numbers_at_each_call(monkeypatch):
    monkeypatch.setattr(pxsconsts, "SIGKILL", pxsconsts.SIGTERM)
    assert E._FromInt2Str(-int(signal.SIGTERM)).endswith(text("eLogMsg_XProcLink_TID_021"))
    assert E._FromInt2Str(-int(signal.SIGKILL)) == str(-int(signal.SIGKILL))


@pytest.mark.parametrize("val, expected", [
    (0, E.eSuccess), (45, E.eCreateRteToken), (True, "x"), (39, "x"), (56, "x"), (-9, "x"), ("41", "x"),
    (E.eDontCare, E.eDontCare), (None, "x"),
])
def test_error_id_of_an_integer(val, expected):
    got = E._FromInt(val, "x")
    assert got == expected and type(got) is type(expected)


# ---------------------------------------------------------- exit record

def test_exit_record_defaults_and_setters():
    r = _ChildProcExitData()
    assert (r.exitCode, r.exitData, r.errorID, r.isProcessSucceeded, str(r)) == (0, None, E.eDontCare, False, "")
    r.exitCode = "7"
    r.errorID = 0
    assert (r.exitCode, r.errorID) == (0, E.eDontCare)
    r.exitCode, r.exitData, r.errorID = True, {"k": [1]}, E.eSuccess
    assert (r.exitCode, r.exitData, r.errorID, r.isProcessSucceeded) == (True, {"k": [1]}, E.eSuccess, True)
    assert type(r).__slots__ == ("_ChildProcExitData__xc", "_ChildProcExitData__xd", "_ChildProcExitData__ei")
    with pytest.raises(AttributeError):
        r.other = 1


def test_exit_record_is_rebuilt_in_another_process_under_its_module_path():
    r = _ChildProcExitData()
    r.exitCode, r.exitData, r.errorID = 3, ("data", 1.5), E.eSuccess
    blob = pickle.dumps(r)
    assert b"zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsxchgdata" in blob and b"_ChildProcExitData" in blob
    out = run_py(f"import pickle\nr = pickle.loads({blob!r})\n"
                 "print(type(r).__module__, r.exitCode, r.exitData, r.errorID.name, r.isProcessSucceeded)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsxchgdata", "3", "('data',", "1.5)",
                                  "eSuccess", "True"]


# ------------------------------------------------------------ exceptions

def fields(x):
    return (x.message, x.code, x.reason, x.reasonType, x.isCausedByException)


EMPTY = (None, None, None, None, False)


@pytest.mark.parametrize("cls, kwargs, classwide", [
    (_PxsPSException, dict(msg_="boom", code_=45), None),
    (_PxsTSException, dict(msg_="boom", code_=47, maxXPS_=0), 9728),
    (_PxsTSException, dict(msg_="boom", code_=47, maxXPS_=256), None),
    (_PxsTSException, dict(msg_="boom", code_=47, maxXPS_="9728"), None),
    (_PxsTSException, dict(msg_="boom", code_=47, xcp_=ValueError("v"), maxXPS_=700), None),
    (_PxsException, dict(msg_="boom", code_=47, xcp_=ValueError("v"), maxXPS_=767), None),
])
def test_unusable_budget_leaves_the_exception_empty(budget, cls, kwargs, classwide):
    budget(classwide)
    x = cls(**kwargs)
    assert fields(x) == EMPTY
    assert x.args == (cls.__name__,)
    assert str(x) == text("eLogMsg_PxsException_TID_002").format(cls.__name__[1:], "-", None)


@pytest.mark.parametrize("kwargs, expected", [
    (dict(msg_="  word \n", code_=E.eOpenRteToken), ("word", E.eOpenRteToken, None, None, False)),
    (dict(msg_=5, code_="45"), (text("eLogMsg_PxsException_TID_001"), None, None, None, False)),
    (dict(msg_="   ", code_=True), (text("eLogMsg_PxsException_TID_001"), True, None, None, False)),
    (dict(msg_="m", code_=1, xcp_=ValueError), ("m", 1, None, None, False)),
])
def test_message_code_and_cause_rules(budget, kwargs, expected):
    budget(9728)
    assert fields(_PxsPSException(**kwargs)) == expected


def test_message_and_cause_are_fitted_into_the_budget(budget):
    budget(None)
    long_msg = "a" * 600
    x = _PxsTSException(msg_=long_msg, code_=47, xcp_=KeyError("k"), maxXPS_=9728)
    assert x.message == "a" * 481 + "..." and len(pickle.dumps(x.message)) == 502
    assert x.reason.args == ("k",) and x.reasonType is KeyError and x.isCausedByException
    assert _PxsTSException(msg_=long_msg, maxXPS_=9728).message == long_msg
    # at 768 the message has 512 bytes and the cause what is left
    small = _PxsTSException(msg_="m", xcp_=ValueError("v" * 600), maxXPS_=768)
    room = 512 - len(pickle.dumps("m"))
    assert small.reasonType is ValueError and isinstance(small.reason, str)
    assert small.reason.startswith("v" * 100) and small.reason.endswith("...") and len(pickle.dumps(small.reason)) <= room
    fits = ValueError("short")
    assert _PxsTSException(msg_="m", xcp_=fits, maxXPS_=768).reason is fits


class NoPickleText(str):
    def __reduce_ex__(self, protocol):
        raise TypeError("this text does not pickle")


class BigCause(Exception):
    def __str__(self):
        return NoPickleText("x" * 20000)


def test_cause_text_that_cannot_be_pickled_becomes_its_type_and_a_note(budget):
    x = _PxsTSException(msg_="m", xcp_=BigCause("y" * 20000), maxXPS_=9728)
    assert x.reason == "BigCause " + text("eLogMsg_PxsException_TID_016")
    assert x.reasonType is BigCause and x.isCausedByException


def test_cause_that_cannot_be_pickled_reaches_the_caller(budget):
    class Unpicklable(Exception):
        def __reduce__(self):
            raise TypeError("no")
    with pytest.raises(TypeError, match="no"):
        _PxsTSException(msg_="m", xcp_=Unpicklable(), maxXPS_=9728)


def test_text_form_with_and_without_cause(budget):
    budget(9728)
    x = _PxsTSException(msg_="went wrong", code_=47, xcp_=OSError("disk"))
    base = text("eLogMsg_PxsException_TID_002").format("PxsTSException", 47, "went wrong")
    assert str(x) == base + text("eLogMsg_PxsException_TID_003").format("OSError", x.reason)
    plain = _PxsException(msg_="went wrong", code_=47)
    assert str(plain) == text("eLogMsg_PxsException_TID_002").format("PxsException", 47, "went wrong")
    plain.code = "any"
    assert plain.code == "any"


def test_budget_injection_is_class_wide(budget):
    budget(None)
    assert _PxsException._DepInjection(9728) is None
    assert getattr(_PxsException, BUDGET) == 9728 and _PxsPSException(msg_="m", code_=1).code == 1


def test_serialised_exception_comes_back_in_another_process(budget):
    budget(9728)
    x = _PxsTSException(msg_="child failed", code_=E.eWriteRteToken, xcp_=ZeroDivisionError("div"))
    blob = x._Serialize()
    assert blob == pickle.dumps(x)
    out = run_py(f"import pickle\nx = pickle.loads({blob!r})\n"
                 "print(type(x).__module__, type(x).__name__, x.code, repr(x.message), x.reasonType.__name__,"
                 " x.reason.args, x.args)")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == ("zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsfaults _PxsTSException 47 "
                                  "'child failed' ZeroDivisionError ('div',) ('_PxsTSException',)")
    x.extra = lambda: 0  # no longer picklable
    assert x._Serialize() is None


def test_module_surface():
    assert _PxsPSException.__mro__[1:3] == (_PxsException, Exception)
    assert _PxsTSException.__bases__ == (_PxsException,)
    assert pxsfaults._PyPickle is pickle and pxsfaults.PickleError is pickle.PickleError
