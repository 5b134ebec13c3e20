"""The log manager's state record _LogAdminData: construction and its two
refusals, the live counters, the log API lock (depth, full unlock, a give by
a thread that holds nothing, the bounded take that a clean-up or Ctrl-C
ends), the history, printing, the processing-time maxima, history reset
against clean-up, and the native table the log manager uses per request."""
import collections
import concurrent.futures
import ctypes
import sys
import threading
import time

import pytest

from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig as C
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O
from _rfw.fwssys.fwcore.logging import logadmindata as lad, vlogport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel as LL, _ELogType as LT, _LogConfig
from _rfw.fwssys.fwcore.logging.logline import _LogLine
from _rfw.fwssys.fwcore.logrd.logitem import _EColorCode
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as DI
from _rfw.fwssys.fwerrh.logs import loggedexception as lx
from _rfw.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from conftest import run_scenario

D = lad._LogAdminData
PASS = 23
WAIT = 10.0
LIMIT = "_LogAdminData__API_LOCK_WAIT_LIMIT_S"
LOCKED, TIMED_OUT, INVALID = 0, 1, 2

# ------------------------------------------------------------ native table

_get = ctypes.pythonapi.PyCapsule_GetPointer
_get.restype, _get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
_O, _I, _LL = ctypes.py_object, ctypes.c_int, ctypes.c_longlong
_F = ctypes.PYFUNCTYPE


class Api(ctypes.Structure):
    _fields_ = [("version", _I), ("dataType", ctypes.c_void_p),
                ("IsValid", _F(_I, _O)), ("LockApi", _F(_I, _O)), ("UnlockApi", _F(_I, _O, _I)),
                ("HoldsApiLock", _F(_I, _O)), ("Depth", _F(_LL, _O)),
                ("CountAdd", _F(_I, _O, _I, _LL)), ("Count", _F(_LL, _O, _I)),
                ("UpdateMaxLogTime", _F(_I, _O, _I, _LL)),
                ("PendingTaskID", _F(_O, _O)), ("HasPendingTaskID", _F(_I, _O)), ("SetPendingTaskID", _F(_I, _O, _O)),
                ("SubSeqXcp", _F(_O, _O)), ("HasSubSeqXcp", _F(_I, _O)), ("SetSubSeqXcp", _F(_I, _O, _O)),
                ("FirstFatalLog", _F(_O, _O)), ("SetFirstFatalLog", _F(_I, _O, _O)),
                ("AddLogLine", _F(_I, _O, _O, _I)), ("LMPrint", _F(_I, _O, _O, _O)),
                ("IsCompactOutputFormatEnabled", _F(_I, _O))]


API = Api.from_address(_get(lad._CAPI, b"zeqkitrte._vexa._rfw.fwssys.fwcore.logging.logadmindata._CAPI"))


# ------------------------------------------------------------ fixtures

@pytest.fixture
def scfg():
    pol = P(PASS)
    opts = O(PASS, pol, None)
    cfg = C(PASS, pol, opts)
    yield cfg
    for x in (cfg, opts, pol):
        x.CleanUpByOwnerRequest(PASS)


@pytest.fixture
def data(scfg):
    d = D(scfg)
    assert d.isValid
    yield d
    d.CleanUp()


def out(capsys):
    return capsys.readouterr().out.splitlines()


def in_thread(fn):
    """Runs fn on another thread (bounded); its result, or its exception."""
    ex = concurrent.futures.ThreadPoolExecutor(1)
    try:
        return ex.submit(fn).result(WAIT)
    finally:
        ex.shutdown(wait=False)


class Holder:
    """A thread that takes the log API lock (n times) and holds it until
    released (bounded)."""

    def __init__(self, d, n=1):
        self.d, self.n = d, n
        self.taken, self.go = threading.Event(), threading.Event()
        self.t = threading.Thread(target=self._run)
        self.t.start()
        assert self.taken.wait(WAIT)

    def _run(self):
        for _ in range(self.n):
            self.d.LockApi()
        self.taken.set()
        self.go.wait(WAIT)
        for _ in range(self.n):
            self.d.UnlockApi()

    def release(self):
        self.go.set()
        self.t.join(WAIT)
        assert not self.t.is_alive()


