"""The framework service base and its class-level service table: the table's
answers and refusals, its definition and removal by dependency injection,
the construction and clean-up of a service, concurrent registrations, the
native look-up table."""
import ctypes
import textwrap
import threading

import pytest

from conftest import run_py
from fwservices_support import kept_dispatcher
from _rfw.fwssys.fwcore.ipc.fws import abstractsvc
from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as F, _ERblType as R
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K

T = FS._CFwsTable
WAIT = 30


@pytest.fixture
def table(fw_reports):
    """No table before and after the test; answers the reported codes."""
    restore = kept_dispatcher()
    FS._DepInjection(K.eDeInject, None, None)
    yield fw_reports
    FS._DepInjection(K.eDeInject, None, None)
    restore()


def define(*ids):
    FS._DepInjection(K.eDeInject, None, None)
    FS._DepInjection(K.eInject, None, list(ids))


class Svc(FS):
    """A service of any runnable type, with the one runnable method it needs."""

    def __init__(self, rblType_=R.eFwLogRDRbl, **kw):
        self.cleaned = 0
        FS.__init__(self, rblType_, **kw)

    def _RunExecutable(self):
        return True

    def _CleanUp(self):
        self.cleaned += 1
        FS._CleanUp(self)


def state():
    return [FS.GetDefinedFwsNum(), T._GetSize()] + [(m.name, FS.IsActiveFws(m)) for m in F if FS.IsDefinedFws(m)]


# ------------------------------------------------------------------ table

def test_answers_without_a_table_are_silent(table):
    for m in F:
        assert (FS.IsDefinedFws(m), FS.IsDefinedFws(m, bWarn_=True), FS.IsActiveFws(m), FS._GetFwsInstance(m)) == (
            False, False, False, None)
        T._SetFwsInst(m, None)
    assert (FS.GetDefinedFwsNum(), T._GetSize(), T._GetSize(bActiveOnly=False)) == (0, 0, 0)
    assert table == []


@pytest.mark.parametrize("bad", [None, 3750, R.eCoreMainRbl, "eSvcMain"])
def test_a_value_that_is_no_service_id_is_refused(table, bad):
    define(*F)
    assert FS.IsDefinedFws(bad) is False and FS.IsActiveFws(bad) is False and FS._GetFwsInstance(bad) is None
    assert T._SetFwsInst(bad, None) is None and FS._ClsDepInjection(K.eInject, bad) is None
    assert table == ["VFE_00155"] * (4 if bad is None else 5)  # None asks the injection for no look-up
    assert FS.GetDefinedFwsNum() == 5


def test_undefined_ids_are_refused_silently_except_by_the_strict_check(table):
    define(F.eSvcMain)
    s = Svc()  # eSvcLogRD: not defined
    assert s._rblType is None and table == ["VFE_00160", "VFE_00155"]
    del table[:]
    assert (FS.IsDefinedFws(F.eSvcDisp, bWarn_=True), FS.IsActiveFws(F.eSvcDisp), FS._GetFwsInstance(F.eSvcDisp)) == (
        False, False, None)
    assert T._CFwsTable__IsValidRequest(F.eSvcDisp, True) is False and table == []
    assert T._CFwsTable__IsValidRequest(F.eSvcDisp, False) is False and table == ["VFE_00156"]
    assert T._CFwsTable__IsValidRequest(F.eSvcMain, False) is True


def test_definition_refusals_and_the_partial_table(table):
    FS._DepInjection(K.eInject, None, [F.eSvcMain, 3751, F.eSvcDisp])
    assert table == ["VFE_00153"] and state() == [1, 0, ("eSvcMain", False)]
    FS._DepInjection(K.eInject, None, list(F))  # a table exists: ignored until it is removed
    assert FS.GetDefinedFwsNum() == 1
    assert FS._DepInjection(K.eInject) is None and FS._DepInjection(K.eInject, None, None) is None
    assert FS._DepInjection(K.eDeInject, F.eSvcMain, list(F)) is None and FS.GetDefinedFwsNum() == 0
    FS._DepInjection(K.eInject, None, [])
    assert FS.GetDefinedFwsNum() == 0 and T._InitTable() is None and FS.GetDefinedFwsNum() == 0
    FS._DepInjection(K.eDeInject, None, None)
    T._InitTable()
    assert state() == [5, 0] + [(m.name, False) for m in F]
    define(F.eSvcDisp, F.eSvcDisp)
    assert FS.GetDefinedFwsNum() == 1 and table == ["VFE_00153"]


