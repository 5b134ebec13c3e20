"""Dispatch targets, registration cards with their message matching, and the
dispatch registry: answers, ownership, result order, the keying of equal
registrations, plain-callable callbacks, the runnable's callback registry, and
queries while other threads change the registry."""
import ctypes
import json
import os
import subprocess
import textwrap
import threading

import pytest

import _rfw.fwssys.fwcore.base.corecallable as ccm
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C
from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg import _EMessageType as T

from conftest import run_py
from dispdoubles import TASK, TASK2, TASK3, Agent, Header, capture

F, TG, CARD, R = ds._DispatchFilter, dd._DispatchTarget, dd._DispatchRegCard, dd._DispatchRegistry
CC = ccm._CoreCallable
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def reports(monkeypatch):
    return capture(monkeypatch)


def flt(receiver=TASK, sender=P.ePDontCare, cluster=CL.eCDontCare, label=L.eLDontCare, channel=C.eChInterTask):
    f = F.CreateDispatchFilter(T.eTIntraProcess, channel, cluster, label, sender, receiver)
    assert f is not None
    return f


class SpyFilter(F):
    """A filter that counts its clean-ups."""
    __slots__ = ()
    cleaned = []

    def _CleanUp(self):
        SpyFilter.cleaned.append(self)
        super()._CleanUp()


def spy(receiver=TASK, **kw):
    return SpyFilter(T.eTIntraProcess, kw.get("channel", C.eChInterTask), kw.get("cluster", CL.eCDontCare),
                     kw.get("label", L.eLDontCare), kw.get("sender", P.ePDontCare), receiver)


def cb(*args, **kwargs):
    return True


def test_module_body():
    own = [k for k, v in vars(dd).items() if getattr(v, "__module__", None) == dd.__name__]
    assert own == ["_MsgClusterMap", "_DispatchTarget", "_DispatchRegCard", "_DispatchRegistry"]
    assert dd._MsgClusterMap.__slots__ == () and dd._MsgClusterMap.__bases__ == (object,)
    assert CARD.__slots__ == ("__f", "__t") and R.__slots__ == ("__bT", "__ma", "__t")
    assert TG.__slots__[:3] == ("__a", "__c", "__bA")
    assert CARD._DispatchRegCard__bANONY_ADDR_ENABLED is False
    assert CARD._DispatchRegCard__bSELF_BROADCASTING_ENABLED is False


# ------------------------------------------------------------- target

@pytest.mark.parametrize("agent, callback, valid", [
    (lambda: Agent(), lambda: None, True),
    (lambda: Agent(), lambda: CC(cb), True),
    (lambda: Agent(), lambda: cb, False),                  # a plain function is no _CoreCallable
    (lambda: Agent(op=False), lambda: None, False),
    (lambda: None, lambda: None, False),
    (lambda: object(), lambda: None, False),
    (lambda: Agent(), lambda: CC(None), False),            # an invalid wrapper
])
def test_target_construction(reports, agent, callback, valid):
    a, c = agent(), callback()
    t = TG(agent_=a, callback_=c, bAutoDestroy_=False)
    assert t.isValid is valid
    assert reports == ([] if valid else [("OEC", "VFE_00528")])
    if valid:
        assert t._dispatchAgent is a and t._dispatchCallback is c and t._isCallbackDispatch is (c is not None)
        assert t.ToString() == a._agentName
    else:
        assert (t._dispatchAgent, t._dispatchCallback, t._isCallbackDispatch, t._ToString()) == (None, None, False,
                                                                                               None)
        assert (t == t) is False


def test_target_validity_is_asked_afresh():
    a = Agent()
    w = CC(cb)
    t = TG(a, w)
    assert t.isValid and t._isCallbackDispatch
    a.op = False
    assert t.isValid is False and t._isCallbackDispatch is False and (t == t) is False and (t != t) is True
    assert t._ToString() is None and t._dispatchAgent is a
    a.op = True
    w.CleanUp()  # the callback is asked only while the agent operates
    assert t.isValid is False


def test_target_identity_equality_and_hash():
    a, b = Agent(), Agent(TASK2)
    w1, w2 = CC(cb), CC(cb)
    t1, t2 = TG(a), TG(a)
    assert t1 == t2 and hash(t1) == hash(t2) == hash(id(a)) and t1._IsSameAgent(t2)
    tc = TG(a, w1)
    assert tc != t1 and not (tc == t1) and tc._IsSameAgent(t1) and t1._IsSameAgent(tc, bSkipPreCheck_=True)
    assert hash(tc) == hash(id(w1))
    assert TG(a, w1) == tc and TG(a, w2) != tc  # two wrappers of one function stay unequal
    assert TG(b, w1) != tc and hash(TG(b, w1)) == hash(tc)
    assert not t1._IsSameAgent(TG(b)) and not t1._IsSameAgent("x")
    for other in (None, 1, a, object()):
        assert (t1 == other) is False and (t1 != other) is True
    a.op = False
    assert not t1._IsSameAgent(t2) and t1._IsSameAgent(t2, bSkipPreCheck_=True)


def test_target_hash_never_asks_the_agent():
    a = Agent()
    t = TG(a)
    asked = a.asked
    a.op = False
    assert hash(t) == hash(id(a)) and a.asked == asked
    t.CleanUp()
    assert isinstance(hash(t), int) and a.asked == asked


@pytest.mark.parametrize("auto", [True, False])
def test_target_clean_up_owns_the_callback_only_with_auto_destroy(auto):
    a, w = Agent(), CC(cb)
    t = TG(a, w, bAutoDestroy_=auto)
    t.CleanUp()
    assert w.isValid is (not auto)
    assert (t._dispatchAgent, t._dispatchCallback, t.isValid) == (None, None, False) and a.op is True
    t.CleanUp()
    assert w.isValid is (not auto)


# ------------------------------------------------------------- card

