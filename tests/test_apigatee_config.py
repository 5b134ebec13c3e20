"""The task configuration of the public API (_XTaskConfig): a facade over one
task profile it owns; its defaults, the truth reduction of the flag
setters, a frozen configuration, the two creators, its text form and its
copy. Reports are recorded by replacing the logging interface's functions."""
import pytest

from conftest import db_text
from _rfw.fwssys.assys.ifs.ifxthread import _ITaskConfig
from _rfw.fwssys.fwmt.api import xtaskconfimpl as X
from _rfwg.apigatee import _XTaskConfig


@pytest.fixture
def rec(monkeypatch):
    """Error reports of the logging interface, in order: [code name, text]."""
    from _rfw.fwssys.fwcore.logging import logport
    seen = []
    monkeypatch.setattr(logport, "_XLogErrorEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    return seen


DEFAULTS = {
    "isValid": True, "isFrozen": False, "isMainTask": False, "isPrivilegedTask": False, "isSyncTask": False,
    "aliasName": None, "isRunPhaseEnabled": True, "isSetupPhaseEnabled": False, "isTeardownPhaseEnabled": False,
    "isInternalQueueEnabled": False, "isExternalQueueEnabled": False, "isExternalQueueBlocking": False,
    "isCyclicRunPhase": True, "isSingleCycleRunPhase": False, "runPhaseFrequencyMS": 100,
    "runPhaseMaxProcessingTimeMS": 50,
}
WRITABLE = ["isPrivilegedTask", "isSyncTask", "aliasName", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
            "isExternalQueueEnabled", "isExternalQueueBlocking", "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"]


def settings(c):
    return {n: getattr(c, n) for n in DEFAULTS}


def test_class_shape_and_defaults():
    assert _XTaskConfig.__bases__ == (_ITaskConfig,) and _XTaskConfig.__slots__ == ("__impl",)
    order = [n for n in _XTaskConfig.__dict__ if n in ("__init__", "__str__") or n.startswith(("Get", "_Create"))
             or (n in _ITaskConfig.__dict__ and not n.startswith("__"))]
    assert order == ["__init__", "__str__", *list(DEFAULTS)[:12], "GetDefaultRunPhaseFrequencyMS",
                     "GetDefaultRunPhaseMaxProcessingTimeMS", *list(DEFAULTS)[12:], "CloneProfile",
                     "_AssignProfile", "_CreateSyncTaskProfile", "_CreateAsyncTaskProfile"]
    assert "ToString" not in _XTaskConfig.__dict__
    # the properties replace the interface's; only the writable ones take a value
    for n in DEFAULTS:
        assert isinstance(_XTaskConfig.__dict__[n], property)
        assert (_XTaskConfig.__dict__[n].fset is not None) is (n in WRITABLE), n
    a, b = _XTaskConfig(), _XTaskConfig()
    assert settings(a) == DEFAULTS and a._XTaskConfig__impl is not b._XTaskConfig__impl
    assert type(a._XTaskConfig__impl) is X._XTaskConfImpl
    assert (_XTaskConfig.GetDefaultRunPhaseFrequencyMS(), _XTaskConfig.GetDefaultRunPhaseMaxProcessingTimeMS()) == (
        100, 50)
    with pytest.raises(TypeError):
        _XTaskConfig(None)
    with pytest.raises(AttributeError):   # the held profile is never replaced
        a._XTaskConfig__impl = X._XTaskConfImpl()
    impl = a._XTaskConfig__impl
    a.__init__()
    assert a._XTaskConfig__impl is impl


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize("name", ["isPrivilegedTask", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
                                  "isExternalQueueEnabled"])
def test_flag_setters_hand_on_a_truth_value(monkeypatch, name):
    c = _XTaskConfig()
    impl = c._XTaskConfig__impl
    seen = []
    monkeypatch.setattr(X._XTaskConfImpl, name, property(lambda s: None, lambda s, v: seen.append(v)))
    for value in ("yes", 0, None, [1], 2.5):
        setattr(c, name, value)
    assert seen == [True, False, False, True, True] and all(type(v) is bool for v in seen)
    with pytest.raises(ZeroDivisionError):
        setattr(c, name, NoTruth())
    assert len(seen) == 5 and impl is c._XTaskConfig__impl


def test_setters_reach_the_profile_and_its_rules(rec):
    c = _XTaskConfig()
    c.isSetupPhaseEnabled = "on"
    c.aliasName = "Cfg"
    c.runPhaseFrequencyMS = 0.25                 # seconds, handed on unchanged
    c.runPhaseMaxProcessingTimeMS = 7
    c.isExternalQueueEnabled = 1
    assert (c.isSetupPhaseEnabled, c.aliasName, c.runPhaseFrequencyMS, c.runPhaseMaxProcessingTimeMS,
            c.isExternalQueueEnabled, rec) == (True, "Cfg", 250, 7, True, [])
    c.runPhaseFrequencyMS = -1                   # the profile refuses it and is invalid afterwards
    assert [r[0] for r in rec] == ["UE_00182"] and c.isValid is False


def test_frozen_configuration_refuses_every_setter_once_per_attempt(rec):
    src = X._XTaskConfImpl()
    src.aliasName = "Frozen"
    src._Freeze()
    c = _XTaskConfig()
    assert c._AssignProfile(src) is not None and c.isFrozen is True
    before = settings(c)
    rec.clear()
    frozen = ["UE_00185", db_text("eLogMsg_XTaskCfgBase_TID_009")]
    for name, value in zip(WRITABLE, [True, True, "Other", True, True, True, True, 10, 9]):
        setattr(c, name, value)
        assert rec == [frozen], name
        rec.clear()
    assert settings(c) == before and before["aliasName"] == "Frozen"
    assert c._AssignProfile(_XTaskConfig()) is None and settings(c) == before


def test_assign_profile_copies_from_another_configuration(rec):
    src = _XTaskConfig()
    src.aliasName = "Src"
    src.isSyncTask = True
    dst = _XTaskConfig()
    assert dst._AssignProfile(src) is not None
    assert (dst.aliasName, dst.isSyncTask, dst.isFrozen) == ("Src", True, False)
    assert dst._AssignProfile(object()) is None and dst.aliasName == "Src" and rec == []


# (creator, arguments, expected settings or None)
CREATORS = [
    ("_CreateSyncTaskProfile", {}, dict(isSyncTask=True, isPrivilegedTask=False, aliasName=None,
                                        runPhaseFrequencyMS=0, isSingleCycleRunPhase=True)),
    ("_CreateAsyncTaskProfile", {}, dict(isSyncTask=False, isPrivilegedTask=False, aliasName=None,
                                         runPhaseFrequencyMS=100, isCyclicRunPhase=True)),
    ("_CreateAsyncTaskProfile", dict(runFreqMS_=0), dict(isSyncTask=False, isSingleCycleRunPhase=True)),
    ("_CreateSyncTaskProfile", dict(alias_="Sy", bPrivileged_=1, runFreqMS_=20),
     dict(isSyncTask=True, isPrivilegedTask=True, aliasName="Sy", runPhaseFrequencyMS=20)),
    ("_CreateAsyncTaskProfile", dict(alias_="As", bPrivileged_=True, runFreqMS_=30),
     dict(isSyncTask=False, isPrivilegedTask=True, aliasName="As", runPhaseFrequencyMS=30)),
    ("_CreateSyncTaskProfile", dict(alias_="a b"), None),
    ("_CreateAsyncTaskProfile", dict(alias_="a b"), None),
    ("_CreateSyncTaskProfile", dict(bPrivileged_=None), None),
    ("_CreateAsyncTaskProfile", dict(bPrivileged_=None), None),
    ("_CreateSyncTaskProfile", dict(runFreqMS_=None), None),
    ("_CreateAsyncTaskProfile", dict(runFreqMS_=None), dict(runPhaseFrequencyMS=100, isValid=True)),
]


@pytest.mark.parametrize("creator, kwargs, expected", CREATORS)
def test_creators(rec, creator, kwargs, expected):
    res = getattr(_XTaskConfig, creator)(**kwargs)
    if expected is None:
        assert res is None
        return
    assert type(res) is _XTaskConfig and res.isValid is True and rec == []
    assert {k: getattr(res, k) for k in expected} == expected


def test_text_form_and_clone():
    c = _XTaskConfig()
    c.aliasName = "Txt"
    assert c.ToString() is None
    impl = c._XTaskConfig__impl
    assert str(c) == str(impl) and "Txt" in str(c)
    clone = c.CloneProfile()
    assert type(clone) is X._XTaskCfgBase and clone is not impl and not isinstance(clone, _XTaskConfig)
    clone._aliasName = "Changed"
    assert c.aliasName == "Txt" and clone._aliasName == "Changed"
