"""Cease states and cease-gate flags of the lifecycle time-limit barriers, and
the declared shape of the dynamic and the cease record."""
import pytest

import _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as lt
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.types.commontypes2 as ct2
from _rfw.fwssys.fwcore.types.commontypes import _FwIntEnum, _FwIntFlag

S = lt._ELcCeaseTLBState
G = lt._ELcCeaseGateFlag

STATES = [  # member, value, compactName, _isNone, _isPrepareCeasing, _isEnterCeasing, _isCeasing, _isDeceased, _isEndingCease
    ("eNone", 0, "None", True, False, False, False, False, False),
    ("eEndingCease", 85490, "EndingCease", False, False, False, False, False, True),
    ("eRFTPrepareCeasing", 85491, "RFTPrepareCeasing", False, True, False, False, False, False),
    ("eEnterCeasing", 85492, "EnterCeasing", False, False, True, False, False, False),
    ("ePreShutdownPhase", 85493, "PreShutdownPhase", False, False, False, True, False, False),
    ("eShutdownPhase", 85494, "ShutdownPhase", False, False, False, True, False, False),
    ("eDeceased", 85495, "Deceased", False, False, False, False, True, False),
]


def test_cease_states_table():
    assert issubclass(S, _FwIntEnum)
    assert [m.name for m in S] == [row[0] for row in STATES]
    for name, value, compact, *flags in STATES:
        m = S[name]
        assert m == value and S(value) is m and m.compactName == compact
        assert [m._isNone, m._isPrepareCeasing, m._isEnterCeasing, m._isCeasing, m._isDeceased,
                m._isEndingCease] == flags
    # the regular sequence follows the values upwards; nothing lies above eDeceased
    assert S(S.eShutdownPhase + 1) is S.eDeceased
    assert S(S.eEndingCease + 1) is S.eRFTPrepareCeasing
    with pytest.raises(ValueError):
        S(S.eDeceased + 1)


GATES = [  # member, value, compactName, _isNone, _isCeasingGate, _isPreShutdownGate
    ("ebfNone", 0, "None", True, False, False),
    ("ebfCeasingGate", 1, "CeasingGate", False, True, False),
    ("ebfPreShutdownGate", 2, "PreShutdownGate", False, False, True),
    ("ebfShutdownGate", 4, "ShutdownGate", False, False, False),
]


def test_gate_flags_table():
    assert issubclass(G, _FwIntFlag)
    for name, value, compact, *flags in GATES:
        m = G[name]
        assert m == value and G(value) is m and m.compactName == compact
        assert [m._isNone, m._isCeasingGate, m._isPreShutdownGate] == flags
    assert S.eNone == G.ebfNone == 0 and S.eNone._isNone and G.ebfNone._isNone


@pytest.mark.parametrize("mask, ceasing, preShutdown, shutdown", [
    (G.ebfNone, False, False, False),
    (G.ebfCeasingGate, True, False, False),
    (G.ebfCeasingGate | G.ebfShutdownGate, True, False, True),
    (G.ebfCeasingGate | G.ebfPreShutdownGate | G.ebfShutdownGate, True, True, True),
])
def test_gate_tests(mask, ceasing, preShutdown, shutdown):
    assert G._IsCeasingGateSet(mask) is ceasing
    assert G._IsPreShutdownGateSet(mask) is preShutdown
    assert G._IsShutdownGateSet(mask) is shutdown
    if bin(mask).count("1") > 1:
        assert not mask._isCeasingGate and not mask._isPreShutdownGate and not mask._isNone


def test_add_gate_returns_new_mask():
    mask = G.ebfNone
    new = G.AddLcCeaseGateFlag(mask, G.ebfCeasingGate)
    assert new is G.ebfCeasingGate and mask is G.ebfNone
    assert G.AddLcCeaseGateFlag(new, G.ebfCeasingGate) == new
    both = G.AddLcCeaseGateFlag(G.ebfShutdownGate, G.ebfCeasingGate)
    assert both == 5 and G._IsShutdownGateSet(both) and G._IsCeasingGateSet(both)
    with pytest.raises(TypeError):
        G._IsCeasingGateSet()


