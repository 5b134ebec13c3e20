"""The log-redirection service: its singleton with the task profile (one
service for concurrent first calls, a retry after a refused profile), the
sinks it builds from the configuration and the backlog it hands them, the
flush timing (periodic, after an error record, at once after a fatal record
and in PM mode), the TCP peer it accepts without holding up a thread that
logs, the string form and the clean-up; then the service attached to the
courier by the main service base, and eight logging threads against its
cycles and a TCP peer that comes and goes.

The service, the configuration and the courier are process-wide, so every
scenario runs in a fresh interpreter; every wait is bounded."""
import os
import re
import textwrap

import pytest

from conftest import out_scenario, run_py

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = textwrap.dedent("""
    import json, logging, os, socket, sys, tempfile, threading, time
    sys.path.insert(0, {tests!r})
    import _rfwa.corerteconfig as rc
    import _rfw.fwssys.fwcore.logging.vlogport as vp
    from _rfw.fwssys.fwcore.ipc.fws import svclogrd
    from _rfw.fwssys.fwcore.ipc.fws.svclogrd import _SvcLogRD
    from _rfw.fwssys.fwcore.ipc.fws.abstractsvc import _AbsFwService as FS
    from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _EFwsID as F, _ERblType
    from _rfw.fwssys.fwcore.logrd.logitem import _LogItem, _ELRType as T, _EColorCode as CC
    from _rfw.fwssys.fwcore.logrd.iflogrdservice import _ILogRDService
    from _rfw.fwssys.fwcore.types.commontypes import _EDepInjCmd as K
    from zeqkitrte.api.cconsts import ERtePolicyID as P, ELineEnding as LE
    C = rc._CoreRteConfig
    CODES = []
    vp._LogOEC = lambda bFatal_, errCode_: CODES.append(errCode_.name)
    WAIT = 10
    OUT = {{}}
    TMP = tempfile.mkdtemp()

    def define(*ids):
        FS._DepInjection(K.eDeInject, None, None)
        FS._DepInjection(K.eInject, None, list(ids))

    def wait_for(cond, limit=WAIT):
        end = time.monotonic() + limit
        while not cond():
            if time.monotonic() > end:
                return False
            time.sleep(0.005)
        return True

    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    class Lines(logging.Handler):
        # the file logger's lines, as the file receives them
        def __init__(self):
            logging.Handler.__init__(self)
            self.got = []
        def emit(self, record):
            self.got.append(record.getMessage())

    def configure(*policies, **kw):
        C._ConfigureRtePolicy(list(policies), **kw)
        cfg = C._GetInstance()
        assert cfg._isValid, cfg._CoreRteConfig__m
        lines = None
        if cfg._rdFileSinkConfig is not None:
            lines = Lines()
            cfg._rdFileSinkConfig.pyLogger.addHandler(lines)
        return lines

    def rec(text, t=T.LR_INF):
        return _LogItem(text, color_=CC.NONE, logType_=t)

    class Svc(_SvcLogRD):
        # a service whose cycles the test runs on its own thread
        running = True
        @property
        def isRunning(self):
            return self.running

    define(F.eSvcMain, F.eSvcLogRD)
""")


def scenario(*parts, timeout=90):
    """Runs the parts of a scenario (each indented on its own) after the
    prelude; answers the OUT mapping they filled."""
    return out_scenario(PRELUDE.format(tests=TESTS), "".join(textwrap.dedent(p) for p in parts), timeout=timeout)


# ------------------------------------------------------------ the singleton

