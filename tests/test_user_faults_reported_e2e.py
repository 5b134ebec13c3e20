"""What goes wrong in a user's program is reported at the default log level,
through zeqkitrte.api in fresh interpreters, for every task kind: a message
that the framework refuses (to a task never started, to a task that has
ended, to oneself, to a task without an external queue, with a payload that
does not pickle) makes SendMessage answer 0 and prints why; an exception in a
task's set-up, tear-down or message processing prints the user's message as
a fatal line, the task still ends and the lifecycle's result says failed; a
payload that pickles but does not restore costs the receiver that message
only, reported as its error, and nothing else. Ctrl-C while tasks exchange
messages (the program's thread in a loop of short joins, or running the
sender as its synchronous main task) ends the program with the
KeyboardInterrupt, and nothing hangs.

The children run side by side (each bounded); each case checks its own."""
import ast
import concurrent.futures
import os
import signal
import subprocess
import sys

import pytest

from conftest import PKG_DIR, STACKS_ON_SIGUSR1, interrupt_when_ready, spawn_lines

PROGRAM = r'''
import sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID
KIND, CASE = sys.argv[1], sys.argv[2]
FREQ = 1 if CASE == "ctrl_c" else 10

def say(*parts):
    sys.stdout.write("SAY " + " ".join(str(p) for p in parts) + "\n")
    sys.stdout.flush()

def make(kind, alias, run, setup=None, teardown=None, pem=None):
    if kind.startswith("rc"):
        class Data(zk.RCCommTask if kind == "rc_msg" else zk.RCTask):
            pass
        kw = {}
        if kind == "rc_msg":
            kw = dict(bMsgTask_=True, cbProcExtMsg_=lambda rct, xmsg_: pem(xmsg_) if pem else E.CONTINUE)
        if setup:
            kw["cbSetup_"] = lambda rct, *a, **k: setup()
        if teardown:
            kw["cbTeardown_"] = lambda rct, *a, **k: teardown()
        return zk.CreateRCTask(Data(), cbRun_=lambda rct, *a, **k: run(), aliasName_=alias, bGenericParam_=True,
                               runFreqMS_=FREQ, **kw)
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.runPhaseFrequencyMS = FREQ
    cfg.isExternalQueueEnabled = kind in ("xtask_xq", "main_async_xq")
    cfg.isSetupPhaseEnabled = setup is not None
    cfg.isTeardownPhaseEnabled = teardown is not None
    main = kind.startswith("main")
    if main:
        cfg.isSyncTask = kind == "main_sync"
    class Task(zk.XMainTask if main else zk.XTask):
        def RunXTask(self, *a, **k):
            return run()
        def SetUpXTask(self, *a, **k):
            return setup()
        def TearDownXTask(self, *a, **k):
            return teardown()
        def ProcessExternalMessage(self, xmsg_):
            return pem(xmsg_) if pem else E.CONTINUE
    return Task(taskConfig_=cfg)

def send_from_task(target, *payloads):
    # the sends of a plain task of its own (the program's thread is no task)
    out = []
    def run():
        for p in payloads:
            out.append(zk.SendMessage(target, msgPayload_=p))
        return E.STOP
    s = make("xtask", "Sender", run)
    assert s.Start() and s.Join(5.0)
    return out

def boom():
    raise RuntimeError("user boom in " + CASE)

class Unrestorable:
    # pickles, but its restore raises
    def __reduce__(self):
        return (boom, ())

assert zk.StartZeqFW()
got = []
arrived = [0]
def keep(xmsg_):
    got.append(xmsg_.msgPayload.GetParameter("n"))
    del got[:-10]
    arrived[0] += 1
    if CASE == "ctrl_c" and arrived[0] == 100:
        say("FLOWING")
    return E.CONTINUE
cycles = [0]
def for_a_while():
    cycles[0] += 1
    return E.STOP if cycles[0] > 30 else E.CONTINUE
if CASE in ("setup", "teardown"):
    t = make(KIND, "T", lambda: E.STOP, **{CASE: boom})
    say("start", t.Start())
    say("join", t.Join(5.0))
elif CASE == "process_message":
    def fail(xmsg_):
        boom()
    t = make(KIND, "T", for_a_while, pem=fail)
    assert t.Start()
    say("sent", send_from_task(t, {"n": 1}))
    say("join", t.Join(5.0))
elif CASE == "never_started":
    say("sent", send_from_task(make(KIND, "T", lambda: E.STOP), {"n": 1}))
elif CASE == "ended":
    t = make(KIND, "T", lambda: E.STOP)
    assert t.Start() and t.Join(5.0)
    say("sent", send_from_task(t, {"n": 1}))
elif CASE == "to_itself":
    out, me = [], []
    def run():
        out.append(zk.SendMessage(me[0], msgPayload_={"n": 1}))
        return E.STOP
    me.append(make(KIND, "T", run))
    assert me[0].Start() and me[0].Join(5.0)
    say("sent", out)
elif CASE in ("no_queue", "not_picklable"):
    t = make(KIND, "T", for_a_while, pem=keep)
    assert t.Start()
    say("sent", send_from_task(t, {"n": threading.Lock() if CASE == "not_picklable" else 1}))
    say("join", t.Join(5.0))
elif CASE == "ctrl_c":
    # messages flow as fast as they can until Ctrl-C
    def send():
        for i in range(50):
            zk.SendMessage(recv, msgPayload_={"n": i})
        return E.CONTINUE
    recv = make("xtask_xq" if KIND == "main_sync" else KIND, "Recv", lambda: E.CONTINUE, pem=keep)
    assert recv.Start()
    sender = make("main_sync" if KIND == "main_sync" else "xtask", "Sender", send)
    if KIND != "main_sync":
        assert sender.Start()
    say("READY")
    if KIND == "main_sync":
        sender.Start()
    while True:
        recv.Join(0.05)
elif CASE == "not_restorable":
    t = make(KIND, "T", for_a_while, pem=keep)
    assert t.Start()
    say("sent", send_from_task(t, {"n": Unrestorable()}, {"n": 2}))
    say("join", t.Join(5.0))
    say("got", got)
say("stop", zk.StopZeqFW())
say("fwjoin", zk.JoinZeqFW())
say("free", zk.IsLcFailureFree())
'''

