"""The API executor: the serving step of every request kind against
recording doubles in the registry slots (saved and restored around each
test), the argument containers, the steps that do more than forward, the
selection of a kind that is no member, and the exception policy."""
import types

import pytest

import _rfwg.apigate as ag
import _rfwg.apigatea as aga
from zeqkitrte.api._apireq import _ApiRequest, _EApiReqKind as K

from conftest import db_text
from test_apigate import SLOTS

# kind: (slot, operation or None for the class itself); the first five are
# the first group.
TABLE = {
    "eCreatePayload": ("_CXPayload", None),
    "eSendMessage": ("_CXMsgCtlImpl", "_SendXMsg"),
    "eBroadcastMessage": ("_CXMsgCtlImpl", "_BroadcastXMsg"),
    "eGetDefaultRunPhaseFrequencyMS": ("_CXTaskConfig", "GetDefaultRunPhaseFrequencyMS"),
    "eGetDefaultRunPhaseMaxProcessingTimeMS": ("_CXTaskConfig", "GetDefaultRunPhaseMaxProcessingTimeMS"),
    "eStartZeqFW": ("_CCoreApiBase", "FwApiStartZeqFW"),
    "eStopZeqFW": ("_CCoreApiBase", "FwApiStopZeqFW"),
    "eJoinZeqFW": ("_CCoreApiBase", "FwApiJoinZeqFW"),
    "eJoinTasks": ("_CCoreApiBase", "FwApiJoinTasks"),
    "eJoinProcesses": ("_CCoreApiBase", "FwApiJoinProcesses"),
    "eTerminateProcesses": ("_CCoreApiBase", "FwApiTerminateProcesses"),
    "eIsCurTaskErrorFree": ("_Mxlogportbase", "_XIsErrorFree"),
    "eIsCurTaskFatalErrorFree": ("_Mxlogportbase", "_XIsFatalErrorFree"),
    "eGetCurTaskError": ("_Mxlogportbase", "_XGetCurrentError"),
    "eClearCurTaskError": ("_Mxlogportbase", "_XClearCurrentError"),
    "eSetCurTaskError": ("_Mxlogportbase", "_XSetError"),
    "eSetCurTaskErrorEC": ("_Mxlogportbase", "_XSetErrorEC"),
    "eSetCurTaskFatalError": ("_Mxlogportbase", "_XSetFatalError"),
    "eSetCurTaskFatalErrorEC": ("_Mxlogportbase", "_XSetFatalErrorEC"),
    "eIsFwAvailable": ("_CCoreApiBase", "FwApiIsFwAvailable"),
    "eIsLcFailureFree": ("_CCoreApiBase", "FwApiIsLcErrorFree"),
    "eIsTaskRunning": ("_CCoreApiBase", "FwApiIsXTaskRunning"),
    "eIsFTPythonVersion": ("_CCoreApiBase", "FwApiIsFTPythonVersion"),
    "eGetLcFailure": ("_CCoreApiBase", "FwApiGetLcFailure"),
    "eGetZeqkitFeVersion": ("_CCoreApiBase", "FwApiGetZeqkitFeVer"),
    "eGetZeqkitRteVersion": ("_CCoreApiBase", "FwApiGetZeqkitRteVer"),
    "eGetPythonVersion": ("_CCoreApiBase", "FwApiGetPythonVer"),
    "eGetPlatform": ("_CCoreApiBase", "FwApiGetPlatform"),
    "eGetAvailableCpuCoresCount": ("_CCoreApiBase", "FwApiAvailableCpuCoresCount"),
    "eLogTrace": ("_Mxlogportbase", "_XLogTrace"),
    "eLogDebug": ("_Mxlogportbase", "_XLogDebug"),
    "eLogInfo": ("_Mxlogportbase", "_XLogInfo"),
    "eLogWarning": ("_Mxlogportbase", "_XLogWarning"),
    "eLogError": ("_Mxlogportbase", "_XLogError"),
    "eLogErrorEC": ("_Mxlogportbase", "_XLogErrorEC"),
    "eLogFatal": ("_Mxlogportbase", "_XLogFatal"),
    "eLogFatalEC": ("_Mxlogportbase", "_XLogFatalEC"),
    "eLoggedException": ("_Mxlogportbase", "_XLoggedException"),
    "eLoggedExceptionEC": ("_Mxlogportbase", "_XLoggedExceptionEC"),
    "eRtePolicyGetConfig": ("_CRteConfig", None),
    "eRtePolicyConfigure": ("_CCoreRteConfig", "_ConfigureRtePolicy"),
    "eIsCurrentStartMethod": ("_CXMPToolsImpl", "_MPIsCurrentStartMethod"),
    "eGetSystemDefaultStartMethodID": ("_CXMPToolsImpl", "_MPGetSystemDefaultStartMethodID"),
    "eIsValidStartMethodName": ("_CXMPToolsImpl", "_MPIsValidStartMethodName"),
    "eGetDefinedStartMethdsNameList": ("_CXMPToolsImpl", "_MPGetDefinedStartMethdsNameList"),
    "eGetCurrentStartMethodID": ("_CXMPToolsImpl", "_MPGetCurrentStartMethodID"),
    "eGetCurrentStartMethodName": ("_CXMPToolsImpl", "_MPGetCurrentStartMethodName"),
    "eMapStartMethodToID": ("_CXMPToolsImpl", "_MPMapStartMethodToID"),
    "eCurrentProcessStartMethodAsString": ("_CXMPToolsImpl", "_MPCurrentStartMethodAsString"),
    "eGetCTask": ("_CCoreApiConnectorAP", "_APGetCurRcTask"),
    "eCreateRCTA": ("_CRCMTAgent", None),  # _hpA[0] true; false: _CRCTAgent
    "eCreatePA": ("_CXProcessAgent", None),
}
NO_ARGS = {"eRtePolicyGetConfig", "eGetCTask"}
JOINS = {"eJoinTasks", "eJoinProcesses"}
ANSWER = object()