class Entry:
    """An error entry as the record sees one; records what is done to it."""

    def __init__(self, name, log, logType=LT.ERR, free=False):
        self.name, self.log, self.logType, self.isFreeLog = name, log, logType, free
        self.isValid, self.uniqueID = True, 0

    def _Adapt(self, uniqueID_):
        self.uniqueID = uniqueID_

    def CleanUp(self):
        self.log.append(("CleanUp", self.name))

    def _ForceCleanUp(self):
        self.log.append(("_ForceCleanUp", self.name))


class Cfg:
    """A logging configuration that agrees with the default start-up
    configuration; the test changes what it must."""
    die, xcp = True, True

    def __init__(self):
        self.cleaned = 0

    isDieModeEnabled = property(lambda self: Cfg.die)
    isExceptionModeEnabled = property(lambda self: Cfg.xcp)
    isReleaseModeEnabled = True
    logLevel = LL.eError
    userLogLevel = LL.eInfo

    def CleanUp(self):
        self.cleaned += 1


# ------------------------------------------------------------ module and construction

def test_module_surface_and_members():
    assert not sys._is_gil_enabled()
    assert [n for n in vars(lad) if not n.startswith("__")] == [
        "_PyCounter", "_PyRLock", "vlogport", "_ELogType", "_LogUniqueID", "_LogConfig", "_LogLine",
        "_LoggedException", "_StopWatch", "_CoreStartupConfig", "_EColorCode", "_LogRDCourier", "_AbsSlotsObject",
        "_CommonDefines", "_EFwErrorCode", "_LogAdminData", "_CAPI"]
    assert lad._PyCounter is collections.Counter and lad._PyRLock is threading.RLock
    members = [n for n in vars(D) if not n.startswith("__") and not n.startswith("_LogAdminData__")]
    assert members == ["isValid", "isCompactOutputFormatEnabled", "counter", "subSeqXcp", "firstFatalLog", "logConf",
                       "maxLogTime", "pendingTaskID", "SetPendingTaskID", "UnlockApi", "LockApi", "AddLogLine",
                       "LMPrint", "UpdateMaxLogTime", "_ToString", "_CleanUp", "_ClearLogHistory"]
    assert getattr(D, LIMIT) == 60
    assert API.version == 1 and API.dataType == id(D)


def test_fresh_record(scfg):
    d = D(startupCfg_=scfg)
    keys = sorted({m._absValue for m in LT})
    assert sorted(d.counter) == keys and all(d.counter[k] == 0 for k in keys) and len(d.counter) == len(keys)
    assert d._LogAdminData__al == [] and d._LogAdminData__nl == 0 and d._LogAdminData__me == 0
    assert (d.firstFatalLog, d.subSeqXcp, d.pendingTaskID, d.maxLogTime) == (None, None, None, 0)
    assert type(d.logConf) is _LogConfig and d.isValid is True and d.isCompactOutputFormatEnabled is False
    assert d.ToString() == "" and d._ToString() is None
    # a repeated construction leaves the live record as it is
    m = d.counter
    d.__init__(scfg)
    assert d.counter is m
    d.CleanUp()
    d.__init__(scfg)
    assert d.isValid is False and d.counter is None

    class Sub(D):
        __slots__ = ("extra",)

        def __init__(self, cfg):
            lad._AbsSlotsObject.__init__(self)  # the object base first, then the record
            D.__init__(self, cfg)
    s = Sub(scfg)
    assert s.isValid and API.IsValid(s) == 1 and API.LockApi(s) == LOCKED and API.UnlockApi(s, 0) == 1
    s.CleanUp()


