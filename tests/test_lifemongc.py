"""The task summary of the monitor cycle and the aging list of ended user
tasks: counting rules, equality, the unchanged counter, aging order and
the list's end of life."""
import pytest

from _rfw.fwssys.fwcore.lc.lcmn.lifemonimpl import _LcMonGC, _LcMonGCItem, _TlbSummary


class Obj:
    """A task object double: counts its clean-ups."""

    def __init__(self, name, log=None):
        self.name, self.log, self.cleaned = name, log if log is not None else [], 0

    def CleanUp(self):
        self.cleaned += 1
        self.log.append(self.name)


def summary(nt=0, nxt=0, nrt=0, nrxt=0):
    s = _TlbSummary()
    s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks = nt, nxt, nrt, nrxt
    return s


def test_summary_fields_and_derived_counts():
    s = _TlbSummary()
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks) == (0, 0, 0, 0)
    assert s.unchangedCounter == 0 and s.lifeSignAlarmReport is None
    s = summary(5, 2, 4, 1)
    assert (s.numCoreTasks, s.numRunningCoreTasks) == (3, 3)
    s.lifeSignAlarmReport = "x"
    s.numTasks = "any"  # setters take any value
    assert s.lifeSignAlarmReport == "x" and s.numTasks == "any"
    with pytest.raises(AttributeError):
        s.unchangedCounter = 1


def test_summary_equality_ignores_counter_and_report():
    a, b = summary(3, 1, 2, 0), summary(3, 1, 2, 0)
    b.lifeSignAlarmReport = "r"
    b._Update(summary(3, 1, 2, 0))
    assert a == b and not (a != b) and b.unchangedCounter == 1
    for i in range(4):
        counts = [3, 1, 2, 0]
        counts[i] += 1
        assert a != summary(*counts) and not (a == summary(*counts))


def test_summary_update_counts_unchanged_cycles():
    s = _TlbSummary()
    s.lifeSignAlarmReport = "kept"
    seq = [(2, 1, 1, 0), (2, 1, 1, 0), (2, 1, 1, 0), (2, 1, 2, 1), (2, 1, 2, 1)]
    counters = []
    for counts in seq:
        s._Update(summary(*counts))
        counters.append(s.unchangedCounter)
    assert counters == [0, 1, 2, 0, 1]
    assert (s.numTasks, s.numXTasks, s.numRunningTasks, s.numRunningXTasks) == (2, 1, 2, 1)
    assert s.lifeSignAlarmReport == "kept"


def test_item():
    o = Obj("a")
    it = _LcMonGCItem(o)
    assert it.item is o and it.itemAge == 0 and it.itemID == _LcMonGCItem(o).itemID
    it.IncAge()
    it.IncAge()
    assert it.itemAge == 2 and it == _LcMonGCItem(o) and not it == _LcMonGCItem(Obj("b"))
    assert _LcMonGC._LcMonGC__MAX_ITEM_AGE == 10


def test_object_entered_once_and_cleaned_in_the_eleventh_later_call():
    gc, o = _LcMonGC(), Obj("a")
    for n in range(1, 12):
        gc.CleanUpItems([o])
        assert o.cleaned == 0, n
        assert [i.itemAge for i in gc._LcMonGC__ai] == [n - 1]
    gc.CleanUpItems([o])  # twelfth call: age 11
    assert o.cleaned == 1 and gc._LcMonGC__ai == []
    gc.CleanUpItems([])
    assert o.cleaned == 1


def test_aging_order_empty_calls_and_duplicates():
    log = []
    a, b, c = Obj("a", log), Obj("b", log), Obj("c", log)
    gc = _LcMonGC()
    gc.CleanUpItems([b, a])
    gc.CleanUpItems([c, c])  # a new object twice in one call: two items
    assert [i.item.name for i in gc._LcMonGC__ai] == ["b", "a", "c", "c"]
    assert gc._AddItem(a, [i.itemID for i in gc._LcMonGC__ai]) is None
    for _ in range(9):
        gc.CleanUpItems([])  # an empty call still ages every item
    assert log == []
    gc.CleanUpItems(())
    assert log == ["b", "a"]  # same age: list order
    gc.CleanUpItems([])
    assert log == ["b", "a", "c", "c"]


def test_clean_up_drops_items_without_cleaning_objects():
    o = Obj("a")
    gc = _LcMonGC()
    gc.CleanUpItems([o])
    gc.CleanUp()
    assert gc._LcMonGC__ai is None and o.cleaned == 0
    for _ in range(15):
        gc.CleanUpItems([o])
    gc.CleanUp()
    assert o.cleaned == 0 and gc._LcMonGC__ai is None
