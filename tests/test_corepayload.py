"""The message payload: copy or adoption of its container, the answers with
and without a container, adding and merging, detachment, the clean-up of
the framework objects among its values, the refused container, the KeyError
of the raising look-up, and pickling."""
import gc
import pickle
import threading

import pytest

import _rfw.fwssys.fwmsg.msg.corepayload as cp
from _rfw.fwssys.fwcore.logging import logport as lp
from _rfw.fwssys.fwcore.types import commontypes2 as ct2
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from zeqkitrte.api import IPayload

P = cp._CorePayload


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: got.append((errCode_.name, msg_)))
    return got


class Obj(ct2._AbsSlotsObject):
    __slots__ = ("cleaned",)

    def __init__(self):
        super().__init__()
        self.cleaned = 0

    def _CleanUp(self):
        self.cleaned += 1


class Prot(ct2._ProtAbsObject):
    def __init__(self):
        super().__init__(ppass_=77)
        self.cleaned = 0

    def _CleanUpByOwnerRequest(self):
        self.cleaned += 1


def test_class_shape():
    assert P.__bases__ == (ct2._AbsSlotsObject, IPayload) and P.__slots__ == ("__d", "__bS")
    own = [k for k in vars(P) if k not in ("__module__", "__qualname__", "__slots__", "__doc__", "_CorePayload__d",
                                           "_CorePayload__bS", "__reduce__", "__setstate__")]
    assert own == ["__init__", "CustomSerializePayload", "CustomDeserializePayload", "isValidPayload",
                   "isMarshalingRequired", "isCustomMarshalingRequired", "numParameters", "IsIncludingParameter",
                   "GetParameter", "DetachContainer", "container", "GetParameterRaiseException", "AddParameter",
                   "AddParameterNoOverwrite", "UpdateContainer", "UpdateContainerNoOverwrite", "_CleanUp",
                   "_ToString", "_CorePayload__GetParameter", "_CorePayload__AddParameter",
                   "_CorePayload__UpdateContainer"]
    for prop in ("isValidPayload", "isMarshalingRequired", "isCustomMarshalingRequired", "numParameters"):
        assert isinstance(vars(P)[prop], property) and vars(P)[prop] is not vars(IPayload)[prop]
    assert P.CustomSerializePayload(payload_=1) is None and P.CustomDeserializePayload(b"") is None
    p = P(cont_={"a": 1}, bShallowCopy_=False, bSkipSerDes_=True)
    assert not hasattr(p, "__dict__") and p.GetParameter(paramkey_="a") == 1
    with pytest.raises(TypeError):
        P({}, True, False, 4)
    with pytest.raises(TypeError):
        p.AddParameter("k")
    p.CleanUp()


def test_copy_versus_adoption():
    mine = {"a": 1}
    p = P(mine)
    assert p.container == mine and p.container is not mine
    mine["b"] = 2
    assert p.AddParameter("c", 3) is True
    assert mine == {"a": 1, "b": 2} and p.container == {"a": 1, "c": 3}
    q = P(mine, bShallowCopy_=False)
    assert q.container is mine
    q.AddParameter("z", 0)
    assert mine["z"] == 0
    e = P(None, bShallowCopy_=False)
    assert e.container == {} and e.numParameters == 0 and e.isMarshalingRequired is True
    assert P(bSkipSerDes_=1).isMarshalingRequired is False
    for x in (p, q, e):
        x.CleanUp()


def _with():
    p = P({"k": 1, "n": None})
    return p


def _detached():
    p = P({"k": 1, "n": None})
    p.DetachContainer()
    return p


def _cleaned():
    p = P({"k": 1, "n": None})
    p.CleanUp()
    return p


def _rejected():
    p = P([("k", 1)])
    return p


