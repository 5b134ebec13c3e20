"""Message identifiers: the five enumerations with their values and
predicates, the validators of _SubsysMsgUtil with their reports, the text of
an identifier, and the message package that re-exports them."""
import enum

import pytest

import _rfw.fwssys.fwmsg.msg as pkg
import _rfw.fwssys.fwmsg.msg.msgconsts as mc
import zeqkitrte._vexa._rfw.fwssys.fwmsg.msg.msgconsts as mc_full
from _rfw.fwssys.fwcore.logging import logport as lp
from _rfw.fwssys.fwcore.logging import vlogport as vp
from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from zeqkitrte.api import EXmsgPredefinedID

from conftest import run_py

T, C, CL, L, P = mc._EMessageType, mc._EMessageChannel, mc._EMessageCluster, mc._EMessageLabel, mc._EMessagePeer
U = mc._SubsysMsgUtil
MIN = EXmsgPredefinedID.MinUserDefinedID.value


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture
def reports(monkeypatch):
    """(code, message) of every error entry the validators log, in order;
    anything else reported directly as ('V', code)."""
    got = []
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: got.append((errCode_.name, msg_)))
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(("V", errCode_.name)))
    return got


ENUMS = [
    (T, [("eTDontCare", -100, "isTDontCare"), ("eTIntraProcess", -101, "isTIntraProcess"),
         ("eTIncoming", -102, "isTIncoming"), ("eTOutgoing", -103, "isTOutgoing")]),
    (C, [("eChDontCare", -200, "isChDontCare"), ("eChIntraTask", -201, "isChIntraTask"),
         ("eChInterTask", -202, "isChInterTask"), ("eChInterProcess", -203, "isChInterProcess"),
         ("eChInterCPU", -204, "isChInterCPU"), ("eChNetwork", -205, "isChNetwork"), ("eChCustom", -206, "isChCustom")]),
    (CL, [("eCDontCare", -300, "isCDontCare"), ("eCFrameworkActivity", -301, "isCFrameworkActivity")]),
    (L, [("eLDontCare", -400, "isLDontCare"), ("eLTmrMgrBackLogAddTimer", -401, "isLTmrMgrBackLogAddTimer"),
         ("eLTmrMgrBackLogRemoveTimer", -402, "isLTmrMgrBackLogRemoveTimer")]),
    (P, [("ePDontCare", -500, "isPDontCare"), ("ePGlobalBroadcast", -501, "isPGlobalBroadcast"),
         ("ePFwBroadcast", -502, "isPFwBroadcast"), ("ePXTaskBroadcast", -503, "isPXTaskBroadcast"),
         ("ePCoreMain", -504, "isPCoreMain"), ("ePTmrMgr", -505, "isPTimerManager")]),
]


def test_module_surface():
    assert mc is mc_full
    own = [k for k, v in vars(mc).items() if getattr(v, "__module__", None) == mc.__name__]
    assert own == ["_EMessageType", "_EMessageChannel", "_EMessageCluster", "_EMessageLabel", "_EMessagePeer",
                   "_SubsysMsgUtil", "_MessageCluster"]
    # the names the validators use, bound as module globals
    for name in ("EXmsgPredefinedID", "IntEnum", "Enum", "_CommonDefines", "_CoreTDbEngine", "_ECoreTextID",
                 "_EFwErrorCode", "logport", "_TaskTools"):
        assert hasattr(mc, name), name
    assert mc.IntEnum is enum.IntEnum and mc.Enum is enum.Enum and mc.logport is lp


