"""The front-end's public functions: each sends one request record (kind,
positional list, keyword mapping, output list) to the API executor and
answers what the executor answers; importing the front-end package loads
nothing of the framework; the task classes are the gateway's own classes,
resolved on first use."""
import sys

import pytest

from conftest import PKG_DIR, run_py, run_scenario

# The executor is replaced, for the child interpreter, by a recording
# function handed out through the executor holder; the holder's attribute is
# restored at the end. The front-end obtains the executor on its first request
# and keeps it, so the child must not send any request before.
RECORDING = r"""
import sys
from zeqkitrte._vexag._rfwg.apigate import _HCAAFH
from zeqkitrte.api._apireq import _ApiRequest
SAVED = _HCAAFH._HCAAFH__ApiXtor
CALLS = []
ANSWER = object()
RAISE = {}

def record(apir_):
    assert type(apir_) is _ApiRequest
    CALLS.append((apir_._hpK._hpKN, apir_._hpA, dict(apir_._hpA2), apir_._hpA3, apir_._hpA2))
    if apir_._hpK._hpKN in RAISE:
        raise RAISE[apir_._hpK._hpKN]
    return ANSWER

_HCAAFH._HCAAFH__ApiXtor = record
try:
    import zeqkitrte.api as zk
    from zeqkitrte.api import EXmsgPredefinedID, ELineEnding
    DC, NOLE = EXmsgPredefinedID.DontCare, ELineEnding.NOLE
"""
RESTORE = r"""
finally:
    _HCAAFH._HCAAFH__ApiXtor = SAVED
assert _HCAAFH._HCAAFH__ApiXtor is SAVED
"""


