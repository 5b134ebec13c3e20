"""Cost of the framework's per-line logging paths beside the standard
library's equivalents, measured in one run on the same interpreter.

  filtered   logport._LogInfo, line filtered out by level
             vs logging.Logger.info below the logger's level
  printed    logport._LogInfo, line printed on the direct path (no log
             manager) to a standard output that discards
             vs Logger.info through a StreamHandler on a discarding stream,
             formatter with thread name, time and level
  hand-over  logport._LogInfo with a log manager installed (its _AddLog does
             nothing) vs a filtered Logger.info plus the manager's own work
             (the same _AddLog called directly)
  real log manager (the log manager the lifecycle proxy creates, installed;
  built on the real lifecycle proxy, guard and task manager with a running
  framework main task, a real start-up configuration and the logging
  configuration call of the start path):
    filtered      logport._LogInfo below the framework level vs a filtered
                  Logger.info
    task line     logport._LogInfo from the run function of a user task of
                  the task manager (proxy information, check stage, entry,
                  count, courier) vs Logger.info printed from a plain thread
    direct        logport._XLogInfo while the proxy gives no proxy
                  information (framework main task stopped): printed
                  directly by the manager (a task-level line: the direct
                  path prints framework-level lines only outside release
                  mode) vs Logger.info printed
    user error    logport._LogErrorEC from a user task's framework thread:
                  entry, count, history, report processor, notification of
                  the task's error object, the printed error; the task's
                  current error is cleared after each report (included) vs
                  Logger.error printed (informative: the standard module
                  keeps no error state)
    8 threads     the filtered line, aggregate of 8 threads vs 1 thread
  text       _CoreTDbEngine.GetText vs dict.get of a string
  threads    aggregate GetText throughput of 8 threads vs 1 thread
  sinks      AddLR and Flush of a file sink per record vs the same steps
             written with the standard library (ratio printed as std/ours)

Each figure is the median of several rounds, in ns per call, loop included.
A ratio below 1 means the framework path is cheaper.

Run: PYTHONPATH=build/pkg /opt/zeqkit-toolchain/bin/python3.13t bench/bench_logging.py [--quick]
"""
import io
import logging
import statistics
import sys
import threading
import time

import _rfw.fwssys.fwcore.logging.alogadmin as alogadmin
import benchutil as bu
import _rfw.fwssys.fwcore.logging.logport as logport
from _rfw.fwssys.fwcore.logging.logconsts import _ELogLevel, _ELogType, _LogConfig
from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine
from _rfw.fwtdb.coretextid import _ECoreTextID

QUICK = "--quick" in sys.argv
N = 20_000 if QUICK else 100_000
ROUNDS = 3 if QUICK else 7
THREADS = 8
MSG = "a log line of ordinary length, with some words in it"


class _Sink(io.TextIOBase):
    """A text stream that discards what it is given."""

    def write(self, s):
        return len(s)

    def flush(self):
        pass


class _Manager(alogadmin._AbsLogAdmin):
    __slots__ = ()

    def _AddLog(self, logType_, msg_=None, errCode_=None, sysOpXcp_=None, xcpTraceback_=None,
                unhZeqBaseXcp_=None, logportOpOption_=None):
        return None


def per_call_ns(fn, arg, n=N):
    """Median over ROUNDS of the time of one call fn(arg) in a loop."""
    res = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        for _ in range(n):
            fn(arg)
        res.append((time.perf_counter() - t) / n * 1e9)
    return statistics.median(res)


def row(label, ours, theirs, goal):
    ratio = ours / theirs
    print(f"{label:44s} {ours:9.0f} {theirs:9.0f} {ratio:7.2f}   {goal}", file=sys.__stdout__)
    return ratio


def std_logger(level, stream):
    lg = logging.getLogger("bench.zeqkit")
    lg.handlers.clear()
    lg.propagate = False
    lg.setLevel(level)
    h = logging.StreamHandler(stream)
    h.setFormatter(logging.Formatter("[%(threadName)s][%(asctime)s][%(levelname)s] %(message)s"))
    lg.addHandler(h)
    return lg


