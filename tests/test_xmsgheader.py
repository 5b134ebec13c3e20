"""The API message header: the translation of the public identifiers and its
refusals, the answers of a valid and an invalid header, the copy, equality,
hash, text form, clean-up and the default pickling. The framework header it
builds asks the task manager, so the scenarios run in a fresh interpreter
with a task-manager double (current task 1002, receiver 1003)."""
import os
import sys

from conftest import db_text, out_scenario
from xmsg_support import PRELUDE

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD = f"import sys\nsys.path.insert(0, {HERE!r})\n" + PRELUDE


def scenario(code):
    return out_scenario(HEAD, code)


def test_module_shape():
    import _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl as mod
    import zeqkitrte._vexa._rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl as full
    from _rfw.fwssys.fwmsg.msg import _ICoreMessageHeader
    assert mod is full and sys._is_gil_enabled() is False
    XH = mod._XMsgHeaderImpl
    assert XH.__bases__ == (_ICoreMessageHeader,) and XH.__slots__ == ("__h",)
    own = [k for k in vars(XH) if k not in ("__module__", "__doc__", "__slots__", "__qualname__", "_XMsgHeaderImpl__h")]
    assert own == ["__init__", "__eq__", "__ne__", "__hash__", "isValid", "isZeqMsgHeader", "isFwMsgHeader",
                   "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
                   "isXTaskBroadcastMsg", "typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID",
                   "Clone", "_ToString", "_CleanUp", "_XMsgHeaderImpl__isInvalid"]
    # the three don't-care tests are the interface's
    for n in ("isDontCareCluster", "isDontCareLabel", "isDontCareReceiver"):
        assert n not in vars(XH)
    assert [k for k in vars(mod) if not k.startswith("__") and k != "_CAPI"] == [
        "EXmsgPredefinedID", "vlogport", "_EMessageType", "_EMessageChannel", "_EMessageCluster", "_EMessageLabel",
        "_EMessagePeer", "_SubsysMsgUtil", "_ICoreMessageHeader", "_CoreMessageHeader", "_EFwErrorCode",
        "_ECoreTextID", "_CoreTDbEngine", "_XMsgHeaderImpl"]


# name: the constructor's arguments; the answer is
# [isValid, clusterID, labelID, receiverID, senderID, reports]
ROWS = """
ROWS = [
    ("plain", (5, 7, 1003, 1002), {}),
    ("by keyword", (), dict(clusterID_=5, labelID_=7, receiverID_=1003, senderID_=1002)),
    ("dontcare cluster and label", (X.DontCare, X.DontCare, 1003, 1002), {}),
    ("user cluster member", (X.MinUserDefinedID, 7, 1003, 1002), {}),
    ("broadcast", (X.DontCare, 7, X.Broadcast, 1002), {}),
    ("dontcare receiver", (5, 7, X.DontCare, 1002), {}),
    ("main task receiver", (5, 7, X.MainTask, 1002), {}),
    ("min user receiver", (5, 7, X.MinUserDefinedID, 1002), {}),
    ("framework cluster", (CL.eCDontCare, 7, 1003, 1002), {}),
    ("framework label", (5, L.eLDontCare, 1003, 1002), {}),
    ("framework receiver", (5, 7, P.ePDontCare, 1002), {}),
    ("sender none", (5, 7, 1003, None), {}),
    ("sender text", (5, 7, 1003, "1002"), {}),
    ("sender none, framework cluster", (CL.eCDontCare, 7, 1003, None), {}),
    ("internal", (5, 7, 1002, 1002), dict(bInternal_=True)),
]
for name, args, kw in ROWS:
    h = XH(*args, **kw)
    OUT[name] = [h.isValid, norm(h.clusterID), norm(h.labelID), norm(h.receiverID), norm(h.senderID), taken()]
    OUT[name + " flags"] = [h.isBroadcastMsg, h.isGlobalBroadcastMsg, h.isFwBroadcastMsg, h.isXTaskBroadcastMsg,
                            h.isInternalMsg, norm(h.typeID), norm(h.channelID), h.isDontCareCluster,
                            h.isDontCareLabel, h.isDontCareReceiver]
    h.CleanUp()
"""


