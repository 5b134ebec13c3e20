"""The callable wrapper _CoreCallable: classification of targets, the call,
invalid and cleaned-up wrappers, CreateInstance and IsValidCallableSpec."""
import threading

import pytest

import _rfw.fwssys.fwcore.base.corecallable as cc
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject

C = cc._CoreCallable
ST = C._ESpecType
FULL = "zeqkitrte._vexa._rfw.fwssys.fwcore.base.corecallable"


def func(a, b=2):
    return a + b


class Owner:
    def method(self, x):
        return ("method", self, x)

    notCallable = 5


class Functor:
    def __call__(self, *args, **kwargs):
        return (args, kwargs)


def test_module_and_class_shape():
    import zeqkitrte._vexa._rfw.fwssys.fwcore.base.corecallable as full
    assert full is cc
    assert C.__bases__ == (_AbsSlotsObject,) and C.__module__ == FULL
    assert ST.__qualname__ == "_CoreCallable._ESpecType"
    assert [m.name for m in ST] == ["eFunction", "eCallableInstance", "eInstanceMethod"]


owner = Owner()
functor = Functor()


@pytest.mark.parametrize("make, spec, name, source, function", [
    (lambda: C(func), ST.eFunction, "func", lambda: func, lambda: func),
    (lambda: C(owner.method), ST.eInstanceMethod, "method", lambda: owner, lambda: owner.method),
    (lambda: C(owner, "method"), ST.eInstanceMethod, "method", lambda: owner, lambda: owner.method),
    (lambda: C(functor), ST.eCallableInstance, "__call__", lambda: functor, lambda: functor.__call__),
    (lambda: C(len), ST.eCallableInstance, "__call__", lambda: len, lambda: len.__call__),
])
def test_classification_of_valid_targets(make, spec, name, source, function):
    w = make()
    assert w.isValid is True
    assert w.ifSpecType is spec
    assert w.callbackName == name
    assert w.ifsoruce is source()
    assert w._callbackFunction == function()
    flags = (w.isSpecifiedByFunction, w.isSpecifiedByCallableInstance, w.isSpecifiedByInstanceMethod)
    assert flags == (spec is ST.eFunction, spec is ST.eCallableInstance, spec is ST.eInstanceMethod)
    assert (spec.isSpecifiedByFunction, spec.isSpecifiedByCallableInstance, spec.isSpecifiedByInstanceMethod) == flags
    w.CleanUp()


@pytest.mark.parametrize("args", [
    (Owner,), (None,), (5,), (owner, "missing"), (owner, "notCallable"), (owner, 7), (None, "method"),
])
def test_invalid_targets(args):
    w = C(*args)
    assert w.isValid is False
    assert (w.ifSpecType, w.callbackName, w.ifsoruce, w._callbackFunction) == (None, None, None, None)
    assert not (w.isSpecifiedByFunction or w.isSpecifiedByCallableInstance or w.isSpecifiedByInstanceMethod)
    assert w() is None
    assert w.ToString() == ""
    assert C.CreateInstance(*args) is None


def test_attribute_lookup_that_raises_leaves_invalid():
    class Bad:
        @property
        def cb(self):
            raise RuntimeError("boom")

    assert C(Bad(), "cb").isValid is False


def test_call_forwards_arguments_result_and_exceptions():
    rec = []

    def target(*args, **kwargs):
        rec.append((args, kwargs))
        return "result"

    w = C(target)
    assert w(1, 2, key=3) == "result"
    assert w() == "result"
    assert w(*(1,), **{"a": None}) == "result"
    assert rec == [((1, 2), {"key": 3}), ((), {}), ((1,), {"a": None})]

    def raising(x):
        raise KeyError(x)

    with pytest.raises(KeyError):
        C(raising)("k")
    with pytest.raises(TypeError):
        C(func)()  # the target's own argument check


def test_cleaned_up_wrapper_calls_nothing():
    rec = []
    w = C(lambda *a: rec.append(a))
    w(1)
    w.CleanUp()
    assert w.isValid is False and w(2) is None and rec == [(1,)]
    w.CleanUp()  # nothing more


def test_identity_equality_and_to_string():
    a, b = C(func), C(func)
    assert a != b and a == a and len({a, b}) == 2
    assert a.ToString() == "_CoreCallable(target=func)"
    assert C(owner.method).ToString() == "_CoreCallable(target=Owner.method)"
    assert C(functor).ToString() == "_CoreCallable(target=Functor.__call__)"


def test_create_instance_and_valid_spec():
    w = C.CreateInstance(owner, methodName_="method", bWarn_=False)
    assert isinstance(w, C) and w(4) == ("method", owner, 4)
    assert isinstance(C.CreateInstance(func), C)
    for good in (func, owner.method, functor, len, w):
        assert C.IsValidCallableSpec(good) is True
    dead = C(func)
    dead.CleanUp()
    for bad in (Owner, None, 3, "text", dead, C(None)):
        assert C.IsValidCallableSpec(bad) is False


def test_concurrent_calls_racing_cleanup():
    counts = [0] * 8
    lock = threading.Lock()

    def target(i):
        with lock:
            counts[i] += 1
        return i

    for _ in range(20):
        w = C(target)
        start = threading.Barrier(9)
        errors = []

        def worker(i):
            start.wait(timeout=10)
            try:
                for _ in range(200):
                    r = w(i)
                    assert r in (i, None)
            except BaseException as e:  # noqa: BLE001
                errors.append(e)

        ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
        for t in ts:
            t.start()
        start.wait(timeout=10)
        w.CleanUp()
        for t in ts:
            t.join(timeout=30)
            assert not t.is_alive()
        assert not errors
        assert w(0) is None