def configure(level, release=False):
    _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=release, eLogLevel_=level, eUserLogLevel_=level,
                             bVSEMode_=False)


def logging_rows():
    sink = _Sink()
    real = sys.stdout
    sys.stdout = sink
    try:
        # filtered out by level
        configure(_ELogLevel.eError)
        lg = std_logger(logging.ERROR, sink)
        std_filtered = per_call_ns(lg.info, MSG)
        r1 = row("line filtered out by level", per_call_ns(logport._LogInfo, MSG), std_filtered, "goal <= 0.50")

        # printed to a discarding sink
        configure(_ELogLevel.eTrace)
        lg = std_logger(logging.INFO, sink)
        r2 = row("line printed (discarding sink)", per_call_ns(logport._LogInfo, MSG), per_call_ns(lg.info, MSG),
                 "goal <= 1.00")

        # hand-over to an installed log manager
        mgr = _Manager()
        own = per_call_ns(lambda m: mgr._AddLog(_ELogType.INF, msg_=m), MSG)
        alogadmin._AbsLogAdmin._sgltn = mgr
        try:
            ours = per_call_ns(logport._LogInfo, MSG)
        finally:
            alogadmin._AbsLogAdmin._sgltn = None
        r3 = row("log-manager hand-over (vs filtered + _AddLog)", ours, std_filtered + own, "goal <= 1.00")
        print(f"{'  (manager _AddLog called directly)':44s} {own:9.0f}", file=sys.__stdout__)
    finally:
        sys.stdout = real
        logging.getLogger("bench.zeqkit").handlers.clear()
        configure(_ELogLevel.eError, release=True)
    return r1, r2, r3


# ------------------------------------------------------------ real log manager

class _MainError:
    """The framework main task's error object: accepts every notification and
    keeps no error."""
    isFatalError = False
    _currentErrorEntry = None

    def _OnErrorNotification(self, errLog_):
        return True


def _in_task(tm, th, fn):
    """Runs fn once in the run phase of a user task of the task manager (a
    single-cycle task on a framework thread of its own); its result."""
    out, done = [], threading.Event()

    def run():
        try:
            out.append(fn())
        finally:
            done.set()
        return False  # one cycle
    conn = th.make_conn(freqMS=0)
    conn.agent._xtInst.runResult = run
    assert tm.StartUTask(conn) is True
    assert done.wait(600), "the task's run phase did not end"
    return out[0]


def _thread_per_call(fn, arg):
    """per_call_ns(fn, arg) on a plain thread of its own."""
    out = []
    t = threading.Thread(target=lambda: out.append(per_call_ns(fn, arg)))
    t.start()
    t.join()
    return out[0]


def _aggregate(get_fn, arg, threads):
    """Wall time per call while `threads` threads call get_fn()(arg) at once,
    each thread with its own callable and its own copy of the argument (one
    object shared by all would make the loop's own reference counting the
    bottleneck)."""
    def make(k):
        fn, own = get_fn(), "".join([arg, " " * (k + 1)])

        def run(n):
            for _ in range(n):
                fn(own)
        return run
    return threads_ns(threads, make)