@pytest.mark.parametrize("make, code", [
    (lambda: (flt(), Agent(), None), None),
    (lambda: (F(T.eTDontCare, C.eChInterTask, 0, 0, 0, 0), Agent(), None), "VFE_00524"),
    (lambda: ("no filter", Agent(), None), "VFE_00524"),
    (lambda: (flt(), Agent(op=False), None), "VFE_00525"),
    (lambda: (flt(), object(), None), "VFE_00525"),
    (lambda: (flt(), Agent(), 5), "VFE_00526"),
    (lambda: (flt(), Agent(), CC(None)), "VFE_00526"),
])
def test_card_construction(monkeypatch, make, code):
    f, a, c = make()
    was_valid = isinstance(f, F) and f.isValid
    got = capture(monkeypatch)
    card = CARD(f, a, c)
    assert card.isValid is (code is None)
    codes = [r[1] for r in got if r[0] == "OEC"]
    if code is None:
        assert codes == [] and card.dispatchFilter is f and card.dispatchTarget.isValid
    else:
        assert codes == [code] and (card.dispatchFilter, card.dispatchTarget) == (None, None)
        if was_valid:
            assert f.isValid is True  # the filter stays with the caller, not cleaned up
        assert card.ToString() == "" and card.IsMatchingMsg(Header()) is False


def test_card_owns_filter_and_created_callback():
    f1, f2 = flt(), flt()
    w = CC(cb)
    c1, c2 = CARD(f1, Agent(), cb), CARD(f2, Agent(), w)
    created = c1.dispatchTarget._dispatchCallback
    assert isinstance(created, CC) and created is not cb and created.isValid
    c1.CleanUp()
    c2.CleanUp()
    assert (f1.isValid, f2.isValid, created.isValid, w.isValid) == (False, False, False, True)
    assert (c1.isValid, c1.dispatchFilter, c1.dispatchTarget, c1.ToString()) == (False, None, None, "")


def test_card_cleans_up_its_wrapper_when_the_target_refuses(monkeypatch, reports):
    made = []
    real = CC.CreateInstance
    monkeypatch.setattr(CC, "CreateInstance", staticmethod(lambda obj_: made.append(real(obj_)) or made[-1]))

    class Flaky(Agent):
        __slots__ = ()

        @property
        def _isOperating(self):
            self.asked += 1
            return self.asked == 1  # operating for the card's check only

    card = CARD(flt(), Flaky(), cb)
    assert card.isValid and card.dispatchTarget.isValid is False and [r[1] for r in reports] == ["VFE_00528"]
    assert len(made) == 1 and made[0].isValid is False


def test_card_equality_and_hash():
    a = Agent()
    c1, c2 = CARD(flt(), a), CARD(flt(), a)
    assert c1 == c2 and hash(c1) == hash(c2) and not (c1 != c2)
    h = (hash(c1.dispatchFilter) + hash(c1.dispatchTarget) + 2**63) % 2**64 - 2**63
    assert hash(c1) == (h if h != -1 else -2)
    w1, w2 = CC(cb), CC(cb)
    assert CARD(flt(), a, w1) != CARD(flt(), a, w2)
    assert CARD(flt(), a, cb) == CARD(flt(), a, cb)  # the card's own wrappers: the function's identity
    for other in (None, 3, c1.dispatchFilter, c1.dispatchTarget):
        assert (c1 == other) is False and (c1 != other) is True
    c2.CleanUp()
    assert (c1 == c2) is False and (c2 != c2) is True and isinstance(hash(c2), int)


# ------------------------------------------------------------- matching

FW = dict(isFwMsgHeader=True)


def match(f, hdr, agent=None):
    return CARD(f, agent or Agent()).IsMatchingMsg(hdr)


MATCHES = [
    # type and channel: compared for framework headers only
    ("api header ignores channel", flt(), Header(channelID=C.eChCustom), True),
    ("fw header channel differs", flt(), Header(channelID=C.eChCustom, **FW), False),
    ("fw header type differs", flt(), Header(typeID=T.eTIncoming, **FW), False),
    ("fw header same type and channel", flt(), Header(**FW), True),
    # sender
    ("filter sender concrete, header other", flt(sender=TASK3), Header(), False),
    ("filter sender concrete, header same", flt(sender=TASK2), Header(), True),
    ("filter sender concrete, header dontcare", flt(sender=TASK3), Header(senderID=P.ePDontCare), False),
    # cluster and label, don't-care both ways
    ("filter cluster concrete, header dontcare", flt(cluster=CL.eCFrameworkActivity), Header(), True),
    ("header cluster concrete, filter dontcare", flt(), Header(clusterID=CL.eCFrameworkActivity), True),
    # receiver
    ("receiver same", flt(), Header(), True),
    ("receiver other", flt(), Header(receiverID=TASK3), False),
    ("filter receiver dontcare", flt(receiver=P.ePDontCare), Header(receiverID=TASK3), True),
    ("header receiver dontcare, anonymous off", flt(), Header(receiverID=P.ePDontCare), False),
    ("invalid header", flt(), Header(isValid=False), False),
    ("no header", flt(), "header", False),
]


@pytest.mark.parametrize("name, f, hdr, expected", MATCHES, ids=[m[0] for m in MATCHES])
def test_matching_table(reports, name, f, hdr, expected):
    f = f.Clone()  # a filter per card
    assert match(f, hdr) is expected
    assert reports == []


BROADCASTS = [
    # header kind, agent (framework?, task id), expected
    ("global", dict(fw=True), True),
    ("global", dict(fw=False), True),
    ("global", dict(fw=False, tid=TASK2), False),  # its own sender: self broadcasting is off
    ("fw", dict(fw=True), True),
    ("fw", dict(fw=False), False),
    ("xtask", dict(fw=True), False),
    ("xtask", dict(fw=False), True),
    ("api-global", dict(fw=False), True),  # an API header's broadcast reaches user tasks only
    ("api-global", dict(fw=True), False),
]


def bcast(kind):
    fw = not kind.startswith("api")
    return Header(isFwMsgHeader=fw, isBroadcastMsg=True, isGlobalBroadcastMsg=kind.endswith("global"),
                  isFwBroadcastMsg=kind == "fw", receiverID=P.ePXTaskBroadcast)


@pytest.mark.parametrize("kind, agent, expected", BROADCASTS)
def test_broadcast_rule(reports, kind, agent, expected):
    assert match(flt(), bcast(kind), Agent(**agent)) is expected
    assert reports == []


def test_broadcast_filter_reports_on_each_broadcast(monkeypatch, reports):
    monkeypatch.setattr(ds._ssshare, "_IsNegativeDispatchFiltersEnabled", lambda: True)
    card = CARD(flt(receiver=P.ePXTaskBroadcast), Agent())
    assert card.IsMatchingMsg(bcast("xtask")) is False and card.IsMatchingMsg(bcast("global")) is False
    assert reports == [("OEC", "VFE_00527")] * 2
    assert card.IsMatchingMsg(Header()) is False and len(reports) == 2  # receiver differs; no report


