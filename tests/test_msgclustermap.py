"""The message cluster map: its operations with their reports, integer and
enumeration-member keys, de-injection, and the creation of one new cluster
by many threads at once."""
import enum
import gc
import threading

import pytest

import _rfw.fwssys.fwmsg.disp.dispdirectory as dd
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwmsg.msg import _EMessageCluster as CL
from _rfw.fwssys.fwmsg.msg import _EMessageLabel as L
from _rfw.fwssys.fwmsg.msg import _MessageCluster
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

from dispdoubles import capture

M = dd._MsgClusterMap


def text(tid, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, tid)).format(*args)


@pytest.fixture(autouse=True)
def empty_map():
    M._DepInjection(DI.eDeInject)
    yield
    M._DepInjection(DI.eDeInject)


@pytest.fixture
def reports(monkeypatch):
    return capture(monkeypatch)


class Ids(enum.IntEnum):
    C5 = 5
    L6 = 6


def test_before_any_cluster(reports):
    assert M.IsDefinedCluster(5) is False and reports == [("UE_00123", text("eLogMsg_MsgClusterMap_TID_001", "5"))]
    reports.clear()
    assert M.IsDefinedCluster(5, bIgnoreUndefined_=True) is False and reports == []
    assert M.GetCluster(clrID_=5) is None and [r[0] for r in reports] == ["UE_00123"]
    reports.clear()
    assert M.IsClusterMember(5, 6) is False and M.GetAllClusters(6) is None and reports == []
    assert M.IsClusterMember(5, 6, bReportError_=True) is False and [r[0] for r in reports] == ["UE_00123"]
    assert M() is not None and M.__slots__ == ()


def test_create_grow_and_keys(reports):
    c = M.UpdateCluster(5, 6)
    assert isinstance(c, _MessageCluster) and c.isValid and c.clusterID == 5 and list(c.labels) == [6]
    assert M.GetCluster(5) is c and M.GetCluster(Ids.C5) is c and M.IsDefinedCluster(Ids.C5) is True
    assert M.UpdateCluster(Ids.C5, Ids.L6) is c and list(c.labels) == [6]
    assert M.UpdateCluster(5, 7) is c and list(c.labels) == [6, 7]
    assert M.IsClusterMember(Ids.C5, 6) and M.IsClusterMember(5, Ids.L6) and not M.IsClusterMember(5, 8)
    assert M.IsClusterMember(5, [6, 7], bAllowAsListOfLabels_=True) is True
    assert M.IsClusterMember(5, [6, 9], True) is False and reports == []
    assert M.IsClusterMember(5, [6, 9], True, True) is False
    assert reports == [("UE_00125", text("eLogMsg_MsgClusterMap_TID_005", "[6, 9]", "5"))]
    d = M.UpdateCluster(9, [7, 8], bAllowAsListOfLabels_=True)
    assert M.GetAllClusters(7) == [c, d] and M.GetAllClusters([7, 8], True) == [d]
    assert M.GetAllClusters([6, 8], True) is None and M.GetAllClusters(42) is None
    assert M.UpdateCluster(CL.eCFrameworkActivity, 3).clusterID is CL.eCFrameworkActivity


@pytest.mark.parametrize("call, code", [
    (lambda: M.UpdateCluster(CL.eCDontCare, 6), "UE_00127"),
    (lambda: M.UpdateCluster(5, L.eLDontCare), "UE_00130"),
    (lambda: M.UpdateCluster(5, [8, L.eLDontCare], bAllowAsListOfLabels_=True), "UE_00129"),
    (lambda: M.UpdateCluster(5, [8, 9]), "UE_00138"),  # a list where none is allowed: the validator's report
    (lambda: M.UpdateCluster(0, 8), "UE_00137"),
    (lambda: M.UpdateCluster(5, -3), "UE_00138"),
])
def test_refused_updates(reports, call, code):
    assert call() is None
    assert [r[0] for r in reports] == [code]
    assert M.IsDefinedCluster(5, True) is False  # the map is left as it was


def test_dontcare_ignored_without_report(reports):
    assert M.UpdateCluster(CL.eCDontCare, 6, bIgnoreDontCare_=True) is None
    assert M.UpdateCluster(5, L.eLDontCare, bIgnoreDontCare_=True) is None
    assert reports == [] and M.GetAllClusters(6) is None


def test_a_stored_cluster_that_refuses(reports):
    c = M.UpdateCluster(5, 6)
    c.CleanUp()  # cleaned up by someone else while still stored
    assert M.UpdateCluster(5, 7) is None
    assert reports[-1] == ("UE_00131", text("eLogMsg_MsgClusterMap_TID_002", "5", "7"))


def test_dep_injection(monkeypatch):
    c = M.UpdateCluster(5, 6)
    for cmd in (DI.eDontCare, DI.eInject, DI.eReInject, DI.eFinalize):
        assert M._DepInjection(cmd) is None
    assert M.GetCluster(5) is c and c.isValid
    monkeypatch.setattr(dd._ssshare, "_IsSubsysMsgDisabled", lambda: True)
    M._DepInjection(DI.eDeInject)
    assert c.isValid and M.IsDefinedCluster(5, True)
    monkeypatch.undo()
    M._DepInjection(DI.eDeInject)
    assert c.isValid is False and M.IsDefinedCluster(5, True) is False and M.GetAllClusters(6) is None
    M._DepInjection(DI.eDeInject)
    assert M.UpdateCluster(5, 6) is not c


def test_one_new_cluster_from_many_threads():
    n = 8
    barrier = threading.Barrier(n)
    got, errors = [], []

    def update(i):
        try:
            barrier.wait(timeout=30)
            got.append(M.UpdateCluster(77, 100 + i))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    for _ in range(5):
        M._DepInjection(DI.eDeInject)
        got.clear()
        threads = [threading.Thread(target=update, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert errors == [] and not any(t.is_alive() for t in threads)
        stored = M.GetCluster(77)
        assert all(c is stored for c in got) and sorted(stored.labels) == [100 + i for i in range(n)]
        gc.collect()
        alive = [o for o in gc.get_objects() if isinstance(o, _MessageCluster) and o.isValid and o.clusterID == 77]
        assert alive == [stored]  # the losers' own clusters were cleaned up
