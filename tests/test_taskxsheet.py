"""Execution sheet of a task: timings and budget, refusals, injection of the
monitor run pause with the deferred recalculation, clone, start arguments,
setters and concurrent use."""
import re
import threading

import pytest

import _rfw.fwssys.fwcore.logging.vlogport as vp
from _rfw.fwssys.fwcore.base.waitlimit import _Timeout
from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet as S
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwcore.types.commontypes2 import _AbsSlotsObject
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC

MS = 1_000_000  # nanoseconds per millisecond


@pytest.fixture(autouse=True)
def clean_state():
    """No run pause injected and no exit on fatal reports, restored after."""
    exit_on = vp._IsVSystemExitEnabled()
    vp._SetVSystemExitStatus(False)
    S._ClsDepInjection(DI.eDeInject)
    yield
    S._ClsDepInjection(DI.eDeInject)
    vp._SetVSystemExitStatus(exit_on)


def reported(capsys):
    """Codes of the fatal code-only lines printed since the last call."""
    out = capsys.readouterr().out
    return [int(c) for c in re.findall(r"Fatal error occurred, error code: (-?\d+)\.", out)]


def code(name):
    return getattr(EC, name).toSInt


def inject(ms):
    assert S._ClsDepInjection(DI.eInject, ms) is True


def timings(s):
    return (s.runPhaseFreqMS, s.runPhaseMaxProcTimeMS, s.cyclicCeaseTimespanMS,
            s._revisedPerLcMonCycleTotalProcTimespanMS)


# ------------------------------------------------------------- timings

@pytest.mark.parametrize("kwargs, pause, expected", [
    ({}, None, (200, 200, 20, 420)),                                    # 195 > 50: t = 200
    ({}, 80, (200, 200, 20, 420)),
    (dict(bLcMonitor_=True), 50, (50, 20, 20, 95)),                     # t = 20 * 2
    (dict(bLcMonitor_=True), 80, (80, 20, 20, 168)),                    # t = 20 * 4 = 80 -> 88
    (dict(bLcMonitor_=True, runPhaseFreqMS_=30), 50, (30, 20, 20, 75)),
    (dict(runPhaseFreqMS_=20, cceaseFreqMS_=20), None, (20, 20, 20, 65)),
    (dict(runPhaseFreqMS_=20, cceaseFreqMS_=20), 50, (20, 20, 20, 65)),
    (dict(runPhaseFreqMS_=20, cceaseFreqMS_=20), 80, (20, 20, 20, 108)),
    (dict(runPhaseFreqMS_=40, cceaseFreqMS_=20), None, (40, 40, 20, 85)),
    (dict(runPhaseFreqMS_=50, runPhaseMPTMS_=50, cceaseFreqMS_=20), None, (50, 50, 20, 105)),
    (dict(runPhaseFreqMS_=50, runPhaseMPTMS_=52), None, (50, 52, 20, 50)),   # t = 52 * 0
    (dict(runPhaseFreqMS_=50, runPhaseMPTMS_=56), None, (50, 56, 20, 111)),  # t = 56 -> 61
    (dict(runPhaseFreqMS_=10, runPhaseMPTMS_=59), None, (10, 59, 20, 74)),   # 59 -> 64
    (dict(runPhaseFreqMS_=10, runPhaseMPTMS_=100), None, (10, 100, 20, 120)),
    (dict(runPhaseFreqMS_=0), None, (0, 0, 20, 0)),                     # single cycle: no budget
    (dict(runPhaseFreqMS_=_Timeout(0)), None, (0, 0, 20, 0)),           # infinite accepted
    (dict(runPhaseFreqMS_=2.5, runPhaseMPTMS_=_Timeout(30 * MS), cceaseFreqMS_=True + 0), None,
     (2, 30, 1, 2 + 35)),                                               # 30 * (50 // 30) = 30 -> 35
])
def test_timings_and_budget(kwargs, pause, expected, capsys):
    if pause is not None:
        inject(pause)
    s = S(**kwargs)
    assert s.isValid
    assert timings(s) == expected
    assert s.uniqueName == "_TaskXSheet"
    assert s.isLcFailureReportPermissionEnabled is True
    assert reported(capsys) == []


