"""The message classes of the public API: the payload user code builds, and
the views of a received message and of its header, which answer neutral
values (and the empty text) once they are not valid; and the import of the
gateway's API-class modules."""
import os
import threading
import time

import pytest

from conftest import db_text, out_scenario, run_py
import _rfwg.apigated as agd
from _rfw.fwssys.assys.svcsshare import _IsSubsysMsgDisabled
from _rfw.fwssys.fwcore.logging import logport
from _rfw.fwssys.fwmsg.msg import _ICoreMessage, _ICoreMessageHeader
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload
from zeqkitrte.api import IMessage, IMessageHeader, IPayload, IXPayload

XP, XH, XM = agd._XPayload, agd._XMessageHeader, agd._XMessage
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(autouse=True)
def messaging_on():
    assert _IsSubsysMsgDisabled() is False


@pytest.fixture
def errors(monkeypatch):
    seen = []
    monkeypatch.setattr(logport, "_LogErrorEC", lambda errCode_, msg_=None: seen.append((errCode_.name, msg_)))
    return seen


# ---------------------------------------------------------------- class shape

SHAPE = [
    (XP, IXPayload, ["__init__", "isValidPayload", "isMarshalingRequired", "isCustomMarshalingRequired",
                     "numParameters", "IsIncludingParameter", "GetParameter", "DetachContainer", "payloadContainer",
                     "SetParameter", "UpdatePayloadContainer"]),
    (XH, IMessageHeader, ["__init__", "__str__", "isInternalMessage", "isBroadcastMessage", "msgLabel", "msgCluster",
                          "msgSender", "msgReceiver", "_Detach", "_XMessageHeader__isValidHeader"]),
    (XM, IMessage, ["__init__", "__str__", "msgUniqueID", "msgHeader", "msgPayload", "_Detach",
                    "_XMessage__isInvalidMsg"]),
]


@pytest.mark.parametrize("cls, iface, members", SHAPE, ids=lambda v: getattr(v, "__name__", ""))
def test_members_in_order_replacing_the_interface_properties(cls, iface, members):
    assert cls.__bases__ == (iface,)
    assert [n for n in cls.__dict__ if n in members] == members
    obj = cls(None) if cls is not XP else cls()
    for n in members:
        d = cls.__dict__[n]
        if isinstance(getattr(iface, n, None), property):
            assert type(d).__name__ == "getset_descriptor", n
            assert d.__doc__ == getattr(iface, n).__doc__, n
            with pytest.raises(AttributeError):
                setattr(obj, n, 1)
    with pytest.raises(AttributeError):
        obj.other = 1
    assert isinstance(obj, iface)


# ---------------------------------------------------------------- payload


def test_payload_without_container_and_copy_semantics():
    empty = XP()
    assert [empty.isValidPayload, empty.numParameters, empty.payloadContainer, empty.isMarshalingRequired,
            empty.isCustomMarshalingRequired] == [True, 0, {}, True, False]
    mine = {"a": 1}
    p = XP(mine)
    mine["b"] = 2
    assert [p.numParameters, p.IsIncludingParameter("b"), p.GetParameter("a")] == [1, False, 1]
    p.payloadContainer["c"] = 3  # the payload's own dictionary
    assert [p.GetParameter("c"), p.numParameters, mine] == [3, 2, {"a": 1, "b": 2}]
    skip = XP(cont_={"k": 1}, bSkipSerDes_=True)
    assert [skip.isValidPayload, skip.isMarshalingRequired, skip.isCustomMarshalingRequired] == [True, False, False]
    assert type(p._XPayload__p) is _CorePayload


def test_payload_parameters():
    p = XP({"a": 1, "n": None})
    assert [p.GetParameter("missing"), p.GetParameter("n"), p.IsIncludingParameter("n"),
            p.IsIncludingParameter(paramKey_="missing")] == [None, None, True, False]
    assert [p.SetParameter("a", 5), p.numParameters, p.GetParameter(paramKey_="a")] == [True, 2, 5]
    assert p.SetParameter(paramKey_="z", paramValue_=0) is True and p.numParameters == 3
    other = {"a": 9, "w": 1}
    rows = [p.UpdatePayloadContainer({}), p.UpdatePayloadContainer([("a", 1)]), p.UpdatePayloadContainer(other),
            p.UpdatePayloadContainer(dictParams_={"v": 2}, bShallowCopy_=False)]
    assert rows == [False, False, True, True]
    assert p.payloadContainer == {"a": 9, "n": None, "z": 0, "w": 1, "v": 2} and other == {"a": 9, "w": 1}
    for call in [lambda: p.GetParameter(), lambda: p.SetParameter("a"), lambda: p.GetParameter("a", "b"),
                 lambda: p.UpdatePayloadContainer(), lambda: p.DetachContainer(1), lambda: XP(cont_=None, x=1)]:
        with pytest.raises(TypeError):
            call()