SWITCHED = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import _rfw.fwssys.assys.svcsshare as ss
ss._IsAnonymousAddressingEnabled = lambda: ANON
ss._IsSelfExternalMessagingEnabled = lambda: SELF
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
from dispdoubles import Agent, Header, TASK, TASK2, TASK3
ss._IsAnonymousAddressingEnabled = lambda: not ANON  # later changes are not seen
ss._IsSelfExternalMessagingEnabled = lambda: not SELF
F = ds._DispatchFilter
def card(receiver=TASK, tid=TASK):
    return dd._DispatchRegCard(F.CreateDispatchFilter(receiverID_=receiver), Agent(tid))
own = Header(isFwMsgHeader=True, isBroadcastMsg=True, isGlobalBroadcastMsg=True, receiverID=P.ePGlobalBroadcast)
anon = Header(receiverID=P.ePDontCare)
reg = dd._DispatchRegistry()
reg._InsertDispatchFilter(F.CreateDispatchFilter(receiverID_=TASK3), Agent(TASK3))
print("OUT=" + json.dumps([dd._DispatchRegCard._DispatchRegCard__bANONY_ADDR_ENABLED,
                          dd._DispatchRegCard._DispatchRegCard__bSELF_BROADCASTING_ENABLED,
                          card().IsMatchingMsg(anon), card(P.ePDontCare).IsMatchingMsg(anon),
                          card(tid=TASK2).IsMatchingMsg(own), card(tid=TASK3).IsMatchingMsg(own),
                          reg._GetAllDispatchTargets(anon) is not None, sys._is_gil_enabled()]))
