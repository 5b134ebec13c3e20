"""Ctrl-C and stop requests as a user meets them, through zeqkitrte.api only.

Ctrl-C: a program runs in a child interpreter; once it has reached the call
under test it is sent SIGINT. Whatever framework call runs on its main thread
(a task's join in a loop of short joins, a synchronous main task's start,
inside the user's run or in the framework's pause between cycles, the
framework's join, a child process's join), the interrupt reaches the program:
it ends with the KeyboardInterrupt (killed by SIGINT, exit status 130 in a
shell), the line after the call never runs, and nothing of the framework is
left: no framework thread (the program catches the interrupt at its top
level, reports the threads still there after a bounded wait and raises it
again), no shared-memory block of the framework, no child process.

Stop: the pause between run cycles ends at once on a stop request, so a task
with a run-phase period of 30 s ends long before the pause would have, for
every task kind, and so does the framework's stop; as does the wait of a
task with a blocking queue for its next message (up to the same period).

Every wait is bounded."""
import os
import pathlib
import signal
import sys
import textwrap
import threading
import time

import pytest

from conftest import PKG_DIR, STACKS_ON_SIGUSR1, interrupt_when_ready, spawn_lines

# The start of a program: it reports the threads left when the interrupt
# reaches its top level.
PROLOGUE = '''
import json, multiprocessing, os, sys, threading, time
import zeqkitrte.api as zk
E = zk.EExecutionCmdID

def report_left():
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and threading.active_count() > 1:
        try:
            time.sleep(0.02)
        except KeyboardInterrupt:
            # a further interrupt of the scenario while the framework winds
            # down in the background: the program's own code gets it
            print("FURTHER INTERRUPT", flush=True)
    print("LEFT", sorted(t.name for t in threading.enumerate() if t is not threading.main_thread()), flush=True)

def config(alias, period, queue=False, sync=None, blocking=False):
    cfg = zk.XTaskConfig()
    cfg.aliasName = alias
    cfg.isExternalQueueEnabled = queue
    cfg.isExternalQueueBlocking = blocking
    if sync is not None:
        cfg.isSyncTask = sync
    cfg.runPhaseFrequencyMS = period
    return cfg

class Forever(zk.XTask):
    def __init__(self, queue=False):
        super().__init__(taskConfig_=config("Forever", 20, queue))
    def RunXTask(self, *args, **kwargs):
        return E.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        return E.CONTINUE

class Counter(zk.RCTask):
    pass

def forever(rct, *args, **kwargs):
    return E.CONTINUE

def sleeper(seconds):
    time.sleep(seconds)
    return 0
'''

EPILOGUE = '''
if __name__ == "__main__":
    ''' + STACKS_ON_SIGUSR1 + '''
    multiprocessing.set_start_method("spawn")
    try:
        main()
    except KeyboardInterrupt:
        report_left()
        raise
    print("AFTER", flush=True)
'''