def test_payload_honours_a_replaced_member_of_the_framework_payload(monkeypatch):
    p = XP({"a": 1})
    assert [p.GetParameter("a"), p.numParameters, p.SetParameter("b", 2), p.IsIncludingParameter("b")] == \
        [1, 1, True, True]
    with monkeypatch.context() as mp:
        mp.setattr(_CorePayload, "GetParameter", lambda self, paramkey_: ("patched", paramkey_))
        mp.setattr(_CorePayload, "AddParameter", lambda self, k, v: "added")
        mp.setattr(_CorePayload, "IsIncludingParameter", lambda self, k: "has")
        mp.setattr(_CorePayload, "numParameters", property(lambda self: -1))
        assert [p.GetParameter("a"), p.SetParameter("c", 3), p.IsIncludingParameter("a"), p.numParameters] == \
            [("patched", "a"), "added", "has", -1]
    assert [p.GetParameter("a"), p.numParameters, p.IsIncludingParameter("c")] == [1, 2, False]


# Each member of the framework payload that the detach runs, replaced: the
# replacement is called (on the payload the view held), not the native path.
DETACH_MEMBERS = [
    ("DetachContainer", lambda seen: lambda self: seen.append(self) or "detached", "detached"),
    ("CleanUp", lambda seen: lambda self: seen.append(self), {"a": 1}),
    ("_CleanUp", lambda seen: lambda self: seen.append(self), {"a": 1}),
]


@pytest.mark.parametrize("name, make, result", DETACH_MEMBERS, ids=[r[0] for r in DETACH_MEMBERS])
def test_payload_detach_honours_a_replaced_member_of_the_framework_payload(monkeypatch, name, make, result):
    seen = []
    p = XP({"a": 1})
    core = p._XPayload__p
    with monkeypatch.context() as mp:
        mp.setattr(_CorePayload, name, make(seen))
        assert p.DetachContainer() == result
    assert seen == [core]
    assert p._XPayload__p is None
    # Left as it was, the detach runs natively again: the container handed
    # out, the framework payload cleaned up once.
    q = XP({"b": 2})
    qcore = q._XPayload__p
    assert [q.DetachContainer(), qcore.isValidPayload, seen] == [{"b": 2}, False, [core]]


NEUTRAL = [False, False, False, 0, None, None, False, False, False, None]


def neutral_row(p):
    return [p.isValidPayload, p.isMarshalingRequired, p.isCustomMarshalingRequired, p.numParameters,
            p.payloadContainer, p.GetParameter("a"), p.IsIncludingParameter("a"), p.SetParameter("a", 1),
            p.UpdatePayloadContainer({"a": 1}), p.DetachContainer()]


def test_payload_detach_container_is_final():
    p = XP({"a": 1, "b": [2]})
    core = p._XPayload__p
    d = p.DetachContainer()
    assert d == {"a": 1, "b": [2]}
    assert [core.isValidPayload, p._XPayload__p] == [False, None]
    assert neutral_row(p) == NEUTRAL
    assert d == {"a": 1, "b": [2]}  # the dictionary handed out stays untouched


def test_payload_refuses_a_container_that_is_no_dictionary(errors):
    p = XP([1, 2])
    assert neutral_row(p) == NEUTRAL
    assert errors == [("UE_00136", db_text("eLogMsg_Payload_TID_001", "list"))]
    p.__init__({"a": 1})  # a repeated initialiser changes nothing
    assert p.isValidPayload is False and len(errors) == 1
    q = XP({"a": 1})
    q.__init__({"b": 2})
    assert q.payloadContainer == {"a": 1}


# ---------------------------------------------------------------- header and message doubles


