"""Task profile core and task configuration: defaults, setters with their
rules and refusals, freezing, copying, text form, and the configuration's
forwarding layer.

Reports are recorded by replacing the logging interface's functions; the
scenarios that change the process-wide run-time configuration (messaging
disabled) run in a fresh interpreter."""
import math
import textwrap

import pytest

from conftest import db_text, out_scenario
from _rfw.fwssys.fwmt.api import xtaskconfimpl as X
from _rfw.fwssys.assys.ifs.ifxthread import _ITaskConfig

B = X._XTaskCfgBase
C = X._XTaskConfImpl
F = B._ETaskPrfFlag


@pytest.fixture
def rec(monkeypatch):
    """Reports of the logging interface, in order: [code name, text],
    ["WNG", text] and ["BADUSE", code name]."""
    from _rfw.fwssys.fwcore.logging import logport
    from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode
    seen = []
    monkeypatch.setattr(logport, "_XLogErrorEC",
                        lambda errCode_, msg_=None, bECSM_=False: seen.append([errCode_.name, msg_]))
    monkeypatch.setattr(logport, "_XLogWarning", lambda msg_, bAC_=False: seen.append(["WNG", msg_]))
    monkeypatch.setattr(logport, "_LogBadUseEC",
                        lambda errCode_, msg_=None: seen.append(["BADUSE", _EFwErrorCode(errCode_).name]))
    return seen


QUERIES = ["_isValid", "_isFrozen", "_isMainTask", "_isPrivilegedTask", "_isSyncTask", "_aliasName",
           "_isRunPhaseEnabled", "_isSetupPhaseEnabled", "_isTeardownPhaseEnabled", "_isInternalQueueEnabled",
           "_isExternalQueueEnabled", "_isExternalQueueBlocking", "_isSingleCycleRunPhase",
           "_runPhaseFrequencyMS", "_runPhaseMaxProcessingTimeMS", "_XTaskCfgBase__isDefaultRunFreq"]
NEW = [True, False, False, False, False, None, True, False, False, False, False, False, False, 100, 50, True]
CLEANED = [False, False, False, False, False, None, False, False, False, False, False, False, False, -1, None, False]


def answers(p):
    return [getattr(p, q) for q in QUERIES]


# ============================================================ core profile


def test_new_and_cleaned_up_profile_answer_their_fixed_values(rec):
    p = B()
    assert answers(p) == NEW and p._CheckFreezeState() is True
    assert p._XTaskCfgBase__bm == F.bfDFreq | F.bfRunPhase
    assert (B._GetDefaultRunPhaseFreqMS(), B._GetDefaultRunPhaseMaxProcTimeMS()) == (100, 50)
    p._Freeze()
    p._CleanUp()
    assert answers(p) == CLEANED
    assert p._CheckFreezeState() is False
    p._CleanUp()
    assert answers(p) == CLEANED and rec == []
    # A repeated constructor call never revives a cleaned-up profile.
    p.__init__()
    assert p._isValid is False


def test_fields_are_exactly_four_and_read_only():
    p = B()
    assert B.__slots__ == ("__bm", "__an", "__mpt", "__f")
    with pytest.raises(AttributeError):
        p._XTaskCfgBase__f = 0
    with pytest.raises(AttributeError):
        p.other = 1
    assert p._runPhaseFrequencyMS == 100


def test_flag_enumeration():
    assert [(f.name, f.value) for f in F] == [
        ("bfFrozen", 1), ("bfDFreq", 2), ("bfMainXT", 4), ("bfSyncTask", 8), ("bfRunPhase", 16),
        ("bfIntqueue", 32), ("bfExtQueue", 64), ("bfSetupPhase", 128), ("bfPrivileged", 256),
        ("bfTeardownPhase", 512), ("bfBlockingExtQueue", 1024)]
    assert F.bfNone.value == 0 and F.bfSyncTask.compactName == "SyncTask"
    m = F.AddTaskPrfFlag(F.bfNone, F.bfSyncTask)
    assert m == F.bfSyncTask and F.IsTaskPrfFlagSet(m, F.bfSyncTask)
    assert F.RemoveTaskPrfFlag(m, F.bfSyncTask) == F.bfNone
    assert not any(F.IsTaskPrfFlagSet(mm, F.bfNone) for mm in (F.bfNone, m, F(2047)))
    assert B._ETaskPrfFlag.__qualname__ == "_XTaskCfgBase._ETaskPrfFlag"


