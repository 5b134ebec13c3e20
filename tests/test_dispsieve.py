"""Dispatch filters: the validating constructor with its reports, the
queries and predicates, equality and hash, the factories, Clone and the text
form, and the native table other modules read filters through."""
import textwrap

import pytest

import _rfw.fwssys.fwcore.types.commontypes2 as ct2
import _rfw.fwssys.fwmsg.disp.dispsieve as ds
from _rfw.fwssys.fwcore.logging import logport as lp
from _rfw.fwssys.fwcore.logging import vlogport as vp
from _rfw.fwssys.fwmsg.msg import _EMessageChannel as C
from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L
from _rfw.fwssys.fwmsg.msg import _EMessagePeer as P
from _rfw.fwssys.fwmsg.msg import _EMessageType as T
from _rfw.fwssys.fwmsg.msg import _SubsysMsgUtil as U
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from zeqkitrte.api import EXmsgPredefinedID as X

from conftest import run_py

F = ds._DispatchFilter
E = ds._EDFCtorErrID
TASK, TASK2 = 1002, 600000


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture
def reports(monkeypatch):
    """Every report in order: ("OEC", code, fatal) for a code-only report,
    (function, code, text) for a report with a text."""
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(("OEC", errCode_.name, bFatal_)))
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: got.append(("Error", errCode_.name, msg_)))
    monkeypatch.setattr(lp, "_LogFatalEC", lambda errCode_, msg_=None: got.append(("Fatal", errCode_.name, msg_)))
    return got


@pytest.fixture
def negative_filters(monkeypatch):
    monkeypatch.setattr(ds._ssshare, "_IsNegativeDispatchFiltersEnabled", lambda: True)


def fields(f):
    return (f.typeID, f.channelID, f.clusterID, f.labelID, f.senderID, f.receiverID)


def test_module_body():
    own = [k for k, v in vars(ds).items() if getattr(v, "__module__", None) == ds.__name__]
    assert own == ["_EDFCtorErrID", "_DispatchFilter"]
    imported = [k for k in vars(ds) if not k.startswith("__") and k not in own and k != "_CAPI"]
    assert imported == ["auto", "IntEnum", "unique", "EXmsgPredefinedID", "_ssshare", "vlogport", "logport",
                        "_AbsSlotsObject", "_EMessagePeer", "_EMessageType", "_EMessageCluster", "_EMessageLabel",
                        "_EMessageChannel", "_SubsysMsgUtil", "_EFwErrorCode", "_ECoreTextID", "_CoreTDbEngine"]
    assert F.__bases__ == (ct2._AbsSlotsObject,)
    assert F.__slots__ == ("__c", "__l", "__s", "__r", "__ch", "__t", "__bD")


def test_check_outcome_queries():
    props = ["isInvalidParams", "isBadMsgType", "isBadMsgChannel", "isBadInternalMsgFilter",
             "isBadDefaultDispatchFilter", "isCodingMismatchBroadcastDispatchFilter"]
    owner = {"isInvalidParams": E.eInvalidParams, "isBadMsgType": E.eBadMsgType, "isBadMsgChannel": E.eBadMsgChannel,
             "isBadInternalMsgFilter": E.eBadInternalMsgFilter,
             "isBadDefaultDispatchFilter": E.eBadDefaultDispatchFilter,
             "isCodingMismatchBroadcastDispatchFilter": E.eCodingMismatchBroadcastDispatchFilter}
    assert [m.isError for m in E] == [False] + [True] * 6
    for m in E:
        assert [getattr(m, p) for p in props] == [owner[p] is m for p in props]


# ------------------------------------------------------------- construction

def head(err):
    return text("eLogMsg_DispatchFilter_TID_001", int(err))


def ids(f):
    return [U.StringizeID(x) for x in f]


OK = (T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, P.ePDontCare, TASK)