class Header(_ICoreMessageHeader):
    """A message header whose answers a test sets."""

    def __init__(self, valid=True, xtask=False, glob=False, fw=False, internal=False):
        super().__init__()
        self.valid, self.xtask, self.glob, self.fw, self.internal = valid, xtask, glob, fw, internal

    isValid = property(lambda s: s.valid)
    isXTaskBroadcastMsg = property(lambda s: s.xtask)
    isGlobalBroadcastMsg = property(lambda s: s.glob)
    isFwBroadcastMsg = property(lambda s: s.fw)
    isInternalMsg = property(lambda s: s.internal)
    labelID = property(lambda s: "L")
    clusterID = property(lambda s: "C")
    senderID = property(lambda s: "S")
    receiverID = property(lambda s: "R")

    def ToString(self):
        return "header text"


class Message(_ICoreMessage):
    def __init__(self, header, valid=True, uid=42, payload=None):
        super().__init__()
        self.hdr, self.valid, self.uid, self.pl = header, valid, uid, payload

    isValid = property(lambda s: s.valid)
    header = property(lambda s: s.hdr)
    uniqueID = property(lambda s: s.uid)
    payload = property(lambda s: s.pl)

    def ToString(self):
        return "message text"


def header_row(h):
    return [h.isInternalMessage, h.isBroadcastMessage, h.msgLabel, h.msgCluster, h.msgSender, h.msgReceiver, str(h)]


NEUTRAL_HEADER = [False, False, None, None, None, None, ""]


@pytest.mark.parametrize("arg", [None, object(), Message(Header()), Header(valid=False)],
                         ids=["none", "object", "message", "invalid header"])
def test_header_view_over_a_non_header_or_an_invalid_one(arg):
    h = XH(arg)
    assert header_row(h) == NEUTRAL_HEADER and h._h is None and h._XMessageHeader__isValidHeader is False
    print(h)


@pytest.mark.parametrize("flags, expected", [
    ({}, False),
    ({"glob": True}, True),
    ({"xtask": True}, True),
    ({"fw": True}, False),
    ({"fw": True, "glob": True}, True),
], ids=["unicast", "global", "tasks", "framework only", "framework and global"])
def test_header_view_broadcast(flags, expected):
    assert XH(Header(**flags)).isBroadcastMessage is expected


def test_header_view_asks_the_header_validity_at_every_query():
    hdr = Header(internal=True)
    h = XH(hh_=hdr)
    assert header_row(h) == [True, False, "L", "C", "S", "R", "header text"] and h._h is hdr
    hdr.valid = False
    assert header_row(h) == NEUTRAL_HEADER
    hdr.valid = True
    assert h.msgSender == "S"
    h._Detach()
    hdr.valid = True
    assert header_row(h) == NEUTRAL_HEADER and h._h is None


def test_message_view_before_and_after_detach(capsys):
    hdr, payload = Header(glob=True), object()
    msg = Message(hdr, payload=payload)
    m = XM(msg)
    h = m.msgHeader
    assert [m.msgUniqueID, m.msgPayload, m.msgHeader is h, type(h), h._h is hdr, str(m)] == \
        [42, payload, True, XH, True, "message text"]
    assert m._XMessage__isInvalidMsg is False and m._XMessage__xmsg is msg
    assert header_row(h)[:2] == [False, True]
    assert m._Detach() is None
    assert [m.msgUniqueID, m.msgHeader, m.msgPayload, str(m), m._XMessage__isInvalidMsg] == \
        [None, None, None, "", True]
    assert header_row(h) == NEUTRAL_HEADER  # the header view taken before is detached too
    m._Detach()
    print(m, h)
    assert capsys.readouterr().out == " \n"
    m.__init__(msg)  # a detached view stays detached
    assert m.msgUniqueID is None


class CountedMessage(Message):
    """A message that counts the reads of its header."""
    reads = 0

    @property
    def header(self):
        type(self).reads += 1
        return self.hdr


def test_message_view_makes_its_header_view_on_the_first_read_only():
    hdr = Header()
    msg = CountedMessage(hdr)
    CountedMessage.reads = 0
    m = XM(msg)
    # a view whose header is never read reads no header and makes no header view
    assert [m.msgUniqueID, str(m), CountedMessage.reads, m._XMessage__xhh] == [42, "message text", 0, None]
    h = m.msgHeader
    assert [type(h), h._h is hdr, m.msgHeader is h, m._XMessage__xhh is h, CountedMessage.reads] == \
        [XH, True, True, True, 1]
    m._Detach()
    assert [m.msgHeader, m._XMessage__xhh, m._XMessage__xmsg, header_row(h)] == [None, None, None, NEUTRAL_HEADER]
    # detached before any header read: the message is let go all the same
    untouched = XM(msg)
    untouched._Detach()
    assert [untouched.msgHeader, untouched._XMessage__xmsg, untouched.msgUniqueID, CountedMessage.reads] == \
        [None, None, None, 1]