def test_every_public_function_sends_its_kind_and_arguments():
    code = r"""
    T, X, E, P, L, R, F = (object() for _ in range(7))
    class Task:  # what JoinTasks() takes: an object with Join()
        def Join(self, timeout_=None):
            return True
    JT, XP = Task(), zk.XProcess.__new__(zk.XProcess)
    LST = ["stale"]
    # (function, args, kwargs) -> (kind, positional list, keyword mapping, output list)
    CASES = [
        ("StartZeqFW", (), {}, "eStartZeqFW", (), {"startOptions_": None}, None),
        ("StartZeqFW", (P,), {}, "eStartZeqFW", (), {"startOptions_": P}, None),
        ("StopZeqFW", (), {}, "eStopZeqFW", (), {}, None),
        ("JoinZeqFW", (), {}, "eJoinZeqFW", (), {}, None),
        ("JoinTasks", (), {}, "eJoinTasks", (None,), {"timeout_": None}, None),
        ("JoinTasks", ([JT], 2.5, LST), {}, "eJoinTasks", ([JT],), {"timeout_": 2.5}, LST),
        ("JoinProcesses", (), {"timeout_": 3, "unjoined_": LST}, "eJoinProcesses", (None,), {"timeout_": 3}, LST),
        ("TerminateProcesses", ([XP],), {}, "eTerminateProcesses", ([XP],), {}, None),
        ("TerminateProcesses", (), {}, "eTerminateProcesses", (None,), {}, None),
        ("IsFwAvailable", (), {}, "eIsFwAvailable", (), {}, None),
        ("IsLcFailureFree", (), {}, "eIsLcFailureFree", (), {}, None),
        ("IsTaskRunning", (7,), {}, "eIsTaskRunning", (7,), {}, None),
        ("IsTaskRunning", (), {"xtUID_": 8}, "eIsTaskRunning", (8,), {}, None),
        ("IsFTPythonVersion", (), {}, "eIsFTPythonVersion", (), {}, None),
        ("GetLcFailure", (), {}, "eGetLcFailure", (), {}, None),
        ("GetZeqkitFeVersion", (), {}, "eGetZeqkitFeVersion", (), {}, None),
        ("GetZeqkitRteVersion", (), {}, "eGetZeqkitRteVersion", (), {}, None),
        ("GetPythonVersion", (), {}, "eGetPythonVersion", (), {}, None),
        ("GetPlatform", (), {}, "eGetPlatform", (), {}, None),
        ("GetAvailableCpuCoresCount", (), {}, "eGetAvailableCpuCoresCount", (), {}, None),
        ("IsCurTaskErrorFree", (), {}, "eIsCurTaskErrorFree", (), {}, None),
        ("IsCurTaskFatalErrorFree", (), {}, "eIsCurTaskFatalErrorFree", (), {}, None),
        ("GetCurTaskError", (), {}, "eGetCurTaskError", (), {}, None),
        ("ClearCurTaskError", (), {}, "eClearCurTaskError", (), {}, None),
        ("SetCurTaskError", ("m",), {}, "eSetCurTaskError", (), {"msg_": "m"}, None),
        ("SetCurTaskErrorEC", ("m", 5), {}, "eSetCurTaskErrorEC", (), {"msg_": "m", "errCode_": 5}, None),
        ("SetCurTaskFatalError", ("m",), {}, "eSetCurTaskFatalError", (), {"msg_": "m"}, None),
        ("SetCurTaskFatalErrorEC", (), {"errCode_": 6, "msg_": "m"}, "eSetCurTaskFatalErrorEC", (),
         {"msg_": "m", "errCode_": 6}, None),
        ("LogTrace", ("t",), {}, "eLogTrace", (), {"msg_": "t"}, None),
        ("LogDebug", ("d",), {}, "eLogDebug", (), {"msg_": "d"}, None),
        ("LogInfo", (), {"msg_": "i"}, "eLogInfo", (), {"msg_": "i"}, None),
        ("LogWarning", ("w",), {}, "eLogWarning", (), {"msg_": "w"}, None),
        ("LogError", ("e",), {}, "eLogError", (), {"msg_": "e"}, None),
        ("LogErrorEC", ("e",), {}, "eLogErrorEC", (), {"msg_": "e", "errCode_": None}, None),
        ("LogErrorEC", ("e", 9), {}, "eLogErrorEC", (), {"msg_": "e", "errCode_": 9}, None),
        ("LogFatal", ("f",), {}, "eLogFatal", (), {"msg_": "f"}, None),
        ("LogFatalEC", ("f",), {"errCode_": 4}, "eLogFatalEC", (), {"msg_": "f", "errCode_": 4}, None),
        ("LogException", ("x", X), {}, "eLoggedException", (), {"msg_": "x", "xcp_": X}, None),
        ("LogExceptionEC", ("x", X, 3), {}, "eLoggedExceptionEC", (), {"msg_": "x", "xcp_": X, "errCode_": 3}, None),
        ("RtePolicyGetConfig", (), {}, "eRtePolicyGetConfig", (), {}, None),
        ("RtePolicyConfigure", (R,), {}, "eRtePolicyConfigure", (R,),
         {"fwrdFileSinkPath_": None, "fwrdFileSinkEncoding_": "utf-8", "fwrdFileSinkAppend_": False,
          "fwrdTcpSinkIpAddr_": None, "fwrdTcpSinkPort_": None, "fwrdTcpSinkLineEnding_": NOLE}, None),
        ("RtePolicyConfigure", (R, "/p", "ascii", True), {"fwrdTcpSinkPort_": 99}, "eRtePolicyConfigure", (R,),
         {"fwrdFileSinkPath_": "/p", "fwrdFileSinkEncoding_": "ascii", "fwrdFileSinkAppend_": True,
          "fwrdTcpSinkIpAddr_": None, "fwrdTcpSinkPort_": 99, "fwrdTcpSinkLineEnding_": NOLE}, None),
        ("IsCurrentStartMethod", (1,), {}, "eIsCurrentStartMethod", (1,), {}, None),
        ("GetSystemDefaultStartMethodID", (), {}, "eGetSystemDefaultStartMethodID", (), {}, None),
        ("IsValidStartMethodName", ("spawn",), {}, "eIsValidStartMethodName", ("spawn",), {}, None),
        ("GetDefinedStartMethodsNameList", (), {}, "eGetDefinedStartMethdsNameList", (), {}, None),
        ("GetCurrentStartMethodID", (), {}, "eGetCurrentStartMethodID", (), {}, None),
        ("GetCurrentStartMethodName", (), {}, "eGetCurrentStartMethodName", (), {}, None),
        ("MapStartMethodToID", ("fork",), {}, "eMapStartMethodToID", ("fork",), {}, None),
        ("CurrentProcessStartMethodAsString", (), {}, "eCurrentProcessStartMethodAsString", (), {}, None),
        ("GetCurRCTask", (), {}, "eGetCTask", (), {}, None),
        ("CreatePayload", (), {}, "eCreatePayload", (), {"cont_": None, "bSkipSerDes_": False}, None),
        ("CreatePayload", ({"a": 1}, True), {}, "eCreatePayload", (), {"cont_": {"a": 1}, "bSkipSerDes_": True},
         None),
        ("SendMessage", (T,), {}, "eSendMessage", (T,), {"lblID_": DC, "clrID_": DC, "payload_": None}, None),
        ("SendMessage", (T, 3), {"msgPayload_": P, "msgClusterID_": 4}, "eSendMessage", (T,),
         {"lblID_": 3, "clrID_": 4, "payload_": P}, None),
        ("BroadcastMessage", (5,), {}, "eBroadcastMessage", (5,), {"clrID_": DC, "payload_": None}, None),
        ("BroadcastMessage", (5, 6, P), {}, "eBroadcastMessage", (5,), {"clrID_": 6, "payload_": P}, None),
        ("GetDefaultRunPhaseFrequencyMS", (), {}, "eGetDefaultRunPhaseFrequencyMS", (), {}, None),
        ("GetDefaultRunPhaseMaxProcessingTimeMS", (), {}, "eGetDefaultRunPhaseMaxProcessingTimeMS", (), {}, None),
        ("CreateRCTask", (R,), {}, "eCreateRCTA", (False, R, None, None, None, None, None, None, None, False, False,
                                                  False, False, 0), {}, None),
        ("CreateRCTask", (R, "run", "su", "td", "ext", "al", True, True, True, True, True, 20, L, "int"), {},
         "eCreateRCTA", (True, R, "al", "run", "su", "td", "ext", "int", L, True, True, True, True, 20), {}, None),
        ("CreateRCTask", (R,), {"bGenericParam_": True, "runFreqMS_": 10, "cbRun_": "run", "phasedInst_": L,
                                "cbProcIntMsg_": "int", "aliasName_": "al"},
         "eCreateRCTA", (False, R, "al", "run", None, None, None, "int", L, False, False, False, True, 10), {}, None),
    ]
    # every public function of the kinds' table is covered
    assert {c[0] for c in CASES} | {"XProcess", "RCTask", "RCCommTask"} == set(zk._fwapi.__all__)
    assert len({c[3] for c in CASES} | {"eCreatePA"}) == 52
    for fn, args, kwargs, kind, pos, kw, out in CASES:
        CALLS.clear()
        got = getattr(zk, fn)(*args, **kwargs)
        assert got is ANSWER, fn
        assert len(CALLS) == 1, (fn, CALLS)
        k, a, a2, a3, _ = CALLS[0]
        assert (k, tuple(a), a2) == (kind, pos, kw), (fn, CALLS[0])
        assert a3 is out, fn
        for x, y in zip(a, pos):
            assert x is y or x == y, fn

    # the record's keyword mapping is the shared empty one when nothing goes by keyword
    CALLS.clear()
    zk.StopZeqFW(); zk.IsTaskRunning(1)
    assert CALLS[0][4] is CALLS[1][4] and len(CALLS[0][4]) == 0

    # the task exception raised by the executor reaches the caller
    class TaskFailed(zk.ITaskException):
        pass
    failure = TaskFailed()
    RAISE["eLogFatal"] = failure
    try:
        zk.LogFatal("f")
    except TaskFailed as e:
        assert e is failure
    else:
        raise AssertionError("the task exception was swallowed")

    # wrong calls fail before any request is sent
    CALLS.clear()
    for fn, args, kwargs in [("SendMessage", (), {}), ("LogInfo", ("a",), {"bogus_": 1}), ("StopZeqFW", (1,), {}),
                             ("LogExceptionEC", ("m", X), {}), ("LogErrorEC", ("e",), {"msg_": "e"}),
                             ("CreateRCTask", tuple(range(15)), {})]:
        try:
            getattr(zk, fn)(*args, **kwargs)
        except TypeError:
            pass
        else:
            raise AssertionError(fn)
    assert CALLS == []
"""
    import textwrap
    run_scenario(RECORDING, textwrap.indent(textwrap.dedent(code), "    ") + RESTORE, timeout=120)