def _run_off(p):
    p._isRunPhaseEnabled = False


def _ext_on(p):
    p._isExternalQueueEnabled = True


def _blocking(p):
    p._isExternalQueueBlocking = True


def _blocking_with_run(p):
    p._isExternalQueueBlocking = True
    p._isRunPhaseEnabled = True


@pytest.mark.parametrize("build, state, warned", [
    ([], (True, False, False), False),
    ([_ext_on], (True, True, False), False),
    ([_blocking_with_run], (True, True, True), True),
    ([_run_off, _ext_on], (False, True, False), True),
    ([_blocking], (False, True, True), False),
    ([_run_off], (False, False, False), True),
])
def test_freeze_mismatch_table(rec, build, state, warned):
    p = B()
    for step in build:
        step(p)
    assert (p._isRunPhaseEnabled, p._isExternalQueueEnabled, p._isExternalQueueBlocking) == state
    rec.clear()
    p._Freeze()
    assert rec == ([["WNG", db_text("eLogMsg_XTaskCfgBase_TID_010", *state)]] if warned else [])
    assert p._isFrozen
    p._Freeze()
    q = B()
    for step in build:
        step(q)
    q._Freeze(bCheckMM_=False)
    assert len(rec) == (1 if warned else 0) and q._isFrozen


def test_freeze_warning_arguments_and_no_check(rec):
    p = B()
    p._isRunPhaseEnabled = False
    p._Freeze()
    assert rec == [["WNG", db_text("eLogMsg_XTaskCfgBase_TID_010", "False", "False", "False")]]
    rec.clear()
    q = B()
    q._isRunPhaseEnabled = False
    q._Freeze(False)
    assert rec == [] and q._isFrozen


def test_freezing_an_invalid_profile_reports_bad_use_and_stays_invalid(rec):
    p = B()
    p._CleanUp()
    p._Freeze()
    assert rec == [["WNG", db_text("eLogMsg_XTaskCfgBase_TID_010", "False", "False", "False")],
                   ["BADUSE", "FE_00103"]]
    assert (p._isValid, p._isFrozen, p._XTaskCfgBase__bm) == (False, False, None)


def test_frozen_profile_refuses_every_change_once_per_call(rec):
    p = B()
    p._aliasName = "Before"
    p._Freeze()
    rec.clear()
    frozen = [["UE_00185", db_text("eLogMsg_XTaskCfgBase_TID_009")]]
    for name, value in [("_aliasName", "a b"), ("_isSyncTask", True), ("_runPhaseFrequencyMS", "x"),
                        ("_isExternalQueueBlocking", True), ("_runPhaseMaxProcessingTimeMS", 0)]:
        setattr(p, name, value)
        assert rec == frozen, name
        rec.clear()
    p._SetMainXTask(True)
    assert rec == frozen and not p._isMainTask
    assert (p._isValid, p._isFrozen, p._aliasName) == (True, True, "Before")


def test_invalid_profile_ignores_every_change_silently(rec):
    p = B()
    p._CleanUp()
    for name, value in [("_aliasName", "a"), ("_isSyncTask", True), ("_runPhaseFrequencyMS", -1),
                        ("_isExternalQueueEnabled", True), ("_isPrivilegedTask", True)]:
        setattr(p, name, value)
    p._SetMainXTask(True)
    assert rec == [] and answers(p) == CLEANED


# ============================================================ setters


def refusal(code, tid, *args):
    return [code, db_text(tid, *args)]


