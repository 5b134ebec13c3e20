"""Subsystem deputy base: construction and its refusals, the mapping of scope
steps to injection commands, the deputy's state and the hook."""
import pytest

from lifeguard_support import PASS
import _rfw.fwssys.fwcore.lc.lifessysdeputy as ld
import zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lifessysdeputy as ld_full
from _rfw.fwssys.fwcore.lc.lifedefines import _ELcScope as S
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K, _ESubSysID, _FwIntEnum
from _rfw.fwssys.fwcore.types.commontypes2 import _ProtAbsSlotsObject

D = ld._LifeSSysDeputy
ST = D._ELifeSSysDeputyState
CFG = object()  # handed through unchecked


class Recording(D):
    """A deputy whose hook records its commands and answers as told."""
    __slots__ = ("log", "answer")

    def __init__(self, highest, answer=True, sid=_ESubSysID.eLogging):
        self.log, self.answer = [], answer
        super().__init__(PASS, sid, highest)

    def _ProcDeputyCmd(self, tgtScope_, dinjCmd_, subsysCfg_):
        self.log.append((tgtScope_, dinjCmd_, subsysCfg_))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_module_and_state_enumeration():
    assert ld is ld_full and [k for k in vars(ld) if not k.startswith("__")] == ["_LifeSSysDeputy"]
    assert D.__bases__ == (_ProtAbsSlotsObject,) and D.__slots__ == ("__sid", "__st", "__hs")
    assert issubclass(ST, _FwIntEnum) and ST.__qualname__ == "_LifeSSysDeputy._ELifeSSysDeputyState"
    assert [(m.name, m.value) for m in ST] == [("eSSysDFailed", -1), ("eIdle", 0), ("eInjected", 1),
                                               ("eReInjected", 2), ("eDeInjected", 3)]
    assert [(m.isIdle, m.isSSysDFailed) for m in ST] == [(False, True), (True, False), (False, False),
                                                         (False, False), (False, False)]


def test_construction():
    d = Recording(S.eSemiIPC)
    assert (d.deputyID, d.highestScope, d._deputyState, d.isDeputyIdle, d.isDeputyFailed) == (
        _ESubSysID.eLogging, S.eSemiIPC, ST.eIdle, True, False)
    assert d._ToString() == "" and str(d) == ""
    d.__init__(PASS, _ESubSysID.eIPC, S.eFullIPC)  # a repeated construction changes nothing
    assert (d.deputyID, d.highestScope) == (_ESubSysID.eLogging, S.eSemiIPC)
    d.CleanUpByOwnerRequest(PASS + 1)
    assert d.deputyID is _ESubSysID.eLogging
    d.CleanUpByOwnerRequest(PASS)
    assert (d.deputyID, d.highestScope, d._deputyState, d.isDeputyIdle, d.isDeputyFailed, d._ToString()) == (
        None, None, None, False, False, "")
    assert d.ProcLcScopeUpdateRequest(S.ePreIPC, S.eIdle, CFG) is False and d.log == []


@pytest.mark.parametrize("sid, highest, code", [
    (101, S.eFullIPC, "VFE_00405"),
    ("eIPC", S.eFullIPC, "VFE_00405"),
    (_ESubSysID.eIPC, S.eIdle, "VFE_00406"),
    (_ESubSysID.eIPC, 3, "VFE_00406"),
])
def test_construction_refusals(fw_reports, sid, highest, code):
    d = Recording(highest, sid=sid)
    assert fw_reports == [code]
    assert (d.deputyID, d.highestScope, d._deputyState, d.isDeputyIdle, d.isDeputyFailed, d._myPPass) == (
        None, None, None, False, False, None)
    assert d.ProcLcScopeUpdateRequest(S.ePreIPC, S.eIdle, CFG) is False
    assert fw_reports == [code] and d.log == []


def test_refused_pass_leaves_the_fields_absent(fw_reports):
    d = Recording(S.eFullIPC)
    e = D.__new__(Recording)
    e.log, e.answer = [], True
    D.__init__(e, "no pass", _ESubSysID.eIPC, S.eFullIPC)
    assert fw_reports == ["VFE_00486"]
    assert (e.deputyID, e.highestScope, e._deputyState) == (None, None, None)
    assert d.deputyID is _ESubSysID.eLogging


UP = [(S.eIdle, S.ePreIPC), (S.ePreIPC, S.eSemiIPC), (S.eSemiIPC, S.eFullIPC)]
DOWN = [(S.eFullIPC, S.eSemiIPC), (S.eSemiIPC, S.ePreIPC), (S.ePreIPC, S.eIdle)]
I, R, X, F, N = K.eInject, K.eReInject, K.eDeInject, K.eFinalize, None  # N: no command (eDontCare)

# step -> command for a deputy that is not idle, by its highest scope
STEP_TABLE = {
    S.ePreIPC: [I, N, N, N, X, X],
    S.eSemiIPC: [I, I, N, X, X, X],
    S.eFullIPC: [I, I, I, X, X, X],
}


def command(d, src, tgt, **flags):
    d.log.clear()
    ok = d.ProcLcScopeUpdateRequest(tgt, src, CFG, **flags)
    assert ok is True
    assert len(d.log) <= 1 and all(entry[0] is tgt and entry[2] is CFG for entry in d.log)
    return d.log[0][1] if d.log else None


