"""The state of a child process and its holder: the state enumeration's
members and properties, the holder's construction checks, the state change
with its argument check, the alive-mismatch flag against a host process
whose aliveness the test controls, and the clean-up with an own and a
supplied mutex. No child process is started."""
import multiprocessing
import multiprocessing.process
import sys
import threading

import pytest

from _rfw.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from _rfw.fwssys.fwmp.xprocstatus import _EPState as S, _XProcStatus


class Host(multiprocessing.process.BaseProcess):
    """A process object that is never started: the test sets its aliveness
    and counts the queries."""

    def __init__(self, alive=False):
        super().__init__()
        self.alive, self.asked = alive, 0

    def is_alive(self):
        self.asked += 1
        return self.alive


def mismatch(h):
    return h._XProcStatus__bM


def test_state_members_and_properties():
    assert [(m.name, m.value) for m in S] == [
        ("ePInitialized", 30), ("ePRunning", 31), ("ePDone", 32), ("ePFailed", 33), ("ePTermByCmd", 34)]
    props = ("isPStarted", "isPRunning", "isPDone", "isPFailed", "isPTerminated", "isPTerminatedByCmd")
    table = {
        S.ePInitialized: (False, False, False, False, False, False),
        S.ePRunning: (True, True, False, False, False, False),
        S.ePDone: (True, False, True, False, True, False),
        S.ePFailed: (True, False, False, True, True, False),
        S.ePTermByCmd: (True, False, False, False, True, True),
    }
    for member, expected in table.items():
        assert tuple(getattr(member, p) for p in props) == expected, member
    assert S.ePRunning == 31 and S(33) is S.ePFailed


def test_default_holder_and_module_identity():
    h = _XProcStatus()
    assert h.isValid and h.GetPStateID() is S.ePInitialized
    assert h._XProcStatus__bA is True and h._XProcStatus__h is None and mismatch(h) is False
    assert _XProcStatus.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwmp.xprocstatus"
    import zeqkitrte._vexa._rfw.fwssys.fwmp.xprocstatus as full
    assert full is sys.modules["_rfw.fwssys.fwmp.xprocstatus"]
    assert not sys._is_gil_enabled()


@pytest.mark.parametrize("kwargs", [
    dict(xpState_=31, hostProc_=object()),   # the first failing check ends the checks
    dict(hostProc_=object()),
    dict(hostProc_=Host(), mtx_=threading.Lock()),
], ids=["integer state", "not a process", "not a mutex"])
def test_construction_checks(fw_reports, kwargs):
    h = _XProcStatus(**kwargs)
    assert fw_reports == ["FE_00103"]
    assert not h.isValid and h.GetPStateID() is None and h.SetGetPStateID(S.ePDone) is None
    assert all(getattr(h, "_XProcStatus__" + f) is None for f in ("st", "ma", "h", "bM", "bA"))
    h.CleanUp()
    assert fw_reports == ["FE_00103"]


def test_every_process_class_of_the_interpreter_is_accepted(fw_reports):
    hosts = [multiprocessing.Process(), multiprocessing.get_context("spawn").Process(),
             multiprocessing.get_context("forkserver").Process()]
    for host in hosts:
        h = _XProcStatus(hostProc_=host)
        assert h.isValid and h.GetPStateID() is S.ePInitialized
        h.CleanUp()
    assert fw_reports == []


def test_state_changes_without_transition_table(fw_reports):
    h = _XProcStatus(hostProc_=Host())
    for new in (S.ePDone, S.ePRunning, S.ePRunning, S.ePInitialized, S.ePTermByCmd):
        assert h.SetGetPStateID(new) is new
        assert h.GetPStateID() is new
    assert fw_reports == []
    assert h.SetGetPStateID(33) is None
    assert fw_reports == ["FE_00103"] and h.GetPStateID() is S.ePTermByCmd


def test_alive_mismatch_flag():
    host = Host(alive=True)
    h = _XProcStatus(hostProc_=host)
    h.GetPStateID()
    assert mismatch(h) is True          # running host, state initialised
    h.SetGetPStateID(S.ePRunning)
    assert mismatch(h) is False         # running host, state running
    host.alive = False
    h.GetPStateID()
    assert mismatch(h) is True          # ended host, state still running
    h._UnsetHostProcess()
    asked = host.asked
    h.GetPStateID()
    assert mismatch(h) is True and host.asked == asked  # no host: no query
    # a set with an invalid state queries nothing either
    h2 = _XProcStatus(hostProc_=host)
    asked = host.asked
    h2.SetGetPStateID("x")
    assert host.asked == asked


def test_clean_up_with_own_and_supplied_mutex():
    own = _XProcStatus()
    m = own._XProcStatus__ma
    own.CleanUp()
    assert not own.isValid and own.GetPStateID() is None and own.SetGetPStateID(S.ePDone) is None
    assert m._isValid is False
    own.CleanUp()  # a second clean-up does nothing

    supplied = _Mutex()
    h = _XProcStatus(xpState_=S.ePRunning, mtx_=supplied)
    assert h._XProcStatus__bA is False and h.GetPStateID() is S.ePRunning
    h.CleanUp()
    assert not h.isValid and supplied._isValid
    with supplied:  # still the owner's, and usable
        pass
    supplied.CleanUp()