def test_translation_and_refusals():
    out = scenario(ROWS)
    D, B = "EXmsgPredefinedID.DontCare", "_EMessagePeer.ePXTaskBroadcast"
    invalid = [False, None, None, None, None]
    expected = {
        "plain": [True, 5, 7, 1003, 1002, []],
        "by keyword": [True, 5, 7, 1003, 1002, []],
        "dontcare cluster and label": [True, D, D, 1003, 1002, []],
        "user cluster member": [True, "EXmsgPredefinedID.MinUserDefinedID", 7, 1003, 1002, []],
        "broadcast": [True, D, 7, B, 1002, []],
        # handed on as the framework's don't-care peer, which the framework
        # header refuses and reports itself (anonymous addressing is off)
        "dontcare receiver": invalid + [["VFE_00550", "UE_00135"]],
        "main task receiver": invalid + [["VFE_00517"]],
        "min user receiver": invalid + [["VFE_00517"]],
        "framework cluster": invalid + [["VFE_00516"]],
        "framework label": invalid + [["VFE_00516"]],
        "framework receiver": invalid + [["VFE_00516"]],
        "sender none": invalid + [["VFE_00515"]],
        "sender text": invalid + [["VFE_00515"]],
        "sender none, framework cluster": invalid + [["VFE_00515"]],
        "internal": [True, 5, 7, 1002, 1002, []],
    }
    for name, row in expected.items():
        assert out[name] == row, name
    T, IC, XC = "_EMessageType.eTIntraProcess", "_EMessageChannel.eChIntraTask", "_EMessageChannel.eChInterTask"
    assert out["plain flags"] == [False, False, False, False, False, T, XC, False, False, False]
    assert out["dontcare cluster and label flags"] == [False, False, False, False, False, T, XC, True, True, False]
    assert out["broadcast flags"] == [True, False, False, True, False, T, XC, True, False, False]
    assert out["internal flags"] == [False, False, False, False, True, T, IC, False, False, False]
    assert out["sender none flags"] == [False] * 5 + [None, None] + [False] * 3


def test_invalid_header_answers():
    out = scenario("""
        h = XH(5, 7, 1003, None)
        taken()
        OUT["answers"] = [h.isValid, h.isZeqMsgHeader, h.isFwMsgHeader, h._XMsgHeaderImpl__isInvalid, h.Clone(),
                          h._ToString(), h._ToString(True), h.ToString(), h == h, h != h, hash(h) == hash(h)]
        h.CleanUp()
        OUT["silent"] = taken()
    """)
    assert out["answers"] == [False, True, False, True, None, None, None, "", False, True, True]
    assert out["silent"] == []


def test_copy_equality_hash_text_clean_up_and_pickling():
    out = scenario("""
        h = XH(X.DontCare, 7, 1003, 1002)
        c = h.Clone()
        OUT["clone"] = [type(c) is XH, c is not h, c == h, c != h, h == c, hash(h) == hash(h)]
        by_kw = XH(None, None, None, None, cloneBy_=h)
        OUT["clone form"] = [by_kw.isValid, by_kw == h]
        c.CleanUp()
        OUT["copy released"] = [c.isValid, h.isValid, c.Clone(), h == c]
        fw = H(T.eTIntraProcess, C.eChInterTask, 5, 7, 1002, 1003)
        OUT["clone form of a framework header"] = [XH(cloneBy_=fw).isValid, fw.isValid, taken()]
        same = XH(5, 7, 1003, 1002)
        OUT["against others"] = [same == fw, same != fw, same == object(), same != 5, fw == same]
        OUT["text"] = [h._ToString(True), h._ToString(), h.ToString(), str(h), h._ToString(bValuesOnly_=True)]
        blob = pickle.dumps(h)
        back = pickle.loads(blob)
        OUT["restored"] = [type(back) is XH, back.isValid, back == h, norm(back.clusterID), back.senderID]
        h.CleanUp()
        OUT["released"] = [h.isValid, h.clusterID, h.Clone(), h._ToString(), back.isValid, h == back]
        h.CleanUp()
        OUT["second clean-up"] = [h.isValid, taken()]
        h.__init__(5, 7, 1003, 1002)
        back.__init__(None, None, None, None)
        OUT["repeated init"] = [h.isValid, back.isValid, taken()]
    """)
    assert out["clone"] == [True, True, True, False, True, True]
    assert out["clone form"] == [True, True]
    assert out["copy released"] == [False, True, None, False]
    assert out["clone form of a framework header"] == [False, True, []]
    assert out["against others"] == [False, True, False, True, False]
    values = db_text("eMisc_Shared_FmtStr_025", "DontCare", "7", "1002", "1003", "False")
    wrapped = db_text("eZeqMsgHeader_ToString_01", values)
    assert out["text"] == [values, wrapped, wrapped, wrapped, values]
    assert out["restored"] == [True, True, True, "EXmsgPredefinedID.DontCare", 1002]
    assert out["released"] == [False, None, None, None, True, False]
    assert out["second clean-up"] == [False, []]
    # a live header keeps its state; a second constructor call changes nothing
    assert out["repeated init"] == [False, True, []]