@pytest.mark.parametrize("name, value, report", [
    ("_runPhaseFrequencyMS", "10", refusal("UE_00181", "eLogMsg_XTaskCfgBase_TID_006", "str")),
    ("_runPhaseFrequencyMS", None, refusal("UE_00181", "eLogMsg_XTaskCfgBase_TID_006", "NoneType")),
    ("_runPhaseFrequencyMS", -1, refusal("UE_00182", "eLogMsg_XTaskCfgBase_TID_007", -1)),
    ("_runPhaseFrequencyMS", -0.5, refusal("UE_00182", "eLogMsg_XTaskCfgBase_TID_007", -500)),
    ("_runPhaseMaxProcessingTimeMS", [1], refusal("UE_00183", "eLogMsg_XTaskCfgBase_TID_004", "list")),
    ("_runPhaseMaxProcessingTimeMS", 0, refusal("UE_00184", "eLogMsg_XTaskCfgBase_TID_005", 0)),
    ("_runPhaseMaxProcessingTimeMS", 0.0005, refusal("UE_00184", "eLogMsg_XTaskCfgBase_TID_005", 0)),
    ("_aliasName", "", refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "")),
    ("_aliasName", "a b", refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "a b")),
    ("_aliasName", "a\tb", refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "a\tb")),
    ("_aliasName", "a\x01", refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "a\x01")),
    ("_aliasName", 42, refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "42")),
    ("_aliasName", None, refusal("UE_00267", "eLogMsg_XTaskCfgBase_TID_013", "None")),
])
def test_refused_values_report_and_invalidate_for_good(rec, name, value, report):
    p = B()
    setattr(p, name, value)
    assert rec == [report]
    assert answers(p) == CLEANED
    rec.clear()
    p._runPhaseFrequencyMS = 10
    assert rec == [] and not p._isValid


@pytest.mark.parametrize("setter, value, freq, mpt", [
    ("_runPhaseFrequencyMS", 1.5, 1500, 50), ("_runPhaseFrequencyMS", 0.0299, 29, 50),
    ("_runPhaseFrequencyMS", -0.0005, 0, 50), ("_runPhaseFrequencyMS", True, 1, 50),
    ("_runPhaseFrequencyMS", 10 ** 12, 10 ** 12, 50), ("_runPhaseMaxProcessingTimeMS", 1, 100, 1),
    ("_runPhaseMaxProcessingTimeMS", 2.5, 100, 2500),
])
def test_times_in_seconds_and_milliseconds(rec, setter, value, freq, mpt):
    class Secs(float):
        pass
    for v in (value, Secs(value)) if isinstance(value, float) else (value,):
        p = B()
        setattr(p, setter, v)
        assert (p._runPhaseFrequencyMS, p._runPhaseMaxProcessingTimeMS, rec) == (freq, mpt, [])
        assert type(p._runPhaseFrequencyMS) is int
        assert p._XTaskCfgBase__isDefaultRunFreq is (setter != "_runPhaseFrequencyMS")


# Values out of range (not finite, or beyond 10^12 ms, which the framework could
# not turn into nanoseconds and add to a clock reading without overflow) are
# refused like any other invalid value: reported with code and text, the
# profile invalidated; nothing raises.
@pytest.mark.parametrize("value", [math.inf, -math.inf, math.nan, 10 ** 12 + 1, 10 ** 30, 1e9 + 0.5,
                                   9223372036855])
@pytest.mark.parametrize("setter, code, tid", [("_runPhaseFrequencyMS", "UE_00182", "eLogMsg_XTaskCfgBase_TID_014"),
                                               ("_runPhaseMaxProcessingTimeMS", "UE_00184",
                                                "eLogMsg_XTaskCfgBase_TID_015")])
def test_out_of_range_values_are_refused_and_invalidate(rec, setter, code, tid, value):
    p = B()
    setattr(p, setter, value)
    assert rec == [refusal(code, tid, repr(value), 10 ** 12)]
    assert answers(p) == CLEANED


def test_sync_task_rules(rec):
    p = B()
    p._isSyncTask = True
    assert (p._isSyncTask, p._runPhaseFrequencyMS, p._isSingleCycleRunPhase,
            p._XTaskCfgBase__isDefaultRunFreq) == (True, 0, True, False)
    p._isSyncTask = False
    assert (p._isSyncTask, p._runPhaseFrequencyMS) == (False, 0)
    for first in (200, 100):
        q = B()
        q._runPhaseFrequencyMS = first
        q._isSyncTask = 1
        assert (q._isSyncTask, q._runPhaseFrequencyMS) == (True, first)
    assert rec == []
    # A synchronous task and a blocking external queue, in both orders.
    for order in (("_isSyncTask", "_isExternalQueueBlocking"), ("_isExternalQueueBlocking", "_isSyncTask")):
        r = B()
        for name in order:
            setattr(r, name, True)
        assert rec == [refusal("UE_00179", "eLogMsg_XTaskCfgBase_TID_012")] and not r._isValid
        rec.clear()