class Doubles:
    """Recording doubles in every slot the executor reads, a recording
    _DoP and a recording logging module."""

    def __init__(self):
        self.calls = []  # (slot, operation, args, kwargs)
        self.doP = 0
        self.logged = []  # (errCode_, msg_)
        self.answers = {}  # (slot, operation) -> answer

    def op(self, slot, name):
        def call(*a, **k):
            self.calls.append((slot, name, a, k))
            return self.answers.get((slot, name), ANSWER)
        return call

    def cls(self, slot):
        d = self

        class Made:
            isValidPayload = True

            def __init__(self, *a, **k):
                d.calls.append((slot, None, a, k))
                self.args, self.kwargs = a, k
        Made.__name__ = "Made" + slot
        return Made

    def slot_value(self, slot):
        ops = {op for (s, op) in TABLE.values() if s == slot and op}
        if not ops:
            return self.cls(slot)
        return types.SimpleNamespace(**{o: self.op(slot, o) for o in ops})


@pytest.fixture
def doubles():
    G = aga._GImpDpy
    saved = {s: G.__dict__[s] for s in SLOTS}
    saved_dop = G.__dict__["_DoP"]
    d = Doubles()
    for slot in {s for (s, _) in TABLE.values()} | {"_CRCTAgent", "_CRteConfig"}:
        setattr(G, slot, d.slot_value(slot))
    G._Mlogport = types.SimpleNamespace(_LogErrorEC=lambda errCode_, msg_: d.logged.append((errCode_, msg_)))

    def dop():
        d.doP += 1
    G._DoP = staticmethod(dop)
    yield d
    for s, v in saved.items():
        setattr(G, s, v)
    G._DoP = saved_dop


def serve(kind, args=(), kwargs=None, out=None):
    return ag._HCAAFH._HMAI()(_ApiRequest(kind, args, kwargs, out))


