"""Lock resource guard (lockresg): per-task records of takes and gives and
the forced release of a task's remaining takes."""
import threading

import pytest

import _rfw.fwssys.fwcore.ipc.ipcp.lockresg as G
from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _BoundedSemaphore, _Mutex
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC

Guard = G._LockResGuard


class Res:
    """A guarded resource that records the forced releases asked of it."""

    def __init__(self, name, log):
        self.name, self.log, self._isValid = name, log, True

    def _TryRelease(self, maxTryNum_=1):
        self.log.append((self.name, maxTryNum_))
        return maxTryNum_


@pytest.fixture
def reports(monkeypatch):
    got = []
    monkeypatch.setattr(G, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_))
    return got


@pytest.fixture
def guard(reports):
    Guard._ClsDepInjection(DI.eDeInject)
    assert Guard._ClsDepInjection(DI.eInject) is True
    g = Guard._GetInstance()
    yield g
    Guard._ClsDepInjection(DI.eDeInject)


def table(g):
    """{resource name: (total, [(task, count), ...])} in table order."""
    out = {}
    for e in g._LockResGuard__ar:
        out[e.sres.name] = (e.numLocks, [(t.dtaskUID, t.numLocks) for t in e.tasks])
    return out


def test_takes_are_counted_per_task(guard):
    log = []
    a, b = Res("a", log), Res("b", log)
    guard.GuardLockResource(a, 1)
    assert table(guard) == {"a": (1, [(1, 1)])} and guard.numResources == 1
    guard.GuardLockResource(a, 1)
    guard.GuardLockResource(a, 7)
    guard.GuardLockResource(b, 7)
    assert table(guard) == {"a": (3, [(1, 2), (7, 1)]), "b": (1, [(7, 1)])} and guard.numResources == 2
    assert list(table(guard)) == ["a", "b"]


def test_gives_remove_what_reaches_zero(guard):
    log = []
    a, b = Res("a", log), Res("b", log)
    guard.GuardLockResource(a, 1)
    guard.GuardLockResource(a, 2)
    guard.GuardLockResource(b, 2)
    guard.DisregardLockResource(a, 1)
    assert table(guard) == {"a": (1, [(2, 1)]), "b": (1, [(2, 1)])}
    guard.DisregardLockResource(b, 2)
    assert table(guard) == {"a": (1, [(2, 1)])} and guard.numResources == 1


def test_a_give_by_a_task_that_holds_nothing_is_charged_to_nobody(guard, reports):
    log = []
    a, other = Res("a", log), Res("other", log)
    guard.GuardLockResource(a, 1)
    guard.GuardLockResource(a, 1)
    guard.GuardLockResource(a, 2)
    guard.DisregardLockResource(a, 3)
    guard.DisregardLockResource(other, 1)
    assert table(guard) == {"a": (3, [(1, 2), (2, 1)])} and reports == []


def test_take_with_a_peer(guard):
    log = []
    a, p, q = Res("a", log), Res("p", log), Res("q", log)
    guard.GuardLockResource(p, 9)
    guard.GuardLockResource(a, 1, syncPeer_=p)
    assert table(guard) == {"p": (2, [(9, 1), (1, 1)]), "a": (1, [(1, 1)])}
    guard.GuardLockResource(a, 1, syncPeer_=q)
    assert "q" not in table(guard)
    guard.DisregardLockResource(a, 1)
    assert table(guard)["p"] == (2, [(9, 1), (1, 1)])


def test_invalid_resources_are_not_recorded_and_are_passed_over(guard):
    log = []
    a, bad = Res("a", log), Res("bad", log)
    bad._isValid = False
    guard.GuardLockResource(bad, 1)
    guard.GuardLockResource(None, 1)
    assert guard.numResources == 0
    guard.GuardLockResource(a, 1)
    a._isValid = False
    guard.ReleaseAcquiredLockResources(1)
    assert log == [] and table(guard) == {"a": (1, [(1, 1)])}


def test_forced_release(guard):
    log = []
    a, b, c = Res("a", log), Res("b", log), Res("c", log)
    for _ in range(3):
        guard.GuardLockResource(a, 5)
    guard.GuardLockResource(b, 5)
    guard.GuardLockResource(c, 6)
    guard.GuardLockResource(b, 6)
    guard.ReleaseAcquiredLockResources(5)
    assert log == [("a", 3), ("b", 1)]
    assert table(guard) == {"c": (1, [(6, 1)]), "b": (1, [(6, 1)])}
    guard.ReleaseAcquiredLockResources(42)
    assert log == [("a", 3), ("b", 1)] and guard.numResources == 2