PROGRAMS = {
    # a loop of short joins of a task with an external queue
    "task_join_loop": '''
def main():
    zk.StartZeqFW("--fw-log-level warning")
    t = Forever(queue=True)
    t.Start()
    print("READY", flush=True)
    while not t.Join(0.5):
        pass
''',
    # the same for a task waiting up to 30 s for a message in its blocking
    # queue (the framework's stop ends that wait)
    "blocking_queue_task_join_loop": '''
class Waiting(zk.XTask):
    def __init__(self):
        super().__init__(taskConfig_=config("Waiting", 30000, queue=True, blocking=True))
    def ProcessExternalMessage(self, xmsg_):
        return E.CONTINUE

def main():
    zk.StartZeqFW("--fw-log-level warning")
    t = Waiting()
    t.Start()
    print("READY", flush=True)
    while not t.Join(0.5):
        pass
''',
    # the same for a callback task without message queue
    "callback_task_join_loop": '''
def main():
    zk.StartZeqFW("--fw-log-level warning")
    t = zk.CreateRCTask(Counter(), cbRun_=forever, aliasName_="Counter", bGenericParam_=True, runFreqMS_=20)
    t.Start()
    print("READY", flush=True)
    while not t.Join(0.5):
        pass
''',
    # a synchronous main task interrupted in the user's run
    "sync_main_in_run": '''
class Main(zk.XMainTask):
    def RunXTask(self, *args, **kwargs):
        print("READY", flush=True)
        time.sleep(30)
        return E.STOP

def main():
    zk.StartZeqFW("--fw-log-level warning")
    Main().Start()
''',
    # the same while the framework's stop is held back at the point where it
    # moves the lifecycle out of normal operation, until the framework main
    # task has ended its run (or 1 s has passed); meanwhile the other framework
    # tasks are held at the end of their pause until the coordinated shutdown
    # is on: the order in which a busy machine may run them
    "sync_main_in_run_stop_held": '''
import _rfw.fwssys.fwcore.lc.lifedefines as ld
from _rfw.fwssys.fwcore.ipc.fws.coremain import _CoreMain
from _rfw.fwssys.fwcore.ipc.tsk.tasktools import _TaskTools

stopping, released = threading.Event(), threading.Event()
pause = time.sleep

def hold_back():
    main_task = _CoreMain._CoreMain__sgltn.dHThrd
    monitor = ld._ILifeGuard._sgltn._LifeGuard__m
    def sleep_ms(timeMS_, bSMS_=False):
        pause(timeMS_ / 1000)
        me = threading.current_thread()
        if stopping.is_set() and me.name.startswith("DTask_") and me is not main_task:
            deadline = time.monotonic() + 5
            while not (released.is_set() and monitor._isCsdsEnabled) and time.monotonic() < deadline:
                pause(0.001)
    proxy = type(ld._ILifeProxy._sgltn)
    hand_over, phase_step = proxy._PxyOnProcSDRequest, proxy._PxyCheckSetCurSDPhase
    def held_hand_over(self, *args, **kwargs):
        if threading.current_thread() is threading.main_thread():
            stopping.set()
        return hand_over(self, *args, **kwargs)
    def held_phase_step(self, *args, **kwargs):
        r = phase_step(self, *args, **kwargs)
        if threading.current_thread() is threading.main_thread():
            main_task.join(1.0)
            released.set()
        return r
    proxy._PxyOnProcSDRequest, proxy._PxyCheckSetCurSDPhase = held_hand_over, held_phase_step
    _TaskTools.SleepMS = staticmethod(sleep_ms)

class Main(zk.XMainTask):
    def RunXTask(self, *args, **kwargs):
        hold_back()
        print("READY", flush=True)
        time.sleep(30)
        return E.STOP

def main():
    zk.StartZeqFW("--fw-log-level warning")
    Main().Start()
''',
    # a cyclic synchronous main task interrupted in the framework's pause
    "sync_main_in_pause": '''
class Main(zk.XMainTask):
    def __init__(self):
        super().__init__(taskConfig_=config("SlowMain", 30000, sync=True))
    def RunXTask(self, *args, **kwargs):
        print("READY", flush=True)
        return E.CONTINUE

def main():
    zk.StartZeqFW("--fw-log-level warning")
    Main().Start()
''',
    # the framework's join while a task runs on (auto-stop waits for it);
    # a second Ctrl-C follows while the join winds the framework down (the
    # task's tear-down takes longer than the gap between the two, so the
    # second one finds the join still winding down)
    "framework_join": '''
class SlowEnd(zk.XTask):
    def __init__(self):
        cfg = config("SlowEnd", 20)
        cfg.isTeardownPhaseEnabled = True
        super().__init__(taskConfig_=cfg)
    def RunXTask(self, *args, **kwargs):
        return E.CONTINUE
    def TearDownXTask(self, *args, **kwargs):
        print("TEAR-DOWN", flush=True)
        time.sleep(2.0)
        return True

def main():
    zk.StartZeqFW("--fw-log-level warning")
    t = SlowEnd()
    t.Start()
    # the interrupts are for a running task, whose tear-down is slow: the
    # first ends the join at once, the second comes while the framework
    # still winds down in the background
    deadline = time.monotonic() + 30
    while not t.isRunning and time.monotonic() < deadline:
        time.sleep(0.01)
    print("READY", flush=True)
    zk.JoinZeqFW()
''',
    # the join of a child process that sleeps long
    "process_join": '''
def main():
    zk.StartZeqFW("--fw-log-level warning")
    p = zk.XProcess(sleeper, aliasName_="Sleeper")
    p.Start(60)
    deadline = time.monotonic() + 30
    while not p.isRunning and time.monotonic() < deadline:
        time.sleep(0.01)
    print("CHILD", p.pid, flush=True)
    print("READY", flush=True)
    p.Join(60.0)
''',
}