def test_queue_setters_nested_effects(rec):
    p = B()
    p._isExternalQueueBlocking = True
    assert (p._isExternalQueueEnabled, p._isRunPhaseEnabled, p._isExternalQueueBlocking, p._runPhaseFrequencyMS,
            p._XTaskCfgBase__isDefaultRunFreq) == (True, False, True, 100, True)
    # Frequency 0 is ignored on a blocking queue.
    p._runPhaseFrequencyMS = 0.0
    assert p._runPhaseFrequencyMS == 100 and rec == []
    # Switching the queue off also ends blocking and brings the run phase back.
    p._isExternalQueueEnabled = False
    assert (p._isExternalQueueEnabled, p._isExternalQueueBlocking, p._isRunPhaseEnabled) == (False, False, True)
    q = B()
    q._runPhaseFrequencyMS = 0
    q._isExternalQueueBlocking = True
    assert (q._runPhaseFrequencyMS, q._XTaskCfgBase__isDefaultRunFreq) == (100, False)
    # Not blocking enables the run phase, even when it was never blocking.
    r = B()
    r._isRunPhaseEnabled = False
    r._isExternalQueueBlocking = False
    assert r._isRunPhaseEnabled and rec == []
    s = B()
    s._runPhaseFrequencyMS = 0
    assert s._isSingleCycleRunPhase and s._isRunPhaseEnabled
    s._isRunPhaseEnabled = False
    assert s._isSingleCycleRunPhase


def test_main_task_mark_and_plain_flags(rec):
    p = B()
    p._SetMainXTask(True)
    assert p._isMainTask
    p._SetMainXTask(0)
    assert not p._isMainTask
    for name in ("_isPrivilegedTask", "_isSetupPhaseEnabled", "_isTeardownPhaseEnabled"):
        setattr(p, name, "yes")
        assert getattr(p, name) is True
        setattr(p, name, [])
        assert getattr(p, name) is False
    p._aliasName = "Worker_"
    assert p._aliasName == "Worker_" and rec == []


MSG_PRELUDE = textwrap.dedent("""
    import json
    import _rfwa.corerteconfig as rc
    import _rfw.fwssys.fwcore.logging.logport as lp
    from zeqkitrte.api.cconsts import ERtePolicyID as RP
    from _rfw.fwssys.fwmt.api.xtaskconfimpl import _XTaskCfgBase as B, _XTaskConfImpl as C
    REPORTS = []
    lp._XLogErrorEC = lambda errCode_, msg_=None, bECSM_=False: REPORTS.append(msg_)
    # A target whose external queue was set while messaging was enabled.
    KEPT = C()
    KEPT.isExternalQueueEnabled = True
    rc._CoreRteConfig._ConfigureRtePolicy(RP.eDisableSubSystemMessaging)
    OUT = {}
""")


def test_messaging_disabled_queue_setters_copies_and_text():
    out = out_scenario(MSG_PRELUDE, """
        res = []
        for name in ("_isExternalQueueEnabled", "_isExternalQueueBlocking"):
            for v in (True, False):
                p = B()
                setattr(p, name, v)
                res.append(p._isValid)
        OUT["setters"] = res
        from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
        annex = _CoreTDbEngine.GetText(_ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg)
        OUT["reports"] = [len(REPORTS), all(annex in r for r in REPORTS)]
        src = C()
        src.aliasName = "Src"
        OUT["copy"] = [KEPT._AssignProfile(src) is not None, KEPT.aliasName, KEPT.isExternalQueueEnabled,
                       KEPT.isValid]
        OUT["text"] = str(B())
    """)
    assert out["setters"] == [False, False, False, False]
    # The share reports the disabled subsystem once, with the annex text.
    assert out["reports"] == [1, True]
    assert out["copy"] == [True, "Src", True, True]
    assert out["text"] == text_form(["None", "False", "False", "False", "True", "False", "False", "True", "100",
                                     "50"], labels=(2, 3, 11, 5, 14, 6, 7, 4, 12, 13))


# ============================================================ copies and text form


def test_clone_carries_settings_freeze_and_default_frequency_mark(rec):
    p = B()
    p._aliasName = "Alpha"
    p._isSetupPhaseEnabled = True
    p._runPhaseMaxProcessingTimeMS = 20
    p._SetMainXTask(True)
    c = p._Clone()
    assert type(c) is B and c is not p
    assert answers(c) == [True, False, False, False, False, "Alpha", True, True, False, False, False, False, False,
                          100, 20, True]
    # A frozen mismatching source (blocking queue, run phase on) gives a
    # frozen clone without the warning.
    p._isExternalQueueBlocking = True
    p._isRunPhaseEnabled = True
    p._Freeze(False)
    rec.clear()
    f = p._Clone()
    assert (f._isFrozen, f._isExternalQueueBlocking, f._isMainTask, rec) == (True, True, False, [])
    # Copying a queue that is not blocking switches the run phase on again.
    r = B()
    r._isRunPhaseEnabled = False
    assert r._Clone()._isRunPhaseEnabled is True
    q = B()
    q._runPhaseFrequencyMS = 100
    assert q._Clone()._XTaskCfgBase__isDefaultRunFreq is False