"""


@pytest.mark.parametrize("anon, self_", [(True, False), (False, True), (True, True)])
def test_class_switches_are_taken_at_module_load(anon, self_):
    r = run_py(f"ANON, SELF = {anon}, {self_}\n" + SWITCHED)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out == [anon, self_, anon, anon, self_, True, anon, False]


# ------------------------------------------------------------- registry

def test_registry_answers_and_ownership():
    SpyFilter.cleaned.clear()
    r = R(True)
    a = Agent()
    f0 = spy()
    assert r._GetAllDispatchTargets(Header()) is None and r._EraseDispatchFilter(f0, a) is False
    assert SpyFilter.cleaned == [f0]  # the probe card's
    r._DropInvalidTargets()
    f1 = spy()
    assert r._InsertDispatchFilter(f1, a) is True and r._regSize == 1 and SpyFilter.cleaned == [f0]
    f2 = spy()
    assert r._InsertDispatchFilter(f2, a) is True and r._regSize == 1 and SpyFilter.cleaned == [f0, f2]  # duplicate
    f3 = spy()
    assert r._InsertDispatchFilter(f3, Agent(op=False)) is False and SpyFilter.cleaned == [f0, f2] and f3.isValid
    f4 = spy()
    assert r._EraseDispatchFilter(f4, a) is True and SpyFilter.cleaned == [f0, f2, f1, f4] and r._regSize == 0
    assert r._DispatchRegistry__t is None and r._GetAllDispatchTargets(Header()) is None
    f5 = spy()
    assert r._EraseDispatchFilter(f5, a) is False and SpyFilter.cleaned[-1] is f5
    kept = [spy(), spy(receiver=TASK2)]
    assert all(r._InsertDispatchFilter(f, a) for f in kept) and r._regSize == 2
    r.CleanUp()
    assert SpyFilter.cleaned[-2:] == kept
    assert (r._InsertDispatchFilter(spy(), a), r._EraseDispatchFilter(spy(), a), r._GetAllDispatchTargets(Header()),
            r._regSize, r._isTaskRegistry, r._isCallbackRegistry, r._ToString()) == (False, False, None, 0, False,
                                                                                     False, None)
    r._DropInvalidTargets()
    r.CleanUp()


def test_registry_drop_and_stale_cards():
    r = R()
    a, b = Agent(), Agent(TASK2)
    r._InsertDispatchFilter(flt(), a)
    r._InsertDispatchFilter(flt(P.ePDontCare), b)
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Header())] == [a, b]
    a.op = False
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Header())] == [b] and r._regSize == 2
    # A stale card equals nothing: an equal registration is stored beside it.
    a.op = True
    r._DropInvalidTargets()
    assert r._regSize == 2
    a.op = False
    r._DropInvalidTargets()
    assert r._regSize == 1
    a.op = True
    assert r._InsertDispatchFilter(flt(), a) and r._regSize == 2
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Header())] == [b, a]
    r.CleanUp()


def test_a_receiver_that_no_longer_operates_withdraws_its_own_registration(reports):
    # A receiver that ceases or ends withdraws what it registered: the rule
    # that a new card needs an operating agent does not refuse it, and only
    # its own card of that filter and callback goes.
    SpyFilter.cleaned.clear()
    r = R(True)
    a, b = Agent(), Agent(TASK2)
    assert r._InsertDispatchFilter(flt(), a) and r._InsertDispatchFilter(flt(), a, callback_=cb)
    assert r._InsertDispatchFilter(flt(receiver=TASK2), b) and r._regSize == 3
    a.op = False
    probe = spy()
    assert r._EraseDispatchFilter(probe, a) is True and r._regSize == 2 and SpyFilter.cleaned == [probe]
    assert r._EraseDispatchFilter(flt(receiver=TASK2), a) is True and r._regSize == 2  # b's card stays
    assert r._EraseDispatchFilter(flt(), a, callback_=cb) is True and r._regSize == 1
    # A card the dispatcher's cycle dropped already: withdrawn all the same.
    b.op = False
    r._DropInvalidTargets()
    assert r._regSize == 0 and r._EraseDispatchFilter(flt(receiver=TASK2), b) is True
    assert reports == []
    # An operating receiver keeps the rule: nothing stored, nothing withdrawn.
    assert r._EraseDispatchFilter(flt(receiver=TASK3), Agent(TASK3)) is False and reports == []
    r.CleanUp()


def test_result_order():
    r = R(True)
    a, b, c = Agent(), Agent(TASK2), Agent(TASK3)
    r._InsertDispatchFilter(flt(P.ePDontCare), c, callback_=cb)  # callback targets follow the agent targets
    r._InsertDispatchFilter(flt(), a)
    r._InsertDispatchFilter(flt(P.ePDontCare), b)
    r._InsertDispatchFilter(flt(sender=TASK2), a)  # a second card of a's agent target: listed once, first place
    r._InsertDispatchFilter(flt(P.ePDontCare), a, callback_=cb)  # a's callback target drops its agent target
    got = r._GetAllDispatchTargets(Header())
    assert [(t._dispatchAgent, t._isCallbackDispatch) for t in got] == [(b, False), (c, True), (a, True)]
    again = r._GetAllDispatchTargets(Header())
    assert all(x is y for x, y in zip(got, again))  # the stored targets themselves
    assert r._GetAllDispatchTargets(Header(receiverID=TASK3 + 5)) is not None  # the don't-care receivers
    r.CleanUp()


@pytest.mark.parametrize("n", [1, 8, 9, 20])
def test_result_order_of_many_targets(n):
    # n agent targets and n callback targets, every second agent's callback
    # target replacing its agent target: the agent targets in registration
    # order, then the callback targets in theirs.
    r = R(True)
    agents = [Agent(TASK2 + i) for i in range(n)]
    for ag in agents:
        r._InsertDispatchFilter(flt(P.ePDontCare), ag)
    owners = [Agent(TASK3 + 100 + i) for i in range(n)] + agents[::2]
    for ag in owners:
        r._InsertDispatchFilter(flt(P.ePDontCare), ag, callback_=cb)
    for h in (Header(), Header(receiverID=TASK2)):
        got = r._GetAllDispatchTargets(h)
        assert [(t._dispatchAgent, t._isCallbackDispatch) for t in got] == (
            [(ag, False) for ag in agents[1::2]] + [(ag, True) for ag in owners]), h
    r.CleanUp()


def test_equal_hash_registrations_are_kept_apart():
    # Sender and receiver swapped: equal field hashes, different registrations.
    r = R(True)
    a = Agent()
    f1, f2 = flt(receiver=TASK, sender=TASK2), flt(receiver=TASK2, sender=TASK)
    assert hash(CARD(f1.Clone(), a)) == hash(CARD(f2.Clone(), a))
    assert r._InsertDispatchFilter(f1, a) and r._InsertDispatchFilter(f2, a) and r._regSize == 2
    h1, h2 = Header(senderID=TASK2, receiverID=TASK), Header(senderID=TASK, receiverID=TASK2)
    assert len(r._GetAllDispatchTargets(h1)) == 1 and len(r._GetAllDispatchTargets(h2)) == 1
    assert r._EraseDispatchFilter(flt(receiver=TASK2, sender=TASK), a) and r._regSize == 1
    assert f1.isValid and not f2.isValid
    assert r._GetAllDispatchTargets(h1) is not None and r._GetAllDispatchTargets(h2) is None
    assert r._EraseDispatchFilter(flt(receiver=TASK, sender=TASK2), a) and r._regSize == 0
    r.CleanUp()


class Receiver:
    def __init__(self):
        self.got = []

    def On(self, *args):
        self.got.append(args)
        return True


@pytest.mark.parametrize("callback", ["function", "bound method"])
def test_plain_callable_callbacks(callback):
    rcv = Receiver()
    get = (lambda: cb) if callback == "function" else (lambda: rcv.On)
    r = R()
    a = Agent()
    assert r._InsertDispatchFilter(flt(), a, callback_=get()) and r._regSize == 1
    assert r._InsertDispatchFilter(flt(), a, callback_=get()) and r._regSize == 1  # a duplicate
    wrapper = r._GetAllDispatchTargets(Header())[0]._dispatchCallback
    assert isinstance(wrapper, CC) and wrapper.isValid
    other = Receiver()
    assert r._EraseDispatchFilter(flt(), a, callback_=other.On) is False and r._regSize == 1
    assert r._EraseDispatchFilter(flt(), a, callback_=get()) and r._regSize == 0
    assert wrapper.isValid is False
    r.CleanUp()


def test_caller_wrappers_keep_their_identity():
    r = R()
    a = Agent()
    w1, w2 = CC(cb), CC(cb)
    assert r._InsertDispatchFilter(flt(), a, callback_=w1) and r._InsertDispatchFilter(flt(), a, callback_=w2)
    assert r._regSize == 2 and len(r._GetAllDispatchTargets(Header())) == 2
    assert r._EraseDispatchFilter(flt(), a, callback_=w1) and w1.isValid and r._regSize == 1
    r.CleanUp()
    assert w2.isValid  # the caller's wrappers are never cleaned up here


def test_query_walks_only_the_cards_a_receiver_can_match():
    r = R(True)
    agents = [Agent(TASK2 + i) for i in range(20)]
    for ag in agents:
        r._InsertDispatchFilter(flt(ag.tid), ag)
    dc = Agent(TASK)
    r._InsertDispatchFilter(flt(P.ePDontCare), dc)
    before = [ag.asked for ag in agents]
    got = r._GetAllDispatchTargets(Header(receiverID=TASK2 + 7))
    assert [t._dispatchAgent for t in got] == [agents[7], dc]
    assert [ag.asked - b for ag, b in zip(agents, before)] == [1 if i == 7 else 0 for i in range(20)]
    got = r._GetAllDispatchTargets(Header(isFwMsgHeader=True, isBroadcastMsg=True, receiverID=P.ePXTaskBroadcast,
                                          senderID=TASK))
    assert [t._dispatchAgent for t in got] == agents  # every card walked; not to its own sender
    assert r._GetAllDispatchTargets(Header(receiverID=P.ePDontCare)) is None
    r.CleanUp()


def _native_agent(uid=TASK3 + 42):
    """A runnable of the runnables' own class members, bound to a running task double."""
    import rbldoubles as d
    import _rfw.fwssys.fwcore.ipc.fws.runnablecore as rc
    body = {"_RunExecutable": lambda self: True,
            "_ProcessExternalMsg": lambda self, msg_, callback_=None: True,
            "_ProcessInternalMsg": lambda self, msg_, callback_=None: True}
    rbl = type("Rbl", (rc._AbsRunnable,), body)()
    prf = d.Profile(xq=d.Queue(), iq=d.Queue())
    rbl._RblSetTaskProfile(prf)
    task = d.Task(prf, d.S.eRunning)
    task.taskEmblem.dtaskUID = uid  # a user task's ID
    rbl._RblSetTask(task)
    return rbl


