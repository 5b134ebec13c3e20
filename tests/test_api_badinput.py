"""Bad input through zeqkitrte.api, as a user program meets it in a fresh
interpreter: each bad call of the table gets a clear answer in the system's
own words (a TypeError/ValueError naming the parameter, or a logged error
with its code and text, and the call's neutral answer), and the framework is
as usable after it as before: tasks still start, run and join, messages
still arrive, the lifecycle stays free of failures."""
import json
import os
import pathlib

import pytest

from conftest import PKG_DIR, run_py

TESTS = pathlib.Path(__file__).resolve().parent

PROGRAM = r'''
import json, math, sys, threading, time
import zeqkitrte.api as zk
import xproc_targets

C, S = zk.EExecutionCmdID.CONTINUE, zk.EExecutionCmdID.STOP
CASES = {}

def case(name, call):
    print(f"#### {name}", flush=True)
    try:
        answer = ["answer", repr(call())]
    except Exception as e:
        answer = ["raised", type(e).__name__, str(e)]
    time.sleep(0.05)  # lets the log lines of the call out before the next case
    CASES[name] = answer

def freq(v):
    cfg = zk.XTaskConfig()
    cfg.runPhaseFrequencyMS = v
    return cfg.isValid

def maxproc(v):
    cfg = zk.XTaskConfig()
    cfg.runPhaseMaxProcessingTimeMS = v
    return cfg.isValid

class Quick(zk.XTask):
    def RunXTask(self, *a, **k):
        return S

class Slow(zk.XTask):
    def RunXTask(self, *a, **k):
        time.sleep(0.005)
        return C

class NoSuper(zk.XTask):
    def __init__(self):
        self.x = 1
    def RunXTask(self, *a, **k):
        return S

class Sleeper(zk.XTask):
    def RunXTask(self, *a, **k):
        case("self-check sleep nan", lambda: self.SelfCheckSleep(float("nan")))
        case("self-check sleep too long", lambda: self.SelfCheckSleep(10**13))
        return S

class Rx(zk.RCCommTask):
    def __init__(self):
        super().__init__()
        self.got = []

def on_msg(rct, msg, *a, **k):
    rct.got.append(msg.msgPayload.GetParameter("v"))
    return C

def rc_run(*a, **k):
    return S

def works():
    """A task runs and a message reaches a callback task; the lifecycle is free of failures."""
    rx = Rx()
    t = zk.CreateRCTask(rx, cbProcExtMsg_=on_msg, aliasName_="Rx", bMsgTask_=True, bBlockingExtQ_=True,
                        bGenericParam_=True)
    ok = [t.Start()]

    class Tx(zk.XTask):
        def RunXTask(self, *a, **k):
            self.sent = zk.SendMessage(rx, msgLabelID_=1, msgPayload_=zk.CreatePayload({"v": 7}))
            return S
    tx = Tx()
    ok += [tx.Start(), tx.Join(10.0)]
    end = time.monotonic() + 10
    while not rx.got and time.monotonic() < end:
        time.sleep(0.01)
    ok += [rx.got == [7], t.Stop(), t.Join(10.0), zk.IsLcFailureFree()]
    return ok

# ---- before the start
case("send before start", lambda: zk.SendMessage(1))
case("config with an argument", lambda: zk.XTaskConfig(5))
case("config with a keyword", lambda: zk.XTaskConfig(runPhaseFrequencyMS=5))
case("frequency beyond 64-bit ns", lambda: freq(9223372036855))
case("frequency nan", lambda: freq(float("nan")))
case("frequency inf", lambda: freq(float("inf")))
case("frequency -inf", lambda: freq(float("-inf")))
case("frequency str", lambda: freq("x"))
case("frequency negative", lambda: freq(-1))
case("max processing time nan", lambda: maxproc(float("nan")))
case("max processing time too long", lambda: maxproc(10**13))
case("join tasks with a str time-out", lambda: zk.JoinTasks(timeout_="x"))
case("join tasks with a nan time-out", lambda: zk.JoinTasks(timeout_=float("nan")))
case("join tasks given ids", lambda: zk.JoinTasks([1, 2], timeout_=1.0))
case("join tasks given a str", lambda: zk.JoinTasks("x", timeout_=1.0))
case("terminate processes given a str", lambda: zk.TerminateProcesses("x"))
case("join processes given ids", lambda: zk.JoinProcesses([1], timeout_=1.0))
case("join processes with a negative time-out", lambda: zk.JoinProcesses(timeout_=-1))

OUT = {"started": zk.StartZeqFW()}
OUT["works before"] = works()

# ---- after the start
case("task with an int configuration", lambda: Quick(5))
case("task with an unknown keyword", lambda: Quick(taskProfile_=zk.XTaskConfig()))
case("start without super().__init__", lambda: NoSuper().Start())
case("the API's XTask itself", lambda: zk.XTask().Start())
slow = Slow()
slow.Start()
case("join timed out", lambda: slow.Join(0.05))
case("send from the main thread", lambda: zk.SendMessage(slow, msgLabelID_=1))
case("start while running", lambda: slow.Start())

def plain_thread_warning():
    th = threading.Thread(target=zk.LogWarning, args=("warning of a plain thread",))
    th.start()
    th.join(10.0)
    return th.is_alive()
case("warning from a plain thread", plain_thread_warning)
case("join nan", lambda: slow.Join(float("nan")))
case("join inf", lambda: slow.Join(float("inf")))
case("join too long", lambda: slow.Join(10**13))
case("join str", lambda: slow.Join("x"))
case("join negative", lambda: slow.Join(-5))
case("rc task frequency beyond 64-bit ns",
     lambda: zk.CreateRCTask(zk.RCTask(), cbRun_=rc_run, runFreqMS_=9223372036855).Start())
case("rc task frequency nan", lambda: zk.CreateRCTask(zk.RCTask(), cbRun_=rc_run, runFreqMS_=float("nan")).Start())
case("rc task over an int", lambda: zk.CreateRCTask(5, cbRun_=rc_run).Start())
case("rc message task over an RCTask",
     lambda: zk.CreateRCTask(zk.RCTask(), cbProcExtMsg_=on_msg, bMsgTask_=True).Start())
case("start of a refused message task",
     lambda: zk.CreateRCTask(zk.RCCommTask(), cbProcExtMsg_=on_msg, bMsgTask_=True).Start())
case("log error of None", lambda: zk.LogError(None))
case("join tasks with an inf time-out", lambda: zk.JoinTasks(tasks_=[slow], timeout_=float("inf")))
sleeper = Sleeper()
sleeper.Start()
sleeper.Join(10.0)
case("start again after the end", lambda: sleeper.Start())
child = zk.XProcess(xproc_targets._wait)
OUT["child started"] = child.Start(1.0)
case("process join nan", lambda: child.Join(float("nan")))
case("process join str", lambda: child.Join("x"))
case("process join too long", lambda: child.Join(10**13))
OUT["child joined"] = [child.Join(30.0), child.exitCode]
OUT["slow still running"] = slow.isRunning
slow.Stop()
OUT["slow joined"] = slow.Join(10.0)
OUT["works after"] = works()
OUT["joined"] = zk.JoinZeqFW()
case("second start", lambda: zk.StartZeqFW())
case("task start after the framework has stopped", lambda: Quick().Start())
OUT["cases"] = CASES
print("OUT=" + json.dumps(OUT), flush=True)
'''