def test_singleton_profile_card_and_string_form():
    out = scenario("""
        OUT["before"] = [_SvcLogRD._GetInstance() is None, FS.IsActiveFws(F.eSvcLogRD)]
        svc = _SvcLogRD._GetInstance(bCreate_=True)
        c = svc._xcard
        OUT["made"] = [svc is _SvcLogRD._GetInstance() is _SvcLogRD._GetInstance(True),
                       FS._GetFwsInstance(F.eSvcLogRD) is svc, svc._rblType.name, svc._fwSID.name,
                       [c.runPhaseFreqMS, c.runPhaseMaxProcTimeMS, c.cyclicCeaseTimespanMS],
                       [b.__name__ for b in _SvcLogRD.__bases__], isinstance(svc, _ILogRDService),
                       svc._IsPMEnabled(), svc._SvcLogRD__lt.name, svc._SvcLogRD__as, svc._SvcLogRD__ts,
                       type(svc._SvcLogRD__fa).__name__]
        texts = [svc._ToString(), svc._ToString(False, "ignored"), svc._ToString(True, None)]
        OUT["text"] = [texts[0] == texts[1], texts[0].endswith(", highlighting=True"),
                       texts[2].endswith(", highlighting=True")]
        svc.__init__()  # a repeated construction changes nothing
        other = _SvcLogRD()
        OUT["second"] = [list(CODES), other._rblType, other._isInvalid, other._ToString(),
                         _SvcLogRD._GetInstance() is svc, FS._GetFwsInstance(F.eSvcLogRD) is svc,
                         svc._rblType.name]
        other._AddLR(rec("nothing to write to"))  # no state: only returns
    """)
    assert out["before"] == [True, False]
    assert out["made"] == [True, True, "eFwLogRDRbl", "eSvcLogRD", [50, 50, 20], ["_AbsFwService", "_ILogRDService"],
                           True, False, "LR_FREE", [], None, "_TimeAlert"]
    assert out["text"] == [True, True, True]
    assert out["second"] == [["VFE_00984", "VFE_00984"], None, True, None, True, True, "eFwLogRDRbl"]


def test_a_refused_profile_leaves_nothing_registered_and_a_retry_succeeds():
    out = scenario("""
        real, made = svclogrd._CoreTaskProfile, []
        class Refused:  # a task profile that refuses the service
            _ATTR_KEY_RUNNABLE, _ATTR_KEY_TASK_RIGHTS = real._ATTR_KEY_RUNNABLE, real._ATTR_KEY_TASK_RIGHTS
            isValid = False
            def __init__(self, tpAttrs_):
                self.cleaned = False
                made.append(self)
            def CleanUp(self):
                self.cleaned = True
        svclogrd._CoreTaskProfile = Refused
        OUT["refused"] = [_SvcLogRD._GetInstance(True), list(CODES), FS.IsActiveFws(F.eSvcLogRD),
                          FS._CFwsTable._GetSize(), [p.cleaned for p in made]]
        svclogrd._CoreTaskProfile = real
        del CODES[:]
        svc = _SvcLogRD._GetInstance(True)
        OUT["retry"] = [svc is not None, list(CODES), FS._GetFwsInstance(F.eSvcLogRD) is svc]
        svc.CleanUp()
        OUT["cleaned"] = [_SvcLogRD._GetInstance(), FS.IsActiveFws(F.eSvcLogRD), svc._SvcLogRD__fa,
                          svc._rblType, list(CODES)]
        # without the service in the table the service base refuses: no service, and no profile made
        define(F.eSvcMain)
        OUT["undefined"] = [_SvcLogRD._GetInstance(True), len(CODES) > 0, FS._CFwsTable._GetSize()]
    """)
    assert out["refused"] == [None, ["VFE_00985"], False, 0, [True]]
    assert out["retry"] == [True, [], True]
    assert out["cleaned"] == [None, False, None, None, []]
    assert out["undefined"][0] is None and out["undefined"][1:] == [True, 0]


def test_concurrent_first_calls_give_one_service():
    out = scenario("""
        go = threading.Barrier(8)
        got = []
        def first():
            go.wait(WAIT)
            got.append(_SvcLogRD._GetInstance(True))
        ts = [threading.Thread(target=first) for _ in range(8)]
        for t in ts:
            t.start()
        for t in ts:
            t.join(WAIT)
        OUT["r"] = [len(got), len(set(map(id, got))), got[0] is FS._GetFwsInstance(F.eSvcLogRD), list(CODES)]
    """)
    assert out["r"] == [8, 1, True, []]


# ------------------------------------------------------- marker and flushes

