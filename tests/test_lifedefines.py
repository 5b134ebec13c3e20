"""Lifecycle definitions: scopes, operation modes, component identifiers and
the lifecycle configuration."""
import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.lc.lifedefines as L
from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine as TDB
from _rfw.fwtdb.coretextid import _ECoreTextID as TID

S, OM, C = L._ELcScope, L._ELcOperationModeID, L._ELcCompID


def test_scopes_and_operation_modes():
    assert [(m.name, int(m)) for m in S] == [("eIdle", 0), ("ePreIPC", 1), ("eSemiIPC", 2), ("eFullIPC", 3)]
    assert [(m.name, int(m)) for m in OM] == [("eLcCeaseMode", -2), ("eIdle", -1), ("eLcNormal", 0),
                                              ("eLcPreShutdown", 1), ("eLcShutdown", 2)]
    assert all(issubclass(c, _FwIntEnum) for c in (S, OM, C))
    props = ["isIdle", "isPreIPC", "isSemiIPC", "isFullIPC", "isIPC"]
    assert [[getattr(m, p) for p in props] for m in S] == [
        [True, False, False, False, False], [False, True, False, False, False],
        [False, False, True, False, True], [False, False, False, True, True]]
    assert [m.lcTransitionalOrder for m in S] == [0, 1, 2, 3]
    assert type(S.eFullIPC.lcTransitionalOrder) is int
    assert [m.compactName for m in S] == ["Idle", "PreIPC", "SemiIPC", "FullIPC"]
    assert OM.eIdle.compactName == "Idle"


COMPONENTS = [
    ("eLifeMgr", -7311, "eLifeMgr", "eELcCompID_LifeMgr"), ("eTMgr", -7411, "eTMgr", "eELcCompID_TMgr"),
    ("eFwSrv", -7511, "eFwSrv", "eELcCompID_FwSrv"), ("eXTask", -7611, "eXTask", "eELcCompID_XTask"),
    ("eMiscComp", -7711, "eMiscComp", "eELcCompID_MiscComp"), ("eLcDMgr", -7312, "eLifeMgr", "eELcCompID_LcDMgr"),
    ("eLcPxy", -7313, "eLifeMgr", "eELcCompID_LcPxy"), ("eCoreMain", -7512, "eFwSrv", "eELcCompID_CoreMain"),
    ("eFwDspr", -7513, "eFwSrv", "eELcCompID_FwDspr"), ("eProcMgr", -7514, "eFwSrv", "eELcCompID_ProcMgr"),
    ("eFwLogRD", -7515, "eFwSrv", "eELcCompID_FwLogRD"), ("eTmrMgr", -7516, "eFwSrv", "eELcCompID_TmrMgr"),
    ("eUThrd", -7612, "eXTask", "eELcCompID_UserThrd"), ("eMainXTask", -7613, "eXTask", "eELcCompID_XMainTask"),
    ("eFwRbl", -7712, "eMiscComp", "eELcCompID_FwRbl"), ("eUserRbl", -7713, "eMiscComp", "eELcCompID_UserRbl"),
    ("eUTRbl", -7714, "eMiscComp", "eELcCompID_UTRbl"), ("eFwThrd", -7715, "eMiscComp", "eELcCompID_FwThrd"),
]


def test_component_ids_groups_and_texts():
    assert [(m.name, int(m)) for m in C] == [(n, v) for n, v, _, _ in COMPONENTS]
    for name, value, head, text in COMPONENTS:
        m = C(value)
        assert m.name == name and m.lcCompGroupID is C[head]
        assert m.compactName == TDB.GetText(TID[text])
    assert C.eMainXTask.compactName == "MainXTask" and C.eUThrd.compactName == "UThrd"
    assert C(-7512) is C.eCoreMain
    preds = {"isXtask": {"eXTask", "eMainXTask"}, "isMainXtask": {"eMainXTask"}, "isUThread": {"eUThrd"},
             "isCoreMain": {"eCoreMain"}, "isTaskManager": {"eTMgr"}}
    for p, names in preds.items():
        assert {m.name for m in C if getattr(m, p)} == names
    with pytest.raises(ValueError):
        C(-7310)


def test_target_scope_is_stored_once_in_a_fresh_interpreter():
    r = run_py(
        "import threading\n"
        "import _rfw.fwssys.fwcore.lc.lifedefines as L\n"
        "assert L._LcConfig._LcConfig__eTargetScope is None\n"
        "got = []\n"
        "b = threading.Barrier(6)\n"
        "def ask():\n"
        "    b.wait(30); got.append(L._LcConfig.GetTargetScope())\n"
        "ts = [threading.Thread(target=ask) for _ in range(6)]\n"
        "[t.start() for t in ts]; [t.join(30) for t in ts]\n"
        "assert got == [L._ELcScope.eFullIPC] * 6\n"
        "assert L._LcConfig._LcConfig__eTargetScope is L._ELcScope.eFullIPC\n"
        "print(L._LcConfig.ToString())\n"
    )
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == TDB.GetText(TID.eLcConfig_ToString).format("FullIPC")


def test_config_text_without_the_text_database(monkeypatch):
    assert "FullIPC" in L._LcConfig.ToString()
    monkeypatch.setattr(TDB, "GetText", staticmethod(lambda fwTxtID_: None))
    assert L._LcConfig.ToString() == "FullIPC"