def test_refused_without_die_or_exception_mode(scfg, monkeypatch, fw_reports):
    monkeypatch.setattr(lad, "_LogConfig", Cfg)
    for die, xcp in ((True, False), (False, True)):
        monkeypatch.setattr(Cfg, "die", die)
        monkeypatch.setattr(Cfg, "xcp", xcp)
        d = D(scfg)
        assert fw_reports == ["VFE_00986"] and d.isValid is False
        assert (d.counter, d.logConf, d.maxLogTime, d._LogAdminData__nl) == (None, None, None, None)
        d.LockApi()
        assert d._LogAdminData__lk is False and API.LockApi(d) == INVALID
        del fw_reports[:]


class StartupSpy:
    """A start-up configuration that records what the record asks of it."""

    def __init__(self, **kw):
        self.asked = []
        self.values = dict(_fwLogLevel=LL.eError, _userLogLevel=LL.eInfo, _isReleaseModeEnabled=True)
        self.values.update(kw)

    def __getattr__(self, name):
        if name in ("asked", "values"):
            raise AttributeError(name)
        self.asked.append(name)
        return self.values[name]


ALL = ["_fwLogLevel", "_userLogLevel", "_isReleaseModeEnabled"]


@pytest.mark.parametrize("spy,vlogRel,asked,valid", [
    (dict(_fwLogLevel=LL.eWarning), True, ALL[:1], False),
    (dict(_userLogLevel=LL.eDebug), True, ALL[:2], False),
    (dict(_isReleaseModeEnabled=False), True, ALL, False),
    ({}, False, ALL, False),
    ({}, True, ALL, True),
], ids=["fw-level", "user-level", "release-mode", "direct-logging-release-mode", "agreeing"])
def test_four_comparisons_in_order(spy, vlogRel, asked, valid, monkeypatch, fw_reports):
    monkeypatch.setattr(vlogport, "_IsReleaseModeEnabled", lambda: vlogRel)
    s = StartupSpy(**{k: v for k, v in spy.items()})
    d = D(s)
    assert s.asked == asked and d.isValid is valid
    assert fw_reports == ([] if valid else ["VFE_00462"])
    if not valid:
        assert d.logConf is None and d.counter is None
    d.CleanUp()


def test_levels_from_the_start_options_need_the_logging_configuration(fw_reports):
    pol = P(PASS)
    opts = O(PASS, pol, ["--fw-log-level", "warning", "--log-level", "debug"])
    cfg = C(PASS, pol, opts)
    try:
        assert D(cfg).isValid is False and fw_reports == ["VFE_00462"]
        # the logging deputy's injection makes both agree
        _LogConfig._DepInjection(DI.eInject, bRelMode_=True, eLogLevel_=cfg._fwLogLevel,
                                 eUserLogLevel_=cfg._userLogLevel, bVSEMode_=False)
        d = D(cfg)
        assert d.isValid and d.logConf.logLevel == LL.eWarning and fw_reports == ["VFE_00462"]
        d.CleanUp()
    finally:
        _LogConfig._DepInjection(DI.eInject, bRelMode_=True, eLogLevel_=LL.eError, eUserLogLevel_=LL.eInfo,
                                 bVSEMode_=False)
        for x in (cfg, opts, pol):
            x.CleanUpByOwnerRequest(PASS)


# ------------------------------------------------------------ counters

def test_counter_is_a_live_mapping(data):
    m = data.counter
    assert m is data.counter and type(m).__name__ == "_LogCounter" and "_LogCounter" not in vars(lad)
    with pytest.raises(TypeError):
        type(m)()
    assert API.CountAdd(data, LT.FTL._absValue, 2) == 0 and m[70] == 2 and API.Count(data, 70) == 2
    m[LT.ERR] += 1
    assert m[60] == 1
    assert m[5] == 0 and 5 not in m and m.get(5) is None and m.get(5, 9) == 9
    n = len(m)
    m[5] = 3
    m[5] += 1
    assert 5 in m and m[5] == 4 and len(m) == n + 1 and m.get(5) == 4
    assert list(m) == m.keys() == sorted(m.keys()) and dict(m.items())[5] == 4 and sum(m.values()) == 7
    del m[5]
    del m[6]  # an absent key is no error
    assert 5 not in m and len(m) == n
    assert m[1000] == 0 and m["x"] == 0 and "x" not in m
    with pytest.raises(KeyError):
        m[1000] = 1
    with pytest.raises(TypeError):
        m[1] = "one"
    assert repr(m).startswith("_LogCounter({1: 0")
    m.clear()
    assert len(m) == 0 and m[70] == 0 and list(m) == []


