"""The framework message: creation on a task thread with its unique number
from the process-wide counter, the refusals (no creator token, a refused
header, messaging disabled), attaching payloads, the text form, the byte
form and its refusals, the clean-up, and unguarded concurrent use. Each
scenario runs in a fresh interpreter (the counter belongs to the process)."""
import os

import pytest

from conftest import db_text as text
from conftest import out_scenario

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import json, pickle, sys, threading
sys.path.insert(0, {HERE!r})
import taskharness as th
from _rfw.fwssys.fwmsg.msg import _EMessageType as T, _EMessageChannel as C, _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg.coremessage import _CoreMessage as M
from _rfw.fwssys.fwmsg.msg.corepayload import _CorePayload as PL
from _rfw.fwssys.fwcore.types.commontypes2 import _SerDes
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
LINES = []
vlogport._LogOEC = lambda bFatal_, errCode_: LINES.append(["F", EC(errCode_).name])
logport._LogErrorEC = lambda errCode_, msg_=None: LINES.append(["ERR", EC(errCode_).name, msg_])
logport._LogBadUseEC = lambda errCode_, msg_=None: LINES.append(["BU", EC(errCode_).name, msg_])
logport._LogFatalEC = lambda errCode_, msg_=None: LINES.append(["FTL", EC(errCode_).name, msg_])
OUT = {{}}
TOKEN = M._CoreMessage__MSG_CREATOR
# sender (the calling task), receiver, label, cluster of a header that passes
ARGS = (P.ePDontCare, P.ePFwBroadcast, 7, 5)

def take():
    out = list(LINES)
    del LINES[:]
    return out