@pytest.mark.parametrize("make, valid, marshal, n", [
    (_with, True, True, 2),
    (_detached, False, True, 0),
    (_cleaned, False, None, 0),
    (_rejected, False, None, 0),
])
def test_answers_with_and_without_container(monkeypatch, make, valid, marshal, n):
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: None)
    p = make()
    assert (p.isValidPayload, p.isMarshalingRequired, p.isCustomMarshalingRequired, p.numParameters) == \
        (valid, marshal, False, n)
    assert p.IsIncludingParameter("k") is valid and p.IsIncludingParameter("n") is valid
    assert p.GetParameter("k") == (1 if valid else None) and p.GetParameter("n") is None
    assert p.GetParameter("missing") is None and p._ToString() is None and str(p) == ""
    assert (p.container is not None) is valid
    with pytest.raises(KeyError) as ki:
        p.GetParameterRaiseException("n")      # a stored None counts as missing
    assert ki.value.args == (text("eLogMsg_Payload_TID_002", "n"),)
    if valid:
        assert p.GetParameterRaiseException(paramkey_="k") == 1
    else:
        with pytest.raises(KeyError):
            p.GetParameterRaiseException("k")
    assert p.AddParameterNoOverwrite("n", 5) is False            # present, whatever its value
    assert p.AddParameterNoOverwrite("new", 5) is valid
    assert p.AddParameter("k", 9) is valid
    assert p.UpdateContainer({"u": 1}) is valid
    assert p.UpdateContainerNoOverwrite({"w": 1}, bShallowCopy_=False) is valid
    if valid:
        assert p.container == {"k": 9, "n": None, "new": 5, "u": 1, "w": 1}
    d = p.DetachContainer()
    assert (d is not None) is valid and p.DetachContainer() is None and p.numParameters == 0
    p.CleanUp()


@pytest.mark.parametrize("arg, overwrite, result, after", [
    ({}, True, False, {"a": 1, "b": 2}),
    ([("c", 3)], True, False, {"a": 1, "b": 2}),
    ({"b": 20, "c": 3}, True, True, {"a": 1, "b": 20, "c": 3}),
    ({"c": 3, "b": 20, "d": 4}, False, False, {"a": 1, "b": 2}),   # all or nothing
    ({"c": 3, "d": 4}, False, True, {"a": 1, "b": 2, "c": 3, "d": 4}),
])
def test_merge(arg, overwrite, result, after):
    p = P({"a": 1, "b": 2})
    fn = p.UpdateContainer if overwrite else p.UpdateContainerNoOverwrite
    before = dict(arg) if isinstance(arg, dict) else None
    assert fn(arg) is result
    assert p.container == after
    if before is not None:
        assert arg == before       # the source is never changed
    p.CleanUp()


def test_merge_keeps_value_references():
    v = object()
    src = {"v": v}
    for shallow in (True, False):
        p = P()
        assert p.UpdateContainer(src, bShallowCopy_=shallow) is True
        assert p.GetParameter("v") is v and p.container is not src
        p.CleanUp()


def test_private_members():
    p = P({"a": None})
    assert p._CorePayload__GetParameter("a") is None
    with pytest.raises(KeyError):
        p._CorePayload__GetParameter("a", True)
    assert p._CorePayload__AddParameter("a", 1, bOverwrite_=False) is False
    assert p._CorePayload__AddParameter("a", 1) is True
    assert p._CorePayload__UpdateContainer({"a": 2}, True, False) is False
    assert p._CorePayload__UpdateContainer({"a": 2}, bOverwrite_=True) is True and p.GetParameter("a") == 2
    p.CleanUp()


@pytest.mark.parametrize("skip", [False, True])
def test_clean_up_of_framework_objects(skip):
    o, pr, plain = Obj(), Prot(), [1]
    p = P({"o": o, "again": o, "prot": pr, "plain": plain, "n": 3}, bSkipSerDes_=skip)
    seen = p.container
    p.CleanUp()
    p.CleanUp()
    if skip:   # without the marshaling flag the values are left alone
        assert seen == {"o": o, "again": o, "prot": pr, "plain": plain, "n": 3}
        assert o.cleaned == 0 and pr.cleaned == 0
        o.CleanUp()
        pr.CleanUpByOwnerRequest(77)
    else:
        assert seen == {} and o.cleaned == 1 and pr.cleaned == 1 and plain == [1]
        assert pr._myPPass is None
    assert p.container is None and p.isMarshalingRequired is None