def test_xprocess_holds_the_agent_of_its_request_and_forwards_to_it():
    code = r"""
    class Agent:
        _isAttachedToFW = _isStarted = _isTerminated = _isRunning = _isDone = _isFailed = _isTerminatedByCmd = True
        _xprocessExitCode, _xprocessExitCodeAsStr, _xprocessSuppliedData = 3, "three", {"d": 1}
        _xprocessException, _xprocessPID, _xprocessName, _xprocessAliasName = "xcp", 4242, "pn", "al"
        def __init__(self):
            self.ops = []
        def _Start(self, *a, **k):
            self.ops.append(("start", a, k)); return "started"
        def _Join(self, maxWTime_=None):
            self.ops.append(("join", maxWTime_)); return "joined"
        def _Terminate(self):
            self.ops.append(("terminate",)); return "terminated"

    agent = Agent()
    target = lambda: None
    ANSWERS = {"eCreatePA": agent}
    def answering(apir_):
        CALLS.append((apir_._hpK._hpKN, tuple(apir_._hpA), dict(apir_._hpA2)))
        return ANSWERS.get(apir_._hpK._hpKN)
    _HCAAFH._HCAAFH__ApiXtor = answering
    xp = zk.XProcess(target, aliasName_="al", maxSuppliedDataSize_=64)
    assert CALLS == [("eCreatePA", (target,), {"aliasn_": "al", "pname_": None, "maxSDSize_": 64})]
    xp.__init__(target)  # a repeated __init__ keeps the live agent and sends nothing
    assert len(CALLS) == 1
    assert (xp.Start(1, k=2), xp.Join(1.5), xp.Join(), xp.Join(maxWaitTime_=2), xp.Terminate()) == \
        ("started", "joined", "joined", "joined", "terminated")
    assert agent.ops == [("start", (1,), {"k": 2}), ("join", 1.5), ("join", None), ("join", 2), ("terminate",)]
    # the constructor's parameters by position
    CALLS.clear()
    zk.XProcess(target, "al2", "pn2", 128)
    assert CALLS == [("eCreatePA", (target,), {"aliasn_": "al2", "pname_": "pn2", "maxSDSize_": 128})]
    props = ["isAttachedToFW", "isStarted", "isTerminated", "isRunning", "isDone", "isFailed", "isTerminatedByCmd",
             "exitCode", "exitCodeAsStr", "suppliedData", "exception", "pid", "processName", "aliasName"]
    assert [getattr(xp, p) for p in props] == [True] * 7 + [3, "three", {"d": 1}, "xcp", 4242, "pn", "al"]
    try:
        xp.pid = 1
    except AttributeError:
        pass
    else:
        raise AssertionError("pid is writable")

    # the request failed: no agent, neutral answers
    ANSWERS.clear()
    dead = zk.XProcess(target)
    assert [getattr(dead, p) for p in props] == [False] * 7 + [None] * 7
    assert (dead.Start(), dead.Join(1), dead.Terminate()) == (False, False, False)
"""
    import textwrap
    run_scenario(RECORDING, textwrap.indent(textwrap.dedent(code), "    ") + RESTORE, timeout=120)