def test_hash_never_raises_and_stays_stable(fw_reports):
    from _rfw.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl as XH
    h = XH(5, 7, 1003, "no sender")  # invalid: refused before any task look-up
    assert fw_reports == ["VFE_00515"]
    assert isinstance(hash(h), int) and hash(h) == hash(h) and hash(h) != -1
    assert {h: 1}[h] == 1


def test_release_of_the_framework_header_held_elsewhere_or_alone():
    # Its fields read None for whoever still holds it; alone, it goes as
    # cleaned up (never counted as dropped without its clean-up), its fields
    # given back once (peer ids made here, so that their counts tell); a
    # finaliser given to its class later sees them reset, whether the API
    # header or the message holding it is released.
    out = scenario("""
        from _rfw.fwssys.fwcore.types.commontypes2 import _AOCommon
        missing = lambda: _AOCommon._AOCommon__totalNumMissingManagedCleanup
        before = missing()
        for name in ("held", "alone"):
            h = XH(5, 7, 1003, 1002)
            fw = h._XMsgHeaderImpl__h if name == "held" else None
            h.CleanUp()
            del h
            OUT[name] = None if fw is None else [fw.isValid, fw.typeID, fw.channelID, fw.clusterID, fw.labelID,
                                                 fw.senderID, fw.receiverID]
            del fw
        OUT["missed"] = [missing() - before, taken()]
        rcv, snd = int("1003"), int("1002")
        me = Emb(snd, iq=True, xq=True)
        _TaskManager._theTMgrImpl = Mgr(me, {snd: me, rcv: Emb(rcv, xq=True)})
        counts = lambda: [sys.getrefcount(rcv), sys.getrefcount(snd)]
        RELEASES = {"api header": lambda: XH(5, 7, rcv, snd).CleanUp(),
                    "message": lambda: XM(3, XH(5, 7, rcv, snd), payld_=XPayload({"a": 1})).CleanUp()}
        for name, release in RELEASES.items():
            release()
            start = counts()
            for _ in range(200):
                release()
            OUT["ids kept after " + name] = [a - b for a, b in zip(counts(), start)]
        seen, kept = [], []
        def finaliser(self):
            seen.append([self.isValid, self.typeID, self.senderID, self.receiverID])
            kept.append(self)
        H.__del__ = finaliser
        for release in RELEASES.values():
            release()
        OUT["finaliser saw"] = seen
    """)
    assert out["held"] == [False, None, None, None, None, None, None]
    assert out["missed"] == [0, []]
    assert out["ids kept after api header"] == out["ids kept after message"] == [0, 0]
    assert out["finaliser saw"] == [[False, None, None, None]] * 2


# The header's own release hook takes the framework header out of its slot:
# a header built before is left without one for good (a later constructor
# call keeps it released), a header the constructor never ran for stays
# unbuilt (a later constructor call builds it), and a second release finds
# nothing to do. name: [isValid after the hook, after a second hook, after
# a constructor call, reports]
HOOK_ROWS = {"built": [False, False, False, []], "never built": [False, False, True, []]}


def test_release_hook_takes_the_framework_header_once():
    out = scenario("""
        taken()
        for name in ("built", "never built"):
            h = XH(5, 7, 1003, 1002) if name == "built" else XH.__new__(XH)
            row = []
            h._CleanUp()
            row.append(h.isValid)
            h._CleanUp()
            row.append(h.isValid)
            h.__init__(5, 7, 1003, 1002)
            row += [h.isValid, taken()]
            OUT[name] = row
    """)
    for name, want in HOOK_ROWS.items():
        assert out[name] == want, name
