"""The value types of the exchange with a child process: the exchange error
ids, the process lineage seed, the data-exchange record, the child's exit
record and the exchange exceptions with their size-limited pickled form."""
import os
import pickle
import signal
import textwrap

import pytest

from conftest import run_py
from _rfw.fwssys.fwmp.pxs import pxsconsts, pxsfaults
from _rfw.fwssys.fwmp.pxs.pxsconsts import _EPxsTXErrorID as E
from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsException, _PxsPSException, _PxsTSException
from _rfw.fwssys.fwmp.pxs.pxsconsts import _PxsSeed
from _rfw.fwssys.fwmp.pxs.pxsxchgdata import _ChildProcExitData, _PxsDataExchange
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


def test_a_room_below_the_shortest_text_ends_without_hanging(budget):
    """A budget whose message room cannot take even the three dots leaves the
    exception empty; a cause room that small records no cause unless the cause
    object itself fits (each case runs in a fresh interpreter, bounded)."""
    out = run_py(textwrap.dedent("""
        import pickle
        from _rfw.fwssys.fwmp.pxs.pxsfaults import _PxsTSException as X
        x = X(msg_="boom", code_=47, maxXPS_=260)
        print(x.message, x.code, x.reason, x.isCausedByException)
        # a message of 500 pickled bytes leaves 12 bytes for the cause
        msg = "m" * (500 - len(pickle.dumps("m" * 300)) + 300)
        assert len(pickle.dumps(msg)) == 500
        y = X(msg_=msg, code_=47, xcp_=ValueError("v" * 100), maxXPS_=768)
        print(y.message == msg, y.code, y.reason, y.reasonType, y.isCausedByException)
    """), timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["None None None False", "True 47 None None False"]


# ---------------------------------------------------------------- seed

SEED_FRESH = textwrap.dedent("""
    import os, pickle, sys
    from _rfw.fwssys.fwmp.pxs.pxsconsts import _PxsSeed
    me = os.getpid()
    def pair(s):
        return (s.seed == me, s._PxsSeed__bM)
    mode = "{mode}"
    if mode == "master":
        first = _PxsSeed.CheckCreateMasterSeed()
        print(pair(first), pair(_PxsSeed()), pair(_PxsSeed.CheckCreateMasterSeed()))
    elif mode == "constructed":
        first = _PxsSeed()
        print(pair(first), pair(_PxsSeed.CheckCreateMasterSeed()))
    elif mode == "restored":
        s = pickle.loads({blob!r})
        print(s.seed, s._PxsSeed__bM, pair(_PxsSeed()), pair(_PxsSeed.CheckCreateMasterSeed()))
""")


@pytest.mark.parametrize("mode, expected", [
    ("master", "(True, True) (True, True) (True, True)"),
    ("constructed", "(True, False) (True, False)"),
    # a restored seed keeps what was sent; the restoring process is no master
    ("restored", "4242 True (True, False) (True, False)"),
])
def test_seed_in_a_fresh_interpreter(mode, expected):
    sent = _PxsSeed.__new__(_PxsSeed)
    sent._PxsSeed__s, sent._PxsSeed__bM = 4242, True
    out = run_py(SEED_FRESH.format(mode=mode, blob=pickle.dumps(sent)), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == expected


def test_seed_clone_and_update_child():
    s = _PxsSeed.__new__(_PxsSeed)
    s._PxsSeed__s, s._PxsSeed__bM = 4242, True
    copy = s.CloneAndUpdateChild()
    assert (copy.seed, copy._PxsSeed__bM) == (4242, True)
    assert (s.seed, s._PxsSeed__bM) == (os.getpid(), False)
    again = s.CloneAndUpdateChild()
    assert (again.seed, again._PxsSeed__bM, s.seed, s._PxsSeed__bM) == (os.getpid(), False, os.getpid(), False)
    assert str(s) == "" and type(s).__slots__ == ("_PxsSeed__bM", "_PxsSeed__s")
    with pytest.raises(TypeError):
        _PxsSeed(1)


def test_seed_pair_is_kept_by_a_forked_child_and_reset():
    out = run_py(textwrap.dedent("""
        import os
        from _rfw.fwssys.fwmp.pxs.pxsconsts import _PxsSeed
        parent = os.getpid()
        m = _PxsSeed.CheckCreateMasterSeed()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            s = _PxsSeed.CheckCreateMasterSeed()
            received = _PxsSeed.__new__(_PxsSeed)
            received._PxsSeed__s, received._PxsSeed__bM = parent, True
            copy = received.CloneAndUpdateChild()
            os.write(w, repr((s.seed == parent, s._PxsSeed__bM, copy.seed == parent,
                              received.seed == os.getpid(), received._PxsSeed__bM)).encode())
            os._exit(0)
        os.close(w)
        print(os.read(r, 200).decode())
        os.waitpid(pid, 0)
        _PxsSeed._Reset()
        print(_PxsSeed()._PxsSeed__bM, _PxsSeed.CheckCreateMasterSeed()._PxsSeed__bM)
    """), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["(True, True, True, True, False)", "False False"]


# -------------------------------------------------------- exchange record

def record(seed=None, **kw):
    args = dict(rteSeed_=_PxsSeed() if seed is None else seed, rteTokenName_="tok", maxSDSize_=4096,
                bXcpTracking_=True)
    args.update(kw)
    return _PxsDataExchange(**args)


def getters(r):
    return (r.childRteSeed, r.rteTokenName, r.childProcessStartArgs, r.childProcessStartKwargs,
            r.childProcessMaxSDSize)


def test_exchange_record_invalid_and_cleaned_up():
    for r in (record(seed=object()), record()):
        r._CleanUp()
        r._CleanUp()
        assert (r.isValid, r.isXcpTrackingEnabled, str(r)) == (False, False, "")
        assert getters(r) == (None,) * 5
        assert r.AttchToChildProcess() is None and r._SetPStartArgs(1, a=2) is False
        assert all(getattr(r, n) is None for n in type(r).__slots__)


def test_exchange_record_states(budget):
    budget(None)
    S = _PxsDataExchange._ERteDataState
    assert [(m.name, m.value, m.compactName) for m in S] == [("eInit", 20, "Init"),
                                                           ("eAttachedToChild", 21, "AttachedToChild")]
    seed = _PxsSeed.__new__(_PxsSeed)
    seed._PxsSeed__s, seed._PxsSeed__bM = 4242, True
    r = record(seed=seed, bXcpTracking_=0)
    assert (r.isValid, r.isXcpTrackingEnabled, r._PxsDataExchange__st) == (True, 0, S.eInit)
    assert getters(r) == (seed, "tok", None, None, 4096)
    assert str(r) == text("eLogMsg_PxsDataExchange_TID_004").format(
        text("eLogMsg_PxsDataExchange_TID_003").format("PxsDataExchange", "Init"), "", 0, 0)
    assert r._SetPStartArgs() is True and (r.childProcessStartArgs, r.childProcessStartKwargs) == ((), {})
    kw = {"a": 3}
    assert r._SetPStartArgs(1, 2, **kw) is True
    kw["b"] = 4
    assert (r.childProcessStartArgs, r.childProcessStartKwargs) == ((1, 2), {"a": 3})
    assert str(r).endswith(text("eLogMsg_PxsDataExchange_TID_004").format("", "", 2, 1))

    assert r.AttchToChildProcess() is None
    parent = r._PxsDataExchange__p
    assert r._PxsDataExchange__st is S.eAttachedToChild and r.childRteSeed is seed
    assert (seed.seed, seed._PxsSeed__bM, parent.seed, parent._PxsSeed__bM) == (os.getpid(), False, 4242, True)
    assert r._SetPStartArgs(9) is False and r.childProcessStartArgs == (1, 2)
    attached = str(r)
    assert attached == text("eLogMsg_PxsDataExchange_TID_005").format(
        text("eLogMsg_PxsDataExchange_TID_003").format("PxsDataExchange", "AttachedToChild"), "", "")
    with pytest.raises(_PxsException) as info:
        r.AttchToChildProcess()
    # without a budget the exception is empty; the record keeps its state
    assert type(info.value) is _PxsException and fields(info.value) == EMPTY
    assert r._PxsDataExchange__st is S.eAttachedToChild and str(r) == attached


def test_second_attach_reports_code_44_with_a_budget(budget):
    budget(9728)
    r = record()
    r.AttchToChildProcess()
    with pytest.raises(_PxsException) as info:
        r.AttchToChildProcess()
    assert type(info.value.code) is int and info.value.code == 44
    assert info.value.message == text("eLogMsg_PxsDataExchange_TID_001").format(str(r)).strip()


def test_both_records_round_trip_through_a_fresh_interpreter():
    seed = _PxsSeed.CheckCreateMasterSeed()
    r = record(seed=seed, rteTokenName_="zq_tok", maxSDSize_=1234, bXcpTracking_=True)
    r._SetPStartArgs(1, "two", k=[3])
    x = _ChildProcExitData()
    x.exitCode, x.exitData, x.errorID = 5, {"d": 1}, E.eSysExitXcpByChildProcess
    blob = pickle.dumps((r, x))
    out = run_py(textwrap.dedent(f"""
        import os, pickle
        r, x = pickle.loads({blob!r})
        print(type(r).__qualname__, r._PxsDataExchange__st.__class__.__qualname__, r._PxsDataExchange__st.name,
              r.rteTokenName, r.childProcessMaxSDSize, r.isXcpTrackingEnabled, r.childProcessStartArgs,
              r.childProcessStartKwargs, r.childRteSeed.seed == {os.getpid()})
        r.AttchToChildProcess()
        p = r._PxsDataExchange__p
        print(r._PxsDataExchange__st.name, r.childRteSeed.seed == os.getpid(), p.seed == {os.getpid()},
              x.exitCode, x.exitData, x.errorID.name)
    """), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == [
        "_PxsDataExchange _PxsDataExchange._ERteDataState eInit zq_tok 1234 True (1, 'two') {'k': [3]} True",
        "eAttachedToChild True True 5 {'d': 1} eSysExitXcpByChildProcess"]