def test_concurrent_adds_are_exact(data):
    per, threads = 3000, 8
    bar = threading.Barrier(threads)

    def add(k):
        bar.wait(WAIT)
        for i in range(per):
            API.CountAdd(data, 60 if i % 2 else 30, 1)
    ts = [threading.Thread(target=add, args=(k,)) for k in range(threads)]
    [t.start() for t in ts]
    [t.join(60) for t in ts]
    assert not any(t.is_alive() for t in ts)
    assert data.counter[60] == data.counter[30] == threads * per // 2


# ------------------------------------------------------------ the log API lock

def test_depth_over_nested_takes_and_full_unlock(data):
    data.LockApi()
    data.LockApi()
    assert data._LogAdminData__nl == 2 and data._LogAdminData__lk and API.HoldsApiLock(data) == 1
    data.UnlockApi()
    assert data._LogAdminData__nl == 1 and data._LogAdminData__lk
    data.UnlockApi()
    assert data._LogAdminData__nl == 0 and not data._LogAdminData__lk and API.HoldsApiLock(data) == 0
    data.LockApi()
    data.LockApi()
    data.UnlockApi(bFullUnlock_=True)
    assert data._LogAdminData__nl == 0 and not data._LogAdminData__lk
    # another thread takes it now (bounded: a refused take would be reported)
    assert in_thread(lambda: (data.LockApi(), API.HoldsApiLock(data), data.UnlockApi())[1]) == 1
    data.UnlockApi(bFullUnlock_=True)  # at depth 0: nothing
    data.LockApi(True, True)  # a plain take
    assert data._LogAdminData__nl == 1
    data.LockApi(False)
    assert data._LogAdminData__nl == 0 and API.Depth(data) == 0


def test_give_by_a_thread_that_holds_nothing_changes_nothing(data, fw_reports):
    data.LockApi()
    data.LockApi()

    def foreign():
        data.UnlockApi()
        data.UnlockApi(bFullUnlock_=True)
        data.LockApi(False)
        return API.UnlockApi(data, 0), API.UnlockApi(data, 1), API.HoldsApiLock(data)
    assert in_thread(foreign) == (0, 0, 0)
    assert data._LogAdminData__nl == 2 and API.HoldsApiLock(data) == 1
    assert API.UnlockApi(data, 1) == 2 and data._LogAdminData__nl == 0 and not data._LogAdminData__lk
    # a give while nobody holds it: the depth never goes below 0
    data.UnlockApi()
    assert data._LogAdminData__nl == 0 and fw_reports == []


def test_take_is_bounded(data, monkeypatch, fw_reports):
    monkeypatch.setattr(D, LIMIT, 0.3)
    h = Holder(data)
    try:
        t0 = time.monotonic()
        data.LockApi()
        took = time.monotonic() - t0
        assert 0.25 <= took < WAIT and fw_reports == ["VFE_00448"]
        assert data._LogAdminData__nl == 1 and API.HoldsApiLock(data) == 0  # the holder's depth, untouched
        assert API.LockApi(data) == TIMED_OUT and fw_reports == ["VFE_00448"]  # the table reports nothing
    finally:
        h.release()
    assert not data._LogAdminData__lk and data._LogAdminData__nl == 0
    # a holder never meets the limit: it takes the lock again at once
    monkeypatch.setattr(D, LIMIT, 0)
    assert API.LockApi(data) == LOCKED and API.Depth(data) == 1 and API.LockApi(data) == LOCKED
    assert API.Depth(data) == 2 and in_thread(lambda: API.LockApi(data)) == TIMED_OUT
    assert API.UnlockApi(data, 1) == 2 and not data._LogAdminData__lk


