"""Task-level logging and error functions: each forwards to one function of
the logging interface with the arguments in its order and a fixed keyword;
binding errors call nothing."""
import inspect

import pytest

from conftest import run_py
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwmt.api import xlogportbase as xlb

ORDER = ["_XLogTrace", "_XLogDebug", "_XLogInfo", "_XLogWarning", "_XLogError", "_XLogErrorEC", "_XLogFatal",
         "_XLogFatalEC", "_XLoggedException", "_XLoggedExceptionEC", "_XIsErrorFree", "_XIsFatalErrorFree",
         "_XGetCurrentError", "_XClearCurrentError", "_XSetError", "_XSetErrorEC", "_XSetFatalError",
         "_XSetFatalErrorEC"]

TARGETS = ["_XLogTrace", "_XLogDebug", "_XLogInfo", "_XLogWarning", "_XLogErrorEC", "_XLogFatalEC",
           "_XLogSysExceptionEC", "_GetCurrentXTaskError", "_ClearCurrentXTaskError", "_SetXErrorEC",
           "_SetXFatalErrorEC"]

SIGNATURES = {
    "_XLogTrace": "(msg_)", "_XLogDebug": "(msg_)", "_XLogInfo": "(msg_)", "_XLogWarning": "(msg_)",
    "_XLogError": "(msg_)", "_XLogErrorEC": "(msg_, errCode_=None)", "_XLogFatal": "(msg_)",
    "_XLogFatalEC": "(msg_, errCode_=None)", "_XLoggedException": "(msg_, xcp_)",
    "_XLoggedExceptionEC": "(msg_, xcp_, errCode_)", "_XIsErrorFree": "()", "_XIsFatalErrorFree": "()",
    "_XGetCurrentError": "()", "_XClearCurrentError": "()", "_XSetError": "(msg_)",
    "_XSetErrorEC": "(msg_, errCode_)", "_XSetFatalError": "(msg_)", "_XSetFatalErrorEC": "(msg_, errCode_)",
}