class Cfg:
    def __init__(self, freq, mpt):
        self.runPhaseFrequencyMS, self.runPhaseMaxProcessingTimeMS = freq, mpt


@pytest.mark.parametrize("kwargs, expected", [
    (dict(xtPrfExt_=Cfg(100, 50)), (100, 50, 20, 155)),                 # 50 * 1 -> 55
    (dict(xtPrfExt_=Cfg(30, None)), (30, 30, 20, 96)),                 # 30 * 2 -> 66
    (dict(xtPrfExt_=Cfg(None, None)), (200, 200, 20, 420)),
    (dict(xtPrfExt_=Cfg(100, 50), runPhaseFreqMS_=40, runPhaseMPTMS_=40, cceaseFreqMS_=10), (40, 40, 10, 85)),
    (dict(xtPrfExt_=Cfg(100, 50), bLcMonitor_=True), (60, 20, 20, 60 + 66)),  # the monitor flag wins
])
def test_sheet_from_a_task_configuration(kwargs, expected):
    inject(60)
    s = S(**kwargs)
    assert s.isValid and timings(s) == expected


def test_configuration_is_read_only_for_missing_arguments():
    class Strict:
        @property
        def runPhaseFrequencyMS(self):
            raise AssertionError("read although given")
        runPhaseMaxProcessingTimeMS = 30
    s = S(runPhaseFreqMS_=40, xtPrfExt_=Strict())
    assert timings(s)[:2] == (40, 30)


# ------------------------------------------------------------ refusals

BAD_SHEET = object()


@pytest.mark.parametrize("kwargs, codes, stored", [
    # code, then what the invalid sheet keeps: (rf, mp, cf, name)
    (dict(bLcMonitor_=True), ["VFE_00189"], (None, None, None, None)),
    (dict(bStrictTiming_=1), ["VFE_00190"], (None, None, None, None)),
    (dict(bFRPermission_="yes"), ["VFE_00190"], (None, None, None, None)),
    (dict(runPhaseFreqMS_="20"), ["VFE_00191"], (None, None, None, None)),
    (dict(cceaseFreqMS_=[20]), ["VFE_00191"], (None, None, None, None)),
    (dict(xtPrfExt_=object()), ["VFE_00191"], (None, None, None, None)),
    (dict(runPhaseFreqMS_=-1), ["VFE_00192"], (None, None, None, "_TaskXSheet")),
    (dict(runPhaseFreqMS_=True), ["VFE_00192"], (None, None, None, "_TaskXSheet")),
    (dict(runPhaseFreqMS_=10 ** 30), ["VFE_00192"], (None, None, None, "_TaskXSheet")),
    (dict(runPhaseFreqMS_=float("nan")), ["VFE_00192"], (None, None, None, "_TaskXSheet")),
    (dict(runPhaseMPTMS_=_Timeout(0), uniqueName_="t"), ["VFE_00193"], (200, None, None, "t")),
    (dict(runPhaseMPTMS_=0), ["VFE_00193"], (200, None, None, "_TaskXSheet")),
    (dict(runPhaseMPTMS_=-3), ["VFE_00193"], (200, None, None, "_TaskXSheet")),
    (dict(cceaseFreqMS_=0), ["VFE_00194"], (200, 200, None, "_TaskXSheet")),
    (dict(cceaseFreqMS_=_Timeout(0)), ["VFE_00194"], (200, 200, None, "_TaskXSheet")),
    (dict(cloneBy_="x", bStrictTiming_=2), ["VFE_00187", "VFE_00190"], (None, None, None, None)),
    (dict(cloneBy_=BAD_SHEET, runPhaseFreqMS_="1"), ["VFE_00188", "VFE_00191"], (None, None, None, None)),
])
def test_refusals_leave_an_invalid_sheet(kwargs, codes, stored, capsys):
    if kwargs.get("cloneBy_") is BAD_SHEET:
        bad = S(bStrictTiming_=0)
        capsys.readouterr()
        kwargs = dict(kwargs, cloneBy_=bad)
    s = S(**kwargs)
    assert reported(capsys) == [code(c) for c in codes]
    assert s.isValid is False
    assert (s.runPhaseFreqMS, s.runPhaseMaxProcTimeMS, s.cyclicCeaseTimespanMS, s.uniqueName) == stored
    assert s._revisedPerLcMonCycleTotalProcTimespanMS is None
    assert s.isLcFailureReportPermissionEnabled is None
    # An invalid sheet ignores every change and clones to None, silently.
    s.runPhaseFreqMS = 30
    s.isLcFailureReportPermissionEnabled = False
    s._UpdateUniqueName("other")
    assert (s.runPhaseFreqMS, s.uniqueName) == stored[:1] + stored[3:]
    assert s._Clone() is None
    s.CleanUp()
    assert reported(capsys) == []
    assert s.args == () and s.kwargs == {}