def test_forced_release_gives_real_takes_back(guard):
    s = _BoundedSemaphore(3)
    m = _Mutex()
    assert s.Take() and s.Take() and m.Take()
    guard.GuardLockResource(s, 11)
    guard.GuardLockResource(s, 11)
    guard.GuardLockResource(m, 11)
    guard.ReleaseAcquiredLockResources(11)
    assert s._counter == 3 and guard.numResources == 0
    assert m.Give() is True  # the mutex has no forced release of its own


def test_singleton_lifecycle(reports):
    Guard._ClsDepInjection(DI.eDeInject)
    assert Guard._GetInstance() is None
    assert Guard._ClsDepInjection(DI.eDeInject) is True
    assert Guard._ClsDepInjection(DI.eInject) is True
    g = Guard._GetInstance()
    assert isinstance(g, Guard) and isinstance(g, _AbsSlotsObject) and g.numResources == 0
    assert g.ToString() == "" and str(g) == ""
    log = []
    a = Res("a", log)
    g.GuardLockResource(a, 1)
    # A second creation request leaves the existing guard as it is.
    assert Guard._ClsDepInjection(DI.eReInject) is True
    assert reports == [EC.VFE_00175] and Guard._GetInstance() is g and g.numResources == 1
    refused = Guard()
    assert refused.numResources == 0 and Guard._GetInstance() is g
    refused.GuardLockResource(a, 1)
    assert g.numResources == 1
    assert Guard._ClsDepInjection(DI.eDeInject) is True
    assert Guard._GetInstance() is None and g.numResources == 0
    g.GuardLockResource(a, 1)
    g.ReleaseAcquiredLockResources(1)
    assert g.numResources == 0 and log == []
    assert Guard._DepInjection(DI.eInject) is True
    fresh = Guard._GetInstance()
    assert fresh is not g and fresh.numResources == 0
    Guard._ClsDepInjection(DI.eDeInject)


def test_concurrent_creation_agrees_on_one_guard(reports):
    Guard._ClsDepInjection(DI.eDeInject)
    got = []
    barrier = threading.Barrier(8)

    def create():
        barrier.wait()
        got.append(Guard._CreateInstance())
    ts = [threading.Thread(target=create) for _ in range(8)]
    [t.start() for t in ts]
    [t.join(10) for t in ts]
    assert len(got) == 8 and all(x is got[0] for x in got) and got[0] is Guard._GetInstance()
    assert reports == [EC.VFE_00175] * 7
    Guard._ClsDepInjection(DI.eDeInject)


def test_record_classes():
    TE, SE = Guard._TaskEntry, Guard._SResEntry
    assert TE.__qualname__ == "_LockResGuard._TaskEntry" and not hasattr(G, "_TaskEntry")
    t = TE(4, True)
    assert (t.dtaskUID, t.numLocks) == (4, 1) and t == TE(4, False) and t != TE(5, True)
    assert TE(4, False).numLocks == 0
    assert t.IncNumLocks() == 2 and t.DecNumLocks() == 1 and t.ToString() == ""
    t.CleanUp()
    assert (t.dtaskUID, t.numLocks) == (None, None)
    r = object()
    e = SE(r)
    assert e.sres is r and e.tasks == [] and e.numTasks == 0 and e.numLocks == 0
    assert e == SE(r) and e != SE(object())
    assert e.UpdateTask(1, False) is None and e.numLocks == 0
    te = e.UpdateTask(1, True)
    assert te.numLocks == 1 and e.UpdateTask(1, True) is te and e.numLocks == 2
    e.DecNumLocks(5)
    assert e.numLocks == 2
    e.DecNumLocks(2)
    assert e.numLocks == 0
    e.CleanUp()
    assert (e.sres, e.tasks, e.numTasks, e.numLocks) == (None, None, 0, None)
    assert e.UpdateTask(1, True) is None


def test_concurrent_recording_keeps_the_totals(guard):
    log = []
    res = [Res(f"r{i}", log) for i in range(3)]
    n_threads, n_iter = 8, 300

    def worker(task):
        for i in range(n_iter):
            r = res[i % 3]
            guard.GuardLockResource(r, task)
            guard.GuardLockResource(r, task)
            guard.DisregardLockResource(r, task)
    ts = [threading.Thread(target=worker, args=(k,)) for k in range(n_threads)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    tab = table(guard)
    for name, (total, tasks) in tab.items():
        assert total == sum(n for _, n in tasks) == n_threads * n_iter // 3
        assert sorted(t for t, _ in tasks) == list(range(n_threads))
    for k in range(n_threads):
        guard.ReleaseAcquiredLockResources(k)
    assert guard.numResources == 0 and len(log) == 3 * n_threads