def test_import_loads_no_framework_module_and_task_classes_resolve_late():
    r = run_py(r"""
import sys
before = set(sys.modules)
import zeqkitrte.api as zk
loaded = sorted(n for n in set(sys.modules) - before if n.startswith("zeqkitrte"))
assert all(n == "zeqkitrte" or n == "zeqkitrte.api" or n.startswith("zeqkitrte.api.") for n in loaded), loaded
assert "zeqkitrte.api._fwapi" in loaded
assert sys._is_gil_enabled() is False
import zeqkitrte.api._fwapi as fw
assert len(fw.__all__) == 54 and all(getattr(zk, n) is getattr(fw, n) for n in fw.__all__)
assert not any(n.startswith("zeqkitrte._vexa") for n in sys.modules)
xt, xmt = zk.XTask, zk.XMainTask
from zeqkitrte._vexag._rfwg import apigatee
assert xt is apigatee._XTask and xmt is apigatee._XMainTask
MISSING = object()
try:
    xtc = zk.XTaskConfig
except AttributeError:  # only while the gateway offers no such class
    xtc = MISSING
assert xtc is getattr(apigatee, "_XTaskConfig", MISSING)
assert zk.XTask is xt and zk._fwapi.XTask is xt
from zeqkitrte.api import XMainTask
assert XMainTask is xmt
assert issubclass(zk.RCTask, zk.IRCTask) and issubclass(zk.RCCommTask, zk.IRCCommTask)
try:
    zk.NoSuchName
except AttributeError:
    pass
else:
    raise AssertionError("an unknown name resolved")
assert sys._is_gil_enabled() is False
print("DONE")
""", timeout=120)
    assert r.returncode == 0 and "DONE" in r.stdout, r.stdout + r.stderr