def manager_rows():
    """The rows of the real log manager (see the module's docstring)."""
    import os
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import lifeproxy_support as sup
    import taskharness as th
    from _rfw.fwssys.fwcore.ipc.tsk.taskadmin import _TaskAdmin, _TaskManager
    from _rfw.fwssys.fwcore.ipc.tsk.taskadminimpl import _TaskAdminImpl
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _AutoEnclosedThreadsBag
    from _rfw.fwssys.fwcore.logging.logadmin import _LogAdmin

    sup.plant()
    sink = _Sink()
    real = sys.stdout
    sys.stdout = sink
    rows = []
    try:
        st = sup.Stack(mgr=sup.ReplyingManager())
        _TaskManager._theTMgrImpl = None  # the real task manager
        assert _TaskAdminImpl._DepInjection(_EDepInjCmd.eInject) is True
        tm = _TaskAdmin()
        # threads being auto-enclosed log directly (as the start path sets it up)
        _AutoEnclosedThreadsBag._DepInjection(_EDepInjCmd.eInject)
        cfg = sup.startup_config()
        # the logging configuration call of the start path
        _LogConfig._DepInjection(_EDepInjCmd.eInject, bRelMode_=True, eLogLevel_=cfg._fwLogLevel,
                                 eUserLogLevel_=cfg._userLogLevel, bVSEMode_=False)
        p = st.proxy(cfg=cfg)
        mgr = alogadmin._AbsLogAdmin._sgltn
        assert type(mgr) is _LogAdmin and mgr.isValid, mgr
        main = sup.Main.MADE[-1]
        sup.WAIT = 3600  # the framework main task double runs until it is stopped, for the whole run
        assert p._PxyStartCoreMain() is True
        main.error = _MainError()

        # filtered out by level (framework level: error)
        lg = std_logger(logging.ERROR, sink)
        std_filtered = per_call_ns(lg.info, MSG)
        r = row("real manager: line filtered out by level", per_call_ns(logport._LogInfo, MSG), std_filtered,
                "goal <= 0.50")
        rows.append((r, 0.5))
        ours_fn, std_fn = (lambda: logport._LogInfo), (lambda: getattr(lg, "info"))
        one, many, std_one, std_many = [], [], [], []
        for _ in range(ROUNDS):  # interleaved, so that both see the same load of the machine
            one.append(_aggregate(ours_fn, MSG, 1))
            many.append(_aggregate(ours_fn, MSG, THREADS))
            std_one.append(_aggregate(std_fn, MSG, 1))
            std_many.append(_aggregate(std_fn, MSG, THREADS))
        one, many = statistics.median(one), statistics.median(many)
        std_one, std_many = statistics.median(std_one), statistics.median(std_many)
        r = row(f"real manager: filtered, {THREADS} threads vs 1 (aggregate)", many, one, "goal <= 1.00")
        rows.append((r, 1.0))
        print(f"{'  (standard library: ' + str(THREADS) + ' threads vs 1)':44s} {std_many:9.0f} {std_one:9.0f} "
              f"{std_many / std_one:7.2f}", file=sys.__stdout__)

        # printed from a user task's framework thread (framework level: info)
        _LogConfig._DepInjection(_EDepInjCmd.eInject, eLogLevel_=_ELogLevel.eInfo)
        lg = std_logger(logging.INFO, sink)
        ours = _in_task(tm, th, lambda: per_call_ns(logport._LogInfo, MSG))
        r = row("real manager: task line printed", ours, _thread_per_call(lg.info, MSG), "goal <= 1.00")
        rows.append((r, 1.0))

        # a user error reported from a user task's framework thread
        def report_and_clear(m):
            logport._LogErrorEC(-4711, m)
            pinfo = mgr._PcGetCurProxyInfo()
            pinfo.curTaskInfo.taskError.ClearError()
            pinfo.CleanUp()
        n_err = max(N // 20, 1000)
        ours = _in_task(tm, th, lambda: per_call_ns(report_and_clear, MSG, n_err))
        theirs = per_call_ns(lg.error, MSG)
        row("real manager: user error (informative)", ours, theirs, "informative")

        # printed directly: no proxy information while the main task is stopped
        main.stopEvent.set()
        p._PxyJoinCoreMain()
        assert mgr._PcGetCurProxyInfo() is None
        r = row("real manager: no proxy info, printed directly", per_call_ns(logport._XLogInfo, MSG),
                per_call_ns(lg.info, MSG), "goal <= 1.00")
        rows.append((r, 1.0))
    finally:
        sys.stdout = real
        logging.getLogger("bench.zeqkit").handlers.clear()
        _LogAdmin._ClsDepInjection(_EDepInjCmd.eDeInject)
        configure(_ELogLevel.eError, release=True)
    return rows


def text_loop(get, keys, n):
    k = len(keys)
    for i in range(n):
        get(keys[i % k])


def per_text_ns(get, keys):
    res = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        text_loop(get, keys, N)
        res.append((time.perf_counter() - t) / N * 1e9)
    return statistics.median(res)


def threads_ns(threads, make):
    """Wall time per call while `threads` threads run at once, thread k the
    loop make(k) prepared before the start (called with the number of calls)."""
    n = N // 2
    return bu.all_threads_seconds(make, threads, n, indexed=True) / (n * threads) * 1e9


def aggregate_round(threads, keys):
    """Wall time per call while `threads` threads request texts at once."""
    def make(k):
        # Each thread walks its own list, from its own starting point: a
        # list shared by all threads, or all threads touching the same
        # identifier at once, would make the loop's own reference counting
        # the bottleneck.
        shift = k * len(keys) // threads
        own = keys[shift:] + keys[:shift]
        return lambda n: text_loop(_CoreTDbEngine.GetText, own, n)
    return threads_ns(threads, make)


def aggregate_ns(threads, keys):
    """Medians of one thread and of `threads` threads, rounds interleaved so
    that both see the same load of the machine."""
    one, many = [], []
    for _ in range(ROUNDS):
        one.append(aggregate_round(1, keys))
        many.append(aggregate_round(threads, keys))
    return statistics.median(one), statistics.median(many)


def text_rows():
    ids = list(_ECoreTextID)[:64]
    _CoreTDbEngine.GetText(ids[0])  # builds the store
    table = {i.name: _CoreTDbEngine.GetText(i) for i in ids}
    names = [i.name for i in ids]
    r4 = row("GetText vs dict.get", per_text_ns(_CoreTDbEngine.GetText, ids), per_text_ns(table.get, names),
             "goal <= 3.00")
    one, many = aggregate_ns(THREADS, ids)
    # A ratio of time per call: 8 threads at once against one thread alone.
    r5 = row(f"GetText, {THREADS} threads vs 1 (ns per call, aggregate)", many, one, "goal <= 1.00")
    return r4, r5


def main():
    print(f"{'path':44s} {'ours ns':>9s} {'std ns':>9s} {'ratio':>7s}", file=sys.__stdout__)
    ratios = logging_rows() + text_rows()
    goals = (0.5, 1.0, 1.0, 3.0, 1.0)
    held = all(r <= g for r, g in zip(ratios, goals))
    held = all(r <= g for r, g in manager_rows()) and held
    print("all goals hold" if held else "some goal does not hold", file=sys.__stdout__)


def per_record(fn, rounds, records):
    t = time.perf_counter()
    for _ in range(rounds):
        fn()
    return (time.perf_counter() - t) / (rounds * records) * 1e9


def sinks():
    """AddLR and Flush of a file sink per record, beside the same steps
    written with the standard library (a deque of record copies, a loop of
    logger.info)."""
    import collections
    import logging

    import _rfw.fwssys.fwcore.logrd.logitem as li
    import _rfw.fwssys.fwcore.logrd.rdoutlets as ro

    recs = [li._LogItem("line %d" % i, color_=li._EColorCode.BLUE, logType_=li._ELRType.LR_INF)
            for i in range(1000)]
    logger = logging.getLogger("bench-sinks")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.StreamHandler(_Sink()))
    sink = ro._FileSink(logger)
    dq = collections.deque(maxlen=1000)

    def add_ours():
        for r in recs:
            sink.AddLR(r)

    def add_std():
        for r in recs:
            dq.append(li._LogItem(r._recToStr, color_=r._recColor, logType_=r._recType))

    def flush_ours():
        add_ours()
        sink.Flush()

    def flush_std():
        add_std()
        items = list(dq)
        dq.clear()
        for r in items:
            logger.info(r._recToStr)

    rows = [("AddLR", per_record(add_ours, 50, 1000), per_record(add_std, 50, 1000)),
            ("AddLR + Flush, logging logger", per_record(flush_ours, 20, 1000), per_record(flush_std, 20, 1000))]

    class _Quiet:
        def info(self, msg):
            pass
    logger = _Quiet()
    sink = ro._FileSink(logger)
    rows.append(("AddLR + Flush, no-op outlet", per_record(flush_ours, 50, 1000), per_record(flush_std, 50, 1000)))
    for label, ours, std in rows:
        print(f"{label:30s} sink {ours:8.0f} ns/record   standard library {std:8.0f} ns/record"
              f"   ratio {std / ours:5.2f}x", file=sys.__stdout__)


if __name__ == "__main__":
    main()
    sinks()