def test_clean_up_ends_a_waiting_take(data, monkeypatch):
    monkeypatch.setattr(D, LIMIT, 30)
    h = Holder(data)
    results = []
    started = threading.Event()

    def wait(fn):
        started.set()
        t0 = time.monotonic()
        results.append((fn(), time.monotonic() - t0))
    waiters = [threading.Thread(target=wait, args=(lambda: API.LockApi(data),)),
               threading.Thread(target=wait, args=(data.LockApi,))]
    for w in waiters:
        w.start()
    assert started.wait(WAIT)
    time.sleep(0.2)
    assert results == []
    t0 = time.monotonic()
    data.CleanUp()
    for w in waiters:
        w.join(WAIT)
    assert not any(w.is_alive() for w in waiters) and time.monotonic() - t0 < 5
    assert sorted(str(r) for r, _ in results) == ["2", "None"], results
    h.release()


def test_interrupt_ends_a_waiting_take_on_the_main_thread():
    run_scenario("""
import signal, threading, time, _thread
signal.signal(signal.SIGINT, signal.default_int_handler)
from _rfw.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig as C
from _rfw.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy as P
from _rfw.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl as O
from _rfw.fwssys.fwcore.logging.logadmindata import _LogAdminData as D
p = P(1); d = D(C(1, p, O(1, p, None)))
taken, go = threading.Event(), threading.Event()
def hold():
    d.LockApi(); taken.set(); go.wait(20); d.UnlockApi()
h = threading.Thread(target=hold); h.start(); assert taken.wait(10)
threading.Timer(0.3, _thread.interrupt_main).start()
t0 = time.monotonic()
try:
    d.LockApi()
except KeyboardInterrupt:
    took = time.monotonic() - t0
else:
    raise AssertionError('no interrupt')
assert took < 5 and d._LogAdminData__nl == 1, took
go.set(); h.join(10); assert not d._LogAdminData__lk
""", "", timeout=60)


def test_threads_keep_their_own_depth(data):
    threads, rounds = 8, 300
    bar = threading.Barrier(threads + 1)
    errors, stop = [], threading.Event()

    def worker(k):
        try:
            bar.wait(WAIT)
            for i in range(rounds):
                assert API.LockApi(data) == LOCKED
                assert API.Depth(data) == 1 and API.HoldsApiLock(data) == 1
                assert API.LockApi(data) == LOCKED and API.Depth(data) == 2
                API.CountAdd(data, 60, 1)
                assert API.UnlockApi(data, 0) == 1 and API.Depth(data) == 1
                assert API.UnlockApi(data, 0) == 1
                API.CountAdd(data, 30, 1)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def reader():
        bar.wait(WAIT)
        while not stop.is_set():
            _ = (data.counter[60], data.maxLogTime, data.pendingTaskID, data._LogAdminData__nl)
    ts = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    r = threading.Thread(target=reader)
    [t.start() for t in ts + [r]]
    [t.join(120) for t in ts]
    stop.set()
    r.join(WAIT)
    assert not any(t.is_alive() for t in ts + [r]) and errors == [], errors
    assert data._LogAdminData__nl == 0 and not data._LogAdminData__lk
    assert data.counter[60] == data.counter[30] == threads * rounds


# ------------------------------------------------------------ entries and printing

def test_add_log_line(data, fw_reports):
    info = _LogLine(LT.INF, taskName_="t", shortMsg_="info")
    uid = info.uniqueID
    data.AddLogLine(info)
    assert data._LogAdminData__al == [] and info.uniqueID == uid
    err = _LogLine(LT.ERR, taskName_="t", shortMsg_="error")
    uid = err.uniqueID
    data.AddLogLine(err)
    assert data._LogAdminData__al[0] is err and err.uniqueID > uid
    kept = _LogLine(LT.XERR, taskName_="t", shortMsg_="kept")
    uid = kept.uniqueID
    data.AddLogLine(kept, doAddOnly_=True)
    log = []
    free = Entry("free", log, free=True)
    data.AddLogLine(free)
    assert kept.uniqueID == uid and free.uniqueID == 0 and data._LogAdminData__al == [err, kept, free]
    assert API.AddLogLine(data, Entry("native", log), 0) == 0 and data._LogAdminData__al[-1].uniqueID > 0
    assert fw_reports == []
    gone = _LogLine(LT.ERR, taskName_="t", shortMsg_="gone")
    gone.CleanUp()
    for bad in (None, gone):
        data.AddLogLine(bad)
    assert fw_reports == ["VFE_00466", "VFE_00466"] and len(data._LogAdminData__al) == 4


