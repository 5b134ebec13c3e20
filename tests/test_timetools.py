"""Time tools: tick clock and conversions, time stamp and hash, time alert,
time parts, time delta, stopwatch and KPI log book."""
import datetime as dtm
import re
import threading
import time

import pytest

from conftest import run_py

import _rfw.fwssys.fwcore.base.timetools as tt
import _rfw.fwssys.fwcore.logging.logport as lp
import _rfw.fwssys.fwcore.logging.vlogport as vp
import _rfw.fwssys.fwcore.types.commontypes2 as ct2
from _rfw.fwssys.fwcore.types.commontypes import _FwEnum

TT = tt._TimeTools
TP = tt._TimeParts
TD = tt._TimeDelta
SW = tt._StopWatch
KB = tt._KpiLogBook
td = dtm.timedelta


@pytest.fixture
def reports(monkeypatch):
    """Codes reported on the direct path, and bad uses reported by the base tools."""
    got = []
    monkeypatch.setattr(vp, "_LogOEC", lambda bFatal_, errCode_: got.append(errCode_.name))
    monkeypatch.setattr(lp, "_LogBadUseEC", lambda errCode_, msg_=None: got.append(errCode_.name))
    return got


def test_classes_and_bases():
    for cls in (TP, TD, SW, KB):
        assert issubclass(cls, ct2._AbsSlotsObject)
        assert cls.__module__ == "zeqkitrte._vexa._rfw.fwssys.fwcore.base.timetools"
        assert not hasattr(cls(*(() if cls is not KB else (K.eA,))), "__dict__")
    assert not issubclass(tt._TimeAlert, ct2._AbsSlotsObject)
    assert [TP.__slots__, TD.__slots__, SW.__slots__, KB.__slots__] == [
        ("__bTD", "__dd", "__hh", "__mm", "__ss", "__ms"), ("__td", "__tp"), ("__st", "__sp", "__td"), ("__lb", "__sid")]


# ------------------------------------------------------------- time tools

def test_constants():
    assert (TT.SEC_PER_HOUR, TT.SEC_PER_DAY, TT.USEC_PER_SEC, TT.USEC_PER_MSEC, TT.MSEC_PER_SEC) == \
        (3600, 86400, 1000000, 1000, 1000)
    assert (TT.TICKS_PER_SECOND, TT.TICKS_PER_MSECOND, TT.TICKS_PER_USECOND, TT.TICKS_PER_NSECOND) == \
        (10**9, 10**6, 1000, 1)


@pytest.mark.parametrize("fn,span,expected", [
    (TT.GetTicksMS, -5, 0), (TT.GetTicksMS, 2.5, 2500000), (TT.GetTicksMS, 3, 3000000),
    (TT.GetTicksUS, 0, 0), (TT.GetTicksUS, 7, 7000), (TT.GetTicksUS, 1.9999, 1999),
    (TT.GetTicksNS, 12, 12), (TT.GetTicksNS, -1, 0),
    (TT.GetTicksSEC, 1.5, 1500000000), (TT.GetTicksSEC, 0.0, 0), (TT.GetTicksSEC, -0.1, 0.0),
])
def test_span_to_ticks(fn, span, expected):
    got = fn(span)
    assert got == expected and type(got) is type(expected)


def test_current_ticks_are_wall_clock():
    before = time.time_ns()
    ns = TT.GetCurTicksNS()
    us, ms, sec = TT.GetCurTicksUS(), TT.GetCurTicksMS(), TT.GetCurTicksSEC()
    after = time.time_ns()
    assert before <= ns <= after
    assert before // 1000 <= us <= after // 1000 and before // 10**6 <= ms <= after // 10**6
    assert isinstance(sec, float) and before / 1e9 - 1e-6 <= sec <= after / 1e9 + 1e-6
    assert all(type(v) is int for v in (ns, us, ms))


def test_time_stamp_is_the_local_time_of_day():
    for flag in (True, False):
        before = dtm.datetime.now()
        stamp = TT.GetTimestamp(flag)
        after = dtm.datetime.now()
        assert re.fullmatch(r"\d\d:\d\d:\d\d\.\d{3}", stamp) and len(stamp) == 12
        lo = before.isoformat(timespec="milliseconds").split("T")[1]
        hi = after.isoformat(timespec="milliseconds").split("T")[1]
        assert lo <= stamp <= hi or hi < lo                # (midnight wrap)