def test_copies_of_a_profile_without_alias_keep_no_alias(rec):
    p = B()
    assert p._Clone()._aliasName is None
    t = C()
    t._AssignProfile(C())
    assert t.aliasName is None
    # An alias the target has stays when the source has none.
    u = B()
    u._aliasName = "Kept"
    assert u._AssignProfile(C()) is u and u._aliasName == "Kept"
    assert rec == []


def test_clone_of_invalid_and_blocking_profiles(rec):
    p = B()
    p._CleanUp()
    assert answers(p._Clone()) == NEW
    b = B()
    b._isExternalQueueBlocking = True
    b._isRunPhaseEnabled = True
    c = b._Clone()
    assert (c._isRunPhaseEnabled, c._isExternalQueueBlocking) == (False, True)


def test_assign_profile_rules(rec):
    src = C()
    src.isSyncTask = True
    src.runPhaseFrequencyMS = 0
    t = B()
    t._isExternalQueueBlocking = True
    rec.clear()
    assert t._AssignProfile(src) is t
    # The default-frequency step then meets a mask without value: bad use.
    assert rec == [refusal("UE_00179", "eLogMsg_XTaskCfgBase_TID_012"), ["BADUSE", "FE_00103"]]
    assert not t._isValid
    rec.clear()
    # Refused at the start: a plain core profile, an invalid source, a frozen target.
    for source in (B(), 5, None):
        assert B()._AssignProfile(source) is None
    bad = C()
    bad._CleanUp()
    assert B()._AssignProfile(bad) is None
    assert rec == []
    fz = B()
    fz._Freeze()
    assert fz._AssignProfile(C()) is None
    assert rec == [["UE_00185", db_text("eLogMsg_XTaskCfgBase_TID_009")]]
    # A never set frequency leaves no default mark after the copy.
    u = B()
    u._AssignProfile(C())
    assert u._XTaskCfgBase__isDefaultRunFreq is False
    u._isSyncTask = True
    assert u._runPhaseFrequencyMS == 100
    # A frozen source freezes the target without the warning and no main mark.
    m = C()
    m._SetMainXTask(True)
    m.isSetupPhaseEnabled = True
    m._Freeze()
    rec.clear()
    v = B()
    assert v._AssignProfile(m) is v
    assert (v._isFrozen, v._isMainTask, v._isSetupPhaseEnabled, rec) == (True, False, True, [])


LABELS = (2, 3, 11, 5, 14, 6, 7, 4, 8, 9, 10, 12, 13)


def text_form(values, labels=LABELS):
    """The text form the profile should give: heading, then one entry per
    label with its value."""
    return db_text("eXTaskCfgBase_ToString_01") + "".join(
        db_text("eXTaskCfgBase_ToString_15", db_text("eXTaskCfgBase_ToString_%02d" % n), v)
        for n, v in zip(labels, values))


def test_text_form_of_new_and_invalid_profiles():
    p = B()
    assert str(p) == p._ToString() == text_form(["None", "False", "False", "False", "True", "False", "False",
                                                 "True", "False", "False", "False", "100", "50"])
    p._CleanUp()
    assert p._ToString() == text_form(["None", "False", "False", "False", "False", "False", "False", "True",
                                       "False", "False", "False", "-1", "None"])
    q = B()
    q._aliasName = "Named"
    q._isExternalQueueBlocking = True
    assert q._ToString() == text_form(["Named", "False", "False", "False", "False", "False", "False", "True",
                                       "False", "True", "True", "100", "50"])


# ============================================================ configuration


IMPL_QUERIES = ["isValid", "isFrozen", "isMainTask", "isPrivilegedTask", "isSyncTask", "aliasName",
                "isRunPhaseEnabled", "isSetupPhaseEnabled", "isTeardownPhaseEnabled", "isInternalQueueEnabled",
                "isExternalQueueEnabled", "isExternalQueueBlocking", "isCyclicRunPhase", "isSingleCycleRunPhase",
                "runPhaseFrequencyMS", "runPhaseMaxProcessingTimeMS"]