def test_registration_rules(table):
    define(F.eSvcLogRD, F.eSvcDisp)
    T._SetFwsInst(F.eSvcDisp, "no service")
    assert table == ["VFE_00151"] and T._GetSize() == 0
    s = Svc()
    assert (s._rblType, s._fwSID, FS._GetFwsInstance(F.eSvcLogRD) is s) == (R.eFwLogRDRbl, F.eSvcLogRD, True)
    assert FS._ClsDepInjection(K.eReInject, F.eSvcLogRD) is s and FS._DepInjection(K.eDontCare, F.eSvcLogRD) is s
    other = Svc(R.eFwDsprRbl)
    for inst in (s, other):
        T._SetFwsInst(F.eSvcLogRD, inst)
    assert table == ["VFE_00151", "VFE_00152", "VFE_00152"] and FS._GetFwsInstance(F.eSvcLogRD) is s
    T._SetFwsInst(F.eSvcMain, None)  # not defined: nothing
    assert state() == [2, 2, ("eSvcLogRD", True), ("eSvcDisp", True)] and len(table) == 3
    # the table forgets its services without cleaning them up
    FS._DepInjection(K.eDeInject, None, None)
    assert state() == [0, 0] and s._fwSID is F.eSvcLogRD and s.cleaned == 0
    for x in (s, other):
        x.CleanUp()
        assert (x._rblType, x._fwSID, x.cleaned) == (None, None, 1)