@pytest.mark.parametrize("cls, members", ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_values_and_predicates(cls, members):
    assert issubclass(cls, _FwIntEnum)
    assert [(m.name, m.value) for m in cls] == [(n, v) for n, v, _ in members]
    for m, (_, v, _) in zip(cls, members):
        assert m == v and hash(m) == hash(v)
    preds = [p for _, _, p in members]
    if cls is P:
        preds.insert(1, "isPBroadcast")
    props = [k for k, v in vars(cls).items() if isinstance(v, property)]
    assert props == preds  # in the order of definition, after the members
    for m in cls:
        for _, _, p in members:
            assert getattr(m, p) is (p == dict((n, q) for n, _, q in members)[m.name]), (m, p)


def test_blocks_do_not_overlap_and_broadcast_range():
    values = [m.value for cls, _ in ENUMS for m in cls]
    assert len(values) == len(set(values))
    assert [-(-m.value // 100) for cls, _ in ENUMS for m in cls] == [-1] * 4 + [-2] * 7 + [-3] * 2 + [-4] * 3 + [-5] * 6
    assert [m.isPBroadcast for m in P] == [False, True, True, True, False, False]
    assert P.ePFwBroadcast.isPGlobalBroadcast is False and C.eChDontCare.isChCustom is False
    for cls, _ in ENUMS:  # no aliases: every value names one member
        assert len(cls.__members__) == len(cls)


class Other(enum.IntEnum):
    LOW = MIN - 1
    HIGH = MIN + 7
    TASK = 1002


class Bits(enum.IntFlag):
    A = 1
    B = 2


CLUSTER_ROWS = [
    (CL.eCDontCare, False, True),
    (CL.eCFrameworkActivity, False, True),
    (L.eLDontCare, False, False),          # another message enumeration: by its value
    (Other.HIGH, False, True),
    (Other.LOW, False, False),
    (MIN, False, True),
    (MIN - 1, False, False),
    (True, False, MIN <= 1),
    (False, False, False),
    (2 ** 70, False, True),
    (-2 ** 70, False, False),
    ("5", False, False),
    (None, False, False),
    (1.5, False, False),
    ((CL.eCDontCare,), True, False),       # only a list is a list form
    ([CL.eCDontCare, MIN + 3], True, True),
    ([CL.eCDontCare, MIN + 3], False, False),
    ([], True, False),
    ([MIN, MIN - 1, "x"], True, False),    # the first bad element ends the walk
]


@pytest.mark.parametrize("anID, asList, ok", CLUSTER_ROWS)
def test_cluster_validator(reports, anID, asList, ok):
    assert U.IsValidClusterID(anID, bAllowAsList_=asList) is ok
    if ok:
        assert reports == []
    elif isinstance(anID, list) and not asList:
        assert reports == [("UE_00137", text("eLogMsg_Shared_TID_004", U.StringizeID(anID)))]
    else:
        assert reports == [("UE_00137", text("eLogMsg_SubsysMsgUtil_TID_003", U.StringizeID(anID)))]


@pytest.mark.parametrize("anID, asList, grp, ok, middle", [
    (L.eLDontCare, False, None, True, None),
    (L.eLTmrMgrBackLogRemoveTimer, False, CL.eCFrameworkActivity, True, None),
    (CL.eCDontCare, False, None, False, ""),
    (MIN - 1, False, CL.eCDontCare, False, "eCDontCare"),
    (MIN - 1, False, MIN + 4, False, str(MIN + 4)),
    ([L.eLDontCare, MIN, 0], True, None, False, ""),
    ([L.eLDontCare], False, CL.eCDontCare, False, "list"),
])
def test_label_validator(reports, anID, asList, grp, ok, middle):
    assert U.IsValidLabelID(anID, asList, grp) is ok
    if ok:
        assert reports == []
    elif middle == "list":
        assert reports == [("UE_00138", text("eLogMsg_Shared_TID_004", U.StringizeID(anID)))]
    else:
        mid = "" if middle == "" else text("eLogMsg_SubsysMsgUtil_TID_001", middle)
        assert reports == [("UE_00138", text("eLogMsg_SubsysMsgUtil_TID_002", mid, U.StringizeID(anID)))]


@pytest.mark.parametrize("anID, kwargs, ok", [
    (P.ePGlobalBroadcast, {}, True),
    (P.ePGlobalBroadcast, {"bSender_": True}, False),
    (P.ePXTaskBroadcast, {"bSender_": 1}, False),
    (P.ePDontCare, {"bSender_": True}, True),
    (P.ePCoreMain, {"bSender_": True}, True),
    (P.ePTmrMgr, {}, True),
    (1002, {}, True),                 # a framework task
    (100999, {}, True),
    (1001, {}, False),                # the start-up thread's id is below the framework range
    (101001, {}, False),              # an auto-enclosed thread
    (501001, {"bSender_": True}, True),  # a user task
    (Other.TASK, {}, True),
    ("1002", {}, False),
    ([1002, P.ePCoreMain], {"bAllowAsList_": True}, True),
    ([1002, P.ePFwBroadcast], {"bAllowAsList_": True, "bSender_": True}, False),
    ([1002], {}, False),
    ([], {"bAllowAsList_": True}, False),
])
def test_peer_validator(reports, anID, kwargs, ok):
    assert U.IsValidPeerID(anID, **kwargs) is ok
    if ok:
        assert reports == []
    elif isinstance(anID, list) and not kwargs.get("bAllowAsList_"):
        assert reports == [("UE_00139", text("eLogMsg_Shared_TID_004", U.StringizeID(anID)))]
    else:
        assert reports == [("UE_00139", text("eLogMsg_SubsysMsgUtil_TID_004", U.StringizeID(anID)))]


@pytest.mark.parametrize("anID, kwargs, ok", [
    (P.ePFwBroadcast, {}, True),
    (P.ePFwBroadcast, {"bSender_": True}, False),
    (P.ePDontCare, {"bSender_": True, "bDoTypeCheck_": False}, True),
    (1002, {}, True),
    (600000, {}, True),
    (1001, {}, False),
    (Other.TASK, {"bSender_": True}, True),
    (Bits.A, {}, False),
    (True, {}, False),
    ("1002", {}, False),
    ("1002", {"bDoTypeCheck_": False}, False),
    (None, {"bDoTypeCheck_": False}, False),
    (2 ** 80, {}, True),              # beyond the user range's start
])
def test_task_id_validator_never_reports(reports, anID, kwargs, ok):
    assert U.IsValidTaskID(anID, **kwargs) is ok
    assert reports == []


@pytest.mark.parametrize("someID, expected", [
    (L.eLTmrMgrBackLogAddTimer, "eLTmrMgrBackLogAddTimer"),
    (CL.eCDontCare, "eCDontCare"),
    (Other.HIGH, "HIGH"),
    (Bits.A | Bits.B, (Bits.A | Bits.B).name),
    (enum.Enum("Plain", "x y").y, "y"),
    (17, "17"),
    ([1, 2], "[1, 2]"),
    (None, "None"),
    ("text", "text"),
])
def test_stringize(someID, expected):
    assert U.StringizeID(someID) == expected and type(U.StringizeID(someID)) is str


def test_util_class_and_argument_binding():
    assert U.__slots__ == [] and U.__bases__ == (object,)
    u = U()
    assert not hasattr(u, "__dict__")
    with pytest.raises(TypeError):
        U(1)
    assert U.IsValidClusterID(anID_=CL.eCDontCare) is True
    for call in (lambda: U.IsValidClusterID(), lambda: U.IsValidPeerID(1, 2, 3, 4),
                 lambda: U.IsValidTaskID(1002, bOther_=True), lambda: U.StringizeID()):
        with pytest.raises(TypeError):
            call()


def test_a_report_that_fails_reaches_the_caller(monkeypatch):
    def boom(errCode_, msg_=None):
        raise KeyError("log")
    monkeypatch.setattr(lp, "_LogErrorEC", boom)
    with pytest.raises(KeyError):
        U.IsValidClusterID("bad")
    assert U.IsValidClusterID(CL.eCDontCare) is True


def test_package_re_exports_the_very_objects():
    import _rfw.fwssys.fwmsg.msg.ifcoremessage as ifm
    names = [k for k, v in vars(pkg).items() if not k.startswith("__") and not isinstance(v, type(pkg))]
    assert names == ["_EMessagePeer", "_EMessageLabel", "_EMessageType", "_EMessageCluster", "_EMessageChannel",
                     "_SubsysMsgUtil", "_MessageCluster", "_ICoreMessageHeader", "_ICoreMessage"]
    for n in names[:7]:
        assert getattr(pkg, n) is getattr(mc, n)
    assert pkg._ICoreMessageHeader is ifm._ICoreMessageHeader and pkg._ICoreMessage is ifm._ICoreMessage


@pytest.mark.parametrize("first", [
    "_rfw.fwssys.fwmsg.msg",
    "_rfw.fwssys.fwmsg.msg.ifcoremessage",
    "_rfw.fwssys.fwmsg.msg.msgconsts",
    "_rfw.fwssys.fwcore.ipc.fws.runnablecore",
    "_rfw.fwssys.fwmsg.msg.coremessagehdr",
    "_rfw.fwssys.fwmsg.msg.coremessage",
    "_rfw.fwssys.fwmsg.msg.corepayload",
])
def test_load_order_without_cycle(first):
    code = (f"import sys, importlib\nimportlib.import_module({first!r})\n"
            "for n in ['_rfw.fwssys.fwmsg.msg', '_rfw.fwssys.fwcore.ipc.fws.runnablecore',"
            " '_rfw.fwssys.fwmsg.msg.coremessagehdr']:\n"
            "    importlib.import_module(n)\n"
            "p = sys.modules['zeqkitrte._vexa._rfw.fwssys.fwmsg.msg']\n"
            "from _rfw.fwssys.fwmsg.msg import msgconsts, ifcoremessage, coremessagehdr\n"
            "assert p._EMessagePeer is msgconsts._EMessagePeer and p._ICoreMessageHeader is ifcoremessage._ICoreMessageHeader\n"
            "assert coremessagehdr._CoreMessageHeader.__bases__ == (p._ICoreMessageHeader,)\n"
            "print(sys._is_gil_enabled())\n")
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


NEW_MODULES = ["fwssys.fwmsg.msg.msgconsts", "fwssys.fwmsg.msg.coremessagehdr", "fwssys.fwmsg.msg.corepayload",
               "fwssys.fwmsg.msg.coremessage", "fwssys.fwcore.ssdoverseer",
               "fwssys.fwcore.logging.ssdlogkeeper", "fwssys.fwcore.lc.lifedepmgr"]


def test_new_modules_under_both_names_without_the_gil():
    code = ("import sys, importlib\nout = []\n"
            f"for n in {NEW_MODULES!r}:\n"
            "    a = importlib.import_module('_rfw.' + n)\n"
            "    b = importlib.import_module('zeqkitrte._vexa._rfw.' + n)\n"
            "    out.append(a is b)\n"
            "print(all(out), sys._is_gil_enabled())\n")
    r = run_py(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "True False"