def test_time_stamp_without_the_datetime_module():
    r = run_py(
        "import sys\n"
        "import _rfw.fwssys.fwcore.base.timetools as tt\n"
        "del sys.modules['datetime']\n"
        "print(tt._TimeTools.GetTimestamp())\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "--:--:--.---"


def test_hash():
    a, b = TT.GetHash("x", 1), TT.GetHash(1, "x")
    assert all(isinstance(v, int) for v in (a, b, TT.GetHash()))
    assert a != b
    assert TT.GetHash("same") != TT.GetHash("same")       # salted with the clock
    assert -2**63 <= a < 2**63


# ------------------------------------------------------------- time alert

def test_alert_first_check_starts_the_period():
    alert = tt._TimeAlert(1)
    assert alert._CheckAlert() is False
    time.sleep(0.001)
    assert alert._CheckAlert() is True


def test_alert_period_with_generous_bounds():
    period = 50_000_000                                     # 50 ms
    alert = tt._TimeAlert(period)
    assert alert._CheckAlert() is False
    assert alert._CheckAlert() is False                     # far less than a period later
    fired = []
    start = time.monotonic()
    while len(fired) < 3 and time.monotonic() - start < 10:
        if alert._CheckAlert():
            fired.append(time.monotonic())
        time.sleep(0.005)
    assert len(fired) == 3
    gaps = [b - a for a, b in zip([start] + fired, fired)]
    assert all(g >= 0.045 for g in gaps[1:])                # never twice without a full period


def test_alert_checked_rarely_fires_once_per_check():
    period = 0.1
    alert = tt._TimeAlert(int(period * 1e9))
    alert._CheckAlert()
    results, expected = [], []
    for _ in range(3):
        time.sleep(period * 3.5)                            # about three periods
        before = time.monotonic()
        results.append(alert._CheckAlert())
        second = alert._CheckAlert()                        # right after: no full period
        # (unless this thread was held up for a whole period between the two)
        expected += [True, second if time.monotonic() - before >= period else False]
        results.append(second)
    assert results == expected and results[::2] == [True] * 3


def test_alert_measures_on_the_monotonic_clock():
    alert = tt._TimeAlert(10**12)
    alert._CheckAlert()
    start = alert._TimeAlert__ticks
    assert abs(start - time.monotonic_ns()) < 10**9


@pytest.mark.parametrize("period,expected", [(0, ["FE_00111"]), (-3, ["FE_00111"]), (1.5, ["FE_00103"]),
                                             (0.5, ["FE_00103", "FE_00111"])])
def test_alert_bad_period_is_reported_and_built_anyway(reports, period, expected):
    alert = tt._TimeAlert(period)
    assert reports == expected
    alert._CheckAlert()
    if period <= 0:
        assert alert._CheckAlert() is True


# ------------------------------------------------------------- time parts

@pytest.mark.parametrize("span,parts,text,has", [
    (td(days=1, hours=2, minutes=3, seconds=4, microseconds=5006), (1, 2, 3, 4, 5), "1d 02:03:04.005", True),
    (td(seconds=-1), (-1, 23, 59, 59, 0), "23:59:59.000", True),
    (td(days=-1), (-1, 0, 0, 0, 0), "0.000", False),
    (td(0), (0, 0, 0, 0, 0), "0.000", False),
    (td(seconds=5, milliseconds=250), (0, 0, 0, 5, 250), "5.250", True),
    (td(minutes=12, seconds=5, milliseconds=250), (0, 0, 12, 5, 250), "12:05.250", True),
    (td(hours=1, minutes=2, seconds=3, milliseconds=4), (0, 1, 2, 3, 4), "1:02:03.004", True),
    (td(hours=13, microseconds=999), (0, 13, 0, 0, 0), "13:00:00.000", True),
])
def test_time_parts_of_spans(reports, span, parts, text, has):
    p = TP(span)
    assert (p.tpDD, p.tpHH, p.tpMM, p.tpSS, p.tpMS) == parts
    assert p.isValid and p.isTimeDelta and not p.isDateTime and p.hasParts is has
    assert str(p) == text and p.ToString() == text
    assert reports == []


def test_time_parts_of_a_time_of_day():
    p = TP(dateTime_=dtm.datetime(2020, 5, 6, 0, 0, 5, 250999))
    assert (p.tpDD, p.tpHH, p.tpMM, p.tpSS, p.tpMS) == (0, 0, 0, 5, 250)
    assert p.isDateTime and not p.isTimeDelta and str(p) == "00:00:05.250"
    now = TP()
    assert now.isDateTime and now.tpDD == 0
    both = TP(td(seconds=1), "not even checked")
    assert both.isTimeDelta and both.tpSS == 1


@pytest.mark.parametrize("args,code", [((5,), "VFE_00042"), ((None, "noon"), "VFE_00041"),
                                       ((None, dtm.date(2020, 1, 1)), "VFE_00041")])
def test_time_parts_refusals(reports, args, code):
    p = TP(*args)
    assert reports == [code]
    assert not p.isValid and not p.isDateTime and not p.isTimeDelta and not p.hasParts
    assert (p.tpDD, p.tpHH, p.tpMM, p.tpSS, p.tpMS, p._ToString()) == (None,) * 6
    assert str(p) == "" and p._Compare() is None and p._bCleanedUp is True


@pytest.mark.parametrize("parts,kwargs,expected", [
    (td(0), {}, 0),
    (td(seconds=1), {}, -1),
    (td(days=2), {"dd_": -3}, -1),
    (td(hours=0), {"hh_": 2.5}, 0),
    (td(days=1), {"dd_": True}, 0),
    (td(hours=1), {"mm_": 59, "ss_": 59, "ms_": 999}, -1),
    (td(hours=1), {"hh_": 1, "ms_": 1}, 1),
    (td(hours=1, minutes=5), {"hh_": 1, "mm_": 4, "ss_": 59}, -1),
])
def test_time_parts_compare(parts, kwargs, expected):
    assert TP(parts)._Compare(**kwargs) == expected


def test_time_parts_clean_up():
    p = TP(td(seconds=3))
    p.CleanUp()
    assert not p.isValid and p.tpSS is None and p._ToString() is None


# ------------------------------------------------------------- time delta

@pytest.mark.parametrize("kwargs,us,ms,sec", [
    ({}, 0, 0, 0.0),
    ({"microseconds_": 1500}, 1500, 1, 0.0015),
    ({"microseconds_": -1}, -1, -1, -0.000001),
    ({"days_": 1, "hours_": 1}, 90_000_000_000, 90_000_000, 90_000.0),
    ({"weeks_": 1, "minutes_": 1.5, "milliseconds_": 2}, 604_890_002_000, 604_890_002, 604_890.002),
    ({"days_": 999_999_999}, 999_999_999 * 86_400 * 10**6, 999_999_999 * 86_400_000, 999_999_999 * 86_400.0),
])
def test_time_delta_totals(reports, kwargs, us, ms, sec):
    d = TD(**kwargs)
    assert d.isValid and d.totalUS == us and d.totalMS == ms and d.totalSEC == pytest.approx(sec)
    assert type(d.totalUS) is int and type(d.totalMS) is int and type(d.totalSEC) is float
    assert isinstance(d.timeParts, TP) and d.pyTimeDelta == td(microseconds=us)
    assert reports == []


def test_time_delta_wraps_a_given_span():
    span = td(seconds=10)
    for zeros in ({}, {"days_": 0.0}, {"seconds_": False}):
        assert TD(span, **zeros).pyTimeDelta is span
    assert TD(span, seconds_=2).pyTimeDelta == td(seconds=12)
    assert TD(timeDelta_=span).totalMS == 10_000
    assert str(TD(span)) == "10.000" and TD(span).ToString() == "10.000"


@pytest.mark.parametrize("kwargs,code", [
    ({"hours_": "1"}, "VFE_00043"),
    ({"days_": None}, "VFE_00043"),
    ({"timeDelta_": 5}, "VFE_00044"),
    ({"timeDelta_": 5, "weeks_": []}, "VFE_00043"),
])
def test_time_delta_refusals(reports, kwargs, code):
    d = TD(**kwargs)
    assert reports == [code]
    assert not d.isValid and (d.totalMS, d.totalUS, d.totalSEC, d.timeParts, d.pyTimeDelta, d._ToString()) == \
        (None,) * 6
    assert str(d) == "" and d.ToString() == ""
    assert d + TD() is None and -d is None and abs(d) is None
    assert reports == [code]


def test_time_delta_arithmetic(reports):
    one, two = TD(seconds_=1), TD(seconds_=2)
    assert (one + two).totalSEC == 3.0 and (one - two).totalSEC == -1.0
    assert (one + td(seconds=2)).totalMS == 3000
    m3 = TD(seconds_=-3)
    assert (-m3).totalSEC == 3.0 and abs(m3).totalSEC == 3.0
    result = one + two
    assert result is not one and one.totalSEC == 1.0 and isinstance(result, TD)
    assert reports == []
    invalid = TD(hours_="x")
    assert one + 5 is None and one - invalid is None and one + None is None
    assert reports == ["VFE_00043", "VFE_00045", "VFE_00045", "VFE_00045"]
    with pytest.raises(OverflowError):
        TD(days_=999_999_999) + td(days=1)


def test_time_delta_clean_up():
    d = TD(seconds_=4)
    parts = d.timeParts
    d.CleanUp()
    assert not d.isValid and not parts.isValid and d._ToString() is None and d.timeParts is None


# ------------------------------------------------------------- stopwatch

def test_stopwatch_started_now():
    before = TT.GetCurTicksUS()
    sw = SW()
    after = TT.GetCurTicksUS()
    assert sw.isValid and before <= sw.startTimeTicksUS <= after
    assert sw.stopTimeTicksUS is None and sw.timeDelta is None
    assert str(sw) == "StopWatch: start=%d" % sw.startTimeTicksUS


def test_stopwatch_measures_real_time_with_generous_bounds():
    sw = SW()
    time.sleep(0.05)
    d = sw.Stop()
    assert 40 <= d.totalMS < 5000
    time.sleep(0.02)
    rel = sw.StopRelative()
    assert 15 <= rel.totalMS < 5000 and not d.isValid          # the earlier delta is cleaned up
    assert sw.Stop().totalMS >= 60


def test_stopwatch_stops():
    sw = SW(1000, 4000)
    assert sw.isValid and sw.stopTimeTicksUS == 4000 and sw.timeDelta.totalMS == 3
    assert str(sw) == "StopWatch: start=1000, stop=4000, delta=0.003"
    sw = SW(1000)
    first = sw.Stop(3000)
    assert first.totalUS == 2000
    assert sw.Stop(5000).totalUS == 4000 and not first.isValid     # still from the start
    sw = SW(1000)
    assert sw.StopRelative(3000).totalUS == 2000 and sw.StopRelative(5000).totalUS == 2000
    sw = SW(1000)
    sw.Stop(3000)
    assert sw.StopRelative(4500).totalUS == 1500
    zero = SW(1000).Stop(1000)
    assert zero.isValid and zero.totalUS == 0


@pytest.mark.parametrize("args,code", [((5000, 4000), "VFE_00051"), (("1000",), "VFE_00047"),
                                       ((1000, 1.5), "VFE_00046"), (("x", 1.5), "VFE_00046")])
def test_stopwatch_refused_construction(reports, args, code):
    sw = SW(*args)
    assert reports == [code] and not sw.isValid and sw._bCleanedUp is True
    assert (sw.startTimeTicksUS, sw.stopTimeTicksUS, sw.timeDelta, sw._ToString()) == (None,) * 4


def test_stopwatch_refused_stops(reports):
    sw = SW(1000)
    last = sw.Stop(2000)
    assert sw.Stop(500) is None and sw.StopRelative(1500) is None
    assert sw.Stop("3000") is None and sw.Stop(2.0) is None
    assert sw.timeDelta is last and last.isValid and sw.stopTimeTicksUS == 2000 and sw.isValid
    assert reports == ["VFE_00051", "VFE_00051", "VFE_00050", "VFE_00050"]


def test_stopwatch_restart(reports):
    sw = SW(1000)
    d = sw.Stop(1500)
    assert sw.Restart(2000) is True
    assert sw.startTimeTicksUS == 2000 and sw.stopTimeTicksUS is None and sw.timeDelta is None and not d.isValid
    assert sw.Restart(2000, 1000) is False and sw.isValid and sw.startTimeTicksUS == 2000
    assert sw.Restart(2000, 2600) is True and sw.timeDelta.totalUS == 600
    assert sw.Restart() is True and sw.startTimeTicksUS >= 2000
    assert reports == ["VFE_00051"]
    assert sw.Restart(1, "stop") is False and not sw.isValid
    assert sw.Restart() is False and sw.Stop() is None and sw.StopRelative() is None
    assert reports == ["VFE_00051", "VFE_00048"]
    other = SW(1)
    assert other.Restart("start") is False and reports[-1] == "VFE_00049" and not other.isValid


def test_stopwatch_clean_up():
    sw = SW(1000, 2000)
    d = sw.timeDelta
    sw.CleanUp()
    assert not sw.isValid and not d.isValid and (sw.startTimeTicksUS, sw.stopTimeTicksUS, sw.timeDelta) == (None,) * 3
    assert sw._ToString() is None


# ------------------------------------------------------------- KPI log book

class K(_FwEnum):
    eA = 1
    eB = 2
    eC = 3
    eD = 4


class L(_FwEnum):
    eA = 1


def test_kpi_book_records_and_measures(reports):
    book = KB(K.eA, 1000)
    assert book.isValid and book.startKPI is K.eA
    assert book.AddKPI(K.eB, 3500) == 3500 and book.AddKPI(L.eA, 2000) == 2000
    assert book.AddKPI(K.eB, 9999) == 3500 and book.AddKPI(K.eB, "ignored") == 3500
    assert book.IsAddedKPI(K.eB) and book.IsAddedKPI(L.eA) and not book.IsAddedKPI(K.eC)
    assert not book.IsAddedKPI("eA")
    ab, ba = book.GetKpiTimeDelta(K.eB, K.eA), book.GetKpiTimeDelta(K.eA, K.eB)
    assert ab.totalUS == ba.totalUS == 2500 and ab is not ba
    assert book.GetKpiTimeDelta(K.eB).totalUS == 2500
    zero = book.GetKpiTimeDelta(K.eA)
    assert zero.isValid and zero.totalUS == 0
    assert book.AddKPI(K.eB, 1000, bForceOverwrite_=True) == 1000
    assert book.GetKpiTimeDelta(K.eB, L.eA).totalUS == 1000
    now = book.AddKPI(K.eC)
    assert abs(now - TT.GetCurTicksUS()) < 10**7
    assert reports == []


@pytest.mark.parametrize("call,code,answer", [
    (lambda b: b.AddKPI("eX"), "VFE_00052", None),
    (lambda b: b.AddKPI(K.eC, 1.5), "VFE_00053", None),
    (lambda b: b.AddKPI(K.eA, "x", True), "VFE_00053", None),
    (lambda b: b.GetKpiTimeDelta(K.eC), "VFE_00054", None),
    (lambda b: b.GetKpiTimeDelta(K.eC, K.eD), "VFE_00054", None),
    (lambda b: b.GetKpiTimeDelta(K.eA, K.eD), "VFE_00055", None),
    (lambda b: b.GetKpiTimeDelta(K.eA, 7), "VFE_00055", None),
])
def test_kpi_book_refusals(reports, call, code, answer):
    book = KB(K.eA, 1000)
    assert call(book) is answer
    assert reports == [code]
    assert not book.IsAddedKPI(K.eC) and book.AddKPI(K.eA) == 1000


@pytest.mark.parametrize("args,code", [(("eA",), "VFE_00052"), ((K.eA, 1.0), "VFE_00053")])
def test_kpi_book_refused_construction(reports, args, code):
    book = KB(*args)
    assert reports == [code]
    assert not book.isValid and book.startKPI is None and book._ToString() == "" and str(book) == ""
    assert book.AddKPI(K.eB) is None and book.GetKpiTimeDelta(K.eB) is None and not book.IsAddedKPI(K.eA)
    book._CleanUp()
    assert reports == [code]


def test_kpi_book_report():
    book = KB(K.eA, 10_000)
    assert book._ToString() == ""
    book.AddKPI(K.eC, 12_500)                 # 2.5 ms after A
    book.AddKPI(K.eB, 10_999)                 # 0.999 ms after A: sorted before C
    book.AddKPI(K.eD, 12_500)                 # equal to C: recording order kept
    assert str(book) == "\tA -> B: 0ms\n\tB -> C: 1ms\n\tC -> D: 0ms"
    book.AddKPI(K.eB, 10_000, bForceOverwrite_=True)
    assert book.ToString() == "\tA -> B: 0ms\n\tB -> C: 2ms\n\tC -> D: 0ms"


def test_kpi_book_clean_up():
    book = KB(K.eA)
    book.CleanUp()
    assert not book.isValid and book.startKPI is None and book._KpiLogBook__isInvalid


def test_kpi_book_concurrent_first_records():
    book = KB(K.eA, 1)
    barrier = threading.Barrier(8)
    answers = []
    lock = threading.Lock()

    def worker(i):
        barrier.wait()
        got = book.AddKPI(K.eB, 100 + i)
        with lock:
            answers.append(got)
    ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    [t.start() for t in ts]
    [t.join() for t in ts]
    assert len(set(answers)) == 1 and book.AddKPI(K.eB) == answers[0]


def test_startup_book_in_a_fresh_interpreter():
    r = run_py(
        "import threading\n"
        "import _rfw.fwssys.fwcore.base.timetools as tt\n"
        "import _rfw.fwssys.fwcore.logging.vlogport as vp\n"
        "from _rfw.fwssys.fwcore.types.commontypes import _FwEnum\n"
        "reports = []\n"
        "vp._LogOEC = lambda f, c: reports.append(c.name)\n"
        "class K(_FwEnum):\n"
        "    eA = 1\n"
        "    eB = 2\n"
        "KB = tt._KpiLogBook\n"
        "assert KB._GetStartupKPI() is None\n"
        "assert KB._CreateStartupKPI('bad') is None and KB._GetStartupKPI() is None\n"
        "books = []\n"
        "barrier = threading.Barrier(8)\n"
        "def worker(i):\n"
        "    barrier.wait()\n"
        "    books.append(KB._CreateStartupKPI(K.eA if i % 2 else K.eB))\n"
        "ts = [threading.Thread(target=worker, args=(i,)) for i in range(8)]\n"
        "[t.start() for t in ts]; [t.join() for t in ts]\n"
        "first = books[0]\n"
        "assert all(b is first for b in books) and KB._GetStartupKPI() is first and first.isValid\n"
        "first.CleanUp()\n"
        "assert KB._CreateStartupKPI(K.eB) is first and not first.isValid\n"
        "print(reports)\n")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['VFE_00052']"


def test_startup_book_construction_holds_no_lock():
    # The book is built by Python code (the id check, the reports): a report
    # that asks for the start-up book, on this thread or on another one,
    # must not wait for the creation that is under way.
    r = run_py(
        "import threading\n"
        "import _rfw.fwssys.fwcore.base.timetools as tt\n"
        "import _rfw.fwssys.fwcore.logging.vlogport as vp\n"
        "from _rfw.fwssys.fwcore.types.commontypes import _FwEnum\n"
        "class K(_FwEnum):\n"
        "    eA = 1\n"
        "KB = tt._KpiLogBook\n"
        "seen = []\n"
        "def report(f, c):\n"
        "    seen.append((c.name, KB._CreateStartupKPI(K.eA)))\n"
        "    t = threading.Thread(target=lambda: seen.append(KB._GetStartupKPI()))\n"
        "    t.start(); t.join(20)\n"
        "    assert not t.is_alive()\n"
        "vp._LogOEC = report\n"
        "assert KB._CreateStartupKPI('bad') is None\n"
        "book = seen[0][1]\n"
        "assert seen[0][0] == 'VFE_00052' and book.isValid and seen[1] is book\n"
        "assert KB._GetStartupKPI() is book and KB._KpiLogBook__SUP_KPI is book\n"
        "assert KB._CreateStartupKPI(K.eA) is book\n"
        "print('ok')\n", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"