def test_flush_timing_of_info_error_and_fatal_records():
    out = scenario("""
        lines = configure(P.eDisableLogRDConsoleSink, P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        svc = Svc()
        svc._FlushBacklog([], False)
        OUT["sinks"] = [type(s).__name__ for s in svc._SvcLogRD__as]
        # info: buffered until the first periodic flush, about 200 ms after the first cycle
        svc._AddLR(rec("i1"))
        armed = time.monotonic()
        svc._RunExecutable()
        svc._RunExecutable()
        early = time.monotonic() - armed < 0.2
        OUT["info early"] = list(lines.got) if early else []
        time.sleep(0.21)
        OUT["info later"] = [svc._RunExecutable(), list(lines.got)]
        # an error record (and a fatal one after it) marks, the next cycle writes
        svc._AddLR(rec("e1", T.LR_ERR))
        svc._AddLR(rec("i2"))
        OUT["error"] = [list(lines.got), svc._SvcLogRD__lt.name]
        svc._RunExecutable()
        OUT["error cycle"] = [list(lines.got), svc._SvcLogRD__lt.name]
        # a fatal record after an error record within one cycle: the fatal type
        # stays, and every later record is written before _AddLR returns
        svc._AddLR(rec("e2", T.LR_ERR))
        svc._AddLR(rec("f1", T.LR_FTL))
        OUT["fatal"] = [list(lines.got), svc._SvcLogRD__lt.name]
        svc._RunExecutable()
        svc._AddLR(rec("i3"))
        OUT["after fatal"] = [list(lines.got), svc._SvcLogRD__lt.name, svc._IsPMEnabled()]
    """)
    assert out["sinks"] == ["_FileSink"]
    assert out["info early"] == []
    assert out["info later"] == [True, ["i1"]]
    assert out["error"] == [["i1"], "LR_ERR"]
    assert out["error cycle"] == [["i1", "e1", "i2"], "LR_FREE"]
    assert out["fatal"] == [["i1", "e1", "i2", "e2", "f1"], "LR_FTL"]
    assert out["after fatal"] == [["i1", "e1", "i2", "e2", "f1", "i3"], "LR_FTL", False]


@pytest.mark.parametrize("backlog, marker", [
    (["LR_INF", "LR_ERR", "LR_INF"], "LR_ERR"),
    (["LR_FTL", "LR_ERR"], "LR_FTL"),  # the last error record after a fatal one
    (["LR_ERR", "LR_FTL", "LR_INF"], "LR_FTL"),
    (["LR_INF", "LR_WNG"], "LR_FREE"),
    ([], "LR_FREE"),
])
def test_backlog_written_at_once_and_marker_from_its_records(backlog, marker):
    out = scenario(f"""
        lines = configure(P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        svc = Svc()
        backlog = [rec("b%d" % i, getattr(T, t)) for i, t in enumerate({backlog!r})]
        svc._FlushBacklog(backlog, False)
        OUT["r"] = [[type(s).__name__ for s in svc._SvcLogRD__as], list(lines.got), svc._SvcLogRD__lt.name]
        svc._AddLR(rec("next"))
        OUT["next"] = "next" in lines.got
    """)
    texts = ["b%d" % i for i in range(len(backlog))]
    assert out["r"] == [["_ConsoleSink", "_FileSink"], texts, marker]
    assert out["next"] is (marker == "LR_FTL")


@pytest.mark.parametrize("how", ["a cycle that finds the service stopped", "_EnablePM", "the teardown"])
def test_pm_mode_flushes_once_then_writes_every_record_at_once(how):
    out = scenario(f"""
        lines = configure(P.eDisableLogRDConsoleSink, P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        svc = Svc()
        svc._FlushBacklog([], False)
        svc._AddLR(rec("held"))
        how = {how!r}
        OUT["before"] = [svc._IsPMEnabled(), list(lines.got)]
        if how == "_EnablePM":
            OUT["result"] = [svc._EnablePM(), svc._EnablePM()]
        elif how == "the teardown":
            OUT["result"] = [svc._TearDownExecutable(), svc._TearDownExecutable()]
        else:
            svc.running = False
            OUT["result"] = [svc._RunExecutable(), svc._RunExecutable()]
        OUT["pm"] = [svc._IsPMEnabled(), svc._SvcLogRD__bPF, list(lines.got)]
        svc._AddLR(rec("at once"))
        OUT["after"] = list(lines.got)
        svc.CleanUp()  # the sinks stay: records are still written at once
        svc._AddLR(rec("after clean-up"))
        OUT["cleaned"] = [list(lines.got), svc._rblType, FS.IsActiveFws(F.eSvcLogRD)]
    """)
    assert out["before"] == [False, []]
    assert out["result"] == {"_EnablePM": [None, None], "the teardown": [True, True]}.get(how, [False, False])
    assert out["pm"] == [True, True, ["held"]]
    assert out["after"] == ["held", "at once"]
    assert out["cleaned"] == [["held", "at once", "after clean-up"], None, False]