"""


def scenario(code, timeout=120):
    return out_scenario(PRELUDE, code, timeout)


@pytest.fixture(scope="module")
def msgs():
    return scenario("""
        tm, proxy = th.install()
        def work():
            r = {}
            m1 = M.CreateMessage(*ARGS)
            user = M._GetNextUniqueNr()
            m2 = M.CreateMessage(*ARGS)
            r["numbers"] = [m1.uniqueID, user, m2.uniqueID]
            h = m1.header
            r["valid"] = [m1.isValid, m1.isFwMsg, m1.isZeqMsg, m1.isInternalMsg, m1.isBroadcastMsg,
                          h.isBroadcastMsg, m1.Clone(), type(h).__name__, h.typeID.name, h.channelID.name,
                          m1.payload, take()]
            hp = pickle.loads(pickle.dumps(h))
            r["header pickle"] = [hp is not h, hp == h, hash(hp) == hash(h), hp.isValid, hp.isFwBroadcastMsg,
                                  hp.senderID == h.senderID]
            hp.CleanUp()
            # a header the checks refuse: no message, the header's report, no number drawn
            r["refused"] = [M.CreateMessage(P.ePDontCare), [ln[:2] for ln in take()]]
            m3 = M.CreateMessage(*ARGS)
            r["after refused"] = m3.uniqueID
            # the constructor with and without the token
            ok = M(TOKEN, P.ePDontCare, P.ePFwBroadcast, 7, 5, C.eChInterTask, T.eTIntraProcess)
            bad = M(object(), P.ePDontCare, P.ePFwBroadcast, 7, 5, C.eChInterTask, T.eTIntraProcess)
            r["token"] = [ok.isValid, ok.uniqueID, bad.isValid, bad.header, bad.uniqueID, bad.payload,
                          bad.isFwMsg, take()]
            # attaching payloads
            p1, p2, dead = PL({"a": 1}), PL({"b": 2}), PL()
            dead.CleanUp()
            rows = [m3.AttachPayload(None) is None, m3.AttachPayload(p1) is None,
                    m3.AttachPayload(payld_=None) is p1 and m3.payload is p1,
                    m3.AttachPayload(p2) is p1 and m3.payload is p2 and p1.isValidPayload,
                    m3.AttachPayload({"x": 1}) is p2 and m3.payload is p2, take(),
                    m3.AttachPayload(dead) is p2 and m3.payload is p2, take()]
            r["attach"] = rows
            r["text"] = [str(m3), m3.header.ToString(True), str(m2), m2.header.ToString(True)]
            # the byte form and back
            m3.payload.AddParameter("k", [1, 2])
            before = M._GetNextUniqueNr()
            b = M.SerializeFwMsg(m3)
            back = M.DeserializeFwMsg(bytes_=b)
            after = M._GetNextUniqueNr()
            r["trip"] = [type(b).__name__, back is not m3, type(back).__name__, back.uniqueID == m3.uniqueID,
                         back.header == m3.header, back.header is not m3.header,
                         back.payload.container == {"b": 2, "k": [1, 2]}, back.payload is not m3.payload,
                         after - before, back.isValid, back.isFwMsg, take()]
            back.CleanUp()
            # a message on the custom channel: reported, but produced and rebuilt
            cu = M(TOKEN, P.ePDontCare, P.ePXTaskBroadcast, 7, 5, C.eChCustom, T.eTIntraProcess)
            cb = M.SerializeFwMsg(cu)
            r["custom"] = [cu.isValid, type(cb).__name__, take(), M.DeserializeFwMsg(cb).uniqueID == cu.uniqueID,
                           take()]
            # the refusals of the byte form
            r["serdes"] = [[M.SerializeFwMsg(None), take()], [M.SerializeFwMsg(bad), take()],
                           [M.DeserializeFwMsg(bytearray(b)), take()],
                           [M.DeserializeFwMsg(_SerDes.SerializeObject(PL({"a": 1}))), take()],
                           [M.DeserializeFwMsg(b"no pickle"), [ln[:2] for ln in take()]]]
            # clean-up keeps the number
            uid = m3.uniqueID
            m3.CleanUp()
            m3.CleanUp()
            r["cleanup"] = [m3.isValid, m3.uniqueID == uid, m3.header, m3.payload, p2.isValidPayload,
                            m3.AttachPayload(p1), str(m3), m3.isFwMsg, take(), M.SerializeFwMsg(m3), take()]
            for x in (m1, m2, ok, bad, p1, cu):
                x.CleanUp()
            return r
        res, uid = th.on_task(work, tm)
        OUT.update(res)
        OUT["off task"] = [M.CreateMessage(*ARGS), [ln[:2] for ln in take()]]
        th.uninstall(tm)
    """)


def test_numbers_are_shared_with_user_messages(msgs):
    assert msgs["numbers"] == [-1, 2, -3]
    assert msgs["after refused"] == -4          # the refused header drew none


def test_valid_framework_message(msgs):
    assert msgs["valid"] == [True, True, False, False, True, True, None, "_CoreMessageHeader", "eTIntraProcess",
                             "eChInterTask", None, []]


def test_header_pickles_as_it_was(msgs):
    assert msgs["header pickle"] == [True] * 6


def test_refused_header_and_token(msgs):
    refused, codes = msgs["refused"]
    assert refused is None and codes and codes[0][0] == "F"   # the header's own report
    assert msgs["token"] == [True, -5, False, None, None, None, False, [["F", "VFE_00530"]]]
    # off a task the header refuses silently, and so does the factory
    assert msgs["off task"] == [None, []]


def test_attach_payload(msgs):
    rows = msgs["attach"]
    assert rows[:5] == [True] * 5
    assert rows[5] == [["BU", "FE_00462", text("eLogMsg_CoreMessage_TID_002", "IPayload", "dict")]]
    assert rows[6] is True
    assert rows[7] == [["ERR", "UE_00134", text("eLogMsg_CoreMessage_TID_002", "IPayload", "_CorePayload")]]


def test_text_form(msgs):
    s3, h3, s2, h2 = msgs["text"]
    assert s3 == text("eCoreMessage_ToString_01", -4, h3, 1)
    assert s2 == text("eCoreMessage_ToString_01", -3, h2, 0)


def test_byte_form_round_trip(msgs):
    assert msgs["trip"] == ["bytes", True, "_CoreMessage", True, True, True, True, True, 1, True, True, []]
    assert msgs["custom"] == [True, "bytes", [["F", "VFE_00533"]], True, [["F", "VFE_00536"]]]


def test_byte_form_refusals(msgs):
    s_none, s_bad, d_array, d_payload, d_junk = msgs["serdes"]
    assert s_none == [None, [["F", "VFE_00532"]]]
    assert s_bad == [None, [["F", "VFE_00532"]]]
    assert d_array == [None, [["F", "VFE_00534"]]]
    assert d_payload == [None, [["F", "VFE_00535"]]]
    assert d_junk[0] is None and d_junk[1][-1] == ["F", "VFE_00535"] and len(d_junk[1]) == 2


def test_compact_byte_form_rebuilds_what_pickling_rebuilds():
    # A framework message has a short byte form of its own: it must
    # rebuild the same message as pickling it does, through the message
    # model and through any unpickler, and a damaged one is refused.
    out = scenario("""
        def state(x):
            # the reduce states, the header's in place of the header object
            st = list(x.__reduce__()[2])
            st[1] = list(st[1].__reduce__()[2])
            return st
        def work():
            rows = {}
            cases = {"framework broadcast": M.CreateMessage(*ARGS),
                     "task broadcast": M(TOKEN, P.ePDontCare, P.ePXTaskBroadcast, 7, 5, C.eChInterTask, T.eTIntraProcess)}
            for name, m in cases.items():
                b = M.SerializeFwMsg(m)
                ref = pickle.loads(pickle.dumps(m))
                backs = [M.DeserializeFwMsg(b), pickle.loads(b), _SerDes.DeserializeData(b)]
                rows[name] = [m.isValid, type(b).__name__, len(b) < len(pickle.dumps(m)),
                              [[type(x).__name__, state(x) == state(ref) == state(m), x.header == m.header,
                                x.header is not m.header, x.isValid, x.isFwMsg, x.isBroadcastMsg == m.isBroadcastMsg,
                                [type(v) for v in state(x)[1]] == [type(v) for v in state(m)[1]]] for x in backs],
                              take()]
            m = M.CreateMessage(*ARGS)
            b = M.SerializeFwMsg(m)
            rows["damaged"] = [[M.DeserializeFwMsg(b[:-8] + b[-3:]), len(take()) == 2],
                               [M.DeserializeFwMsg(b[:-3]), len(take()) == 2]]
            # a payload travels with its container; one that does not pickle is reported by the serialiser
            m.AttachPayload(PL({"a": [1, "x"], "b": {"c": None}}))
            b = M.SerializeFwMsg(m)
            back = M.DeserializeFwMsg(b)
            rows["payload"] = [back.payload.container, type(back.payload).__name__, back.payload is not m.payload,
                               state(back)[:3] == state(pickle.loads(pickle.dumps(m)))[:3],
                               pickle.loads(b).payload.container, take()]
            m.payload.AddParameter("lock", threading.Lock())
            rows["unpicklable"] = [M.SerializeFwMsg(m), [ln[:2] for ln in take()]]
            return rows
        tm, proxy = th.install()
        OUT.update(th.on_task(work, tm)[0])
        th.uninstall(tm)
    """)
    good = [["_CoreMessage", True, True, True, True, True, True, True]] * 3
    for name in ("framework broadcast", "task broadcast"):
        assert out[name] == [True, "bytes", True, good, []], name
    assert out["damaged"] == [[None, True], [None, True]]
    assert out["payload"] == [{"a": [1, "x"], "b": {"c": None}}, "_CorePayload", True, True,
                              {"a": [1, "x"], "b": {"c": None}}, []]
    assert out["unpicklable"] == [None, [["FTL", "FE_00045"]]]


def test_payload_containers_travel_natively_or_through_their_pickle():
    # Plain container values are written natively (no pickle inside the
    # bytes); a container the native form does not carry goes through its
    # own pickle and arrives as the pickle restores it.
    out = scenario(r"""
        class Text(str):
            pass
        shared = [1, 2]
        cases = [("plain", {"i": -2**63, "f": 2.5, "s": "\u00e9\u2603", "b": b"\x00", "t": (1, ("x",)),
                            "l": [None, True, {}], "k": {(1, 2): 3}}),
                 ("shared", {"a": shared, "b": shared}),
                 ("set", {"s": {1}}),
                 ("big int", {"n": 2**64}),
                 ("str subclass", {"s": Text("v")})]
        def work():
            rows = {}
            for name, cont in cases:
                m = M.CreateMessage(*ARGS)
                m.AttachPayload(PL(cont))
                b = M.SerializeFwMsg(m)
                back = [M.DeserializeFwMsg(b).payload.container, pickle.loads(b).payload.container]
                rows[name] = [[repr(c) == repr(cont) for c in back], b"\x80\x05\x95" in b,
                              [c["a"] is c["b"] for c in back] if name == "shared" else None,
                              [type(c["s"]).__name__ for c in back] if name == "str subclass" else None]
            rows["reports"] = take()
            return rows
        tm, proxy = th.install()
        OUT.update(th.on_task(work, tm)[0])
        th.uninstall(tm)
    """)
    assert out["plain"] == [[True, True], False, None, None]
    assert out["shared"] == [[True, True], True, [True, True], None]
    assert out["set"] == [[True, True], True, None, None]
    assert out["big int"] == [[True, True], False, None, None]  # an int of any size is a plain value
    assert out["str subclass"] == [[True, True], True, None, ["Text", "Text"]]
    assert out["reports"] == []


# The native form of plain payload values, spelled out independently of
# the writer: a tag byte, then a 64-bit little-endian two's complement
# integer (a float's IEEE bits, a text's or bytes' length before its bytes).
PLAIN_ITEMS = [
    ("int min", -2**63, b"\x43" + (2**63).to_bytes(8, "little")),
    ("int -1", -1, b"\x43" + b"\xff" * 8),
    ("int max", 2**63 - 1, b"\x43" + (2**63 - 1).to_bytes(8, "little")),
    ("int bytes in order", 0x0102030405060708, b"\x43\x08\x07\x06\x05\x04\x03\x02\x01"),
    ("float", -2.5, b"\x44\x00\x00\x00\x00\x00\x00\x04\xc0"),
    ("text", "\u00e9xyz", b"\x45" + (5).to_bytes(8, "little") + "\u00e9xyz".encode()),
    ("bytes", b"\x01\x02\x03", b"\x46" + (3).to_bytes(8, "little") + b"\x01\x02\x03"),
    ("tuple", (7,), b"\x49" + (1).to_bytes(8, "little") + b"\x43" + (7).to_bytes(8, "little")),
    ("big int", 2**64, b"\x4a" + (9).to_bytes(8, "little") + b"\x00" * 8 + b"\x01"),
    # the edges of an int of one internal digit, of both signs
    ("int one digit max", 2**30 - 1, b"\x43" + (2**30 - 1).to_bytes(8, "little")),
    ("int two digits", 2**30, b"\x43" + (2**30).to_bytes(8, "little")),
    ("int one digit min", -(2**30 - 1), b"\x43" + (2**64 - 2**30 + 1).to_bytes(8, "little")),
    ("int two digits negative", -(2**30), b"\x43" + (2**64 - 2**30).to_bytes(8, "little")),
    ("flags in a list", [None, True, False], b"\x48" + (3).to_bytes(8, "little") + b"\x40\x42\x41"),
    ("ascii beside non-ascii", ["ab", "\u00e9"], b"\x48" + (2).to_bytes(8, "little")
     + b"\x45" + (2).to_bytes(8, "little") + b"ab" + b"\x45" + (2).to_bytes(8, "little") + "\u00e9".encode()),
]


@pytest.mark.parametrize("name,value,encoded", PLAIN_ITEMS, ids=[r[0] for r in PLAIN_ITEMS])
def test_plain_values_keep_their_byte_layout(name, value, encoded):
    # The bytes of a message whose payload holds one value under a key of
    # one letter: the dictionary of one entry, the key, then the value as
    # laid out above; and the message restores the value.
    out = scenario(f"""
        def work():
            m = M.CreateMessage(*ARGS)
            m.AttachPayload(PL({{"k": {value!r}}}))
            b = M.SerializeFwMsg(m)
            back = M.DeserializeFwMsg(b).payload.container["k"]
            return [b.hex(), repr(back), take()]
        tm, proxy = th.install()
        OUT["r"] = th.on_task(work, tm)[0]
        th.uninstall(tm)
    """)
    raw, back, reports = out["r"]
    entry = b"\x47" + (1).to_bytes(8, "little") + b"\x45" + (1).to_bytes(8, "little") + b"k" + encoded
    assert entry.hex() in raw
    assert back == repr(value)
    assert reports == []


def test_clean_up_keeps_the_number(msgs):
    assert msgs["cleanup"] == [False, True, None, None, False, None, "", False, [], None, [["F", "VFE_00532"]]]



def test_clean_up_cleans_the_header_once_through_its_members():
    # (replaced member of the header class, header cleaned up before its message)
    cases = [(None, False), (None, True), ("_CleanUp", False), ("_CleanUp", True), ("CleanUp", False),
             (None, False)]
    out = scenario(f"""
        from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H
        tm, proxy = th.install()
        def work():
            calls = []
            hook, base = H.__dict__["_CleanUp"], H.CleanUp
            def counted_hook(self):
                calls.append("_CleanUp")
                return hook(self)
            def counted_cleanup(self):
                calls.append("CleanUp")
                return base(self)
            rows = []
            for replaced, header_first in {cases!r}:
                del calls[:]
                if replaced == "_CleanUp":
                    H._CleanUp = counted_hook
                elif replaced == "CleanUp":
                    H.CleanUp = counted_cleanup
                try:
                    m = M.CreateMessage(*ARGS)
                    h = m.header
                    if header_first:
                        h.CleanUp()
                    m.CleanUp()
                    m.CleanUp()
                    h.CleanUp()
                    rows.append([h.isValid, h.__reduce__()[2][0], h.senderID, h.receiverID, list(calls)])
                finally:
                    if replaced == "_CleanUp":
                        H._CleanUp = hook
                    elif replaced == "CleanUp":
                        del H.CleanUp
            return rows
        OUT["r"], _ = th.on_task(work, tm)
        OUT["lines"] = take()
        th.uninstall(tm)
    """)
    done = [False, True, None, None]
    assert out["r"] == [done + [[]], done + [[]], done + [["_CleanUp"]], done + [["_CleanUp"]],
                        done + [["CleanUp", "CleanUp"]], done + [[]]]
    assert out["lines"] == []

def test_numbers_from_many_threads_are_distinct():
    out = scenario("""
        N, K = 4, 5000
        got = [[] for _ in range(N)]
        def draw(i):
            for k in range(K):
                got[i].append(M._GetNextUniqueNr(bFwMsg_=(k + i) % 2 == 0))
        ts = [threading.Thread(target=draw, args=(i,)) for i in range(N)]
        for t in ts: t.start()
        for t in ts: t.join(timeout=60)
        allnrs = [n for g in got for n in g]
        OUT["r"] = [any(t.is_alive() for t in ts), len(allnrs), len({abs(n) for n in allnrs}), 0 in allnrs,
                    sum(1 for n in allnrs if n < 0), max(abs(n) for n in allnrs)]
    """)
    assert out["r"] == [False, 20000, 20000, False, 10000, 20000]


def test_messaging_disabled():
    out = scenario("""
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as RP
        rc._CoreRteConfig._ConfigureRtePolicy(RP.eDisableSubSystemMessaging)
        tm, proxy = th.install()
        def work():
            return [M.CreateMessage(*ARGS), take(), M._GetNextUniqueNr()]
        OUT["r"], _ = th.on_task(work, tm)
        th.uninstall(tm)
    """)
    assert out["r"] == [None, [], 1]


def test_unguarded_concurrent_use_never_crashes():
    out = scenario("""
        tm, proxy = th.install()
        def work():
            msgs = [M.CreateMessage(*ARGS) for _ in range(300)]
            for m in msgs:
                m.AttachPayload(PL({"o": PL()}))
            stop = threading.Event()
            errors = []
            def reader():
                try:
                    while not stop.is_set():
                        for m in msgs:
                            # (isFwMsg reads isValid, then header: a clean-up between the two
                            # reads lets the header's None answer, as the interface does)
                            m.isValid; m.header; m.payload; m.uniqueID; m.AttachPayload(None); str(m)
                except Exception as x:
                    errors.append(repr(x))
            def attacher():
                try:
                    while not stop.is_set():
                        for m in msgs:
                            p = PL()
                            if m.AttachPayload(p) is None and m.payload is not p:
                                p.CleanUp()
                except Exception as x:
                    errors.append(repr(x))
            ts = [threading.Thread(target=reader) for _ in range(2)] + [threading.Thread(target=attacher)]
            for t in ts: t.start()
            for m in msgs:
                m.CleanUp()
            stop.set()
            for t in ts: t.join(timeout=60)
            return [any(t.is_alive() for t in ts), errors, all(not m.isValid for m in msgs),
                    all(m.header is None for m in msgs)]
        OUT["r"], _ = th.on_task(work, tm)
        take()
        th.uninstall(tm)
    """)
    assert out["r"] == [False, [], True, True]


def test_class_shape():
    out = scenario("""
        from _rfw.fwssys.fwmsg.msg import _ICoreMessage
        import _rfw.fwssys.fwmsg.msg.coremessage as cm
        own = [k for k, v in vars(cm).items() if getattr(v, "__module__", None) == cm.__name__]
        skip = ("__module__", "__qualname__", "__slots__", "__doc__", "__reduce__", "__setstate__",
                "_CoreMessage__h", "_CoreMessage__u", "_CoreMessage__p")
        creator = M._CoreMessage__MessageCreator
        OUT["r"] = [own, M.__bases__ == (_ICoreMessage,), list(M.__slots__),
                    [k for k in vars(M) if k not in skip],
                    type(TOKEN) is creator, creator.__bases__ == (object,), TOKEN == creator(),
                    sys._is_gil_enabled()]
        m = M(TOKEN, P.ePDontCare, P.ePFwBroadcast, 7, 5, C.eChInterTask, T.eTIntraProcess)  # off a task
        OUT["off"] = [m.isValid, m.uniqueID, take()]
    """)
    own, base, slots, members, *rest = out["r"]
    assert own == ["_CoreMessage"] and base and slots == ["__h", "__u", "__p"]
    assert members == ["_CoreMessage__MessageCreator", "_CoreMessage__MSG_CREATOR", "__init__", "CreateMessage",
                       "SerializeFwMsg", "DeserializeFwMsg", "isValid", "uniqueID", "header", "payload",
                       "AttachPayload", "_ToString", "_CleanUp", "_GetNextUniqueNr"]
    assert rest == [True, True, False, False]
    assert out["off"] == [False, None, []]


def test_byte_form_refuses_messages_nested_past_the_depth_limit():
    # A message's state may hold a message, and that one another: the
    # restore refuses bytes nested past its limit, whatever the innermost
    # header's fields are (simple marks and flags, or ints too).
    out = scenario("""
        def work():
            b = M.SerializeFwMsg(M.CreateMessage(*ARGS))
            take()
            at = b.index(b"\\x00ZqM")
            prefix, body = b[:at - 4], b[at + 4:-3]
            hdr = body[4:4 + 3 + 1 + 9 * 3 + 10 * 4]
            assert hdr[0] == 5 and hdr[1] == 1, hdr[:2]
            tail = body[4 + len(hdr):4 + len(hdr) + 9]
            simple = hdr[:3] + b"\\x01" + b"\\x02" * 3 + hdr[3 + 1 + 27:]
            def msg(payload, h=hdr):
                return b"\\x05\\x00\\x04\\x01" + h + tail + payload
            def frame(bd):
                bd = b"\\x00ZqM" + bd
                return prefix + len(bd).to_bytes(4, "little") + bd + b"\\x85R."
            rows = {}
            for name, bd in [("as made", body), ("two deep", msg(msg(simple))),
                             ("three deep, simple header", msg(msg(msg(simple, simple)))),
                             ("three deep, header with ints", msg(msg(msg(hdr, simple))))]:
                r = M.DeserializeFwMsg(frame(bd))
                rows[name] = [type(r).__name__, bool(take())]
            return rows
        tm, proxy = th.install()
        OUT["r"] = th.on_task(work, tm)[0]
        th.uninstall(tm)
    """)
    assert out["r"] == {"as made": ["_CoreMessage", False], "two deep": ["_CoreMessage", False],
                        "three deep, simple header": ["NoneType", True],
                        "three deep, header with ints": ["NoneType", True]}, out