def test_detached_dictionary_survives_clean_up():
    o = Obj()
    p = P({"o": o})
    d = p.DetachContainer()
    p.CleanUp()
    assert d == {"o": o} and o.cleaned == 0 and p.isMarshalingRequired is True
    o.CleanUp()


def test_a_failing_clean_up_stops_the_payload_clean_up():
    class Bad(Obj):
        __slots__ = ()

        def _CleanUp(self):
            raise RuntimeError("bad")

    b, o = Bad(), Obj()
    p = P({"b": b, "o": o})
    with pytest.raises(RuntimeError):
        p.CleanUp()
    assert o.cleaned == 0 and p.container == {"b": b, "o": o}
    o.CleanUp()


@pytest.mark.parametrize("cont", [[("k", 1)], "text", 5, ("k",)])
def test_rejected_container(reports, cont):
    p = P(cont)
    assert reports == [("UE_00136", text("eLogMsg_Payload_TID_001", type(cont).__name__))]
    assert p.isValidPayload is False and p.container is None and p.isMarshalingRequired is None
    p.CleanUp()   # already cleaned up: nothing more
    assert len(reports) == 1


def test_repeated_init_keeps_the_live_container():
    d = {"a": 1}
    p = P(d, bShallowCopy_=False)
    p.__init__({"x": 2})
    assert p.container is d
    p.CleanUp()


@pytest.mark.parametrize("skip", [False, True, 0, 1])
def test_a_payload_made_through_the_api_payload_keeps_its_state_on_a_repeated_init(skip):
    # The API payload builds its framework payload natively, both just made
    # (marked initialised straight while no code could reach them, a flag
    # other than a bool through the ordinary check): a repeated __init__ of
    # either leaves the live container and flag as they are.
    from _rfwg.apigated import _XPayload
    outer = _XPayload({"a": 1}, bSkipSerDes_=skip)
    inner = outer._XPayload__p
    assert type(inner) is P and inner.container == {"a": 1}
    outer.__init__({"b": 2}, bSkipSerDes_=not skip)
    inner.__init__({"c": 3}, bSkipSerDes_=not skip)
    assert outer._XPayload__p is inner and inner.container == {"a": 1}
    assert inner.isMarshalingRequired is (not skip) and outer.isMarshalingRequired is (not skip)
    inner.CleanUp()


class Colliding:
    # Keys of one hash: a dictionary copied by insertion compares them.
    seen = None

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return 7

    def __eq__(self, other):
        if Colliding.seen is not None:
            Colliding.seen.append([o for o in gc.get_objects() if type(o) is P and id(o) not in Colliding.before])
        return self is other


def test_code_a_container_copy_runs_cannot_reach_the_payload_being_made():
    # The API payload's framework payload is stored into straight: code that
    # the copy of its container runs (a key's __eq__) must find no payload
    # that is not yet made, which another thread could otherwise write into
    # meanwhile. Deletions leave the dictionary to be copied by insertion.
    from _rfwg.apigated import _XPayload
    cont = {Colliding(i): i for i in range(40)}
    for k in [k for k in cont if k.n >= 4]:
        del cont[k]
    Colliding.before = {id(o) for o in gc.get_objects() if type(o) is P}
    Colliding.seen = []
    try:
        outer = _XPayload(cont, bSkipSerDes_=True)
    finally:
        seen, Colliding.seen = Colliding.seen, None
    assert seen and not any(seen)
    inner = outer._XPayload__p
    assert inner.container == cont and inner.container is not cont and inner.isMarshalingRequired is False
    inner.CleanUp()



class Derived(P):
    __slots__ = ()

    def __init__(self, x):
        super().__init__({"x": x})


def _replaced_init(seen):
    init = P.__init__

    def replaced(self, *args, **kwargs):
        seen.append("__init__")
        init(self, *args, **kwargs)
    return "__init__", replaced