def test_gate_operations_with_foreign_values(monkeypatch):
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    import _rfw.fwssys.fwcore.logging.logport as lp
    for fn in ("_LogBadUseEC", "_LogErrorEC", "_LogFatalEC", "_LogImplErrorEC"):
        monkeypatch.setattr(lp, fn, lambda errCode_, msg_=None: got.append(errCode_.name))
    assert G._IsCeasingGateSet(1) is False
    assert G.AddLcCeaseGateFlag(5, G.ebfCeasingGate) is None
    import enum

    class Other(enum.IntFlag):
        X = 1

    assert G._IsCeasingGateSet(Other.X) is False
    assert G.AddLcCeaseGateFlag(G.ebfNone, Other.X) is None
    assert "FE_00424" in got and "FE_00425" in got


@pytest.mark.parametrize("cls, fields, classAttrs", [
    (lt._LcDynamicTLB, ("__st", "__bC", "__ut", "__tst", "__xph", "__xrn"), {"_LcDynamicTLB__sgltn": None, "_dtlb": None}),
    (lt._LcCeaseTLB, ("__ut", "__tst", "__md", "__cst", "__cac", "__cgf"), {"_LcCeaseTLB__sgltn": None}),
])
def test_declared_records(cls, fields, classAttrs):
    assert cls.__bases__ == (ct2._AbsSlotsObject,)
    assert cls.__slots__ == fields
    for name, value in classAttrs.items():
        assert getattr(cls, name) is value
    # nothing of the records' behaviour pretends to exist yet
    with pytest.raises(AttributeError):
        getattr(cls, "ceaseState" if cls is lt._LcCeaseTLB else "_CreateTLB")


def test_loads_alone(py_run):
    r = py_run("import sys, _rfw.fwssys.fwcore.lc.lcmn.lifemontlb as m, zeqkitrte._vexa._rfw.fwssys.fwcore.lc.lcmn.lifemontlb as f\n"
               "assert m is f\n"
               "assert not any(n.endswith(('acoretask', 'svcsshare')) for n in sys.modules)\n"
               "print(sys._is_gil_enabled())")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "False"


# ------------------------------------------------------------ life-sign alarm status

def test_alarm_status_update_sequence():
    from _rfw.fwssys.fwcore.lc.lcmn.lifemontlb import _TlbAlarmStatus
    a = _TlbAlarmStatus()
    assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
            a._lsAlarmToggleCounter) == (False, True, False, 0, 0)
    # (counter, overshoot) -> (on, off, changed, counter, updates since last change)
    steps = [
        ((0, 0), (False, True, False, 0, 1)),
        ((1, 150), (True, False, False, 1, 2)),   # 0 -> positive is not flagged
        ((2, 180), (True, False, True, 2, 0)),    # a positive overshoot changes
        ((3, 180), (True, False, False, 3, 1)),   # the counter alone changes nothing
        ((0, 0), (False, True, True, 0, 0)),      # back to 0 is flagged
        ((0, 0), (False, True, False, 0, 1)),
    ]
    for (ctr, diff), expected in steps:
        assert a._UpdateLSA(ctr, diff) is None
        assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
                a._lsAlarmToggleCounter) == expected
    with pytest.raises(TypeError):
        a._UpdateLSA(ctrLSA_=1, diffLSA_=2)
    a.CleanUp()
    a.CleanUp()
    assert (a._isLSAlarmON, a._isLSAlarmOFF, a._isLSAlarmChanged, a._lsAlarmCounter,
            a._lsAlarmToggleCounter) == (False, False, False, None, None)
    assert _TlbAlarmStatus._TlbAlarmStatus__bIVFLC is True