@pytest.mark.parametrize("kwargs, code_name", [
    (dict(cloneBy_=42), "VFE_00187"),
    (dict(cloneBy_="bad-sheet"), "VFE_00188"),
])
def test_bad_clone_source_builds_from_the_other_arguments(kwargs, code_name, capsys):
    if kwargs["cloneBy_"] == "bad-sheet":
        kwargs = dict(cloneBy_=S(runPhaseFreqMS_="x"))
        capsys.readouterr()
    s = S(runPhaseFreqMS_=40, uniqueName_="n", **kwargs)
    assert reported(capsys) == [code(code_name)]
    assert s.isValid and s.uniqueName == "n" and timings(s) == (40, 40, 20, 85)


def test_construction_never_raises_for_an_unreadable_configuration(capsys):
    class Broken:
        @property
        def runPhaseFrequencyMS(self):
            raise RuntimeError("no configuration")
    s = S(xtPrfExt_=Broken())
    assert not s.isValid
    assert reported(capsys) == [code("VFE_00191")]


def test_wrong_call_shapes_raise_type_error():
    with pytest.raises(TypeError):
        S(1, 2, 3, 4, 5, 6, 7, 8, 9, 10)
    with pytest.raises(TypeError):
        S(noSuchArg_=1)
    with pytest.raises(TypeError):
        S()._UpdateUniqueName()


# ------------------------------------------- injection and recalculation

@pytest.mark.parametrize("steps", [
    # (command, value or omitted, result, stored afterwards)
    [(DI.eInject, 80, True, 80), (DI.eInject, 90, False, None), (DI.eInject, 90, True, 90)],
    [(DI.eInject, 80, True, 80), (DI.eReInject, 5, False, None)],
    [(DI.eInject, 80, True, 80), (DI.eFinalize, None, False, None)],
    [(DI.eInject, 80, True, 80), (DI.eDontCare, 80, False, None)],
    [(DI.eInject, 80, True, 80), (3, 80, False, None)],           # a plain 3 is no de-injection
    [(DI.eInject, 80, True, 80), (DI.eDeInject, None, True, None), (DI.eDeInject, 7, True, None)],
    [(DI.eInject, 0, False, None), (DI.eInject, -5, False, None), (DI.eInject, 2.5, False, None),
     (DI.eInject, None, False, None), (DI.eInject, "80", False, None), (DI.eInject, 10 ** 40, False, None)],
    [(DI.eReInject, True, True, 1)],                              # a bool counts as an integer
    [("anything", 50, True, 50)],
])
def test_injection_sequence(steps):
    for cmd, value, result, stored in steps:
        args = (cmd,) if value is None else (cmd, value)
        assert S._DepInjection(*args) is result
        assert S._GetLcMonitorCyclicRunPauseTimespanMS() == stored


@pytest.mark.parametrize("pause, budget_after", [(80, 20 + 88), (50, 20 + 45), (30, 20 + 25)])
def test_deferred_recalculation(pause, budget_after):
    s = S(runPhaseFreqMS_=20, uniqueName_="a")
    before = s._revisedPerLcMonCycleTotalProcTimespanMS
    assert before == 65
    # Before an injection the update changes the name only; the check waits.
    s._UpdateUniqueName("b")
    inject(pause)
    assert s._revisedPerLcMonCycleTotalProcTimespanMS == before   # an injection changes no sheet itself
    s._UpdateUniqueName(None)                                     # any argument runs the check
    assert s.uniqueName == "b"
    assert s._revisedPerLcMonCycleTotalProcTimespanMS == budget_after
    # Final now: a later injection is not taken over any more.
    S._ClsDepInjection(DI.eDeInject)
    inject(200)
    s._UpdateUniqueName("c")
    assert s._revisedPerLcMonCycleTotalProcTimespanMS == budget_after


