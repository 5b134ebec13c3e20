"""Message clusters: construction and its refusals, the shared label list,
membership and updates, the text form and the clean-up."""
import pytest

import _rfw.fwssys.fwmsg.msg as pkg
import _rfw.fwssys.fwmsg.msg.msgconsts as mc
from _rfw.fwssys.fwcore.logging import logport as lp
from _rfw.fwssys.fwcore.logging import vlogport as vp
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from zeqkitrte.api import EXmsgPredefinedID

MC = mc._MessageCluster
CL, L = mc._EMessageCluster, mc._EMessageLabel
MIN = EXmsgPredefinedID.MinUserDefinedID.value
A, B, C = MIN + 1, MIN + 2, MIN + 3


@pytest.fixture
def reports(monkeypatch):
    """The codes reported, in order: ('V', code) for a fatal code-only line,
    ('E', code) for an error entry of a validator."""
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(("V", errCode_.name)))
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: got.append(("E", errCode_.name)))
    return got


def test_class_shape():
    assert MC.__bases__ == (_AbsSlotsObject,) and MC.__slots__ == ("__c", "__al")
    assert pkg._MessageCluster is MC
    own = [k for k in vars(MC) if k not in ("__module__", "__qualname__", "__slots__", "__doc__",
                                            "_MessageCluster__c", "_MessageCluster__al")]
    assert own == ["__init__", "isValid", "clusterID", "clusterName", "labels", "IsMember", "UpdateCluster",
                   "_ToString", "_CleanUp"]
    c = MC(A, B)
    assert not hasattr(c, "__dict__")
    c.CleanUp()


@pytest.mark.parametrize("args, codes", [
    (([A],), [("E", "UE_00137"), ("V", "VFE_00555")]),          # a list is no cluster identifier
    ((MIN - 1, B), [("E", "UE_00137"), ("V", "VFE_00555")]),
    (("c", B), [("E", "UE_00137"), ("V", "VFE_00555")]),
    ((A,), [("V", "VFE_00556")]),                               # no labels at all
    ((A, None), [("V", "VFE_00556")]),
    ((A, []), [("V", "VFE_00557")]),
    ((A, [B, MIN - 1]), [("E", "UE_00138"), ("V", "VFE_00558")]),
    ((A, (B, C)), [("E", "UE_00138"), ("V", "VFE_00558")]),      # a tuple is no list form
    ((A, L.eLDontCare), [("V", "VFE_00559")]),
    ((A, [B, L.eLDontCare, C]), [("V", "VFE_00559")]),
    # the checks run in order: only the first failure is reported
    ((MIN - 1, []), [("E", "UE_00137"), ("V", "VFE_00555")]),
])
def test_refused_construction(reports, args, codes):
    c = MC(*args)
    assert reports == codes
    assert (c.isValid, c.clusterID, c.labels, c.clusterName, c._ToString(), str(c)) == \
        (False, None, None, "None", None, "")
    assert c.IsMember(B) is False and c.UpdateCluster(B) is False
    assert reports == codes  # an invalid cluster answers without reports
    c.CleanUp()
    c.CleanUp()


@pytest.mark.parametrize("clr, lbl, name", [
    (CL.eCDontCare, B, "eCDontCare"),
    (CL.eCFrameworkActivity, L.eLTmrMgrBackLogAddTimer, "eCFrameworkActivity"),
    (A, B, str(A)),
])
def test_valid_cluster_with_one_label(reports, clr, lbl, name):
    c = MC(clr, lbl)
    assert (c.isValid, c.clusterID, c.labels, c.clusterName) == (True, clr, [lbl], name)
    expected = _CoreTDbEngine.GetText(_ECoreTextID.eMessageCluster_ToString_01).format("_MessageCluster", name,
                                                                                      str([lbl]))
    assert c._ToString() == expected and str(c) == expected
    assert reports == []
    c.CleanUp()


def test_the_label_list_is_shared(reports):
    given = [B, B, C]                  # duplicates given are kept
    c = MC(A, given)
    assert c.labels is given and given == [B, B, C]
    assert c.UpdateCluster(B) is True and given == [B, B, C]
    assert c.UpdateCluster(MIN + 9) is True and given == [B, B, C, MIN + 9]
    given.append(MIN + 10)             # a change through the caller's reference is a change of the cluster
    assert c.IsMember(MIN + 10) is True
    assert c.UpdateCluster(c.labels) is True and given == [B, B, C, MIN + 9, MIN + 10]
    c.CleanUp()
    assert given == [] and c.labels is None and c.isValid is False
    assert c.UpdateCluster(B) is False and c.IsMember(B) is False
    assert reports == []


@pytest.mark.parametrize("arg, expected, codes", [
    (B, True, []),
    ([B, C], True, []),
    ([B, MIN + 9], False, []),           # every element must be held
    (MIN + 9, False, []),
    (L.eLDontCare, False, []),           # valid, never held
    ([], False, [("E", "UE_00138")]),
    (None, False, [("E", "UE_00138")]),
    ([B, "x"], False, [("E", "UE_00138")]),
])
def test_is_member(reports, arg, expected, codes):
    c = MC(A, [B, C])
    assert c.IsMember(arg) is expected
    assert reports == codes
    c.CleanUp()


@pytest.mark.parametrize("arg, result, labels", [
    ([MIN + 9, MIN + 9, B], True, [B, MIN + 9]),                 # new label once, at the end
    ([MIN + 9, L.eLDontCare, MIN + 10], False, [B, MIN + 9]),    # stops at the DontCare label
    (L.eLDontCare, False, [B]),
    (B, True, [B]),
    (L.eLTmrMgrBackLogRemoveTimer, True, [B, L.eLTmrMgrBackLogRemoveTimer]),
    ("x", False, [B]),
    ([], False, [B]),
])
def test_update_cluster(reports, arg, result, labels):
    c = MC(A, B)
    assert c.UpdateCluster(arg) is result
    assert c.labels == labels
    assert [r for r in reports if r[0] == "V"] == []
    c.CleanUp()


def test_validator_reports_name_the_cluster(monkeypatch):
    msgs = []
    monkeypatch.setattr(lp, "_LogErrorEC", lambda errCode_, msg_=None: msgs.append(msg_))
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: None)
    c = MC(CL.eCFrameworkActivity, B)
    assert c.IsMember(MIN - 1) is False
    mid = _CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SubsysMsgUtil_TID_001).format("eCFrameworkActivity")
    assert msgs == [_CoreTDbEngine.GetText(_ECoreTextID.eLogMsg_SubsysMsgUtil_TID_002).format(mid, str(MIN - 1))]
    c.CleanUp()


def test_a_failing_report_passes_through_the_constructor(monkeypatch):
    def boom(bFatal_, errCode_):
        raise SystemExit(7)
    monkeypatch.setattr(vp, "_LogOEC", boom)
    with pytest.raises(SystemExit):
        MC(A)