def framework_shm(pid):
    """The shared-memory blocks of the framework that the process pid made."""
    return sorted(n for n in os.listdir("/dev/shm") if n.startswith("vexa") and f"_{pid}_" in n)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    # a zombie of a parent that ended is reaped by init soon
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except OSError:
        return False


def interrupt(tmp_path, name, signals=1):
    """Runs the program, sends SIGINT once it is READY (again after a short
    pause for more signals) and answers (return code, output, pid)."""
    src = tmp_path / f"{name}.py"
    src.write_text(PROLOGUE + textwrap.dedent(PROGRAMS[name]) + EPILOGUE)
    p, lines = spawn_lines(src, cwd=tmp_path)
    out, hung = interrupt_when_ready(p, lines, "READY", pause=0.3, signals=signals)  # the pause: into the call
    assert hung is None, f"the program {hung[0]}; its output (Python stacks at the end):\n" + out + hung[1]
    return p.returncode, out, p.pid


@pytest.mark.parametrize("name,signals", [
    ("task_join_loop", 1),
    ("blocking_queue_task_join_loop", 1),
    ("callback_task_join_loop", 1),
    ("sync_main_in_run", 1),
    ("sync_main_in_run_stop_held", 1),
    ("sync_main_in_pause", 1),
    ("framework_join", 2),
    ("process_join", 1),
])
def test_ctrl_c_ends_the_program_and_leaves_nothing_behind(tmp_path, name, signals):
    rc, out, pid = interrupt(tmp_path, name, signals)
    assert rc == -signal.SIGINT, out  # exit status 130 in a shell
    assert "Traceback" in out and "KeyboardInterrupt" in out, out
    assert "AFTER" not in out, out
    assert "LEFT []" in out, out
    assert framework_shm(pid) == [], out
    if name == "framework_join":
        # the task's tear-down ran, and the second interrupt came during it
        assert "TEAR-DOWN" in out and "FURTHER INTERRUPT" in out, out
    if name == "sync_main_in_run_stop_held":
        # the framework main task ran the gates: no wait of the coordinated
        # shutdown ended without its gate (reported as a fault)
        assert "Fatal error occurred" not in out, out
    child = [int(ln.split()[1]) for ln in out.splitlines() if ln.startswith("CHILD")]
    if name == "process_join":
        deadline = time.monotonic() + 20
        while alive(child[0]) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(child[0]), out


# ------------------------------------------------------------ stop at once

