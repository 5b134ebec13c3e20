"""Extended task profile: construction from nothing, from a task
configuration or from another extended profile, with the main-task mark and
the callback-task instance; task-ID booking; copying; text form; clean-up;
and the timing card built from it."""
import textwrap
import threading

import pytest

from conftest import db_text, out_scenario, short_name
from _rfw.fwssys.fwmt import xtaskconfext as XE
from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskConfImpl as C, _XTaskCfgBase as B

E = XE._XTaskConfExt
EF = E._ETaskPrfExtFlag


@pytest.fixture
def rec(monkeypatch):
    from _rfw.fwssys.fwcore.logging import logport
    seen = []
    monkeypatch.setattr(logport, "_XLogErrorEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    monkeypatch.setattr(logport, "_XLogWarning", lambda msg_, bAC_=False: seen.append(["WNG", msg_]))
    return seen


class RcInst:
    """Stands for a callback-task instance: stored, never called."""


def ext_fields(p):
    return [p.isRcTask, p._rcTaskInst, p._utaskMirror, p._bookedTaskID, p._bookedTaskIndex]


def test_one_module_object_and_flag_enumeration():
    import importlib
    full = importlib.import_module("zeqkitrte._vexa._rfw.fwssys.fwmt.xtaskconfext")
    assert full is XE and importlib.import_module(short_name(full.__name__)) is XE
    assert [(f.name, f.value) for f in EF] == [("bfRcTask", 1), ("bfUnitTest", 2)]
    assert EF.bfNone.value == 0 and EF.bfRcTask.compactName == "RcTask"
    assert EF.IsTaskPrfFlagSet(EF.AddTaskPrfFlag(EF.bfNone, EF.bfRcTask), EF.bfRcTask)
    assert EF.RemoveTaskPrfFlag(EF.bfRcTask, EF.bfRcTask) == EF.bfNone
    assert issubclass(E, C)


@pytest.mark.parametrize("kwargs, main, rc", [
    ({}, False, False),
    ({"rctInst_": "INST"}, False, True),
    ({"bMainXT_": True, "rctInst_": "INST"}, True, True),
    ({"bMainXT_": 1}, True, False),
])
def test_construction_without_source(rec, kwargs, main, rc):
    inst = kwargs.get("rctInst_")
    p = E(**kwargs)
    assert (p.isValid, p.isFrozen, p.isMainTask, p.runPhaseFrequencyMS) == (True, False, main, 100)
    assert ext_fields(p) == [rc, inst, None, None, None]
    assert rec == []
    positional = E(None, kwargs.get("bMainXT_", False), inst)
    assert (positional.isMainTask, positional.isRcTask) == (main, rc)


def test_construction_from_a_configuration(rec):
    cfg = C()
    cfg.aliasName = "Copied"
    cfg.isSetupPhaseEnabled = True
    cfg._SetMainXTask(True)
    p = E(xtCfg_=cfg)
    assert (p.isValid, p.aliasName, p.isSetupPhaseEnabled, p.isMainTask) == (True, "Copied", True, False)
    q = E(cfg, True)
    assert q.isMainTask and rec == []
    # A configuration without alias name gives a profile without one.
    assert E(C()).aliasName is None


def flaky_valid(base):
    """An isValid that answers as base does until armed, then True once and
    False afterwards: the copy refuses after the constructor's own check."""
    plain = base.__dict__["isValid"]

    def isValid(self):
        if self.reads is None:
            return plain.__get__(self, type(self))
        self.reads += 1
        return self.reads == 1
    return property(isValid)


def flaky(base):
    """A subclass of base whose isValid is flaky_valid once built."""
    class Flaky(base):
        __slots__ = ("reads",)
        isValid = flaky_valid(C)

        def __init__(self):
            self.reads = None
            base.__init__(self)
            self.reads = 0
    Flaky.__name__ = Flaky.__qualname__ = "Flaky" + base.__name__
    return Flaky


FlakyExt, FlakyPlain = flaky(E), flaky(C)


def test_construction_failures(rec):
    bad = C()
    bad._CleanUp()
    cases = [
        (5, "UE_00186", "eLogMsg_XTaskConfExt_TID_001", "int"),
        (bad, "UE_00186", "eLogMsg_XTaskConfExt_TID_001", "_XTaskConfImpl"),
        (B(), "UE_00186", "eLogMsg_XTaskConfExt_TID_001", "_XTaskCfgBase"),
        (FlakyExt(), "UE_00235", "eLogMsg_XTaskConfExt_TID_002", "Flaky_XTaskConfExt"),
    ]
    for src, code, tid, name in cases:
        rec.clear()
        p = E(src, True, RcInst())
        assert rec == [[code, db_text(tid, name)]], name
        assert (p.isValid, p.isMainTask) == (False, False)
        assert ext_fields(p) == [False, None, None, None, None]


def test_construction_failure_of_a_plain_configuration_copy(rec):
    p = E(FlakyPlain(), rctInst_="I")
    assert rec == [["UE_00187", db_text("eLogMsg_XTaskConfExt_TID_002", "Flaky_XTaskConfImpl")]]
    assert (p.isValid, p.isRcTask, p._rcTaskInst) == (False, False, None)


def test_extended_source_without_instance_plus_instance():
    src = E()
    p = E(src, rctInst_="I")
    assert (p.isRcTask, p._rcTaskInst) == (True, None)


BOOK_PRELUDE = textwrap.dedent("""
    import json, threading
    from _rfw.fwssys.fwmt.xtaskconfext import _XTaskConfExt as E
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskIDDefines as D
    OUT = {}
""")


def test_booking_in_a_fresh_process():
    out = out_scenario(BOOK_PRELUDE, """
        a, b = E(), E()
        a._BookTaskID()
        first = [a._bookedTaskID - D._UTASK_ID_BASE, a._bookedTaskIndex]
        a._BookTaskID()
        again = [a._bookedTaskID - D._UTASK_ID_BASE, a._bookedTaskIndex]
        b._BookTaskID()
        OUT["ids"] = [first, again, [b._bookedTaskID - D._UTASK_ID_BASE, b._bookedTaskIndex]]
        # A frozen and a cleaned-up profile book too.
        c, d = E(), E()
        c._Freeze()
        d._CleanUp()
        c._BookTaskID(); d._BookTaskID()
        OUT["late"] = [c._bookedTaskIndex, d._bookedTaskIndex]
    """)
    assert out["ids"] == [[1, 1], [1, 1], [2, 2]]
    assert out["late"] == [3, 4]


def test_concurrent_bookings_are_distinct():
    profiles = [E() for _ in range(64)]
    barrier = threading.Barrier(8)

    def book(part):
        barrier.wait(timeout=30)
        for p in part:
            p._BookTaskID()

    ts = [threading.Thread(target=book, args=(profiles[i::8],)) for i in range(8)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ts)
    ids = [p._bookedTaskID for p in profiles]
    idx = [p._bookedTaskIndex for p in profiles]
    assert len(set(ids)) == 64 and len(set(idx)) == 64
    assert all(i - x == ids[0] - idx[0] for i, x in zip(ids, idx))


def test_clone_and_assign_carry_id_instance_and_flag_not_the_mirror(rec):
    inst = RcInst()
    p = E(rctInst_=inst)
    p.aliasName = "Rc"
    p._BookTaskID()
    p._utaskMirror = "MIRROR"
    c = p.CloneProfile()
    assert type(c) is E and c is not p
    assert ext_fields(c) == [True, inst, None, p._bookedTaskID, p._bookedTaskIndex]
    assert c.aliasName == "Rc"
    c._BookTaskID()
    assert c._bookedTaskID == p._bookedTaskID
    # An own booking is replaced by the source's.
    t = E()
    t._BookTaskID()
    assert t._AssignProfile(p) is t and t._bookedTaskID == p._bookedTaskID
    assert rec == []
    # Plain configurations are refused silently, frozen targets with the freeze error.
    assert E()._AssignProfile(C()) is None and rec == []
    f = E()
    f._Freeze()
    assert f._AssignProfile(p) is None
    assert rec == [["UE_00185", db_text("eLogMsg_XTaskCfgBase_TID_009")]]


def test_assign_from_a_frozen_main_profile(rec):
    src = E(bMainXT_=True, rctInst_="I")
    src._BookTaskID()
    src._Freeze()
    t = E()
    assert t._AssignProfile(src) is t
    assert (t.isFrozen, t.isMainTask) == (True, False)
    assert ext_fields(t) == [True, "I", None, src._bookedTaskID, src._bookedTaskIndex]
    assert rec == [["UE_00185", db_text("eLogMsg_XTaskCfgBase_TID_009")]]
    # A main-task source marks a changeable target.
    m = E(bMainXT_=True)
    u = E()
    u._AssignProfile(m)
    assert u.isMainTask


def test_text_form_and_clean_up(rec):
    line = db_text("eXTaskCfgBase_ToString_15", db_text("eXTaskConfExt_ToString_02"), "{}")
    p = E(rctInst_="I")
    assert str(p) == p.ToString() == C.ToString(p) + line.format("True")
    assert E().ToString().endswith(line.format("False"))
    p._utaskMirror = "M"
    p._BookTaskID()
    p._CleanUp()
    assert ext_fields(p) == [False, None, None, None, None] and not p.isValid
    assert p.ToString().endswith(line.format("False"))
    assert p.CloneProfile() is None
    p._CleanUp()
    assert rec == []
    with pytest.raises(AttributeError):
        p._XTaskConfExt__tid = 5
    # The mirror link is stored unchecked, and cleared by None.
    q = E()
    q._utaskMirror = 42
    assert q._utaskMirror == 42
    q._utaskMirror = None
    assert q._utaskMirror is None


def test_timing_card_from_the_extended_profile():
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    p = E()
    p.runPhaseFrequencyMS = 0.2
    p.runPhaseMaxProcessingTimeMS = 30
    s = _TaskXSheet(xtPrfExt_=p)
    assert s.isValid
    assert (s.runPhaseFreqMS, s.runPhaseMaxProcTimeMS) == (200, 30)
