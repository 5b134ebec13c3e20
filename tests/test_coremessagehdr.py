"""The framework message header: its validation outcomes and broadcast bits,
the validating constructor on a real task's thread and with a task-manager
double, the queries, equality, hash, clone and text form, and many task
threads building and reading headers while others are cleaned up.

Every scenario that installs a task manager runs in a fresh interpreter."""
import enum
import os

import pytest

import _rfw.fwssys.fwmsg.msg.coremessagehdr as ch
import _rfwpia.rlogport as rl
from _rfw.fwssys.fwcore.logging import logport as lp
from _rfw.fwssys.fwcore.logging import vlogport as vp
from _rfw.fwssys.fwcore.types.commontypes import _FwIntFlag
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C, _EMessageType as T

from conftest import db_text as text
from conftest import out_scenario

H = ch._CoreMessageHeader
E = ch._EMsgHeaderCtorErrorID
F = H._EFwMsgFlag
HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    monkeypatch.setattr(rl, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    monkeypatch.setattr(lp, "_LogBadUseEC", lambda errCode_, msg_=None: got.append(errCode_.name))
    return got


# ------------------------------------------------------------- the two enumerations

def test_module_body():
    own = [k for k, v in vars(ch).items() if getattr(v, "__module__", None) == ch.__name__]
    assert own == ["_EMsgHeaderCtorErrorID", "_CoreMessageHeader"]
    imported = [k for k in vars(ch) if not k.startswith("__") and k not in own and k != "_CAPI"]
    assert imported == ["_ssshare", "vlogport", "logport", "_TaskAdmin", "_FwIntFlag", "_EBitMask", "_EMessagePeer",
                        "_EMessageType", "_EMessageLabel", "_EMessageChannel", "_SubsysMsgUtil",
                        "_ICoreMessageHeader", "_EFwErrorCode", "_ECoreTextID", "_CoreTDbEngine"]
    assert ch._ssshare.__name__.endswith("assys.svcsshare")
    assert H.__slots__ == ("__c", "__l", "__s", "__t", "__ch", "__r", "__bm")
    ops = [k for k in vars(H) if not k.startswith("_CoreMessageHeader__") and k not in ("__module__", "__doc__",
                                                                                        "__slots__", "__qualname__")]
    assert ops == ["_EFwMsgFlag", "__init__", "__eq__", "__ne__", "__hash__", "isValid", "isZeqMsgHeader",
                   "isFwMsgHeader", "isInternalMsg", "isBroadcastMsg", "isGlobalBroadcastMsg", "isFwBroadcastMsg",
                   "isXTaskBroadcastMsg", "typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID",
                   "Clone", "_ToString", "_CleanUp", "__reduce__", "__setstate__"]


ERRORS = ["eNone", "eInvalidMsgID", "eBadMsgType", "eBadMsgChannel", "eBroadcastAsSender",
          "eDifferentPeersForInternalMsg", "eFetchingTaskAdmin", "eFetchingCurTaskEmblem", "eFetchingSenderTaskEmblem",
          "eFetchingReceiverTaskEmblem", "eMissingSpecificLabelForUnspecifiedReceiver",
          "eSenderMissingExtQueueSupport", "eSenderMissingIntQueueSupport", "eReceiverMissingExtQueueSupport",
          "eReceiverMissingForDirectAddressing"]


def test_error_identifiers():
    assert E.__bases__ == (enum.IntEnum,) and [(m.name, m.value) for m in E] == list(zip(ERRORS, range(15)))
    props = [k for k, v in vars(E).items() if isinstance(v, enum.property) and k.startswith("is")]
    assert props == ["isError", "isIgnorableError"] + ["is" + n[1:] for n in ERRORS[1:]]
    assert [m.isError for m in E] == [False] + [True] * 14
    assert [m.name for m in E if m.isIgnorableError] == ["eFetchingTaskAdmin", "eFetchingCurTaskEmblem"]
    for m in E:
        assert [getattr(m, "is" + n[1:]) for n in ERRORS[1:]] == [m.name == n for n in ERRORS[1:]]


class Other(_FwIntFlag):
    X = 1
    Y = 4


def test_flag_members_and_names():
    assert F.__qualname__ == "_CoreMessageHeader._EFwMsgFlag" and issubclass(F, _FwIntFlag)
    assert [(m.name, m.value) for m in F] == [("ebfGlobalBroadcast", 1), ("ebfFwBroadcast", 2),
                                              ("ebfXTaskBroadcast", 4)]
    assert F.ebfNone.value == 0 and F.ebfNone.compactName == "None"
    assert [m.compactName for m in F] == ["GlobalBroadcast", "FwBroadcast", "XTaskBroadcast"]
    assert (F.ebfFwBroadcast | F.ebfXTaskBroadcast).compactName == "FwBroadcast|XTaskBroadcast"


@pytest.mark.parametrize("call, expected, codes", [
    (lambda: F.IsBroadcast(F.ebfNone), False, []),
    (lambda: F.IsBroadcast(F.ebfGlobalBroadcast), True, []),
    (lambda: F.IsBroadcast(eFwMsgBitMask_=F.ebfFwBroadcast | F.ebfXTaskBroadcast), True, []),
    (lambda: F.IsBroadcast(Other.Y), True, []),       # another flag type: its bits by value
    (lambda: F.IsBroadcast(4), False, ["FE_00103"]),
    (lambda: F.IsGlobalBroadcast(F.ebfFwBroadcast), False, []),
    (lambda: F.IsGlobalBroadcast(F.ebfGlobalBroadcast | F.ebfXTaskBroadcast), True, []),
    (lambda: F.IsFwBroadcast(F.ebfFwBroadcast), True, []),
    (lambda: F.IsXTaskBroadcast(F.ebfXTaskBroadcast | F.ebfFwBroadcast), True, []),
    (lambda: F.IsGlobalBroadcast(Other.X), False, ["FE_00424"]),
    (lambda: F.IsXTaskBroadcast(4), False, ["FE_00103"]),
    (lambda: F.AddFwMsgBitFlag(F.ebfNone, F.ebfFwBroadcast), F.ebfFwBroadcast, []),
    (lambda: F.AddFwMsgBitFlag(F.ebfFwBroadcast, eFwMsgBitFlag_=F.ebfXTaskBroadcast), F(6), []),
    (lambda: F.AddFwMsgBitFlag(F(6), F.ebfFwBroadcast), F(6), []),
    (lambda: F.AddFwMsgBitFlag(F.ebfNone, Other.X), None, ["FE_00425"]),
    (lambda: F.AddFwMsgBitFlag(2, F.ebfFwBroadcast), None, ["FE_00103"]),
])
def test_flag_statics(reports, call, expected, codes):
    got = call()
    assert got == expected and (expected is None or type(got) is type(expected))
    assert reports == codes



# ------------------------------------------------------------- calling the class

# type, channel, cluster, label, sender of a header built without its checks
SKIP_ARGS = (T.eTIntraProcess, C.eChInterTask, 5, 7, 1001)


class DerivedH(H):
    __slots__ = ()

    def __init__(self, receiverID_):
        super().__init__(*SKIP_ARGS, receiverID_, bSkipCheck_=True)


@pytest.mark.parametrize("replace_init, make, receiver, seen_after", [
    (False, lambda: H(*SKIP_ARGS, 1002, True), 1002, []),
    (False, lambda: H(*SKIP_ARGS[:2], clusterID_=5, labelID_=7, senderID_=1001, receiverID_=1002,
                      bSkipCheck_=True), 1002, []),
    (False, lambda: DerivedH(1003), 1003, []),
    (True, lambda: H(*SKIP_ARGS, 1002, True), 1002, ["__init__"]),
    (True, lambda: DerivedH(1003), 1003, ["__init__"]),
])
def test_class_call_follows_the_class(monkeypatch, replace_init, make, receiver, seen_after):
    seen = []
    if replace_init:
        init = H.__init__

        def replaced(self, *args, **kwargs):
            seen.append("__init__")
            init(self, *args, **kwargs)
        monkeypatch.setattr(H, "__init__", replaced)
    h = make()
    assert [h.isValid, h.senderID, h.receiverID, h.clusterID, seen] == [True, 1001, receiver, 5, seen_after]
    h.CleanUp()
    monkeypatch.undo()
    again = H(*SKIP_ARGS, 1002, True)
    assert again.receiverID == 1002 and seen == seen_after  # the class's own __init__ again
    again.CleanUp()

# ------------------------------------------------------------- scenarios in a fresh interpreter

PRELUDE = f"""
import enum, json, sys, threading
sys.path.insert(0, {HERE!r})
import taskharness as th
from _rfw.fwssys.fwmsg.msg import _EMessageType as T, _EMessageChannel as C, _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L, _EMessageCluster as CL, _ICoreMessageHeader
from _rfw.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader as H
from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskManager
from _rfw.fwssys.fwcore.base.corecallable import _CoreCallable
from _rfw.fwssys.fwcore.logging import vlogport, logport
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
LINES = []
vlogport._LogOEC = lambda bFatal_, errCode_: LINES.append(["F" if bFatal_ else "E", EC(errCode_).name])
logport._LogErrorEC = lambda errCode_, msg_=None: LINES.append(["ERR", EC(errCode_).name, msg_])
logport._LogFatalEC = lambda errCode_, msg_=None: LINES.append(["FTL", EC(errCode_).name, msg_])
OUT = {{}}

def norm(v):
    if isinstance(v, enum.Enum):
        return v.name
    return v

def row(h):
    lines = list(LINES)
    del LINES[:]
    bits = [h.isGlobalBroadcastMsg, h.isFwBroadcastMsg, h.isXTaskBroadcastMsg]
    return [h.isValid, norm(h.senderID), norm(h.receiverID), bits, lines]

def on_task(fn, tm):
    box = []
    def target():
        try:
            box.append(("ok", fn()))
        except BaseException as x:
            box.append(("raised", repr(x)))
    t = tm.CreateThread(thrdTgtCIF_=_CoreCallable(target), bStart_=True)
    assert th.wait_for(lambda: bool(box) and t.isDone, 60), "the task does not end"
    assert box[0][0] == "ok", box
    return box[0][1], t.dtaskUID
"""


def scenario(code, head="", timeout=120):
    return out_scenario(PRELUDE + head, code, timeout)


def final(err, tid, *values):
    return ["ERR", "UE_00135", text(tid, text("eLogMsg_MessageHeader_TID_001", err), *values)]


def fatal_final(err, type_, channel):
    return ["FTL", "FE_00050", text("eLogMsg_MessageHeader_TID_002", text("eLogMsg_MessageHeader_TID_001", err),
                                    type_, channel)]


REAL_ROWS = """
B = (T.eTIntraProcess, C.eChInterTask, 5, 7)
class Ids(enum.IntEnum):
    MISSING = 1005
ROWS = [
    ("global", B + (P.ePDontCare, P.ePGlobalBroadcast)),
    ("fw", B + (P.ePDontCare, P.ePFwBroadcast)),
    ("xtask custom", (T.eTIntraProcess, C.eChCustom, CL.eCFrameworkActivity, L.eLTmrMgrBackLogAddTimer,
                      P.ePDontCare, P.ePXTaskBroadcast)),
    ("label dontcare", (T.eTIntraProcess, C.eChInterTask, 5, L.eLDontCare, P.ePDontCare, P.ePFwBroadcast)),
    ("anonymous", B + (P.ePDontCare, P.ePDontCare)),
    ("bad type", (T.eTIncoming, C.eChInterTask, 5, 7, P.ePDontCare, P.ePFwBroadcast)),
    ("bad channel", (T.eTIntraProcess, C.eChDontCare, 5, 7, P.ePDontCare, P.ePFwBroadcast)),
    ("bad type no int", (None, C.eChInterTask, 5, 7, P.ePDontCare, P.ePFwBroadcast)),
    ("broadcast sender", B + (P.ePXTaskBroadcast, P.ePDontCare)),
    ("bad cluster", (T.eTIntraProcess, C.eChInterTask, 0, 7, P.ePDontCare, P.ePFwBroadcast)),
    ("internal differ", (T.eTIntraProcess, C.eChIntraTask, 5, 7, P.ePDontCare, "SELF")),
    ("internal no queue", (T.eTIntraProcess, C.eChIntraTask, 5, 7, P.ePDontCare, P.ePDontCare)),
    ("receiver self", B + (P.ePDontCare, "SELF")),
    ("receiver missing", B + (P.ePDontCare, Ids.MISSING)),
    ("main task", B + (P.ePDontCare, P.ePCoreMain)),
    ("sender missing", B + (1005, P.ePFwBroadcast)),
    ("sender timer manager", B + (P.ePTmrMgr, P.ePFwBroadcast)),
    ("sender self", B + ("SELF", P.ePGlobalBroadcast)),
    # the calling task named by its id: as the same int, as an equal new int,
    # as an integer enumeration member; another live task's id
    ("own id internal", (T.eTIntraProcess, C.eChIntraTask, 5, 7, "SELF", "SELF")),
    ("own id to self", B + ("SELF", "SELF")),
    ("own id new int", B + ("SELF NEW", P.ePFwBroadcast)),
    ("own id enum", B + ("SELF ENUM", P.ePXTaskBroadcast)),
    ("other live task", B + ("OTHER", P.ePFwBroadcast)),
]
"""


@pytest.fixture(scope="module")
def real():
    return scenario(head=REAL_ROWS, code="""
        del LINES[:]
        OUT["no manager"] = row(H(*(B + (P.ePDontCare, P.ePFwBroadcast))))
        tm, proxy = th.install()
        OUT["not a task"] = row(H(*(B + (P.ePDontCare, P.ePFwBroadcast))))
        OUT["not a task, bad type"] = row(H(T.eTDontCare, C.eChInterTask, 5, 7, P.ePDontCare, P.ePFwBroadcast))
        def build():
            me = tm.GetCurTaskEmblem().dtaskUID
            release, seen = threading.Event(), []
            def other_body():
                seen.append(tm.GetCurTaskEmblem().dtaskUID)
                release.wait(60)
            other = tm.CreateThread(thrdTgtCIF_=_CoreCallable(other_body), bStart_=True)
            assert th.wait_for(lambda: bool(seen), 60), "the other task does not start"
            ids = {"SELF": me, "SELF NEW": int(str(me)), "SELF ENUM": enum.IntEnum("Own", {"ME": me}).ME,
                   "OTHER": seen[0]}
            assert ids["SELF NEW"] is not me
            out = {}
            try:
                for name, args in ROWS:
                    out[name] = row(H(*[ids.get(a, a) if isinstance(a, str) else a for a in args]))
            finally:
                release.set()
            assert th.wait_for(lambda: other.isDone, 60), "the other task does not end"
            h = H(*(B + (P.ePDontCare, P.ePFwBroadcast)))
            return out, h, h.Clone(), seen[0]
        (rows, h, clone, other), uid = on_task(build, tm)
        OUT.update(rows)
        OUT["uid"], OUT["other"] = uid, other
        OUT["clone on task"] = [clone == h, hash(clone) == hash(h), clone is not h]
        OUT["clone off task"] = [h.Clone(), LINES[:]]
        th.uninstall(tm)
    """)


def test_valid_broadcasts_on_a_task_thread(real):
    uid = real["uid"]
    assert real["global"] == [True, uid, "ePGlobalBroadcast", [True, False, False], []]
    assert real["fw"] == [True, uid, "ePFwBroadcast", [False, True, False], []]
    assert real["xtask custom"] == [True, uid, "ePXTaskBroadcast", [False, False, True], []]
    assert real["sender self"] == [True, uid, "ePGlobalBroadcast", [True, False, False], []]
    assert real["own id new int"] == [True, uid, "ePFwBroadcast", [False, True, False], []]
    assert real["own id enum"] == [True, uid, "ePXTaskBroadcast", [False, False, True], []]
    # another task's id: that task's emblem, not the calling thread's
    assert real["other"] != uid
    assert real["other live task"] == [True, real["other"], "ePFwBroadcast", [False, True, False], []]


def test_silent_refusals_without_task_manager_or_task(real):
    none = [False, None, None, [False] * 3, []]
    assert real["no manager"] == none and real["not a task"] == none
    # the parameter checks come first: refused and reported off a task, too
    assert real["not a task, bad type"] == [False, None, None, [False] * 3,
                                            [["E", "UE_00002"], ["F", "VFE_00542"], fatal_final(2, -100, -202)]]


def test_refusals_on_a_task_thread(real):
    uid = real["uid"]
    nothing = [False, None, None, [False] * 3]
    expected = {
        "label dontcare": [["F", "VFE_00551"], final(10, "eLogMsg_MessageHeader_TID_009", "ePFwBroadcast")],
        "anonymous": [["F", "VFE_00550"], final(14, "eLogMsg_MessageHeader_TID_006", "ePDontCare")],
        "bad type": [["E", "UE_00002"], ["F", "VFE_00542"], fatal_final(2, -102, -202)],
        "bad channel": [["E", "UE_00003"], ["F", "VFE_00542"], fatal_final(3, -101, -200)],
        "bad type no int": [["E", "UE_00002"], ["F", "VFE_00542"], fatal_final(2, None, -202)],
        "broadcast sender": [["ERR", "UE_00139", text("eLogMsg_SubsysMsgUtil_TID_004", "ePXTaskBroadcast")],
                             ["F", "VFE_00542"],
                             final(1, "eLogMsg_MessageHeader_TID_003", -101, -202, "5", "7", "ePXTaskBroadcast",
                                   "ePDontCare")],
        "bad cluster": [["ERR", "UE_00137", text("eLogMsg_SubsysMsgUtil_TID_003", "0")], ["F", "VFE_00542"],
                        final(1, "eLogMsg_MessageHeader_TID_003", -101, -202, "0", "7", "ePDontCare",
                              "ePFwBroadcast")],
        "internal differ": [["F", "VFE_00544"], final(5, "eLogMsg_MessageHeader_TID_005", "ePDontCare", str(uid))],
        "internal no queue": [["F", "VFE_00548"], final(12, "eLogMsg_MessageHeader_TID_011", str(uid))],
        "receiver self": [["F", "VFE_00554"], final(13, "eLogMsg_MessageHeader_TID_012", str(uid))],
        "receiver missing": [["F", "VFE_00553"], final(9, "eLogMsg_MessageHeader_TID_008", "1005")],
        "main task": [["F", "VFE_00552"], final(9, "eLogMsg_MessageHeader_TID_008", "ePCoreMain")],
        "sender missing": [["F", "VFE_00547"], final(8, "eLogMsg_MessageHeader_TID_007", "1005")],
        "sender timer manager": [["F", "VFE_00546"], final(8, "eLogMsg_MessageHeader_TID_007", "ePTmrMgr")],
        # the calling task by its id is checked as by ePDontCare
        "own id internal": [["F", "VFE_00548"], final(12, "eLogMsg_MessageHeader_TID_011", str(uid))],
        "own id to self": [["F", "VFE_00554"], final(13, "eLogMsg_MessageHeader_TID_012", str(uid))],
    }
    for name, lines in expected.items():
        assert real[name] == nothing + [lines], name


def test_clone_validates_again_on_the_calling_thread(real):
    assert real["clone on task"] == [True, True, True]
    assert real["clone off task"] == [None, []]  # off a task the new validation fails silently


# A task manager double: its emblems answer the queue flags the row needs;
# it records how it is asked.
DOUBLE = """
class Emb:
    def __init__(self, uid, iq=False, xq=False, valid=True):
        self.dtaskUID, self.isSupportingInternalQueue, self.isSupportingExternalQueue = uid, iq, xq
        self.isValid = valid
class Mgr:
    def __init__(self, cur, table):
        self.cur, self.table, self.calls = cur, table, []
    def GetCurTaskEmblem(self, *a, **k):
        self.calls.append(["cur", list(a), k])
        return self.cur
    def GetTaskEmblem(self, *a, **k):
        self.calls.append(["emb", [norm(x) for x in a], k])
        return self.table.get(a[0])
class Ids(enum.IntEnum):
    WITH_QUEUE = 1003
me = Emb(1002, iq=True)
mgr = Mgr(me, {1002: me, 1003: Emb(1003, xq=True), 1004: Emb(1004), P.ePCoreMain: Emb(1010, xq=True),
               1006: Emb(1006, valid=False)})
_TaskManager._theTMgrImpl = mgr
B = (T.eTIntraProcess, C.eChInterTask, 5, 7)
def drow(*args, **kw):
    del mgr.calls[:]
    h = H(*args, **kw)
    r = row(h)
    return r + [list(mgr.calls), type(h.receiverID).__name__]
"""


def test_rows_with_a_task_manager_double():
    out = scenario(head=DOUBLE, code="""
        OUT["internal"] = drow(T.eTIntraProcess, C.eChIntraTask, 5, 7, P.ePDontCare, P.ePDontCare)
        OUT["internal by id"] = drow(T.eTIntraProcess, C.eChIntraTask, 5, 7, 1002, 1002)
        OUT["receiver enum with queue"] = drow(*(B + (P.ePDontCare, Ids.WITH_QUEUE)))
        OUT["receiver without queue"] = drow(*(B + (P.ePDontCare, 1004)))
        OUT["receiver invalid emblem"] = drow(*(B + (P.ePDontCare, 1006)))
        OUT["main task"] = drow(*(B + (P.ePDontCare, P.ePCoreMain)))
        OUT["sender by id"] = drow(*(B + (1003, P.ePFwBroadcast)))
        OUT["sender without external queue"] = drow(*(B + (P.ePDontCare, 1003)))
        mgr.cur = Emb(1002)
        OUT["own id, table emblem asked"] = drow(T.eTIntraProcess, C.eChIntraTask, 5, 7, 1002, 1002)
        OUT["sender without internal queue"] = drow(T.eTIntraProcess, C.eChIntraTask, 5, 7, P.ePDontCare, P.ePDontCare)
        mgr.cur = Emb(1002, iq=True, valid=False)
        OUT["invalid current emblem"] = drow(*(B + (P.ePDontCare, 1003)))
        mgr.cur = None
        OUT["no current emblem"] = drow(*(B + (P.ePDontCare, 1003)))
    """)
    cur = ["cur", [], {}]
    emb = lambda i: ["emb", [i], {"bDoWarn_": False}]
    assert out["internal"] == [True, 1002, 1002, [False] * 3, [], [cur], "int"]
    assert out["internal by id"] == [True, 1002, 1002, [False] * 3, [], [cur, emb(1002)], "int"]
    assert out["receiver enum with queue"] == [True, 1002, 1003, [False] * 3, [], [cur, emb(1003)], "int"]
    assert out["receiver without queue"] == [False, None, None, [False] * 3,
                                             [["F", "VFE_00554"], final(13, "eLogMsg_MessageHeader_TID_012", "1004")],
                                             [cur, emb(1004)], "NoneType"]
    assert out["receiver invalid emblem"][4] == [["F", "VFE_00553"],
                                                 final(9, "eLogMsg_MessageHeader_TID_008", "1006")]
    assert out["main task"] == [True, 1002, 1010, [False] * 3, [], [cur, emb("ePCoreMain")], "int"]
    assert out["sender by id"] == [True, 1003, "ePFwBroadcast", [False, True, False], [], [cur, emb(1003)],
                                   "_EMessagePeer"]
    # the sender's external queue is not mandatory here: a sender without one passes
    assert out["sender without external queue"][:5] == [True, 1002, 1003, [False] * 3, []]
    assert out["sender without internal queue"][:5] == [False, None, None, [False] * 3,
                                                        [["F", "VFE_00548"],
                                                         final(12, "eLogMsg_MessageHeader_TID_011", "1002")]]
    # a double's current emblem (no internal queue) is not taken for its table's emblem of the same id
    assert out["own id, table emblem asked"][:6] == [True, 1002, 1002, [False] * 3, [], [cur, emb(1002)]]
    assert out["invalid current emblem"][:6] == [False, None, None, [False] * 3, [], [cur]]
    assert out["no current emblem"][:6] == [False, None, None, [False] * 3, [], [cur]]


def test_queries_equality_hash_and_text():
    out = scenario(head=DOUBLE, code="""
        args = B + (P.ePDontCare, P.ePFwBroadcast)
        h1, h2 = H(*args), H(*args)
        def hsum(h):
            s = sum(hash(f) for f in (H._EFwMsgFlag.ebfFwBroadcast, h.typeID, h.clusterID, h.labelID, h.senderID,
                                       h.channelID, h.receiverID))
            s = (s + 2**63) % 2**64 - 2**63
            return hash(s)
        OUT["equal"] = [h1 == h2, h1 != h2, hash(h1) == hash(h2), hash(h1) == hsum(h1), {h1: "v"}[h2]]
        class ZH(_ICoreMessageHeader):
            __slots__ = ()
            isValid = isZeqMsgHeader = property(lambda self: True)
            isFwMsgHeader = property(lambda self: False)
        for n in ("typeID", "channelID", "clusterID", "labelID", "senderID", "receiverID"):
            setattr(ZH, n, property(lambda self, n=n: getattr(h1, n)))
        OUT["foreign"] = [h1 == ZH(), h1 != ZH(), h1 == 5, h1 != None, h1.__eq__(None)]
        bad = H(*(B + (P.ePDontCare, P.ePDontCare)))
        try:
            hash(bad); OUT["bad hash"] = "no error"
        except TypeError:
            OUT["bad hash"] = "TypeError"
        OUT["bad"] = [bad == bad, bad != bad, bad.Clone()]
        v = H(*(B + (1002, P.ePFwBroadcast)))
        s = H(*(B + (1002, P.ePFwBroadcast)), bSkipCheck_=True)
        OUT["skip"] = [s.isValid, s.isBroadcastMsg, s == v, s != v, norm(s.senderID), norm(s.receiverID),
                       s.isDontCareReceiver]
        internal = H(T.eTIntraProcess, C.eChIntraTask, CL.eCDontCare, L.eLDontCare, P.ePDontCare, P.ePDontCare)
        OUT["internal"] = [internal.isInternalMsg, h1.isInternalMsg, internal.isDontCareCluster,
                           internal.isDontCareLabel, internal.isDontCareReceiver, h1.isDontCareReceiver]
        OUT["ids"] = [norm(h1.typeID), norm(h1.channelID), h1.clusterID, h1.labelID, h1.senderID,
                      norm(h1.receiverID), h1.isFwMsgHeader, h1.isZeqMsgHeader]
        OUT["text"] = [h1._ToString(), h1._ToString(bValuesOnly_=True), h1.ToString(True), str(h1)]
        c = h1.Clone()
        OUT["clone"] = [c == h1, c is h1]
        h1.CleanUp(); h1.CleanUp()
        OUT["cleaned"] = [h1.isValid, h1.isInternalMsg, h1.isBroadcastMsg, h1.isGlobalBroadcastMsg,
                          h1.isFwBroadcastMsg, h1.isXTaskBroadcastMsg, h1.typeID, h1.channelID, h1.clusterID,
                          h1.labelID, h1.senderID, h1.receiverID, h1.Clone(), h1.isFwMsgHeader, h1.isZeqMsgHeader,
                          h1 == h2, h1.isDontCareCluster]
        h1.__init__(*args)
        OUT["again"] = [h1.isValid, s.isValid]
        try:
            h1._CoreMessageHeader__s = 7; OUT["write"] = "written"
        except AttributeError:
            OUT["write"] = "refused"
    """)
    assert out["equal"] == [True, False, True, True, "v"]
    assert out["foreign"] == [False, True, False, True, False]
    assert out["bad hash"] == "TypeError" and out["bad"] == [False, True, None]
    assert out["skip"] == [True, False, False, True, 1002, "ePFwBroadcast", False]
    assert out["internal"] == [True, False, True, True, False, False]  # the internal receiver is resolved
    assert out["ids"] == ["eTIntraProcess", "eChInterTask", 5, 7, 1002, "ePFwBroadcast", True, False]
    values = text("eMisc_Shared_FmtStr_024", -101, -202, "5", "7", "1002", "ePFwBroadcast")
    full = text("eMessageHeader_ToString_01", values)
    assert out["text"] == [full, values, values, full]
    assert out["clone"] == [True, False]
    assert out["cleaned"] == [False] * 6 + [None] * 7 + [True, False, False, False]
    # a repeated construction changes nothing; the fields cannot be rebound from Python
    assert out["again"] == [False, True] and out["write"] == "refused"


def test_many_task_threads_build_read_and_clean_up():
    out = scenario("""
        tm, proxy = th.install()
        pool, lock, stop, errors, done = [], threading.Lock(), threading.Event(), [], []
        N = 300
        def worker():
            me = tm.GetCurTaskEmblem().dtaskUID
            for n in range(N):
                h = H(T.eTIntraProcess, C.eChInterTask, 5, n + 1, P.ePDontCare, P.ePXTaskBroadcast)
                ok = (h.isValid and h.isXTaskBroadcastMsg and not h.isFwBroadcastMsg and h.senderID == me
                      and h.labelID == n + 1 and h.receiverID is P.ePXTaskBroadcast and h.channelID is C.eChInterTask)
                c = h.Clone()
                ok = ok and c == h and hash(c) == hash(h) and {h: 1}.get(c) == 1
                c.CleanUp()
                if not ok:
                    errors.append(("own", n))
                with lock:
                    pool.append(h)
                    others = pool[-8:]
                for o in others:
                    s, lbl, v = o.senderID, o.labelID, o.isValid
                    if not (s is None or isinstance(s, int)) or not (lbl is None or isinstance(lbl, int)):
                        errors.append(("read", s, lbl))
                    # the members a racing clean-up swaps out: the member or None
                    ty, ch = o.typeID, o.channelID
                    if not (ty is None or ty is T.eTIntraProcess) or not (ch is None or ch is C.eChInterTask):
                        errors.append(("member", ty, ch))
                    try:
                        hash(o)
                    except TypeError:
                        pass
                    o == h
            done.append(me)
        def cleaner():
            while not stop.is_set():
                with lock:
                    batch = pool[:]
                for h in batch:
                    h.CleanUp()
        cl = threading.Thread(target=cleaner)
        cl.start()
        ts = [tm.CreateThread(thrdTgtCIF_=_CoreCallable(worker), bStart_=True) for _ in range(8)]
        ended = th.wait_for(lambda: all(t.isDone for t in ts), 90)
        stop.set(); cl.join(30)
        OUT["result"] = [ended, not cl.is_alive(), len(done), len(set(done)), errors[:5],
                         any(not h.isValid for h in pool), len(pool)]
        th.uninstall(tm)
    """, timeout=180)
    assert out["result"] == [True, True, 8, 8, [], True, 8 * 300]