# case -> (expected answer: ["answer", repr] or ["raised", type], words the answer or its log lines hold)
EXPECTED = {
    "send before start": (["answer", "None"], ["API request eSendMessage is refused: the framework is not running"]),
    "config with an argument": (["raised", "TypeError"], ["XTaskConfig() takes no arguments (1 given)"]),
    "config with a keyword": (["raised", "TypeError"], ["XTaskConfig() takes no arguments (1 given)"]),
    "frequency beyond 64-bit ns": (["answer", "False"],
                                   ["Invalid run phase frequency 9223372036855, expected a finite value", "-20182"]),
    "frequency nan": (["answer", "False"], ["Invalid run phase frequency nan,", "-20182"]),
    "frequency inf": (["answer", "False"], ["Invalid run phase frequency inf,", "-20182"]),
    "frequency -inf": (["answer", "False"], ["Invalid run phase frequency -inf,", "-20182"]),
    "frequency str": (["answer", "False"], ["Invalid run phase frequency of type str", "-20181"]),
    "frequency negative": (["answer", "False"], ["Invalid run phase frequency -1 ms, it must not be negative"]),
    "max processing time nan": (["answer", "False"], ["Invalid run phase maximum processing time nan,", "-20184"]),
    "max processing time too long": (["answer", "False"],
                                     ["Invalid run phase maximum processing time 10000000000000,", "-20184"]),
    "join tasks with a str time-out": (["raised", "TypeError"], ["JoinTasks(): timeout_ must be None", "'x'"]),
    "join tasks with a nan time-out": (["raised", "ValueError"], ["JoinTasks(): timeout_ must be None", "nan"]),
    "join tasks given ids": (["raised", "TypeError"],
                             ["JoinTasks(): tasks_ must be None, a task or a list of tasks", "item 1 of type int"]),
    "join tasks given a str": (["raised", "TypeError"], ["JoinTasks(): tasks_ must be None", "'x' of type str"]),
    "terminate processes given a str": (["raised", "TypeError"],
                                        ["TerminateProcesses(): procs_ must be None, an XProcess or a list of them",
                                         "'x' of type str"]),
    "join processes given ids": (["raised", "TypeError"], ["JoinProcesses(): procs_ must be None, an XProcess",
                                                           "item 1 of type int"]),
    "join processes with a negative time-out": (["raised", "ValueError"], ["JoinProcesses(): timeout_ must be"]),
    "task with an int configuration": (None, ["Invalid task configuration of type int"]),
    "task with an unknown keyword": (["raised", "TypeError"],
                                     ["XTask() got an unexpected keyword argument 'taskProfile_'"]),
    "start without super().__init__": (["answer", "False"],
                                       ["Task NoSuper cannot start: it was never initialised",
                                        "must call super().__init__()"]),
    "the API's XTask itself": (["answer", "False"], ["Task class XTask must provide its own callback RunXTask()"]),
    "join timed out": (["answer", "False"], []),
    "send from the main thread": (["answer", "0"],
                                  ["Message request ignored: the calling thread does not run a task of the API"]),
    "start while running": (["answer", "False"], ["cannot start: it is started already"]),
    "start again after the end": (["answer", "False"],
                                  ["cannot start again: it has ended", "create a new one to run it again"]),
    "warning from a plain thread": (["answer", "False"], ["[WNG]", "warning of a plain thread"]),
    "join nan": (["answer", "False"], ["Invalid time-out nan passed to join", "-20016"]),
    "join inf": (["answer", "False"], ["Invalid time-out inf passed to join", "-20016"]),
    "join too long": (["answer", "False"], ["Invalid time-out 10000000000000 passed to join", "-20016"]),
    "join str": (["answer", "False"], ["Invalid time-out of type str passed to join", "-20015"]),
    "join negative": (["answer", "False"], ["Invalid time-out -5 passed to join", "must not be negative"]),
    "rc task frequency beyond 64-bit ns": (["answer", "False"], ["Invalid run phase frequency 9223372036855,"]),
    "rc task frequency nan": (["answer", "False"], ["Invalid run phase frequency nan,"]),
    "rc task over an int": (["answer", "False"], ["needs an instance of RCTask", "got an object of type int",
                                                  "-20232"]),
    "rc message task over an RCTask": (["answer", "False"], ["needs an instance of RCCommTask",
                                                             "got an object of type RCTask"]),
    "start of a refused message task": (["answer", "False"],
                                        ["RC task RCCommTask:",
                                         "The callback task cannot start: CreateRCTask() refused it"]),
    "log error of None": (["answer", "None"], ["[ERR][DThrd_1001] None"]),
    "join tasks with an inf time-out": (["raised", "ValueError"], ["JoinTasks(): timeout_ must be None", "inf"]),
    "self-check sleep nan": (["answer", "False"], ["Invalid sleep time nan, expected a positive number", "-20257"]),
    "self-check sleep too long": (["answer", "False"], ["Invalid sleep time 10000000000000,"]),
    "process join nan": (["answer", "False"], ["Invalid time-out nan passed to join the process", "-20016"]),
    "process join str": (["answer", "False"], ["Invalid time-out 'x' passed to join the process"]),
    "process join too long": (["answer", "False"], ["Invalid time-out 10000000000000 passed to join the process"]),
    "second start": (["answer", "False"], ["a process runs it once, it cannot be started again"]),
    "task start after the framework has stopped": (["answer", "False"],
                                                   ["The task cannot be created, the framework is shutting down or "
                                                    "has stopped (a process runs it once)", "-20164"]),
}