# One row per rule and outcome: arguments (None: that of OK), default flag,
# negative filters, the code-only reports, then the text report.
CASES = [
    # type and channel
    ("type member", {0: T.eTDontCare}, False, False, [("UE_00148", False), ("VFE_00523", True)], E.eBadMsgType),
    ("type as int", {0: int(T.eTIntraProcess)}, False, False, [("UE_00148", False), ("VFE_00523", True)],
     E.eBadMsgType),
    ("channel", {1: C.eChInterProcess}, False, False, [("UE_00149", False), ("VFE_00523", True)], E.eBadMsgChannel),
    ("channel dontcare", {1: C.eChDontCare}, False, False, [("UE_00149", False), ("VFE_00523", True)],
     E.eBadMsgChannel),
    # internal filter
    ("internal peers differ", {1: C.eChIntraTask, 4: TASK2}, False, False,
     [("VFE_00522", True), ("VFE_00523", True)], E.eBadInternalMsgFilter),
    # the four validators
    ("cluster", {2: 0}, False, False, [("UE_00137",), ("VFE_00523", True)], E.eInvalidParams),
    ("label", {3: -7}, False, False, [("UE_00138",), ("VFE_00523", True)], E.eInvalidParams),
    ("broadcast sender", {4: P.ePFwBroadcast}, False, False, [("UE_00139",), ("VFE_00523", True)],
     E.eInvalidParams),
    ("receiver", {5: 1001}, False, False, [("UE_00139",), ("VFE_00523", True)], E.eInvalidParams),
    # broadcast receiver
    ("broadcast refused", {5: P.ePXTaskBroadcast}, False, False, [("VUE_00039", False)],
     E.eCodingMismatchBroadcastDispatchFilter),
    ("broadcast accepted", {5: P.ePGlobalBroadcast, 2: 5}, True, True, [], None),
    # default filter
    ("default accepted", {}, True, False, [], None),
    ("default dontcare receiver", {5: P.ePDontCare}, True, False, [("VUE_00040", False)],
     E.eBadDefaultDispatchFilter),
    ("default user cluster", {2: 7}, True, False, [("VUE_00040", False)], E.eBadDefaultDispatchFilter),
    ("default on intra-task", {1: C.eChIntraTask}, True, False, [("VFE_00522", True), ("VFE_00523", True)],
     E.eBadInternalMsgFilter),
    ("not default, user ids", {2: 7, 3: 8, 4: TASK2}, False, False, [], None),
    ("intra-task same peers", {1: C.eChIntraTask, 4: TASK}, False, False, [], None),
]


@pytest.mark.parametrize("name, change, dflt, negative, codes, err", CASES, ids=[c[0] for c in CASES])
def test_construction_table(monkeypatch, reports, name, change, dflt, negative, codes, err):
    monkeypatch.setattr(ds._ssshare, "_IsNegativeDispatchFiltersEnabled", lambda: negative)
    args = [change.get(i, OK[i]) for i in range(6)]
    f = F(*args, bDefaultFilter_=dflt)
    got_codes = [(r[1], r[2]) if r[0] == "OEC" else (r[1],) for r in reports if r[0] == "OEC" or r[1] in
                 ("UE_00137", "UE_00138", "UE_00139")]
    assert got_codes == codes
    if err is None:
        assert reports == []
        assert f.isValid is True and list(fields(f)) == args and f.isDefaultDispatchFilter is dflt
        assert all(fields(f)[i] is args[i] for i in range(6))
        return
    assert f.isValid is False and fields(f) == (None,) * 6 and f.isDefaultDispatchFilter is False
    last = reports[-1]
    if err in (E.eBadMsgType, E.eBadMsgChannel):
        assert last == ("Fatal", "FE_00031", text("eLogMsg_DispatchFilter_TID_002", head(err),
                                                  *[int(a) if isinstance(a, int) else a for a in args[:2]]))
    elif err == E.eBadInternalMsgFilter:
        assert last == ("Fatal", "FE_00031", text("eLogMsg_DispatchFilter_TID_004", head(err), int(args[1]),
                                                  *ids(args[4:6])))
    elif err == E.eInvalidParams:
        assert last == ("Error", "UE_00120", text("eLogMsg_DispatchFilter_TID_003", head(err), int(args[0]),
                                                  int(args[1]), *ids(args[2:6])))
    else:
        tid = "005" if err == E.eBadDefaultDispatchFilter else "006"
        assert last == ("Error", "UE_00120", text("eLogMsg_DispatchFilter_TID_" + tid, head(err), *ids(args[2:6])))
    assert len([r for r in reports if r[0] != "OEC"]) == 1 + (err == E.eInvalidParams)
    # Cleaned up before the last report: a second clean-up changes nothing.
    f.CleanUp()
    assert f.isValid is False