@pytest.mark.parametrize("name", list(TABLE))
def test_every_kind_reaches_its_operation(doubles, name):
    slot, op = TABLE[name]
    kind = getattr(K, name)
    if name in JOINS:
        doubles.answers[(slot, op)] = (ANSWER, [])
    res = serve(kind, [1, 2], {"k": 3})
    group_two = kind.value >= 5
    assert doubles.doP == (1 if group_two else 0)
    assert doubles.logged == []
    if name in NO_ARGS:
        assert doubles.calls == [(slot, op, (), {})]
    elif name == "eCreateRCTA":
        assert doubles.calls == [(slot, None, (1, 2), {})]  # keywords never passed
    elif name == "eRtePolicyConfigure":
        assert doubles.calls == [(slot, op, (1, 2), {"k": 3}), ("_CRteConfig", None, (), {})]
    else:
        assert doubles.calls == [(slot, op, (1, 2), {"k": 3})]
    if op is None or name == "eRtePolicyConfigure":
        made = doubles.calls[-1][0]
        assert type(res).__name__ == "Made" + made
    else:
        assert res is ANSWER


def test_argument_containers_stay_unchanged(doubles):
    def mutate(*a, **k):
        k["added"] = 1
        return a, k
    aga._GImpDpy._CXMsgCtlImpl = types.SimpleNamespace(_SendXMsg=mutate)
    args, kw = [1, [2]], {"x": 1}
    a, k = serve(K.eSendMessage, args, kw)
    assert a == (1, [2]) and k == {"x": 1, "added": 1}
    assert args == [1, [2]] and kw == {"x": 1}
    # another mapping converted, an empty one passes no keywords
    got = serve(K.eSendMessage, (1,), types.MappingProxyType({"y": 2}))
    assert got == ((1,), {"y": 2, "added": 1})
    assert serve(K.eSendMessage, iter([5, 6]), {}) == ((5, 6), {"added": 1})


def test_payload_validity(doubles):
    made = doubles.cls("_CXPayload")
    aga._GImpDpy._CXPayload = made
    assert isinstance(serve(K.eCreatePayload, (), {"cont_": {}}), made)
    made.isValidPayload = False
    assert serve(K.eCreatePayload, (), {"cont_": 1}) is None
    assert doubles.logged == []

    class Broken(made):
        @property
        def isValidPayload(self):
            raise RuntimeError("no")
    aga._GImpDpy._CXPayload = Broken
    # the payload made before the failing read is answered, the failure logged
    assert isinstance(serve(K.eCreatePayload), Broken)
    assert len(doubles.logged) == 1


@pytest.mark.parametrize("kind", [K.eJoinTasks, K.eJoinProcesses])
@pytest.mark.parametrize("answer, expected", [
    (lambda: ("first", ["t1", "t2"]), ["t1", "t2"]),
    (lambda: ["first", []], []),
    (lambda: ("first", None), []),
    (lambda: ("first", ("t1",)), []),  # a second item that is no list
    (lambda: iter(["first", ["t3"]]), ["t3"]),  # any iterable of two
])
def test_join_output_list(doubles, kind, answer, expected):
    slot, op = TABLE[kind.name]
    doubles.answers[(slot, op)] = answer()
    out = ["old", "older"]
    assert serve(kind, (), {}, out) == "first"
    assert out == expected


def test_join_output_list_edge_cases(doubles):
    slot, op = TABLE["eJoinTasks"]
    # _hpA3 that is no list is left untouched
    for out in (None, ("a",)):
        doubles.answers[(slot, op)] = ("first", ["t"])
        assert serve(K.eJoinTasks, (), {}, out) == "first"
    # the target answers the caller's own list: its items stay
    out = ["t1", "t2"]
    doubles.answers[(slot, op)] = ("first", out)
    assert serve(K.eJoinTasks, (), {}, out) == "first"
    assert out == ["t1", "t2"]
    # three items: logged, None, the list untouched
    doubles.answers[(slot, op)] = ("a", [], "c")
    out = ["old"]
    assert serve(K.eJoinTasks, (), {}, out) is None
    assert out == ["old"] and len(doubles.logged) == 1
    assert "ValueError raised while serving the API request eJoinTasks" in doubles.logged[0][1]