ALL = ("xtask", "xtask_xq", "main_async", "main_async_xq", "main_sync", "rc", "rc_msg")
QUEUED = ("xtask_xq", "main_async_xq", "rc_msg")
# a synchronous main task has ended when its Start returns
UNQUEUED = tuple(k for k in ALL if k not in QUEUED and k != "main_sync")
# case -> the kinds it runs for
CASES = {
    "setup": ALL, "teardown": ALL, "process_message": QUEUED,
    "never_started": ALL, "ended": ALL, "to_itself": ALL, "no_queue": UNQUEUED, "not_picklable": QUEUED,
    "not_restorable": QUEUED,
}
RUNS = [(k, c) for c, kinds in CASES.items() for k in kinds]
PARAMS = [pytest.param(k, c, id=f"{c}-{k}") for k, c in RUNS]


def _run(kind, case):
    env = dict(os.environ, PYTHONPATH=str(PKG_DIR), PYTHONDONTWRITEBYTECODE="1")
    try:
        r = subprocess.run([sys.executable, "-c", PROGRAM, kind, case], capture_output=True, text=True, env=env,
                           timeout=60)
    except subprocess.TimeoutExpired as e:
        # the output of a timed-out run comes as bytes
        return None, "timed out; output: " + b"".join(b for b in (e.stdout, e.stderr) if b).decode(errors="replace")
    return r.returncode, r.stdout + r.stderr


@pytest.fixture(scope="module")
def outputs():
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = {run: pool.submit(_run, *run) for run in RUNS}
        return {run: f.result() for run, f in futures.items()}


def said(out, key):
    return [ln.split(" ", 2)[2] for ln in out.splitlines() if ln.startswith(f"SAY {key} ")]


def fatal_lines(out):
    return [ln for ln in out.splitlines() if "[FTL" in ln and not ln.startswith("-----")]


# case -> a text of the line that says why the message was refused
REFUSED = {"never_started": "is detached from the framework", "ended": "is detached from the framework",
           "to_itself": "external messages to oneself", "no_queue": "has no external queue",
           "not_picklable": "Failed to serialize object"}


@pytest.mark.parametrize("kind,case", PARAMS)
def test_a_user_fault_is_reported(outputs, kind, case):
    rc, out = outputs[(kind, case)]
    assert rc == 0 and said(out, "fwjoin") == ["True"], out
    if case in REFUSED:
        assert said(out, "sent") == ["[0]"], out
        assert [ln for ln in out.splitlines() if REFUSED[case] in ln], out
        assert said(out, "free") == ["True"] and fatal_lines(out) == [], out
    elif case == "not_restorable":
        # both are sent (each answered its own unique id); the second one
        # arrives, the first one is the receiver's error
        [sent] = said(out, "sent") or [None]
        ids = ast.literal_eval(sent) if sent else []
        assert len(ids) == 2 and all(i > 0 for i in ids) and ids[0] != ids[1], out
        assert said(out, "got") == ["[2]"], out
        assert [ln for ln in out.splitlines() if "Failed to deserialize" in ln], out
        assert fatal_lines(out) == [] and said(out, "free") == ["True"], out
    else:
        # the user's exception: its fatal line, the task ends, the run failed
        if case == "process_message":
            assert said(out, "sent") == ["[1]"], out
        else:
            assert said(out, "start") == ["True"], out
        assert said(out, "join") == ["True"], out
        assert [ln for ln in fatal_lines(out) if f"user boom in {case}" in ln], out
        assert "Framework lifecycle result: FAILED" in out and said(out, "free") == ["False"], out


@pytest.mark.parametrize("kind", ["xtask_xq", "main_async_xq", "rc_msg", "main_sync"])
def test_ctrl_c_while_tasks_exchange_messages(tmp_path, kind):
    src = tmp_path / "ctrl_c.py"
    src.write_text(STACKS_ON_SIGUSR1 + PROGRAM)
    p, lines = spawn_lines(src, kind, "ctrl_c", cwd=tmp_path)
    out, hung = interrupt_when_ready(p, lines, "SAY FLOWING")  # once messages flow
    assert hung is None, f"the program {hung[0]}; its output (Python stacks at the end):\n" + out + hung[1]
    assert "SAY READY\n" in out, out
    # killed by SIGINT, as an uncaught interrupt ends a program; the framework's end is never reached
    assert p.returncode == -signal.SIGINT and "KeyboardInterrupt" in out and "SAY stop" not in out, out