def test_first_header_reads_racing_each_other_and_the_detach_agree():
    hdr = Header()
    rounds, bad = 200, []
    for _ in range(rounds):
        m = XM(Message(hdr))
        seen = [None] * 4
        gate = threading.Barrier(5, timeout=30)

        def read(i):
            gate.wait()
            seen[i] = m.msgHeader

        ts = [threading.Thread(target=read, args=(i,)) for i in range(4)]
        for t in ts:
            t.start()
        gate.wait()
        m._Detach()
        for t in ts:
            t.join(timeout=30)
        views = {id(v) for v in seen if v is not None}
        # one header view at most, and none left valid once the detach is done
        if len(views) > 1 or any(v is not None and v._h is not None for v in seen) or m.msgHeader is not None:
            bad.append([type(v).__name__ for v in seen])
        assert not any(t.is_alive() for t in ts)
    assert bad == []


@pytest.mark.parametrize("arg", [None, "text", Header(), Message(Header(), valid=False)],
                         ids=["none", "text", "header", "invalid message"])
def test_message_view_over_a_non_message(arg):
    m = XM(xm_=arg)
    assert [m.msgUniqueID, m.msgHeader, m.msgPayload, str(m), m._XMessage__isInvalidMsg] == \
        [None, None, None, "", True]
    m._Detach()


def test_message_view_detached_while_read_from_another_thread():
    # one counter per reader: an unlocked += shared by two threads loses updates
    stop, errors, reads = threading.Event(), [], [0, 0]

    def reader(views, n):
        try:
            while not stop.is_set():
                for m in list(views):
                    h = m.msgHeader
                    row = [m.msgUniqueID, m.msgPayload, str(m)]
                    if h is not None:
                        row += header_row(h)
                    reads[n] += 1
        except BaseException as x:  # noqa: BLE001 - reported below
            errors.append(repr(x))

    views = []
    threads = [threading.Thread(target=reader, args=(views, n)) for n in range(2)]
    for t in threads:
        t.start()
    try:
        i, deadline = 0, time.monotonic() + 30
        # enough views, and enough reads while they are detached
        while (i < 300 or sum(reads) < 300) and time.monotonic() < deadline:
            i += 1
            m = XM(Message(Header(xtask=True), uid=i, payload={"i": i}))
            views.append(m)
            if len(views) > 8:
                views.pop(0)
            m._Detach()
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
    assert not any(t.is_alive() for t in threads) and errors == [] and sum(reads) >= 300


# ---------------------------------------------------------------- real framework messages

PRELUDE = f"""
import json, sys
sys.path.insert(0, {HERE!r})
import taskharness as th
import _rfwg.apigated as agd
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL
OUT = {{}}
def hrow(h):
    return [h.isInternalMessage, h.isBroadcastMessage, repr(h.msgLabel), repr(h.msgCluster), repr(h.msgSender),
            repr(h.msgReceiver), str(h)]
def core(c):
    return [c.isInternalMsg, c.isXTaskBroadcastMsg or c.isGlobalBroadcastMsg, repr(c.labelID), repr(c.clusterID),
            repr(c.senderID), repr(c.receiverID), c.ToString()]
"""


def test_views_over_framework_messages_on_a_task_thread():
    out = out_scenario(PRELUDE, """
        tm, proxy = th.install()
        def work():
            r = {}
            for name, rcv in [("global", P.ePGlobalBroadcast), ("framework", P.ePFwBroadcast)]:
                msg = M.CreateMessage(P.ePDontCare, rcv, 7, 5)
                pl = PL({"n": 3})
                msg.AttachPayload(pl)
                v = agd._XMessage(msg)
                h = v.msgHeader
                r[name] = [msg.isValid, v.msgUniqueID == msg.uniqueID, v.msgPayload is pl,
                           v.msgPayload.GetParameter("n"), str(v) == msg.ToString(), hrow(h) == core(msg.header),
                           h.isBroadcastMessage, h._h is msg.header]
                v._Detach()
                r[name] += [v.msgUniqueID, str(v), hrow(h)]
                hv = agd._XMessageHeader(msg.header)
                msg.header.CleanUp()
                r[name] += [hrow(hv), msg.isValid]
                msg.CleanUp()
            return r
        OUT["r"], _ = th.on_task(work, tm)
        th.uninstall(tm)
    """)
    neutral = [False, False, "None", "None", "None", "None", ""]
    assert out["r"]["global"] == [True, True, True, 3, True, True, True, True, None, "", neutral, neutral, False]
    assert out["r"]["framework"] == [True, True, True, 3, True, True, False, True, None, "", neutral, neutral,
                                     False]