def test_subsystem_switches_guard_the_dispatcher_and_process_manager_entries():
    out = run_py(textwrap.dedent("""
        import tempfile
        import _rfwa.corerteconfig as rc
        from zeqkitrte.api.cconsts import ERtePolicyID as P
        rc._CoreRteConfig._ConfigureRtePolicy([P.eDisableSubSystemMessaging, P.eDisableSubSystemMultiProcessing])
        import _rfw.fwssys.fwcore.logging.vlogport as vp
        from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
        from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS, _EFwsID as F, _ERblType as R
        from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
        seen = []
        vp._LogOEC = lambda bFatal_, errCode_: seen.append(EC(errCode_).name)
        FS._DepInjection(K.eInject, None, list(F))
        class Svc(FS):
            def __init__(self, t):
                FS.__init__(self, t)
            def _RunExecutable(self):
                return True
        d, p = Svc(R.eFwDsprRbl), Svc(R.eFwProcMgrRbl)
        FS._CFwsTable._SetFwsInst(F.eSvcDisp, None)
        FS._CFwsTable._SetFwsInst(F.eSvcProcMgr, None)
        print(d._rblType, p._rblType, FS._CFwsTable._GetSize(), seen)
    """), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[0] == ("None None 0 ['VFE_00957', 'VFE_00160', 'VFE_00155', 'VFE_00958', "
                                         "'VFE_00160', 'VFE_00155', 'VFE_00957', 'VFE_00958']")


def test_entry_record():
    e = FS._CFwsEntry(F.eSvcDisp)
    assert e.fwsInst is None and e._CFwsEntry__sid is F.eSvcDisp
    e.SetInst("x")
    assert e.fwsInst == "x"
    e.CleanUp()
    assert (e.fwsInst, e._CFwsEntry__sid) == (None, None)
    assert FS._CFwsEntry.__qualname__ == "_AbsFwService._CFwsEntry" and T.__qualname__ == "_AbsFwService._CFwsTable"


# ------------------------------------------------------------ the service

@pytest.mark.parametrize("rblType, codes", [
    (None, ["VFE_00158"]), (3751, ["VFE_00158"]), (R.eUserRbl, ["VFE_00158"]), (R.eFwRbl, ["VFE_00158"]),
])
def test_construction_refuses_a_type_without_a_service_id(table, rblType, codes):
    define(*F)
    s = Svc(rblType)
    assert (s._rblType, s._fwSID, s.cleaned, table, T._GetSize()) == (None, None, 1, codes, 0)
    s.CleanUp()
    assert s.cleaned == 1 and table == codes


def test_construction_failures_of_the_runnable_and_of_the_method_list(table, monkeypatch):
    define(*F)

    class NoRun(FS):
        def __init__(self):
            FS.__init__(self, R.eFwDsprRbl)

    s = NoRun()
    assert (s._rblType, s._fwSID, table[-1], T._GetSize()) == (None, None, "VFE_00159", 0)
    card = _TaskXSheet()
    card.CleanUp()
    assert Svc(txCard_=card)._rblType is None and table[-2:] == ["VFE_00093", "VFE_00159"]
    monkeypatch.setattr(FS, "_AbsFwService__mcamn", ["_RunExecutable", "_NotThere"])
    assert FS._GetMCApiMNL() == ["_RunExecutable", "_NotThere"]
    del table[:]
    assert Svc()._rblType is None and table == ["VFE_00157"] and T._GetSize() == 0


def test_a_second_service_of_one_type_leaves_the_first_registered(table):
    define(*F)
    first = Svc()
    second = Svc()
    assert table == ["VFE_00152", "VFE_00160", "VFE_00155"]
    assert (second._rblType, second._fwSID, second.cleaned) == (None, None, 1)
    assert FS._GetFwsInstance(F.eSvcLogRD) is first and T._GetSize() == 1
    first.CleanUp()
    assert FS.IsActiveFws(F.eSvcLogRD) is False and T._GetSize() == 0 and FS.IsDefinedFws(F.eSvcLogRD)
    assert Svc()._fwSID is F.eSvcLogRD  # the entry takes a new service


def test_card_method_list_and_text_form(table):
    define(*F)
    card = _TaskXSheet(runPhaseFreqMS_=70)
    s = Svc(txCard_=card)
    assert card.isValid and s._xcard is not card and s._xcard.runPhaseFreqMS == 70
    lst = FS._GetMCApiMNL()
    lst.append("x")
    assert FS._GetMCApiMNL() == [] and FS.GetMCApiMNL() == [] and Svc.GetMCApiMNL() == []
    compact, verbose = s._ToString(), s._ToString(bVerbose_=True)
    from _rfw.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    assert (compact, verbose) == (_AbsRunnable._ToString(s, True), _AbsRunnable._ToString(s, False))
    assert s._ToString(annex_="+x") == compact + "+x" and s.ToString() == compact
    s.CleanUp()
    s.CleanUp()
    assert s.cleaned == 1 and state()[1] == 0
    card.CleanUp()


def test_services_of_different_ids_register_at_once(table):
    """Registration is one compare-and-set per entry: services of different
    ids constructed on several threads at the same moment all register."""
    types_ = [R.eFwLogRDRbl, R.eFwDsprRbl, R.eFwProcMgrRbl, R.eFwTmrMgrRbl]
    for _ in range(10):
        define(*F)
        barrier, made = threading.Barrier(len(types_)), {}

        def make(t):
            barrier.wait(WAIT)
            made[t] = Svc(t)

        ts = [threading.Thread(target=make, args=(t,)) for t in types_]
        for x in ts:
            x.start()
        for x in ts:
            x.join(WAIT)
        assert not any(x.is_alive() for x in ts)
        assert [made[t]._rblType for t in types_] == types_ and table == []
        assert T._GetSize() == len(types_)
        for s in made.values():
            s.CleanUp()
        assert T._GetSize() == 0


def test_native_table(table):
    class Api(ctypes.Structure):
        _fields_ = [("version", ctypes.c_int),
                    ("GetFwsInstance", ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object)),
                    ("IsActiveFws", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)),
                    ("Generation", ctypes.PYFUNCTYPE(ctypes.c_ulonglong))]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    api = Api.from_address(get(abstractsvc._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.abstractsvc._CAPI"))
    gen = api.Generation()
    define(F.eSvcDisp)
    assert api.Generation() == gen + 1 and api.IsActiveFws(F.eSvcDisp) == 0
    s = Svc(R.eFwDsprRbl)
    assert api.GetFwsInstance(F.eSvcDisp) is s and api.IsActiveFws(F.eSvcDisp) == 1
    assert api.GetFwsInstance(F.eSvcMain) is None and table == []
    assert api.GetFwsInstance(3752) is None and table == ["VFE_00155"]
    s.CleanUp()
    assert api.GetFwsInstance(F.eSvcDisp) is None