def test_runnable_callback_registry_with_real_cards():
    rbl = _native_agent(TASK3 + 41)
    cbr = rbl._AbsRunnable__cbr
    tid = rbl._agentTaskID
    assert cbr._isCallbackRegistry and rbl._isOperating
    rcv = Receiver()

    def internal():
        return F.CreateDispatchFilter(channelID_=C.eChIntraTask, senderID_=tid, receiverID_=tid)

    forward = rbl._AbsRunnable__ForwardDispatchFilterRequest
    assert forward(internal(), rcv.On, True) is True and forward(internal(), rcv.On, True) is True
    assert cbr._regSize == 1
    got = cbr._GetAllDispatchTargets(Header(channelID=C.eChIntraTask, senderID=tid, receiverID=tid,
                                            isFwMsgHeader=True))
    assert len(got) == 1 and got[0]._dispatchAgent is rbl and got[0]._isCallbackDispatch
    assert forward(internal(), rcv.On, False) is True and cbr._regSize == 0
    rbl.CleanUp()


# ------------------------------------------------------------- concurrency

def test_queries_while_writers_change_the_registry():
    r = R(True)
    agents = [Agent(TASK2 + i) for i in range(100)]
    filters = {}
    for i, ag in enumerate(agents):
        receiver = P.ePDontCare if i % 10 == 0 else ag.tid
        filters[ag.tid] = receiver
        r._InsertDispatchFilter(flt(receiver), ag)
    stop = threading.Event()
    errors = []
    headers = [Header(receiverID=TASK2 + i) for i in range(0, 100, 7)] + [
        Header(isFwMsgHeader=True, isBroadcastMsg=True, receiverID=P.ePXTaskBroadcast)]

    def query():
        try:
            while not stop.is_set():
                for h in headers:
                    got = r._GetAllDispatchTargets(h)
                    for t in got or ():
                        ag = t._dispatchAgent
                        if ag is None:
                            continue  # erased or dropped meanwhile: the holder finds it invalid
                        rcv = filters.get(ag.tid)
                        assert h.isBroadcastMsg or rcv is P.ePDontCare or rcv == h.receiverID
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def churn(k):
        try:
            n = 0
            while not stop.is_set():
                ag = agents[(k * 31 + n) % 100]
                n += 1
                f = flt(filters[ag.tid])
                if r._EraseDispatchFilter(f, ag):
                    r._InsertDispatchFilter(flt(filters[ag.tid]), ag)
                else:
                    f.CleanUp()
                    r._InsertDispatchFilter(flt(filters[ag.tid]), ag)
                if n % 5 == 0:
                    ag.op = not ag.op
                    r._DropInvalidTargets()
                    ag.op = True
                    r._InsertDispatchFilter(flt(filters[ag.tid]), ag)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=query) for _ in range(3)] + [threading.Thread(target=churn, args=(k,))
                                                                    for k in range(2)]
    for t in threads:
        t.start()
    stop.wait(2.0)
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads) and errors == []
    assert r._regSize == 100
    r.CleanUp()


def test_a_query_blocked_in_an_agent_does_not_block_insertion():
    r = R(True)
    slow = Agent()
    r._InsertDispatchFilter(flt(), slow)
    entered, release = threading.Event(), threading.Event()
    slow.gate = (entered, release)
    out = []
    q = threading.Thread(target=lambda: out.append(r._GetAllDispatchTargets(Header())))
    q.start()
    try:
        assert entered.wait(timeout=30)
        done = []
        w = threading.Thread(target=lambda: done.append(r._InsertDispatchFilter(flt(TASK2), Agent(TASK2))))
        w.start()
        w.join(timeout=30)
        assert done == [True] and r._regSize == 2
    finally:
        slow.gate = None
        release.set()
        q.join(timeout=30)
    assert not q.is_alive() and len(out) == 1 and out[0][0]._dispatchAgent is slow
    r.CleanUp()


# ------------------------------------------------------------- matching through the cluster map

@pytest.fixture
def clusters():
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
    dd._MsgClusterMap._DepInjection(DI.eDeInject)
    yield dd._MsgClusterMap
    dd._MsgClusterMap._DepInjection(DI.eDeInject)


@pytest.mark.parametrize("filter_ids, header_ids, define, before, after", [
    # (cluster, label) of filter and header; what the map defines; the match before and after
    ((5, 6), (5, 6), (5, 6), False, True),
    ((CL.eCDontCare, 6), (5, 6), (5, 6), False, True),
    ((5, L.eLDontCare), (5, 7), (5, 7), False, True),
    ((5, 6), (CL.eCDontCare, 6), (5, 6), False, True),
    ((5, 6), (5, L.eLDontCare), (5, 6), False, True),
    ((5, 6), (5, 6), (5, 7), False, False),
    ((CL.eCDontCare, L.eLDontCare), (5, 6), (9, 9), True, True),   # the map is not consulted
    ((CL.eCDontCare, L.eLDontCare), (CL.eCDontCare, L.eLDontCare), (9, 9), True, True),
])
def test_label_in_cluster_rule(clusters, reports, filter_ids, header_ids, define, before, after):
    card = CARD(flt(cluster=filter_ids[0], label=filter_ids[1]), Agent())
    hdr = Header(clusterID=header_ids[0], labelID=header_ids[1])
    assert card.IsMatchingMsg(hdr) is before
    clusters.UpdateCluster(*define)
    assert card.IsMatchingMsg(hdr) is after
    assert reports == []