STOP_PRELUDE = PROLOGUE + '''
PERIOD = 30000

class Slow(zk.XTask):
    def __init__(self, queue=False):
        super().__init__(taskConfig_=config("Slow", PERIOD, queue))
        self.cycles = 0
    def RunXTask(self, *args, **kwargs):
        self.cycles += 1
        return E.CONTINUE
    def ProcessExternalMessage(self, xmsg_):
        return E.CONTINUE

class Waiting(zk.XTask):
    # its run loop waits in the pop of its blocking queue for up to PERIOD;
    # a first message shows it got there
    def __init__(self):
        super().__init__(taskConfig_=config("Waiting", PERIOD, queue=True, blocking=True))
        self.cycles = 0
    def ProcessExternalMessage(self, xmsg_):
        self.cycles += 1
        return E.CONTINUE

class SlowMain(zk.XMainTask):
    def __init__(self):
        super().__init__(taskConfig_=config("SlowMain", PERIOD, sync=False))
        self.cycles = 0
    def RunXTask(self, *args, **kwargs):
        self.cycles += 1
        return E.CONTINUE

class Data(zk.RCCommTask):
    def __init__(self):
        super().__init__()
        self.cycles = 0

def run(rct, *args, **kwargs):
    rct.cycles += 1
    return E.CONTINUE

def ext(rct, *args, **kwargs):
    return E.CONTINUE

def callback_task(msg):
    d = Data()
    t = zk.CreateRCTask(d, cbRun_=run, cbProcExtMsg_=ext if msg else None, aliasName_="SlowRC", bMsgTask_=msg,
                        bGenericParam_=True, runFreqMS_=PERIOD)
    return t, d

def counted_ext(rct, *args, **kwargs):
    rct.cycles += 1
    return E.CONTINUE

def blocking_callback_task():
    d = Data()
    t = zk.CreateRCTask(d, cbProcExtMsg_=counted_ext, aliasName_="WaitingRC", bMsgTask_=True, bBlockingExtQ_=True,
                        bGenericParam_=True, runFreqMS_=PERIOD)
    return t, d

BLOCKING = {"xtask_with_blocking_queue", "callback_task_with_blocking_queue"}

class Sender(zk.XTask):
    # sends one message to peer and ends
    def __init__(self, peer):
        super().__init__(taskConfig_=config("Sender", 0))
        self.peer, self.sent = peer, 0
    def RunXTask(self, *args, **kwargs):
        self.sent = self.SendMessage(self.peer, msgPayload_={"n": 1})
        return E.STOP

KINDS = {
    "xtask": lambda: (lambda t: (t, t))(Slow()),
    "xtask_with_queue": lambda: (lambda t: (t, t))(Slow(queue=True)),
    "async_main_task": lambda: (lambda t: (t, t))(SlowMain()),
    "callback_task": lambda: callback_task(False),
    "callback_task_with_queue": lambda: callback_task(True),
    "xtask_with_blocking_queue": lambda: (lambda t: (t, t))(Waiting()),
    "callback_task_with_blocking_queue": blocking_callback_task,
}

def in_pause(kind):
    # started, and pausing after its first cycle (a task with a blocking
    # queue: waiting for its next message after the first one)
    t, counted = KINDS[kind]()
    assert t.Start()
    if kind in BLOCKING:
        s = Sender(t)
        assert s.Start() and s.Join(20.0) and s.sent
    deadline = time.monotonic() + 20
    while counted.cycles == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert counted.cycles == 1
    time.sleep(0.2)
    return t, counted
'''

KIND_NAMES = ["xtask", "xtask_with_queue", "async_main_task", "callback_task", "callback_task_with_queue",
              "xtask_with_blocking_queue", "callback_task_with_blocking_queue"]


def run_stop(code):
    import json
    from conftest import run_py
    r = run_py(STOP_PRELUDE + textwrap.dedent(code) + "\nprint('OUT=' + json.dumps(OUT))\n", timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads([ln for ln in r.stdout.splitlines() if ln.startswith("OUT=")][-1][4:])


STOPS = {
    "task_stop": "[t.Stop(), t.Join(20.0)]",
    "framework_stop": "[zk.StopZeqFW(), zk.JoinZeqFW()]",
}


@pytest.mark.parametrize("stop", list(STOPS))
@pytest.mark.parametrize("kind", KIND_NAMES)
def test_a_stop_ends_the_pause_between_run_cycles_at_once(kind, stop):
    # the task, pausing 30 s after its first cycle, ends well before the
    # pause would have: by its own Stop() + Join(), or by the framework's stop
    out = run_stop(f"""
        OUT = {{}}
        assert zk.StartZeqFW("--fw-log-level warning")
        t, counted = in_pause({kind!r})
        t0 = time.monotonic()
        OUT["stop"] = {STOPS[stop]} + [counted.cycles, t.isRunning]
        OUT["took"] = time.monotonic() - t0
        zk.StopZeqFW()
        zk.JoinZeqFW()
        OUT["left"] = [th.name for th in threading.enumerate() if th is not threading.main_thread()]
    """)
    assert out["stop"] == [True, True, 1, False], out
    # well before the pause (30 s), and before the framework's last resort
    # for a task that does not see the shut-down (about 10 s)
    assert out["took"] < 8, out
    assert out["left"] == [], out