def test_the_first_request_records_the_front_ends_version_once():
    r = run_py(r"""
import sys, threading
import zeqkitrte.api as zk
assert not any(n.startswith("zeqkitrte._vexa") for n in sys.modules)  # the import records nothing
from _rfw.fwssys.fwcore.types.commontypes import _FwVersion as V
assert V._GetFeVersionInfo() == "-"
# a record that makes no version text is refused and leaves none
for bad, err in ((None, TypeError), ((1,), IndexError), ((1, 0), IndexError)):
    try:
        V._RecordFeVersion(bad)
    except err:
        pass
    else:
        raise AssertionError(bad)
assert V._GetFeVersionInfo() == "-"
want = V._FwVersion__GetVInfo(zk._fwapi._VER_RAW_INFO, False, True)
assert want != "-"
# the first requests of several threads at once each answer the recorded version
barrier, got = threading.Barrier(8), []
def first():
    barrier.wait(30)
    got.append(zk.GetZeqkitFeVersion())
ts = [threading.Thread(target=first) for _ in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join(30)
assert got == [want] * 8, got
# the first record stays
assert V._RecordFeVersion((9, 9, 9)) is False
assert V._GetFeVersionInfo(bSkipPrefix_=True) == want and zk.GetZeqkitFeVersion() == want
print("DONE")
""", timeout=120)
    assert r.returncode == 0 and "DONE" in r.stdout, r.stdout + r.stderr


