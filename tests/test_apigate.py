"""The implementation-class registry of the API gateway and its factories:
the message factory the runnable's queue processing uses and the task
exception factory of the report processor."""
import threading

import pytest

import _rfwg.apigate as ag
import _rfwg.apigatea as aga

SLOTS = ["_Mlogport", "_IICoreMessage", "_CXMessage", "_CXPayload", "_CXTaskError", "_CXMsgCtlImpl",
         "_CPTException", "_CXTaskConfig", "_CXTaskXcpImpl", "_CXTskXcp", "_CPTWrappedException",
         "_Mxlogportbase", "_CRCTAgent", "_CRCMTAgent", "_CCoreApiBase", "_CRteConfig", "_CTaskManager",
         "_CCoreRteConfig", "_CXMPToolsImpl", "_CXProcessAgent", "_CCoreApiConnectorAP"]


def test_registry_slots_start_empty(py_run):
    r = py_run("import sys\nbefore = set(sys.modules)\nimport _rfwg.apigatea as a\n"
               "new = [n for n in set(sys.modules) - before if 'zeqkitrte' in n or n.startswith('_rfw')]\n"
               "print(sorted(new))\n"
               f"print(all(getattr(a._GImpDpy, s) is None for s in {SLOTS!r}))")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split("\n")
    assert "apigatea" in lines[0] and "fwssys" not in lines[0]
    assert lines[1] == "True"


def test_registry_class_shape():
    G = aga._GImpDpy
    assert G.__bases__ == (object,)
    assert [n for n in G.__dict__ if n in SLOTS] == SLOTS
    inst = G()
    with pytest.raises(AttributeError):
        inst.x = 1
    with pytest.raises(TypeError):
        G(1)


@pytest.fixture
def registry():
    """The registry, its slots restored after the test."""
    saved = {s: getattr(aga._GImpDpy, s) for s in SLOTS}
    yield aga._GImpDpy
    for s, v in saved.items():
        setattr(aga._GImpDpy, s, v)


def test_hmcm_reads_slot_at_each_call(registry):
    assert ag._GII is aga._GImpDpy
    with pytest.raises(TypeError):
        ag._HMCM(object())

    class Wrapped:
        def __init__(self, msg):
            self.msg = msg

    aga._GImpDpy._CXMessage = Wrapped
    msg = object()
    a, b = ag._HMCM(msg), ag._HMCM(msg_=msg)
    assert isinstance(a, Wrapped) and a is not b and a.msg is msg and b.msg is msg
    assert ag._HMCM(None).msg is None
    with pytest.raises(TypeError):
        ag._HMCM()
    with pytest.raises(TypeError):
        ag._HMCM(msg, msg)

    class Other(Wrapped):
        pass

    aga._GImpDpy._CXMessage = Other
    assert type(ag._HMCM(msg)) is Other


@pytest.mark.parametrize("slot, make", [
    ("_CXMessage", lambda: ag._HMCM(object())),
    ("_CXPayload", lambda: ag._HMCP({"n": 1}, False)),
])
def test_factory_follows_slot_replacement(registry, slot, make):
    """A factory called many times keeps following its registry slot: each
    replacement of the class is what the next call makes."""
    class First:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs

    made = []
    for cls in (First, type("Second", (First,), {}), type("Third", (First,), {})):
        setattr(aga._GImpDpy, slot, cls)
        got = [type(make()) for _ in range(50)]
        made.append(set(got))
        assert got == [cls] * 50, (slot, cls, set(got))
    assert [len(m) for m in made] == [1, 1, 1]


@pytest.mark.parametrize("slot, make", [
    ("_CXMessage", "ag._HMCM(object())"),
    ("_CXPayload", "ag._HMCP({'n': 1}, False)"),
])
def test_factory_lets_a_replaced_class_go(py_run, slot, make):
    """A class the registry no longer holds is not kept by its factory: once
    replaced and dropped, it is collected (in a fresh interpreter: no other
    test's objects or threads in the way)."""
    r = py_run(f"""
import gc, weakref
import _rfwg.apigate as ag
import _rfwg.apigatea as aga

class Made:
    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

aga._GImpDpy.{slot} = Made
print([type({make}) for _ in range(3)] == [Made] * 3)
gone = weakref.ref(Made)
aga._GImpDpy.{slot} = None
del Made
gc.collect()
print(gone() is None)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"], r.stdout + r.stderr


def test_payload_factory_does_not_keep_an_initialiser_it_met_first(py_run):
    """An initialiser put on the payload class before the factory's first
    payload gets the values by keyword, and once the class holds its own
    again and the replacement is dropped, nothing keeps it (in a fresh
    interpreter: no other test's objects or threads in the way)."""
    r = py_run("""
import gc, weakref
import zeqkitrte.api
import _rfwg.apigate as ag
import _rfwg.apigatea as aga
from _rfwg.apigated import _XPayload as P

aga._GImpDpy._CXPayload = P
real = P.__dict__["__init__"]
seen = []
def init(self, *args, **kwargs):
    seen.append((len(args), sorted(kwargs)))
    return real(self, *args, **kwargs)
P.__init__ = init
made = [type(ag._HMCP({"n": 1}, False)) for _ in range(3)]
print(made == [P] * 3, seen == [(0, ["bSkipSerDes_", "cont_"])] * 3)
P.__init__ = real
gone = weakref.ref(init)
del init
gc.collect()
print(gone() is None)
print(type(ag._HMCP({"n": 1}, False)) is P, len(seen) == 3)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"] * 5, r.stdout + r.stderr


def test_hmcm_from_threads(registry):
    aga._GImpDpy._CXMessage = lambda m: (m,)
    errors = []

    def work(k):
        try:
            for i in range(2000):
                assert ag._HMCM(i + k) == (i + k,)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not errors and not any(t.is_alive() for t in threads)


def test_hmctx_reads_slot_at_each_call(registry):
    from _rfw.fwssys.fwerrh.logs.zeqexception import _XTaskXcpImpl
    from zeqkitrte.api.apiports import ITaskException

    impl = _XTaskXcpImpl(uid_=7, xm_="failed", bDieXcp_=True)
    aga._GImpDpy._CXTskXcp = None
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        ag._HMCTX(impl)

    class TaskXcp(ITaskException):
        def __init__(self, *args, **kwargs):
            super().__init__()
            self.args_, self.kwargs_ = args, kwargs

    aga._GImpDpy._CXTskXcp = TaskXcp
    a, b = ag._HMCTX(impl), ag._HMCTX(txcp_=impl)
    assert type(a) is TaskXcp and a is not b
    assert a.args_ == (impl,) and b.args_ == (impl,) and a.kwargs_ == {} == b.kwargs_  # by position
    with pytest.raises(TypeError):
        ag._HMCTX()
    with pytest.raises(TypeError):
        ag._HMCTX(impl, impl)
    answer = object()
    aga._GImpDpy._CXTskXcp = lambda x: answer  # what the class returns, unchecked
    assert ag._HMCTX(impl) is answer


def test_factories_are_functions_of_the_module_table():
    assert ag._HMCM.__self__ is ag and ag._HMCTX.__self__ is ag
    assert ag._HMCM.__name__ == "_HMCM" and ag._HMCTX.__name__ == "_HMCTX"