def test_auto_created_clusters(clusters, monkeypatch, reports):
    r = R(True)
    a = Agent()
    assert r._InsertDispatchFilter(flt(cluster=5, label=6), a)
    assert clusters.IsClusterMember(5, 6) is True
    assert r._InsertDispatchFilter(flt(cluster=CL.eCDontCare, label=6), a)
    assert r._InsertDispatchFilter(flt(cluster=7, label=L.eLDontCare), a)
    assert clusters.GetAllClusters(6) == [clusters.GetCluster(5)] and not clusters.IsDefinedCluster(7, True)
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
    clusters._DepInjection(DI.eDeInject)
    assert r._InsertDispatchFilter(flt(cluster=5, label=6), a) and r._regSize == 3  # a duplicate
    assert clusters.IsDefinedCluster(5, True) is False
    assert r._InsertDispatchFilter(flt(cluster=5, label=6), Agent(op=False)) is False
    assert clusters.IsDefinedCluster(5, True) is False and reports == [("OEC", "VFE_00525")]
    monkeypatch.setattr(dd._ssshare, "_IsAutoCreateClusterEnabled", lambda: False)
    assert r._InsertDispatchFilter(flt(cluster=8, label=9), a) and clusters.IsDefinedCluster(8, True) is False
    r.CleanUp()


def test_swapped_cluster_and_label_are_two_registrations(clusters):
    r = R(True)
    a = Agent()
    assert hash(CARD(flt(cluster=5, label=6), a)) == hash(CARD(flt(cluster=6, label=5), a))
    assert r._InsertDispatchFilter(flt(cluster=5, label=6), a) and r._InsertDispatchFilter(flt(cluster=6, label=5), a)
    assert r._regSize == 2
    h56, h65 = Header(clusterID=5, labelID=6), Header(clusterID=6, labelID=5)
    t56, t65 = r._GetAllDispatchTargets(h56), r._GetAllDispatchTargets(h65)
    assert len(t56) == 1 and len(t65) == 1 and t56[0] is not t65[0]
    assert r._EraseDispatchFilter(flt(cluster=6, label=5), a) and r._regSize == 1
    assert r._GetAllDispatchTargets(h65) is None and r._GetAllDispatchTargets(h56) == t56
    r.CleanUp()


REAL_HEADERS = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import taskharness as th
from _rfw.fwssys.fwmsg.msg import _EMessageType as T, _EMessageChannel as C, _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL, _EMessageLabel as L
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from dispdoubles import Agent
F = ds._DispatchFilter
tm, proxy = th.install()
box = []
def build():
    me = tm.GetCurTaskEmblem().dtaskUID
    box.append((me, [H(T.eTIntraProcess, C.eChInterTask, 5, 7, P.ePDontCare, p)
                     for p in (P.ePFwBroadcast, P.ePXTaskBroadcast, P.ePGlobalBroadcast)]))
t = tm.CreateThread(thrdTgtCIF_=_CoreCallable(build), bStart_=True)
assert th.wait_for(lambda: bool(box) and t.isDone, 60), "the task does not end"
me, hdrs = box[0]
fw, user, own = Agent(1, fw=True, name="fw"), Agent(600100, name="user"), Agent(me, name="own")
reg = dd._DispatchRegistry(True)
for a in (fw, user, own):
    reg._InsertDispatchFilter(F.CreateDispatchFilter(clusterID_=5, labelID_=7), a)
reg._InsertDispatchFilter(F.CreateDispatchFilter(clusterID_=5, labelID_=8), user)
OUT = {{"valid": [h.isValid for h in hdrs],
        "targets": [[x._dispatchAgent._agentName for x in reg._GetAllDispatchTargets(h) or []]
                    for h in hdrs],
        "cards": [dd._DispatchRegCard(F.CreateDispatchFilter(clusterID_=5, labelID_=7), user).IsMatchingMsg(h)
                  for h in hdrs]}}
for h in hdrs:
    h.CleanUp()
OUT["cleaned"] = [reg._GetAllDispatchTargets(h) for h in hdrs]
reg.CleanUp()
th.uninstall(tm)
print("OUT=" + json.dumps(OUT))
"""


def test_real_framework_headers_built_on_a_task_thread():
    r = run_py(REAL_HEADERS, timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    assert out["valid"] == [True, True, True]
    # framework broadcast: framework agents; user-task broadcast: user tasks; global: all but the sender
    assert out["targets"] == [["fw"], ["user"], ["fw", "user"]]
    assert out["cards"] == [False, True, True] and out["cleaned"] == [None, None, None]


# A header class that keeps the interface's don't-care tests has them
# answered from the identifiers it was read for; a class that overrides one,
# also one patched mid-stream and restored, is asked through its own.
DONT_CARE_OVERRIDES = [
    # test replaced, header fields, filter fields, targets found before, with the override
    ("isDontCareReceiver", {}, {}, True, False),                        # anonymous addressing is off
    ("isDontCareCluster", dict(clusterID=7), dict(cluster=CL.eCFrameworkActivity), False, True),
    ("isDontCareLabel", dict(labelID=L.eLTmrMgrBackLogAddTimer), dict(label=L.eLTmrMgrBackLogRemoveTimer), False,
     True),
]


@pytest.mark.parametrize("test, hdr_kw, flt_kw, before, patched", DONT_CARE_OVERRIDES,
                         ids=[c[0] for c in DONT_CARE_OVERRIDES])
def test_dont_care_tests_of_a_header_class_are_its_own(reports, test, hdr_kw, flt_kw, before, patched):
    class Patched(Header):
        __slots__ = ()

    class Overriding(Header):
        __slots__ = ()
    setattr(Overriding, test, property(lambda s: True))

    r = R(True)
    try:
        assert r._InsertDispatchFilter(flt(**flt_kw), Agent()) is True
        found = lambda h: r._GetAllDispatchTargets(h) is not None  # noqa: E731
        h = Patched(**hdr_kw)
        got = [found(h), found(Overriding(**hdr_kw))]
        setattr(Patched, test, property(lambda s: True))   # mid-stream: the class changes
        got.append(found(h))
        delattr(Patched, test)                              # and is restored
        got.append(found(h))
        assert got == [before, patched, patched, before]
    finally:
        r.CleanUp()
    assert reports == []


# An API header is matched on its own properties: while its class keeps them
# they are read at once from the framework header it holds; a property
# replaced on the class is called (and its answer matched) instead.
API_HEADER_REPLACEMENTS = [
    # property replaced, its answer given the original's v, targets found while replaced
    ("isValid", "v", True),
    ("isValid", "False", False),
    ("isFwMsgHeader", "v", True),
    ("senderID", "v", True),
    ("senderID", "600001", False),   # the filter wants sender 1002
    ("clusterID", "v", True),
    ("labelID", "v", True),
    ("receiverID", "v", True),
    ("receiverID", "1004", False),
    ("isBroadcastMsg", "v", True),
    ("__getattribute__", "v", True),  # attribute access of the class's own: every read goes through it
]

API_HEADER_SCENARIO = """
import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from dispdoubles import Agent
ROWS = json.loads(ROWS_JSON)
f = ds._DispatchFilter.CreateDispatchFilter(T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, 1002, 1003)
r = dd._DispatchRegistry(True)
assert r._InsertDispatchFilter(f, Agent(tid=1003)) is True
h = XH(5, 7, 1003, 1002)
found = lambda: r._GetAllDispatchTargets(h) is not None
rows = []
for name, answer, _ in ROWS:
    own = XH.__dict__.get(name)   # None: inherited (the attribute access)
    orig = own if own is not None else getattr(XH, name)
    calls = []
    def get(s, _o=orig, _a=answer, _c=calls):
        _c.append(1)
        v = _o.__get__(s, XH)
        return eval(_a, {"v": v})
    def access(s, n, _o=orig, _c=calls):
        _c.append(1)
        return _o(s, n)
    before = found()
    setattr(XH, name, access if name == "__getattribute__" else property(get))
    during = found()
    n = len(calls)
    if own is None:
        delattr(XH, name)
    else:
        setattr(XH, name, own)
    calls.clear()
    rows.append([before, during, n > 0, found(), len(calls)])