def test_join_output_failure_answers_first_item(doubles):
    """A failure after the pair is taken (here: reading _hpA3) is logged and
    the first item, stored before, is answered."""
    class Rec:
        _hpK, _hpA, _hpA2 = K.eJoinProcesses, (), {}

        @property
        def _hpA3(self):
            raise RuntimeError("no list")
    slot, op = TABLE["eJoinProcesses"]
    doubles.answers[(slot, op)] = ("first", ["p"])
    assert ag._HMAIF(Rec()) == "first"
    assert [m for _, m in doubles.logged] == [
        "RuntimeError raised while serving the API request eJoinProcesses: no list"]


def test_create_agent_by_first_item(doubles):
    G = aga._GImpDpy
    main, task = doubles.cls("_CRCMTAgent"), doubles.cls("_CRCTAgent")
    G._CRCMTAgent, G._CRCTAgent = main, task
    a = serve(K.eCreateRCTA, [True, "x"], None)  # None keywords: never read
    b = serve(K.eCreateRCTA, (0, "y"), {"ignored": 1})
    assert type(a) is main and a.args == (True, "x") and a.kwargs == {}
    assert type(b) is task and b.args == (0, "y") and b.kwargs == {}
    assert doubles.logged == []
    assert serve(K.eCreateRCTA, ()) is None
    assert len(doubles.logged) == 1 and "IndexError" in doubles.logged[0][1]


def test_runtime_configuration_views(doubles):
    G = aga._GImpDpy
    v1, v2 = serve(K.eRtePolicyGetConfig, None, None), serve(K.eRtePolicyGetConfig, 5, 5)
    assert type(v1) is type(v2) is G._CRteConfig and v1 is not v2

    def refuse(*a, **k):
        return False
    G._CCoreRteConfig = types.SimpleNamespace(_ConfigureRtePolicy=refuse)
    assert type(serve(K.eRtePolicyConfigure, (1,), {})) is G._CRteConfig
    assert doubles.logged == []


class LikeKind:
    """Not a member; equal to one member only."""

    def __init__(self, member, group_one=None):
        self.member = member
        self._hpP = member._hpP if group_one is None else group_one
        self._hpKN = "like-" + member.name
        self.compared = 0

    def __eq__(self, other):
        self.compared += 1
        return other is self.member

    __hash__ = object.__hash__


@pytest.mark.parametrize("name", ["eCreatePayload", "eSendMessage", "eGetDefaultRunPhaseMaxProcessingTimeMS",
                                  "eJoinTasks", "eLogDebug", "eRtePolicyConfigure", "eCreatePA"])
def test_equal_non_member_takes_the_chain_to_the_same_step(doubles, name):
    member = getattr(K, name)
    slot, op = TABLE[name]
    if name in JOINS:
        doubles.answers[(slot, op)] = (ANSWER, [])
    like = LikeKind(member)
    res = serve(like, [1], {"k": 2})
    assert doubles.calls[0] == (slot, op, (1,), {"k": 2})
    assert doubles.doP == (0 if member._hpP else 1)
    # the chain compares in table order within the group, up to the match
    first = 0 if member._hpP else 5
    assert like.compared == member.value - first + 1
    if op is None or name == "eRtePolicyConfigure":
        assert type(res).__name__ == "Made" + doubles.calls[-1][0]
    else:
        assert res is ANSWER


def test_non_member_kind_answers_none(doubles):
    like = LikeKind(K.eLogInfo)
    like.member = None  # equal to nothing
    assert serve(like, [1]) is None
    assert doubles.doP == 1 and doubles.calls == [] and doubles.logged == []
    like._hpP = True  # group one: no _DoP
    assert serve(like) is None
    assert doubles.doP == 1 and doubles.calls == [] and doubles.logged == []