def test_cleaned_up_before_the_last_report(monkeypatch):
    order = []

    class Spy(F):
        __slots__ = ()

        def _CleanUp(self):
            order.append("clean-up")
            super()._CleanUp()

    def fatal(errCode_, msg_=None):
        order.append(errCode_.name)
        raise RuntimeError("fatal entry")

    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: order.append(errCode_.name))
    monkeypatch.setattr(lp, "_LogFatalEC", fatal)
    with pytest.raises(RuntimeError, match="fatal entry"):  # the fatal entry's exception leaves the constructor
        Spy(T.eTDontCare, *OK[1:])
    assert order == ["UE_00148", "VFE_00523", "clean-up", "FE_00031"]


def test_messaging_disabled_gives_an_invalid_filter_without_reports(monkeypatch, reports):
    monkeypatch.setattr(ds._ssshare, "_IsSubsysMsgDisabled", lambda: True)
    f = F(T.eTDontCare, "no channel", 0, 0, 0, 0)
    assert reports == [] and f.isValid is False and fields(f) == (None,) * 6
    assert F.CreateDispatchFilter(receiverID_=TASK) is None and F._CreateDefaultDispatchFilter(receiverID_=TASK) is None
    assert reports == []


def test_messaging_disabled_through_the_configuration():
    r = run_py(textwrap.dedent("""
        from _rfwa.corerteconfig import _CoreRteConfig
        from zeqkitrte.api.cconsts import ERtePolicyID
        import _rfw.fwssys.fwmsg.disp.dispsieve as ds
        _CoreRteConfig._ConfigureRtePolicy(ERtePolicyID.eDisableSubSystemMessaging)
        f = ds._DispatchFilter._CreateDefaultDispatchFilter(receiverID_=1002)
        import sys
        print(f, sys._is_gil_enabled())
    """))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["None", "False"]


def test_constructor_arguments():
    with pytest.raises(TypeError):
        F(*OK[:5])
    with pytest.raises(TypeError):
        F(*OK, False, 1)
    f = F(*OK)
    f.__init__(T.eTDontCare, *OK[1:])  # a repeated construction leaves the filter as it is
    assert f.isValid and f.typeID is T.eTIntraProcess


# ------------------------------------------------------------- queries

PREDICATES = ["isDontCareType", "isDontCareChanel", "isDontCareCluster", "isDontCareLabel", "isDontCareSender",
              "isDontCareReceiver", "isInternalMessageFilter", "isExternalMessageFilter", "isCustomMessageFilter",
              "isBroadcastFilter", "isGlobalBroadcastFilter", "isFwBroadcastFilter", "isXTaskBroadcastFilter",
              "isDefaultDispatchFilter"]


def make(*change, dflt=False, **kw):
    args = list(OK)
    for i, v in change:
        args[i] = v
    return F(*args, bDefaultFilter_=dflt)


@pytest.mark.parametrize("build, true", [
    (lambda: F._CreateDefaultDispatchFilter(receiverID_=TASK),
     {"isDefaultDispatchFilter", "isDontCareCluster", "isDontCareLabel", "isDontCareSender",
      "isExternalMessageFilter"}),
    (lambda: make((2, 5), (3, 6), (4, TASK2)), {"isExternalMessageFilter"}),
    (lambda: make((1, C.eChCustom), (2, 5), (3, 6), (4, TASK2), (5, P.ePDontCare)),
     {"isCustomMessageFilter", "isDontCareReceiver"}),
    (lambda: make((1, C.eChIntraTask), (4, TASK)), {"isInternalMessageFilter", "isDontCareCluster",
                                                     "isDontCareLabel"}),
    (lambda: make((5, P.ePFwBroadcast)), {"isBroadcastFilter", "isFwBroadcastFilter", "isDontCareCluster",
                                          "isDontCareLabel", "isDontCareSender", "isExternalMessageFilter"}),
    (lambda: make((5, P.ePGlobalBroadcast), dflt=True),
     {"isBroadcastFilter", "isGlobalBroadcastFilter", "isDontCareCluster", "isDontCareLabel", "isDontCareSender",
      "isExternalMessageFilter", "isDefaultDispatchFilter"}),
    (lambda: make((5, P.ePXTaskBroadcast)), {"isBroadcastFilter", "isXTaskBroadcastFilter", "isDontCareCluster",
                                             "isDontCareLabel", "isDontCareSender", "isExternalMessageFilter"}),
])
def test_predicate_table(negative_filters, build, true):
    f = build()
    assert f.isValid is True
    assert {p for p in PREDICATES if getattr(f, p)} == true
    assert all(type(getattr(f, p)) is bool for p in PREDICATES)
    f.CleanUp()
    assert [getattr(f, p) for p in PREDICATES] == [False] * len(PREDICATES)
    assert f.isValid is False and fields(f) == (None,) * 6