OUT["rows"] = rows
OUT["reports"] = taken()
h.CleanUp()
r.CleanUp()
"""


def test_api_header_properties_replaced_on_the_class_are_called():
    from xmsg_support import PRELUDE
    rows = json.dumps([list(c) for c in API_HEADER_REPLACEMENTS])
    head = f"import sys\nsys.path.insert(0, {HERE!r})\n" + PRELUDE + f"ROWS_JSON = {rows!r}\n"
    r = run_py(head + API_HEADER_SCENARIO + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    out = json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])
    for (name, answer, during), row in zip(API_HEADER_REPLACEMENTS, out["rows"]):
        # found before; while replaced the replacement is called and decides;
        # restored, the class's own answers again without calling it
        assert row == [True, during, True, True, 0], (name, answer)
    assert out["reports"] == []


# ------------------------------------------------------------- the native table's look-up

class _Api(ctypes.Structure):
    _fields_ = [("version", ctypes.c_int), ("registryType", ctypes.c_void_p), ("Targets", ctypes.c_void_p),
                ("Unpin", ctypes.c_void_p)]


class _Pick(ctypes.Structure):
    _fields_ = [("target", ctypes.c_void_p), ("agent", ctypes.c_void_p), ("callback", ctypes.c_void_p)]


class _Pin(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_void_p), ("entry", ctypes.c_void_p)]


def _table():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = _Api.from_address(get(dd._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory._CAPI"))
    assert api.version == 3 and api.registryType == id(R)
    # called attached to the interpreter (PYFUNCTYPE), as the dispatcher calls them
    targets = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.POINTER(_Pick),
                                ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_Pin))(api.Targets)
    unpin = ctypes.PYFUNCTYPE(None, ctypes.POINTER(_Pin))(api.Unpin)
    return targets, unpin


def _obj(addr):
    return ctypes.cast(addr, ctypes.py_object).value


# Py_DecRef of its own prototype: other tests of the same run set the shared
# one's argument types to their own.
_decref = ctypes.PYFUNCTYPE(None, ctypes.py_object)(("Py_DecRef", ctypes.pythonapi))


def _look(targets, r, h):
    """(1, (target, agent, callback), pin) for one target, (0, answer, None) otherwise."""
    pick, pin, out = _Pick(), _Pin(), ctypes.c_void_p()
    rc = targets(r, h, ctypes.byref(pick), ctypes.byref(out), ctypes.byref(pin))
    if rc == 1:
        return rc, (_obj(pick.target), _obj(pick.agent), _obj(pick.callback)), pin
    got = _obj(out.value)
    _decref(got)  # the table's new reference
    return rc, got, None


@pytest.mark.parametrize("cards, header, one", [
    ([("a", None)], {}, True),                               # one agent target
    ([("a", cb)], {}, True),                                 # one callback target
    ([("a", None), ("a", cb)], {}, True),                    # the callback target shadows the agent's
    ([("a", None), ("b", None)], {}, False),                 # two: the list
    ([("a", None)], {"receiverID": TASK3}, False),           # none: None
    ([], {}, False),                                         # an empty registry
], ids=["agent", "callback", "shadowed", "two", "none", "empty"])
def test_the_table_answers_one_target_as_a_pick_and_any_other_answer_as_the_list(cards, header, one):
    targets, unpin = _table()
    r = R(True)
    agents = {"a": Agent(), "b": Agent(TASK2)}
    for name, c in cards:
        assert r._InsertDispatchFilter(flt(P.ePDontCare if name == "b" else TASK), agents[name], callback_=c)
    h = Header(**header)
    member = r._GetAllDispatchTargets(h)
    rc, got, pin = _look(targets, r, h)
    assert rc == (1 if one else 0)
    if one:
        t = member[0]
        assert len(member) == 1 and got == (t, t._dispatchAgent, t._dispatchCallback)
        assert got[0] is t and got[1] is t._dispatchAgent and got[2] is t._dispatchCallback
        unpin(ctypes.byref(pin))
    else:
        assert got == member and (got is None or all(x is y for x, y in zip(got, member)))
    r.CleanUp()



class _ApiSent(ctypes.Structure):
    _fields_ = _Api._fields_ + [("TargetsSent", ctypes.c_void_p)]


def _table_sent():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = _ApiSent.from_address(get(dd._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwmsg.disp.dispdirectory._CAPI"))
    assert api.version == 3
    return ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.POINTER(_Pick),
                             ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(_Pin), ctypes.c_void_p,
                             ctypes.POINTER(ctypes.c_int))(api.TargetsSent)


# A pick's check stands only for an agent target whose agent the look-up asked
# last, natively, with nothing after that could run code of others.
SENT_CASES = {
    "native agent": (lambda a: [(flt(), a, None)], 1, 1),
    "python agent": (lambda a: [(flt(), Agent(), None)], 1, 0),            # asked by name
    "callback": (lambda a: [(flt(), a, CC(cb))], 1, 0),                    # its isValid is asked
    "filter subclass": (lambda a: [(spy(), a, None)], 1, 0),               # its isValid is its class's
    # a later card's agent, asked after (and by name), no longer operates
    "asked after": (lambda a: [(flt(), a, None), (flt(P.ePDontCare), Agent(), None)], 1, 0),
    "two": (lambda a: [(flt(), a, None), (flt(P.ePDontCare), Agent(TASK2), None)], 0, 0),
}


@pytest.mark.parametrize("case", sorted(SENT_CASES))
def test_the_table_tells_whether_the_check_of_a_pick_stands(case):
    make, rc_want, checked_want = SENT_CASES[case]
    sent = _table_sent()
    _, unpin = _table()
    agent = _native_agent()
    assert agent._isOperating
    r = R(True)
    for f, a, c in make(agent):
        assert r._InsertDispatchFilter(f, a, callback_=c)
        if case == "asked after" and a is not agent:
            a.op = False
    pick, pin, out, checked = _Pick(), _Pin(), ctypes.c_void_p(), ctypes.c_int(7)
    rc = sent(r, Header(), ctypes.byref(pick), ctypes.byref(out), ctypes.byref(pin), None, ctypes.byref(checked))
    assert (rc, checked.value) == (rc_want, checked_want)
    if rc == 1:
        assert (_obj(pick.agent) is agent) == (case != "python agent")
        unpin(ctypes.byref(pin))
    else:
        _decref(_obj(out.value))
    r.CleanUp()
    agent.CleanUp()

class NotedFilter(F):
    """A filter that notes its deallocation."""
    __slots__ = ()
    gone = []

    def __del__(self):
        NotedFilter.gone.append(1)


def test_a_pick_stays_valid_until_unpinned_while_the_registry_changes():
    # The card picked is withdrawn while the pick is pinned: the map the pick
    # was read from (and so its target and its filter) lives until the pin is
    # given back; the next look-up reads the registry as it is now.
    targets, unpin = _table()
    r = R(True)
    a, b = Agent(), Agent(TASK2)
    NotedFilter.gone.clear()
    assert r._InsertDispatchFilter(NotedFilter(T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare,
                                               P.ePDontCare, TASK), a)
    rc, (target, agent, callback), pin = _look(targets, r, Header())
    tid = id(target)
    del target  # the pinned map alone holds it now
    assert rc == 1 and agent is a and callback is None
    assert r._EraseDispatchFilter(flt(), a) and r._regSize == 0
    assert r._InsertDispatchFilter(flt(P.ePDontCare), b)
    assert NotedFilter.gone == []  # the withdrawn card's filter: still held by the pinned map
    kept = _obj(tid)
    assert type(kept) is TG and kept._dispatchAgent is None  # cleaned up, not freed
    del kept
    unpin(ctypes.byref(pin))
    assert NotedFilter.gone == [1]  # given back with the map
    rc, got, pin = _look(targets, r, Header())
    assert rc == 1 and got[1] is b
    unpin(ctypes.byref(pin))
    # a thread's pins are its own: another thread's look-ups meanwhile read for themselves
    rc, got, pin = _look(targets, r, Header())
    seen = []

    def other():
        rc2, got2, pin2 = _look(targets, r, Header())
        seen.append(rc2 == 1 and got2[1] is b)
        unpin(ctypes.byref(pin2))
    th = threading.Thread(target=other)
    th.start()
    th.join(30)
    assert not th.is_alive() and seen == [True]
    unpin(ctypes.byref(pin))
    r.CleanUp()


UNPIN_AFTER_NESTED_READ = """
import ctypes, sys
sys.path.insert(0, HERE)
from test_dispregistry import _table, _look, R, flt, F, T, C, CL, L, P, TASK, Agent, Header