def test_lm_print(data, capsys):
    data.LMPrint(None)
    data.LMPrint("plain text")
    data.LMPrint(12)
    assert out(capsys) == ["", "plain text", "12"]
    line = _LogLine(LT.INF, taskName_="t", shortMsg_="from a line")
    data.LMPrint(line)
    printed = out(capsys)
    assert len(printed) == 1 and printed[0].endswith("[INF][t] from a line")
    x = lx._LoggedExceptionFatal(errCode_=EC.FE_00101, taskName_="w", taskID_=7, shortMsg_="it broke")
    data.LMPrint(x, color_=_EColorCode.RED)
    printed = out(capsys)
    assert "it broke" in printed[0] and printed[0].startswith("\x1b[31m[") and "Call stack" in printed[1]
    x._enclosedFatalEntry._ForceCleanUp()
    assert API.LMPrint(data, x, None) == 0
    assert out(capsys) == [""]
    data.CleanUp()
    data.LMPrint("after clean-up")
    assert out(capsys) == []


def test_clean_up_leaves_the_entries_of_a_request_in_flight_whole(scfg, monkeypatch, capsys):
    # A request of another thread that holds the log API lock keeps its
    # entries whole through the clean-up (it prints them after it); what
    # threads kept that hold no lock is force-cleaned, and the print of the
    # request finds the record cleaned up and says so.
    monkeypatch.setattr(lad, "_LogConfig", Cfg)
    d = D(scfg)
    log = []
    d.AddLogLine(Entry("done", log))
    kept, go, printed = threading.Event(), threading.Event(), []

    def request():
        d.LockApi()
        d.AddLogLine(Entry("in flight", log))
        kept.set()
        go.wait(WAIT)
        printed.append(API.LMPrint(d, "late line", None))
        d.UnlockApi()
    t = threading.Thread(target=request)
    t.start()
    assert kept.wait(WAIT)
    t0 = time.monotonic()
    d.CleanUp()
    assert time.monotonic() - t0 < 5 and log == [("_ForceCleanUp", "done")]
    go.set()
    t.join(WAIT)
    assert not t.is_alive() and printed == [1] and log == [("_ForceCleanUp", "done")] and out(capsys) == []
    assert d._LogAdminData__al is None and API.LMPrint(d, "after", None) == 1


def test_update_max_log_time(data):
    assert data.UpdateMaxLogTime(bRestart_=True) is None  # restarts and stops at once: 0 ms
    time.sleep(0.03)
    first = data.UpdateMaxLogTime()
    assert first >= 25 and data.maxLogTime == first
    time.sleep(0.005)
    second = data.UpdateMaxLogTime()  # still measured from the same restart
    assert second > first and data.maxLogTime == second
    err = data.UpdateMaxLogTime(bFaultLogTime_=True)
    assert err >= second and data._LogAdminData__me == err and data.maxLogTime == second
    # equal is no new maximum; the two maxima are separate
    assert API.UpdateMaxLogTime(data, 0, second) == 0 and API.UpdateMaxLogTime(data, 0, second + 5) == 1
    assert API.UpdateMaxLogTime(data, 1, err + 1) == 1 and data.maxLogTime == second + 5
    assert data._LogAdminData__me == err + 1


def test_pending_task_and_error_state(data):
    data.SetPendingTaskID(42)
    assert data.pendingTaskID == 42 and API.PendingTaskID(data) == 42 and API.HasPendingTaskID(data) == 1
    assert API.SetPendingTaskID(data, None) == 0 and data.pendingTaskID is None and API.HasPendingTaskID(data) == 0
    marker = object()
    data.subSeqXcp = marker
    assert API.SubSeqXcp(data) is marker and API.HasSubSeqXcp(data) == 1
    API.SetSubSeqXcp(data, None)
    assert data.subSeqXcp is None
    API.SetFirstFatalLog(data, marker)
    assert data.firstFatalLog is marker and API.FirstFatalLog(data) is marker
    data.firstFatalLog = None
    assert API.FirstFatalLog(data) is None
    assert API.IsValid(data) == 1
    with pytest.raises(TypeError):
        API.IsValid(object())