def test_views_over_framework_messages_detached_while_read_from_other_threads():
    out = out_scenario(PRELUDE, """
        import threading, time
        tm, proxy = th.install()
        def work():
            out = []
            for i in range(40):
                msg = M.CreateMessage(P.ePDontCare, P.ePGlobalBroadcast, 7, 5)
                msg.AttachPayload(PL({"n": i}))
                out.append(msg)
            return out
        msgs, _ = th.on_task(work, tm)
        # one counter per reader: an unlocked += shared by two threads loses updates
        views, stop, errors, reads = [], threading.Event(), [], [0, 0]
        def reader(n):
            try:
                while not stop.is_set():
                    for v in list(views):
                        h = v.msgHeader
                        p = v.msgPayload
                        row = [v.msgUniqueID, str(v), None if p is None else p.GetParameter("n")]
                        if h is not None:
                            row += hrow(h)
                        reads[n] += 1
            except BaseException as x:
                errors.append(repr(x))
        ts = [threading.Thread(target=reader, args=(n,)) for n in range(2)]
        for t in ts: t.start()
        deadline, k = time.monotonic() + 30, 0
        while (k < 400 or sum(reads) < 400) and time.monotonic() < deadline:
            v = agd._XMessage(msgs[k % len(msgs)])
            views.append(v)
            if len(views) > 6:
                views.pop(0)
            v._Detach()
            k += 1
        stop.set()
        for t in ts: t.join(timeout=30)
        OUT["r"] = [any(t.is_alive() for t in ts), errors, sum(reads) >= 400]
        for msg in msgs: msg.CleanUp()
        th.uninstall(tm)
    """)
    assert out["r"] == [False, [], True]


def test_messaging_disabled_leaves_payloads_and_message_views_not_valid():
    out = out_scenario(PRELUDE, """
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as RP
        rc._CoreRteConfig._ConfigureRtePolicy(RP.eDisableSubSystemMessaging)
        from _rfw.fwssys.fwcore.logging import logport
        LINES = []
        logport._LogErrorEC = lambda errCode_, msg_=None: LINES.append(errCode_.name)
        logport._LogWarning = lambda *a, **k: LINES.append("WNG")
        p = agd._XPayload({"a": 1})
        OUT["payload"] = [p.isValidPayload, p.isMarshalingRequired, p.isCustomMarshalingRequired, p.numParameters,
                          p.payloadContainer, p.GetParameter("a"), p.DetachContainer(), p.IsIncludingParameter("a"),
                          p.SetParameter("a", 1), p.UpdatePayloadContainer({"a": 2}), p._XPayload__p]
        from _rfw.fwssys.fwmsg.msg import _ICoreMessage, _ICoreMessageHeader
        class Hdr(_ICoreMessageHeader):
            isValid = property(lambda s: True)
            senderID = property(lambda s: "S")
        class Msg(_ICoreMessage):
            isValid = property(lambda s: True)
            header = property(lambda s: Hdr())
            uniqueID = property(lambda s: 5)
        m = agd._XMessage(Msg())
        OUT["message"] = [m.msgUniqueID, m.msgHeader, str(m)]
        OUT["header"] = agd._XMessageHeader(Hdr()).msgSender   # the header view asks no switch
        OUT["reports"] = LINES
    """)
    assert out["payload"] == [False, False, False, 0, None, None, None, False, False, False, None]
    assert out["message"] == [None, None, ""]
    assert out["header"] == "S"
    assert out["reports"] == []


# ---------------------------------------------------------------- import

GATEWAY = ["apigateb", "apigatec", "apigated"]


def test_modules_import_without_the_gil_by_full_and_short_name():
    code = "import importlib, sys\n" + "".join(
        f"f = importlib.import_module('zeqkitrte._vexag._rfwg.{n}')\n"
        f"s = importlib.import_module('_rfwg.{n}')\n"
        f"print('{n}', f is s, sys._is_gil_enabled())\n" for n in GATEWAY)
    r = run_py(code, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == [f"{n} True False" for n in GATEWAY]