def impl_answers(c):
    return [getattr(c, q) for q in IMPL_QUERIES]


def test_configuration_defaults_clean_up_and_static_queries(rec):
    c = C()
    assert isinstance(c, _ITaskConfig)
    assert impl_answers(c) == [True, False, False, False, False, None, True, False, False, False, False, False,
                               True, False, 100, 50]
    assert (C.GetDefaultRunPhaseFrequencyMS(), c.GetDefaultRunPhaseFrequencyMS()) == (100, 100)
    assert (C.GetDefaultRunPhaseMaxProcessingTimeMS(), c.GetDefaultRunPhaseMaxProcessingTimeMS()) == (50, 50)
    c._CleanUp()
    assert impl_answers(c) == [False, False, False, False, False, None, False, False, False, False, False, False,
                               True, False, -1, None]
    assert c._CheckFreezeState() is False and rec == []
    core = c._XTaskConfImpl__b
    c.__init__()
    assert c._XTaskConfImpl__b is core and not c.isValid
    with pytest.raises(AttributeError):
        c._XTaskConfImpl__b = B()


@pytest.mark.parametrize("value, expected", [(1, True), (0, False), ("", False), ("x", True), (None, False),
                                             ([0], True)])
def test_configuration_boolean_setters_pass_truth_values(rec, value, expected):
    for name in ("isPrivilegedTask", "isSyncTask", "isSetupPhaseEnabled", "isTeardownPhaseEnabled",
                 "isExternalQueueEnabled"):
        c = C()
        setattr(c, name, value)
        assert getattr(c, name) is expected, name
    assert rec == []


def test_configuration_single_cycle_freeze_and_forwarding(rec):
    c = C()
    c.runPhaseFrequencyMS = 0
    assert (c.isSingleCycleRunPhase, c.isCyclicRunPhase) == (True, False)
    c.runPhaseFrequencyMS = 0.25
    assert (c.isSingleCycleRunPhase, c.isCyclicRunPhase, c.runPhaseFrequencyMS) == (False, True, 250)
    c.aliasName = "Cfg"
    c.runPhaseMaxProcessingTimeMS = 7
    c._Freeze()
    rec.clear()
    c.aliasName = "Other"
    c.isPrivilegedTask = True
    assert (c.aliasName, c.isPrivilegedTask, c._CheckFreezeState()) == ("Cfg", False, False)
    assert [r[0] for r in rec] == ["UE_00185"] * 3
    clone = c.CloneProfile()
    assert type(clone) is B and clone._isFrozen and clone._aliasName == "Cfg"
    assert C()._AssignProfile(clone) is None
    t = C()
    assert t._AssignProfile(c) is t._XTaskConfImpl__b
    assert str(c) == c.ToString() == c._XTaskConfImpl__b._ToString()


def test_configuration_text_conversion_uses_the_derived_text():
    class Derived(C):
        def ToString(self):
            return "derived"
    assert str(Derived()) == "derived"



def test_racing_writers_and_readers_never_corrupt_a_profile(rec):
    """No lock guards a profile: writers racing on one profile (setters, copy,
    clean-up) and readers of its queries on other threads get answers of the
    kinds the queries have, and every thread ends."""
    import threading
    p = C()
    stop = threading.Event()
    bad = []

    def writer(i):
        for n in range(1500):
            p.isSetupPhaseEnabled = n % 2
            p.runPhaseFrequencyMS = n % 7 + 1
            p.aliasName = "W%d_%d" % (i, n)
            if i == 0 and n == 1000:
                p._CleanUp()

    def reader():
        while not stop.is_set():
            f, a, v = p.runPhaseFrequencyMS, p.aliasName, p.isValid
            if not (f is None or isinstance(f, int)) or not (a is None or isinstance(a, str)) or v not in (True, False):
                bad.append((f, a, v))
            str(p)

    ws = [threading.Thread(target=writer, args=(i,)) for i in range(3)]
    rs = [threading.Thread(target=reader) for _ in range(3)]
    for t in ws + rs:
        t.start()
    for t in ws:
        t.join(timeout=60)
    stop.set()
    for t in rs:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in ws + rs)
    assert bad == []