def test_compact_output_is_asked_at_each_read(data, monkeypatch):
    assert API.IsCompactOutputFormatEnabled(data) == 0
    monkeypatch.setattr(_LogLine, "_IsCompactOutputFormatEnabled", staticmethod(lambda: True))
    assert data.isCompactOutputFormatEnabled is True and API.IsCompactOutputFormatEnabled(data) == 1


# ------------------------------------------------------------ history reset and clean-up

def fill(d, log):
    first, later = Entry("first", log, LT.FTL), Entry("later", log, LT.FTL)
    d.firstFatalLog, d.subSeqXcp = first, later
    d.SetPendingTaskID(7)
    for name in ("e1", "e2", "e3"):
        d.AddLogLine(Entry(name, log))
    d.counter[70] += 3
    API.UpdateMaxLogTime(d, 0, 7)
    return first, later


def test_clear_log_history(data):
    log = []
    fill(data, log)
    data.LockApi()
    conf = data.logConf
    data._ClearLogHistory()
    assert log == [("CleanUp", "first"), ("CleanUp", "later"), ("CleanUp", "e3"), ("CleanUp", "e2"),
                   ("CleanUp", "e1")]
    assert (data.firstFatalLog, data.subSeqXcp, data.pendingTaskID) == (None, None, None)
    assert len(data.counter) == 0 and data.counter[70] == 0 and data._LogAdminData__al == []
    assert data.maxLogTime == 7 and data.logConf is conf and data._LogAdminData__nl == 1 and data.isValid
    data.UnlockApi()
    # on an empty history too
    data.counter[30] = 1
    data.SetPendingTaskID(3)
    data._ClearLogHistory()
    assert len(data.counter) == 0 and data.pendingTaskID is None and log[5:] == []


def test_clean_up(scfg, monkeypatch, capsys):
    monkeypatch.setattr(lad, "_LogConfig", Cfg)
    d = D(scfg)
    cfg = d.logConf
    log = []
    fill(d, log)
    m = d.counter
    for _ in range(3):
        d.LockApi()
    d.CleanUp()
    # every level of the calling thread given back, entries force-cleaned last first
    assert not d._LogAdminData__lk and cfg.cleaned == 1
    assert log == [("CleanUp", "first"), ("CleanUp", "later"), ("_ForceCleanUp", "e3"), ("_ForceCleanUp", "e2"),
                   ("_ForceCleanUp", "e1")]
    assert len(m) == 0
    gone = (d.isValid, d.counter, d.subSeqXcp, d.firstFatalLog, d.logConf, d.maxLogTime, d.pendingTaskID,
            d._LogAdminData__nl, d._LogAdminData__al, d._LogAdminData__me)
    assert gone == (False,) + (None,) * 9
    # the cleaned-up record does nothing, and its setters still accept a value
    d.LockApi()
    d.UnlockApi()
    assert not d._LogAdminData__lk and d.UpdateMaxLogTime(bRestart_=True) is None
    d._ClearLogHistory()
    d.LMPrint("nothing")
    d.SetPendingTaskID(1)
    d.subSeqXcp = d.firstFatalLog = object()
    assert d.pendingTaskID is None and d.isCompactOutputFormatEnabled is False and out(capsys) == []
    assert (API.IsValid(d), API.LockApi(d), API.Depth(d), API.UnlockApi(d, 1), API.CountAdd(d, 70, 1)) == \
        (0, INVALID, -1, 0, 0)
    assert API.Count(d, 70) == 0 and API.UpdateMaxLogTime(d, 0, 100) == 0
    d.CleanUp()
    d._CleanUp()
    assert cfg.cleaned == 1 and len(log) == 5
