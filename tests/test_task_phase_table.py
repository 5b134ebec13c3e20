"""The framework task's native table entries for a queue processing: the
API context and the phase read together answer what the two properties
answer, valid or not; the phase set on change writes and reports a phase
the task does not have yet, exactly as _SetTaskXPhase does, and leaves a
phase it already has alone (no second report to the dynamic record)."""
import ctypes

import pytest

from _rfw.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _ETaskApiContextID as CTX, _ETaskXPhaseID as XPH

from test_rbltaskapi import task_of

OBJ = ctypes.py_object
PP = ctypes.POINTER(ctypes.c_void_p)


class _FwTaskTable(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_int),
        ("taskType", ctypes.c_void_p),
        ("Query", ctypes.PYFUNCTYPE(OBJ, OBJ, ctypes.c_int)),
        ("StatusID", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("ApiContext", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("XPhase", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("SelfCheckResult", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("TaskError", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("SetXPhase", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
        ("SetApiContext", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
        ("IncEuRNumber", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("OwnStatusID", ctypes.PYFUNCTYPE(OBJ, OBJ)),
        ("OwnQuery", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, ctypes.c_int)),
        ("ApiContextAndXPhase", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, PP, PP)),
        ("SetXPhaseOnChange", ctypes.PYFUNCTYPE(ctypes.c_int, OBJ, OBJ)),
    ]


def table():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [OBJ, ctypes.c_char_p]
    t = _FwTaskTable.from_address(get(_CoreTask.__dict__["_AbsCoreTask__capi"], b"zeqkitrte.fwtask.operations"))
    assert t.version == 6 and t.taskType == id(_CoreTask)
    return t


def taken(p):
    """The object of a new reference the table handed out, the reference given back."""
    obj = ctypes.cast(p, OBJ).value
    ctypes.pythonapi.Py_DecRef.argtypes = [OBJ]
    ctypes.pythonapi.Py_DecRef(obj)
    return obj


def ctx_and_phase(t):
    c, p = ctypes.c_void_p(), ctypes.c_void_p()
    assert table().ApiContextAndXPhase(t, ctypes.byref(c), ctypes.byref(p)) == 0
    return taken(c), taken(p)


class Record:
    """A dynamic record double: takes each report through its method."""

    _isDummyTLB = False

    def __init__(self):
        self.reports = []

    def _UpdateDynTLB(self, euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None):
        self.reports.append(xphaseID_)


@pytest.fixture
def task():
    t, _ = task_of(_CoreTask)
    yield t
    if t._CoreTask__md is None:
        t._CoreTask__md = t._AbsCoreTask__mst  # any mutex, so that the clean-up runs through
    t.CleanUp()


# (context set, phase set): including the context that answers the one before it
READS = [(CTX.eRun, XPH.eFwHandling), (CTX.eProcExtQueue, XPH.eRblProcExtQueue),
         (CTX.eDontCare, XPH.eXTaskRun), (None, None)]


@pytest.mark.parametrize("ctx,phase", READS)
def test_context_and_phase_read_together_answer_the_properties(task, ctx, phase):
    task._SetTaskApiContext(CTX.eSetup)
    if ctx is not None:
        task._SetTaskApiContext(ctx)
        task._SetTaskXPhase(phase)
    got = ctx_and_phase(task)
    assert got[0] is task.taskApiContext and got[1] is task.taskXPhase
    if ctx is CTX.eDontCare:
        assert got[0] is CTX.eSetup  # the one before, as the property recalls it


def test_an_invalid_task_reads_neutral(task):
    task._SetTaskXPhase(XPH.eFwHandling)
    task._CoreTask__md = None
    assert ctx_and_phase(task) == (CTX.eDontCare, XPH.eNA) == (task.taskApiContext, task.taskXPhase)


# (phase the task has, phase set, answer, reports)
ON_CHANGE = [
    (XPH.eFwHandling, XPH.eRblProcExtQueue, 1, [XPH.eRblProcExtQueue]),
    (XPH.eRblProcExtQueue, XPH.eFwHandling, 1, [XPH.eFwHandling]),
    (XPH.eFwHandling, XPH.eFwHandling, 0, []),
]


@pytest.mark.parametrize("has,put,answer,reports", ON_CHANGE)
def test_the_phase_set_on_change_writes_and_reports_only_a_change(task, has, put, answer, reports):
    rec = Record()
    task._AbsCoreTask__dtlb = rec
    task._SetTaskXPhase(has)
    assert rec.reports == [has]  # the plain set reports every time
    rec.reports.clear()
    assert table().SetXPhaseOnChange(task, put) == answer
    assert task.taskXPhase is put and rec.reports == reports
    task._SetTaskXPhase(put)
    assert rec.reports == reports + [put]


def test_the_phase_set_on_change_leaves_an_invalid_task_alone(task):
    rec = Record()
    task._AbsCoreTask__dtlb = rec
    task._SetTaskXPhase(XPH.eFwHandling)
    task._CoreTask__md = None
    assert table().SetXPhaseOnChange(task, XPH.eRblRun) == 0
    assert task._AbsCoreTask__tphid is XPH.eFwHandling and rec.reports == [XPH.eFwHandling]