class Recorder:
    """Stands for the logport functions: records each call and answers what
    the test sets."""

    def __init__(self, monkeypatch):
        self.calls = []
        self.answer = {}
        for name in TARGETS:
            monkeypatch.setattr(logport, name, self._fn(name))

    def _fn(self, name):
        def fn(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            a = self.answer.get(name, "result")
            if isinstance(a, BaseException):
                raise a
            return a
        return fn


@pytest.fixture
def rec(monkeypatch):
    return Recorder(monkeypatch)


def test_module_shape():
    assert xlb.logport is logport
    fns = [n for n, v in vars(xlb).items() if callable(v) and n.startswith("_X")]
    assert fns == ORDER
    for name in ORDER:
        assert str(inspect.signature(getattr(xlb, name))) == SIGNATURES[name], name


X, M, C = object(), "the message", 4711

# function, positional args, keyword args -> logport function, positional args, keywords
MAPPING = [
    ("_XLogTrace", (M,), {}, "_XLogTrace", (M,), {}),
    ("_XLogTrace", (), {"msg_": M}, "_XLogTrace", (M,), {}),
    ("_XLogDebug", (M,), {}, "_XLogDebug", (M,), {}),
    ("_XLogInfo", (M,), {}, "_XLogInfo", (M,), {"bAC_": True}),
    ("_XLogWarning", (), {"msg_": M}, "_XLogWarning", (M,), {"bAC_": True}),
    ("_XLogError", (M,), {}, "_XLogErrorEC", (None, M), {"bECSM_": True}),
    ("_XLogErrorEC", (M,), {}, "_XLogErrorEC", (None, M), {"bECSM_": True}),
    ("_XLogErrorEC", (M, C), {}, "_XLogErrorEC", (C, M), {"bECSM_": True}),
    ("_XLogErrorEC", (), {"errCode_": C, "msg_": M}, "_XLogErrorEC", (C, M), {"bECSM_": True}),
    ("_XLogErrorEC", (M,), {"errCode_": C}, "_XLogErrorEC", (C, M), {"bECSM_": True}),
    ("_XLogFatal", (M,), {}, "_XLogFatalEC", (None, M), {"bECSM_": True}),
    ("_XLogFatalEC", (M,), {}, "_XLogFatalEC", (None, M), {"bECSM_": True}),
    ("_XLogFatalEC", (), {"msg_": M, "errCode_": C}, "_XLogFatalEC", (C, M), {"bECSM_": True}),
    ("_XLoggedException", (M, X), {}, "_XLogSysExceptionEC", (None, M, X), {"bECSM_": True}),
    ("_XLoggedException", (), {"xcp_": X, "msg_": M}, "_XLogSysExceptionEC", (None, M, X), {"bECSM_": True}),
    ("_XLoggedExceptionEC", (M, X, C), {}, "_XLogSysExceptionEC", (C, M, X), {"bECSM_": True}),
    ("_XLoggedExceptionEC", (M,), {"errCode_": C, "xcp_": X}, "_XLogSysExceptionEC", (C, M, X),
     {"bECSM_": True}),
    ("_XSetError", (M,), {}, "_SetXErrorEC", (None, M), {}),
    ("_XSetErrorEC", (M, C), {}, "_SetXErrorEC", (C, M), {}),
    ("_XSetErrorEC", (M, None), {}, "_SetXErrorEC", (None, M), {}),
    ("_XSetFatalError", (), {"msg_": M}, "_SetXFatalErrorEC", (None, M), {}),
    ("_XSetFatalErrorEC", (), {"errCode_": C, "msg_": M}, "_SetXFatalErrorEC", (C, M), {}),
    ("_XSetFatalErrorEC", (M, C), {}, "_SetXFatalErrorEC", (C, M), {}),
]


@pytest.mark.parametrize("fn, args, kwargs, target, targs, tkwargs", MAPPING)
def test_mapping(rec, fn, args, kwargs, target, targs, tkwargs):
    assert getattr(xlb, fn)(*args, **kwargs) is None  # the target's result is dropped
    assert len(rec.calls) == 1
    name, a, k = rec.calls[0]
    assert (name, k) == (target, tkwargs)
    assert len(a) == len(targs) and all(x is y for x, y in zip(a, targs))


@pytest.mark.parametrize("fn, args, kwargs", [
    ("_XLogTrace", (), {}),
    ("_XLogTrace", (M, M), {}),
    ("_XLogTrace", (M,), {"msg_": M}),
    ("_XLogDebug", (), {"message": M}),
    ("_XLogInfo", (M, True), {}),  # bAC_ is fixed, never the caller's
    ("_XLogInfo", (M,), {"bAC_": False}),
    ("_XLogWarning", (M, False), {}),
    ("_XLogError", (M, C), {}),
    ("_XLogError", (M,), {"bECSM_": False}),
    ("_XLogErrorEC", (M, C, True), {}),
    ("_XLogErrorEC", (), {"errCode_": C}),
    ("_XLogFatal", (M,), {"errCode_": C}),
    ("_XLogFatalEC", (M, C), {"errCode_": C}),
    ("_XLoggedException", (M,), {}),
    ("_XLoggedException", (M, X, C), {}),
    ("_XLoggedExceptionEC", (M, X), {}),  # its code has no default
    ("_XIsErrorFree", (M,), {}),
    ("_XIsFatalErrorFree", (), {"x": 1}),
    ("_XGetCurrentError", (None,), {}),
    ("_XClearCurrentError", (), {"msg_": M}),
    ("_XSetError", (), {}),
    ("_XSetError", (M, C), {}),
    ("_XSetErrorEC", (M,), {}),  # its code has no default
    ("_XSetFatalErrorEC", (), {"msg_": M}),
    ("_XSetFatalError", (M,), {"msg_": M}),
])
def test_binding_errors_call_nothing(rec, fn, args, kwargs):
    with pytest.raises(TypeError):
        getattr(xlb, fn)(*args, **kwargs)
    assert rec.calls == []


class TaskError:
    def __init__(self, fatal):
        self.isFatalError = fatal


class Falsy:
    def __bool__(self):
        return False


@pytest.mark.parametrize("current, free, fatal_free", [
    (None, True, True),
    (TaskError(False), False, True),
    (TaskError(True), False, False),
    (TaskError(1), False, False),  # truth value of the flag
    (TaskError(Falsy()), False, True),
    (Falsy(), False, None),  # any object but None is an error, its own truth value aside
])
def test_queries(rec, current, free, fatal_free):
    rec.answer["_GetCurrentXTaskError"] = current
    assert xlb._XIsErrorFree() is free
    assert xlb._XGetCurrentError() is current
    if fatal_free is None:  # no isFatalError: the read's error passes
        with pytest.raises(AttributeError):
            xlb._XIsFatalErrorFree()
    else:
        assert xlb._XIsFatalErrorFree() is fatal_free
    assert [c for c in rec.calls] == [("_GetCurrentXTaskError", (), {})] * 3


@pytest.mark.parametrize("answer", [True, False, None, "odd"])
def test_clear_answers_unchanged(rec, answer):
    rec.answer["_ClearCurrentXTaskError"] = answer
    assert xlb._XClearCurrentError() is answer
    assert rec.calls == [("_ClearCurrentXTaskError", (), {})]


class TaskExit(Exception):
    pass


@pytest.mark.parametrize("fn, args, target", [
    ("_XLogFatal", (M,), "_XLogFatalEC"),
    ("_XLogFatalEC", (M, C), "_XLogFatalEC"),
    ("_XLogTrace", (M,), "_XLogTrace"),
    ("_XIsFatalErrorFree", (), "_GetCurrentXTaskError"),
    ("_XSetErrorEC", (M, C), "_SetXErrorEC"),
])
def test_exceptions_pass_unchanged(rec, fn, args, target):
    xcp = TaskExit("phase ends")
    rec.answer[target] = xcp
    with pytest.raises(TaskExit) as info:
        getattr(xlb, fn)(*args)
    assert info.value is xcp


def test_target_is_taken_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(logport, "_XLogTrace", lambda m: seen.append(("a", m)))
    xlb._XLogTrace("1")
    monkeypatch.setattr(logport, "_XLogTrace", lambda m: seen.append(("b", m)))
    xlb._XLogTrace("2")
    monkeypatch.delattr(logport, "_XLogTrace")
    with pytest.raises(AttributeError):
        xlb._XLogTrace("3")
    assert seen == [("a", "1"), ("b", "2")]


def test_real_logport_without_log_manager():
    """Before a log manager exists: the queries find no error, the clear and
    the setters change nothing, a line goes out directly."""
    r = run_py("""
from _rfw.fwssys.fwmt.api import xlogportbase as xlb
print(xlb._XIsErrorFree(), xlb._XIsFatalErrorFree(), xlb._XGetCurrentError(), xlb._XClearCurrentError())
print(xlb._XSetError("e"), xlb._XSetFatalErrorEC("f", 3), xlb._XIsErrorFree())
xlb._XLogWarning("a task-level warning from the test")
""", timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:2] == ["True True None False", "None None True"]
    assert "a task-level warning from the test" in r.stdout + r.stderr