def test_sheet_built_after_injection_is_final():
    inject(80)
    s = S(runPhaseFreqMS_=20)
    S._ClsDepInjection(DI.eDeInject)
    inject(30)
    s._UpdateUniqueName("x")
    assert s._revisedPerLcMonCycleTotalProcTimespanMS == 20 + 88


@pytest.mark.parametrize("value", ["", 5, None, b"name"])
def test_update_unique_name_keeps_name_for_non_text(value):
    s = S(uniqueName_="first")
    s._UpdateUniqueName(value)
    assert s.uniqueName == "first"


# ----------------------------------------------------------------- clone

def test_clone_copies_shares_the_keyword_map_and_runs_the_source_check():
    src = S(runPhaseFreqMS_=20, bFRPermission_=False, uniqueName_="src")
    src._SetStartArgs(1, 2, a=3)
    inject(80)
    c = src._Clone(bPrint_=True)
    assert isinstance(c, S) and c is not src and c.isValid
    assert timings(c) == timings(src) == (20, 20, 20, 108)   # the source's check ran first
    assert c.uniqueName == "src" and c.isLcFailureReportPermissionEnabled is False
    assert c.args == (1, 2)
    assert c.kwargs is src.kwargs
    c.kwargs["b"] = 4
    assert src.kwargs == {"a": 3, "b": 4}
    c.runPhaseFreqMS = 70                    # the numbers are the copy's own
    assert src.runPhaseFreqMS == 20
    c._UpdateUniqueName("copy")
    assert src.uniqueName == "src"


def test_clone_goes_through_a_replaced_init(monkeypatch):
    """A copy is made by the class's own construction only while the class
    keeps it: a replaced __init__ is called for the copy (a replaced
    __new__: tests/test_task_start_copies_e2e.py)."""
    calls = []
    own = S.__init__

    def replaced(self, *args, **kwargs):
        calls.append(kwargs)
        own(self, *args, **kwargs)
    src = S(runPhaseFreqMS_=30, uniqueName_="src")
    monkeypatch.setattr(S, "__init__", replaced)
    c = src._Clone()
    assert len(calls) == 1 and calls[0]["cloneBy_"] is src
    assert c.isValid and timings(c) == timings(src) and c.uniqueName == "src"
    monkeypatch.undo()
    c = src._Clone()
    assert len(calls) == 1 and c.isValid and timings(c) == timings(src)


def test_clone_of_invalid_or_cleaned_up_sheet_is_none():
    s = S()
    s.CleanUp()
    assert s._Clone() is None and s.isValid is False
    assert timings(s) == (None, None, None, None)
    s.CleanUp()   # a second clean-up does nothing


def test_clone_keeps_pending_marker():
    src = S(runPhaseFreqMS_=20)
    c = src._Clone()
    inject(80)
    c._UpdateUniqueName("c")
    assert c._revisedPerLcMonCycleTotalProcTimespanMS == 108
    assert src._revisedPerLcMonCycleTotalProcTimespanMS == 65


# ----------------------------------------------------- start arguments

def test_start_arguments():
    s = S()
    assert s.args == () and s.kwargs == {}
    assert s.kwargs is s.kwargs
    kw = {"a": 3}
    s._SetStartArgs(1, 2, **kw)
    kw["a"] = 99
    assert s.args == (1, 2) and s.kwargs == {"a": 3}
    assert isinstance(s.args, tuple)
    s._SetStartArgs()
    assert s.args == () and s.kwargs == {}


# --------------------------------------------------------------- setters