def test_the_public_dontcare_is_refused_as_an_id(reports):
    # The validators refuse the public don't-care (and a plain -500) as
    # cluster, label, sender or receiver, so no valid filter holds one.
    for i in (2, 3, 4, 5):
        for v in (X.DontCare, int(X.DontCare)):
            reports.clear()
            assert make((i, v)).isValid is False
            assert reports[-1][:2] == ("Error", "UE_00120")


def test_equality_and_hash_laws():
    a = F._CreateDefaultDispatchFilter(receiverID_=TASK)
    b = F._CreateDefaultDispatchFilter(receiverID_=TASK)
    n = F.CreateDispatchFilter(receiverID_=TASK)
    assert fields(a) == fields(n)
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != n and not (a == n)  # the default flag takes part
    m = make((2, 5), (3, 6))
    m2 = make((2, int(5)), (3, 6))
    assert m == m2 and hash(m) == hash(m2)
    expected = sum(hash(v) for v in (T.eTIntraProcess, 5, 6, P.ePDontCare, C.eChInterTask, TASK, False))
    expected = (expected + 2**63) % 2**64 - 2**63
    assert hash(m) == hash(expected)
    for other in (None, 3, "x", object(), fields(m)):
        assert (m == other) is False and (m != other) is True
    m2.CleanUp()
    assert (m2 == m2) is False and (m2 != m2) is True and (m == m2) is False
    assert hash(m2) == object.__hash__(m2)


def test_equality_with_a_derived_filter():
    class D(F):
        __slots__ = ()

    d = D(*OK)
    f = F(*OK)
    assert f == d and d == f and hash(d) == hash(f)


def test_factories_fill_only_missing_ids(reports):
    f = F.CreateDispatchFilter()
    assert fields(f) == (T.eTIntraProcess, C.eChInterTask, CL.eCDontCare, L.eLDontCare, P.ePDontCare, P.ePDontCare)
    assert f.isDefaultDispatchFilter is False
    g = F.CreateDispatchFilter(T.eTIntraProcess, C.eChCustom, 5, 6, TASK2, TASK)
    assert fields(g) == (T.eTIntraProcess, C.eChCustom, 5, 6, TASK2, TASK)
    assert reports == []
    assert F._CreateDefaultDispatchFilter() is None
    assert [r[1] for r in reports] == ["VUE_00040", "UE_00120"]
    assert F.CreateDispatchFilter(channelID_=C.eChNetwork) is None


def test_clone_drops_the_default_flag():
    d = F._CreateDefaultDispatchFilter(receiverID_=TASK)
    c = d.Clone()
    assert c is not d and fields(c) == fields(d) and c.isDefaultDispatchFilter is False and c != d
    n = make((2, 5), (3, 6))
    c2 = n.Clone()
    assert c2 == n and hash(c2) == hash(n)
    n.CleanUp()
    assert n.Clone() is None


def test_text_forms():
    f = make((2, 5), (3, L.eLDontCare), (4, TASK2))
    inner = text("eMisc_Shared_FmtStr_026", "5", "eLDontCare", str(TASK2), str(TASK))
    assert f.ToString(bValuesOnly_=True) == inner and f._ToString(True) == inner
    assert f.ToString() == text("eMessageFilter_ToString_01", inner)
    assert "eTIntraProcess" not in f.ToString() and "eChInterTask" not in f.ToString()
    f.CleanUp()
    assert f.ToString(True) == text("eMisc_Shared_FmtStr_026", "None", "None", "None", "None")


def test_runnable_default_filter_through_the_real_factory():
    # The factory as the runnable core calls it: only the receiver, by keyword.
    f = F._CreateDefaultDispatchFilter(receiverID_=TASK)
    assert f.isValid and f.isDefaultDispatchFilter and f.receiverID == TASK and f.isInternalMessageFilter is False