def test_the_start_preamble_shows_the_front_ends_version():
    # the start is the program's first request: its preamble already shows the version
    r = run_py(r"""
import zeqkitrte.api as zk
from _rfw.fwssys.fwcore.types.commontypes import _CommonDefines, _FwVersion as V
from _rfw.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
# the preamble's front-end line: its third line, after the short dash line
line = _CoreTDbEngine.GetText(_ECoreTextID.eCoreApiBase_StartPreamble).splitlines()[2]
for tag, rec in (("WANT", zk._fwapi._VER_RAW_INFO), ("NONE", None)):
    print(tag, line.format(_CommonDefines._DASH_LINE_SHORT, V._FwVersion__GetVInfo(rec)), flush=True)
assert V._GetFeVersionInfo() == "-"
assert zk.StartZeqFW("--fw-log-level warning") is True
assert zk.StopZeqFW() is True and zk.JoinZeqFW() is True
""", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    lines = (r.stdout + r.stderr).splitlines()
    want, none = (next(ln for ln in lines if ln.startswith(tag))[5:] for tag in ("WANT ", "NONE "))
    assert want in lines and none not in lines, r.stdout + r.stderr


OUTLIVING_CHILD = r'''
import multiprocessing, sys, time
import zeqkitrte.api as zk

def forever():
    while True:
        time.sleep(0.05)

if __name__ == "__main__":
    zk.StartZeqFW()
    child = zk.XProcess(forever, aliasName_="Forever")
    child.Start()
    deadline = time.monotonic() + 10
    while not child.isRunning and time.monotonic() < deadline:
        time.sleep(0.02)
    if sys.argv[1] == "terminate":
        zk.TerminateProcesses()
    zk.StopZeqFW()
    zk.JoinZeqFW()
    kids = [k for k in multiprocessing.active_children() if not k.daemon]
    print("PIDS", [k.pid for k in kids], flush=True)
    for k in kids:  # the test's own clean-up: the exit would wait for it
        k.terminate()
        k.join(10)
'''


@pytest.mark.parametrize("how", ["leave", "terminate"])
def test_join_names_every_child_process_that_outlives_the_framework(tmp_path, how):
    """A child that never ends keeps the interpreter's exit waiting (as a
    non-daemon child does); the join tells it at the default log level with
    its alias and pid. A child ended before the stop is not told."""
    import os
    import re
    import subprocess
    script = tmp_path / "outliving_child.py"
    script.write_text(OUTLIVING_CHILD)
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    r = subprocess.run([sys.executable, str(script), how], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    pids = re.search(r"PIDS \[(.*)\]", r.stdout).group(1)
    told = re.findall(r"Child process (\S+) \(pid (\d+)\) still runs after the framework has stopped", r.stdout + r.stderr)
    if how == "leave":
        assert pids and told == [("Forever", pids)]
    else:
        assert pids == "" and told == []


EXITING_CHILD = r'''
import multiprocessing, os, sys, threading, time
import multiprocessing.util
import zeqkitrte.api as zk

def slow_exit(delay):
    # the child's exit, after it has delivered its result, takes delay
    multiprocessing.util.Finalize(None, time.sleep, args=(delay,), exitpriority=0)
    return 285

if __name__ == "__main__":
    method, delay = sys.argv[1], float(sys.argv[2])
    multiprocessing.set_start_method(method)
    zk.StartZeqFW()
    child = zk.XProcess(slow_exit, aliasName_="SlowExit")
    child.Start(delay)
    joined = child.Join(30.0)
    print("JOINED", [joined, child.isDone, child.suppliedData], flush=True)
    print("EXITED AT JOIN", not os.path.exists(f"/proc/{child.pid}"), flush=True)
    print("FW JOINED", zk.JoinZeqFW(), flush=True)
    print("LIVE THREADS", [t.name for t in threading.enumerate() if t is not threading.main_thread()], flush=True)
'''


@pytest.mark.parametrize("method,delay,endsInJoin", [
    ("forkserver", 0.15, True),  # exits within the join's close wait: the join ends with it
    ("forkserver", 0.8, False),  # exits after it: the framework's join gives it its exit
    ("spawn", 0.8, False),
])
def test_a_child_that_delivered_and_is_exiting_is_not_told_as_running(tmp_path, method, delay, endsInJoin):
    """A child that has delivered its result may take a while to exit (its
    finalisers, the interpreter's end). The join waits for that exit as far
    as its close wait goes, and the framework's join gives such a child a
    short wait of its own: it is not told as a child still running, and no
    thread of the framework is left once the framework has joined."""
    import os
    import re
    import subprocess
    script = tmp_path / "exiting_child.py"
    script.write_text(EXITING_CHILD)
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    r = subprocess.run([sys.executable, str(script), method, str(delay)], capture_output=True, text=True, env=env,
                       timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out[-3000:]
    lines = r.stdout.splitlines()
    assert "JOINED [True, True, 285]" in lines, out
    assert "FW JOINED True" in lines and "LIVE THREADS []" in lines, out
    assert not re.findall(r"Child process \S+ \(pid \d+\) still runs after the framework has stopped", out), out
    if endsInJoin:
        assert "EXITED AT JOIN True" in lines, out


SHARED_BUDGET = r'''
import sys, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID

class Forever(zk.XTask):
    def __init__(self):
        cfg = zk.XTaskConfig()
        cfg.runPhaseFrequencyMS = 20
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *args, **kwargs):
        return E.CONTINUE

def sleeper(seconds):
    time.sleep(seconds)
    return 1

if __name__ == "__main__":
    zk.StartZeqFW()
    if sys.argv[1] == "tasks":
        items = [Forever() for _ in range(2)]
        for t in items:
            t.Start()
    else:
        items = [zk.XProcess(sleeper) for _ in range(2)]
        for p in items:
            p.Start(20)
    t0 = time.monotonic()
    left = []
    joined = (zk.JoinTasks if sys.argv[1] == "tasks" else zk.JoinProcesses)(items, timeout_=0.5, unjoined_=left)
    print("JOINED", joined, len(left), time.monotonic() - t0, flush=True)
    if sys.argv[1] == "tasks":
        for t in items:
            t.Stop()
    else:
        zk.TerminateProcesses()
    zk.StopZeqFW()
    zk.JoinZeqFW()
'''


@pytest.mark.parametrize("what", ["tasks", "processes"])
def test_joins_sharing_one_time_out_end_with_it(tmp_path, what):
    """JoinTasks/JoinProcesses share their time-out among the joins: once
    the first join has spent it, the others look once and give up; none of
    them waits without limit."""
    import os
    import re
    import subprocess
    script = tmp_path / "shared_budget.py"
    script.write_text(SHARED_BUDGET)
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR))
    r = subprocess.run([sys.executable, str(script), what], capture_output=True, text=True, env=env, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr[-3000:]
    joined, left, took = re.search(r"JOINED (\d+) (\d+) (\S+)", r.stdout).groups()
    assert (joined, left) == ("0", "2") and 0.5 <= float(took) < 5, r.stdout