@pytest.mark.parametrize("replace, make, params, seen_after", [
    (None, lambda: P({"a": 1}), {"a": 1}, []),
    (None, lambda: P(cont_={"a": 1}, bSkipSerDes_=True), {"a": 1}, []),
    (None, lambda: Derived(3), {"x": 3}, []),
    (_replaced_init, lambda: P({"a": 1}), {"a": 1}, ["__init__"]),
    (_replaced_init, lambda: Derived(3), {"x": 3}, ["__init__"]),
])
def test_class_call_follows_the_class(monkeypatch, replace, make, params, seen_after):
    seen = []
    if replace:
        monkeypatch.setattr(P, *replace(seen))
    p = make()
    assert type(p).__name__ in ("_CorePayload", "Derived") and p.container == params and seen == seen_after
    p.CleanUp()
    monkeypatch.undo()
    assert P({"b": 2}).container == {"b": 2} and seen == seen_after  # the class's own members again


@pytest.mark.parametrize("args, kwargs, message", [
    (({}, True, False, 4), {}, "__init__() takes at most 3 positional arguments (4 given)"),
    ((), {"other_": 1}, "__init__() got an unexpected keyword argument 'other_'"),
    (({},), {"cont_": {}}, "__init__() got multiple values for argument 'cont_'"),
])
def test_class_call_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        P(*args, **kwargs)

def test_pickle_round_trip():
    p = P({"a": [1, 2], "b": "x"}, bSkipSerDes_=True)
    q = pickle.loads(pickle.dumps(p))
    assert q is not p and type(q) is P
    assert (q.container, q.isMarshalingRequired, q.isValidPayload) == ({"a": [1, 2], "b": "x"}, False, True)
    q.CleanUp()
    q.CleanUp()   # the clean-up mark travels: the copy is a managed object
    p.CleanUp()
    c = pickle.loads(pickle.dumps(p))
    assert c.isValidPayload is False


def test_concurrent_detach_add_and_clean_up_never_crash():
    """Unguarded use from several threads: answers are whatever they are,
    nothing is freed under a reader."""
    stop = threading.Event()
    payloads = [P({i: i}) for i in range(50)]
    errors = []

    def adder():
        try:
            while not stop.is_set():
                for p in payloads:
                    p.AddParameter("k", object())
                    p.GetParameter("k")
                    p.numParameters
        except Exception as x:  # noqa: BLE001 - reported below
            errors.append(x)

    def detacher():
        try:
            for _ in range(200):
                for p in payloads:
                    p.DetachContainer()
        except Exception as x:  # noqa: BLE001
            errors.append(x)

    ts = [threading.Thread(target=adder) for _ in range(2)] + [threading.Thread(target=detacher)]
    for t in ts:
        t.start()
    ts[-1].join(timeout=60)
    stop.set()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts) and errors == []
    for p in payloads:
        assert p.isValidPayload is False
        p.CleanUp()


RACE = """
import threading, time
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as P
payloads = [P({i: i}) for i in range(64)]
stop, errors = threading.Event(), []
def user():
    try:
        while not stop.is_set():
            for p in list(payloads):
                p.AddParameter("k", object())
                p.GetParameter("k")
                p.numParameters
                p.IsIncludingParameter("k")
                p.container
    except Exception as x:
        errors.append(repr(x))
def spoiler():
    i = 0
    while not stop.is_set():
        i += 1
        old = payloads[i % 64]
        payloads[i % 64] = P({i: i})
        if i % 2:
            old.DetachContainer()
        old.CleanUp()
ts = [threading.Thread(target=user) for _ in range(4)] + [threading.Thread(target=spoiler)]
for t in ts: t.start()
time.sleep(SECONDS)
stop.set()
for t in ts: t.join(30)
print("alive", sum(t.is_alive() for t in ts), "errors", errors)
"""


def test_payloads_replaced_and_cleaned_up_under_their_users_never_crash(py_run):
    """Four threads use payloads that a fifth replaces, detaches and cleans
    up: the container a member works on is never freed under it (each round
    is a fresh interpreter; a use after free shows as a crash)."""
    import time
    deadline = time.monotonic() + 20
    rounds = 0
    while rounds < 12 and time.monotonic() < deadline:
        r = py_run(RACE.replace("SECONDS", "0.5"), timeout=60)
        assert r.returncode == 0 and r.stdout.strip() == "alive 0 errors []", (r.returncode, r.stdout, r.stderr[-2000:])
        rounds += 1