def test_kind_read_anew_for_each_test(doubles):
    """A record whose kind changes between the tests of the chain reaches the
    member it equals when that test runs."""
    class Shifting:
        _hpP = False

        def __init__(self):
            self.reads = 0

        @property
        def _hpK(self):
            self.reads += 1
            return LikeKind(K.eStopZeqFW, False) if self.reads < 3 else K.eStopZeqFW
        _hpA, _hpA2, _hpA3 = (), {}, None
    rec = Shifting()
    assert ag._HMAIF(rec) is ANSWER
    assert doubles.calls == [("_CCoreApiBase", "FwApiStopZeqFW", (), {})]


# ------------------------------------------------------------------ policy

def test_value_error_logged_once(doubles):
    def fail(*a, **k):
        raise ValueError("x")
    aga._GImpDpy._CXMsgCtlImpl = types.SimpleNamespace(_SendXMsg=fail)
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
    assert serve(K.eSendMessage, (1,)) is None
    assert doubles.logged == [(_EFwErrorCode.UE_00273,
                               db_text("eLogMsg_ApiSigDecl_TID_005", "ValueError", "eSendMessage", "x"))]
    assert doubles.logged[0][1] == "ValueError raised while serving the API request eSendMessage: x"


@pytest.mark.parametrize("name, args, kwargs, error", [
    ("eLogInfo", (1,), None, None),                # a record mapping rebound to None below
    ("eLogInfo", 5, {}, "TypeError"),               # _hpA not iterable
    ("eLogInfo", (), [1], "TypeError"),             # _hpA2 no mapping
])
def test_bad_containers_logged(doubles, name, args, kwargs, error):
    rec = _ApiRequest(getattr(K, name), args, kwargs)
    if error is None:
        rec._hpA2 = None
        error = "TypeError"
    assert ag._HMAIF(rec) is None
    assert len(doubles.logged) == 1
    assert doubles.logged[0][1].startswith(error + " raised while serving the API request " + name + ": ")
    assert doubles.calls == []


def test_task_exception_and_interrupt_pass_unlogged(doubles):
    from zeqkitrte.api import ITaskException

    class TaskXcp(ITaskException):
        pass
    for exc in (TaskXcp(), KeyboardInterrupt(), SystemExit(3)):
        def fail(*a, **k):
            raise exc
        aga._GImpDpy._CXMsgCtlImpl = types.SimpleNamespace(_SendXMsg=fail)
        with pytest.raises(type(exc)) as got:
            serve(K.eSendMessage)
        assert got.value is exc
    assert doubles.logged == []


def test_error_inside_policy_keeps_first_as_context(doubles):
    kind = LikeKind(K.eSendMessage)
    del kind._hpKN

    def fail(*a, **k):
        raise ValueError("first")
    aga._GImpDpy._CXMsgCtlImpl = types.SimpleNamespace(_SendXMsg=fail)
    with pytest.raises(AttributeError) as got:
        serve(kind)
    assert isinstance(got.value.__context__, ValueError) and str(got.value.__context__) == "first"
    assert doubles.logged == []


@pytest.mark.parametrize("call", [lambda f: f(), lambda f: f(1, 2), lambda f: f(apir=1), lambda f: f(1, apir_=1)])
def test_executor_argument_errors_unlogged(doubles, call):
    with pytest.raises(TypeError):
        call(ag._HMAIF)
    assert doubles.logged == [] and doubles.calls == []


def test_executor_from_many_threads(doubles):
    """Concurrent requests share nothing: each answers its own arguments."""
    import threading
    aga._GImpDpy._CXMsgCtlImpl = types.SimpleNamespace(_SendXMsg=lambda rcvID_, **k: (rcvID_, k))
    xtor, bad = ag._HCAAFH._HMAI(), []

    def work(t):
        for i in range(2000):
            if xtor(_ApiRequest(K.eSendMessage, (t,), {"lblID_": i})) != (t, {"lblID_": i}):
                bad.append((t, i))
    ts = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(60)
    assert not any(t.is_alive() for t in ts) and bad == [] and doubles.logged == []


def test_executor_by_keyword(doubles):
    assert ag._HMAIF(apir_=_ApiRequest(K.eGetPlatform)) is ANSWER