def test_console_backlog_with_an_error_record_is_printed_at_once():
    r = run_py(PRELUDE.format(tests=TESTS) + textwrap.dedent("""
        configure()
        svc = Svc()
        svc._FlushBacklog([rec("first"), rec("bad", T.LR_ERR), _LogItem("red", color_=CC.RED, logType_=T.LR_INF)],
                          False)
        print("marker", svc._SvcLogRD__lt.name, flush=True)
        svc._AddLR(rec("buffered"))
        print("cycle", flush=True)
        svc._RunExecutable()
        print("marker", svc._SvcLogRD__lt.name, flush=True)
    """), timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == ["first", "bad", "red", "marker LR_ERR", "cycle", "buffered", "marker LR_FREE"]


# ---------------------------------------------------------------- TCP peer

TCP = """
    port = free_port()
    configure(P.eDisableLogRDConsoleSink, P.eEnableLogRDTcpSink, fwrdTcpSinkPort_=port, fwrdTcpSinkLineEnding_=LE.LF)
    svc = Svc()

    def connect():
        # a peer that connects while the service's cycles listen
        box = []
        def run():
            end = time.monotonic() + WAIT
            while time.monotonic() < end:
                try:
                    box.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
                    return
                except OSError:
                    time.sleep(0.01)
        t = threading.Thread(target=run)
        t.start()
        ok = wait_for(lambda: svc._RunExecutable() and svc._SvcLogRD__ts.isActiveSink)
        t.join(WAIT)
        assert ok and box, "no peer accepted"
        return box[0]

    def receive(peer, count):
        data = b""
        peer.settimeout(WAIT)
        while data.count(b"\\n") < count:
            chunk = peer.recv(65536)
            if not chunk:
                break
            data += chunk
        return data.decode().splitlines()
"""


def test_tcp_sink_alone_keeps_the_newest_records_for_the_first_peer_and_listens_again_when_it_is_lost():
    out = scenario(TCP, """
        svc._FlushBacklog([rec("b%d" % i) for i in range(1005)], False)
        ts = svc._SvcLogRD__ts
        OUT["sinks"] = [svc._SvcLogRD__as == [ts], type(ts).__name__, ts.isActiveSink]
        peer = connect()
        got = receive(peer, 1001)
        OUT["first peer"] = [len(got), got[0], got[1], got[-1]]
        peer.close()
        # the next sends fail: the sink drops the peer, the next cycles listen again on the same port
        n = [0]
        def lost():
            n[0] += 1
            svc._AddLR(rec("while lost %d" % n[0], T.LR_ERR))
            svc._RunExecutable()
            return not ts.isActiveSink
        OUT["lost"] = wait_for(lost)
        svc._AddLR(rec("for the next peer"))
        peer2 = connect()
        got2 = receive(peer2, 1)
        OUT["second peer"] = got2[-1]
        peer2.close()
    """)
    assert out["sinks"] == [True, "_TCPSink", False]
    # what the buffer dropped is told first
    assert out["first peer"] == [1001, "5 log lines were dropped", "b5", "b1004"]
    assert out["lost"] is True
    assert out["second peer"] == "for the next peer"


def test_the_accept_wait_does_not_hold_up_a_thread_that_logs():
    out = scenario("""
        lines = configure(P.eEnableLogRDFileSink, P.eEnableLogRDTcpSink, P.eDisableLogRDConsoleSink,
                          fwrdFileSinkPath_=TMP, fwrdTcpSinkPort_=free_port())
        entered, release, asked = threading.Event(), threading.Event(), []
        class Listener:
            _DEFAULT_LISTENER_TIMEOUT = 0.05
            def __init__(self, ip_, port_, timeout_=None):
                asked.append((ip_, timeout_))
            def _Listen(self):
                entered.set()
                release.wait(WAIT)
                return None
            def _CleanUp(self):
                asked.append("cleaned")
        class NoAddress:  # a TCP record without an address: the listener takes the loopback address
            def __init__(self, real):
                self.real = real
            def __getattr__(self, name):
                return getattr(self.real, name)
            @property
            def ip(self):
                return None
        class Config:
            @staticmethod
            def _GetInstance():
                cfg = C._GetInstance()
                return type("Cfg", (), {"_rdTcpSinkConfig": NoAddress(cfg._rdTcpSinkConfig)})()
        svclogrd._TCPListenerSocket = Listener
        svc = Svc()
        svc._FlushBacklog([], False)
        svclogrd._CoreRteConfig = Config
        cycle = threading.Thread(target=svc._RunExecutable)
        cycle.start()
        OUT["listening"] = entered.wait(WAIT)
        done = threading.Event()
        def log():
            svc._AddLR(rec("while listening", T.LR_FTL))
            done.set()
        logger = threading.Thread(target=log)
        logger.start()
        OUT["logged"] = [done.wait(WAIT), cycle.is_alive(), list(lines.got)]
        release.set()
        cycle.join(WAIT)
        logger.join(WAIT)
        OUT["asked"] = [asked, cycle.is_alive()]
    """)
    assert out["listening"] is True
    assert out["logged"] == [True, True, ["while listening"]]
    assert out["asked"] == [[["127.0.0.1", 0.05], "cleaned"], False]


# ------------------------------------------- attached by the main service base

ATTACHED = """
    import taskharness
    from fwservices_support import Main
    from _rfw.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
    from _rfw.fwssys.fwcore.logrd.logrdcourier import _LogRDCourier
    _TaskXSheet._DepInjection(K.eInject, 20)
    tm, proxy = taskharness.install()
    courier = _LogRDCourier._GetInstance()
    put = courier._PutLR

    def stop(svc):
        task = svc._dTask
        svc.Stop()
        assert wait_for(lambda: not task.isAlive), "the service's task did not end"
"""


def test_lines_held_from_creation_to_start_reach_the_file_in_order_once():
    out = scenario(ATTACHED, """
        lines = configure(P.eDisableLogRDConsoleSink, P.eEnableLogRDFileSink, fwrdFileSinkPath_=TMP)
        m = Main()
        svc = _SvcLogRD._GetInstance()
        OUT["created"] = [svc is not None, courier._LogRDCourier__isA, m._SvcMainBase__dc == {3751: svc}]
        for i in range(5):
            put("held %d" % i)
        OUT["held"] = list(lines.got)
        OUT["start"] = [m._StartFWCs(), svc.isRunning, courier._LogRDCourier__s is svc, m._isCustomSetupDone]
        put("after")
        item = rec("a record of the caller")
        put(item)  # the courier cleans it up right after _AddLR; the sinks keep their copy
        OUT["cleaned"] = [wait_for(lambda: item._LogItem__r is None), item._LogItem__t]
        put("error", logType_=T.LR_ERR)
        OUT["written"] = wait_for(lambda: len(lines.got) == 8)  # by the service's own cycles
        stop(svc)
        put("after the stop")  # PM mode: at once
        OUT["lines"] = list(lines.got)
        OUT["pm"] = svc._IsPMEnabled()
        taskharness.uninstall(tm)
        OUT["codes"] = CODES
    """)
    assert out["created"] == [True, True, True]
    assert out["held"] == []
    assert out["start"] == [True, True, True, True]
    assert out["written"] is True
    assert out["cleaned"] == [True, None]
    assert out["lines"] == ["held %d" % i for i in range(5)] + ["after", "a record of the caller", "error",
                                                                "after the stop"]
    assert out["pm"] is True and out["codes"] == []


def test_eight_threads_log_through_the_service_while_a_tcp_peer_comes_stalls_and_goes():
    out = scenario(ATTACHED, """
        port = free_port()
        lines = configure(P.eDisableLogRDConsoleSink, P.eEnableLogRDFileSink, P.eEnableLogRDTcpSink,
                          fwrdFileSinkPath_=TMP, fwrdTcpSinkPort_=port)
        m = Main()
        svc = _SvcLogRD._GetInstance()
        assert m._StartFWCs() is True and svc.isRunning
        # each sink keeps its newest 1000 lines between two writes: the
        # threads keep fewer than 400 lines unwritten (an error line now and
        # then makes the next cycle write), so that no line is dropped
        THREADS, N = 8, 120
        go, stop_peer, peers = threading.Barrier(THREADS + 1), threading.Event(), [0]
        sent, sent_lock = [0], threading.Lock()
        def log(k):
            go.wait(WAIT)
            for i in range(N):
                end = time.monotonic() + WAIT
                while sent[0] - len(lines.got) > 400 and time.monotonic() < end:
                    time.sleep(0.001)
                with sent_lock:
                    sent[0] += 1
                put("t%d %d" % (k, i), logType_=T.LR_ERR if i % 37 == 0 else T.LR_INF)
                if i % 10 == 0:
                    time.sleep(0.001)
        def peer():
            # connects, reads a little, stalls, drops the connection, comes back
            while not stop_peer.is_set():
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=1)
                except OSError:
                    time.sleep(0.01)
                    continue
                peers[0] += 1
                s.settimeout(0.2)
                try:
                    s.recv(4096)
                except OSError:
                    pass
                time.sleep(0.15)  # stalls
                s.close()
        ts = [threading.Thread(target=log, args=(k,)) for k in range(THREADS)]
        p = threading.Thread(target=peer)
        p.start()
        for t in ts:
            t.start()
        go.wait(WAIT)
        end = time.monotonic() + 90
        for t in ts:
            t.join(max(0.0, end - time.monotonic()))
        OUT["logged"] = not any(t.is_alive() for t in ts)
        OUT["written"] = wait_for(lambda: len(lines.got) >= THREADS * N)
        stop_peer.set()
        p.join(WAIT)
        stop(svc)
        got = list(lines.got)
        per = {}
        for ln in got:
            k, i = ln[1:].split()
            per.setdefault(int(k), []).append(int(i))
        OUT["r"] = [len(got), len(set(got)), sorted(per), all(per[k] == list(range(N)) for k in per),
                    peers[0] > 0, not p.is_alive()]
        taskharness.uninstall(tm)
    """, timeout=240)
    assert out["logged"] is True
    assert out["written"] is True
    assert out["r"] == [8 * 120, 8 * 120, list(range(8)), True, True, True]


def test_import_stands_alone_and_the_main_service_base_imports_it():
    r = run_py(textwrap.dedent("""
        import sys
        import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svclogrd
        alone = [n for n in ("svcmainbase", "svcmain", "svcdisp", "svcprocmgr", "coremain")
                 if any(k.endswith("." + n) for k in sys.modules)]
        import zeqkitrte._vexa._rfw.fwssys.fwcore.ipc.fws.svcmain
        import zeqkitrte._vexa._rfw.fwssys.fwmp.pxs.pxsxchgdata
        from _rfw.fwssys.fwcore.ipc.fws import svcmainbase, svclogrd
        later = [n for n in ("coremain",) if any(k.endswith("." + n) for k in sys.modules)]
        print(alone, later, svcmainbase._SvcLogRD is svclogrd._SvcLogRD, sys._is_gil_enabled())
    """), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[] [] True False"


LOG_BURST = r"""
import os, re, sys, tempfile
import zeqkitrte.api as zk
path = os.path.join(tempfile.mkdtemp(), "burst.log")
zk.RtePolicyConfigure(zk.ERtePolicyID.eEnableLogRDFileSink, fwrdFileSinkPath_=path)
zk.StartZeqFW(["--fw-log-level", "warning", "--log-level", "info"])
for i in range(5000):
    zk.LogInfo(f"burst line {i}")
zk.StopZeqFW()
zk.JoinZeqFW()
fds = [os.readlink(f"/proc/self/fd/{f}") for f in os.listdir("/proc/self/fd") if os.path.exists(f"/proc/self/fd/{f}")]
text = open(path).read()
told = [int(n) for n in re.findall(r"(\d+) log lines were dropped", text)]
print("RESULT", text.count("burst line"), sum(told), len(told), any(f == path for f in fds))
"""


def test_a_burst_beyond_the_file_sinks_buffer_tells_what_it_dropped_and_the_file_is_closed():
    """The file sink keeps its bounded buffer: what it drops is told in the
    file itself ("N log lines were dropped" once there is room again) and
    counted in the log summary; after the join the log file is closed."""
    r = run_py(LOG_BURST, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    written, told, notices, still_open = r.stdout.split("RESULT")[-1].split()
    assert int(written) + int(told) == 5000 and int(told) > 0 and int(notices) >= 1
    assert still_open == "False"
    assert re.search(r"Dropped on the way: 0 message deliveries, [1-9]\d* log lines", r.stdout + r.stderr)