# What a user must never meet: the binding layer's words, codes without a text, internal names.
NEVER = ["incompatible function arguments", "Unable to cast", "PYBIND11", "error code: -", "_ClientTask",
         "Fatal error occurred", "Traceback", "raised while serving the API request",
         "could not be created, the framework is not started"]


@pytest.fixture(scope="module")
def run():
    # the child's target is a module of the tests, imported by reference in the child
    r = run_py(PROGRAM, env={"PYTHONPATH": os.pathsep.join([str(PKG_DIR), str(TESTS)])}, timeout=240)
    out = [ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")]
    assert r.returncode == 0 and out, r.stdout + r.stderr
    sections, name = {}, None
    for ln in (r.stdout + "\n" + r.stderr).splitlines():
        if ln.startswith("#### "):
            name = ln[5:]
        elif name:
            sections.setdefault(name, []).append(ln)
    return json.loads(out[-1][4:]), sections, r.stdout + r.stderr


def test_the_framework_is_as_usable_after_the_bad_calls_as_before(run):
    out, _, text = run
    assert out["started"] is True and out["joined"] is True, text
    assert out["works before"] == [True] * 7 and out["works after"] == [True] * 7, text
    assert out["slow still running"] is True and out["slow joined"] is True, text
    assert out["child started"] is True and out["child joined"] == [True, 0], text
    for bad in NEVER:
        assert bad not in text, (bad, text)


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_each_bad_call_gets_a_clear_answer(run, name):
    out, sections, text = run
    answer, words = EXPECTED[name]
    got = out["cases"][name]
    if answer is not None:
        assert got[:len(answer)] == answer, (name, got)
    said = "\n".join(sections.get(name, [])) + "\n" + " ".join(got[1:])
    for w in words:
        assert w in said, (name, w, said)
    if name == "second start":
        # one line says why: a process runs the framework once
        assert len([ln for ln in sections[name] if ln.strip()]) == 1, said
    if name == "start of a refused message task":
        # the cause is the refused creation, not a missing super().__init__()
        assert "never initialised" not in said, said
    if name == "join timed out":
        # answered False; no error line for a time-out that may be polled
        assert "[ERR" not in said and "error" not in said.lower(), said