R3 = R(True)
class Hook(F):
    __slots__ = ()
    def __del__(self):  # changes a registry while the pick's copy is being put back
        R3._InsertDispatchFilter(flt(), Agent())

targets, unpin = _table()
r2 = R(True)
assert r2._InsertDispatchFilter(Hook(T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, P.ePDontCare,
                                     TASK), Agent())
r1 = R(True)
assert r1._InsertDispatchFilter(flt(), Agent())
if GUARD:
    guard = ctypes.CDLL(GUARD)
    guard.Guarded.argtypes, guard.Missed.restype = [ctypes.c_void_p], ctypes.c_size_t
    assert guard.GuardOn(24) == 0  # the copies' records from here on
rc, got, pin = _look(targets, r1, Header())
assert rc == 1
if GUARD:
    assert guard.Guarded(pin.entry) == 1  # the pick's copy sits on a guarded page
del got
assert len(r2._GetAllDispatchTargets(Header())) == 1  # a nested read: its copy is left in the slot
del r2  # its map is now held by that copy alone
unpin(ctypes.byref(pin))  # frees the nested copy's map, whose filter changes R3
rc, got, pin = _look(targets, r1, Header())
assert rc == 1
if GUARD:
    assert guard.Guarded(pin.entry) == 1
unpin(ctypes.byref(pin))
assert len(R3._GetAllDispatchTargets(Header())) == 1
if GUARD:
    assert guard.Missed() == 0, guard.Missed()  # no record went unguarded
print("DONE")
"""


@pytest.fixture(scope="module")
def guard_alloc(tmp_path_factory):
    from test_errortext import _compiler
    cxx = _compiler()
    if not cxx:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("guardalloc") / "guardalloc.so"
    p = subprocess.run([cxx, "-std=c++20", "-O1", "-fPIC", "-shared", "-fvisibility=hidden",
                        os.path.join(HERE, "guardalloc.cpp"), "-o", str(out)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    assert p.returncode == 0, p.stdout[-4000:]
    return str(out)


def test_the_end_of_a_pick_reads_nothing_that_the_release_of_a_nested_copy_frees(guard_alloc):
    # The end of a pick puts its copy back and gives back the copy a nested
    # read left in the slot; that release frees a map whose filter changes
    # another registry, which gives back the copy just put back: nothing of
    # it is read after that (every freed copy's page is made inaccessible).
    r = run_py(f"HERE, GUARD = {HERE!r}, {guard_alloc!r}\n" + UNPIN_AFTER_NESTED_READ,
               env={"LD_PRELOAD": guard_alloc})
    assert r.returncode == 0 and r.stdout.split() == ["DONE"], (r.returncode, r.stdout[-2000:], r.stderr[-4000:])