def test_setters_follow_frequency_but_not_processing_time(capsys):
    s = S(runPhaseFreqMS_=40)
    assert s._revisedPerLcMonCycleTotalProcTimespanMS == 85
    s.runPhaseFreqMS = 30
    assert s.runPhaseFreqMS == 30 and s._revisedPerLcMonCycleTotalProcTimespanMS == 75
    s.runPhaseMaxProcTimeMS = 500
    assert s.runPhaseMaxProcTimeMS == 500 and s._revisedPerLcMonCycleTotalProcTimespanMS == 75
    s.cyclicCeaseTimespanMS = _Timeout(0)         # infinite accepted by the setters
    assert s.cyclicCeaseTimespanMS == 0
    for bad in ("30", -1, True, None, 10 ** 30):
        s.runPhaseFreqMS = bad
        s.runPhaseMaxProcTimeMS = bad
    assert (s.runPhaseFreqMS, s.runPhaseMaxProcTimeMS) == (30, 500)
    for bad in (0, 1, None, "no"):
        s.isLcFailureReportPermissionEnabled = bad
    assert s.isLcFailureReportPermissionEnabled is True
    s.isLcFailureReportPermissionEnabled = False
    assert s.isLcFailureReportPermissionEnabled is False
    assert reported(capsys) == []
    with pytest.raises(AttributeError):
        s.uniqueName = "x"
    with pytest.raises(AttributeError):
        del s.runPhaseFreqMS


def test_object_model_and_derived_class():
    class Derived(S):
        pass
    s = Derived()
    assert isinstance(s, _AbsSlotsObject)
    assert s.uniqueName == "Derived"
    assert s._ToString() == "" and s.ToString() == "" and str(s) == ""
    assert not hasattr(S(), "__dict__")
    s.CleanUp()
    assert not s.isValid and s.uniqueName is None


# --------------------------------------------------------------- threads

def run_while(background, workers, timeout=60):
    """Runs the workers to their end while a background loop runs until
    the stop event it is given is set; every join is bounded."""
    stop = threading.Event()
    bg = threading.Thread(target=background, args=(stop,))
    ts = [threading.Thread(target=w) for w in workers]
    bg.start()
    for t in ts:
        t.start()
    for t in ts:
        t.join(timeout=timeout)
    stop.set()
    bg.join(timeout=10)
    assert not bg.is_alive() and not any(t.is_alive() for t in ts)

def test_sheets_built_while_the_pause_is_injected_and_withdrawn(capsys):
    errors = []

    def toggler(stop):
        while not stop.is_set():
            S._DepInjection(DI.eInject, 50)
            S._DepInjection(DI.eDeInject)

    def builder():
        try:
            for i in range(300):
                s = S(runPhaseFreqMS_=20, uniqueName_="t%d" % i)
                assert s.isValid and s._revisedPerLcMonCycleTotalProcTimespanMS == 65
                m = S(bLcMonitor_=True)
                if m.isValid:
                    assert timings(m) == (50, 20, 20, 95)
                c = s._Clone()
                assert c.isValid and c.runPhaseFreqMS == 20
                s._UpdateUniqueName("u")
        except BaseException as e:   # reported below
            errors.append(e)

    run_while(toggler, [builder] * 4)
    assert errors == []
    assert set(reported(capsys)) <= {code("VFE_00189")}


def test_first_reads_of_start_arguments_agree_across_threads():
    for _ in range(50):
        s = S()
        barrier = threading.Barrier(8)
        got = []

        def reader():
            barrier.wait(timeout=10)
            got.append((s.kwargs, s.args))

        run_while(lambda stop: None, [reader] * 8, timeout=10)
        assert len(got) == 8
        assert all(k is got[0][0] for k, _ in got)
        assert all(a == () for _, a in got)
        assert s.kwargs is got[0][0]


def test_concurrent_setters_and_readers_see_valid_values():
    s = S(runPhaseFreqMS_=20)
    s._SetStartArgs(0, k=0)
    seen = set()
    errors = []

    def writer(stop):
        i = 0
        while not stop.is_set():
            s.runPhaseFreqMS = 20 if i % 2 else 40
            s._SetStartArgs(i, k=i)
            i += 1

    def reader():
        for _ in range(2000):
            seen.add(s._revisedPerLcMonCycleTotalProcTimespanMS)
            if len(s.args) != 1 or list(s.kwargs) != ["k"]:
                errors.append((s.args, s.kwargs))

    run_while(writer, [reader] * 3)
    assert errors == []
    assert seen <= {65, 85}