@pytest.mark.parametrize("highest", list(STEP_TABLE))
def test_step_table_by_highest_scope(highest):
    d = Recording(highest)
    d._SetInjected()
    got = [command(d, src, tgt) for src, tgt in UP + DOWN]
    assert got == STEP_TABLE[highest]
    for scope in S:
        assert command(d, scope, scope) is None


def test_up_and_down_within_the_highest_scope_moves_the_state():
    d = Recording(S.eFullIPC)
    states = []
    for src, tgt in UP + DOWN:
        d.ProcLcScopeUpdateRequest(tgt, src, CFG)
        states.append(d._deputyState)
    assert [c for _, c, _ in d.log] == [I, I, I, X, X, X]
    assert states == [ST.eInjected] * 3 + [ST.eDeInjected] * 3


def test_idle_deputy_is_not_told_to_withdraw():
    d = Recording(S.eFullIPC)
    assert [command(d, src, tgt) for src, tgt in DOWN] == [None, None, None]
    assert d._deputyState is ST.eIdle
    d._SetFailed()
    assert command(d, S.eSemiIPC, S.ePreIPC) is X  # a failed deputy is not idle


@pytest.mark.parametrize("highest, src, tgt, flags, expected", [
    (S.eFullIPC, S.eSemiIPC, S.eSemiIPC, {"bForceReinject_": True}, R),
    (S.eFullIPC, S.eSemiIPC, S.eSemiIPC, {"bFinalize_": True}, F),
    (S.eFullIPC, S.eSemiIPC, S.eSemiIPC, {"bForceReinject_": True, "bFinalize_": True}, R),
    (S.ePreIPC, S.eFullIPC, S.eSemiIPC, {"bForceReinject_": True}, R),  # target above the highest scope
    (S.ePreIPC, S.ePreIPC, S.eSemiIPC, {"bForceReinject_": True}, R),
    (S.eFullIPC, S.ePreIPC, S.eSemiIPC, {"bForceReinject_": True}, I),  # a step within: the flag is ignored
    (S.eFullIPC, S.eSemiIPC, S.ePreIPC, {"bFinalize_": True}, X),
    (S.eFullIPC, S.eIdle, S.eFullIPC, {}, I),  # no check of a single step
    (S.ePreIPC, S.eIdle, S.eFullIPC, {"bFinalize_": True}, None),
])
def test_flags_and_their_precedence(highest, src, tgt, flags, expected):
    d = Recording(highest)
    d._SetInjected()
    assert command(d, src, tgt, **flags) is expected


@pytest.mark.parametrize("cmd_flags, after_ok", [
    ({}, ST.eInjected),
    ({"bForceReinject_": True}, ST.eReInjected),
    ({"bFinalize_": True}, ST.eSSysDFailed),  # an accepted finalize leaves the state as it is
])
def test_refusal_marks_failed_and_the_next_accepted_command_recovers(cmd_flags, after_ok):
    d = Recording(S.eFullIPC, answer=False)
    d._SetDeInjected()
    src, tgt = (S.eIdle, S.ePreIPC) if not cmd_flags else (S.eSemiIPC, S.eSemiIPC)
    assert d.ProcLcScopeUpdateRequest(tgt, src, CFG, **cmd_flags) is False
    assert d._deputyState is ST.eSSysDFailed and d.isDeputyFailed and not d.isDeputyIdle
    d.answer = 1  # any true answer
    assert d.ProcLcScopeUpdateRequest(tgt, src, CFG, **cmd_flags) is True
    assert d._deputyState is after_ok


def test_invalid_scopes_are_reported_and_change_nothing(fw_reports):
    d = Recording(S.eFullIPC)
    d._SetInjected()
    for tgt, src in [(2, S.ePreIPC), (S.eSemiIPC, "ePreIPC"), (None, None)]:
        assert d.ProcLcScopeUpdateRequest(tgt, src, CFG) is False
    assert fw_reports == ["VFE_00407"] * 3 and d.log == [] and d._deputyState is ST.eInjected


def test_hook_exception_reaches_the_caller_and_leaves_the_state():
    d = Recording(S.eFullIPC, answer=KeyError("hook"))
    d._SetDeInjected()
    with pytest.raises(KeyError):
        d.ProcLcScopeUpdateRequest(S.ePreIPC, S.eIdle, CFG)
    assert d._deputyState is ST.eDeInjected


def test_base_hook_accepts_every_command():
    d = D(PASS, _ESubSysID.eSupervisor, S.eFullIPC)
    assert d._ProcDeputyCmd(S.eIdle, K.eDeInject, CFG) is True
    seen = []
    for src, tgt, flags in [(S.eIdle, S.ePreIPC, {}), (S.ePreIPC, S.ePreIPC, {"bForceReinject_": True}),
                            (S.ePreIPC, S.eIdle, {})]:
        assert d.ProcLcScopeUpdateRequest(tgt, src, CFG, **flags) is True
        seen.append(d._deputyState)
    assert seen == [ST.eInjected, ST.eReInjected, ST.eDeInjected]
    d.CleanUpByOwnerRequest(PASS)


def test_setters_are_unconditional():
    d = Recording(S.ePreIPC)
    for setter, state in [("_SetFailed", ST.eSSysDFailed), ("_SetDeInjected", ST.eDeInjected),
                          ("_SetReInjected", ST.eReInjected), ("_SetInjected", ST.eInjected)]:
        assert getattr(d, setter)() is None and d._deputyState is state
